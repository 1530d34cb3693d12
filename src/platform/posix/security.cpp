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

int PosixMayFollowLink(const char* path, struct stat* outTarget) {
  struct stat link;
  if (SysLstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return 0;
  // A link that names nothing is not followed: following it would create a
  // file wherever it points.
  if (SysStat(path, outTarget) != 0) return 0;
  return link.st_uid == PosixEffectiveUser() || link.st_uid == outTarget->st_uid;
}
