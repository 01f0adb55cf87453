/* Holds a file open the way an editor or a viewer does, reading it and letting others read and
 * write it but not remove or replace it, until killed: hold_open FILE. Prints "ouvert" once
 * open.
 *
 * hold_open -pipe FILE: what a stranger who knows only the file's path can do to its changes:
 * holds, as its one instance, the pipe that a lock named from the path would take: the path
 * in its \\?\ form, upper-cased, hashed. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static int hold_pipe_of(const wchar_t* path) {
    wchar_t full[32768] = L"\\\\?\\";
    wchar_t upper[32768];
    const DWORD n = GetFullPathNameW(path, 32000, full + 4, NULL);
    if (n == 0 || n >= 32000) {
        return 1;
    }
    const int length = (int)wcslen(full);
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, full, length, upper, length);
    uint64_t hash = 14695981039346656037u;
    for (int i = 0; i < length; ++i) {
        hash = (hash ^ (uint16_t)upper[i]) * 1099511628211u;
    }
    wchar_t name[64];
    swprintf(name, 64, L"\\\\.\\pipe\\sheaf-change-%016llx", (unsigned long long)hash);
    HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) {
        return 1;
    }
    puts("ouvert");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && wcscmp(argv[1], L"-pipe") == 0) {
        return hold_pipe_of(argv[2]);
    }
    if (argc != 2) {
        return 2;
    }
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        return 1;
    }
    puts("ouvert");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
