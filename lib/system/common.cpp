// What the system layer does the same way on every platform, over its own calls.
#include "system/system.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace libsheaf {

// Repeats read_once until n bytes are in or a read gives 0, the end of the source. Success with
// got below n therefore means the source ended; after a failure, got still counts the bytes read
// before it.
result read_fully(native_handle source, std::uint64_t start, void* bytes, std::size_t n,
                  std::size_t& got) {
    got = 0;
    while (got < n) {
        std::size_t k = 0;
        if (result r = read_once(source, start + got, static_cast<char*>(bytes) + got, n - got, k);
            !r.ok()) {
            return r;
        }
        if (k == 0) {
            break;
        }
        got += k;
    }
    return result::success();
}

// A source that ends early is no failure: the caller compares copied with size. When a write
// fails, copied leaves out that whole piece, though part of it may have reached target.
result copy_range_buffered(native_handle source, std::uint64_t start, std::uint64_t size,
                           native_handle target, std::uint64_t& copied, const stop_flag* stop) {
    copied = 0;
    std::vector<unsigned char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, block_size)));
    while (copied < size) {
        if (stop && *stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, buffer.size()));
        std::size_t got_now = 0;
        result read = read_fully(source, start + copied, buffer.data(), n, got_now);
        // Bytes that came before a failed read are still written and counted, then the failure is
        // returned below.
        if (got_now > 0) {
            if (result written = write_all(target, buffer.data(), got_now, stop); !written.ok()) {
                return written;
            }
        }
        copied += got_now;
        if (!read.ok() || got_now < n) {
            return read;
        }
    }
    return result::success();
}

result keep_if_regular(unique_handle d, unique_handle& opened, file_state& state,
                       bool folder_allowed) {
    if (result r = state_of_handle(d.get(), state); !r.ok()) {
        return r;
    }
    if (!state.regular && !(folder_allowed && state.folder)) {
        return result::failure(SHEAF_EINVAL);
    }
    opened = std::move(d);
    return result::success();
}

#ifdef _WIN32
// On Windows what a killed change leaves under a temporary name is not looked for yet: the lock
// that would tell a dead change's file from a live one's is not taken there.
void remove_dead_replacements(const std::string&) {}
#endif

} // namespace libsheaf
