/*
 * Launches the built tool as a child process and gathers its exit status and what it wrote, with
 * one implementation for POSIX and one for Windows. In run_tool, the input is first written to a
 * file beside the work folder, the child runs with its standard streams tied to such files, and
 * these are read back after it ends and then removed. run_on_terminal reads from a pseudo-terminal
 * instead, while the child is still running. The other functions build the report lines a test
 * expects, create scratch folders and files, and list what a run left in its folder.
 */
#include "runtool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

const char* const banner = "Unsheaf V0.91 (12/01/2003)\n"
                           "By the unsheaf developers; to report a problem, see README.md\n"
                           "\n";

const char* const sheaf_usage =
    "Syntaxe : sheaf [-c] [-T liste]... archive fichier...\n"
    "          sheaf -u [-T liste]... archive fichier...\n"
    "          sheaf -d archive membre...\n"
    "          sheaf -t [-v] archive [membre...]\n"
    "          sheaf -x [-C dossier] [-O] [-k] [-v] archive [membre...]\n"
    "          sheaf --check [-v] archive\n"
    "          sheaf -h | --help | --version\n";

// Upper-case digits with no prefix and no leading zeros: 46, where the data of a one-member
// archive starts (2 + 22 * 2), gives "2E". A 32-bit value takes at most eight digits, so the
// buffer cannot overflow.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

std::string total_line(unsigned files, unsigned bytes) {
    return "\nTotal:" + std::to_string(files) + " fichiers \t" + std::to_string(bytes) +
           " octets \n";
}

// The position is in hexadecimal and the size in decimal: offset 46 and size 12 give "Position:
// 2E" and "Taille: 12 octets".
std::string extraction_line(const std::string& name, std::uint32_t offset, std::uint32_t size) {
    return "Extraction fichier " + name + "\tPosition: " + hex(offset) +
           "\tTaille: " + std::to_string(size) + " octets\n";
}

std::string truncation_line(const std::string& name, std::uint32_t written, std::uint32_t size) {
    return "Fichier " + name + " tronque : " + std::to_string(written) + " octets sur " +
           std::to_string(size) + " !!!\n";
}

run_result run_unsheaf(const fs::path& work, const std::vector<std::string>& arguments,
                       std::uint64_t size_limit, std::uint64_t memory_limit) {
    run_options options;
    options.size_limit = size_limit;
    options.memory_limit = memory_limit;
    return run_tool(work, arguments, options);
}

namespace {

// Where a run's standard streams go: files beside its folder, never inside it.
struct standard_streams {
    fs::path input;
    fs::path output;
    fs::path errors;
};

// The suffixes are added to the folder's own name, so /tmp/a gives /tmp/a.stdin, a sibling that
// files_in(/tmp/a) does not list. work must therefore have no trailing separator, and two runs on
// the same folder must not overlap, as they would share these files.
standard_streams prepare_streams(const fs::path& work, const std::string& input) {
    const std::string stem = (work.parent_path() / work.filename()).string();
    standard_streams f{stem + ".stdin", stem + ".stdout", stem + ".stderr"};
    write_file(f.input, input);
    return f;
}

void remove_streams(const standard_streams& f) {
    fs::remove(f.input);
    fs::remove(f.output);
    fs::remove(f.errors);
}

// With no room left where they are kept, what the tool wrote to standard output and error may
// have been cut short or lost: a failure with no message would say nothing of why.
void note_full_disk(const standard_streams& f, run_result& r) {
    std::error_code error;
    const fs::space_info room = fs::space(f.errors.parent_path(), error);
    // The two can differ: a file system may keep blocks back for privileged users, so that
    // available is 0 while free is not.
    if (!error && (room.free == 0 || room.available == 0)) {
        r.errors += "(the temporary folder is full: standard output and error may be cut)\n";
    }
}

} // namespace

// The C++ standard fixes the sequence mt19937 gives for a seed, so the bytes are the same on each
// platform; the cast keeps the low eight bits of each draw.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

std::string addition_line(const std::string& name, std::uint32_t offset, std::uint32_t size) {
    return "Ajout fichier " + name + "\tPosition: " + hex(offset) +
           "\tTaille: " + std::to_string(size) + " octets\n";
}

// Offsets follow the layout of directory_bytes: a 2-byte count, then 22 bytes for each member and
// for the sentinel. Members of 5 and 7 bytes start at 2 + 22 * 3 = 68 (hex 44) and 73 (hex 49),
// and the totals line gives 2 files and 12 bytes. The sums are 32-bit, so the whole archive must
// stay below 4 GiB.
std::string members_report(const std::vector<member>& members,
                           std::string (*line)(const std::string&, std::uint32_t, std::uint32_t)) {
    std::string output;
    auto offset = static_cast<std::uint32_t>(2 + 22 * (members.size() + 1));
    std::uint32_t sum = 0;
    for (const member& m : members) {
        const auto size = static_cast<std::uint32_t>(m.contents.size());
        output += line(m.name, offset, size);
        offset += size;
        sum += size;
    }
    return output + total_line(static_cast<unsigned>(members.size()), sum);
}

fs::path temporary_folder() {
    static std::mt19937_64 generator{std::random_device{}()};
    for (;;) {
        const fs::path path =
            fs::temp_directory_path() / ("unsheaf-test-" + std::to_string(generator()));
        std::error_code error;
        // True means that this call made the folder. If the name is already taken the result is
        // false and another number is drawn, so an existing folder is never handed out.
        if (fs::create_directory(path, error)) {
            return path;
        }
    }
}

// A file that cannot be opened reads as an empty string, with no error, so a test cannot tell a
// missing file from an empty one by this alone.
std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show only here; the stream has to
    // be tested after this, not before.
    stream.close();
    if (!stream) {
        // A file cut short, on a full disk, would otherwise be what the tool is run on, and
        // its faithful work on it be taken for the tool's fault.
        const int code = errno;
        // errno is saved before this query, which may change it. The overload with an error code
        // does not throw, so a failed query merely leaves the free space out of the message.
        std::error_code error;
        const std::uintmax_t room = fs::space(path.parent_path(), error).available;
        throw std::runtime_error("could not write the " + std::to_string(bytes.size()) +
                                 " bytes of " + path.string() + ": " + std::strerror(code) +
                                 (error ? "" : " (" + std::to_string(room) + " bytes free)"));
    }
}

// A name as the bytes a program passes to fopen. On Windows those are in the ANSI code page,
// where the library's narrow strings are UTF-8.
std::string name_bytes(const fs::path& name) {
#ifdef _WIN32
    const std::wstring wide = name.generic_wstring();
    // The first call measures and the second fills. The length is passed explicitly, so no
    // terminating null is counted or written.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
#else
    return name.generic_string();
#endif
}

std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& element : fs::recursive_directory_iterator(folder)) {
        // is_regular_file follows links, hence the second test: a link to a file is left out.
        // Folders are not listed either, so an empty one leaves no trace in the map.
        if (element.is_regular_file() && !element.is_symlink()) {
            files[name_bytes(element.path().lexically_relative(folder))] =
                read_file(element.path());
        }
    }
    return files;
}

#ifndef _WIN32
namespace {

// argv points into the characters of words, so words must not change once argv is filled. Copying
// the struct would leave the copy's argv pointing into the original.
struct command_line {
    std::vector<std::string> words;
    std::vector<char*> argv;
};

command_line make_command_line(tool program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& wrapper = {}) {
    command_line l;
    l.words = wrapper;
    l.words.push_back(program == tool::sheaf ? SHEAF_BIN : UNSHEAF_BIN);
    l.words.insert(l.words.end(), arguments.begin(), arguments.end());
    for (std::string& word : l.words) {
        l.argv.push_back(word.data());
    }
    // The exec functions find the end of the arguments by this null pointer.
    l.argv.push_back(nullptr);
    return l;
}

// Gives the exit code, or 128 plus the signal's number as a shell does: a child killed by SIGKILL
// (9) gives 137. The result is -1 if the child was never started; the test on child also keeps -1
// from reaching waitpid, where it means any child.
int wait_for(pid_t child) {
    int state = 0;
    if (child > 0 && waitpid(child, &state, 0) == child) {
        return WIFEXITED(state) ? WEXITSTATUS(state) : 128 + WTERMSIG(state);
    }
    return -1;
}

} // namespace

run_result run_on_terminal(const fs::path& work, const std::vector<std::string>& arguments,
                           tool program, unsigned short columns,
                           const std::vector<std::string>& wrapper) {
    command_line l = make_command_line(program, arguments, wrapper);
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, &raw, columns != 0 ? &size : nullptr);
    if (child == 0) {
        if (chdir(work.c_str()) != 0) {
            // _exit, unlike exit, does not flush the stdio buffers copied from the parent, whose
            // text would otherwise come out twice. 127 is what a shell gives for a command it
            // cannot find.
            _exit(127);
        }
        execv(l.argv[0], l.argv.data());
        _exit(127);
    }
    run_result r;
    // Read until the child's side closes: Linux then answers EIO.
    char chunk[4096];
    // The output is drained before the child is waited for: a terminal holds little unread data,
    // and a child blocked on a full one would never end.
    for (;;) {
        const ssize_t n = child > 0 ? read(terminal, chunk, sizeof chunk) : -1;
        if (n > 0) {
            r.output.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (terminal >= 0) {
        close(terminal);
    }
    r.status = wait_for(child);
    return r;
}

run_result run_tool(const fs::path& work, const std::vector<std::string>& arguments,
                    const run_options& options) {
    const standard_streams f = prepare_streams(work, options.input);
    command_line l = make_command_line(options.program, arguments, options.wrapper);
    const std::uint64_t size_limit = options.size_limit;
    const std::uint64_t memory_limit = options.memory_limit;

    const pid_t child = fork();
    if (child == 0) {
        // The streams are opened before chdir, so a relative work still names the same files as in
        // the parent.
        const int input_fd = open(f.input.c_str(), O_RDONLY);
        const int output_fd = open(f.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errors_fd = open(f.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (input_fd < 0 || output_fd < 0 || errors_fd < 0 || dup2(input_fd, 0) < 0 ||
            dup2(output_fd, 1) < 0 || dup2(errors_fd, 2) < 0 || chdir(work.c_str()) != 0) {
            _exit(127);
        }
        int ends[2];
        // The pipe is made after the fork, so closing the reading end here leaves it with no
        // reader at all. It takes the place of the errors file, which has been created already and
        // stays empty. SIGPIPE is reset because an ignored signal stays ignored across exec.
        if (options.errors_to_closed_pipe &&
            (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], 2) < 0 ||
             std::signal(SIGPIPE, SIG_DFL) == SIG_ERR)) {
            _exit(127);
        }
        if (size_limit > 0) {
            // Both survive exec: the cap, and the ignored signal that would otherwise kill.
            std::signal(SIGXFSZ, options.default_size_signal ? SIG_DFL : SIG_IGN);
            // The cap holds for the files capturing standard output and error too, not just for
            // the members extracted. Setting the hard limit as well keeps an unprivileged program
            // from raising it again.
            const rlimit cap{static_cast<rlim_t>(size_limit), static_cast<rlim_t>(size_limit)};
            setrlimit(RLIMIT_FSIZE, &cap);
        }
        if (memory_limit > 0) {
            // Set last, just before exec, so that it weighs on the program started; with a
            // wrapper, that is the wrapper as well as the tool it runs.
            const rlimit cap{static_cast<rlim_t>(memory_limit), static_cast<rlim_t>(memory_limit)};
            setrlimit(RLIMIT_AS, &cap);
        }
        execvp(l.argv[0], l.argv.data());
        _exit(127);
    }
    run_result r;
    // The streams are files, not pipes, so the child cannot block on unread output and it is
    // enough to wait, then read.
    r.status = wait_for(child);
    r.output = read_file(f.output);
    r.errors = read_file(f.errors);
    // Must come before the files are removed, since removing them could free the very room whose
    // lack is to be reported.
    note_full_disk(f, r);
    remove_streams(f);
    return r;
}
#endif

#ifdef _WIN32
namespace {

// Quotes one argument the way the C runtime splits a command line back into argv.
std::string quoted_argument(const std::string& argument) {
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there they are doubled and one more escapes
        // the quote, so one backslash and a quote become three backslashes and a quote. Before
        // another character they are copied as they are.
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, '\\');
    return text + '"';
}

HANDLE create_for_writing(const fs::path& path) {
    // TRUE makes the handle inheritable; without it the child could not use the handle, even
    // though CreateProcessA is told to pass handles on.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE open_for_reading(const fs::path& path) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The console's text mode writes each line end as CR LF; read it back as a text reader on
// this platform would. A bare LF stays, and shows up in any comparison.
std::string console_text(const fs::path& path) {
    std::string text;
    for (const char c : read_file(path)) {
        // Takes off one CR for each LF, so CR CR LF comes back as CR LF and a doubled conversion
        // still shows.
        if (c == '\n' && !text.empty() && text.back() == '\r') {
            text.back() = '\n';
        } else {
            text += c;
        }
    }
    return text;
}

} // namespace

run_result run_tool(const fs::path& work, const std::vector<std::string>& arguments,
                    const run_options& options) {
    const standard_streams f = prepare_streams(work, options.input);
    // Built on a POSIX host and run under Wine, whose Z: drive is the host's root.
    std::string program = options.program == tool::sheaf ? SHEAF_BIN : UNSHEAF_BIN;
    if (!program.empty() && program[0] == '/') {
        program = "Z:" + program;
    }
    std::string command = quoted_argument(program);
    for (const std::string& argument : arguments) {
        command += ' ' + quoted_argument(argument);
    }

    run_result r;
    HANDLE input_handle = open_for_reading(f.input);
    HANDLE output_handle = create_for_writing(f.output);
    HANDLE errors_handle = create_for_writing(f.errors);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_handle;
    startup.hStdOutput = output_handle;
    startup.hStdError = errors_handle;
    PROCESS_INFORMATION process{};
    const std::string folder = work.string();
    // If the process cannot be started, status keeps its initial -1 and both captured files read
    // back empty.
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(),
                       &startup, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        r.status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // The handles were opened without sharing deletion, so they must be closed before
    // remove_streams, or Windows would refuse to remove the files.
    CloseHandle(input_handle);
    CloseHandle(output_handle);
    CloseHandle(errors_handle);
    r.output = options.binary ? read_file(f.output) : console_text(f.output);
    r.errors = console_text(f.errors);
    note_full_disk(f, r);
    remove_streams(f);
    return r;
}
#endif
