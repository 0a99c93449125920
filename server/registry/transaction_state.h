// The one state of a database's transaction: which client connection owns it, how many levels it
// has begun, whether a change failed inside it, and what the last transaction came to. Every path
// that begins, ends, writes inside or gives up a transaction asks this object (single commands,
// batches, a connection's closing, the owner's time-out, the server's end), so the levels it counts
// are always the levels open in the engine, and no transaction is left that no connection can end.
// It only keeps the books: the engine calls that go with each step are made by the protocol server
// (server/protocol/transactions.h). Depends on model/transaction_outcome.h.
//
// A transaction ended for its owner by another path than its own end (the time-out) is remembered
// for that connection until its end comes: meanwhile its commands answer 4 without running, and
// that end answers what the transaction came to.
//
// Threads: the owner is readable at any time without blocking; every change, and reading the other
// fields, happens while the database's Lock is held exclusively. The mutex below guards the fields
// for the waits of writers, who do not hold Lock. The ended transactions are changed by their own
// connection's commands (and its closing) under the mutex alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "model/transaction_outcome.h"

namespace nebix {

class TTransactionState {
 public:
  // The owning connection's handle, -1 when no transaction is open.
  int32_t Owner() const { return owner_.load(); }
  bool OwnedBy(int32_t l_Connection) const { return l_Connection >= 0 && owner_.load() == l_Connection; }
  // Levels begun by the owner and not ended yet (0 when none is open).
  int32_t Depth() const;
  // A change failed while the transaction was open: its end writes nothing.
  bool Failed() const;
  // A change succeeded while the transaction was open (in a batch: before the batch's sync). A
  // kind without transactions keeps such a change when another one fails.
  bool Changed() const;
  // Counts the transactions begun on this database: the open one's number, or the last one's while
  // none is open.
  uint64_t Serial() const;
  // What the last transaction that ended on this database came to (kNotWritten before any).
  TTransactionOutcome LastOutcome() const;

  // Waits while another connection than l_Connection owns the transaction, at most l_Timeout; true
  // when the way is free. Call without holding Lock.
  bool WaitTurn(int32_t l_Connection, std::chrono::milliseconds l_Timeout);
  // Whether l_Connection may begin a level: no transaction is open, or it is the owner. A second
  // connection never nests into another's transaction.
  bool MayBegin(int32_t l_Connection) const { return OwnedBy(l_Connection) || owner_.load() < 0; }

  // The engine began a level for l_Connection (MayBegin held): it becomes or stays the owner.
  void Begun(int32_t l_Connection);
  // A change ran while the transaction was open and failed; nothing when none is open.
  void MarkFailed();
  // A change ran while the transaction was open and succeeded; nothing when none is open.
  void MarkChanged();
  // The sync of a batch that changed the open transaction failed: every change the sync covered
  // failed, so the transaction has failed, and of its changes only those made before the batch
  // (l_ChangedBefore) stay. Nothing when none is open.
  void BatchSyncFailed(bool l_ChangedBefore);
  // The engine ended one level of the owner's transaction. The last one lets the owner go (waiting
  // writers go on) and records l_Outcome. True when that was the last level.
  bool LevelEnded(TTransactionOutcome l_Outcome);
  // Lets the owner go at once: its transaction was ended without writing it (closing, time-out, the
  // server's end). The levels that were open, which the caller has ended in the engine. With
  // l_OwnerStays the owner still works on the database (the time-out): the transaction is remembered
  // for it as ended.
  int32_t Abandoned(TTransactionOutcome l_Outcome, bool l_OwnerStays = false);

  // Whether l_Connection's transaction was ended for it and its end has not come yet.
  bool EndedFor(int32_t l_Connection) const;
  // Such a connection began a level: counted only, so that its ends pair as it meant them.
  void EndedLevelBegun(int32_t l_Connection);
  // Such a connection ended a level: what the transaction came to when that was its last one.
  std::optional<TTransactionOutcome> EndedLevelEnded(int32_t l_Connection);
  // The connection closed: nothing of it is remembered.
  void Forget(int32_t l_Connection);

  // The owner sent a command: its idle clock starts again.
  void NoteUse(int32_t l_Connection);
  // True when the owner sent nothing for longer than l_Milliseconds.
  bool IdleLongerThan(int64_t l_Milliseconds) const;

 private:
  // The owner is let go and the waiting writers are woken; needs mutex_.
  void ReleaseLocked(TTransactionOutcome l_Outcome);

  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::atomic<int32_t> owner_{-1};                                  // written under mutex_
  int32_t depth_ = 0;                                               // guarded by mutex_
  bool failed_ = false;                                             // guarded by mutex_
  bool changed_ = false;                                            // guarded by mutex_
  uint64_t serial_ = 0;                                             // guarded by mutex_
  int64_t last_use_ = 0;                                            // guarded by mutex_
  TTransactionOutcome outcome_ = TTransactionOutcome::kNotWritten;  // guarded by mutex_
  // Transactions ended for connections that are still to end them; guarded by mutex_.
  struct TEnded {
    int32_t Connection;
    int32_t Levels;  // levels the connection is still to end
    TTransactionOutcome Outcome;
  };
  std::vector<TEnded> ended_;
};

}  // namespace nebix
