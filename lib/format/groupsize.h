// The sizing pass: every tool that reads a group file sizes its members here, so that no
// archive, damaged or not, reads differently in one tool and in another.
#ifndef SHEAF_FORMAT_GROUPSIZE_H
#define SHEAF_FORMAT_GROUPSIZE_H

#include "format/grouptable.h"

#include <cstdint>
#include <vector>

// The size of the member at position i: up to the next entry's offset, modulo 2^32. The last
// entry has no next one (the directory has no sentinel): its data runs to the end of the file.
std::uint32_t member_size(const std::vector<entry>& entries, std::size_t i,
                          std::uint64_t file_size);

// Sizes the members at positions 0 to counted - 1, counted being lowered by one for each
// sentinel met there, and adds their sizes to total modulo 2^32. The count is re-read on
// every turn: a sentinel before the last position lowers it while the position goes on
// rising, so the pass stops that many entries short of the end. Afterwards the members are
// exactly the entries before position counted that are not sentinels.
void size_directory(std::vector<entry>& entries, int& counted, std::uint32_t& total,
                    std::uint64_t file_size);

// Whether member i's size wrapped: the next entry's offset is below its own.
bool size_wrapped(const std::vector<entry>& entries, std::size_t i);

#endif
