#include "format/groupwriter.h"

namespace libsheaf {

namespace {

void append_le(std::string& bytes, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

} // namespace

std::uint64_t data_start(std::size_t n) {
    return count_bytes + static_cast<std::uint64_t>(entry_bytes) * (n + 1);
}

std::string count_field(std::size_t n) {
    std::string bytes;
    append_le(bytes, n + 1, count_bytes);
    return bytes;
}

std::string directory_entry(std::string_view name, std::uint32_t offset) {
    std::string bytes(name);
    bytes.resize(offset_field_start, '\0');
    append_le(bytes, offset, offset_bytes);
    bytes.resize(entry_bytes, '\0');
    return bytes;
}

} // namespace libsheaf
