/* Lists the members of a group file, then prints one member's bytes to standard output.
 *   list ARCHIVE [MEMBER]
 * Built against the installed library: cc list.c $(pkg-config --cflags --libs sheaf) */
#include <sheaf.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: list ARCHIVE [MEMBER]\n");
        return 2;
    }
    sheaf* archive = NULL;
    int status = sheaf_open(argv[1], &archive);
    if (status != SHEAF_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], sheaf_strerror(status));
        return 1;
    }
    for (size_t i = 0; i < sheaf_count(archive); ++i) {
        sheaf_member member;
        sheaf_member_at(archive, i, &member);
        printf("%10u  %08X  %s\n", (unsigned)member.size, (unsigned)member.offset, member.name);
    }
    size_t index;
    if (argc > 2 && sheaf_find(archive, argv[2], &index) == SHEAF_OK) {
        char buffer[65536];
        uint64_t offset = 0;
        int64_t got;
        while ((got = sheaf_read(archive, index, offset, buffer, sizeof buffer)) > 0) {
            fwrite(buffer, 1, (size_t)got, stdout);
            offset += (uint64_t)got;
        }
        status = got < 0 ? (int)got : SHEAF_OK;
    }
    sheaf_close(archive);
    return status == SHEAF_OK ? 0 : 1;
}
