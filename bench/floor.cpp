// The least that a one-thread extractor of a well-formed group file can do, to measure unsheaf
// against. floor copy ARCHIVE: one in-kernel copy (copy_file_range) into a new file per member.
// floor write ARCHIVE: the data read in one go, then open, one write and close per member.
// floor pack OUT FILE...: OUT made of the files' bytes, one in-kernel copy a file.
// floor packsync OUT FILE...: the same, then OUT flushed to the disk (fsync).
// floor packat OUT FILE...: packsync with the data at a group file's offsets: after room for
// the count and one entry a file and the sentinel.
// No checks beyond what keeps it from crashing on the benchmark's own archives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

int pack(int argc, char** argv) {
    const int output = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (output < 0) {
        return 1;
    }
    const bool at_offsets = std::strcmp(argv[1], "packat") == 0;
    if (at_offsets && lseek(output, 2 + 22 * (argc - 3 + 1), SEEK_SET) < 0) {
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int f = open(argv[i], O_RDONLY);
        struct stat state {};
        if (f < 0 || fstat(f, &state) != 0) {
            return 1;
        }
        for (off_t remaining = state.st_size; remaining > 0;) {
            const ssize_t k = copy_file_range(f, nullptr, output, nullptr, remaining, 0);
            if (k <= 0) {
                return 1;
            }
            remaining -= k;
        }
        close(f);
    }
    if ((std::strcmp(argv[1], "packsync") == 0 || at_offsets) && fsync(output) != 0) {
        return 1;
    }
    return close(output) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && (std::strcmp(argv[1], "pack") == 0 || std::strcmp(argv[1], "packsync") == 0 ||
                      std::strcmp(argv[1], "packat") == 0)) {
        return pack(argc, argv);
    }
    if (argc != 3) {
        return 2;
    }
    const bool kernel = std::strcmp(argv[1], "copy") == 0;
    const int archive = open(argv[2], O_RDONLY);
    struct stat state {};
    if (archive < 0 || fstat(archive, &state) != 0) {
        return 1;
    }
    unsigned char count[2];
    if (pread(archive, count, 2, 0) != 2) {
        return 1;
    }
    const std::size_t n = count[0] | count[1] << 8;
    std::vector<unsigned char> entry_table(22 * n);
    if (pread(archive, entry_table.data(), entry_table.size(), 2) !=
        static_cast<ssize_t>(entry_table.size())) {
        return 1;
    }
    const auto offset_of = [&](std::size_t i) {
        const unsigned char* p = &entry_table[22 * i + 14];
        return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 |
               std::uint64_t(p[3]) << 24;
    };
    std::vector<char> contents;
    const std::uint64_t start = n ? offset_of(0) : 0;
    if (!kernel) {
        contents.resize(static_cast<std::size_t>(state.st_size) - start);
        if (pread(archive, contents.data(), contents.size(), static_cast<off_t>(start)) !=
            static_cast<ssize_t>(contents.size())) {
            return 1;
        }
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::string name(reinterpret_cast<const char*>(&entry_table[22 * i]),
                               strnlen(reinterpret_cast<const char*>(&entry_table[22 * i]), 13));
        const int f = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (f < 0) {
            return 1;
        }
        std::uint64_t remaining = offset_of(i + 1) - offset_of(i);
        if (kernel) {
            off_t from = static_cast<off_t>(offset_of(i));
            while (remaining > 0) {
                const ssize_t k = copy_file_range(archive, &from, f, nullptr, remaining, 0);
                if (k <= 0) {
                    return 1;
                }
                remaining -= static_cast<std::uint64_t>(k);
            }
        } else if (write(f, &contents[offset_of(i) - start], remaining) !=
                   static_cast<ssize_t>(remaining)) {
            return 1;
        }
        close(f);
    }
    return 0;
}
