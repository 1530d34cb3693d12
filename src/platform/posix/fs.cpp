// Files on POSIX: attributes, the system directory, and the helpers the
// profile code reads and writes with.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

int PosixNativePath(const char* path, char* out, size_t capacity) {
  if (out == NULL || capacity == 0) return 0;
  out[0] = '\0';
  if (path == NULL || path[0] == '\0') return 0;
  size_t length = strlen(path);
  if (length >= capacity) return 0;
  for (size_t i = 0; i < length; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  out[length] = '\0';
  return 1;
}

// The length of `target`'s folder part, its final '/' included.
size_t PosixFolderLength(const char* target) {
  const char* slash = strrchr(target, '/');
  return slash != NULL ? (size_t)(slash - target) + 1 : 0;
}

// The folder `target` lies in ("." for a bare name), into `out`, which has
// room for any path `target` can be.
void PosixFolderOf(const char* target, char* out) {
  size_t length = PosixFolderLength(target);
  if (length == 0) {
    memcpy(out, ".", 2);
  } else {
    memcpy(out, target, length);
    out[length] = '\0';
  }
}

namespace {

// One block of anonymous memory kept from read to read for files too large
// for the caller's stack buffer: fresh mappings cost a page fault per page
// every time, which for a file of some ten kilobytes outweighs all the rest
// of a profile write. A thread claims it with an atomic exchange; a thread
// that finds it taken, or a file larger than is worth keeping memory for,
// maps memory of its own for that one read.
const size_t kScratchKeepLimit = (size_t)1 << 20;
int g_scratchBusy;
char* g_scratch;
size_t g_scratchSize;

char* ClaimScratch(size_t size) {
  if (size > kScratchKeepLimit) return NULL;
  if (__atomic_exchange_n(&g_scratchBusy, 1, __ATOMIC_ACQUIRE) != 0) return NULL;
  if (g_scratchSize < size) {
    size_t grown = (size + 0xFFFF) & ~(size_t)0xFFFF;
    void* block = SysMmap(NULL, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      __atomic_store_n(&g_scratchBusy, 0, __ATOMIC_RELEASE);
      return NULL;
    }
    if (g_scratch != NULL) SysMunmap(g_scratch, g_scratchSize);
    g_scratch = static_cast<char*>(block);
    g_scratchSize = grown;
  }
  return g_scratch;
}

// Fresh memory for one read that the kept block does not serve. Faulted in
// 4 KB pages, a large block costs several times more per KB than the read
// itself; asked for as huge pages, where the system offers them, it takes one
// fault per 2 MiB and costs about what reading into kept memory does. Such a
// block is aligned and sized to whole huge pages, as the system requires
// before it uses them; where it gives none, the block is ordinary memory. A
// small file read while another thread holds the kept block gets just its
// size: a huge page would cost it more to clear than to read.
const size_t kHugePageBytes = (size_t)2 << 20;

char* MapFresh(size_t size, size_t* outMapped) {
  if (size <= kScratchKeepLimit) {
    void* block = SysMmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return NULL;
    *outMapped = size;
    return static_cast<char*>(block);
  }
  size_t rounded = (size + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  size_t spanned = rounded + kHugePageBytes;
  void* block = SysMmap(NULL, spanned, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return NULL;
  char* start = static_cast<char*>(block);
  char* aligned = reinterpret_cast<char*>(((uintptr_t)start + kHugePageBytes - 1) &
                                          ~(uintptr_t)(kHugePageBytes - 1));
  // Only the aligned part stays mapped, so that the release unmaps exactly
  // what this returns.
  if (aligned > start) SysMunmap(start, (size_t)(aligned - start));
  char* end = aligned + rounded;
  if (start + spanned > end) SysMunmap(end, (size_t)(start + spanned - end));
#if defined(MADV_HUGEPAGE)
  (void)SysMadvise(aligned, rounded, MADV_HUGEPAGE);
#endif
  *outMapped = rounded;
  return aligned;
}

}  // namespace

int PosixReadFileText(int fd, char* local, size_t localCapacity, PosixFileText* outText,
                      struct stat* outInfo) {
  outText->data = local;
  outText->length = 0;
  outText->mapped = 0;
  outText->scratch = 0;
  struct stat info;
  if (SysFstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  if (outInfo != NULL) *outInfo = info;
  if (info.st_size < 0 || (unsigned long long)info.st_size > POSIX_PROFILE_MAX_BYTES) return 0;
  size_t size = (size_t)info.st_size;
  if (size > localCapacity) {
    // Read into private memory rather than mapping the file itself: a file
    // that another program truncates while it is mapped would fault.
    char* scratch = ClaimScratch(size);
    if (scratch != NULL) {
      outText->data = scratch;
      outText->scratch = 1;
    } else {
      size_t mapped = 0;
      char* block = MapFresh(size, &mapped);
      if (block == NULL) return 0;
      outText->data = block;
      outText->mapped = mapped;
    }
  }
  // The file may shrink or grow meanwhile; what is read up to the size seen
  // is the text.
  size_t done = 0;
  while (done < size) {
    ssize_t got = SysRead(fd, outText->data + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      PosixReleaseFileText(outText);
      return 0;
    }
    if (got == 0) break;
    done += (size_t)got;
  }
  outText->length = done;
  return 1;
}

// Pieces of a size that stays in the processor's nearer caches: each is
// read, then gone through while still there. Whole larger blocks, 1 MiB and
// more, were measured to cost up to twice as much per KB, and fresh memory
// for the whole file more again, for the system clears every page first.
namespace {
const size_t kPieceBytes = 64 * 1024;
}  // namespace

size_t PosixPieceBytes(void) { return kPieceBytes; }

int PosixReadFileInPieces(int fd, size_t size, PosixPieceTaker take, void* context) {
  char* block = ClaimScratch(kPieceBytes);
  if (block == NULL) return 0;
  int ok = 1;
  size_t held = 0;
  size_t done = 0;
  for (;;) {
    const size_t room = kPieceBytes - held;
    const size_t want = size - done < room ? size - done : room;
    ssize_t got = 0;
    if (want > 0) {
      got = SysRead(fd, block + held, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ok = 0;
        break;
      }
    }
    held += (size_t)got;
    done += (size_t)got;
    // The file may shrink or grow meanwhile; what is read up to the size
    // seen is the text. Room is left after every piece but one that a
    // single line fills, so nothing to read means the end.
    const int last = got == 0 || done == size;
    size_t used = take(context, block, held, last);
    if (used == POSIX_PIECES_STOP || last) break;
    if (used == 0 && held == kPieceBytes) {
      // One line fills the whole block.
      ok = 0;
      break;
    }
    memmove(block, block + used, held - used);
    held -= used;
  }
  __atomic_store_n(&g_scratchBusy, 0, __ATOMIC_RELEASE);
  return ok;
}

void PosixReleaseFileText(PosixFileText* text) {
  if (text->mapped != 0) SysMunmap(text->data, text->mapped);
  if (text->scratch) __atomic_store_n(&g_scratchBusy, 0, __ATOMIC_RELEASE);
  text->data = NULL;
  text->length = 0;
  text->mapped = 0;
  text->scratch = 0;
}

void PosixSkipWritten(struct iovec** parts, int* count, size_t written) {
  while (*count > 0 && written >= (*parts)->iov_len) {
    written -= (*parts)->iov_len;
    ++*parts;
    --*count;
  }
  if (*count > 0) {
    (*parts)->iov_base = static_cast<char*>((*parts)->iov_base) + written;
    (*parts)->iov_len -= written;
  }
}

int PosixWriteAll(int fd, struct iovec* parts, int count) {
  while (count > 0) {
    ssize_t put = SysWritev(fd, parts, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 0;
    PosixSkipWritten(&parts, &count, (size_t)put);
  }
  return 1;
}

void PosixReleaseScratch(void) {
  if (__atomic_exchange_n(&g_scratchBusy, 1, __ATOMIC_ACQUIRE) != 0) return;
  if (g_scratch != NULL) SysMunmap(g_scratch, g_scratchSize);
  g_scratch = NULL;
  g_scratchSize = 0;
  __atomic_store_n(&g_scratchBusy, 0, __ATOMIC_RELEASE);
}

extern "C" {

uint32_t PlatformFileAttributes(const char* path) {
  char native[POSIX_PATH_CAPACITY];
  if (!PosixNativePath(path, native, sizeof native)) return PLATFORM_INVALID_ATTRIBUTES;
  struct stat info;
  if (SysStat(native, &info) != 0) return PLATFORM_INVALID_ATTRIBUTES;
  if (S_ISDIR(info.st_mode)) return PLATFORM_ATTRIBUTE_DIRECTORY;
  // Read-only when nobody may write it; a plain file otherwise.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 0x01u;
  return 0x80u;
}

uint32_t PlatformSystemDirectory(char* buffer, uint32_t capacity) {
  if (buffer == NULL || capacity == 0) return 0;
  const char* directory = getenv("KOLVANE1_SYSTEM_DIR");
  if (directory == NULL || directory[0] == '\0') directory = "/etc";
  size_t length = strlen(directory);
  if (length >= capacity) {
    buffer[0] = '\0';
    return 0;
  }
  memcpy(buffer, directory, length + 1);
  return (uint32_t)length;
}

}  // extern "C"
