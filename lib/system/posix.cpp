// The system layer on Linux and other POSIX systems.
#include "system/system.h"

#include "names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#endif

namespace libsheaf {

namespace {

// Used only where the kernel copies (Linux); other POSIX systems, WebAssembly among them, copy
// through memory.
[[maybe_unused]] std::size_t piece(std::uint64_t left, std::size_t ceiling) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, ceiling));
}

// The folder part of a member's name ("" for the base folder; its trailing '/' does no harm)
// and its last component.
std::string folder_part(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return std::string(name.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
}

std::string leaf_part(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return std::string(name.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

constexpr int not_open = -1;

// A folder that a walk reached: the base itself, which the walk only borrows, or one that it
// opened and owns.
struct walked_folder {
    unique_handle owned;
    int d = not_open;
};

walked_folder borrowed(int d) {
    walked_folder w;
    w.d = d;
    return w;
}

walked_folder owned(int d) {
    walked_folder w;
    w.owned.reset(d);
    w.d = d < 0 ? not_open : d;
    return w;
}

} // namespace

// The folder that members are opened beneath: held open, so that it stays the same folder for
// the whole run, or AT_FDCWD for the current one. Links on the way to it are the user's own and
// are followed; no link beneath it is.
struct extraction_target::state {
    unique_handle owned;
    int d = AT_FDCWD;
    path_resolution resolution = path_resolution::walk;
};

namespace {

using base_folder = extraction_target::state;

#ifdef __linux__
int openat2_beneath(int folder, const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, folder, path, &how, sizeof how));
}
#endif

#ifdef O_PATH
constexpr int folder_open_flags = O_PATH;
#else
constexpr int folder_open_flags = O_RDONLY;
#endif

// Opens a folder beneath base with no link on the way: base.d itself for "", not_open on
// failure. The walk takes one component at a time from the folder already open, so a folder
// swapped for a link between two steps is refused rather than followed.
walked_folder open_folder(const base_folder& base, const std::string& path, path_resolution r) {
    if (path.empty()) {
        return borrowed(base.d);
    }
#ifdef __linux__
    if (r == path_resolution::kernel) {
        return owned(openat2_beneath(base.d, path.c_str(), folder_open_flags | O_DIRECTORY));
    }
#else
    (void)r;
#endif
    if (path[0] == '/') {
        errno = EXDEV;
        return {};
    }
    walked_folder here = borrowed(base.d);
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        if (component == "..") {
            errno = EXDEV;
            return {};
        }
        walked_folder next = owned(openat(
            here.d, component.c_str(), folder_open_flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.d == not_open) {
            return {};
        }
        here = std::move(next);
    }
    return here;
}

// Opens the file name beneath base with no link anywhere on its path, the last component
// included.
int open_file_beneath(const base_folder& base, const char* name, int flags, path_resolution r) {
#ifdef __linux__
    if (r == path_resolution::kernel) {
        return openat2_beneath(base.d, name, flags);
    }
#endif
    const walked_folder folder = open_folder(base, folder_part(name), r);
    if (folder.d == not_open) {
        return not_open;
    }
    return openat(folder.d, leaf_part(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// The name is a symbolic link: remove the link itself and create a file in its place, from
// the folder it stands in, opened with the same rules.
int replace_link(const base_folder& base, const char* name, path_resolution r) {
    const walked_folder folder = open_folder(base, folder_part(name), r);
    if (folder.d == not_open) {
        return not_open;
    }
    const int d = folder.d;
    const std::string leaf = leaf_part(name);
    struct stat state {};
    if (fstatat(d, leaf.c_str(), &state, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(state.st_mode) &&
        unlinkat(d, leaf.c_str(), 0) == 0) {
        return openat(d, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    return not_open;
}

file_identity identity_of(const struct stat& s) {
    return {static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino)};
}

} // namespace

path_resolution system_resolution() {
#ifdef __linux__
    // Kernels before 5.6 answer ENOSYS; some sandboxes refuse unknown calls with EPERM.
    if (unique_handle(openat2_beneath(AT_FDCWD, ".", folder_open_flags | O_DIRECTORY)).is_open()) {
        return path_resolution::kernel;
    }
#endif
    return path_resolution::walk;
}

extraction_target::extraction_target() = default;
extraction_target::~extraction_target() = default;

result system_failure_now() {
    return result::system(errno);
}

result open_extraction_target(const char* path, path_resolution r, extraction_target& t) {
    auto base = std::make_unique<base_folder>();
    base->resolution = r;
    if (path != nullptr) {
        base->owned.reset(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!base->owned.is_open()) {
            return system_failure_now();
        }
        base->d = base->owned.get();
    }
    t.s = std::move(base);
    return result::success();
}

namespace {

result opened_or_failure(unique_handle f, unique_handle& target) {
    if (!f.is_open()) {
        return system_failure_now();
    }
    target = std::move(f);
    return result::success();
}

} // namespace

result open_member_file(extraction_target& t, const char* name, const file_identity& archive_id,
                        unique_handle& target) {
    const base_folder& base = *t.s;
    const path_resolution r = base.resolution;
    // A file this call creates can be neither a link nor the group file: in a fresh folder,
    // that is the whole of the work.
    unique_handle created(open_file_beneath(base, name, O_RDWR | O_CREAT | O_EXCL, r));
    if (created.is_open() || errno != EEXIST) {
        return opened_or_failure(std::move(created), target);
    }
    // Opened without truncating: it may be the group file under another name.
    unique_handle existing(open_file_beneath(base, name, O_RDWR, r));
    if (!existing.is_open()) {
        if (errno != ELOOP) {
            return system_failure_now();
        }
        return opened_or_failure(unique_handle(replace_link(base, name, r)), target);
    }
    struct stat state {};
    if (fstat(existing.get(), &state) != 0) {
        return system_failure_now();
    }
    // Not a file to replace: a file of that name exists, as the first open said.
    if (!S_ISREG(state.st_mode) || same_file(identity_of(state), archive_id)) {
        return result::system(EEXIST);
    }
    if (ftruncate(existing.get(), 0) != 0) {
        return system_failure_now();
    }
    target = std::move(existing);
    return result::success();
}

void remove_member_file(const extraction_target& t, const char* name) {
    const walked_folder folder = open_folder(*t.s, folder_part(name), t.s->resolution);
    if (folder.d != not_open) {
        unlinkat(folder.d, leaf_part(name).c_str(), 0);
    }
}

// A member's file or a new archive written aside: the file, the folder it lands in, and its names
// there.
struct aside_file::state {
    unique_handle f;          // the file being written
    walked_folder folder;     // the folder it lands in, opened beneath the base
    std::string target;       // the name it gets, its last component
    std::string temporary;    // its temporary name, "" while it has none
    file_identity archive_id; // the group file, which is never replaced
    bool existed = false;     // a file had the name: the new one replaces it
    // A second descriptor of it, which holds its lock from before it has a temporary name
    // until it has lost it, past the close of f (hold_lock).
    unique_handle held;
};

aside_file::aside_file() = default;

aside_file::~aside_file() {
    drop_aside(*this);
}

native_handle aside_file::handle() const {
    return s ? s->f.get() : no_handle;
}

bool aside_file::existed() const {
    return s && s->existed;
}

namespace {

using aside_state = aside_file::state;

std::uint64_t random_64() {
    std::random_device random;
    return std::uint64_t{random()} << 32 | random();
}

// Locks the file being written, through a second descriptor that keeps the lock past the
// close of f, until the file has lost its temporary name (name_aside, drop_aside): a temporary
// name found unlocked is one that a dead run left (remove_dead_replacements). Where the file
// system has no locks, the file stays unlocked, and no change removes it.
void hold_lock(aside_state& a, int f) {
    if (a.held.is_open()) {
        return;
    }
    a.held.reset(fcntl(f, F_DUPFD_CLOEXEC, 0));
    if (a.held.is_open() && flock(a.held.get(), LOCK_EX | LOCK_NB) != 0) {
        a.held.reset();
    }
}

// A fresh temporary name beside the target, in its folder, its file locked (hold_lock).
int create_temporary(aside_state& a) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        a.temporary = temporary_name(a.target, random_64(), false);
        const int f = openat(a.folder.d, a.temporary.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (f >= 0 || errno != EEXIST) {
            if (f < 0) {
                a.temporary.clear();
            } else {
                hold_lock(a, f);
            }
            return f;
        }
    }
    a.temporary.clear();
    return not_open;
}

#ifdef __linux__
// The file with no name, through the link that /proc keeps to every open file: linkat with
// AT_EMPTY_PATH would need a privilege that users do not have.
std::string proc_path(int f) {
    return "/proc/self/fd/" + std::to_string(f);
}

bool proc_present() {
    static const bool present = access("/proc/self/fd", X_OK) == 0;
    return present;
}
#endif

// What the name is now may be replaced: a file, or a link, which goes itself (what it points
// to is never opened); never a folder, a special file or the group file.
bool replaceable(const struct stat& state, const file_identity& archive_id) {
    return (S_ISREG(state.st_mode) || S_ISLNK(state.st_mode)) &&
           !same_file(identity_of(state), archive_id);
}

// Why the name cannot be replaced, where replaceable says so: a folder stands there, or a file
// of another kind (or the group file).
int unreplaceable_error(const struct stat& state) {
    return S_ISDIR(state.st_mode) ? EISDIR : EEXIST;
}

// false with errno saying why.
bool replaceable(const aside_state& a) {
    struct stat state {};
    if (fstatat(a.folder.d, a.target.c_str(), &state, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (replaceable(state, a.archive_id)) {
        return true;
    }
    errno = unreplaceable_error(state);
    return false;
}

// The file itself, in a.folder: with no name where the name is free, which is linked to the
// name once complete; a temporary file renamed onto the old one where it is not, which costs
// less than a nameless file linked to a temporary name and then renamed.
int create_aside(aside_state& a) {
#ifdef __linux__
    if (!a.existed && proc_present()) {
        const int f = openat(a.folder.d, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (f >= 0) {
            return f;
        }
    }
#endif
    return create_temporary(a);
}

} // namespace

result open_aside(extraction_target& t, const char* name, const file_identity& archive_id,
                  bool replace, bool look_first, aside_file& file) {
    file.s = std::make_unique<aside_state>();
    aside_state& a = *file.s;
    const base_folder& base = *t.s;
    a.folder = open_folder(base, folder_part(name), base.resolution);
    if (a.folder.d == not_open) {
        return system_failure_now();
    }
    a.target = leaf_part(name);
    a.archive_id = archive_id;
    // A name that ends in a folder, or no name at all: no call has failed, so the code is the
    // one an open of it for writing would give.
    if (a.target.empty() || a.target == "." || a.target == "..") {
        return result::system(*name == '\0' ? ENOENT : EISDIR);
    }
    // A file to keep costs no copy. Otherwise the name is looked at now only where files are
    // likely there already; where it is not, the new file's naming finds any.
    if (look_first || !replace) {
        struct stat state {};
        if (fstatat(a.folder.d, a.target.c_str(), &state, AT_SYMLINK_NOFOLLOW) == 0) {
            a.existed = true;
            if (!replace) {
                return result::failure(SHEAF_EEXIST);
            }
            if (!replaceable(state, archive_id)) {
                return result::system(unreplaceable_error(state));
            }
        } else if (errno != ENOENT) {
            return system_failure_now();
        }
    }
    a.f.reset(create_aside(a));
    return a.f.is_open() ? result::success() : system_failure_now();
}

namespace {

#ifdef __linux__
// Links the nameless file in a's folder under name. Through the descriptor itself where the
// kernel lets this user (a privilege, or a file this process made on kernels that allow that),
// which spares the lookup of the /proc link; once refused, /proc for the rest of the process.
bool link_nameless(const aside_state& a, const std::string& proc, const std::string& name) {
    static std::atomic<bool> by_descriptor{true};
    if (by_descriptor.load(std::memory_order_relaxed)) {
        if (linkat(a.f.get(), "", a.folder.d, name.c_str(), AT_EMPTY_PATH) == 0) {
            return true;
        }
        if (errno != ENOENT && errno != EPERM) {
            return false;
        }
        by_descriptor.store(false, std::memory_order_relaxed);
    }
    return linkat(AT_FDCWD, proc.c_str(), a.folder.d, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Links the nameless file under a fresh temporary name, drawing again while the name drawn
// is taken; locked before it has that name (hold_lock).
result link_under_temporary_name(aside_state& a, const std::string& proc) {
    hold_lock(a, a.f.get());
    result failed = result::success();
    for (int attempt = 0; attempt < 100; ++attempt) {
        a.temporary = temporary_name(a.target, random_64(), false);
        if (link_nameless(a, proc, a.temporary)) {
            return result::success();
        }
        failed = system_failure_now();
        if (failed.system_error != EEXIST) {
            break;
        }
    }
    return failed;
}

// A temporary name, then a rename onto the old file in one step.
result replace_through_temporary(aside_state& a, const std::string& proc) {
    result end = link_under_temporary_name(a, proc);
    if (end.ok()) {
        end = a.f.close();
        if (end.ok() &&
            renameat(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str()) != 0) {
            end = system_failure_now();
        }
        if (!end.ok()) {
            unlinkat(a.folder.d, a.temporary.c_str(), 0);
        }
    }
    a.temporary.clear();
    return end;
}

// Gives its name to a file that has none yet (O_TMPFILE).
result name_nameless(aside_state& a, bool replace) {
    const std::string proc = proc_path(a.f.get());
    // Straight to the name: in a fresh folder that is the whole of the work.
    if (link_nameless(a, proc, a.target)) {
        result closed = a.f.close();
        if (!closed.ok()) {
            unlinkat(a.folder.d, a.target.c_str(), 0);
        }
        return closed;
    }
    const int link_error = errno;
    const bool exists = link_error == EEXIST;
    a.existed = exists;
    if (exists && !replace) {
        return result::failure(SHEAF_EEXIST);
    }
    if (!exists) {
        return result::system(link_error);
    }
    if (!replaceable(a)) {
        return system_failure_now();
    }
    return replace_through_temporary(a, proc);
}
#endif

// Puts the temporary file in the place of the file it replaces. On Linux the two are
// exchanged and the old one, now under the temporary name, removed: a rename onto a file makes
// ext4 write the new file's data out at once, which costs more than the second call.
result replace_by(const aside_state& a) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (a.existed && renameat2(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str(),
                               RENAME_EXCHANGE) == 0) {
        if (unlinkat(a.folder.d, a.temporary.c_str(), 0) == 0) {
            return result::success();
        }
        const result failed = system_failure_now();
        // A folder put there since it was looked at: it goes back.
        renameat2(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str(), RENAME_EXCHANGE);
        return failed;
    }
#endif
    // A name found taken has been looked at already.
    if ((a.existed || replaceable(a)) &&
        renameat(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str()) == 0) {
        return result::success();
    }
    return system_failure_now();
}

// Gives the temporary file its name where no file has it, in one step: a rename that
// replaces nothing, or, where the file system does not know that rename, a link, the
// temporary name then removed. A file system that has neither cannot keep a file that comes
// meanwhile, so it is refused.
result name_no_replace(aside_state& a) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (renameat2(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str(),
                  RENAME_NOREPLACE) == 0) {
        return result::success();
    }
    const bool known = errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP;
#else
    const bool known = false;
#endif
    const bool link_to =
        !known && linkat(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str(), 0) == 0;
    const int error = errno;
    unlinkat(a.folder.d, a.temporary.c_str(), 0);
    return link_to           ? result::success()
           : error == EEXIST ? result::failure(SHEAF_EEXIST)
                             : result::system(error);
}

// Gives its name to a file written under a temporary one.
result name_temporary(aside_state& a, bool replace) {
    result end = a.f.close();
    if (!end.ok()) {
        unlinkat(a.folder.d, a.temporary.c_str(), 0);
    } else if (!replace) {
        end = name_no_replace(a);
    } else {
        end = replace_by(a);
        if (!end.ok()) {
            unlinkat(a.folder.d, a.temporary.c_str(), 0);
        }
    }
    a.temporary.clear();
    return end;
}

} // namespace

result name_aside(aside_file& file, bool replace) {
    aside_state& a = *file.s;
#ifdef __linux__
    result end = a.temporary.empty() ? name_nameless(a, replace) : name_temporary(a, replace);
#else
    result end = name_temporary(a, replace);
#endif
    a.folder = {};
    a.held.reset();
    return end;
}

void drop_aside(aside_file& file) {
    if (!file.s) {
        return;
    }
    aside_state& a = *file.s;
    const int error = errno;
    a.f.reset();
    if (!a.temporary.empty()) {
        unlinkat(a.folder.d, a.temporary.c_str(), 0);
        a.temporary.clear();
    }
    a.folder = {};
    a.held.reset();
    errno = error;
}

namespace {

// Waits until target can take bytes, or *stop is set. A write into a full pipe sleeps until its
// reader reads, and the system restarts it over the signal handler rather than return: short
// waits of poll's let the stop flag be seen. A failure is left for the write to tell.
result wait_to_write(native_handle target, const stop_flag* stop) {
    for (;;) {
        if (*stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        pollfd wait{target, POLLOUT, 0};
        const int ready = poll(&wait, 1, 100);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return result::success();
        }
    }
}

} // namespace

result write_all(native_handle target, const void* bytes, std::size_t n, const stop_flag* stop) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        if (stop) {
            if (result r = wait_to_write(target, stop); !r.ok()) {
                return r;
            }
        }
        const ssize_t k = write(target, p, n);
        if (k < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_failure_now();
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return result::success();
}

#ifdef __linux__
namespace {

// The kernel or the file system declining a copy call, rather than a failed copy.
bool declined(int error) {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL ||
           error == EBADF;
}

// Calls call, a kernel copy that moves from on, until from reaches end, the source ends,
// the kernel declines or stop is set (stopped); a failure when a copy failed. 0 is the end of the
// source, except on file systems that answer 0 for files they cannot copy (procfs, some FUSE):
// the loop that follows tells which. Pieces of 64 MiB keep a request to stop heard at once.
template <typename Call>
result copy_in_kernel(Call call, off_t& from, std::uint64_t end, const stop_flag* stop) {
    while (static_cast<std::uint64_t>(from) < end) {
        if (stop && *stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        const ssize_t k = call(piece(end - static_cast<std::uint64_t>(from), 1 << 26));
        if (k > 0 || (k < 0 && errno == EINTR)) {
            continue;
        }
        if (k == 0 || declined(errno)) {
            break;
        }
        return system_failure_now();
    }
    return result::success();
}

} // namespace
#endif

result copy_range(native_handle source, std::uint64_t start, std::uint64_t size,
                  native_handle target, std::uint64_t& copied, const stop_flag* stop) {
    copied = 0;
#ifdef __linux__
    off_t from = static_cast<off_t>(start);
    result r = copy_in_kernel(
        [&](std::size_t n) { return copy_file_range(source, &from, target, nullptr, n, 0); }, from,
        start + size, stop);
    // Into a pipe or a socket, which copy_file_range does not take.
    if (r.ok() && static_cast<std::uint64_t>(from) == start) {
        r = copy_in_kernel(
            [&](std::size_t n) -> ssize_t {
                // Stopped while the pipe is full: as a signal's EINTR, which the loop stops on.
                if (stop && !wait_to_write(target, stop).ok()) {
                    errno = EINTR;
                    return -1;
                }
                return sendfile(target, source, &from, n);
            },
            from, start + size, stop);
    }
    copied = static_cast<std::uint64_t>(from) - start;
    if (!r.ok()) {
        return r;
    }
#endif
    if (copied < size) {
        std::uint64_t rest = 0;
        result r_rest =
            copy_range_buffered(source, start + copied, size - copied, target, rest, stop);
        copied += rest;
        return r_rest;
    }
    return result::success();
}

namespace {

void fill_state(const struct stat& s, file_state& state) {
    state.regular = S_ISREG(s.st_mode);
    state.folder = S_ISDIR(s.st_mode);
    state.link = S_ISLNK(s.st_mode);
    state.mode = static_cast<std::uint32_t>(s.st_mode & 07777);
    state.owner = static_cast<std::uint32_t>(s.st_uid);
    state.group = static_cast<std::uint32_t>(s.st_gid);
    state.size = static_cast<std::uint64_t>(s.st_size);
    state.id.volume = static_cast<std::uint64_t>(s.st_dev);
    state.id.file = static_cast<std::uint64_t>(s.st_ino);
#ifdef __APPLE__
    const timespec& change = s.st_ctimespec;
#else
    const timespec& change = s.st_ctim;
#endif
    state.change = static_cast<std::uint64_t>(change.tv_sec) * 1000000000u +
                   static_cast<std::uint64_t>(change.tv_nsec);
}

} // namespace

result state_of_handle(native_handle d, file_state& state) {
    struct stat s {};
    if (fstat(d, &s) != 0) {
        return system_failure_now();
    }
    fill_state(s, state);
    return result::success();
}

native_handle handle_of_fd(int fd) {
    return fd;
}

void discard_handle(native_handle d) {
    if (d >= 0) {
        const int error = errno;
        close(d);
        errno = error;
    }
}

result close_handle_checked(native_handle d) {
    return d < 0 || close(d) == 0 ? result::success() : system_failure_now();
}

result open_archive_file(const char* path, bool writing, unique_handle& d, file_state& state) {
    unique_handle f(open(path, (writing ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f.is_open() && writing && errno == EISDIR) {
        // A folder is not an archive: say so rather than that it cannot be written.
        f.reset(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    if (!f.is_open()) {
        return system_failure_now();
    }
    return keep_if_regular(std::move(f), d, state, false);
}

result duplicate_handle(native_handle d, unique_handle& duplicate) {
    duplicate.reset(fcntl(d, F_DUPFD_CLOEXEC, 0));
    return duplicate.is_open() ? result::success() : system_failure_now();
}

result lock_file(native_handle d, bool wait) {
    for (;;) {
        if (flock(d, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) {
            return result::success();
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EWOULDBLOCK ? result::failure(SHEAF_EBUSY) : system_failure_now();
    }
}

result lock_change(const char* path, bool, const stop_flag*, std::string& real, change_lock&) {
    real = real_path(path);
    return result::success();
}

void unlock_change(change_lock&) {}

std::string real_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return path;
    }
    std::string s = real;
    std::free(real);
    return s;
}

result give_owner(native_handle d, const file_state& state) {
    file_state current;
    if (result r = state_of_handle(d, current); !r.ok()) {
        return r;
    }
    if (current.owner == state.owner && current.group == state.group) {
        return result::success();
    }
    return fchown(d, static_cast<uid_t>(state.owner), static_cast<gid_t>(state.group)) == 0
               ? result::success()
               : system_failure_now();
}

result open_to_pack(native_handle folder, const char* path, unique_handle& d, file_state& state,
                    bool follow_link) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    unique_handle f(folder == no_handle
                        ? open(path, flags)
                        : openat(folder, path, flags | (follow_link ? 0 : O_NOFOLLOW)));
    if (!f.is_open()) {
        if (folder != no_handle && errno == ELOOP) {
            state = file_state{};
            state.link = true;
            return result::failure(SHEAF_EINVAL);
        }
        return system_failure_now();
    }
    return keep_if_regular(std::move(f), d, state, true);
}

result look_at(native_handle folder, const char* path, bool follow_link, file_state& state) {
    struct stat s {};
    const int done = folder == no_handle
                         ? stat(path, &s)
                         : fstatat(folder, path, &s, follow_link ? 0 : AT_SYMLINK_NOFOLLOW);
    if (done != 0) {
        return system_failure_now();
    }
    fill_state(s, state);
    return result::success();
}

result read_once(native_handle source, std::uint64_t start, void* bytes, std::size_t n,
                 std::size_t& got) {
    got = 0;
    for (;;) {
        const ssize_t k = pread(source, bytes, n, static_cast<off_t>(start));
        if (k >= 0) {
            got = static_cast<std::size_t>(k);
            return result::success();
        }
        if (errno != EINTR) {
            return system_failure_now();
        }
    }
}

result list_folder(native_handle d, std::vector<std::string>& names) {
    unique_handle duplicate(dup(d));
    if (!duplicate.is_open()) {
        return system_failure_now();
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(fdopendir(duplicate.get()), closedir);
    if (!folder) {
        return system_failure_now();
    }
    duplicate.release(); // the listing owns it now
    errno = 0;
    while (const dirent* e = readdir(folder.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return errno == 0 ? result::success() : system_failure_now();
}

result create_replacement(const std::string& target, aside_file& file) {
    file.s = std::make_unique<aside_state>();
    aside_state& a = *file.s;
    const std::string folder = folder_part(target);
    a.folder =
        owned(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (a.folder.d == not_open) {
        return system_failure_now();
    }
    a.target = leaf_part(target);
    // Locked before it has any temporary name (hold_lock), as every file written aside is.
    a.f.reset(create_aside(a));
    return a.f.is_open() ? result::success() : system_failure_now();
}

void remove_dead_replacements(const std::string& target) {
    const int error = errno;
    const std::string folder = folder_part(target);
    const unique_handle d(
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    if (!d.is_open() || !list_folder(d.get(), names).ok()) {
        errno = error;
        return;
    }
    // The temporary names of target: its own name between two dots, then 12 hex digits.
    std::string prefix = temporary_name(leaf_part(target), 0, false);
    prefix.resize(prefix.size() - 12);
    for (const std::string& name : names) {
        if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) {
            continue;
        }
        // A live change holds its file's lock until the file has lost that name; a dead one
        // holds nothing.
        const unique_handle f(openat(d.get(), name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        struct stat named {};
        if (f.is_open() && fstat(f.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
            flock(f.get(), LOCK_EX | LOCK_NB) == 0 &&
            fstatat(d.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(identity_of(opened), identity_of(named))) {
            unlinkat(d.get(), name.c_str(), 0);
        }
    }
    errno = error;
}

result install_replacement(aside_file& file, bool replace, const stop_flag* stop) {
    // On any failure the file written aside goes with its owner.
    if (fsync(file.s->f.get()) != 0) {
        return system_failure_now();
    }
    if (stop && *stop != 0) {
        return result::failure(SHEAF_ESTOPPED);
    }
    return name_aside(file, replace);
}

void pause_for(unsigned milliseconds) {
    // A signal cuts the pause short, which is what a wait that watches a stop flag wants.
    const timespec pause{static_cast<time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

result give_mode(native_handle d, const file_state& state) {
    return fchmod(d, static_cast<mode_t>(state.mode)) == 0 ? result::success()
                                                           : system_failure_now();
}

bool member_name_from_text(std::string_view text, std::string& name) {
    name = text;
    return true;
}

// ---- Streams ---------------------------------------------------------------------------------

result create_spool(const extraction_target& t, unique_handle& spool) {
    const int folder = t.s ? t.s->d : AT_FDCWD;
#ifdef __linux__
    const int nameless = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (nameless >= 0) {
        spool.reset(nameless);
        return result::success();
    }
#endif
    // Where the file system has no nameless files: a fresh name, gone again at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name("sheaf-spool", random_64(), false);
        const int f =
            openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f >= 0) {
            spool.reset(f);
            if (unlinkat(folder, name.c_str(), 0) != 0) {
                result r = system_failure_now();
                spool.reset();
                return r;
            }
            return result::success();
        }
        if (errno != EEXIST) {
            return system_failure_now();
        }
    }
    return result::system(EEXIST);
}

result stream_output_fit(int fd) {
    if (isatty(fd)) {
        return result::failure(SHEAF_EINVAL);
    }
    return result::success();
}

} // namespace libsheaf
