// The front database's life and its forwarding operations: each hands its arguments to the engine
// object of the database's kind and its answer back; without an engine object it gives the
// neutral value. What a kind's engine offers at all is decided here by the kind code (open state,
// indexes, SQL, stored files, which relation and window operations are the front's generic
// ones), so an adapter never sees a call its kind does not take; how an engine takes the
// arguments of a call it does take lives in its adapter.
// Depends on front/lib_nebix.h, foundation/ (debug log, texts) and model/.
#include <cmath>

#include "foundation/lib_debuglog.h"
#include "front/lib_nebix.h"

namespace nebix::front {

namespace {

// Separator that IndexAdd, RunSQL, GetObject and ObjectsDelete put between logged parts. Trace
// adds its own bar character instead.
const String kBar = u"|";

// True when l_Kind equals any entry of l_Kinds, and false for an empty list. Every kind gate below
// goes through this, so letting a kind into a gate means adding it to that gate's list.
bool KindIs(int32_t l_Kind, std::initializer_list<int32_t> l_Kinds) {
  for (int32_t kind : l_Kinds) {
    if (kind == l_Kind) return true;
  }
  return false;
}

// The web, file-folder and sql kinds keep no open state: the front answers for them.
bool WithoutOpenState(int32_t l_Kind) { return KindIs(l_Kind, {kKindWeb, kKindFileFolder, kKindSql}); }

// Only the native engine keeps files inside the database.
bool KeepsFiles(int32_t l_Kind) { return l_Kind == kKindNative; }

}  // namespace

TDatabaseEngine::TDatabaseEngine() = default;

TDatabaseEngine::~TDatabaseEngine() = default;

// Replaces any engine object held before; move-assigning the unique_ptr destroys the previous one.
// The kind code steers every gate in these files, so it must belong to the same database as
// l_Engine.
void TDatabaseEngine::Attach(int32_t l_Kind, std::unique_ptr<IEngineDatabase> l_Engine) {
  dbtype = l_Kind;
  engine_ = std::move(l_Engine);
}

// Builds the text only while the debug log is active, because GetFileName asks the engine. The
// text is the file name followed by each part after a bar: file a.db with parts {T1, F} gives
// a.db|T1|F. Without an engine the name is empty, so the text begins with the bar.
void TDatabaseEngine::Trace(const char16_t* l_Tag, std::initializer_list<StringView> l_Parts) {
  if (!DebugLogActive()) return;
  String text = GetFileName();
  for (StringView part : l_Parts) {
    text += u'|';
    text += part;
  }
  DebugLog(l_Tag, text, 4);
}

// Kinds without open state count as closed with success, and their engine is not asked. Without an
// engine the result is false. The engine object is freed whenever l_Free is set, even when the
// engine answered false, so later calls get the neutral values.
bool TDatabaseEngine::CloseDB(bool l_Free) {
  bool result = false;
  if (engine_) result = WithoutOpenState(dbtype) || engine_->CloseDB();
  if (l_Free) {
    DebugLog(u"DBE:CloseDB", u"free", 4);
    engine_.reset();
  }
  return result;
}

// Same as CloseDB(true); afterwards the front holds no engine object.
bool TDatabaseEngine::CloseAndFree() { return CloseDB(true); }

// While an engine object is attached, kinds without open state are reported open without asking
// the engine. The other kinds ask the engine.
bool TDatabaseEngine::DBIsOpen() {
  Trace(u"DBE:DBIsOpen", {});
  if (!engine_) return false;
  return WithoutOpenState(dbtype) || engine_->DBIsOpen();
}

// Same gate as DBIsOpen: false without an engine, true for kinds without open state, otherwise the
// engine's answer.
bool TDatabaseEngine::CheckDBOpen() {
  Trace(u"DBE:CheckDBOpen", {});
  if (!engine_) return false;
  return WithoutOpenState(dbtype) || engine_->CheckDBOpen();
}

bool TDatabaseEngine::CheckDBClose() {
  Trace(u"DBE:CheckDBClose", {});
  if (!engine_) return false;
  return WithoutOpenState(dbtype) || engine_->CheckDBClose();
}

// Transactions pass no kind gate; each kind's engine gets the call.
bool TDatabaseEngine::TransBegin() {
  Trace(u"DBE:TransBegin", {});
  return engine_ ? engine_->TransBegin() : false;
}

// l_Update reaches the engine unchanged.
bool TDatabaseEngine::TransEnd(bool l_Update) {
  Trace(u"DBE:TransEnd", {});
  return engine_ ? engine_->TransEnd(l_Update) : false;
}

// Without an engine the outcome is kNotWritten.
TTransactionOutcome TDatabaseEngine::TransFinish(bool l_Update) {
  Trace(u"DBE:TransEnd", {});
  return engine_ ? engine_->TransFinish(l_Update) : TTransactionOutcome::kNotWritten;
}

// Answers true without an engine.
bool TDatabaseEngine::RollsBack() { return engine_ ? engine_->RollsBack() : true; }

// The result is never null: without an engine the caller gets a plain IWriteDuty and can hold it
// the same way.
std::unique_ptr<IWriteDuty> TDatabaseEngine::HoldWrites() {
  return engine_ ? engine_->HoldWrites() : std::make_unique<IWriteDuty>();
}

// Empty without an engine. Trace and GetDirectory both build on this name.
String TDatabaseEngine::GetFileName() { return engine_ ? engine_->GetFileName() : String(); }

// May be null, so TableUpdate and DirMakeFileSystemTables check it before each use.
TdbeTableDefs* TDatabaseEngine::TableDefs() { return engine_ ? engine_->TableDefs() : nullptr; }

String TDatabaseEngine::GetProtectionString() { return engine_ ? engine_->GetProtectionString() : String(); }

// The four lock-file calls each give 0 without an engine.
int32_t TDatabaseEngine::LockFileOpen() {
  Trace(u"NEBIX:LockFileOpen", {});
  return engine_ ? engine_->LockFileOpen() : 0;
}

int32_t TDatabaseEngine::LockFileClose() {
  Trace(u"NEBIX:LockFileClose", {});
  return engine_ ? engine_->LockFileClose() : 0;
}

int32_t TDatabaseEngine::LockFileOpenAdmin() {
  Trace(u"NEBIX:LockFileOpenAdmin", {});
  return engine_ ? engine_->LockFileOpenAdmin() : 0;
}

int32_t TDatabaseEngine::LockFileCloseAdmin() {
  Trace(u"NEBIX:LockFileCloseAdmin", {});
  return engine_ ? engine_->LockFileCloseAdmin() : 0;
}

// ---------------------------------------------------------------------------------------------
// Schema

bool TDatabaseEngine::AddTableDef(const TdbeTableDef& l_TableDef) {
  // The type name is logged before the engine check, so the log also shows calls made with no
  // engine.
  Trace(u"DBE:AddTableDef", {l_TableDef.TypeName});
  return engine_ ? engine_->AddTableDef(l_TableDef) : false;
}

bool TDatabaseEngine::AddTableDef(std::unique_ptr<TdbeTableDef> l_TableDef) {
  // The definition dies with l_TableDef whatever the engine answered.
  return l_TableDef ? AddTableDef(*l_TableDef) : false;
}

// False when no engine is attached, otherwise the engine's answer.
bool TDatabaseEngine::FollowsOtherSide() { return engine_ && engine_->FollowsOtherSide(); }

bool TDatabaseEngine::ReloadStructure() { return engine_ && engine_->ReloadStructure(); }

// Null when there is no engine or the engine has no such definition.
TdbeTableDef* TDatabaseEngine::GetTableDef(const String& l_TableName) {
  Trace(u"DBE:GetTableDef", {l_TableName});
  return engine_ ? engine_->GetTableDef(l_TableName) : nullptr;
}

// Both names are logged before the engine check.
bool TDatabaseEngine::TableRename(const String& l_TableName, const String& l_NewName) {
  Trace(u"DBE:TableRename", {l_TableName, l_NewName});
  return engine_ ? engine_->TableRename(l_TableName, l_NewName) : false;
}

bool TDatabaseEngine::TableRenameType(const String& l_TableName, const String& l_NewTypeName) {
  return engine_ ? engine_->TableRename(l_TableName, l_NewTypeName) : false;
}

bool TDatabaseEngine::TableDelete(const String& l_TableName) {
  Trace(u"DBE:TableDelete", {l_TableName});
  return engine_ ? engine_->TableDelete(l_TableName) : false;
}

bool TDatabaseEngine::TableZip(const String& l_TableName) {
  Trace(u"DBE:TableZip", {l_TableName});
  return engine_ ? engine_->TableZip(l_TableName) : false;
}

// l_TableDef is a reference to a pointer, so the engine may set it. Without an engine it is left
// as it was.
bool TDatabaseEngine::TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef) {
  Trace(u"DBE:TableCreate", {l_TableName});
  return engine_ ? engine_->TableCreate(l_TableName, l_TableDef) : false;
}

// The log line is written before the kind gate, so refused calls are logged too. Only the SQLite
// and cloud kinds take indexes; every other kind gets false and the engine is not called.
bool TDatabaseEngine::IndexAdd(const String& l_IndexName, const String& l_TableName, const String& l_Fields,
                               const String& l_Order, bool l_UniqueValues) {
  if (DebugLogActive())
    DebugLog(u"DBE:IndexAdd", l_IndexName + kBar + l_TableName + kBar + l_Fields + kBar + l_Order, 4);
  if (!engine_ || !KindIs(dbtype, {kKindSqlite, kKindCloud})) return false;
  return engine_->IndexAdd(l_IndexName, l_TableName, l_Fields, l_Order, l_UniqueValues);
}

// Same gate as IndexAdd: only SQLite and cloud reach the engine.
bool TDatabaseEngine::IndexDelete(const String& l_IndexName) {
  if (DebugLogActive()) DebugLog(u"DBE:IndexDelete", l_IndexName, 4);
  if (!engine_ || !KindIs(dbtype, {kKindSqlite, kKindCloud})) return false;
  return engine_->IndexDelete(l_IndexName);
}

// TableUpdate calls this with equal old and new names to hand an existing field's type, length,
// decimals and flags to the engine.
bool TDatabaseEngine::FieldRename(const String& l_TableName, const String& l_OldName, const String& l_NewName,
                                  int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen,
                                  int32_t l_Flags) {
  Trace(u"DBE:FieldRename", {l_TableName, l_OldName, l_NewName});
  if (!engine_) return false;
  // The SQLite engine renames only: it is told that type, length, decimals and flags stay.
  if (dbtype == kKindSqlite) return engine_->FieldRename(l_TableName, l_OldName, l_NewName, -1, -1, -1, -1);
  return engine_->FieldRename(l_TableName, l_OldName, l_NewName, l_FieldType, l_FieldLen, l_DecLen, l_Flags);
}

// l_State reaches the engine unchanged. This call and FieldCompressed pass no kind gate, so each
// kind's engine decides what it does.
bool TDatabaseEngine::FieldCrypted(const String& l_TableName, const String& l_FieldName, bool l_State) {
  Trace(u"DBE:FieldCrypted", {l_TableName, l_FieldName});
  return engine_ ? engine_->FieldCrypted(l_TableName, l_FieldName, l_State) : false;
}

bool TDatabaseEngine::FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State) {
  Trace(u"DBE:FieldCompressed", {l_TableName, l_FieldName});
  return engine_ ? engine_->FieldCompressed(l_TableName, l_FieldName, l_State) : false;
}

// TableUpdate calls this for each stored field, other than the key, that the new definition lacks.
bool TDatabaseEngine::FieldDelete(const String& l_TableName, const String& l_FieldName) {
  Trace(u"DBE:FieldDelete", {l_TableName, l_FieldName});
  return engine_ ? engine_->FieldDelete(l_TableName, l_FieldName) : false;
}

// l_Index is the position handed to the engine; TableUpdate passes the field's place in the
// definition counted from 1.
bool TDatabaseEngine::FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index,
                                  int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen,
                                  int32_t l_Flags) {
  Trace(u"DBE:FieldInsert", {l_TableName, l_FieldName});
  return engine_ ? engine_->FieldInsert(l_TableName, l_FieldName, l_Index, l_FieldType, l_FieldLen, l_DecLen,
                                        l_Flags)
                 : false;
}

// DirMakeFileSystemTables adds missing folder-store fields through this, with decimals and flags
// 0.
bool TDatabaseEngine::FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                                  int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags) {
  Trace(u"DBE:FieldAppend", {l_TableName, l_FieldName});
  return engine_ ? engine_->FieldAppend(l_TableName, l_FieldName, l_FieldType, l_FieldLen, l_DecLen, l_Flags)
                 : false;
}

// Only the SQLite kind takes this call. On other kinds, or without an engine, nothing happens.
void TDatabaseEngine::HistorySkipField(const String& l_FieldName) {
  if (engine_ && dbtype == kKindSqlite) engine_->HistorySkipField(l_FieldName);
}

// ---------------------------------------------------------------------------------------------
// Parameters

bool TDatabaseEngine::SetText(const String& l_FeldName, const String& l_Value) {
  // The parameter setters forward as they are and give false without an engine.
  return engine_ ? engine_->SetText(l_FeldName, l_Value) : false;
}

bool TDatabaseEngine::SetFloat(const String& l_FeldName, double l_Value) {
  return engine_ ? engine_->SetFloat(l_FeldName, l_Value) : false;
}

bool TDatabaseEngine::SetInt(const String& l_FeldName, int32_t l_Value) {
  return engine_ ? engine_->SetInt(l_FeldName, l_Value) : false;
}

bool TDatabaseEngine::SetBool(const String& l_FeldName, bool l_Value) {
  return engine_ ? engine_->SetBool(l_FeldName, l_Value) : false;
}

bool TDatabaseEngine::SetTime(const String& l_FeldName, TDateTime l_Value) {
  return engine_ ? engine_->SetTime(l_FeldName, l_Value) : false;
}

bool TDatabaseEngine::SetDate(const String& l_FeldName, TDateTime l_Value) {
  return engine_ ? engine_->SetDate(l_FeldName, l_Value) : false;
}

bool TDatabaseEngine::SetDateTime(const String& l_FeldName, TDateTime l_Value) {
  return engine_ ? engine_->SetDateTime(l_FeldName, l_Value) : false;
}

// Currency counts units of 1/10000: a stored 12345 goes to SetFloat as 1.2345. GetCurr reverses
// the scaling.
bool TDatabaseEngine::SetCurr(const String& l_FeldName, Currency l_Value) {
  SetFloat(l_FeldName, static_cast<double>(l_Value) / 10000.0);
  return true;
}

// The getters give back l_Default without an engine, so the caller's default is also the no-engine
// answer.
String TDatabaseEngine::GetText(const String& l_FeldName, const String& l_Default) {
  return engine_ ? engine_->GetText(l_FeldName, l_Default) : l_Default;
}

// Unlike GetText, this tells a missing engine apart from a value: it gives nullopt without one and
// otherwise the engine's answer.
std::optional<String> TDatabaseEngine::ReadValue(const String& l_FeldName, const String& l_Default) {
  if (!engine_) return std::nullopt;
  return engine_->ReadValue(l_FeldName, l_Default);
}

double TDatabaseEngine::GetFloat(const String& l_FeldName, double l_Default) {
  return engine_ ? engine_->GetFloat(l_FeldName, l_Default) : l_Default;
}

// GetCurr reads through this getter, not through GetFloat.
double TDatabaseEngine::GetAnsiFloat(const String& l_FeldName, double l_Default) {
  return engine_ ? engine_->GetAnsiFloat(l_FeldName, l_Default) : l_Default;
}

int64_t TDatabaseEngine::GetInt(const String& l_FeldName, int64_t l_Default) {
  return engine_ ? engine_->GetInt(l_FeldName, static_cast<int32_t>(l_Default)) : l_Default;
}

bool TDatabaseEngine::GetBool(const String& l_FeldName, bool l_Default) {
  return engine_ ? engine_->GetBool(l_FeldName, l_Default) : l_Default;
}

TDateTime TDatabaseEngine::GetTime(const String& l_FeldName, TDateTime l_Default) {
  return engine_ ? engine_->GetTime(l_FeldName, l_Default) : l_Default;
}

TDateTime TDatabaseEngine::GetDate(const String& l_FeldName, TDateTime l_Default) {
  return engine_ ? engine_->GetDate(l_FeldName, l_Default) : l_Default;
}

TDateTime TDatabaseEngine::GetDateTime(const String& l_FeldName, TDateTime l_Default) {
  return engine_ ? engine_->GetDateTime(l_FeldName, l_Default) : l_Default;
}

Currency TDatabaseEngine::GetCurr(const String& l_FeldName, Currency l_Default) {
  const double amount = GetAnsiFloat(l_FeldName, static_cast<double>(l_Default) / 10000.0);
  const double scaled = std::nearbyint(amount * 10000.0);  // ties to even
  // A NaN or an infinity fails isfinite. 9.2e18 lies just below the 64-bit limit of about 9.22e18,
  // so any value that reaches the cast fits in a 64-bit integer.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18) return l_Default;
  return static_cast<Currency>(scaled);
}

// False without an engine.
bool TDatabaseEngine::ParDelete(const String& l_FeldName) {
  return engine_ ? engine_->ParDelete(l_FeldName) : false;
}

// 0 without an engine.
int32_t TDatabaseEngine::GetParType(const String& l_FeldName) {
  return engine_ ? engine_->GetParType(l_FeldName) : 0;
}

// ---------------------------------------------------------------------------------------------
// SQL, objects

String TDatabaseEngine::WhereConcat(const String& l_par1, const String& l_par2, const String& l_par3,
                                    const String& l_par4) {
  if (!engine_) return String();
  // Only SQLite and cloud build the clause. The four kinds named next report an error and get
  // empty text. Any other kind code gets empty text without a report.
  if (KindIs(dbtype, {kKindSqlite, kKindCloud})) return engine_->WhereConcat(l_par1, l_par2, l_par3, l_par4);
  if (KindIs(dbtype, {kKindNative, kKindWeb, kKindFileFolder, kKindSql})) {
    DebugError(u"Nebix.WhereConcat",
               u"Diese Funktion wird in " + DatabaseTypeName(dbtype) + u" noch nicht unterstützt", 0);
  }
  return String();
}

bool TDatabaseEngine::RunSQL(const String& l_Sql, String& l_Values) {
  // Cleared before any gate, so a refused call leaves no values from earlier.
  l_Values.clear();
  if (DebugLogActive()) DebugLog(u"DBE:RunSQL", l_Sql + kBar, 4);
  // The web, sql, SQLite and cloud kinds take SQL. Native and file-folder are refused here and the
  // engine is not called.
  if (!engine_ || !KindIs(dbtype, {kKindWeb, kKindSql, kKindSqlite, kKindCloud})) return false;
  return engine_->RunSQL(l_Sql, l_Values);
}

int32_t TDatabaseEngine::ObjectCount(const String& l_Types, const String& l_Where) {
  if (!engine_) return 0;
  String where;
  // An unreadable clause answers kErrWhereSyntax in place of a count, so callers must tell that
  // code apart from a real count.
  if (!EngineWhere(l_Where, where)) return kErrWhereSyntax;
  // EngineTypeList turns the bar-separated type list into slashes: A|B becomes A/B.
  return engine_->ObjectCount(EngineTypeList(l_Types), where);
}

bool TDatabaseEngine::GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object,
                                const String& l_Types) {
  // Reset first, so every false answer leaves l_Object null.
  l_Object.reset();
  if (l_ID.empty()) return false;
  String id = l_ID;
  String types = l_Types;
  // Split at the first @: 42@Orders looks up ID 42 in Orders and overrides l_Types. 42@ gives
  // empty types.
  const size_t at = id.find(u'@');
  if (at != String::npos) {
    types = id.substr(at + 1);
    id.resize(at);
  }
  if (DebugLogActive()) DebugLog(u"DBE:GetObject", id, 4);
  if (!engine_) return false;
  // The tables named, after "@" or in l_Types, are the only ones looked at, on every kind: an ID
  // may be in use in two tables.
  std::unique_ptr<IEngineObject> inner = engine_->GetObjectByID(id, types);
  if (!inner) return false;
  l_Object = std::make_unique<TdbeObject>();
  // Bind gives the front object this database, its kind and the engine object.
  l_Object->Bind(this, dbtype, std::move(inner));
  return true;
}

bool TDatabaseEngine::GetObject(const String& l_Types, const String& l_Filter,
                                std::unique_ptr<TdbeObject>& l_Object) {
  // Reset first, so a refused filter or a miss leaves l_Object null.
  l_Object.reset();
  if (DebugLogActive()) DebugLog(u"DBE:GetObject", l_Types + kBar + l_Filter, 4);
  String filter;
  // An unreadable filter answers false before the engine is asked.
  if (!engine_ || !EngineWhere(l_Filter, filter)) return false;
  std::unique_ptr<IEngineObject> inner = engine_->GetObjectByFilter(l_Types, filter);
  if (!inner) return false;
  l_Object = std::make_unique<TdbeObject>();
  l_Object->Bind(this, dbtype, std::move(inner));
  return true;
}

std::unique_ptr<TdbeObject> TDatabaseEngine::CreateObject(const String& l_TypeName) {
  if (DebugLogActive()) DebugLog(u"DBE:CreateObject", l_TypeName, 4);
  auto object = std::make_unique<TdbeObject>();
  // Without an engine the caller still gets a front object, bound to no engine object. With an
  // engine, a failed creation gives nullptr instead.
  if (!engine_) {
    object->Bind(this, dbtype, nullptr);
    return object;
  }
  std::unique_ptr<IEngineObject> inner = engine_->CreateObject(l_TypeName);
  if (!inner) return nullptr;
  object->Bind(this, dbtype, std::move(inner));
  return object;
}

String TDatabaseEngine::GetObjectType(const String& l_ID) {
  return engine_ ? engine_->GetObjectType(l_ID) : String();
}

bool TDatabaseEngine::ObjectExists(const String& l_ID, const String& /*l_Types*/) {
  return engine_ ? engine_->ObjectExists(l_ID) : false;
}

bool TDatabaseEngine::ObjectDelete(const String& l_ID) {
  if (DebugLogActive()) DebugLog(u"DBE:ObjectDelete", l_ID, 4);
  return engine_ ? engine_->ObjectDelete(l_ID) : false;
}

// Types are converted as in ObjectCount. An unreadable clause deletes nothing and the engine is
// not called.
bool TDatabaseEngine::ObjectsDelete(const String& l_Types, const String& l_Where) {
  if (DebugLogActive()) DebugLog(u"DBE:ObjectsDelete", l_Types + kBar + l_Where, 4);
  String where;
  if (!engine_ || !EngineWhere(l_Where, where)) return false;
  return engine_->ObjectsDelete(EngineTypeList(l_Types), where);
}

// ---------------------------------------------------------------------------------------------
// Stored files

String TDatabaseEngine::FileAdd(const String& l_FileName, uint16_t l_Flags) {
  // Only the native kind keeps files; other kinds, and a missing engine, get empty text.
  return engine_ && KeepsFiles(dbtype) ? engine_->FileAdd(l_FileName, l_Flags) : String();
}

int32_t TDatabaseEngine::FileRestore(int64_t l_FilePos, int64_t l_FileLen, int64_t l_Attr,
                                     TDateTime l_DateTime, const String& l_FileName) {
  // The restore and save calls answer 1 when the kind keeps no files or there is no engine.
  return engine_ && KeepsFiles(dbtype)
             ? engine_->FileRestore(l_FilePos, l_FileLen, l_Attr, l_DateTime, l_FileName)
             : 1;
}

int32_t TDatabaseEngine::FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite,
                                     String& l_TargetFile) {
  return engine_ && KeepsFiles(dbtype) ? engine_->FileRestore(l_FileID, l_Path, l_Overwrite, l_TargetFile)
                                       : 1;
}

int32_t TDatabaseEngine::FileRestoreA(const String& l_FileID, const String& l_Path, bool l_Overwrite,
                                      String& l_TargetFile) {
  if (!engine_ || !KeepsFiles(dbtype)) return 1;
  // The engine works on a copy of the target name, which is written back to l_TargetFile only
  // after the engine returns.
  String target = l_TargetFile;
  const int32_t result = engine_->FileRestore(l_FileID, l_Path, l_Overwrite, target);
  l_TargetFile = target;
  return result;
}

int32_t TDatabaseEngine::FileSave(const String& l_FileID, const String& l_FileName, bool l_Overwrite) {
  return engine_ && KeepsFiles(dbtype) ? engine_->FileSave(l_FileID, l_FileName, l_Overwrite) : 1;
}

// The delete and replace calls answer false, not 1, when refused.
bool TDatabaseEngine::FileDelete(const String& l_FileID) {
  return engine_ && KeepsFiles(dbtype) ? engine_->FileDelete(l_FileID) : false;
}

bool TDatabaseEngine::FileReplace(const String& l_FileID, const String& l_FileName, uint16_t l_Flags) {
  return engine_ && KeepsFiles(dbtype) ? engine_->FileReplace(l_FileID, l_FileName, l_Flags) : false;
}

// ---------------------------------------------------------------------------------------------
// Relations, next ids, window rows. The file-folder kind reads relations through the front's
// generic version, and every kind but the native one lists relations, gives next ids and keeps
// window rows through them; an engine of the other kinds that lacks its own answer (nullopt) gets
// the generic one too.

String TDatabaseEngine::GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) {
  String filter;
  // An unreadable filter gives l_Default on every kind, before any kind is asked.
  if (!engine_ || !EngineWhere(l_Filter, filter)) return l_Default;
  // The generic version's scan reads the clause and changes the placeholders itself.
  if (dbtype == kKindFileFolder) return GetRelationField_(l_TableName, l_FieldName, l_Filter, l_Default);
  std::optional<String> own = engine_->GetRelationField(l_TableName, l_FieldName, filter, l_Default);
  // The generic version gets the filter as the caller wrote it, not the converted one.
  return own ? *own : GetRelationField_(l_TableName, l_FieldName, l_Filter, l_Default);
}

TStringList TDatabaseEngine::GetRelationFields(const String& l_TableName, const String& l_FieldName,
                                               const String& l_Filter) {
  String filter;
  if (!engine_ || !EngineWhere(l_Filter, filter)) return TStringList();
  // The generic version's scan reads the clause and changes the placeholders itself.
  if (dbtype != kKindNative) return GetRelationFields_(l_TableName, l_FieldName, l_Filter);
  // Only the native kind reaches its engine here; nullopt falls back to the generic list.
  std::optional<TStringList> own = engine_->GetRelationFields(l_TableName, l_FieldName, filter);
  return own ? std::move(*own) : GetRelationFields_(l_TableName, l_FieldName, l_Filter);
}

int32_t TDatabaseEngine::GetNextID(const String& l_TableName, const String& l_FieldName,
                                   const String& l_Filter) {
  // Without an engine the answer is 0. The filter is not checked here: the native engine gets it
  // with wildcards changed, and the generic version gets the raw text.
  if (!engine_) return 0;
  if (dbtype != kKindNative) return GetNextID_(l_TableName, l_FieldName, l_Filter);
  std::optional<int32_t> own = engine_->GetNextID(l_TableName, l_FieldName, ChangeWildChars(l_Filter));
  return own ? *own : GetNextID_(l_TableName, l_FieldName, l_Filter);
}

bool TDatabaseEngine::RestoreWindow(TForm& l_Form, int32_t l_Default) {
  if (!engine_) return false;
  // Every kind but native places the window through the generic version, and so does a native
  // engine that answers nullopt.
  if (dbtype != kKindNative) return RestoreWindow_(l_Form, l_Default);
  std::optional<bool> own = engine_->RestoreWindow(l_Form, l_Default);
  return own ? *own : RestoreWindow_(l_Form, l_Default);
}

bool TDatabaseEngine::SaveWindow(const TForm& l_Form) {
  if (!engine_) return false;
  // Only the native engine is asked. The other kinds, and a native nullopt, go to SaveWindow_.
  std::optional<bool> own = dbtype == kKindNative ? engine_->SaveWindow(l_Form) : std::nullopt;
  if (own) return *own;
  SaveWindow_(l_Form);
  return false;
}

}  // namespace nebix::front
