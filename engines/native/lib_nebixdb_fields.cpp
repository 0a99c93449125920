// Loading native objects and their field access: the engine's read cache, the checked
// unscrambling and splitting of a record into its values, the raw reader with the system's
// field-name syntax ("!" edit buffer, OBJECTID, OBJECTTYPE, "field.key"), the typed getters with
// their conversions, the dump form, sort keys, text templates, the setters and the where
// evaluation over an object ("." as decimal separator). Depends on lib_nebixdb.h, foundation
// (texts, numbers, dates), model (the shared where evaluator) and platform (files).
#include <cmath>
#include <cstring>
#include <limits>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_where.h"

namespace nebix::native {

using namespace detail;
namespace L = layout;

// The zero bytes a field's edit buffer keeps behind its value.
constexpr size_t kFieldDataSlack = 5;

// ---------------------------------------------------------------------------------------------
// Read cache

// Reads at most this far behind the end of the previous record still count as a walk through
// the file (a record's trailer, a short stored file or an edited record lie between neighbours).
constexpr int64_t kSequentialGap = L::kReadCacheSize / 4;

void TDatabaseEngine::ReadThroughCache(int64_t l_StartPos, int64_t l_Length, TBytes& l_Data,
                                       int64_t& l_Read) {
  l_Read = 0;
  if (l_StartPos < 0 || l_Length <= 0 || !FitsFormat(l_StartPos, l_Length)) {
    l_Data.clear();
    return;
  }
  CheckDBOpen();
  std::shared_ptr<platform::File> file = FileHandle();
  if (l_Length <= L::kReadCacheSize) {
    std::lock_guard<std::mutex> guard(dbCacheMutex);
    const int64_t previousEnd = dbCacheNext;
    dbCacheNext = l_StartPos + l_Length;
    const bool inWindow =
        l_StartPos >= dbCacheStart && l_StartPos + l_Length - 1 <= int64_t{dbCacheStart} + dbCacheLength - 5;
    // The window pays off only for a walk through neighbouring records; a record met out of
    // order (a lookup, a sorted list) is read on its own, without copying a whole window.
    const bool walking =
        previousEnd >= 0 && l_StartPos >= previousEnd && l_StartPos - previousEnd <= kSequentialGap;
    if (!inWindow && walking) {
      size_t got = 0;
      if (!file || !file->ReadAt(static_cast<uint64_t>(l_StartPos), dbCache->data(), L::kReadCacheSize, &got))
        got = 0;
      dbCacheStart = static_cast<int32_t>(l_StartPos);
      dbCacheLength = static_cast<int32_t>(got);
    }
    if (l_StartPos >= dbCacheStart &&
        l_StartPos + l_Length - 1 <= int64_t{dbCacheStart} + dbCacheLength - 3) {
      if (l_Data.size() < static_cast<size_t>(l_Length)) l_Data.resize(static_cast<size_t>(l_Length));
      std::memcpy(l_Data.data(), dbCache->data() + (l_StartPos - dbCacheStart),
                  static_cast<size_t>(l_Length));
      l_Read = l_Length;
      return;
    }
  }
  // Longer than the window, out of order, or near the end of the file: read directly.
  if (l_Data.size() != static_cast<size_t>(l_Length)) l_Data.resize(static_cast<size_t>(l_Length));
  size_t got = 0;
  if (!file || !file->ReadAt(static_cast<uint64_t>(l_StartPos), l_Data.data(), l_Data.size(), &got)) got = 0;
  l_Data.resize(got);
  l_Read = static_cast<int64_t>(got);
}

void TdbeObject::Blockread_Cache(int32_t l_StartPos, int32_t l_Length, int64_t& l_Read) {
  if (dbe == nullptr) {
    l_Read = 0;
    return;
  }
  dbe->ReadThroughCache(l_StartPos, l_Length, Data, l_Read);
}

// ---------------------------------------------------------------------------------------------
// Loading

namespace {

// Splits the plain record in the first l_Length bytes of the object's Data into its values and
// reads the parent and child lines; false when the record is damaged.
bool SplitRecord(TdbeObject& l_Object, int64_t l_Length) {
  const TBytes& data = l_Object.Data;
  const int64_t n = GetI64(data.data() + L::kRecordCountOffset);
  if (n < 0 || n > (l_Length - L::kRecordLengthsOffset) / 8) return false;
  // The fields of an object loaded before are reused: only their edit buffers are emptied.
  l_Object.Fields.resize(static_cast<size_t>(n));
  int64_t at = L::kRecordLengthsOffset + 8 * n;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t len = GetI64(data.data() + L::kRecordLengthsOffset + 8 * i);
    if (len < 0 || len > l_Length - at) return false;
    TdbeObjectField& field = l_Object.Fields[static_cast<size_t>(i)];
    field.StartPos = static_cast<int32_t>(at);
    field.Len = static_cast<int32_t>(len);
    field.Data.clear();
    field.DataLen = 0;
    at += len;
  }
  l_Object.Parent.clear();
  l_Object.Child.clear();
  if (const TdbeTableDef* def = l_Object.GetTableDef()) {
    if (def->sysParentIndex >= 0) {
      const TStringList lines =
          SplitLines(l_Object.GetText(def->Fields[static_cast<size_t>(def->sysParentIndex)].Name, String()));
      l_Object.Parent.assign(lines.begin(), lines.end());
    }
    if (def->sysChildIndex >= 0) {
      const TStringList lines =
          SplitLines(l_Object.GetText(def->Fields[static_cast<size_t>(def->sysChildIndex)].Name, String()));
      l_Object.Child.assign(lines.begin(), lines.end());
    }
  }
  return true;
}

}  // namespace

bool TdbeObject::GetObject(TDatabaseEngine* l_dbe, const TdbePageItem& l_Item) {
  dbe = l_dbe;
  dbePageItem = l_Item;
  Mode = 3;
  TableIndex = static_cast<int32_t>(l_Item.TableIndex);
  auto damaged = [&](const char16_t* l_Why) {
    DebugError(u"GetObject", String(l_Why) + u": " + l_Item.ObjectID, 3);
    Data.clear();
    Fields.clear();
    return false;
  };
  if (l_dbe == nullptr) return damaged(u"no database");
  // A slot item read from the file is checked before its record is allocated or read.
  const int64_t length = l_Item.Laenge;
  if (l_Item.StartPos <= 0 || length < L::kRecordLengthsOffset || !FitsFormat(l_Item.StartPos, length)) {
    return damaged(u"slot item out of range");
  }
  l_dbe->CheckDBOpen();
  // The remembered size serves; only a record that seems to lie beyond it makes us ask the file
  // (another process may have appended it since we last looked).
  int64_t fileSize = l_dbe->KnownFileSize();
  if (fileSize < 0 || l_Item.StartPos + length > fileSize) fileSize = l_dbe->RevalidateFileState();
  if (fileSize < 0 || l_Item.StartPos + length > fileSize)
    return damaged(u"record beyond the end of the file");

  if (length > static_cast<int64_t>(Data.size())) Data.assign(static_cast<size_t>(length), 0);
  int64_t got = 0;
  Blockread_Cache(static_cast<int32_t>(l_Item.StartPos), static_cast<int32_t>(length), got);
  if (got < length || static_cast<int64_t>(Data.size()) < length) return damaged(u"record not read");
  if (!UnscrambleRecord(Data.data(), length, l_dbe->dbProtection)) return damaged(u"bad key start");
  if (!SplitRecord(*this, length)) return damaged(u"bad value count or length");
  return true;
}

bool TdbeObject::GetObject(TDatabaseEngine* l_dbe, const TdbePageItem& l_Item, const uint8_t* l_Plain,
                           int64_t l_Length) {
  dbe = l_dbe;
  dbePageItem = l_Item;
  Mode = 3;
  TableIndex = static_cast<int32_t>(l_Item.TableIndex);
  if (l_Plain == nullptr || l_Length < L::kRecordLengthsOffset) {
    Data.clear();
    Fields.clear();
    return false;
  }
  Data.assign(l_Plain, l_Plain + l_Length);
  if (!SplitRecord(*this, l_Length)) {
    Data.clear();
    Fields.clear();
    return false;
  }
  return true;
}

bool TdbeObject::GetObject(TDatabaseEngine*, const String&) { return false; }

// ---------------------------------------------------------------------------------------------
// Raw values

namespace {

// A raw value split into its kind and payload; the payload is read with zero padding, so a short
// (damaged) value never reads past its end.
struct Value {
  bool Present = false;  // the value has at least its tag byte
  int Kind = 0;          // tag AND 15
  TBytes Raw;

  int32_t Int() const { return GetI32(Padded(4).data()); }
  double Float() const { return GetF64(Padded(8).data()); }
  uint8_t Byte() const { return Raw.size() > 1 ? Raw[1] : 0; }
  String Text() const { return BytesToText(Raw, 1); }

 private:
  TBytes Padded(size_t l_Bytes) const {
    TBytes p(l_Bytes, 0);
    for (size_t i = 0; i < l_Bytes && i + 1 < Raw.size(); ++i) p[i] = Raw[i + 1];
    return p;
  }
};

Value ReadValue(const TdbeObject& l_Object, const String& l_FeldName) {
  Value v;
  l_Object.Get_(l_FeldName, v.Raw);
  v.Present = !v.Raw.empty();
  v.Kind = v.Present ? (v.Raw[0] & 15) : 0;
  return v;
}

bool IsTextKind(int l_Kind) { return l_Kind == 1 || l_Kind == 4 || l_Kind == 9; }

// Whole part of a double as a 32-bit integer; values outside the range wrap like a 64-bit
// truncation cut to 32 bits, and NaN gives 0.
int32_t TruncToInt32(double l_Value) {
  if (!std::isfinite(l_Value) || std::fabs(l_Value) >= 9.2e18) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(std::trunc(l_Value)));
}

double Fraction(double l_Value) { return l_Value - std::trunc(l_Value); }

TBytes TaggedText(const String& l_Text) {
  // With room for the zeros a field keeps behind its value (Replace_).
  TBytes raw;
  raw.reserve(1 + 2 * l_Text.size() + kFieldDataSlack);
  raw.resize(1 + 2 * l_Text.size());
  raw[0] = L::kTagText;
  PutText(raw.data() + 1, l_Text.data(), l_Text.size());
  return raw;
}

// The two pseudo-fields that every record answers, named in any case.
enum class TPseudoField { kNone, kObjectID, kObjectType };

TPseudoField PseudoFieldOf(const String& l_Name) {
  // Only names of their length are compared, so an ordinary name costs no upper-case copy.
  if (l_Name.size() != 8 && l_Name.size() != 10) return TPseudoField::kNone;
  const String upper = UpperCase(l_Name);
  if (upper == u"OBJECTID") return TPseudoField::kObjectID;
  if (upper == u"OBJECTTYPE") return TPseudoField::kObjectType;
  return TPseudoField::kNone;
}

// The value as text the way GetText reads it, for the "field.key" syntax.
String ValueAsText(const TBytes& l_Raw) {
  if (l_Raw.empty()) return String();
  Value v;
  v.Raw = l_Raw;
  v.Present = true;
  v.Kind = l_Raw[0] & 15;
  switch (v.Kind) {
    case 1:
    case 4:
    case 9:
      return v.Text();
    case 2:
      return IntToStrSafe(v.Int());
    case 3:
      return FloatToStrSafe(v.Float());
    case 5:
      return TimeToStrSafe(v.Float());
    case 6:
      return v.Float() > 1 ? DateToStrSafe(v.Float()) : String();
    case 7:
      return v.Float() > 1 ? DateTimeToStrSafe(v.Float(), 0) : String();
    case 8:
      return v.Byte() != 0 ? u"1" : u"0";
    default:
      return String();
  }
}

}  // namespace

int32_t TdbeObject::Get_(const String& l_FeldName, TBytes& l_Result) const {
  l_Result.clear();
  // The plain field name (the common case) is used as given, without a copy.
  const bool fromBuffer = !l_FeldName.empty() && l_FeldName[0] == u'!';
  const size_t dot = l_FeldName.find(u'.');
  const bool hasKey = dot != String::npos;
  String cut;
  if (fromBuffer || hasKey) {
    const size_t from = fromBuffer ? 1 : 0;
    cut = l_FeldName.substr(from, hasKey ? dot - from : String::npos);
  }
  const String& name = fromBuffer || hasKey ? cut : l_FeldName;
  String key;
  if (hasKey) key = UpperCase(Trim(l_FeldName.substr(dot + 1)));
  switch (PseudoFieldOf(name)) {
    case TPseudoField::kObjectID:
      l_Result = TaggedText(dbePageItem.ObjectID);
      return 0;
    case TPseudoField::kObjectType:
      l_Result = TaggedText(dbePageItem.RecordType);
      return 0;
    case TPseudoField::kNone:
      break;
  }
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? def->GetIndex(name) : -1;
  if (index < 0 || index >= static_cast<int32_t>(Fields.size())) return 0;
  const TdbeObjectField& field = Fields[static_cast<size_t>(index)];
  if (fromBuffer) {
    if (field.DataLen > 0 && field.Data.size() >= static_cast<size_t>(field.DataLen)) {
      l_Result.assign(field.Data.begin(), field.Data.begin() + field.DataLen);
    }
  } else if (field.Len > 0 && field.StartPos >= 0 &&
             static_cast<size_t>(field.StartPos) + static_cast<size_t>(field.Len) <= Data.size()) {
    l_Result.assign(Data.begin() + field.StartPos, Data.begin() + field.StartPos + field.Len);
  }
  if (hasKey) {
    const String text = ValueAsText(l_Result);
    l_Result.clear();
    for (const String& line : SplitLines(text)) {
      const String upperLine = UpperCase(line);
      if (upperLine.compare(0, key.size(), key) != 0 || line.size() <= key.size()) continue;
      const char16_t sep = line[key.size()];
      if (sep != u'\t' && sep != u'=') continue;
      const size_t cut = line.find(sep == u'\t' ? u'\t' : u'=');
      l_Result = TaggedText(line.substr(cut + 1));
      break;
    }
  }
  return static_cast<int32_t>(l_Result.size());
}

bool TdbeObject::StoredValue(const String& l_FeldName, const uint8_t*& l_Value, size_t& l_Length) const {
  l_Value = nullptr;
  l_Length = 0;
  // The pseudo-fields, the edit buffer and keyed reads take the general way.
  if (l_FeldName.empty() || l_FeldName[0] == u'!' || PseudoFieldOf(l_FeldName) != TPseudoField::kNone ||
      l_FeldName.find(u'.') != String::npos) {
    return false;
  }
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? def->GetIndex(l_FeldName) : -1;
  if (index < 0 || index >= static_cast<int32_t>(Fields.size())) return true;
  const TdbeObjectField& field = Fields[static_cast<size_t>(index)];
  if (field.Len > 0 && field.StartPos >= 0 &&
      static_cast<size_t>(field.StartPos) + static_cast<size_t>(field.Len) <= Data.size()) {
    l_Value = Data.data() + field.StartPos;
    l_Length = static_cast<size_t>(field.Len);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Typed getters

String TdbeObject::GetText(const String& l_FeldName, const String& l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  switch (v.Kind) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return ValueAsText(v.Raw);
    default:
      return l_Default;
  }
}

String TdbeObject::GetRawText(const String& l_FeldName, const String& l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  switch (v.Kind) {
    case 1:
    case 4:
    case 9:
      return v.Text();
    case 2:
      return IntToStrSafe(v.Int());
    case 3:
    case 7:
      return FloatToStrDot(v.Float());
    case 5:
      return FloatToStrDot(Fraction(v.Float()));
    case 6:
      return IntToStrSafe(static_cast<int64_t>(std::trunc(std::isfinite(v.Float()) ? v.Float() : 0)));
    case 8:
      return v.Byte() != 0 ? u"1" : u"0";
    default:
      return l_Default;
  }
}

double TdbeObject::GetFloat(const String& l_FeldName, double l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  switch (v.Kind) {
    case 1:
    case 9:
      return StrToFloatSafe(v.Text(), 0);
    case 2:
      return v.Int();
    case 3:
    case 5:
    case 6:
    case 7:
      return v.Float();
    case 4: {
      const String text = v.Text();
      if (IsFloatStr(text) || IsInt64Str(text)) return StrToFloatSafe(text, l_Default);
      if (IsDecimalStr(text)) return StrToFloatDot(text, l_Default);
      return l_Default;
    }
    case 8:
      return v.Byte() == 1 ? 1 : 0;
    default:
      return l_Default;
  }
}

double TdbeObject::GetAnsiFloat(const String& l_FeldName, double l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  switch (v.Kind) {
    case 1:
    case 9:
      return StrToFloatSafe(v.Text(), 0);
    case 2:
      return v.Int();
    case 3:
    case 5:
    case 6:
    case 7:
      return v.Float();
    case 4: {
      const String text = v.Text();
      return text.empty() ? 0 : StrToFloatSafe(ToLocalDecimal(text), 0);
    }
    case 8:
      return v.Byte() == 1 ? 1 : 0;
    default:
      return l_Default;
  }
}

int32_t TdbeObject::GetInt(const String& l_FeldName, int32_t l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  switch (v.Kind) {
    case 1:
    case 9:
      return StrToIntSafe(v.Text());
    case 2:
      return v.Int();
    case 3:
    case 6:
    case 7:
      return TruncToInt32(v.Float());
    case 4: {
      const String text = v.Text();
      if (IsInt64Str(text)) return StrToIntSafe(text);
      if (IsDecimalStr(text)) return TruncToInt32(StrToFloatDot(text, 0));
      if (IsFloatStr(text)) return TruncToInt32(StrToFloatSafe(text, 0));
      return l_Default;
    }
    case 5:
      return 0;
    case 8:
      return v.Byte() == 1 ? 1 : 0;
    default:
      return l_Default;
  }
}

bool TdbeObject::GetBool(const String& l_FeldName, bool l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  switch (v.Kind) {
    case 1:
    case 4:
    case 9:
      return StrIsTrue(v.Text());
    case 2:
      return v.Int() != 0;
    case 3: {
      const double d = v.Float();
      return !(d > -0.0001 && d < 0.0001);
    }
    case 8:
      return v.Byte() != 0;
    default:
      return l_Default;
  }
}

TDateTime TdbeObject::GetTime(const String& l_FeldName, TDateTime l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  switch (v.Kind) {
    case 3:
    case 5:
    case 7:
      return v.Float();
    case 4: {
      const String text = v.Text();
      double t;
      if (ParseLocaleTime(text, t)) return t;
      if (IsDecimalStr(text)) return Fraction(StrToFloatDot(text, 0));
      if (IsFloatStr(text)) return Fraction(StrToFloatSafe(text, 0));
      return l_Default;
    }
    default:
      return l_Default;
  }
}

TDateTime TdbeObject::GetDate(const String& l_FeldName, TDateTime l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  double result = l_Default;
  switch (v.Kind) {
    case 2:
      result = v.Int();
      break;
    case 3:
    case 6:
    case 7:
      result = v.Float();
      break;
    case 4: {
      const String text = v.Text();
      double d;
      if (ParseLocaleDate(text, d)) {
        result = d;
      } else if (IsDecimalStr(text)) {
        result = StrToFloatDot(text, 0);
      } else if (IsFloatStr(text)) {
        result = StrToFloatSafe(text, 0);
      }
      break;
    }
    default:
      break;
  }
  return std::isfinite(result) ? std::trunc(result) : result;
}

TDateTime TdbeObject::GetDateTime(const String& l_FeldName, TDateTime l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return l_Default;
  switch (v.Kind) {
    case 2:
      return v.Int();
    case 3:
    case 5:
    case 6:
    case 7:
      return v.Float();
    case 4: {
      const String text = v.Text();
      double d;
      if (ParseLocaleDateTime(text, d)) return d;
      if (IsInt64Str(text)) return StrToIntSafe(text);
      if (IsDecimalStr(text)) return StrToFloatDot(text, 0);
      if (IsFloatStr(text)) return StrToFloatSafe(text, 0);
      return l_Default;
    }
    default:
      return l_Default;
  }
}

bool TdbeObject::GetFile(const String& l_FeldName, const String&) const {
  const Value v = ReadValue(*this, l_FeldName);
  return v.Present && IsTextKind(v.Kind);
}

int32_t TdbeObject::GetType(const String& l_FeldName) const { return ReadValue(*this, l_FeldName).Kind; }

String TdbeObject::GetDumpField(const String& l_FeldName, const String& l_Default) const {
  const Value v = ReadValue(*this, l_FeldName);
  if (!v.Present) return u"[4]" + l_Default;
  String text = u"[" + IntToStrSafe(v.Kind) + u"]";
  switch (v.Kind) {
    case 1:
    case 4:
    case 9:
      text += v.Text();
      break;
    case 2:
      text += IntToStrSafe(v.Int());
      break;
    case 3:
    case 5:
    case 6:
    case 7:
      text += FloatToStrDot(v.Float());
      break;
    case 8:
      text += v.Byte() == 1 ? u"1" : u"0";
      break;
    default:
      text += u"[1]" + l_Default;
      break;
  }
  return EscapeHex(text);
}

String TdbeObject::GetSortValue(const String& l_FeldName, const String&) const {
  return BuildSortValue(*this, l_FeldName, u'/');
}

String TdbeObject::ChangeAttributes(const String& l_string) const { return FillAttributes(*this, l_string); }

// ---------------------------------------------------------------------------------------------
// Setters

bool TdbeObject::Replace_(const String& l_FieldName, const TBytes& l_Value) {
  TBytes copy;
  copy.reserve(l_Value.size() + kFieldDataSlack);
  copy.assign(l_Value.begin(), l_Value.end());
  return Replace_(l_FieldName, std::move(copy));
}

bool TdbeObject::Replace_(const String& l_FieldName, TBytes&& l_Value) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? def->GetIndex(l_FieldName) : -1;
  if (index < 0) return false;
  // A record written before the table grew holds fewer values than the table has fields.
  if (static_cast<size_t>(index) >= Fields.size()) Fields.resize(static_cast<size_t>(index) + 1);
  TdbeObjectField& field = Fields[static_cast<size_t>(index)];
  // An empty value is stored as an empty text. The value's bytes become the field's, zeros behind.
  if (l_Value.empty()) l_Value.push_back(L::kTagText);
  const size_t size = l_Value.size();
  l_Value.resize(size + kFieldDataSlack, 0);
  field.Data = std::move(l_Value);
  field.DataLen = static_cast<int32_t>(size);
  return true;
}

namespace {

TBytes TaggedDouble(uint8_t l_Tag, double l_Value) {
  TBytes raw;
  raw.reserve(9 + kFieldDataSlack);
  raw.resize(9);
  raw[0] = l_Tag;
  PutF64(raw.data() + 1, l_Value);
  return raw;
}

}  // namespace

bool TdbeObject::SetText(const String& l_FieldName, const String& l_Value) {
  return Replace_(l_FieldName, TaggedText(l_Value));
}

bool TdbeObject::SetFloat(const String& l_FieldName, double l_Value) {
  return Replace_(l_FieldName, TaggedDouble(L::kTagFloat, l_Value));
}

bool TdbeObject::SetInt(const String& l_FieldName, int32_t l_Value) {
  TBytes raw;
  raw.reserve(5 + kFieldDataSlack);
  raw.resize(5);
  raw[0] = L::kTagInteger;
  PutI32(raw.data() + 1, l_Value);
  return Replace_(l_FieldName, std::move(raw));
}

bool TdbeObject::SetBool(const String& l_FieldName, bool l_Value) {
  return Replace_(l_FieldName, TBytes{L::kTagBoolean, static_cast<uint8_t>(l_Value ? 1 : 0)});
}

bool TdbeObject::SetTime(const String& l_FieldName, TDateTime l_Value) {
  return Replace_(l_FieldName, TaggedDouble(L::kTagTime, Fraction(l_Value)));
}

bool TdbeObject::SetDate(const String& l_FieldName, TDateTime l_Value) {
  return Replace_(l_FieldName, TaggedDouble(L::kTagDate, std::trunc(l_Value)));
}

bool TdbeObject::SetDateTime(const String& l_FieldName, TDateTime l_Value) {
  return Replace_(l_FieldName, TaggedDouble(L::kTagDateTime, l_Value));
}

bool TdbeObject::SetFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags) {
  TBytes raw(5 + 2 * l_FileName.size());
  raw[0] = L::kTagFile;
  PutI32(raw.data() + 1, l_Flags);
  PutText(raw.data() + 5, l_FileName.data(), l_FileName.size());
  return Replace_(l_FieldName, raw);
}

bool TdbeObject::SetValue(const String& l_FieldName, const String& l_Value) {
  return StoreValueWord(*this, l_FieldName, l_Value);
}

// ---------------------------------------------------------------------------------------------
// Where (the reader is NativeWhereReader of lib_nebixdb_internal.h)

void NativeWhereReader::GetText(const String& l_FeldName, String& l_Result) {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (object_.StoredValue(l_FeldName, value, length)) {
    if (length == 0) {
      l_Result.clear();
      return;
    }
    const int kind = value[0] & 15;
    if (kind == 1 || kind == 4 || kind == 9) {
      // A text is read straight from the record's bytes into the caller's buffer, as GetText
      // reads it: an odd last byte is a unit of its own, and blanks at the end are cut.
      const size_t units = (length - 1) / 2;
      l_Result.resize(units + (length - 1) % 2);
      for (size_t i = 0; i < units; ++i)
        l_Result[i] = static_cast<char16_t>(value[1 + 2 * i] | (value[2 + 2 * i] << 8));
      if ((length - 1) % 2 != 0) l_Result[units] = value[length - 1];
      size_t end = l_Result.size();
      while (end > 0 && l_Result[end - 1] <= 0x20) --end;
      l_Result.resize(end);
      return;
    }
  }
  l_Result = object_.GetText(l_FeldName, String());
}

int64_t NativeWhereReader::GetInt(const String& l_FeldName, int64_t l_Default) {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (object_.StoredValue(l_FeldName, value, length) && length >= 5 && (value[0] & 15) == L::kTagInteger)
    return GetI32(value + 1);
  return object_.GetInt(l_FeldName, static_cast<int32_t>(l_Default));
}

double NativeWhereReader::GetFloat(const String& l_FeldName, double l_Default) {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (object_.StoredValue(l_FeldName, value, length) && length >= 9) {
    const int kind = value[0] & 15;
    if (kind == 3 || kind == 5 || kind == 6 || kind == 7) return GetF64(value + 1);
  }
  return object_.GetAnsiFloat(l_FeldName, l_Default);
}

double NativeWhereReader::GetDate(const String& l_FeldName, double l_Default) {
  return object_.GetDate(l_FeldName, l_Default);
}

bool TdbeObject::Where(const String& l_Filter) const {
  NativeWhereReader reader(*this);
  return EvaluateWhere(StringView(l_Filter), reader, kWhereNative) == TdbeWhereResult::Match;
}

bool TdbeObject::Where(const TdbeSqlWhere& l_SqlWhere) const {
  NativeWhereReader reader(*this);
  return EvaluateWhere(l_SqlWhere, reader, kWhereNative) == TdbeWhereResult::Match;
}

}  // namespace nebix::native
