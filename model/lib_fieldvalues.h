// Field-value routines that the native, file-folder and web engines share word for word: the value
// words with which SetValue stores a text in a field's own type, the sort key of an order text,
// filling a "[Field]" template, and the locale parses behind them. They work on any record class
// through its own typed readers and writers (templates below), so each engine keeps its storage.
// Depends on foundation/ (texts, numbers, dates) and the model's table definitions.
#pragma once

#include <cstdint>

#include "foundation/lib_base.h"
#include "foundation/lib_string.h"
#include "model/lib_nebixpublic.h"
#include "model/lib_textrules.h"

namespace nebix {

// Locale parses that tell a failure apart from a value. A time alone is read behind a date
// written in the same format, and the date dropped.
bool ParseLocaleDate(const String& l_Text, double& l_Out);
bool ParseLocaleDateTime(const String& l_Text, double& l_Out);
bool ParseLocaleTime(const String& l_Text, double& l_Out);

// A yes or no word of a Boolean field, trimmed and upper-cased: "WAHR", "J", "JA", "1", "-1", "Y",
// "YES", "TRUE" and "X" (a ticked box) for yes, "FALSCH", "N", "NEIN", "0", "NO", "FALSE" for no;
// false for any other text.
bool ReadYesNoWord(const String& l_Text, bool& l_Value);

// What a text becomes in a field of a type code: the typed value when the type accepts the
// text, else the text itself.
struct TValueWord {
  enum Kind { kText, kInt, kFloat, kTime, kDate, kDateTime, kBool };
  Kind What = kText;
  int32_t Int = 0;
  double Number = 0;
  bool Bool = false;
};
TValueWord ReadValueWord(int32_t l_VarType, const String& l_Value);

// SetValue of every engine: the text stored through the object's typed writer of the field's
// type (GetType), or through SetText. Always true.
template <class TObject>
bool StoreValueWord(TObject& l_Object, const String& l_FieldName, const String& l_Value) {
  const TValueWord word = ReadValueWord(l_Object.GetType(l_FieldName), l_Value);
  switch (word.What) {
    case TValueWord::kInt:
      l_Object.SetInt(l_FieldName, word.Int);
      break;
    case TValueWord::kFloat:
      l_Object.SetFloat(l_FieldName, word.Number);
      break;
    case TValueWord::kTime:
      l_Object.SetTime(l_FieldName, word.Number);
      break;
    case TValueWord::kDate:
      l_Object.SetDate(l_FieldName, word.Number);
      break;
    case TValueWord::kDateTime:
      l_Object.SetDateTime(l_FieldName, word.Number);
      break;
    case TValueWord::kBool:
      l_Object.SetBool(l_FieldName, word.Bool);
      break;
    case TValueWord::kText:
      l_Object.SetText(l_FieldName, l_Value);
      break;
  }
  return true;
}

// A text of day.month.year form (10 characters, "." at 3 and 6) as year, month and day digits;
// any other text unchanged.
String SortableDateText(const String& l_Text);

// The sort key of an order text whose parts are separated by l_Separator: per part a piece and a
// blank. "name:I" reads GetInt right-aligned in 14 characters, "name:F" GetFloat with 3 decimals,
// any other part GetText as a clause compares it (cut at NUL, blanks at its ends dropped; dates
// reordered). An empty order gives an empty key.
template <class TObject>
String BuildSortValue(const TObject& l_Object, const String& l_Order, char16_t l_Separator) {
  String result;
  if (l_Order.empty()) return result;
  size_t from = 0;
  for (;;) {
    const size_t sep = l_Order.find(l_Separator, from);
    const String part = l_Order.substr(from, sep == String::npos ? String::npos : sep - from);
    const bool isInt = part.size() >= 2 && part.compare(part.size() - 2, 2, u":I") == 0;
    const bool isFloat = part.size() >= 2 && part.compare(part.size() - 2, 2, u":F") == 0;
    if (isInt) {
      result += FormatFloatWidth(l_Object.GetInt(part.substr(0, part.size() - 2), 0), 0, 14, false);
    } else if (isFloat) {
      result += FormatFloatWidth(l_Object.GetFloat(part.substr(0, part.size() - 2), 0), 3, 14, false);
    } else {
      result += SortableDateText(String(TrimAtNullView(l_Object.GetText(part, String()))));
    }
    result += u" ";
    if (sep == String::npos) break;
    from = sep + 1;
  }
  return result;
}

// ChangeAttributes of every engine: each "[" field name "]" of the object's table, case ignored,
// replaced by GetText of the field, field by field in table order.
template <class TObject>
String FillAttributes(const TObject& l_Object, const String& l_Template) {
  String result = l_Template;
  if (const TdbeTableDef* def = l_Object.GetTableDef()) {
    for (const TdbeTableField& field : def->Fields) {
      result = StrReplaceAll(result, u"[" + field.Name + u"]", l_Object.GetText(field.Name, String()), false);
    }
  }
  return result;
}

}  // namespace nebix
