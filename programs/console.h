// What the programs share about the console: names shown safely on a terminal, the reasons of
// failed calls in French, and on Windows the command line as typed and names shown in the
// console as they are.
#ifndef SHEAF_PROGRAMS_CONSOLE_H
#define SHEAF_PROGRAMS_CONSOLE_H

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sheaf.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

// Whether byte c is a control character: below 0x20, and 0x7F; on Windows also a byte that the
// ANSI code page makes a C1 control (0x81, 0x8D, 0x8F, 0x90 and 0x9D in code page 1252), which a
// console writes out as such: U+009D starts an operating system command, U+008D moves up a line.
inline bool is_control_byte(unsigned char c) {
    if (c < 0x20 || c == 0x7F) {
        return true;
    }
#ifdef _WIN32
    const char byte = static_cast<char>(c);
    wchar_t wide = 0;
    return c >= 0x80 && MultiByteToWideChar(CP_ACP, 0, &byte, 1, &wide, 1) == 1 && wide >= 0x80 &&
           wide <= 0x9F;
#else
    return false;
#endif
}

// A name as it may be shown: on a terminal every control byte (is_control_byte) becomes '?', so
// that a crafted name cannot recolour, rewrite or retitle the terminal.
inline std::string displayable(std::string_view name, bool terminal) {
    std::string text(name);
    if (terminal) {
        for (char& c : text) {
            if (is_control_byte(static_cast<unsigned char>(c))) {
                c = '?';
            }
        }
    }
    return text;
}

// The reason of a failed system call, in French, as the library words it.
inline const char* error_reason(int error) {
    return sheaf_failure_reason(SHEAF_ESYSTEM, error, 0);
}

// Whether stream is a terminal, where control bytes would be obeyed rather than shown.
inline bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    // A console, not any character device (NUL is one).
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

#ifdef _WIN32
// The arguments as typed, in UTF-8 as the library takes paths: the code page's versions would
// have every character it lacks replaced by a near one (a for ā) before the program sees it.
inline std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), n, nullptr, nullptr);
        text.resize(text.size() - 1);
        arguments.push_back(text);
    }
    return arguments;
}

// Runs program_main on the arguments as typed, in UTF-8, as wmain gets them.
inline int run_with_utf8_arguments(int argc, wchar_t** wide_argv,
                                   int (*program_main)(int, char**)) {
    std::vector<std::string> arguments = utf8_arguments(argc, wide_argv);
    std::vector<char*> pointers;
    for (std::string& a : arguments) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    return program_main(argc, pointers.data());
}

inline std::wstring wide_text(std::string_view text, UINT page) {
    const int n =
        MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// A path given in UTF-8, in the \\?\ form that the library opens its paths in, so that a file
// that the library reaches is reached here too, past MAX_PATH: made absolute first, as that
// form is taken as it is written.
inline std::wstring long_path(std::string_view path) {
    const std::wstring wide = wide_text(path, CP_UTF8);
    if (wide.empty() || wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
        return wide;
    }
    std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) {
        return wide;
    }
    full.resize(n);
    // "//?/C:/x", "//./C:/x" and "CON" come back as device paths, which are no share.
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}
#endif

// Writes text, in the bytes that the reports are written in, to stream. On Windows, where stream
// is a console, as UTF-16 through WriteConsoleW: those bytes are in the ANSI code page (1252),
// and a console would read them in its own, 850 or 437 in a cmd window, where 0xE9 (e acute)
// shows as another letter. Anywhere else (a file, a pipe) the bytes themselves, so that what
// a script or a file gets is the archive's names as they are. false when it cannot be written.
inline bool write_text(std::FILE* stream, std::string_view text) {
#ifdef _WIN32
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD console_mode = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &console_mode)) {
        // What the stream holds goes first, so that lines keep their order.
        std::fflush(stream);
        const std::wstring wide = wide_text(text, CP_ACP);
        for (std::size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(console, wide.data() + done, piece, &written, nullptr) ||
                written == 0) {
                return false;
            }
            done += written;
        }
        return true;
    }
#endif
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// fprintf through write_text: a line of a report.
#if defined(__MINGW_PRINTF_FORMAT)
__attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline int
write_formatted(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
#ifdef _WIN32
    std::va_list copy;
    va_copy(copy, arguments);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    if (n >= 0) {
        std::vsnprintf(text.data(), text.size(), format, arguments);
        text.pop_back();
    }
    va_end(arguments);
    return n >= 0 && write_text(stream, text) ? n : -1;
#else
    const int n = std::vfprintf(stream, format, arguments);
    va_end(arguments);
    return n;
#endif
}

// A path, as the library takes it, in the bytes that the reports are written in: on Windows
// UTF-8 shown in the ANSI code page that member names are in, '?' for what it lacks.
inline std::string report_text(std::string_view path) {
#ifdef _WIN32
    const std::wstring wide = wide_text(path, CP_UTF8);
    const DWORD exact = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* unknown = exact ? "?" : nullptr;
    const int n = WideCharToMultiByte(CP_ACP, exact, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, unknown, nullptr);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_ACP, exact, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        unknown, nullptr);
    return text;
#else
    return std::string(path);
#endif
}

// One code point as UTF-8 onto text.
inline void append_utf8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Whether bytes are UTF-8 throughout: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
inline bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t continuation = 0;
        char32_t code_point = 0, lowest = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            continuation = 1, code_point = c & 0x1F, lowest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            continuation = 2, code_point = c & 0x0F, lowest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            continuation = 3, code_point = c & 0x07, lowest = 0x10000;
        } else {
            return false;
        }
        if (bytes.size() - i <= continuation) {
            return false;
        }
        for (std::size_t k = 1; k <= continuation; ++k) {
            const unsigned char d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            code_point = code_point << 6 | (d & 0x3F);
        }
        if (code_point < lowest || code_point > 0x10FFFF ||
            (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
        i += continuation + 1;
    }
    return true;
}

// UTF-16 (little- or big-endian) as UTF-8; a lone surrogate, or an odd last byte, becomes
// U+FFFD, so that the line names no file rather than another one.
inline std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    std::string text;
    const auto unit = [&](std::size_t i) {
        const unsigned char a = static_cast<unsigned char>(bytes[i]);
        const unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(big_endian ? a << 8 | b : b << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) <= 0xDFFF) {
            append_utf8(text, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
            i += 2;
        } else {
            append_utf8(text, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
        }
    }
    if (i < bytes.size()) {
        append_utf8(text, 0xFFFD);
    }
    return text;
}

// A list file's bytes as the text of the paths it names, decided once for the whole list: a
// byte order mark is read and dropped (UTF-8, or UTF-16 little- or big-endian, which becomes
// UTF-8), as Notepad and PowerShell write one; without one the list is UTF-8 where it all is,
// and otherwise, on Windows, in the ANSI code page, as older tools write them (elsewhere,
// bytes as they are). Line by line, a code page line whose bytes happen to be UTF-8 as well
// (C3 A9, A tilde and the copyright sign in code page 1252) would be read as another name.
inline std::string list_text(std::string bytes) {
    const auto starts_with = [&](std::string_view mark) {
        return bytes.compare(0, mark.size(), mark) == 0;
    };
    if (starts_with("\xEF\xBB\xBF")) {
        return bytes.substr(3);
    }
    if (starts_with("\xFF\xFE")) {
        return utf16_to_utf8(std::string_view(bytes).substr(2), false);
    }
    if (starts_with("\xFE\xFF")) {
        return utf16_to_utf8(std::string_view(bytes).substr(2), true);
    }
#ifdef _WIN32
    if (!is_valid_utf8(bytes)) {
        const std::wstring wide = wide_text(bytes, CP_ACP);
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                            nullptr, nullptr);
        return text;
    }
#endif
    return bytes;
}

// ---- Standard input as an archive's stream ----

// Standard input read as bytes: on Windows out of text mode, which would drop CRs and stop at a
// Ctrl-Z.
inline void standard_input_binary() {
#ifdef _WIN32
    _setmode(0, _O_BINARY);
#endif
}

// Where standard input stands, in bytes from its start: an archive given there is read from
// that byte on, as tar reads one. 0 for one that cannot seek.
inline long long standard_input_offset() {
#ifdef _WIN32
    const long long at = _lseeki64(0, 0, SEEK_CUR);
#else
    const long long at = lseek(0, 0, SEEK_CUR);
#endif
    return at > 0 ? at : 0;
}

#ifdef _WIN32
// The thread that reads standard input when it is a pipe or a console, whose read waits inside
// the system, where nothing the console's handler does can end it (Wine does not cancel it
// either): the run waits for the thread's answer instead, and stops waiting once the flag is
// set. A read left waiting so keeps reading into the thread's own buffer, never the caller's.
struct input_reader {
    HANDLE input = nullptr;
    HANDLE asked = nullptr, answered = nullptr; // events, reset as they are waited on
    std::vector<char> buffer = std::vector<char>(1 << 20);
    DWORD wanted = 0, got = 0, error = 0;
    bool read = false;
    bool pending = false;                // asked, not yet answered
    std::size_t kept_from = 0, kept = 0; // read, not yet handed on
};

inline DWORD WINAPI read_input_on_demand(void* context) {
    input_reader& r = *static_cast<input_reader*>(context);
    while (WaitForSingleObject(r.asked, INFINITE) == WAIT_OBJECT_0) {
        r.read = ReadFile(r.input, r.buffer.data(), r.wanted, &r.got, nullptr) != 0;
        r.error = r.read ? 0 : GetLastError();
        SetEvent(r.answered);
    }
    return 0;
}

inline long long read_input_watching(HANDLE input, void* bytes, std::size_t n,
                                     const volatile int* stop) {
    // One for the run, like standard input itself, and never freed: its thread may be waiting
    // still when the run ends.
    static input_reader* reader = nullptr;
    if (reader == nullptr) {
        reader = new input_reader;
        reader->input = input;
        reader->asked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        reader->answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!reader->asked || !reader->answered ||
            !CreateThread(nullptr, 64 * 1024, read_input_on_demand, reader, 0, nullptr)) {
            errno = ENOMEM;
            return -1;
        }
    }
    input_reader& r = *reader;
    if (r.kept == 0 && !r.pending) {
        r.wanted = static_cast<DWORD>(std::min<std::size_t>(n, r.buffer.size()));
        r.pending = true;
        SetEvent(r.asked);
    }
    while (r.kept == 0 && WaitForSingleObject(r.answered, 20) == WAIT_TIMEOUT) {
        if (*stop != 0) {
            return -2;
        }
    }
    if (r.pending) {
        r.pending = false;
        r.kept_from = 0;
        r.kept = r.read ? r.got : 0;
    }
    if (!r.read && r.kept == 0) {
        // The other end closed: the end of the input.
        if (r.error == ERROR_BROKEN_PIPE) {
            return 0;
        }
        errno = r.error == ERROR_INVALID_HANDLE ? EBADF : EIO;
        return -1;
    }
    const std::size_t k = std::min(r.kept, n);
    std::memcpy(bytes, r.buffer.data() + r.kept_from, k);
    r.kept_from += k;
    r.kept -= k;
    return static_cast<long long>(k);
}
#endif

// Up to n bytes of standard input; 0 at its end, -1 with errno on a failure, -2 when *stop is
// set. The wait is cut into short ones so that a signal stops a run that waits on a pipe with
// nothing in it, as its handler cannot break a read that the system restarts.
inline long long read_standard_input(void* bytes, std::size_t n, const volatile int* stop) {
#ifdef _WIN32
    const HANDLE input = reinterpret_cast<HANDLE>(_get_osfhandle(0));
    const DWORD kind = GetFileType(input);
    if (kind == FILE_TYPE_PIPE || kind == FILE_TYPE_CHAR) {
        return read_input_watching(input, bytes, n, stop);
    }
    const unsigned int k = n > 1u << 30 ? 1u << 30 : static_cast<unsigned int>(n);
    return _read(0, bytes, k);
#else
    for (;;) {
        if (*stop != 0) {
            return -2;
        }
        pollfd wait{0, POLLIN, 0};
        const int ready = poll(&wait, 1, 100);
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        if (ready > 0) {
            const ssize_t got = read(0, bytes, n);
            if (got >= 0 || errno != EINTR) {
                return got;
            }
        }
    }
#endif
}

// The program's entry point, which hands program_main the command line: main, or on Windows
// wmain with the arguments in UTF-8 (run_with_utf8_arguments).
#ifdef _WIN32
#define PROGRAM_ENTRY_POINT(program_main)                                                          \
    int wmain(int argc, wchar_t** wide_argv) {                                                     \
        return run_with_utf8_arguments(argc, wide_argv, program_main);                             \
    }
#else
#define PROGRAM_ENTRY_POINT(program_main)                                                          \
    int main(int argc, char** argv) {                                                              \
        return program_main(argc, argv);                                                           \
    }
#endif

#endif
