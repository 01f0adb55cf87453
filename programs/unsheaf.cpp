// unsheaf: lists the members of a group file with /L, or writes each one to a file of its
// name in the current folder, reporting in French on standard output.
#include "console.h"
#include "sheaf.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

struct rapport {
    std::FILE* sortie;
    bool terminal;
};

// The extraction's lines: each member before its bytes are written, and each that was not
// written, or not whole.
int ligne(const sheaf_event* e, void* contexte) {
    const rapport& r = *static_cast<const rapport*>(contexte);
    const std::string nom = affichable(e->name, r.terminal);
    switch (e->kind) {
    case SHEAF_EVENT_START:
        ecris(r.sortie, "Extraction fichier %s\tPosition: %X\tTaille: %u octets\n", nom.c_str(),
              static_cast<unsigned>(e->offset), static_cast<unsigned>(e->size));
        break;
    case SHEAF_EVENT_REFUSED:
    case SHEAF_EVENT_FAILED:
        ecris(r.sortie, "Erreur d'ecriture du fichier %s !!!\n", nom.c_str());
        break;
    case SHEAF_EVENT_TRUNCATED:
        ecris(r.sortie, "Fichier %s tronque : %u octets sur %u !!!\n", nom.c_str(),
              static_cast<unsigned>(e->written), static_cast<unsigned>(e->size));
        break;
    default:
        break;
    }
    return 0;
}

int principal(int argc, char** argv) {
#ifdef SIGXFSZ
    // A write past the file size limit then fails and is reported, instead of killing the run
    // with a member cut under its name.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    std::FILE* sortie = stdout;
    ecristexte(sortie, "Unsheaf V0.91 (12/01/2003)\n"
                       "By the unsheaf developers; to report a problem, see README.md\n"
                       "\n");
    if (argc < 2) {
        ecristexte(sortie, "Syntaxe : unsheaf fichier_group [/L]\n");
        return 1;
    }
    const char* chemin = argv[1];
    sheaf* archive = nullptr;
    // Any file is read as the format's reader reads it, and every member is written whole,
    // whatever the bytes are: unsheaf has always done so.
    if (sheaf_open_any(chemin, &archive) != SHEAF_OK) {
        ecris(sortie, "Erreur d'acces au fichier %s !!! \n", textesortie(chemin).c_str());
        return 1;
    }
    const bool terminal = estterminal(sortie);
    if (argc > 2 && std::strcmp(argv[2], "/L") == 0) {
        for (std::size_t i = 0; i < sheaf_count(archive); ++i) {
            sheaf_member m;
            sheaf_member_at(archive, i, &m);
            ecris(sortie, "Fichier: %s \t Position: %X Taille: %u \n",
                  affichable(m.name, terminal).c_str(), static_cast<unsigned>(m.offset),
                  static_cast<unsigned>(m.size));
        }
    }
    if (argc == 2) {
        // In place, beneath the current folder; every line of the report on one stream.
        sheaf_extract_options options{};
        options.flags = SHEAF_IN_PLACE | SHEAF_OVERLAP;
        rapport r{sortie, terminal};
        sheaf_extract(archive, &options, ligne, &r);
    }
    sheaf_info info;
    sheaf_info_of(archive, &info);
    ecris(sortie, "\nTotal:%u fichiers \t%u octets \n", static_cast<unsigned>(info.counted),
          static_cast<unsigned>(info.total));
    sheaf_close(archive);
    return 0;
}

} // namespace

POINTDENTREE(principal)
