// What the system layer does the same way on every platform, over its own calls.
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace libsheaf {

std::size_t read_fully(native_handle source, std::uint64_t start, void* bytes, std::size_t n,
                       bool& error) {
    std::size_t got = 0;
    error = false;
    while (got < n) {
        const std::int64_t k =
            read_once(source, start + got, static_cast<char*>(bytes) + got, n - got);
        if (k <= 0) {
            error = k < 0;
            break;
        }
        got += static_cast<std::size_t>(k);
    }
    return got;
}

copy_result copy_range_buffered(native_handle source, std::uint64_t start, std::uint64_t size,
                                native_handle target, const stop_flag* stop) {
    copy_result c;
    std::vector<unsigned char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, block_size)));
    while (c.copied < size) {
        if (stop && *stop != 0) {
            c.stopped = true;
            return c;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - c.copied, buffer.size()));
        const std::size_t got_now = read_fully(source, start + c.copied, buffer.data(), n, c.error);
        if (got_now > 0 && !write_all(target, buffer.data(), got_now)) {
            c.error = true;
            return c;
        }
        c.copied += got_now;
        if (c.error || got_now < n) {
            return c;
        }
    }
    return c;
}

open_result keep_if_regular(unique_handle d, unique_handle& opened, file_state& state,
                            bool folder_allowed) {
    if (!d.is_open()) {
        return open_result::failed;
    }
    if (!state_of_handle(d.get(), state)) {
        return open_result::failed;
    }
    if (!state.regular && !(folder_allowed && state.folder)) {
        return open_result::not_regular;
    }
    opened = std::move(d);
    return open_result::done;
}

} // namespace libsheaf
