// Commits: what is staged written through the library's writer, the archive old or new, whole.

#include "mount.h"

namespace sheafmount {

// ---- Commits -----------------------------------------------------------------------------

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
    const std::string archive = displayable(w.shown_path, terminal);
    const std::string staging = displayable(w.staging_path, terminal);
    std::fprintf(stderr, "Modifications de %s non validees : %s !!!\n", archive.c_str(),
                 commit_reason(error));
    if (error == ESTALE) {
        // Made over an archive that is no longer there: -o recover would refuse them.
        std::fprintf(stderr, "Elles sont gardees dans %s !!!\n", staging.c_str());
        say_other_ways(w.shown_path);
        return;
    }
    std::fprintf(stderr,
                 "Elles sont gardees dans %s ; sheafmount -o rw,recover %s POINT les reprend, "
                 "et les valide au demontage !!!\n",
                 staging.c_str(), archive.c_str());
}

void say_other_ways(const std::string& shown) {
    const std::string archive = displayable(shown, is_terminal(stderr));
    std::fprintf(stderr,
                 "Sur l'archive telle qu'elle est : sheafmount -o view,replay %s POINT les "
                 "montre, en lecture seule ; sheafmount -o rw,replay %s POINT les y reprend, et "
                 "les valide au demontage ; sheafmount --drop %s les abandonne !!!\n",
                 archive.c_str(), archive.c_str(), archive.c_str());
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
    // The new file is the one served now; the old one, a link to it kept elsewhere, is free.
    (void)lock_served(w, st);
    w.original_names = std::move(names);
    return true;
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
// anything else is left in it. Whatever else is in it goes too (a file a kill left before the
// journal named it, one put there by hand): the folder is this user's alone, mode 0700.
void remove_staging(writable_state& w) {
    drop_staged(w);
    if (DIR* folder = opendir(w.staging_path.c_str())) {
        while (const struct dirent* entry = readdir(folder)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != ".." && name != "journal") {
                (void)unlinkat(dirfd(folder), entry->d_name, 0);
            }
        }
        closedir(folder);
    }
    unlink((w.staging_path + "/journal").c_str());
    rmdir(w.staging_path.c_str());
}

// The writer's status as the system's code, with the detail it keeps.
int writer_error(sheaf_writer* writer, int status) {
    sheaf_error detail{};
    sheaf_writer_error_detail(writer, &detail);
    return error_of_status(status, detail.system_error);
}

// Every change into the writer: each member of the archive as mounted that the folder no
// longer shows removed, then each file whose bytes or name changed added (in place of the
// member of its name, at the end in the order made otherwise): a staged file from the staging
// folder, held open as staging, and read by the writer when it commits, one at a time; a
// member renamed, its bytes unchanged, from the archive served, copied inside the kernel. No
// byte goes through a memory map: a file cut meanwhile fails the commit, it does not end the
// mount. 0 or the error.
int write_changes(mount_state& state, sheaf_writer* writer, int staging) {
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
    for (const auto& [index, name] : added) {
        const auto found = w.staged.find(index);
        const int status =
            found != w.staged.end()
                ? sheaf_add_file_at(writer, name.c_str(), staging, found->second.name.c_str())
                : sheaf_add_fd(writer, name.c_str(), state.archive.get(), state.nodes[index].offset,
                               state.nodes[index].present);
        if (status != SHEAF_OK) {
            return writer_error(writer, status);
        }
    }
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
    int status = SHEAF_OK;
    {
        // The lock on the archive may be waited for as long as another change holds it.
        const tree_released waiting(w);
        status = sheaf_edit_detail(w.archive_path.c_str(), w.no_wait ? SHEAF_NO_WAIT : 0, nullptr,
                                   &opened, &detail);
    }
    writer_handle writer(opened);
    int error = status == SHEAF_OK ? 0 : error_of_status(status, detail.system_error);
    // Another change may have been committed while this one waited for the lock.
    if (error == 0 && (stat(w.archive_path.c_str(), &now) != 0 || !same_archive(now, w.mounted))) {
        error = ESTALE;
    }
    const descriptor staging(
        open(w.staging_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (error == 0 && staging.get() < 0) {
        error = errno;
    }
    if (error == 0) {
        error = write_changes(state, writer.get(), staging.get());
    }
    bool began = false;
    if (error == 0) {
        // Killed from here on, the journal says that the archive may be the new one already.
        error = record(w, 'C', {});
        began = error == 0;
    }
    if (error == 0) {
        // The new archive written, whole, while the folder goes on serving the old one.
        const tree_released writing(w);
        errno = 0;
        const int committed = sheaf_commit(writer.release(), nullptr, nullptr);
        error = committed == SHEAF_OK ? 0 : error_of_status(committed, errno);
    }
    if (error != 0) {
        if (began) {
            // The archive is the old one: the journal must not read as a commit done.
            (void)record(w, 'F', {});
        }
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

// After the mount: what is staged committed, or the staging folder removed when nothing is;
// false when a commit failed (said, and what is staged kept).
bool finish_writable(mount_state& state, bool served) {
    writable_state& w = *state.writable;
    const change_hold held(w);
    if (w.view) {
        // Shown only: kept as they are, for a mount that commits them or for --drop.
        return true;
    }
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

} // namespace sheafmount
