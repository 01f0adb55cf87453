// Before mounting: the archive opened and looked at, and for a writable mount the staging
// folder made or taken up.

#include "mount.h"

namespace sheafmount {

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
    if (commit_finished(w)) {
        // Killed once the new archive was in place, before its staging folder was removed:
        // what it holds is committed. Removed, and made anew for this mount.
        remove_staging(w);
        return mkdir(w.staging_path.c_str(), 0700) == 0 && lock_journal(w, O_CREAT | O_EXCL) &&
               start_journal(w) == 0;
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
        say_other_ways(w.shown_path);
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

// An OFD lock (fcntl), which the library's own lock (flock) does not see, on a byte past any
// archive's end: the commits of this very mount are never held back by it, and a second mount of
// the same file through another name (a hard link), whose staging folder is another, is.
bool lock_served(writable_state& w, const struct stat& archive) {
    w.served = descriptor(open(w.archive_path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(1) << 40;
    byte.l_len = 1;
    if (w.served.get() < 0 || fstat(w.served.get(), &st) != 0 || st.st_dev != archive.st_dev ||
        st.st_ino != archive.st_ino) {
        // Not the file served (renamed over meanwhile): its commit refuses it.
        return true;
    }
    // A file system without such locks serves as if no other mount were there.
    return fcntl(w.served.get(), F_OFD_SETLK, &byte) == 0 || (errno != EAGAIN && errno != EACCES);
}

void say_served_elsewhere(const std::string& shown) {
    std::fprintf(stderr,
                 "Le fichier %s est deja monte en ecriture, sous un autre nom (un lien dur) !!!\n",
                 shown.c_str());
}

// The staging folder beside the archive: .ARCHIVE.sheafmount, or, where another user's file
// holds that name (put in a shared folder with the sticky bit, which this user may not
// remove), the first of .ARCHIVE.sheafmount.1, .2... that no one else's holds: nobody else's
// file may stop this user's mounts, and none is ever used.
std::string staging_path_for(const std::string& archive) {
    const std::size_t slash = archive.rfind('/');
    const std::string base =
        archive.substr(0, slash + 1) + "." + archive.substr(slash + 1) + ".sheafmount";
    std::string path = base;
    struct stat st {};
    for (unsigned k = 1; lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid(); ++k) {
        path = base + "." + std::to_string(k);
    }
    return path;
}

// What a writable mount needs before mounting: an archive that the user may write and that
// the folder shows whole, and a staging folder beside it; false, said, when one is missing.
bool prepare_writable(const arguments& given, const std::string& shown, const sheaf* archive,
                      mount_state& state) {
    const char* const path = given.archive;
    const char* const mount_point = given.mount_point;
    const bool recover_them = given.recover || given.view || given.replay;
    auto w = std::make_unique<writable_state>();
    w->shown_path = shown;
    w->no_wait = given.no_wait;
    w->view = given.view;
    w->replay = given.replay;
    w->commit_on_fsync = given.commit_on_fsync;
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
    w->staging_path = staging_path_for(w->archive_path);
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
        if (ws.view || ws.replay) {
            rmdir(ws.staging_path.c_str());
            std::fprintf(stderr, "Aucune modification de %s n'est gardee !!!\n", shown.c_str());
            return false;
        }
        if (lock_journal(ws, O_CREAT | O_EXCL) && start_journal(ws) == 0) {
            if (lock_served(ws, state.archive_stat)) {
                return true;
            }
            remove_staging(ws);
            say_served_elsewhere(shown);
            return false;
        }
    } else if (errno == EEXIST) {
        if (!take_staging(state, recover_them)) {
            return false;
        }
        if (lock_served(ws, state.archive_stat)) {
            return true;
        }
        say_served_elsewhere(shown);
        return false;
    }
    std::fprintf(stderr, "Le dossier %s ne peut recevoir les modifications : %s !!!\n",
                 displayable(ws.staging_path, is_terminal(stderr)).c_str(), error_reason(errno));
    rmdir(ws.staging_path.c_str());
    return false;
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
    return !(given.writable || given.view || given.replay) ||
           prepare_writable(given, displayable(given.archive, terminal), archive.get(), state);
}

int drop_changes(const char* path) {
    const bool terminal = is_terminal(stderr);
    const std::string shown = displayable(path, terminal);
    char* real = realpath(path, nullptr);
    if (!real) {
        say_access_error(shown, errno);
        return 1;
    }
    writable_state w;
    w.archive_path = real;
    std::free(real);
    w.staging_path = staging_path_for(w.archive_path);
    const std::string staging = displayable(w.staging_path, terminal);
    struct stat folder {};
    if (lstat(w.staging_path.c_str(), &folder) != 0) {
        std::fprintf(stderr, "Aucune modification de %s n'est gardee !!!\n", shown.c_str());
        return 1;
    }
    if (!S_ISDIR(folder.st_mode) || folder.st_uid != geteuid() || (folder.st_mode & 0077) != 0) {
        std::fprintf(stderr,
                     "Le dossier %s n'est pas un dossier de modifications de sheafmount a vous "
                     "seul : rien n'est abandonne !!!\n",
                     staging.c_str());
        return 1;
    }
    if (!lock_journal(w, 0) && errno != ENOENT) {
        std::fprintf(stderr,
                     "Le fichier %s est deja monte en ecriture (modifications dans %s) !!!\n",
                     shown.c_str(), staging.c_str());
        return 1;
    }
    remove_staging(w);
    if (lstat(w.staging_path.c_str(), &folder) == 0) {
        std::fprintf(stderr, "Le dossier %s ne peut etre supprime : %s !!!\n", staging.c_str(),
                     error_reason(errno));
        return 1;
    }
    return 0;
}

} // namespace sheafmount
