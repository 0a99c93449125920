// TFieldBuffer: named typed values with conversions on demand. Every conversion that cannot be
// made (a number out of range, NaN) answers the caller's default instead of failing.
// Depends on lib_string (number and date texts, Boolean words, case, replacing).
#include "foundation/lib_fieldbuffer.h"

#include <cmath>
#include <cstdlib>

#include "foundation/lib_string.h"

namespace nebix {

namespace {

// Codes stored in TFieldBufferValue::FieldType; every switch below branches on them, and a code
// outside 1 to 7 falls to the switch's default branch.
enum : int32_t {
  kEmpty = 0,
  kText = 1,
  kFloat = 2,
  kInteger = 3,
  kDate = 4,
  kDateTime = 5,
  kCurrency = 6,
  kBoolean = 7,
};

// Currency is kept as a whole number of ten-thousandths, so an amount of 12.3456 is stored as
// 123456.
constexpr int64_t kCurrencyScale = 10000;
// 2^63 as a double: every double below it in magnitude fits a 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

// Whole part of a double as a 64-bit integer; false for NaN, infinities and values out of range.
bool TruncToInt64(double l_Value, int64_t& l_Result) {
  // Truncation drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
  const double whole = std::trunc(l_Value);
  // The range is half-open: -2^63 itself passes and converts exactly, while 2^63, which int64_t
  // cannot hold, is refused like NaN and the infinities.
  if (!std::isfinite(whole) || whole >= kInt64Limit || whole < -kInt64Limit) return false;
  l_Result = static_cast<int64_t>(whole);
  return true;
}

// Nearest 64-bit integer, halves to the even neighbour; false when out of range.
bool RoundEvenToInt64(double l_Value, int64_t& l_Result) {
  // NaN and the infinities are refused first; for them the rest computed below would itself be
  // NaN.
  if (!std::isfinite(l_Value)) return false;
  double whole = std::floor(l_Value);
  const double rest = l_Value - whole;
  // Above a half rounds up, and exactly a half rounds up only from an odd floor. So 2.5 gives 2,
  // 3.5 gives 4, and -2.5 (floor -3, rest 0.5, fmod -1) gives -2.
  if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
  return TruncToInt64(whole, l_Result);
}

// A day number: the whole part after adding 1e-8, so a hair below midnight counts as the day.
bool DatePart(double l_Value, int64_t& l_Result) { return TruncToInt64(l_Value + 1e-8, l_Result); }

// Amount of a currency value divided by 10,000, rounded half to even.
int64_t CurrencyToIntEven(int64_t l_Currency) {
  // Integer division truncates toward zero, so for a negative amount the quotient is one too high
  // and the rest negative. The step below turns both into floor form: -25000 gives whole -2 and
  // rest -5000, then -3 and 5000.
  int64_t whole = l_Currency / kCurrencyScale;
  int64_t rest = l_Currency % kCurrencyScale;  // same sign as l_Currency
  if (rest < 0) {
    whole -= 1;
    rest += kCurrencyScale;
  }
  // A rest of exactly 5000 goes to the even neighbour: 15000 (1.5) gives 2, -25000 (-2.5) gives
  // -2, and 25001 gives 3.
  if (rest > kCurrencyScale / 2 || (rest == kCurrencyScale / 2 && whole % 2 != 0)) whole += 1;
  return whole;
}

// A currency amount with two decimals in the process format, without thousands separators.
// Made from the integer so that no binary fraction disturbs the rounding (halves away from 0).
String CurrencyToText(int64_t l_Currency) {
  const bool negative = l_Currency < 0;
  // Work in unsigned so that the smallest 64-bit value has a magnitude as well.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(l_Currency) : static_cast<uint64_t>(l_Currency);
  // Rounding to cents works on the magnitude, so halves move away from zero. 123456 (12.3456)
  // gives 1235 cents, written as 12 and 35 around the process decimal separator, and -50 gives
  // -0.01.
  const uint64_t cents = magnitude / 100 + (magnitude % 100 >= 50 ? 1 : 0);
  String text;
  // The sign is written only when a nonzero amount remains, so -49 (below half a cent) gives 0.00
  // and not -0.00.
  if (negative && cents != 0) text += u'-';
  // cents is at most about 1.85e17 here, so the cast to int64_t cannot overflow.
  text += IntToStrSafe(static_cast<int64_t>(cents / 100));
  text += GetFormatSettings().DecimalSeparator;
  const uint64_t fraction = cents % 100;
  // The two fraction digits are written one by one, so a fraction of 5 cents appears as 05.
  text += static_cast<char16_t>(u'0' + fraction / 10);
  text += static_cast<char16_t>(u'0' + fraction % 10);
  return text;
}

// The text form of a value, as GetString answers it; the empty text for an empty value.
String ValueToText(const TFieldBufferValue& l_Field) {
  // A date is passed on as its day number in a double. The empty type and any unknown code give
  // the empty text.
  switch (l_Field.FieldType) {
    case kText:
      return l_Field.ValueString;
    case kFloat:
      return FloatToStrDot(l_Field.ValueFloat);
    case kInteger:
      return IntToStrSafe(l_Field.ValueInt);
    case kDate:
      return DateToStrSafe(static_cast<double>(l_Field.ValueInt));
    case kDateTime:
      return DateTimeToStrSafe(l_Field.ValueDateTime, 0);
    case kCurrency:
      return CurrencyToText(l_Field.ValueCurrency);
    case kBoolean:
      return BoolToJN(l_Field.ValueBool);
    default:
      return String();
  }
}

}  // namespace

// The field list is the only state, so clearing it returns the buffer to its initial form.
void TFieldBuffer::Init() { Fields.clear(); }

int32_t TFieldBuffer::Count() const { return static_cast<int32_t>(Fields.size()); }

// Names compare case-insensitively in ASCII through NameU, and the first match wins, so a
// duplicate added later is never found here. With l_CanAppend the result is never -1: an unknown
// name is appended as an empty field and its new index is returned.
int32_t TFieldBuffer::GetIndex(const String& l_FieldName, bool l_CanAppend) {
  const String nameU = UpperCaseAscii(l_FieldName);
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i].NameU == nameU) return static_cast<int32_t>(i);
  }
  return l_CanAppend ? AddEmptyField(l_FieldName) : -1;
}

// Goes through the const lookup, so unlike the getters it never appends a field for an unknown
// name.
bool TFieldBuffer::Exists(const String& l_FieldName) const {
  TFieldBufferValue unused;
  return GetItem(l_FieldName, unused);
}

// The new field has type kEmpty and no value. It is appended even when the name already exists,
// and later lookups still reach the earlier field of that name.
int32_t TFieldBuffer::AddEmptyField(const String& l_FieldName) {
  TFieldBufferValue field;
  field.Name = l_FieldName;
  field.NameU = UpperCaseAscii(l_FieldName);
  Fields.push_back(std::move(field));
  return static_cast<int32_t>(Fields.size()) - 1;
}

TFieldBufferValue TFieldBuffer::GetItem(int32_t l_Index) const {
  // Both negative and too-large indexes give a default-constructed value, with an empty type and
  // an empty name.
  if (l_Index < 0 || l_Index >= Count()) return TFieldBufferValue();
  return Fields[static_cast<size_t>(l_Index)];
}

// An unknown name yields the default-constructed value. Callers that must tell absence from an
// empty field use the bool overload.
TFieldBufferValue TFieldBuffer::GetItem(const String& l_FieldName) const {
  TFieldBufferValue field;
  GetItem(l_FieldName, field);
  return field;
}

// Copies the first field whose upper-cased name matches; l_Field is left untouched when none does.
bool TFieldBuffer::GetItem(const String& l_FieldName, TFieldBufferValue& l_Field) const {
  const String nameU = UpperCaseAscii(l_FieldName);
  for (const TFieldBufferValue& field : Fields) {
    if (field.NameU == nameU) {
      l_Field = field;
      return true;
    }
  }
  return false;
}

// Empty fields are skipped, so searching for the empty text matches only a typed field whose text
// is empty, such as a text field holding an empty string. The comparison against ValueToText is
// exact and case-sensitive.
int32_t TFieldBuffer::ValueIndex(const String& l_Value) const {
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i].FieldType != kEmpty && ValueToText(Fields[i]) == l_Value) return static_cast<int32_t>(i);
  }
  return -1;
}

// ---- adding and setting ----

int32_t TFieldBuffer::AddString(const String& l_FieldName, const String& l_Value, const String&) {
  // Each Add appends a new field even if the name exists. It fills the type and the one value
  // member of that type, and returns the index of the new last field. The third parameter is
  // ignored, so Data stays empty.
  const int32_t index = AddEmptyField(l_FieldName);
  Fields.back().FieldType = kText;
  Fields.back().ValueString = l_Value;
  return index;
}

int32_t TFieldBuffer::AddFloat(const String& l_FieldName, double l_Value, const String&) {
  const int32_t index = AddEmptyField(l_FieldName);
  Fields.back().FieldType = kFloat;
  Fields.back().ValueFloat = l_Value;
  return index;
}

int32_t TFieldBuffer::AddInt(const String& l_FieldName, int64_t l_Value, const String&) {
  const int32_t index = AddEmptyField(l_FieldName);
  Fields.back().FieldType = kInteger;
  Fields.back().ValueInt = l_Value;
  return index;
}

int32_t TFieldBuffer::AddDate(const String& l_FieldName, int64_t l_Value, const String&) {
  const int32_t index = AddEmptyField(l_FieldName);
  Fields.back().FieldType = kDate;
  Fields.back().ValueInt = l_Value;
  return index;
}

int32_t TFieldBuffer::AddDateTime(const String& l_FieldName, TDateTime l_Value, const String&) {
  const int32_t index = AddEmptyField(l_FieldName);
  Fields.back().FieldType = kDateTime;
  Fields.back().ValueDateTime = l_Value;
  return index;
}

int32_t TFieldBuffer::AddCurrency(const String& l_FieldName, int64_t l_Value, const String&) {
  const int32_t index = AddEmptyField(l_FieldName);
  Fields.back().FieldType = kCurrency;
  Fields.back().ValueCurrency = l_Value;
  return index;
}

int32_t TFieldBuffer::AddBool(const String& l_FieldName, bool l_Value, const String&) {
  const int32_t index = AddEmptyField(l_FieldName);
  Fields.back().FieldType = kBoolean;
  Fields.back().ValueBool = l_Value;
  return index;
}

int32_t TFieldBuffer::SetString(const String& l_FieldName, const String& l_Value, const String&) {
  // Each Set reuses the first field of the name or appends one, then sets the type and its value
  // member. Value members of a former type stay in place but are never read, because every getter
  // switches on FieldType.
  const int32_t index = GetIndex(l_FieldName, true);
  Fields[static_cast<size_t>(index)].FieldType = kText;
  Fields[static_cast<size_t>(index)].ValueString = l_Value;
  return index;
}

int32_t TFieldBuffer::SetFloat(const String& l_FieldName, double l_Value, const String&) {
  const int32_t index = GetIndex(l_FieldName, true);
  Fields[static_cast<size_t>(index)].FieldType = kFloat;
  Fields[static_cast<size_t>(index)].ValueFloat = l_Value;
  return index;
}

int32_t TFieldBuffer::SetInt(const String& l_FieldName, int64_t l_Value, const String&) {
  const int32_t index = GetIndex(l_FieldName, true);
  Fields[static_cast<size_t>(index)].FieldType = kInteger;
  Fields[static_cast<size_t>(index)].ValueInt = l_Value;
  return index;
}

int32_t TFieldBuffer::SetDate(const String& l_FieldName, int64_t l_Value, const String&) {
  const int32_t index = GetIndex(l_FieldName, true);
  Fields[static_cast<size_t>(index)].FieldType = kDate;
  Fields[static_cast<size_t>(index)].ValueInt = l_Value;
  return index;
}

int32_t TFieldBuffer::SetDateTime(const String& l_FieldName, TDateTime l_Value, const String&) {
  const int32_t index = GetIndex(l_FieldName, true);
  Fields[static_cast<size_t>(index)].FieldType = kDateTime;
  Fields[static_cast<size_t>(index)].ValueDateTime = l_Value;
  return index;
}

int32_t TFieldBuffer::SetCurrency(const String& l_FieldName, int64_t l_Value, const String&) {
  const int32_t index = GetIndex(l_FieldName, true);
  Fields[static_cast<size_t>(index)].FieldType = kCurrency;
  Fields[static_cast<size_t>(index)].ValueCurrency = l_Value;
  return index;
}

int32_t TFieldBuffer::SetBool(const String& l_FieldName, bool l_Value, const String&) {
  const int32_t index = GetIndex(l_FieldName, true);
  Fields[static_cast<size_t>(index)].FieldType = kBoolean;
  Fields[static_cast<size_t>(index)].ValueBool = l_Value;
  return index;
}

// ---- getting ----
// Each getter finds the field (appending an empty one for an unknown name), hands out its Data
// and converts its value; an empty field, or a conversion the type lacks, gives the default.

String TFieldBuffer::GetString(const String& l_FieldName, const String& l_Default, String& l_Data) {
  // The reference is taken after GetIndex, which may append and so move the vector; a reference
  // taken earlier would dangle.
  const TFieldBufferValue& f = Fields[static_cast<size_t>(GetIndex(l_FieldName, true))];
  l_Data = f.Data;
  // Only an empty field gives the default. A text field holding the empty string answers that
  // empty string.
  return f.FieldType == kEmpty ? l_Default : ValueToText(f);
}

String TFieldBuffer::GetString(const String& l_FieldName, const String& l_Default) {
  String data;
  return GetString(l_FieldName, l_Default, data);
}

double TFieldBuffer::GetFloat(const String& l_FieldName, double l_Default, String& l_Data) {
  const TFieldBufferValue& f = Fields[static_cast<size_t>(GetIndex(l_FieldName, true))];
  l_Data = f.Data;
  // Text is parsed by StrToFloatSafe with 0 as its fallback, so unparsable text gives 0 rather
  // than l_Default. Currency is divided by the scale, so 123456 gives 12.3456. A date gives its
  // day number, and a Boolean gives 1 or 0.
  switch (f.FieldType) {
    case kText:
      return StrToFloatSafe(f.ValueString, 0);
    case kFloat:
      return f.ValueFloat;
    case kInteger:
    case kDate:
      return static_cast<double>(f.ValueInt);
    case kDateTime:
      return f.ValueDateTime;
    case kCurrency:
      return static_cast<double>(f.ValueCurrency) / kCurrencyScale;
    case kBoolean:
      return f.ValueBool ? 1 : 0;
    default:
      return l_Default;
  }
}

double TFieldBuffer::GetFloat(const String& l_FieldName, double l_Default) {
  String data;
  return GetFloat(l_FieldName, l_Default, data);
}

double TFieldBuffer::GetFloat_(const String& l_FieldName, double l_Default, String& l_Data) {
  const int32_t index = GetIndex(l_FieldName, true);
  const TFieldBufferValue& f = Fields[static_cast<size_t>(index)];
  // Differs from GetFloat only for text, which is parsed by StrToFloatDot, again with 0 and not
  // l_Default as the fallback. Every other type goes to GetFloat, whose second GetIndex finds the
  // field that was just appended, if any.
  if (f.FieldType == kText) {
    l_Data = f.Data;
    return StrToFloatDot(f.ValueString, 0);
  }
  return GetFloat(l_FieldName, l_Default, l_Data);
}

double TFieldBuffer::GetFloat_(const String& l_FieldName, double l_Default) {
  String data;
  return GetFloat_(l_FieldName, l_Default, data);
}

int64_t TFieldBuffer::GetInt(const String& l_FieldName, int64_t l_Default, String& l_Data) {
  const TFieldBufferValue& f = Fields[static_cast<size_t>(GetIndex(l_FieldName, true))];
  l_Data = f.Data;
  int64_t result = l_Default;
  // Text goes through StrToIntSafe. A float truncates toward zero (2.9 gives 2, NaN gives
  // l_Default), a date-time gives its day, currency rounds half to even (25000 gives 2), and a
  // Boolean gives 1 or 0.
  switch (f.FieldType) {
    case kText:
      return StrToIntSafe(f.ValueString);
    case kFloat:
      return TruncToInt64(f.ValueFloat, result) ? result : l_Default;
    case kInteger:
    case kDate:
      return f.ValueInt;
    case kDateTime:
      return DatePart(f.ValueDateTime, result) ? result : l_Default;
    case kCurrency:
      return CurrencyToIntEven(f.ValueCurrency);
    case kBoolean:
      return f.ValueBool ? 1 : 0;
    default:
      return l_Default;
  }
}

int64_t TFieldBuffer::GetInt(const String& l_FieldName, int64_t l_Default) {
  String data;
  return GetInt(l_FieldName, l_Default, data);
}

int64_t TFieldBuffer::GetDate(const String& l_FieldName, int64_t l_Default, String& l_Data) {
  const TFieldBufferValue& f = Fields[static_cast<size_t>(GetIndex(l_FieldName, true))];
  l_Data = f.Data;
  int64_t result = l_Default;
  // A float or a date-time keeps its day through DatePart: 45000.99999999999 plus 1e-8 passes
  // 45001 and gives 45001. Text is first parsed with a dot. Currency and Boolean have no date and
  // give l_Default.
  switch (f.FieldType) {
    case kText:
      return DatePart(StrToFloatDot(f.ValueString, 0), result) ? result : l_Default;
    case kFloat:
      return DatePart(f.ValueFloat, result) ? result : l_Default;
    case kInteger:
    case kDate:
      return f.ValueInt;
    case kDateTime:
      return DatePart(f.ValueDateTime, result) ? result : l_Default;
    default:
      return l_Default;
  }
}

int64_t TFieldBuffer::GetDate(const String& l_FieldName, int64_t l_Default) {
  String data;
  return GetDate(l_FieldName, l_Default, data);
}

TDateTime TFieldBuffer::GetDateTime(const String& l_FieldName, TDateTime l_Default, String& l_Data) {
  const TFieldBufferValue& f = Fields[static_cast<size_t>(GetIndex(l_FieldName, true))];
  l_Data = f.Data;
  // A date or an integer becomes that day's midnight as a whole number. Text is parsed with a dot
  // and gives 0 when unparsable. Currency and Boolean give l_Default.
  switch (f.FieldType) {
    case kText:
      return StrToFloatDot(f.ValueString, 0);
    case kFloat:
      return f.ValueFloat;
    case kInteger:
    case kDate:
      return static_cast<double>(f.ValueInt);
    case kDateTime:
      return f.ValueDateTime;
    default:
      return l_Default;
  }
}

TDateTime TFieldBuffer::GetDateTime(const String& l_FieldName, TDateTime l_Default) {
  String data;
  return GetDateTime(l_FieldName, l_Default, data);
}

int64_t TFieldBuffer::GetCurrency(const String& l_FieldName, int64_t l_Default, String& l_Data) {
  const TFieldBufferValue& f = Fields[static_cast<size_t>(GetIndex(l_FieldName, true))];
  l_Data = f.Data;
  int64_t result = l_Default;
  // Floats and parsed text are scaled by 10,000 and rounded half to even, so 1.5 becomes 15000; a
  // result too large for 64 bits gives l_Default. Date-time and Boolean give l_Default.
  switch (f.FieldType) {
    case kText:
      return RoundEvenToInt64(StrToFloatDot(f.ValueString, 0) * kCurrencyScale, result) ? result : l_Default;
    case kFloat:
      return RoundEvenToInt64(f.ValueFloat * kCurrencyScale, result) ? result : l_Default;
    // An integer of 10^15 would need 10^19 ten-thousandths, which is above 2^63 (about 9.22e18),
    // so it gives l_Default.
    case kInteger:
    case kDate:
      // An amount whose ten-thousandths do not fit 64 bits has no currency value.
      if (__builtin_mul_overflow(f.ValueInt, kCurrencyScale, &result)) return l_Default;
      return result;
    case kCurrency:
      return f.ValueCurrency;
    default:
      return l_Default;
  }
}

int64_t TFieldBuffer::GetCurrency(const String& l_FieldName, int64_t l_Default) {
  String data;
  return GetCurrency(l_FieldName, l_Default, data);
}

bool TFieldBuffer::GetBoolean(const String& l_FieldName, bool l_Default, String& l_Data) {
  const TFieldBufferValue& f = Fields[static_cast<size_t>(GetIndex(l_FieldName, true))];
  l_Data = f.Data;
  // Text is true as StrIsTrue judges it, a float above 0.5, an integer that is exactly 1 (2 is
  // false), and a currency above 5000 ten-thousandths (5001 is true, 5000 is false). A date or a
  // date-time gives l_Default.
  switch (f.FieldType) {
    case kText:
      return StrIsTrue(f.ValueString);
    case kFloat:
      return f.ValueFloat > 0.5;
    case kInteger:
      return f.ValueInt == 1;
    case kCurrency:
      return f.ValueCurrency > kCurrencyScale / 2;
    case kBoolean:
      return f.ValueBool;
    default:
      return l_Default;
  }
}

bool TFieldBuffer::GetBoolean(const String& l_FieldName, bool l_Default) {
  String data;
  return GetBoolean(l_FieldName, l_Default, data);
}

// ---- renderings ----

String TFieldBuffer::AsText(const String& l_CrChar) {
  String text;
  // GetString may append (it never does here: every name exists), so walk by index.
  for (size_t i = 0; i < Fields.size(); ++i) {
    // With duplicate names, GetString answers the first field's text, so a later duplicate prints
    // the earlier field's value.
    const String name = Fields[i].Name;
    // An empty field prints as Name= with nothing after it.
    String line = name + u"=" + GetString(name, String());
    // Only CR LF pairs inside the line are replaced. The line end is appended afterwards, so it
    // always stays CR LF.
    if (!l_CrChar.empty()) line = StrReplaceAll(line, u"\r\n", l_CrChar, true);
    text += line;
    text += u"\r\n";
  }
  return text;
}

String TFieldBuffer::AsHtml(const String& l_HtmlTemplate) {
  // One pass over the template, so that a filled-in value is never searched for placeholders.
  const String upperTemplate = UpperCase(l_HtmlTemplate);
  // Placeholders follow field order, so at each '[' the first field whose placeholder matches
  // wins.
  std::vector<String> placeholders;
  placeholders.reserve(Fields.size());
  for (const TFieldBufferValue& field : Fields) placeholders.push_back(u"[" + UpperCase(field.Name) + u"]");

  String out;
  size_t i = 0;
  while (i < l_HtmlTemplate.size()) {
    if (l_HtmlTemplate[i] == u'[') {
      bool replaced = false;
      for (size_t f = 0; f < placeholders.size(); ++f) {
        // The test runs on the upper-cased copy, so [name] and [NAME] both match. Near the end,
        // compare sees only what remains and fails unless the whole placeholder fits.
        if (upperTemplate.compare(i, placeholders[f].size(), placeholders[f]) == 0) {
          // The value comes from GetString, so an empty field leaves nothing in place of its
          // placeholder.
          out += HtmlEscape(GetString(Fields[f].Name, String()));
          i += placeholders[f].size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    // A '[' that starts no known placeholder, such as [X] with no field X, is copied as it stands.
    out += l_HtmlTemplate[i];
    ++i;
  }
  return out;
}

}  // namespace nebix
