// Archives read from a stream, a source that only reads forward: the directory read from its
// start and kept, then one pass over the members' data, or a spool where the directory sends
// the pass back to data it has passed.
#include "extraction.h"

#include "format/groupcheck.h"
#include "format/groupsize.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace libsheaf {

namespace {

// The most bytes a stream handle keeps from the stream's start: the directory's reader may run
// far past the entries on one long name, and SHEAF_STREAM_TO_END keeps a small archive whole.
constexpr std::size_t kept_limit = std::size_t{64} << 20;
// What one read of the source asks for while the directory is read.
constexpr std::size_t kept_step = 64 * 1024;

// Up to n bytes from the source into bytes; got 0 is the end, which the stream notes.
result pull(stream_state& s, void* bytes, std::size_t n, std::size_t& got) {
    got = 0;
    if (s.ended || n == 0) {
        return result::success();
    }
    const std::int64_t r = s.read(s.context, bytes, n);
    if (r > 0) {
        got = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(r), n));
        s.position += got;
        return result::success();
    }
    if (r == 0) {
        s.ended = true;
        return result::success();
    }
    // The caller's function set errno, as sheaf_stream_fn asks of it.
    if (r == SHEAF_ESYSTEM) {
        return result::system(errno != 0 ? errno : EIO);
    }
    // Any other negative answer is a failure too: a status of ours as it is, and one that is
    // none (a wide or lying value) a failed read, never a count or a success.
    if (r >= SHEAF_ENOTGROUP) {
        return result::failure(static_cast<int>(r));
    }
    return result::system(EIO);
}

// Keeps the stream's bytes up to want (or its end); false, the failure in s, when the source
// fails or want passes the bound.
bool keep_until(stream_state& s, std::uint64_t want) {
    while (s.kept.size() < want && !s.ended) {
        if (s.kept.size() >= kept_limit) {
            s.failure = result::failure(SHEAF_ETOOBIG);
            return false;
        }
        const std::size_t old = s.kept.size();
        const std::size_t n = std::min(
            kept_limit - old,
            std::max<std::size_t>(kept_step, static_cast<std::size_t>(
                                                 std::min<std::uint64_t>(want - old, kept_limit))));
        s.kept.resize(old + n);
        std::size_t got = 0;
        const result r = pull(s, s.kept.data() + old, n, got);
        s.kept.resize(old + got);
        if (!r.ok()) {
            s.failure = r;
            return false;
        }
    }
    return true;
}

std::int64_t read_kept(void* context, std::uint64_t offset, void* bytes, std::size_t n) {
    stream_state& s = *static_cast<stream_state*>(context);
    // Nothing past the bytes kept has been taken: the stream can still give what follows them.
    if (offset + n > s.kept.size() && s.position == s.kept.size() && !s.in_pass &&
        !keep_until(s, offset + n)) {
        return -1;
    }
    if (offset >= s.kept.size()) {
        return 0;
    }
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, s.kept.size() - offset));
    std::memcpy(bytes, s.kept.data() + offset, k);
    return static_cast<std::int64_t>(k);
}

// The piece that copies go through, made once a stream.
unsigned char* piece_of(stream_state& s) {
    if (s.piece.empty()) {
        s.piece.resize(block_size);
    }
    return s.piece.data();
}

// How far the stream's start can still be read: the bytes kept, or what a spool that could not
// be filled took and the bytes held after it.
std::uint64_t readable_end(const stream_state& s) {
    return std::max<std::uint64_t>(s.kept.size(), s.spooled + s.held.size());
}

// Copies [at, end) of the stream's readable start onto target, from memory or from the spool;
// end is at most readable_end(s).
result copy_readable(const stream_state& s, std::uint64_t at, std::uint64_t end,
                     native_handle target, const stop_flag* stop, const stop_flag* write_stop) {
    while (at < end) {
        if (at < s.kept.size()) {
            const std::uint64_t k = std::min<std::uint64_t>(end, s.kept.size()) - at;
            if (result r =
                    write_all(target, s.kept.data() + at, static_cast<std::size_t>(k), write_stop);
                !r.ok()) {
                return r;
            }
            at += k;
        } else if (at < s.spooled) {
            const std::uint64_t k = std::min(end, s.spooled) - at;
            std::uint64_t got = 0;
            if (result r = copy_range(s.spool.get(), at, k, target, got, stop); !r.ok()) {
                return r;
            }
            if (got < k) {
                return result::system(EIO);
            }
            at += k;
        } else {
            const std::uint64_t k = end - at;
            if (result r = write_all(target, s.held.data() + (at - s.spooled),
                                     static_cast<std::size_t>(k), write_stop);
                !r.ok()) {
                return r;
            }
            at += k;
        }
    }
    return result::success();
}

// Reads [at, at + n) of the stream's readable start into bytes.
result read_readable(const stream_state& s, std::uint64_t at, unsigned char* bytes, std::size_t n) {
    while (n > 0) {
        std::size_t k = 0;
        if (at < s.kept.size()) {
            k = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.kept.size() - at));
            std::memmove(bytes, s.kept.data() + at, k);
        } else if (at < s.spooled) {
            k = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.spooled - at));
            std::size_t got = 0;
            if (result r = read_fully(s.spool.get(), at, bytes, k, got); !r.ok()) {
                return r;
            }
            if (got < k) {
                return result::system(EIO);
            }
        } else {
            k = n;
            std::memmove(bytes, s.held.data() + (at - s.spooled), k);
        }
        at += k;
        bytes += k;
        n -= k;
    }
    return result::success();
}

// Reads and drops the stream's bytes up to offset (or its end).
result skip_to(stream_state& s, std::uint64_t offset, const stop_flag* stop) {
    unsigned char* piece = piece_of(s);
    while (s.position < offset && !s.ended) {
        if (stop && *stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        std::size_t got = 0;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(offset - s.position, block_size));
        if (result r = pull(s, piece, n, got); !r.ok()) {
            return r;
        }
    }
    return result::success();
}

// Forgets the directory read, for a second reading of the same bytes.
void forget_directory(read_archive& g) {
    g.entries.clear();
    g.members.clear();
    g.counted = 0;
    g.total = 0;
    g.unfit = {};
}

// Whether the directory alone settles every size, and the rules of a file that is no group
// file, which only a directory without a sentinel can break: then where the stream ends changes
// nothing but the present bytes.
bool sizes_settled(const read_archive& g) {
    if (g.stream->ended) {
        return true;
    }
    return std::any_of(g.entries.begin(), g.entries.end(),
                       [](const entry& e) { return is_sentinel(e); }) &&
           [&] {
               std::vector<entry> near = g.entries, far = g.entries;
               int counted_near = g.counted, counted_far = g.counted;
               std::uint32_t total_near = 0, total_far = 0;
               size_directory(near, counted_near, total_near, 0);
               size_directory(far, counted_far, total_far, std::uint64_t{1} << 33);
               return total_near == total_far &&
                      std::equal(near.begin(), near.end(), far.begin(),
                                 [](const entry& a, const entry& b) { return a.size == b.size; });
           }();
}

// The chosen members whose data the one pass would already have passed: those that start
// before the furthest byte of the members before them and end past the bytes kept. Members
// that extraction refuses before reading them read nothing, nor do empty ones.
std::vector<bool> members_behind(const read_archive& g, const std::vector<bool>& chosen,
                                 const std::vector<bool>& refused, bool& any) {
    std::vector<bool> behind(g.members.size(), false);
    any = false;
    const std::uint64_t kept = readable_end(*g.stream);
    std::uint64_t furthest = kept;
    for (std::size_t i = 0; i < g.members.size(); ++i) {
        const std::uint32_t entry_index = g.members[i];
        if ((!chosen.empty() && !chosen[i]) || refused[i]) {
            continue;
        }
        const entry& e = g.entries[entry_index];
        const std::uint64_t end = std::uint64_t{e.offset} + e.size;
        if (e.size == 0 || end <= kept) {
            continue;
        }
        if (std::max<std::uint64_t>(e.offset, kept) < furthest) {
            behind[i] = true;
            any = true;
        }
        furthest = std::max(furthest, end);
    }
    return behind;
}

// A status of this file's own: the spool could not be written.
constexpr int spool_full = 1;

// What a spool that could not be written holds, kept in s with the bytes after it that the
// piece in hand has (which starts at piece_start), so that the run can still read them.
void keep_partial_spool(stream_state& s, unique_handle& spool, std::uint64_t piece_start,
                        std::size_t got) {
    file_state state;
    if (!state_of_handle(spool.get(), state).ok()) {
        return;
    }
    const std::uint64_t spooled = std::min(state.size, s.position);
    if (spooled < piece_start) {
        return;
    }
    s.spooled = spooled;
    const unsigned char* piece = s.piece.data();
    s.held.assign(piece + (spooled - piece_start), piece + got);
    s.spool = std::move(spool);
}

// Copies the bytes kept and the rest of the stream to the spool, as the archive's file; a
// failed read of the stream is kept in s.failure; a failed write keeps what the spool took in
// s (keep_partial_spool).
result fill_spool(stream_state& s, unique_handle& spool, const stop_flag* stop) {
    if (!s.kept.empty()) {
        if (result r = write_all(spool.get(), s.kept.data(), s.kept.size()); !r.ok()) {
            keep_partial_spool(s, spool, s.position, 0);
            return r;
        }
    }
    unsigned char* piece = piece_of(s);
    while (!s.ended) {
        if (stop && *stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        std::size_t got = 0;
        if (result r = pull(s, piece, block_size, got); !r.ok()) {
            s.failure = r;
            return r;
        }
        if (got > 0) {
            if (result r = write_all(spool.get(), piece, got); !r.ok()) {
                keep_partial_spool(s, spool, s.position - got, got);
                return r;
            }
        }
    }
    return result::success();
}

// The whole run taken from a spool: the stream copied into it, then read as a file, its
// directory read again at its true size.
result extract_from_spool(const read_archive& g, const sheaf_extract_options& o,
                          unique_handle spool, sheaf_event_fn on_event, void* context) {
    stream_state& s = *g.stream;
    if (result r = fill_spool(s, spool, o.stop); !r.ok()) {
        // A write that failed, told apart from a read of the stream that did.
        if (r.status == SHEAF_ESYSTEM && s.failure.ok()) {
            r.status = spool_full;
        }
        return r;
    }
    read_archive file;
    if (result r = state_of_handle(spool.get(), file.state); !r.ok()) {
        return r;
    }
    file.file = std::move(spool);
    file.file_size = s.position;
    if (result r = load_directory(file, nullptr, s.any_file); !r.ok()) {
        return r;
    }
    return extract_members(file, o, on_event, context);
}

// Each chosen member whose data lie behind, told that no spool holds them.
result refuse_unspooled(const read_archive& g, const std::vector<bool>& behind,
                        const result& spool_failure, sheaf_event_fn on_event, void* context) {
    result first;
    for (std::size_t i = 0; i < behind.size(); ++i) {
        if (!behind[i]) {
            continue;
        }
        const entry& e = g.entries[g.members[i]];
        if (on_event) {
            sheaf_event ev{};
            ev.kind = SHEAF_EVENT_UNSPOOLED;
            ev.index = i;
            ev.name = e.name;
            ev.offset = e.offset;
            ev.size = e.size;
            ev.status = spool_failure.status;
            ev.error = spool_failure.system_error;
            if (on_event(&ev, context) != 0) {
                return result::failure(SHEAF_ESTOPPED);
            }
        }
        if (first.ok()) {
            first = spool_failure;
            first.path = e.name;
        }
    }
    return first;
}

// The run where no spool holds the stream: the chosen members in unspooled are refused with
// the spool's failure, and the others written in the one pass.
result extract_without_spool(const read_archive& g, const sheaf_extract_options& o,
                             const std::vector<bool>& chosen, const std::vector<bool>& unspooled,
                             const result& spool_failure, sheaf_event_fn on_event, void* context) {
    std::vector<std::size_t> ahead;
    for (std::size_t i = 0; i < g.members.size(); ++i) {
        if ((chosen.empty() || chosen[i]) && !unspooled[i]) {
            ahead.push_back(i);
        }
    }
    result first = refuse_unspooled(g, unspooled, spool_failure, on_event, context);
    if (first.status == SHEAF_ESTOPPED) {
        return first;
    }
    if (!ahead.empty()) {
        sheaf_extract_options rest = o;
        rest.members = ahead.data();
        rest.nmembers = ahead.size();
        const result done = extract_members(g, rest, on_event, context);
        if (done.status == SHEAF_ESTOPPED) {
            return done;
        }
        if (first.ok()) {
            first = done;
        }
    }
    return first;
}

} // namespace

result load_stream(sheaf_stream_fn read, void* context, int flags, read_archive& g,
                   std::vector<entry_layout>* layouts) {
    if (!read) {
        return result::failure(SHEAF_EINVAL);
    }
    g.source = &stream_operations;
    g.stream = std::make_shared<stream_state>();
    stream_state& s = *g.stream;
    s.read = read;
    s.context = context;
    s.any_file = (flags & SHEAF_STREAM_ANY) != 0;
    // A first reading, which takes from the stream what the directory's reader looks at.
    g.file_size = 0;
    const result first = load_directory(g, nullptr, true);
    if (!first.ok() && first.status != SHEAF_ETRUNCATED) {
        return first;
    }
    // An empty directory with bytes after it is no group file however far the stream goes: read
    // on to its end, counting only, so that the refusal comes at the open and says what the same
    // bytes in a file say, whatever the run would choose of it.
    const bool certainly_not_group = [&] {
        format_read read;
        const std::vector<finding> not_group = not_group_findings(
            g.entries, g.counted, s.position, false, g.source->format_bytes(g, read));
        return !not_group.empty() && not_group.front().code == SHEAF_FINDING_NOT_GROUP_EMPTY;
    }();
    if (!s.any_file && certainly_not_group) {
        // An endless stream (a device of zeros) must not make the refusal endless: past a
        // bound, it says how many bytes at least follow.
        if (result r = skip_to(s, kept_limit, nullptr); !r.ok()) {
            return r;
        }
        if (!s.ended) {
            const std::uint64_t after = s.position - 2;
            result r = result::failure(SHEAF_ENOTGROUP);
            r.finding = SHEAF_FINDING_NOT_GROUP_EMPTY;
            r.text = finding_text(SHEAF_FINDING_NOT_GROUP_EMPTY, {after, 1});
            g.unfit = {r.finding, r.text, no_entry};
            return r;
        }
    } else if (flags & SHEAF_STREAM_TO_END) {
        // The rest, kept while it fits (unless the caller only lists), then only counted.
        if (!(flags & SHEAF_STREAM_DROP_REST) && !keep_until(s, kept_limit) &&
            s.failure.status != SHEAF_ETOOBIG) {
            return s.failure;
        }
        s.failure = result::success();
        if (result r = skip_to(s, UINT64_MAX, nullptr); !r.ok()) {
            return r;
        }
    }
    // Read again, the reader's bytes all kept now: at the file's size where the stream has
    // ended, as a file of it reads; otherwise with the bytes read so far, and the rules that
    // need the size left to the pass that learns it.
    g.file_size = s.position;
    forget_directory(g);
    return load_directory(g, layouts, s.ended ? s.any_file : true);
}

namespace {

// The format's reader over the bytes kept, read further from the stream while nothing past them
// has been taken; how a read of the stream failed goes to r.
std::int64_t read_kept_for(void* context, std::uint64_t offset, void* bytes, std::size_t n) {
    format_read& r = *static_cast<format_read*>(context);
    const std::int64_t got = read_kept(r.g->stream.get(), offset, bytes, n);
    if (got < 0) {
        r.failed = r.g->stream->failure;
    }
    return got;
}

byte_source stream_format_bytes(const read_archive& g, format_read& r) {
    return bytes_read_by(g, r, read_kept_for, g.stream->ended ? g.stream->position : kept_limit);
}

bool stream_known_size(const read_archive& g, std::uint64_t& size) {
    size = g.stream->position;
    return g.stream->ended;
}

// From the readable start (the bytes kept, or what a spool took), then from the stream read
// forward.
result stream_copy_piece(const read_archive& g, copy_scratch&, std::uint64_t offset,
                         std::uint64_t n, native_handle target, std::uint64_t& copied,
                         const copy_stops& stops) {
    stream_state& s = *g.stream;
    copied = 0;
    std::uint64_t at = offset;
    const std::uint64_t end = at + n;
    if (const std::uint64_t readable = readable_end(s); at < readable) {
        const std::uint64_t k = std::min(end, readable) - at;
        if (result r = copy_readable(s, at, at + k, target, stops.stop, stops.write_stop);
            !r.ok()) {
            return r;
        }
        copied += k;
        at += k;
    }
    if (at == end) {
        return result::success();
    }
    if (at < s.position) {
        return result::system(ESPIPE);
    }
    if (result r = skip_to(s, at, stops.stop); !r.ok()) {
        return r;
    }
    unsigned char* piece = piece_of(s);
    while (at < end && !s.ended) {
        if (stops.stop && *stops.stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        std::size_t got = 0;
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - at, block_size));
        if (result r = pull(s, piece, k, got); !r.ok()) {
            return r;
        }
        if (got > 0) {
            if (result r = write_all(target, piece, got, stops.write_stop); !r.ok()) {
                return r;
            }
        }
        at += got;
        copied += got;
    }
    return result::success();
}

// Forward only: the readable start, then bytes at or past where the stream stands.
result stream_read_at(const read_archive& g, std::uint64_t from, void* bytes, std::size_t k,
                      std::size_t& got) {
    stream_state& s = *g.stream;
    got = 0;
    unsigned char* out = static_cast<unsigned char*>(bytes);
    // What follows the bytes kept comes from the stream while nothing past them has been
    // taken, as a read forward from where the stream stands.
    if (const std::uint64_t readable = readable_end(s); from < readable) {
        const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(k, readable - from));
        if (c < k && s.position != readable) {
            return result::system(ESPIPE);
        }
        if (result r = read_readable(s, from, out, c); !r.ok()) {
            return r;
        }
        got = c;
        from += c;
    }
    if (got == k) {
        return result::success();
    }
    if (s.in_pass) {
        got = 0;
        return result::failure(SHEAF_EBUSY);
    }
    if (from < s.position) {
        return result::system(ESPIPE);
    }
    if (result r = skip_to(s, from, nullptr); !r.ok()) {
        return r;
    }
    while (got < k && !s.ended) {
        std::size_t n_got = 0;
        if (result r = pull(s, out + got, k - got, n_got); !r.ok()) {
            return r;
        }
        got += n_got;
    }
    return result::success();
}

result stream_share(const read_archive& from, read_archive& to) {
    to.source = &stream_operations;
    to.stream = from.stream;
    to.file_size = from.file_size;
    return result::success();
}

} // namespace

const source_operations stream_operations = {true,           stream_format_bytes, stream_known_size,
                                             stream_read_at, stream_copy_piece,   stream_share};

namespace {

// Marks a stream's pass as under way for as long as it lives.
class pass_under_way {
  public:
    explicit pass_under_way(stream_state& s) : s_(s) { s_.in_pass = true; }
    pass_under_way(const pass_under_way&) = delete;
    pass_under_way& operator=(const pass_under_way&) = delete;
    // A spool that could not be filled serves its run only: its room is given back at the end.
    ~pass_under_way() {
        s_.in_pass = false;
        s_.spool.reset();
        s_.spooled = 0;
        s_.held.clear();
    }

  private:
    stream_state& s_;
};

result extract_in_pass(const read_archive& g, const sheaf_extract_options& o,
                       sheaf_event_fn on_event, void* context);

} // namespace

result extract_stream(const read_archive& g, const sheaf_extract_options& o,
                      sheaf_event_fn on_event, void* context) {
    stream_state& s = *g.stream;
    if (s.in_pass) {
        return result::failure(SHEAF_EBUSY);
    }
    const pass_under_way pass(s);
    return extract_in_pass(g, o, on_event, context);
}

namespace {

result extract_in_pass(const read_archive& g, const sheaf_extract_options& o,
                       sheaf_event_fn on_event, void* context) {
    stream_state& s = *g.stream;
    std::vector<bool> chosen;
    if (o.members) {
        chosen.assign(g.members.size(), false);
        for (std::size_t k = 0; k < o.nmembers; ++k) {
            if (o.members[k] >= g.members.size()) {
                return result::failure(SHEAF_EINVAL);
            }
            chosen[o.members[k]] = true;
        }
        // Nothing chosen: the folder opened, and nothing read.
        if (o.nmembers == 0) {
            return extract_members(g, o, on_event, context);
        }
    }
    // Bytes past those kept are gone: a second pass would find holes where they were.
    if (s.position > s.kept.size()) {
        return result::system(ESPIPE);
    }
    bool any_behind = false;
    const std::vector<bool> refused = refused_before_reading(g, o, chosen);
    std::vector<bool> behind = members_behind(g, chosen, refused, any_behind);
    const bool settled = sizes_settled(g);
    if (settled && !any_behind) {
        return extract_members(g, o, on_event, context);
    }
    // The spool, in the folder the members go to: their file system, which has room for them.
    extraction_target target;
    const bool to_fd = (o.flags & SHEAF_TO_FD) != 0;
    const char* folder = to_fd ? nullptr : o.directory;
    if (result r = open_extraction_target(folder, system_resolution(), target); !r.ok()) {
        r.path = folder ? folder : ".";
        return r;
    }
    unique_handle spool;
    result made = create_spool(target, spool);
    if (made.ok()) {
        made = extract_from_spool(g, o, std::move(spool), on_event, context);
        if (made.status != spool_full) {
            return made;
        }
        // A spool that could not take the stream (a full disk): what it took and the stream from
        // where it stands still give every member that does not lie behind the spool's end, as
        // the same bytes in a file give what the disk has room for.
        made.status = SHEAF_ESYSTEM;
        behind = members_behind(g, chosen, refused, any_behind);
    }
    if (settled) {
        return extract_without_spool(g, o, chosen, behind, made, on_event, context);
    }
    // Where the stream ends settles what the directory means: read on to it, keeping nothing
    // more, and read the directory again at the size found, as the same bytes in a file read;
    // what is no group file is refused as such. Members within the bytes that can still be read
    // are written from them, and the others, whose bytes are gone, refused.
    if (result r = skip_to(s, UINT64_MAX, o.stop); !r.ok()) {
        return r;
    }
    read_archive whole;
    whole.source = &stream_operations;
    whole.stream = g.stream;
    whole.state = g.state;
    whole.file_size = s.position;
    if (result r = load_directory(whole, nullptr, s.any_file); !r.ok()) {
        return r;
    }
    const std::vector<bool> refused_whole = refused_before_reading(whole, o, chosen);
    std::vector<bool> gone(whole.members.size(), false);
    for (std::size_t i = 0; i < gone.size(); ++i) {
        const entry& e = whole.entries[whole.members[i]];
        gone[i] =
            (chosen.empty() || chosen[i]) && !refused_whole[i] &&
            std::uint64_t{e.offset} + present_bytes(whole, whole.members[i]) > readable_end(s);
    }
    return extract_without_spool(whole, o, chosen, gone, made, on_event, context);
}

} // namespace

} // namespace libsheaf
