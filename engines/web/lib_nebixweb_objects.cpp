// Objects of the web engine: one row of a table behind the script, held as two rows of value
// texts (as loaded from a reply row, and as being edited); the typed readers and writers convert
// those texts, and saving or deleting goes to the engine as one statement. The value words, sort
// keys and attribute templates are the routines shared with the other engines.
// Depends on lib_nebixweb.h, foundation/ (texts, numbers) and model/ (table definitions, result
// codes, object ids, the where evaluator, shared field-value routines).
#include <cmath>
#include <exception>

#include "engines/web/lib_nebixweb.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "model/followed_structure.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_recordfields.h"
#include "model/lib_where.h"

namespace nebix::web {

namespace {

// A text counts as a number when either the float test or the 64-bit integer test accepts it.
bool IsNumberText(const String& l_Text) { return IsFloatStr(l_Text) || IsInt64Str(l_Text); }

// A number read as the float readers read it: the system's format first, else with "."; false
// when neither accepts the text.
bool ReadNumber(const String& l_Text, double& l_Out) {
  if (IsNumberText(l_Text)) {
    l_Out = StrToFloatSafe(l_Text, 0);
    return true;
  }
  // Reached only when neither test above accepts the text, so the dot reading is the fallback and
  // never overrides a reading in the system's format.
  if (IsDecimalStr(l_Text)) {
    l_Out = StrToFloatDot(l_Text, 0);
    return true;
  }
  return false;
}

}  // namespace

// Mode 2 marks a new object, so that Update gives it an id and writes that id into the edit row
// before saving. An unknown type name and a missing engine both fail here with kErrNoTypeTable.
bool TdbeObject::CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName) {
  dbe = l_dbe;
  Mode = 2;
  const int32_t index = l_dbe != nullptr ? l_dbe->TableDefs.GetIndex(l_TypeName) : -1;
  if (index < 0) {
    NoteUnknownStructure();
    SetLastDbeError(kErrNoTypeTable, l_TypeName);
    return false;
  }
  TableIndex = index;
  ObjectID = NewObjectID();
  // Both rows get one entry per column of the table definition, so an index from GetIndex
  // addresses the loaded row and the edit row alike.
  const size_t count = static_cast<size_t>(GetTableDef()->Count());
  Fields.assign(count, TData());
  Fields_.assign(count, TData());
  Parent.clear();
  Child.clear();
  return true;
}

// Names come one per line and values are separated by ";", so the counts must agree. For example,
// "ObjectID\r\nName" with "a1;Otto" gives 2 names and 1 separator. A ";" inside a value arrives as
// "#3B", which WebUnescape turns back.
bool TdbeObject::SetData(const String& l_Fields, const String& l_Data) {
  const TStringList names = SplitLines(l_Fields);
  size_t separators = 0;
  for (const char16_t c : l_Data) separators += c == u';' ? 1 : 0;
  if (names.size() != separators + 1) return false;
  const TdbeTableDef* def = GetTableDef();
  // The id comes from the key column, which a column added in front of it moves off position 0;
  // only a table without that column takes its first value.
  int32_t idIndex = def != nullptr ? def->GetIndex(u"ObjectID") : -1;
  if (idIndex < 0) idIndex = 0;
  String rest = l_Data;
  for (const String& name : names) {
    const int32_t index = def != nullptr ? def->GetIndex(name) : -1;
    // An unknown name stops the load with false, and the columns before it keep the values already
    // written.
    if (index < 0 || static_cast<size_t>(index) >= Fields.size()) return false;
    const String value = WebUnescape(CutToken(u";", rest));
    Fields[static_cast<size_t>(index)].Data = value;
    Fields[static_cast<size_t>(index)].HasData = true;
    // The object's id follows the key column, so ObjectID matches the loaded row.
    if (index == idIndex) ObjectID = value;
  }
  return true;
}

// Null without an engine or with a negative TableIndex, which is the case when CreateObject failed
// to find the type.
TdbeTableDef* TdbeObject::GetTableDef() const {
  return dbe != nullptr && TableIndex >= 0 ? dbe->TableDefs.GetTableDef(TableIndex) : nullptr;
}

String TdbeObject::GetObjectType() const {
  const TdbeTableDef* def = GetTableDef();
  return def != nullptr ? def->TypeName : String();
}

// Both Where forms evaluate this object's values through the shared RecordMatches in native mode.
bool TdbeObject::Where(const TdbeSqlWhere& l_SqlWhere) const {
  return RecordMatches(*this, l_SqlWhere, kWhereNative);
}

bool TdbeObject::Where(const String& l_Filter) const { return RecordMatches(*this, l_Filter, kWhereNative); }

// ---------------------------------------------------------------------------------------------
// Life cycle

bool TdbeObject::Edit() {
  // A lock the server refuses leaves the object as it was and not in edit mode. Without an engine,
  // no lock is asked for.
  if (dbe != nullptr && !dbe->LockServerObjectOpen(ObjectID)) return false;
  LockedOnDAS = true;
  // The edit row starts as a copy of the loaded values with HasData false, so only a later
  // Replace_ with a differing value marks a column.
  Fields_.resize(Fields.size());
  for (size_t i = 0; i < Fields.size(); ++i) {
    Fields_[i].ObjectType = Fields[i].ObjectType;
    Fields_[i].Data = Fields[i].Data;
    Fields_[i].HasData = false;
  }
  Mode = 1;
  return true;
}

// Mode 3 makes a later Update refuse. The server lock is released only when Edit had taken it.
bool TdbeObject::Abort() {
  Mode = 3;
  if (LockedOnDAS && dbe != nullptr) dbe->LockServerObjectClose(ObjectID);
  return true;
}

// Returns the object's id when WriteObjectSql answers 0, and an empty text otherwise. Only edit
// mode (1) and a new object (2) may save.
String TdbeObject::Update() {
  if (Mode != 1 && Mode != 2) {
    SetLastDbeErrorCode(kErrNotInEditMode);
    if (DebugLogActive()) DebugWarning(u"OBJECT:Update", u"Object ist nicht im Editiermodus", 4);
    return String();
  }
  if (Mode == 2) {
    if (ObjectID.empty()) ObjectID = NewObjectID();
    SetText(u"ObjectID", ObjectID);
  }
  return WriteObjectSql(*this) == 0 ? ObjectID : String();
}

// Copies every loaded value into the edit row under a fresh id and as a new object, so the next
// Update writes a second row rather than changing this one.
bool TdbeObject::Clone() {
  Mode = 2;
  ObjectID = NewObjectID();
  if (const TdbeTableDef* def = GetTableDef()) {
    for (const TdbeTableField& field : def->Fields) Replace_(field.Name, Get_(field.Name, String()));
  }
  return true;
}

// Builds an object of the same type on l_dbe, copies the values by column name and saves it at
// once. The result is the new object's id, or empty when the save or the setup fails. With
// l_SaveID the copy keeps this object's id.
String TdbeObject::Clone(TDatabaseEngine* l_dbe, bool l_SaveID) {
  const TdbeTableDef* def = GetTableDef();
  if (l_dbe == nullptr || def == nullptr) return String();
  std::unique_ptr<TdbeObject> copy = l_dbe->CreateObject(def->TypeName);
  for (const TdbeTableField& field : def->Fields) copy->Replace_(field.Name, Get_(field.Name, String()));
  if (l_SaveID) copy->SetObjectID(ObjectID);
  return copy->Update();
}

bool TdbeObject::Delete() {
  if (dbe == nullptr) return false;
  try {
    // The engine is addressed as "id@type", for example "a1@Kunde". A thrown error becomes
    // kErrDeleteFailed.
    return dbe->SQLDeleteObject(ObjectID + u"@" + GetObjectType());
  } catch (const std::exception&) {
    SetLastDbeErrorCode(kErrDeleteFailed);
    return false;
  }
}

bool TdbeObject::DelField(int32_t l_Index) {
  if (l_Index < 0 || Fields.empty()) return false;
  // An index past the end removes the last entry instead: index 7 of 5 columns removes index 4.
  // Only the loaded row shrinks; the edit row keeps its size.
  const size_t at = std::min(static_cast<size_t>(l_Index), Fields.size() - 1);
  Fields.erase(Fields.begin() + static_cast<std::ptrdiff_t>(at));
  return false;
}

bool TdbeObject::InsField(int32_t l_Index) {
  // An index equal to the size appends an empty entry at the end.
  if (l_Index < 0 || static_cast<size_t>(l_Index) > Fields.size()) return false;
  Fields.insert(Fields.begin() + l_Index, TData());
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool TdbeObject::Replace_(const String& l_FieldName, const String& l_Value) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? def->GetIndex(l_FieldName) : -1;
  if (index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  const size_t i = static_cast<size_t>(index);
  Fields_[i].Data = l_Value;
  Fields_[i].HasData = i >= Fields.size() || l_Value != Fields[i].Data;
  return true;
}

bool TdbeObject::SetValue(const String& l_FieldName, const String& l_Value) {
  return StoreValueWord(*this, l_FieldName, l_Value);
}
bool TdbeObject::SetText(const String& n, const String& v) { return Replace_(n, v); }
bool TdbeObject::SetFloat(const String& n, double v) { return Replace_(n, FloatToStrExact(v)); }
bool TdbeObject::SetInt(const String& n, int32_t v) { return Replace_(n, IntToStrSafe(v)); }
bool TdbeObject::SetBool(const String& n, bool v) { return Replace_(n, BoolToJN(v)); }
// Keeps only the fraction of the day, so 45000.75 is stored as 0.75. SetDate below keeps only the
// whole days, 45000.
bool TdbeObject::SetTime(const String& n, TDateTime v) {
  return Replace_(n, FloatToStrExact(v - std::trunc(v)));
}
bool TdbeObject::SetDate(const String& n, TDateTime v) { return Replace_(n, FloatToStrDot(std::trunc(v))); }
bool TdbeObject::SetDateTime(const String& n, TDateTime v) { return Replace_(n, FloatToStrExact(v)); }
bool TdbeObject::SetFile(const String& n, const String& f, int32_t l_Flags) {
  // The flags are stored as the value's first character, ahead of the file text. Keyed reads in
  // Get_ skip that character.
  return Replace_(n, String(1, static_cast<char16_t>(l_Flags)) + f);
}

String TdbeObject::SetObjectID(const String& l_ObjectID) { return AssignObjectID(*this, l_ObjectID); }

// ---------------------------------------------------------------------------------------------
// Reading

String TdbeObject::Get_(const String& l_FeldName, const String& l_Default) const {
  // The name may carry a key and an edit mark. The edit mark selects the edit row instead of the
  // loaded one.
  const TFieldNameForm form = SplitFieldName(l_FeldName);
  const String& name = form.Name;
  const String& key = form.Key;
  const bool edit = form.Edit;
  const bool hasKey = form.HasKey;
  const String upper = UpperCase(name);
  // ObjectID and ObjectType are answered in any letter case, before any column lookup.
  if (upper == u"OBJECTID") return ObjectID;
  if (upper == u"OBJECTTYPE") return GetObjectType();
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? def->GetIndex(name) : -1;
  if (index < 0) return l_Default;
  const std::vector<TData>& row = edit ? Fields_ : Fields;
  // A column beyond a row shortened by DelField reads as empty.
  const String value =
      static_cast<size_t>(index) < row.size() ? row[static_cast<size_t>(index)].Data : String();
  // Without a key, an empty value is returned as it is. With a key, an empty value gives the
  // default.
  if (!hasKey) return value;
  if (value.empty()) return l_Default;
  // Past the first character, each line of the form key<TAB>value or key=value is tried in order.
  // For example, "?Farbe=rot" with key "Farbe" gives "rot".
  for (const String& line : SplitLines(value.substr(1))) {
    if (PosText(key + u"\t", line) == 1) return TextAfter(u"\t", line);
    if (PosText(key + u"=", line) == 1) return TextAfter(u"=", line);
  }
  return l_Default;
}

// An unknown column gives the default, while a known but empty one gives empty. Unlike Get_,
// "ObjectID" counts here only if the table has such a column.
String TdbeObject::GetText(const String& n, const String& d) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(n) < 0) return d;
  return Get_(n, String());
}

String TdbeObject::GetRawText(const String& n, const String& d) const { return GetText(n, d); }

double TdbeObject::GetFloat(const String& n, double d) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(n) < 0) return d;
  double value = 0;
  return ReadNumber(Get_(n, String()), value) ? value : d;
}

// The value is converted to the local decimal form first, and only the system's format is tried,
// with no fallback to the dot reading.
double TdbeObject::GetAnsiFloat(const String& n, double d) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(n) < 0) return d;
  const String v = ToLocalDecimal(Get_(n, String()));
  return IsNumberText(v) ? StrToFloatSafe(v, 0) : d;
}

int32_t TdbeObject::GetInt(const String& n, int32_t d) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(n) < 0) return d;
  const String v = Get_(n, String());
  // Text that fails the integer test gives the default instead of 0.
  return IsInt64Str(v) ? StrToIntSafe(v) : d;
}

bool TdbeObject::GetBool(const String& n, bool d) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(n) < 0) return d;
  const String v = Get_(n, String());
  return IsBoolStr(v) ? StrIsTrue(v) : d;
}

TDateTime TdbeObject::GetTime(const String& n, TDateTime d) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(n) < 0) return d;
  double value = 0;
  if (!ReadNumber(ToLocalDecimal(Get_(n, String())), value)) return d;
  // Keeps the fraction after truncating toward zero: 45000.75 gives 0.75, and -1.25 gives -0.25.
  return value - std::trunc(value);
}

TDateTime TdbeObject::GetDate(const String& n, TDateTime d) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(n) < 0) return d;
  const String v = ToLocalDecimal(Get_(n, String()));
  // Truncated to whole days, with no fallback to the dot reading.
  return IsNumberText(v) ? std::trunc(StrToFloatSafe(v, 0)) : d;
}

TDateTime TdbeObject::GetDateTime(const String& n, TDateTime d) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(n) < 0) return d;
  double value = 0;
  return ReadNumber(ToLocalDecimal(Get_(n, String())), value) ? value : d;
}

// True only for a column of a text, binary or file type whose value is not empty; the second
// argument is not read.
bool TdbeObject::GetFile(const String& n, const String&) const {
  const int32_t type = GetType(n);
  if (type != kVarTypeAux && type != kVarTypeVarchar && type != kVarTypeBin && type != kVarTypeFile)
    return false;
  return !Get_(n, String()).empty();
}

String TdbeObject::GetDumpField(const String& l_FeldName, const String& l_Default) const {
  const TdbeTableDef* def = GetTableDef();
  // An unknown column yields its default behind the fixed "[4]" prefix, without hex escaping.
  if (def == nullptr || def->GetIndex(l_FeldName) < 0) return u"[4]" + l_Default;
  const String v = Get_(l_FeldName, String());
  // The guessed numeric type number leads the value in brackets, and the whole text is
  // hex-escaped.
  return EscapeHex(u"[" + IntToStrSafe(GuessNumericVarType(v)) + u"]" + v);
}

String TdbeObject::GetSortValue(const String& l_FeldName, const String&) const {
  // Delegates to the shared sort-key routine with "/" as the separator.
  return BuildSortValue(*this, l_FeldName, u'/');
}

// Passes the table definition through even when it is null, leaving that case to FieldTypeOf.
int32_t TdbeObject::GetType(const String& l_FeldName) const { return FieldTypeOf(GetTableDef(), l_FeldName); }

String TdbeObject::ChangeAttributes(const String& l_string) const { return FillAttributes(*this, l_string); }

}  // namespace nebix::web
