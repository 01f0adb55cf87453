// The directory reader on crafted bytes, each read both from memory and through a file of
// exactly that size, so that a read past the end shows as a refusal rather than as leftover
// values.
#include "format/grouptable.h"
#include "groupbuilder.h"
#include "runtool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The bytes as the reader's source: from memory, or from a reading function over a string,
// which reads in blocks as a file does.
std::int64_t lisoctets(void* contexte, std::uint64_t pos, void* octets, std::size_t n) {
    const std::string& s = *static_cast<const std::string*>(contexte);
    if (pos >= s.size()) {
        return 0;
    }
    const std::size_t k = std::min<std::size_t>(n, s.size() - pos);
    std::memcpy(octets, s.data() + pos, k);
    return static_cast<std::int64_t>(k);
}

class Octets : public ::testing::Test {
  protected:
    std::string octets;

    sourceoctets memoire(const std::string& o) {
        octets = o;
        sourceoctets s;
        s.memoire = reinterpret_cast<const unsigned char*>(octets.data());
        s.taille = octets.size();
        return s;
    }
    sourceoctets lecture(const std::string& o) {
        octets = o;
        sourceoctets s;
        s.lis = lisoctets;
        s.contexte = &octets;
        return s;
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
    for (const sourceoctets& s : {memoire(c.octets), lecture(c.octets)}) {
        const jeton j = readname(s, 0);
        ASSERT_TRUE(j.trouve);
        EXPECT_EQ(std::string(j.nom, c.jeton.size() + 1), c.jeton + '\0');
        EXPECT_EQ(j.longueur, c.longueur);
        EXPECT_EQ(j.terminateur, c.suivant);
    }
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
    for (const std::string o : {"", " \t\r\n"}) {
        EXPECT_FALSE(readname(memoire(o), 0).trouve);
        EXPECT_FALSE(readname(lecture(o), 0).trouve);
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
    for (const sourceoctets& s : {memoire(c.octets), lecture(c.octets)}) {
        int nbfichier = -1;
        std::vector<tablefichier> bufferf;
        ASSERT_EQ(readtable(s, nbfichier, bufferf), etatrepertoire::lu);
        EXPECT_EQ(nbfichier, static_cast<int>(c.entrees.size()));
        std::vector<lu> trouve;
        for (const tablefichier& e : bufferf) {
            trouve.push_back({e.nomfichier, e.posi});
        }
        EXPECT_EQ(trouve, c.entrees);
    }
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
    int nbfichier = 0;
    std::vector<tablefichier> bufferf;
    for (std::size_t coupe = 0; coupe < complet.size(); ++coupe) {
        EXPECT_EQ(readtable(memoire(complet.substr(0, coupe)), nbfichier, bufferf),
                  etatrepertoire::tronque)
            << "cut at " << coupe;
        EXPECT_EQ(readtable(lecture(complet.substr(0, coupe)), nbfichier, bufferf),
                  etatrepertoire::tronque)
            << "cut at " << coupe;
    }
    EXPECT_EQ(readtable(memoire(complet), nbfichier, bufferf), etatrepertoire::lu);
    EXPECT_EQ(readtable(lecture(complet), nbfichier, bufferf), etatrepertoire::lu);
}

TEST_F(Octets, ReadTableDoesNotSizeTheTableByTheClaimedCount) {
    int nbfichier = 0;
    std::vector<tablefichier> bufferf;
    EXPECT_EQ(readtable(lecture(le16(65535) + entree("a", 1)), nbfichier, bufferf),
              etatrepertoire::tronque);
    EXPECT_LT(bufferf.capacity(), 16u);
}

// A read that fails is told apart from the end of the file.
std::int64_t echoue(void*, std::uint64_t, void*, std::size_t) {
    return -1;
}

TEST_F(Octets, ReadTableTellsAFailedRead) {
    sourceoctets s;
    s.lis = echoue;
    int nbfichier = 0;
    std::vector<tablefichier> bufferf;
    EXPECT_EQ(readtable(s, nbfichier, bufferf), etatrepertoire::erreur);
}

} // namespace
