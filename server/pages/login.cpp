// The page server's own hook, the first of every request: the administrator's login, logout and
// password change as "function" requests, and every HTML page built from its template with the
// content placeholders and the login chapters. Depends on server/pages/pager.h and foundation/lib_string.h.
#include "foundation/lib_string.h"
#include "server/pages/pager.h"

namespace nebix {

namespace {

constexpr char16_t kSessionLogin[] = u"serverlogin";
// Passes over a page until nothing changes; a page never needs more than a few.
constexpr int kMaxPagePasses = 64;

void AnswerTag(THttpPagerEvent& l_Event, const String& l_Tag) {
  l_Event.Html = XmlTag(u"result", l_Tag);
  l_Event.HtmlType = u"text/plain";
}

}  // namespace

int THtmlPager::HttpHookFunction(THttpPagerEvent& l_Event) {
  const String type = l_Event.ContentType();
  if (type == u"function") {
    const String id = LowerCase(l_Event.ContentID(String()));
    if (id == u"serverlogin") {
      if (CheckServerPassword(l_Event.GetParam(u"whpassword", String(), false))) {
        // A new session id at every login, so an id known before cannot ride on it.
        l_Event.RenewSession();
        l_Event.SetText(kSessionLogin, u"1");
        AnswerTag(l_Event, u"[SUCCESSFUL]");
      } else {
        l_Event.SetText(kSessionLogin, String());
        AnswerTag(l_Event, u"[INVALID_PASSWORD]");
      }
    } else if (id == u"serverlogout") {
      l_Event.SetText(kSessionLogin, String());
      AnswerTag(l_Event, u"[SUCCESSFUL]");
    } else if (id == u"serverpasswordchange") {
      const bool changed = SetServerPassword(l_Event.GetParam(u"whpasswordold", String(), false),
                                             l_Event.GetParam(u"whpasswordnew", String(), false));
      AnswerTag(l_Event, changed ? u"[SUCCESSFUL]" : u"[ERROR]");
    }
  } else if (type == u"html") {
    l_Event.HtmlType = u"text/html";
    l_Event.Html = l_Event.GetContentFile(l_Event.ContentID(String()));
    String before;
    int passes = 0;
    do {
      before = l_Event.Html;
      l_Event.PrepaereContent();
      l_Event.PrepaereLogin();
    } while (l_Event.Html != before && ++passes < kMaxPagePasses);
  }
  return 0;
}

}  // namespace nebix
