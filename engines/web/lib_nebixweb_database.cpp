// The web engine's database: creating and opening a database through the script, reading the
// table structure, the schema operations with their data-definition statements, and the
// parameters kept as rows of the table "$options".
// Depends on lib_nebixweb.h, foundation/ (texts, numbers, unique ids), model/ (table definitions,
// result codes, object ids, the record key, the time bound) and platform/ (operator messages).
#include <cmath>
#include <exception>

#include "engines/web/lib_nebixweb.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "model/followed_structure.h"
#include "model/lib_recordkey.h"
#include "model/query_limit.h"
#include "platform/operator_log.h"

namespace nebix::web {

namespace {

// The parameter table, one row per name: Set_, ReadValue and ParDelete address it, and
// OpenDatabase creates it or adds its missing columns at every open.
constexpr char16_t kOptionsTable[] = u"$options";
constexpr char16_t kFilesTable[] = u"$files";
// Every table holds any text the protocol carries (UTF-8), whatever the database's default
// character set: the script's connection speaks utf8mb4.
constexpr char16_t kTableOptions[] = u" ENGINE = INNODB DEFAULT CHARSET = utf8mb4";

// Callers join table and field names into one text so that a single alphabet check covers all of
// them; emptiness is tested separately by each caller.
bool NamesAllowed(const String& l_Names) { return ContainsOnlyChars(l_Names, kNameAlphabetBlank); }

// The structure reply separates a column's name from its type by "#" and opens a table with a
// line starting with "#": a column whose name holds one would come back under another name, or
// as a table, at the next opening.
bool ColumnNameAllowed(const String& l_Name) { return l_Name.find(u'#') == String::npos; }

// The full definitions of the two system tables.
TdbeTableDef OptionsDefinition() {
  // FieldName holds the parameter's name (up to 80 characters) and FieldValue its text as a blob;
  // the ObjectID key column is not listed here because AddTableDef puts it in front of every
  // table.
  TdbeTableDef def;
  // TypeName is what EnsureTable looks the table up by and what AddTableDef names it by.
  def.TypeName = def.Name = kOptionsTable;
  def.AddField(u"FieldName", 0, kVarTypeVarchar, 80, 0);
  def.AddField(u"FieldValue", 0, kVarTypeBlob, 0, 0);
  return def;
}

// EnsureTable appends any of these columns that an existing table lacks, so a database made with
// fewer of them gains the rest at the next open.
TdbeTableDef FilesDefinition() {
  TdbeTableDef def;
  def.TypeName = def.Name = kFilesTable;
  def.AddField(u"FirstObjectID", 0, kVarTypeVarchar, 80, 0);
  def.AddField(u"ObjectsCount", 0, kVarTypeInteger, 0, 0);
  def.AddField(u"FileName", 0, kVarTypeVarchar, 1000, 0);
  def.AddField(u"DateTime", 0, kVarTypeDateTime, 0, 0);
  def.AddField(u"FileSize", 0, kVarTypeInteger, 0, 0);
  def.AddField(u"BlockSize", 0, kVarTypeInteger, 0, 0);
  def.AddField(u"BlockNo", 0, kVarTypeInteger, 0, 0);
  def.AddField(u"FileData", 0, kVarTypeBlob, 0, 0);
  return def;
}

// The field type of a column as the server describes it. A Boolean has an INT column
// of display width 1 ("int(1)"), which no other field type gives, so it stays a Boolean.
int32_t ColumnVarType(const String& l_ColumnType) {
  // Example: "int(1)" maps to Integer with length 1 and so becomes Boolean; "int(11)" has length
  // 11 and stays Integer.
  const int32_t type = SqlTypeToVarType(l_ColumnType, 0, 0);
  return type == kVarTypeInteger && SqlTypeLength(l_ColumnType, 0) == 1 ? kVarTypeBoolean : type;
}

// Appends a field as the server will describe its column at the next opening, so that values
// written before a reopen are formatted for the column they go to.
void AddServerField(TdbeTableDef& l_Def, const String& l_Name, int32_t l_Flags, const String& l_ColumnType) {
  // The type text is lower-cased before parsing, the same form as the "varchar(64)" given for
  // ObjectID, so upper-case texts from SqlColumnType are read the same way.
  const String type = LowerCase(l_ColumnType);
  l_Def.AddField(l_Name, static_cast<uint16_t>(l_Flags), ColumnVarType(type), SqlTypeLength(type, 0),
                 SqlTypeDecimals(type, 0));
}

// The whole part of a number as a 32-bit integer; 0 when it does not fit.
int32_t WholePart(double l_Value) {
  // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3.
  const double whole = std::trunc(l_Value);
  // The negated test also turns NaN into 0, since every comparison with NaN is false; 3e9 lies
  // above the upper bound and gives 0 as well.
  if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return 0;
  return static_cast<int32_t>(whole);
}

// Creates the table or appends the fields it lacks; true when anything was sent.
bool EnsureTable(TDatabaseEngine& l_Engine, const TdbeTableDef& l_Def) {
  // Looked up by position: a table still to be made is no error to log.
  const TdbeTableDef* loaded = l_Engine.TableDefs.GetTableDef(l_Engine.TableDefs.GetIndex(l_Def.TypeName));
  // No definition means the table is absent: AddTableDef creates it with ObjectID and every listed
  // field in one statement.
  if (loaded == nullptr) {
    l_Engine.AddTableDef(l_Def);
    return true;
  }
  // For an existing table only fields missing by name are appended, at the end; columns already
  // there are left as they are, whatever their type.
  bool changed = false;
  for (const TdbeTableField& field : l_Def.Fields) {
    if (loaded->GetIndex(field.Name) >= 0) continue;
    // changed becomes true once an append is attempted, whatever FieldAppend returns, so
    // OpenDatabase then reopens.
    l_Engine.FieldAppend(l_Def.TypeName, field.Name, field.VarType, field.Length, field.Decimal, field.Flags);
    changed = true;
  }
  return changed;
}

}  // namespace

// Maps an engine field type to the column type text used in CREATE and ALTER statements;
// ColumnVarType reads these texts back, e.g. "INT(1)" returns as Boolean, and any type not listed
// becomes MEDIUMBLOB.
String SqlColumnType(int32_t l_VarType, int32_t l_Length, int32_t l_Decimals) {
  switch (l_VarType) {
    case kVarTypeInteger:
    case kVarTypeDate:
      return u"INT";
    case kVarTypeBoolean:
      return u"INT(1)";
    case kVarTypeFloat:
    case kVarTypeTime:
    case kVarTypeDateTime:
      // Floats, times and date-times share a fixed-point column of 16 digits, kFloatColumnPlaces
      // of them after the point.
      return u"DECIMAL(16," + IntToStrSafe(kFloatColumnPlaces) + u")";
    case kVarTypeVarchar:
      // A text field given without a length gets the system's default text length, not a
      // column that holds only empty texts.
      return u"VARCHAR(" + IntToStrSafe(l_Length > 0 ? l_Length : 255) + u")";
    case kVarTypeDecimal:
      // Length and decimals pass through unchanged: 10 and 2 give DECIMAL(10,2).
      return u"DECIMAL(" + IntToStrSafe(l_Length) + u"," + IntToStrSafe(l_Decimals) + u")";
    case kVarTypeTinyText:
      return u"TINYTEXT";
    case kVarTypeText:
      return u"TEXT";
    case kVarTypeMediumText:
      return u"MEDIUMTEXT";
    case kVarTypeLongText:
      return u"LONGTEXT";
    case kVarTypeTinyBlob:
      return u"TINYBLOB";
    case kVarTypeLongBlob:
      return u"LONGBLOB";
    default:
      return u"MEDIUMBLOB";
  }
}

// Returns 0 when the database exists afterwards, otherwise kErrCreateDatabase; ParseConnection
// takes the database name from the connection text and may replace the user, password and host
// given as arguments.
int32_t CreateDatabase(const String& l_Connection, const String& l_User, const String& l_Password,
                       const String& l_Host) {
  String database;
  String user = l_User;
  String password = l_Password;
  String host = l_Host;
  ParseConnection(l_Connection, database, user, password, host);
  if (database.empty()) return kErrCreateDatabase;
  // CREATE is sent only when the database is absent; DatabaseExists gets the unparsed arguments,
  // not the parsed ones.
  if (!DatabaseExists(l_Connection, l_User, l_Password, l_Host)) {
    WebTransmit(u"whcommand=sql&whuser=" + EncodeConnectionField(user) + u"&whpassword=" +
                    EncodeConnectionField(password) + u"&whsql=" +
                    WebEscape(u"CREATE DATABASE " + QuoteIdentifier(database) + u" CHARACTER SET utf8mb4") +
                    u"&whcheck=" + WebCheckValue(),
                host, QueryTimeLimitMs(), l_Connection);
  }
  // Success is judged by a second existence check, not by the reply to CREATE, so a database that
  // exists by now counts as created.
  return DatabaseExists(l_Connection, l_User, l_Password, l_Host) ? 0 : kErrCreateDatabase;
}

// Opens the database into l_Engine and makes sure both system tables exist with all their columns;
// returns false when opening fails.
bool OpenDatabase(const String& l_Connection, const String& l_User, const String& l_Password,
                  const String& l_Host, const String& l_Prefix, std::unique_ptr<TDatabaseEngine>& l_Engine) {
  String database;
  String user = l_User;
  String password = l_Password;
  String host = l_Host;
  ParseConnection(l_Connection, database, user, password, host);
  // An engine passed in is reused; a null pointer gets a new one.
  if (!l_Engine) l_Engine = std::make_unique<TDatabaseEngine>();
  l_Engine->dbFileName = l_Connection;
  if (!l_Engine->OpenDB(database, user, password, host, l_Prefix)) return false;
  bool changed = EnsureTable(*l_Engine, OptionsDefinition());
  // The call stands before the || so it runs even when the first table already changed.
  changed = EnsureTable(*l_Engine, FilesDefinition()) || changed;
  // Nothing was sent, so the definitions read by OpenDB already describe the server's tables.
  if (!changed) {
    l_Engine->ReadCollations();
    return true;
  }
  // Reopen, so that the definitions carry the server's column types.
  l_Engine->CloseDB();
  // A new engine replaces the old one, and OpenDB reads the structure again into its empty
  // definitions.
  l_Engine = std::make_unique<TDatabaseEngine>();
  l_Engine->dbFileName = l_Connection;
  const bool open = l_Engine->OpenDB(database, user, password, host, l_Prefix);
  // The version and a new database id are written only after a system table was created or
  // extended; Set_ writes nothing unless the reread definitions contain "$options".
  l_Engine->SetInt(u"DatabaseVersion", kWebDatabaseVersion);
  l_Engine->SetText(u"DatabaseID", NewObjectID());
  if (open) l_Engine->ReadCollations();
  return open;
}

// ---------------------------------------------------------------------------------------------
// Requests

String TDatabaseEngine::RequestHead(const String& l_Command) const {
  // Every request to the script starts with the command and the stored credentials, each encoded
  // with EncodeConnectionField.
  return u"whcommand=" + l_Command + u"&whdb=" + EncodeConnectionField(dbDatabase) + u"&whuser=" +
         EncodeConnectionField(dbUser) + u"&whpassword=" + EncodeConnectionField(dbPassword);
}

String TDatabaseEngine::SendStatement(const String& l_Sql) {
  // The reply comes back unparsed; callers judge it with ReplyOk.
  return WebTransmit(RequestHead(u"sql") + u"&whsql=" + WebEscape(l_Sql) + u"&whcheck=" + WebCheckValue(),
                     dbHost, dbTimeLimitMs, dbFileName);
}

String TDatabaseEngine::TableRef(const String& l_TableName) const {
  // Both parts are quoted and the table is qualified with the database name; dbPrefix is not
  // applied here.
  return QuoteIdentifier(dbDatabase) + u"." + QuoteIdentifier(l_TableName);
}

bool TDatabaseEngine::OpenDB(const String& l_Filename, const String& l_User, const String& l_Password,
                             const String& l_Host, const String& l_Prefix) {
  try {
    // The connection fields are stored before any check, so later requests use them even when
    // opening fails.
    dbDatabase = l_Filename;
    dbUser = l_User;
    dbPassword = l_Password;
    dbHost = l_Host;
    dbPrefix = l_Prefix;
    dbProtection = RecordKey();
    // Every later request of this engine waits at most this long.
    dbTimeLimitMs = QueryTimeLimitMs();
    // Without a database name every statement would miss its tables.
    if (dbDatabase.empty()) return false;
    // The structure goes straight into TableDefs; a false result means the script's reply was not
    // OK.
    return ReadStructure(TableDefs);
  } catch (const std::exception&) {
    return false;
  }
}

// Parses the script's structure reply: a line "#Name" opens table Name, and a line such as
// "Price#decimal(10,2)#x" adds field Price with the type text before the next "#", here Decimal
// with length 10 and 2 decimals.
bool TDatabaseEngine::ReadStructure(TdbeTableDefs& l_Defs) {
  const String reply = WebTransmit(RequestHead(u"liststruc") + u"&whcheck=" + WebCheckValue(), dbHost,
                                   dbTimeLimitMs, dbFileName);
  if (!ReplyOk(reply)) return false;
  TdbeTableDef* table = nullptr;
  for (const String& line : SplitLines(ReplyData(reply))) {
    if (!line.empty() && line[0] == u'#') {
      table = l_Defs.Add(line.substr(1), 0, 0);
      continue;
    }
    // Lines before the first table line, and empty lines, are skipped.
    if (table == nullptr || line.empty()) continue;
    const size_t hash = line.find(u'#');
    // A line without "#" gives the whole line as the name and an empty type.
    const String name = line.substr(0, hash);
    String type;
    if (hash != String::npos) type = TextBefore(u"#", line.substr(hash + 1));
    table->AddField(name, 0, ColumnVarType(type), SqlTypeLength(type, 0), SqlTypeDecimals(type, 0));
  }
  return true;
}

// Runs kCollationsQuery and splits the data between "[DATA]" and "[ENDDATA]" into entries at each
// ";": the lines "a;b" and "c" give three entries, "a;" gives "a" and an empty one.
void TDatabaseEngine::ReadCollations() {
  String reply;
  if (!SQLCommand(kCollationsQuery, reply) || reply.find(u"[DATA]\r\n") == String::npos) return;
  std::vector<String> available;
  const String data = TextBefore(u"[ENDDATA]", TextAfter(u"[DATA]\r\n", reply));
  for (const String& line : SplitLines(data)) {
    size_t from = 0;
    for (;;) {
      const size_t semi = line.find(u';', from);
      available.push_back(line.substr(from, semi == String::npos ? String::npos : semi - from));
      if (semi == String::npos) break;
      from = semi + 1;
    }
  }
  // When nothing is found, WhereCollations keeps its previous value.
  if (!available.empty()) WhereCollations = ChooseWhereCollations(available);
}

// The new structure is read into a separate set, so a failed read leaves TableDefs as it was;
// FollowTableDefs then brings TableDefs in line with it.
bool TDatabaseEngine::ReloadStructure() {
  try {
    TdbeTableDefs current;
    if (!ReadStructure(current)) return false;
    FollowTableDefs(TableDefs, current);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Only the definitions are cleared; no request is sent and the connection fields stay set.
bool TDatabaseEngine::CloseDB() {
  TableDefs.Clear();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Schema

bool TDatabaseEngine::AddTableDef(const TdbeTableDef& l_TableDef) {
  const String& name = l_TableDef.TypeName;
  if (TableDefs.GetIndex(name) >= 0) {
    SetLastDbeError(kErrTableExists, name);
    return false;
  }
  // Table and field names are checked together against the alphabet; "#" is checked per column
  // because only column names go through the structure reply's separators.
  String names = name;
  bool columnsAllowed = true;
  for (const TdbeTableField& field : l_TableDef.Fields) {
    names += field.Name;
    columnsAllowed = columnsAllowed && ColumnNameAllowed(field.Name);
  }
  if (name.empty() || !NamesAllowed(names) || !columnsAllowed) {
    SetLastDbeError(kErrInvalidName, name);
    return false;
  }
  try {
    // ObjectID comes first as the key; each field adds "name type, " and the trailing comma is
    // closed by the PRIMARY KEY clause.
    String sql =
        u"CREATE TABLE " + TableRef(name) + u" (" + QuoteIdentifier(u"ObjectID") + u" VARCHAR(64) NOT NULL, ";
    for (const TdbeTableField& field : l_TableDef.Fields) {
      sql += QuoteIdentifier(field.Name) + u" " + SqlColumnType(field.VarType, field.Length, field.Decimal) +
             u", ";
    }
    sql += u" PRIMARY KEY (" + QuoteIdentifier(u"ObjectID") + u"))" + kTableOptions;
    if (!ReplyOk(SendStatement(sql))) {
      // A refused statement sends an operator message naming the table but sets no engine error
      // code.
      platform::OperatorMessage(StringToUtf8(u"Tabelle " + name + u" konnte nicht erstellt werden!"));
      return false;
    }
    // The definition is added only after the server accepted the table, and through
    // AddServerField, so a varchar of length 0 is stored with length 255 as the server will report
    // it; each field's flags are kept.
    TdbeTableDef* def = TableDefs.Add(name, 0, 0);
    AddServerField(*def, u"ObjectID", 0, u"varchar(64)");
    for (const TdbeTableField& field : l_TableDef.Fields) {
      AddServerField(*def, field.Name, field.Flags,
                     SqlColumnType(field.VarType, field.Length, field.Decimal));
    }
    return true;
  } catch (const std::exception&) {
    SetLastDbeErrorCode(kErrTableCreateFailed);
    return false;
  }
}

bool TDatabaseEngine::TableRename(const String& l_TableName, const String& l_NewName) {
  // Both names are checked together; an empty new name gives the same invalid-name error.
  if (!NamesAllowed(l_TableName + l_NewName) || l_NewName.empty()) {
    SetLastDbeError(kErrInvalidName, l_NewName);
    return false;
  }
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (TableDefs.GetIndex(l_NewName) >= 0) {
    SetLastDbeError(kErrNewTableExists, l_NewName);
    return false;
  }
  // The statement uses the name as stored in the definition, not the caller's spelling.
  const String table = TableDefs.GetTableDef(index)->TypeName;
  if (!ReplyOk(SendStatement(u"RENAME TABLE " + TableRef(table) + u" TO " + TableRef(l_NewName)))) {
    return false;
  }
  // The local rename follows only a confirmed rename on the server.
  TableDefs.Rename(index, l_NewName);
  return true;
}

bool TDatabaseEngine::TableDelete(const String& l_TableName) {
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  // The definition is removed only when the server confirms the drop.
  if (!ReplyOk(SendStatement(u"DROP TABLE " + TableRef(TableDefs.GetTableDef(index)->TypeName))))
    return false;
  TableDefs.Delete(index);
  return true;
}

// Deletes every row of the table and keeps its structure.
bool TDatabaseEngine::TableZip(const String& l_TableName) {
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  try {
    return ReplyOk(SendStatement(u"DELETE FROM " + TableRef(TableDefs.GetTableDef(index)->TypeName)));
  } catch (const std::exception&) {
    return false;
  }
}

bool TDatabaseEngine::TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef) {
  // Existence is checked first, so an existing name reports kErrNewTableExists even when it would
  // also be invalid.
  if (TableDefs.GetIndex(l_TableName) >= 0) {
    SetLastDbeError(kErrNewTableExists, l_TableName);
    return false;
  }
  // The name goes into a statement: the same alphabet as every other schema operation.
  if (l_TableName.empty() || !NamesAllowed(l_TableName)) {
    SetLastDbeError(kErrInvalidName, l_TableName);
    return false;
  }
  // The new table has only the ObjectID key column; fields are added later through FieldInsert or
  // FieldAppend.
  const String sql = u"CREATE TABLE " + TableRef(l_TableName) + u" (" + QuoteIdentifier(u"ObjectID") +
                     u" VARCHAR(64) NOT NULL,  PRIMARY KEY (" + QuoteIdentifier(u"ObjectID") + u"))" +
                     kTableOptions;
  if (!ReplyOk(SendStatement(sql))) return false;
  TdbeTableDef* def = TableDefs.Add(l_TableName, 0, 0);
  AddServerField(*def, u"ObjectID", 0, u"varchar(64)");
  // l_TableDef is set only on success and points into TableDefs.
  l_TableDef = def;
  return true;
}

bool TDatabaseEngine::FieldRename(const String& l_TableName, const String& l_OldName,
                                  const String& l_NewName) {
  // Equal names return true at once, with no request and no check that the table or field exists.
  if (l_OldName == l_NewName) return true;
  if (!NamesAllowed(l_TableName + l_NewName + l_OldName) || l_NewName.empty() ||
      !ColumnNameAllowed(l_NewName)) {
    SetLastDbeError(kErrInvalidName, l_NewName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetTableDef(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->GetIndex(l_NewName) >= 0) {
    SetLastDbeError(kErrFieldExists, l_NewName);
    return false;
  }
  const int32_t index = def->GetIndex(l_OldName);
  if (index < 0) {
    SetLastDbeError(kErrNoField, l_OldName);
    return false;
  }
  if (!ReplyOk(SendStatement(u"ALTER TABLE " + TableRef(def->TypeName) + u" CHANGE COLUMN " +
                             QuoteIdentifier(l_OldName) + u" " + QuoteIdentifier(l_NewName) +
                             u" MEDIUMBLOB"))) {
    return false;
  }
  // Only the name and its upper-cased NameU are updated in the definition.
  TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
  field.Name = l_NewName;
  field.NameU = UpperCase(l_NewName);
  return true;
}

// Checks the names, the table and the field and reports the matching error; it sends no request
// and returns true once all three checks pass.
bool TDatabaseEngine::FieldCrypted(const String& l_TableName, const String& l_FieldName, bool) {
  if (!NamesAllowed(l_TableName + l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_FieldName);
    return false;
  }
  const TdbeTableDef* def = TableDefs.GetTableDef(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->GetIndex(l_FieldName) < 0) {
    SetLastDbeError(kErrNoField, l_FieldName);
    return false;
  }
  return true;
}

bool TDatabaseEngine::FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State) {
  // Reports the same checks and errors as FieldCrypted.
  return FieldCrypted(l_TableName, l_FieldName, l_State);
}

bool TDatabaseEngine::FieldDelete(const String& l_TableName, const String& l_FieldName) {
  if (!NamesAllowed(l_TableName + l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_FieldName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetTableDef(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  const int32_t index = def->GetIndex(l_FieldName);
  if (index < 0) {
    SetLastDbeError(kErrNoField, l_FieldName);
    return false;
  }
  // The column name in the statement is taken from the definition, not from the caller's text.
  const String column = def->Fields[static_cast<size_t>(index)].Name;
  if (!ReplyOk(SendStatement(u"ALTER TABLE " + TableRef(def->TypeName) + u" DROP COLUMN " +
                             QuoteIdentifier(column)))) {
    return false;
  }
  def->DelField(l_FieldName);
  return true;
}

bool TDatabaseEngine::FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index,
                                  int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen, int32_t) {
  if (!NamesAllowed(l_TableName + l_FieldName) || l_FieldName.empty() || !ColumnNameAllowed(l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_FieldName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetTableDef(l_TableName);
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->GetIndex(l_FieldName) >= 0) {
    SetLastDbeError(kErrFieldExists, l_FieldName);
    return false;
  }
  // l_Index counts from 1, and 0 means append; with 3 fields, 0 gives position 3, 1 gives 0
  // (FIRST), 4 gives 3, and 5 or any negative index fails with kErrFieldPosition.
  int32_t position = l_Index - 1;
  if (position == -1) position = def->Count();
  if (position < 0 || position > def->Count()) {
    SetLastDbeError(kErrFieldPosition, l_FieldName);
    return false;
  }
  String sql = u"ALTER TABLE " + TableRef(def->TypeName) + u" ADD " + QuoteIdentifier(l_FieldName) + u" " +
               SqlColumnType(l_FieldType, l_FieldLen, l_DecLen);
  // The column goes after the field at position - 1 in the definition, so the local field order
  // keeps matching the server's column order.
  sql += position == 0 ? String(u" FIRST")
                       : u" AFTER " + QuoteIdentifier(def->Fields[static_cast<size_t>(position - 1)].Name);
  if (!ReplyOk(SendStatement(sql))) return false;
  // The definition gets its type through the same column text the server received, so a reopen
  // reads back the same type, length and decimals.
  const String type = LowerCase(SqlColumnType(l_FieldType, l_FieldLen, l_DecLen));
  def->InsField(l_FieldName, position, ColumnVarType(type), SqlTypeLength(type, 0), SqlTypeDecimals(type, 0),
                0);
  return true;
}

bool TDatabaseEngine::FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                                  int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags) {
  // Index 0 makes FieldInsert append after the last field.
  return FieldInsert(l_TableName, l_FieldName, 0, l_FieldType, l_FieldLen, l_DecLen, l_Flags);
}

String TDatabaseEngine::_sqldefaultstring(int32_t l_VarType, int32_t& l_Flags) const {
  // Without the flag value 8 no DEFAULT clause is produced; with it, text columns default to an
  // empty text, dates and times to fixed values, numbers and Booleans to 0, and other types get
  // none.
  if ((l_Flags & 8) == 0) return String();
  if (l_VarType == kVarTypeVarchar) return u" DEFAULT '' ";
  switch (l_VarType) {
    case kVarTypeDate:
      return u" DEFAULT '1900-01-01' ";
    case kVarTypeTime:
      return u" DEFAULT '00:00:00' ";
    case kVarTypeDateTime:
      return u" DEFAULT '1900-01-01 00:00:00' ";
    case kVarTypeInteger:
    case kVarTypeFloat:
    case kVarTypeBoolean:
    case kVarTypeDecimal:
      return u" DEFAULT 0 ";
    default:
      return String();
  }
}

// ---------------------------------------------------------------------------------------------
// Parameters

bool TDatabaseEngine::Set_(const String& l_FeldName, const String& l_Value) {
  // Without a "$options" definition nothing is sent and the result is false.
  if (TableDefs.GetTableDef(kOptionsTable) == nullptr) return false;
  // The script writes FieldValue in the row whose FieldName equals the key; a new unique id goes
  // along with each write.
  const String request = u"whcommand=setvalue&whuser=" + EncodeConnectionField(dbUser) + u"&whpassword=" +
                         EncodeConnectionField(dbPassword) + u"&whdb=" + EncodeConnectionField(dbDatabase) +
                         u"&whtable=" + kOptionsTable + u"&whkeyfield=FieldName&whkeyvalue=" +
                         WebEscape(l_FeldName) + u"&whvalue=" + SqlQuoteEscape(WebEscape(l_Value)) +
                         u"&whfield=FieldValue&whobjectid=" + WebEscape(GetUniqueID()) + u"&whcheck=" +
                         WebCheckValue();
  return ReplyOk(WebTransmit(request, dbHost, dbTimeLimitMs, dbFileName));
}

// Returns the stored text, l_Default when "$options" is not defined or the script answers with
// kWebNoKey, and nullopt on any other failed reply.
std::optional<String> TDatabaseEngine::ReadValue(const String& l_FeldName, const String& l_Default) {
  if (TableDefs.GetTableDef(kOptionsTable) == nullptr) return l_Default;
  const String request = u"whcommand=getvalue&whuser=" + EncodeConnectionField(dbUser) + u"&whpassword=" +
                         EncodeConnectionField(dbPassword) + u"&whdb=" + EncodeConnectionField(dbDatabase) +
                         u"&whtable=" + kOptionsTable + u"&whkeyvalue=" + WebEscape(l_FeldName) +
                         u"&whkeyfield=FieldName&whreturn=FieldValue&whcheck=" + WebCheckValue();
  const String reply = WebTransmit(request, dbHost, dbTimeLimitMs, dbFileName);
  // The script's resultvalue arrives web-escaped and is unescaped here.
  if (ReplyOk(reply)) return WebUnescape(ReplyValue(reply, u"resultvalue"));
  // Only the script's "no key" says that the value is not set.
  if (ReplyCode(reply) == kWebNoKey) return l_Default;
  return std::nullopt;
}

String TDatabaseEngine::Get_(const String& l_FeldName, const String& l_Default) {
  // Failures and missing values both give l_Default here; ReadValue tells the two apart.
  return ReadValue(l_FeldName, l_Default).value_or(l_Default);
}

bool TDatabaseEngine::SetText(const String& n, const String& v) { return Set_(n, v); }
bool TDatabaseEngine::SetFloat(const String& n, double v) { return Set_(n, FloatToStrExact(v)); }
bool TDatabaseEngine::SetInt(const String& n, int32_t v) { return Set_(n, IntToStrSafe(v)); }
bool TDatabaseEngine::SetBool(const String& n, bool v) { return Set_(n, BoolToJN(v)); }
bool TDatabaseEngine::SetTime(const String& n, TDateTime v) {
  // Only the fraction of the day is stored: 45000.75 stores 0.75.
  return Set_(n, FloatToStrExact(v - std::trunc(v)));
}
// Only whole days are stored: 45000.75 stores 45000.
bool TDatabaseEngine::SetDate(const String& n, TDateTime v) { return Set_(n, FloatToStrDot(std::trunc(v))); }
bool TDatabaseEngine::SetDateTime(const String& n, TDateTime v) { return Set_(n, FloatToStrExact(v)); }

String TDatabaseEngine::GetText(const String& n, const String& d) { return Get_(n, d); }

double TDatabaseEngine::GetFloat(const String& n, double d) {
  // The default goes in as text, so a missing value is parsed the same way as a stored one; text
  // that does not parse gives 0.
  return StrToFloatDot(Get_(n, FloatToStrDot(d)), 0);
}
double TDatabaseEngine::GetAnsiFloat(const String& n, double d) { return GetFloat(n, d); }

// "42" gives 42 and "0" gives 0 at once; "12.7" is no integer text and goes through WholePart to
// 12; an integer text that StrToIntSafe turns into 0 although it is not zero also falls back to
// WholePart, which gives 0 outside the 32-bit range.
int32_t TDatabaseEngine::GetInt(const String& n, int32_t d) {
  const String text = Trim(Get_(n, IntToStrSafe(d)));
  if (IsInt64Str(text)) {
    const int32_t value = StrToIntSafe(text);
    if (value != 0 || StrToFloatDot(text, 0) == 0) return value;
  }
  // The value is read a second time, now as a float.
  return WholePart(GetAnsiFloat(n, d));
}

// BoolToJN writes the default in the same form SetBool stores, and StrIsTrue reads both back.
bool TDatabaseEngine::GetBool(const String& n, bool d) { return StrIsTrue(Get_(n, BoolToJN(d))); }

TDateTime TDatabaseEngine::GetTime(const String& n, TDateTime d) {
  // Keeps the fraction of the day: 45000.25 gives 0.25.
  const double v = GetFloat(n, d);
  return v - std::trunc(v);
}
TDateTime TDatabaseEngine::GetDate(const String& n, TDateTime d) { return std::trunc(GetFloat(n, d)); }
TDateTime TDatabaseEngine::GetDateTime(const String& n, TDateTime d) { return GetFloat(n, d); }

// A missing value is guessed from an empty text, whatever the default would be.
int32_t TDatabaseEngine::GetParType(const String& n) { return GuessVarType(Get_(n, String())); }

bool TDatabaseEngine::ParDelete(const String& l_FeldName) {
  // Deletes the "$options" rows whose FieldName equals the name, formatted for the where clause by
  // WhereText.
  return ObjectsDelete(kOptionsTable, u"[FieldName]=" + WhereText(l_FeldName));
}

}  // namespace nebix::web
