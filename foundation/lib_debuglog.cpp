// The debug-log entry points (no back end attached: they do nothing), the debug message that goes
// to the operator log while the network debug switch is on, and the lock-wait window as operator-log
// lines. Depends on foundation/lib_debuglog.h, foundation/lib_base.h and platform/.
#include "foundation/lib_debuglog.h"

#include "platform/operator_log.h"

namespace nebix {

void DebugStep(const String&) {}
void DebugLog(const String&, const String&, int) {}
void DebugWarning(const String&, const String&, int) {}
void DebugError(const String&, const String&, int) {}
void DebugException(const String&, const String&, const std::exception*, bool) {}
bool DebugLogActive() { return false; }

void DebugShowMessage(const String& l_Text) {
  if (IsDebugNetwork()) platform::OperatorMessage(StringToUtf8(l_Text));
}

void DebugMessage(const String& l_Text) { DebugShowMessage(l_Text); }

void TF_LockWindow::Show() {
  if (visible_) return;
  visible_ = true;
  platform::OperatorMessage(StringToUtf8(kLockWindowLabel1));
  platform::OperatorMessage(StringToUtf8(kLockWindowLabel2));
}

void TF_LockWindow::Hide() { visible_ = false; }

TLockWait::TLockWait(platform::Env* l_Env) : env_(l_Env ? l_Env : platform::Env::Default()) {}

void TLockWait::Begin() {
  start_ms_ = env_->SteadyMillis();
  shown_ = false;
  window_.Hide();
}

void TLockWait::Poll() {
  if (!shown_ && env_->SteadyMillis() - start_ms_ > kLockWindowDelayMs) {
    window_.Show();
    shown_ = true;
  }
}

void TLockWait::End() { window_.Hide(); }

}  // namespace nebix
