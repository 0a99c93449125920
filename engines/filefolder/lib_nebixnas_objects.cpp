// Objects of the file-folder engine: one object file read into its loaded values, edited in a
// second row of values, and written back whole from that row; raw reading with the "!" and
// ".key" field-name forms, the typed readers and writers, and the routines shared with the other
// engines (value words, sort keys, attribute templates).
// Depends on lib_nebixnas.h, foundation/ (texts) and model/ (table definitions, result codes,
// object ids, the where evaluator, shared field-value routines).
#include <algorithm>
#include <exception>

#include "engines/filefolder/lib_nebixnas.h"
#include "foundation/lib_string.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_recordfields.h"
#include "model/lib_where.h"

namespace nebix::filefolder {

namespace {

// Splits at CR, LF or CRLF, keeping empty lines between breaks but dropping a final empty one:
// "a\n\nb" gives "a", "", "b", while "a\r\nb\n" gives "a", "b".
TStringList TextLines(const String& l_Text) {
  TStringList lines;
  String line;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    const char16_t c = l_Text[i];
    if (c == u'\r' || c == u'\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == u'\r' && i + 1 < l_Text.size() && l_Text[i + 1] == u'\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

// Mode 2 marks a new object. Both value rows are sized to the table's field count and cleared, and
// a fresh id is taken on every call. With no engine or an unknown type it fails before any of
// that.
bool TdbeObject::CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName) {
  dbe = l_dbe;
  Mode = 2;
  TableIndex = l_dbe != nullptr ? l_dbe->TableDefs.GetIndex(l_TypeName) : -1;
  if (TableIndex < 0) {
    SetLastDbeError(kErrNoTypeTable, l_TypeName);
    return false;
  }
  ObjectID = NewObjectID();
  const size_t count = static_cast<size_t>(GetTableDef()->Count());
  Fields.assign(count, String());
  Fields_.assign(count, String());
  Parent.clear();
  Child.clear();
  return true;
}

bool TdbeObject::GetObject(TDatabaseEngine* l_dbe, const String& l_FileName) {
  String type;
  String id;
  const size_t slash = l_FileName.rfind(u'/');
  if (slash != String::npos) {
    // A path counts only when it names a file directly in a table folder of this database.
    const String objects = l_dbe->dbFileName + u"/Objects/";
    const String folder = l_FileName.substr(0, slash);
    if (l_FileName.compare(0, objects.size(), objects) != 0 ||
        folder.find(u'/', objects.size()) != String::npos) {
      return false;
    }
    type = RemoveExtension(folder.substr(objects.size()));
    id = RemoveExtension(l_FileName.substr(slash + 1));
  } else if (const size_t at = l_FileName.find(u'@'); at != String::npos) {
    id = l_FileName.substr(0, at);
    type = l_FileName.substr(at + 1);
  }
  ObjectID = id;
  const int32_t index = type.empty() ? -1 : l_dbe->TableDefs.GetIndex(type);
  if (index < 0) return false;
  return ReadObject(l_dbe, index, id);
}

// Held writes are settled first, so the file read here reflects every write handed over before.
// Mode 3 marks an object only read. It always returns true: a missing file name just leaves every
// value empty. Parent and child lists are the lines of those two text fields.
bool TdbeObject::ReadObject(TDatabaseEngine* l_dbe, int32_t l_TableIndex, const String& l_ID) {
  l_dbe->SettleHeld();
  dbe = l_dbe;
  TableIndex = l_TableIndex;
  ObjectID = l_ID;
  Mode = 3;
  const String file = GetFileName();
  LoadFields(file.empty() ? TStringList() : ReadLines(file));
  const TStringList parents = TextLines(GetText(u"[sys_Parent]", String()));
  const TStringList children = TextLines(GetText(u"[sys_Child]", String()));
  Parent.assign(parents.begin(), parents.end());
  Child.assign(children.begin(), children.end());
  return true;
}

// Each field is found by its NasField number as "N=value", and the first such line wins. For
// NasField 7, "7=abc" yields DecodeValue("abc"), "17=x" does not match because its second
// character is not '=', and a bare "7" is too short. Fields with no line stay empty.
void TdbeObject::LoadFields(const TStringList& l_Lines) {
  const TdbeTableDef* def = GetTableDef();
  Fields.assign(def != nullptr ? static_cast<size_t>(def->Count()) : 0, String());
  if (def == nullptr) return;
  for (size_t i = 0; i < def->Fields.size(); ++i) {
    const String name = IntToStrSafe(def->Fields[i].NasField);
    for (const String& line : l_Lines) {
      if (line.size() > name.size() && line[name.size()] == u'=' && line.compare(0, name.size(), name) == 0) {
        Fields[i] = DecodeValue(line.substr(name.size() + 1));
        break;
      }
    }
  }
}

// Writes the edit row, not the loaded one, and leaves out empty values, so they read back as
// empty. The loaded row is not refreshed here. Held writes are settled before this one when there
// is no hold or it is full, then the engine is asked whether it takes changes. An exception from
// the write counts as failure.
bool TdbeObject::WriteObjectFile() const {
  const TdbeTableDef* def = GetTableDef();
  const String file = GetFileName();
  if (def == nullptr || file.empty()) return false;
  TStringList lines;
  for (size_t i = 0; i < def->Fields.size() && i < Fields_.size(); ++i) {
    if (Fields_[i].empty()) continue;
    lines.push_back(IntToStrSafe(def->Fields[i].NasField) + u"=" + EncodeValue(Fields_[i]));
  }
  if (dbe == nullptr) return false;
  THeldWrites* held = dbe->Held();
  // A hold names what it wrote before it writes more; a write alone comes after the holds given
  // before it, as it may name the same file.
  if (held == nullptr || held->Full()) dbe->SettleHeld();
  if (!dbe->TakesChanges()) return false;
  try {
    bool sync_failed = false;
    const bool written = WriteLinesAtomic(file, lines, &sync_failed, held);
    dbe->Synced(!sync_failed);
    return written;
  } catch (const std::exception&) {
    return false;
  }
}

// Empty when there is no table definition, which covers an object never created or read.
String TdbeObject::GetFileName() const {
  const TdbeTableDef* def = GetTableDef();
  return def != nullptr ? dbe->ObjectFileName(def->TypeName, ObjectID) : String();
}

// Null without an engine or with a negative index; every method that checks this result covers
// both cases.
TdbeTableDef* TdbeObject::GetTableDef() const {
  return dbe != nullptr && TableIndex >= 0 ? dbe->TableDefs.GetTableDef(TableIndex) : nullptr;
}

String TdbeObject::GetObjectType() const {
  const TdbeTableDef* def = GetTableDef();
  return def != nullptr ? def->TypeName : String();
}

// Both overloads match through the shared where evaluator in native mode.
bool TdbeObject::Where(const TdbeSqlWhere& l_SqlWhere) const {
  return RecordMatches(*this, l_SqlWhere, kWhereNative);
}

bool TdbeObject::Where(const String& l_Filter) const { return RecordMatches(*this, l_Filter, kWhereNative); }

// ---------------------------------------------------------------------------------------------
// Life cycle

bool TdbeObject::Edit() {
  // The loaded row is copied into the edit row, so fields left untouched are written back as they
  // were read. The lock flag is set even when there is no engine to lock with.
  if (dbe != nullptr) dbe->LockServerObjectOpen(ObjectID);
  LockedOnDAS = true;
  Fields_ = Fields;
  Mode = 1;
  return true;
}

// Returns to read mode. The edit row is kept as it is, and the lock is closed only if Edit set the
// flag.
bool TdbeObject::Abort() {
  Mode = 3;
  if (LockedOnDAS && dbe != nullptr) dbe->LockServerObjectClose(ObjectID);
  return true;
}

// The edit row is rebuilt from each field's value as Get_ returns it for that field's own name,
// under a new id in new-object mode, so the next Update writes a copy.
bool TdbeObject::Clone() {
  Mode = 2;
  ObjectID = NewObjectID();
  const TdbeTableDef* def = GetTableDef();
  Fields_.assign(def != nullptr ? def->Fields.size() : 0, String());
  for (size_t i = 0; i < Fields_.size(); ++i) Fields_[i] = Get_(def->Fields[i].Name, String());
  return true;
}

// The copy is created in another engine's table of the same type name. It returns the copy's id or
// empty, and with l_SaveID the copy takes this object's id instead of its fresh one.
String TdbeObject::Clone(TDatabaseEngine* l_dbe, bool l_SaveID) {
  const TdbeTableDef* def = GetTableDef();
  if (l_dbe == nullptr || def == nullptr) return String();
  std::unique_ptr<TdbeObject> copy = l_dbe->CreateObject(def->TypeName);
  if (copy->GetTableDef() == nullptr) return String();  // the target has no such table
  for (const TdbeTableField& field : def->Fields) copy->Replace_(field.Name, Get_(field.Name, String()));
  if (l_SaveID) copy->SetObjectID(ObjectID);
  return copy->Update();
}

// Only edit (1) and new (2) modes write. A new object also stores its id as the text of its
// ObjectID field. The result is the id, or empty when the write fails.
String TdbeObject::Update() {
  if (Mode != 1 && Mode != 2) {
    SetLastDbeErrorCode(kErrNotInEditMode);
    return String();
  }
  if (Mode == 2) {
    if (ObjectID.empty()) ObjectID = NewObjectID();
    SetText(u"ObjectID", ObjectID);
  }
  return WriteObjectFile() ? ObjectID : String();
}

// Moves the edit row into the loaded row without writing. The returned id is fresh and is not
// given to the object.
String TdbeObject::UpdateTemp() {
  Fields = Fields_;
  return NewObjectID();
}

// Deletes by the same "id@type" entry form the object lists use. An exception is reported as
// kErrDeleteFailed.
bool TdbeObject::Delete() {
  if (dbe == nullptr || GetTableDef() == nullptr) return false;
  try {
    return dbe->ObjectDelete(ObjectID + u"@" + GetObjectType());
  } catch (const std::exception&) {
    SetLastDbeErrorCode(kErrDeleteFailed);
    return false;
  }
}

// An index past the end removes the last value: with 3 fields, index 9 erases the third. Only the
// loaded row changes, so its positions no longer line up with the edit row. The result is false
// even after erasing.
bool TdbeObject::DelField(int32_t l_Index) {
  if (l_Index < 0 || Fields.empty()) return false;
  const size_t at = std::min(static_cast<size_t>(l_Index), Fields.size() - 1);
  Fields.erase(Fields.begin() + static_cast<std::ptrdiff_t>(at));
  return false;
}

// An index past the end appends. As with DelField, only the loaded row changes and the result is
// false.
bool TdbeObject::InsField(int32_t l_Index) {
  if (l_Index < 0) return false;
  const size_t at = std::min(static_cast<size_t>(l_Index), Fields.size());
  Fields.insert(Fields.begin() + static_cast<std::ptrdiff_t>(at), String());
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool TdbeObject::Replace_(const String& l_FieldName, const String& l_Value) {
  // Only the edit row is written, so loaded values stay as read until Update.
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? def->GetIndex(l_FieldName) : -1;
  // Edit values exist only after CreateObject, Edit or Clone; an object only read refuses.
  if (index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  Fields_[static_cast<size_t>(index)] = l_Value;
  return true;
}

bool TdbeObject::SetValue(const String& l_FieldName, const String& l_Value) {
  return StoreValueWord(*this, l_FieldName, l_Value);
}
// Each typed setter tags its value in its own form and stores it through Replace_, failing
// wherever Replace_ fails.
bool TdbeObject::SetText(const String& n, const String& v) { return Replace_(n, TaggedText(v)); }
bool TdbeObject::SetFloat(const String& n, double v) { return Replace_(n, TaggedFloat(v)); }
bool TdbeObject::SetInt(const String& n, int32_t v) { return Replace_(n, TaggedInt(v)); }
bool TdbeObject::SetBool(const String& n, bool v) { return Replace_(n, TaggedBool(v)); }
bool TdbeObject::SetTime(const String& n, TDateTime v) { return Replace_(n, TaggedTime(v)); }
bool TdbeObject::SetDate(const String& n, TDateTime v) { return Replace_(n, TaggedDate(v)); }
bool TdbeObject::SetDateTime(const String& n, TDateTime v) { return Replace_(n, TaggedDateTime(v)); }
bool TdbeObject::SetFile(const String& n, const String& f, int32_t l_Flags) {
  return Replace_(n, TaggedFile(f, l_Flags));
}

String TdbeObject::SetObjectID(const String& l_ObjectID) { return AssignObjectID(*this, l_ObjectID); }

// ---------------------------------------------------------------------------------------------
// Reading

String TdbeObject::Get_(const String& l_FeldName, const String& l_Default) const {
  // OBJECTID and OBJECTTYPE are matched in any case before table fields, so a table field of
  // either name cannot be read here. The "!" form reads the edit row. A field beyond that row's
  // size reads as empty, not as the default.
  const TFieldNameForm form = SplitFieldName(l_FeldName);
  const String& name = form.Name;
  const String& key = form.Key;
  const bool edit = form.Edit;
  const bool hasKey = form.HasKey;
  const String upper = UpperCase(name);
  if (upper == u"OBJECTID") return TaggedText(ObjectID);
  if (upper == u"OBJECTTYPE") return TaggedText(GetObjectType());
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? def->GetIndex(name) : -1;
  if (index < 0) return l_Default;
  const std::vector<String>& values = edit ? Fields_ : Fields;
  const String value =
      static_cast<size_t>(index) < values.size() ? values[static_cast<size_t>(index)] : String();
  if (!hasKey) return value;
  if (value.empty()) return l_Default;
  // The value's first character is its tag and is skipped. Each line's start is uppercased before
  // comparison, so it matches only a key in capitals. A tab or '=' must follow the key: key "SIZE"
  // on "size\t4" gives "4" as tagged text, while a line equal to the key alone is skipped.
  for (const String& line : TextLines(value.substr(1))) {
    const String head = UpperCase(line.substr(0, key.size()));
    if (line.size() <= key.size() || head != key) continue;
    const char16_t after = line[key.size()];
    if (after == u'\t' || after == u'=') return TaggedText(line.substr(key.size() + 1));
  }
  return l_Default;
}

// Typed getters pass an empty default to Get_, so an absent field reaches the conversion as empty
// and the conversion applies the getter's own default.
String TdbeObject::GetText(const String& n, const String& d) const {
  return ValueText(Get_(n, String()), d, false);
}
String TdbeObject::GetRawText(const String& n, const String& d) const {
  return ValueRawText(Get_(n, String()), d);
}
double TdbeObject::GetFloat(const String& n, double d) const {
  return ValueFloat(Get_(n, String()), d, false);
}
double TdbeObject::GetAnsiFloat(const String& n, double d) const {
  return ValueAnsiFloat(Get_(n, String()), d, false);
}
int32_t TdbeObject::GetInt(const String& n, int32_t d) const { return ValueInt(Get_(n, String()), d, false); }
bool TdbeObject::GetBool(const String& n, bool d) const { return ValueBool(Get_(n, String()), d); }
TDateTime TdbeObject::GetTime(const String& n, TDateTime d) const { return ValueTime(Get_(n, String()), d); }
TDateTime TdbeObject::GetDate(const String& n, TDateTime d) const {
  return ValueDate(Get_(n, String()), d, false);
}
TDateTime TdbeObject::GetDateTime(const String& n, TDateTime d) const {
  return ValueDateTime(Get_(n, String()), d);
}

// An unknown field gives "[4]" plus the default, and an empty value gives "[4]". Otherwise the tag
// character's code is written in brackets before the rest, and the whole is hex-escaped: tag 1
// with "abc" gives EscapeHex("[1]abc").
String TdbeObject::GetDumpField(const String& l_FeldName, const String& l_Default) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(l_FeldName) < 0) return u"[4]" + l_Default;
  const String v = Get_(l_FeldName, String());
  if (v.empty()) return u"[4]";
  return EscapeHex(u"[" + IntToStrSafe(v[0]) + u"]" + v.substr(1));
}

int32_t TdbeObject::GetType(const String& l_FeldName) const { return FieldTypeOf(GetTableDef(), l_FeldName); }

// The sort key is built with '|' as its separator. The default argument is not used.
String TdbeObject::GetSortValue(const String& l_FeldName, const String&) const {
  return BuildSortValue(*this, l_FeldName, u'|');
}

String TdbeObject::ChangeAttributes(const String& l_string) const { return FillAttributes(*this, l_string); }

}  // namespace nebix::filefolder
