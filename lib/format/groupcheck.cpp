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
    return nom == "." || extraction_refuses_name(nom, false) ||
           extraction_refuses_name(nom, true) || windows_refuses_path(nom) ||
           contains_any(nom, "/\\");
}

} // namespace

bool check_directory(const std::vector<entry>& entries, const std::vector<entry_layout>& releves,
                     std::uint64_t file_size, const std::function<bool(const finding&)>& voit) {
    bool arrete = false;
    const auto erreur = [&](int code, std::size_t i, std::uint64_t octet, std::string texte) {
        arrete = arrete || !voit({true, code, i, octet, std::move(texte)});
    };
    const auto remarque = [&](int code, std::size_t i, std::uint64_t octet, std::string texte) {
        arrete = arrete || !voit({false, code, i, octet, std::move(texte)});
    };
    const std::size_t n = entries.size();
    if (n == 0) {
        erreur(SHEAF_FINDING_NO_ENTRY, no_entry, 0, "le compte d'entrees est 0");
        return !arrete;
    }
    const std::uint64_t finrepertoire = releves.back().champs + entry_bytes;

    std::unordered_map<std::string_view, std::size_t> noms;
    std::unordered_map<std::string, std::size_t> plies;
    std::size_t sentinelles = 0;
    for (std::size_t i = 0; i < n && !arrete; ++i) {
        const entry& entree = entries[i];
        const entry_layout& r = releves[i];
        const std::string_view nom = entree.name;
        const bool sentinelle = is_sentinel(entree);
        if (r.blancs > 0) {
            erreur(SHEAF_FINDING_SHIFTED, i, r.debut - r.blancs,
                   "entree decalee de " + std::to_string(r.blancs) +
                       " octets d'espacement avant son nom");
        }
        if (r.longueur == 0) {
            erreur(SHEAF_FINDING_EMPTY_NAME, i, r.debut, "nom vide : l'entree est decalee");
        } else if (r.longueur > SHEAF_NAME_MAX) {
            erreur(SHEAF_FINDING_LONG_NAME, i, r.debut,
                   "nom de " + std::to_string(r.longueur) + " octets, " +
                       std::to_string(SHEAF_NAME_MAX) + " au plus : il deborde sur la position");
        }
        if (sentinelle) {
            ++sentinelles;
            if (i + 1 < n) {
                erreur(SHEAF_FINDING_EARLY_SENTINEL, i, r.debut,
                       "sentinelle avant la derniere entree");
            }
            if (entree.offset > file_size) {
                erreur(SHEAF_FINDING_SENTINEL_PAST, i, r.champs + offset_field_start,
                       "position de la sentinelle " + std::to_string(entree.offset) +
                           " apres la fin du fichier (" + std::to_string(file_size) + " octets)");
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
            const auto [plie, neuf] = plies.emplace(folded_name(nom), i);
            if (nouveau && !neuf) {
                erreur(SHEAF_FINDING_CASE_DUPLICATE, i, r.debut,
                       "deux membres d'un meme nom sous Windows (avec l'entree " +
                           std::to_string(plie->second + 1) + ")");
            }
            if (entree.offset < finrepertoire) {
                erreur(SHEAF_FINDING_IN_DIRECTORY, i, r.champs + offset_field_start,
                       "donnees a l'octet " + std::to_string(entree.offset) +
                           ", dans le compte ou le repertoire (jusqu'a l'octet " +
                           std::to_string(finrepertoire) + ")");
            }
            // A member's data ends where the next entry's start, or at the end of the file.
            const std::uint64_t fin = i + 1 < n ? entries[i + 1].offset : file_size;
            // Data that starts inside the file but runs past it is cut, not missing.
            const bool coupe = entree.offset < file_size && fin > file_size;
            if (entree.offset > file_size || fin > file_size) {
                erreur(coupe ? SHEAF_FINDING_RUNS_PAST_END : SHEAF_FINDING_PAST_END, i,
                       r.champs + offset_field_start,
                       "donnees de l'octet " + std::to_string(entree.offset) + " a l'octet " +
                           std::to_string(fin) +
                           (coupe ? " : finit apres la fin du fichier ("
                                  : ", apres la fin du fichier (") +
                           std::to_string(file_size) + " octets)");
            }
        }
        if (i > 0 && entree.offset < entries[i - 1].offset) {
            erreur(SHEAF_FINDING_WRAPPED, i, r.champs + offset_field_start,
                   "position " + std::to_string(entree.offset) +
                       " avant celle de l'entree precedente (" +
                       std::to_string(entries[i - 1].offset) + ") : taille repliee");
        }
        if (r.longueur > 0 && r.longueur <= SHEAF_NAME_MAX && is_blank(r.terminateur)) {
            remarque(SHEAF_FINDING_BLANK_END, i, r.debut + r.longueur,
                     "nom termine par un espacement (" + hexa(r.terminateur) + ")");
        }
        if (r.remplissage) {
            remarque(SHEAF_FINDING_FILLER, i, r.debut + r.longueur + 1,
                     "remplissage non nul apres le nom");
        }
        for (std::size_t k = 0; k < sizeof r.ignores; ++k) {
            if (r.ignores[k] != 0) {
                const std::uint64_t octet =
                    r.champs + (k == 0 ? name_field_bytes : offset_field_start + 4 + k - 1);
                remarque(SHEAF_FINDING_IGNORED_BYTE, i, octet,
                         "octet ignore non nul (" + hexa(r.ignores[k]) + ")");
            }
        }
    }

    if (arrete) {
        return false;
    }
    if (sentinelles == 0) {
        erreur(SHEAF_FINDING_NO_SENTINEL, no_entry, finrepertoire, "aucune sentinelle");
    } else if (sentinelles > 1) {
        erreur(SHEAF_FINDING_SENTINELS, no_entry, 0, std::to_string(sentinelles) + " sentinelles");
    }
    const entry& premier = entries.front();
    if (!is_sentinel(premier) && premier.offset > finrepertoire && premier.offset <= file_size) {
        remarque(SHEAF_FINDING_GAP, no_entry, finrepertoire,
                 std::to_string(premier.offset - finrepertoire) +
                     " octets entre le repertoire et les donnees du premier membre");
    }
    const entry& dernier = entries.back();
    if (is_sentinel(dernier) && dernier.offset < file_size) {
        remarque(SHEAF_FINDING_TAIL, no_entry, dernier.offset,
                 std::to_string(file_size - dernier.offset) +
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
bool sentinel_in_place(const byte_source& source, int counted) {
    if (counted <= 0) {
        return false;
    }
    const std::uint64_t place = count_bytes + entry_bytes * static_cast<std::uint64_t>(counted - 1);
    const std::uint64_t debut =
        place > count_bytes + entry_bytes ? place - entry_bytes : count_bytes;
    constexpr std::size_t longueur = sizeof sentinel_name - 1;
    unsigned char octets[2 * entry_bytes + longueur + 1] = {};
    const std::size_t voulus = static_cast<std::size_t>(place + entry_bytes - debut) + longueur + 1;
    std::size_t lus = 0;
    if (source.memory) {
        if (debut < source.size) {
            lus = static_cast<std::size_t>(std::min<std::uint64_t>(voulus, source.size - debut));
            std::memcpy(octets, source.memory + debut, lus);
        }
    } else if (source.read) {
        const std::int64_t k = source.read(source.context, debut, octets, voulus);
        lus = k > 0 ? static_cast<std::size_t>(k) : 0;
    }
    for (std::size_t k = 0; k + longueur <= lus; ++k) {
        // The token ends at a terminator, or at the end of the file.
        const std::size_t fin = k + longueur;
        const bool termine = fin < lus ? octets[fin] == 0 || is_blank(octets[fin]) : lus < voulus;
        if (termine && std::memcmp(octets + k, sentinel_name, longueur) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<finding> not_group_findings(const std::vector<entry>& entries, int counted,
                                        std::uint64_t file_size, bool entier,
                                        const byte_source& source) {
    std::vector<finding> constats;
    const std::size_t n = entries.size();
    // The sentinel is last in a well-formed archive: looked for from the end, it costs nothing.
    for (std::size_t i = n; i > 0; --i) {
        if (is_sentinel(entries[i - 1])) {
            return constats;
        }
    }
    if (sentinel_in_place(source, counted)) {
        return constats;
    }
    // An empty directory with bytes after it: what a file of zeros reads as, such as one that
    // a crash left with its blocks allocated and never written.
    if (counted == 0 && file_size > count_bytes) {
        constats.push_back({true, SHEAF_FINDING_NOT_GROUP_EMPTY, no_entry, 0,
                            "le compte d'entrees est 0, et " +
                                std::to_string(file_size - count_bytes) + " octets le suivent"});
        return constats;
    }
    const std::uint64_t finrepertoire =
        count_bytes + entry_bytes * static_cast<std::uint64_t>(counted);
    std::size_t desordre = 0;
    std::size_t apres = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t offset = entries[i].offset;
        desordre += offset < finrepertoire || (i > 0 && offset < entries[i - 1].offset) ? 1 : 0;
        apres += offset > file_size ? 1 : 0;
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
        constats.push_back({true, SHEAF_FINDING_NOT_GROUP_ORDER, no_entry, 0,
                            lues + std::to_string(desordre) +
                                " ont leurs donnees dans le compte ou le repertoire, ou avant "
                                "celles de l'entree precedente"});
    }
    if (fin) {
        constats.push_back({true, SHEAF_FINDING_NOT_GROUP_PAST_END, no_entry, 0,
                            lues + std::to_string(apres) +
                                " ont leurs donnees apres la fin du fichier (" +
                                std::to_string(file_size) + " octets)"});
    }
    return constats;
}
