// The books of a database's transaction (see server/registry/transaction_state.h). Depends on
// foundation/lib_base.h (the program's clock).
#include "server/registry/transaction_state.h"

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

TTransactionOutcome TTransactionState::LastOutcome() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

bool TTransactionState::WaitTurn(int32_t l_Connection, std::chrono::milliseconds l_Timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return turn_changed_.wait_for(lock, l_Timeout, [&] {
    const int32_t owner = owner_.load();
    return owner < 0 || owner == l_Connection;
  });
}

void TTransactionState::Begun(int32_t l_Connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_.load() != l_Connection) {
    // A new transaction: nothing of it failed yet.
    depth_ = 0;
    failed_ = false;
  }
  owner_.store(l_Connection);
  ++depth_;
  last_use_ = ProgramTickCount();
}

void TTransactionState::MarkFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_.load() >= 0) failed_ = true;
}

bool TTransactionState::LevelEnded(TTransactionOutcome l_Outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_.load() < 0) return false;
    if (--depth_ > 0) {
      last_use_ = ProgramTickCount();
      return false;
    }
    ReleaseLocked(l_Outcome);
  }
  turn_changed_.notify_all();
  return true;
}

int32_t TTransactionState::Abandoned(TTransactionOutcome l_Outcome) {
  int32_t depth = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_.load() < 0) return 0;
    depth = depth_;
    ReleaseLocked(l_Outcome);
  }
  turn_changed_.notify_all();
  return depth;
}

void TTransactionState::ReleaseLocked(TTransactionOutcome l_Outcome) {
  owner_.store(-1);
  depth_ = 0;
  failed_ = false;
  outcome_ = l_Outcome;
}

void TTransactionState::NoteUse(int32_t l_Connection) {
  if (!OwnedBy(l_Connection)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_.load() == l_Connection) last_use_ = ProgramTickCount();
}

bool TTransactionState::IdleLongerThan(int64_t l_Milliseconds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_.load() >= 0 && ProgramTickCount() - last_use_ > l_Milliseconds;
}

}  // namespace nebix
