/*
 * Builds the bytes of a group file's count and directory entries, and decides which names may
 * enter them. nomrefuse comes first: entreegroupe pads or cuts a name without checking it. Both
 * the count and the data offset allow one entry beyond the n members, for the sentinel.
 */
#include "group/groupwriter.h"

#include "memberfile.h"

namespace {

// Lowest byte first whatever the host's own order: 0x0102 over 2 bytes gives 02 then 01. Bits that
// do not fit in taille bytes are dropped.
void ajoutele(std::string& octets, std::uint64_t valeur, int taille) {
    for (int i = 0; i < taille; ++i) {
        octets += static_cast<char>((valeur >> (8 * i)) & 0xFF);
    }
}

bool blanc(char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

} // namespace

std::uint64_t debutdonnees(std::size_t n) {
    return tailletete + static_cast<std::uint64_t>(tailleentree) * (n + 1);
}

const char* nomrefuse(std::string_view nom) {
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

std::string tetegroupe(std::size_t n) {
    std::string octets;
    ajoutele(octets, n + 1, tailletete);
    return octets;
}

std::string entreegroupe(std::string_view nom, std::uint32_t posi) {
    std::string octets(nom);
    octets.resize(champposi, '\0');
    ajoutele(octets, posi, tailleposi);
    octets.resize(tailleentree, '\0');
    return octets;
}
