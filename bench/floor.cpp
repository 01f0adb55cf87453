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
    const int sortie = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (sortie < 0) {
        return 1;
    }
    const bool auxpositions = std::strcmp(argv[1], "packat") == 0;
    if (auxpositions && lseek(sortie, 2 + 22 * (argc - 3 + 1), SEEK_SET) < 0) {
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int f = open(argv[i], O_RDONLY);
        struct stat etat {};
        if (f < 0 || fstat(f, &etat) != 0) {
            return 1;
        }
        for (off_t reste = etat.st_size; reste > 0;) {
            const ssize_t k = copy_file_range(f, nullptr, sortie, nullptr, reste, 0);
            if (k <= 0) {
                return 1;
            }
            reste -= k;
        }
        close(f);
    }
    if ((std::strcmp(argv[1], "packsync") == 0 || auxpositions) && fsync(sortie) != 0) {
        return 1;
    }
    return close(sortie) == 0 ? 0 : 1;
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
    const bool noyau = std::strcmp(argv[1], "copy") == 0;
    const int groupe = open(argv[2], O_RDONLY);
    struct stat etat {};
    if (groupe < 0 || fstat(groupe, &etat) != 0) {
        return 1;
    }
    unsigned char compte[2];
    if (pread(groupe, compte, 2, 0) != 2) {
        return 1;
    }
    const std::size_t n = compte[0] | compte[1] << 8;
    std::vector<unsigned char> rep(22 * n);
    if (pread(groupe, rep.data(), rep.size(), 2) != static_cast<ssize_t>(rep.size())) {
        return 1;
    }
    const auto posi = [&](std::size_t i) {
        const unsigned char* p = &rep[22 * i + 14];
        return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 |
               std::uint64_t(p[3]) << 24;
    };
    std::vector<char> donnees;
    const std::uint64_t debut = n ? posi(0) : 0;
    if (!noyau) {
        donnees.resize(static_cast<std::size_t>(etat.st_size) - debut);
        if (pread(groupe, donnees.data(), donnees.size(), static_cast<off_t>(debut)) !=
            static_cast<ssize_t>(donnees.size())) {
            return 1;
        }
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::string nom(reinterpret_cast<const char*>(&rep[22 * i]),
                              strnlen(reinterpret_cast<const char*>(&rep[22 * i]), 13));
        const int f = open(nom.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (f < 0) {
            return 1;
        }
        std::uint64_t reste = posi(i + 1) - posi(i);
        if (noyau) {
            off_t depuis = static_cast<off_t>(posi(i));
            while (reste > 0) {
                const ssize_t k = copy_file_range(groupe, &depuis, f, nullptr, reste, 0);
                if (k <= 0) {
                    return 1;
                }
                reste -= static_cast<std::uint64_t>(k);
            }
        } else if (write(f, &donnees[posi(i) - debut], reste) != static_cast<ssize_t>(reste)) {
            return 1;
        }
        close(f);
    }
    return 0;
}
