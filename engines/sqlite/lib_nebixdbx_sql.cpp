// The SQL text of the SQLite engine: quoted upper-case names, quoted text literals, the column type
// and default of a field type, and the translation of a filter in the system's where syntax into
// an SQL condition. Depends on lib_nebixdbx.h, foundation/ (texts) and model/ (type families, date
// literals).
#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_string.h"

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

namespace {

// Pass 2: a bracketed name compared with empty text also matches NULL; the two tests are bracketed
// together, so that the rest of the clause still applies to both.
String ExpandEmptyTests(const String& l_Text) {
  String s = l_Text;
  bool quoted = false;
  size_t open = String::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == u'[') {
      open = i;
    } else if (c == u']' && open != String::npos) {
      const String name = s.substr(open, i - open + 1);
      String insert;
      size_t cut = 0;
      if (s.compare(i, 4, u"]=\"\"") == 0) {
        insert = u"(" + name + u"=\"\" OR " + name + u" IS NULL)";
        cut = 4;
      } else if (s.compare(i, 5, u"]<>\"\"") == 0) {
        insert = u"(" + name + u"<>\"\" AND " + name + u" IS NOT NULL)";
        cut = 5;
      }
      if (cut != 0) {
        s = s.substr(0, open) + insert + s.substr(i + cut);
        i = open + insert.size();  // the loop's step passes the character after the insert
        open = String::npos;
      }
    }
  }
  return s;
}

}  // namespace

bool TDatabaseEngine::_sqlWhere(const String& l_where, String& l_Sql) const {
  l_Sql.clear();
  const char16_t name_quote = CON_SQLHIGH != 0 ? CON_SQLHIGH : u'`';
  const char16_t value_quote = CON_VALUEHIGH != 0 ? CON_VALUEHIGH : u'\'';
  // 1. Date literals become numbers in double quotes; one that holds no date is refused, as SQL
  // would read its inner text as something else.
  bool dates_read = true;
  String s = WhereDatesToSql(l_where, u'"', &dates_read);
  if (!dates_read) {
    SetLastDbeErrorCode(kErrWhereSyntax);
    return false;
  }
  // 2. Empty-text tests.
  if (!s.empty()) s = ExpandEmptyTests(s);
  // 3. Quotes and brackets. A doubled double quote inside a value stands for one double quote;
  // the value quote inside a value is doubled so that the literal never ends early.
  String out;
  out.reserve(s.size() + 8);
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'"') {
      if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
        out += u'"';
        ++i;
        continue;
      }
      out += value_quote;
      quoted = !quoted;
      continue;
    }
    if (c == 0 || c == u'\u00FF') continue;  // 4. removed
    if (quoted) {
      out += c;
      if (c == value_quote) out += c;
      continue;
    }
    if (c == u'[' || c == u']') {
      out += name_quote;
      continue;
    }
    // A name quote typed outside a value would open a name of its own: it is doubled.
    if (c == name_quote) {
      out += c;
      out += c;
      continue;
    }
    out += c;
  }
  if (quoted) {
    SetLastDbeErrorCode(kErrWhereSyntax);
    return false;
  }
  // 5. Names between two name quotes are upper case.
  String result;
  result.reserve(out.size());
  bool in_name = false;
  bool in_value = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    if (!in_name && c == value_quote) {
      in_value = !in_value;
      result += c;
      continue;
    }
    if (!in_value && c == name_quote) {
      in_name = !in_name;
      result += c;
      continue;
    }
    result += in_name ? UpperCase(String(1, c))[0] : c;
  }
  l_Sql = std::move(result);
  return true;
}

}  // namespace nebix::sqlite
