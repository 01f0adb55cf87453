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
    EXPECT_EQ(extraction_refuses_name(c.nom, false), c.refuselinux);
    EXPECT_EQ(extraction_refuses_name(c.nom, true), c.refusewindows);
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
        EXPECT_TRUE(windows_refuses_component(nom)) << nom;
    }
    for (const char* nom : {"CONSOLE", "COM10", "lpt", "nulx.txt", "x.nul", "a.b", "A.TXT",
                            "\xE9t\xE9", "conin", "COM\xB4"}) {
        EXPECT_FALSE(windows_refuses_component(nom)) << nom;
    }
}

TEST(WindowsNames, AnyComponentOfAPath) {
    for (const char* chemin : {"sub/CON", "nul/f", "a\\b.\\c", "x/y/f:ads"}) {
        EXPECT_TRUE(windows_refuses_path(chemin)) << chemin;
    }
    for (const char* chemin : {"sub/f", "./f", "a//b", "a\\b\\c.txt"}) {
        EXPECT_FALSE(windows_refuses_path(chemin)) << chemin;
    }
}

TEST(PathNames, LastComponent) {
    EXPECT_EQ(last_component_start("f", false), 0u);
    EXPECT_EQ(last_component_start("a/b/f", false), 4u);
    EXPECT_EQ(last_component_start("a/", false), 2u);
    EXPECT_EQ(last_component_start("a\\f", false), 0u);
    EXPECT_EQ(last_component_start("a\\f", true), 2u);
    EXPECT_EQ(last_component_start("a\\b/f", true), 4u);
}

TEST(PathNames, TemporaryBesideItsTarget) {
    EXPECT_EQ(temporary_name("x.grp", 0x123456789ABCDEFull, false), ".x.grp.fedcba987654");
    EXPECT_EQ(temporary_name("d/x.grp", 0, false), "d/.x.grp.000000000000");
    EXPECT_EQ(temporary_name("d\\x.grp", 0, false), ".d\\x.grp.000000000000");
    EXPECT_EQ(temporary_name("d\\x.grp", 0, true), "d\\.x.grp.000000000000");
    // A name near the longest one a file may have: cut to leave room for the 14 bytes added,
    // on Windows between two UTF-8 characters.
    const std::string long_name(251, 'a');
    EXPECT_EQ(temporary_name("d/" + long_name, 0, false),
              "d/." + long_name.substr(0, 241) + ".000000000000");
    std::string accents;
    for (int i = 0; i < 125; ++i) {
        accents += "\xc3\xa9";
    }
    EXPECT_EQ(temporary_name("d\\" + accents, 0, true),
              "d\\." + accents.substr(0, 240) + ".000000000000");
}

struct caspli {
    const char* a;
    const char* b;
    bool unnom;
};

// Names that Windows takes for one, in code page 1252: the upper and lower case of every letter
// it has, and nothing else.
TEST(FoldedNames, OneNameAsWindowsComparesThem) {
    const caspli cas[] = {
        {"a.txt", "A.TXT", true},
        {"caf\xE9.txt", "CAF\xC9.TXT", true}, // é É
        {"\xE0\xFE", "\xC0\xDE", true},       // à þ, À Þ: the ends of the accented letters
        {"\xFFz", "\x9FZ", true},             // ÿ Ÿ
        {"\x9A", "\x8A", true},               // š Š
        {"\x9C", "\x8C", true},               // œ Œ
        {"\x9E", "\x8E", true},               // ž Ž
        {"\xE3\xA9", "\xC3\xA9", true},       // ã© Ã©: UTF-8 bytes are cp1252 letters too
        {"\xF7", "\xD7", false},              // ÷ ×: no letters
        {"\xDF", "\xFF", false},              // ß has no upper case; ÿ's is Ÿ
        {"\xDF", "SS", false},
        {"\xB5", "\xCC", false},         // µ: its upper case is Greek
        {"\xBA", "\xAA", false},         // º ª
        {"\x83", "F", false},            // ƒ
        {"\xC3\xA9", "\xC3\x89", false}, // é É in UTF-8: two different bytes in cp1252
        {"a.txt", "a.txt ", false},
    };
    for (const caspli& c : cas) {
        EXPECT_EQ(folded_name(c.a) == folded_name(c.b), c.unnom) << c.a << " " << c.b;
    }
}

#ifdef _WIN32
// Every pair of bytes against what the system itself takes for one name: the comparison that
// file names get, over the bytes read in code page 1252.
TEST(FoldedNames, AsTheSystemComparesEveryPairOfBytes) {
    for (int a = 1; a < 256; ++a) {
        for (int b = a + 1; b < 256; ++b) {
            const char x = static_cast<char>(a), y = static_cast<char>(b);
            wchar_t lx = 0, ly = 0;
            ASSERT_EQ(MultiByteToWideChar(1252, 0, &x, 1, &lx, 1), 1);
            ASSERT_EQ(MultiByteToWideChar(1252, 0, &y, 1, &ly, 1), 1);
            const bool systeme = CompareStringOrdinal(&lx, 1, &ly, 1, TRUE) == CSTR_EQUAL;
            EXPECT_EQ(folded_name(std::string(1, x)) == folded_name(std::string(1, y)), systeme)
                << std::hex << a << " " << b;
        }
    }
}
#endif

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
        EXPECT_EQ(matches(c.motif, c.nom, c.casse), c.attendu) << c.motif << " " << c.nom;
    }
    EXPECT_TRUE(motif("a*"));
    EXPECT_TRUE(motif("[x"));
    EXPECT_FALSE(motif("plain.txt"));
}

} // namespace
