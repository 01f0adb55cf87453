/*
 * Sizes each member by the distance from its offset to the next entry's, or to the file's end, and
 * totals them while uncounting sentinels.
 */
#include "format/groupsize.h"

std::uint32_t member_size(const std::vector<entry>& entries, std::size_t i,
                          std::uint64_t file_size) {
    const std::uint32_t offset = entries[i].offset;
    if (i + 1 < entries.size()) {
        // Unsigned, so a lower next offset wraps: 100 then 60 gives 4294967256, the case
        // size_wrapped reports.
        return entries[i + 1].offset - offset;
    }
    return file_size > offset ? static_cast<std::uint32_t>(file_size - offset) : 0;
}

// Adds to total without resetting it; counted must not exceed entries.size() on entry.
void size_directory(std::vector<entry>& entries, int& counted, std::uint32_t& total,
                    std::uint64_t file_size) {
    for (int i = 0; i < counted; ++i) {
        entry& entree = entries[static_cast<std::size_t>(i)];
        if (is_sentinel(entree)) {
            --counted;
            continue;
        }
        entree.size = member_size(entries, static_cast<std::size_t>(i), file_size);
        total += entree.size;
    }
}

bool size_wrapped(const std::vector<entry>& entries, std::size_t i) {
    return i + 1 < entries.size() && entries[i + 1].offset < entries[i].offset;
}
