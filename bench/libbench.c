/* The library's own costs, for bench/library.sh:
 *   libbench read ARCHIVE   every member through sheaf_read into a 1 MiB buffer
 *   libbench pread ARCHIVE  the same ranges with pread, the floor for it
 *   libbench list ARCHIVE   sheaf_open, sheaf_count and sheaf_member_at for each member */
#include "sheaf.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: libbench read|pread|list ARCHIVE\n");
        return 2;
    }
    sheaf* a = NULL;
    if (sheaf_open(argv[2], &a) != SHEAF_OK) {
        return 1;
    }
    static char buffer[1 << 20];
    unsigned long long bytes = 0;
    const int fd = open(argv[2], O_RDONLY);
    for (size_t i = 0; i < sheaf_count(a); ++i) {
        sheaf_member m;
        sheaf_member_at(a, i, &m);
        bytes += m.name[0];
        if (strcmp(argv[1], "read") == 0) {
            int64_t n;
            for (uint64_t pos = 0; (n = sheaf_read(a, i, pos, buffer, sizeof buffer)) > 0;
                 pos += (uint64_t)n) {
                bytes += (unsigned long long)n;
            }
        } else if (strcmp(argv[1], "pread") == 0) {
            for (uint64_t pos = 0; pos < m.present;) {
                const size_t k = m.present - pos < sizeof buffer ? m.present - pos : sizeof buffer;
                const ssize_t n = pread(fd, buffer, k, (off_t)(m.offset + pos));
                if (n <= 0) {
                    break;
                }
                pos += (uint64_t)n;
                bytes += (unsigned long long)n;
            }
        }
    }
    close(fd);
    sheaf_close(a);
    printf("%llu\n", bytes);
    return 0;
}
