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

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

// Whether byte c is a control character: below 0x20, and 0x7F; on Windows also a byte that the
// ANSI code page makes a C1 control (0x81, 0x8D, 0x8F, 0x90 and 0x9D in code page 1252), which a
// console writes out as such: U+009D starts an operating system command, U+008D moves up a line.
inline bool octetcontrole(unsigned char c) {
    if (c < 0x20 || c == 0x7F) {
        return true;
    }
#ifdef _WIN32
    const char octet = static_cast<char>(c);
    wchar_t large = 0;
    return c >= 0x80 && MultiByteToWideChar(CP_ACP, 0, &octet, 1, &large, 1) == 1 &&
           large >= 0x80 && large <= 0x9F;
#else
    return false;
#endif
}

// A name as it may be shown: on a terminal every control byte (octetcontrole) becomes '?', so
// that a crafted name cannot recolour, rewrite or retitle the terminal.
inline std::string affichable(std::string_view nom, bool terminal) {
    std::string texte(nom);
    if (terminal) {
        for (char& c : texte) {
            if (octetcontrole(static_cast<unsigned char>(c))) {
                c = '?';
            }
        }
    }
    return texte;
}

// The reason of a failed system call, in French for the usual ones.
inline const char* raison(int erreur) {
    switch (erreur) {
    case ENOENT:
    case ENOTDIR:
        return "fichier introuvable";
    case EACCES:
    case EPERM:
        return "acces refuse";
    case EROFS:
        return "systeme de fichiers en lecture seule";
    case EISDIR:
        return "c'est un dossier";
    case ENOSPC:
        return "disque plein";
    case ENAMETOOLONG:
        return "nom trop long";
    case ELOOP:
        return "trop de liens symboliques";
    case EMLINK:
        return "trop de liens";
    case EIO:
        return "erreur d'entree-sortie";
    case EBUSY:
        return "fichier utilise par un autre programme";
    default:
        // The system's own text for the others.
        return std::strerror(erreur);
    }
}

// Whether flux is a terminal, where control bytes would be obeyed rather than shown.
inline bool estterminal(std::FILE* flux) {
#ifdef _WIN32
    return _isatty(_fileno(flux)) != 0;
#else
    return isatty(fileno(flux)) != 0;
#endif
}

#ifdef _WIN32
// The arguments as typed, in UTF-8 as the library takes paths: the code page's versions would
// have every character it lacks replaced by a near one (a for ā) before the program sees it.
inline std::vector<std::string> argumentsutf8(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string texte(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, texte.data(), n, nullptr, nullptr);
        texte.resize(texte.size() - 1);
        arguments.push_back(texte);
    }
    return arguments;
}

// Runs principal on the arguments as typed, in UTF-8, as wmain gets them.
inline int avecutf8(int argc, wchar_t** large, int (*principal)(int, char**)) {
    std::vector<std::string> arguments = argumentsutf8(argc, large);
    std::vector<char*> pointeurs;
    for (std::string& a : arguments) {
        pointeurs.push_back(a.data());
    }
    pointeurs.push_back(nullptr);
    return principal(argc, pointeurs.data());
}

inline std::wstring large(std::string_view texte, UINT page) {
    const int n =
        MultiByteToWideChar(page, 0, texte.data(), static_cast<int>(texte.size()), nullptr, 0);
    std::wstring l(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    MultiByteToWideChar(page, 0, texte.data(), static_cast<int>(texte.size()), l.data(), n);
    return l;
}

// A path given in UTF-8, in the \\?\ form that the library opens its paths in, so that a file
// that the library reaches is reached here too, past MAX_PATH: made absolute first, as that
// form is taken as it is written.
inline std::wstring long_path(std::string_view chemin) {
    const std::wstring l = large(chemin, CP_UTF8);
    if (l.empty() || l.rfind(L"\\\\?\\", 0) == 0 || l.rfind(L"\\\\.\\", 0) == 0) {
        return l;
    }
    std::wstring complet(GetFullPathNameW(l.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n =
        GetFullPathNameW(l.c_str(), static_cast<DWORD>(complet.size()), complet.data(), nullptr);
    if (n == 0 || n >= complet.size()) {
        return l;
    }
    complet.resize(n);
    // "//?/C:/x", "//./C:/x" and "CON" come back as device paths, which are no share.
    if (complet.rfind(L"\\\\?\\", 0) == 0 || complet.rfind(L"\\\\.\\", 0) == 0) {
        return complet;
    }
    if (complet.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + complet.substr(2);
    }
    return L"\\\\?\\" + complet;
}
#endif

// Writes texte, in the bytes that the reports are written in, to flux. On Windows, where flux
// is a console, as UTF-16 through WriteConsoleW: those bytes are in the ANSI code page (1252),
// and a console would read them in its own, 850 or 437 in a cmd window, where 0xE9 (e acute)
// shows as another letter. Anywhere else (a file, a pipe) the bytes themselves, so that what
// a script or a file gets is the archive's names as they are. false when it cannot be written.
inline bool ecristexte(std::FILE* flux, std::string_view texte) {
#ifdef _WIN32
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(flux)));
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        // What the stream holds goes first, so that lines keep their order.
        std::fflush(flux);
        const std::wstring l = large(texte, CP_ACP);
        for (std::size_t fait = 0; fait < l.size();) {
            DWORD ecrits = 0;
            const DWORD morceau = static_cast<DWORD>(std::min<std::size_t>(l.size() - fait, 8192));
            if (!WriteConsoleW(console, l.data() + fait, morceau, &ecrits, nullptr) ||
                ecrits == 0) {
                return false;
            }
            fait += ecrits;
        }
        return true;
    }
#endif
    return std::fwrite(texte.data(), 1, texte.size(), flux) == texte.size();
}

// fprintf through ecristexte: a line of a report.
#if defined(__MINGW_PRINTF_FORMAT)
__attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline int
ecris(std::FILE* flux, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
#ifdef _WIN32
    std::va_list copie;
    va_copy(copie, arguments);
    const int n = std::vsnprintf(nullptr, 0, format, copie);
    va_end(copie);
    std::string texte(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    if (n >= 0) {
        std::vsnprintf(texte.data(), texte.size(), format, arguments);
        texte.pop_back();
    }
    va_end(arguments);
    return n >= 0 && ecristexte(flux, texte) ? n : -1;
#else
    const int n = std::vfprintf(flux, format, arguments);
    va_end(arguments);
    return n;
#endif
}

// A path, as the library takes it, in the bytes that the reports are written in: on Windows
// UTF-8 shown in the ANSI code page that member names are in, '?' for what it lacks.
inline std::string textesortie(std::string_view chemin) {
#ifdef _WIN32
    const std::wstring l = large(chemin, CP_UTF8);
    const DWORD exact = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* inconnu = exact ? "?" : nullptr;
    const int n = WideCharToMultiByte(CP_ACP, exact, l.data(), static_cast<int>(l.size()), nullptr,
                                      0, inconnu, nullptr);
    std::string texte(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_ACP, exact, l.data(), static_cast<int>(l.size()), texte.data(), n,
                        inconnu, nullptr);
    return texte;
#else
    return std::string(chemin);
#endif
}

// One code point as UTF-8 onto texte.
inline void ajouteutf8(std::string& texte, char32_t c) {
    if (c < 0x80) {
        texte += static_cast<char>(c);
    } else if (c < 0x800) {
        texte += static_cast<char>(0xC0 | (c >> 6));
        texte += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        texte += static_cast<char>(0xE0 | (c >> 12));
        texte += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        texte += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        texte += static_cast<char>(0xF0 | (c >> 18));
        texte += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        texte += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        texte += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Whether octets are UTF-8 throughout: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
inline bool utf8valide(std::string_view octets) {
    for (std::size_t i = 0; i < octets.size();) {
        const unsigned char c = static_cast<unsigned char>(octets[i]);
        std::size_t suite = 0;
        char32_t point = 0, plancher = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            suite = 1, point = c & 0x1F, plancher = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            suite = 2, point = c & 0x0F, plancher = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            suite = 3, point = c & 0x07, plancher = 0x10000;
        } else {
            return false;
        }
        if (octets.size() - i <= suite) {
            return false;
        }
        for (std::size_t k = 1; k <= suite; ++k) {
            const unsigned char d = static_cast<unsigned char>(octets[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            point = point << 6 | (d & 0x3F);
        }
        if (point < plancher || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += suite + 1;
    }
    return true;
}

// UTF-16 (little- or big-endian) as UTF-8; a lone surrogate, or an odd last byte, becomes
// U+FFFD, so that the line names no file rather than another one.
inline std::string utf16versutf8(std::string_view octets, bool grosboutiste) {
    std::string texte;
    const auto unite = [&](std::size_t i) {
        const unsigned char a = static_cast<unsigned char>(octets[i]);
        const unsigned char b = static_cast<unsigned char>(octets[i + 1]);
        return static_cast<char32_t>(grosboutiste ? a << 8 | b : b << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < octets.size(); i += 2) {
        const char32_t u = unite(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < octets.size() && unite(i + 2) >= 0xDC00 &&
            unite(i + 2) <= 0xDFFF) {
            ajouteutf8(texte, 0x10000 + ((u - 0xD800) << 10) + (unite(i + 2) - 0xDC00));
            i += 2;
        } else {
            ajouteutf8(texte, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
        }
    }
    if (i < octets.size()) {
        ajouteutf8(texte, 0xFFFD);
    }
    return texte;
}

// A list file's bytes as the text of the paths it names, decided once for the whole list: a
// byte order mark is read and dropped (UTF-8, or UTF-16 little- or big-endian, which becomes
// UTF-8), as Notepad and PowerShell write one; without one the list is UTF-8 where it all is,
// and otherwise, on Windows, in the ANSI code page, as older tools write them (elsewhere,
// bytes as they are). Line by line, a code page line whose bytes happen to be UTF-8 as well
// (C3 A9, A tilde and the copyright sign in code page 1252) would be read as another name.
inline std::string texteliste(std::string octets) {
    const auto commence = [&](std::string_view marque) {
        return octets.compare(0, marque.size(), marque) == 0;
    };
    if (commence("\xEF\xBB\xBF")) {
        return octets.substr(3);
    }
    if (commence("\xFF\xFE")) {
        return utf16versutf8(std::string_view(octets).substr(2), false);
    }
    if (commence("\xFE\xFF")) {
        return utf16versutf8(std::string_view(octets).substr(2), true);
    }
#ifdef _WIN32
    if (!utf8valide(octets)) {
        const std::wstring l = large(octets, CP_ACP);
        const int n = WideCharToMultiByte(CP_UTF8, 0, l.data(), static_cast<int>(l.size()), nullptr,
                                          0, nullptr, nullptr);
        std::string texte(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, l.data(), static_cast<int>(l.size()), texte.data(), n,
                            nullptr, nullptr);
        return texte;
    }
#endif
    return octets;
}

// The program's entry point, which hands principal the command line: main, or on Windows
// wmain with the arguments in UTF-8 (avecutf8).
#ifdef _WIN32
#define POINTDENTREE(principal)                                                                    \
    int wmain(int argc, wchar_t** large) {                                                         \
        return avecutf8(argc, large, principal);                                                   \
    }
#else
#define POINTDENTREE(principal)                                                                    \
    int main(int argc, char** argv) {                                                              \
        return principal(argc, argv);                                                              \
    }
#endif

#endif
