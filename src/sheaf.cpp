// sheaf: packs files into a group file and changes one (packing.h), and lists, extracts and
// checks group files with the same reading as unsheaf (extraction.h).
#include "sheaf.h"

#include "extraction.h"
#include "group/groupcheck.h"
#include "names.h"
#include "packing.h"
#include "system/system.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifndef SHEAF_VERSION
// Must be a string literal, since --version joins it to "sheaf " at compile time; a definition
// given by the build replaces this one.
#define SHEAF_VERSION "0"
#endif

namespace {

// Goes to standard error after a usage mistake and to standard output under --help, so a caller
// can tell the two apart.
const char* const syntaxe = "Syntaxe : sheaf [-c] [-T liste]... archive fichier...\n"
                            "         sheaf -u [-T liste]... archive fichier...\n"
                            "         sheaf -d archive membre...\n"
                            "         sheaf -t [-v] archive [membre...]\n"
                            "         sheaf -x [-C dossier] [-O] [-k] [-v] archive [membre...]\n"
                            "         sheaf --check [-v] archive\n"
                            "         sheaf --help | --version\n";

// Ends with an empty line because --help prints syntaxe straight after it.
const char* const aide =
    "sheaf packe des fichiers dans un fichier group, et liste, extrait, verifie ou\n"
    "change un fichier group.\n"
    "\n"
    "  -c, --create          packe les fichiers (le mode par defaut)\n"
    "  -u, --update          remplace ou ajoute des membres dans l'archive\n"
    "  -d, --delete          retire des membres de l'archive\n"
    "  -T, --files-from=LISTE  ajoute les fichiers nommes dans LISTE, un par ligne\n"
    "  -t, --list            liste les membres\n"
    "  -x, --extract         extrait les membres\n"
    "  -C, --directory=DOSSIER  extrait dans DOSSIER plutot que dans le dossier courant\n"
    "  -O, --to-stdout       ecrit les octets des membres sur la sortie standard\n"
    "  -k, --keep-old-files  garde les fichiers qui existent deja\n"
    "      --check           verifie la forme de l'archive\n"
    "  -v, --verbose         plus de details\n"
    "\n";

// Chosen by litoptions and dispatched on in sheaf; creation holds when no mode option is given.
enum class mode { creation, liste, extraction, verification, miseajour, suppression };

// Filled by litoptions, then only read. The char pointers aim at string literals or into argv, so
// they stay valid for the whole run and nothing here is freed.
struct options {
    mode choisi = mode::creation;
    // Doubles as the mark that a mode was asked for, which choisi alone cannot tell since it
    // starts as creation.
    const char* nommode = nullptr; // as given, nullptr for the default
    std::vector<std::string> listes;
    const char* dossier = nullptr;
    bool sortiestandard = false;
    bool garde = false;
    bool bavard = false;
};

// Opens the archive for reading, with the message for a file that cannot be read.
bool ouvre(const std::string& archive, groupelu& g, const rapport& r) {
    // Only lu lets the caller go on; a directory cut short is refused here, while controle reads
    // the archive itself in order to report it as a finding.
    const etatlecture etat = lisgroupe(archive.c_str(), g);
    if (etat == etatlecture::inaccessible) {
        std::fprintf(stderr, "Erreur d'acces au fichier %s !!!\n", montre(archive, r).c_str());
    } else if (etat == etatlecture::tronque) {
        std::fprintf(stderr, "Le fichier %s finit dans son repertoire : archive illisible !!!\n",
                     montre(archive, r).c_str());
    }
    return etat == etatlecture::lu;
}

// Marks the members named in membres, every entry of each name; false, each missing name
// reported, when a name is no member's.
bool choisit(const groupelu& g, const std::vector<std::string>& membres, std::vector<bool>& choisis,
             const rapport& r) {
    // One flag for each entry of bufferf, at the same index. With no names given the flags all
    // stay false and the result is true, so callers must test membres.empty() before reading the
    // flags as a selection.
    choisis.assign(g.bufferf.size(), false);
    bool tous = true;
    for (const std::string& membre : membres) {
        bool trouve = false;
        for (int i = 0; i < g.nbfichier; ++i) {
            const tablefichier& entree = g.bufferf[static_cast<std::size_t>(i)];
            // The comparison is exact, so case counts. A sentinel entry never matches, and asking
            // for its name reports a missing member. The loop does not stop at the first match,
            // because two entries may share a name and both must be marked.
            if (!estsentinelle(entree) && membre == entree.nomfichier) {
                choisis[static_cast<std::size_t>(i)] = true;
                trouve = true;
            }
        }
        if (!trouve) {
            std::fprintf(stderr, "Membre absent de l'archive : %s !!!\n",
                         montre(membre, r).c_str());
            tous = false;
        }
    }
    return tous;
}

// The flush comes first in the condition so that it runs even after a failure. Output still in the
// buffer may fail only now, on a full disk for instance, and that turns a successful run into
// status 1.
int fin(bool reussi) {
    return std::fflush(stdout) == 0 && reussi ? 0 : 1;
}

int liste(const std::string& archive, const std::vector<std::string>& membres, const options& o,
          const rapport& r) {
    groupelu g;
    if (!ouvre(archive, g, r)) {
        return 1;
    }
    std::vector<bool> choisis;
    // A missing name does not stop the listing: the members found are still printed, and tous
    // makes the final status 1.
    const bool tous = choisit(g, membres, choisis, r);
    for (int i = 0; i < g.nbfichier; ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        const tablefichier& entree = g.bufferf[n];
        // With no names every entry but the sentinels is shown; the flags are all false then and
        // must not be consulted.
        if (estsentinelle(entree) || (!membres.empty() && !choisis[n])) {
            continue;
        }
        const std::string nom = affichable(entree.nomfichier, r.terminalsortie);
        if (o.bavard) {
            // Size in decimal, then position in hexadecimal, then the name.
            std::printf("%10u  %08X  %s\n", static_cast<unsigned>(entree.taille),
                        static_cast<unsigned>(entree.posi), nom.c_str());
        } else {
            std::printf("%s\n", nom.c_str());
        }
    }
    return fin(tous);
}

int extrait(const std::string& archive, const std::vector<std::string>& membres, const options& o,
            const rapport& r) {
    groupelu g;
    if (!ouvre(archive, g, r)) {
        return 1;
    }
    extraction e;
    // The base is the current folder unless -C opens another one. A folder that cannot be opened
    // ends the run before extractgroup is called, so no member has been written.
    e.base = dossiercourant();
    if (o.dossier && !ouvredossierbase(o.dossier, e.base)) {
        std::fprintf(stderr, "Le dossier %s n'existe pas ou n'est pas un dossier !!!\n",
                     montre(o.dossier, r).c_str());
        return 1;
    }
    std::vector<bool> choisis;
    const bool tous = choisit(g, membres, choisis, r);
    ignoredepassement();
    e.chemins = resolutionsysteme();
    e.aparte = true;
    e.remplace = !o.garde;
    // Null stands for no selection, since the flags are all false when no member was named.
    // Otherwise e borrows the local vector, which must outlive the call to extractgroup.
    e.choisis = membres.empty() ? nullptr : &choisis;
    e.erreurs = {stderr, r.terminalerreurs};
    // With -O the members' bytes take standard output, so the names that -v would print there are
    // left out: -O wins over -v.
    if (o.sortiestandard) {
        e.sortiestandard = true;
        e.sortie = sortiebinaire();
    } else if (o.bavard) {
        e.noms = {stdout, r.terminalsortie};
    }
    const bool ecrits = extractgroup(g, e);
    // Only a base opened here for -C is closed; the one from dossiercourant is left alone.
    if (o.dossier) {
        fermedossierbase(e.base);
    }
    // Status 0 needs the extraction to succeed, every named member to exist and the flush to work.
    return fin(ecrits && tous);
}

// The check: one line a finding, then one summary line.
int controle(const std::string& archive, const options& o, const rapport& r) {
    groupelu g;
    std::vector<releveentree> releves;
    // Read directly rather than through ouvre, because a cut directory is a finding for standard
    // output here, and because checkgroup needs the releves gathered during the reading.
    const etatlecture etat = lisgroupe(archive.c_str(), g, &releves);
    const std::string nomarchive = affichable(archive, r.terminalsortie);
    if (etat == etatlecture::inaccessible) {
        std::fprintf(stderr, "Erreur d'acces au fichier %s !!!\n", montre(archive, r).c_str());
        return 1;
    }
    if (etat == etatlecture::tronque) {
        // Tells a file too short for its entry count from one that ends among the entries, where
        // the count is known and can be printed.
        if (g.nbfichier == 0 && g.taille < tailletete) {
            std::printf("Erreur a l'octet %llu : le fichier finit dans son compte d'entrees\n",
                        static_cast<unsigned long long>(g.taille));
        } else {
            // The entries already held come before the cut one, and numbering starts at 1: with 3
            // held out of 5 announced, the line names entry 4 and a count of 5. The byte shown is
            // the file's size, where it ends.
            std::printf("Erreur, entree %zu a l'octet %llu : le fichier finit dans le "
                        "repertoire, qui compte %d entrees\n",
                        g.bufferf.size() + 1, static_cast<unsigned long long>(g.taille),
                        g.nbfichier);
        }
        std::printf("%s : 1 erreur\n", nomarchive.c_str());
        return fin(false);
    }
    unsigned erreurs = 0;
    unsigned remarques = 0;
    for (const constat& c : checkgroup(g.bufferf, releves, g.taille)) {
        (c.erreur ? erreurs : remarques) += 1;
        // Remarks are counted before this test, so those hidden without -v still appear in the
        // summary.
        if (!c.erreur && !o.bavard) {
            continue;
        }
        const char* genre = c.erreur ? "Erreur" : "Remarque";
        const unsigned long long octet = c.octet;
        // sanspos marks a finding tied to no entry; it must be ruled out before c.entree serves as
        // an index into bufferf. The index starts at 0 and is shown from 1, so index 0 prints as
        // entry 1.
        if (c.entree == sanspos) {
            std::printf("%s a l'octet %llu : %s\n", genre, octet, c.texte.c_str());
        } else {
            std::printf("%s, entree %zu \"%s\" a l'octet %llu : %s\n", genre, c.entree + 1,
                        affichable(g.bufferf[c.entree].nomfichier, r.terminalsortie).c_str(), octet,
                        c.texte.c_str());
        }
    }
    // Errors alone decide the status: an archive with nothing but remarks ends with 0.
    if (erreurs > 0) {
        std::printf("%s : %u erreur%s, %u remarque%s\n", nomarchive.c_str(), erreurs,
                    erreurs > 1 ? "s" : "", remarques, remarques > 1 ? "s" : "");
        return fin(false);
    }
    std::printf("%s : aucune erreur, %u fichiers, %u octets", nomarchive.c_str(),
                static_cast<unsigned>(g.nbfichier), static_cast<unsigned>(g.taillet));
    if (remarques > 0) {
        std::printf(", %u remarque%s%s", remarques, remarques > 1 ? "s" : "",
                    o.bavard ? "" : " (montree(s) avec -v)");
    }
    std::printf("\n");
    return fin(true);
}

// Returns the failing status so that litoptions can report and leave in one statement. The option
// passes through montre because it comes from the command line.
int malforme(const char* texte, const std::string& option, const rapport& r) {
    std::fprintf(stderr, "%s%s !!!\n%s", texte, montre(option, r).c_str(), syntaxe);
    return 1;
}

// Reads the options before the archive into o; -1 to go on, or the status to end with.
// Short options may be grouped (-xvk), and -C and -T take the rest of theirs or the next
// argument.
int litoptions(int argc, char** argv, int& i, options& o, const rapport& r) {
    // Repeating a mode is accepted, as in -x --extract, but two different ones are refused. An
    // explicit -c counts as a choice, so -c -t fails although creation is the default.
    const auto choisitmode = [&](mode m, const char* nom) {
        if (o.nommode != nullptr && o.choisi != m) {
            std::fprintf(stderr, "Un seul mode a la fois : %s et %s !!!\n%s", o.nommode, nom,
                         syntaxe);
            return false;
        }
        o.choisi = m;
        o.nommode = nom;
        return true;
    };
    // Stops at the first argument that is no option and leaves i on it. A lone "-" counts as an
    // archive name. What follows the archive is never read as an option: in "-x a -v", -v is a
    // member name.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const std::string option = argv[i];
        // Skipped itself, so that an archive whose name starts with a dash can follow.
        if (option == "--") {
            ++i;
            break;
        }
        if (option.compare(0, 2, "--") == 0) {
            const std::size_t egal = option.find('=');
            // Without '=' egal is npos, and substr then gives the whole option.
            const std::string nom = option.substr(0, egal);
            // For "--directory=out" egal is 11 and the value starts at argv[i] + 12. Without '='
            // the next argument is consumed by advancing i, so this must run once at most, and
            // only for an option that takes a value. The result points into argv because option
            // dies with this turn of the loop, while o keeps the pointer.
            const auto valeur = [&]() -> const char* {
                if (egal != std::string::npos) {
                    return argv[i] + egal + 1;
                }
                return i + 1 < argc ? argv[++i] : nullptr;
            };
            const bool avecvaleur = nom == "--files-from" || nom == "--directory";
            // Tested before the names are compared, so "--list=x" and even "--help=x" are refused
            // as unknown.
            if (egal != std::string::npos && !avecvaleur) {
                return malforme("Option inconnue : ", option, r);
            }
            if (nom == "--help") {
                std::fputs(aide, stdout);
                std::fputs(syntaxe, stdout);
                return 0;
            }
            if (nom == "--version") {
                std::puts("sheaf " SHEAF_VERSION);
                return 0;
            }
            bool bon = true;
            if (nom == "--create") {
                bon = choisitmode(mode::creation, "--create");
            } else if (nom == "--list") {
                bon = choisitmode(mode::liste, "--list");
            } else if (nom == "--extract") {
                bon = choisitmode(mode::extraction, "--extract");
            } else if (nom == "--check") {
                bon = choisitmode(mode::verification, "--check");
            } else if (nom == "--update") {
                bon = choisitmode(mode::miseajour, "--update");
            } else if (nom == "--delete") {
                bon = choisitmode(mode::suppression, "--delete");
            } else if (nom == "--to-stdout") {
                o.sortiestandard = true;
            } else if (nom == "--keep-old-files") {
                o.garde = true;
            } else if (nom == "--verbose") {
                o.bavard = true;
            } else if (avecvaleur) {
                const char* v = valeur();
                if (v == nullptr) {
                    return malforme("Valeur manquante pour l'option ", nom, r);
                }
                if (nom == "--files-from") {
                    o.listes.push_back(v);
                } else {
                    o.dossier = v;
                }
            } else {
                return malforme("Option inconnue : ", option, r);
            }
            if (!bon) {
                return 1;
            }
            continue;
        }
        for (std::size_t k = 1; k < option.size(); ++k) {
            const char lettre = option[k];
            bool bon = true;
            switch (lettre) {
            case 'c':
                bon = choisitmode(mode::creation, "-c");
                break;
            case 't':
                bon = choisitmode(mode::liste, "-t");
                break;
            case 'x':
                bon = choisitmode(mode::extraction, "-x");
                break;
            case 'u':
                bon = choisitmode(mode::miseajour, "-u");
                break;
            case 'd':
                bon = choisitmode(mode::suppression, "-d");
                break;
            case 'O':
                o.sortiestandard = true;
                break;
            case 'k':
                o.garde = true;
                break;
            case 'v':
                o.bavard = true;
                break;
            case 'C':
            case 'T': {
                const char* v = nullptr;
                // In "-xCout" the C is at k = 2, so the value is argv[i] + 3, "out"; in "-xC out"
                // nothing follows the letter and the next argument is taken. Letters after C or T
                // are thus part of the value, never options.
                if (k + 1 < option.size()) {
                    v = argv[i] + k + 1;
                } else if (i + 1 < argc) {
                    v = argv[++i];
                }
                if (v == nullptr) {
                    return malforme("Valeur manquante pour l'option -", std::string(1, lettre), r);
                }
                if (lettre == 'T') {
                    o.listes.push_back(v);
                } else {
                    o.dossier = v;
                }
                // Ends the loop over the letters, since the rest of the group was the value.
                k = option.size();
                break;
            }
            default:
                return malforme("Option inconnue : ", option, r);
            }
            if (!bon) {
                return 1;
            }
        }
    }
    // What each mode takes.
    const bool extraction = o.choisi == mode::extraction;
    const bool paquet = o.choisi == mode::creation || o.choisi == mode::miseajour;
    // Checked once all options are read, so "-C d -x" works as well as "-x -C d". The first misfit
    // in the order -T, -C, -O, -k is named, by its short form even if the long one was given. -v
    // is accepted with every mode.
    const char* horsmode = !o.listes.empty() && !paquet      ? "-T"
                           : o.dossier && !extraction        ? "-C"
                           : o.sortiestandard && !extraction ? "-O"
                           : o.garde && !extraction          ? "-k"
                                                             : nullptr;
    if (horsmode != nullptr) {
        std::fprintf(stderr, "L'option %s ne va pas avec ce mode !!!\n%s", horsmode, syntaxe);
        return 1;
    }
    return -1;
}

} // namespace

// Options come first, then the archive, then operands whose meaning depends on the mode. Whether
// each stream is a terminal is asked once here and handed down in r.
int sheaf(int argc, char** argv) {
    const rapport r{estterminal(stdout), estterminal(stderr)};
    options o;
    int i = 1;
    if (const int status = litoptions(argc, argv, i, o, r); status >= 0) {
        return status;
    }
    if (i >= argc) {
        std::fputs(syntaxe, stderr);
        return 1;
    }
    const std::string archive = argv[i++];
    // Possibly empty. These are member names for -t, -x and -d, and files to pack for -c and -u.
    std::vector<std::string> chemins(argv + i, argv + argc);
    switch (o.choisi) {
    case mode::liste:
        return liste(archive, chemins, o, r);
    case mode::extraction:
        return extrait(archive, chemins, o, r);
    case mode::verification:
        if (!chemins.empty()) {
            std::fputs(syntaxe, stderr);
            return 1;
        }
        return controle(archive, o, r);
    case mode::suppression:
        // Unlike -t and -x, where no name means every member, deletion demands at least one.
        if (chemins.empty()) {
            std::fputs(syntaxe, stderr);
            return 1;
        }
        return supprime(archive, chemins, r);
    case mode::creation:
    case mode::miseajour:
        break;
    }
    // Names from the lists go after those of the command line, list by list in the order given. An
    // unreadable list ends the run before cree or metajour is called.
    for (const std::string& liste : o.listes) {
        if (!lisliste(liste.c_str(), chemins)) {
            std::fprintf(stderr, "Erreur d'acces au fichier %s !!!\n", montre(liste, r).c_str());
            return 1;
        }
    }
    // Tested only now because the lists alone may supply the files.
    if (chemins.empty()) {
        std::fputs(syntaxe, stderr);
        return 1;
    }
    return o.choisi == mode::miseajour ? metajour(archive, chemins, r) : cree(archive, chemins, r);
}

#ifndef SHEAF_NO_MAIN
// Left out when SHEAF_NO_MAIN is defined, so that another program can link sheaf() with its own
// main.
int main(int argc, char** argv) {
    return sheaf(argc, argv);
}
#endif
