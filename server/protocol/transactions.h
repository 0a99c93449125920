// The steps of a database's transaction, each the engine's call and the database's transaction state
// (server/registry/transaction_state.h) together: "begintransaction" makes the client connection
// that sent it the owner, and only while no other connection owns one (a second connection never
// nests into another's transaction; outside a batch the dispatcher has it wait for its turn first,
// inside one it fails at once); writes of other connections wait (the dispatcher's
// TakeWriteTurn) until the owner's "endtransaction" ends it. Nested levels of the owner are
// counted, so the owner is let go only when its last level ends; that end writes the transaction
// only when no change failed inside it. A transaction whose owner closed its connection, is gone,
// sent nothing for longer than the session time-out, or that is open when the server ends, is
// ended without writing it (the engine gives its changes back where it can), so none is left that
// no connection can end.
// Depends on server/registry/controllers.h (TDatabase) and the engine front.
//
// Threads: any request thread; each step needs the database's Lock exclusively unless it says
// otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "model/transaction_outcome.h"
#include "server/registry/controllers.h"

namespace nebix {

class TNebixServer;

// A transaction owner that sends nothing for this long loses its transaction (the session time-out):
// the next command on its database, its own or another connection's, ends it without writing it.
inline constexpr int64_t kTransactionOwnerTimeoutMs = 600000;

// What a transaction of a kind without transactions (nothing rolled back) came to, by its state:
// written when no change of it failed, written change by change when one failed and another stays,
// and not written when every change of it failed or was taken back.
TTransactionOutcome OutcomeChangeByChange(const TTransactionState& l_State);

// Begins a level of l_Connection's transaction on the database; false, without asking the engine,
// while another connection owns the database's transaction, or when the engine refuses.
bool BeginTransaction(TDatabase& l_Database, int32_t l_Connection);

// What one "endtransaction" ended.
struct TTransactionEnd {
  bool Owned = false;         // the connection owned the transaction: one level of it ended
  bool LevelWritten = false;  // an inner level ended keeping its changes
  // Set when the last level ended: what the transaction came to.
  std::optional<TTransactionOutcome> Outcome;
};
// Ends one level of l_Connection's transaction: kept when no change failed inside the transaction,
// else given back; the last level writes the transaction or gives it back whole.
TTransactionEnd EndTransaction(TDatabase& l_Database, int32_t l_Connection);

// Ends, without writing it, every level of a transaction left open on the database by l_Connection
// (-1: by whichever owner). With l_LockHeld the caller holds the database's Lock exclusively;
// otherwise it is taken here. True when a transaction was ended.
bool AbandonTransaction(const std::shared_ptr<TDatabase>& l_Database, int32_t l_Connection, bool l_LockHeld);
// Ends the database's open transaction without writing it when its owner is gone: its connection
// is closed or no longer on this database, or it sent nothing for kTransactionOwnerTimeoutMs (then
// its commands answer 4 without running until it ends that transaction, see
// TTransactionState::EndedFor).
// Call without holding the database's Lock (a writer does so before it waits for its turn).
// True when a transaction was ended.
bool EndAbandonedTransaction(TNebixServer& l_Server, const std::shared_ptr<TDatabase>& l_Database);

}  // namespace nebix
