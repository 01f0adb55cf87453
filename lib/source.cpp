// The sources of an archive's bytes that read at any offset: a file, bytes in memory and a
// caller's reading function; and the one copy onto a target that every kind goes through.
#include "source.h"

#include "extraction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace libsheaf {

result copy_to_target(const read_archive& g, copy_scratch& scratch, std::uint64_t offset,
                      std::uint64_t n, native_handle target, std::uint64_t& copied,
                      const copy_stops& stops, const progress_teller& t) {
    copied = 0;
    while (copied < n) {
        if (stops.stop && *stops.stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        // Up to the next step of progress_step, where the caller is told.
        const std::uint64_t piece = std::min(n - copied, progress_step - copied % progress_step);
        std::uint64_t got = 0;
        const result r =
            g.source->copy_piece(g, scratch, offset + copied, piece, target, got, stops);
        copied += got;
        // A source that ends early ends the copy, short.
        if (!r.ok() || got < piece) {
            return r;
        }
        if (copied < n && copied % progress_step == 0 && !tell_progress(t, copied)) {
            return result::failure(SHEAF_ESTOPPED);
        }
    }
    return result::success();
}

namespace {

// Copies n bytes a block at a time, each block's bytes given by fetch(at, k, bytes), hearing
// the stop flag before each block.
template <typename Fetch>
result copy_blocks(std::uint64_t n, native_handle target, std::uint64_t& got,
                   const copy_stops& stops, const Fetch& fetch) {
    got = 0;
    while (got < n) {
        if (stops.stop && *stops.stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - got, block_size));
        const unsigned char* bytes = nullptr;
        if (result r = fetch(got, k, bytes); !r.ok()) {
            return r;
        }
        if (result r = write_all(target, bytes, k, stops.write_stop); !r.ok()) {
            return r;
        }
        got += k;
    }
    return result::success();
}

// The bytes of [offset, offset + n) that a source of size bytes holds.
std::uint64_t held_of(std::uint64_t size, std::uint64_t offset, std::uint64_t n) {
    return offset < size ? std::min<std::uint64_t>(n, size - offset) : 0;
}

bool size_of_open(const read_archive& g, std::uint64_t& size) {
    size = g.file_size;
    return true;
}

// ---- A file, read at explicit offsets ----

std::int64_t read_file_bytes(void* context, std::uint64_t pos, void* bytes, std::size_t n) {
    format_read& r = *static_cast<format_read*>(context);
    std::size_t got = 0;
    r.failed = read_fully(r.g->file.get(), pos, bytes, n, got);
    return r.failed.ok() ? static_cast<std::int64_t>(got) : -1;
}

byte_source file_format_bytes(const read_archive& g, format_read& r) {
    return bytes_read_by(g, r, read_file_bytes, g.file_size);
}

result file_read_at(const read_archive& g, std::uint64_t offset, void* bytes, std::size_t n,
                    std::size_t& got) {
    if (result r = read_fully(g.file.get(), offset, bytes, n, got); !r.ok()) {
        return r;
    }
    // The file shrank since it was opened: the bytes it promised are gone, and a caller who
    // reads up to the present count would otherwise never see the end.
    return got < n ? result::system(EIO) : result::success();
}

// Small members come from one block of the file read ahead of them: a member of 64 bytes then
// costs one write, not a copy call of its own. Members are usually stored in directory order,
// so one block serves thousands of them. Larger pieces are copied inside the kernel.
result file_copy_piece(const read_archive& g, copy_scratch& b, std::uint64_t offset,
                       std::uint64_t n, native_handle target, std::uint64_t& got,
                       const copy_stops& stops) {
    got = 0;
    if (n > small_copy) {
        return copy_range(g.file.get(), offset, n, target, got, stops.stop);
    }
    const std::uint64_t end = offset + n;
    if (offset < b.start || end > b.start + b.got) {
        b.bytes.resize(block_size);
        b.start = offset;
        if (result r = read_fully(g.file.get(), offset, b.bytes.data(), b.bytes.size(), b.got);
            !r.ok()) {
            b.got = 0;
            return r;
        }
    }
    // Fewer bytes where the file ends inside the piece.
    const std::uint64_t reached_end = std::min(end, b.start + b.got);
    const std::size_t k = reached_end > offset ? static_cast<std::size_t>(reached_end - offset) : 0;
    if (k > 0) {
        if (result r = write_all(target, b.bytes.data() + (offset - b.start), k, stops.write_stop);
            !r.ok()) {
            return r;
        }
    }
    got = k;
    return result::success();
}

result file_share(const read_archive& from, read_archive& to) {
    unique_handle duplicate;
    if (result r = duplicate_handle(from.file.get(), duplicate); !r.ok()) {
        return r;
    }
    to.source = &file_operations;
    if (result r = keep_if_regular(std::move(duplicate), to.file, to.state, false); !r.ok()) {
        return r;
    }
    to.file_size = to.state.size;
    return result::success();
}

// ---- Bytes in memory, the caller's ----

byte_source memory_format_bytes(const read_archive& g, format_read& r) {
    r.g = &g;
    byte_source s;
    s.memory = g.memory;
    s.size = g.file_size;
    return s;
}

result memory_read_at(const read_archive& g, std::uint64_t offset, void* bytes, std::size_t n,
                      std::size_t& got) {
    // The caller's buffer may lie over the archive's own bytes (Python's bytearray, opened and
    // read into): memmove copies what memcpy leaves undefined.
    std::memmove(bytes, g.memory + offset, n);
    got = n;
    return result::success();
}

result memory_copy_piece(const read_archive& g, copy_scratch&, std::uint64_t offset,
                         std::uint64_t n, native_handle target, std::uint64_t& got,
                         const copy_stops& stops) {
    return copy_blocks(held_of(g.file_size, offset, n), target, got, stops,
                       [&](std::uint64_t at, std::size_t, const unsigned char*& bytes) {
                           bytes = g.memory + offset + at;
                           return result::success();
                       });
}

result memory_share(const read_archive& from, read_archive& to) {
    to.source = &memory_operations;
    to.memory = from.memory;
    to.file_size = from.file_size;
    return result::success();
}

// ---- A caller's reading function ----

// n bytes from the function, or EIO: a source that fails, or that ends before the size it was
// opened with, cannot be told from a file that shrank.
result read_through(const read_archive& g, std::uint64_t pos, void* bytes, std::size_t n) {
    const std::int64_t got = g.read_at(g.read_at_context, pos, bytes, n);
    if (got < 0 || static_cast<std::uint64_t>(got) != n) {
        return result::system(EIO);
    }
    return result::success();
}

// No more than the size opened with, so that a source longer than it reads as one of that
// size.
std::int64_t read_reader_bytes(void* context, std::uint64_t pos, void* bytes, std::size_t n) {
    format_read& r = *static_cast<format_read*>(context);
    if (pos >= r.g->file_size) {
        return 0;
    }
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, r.g->file_size - pos));
    r.failed = read_through(*r.g, pos, bytes, k);
    return r.failed.ok() ? static_cast<std::int64_t>(k) : -1;
}

byte_source reader_format_bytes(const read_archive& g, format_read& r) {
    return bytes_read_by(g, r, read_reader_bytes, g.file_size);
}

result reader_read_at(const read_archive& g, std::uint64_t offset, void* bytes, std::size_t n,
                      std::size_t& got) {
    got = 0;
    if (result r = read_through(g, offset, bytes, n); !r.ok()) {
        return r;
    }
    got = n;
    return result::success();
}

// Through one block, a piece at a time, as no kernel can copy it.
result reader_copy_piece(const read_archive& g, copy_scratch& b, std::uint64_t offset,
                         std::uint64_t n, native_handle target, std::uint64_t& got,
                         const copy_stops& stops) {
    b.bytes.resize(block_size);
    b.got = 0;
    return copy_blocks(held_of(g.file_size, offset, n), target, got, stops,
                       [&](std::uint64_t at, std::size_t k, const unsigned char*& bytes) {
                           bytes = b.bytes.data();
                           return read_through(g, offset + at, b.bytes.data(), k);
                       });
}

result reader_share(const read_archive& from, read_archive& to) {
    to.source = &reader_operations;
    to.read_at = from.read_at;
    to.read_at_context = from.read_at_context;
    to.file_size = from.file_size;
    return result::success();
}

} // namespace

const source_operations file_operations = {false,        file_format_bytes, size_of_open,
                                           file_read_at, file_copy_piece,   file_share};
const source_operations memory_operations = {false,          memory_format_bytes, size_of_open,
                                             memory_read_at, memory_copy_piece,   memory_share};
const source_operations reader_operations = {false,          reader_format_bytes, size_of_open,
                                             reader_read_at, reader_copy_piece,   reader_share};

} // namespace libsheaf
