// The operator log: a bounded queue drained by one writer thread, which writes each message to
// stderr and hands it to the listeners. The log object is made on first use and never destroyed,
// so messages posted while the program ends find it alive; an exit handler flushes what is queued.
// Every message is escaped as it is posted (EscapeLogText), so each one is exactly one line.
// Depends on the C++ library and POSIX write(2).
#include "platform/operator_log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace nebix::platform {
namespace {

constexpr size_t kMaxQueued = 10000;

// The length of the UTF-8 sequence at l_Text[l_At] when it is well formed (no overlong form, no
// surrogate, at most U+10FFFF); 0 otherwise.
size_t Utf8SequenceLength(std::string_view l_Text, size_t l_At) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(l_Text[i]); };
  const unsigned char lead = byte(l_At);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (l_At + length > l_Text.size()) return 0;
  if (byte(l_At + 1) < low || byte(l_At + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(l_At + i) < 0x80 || byte(l_At + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string EscapeLogText(std::string_view l_Text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(l_Text.size());
  size_t i = 0;
  while (i < l_Text.size()) {
    const unsigned char c = static_cast<unsigned char>(l_Text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(l_Text, i);
      // U+0080..U+009F are control characters too (a terminal takes some of them as commands).
      if (length == 2 && c == 0xC2 && static_cast<unsigned char>(l_Text[i + 1]) <= 0x9F) {
        out += "\\u00";
        out.push_back(kHex[(static_cast<unsigned char>(l_Text[i + 1]) >> 4) & 15]);
        out.push_back(kHex[static_cast<unsigned char>(l_Text[i + 1]) & 15]);
        i += 2;
        continue;
      }
      if (length > 0) {
        out.append(l_Text.substr(i, length));
        i += length;
        continue;
      }
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    ++i;
  }
  return out;
}

namespace {

class OperatorLog {
 public:
  OperatorLog() {
    writer_ = std::thread([this] { Run(); });
    writer_id_ = writer_.get_id();
    writer_.detach();
  }

  void Post(std::string_view text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() >= kMaxQueued) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // One message stays one line: a line break or terminal control in a client-given text must
      // not forge further lines.
      queue_.push_back(EscapeLogText(text));
      ++posted_;
    }
    wake_.notify_one();
  }

  void Flush() {
    if (std::this_thread::get_id() == writer_id_) return;  // a listener must not wait for itself
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = posted_;
    done_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return written_ >= target; });
  }

  int AddListener(OperatorListener l) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    int id = ++next_id_;
    listeners_.emplace_back(id, std::move(l));
    return id;
  }

  // Once this returns (outside a listener) the listener is not called any more.
  void RemoveListener(int id) {
    std::unique_lock<std::mutex> delivering(deliver_mutex_, std::defer_lock);
    if (std::this_thread::get_id() != writer_id_) delivering.lock();
    std::lock_guard<std::mutex> lock(listener_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
      if (it->first == id) {
        listeners_.erase(it);
        return;
      }
  }

  std::atomic<bool> to_stderr{true};
  std::atomic<uint64_t> dropped_{0};

 private:
  void Run() {
    for (;;) {
      std::string text;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        text = std::move(queue_.front());
        queue_.pop_front();
      }
      if (to_stderr.load(std::memory_order_relaxed)) WriteLine(text);
      std::lock_guard<std::mutex> delivering(deliver_mutex_);
      std::vector<std::pair<int, OperatorListener>> listeners;
      {
        std::lock_guard<std::mutex> lock(listener_mutex_);
        listeners = listeners_;
      }
      for (auto& l : listeners) {
        try {
          l.second(text);
        } catch (...) {
          // A failing listener must not end the log.
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ++written_;
      done_cv_.notify_all();
    }
  }

  static void WriteLine(const std::string& text) {
    char stamp[32] = {};
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
    std::string line = stamp + text + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t r = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      done += size_t(r);
    }
  }

  std::thread writer_;
  std::thread::id writer_id_;

  std::mutex mutex_;  // guards queue_, posted_, written_
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  uint64_t posted_ = 0;
  uint64_t written_ = 0;

  std::mutex deliver_mutex_;   // held by the writer while it calls listeners
  std::mutex listener_mutex_;  // guards listeners_, next_id_
  std::vector<std::pair<int, OperatorListener>> listeners_;
  int next_id_ = 0;
};

OperatorLog& Log() {
  static OperatorLog* log = [] {
    auto* l = new OperatorLog();  // never destroyed: see the file comment
    std::atexit([] { Log().Flush(); });
    return l;
  }();
  return *log;
}

}  // namespace

namespace {
thread_local TOperatorMessagesOnce* t_Once = nullptr;
}  // namespace

TOperatorMessagesOnce::TOperatorMessagesOnce() : outer_(t_Once == nullptr) {
  if (outer_) t_Once = this;
}

TOperatorMessagesOnce::~TOperatorMessagesOnce() {
  if (outer_) t_Once = nullptr;
}

void OperatorMessage(std::string_view text) {
  if (TOperatorMessagesOnce* once = t_Once) {
    for (const std::string& posted : once->posted_) {
      if (posted == text) return;
    }
    try {
      if (once->posted_.size() < TOperatorMessagesOnce::kMaxRemembered) once->posted_.emplace_back(text);
    } catch (...) {
      // Out of memory: posted without being remembered.
    }
  }
  Log().Post(text);
}
int AddOperatorListener(OperatorListener listener) { return Log().AddListener(std::move(listener)); }
void RemoveOperatorListener(int id) { Log().RemoveListener(id); }
void SetOperatorLogToStderr(bool on) { Log().to_stderr.store(on, std::memory_order_relaxed); }
void FlushOperatorLog() { Log().Flush(); }
uint64_t DroppedOperatorMessages() { return Log().dropped_.load(std::memory_order_relaxed); }

// ---- fault lines ----

bool TFaultLines::Failed(const std::string& l_Key, const std::string& l_Cause, const std::string& l_Line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& logged = logged_[l_Key];
    count_.store(logged_.size(), std::memory_order_relaxed);
    if (logged == l_Cause) return false;
    logged = l_Cause;
  }
  OperatorMessage(l_Line);
  return true;
}

bool TFaultLines::FailedFirst(const std::string& l_Key, const std::string& l_Cause,
                              const std::string& l_Line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!logged_.emplace(l_Key, l_Cause).second) return false;
    count_.store(logged_.size(), std::memory_order_relaxed);
  }
  OperatorMessage(l_Line);
  return true;
}

bool TFaultLines::Cleared(const std::string& l_Key, const std::string& l_Line) {
  if (Count() == 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (logged_.erase(l_Key) == 0) return false;
    count_.store(logged_.size(), std::memory_order_relaxed);
  }
  OperatorMessage(l_Line);
  return true;
}

}  // namespace nebix::platform
