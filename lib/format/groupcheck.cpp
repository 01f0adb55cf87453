#include "format/groupcheck.h"

#include "names.h"
#include "sheaf.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace {

std::string hexa(unsigned valeur) {
    char texte[8];
    std::snprintf(texte, sizeof texte, "0x%02X", valeur);
    return texte;
}

// Whether extraction refuses the name on one platform or the other, or would make a folder
// of a part of it.
bool nomrefuse(std::string_view nom) {
    return nom == "." || nomrefuseextraction(nom, false) || nomrefuseextraction(nom, true) ||
           cheminwindowsrefuse(nom) || contientun(nom, "/\\");
}

} // namespace

bool checkgroup(const std::vector<tablefichier>& bufferf, const std::vector<releveentree>& releves,
                std::uint64_t taillegroupe, const std::function<bool(const constat&)>& voit) {
    bool arrete = false;
    const auto erreur = [&](int code, std::size_t i, std::uint64_t octet, std::string texte) {
        arrete = arrete || !voit({true, code, i, octet, std::move(texte)});
    };
    const auto remarque = [&](int code, std::size_t i, std::uint64_t octet, std::string texte) {
        arrete = arrete || !voit({false, code, i, octet, std::move(texte)});
    };
    const std::size_t n = bufferf.size();
    if (n == 0) {
        erreur(SHEAF_FINDING_NO_ENTRY, sanspos, 0, "le compte d'entrees est 0");
        return !arrete;
    }
    const std::uint64_t finrepertoire = releves.back().champs + tailleentree;

    std::unordered_map<std::string_view, std::size_t> noms;
    std::unordered_map<std::string, std::size_t> plies;
    std::size_t sentinelles = 0;
    for (std::size_t i = 0; i < n && !arrete; ++i) {
        const tablefichier& entree = bufferf[i];
        const releveentree& r = releves[i];
        const std::string_view nom = entree.nomfichier;
        const bool sentinelle = estsentinelle(entree);
        if (r.blancs > 0) {
            erreur(SHEAF_FINDING_SHIFTED, i, r.debut - r.blancs,
                   "entree decalee de " + std::to_string(r.blancs) +
                       " octets d'espacement avant son nom");
        }
        if (r.longueur == 0) {
            erreur(SHEAF_FINDING_EMPTY_NAME, i, r.debut, "nom vide : l'entree est decalee");
        } else if (r.longueur > nommax) {
            erreur(SHEAF_FINDING_LONG_NAME, i, r.debut,
                   "nom de " + std::to_string(r.longueur) + " octets, " + std::to_string(nommax) +
                       " au plus : il deborde sur la position");
        }
        if (sentinelle) {
            ++sentinelles;
            if (i + 1 < n) {
                erreur(SHEAF_FINDING_EARLY_SENTINEL, i, r.debut,
                       "sentinelle avant la derniere entree");
            }
            if (entree.posi > taillegroupe) {
                erreur(SHEAF_FINDING_SENTINEL_PAST, i, r.champs + champposi,
                       "position de la sentinelle " + std::to_string(entree.posi) +
                           " apres la fin du fichier (" + std::to_string(taillegroupe) +
                           " octets)");
            }
        } else {
            if (r.longueur > 0 && nomrefuse(nom)) {
                erreur(SHEAF_FINDING_REFUSED_NAME, i, r.debut,
                       "nom refuse a l'extraction sous Linux ou Windows");
            }
            if (controle(nom)) {
                erreur(SHEAF_FINDING_CONTROL_NAME, i, r.debut,
                       "nom avec un octet de controle, que Windows refuse");
            }
            const auto [deja, nouveau] = noms.emplace(nom, i);
            if (!nouveau) {
                erreur(SHEAF_FINDING_DUPLICATE, i, r.debut,
                       "meme nom que l'entree " + std::to_string(deja->second + 1));
            }
            // Windows takes names equal but for case for one: the later would overwrite.
            const auto [plie, neuf] = plies.emplace(nomplie(nom), i);
            if (nouveau && !neuf) {
                erreur(SHEAF_FINDING_CASE_DUPLICATE, i, r.debut,
                       "deux membres d'un meme nom sous Windows (avec l'entree " +
                           std::to_string(plie->second + 1) + ")");
            }
            if (entree.posi < finrepertoire) {
                erreur(SHEAF_FINDING_IN_DIRECTORY, i, r.champs + champposi,
                       "donnees a l'octet " + std::to_string(entree.posi) +
                           ", dans le compte ou le repertoire (jusqu'a l'octet " +
                           std::to_string(finrepertoire) + ")");
            }
            // A member's data ends where the next entry's start, or at the end of the file.
            const std::uint64_t fin = i + 1 < n ? bufferf[i + 1].posi : taillegroupe;
            // Data that starts inside the file but runs past it is cut, not missing.
            const bool coupe = entree.posi < taillegroupe && fin > taillegroupe;
            if (entree.posi > taillegroupe || fin > taillegroupe) {
                erreur(coupe ? SHEAF_FINDING_RUNS_PAST_END : SHEAF_FINDING_PAST_END, i,
                       r.champs + champposi,
                       "donnees de l'octet " + std::to_string(entree.posi) + " a l'octet " +
                           std::to_string(fin) +
                           (coupe ? " : finit apres la fin du fichier ("
                                  : ", apres la fin du fichier (") +
                           std::to_string(taillegroupe) + " octets)");
            }
        }
        if (i > 0 && entree.posi < bufferf[i - 1].posi) {
            erreur(SHEAF_FINDING_WRAPPED, i, r.champs + champposi,
                   "position " + std::to_string(entree.posi) +
                       " avant celle de l'entree precedente (" +
                       std::to_string(bufferf[i - 1].posi) + ") : taille repliee");
        }
        if (r.longueur > 0 && r.longueur <= nommax && estblanc(r.terminateur)) {
            remarque(SHEAF_FINDING_BLANK_END, i, r.debut + r.longueur,
                     "nom termine par un espacement (" + hexa(r.terminateur) + ")");
        }
        if (r.remplissage) {
            remarque(SHEAF_FINDING_FILLER, i, r.debut + r.longueur + 1,
                     "remplissage non nul apres le nom");
        }
        for (std::size_t k = 0; k < sizeof r.ignores; ++k) {
            if (r.ignores[k] != 0) {
                const std::uint64_t octet = r.champs + (k == 0 ? champnom : champposi + 4 + k - 1);
                remarque(SHEAF_FINDING_IGNORED_BYTE, i, octet,
                         "octet ignore non nul (" + hexa(r.ignores[k]) + ")");
            }
        }
    }

    if (arrete) {
        return false;
    }
    if (sentinelles == 0) {
        erreur(SHEAF_FINDING_NO_SENTINEL, sanspos, finrepertoire, "aucune sentinelle");
    } else if (sentinelles > 1) {
        erreur(SHEAF_FINDING_SENTINELS, sanspos, 0, std::to_string(sentinelles) + " sentinelles");
    }
    const tablefichier& premier = bufferf.front();
    if (!estsentinelle(premier) && premier.posi > finrepertoire && premier.posi <= taillegroupe) {
        remarque(SHEAF_FINDING_GAP, sanspos, finrepertoire,
                 std::to_string(premier.posi - finrepertoire) +
                     " octets entre le repertoire et les donnees du premier membre");
    }
    const tablefichier& dernier = bufferf.back();
    if (estsentinelle(dernier) && dernier.posi < taillegroupe) {
        remarque(SHEAF_FINDING_TAIL, sanspos, dernier.posi,
                 std::to_string(taillegroupe - dernier.posi) +
                     " octets apres la position de la sentinelle");
    }
    return !arrete;
}

namespace {

// Whether the token "!SENTINEL!" starts where the packer puts the sentinel, the last entry that
// the count claims in a directory of 22-byte entries, or within one entry of there. A single
// empty or whitespace-led name before it moves every later entry as the reader reads them, the
// sentinel's name with them, and leaves the archive's offsets meaningless from there on; the
// sentinel's own bytes have not moved, or by a byte or two that a transfer added or lost.
bool sentinel_in_place(const sourceoctets& source, int nbfichier) {
    if (nbfichier <= 0) {
        return false;
    }
    const std::uint64_t place =
        tailletete + tailleentree * static_cast<std::uint64_t>(nbfichier - 1);
    const std::uint64_t debut =
        place > tailletete + tailleentree ? place - tailleentree : tailletete;
    constexpr std::size_t longueur = sizeof nomsentinelle - 1;
    unsigned char octets[2 * tailleentree + longueur + 1] = {};
    const std::size_t voulus =
        static_cast<std::size_t>(place + tailleentree - debut) + longueur + 1;
    std::size_t lus = 0;
    if (source.memoire) {
        if (debut < source.taille) {
            lus = static_cast<std::size_t>(std::min<std::uint64_t>(voulus, source.taille - debut));
            std::memcpy(octets, source.memoire + debut, lus);
        }
    } else if (source.lis) {
        const std::int64_t k = source.lis(source.contexte, debut, octets, voulus);
        lus = k > 0 ? static_cast<std::size_t>(k) : 0;
    }
    for (std::size_t k = 0; k + longueur <= lus; ++k) {
        // The token ends at a terminator, or at the end of the file.
        const std::size_t fin = k + longueur;
        const bool termine = fin < lus ? octets[fin] == 0 || estblanc(octets[fin]) : lus < voulus;
        if (termine && std::memcmp(octets + k, nomsentinelle, longueur) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<constat> not_group_findings(const std::vector<tablefichier>& bufferf, int nbfichier,
                                        std::uint64_t taillegroupe, bool entier,
                                        const sourceoctets& source) {
    std::vector<constat> constats;
    const std::size_t n = bufferf.size();
    // The sentinel is last in a well-formed archive: looked for from the end, it costs nothing.
    for (std::size_t i = n; i > 0; --i) {
        if (estsentinelle(bufferf[i - 1])) {
            return constats;
        }
    }
    if (sentinel_in_place(source, nbfichier)) {
        return constats;
    }
    // An empty directory with bytes after it: what a file of zeros reads as, such as one that
    // a crash left with its blocks allocated and never written.
    if (nbfichier == 0 && taillegroupe > tailletete) {
        constats.push_back({true, SHEAF_FINDING_NOT_GROUP_EMPTY, sanspos, 0,
                            "le compte d'entrees est 0, et " +
                                std::to_string(taillegroupe - tailletete) + " octets le suivent"});
        return constats;
    }
    const std::uint64_t finrepertoire =
        tailletete + tailleentree * static_cast<std::uint64_t>(nbfichier);
    std::size_t desordre = 0;
    std::size_t apres = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t posi = bufferf[i].posi;
        desordre += posi < finrepertoire || (i > 0 && posi < bufferf[i - 1].posi) ? 1 : 0;
        apres += posi > taillegroupe ? 1 : 0;
    }
    const bool ordre = desordre >= 2 && 4 * desordre >= n;
    const bool fin = entier && 2 * apres > n;
    if (!ordre && !fin) {
        return constats;
    }
    const std::string lues =
        "aucune sentinelle dans les " + std::to_string(n) +
        (entier ? " entrees, et " : " entrees lues avant la fin du fichier, et ");
    if (ordre) {
        constats.push_back({true, SHEAF_FINDING_NOT_GROUP_ORDER, sanspos, 0,
                            lues + std::to_string(desordre) +
                                " ont leurs donnees dans le compte ou le repertoire, ou avant "
                                "celles de l'entree precedente"});
    }
    if (fin) {
        constats.push_back({true, SHEAF_FINDING_NOT_GROUP_PAST_END, sanspos, 0,
                            lues + std::to_string(apres) +
                                " ont leurs donnees apres la fin du fichier (" +
                                std::to_string(taillegroupe) + " octets)"});
    }
    return constats;
}
