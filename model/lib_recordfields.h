// Field access that the SQLite and cloud engines share: the name forms of a field ("!" for the edit
// value, ".key" for one line of a multi-line text, "ObjectType"), the typed readers with their
// conversions, the sort key, the dump form, and the typed writers with the changed flag that
// decides what an update writes. TRecordFields works on a record class that has a loaded (Fields)
// and an edit (Fields_) array of typed entries (DataStr, DataInt, DataFloat, HasData), its table
// definition (GetTableDef) and its type name (GetObjectType); a slot rule says where an entry keeps
// the text of a field (TSharedTextSlot: always DataStr; TBinaryTextSlot: DataBin for the binary
// family). Depends on foundation/ (texts, numbers, dates, debug log) and the model's table
// definitions.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_string.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_nebixpublic.h"

namespace nebix {

// A field name in the system's forms: "!" before it reads the edit value, "." with a key after it
// one line of a multi-line text (the key upper-cased and trimmed).
struct TFieldNameForm {
  String Name;  // without "!" and key
  String Key;
  bool Edit = false;
  bool HasKey = false;
};
TFieldNameForm SplitFieldName(const String& l_FeldName);

// The type code of a field of the definition; 0 without a definition or field.
int32_t FieldTypeOf(const TdbeTableDef* l_Def, const String& l_FeldName);

// SetObjectID of every engine's record: the id and its ObjectID field. Always "".
template <class TObject>
String AssignObjectID(TObject& l_Object, const String& l_ObjectID) {
  l_Object.ObjectID = l_ObjectID;
  l_Object.SetText(u"ObjectID", l_ObjectID);
  return String();
}

// The value of the first line of l_Text that starts with the key and a tab or "="; false when none.
bool FieldKeyLookup(const String& l_Text, const String& l_Key, String& l_Result);
// A field's text read as a number: l_Default when it is none.
double FieldTextToFloat(const String& l_Text, double l_Default);
int64_t FieldTextToInt(const String& l_Text, int64_t l_Default);
// A whole number of the 64-bit range: blanks, sign, decimal digits, or hex digits after "$",
// "x" or "0x"; nothing after the digits.
bool ParseWholeNumber(const String& l_Text, int64_t& l_Value);
// A whole number of 64 bits read from its text with every digit: ParseWholeNumber's forms, or
// decimal digits with a fraction of zeros only after "." or the system's separator ("12.00");
// false for any other text (another fraction, an exponent, a number beyond 64 bits).
bool ReadWholeText(const String& l_Text, int64_t& l_Value);
// A text for a time, date or date-time field (type code) as the field holds it: the empty text as
// 0; a number the field keeps as it is (a time under one day, a whole day number of 32 bits written
// in decimal, any date-time); a time, date or date-time (a date with an optional time) of the
// system's short form. False for any other text, which the field cannot hold as written.
bool ReadTimeFieldText(int32_t l_VarType, const String& l_Text, double& l_Value);
// A text for a float field: the system's number format first; a number written with "." reads the
// same whatever the regional decimal separator, so "5.5" is never stored as 0.
bool ReadFloatFieldText(const String& l_Text, double& l_Value);
// A number written plainly (a sign, digits, one "." or the system's separator, no exponent) with
// more significant digits than a double keeps (16 or more): true, and the number with "." as its
// separator in l_Digits, which a value passed on as text keeps whole. False for any other text.
bool ReadLongDecimalText(const String& l_Text, String& l_Digits);
// The position of a field as TdbeTableDef::GetIndex finds it ("!" before and "." with a key after
// the name ignored, case ignored), without making new texts for plain ASCII names; -1 when none.
int32_t FastFieldIndex(const TdbeTableDef& l_Def, const String& l_Name);
// "ObjectType", case ignored.
bool IsObjectTypeName(const String& l_Name);
// A date or time text (source type varchar) written into a date, time or date-time field becomes
// the number text of that field; any other text stays as it is.
String FieldTimeText(const String& l_Text, int32_t l_SourceType, int32_t l_TargetType);
// The debug-log warning of a value that did not convert to the field's type.
void FieldConversionWarning(const char16_t* l_Tag, const char16_t* l_What, const String& l_Type,
                            const TdbeTableField& l_Field, const String& l_Value);

// Every family's text in DataStr.
struct TSharedTextSlot {
  template <class TData>
  static auto& Of(TData& l_Data, const TdbeTableField&) {
    return l_Data.DataStr;
  }
};

// The binary family's value in DataBin, the others' text in DataStr.
struct TBinaryTextSlot {
  template <class TData>
  static auto& Of(TData& l_Data, const TdbeTableField& l_Field) {
    return l_Field.VarFam == kVarFamBinary ? l_Data.DataBin : l_Data.DataStr;
  }
};

template <class TObject, class TSlot>
struct TRecordFields {
  using TData = typename std::remove_reference_t<decltype(std::declval<TObject&>().Fields)>::value_type;

  // A field name resolved against the record.
  struct Resolved {
    const TData* Entry = nullptr;
    const TdbeTableField* Field = nullptr;
    int32_t Index = -1;
    String Key;
    bool HasKey = false;
    bool Edit = false;
    String Name;  // without "!" and key
  };

  // The name form resolved: the entry, the field, the key; false when no field.
  static bool Resolve(const TObject& l_Object, const String& l_FeldName, Resolved& l_R) {
    TFieldNameForm form = SplitFieldName(l_FeldName);
    l_R.Edit = form.Edit;
    l_R.HasKey = form.HasKey;
    l_R.Key = std::move(form.Key);
    l_R.Name = std::move(form.Name);
    const TdbeTableDef* def = l_Object.GetTableDef();
    if (def == nullptr) return false;
    l_R.Index = FastFieldIndex(*def, l_R.Name);
    if (l_R.Index < 0) return false;
    const std::vector<TData>& values = l_R.Edit ? l_Object.Fields_ : l_Object.Fields;
    if (static_cast<size_t>(l_R.Index) >= values.size()) return false;
    l_R.Field = &def->Fields[static_cast<size_t>(l_R.Index)];
    l_R.Entry = &values[static_cast<size_t>(l_R.Index)];
    return true;
  }

  // ---- readers ----

  static String GetText(const TObject& l_Object, const String& l_FeldName, const String& l_Default) {
    Resolved r;
    const bool found = Resolve(l_Object, l_FeldName, r);
    if (IsObjectTypeName(r.Name)) return l_Object.GetObjectType();
    if (!found) return l_Default;
    const TData& d = *r.Entry;
    switch (r.Field->VarType) {
      case kVarTypeDate:
        return d.DataInt > 1 ? DateToStrSafe(static_cast<TDateTime>(d.DataInt)) : String();
      case kVarTypeTime:
        return TimeToStrSafe(d.DataFloat);
      case kVarTypeDateTime:
        return d.DataFloat > 1 ? DateTimeToStrSafe(d.DataFloat, 0) : String();
      default:
        break;
    }
    String text;
    switch (r.Field->VarFam) {
      case kVarFamWhole:
        text = IntToStrSafe(d.DataInt);
        break;
      case kVarFamFraction:
        text = FloatToStrSafe(d.DataFloat);
        break;
      default:
        text = TSlot::Of(d, *r.Field);
        if (r.HasKey) {
          String value;
          return FieldKeyLookup(text, r.Key, value) ? value : l_Default;
        }
        break;
    }
    return text;
  }

  static double GetFloat(const TObject& l_Object, const String& l_FeldName, double l_Default) {
    Resolved r;
    if (!Resolve(l_Object, l_FeldName, r)) return l_Default;
    const TData& d = *r.Entry;
    switch (r.Field->VarFam) {
      case kVarFamWhole:
        return static_cast<double>(d.DataInt);
      case kVarFamFraction:
        return d.DataFloat;
      default:
        return FieldTextToFloat(KeyedText(d, r), l_Default);
    }
  }

  static int64_t GetInt(const TObject& l_Object, const String& l_FeldName, int64_t l_Default) {
    Resolved r;
    if (!Resolve(l_Object, l_FeldName, r)) return l_Default;
    const TData& d = *r.Entry;
    switch (r.Field->VarFam) {
      case kVarFamWhole:
        return d.DataInt;
      case kVarFamFraction:
        return static_cast<int64_t>(d.DataFloat);
      default:
        return FieldTextToInt(KeyedText(d, r), l_Default);
    }
  }

  static bool GetBool(const TObject& l_Object, const String& l_FeldName, bool l_Default) {
    Resolved r;
    if (!Resolve(l_Object, l_FeldName, r)) return l_Default;
    const TData& d = *r.Entry;
    switch (r.Field->VarFam) {
      case kVarFamWhole:
        return d.DataInt != 0;
      case kVarFamFraction:
        return std::nearbyint(d.DataFloat) != 0;
      default:
        return StrIsTrue(KeyedText(d, r));
    }
  }

  static TDateTime GetTime(const TObject& l_Object, const String& l_FeldName, TDateTime l_Default) {
    return TimeFraction(l_Object.GetFloat(l_FeldName, l_Default));
  }

  static int32_t GetIntTime(const TObject& l_Object, const String& l_FeldName, int32_t l_Default) {
    return UtcToLocalMinutes(static_cast<int32_t>(l_Object.GetInt(l_FeldName, l_Default)));
  }

  static TDateTime GetDateTime(const TObject& l_Object, const String& l_FeldName, TDateTime l_Default) {
    const double value = l_Object.GetFloat(l_FeldName, l_Default);
    return value == 0 ? l_Default : value;
  }

  // The sort key of a "/" separated order: "name:I" right-aligned whole numbers, "name:F" three
  // decimals, other parts their text (day.month.year dates reordered); a blank after each part.
  static String GetSortValue(const TObject& l_Object, const String& l_FeldName) {
    String key;
    String rest = l_FeldName;
    while (!rest.empty()) {
      const String part = CutToken(u"/", rest);
      const size_t n = part.size();
      if (n >= 2 && part.compare(n - 2, 2, u":I") == 0) {
        key += FormatFloatTrim(static_cast<double>(l_Object.GetInt(part.substr(0, n - 2), 0)), 0, 14, false);
      } else if (n >= 2 && part.compare(n - 2, 2, u":F") == 0) {
        key += FormatFloatTrim(l_Object.GetFloat(part.substr(0, n - 2), 0), 3, 14, false);
      } else {
        String text = l_Object.GetText(part, String());
        if (text.size() == 10 && text[2] == u'.' && text[5] == u'.')
          text = text.substr(6, 4) + text.substr(3, 2) + text.substr(0, 2);
        key += text;
      }
      key += u' ';
    }
    return key;
  }

  // "[type]value", hex-escaped, of the loaded value whatever the name form.
  static String GetDumpField(const TObject& l_Object, const String& l_FeldName, const String& l_Default) {
    const TdbeTableDef* def = l_Object.GetTableDef();
    if (def == nullptr || def->GetIndex(l_FeldName) < 0) return u"[4]" + l_Default;
    const size_t index = static_cast<size_t>(def->GetIndex(l_FeldName));
    if (index >= l_Object.Fields.size()) return u"[4]" + l_Default;
    const TData& d = l_Object.Fields[index];
    const TdbeTableField& field = def->Fields[index];
    const int32_t type = field.VarType;
    String text;
    switch (type) {
      case kVarTypeInteger:
      case kVarTypeBoolean:
        text = u"[" + IntToStrSafe(type) + u"]" + IntToStrSafe(d.DataInt);
        break;
      case kVarTypeFloat:
      case kVarTypeDecimal:
        text = u"[3]" + FloatToStrDot(d.DataFloat);
        break;
      case kVarTypeTime:
      case kVarTypeDateTime:
        text = u"[" + IntToStrSafe(type) + u"]" + FloatToStrDot(d.DataFloat);
        break;
      case kVarTypeDate:
        text = u"[6]" + IntToStrSafe(d.DataInt);
        break;
      case kVarTypeVarchar:
      case kVarTypeSqlVarchar:
      case kVarTypeTinyText:
      case kVarTypeText:
      case kVarTypeMediumText:
      case kVarTypeLongText:
        text = u"[4]" + d.DataStr;
        break;
      case kVarTypeBin:
        text = u"[9]" + TSlot::Of(d, field);
        break;
      case kVarTypeFile:
        text = u"[16]" + d.DataStr;
        break;
      case kVarTypeTinyBlob:
      case kVarTypeBlob:
      case kVarTypeMediumBlob:
      case kVarTypeLongBlob:
        text = u"[55]" + TSlot::Of(d, field);
        break;
      default:
        text = u"[1]" + l_Object.GetText(l_FeldName, l_Default);
        break;
    }
    return EscapeHex(text);
  }

  // ---- writers (edit values only) ----

  // The changed flag of an edit entry: whether it differs from the loaded one.
  static void Recompute(TObject& l_Object, int32_t l_Index) {
    const TdbeTableDef* def = l_Object.GetTableDef();
    if (def == nullptr || l_Index < 0 || l_Index >= def->Count()) return;
    const TdbeTableField& field = def->Fields[static_cast<size_t>(l_Index)];
    const size_t i = static_cast<size_t>(l_Index);
    if (i >= l_Object.Fields_.size()) return;
    TData& edit = l_Object.Fields_[i];
    static const TData kEmpty;
    const TData& loaded = i < l_Object.Fields.size() ? l_Object.Fields[i] : kEmpty;
    switch (field.VarFam) {
      case kVarFamWhole:
        edit.HasData = edit.DataInt != loaded.DataInt;
        break;
      case kVarFamFraction:
        // Exact: a margin would take a small number sent for a field holding 0 as no change, and
        // the row would keep 0.
        edit.HasData = edit.DataFloat != loaded.DataFloat;
        break;
      default:
        edit.HasData = TSlot::Of(edit, field) != TSlot::Of(loaded, field);
        break;
    }
  }

  // The edit entry of a field and its definition; false when none. A new value ends a refusal.
  static bool EditEntry(TObject& l_Object, const String& l_FieldName, int32_t& l_Index,
                        const TdbeTableDef*& l_Def) {
    l_Def = l_Object.GetTableDef();
    l_Index = l_Def != nullptr ? FastFieldIndex(*l_Def, l_FieldName) : -1;
    if (l_Index < 0 || static_cast<size_t>(l_Index) >= l_Object.Fields_.size()) return false;
    MarkRefused(l_Object.Fields_[static_cast<size_t>(l_Index)], false);
    return true;
  }

  // An entry type with a Refused flag keeps a text that its field's type cannot hold as a refusal,
  // which its engine's update answers with failure; one that also has a RefusedText keeps the text
  // as written, for an engine that passes it on to whoever decides; other entries store 0 for it.
  static void MarkRefused(TData& l_Entry, bool l_Refused, const String& l_Text = String()) {
    if constexpr (requires { l_Entry.Refused; }) l_Entry.Refused = l_Refused;
    if constexpr (requires { l_Entry.RefusedText; }) l_Entry.RefusedText = l_Refused ? l_Text : String();
  }

  static bool SetText(TObject& l_Object, const String& l_FieldName, const String& l_Value) {
    int32_t index = -1;
    const TdbeTableDef* def = nullptr;
    if (!EditEntry(l_Object, l_FieldName, index, def)) return false;
    const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
    TData& edit = l_Object.Fields_[static_cast<size_t>(index)];
    // A text the field cannot hold as written stores 0 and is kept as a refusal.
    const bool time_field =
        field.VarType == kVarTypeTime || field.VarType == kVarTypeDate || field.VarType == kVarTypeDateTime;
    double number = 0;
    int64_t whole = 0;
    bool read = true;
    switch (field.VarFam) {
      case kVarFamWhole:
        if (time_field) {
          read = ReadTimeFieldText(field.VarType, l_Value, number);
          whole = read ? static_cast<int64_t>(number) : 0;
        } else if (bool word = false; !Trim(l_Value).empty() && !ReadWholeText(l_Value, whole)) {
          read = ReadYesNoWord(l_Value, word);
          whole = read && word ? 1 : 0;
        }
        edit.DataInt = whole;
        if (!read)
          FieldConversionWarning(u"NEBIX:ReplaceText_1", u"Int-Konvertierungsfehler in ", def->TypeName,
                                 field, l_Value);
        break;
      case kVarFamFraction:
        read = time_field ? ReadTimeFieldText(field.VarType, l_Value, number)
                          : Trim(l_Value).empty() || ReadFloatFieldText(l_Value, number);
        edit.DataFloat = read ? number : 0;
        if (!read)
          FieldConversionWarning(u"NEBIX:ReplaceText_2", u"Float-Konvertierungsfehler in ", def->TypeName,
                                 field, l_Value);
        break;
      default:
        TSlot::Of(edit, field) = l_Value;
        break;
    }
    MarkRefused(edit, !read, l_Value);
    Recompute(l_Object, index);
    return true;
  }

  static bool SetFloat(TObject& l_Object, const String& l_FieldName, double l_Value) {
    int32_t index = -1;
    const TdbeTableDef* def = nullptr;
    if (!EditEntry(l_Object, l_FieldName, index, def)) return false;
    const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
    TData& edit = l_Object.Fields_[static_cast<size_t>(index)];
    switch (field.VarFam) {
      case kVarFamWhole:
        edit.DataInt = static_cast<int64_t>(std::nearbyint(l_Value));
        if (std::fabs(l_Value - std::trunc(l_Value)) > 1e-8)
          FieldConversionWarning(u"NEBIX:ReplaceFloat_", u"FloatToInt-Konvertierungsfehler in ",
                                 def->TypeName, field, FloatToStrSafe(l_Value));
        break;
      case kVarFamFraction:
        edit.DataFloat = l_Value;
        break;
      default:
        TSlot::Of(edit, field) = FloatToStrSafe(l_Value);
        break;
    }
    Recompute(l_Object, index);
    return true;
  }

  static bool SetInt(TObject& l_Object, const String& l_FieldName, int64_t l_Value) {
    int32_t index = -1;
    const TdbeTableDef* def = nullptr;
    if (!EditEntry(l_Object, l_FieldName, index, def)) return false;
    const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
    TData& edit = l_Object.Fields_[static_cast<size_t>(index)];
    switch (field.VarFam) {
      case kVarFamWhole:
        edit.DataInt = l_Value;
        break;
      case kVarFamFraction:
        edit.DataFloat = static_cast<double>(l_Value);
        break;
      default:
        TSlot::Of(edit, field) = IntToStrSafe(l_Value);
        break;
    }
    Recompute(l_Object, index);
    return true;
  }

  static bool SetBool(TObject& l_Object, const String& l_FieldName, bool l_Value) {
    int32_t index = -1;
    const TdbeTableDef* def = nullptr;
    if (!EditEntry(l_Object, l_FieldName, index, def)) return false;
    const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
    TData& edit = l_Object.Fields_[static_cast<size_t>(index)];
    switch (field.VarFam) {
      case kVarFamWhole:
        edit.DataInt = l_Value ? 1 : 0;
        break;
      case kVarFamFraction:
        edit.DataFloat = l_Value ? 1 : 0;
        break;
      default:
        TSlot::Of(edit, field) = BoolToDigit(l_Value);
        break;
    }
    Recompute(l_Object, index);
    return true;
  }

  // Only a field of the binary family takes the file name; any other field is left as it is.
  static bool SetFile(TObject& l_Object, const String& l_FieldName, const String& l_FileName) {
    int32_t index = -1;
    const TdbeTableDef* def = nullptr;
    if (!EditEntry(l_Object, l_FieldName, index, def)) return false;
    const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
    if (field.VarFam == kVarFamBinary) {
      TSlot::Of(l_Object.Fields_[static_cast<size_t>(index)], field) = l_FileName;
      Recompute(l_Object, index);
    }
    return true;
  }

  // A time of day in local minutes stored as UTC minutes; a day over or under moves the date field
  // (when named and present) by one.
  static bool SetIntTime(TObject& l_Object, const String& l_Fieldname, const String& l_DateFieldForOverflow,
                         int32_t l_Value) {
    int32_t v = LocalToUtcMinutes(l_Value);
    const TdbeTableDef* def = l_Object.GetTableDef();
    const bool has_date =
        !l_DateFieldForOverflow.empty() && def != nullptr && def->Exists(l_DateFieldForOverflow);
    if (has_date && v != 99999999) {
      const int64_t date = l_Object.GetInt(u"!" + l_DateFieldForOverflow, -1);
      if (v >= 1440 && date > 0) {
        l_Object.SetInt(l_DateFieldForOverflow, date + 1);
        v -= 1440;
      } else if (v < 0 && v >= -1440 && date > 1) {
        l_Object.SetInt(l_DateFieldForOverflow, date - 1);
        v += 1440;
      }
    }
    return l_Object.SetInt(l_Fieldname, v);
  }

  static bool SetValue(TObject& l_Object, const String& l_FieldName, const String& l_Value) {
    int32_t index = -1;
    const TdbeTableDef* def = nullptr;
    if (!EditEntry(l_Object, l_FieldName, index, def)) return false;
    const TdbeTableField& field = def->Fields[static_cast<size_t>(index)];
    switch (field.VarType) {
      case kVarTypeDate:
      case kVarTypeTime:
      case kVarTypeDateTime: {
        double v = 0;
        if (field.VarType == kVarTypeDate) v = StrToDateSafe(l_Value, 0);
        if (field.VarType == kVarTypeTime) v = TimeFraction(StrToDateTimeSafe(l_Value, 0));
        if (field.VarType == kVarTypeDateTime) v = StrToDateTimeSafe(l_Value, 0);
        l_Object.SetFloat(l_FieldName, v);
        l_Object.Fields_[static_cast<size_t>(index)].HasData = true;
        return true;
      }
      default:
        break;
    }
    switch (field.VarFam) {
      case kVarFamWhole: {
        // A whole number beyond 32 bits is stored as the 64-bit number it is.
        int64_t number = 0;
        if (ParseWholeNumber(l_Value, number)) {
          l_Object.SetInt(l_FieldName, number);
        } else {
          l_Object.SetText(l_FieldName, l_Value);
        }
        break;
      }
      case kVarFamFraction:
        if (IsFloatStr(l_Value)) {
          l_Object.SetFloat(l_FieldName, StrToFloatSafe(l_Value, 0));
        } else {
          l_Object.SetText(l_FieldName, l_Value);
        }
        break;
      default:
        l_Object.SetText(l_FieldName, l_Value);
        break;
    }
    Recompute(l_Object, index);
    return true;
  }

 private:
  // The text of a text or binary entry; with a key, the key's line of a text field when it has one.
  static String KeyedText(const TData& l_Data, const Resolved& l_R) {
    String text = TSlot::Of(l_Data, *l_R.Field);
    String value;
    if (l_R.HasKey && l_R.Field->VarFam == kVarFamText && FieldKeyLookup(text, l_R.Key, value)) text = value;
    return text;
  }
};

}  // namespace nebix
