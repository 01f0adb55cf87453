// The library's face: the C interface of sheaf.h over the reading, the check and the writer.
// No C++ exception crosses it: an allocation that fails is SHEAF_ENOMEM.
#include "sheaf.h"

#include "extraction.h"
#include "format/groupcheck.h"
#include "format/groupsize.h"
#include "names.h"
#include "packing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

// Turns C calls into calls on read_archive and writer_state, and what they come to into a status,
// errno and a kept failure. Opens by path, memory, reader or stream meet in open_with, checks in
// check_with, and calls on a live handle or writer end in note, whose record the two error_detail
// calls read back. Threads may share a sheaf, so its record is under a mutex; a sheaf_writer has
// none and wants one thread at a time. A writer starts in sheaf_edit_detail or sheaf_create_fd,
// takes its changes, and ends in sheaf_commit or sheaf_discard, which both delete it.
struct sheaf {
    libsheaf::read_archive g;
    std::string path; // as opened; "" for a descriptor or bytes in memory
    // The last failure of a call on the handle, which several threads may make at once.
    mutable std::mutex guard;
    // Mutable because calls on a const handle record their failure too. A success leaves it alone,
    // so it tells of the last failure, not of the last call.
    mutable libsheaf::result last;
    // The paths sheaf_error_detail has handed out: another thread's failure may replace the
    // last one at any time, so each stays until sheaf_close.
    mutable std::set<std::string> reported_paths;
};

struct sheaf_writer {
    // Filled by start_writer or start_writer_fd before the writer is handed out, so the calls
    // below test the writer for null but not w.
    std::unique_ptr<libsheaf::writer_state> w;
    libsheaf::result last; // the last failure of a call on it
};

namespace libsheaf {
namespace {

// Two steps, because # takes its argument unexpanded: SHEAF_STRINGIFY2 alone would give the
// version macro's name. Passed through SHEAF_STRINGIFY it is expanded first, so a macro defined as
// 7 gives "7".
#define SHEAF_STRINGIFY2(x) #x
#define SHEAF_STRINGIFY(x) SHEAF_STRINGIFY2(x)

// Runs f, turning a failed allocation, the one exception the library expects, into a status.
template <typename F> int guarded(F f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return SHEAF_ENOMEM;
    }
}

// The same for a call that comes to a result.
template <typename F> result guarded_result(F f) {
    try {
        // What f had built so far is released as the exception unwinds, provided an owner such as
        // unique_ptr holds it; that is why the callers below release a raw pointer only as their
        // last step.
        return f();
    } catch (const std::bad_alloc&) {
        return result::failure(SHEAF_ENOMEM);
    }
}

// The status of r for the caller: for SHEAF_ESYSTEM errno is set to r's code, on every
// platform, and so it is for another status that comes with the code the system would give
// (a folder given as a file to add, EISDIR). The one place where a code becomes errno.
int to_caller(const result& r) {
    // SHEAF_EINVAL with EISDIR sets errno to EISDIR, while SHEAF_ENAME with code 0 leaves errno as
    // it was. A caller can therefore rely on errno only after a status that comes with a code.
    if (r.status == SHEAF_ESYSTEM || (!r.ok() && r.system_error != 0)) {
        errno = r.system_error;
    }
    return r.status;
}

// A failure as the handle keeps it: the system's code only for SHEAF_ESYSTEM, and the path the
// caller is told of.
result as_kept(result r, const std::string& path) {
    if (r.status != SHEAF_ESYSTEM) {
        r.system_error = 0;
    }
    try {
        // Copying the path can itself run out of memory, often just when the failure being kept is
        // SHEAF_ENOMEM, so it is caught here and does not replace the first failure.
        r.path = path;
    } catch (const std::bad_alloc&) {
        // Kept without its path: the status and the code are all that fit.
        r.path.clear();
    }
    return r;
}

// The finding that made a file unfit, on its failure.
result with_finding(result r, const unfit_finding& unfit) {
    r.finding = unfit.code;
    r.entry = unfit.entry;
    r.text = unfit.text;
    return r;
}

// Only the text is copied into *error. The path and the name are stored as pointers, so their
// owner has to outlive the caller's use of them.
void fill_error(const result& r, const char* path, sheaf_error* error) {
    *error = sheaf_error{};
    error->status = r.status;
    error->system_error = r.system_error;
    error->path = path;
    error->finding = r.finding;
    // Entry 0 is a real entry, so "no entry" needs a value no index takes.
    error->entry = r.entry == no_entry ? SIZE_MAX : r.entry;
    // A text longer than the buffer is cut and still NUL-terminated. It goes through "%s" because
    // it may hold a percent sign of its own.
    std::snprintf(error->text, sizeof error->text, "%s", r.text.c_str());
    error->name = r.name ? r.name->c_str() : nullptr;
    error->refusal = r.refusal;
    error->limit = r.limit;
}

// A sheaf_error that says nothing but its status.
void fill_status(int status, const char* path, sheaf_error* error) {
    *error = sheaf_error{};
    error->status = status;
    error->path = path;
    error->entry = SIZE_MAX;
}

// The first member named exactly name, or the last: the one that extraction leaves under it.
int find_member(const sheaf* archive, const char* name, bool last, size_t* index) {
    // The match is on exact bytes, case included, unlike sheaf_same_name. A null index just asks
    // whether the name is there, and a name not found leaves *index untouched.
    if (!archive || !name) {
        return SHEAF_EINVAL;
    }
    const read_archive& g = archive->g;
    const std::size_t count = g.members.size();
    for (std::size_t k = 0; k < count; ++k) {
        // With members a, b, a, count is 3: the search for the last a starts at i = 3 - 1 - 0 = 2
        // and ends there, the search for the first at i = 0. An empty archive never enters the
        // loop, so count - 1 is not taken of 0.
        const std::size_t i = last ? count - 1 - k : k;
        if (std::strcmp(g.entries[g.members[i]].name, name) == 0) {
            if (index) {
                *index = i;
            }
            return SHEAF_OK;
        }
    }
    return SHEAF_ENOTFOUND;
}

// Keeps what a failed call was about on the handle; its status goes on to the caller.
int note(const sheaf* archive, result r, const std::string& path) {
    if (r.ok()) {
        return SHEAF_OK;
    }
    // The message is built before the mutex is taken, so that the lock covers no more than the
    // move into last.
    result kept = as_kept(std::move(r), path);
    const int status = to_caller(kept);
    const std::lock_guard<std::mutex> lock(archive->guard);
    archive->last = std::move(kept);
    return status;
}

// Must run after the call it reports on: the name, the refusal and the limit are not in r but left
// on writer_state by the refused call.
int note(sheaf_writer* writer, result r, const std::string& path) {
    if (r.ok()) {
        return SHEAF_OK;
    }
    // Comes before as_kept, which zeroes the code of any status but SHEAF_ESYSTEM. A folder
    // refused with SHEAF_EINVAL and EISDIR thus still sets errno to EISDIR, while the kept failure
    // shows 0.
    const int status = to_caller(r);
    result kept = as_kept(std::move(r), path);
    try {
        kept.name = writer->w->failed_name;
    } catch (const std::bad_alloc&) {
        // Kept without its name: the status and the code are all that fit.
        kept.name.reset();
    }
    // The refusal goes with SHEAF_ENAME alone and the limit with SHEAF_ETOOBIG alone, so that what
    // is on the writer for one kind of refusal is not told of another.
    kept.refusal = status == SHEAF_ENAME ? writer->w->refusal : nullptr;
    kept.limit = status == SHEAF_ETOOBIG ? writer->w->limit : 0;
    writer->last = std::move(kept);
    return status;
}

// Opens a handle with load; on failure, what it was about into *error (when given).
int open_with(sheaf** out, const char* path, const std::function<result(read_archive&)>& load,
              sheaf_error* error = nullptr) {
    // Without a place for the handle, load is not run at all: nothing is opened or read.
    if (!out) {
        if (error) {
            fill_status(SHEAF_EINVAL, path, error);
        }
        return SHEAF_EINVAL;
    }
    *out = nullptr;
    // The handle stays with a until load has succeeded; a failed load or allocation frees it and
    // leaves *out null.
    const result failed = as_kept(guarded_result([&] {
                                      auto a = std::make_unique<sheaf>();
                                      if (result loaded = load(a->g); !loaded.ok()) {
                                          return loaded;
                                      }
                                      // Copied while a still owns the handle: the copy can throw,
                                      // and after the release nothing would free it.
                                      a->path = path ? path : "";
                                      *out = a.release();
                                      return result::success();
                                  }),
                                  "");
    if (error) {
        fill_error(failed, failed.ok() ? nullptr : path, error);
    }
    // errno is set last, since freeing a half-opened handle and filling *error may both change it.
    return to_caller(failed);
}

// One finding handed on; false when the caller asks to stop.
bool report(const finding& c, const read_archive& g, sheaf_finding_fn on_event, void* context) {
    // Without a callback the check runs to its end all the same, and the caller still gets the
    // count.
    if (!on_event) {
        return true;
    }
    // f is on the stack and its text and name point into c and g, so a callback that wants them
    // later has to copy them.
    sheaf_finding f{};
    f.error = c.error;
    f.entry = c.entry == no_entry ? SIZE_MAX : c.entry;
    f.byte = c.byte;
    f.code = c.code;
    f.text = c.text.c_str();
    // An entry the file ends in has no name.
    f.name = c.entry < g.entries.size() ? g.entries[c.entry].name : nullptr;
    // The callback stops the check with any value but 0.
    return on_event(&f, context) == 0;
}

void fill_info(const read_archive& g, sheaf_info* info) {
    info->file_size = g.file_size;
    info->entries = static_cast<uint32_t>(g.entries.size());
    info->counted = static_cast<uint32_t>(g.counted);
    info->total = g.total;
}

// Checks what load reads: errors is the count of errors found.
result check_with(const std::function<result(read_archive&, std::vector<entry_layout>*)>& load,
                  sheaf_finding_fn on_event, void* context, sheaf_info* info, int& errors) {
    errors = 0;
    return guarded_result([&] {
        read_archive g;
        std::vector<entry_layout> layouts;
        result loaded = load(g, &layouts);
        const int status = loaded.status;
        // A cut file goes on, because the cut is something to report and not a failure of the
        // check. Other failures go back as they are, with errors at 0.
        if (status != SHEAF_OK && status != SHEAF_ETRUNCATED) {
            return loaded;
        }
        // A file that is something else: the rules it breaks, and nothing of entries that mean
        // nothing.
        format_read read;
        // Asked before the cut is looked at, so a short file of another kind is told as not being
        // a group file, and its missing end is not mentioned. The fourth argument says whether the
        // directory was read whole.
        const std::vector<finding> not_group = not_group_findings(
            g.entries, g.counted, g.file_size, status == SHEAF_OK, g.source->format_bytes(g, read));
        if (!not_group.empty()) {
            for (const finding& c : not_group) {
                if (!report(c, g, on_event, context)) {
                    return result::failure(SHEAF_ESTOPPED);
                }
            }
            // Each of these counts as an error without a look at c.error, unlike check_directory's
            // findings below.
            errors = static_cast<int>(not_group.size());
            return result::success();
        }
        if (status == SHEAF_ETRUNCATED) {
            if (!report(cut_finding(g), g, on_event, context)) {
                return result::failure(SHEAF_ESTOPPED);
            }
            errors = 1;
            return result::success();
        }
        // Filled only for a group file whose directory was read whole. After a failed load, a cut
        // or a file of another kind, *info is as the caller left it, so the caller should set it
        // beforehand.
        if (info) {
            fill_info(g, info);
        }
        const bool all_reported =
            check_directory(g.entries, layouts, g.file_size, [&](const finding& c) {
                // Warnings are handed on but not counted: three findings with one warning among
                // them come to 2.
                errors += c.error ? 1 : 0;
                return report(c, g, on_event, context);
            });
        return all_reported ? result::success() : result::failure(SHEAF_ESTOPPED);
    });
}

// What a check comes to for the caller: the count of errors, or the status.
int count_or_status(const result& r, int errors) {
    // A stopped check gives up its count: with two errors already reported, the caller gets
    // SHEAF_ESTOPPED and not 2.
    return r.ok() ? errors : to_caller(r);
}

} // namespace
} // namespace libsheaf

using namespace libsheaf;

extern "C" {

const char* sheaf_version(void) {
    // Adjacent literals are joined by the compiler, so the string is a constant that nobody frees.
    return SHEAF_STRINGIFY(SHEAF_VERSION_MAJOR) "." SHEAF_STRINGIFY(SHEAF_VERSION_MINOR);
}

const char* sheaf_strerror(int status) {
    // Judges the status alone. For SHEAF_ESYSTEM the cause is in errno or in sheaf_error's
    // system_error, which this does not look at.
    switch (status) {
    case SHEAF_OK:
        return "success";
    case SHEAF_ESYSTEM:
        return "a system call failed";
    case SHEAF_ETRUNCATED:
        return "the file ends inside its count or its directory";
    case SHEAF_ENOTFOUND:
        return "no such member";
    case SHEAF_ENAME:
        return "a name the format or a system refuses";
    case SHEAF_ETOOBIG:
        return "past 65,535 entries or 2^32 - 1 bytes";
    case SHEAF_EDAMAGED:
        return "the archive has check errors";
    case SHEAF_EEXIST:
        return "already there";
    case SHEAF_EBUSY:
        return "another change holds the archive";
    case SHEAF_EINVAL:
        return "invalid argument, or a file of the wrong kind";
    case SHEAF_ESTOPPED:
        return "stopped by a callback";
    case SHEAF_ENOMEM:
        return "out of memory";
    case SHEAF_ESELF:
        return "the file is the archive itself";
    case SHEAF_ENOTGROUP:
        return "not a group file";
    default:
        return "unknown status";
    }
}

int sheaf_open(const char* path, sheaf** out) {
    // Returns before open_with is reached, so *out keeps the value it had; a load that fails sets
    // it to null.
    if (!path) {
        return SHEAF_EINVAL;
    }
    return open_with(out, path, [&](read_archive& g) { return load_archive(path, g); });
}

// The last argument lets in a file that is not a group file. Its entries may then mean nothing,
// and sheaf_check_handle is the way to find out.
int sheaf_open_any(const char* path, sheaf** out) {
    if (!path) {
        return SHEAF_EINVAL;
    }
    return open_with(out, path,
                     [&](read_archive& g) { return load_archive(path, g, nullptr, false, true); });
}

int sheaf_open_fd(int fd, sheaf** out) {
    return sheaf_open_fd_detail(fd, out, nullptr);
}

int sheaf_open_fd_detail(int fd, sheaf** out, sheaf_error* error) {
    // With no path to tell, the handle's own path is "" and the path in *error stays null.
    return open_with(
        out, nullptr, [&](read_archive& g) { return load_archive_handle(handle_of_fd(fd), g); },
        error);
}

int sheaf_open_memory(const void* data, size_t size, sheaf** out) {
    // Null with size 0 passes as empty input and is left to the loader to judge; null with a size
    // would have it read bytes that are not there.
    if (!data && size > 0) {
        return SHEAF_EINVAL;
    }
    return open_with(out, nullptr,
                     [&](read_archive& g) { return load_archive_memory(data, size, g); });
}

int sheaf_open_reader(sheaf_read_at_fn read_at, void* context, uint64_t size, sheaf** out,
                      sheaf_error* error) {
    if (!read_at) {
        return SHEAF_EINVAL;
    }
    return open_with(
        out, nullptr,
        [&](read_archive& g) { return load_archive_reader(read_at, context, size, g); }, error);
}

void sheaf_close(sheaf* archive) {
    // Takes reported_paths along, so paths from sheaf_error_detail end here. No lock is taken: no
    // other thread may still be in a call on the handle. Null is fine, as delete ignores it.
    delete archive;
}

size_t sheaf_count(const sheaf* archive) {
    return archive ? archive->g.members.size() : 0;
}

int sheaf_member_at(const sheaf* archive, size_t index, sheaf_member* member) {
    if (!archive || !member || index >= archive->g.members.size()) {
        return SHEAF_EINVAL;
    }
    // index counts members, i counts directory entries, and the two part where an entry is not a
    // member: with members holding 0 and 2, index 1 is entry 2.
    const std::uint32_t i = archive->g.members[index];
    const entry& e = archive->g.entries[i];
    member->name = e.name;
    member->entry = i;
    member->offset = e.offset;
    member->size = e.size;
    member->present = present_bytes(archive->g, i);
    member->refused = refused_here(e.name) ? 1 : 0;
    return SHEAF_OK;
}

int sheaf_member_wrapped(const sheaf* archive, size_t index) {
    // A null handle or a bad index gives 0 as well, so 0 alone does not prove that the member
    // exists.
    if (!archive || index >= archive->g.members.size()) {
        return 0;
    }
    return size_wrapped(archive->g.entries, archive->g.members[index]) ? 1 : 0;
}

int sheaf_find(const sheaf* archive, const char* name, size_t* index) {
    return find_member(archive, name, false, index);
}

int sheaf_find_last(const sheaf* archive, const char* name, size_t* index) {
    return find_member(archive, name, true, index);
}

int64_t sheaf_read(const sheaf* archive, size_t index, uint64_t pos, void* buf, size_t n) {
    // Without a handle there is nowhere to keep the failure, so only the status goes back. The
    // failures below go through note.
    if (!archive) {
        return SHEAF_EINVAL;
    }
    // A null buf is accepted with n at 0.
    if (index >= archive->g.members.size() || (!buf && n > 0)) {
        return note(archive, result::failure(SHEAF_EINVAL), "");
    }
    std::size_t got = 0;
    if (result r = read_member(archive->g, archive->g.members[index], pos, buf, n, got); !r.ok()) {
        return note(archive, std::move(r), archive->path);
    }
    return static_cast<int64_t>(got);
}

void sheaf_info_of(const sheaf* archive, sheaf_info* info) {
    if (archive && info) {
        fill_info(archive->g, info);
    }
}

int sheaf_extract(const sheaf* archive, const sheaf_extract_options* options,
                  sheaf_event_fn on_event, void* context) {
    if (!archive) {
        return SHEAF_EINVAL;
    }
    // All zero, it stands in for a null options, so that the extraction takes a reference in
    // either case.
    const sheaf_extract_options no_options{};
    result r = guarded_result([&] {
        const sheaf_extract_options& o = options ? *options : no_options;
        // A forward-only source cannot go back to bytes it has passed, so it has an extraction of
        // its own.
        return archive->g.source->forward_only ? extract_stream(archive->g, o, on_event, context)
                                               : extract_members(archive->g, o, on_event, context);
    });
    // Taken out of r first: note moves from r and takes the path by reference, so with r.path
    // passed directly it would read a string already moved away.
    const std::string failed_path = std::move(r.path);
    return note(archive, std::move(r), failed_path);
}

int sheaf_finding_kind(int code) {
    return finding_kind(code);
}

int sheaf_check(const char* path, sheaf_finding_fn on_finding, void* context) {
    return sheaf_check_info(path, on_finding, context, nullptr);
}

int sheaf_check_info(const char* path, sheaf_finding_fn on_finding, void* context,
                     sheaf_info* info) {
    if (!path) {
        return SHEAF_EINVAL;
    }
    int errors = 0;
    const result r = check_with(
        [&](read_archive& g, std::vector<entry_layout>* layouts) {
            // Any file is let in, as in sheaf_open_any, so that one of another kind comes back as
            // findings and not as a refused load. The layouts gathered here are what
            // check_directory reads.
            return load_archive(path, g, layouts, false, true);
        },
        on_finding, context, info, errors);
    return count_or_status(r, errors);
}

int sheaf_check_memory(const void* data, size_t size, sheaf_finding_fn on_finding, void* context) {
    if (!data && size > 0) {
        return SHEAF_EINVAL;
    }
    int errors = 0;
    const result r = check_with(
        [&](read_archive& g, std::vector<entry_layout>* layouts) {
            return load_archive_memory(data, size, g, layouts, true);
        },
        on_finding, context, nullptr, errors);
    return count_or_status(r, errors);
}

int sheaf_check_reader(sheaf_read_at_fn read_at, void* reader_context, uint64_t size,
                       sheaf_finding_fn on_finding, void* context) {
    // Two contexts travel side by side: reader_context goes to read_at, context to on_finding.
    if (!read_at) {
        return SHEAF_EINVAL;
    }
    int errors = 0;
    const result r = check_with(
        [&](read_archive& g, std::vector<entry_layout>* layouts) {
            return load_archive_reader(read_at, reader_context, size, g, layouts, true);
        },
        on_finding, context, nullptr, errors);
    return count_or_status(r, errors);
}

int sheaf_check_handle(const sheaf* archive, sheaf_finding_fn on_finding, void* context) {
    if (!archive) {
        return SHEAF_EINVAL;
    }
    // The check fills a read_archive of its own, so the handle's entries stay as they were opened,
    // even if the file has changed since.
    const read_archive& h = archive->g;
    int errors = 0;
    result checked = check_with(
        [&](read_archive& g, std::vector<entry_layout>* layouts) {
            // A handle of sheaf_open_any, or a file written over since the open, may hold what
            // is not a group file: its findings say so, as sheaf_check's do. The same source
            // read anew: a file through a duplicate of its descriptor, at its size now; a
            // stream's bytes kept, at the size the handle knows.
            if (result shared = h.source->share(h, g); !shared.ok()) {
                return shared;
            }
            return load_directory(g, layouts, true);
        },
        on_finding, context, nullptr, errors);
    // Unlike the checks by path, memory or reader, a failure here is kept on the handle, a stop by
    // the callback included.
    return checked.ok() ? errors : note(archive, std::move(checked), archive->path);
}

int sheaf_edit(const char* path, int flags, sheaf_writer** out) {
    return sheaf_edit_stop_on(path, flags, nullptr, out);
}

int sheaf_edit_stop_on(const char* path, int flags, const volatile sig_atomic_t* stop,
                       sheaf_writer** out) {
    return sheaf_edit_detail(path, flags, stop, out, nullptr);
}

int sheaf_add_file(sheaf_writer* writer, const char* path) {
    if (!writer || !path) {
        // A null argument is still kept on the writer, when there is one, for
        // sheaf_writer_error_detail to tell.
        return writer ? note(writer, result::failure(SHEAF_EINVAL), "") : SHEAF_EINVAL;
    }
    result r = guarded_result([&] { return add_file(*writer->w, path); });
    // A statement apart from the call above, because the order in which arguments are evaluated is
    // not fixed: in one expression failed_path could be read before add_file had set it. It lets
    // the failure name a file beneath the folder given and not just the folder.
    return note(writer, std::move(r),
                writer->w->failed_path.empty() ? path : writer->w->failed_path);
}

int sheaf_add_file_as(sheaf_writer* writer, const char* path, const char* name) {
    if (!writer || !path || !name) {
        return writer ? note(writer, result::failure(SHEAF_EINVAL), "") : SHEAF_EINVAL;
    }
    result r = guarded_result([&] { return add_file(*writer->w, path, name); });
    return note(writer, std::move(r),
                writer->w->failed_path.empty() ? path : writer->w->failed_path);
}

int sheaf_add_memory(sheaf_writer* writer, const char* name, const void* data, size_t size) {
    if (!writer || !name || (!data && size > 0)) {
        return writer ? note(writer, result::failure(SHEAF_EINVAL), "") : SHEAF_EINVAL;
    }
    // Bytes in memory have no file path, so the member's name is kept in its place and comes back
    // as the path in sheaf_error.
    return note(writer, guarded_result([&] { return add_memory(*writer->w, name, data, size); }),
                name);
}

int sheaf_remove(sheaf_writer* writer, const char* name) {
    if (!writer || !name) {
        return writer ? note(writer, result::failure(SHEAF_EINVAL), "") : SHEAF_EINVAL;
    }
    return note(writer, guarded_result([&] { return remove_members(*writer->w, name); }), name);
}

int sheaf_rename(sheaf_writer* writer, const char* old_name, const char* new_name) {
    if (!writer || !old_name || !new_name) {
        return writer ? note(writer, result::failure(SHEAF_EINVAL), "") : SHEAF_EINVAL;
    }
    // A failure is kept under the new name, even when it is the old one that was the trouble.
    return note(writer,
                guarded_result([&] { return rename_member(*writer->w, old_name, new_name); }),
                new_name);
}

int sheaf_add_fd(sheaf_writer* writer, const char* name, int fd, uint64_t offset, uint64_t size) {
    if (!writer || !name || fd < 0) {
        return writer ? note(writer, result::failure(SHEAF_EINVAL), "") : SHEAF_EINVAL;
    }
    // offset counts from the start of the file, not from the descriptor's current position. The
    // failure is kept under the member's name, as a descriptor has no path.
    return note(writer, guarded_result([&] {
                    return add_descriptor(*writer->w, name, handle_of_fd(fd), offset, size);
                }),
                name);
}

int sheaf_add_file_at(sheaf_writer* writer, const char* name, int folder_fd, const char* path) {
    if (!writer || !name || !path || folder_fd < 0) {
        return writer ? note(writer, result::failure(SHEAF_EINVAL), "") : SHEAF_EINVAL;
    }
    // Kept under path and not under name, since what fails may be the file itself. That path is
    // relative to the folder, as the caller gave it.
    return note(writer, guarded_result([&] {
                    return add_file_at(*writer->w, name, handle_of_fd(folder_fd), path);
                }),
                path);
}

int sheaf_commit(sheaf_writer* writer, sheaf_event_fn on_event, void* context) {
    if (!writer) {
        return SHEAF_EINVAL;
    }
    const result r = guarded_result([&] { return commit_writer(*writer->w, on_event, context); });
    // The writer goes whether the commit succeeded or not, so after this call it must not be used,
    // discarded or asked for its error; the status and errno are all that is left. r is a value of
    // its own and outlives it.
    delete writer;
    // After the delete, because closing files and freeing memory there may change errno.
    return to_caller(r);
}

int sheaf_open_stream(sheaf_stream_fn read, void* context, int flags, sheaf** out,
                      sheaf_error* error) {
    return open_with(
        out, nullptr, [&](read_archive& g) { return load_stream(read, context, flags, g); }, error);
}

int sheaf_check_stream(sheaf_stream_fn read, void* context, sheaf_finding_fn on_finding,
                       void* finding_context, sheaf_info* info) {
    if (!read) {
        return SHEAF_EINVAL;
    }
    int errors = 0;
    const result r = check_with(
        [&](read_archive& g, std::vector<entry_layout>* layouts) {
            return load_stream(read, context,
                               SHEAF_STREAM_TO_END | SHEAF_STREAM_ANY | SHEAF_STREAM_DROP_REST, g,
                               layouts);
        },
        on_finding, finding_context, info, errors);
    return count_or_status(r, errors);
}

int sheaf_create_fd(int fd, int flags, sheaf_writer** out) {
    if (!out) {
        return SHEAF_EINVAL;
    }
    *out = nullptr;
    return guarded([&] {
        auto writer = std::make_unique<sheaf_writer>();
        // A refused start returns with the writer still held by the unique_ptr, which frees it and
        // leaves *out null.
        if (const result r = start_writer_fd(fd, flags, writer->w); !r.ok()) {
            return to_caller(r);
        }
        *out = writer.release();
        // The cast gives both returns of the lambda one type, int, as its deduced return type
        // needs.
        return static_cast<int>(SHEAF_OK);
    });
}

void sheaf_writer_stop_on(sheaf_writer* writer, const volatile sig_atomic_t* stop) {
    if (writer) {
        // The pointer is kept, not the value, so the flag has to live until the commit is over.
        // Null takes a flag set earlier away.
        writer->w->stop = stop;
    }
}

void sheaf_discard(sheaf_writer* writer) {
    // Without a commit the collected changes are just dropped. The destructor of writer_state
    // closes the old archive and then lets go of the locks, the one on the name last.
    delete writer;
}

size_t sheaf_writer_count(const sheaf_writer* writer) {
    // The whole new archive as it stands, members kept from the old one included, not only those
    // added.
    return writer ? writer->w->members.size() : 0;
}

size_t sheaf_writer_count_asked(const sheaf_writer* writer) {
    return writer ? writer->w->count_asked : 0;
}

uint64_t sheaf_writer_total(const sheaf_writer* writer) {
    return writer ? writer->w->sizes : 0;
}

const char* sheaf_writer_failed_path(const sheaf_writer* writer) {
    // An empty string means no such path and is given as null. The pointer is into the writer's
    // own string, so it is to be copied before the next call on the writer.
    return writer && !writer->w->failed_path.empty() ? writer->w->failed_path.c_str() : nullptr;
}

const char* sheaf_writer_skipped_at(const sheaf_writer* writer, size_t index) {
    // Null past the end lets a caller count up from 0 until it gets null, with no separate count.
    return writer && index < writer->w->skipped.size() ? writer->w->skipped[index].c_str()
                                                       : nullptr;
}

const char* sheaf_writer_first_path(const sheaf_writer* writer) {
    return writer && !writer->w->first_path.empty() ? writer->w->first_path.c_str() : nullptr;
}

const char* sheaf_writer_name_at(const sheaf_writer* writer, size_t index) {
    if (!writer || index >= writer->w->members.size()) {
        return nullptr;
    }
    const member_to_write& a = writer->w->members[index];
    // data() can serve as a C string because name() runs to the end of its string: with path
    // "dir/a.txt" and name_start 4 it is "a.txt", ended by the path's own NUL. A view cut short of
    // the end would break this.
    return a.name().data();
}

int sheaf_match(const char* pattern, const char* name, int flags) {
    // A null pattern or name matches nothing and gives 0, not an error status.
    return pattern && name && matches(pattern, name, (flags & SHEAF_MATCH_IGNORE_CASE) != 0);
}

int sheaf_name_from_text(const char* text, char* name, size_t size) {
    if (!text || !name) {
        return SHEAF_EINVAL;
    }
    // The return type is written out because the lambda returns both status constants and an int.
    return guarded([&]() -> int {
        std::string member_name;
        if (!member_name_from_text(text, member_name)) {
            return SHEAF_ENAME;
        }
        // Equal is already too small, as the NUL needs a place: a name of 12 bytes is refused with
        // size 12 and fits with 13. The copy takes size() + 1 bytes, and the length returned
        // leaves the NUL out.
        if (member_name.size() >= size) {
            return SHEAF_EINVAL;
        }
        std::memcpy(name, member_name.c_str(), member_name.size() + 1);
        return static_cast<int>(member_name.size());
    });
}

const char* sheaf_name_refusal(const char* name) {
    return name ? packer_refusal(name) : "nom vide";
}

int sheaf_same_name(const char* a, const char* b) {
    // Null is the same as nothing, not even as another null. Names are compared folded, so two
    // that sheaf_find tells apart may be one here.
    return a && b && folded_name(a) == folded_name(b) ? 1 : 0;
}

} // extern "C"

extern "C" {

int sheaf_open_detail(const char* path, int flags, sheaf** out, sheaf_error* error) {
    if (!path) {
        // Filled here because open_with, which does it for the other failures, is not reached.
        if (error) {
            fill_status(SHEAF_EINVAL, nullptr, error);
        }
        return SHEAF_EINVAL;
    }
    const bool any_file = (flags & SHEAF_OPEN_ANY) != 0;
    return open_with(
        out, path, [&](read_archive& g) { return load_archive(path, g, nullptr, false, any_file); },
        error);
}

int sheaf_edit_detail(const char* path, int flags, const volatile sig_atomic_t* stop,
                      sheaf_writer** out, sheaf_error* error) {
    // Stands as the answer when path or out is null, and start_writer is then not called.
    result failed = result::failure(SHEAF_EINVAL);
    if (path && out) {
        *out = nullptr;
        failed = guarded_result([&] {
            auto w = std::make_unique<sheaf_writer>();
            if (result started = start_writer(path, flags, stop, w->w); !started.ok()) {
                // The state may not exist yet when the start fails, hence the empty finding in its
                // place. It has to be read here, as w and its state are gone once the lambda
                // returns.
                return with_finding(std::move(started), w->w ? w->w->unfit : unfit_finding{});
            }
            *out = w.release();
            return result::success();
        });
    }
    const int status = to_caller(failed);
    if (error) {
        // A refusal of the arguments says nothing but its status.
        result told = status == SHEAF_EINVAL ? result::failure(SHEAF_EINVAL) : as_kept(failed, "");
        fill_error(told, status == SHEAF_OK ? nullptr : path, error);
    }
    return status;
}

void sheaf_error_detail(const sheaf* archive, sheaf_error* error) {
    if (!error) {
        return;
    }
    fill_status(SHEAF_OK, nullptr, error);
    if (archive) {
        // Held to the end, so that no other thread's failure replaces last while it is being read.
        const std::lock_guard<std::mutex> lock(archive->guard);
        const char* path = nullptr;
        if (!archive->last.path.empty()) {
            guarded([&] {
                // A set's strings stay where they are as others come in, so the pointer holds
                // until sheaf_close, and a path already reported is reused. If the insertion runs
                // out of memory, path stays null and the rest of the failure is still told.
                path = archive->reported_paths.insert(archive->last.path).first->c_str();
                return static_cast<int>(SHEAF_OK);
            });
        }
        fill_error(archive->last, path, error);
    }
}

void sheaf_writer_error_detail(const sheaf_writer* writer, sheaf_error* error) {
    if (!error) {
        return;
    }
    fill_status(SHEAF_OK, nullptr, error);
    if (writer) {
        // The path points into the writer's last failure, so it is good only until another call on
        // the writer fails or the writer ends.
        fill_error(writer->last, writer->last.path.empty() ? nullptr : writer->last.path.c_str(),
                   error);
    }
}

} // extern "C"
