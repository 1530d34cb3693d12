// The process on POSIX: the name of its main image.
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

extern "C" {

size_t PlatformMainImageName(char* buffer, size_t capacity) {
  if (buffer == NULL || capacity == 0) return 0;
  buffer[0] = '\0';
  char image[POSIX_PATH_CAPACITY];
  ssize_t length = SysReadlink("/proc/self/exe", image, sizeof image - 1);
  if (length <= 0) return 0;
  size_t end = (size_t)length;
  image[end] = '\0';
  // An image replaced on disk while it runs reads as "<path> (deleted)".
  static const char kDeleted[] = " (deleted)";
  const size_t deletedLength = sizeof kDeleted - 1;
  if (end > deletedLength && memcmp(image + end - deletedLength, kDeleted, deletedLength) == 0) {
    end -= deletedLength;
    image[end] = '\0';
  }
  const char* slash = strrchr(image, '/');
  const char* base = slash != NULL ? slash + 1 : image;
  size_t baseLength = (size_t)(image + end - base);
  // A name cut short could pass for another, so one that does not fit is no
  // name at all.
  if (baseLength == 0 || baseLength >= capacity) return 0;
  memcpy(buffer, base, baseLength + 1);
  return baseLength;
}

const char* PlatformClientImageName(void) { return "ostracl"; }

}  // extern "C"
