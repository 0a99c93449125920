// Refusals of one kind (connections, requests) logged at a bounded rate, so that a flood of them
// makes a few lines: the first at once, those that follow within kHttpRefusalLogMs as one count at
// the interval's end. Depends on platform/operator_log.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/operator_log.h"

namespace nebix {

// At most one line per this interval (and the first at once) tells of refusals of one kind.
inline constexpr int kHttpRefusalLogMs = 10000;

// Used by one thread at a time.
// Refusals of one kind, logged at a bounded rate: the first at once, those that follow within
// kHttpRefusalLogMs as one count at the interval's end. Used by one thread at a time.
class THttpRefusalLog {
 public:
  // l_What, l_WhatMany: what is refused, one and several ("Verbindung", "Verbindungen"); l_Outcome:
  // what became of it ("abgewiesen (...)").
  THttpRefusalLog(std::string l_What, std::string l_WhatMany, std::string l_Outcome)
      : what_(std::move(l_What)), what_many_(std::move(l_WhatMany)), outcome_(std::move(l_Outcome)) {}

  void Note(const std::string& l_Address, int64_t l_NowMs) {
    last_address_ = l_Address;
    if (pending_ == 0 && l_NowMs >= next_line_at_) {
      platform::OperatorMessage("HTTP: " + what_ + " von " + l_Address + " " + outcome_);
      since_ = l_NowMs;
      next_line_at_ = l_NowMs + kHttpRefusalLogMs;
      return;
    }
    ++pending_;
  }
  // Logs the count noted since the last line once its interval has passed, or at once when l_End.
  void Flush(int64_t l_NowMs, bool l_End) {
    if (pending_ == 0 || (!l_End && l_NowMs < next_line_at_)) return;
    const int64_t seconds = std::max<int64_t>(1, (l_NowMs - since_ + 999) / 1000);
    platform::OperatorMessage("HTTP: " + std::to_string(pending_) + " weitere " +
                              (pending_ == 1 ? what_ : what_many_) + " " + outcome_ + " in den letzten " +
                              std::to_string(seconds) + " s, zuletzt von " + last_address_);
    pending_ = 0;
    since_ = l_NowMs;
    next_line_at_ = l_NowMs + kHttpRefusalLogMs;
  }

 private:
  const std::string what_, what_many_, outcome_;
  int64_t pending_ = 0;  // noted since the last line
  int64_t since_ = 0;    // when the last line was logged
  int64_t next_line_at_ = INT64_MIN;
  std::string last_address_;
};

}  // namespace nebix
