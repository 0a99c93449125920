// Field access of the cloud engine's records: the name forms ("!" for the edit value, ".key" for
// one line of a multi-line text, "ObjectType"), the typed readers with their conversions, the
// sort key, the dump form, the template filler, and the typed writers with the changed flag that
// decides what an update sends. The binary family keeps its value in DataBin. Depends on
// lib_nebixcloud.h, foundation/ (texts, numbers, dates, debug log) and model/ (table definitions,
// type families).
#include <charconv>
#include <cmath>

#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"

namespace nebix::cloud {

struct TdbeObject::Resolved {
  const TData* Entry = nullptr;
  const TdbeTableField* Field = nullptr;
  int32_t Index = -1;
  String Key;
  bool HasKey = false;
  bool Edit = false;
  String Name;  // without "!" and key
};

namespace {

// The value of the first line that starts with the key and a tab or "="; false when none.
bool KeyLookup(const String& l_Text, const String& l_Key, String& l_Result) {
  size_t start = 0;
  while (start <= l_Text.size()) {
    size_t end = l_Text.find_first_of(u"\r\n", start);
    if (end == String::npos) end = l_Text.size();
    const String line = l_Text.substr(start, end - start);
    for (const char16_t* sep : {u"\t", u"="}) {
      if (PosText(l_Key + sep, line) == 1) {
        l_Result = TextAfter(sep, line);
        return true;
      }
    }
    if (end >= l_Text.size()) break;
    start = end + 1;
    if (l_Text[end] == u'\r' && start < l_Text.size() && l_Text[start] == u'\n') ++start;
  }
  return false;
}

// The text slot of a field's family: DataBin for the binary family, DataStr for the others.
const String& Slot(const TData& l_Data, const TdbeTableField& l_Field) {
  return l_Field.VarFam == kVarFamBinary ? l_Data.DataBin : l_Data.DataStr;
}
String& Slot(TData& l_Data, const TdbeTableField& l_Field) {
  return l_Field.VarFam == kVarFamBinary ? l_Data.DataBin : l_Data.DataStr;
}

double ConvertF(const String& l_Text, double l_Default) {
  if (l_Text.empty()) return l_Default;
  if (IsFloatStr(l_Text) || IsInt64Str(l_Text)) return StrToFloatSafe(l_Text, 0);
  if (IsDecimalStr(l_Text)) return StrToFloatDot(l_Text, 0);
  return l_Default;
}

int64_t ConvertI(const String& l_Text, int64_t l_Default) {
  int64_t result = l_Default;
  if (IsInt64Str(l_Text)) result = StrToIntSafe(l_Text);
  if (IsFloatStr(l_Text)) result = static_cast<int64_t>(StrToFloatSafe(l_Text, 0));
  if (IsDecimalStr(l_Text)) result = static_cast<int64_t>(StrToFloatDot(l_Text, 0));
  return result;
}

// A whole number of the 64-bit range: blanks, sign, decimal digits, or hex digits after "$",
// "x" or "0x"; nothing after the digits.
bool ParseInt64(const String& l_Text, int64_t& l_Value) {
  size_t i = 0;
  while (i < l_Text.size() && l_Text[i] == u' ') ++i;
  bool negative = false;
  if (i < l_Text.size() && (l_Text[i] == u'+' || l_Text[i] == u'-')) negative = l_Text[i++] == u'-';
  int base = 10;
  if (i < l_Text.size() && l_Text[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < l_Text.size() && l_Text[i] == u'0' && (l_Text[i + 1] == u'x' || l_Text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  } else if (i < l_Text.size() && (l_Text[i] == u'x' || l_Text[i] == u'X')) {
    base = 16;
    ++i;
  }
  if (i >= l_Text.size()) return false;
  std::string digits;
  for (; i < l_Text.size(); ++i) {
    if (l_Text[i] > 0x7F) return false;
    digits += static_cast<char>(l_Text[i]);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (base == 10 && value > (negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return false;
  l_Value = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// A text for a float field: the system's number format first; a number written with "." reads the
// same whatever the regional decimal separator, so "5.5" is never stored as 0.
bool ReadFloatText(const String& l_Text, double& l_Value) {
  if (IsFloatStr(l_Text)) {
    l_Value = StrToFloatSafe(l_Text, 0);
    return true;
  }
  if (IsInt64Str(l_Text) || IsDecimalStr(l_Text)) {
    l_Value = StrToFloatDot(l_Text, 0);
    return true;
  }
  return false;
}

}  // namespace

namespace {

int32_t FieldIndex(const TdbeTableDef& l_Def, const String& l_Name) {
  size_t begin = 0;
  size_t end = l_Name.size();
  while (begin < end && l_Name[begin] <= u' ') ++begin;
  while (end > begin && l_Name[end - 1] <= u' ') --end;
  if (begin < end && l_Name[begin] == u'!') ++begin;
  for (size_t i = begin; i < end; ++i) {
    if (l_Name[i] == u'.') {
      end = i;
      break;
    }
  }
  const size_t length = end - begin;
  for (size_t f = 0; f < l_Def.Fields.size(); ++f) {
    const String& upper = l_Def.Fields[f].NameU;
    if (upper.size() != length) continue;
    bool same = true;
    for (size_t i = 0; i < length && same; ++i) {
      char16_t c = l_Name[begin + i];
      if (c == upper[i]) continue;
      if (c > 0x7F) return l_Def.GetIndex(l_Name);  // the system's own upper case decides
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      same = c == upper[i];
    }
    if (same) return static_cast<int32_t>(f);
  }
  return -1;
}

bool IsObjectType(const String& l_Name) {
  static const char16_t kWord[] = u"OBJECTTYPE";
  if (l_Name.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    char16_t c = l_Name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != kWord[i]) return false;
  }
  return true;
}

}  // namespace

// The conversion of date and time texts for the text writers.
String TimeText(const String& l_Text, int32_t l_SourceType, int32_t l_TargetType) {
  if (l_SourceType != kVarTypeVarchar ||
      (l_TargetType != kVarTypeTime && l_TargetType != kVarTypeDate && l_TargetType != kVarTypeDateTime))
    return l_Text;
  TDateTime v = 0;
  if (IsDateTimeStr(l_Text)) {
    v = StrToDateTimeSafe(l_Text, -1);
  } else if (IsDateStr(l_Text)) {
    v = StrToDateSafe(l_Text, -1);
  } else if (HasTimeValue(l_Text)) {
    v = StrToTimeOrNow(l_Text);
  } else {
    return l_Text;
  }
  if (l_TargetType == kVarTypeDate) return IntToStrSafe(DateToDays(v));
  if (l_TargetType == kVarTypeTime) return FloatToStrSafe(TimeFraction(v));
  return FloatToStrSafe(v);
}

const TdbeTableField* TdbeObject::FieldAt(int32_t l_Index) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || l_Index < 0 || l_Index >= def->Count()) return nullptr;
  return &def->Fields[static_cast<size_t>(l_Index)];
}

bool TdbeObject::Resolve(const String& l_FeldName, Resolved& l_R) const {
  String name = l_FeldName;
  if (!name.empty() && name[0] == u'!') {
    l_R.Edit = true;
    name.erase(0, 1);
  }
  const size_t dot = name.find(u'.');
  if (dot != String::npos) {
    l_R.Key = UpperTrim(name.substr(dot + 1));
    l_R.HasKey = true;
    name.resize(dot);
  }
  l_R.Name = std::move(name);
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr) return false;
  l_R.Index = FieldIndex(*def, l_R.Name);
  if (l_R.Index < 0) return false;
  const std::vector<TData>& values = l_R.Edit ? Fields_ : Fields;
  if (static_cast<size_t>(l_R.Index) >= values.size()) return false;
  l_R.Field = &def->Fields[static_cast<size_t>(l_R.Index)];
  l_R.Entry = &values[static_cast<size_t>(l_R.Index)];
  return true;
}

// ---------------------------------------------------------------------------------------------
// Readers

String TdbeObject::GetText(const String& l_FeldName, const String& l_Default) const {
  Resolved r;
  const bool found = Resolve(l_FeldName, r);
  if (IsObjectType(r.Name)) return GetObjectType();
  if (!found) return l_Default;
  const TData& d = *r.Entry;
  switch (r.Field->VarType) {
    case kVarTypeDate:
      return d.DataInt > 1 ? DateToStrSafe(static_cast<TDateTime>(d.DataInt)) : String();
    case kVarTypeTime:
      return TimeToStrSafe(d.DataFloat);
    case kVarTypeDateTime:
      return d.DataFloat > 1 ? DateTimeToStrSafe(d.DataFloat, 0) : String();
    default:
      break;
  }
  String text;
  switch (r.Field->VarFam) {
    case kVarFamWhole:
      text = IntToStrSafe(d.DataInt);
      break;
    case kVarFamFraction:
      text = FloatToStrSafe(d.DataFloat);
      break;
    default:
      text = Slot(d, *r.Field);
      if (r.HasKey) {
        String value;
        return KeyLookup(text, r.Key, value) ? value : l_Default;
      }
      break;
  }
  return text;
}

String TdbeObject::GetRawText(const String& l_FeldName, const String& l_Default) const {
  Resolved r;
  const bool found = Resolve(l_FeldName, r);
  if (IsObjectType(r.Name)) return GetObjectType();
  if (!found) return l_Default;
  const TData& d = *r.Entry;
  switch (r.Field->VarType) {
    case kVarTypeDate:
      return IntToStrSafe(d.DataInt);
    case kVarTypeTime:
    case kVarTypeDateTime:
      return FloatToStrDot(d.DataFloat);
    default:
      break;
  }
  switch (r.Field->VarFam) {
    case kVarFamWhole:
      return IntToStrSafe(d.DataInt);
    case kVarFamFraction:
      return FloatToStrDot(d.DataFloat);
    default:
      return GetText(l_FeldName, l_Default);
  }
}

String TdbeObject::GetRawText(const String& l_FeldName, const String& l_Default, bool l_AsUTC) const {
  Resolved r;
  if (l_AsUTC && Resolve(l_FeldName, r) && !IsObjectType(r.Name) && r.Field->VarType == kVarTypeDateTime)
    return FloatToStrDot(LocalToUtc(r.Entry->DataFloat));
  return GetRawText(l_FeldName, l_Default);
}

double TdbeObject::GetFloat(const String& l_FeldName, double l_Default) const {
  Resolved r;
  if (!Resolve(l_FeldName, r)) return l_Default;
  const TData& d = *r.Entry;
  switch (r.Field->VarFam) {
    case kVarFamWhole:
      return static_cast<double>(d.DataInt);
    case kVarFamFraction:
      return d.DataFloat;
    default: {
      String text = Slot(d, *r.Field);
      String value;
      if (r.HasKey && r.Field->VarFam == kVarFamText && KeyLookup(text, r.Key, value)) text = value;
      return ConvertF(text, l_Default);
    }
  }
}

int64_t TdbeObject::GetInt(const String& l_FeldName, int64_t l_Default) const {
  Resolved r;
  if (!Resolve(l_FeldName, r)) return l_Default;
  const TData& d = *r.Entry;
  switch (r.Field->VarFam) {
    case kVarFamWhole:
      return d.DataInt;
    case kVarFamFraction:
      return static_cast<int64_t>(d.DataFloat);
    default: {
      String text = Slot(d, *r.Field);
      String value;
      if (r.HasKey && r.Field->VarFam == kVarFamText && KeyLookup(text, r.Key, value)) text = value;
      return ConvertI(text, l_Default);
    }
  }
}

bool TdbeObject::GetBool(const String& l_FeldName, bool l_Default) const {
  Resolved r;
  if (!Resolve(l_FeldName, r)) return l_Default;
  const TData& d = *r.Entry;
  switch (r.Field->VarFam) {
    case kVarFamWhole:
      return d.DataInt != 0;
    case kVarFamFraction:
      return std::nearbyint(d.DataFloat) != 0;
    default: {
      String text = Slot(d, *r.Field);
      String value;
      if (r.HasKey && r.Field->VarFam == kVarFamText && KeyLookup(text, r.Key, value)) text = value;
      return StrIsTrue(text);
    }
  }
}

TDateTime TdbeObject::GetTime(const String& l_FeldName, TDateTime l_Default) const {
  return TimeFraction(GetFloat(l_FeldName, l_Default));
}

int32_t TdbeObject::GetIntTime(const String& l_FeldName, int32_t l_Default) const {
  return UtcToLocalMinutes(static_cast<int32_t>(GetInt(l_FeldName, l_Default)));
}

TDateTime TdbeObject::GetDate(const String& l_FeldName, TDateTime l_Default) const {
  const double value = GetFloat(l_FeldName, l_Default);
  return value == 0 ? l_Default : std::trunc(value + 1e-7);
}

TDateTime TdbeObject::GetDateTime(const String& l_FeldName, TDateTime l_Default) const {
  const double value = GetFloat(l_FeldName, l_Default);
  return value == 0 ? l_Default : value;
}

String TdbeObject::GetSortValue(const String& l_FeldName, const String&) const {
  String key;
  String rest = l_FeldName;
  while (!rest.empty()) {
    const String part = CutToken(u"/", rest);
    const size_t n = part.size();
    if (n >= 2 && part.compare(n - 2, 2, u":I") == 0) {
      key += FormatFloatTrim(static_cast<double>(GetInt(part.substr(0, n - 2), 0)), 0, 14, false);
    } else if (n >= 2 && part.compare(n - 2, 2, u":F") == 0) {
      key += FormatFloatTrim(GetFloat(part.substr(0, n - 2), 0), 3, 14, false);
    } else {
      String text = GetText(part, String());
      if (text.size() == 10 && text[2] == u'.' && text[5] == u'.')
        text = text.substr(6, 4) + text.substr(3, 2) + text.substr(0, 2);
      key += text;
    }
    key += u' ';
  }
  return key;
}

String TdbeObject::GetDumpField(const String& l_FeldName, const String& l_Default) const {
  Resolved r;
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || def->GetIndex(l_FeldName) < 0) return u"[4]" + l_Default;
  // The dump reads the loaded values, whatever the name form.
  r.Index = def->GetIndex(l_FeldName);
  if (static_cast<size_t>(r.Index) >= Fields.size()) return u"[4]" + l_Default;
  const TData& d = Fields[static_cast<size_t>(r.Index)];
  const int32_t type = def->Fields[static_cast<size_t>(r.Index)].VarType;
  String text;
  switch (type) {
    case kVarTypeInteger:
    case kVarTypeBoolean:
      text = u"[" + IntToStrSafe(type) + u"]" + IntToStrSafe(d.DataInt);
      break;
    case kVarTypeFloat:
    case kVarTypeDecimal:
      text = u"[3]" + FloatToStrDot(d.DataFloat);
      break;
    case kVarTypeTime:
    case kVarTypeDateTime:
      text = u"[" + IntToStrSafe(type) + u"]" + FloatToStrDot(d.DataFloat);
      break;
    case kVarTypeDate:
      text = u"[6]" + IntToStrSafe(d.DataInt);
      break;
    case kVarTypeVarchar:
    case kVarTypeSqlVarchar:
    case kVarTypeTinyText:
    case kVarTypeText:
    case kVarTypeMediumText:
    case kVarTypeLongText:
      text = u"[4]" + d.DataStr;
      break;
    case kVarTypeBin:
      text = u"[9]" + d.DataBin;
      break;
    case kVarTypeFile:
      text = u"[16]" + d.DataStr;
      break;
    case kVarTypeTinyBlob:
    case kVarTypeBlob:
    case kVarTypeMediumBlob:
    case kVarTypeLongBlob:
      text = u"[55]" + d.DataBin;
      break;
    default:
      text = u"[1]" + GetText(l_FeldName, l_Default);
      break;
  }
  return EscapeHex(text);
}

String TdbeObject::ChangeAttributes(const String& l_string) const {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr) return l_string;
  String result = l_string;
  for (const TdbeTableField& field : def->Fields)
    result = StrReplaceAll(result, u"[" + field.Name + u"]", GetText(field.Name, String()), false);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Writers

void TdbeObject::Recompute(int32_t l_Index) {
  const TdbeTableField* field = FieldAt(l_Index);
  const size_t i = static_cast<size_t>(l_Index);
  if (field == nullptr || i >= Fields_.size()) return;
  TData& edit = Fields_[i];
  static const TData kEmpty;
  const TData& loaded = i < Fields.size() ? Fields[i] : kEmpty;
  switch (field->VarFam) {
    case kVarFamWhole:
      edit.HasData = edit.DataInt != loaded.DataInt;
      break;
    case kVarFamFraction:
      edit.HasData = std::fabs(edit.DataFloat - loaded.DataFloat) > 1e-9;
      break;
    default:
      edit.HasData = Slot(edit, *field) != Slot(loaded, *field);
      break;
  }
}

namespace {

void ConversionWarning(const char16_t* l_Tag, const char16_t* l_What, const String& l_Type,
                       const TdbeTableField& l_Field, const String& l_Value) {
  if (!DebugLogActive()) return;
  DebugWarning(l_Tag,
               String(l_What) + l_Type + u"." + l_Field.Name + u"(" + VarTypeToName(l_Field.VarType) + u")" +
                   u" | " + u"Wert: " + l_Value,
               4);
}

}  // namespace

bool TdbeObject::SetText(const String& l_FieldName, const String& l_Value) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? FieldIndex(*def, l_FieldName) : -1;
  if (index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
  String value = TimeText(l_Value, kVarTypeVarchar, field.VarType);
  TData& edit = Fields_[static_cast<size_t>(index)];
  switch (field.VarFam) {
    case kVarFamWhole: {
      if (IsBoolStr(value)) value = StrIsTrue(value) ? u"1" : u"0";
      int64_t number = 0;
      if (ParseInt64(value, number)) {
        edit.DataInt = number;
      } else if (IsTimeStr(value)) {
        edit.DataInt = TimeStrToMinutes(value);
      } else {
        if (!TrimAtNull(value).empty())
          ConversionWarning(u"NEBIX:ReplaceText_1", u"Int-Konvertierungsfehler in ", def->TypeName, field,
                            value);
        edit.DataInt = 0;
      }
      break;
    }
    case kVarFamFraction: {
      double number = 0;
      if (!ReadFloatText(value, number) && !TrimAtNull(value).empty())
        ConversionWarning(u"NEBIX:ReplaceText_2", u"Float-Konvertierungsfehler in ", def->TypeName, field,
                          value);
      edit.DataFloat = number;
      break;
    }
    default:
      Slot(edit, field) = value;
      break;
  }
  Recompute(index);
  return true;
}

bool TdbeObject::SetFloat(const String& l_FieldName, double l_Value) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? FieldIndex(*def, l_FieldName) : -1;
  if (index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
  TData& edit = Fields_[static_cast<size_t>(index)];
  switch (field.VarFam) {
    case kVarFamWhole:
      edit.DataInt = static_cast<int64_t>(std::nearbyint(l_Value));
      if (std::fabs(l_Value - std::trunc(l_Value)) > 1e-8)
        ConversionWarning(u"NEBIX:ReplaceFloat_", u"FloatToInt-Konvertierungsfehler in ", def->TypeName,
                          field, FloatToStrSafe(l_Value));
      break;
    case kVarFamFraction:
      edit.DataFloat = l_Value;
      break;
    default:
      Slot(edit, field) = FloatToStrSafe(l_Value);
      break;
  }
  Recompute(index);
  return true;
}

bool TdbeObject::SetInt(const String& l_FieldName, int64_t l_Value) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? FieldIndex(*def, l_FieldName) : -1;
  if (index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  TData& edit = Fields_[static_cast<size_t>(index)];
  const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
  switch (field.VarFam) {
    case kVarFamWhole:
      edit.DataInt = l_Value;
      break;
    case kVarFamFraction:
      edit.DataFloat = static_cast<double>(l_Value);
      break;
    default:
      Slot(edit, field) = IntToStrSafe(l_Value);
      break;
  }
  Recompute(index);
  return true;
}

bool TdbeObject::SetBool(const String& l_FieldName, bool l_Value) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? FieldIndex(*def, l_FieldName) : -1;
  if (index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  TData& edit = Fields_[static_cast<size_t>(index)];
  const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
  switch (field.VarFam) {
    case kVarFamWhole:
      edit.DataInt = l_Value ? 1 : 0;
      break;
    case kVarFamFraction:
      edit.DataFloat = l_Value ? 1 : 0;
      break;
    default:
      Slot(edit, field) = BoolToDigit(l_Value);
      break;
  }
  Recompute(index);
  return true;
}

bool TdbeObject::SetFile(const String& l_FieldName, const String& l_FileName, int32_t) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? FieldIndex(*def, l_FieldName) : -1;
  if (index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  if (def->Fields[static_cast<size_t>(index)].VarFam == kVarFamBinary) {
    Fields_[static_cast<size_t>(index)].DataBin = l_FileName;
    Recompute(index);
  }
  return true;
}

bool TdbeObject::SetTime(const String& l_FieldName, TDateTime l_Value) {
  return SetFloat(l_FieldName, TimeFraction(l_Value));
}
bool TdbeObject::SetDate(const String& l_FieldName, TDateTime l_Value) {
  return SetFloat(l_FieldName, std::trunc(l_Value));
}
bool TdbeObject::SetDateTime(const String& l_FieldName, TDateTime l_Value) {
  return SetFloat(l_FieldName, l_Value);
}

bool TdbeObject::SetIntTime(const String& l_Fieldname, const String& l_DateFieldForOverflow,
                            int32_t l_Value) {
  int32_t v = LocalToUtcMinutes(l_Value);
  const TdbeTableDef* def = GetTableDef();
  const bool has_date =
      !l_DateFieldForOverflow.empty() && def != nullptr && def->Exists(l_DateFieldForOverflow);
  if (has_date && v != 99999999) {
    const int64_t date = GetInt(u"!" + l_DateFieldForOverflow, -1);
    if (v >= 1440 && date > 0) {
      SetInt(l_DateFieldForOverflow, date + 1);
      v -= 1440;
    } else if (v < 0 && v >= -1440 && date > 1) {
      SetInt(l_DateFieldForOverflow, date - 1);
      v += 1440;
    }
  }
  return SetInt(l_Fieldname, v);
}

bool TdbeObject::SetValue(const String& l_FieldName, const String& l_Value) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? FieldIndex(*def, l_FieldName) : -1;
  if (index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
  switch (field.VarType) {
    case kVarTypeDate:
    case kVarTypeTime:
    case kVarTypeDateTime: {
      double v = 0;
      if (field.VarType == kVarTypeDate) v = StrToDateSafe(l_Value, 0);
      if (field.VarType == kVarTypeTime) v = TimeFraction(StrToDateTimeSafe(l_Value, 0));
      if (field.VarType == kVarTypeDateTime) v = StrToDateTimeSafe(l_Value, 0);
      SetFloat(l_FieldName, v);
      Fields_[static_cast<size_t>(index)].HasData = true;
      return true;
    }
    default:
      break;
  }
  switch (field.VarFam) {
    case kVarFamWhole: {
      // A whole number beyond 32 bits is stored as the 64-bit number it is.
      int64_t number = 0;
      if (ParseInt64(l_Value, number)) {
        SetInt(l_FieldName, number);
      } else {
        SetText(l_FieldName, l_Value);
      }
      break;
    }
    case kVarFamFraction:
      if (IsFloatStr(l_Value)) {
        SetFloat(l_FieldName, StrToFloatSafe(l_Value, 0));
      } else {
        SetText(l_FieldName, l_Value);
      }
      break;
    default:
      SetText(l_FieldName, l_Value);
      break;
  }
  Recompute(index);
  return true;
}

}  // namespace nebix::cloud
