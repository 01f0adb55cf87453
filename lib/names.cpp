#include "names.h"

namespace {

bool devicewindows(std::string_view base) {
    // Every device name has three or four letters: a long name costs nothing more.
    if (base.size() < 3 || base.size() > 4) {
        return false;
    }
    std::string majuscules;
    for (const char c : base) {
        majuscules += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const char* nom : {"CON", "PRN", "AUX", "NUL"}) {
        if (majuscules == nom) {
            return true;
        }
    }
    return majuscules.size() == 4 &&
           (majuscules.compare(0, 3, "COM") == 0 || majuscules.compare(0, 3, "LPT") == 0) &&
           majuscules[3] >= '1' && majuscules[3] <= '9';
}

bool blanc(char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Calls voit on each component of chemin, empty ones included; stops at the first for which
// it answers true, and answers the same.
template <typename F> bool unecomposante(std::string_view chemin, bool windows, F voit) {
    std::size_t debut = 0;
    for (std::size_t i = 0; i <= chemin.size(); ++i) {
        if (i < chemin.size() && !separateurchemin(chemin[i], windows)) {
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
bool contientun(std::string_view texte, std::string_view parmi) {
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

bool separateurchemin(char c, bool windows) {
    return c == '/' || (windows && c == '\\');
}

std::size_t debutdernier(std::string_view chemin, bool windows) {
    std::size_t coupe = chemin.size();
    while (coupe > 0 && !separateurchemin(chemin[coupe - 1], windows)) {
        --coupe;
    }
    return coupe;
}

bool nomrefuseextraction(std::string_view nom, bool windows) {
    // A root ("/x", "\x"), and on Windows "\\server\share" and "//server/share" too.
    if (!nom.empty() && separateurchemin(nom[0], windows)) {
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

bool composantwindowsrefuse(std::string_view composant) {
    if (!composant.empty() && (composant.back() == '.' || composant.back() == ' ')) {
        return true;
    }
    if (contientun(composant, ":<>\"|?*")) {
        return true;
    }
    // "nul .txt" is the device too: Windows drops the spaces before the extension.
    std::string_view base = composant.substr(0, composant.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    return devicewindows(base);
}

bool cheminwindowsrefuse(std::string_view chemin) {
    return unecomposante(chemin, true, [](std::string_view c) {
        return c != "" && c != "." && composantwindowsrefuse(c);
    });
}

const char* nomrefusepaquet(std::string_view nom) {
    if (nom.empty()) {
        return "nom vide";
    }
    if (nom.size() > nommax) {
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
    if (nom == nomsentinelle) {
        return "nom de la sentinelle";
    }
    if (nom == "." || nom == "..") {
        return "nom de dossier";
    }
    // What Windows would take for a device, store altered or refuse.
    if (composantwindowsrefuse(nom)) {
        return "nom interdit sous Windows";
    }
    return nullptr;
}

std::string nomtemporaire(std::string_view cible, std::uint64_t hasard, bool windows) {
    const std::size_t coupe = debutdernier(cible, windows);
    std::string nom(cible.substr(0, coupe));
    nom += '.';
    nom += cible.substr(coupe);
    nom += '.';
    const char chiffres[] = "0123456789abcdef";
    for (int i = 0; i < 12; ++i) {
        nom += chiffres[(hasard >> (4 * i)) & 0xF];
    }
    return nom;
}
