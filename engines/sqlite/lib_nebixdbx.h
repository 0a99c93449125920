// The SQLite engine: one database in one SQLite file, one SQL table per object type keyed by the
// text column OBJECTID, one column per field. TDatabaseEngine is one open database, TdbeObject one
// row with its loaded and edit values, TdbeObjectList the rows of one scan. The implementation is
// split by topic: lib_nebixdbx_conn.cpp (connections, statements, the busy rule, the authorizer),
// lib_nebixdbx_sql.cpp (SQL text: names, column types, defaults, filters),
// lib_nebixdbx_database.cpp (create, open, close, transactions, schema), lib_nebixdbx_objects.cpp
// (object life cycle, parameters, object operations), lib_nebixdbx_fields.cpp (field readers and
// writers), lib_nebixdbx_write.cpp (UPDATE/INSERT, history, stored files) and
// lib_nebixdbx_lists.cpp (scans).
// Depends on foundation/ (texts, numbers, dates, files), model/ (table definitions, result codes,
// object ids, the where evaluator), platform/ (clock, sleeping, locks) and the sqlite3 C API.
//
// Threads: every request thread that uses a database shares its one engine object. Statements run
// on connections of the engine's own: one writer connection (guarded by writeMutex_) for every
// change and for everything while a transaction is open, and a pool of reader connections, one
// leased per statement, so that reads of several threads run at once (WAL journal). Schema
// operations and the table definitions expect the caller to order them against everything else
// (the server holds the database's lock exclusively for them). Lock order: writeMutex_, then
// poolMutex_; the busy wait sleeps holding neither.
//
// Every statement is cut short when it runs past the time bound taken at opening (from its first
// step on; model/query_limit.h) or while the program ends; it then fails as any other does.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_request_memory.h"
#include "foundation/stringlistex.h"
#include "model/lib_nebixpublic.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nebix {
class TdbeSqlWhere;
}

namespace nebix::sqlite {

// The collation every connection has: texts without regard to the case of any letter, accents
// kept, ordered as the native evaluator orders them (CompareFolded). The where translation puts it
// on text comparisons; tables and indexes never name it, so the file stays readable by any SQLite.
// Text columns and their indexes are NOCASE (A-Z folded only): a comparison of a text field is
// preceded by the NOCASE ranges that hold every row it selects, so that an index serves it.
inline constexpr char kFoldCollationUtf8[] = "FOLDCASE";
inline constexpr char16_t kFoldCollation[] = u"FOLDCASE";

class TDatabaseEngine;
class TdbeObject;
class TdbeObjectList;

// The version written into a new database's parameters.
inline constexpr int64_t kDatabaseVersion = 2013160401;
// How long a statement that meets a locked or busy file is tried again (the server's own turn
// wait), and the pause between two attempts.
inline constexpr int64_t kBusyWaitMs = 30000;
inline constexpr int64_t kBusyPauseMs = 200;
// Stored files go into "$FILEDATA" in chunks of this size.
inline constexpr int64_t kFileChunkSize = 100000000;

// ---------------------------------------------------------------------------------------------
// Connection and query layer.

// What a statement may do; checked by the authorizer of its connection while it is prepared.
enum class TSqlRights {
  Engine,   // statements the engine builds itself: everything but attaching other files
  Read,     // filters and orders from outside: reading and the harmless functions only
  Delete,   // a DELETE whose condition comes from outside: reading plus deleting rows
  Command,  // "sqlcommand": any statement on this file, never another file or loaded code
};

// One SQLite connection with its settings (WAL, normal sync, no extensions, defensive mode, the
// time bound).
class TSqlConnection {
 public:
  ~TSqlConnection();
  // Opens an existing file read-write; nullptr on failure (l_Error holds the reason).
  static std::unique_ptr<TSqlConnection> Open(const String& l_FileName, String& l_Error);

  sqlite3* Handle() const { return db_; }
  // The rights the authorizer applies to statements prepared from now on.
  void SetRights(TSqlRights l_Rights, const String& l_DeleteTable = String());

  // The cached statement of the key (nullptr when none); it stays in the cache, as a connection
  // serves one query at a time. Keep adds a new statement: false when the cache is full (the
  // caller then finalizes it after use).
  sqlite3_stmt* Cached(const String& l_Key);
  bool Keep(const String& l_Key, sqlite3_stmt* l_Stmt);

  TSqlRights Rights = TSqlRights::Engine;
  std::string DeleteTable;  // the only table a Delete statement may delete from
  bool InVacuum = false;    // the running Command statement is a plain VACUUM
  int64_t Deadline = 0;     // steady milliseconds at which the running statement is cut; 0: never
  uint64_t Epoch = 0;       // the engine's connections it belongs to (TDatabaseEngine::RecoverFailedDisk)

 private:
  sqlite3* db_ = nullptr;
  // The statements the engine runs over and over (lookups, inserts, parameter reads), prepared
  // once; keyed by the rights and the text, since the authorizer judges a statement when it is
  // prepared.
  std::unordered_map<String, sqlite3_stmt*> cache_;
};

class TConnLease;

// One statement with its rows, on a connection leased for as long as the query lives. Values are
// bound by position (1-based).
class TSqlQuery {
 public:
  TSqlQuery(TDatabaseEngine* l_dbe, bool l_Write, TSqlRights l_Rights,
            const String& l_DeleteTable = String());
  ~TSqlQuery();
  TSqlQuery(const TSqlQuery&) = delete;
  TSqlQuery& operator=(const TSqlQuery&) = delete;

  // Prepares exactly one statement (a tail other than blanks and ";" is refused). False on failure.
  bool Prepare(const String& l_Sql);
  void BindText(int l_Pos, const String& l_Value);
  void BindBlob(int l_Pos, const void* l_Data, size_t l_Size);
  void BindInt(int l_Pos, int64_t l_Value);
  void BindFloat(int l_Pos, double l_Value);
  void BindNull(int l_Pos);
  // Runs to the first row or the end under the busy rule: true when a row stands (Row() then
  // true) or the statement is done; false on failure (the error text in Error()).
  bool Execute();
  // The next row; false at the end or on failure (Failed() then true).
  bool Next();
  bool Row() const { return row_; }
  bool Failed() const { return failed_; }
  // The statement failed because it was cut short (time bound or the program's end).
  bool CutShort() const { return cut_; }
  const String& Error() const { return error_; }
  int64_t Changes() const;

  int ColumnCount() const;
  String ColumnName(int l_Col) const;
  bool ColumnIsNull(int l_Col) const;
  // The column as text (numbers in SQLite's own form, blobs as UTF-16LE code units).
  String ColumnText(int l_Col) const;
  // The bytes of a blob or text column; each byte becomes one code unit (binary family slots).
  String ColumnBytes(int l_Col) const;
  std::string ColumnRaw(int l_Col) const;
  int64_t ColumnInt(int l_Col) const;
  double ColumnFloat(int l_Col) const;
  int ColumnType(int l_Col) const;

 private:
  bool kept_ = false;  // stmt_ belongs to the connection's cache
  // Notes a failed step; a cut-short change inside a transaction makes the engine repair it.
  void StepFailed(int l_rc);

  TDatabaseEngine* dbe_;
  bool write_;
  TSqlRights rights_;
  String deleteTable_;
  std::unique_ptr<TConnLease> lease_;
  sqlite3_stmt* stmt_ = nullptr;
  bool row_ = false;
  bool failed_ = false;
  bool cut_ = false;
  bool dropCommit_ = false;  // the failed step may have ended a commit whose sync failed
  String error_;
};

// ---------------------------------------------------------------------------------------------
// Unit routines called by the engine front by kind.

// 0 when an empty database file with its system tables was created; -1042 when a file of that
// name is still there after deleting; -1032 when SQLite failed, the file could not be synced or
// named, or a database lies under a name of SideFileNames. The file is made whole under a name no
// database can have, synced, and only then renamed and its folder synced: the name never leads to
// a part-made file, and what a cut making left is removed by the next create of the name.
int32_t CreateDatabase(const String& l_FileName);
// Syncs the content of the file l_FileName to disk; false when it cannot be.
bool SyncFile(const String& l_FileName);
// The bare names of the files SQLite keeps beside the database: its rollback journal, its WAL and
// its shared-memory file.
std::vector<String> SideFileNames(const String& l_FileName);
// True when the file under a name of SideFileNames is no database (SQLite made it, or nothing is
// there), so that it may be removed.
bool IsSideFile(const String& l_FileName);
// True when the database is open in l_dbe (made when null) with its system tables in place.
bool OpenDatabase(const String& l_FileName, std::unique_ptr<TDatabaseEngine>& l_dbe);
// Shows "dateien defragmentieren" to the operator and gives 0; the file is not changed.
int32_t DefragDatabase(const String& l_FileName);

// A typed value of an object: one entry per field in the loaded and in the edit array.
struct TData {
  String DataStr;
  bool HasFile = false;
  bool HasData = false;
  int64_t DataInt = 0;
  double DataFloat = 0;
  // The edit value was a text the field's type cannot hold: the update is refused.
  bool Refused = false;
};

// ---------------------------------------------------------------------------------------------
// The database.

class TDatabaseEngine {
 public:
  TDatabaseEngine();
  virtual ~TDatabaseEngine();
  TDatabaseEngine(const TDatabaseEngine&) = delete;
  TDatabaseEngine& operator=(const TDatabaseEngine&) = delete;

  // ---- connection layer ----
  // A statement without rows, under the busy rule: 0 or -1045.
  int32_t SQLCommand(const String& l_Sql, TSqlRights l_Rights = TSqlRights::Engine);
  // Several statements, one per line, stopping at the first failure: 0 or -1045.
  int32_t SQLScript(const TStringList& l_Script, TSqlRights l_Rights = TSqlRights::Engine);
  // A statement whose rows the caller reads: a query standing on its first row (or done), or
  // nullptr when it failed.
  std::unique_ptr<TSqlQuery> SQLQuery(const String& l_Sql, TSqlRights l_Rights = TSqlRights::Read,
                                      bool l_Write = false);
  // The names of the file's tables (without SQLite's own).
  bool connectionGetTableNames(TStringList& l_Tables);

  // ---- database (open, close, transactions, schema) ----
  bool OpenDB(const String& l_FileName);
  bool CloseDB();
  bool DBIsOpen();
  bool CheckDBOpen();
  bool CheckDBClose();
  int32_t LockFileOpen() { return 0; }
  int32_t LockFileClose() { return 0; }
  int32_t LockFileOpenAdmin() { return 0; }
  int32_t LockFileCloseAdmin() { return 0; }
  bool LockServerDatabaseOpen() { return true; }
  bool LockServerDatabaseClose() { return true; }
  bool LockServerObjectOpen(const String&) { return true; }
  bool LockServerObjectClose(const String&) { return true; }
  // Nested calls are counted: the first begins (BEGIN IMMEDIATE), each further one sets a
  // savepoint; each end releases (or rolls back to) its own level, the last one commits or rolls
  // back. True when the statement ran.
  bool TransBegin();
  bool TransEnd(bool l_Update);
  int32_t TransLevel() const { return transLevel_.load(); }
  String GetFileName() const { return dbFileName; }
  // Holds the calling thread's writes (a turn of grouped writes, a batch) for one commit: its
  // changes outside a client's transaction go into one transaction of the hold, begun at the first
  // of them, each statement undone alone when it fails, so that one sync of the WAL makes them all
  // durable. A client's transaction keeps its own commit: its begin commits the hold's first.
  void HoldWrites();
  // Ends the hold: commits its transaction. False when that commit failed or the transaction was
  // undone (a change cut short, SQLite's rollback on a full disk): none of the hold's writes
  // outside a client's transaction is then written.
  bool ReleaseWrites();

  bool AddTableDef(const TdbeTableDef& l_TableDef);
  TdbeTableDef* GetTableDef(const String& l_TableName);
  bool TableRename(const String& l_TableName, const String& l_NewName);
  bool TableDelete(const String& l_TableName);
  bool TableZip(const String& l_TableName);
  bool TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef);
  bool IndexAdd(const String& l_IndexName, const String& l_TableName, const String& l_Fields,
                const String& l_Order, bool l_UniqueValues);
  bool IndexDelete(const String& l_IndexName);
  bool FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index, int32_t l_FieldType,
                   int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  bool FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                   int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  bool FieldRename(const String& l_TableName, const String& l_OldName, const String& l_NewName,
                   int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  bool FieldDelete(const String& l_TableName, const String& l_FieldName);
  bool FieldCrypted(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State);

  // ---- SQL text ----
  String _sqlhigh(const String& l_Zeile) const;
  String _sqltablename(const String& l_TableName) const { return _sqlhigh(l_TableName); }
  // The value as an SQL literal; quotes inside are doubled.
  String _valuehigh(const String& l_value) const;
  String VarTypeName(const TdbeTableField& l_Field) const;
  String _sqldefaultstring(int32_t l_VarType, int32_t& l_Flags) const;
  // The filter as an SQL condition into l_Sql; false (l_Sql empty) when a text in it is left open,
  // which SQL would otherwise read up to the end of the filter.
  bool _sqlWhere(const String& l_where, String& l_Sql) const;

  // ---- parameters ----
  bool Set_(const String& l_FeldName, const String& l_Value);
  bool SetText(const String& l_FeldName, const String& l_Value) { return Set_(l_FeldName, l_Value); }
  bool SetFloat(const String& l_FeldName, double l_Value);
  bool SetInt(const String& l_FeldName, int64_t l_Value);
  bool SetBool(const String& l_FeldName, bool l_Value);
  bool SetTime(const String& l_FeldName, TDateTime l_Value);
  bool SetDate(const String& l_FeldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FeldName, TDateTime l_Value);
  String Get_(const String& l_FeldName, const String& l_Default);
  String GetText(const String& l_FeldName, const String& l_Default) { return Get_(l_FeldName, l_Default); }
  double GetFloat(const String& l_FeldName, double l_Default);
  double GetAnsiFloat(const String& l_FeldName, double l_Default) { return GetFloat(l_FeldName, l_Default); }
  int32_t GetInt(const String& l_FeldName, int32_t l_Default);
  bool GetBool(const String& l_FeldName, bool l_Default);
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default);
  bool ParDelete(const String& l_FeldName);
  int32_t GetParType(const String& l_FeldName);

  // ---- SQL object operations ----
  // The matching rows of the tables; kErrSqlFailed when a statement failed, kErrWhereSyntax when
  // the filter cannot become SQL (then no statement runs).
  int32_t SQLCountObjects(const String& l_Types, const String& l_Where);
  int32_t SQLDeleteObject(const String& l_ObjectID);
  int32_t SQLDeleteObjects(const String& l_Types, const String& l_Where);
  bool SQLGetObjectType(const String& l_ObjectID, String& l_ObjectType);
  bool SQLObjectExists(const String& l_ObjectID);
  String SQLGetRelationField(const String& l_Table, const String& l_FieldName, const String& l_Where,
                             const String& l_Default);

  // ---- object operations ----
  std::unique_ptr<TdbeObject> CreateObject(const String& l_TypeName);
  std::unique_ptr<TdbeObjectList> ObjectScan(const String& l_Types, const String& l_Fields,
                                             const String& l_Where, const String& l_Order,
                                             int64_t l_MaxCount);
  std::unique_ptr<TdbeObjectList> GetObjects(const String& l_ObjectIDs, const String& l_Order);
  // Runs the statement with the rights of "sqlcommand"; l_Values receives the fixed notice.
  // True when the statement ran.
  bool RunSQL(const String& l_Sql, String& l_Values);
  int32_t ObjectCount(const String& l_Types, const String& l_Where) {
    return SQLCountObjects(l_Types, l_Where);
  }
  bool GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object, const String& l_Types);
  bool GetObjectByFilter(const String& l_Types, const String& l_Filter,
                         std::unique_ptr<TdbeObject>& l_Object);
  String GetObjectType(const String& l_ID);
  bool ObjectExists(const String& l_ID) { return SQLObjectExists(l_ID); }
  bool ObjectDelete(const String& l_ID) { return SQLDeleteObject(l_ID) == 0; }
  bool ObjectsDelete(const String& l_Types, const String& l_Where) {
    return SQLDeleteObjects(l_Types, l_Where) == 0;
  }
  String GetRelationField(const String& l_TableName, const String& l_FieldName, const String& l_Filter,
                          const String& l_Default);
  String WhereConcat(const String& l_par1, const String& l_par2, const String& l_par3, const String& l_par4);
  String GetProtectionString() { return String(); }

  // ---- writing and stored files ----
  int32_t SQLUpdate(TdbeObject& l_Object);
  int32_t FileRestore(int64_t l_FileIndex, int64_t l_FilePos, int64_t l_FileSize, int64_t l_Attr,
                      TDateTime l_DateTime, const String& l_FileData, const String& l_TargetFileName);
  int32_t FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite, String& l_TargetFile);
  void HistorySkipField(const String& l_FieldName);
  bool HistoryForField(const String& l_FieldName) const;
  // The database's folder store ("<file name without extension>" beside the file): the only place
  // from which a new "$FILELIST" row may take a local file.
  String FolderStoreBase() const;

  // ---- fields ----
  String dbFileName;
  String dbUNCFileName;
  String dbErrorMessage;
  bool VarCharToText = true;
  char16_t CON_SQLHIGH = 0;
  char16_t CON_VALUEHIGH = 0;
  String HistorySkipFields = u"|OBJECTHISTORY|";
  TdbeTableDefs TableDefs;

 private:
  friend class TConnLease;
  friend class TSqlQuery;

  // The table definitions that a statement may name: the type's definition, nullptr when none.
  TdbeTableDef* KnownTable(const String& l_Type) const;

 public:
  // The position of the type's definition (names compared trimmed, without case); -1 when none.
  // Reports nothing.
  int32_t TableIndexOf(const String& l_Type) const;

 private:
  // The tables of a "/" list (known ones only; l_AllKnown false when one is unknown), or every
  // table with an OBJECTID field when the list is blank.
  std::vector<String> TablesOf(const String& l_Types, bool& l_AllKnown) const;
  bool ReadTableDefs();
  // Adds the definition of one table of the file, as its columns are; false when it cannot be read.
  bool ReadTableDef(const String& l_Name);
  // After a recovery, as a start would read them: a table the file does not hold (its commit
  // failed) is no longer known, and one it holds that is not known is read. The caller orders it
  // against everything else, as for schema operations.
  void MatchTableDefsToFile();
  // The position in l_Tables of the first table that holds the id: one statement over all of
  // them. -1 when none does, -2 when the statement failed.
  int32_t TableWithID(const std::vector<String>& l_Tables, const String& l_ID);
  std::unique_ptr<TSqlConnection> TakeReader();
  void GiveReader(std::unique_ptr<TSqlConnection> l_Conn);
  bool EndLevel(bool l_Update);
  // SQLite undoes the whole transaction when a change inside it is cut short. The levels are begun
  // again on the writer, further changes are refused until the outermost end, and that end rolls
  // back: the transaction stays whole, undone as a whole, even when another process took the file's
  // write lock first and the levels could not be begun again. Needs writeMutex_.
  void TransactionUndone(TSqlConnection& l_Writer);
  // Before a statement on the writer (writeMutex_ held): begins the hold's transaction for a change
  // of the holding thread outside a client's transaction, or commits it before anything that must
  // not run inside it. False when the statement must not run (the hold's transaction failed).
  bool PrepareHeld(TSqlConnection& l_Writer, bool l_Changes);
  // Commits the hold's transaction when one is open; needs writeMutex_. False when it failed.
  bool CommitHeld(TSqlConnection& l_Writer);
  // A statement on the writer failed: when SQLite undid the hold's transaction with it, the hold
  // fails. Needs writeMutex_.
  void HeldStatementFailed(TSqlConnection& l_Writer);
  // Runs a transaction statement of the engine's own on the writer, whatever rights it has now.
  static int RunOwn(TSqlConnection& l_Writer, const char* l_Sql);
  // A write or sync of the disk failed on the writer with l_rc (an I/O error or a full disk): no
  // change runs until the database is recovered (RecoverFailedDisk), a hold of the calling thread
  // fails, and the system's error number is kept for the fault lines. Needs writeMutex_.
  void DiskFailed(TSqlConnection& l_Writer, int l_rc);
  // After a commit that failed: its frames may stand in the WAL, complete, where the next opener
  // after a crash would take them in. The WAL is cut back to its last good commit (as the shared
  // index says) under the WAL's write lock. Does nothing while a transaction is still open (no
  // commit ended). Needs writeMutex_.
  void DropFailedCommit(TSqlConnection& l_Writer);
  // DropFailedCommit's cut; with l_SyncAll the WAL and the database file are synced even when
  // nothing was cut. False when a step failed.
  static bool CutToLastCommit(TSqlConnection& l_Writer, bool l_SyncAll);
  // After a failed write or sync of the disk, right before the next change outside a transaction
  // and outside a hold that failed: the database is opened again in place, as a start would open
  // it, while every connection of the clients stays open. A new connection cuts the WAL back to
  // its last good commit and syncs it and the file, then the folder is synced; only then does it
  // replace the writer (the readers follow), and changes are taken again. False while the disk
  // still fails (the old connections stay, and so does the failure). Takes writeMutex_.
  bool RecoverFailedDisk();
  // The system's error number of the failed write or sync (0 while none failed).
  int DiskError() const { return diskError_.load(); }

  std::mutex writeMutex_;
  std::unique_ptr<TSqlConnection> writer_;  // guarded by writeMutex_
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<TSqlConnection>> readers_;  // guarded by poolMutex_
  std::atomic<int32_t> transLevel_{0};                    // changed under writeMutex_
  bool transUndone_ = false;  // guarded by writeMutex_: the open transaction can only roll back
  // The hold (HoldWrites): its thread, whether its transaction is open, and whether it failed.
  std::atomic<std::thread::id> holder_{};  // changed under writeMutex_; empty: no hold
  std::atomic<bool> heldOpen_{false};      // changed under writeMutex_
  bool heldFailed_ = false;                // guarded by writeMutex_
  std::atomic<int64_t> timeLimitMs_{0};    // set at opening: how long one statement may run
  std::atomic<bool> open_{false};
  // A write or sync of the disk failed (SQLite answered an I/O error or a full disk): what the disk
  // holds is unknown, so no change and no commit runs until the database is recovered.
  std::atomic<bool> diskFailed_{false};
  std::atomic<int> diskError_{0};   // the system's error number of that failure
  int writerLeases_ = 0;            // guarded by writeMutex_: queries that use the writer now
  bool reopenTold_ = false;         // guarded by writeMutex_: a recovery told, no change made since
  std::atomic<uint64_t> epoch_{0};  // counts recoveries: readers of an earlier one are dropped
  std::mutex historyMutex_;         // guards HistorySkipFields against concurrent HistorySkipField
  std::mutex containerMutex_;       // one container append at a time within the process
  // The text of the UPDATE and INSERT statements by table and changed fields (everything the text
  // depends on is in the key).
  String CachedSql(const String& l_Key, const std::function<String()>& l_Build);
  std::mutex sqlTextMutex_;
  std::map<String, String> sqlText_;  // guarded by sqlTextMutex_
};

// ---------------------------------------------------------------------------------------------
// One row.

class TdbeObject {
 public:
  TdbeObject();
  virtual ~TdbeObject();

  bool GetObject(TDatabaseEngine*, const String&) { return false; }
  bool CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName);
  bool SetData(const TSqlQuery& l_Dataset);
  // The field position of each column of the query's rows (-1: no field), and SetData with it, so
  // that a scan matches the columns once per statement instead of once per row.
  std::vector<int32_t> ColumnMap(const TSqlQuery& l_Dataset) const;
  bool SetData(const TSqlQuery& l_Dataset, const std::vector<int32_t>& l_Map);
  // One column of a row into a loaded entry of the field, by the field's family.
  static void LoadCell(const TSqlQuery& l_Dataset, int l_Column, const TdbeTableField& l_Field,
                       TData& l_Entry);
  bool Edit();
  bool Abort();
  String Update();
  String UpdateTemp();
  bool Delete();
  bool Clone();
  String Clone(TDatabaseEngine* l_dbe, bool l_SaveID);
  bool DelField(int32_t l_Index);
  bool InsField(int32_t l_Index);
  bool Where(const TdbeSqlWhere& l_SqlWhere) const;
  bool Where(const String& l_Filter) const;
  TStringListEx* Childs() { return &Child; }
  TStringListEx* Parents() { return &Parent; }
  String GetObjectID() const { return ObjectID; }
  String SetObjectID(const String& l_ObjectID);
  // "" for an object without a table.
  String GetObjectType() const;
  int32_t GetEditMode() const { return Mode; }
  // nullptr for an object without a table.
  TdbeTableDef* GetTableDef() const;
  TDatabaseEngine* GetDatabase() const { return dbe; }
  int32_t GetType(const String& l_FeldName) const;

  // Readers.
  String GetText(const String& l_FeldName, const String& l_Default) const;
  String GetRawText(const String& l_FeldName, const String& l_Default, bool l_AsUTC) const;
  String GetVariant_(const String& l_FeldName, const String& l_Default) const;
  double GetFloat(const String& l_FeldName, double l_Default) const;
  double GetAnsiFloat(const String& l_FeldName, double l_Default) const {
    return GetFloat(l_FeldName, l_Default);
  }
  int64_t GetInt(const String& l_FeldName, int64_t l_Default) const;
  bool GetBool(const String& l_FeldName, bool l_Default) const;
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default) const;
  int32_t GetIntTime(const String& l_FeldName, int32_t l_Default) const;
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default) const;
  bool GetFile(const String&, const String&) const { return false; }
  String GetSortValue(const String& l_FeldName, const String& l_Default) const;
  String GetDumpField(const String& l_FeldName, const String& l_Default) const;
  String ChangeAttributes(const String& l_string) const;

  // Writers (edit values only).
  bool SetText(const String& l_FieldName, const String& l_Value);
  bool ReplaceVariant_(const String& l_FieldName, const String& l_Value);
  bool SetFloat(const String& l_FieldName, double l_Value);
  bool SetInt(const String& l_FieldName, int64_t l_Value);
  bool SetBool(const String& l_FieldName, bool l_Value);
  bool SetFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags);
  bool SetTime(const String& l_FieldName, TDateTime l_Value);
  bool SetDate(const String& l_FieldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FieldName, TDateTime l_Value);
  bool SetIntTime(const String& l_Fieldname, const String& l_DateFieldForOverflow, int32_t l_Value);
  bool SetValue(const String& l_FieldName, const String& l_Value);

  TDatabaseEngine* dbe = nullptr;
  int32_t TableIndex = 0;
  int32_t Mode = 0;
  bool LockedOnDAS = false;
  std::vector<TData> Fields;
  std::vector<TData> Fields_;
  String ObjectID;
  TStringListEx Parent;
  TStringListEx Child;

 private:
  // The changed flag of the edit entry.
  void Recompute(int32_t l_Index);
};

// ---------------------------------------------------------------------------------------------
// The rows of one scan.

class TdbeObjectList {
 public:
  TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where, const String& l_Order,
                 const String& l_ObjectIDs, const String& l_Fields, const TdbeGeo* l_geo);
  virtual ~TdbeObjectList();

  bool ScanAll(int32_t l_MaxObjects);
  std::unique_ptr<TdbeObject> GetObject(int32_t l_Index) const;
  std::unique_ptr<TdbeObject> ItemObjectCopy() const;
  bool MoveFirst();
  bool MoveNext();
  bool MovePrevious();
  bool MoveLast();
  int32_t Count() const { return static_cast<int32_t>(Rows.size()); }
  int32_t CountAll() const { return Count(); }
  bool AddObject(const String&) { return false; }
  int64_t DataSize() const { return 8 * static_cast<int64_t>(Rows.size()); }

  // False when the filter cannot become SQL: the list then runs nothing and lists nothing.
  bool WhereParsed() const { return sqlWhereRead; }

  // The statements ScanAll runs: "table=statement" lines (tests look at them).
  TStringList Statements() const;

  // The rows read: per statement its table and which field each column fills, per row its id and
  // the column values (only the columns read, so a field list costs only what it reads).
  struct TScanStatement {
    int32_t TableIndex = -1;
    size_t FieldCount = 0;
    std::vector<int32_t> Map;
    int IdColumn = -1;  // the column of OBJECTID, -1 when it was not read
  };
  struct TScanRow {
    int32_t Statement = 0;
    size_t First = 0;  // the row's first value in Cells; its statement's Map gives the count
  };
  std::vector<TScanStatement> Scanned;
  std::deque<TScanRow> Rows;
  // In blocks: a long scan never moves the values read so far into one ever larger array.
  std::deque<TData> Cells;
  // What the rows take, counted against the bounds of the request that reads them.
  TMemoryTally Memory;
  TDatabaseEngine* dbe;
  String Types;
  String Fields;
  String Order;
  String sqlWhere;
  bool sqlWhereRead = true;
  String ObjectIDs;
  int32_t OrderType = 1;
  int32_t ActiveItem = 0;
  std::unique_ptr<TdbeObject> ItemObject;

 private:
  bool MoveTo(int32_t l_Item);
  // Fills l_Object with the row (loaded values; empty edit values; Mode 3).
  void Fill(int32_t l_Index, TdbeObject& l_Object) const;
};

}  // namespace nebix::sqlite
