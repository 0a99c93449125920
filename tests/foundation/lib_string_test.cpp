// Tests of the lib_string text routines: pieces, separators, replacing, case, Boolean words,
// escaping, text modes, similarity and text files (in a private temporary folder).
#include "foundation/lib_string.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace nebix {
namespace {

// A one-character text holding U+0000; a literal cannot carry it, because building a String from a
// char16_t pointer stops at the first NUL.
const String kNul(1, char16_t{0});

// Positions start at 1, and a start of 0 acts like 1. A negative length means "to the end", and a
// start past the end gives empty text. StrLeft with a negative count is empty. DeleteLeft past the
// length empties the text, while DeleteRight with more than the length leaves the text whole.
// CharAt gives NUL outside 1..length.
TEST(LibStringPieces, SubStrLeftRightDeleteAndCharAt) {
  struct Case {
    String got, want;
  };
  const String t = u"abcdef";
  const Case cases[] = {
      {SubStr(t, 2, 3), u"bcd"},
      {SubStr(t, 2, 0), u""},
      {SubStr(t, 2, -1), u"bcdef"},
      {SubStr(t, 5, 10), u"ef"},
      {SubStr(t, 7, 1), u""},
      {SubStr(t, 0, 2), u"ab"},
      {StrLeft(t, 2), u"ab"},
      {StrLeft(t, 10), t},
      {StrLeft(t, -1), u""},
      {StrRight(t, 2), u"ef"},
      {StrRight(t, 10), t},
      {DeleteLeft(t, 2), u"cdef"},
      {DeleteLeft(t, 7), u""},
      {DeleteLeft(t, 6), u""},
      {CutLeft(t, 1), u"bcdef"},
      {DeleteRight(t, 2), u"abcd"},
      {DeleteRight(t, 7), t},
      {DeleteRight(t, 6), u""},
      {CutRight(t, 1), u"abcde"},
      {String(1, CharAt(t, 1)), u"a"},
      {String(1, CharAt(t, 7)), kNul},
      {String(1, CharAt(t, 0)), kNul},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  // UTF-8 byte count: 1 for "a", 2 for "ä" and 3 for "€", giving 6.
  EXPECT_EQ(StrByteLength(u"a\u00e4\u20ac"), 6);
}

// PosStr is case-sensitive and 1-based, with 0 for a miss or an empty needle. PosText folds case
// by locale, umlauts included. In LastPos, the third argument true makes the search ignore case.
TEST(LibStringPieces, Positions) {
  EXPECT_EQ(PosStr(u"b", u"abcb"), 2);
  EXPECT_EQ(PosStr(u"B", u"abcb"), 0);
  EXPECT_EQ(PosStr(u"", u"abc"), 0);
  EXPECT_EQ(PosText(u"B", u"abcb"), 2);
  EXPECT_EQ(PosText(u"\u00e4", u"x\u00c4"), 2);  // locale case: ä matches Ä
  EXPECT_EQ(LastPos(u"\\", u"c:\\a\\b.txt", false), 5);
  EXPECT_EQ(LastPos(u"B", u"abcb", true), 4);
  EXPECT_EQ(LastPos(u"B", u"abcb", false), 0);
  EXPECT_EQ(LastPos(u"", u"abc", false), 0);
  EXPECT_EQ(CharCountNoCase(u"aAbA", u'a'), 3);
  EXPECT_EQ(CharCountNoCase(u"a\"b\"", u'"'), 2);
}

// Two bytes make one little-endian UTF-16 unit, read from a 0-based start byte, and trailing
// spaces and control characters are trimmed. For example, 0xAC 0x20 gives U+20AC. A start at or
// beyond the size gives empty text.
TEST(LibStringPieces, BytesToTextReadsUtf16LeAndTrimsTheEnd) {
  struct Case {
    TBytes bytes;
    int start;
    String want;
  };
  const Case cases[] = {
      {{'a', 0, 'b', 0, ' ', 0, '\r', 0}, 0, u"ab"},
      {{'x', 'a', 0, 'b', 0}, 1, u"ab"},
      {{'a', 0, 'b'}, 0, u"ab"},  // odd last byte is a character of its own
      {{0xAC, 0x20, ' ', 0, 'z', 0}, 0, u"\u20ac z"},
      {{'a', 0}, 2, u""},
      {{'a', 0}, 5, u""},
      {{}, 0, u""},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesToText(c.bytes, c.start), c.want);
}

// When the separator is missing, TextBefore and TextAfter both return the whole text. The
// separator is found ignoring case, and TextAfter splits at the first occurrence. CutToken returns
// the first token and removes it and its separator from the list in place. Without a separator it
// takes the whole list and leaves it empty.
TEST(LibStringSeparators, BeforeAfterAndLists) {
  EXPECT_EQ(TextBefore(u"|", u"|abc"), u"");
  EXPECT_EQ(TextBefore(u"|", u"abc"), u"abc");
  EXPECT_EQ(TextBefore(u"X", u"axbxc"), u"a");  // found ignoring case
  EXPECT_EQ(TextAfter(u"|", u"abc"), u"abc");
  EXPECT_EQ(TextAfter(u"|", u"abc|"), u"");
  EXPECT_EQ(TextAfter(u"::", u"a::b::c"), u"b::c");

  String list = u"a|b|c";
  EXPECT_EQ(CutToken(u"|", list), u"a");
  EXPECT_EQ(list, u"b|c");
  String single = u"c";
  EXPECT_EQ(CutToken(u"|", single), u"c");
  EXPECT_EQ(single, u"");
  String leading = u"|x";
  EXPECT_EQ(CutToken(u"|", leading), u"");
  EXPECT_EQ(leading, u"x");

  String opts = u"a=\"x y\" b=1";
  // Separators inside quotes are skipped, and an unclosed quote takes the rest of the list.
  EXPECT_EQ(CutTokenOutsideQuotes(u" ", u'"', opts), u"a=\"x y\"");
  EXPECT_EQ(opts, u"b=1");
  String unclosed = u"a=\"x y";
  EXPECT_EQ(CutTokenOutsideQuotes(u" ", u'"', unclosed), u"a=\"x y");
  EXPECT_EQ(unclosed, u"");

  // No separator is added to an empty text. IsInList compares whole entries ignoring case, so a
  // part of an entry does not match.
  EXPECT_EQ(AppendWithSeparator(u"", u"|", u"a"), u"a");
  EXPECT_EQ(AppendWithSeparator(u"a", u"|", u"b"), u"a|b");
  EXPECT_TRUE(IsInList(u"one|Two|three", u"two", u"|"));
  EXPECT_TRUE(IsInList(u"one", u"ONE", u"|"));
  EXPECT_FALSE(IsInList(u"one|two", u"tw", u"|"));
}

// The search goes on after each inserted text, so a replacement that contains the search text does
// not loop. Matches do not overlap: "aaaa" gives "bb". The fourth argument true makes the match
// case-sensitive; false also folds umlauts. An empty search text changes nothing. StrReplaceAllRev
// swaps the roles of the two texts.
TEST(LibStringReplace, AllAndOutsideQuotes) {
  EXPECT_EQ(StrReplaceAll(u"aXa", u"a", u"aa", true), u"aaXaa");  // no second search
  EXPECT_EQ(StrReplaceAll(u"aaaa", u"aa", u"b", true), u"bb");
  EXPECT_EQ(StrReplaceAll(u"A[cr]b[CR]", u"[CR]", u"\r\n", false), u"A\r\nb\r\n");
  EXPECT_EQ(StrReplaceAll(u"A[cr]", u"[CR]", u"-", true), u"A[cr]");
  EXPECT_EQ(StrReplaceAll(u"M\u00dcLLER m\u00fcller", u"m\u00fcller", u"X", false), u"X X");
  EXPECT_EQ(StrReplaceAll(u"abc", u"", u"X", true), u"abc");
  EXPECT_EQ(StrReplaceAllRev(u"a&amp;b", u"&", u"&amp;", true), u"a&b");

  struct Case {
    String text, want;
  };
  // Only text outside double-quoted sections is replaced.
  const Case cases[] = {
      {u"x \"x\" x", u"y \"x\" y"},
      {u"x\"\"x", u"y\"\"y"},  // empty quoted section stays
      {u"x \"x", u"y \"x\""},  // unclosed quote keeps its text and is closed
      {u"x\"", u"y"},          // a quote opening at the very end disappears
      {u"\"x\"x\"x\"", u"\"x\"y\"x\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StrReplaceOutsideQuotes(c.text, u"x", u"y", true), c.want) << StringToUtf8(c.text);
}

TEST(LibStringReplace, Quotes) {
  // Inner quotes are not escaped. StripDoubleQuotes removes only a pair that encloses the whole
  // text, so a lone quote stays.
  EXPECT_EQ(AddDoubleQuotes(u"a\"b"), u"\"a\"b\"");
  struct Case {
    String text, want;
  };
  const Case cases[] = {{u"\"\"", u""},   {u"\"a\"", u"a"}, {u"\"", u"\""},
                        {u"\"a", u"\"a"}, {u"a", u"a"},     {u"", u""}};
  for (const Case& c : cases) EXPECT_EQ(StripDoubleQuotes(c.text), c.want);
}

TEST(LibStringCase, UpperLowerAndTrim) {
  struct Case {
    String lower, upper;
  };
  // Latin-1 (ß and ÿ keep their form), Latin Extended-A, Greek, Cyrillic; others unchanged.
  const Case cases[] = {
      {u"abc\u00e4\u00f6\u00fc\u00e9", u"ABC\u00c4\u00d6\u00dc\u00c9"},
      {u"\u00df\u00ff\u00f7\u00b5", u"\u00df\u00ff\u00f7\u00b5"},
      {u"\u0101\u0142\u017e\u0153", u"\u0100\u0141\u017d\u0152"},
      {u"\u03b1\u03c9\u03c2\u03ac", u"\u0391\u03a9\u03a3\u0386"},
      {u"\u044f\u0451", u"\u042f\u0401"},
      {u"\u4e2d\U0001F600", u"\u4e2d\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(UpperCase(c.lower), c.upper) << StringToUtf8(c.lower);
  EXPECT_EQ(LowerCase(u"ABC\u00c4\u0100\u0141\u0391\u042f\u0401"),
            u"abc\u00e4\u0101\u0142\u03b1\u044f\u0451");
  // Only a to z change; "ä" stays.
  EXPECT_EQ(UpperCaseAscii(u"a\u00e4z"), u"A\u00e4Z");

  // Trim removes whitespace and control characters at both ends, and UpperTrim also upper-cases.
  EXPECT_EQ(Trim(u"\t a b \r\n"), u"a b");
  EXPECT_EQ(UpperTrim(u"  m\u00fcller\x01"), u"M\u00dcLLER");
  EXPECT_TRUE(SameTextTrim(u" Stra\u00dfe ", u"STRA\u00dfE"));
  EXPECT_FALSE(SameTextTrim(u"a", u"b"));
  // The text is cut at the first NUL before trimming.
  EXPECT_EQ(TrimAtNull(String(u" ab ") + kNul + u"cd"), u"ab");

  // The text is trimmed and upper-cased first, and a blank text is false.
  EXPECT_TRUE(ConsistsOfChars(u"0123456789", u" 12 "));
  EXPECT_FALSE(ConsistsOfChars(u"0123456789", u"1a"));
  EXPECT_FALSE(ConsistsOfChars(u"0123456789", u"  "));
  EXPECT_FALSE(ConsistsOfChars(u"abc", u"abc"));  // the text is upper-cased before the test
  EXPECT_EQ(IfEmpty(u"", u"d"), u"d");
  EXPECT_EQ(IfEmpty(u"x", u"d"), u"x");
  EXPECT_EQ(IfThenText(false, u"a", u"b"), u"b");
}

// Texts that differ only in letter case fold to one text in every script, surrogate pairs
// included; what differs otherwise stays apart.
TEST(LibStringCase, FoldCaseJoinsEveryCaseSpelling) {
  // A pair either differs only in letter case (true) or differs in some other way (false).
  const struct {
    String a, b;
    bool one;
  } cases[] = {
      {u"Stra\u00dfe", u"STRA\u00dfE", true},
      {u"\u00ff", u"\u0178", true},          // y with diaeresis
      {u"\u01c4", u"\u01c5", true},          // DZ with caron: capital, title case
      {u"\u01c5", u"\u01c6", true},          // and small
      {u"k", u"\u212a", true},               // Kelvin sign
      {u"\u00e5", u"\u212b", true},          // Angstrom sign
      {u"s", u"\u017f", true},               // long s
      {u"\u03c3", u"\u03c2", true},          // sigma and final sigma
      {u"\u0561", u"\u0531", true},          // Armenian
      {u"\u10d0", u"\u1c90", true},          // Georgian Mtavruli
      {u"\u13a0", u"\uab70", true},          // Cherokee
      {u"\u00df", u"\u1e9e", true},          // sharp s and its capital
      {u"\U00010428", u"\U00010400", true},  // Deseret, a surrogate pair
      {u"\U0001E922", u"\U0001E900", true},  // Adlam
      {u"\u00df", u"ss", false},             // one letter against two
      {u"\u00e9", u"e\u0301", false},        // no normalisation
      {u"i", u"\u0130", false},              // dotted capital I folds only in Turkish
      {u"\U0001F600", u"\U0001F601", false},
      {String(1, char16_t(0xD801)), String(1, char16_t(0xDC00)), false},  // lone surrogates stay
  };
  // Every case also checks that folding keeps the number of UTF-16 units and that folding twice
  // changes nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.a + u" / " + c.b));
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.one);
    EXPECT_EQ(FoldCase(c.a).size(), c.a.size());
    EXPECT_EQ(FoldCase(FoldCase(c.b)), FoldCase(c.b));
  }
}

// StrIsTrue compares the text as given, without trimming, against its own words. It takes "x",
// which IsBoolStr does not, and rejects " J", "WAHR" and "TRUE ". IsBoolStr trims, ignores case
// and knows German and English words and digits.
TEST(LibStringBool, WordLists) {
  struct Case {
    String text;
    bool isTrue, isBool, word;  // word: the value ReadBoolWord reads
  };
  const Case cases[] = {
      {u"ja", true, true, true},       {u" J", false, true, true},    {u"x", true, false, false},
      {u"Yes", true, true, true},      {u"true", true, true, true},   {u" wahr ", false, true, true},
      {u"WAHR", false, true, true},    {u"nein", false, true, false}, {u"0", false, true, false},
      {u"falsch", false, true, false}, {u"", false, false, false},    {u"jaa", false, false, false},
      {u"1", true, true, true},        {u"TRUE ", false, true, true}, {u"No", false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrIsTrue(c.text), c.isTrue) << StringToUtf8(c.text);
    EXPECT_EQ(IsBoolStr(c.text), c.isBool) << StringToUtf8(c.text);
    // The value starts as the opposite of the expected one, which proves that ReadBoolWord writes
    // it; on failure it is not checked.
    bool word = !c.word;
    EXPECT_EQ(ReadBoolWord(c.text, word), c.isBool) << StringToUtf8(c.text);
    if (c.isBool) {
      EXPECT_EQ(word, c.word) << StringToUtf8(c.text);
    }
  }
  EXPECT_EQ(BoolToJN(true) + BoolToJN(false) + BoolToDigit(true) + BoolToDigit(false), u"JN10");
  EXPECT_EQ(BoolToInt(true) * 10 + BoolToInt(false), 10);
}

// "#", CR, LF and NUL become "#" plus two upper-case hex digits. The texts look like escapes
// already, so they show that each "#" is escaped and that UnescapeHex restores them exactly.
TEST(LibStringEscape, HexEscapeRoundTrips) {
  EXPECT_EQ(EscapeHex(u"a#b\r\n" + kNul), u"a#24b#0D#0A#00");
  const String texts[] = {
      u"#24",         u"#00",   u"#0D#0A",        u"##", u"#" + kNul, kNul + u"0",
      u"a\r\nb\rc\n", u"#2400", u"\u00e4#\u20ac", u"",   u"#2#4#",    kNul + kNul + u"#",
  };
  for (const String& t : texts) {
    String escaped = EscapeHex(t);
    // The escaped text has no line break or NUL, so it fits on one line.
    EXPECT_EQ(escaped.find_first_of(String(u"\r\n") + kNul), String::npos);
    EXPECT_EQ(UnescapeHex(escaped), t) << StringToUtf8(escaped);
  }
}

// Mode 20 turns bracket names, in any case, into control characters. Mode 21 writes [CRLF] only
// for CR LF and keeps a lone CR. Mode 22 turns each "=XX" into one character per byte, so =C3=A4
// gives two characters. It ends the line with CR LF unless the text ends in "=" or an incomplete
// escape. Other modes leave the text as it is.
TEST(LibStringEscape, TextModesAndEqualsHex) {
  struct Case {
    String text;
    int mode;
    String want;
  };
  const Case cases[] = {
      {u"a[cr]b[LF]c[CRLF]d[tab]e", 20, u"a\r\nb\nc\r\nd\te"},
      {u"a\r\nb\rc", 21, u"a[CRLF]b\rc"},
      {u"a=41=", 22, u"aA"},
      {u"", 22, u"\r\n"},
      {u"abc", 22, u"abc\r\n"},
      {u"=41", 22, u"A\r\n"},
      {u"x=C3=A4y", 22, u"x\u00c3\u00a4y\r\n"},
      {u"a=4", 22, u"a\r\n"},  // an incomplete escape at the end ends the line
      {u"a[CR]", 7, u"a[CR]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertTextMode(c.text, c.mode), c.want) << StringToUtf8(c.text);

  // Lower-case hex digits count here. A digit that is not hex adds 0, so "=G1" gives U+0001, and a
  // form that is too short or too long gives a space.
  const std::pair<String, String> hex[] = {
      {u"=41", u"A"}, {u"=ff", u"\u00ff"}, {u"=0A", u"\n"}, {u"=G1", u"\x01"}, {u"=4", u" "}, {u"=414", u" "},
  };
  for (const auto& [in, want] : hex) EXPECT_EQ(DecodeEqualsHex(in), want) << StringToUtf8(in);
}

// Equal texts and two empty texts score 100, and wholly different short texts score 1. Two
// different 101-character texts still score 100.
TEST(LibStringSimilarity, Scores) {
  struct Case {
    String a, b;
    int want;
  };
  const Case cases[] = {
      {u"abc", u"abc", 100},
      {u"abc", u"xyz", 1},
      {u"", u"", 100},
      {u"ab", u"ba", 0},       // equal codes, positions 1 apart: 50 div 1 twice
      {u"abcd", u"abce", 78},  // first sorted pair differs (-25), three exact pairs add 1 each
      {String(101, u'a'), String(101, u'b'), 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StrSimilarity(c.a, c.b), c.want) << StringToUtf8(c.a) << "/" << StringToUtf8(c.b);
  // The score does not depend on the order of the arguments.
  EXPECT_EQ(StrSimilarity(u"ab", u"a"), StrSimilarity(u"a", u"ab"));
}

// ---------------------------------------------------------------------------------------------

class LibStringFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so it needs the writable buffer of the string; each test
  // gets its own new folder.
  void SetUp() override {
    std::string tmpl =
        (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/libstr_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the folder with all its files, including one whose permissions were cleared.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  String Path(const std::string& name) const { return Utf8ToString(dir_ + "/" + name); }
  // WriteRaw and ReadRaw use binary streams and bypass the routines under test, so the file bytes
  // are checked exactly.
  void WriteRaw(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string ReadRaw(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// UTF-8 is written without a byte-order mark, and LF, CR and CR LF all become CR LF.
// SaveStringsToFile ends every line, the last included, with CR LF, and empty text makes an empty
// file.
TEST_F(LibStringFiles, SaveWritesUtf8LinesWithCrLf) {
  ASSERT_TRUE(SaveTextFile(u"a\u00e4\nb\rc\r\n", Path("t.txt")));
  EXPECT_EQ(ReadRaw("t.txt"), "a\xC3\xA4\r\nb\r\nc\r\n");
  ASSERT_TRUE(SaveStringsToFile({u"x", u"", u"\u20ac"}, Path("l.txt")));
  EXPECT_EQ(ReadRaw("l.txt"), "x\r\n\r\n\xE2\x82\xAC\r\n");
  ASSERT_TRUE(SaveTextFile(u"", Path("e.txt")));
  EXPECT_EQ(ReadRaw("e.txt"), "");
  EXPECT_EQ(LoadTextFile(Path("e.txt")), u"");
}

// The texts cover a leading U+FEFF, an embedded NUL, a lone surrogate and ÿþ, whose Latin-1 codes
// equal a UTF-16 byte-order mark. SaveStringsToFile adds a CR LF to each line, so the text without
// its final break gives the same file.
TEST_F(LibStringFiles, EveryWrittenTextReadsBack) {
  const String texts[] = {
      u"plain\r\n",
      u"Gr\u00fc\u00dfe \u20ac \u4e2d \U0001F600\r\n\r\nzwei\r\n",
      u"nul" + kNul + u"inside\r\n",
      String(u"\xFEFF") + u"starts with a byte-order mark\r\n",
      String(u"lone ") + char16_t{0xD800} + u" surrogate\r\n",
      u"\u00ff\u00fe\r\n",
  };
  for (const String& t : texts) {
    ASSERT_TRUE(SaveTextFile(t, Path("r.txt")));
    EXPECT_EQ(LoadTextFile(Path("r.txt")), t) << StringToUtf8(t);
    ASSERT_TRUE(SaveStringsToFile({DeleteRight(t, 2)}, Path("s.txt")));
    EXPECT_EQ(LoadTextFile(Path("s.txt")), t) << StringToUtf8(t);
  }
}

// LF and a lone CR become CR LF, so "\r\r" gives two line breaks, and a last line without a break
// gets one. The UTF-8 and both UTF-16 byte-order marks are found and removed. Bytes that are not
// valid UTF-8 are read as Latin-1.
TEST_F(LibStringFiles, LoadDetectsEncodingsAndJoinsLines) {
  struct Case {
    std::string bytes;
    String want;
  };
  const Case cases[] = {
      {"a\nb", u"a\r\nb\r\n"},
      {"a\r\rb\r\n", u"a\r\n\r\nb\r\n"},
      {"\xEF\xBB\xBF\xC3\xA4", u"\u00e4\r\n"},
      {std::string("\xFF\xFE"
                   "a\0\xAC\x20\n\0",
                   8),
       u"a\u20ac\r\n"},
      {std::string("\xFE\xFF\0a\x20\xAC", 6), u"a\u20ac\r\n"},
      {"M\xFCller\r\n", u"M\u00fcller\r\n"},  // not UTF-8: read as Latin-1
      {"", u""},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "in" + std::to_string(i++) + ".txt";
    WriteRaw(name, c.bytes);
    EXPECT_EQ(LoadTextFile(Path(name)), c.want) << name;
  }
}

// A missing file, a folder and an empty path give empty text. Saving into a missing folder, onto a
// folder or to an empty path returns false.
TEST_F(LibStringFiles, FailuresGiveEmptyTextOrFalse) {
  EXPECT_EQ(LoadTextFile(Path("missing.txt")), u"");
  EXPECT_EQ(LoadTextFile(Utf8ToString(dir_)), u"");  // a folder
  EXPECT_EQ(LoadTextFile(u""), u"");
  EXPECT_FALSE(SaveTextFile(u"x", Path("no/such/folder.txt")));
  EXPECT_FALSE(SaveStringsToFile({u"x"}, Utf8ToString(dir_)));
  EXPECT_FALSE(SaveTextFile(u"x", u""));
  // The root user ignores file permissions, so the unreadable-file case runs only for other users;
  // chmod 0 removes every permission.
  if (geteuid() != 0) {
    WriteRaw("locked.txt", "secret");
    chmod((dir_ + "/locked.txt").c_str(), 0);
    EXPECT_EQ(LoadTextFile(Path("locked.txt")), u"");
    EXPECT_FALSE(SaveTextFile(u"x", Path("locked.txt")));
  }
}

}  // namespace
}  // namespace nebix
