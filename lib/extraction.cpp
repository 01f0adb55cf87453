#include "extraction.h"

#include "format/groupcheck.h"
#include "format/groupsize.h"
#include "names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace libsheaf {

namespace {

// A file refused, with the finding why.
result unfit_failure(int status, const unfit_finding& unfit) {
    result r = result::failure(status);
    r.finding = unfit.code;
    r.entry = unfit.entry;
    r.text = unfit.text;
    return r;
}

} // namespace

// The members' list is made once, here.
result load_directory(read_archive& g, std::vector<entry_layout>* layouts, bool any_file) {
    format_read read;
    const byte_source source = g.source->format_bytes(g, read);
    const directory_status state = read_directory(source, g.counted, g.entries, layouts);
    if (state == directory_status::failed) {
        return read.failed;
    }
    const bool whole = state == directory_status::read;
    // A file refused says why, as the check would: the rules of a group file first.
    if (!any_file || !whole) {
        const std::vector<finding> not_group =
            not_group_findings(g.entries, g.counted, g.file_size, whole, source);
        if (!not_group.empty()) {
            g.unfit = {not_group.front().code, not_group.front().text, not_group.front().entry};
            if (!any_file) {
                return unfit_failure(SHEAF_ENOTGROUP, g.unfit);
            }
        }
    }
    if (!whole) {
        if (g.unfit.code == 0) {
            const finding cut = cut_finding(g);
            g.unfit = {cut.code, cut.text, cut.entry};
        }
        return unfit_failure(SHEAF_ETRUNCATED, g.unfit);
    }
    g.total = 0;
    size_directory(g.entries, g.counted, g.total, g.file_size);
    for (int i = 0; i < g.counted; ++i) {
        if (!is_sentinel(g.entries[static_cast<std::size_t>(i)])) {
            g.members.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return result::success();
}

finding cut_finding(const read_archive& g) {
    return cut_finding(g.entries, g.counted, g.file_size);
}

result load_archive(const char* path, read_archive& g, std::vector<entry_layout>* layouts,
                    bool writing, bool any_file) {
    if (result r = open_archive_file(path, writing, g.file, g.state); !r.ok()) {
        return r;
    }
    g.file_size = g.state.size;
    return load_directory(g, layouts, any_file);
}

result load_archive_handle(native_handle d, read_archive& g, std::vector<entry_layout>* layouts,
                           bool any_file) {
    unique_handle duplicate;
    if (result r = duplicate_handle(d, duplicate); !r.ok()) {
        return r;
    }
    g.source = &file_operations;
    if (result r = keep_if_regular(std::move(duplicate), g.file, g.state, false); !r.ok()) {
        return r;
    }
    g.file_size = g.state.size;
    return load_directory(g, layouts, any_file);
}

result load_archive_memory(const void* bytes, std::size_t size, read_archive& g,
                           std::vector<entry_layout>* layouts, bool any_file) {
    // An empty buffer still needs a pointer that says "memory".
    static const unsigned char empty_byte = 0;
    g.source = &memory_operations;
    g.memory = bytes ? static_cast<const unsigned char*>(bytes) : &empty_byte;
    g.file_size = bytes ? size : 0;
    return load_directory(g, layouts, any_file);
}

result load_archive_reader(sheaf_read_at_fn read_at, void* context, std::uint64_t size,
                           read_archive& g, std::vector<entry_layout>* layouts, bool any_file) {
    g.source = &reader_operations;
    g.read_at = read_at;
    g.read_at_context = context;
    g.file_size = size;
    return load_directory(g, layouts, any_file);
}

std::uint32_t present_bytes(const read_archive& g, std::uint32_t entry_index) {
    const entry& e = g.entries[entry_index];
    std::uint64_t size = 0;
    // Where the size is not known yet (a stream), the bytes are taken to be there.
    if (!g.source->known_size(g, size)) {
        return e.size;
    }
    if (e.offset >= size) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(e.size, size - e.offset));
}

bool refused_here(const char* name) {
    return extraction_refuses_path(name, windows_rules);
}

result read_member(const read_archive& g, std::uint32_t entry_index, std::uint64_t pos, void* bytes,
                   std::size_t n, std::size_t& got) {
    got = 0;
    const std::uint64_t present = present_bytes(g, entry_index);
    if (pos >= present || n == 0) {
        return result::success();
    }
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, present - pos));
    return g.source->read_at(g, g.entries[entry_index].offset + pos, bytes, k, got);
}

bool tell_progress(const progress_teller& t, std::uint64_t done_now) {
    if (!t.on_event) {
        return true;
    }
    sheaf_event ev{};
    ev.kind = SHEAF_EVENT_PROGRESS;
    ev.index = t.index;
    ev.name = t.name;
    ev.bytes_done = t.count.bytes_done + done_now;
    ev.bytes_total = t.count.bytes_total;
    ev.members_done = t.count.members_done;
    ev.members_total = t.count.members_total;
    return t.on_event(&ev, t.context) == 0;
}

result copy_range_told(native_handle source, std::uint64_t start, std::uint64_t size,
                       native_handle target, std::uint64_t& copied, const stop_flag* stop,
                       const progress_teller& t) {
    copied = 0;
    while (copied < size) {
        const std::uint64_t piece = std::min(size - copied, progress_step);
        std::uint64_t got = 0;
        const result r = copy_range(source, start + copied, piece, target, got, stop);
        copied += got;
        // A source that ends early ends the copy, short, as copy_range's own does.
        if (!r.ok() || got < piece) {
            return r;
        }
        if (copied < size && !tell_progress(t, copied)) {
            return result::failure(SHEAF_ESTOPPED);
        }
    }
    return result::success();
}

result write_all_told(native_handle target, const unsigned char* bytes, std::uint64_t size,
                      const progress_teller& t, const stop_flag* stop) {
    for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t piece = std::min(size - done, progress_step);
        if (result r = write_all(target, bytes + done, static_cast<std::size_t>(piece), stop);
            !r.ok()) {
            return r;
        }
        done += piece;
        if (done < size && !tell_progress(t, done)) {
            return result::failure(SHEAF_ESTOPPED);
        }
    }
    return result::success();
}

namespace {

struct extraction_run {
    extraction_run(const read_archive& archive, const sheaf_extract_options& options,
                   sheaf_event_fn f, void* c, const stop_flag* s)
        : g(archive), o(options), on_event(f), context(c), stop(s) {}

    const read_archive& g;
    const sheaf_extract_options& o;
    sheaf_event_fn on_event;
    void* context;
    const stop_flag* stop;
    extraction_target target; // where the members go, unless to a descriptor
    bool names_taken = false; // the member before found its name taken
    copy_scratch scratch;     // the block small members are read ahead through
    bool stopped = false;
    progress_teller progress; // how far the run is, for the caller's progress events
    // From a stream not read to its end, the total counts sizes until the run learns the end.
    bool total_settled = true;
};

// What a member's copy tells of how far it is.
const progress_teller& progress_of(extraction_run& p, std::size_t index,
                                   std::uint32_t entry_index) {
    p.progress.index = index;
    p.progress.name = p.g.entries[entry_index].name;
    return p.progress;
}

// Tells the caller; false when it asks to stop.
bool announce(extraction_run& p, int kind, std::size_t index, std::uint32_t entry_index,
              std::uint64_t written, int status = SHEAF_OK, int error = 0) {
    if (!p.on_event) {
        return true;
    }
    const entry& e = p.g.entries[entry_index];
    sheaf_event ev{};
    ev.kind = kind;
    ev.index = index;
    ev.name = e.name;
    ev.offset = e.offset;
    ev.size = e.size;
    ev.written = static_cast<std::uint32_t>(written);
    ev.status = status;
    ev.error = error;
    if (p.on_event(&ev, p.context) != 0) {
        p.stopped = true;
        return false;
    }
    return true;
}

// The failure of a member not written whole, after its event.
result fail_member(extraction_run& p, int kind, std::size_t index, std::uint32_t entry_index,
                   std::uint64_t written, int status, int error = 0) {
    announce(p, kind, index, entry_index, written, status, error);
    return status == SHEAF_ESYSTEM ? result::system(error) : result::failure(status);
}

result fail_system(extraction_run& p, std::size_t index, std::uint32_t entry_index,
                   const result& r) {
    return fail_member(p, SHEAF_EVENT_FAILED, index, entry_index, 0, SHEAF_ESYSTEM, r.system_error);
}

bool stop_asked(const extraction_run& p) {
    return p.stop && *p.stop != 0;
}

// The end of a member written: _TRUNCATED where the file ends inside it, _WRITTEN otherwise.
result member_written(extraction_run& p, std::size_t index, std::uint32_t entry_index,
                      std::uint64_t copied) {
    if (copied < p.g.entries[entry_index].size) {
        return fail_member(p, SHEAF_EVENT_TRUNCATED, index, entry_index, copied, SHEAF_ETRUNCATED);
    }
    return announce(p, SHEAF_EVENT_WRITTEN, index, entry_index, copied)
               ? result::success()
               : result::failure(SHEAF_ESTOPPED);
}

// The member's bytes, one after the other, to the descriptor: nothing is created, so its
// name does not matter; a wrapped size still does.
result extract_to_fd(extraction_run& p, std::size_t index, std::uint32_t entry_index) {
    const entry& e = p.g.entries[entry_index];
    if (size_wrapped(p.g.entries, entry_index)) {
        return fail_member(p, SHEAF_EVENT_REFUSED, index, entry_index, 0, SHEAF_ETOOBIG);
    }
    if (!announce(p, SHEAF_EVENT_START, index, entry_index, 0)) {
        return result::failure(SHEAF_ESTOPPED);
    }
    const std::uint32_t present = present_bytes(p.g, entry_index);
    std::uint64_t copied = 0;
    const result c = copy_to_target(p.g, p.scratch, e.offset, present, handle_of_fd(p.o.fd), copied,
                                    copy_stops{p.stop, p.stop}, progress_of(p, index, entry_index));
    if (c.status == SHEAF_ESTOPPED) {
        p.stopped = true;
        return result::failure(SHEAF_ESTOPPED);
    }
    if (!c.ok()) {
        return fail_system(p, index, entry_index, c);
    }
    // A stream learns where it ends during the copy: its present bytes are known after it.
    if (copied < present_bytes(p.g, entry_index)) {
        return fail_member(p, SHEAF_EVENT_FAILED, index, entry_index, copied, SHEAF_ESYSTEM, EIO);
    }
    return member_written(p, index, entry_index, copied);
}

// A member's file written in place, removed unless it was written whole: closed first, as
// Windows removes no file that is open.
class file_in_place {
  public:
    file_in_place(extraction_target& t, const char* name) : target_(t), name_(name) {}
    file_in_place(const file_in_place&) = delete;
    file_in_place& operator=(const file_in_place&) = delete;
    ~file_in_place() {
        if (opened_) {
            file.reset();
            remove_member_file(target_, name_);
        }
    }
    result open(const file_identity& archive_id) {
        result r = open_member_file(target_, name_, archive_id, file);
        opened_ = r.ok();
        return r;
    }
    void keep() { opened_ = false; }

    unique_handle file;

  private:
    extraction_target& target_;
    const char* name_;
    bool opened_ = false;
};

// How a member's file came out, told by its event once the file is closed or gone:
// SHEAF_OK with the bytes copied, SHEAF_EEXIST for a file kept, SHEAF_ESTOPPED, or
// SHEAF_ESYSTEM with the system's code.
struct outcome {
    int status = SHEAF_OK;
    int error = 0;
    std::uint64_t copied = 0;
};

// What a failed call of the system layer makes of the member: a file kept (SHEAF_EEXIST), or a
// failure with its code.
outcome failure(const result& r) {
    return r.status == SHEAF_EEXIST ? outcome{SHEAF_EEXIST, 0, 0}
                                    : outcome{SHEAF_ESYSTEM, r.system_error, 0};
}

// Copies the member's present bytes onto its open file; a copy cut short is a failure.
outcome copy_onto(extraction_run& p, std::size_t index, std::uint32_t entry_index,
                  native_handle file) {
    if (!announce(p, SHEAF_EVENT_START, index, entry_index, 0)) {
        return {SHEAF_ESTOPPED, 0, 0};
    }
    // The bytes that the file held when it was opened; fewer now is a file that shrank since,
    // which fails the member as a failed read would, rather than leaving it short.
    const std::uint32_t present = present_bytes(p.g, entry_index);
    std::uint64_t copied = 0;
    const result c =
        copy_to_target(p.g, p.scratch, p.g.entries[entry_index].offset, present, file, copied,
                       copy_stops{p.stop, nullptr}, progress_of(p, index, entry_index));
    // A stop asked for during the copy ends the run before the member takes its name.
    if (c.status == SHEAF_ESTOPPED || stop_asked(p)) {
        return {SHEAF_ESTOPPED, 0, 0};
    }
    if (!c.ok()) {
        return failure(c);
    }
    if (copied < present_bytes(p.g, entry_index)) {
        return failure(result::system(EIO));
    }
    return {SHEAF_OK, 0, copied};
}

// Written aside and given its name once complete.
outcome write_aside(extraction_run& p, std::size_t index, std::uint32_t entry_index, bool replace) {
    const char* name = p.g.entries[entry_index].name;
    aside_file a;
    const result opened = open_aside(p.target, name, p.g.state.id, replace, p.names_taken, a);
    p.names_taken = a.existed();
    if (!opened.ok()) {
        return failure(opened);
    }
    const outcome copied = copy_onto(p, index, entry_index, a.handle());
    if (copied.status != SHEAF_OK) {
        return copied;
    }
    const result named = name_aside(a, replace);
    p.names_taken = a.existed();
    if (!named.ok()) {
        return failure(named);
    }
    return copied;
}

// Written in place under its name, whose file the close must find whole.
outcome write_in_place(extraction_run& p, std::size_t index, std::uint32_t entry_index) {
    file_in_place f(p.target, p.g.entries[entry_index].name);
    if (const result opened = f.open(p.g.state.id); !opened.ok()) {
        return failure(opened);
    }
    outcome copied = copy_onto(p, index, entry_index, f.file.get());
    if (copied.status == SHEAF_ESTOPPED) {
        return copied;
    }
    if (const result closed = f.file.close(); !closed.ok() && copied.status == SHEAF_OK) {
        copied = failure(closed);
    }
    if (copied.status == SHEAF_OK) {
        f.keep();
    }
    return copied;
}

// Writes member i to a file of its name, copied from the group file in pieces: nothing held in
// memory grows with the member's size, so a damaged entry that claims gigabytes costs nothing
// but the bytes the group file really has.
result extract_file(extraction_run& p, std::size_t index, std::uint32_t entry_index) {
    if (extraction_refuses_name(p.g.entries[entry_index].name, windows_rules)) {
        return fail_member(p, SHEAF_EVENT_REFUSED, index, entry_index, 0, SHEAF_ENAME);
    }
    if (size_wrapped(p.g.entries, entry_index)) {
        return fail_member(p, SHEAF_EVENT_REFUSED, index, entry_index, 0, SHEAF_ETOOBIG);
    }
    const bool replace = !(p.o.flags & SHEAF_KEEP);
    const bool in_place = (p.o.flags & SHEAF_IN_PLACE) && replace;
    // A name that Windows would store under another, or take for a device, is one that its
    // system cannot open as given: it fails as such an open does, before any call.
    if (windows_rules && windows_refuses_path(p.g.entries[entry_index].name)) {
        if (!in_place) {
            p.names_taken = false;
        }
        return fail_member(p, SHEAF_EVENT_FAILED, index, entry_index, 0, SHEAF_ESYSTEM, ENOENT);
    }
    const outcome o = in_place ? write_in_place(p, index, entry_index)
                               : write_aside(p, index, entry_index, replace);
    switch (o.status) {
    case SHEAF_OK:
        return member_written(p, index, entry_index, o.copied);
    case SHEAF_EEXIST:
        return fail_member(p, SHEAF_EVENT_KEPT, index, entry_index, 0, SHEAF_EEXIST);
    case SHEAF_ESTOPPED:
        p.stopped = true;
        return result::failure(SHEAF_ESTOPPED);
    default:
        return fail_member(p, SHEAF_EVENT_FAILED, index, entry_index, 0, SHEAF_ESYSTEM, o.error);
    }
}

// The bytes one member writes: [start, end) of the archive, and the member's index.
struct byte_range {
    std::uint64_t start, end;
    std::size_t index;
};

// Hands f the ranges of the chosen members that write bytes, in directory order; f returns
// false to stop. A member whose size wrapped is refused anyway and counts for none; one of
// size 0 overlaps nothing.
template <typename F>
void for_each_written_range(const read_archive& g, const std::vector<bool>& chosen, const F& f) {
    for (std::size_t i = 0; i < g.members.size(); ++i) {
        const std::uint32_t entry_index = g.members[i];
        if ((!chosen.empty() && !chosen[i]) || size_wrapped(g.entries, entry_index)) {
            continue;
        }
        const std::uint64_t start = g.entries[entry_index].offset;
        const std::uint64_t end = start + present_bytes(g, entry_index);
        if (end > start && !f(byte_range{start, end, i})) {
            return;
        }
    }
}

// The members' data usually rise in directory order, which one walk shows without a sort.
bool ranges_in_order(const read_archive& g, const std::vector<bool>& chosen) {
    bool in_order = true;
    std::uint64_t previous_end = 0;
    for_each_written_range(g, chosen, [&](const byte_range& p) {
        in_order = p.start >= previous_end;
        previous_end = p.end;
        return in_order;
    });
    return in_order;
}

// Sorts the ranges by start and marks each member whose range meets another's.
std::vector<bool> overlaps_after_sort(const read_archive& g, const std::vector<bool>& chosen) {
    std::vector<bool> overlaps(g.members.size(), false);
    std::vector<byte_range> ranges;
    for_each_written_range(g, chosen, [&](const byte_range& p) {
        ranges.push_back(p);
        return true;
    });
    std::sort(ranges.begin(), ranges.end(), [](const byte_range& a, const byte_range& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    // Each range against the one that reaches furthest among those before it: any that it
    // overlaps, that one overlaps too.
    const byte_range* furthest = nullptr;
    for (const byte_range& p : ranges) {
        if (furthest && p.start < furthest->end) {
            overlaps[p.index] = true;
            overlaps[furthest->index] = true;
        }
        if (!furthest || p.end > furthest->end) {
            furthest = &p;
        }
    }
    return overlaps;
}

// Which of the chosen members have present bytes that another chosen member's overlap: only a
// damaged directory gives them, where wrapped sizes let a later offset fall back among earlier
// data, and each such member written whole would copy those bytes once more. Empty when none
// can.
std::vector<bool> overlapping(const read_archive& g, const std::vector<bool>& chosen) {
    if (ranges_in_order(g, chosen)) {
        return std::vector<bool>();
    }
    return overlaps_after_sort(g, chosen);
}

// Marks the members the caller asked for; empty when it asked for all. An index past the
// members refuses the whole run, before anything is opened.
result choose_members(const read_archive& g, const sheaf_extract_options& o,
                      std::vector<bool>& chosen) {
    if (!o.members) {
        return result::success();
    }
    chosen.assign(g.members.size(), false);
    for (std::size_t k = 0; k < o.nmembers; ++k) {
        if (o.members[k] >= g.members.size()) {
            return result::failure(SHEAF_EINVAL);
        }
        chosen[o.members[k]] = true;
    }
    return result::success();
}

// The bytes a member counts for in a run's progress: a member whose size wrapped copies none.
std::uint64_t member_bytes(const read_archive& g, std::uint32_t entry_index) {
    return size_wrapped(g.entries, entry_index) ? 0 : present_bytes(g, entry_index);
}

// The totals of the run, known before anything is written.
void count_work(extraction_run& p, const std::vector<bool>& chosen) {
    p.progress.on_event = p.on_event;
    p.progress.context = p.context;
    p.progress.count.bytes_total = 0;
    p.progress.count.members_total = 0;
    for (std::size_t i = 0; i < p.g.members.size(); ++i) {
        if (chosen.empty() || chosen[i]) {
            p.progress.count.bytes_total += member_bytes(p.g, p.g.members[i]);
            ++p.progress.count.members_total;
        }
    }
    p.total_settled = !p.g.stream || p.g.stream->ended;
}

// A member handled, written or not: its bytes count as done, so that the last event is at the
// total; false when the caller asks to stop. Where the member's copy found the stream's end,
// the total is counted again, once, from the bytes there were.
bool member_done(extraction_run& p, std::size_t index, const std::vector<bool>& chosen) {
    if (!p.total_settled && p.g.stream->ended) {
        count_work(p, chosen);
    }
    const std::uint32_t entry_index = p.g.members[index];
    p.progress.count.bytes_done += member_bytes(p.g, entry_index);
    ++p.progress.count.members_done;
    return tell_progress(progress_of(p, index, entry_index), 0);
}

// Writes each chosen member in turn. The run goes on past a failed member and reports the
// first; the system's code is the one of the last member that failed with one, as the caller
// has always been told.
result extract_each(extraction_run& p, const std::vector<bool>& chosen,
                    const std::vector<bool>& overlaps, bool to_fd) {
    const read_archive& g = p.g;
    result first;
    for (std::size_t i = 0; i < g.members.size() && !p.stopped; ++i) {
        if (p.o.members && !chosen[i]) {
            continue;
        }
        if (p.stop && *p.stop != 0) {
            p.stopped = true;
            break;
        }
        const result done =
            !overlaps.empty() && overlaps[i]
                ? fail_member(p, SHEAF_EVENT_REFUSED, i, g.members[i], 0, SHEAF_EDAMAGED)
            : to_fd ? extract_to_fd(p, i, g.members[i])
                    : extract_file(p, i, g.members[i]);
        if (first.ok() && !done.ok()) {
            first = done;
            first.path = g.entries[g.members[i]].name;
        }
        if (done.status == SHEAF_ESYSTEM) {
            first.system_error = done.system_error;
        }
        if (!p.stopped && !member_done(p, i, chosen)) {
            p.stopped = true;
        }
    }
    return first;
}

} // namespace

std::vector<bool> refused_before_reading(const read_archive& g, const sheaf_extract_options& o,
                                         const std::vector<bool>& chosen) {
    std::vector<bool> refused =
        (o.flags & SHEAF_OVERLAP) ? std::vector<bool>() : overlapping(g, chosen);
    refused.resize(g.members.size(), false);
    const bool to_fd = (o.flags & SHEAF_TO_FD) != 0;
    for (std::size_t i = 0; i < g.members.size(); ++i) {
        const char* name = g.entries[g.members[i]].name;
        if (size_wrapped(g.entries, g.members[i]) ||
            (!to_fd && (extraction_refuses_name(name, windows_rules) ||
                        (windows_rules && windows_refuses_path(name))))) {
            refused[i] = true;
        }
    }
    return refused;
}

result extract_members(const read_archive& g, const sheaf_extract_options& o,
                       sheaf_event_fn on_event, void* context) {
    extraction_run p(g, o, on_event, context, o.stop);
    std::vector<bool> chosen;
    if (result r = choose_members(g, o, chosen); !r.ok()) {
        return r;
    }
    const bool to_fd = (o.flags & SHEAF_TO_FD) != 0;
    if (!to_fd) {
        if (result r = open_extraction_target(o.directory, system_resolution(), p.target);
            !r.ok()) {
            r.path = o.directory ? o.directory : ".";
            return r;
        }
    }
    // Decided before anything is written.
    const std::vector<bool> overlaps =
        (o.flags & SHEAF_OVERLAP) ? std::vector<bool>() : overlapping(g, chosen);
    count_work(p, chosen);
    result first = extract_each(p, chosen, overlaps, to_fd);
    if (p.stopped) {
        first.status = SHEAF_ESTOPPED;
    }
    if (first.status != SHEAF_ESYSTEM) {
        first.system_error = 0;
    }
    return first;
}

} // namespace libsheaf
