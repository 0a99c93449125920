// The non-template part of model/lib_recordfields.h: key lookup, number reads, the field index,
// date and time texts, and the conversion warning.
#include "model/lib_recordfields.h"

#include <charconv>
#include <climits>

#include "foundation/lib_debuglog.h"

namespace nebix {

// Example: "!Kunde.nr" sets Edit, leaves Name "Kunde" and gives Key "NR" with HasKey. Only the key
// is trimmed.
TFieldNameForm SplitFieldName(const String& l_FeldName) {
  TFieldNameForm form;
  form.Name = l_FeldName;
  if (!form.Name.empty() && form.Name[0] == u'!') {
    form.Edit = true;
    form.Name.erase(0, 1);
  }
  const size_t dot = form.Name.find(u'.');
  if (dot != String::npos) {
    form.Key = UpperTrim(form.Name.substr(dot + 1));
    form.HasKey = true;
    form.Name.resize(dot);
  }
  return form;
}

// A null definition and an unknown name both give 0.
int32_t FieldTypeOf(const TdbeTableDef* l_Def, const String& l_FeldName) {
  const int32_t index = l_Def != nullptr ? l_Def->GetIndex(l_FeldName) : -1;
  return index < 0 ? 0 : l_Def->Fields[static_cast<size_t>(index)].VarType;
}

// The text is read line by line, breaking at CR, LF or CR LF. The first line that starts with the
// key followed by a tab or "=" gives the rest after that separator; for "Farbe=rot" and the key
// "Farbe" that is "rot".
bool FieldKeyLookup(const String& l_Text, const String& l_Key, String& l_Result) {
  size_t start = 0;
  while (start <= l_Text.size()) {
    size_t end = l_Text.find_first_of(u"\r\n", start);
    if (end == String::npos) end = l_Text.size();
    const String line = l_Text.substr(start, end - start);
    for (const char16_t* sep : {u"\t", u"="}) {
      // On each line the tab form is tried before "=".
      if (PosText(l_Key + sep, line) == 1) {
        l_Result = TextAfter(sep, line);
        return true;
      }
    }
    if (end >= l_Text.size()) break;
    start = end + 1;
    // A CR directly followed by LF counts as one break, so no empty line is read between them.
    if (l_Text[end] == u'\r' && start < l_Text.size() && l_Text[start] == u'\n') ++start;
  }
  return false;
}

double FieldTextToFloat(const String& l_Text, double l_Default) {
  if (l_Text.empty()) return l_Default;
  if (IsFloatStr(l_Text) || IsInt64Str(l_Text)) return StrToFloatSafe(l_Text, 0);
  if (IsDecimalStr(l_Text)) return StrToFloatDot(l_Text, 0);
  return l_Default;
}

// The checks run one after another, and a later match overwrites an earlier result.
int64_t FieldTextToInt(const String& l_Text, int64_t l_Default) {
  int64_t result = l_Default;
  if (IsInt64Str(l_Text)) result = StrToIntSafe(l_Text);
  // The cast truncates toward zero, so a float text of 3.9 gives 3.
  if (IsFloatStr(l_Text)) result = static_cast<int64_t>(StrToFloatSafe(l_Text, 0));
  if (IsDecimalStr(l_Text)) result = static_cast<int64_t>(StrToFloatDot(l_Text, 0));
  return result;
}

// Leading blanks, a sign, and the hex forms "$", "0x" or "x" are accepted; trailing blanks are
// refused, because from_chars must use up every digit.
bool ParseWholeNumber(const String& l_Text, int64_t& l_Value) {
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
    // Units above 0x7F are refused before the narrowing to char, so none can turn into an ASCII
    // digit.
    if (l_Text[i] > 0x7F) return false;
    digits += static_cast<char>(l_Text[i]);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // A negative decimal may reach 2^63, so "-9223372036854775808" gives INT64_MIN; hexadecimal
  // values get no range check here.
  if (base == 10 && value > (negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return false;
  // Subtracting from 0 wraps the unsigned value, and the cast then gives the negative number.
  l_Value = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

namespace {

// Decimal digits after optional blanks and a sign, at least one.
bool IsDecimalWhole(const String& l_Text) {
  size_t i = 0;
  while (i < l_Text.size() && l_Text[i] == u' ') ++i;
  if (i < l_Text.size() && (l_Text[i] == u'+' || l_Text[i] == u'-')) ++i;
  if (i >= l_Text.size()) return false;
  for (; i < l_Text.size(); ++i) {
    if (l_Text[i] < u'0' || l_Text[i] > u'9') return false;
  }
  return true;
}

// A whole number of 64 bits in decimal or (with l_Hex) hexadecimal digits; decimal digits may be
// followed by "." or the system's separator and zeros only.
bool ReadWhole(const String& l_Text, bool l_Hex, int64_t& l_Value) {
  // "12.000" passes with the value 12; "12.5" fails, because a digit other than zero follows the
  // separator.
  const size_t sep = l_Text.find_first_of(String{u'.', GetFormatSettings().DecimalSeparator});
  const String whole = l_Text.substr(0, sep);
  // A separator in hexadecimal text makes IsDecimalWhole fail, so hex is read only without one.
  if (sep != String::npos &&
      (!IsDecimalWhole(whole) || l_Text.find_first_not_of(u'0', sep + 1) != String::npos)) {
    return false;
  }
  if (!l_Hex && !IsDecimalWhole(whole)) return false;
  // IsInt64Str keeps hexadecimal digits within 64 bits as well.
  return IsInt64Str(whole) && ParseWholeNumber(whole, l_Value);
}

}  // namespace

// This entry point allows hexadecimal; date fields read through ReadWhole with hex switched off.
bool ReadWholeText(const String& l_Text, int64_t& l_Value) { return ReadWhole(l_Text, true, l_Value); }

// Blank text is accepted as 0. Numeric text is tried first, and the locale parsers only when it
// does not read as a number.
bool ReadTimeFieldText(int32_t l_VarType, const String& l_Text, double& l_Value) {
  l_Value = 0;
  if (Trim(l_Text).empty()) return true;
  // A text with an embedded NUL is refused for every type.
  if (l_Text.find(u'\0') != String::npos) return false;
  double number = 0;
  int64_t day = 0;
  switch (l_VarType) {
    case kVarTypeTime:
      if (ReadFloatFieldText(l_Text, number)) {
        // A time must lie strictly between -1 and 1; NaN fails this test as well.
        if (!(std::fabs(number) < 1)) return false;
        l_Value = number;
        return true;
      }
      return ParseLocaleTime(l_Text, l_Value);
    case kVarTypeDate:
      // A day number must be a decimal whole number within 32 bits.
      if (ReadWhole(l_Text, false, day)) {
        if (day < INT32_MIN || day > INT32_MAX) return false;
        l_Value = static_cast<double>(day);
        return true;
      }
      return ParseLocaleDate(l_Text, l_Value);
    case kVarTypeDateTime:
      if (ReadFloatFieldText(l_Text, number)) {
        l_Value = number;
        return true;
      }
      return ParseLocaleDateTime(l_Text, l_Value);
    default:
      return false;
  }
}

bool ReadFloatFieldText(const String& l_Text, double& l_Value) {
  if (IsFloatStr(l_Text)) {
    l_Value = StrToFloatSafe(l_Text, 0);
    return true;
  }
  // Written with "." where the system's separator is another (zero, "0.0", included).
  const double dot = l_Text.empty() ? NAN : StrToFloatDot(l_Text, NAN);
  // NaN as the default makes unreadable text non-finite, and infinite values are refused along
  // with it.
  if (!std::isfinite(dot)) return false;
  l_Value = dot;
  return true;
}

// Succeeds only for numbers with at least 16 significant digits. "123.45" has 5 and fails; for
// "100.00", 5 digits are counted and the two trailing fraction zeros are removed, leaving 3.
bool ReadLongDecimalText(const String& l_Text, String& l_Digits) {
  const String text = Trim(l_Text);
  const char16_t separator = GetFormatSettings().DecimalSeparator;
  String digits;
  size_t i = 0;
  // A "+" is dropped and a "-" kept; either separator is written as ".".
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    if (text[i] == u'-') digits.push_back(u'-');
    ++i;
  }
  int significant = 0;
  bool any = false, point = false, nonZero = false;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      any = true;
      nonZero = nonZero || c != u'0';
      significant += nonZero ? 1 : 0;
      digits.push_back(c);
    } else if ((c == u'.' || c == separator) && !point) {
      point = true;
      digits.push_back(u'.');
    } else {
      return false;
    }
  }
  // Zeros at the end of a fraction add no digit.
  for (size_t e = digits.size(); point && e > 0 && digits[e - 1] == u'0' && significant > 0; --e)
    --significant;
  // Leading zeros were never counted, so "0.000123" counts 3.
  if (!any || significant < 16) return false;
  l_Digits = std::move(digits);
  return true;
}

// Reads the same key form as TdbeTableDef::GetIndex but folds ASCII letters by hand; any differing
// unit above 0x7F hands the whole name to GetIndex.
int32_t FastFieldIndex(const TdbeTableDef& l_Def, const String& l_Name) {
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
      // The fallback searches the whole field list again from the start.
      if (c > 0x7F) return l_Def.GetIndex(l_Name);  // the system's own upper case decides
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      same = c == upper[i];
    }
    if (same) return static_cast<int32_t>(f);
  }
  return -1;
}

// Exactly 10 units, untrimmed, compared case-insensitively for ASCII letters only.
bool IsObjectTypeName(const String& l_Name) {
  static const char16_t kWord[] = u"OBJECTTYPE";
  if (l_Name.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    char16_t c = l_Name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != kWord[i]) return false;
  }
  return true;
}

// Only a varchar value bound for a time, date or datetime field is converted; anything else, and
// any text that none of the three readers accepts, comes back unchanged.
String FieldTimeText(const String& l_Text, int32_t l_SourceType, int32_t l_TargetType) {
  if (l_SourceType != kVarTypeVarchar ||
      (l_TargetType != kVarTypeTime && l_TargetType != kVarTypeDate && l_TargetType != kVarTypeDateTime))
    return l_Text;
  TDateTime v = 0;
  if (IsDateTimeStr(l_Text)) {
    v = StrToDateTimeSafe(l_Text, -1);
  } else if (IsDateStr(l_Text)) {
    v = StrToDateSafe(l_Text, -1);
  } else if (!ParseLocaleTime(l_Text, v)) {
    return l_Text;
  }
  // A date target gets the whole day count, a time target only the fraction of the day, and a
  // datetime the full number.
  if (l_TargetType == kVarTypeDate) return IntToStrSafe(DateToDays(v));
  if (l_TargetType == kVarTypeTime) return FloatToStrSafe(TimeFraction(v));
  return FloatToStrSafe(v);
}

void FieldConversionWarning(const char16_t* l_Tag, const char16_t* l_What, const String& l_Type,
                            const TdbeTableField& l_Field, const String& l_Value) {
  // When debug logging is off, the message text is not even built.
  if (!DebugLogActive()) return;
  DebugWarning(l_Tag,
               String(l_What) + l_Type + u"." + l_Field.Name + u"(" + VarTypeToName(l_Field.VarType) + u")" +
                   u" | " + u"Wert: " + l_Value,
               4);
}

}  // namespace nebix
