// The books of a database's transaction (see server/registry/transaction_state.h). Depends on
// foundation/lib_base.h (the program's clock).
#include "server/registry/transaction_state.h"

#include <algorithm>

#include "foundation/lib_base.h"

namespace nebix {

int32_t TTransactionState::Depth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return depth_;
}

bool TTransactionState::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

bool TTransactionState::Changed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changed_;
}

uint64_t TTransactionState::Serial() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serial_;
}

TTransactionOutcome TTransactionState::LastOutcome() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

bool TTransactionState::WaitTurn(int32_t l_Connection, std::chrono::milliseconds l_Timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked under mutex_ and again after every wake, and the notify_all in
  // LevelEnded and Abandoned wakes it; wait_for returns the predicate's last value, so false means
  // another connection still owned the transaction when l_Timeout ran out.
  return turn_changed_.wait_for(lock, l_Timeout, [&] {
    const int32_t owner = owner_.load();
    return owner < 0 || owner == l_Connection;
  });
}

void TTransactionState::Begun(int32_t l_Connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a connection that is not yet the owner starts a new transaction. For example, with no
  // owner and serial 3, connection 5 begins: serial becomes 4 and depth 1; its second begin only
  // raises depth to 2.
  if (owner_.load() != l_Connection) {
    // A new transaction: nothing of it failed yet.
    depth_ = 0;
    failed_ = false;
    changed_ = false;
    ++serial_;
  }
  owner_.store(l_Connection);
  ++depth_;
  last_use_ = ProgramTickCount();
}

void TTransactionState::MarkFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_.load() >= 0) failed_ = true;
}

void TTransactionState::MarkChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_.load() >= 0) changed_ = true;
}

void TTransactionState::BatchSyncFailed(bool l_ChangedBefore) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_.load() < 0) return;
  failed_ = true;
  // This overwrites the flag rather than clearing it, so changes that the batch itself marked no
  // longer count.
  changed_ = l_ChangedBefore;
}

bool TTransactionState::LevelEnded(TTransactionOutcome l_Outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_.load() < 0) return false;
    // With depth 2 this leaves 1 and keeps the owner; with depth 1 it reaches 0 and releases.
    if (--depth_ > 0) {
      last_use_ = ProgramTickCount();
      return false;
    }
    ReleaseLocked(l_Outcome);
  }
  // The waiters are notified after the lock scope ends, so a woken waiter does not block at once
  // on mutex_.
  turn_changed_.notify_all();
  return true;
}

int32_t TTransactionState::Abandoned(TTransactionOutcome l_Outcome, bool l_OwnerStays) {
  int32_t depth = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t owner = owner_.load();
    if (owner < 0) return 0;
    depth = depth_;
    // At least one level is remembered, so the owner's next end can bring Levels to 0 and get the
    // outcome from EndedLevelEnded.
    if (l_OwnerStays) ended_.push_back({owner, std::max(depth, 1), l_Outcome});
    ReleaseLocked(l_Outcome);
  }
  turn_changed_.notify_all();
  return depth;
}

bool TTransactionState::EndedFor(int32_t l_Connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(ended_.begin(), ended_.end(),
                     [&](const TEnded& e) { return e.Connection == l_Connection; });
}

void TTransactionState::EndedLevelBegun(int32_t l_Connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TEnded& e : ended_) {
    if (e.Connection == l_Connection) ++e.Levels;
  }
}

std::optional<TTransactionOutcome> TTransactionState::EndedLevelEnded(int32_t l_Connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(ended_.begin(), ended_.end(),
                         [&](const TEnded& e) { return e.Connection == l_Connection; });
  // With Levels 3, the first two ends return nullopt; the third returns the outcome and erases the
  // entry, so EndedFor turns false.
  if (it == ended_.end() || --it->Levels > 0) return std::nullopt;
  const TTransactionOutcome outcome = it->Outcome;
  ended_.erase(it);
  return outcome;
}

void TTransactionState::Forget(int32_t l_Connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(ended_, [&](const TEnded& e) { return e.Connection == l_Connection; });
}

void TTransactionState::ReleaseLocked(TTransactionOutcome l_Outcome) {
  owner_.store(-1);
  depth_ = 0;
  failed_ = false;
  changed_ = false;
  outcome_ = l_Outcome;
}

void TTransactionState::NoteUse(int32_t l_Connection) {
  // This lock-free check spares the mutex for non-owners; the owner is checked again under the
  // lock because it may change in between.
  if (!OwnedBy(l_Connection)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_.load() == l_Connection) last_use_ = ProgramTickCount();
}

bool TTransactionState::IdleLongerThan(int64_t l_Milliseconds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_.load() >= 0 && ProgramTickCount() - last_use_ > l_Milliseconds;
}

}  // namespace nebix
