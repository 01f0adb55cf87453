#include "group/grouptable.h"

#include <cstring>

namespace {

std::uint32_t lirele32(const unsigned char* octets) {
    return static_cast<std::uint32_t>(octets[0]) | static_cast<std::uint32_t>(octets[1]) << 8 |
           static_cast<std::uint32_t>(octets[2]) << 16 |
           static_cast<std::uint32_t>(octets[3]) << 24;
}

bool lire(std::FILE* flux, unsigned char* buffer, std::size_t n) {
    return std::fread(buffer, 1, n, flux) == n;
}

// A relative move. Forward moves read through the stream's buffer instead of seeking: a seek
// costs a system call per move on common C libraries, twice per entry. A move that runs into
// the end of the file fails here, where a seek would fail on the read that follows.
bool deplace(std::FILE* flux, std::int64_t deplacement) {
    if (deplacement < 0) {
        return seekrel(flux, deplacement);
    }
    for (; deplacement > 0; --deplacement) {
        if (std::getc(flux) == EOF) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace {

// readname, telling also how many whitespace bytes came before the token and how many bytes
// it took, and the byte that ended it (-1 at the end of the file).
bool lisjeton(std::FILE* filehandle1, char (&nomfichier)[taillenom], std::uint64_t& longueur,
              std::uint64_t& blancs, std::uint64_t& pris, int& terminateur) {
    int c;
    blancs = 0;
    while ((c = std::getc(filehandle1)) != EOF && estblanc(c)) {
        ++blancs;
    }
    if (c == EOF) {
        return false;
    }

    // The first byte is taken whatever it is, 0x00 included; such a token reads as empty but
    // still runs on to the next terminator.
    const bool commenceparnul = c == 0;
    char jeton[taillenom] = {};
    std::size_t garde = 0;
    pris = 0;
    for (;;) {
        if (garde < taillenom - 1) {
            jeton[garde++] = static_cast<char>(c);
        }
        ++pris;
        c = std::getc(filehandle1);
        if (c == EOF) {
            break;
        }
        if (c == 0 || estblanc(c)) {
            std::ungetc(c, filehandle1);
            break;
        }
    }
    terminateur = c;
    std::memcpy(nomfichier, jeton, taillenom);
    longueur = commenceparnul ? 0 : pris;
    return true;
}

// A move forward by reading, as deplace, that keeps the first bytes it reads in garde and
// says whether any other than the first was not 0x00.
bool avance(std::FILE* flux, std::int64_t n, unsigned char* garde, std::size_t taillegarde,
            bool& nonnul) {
    for (std::int64_t k = 0; k < n; ++k) {
        const int c = std::getc(flux);
        if (c == EOF) {
            return false;
        }
        if (static_cast<std::uint64_t>(k) < taillegarde) {
            garde[k] = static_cast<unsigned char>(c);
        }
        nonnul = nonnul || (k > 0 && c != 0);
    }
    return true;
}

} // namespace

bool readname(std::FILE* filehandle1, char (&nomfichier)[taillenom], std::uint64_t& longueur) {
    std::uint64_t blancs = 0;
    std::uint64_t pris = 0;
    int terminateur = 0;
    return lisjeton(filehandle1, nomfichier, longueur, blancs, pris, terminateur);
}

bool readtable(std::FILE* filehandle1, int& nbfichier, std::vector<tablefichier>& bufferf,
               std::vector<releveentree>* releves) {
    unsigned char buffer[20];
    bufferf.clear();
    if (releves) {
        releves->clear();
    }
    nbfichier = 0;
    if (!lire(filehandle1, buffer, 2)) {
        return false;
    }
    nbfichier = buffer[0] + 256 * buffer[1];

    char nomfichier[taillenom] = {};
    std::uint64_t position = tailletete;
    for (int i = 0; i < nbfichier; ++i) {
        std::uint64_t longueur = 0;
        releveentree r;
        std::uint64_t pris = 0;
        int terminateur = 0;
        if (!lisjeton(filehandle1, nomfichier, longueur, r.blancs, pris, terminateur)) {
            return false;
        }
        // Step over the terminator, then move by 12 - L. The move is relative to where the token
        // ended, so the fixed fields are found at T+13 even when a long token ran over them (the
        // move is then backwards). A token that begins with 0x00 has L = 0, so its fields lie
        // 13 bytes past its terminator.
        const std::int64_t deplacement = 1 + 12 - static_cast<std::int64_t>(longueur);
        r.debut = position + r.blancs;
        r.longueur = longueur;
        r.terminateur = static_cast<unsigned char>(terminateur);
        r.champs = r.debut + pris - longueur;
        unsigned char premier = 0;
        const bool avant = deplacement > 0
                               ? avance(filehandle1, deplacement, &premier, 1, r.remplissage)
                               : deplace(filehandle1, deplacement);
        if (!avant || !lire(filehandle1, buffer, lectureposi)) {
            return false;
        }
        tablefichier entree{};
        std::memcpy(entree.nomfichier, nomfichier, taillenom);
        entree.posi = lirele32(buffer + 1);
        r.ignores[0] = buffer[0];
        bool inutile = false;
        if (!avance(filehandle1, sautposi, r.ignores + 1, 1, inutile) ||
            !lire(filehandle1, buffer, lecturefin)) {
            return false;
        }
        std::memcpy(r.ignores + 2, buffer, lecturefin);
        position = r.champs + tailleentree;
        bufferf.push_back(entree);
        if (releves) {
            releves->push_back(r);
        }
    }
    return true;
}

bool estblanc(int c) {
    return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20;
}

bool estsentinelle(const tablefichier& entree) {
    return std::strcmp(entree.nomfichier, nomsentinelle) == 0;
}

// 64-bit stream offsets on every platform (_FILE_OFFSET_BITS=64): a group file's offsets
// reach 4 GiB.
bool seekrel(std::FILE* flux, std::int64_t deplacement) {
    return fseeko(flux, static_cast<off_t>(deplacement), SEEK_CUR) == 0;
}
