// The text routines of lib_string: positions and pieces, separators, replacing, case, Boolean
// words, "#XY" escaping, text modes, similarity and whole text files. Depends on lib_base (text
// type, FindFileExists) and the platform Env for file access; holds no state.
#include "foundation/lib_string.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace nebix {

namespace {

// Line breaks as SplitLines recognises them and as the text modes and LoadTextFile write them;
// every line this unit ends is ended by kCRLF.
constexpr char16_t kCR = u'\r';
constexpr char16_t kLF = u'\n';
const String kCRLF = u"\r\n";

// One code unit to its upper case. Latin-1 as the Windows ANSI upper case does it (ß and ÿ keep
// their form, since their capitals would change length or leave Latin-1), the paired letters of
// Latin Extended-A, and the basic Greek and Cyrillic alphabets. Everything else is unchanged.
char16_t UpperChar(char16_t c) {
  // ASCII: only a..z move, by 0x20 ('a' 0x61 to 'A' 0x41); digits and signs pass through.
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c <= 0xFF) {
    // à..þ (E0..FE) sit exactly 0x20 above À..Þ, e.g. é E9 to É C9; F7 is the division sign and
    // has no capital, and FF ÿ and DF ß lie outside the range, so they keep their form.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
  }
  if (c <= 0x017F) {
    // Pairs with the capital first, except 0139..0148 and 0179..017E where it is second.
    if ((c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
      return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    // In these two runs the capital is odd and the small letter even: ĺ 013A is even and becomes Ĺ
    // 0139, while Ĺ itself is odd and stays.
    if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E))
      return (c & 1) ? c : static_cast<char16_t>(c - 1);
    return c;  // ı, ĸ, ŉ, ſ have no one-unit capital of their own here
  }
  // α..ω (03B1..03C9) become Α..Ω 0x20 lower; final sigma ς 03C2 would land on the unassigned
  // 03A2, so it is mapped to Σ 03A3 directly.
  if (c >= 0x03B1 && c <= 0x03C9) return c == 0x03C2 ? char16_t{0x03A3} : static_cast<char16_t>(c - 0x20);
  if (c == 0x03AC) return 0x0386;
  // έ ή ί 03AD..03AF become Έ Ή Ί 0388..038A.
  if (c >= 0x03AD && c <= 0x03AF) return static_cast<char16_t>(c - 0x25);
  if (c == 0x03CC) return 0x038C;
  // ύ ώ 03CD, 03CE become Ύ Ώ 038E, 038F.
  if (c == 0x03CD || c == 0x03CE) return static_cast<char16_t>(c - 0x3F);
  if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);
  // ѐ..џ 0450..045F map to Ѐ..Џ 0400..040F, a distance of 0x50 rather than 0x20.
  if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// The inverse of UpperChar on the same letters.
char16_t LowerChar(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  if (c <= 0xFF) {
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
    return c;
  }
  if (c <= 0x017F) {
    if ((c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
      return (c & 1) ? c : static_cast<char16_t>(c + 1);
    if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E))
      return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    return c;
  }
  // 03A2 is skipped because it is unassigned; Σ gives σ 03C3, so ς upper-cased and lowered again
  // comes back as σ.
  if (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) return static_cast<char16_t>(c + 0x20);
  if (c == 0x0386) return 0x03AC;
  if (c >= 0x0388 && c <= 0x038A) return static_cast<char16_t>(c + 0x25);
  if (c == 0x038C) return 0x03CC;
  if (c == 0x038E || c == 0x038F) return static_cast<char16_t>(c + 0x3F);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);
  return c;
}

// ASCII-only upper case, used where letters beyond a..z must keep apart (CharCountNoCase,
// UpperCaseAscii, hex digits).
char16_t UpperAsciiChar(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c; }

// 0-based index of the first occurrence of l_Sub at or after l_From; npos when absent.
size_t Find(const String& l_Text, const String& l_Sub, size_t l_From = 0) {
  // std::find would answer l_From for an empty needle; answering npos makes PosStr give 0 for an
  // empty l_Sub.
  if (l_Sub.empty()) return String::npos;
  return l_Text.find(l_Sub, l_From);
}


// UTF-16 to UTF-8 that keeps unpaired surrogates as their three-byte form, so that every text
// we write reads back exactly (DecodeUtf8 accepts that form).
void AppendUtf8(std::string& out, const String& l_Text) { out += StringToUtf8(l_Text, true); }

// Decodes UTF-8 (surrogate code points allowed, see AppendUtf8). False on any invalid sequence.
bool DecodeUtf8(const std::string& l_Bytes, size_t l_From, String& l_Out) {
  size_t i = l_From, n = l_Bytes.size();
  l_Out.clear();
  // UTF-8 never gives more UTF-16 units than it has bytes, so one reservation covers the whole
  // output.
  l_Out.reserve(n - l_From);
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(l_Bytes[i]);
    if (c < 0x80) {
      l_Out.push_back(c);
      ++i;
      continue;
    }
    int len;
    char32_t cp, min;
    // The lead byte sets the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four; a stray
    // continuation byte or F8..FF fails the decode.
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the bytes fails rather than being read past the end.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(l_Bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min rejects overlong forms (C0 80 gives 0, below 0x80); surrogate code points D800..DFFF are
    // let through so AppendUtf8's three-byte form reads back.
    if (cp < min || cp > 0x10FFFF) return false;
    // Above the basic plane a pair is built: U+1F600 minus 0x10000 is 0xF600, giving D800+0x3D =
    // D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      l_Out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      l_Out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      l_Out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

// Reads the whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& l_Path, std::string& l_Out) {
  platform::OpenOptions options;
  options.write = false;
  std::unique_ptr<platform::File> file = platform::Env::Default()->OpenFile(l_Path, options);
  if (!file) return false;
  l_Out.clear();
  char buf[65536];
  // Reads 64 KiB at a time at growing offsets; a read of 0 bytes marks the end, and a failed read
  // leaves a partial l_Out behind with false.
  for (uint64_t offset = 0;;) {
    size_t got = 0;
    if (!file->ReadAt(offset, buf, sizeof buf, &got)) return false;
    if (got == 0) return true;
    l_Out.append(buf, got);
    offset += got;
  }
}

// Replaces the file's content with l_Data; false on any failure.
bool WriteWholeFile(const std::string& l_Path, const std::string& l_Data) {
  if (l_Path.empty()) return false;
  platform::OpenOptions options;
  // Truncation drops any old content longer than l_Data, which a plain write at offset 0 would
  // leave behind.
  options.create = platform::FileCreate::kCreateOrTruncate;
  std::unique_ptr<platform::File> file = platform::Env::Default()->OpenFile(l_Path, options);
  return file && file->WriteAt(0, l_Data.data(), l_Data.size());
}

// The lines as UTF-8, each followed by CR LF. A text that itself begins with U+FEFF gets a BOM in
// front, so that the reader, which drops one BOM, gives the character back.
std::string EncodeLines(const TStringList& l_Lines) {
  std::string out;
  // Only a first line starting with U+FEFF gets the BOM: LoadTextFile strips one BOM, so the
  // character itself survives the round trip.
  if (!l_Lines.empty() && !l_Lines.front().empty() && l_Lines.front()[0] == 0xFEFF) out = "\xEF\xBB\xBF";
  for (const String& line : l_Lines) {
    AppendUtf8(out, line);
    out += "\r\n";
  }
  return out;
}

// Two bytes per unit in the given order (41 00 little-endian gives U+0041); an odd last byte is
// dropped because the loop needs i + 1 inside the text.
String DecodeUtf16(const std::string& l_Bytes, size_t l_From, bool l_BigEndian) {
  String out;
  out.reserve((l_Bytes.size() - l_From) / 2);
  for (size_t i = l_From; i + 1 < l_Bytes.size(); i += 2) {
    auto a = static_cast<unsigned char>(l_Bytes[i]), b = static_cast<unsigned char>(l_Bytes[i + 1]);
    out.push_back(static_cast<char16_t>(l_BigEndian ? (a << 8) | b : (b << 8) | a));
  }
  return out;
}

}  // namespace

// "a\r\nb\n" gives ["a","b"]: CR LF counts once because the LF is skipped, and the final LF only
// ends "b"; "a\n\n" gives ["a",""]; "" gives no lines.
TStringList SplitLines(const String& l_Text) {
  TStringList lines;
  String line;
  size_t i = 0, n = l_Text.size();
  while (i < n) {
    char16_t c = l_Text[i];
    if (c == kCR || c == kLF) {
      lines.push_back(std::move(line));
      line.clear();
      if (c == kCR && i + 1 < n && l_Text[i + 1] == kLF) ++i;
    } else {
      line.push_back(c);
    }
    ++i;
  }
  // The last line is only added when non-empty, since a final line break has already pushed it.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// ---------------------------------------------------------------------------------------------

char16_t UpperCaseChar(char16_t l_Char) { return UpperChar(l_Char); }

String UpperCase(const String& l_Text) {
  String out(l_Text);
  for (char16_t& c : out) c = UpperChar(c);
  return out;
}

// The copy goes to the rvalue overload, which lowers it in place and moves it out.
String LowerCase(const String& l_Text) { return LowerCase(String(l_Text)); }

String LowerCase(String&& l_Text) {
  for (char16_t& c : l_Text) c = LowerChar(c);
  return std::move(l_Text);
}

String UpperCaseAscii(const String& l_Text) {
  String out(l_Text);
  for (char16_t& c : out) c = UpperAsciiChar(c);
  return out;
}

namespace {

// Where l_Text begins and ends without the blanks and control characters at both ends.
std::pair<size_t, size_t> TrimBounds(const String& l_Text) {
  // Every unit up to 0x20 counts as blank, control characters included; an all-blank text ends
  // with b == e, an empty piece.
  size_t b = 0, e = l_Text.size();
  while (b < e && l_Text[b] <= 0x20) ++b;
  while (e > b && l_Text[e - 1] <= 0x20) --e;
  return {b, e};
}

}  // namespace

String Trim(const String& l_Text) {
  const auto [b, e] = TrimBounds(l_Text);
  return l_Text.substr(b, e - b);
}

String TrimRight(const String& l_Text) {
  size_t e = l_Text.size();
  while (e > 0 && l_Text[e - 1] <= 0x20) --e;
  return l_Text.substr(0, e);
}

// Positions and pieces ------------------------------------------------------------------------

int StrByteLength(const String& l_Text) { return static_cast<int>(l_Text.size() * 2); }

int PosStr(const String& l_Sub, const String& l_Text) {
  size_t p = Find(l_Text, l_Sub);
  // Converts the 0-based find result to the 1-based position; 0 is free for "absent".
  return p == String::npos ? 0 : static_cast<int>(p + 1);
}

// UpperCase keeps every length, so the position in the upper-cased copies is the position in
// l_Text.
int PosText(const String& l_Sub, const String& l_Text) { return PosStr(UpperCase(l_Sub), UpperCase(l_Text)); }

int LastPos(const String& l_Sub, const String& l_Text, bool l_IgnoreCase) {
  if (l_Sub.empty()) return 0;
  // Unlike PosText this ignores only ASCII case; l_Sub may be longer than one unit, and rfind
  // finds its last start.
  size_t p = l_IgnoreCase ? UpperCaseAscii(l_Text).rfind(UpperCaseAscii(l_Sub)) : l_Text.rfind(l_Sub);
  return p == String::npos ? 0 : static_cast<int>(p + 1);
}

String SubStr(const String& l_Text, int l_Index, int l_Count) {
  if (l_Count == 0) return {};
  // An index below 1 counts as 1; SubStr("abcdef", 2, 3) starts at 0-based 1 and gives "bcd", and
  // a count past the end is cut by substr.
  size_t from = l_Index < 1 ? 0 : static_cast<size_t>(l_Index) - 1;
  if (from >= l_Text.size()) return {};
  return l_Count < 0 ? l_Text.substr(from) : l_Text.substr(from, static_cast<size_t>(l_Count));
}

char16_t CharAt(const String& l_Text, int l_Pos) {
  // The lower bound is checked first so the cast to size_t never sees a negative position.
  if (l_Pos < 1 || static_cast<size_t>(l_Pos) > l_Text.size()) return 0;
  return l_Text[static_cast<size_t>(l_Pos) - 1];
}

String StrLeft(const String& l_Text, int l_Count) {
  if (l_Count <= 0) return {};
  return l_Text.substr(0, static_cast<size_t>(l_Count));
}

String StrRight(const String& l_Text, int l_Count) {
  if (l_Count <= 0) return {};
  size_t n = static_cast<size_t>(l_Count);
  return n >= l_Text.size() ? l_Text : l_Text.substr(l_Text.size() - n);
}

String DeleteLeft(const String& l_Text, int l_Count) {
  if (l_Count <= 0) return l_Text;
  size_t n = static_cast<size_t>(l_Count);
  // n equal to the length yields ""; only n beyond it needs the guard, since substr would throw
  // out_of_range there.
  return n > l_Text.size() ? String() : l_Text.substr(n);
}

String CutLeft(const String& l_Text, int l_Count) { return DeleteLeft(l_Text, l_Count); }

String DeleteRight(const String& l_Text, int l_Count) {
  if (l_Count <= 0) return l_Text;
  size_t n = static_cast<size_t>(l_Count);
  // Unlike DeleteLeft, a text shorter than n comes back whole; exactly n gives "".
  return n > l_Text.size() ? l_Text : l_Text.substr(0, l_Text.size() - n);
}

String CutRight(const String& l_Text, int l_Count) { return DeleteRight(l_Text, l_Count); }

int CharCountNoCase(const String& l_Text, char16_t l_Char) {
  char16_t want = UpperAsciiChar(l_Char);
  int count = 0;
  for (char16_t c : l_Text)
    if (UpperAsciiChar(c) == want) ++count;
  return count;
}

String BytesToText(const TBytes& l_Bytes, int l_Start) {
  size_t from = l_Start < 0 ? 0 : static_cast<size_t>(l_Start);
  if (from >= l_Bytes.size()) return {};
  String out;
  // Rounds up so an odd byte count still fits its lone last character.
  out.reserve((l_Bytes.size() - from + 1) / 2);
  size_t i = from;
  for (; i + 1 < l_Bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(l_Bytes[i] | (l_Bytes[i + 1] << 8)));
  if (i < l_Bytes.size()) out.push_back(l_Bytes[i]);
  return TrimRight(out);
}

// Separators and lists ------------------------------------------------------------------------

String TextBefore(const String& l_Separator, const String& l_Text) {
  int p = PosText(l_Separator, l_Text);
  // p is 1-based, so p - 1 units precede the separator; an empty separator makes PosText answer 0
  // and the whole text returns.
  return p == 0 ? l_Text : l_Text.substr(0, static_cast<size_t>(p) - 1);
}

String TextAfter(const String& l_Separator, const String& l_Text) {
  int p = PosText(l_Separator, l_Text);
  // TextAfter("=", "a=b=c") finds p = 2 and skips 1 + 1 units, giving "b=c".
  return p == 0 ? l_Text : l_Text.substr(static_cast<size_t>(p) - 1 + l_Separator.size());
}

String CutToken(const String& l_Separator, String& l_Text) {
  int p = PosText(l_Separator, l_Text);
  String item;
  if (p == 0) {
    // The moved-from text has no defined content, so it is cleared explicitly to leave l_Text
    // empty.
    item = std::move(l_Text);
    l_Text.clear();
  } else {
    item = l_Text.substr(0, static_cast<size_t>(p) - 1);
    // With ";" and "a;b;c" the item is "a" and l_Text keeps "b;c".
    l_Text.erase(0, static_cast<size_t>(p) - 1 + l_Separator.size());
  }
  return item;
}

String CutTokenOutsideQuotes(const String& l_Separator, char16_t l_Quote, String& l_Text) {
  String item = CutToken(l_Separator, l_Text);
  // An odd quote count means the separator was inside quotes: with "," and `"a,b",c` the first
  // piece `"a` is joined with `b"` to `"a,b"`, leaving "c".
  while (CharCountNoCase(item, l_Quote) % 2 == 1 && !l_Text.empty()) {
    item += l_Separator;
    item += CutToken(l_Separator, l_Text);
  }
  return item;
}

String AppendWithSeparator(const String& l_List, const String& l_Separator, const String& l_Item) {
  // An empty list takes the item without a leading separator.
  if (l_List.empty()) return l_Item;
  return l_List + l_Separator + l_Item;
}

bool IsInList(const String& l_List, const String& l_Item, const String& l_Separator) {
  // Wrapping both sides in separators lets only whole entries match: ";AB;" is not in ";ABC;D;".
  return PosText(l_Separator + l_Item + l_Separator, l_Separator + l_List + l_Separator) > 0;
}

// Replacing and quotes ------------------------------------------------------------------------

String StrReplaceAll(const String& l_Text, const String& l_Old, const String& l_New, bool l_CaseSensitive) {
  // A text shorter than l_Old cannot hold it, so it comes back untouched.
  if (l_Old.empty() || l_Text.size() < l_Old.size()) return l_Text;
  // UpperCase keeps every position, so matches found in the upper-cased copy are valid here.
  const String upperText = l_CaseSensitive ? String() : UpperCase(l_Text);
  const String upperOld = l_CaseSensitive ? String() : UpperCase(l_Old);
  const String& hay = l_CaseSensitive ? l_Text : upperText;
  const String& needle = l_CaseSensitive ? l_Old : upperOld;
  String out;
  size_t from = 0;
  // The search runs on hay while from moves past each match, so matches never overlap and inserted
  // text is never seen: "aaa" with "aa" to "b" gives "ba".
  for (size_t p = hay.find(needle); p != String::npos; p = hay.find(needle, from)) {
    out.append(l_Text, from, p - from);
    out += l_New;
    from = p + needle.size();
  }
  // Every match moves from past 0, so 0 here means none was found and the text is returned as it
  // is.
  if (from == 0) return l_Text;
  out.append(l_Text, from, String::npos);
  return out;
}

String StrReplaceAllRev(const String& l_Text, const String& l_New, const String& l_Old,
                        bool l_CaseSensitive) {
  return StrReplaceAll(l_Text, l_Old, l_New, l_CaseSensitive);
}

String StrReplaceOutsideQuotes(const String& l_Text, const String& l_Old, const String& l_New,
                               bool l_CaseSensitive) {
  String out, piece;
  bool inQuote = false;
  // Each '"' closes the current piece: with x to y, `x "x" x` gives `y "x" y`; the quoted piece is
  // put back between quotes unchanged.
  for (char16_t c : l_Text) {
    if (c != u'"') {
      piece.push_back(c);
      continue;
    }
    out += inQuote ? AddDoubleQuotes(piece) : StrReplaceAll(piece, l_Old, l_New, l_CaseSensitive);
    piece.clear();
    inQuote = !inQuote;
  }
  // An unclosed quote keeps its text and gets its closing quote; a bare quote at the end vanishes.
  if (!piece.empty())
    out += inQuote ? AddDoubleQuotes(piece) : StrReplaceAll(piece, l_Old, l_New, l_CaseSensitive);
  return out;
}

String AddDoubleQuotes(const String& l_Text) { return u"\"" + l_Text + u"\""; }

String StripDoubleQuotes(const String& l_Text) {
  // A single `"` has size 1 and falls through unchanged.
  if (l_Text == u"\"\"") return {};
  if (l_Text.size() > 2 && l_Text.front() == u'"' && l_Text.back() == u'"')
    return l_Text.substr(1, l_Text.size() - 2);
  return l_Text;
}

// Trimming, case and choices ------------------------------------------------------------------

bool SameTextTrim(const String& l_A, const String& l_B) {
  // Upper case maps unit to unit, so the texts compare in place, without copies.
  const auto [ab, ae] = TrimBounds(l_A);
  const auto [bb, be] = TrimBounds(l_B);
  // Differing trimmed lengths cannot match, since UpperChar never changes a length.
  if (ae - ab != be - bb) return false;
  for (size_t k = 0; k < ae - ab; ++k)
    if (UpperChar(l_A[ab + k]) != UpperChar(l_B[bb + k])) return false;
  return true;
}

String TrimAtNull(const String& l_Text) {
  size_t p = l_Text.find(char16_t{0});
  return Trim(p == String::npos ? l_Text : l_Text.substr(0, p));
}

String UpperTrim(const String& l_Text) {
  const auto [b, e] = TrimBounds(l_Text);
  String out = l_Text.substr(b, e - b);
  for (char16_t& c : out) c = UpperChar(c);
  return out;
}

bool ConsistsOfChars(const String& l_Allowed, const String& l_Text) {
  // Only the upper-cased text is compared, so a small letter in l_Allowed matches only where
  // UpperChar leaves it unchanged.
  String t = UpperTrim(l_Text);
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [&](char16_t c) { return l_Allowed.find(c) != String::npos; });
}

String IfEmpty(const String& l_Text, const String& l_Default) { return l_Text.empty() ? l_Default : l_Text; }

String IfThenText(bool l_Condition, const String& l_WhenTrue, const String& l_WhenFalse) {
  return l_Condition ? l_WhenTrue : l_WhenFalse;
}

// Boolean words -------------------------------------------------------------------------------

bool StrIsTrue(const String& l_Text) {
  static const String kWords[] = {u"J", u"JA", u"1", u"X", u"Y", u"YES", u"TRUE"};
  // The longest word, "TRUE", has 4 units, so a longer text is refused before upper-casing.
  if (l_Text.size() > 4) return false;
  String u = UpperCaseAscii(l_Text);
  return std::find(std::begin(kWords), std::end(kWords), u) != std::end(kWords);
}

namespace {
// The yes words first, then the no words.
const String kBoolWords[] = {u"TRUE",  u"1", u"WAHR",   u"JA",   u"YES", u"J", u"Y",
                             u"FALSE", u"0", u"FALSCH", u"NEIN", u"NO",  u"N"};
// Number of yes words at the front of kBoolWords: an index below it means true; "nein" trims and
// upper-cases to "NEIN", index 10, false.
constexpr size_t kYesWords = 7;
}  // namespace

bool IsBoolStr(const String& l_Text) {
  bool value = false;
  return ReadBoolWord(l_Text, value);
}

bool ReadBoolWord(const String& l_Text, bool& l_Value) {
  const String u = UpperTrim(l_Text);
  const auto found = std::find(std::begin(kBoolWords), std::end(kBoolWords), u);
  if (found == std::end(kBoolWords)) return false;
  l_Value = static_cast<size_t>(found - std::begin(kBoolWords)) < kYesWords;
  return true;
}

String BoolToJN(bool l_Value) { return l_Value ? u"J" : u"N"; }
String BoolToDigit(bool l_Value) { return l_Value ? u"1" : u"0"; }
int BoolToInt(bool l_Value) { return l_Value ? 1 : 0; }

// Escapes and text modes ----------------------------------------------------------------------

String EscapeHex(const String& l_Text) {
  String out;
  out.reserve(l_Text.size());
  for (char16_t c : l_Text) {
    // Each unit is handled once, so the '#' of an inserted "#24" is never escaped again.
    switch (c) {
      case u'#':
        out += u"#24";
        break;
      case 0:
        out += u"#00";
        break;
      case kCR:
        out += u"#0D";
        break;
      case kLF:
        out += u"#0A";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

String UnescapeHex(const String& l_Text) {
  // In this order; "#24" last so that an escaped "#" cannot form one of the others.
  String t = StrReplaceAll(l_Text, u"#00", String(1, char16_t{0}), true);
  t = StrReplaceAll(t, u"#0D", u"\r", true);
  t = StrReplaceAll(t, u"#0A", u"\n", true);
  // "#00" is escaped to "#2400"; no "#00" appears in that, so only this last step acts and gives
  // "#00" back.
  return StrReplaceAll(t, u"#24", u"#", true);
}

String ConvertTextMode(const String& l_Text, int l_Mode) {
  switch (l_Mode) {
    case 20: {
      // The tags are found ignoring case; "[CR]" gives the same CR LF as "[CRLF]".
      String t = StrReplaceAll(l_Text, u"[CR]", kCRLF, false);
      t = StrReplaceAll(t, u"[LF]", u"\n", false);
      t = StrReplaceAll(t, u"[CRLF]", kCRLF, false);
      return StrReplaceAll(t, u"[TAB]", u"\t", false);
    }
    case 21:
      // Only CR LF pairs become the tag; a lone CR or LF stays as it is.
      return StrReplaceAll(l_Text, kCRLF, u"[CRLF]", true);
    case 22: {
      // An empty text still gives one line break, as the end of its one line.
      if (l_Text.empty()) return kCRLF;
      String out;
      size_t i = 0, n = l_Text.size();
      for (;;) {
        size_t p = l_Text.find(u'=', i);
        if (p == String::npos) {
          out.append(l_Text, i, String::npos);
          out += kCRLF;
          break;
        }
        out.append(l_Text, i, p - i);
        // Fewer than two units follow the "=": "=" alone is dropped with no line break, "=A" is
        // dropped and the line break added.
        if (n - p < 3) {
          if (n - p != 1) out += kCRLF;  // a lone "=" at the end is a soft line break
          break;
        }
        // "a=3Db" gives "a", then '=' from "=3D", then "b" and CR LF.
        out += DecodeEqualsHex(l_Text.substr(p, 3));
        i = p + 3;
        // A text ending in an escape still gets its line break, which the search for the next "="
        // would no longer add.
        if (i == n) {
          out += kCRLF;
          break;
        }
      }
      return out;
    }
    default:
      return l_Text;
  }
}

String DecodeEqualsHex(const String& l_Text) {
  if (l_Text.size() != 3) return u" ";
  // Non-hex units count as 0, and '0' gives 0 by the same fallback; "=4a" gives 4*16+10 = 74, 'J'.
  auto digit = [](char16_t c) -> int {
    c = UpperAsciiChar(c);
    if (c >= u'1' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return 0;
  };
  return String(1, static_cast<char16_t>(digit(l_Text[1]) * 16 + digit(l_Text[2])));
}

// Similarity ----------------------------------------------------------------------------------

int StrSimilarity(const String& l_A, const String& l_B) {
  size_t n = std::max(l_A.size(), l_B.size());
  if (n == 0) return 100;
  struct Pair {
    int code, pos;
  };
  // Both texts are padded with blanks to n units, each unit cut to its low byte and paired with
  // its 1-based position modulo 256, then stable-sorted by code, highest first.
  auto pairs = [n](const String& s) {
    std::vector<Pair> v(n);
    for (size_t i = 0; i < n; ++i) {
      char16_t c = i < s.size() ? s[i] : u' ';
      v[i] = {c & 0xFF, static_cast<int>((i + 1) & 0xFF)};
    }
    std::stable_sort(v.begin(), v.end(), [](const Pair& x, const Pair& y) { return x.code > y.code; });
    return v;
  };
  std::vector<Pair> a = pairs(l_A), b = pairs(l_B);
  // Each unit is worth 100 / n in whole points; from 101 units on that is 0.
  const int step = n > 100 ? 0 : static_cast<int>(100 / n);
  int score = 100;
  // A differing code costs step, a shifted position step / distance, an exact match wins back one
  // point: "ab" against "ac" loses 50 on b/c, regains 1 on a, giving 51.
  for (size_t i = 0; i < n; ++i) {
    if (a[i].code != b[i].code) {
      score -= step;
    } else if (a[i].pos != b[i].pos) {
      score -= step / std::abs(a[i].pos - b[i].pos);
    } else if (score < 100) {
      ++score;
    }
  }
  return std::clamp(score, 0, 100);
}

// Text files ----------------------------------------------------------------------------------

String LoadTextFile(const String& l_FileName) {
  // A missing file answers "" before any read is tried.
  if (!FindFileExists(l_FileName)) return {};
  std::string bytes;
  if (!ReadWholeFile(StringToUtf8(l_FileName), bytes)) return {};
  String text;
  auto starts = [&bytes](const char* sig, size_t len) {
    return bytes.size() >= len && bytes.compare(0, len, sig, len) == 0;
  };
  if (starts("\xEF\xBB\xBF", 3)) {
    // A UTF-8 BOM followed by invalid UTF-8 is read as Latin-1 from after the BOM.
    if (!DecodeUtf8(bytes, 3, text)) text = Latin1ToString(std::string_view(bytes).substr(3));
  } else if (starts("\xFF\xFE", 2)) {
    text = DecodeUtf16(bytes, 2, false);
  } else if (starts("\xFE\xFF", 2)) {
    text = DecodeUtf16(bytes, 2, true);
  } else if (!DecodeUtf8(bytes, 0, text)) {
    text = Latin1ToString(bytes);
  }
  String out;
  out.reserve(text.size() + 2);
  // Whatever breaks the file used, the result has CR LF after every line, the last one included.
  for (const String& line : SplitLines(text)) {
    out += line;
    out += kCRLF;
  }
  return out;
}

bool SaveTextFile(const String& l_Text, const String& l_FileName) {
  // Splitting first turns lone CR or LF into CR LF, as the file's lines are written.
  return WriteWholeFile(StringToUtf8(l_FileName), EncodeLines(SplitLines(l_Text)));
}

bool SaveStringsToFile(const TStringList& l_Lines, const String& l_FileName) {
  return WriteWholeFile(StringToUtf8(l_FileName), EncodeLines(l_Lines));
}

String HtmlEscape(const String& l_Text) {
  String out;
  out.reserve(l_Text.size());
  // Each unit is escaped once, so "&lt;" in the input becomes "&amp;lt;" and "a<b" becomes
  // "a&lt;b".
  for (char16_t c : l_Text) {
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      case u'\'':
        out += u"&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace nebix
