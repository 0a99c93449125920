// The database-level commands of the cloud protocol: "opendatabase" and "closedatabase", which
// make and end client connections, and the six that need no connection: "ping", "createdatabase",
// "deletedatabase", "databaseexists", "defragdatabase" and "listdatabases". Names that clients
// give are bare file names of the "localdb" folder; anything that could reach outside it is
// refused with the command's failure value. Depends on server/protocol/cloud_server.h, the engine front
// (through server/registry/engine_calls.h) and foundation/ (strings).
#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/lib_string.h"
#include "platform/operator_log.h"
#include "server/protocol/cloud_server.h"
#include "server/protocol/transactions.h"
#include "server/registry/engine_calls.h"

namespace nebix {

namespace {

// Failure values of a refused database name.
constexpr int32_t kNotCreated = -1032;
constexpr int32_t kDefragNotCopied = -1010;
constexpr int32_t kOpenFailed = -1052;

}  // namespace

bool TNebixServer::coreOpenDatabase(const String& l_UserName, const String& l_Device,
                                    const String& l_DatabaseName, const String& l_ClientFilePath,
                                    bool l_ConcurrentUserCount, int32_t& l_dbConnection) {
  l_dbConnection = -1;
  if (!IsDatabaseFileName(l_DatabaseName)) {
    l_dbConnection = kOpenFailed;
    return false;
  }
  // The database may be closed as unused between its opening and the new connection; the
  // connection is only made while the registry shows it open, else the opening is tried again.
  // An engine of the same file that was just closed as unused may still be letting go of it while
  // its last command ends; a failed opening is therefore tried again a few times after a pause. Its
  // log lines are the same each time: each is logged once.
  const platform::TOperatorMessagesOnce once;
  int failed_openings = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    int32_t handle = -1;
    if (!LocalDB->OpenDB(l_DatabaseName, handle)) {
      if (++failed_openings >= 4) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * failed_openings));
      continue;
    }
    TRegistryLock lock(*registry_);
    if (!LocalDB->IsOpen(handle)) continue;
    // A closed connection record is reused only when no transaction and no folder connection still
    // names it (a command that raced with its closing may have left one), so none of them reaches
    // the new client.
    std::vector<int32_t> referenced = Folders->ClientConnections();
    for (const TDatabaseInfo& db : LocalDB->Snapshot()) {
      if (db.Database && db.Database->Transaction.Owner() >= 0)
        referenced.push_back(db.Database->Transaction.Owner());
    }
    return Connections->OpenConnection(l_UserName, l_Device, l_ClientFilePath, handle, l_ConcurrentUserCount,
                                       l_dbConnection, [&](int32_t l_Index) {
                                         return std::find(referenced.begin(), referenced.end(), l_Index) !=
                                                referenced.end();
                                       });
  }
  l_dbConnection = kOpenFailed;
  return false;
}

int32_t TNebixServer::coreCloseDatabase(int32_t l_dbConnection) {
  std::shared_ptr<TDatabase> database;
  int32_t handle = -1;
  coreGetDbe(l_dbConnection, handle, database);
  Connections->CloseConnection(l_dbConnection);
  // Its folder connections serve only this connection; left open they would keep the database's
  // engine alive beside the one a later opening makes (and keep the record from being reused).
  if (l_dbConnection >= 0) Folders->CloseConnectionsOf(l_dbConnection);
  // A transaction the connection left open is ended without writing it (within a batch the
  // command has done so already, under the batch's hold).
  if (database && database->Transaction.OwnedBy(l_dbConnection)) {
    AbandonTransaction(database, l_dbConnection, false);
  }
  // A transaction ended for it earlier is not waited for any more (its handle may serve another).
  if (database) database->Transaction.Forget(l_dbConnection);
  database.reset();
  coreCloseUnusedDatabases();
  return 0;
}

void TNebixServer::coreCloseDatabase(TCommandCall& l_Call) {
  std::shared_ptr<TDatabase> database;
  int32_t handle = -1;
  coreGetDbe(l_Call.Connection, handle, database);
  if (database && l_Call.Batch != nullptr && l_Call.Batch->Holds(database.get()) &&
      database->Transaction.OwnedBy(l_Call.Connection)) {
    AbandonTransaction(database, l_Call.Connection, true);
  }
  database.reset();
  l_Call.SetValue(int64_t{coreCloseDatabase(l_Call.Connection)});
  l_Call.SetOutcome(true);
}

void TNebixServer::corePing(TCommandCall& l_Call) {
  l_Call.SetValue(int64_t{0});
  l_Call.SetOutcome(true);
}

void TNebixServer::coreCreateDatabase(TCommandCall& l_Call) {
  const String name = l_Call.Param(u"filename");
  const int32_t result = IsDatabaseFileName(name) ? LocalDB->CreateDB(name) : kNotCreated;
  l_Call.SetValue(int64_t{result});
  l_Call.SetOutcome(result == 0);
}

void TNebixServer::coreDeleteDatabase(TCommandCall& l_Call) {
  const String name = l_Call.Param(u"filename");
  const TDeleteResult result = IsBareFileName(name) ? LocalDB->DeleteDatabase(name) : TDeleteResult::kMissing;
  // "True" whenever the files are gone; one whose removal may not be durable counts as failed.
  l_Call.SetValue(result == TDeleteResult::kDeleted || result == TDeleteResult::kDeletedUnsynced);
  l_Call.SetOutcome(result == TDeleteResult::kDeleted);
}

void TNebixServer::coreDatabaseExists(TCommandCall& l_Call) {
  const String name = l_Call.Param(u"filename");
  const bool exists = IsDatabaseFileName(name) && LocalDB->Exists(name);
  l_Call.SetValue(exists);
  l_Call.SetOutcome(true);
}

void TNebixServer::coreDefragDatabase(TCommandCall& l_Call) {
  const String name = l_Call.Param(u"filename");
  const int32_t kind = l_Call.ParamInt(u"type");
  int32_t result = kDefragNotCopied;
  // Only a database of the localdb folder that nobody has open here; the name stays reserved
  // while the copy replaces the file.
  if (IsDatabaseFileName(name) && LocalDB->BeginMaintenance(name)) {
    result = serverfront::DefragDatabaseFile(LocalDB->GetPath() + LocalDB->ResolveFileName(name), kind);
    LocalDB->EndMaintenance(name);
  }
  l_Call.SetValue(int64_t{result});
  l_Call.SetOutcome(result == 0);
}

void TNebixServer::coreListDatabases(TCommandCall& l_Call) {
  std::unique_ptr<TXmlNode> databases;
  if (l_Call.Reply.AddNode(u"DATABASES", databases)) LocalDB->ListDatabases(*databases);
  l_Call.SetValue(int64_t{0});
  l_Call.SetOutcome(true);
}

}  // namespace nebix
