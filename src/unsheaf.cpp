#include "unsheaf.h"

#include "group/grouptable.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

using fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Room the data block keeps beyond the member's bytes.
constexpr std::uint64_t margebloc = 1000;

// What the passes need of the open group file.
struct groupe {
    std::FILE* filehandle1;
    const char* chemin;   // as given on the command line
    std::uint64_t taille; // bytes in the file
    std::uint64_t ici;    // where the next read starts, or inconnu
};

constexpr std::uint64_t inconnu = UINT64_MAX;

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

// A member may only land inside the current directory: no root, drive or parent step.
bool nomrefuse(const char* nom) {
#ifdef _WIN32
    // "\\server\share" and "//server/share" name another machine, whatever the library makes
    // of them.
    const auto separateur = [](char c) { return c == '\\' || c == '/'; };
    if (separateur(nom[0]) && separateur(nom[1])) {
        return true;
    }
#endif
    const std::filesystem::path chemin(nom);
    if (chemin.has_root_path()) {
        return true;
    }
    for (const auto& element : chemin) {
        if (element == "..") {
            return true;
        }
    }
    return false;
}

// Gets the name ready for a new regular file. Refuses the group file itself, however it is
// spelled: creating it would truncate the archive while it is being read. Removes a symbolic
// link, so that the file it points to (inside the directory or not) is never written through.
bool preparesortie(const char* nom, const groupe& source) {
    std::error_code erreur;
    const auto etat = std::filesystem::symlink_status(nom, erreur);
    if (!std::filesystem::exists(etat)) {
        return true;
    }
    if (std::filesystem::equivalent(nom, source.chemin, erreur)) {
        return false;
    }
    if (std::filesystem::is_symlink(etat)) {
        return std::filesystem::remove(nom, erreur);
    }
    return true;
}

using bloc = std::unique_ptr<unsigned char[], void (*)(void*)>;

// A member's data block, or null when there is no memory for it. Where the kernel offers huge
// pages on request, a large block asks for them: faulting in a fresh block of a large member
// 4 KiB at a time costs several times more than reading and writing its bytes.
bloc allouebloc(std::uint64_t taille) {
    if (taille > SIZE_MAX) {
        return bloc(nullptr, std::free);
    }
#ifdef MADV_HUGEPAGE
    constexpr std::uint64_t grandepage = 2 << 20;
    if (taille >= grandepage) {
        const std::uint64_t arrondi = (taille + grandepage - 1) / grandepage * grandepage;
        void* zone = std::aligned_alloc(grandepage, static_cast<std::size_t>(arrondi));
        if (zone != nullptr) {
            madvise(zone, static_cast<std::size_t>(arrondi), MADV_HUGEPAGE);
        }
        return bloc(static_cast<unsigned char*>(zone), std::free);
    }
#endif
    return bloc(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(taille))),
                std::free);
}

void echececriture(const char* nom, std::FILE* sortie) {
    std::fprintf(sortie, "Erreur d'ecriture du fichier %s !!!\n", nom);
}

// Writes member i to a file of its name: one block, one read, one write. The block holds only
// the bytes the group file really has from the member's offset, so a damaged entry that claims
// gigabytes never turns into an allocation of gigabytes.
void extractfile(std::size_t i, const std::vector<tablefichier>& bufferf, groupe& source,
                 std::FILE* sortie) {
    const tablefichier& entree = bufferf[i];
    const std::uint32_t taillew = membersize(bufferf, i, source.taille);
    if (estsentinelle(entree)) {
        return;
    }
    const char* nom = entree.nomfichier;
    const bool replie = i + 1 < bufferf.size() && bufferf[i + 1].posi < entree.posi;
    if (nomrefuse(nom) || replie) {
        echececriture(nom, sortie);
        return;
    }

    const std::uint64_t dispo = source.taille > entree.posi
                                    ? std::min<std::uint64_t>(taillew, source.taille - entree.posi)
                                    : 0;
    const bloc buffer2 = allouebloc(dispo + margebloc);
    if (!buffer2 || !preparesortie(nom, source)) {
        echececriture(nom, sortie);
        return;
    }
    fichier filehandle2(std::fopen(nom, "w+b"), std::fclose);
    if (!filehandle2) {
        echececriture(nom, sortie);
        return;
    }
    // The member goes out in one write from its own block: a stream buffer would only add a
    // copy.
    std::setvbuf(filehandle2.get(), nullptr, _IONBF, 0);

    std::size_t lu = 0;
    // Members usually follow one another: reading on from where the last one ended lets the
    // stream's buffer serve small members without a seek each.
    if (dispo > 0 && (source.ici == entree.posi || seekabs(source.filehandle1, entree.posi))) {
        lu = std::fread(buffer2.get(), 1, static_cast<std::size_t>(dispo), source.filehandle1);
        source.ici = lu == dispo ? entree.posi + lu : inconnu;
    } else {
        source.ici = inconnu;
    }
    std::fprintf(sortie, "Extraction fichier %s\tPosition: %X\tTaille: %u octets\n", nom,
                 static_cast<unsigned>(entree.posi), static_cast<unsigned>(taillew));

    bool ecrit = std::fwrite(buffer2.get(), 1, lu, filehandle2.get()) == lu;
    ecrit = std::fflush(filehandle2.get()) == 0 && ecrit && !std::ferror(filehandle2.get());
    ecrit = std::fclose(filehandle2.release()) == 0 && ecrit;
    if (!ecrit) {
        echececriture(nom, sortie);
        std::remove(nom);
    } else if (lu < taillew) {
        std::fprintf(sortie, "Fichier %s tronque : %u octets sur %u !!!\n", nom,
                     static_cast<unsigned>(lu), static_cast<unsigned>(taillew));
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
    groupe source{filehandle1.get(), chemin, tailleflux(filehandle1.get()), inconnu};

    const bool listing = argc > 2 && std::strcmp(argv[2], "/L") == 0;
    std::uint32_t taillet = 0;
    sizetable(bufferf, nbfichier, taillet, listing, source.taille, sortie);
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
