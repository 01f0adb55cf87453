// The directory reader on crafted bytes, each read both from memory and through a file of
// exactly that size, so that a read past the end shows as a refusal rather than as leftover
// values.
#include "format/grouptable.h"
#include "groupbuilder.h"
#include "runtool.h"
#include "sheaf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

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

    byte_source memoire(const std::string& o) {
        octets = o;
        byte_source s;
        s.memory = reinterpret_cast<const unsigned char*>(octets.data());
        s.size = octets.size();
        return s;
    }
    byte_source lecture(const std::string& o) {
        octets = o;
        byte_source s;
        s.read = lisoctets;
        s.context = &octets;
        return s;
    }
};

struct casnom {
    const char* nom;
    std::string octets;
    std::string name_token; // what name holds afterwards
    std::uint64_t longueur;
    int suivant; // the byte left unread, or EOF
};

void PrintTo(const casnom& c, std::ostream* os) {
    *os << c.nom;
}

class ReadName : public Octets, public ::testing::WithParamInterface<casnom> {};

TEST_P(ReadName, TakesOneTokenAndLeavesItsTerminatorUnread) {
    const casnom& c = GetParam();
    for (const byte_source& s : {memoire(c.octets), lecture(c.octets)}) {
        const name_token j = read_name_token(s, 0);
        ASSERT_TRUE(j.trouve);
        EXPECT_EQ(std::string(j.nom, c.name_token.size() + 1), c.name_token + '\0');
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
        EXPECT_FALSE(read_name_token(memoire(o), 0).trouve);
        EXPECT_FALSE(read_name_token(lecture(o), 0).trouve);
    }
}

struct lu {
    std::string nom;
    std::uint32_t offset;
    bool operator==(const lu& autre) const { return nom == autre.nom && offset == autre.offset; }
};

void PrintTo(const lu& e, std::ostream* os) {
    *os << '{' << e.nom << ", " << e.offset << '}';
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
    for (const byte_source& s : {memoire(c.octets), lecture(c.octets)}) {
        int counted = -1;
        std::vector<entry> entries;
        ASSERT_EQ(read_directory(s, counted, entries), directory_status::read);
        EXPECT_EQ(counted, static_cast<int>(c.entrees.size()));
        std::vector<lu> trouve;
        for (const entry& e : entries) {
            trouve.push_back({e.name, e.offset});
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
    int counted = 0;
    std::vector<entry> entries;
    for (std::size_t coupe = 0; coupe < complet.size(); ++coupe) {
        EXPECT_EQ(read_directory(memoire(complet.substr(0, coupe)), counted, entries),
                  directory_status::truncated)
            << "cut at " << coupe;
        EXPECT_EQ(read_directory(lecture(complet.substr(0, coupe)), counted, entries),
                  directory_status::truncated)
            << "cut at " << coupe;
    }
    EXPECT_EQ(read_directory(memoire(complet), counted, entries), directory_status::read);
    EXPECT_EQ(read_directory(lecture(complet), counted, entries), directory_status::read);
}

TEST_F(Octets, ReadTableDoesNotSizeTheTableByTheClaimedCount) {
    int counted = 0;
    std::vector<entry> entries;
    EXPECT_EQ(read_directory(lecture(le16(65535) + entree("a", 1)), counted, entries),
              directory_status::truncated);
    EXPECT_LT(entries.capacity(), 16u);
}

// A read that fails is told apart from the end of the file.
std::int64_t echoue(void*, std::uint64_t, void*, std::size_t) {
    return -1;
}

TEST_F(Octets, ReadTableTellsAFailedRead) {
    byte_source s;
    s.read = echoue;
    int counted = 0;
    std::vector<entry> entries;
    EXPECT_EQ(read_directory(s, counted, entries), directory_status::failed);
}

} // namespace

namespace {

// Files that are not group files, told from archives that the packer writes and from archives
// that are merely damaged (cut at the end, one entry wrong, a tail): the open's status, the
// same from memory, from a path and from a descriptor, and the rules the check names.
struct casgroupe {
    const char* nom;
    std::string octets;
    int ouverture;           // sheaf_open's status
    std::vector<int> regles; // the rules the check names: then its only findings
    bool coupe = false;      // the file ends in its directory
};

void PrintTo(const casgroupe& c, std::ostream* os) {
    *os << c.nom;
}

class NotGroup : public ::testing::TestWithParam<casgroupe> {};

int noteregle(const sheaf_finding* f, void* contexte) {
    static_cast<std::vector<int>*>(contexte)->push_back(f->code);
    return 0;
}

TEST_P(NotGroup, IsRefusedByTheRulesAndOnlyThen) {
    const casgroupe& c = GetParam();
    sheaf* a = nullptr;
    EXPECT_EQ(sheaf_open_memory(c.octets.data(), c.octets.size(), &a), c.ouverture);
    sheaf_close(a);
    const std::filesystem::path dossier = dossiertemporaire();
    const std::string chemin = (dossier / "f").string();
    ecrirefichier(chemin, c.octets);
    a = nullptr;
    EXPECT_EQ(sheaf_open(chemin.c_str(), &a), c.ouverture);
    EXPECT_EQ(a == nullptr, c.ouverture != SHEAF_OK);
    sheaf_close(a);
#ifndef _WIN32
    const int fd = open(chemin.c_str(), O_RDONLY);
    a = nullptr;
    EXPECT_EQ(sheaf_open_fd(fd, &a), c.ouverture);
    sheaf_close(a);
    close(fd);
#endif
    // What unsheaf opens: any file whose directory is there.
    a = nullptr;
    EXPECT_EQ(sheaf_open_any(chemin.c_str(), &a), c.coupe ? SHEAF_ETRUNCATED
                                                  : c.ouverture == SHEAF_ENOTGROUP ? SHEAF_OK
                                                                                   : c.ouverture);
    sheaf_close(a);

    std::vector<int> codes;
    const int erreurs = sheaf_check(chemin.c_str(), noteregle, &codes);
    std::vector<int> regles;
    for (const int code : codes) {
        if (code == SHEAF_FINDING_NOT_GROUP_ORDER || code == SHEAF_FINDING_NOT_GROUP_PAST_END ||
            code == SHEAF_FINDING_NOT_GROUP_EMPTY) {
            regles.push_back(code);
        }
    }
    EXPECT_EQ(regles, c.regles);
    if (!c.regles.empty()) {
        EXPECT_EQ(codes, c.regles);
        EXPECT_EQ(erreurs, static_cast<int>(c.regles.size()));
    }
    std::filesystem::remove_all(dossier);
}

// An archive of the packer with one change: its bytes from `octet` on replaced by `par`.
std::string change(std::string octets, std::size_t octet, const std::string& par) {
    octets.replace(octet, par.size(), par);
    return octets;
}

// The offset field of entry i, in an archive with no shifted entry.
std::size_t champ(std::size_t i) {
    return 2 + 22 * i + 14;
}

// Entries without a sentinel, at these offsets, and data to `taille` bytes.
std::string sanssentinelle(const std::vector<std::uint32_t>& positions, std::size_t taille) {
    std::string octets = le16(static_cast<std::uint16_t>(positions.size()));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        octets += entree("m" + std::to_string(i), positions[i]);
    }
    octets.resize(taille, 'd');
    return octets;
}

const std::string elf("\x7F"
                      "ELF\x02\x01\x01",
                      7);
const std::string quatre =
    groupfile({{"gros", std::string(1000, 'g')}, {"vide", ""}, {"b", "1"}, {"c", "22"}});
constexpr int ordre = SHEAF_FINDING_NOT_GROUP_ORDER;
constexpr int apres = SHEAF_FINDING_NOT_GROUP_PAST_END;
constexpr int vide = SHEAF_FINDING_NOT_GROUP_EMPTY;

INSTANTIATE_TEST_SUITE_P(
    Files, NotGroup,
    ::testing::Values(
        casgroupe{"PackedWithEmptyMembersSharingOffsets",
                  groupfile({{"a", ""}, {"b", ""}, {"c", "xyz"}, {"d", ""}, {"e", ""}}),
                  SHEAF_OK,
                  {}},
        casgroupe{
            "PackedAndCutInsideItsFirstMember", quatre.substr(0, 2 + 22 * 5 + 10), SHEAF_OK, {}},
        casgroupe{"PackedAndCutInsideItsDirectory",
                  quatre.substr(0, 2 + 22 * 3 + 5),
                  SHEAF_ETRUNCATED,
                  {}},
        casgroupe{"OneOffsetWild", change(quatre, champ(2), le32(0xFFFFFF00u)), SHEAF_OK, {}},
        casgroupe{"OneOffsetInsideTheDirectory", change(quatre, champ(2), le32(3)), SHEAF_OK, {}},
        casgroupe{"SentinelNameDamaged", change(quatre, 2 + 22 * 4, "?"), SHEAF_OK, {}},
        casgroupe{"SentinelNameDamagedAndOneOffsetWild",
                  change(change(quatre, 2 + 22 * 4, "?"), champ(1), le32(0xFFFFFF00u)),
                  SHEAF_OK,
                  {}},
        casgroupe{"ATail", quatre + "tail bytes", SHEAF_OK, {}},
        // An empty name, or one led by whitespace, moves every later entry off its place as
        // the reader reads it, the sentinel's included; the sentinel's bytes are still where
        // the count puts them.
        casgroupe{"FirstEntryZeroed", change(quatre, 2, std::string(22, '\0')), SHEAF_OK, {}},
        casgroupe{"FirstNameLedByASpace", change(quatre, 2, " "), SHEAF_OK, {}},
        casgroupe{"ThirdNameLedByATab", change(quatre, 2 + 22 * 2, "\t"), SHEAF_OK, {}},
        // A byte lost or added in the directory, as a transfer in text mode does: the sentinel
        // is a byte off its place.
        casgroupe{"AByteLostInTheFirstEntry", std::string(quatre).erase(10, 1), SHEAF_OK, {}},
        casgroupe{"AByteAddedBeforeALoneSentinel",
                  le16(1) + '\0' + entree(sentinelle, 25) + std::string(30, 't'),
                  SHEAF_OK,
                  {}},
        casgroupe{"AByteAddedInTheFirstEntry", std::string(quatre).insert(10, "\r"), SHEAF_OK, {}},
        // The word "!SENTINEL!" where the search for a sentinel near its place ends: read no
        // further than the bytes looked at (the sanitizers' builds see it).
        casgroupe{"SentinelWordEndsTheBytesLookedAt",
                  le16(2) + entree("a", 46) + entree("b", 48) + "a" + sentinelle + "bbb",
                  SHEAF_OK,
                  {}},
        casgroupe{"NoSentinelLastRunsToTheEnd",
                  le16(2) + entree("a", 46) + entree("b", 48) + "aabbb",
                  SHEAF_OK,
                  {}},
        casgroupe{"RandomLetters", lettresauhasard(), SHEAF_ENOTGROUP, {ordre, apres}},
        // The count is 0x457F: the file ends in the directory, whose entries read as zeros.
        casgroupe{
            "ElfHeaderThenZeros", elf + std::string(2000, '\0'), SHEAF_ENOTGROUP, {ordre}, true},
        // A count of 0 alone is an empty archive; with bytes after it, a file of zeros.
        casgroupe{"CountZeroAlone", std::string(2, '\0'), SHEAF_OK, {}},
        casgroupe{"ZerosOnly", std::string(3000, '\0'), SHEAF_ENOTGROUP, {vide}},
        casgroupe{
            "OneLetterOverAndOver", le16(100) + std::string(3000, 'A'), SHEAF_ENOTGROUP, {apres}},
        // Entries 1 and 4 inside the directory (it ends at 178, or 200 with nine entries).
        casgroupe{"TwoOfEightOutOfOrder",
                  sanssentinelle({5, 178, 179, 5, 180, 181, 182, 183}, 300),
                  SHEAF_ENOTGROUP,
                  {ordre}},
        casgroupe{"TwoOfNineOutOfOrder",
                  sanssentinelle({5, 200, 201, 5, 202, 203, 204, 205, 206}, 300),
                  SHEAF_OK,
                  {}},
        casgroupe{"OneOfTwoOutOfOrder", sanssentinelle({100, 50}, 120), SHEAF_OK, {}},
        casgroupe{"HalfPastTheEnd", sanssentinelle({90, 91, 1000, 1001}, 100), SHEAF_OK, {}},
        casgroupe{"ThreeOfFourPastTheEnd",
                  sanssentinelle({90, 1000, 1001, 1002}, 100),
                  SHEAF_ENOTGROUP,
                  {apres}}),
    [](const auto& info) { return std::string(info.param.nom); });

} // namespace
