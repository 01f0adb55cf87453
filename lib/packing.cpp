#include "packing.h"

#include "format/groupcheck.h"
#include "format/groupwriter.h"
#include "names.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace libsheaf {

namespace {

// Takes the lock on the open archive. Watching a stop flag, it waits in short tries and looks
// at the flag between them: nothing that a signal handler may do ends a wait inside the
// kernel, and a signal cuts the pause between two tries short.
result take_file_lock(native_handle d, bool wait, const stop_flag* stop) {
    if (!stop) {
        return lock_file(d, wait);
    }
    for (unsigned pause = 1;; pause = std::min(pause * 2, 20u)) {
        if (*stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        result locked = lock_file(d, false);
        if (locked.status != SHEAF_EBUSY || !wait) {
            return locked;
        }
        pause_for(pause);
    }
}

// Opens and locks the archive to change, and reads it only once it holds the lock: a change
// that held it before may have put a new archive in place under the same name, which is then
// the one to open.
result open_locked(const std::string& target, bool writing, bool wait, const stop_flag* stop,
                   read_archive& g) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        g.file.reset();
        if (result opened = open_archive_file(target.c_str(), writing, g.file, g.state);
            !opened.ok()) {
            return opened;
        }
        if (result locked = take_file_lock(g.file.get(), wait, stop); !locked.ok()) {
            return locked;
        }
        // The file as it is now that no change can move it: a change that held the lock may
        // have rewritten it in place while this one waited, so its size then is no longer
        // its size.
        unique_handle again;
        file_state now;
        if (open_archive_file(target.c_str(), false, again, now).ok() &&
            same_file(now.id, g.state.id)) {
            if (result seen = state_of_handle(g.file.get(), g.state); !seen.ok()) {
                return seen;
            }
            g.file_size = g.state.size;
            remove_dead_replacements(target);
            return result::success();
        }
    }
    return result::system(EAGAIN);
}

// Only an archive that the check finds without errors is changed, so that every member is
// exactly what a reader reads.
result open_to_change(writer_state& w, bool wait) {
    auto g = std::make_unique<read_archive>();
    if (result r = open_locked(w.target, true, wait, w.stop, *g); !r.ok()) {
        return r;
    }
    std::vector<entry_layout> layouts;
    if (result loaded = load_directory(*g, &layouts); !loaded.ok()) {
        w.unfit = g->unfit;
        return loaded;
    }
    // The first error is enough.
    if (!check_directory(g->entries, layouts, g->file_size, [&](const finding& c) {
            if (c.error) {
                w.unfit = {c.code, c.text, c.entry};
            }
            return !c.error;
        })) {
        return result::failure(SHEAF_EDAMAGED);
    }
    w.archive_exists = true;
    w.archive_state = g->state;
    for (const std::uint32_t i : g->members) {
        const entry& e = g->entries[i];
        member_to_write a;
        a.path = e.name;
        a.size = e.size;
        a.offset = e.offset;
        a.entry_index = i;
        w.by_name.emplace(folded_name(a.name()), w.members.size());
        w.sizes += a.size;
        w.members.push_back(std::move(a));
    }
    w.old = std::move(g);
    return result::success();
}

// The name's own refusals: one the packer refuses, or one that this change brought in already
// (names equal but for case, as folded_name folds them, are one name).
result name_admitted(writer_state& w, std::string_view name) {
    w.failed_name = std::string(name);
    if ((w.refusal = packer_refusal(name))) {
        return result::failure(SHEAF_ENAME);
    }
    const auto already = w.by_name.find(folded_name(name));
    if (already != w.by_name.end() && w.members[already->second].origin != member_to_write::kept) {
        const member_to_write& first_path = w.members[already->second];
        w.first_path = first_path.path;
        return result::failure(SHEAF_EEXIST);
    }
    return result::success();
}

// Checks one member to come against the writer and the others of the same call, in the order
// that the refusals are reported: its name, a name taken, the archive itself, the format's
// limits.
// batch: the folded names of the files admitted so far in this call, with their paths, looked up
// rather than scanned, as a folder may bring tens of thousands of files at once.
result admit(writer_state& w, const member_to_write& a,
             const std::unordered_map<std::string, const std::string*>& batch, std::uint64_t& sum,
             std::size_t& count) {
    w.failed_path = a.path;
    w.failed_name = std::string(a.name());
    if (result r = name_admitted(w, a.name()); !r.ok()) {
        return r;
    }
    const std::string key = folded_name(a.name());
    if (const auto already = batch.find(key); already != batch.end()) {
        w.first_path = *already->second;
        return result::failure(SHEAF_EEXIST);
    }
    if (a.origin == member_to_write::file && w.archive_exists &&
        same_file(a.id, w.archive_state.id)) {
        return result::failure(SHEAF_ESELF);
    }
    // Every sum stays far below 2^64 only while each size is below 2^32: a size from memory or
    // from a sparse file may be anything, and must not wrap the total back under the limit.
    if (a.size > max_archive_end) {
        w.limit = SHEAF_LIMIT_BYTES;
        return result::failure(SHEAF_ETOOBIG);
    }
    const auto replace = w.by_name.find(key);
    if (replace != w.by_name.end()) {
        sum -= w.members[replace->second].size;
    } else {
        ++count;
    }
    sum += a.size;
    if (count > SHEAF_MEMBERS_MAX || data_start(count) + sum > max_archive_end) {
        w.limit = count > SHEAF_MEMBERS_MAX ? SHEAF_LIMIT_MEMBERS : SHEAF_LIMIT_BYTES;
        w.count_asked = count;
        return result::failure(SHEAF_ETOOBIG);
    }
    return result::success();
}

// The count a batch refused past the member limit at index i would have reached: the rest of it
// counted without being admitted, so that the refusal says how many files were asked for.
void count_rest(writer_state& w, const std::vector<member_to_write>& batch, std::size_t i,
                std::unordered_map<std::string, const std::string*>& names, std::size_t count) {
    names.emplace(folded_name(batch[i].name()), nullptr);
    for (++i; i < batch.size(); ++i) {
        const std::string key = folded_name(batch[i].name());
        if (w.by_name.count(key) == 0 && names.emplace(key, nullptr).second) {
            ++count;
        }
    }
    w.count_asked = count;
}

result admit_all(writer_state& w, std::vector<member_to_write>& batch) {
    std::uint64_t sum = w.sizes;
    std::size_t count = w.members.size();
    std::unordered_map<std::string, const std::string*> names;
    names.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const member_to_write& a = batch[i];
        if (result r = admit(w, a, names, sum, count); !r.ok()) {
            if (r.status == SHEAF_ETOOBIG && w.limit == SHEAF_LIMIT_MEMBERS) {
                count_rest(w, batch, i, names, count);
            }
            return r;
        }
        names.emplace(folded_name(a.name()), &a.path);
    }
    std::vector<member_to_write> admitted(std::make_move_iterator(batch.begin()),
                                          std::make_move_iterator(batch.end()));
    for (member_to_write& a : admitted) {
        const std::string key = folded_name(a.name());
        const auto replace = w.by_name.find(key);
        if (replace != w.by_name.end()) {
            member_to_write& previous = w.members[replace->second];
            w.sizes -= previous.size;
            a.replace = true;
            w.sizes += a.size;
            previous = std::move(a);
        } else {
            w.sizes += a.size;
            w.by_name.emplace(key, w.members.size());
            w.members.push_back(std::move(a));
        }
    }
    w.failed_path.clear();
    return result::success();
}

// The member name of a file to add, kept apart where the path's text is not the name's bytes
// (Windows); nullptr, or why the name is refused when it has no exact form in the archive's
// code page.
const char* local_name_of(member_to_write& a) {
    const std::string_view tail = std::string_view(a.path).substr(a.name_start);
    // An empty name is the packer's to refuse, as on every platform.
    if (paths_are_names || tail.empty()) {
        return nullptr;
    }
    std::string name;
    if (!member_name_from_text(tail, name) || name.empty()) {
        return no_exact_form_refusal;
    }
    if (name != tail) {
        a.local_name = std::make_unique<std::string>(std::move(name));
    }
    return nullptr;
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (!folder.empty() && is_path_separator(folder.back(), windows_rules)) {
        return folder + name;
    }
    return folder + '/' + name;
}

// A file to add that is not a regular one: SHEAF_EINVAL, with the code that the system would
// give of it for errno, as the programs tell the user why.
result refused_kind(const file_state& state) {
    result r = result::failure(SHEAF_EINVAL);
    r.system_error = state.folder ? EISDIR : state.link ? ELOOP : EINVAL;
    return r;
}

// The regular files directly inside the open folder, in the byte order of their names; a
// folder or a link inside it is refused, as an archive holds no folders and packing reads
// nothing outside the folder given.
result add_folder(writer_state& w, const std::string& path, native_handle folder) {
    std::vector<std::string> names;
    if (result r = list_folder(folder, names); !r.ok()) {
        w.failed_path = path;
        return r;
    }
    std::sort(names.begin(), names.end());
    std::vector<member_to_write> batch;
    for (const std::string& name : names) {
        member_to_write a;
        a.origin = member_to_write::file;
        a.path = join_path(path, name);
        a.name_start = static_cast<std::uint32_t>(a.path.size() - name.size());
        if ((w.refusal = local_name_of(a))) {
            w.failed_path = a.path;
            w.failed_name.reset();
            return result::failure(SHEAF_ENAME);
        }
        w.failed_name = std::string(a.name());
        file_state state;
        if (result r = look_at(folder, name.c_str(), w.follow_links, state); !r.ok()) {
            w.failed_path = a.path;
            return r;
        }
        if (state.folder && w.skip_folders) {
            w.skipped.push_back(a.path);
            continue;
        }
        if (!state.regular) {
            w.failed_path = a.path;
            return refused_kind(state);
        }
        a.size = state.size;
        a.id = state.id;
        a.change = state.change;
        batch.push_back(std::move(a));
    }
    return admit_all(w, batch);
}

// SHEAF_OK when the folder that a new archive at target goes in is there: the archive is written
// aside in it, so a path whose folder is missing is refused when the change starts rather
// than once every file has been added.
result folder_present(const std::string& target) {
    const std::size_t cut = last_component_start(target, windows_rules);
    const std::string folder = cut == 0 ? std::string(".") : target.substr(0, cut);
    file_state state;
    if (result r = look_at(no_handle, folder.c_str(), false, state); !r.ok()) {
        return r;
    }
    return state.folder ? result::success() : result::system(ENOTDIR);
}

// A new call on the writer: nothing of what the last refused one was about stays.
void start_call(writer_state& w) {
    w.failed_path.clear();
    w.first_path.clear();
    w.failed_name.reset();
    w.refusal = nullptr;
    w.limit = 0;
}

} // namespace

result start_writer(const char* path, int flags, const stop_flag* stop,
                    std::unique_ptr<writer_state>& w) {
    // A stop asked for already ends the call, whether a lock is waited for or not.
    if (stop && *stop != 0) {
        return result::failure(SHEAF_ESTOPPED);
    }
    w = std::make_unique<writer_state>();
    w->stop = stop;
    w->follow_links = (flags & SHEAF_DEREFERENCE) != 0;
    w->skip_folders = (flags & SHEAF_SKIP_FOLDERS) != 0;
    const bool wait = !(flags & SHEAF_NO_WAIT);
    if (const result locked = lock_change(path, wait, stop, w->target, w->name_lock);
        !locked.ok()) {
        return stop && *stop != 0 ? result::failure(SHEAF_ESTOPPED) : locked;
    }
    if (!(flags & SHEAF_CREATE)) {
        return open_to_change(*w, wait);
    }
    // A new archive takes the place of any file of that name, which is locked meanwhile like
    // an archive being changed.
    read_archive g;
    const result opened = open_locked(w->target, false, wait, stop, g);
    if (opened.status == SHEAF_ESYSTEM && opened.system_error == ENOENT) {
        // Nothing to lock: another run may create the archive meanwhile, which an exclusive
        // commit then keeps. Such a commit needs no hold on the name either, and keeps none:
        // a second exclusive creation of it, from this very process too, would otherwise wait
        // for this one to end, as it never does on POSIX. A creation that replaces keeps it, so
        // that two of them never rename onto one name at once, which Windows may refuse.
        w->exclusive = (flags & SHEAF_EXCLUSIVE) != 0;
        if (w->exclusive) {
            unlock_change(w->name_lock);
        }
        return folder_present(w->target);
    }
    if (!opened.ok()) {
        return opened;
    }
    // A file there that is no archive is more likely one to pack, named first by mistake, than
    // an archive to make again: it is read as an archive would be, and kept if it is none.
    if ((flags & SHEAF_GROUP_ONLY) && g.file_size > 0) {
        if (result read = load_directory(g, nullptr); !read.ok()) {
            w->unfit = g.unfit;
            return read;
        }
    }
    if (flags & SHEAF_EXCLUSIVE) {
        return result::failure(SHEAF_EEXIST);
    }
    w->archive_exists = true;
    w->archive_state = g.state;
    w->lock = std::move(g.file);
    return result::success();
}

// A name given for a file, read as the file's own last component would be.
const char* given_name_of(member_to_write& a, const char* name) {
    member_to_write named;
    named.path = name;
    const char* refusal = local_name_of(named);
    a.local_name =
        named.local_name ? std::move(named.local_name) : std::make_unique<std::string>(name);
    return refusal;
}

result add_file(writer_state& w, const char* path, const char* name) {
    start_call(w);
    w.failed_path = path;
    member_to_write a;
    a.origin = member_to_write::file;
    a.path = path;
    a.name_start = static_cast<std::uint32_t>(last_component_start(a.path, windows_rules));
    // One look says what the path is; a file is opened only when it is copied.
    file_state state;
    const result seen = look_at(no_handle, path, false, state);
    if (seen.ok() && state.folder) {
        // A folder adds many files: no one name fits them.
        if (name) {
            return refused_kind(state);
        }
        unique_handle f;
        if (result r = open_to_pack(no_handle, path, f, state); !r.ok()) {
            return r;
        }
        return add_folder(w, a.path, f.get());
    }
    // A name refused or taken is told before what the file is.
    if ((w.refusal = name ? given_name_of(a, name) : local_name_of(a))) {
        return result::failure(SHEAF_ENAME);
    }
    if (result r = name_admitted(w, a.name()); !r.ok()) {
        return r;
    }
    if (!seen.ok()) {
        return seen;
    }
    if (!state.regular) {
        return refused_kind(file_state{});
    }
    a.size = state.size;
    a.id = state.id;
    a.change = state.change;
    std::vector<member_to_write> single;
    single.push_back(std::move(a));
    return admit_all(w, single);
}

result add_memory(writer_state& w, const char* name, const void* bytes, std::size_t size) {
    start_call(w);
    member_to_write a;
    a.origin = member_to_write::memory;
    a.path = name;
    a.size = size;
    a.bytes = static_cast<const unsigned char*>(bytes);
    std::vector<member_to_write> single;
    single.push_back(std::move(a));
    return admit_all(w, single);
}

result remove_members(writer_state& w, const char* name) {
    w.failed_name = name;
    w.refusal = nullptr;
    w.limit = 0;
    std::deque<member_to_write> kept;
    bool found = false;
    for (member_to_write& a : w.members) {
        if (a.name() != name) {
            kept.push_back(std::move(a));
            continue;
        }
        found = true;
        w.sizes -= a.size;
        if (a.origin == member_to_write::kept) {
            w.removed.push_back({a.entry_index, std::string(a.name()), a.offset,
                                 static_cast<std::uint32_t>(a.size)});
        }
    }
    w.members = std::move(kept);
    w.by_name.clear();
    for (std::size_t i = 0; i < w.members.size(); ++i) {
        w.by_name.emplace(folded_name(w.members[i].name()), i);
    }
    return found ? result::success() : result::failure(SHEAF_ENOTFOUND);
}

namespace {

// The source d as one of the writer's own, into index (1 + its place in w.sources): the one
// held already for its file, or a duplicate of d.
result hold_source(writer_state& w, native_handle d, std::uint32_t& index) {
    file_state state;
    if (result r = state_of_handle(d, state); !r.ok()) {
        return r;
    }
    for (std::size_t i = 0; i < w.source_ids.size(); ++i) {
        if (same_file(w.source_ids[i], state.id)) {
            index = static_cast<std::uint32_t>(i + 1);
            return result::success();
        }
    }
    unique_handle copy;
    if (result r = duplicate_handle(d, copy); !r.ok()) {
        return r;
    }
    w.sources.push_back(std::move(copy));
    w.source_ids.push_back(state.id);
    index = static_cast<std::uint32_t>(w.sources.size());
    return result::success();
}

} // namespace

result rename_member(writer_state& w, const char* old_name, const char* new_name) {
    start_call(w);
    w.failed_name = old_name;
    std::size_t index = 0;
    while (index < w.members.size() && w.members[index].name() != old_name) {
        ++index;
    }
    if (index == w.members.size()) {
        return result::failure(SHEAF_ENOTFOUND);
    }
    w.failed_name = new_name;
    if ((w.refusal = packer_refusal(new_name))) {
        return result::failure(SHEAF_ENAME);
    }
    const std::string key = folded_name(new_name);
    const auto taken = w.by_name.find(key);
    if (taken != w.by_name.end() && taken->second != index) {
        w.first_path = w.members[taken->second].path;
        return result::failure(SHEAF_EEXIST);
    }
    member_to_write& a = w.members[index];
    w.by_name.erase(folded_name(a.name()));
    a.local_name = std::make_unique<std::string>(new_name);
    w.by_name.emplace(key, index);
    return result::success();
}

result add_descriptor(writer_state& w, const char* name, native_handle d, std::uint64_t start,
                      std::uint64_t size) {
    start_call(w);
    member_to_write a;
    a.origin = member_to_write::descriptor;
    a.path = name;
    a.size = size;
    a.start = start;
    // A run that ends past what any file holds, or wraps: no read could give it.
    if (start > UINT64_MAX - size) {
        w.failed_name = name;
        return result::failure(SHEAF_EINVAL);
    }
    if (result r = name_admitted(w, name); !r.ok()) {
        return r;
    }
    if (result r = hold_source(w, d, a.source); !r.ok()) {
        return r;
    }
    std::vector<member_to_write> single;
    single.push_back(std::move(a));
    return admit_all(w, single);
}

result add_file_at(writer_state& w, const char* name, native_handle folder, const char* path) {
    start_call(w);
    w.failed_path = path;
    member_to_write a;
    a.origin = member_to_write::file;
    a.path = path;
    a.local_name = std::make_unique<std::string>(name);
    if (result r = name_admitted(w, name); !r.ok()) {
        return r;
    }
    file_state state;
    if (result r = look_at(folder, path, w.follow_links, state); !r.ok()) {
        return r;
    }
    if (!state.regular) {
        return refused_kind(state);
    }
    if (result r = hold_source(w, folder, a.source); !r.ok()) {
        return r;
    }
    a.size = state.size;
    a.id = state.id;
    a.change = state.change;
    std::vector<member_to_write> single;
    single.push_back(std::move(a));
    return admit_all(w, single);
}

namespace {

struct member_failure {
    const member_to_write* member = nullptr;
    int status = SHEAF_OK;
    int error = 0;
};

// The new archive's bytes go out through one block: the directory and small members are
// gathered into it and written in large writes; a kept member or a large file is copied
// inside the kernel after the block is written out.
class block_output {
  public:
    block_output(native_handle c, const stop_flag* stop)
        : target(c), stop(stop), bytes(block_size) {}

    result flush() {
        result done =
            filled == 0 ? result::success() : write_all(target, bytes.data(), filled, stop);
        filled = 0;
        return done;
    }
    // Room for n bytes at the end of the block, written out first if need be; nullptr when n
    // does not fit in it, or when the block could not be written out (failed says why).
    unsigned char* room(std::size_t n, result& failed) {
        if (n > bytes.size()) {
            return nullptr;
        }
        if (filled + n > bytes.size()) {
            failed = flush();
            if (!failed.ok()) {
                return nullptr;
            }
        }
        return bytes.data() + filled;
    }
    void advance(std::size_t n) { filled += n; }
    result write(const void* data, std::size_t n) {
        result failed;
        if (unsigned char* p = room(n, failed)) {
            std::copy_n(static_cast<const unsigned char*>(data), n, p); // NULL for 0 bytes too
            advance(n);
            return result::success();
        }
        // A block that could not be written out is lost: the data after it must not follow.
        if (!failed.ok()) {
            return failed;
        }
        if (result flushed = flush(); !flushed.ok()) {
            return flushed;
        }
        return write_all(target, data, n, stop);
    }

  private:
    native_handle target;
    const stop_flag* stop; // heard while the target cannot take bytes (a stalled pipe)
    std::vector<unsigned char> bytes;
    std::size_t filled = 0;
};

// The count, the entries and the sentinel, each member's offset from the sizes before it.
result write_directory(const writer_state& w, block_output& output) {
    std::uint64_t offset = data_start(w.members.size());
    const std::string count_text = count_field(w.members.size());
    if (result r = output.write(count_text.data(), count_text.size()); !r.ok()) {
        return r;
    }
    for (std::size_t i = 0; i <= w.members.size(); ++i) {
        const bool sentinel = i == w.members.size();
        const std::string e =
            directory_entry(sentinel ? std::string_view(sentinel_name) : w.members[i].name(),
                            static_cast<std::uint32_t>(offset));
        if (result r = output.write(e.data(), e.size()); !r.ok()) {
            return r;
        }
        if (!sentinel) {
            offset += w.members[i].size;
        }
    }
    return result::success();
}

// The failure of a member whose file failed the run, kept in m for its event.
result fail_member(const member_to_write& a, int status, int error, member_failure& m) {
    m = {&a, status, error};
    return status == SHEAF_ESYSTEM ? result::system(error) : result::failure(status);
}

// Opens a file to add, which must still be the one looked at when it was added (and, where
// same_size, of that size).
result open_added(const writer_state& w, const member_to_write& a, bool same_size,
                  unique_handle& source, member_failure& m) {
    file_state state;
    const native_handle folder = a.source == 0 ? no_handle : w.sources[a.source - 1].get();
    if (const result o = open_to_pack(folder, a.path.c_str(), source, state); !o.ok()) {
        return fail_member(a, o.status, o.system_error, m);
    }
    if (!same_file(state.id, a.id) || state.change != a.change ||
        (same_size && state.size != a.size)) {
        return fail_member(a, SHEAF_EINVAL, 0, m);
    }
    return result::success();
}

// A small file (small_copy), read straight into the block: one read, no copy call of its own.
// Another file put in its place, even of the same size, is refused as a large one is: the fstat of
// the open file costs nothing beside its read.
result write_small_file(const writer_state& w, const member_to_write& a, block_output& output,
                        member_failure& m) {
    unique_handle source;
    if (result r = open_added(w, a, false, source, m); !r.ok()) {
        return r;
    }
    const std::size_t size = static_cast<std::size_t>(a.size);
    // One byte more than the size: a file that grew shows as well as one that shrank.
    result flushed;
    unsigned char* p = output.room(size + 1, flushed);
    if (!p) {
        return flushed;
    }
    std::size_t got = 0;
    if (const result read = read_once(source.get(), 0, p, size + 1, got); !read.ok()) {
        return fail_member(a, SHEAF_ESYSTEM, read.system_error, m);
    }
    // Exactly the bytes that the directory gives, so the layout always matches it.
    if (static_cast<std::uint64_t>(got) != a.size) {
        return fail_member(a, SHEAF_EINVAL, 0, m);
    }
    output.advance(size);
    return result::success();
}

// A large file, copied inside the kernel where it can.
result write_large_file(const writer_state& w, const member_to_write& a, native_handle target,
                        member_failure& m, const progress_teller& t) {
    unique_handle source;
    if (result r = open_added(w, a, true, source, m); !r.ok()) {
        return r;
    }
    std::uint64_t copied = 0;
    if (result r = copy_range_told(source.get(), 0, a.size, target, copied, w.stop, t); !r.ok()) {
        return r;
    }
    if (copied != a.size) {
        return fail_member(a, SHEAF_EINVAL, 0, m);
    }
    // A file written to while it was copied (one that grew, above all, which the copy of its
    // size cannot see): the bytes taken are no longer one state of it. Into a pipe they are
    // already out, and only this failure cuts the stream before the next member.
    file_state after;
    if (const result r = state_of_handle(source.get(), after); !r.ok()) {
        return fail_member(a, SHEAF_ESYSTEM, r.system_error, m);
    }
    if (after.size != a.size || after.change != a.change) {
        return fail_member(a, SHEAF_EINVAL, 0, m);
    }
    return result::success();
}

// A member kept from the old archive, copied inside the kernel: never through memory.
result write_kept(const writer_state& w, const member_to_write& a, native_handle target,
                  const progress_teller& t) {
    std::uint64_t copied = 0;
    if (result r = copy_range_told(w.old->file.get(), a.offset, a.size, target, copied, w.stop, t);
        !r.ok()) {
        return r;
    }
    // The archive shrank under the lock, which another program ignored.
    return copied == a.size ? result::success() : result::system(EIO);
}

// A descriptor's bytes: a small run read straight into the block, a large one copied inside
// the kernel. Fewer bytes there than were given (a file cut since) fail the commit with EIO,
// named as the member's: never through a memory map, which would end the process instead.
result write_descriptor(const writer_state& w, const member_to_write& a, block_output& output,
                        native_handle target, member_failure& m, const progress_teller& t) {
    const native_handle source = w.sources[a.source - 1].get();
    if (a.size <= small_copy) {
        result flushed;
        unsigned char* p = output.room(static_cast<std::size_t>(a.size), flushed);
        if (!p) {
            return flushed;
        }
        std::size_t done = 0;
        while (done < a.size) {
            std::size_t got = 0;
            if (const result read = read_once(source, a.start + done, p + done,
                                              static_cast<std::size_t>(a.size) - done, got);
                !read.ok()) {
                return fail_member(a, SHEAF_ESYSTEM, read.system_error, m);
            }
            if (got == 0) {
                return fail_member(a, SHEAF_ESYSTEM, EIO, m);
            }
            done += got;
        }
        output.advance(static_cast<std::size_t>(a.size));
        return result::success();
    }
    if (result r = output.flush(); !r.ok()) {
        return r;
    }
    std::uint64_t copied = 0;
    if (result r = copy_range_told(source, a.start, a.size, target, copied, w.stop, t); !r.ok()) {
        return r;
    }
    return copied == a.size ? result::success() : fail_member(a, SHEAF_ESYSTEM, EIO, m);
}

result write_member(const writer_state& w, const member_to_write& a, block_output& output,
                    native_handle target, member_failure& m, const progress_teller& t) {
    if (a.origin == member_to_write::memory && a.size <= block_size) {
        return output.write(a.bytes, static_cast<std::size_t>(a.size));
    }
    if (a.origin == member_to_write::descriptor) {
        return write_descriptor(w, a, output, target, m, t);
    }
    if (a.origin == member_to_write::file && a.size <= small_copy) {
        return write_small_file(w, a, output, m);
    }
    // The rest go past the block, which goes out first.
    if (result r = output.flush(); !r.ok()) {
        return r;
    }
    if (a.origin == member_to_write::memory) {
        return write_all_told(target, a.bytes, a.size, t, w.stop);
    }
    return a.origin == member_to_write::kept ? write_kept(w, a, target, t)
                                             : write_large_file(w, a, target, m, t);
}

// Writes the directory, then each member's bytes. A member whose file cannot be read, or that
// changed since it was looked at, is reported in m; a failed write of the archive is not.
// t hears how far the writing is (the directory's bytes count as done once it is gathered), at
// the end of each member and every progress_step bytes of a long one; an answer to stop ends it.
result write_archive(const writer_state& w, native_handle target, member_failure& m,
                     progress_teller& t) {
    block_output output(target, w.stop);
    if (result r = write_directory(w, output); !r.ok()) {
        return r;
    }
    t.count.members_total = w.members.size();
    t.count.bytes_done = data_start(w.members.size());
    t.count.bytes_total = t.count.bytes_done + w.sizes;
    for (std::size_t i = 0; i < w.members.size(); ++i) {
        if (w.stop && *w.stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        const member_to_write& a = w.members[i];
        t.index = i;
        t.name = a.name().data();
        if (result r = write_member(w, a, output, target, m, t); !r.ok()) {
            return r;
        }
        t.count.bytes_done += a.size;
        ++t.count.members_done;
        if (!tell_progress(t, 0)) {
            return result::failure(SHEAF_ESTOPPED);
        }
    }
    return output.flush();
}

void announce(sheaf_event_fn on_event, void* context, sheaf_event& ev, bool& listening) {
    if (listening && on_event && on_event(&ev, context) != 0) {
        listening = false;
    }
}

// A member whose file failed the commit: its event, its path as the name.
void tell_failed(const member_failure& m, sheaf_event_fn on_event, void* context) {
    sheaf_event ev{};
    ev.kind = SHEAF_EVENT_FAILED;
    ev.name = m.member->path.c_str();
    ev.size = static_cast<std::uint32_t>(m.member->size);
    ev.status = m.status;
    ev.error = m.error;
    on_event(&ev, context);
}

// The new archive, written aside with the old one's permissions, complete: SHEAF_OK, or why not.
result write_replacement(const writer_state& w, aside_file& replacement, sheaf_event_fn on_event,
                         void* context) {
    if (result r = create_replacement(w.target, replacement); !r.ok()) {
        return r;
    }
    // A changed archive keeps what the system says of who may read it.
    if (w.old) {
        if (result r = give_mode(replacement.handle(), w.archive_state); !r.ok()) {
            return r;
        }
        if (result r = give_owner(replacement.handle(), w.archive_state); !r.ok()) {
            return r;
        }
    }
    member_failure m;
    progress_teller progress;
    progress.on_event = on_event;
    progress.context = context;
    result written = write_archive(w, replacement.handle(), m, progress);
    // The member's own code, with or without a caller to tell: the write that stopped at it
    // left none.
    if (!written.ok() && m.member) {
        if (on_event) {
            tell_failed(m, on_event, context);
        }
        written.system_error = m.error;
    }
    if (written.ok() && w.stop && *w.stop != 0) {
        return result::failure(SHEAF_ESTOPPED);
    }
    return written;
}

// The new archive is in place: what it holds now, then what went.
void announce_changes(writer_state& w, sheaf_event_fn on_event, void* context) {
    bool listening = true;
    std::uint64_t offset = data_start(w.members.size());
    for (std::size_t i = 0; i < w.members.size(); ++i) {
        const member_to_write& a = w.members[i];
        if (a.origin != member_to_write::kept) {
            sheaf_event ev{};
            ev.kind = a.replace ? SHEAF_EVENT_REPLACED : SHEAF_EVENT_ADDED;
            ev.index = i;
            ev.name = a.name().data();
            ev.offset = static_cast<std::uint32_t>(offset);
            ev.size = static_cast<std::uint32_t>(a.size);
            ev.written = ev.size;
            announce(on_event, context, ev, listening);
        }
        offset += a.size;
    }
    std::sort(w.removed.begin(), w.removed.end(),
              [](const removed_member& a, const removed_member& b) {
                  return a.entry_index < b.entry_index;
              });
    for (const removed_member& r : w.removed) {
        sheaf_event ev{};
        ev.kind = SHEAF_EVENT_REMOVED;
        ev.name = r.name.c_str();
        ev.offset = r.offset;
        ev.size = r.size;
        announce(on_event, context, ev, listening);
    }
}

} // namespace

result start_writer_fd(int fd, int flags, std::unique_ptr<writer_state>& w) {
    w = std::make_unique<writer_state>();
    w->follow_links = (flags & SHEAF_DEREFERENCE) != 0;
    w->skip_folders = (flags & SHEAF_SKIP_FOLDERS) != 0;
    if (result r = stream_output_fit(fd); !r.ok()) {
        return r;
    }
    if (result r = duplicate_handle(handle_of_fd(fd), w->output); !r.ok()) {
        return r;
    }
    // Standard output sent to a file: that file is the archive, which no member may be.
    file_state state;
    if (state_of_handle(w->output.get(), state).ok() && state.regular) {
        w->archive_exists = true;
        w->archive_state = state;
    }
    return result::success();
}

namespace {

// The new archive straight to the stream: what went out before a failure stays out, a cut
// archive for whoever reads it.
result commit_to_output(writer_state& w, sheaf_event_fn on_event, void* context) {
    member_failure m;
    progress_teller progress;
    progress.on_event = on_event;
    progress.context = context;
    result written = write_archive(w, w.output.get(), m, progress);
    if (!written.ok() && m.member) {
        if (on_event) {
            tell_failed(m, on_event, context);
        }
        written.system_error = m.error;
    }
    if (!written.ok()) {
        return written;
    }
    if (result r = w.output.close(); !r.ok()) {
        return r;
    }
    announce_changes(w, on_event, context);
    return result::success();
}

} // namespace

result commit_writer(writer_state& w, sheaf_event_fn on_event, void* context) {
    if (w.output.is_open()) {
        return commit_to_output(w, on_event, context);
    }
    // On any failure, the archive written aside goes with replacement.
    aside_file replacement;
    if (result r = write_replacement(w, replacement, on_event, context); !r.ok()) {
        return r;
    }
    if (!renames_onto_open_files) {
        // Windows renames nothing onto a file that is open, which ends its lock too: the lock
        // on the name (name_lock) keeps other changes out until the writer goes.
        if (w.old) {
            w.old->file.reset();
        }
        w.lock.reset();
    }
    const result placed = install_replacement(replacement, !w.exclusive, w.stop);
    if (placed.status == SHEAF_EEXIST) {
        // As the system itself would say of the name taken.
        result taken = result::failure(SHEAF_EEXIST);
        taken.system_error = EEXIST;
        return taken;
    }
    if (result r = placed; !r.ok()) {
        return r;
    }
    announce_changes(w, on_event, context);
    return result::success();
}

} // namespace libsheaf
