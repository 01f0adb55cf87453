// The directory reader on crafted bytes, each read both from memory and through a file of
// exactly that size, so that a read past the end shows as a refusal rather than as leftover
// values.
#include "format/groupcheck.h"
#include "format/grouptable.h"
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"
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

using namespace libsheaf;

namespace {

// The bytes as the reader's source: from memory, or from a reading function over a string,
// which reads in blocks as a file does.
std::int64_t read_string(void* context, std::uint64_t offset, void* bytes, std::size_t n) {
    const std::string& text = *static_cast<const std::string*>(context);
    if (offset >= text.size()) {
        return 0;
    }
    const std::size_t k = std::min<std::size_t>(n, text.size() - offset);
    std::memcpy(bytes, text.data() + offset, k);
    return static_cast<std::int64_t>(k);
}

class Bytes : public ::testing::Test {
  protected:
    std::string bytes;

    byte_source from_memory(const std::string& o) {
        bytes = o;
        byte_source source;
        source.memory = reinterpret_cast<const unsigned char*>(bytes.data());
        source.size = bytes.size();
        return source;
    }
    byte_source from_file(const std::string& o) {
        bytes = o;
        byte_source source;
        source.read = read_string;
        source.context = &bytes;
        return source;
    }
};

struct name_case {
    const char* name;
    std::string bytes;
    std::string token; // what the token's name holds afterwards
    std::uint64_t length;
    int next; // the byte left unread, or EOF
};

void PrintTo(const name_case& c, std::ostream* os) {
    *os << c.name;
}

class ReadName : public Bytes, public ::testing::WithParamInterface<name_case> {};

TEST_P(ReadName, TakesOneTokenAndLeavesItsTerminatorUnread) {
    const name_case& c = GetParam();
    for (const byte_source& source : {from_memory(c.bytes), from_file(c.bytes)}) {
        const name_token t = read_name_token(source, 0);
        ASSERT_TRUE(t.found);
        EXPECT_EQ(std::string(t.name, c.token.size() + 1), c.token + '\0');
        EXPECT_EQ(t.length, c.length);
        EXPECT_EQ(t.terminator, c.next);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, ReadName,
    ::testing::Values(name_case{"NulTerminated", std::string("abc\0d", 5), "abc", 3, 0},
                      name_case{"LeadingWhitespaceSkipped", "\t\n\v\f\r abc def", "abc", 3, ' '},
                      name_case{"EndsAtEndOfFile", "abc", "abc", 3, EOF},
                      name_case{"TabTerminated", "ab\tc", "ab", 2, '\t'},
                      name_case{"CrTerminated", "ab\rc", "ab", 2, '\r'},
                      name_case{"HighBytesAreOrdinary", "\x80\xFFz\x0B", "\x80\xFFz", 3, 0x0B},
                      name_case{"FirstByteNulTakenThenRunsOn", std::string("\0xy\0", 4), "", 0, 0},
                      name_case{"CutTo63ButCountedWhole", letters(70) + ' ', letters(63), 70, ' '}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bytes, ReadNameFindsNoTokenBeforeTheEnd) {
    for (const std::string o : {"", " \t\r\n"}) {
        EXPECT_FALSE(read_name_token(from_memory(o), 0).found);
        EXPECT_FALSE(read_name_token(from_file(o), 0).found);
    }
}

struct read_entry {
    std::string name;
    std::uint32_t offset;
    bool operator==(const read_entry& other) const {
        return name == other.name && offset == other.offset;
    }
};

void PrintTo(const read_entry& e, std::ostream* os) {
    *os << '{' << e.name << ", " << e.offset << '}';
}

struct directory_case {
    const char* name;
    std::string bytes;
    std::vector<read_entry> entries;
};

void PrintTo(const directory_case& c, std::ostream* os) {
    *os << c.name;
}

class ReadTable : public Bytes, public ::testing::WithParamInterface<directory_case> {};

TEST_P(ReadTable, ReadsEveryEntry) {
    const directory_case& c = GetParam();
    for (const byte_source& source : {from_memory(c.bytes), from_file(c.bytes)}) {
        int counted = -1;
        std::vector<entry> entries_read;
        ASSERT_EQ(read_directory(source, counted, entries_read), directory_status::read);
        EXPECT_EQ(counted, static_cast<int>(c.entries.size()));
        std::vector<read_entry> found;
        for (const entry& e : entries_read) {
            found.push_back({e.name, e.offset});
        }
        EXPECT_EQ(found, c.entries);
    }
}

const std::string four_zeros(4, '\0');

INSTANTIATE_TEST_SUITE_P(
    Directories, ReadTable,
    ::testing::Values(
        directory_case{"CountZero", std::string(2, '\0'), {}},
        directory_case{"OffsetsLowByteFirst",
                       little_endian_16(2) + entry_record("a.txt", 0x04030201) +
                           entry_record("!SENTINEL!", 0xFFFFFFFF),
                       {{"a.txt", 0x04030201}, {"!SENTINEL!", 0xFFFFFFFF}}},
        directory_case{"PaddedWithSpaceTabOrCr",
                       little_endian_16(3) + entry_record("sp", 10, ' ') +
                           entry_record("tab", 20, '\t') + entry_record("cr", 30, '\r'),
                       {{"sp", 10}, {"tab", 20}, {"cr", 30}}},
        directory_case{"TwelveByteName",
                       little_endian_16(1) + entry_record("ABCDEFGHIJKL", 77),
                       {{"ABCDEFGHIJKL", 77}}},
        directory_case{"ThirteenByteNameEndsOnTheIgnoredByte",
                       little_endian_16(1) + entry_record("ABCDEFGHIJKLM", 78),
                       {{"ABCDEFGHIJKLM", 78}}},
        // T+14..T+17 are the name's own 'O' 'P' 'Q' 'R'.
        directory_case{"LongNameGivesTheOffset",
                       little_endian_16(1) + letters(20) + '\0' + "x",
                       {{letters(20), 0x5251504F}}},
        // The second entry's token search starts at T+22, inside the first token, and its
        // fields are again read from 13 bytes after its start.
        directory_case{"TokenOver63Overlaps",
                       little_endian_16(2) + letters(70) + '\0',
                       {{letters(63), 0x5251504F}, {letters(70).substr(22), 0x4E4D4C4B}}},
        directory_case{"LeadingWhitespaceShiftsEveryLaterEntry",
                       little_endian_16(2) + " \n" + entry_record("a", 100) +
                           entry_record("b", 200),
                       {{"a", 100}, {"b", 200}}},
        // Token 0x00 'x' 'y' 'z' ends at T+4; with L = 0 the fields start at T+17.
        directory_case{"NameFieldStartsWithNul",
                       little_endian_16(1) + std::string("\0xyz\0", 5) + std::string(12, '\0') +
                           '\0' + little_endian_32(0x1234) + four_zeros,
                       {{"", 0x1234}}},
        directory_case{"LowerCaseSentinelIsAName",
                       little_endian_16(1) + entry_record("!sentinel!", 5),
                       {{"!sentinel!", 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bytes, ReadTableRefusesAFileThatEndsInsideTheCountOrTheDirectory) {
    const std::string whole = little_endian_16(2) + entry_record("a", 0x11223344) +
                              entry_record("!SENTINEL!", 0x55667788);
    int counted = 0;
    std::vector<entry> entries_read;
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        EXPECT_EQ(read_directory(from_memory(whole.substr(0, cut)), counted, entries_read),
                  directory_status::truncated)
            << "cut at " << cut;
        EXPECT_EQ(read_directory(from_file(whole.substr(0, cut)), counted, entries_read),
                  directory_status::truncated)
            << "cut at " << cut;
    }
    EXPECT_EQ(read_directory(from_memory(whole), counted, entries_read), directory_status::read);
    EXPECT_EQ(read_directory(from_file(whole), counted, entries_read), directory_status::read);
}

TEST_F(Bytes, ReadTableDoesNotSizeTheTableByTheClaimedCount) {
    int counted = 0;
    std::vector<entry> entries_read;
    EXPECT_EQ(read_directory(from_file(little_endian_16(65535) + entry_record("a", 1)), counted,
                             entries_read),
              directory_status::truncated);
    EXPECT_LT(entries_read.capacity(), 16u);
}

// A read that fails is told apart from the end of the file.
std::int64_t fails(void*, std::uint64_t, void*, std::size_t) {
    return -1;
}

TEST_F(Bytes, ReadTableTellsAFailedRead) {
    byte_source source;
    source.read = fails;
    int counted = 0;
    std::vector<entry> entries_read;
    EXPECT_EQ(read_directory(source, counted, entries_read), directory_status::failed);
}

} // namespace

namespace {

// Files that are not group files, told from archives that the packer writes and from archives
// that are merely damaged (cut at the end, one entry wrong, a tail): the open's status, the
// same from memory, from a path and from a descriptor, and the rules the check names.
struct file_case {
    const char* name;
    std::string bytes;
    int open_status;        // sheaf_open's status
    std::vector<int> rules; // the rules the check names: then its only findings
    bool cut = false;       // the file ends in its directory
};

void PrintTo(const file_case& c, std::ostream* os) {
    *os << c.name;
}

class NotGroup : public scratch_test<::testing::TestWithParam<file_case>> {};

int note_rule(const sheaf_finding* f, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(f->code);
    return 0;
}

TEST_P(NotGroup, IsRefusedByTheRulesAndOnlyThen) {
    const file_case& c = GetParam();
    sheaf* a = nullptr;
    EXPECT_EQ(sheaf_open_memory(c.bytes.data(), c.bytes.size(), &a), c.open_status);
    sheaf_close(a);
    const std::string path = (base / "f").string();
    write_file(path, c.bytes);
    a = nullptr;
    EXPECT_EQ(sheaf_open(path.c_str(), &a), c.open_status);
    EXPECT_EQ(a == nullptr, c.open_status != SHEAF_OK);
    sheaf_close(a);
#ifndef _WIN32
    const int fd = open(path.c_str(), O_RDONLY);
    a = nullptr;
    EXPECT_EQ(sheaf_open_fd(fd, &a), c.open_status);
    sheaf_close(a);
    close(fd);
#endif
    // What unsheaf opens: any file whose directory is there.
    a = nullptr;
    EXPECT_EQ(sheaf_open_any(path.c_str(), &a), c.cut ? SHEAF_ETRUNCATED
                                                : c.open_status == SHEAF_ENOTGROUP ? SHEAF_OK
                                                                                   : c.open_status);
    sheaf_close(a);

    std::vector<int> codes;
    const int errors = sheaf_check(path.c_str(), note_rule, &codes);
    std::vector<int> rules;
    for (const int code : codes) {
        if (code == SHEAF_FINDING_NOT_GROUP_ORDER || code == SHEAF_FINDING_NOT_GROUP_PAST_END ||
            code == SHEAF_FINDING_NOT_GROUP_EMPTY) {
            rules.push_back(code);
        }
    }
    EXPECT_EQ(rules, c.rules);
    if (!c.rules.empty()) {
        EXPECT_EQ(codes, c.rules);
        EXPECT_EQ(errors, static_cast<int>(c.rules.size()));
    }
}

// An archive of the packer with one change: its bytes from `byte` on replaced by `by`.
std::string changed(std::string bytes, std::size_t byte, const std::string& by) {
    bytes.replace(byte, by.size(), by);
    return bytes;
}

// The offset field of entry i, in an archive with no shifted entry.
std::size_t offset_field(std::size_t i) {
    return 2 + 22 * i + 14;
}

// Entries without a sentinel, at these offsets, and data to `size` bytes.
std::string without_sentinel(const std::vector<std::uint32_t>& offsets, std::size_t size) {
    std::string bytes = little_endian_16(static_cast<std::uint16_t>(offsets.size()));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        bytes += entry_record("m" + std::to_string(i), offsets[i]);
    }
    bytes.resize(size, 'd');
    return bytes;
}

const std::string elf("\x7F"
                      "ELF\x02\x01\x01",
                      7);
const std::string four =
    archive_bytes({{"gros", std::string(1000, 'g')}, {"vide", ""}, {"b", "1"}, {"c", "22"}});
constexpr int order = SHEAF_FINDING_NOT_GROUP_ORDER;
constexpr int past_end = SHEAF_FINDING_NOT_GROUP_PAST_END;
constexpr int empty = SHEAF_FINDING_NOT_GROUP_EMPTY;

INSTANTIATE_TEST_SUITE_P(
    Files, NotGroup,
    ::testing::Values(
        file_case{"PackedWithEmptyMembersSharingOffsets",
                  archive_bytes({{"a", ""}, {"b", ""}, {"c", "xyz"}, {"d", ""}, {"e", ""}}),
                  SHEAF_OK,
                  {}},
        file_case{
            "PackedAndCutInsideItsFirstMember", four.substr(0, 2 + 22 * 5 + 10), SHEAF_OK, {}},
        file_case{
            "PackedAndCutInsideItsDirectory", four.substr(0, 2 + 22 * 3 + 5), SHEAF_ETRUNCATED, {}},
        file_case{"OneOffsetWild",
                  changed(four, offset_field(2), little_endian_32(0xFFFFFF00u)),
                  SHEAF_OK,
                  {}},
        file_case{"OneOffsetInsideTheDirectory",
                  changed(four, offset_field(2), little_endian_32(3)),
                  SHEAF_OK,
                  {}},
        file_case{"SentinelNameDamaged", changed(four, 2 + 22 * 4, "?"), SHEAF_OK, {}},
        file_case{
            "SentinelNameDamagedAndOneOffsetWild",
            changed(changed(four, 2 + 22 * 4, "?"), offset_field(1), little_endian_32(0xFFFFFF00u)),
            SHEAF_OK,
            {}},
        file_case{"ATail", four + "tail bytes", SHEAF_OK, {}},
        // An empty name, or one led by whitespace, moves every later entry off its place as
        // the reader reads it, the sentinel's included; the sentinel's bytes are still where
        // the count puts them.
        file_case{"FirstEntryZeroed", changed(four, 2, std::string(22, '\0')), SHEAF_OK, {}},
        file_case{"FirstNameLedByASpace", changed(four, 2, " "), SHEAF_OK, {}},
        file_case{"ThirdNameLedByATab", changed(four, 2 + 22 * 2, "\t"), SHEAF_OK, {}},
        // A byte lost or added in the directory, as a transfer in text mode does: the sentinel
        // is a byte off its place.
        file_case{"AByteLostInTheFirstEntry", std::string(four).erase(10, 1), SHEAF_OK, {}},
        file_case{"AByteAddedBeforeALoneSentinel",
                  little_endian_16(1) + '\0' + entry_record(sentinel, 25) + std::string(30, 't'),
                  SHEAF_OK,
                  {}},
        file_case{"AByteAddedInTheFirstEntry", std::string(four).insert(10, "\r"), SHEAF_OK, {}},
        // The word "!SENTINEL!" where the search for a sentinel near its place ends: read no
        // further than the bytes looked at (the sanitizers' builds see it).
        file_case{"SentinelWordEndsTheBytesLookedAt",
                  little_endian_16(2) + entry_record("a", 46) + entry_record("b", 48) + "a" +
                      sentinel + "bbb",
                  SHEAF_OK,
                  {}},
        file_case{"NoSentinelLastRunsToTheEnd",
                  little_endian_16(2) + entry_record("a", 46) + entry_record("b", 48) + "aabbb",
                  SHEAF_OK,
                  {}},
        file_case{"RandomLetters", random_letters(), SHEAF_ENOTGROUP, {order, past_end}},
        // The count is 0x457F: the file ends in the directory, whose entries read as zeros.
        file_case{
            "ElfHeaderThenZeros", elf + std::string(2000, '\0'), SHEAF_ENOTGROUP, {order}, true},
        // A count of 0 alone is an empty archive; with bytes after it, a file of zeros.
        file_case{"CountZeroAlone", std::string(2, '\0'), SHEAF_OK, {}},
        file_case{"ZerosOnly", std::string(3000, '\0'), SHEAF_ENOTGROUP, {empty}},
        file_case{"OneLetterOverAndOver",
                  little_endian_16(100) + std::string(3000, 'A'),
                  SHEAF_ENOTGROUP,
                  {past_end}},
        // Entries 1 and 4 inside the directory (it ends at 178, or 200 with nine entries): two
        // wrong offsets, a damaged archive that reads as before, however few its entries.
        file_case{"TwoOfEightOutOfOrder",
                  without_sentinel({5, 178, 179, 5, 180, 181, 182, 183}, 300),
                  SHEAF_OK,
                  {}},
        file_case{"TwoOfFourOutOfOrder", without_sentinel({5, 112, 5, 113}, 200), SHEAF_OK, {}},
        file_case{
            "TwoWrongOffsetsOfFive", without_sentinel({134, 9000, 140, 3, 150}, 200), SHEAF_OK, {}},
        file_case{"ThreeOfEightOutOfOrder",
                  without_sentinel({5, 178, 179, 5, 180, 5, 182, 183}, 300),
                  SHEAF_ENOTGROUP,
                  {order}},
        file_case{"TwoOfNineOutOfOrder",
                  without_sentinel({5, 200, 201, 5, 202, 203, 204, 205, 206}, 300),
                  SHEAF_OK,
                  {}},
        file_case{"OneOfTwoOutOfOrder", without_sentinel({100, 50}, 120), SHEAF_OK, {}},
        file_case{"HalfPastTheEnd", without_sentinel({90, 91, 1000, 1001}, 100), SHEAF_OK, {}},
        file_case{"ThreeOfFourPastTheEnd",
                  without_sentinel({90, 1000, 1001, 1002}, 100),
                  SHEAF_ENOTGROUP,
                  {past_end}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The texts of the findings come from one table: every kind of finding has one, and the values
// land where the sentences that the tools print put them.
struct text_case {
    int code;
    finding_values values;
    const char* text;
};

TEST(FindingText, EveryCodeHasItsSentence) {
    for (int code = SHEAF_FINDING_CUT_COUNT; code <= SHEAF_FINDING_NOT_GROUP_EMPTY; ++code) {
        const std::string text = finding_text(code, {1, 2, 3});
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << text;
    }
    EXPECT_EQ(finding_text(0, {1, 2, 3}), "");
    EXPECT_EQ(finding_text(SHEAF_FINDING_NOT_GROUP_EMPTY + 1, {1, 2, 3}), "");
}

TEST(FindingText, ValuesInPlace) {
    const text_case cases[] = {
        {SHEAF_FINDING_CUT_COUNT, {}, "le fichier finit dans son compte d'entrees"},
        {SHEAF_FINDING_CUT_DIRECTORY,
         {65535},
         "le fichier finit dans le repertoire, qui compte 65535 entrees"},
        {SHEAF_FINDING_LONG_NAME,
         {20, 12},
         "nom de 20 octets, 12 au plus : il deborde sur la position"},
        {SHEAF_FINDING_IN_DIRECTORY,
         {5, 90},
         "donnees a l'octet 5, dans le compte ou le repertoire (jusqu'a l'octet 90)"},
        {SHEAF_FINDING_RUNS_PAST_END,
         {46, 4294967295u, 100},
         "donnees de l'octet 46 a l'octet 4294967295 : finit apres la fin du fichier (100 "
         "octets)"},
        {SHEAF_FINDING_BLANK_END, {0x09}, "nom termine par un espacement (0x09)"},
        {SHEAF_FINDING_IGNORED_BYTE, {0xAB}, "octet ignore non nul (0xAB)"},
        {SHEAF_FINDING_NOT_GROUP_ORDER,
         {8, 0, 2},
         "aucune sentinelle dans les 8 entrees, et 2 ont leurs donnees dans le compte ou le "
         "repertoire, ou avant celles de l'entree precedente"},
        {SHEAF_FINDING_NOT_GROUP_ORDER,
         {91, 1, 91},
         "aucune sentinelle dans les 91 entrees lues avant la fin du fichier, et 91 ont leurs "
         "donnees dans le compte ou le repertoire, ou avant celles de l'entree precedente"},
        {SHEAF_FINDING_NOT_GROUP_PAST_END,
         {4, 3, 100},
         "aucune sentinelle dans les 4 entrees, et 3 ont leurs donnees apres la fin du fichier "
         "(100 octets)"},
    };
    for (const text_case& c : cases) {
        EXPECT_EQ(finding_text(c.code, c.values), c.text);
    }
}

int note_text(const sheaf_finding* f, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(f->text);
    return 0;
}

// A file that is no group file and ends in its directory: its entries were not all read.
TEST(FindingText, NotGroupCutInItsDirectory) {
    const std::string bytes = elf + std::string(2000, '\0');
    std::vector<std::string> texts;
    EXPECT_EQ(sheaf_check_memory(bytes.data(), bytes.size(), note_text, &texts), 1);
    EXPECT_EQ(texts, std::vector<std::string>{
                         "aucune sentinelle dans les 87 entrees lues avant la fin du fichier, et "
                         "87 ont leurs donnees dans le compte ou le repertoire, ou avant celles de "
                         "l'entree precedente"});
}

} // namespace
