/*
 * Serialises the count and directory entries low byte first, counting one entry beyond the members
 * for the sentinel.
 */
#include "format/groupwriter.h"

namespace {

void ajoutele(std::string& octets, std::uint64_t valeur, int taille) {
    for (int i = 0; i < taille; ++i) {
        octets += static_cast<char>((valeur >> (8 * i)) & 0xFF);
    }
}

} // namespace

std::uint64_t data_start(std::size_t n) {
    return count_bytes + static_cast<std::uint64_t>(entry_bytes) * (n + 1);
}

std::string count_field(std::size_t n) {
    std::string octets;
    // At most 65534 members: 65535 would be stored as 0.
    ajoutele(octets, n + 1, count_bytes);
    return octets;
}

std::string directory_entry(std::string_view nom, std::uint32_t offset) {
    std::string octets(nom);
    // Zeros through T+13; a name over 14 bytes would be cut.
    octets.resize(offset_field_start, '\0');
    ajoutele(octets, offset, offset_bytes);
    octets.resize(entry_bytes, '\0');
    return octets;
}
