// Archives through pipes: `cat a.grp | sheaf -x -` leaves what `sheaf -x a.grp` leaves, and
// lists and checks the same, for archives in order, out of order, cut and crafted; `sheaf -c -`
// writes what `sheaf -c` writes to a file; a stream cannot be changed in place.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

// sheaf run in work, with the archive at ../g.grp given as a file, or through a pipe as "-".
run_result sheaf_on(const fs::path& work, std::vector<std::string> arguments, bool piped) {
    run_options options;
    options.program = tool::sheaf;
    options.binary = true;
    for (std::string& a : arguments) {
        if (a == "ARCHIVE") {
            a = piped ? "-" : "../g.grp";
        }
    }
    if (piped) {
        options.wrapper = {"sh", "-c", "cat ../g.grp | \"$0\" \"$@\""};
    }
    return run_tool(work, arguments, options);
}

// What a run on the file says, with the archive named as a run on standard input names it.
std::string as_from_stream(std::string text) {
    const std::string file = "../g.grp";
    for (std::size_t at = text.find(file); at != std::string::npos; at = text.find(file, at)) {
        text.replace(at, file.size(), "(entree standard)");
    }
    return text;
}

struct pipe_case {
    const char* name;
    std::string archive;
};

// Members of a directory laid out by hand: each name with its offset, then the sentinel's.
std::string crafted(const std::vector<std::pair<std::string, std::uint32_t>>& entries,
                    const std::string& data) {
    std::string bytes = little_endian_16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& [name, offset] : entries) {
        bytes += entry_record(name, offset);
    }
    return bytes + data;
}

const std::string big = random_bytes(300000, 7);

std::vector<pipe_case> pipe_cases() {
    const std::string in_order = archive_bytes({{"a.txt", "abc"}, {"big.bin", big}, {"c", "xy"}});
    // Three entries, data from byte 2 + 4 * 22 = 90.
    const std::uint32_t d = 90;
    return {
        {"InOrder", in_order},
        {"Empty", archive_bytes({{"vide", ""}})},
        {"CutInData", in_order.substr(0, in_order.size() - 150000)},
        {"CutInDirectory", in_order.substr(0, 30)},
        {"CutAfterDirectory", in_order.substr(0, 2 + 22 * 4)},
        // Data in the opposite order to the directory's, past what the directory's reader
        // keeps: the second member's bytes were passed before it comes.
        {"OutOfOrder",
         crafted({{"b.bin", d + 200000}, {"a.bin", d}, {sentinel, d + 200000}, {"z", d + 300000}},
                 big)},
        {"Duplicates", crafted({{"same", d}, {"same", d + 100000}, {sentinel, d + 300000}}, big)
                           .substr(0, 2 + 3 * 22 + 300000)},
        // "two" wraps; "three" starts inside "one", whose bytes the pass has gone by.
        {"Overlap",
         crafted({{"one", d}, {"two", d + 200000}, {"three", d + 100000}, {sentinel, d + 299000}},
                 big)},
        {"NoSentinel", crafted({{"a", d}, {"b", d + 1000}, {"c", d + 200000}}, big)},
        {"HostileNames",
         crafted({{"../up", d}, {"a/b", d + 10}, {"ok", d + 20}, {sentinel, d + 30}},
                 big.substr(0, 100))},
        {"NotGroup", random_letters()},
        // No group file, past what the directory's reader takes at the open.
        {"Zeros", std::string(100000, '\0')},
        {"PastEnd",
         crafted({{"a", d}, {"far", d + 5000}, {sentinel, d + 6000}}, big.substr(0, 10))},
    };
}

class Pipes : public scratch_test<::testing::TestWithParam<pipe_case>> {};

TEST_P(Pipes, ReadFromStandardInputAsFromTheFile) {
    write_file(base / "g.grp", GetParam().archive);
    const std::vector<std::vector<std::string>> runs{
        {"-x", "ARCHIVE"},
        {"-xv", "ARCHIVE"},
        {"-t", "ARCHIVE"},
        {"-tv", "ARCHIVE"},
        {"--check", "ARCHIVE"},
        {"-xO", "ARCHIVE"},
        {"-x", "ARCHIVE", "a.bin"},
        {"-xv", "--overlap", "ARCHIVE"},
        {"-x", "--progress", "ARCHIVE"},
        {"-x", "--exclude=*", "ARCHIVE"},
        {"-t", "ARCHIVE", "a.bin"},
    };
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(runs[k][0]);
        const fs::path from_file = base / ("f" + std::to_string(k));
        const fs::path from_pipe = base / ("p" + std::to_string(k));
        fs::create_directories(from_file);
        fs::create_directories(from_pipe);
        const run_result f = sheaf_on(from_file, runs[k], false);
        const run_result p = sheaf_on(from_pipe, runs[k], true);
        EXPECT_EQ(p.output, as_from_stream(f.output));
        EXPECT_EQ(p.errors, as_from_stream(f.errors));
        EXPECT_EQ(p.status, f.status);
        // The spool and the files written aside are gone: the trees are the same, file for
        // file, and nothing else is there.
        EXPECT_EQ(files_in(from_pipe), files_in(from_file));
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, Pipes, ::testing::ValuesIn(pipe_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Archives that need no spool, or whose every member a spool would hold is refused anyway,
// read through a pipe where no spool can be made (the run's folder is gone): what the file
// gives, refusals and statuses included.
std::vector<pipe_case> no_spool_cases() {
    const std::uint32_t d = 90;
    const std::string in_order = archive_bytes({{"a.txt", "abc"}, {"big.bin", big}, {"c", "xy"}});
    return {
        {"InOrder", in_order},
        {"CutInData", in_order.substr(0, in_order.size() - 150000)},
        // "one" and "three" overlap, "two" wraps: each is refused, so none needs a spool.
        {"Overlap",
         crafted({{"one", d}, {"two", d + 200000}, {"three", d + 100000}, {sentinel, d + 299000}},
                 big)},
        {"OverlapAfterAWrap",
         crafted({{"A", d}, {"B", d + 160000}, {"C", d + 60000}, {sentinel, d + 260000}}, big)},
        {"Zeros", std::string(100000, '\0')},
        {"NotGroup", random_letters()},
        {"HostileNames",
         crafted({{"../up", d}, {"a/b", d + 10}, {"ok", d + 20}, {sentinel, d + 30}},
                 big.substr(0, 100))},
    };
}

class PipesWithoutSpool : public scratch_test<::testing::TestWithParam<pipe_case>> {};

TEST_P(PipesWithoutSpool, GiveWhatTheFileGives) {
    write_file(base / "g.grp", GetParam().archive);
    const std::string archive = (base / "g.grp").string();
    setenv("G", archive.c_str(), 1);
    for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
             {"-xO", "ARCHIVE"}, {"-x", "--exclude=*", "ARCHIVE"}, {"-x", "ARCHIVE", "a.bin"}}) {
        SCOPED_TRACE(run[0] + " " + run[1]);
        fs::remove_all(base / "f");
        fs::create_directories(base / "f");
        const run_result f = sheaf_on(base / "f", run, false);
        run_options options;
        options.program = tool::sheaf;
        options.binary = true;
        options.wrapper = {"sh", "-c",
                           "mkdir gone && cd gone && rmdir ../gone && cat \"$G\" | \"$0\" \"$@\""};
        fs::remove_all(base / "p");
        fs::create_directories(base / "p");
        std::vector<std::string> from_pipe = run;
        std::replace(from_pipe.begin(), from_pipe.end(), std::string("ARCHIVE"), std::string("-"));
        const run_result p = run_tool(base / "p", from_pipe, options);
        EXPECT_EQ(p.output.size(), f.output.size());
        EXPECT_TRUE(p.output == f.output);
        EXPECT_EQ(p.errors, as_from_stream(f.errors));
        EXPECT_EQ(p.status, f.status);
    }
    unsetenv("G");
}

INSTANTIATE_TEST_SUITE_P(Archives, PipesWithoutSpool, ::testing::ValuesIn(no_spool_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

using PipeWriting = scratch_work_test<>;

// An endless stream of zeros is no group file as soon as a byte follows its count of 0: the
// refusal comes past a bound, with how many bytes at least followed, and the run ends.
TEST_F(PipeWriting, AnEndlessStreamOfZerosIsRefused) {
    const std::string line = "Le fichier (entree standard) n'est pas un fichier group : le compte "
                             "d'entrees est 0, et au moins 67108862 octets le suivent !!!\n";
    for (const std::vector<std::string>& run :
         std::vector<std::vector<std::string>>{{"-t", "-"},
                                               {"-x", "-"},
                                               {"-xO", "-"},
                                               {"-x", "--exclude=*", "-"},
                                               {"-x", "-", "a"}}) {
        SCOPED_TRACE(run[0]);
        run_options options;
        options.program = tool::sheaf;
        options.wrapper = {"sh", "-c", "\"$0\" \"$@\" < /dev/zero"};
        const run_result r = run_tool(work, run, options);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors, line);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(files_in(work).empty());
    }
}

TEST_F(PipeWriting, CreateToStandardOutputWritesWhatAFileGets) {
    write_file(work / "a.txt", "abc");
    write_file(work / "big.bin", big);
    write_file(work / "vide", "");
    run_options options;
    options.program = tool::sheaf;
    options.binary = true;
    const run_result to_file =
        run_tool(work, {"-c", "../f.grp", "a.txt", "big.bin", "vide"}, options);
    ASSERT_EQ(to_file.status, 0);
    options.wrapper = {"sh", "-c", "\"$0\" \"$@\" | cat > ../p.grp"};
    const run_result to_pipe = run_tool(work, {"-c", "-", "a.txt", "big.bin", "vide"}, options);
    EXPECT_EQ(to_pipe.status, 0);
    EXPECT_EQ(to_pipe.output, "");
    // The report goes to standard error, standard output being the archive.
    EXPECT_EQ(to_pipe.errors, to_file.output);
    EXPECT_EQ(read_file(base / "p.grp"), read_file(base / "f.grp"));

    // And a pipe reads it back.
    options.wrapper = {"sh", "-c", "\"$0\" -c - a.txt vide 2>/dev/null | \"$0\" \"$@\""};
    const run_result listed = run_tool(work, {"-tv", "-"}, options);
    EXPECT_EQ(listed.output, "         3  00000044  a.txt\n"
                             "         0  00000047  vide\n");
    EXPECT_EQ(listed.errors, "");
    EXPECT_EQ(listed.status, 0);
}

struct refused_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string errors;
};

class PipeRefusals : public scratch_work_test<::testing::TestWithParam<refused_case>> {};

TEST_P(PipeRefusals, SaysWhyAndChangesNothing) {
    write_file(work / "a.txt", "abc");
    run_options options;
    options.program = tool::sheaf;
    options.input = archive_bytes({{"a.txt", "old"}});
    const run_result r = run_tool(work, GetParam().arguments, options);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, GetParam().errors);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(files_in(work), (std::map<std::string, std::string>{{"a.txt", "abc"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PipeRefusals,
    ::testing::Values(
        refused_case{"Update",
                     {"-u", "-", "a.txt"},
                     std::string("L'archive - est un flux : -u change une archive en place, il "
                                 "lui faut un fichier !!!\n") +
                         sheaf_usage},
        refused_case{"Delete",
                     {"-d", "-f", "-", "a.txt"},
                     std::string("L'archive - est un flux : -d change une archive en place, il "
                                 "lui faut un fichier !!!\n") +
                         sheaf_usage}),
    [](const auto& info) { return std::string(info.param.name); });

using PipeSpool = scratch_work_test<>;

// The names of the files left, for a comparison whose failure stays short.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files_in(folder)) {
        names.push_back(name + " (" + std::to_string(bytes.size()) + ")");
    }
    return names;
}

// A spool that the disk cannot hold (a cap on the size of files written): what it took and the
// stream after it still give every member the file route writes under the same cap; a member
// whose bytes lie behind what the spool took is named, and none is left half-written.
TEST_F(PipeSpool, ASpoolThatCannotBeFilledStillGivesWhatItHolds) {
    const std::uint32_t d = 2 + 4 * 22;
    write_file(
        base / "g.grp",
        crafted({{"one", d}, {"two", d + 200000}, {"three", d + 100000}, {sentinel, d + 299000}},
                big));
    run_options options;
    options.program = tool::sheaf;
    options.size_limit = 250000;
    fs::create_directories(base / "f");
    const run_result f = run_tool(base / "f", {"-x", "--overlap", "../g.grp"}, options);
    options.wrapper = {"sh", "-c", "cat ../g.grp | \"$0\" \"$@\""};
    const run_result r = run_tool(work, {"-x", "--overlap", "-"}, options);
    EXPECT_EQ(r.output, f.output);
    EXPECT_EQ(r.errors, as_from_stream(f.errors));
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(names_in(work), names_in(base / "f"));
    EXPECT_TRUE(files_in(work) == files_in(base / "f"));
    EXPECT_EQ(names_in(work), (std::vector<std::string>{"one (200000)", "three (199000)"}));

    // "one" past the cap, which the file route cannot write either; "three" starts inside what
    // the spool took and runs on into bytes that the pass over "one" has gone by: named, where
    // the file route writes it.
    write_file(
        base / "g.grp",
        crafted({{"one", d}, {"two", d + 300000}, {"three", d + 100000}, {sentinel, d + 240000}},
                big));
    fs::remove_all(work);
    fs::create_directories(work);
    options.size_limit = 150000;
    const run_result small = run_tool(work, {"-x", "--overlap", "-"}, options);
    EXPECT_EQ(small.output, "");
    EXPECT_EQ(small.errors,
              "Les donnees du membre three sont passees sur le flux sans pouvoir etre gardees dans "
              "un fichier temporaire : fichier trop gros pour ce systeme de fichiers !!!\n"
              "Erreur d'ecriture du fichier one : fichier trop gros pour ce systeme de fichiers "
              "!!!\nErreur d'ecriture du fichier two : taille repliee, l'entree suivante commence "
              "avant ce membre !!!\n");
    EXPECT_EQ(small.status, 1);
    EXPECT_TRUE(names_in(work).empty());
}

// A directory whose reader runs past 64 MiB of the stream, on one name: refused with its own
// line in every reading mode, nothing written (the file itself is read, and refused as no
// group file).
TEST_F(PipeSpool, ADirectoryPastWhatAStreamKeepsIsRefused) {
    write_file(base / "g.grp", little_endian_16(1) + letters(65 << 20));
    for (const char* mode : {"-t", "-x", "--check"}) {
        SCOPED_TRACE(mode);
        run_options options;
        options.program = tool::sheaf;
        options.wrapper = {"sh", "-c", "cat ../g.grp | \"$0\" \"$@\""};
        const run_result r = run_tool(work, {mode, "-"}, options);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors, "Le repertoire de (entree standard) deborde sur plus de 64 Mio : "
                            "archive illisible sur un flux !!!\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(files_in(work), (std::map<std::string, std::string>{}));
    }
}

// A listing or a check of a stream keeps nothing past the directory: a sparse archive of
// 100 MiB lists and checks through a pipe under a cap on the address space below what keeping
// 64 MiB of it would take, as the file does.
TEST_F(PipeSpool, AListingOrACheckKeepsNothingPastTheDirectory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the cap";
#endif
    const std::uint32_t d = 2 + 3 * 22, end = 100u << 20;
    write_file(base / "g.grp", crafted({{"a", d}, {"b", end - 10}, {sentinel, end}}, "a"));
    fs::resize_file(base / "g.grp", end);
    for (const char* mode : {"-tv", "--check"}) {
        SCOPED_TRACE(mode);
        fs::create_directories(base / "f");
        const run_result f = sheaf_on(base / "f", {mode, "ARCHIVE"}, false);
        run_options options;
        options.program = tool::sheaf;
        options.memory_limit = 48 << 20;
        options.wrapper = {"sh", "-c", "cat ../g.grp | \"$0\" \"$@\""};
        const run_result p = run_tool(work, {mode, "-"}, options);
        EXPECT_EQ(p.output, as_from_stream(f.output));
        EXPECT_EQ(p.errors, as_from_stream(f.errors));
        EXPECT_EQ(p.status, f.status);
    }
}

using PipeSignals = scratch_work_test<>;

// A stream that stalls inside a member, then a signal: the run ends by it, and neither the
// member's file written aside nor anything else is left. The bytes sent before the stall pass
// what a pipe holds, so the program has read from it, its handlers set, when the signal comes.
// The shell starts it in the background with SIGINT ignored, which a run keeps: env gives it
// back its default, as a terminal's foreground job has it.
TEST_F(PipeSignals, AStalledStreamStopsOnASignalLeavingOnlyMembersDone) {
    const std::string archive = archive_bytes({{"a.txt", "abc"}, {"big.bin", big}});
    write_file(base / "part", archive.substr(0, 200000));
    for (const char* signal : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        run_options options;
        options.program = tool::sheaf;
        options.wrapper = {
            "sh", "-c",
            std::string(
                "rm -f ../fifo; mkfifo ../fifo || exit 77; env --default-signal=INT true || exit "
                "77; env --default-signal=INT \"$0\" \"$@\" < ../fifo 2> ../errors & p=$!; "
                "exec 3> ../fifo 2> /dev/null; "
                "cat ../part >&3; kill -") +
                signal + " $p; wait $p; echo $?; exec 3>&-"};
        const run_result r = run_tool(work, {"-x", "-"}, options);
        if (r.status == 77) {
            GTEST_SKIP() << "no mkfifo, or no env --default-signal, here";
        }
        const std::string number = std::string(signal) == "INT" ? "130"
                                   : signal[0] == 'T'           ? "143"
                                                                : "129";
        EXPECT_EQ(r.output, number + "\n");
        EXPECT_EQ(read_file(base / "errors"), "");
        // The member done before the stall stays, as it would from a file.
        EXPECT_EQ(files_in(work), (std::map<std::string, std::string>{{"a.txt", "abc"}}));
        fs::remove(work / "a.txt");
    }
}

// Signals that the run was started with ignored (nohup, or trap '' in a shell) stay ignored:
// sent while the run waits on a stream, they do not end it, and it finishes its work.
TEST_F(PipeSignals, SignalsIgnoredAtTheStartStayIgnored) {
    const std::string archive = archive_bytes({{"a.txt", "abc"}, {"big.bin", big}});
    write_file(base / "part", archive.substr(0, 200000));
    write_file(base / "rest", archive.substr(200000));
    run_options options;
    options.program = tool::sheaf;
    options.wrapper = {"sh", "-c",
                       "rm -f ../fifo; mkfifo ../fifo || exit 77; trap '' HUP INT; "
                       "\"$0\" \"$@\" < ../fifo 2> ../errors & p=$!; exec 3> ../fifo 2> /dev/null; "
                       "cat ../part >&3; kill -HUP $p; kill -INT $p; cat ../rest >&3; exec 3>&-; "
                       "wait $p; echo $?"};
    const run_result r = run_tool(work, {"-x", "-"}, options);
    if (r.status == 77) {
        GTEST_SKIP() << "no mkfifo here";
    }
    EXPECT_EQ(r.output, "0\n");
    EXPECT_EQ(read_file(base / "errors"), "");
    EXPECT_EQ(files_in(work),
              (std::map<std::string, std::string>{{"a.txt", "abc"}, {"big.bin", big}}));
}

// A file changed while it is being copied into the pipe: the reader holds the first bytes
// (more than a pipe buffers, far fewer than the member), so the packer is inside its copy when
// the file changes, whatever the timing. The run fails naming the file, and the stream stops
// before the next member: its reader sees a cut archive.
struct change_case {
    const char* name;
    const char* change; // a shell command run on big.bin mid-copy
};

class PipeChanges : public scratch_work_test<::testing::TestWithParam<change_case>> {};

TEST_P(PipeChanges, AFileChangedWhileCopiedFailsTheRunAndCutsTheStream) {
    write_file(work / "big.bin", random_bytes(4 << 20, 3));
    write_file(work / "last", "zz");
    run_options options;
    options.program = tool::sheaf;
    options.wrapper = {"sh", "-c",
                       std::string("{ \"$0\" \"$@\" 2> ../errors; echo $? > ../status; } | "
                                   "{ head -c 100000 > ../p.grp; ") +
                           GetParam().change + "; cat >> ../p.grp; }"};
    const run_result r = run_tool(work, {"-c", "-", "big.bin", "last"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(base / "status"), "1\n");
    EXPECT_EQ(read_file(base / "errors"), "Le fichier big.bin a change pendant l'ajout !!!\n");
    // Nothing of the member after it: the archive is cut, at the latest where "last" begins.
    EXPECT_LE(read_file(base / "p.grp").size(), 2 + 3 * 22 + (std::size_t{4} << 20));
}

INSTANTIATE_TEST_SUITE_P(Changes, PipeChanges,
                         ::testing::Values(change_case{"Grows", "echo more >> big.bin"},
                                           change_case{"Shrinks", "truncate -s 1000 big.bin"},
                                           change_case{"WrittenInPlace",
                                                       "printf x | dd of=big.bin bs=1 seek=5 "
                                                       "conv=notrunc 2> /dev/null"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that opens the pipe and never reads, then a signal: the run, blocked on a full pipe,
// ends by it all the same, whether the block came in the directory (many members) or in a
// member's bytes (one large file), packing to the pipe or extracting to it with -O from a file
// or from a stream. The reader takes the pipe before the run starts, and the signal comes once
// the pipe is full (SIGINT given back its default, as in PipeSignals): once the run sleeps in a
// write or a sendfile (standard output is all it
// writes to), or in a poll once it has written nearly what a pipe holds (64 KiB, less what
// half-filled pages leave), which /proc tells.
struct stalled_case {
    const char* name;
    int files;
    std::size_t size;
    const char* input; // what goes before the program in the shell: extraction, its archive;
                       // "v": -xv of an archive of files members of size bytes
};

class PipeStalledReader : public scratch_work_test<::testing::TestWithParam<stalled_case>> {};

TEST_P(PipeStalledReader, ASignalStopsARunBlockedOnAFullPipe) {
    const std::string input = GetParam().input;
    std::vector<std::string> arguments{"-c", "-"};
    if (input == "v") {
        std::vector<member> members;
        for (int i = 0; i < GetParam().files; ++i) {
            members.push_back({"f" + std::to_string(i), std::string(GetParam().size, 'x')});
        }
        write_file(base / "g.grp", archive_bytes(members));
        arguments = {"-xv", "../g.grp"};
    } else if (!input.empty()) {
        write_file(base / "g.grp", archive_bytes({{"big", std::string(GetParam().size, 'x')}}));
        arguments = {"-xO", input == "<" ? "../g.grp" : "-"};
    }
    for (int i = 0; input.empty() && i < GetParam().files; ++i) {
        const std::string name = "f" + std::to_string(i);
        write_file(work / name, std::string(GetParam().size, 'x'));
        arguments.push_back(name);
    }
    for (const char* signal : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        run_options options;
        options.program = tool::sheaf;
        options.wrapper = {
            "sh", "-c",
            std::string(
                "[ -r /proc/self/syscall ] && [ -r /proc/self/io ] || exit 77; rm -f ../fifo; "
                "mkfifo ../fifo || exit 77; env --default-signal=INT true || exit 77; "
                "exec 3<> ../fifo; " +
                (input == "|" ? std::string("cat ../g.grp | ") : std::string()) +
                "env --default-signal=INT \"$0\" \"$@\" > ../fifo 2> ../errors & p=$!; "
                "while kill -0 $p 2> /dev/null; do "
                "case \"$(cut -d' ' -f1 /proc/$p/syscall) $(cut -d' ' -f3 /proc/$p/stat)\" in "
                "'1 S' | '40 S') break ;; '7 S') [ \"$(sed -n 's/^wchar: //p' /proc/$p/io)\" "
                "-lt 60000 ] || break ;; esac; sleep 0.01; done; kill -") +
                signal +
                " $p; (sleep 30 & s=$!; trap 'kill $s; exit' TERM; wait $s; kill -KILL $p) "
                "> /dev/null 2>&1 3>&- & g=$!; wait $p; echo $?; kill $g; exec 3<&-"};
        // The run that never ends is killed after a while (137), not waited for for ever.
        const run_result r = run_tool(work, arguments, options);
        if (r.status == 77) {
            GTEST_SKIP() << "no mkfifo or env --default-signal, or no /proc/PID/syscall and io "
                            "to see the run blocked";
        }
        const std::string number = std::string(signal) == "INT" ? "130"
                                   : signal[0] == 'T'           ? "143"
                                                                : "129";
        EXPECT_EQ(r.output, number + "\n");
        EXPECT_EQ(read_file(base / "errors"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, PipeStalledReader,
    ::testing::Values(stalled_case{"InTheDirectory", 8000, 0, ""},
                      stalled_case{"InAMember", 1, std::size_t{4} << 20, ""},
                      stalled_case{"ExtractingAFile", 1, std::size_t{4} << 20, "<"},
                      stalled_case{"ExtractingAStream", 1, std::size_t{4} << 20, "|"},
                      // The lines of -v, which the program writes itself, not the library.
                      stalled_case{"ExtractingVerbose", 20000, 0, "v"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipeWriting, RefusesATerminalAsTheArchive) {
    write_file(work / "a.txt", "abc");
    const run_result r = run_on_terminal(work, {"-c", "-", "a.txt"}, tool::sheaf);
    EXPECT_EQ(r.output,
              "Refus d'ecrire une archive sur un terminal : redirigez la sortie standard !!!\n");
    EXPECT_EQ(r.status, 1);
}

#endif

} // namespace
