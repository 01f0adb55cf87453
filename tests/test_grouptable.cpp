// The directory reader on crafted bytes, each fed through a file of exactly that size so that a
// read past the end shows as a refusal rather than as leftover values.
#include "group/grouptable.h"
#include "groupbuilder.h"
#include "runtool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

class Octets : public ::testing::Test {
  protected:
    std::filesystem::path dossier = dossiertemporaire();
    ~Octets() override { std::filesystem::remove_all(dossier); }

    fichier ouvre(const std::string& octets) {
        const auto chemin = dossier / "g.grp";
        ecrirefichier(chemin, octets);
        return fichier(std::fopen(chemin.string().c_str(), "rb"), std::fclose);
    }
};

struct casnom {
    const char* nom;
    std::string octets;
    std::string jeton; // what nomfichier holds afterwards
    std::uint64_t longueur;
    int suivant; // the byte left unread, or EOF
};

void PrintTo(const casnom& c, std::ostream* os) {
    *os << c.nom;
}

class ReadName : public Octets, public ::testing::WithParamInterface<casnom> {};

TEST_P(ReadName, TakesOneTokenAndLeavesItsTerminatorUnread) {
    const casnom& c = GetParam();
    fichier f = ouvre(c.octets);
    char nomfichier[taillenom];
    std::uint64_t longueur = 99;
    ASSERT_TRUE(readname(f.get(), nomfichier, longueur));
    EXPECT_EQ(std::string(nomfichier, c.jeton.size() + 1), c.jeton + '\0');
    EXPECT_EQ(longueur, c.longueur);
    EXPECT_EQ(std::getc(f.get()), c.suivant);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, ReadName,
    ::testing::Values(casnom{"NulTerminated", std::string("abc\0d", 5), "abc", 3, 0},
                      casnom{"LeadingWhitespaceSkipped", "\t\n\v\f\r abc def", "abc", 3, ' '},
                      casnom{"EndsAtEndOfFile", "abc", "abc", 3, EOF},
                      casnom{"TabTerminated", "ab\tc", "ab", 2, '\t'},
                      casnom{"CrTerminated", "ab\rc", "ab", 2, '\r'},
                      casnom{"HighBytesAreOrdinary", "\x80\xFFz\x0B", "\x80\xFFz", 3, 0x0B},
                      casnom{"FirstByteNulTakenThenRunsOn", std::string("\0xy\0", 4), "", 0, 0},
                      casnom{"CutTo63ButCountedWhole", lettres(70) + ' ', lettres(63), 70, ' '}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST_F(Octets, ReadNameFindsNoTokenBeforeTheEnd) {
    for (const std::string octets : {"", " \t\r\n"}) {
        fichier f = ouvre(octets);
        char nomfichier[taillenom] = "avant";
        std::uint64_t longueur = 7;
        EXPECT_FALSE(readname(f.get(), nomfichier, longueur));
        EXPECT_STREQ(nomfichier, "avant");
    }
}

struct lu {
    std::string nom;
    std::uint32_t posi;
    bool operator==(const lu& autre) const { return nom == autre.nom && posi == autre.posi; }
};

void PrintTo(const lu& e, std::ostream* os) {
    *os << '{' << e.nom << ", " << e.posi << '}';
}

struct castable {
    const char* nom;
    std::string octets;
    std::vector<lu> entrees;
};

void PrintTo(const castable& c, std::ostream* os) {
    *os << c.nom;
}

class ReadTable : public Octets, public ::testing::WithParamInterface<castable> {};

TEST_P(ReadTable, ReadsEveryEntry) {
    const castable& c = GetParam();
    fichier f = ouvre(c.octets);
    int nbfichier = -1;
    std::vector<tablefichier> bufferf;
    ASSERT_TRUE(readtable(f.get(), nbfichier, bufferf));
    EXPECT_EQ(nbfichier, static_cast<int>(c.entrees.size()));
    std::vector<lu> trouve;
    for (const tablefichier& e : bufferf) {
        trouve.push_back({e.nomfichier, e.posi});
    }
    EXPECT_EQ(trouve, c.entrees);
}

const std::string zero4(4, '\0');

INSTANTIATE_TEST_SUITE_P(
    Directories, ReadTable,
    ::testing::Values(
        castable{"CountZero", std::string(2, '\0'), {}},
        castable{"OffsetsLowByteFirst",
                 le16(2) + entree("a.txt", 0x04030201) + entree("!SENTINEL!", 0xFFFFFFFF),
                 {{"a.txt", 0x04030201}, {"!SENTINEL!", 0xFFFFFFFF}}},
        castable{"PaddedWithSpaceTabOrCr",
                 le16(3) + entree("sp", 10, ' ') + entree("tab", 20, '\t') + entree("cr", 30, '\r'),
                 {{"sp", 10}, {"tab", 20}, {"cr", 30}}},
        castable{"TwelveByteName", le16(1) + entree("ABCDEFGHIJKL", 77), {{"ABCDEFGHIJKL", 77}}},
        castable{"ThirteenByteNameEndsOnTheIgnoredByte",
                 le16(1) + entree("ABCDEFGHIJKLM", 78),
                 {{"ABCDEFGHIJKLM", 78}}},
        // T+14..T+17 are the name's own 'O' 'P' 'Q' 'R'.
        castable{"LongNameGivesTheOffset",
                 le16(1) + lettres(20) + '\0' + "x",
                 {{lettres(20), 0x5251504F}}},
        // The second entry's token search starts at T+22, inside the first token, and its
        // fields are again read from 13 bytes after its start.
        castable{"TokenOver63Overlaps",
                 le16(2) + lettres(70) + '\0',
                 {{lettres(63), 0x5251504F}, {lettres(70).substr(22), 0x4E4D4C4B}}},
        castable{"LeadingWhitespaceShiftsEveryLaterEntry",
                 le16(2) + " \n" + entree("a", 100) + entree("b", 200),
                 {{"a", 100}, {"b", 200}}},
        // Token 0x00 'x' 'y' 'z' ends at T+4; with L = 0 the fields start at T+17.
        castable{"NameFieldStartsWithNul",
                 le16(1) + std::string("\0xyz\0", 5) + std::string(12, '\0') + '\0' + le32(0x1234) +
                     zero4,
                 {{"", 0x1234}}},
        castable{
            "LowerCaseSentinelIsAName", le16(1) + entree("!sentinel!", 5), {{"!sentinel!", 5}}}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST_F(Octets, ReadTableRefusesAFileThatEndsInsideTheCountOrTheDirectory) {
    const std::string complet =
        le16(2) + entree("a", 0x11223344) + entree("!SENTINEL!", 0x55667788);
    for (std::size_t coupe = 0; coupe < complet.size(); ++coupe) {
        fichier f = ouvre(complet.substr(0, coupe));
        int nbfichier = 0;
        std::vector<tablefichier> bufferf;
        EXPECT_FALSE(readtable(f.get(), nbfichier, bufferf)) << "cut at " << coupe;
    }
    fichier f = ouvre(complet);
    int nbfichier = 0;
    std::vector<tablefichier> bufferf;
    EXPECT_TRUE(readtable(f.get(), nbfichier, bufferf));
}

TEST_F(Octets, ReadTableDoesNotSizeTheTableByTheClaimedCount) {
    fichier f = ouvre(le16(65535) + entree("a", 1));
    int nbfichier = 0;
    std::vector<tablefichier> bufferf;
    EXPECT_FALSE(readtable(f.get(), nbfichier, bufferf));
    EXPECT_LT(bufferf.capacity(), 16u);
}

} // namespace
