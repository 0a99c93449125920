// Small writes of many clients to one database, run in shared turns. The thread that takes the
// database's write turn also runs the writes that queued for it meanwhile, each with its own
// result, before it gives the turn back: under load one turn (one wait for the lock, one check of
// the file's state) serves a group of writes, and the turn is not handed from thread to thread
// once per write. A lone write runs in a turn of its own, as it always did. Each queued thread
// sleeps until its write has run (or until it leads the next turn) and then answers its client
// itself. Depends on the C++ library and Linux futexes.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace nebix {

class TWriteGroup {
 public:
  // A turn serves at most this many writes, and starts no further round after kMaxTurn, so that
  // readers and other writers queued for the lock wait no longer than one such turn.
  static constexpr int kMaxWrites = 64;
  static constexpr std::chrono::milliseconds kMaxTurn{20};

  // One write waiting for a turn; lives on its thread's stack until Run returns.
  struct TWrite {
    int32_t Connection = -1;
    std::chrono::steady_clock::time_point Deadline;  // for taking the turn when this write leads
    void (*Work)(void*) = nullptr;                   // runs the write inside a turn; must not throw
    void* Arg = nullptr;
    std::atomic<uint32_t> State{kQueued};
    enum : uint32_t { kQueued, kDone, kLead, kAlone };
    // Set by the turn that ran it, before State: how it went, and the writes of the same turn
    // whose threads this one wakes (a tree, so that no thread wakes many).
    uint32_t Outcome = kQueued;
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
  };

  enum class TResult {
    kDone,    // the write ran
    kNoTurn,  // the turn could not be taken: the write did not run
    kAlone,   // the turn could not run it: it did not run, the caller runs it its own way
  };

  // Writes queued and not yet taken into a turn (for tests).
  size_t Queued() {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
  }

  // Runs l_Write in a turn: this thread's, taken through l_Turn, or one that another thread holds.
  TResult Run(TWrite& l_Write, TTurn& l_Turn) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(&l_Write);
      if (!leading_) {
        leading_ = true;
        l_Write.State.store(TWrite::kLead, std::memory_order_relaxed);
      }
    }
    uint32_t state;
    while ((state = l_Write.State.load(std::memory_order_acquire)) == TWrite::kQueued) {
      syscall(SYS_futex, &l_Write.State, FUTEX_WAIT_PRIVATE, TWrite::kQueued, nullptr, nullptr, 0);
    }
    if (state == TWrite::kLead) return Lead(l_Write, l_Turn);
    Release(l_Write.Wakes);
    return state == TWrite::kDone ? TResult::kDone : TResult::kAlone;
  }

 private:
  TResult Lead(TWrite& l_Leader, TTurn& l_Turn) {
    bool taken = false;
    try {
      taken = l_Turn.Take(l_Leader);
    } catch (...) {
      // Not taken: the queue must move on all the same.
    }
    if (!taken) {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == &l_Leader) {
          queue_.erase(it);
          break;
        }
      }
      PassLeadLocked();
      return TResult::kNoTurn;
    }
    const auto start = std::chrono::steady_clock::now();
    int ran = 0;
    std::vector<TWrite*> round;
    // Threads whose writes ran are woken once the turn is given back: waking one costs more than
    // many a write, and the turn is not held for it.
    std::vector<TWrite*> finished;
    finished.reserve(kMaxWrites);
    while (ran < kMaxWrites && std::chrono::steady_clock::now() - start < kMaxTurn) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        while (!queue_.empty() && ran + static_cast<int>(round.size()) < kMaxWrites) {
          round.push_back(queue_.front());
          queue_.pop_front();
        }
      }
      if (round.empty()) break;
      for (TWrite* write : round) {
        uint32_t outcome = TWrite::kAlone;
        if (l_Turn.MayRun(*write)) {
          write->Work(write->Arg);
          outcome = TWrite::kDone;
          ++ran;
        }
        if (write == &l_Leader) {
          l_Leader.State.store(outcome, std::memory_order_relaxed);
        } else {
          write->Outcome = outcome;
          finished.push_back(write);
        }
      }
      round.clear();
    }
    l_Turn.Give();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      PassLeadLocked();
    }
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
