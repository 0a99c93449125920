// Tests of the lib_string number, date and size formats, in the German default settings unless a
// test switches to other FormatSettings, and of the local/UTC shifts under fixed time zones.
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "foundation/lib_string.h"

namespace nebix {
namespace {

// Dot decimals, comma thousands and month-first dates without leading zeros, so a test can check
// that the routines follow the active FormatSettings and not fixed German symbols.
FormatSettings English() {
  FormatSettings fs;
  fs.DecimalSeparator = u'.';
  fs.ThousandSeparator = u',';
  fs.DateSeparator = u'/';
  fs.ShortDateFormat = u"m/d/yyyy";
  return fs;
}

// The format settings are shared by the whole process, so each test starts and ends with a
// default-constructed FormatSettings, which gives the German forms the cases expect. Without
// TearDown, a test that switches to English or ISO settings would change the results of the next
// test.
class LibStringFormat : public ::testing::Test {
 protected:
  void SetUp() override { SetFormatSettings(FormatSettings{}); }
  void TearDown() override { SetFormatSettings(FormatSettings{}); }
};

// Runs under the given TZ rule and restores the previous one.
class ScopedTimeZone {
 public:
  // Keeps the old TZ only when one was set. tzset makes the C library read the variable again;
  // without it, the local-time calls could keep using the previous zone.
  explicit ScopedTimeZone(const char* l_Tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", l_Tz, 1);
    tzset();
  }
  // A TZ that was unset before is unset again rather than set to an empty text, because an empty
  // TZ is not the same as no TZ at all.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// IsInt64Str accepts the whole int64 range with "$", "0x" or "X" hex prefixes, a sign before the
// prefix and leading spaces, but no trailing space. StrToIntSafe gives 0 for any value outside
// int32, so "2147483648" counts as a number but reads as 0.
TEST_F(LibStringFormat, Integers) {
  struct Case {
    String text;
    bool isInt64;
    int32_t asInt;  // StrToIntSafe
  };
  const Case cases[] = {
      {u"12", true, 12},
      {u" -12", true, -12},
      {u"+7", true, 7},
      {u"$1F", true, 31},
      {u"0x1f", true, 31},
      {u"X10", true, 16},
      {u"-$10", true, -16},
      {u"12 ", false, 0},
      {u"", false, 0},
      {u"1.0", false, 0},
      {u"0x", false, 0},
      {u"-", false, 0},
      {u"2147483647", true, 2147483647},
      {u"2147483648", true, 0},
      {u"-2147483648", true, std::numeric_limits<int32_t>::min()},
      {u"9223372036854775807", true, 0},
      {u"9223372036854775808", false, 0},
      {u"-9223372036854775808", true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInt64Str(c.text), c.isInt64) << StringToUtf8(c.text);
    EXPECT_EQ(StrToIntSafe(c.text), c.asInt) << StringToUtf8(c.text);
  }
  // The default comes back only for text that does not parse; "42" ignores it.
  EXPECT_EQ(StrToIntDefault(u"", 5), 5);
  EXPECT_EQ(StrToIntDefault(u"x", 5), 5);
  EXPECT_EQ(StrToIntDefault(u"42", 5), 42);
  // The int64 minimum is the one value whose magnitude has no positive int64, so it checks that
  // the sign is written separately.
  EXPECT_EQ(IntToStrSafe(std::numeric_limits<int64_t>::min()), u"-9223372036854775808");
  EXPECT_EQ(IntToStrSafe(0), u"0");
  EXPECT_EQ(IntToFloat(-3), -3.0);
}

// FloatToStrSafe writes the current decimal separator and FloatToStrDot always writes a dot. Both
// keep at most 15 significant digits, so 0.1 + 0.2 prints as 0.3 and 1/3 as fifteen threes. From
// 1e15 and below about 1e-5 they switch to the E form. Negative zero prints as 0, and NaN and
// infinity give empty text.
TEST_F(LibStringFormat, FloatTextsInBothForms) {
  struct Case {
    double value;
    String german, dot;
  };
  const Case cases[] = {
      {1.5, u"1,5", u"1.5"},
      {0, u"0", u"0"},
      {-0.0, u"0", u"0"},
      {-2.25, u"-2,25", u"-2.25"},
      {1.0 / 3, u"0,333333333333333", u"0.333333333333333"},
      {0.1 + 0.2, u"0,3", u"0.3"},
      {123456789012345.0, u"123456789012345", u"123456789012345"},
      {1e15, u"1E15", u"1E15"},
      {0.00001, u"0,00001", u"0.00001"},
      {1.5e-7, u"1,5E-7", u"1.5E-7"},
      {1234.5, u"1234,5", u"1234.5"},
      {std::nan(""), u"", u""},
      {std::numeric_limits<double>::infinity(), u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToStrSafe(c.value), c.german) << c.value;
    EXPECT_EQ(FloatToStrDot(c.value), c.dot) << c.value;
  }
}

// The fallback -1 shows each rejection. Empty text reads as 0 rather than the fallback,
// surrounding spaces are trimmed, a trailing separator is accepted, and underflow reads as 0.
// Thousands separators, INF, NaN, overflow and trailing junk are rejected.
TEST_F(LibStringFormat, ReadingFloats) {
  struct Case {
    String text;
    double safe, dot;  // StrToFloatSafe(text, -1), StrToFloatDot(text, -1) in German settings
  };
  const Case cases[] = {
      {u"1,5", 1.5, 1.5},     {u"1.5", -1, 1.5},    {u"", 0, 0},        {u" 2,5 ", 2.5, 2.5},
      {u"1,5E3", 1500, 1500}, {u"-,5", -0.5, -0.5}, {u"abc", -1, -1},   {u"1.000,5", -1, -1},
      {u"INF", -1, -1},       {u"nan", -1, -1},     {u"1e400", -1, -1}, {u"1e-400", 0, 0},
      {u"1,", 1, 1},          {u"1,5x", -1, -1},    {u"1E", -1, -1},    {u"+3", 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToFloatSafe(c.text, -1), c.safe) << StringToUtf8(c.text);
    EXPECT_EQ(StrToFloatDot(c.text, -1), c.dot) << StringToUtf8(c.text);
  }
  // Unlike StrToFloatSafe, IsFloatStr rejects empty text, and it only accepts the current
  // separator.
  EXPECT_TRUE(IsFloatStr(u"1,5"));
  EXPECT_FALSE(IsFloatStr(u"1.5"));
  EXPECT_FALSE(IsFloatStr(u""));
  EXPECT_EQ(ToLocalDecimal(u"1.5"), u"1,5");

  // With English settings the comma is the thousands separator, so StrToFloatDot now rejects
  // "1,5", though it read "1,5" in German. ToLocalDecimal turns the other symbol into the current
  // separator.
  SetFormatSettings(English());
  EXPECT_EQ(StrToFloatDot(u"1.5", -1), 1.5);
  EXPECT_EQ(StrToFloatDot(u"1,5", -1), -1);
  EXPECT_EQ(StrToFloatSafe(u"1.5", -1), 1.5);
  EXPECT_EQ(ToLocalDecimal(u"1,5"), u"1.5");
  EXPECT_EQ(FloatToStrSafe(1.5), u"1.5");
}

// Each written text must read back to the identical double, including E forms at both ends of the
// range and the date-like 43567.5123.
TEST_F(LibStringFormat, WrittenFloatsReadBack) {
  const double values[] = {0.1, 123.456, -2.5, 1e20, 1.5e-7, 1e-300, 123456789012345.0, 43567.5123, -1e15};
  for (double v : values) {
    EXPECT_EQ(StrToFloatDot(FloatToStrDot(v), 0), v) << v;
    EXPECT_EQ(StrToFloatSafe(FloatToStrSafe(v), 0), v) << v;
  }
}

// Dot and comma both count as the separator. A whole number fails, and so does a zero value even
// when it has a separator, as in "0.0".
TEST_F(LibStringFormat, DecimalTexts) {
  const std::pair<String, bool> cases[] = {
      {u"12.5", true}, {u"12.0", true}, {u"12,5", true}, {u"12", false},
      {u"0", false},   {u"0.0", false}, {u"abc", false}, {u"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsDecimalStr(text), want) << StringToUtf8(text);
}

// The arguments are value, decimals, field width and thousands grouping. Halves round away from
// zero, so 2.5 gives 3 and -2.5 gives -3, and 2.675 gives 2,68 even though the double lies just
// below 2.675. A negative result that rounds to zero loses its sign, negative decimals count as 0,
// a narrow field does not cut the text, and NaN gives empty text. FormatFloatTextWidth reads
// unreadable text as 0. ZeroPadNumber pads with zeros but never shortens.
TEST_F(LibStringFormat, FixedWidthTexts) {
  struct Case {
    String got, want;
  };
  const Case cases[] = {
      {FormatFloatWidth(1234.567, 2, 10, true), u"  1.234,57"},
      {FormatFloatWidth(1234.567, 2, 10, false), u"   1234,57"},
      {FormatFloatWidth(2.5, 0, 3, false), u"  3"},  // halves away from zero
      {FormatFloatWidth(2.675, 2, 0, false), u"2,68"},
      {FormatFloatWidth(-2.5, 0, 0, false), u"-3"},
      {FormatFloatWidth(-0.001, 2, 0, false), u"0,00"},
      {FormatFloatWidth(9.995, 2, 0, false), u"10,00"},
      {FormatFloatWidth(0.006, 2, 0, false), u"0,01"},
      {FormatFloatWidth(1234567, 0, 3, true), u"1.234.567"},
      // whole numbers without decimals, as integer sort keys are made
      {FormatFloatWidth(49999, 0, 14, false), u"         49999"},
      {FormatFloatWidth(-2147483648.0, 0, 14, false), u"   -2147483648"},
      {FormatFloatWidth(-0.0, 0, 3, false), u"  0"},
      {FormatFloatWidth(7, -2, 3, false), u"  7"},
      {FormatFloatWidth(1e15, 0, 0, false), u"1000000000000000"},
      {FormatFloatWidth(123456789012345, 0, 0, false), u"123456789012345"},
      {FormatFloatWidth(std::nan(""), 2, 5, false), u""},
      {FormatFloatTextWidth(u"1,5", 1, 5, false), u"  1,5"},
      {FormatFloatTextWidth(u"x", 1, 5, false), u"  0,0"},
      {FormatFloatTrim(1234.5, 2, 0, true), u"1.234,50"},
      {FormatFloatTrim(1.5, 2, 8, false), u"  1,50"},  // width 8 less the 2 decimals
      {FormatFloatTrim(1.5, 0, -3, false), u"2  "},    // a negative field width aligns left
      {ZeroPadNumber(u"7", 0, 4), u"0007"},
      {ZeroPadNumber(u"12", 0, 2), u"12"},
      {ZeroPadNumber(u"123", 0, 2), u"123"},
  };
  // The texts are built before the loop, so the index is the only way to tell which case failed.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// TDateTime counts days from 30 December 1899, with the time of day as the fraction. For negative
// values the integer part picks the day and the size of the fraction counts forward from that
// midnight, so -1.25 is 29 December, 06:00. NaN gives year 0.
TEST_F(LibStringFormat, CalendarParts) {
  const TDateTime v = 43567.5123;  // 12 April 2019, 12:17:42.72
  EXPECT_EQ(YearOfDate(v), 2019);
  EXPECT_EQ(MonthOfDate(v), 4);
  EXPECT_EQ(DayOfDate(v), 12);
  EXPECT_EQ(HourOfTime(v), 12);
  EXPECT_EQ(MinuteOfTime(v), 17);
  EXPECT_EQ(SecondOfTime(v), 42);
  EXPECT_EQ(DayOfDate(0), 30);
  EXPECT_EQ(YearOfDate(0), 1899);
  EXPECT_EQ(DayOfDate(43567.999999999), 13);  // rounds to the next midnight
  EXPECT_EQ(HourOfTime(-1.25), 6);            // before the base day the fraction still counts forward
  EXPECT_EQ(DayOfDate(-1.25), 29);
  EXPECT_EQ(YearOfDate(std::nan("")), 0);

  // A value a tiny step below a whole day counts as that day; otherwise the fraction is cut off.
  EXPECT_EQ(DateToDays(43000 - 0.000000001), 43000);
  EXPECT_EQ(DateToDays(43000.99), 43000);
  EXPECT_DOUBLE_EQ(TimeFraction(43567.25), 0.25);
  // The second argument comes back when the time part is zero minutes. Minutes round half to even,
  // so half a minute gives 0 and then the fallback 7, while 1.5 minutes gives 2.
  EXPECT_EQ(TimeToMinutes(43567.25, 7), 360);
  EXPECT_EQ(TimeToMinutes(43567, 7), 7);
  EXPECT_EQ(TimeToMinutes(0.5 / 1440, 7), 7);  // half a minute rounds to even: 0
  EXPECT_EQ(TimeToMinutes(1.5 / 1440, 7), 2);
  EXPECT_EQ(TimeToMinutes(-1.25, 7), 360);  // 29 December 1899, 06:00
}

// Hours are not wrapped at 24 and keep at least two digits; a negative value keeps its sign. A
// count as large as 99999999 gives the fallback text instead.
TEST_F(LibStringFormat, MinuteTimes) {
  EXPECT_EQ(MinutesToTimeStr(-90, u"d"), u"-01:30");
  EXPECT_EQ(MinutesToTimeStr(1570, u"d"), u"26:10");
  EXPECT_EQ(MinutesToTimeStr(6000, u"d"), u"100:00");
  EXPECT_EQ(MinutesToTimeStr(0, u"d"), u"00:00");
  EXPECT_EQ(MinutesToTimeStr(99999999, u"d"), u"d");

  // The accepted forms are "h", "h:m" and "h:m:s". Seconds are dropped, not rounded, so 1:30:45
  // gives 90. Minutes above 59 are added, so 25:70 gives 1570, and an empty hour counts as 0. The
  // sign applies to the whole time, and any malformed text, including an overflowing hour, gives
  // 0.
  const std::pair<String, int32_t> cases[] = {
      {u"-1:30", -90},      {u"12:30:45", 750},     {u"3", 180},      {u"", 0},
      {u"  ", 0},           {u"1:5", 65},           {u"25:70", 1570}, {u":30", 30},
      {u"ab:30", 0},        {u"-3", -180},          {u"5:", 0},       {u"1:2:3:4", 0},
      {u"100:30:00", 6030}, {u"99999999999:00", 0}, {u"1:30:45", 90}, {u"-1:30:45", -90},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(TimeStrToMinutes(text), want) << StringToUtf8(text);

  EXPECT_TRUE(HasTimeValue(u"00:00"));
  EXPECT_FALSE(HasTimeValue(u"0:00"));
  EXPECT_TRUE(HasTimeValue(u"1"));
  EXPECT_FALSE(HasTimeValue(u"x"));
  // Unlike TimeStrToMinutes, IsTimeStr refuses three parts.
  EXPECT_TRUE(IsTimeStr(u"12:30"));
  EXPECT_TRUE(IsTimeStr(u"-1:30"));
  EXPECT_FALSE(IsTimeStr(u"12:3a"));
  EXPECT_FALSE(IsTimeStr(u"1:2:3"));
}

// DateTimeToStrSafe leaves out the time when the fraction is zero. It writes its second argument
// for a negative or NaN value, and "[error]" when that fallback is 0. Out-of-range values and
// infinity give "[error]", while DateToStrSafe alone still writes dates before the base day.
TEST_F(LibStringFormat, DateTexts) {
  EXPECT_EQ(DateToStrSafe(43567.5123), u"12.04.2019");
  EXPECT_EQ(TimeToStrSafe(43567.5123), u"12:17:42");
  EXPECT_EQ(DateTimeToStrSafe(43567.5123, 0), u"12.04.2019 12:17:42");
  EXPECT_EQ(DateTimeToStrSafe(43567, 0), u"12.04.2019");
  EXPECT_EQ(DateTimeToStrSafe(-1, 43567), u"12.04.2019");
  EXPECT_EQ(DateTimeToStrSafe(std::nan(""), 0), u"[error]");
  EXPECT_EQ(DateTimeToStrSafe(std::nan(""), 43567), u"12.04.2019");
  EXPECT_EQ(DateToStrSafe(1e7), u"[error]");
  EXPECT_EQ(TimeToStrSafe(std::numeric_limits<double>::infinity()), u"[error]");
  EXPECT_EQ(DateToStrSafe(0), u"30.12.1899");
  EXPECT_EQ(DateToStrSafe(-1.25), u"29.12.1899");
  EXPECT_EQ(TimeToStrSafe(-1.25), u"06:00:00");

  // Years may have two or four digits, and real calendar days are checked, leap years included.
  // "1.4.2019" passes while "12.4.2019" does not. Only the current separator and order count.
  const std::pair<String, bool> dates[] = {
      {u"12.04.2019", true},  {u"12.04.19", true},    {u"1.4.2019", true},   {u"12.4.2019", false},
      {u"32.01.2019", false}, {u"29.02.2019", false}, {u"29.02.2020", true}, {u"2019-04-12", false},
  };
  for (const auto& [text, want] : dates) EXPECT_EQ(IsDateStr(text), want) << StringToUtf8(text);
  // The time must follow a single space and be a valid time; a date alone does not count.
  EXPECT_TRUE(IsDateTimeStr(u"12.04.2019 12:17"));
  EXPECT_FALSE(IsDateTimeStr(u"12.04.2019"));
  EXPECT_FALSE(IsDateTimeStr(u"12.04.2019 25:00"));
  EXPECT_FALSE(IsDateTimeStr(u"12.04.201912:00"));
}

// Input is trimmed, and anything after a NUL is ignored. StrToDateSafe refuses a time part, while
// StrToDateTimeSafe also takes a date alone. An invalid date returns the fallback.
TEST_F(LibStringFormat, ReadingDates) {
  // 12:17:42 as a fraction of a day: 44262 seconds / 86400.
  const TDateTime t1217 = (12 * 3600 + 17 * 60 + 42) / 86400.0;
  EXPECT_EQ(StrToDateSafe(u"12.04.2019", 0), 43567);
  EXPECT_EQ(StrToDateSafe(u" 12.04.19 ", 0), 43567);
  EXPECT_EQ(StrToDateSafe(u"12.04.2019" + String(1, char16_t{0}) + u"junk", 0), 43567);
  EXPECT_EQ(StrToDateSafe(u"31.02.2019", 5), 5);
  EXPECT_EQ(StrToDateSafe(u"12.04.2019 10:00", 5), 5);  // a date only
  EXPECT_NEAR(StrToDateTimeSafe(u"12.04.2019 12:17:42", 0), 43567 + t1217, 1e-9);
  EXPECT_EQ(StrToDateTimeSafe(u"12.04.2019", 0), 43567);
  EXPECT_EQ(StrToDateTimeSafe(u"12.04.2019x", 5), 5);
  EXPECT_NEAR(StrToDateTimeSafe(u"29.12.1899 06:00:00", 0), -1.25, 1e-9);
  // StrToTimeOrNow returns only the day fraction, so 12:00 is 0.5.
  EXPECT_EQ(StrToTimeOrNow(u"12:00"), 0.5);
  EXPECT_NEAR(StrToTimeOrNow(u"12:17:42"), t1217, 1e-9);

  // A fallback of -1 and an invalid time both give the current moment. The tolerance of 0.01 days,
  // about 14 minutes, allows for the clock moving between calls.
  const TDateTime now = NowDateTime();
  EXPECT_NEAR(StrToDateSafe(u"x", -1), now, 0.01);
  EXPECT_NEAR(StrToDateTimeSafe(u"x", -1), now, 0.01);
  EXPECT_NEAR(StrToTimeOrNow(u"25:00"), now, 0.01);
  EXPECT_GT(now, 43000);
}

// ISO-like settings join the two standard ones, so writing and reading back is checked for three
// separators and orders.
TEST_F(LibStringFormat, WrittenDatesReadBackInEverySetting) {
  FormatSettings iso;
  iso.DateSeparator = u'-';
  iso.ShortDateFormat = u"yyyy/mm/dd";
  const FormatSettings settings[] = {FormatSettings{}, English(), iso};
  const TDateTime values[] = {43567.5123, 43567, 1, -1.25, 2958465.5, -693593.0};
  for (const FormatSettings& fs : settings) {
    SetFormatSettings(fs);
    for (TDateTime v : values) {
      if (v >= 0) {  // a negative value writes its fallback instead
        String text = DateTimeToStrSafe(v, 0);
        // The long time form keeps whole seconds.
        EXPECT_NEAR(StrToDateTimeSafe(text, -99), v, 1.0 / 86400) << StringToUtf8(text);
      }
      // A negative value is written as the day of its integer part, so reading back gives the
      // whole day with its sign: -1.25 comes back as -1.
      EXPECT_EQ(StrToDateSafe(DateToStrSafe(v), -99), DateToDays(std::fabs(v)) * (v < 0 ? -1 : 1));
    }
  }
  // The "/" in ShortDateFormat stands for DateSeparator, so "yyyy/mm/dd" with "-" writes
  // 2019-04-12.
  SetFormatSettings(iso);
  EXPECT_EQ(DateToStrSafe(43567), u"2019-04-12");
  SetFormatSettings(English());
  EXPECT_EQ(DateToStrSafe(43567), u"4/12/2019");
}

// A reference taken before SetFormatSettings still reads the old separator afterwards, while new
// calls see the new one.
TEST_F(LibStringFormat, SettingsReferenceOutlivesAChange) {
  const FormatSettings& before = GetFormatSettings();
  SetFormatSettings(English());
  EXPECT_EQ(before.DecimalSeparator, u',');
  EXPECT_EQ(GetFormatSettings().DecimalSeparator, u'.');
}

// Under this POSIX rule, local time is one hour ahead of UTC in winter and two in summer. The
// shift therefore depends on the date passed in, not on today. Zero and values close to it pass
// through unchanged, as does the minute count 99999999.
TEST_F(LibStringFormat, UtcShiftsFollowTheOffsetOfTheDate) {
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const TDateTime summer = 43647.5, winter = 43480.5;  // 1 July and 15 January 2019, noon
  EXPECT_NEAR(LocalToUtc(summer), summer - 2.0 / 24, 1e-9);
  EXPECT_NEAR(LocalToUtc(winter), winter - 1.0 / 24, 1e-9);
  EXPECT_NEAR(UtcToLocal(summer - 2.0 / 24), summer, 1e-9);
  EXPECT_NEAR(UtcToLocal(winter - 1.0 / 24), winter, 1e-9);
  EXPECT_EQ(LocalToUtc(0), 0);
  EXPECT_EQ(UtcToLocal(0.0000001), 0.0000001);
  EXPECT_EQ(LocalToUtcMinutes(99999999), 99999999);
  EXPECT_EQ(UtcToLocalMinutes(99999999), 99999999);
}

// "XST-3" is three hours ahead of UTC, so 10:00 local (600) is 07:00 UTC (420). A result before
// midnight goes negative instead of wrapping to the previous day.
TEST_F(LibStringFormat, MinuteShiftsUseTheCurrentOffset) {
  ScopedTimeZone tz("XST-3");
  EXPECT_EQ(LocalToUtcMinutes(600), 420);
  EXPECT_EQ(UtcToLocalMinutes(420), 600);
  EXPECT_EQ(LocalToUtcMinutes(60), -120);  // not wrapped
}

// AUTO, in any case, picks Bytes below 1024 and whole KB below 1 MB. KB rounds up, so 1025 gives 2
// KB and 1048575 gives 1,024 KB. Then come whole MB, and GB with one decimal. A named unit forces
// that unit, 1 byte in MB still shows 1 MB, and an unknown name falls back to GB. The grouping
// follows the current settings.
TEST_F(LibStringFormat, ByteSizes) {
  struct Case {
    int64_t bytes;
    String unit, english, german;
  };
  const Case cases[] = {
      {1023, u"AUTO", u"1,023 Bytes", u"1.023 Bytes"},
      {0, u"auto", u"0 Bytes", u"0 Bytes"},
      {1024, u"AUTO", u"1 KB", u"1 KB"},
      {1025, u"AUTO", u"2 KB", u"2 KB"},
      {1048575, u"AUTO", u"1,024 KB", u"1.024 KB"},
      {1048576, u"AUTO", u"1 MB", u"1 MB"},
      {1073741824, u"AUTO", u"1.0 GB", u"1,0 GB"},
      {1610612736, u"AUTO", u"1.5 GB", u"1,5 GB"},
      {1073741824, u"bytes", u"1,073,741,824 Bytes", u"1.073.741.824 Bytes"},
      {2048, u"KB", u"2 KB", u"2 KB"},
      {1, u"MB", u"1 MB", u"1 MB"},
      {1024, u"other", u"0.0 GB", u"0,0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.bytes, c.unit), c.german) << c.bytes;
  SetFormatSettings(English());
  for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.bytes, c.unit), c.english) << c.bytes;
}

}  // namespace
}  // namespace nebix
