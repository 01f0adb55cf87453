// Serving: the operations, the loop, the stop signals, and sheafmount --commit.

#include "mount.h"

namespace sheafmount {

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
    ops.ioctl = on_ioctl;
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
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::atomic<bool> finished{false};
        std::thread watcher(watch_stop_signals, std::cref(point), std::cref(finished));
        served = run_loop(session, opts);
        finished = true;
        pthread_kill(watcher.native_handle(), SIGTERM);
        watcher.join();
        // Still blocked, and never taken: a second signal, once unmounted, must not cut the
        // commit that follows; the process ends once it is done.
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
    // sheafmount -u gone (killed) must not kill the commit that its FIFO would tell of.
    if (state.reporting) {
        std::signal(SIGPIPE, SIG_IGN);
    }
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

// What is staged in the writable mount at mount_point committed now, by commit_request on its
// root folder, which the mount answers once the commit is done; false, said, when it fails.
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
    if (error == 0 && ioctl(folder.get(), commit_request) != 0) {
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

// ---- sheafmount -u ----------------------------------------------------------------------

void say_status(const mount_state& state, int status) {
    if (state.reporting) {
        const char end[2] = {'\0', static_cast<char>('0' + status)};
        (void)!write(STDERR_FILENO, end, sizeof end);
    }
}

// The FIFO that the mount at point (a real path) is asked to end its days on, opened for
// reading, in a folder of this user's alone, which is gone again once the mount has opened it;
// -1 where it cannot be had or the mount will not report (a read-only one, which has nothing
// to commit).
descriptor report_fifo(const std::string& point) {
    const char* temporary = std::getenv("TMPDIR");
    std::string folder = std::string(temporary && *temporary ? temporary : "/tmp");
    folder += "/sheafmount.XXXXXX";
    descriptor reader;
    if (!mkdtemp(folder.data())) {
        return reader;
    }
    const std::string fifo = folder + "/fin";
    report_path asked{};
    if (fifo.size() < sizeof asked.path && mkfifo(fifo.c_str(), 0600) == 0) {
        reader = descriptor(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        std::memcpy(asked.path, fifo.data(), fifo.size());
        const descriptor root(open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (reader.get() < 0 || root.get() < 0 || ioctl(root.get(), report_request, &asked) != 0) {
            reader = descriptor();
        }
        unlink(fifo.c_str());
    }
    rmdir(folder.c_str());
    return reader;
}

// What the mount wrote to the FIFO until it ended: its lines shown, its status returned; a
// mount that ended without one (killed) is said.
int hear_end(const descriptor& reader, const std::string& shown) {
    std::string said;
    char buffer[4096];
    (void)fcntl(reader.get(), F_SETFL, 0);
    for (;;) {
        const ssize_t k = read(reader.get(), buffer, sizeof buffer);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            break;
        }
        said.append(buffer, static_cast<std::size_t>(k));
    }
    if (said.size() >= 2 && said[said.size() - 2] == '\0') {
        std::fwrite(said.data(), 1, said.size() - 2, stderr);
        return said.back() == '0' ? 0 : 1;
    }
    std::fwrite(said.data(), 1, said.size(), stderr);
    std::fprintf(stderr, "Le montage %s a pris fin sans donner son etat !!!\n", shown.c_str());
    return 1;
}

int unmount_mount(const char* mount_point) {
    const std::string shown = displayable(mount_point, is_terminal(stderr));
    char* real = realpath(mount_point, nullptr);
    const std::string point = real ? real : "";
    std::free(real);
    if (point.empty() || !is_sheaf_mount(point)) {
        std::fprintf(stderr, "Le dossier %s n'est pas un montage de sheafmount !!!\n",
                     shown.c_str());
        return 1;
    }
    const descriptor reader = report_fifo(point);
    if (!unmount_as_asked(point)) {
        std::fprintf(stderr,
                     "Le point de montage %s est occupe : il reste monte, rien n'est valide "
                     "!!!\n",
                     shown.c_str());
        return 1;
    }
    return reader.get() < 0 ? 0 : hear_end(reader, shown);
}

} // namespace sheafmount
