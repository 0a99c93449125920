// The web engine's statements: filters and values turned into SQL text, the statement routines
// that delete, select, count and run a free statement through the script, the insert or update
// of one object, and the object operations of the engine built on them.
// Depends on lib_nebixweb.h, foundation/ (texts, numbers, the debug log) and model/ (table
// definitions, result codes).
#include <algorithm>
#include <exception>

#include "engines/web/lib_nebixweb.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_recordfields.h"
#include "model/lib_where.h"
#include "model/lib_where_read.h"
#include "model/lib_where_sql.h"

namespace nebix::web {

namespace {

// "id" in double quotes, escaped, for a comparison inside a statement.
String QuotedId(const String& l_ID) { return u"\"" + SqlQuoteEscape(l_ID) + u"\""; }

// Refuses a filter or order text that may not go into a statement (reported as a where syntax
// error); true when it may.
bool CheckCondition(const String& l_Text) {
  if (SqlConditionAllowed(l_Text)) return true;
  SetLastDbeError(kErrWhereSyntax, l_Text);
  return false;
}

// One "table=statement" entry of a statement list.
String Entry(const String& l_Table, const String& l_Sql) {
  return WebEscape(l_Table) + u"=" + WebEscape(l_Sql);
}

// True when the number text ("." as separator, an optional exponent) has no digit other than 0
// beyond l_Places decimal places: MariaDB rounds a DECIMAL or INT column's value to its places
// without an error, even in strict mode.
bool FitsPlaces(const String& l_Text, int32_t l_Places) {
  const String text = Trim(l_Text);
  const size_t e = text.find_first_of(u"eE");
  int64_t exponent = 0;
  if (e != String::npos && !ParseWholeNumber(text.substr(e + 1), exponent)) return false;
  const String mantissa = text.substr(0, e);
  const size_t dot = mantissa.find(u'.');
  String digits;
  int64_t before_point = exponent;
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] < u'0' || mantissa[i] > u'9') continue;
    digits.push_back(mantissa[i]);
    if (dot == String::npos || i < dot) ++before_point;
  }
  while (!digits.empty() && digits.back() == u'0') digits.pop_back();
  return digits.empty() || static_cast<int64_t>(digits.size()) - before_point <= l_Places;
}

}  // namespace

String WhereText(const String& l_Text) { return u"\"" + StrReplaceAll(l_Text, u"\"", u"\"\"", true) + u"\""; }

namespace {

// The closing quote of the clause text whose opening quote is at l_From: the first '"' that is not
// doubled; npos when the text is left open.
size_t WhereTextClose(const String& l_Filter, size_t l_From) {
  for (size_t i = l_From + 1; i < l_Filter.size(); ++i) {
    if (l_Filter[i] != u'"') continue;
    if (i + 1 == l_Filter.size() || l_Filter[i + 1] != u'"') return i;
    ++i;
  }
  return String::npos;
}

// The word that starts at l_From after blanks, upper case; "" when none does.
String WordAfter(const String& l_Filter, size_t l_From) {
  while (l_From < l_Filter.size() && IsClauseBlank(l_Filter[l_From])) ++l_From;
  size_t end = l_From;
  while (end < l_Filter.size() && IsClauseWordChar(l_Filter[end])) ++end;
  return UpperCase(l_Filter.substr(l_From, end - l_From));
}

}  // namespace

String SqlFilterText(const String& l_Filter) {
  String out;
  out.reserve(l_Filter.size() + 8);
  char16_t quote = 0;
  String word;  // the last word outside quotes and brackets, upper case; "" after anything else
  for (size_t i = 0; i < l_Filter.size(); ++i) {
    const char16_t c = l_Filter[i];
    if (quote != 0) {
      out.push_back(c);
      if (c == u'\\' && quote != u'`' && i + 1 < l_Filter.size()) {
        out.push_back(l_Filter[++i]);
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == u'"') {
      // A clause's text, as written: MySQL would read a backslash as an escape, and a LIKE pattern
      // reads it once more as its escape character unless the clause names another with ESCAPE.
      const size_t close = std::min(WhereTextClose(l_Filter, i), l_Filter.size());
      const bool pattern =
          word == u"LIKE" && WordAfter(l_Filter, std::min(close + 1, l_Filter.size())) != u"ESCAPE";
      for (size_t j = i; j <= close && j < l_Filter.size(); ++j) {
        if (l_Filter[j] == u'\\') out += pattern ? u"\\\\\\" : u"\\";
        out.push_back(l_Filter[j]);
      }
      i = close;
      word.clear();
      continue;
    }
    if (IsClauseWordChar(c)) {
      if (i == 0 || !IsClauseWordChar(l_Filter[i - 1])) word.clear();
      word.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c);
      out.push_back(c);
      continue;
    }
    if (!IsClauseBlank(c)) word.clear();
    if (c == u'\'' || c == u'`') {
      quote = c;
      out.push_back(c);
    } else if (c == u'[') {
      const size_t close = l_Filter.find(u']', i + 1);
      if (close == String::npos) continue;  // a bracket left open is dropped
      out += QuoteIdentifier(l_Filter.substr(i + 1, close - i - 1));
      i = close;
    } else if (c != u']') {
      out.push_back(c);
    }
  }
  return out;
}

bool SqlWhereText(const String& l_Where, String& l_Sql,
                  const std::function<int32_t(const String&)>& l_FieldType,
                  const TWhereCollations& l_Collations) {
  TWhereSqlDialect dialect;
  auto type = [l_FieldType](const String& l_Name) { return l_FieldType ? l_FieldType(l_Name) : -1; };
  dialect.NameKind = [type](const String& l_Name) {
    const int32_t t = type(l_Name);
    if (t < 0) return TSqlOperandKind::Unknown;
    const int32_t family = VarTypeFamily(t);
    // A binary column holds texts and int64 numbers alike.
    if (family == kVarFamBinary) return TSqlOperandKind::Unknown;
    return family == kVarFamWhole || family == kVarFamFraction ? TSqlOperandKind::Number
                                                               : TSqlOperandKind::Text;
  };
  // A text kept in a binary column (MEDIUMBLOB and the like) is compared as the text it is, in the
  // collation of a clause's texts: converted, it would take the server's default one, which
  // ignores accents, also against a text column (compared with a number it is still a number).
  const String fold = l_Collations.Fold.empty() ? String() : u" COLLATE " + l_Collations.Fold;
  dialect.Name = [type, fold](const String& l_Name) {
    const bool binary = type(l_Name) >= 0 && VarTypeFamily(type(l_Name)) == kVarFamBinary;
    return binary ? u"(CONVERT(" + QuoteIdentifier(l_Name) + u" USING utf8mb4)" + fold + u")"
                  : QuoteIdentifier(l_Name);
  };
  // MySQL reads a backslash as an escape, and a LIKE pattern reads it once more as its escape
  // character unless the clause names another with ESCAPE.
  dialect.Text = [](const String& l_Text, bool l_Pattern) {
    String out(1, u'\'');
    for (char16_t c : l_Text) {
      if (c == u'\\') out += l_Pattern ? u"\\\\\\" : u"\\";
      if (c == u'\'') out += u'\'';
      out += c;
    }
    return out + u'\'';
  };
  dialect.FoldCollation = l_Collations.Fold;
  dialect.ExactCollation = l_Collations.Exact;
  if (WhereSql(l_Where, dialect, l_Sql)) return true;
  l_Sql.clear();
  SetLastDbeError(kErrWhereSyntax, l_Where);
  return false;
}

TWhereCollations ChooseWhereCollations(const std::vector<String>& l_Available) {
  auto has = [&](const char16_t* l_Name) {
    return std::find(l_Available.begin(), l_Available.end(), String(l_Name)) != l_Available.end();
  };
  TWhereCollations chosen;
  // Case folded for every letter, accents kept, blanks at the end counting: MariaDB 10.10 and
  // later, then MySQL 8. Past those no collation folds case as the other kinds do; Unicode's
  // oldest one folds case and accents alike and ignores blanks at the end (doc/protocol.md).
  chosen.Fold = has(u"utf8mb4_uca1400_nopad_as_ci") ? u"utf8mb4_uca1400_nopad_as_ci"
                : has(u"utf8mb4_0900_as_ci")        ? u"utf8mb4_0900_as_ci"
                                                    : u"utf8mb4_unicode_ci";
  chosen.Exact = has(u"utf8mb4_nopad_bin")  ? u"utf8mb4_nopad_bin"
                 : has(u"utf8mb4_0900_bin") ? u"utf8mb4_0900_bin"
                                            : u"utf8mb4_bin";
  return chosen;
}

bool SqlConditionAllowed(const String& l_Text) {
  char16_t quote = 0;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    const char16_t c = l_Text[i];
    const char16_t next = i + 1 < l_Text.size() ? l_Text[i + 1] : u'\0';
    if (quote != 0) {
      if (c == u'\\' && quote == u'\'') {
        ++i;  // the escaped character belongs to the literal
      } else if (c == quote) {
        if (next == quote) {
          ++i;  // a doubled quote stays inside
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if (c == u'"' || c == u'\'' || c == u'`') {
      quote = c;
    } else if (c == u'[') {
      // A bracketed field name becomes a quoted identifier; one left open does not parse.
      if ((i = l_Text.find(u']', i + 1)) == String::npos) return false;
    } else if (c == u';' || c == u'#' || c == u'\0' || (c == u'-' && next == u'-') ||
               (c == u'/' && next == u'*') || (c == u'*' && next == u'/')) {
      return false;
    }
  }
  return quote == 0;
}

int32_t TextLimitOfType(int32_t l_VarType) {
  switch (l_VarType) {
    case kVarTypeTinyText:
    case kVarTypeTinyBlob:
      return 254;
    case kVarTypeMediumText:
    case kVarTypeMediumBlob:
      return 16777212;
    case kVarTypeLongText:
    case kVarTypeLongBlob:
      return 2147483640;
    default:
      return 65533;
  }
}

String SqlValueText(const String& l_Value, int32_t l_VarType, int32_t l_Decimals) {
  String v = SqlQuoteEscape(l_Value);
  if (l_VarType == kVarTypeVarchar || (l_VarType >= kVarTypeSqlVarchar && l_VarType <= kVarTypeLongBlob)) {
    const size_t limit = static_cast<size_t>(TextLimitOfType(l_VarType));
    if (v.size() > limit) {
      v.resize(limit);
      // The escaped text holds backslashes only in pairs: an odd run at the end is half a pair.
      size_t run = 0;
      while (run < v.size() && v[v.size() - 1 - run] == u'\\') ++run;
      if (run % 2 == 1) v.pop_back();
      // Nor does the cut keep half a character.
      if (!v.empty() && v.back() >= 0xD800 && v.back() <= 0xDBFF) v.pop_back();
    }
  } else if (l_VarType == kVarTypeInteger) {
    // A whole number with every digit, also one written with a fraction of zeros ("7.00"); a yes or
    // no word as a Boolean takes it.
    int64_t whole = 0;
    bool word = false;
    if (Trim(v).empty()) {
      v = u"0";
    } else if (ReadWholeText(l_Value, whole)) {
      v = IntToStrSafe(whole);
    } else if (ReadYesNoWord(l_Value, word)) {
      v = word ? u"1" : u"0";
    } else {
      return String();
    }
  } else if (l_VarType == kVarTypeFloat || l_VarType == kVarTypeTime || l_VarType == kVarTypeDate ||
             l_VarType == kVarTypeDateTime || l_VarType == kVarTypeDecimal) {
    double number = 0;
    if (!Trim(v).empty() && !ReadFloatFieldText(l_Value, number)) return String();
    if (!IsDecimalStr(v) && !IsInt64Str(v)) v = u"0";
    const int32_t places = l_VarType == kVarTypeDecimal ? l_Decimals
                           : l_VarType == kVarTypeDate  ? 0
                                                        : kFloatColumnPlaces;
    if (!FitsPlaces(v, places)) return String();
  } else if (l_VarType == kVarTypeBoolean) {
    bool word = false;
    v = ReadYesNoWord(l_Value, word) && word ? u"1" : u"0";
  }
  return u"\"" + v + u"\"";
}

int32_t WriteObjectSql(const TdbeObject& l_Object) {
  TDatabaseEngine* dbe = l_Object.dbe;
  const TdbeTableDef* def = l_Object.GetTableDef();
  if (dbe == nullptr || def == nullptr) return kWebNoReply;
  String assignments;
  for (size_t i = 0; i < def->Fields.size(); ++i) {
    const TdbeTableField& field = def->Fields[i];
    const String value = i < l_Object.Fields_.size() ? l_Object.Fields_[i].Data : String();
    const String literal = SqlValueText(value, field.VarType, field.Decimal);
    if (literal.empty()) {
      SetLastDbeError(kErrWriteFailed, field.Name);
      return kErrWriteFailed;
    }
    if (!assignments.empty()) assignments += u", ";
    assignments += QuoteIdentifier(field.Name) + u"=" + literal;
  }
  String sql;
  if (l_Object.Mode == 1) {
    sql = u"UPDATE " + dbe->TableRef(def->TypeName) + u" SET " + assignments + u" WHERE OBJECTID=" +
          SqlValueText(l_Object.ObjectID, kVarTypeVarchar);
  } else {
    sql = u"INSERT " + dbe->TableRef(def->TypeName) + u" SET " + assignments;
  }
  if (DebugLogActive()) DebugLog(u"NEBIX:NEBIXWEB", WebEscape(sql), 0);
  const String reply = dbe->SendStatement(sql);
  if (DebugLogActive()) DebugLog(u"NEBIX:NEBIXWEB", reply, 0);
  return ReplyCode(reply);
}

// ---------------------------------------------------------------------------------------------
// Statement routines

TStringList TDatabaseEngine::ObjectTables() const {
  TStringList tables;
  for (const auto& def : TableDefs.TableDefs) {
    if (!def->TypeName.empty() && def->GetIndex(u"ObjectID") >= 0) tables.push_back(def->TypeName);
  }
  return tables;
}

String TDatabaseEngine::ServerTableName(const String& l_TypeName) const {
  const String key = UpperCase(l_TypeName);
  const String* other = nullptr;
  for (const auto& def : TableDefs.TableDefs) {
    if (def->TypeName == l_TypeName) return l_TypeName;
    if (other == nullptr && !def->TypeName.empty() && UpperCase(def->TypeName) == key) other = &def->TypeName;
  }
  return other != nullptr ? *other : l_TypeName;
}

TStringList TDatabaseEngine::TypeTables(const String& l_Types, bool l_AllWhenNone) const {
  if (l_Types.empty() && l_AllWhenNone) return ObjectTables();
  TStringList tables;
  size_t from = 0;
  for (;;) {
    const size_t slash = l_Types.find(u'/', from);
    const String part = l_Types.substr(from, slash == String::npos ? String::npos : slash - from);
    if (!Trim(part).empty()) tables.push_back(ServerTableName(part));
    if (slash == String::npos) break;
    from = slash + 1;
  }
  return tables;
}

bool TDatabaseEngine::SQLDeleteObject(const String& l_ObjectID) {
  TStringList statements;
  const size_t at = l_ObjectID.find(u'@');
  if (at != String::npos) {
    const String id = l_ObjectID.substr(0, at);
    String types = l_ObjectID.substr(at + 1);
    if (!types.empty()) {
      size_t from = 0;
      for (;;) {
        const size_t slash = types.find(u'/', from);
        const String table =
            ServerTableName(types.substr(from, slash == String::npos ? String::npos : slash - from));
        statements.push_back(
            Entry(table, u"DELETE FROM " + TableRef(table) + u" WHERE objectid=" + QuotedId(id)));
        if (slash == String::npos) break;
        from = slash + 1;
      }
    }
  } else {
    for (const String& table : ObjectTables()) {
      statements.push_back(
          Entry(table, u"DELETE FROM " + TableRef(table) + u" WHERE objectid=" + QuotedId(l_ObjectID)));
    }
  }
  return ReplyOk(WebTransmit(RequestHead(u"sql") + SqlParams(statements) + u"&whcheck=" + WebCheckValue(),
                             dbHost, dbTimeLimitMs, dbFileName));
}

int32_t TDatabaseEngine::WhereFieldType(const String& l_Name) const {
  return FieldTypeInDefs(TableDefs, l_Name);
}

bool TDatabaseEngine::WhereSql(const String& l_Where, String& l_Sql) const {
  return SqlWhereText(
      l_Where, l_Sql, [this](const String& l_Name) { return WhereFieldType(l_Name); }, WhereCollations);
}

bool TDatabaseEngine::SQLDeleteObjects(const String& l_Types, const String& l_Where) {
  String where;
  if (!WhereSql(l_Where, where)) return false;
  TStringList statements;
  for (const String& table : TypeTables(l_Types, true)) {
    String sql = u"DELETE FROM " + TableRef(table);
    if (!where.empty()) sql += u" WHERE " + where;
    statements.push_back(Entry(table, sql));
  }
  return ReplyOk(WebTransmit(RequestHead(u"sql") + SqlParams(statements) + u"&whcheck=" + WebCheckValue(),
                             dbHost, dbTimeLimitMs, dbFileName));
}

bool TDatabaseEngine::SQLSelect(const String& l_Types, const String& l_Where, const String& l_Order,
                                const String& l_ObjectIDs, int32_t l_MaxCount, String& l_Reply,
                                int32_t& l_RecCount) {
  l_RecCount = 0;
  l_Reply.clear();
  String condition;
  if (!WhereSql(l_Where, condition) || !CheckCondition(l_Order) || !CheckCondition(l_ObjectIDs)) return false;
  if (!Trim(l_ObjectIDs).empty()) {
    const String ids = u"OBJECTID IN " + SqlFilterText(l_ObjectIDs);
    condition = condition.empty() ? ids : u"(" + condition + u") AND (" + ids + u")";
  }
  // The list frames its types in "/", so "//" names no table: then every table holding objects.
  TStringList tables = TypeTables(l_Types, false);
  if (tables.empty()) tables = ObjectTables();
  TStringList statements;
  for (const String& table : tables) {
    String sql = u"SELECT * FROM " + TableRef(table);
    if (!condition.empty()) sql += u" WHERE " + condition;
    // The order is SQL as well; a field name written in brackets becomes an identifier there too.
    if (!l_Order.empty()) sql += u" ORDER BY " + SqlFilterText(l_Order);
    statements.push_back(Entry(table, sql));
  }
  l_Reply = WebTransmit(RequestHead(u"sql") + u"&whmaxcount=" + IntToStrSafe(l_MaxCount) +
                            SqlParams(statements) + u"&whcheck=" + WebCheckValue(),
                        dbHost, dbTimeLimitMs, dbFileName);
  if (!ReplyOk(l_Reply)) return false;
  l_RecCount = StrToIntSafe(Trim(ReplyValue(l_Reply, u"RecCount")));
  return true;
}

bool TDatabaseEngine::SQLCommand(const String& l_Sql, String& l_Reply) {
  l_Reply =
      WebTransmit(RequestHead(u"sql") + SqlParams({Entry(u"sql", l_Sql)}) + u"&whcheck=" + WebCheckValue(),
                  dbHost, dbTimeLimitMs, dbFileName);
  return ReplyOk(l_Reply);
}

int32_t TDatabaseEngine::SQLCountObjects(const String& l_Types, const String& l_Where) {
  String where;
  if (!WhereSql(l_Where, where)) return kErrWhereSyntax;
  TStringList statements;
  for (const String& table : TypeTables(l_Types, true)) {
    String sql = u"SELECT * FROM " + TableRef(table);
    if (!where.empty()) sql += u" WHERE " + where;
    statements.push_back(Entry(table, sql));
  }
  return ReplyCode(
      WebTransmit(RequestHead(u"sqlcount") + SqlParams(statements) + u"&whcheck=" + WebCheckValue(), dbHost,
                  dbTimeLimitMs, dbFileName));
}

// ---------------------------------------------------------------------------------------------
// Object operations

std::unique_ptr<TdbeObject> TDatabaseEngine::CreateObject(const String& l_TypeName) {
  auto object = std::make_unique<TdbeObject>();
  object->CreateObject(this, l_TypeName);
  return object;
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                                            const String& l_Order, int32_t l_MaxCount) {
  auto list = std::make_unique<TdbeObjectList>(this, l_Types, l_Where, l_Order, String(), nullptr);
  list->ScanAll(l_MaxCount);
  return list;
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::GetObjects(const String& l_ObjectIDs,
                                                            const String& l_Order) {
  auto list = std::make_unique<TdbeObjectList>(this, String(), String(), l_Order, l_ObjectIDs, nullptr);
  list->ScanAll(0);
  return list;
}

bool TDatabaseEngine::RunSQL(const String& l_Sql, String& l_Values) { return SQLCommand(l_Sql, l_Values); }

int32_t TDatabaseEngine::ObjectCount(const String& l_Types, const String& l_Where) {
  return SQLCountObjects(l_Types, l_Where);
}

bool TDatabaseEngine::GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object,
                                const String& l_Types) {
  String id = l_ID;
  String types = l_Types;
  if (const size_t at = id.find(u'@'); at != String::npos) {
    types = id.substr(at + 1);
    id.resize(at);
  }
  l_Object.reset();
  std::unique_ptr<TdbeObjectList> list = ObjectScan(types, u"[ObjectID]=" + WhereText(id), String(), 1);
  if (list->Count() == 0) return false;
  list->MoveFirst();
  l_Object = list->ItemObjectCopy();
  return l_Object != nullptr;
}

bool TDatabaseEngine::GetObject(const String& l_Types, const String& l_Filter,
                                std::unique_ptr<TdbeObject>& l_Object) {
  l_Object.reset();
  std::unique_ptr<TdbeObjectList> list = ObjectScan(l_Types, l_Filter, String(), 1);
  if (list->Count() == 0) return false;
  list->MoveFirst();
  l_Object = list->ItemObjectCopy();
  return l_Object != nullptr;
}

String TDatabaseEngine::GetObjectType(const String& l_ID) {
  std::unique_ptr<TdbeObjectList> list = ObjectScan(String(), u"[ObjectID]=" + WhereText(l_ID), String(), 0);
  return list->Count() > 0 ? list->Objects[0].ObjectType : String();
}

bool TDatabaseEngine::ObjectExists(const String& l_ID) {
  if (const size_t at = l_ID.find(u'@'); at != String::npos) {
    return SQLCountObjects(l_ID.substr(at + 1), u"[objectid]=" + WhereText(l_ID.substr(0, at))) > 0;
  }
  return SQLCountObjects(String(), u"[objectid]=" + WhereText(l_ID)) > 0;
}

bool TDatabaseEngine::ObjectDelete(const String& l_ID) { return SQLDeleteObject(l_ID); }

bool TDatabaseEngine::ObjectsDelete(const String& l_Types, const String& l_Where) {
  return SQLDeleteObjects(l_Types, l_Where);
}

String TDatabaseEngine::GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) {
  try {
    std::unique_ptr<TdbeObjectList> list = ObjectScan(l_TableName, l_Filter, String(), 0);
    if (list->Count() == 0) return l_Default;
    std::unique_ptr<TdbeObject> object = list->GetObject(0);
    return object ? object->GetText(l_FieldName, l_Default) : l_Default;
  } catch (const std::exception&) {
    SetLastDbeErrorCode(kErrRelationRead);
    return l_Default;
  }
}

}  // namespace nebix::web
