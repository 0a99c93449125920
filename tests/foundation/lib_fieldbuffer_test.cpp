// Tests of the typed field buffer: lookups by name, adding and setting, every getter on every
// value type (one table), the rounding rules, and the text and HTML renderings.
#include "foundation/lib_fieldbuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/lib_string.h"

namespace nebix {
namespace {

// German number and date formats for the duration of a test, whatever ran before.
class FieldBufferGerman : public ::testing::Test {
 protected:
  // Saves whatever format an earlier test left, then installs the default FormatSettings, which
  // the expected texts below treat as German: comma decimals and day.month.year dates.
  void SetUp() override {
    saved_ = GetFormatSettings();
    SetFormatSettings(FormatSettings());
  }
  void TearDown() override { SetFormatSettings(saved_); }
  FormatSettings saved_;
};

TEST(TFieldBuffer, NamesAreLookedUpFirstMatchAsciiCase) {
  TFieldBuffer b;
  b.Init();
  EXPECT_EQ(b.AddString(u"a", u"first"), 0);
  EXPECT_EQ(b.AddString(u"A", u"second"), 1);
  EXPECT_EQ(b.Count(), 2);
  EXPECT_EQ(b.GetString(u"a", u""), u"first");
  EXPECT_EQ(b.GetString(u"A", u""), u"first");
  EXPECT_EQ(b.GetIndex(u"a", false), 0);
  EXPECT_EQ(b.GetIndex(u" a", false), -1);  // no trimming
  EXPECT_EQ(b.AddString(u"\u00e4", u"x"), 2);
  EXPECT_EQ(b.GetIndex(u"\u00c4", false), -1);  // only a-z change case
  EXPECT_TRUE(b.Exists(u"\u00e4"));
  // Index 1 still holds the second field, although no lookup by name reaches it, because the first
  // ASCII-case match wins.
  EXPECT_EQ(b.GetItem(1).ValueString, u"second");
  EXPECT_EQ(b.GetItem(1).NameU, u"A");
  EXPECT_EQ(b.GetItem(5).FieldType, 0);  // out of range: an empty value
  EXPECT_EQ(b.GetItem(u"nope").Name, u"");
  TFieldBufferValue v;
  EXPECT_TRUE(b.GetItem(u"A", v));
  EXPECT_EQ(v.ValueString, u"first");
  EXPECT_FALSE(b.GetItem(u"nope", v));
  EXPECT_EQ(b.Count(), 3);  // tests and GetItem never append
  b.Init();
  EXPECT_EQ(b.Count(), 0);
}

TEST(TFieldBuffer, UnknownNamesAreAppendedByGettersAndSetters) {
  TFieldBuffer b;
  // A getter on an unknown name appends an empty field named x and returns the default 7.
  EXPECT_EQ(b.GetInt(u"x", 7), 7);
  EXPECT_EQ(b.Count(), 1);
  EXPECT_EQ(b.GetItem(0).Name, u"x");
  EXPECT_EQ(b.GetString(u"X", u"d"), u"d");  // the appended empty field answers the default
  EXPECT_EQ(b.Count(), 1);
  EXPECT_EQ(b.GetIndex(u"y", true), 1);
  EXPECT_EQ(b.SetInt(u"z", 5), 2);
  // Z finds the field z by ASCII case and overwrites it in place, so the index stays 2 and nothing
  // is appended.
  EXPECT_EQ(b.SetInt(u"Z", 6), 2);
  EXPECT_EQ(b.GetInt(u"z", 0), 6);
}

TEST(TFieldBuffer, SettingChangesTypeAndKeepsOtherValues) {
  TFieldBuffer b;
  b.AddString(u"f", u"12");
  b.AddString(u"f", u"other");
  EXPECT_EQ(b.SetInt(u"F", 99), 0);
  const TFieldBufferValue v = b.GetItem(0);
  // The type changes to the one SetInt sets, while ValueString still holds the earlier 12.
  EXPECT_EQ(v.FieldType, 3);
  EXPECT_EQ(v.ValueInt, 99);
  EXPECT_EQ(v.ValueString, u"12");
  EXPECT_EQ(b.GetItem(1).ValueString, u"other");
  EXPECT_EQ(b.SetBool(u"f", true), 0);
  EXPECT_EQ(b.GetItem(0).ValueInt, 99);
  EXPECT_TRUE(b.GetBoolean(u"f", false));
}

// Every getter on every type: the conversion table.
TEST_F(FieldBufferGerman, ConvertsEveryTypeByTheTable) {
  TFieldBuffer b;
  b.AddString(u"text", u"2,5");
  b.AddFloat(u"float", 0.25);
  b.AddInt(u"int", 2);
  b.AddDate(u"date", 45000);
  b.AddDateTime(u"datetime", 45000.75);
  b.AddCurrency(u"currency", 4000);
  b.AddBool(u"bool", false);
  b.AddEmptyField(u"empty");
  // Each row gives what every getter returns for one field, and -7 marks a fallback to the
  // default. Currency has four implied decimals: 4000 reads as 0,40, and date 45000 becomes
  // 450000000.
  const struct {
    const char16_t* name;
    const char16_t* asString;
    double asFloat;
    double asFloatDot;
    int64_t asInt;
    int64_t asDate;
    double asDateTime;
    int64_t asCurrency;
    bool asBool;
  } rows[] = {
      // defaults: "d", -7 for every number, true for the Boolean
      {u"text", u"2,5", 2.5, 2.5, 0, 2, 2.5, 25000, false},
      {u"float", u"0.25", 0.25, 0.25, 0, 0, 0.25, 2500, false},
      {u"int", u"2", 2, 2, 2, 2, 2, 20000, false},
      {u"date", u"15.03.2023", 45000, 45000, 45000, 45000, 45000, 450000000, true},
      {u"datetime", u"15.03.2023 18:00:00", 45000.75, 45000.75, 45000, 45000, 45000.75, -7, true},
      {u"currency", u"0,40", 0.4, 0.4, 0, -7, -7, 4000, false},
      {u"bool", u"N", 0, 0, 0, -7, -7, -7, false},
      {u"empty", u"d", -7, -7, -7, -7, -7, -7, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(StringToUtf8(r.name));
    EXPECT_EQ(b.GetString(r.name, u"d"), r.asString);
    EXPECT_DOUBLE_EQ(b.GetFloat(r.name, -7), r.asFloat);
    EXPECT_DOUBLE_EQ(b.GetFloat_(r.name, -7), r.asFloatDot);
    EXPECT_EQ(b.GetInt(r.name, -7), r.asInt);
    EXPECT_EQ(b.GetDate(r.name, -7), r.asDate);
    EXPECT_DOUBLE_EQ(b.GetDateTime(r.name, -7), r.asDateTime);
    EXPECT_EQ(b.GetCurrency(r.name, -7), r.asCurrency);
    EXPECT_EQ(b.GetBoolean(r.name, true), r.asBool);
  }
  // Reading eight known names through every getter appended nothing.
  EXPECT_EQ(b.Count(), 8);
}

TEST_F(FieldBufferGerman, TextValuesReadByTheirRules) {
  TFieldBuffer b;
  b.AddString(u"n", u"12x");
  b.AddString(u"dot", u"1.5");
  b.AddString(u"yes", u"ja");
  b.AddString(u"big", u"12345678901");
  // A text with trailing letters reads as 0, neither the default 9 nor its leading 12.
  EXPECT_EQ(b.GetInt(u"n", 9), 0);
  EXPECT_DOUBLE_EQ(b.GetFloat_(u"n", 9), 0);
  EXPECT_DOUBLE_EQ(b.GetFloat_(u"dot", 0), 1.5);
  EXPECT_EQ(b.GetCurrency(u"dot", 0), 15000);
  EXPECT_TRUE(b.GetBoolean(u"yes", false));
  EXPECT_EQ(b.GetInt(u"big", 9), 0);  // a text is read as a 32-bit number
  FormatSettings english = FormatSettings();
  english.DecimalSeparator = u'.';
  english.ThousandSeparator = u',';
  // Under dot decimals GetFloat also reads 1.5, and GetFloat_ gave 1.5 under comma settings too.
  SetFormatSettings(english);
  EXPECT_DOUBLE_EQ(b.GetFloat_(u"dot", 0), 1.5);
  EXPECT_DOUBLE_EQ(b.GetFloat(u"dot", 0), 1.5);
}

TEST_F(FieldBufferGerman, RoundingAndRanges) {
  const struct {
    int64_t currency;
    int64_t asInt;           // halves to the even neighbour
    const char16_t* asText;  // two decimals
  } currencies[] = {
      {25000, 2, u"2,50"},
      {35000, 4, u"3,50"},
      {-25000, -2, u"-2,50"},
      {-35000, -4, u"-3,50"},
      {25001, 3, u"2,50"},
      {12345, 1, u"1,23"},
      {12350, 1, u"1,24"},
      {-12350, -1, u"-1,24"},
      {-49, 0, u"0,00"},
      {0, 0, u"0,00"},
      {std::numeric_limits<int64_t>::min(), -922337203685478, u"-922337203685477,58"},
  };
  for (const auto& c : currencies) {
    TFieldBuffer b;
    b.AddCurrency(u"c", c.currency);
    // GetInt rounds halves to even: 25000 is 2.5 and gives 2, 35000 gives 4, and 25001 gives 3.
    // The text rounds halves away from zero to two places, so 12350 gives 1,24. The int64 minimum,
    // -922337203685477.5808, gives -922337203685478 and the text ...,58.
    EXPECT_EQ(b.GetInt(u"c", 0), c.asInt) << c.currency;
    EXPECT_EQ(b.GetString(u"c", u""), c.asText) << c.currency;
  }

  TFieldBuffer b;
  b.AddFloat(u"f", 1.23456);
  b.AddFloat(u"neg", -2.7);
  b.AddFloat(u"huge", 1e30);
  b.AddFloat(u"nan", std::nan(""));
  b.AddInt(u"bigint", std::numeric_limits<int64_t>::max());
  b.AddDateTime(u"hair", 45000 - 1e-9);
  // 1.23456 in currency units is 12345.6, which rounds to 12346.
  EXPECT_EQ(b.GetCurrency(u"f", 0), 12346);
  EXPECT_EQ(b.GetInt(u"neg", 0), -2);
  // A date-time a nanosecond before day 45000 gives date 45000, so GetDate rounds rather than
  // truncates, while GetDateTime keeps the exact value.
  EXPECT_EQ(b.GetDate(u"hair", 0), 45000);
  EXPECT_DOUBLE_EQ(b.GetDateTime(u"hair", 0), 45000 - 1e-9);
  // Values that have no form in the target type give the default.
  EXPECT_EQ(b.GetInt(u"huge", -1), -1);
  EXPECT_EQ(b.GetInt(u"nan", -1), -1);
  EXPECT_EQ(b.GetDate(u"nan", -1), -1);
  EXPECT_EQ(b.GetCurrency(u"huge", -1), -1);
  // The int64 maximum times 10000 does not fit in currency, so the default comes back, while
  // GetInt below returns it unchanged.
  EXPECT_EQ(b.GetCurrency(u"bigint", -1), -1);
  EXPECT_EQ(b.GetInt(u"bigint", -1), std::numeric_limits<int64_t>::max());
}

TEST_F(FieldBufferGerman, AsTextGivesOneLinePerField) {
  TFieldBuffer b;
  b.AddString(u"Name", u"a\r\nb");
  b.AddInt(u"Count", 3);
  b.AddBool(u"Ok", true);
  // The argument replaces each CR LF inside a value, every line ends in CR LF, and true prints as
  // J.
  EXPECT_EQ(b.AsText(u"[CR]"), u"Name=a[CR]b\r\nCount=3\r\nOk=J\r\n");
  EXPECT_EQ(b.AsText(u""), u"Name=a\r\nb\r\nCount=3\r\nOk=J\r\n");
  EXPECT_EQ(TFieldBuffer().AsText(u"x"), u"");
}

TEST(TFieldBuffer, AsHtmlFillsPlaceholdersEscaped) {
  TFieldBuffer b;
  b.AddString(u"name", u"Smith");
  b.AddString(u"note", u"<b>&\"[name]'");
  b.AddInt(u"n", 4);
  // Placeholders match names by ASCII case and take the HTML-escaped value. A bracket inside a
  // value is not expanded again. Unknown names and an unclosed bracket stay as written, and
  // adjacent placeholders both fill.
  EXPECT_EQ(b.AsHtml(u"<p>[name] [NAME] [Note] [n][n] [other] [name</p>"),
            u"<p>Smith Smith &lt;b&gt;&amp;&quot;[name]&#39; 44 [other] [name</p>");
  EXPECT_EQ(b.Count(), 3);
}

TEST(TFieldBuffer, ValueIndexComparesTheTextForm) {
  TFieldBuffer b;
  b.AddEmptyField(u"e");
  b.AddInt(u"i", 5);
  b.AddString(u"s", u"abc");
  // The integer 5 matches through its text form, and the comparison is case-sensitive.
  EXPECT_EQ(b.ValueIndex(u"5"), 1);
  EXPECT_EQ(b.ValueIndex(u"abc"), 2);
  EXPECT_EQ(b.ValueIndex(u"ABC"), -1);
  EXPECT_EQ(b.ValueIndex(u""), -1);  // an empty field has no value
}

}  // namespace
}  // namespace nebix
