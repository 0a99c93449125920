// Hexadecimal lines, URL-safe Base64 and the key-based text scrambler of the unit lib_string.
// Their outputs travel between peers and stand in stored files (settings, certificates,
// connection files), so every format here is fixed to the character. Depends on lib_base
// and, for the optional key override, on the platform settings store.
#pragma once

#include <string>
#include <string_view>

#include "foundation/lib_base.h"

namespace nebix {

// URL-safe Base64 of a whole text: one byte per character (characters above U+00FF become
// "?"), standard Base64 in one line, then "+" -> "-", "/" -> "_", "=" -> "#".
String SafeBase64Encode(const String& l_Text);
// Reverse of SafeBase64Encode. Never fails: groups of fewer than four characters at the end are
// ignored and malformed input decodes to whatever its groups give. Each byte becomes one
// character U+0000..U+00FF.
String SafeBase64Decode(const String& l_Text);
// The same decoding on bytes: each decoded byte is what SafeBase64Decode makes one character of.
std::string SafeBase64DecodeBytes(std::string_view l_Text);
// StringToUtf8(SafeBase64Decode(text)) without the wide text: each decoded byte as the character
// U+0000..U+00FF in UTF-8.
std::string SafeBase64DecodeToUtf8(std::string_view l_Text);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view l_Bytes);

// Scrambles a text into upper-case hexadecimal lines of 60 digits joined by CR LF. An empty key
// means the default key. The result differs from call to call (random start offset).
// Characters above U+00FF cannot be carried and are scrambled as "?".
String CryptText(const String& l_Text, const String& l_Key = String());
// Reverse of CryptText. An empty key means the default key. A wrong key gives a wrong text,
// never an error; a text that does not unscramble to the inner form is returned as unscrambled.
String UncryptText(const String& l_Text, const String& l_Key = String());

// How a stored text stands to the scrambler: made by CryptText under the key, hexadecimal lines
// that do not unscramble under it (another key), or no such lines at all (empty, or plain text).
enum class TCryptState { kScrambled, kOtherKey, kPlain };
TCryptState CryptState(const String& l_Text, const String& l_Key = String());

// The scrambling core: a start-offset character followed by the text XORed with the key,
// starting at that key position. An empty key leaves the characters unchanged.
String ScrambleText(const String& l_Text, const String& l_Key);
// Reverse of ScrambleText; an empty text gives an empty text.
String UnscrambleText(const String& l_Text, const String& l_Key);

// Each character as upper-case hexadecimal digits (at least two; a code above 255 takes as many
// as it needs), CR LF after every (l_LineLength div 2)-th character, the last one included.
// A line length below 2 writes no line breaks.
String HexEncodeLines(const String& l_Text, int l_LineLength);
// Removes every CR LF, then turns each pair of characters into one character by
// HexPairToByte; an odd last character is ignored.
String HexDecodeText(const String& l_Text);
// Value 0..255 of two hexadecimal digits: 1-9 and A-F count, every other character (also "0"
// and lower-case a-f) counts as 0.
int HexPairToByte(char16_t l_High, char16_t l_Low);
// The same for a two-character text; a text of another length gives 0.
int HexPairToByte(const String& l_Pair);

// The scrambler's default key: the value "CryptDefaultKey" below
// "HKEY_LOCAL_MACHINE\SOFTWARE\Velmora\Server" of the settings store when it is set and holds
// only characters U+0020..U+00FF, else the built-in value (740 printable characters). Read once,
// at first use, and kept for the run. Never log or show it.
const String& DefaultCryptKey();

// Standard Base64 ("+", "/", "=" padding, no line breaks) of raw bytes, and its reverse.
// The decoder skips characters outside the alphabet, takes groups of four (an incomplete last
// group is ignored) and drops one or two bytes for "=" or "==" ending the last group.
// Used by the XML value coding for the UTF-8 bytes of attribute values.
std::string Base64EncodeBytes(std::string_view l_Bytes);
std::string Base64DecodeBytes(std::string_view l_Text);
// Base64EncodeBytes into l_Out, which has room for (size + 2) / 3 * 4 characters; the count
// written.
size_t Base64EncodeInto(std::string_view l_Bytes, char* l_Out);
// Base64DecodeBytes into l_Out, which has room for size / 4 * 3 bytes; the count written.
size_t Base64DecodeInto(std::string_view l_Text, char* l_Out);

}  // namespace nebix
