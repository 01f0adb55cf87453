// sheafmount: a group file mounted as a read-only folder, through libsheaf and FUSE's
// low-level interface. The folder shows what `sheaf -x` would leave in an empty folder, and
// the subfolders that names with '/' ask for, which extraction does not make; reads
// splice the member's bytes from the archive's descriptor, so that the kernel copies and
// caches. The low-level interface keeps no table of its own of the names the kernel has
// looked up: a node's inode number is its index, and that is all the kernel is given.
#define FUSE_USE_VERSION 312

#include "console.h"
#include "sheaf.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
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

struct mount_state {
    descriptor archive;          // the archive as opened at mount time: what is served
    struct stat archive_stat {}; // its mode and times
    std::vector<node> nodes;
    std::string names;                                // every node's name, one after the other
    std::vector<std::vector<std::uint32_t>> children; // each folder's, sorted by name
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

void fill_attributes(const mount_state& state, std::size_t index, struct stat* st) {
    const node& x = state.nodes[index];
    std::memset(st, 0, sizeof *st);
    st->st_ino = index + 1;
    const mode_t readable = state.archive_stat.st_mode & 0444;
    // A folder may be gone through by whoever may read it.
    st->st_mode = is_folder(x) ? (S_IFDIR | readable | (readable >> 2)) : (S_IFREG | readable);
    st->st_nlink = is_folder(x) ? 2 : 1;
    st->st_size = x.present;
    st->st_uid = state.archive_stat.st_uid;
    st->st_gid = state.archive_stat.st_gid;
    st->st_mtim = state.archive_stat.st_mtim;
    st->st_atim = state.archive_stat.st_atim;
    st->st_ctim = state.archive_stat.st_ctim;
    st->st_blksize = 1 << 20;
    st->st_blocks = (x.present + 511) / 512;
}

void fill_entry(const mount_state& state, std::size_t index, struct fuse_entry_param& entry) {
    std::memset(&entry, 0, sizeof entry);
    entry.ino = index + 1;
    entry.attr_timeout = entry.entry_timeout = forever;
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
    const mount_state& state = state_of(req);
    const node* folder = folder_of(req, state, parent);
    if (!folder) {
        return;
    }
    const long child = child_of(state, *folder, name);
    if (child < 0) {
        // Known absent for as long as the names are kept.
        struct fuse_entry_param absent {};
        absent.entry_timeout = forever;
        fuse_reply_entry(req, &absent);
        return;
    }
    struct fuse_entry_param entry;
    fill_entry(state, static_cast<std::size_t>(child), entry);
    fuse_reply_entry(req, &entry);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
    const mount_state& state = state_of(req);
    if (!node_of(state, ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_attributes(state, ino - 1, &st);
    fuse_reply_attr(req, &st, forever);
}

// A folder's entries from off on, as many as fit in size bytes, each with its offset, so
// that the listing of a folder of 65,534 members goes out a page at a time. plus: with each
// entry's attributes, which the kernel keeps as if it had looked each one up.
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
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

void on_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    const mount_state& state = state_of(req);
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
        fuse_reply_err(req, EROFS);
        return;
    }
    // The kernel keeps the pages across opens: the bytes never change.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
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
    const mount_state& state = state_of(req);
    const node* x = node_of(state, ino);
    if (!x || is_folder(*x)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    std::size_t n = 0;
    if (off >= 0 && static_cast<std::uint64_t>(off) < x->present) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(size, x->present - off));
    }
    if (n == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    reply_bytes(req, state.archive.get(), static_cast<off_t>(x->offset) + off, n);
}

void on_statfs(fuse_req_t req, fuse_ino_t) {
    const mount_state& state = state_of(req);
    struct statvfs s {};
    s.f_bsize = s.f_frsize = 512;
    s.f_blocks = static_cast<fsblkcnt_t>((state.archive_stat.st_size + 511) / 512);
    s.f_files = state.nodes.size();
    s.f_namemax = 255;
    s.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &s);
}

// ---- The command line --------------------------------------------------------------------

struct arguments {
    const char* archive = nullptr;
    const char* mount_point = nullptr;
    bool help = false;
    bool version = false;
};

enum { key_help, key_version };

// Asked for before any other argument is looked at; FUSE's own -h and -V are these too.
const struct fuse_opt known_options[] = {
    FUSE_OPT_KEY("-h", key_help), FUSE_OPT_KEY("--help", key_help), FUSE_OPT_KEY("-V", key_version),
    FUSE_OPT_KEY("--version", key_version), FUSE_OPT_END};

int on_argument(void* data, const char* arg, int key, struct fuse_args*) {
    auto& given = *static_cast<arguments*>(data);
    if (key == key_help || key == key_version) {
        (key == key_help ? given.help : given.version) = true;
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
    "          sheafmount -h | --help | --version\n";

const char* const help_text =
    "sheafmount montre les membres d'un fichier group comme les fichiers d'un dossier,\n"
    "en lecture seule, jusqu'a fusermount3 -u point_de_montage.\n"
    "\n"
    "  -f                    reste au premier plan ; SIGINT, SIGTERM ou SIGHUP demontent\n"
    "  -o OPTION[,OPTION]... options de FUSE, comme mount.fuse3(8) les prend\n"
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
// point. Read-only for the kernel: every write, create, rename or removal fails with EROFS.
// And the kernel checks each access against the modes and owners shown, the archive's: with
// allow_other, a root-only archive stays root-only.
void add_own_options(struct fuse_args& args, const char* archive) {
    int at = args.argc;
    for (int i = 1; i < args.argc; ++i) {
        if (std::strcmp(args.argv[i], "--") == 0) {
            at = i;
            break;
        }
    }
    fuse_opt_insert_arg(&args, at, "-oro,default_permissions");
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
    return true;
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
    ops.read = on_read;
    ops.statfs = on_statfs;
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

// Mounted, served, and unmounted on the way out, however the loop ended.
bool mount_and_serve(fuse_session* session, const struct fuse_cmdline_opts& opts) {
    if (fuse_session_mount(session, opts.mountpoint) != 0) {
        return false;
    }
    const bool served = fuse_daemonize(opts.foreground) == 0 && run_loop(session, opts);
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
    const bool served = mount_and_serve(session.get(), opts);
    fuse_remove_signal_handlers(session.get());
    return served;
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
    if (!given.archive || !given.mount_point) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    mount_state state;
    if (!prepare(given, state)) {
        return 1;
    }
    add_own_options(args, given.archive);
    return serve(args, state) ? 0 : 1;
}
