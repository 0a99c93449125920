// The administration hooks of the control window: the certificates page, the server information
// page with the service state, and the clouds and users pages. Each is a page-server hook that acts
// only for a logged-in administrator (session value "serverlogin" = "1") on "function" requests;
// functions that change anything are taken only as POST with the session's token (header
// "X-CSRF-Token" or form field "whtoken"), so another site cannot make the browser send them.
// Every value put into a page is HTML-escaped.
// Depends on server/pages/pager.h, server/protocol/cloud_server.h and server/control/control_window.h.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "foundation/lib_base.h"
#include "server/pages/pager.h"

namespace nebix {

class TF_Control;
class TNebixServer;

// ---- service state (a flag carried across restarts by "serverstate.txt" of the config folder) ----

// Reads the file of the page server's config folder: active exactly when it starts with "1".
void LoadServerState(THtmlPager& l_Pager);
// Sets the flag and writes "1" (start) or "0" (stop); always true.
bool StartServerState(THtmlPager& l_Pager);
bool StopServerState(THtmlPager& l_Pager);
bool ServerStateActive();

// ---- the hooks ----

THttpHookFunction MakeCertificatesHook();
// l_Window takes the close and shut-down requests.
THttpHookFunction MakeServerInfoHook(TF_Control& l_Window);
THttpHookFunction MakeCloudsHook(TNebixServer& l_Cloud);

// True while the server password is the default password (first start, never changed).
bool DefaultPasswordInForce(THtmlPager& l_Pager);

namespace admin {

inline constexpr char16_t kSessionLogin[] = u"serverlogin";
inline constexpr char16_t kSessionActiveContent[] = u"activecontent";

bool LoggedIn(THttpPagerEvent& l_Event);
// True for a "function" request; its lower-cased content id in l_ID.
bool IsFunction(THttpPagerEvent& l_Event, String& l_ID);
// One function a hook serves: its lower-case id and what it does. A hook's table of these is
// both what it serves and the list of ids that need a session.
template <typename Run>
struct TFunction {
  std::u16string_view ID;
  Run* Action;
};
// The action of l_ID in l_Functions; nullptr for a function the hook does not serve.
template <typename Run, std::size_t N>
Run* FunctionOf(const TFunction<Run> (&l_Functions)[N], const String& l_ID) {
  for (const auto& f : l_Functions)
    if (f.ID == std::u16string_view(l_ID)) return f.Action;
  return nullptr;
}
// "whcontent", or the session's "activecontent" when missing or empty.
String WantedContent(THttpPagerEvent& l_Event);
// "<result>tag</result>" as text/plain.
void Answer(THttpPagerEvent& l_Event, const String& l_Tag);
// True for a POST that carries the session's token; otherwise answers "[ERROR]", tells the
// operator log and is false.
bool ChangeAllowed(THttpPagerEvent& l_Event);
// l_Html with "[l_Name]" (any case) replaced by l_Value.
String Fill(const String& l_Html, const String& l_Name, const String& l_Value);
// The same for several names at once: a value put in is never searched for another name.
String Fill(const String& l_Html, std::initializer_list<std::pair<String, String>> l_Values);

}  // namespace admin

}  // namespace nebix
