// Field access of the cloud engine's records: the shared readers and writers of
// model/lib_recordfields.h over the engine's entries (the binary family keeps its value in
// DataBin), and what is the engine's own: the raw text that an update sends (numbers with "."),
// and the date as a truncated day number. Depends on lib_nebixcloud.h, foundation/ (texts, numbers,
// dates) and model/ (table definitions, type families, the shared field access).
#include <cmath>

#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_string.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_recordfields.h"

namespace nebix::cloud {

namespace {

using TObjectFields = TRecordFields<TdbeObject, TBinaryTextSlot>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers

String TdbeObject::GetText(const String& l_FeldName, const String& l_Default) const {
  return TObjectFields::GetText(*this, l_FeldName, l_Default);
}

String TdbeObject::GetRawText(const String& l_FeldName, const String& l_Default) const {
  TObjectFields::Resolved r;
  const bool found = TObjectFields::Resolve(*this, l_FeldName, r);
  if (IsObjectTypeName(r.Name)) return GetObjectType();
  if (!found) return l_Default;
  const TData& d = *r.Entry;
  switch (r.Field->VarType) {
    case kVarTypeDate:
      return IntToStrSafe(d.DataInt);
    case kVarTypeTime:
    case kVarTypeDateTime:
      return FloatToStrExact(d.DataFloat);
    default:
      break;
  }
  // Every digit: the other server stores what the client sent, not a rounded number.
  switch (r.Field->VarFam) {
    case kVarFamWhole:
      return IntToStrSafe(d.DataInt);
    case kVarFamFraction:
      return FloatToStrExact(d.DataFloat);
    default:
      return GetText(l_FeldName, l_Default);
  }
}

String TdbeObject::GetRawText(const String& l_FeldName, const String& l_Default, bool l_AsUTC) const {
  TObjectFields::Resolved r;
  if (l_AsUTC && TObjectFields::Resolve(*this, l_FeldName, r) && !IsObjectTypeName(r.Name) &&
      r.Field->VarType == kVarTypeDateTime)
    return FloatToStrDot(LocalToUtc(r.Entry->DataFloat));
  return GetRawText(l_FeldName, l_Default);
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

// A date is the day number of the value; only 0 reads as none.
TDateTime TdbeObject::GetDate(const String& l_FeldName, TDateTime l_Default) const {
  const double value = GetFloat(l_FeldName, l_Default);
  return value == 0 ? l_Default : std::trunc(value + 1e-7);
}

TDateTime TdbeObject::GetDateTime(const String& l_FeldName, TDateTime l_Default) const {
  return TObjectFields::GetDateTime(*this, l_FeldName, l_Default);
}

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
  if (!TObjectFields::SetText(*this, l_FieldName, l_Value)) return false;
  // A number of more digits than a double keeps goes to the other server as written.
  TObjectFields::Resolved r;
  String digits;
  if (TObjectFields::Resolve(*this, l_FieldName, r) && r.Index >= 0 &&
      static_cast<size_t>(r.Index) < Fields_.size() &&
      (r.Field->VarType == kVarTypeFloat || r.Field->VarType == kVarTypeDecimal) &&
      ReadLongDecimalText(l_Value, digits)) {
    TData& edit = Fields_[static_cast<size_t>(r.Index)];
    edit.Refused = true;
    edit.RefusedText = digits;
  }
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

bool TdbeObject::SetFile(const String& l_FieldName, const String& l_FileName, int32_t) {
  return TObjectFields::SetFile(*this, l_FieldName, l_FileName);
}

bool TdbeObject::SetTime(const String& l_FieldName, TDateTime l_Value) {
  return SetFloat(l_FieldName, TimeFraction(l_Value));
}
// A date is stored as the truncated day number.
bool TdbeObject::SetDate(const String& l_FieldName, TDateTime l_Value) {
  return SetFloat(l_FieldName, std::trunc(l_Value));
}
bool TdbeObject::SetDateTime(const String& l_FieldName, TDateTime l_Value) {
  return SetFloat(l_FieldName, l_Value);
}

bool TdbeObject::SetIntTime(const String& l_Fieldname, const String& l_DateFieldForOverflow,
                            int32_t l_Value) {
  return TObjectFields::SetIntTime(*this, l_Fieldname, l_DateFieldForOverflow, l_Value);
}

bool TdbeObject::SetValue(const String& l_FieldName, const String& l_Value) {
  return TObjectFields::SetValue(*this, l_FieldName, l_Value);
}

}  // namespace nebix::cloud
