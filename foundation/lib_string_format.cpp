// The number, date and size formats of lib_string: integer and float texts in the dot form and in
// the regional form of FormatSettings, day numbers and their calendar parts, date and time texts,
// minute-based times, local/UTC shifts and byte-size texts. Depends on lib_string (trimming), the
// platform Env (wall clock), std::to_chars/from_chars and the C library's time zone calls
// (localtime_r, mktime).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <forward_list>
#include <limits>
#include <mutex>
#include <string>

#include "foundation/lib_string.h"
#include "platform/env.h"

namespace nebix {

namespace {

constexpr int32_t kNoMinutes = 99999999;
constexpr double kUnixEpochDay = 25569.0;  // 1 January 1970 as a day number
constexpr int64_t kMsPerDay = 86400000;
constexpr int kMaxFieldWidth = 4096;  // a width beyond this is a caller's mistake, not a layout
constexpr int kMaxDecimals = 18;
const String kError = u"[error]";

// Every settings value ever set stays alive, so that references handed out remain valid.
std::mutex& SettingsMutex() {
  static std::mutex m;
  return m;
}
std::forward_list<FormatSettings>& SettingsStore() {
  static std::forward_list<FormatSettings> store;
  return store;
}
std::atomic<const FormatSettings*> g_Current{nullptr};

// ---------------------------------------------------------------------------------------------
// Number lexing and writing
// ---------------------------------------------------------------------------------------------

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Reads an integer: blanks, optional sign, then decimal digits or hex digits after "$", "x", "X",
// "0x" or "0X"; nothing may follow. False when malformed or outside [l_Min, l_Max].
bool ParseInteger(const String& l_Text, int64_t l_Min, int64_t l_Max, int64_t& l_Out) {
  size_t i = 0, n = l_Text.size();
  while (i < n && IsBlank(l_Text[i])) ++i;
  bool negative = false;
  if (i < n && (l_Text[i] == u'-' || l_Text[i] == u'+')) negative = l_Text[i++] == u'-';
  int base = 10;
  if (i < n && l_Text[i] == u'$') {
    base = 16, ++i;
  } else if (i < n && (l_Text[i] == u'x' || l_Text[i] == u'X')) {
    base = 16, ++i;
  } else if (i + 1 < n && l_Text[i] == u'0' && (l_Text[i + 1] == u'x' || l_Text[i + 1] == u'X')) {
    base = 16, i += 2;
  }
  if (i >= n) return false;
  // Accumulate the magnitude as unsigned so that the minimum of the range still fits.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(l_Min + 1)) + 1 : static_cast<uint64_t>(l_Max);
  uint64_t value = 0;
  for (; i < n; ++i) {
    char16_t c = l_Text[i];
    int d;
    if (c >= u'0' && c <= u'9') {
      d = c - u'0';
    } else if (base == 16 && c >= u'a' && c <= u'f') {
      d = c - u'a' + 10;
    } else if (base == 16 && c >= u'A' && c <= u'F') {
      d = c - u'A' + 10;
    } else {
      return false;
    }
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  l_Out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// Reads a float written with l_DecSep: blanks, sign, digits with at most one separator, an
// optional exponent, blanks. No thousands separators, no "INF"/"NAN". A value too small for a
// double reads as 0; one too large does not read.
bool ParseFloat(const String& l_Text, char16_t l_DecSep, double& l_Out) {
  size_t i = 0, n = l_Text.size();
  while (i < n && IsBlank(l_Text[i])) ++i;
  std::string ascii;
  if (i < n && (l_Text[i] == u'-' || l_Text[i] == u'+')) {
    if (l_Text[i] == u'-') ascii.push_back('-');
    ++i;
  }
  int digits = 0, intDigits = 0, leadingFracZeros = 0;
  bool seenSep = false, seenNonZero = false;
  for (; i < n; ++i) {
    char16_t c = l_Text[i];
    if (c >= u'0' && c <= u'9') {
      ascii.push_back(static_cast<char>(c));
      ++digits;
      if (c != u'0') seenNonZero = true;
      if (!seenSep && seenNonZero) ++intDigits;
      if (seenSep && !seenNonZero) ++leadingFracZeros;
    } else if (c == l_DecSep && !seenSep) {
      ascii.push_back('.');
      seenSep = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  int64_t exponent = 0;
  if (i < n && (l_Text[i] == u'e' || l_Text[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    size_t start = i;
    if (i < n && (l_Text[i] == u'-' || l_Text[i] == u'+')) ascii.push_back(static_cast<char>(l_Text[i++]));
    size_t expDigits = 0;
    for (; i < n && l_Text[i] >= u'0' && l_Text[i] <= u'9'; ++i, ++expDigits) {
      ascii.push_back(static_cast<char>(l_Text[i]));
      if (exponent < 100000) exponent = exponent * 10 + (l_Text[i] - u'0');
    }
    if (expDigits == 0) return false;
    if (l_Text[start] == u'-') exponent = -exponent;
  }
  while (i < n && IsBlank(l_Text[i])) ++i;
  if (i != n) return false;
  double value = 0;
  const char* first = ascii.data();
  if (*first == '-') ++first;  // from_chars takes no "+" but does take "-"; keep the sign apart
  auto res = std::from_chars(first, ascii.data() + ascii.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    int64_t magnitude = exponent + (intDigits > 0 ? intDigits : -leadingFracZeros);
    if (!seenNonZero || magnitude < 0) {
      value = 0;
    } else {
      return false;
    }
  } else if (res.ec != std::errc() || res.ptr != ascii.data() + ascii.size()) {
    return false;
  }
  l_Out = ascii[0] == '-' ? -value : value;
  if (l_Out == 0) l_Out = 0;  // no negative zero
  return true;
}

// Significant decimal digits and exponent of a finite, non-zero value: value = 0.D × 10^(exp+1),
// i.e. the first digit stands for 10^exp. With l_Precision 0 the shortest exact form is used.
void DecimalDigits(double l_Value, int l_Precision, std::string& l_Digits, int& l_Exp) {
  char buf[64];
  auto res = l_Precision > 0
                 ? std::to_chars(buf, buf + sizeof buf, std::fabs(l_Value), std::chars_format::scientific,
                                 l_Precision - 1)
                 : std::to_chars(buf, buf + sizeof buf, std::fabs(l_Value), std::chars_format::scientific);
  std::string s(buf, res.ptr);
  size_t e = s.find('e');
  l_Digits.clear();
  for (size_t k = 0; k < e; ++k)
    if (s[k] != '.') l_Digits.push_back(s[k]);
  l_Exp = 0;
  std::from_chars(s.data() + e + 2, s.data() + s.size(), l_Exp);  // past "e" and its sign
  if (s[e + 1] == '-') l_Exp = -l_Exp;
  while (l_Digits.size() > 1 && l_Digits.back() == '0') l_Digits.pop_back();
}

// The general form: 15 significant digits, no trailing zeros, exponent form ("1.5E-7", "1E20")
// when the exponent is 15 or more or below -5. "" for NaN and infinities.
String FloatGeneral(double l_Value, char16_t l_DecSep) {
  if (!std::isfinite(l_Value)) return {};
  if (l_Value == 0) return u"0";
  std::string digits;
  int exp;
  DecimalDigits(l_Value, 15, digits, exp);
  String out;
  if (l_Value < 0) out.push_back(u'-');
  if (exp >= 15 || exp < -5) {
    out.push_back(static_cast<char16_t>(digits[0]));
    if (digits.size() > 1) {
      out.push_back(l_DecSep);
      for (size_t k = 1; k < digits.size(); ++k) out.push_back(static_cast<char16_t>(digits[k]));
    }
    out.push_back(u'E');
    out += Utf8ToString(std::to_string(exp));
    return out;
  }
  if (exp < 0) {
    out += u"0";
    out.push_back(l_DecSep);
    out.append(static_cast<size_t>(-exp - 1), u'0');
    for (char c : digits) out.push_back(static_cast<char16_t>(c));
    return out;
  }
  for (size_t k = 0; k < digits.size() || k <= static_cast<size_t>(exp); ++k) {
    if (k == static_cast<size_t>(exp) + 1) out.push_back(l_DecSep);
    out.push_back(k < digits.size() ? static_cast<char16_t>(digits[k]) : u'0');
  }
  return out;
}

// Fixed-point text with l_Decimals decimals, rounded half away from zero on the shortest decimal
// form of the value (so 2.675 gives 2.68, as a person expects), thousands grouped on request.
String FloatFixed(double l_Value, int l_Decimals, bool l_Thousands, const FormatSettings& l_Fs) {
  if (!std::isfinite(l_Value)) return {};
  std::string intPart = "0", fracPart(static_cast<size_t>(l_Decimals), '0');
  bool negative = false;
  if (l_Value != 0) {
    std::string digits;
    int exp;
    DecimalDigits(l_Value, 0, digits, exp);
    // Digits kept: those before the point (exp + 1) and l_Decimals after it.
    int64_t keep = static_cast<int64_t>(exp) + 1 + l_Decimals;
    if (keep >= 0) {
      if (keep < static_cast<int64_t>(digits.size())) {
        bool up = digits[static_cast<size_t>(keep)] >= '5';
        digits.resize(static_cast<size_t>(keep));
        if (up) {
          int k = static_cast<int>(keep) - 1;
          for (; k >= 0 && digits[static_cast<size_t>(k)] == '9'; --k) digits[static_cast<size_t>(k)] = '0';
          if (k >= 0) {
            ++digits[static_cast<size_t>(k)];
          } else {
            digits.insert(digits.begin(), '1');
            ++exp;
          }
        }
      }
      // Lay the digits out around the point.
      int64_t pointAt = static_cast<int64_t>(exp) + 1;  // digits before the point
      std::string all;
      if (pointAt <= 0) {
        all.assign(static_cast<size_t>(-pointAt), '0');
        all += digits;
        pointAt = 0;
      } else {
        all = digits;
      }
      if (static_cast<int64_t>(all.size()) < pointAt + l_Decimals)
        all.resize(static_cast<size_t>(pointAt + l_Decimals), '0');
      intPart = pointAt > 0 ? all.substr(0, static_cast<size_t>(pointAt)) : "0";
      fracPart = all.substr(static_cast<size_t>(pointAt), static_cast<size_t>(l_Decimals));
      negative = l_Value < 0 && (intPart.find_first_not_of('0') != std::string::npos ||
                                 fracPart.find_first_not_of('0') != std::string::npos);
    }
  }
  String out;
  if (negative) out.push_back(u'-');
  for (size_t k = 0; k < intPart.size(); ++k) {
    if (l_Thousands && k > 0 && (intPart.size() - k) % 3 == 0) out.push_back(l_Fs.ThousandSeparator);
    out.push_back(static_cast<char16_t>(intPart[k]));
  }
  if (l_Decimals > 0) {
    out.push_back(l_Fs.DecimalSeparator);
    for (char c : fracPart) out.push_back(static_cast<char16_t>(c));
  }
  return out;
}

// Pads to |l_Width|: on the left for a positive width, on the right for a negative one.
String PadField(String l_Text, int l_Width) {
  size_t w = static_cast<size_t>(std::min<int64_t>(std::abs(static_cast<int64_t>(l_Width)), kMaxFieldWidth));
  if (l_Text.size() >= w) return l_Text;
  if (l_Width < 0) return l_Text.append(w - l_Text.size(), u' ');
  return String(w - l_Text.size(), u' ') + l_Text;
}

int ClampDecimals(int l_Decimals) { return std::clamp(l_Decimals, 0, kMaxDecimals); }

// ---------------------------------------------------------------------------------------------
// Calendar
// ---------------------------------------------------------------------------------------------

struct DateParts {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

void CivilFromDays(int64_t z, DateParts& l_Parts) {
  int64_t year = 0;
  nebix::CivilFromDays(z, year, l_Parts.Month, l_Parts.Day);
  l_Parts.Year = static_cast<int>(year);
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Splits a day number into calendar date and time of day (to the millisecond, rounded). A value
// before 30 Dec 1899 counts its fraction forward from its day, as day numbers always have. False
// for NaN, infinities and years outside 1..9999.
bool DecodeDateTime(TDateTime l_Value, DateParts& l_Parts) {
  if (!std::isfinite(l_Value) || std::fabs(l_Value) > 3.0e6) return false;
  double whole = std::trunc(l_Value);
  int64_t day = static_cast<int64_t>(whole);
  int64_t ms = std::llround(std::fabs(l_Value - whole) * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++day;
  }
  CivilFromDays(day - static_cast<int64_t>(kUnixEpochDay), l_Parts);
  if (l_Parts.Year < 1 || l_Parts.Year > 9999) return false;
  l_Parts.Hour = static_cast<int>(ms / 3600000);
  l_Parts.Minute = static_cast<int>(ms / 60000 % 60);
  l_Parts.Second = static_cast<int>(ms / 1000 % 60);
  l_Parts.MilliSecond = static_cast<int>(ms % 1000);
  return true;
}

double EncodeDate(int y, int m, int d) { return static_cast<double>(DaysFromCivil(y, m, d)) + kUnixEpochDay; }

double EncodeTime(int h, int n, int s, int ms) {
  return (static_cast<double>(h) * 3600000 + n * 60000 + s * 1000 + ms) / static_cast<double>(kMsPerDay);
}

// A date before the base day carries its time of day as a negative fraction.
double ComposeDateTime(double l_Date, double l_Time) {
  return l_Date < 0 ? l_Date - l_Time : l_Date + l_Time;
}

// The separator a layout uses: its first character that is no format letter ("/" and ":" stand
// for the settings' separators).
char16_t LayoutSeparator(const String& l_Layout, char16_t l_Fallback, const FormatSettings& l_Fs) {
  for (char16_t c : l_Layout) {
    char16_t u = static_cast<char16_t>(c & ~0x20);
    if ((u >= u'A' && u <= u'Z') || c == u'\'' || c == u'"') continue;
    if (c == u'/') return l_Fs.DateSeparator;
    if (c == u':') return l_Fs.TimeSeparator;
    return c;
  }
  return l_Fallback;
}

void AppendNumber(String& l_Out, int64_t l_Value, int l_MinDigits) {
  std::string s = std::to_string(l_Value < 0 ? -l_Value : l_Value);
  if (l_Value < 0) l_Out.push_back(u'-');
  for (int k = static_cast<int>(s.size()); k < l_MinDigits; ++k) l_Out.push_back(u'0');
  for (char c : s) l_Out.push_back(static_cast<char16_t>(c));
}

// Writes l_Parts in a layout of format letters (see FormatSettings).
String FormatLayout(const String& l_Layout, const DateParts& l_Parts, const FormatSettings& l_Fs) {
  String out;
  size_t i = 0, n = l_Layout.size();
  while (i < n) {
    char16_t c = l_Layout[i];
    char16_t u = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c == u'\'' || c == u'"') {
      size_t end = l_Layout.find(c, i + 1);
      if (end == String::npos) end = n;
      out.append(l_Layout, i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    size_t run = 1;
    while (i + run < n && (l_Layout[i + run] == c || l_Layout[i + run] == (c ^ 0x20))) ++run;
    switch (u) {
      case u'D':
        AppendNumber(out, l_Parts.Day, run >= 2 ? 2 : 1);
        break;
      case u'M':
        AppendNumber(out, l_Parts.Month, run >= 2 ? 2 : 1);
        break;
      case u'Y':
        if (run <= 2) {
          AppendNumber(out, l_Parts.Year % 100, 2);
        } else {
          AppendNumber(out, l_Parts.Year, 4);
        }
        break;
      case u'H':
        AppendNumber(out, l_Parts.Hour, run >= 2 ? 2 : 1);
        break;
      case u'N':
        AppendNumber(out, l_Parts.Minute, run >= 2 ? 2 : 1);
        break;
      case u'S':
        AppendNumber(out, l_Parts.Second, run >= 2 ? 2 : 1);
        break;
      case u'Z':
        AppendNumber(out, l_Parts.MilliSecond, run >= 3 ? 3 : 1);
        break;
      case u'/':
        out.append(run, l_Fs.DateSeparator);
        break;
      case u':':
        out.append(run, l_Fs.TimeSeparator);
        break;
      default:
        out.append(run, c);
    }
    i += run;
  }
  return out;
}

// Reads up to 9 decimal digits at l_Pos.
bool ScanNumber(const String& l_Text, size_t& l_Pos, int& l_Value, int& l_Digits) {
  l_Value = 0;
  l_Digits = 0;
  while (l_Pos < l_Text.size() && l_Text[l_Pos] >= u'0' && l_Text[l_Pos] <= u'9' && l_Digits < 9) {
    l_Value = l_Value * 10 + (l_Text[l_Pos++] - u'0');
    ++l_Digits;
  }
  return l_Digits > 0 && !(l_Pos < l_Text.size() && l_Text[l_Pos] >= u'0' && l_Text[l_Pos] <= u'9');
}

void SkipBlanks(const String& l_Text, size_t& l_Pos) {
  while (l_Pos < l_Text.size() && l_Text[l_Pos] == u' ') ++l_Pos;
}

int CurrentYear();

// Reads day, month and year in the order of the short date layout, joined by its separator. A
// year of one or two digits lies within 50 years before or after the current year.
bool ScanDate(const String& l_Text, size_t& l_Pos, const FormatSettings& l_Fs, double& l_Out) {
  char order[3] = {'D', 'M', 'Y'};
  int found = 0;
  for (char16_t c : l_Fs.ShortDateFormat) {
    char u = static_cast<char>((c >= u'a' && c <= u'z') ? c - 0x20 : c);
    if ((u == 'D' || u == 'M' || u == 'Y') && std::memchr(order, u, static_cast<size_t>(found)) == nullptr &&
        found < 3)
      order[found++] = u;
  }
  if (found != 3) order[0] = 'D', order[1] = 'M', order[2] = 'Y';
  const char16_t sep = LayoutSeparator(l_Fs.ShortDateFormat, l_Fs.DateSeparator, l_Fs);
  int values[3], digits[3];
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (l_Pos >= l_Text.size() || l_Text[l_Pos] != sep) return false;
      ++l_Pos;
    }
    if (!ScanNumber(l_Text, l_Pos, values[k], digits[k])) return false;
  }
  int y = 0, m = 0, d = 0, yDigits = 0;
  for (int k = 0; k < 3; ++k) {
    if (order[k] == 'D') d = values[k];
    if (order[k] == 'M') m = values[k];
    if (order[k] == 'Y') y = values[k], yDigits = digits[k];
  }
  if (yDigits <= 2) {
    int now = CurrentYear();
    y += now / 100 * 100;
    if (y < now - 50) y += 100;
    if (y > now + 50) y -= 100;
  }
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  l_Out = EncodeDate(y, m, d);
  return true;
}

// Reads hours and minutes, optional seconds and an optional fraction of a second.
bool ScanTime(const String& l_Text, size_t& l_Pos, const FormatSettings& l_Fs, double& l_Out) {
  const char16_t sep = LayoutSeparator(l_Fs.LongTimeFormat, l_Fs.TimeSeparator, l_Fs);
  int h, n, s = 0, ms = 0, digits;
  if (!ScanNumber(l_Text, l_Pos, h, digits)) return false;
  if (l_Pos >= l_Text.size() || l_Text[l_Pos] != sep) return false;
  ++l_Pos;
  if (!ScanNumber(l_Text, l_Pos, n, digits)) return false;
  if (l_Pos < l_Text.size() && l_Text[l_Pos] == sep) {
    ++l_Pos;
    if (!ScanNumber(l_Text, l_Pos, s, digits)) return false;
    if (l_Pos < l_Text.size() && (l_Text[l_Pos] == u'.' || l_Text[l_Pos] == l_Fs.DecimalSeparator)) {
      ++l_Pos;
      int frac;
      if (!ScanNumber(l_Text, l_Pos, frac, digits)) return false;
      double scaled = frac * std::pow(10.0, 3 - digits);
      ms = static_cast<int>(std::min(999.0, std::round(scaled)));
    }
  }
  if (h > 23 || n > 59 || s > 59) return false;
  l_Out = EncodeTime(h, n, s, ms);
  return true;
}

enum class ReadKind { Date, Time, DateTime };

// Reads a whole text (blanks allowed around) as a date, a time or a date with optional time.
bool ReadDateTime(const String& l_Text, ReadKind l_Kind, double& l_Out) {
  const FormatSettings& fs = GetFormatSettings();
  size_t pos = 0;
  SkipBlanks(l_Text, pos);
  double date = 0, time = 0;
  if (l_Kind == ReadKind::Time) {
    if (!ScanTime(l_Text, pos, fs, time)) return false;
  } else {
    if (!ScanDate(l_Text, pos, fs, date)) return false;
    if (l_Kind == ReadKind::DateTime && pos < l_Text.size()) {
      size_t before = pos;
      SkipBlanks(l_Text, pos);
      if (pos < l_Text.size() && (pos == before || !ScanTime(l_Text, pos, fs, time))) return false;
    }
  }
  SkipBlanks(l_Text, pos);
  if (pos != l_Text.size()) return false;
  l_Out = ComposeDateTime(date, time);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Clock and time zone
// ---------------------------------------------------------------------------------------------

// Seconds since 1970 (UTC) as a day number, with the local offset at that moment added.
TDateTime LocalDayNumber(time_t l_Seconds, long l_NanoSeconds) {
  struct tm tm {};
  if (localtime_r(&l_Seconds, &tm) == nullptr) return 0;
  double ms = static_cast<double>(l_NanoSeconds / 1000000);
  return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
         EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, 0) + ms / static_cast<double>(kMsPerDay);
}

time_t NowSeconds() { return static_cast<time_t>(platform::Env::Default()->WallClockNanos() / 1000000000); }

int CurrentYear() {
  time_t now = NowSeconds();
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) return 2000;
  return tm.tm_year + 1900;
}

// The local offset from UTC in seconds at the given UTC moment.
long OffsetAtUtc(time_t l_Seconds) {
  struct tm tm {};
  if (localtime_r(&l_Seconds, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

long CurrentOffset() { return OffsetAtUtc(NowSeconds()); }

// Whole seconds since 1970 of a day number taken as if it were UTC; false when out of range.
bool DaySeconds(TDateTime l_Value, time_t& l_Out) {
  double secs = std::floor((l_Value - kUnixEpochDay) * 86400.0);
  if (!std::isfinite(secs) || std::fabs(secs) > 1.0e12) return false;
  l_Out = static_cast<time_t>(secs);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

const FormatSettings& GetFormatSettings() {
  const FormatSettings* current = g_Current.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  static const FormatSettings kDefaults;
  return kDefaults;
}

void SetFormatSettings(const FormatSettings& l_Settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  SettingsStore().push_front(l_Settings);
  g_Current.store(&SettingsStore().front(), std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Integers and floats
// ---------------------------------------------------------------------------------------------

String IntToStrSafe(int64_t l_Value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, l_Value);
  if (res.ec != std::errc()) return {};
  return String(buf, res.ptr);
}

int32_t StrToIntSafe(const String& l_Text) { return StrToIntDefault(l_Text, 0); }

int32_t StrToIntDefault(const String& l_Text, int32_t l_Default) {
  int64_t v;
  if (!ParseInteger(l_Text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v))
    return l_Default;
  return static_cast<int32_t>(v);
}

bool IsInt64Str(const String& l_Text) {
  int64_t v;
  return ParseInteger(l_Text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v);
}

String FloatToStrSafe(double l_Value) { return FloatGeneral(l_Value, GetFormatSettings().DecimalSeparator); }

String FloatToStrDot(double l_Value) { return FloatGeneral(l_Value, u'.'); }

String FloatToStrExact(double l_Value) {
  if (!std::isfinite(l_Value)) return {};
  char buf[400];  // the largest double in fixed form has 309 digits
  const auto res = std::to_chars(buf, buf + sizeof buf, l_Value, std::chars_format::fixed);
  if (res.ec != std::errc()) return FloatGeneral(l_Value, u'.');
  return String(buf, res.ptr);
}

double StrToFloatSafe(const String& l_Text, double l_Default) {
  if (l_Text.empty()) return 0;
  double v;
  return ParseFloat(l_Text, GetFormatSettings().DecimalSeparator, v) ? v : l_Default;
}

double StrToFloatDot(const String& l_Text, double l_Default) {
  if (l_Text.empty()) return 0;
  const char16_t sep = GetFormatSettings().DecimalSeparator;
  String t(l_Text);
  for (char16_t& c : t)
    if (c == u'.') c = sep;
  double v;
  return ParseFloat(t, sep, v) ? v : l_Default;
}

bool IsFloatStr(const String& l_Text) {
  double v;
  return ParseFloat(l_Text, GetFormatSettings().DecimalSeparator, v);
}

bool IsDecimalStr(const String& l_Text) { return StrToFloatDot(l_Text, 0) != 0 && !IsInt64Str(l_Text); }

String ToLocalDecimal(const String& l_Text) {
  const char16_t sep = GetFormatSettings().DecimalSeparator;
  char16_t from;
  if (sep == u'.') {
    from = u',';
  } else if (sep == u',') {
    from = u'.';
  } else {
    return l_Text;
  }
  String t(l_Text);
  for (char16_t& c : t)
    if (c == from) c = sep;
  return t;
}

double IntToFloat(int64_t l_Value) { return static_cast<double>(l_Value); }

String FormatFloatWidth(double l_Value, int l_Decimals, int l_Width, bool l_Thousands) {
  // A whole number without decimals or grouping is its integer text (the common sort key of an
  // integer field); the general path below gives the same text at many times the cost.
  if (ClampDecimals(l_Decimals) == 0 && !l_Thousands && std::fabs(l_Value) < 1e15 &&
      l_Value == std::trunc(l_Value)) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(l_Value));
    return PadField(String(buf, res.ptr), l_Width);
  }
  String text = FloatFixed(l_Value, ClampDecimals(l_Decimals), l_Thousands, GetFormatSettings());
  if (text.empty()) return text;
  return PadField(std::move(text), l_Width);
}

String FormatFloatTextWidth(const String& l_Text, int l_Decimals, int l_Width, bool l_Thousands) {
  return FormatFloatWidth(StrToFloatSafe(l_Text, 0), l_Decimals, l_Width, l_Thousands);
}

String FormatFloatTrim(double l_Value, int l_Decimals, int l_Width, bool l_Thousands) {
  const int decimals = ClampDecimals(l_Decimals);
  if (l_Width != 0) return FormatFloatWidth(l_Value, decimals, l_Width - decimals, l_Thousands);
  return Trim(FormatFloatWidth(l_Value, decimals, 18, l_Thousands));
}

String ZeroPadNumber(const String& l_Text, int l_Decimals, int l_Width) {
  String t = FormatFloatTextWidth(l_Text, l_Decimals, l_Width, false);
  for (char16_t& c : t)
    if (c == u' ') c = u'0';
  return t;
}

// ---------------------------------------------------------------------------------------------
// Dates and times
// ---------------------------------------------------------------------------------------------

int YearOfDate(TDateTime l_Value) {
  DateParts p;
  return DecodeDateTime(l_Value, p) ? p.Year : 0;
}

int MonthOfDate(TDateTime l_Value) {
  DateParts p;
  return DecodeDateTime(l_Value, p) ? p.Month : 0;
}

int DayOfDate(TDateTime l_Value) {
  DateParts p;
  return DecodeDateTime(l_Value, p) ? p.Day : 0;
}

int HourOfTime(TDateTime l_Value) {
  DateParts p;
  return DecodeDateTime(l_Value, p) ? p.Hour : 0;
}

int MinuteOfTime(TDateTime l_Value) {
  DateParts p;
  return DecodeDateTime(l_Value, p) ? p.Minute : 0;
}

int SecondOfTime(TDateTime l_Value) {
  DateParts p;
  return DecodeDateTime(l_Value, p) ? p.Second : 0;
}

int32_t DateToDays(TDateTime l_Value) {
  double d = std::trunc(l_Value + 0.00000001);
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(d);
}

double TimeFraction(TDateTime l_Value) {
  if (!std::isfinite(l_Value)) return 0;
  return l_Value - std::trunc(l_Value);
}

int32_t TimeToMinutes(TDateTime l_Value, int32_t l_Default) {
  // A day before 30 December 1899 carries its time of day as a negative fraction; its minutes
  // since midnight are the magnitude (a negative minute count would name no time of day).
  double minutes = std::nearbyint(std::fabs(TimeFraction(l_Value)) * 1440.0);  // ties to even
  return minutes == 0 ? l_Default : static_cast<int32_t>(minutes);
}

String MinutesToTimeStr(int32_t l_Minutes, const String& l_Default) {
  if (l_Minutes == kNoMinutes) return l_Default;
  int64_t m = l_Minutes;
  String out;
  if (m < 0) out.push_back(u'-');
  m = m < 0 ? -m : m;
  AppendNumber(out, m / 60, 2);
  out.push_back(u':');
  AppendNumber(out, m % 60, 2);
  return out;
}

int32_t TimeStrToMinutes(const String& l_Text) {
  if (UpperTrim(l_Text).empty()) return 0;
  String text = l_Text;
  bool negative = false;
  if (text[0] == u'-') {
    text = TextAfter(u"-", text);
    negative = true;
  }
  const auto colons = std::count(text.begin(), text.end(), u':');
  if (colons == 1) {
    // Normalise to "hh:nn"; parts that are not plain digits, or a total beyond the 32-bit range,
    // give "00:00".
    String hours = TextBefore(u":", text), minutes = TextAfter(u":", text);
    if (hours.empty()) hours.push_back(u'0');
    const String kDigits = u"0123456789";
    int64_t h, n, total = -1;
    if (ConsistsOfChars(kDigits, hours) && ConsistsOfChars(kDigits, minutes) &&
        ParseInteger(Trim(hours), 0, std::numeric_limits<int32_t>::max(), h) &&
        ParseInteger(Trim(minutes), 0, std::numeric_limits<int32_t>::max(), n))
      total = h * 60 + n;
    text = (total >= 0 && total < kNoMinutes) ? MinutesToTimeStr(static_cast<int32_t>(total), u"00:00")
                                              : u"00:00";
  }
  int64_t result;
  if (colons == 1 || colons == 2) {
    // With seconds, the hours and minutes before the second colon count. Taking a fixed five
    // characters would only fit two-digit hours and read "1:30:45" as 60 minutes.
    String hm = colons == 2 ? text.substr(0, text.find(u':', text.find(u':') + 1)) : text;
    result = static_cast<int64_t>(StrToIntSafe(TextAfter(u":", hm))) +
             60 * static_cast<int64_t>(StrToIntSafe(TextBefore(u":", hm)));
  } else {
    result = 60 * static_cast<int64_t>(StrToIntSafe(text));
  }
  if (result > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(negative ? -result : result);
}

bool HasTimeValue(const String& l_Text) { return TimeStrToMinutes(l_Text) != 0 || l_Text == u"00:00"; }

bool IsTimeStr(const String& l_Text) {
  if (std::count(l_Text.begin(), l_Text.end(), u':') != 1) return false;
  return IsInt64Str(TextBefore(u":", l_Text)) && IsInt64Str(TextAfter(u":", l_Text));
}

bool IsDateStr(const String& l_Text) {
  double v;
  return (l_Text.size() == 8 || l_Text.size() == 10) && ReadDateTime(l_Text, ReadKind::Date, v);
}

bool IsDateTimeStr(const String& l_Text) {
  double v;
  return l_Text.size() >= 12 && ReadDateTime(l_Text, ReadKind::DateTime, v);
}

String DateTimeToStrSafe(TDateTime l_Value, TDateTime l_Fallback) {
  if (l_Value < 0) return DateToStrSafe(l_Fallback);
  DateParts p;
  if (!DecodeDateTime(l_Value, p)) return l_Fallback > 0.01 ? DateToStrSafe(l_Fallback) : kError;
  const FormatSettings& fs = GetFormatSettings();
  String out = FormatLayout(fs.ShortDateFormat, p, fs);
  if (p.Hour != 0 || p.Minute != 0 || p.Second != 0 || p.MilliSecond != 0) {
    out.push_back(u' ');
    out += FormatLayout(fs.LongTimeFormat, p, fs);
  }
  return out;
}

String DateToStrSafe(TDateTime l_Value) {
  DateParts p;
  if (!DecodeDateTime(l_Value, p)) return kError;
  const FormatSettings& fs = GetFormatSettings();
  return FormatLayout(fs.ShortDateFormat, p, fs);
}

String TimeToStrSafe(TDateTime l_Value) {
  DateParts p;
  if (!DecodeDateTime(l_Value, p)) return kError;
  const FormatSettings& fs = GetFormatSettings();
  return FormatLayout(fs.LongTimeFormat, p, fs);
}

TDateTime StrToTimeOrNow(const String& l_Text) {
  double v;
  return ReadDateTime(l_Text, ReadKind::Time, v) ? v : NowDateTime();
}

TDateTime StrToDateSafe(const String& l_Text, TDateTime l_Default) {
  double v;
  if (ReadDateTime(TrimAtNull(l_Text), ReadKind::Date, v)) return v;
  return l_Default == -1 ? NowDateTime() : l_Default;
}

TDateTime StrToDateTimeSafe(const String& l_Text, TDateTime l_Default) {
  double v;
  if (ReadDateTime(l_Text, ReadKind::DateTime, v)) return v;
  return l_Default == -1 ? NowDateTime() : l_Default;
}

TDateTime LocalToUtc(TDateTime l_Value) {
  if (std::fabs(l_Value) < 0.000001 || !std::isfinite(l_Value)) return l_Value;
  // Read the local wall-clock fields as if they were UTC, let mktime find the real moment.
  time_t wall;
  long offset = CurrentOffset();
  if (DaySeconds(l_Value, wall)) {
    struct tm tm {};
    if (gmtime_r(&wall, &tm) != nullptr) {
      tm.tm_isdst = -1;
      time_t utc = mktime(&tm);
      if (utc != static_cast<time_t>(-1)) offset = static_cast<long>(wall - utc);
    }
  }
  return l_Value - static_cast<double>(offset) / 86400.0;
}

TDateTime UtcToLocal(TDateTime l_Value) {
  if (std::fabs(l_Value) < 0.000001 || !std::isfinite(l_Value)) return l_Value;
  time_t utc;
  long offset = DaySeconds(l_Value, utc) ? OffsetAtUtc(utc) : CurrentOffset();
  return l_Value + static_cast<double>(offset) / 86400.0;
}

int32_t LocalToUtcMinutes(int32_t l_Minutes) {
  if (l_Minutes == kNoMinutes) return l_Minutes;
  return static_cast<int32_t>(l_Minutes - CurrentOffset() / 60);
}

int32_t UtcToLocalMinutes(int32_t l_Minutes) {
  if (l_Minutes == kNoMinutes) return l_Minutes;
  return static_cast<int32_t>(l_Minutes + CurrentOffset() / 60);
}

TDateTime NowDateTime() {
  const int64_t ns = platform::Env::Default()->WallClockNanos();
  int64_t secs = ns / 1000000000, rest = ns % 1000000000;
  if (rest < 0) rest += 1000000000, --secs;
  return LocalDayNumber(static_cast<time_t>(secs), static_cast<long>(rest));
}

// ---------------------------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------------------------

String FormatByteSize(int64_t l_Bytes, const String& l_Unit) {
  const String unit = UpperCase(l_Unit);
  const bool autoUnit = unit == u"AUTO";
  const FormatSettings& fs = GetFormatSettings();
  auto roundedUp = [l_Bytes](int64_t l_Size) { return l_Bytes / l_Size + (l_Bytes % l_Size != 0 ? 1 : 0); };
  if ((autoUnit && l_Bytes < 1024) || unit == u"BYTES")
    return FloatFixed(static_cast<double>(l_Bytes), 0, true, fs) + u" Bytes";
  if ((autoUnit && l_Bytes <= 1048575) || unit == u"KB")
    return FloatFixed(static_cast<double>(roundedUp(1024)), 0, true, fs) + u" KB";
  if ((autoUnit && l_Bytes <= 1073741823) || unit == u"MB")
    return FloatFixed(static_cast<double>(roundedUp(1048576)), 0, true, fs) + u" MB";
  return FloatFixed(static_cast<double>(l_Bytes) / 1073741824.0, 1, true, fs) + u" GB";
}

int64_t DaysFromCivil(int64_t l_Year, int l_Month, int l_Day) {
  const int64_t y = l_Year - (l_Month <= 2);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (l_Month + (l_Month > 2 ? -3 : 9)) + 2) / 5 + l_Day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t l_Days, int64_t& l_Year, int& l_Month, int& l_Day) {
  const int64_t z = l_Days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  l_Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  l_Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  l_Year = yoe + era * 400 + (l_Month <= 2);
}

}  // namespace nebix
