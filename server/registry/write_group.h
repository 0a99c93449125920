// Small writes of many clients to one database, run in shared turns. The thread that takes the
// database's write turn also runs the writes that queued for it meanwhile, each with its own
// result, before it gives the turn back: under load one turn (one wait for the lock, one check of
// the file's state) serves a group of writes, and the turn is not handed from thread to thread
// once per write. A lone write runs in a turn of its own, as it always did. Each queued thread
// sleeps until its write has run (or until it leads the next turn) and then answers its client
// itself. A turn's writes are made durable once for all of them (Finish), while the next turn
// already writes; a failure there fails every write of the turn. Depends on the C++ library,
// Linux futexes and foundation/lib_wait_hint.h.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/lib_wait_hint.h"

namespace nebix {

class TWriteGroup {
 public:
  using Clock = std::chrono::steady_clock;

  // A turn takes at most this many writes, and takes no further write once kMaxTurn has passed
  // since it began (both are checked before each write), so that readers and other writers queued
  // for the lock wait no longer than one such turn.
  static constexpr int kMaxWrites = 64;
  static constexpr std::chrono::milliseconds kMaxTurn{20};

  // One write waiting for a turn; lives on its thread's stack until Run returns.
  struct TWrite {
    int32_t Connection = -1;
    // For taking the turn when this write leads, and for waiting in the queue: a write still
    // queued then gives up, unless its turn says the way is still moving.
    Clock::time_point Deadline;
    void (*Work)(void*) noexcept = nullptr;  // runs the write inside a turn
    void* Arg = nullptr;
    std::atomic<uint32_t> State{kQueued};
    enum : uint32_t { kQueued, kDone, kLead, kAlone };
    // Set by the turn that ran it, before State: how it went, and the writes of the same turn
    // whose threads this one wakes (a tree, so that no thread wakes many).
    uint32_t Outcome = kQueued;
    // Set with Outcome: false when the turn's Finish said that its writes are not durable.
    bool Durable = true;
    TWrite* Wakes[2] = {nullptr, nullptr};
  };

  // How a turn is taken, which writes it may run, and how it is given back.
  class TTurn {
   public:
    virtual ~TTurn() = default;
    // Takes the turn for l_Leader (waiting until its deadline at most); true when taken.
    virtual bool Take(const TWrite& l_Leader) = 0;
    // Whether the turn taken may run l_Write (say, no other connection's transaction is open).
    virtual bool MayRun(const TWrite& l_Write) = 0;
    virtual void Give() = 0;
    // Runs after Give and after the next turn was led, before the writes' threads wake: makes the
    // turn's writes durable (so that the next turn writes meanwhile). False when they are not.
    virtual bool Finish() { return true; }
    // Whether a write queued past its deadline waits on: the holders ahead of it still come and go.
    virtual bool Moving() { return false; }
    virtual Clock::time_point Now() { return Clock::now(); }
  };

  enum class TResult {
    kDone,    // the write ran
    kNoTurn,  // the turn could not be taken, or not by the write's deadline: the write did not run
    kAlone,   // the turn could not run it: it did not run, the caller runs it its own way
  };

  // Writes queued and not yet taken into a turn (for tests).
  size_t Queued() {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
  }

  // Runs l_Write in a turn: this thread's, taken through l_Turn, or one that another thread holds.
  TResult Run(TWrite& l_Write, TTurn& l_Turn) {
    // Whether it leads or waits, the write waits for a sync that other writes share: the thread's
    // pool lends another thread to the writes that come meanwhile.
    AnnounceBlockingWait();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(&l_Write);
      if (!leading_) {
        leading_ = true;
        l_Write.State.store(TWrite::kLead, std::memory_order_relaxed);
      }
    }
    uint32_t state;
    bool patient = false;  // taken into a turn: that turn is bounded, the wait ends with it
    while ((state = l_Write.State.load(std::memory_order_acquire)) == TWrite::kQueued) {
      if (patient) {
        Sleep(l_Write, nullptr);
        continue;
      }
      const auto now = Clock::now();
      if (now < l_Write.Deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(l_Write.Deadline - now);
        timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        Sleep(l_Write, &wait);
        continue;
      }
      if (l_Turn.Moving()) {
        timespec wait{0, 100000000};
        Sleep(l_Write, &wait);
        continue;
      }
      std::lock_guard<std::mutex> guard(mutex_);
      if (l_Write.State.load(std::memory_order_relaxed) != TWrite::kQueued) continue;
      const auto it = std::find(queue_.begin(), queue_.end(), &l_Write);
      if (it == queue_.end()) {
        patient = true;
        continue;
      }
      queue_.erase(it);
      return TResult::kNoTurn;
    }
    if (state == TWrite::kLead) return Lead(l_Write, l_Turn);
    Release(l_Write.Wakes);
    return state == TWrite::kDone ? TResult::kDone : TResult::kAlone;
  }

 private:
  TResult Lead(TWrite& l_Leader, TTurn& l_Turn) {
    // Threads whose writes ran are woken once the turn is given back: waking one costs more than
    // many a write, and the turn is not held for it. Room is made before the turn is taken, so
    // that nothing allocates while it is held.
    std::vector<TWrite*> finished;
    bool taken = false;
    try {
      finished.reserve(kMaxWrites);
      taken = l_Turn.Take(l_Leader);
    } catch (...) {
      // Not taken: the queue must move on all the same.
    }
    if (!taken) {
      std::lock_guard<std::mutex> guard(mutex_);
      const auto it = std::find(queue_.begin(), queue_.end(), &l_Leader);
      if (it != queue_.end()) queue_.erase(it);
      PassLeadLocked();
      return TResult::kNoTurn;
    }
    // Whatever throws from here on, the turn is given back and the next turn led.
    try {
      const auto start = l_Turn.Now();
      for (int taken_writes = 0;; ++taken_writes) {
        // The leader's own write is the first in the queue and always runs.
        if (taken_writes > 0 && (taken_writes >= kMaxWrites || l_Turn.Now() - start >= kMaxTurn)) break;
        TWrite* write;
        {
          std::lock_guard<std::mutex> guard(mutex_);
          if (queue_.empty()) break;
          write = queue_.front();
          queue_.pop_front();
        }
        uint32_t outcome = TWrite::kAlone;
        bool may = false;
        try {
          may = l_Turn.MayRun(*write);
        } catch (...) {
          // Left to its thread, which runs it its own way.
        }
        if (may) {
          write->Work(write->Arg);
          outcome = TWrite::kDone;
        }
        if (write == &l_Leader) {
          l_Leader.State.store(outcome, std::memory_order_relaxed);
        } else {
          write->Outcome = outcome;
          finished.push_back(write);
        }
      }
    } catch (...) {
      // Only the turn's own calls throw, and a write taken is always told how it went.
    }
    try {
      l_Turn.Give();
    } catch (...) {
      // The turn gives back what it holds whatever throws; the writes' threads must wake.
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // A leader whose own write was not taken (a throw before it) runs it its own way.
      const auto it = std::find(queue_.begin(), queue_.end(), &l_Leader);
      if (it != queue_.end()) queue_.erase(it);
      PassLeadLocked();
    }
    bool durable = false;
    try {
      durable = l_Turn.Finish();
    } catch (...) {
      // Not known to be durable: answered as failed.
    }
    l_Leader.Durable = durable;
    for (TWrite* write : finished) write->Durable = durable;
    // The leader wakes the first two; the thread of write i wakes writes 2i+2 and 2i+3.
    for (size_t i = 0; i < finished.size(); ++i) {
      for (size_t k = 0; k < 2; ++k) {
        const size_t child = 2 * i + 2 + k;
        finished[i]->Wakes[k] = child < finished.size() ? finished[child] : nullptr;
      }
    }
    TWrite* first[2] = {finished.size() > 0 ? finished[0] : nullptr, finished.size() > 1 ? finished[1] : nullptr};
    Release(first);
    return l_Leader.State.load(std::memory_order_relaxed) == TWrite::kDone ? TResult::kDone : TResult::kAlone;
  }

  // Tells the threads of l_Writes how their writes went. Each one's state changes here and only
  // here, so its thread (and its write) is still there.
  static void Release(TWrite* const (&l_Writes)[2]) {
    for (TWrite* write : l_Writes) {
      if (write == nullptr) continue;
      write->State.store(write->Outcome, std::memory_order_release);
      Wake(*write);
    }
  }

  // Sleeps while l_Write's state is still queued, for l_Wait at most (null: until woken).
  static void Sleep(TWrite& l_Write, const timespec* l_Wait) {
    syscall(SYS_futex, &l_Write.State, FUTEX_WAIT_PRIVATE, TWrite::kQueued, l_Wait, nullptr, 0);
  }

  // Wakes the thread of a write whose state changed. A wake that comes after that thread has gone
  // (it saw the new state before sleeping) wakes nobody, or some waiter that checks its own state
  // again, as every futex waiter does.
  static void Wake(TWrite& l_Write) {
    syscall(SYS_futex, &l_Write.State, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // The first queued write leads the next turn; with none queued, the next to come leads.
  void PassLeadLocked() {
    if (queue_.empty()) {
      leading_ = false;
      return;
    }
    TWrite& next = *queue_.front();
    next.State.store(TWrite::kLead, std::memory_order_release);
    Wake(next);
  }

  std::mutex mutex_;
  std::deque<TWrite*> queue_;  // guarded by mutex_
  bool leading_ = false;       // guarded by mutex_: a thread leads a turn or is about to
};

}  // namespace nebix
