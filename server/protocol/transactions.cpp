// The steps of a database's transaction (see server/protocol/transactions.h). Depends on the engine
// front and the cloud server's controllers (server/protocol/cloud_server.h).
#include "server/protocol/transactions.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "front/lib_nebix.h"
#include "server/protocol/cloud_server.h"

namespace nebix {

bool BeginTransaction(TDatabase& l_Database, int32_t l_Connection) {
  front::TDatabaseEngine* engine = l_Database.dbe.get();
  if (engine == nullptr || l_Connection < 0 || !l_Database.Transaction.MayBegin(l_Connection)) return false;
  if (!engine->TransBegin()) return false;
  l_Database.Transaction.Begun(l_Connection);
  return true;
}

TTransactionEnd EndTransaction(TDatabase& l_Database, int32_t l_Connection) {
  TTransactionEnd end;
  TTransactionState& state = l_Database.Transaction;
  front::TDatabaseEngine* engine = l_Database.dbe.get();
  if (engine == nullptr || !state.OwnedBy(l_Connection)) return end;
  end.Owned = true;
  // A change that failed inside the transaction makes each of its ends give its level back.
  const bool update = !state.Failed();
  if (state.Depth() > 1) {
    end.LevelWritten = engine->TransEnd(update) && update;
    state.LevelEnded(TTransactionOutcome::kNotWritten);
    return end;
  }
  end.Outcome = engine->TransFinish(update);
  state.LevelEnded(*end.Outcome);
  return end;
}

namespace {

// Ends every open level of the database's transaction in the engine without writing it and lets
// its owner go. Needs Lock exclusively.
void GiveBackTransaction(TDatabase& l_Database) {
  TTransactionState& state = l_Database.Transaction;
  TTransactionOutcome outcome = TTransactionOutcome::kNotWritten;
  if (front::TDatabaseEngine* engine = l_Database.dbe.get()) {
    for (int32_t level = std::max(state.Depth(), 1); level > 1; --level) engine->TransEnd(false);
    outcome = engine->TransFinish(false);
  }
  state.Abandoned(outcome);
}

// True when the owner can no longer end its transaction: its connection is closed or on another
// database, or it has been silent past the time-out.
bool OwnerGone(TNebixServer& l_Server, const std::shared_ptr<TDatabase>& l_Database, int32_t l_Owner) {
  if (!l_Server.Connections->IsValid(l_Owner)) return true;
  std::shared_ptr<TDatabase> owners_database;
  if (!l_Server.LocalDB->GetDB(l_Server.Connections->GetDbHandle(l_Owner), owners_database) ||
      owners_database != l_Database)
    return true;
  return l_Database->Transaction.IdleLongerThan(kTransactionOwnerTimeoutMs);
}

}  // namespace

bool AbandonTransaction(const std::shared_ptr<TDatabase>& l_Database, int32_t l_Connection, bool l_LockHeld) {
  if (!l_Database) return false;
  std::unique_lock<TDatabaseLock> lock;
  if (!l_LockHeld) lock = std::unique_lock<TDatabaseLock>(l_Database->Lock);
  const int32_t owner = l_Database->Transaction.Owner();
  if (owner < 0 || (l_Connection >= 0 && owner != l_Connection)) return false;
  GiveBackTransaction(*l_Database);
  return true;
}

bool EndAbandonedTransaction(TNebixServer& l_Server, const std::shared_ptr<TDatabase>& l_Database) {
  if (!l_Database) return false;
  const int32_t owner = l_Database->Transaction.Owner();
  if (owner < 0 || !OwnerGone(l_Server, l_Database, owner)) return false;
  // Checked again under Lock: the owner may have ended it, or sent a command, meanwhile.
  std::unique_lock<TDatabaseLock> lock(l_Database->Lock);
  if (l_Database->Transaction.Owner() != owner || !OwnerGone(l_Server, l_Database, owner)) return false;
  GiveBackTransaction(*l_Database);
  return true;
}

}  // namespace nebix
