#include "unsheaf.h"

#include "group/grouptable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

namespace {

using fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// What the passes need of the open group file.
struct groupe {
    std::FILE* filehandle1;
    const char* chemin;   // as given on the command line
    std::uint64_t taille; // bytes in the file
};

// The size of the member at position i: up to the next entry's offset, modulo 2^32. The last
// entry has no next one (the directory has no sentinel): its data runs to the end of the file.
std::uint32_t membersize(const std::vector<tablefichier>& bufferf, std::size_t i,
                         std::uint64_t taillegroupe) {
    const std::uint32_t posi = bufferf[i].posi;
    if (i + 1 < bufferf.size()) {
        return bufferf[i + 1].posi - posi;
    }
    return taillegroupe > posi ? static_cast<std::uint32_t>(taillegroupe - posi) : 0;
}

// The count is re-read on every turn: a sentinel before the last position lowers it while i
// goes on rising, so the pass stops that many entries short of the end.
void sizetable(std::vector<tablefichier>& bufferf, int& nbfichier, std::uint32_t& taillet,
               bool listing, std::uint64_t taillegroupe, std::FILE* sortie) {
    for (int i = 0; i < nbfichier; ++i) {
        tablefichier& entree = bufferf[static_cast<std::size_t>(i)];
        if (estsentinelle(entree)) {
            --nbfichier;
            continue;
        }
        entree.taille = membersize(bufferf, static_cast<std::size_t>(i), taillegroupe);
        taillet += entree.taille;
        if (listing) {
            std::fprintf(sortie, "Fichier: %s \t Position: %X Taille: %u \n", entree.nomfichier,
                         static_cast<unsigned>(entree.posi), static_cast<unsigned>(entree.taille));
        }
    }
}

void accesrefuse(const char* chemin, std::FILE* sortie) {
    std::fprintf(sortie, "Erreur d'acces au fichier %s !!! \n", chemin);
}

} // namespace

int unsheaf(int argc, char** argv, std::FILE* sortie) {
    std::fputs("Unsheaf V0.91 (12/01/2003)\n"
               "By the unsheaf developers; to report a problem, see README.md\n"
               "\n",
               sortie);
    if (argc < 2) {
        std::fputs("Syntaxe : unsheaf fichier_group [/L]\n", sortie);
        return 1;
    }
    const char* chemin = argv[1];
    fichier filehandle1(std::fopen(chemin, "rb"), std::fclose);
    if (!filehandle1) {
        accesrefuse(chemin, sortie);
        return 1;
    }

    // A file that ends inside the count or the directory is refused as a whole: the entries
    // past the end would be made of whatever an earlier read left behind.
    int nbfichier = 0;
    std::vector<tablefichier> bufferf;
    if (!readtable(filehandle1.get(), nbfichier, bufferf)) {
        accesrefuse(chemin, sortie);
        return 1;
    }
    const std::uint64_t taillegroupe = tailleflux(filehandle1.get());

    const bool listing = argc > 2 && std::strcmp(argv[2], "/L") == 0;
    std::uint32_t taillet = 0;
    sizetable(bufferf, nbfichier, taillet, listing, taillegroupe, sortie);
    std::fprintf(sortie, "\nTotal:%u fichiers \t%u octets \n", static_cast<unsigned>(nbfichier),
                 static_cast<unsigned>(taillet));
    return 0;
}

#ifndef UNSHEAF_NO_MAIN
int main(int argc, char** argv) {
    return unsheaf(argc, argv, stdout);
}
#endif
