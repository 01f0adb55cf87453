// What the programs share about the console: names shown safely on a terminal, the reasons of
// failed calls in French, and on Windows the command line as typed.
#ifndef SHEAF_PROGRAMS_CONSOLE_H
#define SHEAF_PROGRAMS_CONSOLE_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

// A name as it may be shown: on a terminal every control byte (below 0x20, and 0x7F) becomes
// '?', so that a crafted name cannot recolour, rewrite or retitle the terminal.
inline std::string affichable(std::string_view nom, bool terminal) {
    std::string texte(nom);
    if (terminal) {
        for (char& c : texte) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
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
#endif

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

// A path read from a list file, as the library takes it: on Windows a line that is not UTF-8
// is taken to be in the ANSI code page, as older tools write them.
inline std::string cheminliste(std::string ligne) {
#ifdef _WIN32
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ligne.data(),
                            static_cast<int>(ligne.size()), nullptr, 0) > 0) {
        return ligne;
    }
    const std::wstring l = large(ligne, CP_ACP);
    const int n = WideCharToMultiByte(CP_UTF8, 0, l.data(), static_cast<int>(l.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string texte(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, l.data(), static_cast<int>(l.size()), texte.data(), n, nullptr,
                        nullptr);
    return texte;
#else
    return ligne;
#endif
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
