// Who owns the open transaction of a database. "begintransaction" makes the client connection that
// sent it the owner; writes of other connections wait (the dispatcher's WaitWriteTurn) until the
// owner's "endtransaction" ends it. Nested "begintransaction" calls of the owner are counted, so the
// owner is let go only when its last level ends. A transaction whose owner closed its connection or
// sent nothing for longer than the session time-out is ended without writing it (the engine gives
// its changes back where it can), so it cannot block the database for good.
// Depends on server/registry/controllers.h (TDatabase) and the engine front.
//
// Threads: any request thread. The bookkeeping has a mutex of its own, taken after a TDatabase's Lock
// and never held while waiting for one or while calling into an engine.
#pragma once

#include <cstdint>
#include <memory>

#include "server/registry/controllers.h"

namespace nebix {

class TNebixServer;

// A transaction owner that sends nothing for this long loses its transaction (the session time-out).
inline constexpr int64_t kTransactionOwnerTimeoutMs = 600000;

// A level of the connection's transaction was begun on the database (the engine's TransBegin
// succeeded); the connection becomes (or stays) the owner. Needs the database's Lock exclusively.
void TransactionBegun(const std::shared_ptr<TDatabase>& l_Database, int32_t l_Connection);
// True when the connection owns the database's open transaction.
bool TransactionOwnedBy(const std::shared_ptr<TDatabase>& l_Database, int32_t l_Connection);
// One level of the owner's transaction ended; at the last one the owner is let go (other
// connections' writes go on). Needs the database's Lock exclusively.
void TransactionEnded(const std::shared_ptr<TDatabase>& l_Database, int32_t l_Connection);
// The connection sent a command on the database: an owner's clock starts again.
void NoteTransactionActivity(const std::shared_ptr<TDatabase>& l_Database, int32_t l_Connection);

// Ends, without writing it, every level of a transaction left open on the database by l_Connection
// (-1: by whichever owner). With l_LockHeld the caller holds the database's Lock exclusively;
// otherwise it is taken here. True when a transaction was ended.
bool AbandonTransaction(const std::shared_ptr<TDatabase>& l_Database, int32_t l_Connection, bool l_LockHeld);
// Ends the database's open transaction without writing it when its owner is gone: its connection
// is closed or no longer on this database, or it sent nothing for kTransactionOwnerTimeoutMs.
// Call without holding the database's Lock (a writer does so before it waits for its turn).
// True when a transaction was ended.
bool EndAbandonedTransaction(TNebixServer& l_Server, const std::shared_ptr<TDatabase>& l_Database);

}  // namespace nebix
