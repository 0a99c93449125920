// Tests of TStringListEx::DeleteAllStrings.
#include "foundation/stringlistex.h"

#include <gtest/gtest.h>

using namespace nebix;

// Each case starts from a const list, so the loop below takes every case by value and changes only
// that copy.
TEST(StringListEx, DeleteAllStrings) {
  const struct {
    TStringListEx before;
    TStringListEx after;
  } cases[] = {
      {{}, {}},
      {{u"a", u"b"}, {u"a", u"b"}},
      {{u"x", u"a", u"x", u"x", u"b", u"x"}, {u"a", u"b"}},
      {{u"X", u"x ", u"x"}, {u"X", u"x "}},  // exact and case-sensitive
  };
  for (auto c : cases) {
    // True is expected even when nothing is removed, as in the empty list and the list without any
    // "x".
    EXPECT_TRUE(c.before.DeleteAllStrings(u"x"));
    EXPECT_EQ(c.before, c.after);
  }
}
