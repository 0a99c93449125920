// The text rules every kind shares: letter case folded alike for every letter (accents kept),
// the wildcard matches (the clause's "*" and "?", SQL's "%" and "_"), the list tests, and what an
// index ordered by SQLite's NOCASE (A-Z folded only) can find of a comparison made with the folding
// of every letter. The evaluator (lib_where) and SQLite's collation and LIKE of the server use
// them, so every kind folds alike. Depends on foundation/ (case maps).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/lib_base.h"

namespace nebix {

// The text without blanks (code units 0x20 and below) at either end.
StringView TrimView(StringView l_Text);
// The text cut before its first NUL, then trimmed.
StringView TrimAtNullView(StringView l_Text);

// Wildcard match: "*" any run (also none, however many stand side by side), "?" one character,
// everything else exact. Both texts are cut to their first 30530 characters. Runs in at most
// O(text x pattern) time.
bool LikeMatch(StringView l_Text, StringView l_Pattern);
// As LikeMatch, the text upper-cased unit by unit against a pattern that is upper case already.
bool LikeMatchUpper(StringView l_Text, StringView l_UpperPattern);
// SQL's LIKE without regard to the case of any letter (folded as CompareFolded folds it): "%" any
// run, "_" one character, l_Escape (0: none) before either of them or itself makes it a plain
// character. For the SQLite kind, whose own LIKE folds A-Z only. O(text x pattern) at worst.
bool SqlLikeFolded(StringView l_Text, StringView l_Pattern, char16_t l_Escape);
// Texts without regard to letter case: every letter folded alike (its lower case of its upper
// case, one code unit each), accents kept; -1, 0 or 1 as the folded code units order them. The
// evaluator and SQLite's collation of the server use it, so both order texts alike.
int CompareFolded(StringView l_A, StringView l_B);
// The code unit as CompareFolded compares it.
char16_t FoldedUnit(char16_t c);
// The text upper or lower case, one code unit to one code unit, into l_Dst (its capacity reused).
void UpperUnitsInto(StringView l_Src, String& l_Dst);
void LowerUnitsInto(StringView l_Src, String& l_Dst);
// True when l_Item (cut at NUL, trimmed) is an entry of the list separated by ",", "/", ";"
// (", " and "; " count as one separator); case ignored.
bool ListHas(StringView l_List, StringView l_Item);
// As ListHas with a wildcard pattern for the entry; a "*" may span several entries.
bool ListHasLike(StringView l_List, StringView l_Pattern);

// ---- What an index in SQLite's NOCASE order finds of a folded comparison ----

// A comparison of a text t with a given text made with CompareFolded; Prefix: t starts with it.
enum class TFoldedCompare : uint8_t { Equal, Prefix, Less, LessEqual, Greater, GreaterEqual };

// A range of texts in NOCASE order (A-Z folded to a-z, then code points): Low <= t when HasLow,
// t < High (t <= High when HighIncluded) when HasHigh.
struct TNocaseRange {
  String Low, High;
  bool HasLow = false, HasHigh = false, HighIncluded = false;
  bool Point() const { return HasLow && HasHigh && HighIncluded && Low == High; }
};

// Ranges whose union holds every text t for which "t op l_Text" holds under CompareFolded, so that
// an index of the column in NOCASE order finds every row the comparison selects (which is then
// made exactly on those rows). Letters whose folding NOCASE does not share (Ö and ö, K and the
// Kelvin sign) give one range for each spelling, up to a few; past that, or where an order has no
// bound that narrows it, the ranges stop at the text's beginning. Empty when no range narrows the
// search: every text may then match.
std::vector<TNocaseRange> NocaseRanges(StringView l_Text, TFoldedCompare l_Op);

}  // namespace nebix
