// The system layer on Windows. Paths come in as UTF-8 and go to the wide calls in the \\?\ form,
// so that no character is best-fitted to another and no length limit applies; member names
// come in the ANSI code page. Links are not trusted to say what they are: a folder or a
// file opened for a member must turn out, by its final path, to be where its name says.
#include "system/system.h"

#include "names.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace libsheaf {

namespace {

std::size_t piece(std::uint64_t left, std::size_t ceiling) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, ceiling));
}

// ---- Text ------------------------------------------------------------------------------------

// text in code page page as UTF-16; false when it is not valid there.
bool to_wide(std::string_view text, UINT page, std::wstring& wide) {
    wide.clear();
    if (text.empty()) {
        return true;
    }
    const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), wide.data(), n) == n;
}

std::string to_utf8(std::wstring_view wide) {
    std::string text;
    if (wide.empty()) {
        return text;
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(std::max(n, 0)));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
    return text;
}

bool starts_with(std::wstring_view text, std::wstring_view start) {
    return text.substr(0, start.size()) == start;
}

// The \\?\ form of a path given as UTF-8: made absolute first, as that form is taken as it is
// written. A path in that form already, or a device path, is kept as given. L"" for a path
// that is not UTF-8, which no call opens.
std::wstring long_path(std::string_view path) {
    std::wstring wide;
    if (!to_wide(path, CP_UTF8, wide) || wide.empty()) {
        return L"";
    }
    if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) {
        return wide;
    }
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n);
        n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size()) {
        return L"";
    }
    full.resize(n);
    // A device path spelt with '/' ("//?/C:/x", "//./C:/x") and a device name ("NUL") come
    // back as device paths, which are no server's share.
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) {
        return full;
    }
    if (starts_with(full, L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// Two paths that the system takes for one: equal but for case, as Windows folds it.
bool same_path(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Keeps the last error across a clean-up call that may set its own.
template <typename F> void keeping_error(F clean_up) {
    const DWORD error = GetLastError();
    clean_up();
    SetLastError(error);
}

// ---- Files -----------------------------------------------------------------------------------

bool file_information(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileInformationByHandle(h, &info) != 0;
}

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    file_identity id;
    id.volume = info.dwVolumeSerialNumber;
    id.file = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

// The path of an open file or folder as the system resolved it, links and aliases followed;
// volume: how the volume is named (VOLUME_NAME_DOS: its drive letter).
bool final_path(HANDLE h, std::wstring& path, DWORD volume = VOLUME_NAME_DOS) {
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD n =
        GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), volume);
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), volume);
    }
    if (n == 0 || n >= buffer.size()) {
        return false;
    }
    buffer.resize(n);
    path = buffer;
    return true;
}

// Where an open file or folder is, as the system resolved it, links and aliases followed: its
// volume, and its path from the volume's root ("\\dir\\file"). The final path where the system
// gives it; otherwise (Wine, past MAX_PATH) the name the file was opened under.
struct location {
    std::uint64_t volume = 0;
    std::wstring path;
};

bool location_of(HANDLE h, location& l) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file_information(h, info)) {
        return false;
    }
    l.volume = info.dwVolumeSerialNumber;
    std::wstring buffer(MAX_PATH, L'\0');
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_NONE;
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
    }
    if (n > 0 && n < buffer.size()) {
        l.path.assign(buffer.data(), n);
        return true;
    }
    std::vector<unsigned char> name(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    auto* name_info = reinterpret_cast<FILE_NAME_INFO*>(name.data());
    if (!GetFileInformationByHandleEx(h, FileNameInfo, name_info,
                                      static_cast<DWORD>(name.size()))) {
        return false;
    }
    l.path.assign(name_info->FileName, name_info->FileNameLength / sizeof(wchar_t));
    return true;
}

// Where the open folder is, from its final path as a drive names it (\\?\C:\dir: \dir), which
// saves asking the system for its path a second time; location_of for any other form.
bool folder_location(HANDLE h, const std::wstring& final, location& l) {
    if (final.size() < 6 || !starts_with(final, L"\\\\?\\") || final[5] != L':') {
        return location_of(h, l);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file_information(h, info)) {
        return false;
    }
    l.volume = info.dwVolumeSerialNumber;
    l.path = final.size() > 6 ? final.substr(6) : L"\\";
    return true;
}

// Whether the open file is the one at expected (a path from the root of volume), not one that
// a link or another name led to.
bool is_at(HANDLE h, const std::wstring& expected, std::uint64_t volume) {
    location l;
    return location_of(h, l) && l.volume == volume && same_path(l.path, expected);
}

// Removes the open file, which this run created: opened with DELETE access.
void delete_open(unique_handle& h) {
    FILE_DISPOSITION_INFO erase{};
    erase.DeleteFile = TRUE;
    SetFileInformationByHandle(h.get(), FileDispositionInfo, &erase, sizeof erase);
    h.reset();
}

// Marks the open file, opened with DELETE access, to be removed by the system when its last
// handle goes, however the process ends (yes), or clears the mark (no). false when the system
// refuses.
bool remove_on_close(HANDLE h, bool yes) {
    FILE_DISPOSITION_INFO erase{};
    erase.DeleteFile = yes ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &erase, sizeof erase) != 0;
}

HANDLE open_new(const std::wstring& name) {
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// A new, empty file beside target (temporary_name in names.h), its name in name; sharing: what
// others may do with it meanwhile.
bool create_temporary(const std::string& target, std::string& name, unique_handle& d,
                      DWORD sharing = 0) {
    std::random_device source;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t random = static_cast<std::uint64_t>(source()) << 32 | source();
        name = temporary_name(target, random, true);
        d.reset(CreateFileW(long_path(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, sharing,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (d.is_open()) {
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

// ---- Members' paths --------------------------------------------------------------------------

// The folder that members are opened beneath, held open: its absolute path (\\?\ form) and a
// separator, its path from its volume's root as the system resolved it, and that volume.
struct base_folder {
    unique_handle d;
    std::string path;
    std::string real;
    std::uint64_t volume = 0;
};

// The files that one extraction run has written, each with the member name it wrote it under.
struct written_files {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> names;
};

} // namespace

struct extraction_target::state {
    base_folder base;
    written_files written;
};

namespace {

// Where member name goes beneath base: its path to open, the path from the volume's root that
// the file opened there must turn out to have, and where its last component starts.
struct member_place {
    std::wstring path;             // the base's path, then relative
    std::wstring expected;         // the base's path from its volume's root, then relative
    std::size_t path_from = 0;     // where relative starts in path
    std::size_t expected_from = 0; // and in expected
    std::size_t leaf = 0;          // where the last component starts in relative
    std::wstring relative;         // the components, joined by '\\'
    std::uint64_t volume = 0;
};

// The member's components, from its name in the ANSI code page, joined by '\\' with empty ones
// and "." left out (a \\?\ path is taken as it is written); false for a name that is not text
// there. A name that the system would store under another, or take for a device, the caller
// has refused already (windows_refuses_path in names.h).
bool locate(const base_folder& base, const char* name, member_place& e) {
    std::wstring wide;
    if (!to_wide(name, CP_ACP, wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::wstring base_path, base_real;
    to_wide(base.path, CP_UTF8, base_path);
    to_wide(base.real, CP_UTF8, base_real);
    e.volume = base.volume;
    e.relative.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= wide.size(); ++i) {
        if (i < wide.size() && wide[i] != L'/' && wide[i] != L'\\') {
            continue;
        }
        const std::wstring_view component = std::wstring_view(wide).substr(start, i - start);
        start = i + 1;
        if (component.empty() || component == L".") {
            continue;
        }
        if (!e.relative.empty()) {
            e.relative += L'\\';
        }
        e.leaf = e.relative.size();
        e.relative += component;
    }
    if (e.relative.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    e.path_from = base_path.size();
    e.expected_from = base_real.size();
    e.path = base_path + e.relative;
    e.expected = base_real + e.relative;
    return true;
}

// Opens every folder on the member's path as itself, refusing a reparse point of any tag,
// anything that is not a folder, and a folder whose final path is not the one its name gives
// (a link that the system followed without saying so). The folders stay open, without delete
// sharing, until the file is open, so none can be renamed or swapped for a link meanwhile.
bool open_path_folders(const member_place& e, std::vector<unique_handle>& folders) {
    for (std::size_t i = 0; i < e.leaf; ++i) {
        if (e.relative[i] != L'\\') {
            continue;
        }
        folders.emplace_back(
            CreateFileW(e.path.substr(0, e.path_from + i).c_str(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        const HANDLE h = folders.back().get();
        if (!folders.back().is_open()) {
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!file_information(h, info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !is_at(h, e.expected.substr(0, e.expected_from + i), e.volume)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
    }
    return true;
}

// What the member's name reaches when it exists and is not the file of that name: a link of
// its own in the folder (link), which is replaced and never followed, or another file's name
// for it, an 8.3 alias (alias), which is refused.
enum class other_name { none, link, alias };

other_name which_name(HANDLE f, const member_place& e) {
    if (is_at(f, e.expected, e.volume)) {
        return other_name::none;
    }
    // The folder's listing names the entry itself: the member's own name for a link, the long
    // name of the file for an alias.
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(e.path.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        return other_name::alias;
    }
    FindClose(h);
    return same_path(found.cFileName, std::wstring_view(e.relative).substr(e.leaf))
               ? other_name::link
               : other_name::alias;
}

// A file this run may not write under this name: the group file, or one written under
// another name.
bool forbidden(const file_identity& id, const file_identity& archive_id,
               const written_files& written, const char* name) {
    if (same_file(id, archive_id)) {
        return true;
    }
    const auto entry_found = written.names.find({id.volume, id.file});
    return entry_found != written.names.end() && entry_found->second != name;
}

// Notes the file opened for member name as written by this run.
void note_written(written_files& written, HANDLE f, const char* name) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (file_information(f, info)) {
        const file_identity id = identity_of(info);
        written.names[{id.volume, id.file}] = name;
    }
}

// A new file for the member, checked to lie where its name says; removed and refused if not.
unique_handle create_member(const member_place& e) {
    unique_handle f(open_new(e.path));
    if (f.is_open() && !is_at(f.get(), e.expected, e.volume)) {
        delete_open(f);
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return f;
}

// A link as the member's name: a new file takes its place by a rename, which replaces the link
// itself. Deleting the name first would not do: Wine deletes what a host link points to.
unique_handle replace_link(const member_place& e) {
    std::string temporary;
    unique_handle f;
    // Shared for deletion, so that the rename can open it while it stays open here.
    if (!create_temporary(to_utf8(e.path), temporary, f, FILE_SHARE_DELETE)) {
        return f;
    }
    if (!MoveFileExW(long_path(temporary).c_str(), e.path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        keeping_error([&] { delete_open(f); });
    }
    return f;
}

unique_handle open_existing(const member_place& e, const file_identity& archive_id,
                            const written_files& written, const char* name) {
    unique_handle f(CreateFileW(e.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!f.is_open() || !file_information(f.get(), info)) {
        return unique_handle();
    }
    const other_name other = which_name(f.get(), e);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || other == other_name::link) {
        // A link as the last component: the link goes, its target is never written. The rename
        // that replaces it needs it closed.
        f.reset();
        return replace_link(e);
    }
    // Read-only: Windows opens it for writing for no user; Wine does for root.
    if (other == other_name::alias ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) ||
        forbidden(identity_of(info), archive_id, written, name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return unique_handle();
    }
    if (SetFilePointer(f.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !SetEndOfFile(f.get())) {
        return unique_handle();
    }
    return f;
}

// Where the folder a base names is, its path with a separator.
bool fill_real_path(HANDLE h, base_folder& base) {
    location l;
    if (!location_of(h, l)) {
        return false;
    }
    if (l.path.empty() || l.path.back() != L'\\') {
        l.path += L'\\';
    }
    base.real = to_utf8(l.path);
    base.volume = l.volume;
    return true;
}

} // namespace

path_resolution system_resolution() {
    return path_resolution::walk;
}

namespace {

// Fills base with the folder at path (nullptr: the current one), held open without delete
// sharing, so that it cannot be renamed or removed while members are written beneath it.
bool fill_base(const char* path, base_folder& base) {
    // Absolute, so that members land beneath it whatever the current folder becomes.
    const std::wstring full = long_path(path ? path : ".");
    unique_handle h(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.is_open()) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file_information(h.get(), info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !fill_real_path(h.get(), base)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    base.d = std::move(h);
    base.path = to_utf8(full);
    if (base.path.empty() || base.path.back() != '\\') {
        base.path += '\\';
    }
    return true;
}

} // namespace

extraction_target::extraction_target() = default;
extraction_target::~extraction_target() = default;

result open_extraction_target(const char* path, path_resolution, extraction_target& t) {
    auto s = std::make_unique<extraction_target::state>();
    if (!fill_base(path, s->base)) {
        return system_failure_now();
    }
    t.s = std::move(s);
    return result::success();
}

// The file opened beneath its folders, which stay open until it is.
unique_handle open_beneath(const member_place& e, const file_identity& archive_id,
                           const written_files& written, const char* name) {
    std::vector<unique_handle> folders;
    if (!open_path_folders(e, folders)) {
        return unique_handle();
    }
    unique_handle f = create_member(e);
    if (!f.is_open() &&
        (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
        f = open_existing(e, archive_id, written, name);
    }
    return f;
}

result open_member_file(extraction_target& t, const char* name, const file_identity& archive_id,
                        unique_handle& target) {
    member_place e;
    if (!locate(t.s->base, name, e)) {
        return system_failure_now();
    }
    unique_handle f = open_beneath(e, archive_id, t.s->written, name);
    if (!f.is_open()) {
        return system_failure_now();
    }
    // Whatever the name, only a file on a disk holds what is written to it.
    if (GetFileType(f.get()) != FILE_TYPE_DISK) {
        return result::system(EACCES);
    }
    note_written(t.s->written, f.get(), name);
    target = std::move(f);
    return result::success();
}

void remove_member_file(const extraction_target& t, const char* name) {
    member_place e;
    if (locate(t.s->base, name, e)) {
        keeping_error([&] { DeleteFileW(e.path.c_str()); });
    }
}

// A member's file or a new archive written aside under a temporary name beside its target.
struct aside_file::state {
    unique_handle f;       // the file being written
    std::string target;    // its path
    std::string temporary; // its temporary name, "" while it has none
    bool existed = false;  // a file had the name: the new one replaces it
    bool marked = false;   // the system removes the file when its last handle goes
};

aside_file::aside_file() = default;

aside_file::~aside_file() {
    drop_aside(*this);
}

native_handle aside_file::handle() const {
    return s ? s->f.get() : no_handle;
}

bool aside_file::existed() const {
    return s && s->existed;
}

namespace {

using aside_state = aside_file::state;

// What the name is now: a link is replaced like a file (what it points to is never opened); a
// folder, a device, an alias, the group file and a file this run wrote under another name are
// never replaced. success where the name is free or may be replaced.
result look_at_name(const member_place& e, const file_identity& archive_id,
                    const written_files& written, const char* name, bool replace, aside_state& a) {
    const unique_handle f(CreateFileW(e.path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    if (!f.is_open()) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? result::success() : system_failure_now();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = file_information(f.get(), info);
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const other_name other = link ? other_name::link : which_name(f.get(), e);
    // A read-only file is one that cannot be written, as Windows has it for every user: the
    // rename would replace it all the same, and Wine lets root write it.
    const bool writable = !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
                          !forbidden(identity_of(info), archive_id, written, name);
    const bool replaceable = known && GetFileType(f.get()) == FILE_TYPE_DISK &&
                             other != other_name::alias &&
                             !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                             (other == other_name::link || writable);
    a.existed = true;
    if (!replace) {
        return result::failure(SHEAF_EEXIST);
    }
    if (!replaceable) {
        return result::system(EACCES);
    }
    return result::success();
}

} // namespace

result open_aside(extraction_target& t, const char* name, const file_identity& archive_id,
                  bool replace, bool, aside_file& file) {
    file.s = std::make_unique<aside_state>();
    aside_state& a = *file.s;
    member_place e;
    if (!locate(t.s->base, name, e)) {
        return system_failure_now();
    }
    a.target = to_utf8(e.path);
    std::vector<unique_handle> folders;
    if (!open_path_folders(e, folders)) {
        return system_failure_now();
    }
    if (result looked = look_at_name(e, archive_id, t.s->written, name, replace, a); !looked.ok()) {
        return looked;
    }
    if (!create_temporary(a.target, a.temporary, a.f)) {
        a.temporary.clear();
        return system_failure_now();
    }
    note_written(t.s->written, a.f.get(), name);
    return result::success();
}

result name_aside(aside_file& file, bool replace) {
    aside_state& a = *file.s;
    const std::wstring temporary = long_path(a.temporary);
    result end = a.f.close();
    if (end.ok() && !MoveFileExW(temporary.c_str(), long_path(a.target).c_str(),
                                 replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        const DWORD error = GetLastError();
        end = !replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
                  ? result::failure(SHEAF_EEXIST)
                  : system_failure_now();
    }
    if (!end.ok()) {
        DeleteFileW(temporary.c_str());
    }
    a.temporary.clear();
    return end;
}

void drop_aside(aside_file& file) {
    if (!file.s) {
        return;
    }
    aside_state& a = *file.s;
    keeping_error([&] {
        a.f.reset();
        if (!a.temporary.empty()) {
            DeleteFileW(long_path(a.temporary).c_str());
        }
    });
    a.temporary.clear();
}

namespace {

// One write to a pipe or a device, made on a thread of its own: such a write waits inside the
// system for as long as the other end takes no bytes, and the one that asked for it waits for
// the thread instead, which it can stop doing. The thread has its own copy of the bytes and
// of the handle, as a write left waiting outlives the call; the last of the two to be done
// with the record frees it.
struct pending_write {
    HANDLE target = nullptr;
    std::vector<char> bytes;
    DWORD written = 0, error = 0;
    bool done = false;
    LONG users = 2;
};

void leave(pending_write* w) {
    if (InterlockedDecrement(&w->users) == 0) {
        CloseHandle(w->target);
        delete w;
    }
}

DWORD WINAPI write_on_its_own(void* context) {
    pending_write* w = static_cast<pending_write*>(context);
    w->done = WriteFile(w->target, w->bytes.data(), static_cast<DWORD>(w->bytes.size()),
                        &w->written, nullptr) != 0;
    w->error = w->done ? 0 : GetLastError();
    leave(w);
    return 0;
}

// Writes up to n bytes of p, at most a block, with written the count; SHEAF_ESTOPPED once stop
// is set, whether the write is over or not: on Windows it is cancelled, under Wine, which
// cancels no such write, it is left to its thread.
result write_watching(native_handle target, const char* p, std::size_t n, const stop_flag* stop,
                      DWORD& written) {
    auto* w = new pending_write;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, target, self, &w->target, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        delete w;
        return system_failure_now();
    }
    w->bytes.assign(p, p + piece(n, block_size));
    const HANDLE thread = CreateThread(nullptr, 64 * 1024, write_on_its_own, w, 0, nullptr);
    if (!thread) {
        const result failed = system_failure_now();
        w->users = 1;
        leave(w);
        return failed;
    }
    const unique_handle writing(thread);
    DWORD waited = WAIT_TIMEOUT;
    while ((waited = WaitForSingleObject(thread, 20)) == WAIT_TIMEOUT && *stop == 0) {
    }
    if (waited == WAIT_TIMEOUT) {
        CancelSynchronousIo(thread);
        WaitForSingleObject(thread, 100);
    }
    const bool over = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    const bool done = over && w->done;
    written = over ? w->written : 0;
    const DWORD error = over ? w->error : 0;
    leave(w);
    if (*stop != 0) {
        return result::failure(SHEAF_ESTOPPED);
    }
    if (!done) {
        SetLastError(error);
        return system_failure_now();
    }
    return result::success();
}

result write_pieces(native_handle target, const char* p, std::size_t n, const stop_flag* stop,
                    bool watched) {
    while (n > 0) {
        if (stop && *stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        DWORD written = 0;
        if (watched) {
            if (result r = write_watching(target, p, n, stop, written); !r.ok()) {
                return r;
            }
        } else if (!WriteFile(target, p, static_cast<DWORD>(piece(n, 1 << 30)), &written,
                              nullptr)) {
            return system_failure_now();
        }
        if (written == 0) {
            return system_failure_now();
        }
        p += written;
        n -= written;
    }
    return result::success();
}

} // namespace

result write_all(native_handle target, const void* bytes, std::size_t n, const stop_flag* stop) {
    // Only a pipe or a device may keep a write waiting for as long as its other end likes.
    const DWORD kind = stop && n > 0 ? GetFileType(target) : FILE_TYPE_DISK;
    return write_pieces(target, static_cast<const char*>(bytes), n, stop,
                        kind == FILE_TYPE_PIPE || kind == FILE_TYPE_CHAR);
}

result copy_range(native_handle source, std::uint64_t start, std::uint64_t size,
                  native_handle target, std::uint64_t& copied, const stop_flag* stop) {
    return copy_range_buffered(source, start, size, target, copied, stop);
}

namespace {

int to_errno(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
        // Another program holds the file open.
        return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

HANDLE open_reading(const char* path, DWORD access_wanted) {
    return CreateFileW(long_path(path).c_str(), access_wanted, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// After a rename onto target failed for want of access: another program holding target open says
// so as a sharing violation, which tells the user more.
void tell_if_busy(const std::wstring& target) {
    if (GetLastError() != ERROR_ACCESS_DENIED) {
        return;
    }
    if (unique_handle(CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr))
            .is_open()) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (GetLastError() != ERROR_SHARING_VIOLATION) {
        SetLastError(ERROR_ACCESS_DENIED);
    }
}

} // namespace

result system_failure_now() {
    return result::system(to_errno(GetLastError()));
}

result state_of_handle(native_handle d, file_state& state) {
    // A console, a pipe or a device (NUL, COM1) has no file information to give: what it is is
    // enough, no regular file, as on POSIX.
    const DWORD kind = GetFileType(d);
    if (kind == FILE_TYPE_CHAR || kind == FILE_TYPE_PIPE) {
        state = file_state{};
        return result::success();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file_information(d, info)) {
        return system_failure_now();
    }
    state = file_state{};
    state.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    state.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    state.regular = !state.folder && kind == FILE_TYPE_DISK;
    state.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    state.attributes = info.dwFileAttributes;
    state.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    state.id = identity_of(info);
    return result::success();
}

native_handle handle_of_fd(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

void discard_handle(native_handle d) {
    if (d != INVALID_HANDLE_VALUE && d != nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(d);
        SetLastError(error);
    }
}

result close_handle_checked(native_handle d) {
    return d == INVALID_HANDLE_VALUE || d == nullptr || CloseHandle(d) != 0 ? result::success()
                                                                            : system_failure_now();
}

result open_archive_file(const char* path, bool writing, unique_handle& d, file_state& state) {
    unique_handle h(open_reading(path, GENERIC_READ | (writing ? GENERIC_WRITE : 0)));
    if (!h.is_open()) {
        return system_failure_now();
    }
    unique_handle opened;
    result o = keep_if_regular(std::move(h), opened, state, false);
    // Windows lets an administrator write a read-only file, and replacing the archive would drop
    // the attribute: the user marked it so that it would not change.
    if (o.ok() && writing && (state.attributes & FILE_ATTRIBUTE_READONLY)) {
        return result::system(EACCES);
    }
    d = std::move(opened);
    return o;
}

result duplicate_handle(native_handle d, unique_handle& duplicate) {
    // What the C runtime gives for a descriptor it does not have: as a handle, it would name
    // this process itself, which DuplicateHandle duplicates.
    if (d == INVALID_HANDLE_VALUE || d == nullptr) {
        return result::system(EBADF);
    }
    const HANDLE self = GetCurrentProcess();
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(self, d, self, &h, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return system_failure_now();
    }
    duplicate.reset(h);
    return result::success();
}

result lock_file(native_handle d, bool wait) {
    // One byte far past the end of any group file (whose offsets have 32 bits), not the whole
    // file: Windows denies the bytes of a region locked so to every other handle, and readers,
    // which take no lock, would fail for as long as a change lasts. A lock of the whole file,
    // as another program may take, still covers this byte. Wine does not show it: it lets any
    // handle read a locked region.
    OVERLAPPED furthest{};
    furthest.Offset = 0xFFFFFFFEu;
    furthest.OffsetHigh = 0x7FFFFFFFu;
    if (LockFileEx(d, LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0,
                   &furthest)) {
        return result::success();
    }
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? result::failure(SHEAF_EBUSY)
                                                                      : system_failure_now();
}

namespace {

// FNV-1a over bytes, onto hash.
void mix(std::uint64_t& hash, const void* bytes, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) {
        hash = (hash ^ p[i]) * 1099511628211u;
    }
}

std::wstring pipe_name(std::uint64_t hash) {
    std::wstring name = L"\\\\.\\pipe\\sheaf-change-";
    for (int i = 15; i >= 0; --i) {
        name += L"0123456789abcdef"[(hash >> (4 * i)) & 0xF];
    }
    return name;
}

// What a change waits for before it takes the name of the lock: the file held by another
// program in a way that it cannot be read (shared for no reading) or cannot be replaced
// (shared for no deletion, as a program reading it holds it: the rename at the end would fail).
enum class name_state { found, held, failed };

// The name of the lock on changing the file that path reaches, made from what only a program
// that may read the file knows: the file's identity, size, last write and first 64 KiB. A
// pipe's name is machine-wide, and one made from the path could be taken first by anyone who
// knows the path. A new version of the file gives a new name: the change that waited on the
// old one finds so once it holds it and starts again (lock_change). For an absent file, the
// name comes from the folder it would be in, by that folder's identity, and its last component
// as the system compares names, so that every spelling of one path gives one name.
name_state change_lock_name(const std::string& path, std::wstring& name) {
    const std::wstring full = long_path(path);
    if (full.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return name_state::failed;
    }
    std::uint64_t hash = 14695981039346656037u;
    const unique_handle f(CreateFileW(full.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (f.is_open() && GetFileType(f.get()) != FILE_TYPE_DISK) {
        // A device, which no change takes: named from its path.
        mix(hash, full.data(), full.size() * sizeof(wchar_t));
        name = pipe_name(hash);
        return name_state::found;
    }
    if (f.is_open()) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!file_information(f.get(), info)) {
            return name_state::failed;
        }
        const file_identity id = identity_of(info);
        mix(hash, &id, sizeof id);
        mix(hash, &info.nFileSizeLow, sizeof info.nFileSizeLow);
        mix(hash, &info.ftLastWriteTime, sizeof info.ftLastWriteTime);
        std::vector<unsigned char> start(64 * 1024);
        std::size_t got = 0;
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !read_fully(f.get(), 0, start.data(), start.size(), got).ok()) {
            return name_state::failed;
        }
        mix(hash, start.data(), got);
        name = pipe_name(hash);
        // A folder, which no change takes, is no file to wait for.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            return name_state::found;
        }
        // Whether another program's handle would keep the new version from taking its place.
        const unique_handle deleting(CreateFileW(
            full.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return deleting.is_open() || GetLastError() != ERROR_SHARING_VIOLATION ? name_state::found
                                                                               : name_state::held;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
        return name_state::held;
    }
    if (error != ERROR_FILE_NOT_FOUND) {
        return name_state::failed;
    }
    const std::size_t leaf = full.find_last_of(L'\\');
    const unique_handle folder(CreateFileW(full.substr(0, leaf + 1).c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                           nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!folder.is_open() || !file_information(folder.get(), info)) {
        SetLastError(error);
        return name_state::failed;
    }
    const file_identity id = identity_of(info);
    mix(hash, &id, sizeof id);
    // LCMapStringW rather than CharUpperBuffW: the library needs nothing from user32.dll.
    std::wstring last = full.substr(leaf + 1);
    std::wstring upper(last.size(), L'\0');
    if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, last.data(), static_cast<int>(last.size()),
                     upper.data(),
                     static_cast<int>(upper.size())) == static_cast<int>(last.size())) {
        last = upper;
    }
    mix(hash, last.data(), last.size() * sizeof(wchar_t));
    name = pipe_name(hash);
    return name_state::found;
}

// The lock named name: the one instance that a pipe of that name may have, its security the
// default one (only this user and the system may open it). No file to leave behind, held by
// the process rather than a thread (a writer may pass from one thread to another), and freed
// by the system when the process ends, however it ends. SHEAF_EBUSY while another holds it.
result try_lock(const std::wstring& name, unique_handle& lock) {
    HANDLE pipe =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
        lock.reset(pipe);
        return result::success();
    }
    // Windows says that the name is taken as ERROR_ACCESS_DENIED, Wine as ERROR_PIPE_BUSY.
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ? result::failure(SHEAF_EBUSY)
                                                                    : system_failure_now();
}

} // namespace

// The lock is the one named from the file as it is once the lock is held: a change that took
// the name of a version since replaced starts again from the new one. A file held by another
// program so that it could not be replaced is waited for too (fails with EBUSY, a system code,
// without wait, or past five seconds without stop). A waiting change tries again at growing
// intervals, as a pipe gives no way to wait for its name, and looks at stop between tries.
result lock_change(const char* path, bool wait, const stop_flag* stop, std::string& real,
                   change_lock& lock) {
    std::wstring held; // the name of the lock in lock.given
    DWORD pause = 1, held_for = 0;
    for (;;) {
        if (stop && *stop != 0) {
            lock.given.reset();
            return result::failure(SHEAF_ESTOPPED);
        }
        real = real_path(path);
        std::wstring name;
        const name_state state = change_lock_name(real, name);
        if (state == name_state::failed) {
            lock.given.reset();
            return system_failure_now();
        }
        if (!name.empty() && name == held && state == name_state::found) {
            return result::success();
        }
        if (!name.empty() && name != held) {
            lock.given.reset();
            held.clear();
            const result taken = try_lock(name, lock.given);
            if (taken.ok()) {
                // Looked at again under the lock: what its name is made from may have changed.
                held = name;
                pause = 1;
                continue;
            }
            if (taken.status != SHEAF_EBUSY) {
                return taken;
            }
        }
        // Another change holding the lock is what a change waits for first; then another
        // program holding the file, which may be the caller itself, reading the archive: with
        // no stop to end the wait, it lasts about five seconds.
        const bool changing = !name.empty() && name != held;
        const bool held_open = state == name_state::held && !changing;
        if (!wait || (held_open && !stop && held_for >= 5000)) {
            lock.given.reset();
            return held_open ? result::system(EBUSY) : result::failure(SHEAF_EBUSY);
        }
        Sleep(pause);
        held_for = held_open ? held_for + pause : 0;
        pause = std::min<DWORD>(pause * 2, 50);
    }
}

void unlock_change(change_lock& lock) {
    lock.reached.reset();
    lock.given.reset();
}

// Through the links, by the path of the file opened: the rename then replaces the file that the
// link names, and the link stays.
std::string real_path(const std::string& path) {
    const std::wstring full = long_path(path);
    if (full.empty()) {
        return path;
    }
    const unique_handle h(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.is_open()) {
        return to_utf8(full);
    }
    // A volume with no drive letter is named by its GUID, which the calls take as well.
    std::wstring real;
    const bool found = final_path(h.get(), real) || final_path(h.get(), real, VOLUME_NAME_GUID);
    return to_utf8(found ? real : full);
}

result give_owner(native_handle, const file_state&) {
    return result::success();
}

result open_to_pack(native_handle folder, const char* path, unique_handle& d, file_state& state,
                    bool follow_link) {
    if (folder == no_handle) {
        unique_handle h(open_reading(path, GENERIC_READ));
        if (!h.is_open()) {
            return system_failure_now();
        }
        return keep_if_regular(std::move(h), d, state, true);
    }
    // Beneath a folder being packed: a reparse point is seen as itself, never followed, and
    // so is an entry that turns out to be elsewhere.
    std::wstring full, name;
    location here;
    if (!final_path(folder, full) || !to_wide(path, CP_UTF8, name) ||
        !folder_location(folder, full, here)) {
        return system_failure_now();
    }
    if (full.empty() || full.back() != L'\\') {
        full += L'\\';
    }
    full += name;
    unique_handle h(CreateFileW(
        full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    if (!h.is_open()) {
        return system_failure_now();
    }
    unique_handle opened;
    result o = keep_if_regular(std::move(h), opened, state, true);
    if (here.path.empty() || here.path.back() != L'\\') {
        here.path += L'\\';
    }
    if (o.ok() && !follow_link &&
        (state.link || !is_at(opened.get(), here.path + name, here.volume))) {
        state.link = true;
        state.regular = state.folder = false;
        return result::failure(SHEAF_EINVAL);
    }
    d = std::move(opened);
    return o;
}

result look_at(native_handle folder, const char* path, bool follow_link, file_state& state) {
    unique_handle d;
    result o = open_to_pack(folder, path, d, state, follow_link);
    // A reparse point beneath the folder is seen as itself: state says what it is.
    return o.status == SHEAF_EINVAL ? result::success() : o;
}

result read_once(native_handle source, std::uint64_t start, void* bytes, std::size_t n,
                 std::size_t& got) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(start & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(start >> 32);
    DWORD k = 0;
    got = 0;
    if (!ReadFile(source, bytes, static_cast<DWORD>(piece(n, 1 << 30)), &k, &position)) {
        return GetLastError() == ERROR_HANDLE_EOF ? result::success() : system_failure_now();
    }
    got = k;
    return result::success();
}

result list_folder(native_handle d, std::vector<std::string>& names) {
    std::wstring pattern;
    if (!final_path(d, pattern)) {
        return system_failure_now();
    }
    if (pattern.empty() || pattern.back() != L'\\') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? result::success() : system_failure_now();
    }
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(to_utf8(name));
        }
    } while (FindNextFileW(h, &found));
    const result loaded =
        GetLastError() == ERROR_NO_MORE_FILES ? result::success() : system_failure_now();
    FindClose(h);
    return loaded;
}

result create_replacement(const std::string& target, aside_file& file) {
    file.s = std::make_unique<aside_state>();
    aside_state& a = *file.s;
    // From the full path, whatever the spelling: the temporary file of "C:a.grp" goes beside it,
    // in C:'s current folder, not into this one under a name holding ':'.
    const std::wstring full = long_path(target);
    if (full.empty()) {
        return result::system(ENOENT);
    }
    // Windows renames nothing onto a read-only file, which Wine does for root: refused here
    // before anything is written, for every user.
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return result::system(EACCES);
    }
    a.target = to_utf8(full);
    if (!create_temporary(a.target, a.temporary, a.f)) {
        return system_failure_now();
    }
    // Until it takes its name, the system removes it if the process is killed.
    if (!remove_on_close(a.f.get(), true)) {
        return system_failure_now();
    }
    a.marked = true;
    return result::success();
}

namespace {

// Whether another program holds the file at path open in a way that keeps it from being
// replaced (shared for no deletion).
bool held_open(const std::wstring& path) {
    const unique_handle h(
        CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !h.is_open() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Renames temporary onto target. While another program holds target open, or a rename of it
// is under way (which Windows says as access denied), it tries again: with stop, until the
// rename can be made or stop is set (SHEAF_ESTOPPED); without, for about five seconds.
result rename_when_free(const std::wstring& temporary, const std::wstring& target, bool replace,
                        const stop_flag* stop) {
    DWORD pause = 1, waited = 0;
    for (;;) {
        if (MoveFileExW(temporary.c_str(), target.c_str(),
                        (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH)) {
            return result::success();
        }
        const DWORD error = GetLastError();
        // A rename that replaces nothing fails for a file that came meanwhile, which is then
        // the reason: Windows says so as access denied while the other program's own rename of
        // it is still under way.
        if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
                         GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)) {
            return result::failure(SHEAF_EEXIST);
        }
        const bool busy =
            error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && held_open(target));
        const bool passing = error == ERROR_ACCESS_DENIED && waited < 200;
        if (!(busy && stop) && (!(busy || passing) || waited >= 5000)) {
            SetLastError(error);
            tell_if_busy(target);
            return system_failure_now();
        }
        if (stop && *stop != 0) {
            return result::failure(SHEAF_ESTOPPED);
        }
        Sleep(pause);
        waited += pause;
        pause = std::min<DWORD>(pause * 2, 50);
    }
}

} // namespace

result install_replacement(aside_file& file, bool replace, const stop_flag* stop) {
    aside_state& a = *file.s;
    const std::wstring temporary = long_path(a.temporary);
    const std::wstring target = long_path(a.target);
    bool done = FlushFileBuffers(a.f.get()) != 0;
    // Stopped, the file written aside goes with its owner.
    if (done && stop && *stop != 0) {
        return result::failure(SHEAF_ESTOPPED);
    }
    // The mark that removes it goes only now: a kill from here to the rename is the one that
    // leaves it.
    done = done && (!a.marked || remove_on_close(a.f.get(), false));
    // The flush's own error, kept through the close, or the close's.
    done = a.f.close().ok() && done;
    result end = done ? rename_when_free(temporary, target, replace, stop) : system_failure_now();
    if (!end.ok()) {
        DeleteFileW(temporary.c_str());
    }
    a.temporary.clear();
    return end;
}

void pause_for(unsigned milliseconds) {
    Sleep(milliseconds);
}

result give_mode(native_handle d, const file_state& state) {
    // What the old archive was marked as, but for read-only (never changed: refused above).
    constexpr DWORD kept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if ((state.attributes & kept) == 0) {
        return result::success();
    }
    FILE_BASIC_INFO base{};
    if (!GetFileInformationByHandleEx(d, FileBasicInfo, &base, sizeof base)) {
        return system_failure_now();
    }
    base.FileAttributes = (base.FileAttributes & ~kept) | (state.attributes & kept);
    if (!SetFileInformationByHandle(d, FileBasicInfo, &base, sizeof base)) {
        return system_failure_now();
    }
    return result::success();
}

bool member_name_from_text(std::string_view text, std::string& name) {
    name.clear();
    std::wstring wide;
    if (!to_wide(text, CP_UTF8, wide)) {
        return false;
    }
    if (wide.empty()) {
        return true;
    }
    const UINT page = GetACP();
    const bool unicode = page == CP_UTF8;
    BOOL approximate = FALSE;
    const DWORD flags = unicode ? 0 : WC_NO_BEST_FIT_CHARS;
    const int n = WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, unicode ? nullptr : &approximate);
    if (n <= 0 || approximate) {
        return false;
    }
    name.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()), name.data(), n,
                        nullptr, unicode ? nullptr : &approximate);
    // Back again to the same text, or it was a near form after all.
    std::wstring back_again;
    if (approximate || !to_wide(name, page, back_again) || back_again != wide) {
        name.clear();
        return false;
    }
    return true;
}

// ---- Streams ---------------------------------------------------------------------------------

result create_spool(const extraction_target& t, unique_handle& spool) {
    const std::string folder = t.s ? t.s->base.path : to_utf8(long_path(".")) + "\\";
    std::random_device source;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t random = static_cast<std::uint64_t>(source()) << 32 | source();
        const std::string name = temporary_name(folder + "sheaf-spool", random, true);
        // Deleted when the last handle goes, however the process ends.
        spool.reset(CreateFileW(
            long_path(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (spool.is_open()) {
            // Its name goes at once where the system can do so (NTFS, from Windows 10): the
            // file lives on through its handle, which alone reaches it. Elsewhere, and under
            // Wine, the name stays until the handle goes.
            FILE_DISPOSITION_INFO_EX erase{};
            erase.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
            // FileDispositionInfoEx, which the headers give only to builds for Windows 10.
            const auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
            SetFileInformationByHandle(spool.get(), disposition_ex, &erase, sizeof erase);
            return result::success();
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return system_failure_now();
        }
    }
    return result::system(EEXIST);
}

result stream_output_fit(int fd) {
    // A console, not any character device: NUL is one too, and takes an archive as well as a
    // file does.
    DWORD mode = 0;
    if (GetConsoleMode(handle_of_fd(fd), &mode)) {
        return result::failure(SHEAF_EINVAL);
    }
    // An archive's bytes as they are: no CR before each LF.
    _setmode(fd, _O_BINARY);
    return result::success();
}

} // namespace libsheaf
