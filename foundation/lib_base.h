// Basic types shared by every unit: the text type, byte arrays, string lists and day numbers,
// and the UTF-8 conversions used at the edges (file names, XML, HTTP, logs). Depends on nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nebix {

// Texts are UTF-16; positions and lengths count UTF-16 code units.
using String = std::u16string;
using StringView = std::u16string_view;
using TStringList = std::vector<String>;
using TBytes = std::vector<uint8_t>;
// Days since 30 December 1899; the fraction is the time of day.
using TDateTime = double;

// UTF-8 to UTF-16. Invalid sequences become U+FFFD; never throws.
String Utf8ToString(std::string_view s);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD; never throws.
std::string StringToUtf8(StringView s);
// Latin-1 bytes to text and back (characters above U+00FF become "?").
String Latin1ToString(std::string_view s);
std::string StringToLatin1(StringView s);

// Shorthand for literals of plain ASCII text in code: u"..." is preferred where possible.
inline String S(std::string_view ascii) { return Utf8ToString(ascii); }

}  // namespace nebix
