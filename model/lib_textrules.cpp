// The text rules every kind shares (see lib_textrules.h): the case key (Unicode's simple case
// folding, one code unit to one code unit, taken once from the foundation's table), so that
// comparisons ignoring case need no temporary texts, the wildcard matchers, the list tests, and the
// NOCASE ranges of a folded comparison. Depends on foundation/lib_string (case maps, case folding).
#include "model/lib_textrules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "foundation/lib_string.h"

namespace nebix {

namespace {

bool IsBlank(char16_t c) { return c <= 0x20; }

// Texts longer than this take part in a LIKE with their beginning only.
constexpr size_t kLikeMaxLength = 30530;
// The separator sign that ListHas puts in place of the list's separators: a noncharacter, which no
// letter folds to.
constexpr char16_t kListSign = u'\uFFFF';

// One code unit to one code unit case maps for UPPER and LOWER of a clause, taken once from the
// foundation's locale rules.
struct CaseTables {
  std::array<char16_t, 65536> Upper;
  std::array<char16_t, 65536> Lower;
  CaseTables() {
    String all(65536, u'\0');
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char16_t>(i);
    const String up = UpperCase(all);
    const String low = LowerCase(all);
    for (size_t i = 0; i < all.size(); ++i) {
      Upper[i] = up.size() == all.size() ? up[i] : all[i];
      Lower[i] = low.size() == all.size() ? low[i] : all[i];
    }
  }
};

const CaseTables& Cases() {
  static const CaseTables tables;
  return tables;
}

// The case key of every unit of the basic plane: Unicode's simple case folding, so that every letter
// with a case partner folds alike with it (K, k and the Kelvin sign; Ș and ș; Ꭰ and ꭰ). Surrogates
// stay: a pair folds as one character (KeyAt).
const std::array<char16_t, 65536>& Folds() {
  static const auto* folds = [] {
    auto* table = new std::array<char16_t, 65536>;
    for (size_t i = 0; i < table->size(); ++i)
      (*table)[i] = static_cast<char16_t>(FoldCodePoint(static_cast<char32_t>(i)));
    return table;
  }();
  return *folds;
}

// The unit at l_At of the text's case key: its folded unit, or for the second unit of a surrogate
// pair, the second unit of the pair's folded character (the first never changes: no folding
// crosses a block of 1024 code points).
inline char16_t KeyAt(const std::array<char16_t, 65536>& l_Fold, StringView l_Text, size_t l_At) {
  const char16_t c = l_Fold[l_Text[l_At]];
  if ((c & 0xFC00) != 0xDC00 || l_At == 0 || (l_Text[l_At - 1] & 0xFC00) != 0xD800) return c;
  const char32_t code = 0x10000 + ((char32_t(l_Text[l_At - 1]) - 0xD800) << 10) + (char32_t(c) - 0xDC00);
  return static_cast<char16_t>(0xDC00 + ((FoldCodePoint(code) - 0x10000) & 0x3FF));
}

}  // namespace

void FoldUnitsInto(StringView l_Src, String& l_Dst) {
  const auto& fold = Folds();
  l_Dst.resize(l_Src.size());
  for (size_t i = 0; i < l_Src.size(); ++i) l_Dst[i] = KeyAt(fold, l_Src, i);
}

void UpperUnitsInto(StringView l_Src, String& l_Dst) {
  const auto& up = Cases().Upper;
  l_Dst.resize(l_Src.size());
  for (size_t i = 0; i < l_Src.size(); ++i) l_Dst[i] = up[l_Src[i]];
}

void LowerUnitsInto(StringView l_Src, String& l_Dst) {
  const auto& low = Cases().Lower;
  l_Dst.resize(l_Src.size());
  for (size_t i = 0; i < l_Src.size(); ++i) l_Dst[i] = low[l_Src[i]];
}

char16_t FoldedUnit(char16_t c) { return Folds()[c]; }

bool SqlLikeFolded(StringView l_Text, StringView l_Pattern, char16_t l_Escape) {
  const auto& fold = Folds();
  // The pattern as units: a folded character, or an any run (-1) or one character (-2).
  std::vector<int32_t> units;
  units.reserve(l_Pattern.size());
  for (size_t i = 0; i < l_Pattern.size(); ++i) {
    const char16_t c = l_Pattern[i];
    if (l_Escape != 0 && c == l_Escape && i + 1 < l_Pattern.size()) {
      units.push_back(KeyAt(fold, l_Pattern, ++i));
    } else {
      units.push_back(c == u'%' ? -1 : c == u'_' ? -2 : static_cast<int32_t>(KeyAt(fold, l_Pattern, i)));
    }
  }
  const size_t n = l_Text.size(), m = units.size();
  size_t i = 0, j = 0, star = m, mark = 0;
  while (i < n) {
    if (j < m && units[j] == -1) {
      star = j++;
      mark = i;
    } else if (j < m && (units[j] == -2 || units[j] == KeyAt(fold, l_Text, i))) {
      ++i;
      ++j;
    } else if (star != m) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < m && units[j] == -1) ++j;
  return j == m;
}

int CompareFolded(StringView l_A, StringView l_B) {
  const auto& fold = Folds();
  const size_t n = std::min(l_A.size(), l_B.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t a = KeyAt(fold, l_A, i), b = KeyAt(fold, l_B, i);
    if (a != b) return a < b ? -1 : 1;
  }
  return l_A.size() < l_B.size() ? -1 : l_A.size() > l_B.size() ? 1 : 0;
}

namespace {

// The standard wildcard match ("*" any run, "?" one character) of l_Text against the pattern
// l_Core + l_Tail, greedy with a return to the last "*": O(text x pattern) at worst.
// l_Unit gives the text's unit at a position as it is compared (the unit, or its case key).
template <class TUnit>
bool GlobMatch(StringView l_Text, StringView l_Core, StringView l_Tail, TUnit l_Unit) {
  const size_t n = l_Text.size();
  const size_t m = l_Core.size() + l_Tail.size();
  auto pat = [&](size_t j) { return j < l_Core.size() ? l_Core[j] : l_Tail[j - l_Core.size()]; };
  size_t i = 0, j = 0;
  size_t star = std::numeric_limits<size_t>::max(), mark = 0;
  while (i < n) {
    if (j < m && pat(j) == u'*') {
      star = j++;
      mark = i;
    } else if (j < m && (pat(j) == u'?' || pat(j) == l_Unit(l_Text, i))) {
      ++i;
      ++j;
    } else if (star != std::numeric_limits<size_t>::max()) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < m && pat(j) == u'*') ++j;
  return j == m;
}

// In l_List (already folded): ", " and "; " and then ",", "/", ";" become the separator sign,
// and the whole is framed by the sign.
void ListWithSigns(StringView l_List, String& l_Out) {
  l_Out.clear();
  l_Out.reserve(l_List.size() + 2);
  l_Out.push_back(kListSign);
  for (size_t i = 0; i < l_List.size(); ++i) {
    const char16_t c = l_List[i];
    if (c == u',' || c == u';' || c == u'/') {
      l_Out.push_back(kListSign);
      if (c != u'/' && i + 1 < l_List.size() && l_List[i + 1] == u' ') ++i;
    } else {
      l_Out.push_back(c);
    }
  }
  l_Out.push_back(kListSign);
}

template <class TUnit>
bool LikeMatchUnits(StringView l_Text, StringView l_Pattern, TUnit l_Unit) {
  // Any run may be empty, however many "*" stand side by side ("ab" is like "ab**"), as the SQL
  // kinds read "%%".
  return GlobMatch(l_Text.substr(0, kLikeMaxLength), l_Pattern.substr(0, kLikeMaxLength), StringView(),
                   l_Unit);
}

}  // namespace

StringView TrimView(StringView l_Text) {
  size_t b = 0, e = l_Text.size();
  while (b < e && IsBlank(l_Text[b])) ++b;
  while (e > b && IsBlank(l_Text[e - 1])) --e;
  return l_Text.substr(b, e - b);
}

// The text cut before its first NUL, then trimmed.
StringView TrimAtNullView(StringView l_Text) {
  const size_t nul = l_Text.find(u'\0');
  return TrimView(nul == StringView::npos ? l_Text : l_Text.substr(0, nul));
}

bool LikeMatchFolded(StringView l_Text, StringView l_FoldedPattern) {
  const auto& fold = Folds();
  return LikeMatchUnits(l_Text, l_FoldedPattern,
                        [&fold](StringView l_T, size_t l_At) { return KeyAt(fold, l_T, l_At); });
}

bool LikeMatch(StringView l_Text, StringView l_Pattern) {
  return LikeMatchUnits(l_Text, l_Pattern, [](StringView l_T, size_t l_At) { return l_T[l_At]; });
}

bool ListHas(StringView l_List, StringView l_Item) {
  String item, list, framed, needle;
  FoldUnitsInto(TrimAtNullView(l_Item), item);
  FoldUnitsInto(l_List, list);
  if (item.empty() || list.find(item) == String::npos) return false;
  ListWithSigns(list, framed);
  needle.reserve(item.size() + 2);
  needle.push_back(kListSign);
  needle += item;
  needle.push_back(kListSign);
  return framed.find(needle) != String::npos;
}

bool ListHasLike(StringView l_List, StringView l_Pattern) {
  String list, framed, pattern;
  FoldUnitsInto(l_List, list);
  ListWithSigns(list, framed);
  String item;
  FoldUnitsInto(TrimAtNullView(l_Pattern), item);
  pattern.reserve(item.size() + 4);
  pattern += u'*';
  pattern += kListSign;
  pattern += item;
  pattern += kListSign;
  pattern += u'*';
  return LikeMatch(framed, pattern);
}

// ---------------------------------------------------------------------------------------------
// NOCASE ranges

namespace {

// Past this many spellings of a text the ranges stop at its beginning.
constexpr size_t kMaxSpellings = 16;
// The NOCASE key of a surrogate: above every unit of the BMP, as NOCASE orders code points.
constexpr uint32_t kAboveBmp = 0x110000;

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The unit as the folded comparison sees it; a surrogate is compared as it is.
char16_t FoldOf(char16_t c) { return IsSurrogate(c) ? c : Folds()[c]; }

// The unit as NOCASE writes it (A-Z as a-z), and its place in NOCASE order.
char16_t NocaseUnit(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
uint32_t NocaseKey(char16_t c) { return IsSurrogate(c) ? kAboveBmp : NocaseUnit(c); }

// The units of each folded value, and over the units whose folded value is at least (at most) f
// the smallest (largest) NOCASE key.
struct NocaseTables {
  std::vector<uint32_t> Start;  // the units folding to f: Units[Start[f] .. Start[f + 1])
  std::vector<char16_t> Units;
  std::vector<uint32_t> MinFrom, MaxTo;
  NocaseTables() : Start(65537, 0), Units(65536), MinFrom(65537, UINT32_MAX), MaxTo(65536, 0) {
    for (uint32_t c = 0; c < 65536; ++c) ++Start[FoldOf(static_cast<char16_t>(c)) + 1];
    for (size_t f = 1; f < Start.size(); ++f) Start[f] += Start[f - 1];
    std::vector<uint32_t> next(Start.begin(), Start.end() - 1);
    std::vector<uint32_t> minAt(65536, UINT32_MAX), maxAt(65536, 0);
    for (uint32_t c = 0; c < 65536; ++c) {
      const char16_t f = FoldOf(static_cast<char16_t>(c));
      Units[next[f]++] = static_cast<char16_t>(c);
      minAt[f] = std::min(minAt[f], NocaseKey(static_cast<char16_t>(c)));
      maxAt[f] = std::max(maxAt[f], NocaseKey(static_cast<char16_t>(c)));
    }
    for (size_t f = 65536; f-- > 0;) MinFrom[f] = std::min(minAt[f], MinFrom[f + 1]);
    for (size_t f = 0; f < 65536; ++f) MaxTo[f] = std::max(maxAt[f], f > 0 ? MaxTo[f - 1] : 0);
  }
};

const NocaseTables& Nocase() {
  static const NocaseTables tables;
  return tables;
}

// The NOCASE spellings of the units that fold as c does (one for a unit whose folding NOCASE
// shares).
std::vector<char16_t> Spellings(char16_t c) {
  if (IsSurrogate(c)) return {c};
  const NocaseTables& t = Nocase();
  const char16_t f = FoldOf(c);
  std::vector<char16_t> out;
  for (uint32_t i = t.Start[f]; i < t.Start[f + 1]; ++i) {
    const char16_t u = NocaseUnit(t.Units[i]);
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  return out;
}

// True when the surrogate pair's character folds, or another folds to it.
bool PairHasPartner(char16_t l_Lead, char16_t l_Trail) {
  static const std::vector<bool>* cased = [] {
    // Case partners beyond the basic plane all lie in the plane after it.
    auto* marks = new std::vector<bool>(0x10000, false);
    for (char32_t c = 0x10000; c < 0x20000; ++c) {
      const char32_t f = FoldCodePoint(c);
      if (f == c) continue;
      (*marks)[c - 0x10000] = true;
      if (f >= 0x10000 && f < 0x20000) (*marks)[f - 0x10000] = true;
    }
    return marks;
  }();
  if ((l_Trail & 0xFC00) != 0xDC00) return false;
  const char32_t code = 0x10000 + ((char32_t(l_Lead) - 0xD800) << 10) + (char32_t(l_Trail) - 0xDC00);
  return code < 0x20000 && (*cased)[code - 0x10000];
}

// The NOCASE spellings of the longest beginning of l_Text that has at most kMaxSpellings (a
// surrogate pair never cut); l_Used: how many units they cover.
std::vector<String> TextSpellings(StringView l_Text, size_t& l_Used) {
  std::vector<String> out = {String()};
  l_Used = 0;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    // A character beyond the basic plane with a case partner has spellings NOCASE orders apart:
    // the beginning before it bounds.
    if (i + 1 < l_Text.size() && (l_Text[i] & 0xFC00) == 0xD800 && PairHasPartner(l_Text[i], l_Text[i + 1]))
      break;
    const std::vector<char16_t> units = Spellings(l_Text[i]);
    if (out.size() * units.size() > kMaxSpellings) break;
    std::vector<String> longer;
    for (const String& s : out)
      for (char16_t u : units) longer.push_back(s + u);
    out = std::move(longer);
    l_Used = i + 1;
  }
  if (l_Used > 0 && l_Used < l_Text.size() && l_Text[l_Used - 1] >= 0xD800 && l_Text[l_Used - 1] <= 0xDBFF) {
    --l_Used;
    for (String& s : out) s.pop_back();
  }
  return out;
}

// The range of every text that starts with l_Prefix in NOCASE order.
TNocaseRange PrefixRange(const String& l_Prefix) {
  TNocaseRange r;
  r.Low = l_Prefix;
  r.HasLow = true;
  String high = l_Prefix;
  while (!high.empty()) {
    const char16_t c = high.back();
    if (IsSurrogate(c) || c == 0xFFFF || c == 0xD7FF) {
      high.pop_back();  // the shorter beginning bounds more loosely, never too tightly
      continue;
    }
    high.back() = static_cast<char16_t>(c + 1);
    r.High = std::move(high);
    r.HasHigh = true;
    break;
  }
  return r;
}

// The unit of a NOCASE key as a bound.
String KeyText(uint32_t l_Key) {
  if (l_Key >= kAboveBmp) return String(u"\xD800\xDC00");  // the first code point above the BMP
  return String(1, static_cast<char16_t>(l_Key));
}

}  // namespace

std::vector<TNocaseRange> NocaseRanges(StringView l_Text, TFoldedCompare l_Op) {
  const NocaseTables& t = Nocase();
  std::vector<TNocaseRange> ranges;
  switch (l_Op) {
    case TFoldedCompare::Equal:
    case TFoldedCompare::Prefix: {
      size_t used = 0;
      const std::vector<String> spellings = TextSpellings(l_Text, used);
      if (used == 0 && !l_Text.empty()) return ranges;
      if (l_Op == TFoldedCompare::Prefix && used == 0) return ranges;
      for (const String& s : spellings) {
        if (l_Op == TFoldedCompare::Equal && used == l_Text.size()) {
          TNocaseRange r;
          r.Low = r.High = s;
          r.HasLow = r.HasHigh = r.HighIncluded = true;
          ranges.push_back(std::move(r));
        } else {
          ranges.push_back(PrefixRange(s));
        }
      }
      return ranges;
    }
    case TFoldedCompare::Greater:
    case TFoldedCompare::GreaterEqual: {
      // A unit NOCASE spells one way, and that every unit folding above it sorts above too, is
      // kept; the first other unit is replaced by the smallest key of every unit folding as high.
      String low;
      for (char16_t c : l_Text) {
        const char16_t f = FoldOf(c);
        if (Spellings(c).size() == 1 && (f == 0xFFFF || t.MinFrom[f + 1u] > NocaseKey(c))) {
          low += NocaseUnit(c);
          continue;
        }
        low += KeyText(t.MinFrom[f]);
        break;
      }
      if (low.empty() || low == String(1, u'\0')) return ranges;
      TNocaseRange r;
      r.Low = std::move(low);
      r.HasLow = true;
      ranges.push_back(std::move(r));
      return ranges;
    }
    case TFoldedCompare::Less:
    case TFoldedCompare::LessEqual: {
      String high;
      bool included = true;
      for (char16_t c : l_Text) {
        const char16_t f = FoldOf(c);
        if (Spellings(c).size() == 1 && (f == 0 || t.MaxTo[f - 1u] < NocaseKey(c))) {
          high += NocaseUnit(c);
          continue;
        }
        // Only a bound below the letters of other scripts narrows the search: a letter that folds
        // to an ASCII one (the Kelvin sign to k) would lift it above nearly every text.
        const uint32_t most = t.MaxTo[f];
        included = false;
        if (most < 0x7F) {
          high += static_cast<char16_t>(most + 1);
        } else {
          // Then only the beginning kept so far bounds: every such text sorts below what follows it.
          if (high.empty()) return ranges;
          TNocaseRange beginning = PrefixRange(high);
          if (!beginning.HasHigh) return ranges;
          high = std::move(beginning.High);
        }
        break;
      }
      TNocaseRange r;
      r.High = std::move(high);
      r.HasHigh = true;
      r.HighIncluded = included;
      ranges.push_back(std::move(r));
      return ranges;
    }
  }
  return ranges;
}

}  // namespace nebix
