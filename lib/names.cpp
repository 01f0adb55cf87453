#include "names.h"

namespace {

bool devicewindows(std::string_view base) {
    // Every device name has three to seven bytes: a long name costs nothing more.
    if (base.size() < 3 || base.size() > 7) {
        return false;
    }
    std::string majuscules;
    for (const char c : base) {
        majuscules += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const char* nom : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (majuscules == nom) {
            return true;
        }
    }
    // COM0 to COM9 and LPT0 to LPT9, and with a superscript digit as code page 1252 writes it
    // (0xB9, 0xB2, 0xB3), as current Windows takes them all for ports.
    const unsigned char chiffre = static_cast<unsigned char>(majuscules.back());
    return majuscules.size() == 4 &&
           (majuscules.compare(0, 3, "COM") == 0 || majuscules.compare(0, 3, "LPT") == 0) &&
           ((chiffre >= '0' && chiffre <= '9') || chiffre == 0xB9 || chiffre == 0xB2 ||
            chiffre == 0xB3);
}

bool blanc(char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Calls voit on each component of chemin, empty ones included; stops at the first for which
// it answers true, and answers the same.
template <typename F> bool unecomposante(std::string_view chemin, bool windows, F voit) {
    std::size_t debut = 0;
    for (std::size_t i = 0; i <= chemin.size(); ++i) {
        if (i < chemin.size() && !is_path_separator(chemin[i], windows)) {
            continue;
        }
        if (voit(chemin.substr(debut, i - debut))) {
            return true;
        }
        debut = i + 1;
    }
    return false;
}

} // namespace

// One pass over texte, where a search for each byte would make one a byte of parmi.
bool contains_any(std::string_view texte, std::string_view parmi) {
    for (const char c : texte) {
        for (const char p : parmi) {
            if (c == p) {
                return true;
            }
        }
    }
    return false;
}

bool controle(std::string_view nom) {
    for (const char c : nom) {
        if (c >= 0x01 && c <= 0x1F) {
            return true;
        }
    }
    return false;
}

bool is_path_separator(char c, bool windows) {
    return c == '/' || (windows && c == '\\');
}

std::size_t last_component_start(std::string_view chemin, bool windows) {
    std::size_t coupe = chemin.size();
    while (coupe > 0 && !is_path_separator(chemin[coupe - 1], windows)) {
        --coupe;
    }
    return coupe;
}

bool extraction_refuses_name(std::string_view nom, bool windows) {
    // A root ("/x", "\x"), and on Windows "\\server\share" and "//server/share" too.
    if (!nom.empty() && is_path_separator(nom[0], windows)) {
        return true;
    }
    // A drive, absolute or not: "C:\x", "C:x".
    if (windows && nom.size() >= 2 && nom[1] == ':') {
        return true;
    }
    // Most names hold no parent step at all: one search says so.
    if (nom.find("..") == std::string_view::npos) {
        return false;
    }
    return unecomposante(nom, windows, [](std::string_view c) { return c == ".."; });
}

bool windows_refuses_component(std::string_view composant) {
    if (!composant.empty() && (composant.back() == '.' || composant.back() == ' ')) {
        return true;
    }
    if (contains_any(composant, ":<>\"|?*")) {
        return true;
    }
    // "nul .txt" is the device too: Windows drops the spaces before the extension.
    std::string_view base = composant.substr(0, composant.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    return devicewindows(base);
}

bool windows_refuses_path(std::string_view chemin) {
    return unecomposante(chemin, true, [](std::string_view c) {
        return c != "" && c != "." && windows_refuses_component(c);
    });
}

const char* packer_refusal(std::string_view nom) {
    if (nom.empty()) {
        return "nom vide";
    }
    if (nom.size() > SHEAF_NAME_MAX) {
        return "plus de 12 octets";
    }
    for (const char c : nom) {
        // The reader's token ends at 0x00 or whitespace; '/' and '\' would make a path.
        if (c == '\0' || blanc(c)) {
            return "octet nul ou blanc";
        }
        if (c == '/' || c == '\\') {
            return "separateur de dossier";
        }
    }
    // Windows creates no file whose name holds one, and a terminal would obey it.
    if (controle(nom)) {
        return "octet de controle";
    }
    if (nom == sentinel_name) {
        return "nom de la sentinelle";
    }
    if (nom == "." || nom == "..") {
        return "nom de dossier";
    }
    // What Windows would take for a device, store altered or refuse.
    if (windows_refuses_component(nom)) {
        return "nom interdit sous Windows";
    }
    return nullptr;
}

std::string temporary_name(std::string_view cible, std::uint64_t hasard, bool windows) {
    const std::size_t coupe = last_component_start(cible, windows);
    // A file name holds 255 bytes at most (255 UTF-16 units on Windows, never more than the
    // UTF-8 bytes): the target's name is cut so that the dot, the second dot and the digits
    // fit, or no archive whose name is near that length could be written. On Windows, where
    // paths are UTF-8, the cut falls between two characters.
    constexpr std::size_t place = 255 - 14;
    std::string_view propre = cible.substr(coupe);
    if (propre.size() > place) {
        std::size_t n = place;
        while (windows && n > 0 && (static_cast<unsigned char>(propre[n]) & 0xC0) == 0x80) {
            --n;
        }
        propre = propre.substr(0, n);
    }
    std::string nom(cible.substr(0, coupe));
    nom += '.';
    nom += propre;
    nom += '.';
    const char chiffres[] = "0123456789abcdef";
    for (int i = 0; i < 12; ++i) {
        nom += chiffres[(hasard >> (4 * i)) & 0xF];
    }
    return nom;
}

bool motif(std::string_view nom) {
    return nom.find_first_of("*?[") != std::string_view::npos;
}

namespace {

char minuscule(char c, bool casse) {
    return casse && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

namespace {

// The byte of the upper-case letter that Windows takes c for, in code page 1252: a-z, the
// accented letters a grave to thorn (0xE0 to 0xFE, but the division sign), s and z caron, the
// oe ligature, y diaeresis (0xFF, whose upper case is 0x9F). Sharp s and micro have no upper
// case there (micro's is Greek), and stay themselves.
unsigned char majuscule1252(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return static_cast<unsigned char>(c - 0x20);
    }
    switch (c) {
    case 0x9A:
    case 0x9C:
    case 0x9E:
        return static_cast<unsigned char>(c - 0x10);
    case 0xFF:
        return 0x9F;
    default:
        return c;
    }
}

} // namespace

std::string folded_name(std::string_view nom) {
    std::string plie(nom);
    for (char& c : plie) {
        c = static_cast<char>(majuscule1252(static_cast<unsigned char>(c)));
    }
    return plie;
}

namespace {

// A set at motif[i], just past its '['; where it ends (past ']') in fin, and whether c is in
// it. false in fin's place when the set does not close: the '[' is then a byte like another.
bool ensemble(std::string_view motif, std::size_t i, char c, bool casse, std::size_t& fin,
              bool& dedans) {
    bool inverse = false;
    if (i < motif.size() && (motif[i] == '!' || motif[i] == '^')) {
        inverse = true;
        ++i;
    }
    bool trouve = false;
    const std::size_t debut = i;
    for (; i < motif.size() && (motif[i] != ']' || i == debut); ++i) {
        char bas = motif[i];
        if (bas == '\\' && i + 1 < motif.size()) {
            bas = motif[++i];
        }
        char haut = bas;
        if (i + 2 < motif.size() && motif[i + 1] == '-' && motif[i + 2] != ']') {
            haut = motif[i + 2];
            i += 2;
        }
        const unsigned char x = static_cast<unsigned char>(minuscule(c, casse));
        trouve = trouve || (x >= static_cast<unsigned char>(minuscule(bas, casse)) &&
                            x <= static_cast<unsigned char>(minuscule(haut, casse)));
        if (casse) {
            // [A-Z] in either case: the byte's own case against the set as written too.
            const unsigned char y = static_cast<unsigned char>(c);
            trouve = trouve || (y >= static_cast<unsigned char>(bas) &&
                                y <= static_cast<unsigned char>(haut));
        }
    }
    if (i >= motif.size()) {
        return false;
    }
    fin = i + 1;
    dedans = trouve != inverse;
    return true;
}

} // namespace

bool matches(std::string_view motif, std::string_view nom, bool casse) {
    // Where the last '*' stood and the name position it was tried from: on a mismatch, that
    // star takes one byte more. Linear in practice, and never recursive.
    std::size_t m = 0, n = 0, etoile = std::string_view::npos, depuis = 0;
    while (n < nom.size()) {
        if (m < motif.size() && motif[m] == '*') {
            etoile = m++;
            depuis = n;
            continue;
        }
        bool avance = false;
        std::size_t suite = m + 1;
        if (m < motif.size()) {
            const char p = motif[m];
            bool dedans = false;
            std::size_t fin = 0;
            if (p == '?') {
                avance = true;
            } else if (p == '[' && ensemble(motif, m + 1, nom[n], casse, fin, dedans)) {
                avance = dedans;
                suite = fin;
            } else if (p == '\\' && m + 1 < motif.size()) {
                avance = minuscule(motif[m + 1], casse) == minuscule(nom[n], casse);
                suite = m + 2;
            } else {
                avance = minuscule(p, casse) == minuscule(nom[n], casse);
            }
        }
        if (avance) {
            m = suite;
            ++n;
        } else if (etoile != std::string_view::npos) {
            m = etoile + 1;
            n = ++depuis;
        } else {
            return false;
        }
    }
    while (m < motif.size() && motif[m] == '*') {
        ++m;
    }
    return m == motif.size();
}
