// Tests of the hexadecimal lines, URL-safe Base64 and the text scrambler: the exact wire forms,
// round trips over every character below U+0100, and the fallbacks for odd input.
#include "foundation/lib_string_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/settings_store.h"

namespace nebix {
namespace {

// Every character U+0000..U+00FF once, in a shuffled order.
String AllLatin1(unsigned l_Seed) {
  String text;
  for (int c = 0; c < 256; ++c) text.push_back(static_cast<char16_t>(c));
  std::mt19937 rng(l_Seed);
  std::shuffle(text.begin(), text.end(), rng);
  return text;
}

TEST(SafeBase64, EncodesToTheFixedWireForm) {
  const struct {
    String text, coded;
  } cases[] = {
      {u"", u""},
      {u"abc", u"YWJj"},
      {u"a", u"YQ##"},
      {u"ab", u"YWI#"},
      {u">>>", u"Pj4-"},           // "+" in standard Base64
      {u"???", u"Pz8_"},           // "/" in standard Base64
      {u"\u00FB\u00FF", u"-_8#"},  // "+/8=" in standard Base64
      {u"\u20AC", u"Pw##"},        // above U+00FF: travels as "?"
      {u"<ROOT/>\r\n", u"PFJPT1QvPg0K"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeBase64Encode(c.text), c.coded) << StringToUtf8(c.text);
  }
}

TEST(SafeBase64, DecodesLeniently) {
  const struct {
    String coded, text;
  } cases[] = {
      {u"YWJj", u"abc"},
      {u"YQ##", u"a"},
      {u"YWI#", u"ab"},
      {u"-_8#", u"\u00FB\u00FF"},
      {u"+/8=", u"\u00FB\u00FF"},    // the standard symbols still read
      {u"YWJjZA", u"abc"},           // an incomplete last group is ignored
      {u"YWJj\r\nZGVm", u"abcdef"},  // line breaks are skipped
      {u"Y", u""},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeBase64Decode(c.coded), c.text) << StringToUtf8(c.coded);
    EXPECT_EQ(SafeBase64DecodeToUtf8(StringToUtf8(c.coded)), StringToUtf8(c.text)) << StringToUtf8(c.coded);
  }
}

TEST(SafeBase64, RoundTripsEveryLatin1TextOfEachLengthModThree) {
  const String all = AllLatin1(7);
  for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    const String text = all.substr(0, length);
    const String coded = SafeBase64Encode(text);
    EXPECT_EQ(coded.find_first_of(u"+/=\r\n"), String::npos);
    EXPECT_EQ(SafeBase64Decode(coded), text) << length;
    EXPECT_EQ(SafeBase64DecodeToUtf8(StringToUtf8(coded)), StringToUtf8(text)) << length;
  }
  EXPECT_EQ(SafeBase64Decode(SafeBase64Encode(u"a\u0100b")), u"a?b");
}

TEST(StandardBase64, BytesRoundTripAndMatchTheStandardAlphabet) {
  EXPECT_EQ(Base64EncodeBytes("\xC3\xA4&<"), "w6QmPA==");
  EXPECT_EQ(Base64EncodeBytes("\xFB\xFF"), "+/8=");
  EXPECT_EQ(Base64DecodeBytes("w6QmPA=="), "\xC3\xA4&<");
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  EXPECT_EQ(Base64DecodeBytes(Base64EncodeBytes(bytes)), bytes);
}

TEST(Hex, PairToByteCountsOnlyUpperCaseDigits) {
  const struct {
    String pair;
    int value;
  } cases[] = {{u"0A", 10}, {u"FF", 255}, {u"ff", 0}, {u"1G", 16}, {u"00", 0}, {u"9", 0}, {u"123", 0}};
  for (const auto& c : cases) EXPECT_EQ(HexPairToByte(c.pair), c.value) << StringToUtf8(c.pair);
}

TEST(Hex, EncodeLinesBreaksAfterEveryHalfLineLength) {
  const String thirty(30, u'A');
  String sixty_a;
  for (int i = 0; i < 30; ++i) sixty_a += u"41";
  const struct {
    String text;
    int line_length;
    String hex;
  } cases[] = {
      {u"", 60, u""},
      {u"AB\n", 60, u"41420A"},
      {thirty, 60, sixty_a + u"\r\n"},
      {thirty + u"B", 60, sixty_a + u"\r\n42"},
      {u"abc", 4, u"6162\r\n63"},
      {u"\u20AC\u0100", 60, u"20AC100"},  // codes above 255 take the digits they need
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncodeLines(c.text, c.line_length), c.hex) << StringToUtf8(c.hex);
}

TEST(Hex, DecodeDropsLineBreaksAndAnOddLastDigit) {
  const struct {
    String hex, text;
  } cases[] = {
      {u"414243", u"ABC"}, {u"41\r\n4243", u"ABC"}, {u"4142\r\n", u"AB"},
      {u"414", u"A"},      {u"4a", u"@"},  // lower-case digits count as 0
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDecodeText(c.hex), c.text) << StringToUtf8(c.hex);
}

TEST(Scramble, StartsAtARandomOffsetAndXorsFromThere) {
  const String key = u"ABCDEFG";  // offsets 1..4
  const String text = u"xyz0123456789";
  std::set<char16_t> offsets;
  for (int i = 0; i < 200; ++i) {
    const String scrambled = ScrambleText(text, key);
    ASSERT_EQ(scrambled.size(), text.size() + 1);
    const char16_t s = scrambled[0];
    ASSERT_GE(s, 1);
    ASSERT_LE(s, 4);
    offsets.insert(s);
    size_t k = s;
    for (size_t j = 0; j < text.size(); ++j) {
      ASSERT_EQ(scrambled[j + 1], text[j] ^ key[k - 1]);
      k = k == key.size() ? 1 : k + 1;
    }
    ASSERT_EQ(UnscrambleText(scrambled, key), text);
  }
  EXPECT_EQ(offsets.size(), 4u);
}

TEST(Scramble, UnscrambleTreatsKeyPositionsOutsideTheKeyAsZero) {
  EXPECT_EQ(UnscrambleText(u"", u"ABCDE"), u"");
  EXPECT_EQ(UnscrambleText(u"\u0003", u"ABCDE"), u"");
  // Offset 9 lies past the key: the first character stays, then the key starts over at 1.
  const String scrambled = String(1, u'\u0009') + u"a" + String(1, static_cast<char16_t>(u'b' ^ u'A'));
  EXPECT_EQ(UnscrambleText(scrambled, u"ABCDE"), u"ab");
  // A key of fewer than four characters always starts at 1.
  EXPECT_EQ(ScrambleText(u"a", u"K")[0], u'\u0001');
}

TEST(Crypt, KnownVectorDecodes) {
  // "Hi" with the key "ABCDEFG", scrambled from offset 2.
  EXPECT_EQ(UncryptText(u"0273777C737F", u"ABCDEFG"), u"Hi");
  const String fresh = CryptText(u"Hi", u"ABCDEFG");
  EXPECT_EQ(fresh.size(), 12u);
  EXPECT_EQ(UncryptText(fresh, u"ABCDEFG"), u"Hi");
}

// Upper-case hexadecimal lines of 60 digits (the last one 1..60) joined by CR LF, optionally with
// a final CR LF.
void ExpectHexLines(const String& l_Text) {
  size_t run = 0;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    const char16_t c = l_Text[i];
    if (c == u'\r') {
      ASSERT_EQ(run, 60u);
      ASSERT_LT(i + 1, l_Text.size());
      ASSERT_EQ(l_Text[i + 1], u'\n');
      ++i;
      run = 0;
    } else {
      ASSERT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << int(c);
      ++run;
      ASSERT_LE(run, 60u);
    }
  }
}

TEST(Crypt, RoundTripsWithTheDefaultKeyAtLineBoundaries) {
  const String all = AllLatin1(11);
  for (size_t length : {0u, 1u, 29u, 30u, 31u, 59u, 60u, 61u, 256u}) {
    const String text = (all + all).substr(0, length);
    const String coded = CryptText(text);
    ExpectHexLines(coded);
    EXPECT_EQ(UncryptText(coded), text) << length;
    EXPECT_EQ(UncryptText(coded, DefaultCryptKey()), text) << length;
  }
  EXPECT_EQ(CryptText(u"").size(), 4u);
  EXPECT_EQ(UncryptText(CryptText(u"")), u"");
  EXPECT_EQ(UncryptText(u""), u"");
}

TEST(Crypt, DiffersFromCallToCall) {
  std::set<String> seen;
  for (int i = 0; i < 6; ++i) {
    const String coded = CryptText(u"password");
    EXPECT_EQ(UncryptText(coded), u"password");
    seen.insert(coded);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(Crypt, StateOfAStoredText) {
  // The two keys differ at every position, so no start makes the other key read the leading "1".
  const struct {
    String text;
    TCryptState state;
  } cases[] = {
      {CryptText(u"server=x\r\n", u"KEY-ONE-XYZ"), TCryptState::kScrambled},
      {CryptText(u"", u"KEY-ONE-XYZ"), TCryptState::kScrambled},
      {CryptText(u"server=x\r\n", u"OTHER-KEY-ABC"), TCryptState::kOtherKey},
      {u"server=http://host:49222\r\ndatabase=a.nebixdbx\r\n", TCryptState::kPlain},
      {u"", TCryptState::kPlain},
  };
  for (const auto& c : cases) EXPECT_EQ(CryptState(c.text, u"KEY-ONE-XYZ"), c.state) << StringToUtf8(c.text);
}

TEST(Crypt, OddInputFallsBackWithoutError) {
  // A wrong key gives a wrong text; one that does not begin with "1" comes back as unscrambled.
  const String coded = CryptText(u"secret", u"KEY-ONE-XYZ");
  EXPECT_NE(UncryptText(coded, u"OTHER-KEY-ABC"), u"secret");
  EXPECT_EQ(UncryptText(u"0273777C737F", u"ZZZZZZZ"),
            UnscrambleText(HexDecodeText(u"0273777C737F"), u"ZZZZZZZ"));
  // Characters above U+00FF are carried as "?" so the rest of the text survives.
  EXPECT_EQ(UncryptText(CryptText(u"a\u20ACb\u0100c")), u"a?b?c");
  EXPECT_EQ(UncryptText(u"not hex at all"),
            UnscrambleText(HexDecodeText(u"not hex at all"), DefaultCryptKey()));
}

TEST(Crypt, ScramblesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 300; ++i) {
        const String text = u"thread " + String(1, static_cast<char16_t>(u'0' + t)) + u" item";
        if (UncryptText(CryptText(text)) != text) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(DefaultKey, Has740PrintableLatin1Characters) {
  const String& key = DefaultCryptKey();
  ASSERT_EQ(key.size(), 740u);
  int high = 0;
  for (char16_t c : key) {
    EXPECT_GE(c, 0x20);
    EXPECT_LE(c, 0xFF);
    EXPECT_FALSE(c >= 0x7F && c <= 0x9F) << int(c);  // no control character
    if (c >= 0x80) ++high;
  }
  EXPECT_EQ(high, 47);
}

// The key is read once per process, so the override is checked in a fresh process.
TEST(DefaultKeyDeathTest, SettingOverridesTheBuiltInKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path =
      (std::filesystem::temp_directory_path() / ("velmora_codec_key_" + std::to_string(getpid()) + ".conf"))
          .string();
  EXPECT_EXIT(
      {
        platform::SettingsStore::SetDefaultPath(path);
        platform::SettingsStore::Default().SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server",
                                                    "CryptDefaultKey", "my own key");
        const bool ok = DefaultCryptKey() == u"my own key" && UncryptText(CryptText(u"abc")) == u"abc" &&
                        UncryptText(CryptText(u"abc", u"my own key")) == u"abc";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace nebix
