// Unicode's simple case folding for FoldCase (lib_string.h): one code point to one code point, by
// the generated table of runs in lib_casefold_table.inc (scripts/gen-casefold.py). Holds no state
// and needs nothing at run time beyond the table.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "foundation/lib_string.h"

namespace nebix {

namespace {

struct TFoldRun {
  char32_t first, last;
  int32_t step;   // every code point of the run (1) or every other (2)
  int32_t delta;  // folded minus code point
};

constexpr TFoldRun kFoldRuns[] = {
#include "foundation/lib_casefold_table.inc"
};

}  // namespace

char32_t FoldCodePoint(char32_t c) {
  // The last run that starts at or before c.
  const TFoldRun* run = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                                         [](char32_t v, const TFoldRun& r) { return v < r.first; });
  if (run == std::begin(kFoldRuns)) return c;
  --run;
  if (c > run->last || (c - run->first) % static_cast<char32_t>(run->step) != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + run->delta);
}

String FoldCase(const String& l_Text) {
  String out = l_Text;
  for (size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
      // A pair folds to a pair: no folding leaves or enters the basic plane.
      const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(out[i + 1]) - 0xDC00);
      const char32_t folded = FoldCodePoint(cp) - 0x10000;
      out[i] = static_cast<char16_t>(0xD800 + (folded >> 10));
      out[i + 1] = static_cast<char16_t>(0xDC00 + (folded & 0x3FF));
      ++i;
    } else {
      out[i] = static_cast<char16_t>(FoldCodePoint(c));
    }
  }
  return out;
}

}  // namespace nebix
