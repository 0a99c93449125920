// The text rules every kind shares: the case key (Unicode's simple case folding: every letter with a
// case partner folds alike with it, accents kept), by which texts compare and sort on every kind;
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
// As LikeMatch, the text's case key against a pattern that is folded already (FoldUnitsInto).
bool LikeMatchFolded(StringView l_Text, StringView l_FoldedPattern);
// SQL's LIKE without regard to the case of any letter (folded as CompareFolded folds it): "%" any
// run, "_" one character, l_Escape (0: none) before either of them or itself makes it a plain
// character. For the SQLite kind, whose own LIKE folds A-Z only. O(text x pattern) at worst.
bool SqlLikeFolded(StringView l_Text, StringView l_Pattern, char16_t l_Escape);
// Texts without regard to letter case: -1, 0 or 1 as their case keys (FoldUnitsInto) order them,
// code unit by code unit. The evaluator, SQLite's collation of the server and the sorted lists of
// every kind use this order, so a sorted list and a clause's "<" and ">" agree.
int CompareFolded(StringView l_A, StringView l_B);
// The case key of a text: Unicode's simple case folding, a surrogate pair as one character (lengths
// never change; the same as FoldCase), into l_Dst (its capacity reused).
void FoldUnitsInto(StringView l_Src, String& l_Dst);
// A code unit of the basic plane as the case key has it (a surrogate unchanged).
char16_t FoldedUnit(char16_t c);
// The text upper or lower case as UpperCase and LowerCase make it (a clause's UPPER and LOWER), into
// l_Dst (its capacity reused).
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
