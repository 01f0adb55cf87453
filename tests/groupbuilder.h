// Builds group files byte by byte, for the tests and the fuzzers' seeds.
#ifndef SHEAF_TESTS_GROUPBUILDER_H
#define SHEAF_TESTS_GROUPBUILDER_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct member {
    std::string name;
    std::string contents;
};

inline const std::string sentinel = "!SENTINEL!";

// n bytes of A to Z, over and over: a name token with no terminator in it.
inline std::string letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += static_cast<char>('A' + i % 26);
    }
    return s;
}

inline std::string little_endian_16(std::uint16_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

inline std::string little_endian_32(std::uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((value >> shift) & 0xFF);
    }
    return bytes;
}

// One 22-byte entry: the name padded with `padding` to 13 bytes, an ignored byte, the offset,
// four ignored bytes. A name of 13 bytes or more is written whole and runs over the fields.
inline std::string entry_record(const std::string& name, std::uint32_t offset,
                                char padding = '\0') {
    std::string bytes = name;
    if (bytes.size() < 13) {
        bytes.resize(13, padding);
    }
    return bytes + '\0' + little_endian_32(offset) + std::string(4, '\0');
}

// The directory of a well-formed group file whose data starts right after it, members in
// directory order, closed by the sentinel. sizes are the members' sizes.
inline std::string directory_bytes(const std::vector<std::string>& names,
                                   const std::vector<std::uint64_t>& sizes) {
    const std::uint16_t count = static_cast<std::uint16_t>(names.size() + 1);
    std::string bytes = little_endian_16(count);
    std::uint64_t offset = 2 + 22 * static_cast<std::uint64_t>(count);
    for (std::size_t i = 0; i < names.size(); ++i) {
        bytes += entry_record(names[i], static_cast<std::uint32_t>(offset));
        offset += sizes[i];
    }
    return bytes + entry_record(sentinel, static_cast<std::uint32_t>(offset));
}

// A well-formed group file holding the members, in order.
inline std::string archive_bytes(const std::vector<member>& members) {
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::string contents;
    for (const member& m : members) {
        names.push_back(m.name);
        sizes.push_back(m.contents.size());
        contents += m.contents;
    }
    return directory_bytes(names, sizes) + contents;
}

// A file that is not a group file, the same on every platform: a count of 40, then lower-case
// letters and spaces at random.
inline std::string random_letters() {
    std::mt19937 generator(30);
    const char letters[] = "abcdefghijklmnopqrstuvwxyz    ";
    std::string bytes = little_endian_16(40);
    for (int i = 0; i < 40 * 22 + 100; ++i) {
        bytes += letters[generator() % 30];
    }
    return bytes;
}

#endif
