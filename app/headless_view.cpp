// The headless control window: counter changes as operator log lines (see headless_view.h).
#include "app/headless_view.h"

#include "platform/operator_log.h"

namespace nebix {
namespace {

// Logs the label's new text when it changed and is not empty (the labels are empty before the
// first tick).
void LogWhenChanged(const String& l_Now, String& l_Before) {
  if (l_Now == l_Before) return;
  l_Before = l_Now;
  if (!l_Now.empty()) platform::OperatorMessage(StringToUtf8(l_Now));
}

}  // namespace

void THeadlessView::Show(const TControlDisplay& l_Display) {
  if (!shown_) {
    shown_ = true;
    platform::OperatorMessage(
        StringToUtf8(l_Display.PrgName + u" " + l_Display.PrgType + u" " + l_Display.PrgVersion));
    if (!l_Display.Listening.empty()) platform::OperatorMessage(StringToUtf8(l_Display.Listening));
  }
  LogWhenChanged(l_Display.ConnectionCount, connections_);
  LogWhenChanged(l_Display.UserCount, users_);
  LogWhenChanged(l_Display.ConcurrentUserCount, concurrent_users_);
}

void THeadlessView::ShowOperatorMessage(const String&) {}

}  // namespace nebix
