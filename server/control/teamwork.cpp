// Team mode of the control window: an object that is never activated (see server/control/teamwork.h).
#include "server/control/teamwork.h"

namespace nebix {

bool TTeamwork::Start() { return true; }

bool TTeamwork::Stop() { return true; }

bool TTeamwork::CanTickUser(int64_t l_Now) const { return Active && LastTickUser + 5000 < l_Now; }

bool TTeamwork::CanTickRefresh(int64_t l_Now) const { return Active && LastTickRefresh + 10000 < l_Now; }

bool TTeamwork::CanTickData(int64_t l_Now) const { return Active && LastTickData + Delay < l_Now; }

}  // namespace nebix
