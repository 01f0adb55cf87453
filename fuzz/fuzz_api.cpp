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

void echec(const char* pourquoi) {
    std::fprintf(stderr, "fuzz_api: %s\n", pourquoi);
    std::abort();
}

std::string lire(const fs::path& chemin) {
    std::ifstream flux(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
}

// sheaf_read of member i at pos, against the archive's bytes.
void litetcompare(const sheaf* a, std::size_t i, const sheaf_member& m, std::uint64_t pos,
                  const std::string& archive) {
    char tampon[256];
    const std::int64_t n = sheaf_read(a, i, pos, tampon, sizeof tampon);
    if (n < 0) {
        echec("sheaf_read failed on memory");
    }
    const std::uint64_t attendu =
        pos >= m.present ? 0 : std::min<std::uint64_t>(sizeof tampon, m.present - pos);
    if (static_cast<std::uint64_t>(n) != attendu ||
        (n > 0 && std::string(tampon, static_cast<std::size_t>(n)) !=
                      archive.substr(m.offset + pos, static_cast<std::size_t>(n)))) {
        echec("sheaf_read gave other bytes than the member's");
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
    std::multimap<std::string, std::string> entiers;
    for (std::size_t i = 0; i < sheaf_count(a); ++i) {
        sheaf_member m;
        if (sheaf_member_at(a, i, &m) != SHEAF_OK || m.present > m.size ||
            (m.present > 0 && m.offset + std::uint64_t{m.present} > size)) {
            echec("a member that lies outside the archive");
        }
        for (const std::uint64_t pos : {std::uint64_t{0}, std::uint64_t{m.present / 2},
                                        std::uint64_t{m.present}, std::uint64_t{m.size} + 1}) {
            litetcompare(a, i, m, pos, archive);
        }
        // A cut member is written with the bytes that are there.
        entiers.emplace(fs::path(m.name).lexically_normal().generic_string(),
                        m.present == 0 ? std::string() : archive.substr(m.offset, m.present));
    }

    static const fs::path racine =
        fs::temp_directory_path() / ("sheaf-fuzz-" + std::to_string(getpid()));
    const fs::path travail = racine / "w";
    for (const int drapeaux : {0, static_cast<int>(SHEAF_IN_PLACE)}) {
        fs::remove_all(racine);
        fs::create_directories(travail);
        { std::ofstream(racine / "g.grp", std::ios::binary) << archive; }
        sheaf* f = nullptr;
        if (sheaf_open((racine / "g.grp").c_str(), &f) != SHEAF_OK) {
            echec("the file does not open as the memory did");
        }
        sheaf_extract_options o{};
        const std::string dossier = travail.string();
        o.directory = dossier.c_str();
        o.flags = drapeaux;
        // Never more bytes written in all than the archive holds.
        std::uint64_t ecrits = 0;
        sheaf_extract(
            f, &o,
            [](const sheaf_event* e, void* c) {
                if (e->kind == SHEAF_EVENT_WRITTEN || e->kind == SHEAF_EVENT_TRUNCATED) {
                    *static_cast<std::uint64_t*>(c) += e->written;
                }
                return 0;
            },
            &ecrits);
        if (ecrits > size) {
            echec("extraction wrote more bytes than the archive holds");
        }
        sheaf_close(f);
        for (const auto& e : fs::directory_iterator(racine)) {
            const std::string nom = e.path().filename().string();
            if (nom != "g.grp" && nom != "w") {
                echec("a file was created outside the folder");
            }
        }
        if (lire(racine / "g.grp") != archive) {
            echec("the group file was changed");
        }
        for (const auto& e : fs::recursive_directory_iterator(travail)) {
            if (e.is_symlink() || (!e.is_regular_file() && !e.is_directory())) {
                echec("extraction created something other than a regular file");
            }
            if (drapeaux != 0 || !e.is_regular_file()) {
                continue;
            }
            const std::string nom = e.path().lexically_relative(travail).generic_string();
            const std::string octets = lire(e.path());
            bool entier = false;
            for (auto [x, y] = entiers.equal_range(nom); x != y; ++x) {
                entier = entier || x->second == octets;
            }
            if (!entier) {
                echec("a file written aside is not a whole member");
            }
        }
    }
    fs::remove_all(racine);
    sheaf_close(a);
    return 0;
}
