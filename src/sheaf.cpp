// sheaf: packs files into a well-formed group file. Every check that needs no file data runs
// before a byte is written; the archive is written beside its final place and renamed onto it
// only when complete and on the disk, so a failure leaves an existing archive as it was.
#include "group/groupwriter.h"
#include "names.h"
#include "system/system.h"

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

const char* const syntaxe = "Syntaxe : sheaf archive fichier...\n"
                            "         sheaf -T liste archive [fichier...]\n"
                            "         sheaf --help | --version\n";

struct aajouter {
    std::string chemin; // as given
    std::string nom;    // the member name: the path's last component
    std::uint64_t taille = 0;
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

// Writes the directory, then each file's bytes; false with the message printed on a failure.
bool ecrit(const std::string& archive, const std::vector<aajouter>& fichiers, descripteur cible,
           const rapport& r) {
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
        std::printf("Ajout fichier %s\tPosition: %X\tTaille: %u octets\n",
                    affichable(f.nom, r.terminalsortie).c_str(), static_cast<unsigned>(posi),
                    static_cast<unsigned>(f.taille));
        posi += f.taille;
    }
    if (!videmembre(cible)) {
        std::fputs(echec.c_str(), stderr);
        return false;
    }
    return true;
}

int sheaf(int argc, char** argv) {
    const rapport r{estterminal(stdout), estterminal(stderr)};
    std::vector<std::string> chemins;
    std::vector<std::string> listes;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help") {
            std::fputs("sheaf packe des fichiers dans un fichier group.\n\n", stdout);
            std::fputs(syntaxe, stdout);
            return 0;
        }
        if (option == "--version") {
            std::puts("sheaf " SHEAF_VERSION);
            return 0;
        }
        if (option == "-T" || option == "--files-from") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "L'option %s attend un fichier liste !!!\n%s", option.c_str(),
                             syntaxe);
                return 1;
            }
            listes.push_back(argv[++i]);
        } else if (option.compare(0, 2, "-T") == 0) {
            listes.push_back(option.substr(2));
        } else if (option.compare(0, 13, "--files-from=") == 0) {
            listes.push_back(option.substr(13));
        } else {
            std::fprintf(stderr, "Option inconnue : %s !!!\n%s", montre(option, r).c_str(),
                         syntaxe);
            return 1;
        }
    }
    if (i >= argc) {
        std::fputs(syntaxe, stderr);
        return 1;
    }
    const std::string archive = argv[i++];
    chemins.assign(argv + i, argv + argc);
    for (const std::string& liste : listes) {
        if (!lisliste(liste.c_str(), chemins)) {
            std::fprintf(stderr, "Erreur d'acces au fichier %s !!!\n", montre(liste, r).c_str());
            return 1;
        }
    }
    if (chemins.empty()) {
        std::fputs(syntaxe, stderr);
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

    ignoredepassement();
    std::string temporaire;
    descripteur cible{};
    if (!creetemporaire(archive, temporaire, cible)) {
        std::fprintf(stderr, "Erreur d'ecriture du fichier %s !!!\n", montre(archive, r).c_str());
        return 1;
    }
    bool reussi = ecrit(archive, fichiers, cible, r);
    if (!fermemembre(cible) && reussi) {
        std::fprintf(stderr, "Erreur d'ecriture du fichier %s !!!\n", montre(archive, r).c_str());
        reussi = false;
    }
    if (reussi && !remplacefichier(temporaire, archive)) {
        std::fprintf(stderr, "Erreur d'ecriture du fichier %s !!!\n", montre(archive, r).c_str());
        reussi = false;
    }
    if (!reussi) {
        retirefichier(temporaire);
        return 1;
    }
    std::uint32_t total = 0;
    for (const aajouter& f : fichiers) {
        total += static_cast<std::uint32_t>(f.taille);
    }
    std::printf("\nTotal:%u fichiers \t%u octets \n", static_cast<unsigned>(fichiers.size()),
                static_cast<unsigned>(total));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    return sheaf(argc, argv);
}
