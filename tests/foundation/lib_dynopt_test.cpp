// Tests of option strings: what the builders write to the character, that the getters read it
// back, and how lookups treat names, quotes, flags and absent items.
#include "foundation/lib_dynopt.h"

#include <gtest/gtest.h>

#include "foundation/lib_string.h"

namespace nebix {
namespace {

TEST(DynOpt, BuildersWriteOneItemAndABlank) {
  EXPECT_EQ(DynOptText(u"UserName", u"a\"b"), u"UserName=\"a'b\" ");
  EXPECT_EQ(DynOptText(u"Empty", u""), u"Empty=\"\" ");
  EXPECT_EQ(DynOptInt(u"State", -3), u"State=-3 ");
  EXPECT_EQ(DynOptBool(u"Login", true), u"Login=J ");
  EXPECT_EQ(DynOptBool(u"Login", false), u"Login=N ");
  EXPECT_EQ(DynOptFloat(u"Ticker", 1.5), u"Ticker=1.5 ");
}

// A saved connection line as the server writes it reads back value for value.
TEST(DynOpt, BuiltLineReadsBack) {
  const String line = u"CONNECTION " + DynOptText(u"UserName", u"a\"b") +
                      DynOptText(u"Path", u"C:\\my files\\x") + DynOptText(u"Empty", u"") +
                      DynOptInt(u"State", 3) + DynOptBool(u"Login", true) + DynOptBool(u"Off", false) +
                      DynOptFloat(u"Ticker", 45123.25);
  EXPECT_EQ(DynOptGetText(line, u"UserName", u"x"), u"a'b");
  EXPECT_EQ(DynOptGetText(line, u"path", u"x"), u"C:\\my files\\x");
  EXPECT_EQ(DynOptGetText(line, u"Empty", u"x"), u"");
  EXPECT_EQ(DynOptGetInt(line, u"STATE", 0), 3);
  EXPECT_EQ(DynOptGetInt(line, u"state", 0), 3);
  EXPECT_TRUE(DynOptGetBool(line, u"Login", false));
  EXPECT_FALSE(DynOptGetBool(line, u"Off", true));
  EXPECT_DOUBLE_EQ(DynOptGetFloatDot(line, u"Ticker", 0), 45123.25);
  EXPECT_TRUE(DynOptHasFlag(line, u"connection"));
  EXPECT_FALSE(DynOptExists(line, u"CONNECTION"));
}

TEST(DynOpt, LookupRules) {
  const struct {
    const char16_t* options;
    const char16_t* name;
    const char16_t* expected;  // DynOptGetValue with the default "dflt"
  } cases[] = {
      {u"A = 1", u"A", u"dflt"},                   // blanks around "=" hide the item
      {u"A=1 A=2", u"A", u"1"},                    // the first item counts
      {u"ConnectionID=\"c1\" ID=7", u"ID", u"7"},  // a name matches only at an item's start
      {u"ConnectionID=\"c1\"", u"ID", u"dflt"},
      {u"X=\"a b  c\" Y=2", u"X", u"a b  c"},  // blanks inside quotes belong to the value
      {u"X=\"Y=5 z\" Y=2", u"Y", u"2"},        // an item inside quotes is no item
      {u"X=\"\"", u"X", u""},                  // empty text, not the default
      {u"X=", u"X", u""},
      {u"X=\"\"\"", u"X", u"\""},  // three quotes: only the outer two go
      {u"X=\"a", u"X", u"\"a"},    // an unclosed quote stays
      {u"  X=1  ", u"x", u"1"},
      {u"\u00e4rger=1", u"\u00c4RGER", u"1"},  // case ignored beyond ASCII
      {u"", u"X", u"dflt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DynOptGetValue(c.options, c.name, String(u"dflt")), c.expected) << StringToUtf8(c.options);
  }
}

TEST(DynOpt, AbsentItemGivesTheDefaultAsText) {
  EXPECT_EQ(DynOptGetValue(u"B=1", u"A", int64_t{-12}), u"-12");
  EXPECT_EQ(DynOptGetValue(u"B=1", u"A", String(u"t")), u"t");
  FormatSettings saved = GetFormatSettings();
  FormatSettings comma = saved;
  comma.DecimalSeparator = u',';
  SetFormatSettings(comma);
  EXPECT_EQ(DynOptGetValue(u"B=1", u"A", 2.5), u"2,5");
  SetFormatSettings(saved);
}

TEST(DynOpt, TextEscapesExpandOnReading) {
  const String line = u"T=\"a[TAB]b[CR][LF]c[']d [tab]\"";
  EXPECT_EQ(DynOptGetText(line, u"T", u""), u"a\tb\r\nc\"d [tab]");
  // The raw value keeps them.
  EXPECT_EQ(DynOptGetValue(line, u"T", String()), u"a[TAB]b[CR][LF]c[']d [tab]");
  // A default passes through the same expansion.
  EXPECT_EQ(DynOptGetText(u"", u"T", u"x[TAB]y"), u"x\ty");
}

TEST(DynOpt, TypedGetters) {
  EXPECT_EQ(DynOptGetInt(u"N=abc", u"N", 9), 0);
  EXPECT_EQ(DynOptGetInt(u"N=", u"N", 9), 0);
  EXPECT_EQ(DynOptGetInt(u"M=1", u"N", 9), 9);
  EXPECT_EQ(DynOptGetInt(u"N=\"42\"", u"N", 9), 42);

  const struct {
    const char16_t* options;
    bool dflt;
    bool expected;
  } bools[] = {
      {u"B=N", true, false},  {u"B=J", false, true},     {u"B=YES", false, true}, {u"B=1", false, true},
      {u"B=ja", false, true}, {u"B=", true, false},      {u"B=0", true, false},   {u"C=J", true, true},
      {u"C=J", false, false}, {u"B=\"J\"", false, true},
  };
  for (const auto& b : bools) {
    EXPECT_EQ(DynOptGetBool(b.options, u"B", b.dflt), b.expected) << StringToUtf8(b.options);
  }
}

TEST(DynOpt, FloatsFollowTheirFormat) {
  FormatSettings saved = GetFormatSettings();
  FormatSettings comma = saved;
  comma.DecimalSeparator = u',';
  comma.ThousandSeparator = u'.';
  SetFormatSettings(comma);
  const String line = DynOptFloat(u"F", -1234.125) + u"G=2,5 H=abc";
  EXPECT_DOUBLE_EQ(DynOptGetFloatDot(line, u"F", 0), -1234.125);
  EXPECT_DOUBLE_EQ(DynOptGetFloat(line, u"G", 0), 2.5);
  EXPECT_DOUBLE_EQ(DynOptGetFloatDot(line, u"G", 0), 2.5);
  EXPECT_DOUBLE_EQ(DynOptGetFloat(line, u"H", 7), 0);
  EXPECT_DOUBLE_EQ(DynOptGetFloatDot(line, u"H", 7), 0);
  EXPECT_DOUBLE_EQ(DynOptGetFloat(line, u"Missing", 0.1234567890123456789), 0.1234567890123456789);
  EXPECT_DOUBLE_EQ(DynOptGetFloatDot(line, u"Missing", 3.25), 3.25);
  SetFormatSettings(saved);
}

TEST(DynOpt, FlagsStandAlone) {
  const struct {
    const char16_t* options;
    const char16_t* word;
    bool expected;
  } cases[] = {
      {u"DATABASE DatabaseName=\"x\"", u"database", true},
      {u"A=1 READONLY", u"ReadOnly", true},
      {u"READONLY=J", u"READONLY", false},
      {u"NOTREADONLY", u"READONLY", false},
      {u"X=\"a READONLY b\"", u"READONLY", false},  // inside quotes it is part of a value
      {u"", u"READONLY", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DynOptHasFlag(c.options, c.word), c.expected) << StringToUtf8(c.options);
}

}  // namespace
}  // namespace nebix
