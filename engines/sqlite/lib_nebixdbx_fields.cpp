// Field access of the SQLite engine's objects: the shared readers and writers of
// model/lib_recordfields.h over the engine's entries (every family's text in DataStr), and what is
// the engine's own: the raw text with UTC date-times, the typed-value form ("variant") of a field,
// and the date as whole days. Depends on lib_nebixdbx.h, foundation/ (texts, numbers, dates) and
// model/ (table definitions, type families, the shared field access).
#include <climits>
#include <cmath>

#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_string.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_recordfields.h"

namespace nebix::sqlite {

namespace {

using TObjectFields = TRecordFields<TdbeObject, TSharedTextSlot>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers

String TdbeObject::GetText(const String& l_FeldName, const String& l_Default) const {
  return TObjectFields::GetText(*this, l_FeldName, l_Default);
}

// Resolves the name once and answers by the field's type, returning raw stored values rather than
// the shared text form. Only date-time fields are affected by l_AsUTC.
String TdbeObject::GetRawText(const String& l_FeldName, const String& l_Default, bool l_AsUTC) const {
  TObjectFields::Resolved r;
  const bool found = TObjectFields::Resolve(*this, l_FeldName, r);
  // The type-name check comes before the found check, so the object's type is returned even when
  // the name resolves to no field.
  if (IsObjectTypeName(r.Name)) return GetObjectType();
  if (!found) return l_Default;
  const TData& d = *r.Entry;
  switch (r.Field->VarType) {
    case kVarTypeDate:
      // A date is held as whole days in DataInt, so a stored 45000 reads as "45000".
      return IntToStrSafe(d.DataInt);
    case kVarTypeTime:
      return FloatToStrDot(d.DataFloat);
    case kVarTypeDateTime:
      // The stored value is local time; LocalToUtc is applied only on request, and the result is
      // still a plain number with a dot.
      return FloatToStrDot(l_AsUTC ? LocalToUtc(d.DataFloat) : d.DataFloat);
    default:
      // Every other type falls back to the shared text reader, which resolves the name a second
      // time.
      return GetText(l_FeldName, l_Default);
  }
}

// Builds a one-character type code followed by the value text taken from the slot of the field's
// family. For example, a whole-number field holding 42 gives its type character, then "42".
// ReplaceVariant_ reads this form back.
String TdbeObject::GetVariant_(const String& l_FeldName, const String& l_Default) const {
  TObjectFields::Resolved r;
  const bool found = TObjectFields::Resolve(*this, l_FeldName, r);
  if (IsObjectTypeName(r.Name)) return GetObjectType();
  if (!found) return l_Default;
  const TData& d = *r.Entry;
  // The field's VarType code is stored as a single char16_t, so the first character always carries
  // the type. Families other than the four below yield l_Default.
  const String type(1, static_cast<char16_t>(r.Field->VarType));
  switch (r.Field->VarFam) {
    case kVarFamText:
    case kVarFamBinary:
      return type + d.DataStr;
    case kVarFamWhole:
      return type + IntToStrSafe(d.DataInt);
    case kVarFamFraction:
      return type + FloatToStrDot(d.DataFloat);
    default:
      return l_Default;
  }
}

double TdbeObject::GetFloat(const String& l_FeldName, double l_Default) const {
  return TObjectFields::GetFloat(*this, l_FeldName, l_Default);
}

int64_t TdbeObject::GetInt(const String& l_FeldName, int64_t l_Default) const {
  return TObjectFields::GetInt(*this, l_FeldName, l_Default);
}

bool TdbeObject::GetBool(const String& l_FeldName, bool l_Default) const {
  return TObjectFields::GetBool(*this, l_FeldName, l_Default);
}

TDateTime TdbeObject::GetTime(const String& l_FeldName, TDateTime l_Default) const {
  return TObjectFields::GetTime(*this, l_FeldName, l_Default);
}

int32_t TdbeObject::GetIntTime(const String& l_FeldName, int32_t l_Default) const {
  return TObjectFields::GetIntTime(*this, l_FeldName, l_Default);
}

// A date is a whole number of days here; a value under one day reads as none.
TDateTime TdbeObject::GetDate(const String& l_FeldName, TDateTime l_Default) const {
  // When the field is missing, l_Default itself passes through DateToDays. A zero result still
  // returns l_Default unchanged, not its day count.
  const int32_t days = DateToDays(GetFloat(l_FeldName, l_Default));
  return days == 0 ? l_Default : days;
}

TDateTime TdbeObject::GetDateTime(const String& l_FeldName, TDateTime l_Default) const {
  return TObjectFields::GetDateTime(*this, l_FeldName, l_Default);
}

// The second parameter is ignored; the sort value depends on the field alone.
String TdbeObject::GetSortValue(const String& l_FeldName, const String&) const {
  return TObjectFields::GetSortValue(*this, l_FeldName);
}

String TdbeObject::GetDumpField(const String& l_FeldName, const String& l_Default) const {
  return TObjectFields::GetDumpField(*this, l_FeldName, l_Default);
}

String TdbeObject::ChangeAttributes(const String& l_string) const { return FillAttributes(*this, l_string); }

// ---------------------------------------------------------------------------------------------
// Writers

void TdbeObject::Recompute(int32_t l_Index) { TObjectFields::Recompute(*this, l_Index); }

bool TdbeObject::SetText(const String& l_FieldName, const String& l_Value) {
  return TObjectFields::SetText(*this, l_FieldName, l_Value);
}

// Takes the GetVariant_ form: the first character is the source type, the rest is the value. The
// value is converted to the target field's family and written straight into the field's entry.
bool TdbeObject::ReplaceVariant_(const String& l_FieldName, const String& l_Value) {
  const TdbeTableDef* def = GetTableDef();
  const int32_t index = def != nullptr ? FastFieldIndex(*def, l_FieldName) : -1;
  // Fails without writing if there is no table definition or unknown field. It also refuses a
  // value of fewer than two characters, so a bare type character cannot write an empty value.
  if (l_Value.size() < 2 || index < 0 || static_cast<size_t>(index) >= Fields_.size()) return false;
  const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
  const int32_t source = l_Value[0];
  const int32_t source_family = VarTypeFamily(source);
  // The value text, without its type character, passes through FieldTimeText with the source and
  // target types before any parsing.
  const String value = FieldTimeText(l_Value.substr(1), source, field.VarType);
  TData& edit = Fields_[static_cast<size_t>(index)];
  const bool from_float = source_family == kVarFamFraction;
  switch (field.VarFam) {
    case kVarFamWhole:
      // A fractional source is parsed as a float, then the cast truncates toward zero ("3.7"
      // becomes 3). Any other source is read by StrToIntSafe, then replaced by ParseWholeNumber's
      // result when that parse succeeds.
      edit.DataInt = from_float ? static_cast<int64_t>(StrToFloatDot(value, 0)) : StrToIntSafe(value);
      if (!from_float) {
        int64_t number = 0;
        if (ParseWholeNumber(value, number)) edit.DataInt = number;
      }
      break;
    case kVarFamFraction:
      // A whole-number source is read as an integer and widened to double. Anything else is parsed
      // as a float, with 0 when it fails.
      edit.DataFloat = source_family == kVarFamWhole ? StrToIntSafe(value) : StrToFloatDot(value, 0);
      break;
    default:
      // Text-like targets keep the text as given. A fractional source is reparsed and reformatted,
      // so the stored text has FloatToStrDot's form.
      edit.DataStr = from_float ? FloatToStrDot(StrToFloatDot(value, 0)) : value;
      break;
  }
  // Reached only after a write; every refused case returns before Fields_ is touched.
  Recompute(index);
  return true;
}

bool TdbeObject::SetFloat(const String& l_FieldName, double l_Value) {
  return TObjectFields::SetFloat(*this, l_FieldName, l_Value);
}

bool TdbeObject::SetInt(const String& l_FieldName, int64_t l_Value) {
  return TObjectFields::SetInt(*this, l_FieldName, l_Value);
}

bool TdbeObject::SetBool(const String& l_FieldName, bool l_Value) {
  return TObjectFields::SetBool(*this, l_FieldName, l_Value);
}

// The third parameter is ignored.
bool TdbeObject::SetFile(const String& l_FieldName, const String& l_FileName, int32_t) {
  return TObjectFields::SetFile(*this, l_FieldName, l_FileName);
}

bool TdbeObject::SetTime(const String& l_FieldName, TDateTime l_Value) {
  // Only the TimeFraction of the value is stored, as a float.
  return SetFloat(l_FieldName, TimeFraction(l_Value));
}
// A date is stored as whole days; a whole day number as it is (DateToDays would move a day before
// 30 December 1899 by one).
bool TdbeObject::SetDate(const String& l_FieldName, TDateTime l_Value) {
  // The INT32_MAX bound keeps the cast in range: -2.0 is stored as -2, while -2.5 goes through
  // DateToDays.
  const bool whole = l_Value == std::trunc(l_Value) && std::fabs(l_Value) <= INT32_MAX;
  return SetInt(l_FieldName, whole ? static_cast<int64_t>(l_Value) : DateToDays(l_Value));
}
bool TdbeObject::SetDateTime(const String& l_FieldName, TDateTime l_Value) {
  // Stored as given, in local time; GetRawText converts to UTC only on read.
  return SetFloat(l_FieldName, l_Value);
}

bool TdbeObject::SetIntTime(const String& l_Fieldname, const String& l_DateFieldForOverflow,
                            int32_t l_Value) {
  return TObjectFields::SetIntTime(*this, l_Fieldname, l_DateFieldForOverflow, l_Value);
}

bool TdbeObject::SetValue(const String& l_FieldName, const String& l_Value) {
  return TObjectFields::SetValue(*this, l_FieldName, l_Value);
}

}  // namespace nebix::sqlite
