// Packing files into a group file and changing one: changes are collected on a writer, checked
// as they come, and written in one step by the commit. The archive is written beside its final
// place and renamed onto it only when complete and on the disk, so that a failure or a kill
// leaves the old archive (or none) as it was.
#ifndef SHEAF_PACKING_H
#define SHEAF_PACKING_H

#include "extraction.h"
#include "sheaf.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace libsheaf {

// A member of the archive to write: a file, bytes in memory, bytes of an open descriptor, or a
// member of the archive being changed.
struct member_to_write {
    enum kind : std::uint8_t { kept, file, memory, descriptor } origin = kept;
    bool replace = false;         // it takes the place of an old member
    std::uint32_t name_start = 0; // where the name starts in path
    std::string path;             // a file's path, as given, or the member's name
    // The member name where it is not path's tail (a file's name in the ANSI code page, where
    // paths are UTF-8), held apart: 65,534 members would carry 2 MB of empty strings.
    std::unique_ptr<std::string> local_name;
    std::uint64_t size = 0;
    std::uint32_t offset = 0;             // a kept member's offset in the old archive
    std::uint32_t entry_index = 0;        // and its entry there
    const unsigned char* bytes = nullptr; // memory's bytes
    // A descriptor's bytes, or the folder a file's path is beneath: 1 + its index in
    // writer_state::sources; 0 for none (a file at its path as given).
    std::uint32_t source = 0;
    std::uint64_t start = 0;  // where a descriptor's bytes start in its file
    file_identity id;         // a file's identity when it was looked at
    std::uint64_t change = 0; // and its last change then (file_state::change)

    // The member name, NUL-terminated as both strings are: the path's last component, or
    // local_name.
    std::string_view name() const {
        return local_name ? std::string_view(*local_name)
                          : std::string_view(path).substr(name_start);
    }
};

struct removed_member {
    std::uint32_t entry_index; // in the old archive
    std::string name;
    std::uint32_t offset;
    std::uint32_t size;
};

struct writer_state {
    writer_state() = default;
    writer_state(const writer_state&) = delete;
    writer_state& operator=(const writer_state&) = delete;
    // The lock on the name goes last, once the archive is closed.
    ~writer_state() {
        old.reset();
        lock.reset();
        unlock_change(name_lock);
    }

    unique_handle lock;                // create over an existing file: that file, locked
    bool follow_links = false;         // SHEAF_DEREFERENCE
    bool skip_folders = false;         // SHEAF_SKIP_FOLDERS
    std::vector<std::string> skipped;  // the folders inside added ones that it left out
    std::string target;                // the file that changes: the path with links followed
    std::unique_ptr<read_archive> old; // the archive being changed, locked; null for create
    bool archive_exists = false;       // a file is at target (create replaces it)
    bool exclusive = false; // SHEAF_EXCLUSIVE with no file at target: the commit replaces none
    file_state archive_state;
    change_lock name_lock; // on the name target, held past the rename
    // The new archive's members, in order; in chunks, so that 65,534 of them never cost a copy
    // of the whole list as it grows.
    std::deque<member_to_write> members;
    // Folded name -> index in members; one not kept from the old archive came in with this
    // change, and another of that name is refused.
    std::unordered_map<std::string, std::size_t> by_name;
    std::vector<removed_member> removed;
    std::uint64_t sizes = 0;             // the members' sizes added up
    std::string failed_path, first_path; // sheaf_writer_failed_path, sheaf_writer_first_path
    // What the last refused call was about besides: the member name where one is known, why
    // that name is refused (SHEAF_ENAME), the limit it would pass (SHEAF_ETOOBIG).
    std::optional<std::string> failed_name;
    const char* refusal = nullptr;
    int limit = 0;
    // For a refusal past the member limit: the members the new archive would have held with the
    // refused addition, each file of a folder counted (sheaf_writer_count_asked).
    std::size_t count_asked = 0;
    unfit_finding unfit;             // why the archive to change was refused
    const stop_flag* stop = nullptr; // sheaf_edit_stop_on, sheaf_writer_stop_on
    unique_handle output;            // sheaf_create_fd: where the archive goes, as a stream
    // What sheaf_add_fd and sheaf_add_file_at read from at the commit: the writer's own
    // duplicates, one a file however many members come from it, so that a change of tens of
    // thousands of members from one folder or one archive holds two descriptors, not as many.
    std::vector<unique_handle> sources;
    std::vector<file_identity> source_ids;
};

// stop: watched while the lock is awaited, and then by the commit (sheaf_edit_stop_on).
// Each call comes to the one result; what a refusal was about besides stays on w.
result start_writer(const char* path, int flags, const stop_flag* stop,
                    std::unique_ptr<writer_state>& w);
// A new archive written to the descriptor fd as a stream (sheaf_create_fd): no lock, no name.
result start_writer_fd(int fd, int flags, std::unique_ptr<writer_state>& w);
// name: the member's name, as a file's own name is read; nullptr for the file's last component.
result add_file(writer_state& w, const char* path, const char* name = nullptr);
result add_memory(writer_state& w, const char* name, const void* bytes, std::size_t size);
result remove_members(writer_state& w, const char* name);
// sheaf_rename: the member keeps its place and its bytes under the new name.
result rename_member(writer_state& w, const char* old_name, const char* new_name);
// sheaf_add_fd: size bytes of the open descriptor d from start, read at the commit.
result add_descriptor(writer_state& w, const char* name, native_handle d, std::uint64_t start,
                      std::uint64_t size);
// sheaf_add_file_at: the file at path beneath the open folder, looked at now, read at the
// commit as add_file's are.
result add_file_at(writer_state& w, const char* name, native_handle folder, const char* path);
result commit_writer(writer_state& w, sheaf_event_fn on_event, void* context);

} // namespace libsheaf

#endif
