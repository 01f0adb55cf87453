// sheaf: packs files into a well-formed group file, and lists, extracts and checks group
// files with the same reading as unsheaf. Packing runs every check that needs no file data
// before a byte is written; the archive is written beside its final place and renamed onto it
// only when complete and on the disk, so a failure leaves an existing archive as it was.
#include "sheaf.h"

#include "extraction.h"
#include "group/groupcheck.h"
#include "group/groupwriter.h"
#include "names.h"
#include "system/system.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifndef SHEAF_VERSION
#define SHEAF_VERSION "0"
#endif

namespace {

const char* const syntaxe = "Syntaxe : sheaf [-c] [-T liste]... archive fichier...\n"
                            "         sheaf -u [-T liste]... archive fichier...\n"
                            "         sheaf -d archive membre...\n"
                            "         sheaf -t [-v] archive [membre...]\n"
                            "         sheaf -x [-C dossier] [-O] [-k] [-v] archive [membre...]\n"
                            "         sheaf --check [-v] archive\n"
                            "         sheaf --help | --version\n";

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

// A member of the archive to write: a file, or a member of the archive being changed.
struct aajouter {
    std::string chemin; // as given; "" for a member kept from the old archive
    std::string nom;    // the member name: the path's last component
    std::uint64_t taille = 0;
    std::uint32_t posi = 0; // a kept member's offset in the old archive
};

// Whether names must be made safe to show, on standard output and on standard error.
struct rapport {
    bool terminalsortie;
    bool terminalerreurs;
};

std::string montre(std::string_view texte, const rapport& r) {
    return affichable(texte, r.terminalerreurs);
}

// Adds the lines of a list to chemins: LF or CR LF ends a line, empty lines are skipped,
// nothing else is trimmed.
bool lisliste(const char* liste, std::vector<std::string>& chemins) {
    std::FILE* flux = std::strcmp(liste, "-") == 0 ? stdin : std::fopen(liste, "rb");
    if (flux == nullptr) {
        return false;
    }
    std::string ligne;
    const auto termine = [&] {
        if (!ligne.empty() && ligne.back() == '\r') {
            ligne.pop_back();
        }
        if (!ligne.empty()) {
            chemins.push_back(ligne);
        }
        ligne.clear();
    };
    for (int c; (c = std::getc(flux)) != EOF;) {
        if (c == '\n') {
            termine();
        } else {
            ligne += static_cast<char>(c);
        }
    }
    termine();
    const bool lu = !std::ferror(flux);
    if (flux != stdin) {
        std::fclose(flux);
    }
    return lu;
}

int refuse(const std::string& message) {
    std::fputs(message.c_str(), stderr);
    return 1;
}

// The checks that need no data: names, count, kinds, sizes and the archive's own identity.
int verifie(const std::string& archive, std::vector<aajouter>& fichiers, const rapport& r) {
    if (fichiers.size() > membresmax) {
        return refuse("Trop de fichiers : " + std::to_string(fichiers.size()) +
                      " pour 65534 au plus !!!\n");
    }
    etatfichier etatarchive;
    const bool archiveexiste = etatchemin(archive.c_str(), etatarchive) == nullptr;
    if (archiveexiste && !etatarchive.ordinaire) {
        return refuse("Erreur d'ecriture du fichier " + montre(archive, r) +
                      " : ce n'est pas un fichier ordinaire !!!\n");
    }
    std::unordered_map<std::string_view, const aajouter*> noms;
    std::uint64_t fin = debutdonnees(fichiers.size());
    for (aajouter& f : fichiers) {
        const std::string chemin = montre(f.chemin, r);
        if (const char* pourquoi = nomrefusepaquet(f.nom)) {
            return refuse("Nom de membre refuse pour le fichier " + chemin + " : " + pourquoi +
                          " !!!\n");
        }
        const auto [deja, nouveau] = noms.emplace(f.nom, &f);
        if (!nouveau) {
            return refuse("Nom de membre en double : " + montre(f.nom, r) + " (fichiers " +
                          montre(deja->second->chemin, r) + " et " + chemin + ") !!!\n");
        }
        etatfichier etat;
        if (const char* pourquoi = etatchemin(f.chemin.c_str(), etat)) {
            return refuse("Erreur d'acces au fichier " + chemin + " : " + pourquoi + " !!!\n");
        }
        if (!etat.ordinaire) {
            return refuse("Le fichier " + chemin + " n'est pas un fichier ordinaire !!!\n");
        }
        if (archiveexiste && etat.id.volume == etatarchive.id.volume &&
            etat.id.fichier == etatarchive.id.fichier) {
            return refuse("Le fichier " + chemin + " est l'archive elle-meme !!!\n");
        }
        f.taille = etat.taille;
        fin += etat.taille;
        if (fin > finmax) {
            return refuse("Archive trop grande : avec le fichier " + chemin +
                          ", les donnees finiraient apres l'octet 4294967295 !!!\n");
        }
    }
    return 0;
}

// Where the members come from: their files, and for kept members the old archive, and
// whether each is announced as it is added.
struct sources {
    descripteur ancienne{};
    bool annonce = true;
};

// Writes the directory, then each member's bytes; false with the message printed on a failure.
bool ecrit(const std::string& archive, const std::vector<aajouter>& fichiers, descripteur cible,
           const sources& s, const rapport& r) {
    const std::string echec = "Erreur d'ecriture du fichier " + montre(archive, r) + " !!!\n";
    // The directory goes out in pieces: 65,535 entries would be 1.4 MiB in one block.
    std::string bloc = tetegroupe(fichiers.size());
    std::uint64_t posi = debutdonnees(fichiers.size());
    for (std::size_t i = 0; i <= fichiers.size(); ++i) {
        const bool sentinelle = i == fichiers.size();
        bloc += entreegroupe(sentinelle ? nomsentinelle : fichiers[i].nom,
                             static_cast<std::uint32_t>(posi));
        if (!sentinelle) {
            posi += fichiers[i].taille;
        }
        if ((bloc.size() >= 65536 || sentinelle) && !ecrittout(cible, bloc.data(), bloc.size())) {
            std::fputs(echec.c_str(), stderr);
            return false;
        }
        if (bloc.size() >= 65536) {
            bloc.clear();
        }
    }

    posi = debutdonnees(fichiers.size());
    for (const aajouter& f : fichiers) {
        if (f.chemin.empty()) {
            // Inside the kernel, from the old archive: never through memory.
            const copie c = copiemembre(s.ancienne, f.posi, f.taille, cible);
            if (c.erreur || c.copies != f.taille) {
                std::fputs(echec.c_str(), stderr);
                return false;
            }
            posi += f.taille;
            continue;
        }
        const std::string chemin = montre(f.chemin, r);
        descripteur source{};
        if (const char* pourquoi = ouvrelecture(f.chemin.c_str(), source)) {
            std::fprintf(stderr, "Erreur d'acces au fichier %s : %s !!!\n", chemin.c_str(),
                         pourquoi);
            return false;
        }
        // Exactly the size the directory gives, whatever the file became since: more bytes
        // are left out, fewer fail the run, so the layout always matches the directory.
        const copie c = copiemembre(source, 0, f.taille, cible);
        fermemembre(source);
        if (c.erreur) {
            std::fputs(echec.c_str(), stderr);
            return false;
        }
        if (c.copies != f.taille) {
            std::fprintf(stderr, "Le fichier %s a change pendant l'ajout !!!\n", chemin.c_str());
            return false;
        }
        if (s.annonce) {
            std::printf("Ajout fichier %s\tPosition: %X\tTaille: %u octets\n",
                        affichable(f.nom, r.terminalsortie).c_str(), static_cast<unsigned>(posi),
                        static_cast<unsigned>(f.taille));
        }
        posi += f.taille;
    }
    return true;
}

// Writes the archive aside and puts it in place, with the permission bits mode when garde;
// false, the message printed and nothing left, on a failure.
bool remplacearchive(const std::string& archive, const std::vector<aajouter>& fichiers,
                     const sources& s, bool garde, std::uint32_t mode, const rapport& r) {
    ignoredepassement();
    remplacant nouvelle;
    if (!creeremplacant(archive, nouvelle)) {
        std::fprintf(stderr, "Erreur d'ecriture du fichier %s !!!\n", montre(archive, r).c_str());
        return false;
    }
    if (garde && !donnemode(nouvelle.f, mode)) {
        std::fprintf(stderr, "Erreur d'ecriture du fichier %s !!!\n", montre(archive, r).c_str());
        abandonneremplacant(nouvelle);
        return false;
    }
    if (!ecrit(archive, fichiers, nouvelle.f, s, r)) {
        abandonneremplacant(nouvelle);
        return false;
    }
    if (!installeremplacant(nouvelle)) {
        std::fprintf(stderr, "Erreur d'ecriture du fichier %s !!!\n", montre(archive, r).c_str());
        return false;
    }
    return true;
}

void totaux(const std::vector<aajouter>& fichiers) {
    std::uint32_t total = 0;
    for (const aajouter& f : fichiers) {
        total += static_cast<std::uint32_t>(f.taille);
    }
    std::printf("\nTotal:%u fichiers \t%u octets \n", static_cast<unsigned>(fichiers.size()),
                static_cast<unsigned>(total));
}

// Adds the regular files directly inside each folder among chemins in its place, in the byte
// order of their names; a folder inside one is refused, as an archive holds no folders.
bool deplie(std::vector<std::string>& chemins, const rapport& r) {
    std::vector<std::string> deplies;
    deplies.reserve(chemins.size());
    for (std::string& chemin : chemins) {
        etatfichier etat;
        if (etatchemin(chemin.c_str(), etat) != nullptr || !etat.dossier) {
            deplies.push_back(std::move(chemin));
            continue;
        }
        std::vector<std::string> noms;
        if (!listedossier(chemin.c_str(), noms)) {
            std::fprintf(stderr, "Erreur d'acces au dossier %s !!!\n", montre(chemin, r).c_str());
            return false;
        }
        std::sort(noms.begin(), noms.end());
        const bool separe = !chemin.empty() && separateurchemin(chemin.back(), systemewindows);
        for (const std::string& nom : noms) {
            std::string dedans = separe ? chemin + nom : chemin + '/' + nom;
            etatfichier etatdedans;
            if (etatchemin(dedans.c_str(), etatdedans) == nullptr && etatdedans.dossier) {
                std::fprintf(stderr,
                             "Le dossier %s contient le dossier %s : une archive ne tient pas "
                             "de dossier !!!\n",
                             montre(chemin, r).c_str(), montre(nom, r).c_str());
                return false;
            }
            deplies.push_back(std::move(dedans));
        }
    }
    chemins = std::move(deplies);
    return true;
}

int cree(const std::string& archive, std::vector<std::string>& chemins, const rapport& r) {
    if (!deplie(chemins, r)) {
        return 1;
    }
    if (chemins.empty()) {
        std::fputs("Aucun fichier a ajouter : les dossiers donnes sont vides !!!\n", stderr);
        return 1;
    }
    std::vector<aajouter> fichiers;
    fichiers.reserve(chemins.size());
    for (std::string& chemin : chemins) {
        aajouter f;
        f.nom = chemin.substr(debutdernier(chemin, systemewindows));
        f.chemin = std::move(chemin);
        fichiers.push_back(std::move(f));
    }
    chemins.clear();
    chemins.shrink_to_fit();
    if (verifie(archive, fichiers, r) != 0) {
        return 1;
    }

    if (!remplacearchive(archive, fichiers, sources{}, false, 0, r)) {
        return 1;
    }
    totaux(fichiers);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Changing an archive: only one that the check finds without errors, so that every member is
// exactly what a reader reads; the new archive is in sheaf's own layout.
bool ouvrepourchanger(const std::string& archive, groupelu& g, std::vector<aajouter>& anciens,
                      const rapport& r) {
    std::vector<releveentree> releves;
    const etatlecture etat = lisgroupe(archive.c_str(), g, &releves);
    const std::string nom = montre(archive, r);
    if (etat == etatlecture::inaccessible) {
        std::fprintf(stderr, "Erreur d'acces au fichier %s !!!\n", nom.c_str());
        return false;
    }
    std::string erreur;
    if (etat == etatlecture::tronque) {
        erreur = "le fichier finit dans son compte ou son repertoire";
    } else {
        for (const constat& c : checkgroup(g.bufferf, releves, g.taille)) {
            if (c.erreur) {
                erreur = c.entree == sanspos
                             ? c.texte
                             : "entree " + std::to_string(c.entree + 1) + ", " + c.texte;
                break;
            }
        }
    }
    if (!erreur.empty()) {
        std::fprintf(stderr,
                     "L'archive %s n'est pas bien formee (%s) : voir sheaf --check %s !!!\n",
                     nom.c_str(), erreur.c_str(), nom.c_str());
        return false;
    }
    for (int i = 0; i < g.nbfichier; ++i) {
        const tablefichier& entree = g.bufferf[static_cast<std::size_t>(i)];
        if (!estsentinelle(entree)) {
            aajouter a;
            a.nom = entree.nomfichier;
            a.taille = entree.taille;
            a.posi = entree.posi;
            anciens.push_back(std::move(a));
        }
    }
    return true;
}

// The count and the size of the new archive.
bool tientdansleformat(const std::vector<aajouter>& fichiers) {
    if (fichiers.size() > membresmax) {
        std::fprintf(stderr, "Trop de fichiers : %zu pour 65534 au plus !!!\n", fichiers.size());
        return false;
    }
    std::uint64_t fin = debutdonnees(fichiers.size());
    for (const aajouter& f : fichiers) {
        fin += f.taille;
    }
    if (fin > finmax) {
        std::fputs("Archive trop grande : les donnees finiraient apres l'octet 4294967295 !!!\n",
                   stderr);
        return false;
    }
    return true;
}

std::string ligne(const char* verbe, const std::string& nom, std::uint64_t posi,
                  std::uint64_t taille, const rapport& r) {
    char chiffres[64];
    std::snprintf(chiffres, sizeof chiffres, "\tPosition: %X\tTaille: %u octets\n",
                  static_cast<unsigned>(posi), static_cast<unsigned>(taille));
    return std::string(verbe) + " fichier " + affichable(nom, r.terminalsortie) + chiffres;
}

// Puts the new archive in place of the old one, keeping its permission bits, then prints the
// changes and the totals.
int change(const std::string& archive, const groupelu& g, const std::vector<aajouter>& nouveaux,
           const std::vector<std::string>& lignes, const rapport& r) {
    sources s;
    s.ancienne = g.lecture;
    s.annonce = false;
    if (!tientdansleformat(nouveaux) || !remplacearchive(archive, nouveaux, s, true, g.mode, r)) {
        return 1;
    }
    for (const std::string& l : lignes) {
        std::fputs(l.c_str(), stdout);
    }
    totaux(nouveaux);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Where each member of the new archive starts.
std::vector<std::uint64_t> positions(const std::vector<aajouter>& fichiers) {
    std::vector<std::uint64_t> p;
    std::uint64_t posi = debutdonnees(fichiers.size());
    for (const aajouter& f : fichiers) {
        p.push_back(posi);
        posi += f.taille;
    }
    return p;
}

int metajour(const std::string& archive, std::vector<std::string>& chemins, const rapport& r) {
    groupelu g;
    std::vector<aajouter> anciens;
    if (!ouvrepourchanger(archive, g, anciens, r) || !deplie(chemins, r)) {
        return 1;
    }
    std::vector<aajouter> fichiers;
    for (std::string& chemin : chemins) {
        aajouter f;
        f.nom = chemin.substr(debutdernier(chemin, systemewindows));
        f.chemin = std::move(chemin);
        fichiers.push_back(std::move(f));
    }
    if (verifie(archive, fichiers, r) != 0) {
        return 1;
    }
    // Each file replaces the member of its name where it stands; the others go at the end,
    // in the order given.
    std::unordered_map<std::string_view, std::size_t> parnom;
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
        parnom.emplace(fichiers[i].nom, i);
    }
    std::vector<bool> place(fichiers.size(), false);
    std::vector<aajouter> nouveaux;
    std::vector<bool> remplace;
    for (const aajouter& a : anciens) {
        const auto f = parnom.find(a.nom);
        remplace.push_back(f != parnom.end());
        if (f == parnom.end()) {
            nouveaux.push_back(a);
        } else {
            place[f->second] = true;
            nouveaux.push_back(fichiers[f->second]);
        }
    }
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
        if (!place[i]) {
            remplace.push_back(false);
            nouveaux.push_back(fichiers[i]);
        }
    }
    const std::vector<std::uint64_t> p = positions(nouveaux);
    std::vector<std::string> lignes;
    for (std::size_t i = 0; i < nouveaux.size(); ++i) {
        if (!nouveaux[i].chemin.empty()) {
            lignes.push_back(ligne(i < anciens.size() && remplace[i] ? "Remplacement" : "Ajout",
                                   nouveaux[i].nom, p[i], nouveaux[i].taille, r));
        }
    }
    return change(archive, g, nouveaux, lignes, r);
}

int supprime(const std::string& archive, const std::vector<std::string>& membres,
             const rapport& r) {
    groupelu g;
    std::vector<aajouter> anciens;
    if (!ouvrepourchanger(archive, g, anciens, r)) {
        return 1;
    }
    std::unordered_map<std::string_view, bool> noms;
    for (const aajouter& a : anciens) {
        noms.emplace(a.nom, false);
    }
    bool tous = true;
    for (const std::string& m : membres) {
        const auto n = noms.find(m);
        if (n == noms.end()) {
            std::fprintf(stderr, "Membre absent de l'archive : %s !!!\n", montre(m, r).c_str());
            tous = false;
        } else {
            n->second = true;
        }
    }
    if (!tous) {
        return 1;
    }
    std::vector<aajouter> nouveaux;
    std::vector<std::string> lignes;
    for (const aajouter& a : anciens) {
        if (noms[a.nom]) {
            lignes.push_back(ligne("Suppression", a.nom, a.posi, a.taille, r));
        } else {
            nouveaux.push_back(a);
        }
    }
    return change(archive, g, nouveaux, lignes, r);
}

enum class mode { creation, liste, extraction, verification, miseajour, suppression };

struct options {
    mode choisi = mode::creation;
    const char* nommode = nullptr; // as given, nullptr for the default
    std::vector<std::string> listes;
    const char* dossier = nullptr;
    bool sortiestandard = false;
    bool garde = false;
    bool bavard = false;
};

// Opens the archive for reading, with the message for a file that cannot be read.
bool ouvre(const std::string& archive, groupelu& g, const rapport& r) {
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
    choisis.assign(g.bufferf.size(), false);
    bool tous = true;
    for (const std::string& membre : membres) {
        bool trouve = false;
        for (int i = 0; i < g.nbfichier; ++i) {
            const tablefichier& entree = g.bufferf[static_cast<std::size_t>(i)];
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
    const bool tous = choisit(g, membres, choisis, r);
    for (int i = 0; i < g.nbfichier; ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        const tablefichier& entree = g.bufferf[n];
        if (estsentinelle(entree) || (!membres.empty() && !choisis[n])) {
            continue;
        }
        const std::string nom = affichable(entree.nomfichier, r.terminalsortie);
        if (o.bavard) {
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
    e.choisis = membres.empty() ? nullptr : &choisis;
    e.erreurs = {stderr, r.terminalerreurs};
    if (o.sortiestandard) {
        e.sortiestandard = true;
        e.sortie = sortiebinaire();
    } else if (o.bavard) {
        e.noms = {stdout, r.terminalsortie};
    }
    const bool ecrits = extractgroup(g, e);
    if (o.dossier) {
        fermedossierbase(e.base);
    }
    return fin(ecrits && tous);
}

// The check: one line a finding, then one summary line.
int controle(const std::string& archive, const options& o, const rapport& r) {
    groupelu g;
    std::vector<releveentree> releves;
    const etatlecture etat = lisgroupe(archive.c_str(), g, &releves);
    const std::string nomarchive = affichable(archive, r.terminalsortie);
    if (etat == etatlecture::inaccessible) {
        std::fprintf(stderr, "Erreur d'acces au fichier %s !!!\n", montre(archive, r).c_str());
        return 1;
    }
    if (etat == etatlecture::tronque) {
        if (g.nbfichier == 0 && g.taille < tailletete) {
            std::printf("Erreur a l'octet %llu : le fichier finit dans son compte d'entrees\n",
                        static_cast<unsigned long long>(g.taille));
        } else {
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
        if (!c.erreur && !o.bavard) {
            continue;
        }
        const char* genre = c.erreur ? "Erreur" : "Remarque";
        const unsigned long long octet = c.octet;
        if (c.entree == sanspos) {
            std::printf("%s a l'octet %llu : %s\n", genre, octet, c.texte.c_str());
        } else {
            std::printf("%s, entree %zu \"%s\" a l'octet %llu : %s\n", genre, c.entree + 1,
                        affichable(g.bufferf[c.entree].nomfichier, r.terminalsortie).c_str(), octet,
                        c.texte.c_str());
        }
    }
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

int malforme(const char* texte, const std::string& option, const rapport& r) {
    std::fprintf(stderr, "%s%s !!!\n%s", texte, montre(option, r).c_str(), syntaxe);
    return 1;
}

// Reads the options before the archive into o; -1 to go on, or the status to end with.
// Short options may be grouped (-xvk), and -C and -T take the rest of theirs or the next
// argument.
int litoptions(int argc, char** argv, int& i, options& o, const rapport& r) {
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
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option.compare(0, 2, "--") == 0) {
            const std::size_t egal = option.find('=');
            const std::string nom = option.substr(0, egal);
            const auto valeur = [&]() -> const char* {
                if (egal != std::string::npos) {
                    return argv[i] + egal + 1;
                }
                return i + 1 < argc ? argv[++i] : nullptr;
            };
            const bool avecvaleur = nom == "--files-from" || nom == "--directory";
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
        if (chemins.empty()) {
            std::fputs(syntaxe, stderr);
            return 1;
        }
        return supprime(archive, chemins, r);
    case mode::creation:
    case mode::miseajour:
        break;
    }
    for (const std::string& liste : o.listes) {
        if (!lisliste(liste.c_str(), chemins)) {
            std::fprintf(stderr, "Erreur d'acces au fichier %s !!!\n", montre(liste, r).c_str());
            return 1;
        }
    }
    if (chemins.empty()) {
        std::fputs(syntaxe, stderr);
        return 1;
    }
    return o.choisi == mode::miseajour ? metajour(archive, chemins, r) : cree(archive, chemins, r);
}

#ifndef SHEAF_NO_MAIN
int main(int argc, char** argv) {
    return sheaf(argc, argv);
}
#endif
