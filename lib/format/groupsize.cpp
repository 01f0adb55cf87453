#include "format/groupsize.h"

std::uint32_t membersize(const std::vector<tablefichier>& bufferf, std::size_t i,
                         std::uint64_t taillegroupe) {
    const std::uint32_t posi = bufferf[i].posi;
    if (i + 1 < bufferf.size()) {
        return bufferf[i + 1].posi - posi;
    }
    return taillegroupe > posi ? static_cast<std::uint32_t>(taillegroupe - posi) : 0;
}

void sizetable(std::vector<tablefichier>& bufferf, int& nbfichier, std::uint32_t& taillet,
               std::uint64_t taillegroupe) {
    for (int i = 0; i < nbfichier; ++i) {
        tablefichier& entree = bufferf[static_cast<std::size_t>(i)];
        if (estsentinelle(entree)) {
            --nbfichier;
            continue;
        }
        entree.taille = membersize(bufferf, static_cast<std::size_t>(i), taillegroupe);
        taillet += entree.taille;
    }
}

bool taillerepliee(const std::vector<tablefichier>& bufferf, std::size_t i) {
    return i + 1 < bufferf.size() && bufferf[i + 1].posi < bufferf[i].posi;
}
