// Which symbolic links the layer follows to the files it writes.
//
// A link in the data folder may have been planted by whoever can write
// there, to make a client that runs as another user (root, a service
// account) append to or rewrite a file of that user's elsewhere. A link is
// followed only when its owner could have written the file it names anyway:
// the link is ours, or it belongs to the owner of its target. This is the
// rule the kernel applies to links in sticky folders, made for every folder.
#include <errno.h>
#include <sys/stat.h>

#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

int PosixMayFollowLink(const char* path, struct stat* outTarget, int* outNothing) {
  *outNothing = 0;
  struct stat link;
  if (SysLstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return 0;
  const int ours = link.st_uid == PosixEffectiveUser();
  if (SysStat(path, outTarget) != 0) {
    // A link that names nothing: following it creates a file wherever it
    // points, which only a link of our own may make us do.
    if (errno != ENOENT) return 0;
    *outNothing = 1;
    return ours;
  }
  return ours || link.st_uid == outTarget->st_uid;
}
