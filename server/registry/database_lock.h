// The lock that every command holds on its database: shared by readers, exclusive for writers,
// taken in arrival order. A writer that arrives while readers hold the lock waits for them, and
// readers that arrive after it wait behind it, so a stream of readers cannot starve a writer
// (nor a stream of writers the readers): readers that queue one after another enter together.
// Every wait may carry a deadline, after which the caller gives up and answers its failure.
// Meets the standard's shared timed mutex requirements, so std::unique_lock and std::shared_lock
// work with it. Depends on the C++ library only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace nebix {

class TDatabaseLock {
 public:
  using Clock = std::chrono::steady_clock;

  void lock() { (void)Acquire(true, Clock::time_point::max()); }
  bool try_lock() { return Acquire(true, Clock::time_point::min()); }
  template <class C, class D>
  bool try_lock_until(const std::chrono::time_point<C, D>& l_Deadline) {
    return Acquire(true, ToSteady(l_Deadline));
  }
  template <class R, class P>
  bool try_lock_for(const std::chrono::duration<R, P>& l_Wait) {
    return Acquire(true, Clock::now() + std::chrono::duration_cast<Clock::duration>(l_Wait));
  }
  void unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    writer_ = false;
    WakeServing();
  }

  // Waits until l_Deadline, and on past it for as long as the queue moves: the wait ends only once
  // l_Idle went by without a waiter being served. A waiter behind holders that each hold the lock
  // for less than l_Idle so gets its turn, however many they are. True when the lock is held
  // (exclusively or shared, as asked).
  bool LockWhileMoving(bool l_Exclusive, Clock::time_point l_Deadline, Clock::duration l_Idle) {
    return Acquire(l_Exclusive, l_Deadline, l_Idle);
  }

  // Whether a waiter was served less than l_Idle ago: a wait past its deadline goes on meanwhile.
  bool MovedWithin(Clock::duration l_Idle) {
    std::lock_guard<std::mutex> guard(mutex_);
    return MovedWithinLocked(l_Idle);
  }

  void lock_shared() { (void)Acquire(false, Clock::time_point::max()); }
  bool try_lock_shared() { return Acquire(false, Clock::time_point::min()); }
  template <class C, class D>
  bool try_lock_shared_until(const std::chrono::time_point<C, D>& l_Deadline) {
    return Acquire(false, ToSteady(l_Deadline));
  }
  template <class R, class P>
  bool try_lock_shared_for(const std::chrono::duration<R, P>& l_Wait) {
    return Acquire(false, Clock::now() + std::chrono::duration_cast<Clock::duration>(l_Wait));
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--readers_ == 0) WakeServing();
  }

 private:
  template <class C, class D>
  static Clock::time_point ToSteady(const std::chrono::time_point<C, D>& l_Deadline) {
    if constexpr (std::is_same_v<C, Clock>) {
      return std::chrono::time_point_cast<Clock::duration>(l_Deadline);
    } else {
      return Clock::now() + std::chrono::duration_cast<Clock::duration>(l_Deadline - C::now());
    }
  }

  // Takes a ticket and waits until it is served and the lock is free for its kind. Each waiter
  // sleeps on its own condition, and only the ticket being served is woken: with many clients on
  // one database, waking every waiter at every release cost more than the work it guarded.
  bool Acquire(bool l_Exclusive, Clock::time_point l_Deadline,
               Clock::duration l_Idle = Clock::duration::zero()) {
    std::unique_lock<std::mutex> guard(mutex_);
    const uint64_t ticket = next_ticket_++;
    auto ready = [&] { return serving_ == ticket && !writer_ && (!l_Exclusive || readers_ == 0); };
    bool got = ready();
    if (!got && l_Deadline != Clock::time_point::min()) {
      std::condition_variable mine;
      waiting_.emplace(ticket, &mine);
      if (l_Deadline == Clock::time_point::max()) {
        mine.wait(guard, ready);
        got = true;
      } else {
        got = mine.wait_until(guard, l_Deadline, ready);
        while (!got && l_Idle > Clock::duration::zero() && MovedWithinLocked(l_Idle))
          got = mine.wait_until(guard, moved_ + l_Idle, ready);
      }
      waiting_.erase(ticket);
    }
    if (got) {
      if (l_Exclusive)
        writer_ = true;
      else
        ++readers_;
    } else {
      abandoned_.insert(ticket);  // passed over when its turn comes
    }
    Advance(got ? 1 : 0);
    WakeServing();
    return got;
  }

  // Wakes the waiter whose ticket is being served, if it sleeps.
  void WakeServing() {
    const auto it = waiting_.find(serving_);
    if (it != waiting_.end()) it->second->notify_one();
  }

  bool MovedWithinLocked(Clock::duration l_Idle) const { return Clock::now() < moved_ + l_Idle; }

  // Moves the queue on past the served ticket and past tickets whose waiters gave up.
  void Advance(uint64_t l_Served) {
    if (l_Served > 0) moved_ = Clock::now();
    serving_ += l_Served;
    for (auto it = abandoned_.find(serving_); it != abandoned_.end(); it = abandoned_.find(serving_)) {
      abandoned_.erase(it);
      ++serving_;
    }
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<uint64_t, std::condition_variable*> waiting_;  // the sleeping waiters by ticket
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> abandoned_;
  Clock::time_point moved_;  // when a waiter was last served
  int readers_ = 0;
  bool writer_ = false;
};

}  // namespace nebix
