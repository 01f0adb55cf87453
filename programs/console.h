// What both programs share about the console: names shown safely on a terminal.
#ifndef SHEAF_PROGRAMS_CONSOLE_H
#define SHEAF_PROGRAMS_CONSOLE_H

#include <cstdio>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <io.h>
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

// Whether flux is a terminal, where control bytes would be obeyed rather than shown.
inline bool estterminal(std::FILE* flux) {
#ifdef _WIN32
    return _isatty(_fileno(flux)) != 0;
#else
    return isatty(fileno(flux)) != 0;
#endif
}

#endif
