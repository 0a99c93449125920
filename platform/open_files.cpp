// Raising the open-file limit (see platform/open_files.h).
#include "platform/open_files.h"

#include <sys/resource.h>

#include <fstream>

namespace nebix::platform {
namespace {

// The kernel refuses a soft limit above fs.nr_open, also when the hard limit is unlimited.
uint64_t SystemMaximum() {
  uint64_t value = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> value;
  return value > 0 ? value : 1048576;
}

}  // namespace

bool RaiseOpenFileLimit(TOpenFileLimit* l_Limit) {
  *l_Limit = TOpenFileLimit();
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  l_Limit->Before = limit.rlim_cur;
  l_Limit->Hard = limit.rlim_max;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(SystemMaximum()) : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
    l_Limit->Soft = limit.rlim_cur;
    return true;
  }
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    l_Limit->Soft = l_Limit->Before;
    return true;
  }
  l_Limit->Soft = wanted;
  return true;
}

}  // namespace nebix::platform
