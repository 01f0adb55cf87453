// The directory reader on arbitrary bytes, read from memory and in blocks as from a file.
#include "format/grouptable.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::int64_t lis(void* contexte, std::uint64_t pos, void* octets, std::size_t n) {
    const std::string& s = *static_cast<const std::string*>(contexte);
    if (pos >= s.size()) {
        return 0;
    }
    const std::size_t k = std::min<std::size_t>(n, s.size() - pos);
    std::memcpy(octets, s.data() + pos, k);
    return static_cast<std::int64_t>(k);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string octets(reinterpret_cast<const char*>(data), size);
    byte_source memoire;
    memoire.memory = reinterpret_cast<const unsigned char*>(octets.data());
    memoire.size = size;
    byte_source fichier;
    fichier.read = lis;
    fichier.context = &octets;

    int counted = -1;
    std::vector<entry> entries;
    const directory_status etat = read_directory(memoire, counted, entries);
    int nbfichier2 = -1;
    std::vector<entry> bufferf2;
    // The two sources read the same.
    if (read_directory(fichier, nbfichier2, bufferf2) != etat || nbfichier2 != counted ||
        bufferf2.size() != entries.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (std::memcmp(&entries[i], &bufferf2[i], sizeof entries[i]) != 0) {
            std::abort();
        }
    }
    // Every entry read takes at least 22 bytes past the count, and a complete table holds
    // exactly the count.
    const std::size_t apres = size >= 2 ? size - 2 : 0;
    if (entries.size() > apres / entry_bytes) {
        std::abort();
    }
    if (etat == directory_status::read && static_cast<int>(entries.size()) != counted) {
        std::abort();
    }
    for (const entry& e : entries) {
        if (std::memchr(e.name, 0, kept_name_bytes) == nullptr) {
            std::abort();
        }
    }
    return 0;
}
