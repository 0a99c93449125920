// The build's own name (see control_window.h): the generated header is rewritten at every build
// whose commit changed, so only this file is compiled again.
#include "build_version.h"

#include "server/control/control_window.h"

namespace nebix {

String ControlBuildText() { return Utf8ToString(VELMORA_BUILD_VERSION); }

String ControlVersionLine() { return String(kControlVersionText) + u" (Build " + ControlBuildText() + u")"; }

}  // namespace nebix
