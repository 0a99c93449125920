// Tests of the field-value routines the engines share: the value words of SetValue, the sort key
// of an order text and the "[Field]" template, over a small record class of their own.
#include "model/lib_fieldvalues.h"

#include <gtest/gtest.h>

#include <map>

#include "model/lib_recordfields.h"

namespace nebix {
namespace {

TEST(FieldValues, ValueWordsByFieldType) {
  struct Case {
    int32_t type;
    const char16_t* text;
    TValueWord::Kind what;
    // Expected value for the number kinds; a bool case uses 1 for true and 0 for false, and a text
    // case uses 0.
    double number;
  };
  // Worked cases: "$1F" reads as hex 0x1F = 31; "12345678901" is past the int32 range and stays
  // text; "2,5" takes the comma as decimal separator; blanks around " -12" and " ja " are ignored;
  // a date counts whole days, so 12:00 adds 0.5 and "18:00" is 18/24 = 0.75; the varchar and blob
  // cases stay text even when they hold digits.
  const Case cases[] = {
      {kVarTypeInteger, u"$1F", TValueWord::kInt, 31},
      {kVarTypeInteger, u" -12", TValueWord::kInt, -12},
      {kVarTypeInteger, u"12x", TValueWord::kText, 0},
      {kVarTypeInteger, u"12345678901", TValueWord::kText, 0},
      {kVarTypeFloat, u"2,5", TValueWord::kFloat, 2.5},
      {kVarTypeFloat, u"abc", TValueWord::kText, 0},
      {kVarTypeBoolean, u" ja ", TValueWord::kBool, 1},
      {kVarTypeBoolean, u"nein", TValueWord::kBool, 0},
      {kVarTypeBoolean, u"vielleicht", TValueWord::kText, 0},
      {kVarTypeDate, u"24.12.2019", TValueWord::kDate, 43823},
      {kVarTypeDateTime, u"24.12.2019 12:00:00", TValueWord::kDateTime, 43823.5},
      {kVarTypeTime, u"18:00", TValueWord::kTime, 0.75},
      {kVarTypeVarchar, u"42", TValueWord::kText, 0},
      {kVarTypeBlob, u"1", TValueWord::kText, 0},
  };
  for (const Case& c : cases) {
    // Labels any failure with the input text.
    SCOPED_TRACE(StringToUtf8(c.text));
    const TValueWord word = ReadValueWord(c.type, c.text);
    EXPECT_EQ(word.What, c.what);
    if (c.what == TValueWord::kInt) EXPECT_EQ(word.Int, c.number);
    if (c.what == TValueWord::kBool) EXPECT_EQ(word.Bool, c.number != 0);
    // Every kind other than int and bool, text included, is checked on Number, so a text word is
    // expected to leave Number at 0.
    if (c.what != TValueWord::kInt && c.what != TValueWord::kBool) EXPECT_NEAR(word.Number, c.number, 1e-9);
  }
}

// A record with text fields and fixed readers, enough for the shared routines.
struct TRecord {
  // Field list the shared routines take the types from; only Name and Alter are declared on it
  // below.
  TdbeTableDef def;
  // Field texts by name; a name missing here makes each reader below return its default.
  std::map<String, String> values;
  const TdbeTableDef* GetTableDef() const { return &def; }
  String GetText(const String& l_Name, const String& l_Default) const {
    auto it = values.find(l_Name);
    return it == values.end() ? l_Default : it->second;
  }
  int32_t GetInt(const String& l_Name, int32_t l_Default) const {
    // A present value is parsed by StrToIntSafe; the default serves only a missing name.
    return values.count(l_Name) ? StrToIntSafe(values.at(l_Name)) : l_Default;
  }
  double GetFloat(const String& l_Name, double l_Default) const {
    return values.count(l_Name) ? StrToFloatSafe(values.at(l_Name), 0) : l_Default;
  }
};

TEST(FieldValues, SortKeysAndTemplates) {
  TRecord r;
  r.def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
  r.def.AddField(u"Alter", 0, kVarTypeInteger, 0, 0);
  // Datum and Preis get values but no field in def.
  r.values = {{u"Name", u"Otto"}, {u"Alter", u"42"}, {u"Datum", u"24.12.2019"}, {u"Preis", u"2,5"}};
  EXPECT_EQ(BuildSortValue(r, u"Name/Alter:I", u'/'), u"Otto " + String(12, u' ') + u"42 ");
  // The separator is an argument, so "|" gives the same key as "/".
  EXPECT_EQ(BuildSortValue(r, u"Name|Alter:I", u'|'), BuildSortValue(r, u"Name/Alter:I", u'/'));
  // The date text "24.12.2019" comes out as year, month and day digits.
  EXPECT_EQ(BuildSortValue(r, u"Datum", u'/'), u"20191224 ");
  // :F also pads to 14 characters and keeps three decimals with the comma as written: 9 blanks
  // plus "2,500".
  EXPECT_EQ(BuildSortValue(r, u"Preis:F", u'/'), String(9, u' ') + u"2,500 ");
  // An empty order text gives an empty key, not a blank.
  EXPECT_EQ(BuildSortValue(r, u"", u'/'), u"");
  // Placeholder names match whatever their case; [Datum], which has a value but no field in def,
  // stays as written.
  EXPECT_EQ(FillAttributes(r, u"[name] ist [ALTER], [Datum]"), u"Otto ist 42, [Datum]");
}

// Numbers a double would round: passed on as their digits, with "." as separator.
TEST(FieldValues, LongDecimalTexts) {
  // The second member is the expected digits, or nullptr where the text must be refused.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"12345678.12345678", u"12345678.12345678"},
      {u" -99999999,12345601 ", u"-99999999.12345601"},
      {u"+0.30000000000000004", u"0.30000000000000004"},
      {u"1234567890123456", u"1234567890123456"},
      {u"0.1234567890123456789", u"0.1234567890123456789"},
      {u"12345678.1234567", nullptr},      // 15 digits: a double keeps them
      {u"0.123456789012345000", nullptr},  // zeros at the end add none
      {u"0.000000000000001", nullptr},
      {u"1.2345678901234567e3", nullptr},  // an exponent
      {u"1.234.567.890.123.456", nullptr},
      {u"12345678.1234567x", nullptr},
      {u"", nullptr},
      {u"-", nullptr},
  };
  for (const auto& [text, digits] : cases) {
    // Preset so that a refusal can be seen to leave the output untouched.
    String read = u"unchanged";
    // Accepted texts are trimmed, lose a leading "+", have "," turned into "." and keep every
    // digit, as " -99999999,12345601 " becomes "-99999999.12345601".
    EXPECT_EQ(ReadLongDecimalText(text, read), digits != nullptr) << StringToUtf8(text);
    EXPECT_EQ(read, digits != nullptr ? String(digits) : String(u"unchanged")) << StringToUtf8(text);
  }
}

}  // namespace
}  // namespace nebix
