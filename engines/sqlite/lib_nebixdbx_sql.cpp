// The SQL text of the SQLite engine: quoted upper-case names, quoted text literals, the column type
// and default of a field type, and the translation of a filter in the system's where syntax into
// an SQL condition. Depends on lib_nebixdbx.h, foundation/ (texts) and model/ (type families, date
// literals).
#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_string.h"
#include "model/lib_where.h"
#include "model/lib_where_read.h"
#include "model/lib_where_sql.h"

namespace nebix::sqlite {

String TDatabaseEngine::_sqlhigh(const String& l_Zeile) const {
  if (CON_SQLHIGH == 0) return UpperCase(l_Zeile);
  // A quote inside the name is doubled, so the name never ends early.
  String result(1, CON_SQLHIGH);
  for (char16_t c : l_Zeile) {
    result += c;
    if (c == CON_SQLHIGH) result += c;
  }
  result += CON_SQLHIGH;
  return UpperCase(result);
}

String TDatabaseEngine::_valuehigh(const String& l_value) const {
  const char16_t quote = CON_VALUEHIGH != 0 ? CON_VALUEHIGH : u'\'';
  String result(1, quote);
  for (char16_t c : l_value) {
    result += c;
    if (c == quote) result += c;
  }
  result += quote;
  return result;
}

String TDatabaseEngine::VarTypeName(const TdbeTableField& l_Field) const {
  switch (l_Field.VarType) {
    case kVarTypeVarchar:
    case kVarTypeSqlVarchar:
      return VarCharToText ? u"TEXT" : u"VARCHAR(" + IntToStrSafe(l_Field.Length) + u")";
    case kVarTypeInteger:
      return u"INT64";
    case kVarTypeFloat:
      return u"DOUBLE";
    case kVarTypeDecimal:
      return u"DECIMAL(" + IntToStrSafe(l_Field.Length) + u"," + IntToStrSafe(l_Field.Decimal) + u")";
    case kVarTypeDate:
      return u"DATE";
    case kVarTypeTime:
      return u"TIME";
    case kVarTypeDateTime:
      return u"DATETIME";
    case kVarTypeBoolean:
      return u"INT";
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
    case kVarTypeAux:
    case kVarTypeBin:
    case kVarTypeFile:
      return u"LONGBLOB";
    default:
      return String();
  }
}

String TDatabaseEngine::_sqldefaultstring(int32_t l_VarType, int32_t&) const {
  const String quotes(2, CON_VALUEHIGH != 0 ? CON_VALUEHIGH : u'\'');
  switch (VarTypeFamily(l_VarType)) {
    case kVarFamText:
    case kVarFamBinary:
      // An int64 never set is 0 as every number field is, not a text that sorts above every number.
      if (l_VarType == kVarTypeInt64) return u" DEFAULT 0";
      return u" DEFAULT " + quotes + u" COLLATE NOCASE";
    case kVarFamWhole:
    case kVarFamFraction:
      if (l_VarType == kVarTypeTime || l_VarType == kVarTypeDate || l_VarType == kVarTypeDateTime)
        return u" DEFAULT 0";
      return u" DEFAULT 0 ";
    default:
      return String();
  }
}

bool TDatabaseEngine::_sqlWhere(const String& l_where, String& l_Sql) const {
  TWhereSqlDialect dialect;
  const char16_t name_quote = CON_SQLHIGH != 0 ? CON_SQLHIGH : u'`';
  dialect.Name = [name_quote](const String& l_Name) {
    String quoted(1, name_quote);
    for (char16_t c : UpperCase(l_Name)) {
      quoted += c;
      if (c == name_quote) quoted += c;
    }
    return quoted + name_quote;
  };
  dialect.Text = [this](const String& l_Text, bool) { return _valuehigh(l_Text); };
  // A name's column: a number, or a text (SQLite compares both sides of "+" as numbers), as every
  // table that has the field defines it.
  dialect.NameKind = [this](const String& l_Name) {
    if (IsClausePseudoField(l_Name)) return TSqlOperandKind::Text;
    TSqlOperandKind kind = TSqlOperandKind::Unknown;
    for (const auto& def : TableDefs.TableDefs) {
      const int32_t index = def ? def->GetIndex(l_Name) : -1;
      if (index < 0) continue;
      const int32_t type = def->Fields[static_cast<size_t>(index)].VarType;
      const int32_t family = VarTypeFamily(type);
      const TSqlOperandKind here =
          type == kVarTypeInt64 || family == kVarFamWhole || family == kVarFamFraction
              ? TSqlOperandKind::Number
              : TSqlOperandKind::Text;
      if (kind != TSqlOperandKind::Unknown && kind != here) return TSqlOperandKind::Unknown;
      kind = here;
    }
    return kind;
  };
  dialect.FoldCollation = kFoldCollation;
  dialect.ExactCollation = u"BINARY";
  dialect.EmptyMatchesNull = true;
  // Text columns and their indexes are NOCASE (A-Z only), which keeps the file readable by any
  // SQLite: the index finds a superset, FOLDCASE then compares exactly.
  dialect.NocaseCollation = u"NOCASE";
  if (WhereSql(l_where, dialect, l_Sql)) return true;
  l_Sql.clear();
  SetLastDbeErrorCode(kErrWhereSyntax);
  return false;
}

}  // namespace nebix::sqlite
