/* Holds a file open the way an editor or a viewer does, reading it and letting others read and
 * write it but not remove or replace it, until killed: hold_open FILE. Prints "ouvert" once
 * open. */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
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
