// Hexadecimal lines, URL-safe Base64 and the text scrambler (see lib_string_codec.h). Every
// routine builds its result in one pass with the output size reserved up front.
#include "foundation/lib_string_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/settings_store.h"

namespace nebix {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Value of a standard Base64 symbol, -1 for "=" and -2 for any other character.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -2;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<int8_t>(i);
  table['='] = -1;
  return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();
// The same for the URL-safe form: "-", "_" and "#" stand for "+", "/" and "=" (which count too).
constexpr std::array<int8_t, 256> MakeSafeDecodeTable() {
  std::array<int8_t, 256> table = MakeDecodeTable();
  table['-'] = 62;
  table['_'] = 63;
  table['#'] = -1;
  return table;
}
constexpr std::array<int8_t, 256> kSafeDecodeTable = MakeSafeDecodeTable();

// Standard Base64 of a byte sequence, written through Put(char) so that both the byte and the
// text forms share one encoder. Pad is the padding character.
template <typename Bytes, typename Put>
void EncodeBase64(const Bytes& l_Bytes, size_t l_Size, const char* l_Alphabet, char l_Pad, Put put) {
  size_t i = 0;
  for (; i + 3 <= l_Size; i += 3) {
    const uint32_t v = (uint32_t{l_Bytes(i)} << 16) | (uint32_t{l_Bytes(i + 1)} << 8) | l_Bytes(i + 2);
    put(l_Alphabet[v >> 18]);
    put(l_Alphabet[(v >> 12) & 63]);
    put(l_Alphabet[(v >> 6) & 63]);
    put(l_Alphabet[v & 63]);
  }
  const size_t rest = l_Size - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{l_Bytes(i)} << 16;
    put(l_Alphabet[v >> 18]);
    put(l_Alphabet[(v >> 12) & 63]);
    put(l_Pad);
    put(l_Pad);
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{l_Bytes(i)} << 16) | (uint32_t{l_Bytes(i + 1)} << 8);
    put(l_Alphabet[v >> 18]);
    put(l_Alphabet[(v >> 12) & 63]);
    put(l_Alphabet[(v >> 6) & 63]);
    put(l_Pad);
  }
}

// Decodes Base64 symbols into l_Out: l_Symbol(i) maps input position i to a standard symbol.
// Characters outside the alphabet are skipped; symbols are taken in groups of four and an
// incomplete last group is ignored; "=" counts as 0, and "=" or "==" ending the last complete
// group shortens the result by one or two bytes.
template <typename Out, typename Symbol>
void DecodeBase64(size_t l_Size, Symbol l_Symbol, Out& l_Out,
                  const std::array<int8_t, 256>& l_Table = kDecodeTable) {
  using TUnit = typename Out::value_type;
  // Written in place into room for the most the text can give (a call per byte costs more than
  // the decoding), then cut to what it gave.
  const size_t start = l_Out.size();
  l_Out.resize(start + l_Size / 4 * 3);
  TUnit* out = l_Out.data() + start;
  uint32_t bits = 0;
  int filled = 0;
  int padding = 0;       // "=" at the end of the group being read
  int last_padding = 0;  // of the last complete group
  auto value = [&](size_t i) -> int {
    const char16_t c = l_Symbol(i);
    return c < 256 ? l_Table[c] : -2;
  };
  for (size_t i = 0; i < l_Size; ++i) {
    // A whole group of four plain symbols at once: the common case.
    while (filled == 0 && l_Size - i >= 4) {
      const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
      if ((a | b | c | d) < 0) break;
      bits = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
             static_cast<uint32_t>(d);
      out[0] = static_cast<TUnit>(bits >> 16);
      out[1] = static_cast<TUnit>((bits >> 8) & 0xFF);
      out[2] = static_cast<TUnit>(bits & 0xFF);
      out += 3;
      last_padding = 0;
      bits = 0;
      i += 4;
    }
    if (i >= l_Size) break;
    const int v = value(i);
    if (v == -2) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v < 0 ? 0 : v);
    padding = v == -1 ? padding + 1 : 0;
    if (++filled < 4) continue;
    out[0] = static_cast<TUnit>(bits >> 16);
    out[1] = static_cast<TUnit>((bits >> 8) & 0xFF);
    out[2] = static_cast<TUnit>(bits & 0xFF);
    out += 3;
    last_padding = std::min(padding, 2);
    filled = 0;
    bits = 0;
    padding = 0;
  }
  l_Out.resize(static_cast<size_t>(out - l_Out.data()) - static_cast<size_t>(last_padding));
}

// The scrambler's random generator: one per thread, seeded from the system's entropy source.
std::mt19937& ScrambleRandom() {
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937(seed);
  }();
  return generator;
}

// Code of key character l_Position (1-based); 0 outside 1..length.
inline char16_t KeyChar(const String& l_Key, size_t l_Position) {
  return (l_Position >= 1 && l_Position <= l_Key.size()) ? l_Key[l_Position - 1] : char16_t{0};
}

// The built-in default key: 740 printable characters, 47 of them between U+00A1 and U+00FF.
// Kept in this one place; DefaultCryptKey() is the only reader.
const char16_t kBuiltInCryptKey[] =
    u"*=\u00A8&\u00EBc;Za4[X4!WW+*<TK\u00B71l@e_bBvr<L&D8\u00DC8K\u00E9NYQ'vl^mUAVBWeV,P)i{{Kj`k!51:V#f~8"
    u"D<A/AT3tm40u,QVw\u00A6Im^fkh+\u00FDCIN)'eM{j^ohV2V~WpKzS-:Y'83~%J7I^-y;&DS2<p|6C;o`\u00E6"
    u"Ta^cU\u00AA\u00E8AE\u00D2PQ|tGI\u00BBU7j8YC{q;6.A|Kp\u00B1s9jh.T\u00CBs>4{\u00DD3:,@)"
    u"1mPfd\u00BES\u00DD1e/\u00EA47tZt53Ba;=\u00CD"
    u"/4+HR!L8xTuF[E'-9*JhS>I]~4sG\u00C7PbP*\u00EER0I)xyK7~Sp\u00B4{j6u@P%$\u00B4JaA4a>\u00DFnc\u00F3aY'V@"
    u"GXtA"
    u"H8%`qC;DLmAO80a8LVI1f>Aj4\u00B6\u00BDVkDHQ`y%y-'~ZytR0,^>m*J\u00C758u\u00D7F&5a+9<)RDc:TB^vLCA"
    u"_c>%p!BcgEC(.v6BapNhz|`T=Q,rrMQPM>sH@.=8x|ULpR$6wH66NJ>\u00E8uwMG-\u00BAca'aOGj|Gbt-"
    u"MnC\u00C9#H[<l\u00E1QKRUb{jiz8!g~a-9nq\u00DD{,tJZHm^F4I2X_N:Esi8L9*l=7\u00C7;oS\u00A5ak#Zom="
    u"2Lc\u00B3oR0"
    u"ni^$G0g3*rUO-RbFOCJe_KynH\u00A9M&4NE!laKt#lcX9#g+7)=#8|z2yzTML+tE9M7{$BI!xQ$Izx"
    u"*L,[\u00EDp)ID(/"
    u"PJU#H\u00D1p.JQ)\u00FECp4^_D8QU#M,a+HLRIM2`1\u00A83x\u00F57d$Mk\u00CCP5Yk!Pe8\u00E8rx_k)RJ]V,"
    u"7_]qL~u##)j2Go9zo%ruF]^$Imc7G0,eY{_WYc!9G=D%S>7.k@0_s6-SBq`UkO`oXwC\u00F6oaX\u00DBUv";

// An override key must be non-empty and hold only characters U+0020..U+00FF, or the scrambled
// form could no longer be written as two hexadecimal digits per character.
bool UsableKey(const String& l_Key) {
  return !l_Key.empty() &&
         std::all_of(l_Key.begin(), l_Key.end(), [](char16_t c) { return c >= 0x20 && c <= 0xFF; });
}

// Where an operator may set a key of their own; every program that shares scrambled files with
// this server must then use the same value.
constexpr std::string_view kCryptKeySettingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server";
constexpr std::string_view kCryptKeySettingsName = "CryptDefaultKey";

String LoadDefaultCryptKey() {
  if (auto value = platform::SettingsStore::Default().GetValue(kCryptKeySettingsKey, kCryptKeySettingsName)) {
    String key = Utf8ToString(*value);
    if (UsableKey(key)) return key;
  }
  return String(kBuiltInCryptKey);
}

}  // namespace

const String& DefaultCryptKey() {
  static const String key = LoadDefaultCryptKey();
  return key;
}

String SafeBase64Encode(const String& l_Text) {
  static constexpr char kSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  String out;
  out.reserve((l_Text.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) -> uint8_t {
    return l_Text[i] < 256 ? static_cast<uint8_t>(l_Text[i]) : uint8_t{'?'};
  };
  EncodeBase64(byte, l_Text.size(), kSafeAlphabet, '#',
               [&](char c) { out.push_back(static_cast<char16_t>(c)); });
  return out;
}

String SafeBase64Decode(const String& l_Text) {
  String out;
  out.reserve(l_Text.size() / 4 * 3);
  auto symbol = [&](size_t i) -> char16_t {
    switch (l_Text[i]) {
      case u'-':
        return u'+';
      case u'_':
        return u'/';
      case u'#':
        return u'=';
      default:
        return l_Text[i];
    }
  };
  DecodeBase64(l_Text.size(), symbol, out);
  return out;
}

std::string SafeBase64DecodeBytes(std::string_view l_Text) {
  std::string out;
  out.reserve(l_Text.size() / 4 * 3);
  auto symbol = [&](size_t i) -> char16_t { return static_cast<unsigned char>(l_Text[i]); };
  DecodeBase64(l_Text.size(), symbol, out, kSafeDecodeTable);
  return out;
}

std::string SafeBase64DecodeToUtf8(std::string_view l_Text) {
  std::string bytes = SafeBase64DecodeBytes(l_Text);
  // All ASCII (the usual case, seen eight bytes at a time): the bytes are their UTF-8 already.
  size_t ascii = 0;
  for (; bytes.size() - ascii >= 8; ascii += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + ascii, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  const size_t high =
      static_cast<size_t>(std::count_if(bytes.begin() + static_cast<std::ptrdiff_t>(ascii), bytes.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  if (high == 0) return bytes;
  std::string utf8(bytes.size() + high, '\0');
  char* out = utf8.data();
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

bool IsValidUtf8(std::string_view l_Bytes) {
  size_t i = 0;
  const size_t n = l_Bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(l_Bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(l_Bytes[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string Base64EncodeBytes(std::string_view l_Bytes) {
  std::string out((l_Bytes.size() + 2) / 3 * 4, '\0');
  Base64EncodeInto(l_Bytes, out.data());
  return out;
}

size_t Base64EncodeInto(std::string_view l_Bytes, char* l_Out) {
  char* at = l_Out;
  auto byte = [&](size_t i) -> uint8_t { return static_cast<uint8_t>(l_Bytes[i]); };
  EncodeBase64(byte, l_Bytes.size(), kStdAlphabet, '=', [&](char c) { *at++ = c; });
  return static_cast<size_t>(at - l_Out);
}

namespace {

// Room of a fixed size that DecodeBase64 writes into as into a string.
struct TFixedRoom {
  using value_type = char;
  char* Data;
  size_t Size = 0;
  size_t size() const { return Size; }
  void resize(size_t l_Size) { Size = l_Size; }
  char* data() { return Data; }
};

}  // namespace

size_t Base64DecodeInto(std::string_view l_Text, char* l_Out) {
  TFixedRoom out{l_Out};
  auto symbol = [&](size_t i) -> char16_t { return static_cast<unsigned char>(l_Text[i]); };
  DecodeBase64(l_Text.size(), symbol, out);
  return out.Size;
}

std::string Base64DecodeBytes(std::string_view l_Text) {
  std::string out;
  out.reserve(l_Text.size() / 4 * 3);
  auto symbol = [&](size_t i) -> char16_t { return static_cast<unsigned char>(l_Text[i]); };
  DecodeBase64(l_Text.size(), symbol, out);
  return out;
}

String HexEncodeLines(const String& l_Text, int l_LineLength) {
  const size_t per_line = l_LineLength >= 2 ? static_cast<size_t>(l_LineLength / 2) : 0;
  String out;
  out.reserve(l_Text.size() * 2 + (per_line ? l_Text.size() / per_line * 2 : 0));
  for (size_t i = 0; i < l_Text.size(); ++i) {
    const char16_t c = l_Text[i];
    if (c > 0xFFF) out.push_back(kHexDigits[c >> 12]);
    if (c > 0xFF) out.push_back(kHexDigits[(c >> 8) & 15]);
    out.push_back(kHexDigits[(c >> 4) & 15]);
    out.push_back(kHexDigits[c & 15]);
    if (per_line && (i + 1) % per_line == 0) out.append(u"\r\n");
  }
  return out;
}

int HexPairToByte(char16_t l_High, char16_t l_Low) {
  auto digit = [](char16_t c) -> int {
    if (c >= u'1' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return 0;
  };
  return digit(l_High) * 16 + digit(l_Low);
}

int HexPairToByte(const String& l_Pair) {
  return l_Pair.size() == 2 ? HexPairToByte(l_Pair[0], l_Pair[1]) : 0;
}

String HexDecodeText(const String& l_Text) {
  String out;
  out.reserve(l_Text.size() / 2);
  char16_t high = 0;
  bool have_high = false;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    if (l_Text[i] == u'\r' && i + 1 < l_Text.size() && l_Text[i + 1] == u'\n') {
      ++i;
      continue;
    }
    if (!have_high) {
      high = l_Text[i];
      have_high = true;
    } else {
      out.push_back(static_cast<char16_t>(HexPairToByte(high, l_Text[i])));
      have_high = false;
    }
  }
  return out;
}

String ScrambleText(const String& l_Text, const String& l_Key) {
  const size_t length = l_Key.size();
  const size_t range = length > 3 ? std::min<size_t>(length - 3, 250) : 0;
  const size_t start =
      (range ? std::uniform_int_distribution<size_t>(0, range - 1)(ScrambleRandom()) : 0) + 1;
  String out;
  out.reserve(l_Text.size() + 1);
  out.push_back(static_cast<char16_t>(start));
  size_t k = start;
  for (char16_t c : l_Text) {
    out.push_back(static_cast<char16_t>(c ^ KeyChar(l_Key, k)));
    if (++k > length) k = 1;
  }
  return out;
}

String UnscrambleText(const String& l_Text, const String& l_Key) {
  if (l_Text.empty()) return {};
  const size_t length = l_Key.size();
  String out;
  out.reserve(l_Text.size() - 1);
  size_t k = l_Text[0];
  for (size_t i = 1; i < l_Text.size(); ++i) {
    out.push_back(static_cast<char16_t>(l_Text[i] ^ KeyChar(l_Key, k)));
    if (++k > length) k = 1;
  }
  return out;
}

String CryptText(const String& l_Text, const String& l_Key) {
  const String& key = l_Key.empty() ? DefaultCryptKey() : l_Key;
  // A character above U+00FF would take more than two digits and shift every later pair on
  // reading, so it is carried as "?" like in the Base64 form.
  String latin;
  latin.reserve(l_Text.size());
  for (char16_t c : l_Text) latin.push_back(c <= 0xFF ? c : u'?');
  String inner = u"1";
  inner += HexEncodeLines(latin, 60);
  return HexEncodeLines(ScrambleText(inner, key), 60);
}

namespace {

// The scrambled layer of a stored text unscrambled; it begins with "1" when the key fits.
String UnscrambledLayer(const String& l_Text, const String& l_Key) {
  return UnscrambleText(HexDecodeText(l_Text), l_Key.empty() ? DefaultCryptKey() : l_Key);
}

}  // namespace

String UncryptText(const String& l_Text, const String& l_Key) {
  String plain = UnscrambledLayer(l_Text, l_Key);
  if (plain.empty() || plain[0] != u'1') return plain;
  return HexDecodeText(plain.substr(1));
}

TCryptState CryptState(const String& l_Text, const String& l_Key) {
  if (l_Text.empty() || l_Text.find_first_not_of(u"0123456789ABCDEF\r\n") != String::npos)
    return TCryptState::kPlain;
  const String layer = UnscrambledLayer(l_Text, l_Key);
  return !layer.empty() && layer[0] == u'1' ? TCryptState::kScrambled : TCryptState::kOtherKey;
}

}  // namespace nebix
