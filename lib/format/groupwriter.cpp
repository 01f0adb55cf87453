#include "format/groupwriter.h"

namespace {

void ajoutele(std::string& octets, std::uint64_t valeur, int taille) {
    for (int i = 0; i < taille; ++i) {
        octets += static_cast<char>((valeur >> (8 * i)) & 0xFF);
    }
}

} // namespace

std::uint64_t debutdonnees(std::size_t n) {
    return tailletete + static_cast<std::uint64_t>(tailleentree) * (n + 1);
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
