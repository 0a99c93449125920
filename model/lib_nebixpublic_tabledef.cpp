// Table definitions (TdbeTableDef, TdbeTableDefs), the field type codes with their names and
// families, the reading of SQL column types, and the XML form in which definitions travel between
// a server and a remote engine. Depends on foundation/ (lib_string, lib_xml) and the error routine.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "model/lib_nebixpublic.h"

namespace nebix {

namespace {

// Lengths beyond the 32-bit field (the format's cap starts at 4,200,000,000; everything from
// 2^31 on would wrap as well) are stored as the largest length.
int32_t CapLength(int64_t l_StrLen) {
  if (l_StrLen > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  // Only values outside the 32-bit range are clamped, so a length of -1 passes unchanged.
  if (l_StrLen < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(l_StrLen);
}

// Every path that creates or rewrites a field goes through here, so NameU (the upper-case key that
// the lookups compare) and VarFam stay in step with Name and VarType.
void FillField(TdbeTableField& l_Field, const String& l_Name, int32_t l_Flags, int32_t l_VarType,
               int64_t l_StrLen, int32_t l_DecLen) {
  l_Field.Name = l_Name;
  l_Field.NameU = UpperCase(l_Name);
  l_Field.VarType = l_VarType;
  l_Field.VarFam = VarTypeFamily(l_VarType);
  l_Field.Length = CapLength(l_StrLen);
  l_Field.Decimal = l_DecLen;
  l_Field.Flags = l_Flags;
}

// The part of an SQL type text before the first "(" in lower case.
String SqlBaseType(const String& l_Type) {
  const size_t l_Open = l_Type.find(u'(');
  return LowerCase(l_Open == String::npos ? l_Type : l_Type.substr(0, l_Open));
}

// The text between the first "(" and the following ")" (or the end), "," read as "."; false when
// the type has no "(".
bool SqlTypeArguments(const String& l_Type, String& l_Args) {
  const size_t l_Open = l_Type.find(u'(');
  if (l_Open == String::npos) return false;
  const size_t l_Close = l_Type.find(u')', l_Open + 1);
  // With no closing bracket the arguments run to the end, so "numeric(10,2" still yields "10.2".
  l_Args = l_Type.substr(l_Open + 1, l_Close == String::npos ? String::npos : l_Close - l_Open - 1);
  std::replace(l_Args.begin(), l_Args.end(), u',', u'.');
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Type codes

int32_t VarTypeFamily(int32_t l_VarType) {
  // Codes not listed here fall into the text family, among them NONE, FILE, INT64 and VARCHAR.
  switch (l_VarType) {
    case kVarTypeInteger:
    case kVarTypeDate:
    case kVarTypeBoolean:
      return kVarFamWhole;
    case kVarTypeFloat:
    case kVarTypeTime:
    case kVarTypeDateTime:
    case kVarTypeDecimal:
      return kVarFamFraction;
    case kVarTypeAux:
    case kVarTypeBin:
    case kVarTypeTinyBlob:
    case kVarTypeBlob:
    case kVarTypeMediumBlob:
    case kVarTypeLongBlob:
      return kVarFamBinary;
    default:
      return kVarFamText;
  }
}

bool ReadFieldTypeCode(const String& l_Text, int32_t& l_VarType) {
  const String text = Trim(l_Text);
  if (text.empty()) {
    l_VarType = kVarTypeNone;
    return true;
  }
  // Two different defaults tell a text that is no number from one that reads as one.
  const int32_t code = StrToIntDefault(text, 0);
  // A text that is no number returns each default unchanged, giving 0 and 1, and is refused; "abc"
  // fails here, while a numeric text yields the same code both times.
  if (code != StrToIntDefault(text, 1)) return false;
  // A number is accepted only if VarTypeToName knows it, so unknown codes are refused rather than
  // stored.
  if (code != kVarTypeNone && VarTypeToName(code) == u"???") return false;
  l_VarType = code;
  return true;
}

String VarTypeToName(int32_t l_VarType) {
  switch (l_VarType) {
    case kVarTypeNone:
      return u"NONE";
    case kVarTypeAux:
      return u"AUX";
    case kVarTypeInteger:
      return u"INTEGER";
    case kVarTypeFloat:
      return u"FLOAT";
    case kVarTypeVarchar:
      return u"VARCHAR";
    case kVarTypeTime:
      return u"TIME";
    case kVarTypeDate:
      return u"DATE";
    case kVarTypeDateTime:
      return u"DATETIME";
    case kVarTypeBoolean:
      return u"BOOLEAN";
    case kVarTypeBin:
      return u"BIN";
    case kVarTypeFile:
      return u"FILE";
    case kVarTypeInt64:
      return u"INT64";
    // Two codes share the name "VARCHAR", so a name alone does not lead back to a single code.
    case kVarTypeSqlVarchar:
      return u"VARCHAR";
    case kVarTypeTinyText:
      return u"TINYTEXT";
    case kVarTypeText:
      return u"TEXT";
    case kVarTypeMediumText:
      return u"MEDIUMTEXT";
    case kVarTypeLongText:
      return u"LONGTEXT";
    case kVarTypeTinyBlob:
      return u"TINYBLOB";
    case kVarTypeBlob:
      return u"BLOB";
    case kVarTypeMediumBlob:
      return u"MEDIUMBLOB";
    case kVarTypeLongBlob:
      return u"LONGBLOB";
    case kVarTypeDecimal:
      return u"DECIMAL";
    default:
      return u"???";
  }
}

// The lower-cased base type is matched exactly against the table; for example "VARCHAR(40)" gives
// "varchar", which maps to kVarTypeVarchar.
int32_t SqlTypeToVarType(const String& l_Type, int32_t l_SubType, int32_t l_Scale) {
  struct Rule {
    const char16_t* Name;
    int32_t Code;
  };
  // Names of SQL column types, then the numeric type codes of Firebird/InterBase system tables.
  static constexpr Rule kRules[] = {
      {u"varchar", kVarTypeVarchar},   {u"int", kVarTypeInteger},
      {u"int64", kVarTypeInteger},     {u"decimal", kVarTypeDecimal},
      {u"float", kVarTypeFloat},       {u"date", kVarTypeDate},
      {u"time", kVarTypeTime},         {u"datetime", kVarTypeDateTime},
      {u"binary", kVarTypeBin},        {u"blob", kVarTypeBlob},
      {u"longblob", kVarTypeLongBlob}, {u"mediumblob", kVarTypeMediumBlob},
      {u"tinyblob", kVarTypeTinyBlob}, {u"text", kVarTypeText},
      {u"longtext", kVarTypeLongText}, {u"mediumtext", kVarTypeMediumText},
      {u"tinytext", kVarTypeTinyText}, {u"boolean", kVarTypeBoolean},
      {u"37", kVarTypeVarchar},        {u"7", kVarTypeInteger},
      {u"16", kVarTypeInteger},        {u"10", kVarTypeFloat},
      {u"12", kVarTypeDate},           {u"13", kVarTypeTime},
      {u"35", kVarTypeDateTime},
  };
  const String l_Base = SqlBaseType(l_Type);
  // The code 8 needs the scale: with a scale above zero it is a decimal, otherwise a whole number.
  if (l_Base == u"8") return l_Scale > 0 ? kVarTypeDecimal : kVarTypeInteger;
  // The code 261 is split by its subtype: 0 and 1 have their own types, and any other subtype
  // reads as varchar.
  if (l_Base == u"261") {
    if (l_SubType == 0) return kVarTypeLongBlob;
    if (l_SubType == 1) return kVarTypeLongText;
    return kVarTypeVarchar;
  }
  for (const Rule& l_Rule : kRules) {
    if (l_Base == l_Rule.Name) return l_Rule.Code;
  }
  // Any unknown type text, "bigint" for instance, falls back to varchar.
  return kVarTypeVarchar;
}

int32_t SqlTypeLength(const String& l_Type, int32_t l_Length) {
  String l_Args;
  // The length is the part of the bracket before the "."; "decimal(10,2)" gives "10.2", hence 10,
  // and "varchar(40)" gives 40.
  if (SqlTypeArguments(l_Type, l_Args)) return StrToIntSafe(l_Args.substr(0, l_Args.find(u'.')));
  const String l_Base = SqlBaseType(l_Type);
  if (l_Base == u"blob" || l_Base == u"text") return 65535;
  if (l_Base == u"mediumblob" || l_Base == u"mediumtext") return 16777215;
  if (l_Base == u"tinyblob" || l_Base == u"tinytext") return 255;
  // The long types and the code 261 report -1, which CapLength lets through unchanged.
  if (l_Base == u"longblob" || l_Base == u"longtext" || l_Base == u"261") return -1;
  // For the code 37 the caller's length is used, since the type text carries none.
  if (l_Base == u"37") return l_Length;
  // Every other type without a bracket, a plain "varchar" included, reports 255.
  return 255;
}

int32_t SqlTypeDecimals(const String& l_Type, int32_t l_Scale) {
  String l_Args;
  if (SqlTypeArguments(l_Type, l_Args)) {
    const size_t l_Dot = l_Args.find(u'.');
    // The part after the "." is the scale, so "decimal(10,2)" gives 2; a bracket without a "."
    // gives 0.
    return l_Dot == String::npos ? 0 : StrToIntSafe(l_Args.substr(l_Dot + 1));
  }
  const String l_Base = SqlBaseType(l_Type);
  // Without a bracket, the fractional types report 999 instead of a count.
  if (l_Base == u"float" || l_Base == u"decimal" || l_Base == u"10") return 999;
  if (l_Base == u"8" && l_Scale > 0) return 999;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TdbeTableDef

TdbeTableField TdbeTableDef::AddField(const String& l_Name, uint16_t l_Flags, int32_t l_VarType,
                                      int64_t l_StrLen, int32_t l_DecLen) {
  // The field is filled before it is appended; what comes back is a copy, so changing it leaves
  // the entry in Fields untouched.
  TdbeTableField l_Field;
  FillField(l_Field, l_Name, l_Flags, l_VarType, l_StrLen, l_DecLen);
  Fields.push_back(l_Field);
  return l_Field;
}

// Three CutToken calls on one working copy take, in order, the name, the column number and the
// flags.
TdbeTableField TdbeTableDef::AddFieldNas(const String& l_FieldData) {
  String l_Rest = l_FieldData;
  const String l_Name = CutToken(u"\t", l_Rest);
  const String l_Column = CutToken(u"\t", l_Rest);
  const String l_Flags = CutToken(u"\t", l_Rest);
  TdbeTableField l_Field;
  // These fields are always typed as blob with length and decimals 0; only the name, flags and
  // NasField come from the text.
  FillField(l_Field, l_Name, StrToIntSafe(l_Flags), kVarTypeBlob, 0, 0);
  l_Field.NasField = static_cast<uint16_t>(StrToIntSafe(l_Column));
  Fields.push_back(l_Field);
  return l_Field;
}

// The returned index is a copy of the entry just appended.
TdbeTableIndex TdbeTableDef::AddIndex(const String& l_Name, const String& l_Sort) {
  Indizes.push_back(TdbeTableIndex{l_Name, l_Sort});
  return Indizes.back();
}

TdbeTableField TdbeTableDef::SetField(int32_t l_Index, const String& l_Name, uint16_t l_Flags,
                                      int32_t l_VarType, int64_t l_StrLen, int32_t l_DecLen) {
  // A negative position changes nothing.
  if (l_Index < 0) return {};
  try {
    // Writing past the end first pads Fields with default fields; with 2 fields, index 4 resizes
    // to 5, leaving positions 2 and 3 empty. A failed allocation returns before anything is
    // filled.
    if (Fields.size() <= static_cast<size_t>(l_Index)) Fields.resize(static_cast<size_t>(l_Index) + 1);
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::length_error&) {
    return {};
  }
  FillField(Fields[l_Index], l_Name, l_Flags, l_VarType, l_StrLen, l_DecLen);
  return {};
}

// The name is resolved through GetIndex, so the "!" prefix and the ".key" suffix are accepted
// here.
bool TdbeTableDef::DelField(const String& l_Name) {
  const int32_t l_Index = GetIndex(l_Name);
  if (l_Index < 0) return false;
  Fields.erase(Fields.begin() + l_Index);
  return true;
}

// Refused when the name is already taken or the position lies outside 0 to Count(); with 3 fields,
// position 3 appends.
bool TdbeTableDef::InsField(const String& l_Name, int32_t l_Index, int32_t l_VarType, int64_t l_StrLen,
                            int32_t l_DecLen, int32_t l_Flags) {
  if (GetIndex(l_Name) >= 0) return false;
  if (l_Index < 0 || l_Index > Count()) return false;
  TdbeTableField l_Field;  // a new field starts with NasField 0
  FillField(l_Field, l_Name, l_Flags, l_VarType, l_StrLen, l_DecLen);
  Fields.insert(Fields.begin() + l_Index, l_Field);
  return true;
}

// Example: "  !Kunde.Nr " is reduced to "Kunde" and matched unit by unit against NameU "KUNDE".
// The result is the position of the first match, or -1.
int32_t TdbeTableDef::GetIndex(const String& l_Name) const {
  // The key is the name trimmed, without a leading "!" and cut at its first ".", upper-cased; it
  // is compared in place, as this runs for every field read.
  size_t l_Begin = 0, l_End = l_Name.size();
  while (l_Begin < l_End && l_Name[l_Begin] <= 0x20) ++l_Begin;
  while (l_End > l_Begin && l_Name[l_End - 1] <= 0x20) --l_End;
  if (l_Begin < l_End && l_Name[l_Begin] == u'!') ++l_Begin;
  for (size_t k = l_Begin; k < l_End; ++k) {
    if (l_Name[k] == u'.') {
      l_End = k;
      break;
    }
  }
  // Comparing lengths first skips most fields without a character loop.
  const size_t l_Length = l_End - l_Begin;
  for (size_t i = 0; i < Fields.size(); ++i) {
    const String& l_Upper = Fields[i].NameU;
    if (l_Upper.size() != l_Length) continue;
    size_t k = 0;
    while (k < l_Length && UpperCaseChar(l_Name[l_Begin + k]) == l_Upper[k]) ++k;
    if (k == l_Length) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TdbeTableDef::Count() const { return static_cast<int32_t>(Fields.size()); }

// Unlike GetIndex, this only upper-cases and trims, so a name written with "!" or ".key" is not
// found here.
bool TdbeTableDef::Exists(const String& l_Name) const {
  const String l_Key = UpperTrim(l_Name);
  return std::any_of(Fields.begin(), Fields.end(), [&](const TdbeTableField& f) { return f.NameU == l_Key; });
}

// Every name, the last included, is followed by CR LF; a definition with no fields gives an empty
// text.
String TdbeTableDef::GetFieldList() const {
  String l_List;
  for (const TdbeTableField& l_Field : Fields) {
    l_List += l_Field.Name;
    l_List += u"\r\n";
  }
  return l_List;
}

// An unknown name gives 0, just as a stored 0 does; the same holds for the two getters below.
int32_t TdbeTableDef::GetFieldType(const String& l_Name) const {
  const int32_t i = GetIndex(l_Name);
  return i < 0 ? 0 : Fields[i].VarType;
}

int32_t TdbeTableDef::GetFieldStrLen(const String& l_Name) const {
  const int32_t i = GetIndex(l_Name);
  return i < 0 ? 0 : Fields[i].Length;
}

int32_t TdbeTableDef::GetFieldDecLen(const String& l_Name) const {
  const int32_t i = GetIndex(l_Name);
  return i < 0 ? 0 : Fields[i].Decimal;
}

// A type name counts as a system name when it starts with "[" or "$"; an empty name never does.
bool IsSystemTypeName(const String& l_TypeName) {
  return !l_TypeName.empty() && (l_TypeName.front() == u'[' || l_TypeName.front() == u'$');
}

bool TdbeTableDef::IsSystemTable() const { return IsSystemTypeName(TypeName); }

// Appends one TABLE node with the name and one FIELD child per field; NameU and NasField are not
// written.
bool TdbeTableDef::ToXml(TXmlNode& l_xml) const {
  std::unique_ptr<TXmlNode> l_Table = l_xml.AddNode(u"TABLE");
  l_Table->SetText(u"Name", TypeName);
  for (const TdbeTableField& l_Field : Fields) {
    std::unique_ptr<TXmlNode> l_Node = l_Table->AddNode(u"FIELD");
    l_Node->SetText(u"Name", l_Field.Name);
    l_Node->SetInt(u"Flags", l_Field.Flags);
    l_Node->SetInt(u"VarType", l_Field.VarType);
    l_Node->SetInt(u"Length", l_Field.Length);
    l_Node->SetInt(u"Decimal", l_Field.Decimal);
  }
  return true;
}

// NameKeyOf records which TypeName the key was built from; TdbeTableDefs::GetIndex uses it to tell
// a stale key from a current one.
void TdbeTableDef::PrepareNameKey() {
  NameKey = UpperTrim(TypeName);
  NameKeyOf = TypeName;
}

bool TdbeTableDef::FromXml(TXmlNode* l_xml) {
  if (l_xml == nullptr || !l_xml->Node) return false;
  // The name from the XML is taken only if the definition has none yet; one set by Add stays as it
  // is.
  if (TypeName.empty()) {
    TypeName = l_xml->GetText(u"Name", String());
    Name = TypeName;
    PrepareNameKey();
  }
  if (TypeName.empty()) return false;
  const int l_Count = l_xml->Count();
  for (int i = 0; i < l_Count; ++i) {
    std::unique_ptr<TXmlNode> l_Child = l_xml->GetNode(i);
    // Each element child is read as a field and goes through AddField, whose 64-bit length is
    // clamped by CapLength.
    if (l_Child->Node.type() != pugi::node_element) continue;
    // Only the low 16 bits of the flags pass AddField's parameter.
    AddField(l_Child->GetText(u"Name", String()), static_cast<uint16_t>(l_Child->GetInt(u"Flags", 0)),
             static_cast<int32_t>(l_Child->GetInt(u"VarType", 0)), l_Child->GetInt(u"Length", 0),
             static_cast<int32_t>(l_Child->GetInt(u"Decimal", 0)));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TdbeTableDefs

TdbeTableDef* TdbeTableDefs::Add(const String& l_TypeName, int32_t l_PageIndex, int64_t l_PagesPos) {
  // Each definition lives on the heap behind a unique_ptr, so the pointer returned stays valid
  // when later Adds grow the vector, until Clear or destruction.
  auto l_Def = std::make_unique<TdbeTableDef>();
  l_Def->TypeName = l_TypeName;
  l_Def->PageIndex = l_PageIndex;
  l_Def->PagesPos = l_PagesPos;
  l_Def->PrepareNameKey();
  TableDefs.push_back(std::move(l_Def));
  return TableDefs.back().get();
}

// The second text is ignored; the entry starts at page 0, position 0.
TdbeTableDef* TdbeTableDefs::Add(const String& l_Name, const String&) { return Add(l_Name, 0, 0); }

void TdbeTableDefs::Clear() { TableDefs.clear(); }

// The entry is emptied, not removed, so Count and the indices of later definitions do not change.
void TdbeTableDefs::Delete(int32_t l_Index) {
  TdbeTableDef* l_Def = GetTableDef(l_Index);
  if (l_Def == nullptr) return;
  l_Def->TypeName.clear();
  l_Def->Fields.clear();
  l_Def->PrepareNameKey();
}

void TdbeTableDefs::Rename(int32_t l_Index, const String& l_NewName) {
  TdbeTableDef* l_Def = GetTableDef(l_Index);
  if (l_Def == nullptr) return;
  l_Def->TypeName = l_NewName;
  l_Def->Name = l_NewName;
  l_Def->PrepareNameKey();
}

TdbeTableDef* TdbeTableDefs::GetTableDef(const String& l_TableName) const {
  const int32_t l_Index = GetIndex(l_TableName);
  if (l_Index < 0) {
    // A failed lookup by name also records kErrNoTableDef with the name; the lookup by index below
    // records nothing.
    SetLastDbeError(kErrNoTableDef, l_TableName);
    return nullptr;
  }
  return TableDefs[l_Index].get();
}

TdbeTableDef* TdbeTableDefs::GetTableDef(int32_t l_Index) const {
  if (l_Index < 0 || l_Index >= Count()) return nullptr;
  return TableDefs[l_Index].get();
}

int32_t TdbeTableDefs::Count() const { return static_cast<int32_t>(TableDefs.size()); }

namespace {

// Equal texts, unit for unit: one memory compare instead of a loop of char16_t comparisons.
bool SameUnits(const String& l_A, const String& l_B) {
  // Units are compared as raw bytes, size times two of them, after the sizes are checked.
  return l_A.size() == l_B.size() && std::memcmp(l_A.data(), l_B.data(), l_A.size() * sizeof(char16_t)) == 0;
}

}  // namespace

int32_t TdbeTableDefs::GetIndex(const String& l_Name) const {
  const String l_Key = UpperTrim(l_Name);
  for (size_t i = 0; i < TableDefs.size(); ++i) {
    const TdbeTableDef& l_Def = *TableDefs[i];
    // If TypeName was changed without PrepareNameKey, NameKeyOf no longer equals it, and the key
    // is recomputed from TypeName instead of trusting the cached one.
    const bool l_Same = SameUnits(l_Def.NameKeyOf, l_Def.TypeName) ? SameUnits(l_Def.NameKey, l_Key)
                                                                   : UpperTrim(l_Def.TypeName) == l_Key;
    if (l_Same) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TdbeTableDefs::GetTypeIndex(const String& l_TypeName) const { return GetIndex(l_TypeName); }

bool TdbeTableDefs::Exists(const String& l_Name) const { return GetIndex(l_Name) >= 0; }

bool TdbeTableDefs::ToXml(TXmlNode& l_xml) const {
  for (const auto& l_Def : TableDefs) l_Def->ToXml(l_xml);
  return true;
}

// A missing node counts as success. Each element child becomes a new definition, with no check for
// a name seen before; GetIndex then finds the earlier one first.
bool TdbeTableDefs::FromXml(TXmlNode* l_xml) {
  if (l_xml == nullptr) return true;
  const int l_Count = l_xml->Count();
  for (int i = 0; i < l_Count; ++i) {
    std::unique_ptr<TXmlNode> l_Child = l_xml->GetNode(i);
    if (l_Child->Node.type() != pugi::node_element) continue;
    Add(l_Child->GetText(u"Name", String()), 0, 0)->FromXml(l_Child.get());
  }
  return true;
}

}  // namespace nebix
