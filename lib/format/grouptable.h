// Group file access: the on-disk layout and the reader that loads the directory.
//
// A group file, all integers unsigned little-endian:
//
//   0      2 bytes   N, the number of directory entries (the sentinel included)
//   2      22 x N    the directory, one entry after the other
//   ...              member data, found only through the entries' offsets
//
// One entry, positions relative to T, the first byte of its name token:
//
//   T+0  .. T+12   name field: the name token, a terminator (0x00 or whitespace), filler
//   T+13           ignored (read with the offset)
//   T+14 .. T+17   absolute offset of the member's first data byte, low byte first
//   T+18           ignored (skipped)
//   T+19 .. T+21   ignored (read and dropped)
//
// The next entry's token is searched for from T+22. Leading whitespace before a token shifts
// T, and with it every later entry. A token of 13 bytes or more overlaps the fixed fields,
// which are still read from T+13.
//
// The entry named "!SENTINEL!" is not a member; its offset is where the member before it ends.
// A member's size is the next entry's offset minus its own, modulo 2^32.
//
// Nothing here calls the system: the bytes come from memory or from a reading function that
// the caller supplies.
#ifndef SHEAF_FORMAT_GROUPTABLE_H
#define SHEAF_FORMAT_GROUPTABLE_H

#include "names.h"

#include <cstdint>
#include <vector>

constexpr std::size_t kept_name_bytes = 64; // name bytes kept, the NUL included
constexpr int count_bytes = 2;              // the count
constexpr int entry_bytes = 22;
constexpr int name_field_bytes = 13;   // T+0 .. T+12
constexpr int offset_read_bytes = 5;   // T+13 .. T+17: one ignored byte, then the offset
constexpr int offset_field_start = 14; // T+14 .. T+17
constexpr int offset_bytes = 4;
constexpr int skipped_after_offset = 1; // T+18
constexpr int tail_read_bytes = 3;      // T+19 .. T+21

struct entry {
    char name[kept_name_bytes];
    std::uint32_t offset;
    std::uint32_t size; // set by the sizing pass, for the members it reaches
};

// Where an entry lies and what its bytes outside the name and the offset hold: what a check
// of the layout needs beyond what the reader keeps. Positions are from the start of the file.
struct entry_layout {
    std::uint64_t debut = 0;       // the token's first byte
    std::uint64_t champs = 0;      // T, from which the fixed fields are counted
    std::uint64_t blancs = 0;      // whitespace skipped before the token
    std::uint64_t longueur = 0;    // the token's length, as the name rule gives it
    unsigned char terminateur = 0; // the byte that ended the token
    bool remplissage = false;      // a byte other than 0x00 after the terminator, to T+12
    unsigned char ignores[5] = {}; // T+13, then T+18 .. T+21
};

// Where the bytes come from: memory, or a function that reads up to n bytes at an offset and
// returns how many it read (fewer only at the end) or -1 on a failure.
struct byte_source {
    const unsigned char* memory = nullptr;
    std::uint64_t size = 0; // of the memory; for a file, its size as last seen (0: unknown)
    std::int64_t (*read)(void* context, std::uint64_t pos, void* octets, std::size_t n) = nullptr;
    void* context = nullptr;
};

// One name token, as the name rule reads it from position `depuis`.
struct name_token {
    bool trouve = false;            // false: the file ends before a token
    std::uint64_t blancs = 0;       // whitespace skipped before it
    std::uint64_t pris = 0;         // bytes it took, the first included
    std::uint64_t longueur = 0;     // its length as a C string: 0 when its first byte is 0x00
    int terminateur = -1;           // the byte left unread after it, -1 at the end of the file
    char nom[kept_name_bytes] = {}; // its first 63 bytes and a NUL
};

enum class directory_status {
    read,
    truncated, // the file ends inside its count or its directory
    failed,    // a read failed
};

// Reads the count and the whole directory. On tronque, entries holds the entries read before
// the end; counted the count. The table grows with the entries actually read, so a claimed
// count never sizes it. With releves, one record a complete entry goes there too. Each byte of
// the file is looked at a bounded number of times: a token's end, once found, is not searched
// for again by the entries that start inside that token.
directory_status read_directory(const byte_source& source, int& counted,
                                std::vector<entry>& entries,
                                std::vector<entry_layout>* releves = nullptr);

// Reads one token from position depuis, by the name rule: whitespace skipped, then the first
// byte whatever it is, then every byte up to 0x00, whitespace or the end.
name_token read_name_token(const byte_source& source, std::uint64_t depuis);

bool is_sentinel(const entry& entree);

// The bytes that end a name token, as 0x00 does: tab, LF, VT, FF, CR and space.
bool is_blank(int c);

#endif
