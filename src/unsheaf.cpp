/*
 * Prints a banner, reads the group file's directory, then either lists or extracts its members
 * before a closing total. The arguments decide the path: the archive alone extracts, and an added
 * /L lists. All report lines go to the one stream given by the caller.
 */
#include "unsheaf.h"

#include "extraction.h"
#include "names.h"

#include <cstring>

namespace {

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
    groupelu g;
    // A directory cut short gets the same message as a file that cannot be opened.
    if (lisgroupe(chemin, g) != etatlecture::lu) {
        accesrefuse(chemin, sortie);
        return 1;
    }
    const bool terminal = estterminal(sortie);
    // The switch must match exactly; "/l" does not list.
    if (argc > 2 && std::strcmp(argv[2], "/L") == 0) {
        for (int i = 0; i < g.nbfichier; ++i) {
            const tablefichier& entree = g.bufferf[static_cast<std::size_t>(i)];
            if (!estsentinelle(entree)) {
                std::fprintf(sortie, "Fichier: %s \t Position: %X Taille: %u \n",
                             affichable(entree.nomfichier, terminal).c_str(),
                             static_cast<unsigned>(entree.posi),
                             static_cast<unsigned>(entree.taille));
            }
        }
    }
    // Any second argument turns extraction off, so nothing is written then.
    if (argc == 2) {
        // In place, beneath the current folder; every line of the report on one stream.
        extraction e;
        e.base = dossiercourant();
        e.chemins = resolutionsysteme();
        e.journal = {sortie, terminal};
        e.erreurs = {sortie, terminal};
        extractgroup(g, e);
    }
    std::fprintf(sortie, "\nTotal:%u fichiers \t%u octets \n", static_cast<unsigned>(g.nbfichier),
                 static_cast<unsigned>(g.taillet));
    return 0;
}

#ifndef UNSHEAF_NO_MAIN
// Left out under UNSHEAF_NO_MAIN, for programs with their own main.
int main(int argc, char** argv) {
    return unsheaf(argc, argv, stdout);
}
#endif
