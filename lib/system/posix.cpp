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

std::size_t piece(std::uint64_t left, std::size_t ceiling) {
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

// closedir for a listing that ends, its error left for the caller.
int closedir_keeping(DIR* d) {
    const int error = errno;
    closedir(d);
    errno = error;
    return 0;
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

bool open_extraction_target(const char* path, path_resolution r, extraction_target& t) {
    auto base = std::make_unique<base_folder>();
    base->resolution = r;
    if (path != nullptr) {
        base->owned.reset(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!base->owned.is_open()) {
            return false;
        }
        base->d = base->owned.get();
    }
    t.s = std::move(base);
    return true;
}

bool open_member_file(extraction_target& t, const char* name, const file_identity& archive_id,
                      unique_handle& target) {
    const base_folder& base = *t.s;
    const path_resolution r = base.resolution;
    // A file this call creates can be neither a link nor the group file: in a fresh folder,
    // that is the whole of the work.
    unique_handle created(open_file_beneath(base, name, O_RDWR | O_CREAT | O_EXCL, r));
    if (created.is_open() || errno != EEXIST) {
        target = std::move(created);
        return target.is_open();
    }
    // Opened without truncating: it may be the group file under another name.
    unique_handle existing(open_file_beneath(base, name, O_RDWR, r));
    if (!existing.is_open()) {
        if (errno != ELOOP) {
            return false;
        }
        target = unique_handle(replace_link(base, name, r));
        return target.is_open();
    }
    struct stat state {};
    const bool replaceable = fstat(existing.get(), &state) == 0 && S_ISREG(state.st_mode) &&
                             !same_file(identity_of(state), archive_id);
    if (!replaceable || ftruncate(existing.get(), 0) != 0) {
        return false;
    }
    target = std::move(existing);
    return true;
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

// A fresh temporary name beside the target, in its folder.
int create_temporary(aside_state& a) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        a.temporary = temporary_name(a.target, random_64(), false);
        const int f = openat(a.folder.d, a.temporary.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (f >= 0 || errno != EEXIST) {
            if (f < 0) {
                a.temporary.clear();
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

bool replaceable(const aside_state& a) {
    struct stat state {};
    if (fstatat(a.folder.d, a.target.c_str(), &state, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    return replaceable(state, a.archive_id);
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

naming open_aside(extraction_target& t, const char* name, const file_identity& archive_id,
                  bool replace, bool look_first, aside_file& file) {
    file.s = std::make_unique<aside_state>();
    aside_state& a = *file.s;
    const base_folder& base = *t.s;
    a.folder = open_folder(base, folder_part(name), base.resolution);
    if (a.folder.d == not_open) {
        return naming::failed;
    }
    a.target = leaf_part(name);
    a.archive_id = archive_id;
    if (a.target.empty() || a.target == "." || a.target == "..") {
        return naming::failed;
    }
    // A file to keep costs no copy. Otherwise the name is looked at now only where files are
    // likely there already; where it is not, the new file's naming finds any.
    if (look_first || !replace) {
        struct stat state {};
        if (fstatat(a.folder.d, a.target.c_str(), &state, AT_SYMLINK_NOFOLLOW) == 0) {
            a.existed = true;
            if (!replace || !replaceable(state, archive_id)) {
                return replace ? naming::failed : naming::exists;
            }
        } else if (errno != ENOENT) {
            return naming::failed;
        }
    }
    a.f.reset(create_aside(a));
    return a.f.is_open() ? naming::done : naming::failed;
}

namespace {

#ifdef __linux__
// Gives its name to a file that has none yet (O_TMPFILE).
naming name_nameless(aside_state& a, bool replace) {
    const std::string proc = proc_path(a.f.get());
    const auto link_to = [&](const std::string& name) {
        // Through the descriptor itself where the kernel lets this user (a privilege, or a
        // file this process made on kernels that allow that), which spares the lookup of the
        // /proc link; once refused, /proc for the rest of the process.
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
    };
    // Straight to the name: in a fresh folder that is the whole of the work.
    if (link_to(a.target)) {
        if (a.f.close()) {
            return naming::done;
        }
        unlinkat(a.folder.d, a.target.c_str(), 0);
        return naming::failed;
    }
    const bool exists = errno == EEXIST;
    a.existed = exists;
    if (!exists || !replace || !replaceable(a)) {
        return exists && !replace ? naming::exists : naming::failed;
    }
    // A temporary name, then a rename onto the old file in one step.
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
        a.temporary = temporary_name(a.target, random_64(), false);
        linked = link_to(a.temporary);
        if (!linked && errno != EEXIST) {
            break;
        }
    }
    naming end = naming::failed;
    if (linked && a.f.close() &&
        renameat(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str()) == 0) {
        end = naming::done;
    } else if (linked) {
        unlinkat(a.folder.d, a.temporary.c_str(), 0);
    }
    a.temporary.clear();
    return end;
}
#endif

// Puts the temporary file in the place of the file it replaces. On Linux the two are
// exchanged and the old one, now under the temporary name, removed: a rename onto a file makes
// ext4 write the new file's data out at once, which costs more than the second call.
bool replace_by(const aside_state& a) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (a.existed && renameat2(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str(),
                               RENAME_EXCHANGE) == 0) {
        if (unlinkat(a.folder.d, a.temporary.c_str(), 0) == 0) {
            return true;
        }
        // A folder put there since it was looked at: it goes back.
        renameat2(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str(), RENAME_EXCHANGE);
        return false;
    }
#endif
    // A name found taken has been looked at already.
    return (a.existed || replaceable(a)) &&
           renameat(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str()) == 0;
}

// Gives the temporary file its name where no file has it, in one step: a rename that
// replaces nothing, or, where the file system does not know that rename, a link, the
// temporary name then removed. A file system that has neither cannot keep a file that comes
// meanwhile, so it is refused.
naming name_no_replace(aside_state& a) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (renameat2(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str(),
                  RENAME_NOREPLACE) == 0) {
        return naming::done;
    }
    const bool known = errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP;
#else
    const bool known = false;
#endif
    const bool link_to =
        !known && linkat(a.folder.d, a.temporary.c_str(), a.folder.d, a.target.c_str(), 0) == 0;
    const int error = errno;
    unlinkat(a.folder.d, a.temporary.c_str(), 0);
    errno = error;
    return link_to ? naming::done : error == EEXIST ? naming::exists : naming::failed;
}

// Gives its name to a file written under a temporary one.
naming name_temporary(aside_state& a, bool replace) {
    naming end = naming::failed;
    if (!a.f.close()) {
        unlinkat(a.folder.d, a.temporary.c_str(), 0);
    } else if (!replace) {
        end = name_no_replace(a);
    } else if (replace_by(a)) {
        end = naming::done;
    } else {
        unlinkat(a.folder.d, a.temporary.c_str(), 0);
    }
    a.temporary.clear();
    return end;
}

} // namespace

naming name_aside(aside_file& file, bool replace) {
    aside_state& a = *file.s;
#ifdef __linux__
    const naming end = a.temporary.empty() ? name_nameless(a, replace) : name_temporary(a, replace);
#else
    const naming end = name_temporary(a, replace);
#endif
    a.folder = {};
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
    errno = error;
}

bool write_all(native_handle target, const void* bytes, std::size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t k = write(target, p, n);
        if (k < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

#ifdef __linux__
namespace {

// The kernel or the file system declining a copy call, rather than a failed copy.
bool declined(int error) {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL ||
           error == EBADF;
}

// Calls call, a kernel copy that moves from on, until from reaches end, the source ends,
// the kernel declines or stop is set (stopped); false when a copy failed. 0 is the end of the
// source, except on file systems that answer 0 for files they cannot copy (procfs, some FUSE):
// the loop that follows tells which. Pieces of 64 MiB keep a request to stop heard at once.
template <typename Call>
bool copy_in_kernel(Call call, off_t& from, std::uint64_t end, const stop_flag* stop,
                    bool& stopped) {
    while (static_cast<std::uint64_t>(from) < end) {
        if (stop && *stop != 0) {
            stopped = true;
            return true;
        }
        const ssize_t k = call(piece(end - static_cast<std::uint64_t>(from), 1 << 26));
        if (k > 0 || (k < 0 && errno == EINTR)) {
            continue;
        }
        return k == 0 || declined(errno);
    }
    return true;
}

} // namespace
#endif

copy_result copy_range(native_handle source, std::uint64_t start, std::uint64_t size,
                       native_handle target, const stop_flag* stop) {
    copy_result c;
#ifdef __linux__
    off_t from = static_cast<off_t>(start);
    bool good = copy_in_kernel(
        [&](std::size_t n) { return copy_file_range(source, &from, target, nullptr, n, 0); }, from,
        start + size, stop, c.stopped);
    // Into a pipe or a socket, which copy_file_range does not take.
    if (good && !c.stopped && static_cast<std::uint64_t>(from) == start) {
        good = copy_in_kernel([&](std::size_t n) { return sendfile(target, source, &from, n); },
                              from, start + size, stop, c.stopped);
    }
    c.copied = static_cast<std::uint64_t>(from) - start;
    if (!good) {
        c.error = true;
        return c;
    }
#endif
    if (c.copied < size && !c.stopped) {
        const copy_result rest =
            copy_range_buffered(source, start + c.copied, size - c.copied, target, stop);
        c.copied += rest.copied;
        c.error = rest.error;
        c.stopped = rest.stopped;
    }
    return c;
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

bool state_of_handle(native_handle d, file_state& state) {
    struct stat s {};
    if (fstat(d, &s) != 0) {
        return false;
    }
    fill_state(s, state);
    return true;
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

bool close_handle_checked(native_handle d) {
    return d < 0 || close(d) == 0;
}

int last_error() {
    return errno;
}

open_result open_archive_file(const char* path, bool writing, unique_handle& d, file_state& state) {
    unique_handle f(open(path, (writing ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f.is_open() && writing && errno == EISDIR) {
        // A folder is not an archive: say so rather than that it cannot be written.
        f.reset(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return keep_if_regular(std::move(f), d, state, false);
}

bool duplicate_handle(native_handle d, unique_handle& duplicate) {
    duplicate.reset(fcntl(d, F_DUPFD_CLOEXEC, 0));
    return duplicate.is_open();
}

bool lock_file(native_handle d, bool wait, bool& busy) {
    busy = false;
    for (;;) {
        if (flock(d, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        busy = errno == EWOULDBLOCK;
        return false;
    }
}

bool lock_change(const char* path, bool, const stop_flag*, std::string& real, change_lock&,
                 bool& busy) {
    busy = false;
    real = real_path(path);
    return true;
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

bool give_owner(native_handle d, const file_state& state) {
    file_state current;
    if (!state_of_handle(d, current)) {
        return false;
    }
    if (current.owner == state.owner && current.group == state.group) {
        return true;
    }
    return fchown(d, static_cast<uid_t>(state.owner), static_cast<gid_t>(state.group)) == 0;
}

open_result open_to_pack(native_handle folder, const char* path, unique_handle& d,
                         file_state& state, bool follow_link) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (folder == no_handle) {
        return keep_if_regular(unique_handle(open(path, flags)), d, state, true);
    }
    unique_handle f(openat(folder, path, flags | (follow_link ? 0 : O_NOFOLLOW)));
    if (!f.is_open() && errno == ELOOP) {
        state = file_state{};
        state.link = true;
        return open_result::not_regular;
    }
    return keep_if_regular(std::move(f), d, state, true);
}

bool look_at(native_handle folder, const char* path, bool follow_link, file_state& state) {
    struct stat s {};
    const int done = folder == no_handle
                         ? stat(path, &s)
                         : fstatat(folder, path, &s, follow_link ? 0 : AT_SYMLINK_NOFOLLOW);
    if (done != 0) {
        return false;
    }
    fill_state(s, state);
    return true;
}

std::int64_t read_once(native_handle source, std::uint64_t start, void* bytes, std::size_t n) {
    for (;;) {
        const ssize_t k = pread(source, bytes, n, static_cast<off_t>(start));
        if (k >= 0 || errno != EINTR) {
            return k;
        }
    }
}

bool list_folder(native_handle d, std::vector<std::string>& names) {
    unique_handle duplicate(dup(d));
    if (!duplicate.is_open()) {
        return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(fdopendir(duplicate.get()), closedir_keeping);
    if (!folder) {
        return false;
    }
    duplicate.release(); // the listing owns it now
    errno = 0;
    while (const dirent* e = readdir(folder.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return errno == 0;
}

bool create_replacement(const std::string& target, aside_file& file) {
    file.s = std::make_unique<aside_state>();
    aside_state& a = *file.s;
    const std::string folder = folder_part(target);
    a.folder =
        owned(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (a.folder.d == not_open) {
        return false;
    }
    a.target = leaf_part(target);
    a.f.reset(create_aside(a));
    return a.f.is_open();
}

naming install_replacement(aside_file& file, bool replace, const stop_flag* stop) {
    // On any failure the file written aside goes with its owner.
    if (fsync(file.s->f.get()) != 0) {
        return naming::failed;
    }
    if (stop && *stop != 0) {
        return naming::stopped;
    }
    return name_aside(file, replace);
}

void pause_for(unsigned milliseconds) {
    // A signal cuts the pause short, which is what a wait that watches a stop flag wants.
    const timespec pause{static_cast<time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool give_mode(native_handle d, const file_state& state) {
    return fchmod(d, static_cast<mode_t>(state.mode)) == 0;
}

bool member_name_from_text(std::string_view text, std::string& name) {
    name = text;
    return true;
}

} // namespace libsheaf
