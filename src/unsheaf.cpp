#include "unsheaf.h"

#include "group/grouptable.h"
#include "names.h"
#include "system/system.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// What the passes need of the open group file and of the run's surroundings.
struct groupe {
    descripteur lecture;  // the group file, read at explicit offsets
    identite id;          // so that no member overwrites the group file itself
    std::uint64_t taille; // bytes in the file
    dossierbase base;     // the folder that members are written beneath
    resolution chemins;   // how member paths are opened beneath it
    bool terminal;        // the report goes to a terminal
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
               bool listing, std::uint64_t taillegroupe, bool terminal, std::FILE* sortie) {
    for (int i = 0; i < nbfichier; ++i) {
        tablefichier& entree = bufferf[static_cast<std::size_t>(i)];
        if (estsentinelle(entree)) {
            --nbfichier;
            continue;
        }
        entree.taille = membersize(bufferf, static_cast<std::size_t>(i), taillegroupe);
        taillet += entree.taille;
        if (listing) {
            std::fprintf(sortie, "Fichier: %s \t Position: %X Taille: %u \n",
                         affichable(entree.nomfichier, terminal).c_str(),
                         static_cast<unsigned>(entree.posi), static_cast<unsigned>(entree.taille));
        }
    }
}

void echececriture(const std::string& nom, std::FILE* sortie) {
    std::fprintf(sortie, "Erreur d'ecriture du fichier %s !!!\n", nom.c_str());
}

// Writes member i to a file of its name, copied from the group file in pieces: nothing held in
// memory grows with the member's size, so a damaged entry that claims gigabytes costs nothing
// but the bytes the group file really has.
void extractfile(std::size_t i, const std::vector<tablefichier>& bufferf, const groupe& source,
                 std::FILE* sortie) {
    const tablefichier& entree = bufferf[i];
    if (estsentinelle(entree)) {
        return;
    }
    // The sizing pass has sized every member that this pass reaches.
    const std::uint32_t taillew = entree.taille;
    const char* nom = entree.nomfichier;
    const std::string montre = affichable(nom, source.terminal);
    const bool replie = i + 1 < bufferf.size() && bufferf[i + 1].posi < entree.posi;
    descripteur filehandle2{};
    if (nomrefuseextraction(nom, systemewindows) || replie ||
        !ouvremembre(source.base, nom, source.id, source.chemins, filehandle2)) {
        echececriture(montre, sortie);
        return;
    }
    std::fprintf(sortie, "Extraction fichier %s\tPosition: %X\tTaille: %u octets\n", montre.c_str(),
                 static_cast<unsigned>(entree.posi), static_cast<unsigned>(taillew));

    const copie c = copiemembre(source.lecture, entree.posi, taillew, filehandle2);
    const bool ecrit = fermemembre(filehandle2) && !c.erreur;
    if (!ecrit) {
        echececriture(montre, sortie);
        retiremembre(source.base, nom, source.chemins);
    } else if (c.copies < taillew) {
        std::fprintf(sortie, "Fichier %s tronque : %u octets sur %u !!!\n", montre.c_str(),
                     static_cast<unsigned>(c.copies), static_cast<unsigned>(taillew));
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
    etatfichier etat;
    etatdescripteur(descripteurflux(filehandle1.get()), etat);
    const groupe source{descripteurflux(filehandle1.get()),
                        etat.id,
                        etat.taille,
                        dossiercourant(),
                        resolutionsysteme(),
                        estterminal(sortie)};

    const bool listing = argc > 2 && std::strcmp(argv[2], "/L") == 0;
    std::uint32_t taillet = 0;
    sizetable(bufferf, nbfichier, taillet, listing, source.taille, source.terminal, sortie);
    if (argc == 2) {
        for (int i = 0; i < nbfichier; ++i) {
            extractfile(static_cast<std::size_t>(i), bufferf, source, sortie);
        }
    }
    std::fprintf(sortie, "\nTotal:%u fichiers \t%u octets \n", static_cast<unsigned>(nbfichier),
                 static_cast<unsigned>(taillet));
    return 0;
}

#ifndef UNSHEAF_NO_MAIN
int main(int argc, char** argv) {
    return unsheaf(argc, argv, stdout);
}
#endif
