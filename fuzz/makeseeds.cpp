// makeseeds DIR: writes the fuzzers' seed corpus, one small group file per case, made with
// the tests' builder: well-formed archives and the damaged forms the tests exercise.
#include "groupbuilder.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// Builds each seed in memory as a name and its raw bytes, then writes them out in one loop at the
// end. Sound archives come from archive_bytes, while most damaged ones are joined by hand from a
// count, entries and data, so their offsets are literals that must be worked out again whenever an
// entry is added or dropped.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: makeseeds DIR\n");
        return 2;
    }
    const std::string& s = sentinel;
    // Longer than both a 22-byte entry and the 63 bytes a reader keeps of a name.
    const std::string long_name = letters(70);
    // Four entries with the sentinel, so data start at 2 + 4 * 22 = 90; cutting at 40 below ends
    // inside the second entry.
    const std::string complete =
        archive_bytes({{"a.txt", "abc"}, {"vide", ""}, {"c.bin", "12345"}});
    // Data begin at 2 + 22 * entries: 46 for two, 68 for three, 90 for four. A size is the next
    // offset minus its own, so in "wrapped" A gets 68 - 70, which wraps to 2^32 - 2, and in
    // "past-end" court claims 146 - 46 = 100 bytes with only 10 there. "whitespace" starts its
    // data at 72 because four stray bytes sit between its entries.
    const std::vector<std::pair<std::string, std::string>> seeds{
        {"wellformed", complete},
        {"empty-count", std::string(2, '\0')},
        {"cut-directory", complete.substr(0, 40)},
        {"cut-data", complete.substr(0, complete.size() - 3)},
        {"duplicates", archive_bytes({{"x", "first"}, {"x", "second"}, {"./x", "third"}})},
        {"names", archive_bytes({{"/abs", "1"},
                                 {"../up", "2"},
                                 {"a/../b", "3"},
                                 {"..", "4"},
                                 {"sub/f", "5"},
                                 {".", "6"},
                                 {"ok", "7"}})},
        {"mid-sentinel", little_endian_16(4) + entry_record("P", 90) + entry_record(s, 92) +
                             entry_record("Q", 92) + entry_record("R", 95) + "ppqqqrr"},
        // A member written, then one of the same name refused: the first file stays.
        {"refused-duplicate", little_endian_16(3) + entry_record("x", 68) + entry_record("x", 60) +
                                  entry_record(s, 70) + "xx"},
        {"wrapped", little_endian_16(3) + entry_record("A", 70) + entry_record("B", 68) +
                        entry_record(s, 70) + "bb"},
        {"past-end",
         little_endian_16(2) + entry_record("court", 46) + entry_record(s, 146) + "0123456789"},
        {"huge-claim",
         little_endian_16(2) + entry_record("enorme", 46) + entry_record(s, 0xFFFFFFF0u) + "abc"},
        {"no-sentinel",
         little_endian_16(2) + entry_record("a", 46) + entry_record("b", 48) + "aabbb"},
        {"long-token",
         little_endian_16(3) + long_name + '\0' + entry_record(s, 100) + std::string(40, 'd')},
        {"whitespace", little_endian_16(3) + entry_record("a", 72, ' ') + "\r\n\t " +
                           entry_record("b", 76, '\t') + entry_record(s, 78) + "aaaabb"},
        {"nul-first", little_endian_16(2) + std::string("\0z", 2) + std::string(14, '\0') +
                          little_endian_32(0x30) + std::string(4, '\0') + entry_record(s, 0x38) +
                          "12345678"},
        // Two members on the same bytes, a wrapped size between them.
        {"overlap", little_endian_16(5) + entry_record("a", 112) + entry_record("w1", 120) +
                        entry_record("b", 112) + entry_record("w2", 120) + entry_record(s, 120) +
                        "12345678"},
        {"not-group", random_letters()},
    };
    // The seed's name becomes its file name, so two seeds sharing one would leave only the later.
    for (const auto& [name, bytes] : seeds) {
        // Binary mode keeps the "\r\n" in "whitespace" unchanged on Windows. DIR must already
        // exist, since ofstream creates no folder.
        std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary) << bytes;
    }
    return 0;
}
