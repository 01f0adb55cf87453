// sheafmount: a group file mounted as a folder, read-only unless -o rw, through libsheaf and
// FUSE's low-level interface. The folder shows what `sheaf -x` would leave in an empty folder, and
// the subfolders that names with '/' ask for, which extraction does not make; reads
// splice the member's bytes from the archive's descriptor, so that the kernel copies and
// caches. The low-level interface keeps no table of its own of the names the kernel has
// looked up: a node's inode number is its index, and that is all the kernel is given.
// Written to (-o rw), the tree changes under a lock; changed and new files are staged in a
// folder beside the archive, with a journal that -o recover replays after a kill, and the
// library's writer commits them, never touching the archive before.
#ifndef SHEAFMOUNT_MOUNT_H
#define SHEAFMOUNT_MOUNT_H

#define FUSE_USE_VERSION 312

#include "../console.h"
#include "sheaf.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sheafmount {

// ---- Owning handles ----------------------------------------------------------------------

// A descriptor this program opened, closed when it goes; -1 for none.
class descriptor {
  public:
    descriptor() = default;
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

// A handle released by release, the call of the library that made it, when it goes.
template <auto release> struct releaser {
    template <typename T> void operator()(T* handle) const { release(handle); }
};

inline void free_memory(char* memory) {
    std::free(memory);
}

using archive_handle = std::unique_ptr<sheaf, releaser<sheaf_close>>;
using session_handle = std::unique_ptr<fuse_session, releaser<fuse_session_destroy>>;
using loop_config_handle = std::unique_ptr<fuse_loop_config, releaser<fuse_loop_cfg_destroy>>;
// What libfuse hands over with malloc.
using malloc_string = std::unique_ptr<char, releaser<free_memory>>;

// The command line as FUSE's option parser keeps it, which may copy it onto the heap.
struct owned_arguments {
    struct fuse_args args;
    owned_arguments(int argc, char** argv) : args(FUSE_ARGS_INIT(argc, argv)) {}
    owned_arguments(const owned_arguments&) = delete;
    owned_arguments& operator=(const owned_arguments&) = delete;
    ~owned_arguments() { fuse_opt_free_args(&args); }
};

// ---- The tree ----------------------------------------------------------------------------

// One file or folder of the mount. The root is node 0; a node's inode number is its index + 1
// (FUSE_ROOT_ID for the root). 20 bytes, so that 65,534 members cost little more than their
// names.
struct node {
    std::uint32_t name_start = 0;  // where its name starts in mount_state::names
    std::uint32_t name_length = 0; // and its length
    std::uint32_t offset = 0;      // a file's data in the archive
    std::uint32_t present = 0;     // the bytes present
    std::int32_t folder = -1;      // a folder's entries in mount_state::children, -1 for a file
};

// A member's bytes as changed through a writable mount: a file of the staging folder.
struct staged_file {
    descriptor file;  // open while among the last few used (file_of), -1 otherwise
    std::string name; // its name in the staging folder
    std::uint64_t size = 0;
    // Named by the journal, not found by -o recover: a later change must remove it, or the
    // journal tells of bytes that are gone, and the changes are not taken up.
    bool missing = false;
};

// The writer's rule of one name, the library's (sheaf_same_name), as a key that two names
// share when the packer takes them for one: that rule goes byte by byte, so that each byte is
// replaced by the first byte it is the same name as. The table is the rule asked of the
// library once, for every byte.
class name_keys {
  public:
    name_keys() {
        for (int b = 1; b < 256; ++b) {
            const char one[2] = {static_cast<char>(b), 0};
            int first = 1;
            for (;; ++first) {
                const char other[2] = {static_cast<char>(first), 0};
                if (sheaf_same_name(one, other)) {
                    break;
                }
            }
            first_of_[b] = static_cast<char>(first);
        }
    }
    std::string key(std::string_view name) const {
        std::string text(name);
        for (char& c : text) {
            c = first_of_[static_cast<unsigned char>(c)];
        }
        return text;
    }

  private:
    char first_of_[256] = {};
};

// The bytes of a file removed, or renamed over, while open: what its readers read until the
// last of them closes it, as a removed file's readers do elsewhere (an editor saves by a rename
// over the file another program reads). Its own descriptor of the staged file, removed from
// the staging folder, or of the archive it came from, which a commit may replace.
struct removed_file {
    descriptor file;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// What a writable mount keeps besides the tree: where its changes are staged, and what it
// needs to commit them. Two locks, always taken in this order: a change (a write, a truncation,
// a creation, a rename, a removal, a commit) holds change_guard for the whole of it, so that
// changes go one at a time; every request holds guard while it looks at or changes the tree,
// the staged files' table or the journal, and a change lets it go (tree_released) across what
// is long, the copy of a member into staging and the writing of a new archive, which only a
// change makes: reads and listings go on meanwhile.
struct writable_state {
    std::mutex change_guard;
    std::mutex guard;
    std::string archive_path; // the archive's real path: what is committed
    std::string shown_path;   // the archive as given, for messages
    std::string staging_path; // the staging folder, beside the archive
    struct stat mounted {};   // the archive as mounted or last committed: another's change shows
    descriptor journal;       // the changes in order, replayed by -o recover; locked while mounted
    descriptor served;        // the archive's own file, locked while served (lock_served)
    std::vector<std::uint32_t> parent;       // each node's folder
    std::vector<std::uint8_t> alive;         // still in the tree
    std::vector<std::uint8_t> original;      // its archive's bytes under its archive's name
    std::vector<std::string> original_names; // the archive's members as mounted
    std::unordered_map<std::uint32_t, staged_file> staged;   // by node
    std::unordered_map<std::uint32_t, std::uint32_t> opens;  // how often each node is open
    std::unordered_map<std::uint32_t, removed_file> removed; // by node, while open
    name_keys keys;                                          // the packer's rule of one name
    std::unordered_map<std::string, std::uint32_t> by_key;   // files by their name's key
    std::size_t members = 0;
    std::uint64_t bytes = 0; // the members' sizes added up
    std::uint64_t next_file = 0;
    std::deque<std::uint32_t> opened; // the nodes whose staged file was opened, oldest first
    std::size_t open_count = 0;       // how many of them are open
    bool changed = false;
    bool no_wait = false;
    bool view = false;            // -o view: the kept changes shown, read-only, never committed
    bool replay = false;          // -o replay: taken up over the archive as it is now
    bool commit_on_fsync = false; // -o commit_on_fsync: an fsync of the root folder commits
};

// The locks of a change, for as long as it lasts.
struct change_hold {
    std::lock_guard<std::mutex> changing;
    std::lock_guard<std::mutex> tree;
    explicit change_hold(writable_state& w) : changing(w.change_guard), tree(w.guard) {}
};

// The tree's lock let go, by a change that holds it, for a copy or a commit: the change's own
// change_guard keeps every other change out, so the tree, the archive's descriptor and the
// staged files stay as they are, and reads go on. Taken again when it goes.
class tree_released {
  public:
    explicit tree_released(writable_state& w) : w_(w) { w_.guard.unlock(); }
    tree_released(const tree_released&) = delete;
    tree_released& operator=(const tree_released&) = delete;
    ~tree_released() { w_.guard.lock(); }

  private:
    writable_state& w_;
};

struct mount_state {
    descriptor archive;          // the archive as opened at mount time: what is served
    struct stat archive_stat {}; // its mode and times
    std::vector<node> nodes;
    std::string names;                                // every node's name, one after the other
    std::vector<std::vector<std::uint32_t>> children; // each folder's, sorted by name
    // A member was left out, or its path is spelled otherwise than its name: the folder does
    // not show the archive whole, and a change made through it could not be committed as shown.
    bool partial = false;
    std::unique_ptr<writable_state> writable; // mounted with -o rw; nullptr: read-only
    // Standard error is a FIFO of sheafmount -u's, which the status ends (report_request).
    std::atomic<bool> reporting{false};
};

// ---- The tree (tree.cpp) ------------------------------------------------------------------

bool is_folder(const node& x);
std::string_view name_of(const mount_state& state, const node& x);
std::vector<std::uint32_t>& children_of(mount_state& state, const node& folder);
const std::vector<std::uint32_t>& children_of(const mount_state& state, const node& folder);
mount_state& state_of(fuse_req_t req);
// A writable mount's state held for the request; nothing for a read-only one, which never
// changes.
std::unique_lock<std::mutex> hold(mount_state& state);
// The node of an inode number the kernel gives, or nullptr.
const node* node_of(const mount_state& state, fuse_ino_t ino);
// The child of folder named name, or -1.
long child_of(const mount_state& state, const node& folder, std::string_view name);
std::uint32_t add_node(mount_state& state, std::string_view name, bool folder);
// What sheaf -x leaves in an empty folder, and the folders on the way of names with '/'.
void build_tree(const sheaf* archive, mount_state& state);

// ---- Answering the kernel (reading.cpp) --------------------------------------------------

double timeout_of(const mount_state& state);
// A file's size as the folder shows it: its staged bytes once changed.
std::uint64_t size_of(const mount_state& state, std::size_t index);
void fill_attributes(const mount_state& state, std::size_t index, struct stat* st);
void fill_entry(const mount_state& state, std::size_t index, struct fuse_entry_param& entry);
void on_init(void*, struct fuse_conn_info* conn);
void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void on_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*);
void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*);
void on_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*);
void on_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void on_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*);
void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*);
void on_statfs(fuse_req_t req, fuse_ino_t);

// ---- Changes through a writable mount (staging.cpp) --------------------------------------

// The member name of a node: its path from the root, one '/' between its folders.
std::string path_of(const mount_state& state, std::uint32_t index);
std::string staging_file_path(const writable_state& w, const std::string& name);
int file_of(writable_state& w, std::uint32_t index);
int find_staged_file(writable_state& w, staged_file& staged);
int resize(mount_state& state, std::uint32_t index, std::uint64_t size);
int open_for_change(mount_state& state, std::uint32_t index, bool truncate);
int create_file(mount_state& state, std::uint32_t folder, std::string_view name,
                const std::string& file_name, std::uint32_t& made);
int remove_file(mount_state& state, std::uint32_t folder, std::string_view name, bool journal);
int rename_file(mount_state& state, std::uint32_t folder, std::string_view name,
                std::uint32_t to_folder, std::string_view to_name, bool journal);
void on_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
               struct fuse_file_info* fi);
void on_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t);
void on_write(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t off,
              struct fuse_file_info*);
void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                struct fuse_file_info*);
void on_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void on_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void on_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags);
void on_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t);
void on_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*);
void on_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*);
void on_fsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*);
void on_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*);

// ---- The journal (journal.cpp) -----------------------------------------------------------

int record(writable_state& w, char kind, std::initializer_list<std::string_view> fields);
int start_journal(writable_state& w);
enum class recovery { done, other_archive, file_missing, failed };
recovery recover(mount_state& state, std::string& missing);
bool lock_journal(writable_state& w, int flags);
// The journal tells of a commit begun and not failed, and the archive is another than the one
// its changes were made over, written since: the commit was done, and killed before its
// staging folder was removed.
bool commit_finished(const writable_state& w);

// ---- Commits (commit.cpp) ----------------------------------------------------------------

const char* commit_reason(int error);
// The ways to the changes kept for an archive that changed since they were made: shown,
// taken up over it as it is, or dropped.
void say_other_ways(const std::string& shown);
// The staging folder removed, its journal last.
void remove_staging(writable_state& w);
int commit_changes(mount_state& state, bool at_end);
bool finish_writable(mount_state& state, bool served);

// ---- Before mounting (preparing.cpp) -----------------------------------------------------

struct arguments {
    const char* archive = nullptr;
    const char* mount_point = nullptr;
    bool help = false;
    bool version = false;
    bool writable = false;        // -o rw
    bool recover = false;         // -o recover
    bool commit = false;          // --commit: archive is then the mount point
    bool no_wait = false;         // --no-wait
    bool unmount = false;         // -u: archive is then the mount point
    bool view = false;            // -o view
    bool replay = false;          // -o replay
    bool drop = false;            // --drop: the changes kept for archive removed
    bool commit_on_fsync = false; // -o commit_on_fsync
};

// sheafmount --drop: the changes kept for the archive at path removed; the status.
int drop_changes(const char* path);

bool prepare(const arguments& given, mount_state& state);
// The archive's file, whatever name reaches it (a hard link), locked for as long as this
// mount serves it for writing; false when another mount holds it.
bool lock_served(writable_state& w, const struct stat& archive);

// ---- Serving (serving.cpp) and the command line (main.cpp) -------------------------------

// What sheafmount --commit asks of the root folder of a writable mount: an ioctl, which the
// kernel sends on holding no lock of the folder, so that names are looked up in it while the
// commit runs (an fsync of the folder holds its lock until answered).
constexpr unsigned int commit_request = _IO('S', 0x43);
// What sheafmount -u asks before it unmounts: that the mount's last words, its lines and then
// its status, go to the FIFO named, of the asking user's, which it reads until the mount ends.
struct report_path {
    char path[1024];
};
constexpr unsigned int report_request = _IOW('S', 0x55, report_path);
// The status a mount reporting to sheafmount -u ends with, after its lines: a 0x00, then '0'
// or '1'.
void say_status(const mount_state& state, int status);
// sheafmount -u: the mount at mount_point ended, its commit waited for; its status.
int unmount_mount(const char* mount_point);
void on_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* arg,
              struct fuse_file_info* fi, unsigned flags, const void* in, size_t in_size,
              size_t out_size);

bool serve(struct fuse_args& args, mount_state& state);
bool commit_mount(const char* mount_point);
extern const char* const usage_text;

} // namespace sheafmount

#endif
