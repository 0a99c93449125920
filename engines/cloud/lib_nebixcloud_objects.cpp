// Records of the cloud engine: their life cycle (new, load from a reply element or from the BIN
// object stream, edit, abort, save with "updateobject", delete, copy) and the where evaluator over
// their readers. Depends on lib_nebixcloud.h, foundation/ (XML model, texts, numbers, dates, debug
// log) and model/ (table definitions, result codes, object ids, the where evaluator).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "model/followed_structure.h"
#include "model/lib_recordfields.h"
#include "model/lib_where.h"

namespace nebix::cloud {

namespace {

// A whole number of the 64-bit range in decimal (blanks around it allowed).
bool ParseWhole(const String& l_Text, int64_t& l_Value) {
  // Only the space character is trimmed, so a tab makes the parse fail; a lone sign or an empty
  // text also fails, because no digit is left.
  size_t i = 0, end = l_Text.size();
  while (i < end && l_Text[i] == u' ') ++i;
  while (end > i && l_Text[end - 1] == u' ') --end;
  bool negative = false;
  if (i < end && (l_Text[i] == u'-' || l_Text[i] == u'+')) negative = l_Text[i++] == u'-';
  if (i >= end) return false;
  uint64_t value = 0;
  for (; i < end; ++i) {
    const char16_t c = l_Text[i];
    if (c < u'0' || c > u'9') return false;
    // Checked before the multiply, so the uint64 never wraps: any value above (UINT64_MAX-9)/10,
    // that is 1844674407370955160, would reach more than 1.8e19 after one more digit, which is
    // already past INT64_MAX, so no text that fits is refused by this guard.
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(c - u'0');
  }
  // The negative bound is 2^63, so "-9223372036854775808" is accepted: value 9223372036854775808
  // gives 0 - value in unsigned arithmetic, which is the bit pattern of INT64_MIN.
  if (value > (negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX))) return false;
  l_Value = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// An empty text counts as blank, so a missing or empty value loads as 0 with HasData still true.
bool Blank(const String& l_Text) {
  for (const char16_t c : l_Text) {
    if (c != u' ') return false;
  }
  return true;
}

// The name equals the field's upper-case name, ASCII letters compared without case.
bool SameName(const String& l_Name, const TdbeTableField& l_Field) {
  // Relies on NameU already being upper-case; ASCII letters are folded one by one, and the first
  // code unit above 0x7F switches to a full UpperCase of the whole name.
  const String& upper = l_Field.NameU;
  if (upper.size() != l_Name.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i) {
    char16_t c = l_Name[i];
    if (c == upper[i]) continue;
    if (c > 0x7F) return UpperCase(l_Name) == upper;
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

// One loaded entry from the value's text, by the field's family. An integer or float text that
// does not read leaves 0 and HasData false.
void LoadValue(const TdbeTableField& l_Field, const String* l_Text, TData& l_Entry) {
  // HasData is set first and cleared only by a number that does not read, so a blank or absent
  // number is 0 with data, while "12x" is 0 without data; binary and text families copy the text
  // as it stands, and an absent value becomes the empty text.
  l_Entry.HasData = true;
  static const String kEmpty;
  const String& text = l_Text != nullptr ? *l_Text : kEmpty;
  switch (l_Field.VarFam) {
    case kVarFamWhole: {
      l_Entry.DataInt = 0;
      if (Blank(text)) break;
      int64_t value = 0;
      if (ParseWhole(text, value)) {
        l_Entry.DataInt = value;
      } else {
        l_Entry.HasData = false;
      }
      break;
    }
    case kVarFamFraction: {
      l_Entry.DataFloat = 0;
      if (Blank(text)) break;
      const double nan = std::numeric_limits<double>::quiet_NaN();
      // NaN as the default shows that the dot reader failed; the text is then tried with
      // StrToFloatSafe, but only when IsFloatStr accepts it.
      double value = StrToFloatDot(text, nan);
      if (std::isnan(value) && IsFloatStr(text)) value = StrToFloatSafe(text, 0);
      // An infinite result is refused like a failed read: DataFloat stays 0 and HasData false.
      if (std::isnan(value) || !std::isfinite(value)) {
        l_Entry.HasData = false;
        break;
      }
      // Replies carry date-times in UTC; records keep them local.
      l_Entry.DataFloat = l_Field.VarType == kVarTypeDateTime ? UtcToLocal(value) : value;
      break;
    }
    case kVarFamBinary:
      l_Entry.DataBin = text;
      break;
    default:
      l_Entry.DataStr = text;
      break;
  }
}

// Little-endian 32-bit integer at the position, when 4 bytes are left.
bool ReadI32(const std::string& l_Bytes, size_t& l_Position, int32_t& l_Value) {
  // The bytes 05 00 00 00 read as 5; the first check keeps the size subtraction from wrapping when
  // the position is already past the end.
  if (l_Position > l_Bytes.size() || l_Bytes.size() - l_Position < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(l_Bytes.data() + l_Position);
  l_Value = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
  l_Position += 4;
  return true;
}

// l_Units UTF-16 code units at the position, when that many bytes are left.
bool ReadUnits(const std::string& l_Bytes, size_t& l_Position, int32_t l_Units, String& l_Text) {
  if (l_Units < 0) return false;
  const size_t bytes = static_cast<size_t>(l_Units) * 2;
  // On a short buffer l_Text is left untouched, since the resize comes after the check.
  if (l_Position > l_Bytes.size() || l_Bytes.size() - l_Position < bytes) return false;
  l_Text.resize(static_cast<size_t>(l_Units));
  const auto* p = reinterpret_cast<const unsigned char*>(l_Bytes.data() + l_Position);
  for (int32_t i = 0; i < l_Units; ++i)
    l_Text[static_cast<size_t>(i)] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  l_Position += bytes;
  return true;
}

}  // namespace

TdbeObject::TdbeObject() = default;

TdbeObject::~TdbeObject() = default;

TdbeTableDef* TdbeObject::GetTableDef() const {
  // TableIndex -1 and a missing engine both mean no table.
  return dbe != nullptr && TableIndex >= 0 ? dbe->TableDefs.GetTableDef(TableIndex) : nullptr;
}

String TdbeObject::GetObjectType() const {
  const TdbeTableDef* def = GetTableDef();
  return def != nullptr ? def->TypeName : String();
}

// Mode 2 marks a new record, which Update sends as "create"; an unknown type leaves TableIndex -1,
// records kErrNoTypeTable and returns false without a new id.
bool TdbeObject::CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName) {
  dbe = l_dbe;
  Mode = 2;
  TableIndex = l_dbe == nullptr ? -1 : l_dbe->TableIndexOf(l_TypeName);
  if (TableIndex < 0) {
    TableIndex = -1;
    NoteUnknownStructure();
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

// Each table field is loaded, present or not, so a field missing from the element becomes 0 or
// empty; the ObjectID is then read back from the loaded entries, and the record is left in Mode 3.
bool TdbeObject::SetDataXml(const TXmlNode& l_Dataset) {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr) return false;
  Fields.resize(def->Fields.size());
  for (size_t i = 0; i < def->Fields.size(); ++i) {
    const TdbeTableField& field = def->Fields[i];
    const bool present = l_Dataset.Exists(field.Name);
    const String text = present ? l_Dataset.GetText(field.Name, String()) : String();
    LoadValue(field, present ? &text : nullptr, Fields[i]);
  }
  // A field the other server has and the copy lacks (made there after opening).
  for (pugi::xml_attribute a = l_Dataset.Node.first_attribute(); a; a = a.next_attribute()) {
    const String name = Utf8ToString(a.name());
    if (name != u"objecttype" && def->GetIndex(name) < 0) {
      NoteUnknownStructure();
      break;
    }
  }
  ObjectID = GetText(u"ObjectID", String());
  Mode = 3;
  return true;
}

// Each pair is an int32 unit count, that many UTF-16 code units of name, then an int32 count and
// the value's units; a count of 0 closes the object.
bool TdbeObject::SetDataBytes(const std::string& l_Bytes, size_t& l_Position) {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr) return false;
  const size_t count = def->Fields.size();
  Fields.assign(count, TData());
  std::vector<bool> seen(count, false);
  size_t position = l_Position;
  size_t hint = 0;  // the server writes the fields in table order
  bool complete = false;
  String name, value;
  for (;;) {
    int32_t length = 0;
    if (!ReadI32(l_Bytes, position, length)) break;
    if (length == 0) {
      complete = true;
      break;
    }
    int32_t value_length = 0;
    if (!ReadUnits(l_Bytes, position, length, name) || !ReadI32(l_Bytes, position, value_length) ||
        !ReadUnits(l_Bytes, position, value_length, value))
      break;
    size_t index = count;
    // The search starts just after the last match: with 5 fields and a last match at 2, the order
    // is 3, 4, 0, 1, 2, so a stream in table order matches at the first try.
    for (size_t k = 0; k < count; ++k) {
      const size_t f = (hint + k) % count;
      if (SameName(name, def->Fields[f])) {
        index = f;
        break;
      }
    }
    // The hint is left as it was, so the next known field is still found at once.
    if (index == count) {
      NoteUnknownStructure();  // a field made on the other server after opening
      continue;
    }
    if (seen[index]) continue;  // given twice: the first wins
    seen[index] = true;
    hint = index + 1;
    LoadValue(def->Fields[index], &value, Fields[index]);
  }
  // The position stays where reading stopped, so on damaged bytes it may lie inside a pair; the
  // caller gets false through complete.
  l_Position = position;
  // Fields the stream did not name load as absent, giving 0 or empty.
  for (size_t i = 0; i < count; ++i) {
    if (!seen[i]) LoadValue(def->Fields[i], nullptr, Fields[i]);
  }
  ObjectID = GetText(u"ObjectID", String());
  Mode = 3;
  return complete;
}

// Nothing is touched unless the server lock is granted; Fields_ starts as a copy of the values
// with HasData false, so Update later sends only the entries a setter marks.
bool TdbeObject::Edit() {
  if (dbe == nullptr || !dbe->LockServerObjectOpen(ObjectID)) return false;
  LockedOnDAS = true;
  Fields_.resize(Fields.size());
  for (size_t i = 0; i < Fields.size(); ++i) {
    Fields_[i].ObjectType = Fields[i].ObjectType;
    Fields_[i].DataStr = Fields[i].DataStr;
    Fields_[i].DataBin = Fields[i].DataBin;
    Fields_[i].DataInt = Fields[i].DataInt;
    Fields_[i].DataFloat = Fields[i].DataFloat;
    Fields_[i].HasData = false;
    Fields_[i].Refused = false;
    Fields_[i].RefusedText.clear();
  }
  Mode = 1;
  return true;
}

// Returns true in every case; the server lock is released only when Edit took one.
bool TdbeObject::Abort() {
  Mode = 3;
  if (LockedOnDAS && dbe != nullptr) dbe->LockServerObjectClose(ObjectID);
  return true;
}

// Allowed only in Mode 1 (edit) or Mode 2 (create); any other mode records kErrNotInEditMode and
// returns empty.
String TdbeObject::Update() {
  if (Mode != 1 && Mode != 2) {
    SetLastDbeErrorCode(kErrNotInEditMode);
    if (DebugLogActive()) DebugWarning(u"OBJECT:Update", u"Object ist nicht im Editiermodus", 4);
    return String();
  }
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || dbe == nullptr) return String();
  // Setting the id through SetText marks its entry, so a new record sends its own id.
  if (Mode == 2) {
    if (ObjectID.empty()) ObjectID = NewObjectID();
    SetText(u"ObjectID", ObjectID);
  }
  std::unique_ptr<TXML> doc = dbe->NewCommand(u"updateobject");
  doc->ActiveNode->SetText(u"mode", Mode == 1 ? u"edit" : u"create");
  doc->ActiveNode->SetText(u"objectid", ObjectID);
  doc->ActiveNode->SetText(u"objecttype", def->TypeName);
  dbe->StampSession(*doc);
  doc->AddNode(u"OBJECT");
  for (size_t i = 0; i < Fields_.size() && i < def->Fields.size(); ++i) {
    const TData& edit = Fields_[i];
    // Only entries a setter marked, a file set, or a refused long number are sent.
    if (!edit.HasData && !edit.HasFile && !edit.Refused) continue;
    const String& name = def->Fields[i].Name;
    // A text this server does not read goes as it came: the other server answers for it, so a value
    // its kind refuses writes nothing there. The other server reads a date-time as its own local
    // time.
    const String raw = edit.Refused ? edit.RefusedText
                       : def->Fields[i].VarType == kVarTypeDateTime
                           ? FloatToStrDot(dbe->ToServerLocal(edit.DataFloat))
                           : GetRawText(u"!" + name, String());
    doc->ActiveNode->SetText(LowerCase(name), raw);
  }
  const int32_t rc = dbe->Transmit(doc, true, String());
  // A queued command has no reply yet, so the local id is returned; otherwise the id comes from a
  // RESULT whose value is 0, and any other answer gives empty.
  if (rc == kTransmitQueued) return ObjectID;
  if (rc != kTransmitReply || !doc) return String();
  auto result = doc->GetNodeDirect(u"RESULT");
  if (result && StrToIntSafe(result->GetText(u"value", u"0")) == 0)
    return result->GetText(u"objectid", String());
  return String();
}

// Copies the edit buffer into the values with no server call; the returned id is a fresh one, not
// ObjectID.
String TdbeObject::UpdateTemp() {
  for (size_t i = 0; i < Fields_.size() && i < Fields.size(); ++i) {
    Fields[i].DataStr = Fields_[i].DataStr;
    Fields[i].DataBin = Fields_[i].DataBin;
    Fields[i].DataInt = Fields_[i].DataInt;
    Fields[i].DataFloat = Fields_[i].DataFloat;
    Fields[i].HasData = Fields_[i].HasData;
  }
  return NewObjectID();
}

// The key is the id and the type joined by "@"; an exception from the engine becomes
// kErrDeleteFailed and false.
bool TdbeObject::Delete() {
  if (dbe == nullptr) return false;
  try {
    return dbe->ObjectDelete(ObjectID + u"@" + GetObjectType());
  } catch (...) {
    SetLastDbeErrorCode(kErrDeleteFailed);
    return false;
  }
}

// Turns this record into a new one in memory: a fresh id, Mode 2, and every copied entry marked,
// so the next Update sends all fields; without a table only the id and mode change.
bool TdbeObject::Clone() {
  const TdbeTableDef* def = GetTableDef();
  Mode = 2;
  ObjectID = NewObjectID();
  if (def == nullptr) return true;
  Fields_.resize(Fields.size());
  const size_t count = std::min(Fields.size(), static_cast<size_t>(def->Count()));
  for (size_t i = 0; i < count; ++i) {
    Fields_[i].DataStr = Fields[i].DataStr;
    Fields_[i].DataBin = Fields[i].DataBin;
    Fields_[i].DataInt = Fields[i].DataInt;
    Fields_[i].DataFloat = Fields[i].DataFloat;
    Fields_[i].HasData = true;
    Fields_[i].Refused = false;
    Fields_[i].RefusedText.clear();
  }
  return true;
}

// Fields are matched by name, and OBJECTID is skipped so the copy keeps its own new id unless
// l_SaveID is set; a field the source lacks stays unmarked and is not sent.
String TdbeObject::Clone(TDatabaseEngine* l_dbe, bool l_SaveID) {
  const TdbeTableDef* source = GetTableDef();
  if (l_dbe == nullptr || source == nullptr) return String();
  std::unique_ptr<TdbeObject> copy = l_dbe->CreateObject(GetObjectType());
  const TdbeTableDef* target = copy->GetTableDef();
  if (target == nullptr) return String();
  for (size_t i = 0; i < target->Fields.size() && i < copy->Fields_.size(); ++i) {
    const String& name = target->Fields[i].Name;
    if (SameTextTrim(name, u"OBJECTID")) continue;
    const int32_t j = source->GetIndex(name);
    if (j < 0 || static_cast<size_t>(j) >= Fields.size()) continue;
    const TData& from = Fields[static_cast<size_t>(j)];
    TData& to = copy->Fields_[i];
    to.DataStr = from.DataStr;
    to.DataBin = from.DataBin;
    to.DataInt = from.DataInt;
    to.DataFloat = from.DataFloat;
    to.HasData = true;
  }
  if (l_SaveID) copy->SetObjectID(ObjectID);
  return copy->Update();
}

bool TdbeObject::DelField(int32_t l_Index) {
  // Both vectors shift together so their indexes stay in step; an index out of range leaves a
  // vector as it was, and the result is always false.
  for (std::vector<TData>* values : {&Fields, &Fields_}) {
    if (l_Index >= 0 && static_cast<size_t>(l_Index) < values->size())
      values->erase(values->begin() + l_Index);
  }
  return false;
}

bool TdbeObject::InsField(int32_t l_Index) {
  // An index equal to the size appends an empty entry.
  for (std::vector<TData>* values : {&Fields, &Fields_}) {
    if (l_Index >= 0 && static_cast<size_t>(l_Index) <= values->size())
      values->insert(values->begin() + l_Index, TData());
  }
  return false;
}

// Both overloads evaluate the filter over this record's readers with kWhereSqlite.
bool TdbeObject::Where(const TdbeSqlWhere& l_SqlWhere) const {
  return RecordMatches(*this, l_SqlWhere, kWhereSqlite);
}

bool TdbeObject::Where(const String& l_Filter) const { return RecordMatches(*this, l_Filter, kWhereSqlite); }

String TdbeObject::SetObjectID(const String& l_ObjectID) { return AssignObjectID(*this, l_ObjectID); }

int32_t TdbeObject::GetType(const String& l_FeldName) const { return FieldTypeOf(GetTableDef(), l_FeldName); }

}  // namespace nebix::cloud
