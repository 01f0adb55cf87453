// The system layer on its own: the copy (the kernel's and the buffered loop that stands in for
// it), and the safe open beneath the current folder or another base, with each way of
// resolving paths.
#include "runtool.h"
#include "scratch.h"
#include "system/system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace libsheaf;

namespace {

using stream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A scratch folder that is the current folder for the test's length.
class ScratchFolder : public scratch_test<> {
  protected:
    // Saved by its initialiser before the constructor body changes folder. The destructor body
    // runs before scratch_test is torn down, so the process has already left base by then.
    fs::path before = fs::current_path();
    ScratchFolder() { fs::current_path(base); }
    ~ScratchFolder() override { fs::current_path(before); }
};

using copy_function = result (*)(native_handle, std::uint64_t, std::uint64_t, native_handle,
                                 std::uint64_t&, const stop_flag*);

// One range to ask a copy for. With a source of 3145735 bytes, expected is whatever lies between
// start and the end, cut to size, and 0 when start is past the end.
struct copy_case {
    const char* name;
    std::uint64_t start;
    std::uint64_t size;
    std::uint64_t expected; // bytes that exist from start on, at most size
};

// GoogleTest finds this by argument lookup, so a failing case shows its name instead of the raw
// bytes of the struct.
void PrintTo(const copy_case& c, std::ostream* os) {
    *os << c.name;
}

// The parameter pairs a copy function with a range, so both implementations face the same table
// and must agree on every row.
class Copy : public ScratchFolder,
             public ::testing::WithParamInterface<std::tuple<copy_function, copy_case>> {};

// 3 MiB and 7 bytes, 3145735 in all: the odd tail gives the ranges that reach the end a length
// that is no round number.
const std::string source = random_bytes((3 << 20) + 7, 7);

TEST_P(Copy, CopiesExactlyTheBytesThatExist) {
    const auto& [copy, c] = GetParam();
    write_file("source", source);
    const stream input(std::fopen("source", "rb"), std::fclose);
    stream output(std::fopen("cible", "wb"), std::fclose);
    ASSERT_TRUE(input && output);
    // Bytes already written before the copy stay in front of it.
    ASSERT_TRUE(write_all(handle_of_fd(fileno(output.get())), "head", 4).ok());
    // Counts the copied range alone: the four bytes of "head" are not part of it.
    std::uint64_t copied = 0;
    // Both ends are the descriptors under the streams, and "head" was written the same way, so
    // nothing waits in a stdio buffer and the order in the file is the order of the calls.
    const result r = copy(handle_of_fd(fileno(input.get())), c.start, c.size,
                          handle_of_fd(fileno(output.get())), copied, nullptr);
    // Closes the target before it is read back by name.
    output.reset();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(copied, c.expected);
    // The test on expected is needed: substr throws when start is beyond the string, as in
    // StartsPastTheEnd, where 4194304 exceeds 3145735.
    EXPECT_EQ(read_file("cible"),
              "head" + (c.expected ? source.substr(c.start, c.expected) : std::string()));
}

class CopyFails : public ScratchFolder, public ::testing::WithParamInterface<copy_function> {};

TEST_P(CopyFails, WhenTheTargetTakesNoWrite) {
    write_file("source", source);
    write_file("cible", "");
    const stream input(std::fopen("source", "rb"), std::fclose);
    // Opened for reading only, so the source can be read but the first write to this handle fails.
    const stream read_only(std::fopen("cible", "rb"), std::fclose);
    std::uint64_t copied = 0;
    const result r = GetParam()(handle_of_fd(fileno(input.get())), 0, 1000,
                                handle_of_fd(fileno(read_only.get())), copied, nullptr);
    // The code is the failed write's own, taken when it failed.
    EXPECT_EQ(r.status, SHEAF_ESYSTEM);
    // Only a code other than zero is asked for, not a particular one.
    EXPECT_NE(r.system_error, 0);
    // A failed write must not be counted, even though bytes had been available to read.
    EXPECT_EQ(copied, 0u);
}

INSTANTIATE_TEST_SUITE_P(KernelAndLoop, CopyFails,
                         ::testing::Values(&copy_range, &copy_range_buffered),
                         [](const auto& info) {
                             // The parameter is a bare function pointer, so the test's name comes
                             // from comparing addresses.
                             return info.param == &copy_range ? "Kernel" : "Loop";
                         });

// Worked from the length 3145735: a start of 3145728 leaves 7 of the 4000 bytes asked for, and a
// start of 100 leaves 3145635 of the 4294967280 claimed. Neither shortfall is an error, since the
// test wants an ok result for every row.
const copy_case copy_cases[] = {
    {"Nothing", 10, 0, 0},
    {"OneByte", 0, 1, 1},
    {"Whole", 0, (3 << 20) + 7, (3 << 20) + 7},
    {"FromAnOffsetOverSeveralBuffers", 5, (2 << 20) + 1, (2 << 20) + 1},
    {"StopsWhereTheSourceEnds", (3 << 20), 4000, 7},
    {"ClaimsGigabytes", 100, 0xFFFFFFF0u, (3 << 20) + 7 - 100},
    {"StartsPastTheEnd", 4 << 20, 10, 0},
};

INSTANTIATE_TEST_SUITE_P(Kernel, Copy,
                         ::testing::Combine(::testing::Values(&copy_range),
                                            ::testing::ValuesIn(copy_cases)),
                         [](const auto& info) { return std::get<1>(info.param).name; });
INSTANTIATE_TEST_SUITE_P(Loop, Copy,
                         ::testing::Combine(::testing::Values(&copy_range_buffered),
                                            ::testing::ValuesIn(copy_cases)),
                         [](const auto& info) { return std::get<1>(info.param).name; });

// Each test starts with an archive g.grp in the scratch folder, its identity recorded, and a
// target on the current folder that resolves paths in the way the parameter names.
class Open : public ScratchFolder, public ::testing::WithParamInterface<path_resolution> {
  protected:
    // Identifies the archive by the file itself and not by its name, which is how another hard
    // link to it can be refused too.
    file_identity archive_id;
    extraction_target here; // the current folder
    // The base class has already changed folder, so g.grp lands in the scratch folder. The checks
    // are EXPECT because ASSERT returns from the function, which a constructor does not allow.
    Open() {
        write_file("g.grp", "archive");
        const stream g(std::fopen("g.grp", "rb"), std::fclose);
        file_state state;
        EXPECT_TRUE(state_of_handle(handle_of_fd(fileno(g.get())), state).ok());
        archive_id = state.id;
        EXPECT_TRUE(open_extraction_target(nullptr, GetParam(), here).ok());
    }

    // Opens name beneath base, writes bytes into it and closes it; false when the open was
    // refused.
    bool written_ok(const char* name, const std::string& bytes, extraction_target& t) {
        unique_handle d;
        // Only a refused open gives false. A write or close that fails is reported as a test
        // failure, so that it can't pass for a refusal.
        if (!open_member_file(t, name, archive_id, d).ok()) {
            return false;
        }
        EXPECT_TRUE(write_all(d.get(), bytes.data(), bytes.size()).ok());
        EXPECT_TRUE(d.close().ok());
        return true;
    }
    bool written_ok(const char* name, const std::string& bytes) {
        return written_ok(name, bytes, here);
    }
};

TEST_P(Open, CreatesOrReplacesARegularFile) {
    // Longer than what replaces it: were the file written over without losing its old contents,
    // 4999 bytes of them would remain after the "2".
    write_file("long", std::string(5000, 'o'));
    fs::create_directory("sub");
    EXPECT_TRUE(written_ok("neuf", "1"));
    EXPECT_TRUE(written_ok("long", "2"));
    EXPECT_TRUE(written_ok("sub/f", "3"));
    // The leading "./" and the doubled slash are accepted, and the file is expected as plain
    // sub/g.
    EXPECT_TRUE(written_ok("./sub//g", "4"));
    // Compares the whole listing, so a stray file left by one of the opens fails the test as well.
    EXPECT_EQ(
        files_in("."),
        (std::map<std::string, std::string>{
            {"g.grp", "archive"}, {"neuf", "1"}, {"long", "2"}, {"sub/f", "3"}, {"sub/g", "4"}}));
}

TEST_P(Open, RefusesFoldersMissingFoldersAndTheGroupFile) {
    fs::create_directory("dossier");
    // A second name for the same file: comparing names would miss it, comparing identities does
    // not.
    fs::create_hard_link("g.grp", "lien-dur");
    for (const char* name : {"dossier", "absent/f", "g.grp", "./g.grp", "lien-dur"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(written_ok(name, "x"));
    }
    // The refusal has to come before anything is truncated, or the archive would be lost although
    // the open reported failure.
    EXPECT_EQ(read_file("g.grp"), "archive");
    EXPECT_TRUE(fs::is_directory("dossier") && fs::is_empty("dossier"));
    // A missing parent folder is not created on the member's behalf.
    EXPECT_FALSE(fs::exists("absent"));
}

TEST_P(Open, RemovesTheFileAfterAFailure) {
    fs::create_directory("sub");
    EXPECT_TRUE(written_ok("sub/f", "partial"));
    // Takes the same target and name as the open did; written_ok has closed the file by now.
    remove_member_file(here, "sub/f");
    EXPECT_FALSE(fs::exists("sub/f"));
}

TEST_P(Open, BeneathAnotherFolderWhateverTheCurrentOne) {
    fs::create_directories("autre/sub");
    write_file("autre/long", std::string(5000, 'o'));
    fs::create_hard_link("g.grp", "autre/lien-dur");
    extraction_target other;
    // The relative name is resolved here, once. The target must keep meaning this folder after the
    // current one changes below.
    ASSERT_TRUE(open_extraction_target("autre", GetParam(), other).ok());
    fs::create_directory("ailleurs");
    // Any name wrongly resolved against the current folder would now land in ailleurs, which must
    // be empty at the end.
    fs::current_path("ailleurs");
    EXPECT_TRUE(written_ok("neuf", "1", other));
    EXPECT_TRUE(written_ok("long", "2", other));
    EXPECT_TRUE(written_ok("sub/f", "3", other));
    EXPECT_TRUE(written_ok("sub/g", "4", other));
    for (const char* name : {"sub", "absent/f", "lien-dur"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(written_ok(name, "x", other));
    }
    remove_member_file(other, "sub/g");
    // Back to the scratch folder, since the names checked below are relative to it.
    fs::current_path("..");
    // sub/g is absent because it was just removed, while lien-dur still holds the archive's bytes
    // after its refusal.
    EXPECT_EQ(files_in("autre"),
              (std::map<std::string, std::string>{
                  {"neuf", "1"}, {"long", "2"}, {"lien-dur", "archive"}, {"sub/f", "3"}}));
    EXPECT_TRUE(fs::is_empty("ailleurs"));
    EXPECT_EQ(read_file("g.grp"), "archive");
}

// Uses no fixture, so it makes its own folder, passes full paths and removes the folder itself at
// the end.
TEST(BaseFolder, MustBeAnExistingFolder) {
    const fs::path here = temporary_folder();
    write_file((here / "fichier").string(), "x");
    extraction_target base;
    const result file =
        open_extraction_target((here / "fichier").string().c_str(), system_resolution(), base);
    EXPECT_EQ(file.status, SHEAF_ESYSTEM);
    EXPECT_EQ(file.system_error, ENOTDIR);
    const result absent =
        open_extraction_target((here / "absent").string().c_str(), system_resolution(), base);
    EXPECT_EQ(absent.status, SHEAF_ESYSTEM);
    EXPECT_EQ(absent.system_error, ENOENT);
    fs::remove_all(here);
}

#ifndef _WIN32
// Links on the way to the base are the user's own; none beneath it is followed.
TEST_P(Open, BeneathAFolderReachedThroughALink) {
    fs::create_directories("vrai/sub");
    fs::create_directory("dehors");
    fs::create_directory_symlink("vrai", "raccourci");
    // A link's relative target counts from the folder that holds the link, so this one leads from
    // vrai out to dehors.
    fs::create_directory_symlink("../dehors", "vrai/lien");
    fs::create_symlink("../dehors/cible", "vrai/sub/feuille");
    extraction_target real_base;
    ASSERT_TRUE(open_extraction_target("raccourci", GetParam(), real_base).ok());
    EXPECT_TRUE(written_ok("f", "1", real_base));
    // A link as the last component is not refused: the member's file takes its place, as the
    // checks on feuille below confirm.
    EXPECT_TRUE(written_ok("sub/feuille", "2", real_base));
    // Four ways out of the base: through a linked folder, by a leading "..", by more ".." than the
    // folders entered (sub, back to the base, then above it), and by an absolute path.
    for (const char* name : {"lien/pwn", "../dehors/pwn", "sub/../../dehors/pwn", "/tmp/pwn"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(written_ok(name, "x", real_base));
    }
    EXPECT_TRUE(fs::is_empty("dehors"));
    EXPECT_EQ(read_file("vrai/f"), "1");
    EXPECT_FALSE(fs::is_symlink("vrai/sub/feuille"));
    EXPECT_EQ(read_file("vrai/sub/feuille"), "2");
}

TEST_P(Open, NoLinkOnTheWayIsFollowed) {
    fs::create_directories("dehors");
    fs::create_directories("w/sub");
    write_file("dehors/cible", "original");
    // The target here was opened with a null base and follows the current folder: from now on its
    // names are looked up in w, where the checks below expect the files.
    fs::current_path("w");
    fs::create_directory_symlink("../dehors", "lien");
    // Refused like the other linked folder although it stays inside w: the rule concerns links on
    // the way, not where they lead.
    fs::create_directory_symlink("sub", "interne");
    fs::create_symlink("../dehors/cible", "feuille");
    fs::create_symlink("../dehors/absente", "pendant");
    // A plain open for writing blocks on a FIFO that has no reader, so the refusal must also come
    // without waiting.
    mkfifo("tube", 0644);

    EXPECT_FALSE(written_ok("lien/pwn", "x"));
    EXPECT_FALSE(written_ok("interne/f", "x"));
    EXPECT_FALSE(written_ok("tube", "x"));
    EXPECT_TRUE(written_ok("feuille", "neuf"));
    // Following this dangling link would create dehors/absente, which the listing of dehors below
    // would show.
    EXPECT_TRUE(written_ok("pendant", "neuf aussi"));

    EXPECT_EQ(files_in("../dehors"), (std::map<std::string, std::string>{{"cible", "original"}}));
    EXPECT_TRUE(fs::is_symlink("lien") && fs::is_symlink("interne"));
    EXPECT_TRUE(fs::is_empty("sub"));
    EXPECT_FALSE(fs::is_symlink("feuille") || fs::is_symlink("pendant"));
    EXPECT_EQ(read_file("feuille"), "neuf");
    EXPECT_EQ(read_file("pendant"), "neuf aussi");
}
#endif

#ifndef _WIN32
// Each refusal carries the code of the call that refused it, whatever ran after that call.
TEST_P(Open, RefusalsCarryTheirOwnCode) {
    fs::create_directory("dossier");
    fs::create_hard_link("g.grp", "lien-dur");
    const struct {
        const char* name;
        int code;
    } rows[] = {
        {"dossier", EISDIR},
        {"absent/f", ENOENT},
        {"g.grp", EEXIST},
        {"lien-dur", EEXIST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh handle for each row, so the last check shows that this very refusal left it
        // closed.
        unique_handle d;
        const result r = open_member_file(here, row.name, archive_id, d);
        EXPECT_EQ(r.status, SHEAF_ESYSTEM);
        EXPECT_EQ(r.system_error, row.code);
        EXPECT_FALSE(d.is_open());
    }
}
#endif

// A name taken, kept without replace, is its own status, not a failed call.
TEST_P(Open, AsideKeepsATakenNameAsExists) {
    write_file("pris", "ancien");
    aside_file a;
    // The fourth argument, false here and true in the next test, is what decides whether a taken
    // name may be replaced.
    const result r = open_aside(here, "pris", archive_id, false, true, a);
    EXPECT_EQ(r.status, SHEAF_EEXIST);
    EXPECT_EQ(r.system_error, 0);
    EXPECT_EQ(read_file("pris"), "ancien");
}

// A member written over a file of the archive's own name, while a change of that archive
// removes what dead changes left beside it: the member's file, under a temporary name while a
// file has the name, is a live one's and stays.
TEST_P(Open, AMemberBesideAChangeOfItsNameStays) {
    write_file("x.grp", "ancien");
    aside_file a;
    // The order matters: the new file must be open and still unnamed when the cleanup runs, as
    // that is the moment it could be mistaken for a leftover.
    ASSERT_TRUE(open_aside(here, "x.grp", archive_id, true, true, a).ok());
    ASSERT_TRUE(write_all(a.handle(), "neuf", 4).ok());
    remove_dead_replacements("x.grp");
    // Gives the file its final name. Had the cleanup removed it, x.grp could not end up holding
    // "neuf".
    EXPECT_TRUE(name_aside(a, true).ok());
    EXPECT_EQ(read_file("x.grp"), "neuf");
}

#ifdef __linux__
// On Linux every Open test runs twice, once for each resolution, and both must give the same
// results and the same error codes.
INSTANTIATE_TEST_SUITE_P(Resolutions, Open,
                         ::testing::Values(path_resolution::kernel, path_resolution::walk),
                         [](const auto& info) {
                             return info.param == path_resolution::kernel ? "Openat2" : "Walk";
                         });
#else
INSTANTIATE_TEST_SUITE_P(Resolutions, Open, ::testing::Values(path_resolution::walk),
                         [](const auto&) { return "Walk"; });
#endif

// A spool holds what is written to it, reads it back, and no name in its folder reaches it:
// nothing is left there when it goes, however it goes.
class Spool : public ScratchFolder {};

TEST_F(Spool, HoldsItsBytesUnderNoName) {
    fs::create_directory("cible");
    extraction_target target;
    ASSERT_TRUE(open_extraction_target("cible", system_resolution(), target).ok());
    {
        // The inner block ends the handle's life before the last check, which then finds what
        // closing the spool leaves in the folder.
        unique_handle spool;
        ASSERT_TRUE(create_spool(target, spool).ok());
        ASSERT_TRUE(write_all(spool.get(), "octets", 6).ok());
        // Two bytes larger than what was written: the read meets the end of the file, still
        // succeeds, and reports 6 in got, which bounds the string.
        char back[8] = {};
        std::size_t got = 0;
        ASSERT_TRUE(read_fully(spool.get(), 0, back, sizeof back, got).ok());
        EXPECT_EQ(std::string(back, got), "octets");
#ifndef _WIN32
        // Windows shows the file under its temporary name while it is open.
        EXPECT_TRUE(fs::is_empty("cible"));
#endif
    }
    EXPECT_TRUE(fs::is_empty("cible"));
}

#ifndef _WIN32
// Windows removes no folder that a handle holds.
TEST_F(Spool, FailsInAFolderThatIsGone) {
    fs::create_directory("partie");
    extraction_target target;
    ASSERT_TRUE(open_extraction_target("partie", system_resolution(), target).ok());
    // The target was opened while the folder existed, so the failure has to come from create_spool
    // and not from opening the target.
    fs::remove("partie");
    unique_handle spool;
    const result r = create_spool(target, spool);
    EXPECT_EQ(r.status, SHEAF_ESYSTEM);
    EXPECT_NE(r.system_error, 0);
    EXPECT_FALSE(spool.is_open());
}
#endif

} // namespace
