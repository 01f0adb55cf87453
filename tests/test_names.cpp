// The rules about names, for both platforms, on every platform.
#include "console.h"
#include "names.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct casnom {
    const char* nom;
    bool refuselinux;
    bool refusewindows;
};

void PrintTo(const casnom& c, std::ostream* os) {
    *os << '"' << c.nom << '"';
}

class ExtractionRefusal : public ::testing::TestWithParam<casnom> {};

TEST_P(ExtractionRefusal, OnLinuxAndOnWindows) {
    const casnom& c = GetParam();
    EXPECT_EQ(nomrefuseextraction(c.nom, false), c.refuselinux);
    EXPECT_EQ(nomrefuseextraction(c.nom, true), c.refusewindows);
}

const casnom casnoms[] = {
    {"plain.txt", false, false},    {"sub/f", false, false},     {"./f", false, false},
    {"..f", false, false},          {"f..", false, false},       {"", false, false},
    {"/etc/passwd", true, true},    {"..", true, true},          {"../f", true, true},
    {"sub/../f", true, true},       {"sub/..", true, true},      {"\\f", false, true},
    {"..\\f", false, true},         {"sub\\..\\f", false, true}, {"\\\\server\\share", false, true},
    {"//server/share", true, true}, {"C:\\f", false, true},      {"c:f", false, true},
};

INSTANTIATE_TEST_SUITE_P(Names, ExtractionRefusal, ::testing::ValuesIn(casnoms));

TEST(WindowsNames, DevicesTrailingDotsAndReservedCharacters) {
    for (const char* nom :
         {"CON",         "nul",     "Aux.txt",   "com1.dat", "LPT9",     "nul .txt",
          "trail.",      "trail ",  "f.txt:ads", "a<b",      "a>b",      "a\"b",
          "a|b",         "a?b",     "a*b",       "com0",     "LPT0.txt", "conin$",
          "CONOUT$.log", "COM\xB9", "lpt\xB2.x", "Com\xB3"}) {
        EXPECT_TRUE(composantwindowsrefuse(nom)) << nom;
    }
    for (const char* nom : {"CONSOLE", "COM10", "lpt", "nulx.txt", "x.nul", "a.b", "A.TXT",
                            "\xE9t\xE9", "conin", "COM\xB4"}) {
        EXPECT_FALSE(composantwindowsrefuse(nom)) << nom;
    }
}

TEST(WindowsNames, AnyComponentOfAPath) {
    for (const char* chemin : {"sub/CON", "nul/f", "a\\b.\\c", "x/y/f:ads"}) {
        EXPECT_TRUE(cheminwindowsrefuse(chemin)) << chemin;
    }
    for (const char* chemin : {"sub/f", "./f", "a//b", "a\\b\\c.txt"}) {
        EXPECT_FALSE(cheminwindowsrefuse(chemin)) << chemin;
    }
}

TEST(PathNames, LastComponent) {
    EXPECT_EQ(debutdernier("f", false), 0u);
    EXPECT_EQ(debutdernier("a/b/f", false), 4u);
    EXPECT_EQ(debutdernier("a/", false), 2u);
    EXPECT_EQ(debutdernier("a\\f", false), 0u);
    EXPECT_EQ(debutdernier("a\\f", true), 2u);
    EXPECT_EQ(debutdernier("a\\b/f", true), 4u);
}

TEST(PathNames, TemporaryBesideItsTarget) {
    EXPECT_EQ(nomtemporaire("x.grp", 0x123456789ABCDEFull, false), ".x.grp.fedcba987654");
    EXPECT_EQ(nomtemporaire("d/x.grp", 0, false), "d/.x.grp.000000000000");
    EXPECT_EQ(nomtemporaire("d\\x.grp", 0, false), ".d\\x.grp.000000000000");
    EXPECT_EQ(nomtemporaire("d\\x.grp", 0, true), "d\\.x.grp.000000000000");
}

TEST(Display, ControlBytesOnATerminalOnly) {
    const std::string nom = "a\x1b[31m\x7f\tb\xE9";
    EXPECT_EQ(affichable(nom, true), "a?[31m??b\xE9");
    EXPECT_EQ(affichable(nom, false), nom);
}

struct casmotif {
    const char* motif;
    const char* nom;
    bool casse;
    bool attendu;
};

// Shell-style patterns, matched against the whole name.
TEST(Patterns, MatchTheWholeName) {
    const casmotif cas[] = {
        {"*.MAP", "E1M1.MAP", false, true},
        {"*.MAP", "e1m1.map", false, false},
        {"*.MAP", "e1m1.map", true, true},
        {"*.MAP", "E1M1.MAP.BAK", false, false},
        {"E?M?.*", "E1M1.MAP", false, true},
        {"E?M?.*", "E1M.MAP", false, false},
        {"[ab]*", "b.txt", false, true},
        {"[!ab]*", "b.txt", false, false},
        {"[a-c]x", "Bx", true, true},
        {"[a-c]x", "Bx", false, false},
        {"*a*b*c", "xaybzc", false, true},
        {"*a*b*c", "xaybzcd", false, false},
        {"\\*", "*", false, true},
        {"\\*", "a", false, false},
        {"[", "[", false, true},
        {"[]]", "]", false, true},
        {"", "", false, true},
        {"*", "", false, true},
        {"?", "", false, false},
    };
    for (const casmotif& c : cas) {
        EXPECT_EQ(correspond(c.motif, c.nom, c.casse), c.attendu) << c.motif << " " << c.nom;
    }
    EXPECT_TRUE(motif("a*"));
    EXPECT_TRUE(motif("[x"));
    EXPECT_FALSE(motif("plain.txt"));
}

} // namespace
