// The directory reader on arbitrary bytes, read from a stream of exactly that size.
#include "group/grouptable.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0; // fmemopen refuses an empty buffer; an empty file is a test case of its own
    }
    std::vector<unsigned char> octets(data, data + size);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> flux(fmemopen(octets.data(), size, "rb"),
                                                         std::fclose);
    if (!flux) {
        std::abort();
    }
    int nbfichier = -1;
    std::vector<tablefichier> bufferf;
    const bool complet = readtable(flux.get(), nbfichier, bufferf);

    // Every entry read takes at least 22 bytes past the count, and a complete table holds
    // exactly the count.
    const std::size_t apres = size >= 2 ? size - 2 : 0;
    if (bufferf.size() > apres / tailleentree) {
        std::abort();
    }
    if (complet && static_cast<int>(bufferf.size()) != nbfichier) {
        std::abort();
    }
    for (const tablefichier& e : bufferf) {
        if (std::memchr(e.nomfichier, 0, taillenom) == nullptr) {
            std::abort();
        }
    }
    return 0;
}
