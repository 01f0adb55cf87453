// The directory reader on arbitrary bytes, read from memory and in blocks as from a file.
#include "format/grouptable.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::int64_t read_string(void* context, std::uint64_t offset, void* bytes, std::size_t n) {
    const std::string& text = *static_cast<const std::string*>(context);
    if (offset >= text.size()) {
        return 0;
    }
    const std::size_t k = std::min<std::size_t>(n, text.size() - offset);
    std::memcpy(bytes, text.data() + offset, k);
    return static_cast<std::int64_t>(k);
}

} // namespace

using namespace libsheaf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    byte_source from_memory;
    from_memory.memory = reinterpret_cast<const unsigned char*>(bytes.data());
    from_memory.size = size;
    byte_source from_file;
    from_file.read = read_string;
    from_file.context = &bytes;

    int counted = -1;
    std::vector<entry> entries;
    const directory_status status = read_directory(from_memory, counted, entries);
    int counted_2 = -1;
    std::vector<entry> entries_2;
    // The two sources read the same.
    if (read_directory(from_file, counted_2, entries_2) != status || counted_2 != counted ||
        entries_2.size() != entries.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (std::memcmp(&entries[i], &entries_2[i], sizeof entries[i]) != 0) {
            std::abort();
        }
    }
    // Every entry read takes at least 22 bytes past the count, and a complete table holds
    // exactly the count.
    const std::size_t after_count = size >= 2 ? size - 2 : 0;
    if (entries.size() > after_count / entry_bytes) {
        std::abort();
    }
    if (status == directory_status::read && static_cast<int>(entries.size()) != counted) {
        std::abort();
    }
    for (const entry& e : entries) {
        if (std::memchr(e.name, 0, kept_name_bytes) == nullptr) {
            std::abort();
        }
    }
    return 0;
}
