// The SQL text of the SQLite engine: quoted upper-case names, quoted text literals, the column type
// and default of a field type, and the translation of a filter in the system's where syntax into
// an SQL condition. Depends on lib_nebixdbx.h, foundation/ (texts) and model/ (type families, date
// literals).
#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_string.h"
#include "model/lib_where.h"
#include "model/lib_where_read.h"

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
  l_Sql.clear();
  TClausePieces pieces;
  if (!ReadClause(l_where, pieces)) {
    SetLastDbeErrorCode(kErrWhereSyntax);
    return false;
  }
  const char16_t name_quote = CON_SQLHIGH != 0 ? CON_SQLHIGH : u'`';
  auto name = [&](const String& l_Name) {
    String quoted(1, name_quote);
    for (char16_t c : UpperCase(l_Name)) {
      quoted += c;
      if (c == name_quote) quoted += c;
    }
    return quoted + name_quote;
  };
  // A name's column: a number, or a text (SQLite compares both sides of "+" as numbers).
  auto nameKind = [&](const String& l_Name) {
    if (IsClausePseudoField(l_Name)) return TSqlOperandKind::Text;
    const int32_t type = FieldTypeInDefs(TableDefs, l_Name);
    if (type < 0) return TSqlOperandKind::Unknown;
    const int32_t family = VarTypeFamily(type);
    return type == kVarTypeInt64 || family == kVarFamWhole || family == kVarFamFraction
               ? TSqlOperandKind::Number
               : TSqlOperandKind::Text;
  };
  TextPlusToConcat(pieces, nameKind);
  auto is = [&](size_t i, TClausePieceKind l_Kind, StringView l_Value) {
    return i < pieces.size() && pieces[i].Kind == l_Kind && pieces[i].Value == l_Value;
  };
  auto comparison = [&](size_t i) {
    if (i >= pieces.size() || pieces[i].Kind != TClausePieceKind::Operator) return false;
    const String& v = pieces[i].Value;
    return v == u"=" || v == u"<>" || v == u"<" || v == u"<=" || v == u">" || v == u">=";
  };
  // The kind of what a value at i is compared with: the operand on the other side of a comparison.
  auto comparedWith = [&](size_t i) {
    if (comparison(i + 1)) return OperandKindAt(pieces, i + 2, false, nameKind);
    if (i >= 2 && comparison(i - 1)) return OperandKindAt(pieces, i - 2, true, nameKind);
    return TSqlOperandKind::Unknown;
  };
  // A function's argument: the comparison around the call decides the collation.
  auto argument = [&](size_t i) {
    return i > 0 && (pieces[i - 1].Kind == TClausePieceKind::Comma ||
                     (pieces[i - 1].Kind == TClausePieceKind::Open && pieces[i - 1].Call));
  };
  // "==": identical texts, letter case counts, whatever collation the columns have.
  auto exact = [&](size_t i) {
    return is(i + 1, TClausePieceKind::Operator, u"==") ||
           (i > 0 && is(i - 1, TClausePieceKind::Operator, u"=="));
  };
  String out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const TClausePiece& p = pieces[i];
    // A function's "(" follows its name directly.
    if (!out.empty() && !(p.Kind == TClausePieceKind::Open && p.Call)) out += u' ';
    switch (p.Kind) {
      case TClausePieceKind::Text:
        out += _valuehigh(p.Value);
        // A text compares without regard to the case of any letter, also where no column lends it
        // its rule (TRIM(...)); compared with a number column it is a number, and the column's
        // index serves.
        if (exact(i)) {
          out += u" COLLATE BINARY";
        } else if (!is(i - 1, TClausePieceKind::Word, u"ESCAPE") && !argument(i) &&
                   comparedWith(i) != TSqlOperandKind::Number) {
          out += u" COLLATE " + String(kFoldCollation);
        }
        break;
      case TClausePieceKind::Name: {
        // A name compared with the empty text also matches NULL; the two tests are bracketed
        // together, so that the rest of the clause still applies to both.
        const bool equal = is(i + 1, TClausePieceKind::Operator, u"=");
        const bool differ = is(i + 1, TClausePieceKind::Operator, u"<>");
        const bool arithmetic = i > 0 && pieces[i - 1].Kind == TClausePieceKind::Operator &&
                                String(u"+-*/").find(pieces[i - 1].Value) != String::npos;
        if ((equal || differ) && !arithmetic && i + 2 < pieces.size() &&
            pieces[i + 2].Kind == TClausePieceKind::Text && pieces[i + 2].Value.empty() &&
            !is(i + 3, TClausePieceKind::Operator, u"+") && !is(i + 3, TClausePieceKind::Word, u"COLLATE")) {
          const String n = name(p.Value);
          out += equal ? u"(" + n + u" = '' OR " + n + u" IS NULL)"
                       : u"(" + n + u" <> '' AND " + n + u" IS NOT NULL)";
          i += 2;
          break;
        }
        out += name(p.Value);
        if (exact(i)) {
          out += u" COLLATE BINARY";
        } else if (i >= 2 && comparison(i - 1) && nameKind(p.Value) == TSqlOperandKind::Text &&
                   OperandKindAt(pieces, i - 2, true, nameKind) == TSqlOperandKind::Text) {
          out += u" COLLATE " + String(kFoldCollation);  // two text columns
        }
        break;
      }
      case TClausePieceKind::Date:
        // Dates are stored as day numbers.
        out += IntToStrSafe(static_cast<int64_t>(p.Day));
        break;
      case TClausePieceKind::Operator:
        if (p.Value.front() == u'~') {  // no similarity in SQL
          SetLastDbeErrorCode(kErrWhereSyntax);
          return false;
        }
        out += p.Value == u"==" ? String(u"=") : p.Value;
        break;
      case TClausePieceKind::Close: {
        out += p.Value;
        // A function's text has no collation of a column: compared, it takes ours.
        const size_t start = ClauseOperandStart(pieces, i);
        if (is(i + 1, TClausePieceKind::Operator, u"==")) {
          out += u" COLLATE BINARY";
        } else if ((comparison(i + 1) || (start > 0 && comparison(start - 1))) &&
                   OperandKindAt(pieces, i, true, nameKind) == TSqlOperandKind::Text) {
          out += u" COLLATE " + String(kFoldCollation);
        }
        break;
      }
      default:
        out += p.Value;
        break;
    }
  }
  l_Sql = std::move(out);
  return true;
}

}  // namespace nebix::sqlite
