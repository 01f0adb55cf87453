// The directory reader on arbitrary bytes, read from memory and in blocks as from a file.
#include "format/grouptable.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::int64_t lis(void* contexte, std::uint64_t pos, void* octets, std::size_t n) {
    const std::string& s = *static_cast<const std::string*>(contexte);
    if (pos >= s.size()) {
        return 0;
    }
    const std::size_t k = std::min<std::size_t>(n, s.size() - pos);
    std::memcpy(octets, s.data() + pos, k);
    return static_cast<std::int64_t>(k);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string octets(reinterpret_cast<const char*>(data), size);
    sourceoctets memoire;
    memoire.memoire = reinterpret_cast<const unsigned char*>(octets.data());
    memoire.taille = size;
    sourceoctets fichier;
    fichier.lis = lis;
    fichier.contexte = &octets;

    int nbfichier = -1;
    std::vector<tablefichier> bufferf;
    const etatrepertoire etat = readtable(memoire, nbfichier, bufferf);
    int nbfichier2 = -1;
    std::vector<tablefichier> bufferf2;
    // The two sources read the same.
    if (readtable(fichier, nbfichier2, bufferf2) != etat || nbfichier2 != nbfichier ||
        bufferf2.size() != bufferf.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < bufferf.size(); ++i) {
        if (std::memcmp(&bufferf[i], &bufferf2[i], sizeof bufferf[i]) != 0) {
            std::abort();
        }
    }
    // Every entry read takes at least 22 bytes past the count, and a complete table holds
    // exactly the count.
    const std::size_t apres = size >= 2 ? size - 2 : 0;
    if (bufferf.size() > apres / tailleentree) {
        std::abort();
    }
    if (etat == etatrepertoire::lu && static_cast<int>(bufferf.size()) != nbfichier) {
        std::abort();
    }
    for (const tablefichier& e : bufferf) {
        if (std::memchr(e.nomfichier, 0, taillenom) == nullptr) {
            std::abort();
        }
    }
    return 0;
}
