// Tests of the text rules' NOCASE ranges: every text that a folded comparison selects lies in one
// of the ranges, compared as SQLite's NOCASE compares (A-Z folded, then UTF-8 bytes), so that an
// index in that order never loses a row. Texts are made from letters whose folding NOCASE does not
// share (Ö and ö, the Kelvin sign and k, dotless i, the letters of other alphabets), signs, digits
// and characters beyond the BMP.
#include "model/lib_textrules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/lib_string.h"

using namespace nebix;

namespace {

// SQLite's NOCASE: the UTF-8 bytes with A-Z as a-z, compared byte by byte, then by length.
int NocaseCompare(const String& l_A, const String& l_B) {
  std::string a = StringToUtf8(l_A), b = StringToUtf8(l_B);
  for (std::string* s : {&a, &b})
    for (char& c : *s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

bool InRange(const String& l_Text, const TNocaseRange& r) {
  if (r.HasLow && NocaseCompare(l_Text, r.Low) < 0) return false;
  if (r.HasHigh) {
    const int c = NocaseCompare(l_Text, r.High);
    if (c > 0 || (c == 0 && !r.HighIncluded)) return false;
  }
  return true;
}

bool Selects(const String& l_Text, const String& l_Key, TFoldedCompare l_Op) {
  const int c = CompareFolded(l_Text, l_Key);
  switch (l_Op) {
    case TFoldedCompare::Equal:
      return c == 0;
    case TFoldedCompare::Prefix:
      return l_Text.size() >= l_Key.size() && CompareFolded(l_Text.substr(0, l_Key.size()), l_Key) == 0;
    case TFoldedCompare::Less:
      return c < 0;
    case TFoldedCompare::LessEqual:
      return c <= 0;
    case TFoldedCompare::Greater:
      return c > 0;
    case TFoldedCompare::GreaterEqual:
      return c >= 0;
  }
  return false;
}

const std::vector<String>& Letters() {
  static const std::vector<String> letters = {
      u"a", u"A", u"k", u"K", u"\u212A", u"i", u"I", u"\u0131", u"\u0130", u"s", u"S", u"\u017F", u"ö", u"Ö",
      u"ü", u"Ü", u"ß", u"\u1E9E", u"µ", u"\u039C", u"\u03BC", u"z", u"Z", u"@", u"[", u"`", u"{", u"0", u"9",
      u" ", u"\u00FF", u"\u0178", u"\uE000", u"\uFFFF", u"\U0001F600", u"\U00010000",
      // Letters of further alphabets, and signs that sort between the capitals and small letters.
      u"ș", u"Ș", u"ґ", u"Ґ", u"ə", u"Ə", u"ա", u"Ա", u"Ꭰ", u"ꭰ", u"ἀ", u"Ἀ", u"ǅ", u"ǆ", u"Ǆ", u"ω", u"Ω",
      u"\u2126", u"ა", u"Ა", u"_", u"^", u"\U00010400", u"\U00010428"};
  return letters;
}

TEST(NocaseRangesTest, HoldEveryTextTheFoldedComparisonSelects) {
  std::mt19937 rng(4242);
  auto text = [&](size_t l_Max) {
    String t;
    const size_t n = rng() % (l_Max + 1);
    for (size_t i = 0; i < n; ++i) t += Letters()[rng() % Letters().size()];
    return t;
  };
  std::vector<String> candidates;
  for (int i = 0; i < 1500; ++i) candidates.push_back(text(4));
  const TFoldedCompare ops[] = {TFoldedCompare::Equal,   TFoldedCompare::Prefix,
                                TFoldedCompare::Less,    TFoldedCompare::LessEqual,
                                TFoldedCompare::Greater, TFoldedCompare::GreaterEqual};
  int narrowed = 0;
  for (int k = 0; k < 300; ++k) {
    const String key = text(3);
    for (TFoldedCompare op : ops) {
      const std::vector<TNocaseRange> ranges = NocaseRanges(key, op);
      narrowed += !ranges.empty();
      if (ranges.empty()) continue;
      // Every spelling that folds as the key does is a candidate too.
      std::vector<String> tried = candidates;
      tried.push_back(key);
      tried.push_back(UpperCase(key));
      tried.push_back(LowerCase(key));
      for (const String& t : tried) {
        if (!Selects(t, key, op)) continue;
        bool held = false;
        for (const TNocaseRange& r : ranges) held = held || InRange(t, r);
        ASSERT_TRUE(held) << "key " << StringToUtf8(key) << ", op " << static_cast<int>(op) << ", text "
                          << StringToUtf8(t);
      }
    }
  }
  // Most comparisons get ranges that an index can serve.
  EXPECT_GT(narrowed, 300 * 3);
}

TEST(NocaseRangesTest, StatedRanges) {
  struct Case {
    const char16_t* Key;
    TFoldedCompare Op;
    std::vector<const char16_t*> Points;  // the spellings an equality looks up
  };
  const Case cases[] = {
      {u"Bonn", TFoldedCompare::Equal, {u"bonn"}},
      {u"KÖLN",
       TFoldedCompare::Equal,
       {u"kÖln", u"köln", u"\u212AÖln", u"\u212Aöln"}},  // K, k and the Kelvin sign
      {u"ștefan", TFoldedCompare::Equal, {u"Ștefan", u"ștefan"}},
      {u"12-ab", TFoldedCompare::Equal, {u"12-ab"}},
  };
  for (const Case& c : cases) {
    const std::vector<TNocaseRange> ranges = NocaseRanges(c.Key, c.Op);
    std::vector<String> points;
    for (const TNocaseRange& r : ranges) {
      EXPECT_TRUE(r.Point());
      points.push_back(r.Low);
    }
    std::sort(points.begin(), points.end());
    std::vector<String> expected(c.Points.begin(), c.Points.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(points, expected) << StringToUtf8(c.Key);
  }
  // A text of many spellings is looked up by its beginning.
  const std::vector<TNocaseRange> many = NocaseRanges(u"ÄÖÜäöüÄÖÜ", TFoldedCompare::Equal);
  ASSERT_FALSE(many.empty());
  EXPECT_LE(many.size(), 16u);
  for (const TNocaseRange& r : many) EXPECT_FALSE(r.Point());
  // A LIKE pattern's beginning: the texts that start with it.
  const std::vector<TNocaseRange> prefix = NocaseRanges(u"Bo", TFoldedCompare::Prefix);
  ASSERT_EQ(prefix.size(), 1u);
  EXPECT_EQ(prefix[0].Low, u"bo");
  EXPECT_EQ(prefix[0].High, u"bp");
  EXPECT_FALSE(prefix[0].HighIncluded);
  // Nothing narrows a prefix that is empty.
  EXPECT_TRUE(NocaseRanges(u"", TFoldedCompare::Prefix).empty());
}

}  // namespace
