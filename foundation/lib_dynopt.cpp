// Option strings: builders and getters of NAME=value items on one line. Every lookup first turns
// the blanks that separate items (those outside double quotes) into TABs, so that an item always
// stands between two TABs and blanks inside quoted values never cut them.
// Depends on lib_string (case, quotes, Boolean words, number texts).
#include "foundation/lib_dynopt.h"

#include "foundation/lib_string.h"

namespace nebix {

namespace {

constexpr char16_t kTab = u'\t';
constexpr char16_t kQuote = u'"';

// The options with a blank at both ends and every blank outside double quotes turned into a TAB.
String SeparateItems(const String& l_Options) {
  String result;
  result.reserve(l_Options.size() + 2);
  result += u' ';
  result += l_Options;
  result += u' ';
  bool inside = false;
  for (char16_t& c : result) {
    if (c == kQuote) {
      inside = !inside;
    } else if (c == u' ' && !inside) {
      c = kTab;
    }
  }
  return result;
}

// TAB, the upper-cased name and "=": how a valued item starts in the separated text.
String ItemHead(const String& l_Name) { return String(1, kTab) + UpperCase(l_Name) + u"="; }

}  // namespace

String DynOptText(const String& l_Name, const String& l_Value) {
  return l_Name + u"=\"" + StrReplaceAll(l_Value, u"\"", u"'", true) + u"\" ";
}

String DynOptInt(const String& l_Name, int32_t l_Value) {
  return l_Name + u"=" + IntToStrSafe(l_Value) + u" ";
}

String DynOptBool(const String& l_Name, bool l_Value) { return l_Name + u"=" + BoolToJN(l_Value) + u" "; }

String DynOptFloat(const String& l_Name, double l_Value) {
  return l_Name + u"=" + FloatToStrDot(l_Value) + u" ";
}

bool DynOptExists(const String& l_Options, const String& l_Name) {
  return SeparateItems(UpperCase(l_Options)).find(ItemHead(l_Name)) != String::npos;
}

bool DynOptHasFlag(const String& l_Options, const String& l_Word) {
  const String word = String(1, kTab) + UpperCase(l_Word) + String(1, kTab);
  return SeparateItems(UpperCase(l_Options)).find(word) != String::npos;
}

String DynOptGetValue(const String& l_Options, const String& l_Name, const TDynOptDefault& l_Default) {
  if (const String* text = std::get_if<String>(&l_Default)) {
    if (!DynOptExists(l_Options, l_Name)) return *text;
  } else if (!DynOptExists(l_Options, l_Name)) {
    if (const int64_t* number = std::get_if<int64_t>(&l_Default)) return IntToStrSafe(*number);
    return FloatToStrSafe(std::get<double>(l_Default));
  }
  // UpperCase keeps every length, so a position in the upper-cased text is one in the original.
  const String separated = SeparateItems(l_Options);
  const String head = ItemHead(l_Name);
  const size_t at = UpperCase(separated).find(head);
  if (at == String::npos) return String();  // cannot happen after DynOptExists
  const size_t start = at + head.size();
  size_t end = separated.find(kTab, start);
  // After an unclosed quote no TAB follows; the value ends before the blank added at the end.
  if (end == String::npos) end = separated.size() - 1;
  return StripDoubleQuotes(separated.substr(start, end - start));
}

String DynOptGetText(const String& l_Options, const String& l_Name, const String& l_Default) {
  String value = DynOptGetValue(l_Options, l_Name, l_Default);
  value = StrReplaceAll(value, u"[CR]", u"\r", true);
  value = StrReplaceAll(value, u"[LF]", u"\n", true);
  value = StrReplaceAll(value, u"[']", u"\"", true);
  return StrReplaceAll(value, u"[TAB]", u"\t", true);
}

int32_t DynOptGetInt(const String& l_Options, const String& l_Name, int32_t l_Default) {
  if (!DynOptExists(l_Options, l_Name)) return l_Default;
  return StrToIntSafe(DynOptGetValue(l_Options, l_Name, String()));
}

bool DynOptGetBool(const String& l_Options, const String& l_Name, bool l_Default) {
  return StrIsTrue(DynOptGetValue(l_Options, l_Name, String(l_Default ? u"1" : u"0")));
}

// An absent item gives the caller's default unchanged rather than its 15-digit text read back.
double DynOptGetFloat(const String& l_Options, const String& l_Name, double l_Default) {
  if (!DynOptExists(l_Options, l_Name)) return l_Default;
  return StrToFloatSafe(DynOptGetValue(l_Options, l_Name, String()), 0);
}

double DynOptGetFloatDot(const String& l_Options, const String& l_Name, double l_Default) {
  if (!DynOptExists(l_Options, l_Name)) return l_Default;
  return StrToFloatDot(DynOptGetValue(l_Options, l_Name, String()), 0);
}

}  // namespace nebix
