#include "packing.h"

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

std::string montre(std::string_view texte, const rapport& r) {
    return affichable(texte, r.terminalerreurs);
}

namespace {

// A member of the archive to write: a file, or a member of the archive being changed.
struct aajouter {
    std::string chemin; // as given; "" for a member kept from the old archive
    std::string nom;    // the member name: the path's last component
    std::uint64_t taille = 0;
    std::uint32_t posi = 0; // a kept member's offset in the old archive
};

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

// One line of the report: VERBE fichier NAME, its position and its size.
std::string ligne(const char* verbe, const std::string& nom, std::uint64_t posi,
                  std::uint64_t taille, const rapport& r) {
    char chiffres[64];
    std::snprintf(chiffres, sizeof chiffres, "\tPosition: %X\tTaille: %u octets\n",
                  static_cast<unsigned>(posi), static_cast<unsigned>(taille));
    return std::string(verbe) + " fichier " + affichable(nom, r.terminalsortie) + chiffres;
}

// Where the members come from: their files, and for kept members the old archive, and
// whether each is announced as it is added.
struct sources {
    descripteur ancienne{};
    bool annonce = true;
    // The old archive, closed before the new one takes its name: Windows renames nothing
    // onto a file that is open.
    fichier* ouverte = nullptr;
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
            std::fputs(ligne("Ajout", f.nom, posi, f.taille, r).c_str(), stdout);
        }
        posi += f.taille;
    }
    return true;
}

// Writes the archive aside and puts it in place, with the permission bits mode when garde;
// false, the message printed and nothing left, on a failure.
bool remplacearchive(const std::string& archive, const std::vector<aajouter>& fichiers,
                     const sources& s, bool garde, std::uint32_t mode, const rapport& r) {
    const auto echec = [&] {
        std::fprintf(stderr, "Erreur d'ecriture du fichier %s !!!\n", montre(archive, r).c_str());
        return false;
    };
    ignoredepassement();
    aparte nouvelle;
    if (!creeremplacant(archive, nouvelle)) {
        return echec();
    }
    if (garde && !donnemode(nouvelle.f, mode)) {
        abandonneaparte(nouvelle);
        return echec();
    }
    if (!ecrit(archive, fichiers, nouvelle.f, s, r)) {
        abandonneaparte(nouvelle);
        return false;
    }
    if (s.ouverte) {
        s.ouverte->reset();
    }
    return installeremplacant(nouvelle) || echec();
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

// Puts the new archive in place of the old one, keeping its permission bits, then prints the
// changes and the totals.
int change(const std::string& archive, groupelu& g, const std::vector<aajouter>& nouveaux,
           const std::vector<std::string>& lignes, const rapport& r) {
    sources s;
    s.ancienne = g.lecture;
    s.ouverte = &g.flux;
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

// The files to pack, each named after its path's last component.
std::vector<aajouter> enfichiers(std::vector<std::string>& chemins) {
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
    return fichiers;
}

} // namespace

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

int cree(const std::string& archive, std::vector<std::string>& chemins, const rapport& r) {
    if (!deplie(chemins, r)) {
        return 1;
    }
    if (chemins.empty()) {
        std::fputs("Aucun fichier a ajouter : les dossiers donnes sont vides !!!\n", stderr);
        return 1;
    }
    std::vector<aajouter> fichiers = enfichiers(chemins);
    if (verifie(archive, fichiers, r) != 0) {
        return 1;
    }

    if (!remplacearchive(archive, fichiers, sources{}, false, 0, r)) {
        return 1;
    }
    totaux(fichiers);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int metajour(const std::string& archive, std::vector<std::string>& chemins, const rapport& r) {
    groupelu g;
    std::vector<aajouter> anciens;
    if (!ouvrepourchanger(archive, g, anciens, r) || !deplie(chemins, r)) {
        return 1;
    }
    std::vector<aajouter> fichiers = enfichiers(chemins);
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
    for (const aajouter& a : anciens) {
        const auto f = parnom.find(a.nom);
        if (f == parnom.end()) {
            nouveaux.push_back(a);
        } else {
            place[f->second] = true;
            nouveaux.push_back(fichiers[f->second]);
        }
    }
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
        if (!place[i]) {
            nouveaux.push_back(fichiers[i]);
        }
    }
    // The old members keep their places: a file among them replaces one.
    std::vector<std::string> lignes;
    std::uint64_t posi = debutdonnees(nouveaux.size());
    for (std::size_t i = 0; i < nouveaux.size(); ++i) {
        if (!nouveaux[i].chemin.empty()) {
            lignes.push_back(ligne(i < anciens.size() ? "Remplacement" : "Ajout", nouveaux[i].nom,
                                   posi, nouveaux[i].taille, r));
        }
        posi += nouveaux[i].taille;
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
