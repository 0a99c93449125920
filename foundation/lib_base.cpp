// UTF-8 / UTF-16 / Latin-1 conversions for the edges of the system.
#include "foundation/lib_base.h"

namespace nebix {

// The buffer starts at the byte count, so the ASCII loop can write by index without growing it.
String Utf8ToString(std::string_view s) {
  // The ASCII start of the text (often all of it) is widened unit by unit in place, in one pass:
  // the text never has more units than bytes.
  const size_t n = s.size();
  String out(n, u'\0');
  size_t i = 0;
  // This stops at the first byte with the high bit set; i is then both the byte position and the
  // unit position.
  for (; i < n && static_cast<unsigned char>(s[i]) < 0x80; ++i) out[i] = static_cast<char16_t>(s[i]);
  if (i == n) return out;
  // This keeps the units already written and appends the rest, because a multibyte sequence gives
  // fewer units than bytes: three bytes give one unit, four bytes give two.
  out.resize(i);
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    // The lead byte sets the length and its payload bits. min is the smallest code point that
    // length may encode, so overlong forms are refused. A stray continuation byte (10xxxxxx), or a
    // byte of 0xF8 or above, leaves len at 0.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    // A sequence cut short by the end of the input is also invalid.
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    // This refuses overlong forms, values past U+10FFFF and encoded surrogates. For example, C0 80
    // gives cp 0, which is below min 0x80.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // Only the lead byte is consumed, so the bytes after it are read again as starts; each bad
      // continuation byte then gives its own U+FFFD.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Above the basic plane a code point becomes a pair. For U+1F600, cp becomes 0xF600, so the
    // high unit is 0xD800+0x3D and the low unit is 0xDC00+0x200.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string StringToUtf8(StringView s, bool l_KeepLoneSurrogates) {
  // The ASCII start of the text (often all of it) is copied unit by unit in place.
  size_t ascii = 0;
  while (ascii < s.size() && s[ascii] < 0x80) ++ascii;
  std::string out(ascii, '\0');
  for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(s[i]);
  if (ascii == s.size()) return out;
  // This is an upper bound: three bytes per remaining unit, and a pair gives only four bytes for
  // two units.
  out.reserve(s.size() + (s.size() - ascii) * 2);
  for (size_t i = ascii; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate is joined only when a low one follows it directly. D83D DE00 gives 0x10000
    // + (0x3D<<10) + 0x200 = 0x1F600, and i skips the low unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF && !l_KeepLoneSurrogates) {
      cp = 0xFFFD;
    }
    // The size of the code point picks the one-to-four-byte form; a kept lone surrogate lands in
    // the three-byte form.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

String Latin1ToString(std::string_view s) {
  String out(s.size(), u'\0');
  // Each byte maps to the code point of the same value, so the lengths match one to one.
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i]);
  return out;
}

std::string StringToLatin1(StringView s) {
  std::string out(s.size(), '\0');
  // Each unit above 0xFF, including each half of a pair, becomes one '?', so the byte count equals
  // the unit count.
  for (size_t i = 0; i < s.size(); ++i) out[i] = s[i] <= 0xFF ? static_cast<char>(s[i]) : '?';
  return out;
}

}  // namespace nebix
