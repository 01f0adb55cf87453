// Where an open archive's bytes come from: a file, bytes in memory, a caller's reading
// function or a stream read forward only. Each kind is one table of operations; the reading,
// the extraction and the face call them and never tell the kinds apart themselves. The copy of
// a member onto a target, with its progress every 64 MiB and its stops, is written once here
// over the kinds' pieces.
#ifndef SHEAF_SOURCE_H
#define SHEAF_SOURCE_H

#include "format/grouptable.h"
#include "system/system.h"

#include <cstdint>
#include <vector>

namespace libsheaf {

struct read_archive;
struct progress_teller;

// What a run keeps from one copy to the next: the block that small members of a file are read
// ahead through, and that a reading function's pieces pass through.
struct copy_scratch {
    std::vector<unsigned char> bytes;
    std::uint64_t start = 0;
    std::size_t got = 0;
};

// How a copy is told to stop: stop, the run's flag, heard between pieces; write_stop, for a
// target that may not take bytes at once (standard output, a pipe), heard while it waits.
struct copy_stops {
    const stop_flag* stop = nullptr;
    const stop_flag* write_stop = nullptr;
};

// A failed read of the format's reader, kept for the caller of the directory's reading.
struct format_read {
    const read_archive* g = nullptr;
    result failed;
};

// The format's bytes of g as read (a reading function of a source, with r as its context), of
// size bytes: the shape every source but memory gives them in.
inline byte_source bytes_read_by(const read_archive& g, format_read& r,
                                 std::int64_t (*read)(void*, std::uint64_t, void*, std::size_t),
                                 std::uint64_t size) {
    r.g = &g;
    byte_source s;
    s.read = read;
    s.context = &r;
    s.size = size;
    return s;
}

struct source_operations {
    // Read forward only: extraction makes one pass, and bytes passed are gone.
    bool forward_only;
    // The bytes for the format's reader: past the size opened with, none; a failed read in r.
    byte_source (*format_bytes)(const read_archive& g, format_read& r);
    // Whether the source's size is known, in size: a stream's only once it has been read to its
    // end.
    bool (*known_size)(const read_archive& g, std::uint64_t& size);
    // n bytes at offset into bytes, all of them (a source that ends first has shrunk: EIO) or
    // for a forward-only source as many as there are; got their count.
    result (*read_at)(const read_archive& g, std::uint64_t offset, void* bytes, std::size_t n,
                      std::size_t& got);
    // Up to n bytes at offset onto target, fewer where the source ends; got their count.
    result (*copy_piece)(const read_archive& g, copy_scratch& scratch, std::uint64_t offset,
                         std::uint64_t n, native_handle target, std::uint64_t& got,
                         const copy_stops& stops);
    // to reads the same source as from, from the start (the check of an open handle).
    result (*share)(const read_archive& from, read_archive& to);
};

// The four kinds; the stream's is in lib/stream.cpp, beside the stream's state.
extern const source_operations file_operations;
extern const source_operations memory_operations;
extern const source_operations reader_operations;
extern const source_operations stream_operations;

// Copies n bytes of g's source from offset onto target, in pieces of at most progress_step:
// stops.stop is heard between pieces (SHEAF_ESTOPPED), t is told after each piece that leaves
// more to copy, an answer to stop ending the copy. copied: the bytes written, fewer where the
// source ends.
result copy_to_target(const read_archive& g, copy_scratch& scratch, std::uint64_t offset,
                      std::uint64_t n, native_handle target, std::uint64_t& copied,
                      const copy_stops& stops, const progress_teller& t);

} // namespace libsheaf

#endif
