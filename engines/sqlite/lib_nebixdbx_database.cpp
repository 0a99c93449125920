// The database side of the SQLite engine: creating, opening and defragmenting a database file,
// opening and closing the engine's connections, reading the table definitions from the file,
// transactions, and the schema operations. Depends on lib_nebixdbx.h, foundation/ (texts, files,
// debug log), model/ (table definitions, result codes, object ids, the time bound), platform/
// (operator log) and the sqlite3 C API.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "model/query_limit.h"
#include "platform/env.h"
#include "platform/operator_log.h"

namespace nebix::sqlite {

namespace {

bool ValidNames(const String& l_Names) { return ContainsOnlyChars(l_Names, kNameAlphabetBlank); }

// The system tables every database of this kind has.
TdbeTableDef TabParDef() {
  TdbeTableDef def;
  def.TypeName = u"$TAB_PAR";
  def.AddField(u"VarName", 8, kVarTypeVarchar, 255, 0);
  def.AddField(u"Value", 8, kVarTypeLongText, 0, 0);
  def.AddField(u"date_create", 8, kVarTypeDateTime, 0, 0);
  def.AddField(u"date_edit", 8, kVarTypeDateTime, 0, 0);
  return def;
}

TdbeTableDef CheckoutDef() {
  TdbeTableDef def;
  def.TypeName = u"$CHECKOUT";
  def.AddField(u"LocalFileName", 0, kVarTypeBlob, 0, 0);
  def.AddField(u"AppUser", 0, kVarTypeSqlVarchar, 80, 0);
  def.AddField(u"UserData", 0, kVarTypeBlob, 0, 0);
  return def;
}

// Adds the table or its missing fields; true when something was changed.
bool EnsureTable(TDatabaseEngine& l_dbe, const TdbeTableDef& l_Def) {
  const int32_t index = l_dbe.TableDefs.GetIndex(l_Def.TypeName);
  TdbeTableDef* loaded = index >= 0 ? l_dbe.TableDefs.GetTableDef(index) : nullptr;
  if (loaded == nullptr) {
    l_dbe.AddTableDef(l_Def);
    return true;
  }
  bool changed = false;
  for (const TdbeTableField& field : l_Def.Fields) {
    if (loaded->Exists(field.Name)) continue;
    l_dbe.FieldAppend(l_Def.TypeName, field.Name, field.VarType, field.Length, field.Decimal, field.Flags);
    changed = true;
  }
  return changed;
}

// The type code of a column type text as this engine writes them; the shared mapping reads
// "DOUBLE" as no known type, which would turn FLOAT fields into text after reopening.
int32_t ColumnVarType(const String& l_Type) {
  const String upper = UpperTrim(l_Type);
  if (upper == u"DOUBLE" || upper == u"REAL" || upper == u"FLOAT" || upper == u"DOUBLE PRECISION")
    return kVarTypeFloat;
  return SqlTypeToVarType(l_Type);
}

constexpr const char16_t* kSideSuffixes[] = {u"-wal", u"-shm", u"-journal"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Unit routines

std::vector<String> SideFileNames(const String& l_FileName) {
  const size_t slash = l_FileName.find_last_of(u'/');
  const String name = slash == String::npos ? l_FileName : l_FileName.substr(slash + 1);
  std::vector<String> names;
  for (const char16_t* suffix : kSideSuffixes) names.push_back(name + suffix);
  return names;
}

bool IsSideFile(const String& l_FileName) {
  std::error_code error;
  const std::filesystem::path path(StringToUtf8(l_FileName));
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return true;
  if (status.type() != std::filesystem::file_type::regular) return false;
  // Any name may be a client's database (an unknown extension opens as SQLite); journals, WALs
  // and shared-memory files never start with the database header.
  static const char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
  char head[sizeof kHeader] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.read(head, sizeof head);
  return in.gcount() < static_cast<std::streamsize>(sizeof head) ||
         std::memcmp(head, kHeader, sizeof head) != 0;
}

namespace {

// A new database while it is made; ".." is in no database's name.
constexpr char16_t kMakingSuffix[] = u"..making";

// Removes the file under the making name with what SQLite keeps beside it: a journal or WAL of a
// making that was cut must never be played into the next one.
void RemoveMaking(const String& l_Making) {
  RemoveFile(l_Making);
  for (const char16_t* suffix : kSideSuffixes) RemoveFile(l_Making + suffix);
}

// An empty database in WAL mode under the name, closed again; false when SQLite failed.
bool MakeEmptyDatabase(const String& l_FileName) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(StringToUtf8(l_FileName).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE, nullptr);
  if (rc == SQLITE_OK) {
    // SQLite's own page size: larger pages double what every single-row commit writes to the
    // journal. Date-times are stored as numbers.
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; VACUUM;", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK && DebugLogActive())
    DebugError(u"nebixdbx.CreateDatabase",
               u"Exception raised with message" + Utf8ToString(db != nullptr ? sqlite3_errmsg(db) : ""), 4);
  return sqlite3_close_v2(db) == SQLITE_OK && rc == SQLITE_OK;
}

}  // namespace

bool SyncFile(const String& l_FileName) {
  platform::OpenOptions options;
  options.write = false;
  std::unique_ptr<platform::File> file =
      platform::Env::Default()->OpenFile(StringToUtf8(l_FileName), options);
  return file && file->Sync();
}

int32_t CreateDatabase(const String& l_FileName) {
  // Removing them would lose another client's database; SQLite would take them for its own.
  for (const char16_t* suffix : kSideSuffixes) {
    if (!IsSideFile(l_FileName + suffix)) return kErrCreateDatabase;
  }
  RemoveFile(l_FileName);
  if (FindFileExists(l_FileName)) return kErrDatabaseInUse;
  // An old journal beside the name must not be taken for the new file's.
  for (const char16_t* suffix : kSideSuffixes) RemoveFile(l_FileName + suffix);
  // Made whole under a name no database can have, synced, and only then given its own: a power
  // loss during the making leaves nothing under the name (a file system may write a new name
  // before the file's content). What such a cut left under the making name is ours to remove.
  const String making = l_FileName + kMakingSuffix;
  RemoveMaking(making);
  bool made = MakeEmptyDatabase(making);
  if (made) {
    // Its system tables go in before it gets its name; the engine closes it again.
    std::unique_ptr<TDatabaseEngine> engine;
    made = OpenDatabase(making, engine);
  }
  // The last connection's closing wrote the WAL back into the file and removed it: a WAL still
  // there would not follow the file to its name.
  platform::FileFacts wal;
  made = made && !platform::Env::Default()->GetEntryFacts(StringToUtf8(making + u"-wal"), &wal) &&
         SyncFile(making) &&
         platform::Env::Default()->RenameFile(StringToUtf8(making), StringToUtf8(l_FileName), false) &&
         SyncFolderOf(l_FileName);
  RemoveMaking(making);
  return made ? 0 : kErrCreateDatabase;
}

bool OpenDatabase(const String& l_FileName, std::unique_ptr<TDatabaseEngine>& l_dbe) {
  if (!IsExistingFile(l_FileName)) return false;
  if (!l_dbe) l_dbe = std::make_unique<TDatabaseEngine>();
  if (!l_dbe->OpenDB(l_FileName)) return false;
  bool changed = EnsureTable(*l_dbe, TabParDef());
  changed = EnsureTable(*l_dbe, CheckoutDef()) || changed;
  if (!changed) return true;
  l_dbe->CloseDB();
  l_dbe = std::make_unique<TDatabaseEngine>();
  const bool result = l_dbe->OpenDB(l_FileName);
  l_dbe->SetInt(u"DatabaseVersion", kDatabaseVersion);
  l_dbe->SetText(u"DatabaseID", NewObjectID());
  return result;
}

int32_t DefragDatabase(const String&) {
  platform::OperatorMessage("dateien defragmentieren");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Open and close

TDatabaseEngine::TDatabaseEngine() = default;

TDatabaseEngine::~TDatabaseEngine() { CloseDB(); }

bool TDatabaseEngine::OpenDB(const String& l_FileName) {
  if (!IsExistingFile(l_FileName)) return false;
  CloseDB();
  dbFileName = l_FileName;
  dbUNCFileName = l_FileName;
  CON_SQLHIGH = u'`';
  CON_VALUEHIGH = u'\'';
  String error;
  std::unique_ptr<TSqlConnection> conn = TSqlConnection::Open(l_FileName, error);
  if (!conn) {
    if (DebugLogActive())
      DebugError(u"nebixdbx.OpenDB", u"Fehler beim öffnen der Datenbank2: " + l_FileName, 4);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    writer_ = std::move(conn);
  }
  timeLimitMs_.store(QueryTimeLimitMs());
  diskFailed_.store(false);
  diskError_.store(0);
  open_.store(true);
  ReadTableDefs();
  return true;
}

bool TDatabaseEngine::ReadTableDefs() {
  TStringList tables;
  if (!connectionGetTableNames(tables)) {
    if (DebugLogActive()) DebugError(u"nebixdbx.OpenDB", u"Fehler beim lesen der Tabellen: " + dbFileName, 4);
    return false;
  }
  for (const String& name : tables) ReadTableDef(name);
  return true;
}

bool TDatabaseEngine::ReadTableDef(const String& l_Name) {
  const String& name = l_Name;
  {
    String quoted = u"\"";
    for (char16_t c : name) {
      quoted += c;
      if (c == u'"') quoted += c;
    }
    quoted += u'"';
    std::unique_ptr<TSqlQuery> query =
        SQLQuery(u"PRAGMA table_info(" + quoted + u")", TSqlRights::Engine, true);
    if (!query) {
      if (DebugLogActive())
        DebugError(u"nebixdbx.OpenDB", u"Fehler beim öffnen der Datenbank1: " + dbFileName, 4);
      return false;
    }
    TdbeTableDef* def = TableDefs.Add(UpperCase(name), 0, 0);
    for (bool row = query->Row(); row; row = query->Next()) {
      const String field = query->ColumnText(1);
      const String type = query->ColumnText(2);
      int32_t flags = 0;
      String dflt;
      if (!query->ColumnIsNull(4)) {
        dflt = query->ColumnText(4);
        if (dflt.empty() || dflt == u"''" || dflt == u"0") flags = 8;
      }
      // An int64 field is the one column this engine makes without a type, always with the default
      // 0: read back as int64, not as the text SQLite would take it for.
      const int32_t var_type = Trim(type).empty() && dflt == u"0" ? kVarTypeInt64 : ColumnVarType(type);
      def->AddField(field, static_cast<uint16_t>(flags), var_type, SqlTypeLength(type),
                    SqlTypeDecimals(type));
    }
  }
  return true;
}

bool TDatabaseEngine::CloseDB() {
  open_.store(false);
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    // The held writes are committed (a client's transaction is never open beside them); a client's
    // transaction is rolled back by closing.
    if (writer_) CommitHeld(*writer_);
    writer_.reset();
    transLevel_.store(0);
    transUndone_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    readers_.clear();
  }
  TableDefs.Clear();
  return true;
}

bool TDatabaseEngine::RecoverFailedDisk() {
  std::unique_lock<std::mutex> lock(writeMutex_);
  if (!diskFailed_.load()) return true;
  // A transaction's writes and those of a hold that failed are answered as one, as failed; a query
  // that waits for a busy file still uses the writer.
  if (!open_.load() || !writer_ || transLevel_.load() > 0 || heldOpen_.load() || heldFailed_ ||
      writerLeases_ > 0 || sqlite3_get_autocommit(writer_->Handle()) == 0)
    return false;
  // A new connection learns only the failures from now on: the WAL as its last good commit left
  // it and the file are synced through it, or the disk still fails.
  String error;
  std::unique_ptr<TSqlConnection> fresh = TSqlConnection::Open(dbFileName, error);
  if (!fresh || !CutToLastCommit(*fresh, true) || !SyncFolderOf(dbFileName)) return false;
  fresh->Epoch = epoch_.fetch_add(1) + 1;
  writer_ = std::move(fresh);
  {
    std::lock_guard<std::mutex> pool(poolMutex_);
    readers_.clear();
  }
  diskFailed_.store(false);
  diskError_.store(0);
  // Once until a change is made durable again: a disk that stays full may stop the database anew.
  if (!reopenTold_) {
    reopenTold_ = true;
    const std::string path = StringToUtf8(dbFileName);
    platform::OperatorMessage("Datenbank " + path.substr(path.find_last_of('/') + 1) +
                              ": nach einem Schreibfehler wieder geöffnet.");
  }
  lock.unlock();
  MatchTableDefsToFile();
  return true;
}

bool TDatabaseEngine::DBIsOpen() { return open_.load(); }

bool TDatabaseEngine::CheckDBOpen() {
  if (!DBIsOpen() && !dbFileName.empty()) {
    const String name = dbFileName;
    OpenDB(name);
  }
  return DBIsOpen();
}

bool TDatabaseEngine::CheckDBClose() {
  if (DBIsOpen()) CloseDB();
  return !DBIsOpen();
}

// ---------------------------------------------------------------------------------------------
// Transactions: a level counter over one real transaction, with a savepoint per inner level.

void TDatabaseEngine::HoldWrites() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  holder_.store(std::this_thread::get_id());
  heldFailed_ = false;
}

bool TDatabaseEngine::ReleaseWrites() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  // After a failed write of the disk nothing is durable until the database is recovered.
  bool ok = !heldFailed_ && !diskFailed_.load();
  if (writer_) ok = CommitHeld(*writer_) && ok;
  holder_.store(std::thread::id());
  heldFailed_ = false;
  return ok;
}

bool TDatabaseEngine::TransBegin() {
  const int32_t level = transLevel_.load();
  if (level == 0) {
    {
      // A client's transaction commits on its own: the hold's writes before it are committed first.
      std::lock_guard<std::mutex> lock(writeMutex_);
      if (writer_ && !CommitHeld(*writer_)) return false;
    }
    if (SQLCommand(u"BEGIN IMMEDIATE") != 0) return false;
  } else if (SQLCommand(u"SAVEPOINT NEBIX_LEVEL_" + IntToStrSafe(level)) != 0) {
    return false;
  }
  transLevel_.store(level + 1);
  return true;
}

bool TDatabaseEngine::TransEnd(bool l_Update) {
  const int32_t level = transLevel_.load();
  if (level <= 0) return true;
  bool ok = true;
  if (level == 1) {
    std::unique_lock<std::mutex> lock(writeMutex_);
    const bool undone = transUndone_;
    transUndone_ = false;
    lock.unlock();
    if (undone) {
      // A change cut short undid the transaction: what came after it goes too.
      SQLCommand(u"ROLLBACK");
      ok = !l_Update;
    } else if (l_Update) {
      ok = SQLCommand(u"COMMIT") == 0;
      if (!ok) SQLCommand(u"ROLLBACK");  // nothing stays open behind a failed commit
    } else {
      ok = SQLCommand(u"ROLLBACK") == 0;
    }
  } else {
    const String name = u"NEBIX_LEVEL_" + IntToStrSafe(level - 1);
    if (!l_Update) ok = SQLCommand(u"ROLLBACK TO " + name) == 0;
    ok = SQLCommand(u"RELEASE " + name) == 0 && ok;
  }
  transLevel_.store(level - 1);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Schema

TdbeTableDef* TDatabaseEngine::GetTableDef(const String& l_TableName) {
  return TableDefs.GetTableDef(l_TableName);
}

namespace {

// Trimmed and without case; plain ASCII names are compared without making new texts.
bool SameName(const String& l_A, const String& l_B) {
  size_t a0 = 0, a1 = l_A.size(), b0 = 0, b1 = l_B.size();
  while (a0 < a1 && l_A[a0] <= u' ') ++a0;
  while (a1 > a0 && l_A[a1 - 1] <= u' ') --a1;
  while (b0 < b1 && l_B[b0] <= u' ') ++b0;
  while (b1 > b0 && l_B[b1 - 1] <= u' ') --b1;
  if (a1 - a0 != b1 - b0) return false;
  for (size_t i = 0; i < a1 - a0; ++i) {
    char16_t a = l_A[a0 + i];
    char16_t b = l_B[b0 + i];
    if (a == b) continue;
    if (a > 0x7F || b > 0x7F) return SameTextTrim(l_A, l_B);
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

int32_t TDatabaseEngine::TableIndexOf(const String& l_Type) const {
  if (Trim(l_Type).empty()) return -1;
  const auto& defs = TableDefs.TableDefs;
  for (size_t i = 0; i < defs.size(); ++i) {
    if (!defs[i]->TypeName.empty() && SameName(defs[i]->TypeName, l_Type)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TDatabaseEngine::MatchTableDefsToFile() {
  TStringList tables;
  if (!connectionGetTableNames(tables)) return;
  // In place, so that a definition or a position taken before stays valid.
  for (int32_t i = 0; i < TableDefs.Count(); ++i) {
    const TdbeTableDef* def = TableDefs.GetTableDef(i);
    if (def == nullptr || Trim(def->TypeName).empty()) continue;
    if (std::none_of(tables.begin(), tables.end(),
                     [&](const String& l_Name) { return SameName(l_Name, def->TypeName); }))
      TableDefs.Delete(i);
  }
  for (const String& name : tables) {
    if (TableIndexOf(name) < 0) ReadTableDef(name);
  }
}

TdbeTableDef* TDatabaseEngine::KnownTable(const String& l_Type) const {
  const int32_t index = TableIndexOf(l_Type);
  return index < 0 ? nullptr : TableDefs.TableDefs[static_cast<size_t>(index)].get();
}

bool TDatabaseEngine::AddTableDef(const TdbeTableDef& l_TableDef) {
  if (KnownTable(l_TableDef.TypeName) != nullptr) {
    SetLastDbeError(kErrTableExists, l_TableDef.TypeName);
    return false;
  }
  String names = l_TableDef.TypeName;
  for (const TdbeTableField& field : l_TableDef.Fields) names += field.Name;
  if (Trim(l_TableDef.TypeName).empty() || !ValidNames(names)) {
    SetLastDbeError(kErrInvalidName, l_TableDef.TypeName);
    return false;
  }
  String sql = u"CREATE TABLE " + _sqltablename(l_TableDef.TypeName) + u" (" + _sqlhigh(u"ObjectID") +
               u" TEXT COLLATE NOCASE, ";
  for (const TdbeTableField& field : l_TableDef.Fields) {
    if (SameTextTrim(field.Name, u"OBJECTID")) continue;
    int32_t flags = field.Flags;
    sql += _sqlhigh(field.Name) + u" " + VarTypeName(field) + _sqldefaultstring(field.VarType, flags) + u", ";
  }
  sql += u" PRIMARY KEY (" + _sqlhigh(u"ObjectID") + u"))";
  if (SQLCommand(sql) != 0) return false;
  TdbeTableDef* def = TableDefs.Add(l_TableDef.TypeName, 0, 0);
  def->AddField(u"ObjectID", 0, kVarTypeBlob, 0, 0);
  for (const TdbeTableField& field : l_TableDef.Fields) {
    // The key column exists once, in the file and in the definition.
    if (SameTextTrim(field.Name, u"OBJECTID")) continue;
    def->AddField(field.Name, static_cast<uint16_t>(field.Flags), field.VarType, field.Length, field.Decimal);
  }
  return true;
}

bool TDatabaseEngine::TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef) {
  if (KnownTable(l_TableName) != nullptr) {
    SetLastDbeError(kErrNewTableExists, l_TableName);
    return false;
  }
  if (Trim(l_TableName).empty() || !ValidNames(l_TableName)) {
    SetLastDbeError(kErrInvalidName, l_TableName);
    return false;
  }
  const String sql = u"CREATE TABLE " + _sqltablename(l_TableName) + u" (" + _sqlhigh(u"ObjectID") +
                     u" TEXT NOT NULL,  PRIMARY KEY (" + _sqlhigh(u"ObjectID") + u"))";
  if (SQLCommand(sql) != 0) return false;
  l_TableDef = TableDefs.Add(l_TableName, 0, 0);
  l_TableDef->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
  return true;
}

bool TDatabaseEngine::TableRename(const String& l_TableName, const String& l_NewName) {
  if (!ValidNames(l_TableName + l_NewName) || Trim(l_NewName).empty()) {
    SetLastDbeError(kErrInvalidName, l_TableName + u" / " + l_NewName);
    return false;
  }
  TdbeTableDef* def = KnownTable(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (KnownTable(l_NewName) != nullptr) {
    SetLastDbeError(kErrNewTableExists, l_NewName);
    return false;
  }
  if (SQLCommand(u"ALTER TABLE " + _sqltablename(def->TypeName) + u" RENAME TO " +
                 _sqltablename(l_NewName)) != 0)
    return false;
  def->TypeName = l_NewName;
  return true;
}

bool TDatabaseEngine::TableDelete(const String& l_TableName) {
  const int32_t index = TableDefs.GetIndex(l_TableName);
  TdbeTableDef* def = KnownTable(l_TableName);
  if (def == nullptr || index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (SQLCommand(u"DROP TABLE " + _sqltablename(def->TypeName)) != 0) return false;
  TableDefs.Delete(index);
  return true;
}

bool TDatabaseEngine::TableZip(const String& l_TableName) {
  TdbeTableDef* def = KnownTable(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  return SQLCommand(u"DELETE FROM " + _sqltablename(def->TypeName)) == 0;
}

bool TDatabaseEngine::IndexAdd(const String& l_IndexName, const String& l_TableName, const String& l_Fields,
                               const String& l_Order, bool l_UniqueValues) {
  TdbeTableDef* def = KnownTable(l_TableName);
  if (def == nullptr) return false;
  // The order is one of the two SQL words, never free text.
  const String order = UpperTrim(l_Order);
  if (!order.empty() && order != u"ASC" && order != u"DESC") return false;
  const String sql =
      String(l_UniqueValues ? u"CREATE UNIQUE INDEX IF NOT EXISTS " : u"CREATE INDEX IF NOT EXISTS ") +
      _sqltablename(l_IndexName) + u" ON " + _sqltablename(def->TypeName) + u" (" + _sqlhigh(l_Fields) +
      (order.empty() ? String() : u" " + order) + u")";
  if (DebugLogActive()) DebugLog(u"nebixdbx.AddIndex", sql, 4);
  return SQLCommand(sql) == 0;
}

bool TDatabaseEngine::IndexDelete(const String& l_IndexName) {
  const String sql = u"DROP INDEX " + _sqltablename(l_IndexName);
  if (DebugLogActive()) DebugLog(u"nebixdbx.DropIndex", sql, 4);
  return SQLCommand(sql) == 0;
}

bool TDatabaseEngine::FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index,
                                  int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen,
                                  int32_t l_Flags) {
  if (!ValidNames(l_TableName + l_FieldName) || Trim(l_FieldName).empty()) {
    SetLastDbeError(kErrInvalidName, l_TableName + u"." + l_FieldName);
    return false;
  }
  int32_t position = l_Index - 1;
  TdbeTableDef* def = KnownTable(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->Exists(l_FieldName)) {
    SetLastDbeError(kErrFieldExists, l_FieldName);
    return false;
  }
  if (position == -1) position = def->Count();
  if (position < 0 || position > def->Count()) {
    SetLastDbeError(kErrFieldPosition, l_FieldName);
    return false;
  }
  TdbeTableField field;
  field.VarType = l_FieldType;
  field.Length = l_FieldLen;
  field.Decimal = l_DecLen;
  field.Flags = l_Flags;
  int32_t flags = l_Flags;
  const String sql = u"ALTER TABLE " + _sqltablename(def->TypeName) + u" ADD " + _sqlhigh(l_FieldName) +
                     u" " + VarTypeName(field) + u" " + _sqldefaultstring(l_FieldType, flags);
  if (SQLCommand(sql) != 0) {
    if (DebugLogActive())
      DebugError(u"nebixdbx.FieldInsert", u"Feld konnte nicht eingefügt werden: " + l_FieldName, 4);
    return false;
  }
  def->InsField(l_FieldName, position, l_FieldType, l_FieldLen, l_DecLen, 0);
  return true;
}

bool TDatabaseEngine::FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                                  int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags) {
  return FieldInsert(l_TableName, l_FieldName, 0, l_FieldType, l_FieldLen, l_DecLen, l_Flags);
}

namespace {

// The SQL text of a column of a definition.
String ColumnSql(const TDatabaseEngine& l_dbe, const TdbeTableField& l_Field) {
  if (SameTextTrim(l_Field.Name, u"OBJECTID")) return l_dbe._sqlhigh(u"ObjectID") + u" TEXT COLLATE NOCASE";
  int32_t flags = l_Field.Flags;
  return l_dbe._sqlhigh(l_Field.Name) + u" " + l_dbe.VarTypeName(l_Field) +
         l_dbe._sqldefaultstring(l_Field.VarType, flags);
}

}  // namespace

bool TDatabaseEngine::FieldRename(const String& l_TableName, const String& l_OldName, const String& l_NewName,
                                  int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen,
                                  int32_t l_Flags) {
  String table = l_TableName;
  if (UpperTrim(table) == u"$TAB_PAR") table = UpperTrim(table);
  if (!ValidNames(table + l_NewName + l_OldName) || Trim(l_NewName).empty()) {
    SetLastDbeError(kErrInvalidName, table + u"." + l_OldName);
    return false;
  }
  TdbeTableDef* def = KnownTable(table);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, table);
    return false;
  }
  if (l_FieldLen <= 0) l_FieldLen = l_DecLen = -1;
  if (l_FieldType >= 50 && l_FieldType <= 57) l_Flags = -1;
  if (l_FieldType >= 0 && VarTypeFamily(l_FieldType) == kVarFamText) l_DecLen = -1;
  const int32_t existing = def->GetIndex(l_NewName);
  if (existing >= 0) {
    const TdbeTableField& f = def->Fields[static_cast<size_t>(existing)];
    if ((l_FieldType == -1 || f.VarType == l_FieldType) && (l_FieldLen == -1 || f.Length == l_FieldLen) &&
        (l_DecLen == -1 || f.Decimal == l_DecLen) && (l_Flags == -1 || (f.Flags & 8) == (l_Flags & 8)))
      return true;
  }
  const int32_t index = def->GetIndex(l_OldName);
  if (index < 0) {
    SetLastDbeError(kErrNoField, l_OldName);
    return false;
  }
  TdbeTableField field = def->Fields[static_cast<size_t>(index)];
  if (l_FieldType != -1) field.VarType = l_FieldType;
  if (l_FieldLen != -1) field.Length = l_FieldLen;
  if (l_DecLen != -1) field.Decimal = l_DecLen;
  if (l_Flags != -1) field.Flags = l_Flags;
  const TdbeTableField& old = def->Fields[static_cast<size_t>(index)];
  const bool retype = field.VarType != old.VarType || field.Length != old.Length ||
                      field.Decimal != old.Decimal || (field.Flags & 8) != (old.Flags & 8);
  // A new name in another case only is still a rename of the column.
  if (!retype) {
    if (SQLCommand(u"ALTER TABLE " + _sqltablename(def->TypeName) + u" RENAME COLUMN " + _sqlhigh(old.Name) +
                   u" TO " + _sqlhigh(l_NewName)) != 0)
      return false;
  } else {
    // SQLite cannot change a column's type: the table is copied into a new one of the new layout,
    // inside one transaction level so that a failure leaves the old table as it was.
    std::vector<TdbeTableField> fields = def->Fields;
    fields[static_cast<size_t>(index)] = field;
    fields[static_cast<size_t>(index)].Name = l_NewName;
    const String temp = def->TypeName + u"_NEBIXCOPY";
    String columns;
    String sources;
    String create = u"CREATE TABLE " + _sqltablename(temp) + u" (";
    for (size_t i = 0; i < fields.size(); ++i) {
      create += ColumnSql(*this, fields[i]) + u", ";
      columns = AppendWithSeparator(columns, u", ", _sqlhigh(fields[i].Name));
      sources = AppendWithSeparator(sources, u", ", _sqlhigh(def->Fields[i].Name));
    }
    create += u" PRIMARY KEY (" + _sqlhigh(u"ObjectID") + u"))";
    if (!TransBegin()) return false;
    const bool ok =
        SQLScript({create,
                   u"INSERT INTO " + _sqltablename(temp) + u" (" + columns + u") SELECT " + sources +
                       u" FROM " + _sqltablename(def->TypeName),
                   u"DROP TABLE " + _sqltablename(def->TypeName),
                   u"ALTER TABLE " + _sqltablename(temp) + u" RENAME TO " + _sqltablename(def->TypeName)}) ==
        0;
    TransEnd(ok);
    if (!ok) return false;
  }
  TdbeTableField& target = def->Fields[static_cast<size_t>(index)];
  target = field;
  target.Name = l_NewName;
  target.NameU = UpperCase(l_NewName);
  return true;
}

bool TDatabaseEngine::FieldDelete(const String& l_TableName, const String& l_FieldName) {
  if (!ValidNames(l_TableName + l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_TableName + u"." + l_FieldName);
    return false;
  }
  TdbeTableDef* def = KnownTable(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  const int32_t index = def->GetIndex(l_FieldName);
  if (index < 0 || SameTextTrim(l_FieldName, u"OBJECTID")) {
    SetLastDbeError(kErrNoField, l_FieldName);
    return false;
  }
  if (SQLCommand(u"ALTER TABLE " + _sqltablename(def->TypeName) + u" DROP COLUMN " +
                 _sqlhigh(def->Fields[static_cast<size_t>(index)].Name)) != 0)
    return false;
  def->DelField(l_FieldName);
  return true;
}

bool TDatabaseEngine::FieldCrypted(const String& l_TableName, const String& l_FieldName, bool) {
  if (!ValidNames(l_TableName + l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_TableName + u"." + l_FieldName);
    return false;
  }
  TdbeTableDef* def = KnownTable(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (!def->Exists(l_FieldName)) {
    SetLastDbeError(kErrNoField, l_FieldName);
    return false;
  }
  return true;
}

bool TDatabaseEngine::FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State) {
  return FieldCrypted(l_TableName, l_FieldName, l_State);
}

}  // namespace nebix::sqlite
