// Every call that the library makes into the operating system, behind one interface: posix.cpp
// (Linux, with openat2 and copy_file_range where the kernel has them, and what any POSIX
// system runs where it has not) and windows.cpp. The build compiles the one for its target.
#ifndef SHEAF_SYSTEM_SYSTEM_H
#define SHEAF_SYSTEM_SYSTEM_H

#include "sheaf.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libsheaf {

// What a call came to: SHEAF_OK, or its status; for SHEAF_ESYSTEM the system's code, taken at
// the call that failed (errno; on Windows GetLastError as an errno value), so that nothing
// between the failure and its report can change it; the path involved where there is one; and
// for a file found unfit (SHEAF_ENOTGROUP, SHEAF_ETRUNCATED, SHEAF_EDAMAGED) the first finding
// that made it so (its code, its entry, its text); and for a writer the member name, why it is
// refused and the limit passed. The one kind of result inside the library, and the record of a
// failure that each handle keeps for sheaf_error_detail.
struct [[nodiscard]] result {
    int status = SHEAF_OK;
    int system_error = 0;
    std::string path;
    int finding = 0;
    std::size_t entry = static_cast<std::size_t>(-1); // none: a finding on the whole file
    std::string text;
    std::optional<std::string> name; // "" is a name too: one refused as empty
    const char* refusal = nullptr;
    int limit = 0;

    bool ok() const { return status == SHEAF_OK; }

    static result success() { return {}; }
    static result failure(int status, std::string path = {}) {
        result r;
        r.status = status;
        r.path = std::move(path);
        return r;
    }
    // A system call failed with code (an errno value).
    static result system(int code, std::string path = {}) {
        result r = failure(SHEAF_ESYSTEM, std::move(path));
        r.system_error = code;
        return r;
    }
};

// SHEAF_ESYSTEM with the code that the last system call left, read at once: the platform's
// own files call it right after the call that failed, and nowhere else.
result system_failure_now();

#ifdef _WIN32
using native_handle = void*; // a HANDLE
inline const native_handle no_handle =
    reinterpret_cast<native_handle>(static_cast<std::intptr_t>(-1));
// Whose rules apply to names and paths (names.h).
constexpr bool windows_rules = true;
// Whether a path's text is a member name's bytes as they are: Windows paths are UTF-8, member
// names text in the ANSI code page (member_name_from_text).
constexpr bool paths_are_names = false;
// Whether a file may be renamed onto one that is open, which Windows refuses.
constexpr bool renames_onto_open_files = false;
#else
using native_handle = int;
constexpr native_handle no_handle = -1;
constexpr bool windows_rules = false;
constexpr bool paths_are_names = true;
constexpr bool renames_onto_open_files = true;
#endif

// Closes d, whatever it is (no_handle, and on POSIX AT_FDCWD, are none), leaving the last error
// as it was: for a handle dropped on the way out of a failure, whose reason is that error.
void discard_handle(native_handle d);

// Closes d: a failure when the system reports that the close failed, which for a file written
// means that its data may not all have made it.
result close_handle_checked(native_handle d);

// An open file or folder, the only owner of its handle: closed when it goes (its error
// dropped, the last error kept), or by close(), which says whether the close worked, as a
// file written must be closed.
class unique_handle {
  public:
    unique_handle() = default;
    explicit unique_handle(native_handle h) : h_(h) {}
    unique_handle(unique_handle&& other) noexcept : h_(other.release()) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { discard_handle(h_); }

    native_handle get() const { return h_; }
    bool is_open() const { return h_ != no_handle; }
    native_handle release() {
        const native_handle h = h_;
        h_ = no_handle;
        return h;
    }
    void reset(native_handle h = no_handle) {
        discard_handle(h_);
        h_ = h;
    }
    result close() { return close_handle_checked(release()); }

  private:
    native_handle h_ = no_handle;
};

// Paths, as the library takes them: bytes on POSIX; on Windows UTF-8, opened through the wide
// calls in their \\?\ form, so that any character and any length the system stores works.
// Member names are the archive's bytes: on Windows, text in the ANSI code page.

// Which file an open file is, whatever path reached it: device and inode, or on Windows the
// volume serial number and the file index. Hard links share it.
struct file_identity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
};

inline bool same_file(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.file == b.file;
}

// The member name that text (a path's component, or a name typed by the user) stands for: on
// POSIX the same bytes; on Windows text is UTF-8 and the name is its exact form in the ANSI
// code page. false where a character has no exact form there: never a near one.
bool member_name_from_text(std::string_view text, std::string& name);

// How a member's path is resolved beneath its base folder. kernel: one openat2 call that
// refuses every symbolic link on the way (Linux 5.6 and later). walk: one component at a
// time, each opened without following a link, for kernels without openat2. On Windows both
// walk the path checking for reparse points.
enum class path_resolution { kernel, walk };

// kernel where this kernel has openat2, walk otherwise.
path_resolution system_resolution();

// The descriptor that a C file descriptor stands for (the same number on POSIX).
native_handle handle_of_fd(int fd);

// Where one extraction run writes its members: the folder that they go beneath, held open so
// that it stays the same folder for the whole run (links on the way to it are the user's own and
// are followed; no link beneath it is), how paths are resolved there, and what else the platform
// needs (on Windows the files written so far, each with the member name it was written under:
// names that differ can reach one file there, a.txt and A.TXT or an 8.3 alias, and a member that
// reaches one of them under another name is refused rather than overwriting it).
class extraction_target {
  public:
    struct state; // each platform's own
    extraction_target();
    ~extraction_target();
    extraction_target(const extraction_target&) = delete;
    extraction_target& operator=(const extraction_target&) = delete;
    std::unique_ptr<state> s;
};

// Opens the folder path (nullptr: the current folder) as the target, its paths resolved r's way;
// a failure when it is not a folder that can be opened.
result open_extraction_target(const char* path, path_resolution r, extraction_target& t);

// Opens the file for member name beneath the target, for reading and writing, empty. Fails,
// having created nothing and changed nothing, when a component of the path before the last is
// a symbolic link (Windows: a reparse point, or a folder that turns out to be elsewhere) or not
// a folder, when the name is an existing folder or something other than a regular file, when
// the file is the one whose identity is archive_id, and on Windows when the name reaches a
// file of another name (an 8.3 alias) or a file that this run wrote under another name. A
// symbolic link as the last component is removed and a regular file created in its place: what
// the link pointed to is never opened. Names that Windows would not store as given
// (windows_refuses_path) the caller has refused before.
result open_member_file(extraction_target& t, const char* name, const file_identity& archive_id,
                        unique_handle& target);

// Removes member name's file beneath the target after a failed copy, without following any
// link to reach it.
void remove_member_file(const extraction_target& t, const char* name);

// A member's file, or a new archive, written aside and given its name only once complete, so
// that whatever stops the run (a kill, a full disk, a read error) the name holds either what it
// held before or the whole file. On Linux the file has no name while it is written
// (O_TMPFILE); elsewhere, and where the file system has no such files, it is a temporary file
// beside the target (temporary_name in names.h). Removed when it goes, unless it was given its
// name.
class aside_file {
  public:
    struct state; // each platform's own
    aside_file();
    ~aside_file();
    aside_file(const aside_file&) = delete;
    aside_file& operator=(const aside_file&) = delete;
    native_handle handle() const; // the file being written
    bool existed() const;         // a file had the name when it was looked at
    std::unique_ptr<state> s;
};

// Starts member name's file beneath the target, under the same refusals as open_member_file: no
// link or non-folder on the way, not an existing folder or special file, not the group file, on
// Windows no alias and no file that this run wrote under another name. Without replace an
// existing file of that name answers SHEAF_EEXIST and nothing is created. look_first looks at the
// name first, which costs a call where the folder is empty and saves more where the files are
// there already: pass whether the member before had its name taken (a.existed()).
result open_aside(extraction_target& t, const char* name, const file_identity& archive_id,
                  bool replace, bool look_first, aside_file& a);

// Closes the complete file and gives it its name, replacing a file of that name (a new file:
// hard links to the old one keep the old bytes) or, without replace, answering SHEAF_EEXIST and
// leaving the old one. On any other failure nothing of the new file remains.
result name_aside(aside_file& a, bool replace);

// Drops a file that will not get its name, as its owner does when it goes, the last error kept.
void drop_aside(aside_file& a);

// A request to stop, a flag that a signal handler sets: a copy looks at it between its pieces,
// so that a run stops within a fraction of a second whatever the member's size.
using stop_flag = volatile std::sig_atomic_t;

// Copies size bytes of source from offset start onto target at its current position,
// stopping early where source ends (success, copied short), or when stop is set
// (SHEAF_ESTOPPED); copied is the count written to the target in every case. Nothing that it
// holds in memory
// grows with size: on Linux the kernel copies (copy_file_range, or sendfile into a pipe or
// a socket), and where it refuses, copy_range_buffered goes on.
result copy_range(native_handle source, std::uint64_t start, std::uint64_t size,
                  native_handle target, std::uint64_t& copied, const stop_flag* stop = nullptr);

// The same copy through one buffer of at most block_size bytes: positioned reads, writes.
constexpr std::uint64_t block_size = 1 << 20;

// Up to this many bytes a piece costs less through a block in memory, one read or one write
// among many, than a copy call of its own.
constexpr std::uint64_t small_copy = 64 * 1024;
result copy_range_buffered(native_handle source, std::uint64_t start, std::uint64_t size,
                           native_handle target, std::uint64_t& copied,
                           const stop_flag* stop = nullptr);

// Reads up to n bytes of source from offset start into bytes; got is the count read, fewer
// where the source ends, and what was read before a read failed.
result read_fully(native_handle source, std::uint64_t start, void* bytes, std::size_t n,
                  std::size_t& got);

// Writes n bytes at target's current position; a failure when they did not all go. With stop,
// SHEAF_ESTOPPED once *stop is set, also while target cannot take bytes (a pipe whose reader
// has stalled), which a plain write would wait out past the signal that set it.
result write_all(native_handle target, const void* bytes, std::size_t n,
                 const stop_flag* stop = nullptr);

// Reading whole files, for packing them.
struct file_state {
    bool regular = false; // a regular file, not a folder, a device or a FIFO
    bool folder = false;
    bool link = false;            // a symbolic link, seen as itself
    std::uint32_t mode = 0;       // POSIX permission bits
    std::uint32_t attributes = 0; // Windows: the file's attributes
    std::uint32_t owner = 0, group = 0;
    std::uint64_t size = 0;
    file_identity id;
    // POSIX: the last change of the file's bytes or of its inode, in nanoseconds, which no call
    // sets back; where a file is deleted and another made under its name, the new one may get
    // the same identity, never the same change. 0 where the system gives none (Windows).
    std::uint64_t change = 0;
};

// What a file just opened turns out to be: success with it in opened for a regular file (or a
// folder, where folder_allowed); SHEAF_EINVAL for anything else, which is closed again, state
// saying what it is.
result keep_if_regular(unique_handle d, unique_handle& opened, file_state& state,
                       bool folder_allowed);

// Opens a group file without blocking on a FIFO or a device, and refuses anything but a
// regular file. writing: also for writing, which the system allows only to a user who may
// write the file, and on Windows never to a read-only one, whoever the user.
result open_archive_file(const char* path, bool writing, unique_handle& d, file_state& state);

// A duplicate of an open descriptor, its own to close.
result duplicate_handle(native_handle d, unique_handle& duplicate);

// Takes an exclusive lock on the open file (on Windows on one byte past any end, so that readers
// are never denied its bytes), held until it is closed; wait: wait for another holder,
// otherwise fail at once with SHEAF_EBUSY.
result lock_file(native_handle d, bool wait);

// The locks on changing a file, which lock_change takes and unlock_change frees.
struct change_lock {
    unique_handle given;   // Windows: the lock held, a pipe named from the file
    unique_handle reached; // unused
};

// Puts in real the file that path names (real_path), under a lock on changing it, taken before
// the file is opened and held until unlock_change, past the rename that puts the new version in
// place; wait: wait for another holder (until *stop, where stop is given, is non-zero: then it
// fails with SHEAF_ESTOPPED), otherwise fail at once with SHEAF_EBUSY. Windows renames nothing
// onto an open file, so the lock on the file itself (lock_file) ends before the rename: without
// this one, a change waiting there would read the old version and its rename would drop the
// first change. There the lock is a pipe named from what only a reader of the file knows (a
// stranger who knows its path cannot take it first), or for an absent file from its folder and
// name, whatever their spelling; a file that another program holds so that it could not be
// replaced is waited for too (without wait: SHEAF_ESYSTEM, EBUSY). POSIX: no lock is needed,
// the file's own lock outlives the rename.
result lock_change(const char* path, bool wait, const stop_flag* stop, std::string& real,
                   change_lock& lock);

void unlock_change(change_lock& lock);

// The file that path names, through any symbolic links, where it exists: a change goes to
// that file, and a link to it stays a link. path itself where it does not exist (on Windows
// made absolute, so that a file written beside it lands in its folder whatever the spelling).
std::string real_path(const std::string& path);

// Gives the open file the owner and group of state where they differ from its own.
result give_owner(native_handle d, const file_state& state);

// A file or folder to pack, opened without blocking: at path when folder is no_handle,
// else beneath folder (a folder open for listing), where a link is not followed unless
// follow_link (state.link and SHEAF_EINVAL).
result open_to_pack(native_handle folder, const char* path, unique_handle& d, file_state& state,
                    bool follow_link = false);

// What a file to pack is, in one look: at path when folder is no_handle (links
// followed, as the user named it), else the name beneath folder, a link seen as itself unless
// follow_link. A failure when it cannot be looked at.
result look_at(native_handle folder, const char* path, bool follow_link, file_state& state);

// One positioned read of up to n bytes; got is the count, fewer only at the end for a regular
// file.
result read_once(native_handle source, std::uint64_t start, void* bytes, std::size_t n,
                 std::size_t& got);

// The names in the open folder d, "." and ".." left out, in no particular order.
result list_folder(native_handle d, std::vector<std::string>& names);

// The same for an open file; a failure when the system cannot tell.
result state_of_handle(native_handle d, file_state& state);

// A new version of a file, written aside (open_aside's way, in the target's own folder, links
// on the way to it followed) and put in its place in one step once complete and on the disk:
// whatever stops the run, the file's name holds the old version or the new one.
result create_replacement(const std::string& target, aside_file& a);

// Removes the new versions of target that changes which died before their end left under a
// temporary name beside it (a kill between the two steps of putting one in place): those
// whose file no live change holds. Called by a change that holds target's lock, which no
// change that is still putting a new version in place can hold.
void remove_dead_replacements(const std::string& target);

// Flushes the new version to the disk and gives it the target's name: success, or SHEAF_EEXIST
// when a file has that name and not replace (it is left as it is: the name is taken in one
// step, never looked at first), or SHEAF_ESTOPPED when stop was set by the end of the flush,
// which is most of the time of a commit's end, or a failure; on any but success nothing of the
// new version remains.
result install_replacement(aside_file& a, bool replace, const stop_flag* stop);

// Sleeps for about that long, or less where a signal comes.
void pause_for(unsigned milliseconds);

// Gives the open file the permission bits (POSIX) or the attributes (Windows) of state.
result give_mode(native_handle d, const file_state& state);

// ---- Streams: archives read from a source that only reads forward, written to a pipe ---------

// A spool for one extraction run from a stream: a new file in the target's folder (the same
// file system as the members), for reading and writing, that no name reaches for longer than
// its creation takes (Linux: O_TMPFILE; elsewhere a temporary name removed at once; Windows:
// deleted on close), so that whatever stops the run, a kill included, it goes with its handle.
result create_spool(const extraction_target& t, unique_handle& spool);

// Whether d may be written as a stream of an archive: SHEAF_EINVAL for a terminal, which the
// bytes of an archive would only garble; success for anything else. On Windows the descriptor
// is put in binary mode too.
result stream_output_fit(int fd);

} // namespace libsheaf

#endif
