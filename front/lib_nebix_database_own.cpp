// The front database's own work, built on its forwarding operations and the front objects and
// lists: the kind's wildcards and parameter table, the database's folder and identity, object
// scans, table updates, the four folder-store tables that every new database gets, restoring a
// stored file from its folder-store row, and the generic relation, next-id and window-placement
// operations for engines without their own. Also the filter-literal helpers that keep names and
// values from changing what a filter means.
// Depends on front/lib_nebix.h, foundation/ (texts, names, debug log) and model/ (error routine).
#include <algorithm>
#include <climits>
#include <exception>

#include "foundation/lib_debuglog.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "model/lib_where.h"

namespace nebix::front {

namespace {

// One field of a folder-store table: its name, plus the type code and length handed to FieldAppend
// or AddField, with decimals 0.
struct FieldSpec {
  const char16_t* Name;
  int32_t VarType;
  int32_t Length;
};

// One folder-store table: its type name and its fields in creation order.
struct TableSpec {
  const char16_t* TypeName;
  std::vector<FieldSpec> Fields;
};

// The folder-store tables, in the order they are created.
const std::vector<TableSpec>& FolderStoreTables() {
  // Built once on the first call and kept for the program's life, so the returned reference stays
  // valid. DirMakeFileSystemTables walks it twice, once to make the tables and once to check them.
  static const std::vector<TableSpec> tables = {
      {u"$FILELIST",
       {{u"Parent", 49, 80},
        {u"Drive", 49, 80},
        {u"Path", 55, 0},
        {u"FileName", 55, 0},
        {u"Ext", 49, 80},
        {u"Flags", 2, 0},
        {u"Attributes", 2, 0},
        {u"DateTime", 7, 0},
        {u"DateTimeUpload", 7, 0},
        {u"DateTimeCreate", 7, 0},
        {u"FileData", 57, 0},
        {u"FilePos", 2, 0},
        {u"FileIndex", 2, 0},
        {u"FileSize", 2, 0},
        {u"FileSizeInDB", 2, 0}}},
      {u"$FILEDATA", {{u"FileID", 49, 80}, {u"FileData", 57, 0}}},
      {u"$DIRLIST",
       {{u"Parent", 49, 80},
        {u"Name", 55, 0},
        {u"Type", 49, 80},
        {u"Flags", 2, 0},
        {u"Data", 55, 0},
        {u"Attributes", 2, 0},
        {u"DateTime", 7, 0},
        {u"DateTimeUpload", 7, 0},
        {u"DateTimeCreate", 7, 0}}},
      {u"$CHECKOUT",
       {{u"Parent", 49, 80},
        {u"FileID", 49, 80},
        {u"FileName", 55, 0},
        {u"LocalFileName", 55, 0},
        {u"Computer", 49, 80},
        {u"User", 49, 80},
        {u"AppUser", 49, 80},
        {u"UserData", 55, 0},
        {u"DateTime", 7, 0},
        {u"DateTimeFile", 7, 0}}},
  };
  return tables;
}

// The filter of the window row of this computer, user, window and program; false when a name
// cannot be written as a literal (reported as a filter fault).
bool WindowRowFilter(const TForm& l_Form, String& l_Filter) {
  // All four names must match, as in [ComputerName]="PC1" AND [UserName]="u" AND [FormName]="Main"
  // AND [ProgName]="app". A quote in any value makes WhereEquals refuse.
  if (WhereEquals({{u"ComputerName", GetLocalComputerName()},
                   {u"UserName", GetWindowsUserName()},
                   {u"FormName", l_Form.Name},
                   {u"ProgName", GetProgramName()}},
                  l_Filter))
    return true;
  SetLastDbeError(kErrWhereSyntax, l_Form.Name);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter literals

String EngineTypeList(const String& l_Types) { return StrReplaceAll(l_Types, u"|", u"/", true); }

// Wraps the value in double quotes without escaping, so a value holding a quote or a NUL is
// refused rather than ending the literal early: abc gives "abc", and a"b gives false.
bool WhereTextLiteral(const String& l_Value, String& l_Literal) {
  l_Literal.clear();
  // The explicit length keeps the NUL in the search set; without it the set would hold only the
  // quote.
  if (l_Value.find_first_of(String(u"\"\0", 2)) != String::npos) return false;
  l_Literal = u"\"" + l_Value + u"\"";
  return true;
}

// Refuses an empty name and any name holding a bracket, a quote or a NUL, any of which could close
// the reference early; Name gives [Name].
bool WhereFieldReference(const String& l_Name, String& l_Reference) {
  l_Reference.clear();
  if (l_Name.empty() || l_Name.find_first_of(String(u"[]\"\0", 4)) != String::npos) return false;
  l_Reference = u"[" + l_Name + u"]";
  return true;
}

// Joins each pair as reference=literal with AND, in the given order. The text is built locally and
// stored only after every pair passed, so on false l_Filter stays empty. An empty list gives true
// with an empty filter.
bool WhereEquals(const std::vector<std::pair<String, String>>& l_Pairs, String& l_Filter) {
  l_Filter.clear();
  String filter;
  for (const auto& [name, value] : l_Pairs) {
    String reference, literal;
    if (!WhereFieldReference(name, reference) || !WhereTextLiteral(value, literal)) return false;
    if (!filter.empty()) filter += u" AND ";
    filter += reference + u"=" + literal;
  }
  l_Filter = std::move(filter);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Kind values

String TDatabaseEngine::TabParTable() const {
  // Kind() may give null; the parameter table name is then empty.
  const TEngineKind* kind = Kind();
  return kind != nullptr ? kind->TabParTable : String();
}

String TDatabaseEngine::WildChars() const {
  const TEngineKind* kind = Kind();
  // Without a kind entry both wildcards fall back to * and the file block size falls back to
  // 100000.
  return kind != nullptr ? kind->WildChars : String(u"*");
}

String TDatabaseEngine::WildSingleChar() const {
  const TEngineKind* kind = Kind();
  return kind != nullptr ? kind->WildSingleChar : String(u"*");
}

int64_t TDatabaseEngine::DirFileBlockSize() const {
  const TEngineKind* kind = Kind();
  return kind != nullptr ? kind->DirFileBlockSize : 100000;
}

// Filters without % come back untouched, and so does any filter on the cloud kind. Otherwise each
// [%wildchars%] becomes the kind's WildChars and each [%wildchar%] its WildSingleChar. If the
// kind's values were % and _, A[%wildchars%]B[%wildchar%] would become A%B_.
String TDatabaseEngine::ChangeWildChars(const String& l_Filter) const {
  if (l_Filter.find(u'%') == String::npos || dbtype == kKindCloud) return l_Filter;
  const String many = StrReplaceAll(l_Filter, u"[%wildchars%]", WildChars(), false);
  return StrReplaceAll(many, u"[%wildchar%]", WildSingleChar(), false);
}

bool TDatabaseEngine::EngineWhere(const String& l_Where, String& l_Engine) const {
  l_Engine.clear();
  // WhereReadable decides whether the clause can be used at all. ObjectCount reports this refusal
  // as kErrWhereSyntax; the other callers give false or their default.
  if (!WhereReadable(l_Where)) return false;
  // A blank clause is no filter on every kind (SQL would take the blank as a condition).
  if (l_Where.find_first_not_of(u" \t\r\n") != String::npos) l_Engine = ChangeWildChars(l_Where);
  return true;
}

// Keeps the trailing delimiter: with PathDelim /, /srv/data/x.db gives /srv/data/.
String TDatabaseEngine::GetDirectory() {
  const String file = GetFileName();
  const size_t slash = file.rfind(PathDelim);
  // A bare name has no folder of its own; "/" would name the root instead.
  if (slash == String::npos) return String();
  return file.substr(0, slash + 1);
}

// The engine's file header is used when it has one. Otherwise the DatabaseID parameter is read,
// with N/A when the engine has no value for it.
String TDatabaseEngine::GetDatabaseID() {
  if (!engine_) return String();
  if (std::optional<IEngineDatabase::TFileHeader> header = engine_->FileHeader())
    return TrimAtNull(header->DatabaseID);
  return engine_->GetText(u"DatabaseID", u"N/A");
}

// Same source order as GetDatabaseID: the file header first, otherwise the DatabaseVersion and
// DatabaseID parameters, with version 1 by default. Without an engine the default-built header is
// returned.
TdbeHeader TDatabaseEngine::Header() {
  TdbeHeader result;
  if (!engine_) return result;
  if (std::optional<IEngineDatabase::TFileHeader> header = engine_->FileHeader()) {
    result.Version = header->Version;
    result.DatabaseID = header->DatabaseID;
    return result;
  }
  result.Version = engine_->GetInt(u"DatabaseVersion", 1);
  result.DatabaseID = engine_->GetText(u"DatabaseID", String());
  return result;
}

// ---------------------------------------------------------------------------------------------
// Scans

namespace {

// Each ObjectScan overload and GetObjects build their list here. The list takes all criteria when
// it is constructed, and ScanAll runs before it is returned.
std::unique_ptr<TdbeObjectList> Scan(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where,
                                     const String& l_Order, const String& l_ObjectIDs, const String& l_Fields,
                                     const TdbeGeo* l_geo, int64_t l_MaxCount) {
  auto list =
      std::make_unique<TdbeObjectList>(l_dbe, l_Types, l_Where, l_Order, l_ObjectIDs, l_Fields, l_geo);
  list->ScanAll(static_cast<int32_t>(l_MaxCount));  // the low 32 bits of the limit
  return list;
}

}  // namespace

std::unique_ptr<TdbeObjectList> TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                                            bool /*l_PrevScan*/, const String& l_Fields,
                                                            const TdbeGeo* l_geo) {
  if (DebugLogActive()) DebugLog(u"DBE:ObjectScan1", l_Types + u"|" + l_Fields + u"|" + l_Where, 4);
  // The overloads differ only in whether they pass an order and a count; those without a count
  // pass 0 to ScanAll.
  return Scan(this, l_Types, l_Where, String(), String(), l_Fields, l_geo, 0);
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                                            bool /*l_PrevScan*/, int64_t l_MaxCount,
                                                            const String& l_Fields, const TdbeGeo* l_geo) {
  if (DebugLogActive()) DebugLog(u"DBE:ObjectScan2.1", l_Types + u"|" + l_Fields + u"|" + l_Where, 4);
  return Scan(this, l_Types, l_Where, String(), String(), l_Fields, l_geo, l_MaxCount);
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                                            const String& l_Order, const String& l_Fields,
                                                            const TdbeGeo* l_geo) {
  if (DebugLogActive())
    DebugLog(u"DBE:ObjectScan3", l_Types + u"|" + l_Fields + u"|" + l_Where + u"|" + l_Order, 4);
  return Scan(this, l_Types, l_Where, l_Order, String(), l_Fields, l_geo, 0);
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                                            const String& l_Order, int64_t l_MaxCount,
                                                            const String& l_Fields, const TdbeGeo* l_geo) {
  if (DebugLogActive())
    DebugLog(u"DBE:ObjectScan4", l_Types + u"|" + l_Fields + u"|" + l_Where + u"|" + l_Order, 4);
  return Scan(this, l_Types, l_Where, l_Order, String(), l_Fields, l_geo, l_MaxCount);
}

// Lists objects by ID alone, with no types, no filter and no geo area.
std::unique_ptr<TdbeObjectList> TDatabaseEngine::GetObjects(const String& l_ObjectIDs, const String& l_Order,
                                                            const String& l_Fields) {
  if (DebugLogActive()) DebugLog(u"DBE:GetObjects", l_ObjectIDs + u"|" + l_Order, 4);
  return Scan(this, String(), String(), l_Order, l_ObjectIDs, l_Fields, nullptr, 0);
}

// True when a filter lookup finds an object; the object found is dropped on return.
bool TDatabaseEngine::ObjectExistsEx(const String& l_Types, const String& l_Where) {
  std::unique_ptr<TdbeObject> object;
  return GetObject(l_Types, l_Where, object);
}

// ---------------------------------------------------------------------------------------------
// Schema work of the front

bool TDatabaseEngine::TableUpdate(const TdbeTableDef& l_TableDef) {
  Trace(u"DBE:TableUpdate", {l_TableDef.TypeName});
  TdbeTableDefs* defs = TableDefs();
  if (defs == nullptr) return false;
  // A table that is not stored yet is only added; its fields are not walked.
  const int32_t index = defs->GetIndex(l_TableDef.TypeName);
  if (index < 0) {
    AddTableDef(l_TableDef);
    return false;
  }
  // The engine may rebuild its definitions on each change: look the stored one up every time.
  auto stored = [&]() -> TdbeTableDef* {
    TdbeTableDefs* now = TableDefs();
    if (now == nullptr) return nullptr;
    const int32_t i = now->GetIndex(l_TableDef.TypeName);
    return i < 0 ? nullptr : now->GetTableDef(i);
  };
  // The stored type name is used for every field call below.
  const String typeName = stored()->TypeName;
  for (size_t i = 0; i < l_TableDef.Fields.size(); ++i) {
    const TdbeTableField& field = l_TableDef.Fields[i];
    TdbeTableDef* current = stored();
    if (current == nullptr) return false;
    if (!current->Exists(field.Name)) {
      // New fields go in at their place in the definition counted from 1: the third field (i = 2)
      // is inserted at 3.
      FieldInsert(typeName, field.Name, static_cast<int32_t>(i) + 1, field.VarType, field.Length,
                  field.Decimal, field.Flags);
    } else {
      // Existing fields go through FieldRename under the same name, which hands the engine their
      // type, length, decimals and flags. On the SQLite kind that call sends -1 for all four
      // instead.
      FieldRename(typeName, field.Name, field.Name, field.VarType, field.Length, field.Decimal, field.Flags);
    }
  }
  // Every stored field the definition lacks goes, except the key; names are taken first so that
  // a deletion never makes the pass skip the field behind it.
  TStringList surplus;
  if (TdbeTableDef* current = stored()) {
    for (const TdbeTableField& field : current->Fields) {
      if (UpperTrim(field.Name) == u"OBJECTID") continue;
      if (!l_TableDef.Exists(field.Name)) surplus.push_back(field.Name);
    }
  }
  for (const String& name : surplus) FieldDelete(typeName, name);
  return false;
}

bool TDatabaseEngine::TableCreateFrom(const String&, int32_t, const String&, const String&) { return false; }

bool TDatabaseEngine::DirCheckFileSystemTables() {
  DirMakeFileSystemTables();
  return false;
}

bool TDatabaseEngine::DirMakeFileSystemTables() {
  for (const TableSpec& table : FolderStoreTables()) {
    // Fetched again for each table, since adding a table may change the engine's definitions.
    TdbeTableDefs* defs = TableDefs();
    if (defs == nullptr) return false;
    if (TdbeTableDef* existing = defs->Exists(table.TypeName) ? defs->GetTableDef(table.TypeName) : nullptr) {
      // A table made by an engine of its own (the SQLite engine's "$CHECKOUT") gets the fields the
      // folder store needs.
      for (const FieldSpec& field : table.Fields) {
        if (!existing->Exists(field.Name))
          FieldAppend(table.TypeName, field.Name, field.VarType, field.Length, 0, 0);
        // Looked up again after each field, because an append may replace the stored definition; a
        // table that vanished ends its field pass.
        existing = defs->Exists(table.TypeName) ? defs->GetTableDef(table.TypeName) : nullptr;
        if (existing == nullptr) break;
      }
      continue;
    }
    // A missing table is built whole from its spec. Ownership passes to AddTableDef, and the
    // definition dies there once the engine has answered.
    auto def = std::make_unique<TdbeTableDef>();
    def->TypeName = table.TypeName;
    for (const FieldSpec& field : table.Fields) def->AddField(field.Name, 0, field.VarType, field.Length, 0);
    AddTableDef(std::move(def));
  }
  // Judged by what is there, since the kinds answer these calls each in its own way.
  TdbeTableDefs* defs = TableDefs();
  for (const TableSpec& table : FolderStoreTables()) {
    TdbeTableDef* made =
        defs != nullptr && defs->Exists(table.TypeName) ? defs->GetTableDef(table.TypeName) : nullptr;
    // False on the first missing table or field; true only when all four tables hold every listed
    // field.
    if (made == nullptr) return false;
    for (const FieldSpec& field : table.Fields) {
      if (!made->Exists(field.Name)) return false;
    }
  }
  return true;
}

int32_t TDatabaseEngine::osFileRestore(TdbeObject* l_Object, const String& l_FileName) {
  // Only the native and SQLite engines keep stored files of their own.
  if (!engine_ || l_Object == nullptr || (dbtype != kKindNative && dbtype != kKindSqlite)) return 0;
  // The row fields are read from the object by their folder-store names, each defaulting to 0 or
  // empty text when absent.
  TStoredFileRow row;
  row.FileIndex = l_Object->GetInt(u"FileIndex", 0);
  row.FilePos = l_Object->GetInt(u"FilePos", 0);
  row.FileSizeInDB = l_Object->GetInt(u"FileSizeInDB", 0);
  row.Attributes = l_Object->GetInt(u"Attributes", 0);
  row.DateTime = l_Object->GetDateTime(u"DateTime", 0);
  row.FileData = l_Object->GetText(u"FileData", String());
  return engine_->RestoreStoredFile(row, l_FileName);
}

// ---------------------------------------------------------------------------------------------
// Generic versions

String TDatabaseEngine::GetRelationField_(const String& l_TableName, const String& l_FieldName,
                                          const String& l_Filter, const String& l_Default) {
  // Starts at l_Default, so a failed scan, an empty result or an exception all give the default.
  // Only the first matching object is read.
  String result = l_Default;
  try {
    std::unique_ptr<TdbeObjectList> list = ObjectScan(l_TableName, l_Filter, true, String(), nullptr);
    // A scan that failed has no first object, whatever it still holds.
    if (!list->ScanFailed() && list->MoveNext()) {
      if (TdbeObject* first = list->ItemObject()) result = first->GetText(l_FieldName, l_Default);
    }
  } catch (const std::exception& e) {
    DebugException(u"GetRelationField_", l_TableName, &e, false);
    // After the exception is logged the error code is set, and the default is still returned.
    SetLastDbeErrorCode(kErrRelationRead);
  }
  return result;
}

TStringList TDatabaseEngine::GetRelationFields_(const String& l_TableName, const String& l_FieldName,
                                                const String& l_Filter) {
  // Sorted without regard to case; of equal texts the first one met stays.
  std::vector<std::pair<String, String>> keyed;
  try {
    std::unique_ptr<TdbeObjectList> list = ObjectScan(l_TableName, l_Filter, true, String(), nullptr);
    while (list->MoveNext()) {
      TdbeObject* item = list->ItemObject();
      if (item == nullptr) continue;
      String text = item->GetText(l_FieldName, String());
      keyed.emplace_back(UpperCase(text), std::move(text));
    }
  } catch (const std::exception& e) {
    DebugException(u"GetRelationFields_", l_TableName, &e, false);
    SetLastDbeErrorCode(kErrRelationRead);
  }
  // The stable sort on the upper-case key keeps the order met among equal keys, and the loop below
  // keeps only the first of each run: b, A, a, B gives A, b. After an exception, whatever was read
  // before it is still sorted and returned.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  TStringList result;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i].first == keyed[i - 1].first) continue;
    result.push_back(std::move(keyed[i].second));
  }
  return result;
}

int32_t TDatabaseEngine::GetNextID_(const String& l_TableName, const String& l_FieldName,
                                    const String& l_Filter) {
  try {
    std::unique_ptr<TdbeObjectList> list = ObjectScan(l_TableName, l_Filter, true, String(), nullptr);
    // Starts at 1, so an empty table, or one holding only values up to 1, gives 2. Values 5 and 3
    // give 6.
    int32_t highest = 1;
    while (list->MoveNext()) {
      if (TdbeObject* item = list->ItemObject())
        highest = std::max(highest, static_cast<int32_t>(item->GetInt(l_FieldName, 0)));
    }
    // The highest 32-bit value has no successor; it stays the answer rather than wrapping.
    return highest < INT32_MAX ? highest + 1 : highest;
  } catch (const std::exception& e) {
    DebugException(u"GetNextID_", l_TableName, &e, false);
    SetLastDbeErrorCode(kErrRelationRead);
    // An exception answers 1, which is below anything a successful scan can give.
    return 1;
  }
}

bool TDatabaseEngine::RestoreWindow_(TForm& l_Form, int32_t l_Default) {
  try {
    String filter;
    std::unique_ptr<TdbeObject> row;
    // Without a usable filter no row is read, and the defaults below apply.
    if (WindowRowFilter(l_Form, filter)) {
      std::unique_ptr<TdbeObjectList> list = ObjectScan(kFormTable, filter, true, String(), nullptr);
      if (list->MoveNext()) row = list->ItemObjectCopy();
    }
    // The desktop size is read before the form is changed, and it sizes the default placement.
    const int32_t desktopWidth = l_Form.DesktopWidth;
    const int32_t desktopHeight = l_Form.DesktopHeight;
    // A stored Mode of MAXIMIZED, compared exactly, wins over the stored rectangle.
    if (row && row->GetText(u"Mode", String()) == u"MAXIMIZED") {
      l_Form.Maximized = true;
    } else if (row) {
      ReadWindowRect(*row, l_Form);
    } else if (l_Default == 100) {
      l_Form.Maximized = true;
    } else if (l_Default > 0) {
      // Computed in 64 bits before dividing: 50 on a 1920x1080 desktop gives 960x540 at left 480,
      // top 270. The position is set even when the form cannot be resized.
      const int32_t width = static_cast<int32_t>(int64_t{l_Default} * desktopWidth / 100);
      const int32_t height = static_cast<int32_t>(int64_t{l_Default} * desktopHeight / 100);
      l_Form.Left = (desktopWidth - width) / 2;
      l_Form.Top = (desktopHeight - height) / 2;
      if (l_Form.Sizeable) {
        l_Form.Width = width;
        l_Form.Height = height;
      }
    }
  } catch (const std::exception& e) {
    DebugException(u"RestoreWindow_", l_Form.Name, &e, false);
    SetLastDbeErrorCode(kErrRelationAddEdit);
  }
  return false;
}

bool TDatabaseEngine::SaveWindow_(const TForm& l_Form) {
  try {
    String filter;
    // Without a usable filter every save would add another row: write nothing.
    if (!WindowRowFilter(l_Form, filter)) return false;
    std::unique_ptr<TdbeObject> row;
    {
      // The block ends the list before the row is edited; ItemObjectCopy gives a row that outlives
      // the list.
      std::unique_ptr<TdbeObjectList> list = ObjectScan(kFormTable, filter, true, String(), nullptr);
      if (list->MoveNext()) row = list->ItemObjectCopy();
    }
    if (row) {
      // A stored row that cannot be opened for editing is left unwritten.
      if (!row->Edit()) return false;
    } else {
      // With no stored row, a new one is created in the form table and filled the same way.
      row = CreateObject(kFormTable);
      if (!row) return false;
    }
    WriteWindowRow(*row, l_Form);
    row->Update();
  } catch (const std::exception& e) {
    DebugException(u"SaveWindow_", l_Form.Name, &e, false);
    SetLastDbeErrorCode(kErrRelationAddEdit);
  }
  return false;
}

}  // namespace nebix::front
