// Builds group files byte by byte, for the tests and the fuzzers' seeds.
#ifndef SHEAF_TESTS_GROUPBUILDER_H
#define SHEAF_TESTS_GROUPBUILDER_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct membre {
    std::string nom;
    std::string donnees;
};

inline const std::string sentinelle = "!SENTINEL!";

// n bytes of A to Z, over and over: a name token with no terminator in it.
inline std::string lettres(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += static_cast<char>('A' + i % 26);
    }
    return s;
}

inline std::string le16(std::uint16_t valeur) {
    return {static_cast<char>(valeur & 0xFF), static_cast<char>(valeur >> 8)};
}

inline std::string le32(std::uint32_t valeur) {
    std::string octets;
    for (int decalage = 0; decalage < 32; decalage += 8) {
        octets += static_cast<char>((valeur >> decalage) & 0xFF);
    }
    return octets;
}

// One 22-byte entry: the name padded with `bourrage` to 13 bytes, an ignored byte, the offset,
// four ignored bytes. A name of 13 bytes or more is written whole and runs over the fields.
inline std::string entree(const std::string& nom, std::uint32_t posi, char bourrage = '\0') {
    std::string octets = nom;
    if (octets.size() < 13) {
        octets.resize(13, bourrage);
    }
    return octets + '\0' + le32(posi) + std::string(4, '\0');
}

// The directory of a well-formed group file whose data starts right after it, members in
// directory order, closed by the sentinel. tailles are the members' sizes.
inline std::string repertoire(const std::vector<std::string>& noms,
                              const std::vector<std::uint64_t>& tailles) {
    const std::uint16_t nombre = static_cast<std::uint16_t>(noms.size() + 1);
    std::string octets = le16(nombre);
    std::uint64_t posi = 2 + 22 * static_cast<std::uint64_t>(nombre);
    for (std::size_t i = 0; i < noms.size(); ++i) {
        octets += entree(noms[i], static_cast<std::uint32_t>(posi));
        posi += tailles[i];
    }
    return octets + entree(sentinelle, static_cast<std::uint32_t>(posi));
}

// A well-formed group file holding the members, in order.
inline std::string groupfile(const std::vector<membre>& membres) {
    std::vector<std::string> noms;
    std::vector<std::uint64_t> tailles;
    std::string donnees;
    for (const membre& m : membres) {
        noms.push_back(m.nom);
        tailles.push_back(m.donnees.size());
        donnees += m.donnees;
    }
    return repertoire(noms, tailles) + donnees;
}

// A file that is not a group file, the same on every platform: a count of 40, then lower-case
// letters and spaces at random.
inline std::string lettresauhasard() {
    std::mt19937 hasard(30);
    const char lettres[] = "abcdefghijklmnopqrstuvwxyz    ";
    std::string octets = le16(40);
    for (int i = 0; i < 40 * 22 + 100; ++i) {
        octets += lettres[hasard() % 30];
    }
    return octets;
}

#endif
