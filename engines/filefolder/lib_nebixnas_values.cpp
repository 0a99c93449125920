// Typed values of the file-folder engine: the tag character and text that each setter writes, and
// how each getter turns a tagged value back into a text, number, truth value or day number, for
// objects and (where it differs) for the database's parameters. t below is the tag's code with
// only its low four bits, r the value less its tag.
// Depends on lib_nebixnas.h and foundation/ (number and date texts).
#include <cmath>

#include "engines/filefolder/lib_nebixnas.h"
#include "foundation/lib_string.h"

namespace nebix::filefolder {

namespace {

// Reads the tag from the first character, so v must not be empty; every getter checks v.empty()
// before calling it. A tag character of code 0x23 gives kind 3.
int Kind(const String& v) { return v[0] & 15; }
String Rest(const String& v) { return v.substr(1); }
double Dot(const String& r) { return StrToFloatDot(r, 0); }
// Whole and Fraction split a day number into day and time of day: 45000.75 gives 45000 and 0.75. A
// negative number keeps its sign in both parts: -1.25 gives -1 and -0.25.
double Whole(double d) { return std::trunc(d); }
double Fraction(double d) { return d - std::trunc(d); }

// Truncated towards zero and cut to 32 bits; NaN and values past 64 bits give 0.
int32_t TruncInt(double d) {
  // Stopping below 9.2e18 keeps the int64_t cast defined. The int32_t cast then keeps only the low
  // 32 bits, so 4294967297.9 gives 1.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(std::trunc(d)));
}

// Getters that test this give their default for any text that is neither a decimal text nor a
// 64-bit whole number.
bool Guarded(const String& r) { return IsDecimalStr(r) || IsInt64Str(r); }

// A whole number text that fits 32 bits.
bool IsInt32Str(const String& r) {
  if (!IsInt64Str(r)) return false;
  // With 1e300 passed as the second argument, a text that cannot be read lands outside the range
  // and counts as not fitting.
  const double d = StrToFloatDot(Trim(r), 1e300);
  return d >= -2147483648.0 && d <= 2147483647.0;
}

String Tagged(char16_t l_Tag, const String& l_Text) { return String(1, l_Tag) + l_Text; }

}  // namespace

String TaggedText(const String& l_Value) { return Tagged(kTagText, l_Value); }
String TaggedFloat(double l_Value) { return Tagged(kTagFloat, FloatToStrDot(l_Value)); }
String TaggedInt(int32_t l_Value) { return Tagged(kTagInteger, IntToStrSafe(l_Value)); }
String TaggedBool(bool l_Value) { return Tagged(kTagBoolean, l_Value ? u"1" : u"0"); }
String TaggedTime(TDateTime l_Value) { return Tagged(kTagTime, FloatToStrDot(Fraction(l_Value))); }
String TaggedDate(TDateTime l_Value) { return Tagged(kTagDate, FloatToStrDot(Whole(l_Value))); }
String TaggedDateTime(TDateTime l_Value) { return Tagged(kTagDateTime, FloatToStrDot(l_Value)); }
String TaggedFile(const String& l_FileName, int32_t l_Flags) {
  // The flags travel as one character between the tag and the file name; the char16_t cast keeps
  // only their low 16 bits.
  return Tagged(kTagFile, String(1, static_cast<char16_t>(l_Flags)) + l_FileName);
}

String ValueText(const String& v, const String& l_Default, bool l_Database) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  switch (Kind(v)) {
    case 3:
      return FloatToStrSafe(Dot(r));
    case 5:
      return TimeToStrSafe(Dot(r));
    case 6:
      // A day number of 1 or less, including a text that reads as 0, counts as no date. Parameters
      // then give the default, objects an empty text.
      if (Dot(r) > 1) return DateToStrSafe(Whole(Dot(r)));
      return l_Database ? l_Default : String();
    case 7:
      if (Dot(r) > 1) return DateTimeToStrSafe(Dot(r), 0);
      return l_Database ? l_Default : String();
    default:
      return r;
  }
}

String ValueRawText(const String& v, const String& l_Default) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  switch (Kind(v)) {
    case 3:
      return FloatToStrSafe(Dot(r));
    case 6:
      // Kind 6 is given as its whole day, with no date formatting: "45000.0" gives "45000".
      return IntToStrSafe(static_cast<int64_t>(Whole(Dot(r))));
    default:
      return r;
  }
}

double ValueFloat(const String& v, double l_Default, bool l_Database) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  const int t = Kind(v);
  // Database parameters take a single IsFloatStr check. Kind 2 is then read as an integer and
  // every other kind as a float, with no per-kind cases.
  if (l_Database) {
    if (!IsFloatStr(r)) return l_Default;
    return t == 2 ? StrToIntSafe(r) : StrToFloatSafe(r, 0);
  }
  switch (t) {
    case 1:
    case 8:
    case 9:
      return IsFloatStr(r) || IsInt64Str(r) ? StrToFloatSafe(r, 0) : l_Default;
    case 2:
      return IsFloatStr(r) || IsInt64Str(r) ? StrToIntSafe(r) : l_Default;
    case 3:
    case 5:
    case 6:
    case 7:
      return Guarded(r) ? Dot(r) : l_Default;
    case 4:
      if (IsFloatStr(r) || IsInt64Str(r)) return StrToFloatSafe(r, 0);
      // Kind 4 tries the float and 64-bit readers first and falls back to reading with a "." only
      // when those fail.
      if (IsDecimalStr(r)) return Dot(r);
      return l_Default;
    default:
      return l_Default;
  }
}

double ValueAnsiFloat(const String& v, double l_Default, bool l_Database) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  if (!Guarded(r)) return l_Default;
  const int t = Kind(v);
  if (t == 2) return StrToIntSafe(r);
  // Outside kind 2 and object kind 4, the value is always read with a "." as the decimal
  // separator.
  if (t == 4 && !l_Database) return IsFloatStr(r) || IsInt64Str(r) ? StrToFloatSafe(r, 0) : Dot(r);
  return Dot(r);
}

int32_t ValueInt(const String& v, int32_t l_Default, bool l_Database) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  switch (Kind(v)) {
    case 1:
    case 9:
      // A whole number that fits 32 bits is read directly. Anything else is truncated, so
      // "3000000000" wraps to -1294967296.
      return IsInt32Str(r) ? StrToIntSafe(r) : TruncInt(Dot(r));
    case 2:
    case 6:
      return StrToIntSafe(r);
    case 3:
    case 5:
    case 7:
      return TruncInt(Dot(r));
    case 4:
      if (IsInt64Str(r)) return StrToIntSafe(r);
      if (IsFloatStr(r)) return TruncInt(StrToFloatSafe(r, 0));
      // The "." decimal fallback applies to objects only; database parameters give the default
      // here.
      if (!l_Database && IsDecimalStr(r)) return TruncInt(Dot(r));
      return l_Default;
    case 8:
      // Kind 8 becomes 1 or 0 according to StrIsTrue.
      return StrIsTrue(r) ? 1 : 0;
    default:
      return l_Default;
  }
}

bool ValueBool(const String& v, bool l_Default) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  switch (Kind(v)) {
    case 1:
    case 4:
    case 8:
    case 9:
      return StrIsTrue(r);
    case 2:
    case 3:
      // Kinds 2 and 3 are read as numbers and count as true only above 0.1: "0.05" gives false and
      // "1" gives true.
      return Dot(r) > 0.1;
    default:
      return l_Default;
  }
}

TDateTime ValueTime(const String& v, TDateTime l_Default) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  if (!Guarded(r)) return l_Default;
  switch (Kind(v)) {
    case 2:
      // Kind 2 always gives 0 here, whatever it holds.
      return 0;
    case 1:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
      // Keeps only the time of day: "45000.25" gives 0.25.
      return Fraction(Dot(r));
    default:
      return Dot(r);
  }
}

TDateTime ValueDate(const String& v, TDateTime l_Default, bool l_Database) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  if (!Guarded(r)) return l_Default;
  switch (Kind(v)) {
    case 2:
    case 6:
      return StrToIntSafe(r);
    case 4:
      if (l_Database) return Whole(Dot(r));
      if (IsFloatStr(r) || IsInt64Str(r)) return Whole(StrToFloatSafe(r, 0));
      if (IsDecimalStr(r)) return Whole(Dot(r));
      return l_Default;
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 9:
      return Whole(Dot(r));
    default:
      return Dot(r);
  }
}

TDateTime ValueDateTime(const String& v, TDateTime l_Default) {
  if (v.empty()) return l_Default;
  const String r = Rest(v);
  if (!Guarded(r)) return l_Default;
  // Keeps both day and fraction; only kind 2 is read as an integer.
  return Kind(v) == 2 ? StrToIntSafe(r) : Dot(r);
}

}  // namespace nebix::filefolder
