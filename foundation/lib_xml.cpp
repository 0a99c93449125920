// The XML document model on pugixml (see lib_xml.h): the value coding of attributes, the
// document layout with "ROOT" and "XMLOPTIONS", paths, and the text and Base64 forms of a
// document. pugixml works in UTF-8; texts cross over at each call.
#include "foundation/lib_xml.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"

namespace nebix {

namespace {

// pugixml flags: keep declarations, comments and processing instructions as nodes (they can be
// the first child and so the node that paths start from), and see a DOCTYPE in order to refuse it.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments |
                                 pugi::parse_pi | pugi::parse_doctype;
constexpr unsigned kWriteFlags = pugi::format_raw | pugi::format_no_declaration;

// The value of a digit in base 10 or 16; -1 for any other character.
int DigitValue(char l_Char, bool l_Hex) {
  if (l_Char >= '0' && l_Char <= '9') return l_Char - '0';
  if (!l_Hex) return -1;
  if (l_Char >= 'a' && l_Char <= 'f') return l_Char - 'a' + 10;
  if (l_Char >= 'A' && l_Char <= 'F') return l_Char - 'A' + 10;
  return -1;
}

// True when the text holds a numeric character reference, as pugixml reads one ("&#" decimal
// digits ";" or "&#x" hex digits ";"), whose number names no character: 0, a surrogate, or one
// past U+10FFFF (pugixml would wrap a large one around to a character).
bool HoldsReferenceToNoCharacter(std::string_view l_Text) {
  for (size_t at = l_Text.find("&#"); at != std::string_view::npos; at = l_Text.find("&#", at + 2)) {
    size_t i = at + 2;
    const bool hex = i < l_Text.size() && l_Text[i] == 'x';
    if (hex) ++i;
    const size_t first = i;
    uint32_t number = 0;
    for (int digit; i < l_Text.size() && (digit = DigitValue(l_Text[i], hex)) >= 0; ++i)
      number = std::min<uint32_t>(number * (hex ? 16 : 10) + static_cast<uint32_t>(digit), 0x110000);
    if (i == first || i == l_Text.size() || l_Text[i] != ';') continue;
    if (number == 0 || number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF)) return true;
  }
  return false;
}

// HoldsReferenceToNoCharacter for the places where pugixml reads references: attribute values and
// element text, not comments, CDATA sections or processing instructions. The text parses (it did
// with references read).
bool ReadsReferenceToNoCharacter(std::string_view l_Utf8) {
  pugi::xml_document raw;
  if (!raw.load_buffer(l_Utf8.data(), l_Utf8.size(), kParseFlags & ~pugi::parse_escapes, pugi::encoding_utf8))
    return true;
  // In document order without recursion: a deeply nested document must not exhaust the stack.
  for (pugi::xml_node node = raw.first_child(); node;) {
    if (node.type() == pugi::node_pcdata && HoldsReferenceToNoCharacter(node.value())) return true;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      if (HoldsReferenceToNoCharacter(a.value())) return true;
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return false;
}

// pugixml takes a page of some 32 KB from the allocator for each document it parses or builds and
// gives it back when the document goes, a few times per request. A few freed pages are kept per
// thread and handed out again, so that requests on many threads do not all queue on the
// allocator's lock for them. Blocks are told apart by their usable size, so a block from anywhere
// (one taken before these functions were set) may come back here.
constexpr size_t kKeptPageMin = 16 << 10;
constexpr size_t kKeptPageMax = 64 << 10;
constexpr size_t kKeptPageSlack = 64;  // how much larger than asked a kept block may be
constexpr int kKeptPages = 4;          // per thread
struct TKeptPage {
  void* Block;
  size_t Size;  // usable
};
// Plain thread-locals live as long as their thread; the guard's end frees them and stops keeping.
thread_local TKeptPage t_kept[kKeptPages];
thread_local int t_kept_count = 0;  // -1 once the thread's guard has ended
struct TKeptPagesGuard {
  bool Armed = false;
  ~TKeptPagesGuard() {
    for (int i = 0; i < t_kept_count; ++i) std::free(t_kept[i].Block);
    t_kept_count = -1;
  }
};
thread_local TKeptPagesGuard t_kept_guard;

void* AllocateXmlMemory(size_t l_Size) {
  for (int i = t_kept_count - 1; i >= 0; --i) {
    if (t_kept[i].Size >= l_Size && t_kept[i].Size - l_Size <= kKeptPageSlack) {
      void* block = t_kept[i].Block;
      t_kept[i] = t_kept[--t_kept_count];
      return block;
    }
  }
  return std::malloc(l_Size);
}

void FreeXmlMemory(void* l_Block) {
  if (l_Block == nullptr) return;
  const size_t size = malloc_usable_size(l_Block);
  if (size >= kKeptPageMin && size <= kKeptPageMax && t_kept_count >= 0 && t_kept_count < kKeptPages) {
    t_kept_guard.Armed = true;  // the thread's end frees what it keeps
    t_kept[t_kept_count++] = {l_Block, size};
    return;
  }
  std::free(l_Block);
}

[[maybe_unused]] const bool kXmlMemorySet =
    (pugi::set_memory_management_functions(AllocateXmlMemory, FreeXmlMemory), true);

// True for the characters written as "&" + decimal code + ";" by the last escaping step.
bool IsNumericEntityChar(char16_t c) {
  if (c <= 0x07 || (c >= 0x0E && c <= 0x1F)) return true;
  switch (c) {
    case 0x2200:
    case 0x2202:
    case 0x2203:
    case 0x2205:
    case 0x221A:
    case 0x222B:
    case 0x2259:
    case 0x2261:
    case 0x2264:
    case 0x2265:
    case 0x2282:
    case 0x2283:
    case 0x2284:
    case 0x2286:
    case 0x2287:
    case 0x0089:
    case 0x008A:
    case 0x008C:
    case 0x009A:
    case 0x009C:
    case 0x010C:
    case 0x010D:
    case 0x0130:
    case 0x0131:
    case 0x015E:
    case 0x015F:
      return true;
    default:
      return c >= 0x0390 && c <= 0x03CA;
  }
}

void AppendDecimal(String& l_Out, unsigned l_Value) {
  char16_t digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + l_Value % 10);
    l_Value /= 10;
  } while (l_Value);
  while (n) l_Out.push_back(digits[--n]);
}

// Does l_Text hold l_Word at l_Pos?
bool At(const String& l_Text, size_t l_Pos, std::u16string_view l_Word) {
  return l_Text.compare(l_Pos, l_Word.size(), l_Word) == 0;
}

// The character an entity at l_Pos (which holds "&") stands for, and its length in l_Length;
// false when no entity of the escaping starts there. An entity is only recognised in the exact
// form the escaping writes it (no leading zeros), as a plain replacement would.
bool MatchXmlEntity(const String& l_Text, size_t l_Pos, char16_t& l_Char, size_t& l_Length) {
  static constexpr struct {
    std::u16string_view name;
    char16_t value;
  } kNamed[] = {{u"&amp;", u'&'}, {u"&quot;", u'"'}, {u"&apos;", u'\''}, {u"&euro;", u'\u20AC'}};
  for (const auto& named : kNamed) {
    if (At(l_Text, l_Pos, named.name)) {
      l_Char = named.value;
      l_Length = named.name.size();
      return true;
    }
  }
  size_t i = l_Pos + 1;
  unsigned value = 0;
  while (i < l_Text.size() && i - l_Pos <= 5 && l_Text[i] >= u'0' && l_Text[i] <= u'9') {
    value = value * 10 + (l_Text[i] - u'0');
    ++i;
  }
  const size_t digits = i - l_Pos - 1;
  if (digits == 0 || digits > 5 || i >= l_Text.size() || l_Text[i] != u';') return false;
  if (digits > 1 && l_Text[l_Pos + 1] == u'0') return false;
  if (value > 0xFFFF) return false;
  const char16_t c = static_cast<char16_t>(value);
  if (!((c >= 0x08 && c <= 0x0D) || IsNumericEntityChar(c))) return false;
  l_Char = c;
  l_Length = i - l_Pos + 1;
  return true;
}

// Per byte of a name (see IsXmlName): 1 when it may start one, 2 when it may follow in one.
constexpr std::array<uint8_t, 256> MakeNameBytes() {
  std::array<uint8_t, 256> bytes{};
  for (int c = 0; c < 256; ++c) {
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    const bool rest = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
    bytes[static_cast<size_t>(c)] = static_cast<uint8_t>((start ? 1 : 0) | (rest ? 2 : 0));
  }
  return bytes;
}
constexpr std::array<uint8_t, 256> kNameBytes = MakeNameBytes();

// A name that pugixml can write as an element or attribute name without breaking the document:
// a letter, "_", ":" or any non-ASCII character first, then also digits, "-" and ".".
bool IsXmlName(std::string_view l_Name) {
  if (l_Name.empty() || !(kNameBytes[static_cast<unsigned char>(l_Name[0])] & 1)) return false;
  return std::all_of(l_Name.begin() + 1, l_Name.end(),
                     [](char c) { return (kNameBytes[static_cast<unsigned char>(c)] & 2) != 0; });
}

// IsValidUtf8 of a value as pugixml holds it: its ASCII start (mostly the whole value) is passed
// over without first measuring its length.
bool ValueIsUtf8(const char* l_Value) {
  const char* at = l_Value;
  while (static_cast<unsigned char>(*at) - 1u < 0x7Fu) ++at;  // 1 to 0x7F
  return *at == '\0' || IsValidUtf8(at);
}

// The longest value that is coded and decoded on the stack.
constexpr size_t kShortValue = 96;

// A short ASCII text (most values: numbers, words, ids) as bytes in l_Room; false for any other.
bool NarrowShortAscii(std::u16string_view l_Text, char (&l_Room)[kShortValue]) {
  if (l_Text.size() > kShortValue) return false;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    if (l_Text[i] >= 0x80) return false;
    l_Room[i] = static_cast<char>(l_Text[i]);
  }
  return true;
}

// Sets the attribute to EncodeXmlValue's coding of the value in UTF-8; a short ASCII value is coded
// straight from its units, without wide or narrow copies.
void SetCodedValue(pugi::xml_attribute l_Attribute, std::u16string_view l_Value, bool l_IsBase64) {
  char bytes[kShortValue];
  if (NarrowShortAscii(l_Value, bytes)) {
    const std::string_view text(bytes, l_Value.size());
    if (l_IsBase64) {
      char coded[(kShortValue + 2) / 3 * 4];
      l_Attribute.set_value(coded, Base64EncodeInto(text, coded));
      return;
    }
    // What EscapeXmlText leaves as it is: no control character, "&" or quote.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return c >= 0x20 && c != '&' && c != '"' && c != '\''; })) {
      l_Attribute.set_value(text.data(), text.size());
      return;
    }
  }
  if (l_IsBase64)
    l_Attribute.set_value(Base64EncodeBytes(StringToUtf8(l_Value)).c_str());
  else
    l_Attribute.set_value(StringToUtf8(EscapeXmlText(String(l_Value))).c_str());
}

// The bytes that the Base64 value stands for: decoded into l_Room when they fit (a short value,
// the usual one), else into l_Long.
std::string_view DecodedValue(const char* l_Value, char (&l_Room)[kShortValue], std::string& l_Long) {
  const std::string_view value(l_Value);
  if (value.size() / 4 * 3 <= kShortValue) return std::string_view(l_Room, Base64DecodeInto(value, l_Room));
  l_Long = Base64DecodeBytes(value);
  return l_Long;
}

// Sets the attribute to the UTF-8 of the text as it is; an ASCII text without a narrow copy.
void SetPlainValue(pugi::xml_attribute l_Attribute, std::u16string_view l_Value) {
  char bytes[kShortValue];
  if (NarrowShortAscii(l_Value, bytes))
    l_Attribute.set_value(bytes, l_Value.size());
  else
    l_Attribute.set_value(StringToUtf8(l_Value).c_str());
}

// Serialises a node into UTF-8 with pugixml's raw form.
struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

std::string NodeToUtf8(const pugi::xml_node& l_Node) {
  StringWriter writer;
  l_Node.print(writer, "", kWriteFlags, pugi::encoding_utf8);
  return std::move(writer.text);
}

// Appends UTF-8 text as UTF-16, every line break ending in CR LF.
void AppendWithCrLf(String& l_Out, const std::string& l_Utf8) {
  const String text = Utf8ToString(l_Utf8);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r')) l_Out.push_back(u'\r');
    l_Out.push_back(text[i]);
  }
}

// The URL-safe Base64 alphabet of replies.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The two symbols of each 12 bits: half a group in one look-up.
constexpr std::array<char, 8192> MakePairs() {
  std::array<char, 8192> pairs{};
  for (size_t v = 0; v < 4096; ++v) {
    pairs[v * 2] = kAlphabet[v >> 6];
    pairs[v * 2 + 1] = kAlphabet[v & 63];
  }
  return pairs;
}
constexpr std::array<char, 8192> kPairs = MakePairs();

// Takes the UTF-8 text pugixml writes and appends to l_Out the URL-safe Base64 of what AsText
// makes of it: decoded to UTF-16 as Utf8ToString does (a bad byte is U+FFFD), every line break
// ending in CR LF, each code unit one byte (above 255: "?"). Sequences cut between two writes are
// carried over. EndText closes one node's text (and writes the CR LF after it), Finish the whole.
class Base64TextWriter : public pugi::xml_writer {
 public:
  explicit Base64TextWriter(std::string& l_Out) : out_(l_Out) {}

  void write(const void* l_Data, size_t l_Size) override {
    const char* data = static_cast<const char*>(l_Data);
    // Room for what this piece gives (a line break may add a unit), grown at most once.
    out_.reserve(out_.size() + (l_Size + l_Size / 2 + 3) / 3 * 4 + 8);
    size_t at = 0;
    while (carry_size_ > 0 && at < l_Size) {
      carry_[carry_size_++] = data[at++];
      const size_t used = Decode(carry_, carry_size_, false);
      std::copy(carry_ + used, carry_ + carry_size_, carry_);
      carry_size_ -= used;
    }
    if (at < l_Size) {
      const size_t used = Decode(data + at, l_Size - at, false);
      carry_size_ = l_Size - at - used;
      std::copy(data + at + used, data + l_Size, carry_);
    }
    Flush();
  }

  void EndText() {
    Decode(carry_, carry_size_, true);
    carry_size_ = 0;
    previous_cr_ = false;
    Byte('\r');
    Byte('\n');
    Flush();
  }

  void Finish() {
    Flush();
    const uint32_t v = group_ << (8 * (3 - group_size_));
    if (group_size_ == 1) {
      out_.push_back(kAlphabet[v >> 18]);
      out_.push_back(kAlphabet[(v >> 12) & 63]);
      out_.append("##");
    } else if (group_size_ == 2) {
      out_.push_back(kAlphabet[v >> 18]);
      out_.push_back(kAlphabet[(v >> 12) & 63]);
      out_.push_back(kAlphabet[(v >> 6) & 63]);
      out_.push_back('#');
    }
    group_ = 0;
    group_size_ = 0;
  }

 private:
  // Decodes from the start; returns the bytes used. Short of l_Final, a sequence that may go on
  // past the end is left for the next write.
  size_t Decode(const char* l_Text, size_t l_Size, bool l_Final) {
    size_t i = 0;
    while (i < l_Size) {
      // ASCII bytes that are no line break (nor other control character) make groups as they
      // are: the most of any reply.
      if (group_size_ == 0 && l_Size - i >= 3) {
        const size_t groups = PlainRun(l_Text + i, l_Size - i) / 3;
        if (groups > 0) {
          Groups(l_Text + i, groups);
          previous_cr_ = false;
          i += groups * 3;
          if (i >= l_Size) break;
        }
      }
      const auto c = static_cast<unsigned char>(l_Text[i]);
      if (c < 0x80) {
        Unit(c);
        ++i;
        continue;
      }
      size_t len = 0;
      char32_t cp = 0, min = 0;
      if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
      } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
      } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
      }
      if (len > 0 && i + len > l_Size && !l_Final) return i;
      bool ok = len > 0 && i + len <= l_Size;
      for (size_t k = 1; ok && k < len; ++k) {
        const auto cc = static_cast<unsigned char>(l_Text[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
        } else {
          cp = (cp << 6) | (cc & 0x3F);
        }
      }
      if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (!ok) {
        Unit(0xFFFD);
        ++i;
        continue;
      }
      if (cp >= 0x10000) {
        Unit(0xD800);  // both halves of a pair are above 255
        Unit(0xDC00);
      } else {
        Unit(cp);
      }
      i += len;
    }
    return i;
  }

  void Unit(char32_t l_Unit) {
    if (l_Unit == u'\n' && !previous_cr_) Byte('\r');
    Byte(l_Unit < 256 ? static_cast<uint8_t>(l_Unit) : uint8_t{'?'});
    previous_cr_ = l_Unit == u'\r';
  }

  static bool Plain(unsigned char l_Byte) { return l_Byte >= 0x0E && l_Byte < 0x80; }

  // How many bytes from the start are Plain, eight at a time while all eight are.
  static size_t PlainRun(const char* l_Text, size_t l_Size) {
    size_t n = 0;
    for (; l_Size - n >= 8; n += 8) {
      uint64_t word;
      std::memcpy(&word, l_Text + n, 8);
      // A byte from 0x80 sets its top bit in the word, one below 0x0E in the difference.
      if (((word | (word - 0x0E0E0E0E0E0E0E0EULL)) & 0x8080808080808080ULL) != 0) break;
    }
    while (n < l_Size && Plain(static_cast<unsigned char>(l_Text[n]))) ++n;
    return n;
  }

  // Writes whole groups of three Plain bytes straight to out_, after what is pending.
  void Groups(const char* l_Text, size_t l_Groups) {
    Flush();
    const size_t at = out_.size();
    out_.resize(at + l_Groups * 4);
    char* quad = out_.data() + at;
    const auto* text = reinterpret_cast<const unsigned char*>(l_Text);
    for (size_t g = 0; g < l_Groups; ++g, text += 3, quad += 4) {
      const uint32_t group = uint32_t{text[0]} << 16 | uint32_t{text[1]} << 8 | text[2];
      std::memcpy(quad, kPairs.data() + (group >> 12) * 2, 2);
      std::memcpy(quad + 2, kPairs.data() + (group & 0xFFF) * 2, 2);
    }
  }

  void Byte(uint8_t l_Byte) {
    group_ = (group_ << 8) | l_Byte;
    if (++group_size_ < 3) return;
    Quad(group_);
    group_ = 0;
    group_size_ = 0;
  }

  // Writes the four symbols of a whole group of three bytes.
  void Quad(uint32_t l_Group) {
    if (pending_size_ + 4 > sizeof pending_) Flush();
    char* quad = pending_ + pending_size_;
    quad[0] = kAlphabet[l_Group >> 18];
    quad[1] = kAlphabet[(l_Group >> 12) & 63];
    quad[2] = kAlphabet[(l_Group >> 6) & 63];
    quad[3] = kAlphabet[l_Group & 63];
    pending_size_ += 4;
  }

  // The text encoded since the last call goes to out_ (gathered first: one append per call to the
  // writer, not one per group).
  void Flush() {
    out_.append(pending_, pending_size_);
    pending_size_ = 0;
  }

  std::string& out_;
  char pending_[512] = {};
  size_t pending_size_ = 0;
  char carry_[8] = {};
  size_t carry_size_ = 0;
  bool previous_cr_ = false;
  uint32_t group_ = 0;
  int group_size_ = 0;
};

}  // namespace

String EscapeXmlText(const String& l_Text) {
  // Each listed character is replaced by a text that holds none of the listed characters, so
  // one pass gives the same result as the replacements in their order.
  String out;
  out.reserve(l_Text.size() + l_Text.size() / 8);
  for (char16_t c : l_Text) {
    switch (c) {
      case u'&':
        out.append(u"&amp;");
        break;
      case u'\r':
        out.append(u"&13;");
        break;
      case u'\f':
        out.append(u"&12;");
        break;
      case u'\n':
        out.append(u"&10;");
        break;
      case u'\v':
        out.append(u"&11;");
        break;
      case u'\t':
        out.append(u"&9;");
        break;
      case u'\b':
        out.append(u"&8;");
        break;
      case u'"':
        out.append(u"&quot;");
        break;
      case u'\'':
        out.append(u"&apos;");
        break;
      case u'\u20AC':
        out.append(u"&euro;");
        break;
      default:
        if (IsNumericEntityChar(c)) {
          out.push_back(u'&');
          AppendDecimal(out, c);
          out.push_back(u';');
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

String UnescapeXmlText(const String& l_Text) {
  // Entities start with "&" and hold no other "&", so no two can overlap and none can be made
  // by undoing another one: a single left-to-right pass equals the ordered replacements.
  size_t i = l_Text.find(u'&');
  if (i == String::npos) return l_Text;
  String out;
  out.reserve(l_Text.size());
  out.assign(l_Text, 0, i);
  while (i < l_Text.size()) {
    const char16_t c = l_Text[i];
    char16_t decoded;
    size_t length;
    if (c == u'&' && MatchXmlEntity(l_Text, i, decoded, length)) {
      out.push_back(decoded);
      i += length;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

String EscapeHtmlText(const String& l_Text) {
  String out;
  out.reserve(l_Text.size() + l_Text.size() / 8);
  for (size_t i = 0; i < l_Text.size(); ++i) {
    const char16_t c = l_Text[i];
    switch (c) {
      case u'&':
        out.append(u"&amp;");
        break;
      case u'\r':
        if (i + 1 < l_Text.size() && l_Text[i + 1] == u'\n') {
          // A line break becomes a "<br>" tag, whose brackets are escaped like every other one.
          out.append(u"&lt;br&gt;");
          ++i;
        } else {
          out.append(u"&cr;");
        }
        break;
      case u'\n':
        out.append(u"&lf;");
        break;
      case u'\b':
        out.append(u"&tab;");
        break;
      case u'"':
        out.append(u"&quot;");
        break;
      case u'\'':
        out.append(u"&apos;");
        break;
      case u'<':
        out.append(u"&lt;");
        break;
      case u'>':
        out.append(u"&gt;");
        break;
      case u'\u20AC':
        out.append(u"&euro;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

String EncodeXmlValue(const String& l_Text, bool l_IsBase64) {
  if (!l_IsBase64) return EscapeXmlText(l_Text);
  const std::string coded = Base64EncodeBytes(StringToUtf8(l_Text));
  return String(coded.begin(), coded.end());
}

String DecodeXmlValue(const String& l_Text, bool l_IsBase64) {
  if (!l_IsBase64) return UnescapeXmlText(l_Text);
  return Utf8ToString(Base64DecodeBytes(StringToUtf8(l_Text)));
}

// ---------------------------------------------------------------------------------------------
// TXmlNode
// ---------------------------------------------------------------------------------------------

TXmlNode::TXmlNode(pugi::xml_node l_Node, bool l_CaseInsensitive, bool l_IsBase64)
    : CaseInsensitive(l_CaseInsensitive), Node(l_Node), IsBase64(l_IsBase64) {}

// Field names and paths come as views: most are literals, which as String would be copied (those
// longer than a short text onto the heap) at every call.
TXmlNode::TName TXmlNode::FieldName(StringView l_Field) const {
  TName name;
  // The usual name is short and ASCII: lower-cased unit by unit straight into bytes, in place.
  if (l_Field.size() < sizeof name.short_) {
    size_t i = 0;
    for (; i < l_Field.size() && l_Field[i] < 0x80; ++i) {
      const char16_t c = l_Field[i];
      name.short_[i] = static_cast<char>(CaseInsensitive && c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
    }
    if (i == l_Field.size()) {
      name.short_[i] = '\0';
      name.size_ = i;
      return name;
    }
  }
  name.long_ = true;
  name.text_ = CaseInsensitive ? StringToUtf8(LowerCase(String(l_Field))) : StringToUtf8(l_Field);
  return name;
}

String TXmlNode::GetText(StringView l_Field, const String& l_Default) const {
  String text;
  if (!FindText(l_Field, text)) return l_Default;
  return text;
}

bool TXmlNode::FindText(StringView l_Field, String& l_Value) const {
  if (!Node) return false;
  const pugi::xml_attribute attribute = Node.attribute(FieldName(l_Field).c_str());
  if (!attribute) return false;
  const char* value = attribute.value();
  // Base64 skips what is not of its alphabet, so the bytes need no round through wide text.
  if (IsBase64) {
    char room[kShortValue];
    std::string long_value;
    l_Value = Utf8ToString(DecodedValue(value, room, long_value));
  } else {
    l_Value = Utf8ToString(value);
    // Most values hold no entity: they are handed on as read, without a copy.
    if (std::strchr(value, '&') != nullptr) l_Value = UnescapeXmlText(l_Value);
  }
  return true;
}

int64_t TXmlNode::GetInt(StringView l_Field, int64_t l_Default) const {
  const String text = GetText(l_Field, u"0");
  // Two different defaults tell an invalid text from one that reads as a number.
  const int32_t first = StrToIntDefault(text, 0);
  if (first != StrToIntDefault(text, 1)) return l_Default;
  return first;
}

double TXmlNode::GetFloat(StringView l_Field, double l_Default) const {
  return StrToFloatSafe(GetText(l_Field, u"0"), l_Default);
}

double TXmlNode::GetFloat_(StringView l_Field, double l_Default) const {
  return StrToFloatDot(GetText(l_Field, u"0"), l_Default);
}

bool TXmlNode::GetBool(StringView l_Field, bool /*l_Default*/) const {
  return StrIsTrue(GetText(l_Field, u"N"));
}

void TXmlNode::SetText(StringView l_Field, const String& l_Value) {
  if (!Node) return;
  const TName name = FieldName(l_Field);
  if (!IsXmlName(name.View())) return;
  pugi::xml_attribute attribute = Node.attribute(name.c_str());
  if (!attribute) attribute = Node.append_attribute(name.c_str());
  SetCodedValue(attribute, l_Value, IsBase64);
}

void TXmlNode::SetValue(StringView l_Field, const TXmlValue& l_Value) {
  struct TextForm {
    String operator()(std::monostate) const { return String(); }
    String operator()(const String& v) const { return v; }
    String operator()(int64_t v) const { return IntToStrSafe(v); }
    String operator()(double v) const { return FloatToStrSafe(v); }
    String operator()(bool v) const { return v ? u"True" : u"False"; }
    String operator()(const TXmlDateTime& v) const { return DateTimeToStrSafe(v.Value, 0); }
  };
  SetText(l_Field, std::visit(TextForm{}, l_Value));
}

void TXmlNode::SetFloat_(StringView l_Field, double l_Value) { SetText(l_Field, FloatToStrDot(l_Value)); }

void TXmlNode::SetInt(StringView l_Field, int32_t l_Value) { SetText(l_Field, IntToStrSafe(l_Value)); }

void TXmlNode::SetInnerText(const String& l_Value) {
  if (Node.type() != pugi::node_element) return;
  // Handles on the removed children become invalid, as with any removed element.
  ForgetChildren();
  Node.remove_children();
  Node.append_child(pugi::node_pcdata).set_value(StringToUtf8(EscapeHtmlText(l_Value)).c_str());
}

String TXmlNode::AsText() const {
  if (!Node) return String();
  return Utf8ToString(NodeToUtf8(Node));
}

bool TXmlNode::Exists(StringView l_Field) const { return Node && Node.attribute(FieldName(l_Field).c_str()); }

void TXmlNode::ForgetChildren() const {
  child_index_ = -1;
  child_node_ = child_parent_ = pugi::xml_node();
  count_ = -1;
  count_parent_ = count_first_ = count_last_ = pugi::xml_node();
}

int TXmlNode::Count() const {
  if (count_ >= 0 && count_parent_ == Node && count_first_ == Node.first_child() &&
      count_last_ == Node.last_child()) {
    return count_;
  }
  int count = 0;
  for (pugi::xml_node child = Node.first_child(); child; child = child.next_sibling()) ++count;
  count_ = count;
  count_parent_ = Node;
  count_first_ = Node.first_child();
  count_last_ = Node.last_child();
  return count;
}

std::unique_ptr<TXmlNode> TXmlNode::GetNode(int l_Index) const {
  pugi::xml_node child;
  if (l_Index >= 0 && Node) {
    int index = 0;
    if (child_index_ >= 0 && child_index_ <= l_Index && child_parent_ == Node) {
      // Children are only ever appended, so the remembered one keeps its index.
      child = child_node_;
      index = child_index_;
    } else {
      child = Node.first_child();
    }
    for (; index < l_Index && child; ++index) child = child.next_sibling();
    if (child) {
      child_parent_ = Node;
      child_node_ = child;
      child_index_ = l_Index;
    }
  }
  return std::make_unique<TXmlNode>(child, CaseInsensitive, IsBase64);
}

std::unique_ptr<TXmlNode> TXmlNode::AddNode(const String& l_Name) {
  pugi::xml_node child;
  const std::string name = StringToUtf8(CaseInsensitive ? UpperCase(l_Name) : l_Name);
  if (Node.type() == pugi::node_element && IsXmlName(name)) child = Node.append_child(name.c_str());
  return std::make_unique<TXmlNode>(child, CaseInsensitive, IsBase64);
}

// ---------------------------------------------------------------------------------------------
// TXML
// ---------------------------------------------------------------------------------------------

TXML::TXML(const String& l_Title, const String& l_Version, bool l_CaseInsensitive, const String& l_Encoding) {
  pugi::xml_node root = xml.append_child("ROOT");
  SetPlainValue(root.append_attribute("title"), l_Title);
  SetPlainValue(root.append_attribute("version"), l_Version);
  pugi::xml_node options = root.append_child("XMLOPTIONS");
  options.append_attribute("version").set_value("1");
  SetCodedValue(options.append_attribute("encoding"), l_Encoding, false);
  options.append_attribute("casesensitive").set_value(l_CaseInsensitive ? "0" : "1");
  BuildVersion = 1;
  CaseInsensitive = l_CaseInsensitive;
  Encoding = l_Encoding;
  IsBase64 = SameTextTrim(l_Encoding, u"base64");
  RootNode = xml.child("ROOT");
}

TXML::~TXML() = default;

std::unique_ptr<TXML> TXML::Create(const String& l_xmltext, int l_CaseInsensitive) {
  const String text = (!l_xmltext.empty() && l_xmltext[0] != u'<') ? SafeBase64Decode(l_xmltext) : l_xmltext;
  return CreateFromUtf8(StringToUtf8(text), l_CaseInsensitive);
}

std::unique_ptr<TXML> TXML::CreateFromUtf8(std::string_view l_Utf8, int l_CaseInsensitive) {
  std::unique_ptr<TXML> doc(new TXML());
  if (!l_Utf8.empty()) {
    const pugi::xml_parse_result result =
        doc->xml.load_buffer(l_Utf8.data(), l_Utf8.size(), kParseFlags, pugi::encoding_utf8);
    if (!result) return nullptr;
    // No document type declarations: nothing may define entities or point at outside files.
    for (pugi::xml_node child = doc->xml.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_doctype) return nullptr;
    }
    // Read once more without references only when the text holds such a reference at all.
    doc->RefersToNoCharacter = HoldsReferenceToNoCharacter(l_Utf8) && ReadsReferenceToNoCharacter(l_Utf8);
  }
  doc->RootNode = doc->xml.first_child();
  doc->TakeOptions(l_CaseInsensitive);
  return doc;
}

std::unique_ptr<TXML> TXML::CreateView(pugi::xml_node l_Root, int l_CaseInsensitive) {
  std::unique_ptr<TXML> doc(new TXML());
  doc->RootNode = l_Root;
  doc->TakeOptions(l_CaseInsensitive);
  return doc;
}

void TXML::TakeOptions(int l_CaseInsensitive) {
  BuildVersion = 0;
  pugi::xml_node options =
      RootNode.type() == pugi::node_element ? RootNode.child("XMLOPTIONS") : pugi::xml_node();
  if (options) {
    const pugi::xml_attribute casesensitive = options.attribute("casesensitive");
    if (l_CaseInsensitive == -1) {
      CaseInsensitive = false;
    } else if (l_CaseInsensitive == 1) {
      CaseInsensitive = true;
    } else {
      CaseInsensitive = casesensitive && std::string_view(casesensitive.value()) == "0";
    }
    Encoding = Utf8ToString(options.attribute("encoding").value());
    BuildVersion = StrToIntSafe(Utf8ToString(options.attribute("version").value()));
    IsBase64 = SameTextTrim(Encoding, u"base64");
  } else {
    CaseInsensitive = l_CaseInsensitive == 1;
  }
}

bool TXML::ValuesAreUtf8() const {
  if (RefersToNoCharacter) return false;
  const pugi::xml_node top = RootNode.type() == pugi::node_element ? RootNode : pugi::xml_node(xml);
  const pugi::xml_node options = IsBase64 ? top.child("XMLOPTIONS") : pugi::xml_node();
  // In document order without recursion: a deeply nested document must not exhaust the stack.
  for (pugi::xml_node node = top; node;) {
    const bool coded = IsBase64 && node != top && node != options;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      if (!ValueIsUtf8(a.value())) return false;
      char room[kShortValue];
      std::string long_value;
      if (coded && !IsValidUtf8(DecodedValue(a.value(), room, long_value))) return false;
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    node = node == top ? pugi::xml_node() : node.next_sibling();
  }
  return true;
}

std::unique_ptr<TXML> TXML::Create(const String& l_Title, const String& l_Version, bool l_CaseInsensitive,
                                   const String& l_Encoding) {
  return std::make_unique<TXML>(l_Title, l_Version, l_CaseInsensitive, l_Encoding);
}

std::unique_ptr<TXmlNode> TXML::MakeHandle(pugi::xml_node l_Node) const {
  return std::make_unique<TXmlNode>(l_Node, CaseInsensitive, IsBase64);
}

pugi::xml_node TXML::FindPath(StringView l_path) const {
  if (!RootNode) return {};
  // The usual path is ASCII: upper-cased unit by unit straight into bytes, without a wide copy.
  std::string path(l_path.size(), '\0');
  for (size_t i = 0; i < l_path.size(); ++i) {
    const char16_t c = l_path[i];
    if (c >= 0x80) {
      path = CaseInsensitive ? StringToUtf8(UpperCase(String(l_path))) : StringToUtf8(l_path);
      break;
    }
    path[i] = static_cast<char>(CaseInsensitive && c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c);
  }
  // Each name is cut off in place at its "/".
  const size_t size = path.size();
  pugi::xml_node node = RootNode;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = size;
    path[slash] = '\0';
    if (path[start] == '\0') return {};
    node = node.child(path.c_str() + start);
    if (!node) return {};
    if (slash == size) return node;
    start = slash + 1;
  }
}

void TXML::ActiveNodeFree() { ActiveNode.reset(); }

bool TXML::GetNode(StringView l_path) {
  const pugi::xml_node node = FindPath(l_path);
  if (!node) return false;
  ActiveNode = MakeHandle(node);
  return true;
}

bool TXML::GetNode(StringView l_path, std::unique_ptr<TXmlNode>& l_Node, bool l_SetToActiveNode) {
  const pugi::xml_node node = FindPath(l_path);
  if (!node) return false;
  l_Node = MakeHandle(node);
  if (l_SetToActiveNode) ActiveNode = MakeHandle(node);
  return true;
}

std::unique_ptr<TXmlNode> TXML::GetNodeDirect(StringView l_path) const {
  const pugi::xml_node node = FindPath(l_path);
  return node ? MakeHandle(node) : nullptr;
}

bool TXML::AddNode(const String& l_Name) {
  ActiveNode.reset();
  std::unique_ptr<TXmlNode> node;
  if (!AddNode(l_Name, node)) return false;
  ActiveNode = std::move(node);
  return true;
}

bool TXML::AddNode(const String& l_Name, std::unique_ptr<TXmlNode>& l_Node) {
  const std::string name = StringToUtf8(CaseInsensitive ? UpperCase(l_Name) : l_Name);
  pugi::xml_node parent = xml.document_element();
  if (!parent || !IsXmlName(name)) return false;
  l_Node = MakeHandle(parent.append_child(name.c_str()));
  return true;
}

String TXML::AsText(bool l_Free, bool l_AsBase64) {
  String text;
  for (pugi::xml_node child = xml.first_child(); child; child = child.next_sibling()) {
    AppendWithCrLf(text, NodeToUtf8(child));
    text.append(u"\r\n");
  }
  if (l_Free) {
    ActiveNode.reset();
    RootNode = pugi::xml_node();
    xml.reset();
  }
  return l_AsBase64 ? SafeBase64Encode(text) : text;
}

class TXmlBase64Stream::Writer : public Base64TextWriter {
 public:
  using Base64TextWriter::Base64TextWriter;
};

TXmlBase64Stream::TXmlBase64Stream(TXML& l_Doc, pugi::xml_node l_Hole)
    : doc_(l_Doc), hole_(l_Hole), writer_(std::make_unique<Writer>(Out)) {}

TXmlBase64Stream::~TXmlBase64Stream() = default;

void TXmlBase64Stream::Start() {
  started_ = true;
  top_ = hole_;
  while (top_.parent() && top_.parent() != doc_.xml) top_ = top_.parent();
  for (pugi::xml_node child = doc_.xml.first_child(); child && child != top_; child = child.next_sibling()) {
    child.print(*writer_, "", kWriteFlags, pugi::encoding_utf8);
    writer_->EndText();
  }
  // The node is printed with a marker element alone in the hole and cut at the marker. Names
  // never occur in values, which are escaped, so the first such tag is the marker. Elements
  // already in the hole wait outside the printed node meanwhile.
  static constexpr char kMarker[] = "NEBIX-STREAM-HOLE";
  pugi::xml_node parking = doc_.xml.append_child(kMarker);
  while (hole_.first_child()) parking.append_move(hole_.first_child());
  pugi::xml_node marker = hole_.append_child(kMarker);
  const std::string text = NodeToUtf8(top_);
  hole_.remove_child(marker);
  while (parking.first_child()) hole_.append_move(parking.first_child());
  doc_.xml.remove_child(parking);
  const size_t at = text.find(std::string("<") + kMarker);
  const size_t end = at == std::string::npos ? at : text.find('>', at);
  if (end == std::string::npos) {
    suffix_.clear();
    writer_->write(text.data(), text.size());
    return;
  }
  writer_->write(text.data(), at);
  suffix_ = text.substr(end + 1);
}

void TXmlBase64Stream::Append(pugi::xml_node l_Node) {
  if (!started_) Start();
  l_Node.print(*writer_, "", kWriteFlags, pugi::encoding_utf8);
  hole_.remove_child(l_Node);
}

void TXmlBase64Stream::Finish() {
  if (!started_) {
    Out += doc_.AsBase64Bytes(false);
    return;
  }
  writer_->write(suffix_.data(), suffix_.size());
  writer_->EndText();
  for (pugi::xml_node child = top_.next_sibling(); child; child = child.next_sibling()) {
    child.print(*writer_, "", kWriteFlags, pugi::encoding_utf8);
    writer_->EndText();
  }
  writer_->Finish();
}

std::string TXML::AsBase64Bytes(bool l_Free) {
  std::string out;
  Base64TextWriter writer(out);
  for (pugi::xml_node child = xml.first_child(); child; child = child.next_sibling()) {
    child.print(writer, "", kWriteFlags, pugi::encoding_utf8);
    writer.EndText();
  }
  writer.Finish();
  if (l_Free) {
    ActiveNode.reset();
    RootNode = pugi::xml_node();
    xml.reset();
  }
  return out;
}

String TXML::GetNodeText(StringView l_path, StringView l_Field, const String& l_Default,
                         bool l_SetToActiveNode) {
  std::unique_ptr<TXmlNode> node;
  if (!GetNode(l_path, node, l_SetToActiveNode)) return l_Default;
  return node->GetText(l_Field, l_Default);
}

int64_t TXML::GetNodeInt(StringView l_path, StringView l_Field, int64_t l_Default, bool l_SetToActiveNode) {
  std::unique_ptr<TXmlNode> node;
  if (!GetNode(l_path, node, l_SetToActiveNode)) return l_Default;
  return node->GetInt(l_Field, l_Default);
}

bool TXML::GetNodeBool(StringView l_path, StringView l_Field, bool l_Default, bool l_SetToActiveNode) {
  std::unique_ptr<TXmlNode> node;
  if (!GetNode(l_path, node, l_SetToActiveNode)) return l_Default;
  return StrIsTrue(node->GetText(l_Field, BoolToJN(l_Default)));
}

double TXML::GetNodeFloat_(StringView l_path, StringView l_Field, double l_Default, bool l_SetToActiveNode) {
  std::unique_ptr<TXmlNode> node;
  if (!GetNode(l_path, node, l_SetToActiveNode)) return l_Default;
  return node->GetFloat_(l_Field, l_Default);
}

}  // namespace nebix
