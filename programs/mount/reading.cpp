// Answering the kernel: lookups, attributes, listings, opens and reads, for read-only and
// writable mounts alike.

#include "mount.h"

namespace sheafmount {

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
    const bool writable = state.writable && !state.writable->view;
    const mode_t allowed = state.archive_stat.st_mode & (writable ? 0666 : 0444);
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
    // sheafmount --commit asks by an ioctl of the root folder (commit_request).
    conn->want |= conn->capable & FUSE_CAP_IOCTL_DIR;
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

void on_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    mount_state& state = state_of(req);
    // Opened for writing, a file may be staged: a change.
    std::unique_lock<std::mutex> changing;
    if (state.writable && (fi->flags & O_ACCMODE) != O_RDONLY) {
        changing = std::unique_lock<std::mutex>(state.writable->change_guard);
    }
    const auto held = hold(state);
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
    const bool writable = state.writable && !state.writable->view;
    // Written to, the room is that of the archive's own file system, where the staged files
    // and the new archive go; read-only, there is none.
    if (!writable || fstatvfs(state.archive.get(), &s) != 0) {
        s = {};
        s.f_bsize = s.f_frsize = 512;
        s.f_blocks = static_cast<fsblkcnt_t>((state.archive_stat.st_size + 511) / 512);
    }
    s.f_files = state.nodes.size();
    s.f_ffree = s.f_favail =
        writable && state.writable->members < SHEAF_MEMBERS_MAX
            ? static_cast<fsfilcnt_t>(SHEAF_MEMBERS_MAX - state.writable->members)
            : 0;
    // The longest member name the format holds, as a path's last component.
    s.f_namemax = SHEAF_NAME_MAX;
    s.f_flag = writable ? 0 : ST_RDONLY;
    fuse_reply_statfs(req, &s);
}

} // namespace sheafmount
