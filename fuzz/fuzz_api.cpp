// The library's interface on arbitrary group files: every member read through sheaf_read at
// its start, middle, end and past it and compared with the bytes it stands for; the check; and
// an extraction of every member into a fresh folder, in place and aside, after which nothing
// may appear outside that folder, the archive is untouched and every file written aside holds
// exactly the bytes of a member of its name (those present, for a cut one).
#include "sheaf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void fail(const char* why) {
    std::fprintf(stderr, "fuzz_api: %s\n", why);
    std::abort();
}

std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// sheaf_read of member i at pos, against the archive's bytes.
void read_and_compare(const sheaf* a, std::size_t i, const sheaf_member& m, std::uint64_t pos,
                      const std::string& archive) {
    char buffer[256];
    const std::int64_t n = sheaf_read(a, i, pos, buffer, sizeof buffer);
    if (n < 0) {
        fail("sheaf_read failed on memory");
    }
    const std::uint64_t expected =
        pos >= m.present ? 0 : std::min<std::uint64_t>(sizeof buffer, m.present - pos);
    if (static_cast<std::uint64_t>(n) != expected ||
        (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) !=
                      archive.substr(m.offset + pos, static_cast<std::size_t>(n)))) {
        fail("sheaf_read gave other bytes than the member's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string archive(reinterpret_cast<const char*>(data), size);
    sheaf_check_memory(archive.data(), archive.size(), nullptr, nullptr);
    sheaf* a = nullptr;
    if (sheaf_open_memory(archive.data(), archive.size(), &a) != SHEAF_OK) {
        return 0;
    }
    std::multimap<std::string, std::string> whole_members;
    for (std::size_t i = 0; i < sheaf_count(a); ++i) {
        sheaf_member m;
        if (sheaf_member_at(a, i, &m) != SHEAF_OK || m.present > m.size ||
            (m.present > 0 && m.offset + std::uint64_t{m.present} > size)) {
            fail("a member that lies outside the archive");
        }
        for (const std::uint64_t pos : {std::uint64_t{0}, std::uint64_t{m.present / 2},
                                        std::uint64_t{m.present}, std::uint64_t{m.size} + 1}) {
            read_and_compare(a, i, m, pos, archive);
        }
        // A cut member is written with the bytes that are there.
        whole_members.emplace(fs::path(m.name).lexically_normal().generic_string(),
                              m.present == 0 ? std::string() : archive.substr(m.offset, m.present));
    }

    static const fs::path root =
        fs::temp_directory_path() / ("sheaf-fuzz-" + std::to_string(getpid()));
    const fs::path work = root / "w";
    for (const int flags : {0, static_cast<int>(SHEAF_IN_PLACE)}) {
        fs::remove_all(root);
        fs::create_directories(work);
        { std::ofstream(root / "g.grp", std::ios::binary) << archive; }
        sheaf* f = nullptr;
        if (sheaf_open((root / "g.grp").c_str(), &f) != SHEAF_OK) {
            fail("the file does not open as the memory did");
        }
        sheaf_extract_options o{};
        const std::string folder = work.string();
        o.directory = folder.c_str();
        o.flags = flags;
        // Never more bytes written in all than the archive holds.
        std::uint64_t written = 0;
        const int status = sheaf_extract(
            f, &o,
            [](const sheaf_event* e, void* c) {
                if (e->kind == SHEAF_EVENT_WRITTEN || e->kind == SHEAF_EVENT_TRUNCATED) {
                    *static_cast<std::uint64_t*>(c) += e->written;
                }
                return 0;
            },
            &written);
        if (written > size) {
            fail("extraction wrote more bytes than the archive holds");
        }
        // The handle keeps what the call that failed was about, and nothing where none did.
        sheaf_error e;
        sheaf_error_detail(f, &e);
        if (e.status != (status < 0 ? status : SHEAF_OK) ||
            (e.status != SHEAF_ESYSTEM && e.system_error != 0)) {
            fail("the handle keeps another failure than its call's");
        }
        sheaf_close(f);
        for (const auto& e : fs::directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            if (name != "g.grp" && name != "w") {
                fail("a file was created outside the folder");
            }
        }
        if (read_file(root / "g.grp") != archive) {
            fail("the group file was changed");
        }
        for (const auto& e : fs::recursive_directory_iterator(work)) {
            if (e.is_symlink() || (!e.is_regular_file() && !e.is_directory())) {
                fail("extraction created something other than a regular file");
            }
            if (flags != 0 || !e.is_regular_file()) {
                continue;
            }
            const std::string name = e.path().lexically_relative(work).generic_string();
            const std::string bytes = read_file(e.path());
            bool whole = false;
            for (auto [x, y] = whole_members.equal_range(name); x != y; ++x) {
                whole = whole || x->second == bytes;
            }
            if (!whole) {
                fail("a file written aside is not a whole member");
            }
        }
    }
    fs::remove_all(root);
    sheaf_close(a);
    return 0;
}
