// Several threads reading one archive handle at once, each member compared byte for byte: the
// handle is never changed once open, and reads are made at explicit offsets; the failure that
// the handle keeps is kept under a lock. The tsan preset
// runs it under ThreadSanitizer.
#include "groupbuilder.h"
#include "runtool.h"
#include "sheaf.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main() {
    std::vector<membre> membres;
    for (int i = 0; i < 64; ++i) {
        membres.push_back({"m" + std::to_string(i), aleatoire(1000 + 977 * i, i)});
    }
    const std::string octets = groupfile(membres);
    const auto dossier = dossiertemporaire();
    const std::string chemin = (dossier / "t.grp").string();
    ecrirefichier(chemin, octets);

    std::atomic<int> faux{0};
    for (const bool memoire : {false, true}) {
        sheaf* a = nullptr;
        const int ouvert = memoire ? sheaf_open_memory(octets.data(), octets.size(), &a)
                                   : sheaf_open(chemin.c_str(), &a);
        if (ouvert != SHEAF_OK) {
            std::printf("0 passed, 1 failed\n");
            return 1;
        }
        std::vector<std::thread> fils;
        for (int t = 0; t < 8; ++t) {
            fils.emplace_back([&, t] {
                for (int tour = 0; tour < 20; ++tour) {
                    for (std::size_t i = 0; i < sheaf_count(a); ++i) {
                        const std::size_t k = (i + t * 7) % sheaf_count(a);
                        sheaf_member m;
                        sheaf_member_at(a, k, &m);
                        std::string lu(m.size, '\0');
                        std::uint64_t pos = 0;
                        while (pos < m.size) {
                            const std::int64_t n = sheaf_read(a, k, pos, lu.data() + pos, 333 + t);
                            if (n <= 0) {
                                break;
                            }
                            pos += static_cast<std::uint64_t>(n);
                        }
                        if (m.name != membres[k].nom || lu != membres[k].donnees) {
                            ++faux;
                        }
                    }
                    // A failed call from every thread at once: the handle keeps one of them,
                    // whole, under its lock.
                    unsigned char octet = 0;
                    sheaf_read(a, sheaf_count(a), 0, &octet, 1);
                    sheaf_error e;
                    sheaf_error_detail(a, &e);
                    if (e.status != SHEAF_EINVAL || e.system_error != 0) {
                        ++faux;
                    }
                }
            });
        }
        for (std::thread& f : fils) {
            f.join();
        }
        sheaf_close(a);
    }
    std::filesystem::remove_all(dossier);
    std::printf("%d passed, %d failed\n", faux == 0 ? 2 : 0, faux == 0 ? 0 : 1);
    return faux == 0 ? 0 : 1;
}
