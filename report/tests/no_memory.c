/* Loaded before the C library into the report's native program by the
 * memory test: every request for more bytes than
 * KOLVANE1_TEST_NO_MEMORY_ABOVE gets none, as on a machine out of memory,
 * so that the program's way out of that is seen to run. */
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

void* malloc(size_t size) {
  static size_t limit = 0;
  if (limit == 0) {
    const char* text = getenv("KOLVANE1_TEST_NO_MEMORY_ABOVE");
    limit = text != NULL ? (size_t)strtoull(text, NULL, 10) : (size_t)-1;
  }
  return size > limit ? NULL : __libc_malloc(size);
}
