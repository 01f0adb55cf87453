// The whole tool in its report modes: banner, usage and access errors, the listing, the totals.
// Each row runs the built binary in an empty folder, with the group file beside that folder,
// and compares the whole output and status; these modes must leave the folder empty.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One run of unsheaf and all that it must produce. The expected text is written out or built by
// the tests' own helpers, so a changed space or digit in the output fails the row.
struct report_case {
    // Becomes the last part of the GoogleTest name through the lambda that closes each suite, so
    // it may hold letters, digits and underscores and must be unique within its suite.
    const char* name;
    std::optional<std::string> archive; // written as ../g.grp; none: no such file
    std::vector<std::string> arguments;
    std::string output; // after the banner
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// report_case. Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const report_case& c, std::ostream* os) {
    *os << c.name;
}

// Joins the scratch folder to the row parameter, and gives the four suites below one test body to
// share.
class Report : public scratch_test<::testing::TestWithParam<report_case>> {};

TEST_P(Report, PrintsExactlyThisAndWritesNothing) {
    const report_case& c = GetParam();
    const fs::path work = base / "w";
    fs::create_directory(work);
    // No value and an empty string are different situations: std::nullopt creates no file, while
    // std::string() creates one of zero bytes, which the EmptyFile row relies on.
    if (c.archive) {
        write_file(base / "g.grp", *c.archive);
    }
    const run_result r = run_unsheaf(work, c.arguments);
    // The whole text is compared, so a partial listing printed before an error would fail too: the
    // Damaged rows expect the banner followed directly by the error message.
    EXPECT_EQ(r.output, banner + c.output);
    EXPECT_EQ(r.status, c.status);
    // unsheaf reports its errors on the same stream as the listing, so this holds for the rows
    // with status 1 as well.
    EXPECT_EQ(r.errors, "");
    // The group file sits in base, one level up, so whatever appears in work was put there by the
    // tool.
    EXPECT_TRUE(files_in(work).empty());
}

// The position comes as finished text, so a row states the exact digits expected (upper case
// hexadecimal, no leading zeros). The size is unsigned because some rows expect wrapped values
// such as 4294967168. The spaces around the tab and before the line end are part of the format.
std::string listing_line(const std::string& name, const char* position, unsigned size) {
    return "Fichier: " + name + " \t Position: " + position + " Taille: " + std::to_string(size) +
           " \n";
}

const std::string g = "../g.grp";

// Three members of 3, 0 and 5 bytes; the data starts at 2 + 4 x 22 = 90 = 0x5A.
const std::string three_members =
    archive_bytes({{"a.txt", "abc"}, {"vide", ""}, {"c.bin", "12345"}});
// Each position is the previous one plus the previous size: 0x5A + 3 = 0x5D for vide, then 0x5D +
// 0 for c.bin, so an empty member shares its position with the next. The total is 3 + 0 + 5 = 8
// bytes, and the sentinel is not counted among the 3 members.
const std::string three_members_listing = listing_line("a.txt", "5A", 3) +
                                          listing_line("vide", "5D", 0) +
                                          listing_line("c.bin", "5D", 5) + total_line(3, 8);

// Only an exact /L in second place gives the listing. The other second arguments tried here, even
// an empty string, still give a report without extraction: the totals are printed and the folder
// stays empty although the group has three members. A count of zero is a valid group of two bytes:
// no entry is needed, not even a sentinel, and the status is 0.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Report,
    ::testing::Values(
        report_case{"NoArguments", std::nullopt, {}, "Syntaxe : unsheaf fichier_group [/L]\n", 1},
        report_case{"Unopenable",
                    std::nullopt,
                    {"../absent.grp"},
                    "Erreur d'acces au fichier ../absent.grp !!! \n",
                    1},
        report_case{"ListsWithSlashL", three_members, {g, "/L"}, three_members_listing, 0},
        report_case{"IgnoresArgumentsAfterTheSecond",
                    three_members,
                    {g, "/L", "x", "/L"},
                    three_members_listing,
                    0},
        report_case{"LowerCaseIsNotTheSwitch", three_members, {g, "/l"}, total_line(3, 8), 0},
        report_case{"DashIsNotTheSwitch", three_members, {g, "-L"}, total_line(3, 8), 0},
        report_case{"EmptySecondArgument", three_members, {g, ""}, total_line(3, 8), 0},
        report_case{"CountZeroListed", std::string(2, '\0'), {g, "/L"}, total_line(0, 0), 0},
        report_case{"CountZeroExtracted", std::string(2, '\0'), {g}, total_line(0, 0), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A size is the next entry's offset minus the member's own, in 32 bits. In WrappedSizeAndTotal,
// 0x80 - 0x100 = -128 becomes 4294967168, B has 0x200 - 0x80 = 384, and their sum wraps to 256. In
// the mid-directory row P gets 110 - 100 = 10 bytes and Q 170 - 130 = 40: R's offset is used
// though R is not listed. The sentinel's name is matched with its case, so !sentinel! is a plain
// member.
INSTANTIATE_TEST_SUITE_P(
    Sizing, Report,
    ::testing::Values(
        // P, sentinel, Q, R: the sentinel lowers the count while the position goes on, so R
        // is never reached.
        report_case{"SentinelMidDirectoryEndsThePassEarly",
                    little_endian_16(4) + entry_record("P", 100) + entry_record(sentinel, 110) +
                        entry_record("Q", 130) + entry_record("R", 170),
                    {g, "/L"},
                    listing_line("P", "64", 10) + listing_line("Q", "82", 40) + total_line(3, 50),
                    0},
        report_case{"WrappedSizeAndTotal",
                    little_endian_16(3) + entry_record("A", 0x100) + entry_record("B", 0x80) +
                        entry_record(sentinel, 0x200),
                    {g, "/L"},
                    listing_line("A", "100", 4294967168u) + listing_line("B", "80", 384) +
                        total_line(2, 256),
                    0},
        report_case{"UpperCaseHexWithoutLeadingZeros",
                    little_endian_16(4) + entry_record("a", 16) + entry_record("b", 255) +
                        entry_record("c", 0xABCDEF) + entry_record(sentinel, 0xABCDEF),
                    {g, "/L"},
                    listing_line("a", "10", 239) + listing_line("b", "FF", 0xABCDEF - 255) +
                        listing_line("c", "ABCDEF", 0) + total_line(3, 0xABCDEF - 16),
                    0},
        report_case{"TotalsWithoutListing",
                    little_endian_16(3) + entry_record("A", 0x100) + entry_record("B", 0x80) +
                        entry_record(sentinel, 0x200),
                    {g, "-L"},
                    total_line(2, 256),
                    0},
        // Without a sentinel the last member runs to the end of the file (46 bytes here), or
        // has no bytes at all when its offset is past the end.
        report_case{"NoSentinelLastMemberRunsToTheEnd",
                    little_endian_16(2) + entry_record("a", 40) + entry_record("b", 44),
                    {g, "/L"},
                    listing_line("a", "28", 4) + listing_line("b", "2C", 2) + total_line(2, 6),
                    0},
        report_case{"NoSentinelLastMemberPastTheEnd",
                    little_endian_16(2) + entry_record("a", 40) + entry_record("b", 4000),
                    {g, "/L"},
                    listing_line("a", "28", 3960) + listing_line("b", "FA0", 0) +
                        total_line(2, 3960),
                    0},
        report_case{"LowerCaseSentinelIsAMember",
                    little_endian_16(2) + entry_record("!sentinel!", 46) +
                        entry_record(sentinel, 46),
                    {g, "/L"},
                    listing_line("!sentinel!", "2E", 0) + total_line(1, 0),
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry's offset normally lies 14 bytes after the start of its name, and the next entry is
// looked for 22 bytes after that start. Both are counted from where the name token begins, so
// skipped whitespace moves the rest of the directory along. Names of 12 and 13 bytes still leave
// room for a terminator. In the 70-letter row the first size is 0x4E4D4C4B - 0x5251504F, which
// wraps to 0xFBFBFBFC.
INSTANTIATE_TEST_SUITE_P(
    NameTokens, Report,
    ::testing::Values(
        report_case{"PaddingAndTerminators",
                    little_endian_16(5) + entry_record("nul", 10) + entry_record("space", 20, ' ') +
                        entry_record("tab", 30, '\t') + entry_record("cr", 40, '\r') +
                        entry_record(sentinel, 50),
                    {g, "/L"},
                    listing_line("nul", "A", 10) + listing_line("space", "14", 10) +
                        listing_line("tab", "1E", 10) + listing_line("cr", "28", 10) +
                        total_line(4, 40),
                    0},
        report_case{"TwelveAndThirteenByteNames",
                    little_endian_16(3) + entry_record("ABCDEFGHIJKL", 10) +
                        entry_record("ABCDEFGHIJKLM", 20) + entry_record(sentinel, 25),
                    {g, "/L"},
                    listing_line("ABCDEFGHIJKL", "A", 10) + listing_line("ABCDEFGHIJKLM", "14", 5) +
                        total_line(2, 15),
                    0},
        // From 15 bytes on the offset is made of the name's own bytes: 'O' 'P' 'Q' 'R'.
        report_case{"LongNameRunsOverTheOffset",
                    little_endian_16(2) + letters(20) + '\0' + "x" +
                        entry_record(sentinel, 0x5251504F + 7),
                    {g, "/L"},
                    listing_line(letters(20), "5251504F", 7) + total_line(1, 7),
                    0},
        // The second entry's token starts at T+22, inside the first one; it is the last entry
        // and its offset lies past the end of the file.
        report_case{"TokenOver63IsCutTo63AndOverlapsTheNext",
                    little_endian_16(2) + letters(70) + '\0',
                    {g, "/L"},
                    listing_line(letters(63), "5251504F", 0xFBFBFBFCu) +
                        listing_line(letters(70).substr(22), "4E4D4C4B", 0) +
                        total_line(2, 0xFBFBFBFCu),
                    0},
        report_case{"LeadingWhitespaceShiftsTheEntry",
                    little_endian_16(3) + entry_record("a", 10) + "\r\n\t " +
                        entry_record("b", 20) + entry_record(sentinel, 26),
                    {g, "/L"},
                    listing_line("a", "A", 10) + listing_line("b", "14", 6) + total_line(2, 16),
                    0},
        // Token 0x00 'z' ends at T+2; its fields start at T+15, two bytes later than usual.
        report_case{"NameFieldStartingWithNulIsEmptyAndShifted",
                    little_endian_16(2) + std::string("\0z", 2) + std::string(14, '\0') +
                        little_endian_32(0x30) + std::string(4, '\0') +
                        entry_record(sentinel, 0x38),
                    {g, "/L"},
                    listing_line("", "30", 8) + total_line(1, 8),
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// A group that ends before its count or directory is complete gets the same message and status as
// a file that cannot be opened. A count of 2 needs 2 + 2 x 22 = 46 bytes and the third row keeps
// 40; a count of 3 needs 68 and the last row supplies 46. The rows without a second argument ask
// for extraction, yet must leave the folder empty.
INSTANTIATE_TEST_SUITE_P(
    Damaged, Report,
    ::testing::Values(
        report_case{
            "EmptyFile", std::string(), {g, "/L"}, "Erreur d'acces au fichier ../g.grp !!! \n", 1},
        report_case{"CutInsideTheCount",
                    std::string(1, '\1'),
                    {g},
                    "Erreur d'acces au fichier ../g.grp !!! \n",
                    1},
        report_case{"CutInsideTheDirectory",
                    (little_endian_16(2) + entry_record("a", 46) + entry_record(sentinel, 46))
                        .substr(0, 40),
                    {g, "/L"},
                    "Erreur d'acces au fichier ../g.grp !!! \n",
                    1},
        report_case{"CountBeyondTheEntries",
                    little_endian_16(3) + entry_record("a", 46) + entry_record(sentinel, 46),
                    {g},
                    "Erreur d'acces au fichier ../g.grp !!! \n",
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
