// Small shared model routines: the name alphabet check, field type guessing, double-quoting, the
// "//" type list of a scan by id, date literals rewritten for SQL engines, scrambled XML files, and
// the file-lock record. Depends on foundation/ (lib_string, lib_string_codec, lib_xml, lib_os).
#include "model/lib_nebixpublic.h"

#include <chrono>
#include <cmath>

#include "foundation/lib_base.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"

namespace nebix {

namespace {

// True when l_Text reads as a number with "." as its decimal separator (the system's own
// separator does not count here).
bool ReadDotNumber(const String& l_Text, double& l_Value) {
  if (Trim(l_Text).empty() || l_Text.find(u',') != String::npos) return false;
  l_Value = StrToFloatDot(l_Text, std::nan(""));
  return !std::isnan(l_Value);
}

// Two digits or four digits of a date text as a number; -1 when any is not a digit.
int DigitsAt(const String& l_Text, size_t l_Pos, size_t l_Count) {
  int l_Value = 0;
  for (size_t i = l_Pos; i < l_Pos + l_Count; ++i) {
    if (l_Text[i] < u'0' || l_Text[i] > u'9') return -1;
    l_Value = l_Value * 10 + (l_Text[i] - u'0');
  }
  return l_Value;
}

// The day number (days since 30 December 1899) of "dd.mm.yyyy" or "yyyy-mm-dd" as decimal text;
// "0.0" for a date that does not exist.
String DateLiteralToDays(const String& l_Text, bool l_DayFirst) {
  const int l_Day = l_DayFirst ? DigitsAt(l_Text, 0, 2) : DigitsAt(l_Text, 8, 2);
  const int l_Month = l_DayFirst ? DigitsAt(l_Text, 3, 2) : DigitsAt(l_Text, 5, 2);
  const int l_Year = l_DayFirst ? DigitsAt(l_Text, 6, 4) : DigitsAt(l_Text, 0, 4);
  using namespace std::chrono;
  const year_month_day l_Date{year{l_Year}, month{static_cast<unsigned>(l_Month)},
                              day{static_cast<unsigned>(l_Day)}};
  if (l_Day < 1 || l_Month < 1 || l_Year < 1 || !l_Date.ok()) return u"0.0";
  const year_month_day l_Epoch{year{1899}, December, day{30}};
  return IntToStrSafe((sys_days{l_Date} - sys_days{l_Epoch}).count());
}

// The SQL form of the inner text of a "#...#" literal; l_Converted tells whether it changed,
// l_Read whether it was a date or day number (a date that does not exist becomes "0.0").
String ConvertDateLiteral(const String& l_Inner, bool& l_Converted, bool& l_Read) {
  l_Converted = l_Read = true;
  double l_Number = 0;
  if (ReadDotNumber(l_Inner, l_Number) && l_Number > -0.001) return FloatToStrDot(LocalToUtc(l_Number));
  const bool l_DayFirst = l_Inner.size() == 10 && l_Inner[2] == u'.';
  if (l_DayFirst || (l_Inner.size() == 10 && l_Inner[4] == u'-')) {
    String l_Days = DateLiteralToDays(l_Inner, l_DayFirst);
    l_Read = l_Days != u"0.0";
    return l_Days;
  }
  l_Converted = l_Read = false;
  return l_Inner;
}

}  // namespace

bool ContainsOnlyChars(const String& l_Text, const String& l_Chars) {
  return l_Text.find_first_not_of(l_Chars) == String::npos;
}

int32_t GuessNumericVarType(const String& l_Value) {
  if (IsInt64Str(l_Value)) return kVarTypeInteger;
  if (IsDecimalStr(l_Value)) return kVarTypeFloat;
  return kVarTypeVarchar;
}

int32_t GuessVarType(const String& l_Value) {
  const int32_t l_Type = GuessNumericVarType(l_Value);
  if (l_Type != kVarTypeVarchar) return l_Type;
  const String l_Word = UpperTrim(l_Value);
  if (l_Word == u"TRUE" || l_Word == u"FALSE" || l_Word == u"J" || l_Word == u"N" || l_Word == u"Y") {
    return kVarTypeBoolean;
  }
  return kVarTypeVarchar;
}

String DoubleQuotedStr(const String& l_Text) {
  String l_Result;
  l_Result.reserve(l_Text.size() + 2);
  l_Result += u'"';
  for (char16_t c : l_Text) {
    if (c == u'"') l_Result += u'"';
    l_Result += c;
  }
  l_Result += u'"';
  return l_Result;
}

String TypesFromObjectIDs(const String& l_Types, TStringList& l_IDs) {
  if (l_Types != u"//" || l_IDs.empty()) return l_Types;
  String l_Result = u"/";
  TStringList l_Ids;
  l_Ids.reserve(l_IDs.size());
  for (const String& l_Entry : l_IDs) {
    const size_t l_At = l_Entry.find(u'@');
    if (l_At == String::npos) return l_Types;
    const String l_Type = TrimAtNull(l_Entry.substr(l_At + 1));
    if (l_Type.empty()) return l_Types;
    l_Ids.push_back(TrimAtNull(l_Entry.substr(0, l_At)));
    const String l_Item = u"/" + l_Type + u"/";
    if (l_Result.find(l_Item) == String::npos) {
      l_Result += l_Type;
      l_Result += u'/';
    }
  }
  l_IDs = std::move(l_Ids);
  return l_Result;
}

TObjectIdFilter::TObjectIdFilter(const TStringList& l_Entries) {
  for (const String& entry : l_Entries) {
    const size_t at = entry.find(u'@');
    const String id = UpperTrim(entry.substr(0, at));
    if (at == String::npos) {
      if (id.empty()) continue;
      Bare = true;
      Entries.insert(id);
      continue;
    }
    const String type = Trim(entry.substr(at + 1));
    if (id.empty() || type.empty()) continue;
    Entries.insert(id + u"@" + UpperCase(type));
    bool known = false;
    for (const String& t : Types) known = known || SameTextTrim(t, type);
    if (!known) Types.push_back(type);
  }
}

String TObjectIdFilter::ScanTypes(const String& l_Types) const {
  if (Entries.empty()) return l_Types;
  String types = l_Types;
  if (types == u"//") {
    if (Bare) return types;
    types = u"/";
  }
  const String framed = UpperCase(types);
  for (const String& type : Types) {
    if (framed.find(u"/" + UpperCase(type) + u"/") == String::npos) types += type + u"/";
  }
  return types;
}

bool TObjectIdFilter::Names(const String& l_ID, const String& l_Type) const {
  const String id = UpperTrim(l_ID);
  return Entries.count(id) > 0 || Entries.count(id + u"@" + UpperTrim(l_Type)) > 0;
}

String WhereDatesToSql(const String& l_Where, char16_t l_Quote, bool* l_AllRead) {
  if (l_AllRead != nullptr) *l_AllRead = true;
  if (l_Where.empty()) return l_Where;
  const String l_Doubled(2, l_Quote);
  const String l_Masked = StrReplaceAll(l_Where, l_Doubled, String(2, u'\0'), true);
  String l_Result;
  l_Result.reserve(l_Masked.size() + 16);
  bool l_InQuotes = false;
  size_t i = 0;
  while (i < l_Masked.size()) {
    const char16_t c = l_Masked[i];
    if (c == l_Quote) {
      l_InQuotes = !l_InQuotes;
    } else if (c == u'[' && !l_InQuotes && l_Masked.find(u']', i) != String::npos) {
      // A "#" inside a bracketed name belongs to the name.
      const size_t l_Close = l_Masked.find(u']', i);
      l_Result.append(l_Masked, i, l_Close - i + 1);
      i = l_Close + 1;
      continue;
    } else if (c == u'#' && !l_InQuotes) {
      // A literal without its closing "#" runs to the end of the text.
      const size_t l_Close = l_Masked.find(u'#', i + 1);
      const size_t l_End = l_Close == String::npos ? l_Masked.size() : l_Close;
      bool l_Converted = false, l_Read = false;
      const String l_Value = ConvertDateLiteral(l_Masked.substr(i + 1, l_End - i - 1), l_Converted, l_Read);
      if (l_AllRead != nullptr && (l_Close == String::npos || !l_Read)) *l_AllRead = false;
      if (l_Converted) l_Result += l_Quote;
      l_Result += l_Value;
      if (l_Converted) l_Result += l_Quote;
      i = l_Close == String::npos ? l_Masked.size() : l_Close + 1;
      continue;
    }
    l_Result += c;
    ++i;
  }
  return StrReplaceAll(l_Result, String(2, u'\0'), l_Doubled, true);
}

bool LoadScrambledXml(const String& l_FileName, std::unique_ptr<TXML>& l_Xml) {
  if (!FindFileExists(l_FileName)) return false;
  l_Xml.reset();
  try {
    const String l_Text = UncryptText(LoadTextFile(l_FileName), String());
    l_Xml = TXML::Create(l_Text, -1);
    // An empty or unreadable file gives a document without root, which is no document.
    if (l_Xml == nullptr || !l_Xml->RootNode) {
      l_Xml.reset();
      return false;
    }
    return true;
  } catch (...) {
    l_Xml.reset();
    return false;
  }
}

bool TNebixFileLocking::Locked(const String& l_Device, const String& l_User, const String& l_AppUser) const {
  if (!Exists) return false;
  if (!l_Device.empty() && !SameTextTrim(l_Device, Device)) return false;
  if (!l_User.empty() && !SameTextTrim(l_User, Username)) return false;
  if (!l_AppUser.empty() && !SameTextTrim(l_AppUser, AppUserName)) return false;
  return true;
}

bool TNebixFileLocking::LockedBySelf(const String& l_AppUser) const {
  if (!Exists) return false;
  if (!SameTextTrim(Device, GetLocalComputerName())) return false;
  if (!SameTextTrim(Username, GetWindowsUserName())) return false;
  return l_AppUser.empty() || SameTextTrim(l_AppUser, AppUserName);
}

}  // namespace nebix
