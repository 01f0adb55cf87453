// sheafmount: a group file mounted as a folder, read-only unless -o rw, through libsheaf and
// FUSE's low-level interface. The folder shows what `sheaf -x` would leave in an empty folder, and
// the subfolders that names with '/' ask for, which extraction does not make; reads
// splice the member's bytes from the archive's descriptor, so that the kernel copies and
// caches. The low-level interface keeps no table of its own of the names the kernel has
// looked up: a node's inode number is its index, and that is all the kernel is given.
// Written to (-o rw), the tree changes under a lock; changed and new files are staged in a
// folder beside the archive, with a journal that -o recover replays after a kill, and the
// library's writer commits them, never touching the archive before.
#define FUSE_USE_VERSION 312

#include "console.h"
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
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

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

void free_memory(char* memory) {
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
// needs to commit them. Every request holds guard, as a commit on demand changes the tree.
struct writable_state {
    std::mutex guard;
    std::string archive_path; // the archive's real path: what is committed
    std::string shown_path;   // the archive as given, for messages
    std::string staging_path; // the staging folder, beside the archive
    struct stat mounted {};   // the archive as mounted or last committed: another's change shows
    descriptor journal;       // the changes in order, replayed by -o recover; locked while mounted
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
};

bool is_folder(const node& x) {
    return x.folder >= 0;
}

std::string_view name_of(const mount_state& state, const node& x) {
    return std::string_view(state.names).substr(x.name_start, x.name_length);
}

std::vector<std::uint32_t>& children_of(mount_state& state, const node& folder) {
    return state.children[static_cast<std::size_t>(folder.folder)];
}

const std::vector<std::uint32_t>& children_of(const mount_state& state, const node& folder) {
    return state.children[static_cast<std::size_t>(folder.folder)];
}

mount_state& state_of(fuse_req_t req) {
    return *static_cast<mount_state*>(fuse_req_userdata(req));
}

// A writable mount's state held for the request; nothing for a read-only one, which never
// changes.
std::unique_lock<std::mutex> hold(mount_state& state) {
    return state.writable ? std::unique_lock<std::mutex>(state.writable->guard)
                          : std::unique_lock<std::mutex>();
}

// The node of an inode number the kernel gives, or nullptr.
const node* node_of(const mount_state& state, fuse_ino_t ino) {
    return ino >= 1 && ino <= state.nodes.size() ? &state.nodes[ino - 1] : nullptr;
}

// The child of folder named name, or -1.
long child_of(const mount_state& state, const node& folder, std::string_view name) {
    const std::vector<std::uint32_t>& entries = children_of(state, folder);
    const auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                        [&](std::uint32_t i, std::string_view wanted) {
                                            return name_of(state, state.nodes[i]) < wanted;
                                        });
    return found != entries.end() && name_of(state, state.nodes[*found]) == name
               ? static_cast<long>(*found)
               : -1;
}

std::uint32_t add_node(mount_state& state, std::string_view name, bool folder) {
    node x;
    x.name_start = static_cast<std::uint32_t>(state.names.size());
    x.name_length = static_cast<std::uint32_t>(name.size());
    state.names += name;
    if (folder) {
        x.folder = static_cast<std::int32_t>(state.children.size());
        state.children.emplace_back();
    }
    state.nodes.push_back(x);
    return static_cast<std::uint32_t>(state.nodes.size() - 1);
}

// What the tree is built with, besides the tree. The paths are views of the members' names,
// which the archive's handle keeps: it stays open while the tree is built.
struct tree_builder {
    mount_state& state;
    bool terminal; // standard error is one: the names left out are shown safely
    // Every path made so far, as the member names spell it, to its node.
    std::unordered_map<std::string_view, std::uint32_t> node_by_path;
    // Paths that no name spells as they are ("a//b" is "a/b"), kept here.
    std::deque<std::string> normalised_paths;
    // The components of the member being placed.
    std::vector<std::string_view> components;
};

// Each member left out is named once on standard error.
void leave_out(const tree_builder& builder, const char* name, const char* reason) {
    builder.state.partial = true;
    std::fprintf(stderr, "Membre %s laisse de cote : %s !!!\n",
                 displayable(name, builder.terminal).c_str(), reason);
}

// The components of name into components, empty ones and "." dropped as extraction drops
// them; false for a folder's name (one that ends in a dropped component, or has none).
// as_spelled: the name spells its path as it is, nothing dropped.
bool split_name(std::string_view name, std::vector<std::string_view>& components,
                bool& as_spelled) {
    components.clear();
    as_spelled = true;
    bool last_dropped = false;
    for (;;) {
        const std::size_t cut = name.find('/');
        const std::string_view component = name.substr(0, cut);
        last_dropped = component.empty() || component == ".";
        if (last_dropped) {
            as_spelled = false;
        } else {
            components.push_back(component);
        }
        if (cut == std::string_view::npos) {
            break;
        }
        name = name.substr(cut + 1);
    }
    return !last_dropped && !components.empty();
}

// The path that the components spell, one '/' between each, kept for as long as the builder.
std::string_view normalised_path(tree_builder& builder) {
    builder.state.partial = true;
    std::string path;
    for (const std::string_view component : builder.components) {
        path += (path.empty() ? "" : "/") + std::string(component);
    }
    builder.normalised_paths.push_back(std::move(path));
    return builder.normalised_paths.back();
}

// A new node named name, at path, in folder parent.
std::uint32_t add_child(tree_builder& builder, std::uint32_t parent, std::string_view path,
                        std::string_view name, bool folder) {
    const std::uint32_t child = add_node(builder.state, name, folder);
    children_of(builder.state, builder.state.nodes[parent]).push_back(child);
    builder.node_by_path.emplace(path, child);
    return child;
}

// The folder that the file at path goes in, each folder on the way made where it is missing;
// nothing when a file stands where one of them would.
std::optional<std::uint32_t> make_folders(tree_builder& builder, std::string_view path) {
    const std::vector<std::string_view>& components = builder.components;
    std::uint32_t folder = 0;
    std::size_t end = 0;
    for (std::size_t k = 0; k + 1 < components.size(); ++k) {
        end += components[k].size() + (k > 0 ? 1 : 0);
        const std::string_view folder_path = path.substr(0, end);
        const auto found = builder.node_by_path.find(folder_path);
        if (found == builder.node_by_path.end()) {
            folder = add_child(builder, folder, folder_path, components[k], true);
        } else if (is_folder(builder.state.nodes[found->second])) {
            folder = found->second;
        } else {
            return std::nullopt;
        }
    }
    return folder;
}

// The member as the file at path in folder: why it cannot be, or nullptr once it is. A later
// member of a path takes the earlier one's node, whose name is the same.
const char* place_file(tree_builder& builder, std::uint32_t folder, std::string_view path,
                       const sheaf_member& member) {
    const auto found = builder.node_by_path.find(path);
    std::uint32_t file = 0;
    if (found == builder.node_by_path.end()) {
        file = add_child(builder, folder, path, builder.components.back(), false);
    } else if (is_folder(builder.state.nodes[found->second])) {
        return "un dossier porte son nom";
    } else {
        file = found->second;
    }
    builder.state.nodes[file].offset = member.offset;
    builder.state.nodes[file].present = member.present;
    return nullptr;
}

// Why the member is left out, or nullptr once it is in the tree: a name that extraction
// refuses, a wrapped size, a folder's name, a file on the way to it or a folder of its name.
const char* add_member(tree_builder& builder, const sheaf_member& member, bool wrapped) {
    if (member.refused) {
        return "nom refuse a l'extraction";
    }
    if (wrapped) {
        return "taille repliee";
    }
    bool as_spelled = true;
    if (!split_name(member.name, builder.components, as_spelled)) {
        return "nom de dossier";
    }
    const std::string_view path = as_spelled ? member.name : normalised_path(builder);
    const std::optional<std::uint32_t> folder = make_folders(builder, path);
    if (!folder) {
        return "un fichier se trouve sur son chemin";
    }
    return place_file(builder, *folder, path, member);
}

// Looked up by name: each folder's entries in byte order.
void sort_children(mount_state& state) {
    for (std::vector<std::uint32_t>& entries : state.children) {
        std::sort(entries.begin(), entries.end(), [&](std::uint32_t x, std::uint32_t y) {
            return name_of(state, state.nodes[x]) < name_of(state, state.nodes[y]);
        });
        entries.shrink_to_fit();
    }
}

// What sheaf -x leaves in an empty folder, and the folders on the way of names with '/',
// which it does not make; a later member of a name replaces an earlier one, as there. The
// archive's handle must stay open meanwhile: the paths looked up are views of its names.
void build_tree(const sheaf* archive, mount_state& state) {
    const std::size_t count = sheaf_count(archive);
    tree_builder builder{state, is_terminal(stderr), {}, {}, {}};
    state.nodes.reserve(count + 1);
    builder.node_by_path.reserve(count + 1);
    add_node(state, "", true);
    builder.node_by_path.emplace("", 0);
    for (std::size_t i = 0; i < count; ++i) {
        sheaf_member member;
        sheaf_member_at(archive, i, &member);
        if (const char* reason =
                add_member(builder, member, sheaf_member_wrapped(archive, i) != 0)) {
            leave_out(builder, member.name, reason);
        }
    }
    sort_children(state);
    state.nodes.shrink_to_fit();
    state.names.shrink_to_fit();
}

// ---- Answering the kernel ----------------------------------------------------------------

// The archive served never changes: the kernel may keep every name and every attribute.
constexpr double forever = 86400;
// A writable mount changes only through the kernel, which keeps what it is told of that; a
// short time all the same, so that nothing it keeps outlives a commit by long.
constexpr double a_while = 1;

double timeout_of(const mount_state& state) {
    return state.writable ? a_while : forever;
}

// A file's size as the folder shows it: its staged bytes once changed.
std::uint64_t size_of(const mount_state& state, std::size_t index) {
    if (state.writable) {
        const auto found = state.writable->staged.find(static_cast<std::uint32_t>(index));
        if (found != state.writable->staged.end()) {
            return found->second.size;
        }
        const auto gone = state.writable->removed.find(static_cast<std::uint32_t>(index));
        if (gone != state.writable->removed.end()) {
            return gone->second.size;
        }
    }
    return state.nodes[index].present;
}

void fill_attributes(const mount_state& state, std::size_t index, struct stat* st) {
    const node& x = state.nodes[index];
    std::memset(st, 0, sizeof *st);
    st->st_ino = index + 1;
    const mode_t allowed = state.archive_stat.st_mode & (state.writable ? 0666 : 0444);
    // A folder may be gone through by whoever may read it.
    st->st_mode =
        is_folder(x) ? (S_IFDIR | allowed | ((allowed & 0444) >> 2)) : (S_IFREG | allowed);
    st->st_nlink = is_folder(x) ? 2 : 1;
    if (state.writable && !state.writable->alive[index]) {
        st->st_nlink = 0;
    }
    const std::uint64_t size = size_of(state, index);
    st->st_size = static_cast<off_t>(size);
    st->st_uid = state.archive_stat.st_uid;
    st->st_gid = state.archive_stat.st_gid;
    st->st_mtim = state.archive_stat.st_mtim;
    st->st_atim = state.archive_stat.st_atim;
    st->st_ctim = state.archive_stat.st_ctim;
    st->st_blksize = 1 << 20;
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

void fill_entry(const mount_state& state, std::size_t index, struct fuse_entry_param& entry) {
    std::memset(&entry, 0, sizeof entry);
    entry.ino = index + 1;
    entry.attr_timeout = entry.entry_timeout = timeout_of(state);
    fill_attributes(state, index, &entry.attr);
}

void on_init(void*, struct fuse_conn_info* conn) {
    conn->max_readahead = 1 << 20;
    // Replies to reads spliced from the archive's descriptor: its pages go to the kernel's
    // reply without a copy through this process.
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
}

// The folder of an inode number the kernel gives; nullptr, the error replied, when there is
// none.
const node* folder_of(fuse_req_t req, const mount_state& state, fuse_ino_t ino) {
    const node* folder = node_of(state, ino);
    if (!folder || !is_folder(*folder)) {
        fuse_reply_err(req, folder ? ENOTDIR : ENOENT);
        return nullptr;
    }
    return folder;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const auto held = hold(state_of(req));
    const mount_state& state = state_of(req);
    const node* folder = folder_of(req, state, parent);
    if (!folder) {
        return;
    }
    const long child = child_of(state, *folder, name);
    if (child < 0) {
        // Known absent for as long as the names are kept.
        struct fuse_entry_param absent {};
        absent.entry_timeout = timeout_of(state);
        fuse_reply_entry(req, &absent);
        return;
    }
    struct fuse_entry_param entry;
    fill_entry(state, static_cast<std::size_t>(child), entry);
    fuse_reply_entry(req, &entry);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
    const auto held = hold(state_of(req));
    const mount_state& state = state_of(req);
    if (!node_of(state, ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_attributes(state, ino - 1, &st);
    fuse_reply_attr(req, &st, timeout_of(state));
}

// A folder's entries from off on, as many as fit in size bytes, each with its offset, so
// that the listing of a folder of 65,534 members goes out a page at a time. plus: with each
// entry's attributes, which the kernel keeps as if it had looked each one up.
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    const auto held = hold(state_of(req));
    const mount_state& state = state_of(req);
    const node* folder = folder_of(req, state, ino);
    if (!folder) {
        return;
    }
    const std::vector<std::uint32_t>& entries = children_of(state, *folder);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    const std::size_t total = entries.size() + 2;
    std::string name;
    for (std::size_t k = static_cast<std::size_t>(std::max<off_t>(off, 0)); k < total; ++k) {
        // ".." is shown as the folder itself: the kernel answers it from its own tree.
        const std::size_t index = k < 2 ? ino - 1 : entries[k - 2];
        name = k == 0 ? "." : k == 1 ? ".." : std::string(name_of(state, state.nodes[index]));
        const off_t next = static_cast<off_t>(k + 1);
        std::size_t added;
        if (plus) {
            struct fuse_entry_param entry;
            fill_entry(state, index, entry);
            if (k < 2) {
                // Not looked up: the kernel takes no reference to these two.
                entry.ino = 0;
            }
            added = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(),
                                           &entry, next);
        } else {
            struct stat st;
            fill_attributes(state, index, &st);
            added =
                fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st, next);
        }
        if (added > size - used) {
            break;
        }
        used += added;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
    list_folder(req, ino, size, off, false);
}

void on_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info*) {
    list_folder(req, ino, size, off, true);
}

int open_for_change(mount_state& state, std::uint32_t index, bool truncate);
int file_of(writable_state& w, std::uint32_t index);

void on_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    const auto held = hold(state_of(req));
    mount_state& state = state_of(req);
    const node* x = node_of(state, ino);
    if (!x) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (is_folder(*x)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        const int error = state.writable
                              ? open_for_change(state, static_cast<std::uint32_t>(ino - 1),
                                                (fi->flags & O_TRUNC) != 0)
                              : EROFS;
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
    }
    if (state.writable) {
        state.writable->opens[static_cast<std::uint32_t>(ino - 1)] += 1;
    }
    // The kernel keeps the pages across opens: the bytes never change.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// The last close of a file removed while open lets its bytes go.
void on_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
    const auto held = hold(state_of(req));
    mount_state& state = state_of(req);
    if (state.writable) {
        writable_state& w = *state.writable;
        const auto index = static_cast<std::uint32_t>(ino - 1);
        const auto found = w.opens.find(index);
        if (found != w.opens.end() && --found->second == 0) {
            w.opens.erase(found);
            w.removed.erase(index);
        }
    }
    fuse_reply_err(req, 0);
}

// All of n bytes of the archive from pos into the pipe, which holds them: false when the file
// ends first (cut since it was mounted) or the splice fails.
bool read_into_pipe(int fd, off_t pos, int pipe_in, std::size_t n) {
    while (n > 0) {
        const ssize_t k = splice(fd, &pos, pipe_in, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// The same into memory.
bool read_into_memory(int fd, off_t pos, char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t k = pread(fd, bytes, n, pos);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        bytes += k;
        pos += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// A pipe that holds room bytes at once, its ends into pipe_out and pipe_in; false when there
// can be none.
bool make_pipe(int room, descriptor& pipe_out, descriptor& pipe_in) {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    pipe_out = descriptor(ends[0]);
    pipe_in = descriptor(ends[1]);
    return fcntl(pipe_in.get(), F_SETPIPE_SZ, room) >= room;
}

// n bytes of the archive from pos as the reply, or EIO when the archive no longer holds them
// all.
void reply_bytes(fuse_req_t req, int archive, off_t pos, std::size_t n) {
    // What FUSE_BUFVEC_INIT makes, spelled out: the macro is a C compound literal.
    struct fuse_bufvec reply {};
    reply.count = 1;
    reply.buf[0].size = n;
    descriptor pipe_out;
    descriptor pipe_in;
    std::vector<char> bytes;
    bool whole;
    // A pipe holds whole pages: bytes that do not start on a page's edge take one page more.
    const long page = sysconf(_SC_PAGESIZE);
    if (make_pipe(static_cast<int>(static_cast<long>(n) + pos % page), pipe_out, pipe_in)) {
        whole = read_into_pipe(archive, pos, pipe_in.get(), n);
        reply.buf[0].flags = FUSE_BUF_IS_FD;
        reply.buf[0].fd = pipe_out.get();
    } else {
        bytes.resize(n);
        whole = read_into_memory(archive, pos, bytes.data(), n);
        reply.buf[0].mem = bytes.data();
    }
    if (whole) {
        fuse_reply_data(req, &reply, FUSE_BUF_SPLICE_MOVE);
    } else {
        fuse_reply_err(req, EIO);
    }
}

// The member's bytes from off, spliced from the archive's descriptor into a pipe of this
// request's own, which the reply is then spliced from, with no copy through this process.
// Only whole replies go out: a short one would tell the kernel that the file ends there, and a
// cat of an archive cut since it was mounted would end early with status 0; it gets EIO. Where
// no pipe of the size can be had (past the system's largest pipe: 1 MiB read off a page's edge
// needs 1 MiB and a page), or no pipe at all, the bytes go through memory.
void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
    const auto held = hold(state_of(req));
    const mount_state& state = state_of(req);
    const node* x = node_of(state, ino);
    if (!x || is_folder(*x)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const std::uint64_t present = size_of(state, ino - 1);
    std::size_t n = 0;
    if (off >= 0 && static_cast<std::uint64_t>(off) < present) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(size, present - off));
    }
    if (n == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    if (state.writable) {
        const auto found = state.writable->staged.find(static_cast<std::uint32_t>(ino - 1));
        if (found != state.writable->staged.end()) {
            const int fd = file_of(*state.writable, found->first);
            if (fd < 0) {
                fuse_reply_err(req, errno);
                return;
            }
            reply_bytes(req, fd, off, n);
            return;
        }
        const auto gone = state.writable->removed.find(static_cast<std::uint32_t>(ino - 1));
        if (gone != state.writable->removed.end()) {
            reply_bytes(req, gone->second.file.get(), static_cast<off_t>(gone->second.offset) + off,
                        n);
            return;
        }
    }
    reply_bytes(req, state.archive.get(), static_cast<off_t>(x->offset) + off, n);
}

void on_statfs(fuse_req_t req, fuse_ino_t) {
    const auto held = hold(state_of(req));
    const mount_state& state = state_of(req);
    struct statvfs s {};
    s.f_bsize = s.f_frsize = 512;
    s.f_blocks = static_cast<fsblkcnt_t>((state.archive_stat.st_size + 511) / 512);
    s.f_files = state.nodes.size();
    s.f_namemax = 255;
    s.f_flag = state.writable ? 0 : ST_RDONLY;
    fuse_reply_statfs(req, &s);
}

// ---- Changes through a writable mount ----------------------------------------------------

// The member name of a node: its path from the root, one '/' between its folders.
std::string path_of(const mount_state& state, std::uint32_t index) {
    std::string path(name_of(state, state.nodes[index]));
    for (std::uint32_t at = state.writable->parent[index]; at != 0;
         at = state.writable->parent[at]) {
        path.insert(0, std::string(name_of(state, state.nodes[at])) + "/");
    }
    return path;
}

// Why an archive of that many members, of that many bytes in all, cannot be written: ENOSPC
// past the count the format holds, EFBIG for data past 4 GiB; 0 when it can.
int limit_error(std::uint64_t members, std::uint64_t bytes) {
    if (members > SHEAF_MEMBERS_MAX) {
        return ENOSPC;
    }
    // The count, an entry a member and the sentinel's, then the data, all below 2^32.
    return 2 + 22 * (members + 1) + bytes > UINT32_MAX ? EFBIG : 0;
}

// Why the packer would refuse the member name: ENAMETOOLONG past 12 bytes, EINVAL for any
// other refusal; 0 for a name it stores.
int name_error(const std::string& name) {
    if (!sheaf_name_refusal(name.c_str())) {
        return 0;
    }
    return name.size() > SHEAF_NAME_MAX ? ENAMETOOLONG : EINVAL;
}

// One change, appended to the journal: its kind, then each of its fields ended by a 0x00,
// which no name holds. 0, or the error of the write.
int record(writable_state& w, char kind, std::initializer_list<std::string_view> fields) {
    std::string text(1, kind);
    for (const std::string_view field : fields) {
        text += field;
        text += '\0';
    }
    // A write cut short (a full disk) leaves no part of the change: the changes journaled
    // after it would be read as its end.
    const off_t before = lseek(w.journal.get(), 0, SEEK_END);
    if (before < 0) {
        return errno;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t k = write(w.journal.get(), text.data() + done, text.size() - done);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0) {
            const int error = errno;
            (void)ftruncate(w.journal.get(), before);
            return error;
        }
        done += static_cast<std::size_t>(k);
    }
    w.changed = true;
    return 0;
}

std::string staging_file_path(const writable_state& w, const std::string& name) {
    return w.staging_path + "/" + name;
}

// How many staged files stay open at once: a cp -r of thousands of files must not run out of
// descriptors.
constexpr std::size_t open_files_max = 64;

// The descriptor of the node's staged file, opened anew where it was closed, the file used
// longest ago closed to make room; -1, errno set, when it cannot be opened.
int file_of(writable_state& w, std::uint32_t index) {
    staged_file& staged = w.staged.at(index);
    if (staged.file.get() >= 0) {
        return staged.file.get();
    }
    while (w.open_count >= open_files_max && !w.opened.empty()) {
        const auto oldest = w.staged.find(w.opened.front());
        w.opened.pop_front();
        if (oldest != w.staged.end() && oldest->second.file.get() >= 0) {
            oldest->second.file = descriptor();
            w.open_count -= 1;
        }
    }
    staged.file = descriptor(
        open(staging_file_path(w, staged.name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (staged.file.get() >= 0) {
        w.opened.push_back(index);
        w.open_count += 1;
    }
    return staged.file.get();
}

// A new file of the staging folder, empty, into staged; 0 or the error.
int new_staged_file(writable_state& w, staged_file& staged) {
    // A name taken: a file made by a mount killed before it journaled the file, which no
    // change names.
    do {
        staged.name = std::to_string(++w.next_file);
        staged.file = descriptor(open(staging_file_path(w, staged.name).c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    } while (staged.file.get() < 0 && errno == EEXIST);
    staged.size = 0;
    return staged.file.get() < 0 ? errno : 0;
}

// The staged file named by the journal, as -o recover finds it, into staged: its size, or
// missing. 0 or the error.
int find_staged_file(writable_state& w, staged_file& staged) {
    staged.file = descriptor(
        open(staging_file_path(w, staged.name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (staged.file.get() < 0 && errno == ENOENT) {
        staged.missing = true;
        return 0;
    }
    if (staged.file.get() < 0 || fstat(staged.file.get(), &st) != 0) {
        return errno;
    }
    staged.size = static_cast<std::uint64_t>(st.st_size);
    staged.file = descriptor(); // file_of opens it again
    return 0;
}

// n bytes of the archive from pos to the start of the staged file, inside the kernel where it
// can; 0 or the error.
int copy_into(int archive, off_t pos, staged_file& staged, std::uint64_t n) {
    off_t out = 0;
    while (n > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 30));
        ssize_t k = copy_file_range(archive, &pos, staged.file.get(), &out, piece, 0);
        if (k < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
            std::vector<char> bytes(std::min<std::size_t>(piece, 1 << 20));
            k = pread(archive, bytes.data(), bytes.size(), pos);
            if (k > 0) {
                k = pwrite(staged.file.get(), bytes.data(), static_cast<std::size_t>(k), out);
            }
            if (k > 0) {
                pos += k;
                out += k;
            }
        }
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return k < 0 ? errno : EIO;
        }
        n -= static_cast<std::uint64_t>(k);
    }
    staged.size = static_cast<std::uint64_t>(out);
    return 0;
}

// The node's member, from now on in a file of the staging folder holding its first keep bytes
// (a file whose bytes are staged already keeps them all); 0 or the error, nothing changed.
int stage(mount_state& state, std::uint32_t index, std::uint64_t keep) {
    writable_state& w = *state.writable;
    if (w.staged.count(index)) {
        return 0;
    }
    const node& x = state.nodes[index];
    staged_file staged;
    int error = new_staged_file(w, staged);
    if (error == 0) {
        error = copy_into(state.archive.get(), x.offset, staged,
                          std::min<std::uint64_t>(keep, x.present));
    }
    if (error == 0) {
        error = record(w, 's', {path_of(state, index), staged.name});
    }
    if (error != 0) {
        if (staged.file.get() >= 0) {
            unlink(staging_file_path(w, staged.name).c_str());
        }
        return error;
    }
    w.bytes = w.bytes - x.present + staged.size;
    w.original[index] = 0;
    staged.file = descriptor(); // file_of opens it again
    w.staged.emplace(index, std::move(staged));
    return 0;
}

// A staged file's new size: EFBIG when the archive would pass 4 GiB; 0 or the error.
int resize(mount_state& state, std::uint32_t index, std::uint64_t size) {
    writable_state& w = *state.writable;
    staged_file& staged = w.staged.at(index);
    const std::uint64_t bytes = w.bytes - staged.size + size;
    if (const int error = limit_error(w.members, bytes)) {
        return error;
    }
    const int fd = file_of(w, index);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return errno;
    }
    w.bytes = bytes;
    staged.size = size;
    return 0;
}

// The file opened for writing: its name one the packer stores. Its bytes are staged at the
// first write or truncation, not here: touch opens for writing and writes nothing, and that
// must leave the archive as it was. 0 or the error.
int open_for_change(mount_state& state, std::uint32_t index, bool truncate) {
    if (const int error = name_error(path_of(state, index))) {
        return error;
    }
    // A file removed while open is in no archive: nothing of it is staged (on_write).
    if (!truncate || size_of(state, index) == 0 || !state.writable->alive[index]) {
        return 0;
    }
    const int error = stage(state, index, 0);
    return error == 0 ? resize(state, index, 0) : error;
}

void insert_child(mount_state& state, std::uint32_t folder, std::uint32_t child) {
    std::vector<std::uint32_t>& entries = children_of(state, state.nodes[folder]);
    const std::string_view name = name_of(state, state.nodes[child]);
    const auto at = std::lower_bound(entries.begin(), entries.end(), name,
                                     [&](std::uint32_t i, std::string_view wanted) {
                                         return name_of(state, state.nodes[i]) < wanted;
                                     });
    entries.insert(at, child);
    state.writable->parent[child] = folder;
}

void erase_child(mount_state& state, std::uint32_t folder, std::uint32_t child) {
    std::vector<std::uint32_t>& entries = children_of(state, state.nodes[folder]);
    entries.erase(std::find(entries.begin(), entries.end(), child));
}

// A file node gone from the tree, its staged bytes with it.
void drop_file(mount_state& state, std::uint32_t index) {
    writable_state& w = *state.writable;
    erase_child(state, w.parent[index], index);
    w.by_key.erase(w.keys.key(path_of(state, index)));
    w.alive[index] = 0;
    w.members -= 1;
    w.bytes -= size_of(state, index);
    const auto found = w.staged.find(index);
    if (w.opens.count(index)) {
        // Its readers go on reading its bytes; a descriptor that cannot be had leaves none.
        removed_file gone;
        gone.size = size_of(state, index);
        if (found != w.staged.end()) {
            const int fd = file_of(w, index);
            gone.file = descriptor(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0));
        } else {
            gone.file = descriptor(fcntl(state.archive.get(), F_DUPFD_CLOEXEC, 0));
            gone.offset = state.nodes[index].offset;
        }
        if (gone.file.get() < 0) {
            gone.size = 0;
        }
        w.removed[index] = std::move(gone);
    }
    if (found != w.staged.end()) {
        unlink(staging_file_path(w, found->second.name).c_str());
        w.open_count -= found->second.file.get() >= 0 ? 1 : 0;
        w.staged.erase(found);
    }
}

// The folder of a parent inode number, into folder: 0, or ENOENT, ENOTDIR.
int folder_index(const mount_state& state, fuse_ino_t ino, std::uint32_t& folder) {
    const node* x = node_of(state, ino);
    if (!x || !state.writable->alive[ino - 1]) {
        return ENOENT;
    }
    if (!is_folder(*x)) {
        return ENOTDIR;
    }
    folder = static_cast<std::uint32_t>(ino - 1);
    return 0;
}

// The path a new name in folder would have.
std::string path_in(const mount_state& state, std::uint32_t folder, std::string_view name) {
    return folder == 0 ? std::string(name) : path_of(state, folder) + "/" + std::string(name);
}

// A new empty file name in folder, staged as file_name (empty: a new file of the staging
// folder), into made; 0 or the error, as the packer would refuse it now.
int create_file(mount_state& state, std::uint32_t folder, std::string_view name,
                const std::string& file_name, std::uint32_t& made) {
    writable_state& w = *state.writable;
    const std::string path = path_in(state, folder, name);
    if (child_of(state, state.nodes[folder], name) >= 0 || w.by_key.count(w.keys.key(path))) {
        return EEXIST;
    }
    if (const int error = name_error(path)) {
        return error;
    }
    if (const int error = limit_error(w.members + 1, w.bytes)) {
        return error;
    }
    staged_file staged;
    if (file_name.empty()) {
        if (const int error = new_staged_file(w, staged)) {
            return error;
        }
        if (const int error = record(w, 'c', {path, staged.name})) {
            unlink(staging_file_path(w, staged.name).c_str());
            return error;
        }
    } else {
        staged.name = file_name;
        if (const int error = find_staged_file(w, staged)) {
            return error;
        }
    }
    made = add_node(state, name, false);
    w.parent.push_back(folder);
    w.alive.push_back(1);
    w.original.push_back(0);
    insert_child(state, folder, made);
    w.by_key.emplace(w.keys.key(path), made);
    w.members += 1;
    w.bytes += staged.size;
    staged.file = descriptor(); // file_of opens it again
    w.staged.emplace(made, std::move(staged));
    return 0;
}

// The file name in folder removed; 0 or the error.
int remove_file(mount_state& state, std::uint32_t folder, std::string_view name, bool journal) {
    const long child = child_of(state, state.nodes[folder], name);
    if (child < 0) {
        return ENOENT;
    }
    const auto index = static_cast<std::uint32_t>(child);
    if (is_folder(state.nodes[index])) {
        return EISDIR;
    }
    if (journal) {
        if (const int error = record(*state.writable, 'u', {path_of(state, index)})) {
            return error;
        }
    }
    drop_file(state, index);
    return 0;
}

// The empty folder name in folder removed; 0 or the error.
int remove_folder(mount_state& state, std::uint32_t folder, std::string_view name) {
    const long child = child_of(state, state.nodes[folder], name);
    if (child < 0) {
        return ENOENT;
    }
    const auto index = static_cast<std::uint32_t>(child);
    if (!is_folder(state.nodes[index])) {
        return ENOTDIR;
    }
    if (!children_of(state, state.nodes[index]).empty()) {
        return ENOTEMPTY;
    }
    erase_child(state, folder, index);
    state.writable->alive[index] = 0;
    return 0;
}

// The file name in folder named to_name in to_folder, over a file of that name: what an
// editor's save does; 0 or the error, as the packer would refuse the new name now.
int rename_file(mount_state& state, std::uint32_t folder, std::string_view name,
                std::uint32_t to_folder, std::string_view to_name, bool journal) {
    writable_state& w = *state.writable;
    const long child = child_of(state, state.nodes[folder], name);
    if (child < 0) {
        return ENOENT;
    }
    const auto index = static_cast<std::uint32_t>(child);
    if (is_folder(state.nodes[index])) {
        // Its members would take names with '/', which the packer refuses.
        return EINVAL;
    }
    const std::string from = path_of(state, index);
    const std::string to = path_in(state, to_folder, to_name);
    if (from == to) {
        return 0;
    }
    if (const int error = name_error(to)) {
        return error;
    }
    const long target = child_of(state, state.nodes[to_folder], to_name);
    if (target >= 0 && is_folder(state.nodes[static_cast<std::size_t>(target)])) {
        return EISDIR;
    }
    const auto clash = w.by_key.find(w.keys.key(to));
    if (clash != w.by_key.end() && clash->second != index &&
        static_cast<long>(clash->second) != target) {
        return EEXIST;
    }
    if (journal) {
        if (const int error = record(w, 'r', {from, to})) {
            return error;
        }
    }
    if (target >= 0) {
        drop_file(state, static_cast<std::uint32_t>(target));
    }
    erase_child(state, folder, index);
    w.by_key.erase(w.keys.key(from));
    node& x = state.nodes[index];
    x.name_start = static_cast<std::uint32_t>(state.names.size());
    x.name_length = static_cast<std::uint32_t>(to_name.size());
    state.names += to_name;
    insert_child(state, to_folder, index);
    w.by_key.emplace(w.keys.key(to), index);
    w.original[index] = 0;
    return 0;
}

// What the kernel asks of a writable mount, each under the state's lock; a read-only one
// answers EROFS.

mount_state* writable_of(fuse_req_t req) {
    mount_state& state = state_of(req);
    if (!state.writable) {
        fuse_reply_err(req, EROFS);
        return nullptr;
    }
    return &state;
}

// A new empty file in the folder of inode parent, for create and mknod alike, with the
// writable state's guard held: its node in made and what the kernel is told of it in entry.
int make_file(mount_state& state, fuse_ino_t parent, const char* name, std::uint32_t& made,
              struct fuse_entry_param& entry) {
    std::uint32_t folder = 0;
    int error = folder_index(state, parent, folder);
    if (error == 0) {
        error = create_file(state, folder, name, {}, made);
    }
    if (error == 0) {
        fill_entry(state, made, entry);
    }
    return error;
}

void on_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
               struct fuse_file_info* fi) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    std::uint32_t made = 0;
    struct fuse_entry_param entry;
    if (const int error = make_file(*state, parent, name, made, entry)) {
        fuse_reply_err(req, error);
        return;
    }
    state->writable->opens[made] += 1;
    fi->keep_cache = 1;
    fuse_reply_create(req, &entry, fi);
}

void on_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    if (!S_ISREG(mode)) {
        // The format holds files, no other kind.
        fuse_reply_err(req, EPERM);
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    std::uint32_t made = 0;
    struct fuse_entry_param entry;
    if (const int error = make_file(*state, parent, name, made, entry)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_entry(req, &entry);
}

void on_write(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t off,
              struct fuse_file_info*) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    const auto index = static_cast<std::uint32_t>(ino - 1);
    const node* x = node_of(*state, ino);
    if (!x || is_folder(*x) || off < 0) {
        fuse_reply_err(req, x ? EISDIR : EBADF);
        return;
    }
    if (!state->writable->alive[index]) {
        // A file removed while open: in no archive, its bytes are kept nowhere.
        fuse_reply_write(req, size);
        return;
    }
    int error = stage(*state, index, UINT64_MAX);
    const std::uint64_t end = static_cast<std::uint64_t>(off) + size;
    const std::uint64_t before = error == 0 ? state->writable->staged.at(index).size : 0;
    if (error == 0 && end > before) {
        error = resize(*state, index, end);
    }
    std::size_t done = 0;
    while (error == 0 && done < size) {
        const int fd = file_of(*state->writable, index);
        const ssize_t k =
            fd < 0 ? -1 : pwrite(fd, bytes + done, size - done, off + static_cast<off_t>(done));
        if (k < 0 && errno != EINTR) {
            error = errno;
        }
        done += k > 0 ? static_cast<std::size_t>(k) : 0;
    }
    if (error != 0) {
        // A full disk: the file as it was, not grown by the write that failed.
        if (end > before && state->writable->staged.count(index) &&
            state->writable->staged.at(index).size == end) {
            (void)resize(*state, index, before);
        }
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_write(req, size);
}

// A size changed (truncate); modes, owners and times are accepted and kept nowhere, as the
// format keeps none.
void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                struct fuse_file_info*) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    const node* x = node_of(*state, ino);
    if (!x) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const auto index = static_cast<std::uint32_t>(ino - 1);
    // A file removed while open is in no archive: its size is not staged, as its bytes were
    // not (on_write).
    if ((to_set & FUSE_SET_ATTR_SIZE) && state->writable->alive[index]) {
        int error = is_folder(*x) ? EISDIR : attr->st_size < 0 ? EINVAL : 0;
        const auto size = static_cast<std::uint64_t>(attr->st_size);
        if (error == 0 && size != size_of(*state, index)) {
            error = name_error(path_of(*state, index));
            if (error == 0) {
                error = stage(*state, index, size);
            }
            if (error == 0) {
                error = resize(*state, index, size);
            }
        }
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
    }
    struct stat st;
    fill_attributes(*state, index, &st);
    fuse_reply_attr(req, &st, timeout_of(*state));
}

void on_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    std::uint32_t folder = 0;
    int error = folder_index(*state, parent, folder);
    if (error == 0) {
        error = remove_file(*state, folder, name, true);
    }
    fuse_reply_err(req, error);
}

void on_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    std::uint32_t folder = 0;
    int error = folder_index(*state, parent, folder);
    if (error == 0) {
        error = remove_folder(*state, folder, name);
    }
    fuse_reply_err(req, error);
}

void on_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    std::uint32_t folder = 0;
    std::uint32_t to_folder = 0;
    int error = flags & RENAME_EXCHANGE ? EINVAL : folder_index(*state, parent, folder);
    if (error == 0) {
        error = folder_index(*state, new_parent, to_folder);
    }
    if (error == 0 && (flags & RENAME_NOREPLACE) &&
        child_of(*state, state->nodes[to_folder], new_name) >= 0) {
        error = EEXIST;
    }
    if (error == 0) {
        error = rename_file(*state, folder, name, to_folder, new_name, true);
    }
    fuse_reply_err(req, error);
}

// Folders, links and other kinds: the format holds files alone, and a folder made here would
// hold no member whose name the packer takes.
void on_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) {
    if (writable_of(req)) {
        fuse_reply_err(req, EINVAL);
    }
}

void on_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    if (writable_of(req)) {
        fuse_reply_err(req, EPERM);
    }
}

void on_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    if (writable_of(req)) {
        fuse_reply_err(req, EPERM);
    }
}

void on_fsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    const auto found = state->writable->staged.find(static_cast<std::uint32_t>(ino - 1));
    const bool synced = found == state->writable->staged.end() ||
                        fsync(file_of(*state->writable, found->first)) == 0;
    fuse_reply_err(req, synced ? 0 : errno);
}

int commit_changes(mount_state& state, bool at_end);

// fsync of the root folder commits what is staged, as sheafmount --commit asks; of another
// folder, nothing.
void on_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const std::lock_guard<std::mutex> held(state->writable->guard);
    fuse_reply_err(req, ino == FUSE_ROOT_ID ? commit_changes(*state, false) : 0);
}

// ---- Commits -----------------------------------------------------------------------------

// A file's bytes mapped for the writer, which takes members from memory; unmapped when it goes.
class mapping {
  public:
    mapping() = default;
    mapping(void* at, std::size_t size) : at_(at), size_(size) {}
    mapping(mapping&& other) noexcept
        : at_(std::exchange(other.at_, MAP_FAILED)), size_(other.size_) {}
    mapping& operator=(mapping&& other) noexcept {
        std::swap(at_, other.at_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~mapping() {
        if (at_ != MAP_FAILED) {
            munmap(at_, size_);
        }
    }
    bool ok() const { return at_ != MAP_FAILED; }
    const char* bytes() const { return static_cast<const char*>(at_); }

  private:
    void* at_ = MAP_FAILED;
    std::size_t size_ = 0;
};

mapping map_file(int fd, std::uint64_t size) {
    return mapping(mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0),
                   static_cast<std::size_t>(size));
}

using writer_handle = std::unique_ptr<sheaf_writer, releaser<sheaf_discard>>;

// The archive is still the one mounted (or last committed): the same file, size and time.
bool same_archive(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The system's code for a status of the library, errno for SHEAF_ESYSTEM.
int error_of_status(int status, int system_error) {
    switch (status) {
    case SHEAF_ESYSTEM:
        return system_error != 0 ? system_error : EIO;
    case SHEAF_EBUSY:
        return EBUSY;
    case SHEAF_ENOMEM:
        return ENOMEM;
    case SHEAF_ETOOBIG:
        return EFBIG;
    case SHEAF_ENAME:
        return EINVAL;
    default:
        return EIO;
    }
}

// Why a commit failed, in words; ESTALE: another program changed the archive.
const char* commit_reason(int error) {
    switch (error) {
    case ESTALE:
        return "l'archive a change depuis le montage, et ce changement serait perdu";
    case EBUSY:
        return "un autre changement tient l'archive";
    default:
        return error_reason(error);
    }
}

// Where the changes a failed commit kept are, and how to commit them again.
void say_kept(const writable_state& w, int error) {
    const bool terminal = is_terminal(stderr);
    std::fprintf(stderr, "Modifications de %s non validees : %s !!!\n",
                 displayable(w.shown_path, terminal).c_str(), commit_reason(error));
    std::fprintf(stderr,
                 "Elles sont gardees dans %s ; sheafmount -o rw,recover %s POINT les reprend, "
                 "et les valide au demontage !!!\n",
                 displayable(w.staging_path, terminal).c_str(),
                 displayable(w.shown_path, terminal).c_str());
}

// The archive now served: the one at the archive's path, each file's bytes found in it under
// its name; false when it is not there or does not hold one of them.
bool serve_committed(mount_state& state) {
    writable_state& w = *state.writable;
    descriptor file(open(w.archive_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    sheaf* opened = nullptr;
    if (file.get() < 0 || fstat(file.get(), &st) != 0 ||
        sheaf_open_fd(file.get(), &opened) != SHEAF_OK) {
        return false;
    }
    const archive_handle archive(opened);
    std::vector<std::string> names;
    for (std::uint32_t i = 1; i < state.nodes.size(); ++i) {
        if (!w.alive[i] || is_folder(state.nodes[i])) {
            continue;
        }
        names.push_back(path_of(state, i));
        std::size_t index = 0;
        sheaf_member member{};
        if (sheaf_find_last(archive.get(), names.back().c_str(), &index) != SHEAF_OK ||
            sheaf_member_at(archive.get(), index, &member) != SHEAF_OK) {
            return false;
        }
        state.nodes[i].offset = member.offset;
        state.nodes[i].present = member.present;
        w.original[i] = 1;
    }
    state.archive = std::move(file);
    state.archive_stat = st;
    w.mounted = st;
    w.original_names = std::move(names);
    return true;
}

// The journal started anew, over the archive as it is now.
int start_journal(writable_state& w) {
    if (ftruncate(w.journal.get(), 0) != 0) {
        return errno;
    }
    const struct stat& a = w.mounted;
    const int error =
        record(w, 'H',
               {std::to_string(a.st_dev), std::to_string(a.st_ino), std::to_string(a.st_size),
                std::to_string(a.st_mtim.tv_sec), std::to_string(a.st_mtim.tv_nsec)});
    w.changed = false;
    return error;
}

// The staged files removed, once the archive holds them.
void drop_staged(writable_state& w) {
    for (const auto& [index, staged] : w.staged) {
        unlink(staging_file_path(w, staged.name).c_str());
    }
    w.staged.clear();
    w.opened.clear();
    w.open_count = 0;
}

// The staging folder removed, its journal last: a folder left holds the journal while
// anything else is left in it.
void remove_staging(writable_state& w) {
    drop_staged(w);
    unlink((w.staging_path + "/journal").c_str());
    rmdir(w.staging_path.c_str());
}

// Every change into the writer: each member of the archive as mounted that the folder no
// longer shows removed, then each file whose bytes or name changed added, from memory (in
// place of the member of its name, at the end in the order made otherwise). 0 or the error.
int write_changes(mount_state& state, sheaf_writer* writer, std::vector<mapping>& maps) {
    writable_state& w = *state.writable;
    std::unordered_set<std::string> shown;
    std::vector<std::pair<std::uint32_t, std::string>> added;
    for (std::uint32_t i = 1; i < state.nodes.size(); ++i) {
        if (w.alive[i] && !is_folder(state.nodes[i])) {
            std::string path = path_of(state, i);
            if (!w.original[i]) {
                added.emplace_back(i, path);
            }
            shown.insert(std::move(path));
        }
    }
    for (const std::string& name : w.original_names) {
        if (!shown.count(name) && sheaf_remove(writer, name.c_str()) != SHEAF_OK) {
            return EIO;
        }
    }
    static const char nothing = 0;
    mapping whole;
    for (const auto& [index, name] : added) {
        const auto found = w.staged.find(index);
        const char* bytes = &nothing;
        std::uint64_t size = 0;
        if (found != w.staged.end()) {
            size = found->second.size;
            if (size > 0) {
                maps.push_back(map_file(file_of(w, index), size));
                if (!maps.back().ok()) {
                    return errno;
                }
                bytes = maps.back().bytes();
            }
        } else if ((size = state.nodes[index].present) > 0) {
            // A member renamed, its bytes unchanged: from the archive itself.
            if (!whole.ok()) {
                whole = map_file(state.archive.get(),
                                 static_cast<std::uint64_t>(state.archive_stat.st_size));
                if (!whole.ok()) {
                    return errno;
                }
            }
            bytes = whole.bytes() + state.nodes[index].offset;
        }
        const int status = sheaf_add_memory(writer, name.c_str(), bytes, size);
        if (status != SHEAF_OK) {
            sheaf_error detail{};
            sheaf_writer_error_detail(writer, &detail);
            return error_of_status(status, detail.system_error);
        }
    }
    maps.push_back(std::move(whole));
    return 0;
}

// What is staged committed through the library's writer, under its lock: the archive is the
// old one or the new one, whole. at_end: at unmount, the staging folder then removed; on
// demand, the folder goes on serving the new archive. 0, or the error, said on standard
// error with where the changes are kept, and the archive as it was.
int commit_changes(mount_state& state, bool at_end) {
    writable_state& w = *state.writable;
    if (!w.changed) {
        return 0;
    }
    struct stat now {};
    if (stat(w.archive_path.c_str(), &now) != 0 || !same_archive(now, w.mounted)) {
        say_kept(w, ESTALE);
        return ESTALE;
    }
    sheaf_writer* opened = nullptr;
    sheaf_error detail{};
    const int status = sheaf_edit_detail(w.archive_path.c_str(), w.no_wait ? SHEAF_NO_WAIT : 0,
                                         nullptr, &opened, &detail);
    writer_handle writer(opened);
    int error = status == SHEAF_OK ? 0 : error_of_status(status, detail.system_error);
    // Another change may have been committed while this one waited for the lock.
    if (error == 0 && (stat(w.archive_path.c_str(), &now) != 0 || !same_archive(now, w.mounted))) {
        error = ESTALE;
    }
    std::vector<mapping> maps;
    if (error == 0) {
        error = write_changes(state, writer.get(), maps);
    }
    if (error == 0) {
        // Killed from here on, the journal says that the archive may be the new one already.
        error = record(w, 'C', {});
    }
    if (error == 0) {
        errno = 0;
        const int committed = sheaf_commit(writer.release(), nullptr, nullptr);
        error = committed == SHEAF_OK ? 0 : error_of_status(committed, errno);
    }
    if (error != 0) {
        say_kept(w, error);
        return error;
    }
    if (at_end) {
        remove_staging(w);
        w.changed = false;
        return 0;
    }
    if (!serve_committed(state) || start_journal(w) != 0) {
        // Committed, but the archive is not the one written any more: what is staged is kept.
        say_kept(w, ESTALE);
        return ESTALE;
    }
    drop_staged(w);
    return 0;
}

// ---- Mounting for writing ----------------------------------------------------------------

// The tree's bookkeeping for changes: each node's folder, the archive's members by name.
void start_changes(mount_state& state, writable_state& w) {
    const std::size_t n = state.nodes.size();
    w.parent.assign(n, 0);
    w.alive.assign(n, 1);
    w.original.assign(n, 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (is_folder(state.nodes[i])) {
            for (const std::uint32_t child : children_of(state, state.nodes[i])) {
                w.parent[child] = i;
            }
        }
    }
    for (std::uint32_t i = 1; i < n; ++i) {
        if (!is_folder(state.nodes[i])) {
            w.original_names.push_back(path_of(state, i));
            w.by_key.emplace(w.keys.key(w.original_names.back()), i);
            w.members += 1;
            w.bytes += state.nodes[i].present;
        }
    }
}

// The node at a member's path, or -1; its folder and last name into folder and name.
long node_at(const mount_state& state, std::string_view path, std::uint32_t& folder,
             std::string_view& name) {
    folder = 0;
    for (;;) {
        const std::size_t cut = path.find('/');
        name = path.substr(0, cut);
        if (cut == std::string_view::npos) {
            return child_of(state, state.nodes[folder], name);
        }
        const long next = child_of(state, state.nodes[folder], name);
        if (next < 0 || !is_folder(state.nodes[static_cast<std::size_t>(next)])) {
            return -1;
        }
        folder = static_cast<std::uint32_t>(next);
        path = path.substr(cut + 1);
    }
}

// A member's bytes staged as file_name, as the journal says: 0 or the error.
int attach_staged(mount_state& state, std::uint32_t index, const std::string& file_name) {
    writable_state& w = *state.writable;
    staged_file staged;
    staged.name = file_name;
    if (const int error = find_staged_file(w, staged)) {
        return error;
    }
    w.bytes = w.bytes - size_of(state, index) + staged.size;
    w.original[index] = 0;
    staged.file = descriptor(); // file_of opens it again
    w.staged[index] = std::move(staged);
    return 0;
}

// One change of the journal made again; 0 or the error.
int replay(mount_state& state, char kind, const std::vector<std::string>& fields) {
    writable_state& w = *state.writable;
    std::uint32_t folder = 0;
    std::string_view name;
    const long at = fields.empty() ? -1 : node_at(state, fields[0], folder, name);
    if (kind == 'c' || kind == 's') {
        w.next_file =
            std::max<std::uint64_t>(w.next_file, std::strtoull(fields[1].c_str(), nullptr, 10));
    }
    switch (kind) {
    case 'c': {
        std::uint32_t made = 0;
        return at >= 0 ? EEXIST : create_file(state, folder, name, fields[1], made);
    }
    case 's':
        return at < 0 ? ENOENT : attach_staged(state, static_cast<std::uint32_t>(at), fields[1]);
    case 'u':
        return remove_file(state, folder, name, false);
    case 'r': {
        std::uint32_t to_folder = 0;
        std::string_view to_name;
        node_at(state, fields[1], to_folder, to_name);
        return rename_file(state, folder, name, to_folder, to_name, false);
    }
    default:
        return 0;
    }
}

// How many fields a change of the journal has; -1 for no kind of change.
int fields_of(char kind) {
    switch (kind) {
    case 'H':
        return 5;
    case 'c':
    case 's':
    case 'r':
        return 2;
    case 'u':
        return 1;
    case 'C':
        return 0;
    default:
        return -1;
    }
}

enum class recovery { done, other_archive, file_missing, failed };

// The changes of the journal made again over the archive mounted, which must be the one they
// were made over; a change cut by a kill, at the end, is dropped, and cut from the journal,
// so that the changes that follow are not read as its end. A file of the staging folder that
// the changes name and no later one removes must be there. missing: its name.
recovery recover(mount_state& state, std::string& missing) {
    writable_state& w = *state.writable;
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t k =
            pread(w.journal.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0) {
            return recovery::failed;
        }
        if (k == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(k));
    }
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        const char kind = text[at];
        const int n = fields_of(kind);
        if (n < 0 || (first && kind != 'H')) {
            return recovery::failed;
        }
        std::vector<std::string> fields;
        std::size_t next = at + 1;
        for (int k = 0; k < n; ++k) {
            const std::size_t end = text.find('\0', next);
            if (end == std::string::npos) {
                return !first && ftruncate(w.journal.get(), static_cast<off_t>(at)) == 0
                           ? recovery::done
                           : recovery::failed;
            }
            fields.push_back(text.substr(next, end - next));
            next = end + 1;
        }
        at = next;
        if (kind == 'H') {
            const struct stat& a = w.mounted;
            const bool same = fields[0] == std::to_string(a.st_dev) &&
                              fields[1] == std::to_string(a.st_ino) &&
                              fields[2] == std::to_string(a.st_size) &&
                              fields[3] == std::to_string(a.st_mtim.tv_sec) &&
                              fields[4] == std::to_string(a.st_mtim.tv_nsec);
            if (!same) {
                return recovery::other_archive;
            }
            first = false;
            continue;
        }
        if (replay(state, kind, fields) != 0) {
            return recovery::failed;
        }
        w.changed = true;
    }
    for (const auto& [index, staged] : w.staged) {
        if (staged.missing) {
            missing = staged.name;
            return recovery::file_missing;
        }
    }
    return first ? recovery::failed : recovery::done;
}

// The journal of the staging folder opened and locked: a mount that serves it holds the lock.
// false, errno set (EWOULDBLOCK for a mount that holds it), when it cannot be.
bool lock_journal(writable_state& w, int flags) {
    w.journal = descriptor(open((w.staging_path + "/journal").c_str(),
                                O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
    return w.journal.get() >= 0 && flock(w.journal.get(), LOCK_EX | LOCK_NB) == 0;
}

// The staging folder that a mount killed or whose commit failed left: its changes made again
// with -o recover, or where they are said; false, said, when the archive is not mounted.
bool take_staging(mount_state& state, bool recover_them) {
    writable_state& w = *state.writable;
    const bool terminal = is_terminal(stderr);
    const std::string archive = displayable(w.shown_path, terminal);
    const std::string staging = displayable(w.staging_path, terminal);
    // Only a folder of this user's, which no one else may change: not a link another put there.
    struct stat folder {};
    if (lstat(w.staging_path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != geteuid() || (folder.st_mode & 0077) != 0) {
        std::fprintf(stderr,
                     "Le dossier %s n'est pas un dossier de modifications de sheafmount a vous "
                     "seul : rien n'est monte !!!\n",
                     staging.c_str());
        return false;
    }
    if (!lock_journal(w, 0)) {
        if (errno == ENOENT && rmdir(w.staging_path.c_str()) == 0) {
            // Left empty, by a kill between the journal's removal and the folder's.
            return mkdir(w.staging_path.c_str(), 0700) == 0 && lock_journal(w, O_CREAT | O_EXCL) &&
                   start_journal(w) == 0;
        }
        if (errno == EWOULDBLOCK) {
            std::fprintf(stderr,
                         "Le fichier %s est deja monte en ecriture (modifications dans %s) !!!\n",
                         archive.c_str(), staging.c_str());
        } else {
            std::fprintf(stderr,
                         "Des modifications de %s sont dans %s, sans journal lisible : elles ne "
                         "sont pas reprises !!!\n",
                         archive.c_str(), staging.c_str());
        }
        return false;
    }
    if (!recover_them) {
        std::fprintf(stderr,
                     "Des modifications non validees de %s sont gardees dans %s : sheafmount -o "
                     "rw,recover les reprend !!!\n",
                     archive.c_str(), staging.c_str());
        return false;
    }
    std::string missing;
    switch (recover(state, missing)) {
    case recovery::done:
        return true;
    case recovery::file_missing:
        std::fprintf(stderr,
                     "Des modifications de %s sont dans %s, mais leur fichier %s manque : elles "
                     "ne sont pas reprises !!!\n",
                     archive.c_str(), staging.c_str(), displayable(missing, terminal).c_str());
        return false;
    case recovery::other_archive:
        std::fprintf(stderr,
                     "Les modifications gardees dans %s ont ete faites sur une autre version de "
                     "%s (validees deja, ou l'archive a change depuis) : elles ne sont pas "
                     "reprises !!!\n",
                     staging.c_str(), archive.c_str());
        return false;
    case recovery::failed:
    default:
        std::fprintf(stderr,
                     "Des modifications de %s sont dans %s, sans journal lisible : elles ne sont "
                     "pas reprises !!!\n",
                     archive.c_str(), staging.c_str());
        return false;
    }
}

void say_access_error(const std::string& shown, int error);

// Whether the commit may rename a new file over the archive at path (a real path), whose
// status is archive: a folder with the sticky bit lets only root, its owner or the archive's
// replace it; and a probe file of this user's own, created, renamed and removed at once, shows
// the folder writable and searchable. 0, or why not; the probe that cannot even be created
// gives its error negated.
int replace_error(const std::string& path, const struct stat& archive) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash + 1);
    struct stat folder_stat {};
    if (stat(folder.c_str(), &folder_stat) != 0) {
        return errno;
    }
    const uid_t user = geteuid();
    if ((folder_stat.st_mode & S_ISVTX) != 0 && user != 0 && user != folder_stat.st_uid &&
        user != archive.st_uid) {
        return EPERM;
    }
    const std::string probe =
        folder + "." + path.substr(slash + 1) + ".sheafmount." + std::to_string(getpid());
    const std::string renamed = probe + ".renamed";
    const int made = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made < 0) {
        return -errno;
    }
    close(made);
    const int error = rename(probe.c_str(), renamed.c_str()) == 0 ? 0 : errno;
    unlink(error == 0 ? renamed.c_str() : probe.c_str());
    return error;
}

// What a writable mount needs before mounting: an archive that the user may write and that
// the folder shows whole, and a staging folder beside it; false, said, when one is missing.
bool prepare_writable(const char* path, const std::string& shown, const sheaf* archive,
                      mount_state& state, bool recover_them, bool no_wait,
                      const char* mount_point) {
    auto w = std::make_unique<writable_state>();
    w->shown_path = shown;
    w->no_wait = no_wait;
    w->mounted = state.archive_stat;
    char* real = realpath(path, nullptr);
    if (!real) {
        say_access_error(shown, errno);
        return false;
    }
    w->archive_path = real;
    std::free(real);
    // A mount over the archive's folder, or a folder above it, would hide the staging folder
    // and the archive behind itself: each staged file, and the commit, would be asked of this
    // very process, which holds the tree meanwhile, and wait for it for ever.
    char* point = realpath(mount_point, nullptr);
    const std::string above = point ? std::string(point) + (point[1] != 0 ? "/" : "") : "/";
    std::free(point);
    if (w->archive_path.compare(0, above.size(), above) == 0) {
        std::fprintf(stderr,
                     "Le point de montage %s contient l'archive %s : pas de montage en ecriture "
                     "!!!\n",
                     displayable(mount_point, is_terminal(stderr)).c_str(), shown.c_str());
        return false;
    }
    if ((state.archive_stat.st_mode & 0222) == 0 || access(w->archive_path.c_str(), W_OK) != 0) {
        std::fprintf(stderr,
                     "Le fichier %s est en lecture seule : pas de montage en ecriture !!!\n",
                     shown.c_str());
        return false;
    }
    if (state.partial || sheaf_check_handle(archive, nullptr, nullptr) != 0) {
        std::fprintf(stderr,
                     "Le fichier %s a des erreurs ou des membres laisses de cote (sheaf --check "
                     "les montre) : pas de montage en ecriture !!!\n",
                     shown.c_str());
        return false;
    }
    const std::size_t slash = w->archive_path.rfind('/');
    w->staging_path = w->archive_path.substr(0, slash + 1) + "." +
                      w->archive_path.substr(slash + 1) + ".sheafmount";
    // Every commit would fail. A probe not even created where no staging folder is yet: the
    // staging folder's creation fails too, and says why in its own words.
    struct stat staging_stat {};
    const int replace = replace_error(w->archive_path, state.archive_stat);
    if (replace > 0 || (replace < 0 && lstat(w->staging_path.c_str(), &staging_stat) == 0)) {
        std::fprintf(stderr,
                     "Le fichier %s ne peut etre remplace dans son dossier (%s) : pas de montage "
                     "en ecriture !!!\n",
                     shown.c_str(),
                     replace == EPERM ? "sticky bit, ni le dossier ni le fichier a vous"
                                      : error_reason(replace > 0 ? replace : -replace));
        return false;
    }
    state.writable = std::move(w);
    start_changes(state, *state.writable);
    writable_state& ws = *state.writable;
    if (mkdir(ws.staging_path.c_str(), 0700) == 0) {
        if (lock_journal(ws, O_CREAT | O_EXCL) && start_journal(ws) == 0) {
            return true;
        }
    } else if (errno == EEXIST) {
        return take_staging(state, recover_them);
    }
    std::fprintf(stderr, "Le dossier %s ne peut recevoir les modifications : %s !!!\n",
                 displayable(ws.staging_path, is_terminal(stderr)).c_str(), error_reason(errno));
    rmdir(ws.staging_path.c_str());
    return false;
}

// After the mount: what is staged committed, or the staging folder removed when nothing is;
// false when a commit failed (said, and what is staged kept).
bool finish_writable(mount_state& state, bool served) {
    writable_state& w = *state.writable;
    if (!w.changed) {
        remove_staging(w);
        return true;
    }
    if (!served) {
        say_kept(w, EIO);
        return false;
    }
    return commit_changes(state, true) == 0;
}

// ---- The command line --------------------------------------------------------------------

struct arguments {
    const char* archive = nullptr;
    const char* mount_point = nullptr;
    bool help = false;
    bool version = false;
    bool writable = false; // -o rw
    bool recover = false;  // -o recover
    bool commit = false;   // --commit: archive is then the mount point
    bool no_wait = false;  // --no-wait
};

enum { key_help, key_version, key_rw, key_recover, key_commit, key_no_wait };

// Asked for before any other argument is looked at; FUSE's own -h and -V are these too.
const struct fuse_opt known_options[] = {FUSE_OPT_KEY("-h", key_help),
                                         FUSE_OPT_KEY("--help", key_help),
                                         FUSE_OPT_KEY("-V", key_version),
                                         FUSE_OPT_KEY("--version", key_version),
                                         FUSE_OPT_KEY("rw", key_rw),
                                         FUSE_OPT_KEY("recover", key_recover),
                                         FUSE_OPT_KEY("--commit", key_commit),
                                         FUSE_OPT_KEY("--no-wait", key_no_wait),
                                         FUSE_OPT_END};

int on_argument(void* data, const char* arg, int key, struct fuse_args*) {
    auto& given = *static_cast<arguments*>(data);
    if (key == key_help || key == key_version) {
        (key == key_help ? given.help : given.version) = true;
        return 0;
    }
    // The mount's own, which FUSE is not given.
    if (key == key_rw || key == key_recover || key == key_commit || key == key_no_wait) {
        (key == key_rw        ? given.writable
         : key == key_recover ? given.recover
         : key == key_commit  ? given.commit
                              : given.no_wait) = true;
        return 0;
    }
    if (key != FUSE_OPT_KEY_NONOPT) {
        return 1;
    }
    if (!given.archive) {
        given.archive = arg;
        return 0; // not FUSE's
    }
    if (!given.mount_point) {
        given.mount_point = arg;
        return 1;
    }
    std::fprintf(stderr, "Argument de trop : %s !!!\n",
                 displayable(arg, is_terminal(stderr)).c_str());
    return -1;
}

const char* const usage_text =
    "Syntaxe : sheafmount [-f] [-o option[,option]...] archive point_de_montage\n"
    "          sheafmount --commit point_de_montage\n"
    "          sheafmount -h | --help | --version\n";

const char* const help_text =
    "sheafmount montre les membres d'un fichier group comme les fichiers d'un dossier,\n"
    "en lecture seule, jusqu'a fusermount3 -u point_de_montage.\n"
    "\n"
    "  -f                    reste au premier plan ; SIGINT, SIGTERM ou SIGHUP demontent\n"
    "  -o OPTION[,OPTION]... options de FUSE, comme mount.fuse3(8) les prend\n"
    "  -o rw                 en ecriture : les modifications, gardees a cote de l'archive,\n"
    "                        sont validees d'un coup au demontage\n"
    "  -o recover            avec rw, reprend les modifications d'un montage interrompu\n"
    "      --commit          valide aussitot les modifications d'un montage en ecriture\n"
    "      --no-wait         une validation echoue aussitot si un autre changement tient\n"
    "                        l'archive\n"
    "  -h, --help            cette aide\n"
    "      --version         la version\n"
    "\n";

// The archive's path as FUSE's option parser gives it back: unescaped, a ',' would end the
// fsname option and start another (an archive named x,allow_other would be mounted with
// allow_other), and a backslash would escape what follows it.
std::string escape_option(std::string_view path) {
    std::string text;
    for (const char c : path) {
        if (c == ',' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text;
}

// The mount's own options, after the options given, so that none undoes them, but before a
// "--" (an archive named -x.grp comes after one), where they would be taken for the mount
// point. Read-only for the kernel unless writable: every write, create, rename or removal
// then fails with EROFS.
// And the kernel checks each access against the modes and owners shown, the archive's: with
// allow_other, a root-only archive stays root-only.
void add_own_options(struct fuse_args& args, const char* archive, bool writable) {
    int at = args.argc;
    for (int i = 1; i < args.argc; ++i) {
        if (std::strcmp(args.argv[i], "--") == 0) {
            at = i;
            break;
        }
    }
    fuse_opt_insert_arg(&args, at, writable ? "-odefault_permissions" : "-oro,default_permissions");
    const std::string source = "-ofsname=" + escape_option(archive) + ",subtype=sheaf";
    fuse_opt_insert_arg(&args, at + 1, source.c_str());
}

// ---- Before mounting ---------------------------------------------------------------------

void say_access_error(const std::string& shown, int error) {
    std::fprintf(stderr, "Erreur d'acces au fichier %s : %s !!!\n", shown.c_str(),
                 error_reason(error));
}

// The line for an archive that sheaf_open_fd_detail refused with status, as sheaf words it,
// with the rule that the file broke as that open read it; errno is still the one that call
// left.
void say_refused(const std::string& shown, int status, const sheaf_error& error) {
    const int system_error = status == SHEAF_ENOMEM ? ENOMEM : errno;
    if (status == SHEAF_ETRUNCATED) {
        std::fprintf(stderr, "Le fichier %s finit dans son repertoire : archive illisible !!!\n",
                     shown.c_str());
    } else if (status == SHEAF_EINVAL) {
        std::fprintf(stderr, "Le fichier %s n'est pas un fichier ordinaire !!!\n", shown.c_str());
    } else if (status == SHEAF_ENOTGROUP) {
        std::fprintf(stderr, "Le fichier %s n'est pas un fichier group : %s !!!\n", shown.c_str(),
                     error.text);
    } else {
        say_access_error(shown, system_error);
    }
}

// The archive at path opened: its descriptor, what is served, and its attributes into state,
// its handle returned; nullptr, its line printed, when it cannot be mounted. The handle reads
// the descriptor's file, so that the tree and the bytes served are one archive's.
archive_handle open_archive(const char* path, const std::string& shown, mount_state& state) {
    descriptor file(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || fstat(file.get(), &state.archive_stat) != 0) {
        say_access_error(shown, errno);
        return nullptr;
    }
    sheaf* opened = nullptr;
    sheaf_error error{};
    const int status = sheaf_open_fd_detail(file.get(), &opened, &error);
    archive_handle archive(opened);
    if (status != SHEAF_OK) {
        say_refused(shown, status, error);
        return nullptr;
    }
    state.archive = std::move(file);
    return archive;
}

// Everything that comes before mounting: the archive opened and read, the mount point
// looked at, the tree built; false, with its line printed as sheaf words it, when one fails.
bool prepare_writable(const char* path, const std::string& shown, const sheaf* archive,
                      mount_state& state, bool recover_them, bool no_wait, const char* mount_point);

bool prepare(const arguments& given, mount_state& state) {
    const bool terminal = is_terminal(stderr);
    const archive_handle archive =
        open_archive(given.archive, displayable(given.archive, terminal), state);
    if (!archive) {
        return false;
    }
    struct stat point {};
    if (stat(given.mount_point, &point) != 0 || !S_ISDIR(point.st_mode)) {
        std::fprintf(stderr, "Le point de montage %s n'existe pas ou n'est pas un dossier !!!\n",
                     displayable(given.mount_point, terminal).c_str());
        return false;
    }
    // The tree holds all it needs of the directory; the descriptor is all the reads need.
    build_tree(archive.get(), state);
    return !given.writable ||
           prepare_writable(given.archive, displayable(given.archive, terminal), archive.get(),
                            state, given.recover, given.no_wait, given.mount_point);
}

// ---- Serving -----------------------------------------------------------------------------

struct fuse_lowlevel_ops operations() {
    struct fuse_lowlevel_ops ops {};
    ops.init = on_init;
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.readdir = on_readdir;
    ops.readdirplus = on_readdirplus;
    ops.open = on_open;
    ops.release = on_release;
    ops.read = on_read;
    ops.statfs = on_statfs;
    ops.create = on_create;
    ops.mknod = on_mknod;
    ops.write = on_write;
    ops.setattr = on_setattr;
    ops.unlink = on_unlink;
    ops.rmdir = on_rmdir;
    ops.rename = on_rename;
    ops.mkdir = on_mkdir;
    ops.symlink = on_symlink;
    ops.link = on_link;
    ops.fsync = on_fsync;
    ops.fsyncdir = on_fsyncdir;
    return ops;
}

// The session's requests answered until it is unmounted or told to stop.
bool run_loop(fuse_session* session, const struct fuse_cmdline_opts& opts) {
    const loop_config_handle config(fuse_loop_cfg_create());
    if (!config) {
        return false;
    }
    fuse_loop_cfg_set_clone_fd(config.get(), static_cast<unsigned>(opts.clone_fd));
    // Unset unless -o max_idle_threads says (UINT_MAX): the loop's own default then, without
    // libfuse's complaint about the value.
    if (opts.max_idle_threads != UINT_MAX) {
        fuse_loop_cfg_set_idle_threads(config.get(), opts.max_idle_threads);
    }
    fuse_loop_cfg_set_max_threads(config.get(), opts.max_threads);
    // The loop's status is the signal's number when one of those ended it.
    return (opts.singlethread ? fuse_session_loop(session)
                              : fuse_session_loop_mt(session, config.get())) >= 0;
}

// The signals that ask the mount to end: SIGINT, SIGTERM, SIGHUP.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// fusermount3 -u point, as a user would run it: false when it refused, the mount busy. Its own
// complaint is not shown, the mount says it in its own words.
bool unmount_as_asked(const std::string& point) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char* const argv[] = {const_cast<char*>("fusermount3"), const_cast<char*>("-u"),
                          const_cast<char*>(point.c_str()), nullptr};
    pid_t child = 0;
    int status = 1;
    if (posix_spawnp(&child, "fusermount3", &actions, &attributes, argv, environ) == 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each stop signal taken as fusermount3 -u would be: the mount ends only when the kernel lets
// it go, so that a file still open for writing is never committed half-written; refused, the
// mount serves on, and says so. Ends at the first signal once finished is set.
void watch_stop_signals(const std::string& point, const std::atomic<bool>& finished) {
    const sigset_t set = stop_signals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0 || finished) {
            return;
        }
        if (!unmount_as_asked(point)) {
            std::fprintf(stderr,
                         "Le point de montage %s est occupe : il reste monte, rien n'est valide "
                         "!!!\n",
                         displayable(point, is_terminal(stderr)).c_str());
        }
    }
}

// Mounted, served, and unmounted on the way out, however the loop ended. A writable mount
// ends at a stop signal only once the kernel lets it go (watch_stop_signals); a read-only one,
// which has nothing to commit, at once.
bool mount_and_serve(fuse_session* session, const struct fuse_cmdline_opts& opts, bool writable) {
    if (fuse_session_mount(session, opts.mountpoint) != 0) {
        return false;
    }
    // After fuse_daemonize, which changes to / and forks: the watcher is this process's own.
    char* real = realpath(opts.mountpoint, nullptr);
    const std::string point = real ? real : opts.mountpoint;
    std::free(real);
    bool served = fuse_daemonize(opts.foreground) == 0;
    if (served && !writable) {
        served = run_loop(session, opts);
    } else if (served) {
        // Blocked in every thread, the loop's too, taken by the watcher alone.
        const sigset_t set = stop_signals();
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &set, &before);
        std::atomic<bool> finished{false};
        std::thread watcher(watch_stop_signals, std::cref(point), std::cref(finished));
        served = run_loop(session, opts);
        finished = true;
        pthread_kill(watcher.native_handle(), SIGTERM);
        watcher.join();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    fuse_session_unmount(session);
    return served;
}

// Mounts, serves until unmounted or told to stop (SIGTERM, SIGINT, SIGHUP: the folder is
// unmounted on the way out, as cleanly as by fusermount3 -u), and says whether it all went
// well.
bool serve(struct fuse_args& args, mount_state& state) {
    struct fuse_cmdline_opts opts {};
    const int parsed = fuse_parse_cmdline(&args, &opts);
    const malloc_string mount_point(opts.mountpoint);
    if (parsed != 0 || !mount_point) {
        std::fputs(usage_text, stderr);
        return false;
    }
    const struct fuse_lowlevel_ops ops = operations();
    const session_handle session(fuse_session_new(&args, &ops, sizeof ops, &state));
    if (!session || fuse_set_signal_handlers(session.get()) != 0) {
        return false;
    }
    const bool served = mount_and_serve(session.get(), opts, state.writable != nullptr);
    fuse_remove_signal_handlers(session.get());
    return served;
}

// ---- sheafmount --commit -----------------------------------------------------------------

// A path of /proc/self/mountinfo as the kernel spells it: space, tab, newline and backslash as
// octal escapes.
std::string unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            text += static_cast<char>(
                std::strtol(std::string(field.substr(i + 1, 3)).c_str(), nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// Whether the folder at real (a real path) is where sheafmount mounted an archive.
bool is_sheaf_mount(const std::string& real) {
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table) {
        return false;
    }
    bool found = false;
    char* line = nullptr;
    std::size_t room = 0;
    while (!found && getline(&line, &room, table) > 0) {
        const std::string_view text(line);
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
            fields.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        found = fields.size() > 4 && dash + 1 < fields.end() && unescaped(fields[4]) == real &&
                dash[1] == "fuse.sheaf";
    }
    std::free(line);
    std::fclose(table);
    return found;
}

// What is staged in the writable mount at mount_point committed now, by an fsync of its root
// folder, which the mount answers once the commit is done; false, said, when it fails.
bool commit_mount(const char* mount_point) {
    const std::string shown = displayable(mount_point, is_terminal(stderr));
    char* real = realpath(mount_point, nullptr);
    const bool mounted = real && is_sheaf_mount(real);
    std::free(real);
    if (!mounted) {
        std::fprintf(stderr, "Le dossier %s n'est pas un montage de sheafmount !!!\n",
                     shown.c_str());
        return false;
    }
    const descriptor folder(open(mount_point, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int error = folder.get() < 0 ? errno : 0;
    if (error == 0 && fsync(folder.get()) != 0) {
        error = errno;
    }
    if (error == EROFS) {
        std::fprintf(stderr, "Le dossier %s est un montage en lecture seule !!!\n", shown.c_str());
        return false;
    }
    if (error != 0) {
        std::fprintf(stderr, "La validation des modifications de %s a echoue : %s !!!\n",
                     shown.c_str(), commit_reason(error));
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv) {
    owned_arguments command_line(argc, argv);
    struct fuse_args& args = command_line.args;
    arguments given;
    if (fuse_opt_parse(&args, &given, known_options, on_argument) != 0) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    if (given.help) {
        std::fputs(help_text, stdout);
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (given.version) {
        std::printf("sheafmount %s\n", sheaf_version());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!given.archive || (!given.mount_point && !given.commit) ||
        (given.commit && given.mount_point)) {
        const char* missing = !given.archive       ? "archive manquante"
                              : !given.mount_point ? "point de montage manquant"
                                                   : nullptr;
        if (missing) {
            std::fprintf(stderr, "Syntaxe incomplete : %s !!!\n", missing);
        }
        std::fputs(usage_text, stderr);
        return 1;
    }
    if (given.commit) {
        return commit_mount(given.archive) ? 0 : 1;
    }
    mount_state state;
    if (!prepare(given, state)) {
        return 1;
    }
    add_own_options(args, given.archive, given.writable);
    const bool served = serve(args, state);
    if (state.writable && !finish_writable(state, served)) {
        return 1;
    }
    return served ? 0 : 1;
}
