// Holds a file open as an inventory agent reading it would, again and again
// until it is killed: open, read, keep it open 200 ms, close, open again (so
// that a file laid down anew is held as well). "rw" shares reading and
// writing; "rwd" deletion as well. Prints "holding" once the file was first
// held.
#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "rw") != 0 && strcmp(argv[1], "rwd") != 0)) {
    fprintf(stderr, "usage: %s rw|rwd FILE\n", argv[0]);
    return 2;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (strcmp(argv[1], "rwd") == 0) share |= FILE_SHARE_DELETE;
  int told = 0;
  for (;;) {
    HANDLE file =
        CreateFileA(argv[2], GENERIC_READ, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
      Sleep(1);
      continue;
    }
    char buffer[4096];
    DWORD got = 0;
    ReadFile(file, buffer, sizeof buffer, &got, NULL);
    if (!told) {
      printf("holding\n");
      fflush(stdout);
      told = 1;
    }
    Sleep(200);
    CloseHandle(file);
  }
}
