// The in-place write of a profile file on POSIX, for a file that a
// replacement would take something from.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

// Line ends that pad an in-place text up to the old length: a reader takes
// them for blank lines, which it skips.
const char kPadding[4096] = {
#define KV_PAD16 \
  '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'
#define KV_PAD256                                                                           \
  KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, \
      KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16
    KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256,
    KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256,
    KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256
#undef KV_PAD256
#undef KV_PAD16
};

// Writes `count` parts at `offset` and on, as few calls as the system takes.
int WriteVectorAt(int fd, struct iovec* parts, int count, off_t offset) {
  while (count > 0) {
    ssize_t put = SysPwritev(fd, parts, count < IOV_MAX ? count : IOV_MAX, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 0;
    offset += (off_t)put;
    PosixSkipWritten(&parts, &count, (size_t)put);
  }
  return 1;
}

}  // namespace

// Writes the new text over the old one in the file itself, so that a kill at
// any moment leaves the old text or the new one: the whole new text, padded
// with line ends up to the old length when it is shorter, goes in one write
// from the first byte (the kernel takes a kill only between pages, so a file
// of one page is written whole or not at all), is flushed, and only then is
// the file cut to the new length. A write or flush that fails puts the old
// text back, for a failed write must leave the file as it was. A cut that
// fails leaves the new text and its padding, which reads as the new text:
// the write is done. `fd` is the file the old text was read from, open for
// writing too.
int PosixWriteInPlace(int fd, const PosixFileText* oldText, PosixNewText* text) {
  size_t pad = oldText->length > text->length ? oldText->length - text->length : 0;
  const int padParts = (int)((pad + sizeof kPadding - 1) / sizeof kPadding);
  struct iovec local[PROFILE_MAX_PIECES + 16];
  const int total = text->count + padParts;
  struct iovec* parts = local;
  size_t mapped = 0;
  if (total > (int)(sizeof local / sizeof local[0])) {
    // Only when the text shrinks by more than 64 KB.
    mapped = (size_t)total * sizeof(struct iovec);
    void* block = SysMmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return 0;
    parts = static_cast<struct iovec*>(block);
  }
  memcpy(parts, text->parts, (size_t)text->count * sizeof(struct iovec));
  for (int i = 0; i < padParts; ++i) {
    size_t piece = pad < sizeof kPadding ? pad : sizeof kPadding;
    parts[text->count + i].iov_base = const_cast<char*>(kPadding);
    parts[text->count + i].iov_len = piece;
    pad -= piece;
  }
  int ok = WriteVectorAt(fd, parts, total, 0) && SysFsync(fd) == 0;
  if (mapped != 0) SysMunmap(parts, mapped);
  if (!ok) {
    struct iovec back = {oldText->data, oldText->length};
    if (WriteVectorAt(fd, &back, 1, 0)) {
      SysFtruncate(fd, (off_t)oldText->length);
      SysFsync(fd);
    }
    return 0;
  }
  if (text->length < oldText->length) SysFtruncate(fd, (off_t)text->length);
  return 1;
}
