// The default mode: every member written into the current folder, byte for byte, and every
// refusal or failure reported. Each case compares the whole output, the status and every file
// left in the folder.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using file_map = std::map<std::string, std::string>;

// This line takes the place of the extraction line when a name is refused, and follows it when the
// writing itself fails, as in AFailedWriteIsReportedAndLeavesNoFile. Either way the members after
// it are still handled.
std::string refusal_line(const std::string& name) {
    return "Erreur d'ecriture du fichier " + name + " !!!\n";
}

// The output of a clean run over a well-formed archive of these members.
std::string expected_output(const std::vector<member>& members) {
    return members_report(members, extraction_line);
}

// The archive goes in base, one level above the work folder the tool runs in, so files_in(work)
// shows only what was there before the run and what the tool wrote.
class Extract : public scratch_work_test<> {
  protected:
    // Status 0 and an empty error stream are checked on every call: refused names, truncated data
    // and failed writes are told in the output alone. A test that needs a memory cap or an archive
    // elsewhere calls run_unsheaf itself.
    run_result extract(const std::string& archive, std::uint64_t size_limit = 0) {
        write_file(base / "g.grp", archive);
        run_result r = run_unsheaf(work, {"../g.grp"}, size_limit);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.status, 0);
        return r;
    }
};

struct extraction_case {
    // Also the suffix of the test's name in googletest, so letters, digits and underscores only,
    // and no two alike within one instantiation.
    const char* name;
    std::string archive;
    std::string output; // after the banner
    // The whole content of the folder after the run: an unexpected file fails the row as surely as
    // a missing one.
    file_map files;
};

// googletest finds this function by the type of its argument and prints the name alone on a
// failure, where its default would dump the object's bytes. It has to stay in the namespace of the
// type.
void PrintTo(const extraction_case& c, std::ostream* os) {
    *os << c.name;
}

class ExtractRows : public Extract, public ::testing::WithParamInterface<extraction_case> {};

TEST_P(ExtractRows, WritesExactlyThese) {
    const extraction_case& c = GetParam();
    // Made for every row because sub/com1.dat needs it to be written on POSIX; left empty, it does
    // not show in files_in. The row about a missing folder uses nosub, which is not created.
    fs::create_directory(work / "sub");
    const run_result r = extract(c.archive);
    EXPECT_EQ(r.output, banner + c.output);
    EXPECT_EQ(files_in(work), c.files);
}

// One string serves the archive, the expected output and the expected file, so the three agree; 3
// << 20 is 3145728 bytes.
const std::string big = random_bytes(3 << 20, 1);

// Positions follow from the count, which takes in the sentinel: four records make 2 + 22 * 4 = 90.
// A size is the next record's position less the member's own, modulo 2^32. In the wrapped row A
// gives 68 - 70, or 4294967294, and is refused, while B gives 2; the total wraps too and comes to
// 0. In the overlap row the sum is 8 - 8 + 8 + 0 = 8. With no sentinel the last member runs to the
// end of the file: b, from 48 to 51, has 3 bytes. Refused members still count in the total line.
INSTANTIATE_TEST_SUITE_P(
    Members, ExtractRows,
    ::testing::Values(
        extraction_case{
            "SizesZeroOneAndMegabytes",
            archive_bytes({{"vide", ""}, {"un", "x"}, {"gros.bin", big}, {"ABCDEFGHIJKL", "end"}}),
            expected_output(
                {{"vide", ""}, {"un", "x"}, {"gros.bin", big}, {"ABCDEFGHIJKL", "end"}}),
            {{"vide", ""}, {"un", "x"}, {"gros.bin", big}, {"ABCDEFGHIJKL", "end"}}},
        extraction_case{"HighByteNamesUsedAsBytes",
                        archive_bytes({{"\xE9t\xE9.txt", "summer"}}),
                        expected_output({{"\xE9t\xE9.txt", "summer"}}),
                        {{"\xE9t\xE9.txt", "summer"}}},
        extraction_case{"DuplicateNamesLaterWins",
                        archive_bytes({{"x", "first"}, {"x", "second"}}),
                        expected_output({{"x", "first"}, {"x", "second"}}),
                        {{"x", "second"}}},
        extraction_case{"SentinelMidDirectory",
                        little_endian_16(4) + entry_record("P", 90) + entry_record(sentinel, 92) +
                            entry_record("Q", 92) + entry_record("R", 95) + "ppqqqrr",
                        extraction_line("P", 90, 2) + extraction_line("Q", 92, 3) +
                            total_line(3, 5),
                        {{"P", "pp"}, {"Q", "qqq"}}},
        extraction_case{"DataPastTheEndIsNotInvented",
                        little_endian_16(2) + entry_record("court", 46) +
                            entry_record(sentinel, 146) + "0123456789",
                        extraction_line("court", 46, 100) + truncation_line("court", 10, 100) +
                            total_line(1, 100),
                        {{"court", "0123456789"}}},
        extraction_case{"ClaimedGigabytesFromATinyFile",
                        little_endian_16(2) + entry_record("enorme", 46) +
                            entry_record(sentinel, 0xFFFFFFF0u) + "abc",
                        extraction_line("enorme", 46, 0xFFFFFFC2u) +
                            truncation_line("enorme", 3, 4294967234u) + total_line(1, 0xFFFFFFC2u),
                        {{"enorme", "abc"}}},
        extraction_case{"WrappedSizeRefusedLaterMembersWritten",
                        little_endian_16(3) + entry_record("A", 70) + entry_record("B", 68) +
                            entry_record(sentinel, 70) + "bb",
                        refusal_line("A") + extraction_line("B", 68, 2) + total_line(2, 0),
                        {{"B", "bb"}}},
        // unsheaf writes each whole, as it always has; sheaf refuses them.
        extraction_case{"MembersWhoseBytesOverlapEachWrittenWhole",
                        little_endian_16(5) + entry_record("a", 112) + entry_record("w1", 120) +
                            entry_record("b", 112) + entry_record("w2", 120) +
                            entry_record(sentinel, 120) + "12345678",
                        extraction_line("a", 112, 8) + refusal_line("w1") +
                            extraction_line("b", 112, 8) + extraction_line("w2", 120, 0) +
                            total_line(4, 8),
                        {{"a", "12345678"}, {"b", "12345678"}, {"w2", ""}}},
        extraction_case{
            "NoSentinelLastRunsToTheEnd",
            little_endian_16(2) + entry_record("a", 46) + entry_record("b", 48) + "aabbb",
            extraction_line("a", 46, 2) + extraction_line("b", 48, 3) + total_line(2, 5),
            {{"a", "aa"}, {"b", "bbb"}}},
        extraction_case{
            "RefusedNamesThenTheRest",
            archive_bytes(
                {{"/abs", "1"}, {"../up", "2"}, {"a/../b", "3"}, {"..", "4"}, {"ok", "5"}}),
            refusal_line("/abs") + refusal_line("../up") + refusal_line("a/../b") +
                refusal_line("..") + extraction_line("ok", 2 + 22 * 6 + 4, 1) + total_line(5, 5),
            {{"ok", "5"}}},
        extraction_case{"NamesThatCannotBeCreated",
                        archive_bytes({{"nosub/f", "1"}, {".", "2"}, {"ok", "3"}}),
                        refusal_line("nosub/f") + refusal_line(".") +
                            extraction_line("ok", 2 + 22 * 4 + 2, 1) + total_line(3, 3),
                        {{"ok", "3"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Names that Windows takes for a device or would store altered; the sub folder exists.
const std::vector<member> windows_names{{"NUL", "1"},    {"aux.txt", "2"},   {"CON", "3"},
                                        {"trail.", "4"}, {"f.txt:ads", "5"}, {"sub/com1.dat", "6"},
                                        {"a<b|c", "7"},  {"ok", "8"}};

// Built while the statics are set up, so windows_names has to be defined above it in the same
// file. The loop refuses every name but the last, which is why ok must stay last. Its data starts
// after nine records and seven one-byte members: 2 + 22 * 9 + 7 = 207.
std::string windows_refusals = [] {
    std::string lines;
    for (std::size_t i = 0; i + 1 < windows_names.size(); ++i) {
        lines += refusal_line(windows_names[i].name);
    }
    return lines + extraction_line("ok", 2 + 22 * 9 + 7, 1) + total_line(8, 8);
}();

#ifndef _WIN32
file_map files_of(const std::vector<member>& members) {
    file_map f;
    for (const member& m : members) {
        f[m.name] = m.contents;
    }
    return f;
}
#endif

// Backslashes and drives mean something only on Windows; elsewhere such names are plain
// file names in the current folder.
#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(WindowsNames, ExtractRows,
                         ::testing::Values(
                             extraction_case{
                                 "DrivesRootsAndBackslashesRefused",
                                 archive_bytes({{"C:x", "1"},
                                                {"C:\\x", "2"},
                                                {"\\x", "3"},
                                                {"..\\x", "4"},
                                                {"a\\..\\..\\x", "5"},
                                                {"\\\\srv\\sh", "6"},
                                                {"//srv/sh", "7"},
                                                {"ok", "8"}}),
                                 refusal_line("C:x") + refusal_line("C:\\x") + refusal_line("\\x") +
                                     refusal_line("..\\x") + refusal_line("a\\..\\..\\x") +
                                     refusal_line("\\\\srv\\sh") + refusal_line("//srv/sh") +
                                     extraction_line("ok", 2 + 22 * 9 + 7, 1) + total_line(8, 8),
                                 {{"ok", "8"}}},
                             // Devices, names the system would store under
                             // another name, and characters it refuses.
                             extraction_case{"DevicesAndAlteredNamesRefused",
                                             archive_bytes(windows_names),
                                             windows_refusals,
                                             {{"ok", "8"}}}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
// The names Windows refuses are written here as they stand: ..\x is one file name in the work
// folder, since only a slash parts folders. sub/com1.dat does go into sub, which
// WritesExactlyThese creates.
INSTANTIATE_TEST_SUITE_P(
    PosixNames, ExtractRows,
    ::testing::Values(extraction_case{"BackslashesAreOrdinaryBytes",
                                      archive_bytes({{"..\\x", "1"}, {"C:\\x", "2"}}),
                                      expected_output({{"..\\x", "1"}, {"C:\\x", "2"}}),
                                      {{"..\\x", "1"}, {"C:\\x", "2"}}},
                      extraction_case{"WindowsDevicesAreOrdinaryNames",
                                      archive_bytes(windows_names), expected_output(windows_names),
                                      files_of(windows_names)}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// Taken from the work folder, the first two names would land in base as up and b, and the third is
// absolute. The paths are looked at directly because files_in(work) does not show what lies
// outside the folder.
TEST_F(Extract, RefusedNamesWriteNothingOutside) {
    extract(archive_bytes({{"../up", "2"}, {"a/../../b", "3"}, {"/tmp/unshf-q", "1"}}));
    EXPECT_FALSE(fs::exists(base / "up"));
    EXPECT_FALSE(fs::exists(base / "b"));
    EXPECT_FALSE(fs::exists("/tmp/unshf-q"));
}

TEST_F(Extract, ReplacesAnExistingFileAndLandsInAnExistingSubfolder) {
    // 5000 bytes against the 3 of the new content, so any tail left from the old file would show.
    write_file(work / "a", std::string(5000, 'o'));
    fs::create_directory(work / "sub");
    const run_result r = extract(archive_bytes({{"a", "new"}, {"sub/f", "in"}}));
    EXPECT_EQ(r.output, banner + expected_output({{"a", "new"}, {"sub/f", "in"}}));
    EXPECT_EQ(files_in(work), (file_map{{"a", "new"}, {"sub/f", "in"}}));
}

TEST_F(Extract, AMemberNamedLikeTheArchiveIsRefused) {
    const std::string archive = archive_bytes(
        {{"self.grp", "xx"}, {"./self.grp", "yy"}, {"hardlink", "hh"}, {"autre", "zz"}});
    write_file(work / "self.grp", archive);
    // A hard link is the archive itself under another name, so neither a comparison of names nor
    // one of resolved paths finds it; only the identity of the file does. The archive must come
    // out unchanged under both names. The one member written, autre, sits at 2 + 22 * 5 + 6 = 118.
    fs::create_hard_link(work / "self.grp", work / "hardlink");
    const run_result r = run_unsheaf(work, {"self.grp"});
    EXPECT_EQ(r.output, banner + refusal_line("self.grp") + refusal_line("./self.grp") +
                            refusal_line("hardlink") + extraction_line("autre", 2 + 22 * 5 + 6, 2) +
                            total_line(4, 8));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files_in(work),
              (file_map{{"self.grp", archive}, {"hardlink", archive}, {"autre", "zz"}}));
}

#ifndef _WIN32
TEST_F(Extract, AFailedWriteIsReportedAndLeavesNoFile) {
    const std::string megabyte = random_bytes(1 << 20, 2);
    const std::vector<member> members{{"avant", "a"}, {"mega", megabyte}, {"apres", "z"}};
    // The cap of 65536 bytes lets avant and apres through and stops mega, of 1048576. Its
    // extraction line is still printed, so the refusal comes as a second line, and no partial file
    // may stay. The total counts it all the same: 1 + 1048576 + 1 bytes.
    const run_result r = extract(archive_bytes(members), 64 * 1024);
    const std::uint32_t start = 2 + 22 * 4;
    EXPECT_EQ(r.output, banner + extraction_line("avant", start, 1) +
                            extraction_line("mega", start + 1, 1 << 20) + refusal_line("mega") +
                            extraction_line("apres", start + 1 + (1 << 20), 1) +
                            total_line(3, (1 << 20) + 2));
    EXPECT_EQ(files_in(work), (file_map{{"avant", "a"}, {"apres", "z"}}));
}

TEST_F(Extract, ASymlinkIsReplacedAndItsTargetLeftAlone) {
    write_file(base / "cible", "original");
    fs::create_symlink(base / "cible", work / "lien");
    // A dangling link: opened for writing in the ordinary way, it would create absente in base.
    // Both links have to give way to plain files in the work folder without their targets being
    // touched.
    fs::create_symlink(base / "absente", work / "pendant");
    const run_result r = extract(archive_bytes({{"lien", "new"}, {"pendant", "dangling"}}));
    EXPECT_EQ(r.output, banner + expected_output({{"lien", "new"}, {"pendant", "dangling"}}));
    EXPECT_EQ(read_file(base / "cible"), "original");
    EXPECT_FALSE(fs::exists(base / "absente"));
    EXPECT_FALSE(fs::is_symlink(work / "lien"));
    EXPECT_EQ(files_in(work), (file_map{{"lien", "new"}, {"pendant", "dangling"}}));
}

// A link to a folder, outside the current one or inside it, is never a way in.
TEST_F(Extract, ALinkOnTheWayRefusesTheMember) {
    fs::create_directory(base / "dehors");
    fs::create_directory(work / "sub");
    // Link targets are taken from the folder holding the link, so ../dehors is base/dehors and sub
    // is work/sub. The link interne stays inside the work folder and is refused all the same,
    // whereas sub/f, through the real folder, is written from position 2 + 22 * 4 + 6 = 96.
    fs::create_directory_symlink("../dehors", work / "lnk");
    fs::create_directory_symlink("sub", work / "interne");
    const run_result r =
        extract(archive_bytes({{"lnk/pwn.txt", "evil"}, {"interne/f", "in"}, {"sub/f", "ok"}}));
    EXPECT_EQ(r.output, banner + refusal_line("lnk/pwn.txt") + refusal_line("interne/f") +
                            extraction_line("sub/f", 2 + 22 * 4 + 6, 2) + total_line(3, 8));
    EXPECT_TRUE(fs::is_empty(base / "dehors"));
    EXPECT_TRUE(fs::is_symlink(work / "lnk") && fs::is_symlink(work / "interne"));
    EXPECT_EQ(files_in(work), (file_map{{"sub/f", "ok"}}));
}

// Members larger than all the memory the tool may have come out whole.
TEST_F(Extract, MembersLargerThanTheAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the cap";
#endif
    // 96 MiB a member against the 64 MiB the run is given: not even one member can be held whole,
    // so the data has to pass in pieces. The archive takes two of these and the extracted files
    // two more, hence the 4 * size asked for, with 1 MiB to spare.
    const std::size_t size = 96 << 20;
    // The archive, and the members out of it.
    if (const std::string lack = room_lacking(base, 4 * size + (1 << 20)); !lack.empty()) {
        GTEST_SKIP() << lack;
    }
    const std::string m1 = random_bytes(size, 3);
    const std::string m2 = random_bytes(size, 4);
    const std::vector<member> members{{"m1", m1}, {"m2", m2}};
    write_file(base / "g.grp", archive_bytes(members));
    const run_result r = run_unsheaf(work, {"../g.grp"}, 0, 64 << 20);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, banner + expected_output(members));
    // EXPECT_TRUE on a comparison, because EXPECT_EQ would print both maps, 192 MiB of contents
    // each, on a failure.
    EXPECT_TRUE(files_in(work) == (file_map{{"m1", m1}, {"m2", m2}}));
}

// On a terminal a name's control bytes show as '?'; to a file they are the name's own bytes,
// and the file is created under the name as it stands.
TEST_F(Extract, ControlBytesInNamesShowAsQuestionMarksOnATerminal) {
    const std::string red = "\x1b[31mRED\x07";
    const std::string shown = "?[31mRED?";
    // The literal is split after \x7f because d and e are hex digits and would be read into the
    // escape. Four records put the data at 90: the first member has its 2 bytes, the second none,
    // and the third claims 200 - 92 = 108, of which the 92-byte file holds none.
    const std::string archive = little_endian_16(4) + entry_record(red, 90) +
                                entry_record("\x7f"
                                             "del/x",
                                             92) +
                                entry_record("c\x01", 92) + entry_record(sentinel, 200) + "rr";
    write_file(base / "g.grp", archive);
    const std::string list = "Fichier: " + shown + " \t Position: 5A Taille: 2 \n" +
                             "Fichier: ?del/x \t Position: 5C Taille: 0 \n" +
                             "Fichier: c? \t Position: 5C Taille: 108 \n" + total_line(3, 110);
    const std::string real = "Fichier: " + red + " \t Position: 5A Taille: 2 \n" +
                             "Fichier: \x7f"
                             "del/x \t Position: 5C Taille: 0 \n" +
                             "Fichier: c\x01 \t Position: 5C Taille: 108 \n" + total_line(3, 110);
    EXPECT_EQ(run_on_terminal(work, {"../g.grp", "/L"}).output, banner + list);
    EXPECT_EQ(run_unsheaf(work, {"../g.grp", "/L"}).output, banner + real);

    const run_result r = run_on_terminal(work, {"../g.grp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, banner + extraction_line(shown, 90, 2) + refusal_line("?del/x") +
                            extraction_line("c?", 92, 108) + truncation_line("c?", 0, 108) +
                            total_line(3, 110));
    // The keys are the raw names: the '?' is for display only. The second member's name holds a
    // slash and its folder does not exist, so it leaves no file.
    EXPECT_EQ(files_in(work), (file_map{{red, "rr"}, {"c\x01", ""}}));
}
#endif

} // namespace
