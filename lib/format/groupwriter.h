// Writing group files: the well-formed layout that the reader reads back exactly.
//
//   0                2 bytes    N = members + 1, little-endian
//   2                22 x N     one entry a member, in member order, then the sentinel
//   2 + 22 x N       ...        the members' data, in member order, with no gap
//
// Each entry: the name padded with 0x00 to 13 bytes (T+0 .. T+12), 0x00 (T+13), the data
// offset (T+14 .. T+17, little-endian), four 0x00 bytes (T+18 .. T+21). The sentinel's offset
// is the end of the data, which is the end of the file.
#ifndef SHEAF_FORMAT_GROUPWRITER_H
#define SHEAF_FORMAT_GROUPWRITER_H

#include "format/grouptable.h"
#include "sheaf.h"

#include <cstdint>
#include <string>
#include <string_view>

// The count is 16-bit and the sentinel takes one entry.
// Offsets are 32-bit: no data may end past this.
constexpr std::uint64_t max_archive_end = 0xFFFFFFFFu;

// Where the data of a group file of n members starts.
std::uint64_t data_start(std::size_t n);

// The count, for n members.
std::string count_field(std::size_t n);

// One directory entry: a name that passed packer_refusal (names.h), or the sentinel's.
std::string directory_entry(std::string_view nom, std::uint32_t offset);

#endif
