// Runs the built tool in a scratch folder and reads back what it left there.
#ifndef SHEAF_TESTS_RUNTOOL_H
#define SHEAF_TESTS_RUNTOOL_H

#include "groupbuilder.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct run_result {
    int status = -1;
    std::string output; // standard output, as bytes
    std::string errors; // standard error
};

// A fresh, empty folder under the system's temporary folder, unique to the call.
std::filesystem::path temporary_folder();

enum class tool { unsheaf, sheaf };

struct run_options {
    tool program = tool::unsheaf;
    // Above 0, caps the size of any file written (POSIX only), with the signal for going over it
    // ignored, so that a write past the cap fails instead of killing the program.
    std::uint64_t size_limit = 0;
    // With size_limit: leave the signal for going over it as the system sets it, which kills a
    // program that does not see to it itself.
    bool default_size_signal = false;
    std::uint64_t memory_limit = 0; // above 0, caps the address space (POSIX only)
    std::string input;              // standard input
    bool binary = false;            // standard output read back as bytes, on Windows too
    // POSIX only: a program, found on the PATH, and its arguments to run the tool under (strace,
    // a shell); the tool's path and arguments follow them.
    std::vector<std::string> wrapper;
    // POSIX only: standard error a pipe whose reading end is closed, as under `2>&1 | head`
    // once head has gone, with the signal such a write raises as a shell leaves it (errors
    // then come back empty).
    bool errors_to_closed_pipe = false;
};

// Runs a tool with `arguments` (argv[1] on) from the folder `work`. Standard input comes
// from, and standard output and error are captured in, files beside it, never inside it.
run_result run_tool(const std::filesystem::path& work, const std::vector<std::string>& arguments,
                    const run_options& options);

// unsheaf, with the caps of run_options.
run_result run_unsheaf(const std::filesystem::path& work, const std::vector<std::string>& arguments,
                       std::uint64_t size_limit = 0, std::uint64_t memory_limit = 0);

#ifndef _WIN32
// The same run with standard output and error on a pseudo-terminal, as a user at a console
// sees it; the terminal passes bytes through unchanged (no CR added before LF). Both streams
// come back in output. columns: the terminal's width, 0 for one that gives none. wrapper: as
// run_options' (a shell that puts the run in the background, say).
run_result run_on_terminal(const std::filesystem::path& work,
                           const std::vector<std::string>& arguments, tool program = tool::unsheaf,
                           unsigned short columns = 0,
                           const std::vector<std::string>& wrapper = {});
#endif

// Every regular file below `folder`, by its relative name (with '/'), and its bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& folder);

std::string read_file(const std::filesystem::path& path);
// Throws std::runtime_error, which fails the test, if the file cannot be written whole.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The report's fixed opening lines, and the lines the tests compare most.
extern const char* const banner;
extern const char* const sheaf_usage; // sheaf's usage lines
std::string hex(std::uint32_t value);
std::string total_line(unsigned files, unsigned bytes);
std::string extraction_line(const std::string& name, std::uint32_t offset, std::uint32_t size);
std::string truncation_line(const std::string& name, std::uint32_t written, std::uint32_t size);
std::string addition_line(const std::string& name, std::uint32_t offset, std::uint32_t size);

// What a clean run over a well-formed archive of these members prints: one `line` a member
// (extraction or packing), then the totals line.
std::string members_report(const std::vector<member>& members,
                           std::string (*line)(const std::string&, std::uint32_t, std::uint32_t));

// n bytes that repeat nothing, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

#endif
