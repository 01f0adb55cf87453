// The journal of the staging folder: each change appended as it is made, replayed by
// -o recover after a kill.

#include "mount.h"

namespace sheafmount {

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

// One change of the journal made again over an archive that it was not made over, where that
// archive differs: 0 or the error; -1 where it is to be made as over its own.
int replay_onto(mount_state& state, char kind, const std::vector<std::string>& fields) {
    std::uint32_t folder = 0;
    std::string_view name;
    const long at = fields.empty() ? -1 : node_at(state, fields[0], folder, name);
    if (kind == 'c' && at >= 0) {
        // Made anew here: the one now there gives way to it.
        if (const int error = remove_file(state, folder, name, false)) {
            return error;
        }
        return -1;
    }
    if (kind == 's' && at < 0) {
        std::uint32_t made = 0;
        return create_file(state, folder, name, fields[1], made);
    }
    if ((kind == 'u' || kind == 'r') && at < 0) {
        return 0;
    }
    return -1;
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
    // Over the archive as it is now (-o replay): a change of a name that is no longer there is
    // made as the creation of it, or has nothing left to do.
    if (w.replay) {
        if (const int lenient = replay_onto(state, kind, fields); lenient >= 0) {
            return lenient;
        }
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
    case 'C': // a commit begun
    case 'F': // and failed: the archive as it was
        return 0;
    default:
        return -1;
    }
}

// The whole journal into text; false when it cannot be read.
bool read_journal(const writable_state& w, std::string& text) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t k =
            pread(w.journal.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0) {
            return false;
        }
        if (k == 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(k));
    }
}

enum class parsed { whole, cut, unreadable };

// Each record of the journal's text given in order to on_record(kind, fields), until it
// returns false: whole, or cut where a change cut by a kill starts (cut_at), or unreadable (no
// header first, a kind of no change).
template <typename On_record>
parsed each_record(const std::string& text, std::size_t& cut_at, On_record on_record) {
    std::size_t at = 0;
    while (at < text.size()) {
        const char kind = text[at];
        const int n = fields_of(kind);
        if (n < 0 || (at == 0 && kind != 'H')) {
            return parsed::unreadable;
        }
        std::vector<std::string> fields;
        std::size_t next = at + 1;
        for (int k = 0; k < n; ++k) {
            const std::size_t end = text.find('\0', next);
            if (end == std::string::npos) {
                cut_at = at;
                return at == 0 ? parsed::unreadable : parsed::cut;
            }
            fields.push_back(text.substr(next, end - next));
            next = end + 1;
        }
        at = next;
        if (!on_record(kind, fields)) {
            break;
        }
    }
    return text.empty() ? parsed::unreadable : parsed::whole;
}

bool same_header(const writable_state& w, const std::vector<std::string>& fields) {
    const struct stat& a = w.mounted;
    return fields[0] == std::to_string(a.st_dev) && fields[1] == std::to_string(a.st_ino) &&
           fields[2] == std::to_string(a.st_size) &&
           fields[3] == std::to_string(a.st_mtim.tv_sec) &&
           fields[4] == std::to_string(a.st_mtim.tv_nsec);
}

// The changes of the journal made again over the archive mounted, which must be the one they
// were made over; a change cut by a kill, at the end, is dropped, and cut from the journal,
// so that the changes that follow are not read as its end. A file of the staging folder that
// the changes name and no later one removes must be there. missing: its name.
recovery recover(mount_state& state, std::string& missing) {
    writable_state& w = *state.writable;
    std::string text;
    if (!read_journal(w, text)) {
        return recovery::failed;
    }
    bool other = false;
    bool failed = false;
    std::size_t cut_at = 0;
    const parsed read =
        each_record(text, cut_at, [&](char kind, const std::vector<std::string>& fields) {
            if (kind == 'H') {
                other = !same_header(w, fields) && !w.replay;
                return !other;
            }
            failed = replay(state, kind, fields) != 0;
            w.changed = true;
            return !failed;
        });
    if (other) {
        return recovery::other_archive;
    }
    if (read == parsed::unreadable || failed ||
        (read == parsed::cut && ftruncate(w.journal.get(), static_cast<off_t>(cut_at)) != 0)) {
        return recovery::failed;
    }
    for (const auto& [index, staged] : w.staged) {
        if (staged.missing) {
            missing = staged.name;
            return recovery::file_missing;
        }
    }
    return recovery::done;
}

bool commit_finished(const writable_state& w) {
    std::string text;
    struct stat journal {};
    if (!read_journal(w, text) || fstat(w.journal.get(), &journal) != 0) {
        return false;
    }
    bool other = false;
    char last = 0;
    std::size_t cut_at = 0;
    const parsed read =
        each_record(text, cut_at, [&](char kind, const std::vector<std::string>& fields) {
            if (kind == 'H') {
                other = !same_header(w, fields);
            }
            last = kind;
            return true;
        });
    // Written aside once the journal said so, the new archive is no older than the journal.
    const struct timespec& made = w.mounted.st_mtim;
    const struct timespec& said = journal.st_mtim;
    return read == parsed::whole && other && last == 'C' &&
           (made.tv_sec > said.tv_sec ||
            (made.tv_sec == said.tv_sec && made.tv_nsec >= said.tv_nsec));
}

// The journal of the staging folder opened and locked: a mount that serves it holds the lock.
// false, errno set (EWOULDBLOCK for a mount that holds it), when it cannot be.
bool lock_journal(writable_state& w, int flags) {
    w.journal = descriptor(open((w.staging_path + "/journal").c_str(),
                                O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
    return w.journal.get() >= 0 && flock(w.journal.get(), LOCK_EX | LOCK_NB) == 0;
}

} // namespace sheafmount
