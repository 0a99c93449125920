// The steps of a database's transaction (see server/protocol/transactions.h). Depends on the engine
// front and the cloud server's controllers (server/protocol/cloud_server.h).
#include "server/protocol/transactions.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "front/lib_nebix.h"
#include "server/protocol/cloud_server.h"

namespace nebix {

TTransactionOutcome OutcomeChangeByChange(const TTransactionState& l_State) {
  if (!l_State.Failed()) return TTransactionOutcome::kWritten;
  return l_State.Changed() ? TTransactionOutcome::kChangeByChange : TTransactionOutcome::kNotWritten;
}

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
  if (!engine->RollsBack() && *end.Outcome == TTransactionOutcome::kChangeByChange)
    end.Outcome = OutcomeChangeByChange(state);
  state.LevelEnded(*end.Outcome);
  return end;
}

namespace {

// Ends every open level of the database's transaction in the engine without writing it and lets
// its owner go; with l_OwnerStays the owner is still to end it (see TTransactionState::Abandoned).
// A kind without transactions undoes nothing: its transaction came to what its changes did. Needs
// Lock exclusively.
void GiveBackTransaction(TDatabase& l_Database, bool l_OwnerStays) {
  TTransactionState& state = l_Database.Transaction;
  TTransactionOutcome outcome = TTransactionOutcome::kNotWritten;
  if (front::TDatabaseEngine* engine = l_Database.dbe.get()) {
    for (int32_t level = std::max(state.Depth(), 1); level > 1; --level) engine->TransEnd(false);
    outcome = engine->TransFinish(false);
    if (!engine->RollsBack()) outcome = OutcomeChangeByChange(state);
  }
  state.Abandoned(outcome, l_OwnerStays);
}

enum class TOwner { kWorking, kGone, kSilent };

// Whether the owner can still end its transaction: kGone when its connection is closed or on
// another database, kSilent when it sent nothing past the time-out.
TOwner OwnerState(TNebixServer& l_Server, const std::shared_ptr<TDatabase>& l_Database, int32_t l_Owner) {
  if (!l_Server.Connections->IsValid(l_Owner)) return TOwner::kGone;
  std::shared_ptr<TDatabase> owners_database;
  if (!l_Server.LocalDB->GetDB(l_Server.Connections->GetDbHandle(l_Owner), owners_database) ||
      owners_database != l_Database)
    return TOwner::kGone;
  return l_Database->Transaction.IdleLongerThan(kTransactionOwnerTimeoutMs) ? TOwner::kSilent
                                                                            : TOwner::kWorking;
}

}  // namespace

bool AbandonTransaction(const std::shared_ptr<TDatabase>& l_Database, int32_t l_Connection, bool l_LockHeld) {
  if (!l_Database) return false;
  std::unique_lock<TDatabaseLock> lock;
  if (!l_LockHeld) lock = std::unique_lock<TDatabaseLock>(l_Database->Lock);
  const int32_t owner = l_Database->Transaction.Owner();
  if (owner < 0 || (l_Connection >= 0 && owner != l_Connection)) return false;
  GiveBackTransaction(*l_Database, false);
  return true;
}

bool EndAbandonedTransaction(TNebixServer& l_Server, const std::shared_ptr<TDatabase>& l_Database) {
  if (!l_Database) return false;
  const int32_t owner = l_Database->Transaction.Owner();
  if (owner < 0 || OwnerState(l_Server, l_Database, owner) == TOwner::kWorking) return false;
  // Checked again under Lock: the owner may have ended it, or sent a command, meanwhile.
  std::unique_lock<TDatabaseLock> lock(l_Database->Lock);
  if (l_Database->Transaction.Owner() != owner) return false;
  const TOwner state = OwnerState(l_Server, l_Database, owner);
  if (state == TOwner::kWorking) return false;
  // A silent owner is still to end its transaction: till then its commands do not run.
  GiveBackTransaction(*l_Database, state == TOwner::kSilent);
  return true;
}

}  // namespace nebix
