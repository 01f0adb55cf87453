// The line of how far a long run is, end to end. On a terminal (a pseudo-terminal here) it is
// drawn, kept within the terminal's width, and erased, so that the screen ends as the run
// without it leaves it; with --progress elsewhere it is plain lines, the totals reached last;
// a quick run, --no-progress and a run whose output is not the line's never show it.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using file_map = std::map<std::string, std::string>;

// The folder every case starts from: the archive beside it, an archive, a file named like a
// member and two files to pack in it.
void prepare(const fs::path& base, const fs::path& work) {
    fs::create_directories(work);
    write_file(base / "g.grp", archive_bytes({{"a", "AA"}, {"b", "BBB"}}));
    write_file(work / "x.grp", archive_bytes({{"a", "AA"}, {"b", "BBB"}}));
    write_file(work / "a", "old");
    write_file(work / "f1", "one");
    write_file(work / "f2", "two2");
    write_file(work / "f3", std::string(3000, 'k'));
}

// The same arguments without --progress: the run as it would be without the line.
std::vector<std::string> without_progress(std::vector<std::string> arguments) {
    arguments.erase(std::remove(arguments.begin(), arguments.end(), "--progress"), arguments.end());
    return arguments;
}

run_result sheaf_in(const fs::path& work, const std::vector<std::string>& arguments) {
    run_options options;
    options.program = tool::sheaf;
    return run_tool(work, arguments, options);
}

#ifndef _WIN32
// What a terminal shows once bytes are written to it: '\r' goes back to the start of the line,
// '\n' to the start of the next, any other byte takes the place under the cursor; each line
// without the spaces that end it. widest: the furthest column written.
struct screen {
    std::string text;
    std::size_t widest = 0;
};

screen shown_on_terminal(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    screen s;
    for (const char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            line.resize(std::max(line.size(), column + 1), ' ');
            line[column++] = c;
            s.widest = std::max(s.widest, column);
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        line.erase(line.find_last_not_of(' ') + 1);
        s.text += line + (i + 1 < lines.size() ? "\n" : "");
    }
    return s;
}

struct terminal_case {
    const char* name;
    std::vector<std::string> arguments;
    unsigned short columns; // 0: a terminal that gives no width (80 is taken)
    bool drawn;             // whether the line shows at all
};

void PrintTo(const terminal_case& c, std::ostream* os) {
    *os << c.name;
}

class ProgressOnTerminal : public scratch_test<::testing::TestWithParam<terminal_case>> {};
using ProgressInBackground = scratch_test<>;

TEST_P(ProgressOnTerminal, IsDrawnWithinTheWidthAndErased) {
    const terminal_case& c = GetParam();
    const fs::path on_terminal = base / "t" / "w", plain = base / "p" / "w";
    prepare(on_terminal.parent_path(), on_terminal);
    prepare(plain.parent_path(), plain);
    const run_result r = run_on_terminal(on_terminal, c.arguments, tool::sheaf, c.columns);
    const run_result expected = sheaf_in(plain, without_progress(c.arguments));
    EXPECT_EQ(r.status, expected.status);
    const screen s = shown_on_terminal(r.output);
    EXPECT_EQ(s.text, shown_on_terminal(expected.output + expected.errors).text) << r.output;
    EXPECT_LT(s.widest, c.columns != 0 ? c.columns : 80u) << r.output;
    if (c.drawn) {
        // Drawn: a count of bytes at the start of a line begun again, which no plain output
        // has.
        const std::size_t at = r.output.find('\r');
        EXPECT_TRUE(at + 1 < r.output.size() &&
                    std::isdigit(static_cast<unsigned char>(r.output[at + 1])))
            << r.output;
    } else {
        EXPECT_EQ(r.output, expected.output + expected.errors);
    }
    EXPECT_TRUE(files_in(on_terminal) == files_in(plain));
}

// A run in the background of the terminal (a shell with job control, and &) draws no line over
// the prompt: what it prints is what it prints without one.
TEST_F(ProgressInBackground, IsNotDrawn) {
    const fs::path on_terminal = base / "t" / "w", plain = base / "p" / "w";
    prepare(on_terminal.parent_path(), on_terminal);
    prepare(plain.parent_path(), plain);
    const std::vector<std::string> arguments{"-x", "-v", "--progress", "../g.grp"};
    const run_result r = run_on_terminal(on_terminal, arguments, tool::sheaf, 80,
                                         {"/bin/sh", "-c", "set -m; \"$0\" \"$@\" & wait $!"});
    const run_result expected = sheaf_in(plain, without_progress(arguments));
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.output, expected.output + expected.errors);
    EXPECT_TRUE(files_in(on_terminal) == files_in(plain));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProgressOnTerminal,
    ::testing::Values(
        terminal_case{"ExtractQuick", {"-x", "../g.grp"}, 80, false},
        terminal_case{"Extract", {"-x", "--progress", "../g.grp"}, 80, true},
        terminal_case{"ExtractVerbose", {"-x", "-v", "--progress", "../g.grp"}, 80, true},
        terminal_case{"ExtractNarrow", {"-x", "--progress", "../g.grp"}, 12, true},
        terminal_case{"ExtractTiny", {"-x", "--progress", "../g.grp"}, 2, true},
        terminal_case{"ExtractNoWidth", {"-x", "--progress", "../g.grp"}, 0, true},
        terminal_case{"ExtractKept", {"-x", "-k", "--progress", "../g.grp"}, 80, true},
        terminal_case{"ExtractNever", {"-x", "--progress", "--no-progress", "../g.grp"}, 80, false},
        // The members' bytes on the terminal, which the line would cover.
        terminal_case{"ExtractToTerminal", {"-x", "-O", "--progress", "../g.grp"}, 80, false},
        terminal_case{"Create", {"-c", "--progress", "n.grp", "f1", "f2"}, 80, true},
        terminal_case{"Update", {"-u", "--progress", "x.grp", "f1"}, 80, true},
        terminal_case{"Delete", {"-d", "--progress", "x.grp", "a"}, 80, true},
        terminal_case{"Check", {"--check", "--progress", "x.grp"}, 80, false}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// --progress where standard error is a file: the run's output and files as without it, and on
// standard error, after what the run says there, one line of the totals reached.
struct file_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string errors;
    int status;
};

void PrintTo(const file_case& c, std::ostream* os) {
    *os << c.name;
}

class ProgressToFile : public scratch_test<::testing::TestWithParam<file_case>> {};

TEST_P(ProgressToFile, EndsWithTheTotalsReached) {
    const file_case& c = GetParam();
    const fs::path shown = base / "s" / "w", plain = base / "p" / "w";
    prepare(shown.parent_path(), shown);
    prepare(plain.parent_path(), plain);
    const run_result r = sheaf_in(shown, c.arguments);
    const run_result expected = sheaf_in(plain, without_progress(c.arguments));
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.status, c.status);
    if (c.status == expected.status) {
        EXPECT_EQ(r.output, expected.output);
        EXPECT_TRUE(files_in(shown) == files_in(plain));
    } else {
        // Refused: nothing done.
        const fs::path fresh = base / "f" / "w";
        prepare(fresh.parent_path(), fresh);
        EXPECT_EQ(r.output, "");
        EXPECT_TRUE(files_in(shown) == files_in(fresh));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProgressToFile,
    ::testing::Values(
        file_case{"Extract",
                  {"-x", "--progress", "../g.grp"},
                  "5 o sur 5 o (100 %) - 2 fichiers sur 2\n",
                  0},
        file_case{"ExtractUnasked", {"-x", "../g.grp"}, "", 0},
        file_case{"ExtractNever", {"-x", "--no-progress", "../g.grp"}, "", 0},
        file_case{"ExtractChosen",
                  {"-x", "--progress", "../g.grp", "b"},
                  "3 o sur 3 o (100 %) - 1 fichier sur 1\n",
                  0},
        file_case{"ExtractKept",
                  {"-x", "-k", "--progress", "../g.grp"},
                  "Le fichier a existe deja, il est garde !!!\n"
                  "5 o sur 5 o (100 %) - 2 fichiers sur 2\n",
                  1},
        file_case{"Create",
                  {"-c", "--progress", "n.grp", "f1", "f2"},
                  "75 o sur 75 o (100 %) - 2 fichiers sur 2\n",
                  0},
        file_case{"CreateKilobytes",
                  {"-c", "--progress", "n.grp", "f3"},
                  "3,0 Ko sur 3,0 Ko (100 %) - 1 fichier sur 1\n",
                  0},
        file_case{"Update",
                  {"-u", "--progress", "x.grp", "f1"},
                  "98 o sur 98 o (100 %) - 3 fichiers sur 3\n",
                  0},
        file_case{"Delete",
                  {"-d", "--progress", "x.grp", "a"},
                  "49 o sur 49 o (100 %) - 1 fichier sur 1\n",
                  0},
        // The check reads the directory alone, which never takes a second: nothing to show.
        file_case{"Check", {"--check", "--progress", "x.grp"}, "", 0},
        file_case{"RefusedInList",
                  {"-t", "--progress", "x.grp"},
                  "L'option --progress ne va pas avec ce mode !!!\n" + std::string(sheaf_usage),
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// --progress where standard error is a pipe nobody reads any more: the line is lost, the run
// is not; its output, status and files are the run's without the line.
struct closed_pipe_case {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const closed_pipe_case& c, std::ostream* os) {
    *os << c.name;
}

class ProgressToClosedPipe : public scratch_test<::testing::TestWithParam<closed_pipe_case>> {};

TEST_P(ProgressToClosedPipe, LeavesTheRunAsWithoutIt) {
    const closed_pipe_case& c = GetParam();
    const fs::path shown = base / "s" / "w", plain = base / "p" / "w";
    prepare(shown.parent_path(), shown);
    prepare(plain.parent_path(), plain);
    run_options options;
    options.program = tool::sheaf;
    options.errors_to_closed_pipe = true;
    const run_result r = run_tool(shown, c.arguments, options);
    const run_result expected = sheaf_in(plain, without_progress(c.arguments));
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.output, expected.output);
    EXPECT_TRUE(files_in(shown) == files_in(plain));
}

// The same runs with standard error closed (2>&-): its number is no file's that the run
// opens, the archive's above all, so the line (a line a second once a run lasts) goes nowhere
// rather than into that file.
TEST_P(ProgressToClosedPipe, LeavesTheRunAsWithoutItWithStandardErrorClosed) {
    const closed_pipe_case& c = GetParam();
    const fs::path shown = base / "s" / "w", plain = base / "p" / "w";
    prepare(shown.parent_path(), shown);
    prepare(plain.parent_path(), plain);
    run_options options;
    options.program = tool::sheaf;
    options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 2>&-"};
    const run_result r = run_tool(shown, c.arguments, options);
    const run_result expected = sheaf_in(plain, without_progress(c.arguments));
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.output, expected.output);
    EXPECT_TRUE(files_in(shown) == files_in(plain));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProgressToClosedPipe,
    ::testing::Values(closed_pipe_case{"Extract", {"-x", "--progress", "../g.grp"}},
                      closed_pipe_case{"ExtractVerbose", {"-x", "-v", "--progress", "../g.grp"}},
                      closed_pipe_case{"Create", {"-c", "--progress", "n.grp", "f1", "f3"}},
                      closed_pipe_case{"Update", {"-u", "--progress", "x.grp", "f1"}},
                      closed_pipe_case{"Delete", {"-d", "--progress", "x.grp", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

} // namespace
