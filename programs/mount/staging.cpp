// Changes through a writable mount: each change checked as the packer would, its bytes staged
// in a file of the staging folder, and the kernel's requests that make them.

#include "mount.h"

namespace sheafmount {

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
        // Up to 4 GiB: the member's reads go on from the archive meanwhile, as nothing of it
        // has changed yet.
        const tree_released copying(w);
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
    if (!state.writable || state.writable->view) {
        fuse_reply_err(req, EROFS);
        return nullptr;
    }
    return &state;
}

// A new empty file in the folder of inode parent, for create and mknod alike, with the
// change's locks held: its node in made and what the kernel is told of it in entry.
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
    const change_hold held(*state->writable);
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
    const change_hold held(*state->writable);
    std::uint32_t made = 0;
    struct fuse_entry_param entry;
    if (const int error = make_file(*state, parent, name, made, entry)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_entry(req, &entry);
}

// The largest size the node's staged file may take: the archive, its directory and every
// member's data, ends below 4 GiB.
std::uint64_t size_room(const writable_state& w, std::uint32_t index) {
    const std::uint64_t others = w.bytes - w.staged.at(index).size;
    const std::uint64_t directory = 2 + 22 * (static_cast<std::uint64_t>(w.members) + 1);
    return UINT32_MAX > directory + others ? UINT32_MAX - directory - others : 0;
}

void on_write(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t off,
              struct fuse_file_info*) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const change_hold held(*state->writable);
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
    // A write that crosses the archive's limit writes what fits, as a write that reaches the
    // end of a disk does; one that starts past it fails.
    if (error == 0) {
        const std::uint64_t room = size_room(*state->writable, index);
        if (static_cast<std::uint64_t>(off) >= room) {
            error = EFBIG;
        } else {
            size = static_cast<size_t>(std::min<std::uint64_t>(size, room - off));
        }
    }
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
    const change_hold held(*state->writable);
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

// Unlink and rmdir: remove takes the name away from the folder parent, under the change lock.
template <class Removal> void remove_entry(fuse_req_t req, fuse_ino_t parent, Removal remove) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const change_hold held(*state->writable);
    std::uint32_t folder = 0;
    int error = folder_index(*state, parent, folder);
    if (error == 0) {
        error = remove(*state, folder);
    }
    fuse_reply_err(req, error);
}

void on_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove_entry(req, parent, [name](mount_state& state, std::uint32_t folder) {
        return remove_file(state, folder, name, true);
    });
}

void on_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove_entry(req, parent, [name](mount_state& state, std::uint32_t folder) {
        return remove_folder(state, folder, name);
    });
}

void on_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const change_hold held(*state->writable);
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
    const change_hold held(*state->writable);
    const auto found = state->writable->staged.find(static_cast<std::uint32_t>(ino - 1));
    const bool synced = found == state->writable->staged.end() ||
                        fsync(file_of(*state->writable, found->first)) == 0;
    fuse_reply_err(req, synced ? 0 : errno);
}

// fsync of the root folder commits what is staged where -o commit_on_fsync asks, as sheafmount
// --commit does; otherwise, and of another folder, it makes the journal durable.
void on_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    const change_hold held(*state->writable);
    if (ino == FUSE_ROOT_ID && state->writable->commit_on_fsync) {
        fuse_reply_err(req, commit_changes(*state, false));
        return;
    }
    // What this mount has of the folders, the journal, made durable: a database's fsync of its
    // folder must not rewrite the whole archive.
    fuse_reply_err(req, fsync(state->writable->journal.get()) == 0 ? 0 : errno);
}

// report_request: standard error from now on the FIFO named, which must be the asking user's,
// and no one else's file: nothing is written anywhere else.
void report_to(fuse_req_t req, mount_state& state, const void* in, size_t in_size) {
    if (in_size < sizeof(report_path)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const auto& asked = *static_cast<const report_path*>(in);
    const std::string path(asked.path, strnlen(asked.path, sizeof asked.path));
    const descriptor fifo(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fifo.get() < 0 || fstat(fifo.get(), &st) != 0 || !S_ISFIFO(st.st_mode) ||
        st.st_uid != fuse_req_ctx(req)->uid) {
        fuse_reply_err(req, EPERM);
        return;
    }
    // Blocking from now on, so that no line is lost to a reader slower than the mount; a
    // reader gone leaves EPIPE, SIGPIPE being ignored while the mount serves.
    if (fcntl(fifo.get(), F_SETFL, 0) != 0 || dup2(fifo.get(), STDERR_FILENO) < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    state.reporting = true;
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

// commit_request on the root folder commits what is staged, as fsync of it does; any other
// request is not this folder's.
void on_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, struct fuse_file_info*,
              unsigned, const void* in, size_t in_size, size_t) {
    mount_state* state = writable_of(req);
    if (!state) {
        return;
    }
    if (ino == FUSE_ROOT_ID && cmd == report_request) {
        report_to(req, *state, in, in_size);
        return;
    }
    if (ino != FUSE_ROOT_ID || cmd != commit_request) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    const change_hold held(*state->writable);
    if (const int error = commit_changes(*state, false)) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

} // namespace sheafmount
