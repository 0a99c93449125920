// The operator log: where the system's message boxes and operator notices go on a server without a
// desktop. A message is queued and written by a background thread to stderr (one line, with time)
// and handed to every subscribed listener (the control window subscribes when it is shown). Posting
// never blocks the calling thread: when the queue is full the message is dropped and counted.
// Texts are passed through unchanged, except that control characters are escaped (EscapeLogText),
// so a message is always one line. Depends on the C++ library only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nebix::platform {

// The text as it is logged: CR, LF and TAB become "\r", "\n", "\t"; other control characters
// and bytes that are not well-formed UTF-8 become "\xNN" (U+0080..U+009F: "\u00NN"); everything
// else (umlauts and other UTF-8 text, backslashes) stays as it is.
std::string EscapeLogText(std::string_view text);

// Posts one message (UTF-8), escaped as above. Safe from any thread; returns at once.
void OperatorMessage(std::string_view text);

// While an object lives, a message that its thread posted already under it is left out: for work
// that is tried again (an opening) and would otherwise say the same thing once per try. Messages
// still go out at once. Inside another such object it leaves the work to that one. It remembers
// kMaxRemembered texts; further ones are posted every time.
class TOperatorMessagesOnce {
 public:
  static constexpr size_t kMaxRemembered = 100;
  TOperatorMessagesOnce();
  ~TOperatorMessagesOnce();
  TOperatorMessagesOnce(const TOperatorMessagesOnce&) = delete;
  TOperatorMessagesOnce& operator=(const TOperatorMessagesOnce&) = delete;

 private:
  friend void OperatorMessage(std::string_view text);
  bool outer_;  // this object is the thread's first
  std::vector<std::string> posted_;
};

// Lines about a fault of one thing (a database, a connection file) that may repeat with every
// request: each cause is logged once per key until the key is cleared, and clearing logs one line
// when a cause was logged. Any thread.
class TFaultLines {
 public:
  // Logs l_Line unless l_Cause is what was logged last for l_Key; true when it logged.
  bool Failed(const std::string& l_Key, const std::string& l_Cause, const std::string& l_Line);
  // Logs l_Line with l_Cause only when no cause is logged for l_Key; true when it logged.
  bool FailedFirst(const std::string& l_Key, const std::string& l_Cause, const std::string& l_Line);
  // Forgets l_Key's cause and logs l_Line when one was logged; true when it logged.
  bool Cleared(const std::string& l_Key, const std::string& l_Line);
  // How many keys have a cause logged (no lock: a success while none costs nothing).
  size_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> logged_;  // cause by key; guarded by mutex_
  std::atomic<size_t> count_{0};               // logged_.size(), written under mutex_
};

// A listener receives each message on the log's writer thread, in order; it must not post to the
// operator log itself. Returns an id for RemoveOperatorListener.
using OperatorListener = std::function<void(const std::string& text)>;
int AddOperatorListener(OperatorListener listener);
void RemoveOperatorListener(int id);

// Turns writing to stderr on or off (on at start); listeners are called either way.
void SetOperatorLogToStderr(bool on);

// Waits until every message posted before the call was written and handed to the listeners
// (for tests and for the end of the program). Must not be called from a listener.
void FlushOperatorLog();

// Messages dropped because the queue was full.
uint64_t DroppedOperatorMessages();

}  // namespace nebix::platform
