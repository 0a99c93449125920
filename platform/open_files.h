// The process's limit of open files (RLIMIT_NOFILE): every connection, database, journal and spool
// file takes one, and a service manager's default soft limit (1024) is far below what the listener
// takes. Depends on nothing else.
#pragma once

#include <cstdint>

namespace nebix::platform {

struct TOpenFileLimit {
  uint64_t Before = 0;  // the soft limit the process was started with
  uint64_t Soft = 0;    // the soft limit now
  uint64_t Hard = 0;    // the hard limit, which only a privileged process may raise
};

// Raises the soft limit to the hard one (to the system's per-process maximum when the hard limit
// is unlimited); false when the limits cannot be read. l_Limit holds the figures either way.
bool RaiseOpenFileLimit(TOpenFileLimit* l_Limit);

}  // namespace nebix::platform
