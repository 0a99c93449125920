// Size and free space of the file system that holds a path (statvfs). Depends on nothing else.
#pragma once

#include <cstdint>
#include <string>

namespace nebix::platform {

struct TDiskSpace {
  uint64_t Total = 0;     // bytes of the file system
  uint64_t Free = 0;      // bytes a normal user may still write
  uint64_t Reserved = 0;  // free bytes kept for the super-user
};

// The figures of the file system of l_Path; false (figures 0) when the path cannot be reached.
bool GetDiskSpace(const std::string& l_Path, TDiskSpace* l_Space);

}  // namespace nebix::platform
