// The tools tried as a hostile user would: changes that meet, an archive reached through a
// link or owned by another user, a file-size limit, a directory of one endless token, signals,
// FIFOs, a report that cannot be written, a read-only archive, names no system can create, and
// links inside a folder being packed. Each case runs the built tool in a scratch folder and
// compares its output, its status and the files it left.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using file_map = std::map<std::string, std::string>;

class Reliability : public scratch_work_test<> {
  protected:
    run_result sheaf(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& wrapper = {}) {
        run_options options;
        options.program = tool::sheaf;
        options.wrapper = wrapper;
        return run_tool(work, arguments, options);
    }
    // The tool run by sh, with this script: "$0" is the tool, "$@" the arguments.
    run_result run_sheaf_script(const std::string& script,
                                const std::vector<std::string>& arguments = {}) {
        return sheaf(arguments, {"sh", "-c", script});
    }
};

bool strace_present() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// Two changes at once: each waits for the other, and neither loses what the other did.
TEST_F(Reliability, ChangesAtOnceLoseNothing) {
    write_file(work / "A", "a");
    write_file(work / "B", "bb");
    write_file(work / "Y", "y");
    const std::string ab = archive_bytes({{"X", "x"}, {"A", "a"}, {"B", "bb"}});
    const std::string ba = archive_bytes({{"X", "x"}, {"B", "bb"}, {"A", "a"}});
    const std::string yx = archive_bytes({{"Y", "y"}});
    const std::string two =
        "\"$0\" $1 x.grp $2 >/dev/null & \"$0\" $3 x.grp $4 >/dev/null; s=$?; wait $!; "
        "exit $((s + $?))";
    for (int i = 0; i < 200; ++i) {
        write_file(work / "x.grp", archive_bytes({{"X", "x"}}));
        const run_result r = run_sheaf_script(two, {"-u", "A", "-u", "B"});
        ASSERT_EQ(r.status, 0) << r.errors;
        const std::string after = read_file(work / "x.grp");
        ASSERT_TRUE(after == ab || after == ba) << "run " << i;

        write_file(work / "x.grp", archive_bytes({{"X", "x"}}));
        const run_result s = run_sheaf_script(two, {"-u", "Y", "-d", "X"});
        ASSERT_EQ(s.status, 0) << s.errors;
        ASSERT_EQ(read_file(work / "x.grp"), yx) << "run " << i;
    }
}

TEST_F(Reliability, NoWaitRefusesAtOnceWhileAChangeHoldsTheArchive) {
    write_file(work / "x.grp", archive_bytes({{"X", "x"}}));
    write_file(work / "A", "a");
    // flock(1) holds the lock that a change takes, for as long as the command inside it runs.
    if (std::system("flock -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "flock(1) is not installed";
    }
    const run_result r = sheaf({}, {"flock", "x.grp", "sh", "-c", "\"$0\" --no-wait -u x.grp A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "L'archive x.grp est en cours de changement par un autre programme !!!\n");
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes({{"X", "x"}}));
}

// Two packings with no mode into one absent archive at once: exactly one makes it, whole; the
// other finds it there, at its start or at its commit, says so and keeps it.
TEST_F(Reliability, TwoPackingsOfOneAbsentArchiveKeepOne) {
    const std::string big = random_bytes(8 << 20, 31);
    write_file(work / "big", big);
    write_file(work / "small", "s");
    const std::string two = "\"$0\" x.grp big >../o1 2>../e1 & \"$0\" x.grp small >../o2 2>../e2; "
                            "s=$?; wait $!; echo $? $s";
    const std::string exists =
        "L'archive x.grp existe deja : -c pour la remplacer, -u pour y ajouter !!!\n";
    for (int i = 0; i < 10; ++i) {
        fs::remove(work / "x.grp");
        const run_result r = run_sheaf_script(two);
        ASSERT_EQ(r.status, 0);
        const bool big_wins = r.output == "0 1\n";
        ASSERT_TRUE(big_wins || r.output == "1 0\n") << r.output << "run " << i;
        EXPECT_EQ(read_file(base / (big_wins ? "e2" : "e1")), exists) << "run " << i;
        EXPECT_EQ(read_file(base / (big_wins ? "o2" : "o1")), "") << "run " << i;
        const file_map after = files_in(work);
        ASSERT_EQ(after.size(), 3u) << "run " << i;
        ASSERT_TRUE(after.at("x.grp") ==
                    archive_bytes({big_wins ? member{"big", big} : member{"small", "s"}}))
            << "run " << i;
    }
}

// A signal while the tool waits for another change's lock ends the wait at once, by that
// signal: nothing changed, nothing written aside. flock(1) holds the lock meanwhile; a wait
// that the signal does not end is killed after 5 s, which shows as 128 + 9.
struct wait_case {
    const char* name;
    const char* signal;
    int signal_number;
    std::vector<std::string> arguments;
};

void PrintTo(const wait_case& c, std::ostream* os) {
    *os << c.name;
}

class WaitForTheLock : public Reliability, public ::testing::WithParamInterface<wait_case> {};

TEST_P(WaitForTheLock, EndsAtOnceOnASignal) {
    if (std::system("flock -V >/dev/null 2>&1") != 0 ||
        std::system("timeout --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "flock(1) or timeout(1) is not installed";
    }
    const wait_case& c = GetParam();
    const std::string archive = archive_bytes({{"X", "x"}, {"A", "old"}});
    write_file(work / "x.grp", archive);
    write_file(work / "A", "a");
    const file_map before = files_in(work);
    std::vector<std::string> wrapper{"flock", "x.grp",  "timeout", "--preserve-status", "-k", "5",
                                     "-s",    c.signal, "0.5"};
    run_options options;
    options.program = tool::sheaf;
    options.wrapper = wrapper;
    const run_result r = run_tool(work, c.arguments, options);
    EXPECT_EQ(r.status, 128 + c.signal_number);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "");
    EXPECT_TRUE(files_in(work) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, WaitForTheLock,
    ::testing::Values(wait_case{"UpdateInt", "INT", 2, {"-u", "x.grp", "A"}},
                      wait_case{"UpdateTerm", "TERM", 15, {"-u", "x.grp", "A"}},
                      wait_case{"UpdateHup", "HUP", 1, {"-u", "x.grp", "A"}},
                      wait_case{"DeleteInt", "INT", 2, {"-d", "x.grp", "A"}},
                      wait_case{"DeleteTerm", "TERM", 15, {"-d", "x.grp", "A"}},
                      wait_case{"CreateInt", "INT", 2, {"-c", "x.grp", "A"}},
                      wait_case{"CreateHup", "HUP", 1, {"-c", "x.grp", "A"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A change that waits for the lock while its holder rewrites the archive in place (the same
// file, other bytes, another size) reads the archive as the holder left it. The holder, this
// shell through flock(1), rewrites it once the tool sleeps between two tries at the lock.
TEST_F(Reliability, AChangeThatWaitedReadsTheArchiveAsTheHolderLeftIt) {
    if (std::system("flock -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "flock(1) is not installed";
    }
    write_file(work / "x.grp", archive_bytes({{"X", "x"}}));
    write_file(base / "new.grp", archive_bytes({{"B", "b"}, {"A", "old"}}));
    write_file(work / "A", "a");
    run_options options;
    options.program = tool::sheaf;
    options.wrapper = {
        "sh", "-c",
        "[ -r /proc/self/syscall ] || exit 77; exec 9< x.grp; flock 9; \"$0\" \"$@\" 9<&- & p=$!; "
        "until case \"$(cut -d' ' -f1 /proc/$p/syscall)\" in 35|230) true ;; *) false ;; esac; "
        "do kill -0 $p || break; sleep 0.01; done; cat ../new.grp > x.grp; exec 9<&-; wait $p"};
    const run_result r = run_tool(work, {"-u", "x.grp", "A"}, options);
    if (r.status == 77) {
        GTEST_SKIP() << "no /proc/PID/syscall to see the tool wait";
    }
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(work / "x.grp"), archive_bytes({{"B", "b"}, {"A", "a"}}));
}

// A change killed between giving its new archive a temporary name and renaming it over the
// old one leaves that file; the next change of the archive, under its lock, removes it.
TEST_F(Reliability, TheNextChangeRemovesWhatAChangeKilledBeforeItsRenameLeft) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace";
#endif
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::string old_archive = archive_bytes({{"X", "x"}});
    write_file(work / "x.grp", old_archive);
    write_file(work / "A", "a");
    run_options killed;
    killed.program = tool::sheaf;
    killed.wrapper = {"strace", "-f",
                      "-o",     "/dev/null",
                      "-e",     "trace=rename,renameat,renameat2",
                      "-e",     "inject=rename,renameat,renameat2:signal=KILL:when=1"};
    const run_result first = run_tool(work, {"-u", "x.grp", "A"}, killed);
    EXPECT_EQ(first.status, 128 + 9);
    file_map left = files_in(work);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left.at("x.grp"), old_archive);
    EXPECT_EQ(left.begin()->first.rfind(".x.grp.", 0), 0u) << left.begin()->first;
    const run_result second = sheaf({"-u", "x.grp", "A"});
    EXPECT_EQ(second.status, 0) << second.errors;
    EXPECT_TRUE(files_in(work) ==
                (file_map{{"A", "a"}, {"x.grp", archive_bytes({{"X", "x"}, {"A", "a"}})}}));
}

// Only a dead change's file goes: one whose lock a live change holds, and names that are no
// temporary name of the archive, stay.
TEST_F(Reliability, AChangeRemovesOnlyTheFilesOfDeadChanges) {
    if (std::system("flock -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "flock(1) is not installed";
    }
    write_file(work / "x.grp", archive_bytes({{"X", "x"}}));
    write_file(work / "A", "a");
    for (const char* name : {".x.grp.0123456789ab", ".x.grp.ba9876543210", ".x.grp.0123456789abc",
                             ".x.grp.0123456789aB", ".y.grp.0123456789ab", "x.grp.0123456789ab"}) {
        write_file(work / name, name);
    }
    fs::create_directories(work / ".x.grp.sheafmount");
    file_map expected = files_in(work);
    expected.erase(".x.grp.0123456789ab");
    expected["x.grp"] = archive_bytes({{"X", "x"}, {"A", "a"}});
    run_options options;
    options.program = tool::sheaf;
    options.wrapper = {"flock", ".x.grp.ba9876543210"};
    const run_result r = run_tool(work, {"-u", "x.grp", "A"}, options);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(files_in(work) == expected);
    EXPECT_TRUE(fs::is_directory(work / ".x.grp.sheafmount"));
}

// An archive named through a symbolic link: the file the link names changes, and the link
// stays a link.
struct link_case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<member> after;
};

void PrintTo(const link_case& c, std::ostream* os) {
    *os << c.name;
}

class ThroughALink : public Reliability, public ::testing::WithParamInterface<link_case> {};

TEST_P(ThroughALink, ChangesTheFileItNamesAndKeepsTheLink) {
    fs::create_directories(work / "game");
    fs::create_directories(work / "shared");
    write_file(work / "shared" / "data.grp", archive_bytes({{"one", "1"}}));
    write_file(work / "two", "22");
    fs::create_symlink("../shared/data.grp", work / "game" / "data.grp");
    const run_result r = sheaf(GetParam().arguments);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(fs::is_symlink(work / "game" / "data.grp"));
    EXPECT_EQ(fs::read_symlink(work / "game" / "data.grp"), "../shared/data.grp");
    EXPECT_EQ(read_file(work / "shared" / "data.grp"), archive_bytes(GetParam().after));
    EXPECT_EQ(files_in(work / "shared").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ThroughALink,
    ::testing::Values(
        link_case{"Update", {"-u", "game/data.grp", "two"}, {{"one", "1"}, {"two", "22"}}},
        link_case{"Delete", {"-d", "game/data.grp", "one"}, {}},
        link_case{"Create", {"-c", "game/data.grp", "two"}, {{"two", "22"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Root changing another user's archive leaves it theirs.
TEST_F(Reliability, AChangeKeepsTheOwnerAndTheGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const fs::path x = work / "x.grp";
    write_file(x, archive_bytes({{"a", "1"}}));
    write_file(work / "b", "2");
    ASSERT_EQ(chown(x.c_str(), 12345, 23456), 0);
    ASSERT_EQ(chmod(x.c_str(), 0600), 0);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-u", "x.grp", "b"}, {"-d", "x.grp", "a"}}) {
        const run_result r = sheaf(arguments);
        EXPECT_EQ(r.status, 0) << r.errors;
        struct stat state {};
        ASSERT_EQ(stat(x.c_str(), &state), 0);
        EXPECT_EQ(state.st_uid, 12345u);
        EXPECT_EQ(state.st_gid, 23456u);
        EXPECT_EQ(state.st_mode & 07777, 0600u);
    }
}

// A user who may not write the archive cannot change it, whatever the folder allows.
TEST_F(Reliability, AReadOnlyArchiveIsNotChanged) {
    if (geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and setpriv(1) to run the tool as another user";
    }
    const fs::path x = work / "x.grp";
    write_file(x, archive_bytes({{"a", "1"}}));
    write_file(work / "b", "2");
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
    ASSERT_EQ(chown(x.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(x.c_str(), 0444), 0);
    const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-u", "x.grp", "b"}, {"-d", "x.grp", "a"}}) {
        const run_result r = sheaf(arguments, as_nobody);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors, "Erreur d'acces au fichier x.grp : acces refuse !!!\n");
        EXPECT_EQ(read_file(x), archive_bytes({{"a", "1"}}));
    }
}

// Under a file-size limit, unsheaf reports the member that does not fit, removes what it
// wrote of it and goes on.
TEST_F(Reliability, UnsheafUnderAFileSizeLimitReportsAndGoesOn) {
    const std::string big = random_bytes(1500000, 21);
    const std::vector<member> members{{"gros", big}, {"petit", "p"}};
    write_file(base / "g.grp", archive_bytes(members));
    run_options options;
    options.size_limit = 1000 * 1024;
    options.default_size_signal = true;
    const run_result r = run_tool(work, {"../g.grp"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(banner) + extraction_line("gros", 2 + 66, 1500000) +
                            "Erreur d'ecriture du fichier gros !!!\n" +
                            extraction_line("petit", 2 + 66 + 1500000, 1) + total_line(2, 1500001));
    EXPECT_EQ(files_in(work), (file_map{{"petit", "p"}}));
}

// A count of 65,535 and then 4 MiB of one letter: every entry's token runs to the end of the
// file, and each is read in time linear in the file's size.
TEST_F(Reliability, ADirectoryOfOneEndlessTokenReadsEveryEntry) {
    write_file(base / "g.grp", little_endian_16(65535) + std::string(4 << 20, 'A'));
    std::string expected = banner;
    for (int i = 0; i < 65535; ++i) {
        expected += "Fichier: " + std::string(63, 'A') + " \t Position: 41414141 Taille: 0 \n";
    }
    expected += total_line(65535, 0);
    const run_result r = run_unsheaf(work, {"../g.grp", "/L"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output == expected);
    EXPECT_TRUE(files_in(work).empty());
}

// A signal part way through a copy: the run removes the file it was writing aside and ends by
// that signal; the old files and the archive are as they were.
struct signal_case {
    const char* name;
    const char* signal;
    int signal_number;
    std::vector<std::string> arguments; // -x over existing files, a change, a creation
};

void PrintTo(const signal_case& c, std::ostream* os) {
    *os << c.name;
}

class Signals : public Reliability, public ::testing::WithParamInterface<signal_case> {};

TEST_P(Signals, LeaveNothingWrittenAside) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace, and fails every run";
#endif
    if (!strace_present()) {
        GTEST_SKIP() << "strace is not installed";
    }
    const signal_case& c = GetParam();
    const std::string archive = archive_bytes({{"big", random_bytes(300000, 22)}, {"b", "b"}});
    write_file(work / "x.grp", archive);
    write_file(work / "big", "old big");
    write_file(work / "new", "new");
    write_file(work / "large", random_bytes(300000, 23));
    const file_map before = files_in(work);
    const std::vector<std::string> strace{
        "strace", "-f",
        "-o",     "/dev/null",
        "-e",     "trace=copy_file_range",
        "-e",     std::string("inject=copy_file_range:signal=") + c.signal + ":when=1"};
    const run_result r = sheaf(c.arguments, strace);
    EXPECT_EQ(r.status, 128 + c.signal_number);
    EXPECT_EQ(r.errors, "");
    EXPECT_TRUE(files_in(work) == before);
}

INSTANTIATE_TEST_SUITE_P(
    ExtractAndUpdate, Signals,
    ::testing::Values(signal_case{"ExtractInt", "INT", 2, {"-x", "x.grp"}},
                      signal_case{"ExtractTerm", "TERM", 15, {"-x", "x.grp"}},
                      signal_case{"ExtractHup", "HUP", 1, {"-x", "x.grp"}},
                      signal_case{"UpdateInt", "INT", 2, {"-u", "x.grp", "new"}},
                      signal_case{"UpdateTerm", "TERM", 15, {"-u", "x.grp", "new"}},
                      signal_case{"CreateInt", "INT", 2, {"-c", "n.grp", "large"}},
                      signal_case{"CreateTerm", "TERM", 15, {"-c", "n.grp", "large"}},
                      signal_case{"CreateOverInt", "INT", 2, {"-c", "x.grp", "large"}},
                      signal_case{"DeleteInt", "INT", 2, {"-d", "x.grp", "b"}},
                      signal_case{"DeleteHup", "HUP", 1, {"-d", "x.grp", "b"}},
                      signal_case{"ExtractProgressInt", "INT", 2, {"-x", "--progress", "x.grp"}},
                      signal_case{
                          "DeleteProgressTerm", "TERM", 15, {"-d", "--progress", "x.grp", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal during the check ends it where it stands, by that signal: the findings past it and
// the summary are not printed. 300 members of one name give a report far longer than one
// buffer of standard output, whose first write brings the signal.
TEST_F(Reliability, ASignalEndsTheCheckWhereItStands) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace, and fails every run";
#endif
    if (!strace_present()) {
        GTEST_SKIP() << "strace is not installed";
    }
    write_file(work / "x.grp", archive_bytes(std::vector<member>(300, member{"d", "x"})));
    const run_result whole = sheaf({"--check", "x.grp"});
    ASSERT_EQ(whole.status, 1);
    const run_result r =
        sheaf({"--check", "x.grp"}, {"strace", "-f", "-o", "/dev/null", "-e", "trace=write", "-e",
                                     "inject=write:signal=INT:when=1"});
    EXPECT_EQ(r.status, 128 + 2);
    EXPECT_EQ(r.errors, "");
    EXPECT_LT(r.output.size(), whole.output.size());
    EXPECT_EQ(whole.output.compare(0, r.output.size(), r.output), 0);
}

// An archive that is a FIFO or a folder is refused at once, in every mode.
TEST_F(Reliability, AnArchiveThatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((work / "t.grp").c_str(), 0644), 0);
    fs::create_directory(work / "d.grp");
    write_file(work / "f", "f");
    for (const std::string archive : {"t.grp", "d.grp"}) {
        const std::string line = "Le fichier " + archive + " n'est pas un fichier ordinaire !!!\n";
        for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-t", archive},
                                                          {"-x", archive},
                                                          {"--check", archive},
                                                          {"-u", archive, "f"},
                                                          {"-d", archive, "f"}}) {
            const run_result r = sheaf(arguments);
            EXPECT_EQ(r.status, 1) << arguments[0] << " " << archive;
            EXPECT_EQ(r.output, "");
            EXPECT_EQ(r.errors, line) << arguments[0] << " " << archive;
        }
        const run_result u = run_unsheaf(work, {archive});
        EXPECT_EQ(u.status, 1);
        EXPECT_EQ(u.output,
                  std::string(banner) + "Erreur d'acces au fichier " + archive + " !!! \n");
    }
    EXPECT_EQ(files_in(work), (file_map{{"f", "f"}}));
}

// A change made whose report cannot be written says so, and fails.
TEST_F(Reliability, AChangeWhoseReportCannotBeWrittenSaysItWasMade) {
    write_file(work / "b", "2");
    const std::string full = "exec \"$0\" \"$@\" >/dev/full";
    const struct {
        std::vector<std::string> arguments;
        std::vector<member> after;
    } cases[] = {{{"-u", "x.grp", "b"}, {{"a", "1"}, {"b", "2"}}},
                 {{"-d", "x.grp", "a"}, {}},
                 {{"-c", "x.grp", "b"}, {{"b", "2"}}}};
    for (const auto& c : cases) {
        write_file(work / "x.grp", archive_bytes({{"a", "1"}}));
        const run_result r = run_sheaf_script(full, c.arguments);
        EXPECT_EQ(r.status, 1) << c.arguments[0];
        EXPECT_EQ(r.errors,
                  "L'archive x.grp a ete changee, mais son rapport n'a pas pu etre ecrit !!!\n");
        EXPECT_EQ(read_file(work / "x.grp"), archive_bytes(c.after)) << c.arguments[0];
    }
}

// Names that no system can extract: refused for packing, errors for the check.
TEST_F(Reliability, NamesNoSystemCanCreate) {
    for (const std::string name : {"\x01"
                                   "ctl",
                                   "e\x1b[1m"}) {
        write_file(work / name, "x");
        const run_result r = sheaf({"out.grp", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors,
                  "Nom de membre refuse pour le fichier " + name + " : octet de controle !!!\n");
        EXPECT_FALSE(fs::exists(work / "out.grp"));
        fs::remove(work / name);
    }
    write_file(work / "c.grp", archive_bytes({{"e\x1b[1m", "x"}, {".", "y"}}));
    const run_result c = sheaf({"--check", "c.grp"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.output, "Erreur, entree 1 \"e\x1b[1m\" a l'octet 2 : nom avec un octet de "
                        "controle, que Windows refuse\n"
                        "Erreur, entree 2 \".\" a l'octet 24 : nom refuse a l'extraction sous "
                        "Linux ou Windows\n"
                        "c.grp : 2 erreurs, 0 remarque\n");
}

// Packing a folder reads nothing outside it through a link, unless asked to.
TEST_F(Reliability, ALinkInsideAFolderIsRefusedUnlessDereferenced) {
    write_file(base / "secret", "secret");
    fs::create_directories(work / "pk");
    write_file(work / "pk" / "a", "a");
    fs::create_symlink("../../secret", work / "pk" / "leak");
    const run_result r = sheaf({"out.grp", "pk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Le dossier pk contient le lien leak : une archive ne tient que des "
                        "fichiers du dossier !!!\n");
    EXPECT_FALSE(fs::exists(work / "out.grp"));
    const run_result d = sheaf({"--dereference", "out.grp", "pk"});
    EXPECT_EQ(d.status, 0) << d.errors;
    EXPECT_EQ(read_file(work / "out.grp"), archive_bytes({{"a", "a"}, {"leak", "secret"}}));
}

// A folder that cannot be written: the message says why.
TEST_F(Reliability, AFolderThatCannotBeWrittenGivesTheReason) {
    if (geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and setpriv(1) to run the tool as another user";
    }
    write_file(work / "b", "2");
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work.c_str(), 0555), 0);
    const run_result r =
        sheaf({"out.grp", "b"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Erreur d'ecriture du fichier out.grp : acces refuse !!!\n");
    chmod(work.c_str(), 0755);
}

} // namespace
#endif
