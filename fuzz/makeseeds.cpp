// makeseeds DIR: writes the fuzzers' seed corpus, one small group file per case, made with
// the tests' builder: well-formed archives and the damaged forms the tests exercise.
#include "groupbuilder.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: makeseeds DIR\n");
        return 2;
    }
    const std::string& s = sentinelle;
    const std::string longue = lettres(70);
    const std::string complet = groupfile({{"a.txt", "abc"}, {"vide", ""}, {"c.bin", "12345"}});
    const std::vector<std::pair<std::string, std::string>> graines{
        {"wellformed", complet},
        {"empty-count", std::string(2, '\0')},
        {"cut-directory", complet.substr(0, 40)},
        {"cut-data", complet.substr(0, complet.size() - 3)},
        {"duplicates", groupfile({{"x", "first"}, {"x", "second"}, {"./x", "third"}})},
        {"names", groupfile({{"/abs", "1"},
                             {"../up", "2"},
                             {"a/../b", "3"},
                             {"..", "4"},
                             {"sub/f", "5"},
                             {".", "6"},
                             {"ok", "7"}})},
        {"mid-sentinel",
         le16(4) + entree("P", 90) + entree(s, 92) + entree("Q", 92) + entree("R", 95) + "ppqqqrr"},
        // A member written, then one of the same name refused: the first file stays.
        {"refused-duplicate", le16(3) + entree("x", 68) + entree("x", 60) + entree(s, 70) + "xx"},
        {"wrapped", le16(3) + entree("A", 70) + entree("B", 68) + entree(s, 70) + "bb"},
        {"past-end", le16(2) + entree("court", 46) + entree(s, 146) + "0123456789"},
        {"huge-claim", le16(2) + entree("enorme", 46) + entree(s, 0xFFFFFFF0u) + "abc"},
        {"no-sentinel", le16(2) + entree("a", 46) + entree("b", 48) + "aabbb"},
        {"long-token", le16(3) + longue + '\0' + entree(s, 100) + std::string(40, 'd')},
        {"whitespace", le16(3) + entree("a", 72, ' ') + "\r\n\t " + entree("b", 76, '\t') +
                           entree(s, 78) + "aaaabb"},
        {"nul-first", le16(2) + std::string("\0z", 2) + std::string(14, '\0') + le32(0x30) +
                          std::string(4, '\0') + entree(s, 0x38) + "12345678"},
        // Two members on the same bytes, a wrapped size between them.
        {"overlap", le16(5) + entree("a", 112) + entree("w1", 120) + entree("b", 112) +
                        entree("w2", 120) + entree(s, 120) + "12345678"},
        {"not-group", lettresauhasard()},
    };
    for (const auto& [nom, octets] : graines) {
        std::ofstream(std::string(argv[1]) + "/" + nom, std::ios::binary) << octets;
    }
    return 0;
}
