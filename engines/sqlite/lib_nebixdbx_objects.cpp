// Objects of the SQLite engine and the engine's operations on them: the object life cycle (new,
// load, edit, abort, save, delete, copy), the database parameters in "$TAB_PAR", counting,
// deleting, type and existence lookups, one-field reads and the object lookups the front calls.
// Values never reach SQL text: they are bound; names are quoted and checked against the loaded
// table definitions. Depends on lib_nebixdbx.h, foundation/ (texts, numbers, dates, debug log)
// and model/ (table definitions, result codes, object ids, the where evaluator).
#include <algorithm>
#include <climits>

#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "model/lib_recordfields.h"
#include "model/lib_where.h"

namespace nebix::sqlite {

namespace {

// The id and the table of "id@table"; the table is empty without "@".
void SplitID(const String& l_ID, String& l_Bare, String& l_Table) {
  // Only the first '@' divides: for "7@Orders" the bare id is "7" and the table "Orders", and for
  // "7@A@B" the table part is "A@B".
  const size_t at = l_ID.find(u'@');
  if (at == String::npos) {
    l_Bare = l_ID;
    l_Table.clear();
  } else {
    l_Bare = l_ID.substr(0, at);
    l_Table = l_ID.substr(at + 1);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TdbeObject life cycle

TdbeObject::TdbeObject() = default;

// The engine is only pointed to and is never deleted here; clearing both value vectors leaves the
// object with no fields.
TdbeObject::~TdbeObject() {
  Fields.clear();
  Fields_.clear();
  dbe = nullptr;
}

// Resolved on every call from TableIndex, so the object holds no pointer into the definitions;
// without an engine the result is null, and the methods below that need the definition test for
// null.
TdbeTableDef* TdbeObject::GetTableDef() const {
  return dbe != nullptr ? dbe->TableDefs.GetTableDef(TableIndex) : nullptr;
}

// An object without a definition has the empty type, which Delete and Clone never reach because
// they test the definition first.
String TdbeObject::GetObjectType() const {
  const TdbeTableDef* def = GetTableDef();
  return def != nullptr ? def->TypeName : String();
}

// Mode 2 marks a new, unsaved object, which Update accepts and writes with its ObjectID. On an
// unknown type the engine pointer is still kept, the error is recorded and the fields stay as they
// were; on success both Fields and the edit buffer Fields_ get one default entry per column of the
// definition.
bool TdbeObject::CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName) {
  dbe = l_dbe;
  Mode = 2;
  TableIndex = l_dbe == nullptr ? -1 : l_dbe->TableIndexOf(l_TypeName);
  // Any negative index becomes -1, so "no table" has one value for GetTableDef.
  if (TableIndex < 0) {
    TableIndex = -1;
    SetLastDbeError(kErrNoTypeTable, l_TypeName);
    return false;
  }
  ObjectID = NewObjectID();
  const size_t count = static_cast<size_t>(GetTableDef()->Count());
  Fields.assign(count, TData());
  Fields_.assign(count, TData());
  Parent.clear();
  Child.clear();
  return true;
}

// Maps each result column position to the index of the field it fills, or -1 for a column the
// definition does not know. When column p has the name of field p, either exactly or in upper
// case, no search is needed; otherwise GetIndex looks the name up. Example: "SELECT *" on a table
// whose columns follow the definition gives 0, 1, 2, …, and an unknown column "extra" at position
// 3 keeps -1.
std::vector<int32_t> TdbeObject::ColumnMap(const TSqlQuery& l_Dataset) const {
  const TdbeTableDef* def = GetTableDef();
  const int columns = l_Dataset.ColumnCount();
  std::vector<int32_t> map(static_cast<size_t>(columns), -1);
  if (def == nullptr) return map;
  for (int p = 0; p < columns; ++p) {
    const String name = l_Dataset.ColumnName(p);
    int32_t index = -1;
    // The file's columns are upper case already: most names match at once.
    if (p < def->Count() && (def->Fields[static_cast<size_t>(p)].NameU == name ||
                             def->Fields[static_cast<size_t>(p)].NameU == UpperCase(name))) {
      index = p;
    } else {
      index = def->GetIndex(name);
    }
    // Indexes past the end of Fields stay -1, so SetData never writes outside the vector.
    if (index >= 0 && static_cast<size_t>(index) < Fields.size()) map[static_cast<size_t>(p)] = index;
  }
  return map;
}

// Builds the map anew on each call; code that reads many rows of one query can build it once and
// pass it to the other overload.
bool TdbeObject::SetData(const TSqlQuery& l_Dataset) { return SetData(l_Dataset, ColumnMap(l_Dataset)); }

// HasData is set first and cleared only for values counted as missing. Whole numbers: a NULL or an
// empty text gives 0 without data. Fractions: a NULL gives 0 without data. Every other family is
// read as text and keeps HasData true even for a NULL column.
void TdbeObject::LoadCell(const TSqlQuery& l_Dataset, int l_Column, const TdbeTableField& l_Field,
                          TData& l_Entry) {
  l_Entry.HasData = true;
  switch (l_Field.VarFam) {
    case kVarFamWhole: {
      // An empty text in an integer column counts as missing, not as 0, so a field written as ""
      // reads back without data.
      const int type = l_Dataset.ColumnType(l_Column);
      if (type == 5 /* SQLITE_NULL */ ||
          (type == 3 /* SQLITE_TEXT */ && l_Dataset.ColumnText(l_Column).empty())) {
        l_Entry.DataInt = 0;
        l_Entry.HasData = false;
      } else {
        l_Entry.DataInt = l_Dataset.ColumnInt(l_Column);
      }
      break;
    }
    case kVarFamFraction:
      if (l_Dataset.ColumnType(l_Column) == 5 /* SQLITE_NULL */) {
        l_Entry.DataFloat = 0;
        l_Entry.HasData = false;
      } else {
        l_Entry.DataFloat = l_Dataset.ColumnFloat(l_Column);
        // The file keeps date-times in UTC.
        if (l_Field.VarType == kVarTypeDateTime) l_Entry.DataFloat = UtcToLocal(l_Entry.DataFloat);
      }
      break;
    default:
      l_Entry.DataStr = l_Dataset.ColumnText(l_Column);
      break;
  }
}

// Fills only the fields the map names, so fields without a column keep their old values. It fails
// only without a definition. Mode 3 marks a loaded object that Update will refuse until Edit or
// Clone changes the mode.
bool TdbeObject::SetData(const TSqlQuery& l_Dataset, const std::vector<int32_t>& l_Map) {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr) return false;
  int32_t id_index = -1;
  for (size_t p = 0; p < l_Map.size(); ++p) {
    const int32_t index = l_Map[p];
    if (index < 0 || static_cast<size_t>(index) >= Fields.size()) continue;
    const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
    LoadCell(l_Dataset, static_cast<int>(p), field, Fields[static_cast<size_t>(index)]);
    // When more than one column maps to OBJECTID, the last one decides the id.
    if (field.NameU == u"OBJECTID") id_index = index;
  }
  // Without an OBJECTID column among the selected ones, the id comes from the "ObjectID" field
  // already held in Fields.
  ObjectID = id_index >= 0 ? Fields[static_cast<size_t>(id_index)].DataStr : GetText(u"ObjectID", String());
  Mode = 3;
  return true;
}

// The server lock comes first: if it cannot be had, nothing changes and the mode stays as it was.
// Fields_ then starts as a copy of the current values with HasData and Refused cleared, so the
// buffer holds the loaded values but marks none as set. Mode 1 is edit mode.
bool TdbeObject::Edit() {
  if (dbe == nullptr || !dbe->LockServerObjectOpen(ObjectID)) return false;
  LockedOnDAS = true;
  Fields_.resize(Fields.size());
  for (size_t i = 0; i < Fields.size(); ++i) {
    Fields_[i].DataStr = Fields[i].DataStr;
    Fields_[i].DataInt = Fields[i].DataInt;
    Fields_[i].DataFloat = Fields[i].DataFloat;
    Fields_[i].HasData = false;
    Fields_[i].Refused = false;
  }
  Mode = 1;
  return true;
}

// Returns to mode 3 and releases the server lock when one was taken; the edit buffer is left as it
// is and the result is true on every path.
bool TdbeObject::Abort() {
  Mode = 3;
  if (LockedOnDAS && dbe != nullptr) dbe->LockServerObjectClose(ObjectID);
  return true;
}

// Writes only in mode 1 (edit) or mode 2 (new), and returns the ObjectID on success or the empty
// string on any failure, so callers test the result for emptiness. Mode is left as it was after a
// write.
String TdbeObject::Update() {
  if (Mode != 1 && Mode != 2) {
    SetLastDbeErrorCode(kErrNotInEditMode);
    if (DebugLogActive()) DebugWarning(u"OBJECT:Update", u"Object ist nicht im Editiermodus: " + ObjectID, 4);
    return String();
  }
  // An object without a table is never written.
  if (GetTableDef() == nullptr || dbe == nullptr) return String();
  // A new object gets an id if it has none, and the id is copied into its "ObjectID" field so the
  // row carries it.
  if (Mode == 2) {
    if (ObjectID.empty()) ObjectID = NewObjectID();
    SetText(u"ObjectID", ObjectID);
  }
  return dbe->SQLUpdate(*this) == 0 ? ObjectID : String();
}

// Copies the edit buffer back into Fields over their common length, HasData included, and returns
// a fresh id. Nothing is written to the database and ObjectID stays as it was.
String TdbeObject::UpdateTemp() {
  for (size_t i = 0; i < Fields_.size() && i < Fields.size(); ++i) {
    Fields[i].DataStr = Fields_[i].DataStr;
    Fields[i].DataInt = Fields_[i].DataInt;
    Fields[i].DataFloat = Fields_[i].DataFloat;
    Fields[i].HasData = Fields_[i].HasData;
  }
  return NewObjectID();
}

bool TdbeObject::Delete() {
  if (dbe == nullptr || GetTableDef() == nullptr) return false;
  try {
    // The "id@type" form limits SQLDeleteObject to this object's own table instead of every table.
    return dbe->SQLDeleteObject(ObjectID + u"@" + GetObjectType()) == 0;
  } catch (const std::exception&) {
    SetLastDbeErrorCode(kErrDeleteFailed);
    return false;
  }
}

// Turns the object in place into a new, unsaved copy: mode 2, a fresh id, its values moved into
// Fields_ marked as set, and Fields cleared. Without a definition only the mode and the id change.
bool TdbeObject::Clone() {
  const TdbeTableDef* def = GetTableDef();
  Mode = 2;
  ObjectID = NewObjectID();
  if (def == nullptr) return true;
  // The smallest of the three lengths keeps every index inside both vectors and the definition.
  const size_t count = std::min({Fields.size(), Fields_.size(), static_cast<size_t>(def->Count())});
  for (size_t i = 0; i < count; ++i) {
    Fields_[i].DataStr = Fields[i].DataStr;
    Fields_[i].DataInt = Fields[i].DataInt;
    Fields_[i].DataFloat = Fields[i].DataFloat;
    Fields_[i].HasData = true;
    Fields[i].DataStr.clear();
    Fields[i].DataInt = 0;
    Fields[i].DataFloat = 0;
  }
  return true;
}

// Copies the values, field by field, into a new object of the same type in l_dbe, matched by name.
// Target fields the source lacks keep their defaults. Example: source OBJECTID, NAME, CITY and
// target OBJECTID, NAME give a copy with NAME only. The result is the new id, or empty when the
// type or the write fails.
String TdbeObject::Clone(TDatabaseEngine* l_dbe, bool l_SaveID) {
  const TdbeTableDef* source = GetTableDef();
  if (l_dbe == nullptr || source == nullptr) return String();
  std::unique_ptr<TdbeObject> copy = l_dbe->CreateObject(GetObjectType());
  const TdbeTableDef* target = copy->GetTableDef();
  // CreateObject returns an object even for an unknown type, so a type missing in l_dbe shows up
  // here as a null definition.
  if (target == nullptr) return String();
  for (size_t i = 0; i < target->Fields.size() && i < copy->Fields_.size(); ++i) {
    const String& name = target->Fields[i].Name;
    // The copy keeps the id it was given at creation unless l_SaveID asks for the source's id
    // below.
    if (SameTextTrim(name, u"OBJECTID")) continue;
    const int32_t j = source->GetIndex(name);
    if (j < 0 || static_cast<size_t>(j) >= Fields.size()) continue;
    const TData& from = Fields[static_cast<size_t>(j)];
    TData& to = copy->Fields_[i];
    to.DataStr = from.DataStr;
    to.DataInt = from.DataInt;
    to.DataFloat = from.DataFloat;
    to.HasFile = from.HasFile;
    to.HasData = true;
  }
  if (l_SaveID) copy->SetObjectID(ObjectID);
  return copy->Update();
}

bool TdbeObject::DelField(int32_t l_Index) {
  if (Fields.empty() || l_Index < 0) return false;
  // An index at or past the last entry removes the last one: with 3 fields, both index 2 and index
  // 7 drop entry 2. Only Fields changes; Fields_ keeps its length.
  if (static_cast<size_t>(l_Index) >= Fields.size() - 1) {
    Fields.pop_back();
  } else {
    Fields.erase(Fields.begin() + l_Index);
  }
  return false;
}

bool TdbeObject::InsField(int32_t l_Index) {
  // Any index from 0 up to the current size is accepted; the size itself appends.
  if (l_Index < 0 || static_cast<size_t>(l_Index) > Fields.size()) return false;
  Fields.insert(Fields.begin() + l_Index, TData());
  return false;
}

// Tests the filter against the values held in memory, in the SQLite dialect, without running a
// query.
bool TdbeObject::Where(const TdbeSqlWhere& l_SqlWhere) const {
  return RecordMatches(*this, l_SqlWhere, kWhereSqlite);
}

bool TdbeObject::Where(const String& l_Filter) const { return RecordMatches(*this, l_Filter, kWhereSqlite); }

String TdbeObject::SetObjectID(const String& l_ObjectID) { return AssignObjectID(*this, l_ObjectID); }

int32_t TdbeObject::GetType(const String& l_FeldName) const { return FieldTypeOf(GetTableDef(), l_FeldName); }

// ---------------------------------------------------------------------------------------------
// Tables named by a request

std::vector<String> TDatabaseEngine::TablesOf(const String& l_Types, bool& l_AllKnown) const {
  // With a blank request, returns every definition that has a type name and an objectid column.
  // Otherwise names are split on "/", blank parts are skipped, and unknown ones are dropped while
  // l_AllKnown is cleared. Each table comes back in the definition's spelling, and repeats are
  // kept. Example: "Orders/ /xyz" with only Orders known gives {"Orders"} with l_AllKnown false.
  std::vector<String> tables;
  l_AllKnown = true;
  if (!Trim(l_Types).empty()) {
    String rest = l_Types;
    while (!rest.empty()) {
      const String part = Trim(CutToken(u"/", rest));
      if (part.empty()) continue;
      const TdbeTableDef* def = KnownTable(part);
      if (def == nullptr) {
        l_AllKnown = false;
        continue;
      }
      tables.push_back(def->TypeName);
    }
    return tables;
  }
  for (const auto& def : TableDefs.TableDefs) {
    if (!def->TypeName.empty() && def->Exists(u"objectid")) tables.push_back(def->TypeName);
  }
  return tables;
}

// ---------------------------------------------------------------------------------------------
// Parameters

bool TDatabaseEngine::Set_(const String& l_FeldName, const String& l_Value) {
  // Updates the row whose VarName equals the name, or inserts one with both timestamps. The result
  // is true when Update returned an id.
  std::unique_ptr<TdbeObject> row;
  // The name goes into the filter as a double-quoted string, so the scan compares it as a value
  // and not as a field name.
  if (GetObjectByFilter(u"$TAB_PAR", u"[VarName]=" + DoubleQuotedStr(l_FeldName), row) && row) {
    row->Edit();
    row->SetText(u"Value", l_Value);
    row->SetDateTime(u"date_edit", NowDateTime());
    return !row->Update().empty();
  }
  row = CreateObject(u"$TAB_PAR");
  // CreateObject always returns an object; a null definition means "$TAB_PAR" is not among the
  // loaded tables.
  if (row->GetTableDef() == nullptr) return false;
  const TDateTime now = NowDateTime();
  row->SetText(u"VarName", l_FeldName);
  row->SetText(u"Value", l_Value);
  row->SetDateTime(u"date_create", now);
  row->SetDateTime(u"date_edit", now);
  return !row->Update().empty();
}

// Every typed setter stores text through Set_. Fractions go through FloatToStrDot and are read
// back by StrToFloatDot in GetFloat; a bool is stored as "1" or "0".
bool TDatabaseEngine::SetFloat(const String& l_FeldName, double l_Value) {
  return Set_(l_FeldName, FloatToStrDot(l_Value));
}
bool TDatabaseEngine::SetInt(const String& l_FeldName, int64_t l_Value) {
  return Set_(l_FeldName, IntToStrSafe(l_Value));
}
bool TDatabaseEngine::SetBool(const String& l_FeldName, bool l_Value) {
  return Set_(l_FeldName, l_Value ? u"1" : u"0");
}
bool TDatabaseEngine::SetTime(const String& l_FeldName, TDateTime l_Value) {
  return Set_(l_FeldName, FloatToStrDot(TimeFraction(l_Value)));
}
bool TDatabaseEngine::SetDate(const String& l_FeldName, TDateTime l_Value) {
  // Only the day number is kept; any time of day in l_Value is lost.
  return Set_(l_FeldName, IntToStrSafe(DateToDays(l_Value)));
}
bool TDatabaseEngine::SetDateTime(const String& l_FeldName, TDateTime l_Value) {
  return Set_(l_FeldName, FloatToStrDot(l_Value));
}

// Returns the first matching Value, or l_Default when the parameter table is unknown, the
// statement cannot be prepared, or no row matches. The name is bound, never put into the SQL text.
String TDatabaseEngine::Get_(const String& l_FeldName, const String& l_Default) {
  if (KnownTable(u"$TAB_PAR") == nullptr) return l_Default;
  TSqlQuery query(this, false, TSqlRights::Engine);
  if (!query.Prepare(u"SELECT " + _sqlhigh(u"VALUE") + u" FROM " + _sqltablename(u"$TAB_PAR") + u" WHERE " +
                     _sqlhigh(u"VARNAME") + u"=? LIMIT 1"))
    return l_Default;
  query.BindText(1, l_FeldName);
  if (!query.Execute() || !query.Row()) return l_Default;
  return query.ColumnText(0);
}

double TDatabaseEngine::GetFloat(const String& l_FeldName, double l_Default) {
  // The marker lets a missing parameter give l_Default, while a stored text that does not parse
  // goes to StrToFloatDot with 0.
  const String marker = u"\x01";
  const String text = Get_(l_FeldName, marker);
  if (text == marker) return l_Default;
  return StrToFloatDot(text, 0);
}

int32_t TDatabaseEngine::GetInt(const String& l_FeldName, int32_t l_Default) {
  const String marker = u"\x01";
  const String text = Get_(l_FeldName, marker);
  if (text == marker) return l_Default;
  // A text that is not a whole number is parsed as a fraction and cut toward zero: "2.7" gives 2
  // and "-2.7" gives -2.
  if (IsInt64Str(text)) return StrToIntSafe(text);
  const double value = StrToFloatDot(text, 0);
  return static_cast<int32_t>(value);
}

bool TDatabaseEngine::GetBool(const String& l_FeldName, bool l_Default) {
  // The default goes in as text, so a missing parameter passes through the same StrIsTrue test as
  // a stored value.
  return StrIsTrue(Get_(l_FeldName, BoolToJN(l_Default)));
}

TDateTime TDatabaseEngine::GetTime(const String& l_FeldName, TDateTime l_Default) {
  // Only the fraction is kept: a stored full date-time gives its time of day, and the default is
  // cut the same way.
  return TimeFraction(GetFloat(l_FeldName, l_Default));
}

TDateTime TDatabaseEngine::GetDate(const String& l_FeldName, TDateTime l_Default) {
  // Day 0 counts as missing, so a stored 0, an unparsable text and an absent parameter all give
  // l_Default.
  const int32_t days = DateToDays(GetFloat(l_FeldName, l_Default));
  return days == 0 ? l_Default : days;
}

TDateTime TDatabaseEngine::GetDateTime(const String& l_FeldName, TDateTime l_Default) {
  const double value = GetFloat(l_FeldName, l_Default);
  // A stored 0, or a text that parses to 0, gives l_Default.
  return value == 0 ? l_Default : value;
}

bool TDatabaseEngine::ParDelete(const String& l_FeldName) {
  return ObjectsDelete(u"$TAB_PAR", u"[VarName]=" + DoubleQuotedStr(l_FeldName));
}

int32_t TDatabaseEngine::GetParType(const String& l_FeldName) {
  // A missing parameter is judged as the empty text.
  return GuessVarType(Get_(l_FeldName, String()));
}

// ---------------------------------------------------------------------------------------------
// SQL object operations

namespace {

// " WHERE " and the filter's condition, empty for a blank filter; false when the filter cannot
// become SQL.
bool WhereClause(const TDatabaseEngine& l_dbe, const String& l_Where, String& l_Clause) {
  // A blank filter gives an empty clause and succeeds; otherwise the clause starts with " WHERE ",
  // so callers can append it straight after the table name.
  l_Clause.clear();
  if (Trim(l_Where).empty()) return true;
  if (!l_dbe._sqlWhere(l_Where, l_Clause)) return false;
  l_Clause.insert(0, u" WHERE ");
  return true;
}

}  // namespace

// Sums COUNT(*) over every requested table; a blank l_Types counts every table that has an
// objectid column, and a table named twice is counted twice. Example: 3 matching rows in one table
// and 5 in another give 8. The total is capped at INT32_MAX.
int32_t TDatabaseEngine::SQLCountObjects(const String& l_Types, const String& l_Where) {
  bool all_known = true;
  // A type that does not exist counts nothing; the others are still counted.
  const std::vector<String> tables = TablesOf(l_Types, all_known);
  String where;
  if (!WhereClause(*this, l_Where, where)) return kErrWhereSyntax;
  int64_t total = 0;
  for (const String& table : tables) {
    std::unique_ptr<TSqlQuery> query =
        SQLQuery(u"SELECT COUNT(*) FROM " + _sqltablename(table) + where, TSqlRights::Read);
    // A count that could not be made is no count of 0.
    if (!query || !query->Row()) return kErrSqlFailed;
    total += query->ColumnInt(0);
  }
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

// A bare id is deleted from every table that has an objectid column; "id@A/B" deletes it only from
// A and B, in that order. The statements run outside a transaction, so deletions done before a
// failure stay.
int32_t TDatabaseEngine::SQLDeleteObject(const String& l_ObjectID) {
  String id;
  String types;
  SplitID(l_ObjectID, id, types);
  std::vector<String> tables;
  if (l_ObjectID.find(u'@') == String::npos) {
    bool all_known = true;
    tables = TablesOf(String(), all_known);
  } else {
    // Every named table in order; an unknown one fails there, as its statement would.
    String rest = types;
    // The loop body runs at least once, so "7@" still asks KnownTable for the empty name.
    do {
      const String part = CutToken(u"/", rest);
      const TdbeTableDef* def = KnownTable(part);
      if (def == nullptr) return kErrSqlFailed;
      tables.push_back(def->TypeName);
    } while (!rest.empty());
  }
  for (const String& table : tables) {
    TSqlQuery query(this, true, TSqlRights::Engine);
    if (!query.Prepare(u"DELETE FROM " + _sqltablename(table) + u" WHERE " + _sqlhigh(u"objectid") + u"=?"))
      return kErrSqlFailed;
    query.BindText(1, id);
    if (!query.Execute()) return kErrSqlFailed;
  }
  return 0;
}

int32_t TDatabaseEngine::SQLDeleteObjects(const String& l_Types, const String& l_Where) {
  // The tables in the order named, all or none: a table that is unknown or lacks a column the
  // filter names undoes what the tables before it deleted.
  std::vector<String> tables;
  // A blank l_Types means every table with an objectid column, so a blank type list with a blank
  // filter deletes every row of all of them.
  if (Trim(l_Types).empty()) {
    bool all_known = true;
    tables = TablesOf(String(), all_known);
  } else {
    String rest = l_Types;
    while (!rest.empty()) {
      const String part = CutToken(u"/", rest);
      if (!Trim(part).empty()) tables.push_back(part);
    }
  }
  String where;
  if (!WhereClause(*this, l_Where, where)) return kErrWhereSyntax;
  auto run = [&] {
    for (const String& name : tables) {
      const TdbeTableDef* def = KnownTable(name);
      if (def == nullptr) return false;
      // The condition comes from outside: the statement may read and delete from this table only.
      TSqlQuery query(this, true, TSqlRights::Delete, UpperCase(def->TypeName));
      if (!query.Prepare(u"DELETE FROM " + _sqltablename(def->TypeName) + where) || !query.Execute())
        return false;
    }
    return true;
  };
  // One statement is all or none by itself.
  if (tables.size() <= 1) return run() ? 0 : kErrSqlFailed;
  if (!TransBegin()) return kErrSqlFailed;
  const bool deleted = run();
  // TransEnd runs before deleted is tested, so the transaction is closed on both paths; the result
  // is kErrSqlFailed whenever the run failed, whatever TransEnd returns.
  return TransEnd(deleted) && deleted ? 0 : kErrSqlFailed;
}

// Finds a table holding the id with one statement: each branch selects its own list index, and the
// numbered parameter ?1 lets a single bind serve every branch. Example: {A, B, C} gives "SELECT 0
// FROM A … UNION ALL SELECT 1 FROM B … UNION ALL SELECT 2 FROM C … LIMIT 1", and a row with 1
// means B. The result is -1 for an empty list or no match, and -2 when the statement fails.
int32_t TDatabaseEngine::TableWithID(const std::vector<String>& l_Tables, const String& l_ID) {
  if (l_Tables.empty()) return -1;
  String sql;
  for (size_t i = 0; i < l_Tables.size(); ++i) {
    if (i > 0) sql += u" UNION ALL ";
    sql += u"SELECT " + IntToStrSafe(static_cast<int64_t>(i)) + u" FROM " + _sqltablename(l_Tables[i]) +
           u" WHERE " + _sqlhigh(u"OBJECTID") + u"=?1";
  }
  sql += u" LIMIT 1";
  TSqlQuery query(this, false, TSqlRights::Engine);
  if (!query.Prepare(sql)) return -2;
  query.BindText(1, l_ID);
  if (!query.Execute()) return -2;
  return query.Row() ? static_cast<int32_t>(query.ColumnInt(0)) : -1;
}

bool TDatabaseEngine::SQLGetObjectType(const String& l_ObjectID, String& l_ObjectType) {
  l_ObjectType.clear();
  const size_t at = l_ObjectID.find(u'@');
  // A typed id yields its type text as written, without checking that such a table exists.
  if (at != String::npos) {
    l_ObjectType = l_ObjectID.substr(at + 1);
    return true;
  }
  bool all_known = true;
  const std::vector<String> tables = TablesOf(String(), all_known);
  const int32_t found = TableWithID(tables, l_ObjectID);
  // Both -1 (not found) and -2 (statement failed) give false.
  if (found < 0) return false;
  l_ObjectType = tables[static_cast<size_t>(found)];
  return true;
}

bool TDatabaseEngine::SQLObjectExists(const String& l_ObjectID) {
  String id;
  String type;
  SplitID(l_ObjectID, id, type);
  std::vector<String> tables;
  // A typed id is looked for only in its own table, and an unknown type gives false; a bare id is
  // looked for in every table with an objectid column.
  if (l_ObjectID.find(u'@') != String::npos) {
    const TdbeTableDef* def = KnownTable(type);
    if (def == nullptr) return false;
    tables.push_back(def->TypeName);
  } else {
    bool all_known = true;
    tables = TablesOf(String(), all_known);
  }
  return TableWithID(tables, id) >= 0;
}

String TDatabaseEngine::SQLGetRelationField(const String& l_Table, const String& l_FieldName,
                                            const String& l_Where, const String& l_Default) {
  // Returns the first column of the first row as text, and l_Default for an unknown table, a
  // filter that cannot become SQL, or no row.
  const TdbeTableDef* def = KnownTable(l_Table);
  String condition;
  if (def == nullptr || !_sqlWhere(l_Where, condition)) return l_Default;
  std::unique_ptr<TSqlQuery> query = SQLQuery(u"SELECT " + _sqlhigh(l_FieldName) + u" FROM " +
                                              _sqltablename(def->TypeName) + u" WHERE " + condition);
  if (!query || !query->Row()) return l_Default;
  return query->ColumnText(0);
}

// ---------------------------------------------------------------------------------------------
// Object operations

std::unique_ptr<TdbeObject> TDatabaseEngine::CreateObject(const String& l_TypeName) {
  // The object is returned even when the type is unknown; callers detect that by a null
  // GetTableDef(), as Set_ and Clone do.
  auto object = std::make_unique<TdbeObject>();
  object->CreateObject(this, l_TypeName);
  return object;
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Fields,
                                                            const String& l_Where, const String& l_Order,
                                                            int64_t l_MaxCount) {
  auto list = std::make_unique<TdbeObjectList>(this, l_Types, l_Where, l_Order, String(), l_Fields, nullptr);
  // A negative l_MaxCount becomes 0, and values beyond 32 bits become INT32_MAX.
  list->ScanAll(static_cast<int32_t>(std::clamp<int64_t>(l_MaxCount, 0, INT32_MAX)));
  return list;
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::GetObjects(const String& l_ObjectIDs,
                                                            const String& l_Order) {
  auto list =
      std::make_unique<TdbeObjectList>(this, String(), String(), l_Order, l_ObjectIDs, String(), nullptr);
  list->ScanAll(0);
  return list;
}

bool TDatabaseEngine::RunSQL(const String& l_Sql, String& l_Values) {
  l_Values = u"WIRD NOCH NICHT KOMPLETT UNTERSTÜTZT!";
  // Success means SQLCommand returned 0; the statement runs with Command rights.
  return SQLCommand(l_Sql, TSqlRights::Command) == 0;
}

namespace {
// Up to this many tables a bare id is looked for table by table (their statements stay cached).
constexpr size_t kTablesAskedInTurn = 4;
}  // namespace

// A bare id is looked for in l_Types (all tables when that is blank); a typed id uses its own type
// and ignores l_Types. Tables whose statement fails to prepare, or that have no such row, are
// skipped. Example: among 10 tables a single union statement picks the table and one more
// statement reads the row; among 3 tables with the id in the third, three statements run.
bool TDatabaseEngine::GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object,
                                const String& l_Types) {
  l_Object.reset();
  String id;
  String type;
  SplitID(l_ID, id, type);
  if (l_ID.find(u'@') == String::npos) type = l_Types;
  bool all_known = true;
  std::vector<String> tables = TablesOf(type, all_known);
  if (tables.size() > kTablesAskedInTurn) {
    // One statement finds the table; the row is then read from it alone. With few tables each is
    // asked in turn, which takes one statement when the first one holds the id.
    const int32_t found = TableWithID(tables, id);
    // Both "not found" and a failed search statement end here with false.
    if (found < 0) return false;
    tables = {tables[static_cast<size_t>(found)]};
  }
  for (const String& table : tables) {
    TSqlQuery query(this, false, TSqlRights::Engine);
    if (!query.Prepare(u"SELECT * FROM " + _sqltablename(table) + u" WHERE " + _sqlhigh(u"OBJECTID") +
                       u"=? LIMIT 1"))
      continue;
    query.BindText(1, id);
    if (!query.Execute() || !query.Row()) continue;
    auto object = CreateObject(table);
    // A row that cannot be loaded moves the search on to the next table.
    if (!object->SetData(query)) continue;
    l_Object = std::move(object);
    return true;
  }
  return false;
}

bool TDatabaseEngine::GetObjectByFilter(const String& l_Types, const String& l_Filter,
                                        std::unique_ptr<TdbeObject>& l_Object) {
  // Scans for at most one object and hands back a copy of the first, so the caller's object
  // outlives the list.
  l_Object.reset();
  std::unique_ptr<TdbeObjectList> list = ObjectScan(l_Types, String(), l_Filter, String(), 1);
  if (!list->MoveFirst()) return false;
  l_Object = list->ItemObjectCopy();
  return l_Object != nullptr;
}

String TDatabaseEngine::GetObjectType(const String& l_ID) {
  String type;
  // Empty for an id that is found nowhere or whose search fails.
  return SQLGetObjectType(l_ID, type) ? type : String();
}

String TDatabaseEngine::GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) {
  // Unlike SQLGetRelationField, the value is read through the object's GetText, so the field name
  // is looked up in the loaded definition instead of going into SQL.
  std::unique_ptr<TdbeObjectList> list = ObjectScan(l_TableName, String(), l_Filter, String(), 1);
  if (!list->MoveNext() || !list->ItemObject) return l_Default;
  return list->ItemObject->GetText(l_FieldName, l_Default);
}

// Joins the non-empty parts with " || ", in order: ("", "a", "", "b") gives "a || b", and ("x",
// "", "y", "") gives "x || y".
String TDatabaseEngine::WhereConcat(const String& l_par1, const String& l_par2, const String& l_par3,
                                    const String& l_par4) {
  String result = l_par1;
  for (const String* part : {&l_par2, &l_par3, &l_par4}) {
    if (part->empty()) continue;
    result = result.empty() ? *part : result + u" || " + *part;
  }
  return result;
}

}  // namespace nebix::sqlite
