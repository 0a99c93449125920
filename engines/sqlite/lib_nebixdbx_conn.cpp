// The connection and query layer of the SQLite engine: connections with their settings, the
// authorizer that limits what a statement may do, the time bound of a statement, leasing a
// connection per statement (the writer or a reader of the pool), the busy rule, and the three
// statement runners SQLCommand, SQLScript and SQLQuery. Depends on lib_nebixdbx.h, foundation/
// (texts, clock, debug log), model/ (the time bound), platform/ (clock, sleeping) and the sqlite3
// C API.
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "model/lib_where.h"
#include "model/query_limit.h"
#include "platform/env.h"

namespace nebix::sqlite {

namespace {

// Functions that reach files or load code; refused whatever the rights.
bool FunctionRefused(const char* l_Name) {
  if (l_Name == nullptr) return false;
  static const char* const kRefused[] = {"load_extension", "readfile", "writefile",        "edit",
                                         "fts3_tokenizer", "zipfile",  "sqlar_uncompress", "sqlar_compress"};
  for (const char* refused : kRefused) {
    if (sqlite3_stricmp(l_Name, refused) == 0) return true;
  }
  return false;
}

int Authorize(void* l_Context, int l_Action, const char* l_Arg1, const char* l_Arg2, const char*,
              const char*) {
  auto* conn = static_cast<TSqlConnection*>(l_Context);
  switch (l_Action) {
    case SQLITE_ATTACH:
      // Only plain VACUUM attaches, and only an unnamed temporary database; never another file.
      if (conn->Rights == TSqlRights::Command && l_Arg1 != nullptr && l_Arg1[0] == 0) {
        conn->InVacuum = true;
        return SQLITE_OK;
      }
      return SQLITE_DENY;
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      return FunctionRefused(l_Arg2) ? SQLITE_DENY : SQLITE_OK;
    default:
      break;
  }
  switch (conn->Rights) {
    case TSqlRights::Engine:
      return SQLITE_OK;
    case TSqlRights::Command:
      // Transactions belong to the engine's level counter (and so to their owner): a statement
      // that began or ended one behind it would mix other clients' writes into it. VACUUM
      // brackets its own copy in one, after its temporary attach.
      if (l_Action == SQLITE_TRANSACTION || l_Action == SQLITE_SAVEPOINT)
        return conn->InVacuum ? SQLITE_OK : SQLITE_DENY;
      // A pragma with a value sets something of the connection or the file (read-only, journal,
      // sync, locks, sizes) for every client of the database; one without only reads.
      if (l_Action == SQLITE_PRAGMA && l_Arg2 != nullptr) return SQLITE_DENY;
      return SQLITE_OK;
    case TSqlRights::Delete:
      if (l_Action == SQLITE_DELETE) {
        return l_Arg1 != nullptr && sqlite3_stricmp(l_Arg1, conn->DeleteTable.c_str()) == 0 ? SQLITE_OK
                                                                                            : SQLITE_DENY;
      }
      [[fallthrough]];
    case TSqlRights::Read:
      return l_Action == SQLITE_SELECT || l_Action == SQLITE_READ || l_Action == SQLITE_RECURSIVE
                 ? SQLITE_OK
                 : SQLITE_DENY;
  }
  return SQLITE_DENY;
}

// Asked by SQLite every kProgressSteps steps of a running statement: non-zero cuts it short.
int CutShort(void* l_Context) {
  const auto* conn = static_cast<const TSqlConnection*>(l_Context);
  if (QueriesEnding()) return 1;
  return conn->Deadline > 0 && platform::Env::Default()->SteadyMillis() >= conn->Deadline ? 1 : 0;
}

// A statement step takes some nanoseconds: the clock is read a few thousand times a second at most.
constexpr int kProgressSteps = 10000;

bool IsBusy(int l_rc) {
  const int primary = l_rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// A write or sync of the disk failed: an I/O error, or no room left (a commit stopped by a full
// disk may have left its frames in the WAL as one whose sync failed does).
bool IsDiskError(int l_rc) {
  const int primary = l_rc & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

int FoldCompare(void*, int l_LenA, const void* l_A, int l_LenB, const void* l_B) {
  return CompareFolded(StringView(static_cast<const char16_t*>(l_A), static_cast<size_t>(l_LenA) / 2),
                       StringView(static_cast<const char16_t*>(l_B), static_cast<size_t>(l_LenB) / 2));
}

// LIKE(pattern, text[, escape]) as x LIKE pattern calls it: without regard to the case of any
// letter, as the other comparisons of a clause; NULL with a NULL side.
void LikeFolded(sqlite3_context* l_Context, int l_Count, sqlite3_value** l_Values) {
  const void* pattern = sqlite3_value_text16(l_Values[0]);
  const int patternBytes = sqlite3_value_bytes16(l_Values[0]);
  const void* text = sqlite3_value_text16(l_Values[1]);
  const int textBytes = sqlite3_value_bytes16(l_Values[1]);
  if (pattern == nullptr || text == nullptr) return;
  char16_t escape = 0;
  if (l_Count == 3) {
    const auto* esc = static_cast<const char16_t*>(sqlite3_value_text16(l_Values[2]));
    if (esc == nullptr || sqlite3_value_bytes16(l_Values[2]) != 2) {
      sqlite3_result_error(l_Context, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = esc[0];
  }
  sqlite3_result_int(
      l_Context,
      SqlLikeFolded(StringView(static_cast<const char16_t*>(text), static_cast<size_t>(textBytes) / 2),
                    StringView(static_cast<const char16_t*>(pattern), static_cast<size_t>(patternBytes) / 2),
                    escape)
          ? 1
          : 0);
}

// CONCAT(a, b, ...): the texts joined, NULL as the empty text (the SQLite of the distribution has
// no such function).
void Concat(sqlite3_context* l_Context, int l_Count, sqlite3_value** l_Values) {
  std::string joined;
  for (int i = 0; i < l_Count; ++i) {
    const unsigned char* text = sqlite3_value_text(l_Values[i]);
    if (text != nullptr)
      joined.append(reinterpret_cast<const char*>(text),
                    static_cast<size_t>(sqlite3_value_bytes(l_Values[i])));
  }
  sqlite3_result_text(l_Context, joined.data(), static_cast<int>(joined.size()), SQLITE_TRANSIENT);
}

String ErrorText(sqlite3* l_db) { return Utf8ToString(sqlite3_errmsg(l_db)); }

constexpr size_t kCacheMax = 64;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TSqlConnection

TSqlConnection::~TSqlConnection() {
  for (auto& [key, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::unique_ptr<TSqlConnection> TSqlConnection::Open(const String& l_FileName, String& l_Error) {
  auto conn = std::unique_ptr<TSqlConnection>(new TSqlConnection());
  // Each connection is used by one thread at a time (the lease), so SQLite's own mutex is not needed.
  const int rc =
      sqlite3_open_v2(StringToUtf8(l_FileName).c_str(), &conn->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    l_Error = conn->db_ != nullptr ? ErrorText(conn->db_) : String(u"out of memory");
    return nullptr;
  }
  sqlite3* db = conn->db_;
  // Never load code, never let the schema run functions, refuse writes that corrupt the file.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
  sqlite3_create_collation_v2(db, kFoldCollationUtf8, SQLITE_UTF16, nullptr, FoldCompare, nullptr);
  for (int args : {2, 3})
    sqlite3_create_function_v2(db, "LIKE", args, SQLITE_UTF16 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                               nullptr, LikeFolded, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "CONCAT", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             Concat, nullptr, nullptr, nullptr);
  sqlite3_set_authorizer(db, Authorize, conn.get());
  sqlite3_progress_handler(db, kProgressSteps, CutShort, conn.get());
  // The busy rule is ours (it sleeps without holding our locks), so SQLite does not wait itself.
  sqlite3_busy_timeout(db, 0);
  char* err = nullptr;
  // FULL: in WAL mode each commit syncs the -wal file before it returns, so a commit answered is on
  // disk (NORMAL would sync only at checkpoints). The file format is the same either way.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, &err) !=
      SQLITE_OK) {
    // A file that another process holds busy keeps its journal mode; the connection still works.
    if (DebugLogActive()) DebugWarning(u"nebixdbx.connectionOpen", Utf8ToString(err ? err : ""), 4);
  }
  sqlite3_free(err);
  // A plain table read must show that the file is an SQLite database.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &err) != SQLITE_OK) {
    l_Error = Utf8ToString(err ? err : "");
    sqlite3_free(err);
    return nullptr;
  }
  return conn;
}

void TSqlConnection::SetRights(TSqlRights l_Rights, const String& l_DeleteTable) {
  Rights = l_Rights;
  InVacuum = false;
  DeleteTable = StringToUtf8(l_DeleteTable);
}

sqlite3_stmt* TSqlConnection::Cached(const String& l_Key) {
  auto it = cache_.find(l_Key);
  return it == cache_.end() ? nullptr : it->second;
}

bool TSqlConnection::Keep(const String& l_Key, sqlite3_stmt* l_Stmt) {
  if (cache_.size() >= kCacheMax) {
    // Every cached statement is idle while its connection serves this query: start afresh.
    for (auto& [key, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
  }
  return cache_.emplace(l_Key, l_Stmt).second;
}

// ---------------------------------------------------------------------------------------------
// Leasing: the writer for changes and for everything inside a transaction, else a reader.

class TConnLease {
 public:
  TConnLease(TDatabaseEngine* l_dbe, bool l_Write) : dbe_(l_dbe) {
    // The hold's open transaction is read on the writer by its own thread, which sees its writes.
    if (l_Write || dbe_->transLevel_.load() > 0 ||
        (dbe_->heldOpen_.load() && dbe_->holder_.load() == std::this_thread::get_id())) {
      lock_ = std::unique_lock<std::mutex>(dbe_->writeMutex_);
      conn_ = dbe_->writer_.get();
      ++dbe_->writerLeases_;
    } else {
      reader_ = dbe_->TakeReader();
      conn_ = reader_.get();
      if (conn_ == nullptr) {
        // No reader could be opened (file gone, out of handles): fall back to the writer.
        lock_ = std::unique_lock<std::mutex>(dbe_->writeMutex_);
        conn_ = dbe_->writer_.get();
        ++dbe_->writerLeases_;
      }
    }
  }
  ~TConnLease() {
    if (lock_.owns_lock()) --dbe_->writerLeases_;
    if (reader_) dbe_->GiveReader(std::move(reader_));
  }

  TSqlConnection* Conn() const { return conn_; }
  bool OnWriter() const { return lock_.owns_lock(); }

  // Waits between two attempts of a busy statement without holding the writer, so other
  // requests of this process go on meanwhile.
  void Pause(uint32_t l_Ms) {
    const bool held = lock_.owns_lock();
    if (held) lock_.unlock();
    platform::Env::Default()->SleepMillis(l_Ms);
    if (held) lock_.lock();
  }

 private:
  TDatabaseEngine* dbe_;
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<TSqlConnection> reader_;
  TSqlConnection* conn_ = nullptr;
};

std::unique_ptr<TSqlConnection> TDatabaseEngine::TakeReader() {
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!readers_.empty()) {
      std::unique_ptr<TSqlConnection> conn = std::move(readers_.back());
      readers_.pop_back();
      return conn;
    }
  }
  if (!open_.load()) return nullptr;
  String error;
  const uint64_t epoch = epoch_.load();
  std::unique_ptr<TSqlConnection> conn = TSqlConnection::Open(dbFileName, error);
  if (conn) conn->Epoch = epoch;
  return conn;
}

void TDatabaseEngine::GiveReader(std::unique_ptr<TSqlConnection> l_Conn) {
  std::lock_guard<std::mutex> lock(poolMutex_);
  // Readers opened before a close are dropped; a small pool is kept for the next statements.
  // So are those of the connections before a recovery.
  if (open_.load() && l_Conn->Epoch == epoch_.load() && readers_.size() < 16)
    readers_.push_back(std::move(l_Conn));
}

// ---------------------------------------------------------------------------------------------
// TSqlQuery

TSqlQuery::TSqlQuery(TDatabaseEngine* l_dbe, bool l_Write, TSqlRights l_Rights, const String& l_DeleteTable)
    : dbe_(l_dbe), write_(l_Write), rights_(l_Rights), deleteTable_(l_DeleteTable) {}

TSqlQuery::~TSqlQuery() {
  if (stmt_ == nullptr) return;
  if (kept_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

bool TSqlQuery::Prepare(const String& l_Sql) {
  failed_ = true;
  if (!dbe_->open_.load()) {
    error_ = u"database not open";
    return false;
  }
  // A database that a failed write of the disk stopped takes changes again once the disk does.
  if (write_ && dbe_->diskFailed_.load()) dbe_->RecoverFailedDisk();
  lease_ = std::make_unique<TConnLease>(dbe_, write_);
  TSqlConnection* conn = lease_->Conn();
  if (conn == nullptr) {
    error_ = u"no connection";
    return false;
  }
  conn->SetRights(rights_, deleteTable_);
  // The rights are part of the key: the authorizer judges a statement when it is prepared.
  String key;
  key.reserve(l_Sql.size() + deleteTable_.size() + 2);
  key += static_cast<char16_t>(u'0' + static_cast<int>(rights_));
  key += deleteTable_;
  key += u'\x01';
  key += l_Sql;
  stmt_ = conn->Cached(key);
  if (stmt_ != nullptr) {
    kept_ = true;
    failed_ = false;
    return true;
  }
  const int64_t start = ProgramTickCount();
  const void* tail = nullptr;
  for (;;) {
    const int rc = sqlite3_prepare16_v3(conn->Handle(), l_Sql.data(), static_cast<int>(l_Sql.size() * 2),
                                        SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
    if (rc == SQLITE_OK) break;
    if (IsBusy(rc) && ProgramTickCount() - start <= kBusyWaitMs) {
      lease_->Pause(static_cast<uint32_t>(kBusyPauseMs));
      continue;
    }
    error_ = ErrorText(conn->Handle());
    if (DebugLogActive()) DebugError(u"nebixdbx.query", u"abort: " + error_, 4);
    return false;
  }
  if (stmt_ == nullptr) {
    error_ = u"empty statement";
    return false;
  }
  // One statement per prepare: whatever follows the first one must be blanks or ";".
  const char16_t* end = l_Sql.data() + l_Sql.size();
  for (auto* rest = static_cast<const char16_t*>(tail); rest != nullptr && rest < end; ++rest) {
    if (*rest == u';' || *rest <= u' ') continue;
    error_ = u"more than one statement";
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return false;
  }
  kept_ = conn->Keep(key, stmt_);
  failed_ = false;
  return true;
}

void TSqlQuery::BindText(int l_Pos, const String& l_Value) {
  if (stmt_ != nullptr)
    sqlite3_bind_text16(stmt_, l_Pos, l_Value.data(), static_cast<int>(l_Value.size() * 2), SQLITE_TRANSIENT);
}
void TSqlQuery::BindBlob(int l_Pos, const void* l_Data, size_t l_Size) {
  if (stmt_ != nullptr) sqlite3_bind_blob64(stmt_, l_Pos, l_Data, l_Size, SQLITE_TRANSIENT);
}
void TSqlQuery::BindInt(int l_Pos, int64_t l_Value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, l_Pos, l_Value);
}
void TSqlQuery::BindFloat(int l_Pos, double l_Value) {
  if (stmt_ != nullptr) sqlite3_bind_double(stmt_, l_Pos, l_Value);
}
void TSqlQuery::BindNull(int l_Pos) {
  if (stmt_ != nullptr) sqlite3_bind_null(stmt_, l_Pos);
}

namespace {

// Whether the statement begins with one of the words.
bool StartsWithWord(sqlite3_stmt* l_Stmt, std::initializer_list<const char*> l_Words) {
  const char* sql = sqlite3_sql(l_Stmt);
  if (sql == nullptr) return false;
  while (*sql == ' ' || *sql == '\t' || *sql == '\r' || *sql == '\n') ++sql;
  for (const char* word : l_Words) {
    if (sqlite3_strnicmp(sql, word, static_cast<int>(std::strlen(word))) == 0) return true;
  }
  return false;
}

// Whether a statement changes the database or makes changes last: SQLite counts COMMIT and
// RELEASE as reading only.
bool ChangesOrCommits(sqlite3_stmt* l_Stmt) {
  return sqlite3_stmt_readonly(l_Stmt) == 0 || StartsWithWord(l_Stmt, {"COMMIT", "END", "RELEASE"});
}

// Whether a statement changes rows or the schema (a transaction's own statements do not; SQLite
// counts BEGIN IMMEDIATE as writing).
bool ChangesData(sqlite3_stmt* l_Stmt) {
  return sqlite3_stmt_readonly(l_Stmt) == 0 &&
         !StartsWithWord(l_Stmt, {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"});
}

}  // namespace

void TSqlQuery::StepFailed(int l_rc) {
  TSqlConnection* conn = lease_->Conn();
  error_ = ErrorText(conn->Handle());
  failed_ = true;
  // A failed sync is not tried again: Linux answers the next one 0 without the pages it dropped.
  if (IsDiskError(l_rc) && lease_->OnWriter()) {
    dbe_->DiskFailed(*conn, l_rc);
    dropCommit_ = true;
  }
  if (lease_->OnWriter()) dbe_->HeldStatementFailed(*conn);
  if ((l_rc & 0xff) != SQLITE_INTERRUPT) return;
  cut_ = true;
  if (lease_->OnWriter()) dbe_->TransactionUndone(*conn);
}

bool TSqlQuery::Execute() {
  row_ = false;
  if (stmt_ == nullptr) {
    failed_ = true;
    return false;
  }
  // A transaction undone by a cut change can only roll back: a further change would be lost at its
  // end, or persist on its own when the transaction could not be begun again.
  if (lease_->OnWriter() && dbe_->transUndone_ && sqlite3_stmt_readonly(stmt_) == 0) {
    error_ = u"the transaction was undone by a change cut short";
    failed_ = true;
    return false;
  }
  if (lease_->OnWriter() && dbe_->diskFailed_.load() && ChangesOrCommits(stmt_)) {
    // Refused for the same cause as the failure: the fault lines name it once.
    platform::NoteWriteError(dbe_->DiskError());
    error_ = u"a write or sync of the disk failed: no change until the database is recovered";
    failed_ = true;
    return false;
  }
  if (lease_->OnWriter() && !dbe_->PrepareHeld(*lease_->Conn(), ChangesData(stmt_))) {
    error_ = u"the writes held for one commit failed: no further change of them";
    failed_ = true;
    return false;
  }
  const int64_t limit = dbe_->timeLimitMs_.load();
  lease_->Conn()->Deadline = StatementDeadlineMs(limit);
  const int64_t start = ProgramTickCount();
  for (;;) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      row_ = true;
      return true;
    }
    if (rc == SQLITE_DONE) {
      // A change made durable: a later recovery is told again.
      if (lease_->OnWriter() && dbe_->reopenTold_ && sqlite3_get_autocommit(lease_->Conn()->Handle()) != 0 &&
          ChangesOrCommits(stmt_))
        dbe_->reopenTold_ = false;
      return true;
    }
    if (IsBusy(rc) && ProgramTickCount() - start <= kBusyWaitMs) {
      if (DebugLogActive()) {
        DebugWarning(u"nebixdbx.busy",
                     u"busy...." + IntToStrSafe(ProgramTickCount() - start) + u"/" +
                         ErrorText(lease_->Conn()->Handle()),
                     4);
      }
      sqlite3_reset(stmt_);
      lease_->Pause(static_cast<uint32_t>(kBusyPauseMs));
      continue;
    }
    StepFailed(rc);
    if (DebugLogActive()) DebugError(u"nebixdbx.query", u"abort: " + error_, 4);
    sqlite3_reset(stmt_);
    if (dropCommit_) dbe_->DropFailedCommit(*lease_->Conn());
    return false;
  }
}

bool TSqlQuery::Next() {
  if (!row_ || stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  row_ = false;
  if (rc != SQLITE_DONE) StepFailed(rc);
  return false;
}

int64_t TSqlQuery::Changes() const {
  return lease_ && lease_->Conn() ? sqlite3_changes64(lease_->Conn()->Handle()) : 0;
}

int TSqlQuery::ColumnCount() const { return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0; }

String TSqlQuery::ColumnName(int l_Col) const {
  const void* name = sqlite3_column_name16(stmt_, l_Col);
  return name != nullptr ? String(static_cast<const char16_t*>(name)) : String();
}

bool TSqlQuery::ColumnIsNull(int l_Col) const { return sqlite3_column_type(stmt_, l_Col) == SQLITE_NULL; }

String TSqlQuery::ColumnText(int l_Col) const {
  // Read as UTF-8 and decoded here: SQLite's own UTF-16 form of a text turns the characters
  // U+FFFE and U+FFFF into U+FFFD, so a text would not come back as it was stored.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, l_Col));
  if (text == nullptr) return String();
  return Utf8ToString(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, l_Col))));
}

String TSqlQuery::ColumnBytes(int l_Col) const {
  const std::string raw = ColumnRaw(l_Col);
  String result(raw.size(), u'\0');
  for (size_t i = 0; i < raw.size(); ++i) result[i] = static_cast<unsigned char>(raw[i]);
  return result;
}

std::string TSqlQuery::ColumnRaw(int l_Col) const {
  const void* data = sqlite3_column_blob(stmt_, l_Col);
  const int bytes = sqlite3_column_bytes(stmt_, l_Col);
  if (data == nullptr || bytes <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(bytes));
}

int64_t TSqlQuery::ColumnInt(int l_Col) const { return sqlite3_column_int64(stmt_, l_Col); }
double TSqlQuery::ColumnFloat(int l_Col) const { return sqlite3_column_double(stmt_, l_Col); }
int TSqlQuery::ColumnType(int l_Col) const { return sqlite3_column_type(stmt_, l_Col); }

void TDatabaseEngine::TransactionUndone(TSqlConnection& l_Writer) {
  const int32_t level = transLevel_.load();
  if (level <= 0 || sqlite3_get_autocommit(l_Writer.Handle()) == 0) return;
  transUndone_ = true;
  std::string sql = "BEGIN IMMEDIATE;";
  for (int32_t i = 1; i < level; ++i) sql += "SAVEPOINT NEBIX_LEVEL_" + std::to_string(i) + ";";
  const TSqlRights rights = l_Writer.Rights;
  l_Writer.Rights = TSqlRights::Engine;
  l_Writer.Deadline = 0;
  const int rc = sqlite3_exec(l_Writer.Handle(), sql.c_str(), nullptr, nullptr, nullptr);
  l_Writer.Rights = rights;
  if (DebugLogActive()) {
    DebugError(u"nebixdbx.transaction",
               rc == SQLITE_OK
                   ? String(u"a change was cut short: the open transaction is undone")
                   : u"the undone transaction could not be begun again: " + ErrorText(l_Writer.Handle()),
               4);
  }
}

int TDatabaseEngine::RunOwn(TSqlConnection& l_Writer, const char* l_Sql) {
  const TSqlRights rights = l_Writer.Rights;
  const int64_t deadline = l_Writer.Deadline;
  l_Writer.Rights = TSqlRights::Engine;
  l_Writer.Deadline = 0;
  const int rc = sqlite3_exec(l_Writer.Handle(), l_Sql, nullptr, nullptr, nullptr);
  l_Writer.Rights = rights;
  l_Writer.Deadline = deadline;
  return rc;
}

bool TDatabaseEngine::PrepareHeld(TSqlConnection& l_Writer, bool l_Changes) {
  const std::thread::id holder = holder_.load();
  const bool holding = holder != std::thread::id() && holder == std::this_thread::get_id();
  // "sqlcommand" keeps its own rules (VACUUM runs only outside a transaction), and another
  // thread's change is committed on its own.
  const bool inside = holding && l_Writer.Rights != TSqlRights::Command;
  if (heldOpen_.load()) return inside || CommitHeld(l_Writer);
  if (!inside || !l_Changes || transLevel_.load() > 0) return true;
  if (heldFailed_) return false;
  // Not begun (another process writes): the change commits and syncs on its own.
  if (RunOwn(l_Writer, "BEGIN IMMEDIATE") == SQLITE_OK) heldOpen_.store(true);
  return true;
}

bool TDatabaseEngine::CommitHeld(TSqlConnection& l_Writer) {
  if (!heldOpen_.load()) return true;
  heldOpen_.store(false);
  // After a failed write of the disk nothing is committed: what it holds is unknown.
  const bool failed_before = diskFailed_.load();
  const int rc = failed_before ? SQLITE_IOERR : RunOwn(l_Writer, "COMMIT");
  if (rc == SQLITE_OK) {
    reopenTold_ = false;
    return true;
  }
  const bool disk = !failed_before && IsDiskError(rc);
  if (disk) {
    DiskFailed(l_Writer, rc);
  } else if (failed_before) {
    platform::NoteWriteError(DiskError());  // the cause of the earlier failure, told once
  }
  if (sqlite3_get_autocommit(l_Writer.Handle()) == 0) RunOwn(l_Writer, "ROLLBACK");
  if (disk) DropFailedCommit(l_Writer);
  heldFailed_ = true;
  if (DebugLogActive())
    DebugError(u"nebixdbx.transaction",
               u"the commit of the held writes failed: " + ErrorText(l_Writer.Handle()), 4);
  return false;
}

void TDatabaseEngine::DiskFailed(TSqlConnection& l_Writer, int l_rc) {
  int error = sqlite3_system_errno(l_Writer.Handle());
  if (error == 0) error = (l_rc & 0xff) == SQLITE_FULL ? ENOSPC : EIO;
  if (!diskFailed_.exchange(true)) diskError_.store(error);
  platform::NoteWriteError(diskError_.load());
  // The hold's writes are answered as one: none of them is written, even when a later one of it
  // finds the disk working again.
  if (holder_.load() == std::this_thread::get_id()) heldFailed_ = true;
}

void TDatabaseEngine::DropFailedCommit(TSqlConnection& l_Writer) {
  if (sqlite3_get_autocommit(l_Writer.Handle()) == 0) return;
  if (!CutToLastCommit(l_Writer, false) && DebugLogActive())
    DebugError(u"nebixdbx.transaction",
               u"the WAL after a failed commit stays: " + ErrorText(l_Writer.Handle()), 4);
}

bool TDatabaseEngine::CutToLastCommit(TSqlConnection& l_Writer, bool l_SyncAll) {
  sqlite3* db = l_Writer.Handle();
  // The WAL's write lock: no other connection (of any process) appends to it meanwhile, and the
  // shared index holds the last good commit.
  if (RunOwn(l_Writer, "BEGIN IMMEDIATE") != SQLITE_OK) return false;
  sqlite3_file* main_file = nullptr;
  sqlite3_file* wal = nullptr;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main_file);
  sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal);
  const bool has_wal = wal != nullptr && wal->pMethods != nullptr;
  bool ok = true;
  bool wal_synced = false;
  volatile void* region = nullptr;
  if (main_file != nullptr && main_file->pMethods != nullptr && main_file->pMethods->iVersion >= 2 &&
      has_wal && main_file->pMethods->xShmMap(main_file, 0, 32768, 0, &region) == SQLITE_OK &&
      region != nullptr) {
    // The first copy of the WAL index header (in the machine's byte order): its version, whether
    // it is set up, the page size (1 for 65536) and the frames of the last commit.
    unsigned char header[48];
    for (size_t i = 0; i < sizeof header; ++i)
      header[i] = static_cast<const volatile unsigned char*>(region)[i];
    uint32_t version = 0;
    uint16_t page = 0;
    uint32_t frames = 0;
    std::memcpy(&version, header, 4);
    std::memcpy(&page, header + 14, 2);
    std::memcpy(&frames, header + 16, 4);
    const int64_t page_size = (page & 0xfe00) + ((page & 1) << 16);
    if (version == 3007000 && header[12] != 0 && page_size >= 512) {
      // 32 bytes of WAL header, then per frame 24 bytes of frame header and the page.
      const sqlite3_int64 good = frames == 0 ? 0 : 32 + static_cast<sqlite3_int64>(frames) * (24 + page_size);
      sqlite3_int64 size = 0;
      if (wal->pMethods->xFileSize(wal, &size) == SQLITE_OK && size > good) {
        // The cut is synced as any change; the failed sync's pages are not trusted by it.
        ok = wal->pMethods->xTruncate(wal, good) == SQLITE_OK &&
             wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL) == SQLITE_OK;
        if (!ok && DebugLogActive())
          DebugError(u"nebixdbx.transaction", u"the WAL after a failed commit could not be cut back", 4);
        wal_synced = true;
      }
    }
  }
  if (l_SyncAll && ok && has_wal && !wal_synced)
    ok = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL) == SQLITE_OK;
  if (l_SyncAll && ok) {
    ok = main_file != nullptr && main_file->pMethods != nullptr &&
         main_file->pMethods->xSync(main_file, SQLITE_SYNC_NORMAL) == SQLITE_OK;
  }
  RunOwn(l_Writer, "ROLLBACK");
  return ok;
}

void TDatabaseEngine::HeldStatementFailed(TSqlConnection& l_Writer) {
  if (!heldOpen_.load() || sqlite3_get_autocommit(l_Writer.Handle()) == 0) return;
  heldOpen_.store(false);
  heldFailed_ = true;
}

// ---------------------------------------------------------------------------------------------
// Statement runners

int32_t TDatabaseEngine::SQLCommand(const String& l_Sql, TSqlRights l_Rights) {
  TSqlQuery query(this, true, l_Rights);
  if (!query.Prepare(l_Sql) || !query.Execute()) {
    dbErrorMessage = query.Error();
    return kErrSqlFailed;
  }
  return 0;
}

int32_t TDatabaseEngine::SQLScript(const TStringList& l_Script, TSqlRights l_Rights) {
  for (const String& line : l_Script) {
    if (SQLCommand(line, l_Rights) != 0) return kErrSqlFailed;
  }
  return 0;
}

std::unique_ptr<TSqlQuery> TDatabaseEngine::SQLQuery(const String& l_Sql, TSqlRights l_Rights, bool l_Write) {
  auto query = std::make_unique<TSqlQuery>(this, l_Write, l_Rights);
  if (!query->Prepare(l_Sql) || !query->Execute()) return nullptr;
  return query;
}

bool TDatabaseEngine::connectionGetTableNames(TStringList& l_Tables) {
  l_Tables.clear();
  std::unique_ptr<TSqlQuery> query = SQLQuery(
      u"SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER "
      u"BY rowid",
      TSqlRights::Engine, true);
  if (!query) return false;
  for (bool row = query->Row(); row; row = query->Next()) l_Tables.push_back(query->ColumnText(0));
  return !query->Failed();
}

}  // namespace nebix::sqlite
