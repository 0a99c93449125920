// The web engine: a database kept as tables of a MySQL-dialect server (MariaDB, MySQL) that the
// engine never reaches itself. Every operation is one form post to a server-side script at an
// HTTP or HTTPS address; the engine builds the SQL statements and the script runs them, apart from
// a few fixed commands (list databases, list the table structure, read and write one parameter).
// Replies are line texts framed by tag lines ("[BEGIN]" ... "[END]", chapters of selected rows).
// The implementation is split by topic: lib_nebixweb_protocol.cpp (escapes, requests, reply
// readers, the connection), lib_nebixweb_database.cpp (opening, schema, parameters),
// lib_nebixweb_sql.cpp (statements and object operations), lib_nebixweb_objects.cpp (objects) and
// lib_nebixweb_list.cpp (object lists). The script contract is written down in doc/web-script.md.
// Depends on foundation/ (texts, numbers, HTTP transfers), model/ (table definitions, result codes,
// object ids, the where evaluator, shared field-value routines).
//
// Safety: table, column and database names are quoted as identifiers in every statement; ids and
// parameter names travel inside quoted, escaped literals; a value cut to its column's limit never
// ends inside an escape pair; database, user and password are percent-encoded in the request so
// that no character of theirs can add or split a form field. Filters and orders are SQL by design
// and run on the remote server: one holding a statement separator, a comment or an open quote
// outside quotes is refused before anything is sent. TLS peers are verified (foundation's HTTP
// client); the password is never logged.
//
// Threads: one engine object serves every request thread of its database; each operation is one
// blocking request and keeps no state. Schema changes alter the table definitions in place and are
// expected to be ordered by the caller (the server holds the database lock exclusively for them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/stringlistex.h"
#include "model/lib_nebixpublic.h"

namespace nebix {
class TdbeSqlWhere;
}

namespace nebix::web {

class TDatabaseEngine;
class TdbeObject;
class TdbeObjectList;

inline constexpr char16_t kWebExtension[] = u".nebixphp";
inline constexpr int32_t kWebDatabaseVersion = 2013160401;
// Sent as "whcheck" in every request; the script answers only requests that carry it. A setting
// ("CheckValue" below kWebSettingsKey in the settings store; four digits) with the built-in
// default 5179, read once per run.
inline constexpr char kWebSettingsKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server\\Web";
const String& WebCheckValue();
// The Result of a reply that holds no status block (a failed transfer included).
inline constexpr int32_t kWebNoReply = -1000;
// The Result of "getvalue" for a key that no row has.
inline constexpr int32_t kWebNoKey = -1013;
// The Results of a script that cannot connect to its database server (a refused login, a server
// that does not answer) and of one that does not know the check value: failures of the database
// as a whole, whatever the request, which go to the operator log (WebTransmit).
inline constexpr int32_t kWebNoDatabaseServer = -1001;
inline constexpr int32_t kWebUnknownClient = -1099;

// ---------------------------------------------------------------------------------------------
// Script protocol (lib_nebixweb_protocol.cpp)

// Request escape: "#" -> "#24", "&" -> "#26", "%" -> "#25", "+" -> "#2B", LF -> "#0A", CR -> "#0D".
String WebEscape(const String& l_Text);
// Reply escape reversed: "#3B" ";", "#00" NUL, "#0A" LF, "#0D" CR, "#2B" "+", "#24" "#" (exact case).
String WebUnescape(const String& l_Text);
// "\" -> "\\", then '"' -> '\"': a text fit to stand between double quotes in a statement.
String SqlQuoteEscape(const String& l_Text);
// A name as an SQL identifier: in backquotes, inner backquotes doubled.
String QuoteIdentifier(const String& l_Name);
// A database, user or password percent-encoded for its form field (the script decodes it).
String EncodeConnectionField(const String& l_Text);
// The statement fields of a list of "table=statement" entries (both request-escaped), each
// field with its leading "&": one entry as "whsql" and "whsqltable", any other count as
// "whsqlcount" and the numbered fields.
String SqlParams(const TStringList& l_Statements);

// The "Result" line of the status block; "-1000" when the reply holds neither "[BEGIN]" nor
// "[END]"; "" when the block has no such line.
String ReplyResult(const String& l_Reply);
bool ReplyOk(const String& l_Reply);
int32_t ReplyCode(const String& l_Reply);
// The value of a named line of the status block; "" when none.
String ReplyValue(const String& l_Reply, const String& l_Name);
// The text between "[DATA]" and the following "[END]", without a leading CR LF.
String ReplyData(const String& l_Reply);

// Fills the connection from a connection file when l_Connection ends in ".nebixphp"; otherwise
// l_Connection is the database name and the rest stays as given.
void ParseConnection(const String& l_Connection, String& l_Database, String& l_User, String& l_Password,
                     String& l_Host);
// The databases the script's server lists, one a line (CR LF); "" on failure.
// l_File: the connection file, named in the operator log.
String ListDatabases(const String& l_User, const String& l_Password, const String& l_Host,
                     const String& l_File = String());
bool DatabaseExists(const String& l_Connection, const String& l_User, const String& l_Password,
                    const String& l_Host);

// The most a script's reply may take ("MaxWebReplyBytes" below the server's settings key), read at
// each request; its default.
inline constexpr char kMaxWebReplySettingsName[] = "MaxWebReplyBytes";
inline constexpr int64_t kDefaultMaxWebReplyBytes = 256LL * 1024 * 1024;
int64_t WebReplyBoundBytes();
// How much longer than the statements' bound the server waits for a script's reply; it also allows
// for a script whose clock runs behind the server's.
inline constexpr int64_t kWebScriptMarginMs = 10000;

// Posts one request text to the script (the foundation's TransmitDirect) with the statements' time
// bound (l_TimeLimitMs, 0 for none; within the running request's bound) in "whtimelimit" and the time
// by which the script must have run it in "whdeadline" (Unix seconds, three decimals); the reply
// body, "" on failure, also when no reply came within the bound and kWebScriptMarginMs, or the reply
// is larger than WebReplyBoundBytes(). The bound counts from the running request's start (see
// model/query_limit.h), so all requests of one command share one deadline; a request whose deadline
// has passed is not sent ("" at once). A failure of the script's address (no transfer, a reply that
// is no script's) or of a connection's login (kWebNoDatabaseServer, kWebUnknownClient, a refused list
// of databases or tables) goes to the operator log once per cause, and so does its recovery, kept
// apart per connection file (l_File, named in the line), database and user.
String WebTransmit(const String& l_Request, const String& l_Url, int64_t l_TimeLimitMs,
                   const String& l_File = String());

// ---------------------------------------------------------------------------------------------
// Statements (lib_nebixweb_sql.cpp)

// A text as a where clause writes it: in double quotes, an inner double quote doubled.
String WhereText(const String& l_Text);
// The filter as SQL: every field name in square brackets outside quoted sections becomes a quoted
// identifier (a bracket left open or a lone "]" is dropped). A double-quoted text is the clause's
// (it ends only at a '"' that is not doubled, and a backslash in it is a character): each
// backslash is doubled for MySQL, and doubled again in a LIKE pattern (a text right after LIKE
// with no ESCAPE after it), where MySQL takes it for the escape character; texts in single quotes
// or backquotes (only an order has them) stay as they are.
String SqlFilterText(const String& l_Filter);
// A where clause as MySQL, made from its pieces by the SQL kinds' one translation (WhereSql):
// texts in single quotes (a backslash doubled, and doubled again in a LIKE pattern with no ESCAPE
// after it) compared without regard to the case of any letter, accents kept ("==": exactly), names
// as quoted identifiers (a binary column's as its text), dates as day numbers, "+" beside a text
// as CONCAT. l_FieldType gives a name's type code (-1: unknown). False (reported as -1015) for a
// clause the reading refuses or that holds "~".
// The collations for a clause's texts: Fold without regard to the case of any letter, accents
// kept, blanks at the end counting; Exact for "==". Empty: the texts take their columns' own.
struct TWhereCollations {
  String Fold = u"utf8mb4_uca1400_nopad_as_ci";
  String Exact = u"utf8mb4_nopad_bin";
};
bool SqlWhereText(const String& l_Where, String& l_Sql,
                  const std::function<int32_t(const String&)>& l_FieldType = nullptr,
                  const TWhereCollations& l_Collations = {});
// The collations a server with the utf8mb4 collations l_Available offers for a clause's texts:
// MariaDB's (10.10 and later) or MySQL 8's case-insensitive, accent-sensitive one; on an older
// server utf8mb4_unicode_ci, which ignores accents and blanks at the end as well.
TWhereCollations ChooseWhereCollations(const std::vector<String>& l_Available);
// The request that lists a server's utf8mb4 collations, each row naming one (MariaDB 10.10 and
// later name the Unicode 14 ones in a column of their own).
inline constexpr char16_t kCollationsQuery[] =
    u"SELECT * FROM information_schema.COLLATION_CHARACTER_SET_APPLICABILITY WHERE CHARACTER_SET_NAME = "
    u"'utf8mb4'";
// True when a filter or order text may go into a statement: outside quotes and bracketed field
// names it holds no ";", no comment ("#", "--", "/*", "*/"), no NUL and no quote left open (a
// backslash escapes a character in single quotes only, as SqlFilterText reads them).
bool SqlConditionAllowed(const String& l_Text);
int32_t TextLimitOfType(int32_t l_VarType);
// The decimal places of the column of a float, time or date-time field.
constexpr int32_t kFloatColumnPlaces = 8;
// The value as a double-quoted SQL literal for a column of the type (l_Decimals: the places of a
// decimal field); the empty text when the column cannot take the value as it is (a number column
// a text that is no number, an integer column a fraction, a number column more places than it
// has): such a value is refused, never stored as 0 or rounded.
String SqlValueText(const String& l_Value, int32_t l_VarType, int32_t l_Decimals = 0);
// Sends the UPDATE (Mode 1) or INSERT (Mode 2) of the object; the reply's Result, kErrWriteFailed
// without sending anything when a value is refused.
int32_t WriteObjectSql(const TdbeObject& l_Object);
// The column type of a field type.
String SqlColumnType(int32_t l_VarType, int32_t l_Length, int32_t l_Decimals);

// ---------------------------------------------------------------------------------------------
// Unit routines (lib_nebixweb_database.cpp)

// 0 when the connection's database exists on the server afterwards, -1032 otherwise.
int32_t CreateDatabase(const String& l_Connection, const String& l_User, const String& l_Password,
                       const String& l_Host);
// Creates the engine when l_Engine is empty and opens the database; may replace the engine.
bool OpenDatabase(const String& l_Connection, const String& l_User, const String& l_Password,
                  const String& l_Host, const String& l_Prefix, std::unique_ptr<TDatabaseEngine>& l_Engine);

// ---------------------------------------------------------------------------------------------

class TDatabaseEngine {
 public:
  TDatabaseEngine() = default;
  virtual ~TDatabaseEngine() = default;
  TDatabaseEngine(const TDatabaseEngine&) = delete;
  TDatabaseEngine& operator=(const TDatabaseEngine&) = delete;

  bool OpenDB(const String& l_Filename, const String& l_User, const String& l_Password, const String& l_Host,
              const String& l_Prefix);
  bool CloseDB();
  // Reads the tables and columns of the database server again into the definitions (tables and
  // columns made there since opening, by another server on the same database included); false
  // when the script could not be asked. The caller holds the database exclusively.
  bool ReloadStructure();
  int32_t LockFileOpen() { return 0; }
  int32_t LockFileClose() { return 0; }
  int32_t LockFileOpenAdmin() { return 0; }
  int32_t LockFileCloseAdmin() { return 0; }
  bool LockServerDatabaseOpen() { return true; }
  bool LockServerDatabaseClose() { return true; }
  bool LockServerObjectOpen(const String&) { return true; }
  bool LockServerObjectClose(const String&) { return true; }
  bool TransBegin() { return true; }
  bool TransEnd(bool) { return true; }
  String GetFileName() const { return dbFileName; }
  String GetProtectionString() const { return dbProtection; }

  // ---- schema ----
  TdbeTableDef* GetTableDef(const String& l_TableName) const { return TableDefs.GetTableDef(l_TableName); }
  // The type code a where clause's name has in the tables known (-1: none or several).
  int32_t WhereFieldType(const String& l_Name) const;
  // The clause as SQL for this database's tables; false when the clause cannot be read.
  bool WhereSql(const String& l_Where, String& l_Sql) const;
  bool AddTableDef(const TdbeTableDef& l_TableDef);
  bool TableRename(const String& l_TableName, const String& l_NewName);
  bool TableDelete(const String& l_TableName);
  bool TableZip(const String& l_TableName);
  bool TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef);
  bool FieldRename(const String& l_TableName, const String& l_OldName, const String& l_NewName);
  bool FieldCrypted(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldDelete(const String& l_TableName, const String& l_FieldName);
  bool FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index, int32_t l_FieldType,
                   int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  bool FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                   int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  String _sqldefaultstring(int32_t l_VarType, int32_t& l_Flags) const;

  // ---- parameters ----
  bool Set_(const String& l_FeldName, const String& l_Value);
  // The value as "getvalue" answers it: l_Default when no row has the key (the script's "no key")
  // or the database has no parameter table; nullopt when the script or its database server could
  // not be asked or failed. Get_ and the typed getters take l_Default for both.
  std::optional<String> ReadValue(const String& l_FeldName, const String& l_Default);
  String Get_(const String& l_FeldName, const String& l_Default);
  bool SetText(const String& l_FeldName, const String& l_Value);
  bool SetFloat(const String& l_FeldName, double l_Value);
  bool SetInt(const String& l_FeldName, int32_t l_Value);
  bool SetBool(const String& l_FeldName, bool l_Value);
  bool SetTime(const String& l_FeldName, TDateTime l_Value);
  bool SetDate(const String& l_FeldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FeldName, TDateTime l_Value);
  String GetText(const String& l_FeldName, const String& l_Default);
  double GetFloat(const String& l_FeldName, double l_Default);
  double GetAnsiFloat(const String& l_FeldName, double l_Default);
  int32_t GetInt(const String& l_FeldName, int32_t l_Default);
  bool GetBool(const String& l_FeldName, bool l_Default);
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default);
  int32_t GetParType(const String& l_FeldName);
  bool ParDelete(const String& l_FeldName);

  // ---- objects (lib_nebixweb_sql.cpp) ----
  // Never null; a type that names no table gives an object without table (-1003 reported).
  std::unique_ptr<TdbeObject> CreateObject(const String& l_TypeName);
  std::unique_ptr<TdbeObjectList> ObjectScan(const String& l_Types, const String& l_Where,
                                             const String& l_Order, int32_t l_MaxCount = 0);
  std::unique_ptr<TdbeObjectList> GetObjects(const String& l_ObjectIDs, const String& l_Order);
  bool RunSQL(const String& l_Sql, String& l_Values);
  int32_t ObjectCount(const String& l_Types, const String& l_Where);
  bool GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object, const String& l_Types);
  bool GetObject(const String& l_Types, const String& l_Filter, std::unique_ptr<TdbeObject>& l_Object);
  String GetObjectType(const String& l_ID);
  bool ObjectExists(const String& l_ID);
  bool ObjectDelete(const String& l_ID);
  bool ObjectsDelete(const String& l_Types, const String& l_Where);
  String GetRelationField(const String& l_TableName, const String& l_FieldName, const String& l_Filter,
                          const String& l_Default);

  // ---- statement routines (used by objects and lists) ----
  bool SQLDeleteObject(const String& l_ObjectID);
  bool SQLDeleteObjects(const String& l_Types, const String& l_Where);
  bool SQLSelect(const String& l_Types, const String& l_Where, const String& l_Order,
                 const String& l_ObjectIDs, int32_t l_MaxCount, String& l_Reply, int32_t& l_RecCount);
  bool SQLCommand(const String& l_Sql, String& l_Reply);
  int32_t SQLCountObjects(const String& l_Types, const String& l_Where);
  // One "sql" request of the database with one statement ("whsql" only); the raw reply.
  String SendStatement(const String& l_Sql);
  // The quoted "database.table" of a statement.
  String TableRef(const String& l_TableName) const;

  String dbUser;
  String dbPassword;
  String dbHost;
  String dbPrefix;
  String dbProtection;
  String dbFileName;
  String dbDatabase;
  // How long one request may take (model/query_limit.h), taken at opening.
  int64_t dbTimeLimitMs = 0;
  TdbeTableDefs TableDefs;
  // The collations of a clause's texts on this server; set at opening, read-only afterwards.
  TWhereCollations WhereCollations;
  // Asks the server once (OpenDatabase, after opening) which collations a clause's texts take
  // (WhereCollations); when it cannot tell, the newest stay chosen.
  void ReadCollations();

 private:
  // Appends the script's table structure to l_Defs; false when it could not be read.
  bool ReadStructure(TdbeTableDefs& l_Defs);

  // The request head "whcommand=...&whdb=...&whuser=...&whpassword=..." of this connection.
  String RequestHead(const String& l_Command) const;
  // The tables that hold objects (definitions with an ObjectID field), in definition order.
  TStringList ObjectTables() const;
  // The tables of a "/"-separated type list (blank parts skipped); the object tables when none.
  TStringList TypeTables(const String& l_Types, bool l_AllWhenNone) const;
  // A type name as the server spells its table: the loaded definition's name when one matches
  // ignoring case (the server's table names may be case-sensitive), else the name as given.
  String ServerTableName(const String& l_TypeName) const;
};

// ---------------------------------------------------------------------------------------------

// One value record: an object's field value, or a list's row.
struct TData {
  String ObjectType;
  int32_t FieldList = 0;
  String Data;
  bool HasData = false;
};

class TdbeObject {
 public:
  TdbeObject() = default;
  virtual ~TdbeObject() = default;
  TdbeObject(const TdbeObject&) = delete;
  TdbeObject& operator=(const TdbeObject&) = delete;

  bool CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName);
  // Loads a reply row: l_Fields the chapter's names one a line, l_Data the row.
  bool SetData(const String& l_Fields, const String& l_Data);
  bool GetObject(TDatabaseEngine*, const String&) { return false; }
  TStringListEx& Childs() { return Child; }
  TStringListEx& Parents() { return Parent; }
  bool Where(const TdbeSqlWhere& l_SqlWhere) const;
  bool Where(const String& l_Filter) const;
  bool Edit();
  bool Abort();
  bool Clone();
  String Clone(TDatabaseEngine* l_dbe, bool l_SaveID);
  String Update();
  String UpdateTemp() { return String(); }
  bool Delete();
  bool DelField(int32_t l_Index);
  bool InsField(int32_t l_Index);

  bool Replace_(const String& l_FieldName, const String& l_Value);
  bool SetValue(const String& l_FieldName, const String& l_Value);
  bool SetText(const String& l_FieldName, const String& l_Value);
  bool SetFloat(const String& l_FieldName, double l_Value);
  bool SetInt(const String& l_FieldName, int32_t l_Value);
  bool SetBool(const String& l_FieldName, bool l_Value);
  bool SetTime(const String& l_FieldName, TDateTime l_Value);
  bool SetDate(const String& l_FieldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FieldName, TDateTime l_Value);
  bool SetFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags);
  String SetObjectID(const String& l_ObjectID);

  String Get_(const String& l_FeldName, const String& l_Default) const;
  String GetText(const String& l_FeldName, const String& l_Default) const;
  String GetRawText(const String& l_FeldName, const String& l_Default) const;
  double GetFloat(const String& l_FeldName, double l_Default) const;
  double GetAnsiFloat(const String& l_FeldName, double l_Default) const;
  int32_t GetInt(const String& l_FeldName, int32_t l_Default) const;
  bool GetBool(const String& l_FeldName, bool l_Default) const;
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default) const;
  bool GetFile(const String& l_FeldName, const String& l_Default) const;
  String GetDumpField(const String& l_FeldName, const String& l_Default) const;
  String GetSortValue(const String& l_FeldName, const String& l_Default) const;
  int32_t GetType(const String& l_FeldName) const;
  String GetObjectID() const { return ObjectID; }
  int32_t GetEditMode() const { return Mode; }
  String GetObjectType() const;
  TdbeTableDef* GetTableDef() const;
  TDatabaseEngine* GetDatabase() const { return dbe; }
  String ChangeAttributes(const String& l_string) const;

  TDatabaseEngine* dbe = nullptr;  // not owned
  int32_t TableIndex = -1;
  int32_t Mode = 0;  // 0 not set up, 1 in edit, 2 new, 3 aborted
  bool LockedOnDAS = false;
  std::vector<TData> Fields;   // loaded values
  std::vector<TData> Fields_;  // edit values
  String ObjectID;
  TStringListEx Parent;
  TStringListEx Child;
};

// ---------------------------------------------------------------------------------------------

class TdbeObjectList {
 public:
  TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where, const String& l_Order,
                 const String& l_ObjectIDs, const TdbeGeo* l_geo);
  virtual ~TdbeObjectList() = default;
  TdbeObjectList(const TdbeObjectList&) = delete;
  TdbeObjectList& operator=(const TdbeObjectList&) = delete;

  // Asks the script for the rows and appends them; false (list unchanged) when it fails.
  bool ScanAll(int32_t l_MaxObjects);
  // The server's count of the rows; 0 on failure.
  int32_t CountAll();
  int32_t Count() const { return static_cast<int32_t>(Objects.size()); }
  // A new object of the row at l_Index (0-based); nullptr out of range.
  std::unique_ptr<TdbeObject> GetObject(int32_t l_Index) const;
  std::unique_ptr<TdbeObject> ItemObjectCopy() const;
  bool MoveFirst();
  bool MoveNext();
  bool MovePrevious();
  bool MoveLast();
  bool AddObject(const String&) { return false; }
  int64_t DataSize() const;

  std::vector<TStringList> Fields;
  std::vector<TData> Objects;
  TDatabaseEngine* dbe = nullptr;  // not owned
  String Types;
  String Order;
  String sqlWhere;  // the filter as the clause writes it (SQLSelect makes it SQL)
  String ObjectIDs;
  int32_t ActiveItem = 0;
  std::unique_ptr<TdbeObject> ItemObject;

 private:
  bool MoveTo(int32_t l_Position);
  // Notes a row of a table or a column the engine's definitions lack.
  void NoteUnknownColumns() const;
};

// The distance condition of a geo filter (field brackets still in place).
String GeoCondition(const TdbeGeo& l_geo);

}  // namespace nebix::web
