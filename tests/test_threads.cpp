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
    std::vector<member> members;
    for (int i = 0; i < 64; ++i) {
        members.push_back({"m" + std::to_string(i), random_bytes(1000 + 977 * i, i)});
    }
    const std::string bytes = archive_bytes(members);
    const auto folder = temporary_folder();
    const std::string path = (folder / "t.grp").string();
    write_file(path, bytes);

    std::atomic<int> wrong{0};
    for (const bool in_memory : {false, true}) {
        sheaf* a = nullptr;
        const int ouvert = in_memory ? sheaf_open_memory(bytes.data(), bytes.size(), &a)
                                     : sheaf_open(path.c_str(), &a);
        if (ouvert != SHEAF_OK) {
            std::printf("0 passed, 1 failed\n");
            return 1;
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 20; ++round) {
                    for (std::size_t i = 0; i < sheaf_count(a); ++i) {
                        const std::size_t k = (i + t * 7) % sheaf_count(a);
                        sheaf_member m;
                        sheaf_member_at(a, k, &m);
                        std::string read_back(m.size, '\0');
                        std::uint64_t pos = 0;
                        while (pos < m.size) {
                            const std::int64_t n =
                                sheaf_read(a, k, pos, read_back.data() + pos, 333 + t);
                            if (n <= 0) {
                                break;
                            }
                            pos += static_cast<std::uint64_t>(n);
                        }
                        if (m.name != members[k].name || read_back != members[k].contents) {
                            ++wrong;
                        }
                    }
                    // A failed call from every thread at once: the handle keeps one of them,
                    // whole, under its lock.
                    unsigned char byte = 0;
                    sheaf_read(a, sheaf_count(a), 0, &byte, 1);
                    sheaf_error e;
                    sheaf_error_detail(a, &e);
                    if (e.status != SHEAF_EINVAL || e.system_error != 0) {
                        ++wrong;
                    }
                }
            });
        }
        for (std::thread& f : threads) {
            f.join();
        }
        sheaf_close(a);
    }
    std::filesystem::remove_all(folder);
    std::printf("%d passed, %d failed\n", wrong == 0 ? 2 : 0, wrong == 0 ? 0 : 1);
    return wrong == 0 ? 0 : 1;
}
