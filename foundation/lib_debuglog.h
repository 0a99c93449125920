// The debug-log entry points through which every part reports its steps, warnings, errors and
// caught exceptions under a tag naming the reporting routine; no back end is attached, so they cost
// nothing, but every call site stays so that one can be put behind them. Beside them the debug
// message (shown in the operator log only while the network debug switch is on) and the lock-wait
// notice that the native engine raises while it waits for another process's write lock: its two
// texts go to the operator log once per wait, after 5000 ms.
// Depends on foundation/lib_base.h and platform/ (operator log, Env clock).
#pragma once

#include <cstdint>
#include <exception>

#include "foundation/lib_base.h"
#include "platform/env.h"

namespace nebix {

// ---- debug-log entry points (no output) ----
void DebugStep(const String& l_Text);
void DebugLog(const String& l_Tag, const String& l_Text, int l_Level);
void DebugWarning(const String& l_Tag, const String& l_Text, int l_Level);
void DebugError(const String& l_Tag, const String& l_Text, int l_Level);
void DebugException(const String& l_Tag, const String& l_Text, const std::exception* l_Exception,
                    bool l_Flag);
// False while no back end is attached: callers may skip building their texts.
bool DebugLogActive();

// Writes the text to the operator log, only while IsDebugNetwork is on; returns at once.
void DebugShowMessage(const String& l_Text);
void DebugMessage(const String& l_Text);

// ---- the lock-wait window ----
// The window's two texts.
inline constexpr char16_t kLockWindowLabel1[] =
    u"Die Datenbank ist derzeit von einem anderen Prozess auf diesem oder einem anderen Rechner gesperrt.";
inline constexpr char16_t kLockWindowLabel2[] =
    u"Sie können fortfahren, sobald dieser Prozess abgeschlossen ist...";
inline constexpr int64_t kLockWindowDelayMs = 5000;

// The lock-wait window as operator-log lines: Show writes the two texts, Hide writes nothing.
class TF_LockWindow {
 public:
  void Show();
  void Hide();
  bool Visible() const { return visible_; }

 private:
  bool visible_ = false;
};

// The timing of one lock wait: Begin when the first try failed, Poll after every further failed
// try (shows the window once when more than 5000 ms have passed), End when the lock is taken
// (hides it). One object per wait, used by the waiting thread only.
class TLockWait {
 public:
  explicit TLockWait(platform::Env* l_Env = nullptr);
  void Begin();
  void Poll();
  void End();
  // True when the window was shown during this wait.
  bool WindowShown() const { return shown_; }

 private:
  platform::Env* env_;
  int64_t start_ms_ = 0;
  bool shown_ = false;
  TF_LockWindow window_;
};

}  // namespace nebix
