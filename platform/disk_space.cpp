// Size and free space through statvfs (see platform/disk_space.h).
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

namespace nebix::platform {

bool GetDiskSpace(const std::string& l_Path, TDiskSpace* l_Space) {
  *l_Space = TDiskSpace();
  if (l_Path.empty()) return false;
  struct statvfs sv {};
  int rc;
  // statvfs is retried when a signal interrupts it.
  do {
    rc = ::statvfs(l_Path.c_str(), &sv);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  const uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  l_Space->Total = uint64_t(sv.f_blocks) * unit;
  l_Space->Free = uint64_t(sv.f_bavail) * unit;
  // These are free blocks that unprivileged users cannot use. min keeps the subtraction from going
  // below zero. For example, bfree 100, bavail 90 and unit 4096 give 40960.
  l_Space->Reserved = (uint64_t(sv.f_bfree) - std::min<uint64_t>(sv.f_bfree, sv.f_bavail)) * unit;
  return true;
}

}  // namespace nebix::platform
