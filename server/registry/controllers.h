// server/registry/ — the controllers of client connections, folder connections, local and remote
// databases. May call foundation/, platform/ and the engine front (only through engine_calls.h);
// never the protocol, the pages or the control window.
//
// The registries that the cloud server keeps: the client connections opened with "opendatabase"
// (TUserConnectionController), the folder connections opened on top of them
// (TFolderConnectionController), the open databases of the cloud folder's "localdb" folder
// (TLocalDBController) and the holder of the "remotedb" folder (TRemoteDBController). A handle is
// the index of a record in its controller's array. Database records are never reused. Client
// connection records are: a closed record is taken again by a later opening once nothing refers to
// its index any more (no running command holds it through a TConnectionHandle, and the caller says
// that no transaction or folder connection names it), so a stale index never reaches another
// client's connection and the array grows only to the most connections open at once. The texts a
// client gives (user, device, client path) are kept cut to kClientTextMaxLength. Depends on
// foundation/ (texts, dates, paths, listings, XML, unique ids), platform/ (random bytes) and, through
// server/registry/engine_calls.h, the engine front.
//
// Threads. Request threads and the main thread use the controllers at once. The controllers of one
// server share one registry mutex (a recursive mutex, so the server may hold it across several
// controller calls); it guards every array and every record. Counters and state versions are
// atomics, readable without it. No engine is called while the mutex is held: a database is opened
// before its record is added, and a closed database's engine is closed and freed only when the last
// holder of its TDatabase lets go (the registry drops its pointer at closing).
// Lock order: a TDatabase's Lock is never taken while the registry mutex is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_xml.h"
#include "model/query_limit.h"
#include "server/registry/database_lock.h"
#include "server/registry/transaction_state.h"
#include "server/registry/write_group.h"

namespace nebix::front {
class TDatabaseEngine;
class TdbeFolders;
}  // namespace nebix::front

namespace nebix {

using TRegistryMutex = std::recursive_mutex;
using TRegistryLock = std::unique_lock<TRegistryMutex>;

// Closes and frees a front engine; the deleter of TDatabase::dbe.
struct TEngineCloser {
  void operator()(front::TDatabaseEngine* l_Engine) const;
};
using TEnginePtr = std::unique_ptr<front::TDatabaseEngine, TEngineCloser>;

// The longest user name, device name or client path a connection record (and the per-device
// address list) keeps, in UTF-16 code units; longer texts are cut.
inline constexpr size_t kClientTextMaxLength = 256;
// The text cut to kClientTextMaxLength (never between the two halves of a surrogate pair).
String CapClientText(const String& l_Text);

// How many running commands hold each client connection record (shared by the controller and the
// handles it gives out, so a handle may outlive neither).
struct TConnectionPins {
  std::mutex Mutex;
  std::unordered_map<int32_t, int32_t> Count;  // guarded by Mutex; index -> holders, no zeros
};

// A client connection's handle as a command holds it: the record's index (-1 for none), usable
// wherever an index is. While the handle lives, the record is not reused, even if the connection
// closes meanwhile, so every lookup by this index finds this connection or a closed record.
// Move-only; letting go of it (destruction, assignment) releases the record.
class TConnectionHandle {
 public:
  TConnectionHandle() = default;
  explicit TConnectionHandle(int32_t l_Index) : index_(l_Index) {}
  TConnectionHandle(int32_t l_Index, std::shared_ptr<TConnectionPins> l_Pins);
  ~TConnectionHandle() { Release(); }
  TConnectionHandle(TConnectionHandle&& l_Other) noexcept;
  TConnectionHandle& operator=(TConnectionHandle&& l_Other) noexcept;
  TConnectionHandle(const TConnectionHandle&) = delete;
  TConnectionHandle& operator=(const TConnectionHandle&) = delete;

  operator int32_t() const { return index_; }

 private:
  void Release();

  int32_t index_ = -1;
  std::shared_ptr<TConnectionPins> pins_;  // null: holds nothing
};

// One client connection.
struct TUserConnection {
  String ConnectionID;  // handed to the client as "dbconnection"; empty when closed
  String UserName;
  String DeviceName;
  String ClientFilePath;  // kept after closing, until the record is reused
  int32_t dbHandle = -1;  // database handle in TLocalDBController; -1 when closed
  int32_t State = 0;      // 1 open, 0 closed
  TDateTime Ticker = 0;   // time of opening; 0 when closed
  TDateTime Login = 0;    // time of opening; 0 when closed
  bool ConcurrentUserCount = false;
};

// One open (or once open) database of the "localdb" folder. Shared by every connection to it and
// held by each command that works on it; the engine is closed and freed when the last holder lets
// go, never while a command still uses it.
class TDatabase {
 public:
  TDatabase() = default;
  ~TDatabase();
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  // The file name without its last extension; empty when closed. Guarded by the registry mutex.
  String DatabaseName;
  // The database's file in the localdb folder, as it is named there; empty when closed or unknown.
  // Guarded by the registry mutex.
  String FileName;
  // The front engine; set when the record is made and constant from then on (null for a record
  // that holds no engine).
  TEnginePtr dbe;
  // 1 open, 0 closed.
  std::atomic<int32_t> State{0};
  // Held by every command on the database for its whole run: shared by reading commands,
  // exclusively by writing and schema commands and by a whole batch. Fair: taken in arrival order.
  TDatabaseLock Lock;
  // Small writes of many connections share turns of Lock (server/registry/write_group.h).
  TWriteGroup Writes;
  // How long one statement of the database may run, taken when the record is made (the engines take
  // it when they open): a command waiting for Lock waits longer while the queue moves.
  const int64_t QueryLimitMs = QueryTimeLimitMs();

  // The database's transaction: its owner, levels, failed mark and outcome. Writes of other
  // connections wait for the owner (Transaction.WaitTurn) before they take Lock.
  TTransactionState Transaction;
};

// A database as the pages and the saved connection list see it.
struct TDatabaseInfo {
  int32_t Handle = -1;
  String DatabaseName;
  String FileName;
  int32_t State = 0;
  std::shared_ptr<TDatabase> Database;  // keeps the engine alive while the caller looks at it
};

// One folder connection.
struct TFolderConnection {
  int32_t dbConnection = -1;  // the client connection it was opened on; -1 when closed
  // The database whose engine the store works on; kept alive as long as the store.
  std::shared_ptr<TDatabase> Database;
  // The folder store, owned; a command holds a copy while it uses the store.
  std::shared_ptr<front::TdbeFolders> Folder;
  int32_t State = 0;  // 1 open, 0 closed
};

// ---------------------------------------------------------------------------------------------

class TUserConnectionController {
 public:
  // A controller of its own, or one sharing the registry mutex of a server.
  explicit TUserConnectionController(std::shared_ptr<TRegistryMutex> l_Mutex = nullptr);
  ~TUserConnectionController();  // closes every record
  TUserConnectionController(const TUserConnectionController&) = delete;
  TUserConnectionController& operator=(const TUserConnectionController&) = delete;

  // Raised by one for every change.
  std::atomic<int32_t> StateVersion{0};

  // Open records; distinct users ("user|device", trimmed and upper-cased) among them; the same over
  // the records that count as concurrent users. Never block.
  int32_t ConnectionCount() const { return connection_count_.load(); }
  int32_t UserCount() const { return user_count_.load(); }
  int32_t ConcurrentUserCount() const { return concurrent_user_count_.load(); }

  // Makes an open record with a new connection id (a unique id plus a random part) and the texts
  // cut by CapClientText: in the lowest closed record that no handle holds and that
  // l_StillReferenced (called with the registry mutex held) does not claim, else appended. Its
  // index in l_Connection. Always true.
  bool OpenConnection(const String& l_UserName, const String& l_Device, const String& l_ClientFilePath,
                      int32_t l_dbHandle, bool l_ConcurrentUserCount, int32_t& l_Connection,
                      const std::function<bool(int32_t)>& l_StillReferenced = nullptr);
  // Closes the record at the index (id, user, device emptied, dbHandle -1, times 0); the client path
  // stays. An index outside the array changes nothing (false).
  bool CloseConnection(int32_t l_Connection);
  // The record's dbHandle when the index names an open record, else -1.
  int32_t GetDbHandle(int32_t l_Connection) const;
  bool IsValid(int32_t l_Connection) const;
  // The handle of the record whose id equals the text exactly (-1 for an empty text or none); it
  // keeps the record from being reused for as long as it is held.
  TConnectionHandle GetConnectionHandle(const String& l_dbConnectionID) const;
  // Number of records, open or closed.
  int32_t Count() const;

  // A copy of the record at the index; false outside the array.
  bool GetConnection(int32_t l_Connection, TUserConnection& l_Record) const;
  // Copies of all records in index order.
  std::vector<TUserConnection> Snapshot() const;
  // Appends a record as it is (the saved connection list); its index.
  int32_t AppendRecord(const TUserConnection& l_Record);

  TRegistryMutex& Mutex() const { return *mutex_; }

 private:
  void RecountLocked();

  std::shared_ptr<TRegistryMutex> mutex_;
  std::vector<TUserConnection> Connections;          // guarded by mutex_
  std::unordered_map<String, int32_t> index_by_id_;  // guarded by mutex_; last record per id
  // Lock order: mutex_ > pins_->Mutex.
  std::shared_ptr<TConnectionPins> pins_ = std::make_shared<TConnectionPins>();
  std::atomic<int32_t> connection_count_{0};
  std::atomic<int32_t> user_count_{0};
  std::atomic<int32_t> concurrent_user_count_{0};
};

class TFolderConnectionController {
 public:
  explicit TFolderConnectionController(std::shared_ptr<TRegistryMutex> l_Mutex = nullptr);
  ~TFolderConnectionController();  // closes every record
  TFolderConnectionController(const TFolderConnectionController&) = delete;
  TFolderConnectionController& operator=(const TFolderConnectionController&) = delete;

  std::atomic<int32_t> StateVersion{0};

  // Reuses the lowest closed record or appends one, opens it for the client connection; the index
  // in l_Connection. Always true. The caller then hands it its store with SetFolder.
  bool OpenConnection(int32_t l_dbConnection, int32_t& l_Connection);
  // Puts the store (and the database it works on) into an open record; false when it is not open.
  bool SetFolder(int32_t l_Connection, std::shared_ptr<front::TdbeFolders> l_Folder,
                 std::shared_ptr<TDatabase> l_Database);
  // For an open record: State 0, dbConnection -1, the store released (freed once no command
  // holds it). StateVersion rises for every index inside the array, open or not.
  bool CloseConnection(int32_t l_Connection);
  // Closes every open record of the client connection (as CloseConnection); their number.
  int32_t CloseConnectionsOf(int32_t l_dbConnection);
  bool IsValid(int32_t l_Connection) const;
  // The record's client connection when open, else -1.
  int32_t GetDbConnection(int32_t l_Connection) const;
  // The store of an open record (null when it has none); false when the record is not open.
  bool GetFolder(int32_t l_Connection, std::shared_ptr<front::TdbeFolders>& l_Folder) const;
  // Number of records, open or closed.
  int32_t Count() const;
  // The client connections of the open records, each once.
  std::vector<int32_t> ClientConnections() const;

 private:
  std::shared_ptr<TRegistryMutex> mutex_;
  std::vector<TFolderConnection> Connections;  // guarded by mutex_
};

// How TLocalDBController::DeleteDatabase ended.
enum class TDeleteResult {
  kDeleted,
  kMissing,  // no such file
  kBusy,     // open, being opened, defragmented or deleted
  kFailed,   // the file or the folder beside it could not be removed: nothing was
  // Removed, but the folder's sync failed: whether a power loss brings the files back is unknown.
  kDeletedUnsynced,
};

// A name of the localdb folder as names there are compared (letter case folded, FoldCase), with
// the names and name prefixes of the files that a database of that name keeps beside it (its
// journal, WAL and lock files), folded alike.
struct TFolderNameKeys {
  String Key;
  std::vector<String> Names;
  std::vector<String> Prefixes;
  // True when l_Key (folded) is a name beside: one of Names, or longer than a prefix it starts with.
  bool HasBeside(const String& l_Key) const;
};

class TLocalDBController {
 public:
  explicit TLocalDBController(std::shared_ptr<TRegistryMutex> l_Mutex = nullptr);
  ~TLocalDBController();  // closes every database (each engine goes when its last holder lets go)
  TLocalDBController(const TLocalDBController&) = delete;
  TLocalDBController& operator=(const TLocalDBController&) = delete;

  std::atomic<int32_t> StateVersion{0};

  // The folder of the databases, exactly as passed (the caller adds the trailing delimiter).
  void SetPath(const String& l_Path);
  String GetPath() const;
  int32_t DBOpenCount() const;

  // Names of the localdb folder are compared without regard to letter case (FoldCase, every
  // script): one database per name.
  // The file of the folder that the name stands for: the name itself when such a file exists, else
  // the first file whose name differs from it only in letter case, else the name unchanged. In
  // "file.nebixcloud|file.cert" each of the two names is resolved so.
  String ResolveFileName(const String& l_FileName) const;

  // -1039 when a file of the name (letter case ignored) exists, or when the name is one that a
  // database of the folder keeps its lock files under, or the new database would keep its lock
  // files under the name of a database there, or another create of such a name (or of the same
  // name) is under way; else the front's creation code (0 on success), StateVersion + 1. The
  // check and the creation are one step for all these names. The caller checks that the name is a
  // database file name (IsDatabaseFileName).
  int32_t CreateDB(const String& l_DatabaseName);
  // Finds the open database of the file the name stands for (ResolveFileName) or opens that file
  // and lists it. True with its handle; false when it does not open (l_dbHandle then holds the
  // index the record would have had). Must not be called with the registry mutex held (it waits
  // for an opening of the same file by another thread).
  bool OpenDB(const String& l_DatabaseName, int32_t& l_dbHandle);
  // Closes the record: State 0, name emptied, the registry's pointer dropped; the engine is closed
  // and freed once no command holds it. Outside the array or without engine: nothing.
  bool CloseDB(int32_t l_dbHandle);
  // The database of an open record.
  bool GetDB(int32_t l_dbHandle, std::shared_ptr<TDatabase>& l_Database) const;
  // The first record whose name equals the name (case and blanks ignored); -1 and false for none.
  bool GetDBHandle(const String& l_DatabaseName, int32_t& l_dbHandle) const;
  // A file (or a file matching the mask) of that name exists in the folder, letter case ignored.
  bool Exists(const String& l_DatabaseName) const;
  // Deletes name + ".nebixdbx" (letter case ignored), the files its engine keeps beside it, and the
  // folder of the name (the folder store that every database of that stem shares), unless a
  // database of that stem (any kind, letter case ignored) remains: all of it or nothing. Downloads
  // of the store that are running still finish. False, with nothing deleted, when the file does
  // not exist, when the database is open here, or when the file or the store cannot be removed;
  // false too when they were removed but the folder's sync failed (DeleteDatabase tells which).
  bool Delete(const String& l_DatabaseName);
  // The same, telling why nothing was deleted, or that the removal may not be durable.
  TDeleteResult DeleteDatabase(const String& l_DatabaseName);
  // At the start: a store that a delete had moved aside when the program was killed goes back when
  // its database file is still there (the delete did not happen), else it is removed. How many.
  int32_t FinishInterruptedDeletes();
  // Some file of the folder has the stem l_Stem (letter case ignored): a database sharing its store.
  bool HasDatabaseOfStem(const String& l_Stem) const;
  // True when the folder of the localdb folder named l_Stem is the data folder of a file-folder
  // database (a file of that kind named l_Stem plus its extension exists).
  bool IsEngineFolder(const String& l_Stem) const;
  // One DATABASE child per database file of the folder, whatever its extension (front::HoldsDatabase;
  // not the files beside databases, nor names no database can have): "name", "size", "datetime",
  // "uct-datetime".
  bool ListDatabases(TXmlNode& l_xml) const;
  // The same listing as lines "name|size|datetime|utc-datetime", CR LF separated; with
  // l_WithExtension the names keep their extension.
  String ListDatabases(bool l_WithExtension = false) const;
  // The index lies inside the array (open or not).
  bool IsValid(int32_t l_dbHandle) const;
  bool IsOpen(int32_t l_dbHandle) const;
  // Some open record stands for the file the name stands for.
  bool IsOpen(const String& l_DatabaseName) const;

  // Keeps the file from being opened while it is defragmented or deleted: false (nothing reserved)
  // when it is open or reserved already. EndMaintenance releases it. Letter case is ignored.
  bool BeginMaintenance(const String& l_DatabaseName);
  void EndMaintenance(const String& l_DatabaseName);

  // Copies of the records in index order.
  std::vector<TDatabaseInfo> Snapshot() const;
  // Appends a record as it is (the saved connection list): open with the engine when one is given
  // (State 1), else a placeholder of State 0 keeping the name. Its index.
  int32_t AppendRecord(const String& l_DatabaseName, int32_t l_State, TEnginePtr l_Engine);
  // Drops the registry's pointer of the record (State 0, name emptied) and hands it to the caller,
  // who lets go of it after releasing the registry mutex. Needs the registry mutex. Null when the
  // index names no record with an engine.
  std::shared_ptr<TDatabase> DetachLocked(int32_t l_dbHandle);

  TRegistryMutex& Mutex() const { return *mutex_; }

  // The key under which a file name is listed: the name without its last extension.
  static String DatabaseKey(const String& l_DatabaseName);

 private:
  std::shared_ptr<TRegistryMutex> mutex_;
  String path_db;  // guarded by mutex_
  // Guarded by mutex_; a closed record holds a TDatabase without engine.
  std::vector<std::shared_ptr<TDatabase>> Databases;
  std::set<String> opening_;      // guarded by mutex_: file keys (case folded) of names being opened now
  std::set<String> maintenance_;  // guarded by mutex_: file keys (case folded) of names reserved
  std::vector<TFolderNameKeys> creating_;  // guarded by mutex_: the names being created now
  std::condition_variable_any opened_;

  // The removal of DeleteDatabase, the file reserved: the store moved aside, the file removed (or the
  // store moved back), then the files beside and what was moved aside. False when nothing changed.
  bool RemoveDatabaseFiles(const String& l_Path, const String& l_FileName);
};

class TRemoteDBController {
 public:
  explicit TRemoteDBController(std::shared_ptr<TRegistryMutex> l_Mutex = nullptr);
  ~TRemoteDBController();
  TRemoteDBController(const TRemoteDBController&) = delete;
  TRemoteDBController& operator=(const TRemoteDBController&) = delete;

  std::atomic<int32_t> StateVersion{0};
  void SetPath(const String& l_Path);
  String GetPath() const;
  bool CloseDB(int32_t l_dbHandle);

 private:
  std::shared_ptr<TRegistryMutex> mutex_;
  std::vector<std::shared_ptr<TDatabase>> Databases;  // guarded by mutex_; nothing fills it
  String path_db;                                     // guarded by mutex_
};

// True when the client-given name is a bare file name: not empty, not ".", no "/", "\", ".." or NUL.
bool IsBareFileName(const String& l_Name);
// True when the name is a bare file name with a name before its extension (".nebix" is none: its
// folder beside it would be the localdb folder itself).
bool IsDatabaseFileName(const String& l_Name);

}  // namespace nebix
