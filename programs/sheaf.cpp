// sheaf: packs files into a group file and changes one, and lists, extracts and checks group
// files, all through libsheaf: this file reads the command line and turns the library's
// events and findings into lines.
#include "sheaf.h"
#include "console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#ifndef SHEAF_VERSION
#define SHEAF_VERSION "0"
#endif

namespace {

const char* const syntaxe = "Syntaxe : sheaf [-c] [-T liste]... archive fichier...\n"
                            "          sheaf -u [-T liste]... archive fichier...\n"
                            "          sheaf -d archive membre...\n"
                            "          sheaf -t [-v] archive [membre...]\n"
                            "          sheaf -x [-C dossier] [-O] [-k] [-v] archive [membre...]\n"
                            "          sheaf --check [-v] archive\n"
                            "          sheaf -h | --help | --version\n";

// The one line of usage under a word that is no option: the full lines are in --help.
const char* const syntaxecourte =
    "Syntaxe : sheaf [-c|-u|-d|-t|-x|--check] [option]... archive [nom]... (sheaf --help)\n";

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
    "  -f, --file=ARCHIVE    l'archive, nommee ici plutot qu'a sa place (comme tar -xf)\n"
    "  -C, --directory=DOSSIER  extrait dans DOSSIER plutot que dans le dossier courant\n"
    "  -O, --to-stdout       ecrit les octets des membres sur la sortie standard\n"
    "  -k, --keep-old-files  garde les fichiers qui existent deja\n"
    "      --overlap         extrait aussi les membres dont les donnees en chevauchent d'autres\n"
    "      --check           verifie la forme de l'archive\n"
    "      --no-wait         echoue aussitot si un autre changement tient l'archive\n"
    "      --dereference     packe ce que pointent les liens d'un dossier\n"
    "      --exclude=MOTIF   laisse de cote les membres que MOTIF designe\n"
    "      --ignore-case     motifs et noms sans egard a la casse des lettres ASCII\n"
    "  -v, --verbose         plus de details\n"
    "  -h, --help            cette aide\n"
    "      --version         la version de sheaf\n"
    "\n"
    "Un membre qui contient *, ? ou [ est un motif, qui designe chaque membre dont le nom\n"
    "entier lui correspond.\n"
    "\n";

enum class mode { creation, liste, extraction, verification, miseajour, suppression };

struct options {
    mode choisi = mode::creation;
    std::string nommode; // as given, "" for the default
    std::vector<std::string> listes;
    const char* archive = nullptr; // -f, or nullptr: the first word that is no option
    const char* dossier = nullptr;
    bool sortiestandard = false;
    bool garde = false;
    bool bavard = false;
    bool attendpas = false;
    bool suitliens = false;
    bool casse = false;              // --ignore-case
    bool chevauche = false;          // --overlap
    std::vector<std::string> exclus; // --exclude patterns
};

// Whether names must be made safe to show, on standard output and on standard error.
struct rapport {
    bool terminalsortie;
    bool terminalerreurs;
};

// A member name on standard error.
std::string montre(std::string_view texte, const rapport& r) {
    return affichable(texte, r.terminalerreurs);
}

// A path, or an argument as typed, on standard error.
std::string montrechemin(std::string_view texte, const rapport& r) {
    return montre(textesortie(texte), r);
}

// The line for an archive that cannot be written: with the reason where it lies in the folder
// or the file's permissions rather than in the bytes written.
int echececriture(const std::string& archive, const rapport& r) {
    const int erreur = errno;
    const std::string nom = montrechemin(archive, r);
    if (erreur == EACCES || erreur == EPERM || erreur == EROFS || erreur == ENOENT ||
        erreur == ENOTDIR || erreur == EBUSY) {
        ecris(stderr, "Erreur d'ecriture du fichier %s : %s !!!\n", nom.c_str(), raison(erreur));
    } else {
        ecris(stderr, "Erreur d'ecriture du fichier %s !!!\n", nom.c_str());
    }
    return 1;
}

// The signal that stopped the run, 0 for none; set by the handler alone.
volatile std::sig_atomic_t signalrecu = 0;

extern "C" void surSignal(int numero) {
    signalrecu = numero;
}

std::string dernier(const std::string& chemin) {
    std::size_t coupe = chemin.size();
    while (coupe > 0 && chemin[coupe - 1] != '/'
#ifdef _WIN32
           && chemin[coupe - 1] != '\\'
#endif
    ) {
        --coupe;
    }
    return chemin.substr(coupe);
}

int fin(bool reussi) {
    return std::fflush(stdout) == 0 && reussi ? 0 : 1;
}

// The line for a file that is not a group file, with the rule that it breaks as the check
// words it.
int pasungroupe(const std::string& archive, const rapport& r) {
    std::string regle;
    sheaf_check(
        archive.c_str(),
        [](const sheaf_finding* f, void* c) {
            if (f->code != SHEAF_FINDING_NOT_GROUP_ORDER &&
                f->code != SHEAF_FINDING_NOT_GROUP_PAST_END &&
                f->code != SHEAF_FINDING_NOT_GROUP_EMPTY) {
                return 0;
            }
            *static_cast<std::string*>(c) = f->text;
            return 1;
        },
        &regle);
    // The rule is looked for again by the path: a file replaced meanwhile may break none.
    if (regle.empty()) {
        ecris(stderr, "Le fichier %s n'est pas un fichier group !!!\n",
              montrechemin(archive, r).c_str());
        return 1;
    }
    ecris(stderr, "Le fichier %s n'est pas un fichier group : %s !!!\n",
          montrechemin(archive, r).c_str(), regle.c_str());
    return 1;
}

// Opens the archive for reading, with the message for a file that cannot be read.
sheaf* ouvre(const std::string& archive, const rapport& r) {
    sheaf* a = nullptr;
    const int status = sheaf_open(archive.c_str(), &a);
    if (status == SHEAF_ENOTGROUP) {
        pasungroupe(archive, r);
    } else if (status == SHEAF_ETRUNCATED) {
        ecris(stderr, "Le fichier %s finit dans son repertoire : archive illisible !!!\n",
              montrechemin(archive, r).c_str());
    } else if (status == SHEAF_EINVAL) {
        ecris(stderr, "Le fichier %s n'est pas un fichier ordinaire !!!\n",
              montrechemin(archive, r).c_str());
    } else if (status != SHEAF_OK) {
        ecris(stderr, "Erreur d'acces au fichier %s : %s !!!\n", montrechemin(archive, r).c_str(),
              raison(errno));
    }
    return a;
}

// Whether MEMBER chooses the name: a shell-style pattern when it holds *, ? or [, the exact
// name otherwise; --ignore-case for ASCII letters either way.
bool choisitnom(const std::string& membre, const char* nom, bool casse) {
    if (membre.find_first_of("*?[") != std::string::npos) {
        return sheaf_match(membre.c_str(), nom, casse ? SHEAF_MATCH_IGNORE_CASE : 0) != 0;
    }
    if (!casse) {
        return membre == nom;
    }
    const auto bas = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    std::size_t i = 0;
    for (; i < membre.size() && nom[i] != '\0'; ++i) {
        if (bas(membre[i]) != bas(nom[i])) {
            return false;
        }
    }
    return i == membre.size() && nom[i] == '\0';
}

// Which of n names (nom(i)) the MEMBERs choose, every one when there is none, less those that
// an --exclude pattern matches; false, each MEMBER that chose nothing reported, when one did.
template <typename Nom>
bool choisit(std::size_t n, Nom nom, const std::vector<std::string>& membres, const options& o,
             const rapport& r, std::vector<std::size_t>& choisis) {
    std::vector<bool> pris(n, membres.empty());
    bool tous = true;
    for (const std::string& membre : membres) {
        bool trouve = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (choisitnom(membre, nom(i), o.casse)) {
                pris[i] = true;
                trouve = true;
            }
        }
        if (!trouve) {
            ecris(stderr, "Membre absent de l'archive : %s !!!\n", montre(membre, r).c_str());
            tous = false;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (const std::string& exclu : o.exclus) {
            pris[i] = pris[i] && !choisitnom(exclu, nom(i), o.casse);
        }
        if (pris[i]) {
            choisis.push_back(i);
        }
    }
    return tous;
}

// The same over an archive's members.
bool choisit(const sheaf* a, const std::vector<std::string>& membres, const options& o,
             const rapport& r, std::vector<std::size_t>& choisis) {
    return choisit(
        sheaf_count(a),
        [a](std::size_t i) {
            sheaf_member m;
            sheaf_member_at(a, i, &m);
            return m.name;
        },
        membres, o, r, choisis);
}

int liste(const std::string& archive, const std::vector<std::string>& membres, const options& o,
          const rapport& r) {
    sheaf* a = ouvre(archive, r);
    if (!a) {
        return 1;
    }
    std::vector<size_t> choisis;
    bool tous = choisit(a, membres, o, r, choisis);
    for (const std::size_t i : choisis) {
        sheaf_member m;
        sheaf_member_at(a, i, &m);
        const std::string nom = affichable(m.name, r.terminalsortie);
        if (o.bavard) {
            ecris(stdout, "%10u  %08X  %s\n", static_cast<unsigned>(m.size),
                  static_cast<unsigned>(m.offset), nom.c_str());
        } else {
            ecris(stdout, "%s\n", nom.c_str());
        }
        // An archive that ends early is not listed as healthy, as tar does.
        if (m.present < m.size) {
            std::fflush(stdout);
            ecris(stderr, "Fichier %s tronque : %u octets sur %u !!!\n", montre(m.name, r).c_str(),
                  static_cast<unsigned>(m.present), static_cast<unsigned>(m.size));
            tous = false;
        }
    }
    sheaf_close(a);
    return fin(tous);
}

struct suivi {
    const rapport& r;
    bool bavard;
};

int evenementextraction(const sheaf_event* e, void* contexte) {
    const suivi& s = *static_cast<const suivi*>(contexte);
    const std::string nom = montre(e->name, s.r);
    switch (e->kind) {
    case SHEAF_EVENT_WRITTEN:
        if (s.bavard) {
            ecris(stdout, "%s\n", affichable(e->name, s.r.terminalsortie).c_str());
        }
        break;
    case SHEAF_EVENT_KEPT:
        ecris(stderr, "Le fichier %s existe deja, il est garde !!!\n", nom.c_str());
        break;
    case SHEAF_EVENT_REFUSED:
        if (e->status == SHEAF_EDAMAGED) {
            ecris(stderr,
                  "Les donnees du membre %s chevauchent celles d'un autre membre : il "
                  "n'est pas extrait (--overlap pour l'extraire) !!!\n",
                  nom.c_str());
            break;
        }
        ecris(stderr, "Erreur d'ecriture du fichier %s !!!\n", nom.c_str());
        break;
    case SHEAF_EVENT_FAILED:
        ecris(stderr, "Erreur d'ecriture du fichier %s !!!\n", nom.c_str());
        break;
    case SHEAF_EVENT_TRUNCATED:
        // A cut member is named by this line alone, -v or not: it was not written whole.
        ecris(stderr, "Fichier %s tronque : %u octets sur %u !!!\n", nom.c_str(),
              static_cast<unsigned>(e->written), static_cast<unsigned>(e->size));
        break;
    default:
        break;
    }
    return 0;
}

int extrait(const std::string& archive, const std::vector<std::string>& membres, const options& o,
            const rapport& r) {
    sheaf* a = ouvre(archive, r);
    if (!a) {
        return 1;
    }
    sheaf_extract_options x{};
    x.directory = o.dossier;
    if (o.dossier && !o.sortiestandard) {
        // Nothing chosen: only the folder is opened, so that a missing one is told first.
        const size_t aucun = 0;
        x.members = &aucun;
        if (sheaf_extract(a, &x, nullptr, nullptr) != SHEAF_OK) {
            ecris(stderr, "Le dossier %s n'existe pas ou n'est pas un dossier !!!\n",
                  montrechemin(o.dossier, r).c_str());
            sheaf_close(a);
            return 1;
        }
    }
    std::vector<size_t> choisis;
    const bool tous = choisit(a, membres, o, r, choisis);
    const bool chacun = membres.empty() && o.exclus.empty();
    x.members = chacun ? nullptr : choisis.data();
    x.nmembers = choisis.size();
    x.flags = (o.garde ? SHEAF_KEEP : 0) | (o.chevauche ? SHEAF_OVERLAP : 0);
    if (o.sortiestandard) {
        std::fflush(stdout);
        x.flags |= SHEAF_TO_FD;
        x.fd = 1;
    }
    x.stop = &signalrecu;
    suivi s{r, o.bavard && !o.sortiestandard};
    const int status =
        chacun || !choisis.empty() ? sheaf_extract(a, &x, evenementextraction, &s) : SHEAF_OK;
    sheaf_close(a);
    return fin(status == SHEAF_OK && tous);
}

struct releve {
    const rapport& r;
    bool bavard;
    unsigned erreurs = 0;
    unsigned remarques = 0;
    bool coupe = false;
    bool pasgroupe = false; // the findings are the rules that a file other than a group file breaks
};

int constat(const sheaf_finding* f, void* contexte) {
    releve& v = *static_cast<releve*>(contexte);
    (f->error ? v.erreurs : v.remarques) += 1;
    v.coupe =
        v.coupe || f->code == SHEAF_FINDING_CUT_COUNT || f->code == SHEAF_FINDING_CUT_DIRECTORY;
    v.pasgroupe = v.pasgroupe || f->code == SHEAF_FINDING_NOT_GROUP_ORDER ||
                  f->code == SHEAF_FINDING_NOT_GROUP_PAST_END ||
                  f->code == SHEAF_FINDING_NOT_GROUP_EMPTY;
    if (!f->error && !v.bavard) {
        return 0;
    }
    const char* genre = f->error ? "Erreur" : "Remarque";
    const unsigned long long octet = f->byte;
    if (f->entry == SIZE_MAX) {
        ecris(stdout, "%s a l'octet %llu : %s\n", genre, octet, f->text);
    } else if (f->name == nullptr) {
        ecris(stdout, "%s, entree %zu a l'octet %llu : %s\n", genre, f->entry + 1, octet, f->text);
    } else {
        ecris(stdout, "%s, entree %zu \"%s\" a l'octet %llu : %s\n", genre, f->entry + 1,
              affichable(f->name, v.r.terminalsortie).c_str(), octet, f->text);
    }
    return 0;
}

// The check: one line a finding, then one summary line.
int controle(const std::string& archive, const options& o, const rapport& r) {
    releve v{r, o.bavard};
    sheaf_info info{};
    const int status = sheaf_check_info(archive.c_str(), constat, &v, &info);
    if (status == SHEAF_EINVAL) {
        ecris(stderr, "Le fichier %s n'est pas un fichier ordinaire !!!\n",
              montrechemin(archive, r).c_str());
        return 1;
    }
    if (status < 0) {
        ecris(stderr, "Erreur d'acces au fichier %s : %s !!!\n", montrechemin(archive, r).c_str(),
              raison(errno));
        return 1;
    }
    const std::string nomarchive = affichable(textesortie(archive), r.terminalsortie);
    if (v.coupe) {
        ecris(stdout, "%s : 1 erreur\n", nomarchive.c_str());
        return fin(false);
    }
    if (v.pasgroupe) {
        ecris(stdout, "%s n'est pas un fichier group : %u erreur%s\n", nomarchive.c_str(),
              v.erreurs, v.erreurs > 1 ? "s" : "");
        return fin(false);
    }
    if (v.erreurs > 0) {
        ecris(stdout, "%s : %u erreur%s, %u remarque%s\n", nomarchive.c_str(), v.erreurs,
              v.erreurs > 1 ? "s" : "", v.remarques, v.remarques > 1 ? "s" : "");
        return fin(false);
    }
    ecris(stdout, "%s : aucune erreur, %u fichiers, %u octets", nomarchive.c_str(),
          static_cast<unsigned>(info.counted), static_cast<unsigned>(info.total));
    if (v.remarques > 0) {
        ecris(stdout, ", %u remarque%s%s", v.remarques, v.remarques > 1 ? "s" : "",
              o.bavard ? "" : " (montree(s) avec -v)");
    }
    ecris(stdout, "\n");
    return fin(true);
}

// ---- Changes -------------------------------------------------------------------------------

// Adds the lines of a list to chemins: LF or CR LF ends a line, empty lines are skipped,
// nothing else is trimmed. The list is read whole first, as its encoding is decided for the
// whole of it (texteliste). false for a list that cannot be read, or that holds a zero byte in
// a line.
bool lisliste(const char* liste, std::vector<std::string>& chemins) {
    const bool entree = std::strcmp(liste, "-") == 0;
#ifdef _WIN32
    // Standard input in bytes: in text mode a 0x1A in a UTF-16 list would end it.
    if (entree) {
        _setmode(_fileno(stdin), _O_BINARY);
    }
    std::FILE* flux = entree ? stdin : _wfopen(long_path(liste).c_str(), L"rb");
#else
    std::FILE* flux = entree ? stdin : std::fopen(liste, "rb");
#endif
    if (flux == nullptr) {
        return false;
    }
    std::string octets;
    char tampon[65536];
    for (std::size_t n; (n = std::fread(tampon, 1, sizeof tampon, flux)) > 0;) {
        octets.append(tampon, n);
    }
    const bool lu = !std::ferror(flux);
    if (!entree) {
        std::fclose(flux);
    }
    const std::string texte = texteliste(std::move(octets));
    for (std::size_t debut = 0; debut < texte.size();) {
        std::size_t fin = texte.find('\n', debut);
        if (fin == std::string::npos) {
            fin = texte.size();
        }
        std::string ligne = texte.substr(debut, fin - debut);
        // A path ends at its first zero byte: "a\0b" would pack a, which the list does not name.
        if (ligne.find('\0') != std::string::npos) {
            return false;
        }
        if (!ligne.empty() && ligne.back() == '\r') {
            ligne.pop_back();
        }
        if (!ligne.empty()) {
            chemins.push_back(std::move(ligne));
        }
        debut = fin + 1;
    }
    return lu;
}

// One line of the report: VERBE fichier NAME, its position and its size.
void ligne(const char* verbe, const char* nom, std::uint32_t posi, std::uint32_t taille,
           const rapport& r) {
    ecris(stdout, "%s fichier %s\tPosition: %X\tTaille: %u octets\n", verbe,
          affichable(nom, r.terminalsortie).c_str(), static_cast<unsigned>(posi),
          static_cast<unsigned>(taille));
}

int refuse(const char* format, const std::string& a, const std::string& b = "",
           const std::string& c = "") {
    ecris(stderr, format, a.c_str(), b.c_str(), c.c_str());
    return 1;
}

// The line for a change that cannot start.
int refusedition(int status, const std::string& archive, bool creation, const rapport& r) {
    const std::string nom = montrechemin(archive, r);
    if (status == SHEAF_ESTOPPED) {
        // A signal ended the wait for the lock: the run ends by it, having changed nothing.
        return 1;
    }
    if (status == SHEAF_EBUSY) {
        return refuse("L'archive %s est en cours de changement par un autre programme !!!\n", nom);
    }
    if (creation) {
        if (status == SHEAF_EINVAL) {
            return refuse("Erreur d'ecriture du fichier %s : ce n'est pas un fichier ordinaire "
                          "!!!\n",
                          nom);
        }
        return echececriture(archive, r);
    }
    if (status == SHEAF_EINVAL) {
        return refuse("Le fichier %s n'est pas un fichier ordinaire !!!\n", nom);
    }
    if (status == SHEAF_ESYSTEM) {
        // A missing archive, or one that the user may not write, which a change would.
        const int erreur = errno;
        std::string pourquoi = raison(erreur);
        if (erreur == ENOENT) {
            pourquoi += " (-c en cree une)";
        }
        return refuse("Erreur d'acces au fichier %s : %s !!!\n", nom, pourquoi);
    }
    if (status == SHEAF_ENOTGROUP) {
        return pasungroupe(archive, r);
    }
    if (status == SHEAF_EDAMAGED || status == SHEAF_ETRUNCATED) {
        // The first error, as --check words it.
        std::string texte = "le fichier finit dans son compte ou son repertoire";
        if (status == SHEAF_EDAMAGED) {
            sheaf_check(
                archive.c_str(),
                [](const sheaf_finding* f, void* c) {
                    if (!f->error) {
                        return 0;
                    }
                    std::string& t = *static_cast<std::string*>(c);
                    t = f->entry == SIZE_MAX
                            ? std::string(f->text)
                            : "entree " + std::to_string(f->entry + 1) + ", " + f->text;
                    return 1;
                },
                &texte);
        }
        return refuse("L'archive %s n'est pas bien formee (%s) : voir sheaf --check %s !!!\n", nom,
                      texte, nom);
    }
    return refuse("Erreur d'acces au fichier %s !!!\n", nom);
}

// The line for a file that cannot be added.
int refuseajout(int status, sheaf_writer* w, const std::string& chemin, std::size_t reste,
                bool creation, const rapport& r) {
    const char* echoue = sheaf_writer_failed_path(w);
    const std::string fichier = echoue ? echoue : chemin;
    const int erreur = errno;
    switch (status) {
    case SHEAF_ENAME: {
        const std::string texte = dernier(fichier);
        std::string nom(texte.size() + 1, '\0');
        const char* pourquoi = sheaf_name_from_text(texte.c_str(), nom.data(), nom.size()) < 0
                                   ? "pas de forme exacte dans la page de code des archives"
                                   : sheaf_name_refusal(nom.c_str());
        return refuse("Nom de membre refuse pour le fichier %s : %s !!!\n",
                      montrechemin(fichier, r), pourquoi ? pourquoi : "");
    }
    case SHEAF_EEXIST: {
        const char* premier = sheaf_writer_first_path(w);
        return refuse("Nom de membre en double : %s (fichiers %s et %s) !!!\n",
                      montrechemin(dernier(fichier), r), montrechemin(premier ? premier : "", r),
                      montrechemin(fichier, r));
    }
    case SHEAF_ESELF:
        return refuse("Le fichier %s est l'archive elle-meme !!!\n", montrechemin(fichier, r));
    case SHEAF_ETOOBIG:
        if (sheaf_writer_count(w) >= SHEAF_MEMBERS_MAX) {
            return refuse("Trop de fichiers : %s pour 65534 au plus !!!\n",
                          std::to_string(sheaf_writer_count(w) + reste));
        }
        if (creation) {
            return refuse("Archive trop grande : avec le fichier %s, les donnees finiraient "
                          "apres l'octet 4294967295 !!!\n",
                          montrechemin(fichier, r));
        }
        return refuse("Archive trop grande : les donnees finiraient apres l'octet 4294967295 "
                      "!!!\n",
                      "");
    case SHEAF_EINVAL:
        if (erreur == EISDIR || erreur == ELOOP) {
            return refuse(erreur == EISDIR ? "Le dossier %s contient le dossier %s : une archive "
                                             "ne tient pas de dossier !!!\n"
                                           : "Le dossier %s contient le lien %s : une archive "
                                             "ne tient que des fichiers du dossier !!!\n",
                          montrechemin(chemin, r), montrechemin(dernier(fichier), r));
        }
        return refuse("Le fichier %s n'est pas un fichier ordinaire !!!\n",
                      montrechemin(fichier, r));
    default:
        return refuse("Erreur d'acces au fichier %s : %s !!!\n", montrechemin(fichier, r),
                      raison(erreur));
    }
}

struct bilan {
    const rapport& r;
    int echec = 0; // the status of an added file that failed
};

int evenementchange(const sheaf_event* e, void* contexte) {
    bilan& b = *static_cast<bilan*>(contexte);
    switch (e->kind) {
    case SHEAF_EVENT_ADDED:
        ligne("Ajout", e->name, e->offset, e->size, b.r);
        break;
    case SHEAF_EVENT_REPLACED:
        ligne("Remplacement", e->name, e->offset, e->size, b.r);
        break;
    case SHEAF_EVENT_REMOVED:
        ligne("Suppression", e->name, e->offset, e->size, b.r);
        break;
    case SHEAF_EVENT_FAILED:
        b.echec = e->status;
        if (e->status == SHEAF_ESYSTEM) {
            refuse("Erreur d'acces au fichier %s : %s !!!\n", montrechemin(e->name, b.r),
                   raison(e->error));
        } else {
            refuse("Le fichier %s a change pendant l'ajout !!!\n", montrechemin(e->name, b.r));
        }
        break;
    default:
        break;
    }
    return 0;
}

int existedeja(const std::string& archive, const rapport& r) {
    return refuse("L'archive %s existe deja : -c pour la remplacer, -u pour y ajouter !!!\n",
                  montrechemin(archive, r));
}

// Writes the change, then the totals line.
int valide(sheaf_writer* w, const std::string& archive, const rapport& r) {
    const std::size_t compte = sheaf_writer_count(w);
    const std::uint64_t total = sheaf_writer_total(w);
    bilan b{r};
    const int status = sheaf_commit(w, evenementchange, &b);
    if (status == SHEAF_EEXIST) {
        // Another run made the archive while this one packed: it is kept.
        return existedeja(archive, r);
    }
    if (status != SHEAF_OK) {
        if (b.echec == 0 && status != SHEAF_ESTOPPED) {
            echececriture(archive, r);
        }
        return 1;
    }
    ecris(stdout, "\nTotal:%u fichiers \t%u octets \n", static_cast<unsigned>(compte),
          static_cast<unsigned>(total));
    if (fin(true) != 0) {
        // The change is made: the status must not let it pass for one that was not.
        ecris(stderr, "L'archive %s a ete changee, mais son rapport n'a pas pu etre ecrit !!!\n",
              montrechemin(archive, r).c_str());
        return 1;
    }
    return 0;
}

int ajoute(const std::string& archive, const std::vector<std::string>& chemins, bool creation,
           const options& o, const rapport& r) {
    if (chemins.size() > SHEAF_MEMBERS_MAX) {
        return refuse("Trop de fichiers : %s pour 65534 au plus !!!\n",
                      std::to_string(chemins.size()));
    }
    sheaf_writer* w = nullptr;
    // Without a mode, an archive already there is kept: which of the two to do is the user's
    // to say, as tar asks.
    const bool sansmode = creation && o.nommode.empty();
    const int flags = (creation ? SHEAF_CREATE : 0) | (sansmode ? SHEAF_EXCLUSIVE : 0) |
                      (o.attendpas ? SHEAF_NO_WAIT : 0) | (o.suitliens ? SHEAF_DEREFERENCE : 0);
    const int status = sheaf_edit_stop_on(archive.c_str(), flags, &signalrecu, &w);
    if (status == SHEAF_EEXIST && sansmode) {
        return existedeja(archive, r);
    }
    if (status != SHEAF_OK) {
        return refusedition(status, archive, creation, r);
    }
    for (std::size_t i = 0; i < chemins.size(); ++i) {
        if (signalrecu != 0) {
            sheaf_discard(w);
            return 1;
        }
        const int ajout = sheaf_add_file(w, chemins[i].c_str());
        if (ajout != SHEAF_OK) {
            refuseajout(ajout, w, chemins[i], chemins.size() - i, creation, r);
            sheaf_discard(w);
            return 1;
        }
    }
    if (sheaf_writer_count(w) == 0) {
        sheaf_discard(w);
        return refuse("Aucun fichier a ajouter : les dossiers donnes sont vides !!!\n", "");
    }
    return valide(w, archive, r);
}

int supprime(const std::string& archive, const std::vector<std::string>& membres, const options& o,
             const rapport& r) {
    sheaf_writer* w = nullptr;
    const int status =
        sheaf_edit_stop_on(archive.c_str(), o.attendpas ? SHEAF_NO_WAIT : 0, &signalrecu, &w);
    if (status != SHEAF_OK) {
        return refusedition(status, archive, false, r);
    }
    // The names chosen among the members of the archive as it stands under the lock.
    std::size_t n = 0;
    while (sheaf_writer_name_at(w, n)) {
        ++n;
    }
    std::vector<std::size_t> choisis;
    const bool tous = choisit(
        n, [w](std::size_t i) { return sheaf_writer_name_at(w, i); }, membres, o, r, choisis);
    std::vector<std::string> noms;
    for (const std::size_t i : choisis) {
        noms.emplace_back(sheaf_writer_name_at(w, i));
    }
    for (const std::string& nom : noms) {
        sheaf_remove(w, nom.c_str());
    }
    if (!tous) {
        sheaf_discard(w);
        return 1;
    }
    return valide(w, archive, r);
}

int malforme(const char* texte, const std::string& option, const rapport& r) {
    ecris(stderr, "%s%s !!!\n%s", texte, montrechemin(option, r).c_str(), syntaxe);
    return 1;
}

// How many one-byte edits (an insertion, a removal, a change, two neighbours swapped) turn a
// into b: lsit and list are one apart.
std::size_t ecart(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// A long option that getopt did not take, as typed (--lsit, --ex, --lsit=x): said in one line
// with the options meant, those it begins when it begins several, or else the nearest one,
// then the one line of usage.
int inconnue(const std::string& mot, const option* longues, const rapport& r) {
    const std::string nom = mot.substr(2, mot.find('=') - 2);
    std::vector<std::string> debut;
    std::string proche;
    std::size_t meilleur = 3; // farther than two edits is no longer a slip
    for (const option* o = longues; o->name != nullptr; ++o) {
        if (!nom.empty() && std::strncmp(o->name, nom.c_str(), nom.size()) == 0) {
            debut.push_back(std::string("--") + o->name);
        }
        // A length that differs by more than the edits allowed cannot be near.
        const std::size_t longueur = std::strlen(o->name);
        if (nom.size() > longueur + meilleur || longueur > nom.size() + meilleur) {
            continue;
        }
        const std::size_t e = ecart(nom, o->name);
        if (e < meilleur && e < nom.size()) {
            meilleur = e;
            proche = std::string("--") + o->name;
        }
    }
    const std::string montre = montrechemin(mot, r);
    if (meilleur == 0) {
        // Known, but given a value that it does not take.
        std::fprintf(stderr, "L'option %s ne prend pas de valeur : %s !!!\n%s", proche.c_str(),
                     montre.c_str(), syntaxecourte);
    } else if (debut.size() > 1) {
        std::string choix = debut[0];
        for (std::size_t i = 1; i < debut.size(); ++i) {
            choix += (i + 1 == debut.size() ? " ou " : ", ") + debut[i];
        }
        std::fprintf(stderr, "Option ambigue : %s (%s ?) !!!\n%s", montre.c_str(), choix.c_str(),
                     syntaxecourte);
    } else if (!proche.empty()) {
        std::fprintf(stderr, "Option inconnue : %s (%s ?) !!!\n%s", montre.c_str(), proche.c_str(),
                     syntaxecourte);
    } else {
        std::fprintf(stderr, "Option inconnue : %s !!!\n%s", montre.c_str(), syntaxecourte);
    }
    return 1;
}

enum : int {
    optcheck = 1000,
    opthelp,
    optversion,
    optnowait,
    optdereference,
    optexclude,
    optignorecase,
    optoverlap
};

// Reads the options, wherever they stand, into o; -1 to go on, or the status to end with.
int litoptions(int argc, char** argv, options& o, const rapport& r) {
    static const option longues[] = {
        {"create", no_argument, nullptr, 'c'},
        {"update", no_argument, nullptr, 'u'},
        {"delete", no_argument, nullptr, 'd'},
        {"list", no_argument, nullptr, 't'},
        {"extract", no_argument, nullptr, 'x'},
        {"check", no_argument, nullptr, optcheck},
        {"files-from", required_argument, nullptr, 'T'},
        {"directory", required_argument, nullptr, 'C'},
        {"file", required_argument, nullptr, 'f'},
        {"to-stdout", no_argument, nullptr, 'O'},
        {"keep-old-files", no_argument, nullptr, 'k'},
        {"verbose", no_argument, nullptr, 'v'},
        {"no-wait", no_argument, nullptr, optnowait},
        {"dereference", no_argument, nullptr, optdereference},
        {"exclude", required_argument, nullptr, optexclude},
        {"ignore-case", no_argument, nullptr, optignorecase},
        {"overlap", no_argument, nullptr, optoverlap},
        {"help", no_argument, nullptr, opthelp},
        {"version", no_argument, nullptr, optversion},
        {nullptr, 0, nullptr, 0},
    };
    static const char lettres[] = ":cudtxf:C:T:Okvh";
    static const char* const courtes = lettres + 1;
    opterr = 0;
    for (;;) {
        int indice = -1;
        const int c = getopt_long(argc, argv, lettres, longues, &indice);
        if (c == -1) {
            break;
        }
        const std::string ecrit =
            indice >= 0 ? std::string("--") + longues[indice].name : std::string("-") + char(c);
        const auto choisitmode = [&](mode m) {
            if (!o.nommode.empty() && o.choisi != m) {
                std::fprintf(stderr, "Un seul mode a la fois : %s et %s !!!\n%s", o.nommode.c_str(),
                             ecrit.c_str(), syntaxe);
                return false;
            }
            o.choisi = m;
            o.nommode = ecrit;
            return true;
        };
        bool bon = true;
        switch (c) {
        case 'c':
            bon = choisitmode(mode::creation);
            break;
        case 'u':
            bon = choisitmode(mode::miseajour);
            break;
        case 'd':
            bon = choisitmode(mode::suppression);
            break;
        case 't':
            bon = choisitmode(mode::liste);
            break;
        case 'x':
            bon = choisitmode(mode::extraction);
            break;
        case optcheck:
            bon = choisitmode(mode::verification);
            break;
        case 'T':
            o.listes.push_back(optarg);
            break;
        case 'f':
            if (o.archive != nullptr) {
                std::fprintf(stderr, "Une seule archive a la fois : %s et %s !!!\n%s",
                             montrechemin(o.archive, r).c_str(), montrechemin(optarg, r).c_str(),
                             syntaxe);
                return 1;
            }
            o.archive = optarg;
            break;
        case 'C':
            o.dossier = optarg;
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
        case optnowait:
            o.attendpas = true;
            break;
        case optdereference:
            o.suitliens = true;
            break;
        case optexclude:
            o.exclus.emplace_back(optarg);
            break;
        case optignorecase:
            o.casse = true;
            break;
        case optoverlap:
            o.chevauche = true;
            break;
        case 'h':
        case opthelp:
            std::fputs(aide, stdout);
            std::fputs(syntaxe, stdout);
            return fin(true);
        case optversion:
            std::puts("sheaf " SHEAF_VERSION);
            return fin(true);
        case ':':
            // The word of a long option is behind optind, wherever getopt moved it to. A value
            // given to one that takes none comes here from some getopts (MinGW's, the BSDs').
            if (std::strncmp(argv[optind - 1], "--", 2) == 0 &&
                std::strchr(argv[optind - 1], '=') != nullptr) {
                return inconnue(argv[optind - 1], longues, r);
            }
            if (std::strncmp(argv[optind - 1], "--", 2) == 0) {
                return malforme("Valeur manquante pour l'option ", argv[optind - 1], r);
            }
            return malforme("Valeur manquante pour l'option -", std::string(1, char(optopt)), r);
        default:
            // A long option (unknown, ambiguous, or a known one given a value it does not take:
            // getopt names the known ones, short letters among them, in optopt), or else a
            // short letter that no option has.
            if (optopt == 0 || optopt >= optcheck ||
                (optopt > 0 && std::strchr(courtes, optopt) != nullptr)) {
                return inconnue(argv[optind - 1], longues, r);
            }
            std::fprintf(stderr, "Option inconnue : -%s !!!\n%s",
                         montrechemin(std::string(1, char(optopt)), r).c_str(), syntaxecourte);
            return 1;
        }
        if (!bon) {
            return 1;
        }
    }
    // What each mode takes.
    const bool extraction = o.choisi == mode::extraction;
    const bool paquet = o.choisi == mode::creation || o.choisi == mode::miseajour;
    const bool choix = o.choisi == mode::liste || extraction || o.choisi == mode::suppression;
    const char* horsmode = !o.listes.empty() && !paquet      ? "-T"
                           : !o.exclus.empty() && !choix     ? "--exclude"
                           : o.dossier && !extraction        ? "-C"
                           : o.sortiestandard && !extraction ? "-O"
                           : o.garde && !extraction          ? "-k"
                           : o.chevauche && !extraction      ? "--overlap"
                                                             : nullptr;
    if (horsmode != nullptr) {
        std::fprintf(stderr, "L'option %s ne va pas avec ce mode !!!\n%s", horsmode, syntaxe);
        return 1;
    }
    return -1;
}

// The member names and patterns as typed, in the archive's bytes; false, each one that has no
// exact form there reported, when one has not: no member can bear it, and a near one would
// choose another.
bool nomsmembres(std::vector<std::string>& textes, const rapport& r) {
    bool tous = true;
    for (std::string& texte : textes) {
        std::string nom(texte.size() + 1, '\0');
        const int n = sheaf_name_from_text(texte.c_str(), nom.data(), nom.size());
        if (n < 0) {
            ecris(stderr,
                  "Le nom %s n'a pas de forme exacte dans la page de code des archives !!!\n",
                  montrechemin(texte, r).c_str());
            tous = false;
            continue;
        }
        nom.resize(static_cast<std::size_t>(n));
        texte = nom;
    }
    return tous;
}

// One run, from the command line to its status.
int lance(int argc, char** argv) {
    const rapport r{estterminal(stdout), estterminal(stderr)};
    options o;
    if (const int status = litoptions(argc, argv, o, r); status >= 0) {
        return status;
    }
    int i = optind;
    if (o.archive == nullptr && i >= argc) {
        std::fputs(syntaxe, stderr);
        return 1;
    }
    // Named by -f, as tar takes it, or else the first word that is no option.
    const std::string archive = o.archive != nullptr ? o.archive : argv[i++];
    std::vector<std::string> chemins(argv + i, argv + argc);
    const bool parnom =
        o.choisi == mode::liste || o.choisi == mode::extraction || o.choisi == mode::suppression;
    if (!nomsmembres(o.exclus, r) || (parnom && !nomsmembres(chemins, r))) {
        return 1;
    }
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
        if (chemins.empty()) {
            std::fprintf(stderr, "Il manque les membres a retirer !!!\n%s", syntaxe);
            return 1;
        }
        return supprime(archive, chemins, o, r);
    case mode::creation:
    case mode::miseajour:
        break;
    }
    for (const std::string& liste : o.listes) {
        if (!lisliste(liste.c_str(), chemins)) {
            ecris(stderr, "Erreur d'acces au fichier %s !!!\n", montrechemin(liste, r).c_str());
            return 1;
        }
    }
    if (chemins.empty()) {
        // No mode and no file: an archive there was more likely meant to be read.
        sheaf* a = nullptr;
        if (o.nommode.empty() && sheaf_open(archive.c_str(), &a) == SHEAF_OK) {
            sheaf_close(a);
            return refuse("L'archive %s existe deja : -t pour la lister, -x pour l'extraire, -c "
                          "pour la remplacer, -u pour y ajouter !!!\n",
                          montrechemin(archive, r));
        }
        std::fprintf(stderr, "Il manque les fichiers a packer !!!\n%s", syntaxe);
        return 1;
    }
    return ajoute(archive, chemins, o.choisi == mode::creation, o, r);
}

// The run's status, or, when a signal stopped it once it had removed what it was writing
// aside, the end that the signal itself gives.
int termine(int status) {
    if (signalrecu != 0) {
        const int numero = signalrecu;
        std::fflush(stdout);
        std::signal(numero, SIG_DFL);
        std::raise(numero);
        return 128 + numero;
    }
    return status;
}

int principal(int argc, char** argv) {
#ifdef SIGXFSZ
    // A write past the file size limit then fails and is reported, instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // These end the run too, but only once the library has removed what it was writing aside.
    for (const int numero : {
             SIGINT,
             SIGTERM,
#ifdef SIGHUP
             SIGHUP,
#endif
#ifdef SIGBREAK
             SIGBREAK,
#endif
         }) {
        std::signal(numero, surSignal);
    }
    return termine(lance(argc, argv));
}

} // namespace

POINTDENTREE(principal)
