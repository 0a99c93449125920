// Tests of the where-clause tokenizer, the wildcard and list matchers, and the evaluator with its
// engine variants and its failure reporting. Records are small in-memory fakes behind
// TdbeWhereReader; error messages are observed on the operator log.
#include "model/lib_where.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_nebixpublic.h"
#include "platform/operator_log.h"
#include "platform/platform_test_util.h"

using namespace nebix;
using nebix::testing::OperatorCapture;

namespace {

// A record whose fields are texts; the typed readers convert them the way the native engine reads
// a text value ("." decimals), and give the default for a missing field.
class FakeRecord : public TdbeWhereReader {
 public:
  FakeRecord(std::initializer_list<std::pair<const String, String>> l_Fields) : Fields(l_Fields) {}
  void GetText(const String& l_FeldName, String& l_Result) override {
    auto it = Fields.find(l_FeldName);
    if (it == Fields.end()) {
      l_Result.clear();
    } else {
      l_Result = it->second;
    }
  }
  int64_t GetInt(const String& l_FeldName, int64_t l_Default) override {
    auto it = Fields.find(l_FeldName);
    if (it == Fields.end()) return l_Default;
    const std::string text = StringToUtf8(it->second);
    int64_t v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    return res.ec == std::errc() ? v : l_Default;
  }
  double GetFloat(const String& l_FeldName, double l_Default) override {
    auto it = Fields.find(l_FeldName);
    return it == Fields.end() ? l_Default : StrToFloatDot(it->second, l_Default);
  }
  double GetDate(const String& l_FeldName, double l_Default) override {
    auto it = Fields.find(l_FeldName);
    return static_cast<int64_t>(it == Fields.end() ? l_Default : StrToDateSafe(it->second, l_Default));
  }
  std::map<String, String> Fields;
};

String Tokens(const TdbeSqlWhere& l_Where) {
  String out;
  for (const auto& item : l_Where.Items) {
    if (!out.empty()) out += u" | ";
    out += Utf8ToString(std::to_string(item.Typ)) + u":" + item.Value;
  }
  return out;
}

class WhereTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFormatSettings(FormatSettings{}); }  // German: "," decimals, dd.mm.yyyy
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokenizer

TEST_F(WhereTest, TokenizerShapes) {
  struct Case {
    const char16_t* filter;
    const char16_t* tokens;
  };
  const Case cases[] = {
      {u"", u""},
      {u"   ", u""},
      {u"[Name] LIKE \"M*\" AND [Age] >= 18",
       u"241:Name | 240:LIKE | 4:M* | 240:AND | 241:Age | 240:>= | 2:18"},
      {u"[Name] like \"M*\" and [Age]>=18",
       u"241:Name | 240:LIKE | 4:M* | 240:AND | 241:Age | 240:>= | 2:18"},
      {u"[a] != 1", u"241:a | 240:<> | 2:1"},
      {u"[a] = true", u"241:a | 240:= | 9:1"},
      {u"[a] = False", u"241:a | 240:= | 9:0"},
      {u"[a] == \"X\"", u"241:a | 240:== | 4:X"},
      {u"[a] = -5", u"241:a | 240:= | 240:- | 2:5"},
      {u"[Name] ~80% \"Meier\"", u"241:Name | 240:~80 | 4:Meier"},
      {u"[b(c)] = \"x(y)\"", u"241:b(c) | 240:= | 4:x(y)"},
      {u"[d] = #01.02.2020#", u"241:d | 240:= | 6:01.02.2020"},
      {u"[a] = \"x\"\"y\" OR [b] = \"\"\"\"", u"241:a | 240:= | 4:x\"y | 240:OR | 241:b | 240:= | 4:\""},
      {u"[d] = #1.2.2020# OR [d] = #2020-2-1#",
       u"241:d | 240:= | 6:01.02.2020 | 240:OR | 241:d | 240:= | 6:01.02.2020"},
      {u"[Name] = 'a''b' OR `CITY` = 'x'", u"241:Name | 240:= | 4:a'b | 240:OR | 241:CITY | 240:= | 4:x"},
      {u"[a] ~ \"x\"", u"241:a | 240:~0 | 4:x"},
      // CONCAT joins with "!J" in brackets of its own; texts keep every character.
      {u"[a] = \"Anÿ\" AND CONCAT([b], \"(\", [c]) = \"CONCAT(x)\"",
       u"241:a | 240:= | 4:Anÿ | 240:AND | 240:( | 241:b | 240:!J | 4:( | 240:!J | 241:c | 240:) | 240:= | "
       u"4:CONCAT(x)"},
      {u"TRIM([Name]) = \"\"", u"240:!F03 | 240:( | 241:Name | 240:) | 240:= | 4:"},
      {u"ansiuppercase ([a]) <= ansilowercase([b])",
       u"240:!F01 | 240:( | 241:a | 240:) | 240:<= | 240:!F02 | 240:( | 241:b | 240:)"},
      {u"[l] NOTHASLIKE \"x\" OR NOT [l] HAS \"y\" XOR [m]=[n]",
       u"241:l | 240:NOTHASLIKE | 4:x | 240:OR | 240:NOT | 241:l | 240:HAS | 4:y | 240:XOR | 241:m | 240:= | "
       u"241:n"},
  };
  for (const auto& c : cases) {
    const auto where = ParseWhere(c.filter);
    EXPECT_TRUE(where->Valid()) << StringToUtf8(c.filter);
    EXPECT_EQ(StringToUtf8(Tokens(*where)), StringToUtf8(c.tokens)) << StringToUtf8(c.filter);
  }
}

TEST_F(WhereTest, TokenizerRefusesWhatItCannotReadAndReportsOnce) {
  for (const char16_t* filter :
       {u"[a] = \"x", u"[a = 1", u"name = 1", u"[a] = 1 AND", u"[a] ~05% \"x\"", u"[a] = 1 ! 2",
        u"[d] = #2020", u"1.5.3 = 1", u"TRUE", u"UPPER([a]) = \"X\"", u"[a] IN (1, 2)"}) {
    OperatorCapture log;
    const auto where = ParseWhere(filter);
    EXPECT_EQ(where->ErrorCode, kErrWhereSyntax) << StringToUtf8(filter);
    EXPECT_EQ(where->Count(), 0) << StringToUtf8(filter);
    EXPECT_EQ(log.Count("Fehler: -1015:"), 1) << StringToUtf8(filter);
  }
}

// The one reading that every kind and command shares: what it takes and what it refuses.
TEST_F(WhereTest, ReadableClauses) {
  const char16_t* readable[] = {
      u"",
      u" \t\r\n",
      u"[Name] LIKE \"M*\" AND [Age] >= 18",
      u"NOT ([a] = 1 OR [b] <> \"x\") XOR [c] = [d]",
      u"[a] = \"x\"\"y\"",
      u"[a] = -5 AND [b] > +.5 AND [c] < 5.",
      u"[d] = #01.02.2020# OR [d] > #2020-02-01# OR [d] < #1.2.2020# OR [d] = #2020-2-1#",
      u"TRIM([Name]) = \"\" AND ANSIUPPERCASE ( [a] ) = UPPER([b])",
      u"[Name] ~80% \"Meier\"",
      u"[OBJECTID] = \"e1\" AND [!Name] = \"\" AND [Name.key] = \"\" AND [ Name ] = \"\"",
      u"Name = 1",
      u"[a] = 'x' AND `A` <> 'it''s' AND [b] = `c`",
      u"[a] ~ \"x\"",
      u"[a] + 1 = 2 AND NOT ([b] = 1) AND ((NOT [c] LIKE \"x\"))",
      u"[a] IS NOT NULL AND [b] NOT IN (1, 2) AND [c] NOT LIKE \"x\" AND [d] BETWEEN 1 AND 2",
      u"RANDOM() > 0 AND SLEEP(3) = 0 AND COALESCE([a], [b], \"\") = \"\"",
      u"[n] < (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c)",
      u"EXISTS (SELECT * FROM T)",
      u"[Nr#] = 1 AND [a] = \"--;/*'\"",
  };
  for (const char16_t* clause : readable) EXPECT_TRUE(WhereReadable(clause)) << StringToUtf8(clause);
  const char16_t* unreadable[] = {
      u"[ OBJECTID ] <> \"keep\"",
      u"[\tOBJECTTYPE] = \"x\"",
      u"[OBJECTID\n] = \"x\"",
      u"[ !OBJECTID.key ] = 1",
      u"[]",
      u"[ ] = 1",
      u"[a\"b] = 1",
      u"[a[b] = 1",
      u"#",
      u"##",
      u"[d] = #01.03.2024",
      u"[d] = #x#",
      u"[d] = #1..2#",
      u"[d] = #-1#",
      u"[d] = #45000.5#",
      u"[d] = #45000#",
      u"[d] = #01.03.24#",
      u"[d] = #31.02.2020#",
      u"[d] = #2020.02.01#",
      u"[d] = #1.2-2020#",
      u"TRUE",
      u"(TRUE)",
      u"TRUE AND [a] = 1",
      u"[a]",
      u"[a] + 1",
      u"NOT [a]",
      u"[a] = 'x",
      u"[a] = `x",
      u"[Name <> \"zz\"",
      u"\"zz\" <> [Name",
      u"[",
      u"]",
      u"[Name]] = \"n1\"",
      u"[a] = \"x",
      u"[a] = \"x\"\"",
      u"([a] = 1",
      u"[a] = 1)",
      u"NOT ([a] = 1",
      u"(",
      u")",
      u"()",
      u"=",
      u"<> \"zz\"",
      u"[a] =",
      u"NOT",
      u"[a] = 1 AND",
      u"[a] <> \"zz\" \"x\"",
      u"[a] [b]",
      u"1.2.3",
      u"5x",
      u"[a] <> 1 --",
      u"[a] <> 1 -- x",
      u"[a] <> 1 /*",
      u"[a] */ 1",
      u"[a] = 1; DROP TABLE x",
      u"[a] ! [b]",
      u"[a] || [b] = \"x\"",
      u"[a] ~101% \"x\"",
      u"[a] ~05% \"x\"",
      u"[a] NOT = 1",
      u"F(1,)",
      u"F(,1)",
      u"[a] = 1, [b] = 2",
      u"(SELECT 1",
      u"(SELECT 1; DELETE FROM T)",
      u"(SELECT 'x')",
      u"(SELECT 1 -- x)",
      u"[a] = \"x\" \x01",
  };
  // Brackets nested deeper than any stack would take frames for are read in one walk.
  const String open(200000, u'('), close(200000, u')');
  EXPECT_TRUE(WhereReadable(open + u"[a] = 1" + close));
  String concat = u"[a] = ";
  for (int i = 0; i < 100000; ++i) concat += u"CONCAT(\"x\", ";
  concat += u"\"y\"" + String(100000, u')');
  EXPECT_TRUE(WhereReadable(concat));
  EXPECT_EQ(ParseWhere(concat)->Count(), 2 + 100000 * 4 + 1);
  std::vector<String> clauses(std::begin(unreadable), std::end(unreadable));
  clauses.push_back(open + u"[a]" + close);
  clauses.push_back(String(u"[a] = \"x\0y\"", 11));
  for (const String& clause : clauses) {
    OperatorCapture log;
    EXPECT_FALSE(WhereReadable(clause)) << StringToUtf8(clause);
    EXPECT_EQ(log.Count("Fehler: -1015:"), 1) << StringToUtf8(clause);
  }
}

TEST_F(WhereTest, AddItemClassifiesAndDelete) {
  TdbeSqlWhere where;
  for (const char16_t* item : {u"\"\"", u"[]", u"!x", u"~100", u"~101", u"<=", u"LIKE", u"like",
                               u"#01.02.2020#", u"#31.02.2020#", u"0042", u"4.2", u"4a"})
    where.AddItem(item);
  EXPECT_EQ(StringToUtf8(Tokens(where)),
            "4: | 241: | 240:!x | 240:~100 | 240:<= | 240:LIKE | 6:01.02.2020 | 2:0042 | 3:4.2");
  where.Delete(1);
  where.Delete(99);
  EXPECT_EQ(where.Count(), 8);
  EXPECT_EQ(where.Items[1].Value, u"!x");
}

// ---------------------------------------------------------------------------------------------
// Matchers

namespace {

// The plain recursive definition, exponential but obviously right on short inputs.
bool ReferenceLike(std::u16string_view t, std::u16string_view p) {
  if (p.empty()) return t.empty();
  if (p[0] == u'*') return ReferenceLike(t, p.substr(1)) || (!t.empty() && ReferenceLike(t.substr(1), p));
  if (t.empty()) return false;
  if (p[0] == u'?' || p[0] == t[0]) return ReferenceLike(t.substr(1), p.substr(1));
  return false;
}

}  // namespace

TEST(LikeMatchTest, StatedResults) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    bool match;
  };
  const Case cases[] = {
      {u"ABC", u"A*", true},   {u"", u"*", true},          {u"", u"?", false},     {u"", u"", true},
      {u"ab", u"ab**", true},  {u"abc", u"a**", true},     {u"", u"**", true},     {u"a", u"*a**", true},
      {u"ab", u"*a**", true},  {u"abc", u"a?c", true},     {u"abc", u"a?", false}, {u"abc", u"*c", true},
      {u"abc", u"abc*", true}, {u"aXbXc", u"*X*X?", true}, {u"a", u"A", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LikeMatch(c.text, c.pattern), c.match)
        << StringToUtf8(c.text) << " LIKE " << StringToUtf8(c.pattern);
}

// SQLite's LIKE of the server: every letter folded, "%" and "_" as SQL has them, an escape
// character making them plain.
TEST(LikeMatchTest, SqlLikeFoldsEveryLetter) {
  const struct {
    const char16_t* Text;
    const char16_t* Pattern;
    char16_t Escape;
    bool Match;
  } cases[] = {
      {u"MÜLLER", u"mü%", 0, true},
      {u"MÜLLER", u"mu%", 0, false},
      {u"ab", u"ab%%", 0, true},
      {u"ab", u"a__", 0, false},
      {u"a%b", u"a\\%b", u'\\', true},
      {u"axb", u"a\\%b", u'\\', false},
      {u"a_b", u"a!_b", u'!', true},
      {u"axb", u"a!_b", u'!', false},
      {u"", u"%", 0, true},
      {u"Ölfeld", u"%FELD", 0, true},
      {u"ȘTEFAN", u"ște%", 0, true},
      {u"Ἀθῆναι", u"ἀθ_ναι", 0, true},
      {u"\U00010400x", u"\U00010428%", 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SqlLikeFolded(c.Text, c.Pattern, c.Escape), c.Match)
        << StringToUtf8(c.Text) << " LIKE " << StringToUtf8(c.Pattern);
}

TEST(LikeMatchTest, AgreesWithRecursiveDefinition) {
  std::mt19937 rng(12345);
  const char16_t textChars[] = u"ab";
  const char16_t patternChars[] = u"ab*?";
  for (int round = 0; round < 20000; ++round) {
    String text, pattern;
    for (int i = static_cast<int>(rng() % 7); i > 0; --i) text += textChars[rng() % 2];
    for (int i = static_cast<int>(rng() % 7); i > 0; --i) pattern += patternChars[rng() % 4];
    ASSERT_EQ(LikeMatch(text, pattern), ReferenceLike(text, pattern))
        << StringToUtf8(text) << " LIKE " << StringToUtf8(pattern);
  }
}

TEST(LikeMatchTest, LongInputsAnswerAtOnceAndAreCut) {
  const String as(30000, u'a');
  EXPECT_FALSE(LikeMatch(as, u"*a*a*a*a*b"));
  EXPECT_TRUE(LikeMatch(as + u"b", u"*a*a*a*a*b"));
  EXPECT_FALSE(LikeMatch(as, u"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*?b**"));
  // Only the first 30530 characters of either text take part.
  const String long_text = String(30530, u'x') + u"y";
  EXPECT_FALSE(LikeMatch(long_text, u"*y"));
  EXPECT_TRUE(LikeMatch(long_text, String(30530, u'?')));
  EXPECT_TRUE(LikeMatch(String(30530, u'x'), String(30530, u'x') + u"zzz"));
}

TEST(ListMatchTest, HasAndHasLike) {
  EXPECT_TRUE(ListHas(u"red, green/blue", u"GREEN"));
  EXPECT_TRUE(ListHas(u"red;green; blue", u" blue "));
  EXPECT_FALSE(ListHas(u"a ,b", u"a"));  // the blank before the comma stays with the entry
  EXPECT_FALSE(ListHas(u"reddish, blue", u"red"));
  EXPECT_FALSE(ListHas(u"a,,b", u""));
  EXPECT_TRUE(ListHas(u"x,y", String(u"y\0junk", 6)));
  EXPECT_TRUE(ListHasLike(u"red, green, blue", u"gr*"));
  EXPECT_TRUE(ListHasLike(u"red, green, blue", u"r*n"));  // a "*" may span entries
  EXPECT_FALSE(ListHasLike(u"red, blue", u"gr*"));
}

// ---------------------------------------------------------------------------------------------
// Evaluator

namespace {

TdbeWhereResult Eval(const char16_t* l_Filter, FakeRecord l_Record,
                     TdbeWhereOptions l_Options = kWhereNative) {
  return EvaluateWhere(StringView(l_Filter), l_Record, l_Options);
}

constexpr auto kMatch = TdbeWhereResult::Match;
constexpr auto kNo = TdbeWhereResult::NoMatch;
constexpr auto kError = TdbeWhereResult::Error;

}  // namespace

TEST_F(WhereTest, EvaluatesClauses) {
  const FakeRecord rec{{u"Age", u"20"},       {u"Name", u"Meier"}, {u"a", u"1"},
                       {u"b", u"0"},          {u"c", u"0"},        {u"n", u"7"},
                       {u"m", u"-7"},         {u"k", u"-3"},       {u"big", u"2147483647"},
                       {u"first", u"Anna"},   {u"last", u"Meier"}, {u"pad", u"  Meier "},
                       {u"d", u"01.02.2020"}, {u"price", u"5.5"},  {u"Colors", u"red, green/blue"},
                       {u"pat", u"*eI*"},     {u"yes", u"True"},   {u"ja", u"Ja"},
                       {u"no", u"FALSCH"},    {u"nein", u"nein"}};
  struct Case {
    const char16_t* filter;
    TdbeWhereResult result;
  };
  const Case cases[] = {
      {u"", kMatch},
      {u" \t ", kMatch},
      {u"[Age] >= 18", kMatch},
      {u"[Age] >= 21", kNo},
      {u"[Age] >= 18 AND [Name] LIKE \"M*\"", kMatch},
      {u"[Age] >= 18 AND [Name] LIKE \"H*\"", kNo},
      {u"1 + 2 * 3 = 9", kMatch},  // strictly left to right
      {u"5 = ([a] + 4)", kMatch},
      {u"[a] = 1 OR [b] = 2 AND [c] = 3", kNo},  // (a = 1 OR b = 2) AND c = 3
      {u"[Name] = \"meier \"", kMatch},
      // "<>" is the negation of "=": without regard to case and blanks at the ends.
      {u"[Name] <> \"Meier\"", kNo},
      {u"[Name] != \"meier\"", kNo},
      {u"[Name] <> \" MEIER\"", kNo},
      {u"[Name] <> \"Meyer\"", kMatch},
      // Numbers compare as numbers with every operator.
      {u"[n] = 007", kMatch},
      {u"[n] = 7.0", kMatch},
      {u"[n] <> 7.0", kNo},
      {u"[price] = 5.50", kMatch},
      {u"[price] <> 5.50", kNo},
      // A yes or no word compares by its truth.
      {u"[yes] = TRUE AND [ja] = 1 AND [no] = FALSE AND [nein] <> 1 AND NOT [yes] = FALSE", kMatch},
      {u"[d] = #1.2.2020# AND [d] <> #2020-02-02#", kMatch},
      {u"[n] >= 007", kMatch},
      {u"\"ABC\" LIKE \"a*\"", kMatch},
      {u"\"\" LIKE \"*\"", kMatch},
      {u"\"\" LIKE \"?\"", kNo},
      {u"[Name] NOTLIKE \"*ei*\"", kNo},
      {u"[Colors] HAS \"GREEN\"", kMatch},
      {u"\"a ,b\" HAS \"a\"", kNo},
      {u"[Colors] NOTHAS \"green\"", kNo},
      {u"[Colors] HASLIKE \"bl*\"", kMatch},
      {u"[Colors] NOTHASLIKE \"bl*\"", kNo},
      {u"NOT [a] = 1", kNo},
      {u"NOT [a] = 2", kMatch},
      {u"NOT NOT [a] = 1", kMatch},
      {u"[a] = 1 XOR [b] = 0", kNo},
      {u"([a] = 2 OR [b] = 0) AND ([c] = 0)", kMatch},
      {u"6 AND 3 = 2", kError},    // a number is no truth beside AND: refused by the reading
      {u"(6 AND 3) = 2", kMatch},  // bitwise on whole numbers
      {u"6 XOR 3 = 5", kError},
      {u"ANSIUPPERCASE([Name]) = \"MEIER\"", kMatch},
      {u"ANSILOWERCASE(\"MeIeR\") = \"meier\"", kMatch},
      {u"TRIM([pad]) = [Name]", kMatch},
      {u"ANSIUPPERCASE(\"müller\") = \"MÜLLER\"", kMatch},
      {u"\"Müller\" = \"MÜLLER\" AND \"müller\" LIKE \"MÜ*\"", kMatch},
      // Patterns in parentheses, from a field and made by a reduction; "?" is one character.
      {u"[Name] LIKE (\"m?IER\")", kMatch},
      {u"[Name] NOTLIKE ((\"*r\"))", kNo},
      {u"[Name] LIKE [pat]", kMatch},
      {u"[pat] LIKE [Name]", kNo},
      {u"\"xMEIERx\" LIKE (\"*\" + \"ei\" + \"*\")", kMatch},
      {u"\"straße\" LIKE \"STRA?E\"", kMatch},
      {u"\"straße\" LIKE \"STRA?\"", kNo},
      {u"[first] + \" \" + [last] = \"Anna Meier\"", kMatch},
      {u"[Name] ~100% \"meier \"", kMatch},
      {u"\"abc\" ~50% \"xyz\"", kNo},       // scores 1
      {u"\"abc\" ~ \"xyz\"", kMatch},       // "~" alone: threshold 0
      {u"[m] / 2 = [k]", kMatch},           // divides in floating point, cuts toward zero
      {u"[big] + 1 = 2147483648", kMatch},  // 64 bits
      {u"[price] > 5.25", kMatch},
      {u"[price] * 2.0 > 10.9", kMatch},
      {u"[price] = 5.5", kMatch},
      // A field with a fraction read against a whole number keeps its fraction.
      {u"[price] = 5", kNo},
      {u"[price] <> 5", kMatch},
      {u"[price] > 5", kMatch},
      {u"[price] <= 5", kNo},
      {u"[price] * 2 = 11", kMatch},
      {u"[price] + 1 > 6", kMatch},
      {u"5 < [price]", kMatch},
      {u"5 < 5.5 AND 6 = 6.0", kMatch},
      {u"[d] = #01.02.2020#", kMatch},
      {u"[d] > #31.01.2020#", kMatch},
      {u"[d] < #31.01.2020#", kNo},
      {u"#01.01.1900# > [nodate]", kMatch},  // a missing date on the right reads as day 0
      {u"[a] = [Age]", kNo},
      {u"[n] < [Age]", kMatch},  // two fields holding numbers compare as numbers
      {u"[missing] = \"\"", kMatch},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.filter, rec), c.result) << StringToUtf8(c.filter);
}

// A comparison means what the SQL kinds make of it: each row once failed on the native evaluator.
TEST_F(WhereTest, ComparisonsMeanWhatTheSqlKindsMean) {
  const FakeRecord rec{
      {u"Big", u"12345678901"}, {u"Four", u"4294967296"}, {u"Qty", u"2147483647"},    {u"Nine", u"9"},
      {u"Ten", u"10"},          {u"Name", u"Cy"},         {u"Zeta", u"Zeta"},         {u"Umlaut", u"MÜLLER"},
      {u"Done", u"-1"},         {u"Off", u"Nein"},        {u"Dotted", u"01.03.2024"}, {u"Iso", u"2024-03-01"},
      {u"NoDay", u""}};
  const struct {
    const char16_t* Filter;
    TdbeWhereResult Result;
  } cases[] = {
      // An empty date is day 0, on either side, never today.
      {u"[NoDay] > #01.01.2025#", kNo},
      {u"[NoDay] = #30.12.1899#", kMatch},
      {u"#01.01.1900# > [NoDay]", kMatch},
      // Whole numbers keep 64 bits in reads and in + - *.
      {u"[Big] = 12345678901", kMatch},
      {u"[Big] < 10", kNo},
      {u"[Four] < 10", kNo},
      {u"[Qty] + 3 > 5", kMatch},
      {u"([Big] * 3) = 37037036703", kMatch},
      {u"([Big] - 12345678900) = 1", kMatch},
      // Texts are ordered without regard to letter case, every letter folded alike.
      {u"[Name] < \"b\"", kNo},
      {u"[Zeta] < \"b\"", kNo},
      {u"[Name] > \"CA\"", kMatch},
      {u"[Umlaut] = \"müller\"", kMatch},
      {u"[Umlaut] = \"muller\"", kNo},
      {u"[Umlaut] >= \"müller\" AND [Umlaut] <= \"müller\"", kMatch},
      // A Boolean written -1 is TRUE; a no word FALSE.
      {u"[Done] = TRUE", kMatch},
      {u"[Done] <> TRUE", kNo},
      {u"[Off] = FALSE", kMatch},
      // Two fields holding numbers compare as numbers.
      {u"[Nine] > [Ten]", kNo},
      {u"[Ten] > [Nine]", kMatch},
      // Any runs side by side at the end of a pattern may all be empty.
      {u"\"ab\" LIKE \"ab**\"", kMatch},
      {u"[Name] LIKE \"**\"", kMatch},
      // Dates as the client wrote them.
      {u"[Dotted] = #1.3.2024#", kMatch},
      {u"[Iso] = #1.3.2024#", kMatch},
      {u"[Iso] <> #1.3.2024#", kNo},
      // "==": identical texts, letter case counts.
      {u"[Name] == \"Cy\"", kMatch},
      {u"[Name] == \"CY\"", kNo},
      {u"[Umlaut] == \"MÜLLER\"", kMatch},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.Filter, rec), c.Result) << StringToUtf8(c.Filter);
}

// Every letter with a partner of the other case is taken alike by every operator that ignores
// case: "=", the order, LIKE, HAS, HASLIKE and the similarity; accents still count.
TEST_F(WhereTest, EveryAlphabetIgnoresCaseAlike) {
  const struct {
    const char16_t* Stored;
    const char16_t* Asked;
  } pairs[] = {
      {u"Ștefan", u"ștefan"},  // Romanian
      {u"ȚARĂ", u"țară"},
      {u"Ґанок", u"ґАНОК"},                    // Ukrainian
      {u"Ơn Trạm", u"ơN TẠM"},                 // Vietnamese (a changed letter below: no match)
      {u"Əli", u"əLİ"},                        // Azerbaijani (İ has no partner in i: no match)
      {u"ӘҒҚҢӨҰҮҺ", u"әғқңөұүһ"},              // Kazakh
      {u"Երևան", u"երևԱՆ"},                    // Armenian
      {u"ᲗᲑᲘᲚᲘᲡᲘ", u"თბილისი"},  // Georgian (Mtavruli and Mkhedruli)
      {u"ᏣᎳᎩ", u"ꮳꮃꭹ"},                  // Cherokee
      {u"ⲀⲂⲄ", u"ⲁⲃⲅ"},                        // Coptic
      {u"Ἀθῆναι", u"ἀθῆναι"},                  // Greek with accents
      {u"Ǎ", u"ǎ"},
      {u"Ѣ", u"ѣ"},    // old Cyrillic
      {u"ⰀⰁ", u"ⰰⰱ"},  // Glagolitic
      {u"ÿ", u"Ÿ"},
      {u"ß", u"ẞ"},
      {u"𐐀", u"𐐨"},        // Deseret, beyond the BMP
      {u"𞤀", u"𞤢"},  // Adlam
  };
  for (const auto& p : pairs) {
    const FakeRecord rec{{u"Name", p.Stored}, {u"List", String(u"x, ") + p.Stored + u"; y"}};
    const String asked = p.Asked;
    const bool same = asked != u"ơN TẠM" && asked != u"əLİ";
    for (const String& filter :
         {u"[Name] = \"" + asked + u"\"", u"[Name] >= \"" + asked + u"\" AND [Name] <= \"" + asked + u"\"",
          u"[Name] LIKE \"" + asked + u"\"", u"[Name] LIKE \"" + asked.substr(0, 1) + u"*\"",
          u"[List] HAS \"" + asked + u"\"", u"[List] HASLIKE \"" + asked + u"\"",
          u"[Name] ~100% \"" + asked + u"\""}) {
      const bool prefix = filter.find(u"*\"") != String::npos;
      EXPECT_EQ(Eval(filter.c_str(), rec), same || prefix ? kMatch : kNo) << StringToUtf8(filter);
    }
  }
}

// Whole numbers of 64 bits compare with every digit, also against a literal beyond them, which is
// above the largest one rather than equal to the double it rounds to.
TEST_F(WhereTest, ALiteralBeyond64BitsIsAboveEveryWholeNumber) {
  const FakeRecord rec{{u"Max", u"9223372036854775807"}, {u"Big", u"12345678901"}};
  const struct {
    const char16_t* Filter;
    TdbeWhereResult Result;
  } cases[] = {
      {u"[Max] = 9223372036854775807", kMatch},  {u"[Max] = 9223372036854775808", kNo},
      {u"[Max] <> 9223372036854775808", kMatch}, {u"[Max] < 9223372036854775808", kMatch},
      {u"[Max] >= 9223372036854775808", kNo},    {u"9223372036854775808 > [Max]", kMatch},
      {u"[Max] > 9223372036854775806", kMatch},  {u"[Big] = 12345678901.0", kMatch},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.Filter, rec), c.Result) << StringToUtf8(c.Filter);
}

TEST_F(WhereTest, LongFiltersEvaluate) {
  // Thousands of conditions: every reduction is still the leftmost one, and the work grows with
  // the length of the clause, not with its square.
  String all_true, one_false;
  for (int i = 0; i < 10000; ++i) {
    const String cond = i == 7777 ? u"[a] = 4" : u"[a] = 3";
    all_true += (i ? u" AND " : u"") + String(u"[a] = 3");
    one_false += (i ? u" AND " : u"") + cond;
  }
  const FakeRecord rec{{u"a", u"3"}};
  EXPECT_EQ(Eval(all_true.c_str(), rec), kMatch);
  EXPECT_EQ(Eval(one_false.c_str(), rec), kNo);
  EXPECT_EQ(Eval((u"[a] = 4 OR " + all_true).c_str(), rec), kMatch);  // (F OR T) AND T ...
}

TEST_F(WhereTest, ClausesThatDoNotReduceFail) {
  const FakeRecord rec{{u"a", u"4"}, {u"Active", u"J"}, {u"half", u"0.5"}};
  for (const char16_t* filter : {u"5 = [a] + 1", u"[a] / 0 = 1", u"\"4\" = 4", u"[a] + \"x\" = 4",
                                 u"\"x\" LIKE 5", u"\"x\" + [Active] = 1", u"[a] > -5", u"[a] > 0 - 5"}) {
    OperatorCapture log;
    EXPECT_EQ(Eval(filter, rec), kError) << StringToUtf8(filter);
    EXPECT_EQ(log.Count("Fehler: -1016:"), 1) << StringToUtf8(filter);
  }
}

TEST_F(WhereTest, EngineNumberFormatsAndIntegerWidth) {
  // With "," as the system's decimal separator, the engines that use the system format read the
  // literal 5.75 as 0; the native and file-folder engines read "." everywhere.
  const FakeRecord rec{{u"price", u"5.5"}, {u"big", u"5000000000"}, {u"n", u"5"}};
  EXPECT_EQ(Eval(u"[price] < 5.75", rec, kWhereNative), kMatch);
  EXPECT_EQ(Eval(u"[price] < 5.75", rec, kWhereWeb), kNo);

  // A field is read at 64 bits on every engine.
  EXPECT_EQ(Eval(u"[big] > 4000000000", rec, kWhereSqlite), kMatch);
  EXPECT_EQ(Eval(u"[big] = 5000000000", rec, kWhereNative), kMatch);
  // Whole-number comparisons read beyond 32 bits instead of taking such a literal as 0.
  EXPECT_EQ(Eval(u"[n] < 3000000000", rec, kWhereNative), kMatch);
  EXPECT_EQ(Eval(u"[n] > 3000000000", rec, kWhereNative), kNo);
}

TEST_F(WhereTest, BrokenFilterNeverMatches) {
  // Without the mend, "[a] = 1 AND [b] = 2 AND" would be evaluated as its first three tokens and
  // match this record: a delete with that filter would remove more than asked.
  FakeRecord rec{{u"a", u"1"}, {u"b", u"9"}};
  OperatorCapture log;
  EXPECT_EQ(Eval(u"[a] = 1 AND", rec), kError);
  const auto where = ParseWhere(u"[a] = 1 AND [b] = 2 AND");
  TdbeWhereScan scan(*where, kWhereNative);
  EXPECT_EQ(scan.Evaluate(rec), kError);
  EXPECT_FALSE(scan.Where(rec));
  EXPECT_EQ(scan.ErrorCode(), kErrWhereSyntax);
  EXPECT_EQ(scan.ErrorCount(), 2);
  EXPECT_EQ(log.Count("Fehler: -1015:"), 2);  // once per parse
  EXPECT_EQ(log.Count("Fehler: -1016:"), 0);
}

TEST_F(WhereTest, ScanReportsOncePerScanAndListIsReusable) {
  OperatorCapture log;
  const auto bad = ParseWhere(u"5 = [a] + 1");
  const auto good = ParseWhere(u"[a] >= 50 AND [name] LIKE \"r*\"");
  {
    TdbeWhereScan scan(*bad, kWhereNative);
    FakeRecord rec{{u"a", u"4"}};
    for (int i = 0; i < 100; ++i) EXPECT_EQ(scan.Evaluate(rec), kError);
    EXPECT_EQ(scan.ErrorCode(), kErrWhereNotReducible);
    EXPECT_EQ(scan.ErrorCount(), 100);
  }
  EXPECT_EQ(log.Count("Fehler: -1016:"), 1);
  {
    TdbeWhereScan scan(*bad, kWhereNative);  // a new scan reports again
    FakeRecord rec{{u"a", u"4"}};
    scan.Evaluate(rec);
  }
  EXPECT_EQ(log.Count("Fehler: -1016:"), 2);

  // One parsed list, many records and two scans at once: each answer depends on its record only.
  TdbeWhereScan s1(*good, kWhereNative), s2(*good, kWhereSqlite);
  int matches = 0;
  for (int i = 0; i < 100; ++i) {
    FakeRecord rec{{u"a", Utf8ToString(std::to_string(i))}, {u"name", i % 2 ? u"Rosa" : u"Max"}};
    const bool m1 = s1.Where(rec), m2 = s2.Where(rec);
    EXPECT_EQ(m1, i >= 50 && i % 2 == 1) << i;
    EXPECT_EQ(m1, m2);
    matches += m1;
  }
  EXPECT_EQ(matches, 25);
  EXPECT_EQ(good->Count(), 7);  // the caller's list is untouched
  EXPECT_EQ(s1.ErrorCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// The evaluator against a plain model of the reduction: every pass starts at the first item and
// makes the leftmost possible reduction. The evaluator under test starts its passes later and
// keeps its copy in linked slots; on random clauses both must give the same answer.

namespace {

// A record with fixed values whose date reader gives day 0 for a text that is no date, so that
// the answers do not depend on the clock.
class FixedRecord : public TdbeWhereReader {
 public:
  void GetText(const String& l_FeldName, String& l_Result) override { l_Result = Value(l_FeldName); }
  int64_t GetInt(const String& l_FeldName, int64_t l_Default) override {
    const String v = Value(l_FeldName);
    return v.empty() ? l_Default : StrToIntDefault(v, 0);
  }
  double GetFloat(const String& l_FeldName, double l_Default) override {
    return StrToFloatDot(Value(l_FeldName), l_Default);
  }
  double GetDate(const String& l_FeldName, double) override { return StrToDateSafe(Value(l_FeldName), 0); }

  String Value(const String& l_Name) const {
    static const std::map<String, String> fields{
        {u"a", u"3"},          {u"b", u"-2"},         {u"t", u"Meier"},           {u"f", u"2.5"},
        {u"d", u"01.02.2020"}, {u"l", u"red, green"}, {u"p", String(u" x\0y", 4)}};
    // Other records of the same scan: zeros (division by zero), missing and changed values.
    static const std::map<String, String> others[] = {
        {{u"a", u"0"}, {u"b", u"0"}, {u"f", u"0"}, {u"t", u""}, {u"d", u""}},
        {{u"a", u"-5"}, {u"b", u"7"}, {u"t", u"müller"}, {u"f", u"-1.5"}, {u"l", u""}},
        {{u"a", u"12"}, {u"b", u"3"}, {u"t", u" M*x "}, {u"p", u""}, {u"d", u"29.02.2024"}}};
    if (Variant > 0) {
      const auto& other = others[(Variant - 1) % 3];
      const auto it = other.find(l_Name);
      if (it != other.end()) return it->second;
    }
    const auto it = fields.find(l_Name);
    return it == fields.end() ? String() : it->second;
  }
  int Variant = 0;
};

using Items = std::vector<TdbeSqlWhereItem>;

// A whole number of 64 bits in decimal, blanks and a sign allowed.
bool ModelWhole(const String& l_Text, int64_t& l_Value) {
  const std::string text = StringToUtf8(Trim(l_Text));
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return false;
  try {
    size_t used = 0;
    l_Value = std::stoll(text, &used);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// Letters folded alike: the lower case of the upper case.
String Folded(const String& l_Text) { return LowerCase(UpperCase(l_Text)); }

String Text(const String& l_Value) { return TrimAtNull(l_Value); }

void ModelResolve(Items& l_Items, size_t i, FixedRecord& l_Rec) {
  TdbeSqlWhereItem& L = l_Items[i - 1];
  TdbeSqlWhereItem& R = l_Items[i + 1];
  auto read = [&](TdbeSqlWhereItem& l_Field, int32_t l_Kind) {
    String v;
    switch (l_Kind) {
      case kWhereText:
        l_Rec.GetText(l_Field.Value, v);
        break;
      case kWhereInt: {
        // A date is its day; a number with a fraction stays one; a whole number keeps its 64 bits.
        l_Rec.GetText(l_Field.Value, v);
        double day = 0;
        if (ReadClauseDate(Trim(v), day)) {
          l_Field = {kWhereInt, IntToStrSafe(static_cast<int64_t>(day))};
          return;
        }
        const double number = StrToFloatDot(v, 0);
        if (number != std::trunc(number)) {
          l_Field = {kWhereFloat, FloatToStrDot(number)};
          return;
        }
        int64_t whole = 0;
        v = IntToStrSafe(ModelWhole(v, whole) ? whole : l_Rec.GetInt(l_Field.Value, 0));
        break;
      }
      case kWhereFloat: {
        double number = l_Rec.GetFloat(l_Field.Value, 0);
        l_Rec.GetText(l_Field.Value, v);
        double day = 0;
        if (number == 0 && ReadClauseDate(Trim(v), day)) number = day;
        v = FloatToStrDot(number);
        break;
      }
      case kWhereDate: {
        // As written, else as the record reads it; empty: day 0.
        l_Rec.GetText(l_Field.Value, v);
        double day = 0;
        if (!ReadClauseDate(Trim(v), day)) day = Trim(v).empty() ? 0 : l_Rec.GetDate(l_Field.Value, 0);
        v = DateToStrSafe(day);
        break;
      }
      case kWhereTruth: {
        l_Rec.GetText(l_Field.Value, v);
        bool yes = false;
        v = ReadYesNoWord(v, yes) && yes ? u"1" : u"0";
        break;
      }
      default:
        return;
    }
    l_Field = {l_Kind, v};
  };
  if (L.Typ == kWhereField && R.Typ == kWhereField) {
    read(L, kWhereText);
    read(R, kWhereText);
    // Both numbers (or empty): they meet as numbers.
    const String a = Trim(L.Value), b = Trim(R.Value);
    int64_t x = 0, y = 0;
    if ((a.empty() || ModelWhole(a, x)) && (b.empty() || ModelWhole(b, y))) {
      L = {kWhereInt, IntToStrSafe(x)};
      R = {kWhereInt, IntToStrSafe(y)};
    } else {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      const double u = a.empty() ? 0 : StrToFloatDot(a, nan), w = b.empty() ? 0 : StrToFloatDot(b, nan);
      if (std::isfinite(u) && std::isfinite(w)) {
        L = {kWhereFloat, FloatToStrDot(u)};
        R = {kWhereFloat, FloatToStrDot(w)};
      }
    }
  } else if (L.Typ == kWhereField) {
    read(L, R.Typ);
  } else if (R.Typ == kWhereField) {
    read(R, L.Typ);
  }
}

bool ModelBinary(const String& op, TdbeSqlWhereItem& L, const TdbeSqlWhereItem& R) {
  auto kinds = [&](int32_t k) { return L.Typ == k && R.Typ == k; };
  const bool ints = kinds(kWhereInt), floats = kinds(kWhereFloat), texts = kinds(kWhereText);
  const bool truths = kinds(kWhereBool) || kinds(kWhereTruth), dates = kinds(kWhereDate);
  const bool mixed =
      (L.Typ == kWhereInt && R.Typ == kWhereFloat) || (L.Typ == kWhereFloat && R.Typ == kWhereInt);
  auto truth = [&](bool b) { L = {kWhereBool, b ? u"1" : u"0"}; };
  if (mixed) {
    // A whole number and a number with a fraction meet as numbers with a fraction.
    const double x = StrToFloatDot(L.Value, 0), y = StrToFloatDot(R.Value, 0);
    if (op == u"+" || op == u"-" || op == u"*" || op == u"/") {
      if (op == u"/" && y == 0) return false;
      L = {kWhereFloat, FloatToStrDot(op == u"+" ? x + y : op == u"-" ? x - y : op == u"*" ? x * y : x / y)};
      return true;
    }
    if (op == u"=" || op == u"==")
      truth(x == y);
    else if (op == u"<>")
      truth(x != y);
    else if (op == u">")
      truth(x > y);
    else if (op == u">=")
      truth(x >= y);
    else if (op == u"<")
      truth(x < y);
    else if (op == u"<=")
      truth(x <= y);
    else
      return false;
    return true;
  }
  if (op == u"+" && texts) {
    L.Value += R.Value;
    return true;
  }
  if (op == u"+" || op == u"-" || op == u"*" || op == u"/") {
    if (ints) {
      const int64_t x = std::stoll(StringToUtf8(L.Value)), y = std::stoll(StringToUtf8(R.Value));
      if (op == u"/" && y == 0) return false;
      const int64_t r = op == u"+" ? x + y : op == u"-" ? x - y : op == u"*" ? x * y : x / y;  // small values
      L.Value = IntToStrSafe(r);
      return true;
    }
    if (floats) {
      const double x = StrToFloatDot(L.Value, 0), y = StrToFloatDot(R.Value, 0);
      if (op == u"/" && y == 0) return false;
      L.Value = FloatToStrDot(op == u"+" ? x + y : op == u"-" ? x - y : op == u"*" ? x * y : x / y);
      return true;
    }
    return false;
  }
  if (op == u"AND" || op == u"OR" || op == u"XOR") {
    if (ints) {
      const int32_t x = StrToIntSafe(L.Value), y = StrToIntSafe(R.Value);
      L.Value = IntToStrSafe(op == u"AND" ? (x & y) : op == u"OR" ? (x | y) : (x ^ y));
      return true;
    }
    if (truths) {
      const bool x = StrIsTrue(L.Value), y = StrIsTrue(R.Value);
      const bool r = op == u"AND" ? (x && y) : op == u"OR" ? (x || y) : (x != y);
      L = {kWhereBool, r ? u"J" : u"N"};
      return true;
    }
    return false;
  }
  if (!op.empty() && op[0] == u'~') {
    if (!texts) return false;
    truth(StrSimilarity(UpperCase(Text(L.Value)), UpperCase(Text(R.Value))) >= StrToIntSafe(op.substr(1)));
    return true;
  }
  if (op == u"LIKE" || op == u"NOTLIKE") {
    if (!texts) return false;
    truth(LikeMatch(UpperCase(L.Value), UpperCase(R.Value)) == (op == u"LIKE"));
    return true;
  }
  if (op == u"HAS" || op == u"NOTHAS") {
    if (!texts) return false;
    truth(ListHas(L.Value, R.Value) == (op == u"HAS"));
    return true;
  }
  if (op == u"HASLIKE" || op == u"NOTHASLIKE") {
    if (!texts) return false;
    truth(ListHasLike(L.Value, R.Value) == (op == u"HASLIKE"));
    return true;
  }
  if (op == u"=" || op == u"<>") {
    bool equal;
    if (texts) {
      equal = Folded(Text(L.Value)) == Folded(Text(R.Value));
    } else if (ints) {
      equal = StrToIntSafe(L.Value) == StrToIntSafe(R.Value);  // small values only
    } else if (floats) {
      equal = StrToFloatDot(L.Value, 0) == StrToFloatDot(R.Value, 0);
    } else if (dates) {
      equal = StrToDateSafe(L.Value, 0) == StrToDateSafe(R.Value, 0);
    } else if (truths) {
      equal = StrIsTrue(L.Value) == StrIsTrue(R.Value);
    } else {
      return false;
    }
    truth(equal == (op == u"="));
    return true;
  }
  if (op == u"==") {
    if (!(texts || ints || dates || truths || floats)) return false;
    truth(L.Value == R.Value);
    return true;
  }
  if (op == u">" || op == u">=" || op == u"<" || op == u"<=") {
    int order;
    if (texts) {
      order = Folded(Text(L.Value)).compare(Folded(Text(R.Value)));
    } else if (truths) {
      order = L.Value.compare(R.Value);
    } else if (ints) {
      order = StrToIntSafe(L.Value) - StrToIntSafe(R.Value);  // small values only
    } else if (floats) {
      const double x = StrToFloatDot(L.Value, 0), y = StrToFloatDot(R.Value, 0);
      order = x < y ? -1 : x > y ? 1 : 0;
    } else if (dates) {
      const double x = StrToDateSafe(L.Value, 0), y = StrToDateSafe(R.Value, 0);
      order = x < y ? -1 : x > y ? 1 : 0;
    } else {
      return false;
    }
    truth(op == u">" ? order > 0 : op == u">=" ? order >= 0 : op == u"<" ? order < 0 : order <= 0);
    return true;
  }
  return false;
}

bool ModelRule(Items& l_Items, size_t i, FixedRecord& l_Rec) {
  const String op = l_Items[i].Value;
  const size_t n = l_Items.size();
  if (op == u"NOT") {
    if (i + 1 >= n || l_Items[i + 1].Typ != kWhereBool) return false;
    l_Items[i + 1].Value = StrIsTrue(l_Items[i + 1].Value) ? u"N" : u"J";
    l_Items.erase(l_Items.begin() + i);
    return true;
  }
  if (op == u"(") {
    if (i + 2 >= n || l_Items[i + 2].Value != u")") return false;
    l_Items[i] = l_Items[i + 1];
    l_Items.erase(l_Items.begin() + i + 1, l_Items.begin() + i + 3);
    return true;
  }
  if (op == u"!F01" || op == u"!F02" || op == u"!F03") {
    if (i + 3 >= n || l_Items[i + 1].Value != u"(" || l_Items[i + 3].Value != u")") return false;
    const TdbeSqlWhereItem& arg = l_Items[i + 2];
    if (arg.Typ != kWhereField && arg.Typ != kWhereText) return false;
    String v = arg.Value;
    if (arg.Typ == kWhereField) l_Rec.GetText(arg.Value, v);
    v = op == u"!F03" ? TrimAtNull(v) : op == u"!F01" ? UpperCase(v) : LowerCase(v);
    l_Items[i] = {kWhereText, v};
    l_Items.erase(l_Items.begin() + i + 1, l_Items.begin() + i + 4);
    return true;
  }
  if (i == 0 || i + 1 >= n) return false;
  if (!ModelBinary(op, l_Items[i - 1], l_Items[i + 1])) return false;
  l_Items.erase(l_Items.begin() + i, l_Items.begin() + i + 2);
  return true;
}

TdbeWhereResult ModelWhere(const TdbeSqlWhere& l_Where, FixedRecord& l_Rec) {
  Items items = l_Where.Items;
  for (;;) {
    bool reduced = false;
    for (size_t i = 0; i < items.size() && !reduced; ++i) {
      if (items[i].Typ != kWhereOperator) continue;
      if (i > 0 && i + 1 < items.size()) ModelResolve(items, i, l_Rec);
      reduced = ModelRule(items, i, l_Rec);
    }
    if (!reduced) return TdbeWhereResult::Error;
    if (items.size() == 1) {
      if (items[0].Typ != kWhereBool) return TdbeWhereResult::Error;
      return StrIsTrue(items[0].Value) ? TdbeWhereResult::Match : TdbeWhereResult::NoMatch;
    }
  }
}

}  // namespace

TEST_F(WhereTest, AgreesWithPassByPassModel) {
  static const std::vector<String> kOperands = {
      u"[a]",    u"[b]",       u"[t]",     u"[f]",          u"[d]",  u"[l]",  u"[p]",
      u"0",      u"1",         u"3",       u"007",          u"2.5",  u"1.0",  u"\"meier\"",
      u"\"M*\"", u"\"green\"", u"\" x \"", u"#01.02.2020#", u"TRUE", u"FALSE"};
  static const std::vector<String> kCompare = {u"=",       u"==",  u"<>",      u"<",    u">=", u"LIKE",
                                               u"NOTLIKE", u"HAS", u"HASLIKE", u"~50%", u"~"};
  static const std::vector<String> kArith = {u"+", u"-", u"*", u"/"};
  static const std::vector<String> kLogic = {u"AND", u"OR", u"XOR"};
  static const std::vector<String> kFunctions = {u"TRIM", u"ANSIUPPERCASE", u"ANSILOWERCASE"};
  std::mt19937 rng(4711);
  auto pick = [&](const std::vector<String>& l_Words) { return l_Words[rng() % l_Words.size()]; };
  // Clauses of the where syntax, most of them well formed.
  std::function<String(int)> operand = [&](int depth) -> String {
    switch (depth > 0 ? rng() % 5 : 0) {
      case 1:
        return operand(depth - 1) + u" " + pick(kArith) + u" " + operand(depth - 1);
      case 2:
        return u"(" + operand(depth - 1) + u")";
      case 3:
        return pick(kFunctions) + u"(" + (rng() % 2 ? String(u"[t]") : String(u"\" Ab \"")) + u")";
      default:
        return pick(kOperands);
    }
  };
  std::function<String(int)> clause = [&](int depth) -> String {
    switch (depth > 0 ? rng() % 4 : 0) {
      case 1:
        return clause(depth - 1) + u" " + pick(kLogic) + u" " + clause(depth - 1);
      case 2:
        return u"NOT " + clause(depth - 1);
      case 3:
        return u"(" + clause(depth - 1) + u")";
      default:
        return operand(1) + u" " + pick(kCompare) + u" " + operand(1);
    }
  };
  int decided = 0, failed = 0;
  OperatorCapture quiet;
  for (int round = 0; round < 20000; ++round) {
    String filter = clause(3);
    if (round % 3 == 0) {  // one word more, so that clauses that do not reduce come up as well
      filter =
          rng() % 2 ? pick(kOperands) + u" " + filter : filter + u" " + pick(kArith) + u" " + pick(kOperands);
    }
    const auto where = ParseWhere(filter);
    // A word before "~N% " in one pass leaves the "%" to the next, which refuses it.
    if (!where->Valid()) continue;
    FixedRecord model_rec, rec;
    const TdbeWhereResult expected = ModelWhere(*where, model_rec);
    TdbeWhereScan scan(*where, kWhereNative);
    ASSERT_EQ(scan.Evaluate(rec), expected) << StringToUtf8(filter);
    (expected == TdbeWhereResult::Error ? failed : decided) += 1;
    quiet.Take();
  }
  // Both kinds of outcome come up often.
  EXPECT_GT(decided, 2000);
  EXPECT_GT(failed, 2000);
}

// One scan over records whose values differ: the first record takes the passes, the later ones
// what the scan made of the clause; every answer must still be the model's.
TEST_F(WhereTest, ScanOverManyRecordsAgreesWithModel) {
  static const std::vector<String> kOperands = {u"[a]",    u"[b]",     u"[t]",         u"[f]", u"[d]",
                                                u"[l]",    u"[p]",     u"0",           u"3",   u"2.5",
                                                u"\"M*\"", u"\" x \"", u"#01.02.2020#"};
  static const std::vector<String> kOperators = {u"=",   u"==", u"<>",  u"<",  u">=",  u"LIKE", u"NOTLIKE",
                                                 u"HAS", u"~",  u"+",   u"-",  u"*",   u"/",    u"AND",
                                                 u"OR",  u"OR", u"XOR", u"OR", u"AND", u"="};
  std::mt19937 rng(815);
  auto pick = [&](const std::vector<String>& l_Words) { return l_Words[rng() % l_Words.size()]; };
  int matched = 0, withErrors = 0;
  OperatorCapture quiet;
  for (int round = 0; round < 4000; ++round) {
    // Flat chains of operands and operators, some with NOT, parentheses or a function.
    String filter = pick(kOperands);
    const int length = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < length; ++k) {
      String operand = pick(kOperands);
      switch (rng() % 6) {
        case 0:
          operand = u"(" + operand + u" " + pick(kOperators) + u" " + pick(kOperands) + u")";
          break;
        case 1:
          operand = u"NOT " + operand;
          break;
        case 2:
          operand = u"TRIM([t])";
          break;
        default:
          break;
      }
      filter += u" " + pick(kOperators) + u" " + operand;
    }
    const auto where = ParseWhere(filter);
    if (!where->Valid()) continue;
    TdbeWhereScan scan(*where, kWhereNative);
    for (int variant : {0, 1, 2, 3, 1, 0, 3, 2}) {
      FixedRecord model_rec, rec;
      model_rec.Variant = rec.Variant = variant;
      const TdbeWhereResult expected = ModelWhere(*where, model_rec);
      ASSERT_EQ(scan.Evaluate(rec), expected) << StringToUtf8(filter) << " record " << variant;
      matched += expected == TdbeWhereResult::Match;
    }
    withErrors += scan.ErrorCount() > 0;
    quiet.Take();
  }
  EXPECT_GT(matched, 300);
  EXPECT_GT(withErrors, 100);
}
