// The control window's team-mode object. It keeps its settings and three tick stamps, but nothing in
// the program switches it on, so its timer never stores a stamp and Start and Stop do nothing.
// Depends on foundation/lib_base.h only.
#pragma once

#include <cstdint>

#include "foundation/lib_base.h"

namespace nebix {

class TTeamwork {
 public:
  TTeamwork() = default;

  // Both answer true and do nothing.
  bool Start();
  bool Stop();

  // True when active and the stamp plus its pause (5000 ms, 10000 ms, Delay) lies before l_Now
  // (milliseconds of the program clock).
  bool CanTickUser(int64_t l_Now) const;
  bool CanTickRefresh(int64_t l_Now) const;
  bool CanTickData(int64_t l_Now) const;

  bool Active = false;
  int32_t Mode = 0;
  String Host;
  String Version;
  String LocalUrl;
  int32_t Delay = 0;
  int64_t LastTickUser = 0;
  int64_t LastTickRefresh = 0;
  int64_t LastTickData = 0;
  String SID;
};

}  // namespace nebix
