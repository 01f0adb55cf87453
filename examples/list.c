/* Lists the members of a group file, then prints one member's bytes to standard output.
 *   list ARCHIVE [MEMBER]
 * Built against the installed library: cc list.c $(pkg-config --cflags --libs sheaf)
 * On Windows, with MinGW-w64 from the release zip: gcc -Iinclude list.c lib/libsheaf.dll.a */
#include <sheaf.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

/* The library takes paths in UTF-8 on Windows, but main gets its arguments in the ANSI code
 * page, where a character it lacks is lost (a path under C:\Users\Zoë, say): the arguments
 * are taken again as typed, from the wide command line. NULL on a failure. */
static char** utf8_arguments(int* argc) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    char** arguments = wide ? calloc((size_t)n + 1, sizeof *arguments) : NULL;
    for (int i = 0; arguments && i < n; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, NULL, 0, NULL, NULL);
        arguments[i] = size > 0 ? malloc((size_t)size) : NULL;
        if (!arguments[i] ||
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arguments[i], size, NULL, NULL) != size) {
            return NULL;
        }
    }
    LocalFree(wide);
    *argc = n;
    return arguments;
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    argv = utf8_arguments(&argc);
    if (!argv) {
        fprintf(stderr, "list: the command line cannot be read\n");
        return 2;
    }
#endif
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
    /* The member's name as the archive holds it (on Windows, text in the ANSI code page), from
     * the name as typed. */
    char* name = argc > 2 ? malloc(strlen(argv[2]) + 1) : NULL;
    size_t index;
    if (name && sheaf_name_from_text(argv[2], name, strlen(argv[2]) + 1) >= 0 &&
        sheaf_find(archive, name, &index) == SHEAF_OK) {
        char buffer[65536];
        uint64_t offset = 0;
        int64_t got;
        while ((got = sheaf_read(archive, index, offset, buffer, sizeof buffer)) > 0) {
            fwrite(buffer, 1, (size_t)got, stdout);
            offset += (uint64_t)got;
        }
        status = got < 0 ? (int)got : SHEAF_OK;
    }
    free(name);
    sheaf_close(archive);
    return status == SHEAF_OK ? 0 : 1;
}
