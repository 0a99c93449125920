// TFieldBuffer: a value-type list of named, typed values (text, number, integer, date,
// date-time, currency, Boolean) that converts each of them to any other of these types on
// demand; the cloud engine decodes the records of a binary object stream with it.
// Depends on lib_string (number and date texts, Boolean words, case).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/lib_base.h"

namespace nebix {

// One named value. FieldType: 0 empty, 1 text, 2 float, 3 integer, 4 date (whole day number),
// 5 date-time, 6 currency (amount times 10,000), 7 Boolean.
struct TFieldBufferValue {
  String Name;
  String NameU;  // Name with a-z upper-cased; every lookup compares this
  int32_t FieldType = 0;
  int64_t ValueInt = 0;
  double ValueFloat = 0;
  String ValueString;
  TDateTime ValueDateTime = 0;
  int64_t ValueCurrency = 0;
  bool ValueBool = false;
  String Data;  // nothing writes it; stays empty
};

// Names need not be unique: adding always appends, a lookup takes the first field of the name.
// Indexes are 0-based, -1 meaning no such field. The getters append an empty field of a name
// they do not find and answer the default.
struct TFieldBuffer {
  std::vector<TFieldBufferValue> Fields;

  void Init();
  int32_t Count() const;
  int32_t GetIndex(const String& l_FieldName, bool l_CanAppend);
  bool Exists(const String& l_FieldName) const;
  int32_t AddEmptyField(const String& l_FieldName);
  // A copy of the field at the index; an empty value when the index is out of range.
  TFieldBufferValue GetItem(int32_t l_Index) const;
  TFieldBufferValue GetItem(const String& l_FieldName) const;
  bool GetItem(const String& l_FieldName, TFieldBufferValue& l_Field) const;
  // Index of the first field whose value as text equals l_Value exactly; -1 when none.
  int32_t ValueIndex(const String& l_Value) const;

  int32_t AddString(const String& l_FieldName, const String& l_Value, const String& l_Data = String());
  int32_t AddFloat(const String& l_FieldName, double l_Value, const String& l_Data = String());
  int32_t AddInt(const String& l_FieldName, int64_t l_Value, const String& l_Data = String());
  int32_t AddDate(const String& l_FieldName, int64_t l_Value, const String& l_Data = String());
  int32_t AddDateTime(const String& l_FieldName, TDateTime l_Value, const String& l_Data = String());
  int32_t AddCurrency(const String& l_FieldName, int64_t l_Value, const String& l_Data = String());
  int32_t AddBool(const String& l_FieldName, bool l_Value, const String& l_Data = String());

  int32_t SetString(const String& l_FieldName, const String& l_Value, const String& l_Data = String());
  int32_t SetFloat(const String& l_FieldName, double l_Value, const String& l_Data = String());
  int32_t SetInt(const String& l_FieldName, int64_t l_Value, const String& l_Data = String());
  int32_t SetDate(const String& l_FieldName, int64_t l_Value, const String& l_Data = String());
  int32_t SetDateTime(const String& l_FieldName, TDateTime l_Value, const String& l_Data = String());
  int32_t SetCurrency(const String& l_FieldName, int64_t l_Value, const String& l_Data = String());
  int32_t SetBool(const String& l_FieldName, bool l_Value, const String& l_Data = String());

  String GetString(const String& l_FieldName, const String& l_Default, String& l_Data);
  String GetString(const String& l_FieldName, const String& l_Default);
  double GetFloat(const String& l_FieldName, double l_Default, String& l_Data);
  double GetFloat(const String& l_FieldName, double l_Default);
  double GetFloat_(const String& l_FieldName, double l_Default, String& l_Data);
  double GetFloat_(const String& l_FieldName, double l_Default);
  int64_t GetInt(const String& l_FieldName, int64_t l_Default, String& l_Data);
  int64_t GetInt(const String& l_FieldName, int64_t l_Default);
  int64_t GetDate(const String& l_FieldName, int64_t l_Default, String& l_Data);
  int64_t GetDate(const String& l_FieldName, int64_t l_Default);
  TDateTime GetDateTime(const String& l_FieldName, TDateTime l_Default, String& l_Data);
  TDateTime GetDateTime(const String& l_FieldName, TDateTime l_Default);
  int64_t GetCurrency(const String& l_FieldName, int64_t l_Default, String& l_Data);
  int64_t GetCurrency(const String& l_FieldName, int64_t l_Default);
  bool GetBoolean(const String& l_FieldName, bool l_Default, String& l_Data);
  bool GetBoolean(const String& l_FieldName, bool l_Default);

  // One line "Name=value" per field, each ended by CR LF; with l_CrChar not empty every CR LF
  // inside a line is replaced by it.
  String AsText(const String& l_CrChar);
  // The template with every "[Name]" (letter case ignored) replaced by that field's text,
  // HTML-escaped.
  String AsHtml(const String& l_HtmlTemplate);
};

}  // namespace nebix
