#include "foundation/lib_base.h"

#include <gtest/gtest.h>

using namespace nebix;

TEST(LibBase, Utf8RoundTrip) {
  const std::string samples[] = {"", "abc", "Grüße", "€ 5", "\xF0\x9F\x98\x80 smile", std::string("a\0b", 3)};
  for (const auto& s : samples) EXPECT_EQ(StringToUtf8(Utf8ToString(s)), s);
  EXPECT_EQ(Utf8ToString("\xF0\x9F\x98\x80").size(), 2u);  // one surrogate pair
}

TEST(LibBase, InvalidSequencesBecomeReplacement) {
  EXPECT_EQ(Utf8ToString("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToString("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(StringToUtf8(String(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}
