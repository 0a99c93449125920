// The one translation of a where clause's pieces (lib_where_read) into an SQL condition, shared by
// the SQL kinds (SQLite and web). It decides, once for both, which comparisons are of texts and so
// compare without regard to letter case (every letter, accents kept), where "==" compares exactly,
// where "+" joins texts, and how a comparison of a text field is put before an index. What differs
// per database (quoting, collation names, a column's kind from the table definition) each kind
// gives in a TWhereSqlDialect. Depends on the model's clause reading and text rules.
#pragma once

#include <functional>

#include "foundation/lib_base.h"
#include "model/lib_where_read.h"

namespace nebix {

struct TWhereSqlDialect {
  // The kind of a field's values, from the table definitions (Unknown: no table has the field, or
  // the tables differ, or the column holds texts and numbers alike).
  std::function<TSqlOperandKind(const String&)> NameKind;
  // A field name as SQL.
  std::function<String(const String&)> Name;
  // A text as an SQL literal; l_Pattern: it is a LIKE pattern that names no escape character.
  std::function<String(const String& l_Text, bool l_Pattern)> Text;
  // Texts without regard to letter case (every letter, accents kept); "": the columns' own.
  String FoldCollation;
  // "==": identical texts.
  String ExactCollation;
  // A field compared (= or <>) with the empty text also matches NULL.
  bool EmptyMatchesNull = false;
  // The collation of the text columns and their indexes when it folds A-Z only (SQLite's NOCASE),
  // "" otherwise: then a comparison of a text field with a text (=, ==, <, <=, >, >=, a LIKE
  // pattern's beginning) is preceded by the ranges in that collation that hold every row it
  // selects (NocaseRanges), so that the field's index serves it.
  String NocaseCollation;
};

// The SQL condition of the clause into l_Sql; false when it cannot be read (ReadClause) or holds
// what SQL has no form for (the similarity "~"). Reports nothing.
bool WhereSql(const String& l_Where, const TWhereSqlDialect& l_Dialect, String& l_Sql);

}  // namespace nebix
