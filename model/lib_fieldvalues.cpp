// The shared field-value routines of model/lib_fieldvalues.h.
#include "model/lib_fieldvalues.h"

#include <cmath>
#include <limits>

namespace nebix {

namespace {

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

bool IsTrueWord(const String& l_Word) {
  return l_Word == u"WAHR" || l_Word == u"J" || l_Word == u"JA" || l_Word == u"1" || l_Word == u"-1" ||
         l_Word == u"Y" || l_Word == u"YES" || l_Word == u"TRUE";
}

bool IsFalseWord(const String& l_Word) {
  return l_Word == u"FALSCH" || l_Word == u"N" || l_Word == u"NEIN" || l_Word == u"0" || l_Word == u"NO" ||
         l_Word == u"FALSE";
}

}  // namespace

bool ReadYesNoWord(const String& l_Text, bool& l_Value) {
  const String upper = UpperTrim(l_Text);
  if (IsTrueWord(upper) || upper == u"X") {
    l_Value = true;
    return true;
  }
  if (!IsFalseWord(upper)) return false;
  l_Value = false;
  return true;
}

bool ParseLocaleDate(const String& l_Text, double& l_Out) {
  l_Out = StrToDateSafe(l_Text, kNoValue);
  return !std::isnan(l_Out);
}

bool ParseLocaleDateTime(const String& l_Text, double& l_Out) {
  l_Out = StrToDateTimeSafe(l_Text, kNoValue);
  return !std::isnan(l_Out);
}

bool ParseLocaleTime(const String& l_Text, double& l_Out) {
  const String trimmed = Trim(l_Text);
  if (trimmed.empty()) return false;
  // The time is appended to day 2.0 written in the locale's date format, so it parses as a full
  // date-time. Only the fraction is kept: "12:00" reads 2.5 and gives 0.5.
  const double v = StrToDateTimeSafe(DateToStrSafe(2.0) + u" " + trimmed, kNoValue);
  if (std::isnan(v)) return false;
  l_Out = v - std::trunc(v);
  return true;
}

TValueWord ReadValueWord(int32_t l_VarType, const String& l_Value) {
  TValueWord word;
  switch (l_VarType) {
    case kVarTypeInteger: {
      // A 64-bit number that does not fit the 32-bit field is kept as text, like every other
      // value that does not convert.
      const int32_t n = StrToIntSafe(l_Value);
      // A result of 0 counts only when the trimmed text reads as the number 0. The fallback of 1
      // keeps unreadable text from passing as zero.
      if (IsInt64Str(l_Value) && (n != 0 || StrToFloatSafe(Trim(l_Value), 1) == 0)) {
        word.What = TValueWord::kInt;
        word.Int = n;
      }
      break;
    }
    case kVarTypeFloat:
      if (IsFloatStr(l_Value)) {
        word.What = TValueWord::kFloat;
        word.Number = StrToFloatSafe(l_Value, 0);
      }
      break;
    case kVarTypeTime:
      if (ParseLocaleTime(l_Value, word.Number)) word.What = TValueWord::kTime;
      break;
    case kVarTypeDate:
      if (ParseLocaleDate(l_Value, word.Number)) word.What = TValueWord::kDate;
      break;
    case kVarTypeDateTime:
      if (ParseLocaleDateTime(l_Value, word.Number)) word.What = TValueWord::kDateTime;
      break;
    // Unlike ReadYesNoWord, "X" is no yes word here, so an "X" is stored as text.
    case kVarTypeBoolean: {
      const String upper = UpperTrim(l_Value);
      if (IsTrueWord(upper)) {
        word.What = TValueWord::kBool;
        word.Bool = true;
      } else if (IsFalseWord(upper)) {
        word.What = TValueWord::kBool;
        word.Bool = false;
      }
      break;
    }
    default:
      break;
  }
  // A failed date or time parse may have left NaN in Number, so a text result resets it to 0.
  if (word.What == TValueWord::kText) word.Number = 0;
  return word;
}

String SortableDateText(const String& l_Text) {
  // "31.12.2024" becomes "20241231", so texts sort by year, then month, then day. Any other length
  // or separator position is returned as it is.
  if (l_Text.size() == 10 && l_Text[2] == u'.' && l_Text[5] == u'.') {
    return l_Text.substr(6, 4) + l_Text.substr(3, 2) + l_Text.substr(0, 2);
  }
  return l_Text;
}

}  // namespace nebix
