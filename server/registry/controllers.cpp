// The cloud server's registries (see server/registry/controllers.h). Depends on foundation/ (strings,
// dates, paths, listings, XML, unique ids), platform/ (random bytes, operator log) and the engine
// front through server/registry/engine_calls.h.
#include "server/registry/controllers.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "front/engine_registry.h"
#include "front/lib_nebix.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "server/registry/engine_calls.h"

namespace nebix {

namespace {

std::shared_ptr<TRegistryMutex> OrOwnMutex(std::shared_ptr<TRegistryMutex> l_Mutex) {
  return l_Mutex ? std::move(l_Mutex) : std::make_shared<TRegistryMutex>();
}

// The name a store being deleted is moved aside under: its stem, this mark and lower-case hexadecimal
// digits. ".." is in no database's or client's name.
constexpr char16_t kDeletedStoreMark[] = u"..deleted-";
constexpr size_t kDeletedStoreHexDigits = 16;

// 32 hexadecimal digits of fresh random bytes; connection ids act as tokens, so the counter-based
// unique id alone would be guessable.
String RandomHexPart() {
  const std::string hex = platform::RandomHex(platform::Env::Default(), 16);
  // The kernel generator failing is not expected; the id then stays unique, if not secret.
  return hex.empty() ? String(32, u'0') : Utf8ToString(hex);
}

// True when the path names an existing entry that is not a folder; "*" and "?" are plain characters
// here, unlike in a search.
bool ExactFileExists(const String& l_Path) {
  platform::FileFacts facts;
  return platform::Env::Default()->GetFacts(StringToUtf8(NormalizePathDelimiters(l_Path)), &facts) &&
         !facts.is_dir;
}

// The form under which file names of the localdb folder are compared: letter case folded in every
// script, so that names differing only there stand for one file.
String FileKey(const String& l_Name) { return FoldCase(l_Name); }

// The names of the plain files of a folder.
std::vector<String> FileNamesOf(const String& l_Folder) {
  std::vector<platform::DirEntry> entries;
  std::vector<String> names;
  if (!platform::Env::Default()->ListFolder(StringToUtf8(NormalizePathDelimiters(l_Folder)), &entries))
    return names;
  for (const auto& e : entries) {
    if (!e.facts.is_dir) names.push_back(Utf8ToString(e.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name's keys and those of the names beside a database of that name.
TFolderNameKeys FolderNameKeys(const String& l_Name) {
  const front::TNamesBeside beside = front::NamesBeside(l_Name);
  TFolderNameKeys keys{FileKey(l_Name), {}, {}};
  for (const String& name : beside.Names) keys.Names.push_back(FileKey(name));
  for (const String& prefix : beside.Prefixes) keys.Prefixes.push_back(FileKey(prefix));
  return keys;
}

// True when a database of the new name would keep its files (a native database's lock files)
// under the name of a database in the folder, or a database there keeps its files under the new
// name: one would take or remove the other's file. A file the engine made under such a name (an
// empty lock file, a journal left behind) holds no database and does not count.
bool CollidesWithFilesBeside(const String& l_Folder, const String& l_DatabaseName) {
  const TFolderNameKeys mine = FolderNameKeys(l_DatabaseName);
  std::vector<platform::DirEntry> entries;
  if (!platform::Env::Default()->ListFolder(StringToUtf8(NormalizePathDelimiters(l_Folder)), &entries))
    return false;
  for (const auto& e : entries) {
    if (e.facts.is_dir) continue;
    const String name = Utf8ToString(e.name);
    const String other = FileKey(name);
    if (other == mine.Key) continue;
    if (FolderNameKeys(name).HasBeside(mine.Key)) return true;
    if (mine.HasBeside(other) &&
        !front::IsEngineFileBeside(l_DatabaseName,
                                   NormalizePathDelimiters(AddPathDelimiter(l_Folder)) + name))
      return true;
  }
  return false;
}

}  // namespace

bool TFolderNameKeys::HasBeside(const String& l_Key) const {
  if (std::find(Names.begin(), Names.end(), l_Key) != Names.end()) return true;
  return std::any_of(Prefixes.begin(), Prefixes.end(), [&](const String& prefix) {
    return l_Key.size() > prefix.size() && l_Key.compare(0, prefix.size(), prefix) == 0;
  });
}

String CapClientText(const String& l_Text) {
  if (l_Text.size() <= kClientTextMaxLength) return l_Text;
  size_t length = kClientTextMaxLength;
  // A high surrogate at the cut would stand alone.
  if (l_Text[length - 1] >= 0xD800 && l_Text[length - 1] <= 0xDBFF) --length;
  return l_Text.substr(0, length);
}

// ---------------------------------------------------------------------------------------------
// TConnectionHandle

TConnectionHandle::TConnectionHandle(int32_t l_Index, std::shared_ptr<TConnectionPins> l_Pins)
    : index_(l_Index), pins_(std::move(l_Pins)) {
  if (!pins_) return;
  std::lock_guard<std::mutex> lock(pins_->Mutex);
  ++pins_->Count[index_];
}

TConnectionHandle::TConnectionHandle(TConnectionHandle&& l_Other) noexcept
    : index_(l_Other.index_), pins_(std::move(l_Other.pins_)) {
  l_Other.index_ = -1;
}

TConnectionHandle& TConnectionHandle::operator=(TConnectionHandle&& l_Other) noexcept {
  if (this != &l_Other) {
    Release();
    index_ = l_Other.index_;
    pins_ = std::move(l_Other.pins_);
    l_Other.index_ = -1;
  }
  return *this;
}

void TConnectionHandle::Release() {
  if (!pins_) return;
  {
    std::lock_guard<std::mutex> lock(pins_->Mutex);
    auto it = pins_->Count.find(index_);
    if (it != pins_->Count.end() && --it->second <= 0) pins_->Count.erase(it);
  }
  pins_.reset();
}

bool IsBareFileName(const String& l_Name) {
  // "." would name the folder itself (deleting its folder tree would empty the localdb folder).
  if (l_Name.empty() || l_Name == u".") return false;
  if (l_Name.find_first_of(String(u"/\\\0", 3)) != String::npos) return false;
  return l_Name.find(u"..") == String::npos;
}

bool IsDatabaseFileName(const String& l_Name) {
  return IsBareFileName(l_Name) && !Trim(TLocalDBController::DatabaseKey(l_Name)).empty();
}

// ---------------------------------------------------------------------------------------------
// TDatabase

void TEngineCloser::operator()(front::TDatabaseEngine* l_Engine) const {
  serverfront::CloseDatabaseEngine(l_Engine);
}

TDatabase::~TDatabase() = default;

// ---------------------------------------------------------------------------------------------
// TUserConnectionController

TUserConnectionController::TUserConnectionController(std::shared_ptr<TRegistryMutex> l_Mutex)
    : mutex_(OrOwnMutex(std::move(l_Mutex))) {}

TUserConnectionController::~TUserConnectionController() {
  TRegistryLock lock(*mutex_);
  for (int32_t i = 0; i < static_cast<int32_t>(Connections.size()); ++i) CloseConnection(i);
}

void TUserConnectionController::RecountLocked() {
  int32_t open = 0;
  std::unordered_set<String> users, concurrent;
  for (const TUserConnection& c : Connections) {
    if (c.State != 1) continue;
    ++open;
    const String user = UpperTrim(c.UserName + u"|" + c.DeviceName);
    users.insert(user);
    if (c.ConcurrentUserCount) concurrent.insert(user);
  }
  connection_count_.store(open);
  user_count_.store(static_cast<int32_t>(users.size()));
  concurrent_user_count_.store(static_cast<int32_t>(concurrent.size()));
}

bool TUserConnectionController::OpenConnection(const String& l_UserName, const String& l_Device,
                                               const String& l_ClientFilePath, int32_t l_dbHandle,
                                               bool l_ConcurrentUserCount, int32_t& l_Connection,
                                               const std::function<bool(int32_t)>& l_StillReferenced) {
  TUserConnection record;
  record.ConnectionID = GetUniqueID() + u"-" + RandomHexPart();
  record.UserName = CapClientText(l_UserName);
  record.DeviceName = CapClientText(l_Device);
  record.ClientFilePath = CapClientText(l_ClientFilePath);
  record.dbHandle = l_dbHandle;
  record.Ticker = NowDateTime();
  record.Login = record.Ticker;
  record.State = 1;
  record.ConcurrentUserCount = l_ConcurrentUserCount;
  TRegistryLock lock(*mutex_);
  l_Connection = -1;
  {
    // A closed record no command holds: no lookup by its index can be running, and none can start,
    // since its id resolves no more.
    std::lock_guard<std::mutex> pins(pins_->Mutex);
    for (int32_t i = 0; i < static_cast<int32_t>(Connections.size()); ++i) {
      if (Connections[i].State != 1 && pins_->Count.count(i) == 0 &&
          (!l_StillReferenced || !l_StillReferenced(i))) {
        l_Connection = i;
        break;
      }
    }
  }
  if (l_Connection < 0) {
    l_Connection = static_cast<int32_t>(Connections.size());
    Connections.emplace_back();
  }
  index_by_id_[record.ConnectionID] = l_Connection;
  Connections[l_Connection] = std::move(record);
  StateVersion.fetch_add(1);
  RecountLocked();
  return true;
}

bool TUserConnectionController::CloseConnection(int32_t l_Connection) {
  TRegistryLock lock(*mutex_);
  if (l_Connection < 0 || l_Connection >= static_cast<int32_t>(Connections.size())) return false;
  TUserConnection& c = Connections[l_Connection];
  if (!c.ConnectionID.empty()) {
    auto it = index_by_id_.find(c.ConnectionID);
    if (it != index_by_id_.end() && it->second == l_Connection) index_by_id_.erase(it);
  }
  c.ConnectionID.clear();
  c.UserName.clear();
  c.DeviceName.clear();
  c.State = 0;
  c.dbHandle = -1;
  c.Ticker = 0;
  c.Login = 0;
  c.ConcurrentUserCount = false;
  StateVersion.fetch_add(1);
  RecountLocked();
  return true;
}

int32_t TUserConnectionController::GetDbHandle(int32_t l_Connection) const {
  TRegistryLock lock(*mutex_);
  if (l_Connection < 0 || l_Connection >= static_cast<int32_t>(Connections.size())) return -1;
  const TUserConnection& c = Connections[l_Connection];
  return c.State == 1 ? c.dbHandle : -1;
}

bool TUserConnectionController::IsValid(int32_t l_Connection) const {
  TRegistryLock lock(*mutex_);
  return l_Connection >= 0 && l_Connection < static_cast<int32_t>(Connections.size()) &&
         Connections[l_Connection].State == 1;
}

TConnectionHandle TUserConnectionController::GetConnectionHandle(const String& l_dbConnectionID) const {
  if (l_dbConnectionID.empty()) return TConnectionHandle();
  TRegistryLock lock(*mutex_);
  auto it = index_by_id_.find(l_dbConnectionID);
  if (it == index_by_id_.end()) return TConnectionHandle();
  // Held from the lookup on: the record cannot be taken by another opening in between.
  return TConnectionHandle(it->second, pins_);
}

int32_t TUserConnectionController::Count() const {
  TRegistryLock lock(*mutex_);
  return static_cast<int32_t>(Connections.size());
}

bool TUserConnectionController::GetConnection(int32_t l_Connection, TUserConnection& l_Record) const {
  TRegistryLock lock(*mutex_);
  if (l_Connection < 0 || l_Connection >= static_cast<int32_t>(Connections.size())) return false;
  l_Record = Connections[l_Connection];
  return true;
}

std::vector<TUserConnection> TUserConnectionController::Snapshot() const {
  TRegistryLock lock(*mutex_);
  return Connections;
}

int32_t TUserConnectionController::AppendRecord(const TUserConnection& l_Record) {
  TRegistryLock lock(*mutex_);
  const int32_t index = static_cast<int32_t>(Connections.size());
  Connections.push_back(l_Record);
  if (!l_Record.ConnectionID.empty()) index_by_id_[l_Record.ConnectionID] = index;
  RecountLocked();
  return index;
}

// ---------------------------------------------------------------------------------------------
// TFolderConnectionController

TFolderConnectionController::TFolderConnectionController(std::shared_ptr<TRegistryMutex> l_Mutex)
    : mutex_(OrOwnMutex(std::move(l_Mutex))) {}

TFolderConnectionController::~TFolderConnectionController() {
  for (int32_t i = 0; i < Count(); ++i) CloseConnection(i);
}

bool TFolderConnectionController::OpenConnection(int32_t l_dbConnection, int32_t& l_Connection) {
  TRegistryLock lock(*mutex_);
  auto it = std::find_if(Connections.begin(), Connections.end(),
                         [](const TFolderConnection& c) { return c.State != 1; });
  if (it == Connections.end()) it = Connections.insert(Connections.end(), TFolderConnection());
  it->dbConnection = l_dbConnection;
  it->State = 1;
  it->Folder.reset();
  it->Database.reset();
  l_Connection = static_cast<int32_t>(it - Connections.begin());
  StateVersion.fetch_add(1);
  return true;
}

bool TFolderConnectionController::SetFolder(int32_t l_Connection,
                                            std::shared_ptr<front::TdbeFolders> l_Folder,
                                            std::shared_ptr<TDatabase> l_Database) {
  TRegistryLock lock(*mutex_);
  if (l_Connection < 0 || l_Connection >= static_cast<int32_t>(Connections.size()) ||
      Connections[l_Connection].State != 1) {
    return false;
  }
  Connections[l_Connection].Database = std::move(l_Database);
  Connections[l_Connection].Folder = std::move(l_Folder);
  return true;
}

bool TFolderConnectionController::CloseConnection(int32_t l_Connection) {
  // The store goes after the mutex is released: freeing it may reach into the engine.
  std::shared_ptr<front::TdbeFolders> folder;
  std::shared_ptr<TDatabase> database;
  {
    TRegistryLock lock(*mutex_);
    if (l_Connection < 0 || l_Connection >= static_cast<int32_t>(Connections.size())) return false;
    TFolderConnection& c = Connections[l_Connection];
    if (c.State == 1) {
      c.State = 0;
      c.dbConnection = -1;
      folder = std::move(c.Folder);
      database = std::move(c.Database);
    }
    StateVersion.fetch_add(1);
  }
  folder.reset();  // before the database it works on
  return true;
}

int32_t TFolderConnectionController::CloseConnectionsOf(int32_t l_dbConnection) {
  // The stores go after the mutex is released, as in CloseConnection.
  std::vector<std::shared_ptr<front::TdbeFolders>> folders;
  std::vector<std::shared_ptr<TDatabase>> databases;
  {
    TRegistryLock lock(*mutex_);
    for (TFolderConnection& c : Connections) {
      if (c.State != 1 || c.dbConnection != l_dbConnection) continue;
      c.State = 0;
      c.dbConnection = -1;
      folders.push_back(std::move(c.Folder));
      databases.push_back(std::move(c.Database));
      StateVersion.fetch_add(1);
    }
  }
  folders.clear();  // before the databases they work on
  return static_cast<int32_t>(databases.size());
}

bool TFolderConnectionController::IsValid(int32_t l_Connection) const {
  TRegistryLock lock(*mutex_);
  return l_Connection >= 0 && l_Connection < static_cast<int32_t>(Connections.size()) &&
         Connections[l_Connection].State == 1;
}

int32_t TFolderConnectionController::GetDbConnection(int32_t l_Connection) const {
  TRegistryLock lock(*mutex_);
  if (l_Connection < 0 || l_Connection >= static_cast<int32_t>(Connections.size())) return -1;
  const TFolderConnection& c = Connections[l_Connection];
  return c.State == 1 ? c.dbConnection : -1;
}

bool TFolderConnectionController::GetFolder(int32_t l_Connection,
                                            std::shared_ptr<front::TdbeFolders>& l_Folder) const {
  TRegistryLock lock(*mutex_);
  if (l_Connection < 0 || l_Connection >= static_cast<int32_t>(Connections.size()) ||
      Connections[l_Connection].State != 1) {
    return false;
  }
  l_Folder = Connections[l_Connection].Folder;
  return true;
}

int32_t TFolderConnectionController::Count() const {
  TRegistryLock lock(*mutex_);
  return static_cast<int32_t>(Connections.size());
}

std::vector<int32_t> TFolderConnectionController::ClientConnections() const {
  TRegistryLock lock(*mutex_);
  std::vector<int32_t> out;
  for (const TFolderConnection& c : Connections) {
    if (c.State == 1 && std::find(out.begin(), out.end(), c.dbConnection) == out.end()) {
      out.push_back(c.dbConnection);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TLocalDBController

TLocalDBController::TLocalDBController(std::shared_ptr<TRegistryMutex> l_Mutex)
    : mutex_(OrOwnMutex(std::move(l_Mutex))) {
  path_db = AddPathDelimiter(GetBaseFolder(4, true, false) + u"localdb");
}

TLocalDBController::~TLocalDBController() {
  std::vector<std::shared_ptr<TDatabase>> closed;
  {
    TRegistryLock lock(*mutex_);
    for (int32_t i = 0; i < static_cast<int32_t>(Databases.size()); ++i) {
      if (auto db = DetachLocked(i)) closed.push_back(std::move(db));
    }
  }
  // Engines close here, outside the mutex (or later, with the last command that holds them).
}

String TLocalDBController::DatabaseKey(const String& l_DatabaseName) {
  // The last extension: from the last "." that no path delimiter follows.
  const size_t dot = l_DatabaseName.find_last_of(u'.');
  if (dot == String::npos) return l_DatabaseName;
  if (l_DatabaseName.find_first_of(u"/\\:", dot) != String::npos) return l_DatabaseName;
  return l_DatabaseName.substr(0, dot);
}

void TLocalDBController::SetPath(const String& l_Path) {
  TRegistryLock lock(*mutex_);
  path_db = l_Path;
}

String TLocalDBController::GetPath() const {
  TRegistryLock lock(*mutex_);
  return path_db;
}

int32_t TLocalDBController::DBOpenCount() const {
  TRegistryLock lock(*mutex_);
  return static_cast<int32_t>(std::count_if(Databases.begin(), Databases.end(),
                                            [](const auto& db) { return db->State.load() == 1; }));
}

String TLocalDBController::ResolveFileName(const String& l_FileName) const {
  const String path = GetPath();
  const auto resolve = [&](const String& l_Name) {
    if (ExactFileExists(path + l_Name)) return l_Name;
    const String key = FileKey(l_Name);
    for (const String& name : FileNamesOf(path)) {
      if (FileKey(name) == key) return name;
    }
    return l_Name;
  };
  // A chained database's connection file and its certificate ("file.nebixcloud|file.cert") are
  // two files of the folder, each found by its own name.
  const size_t bar = l_FileName.find(u'|');
  if (bar == String::npos || ExactFileExists(path + l_FileName)) return resolve(l_FileName);
  return resolve(l_FileName.substr(0, bar)) + u"|" + resolve(l_FileName.substr(bar + 1));
}

int32_t TLocalDBController::CreateDB(const String& l_DatabaseName) {
  // Two creations of names that differ only in letter case, or of a database and a name beside it
  // (its journal, WAL or lock files), would both find no file: while one runs, the others are
  // refused, so that the check and the creation are one step.
  const TFolderNameKeys keys = FolderNameKeys(l_DatabaseName);
  {
    TRegistryLock lock(*mutex_);
    for (const TFolderNameKeys& other : creating_) {
      if (other.Key == keys.Key || other.HasBeside(keys.Key) || keys.HasBeside(other.Key)) return -1039;
    }
    creating_.push_back(keys);
  }
  // The reservation goes when the creation ends, by a throw too: else the name and every name
  // beside it would be refused until the next start.
  struct TReservation {
    TLocalDBController& Owner;
    const String& Key;
    ~TReservation() {
      TRegistryLock lock(*Owner.mutex_);
      auto& creating = Owner.creating_;
      creating.erase(std::find_if(creating.begin(), creating.end(),
                                  [&](const TFolderNameKeys& other) { return other.Key == Key; }));
    }
  } reservation{*this, keys.Key};
  const String existing = ResolveFileName(l_DatabaseName);
  const String file = GetPath() + existing;
  int32_t result = -1039;
  // The name itself, not a mask: "a?.nebix" must not be refused because "ab.nebix" exists. A web
  // database's file is its connection description, written before the remote database is made.
  const bool free =
      !ExactFileExists(file) ||
      (existing == l_DatabaseName && front::CheckFileType(file, front::kKindAuto) == front::kKindWeb);
  // A name that another database keeps its lock files under (or the other way round) is taken too.
  if (free && !CollidesWithFilesBeside(GetPath(), l_DatabaseName)) {
    result = serverfront::CreateDatabaseFile(file);
    StateVersion.fetch_add(1);
  }
  return result;
}

bool TLocalDBController::OpenDB(const String& l_DatabaseName, int32_t& l_dbHandle) {
  // A record stands for exactly one file: it is found by that file's name, never by a name that
  // only shares its stem.
  const String file_name = ResolveFileName(l_DatabaseName);
  const String upper = FileKey(file_name);
  TRegistryLock lock(*mutex_);
  if (!IsDatabaseFileName(file_name)) {
    l_dbHandle = static_cast<int32_t>(Databases.size());
    return false;
  }
  for (;;) {
    // Only open records count: a closed record (or a placeholder whose database did not open again)
    // would hand out a connection whose every command fails.
    for (int32_t i = 0; i < static_cast<int32_t>(Databases.size()); ++i) {
      const TDatabase& db = *Databases[i];
      if (db.State.load() == 1 && db.FileName == file_name) {
        l_dbHandle = i;
        return true;
      }
    }
    if (maintenance_.count(upper)) {
      l_dbHandle = static_cast<int32_t>(Databases.size());
      return false;
    }
    if (!opening_.count(upper)) break;
    opened_.wait(lock);  // another thread opens this name now; take its result
  }
  opening_.insert(upper);
  const String file = path_db + file_name;
  lock.unlock();
  TEnginePtr engine;
  try {
    engine.reset(serverfront::OpenDatabaseFile(file));
  } catch (...) {
    // An engine that raises while opening: the name must not stay reserved, or every later
    // opening of it would wait for good.
    lock.lock();
    opening_.erase(upper);
    opened_.notify_all();
    throw;
  }
  lock.lock();
  opening_.erase(upper);
  opened_.notify_all();
  l_dbHandle = static_cast<int32_t>(Databases.size());
  StateVersion.fetch_add(1);
  if (!engine) return false;
  auto db = std::make_shared<TDatabase>();
  db->DatabaseName = DatabaseKey(file_name);
  db->FileName = file_name;
  db->dbe = std::move(engine);
  db->State.store(1);
  Databases.push_back(std::move(db));
  return true;
}

std::shared_ptr<TDatabase> TLocalDBController::DetachLocked(int32_t l_dbHandle) {
  if (l_dbHandle < 0 || l_dbHandle >= static_cast<int32_t>(Databases.size())) return nullptr;
  std::shared_ptr<TDatabase>& slot = Databases[l_dbHandle];
  if (!slot->dbe) return nullptr;
  std::shared_ptr<TDatabase> detached = std::move(slot);
  detached->State.store(0);
  detached->DatabaseName.clear();
  detached->FileName.clear();
  slot = std::make_shared<TDatabase>();  // the closed record stays at its index
  StateVersion.fetch_add(1);
  return detached;
}

bool TLocalDBController::CloseDB(int32_t l_dbHandle) {
  std::shared_ptr<TDatabase> detached;
  {
    TRegistryLock lock(*mutex_);
    detached = DetachLocked(l_dbHandle);
  }
  return detached != nullptr;  // the engine closes here unless a command still holds it
}

bool TLocalDBController::GetDB(int32_t l_dbHandle, std::shared_ptr<TDatabase>& l_Database) const {
  TRegistryLock lock(*mutex_);
  if (l_dbHandle < 0 || l_dbHandle >= static_cast<int32_t>(Databases.size())) return false;
  if (Databases[l_dbHandle]->State.load() < 1) return false;
  l_Database = Databases[l_dbHandle];
  return true;
}

bool TLocalDBController::GetDBHandle(const String& l_DatabaseName, int32_t& l_dbHandle) const {
  TRegistryLock lock(*mutex_);
  for (int32_t i = 0; i < static_cast<int32_t>(Databases.size()); ++i) {
    if (!Databases[i]->DatabaseName.empty() &&
        FileKey(Trim(Databases[i]->DatabaseName)) == FileKey(Trim(l_DatabaseName))) {
      l_dbHandle = i;
      return true;
    }
  }
  l_dbHandle = -1;
  return false;
}

bool TLocalDBController::Exists(const String& l_DatabaseName) const {
  return FindFileExists(GetPath() + l_DatabaseName) ||
         ExactFileExists(GetPath() + ResolveFileName(l_DatabaseName));
}

bool TLocalDBController::IsEngineFolder(const String& l_Stem) const {
  const front::TEngineKind* kind = front::FindEngineKind(front::kKindFileFolder);
  if (kind == nullptr || l_Stem.empty()) return false;
  for (const String& name : FileNamesOf(GetPath())) {
    const String stem = DatabaseKey(name);
    if (stem != l_Stem) continue;
    const String ext = LowerCase(name.substr(stem.size()));
    if (std::find(kind->Extensions.begin(), kind->Extensions.end(), ext) != kind->Extensions.end())
      return true;
  }
  return false;
}

bool TLocalDBController::HasDatabaseOfStem(const String& l_Stem) const {
  const String key = FileKey(l_Stem);
  for (const String& name : FileNamesOf(GetPath())) {
    if (FileKey(DatabaseKey(name)) == key) return true;
  }
  return false;
}

bool TLocalDBController::Delete(const String& l_DatabaseName) {
  return DeleteDatabase(l_DatabaseName) == TDeleteResult::kDeleted;
}

TDeleteResult TLocalDBController::DeleteDatabase(const String& l_DatabaseName) {
  const String path = GetPath();
  const String file_name = ResolveFileName(l_DatabaseName + u".nebixdbx");
  const String file = path + file_name;
  if (!ExactFileExists(file)) return TDeleteResult::kMissing;
  // Reserved for the deletion, so nobody opens the database meanwhile; an open database is not
  // deleted under its users.
  if (!BeginMaintenance(file_name)) return TDeleteResult::kBusy;
  const bool removed = RemoveDatabaseFiles(path, file_name);
  // Answered as deleted only once the removal is on disk: a power loss must not bring it back. A
  // failed sync cannot undo the removal, so it is told apart from a delete that did not happen.
  const bool synced = SyncFolderOf(path + file_name);
  const TDeleteResult result = !removed ? TDeleteResult::kFailed
                               : synced ? TDeleteResult::kDeleted
                                        : TDeleteResult::kDeletedUnsynced;
  if (result == TDeleteResult::kDeletedUnsynced)
    platform::OperatorMessage("deletedatabase: " + StringToUtf8(file_name) +
                              " ist gelöscht, aber der Datenbankordner ließ sich nicht sichern (sync): "
                              "nach einem Stromausfall kann die Datenbank wieder da sein");
  StateVersion.fetch_add(1);
  EndMaintenance(file_name);
  return result;
}

bool TLocalDBController::RemoveDatabaseFiles(const String& l_Path, const String& l_FileName) {
  platform::Env* env = platform::Env::Default();
  // The files the engine keeps beside the database (a journal left by a crash): a new database of
  // the name must not take them for its own.
  const TFolderNameKeys keys = FolderNameKeys(l_FileName);
  std::vector<String> beside;
  const String stem_key = FileKey(DatabaseKey(l_FileName));
  bool shared = false;  // another database of the stem shares the folder store
  for (const String& name : FileNamesOf(l_Path)) {
    const String key = FileKey(name);
    if (key == keys.Key) continue;
    if (keys.HasBeside(key) && front::IsEngineFileBeside(l_FileName, l_Path + name)) {
      beside.push_back(name);
    } else if (FileKey(DatabaseKey(name)) == stem_key) {
      shared = true;
    }
  }
  // The folder store goes with the last database of its stem. It is first moved aside under a
  // name no database or client file can have, so that the database and its store go together or
  // not at all; what is moved aside is removed afterwards (a download still running reads its
  // open file to the end).
  const String folder = l_Path + DatabaseKey(l_FileName);
  String aside;
  if (!shared && FolderExists(folder)) {
    aside = folder + kDeletedStoreMark + RandomHexPart().substr(0, kDeletedStoreHexDigits);
    if (!env->RenameFile(StringToUtf8(folder), StringToUtf8(aside), false)) return false;
  }
  if (!RemoveFile(l_Path + l_FileName)) {
    if (!aside.empty() && !env->RenameFile(StringToUtf8(aside), StringToUtf8(folder), false))
      platform::OperatorMessage("deletedatabase: der Dateiordner der Datenbank liegt nun unter " +
                                StringToUtf8(aside));
    return false;
  }
  for (const String& name : beside) {
    if (!RemoveFile(l_Path + name))
      platform::OperatorMessage("deletedatabase: die Datei " + StringToUtf8(name) +
                                " kann nicht gelöscht werden");
  }
  if (!aside.empty() && !DeleteFolderTree(aside, true))
    platform::OperatorMessage("deletedatabase: der Ordner " + StringToUtf8(aside) +
                              " kann nicht ganz gelöscht werden");
  return true;
}

int32_t TLocalDBController::FinishInterruptedDeletes() {
  const String path = GetPath();
  std::vector<platform::DirEntry> entries;
  if (!platform::Env::Default()->ListFolder(StringToUtf8(NormalizePathDelimiters(path)), &entries)) return 0;
  const size_t mark_size = std::char_traits<char16_t>::length(kDeletedStoreMark);
  const std::vector<String> names = FileNamesOf(path);
  int32_t finished = 0;
  for (const auto& e : entries) {
    if (!e.facts.is_dir || e.facts.is_link) continue;
    const String name = Utf8ToString(e.name);
    const size_t at = name.rfind(kDeletedStoreMark);
    if (at == String::npos || at == 0 || name.size() != at + mark_size + kDeletedStoreHexDigits ||
        name.find_first_not_of(u"0123456789abcdef", at + mark_size) != String::npos)
      continue;
    // Moved aside before the database file went: while that file is still there, the delete did
    // not happen, and the store goes back.
    const String stem = name.substr(0, at);
    const bool database = std::any_of(names.begin(), names.end(), [&](const String& l_File) {
      return FileKey(DatabaseKey(l_File)) == FileKey(stem) && front::HoldsDatabase(path + l_File);
    });
    bool back = false;
    if (database && !FolderExists(path + stem))
      back =
          platform::Env::Default()->RenameFile(StringToUtf8(path + name), StringToUtf8(path + stem), false);
    if (back || DeleteFolderTree(path + name, true)) ++finished;
  }
  return finished;
}

bool TLocalDBController::BeginMaintenance(const String& l_DatabaseName) {
  const String upper = FileKey(ResolveFileName(l_DatabaseName));
  TRegistryLock lock(*mutex_);
  if (maintenance_.count(upper) || opening_.count(upper)) return false;
  for (const auto& db : Databases) {
    if (db->State.load() == 1 && FileKey(db->FileName) == upper) return false;
  }
  maintenance_.insert(upper);
  return true;
}

void TLocalDBController::EndMaintenance(const String& l_DatabaseName) {
  TRegistryLock lock(*mutex_);
  maintenance_.erase(FileKey(l_DatabaseName));
}

namespace {

// Splits one listing line "name|size|datetime|utcdatetime" from the right, so that a "|" inside the
// name stays in the name.
bool SplitListingLine(const String& l_Line, String l_Parts[4]) {
  String rest = l_Line;
  for (int i = 3; i >= 1; --i) {
    const size_t bar = rest.find_last_of(u'|');
    if (bar == String::npos) return false;
    l_Parts[i] = rest.substr(bar + 1);
    rest.resize(bar);
  }
  l_Parts[0] = rest;
  return true;
}

}  // namespace

String TLocalDBController::ListDatabases(bool l_WithExtension) const {
  // Every database whatever its extension; not the files beside databases (journals, lock and
  // claim files), nor the server's own copies, whose names no database can have.
  const auto is_database = [](const String& l_Path) {
    return IsDatabaseFileName(l_Path.substr(l_Path.find_last_of(u'/') + 1)) && front::HoldsDatabase(l_Path);
  };
  String text = GetDirectory(
      GetPath(), u"*.*", 0, true, false, false,
      (l_WithExtension ? u"[FileNameExt]" : u"[FileName]") + String(u"|[Size]|[FDateTime]|[FDateTimeUTC]"),
      is_database);
  // GetDirectory ends every line with CR LF; the text form separates them.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, u"\r\n") == 0) text.resize(text.size() - 2);
  return text;
}

bool TLocalDBController::ListDatabases(TXmlNode& l_xml) const {
  const String text = ListDatabases();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    if (end == String::npos) end = text.size();
    const String line = text.substr(start, end - start);
    start = end + 2;
    String parts[4];
    if (line.empty() || !SplitListingLine(line, parts)) continue;
    auto node = l_xml.AddNode(u"DATABASE");
    node->SetText(u"name", parts[0]);
    node->SetText(u"size", parts[1]);
    node->SetText(u"datetime", parts[2]);
    node->SetText(u"uct-datetime", parts[3]);
  }
  return true;
}

bool TLocalDBController::IsValid(int32_t l_dbHandle) const {
  TRegistryLock lock(*mutex_);
  return l_dbHandle >= 0 && l_dbHandle < static_cast<int32_t>(Databases.size());
}

bool TLocalDBController::IsOpen(int32_t l_dbHandle) const {
  TRegistryLock lock(*mutex_);
  return l_dbHandle >= 0 && l_dbHandle < static_cast<int32_t>(Databases.size()) &&
         Databases[l_dbHandle]->State.load() == 1;
}

bool TLocalDBController::IsOpen(const String& l_DatabaseName) const {
  const String file_name = ResolveFileName(l_DatabaseName);
  TRegistryLock lock(*mutex_);
  return std::any_of(Databases.begin(), Databases.end(),
                     [&](const auto& db) { return db->State.load() == 1 && db->FileName == file_name; });
}

std::vector<TDatabaseInfo> TLocalDBController::Snapshot() const {
  TRegistryLock lock(*mutex_);
  std::vector<TDatabaseInfo> out;
  out.reserve(Databases.size());
  for (int32_t i = 0; i < static_cast<int32_t>(Databases.size()); ++i) {
    out.push_back(
        {i, Databases[i]->DatabaseName, Databases[i]->FileName, Databases[i]->State.load(), Databases[i]});
  }
  return out;
}

int32_t TLocalDBController::AppendRecord(const String& l_DatabaseName, int32_t l_State, TEnginePtr l_Engine) {
  auto db = std::make_shared<TDatabase>();
  db->DatabaseName = l_DatabaseName;
  if (l_Engine) {
    const String path = NormalizePathDelimiters(serverfront::DatabaseFileName(l_Engine.get()));
    db->FileName = path.substr(path.find_last_of(u'/') + 1);
  }
  db->State.store(l_Engine ? l_State : 0);
  db->dbe = std::move(l_Engine);
  TRegistryLock lock(*mutex_);
  Databases.push_back(std::move(db));
  return static_cast<int32_t>(Databases.size()) - 1;
}

// ---------------------------------------------------------------------------------------------
// TRemoteDBController

TRemoteDBController::TRemoteDBController(std::shared_ptr<TRegistryMutex> l_Mutex)
    : mutex_(OrOwnMutex(std::move(l_Mutex))) {
  path_db = AddPathDelimiter(GetBaseFolder(4, true, false) + u"localdb");
}

TRemoteDBController::~TRemoteDBController() = default;

void TRemoteDBController::SetPath(const String& l_Path) {
  TRegistryLock lock(*mutex_);
  path_db = l_Path;
}

String TRemoteDBController::GetPath() const {
  TRegistryLock lock(*mutex_);
  return path_db;
}

bool TRemoteDBController::CloseDB(int32_t l_dbHandle) {
  std::shared_ptr<TDatabase> detached;
  {
    TRegistryLock lock(*mutex_);
    if (l_dbHandle < 0 || l_dbHandle >= static_cast<int32_t>(Databases.size())) return false;
    std::shared_ptr<TDatabase>& slot = Databases[l_dbHandle];
    if (!slot->dbe) return false;
    detached = std::move(slot);
    detached->State.store(0);
    detached->DatabaseName.clear();
    slot = std::make_shared<TDatabase>();
    StateVersion.fetch_add(1);
  }
  return true;
}

}  // namespace nebix
