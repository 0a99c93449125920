// The translation of a where clause into SQL (see lib_where_sql.h): one walk over the pieces that
// writes each as SQL, with the collation a text comparison needs, and for the kinds whose indexes
// fold A-Z only the index ranges before each comparison of a text field with a text.
// Depends on foundation/lib_string, lib_where_read (the pieces) and lib_textrules (the ranges).
#include "model/lib_where_sql.h"

#include "foundation/lib_string.h"
#include "model/lib_textrules.h"

namespace nebix {

namespace {

bool IsComparison(const TClausePiece& p) {
  if (p.Kind != TClausePieceKind::Operator) return false;
  const String& v = p.Value;
  return v == u"=" || v == u"==" || v == u"<>" || v == u"<" || v == u"<=" || v == u">" || v == u">=";
}

// The comparison of the text field with a text, read from the field's side: "<" for "text > field".
TFoldedCompare FieldSide(const String& l_Op, bool l_TextFirst) {
  if (l_Op == u"<") return l_TextFirst ? TFoldedCompare::Greater : TFoldedCompare::Less;
  if (l_Op == u"<=") return l_TextFirst ? TFoldedCompare::GreaterEqual : TFoldedCompare::LessEqual;
  if (l_Op == u">") return l_TextFirst ? TFoldedCompare::Less : TFoldedCompare::Greater;
  if (l_Op == u">=") return l_TextFirst ? TFoldedCompare::LessEqual : TFoldedCompare::GreaterEqual;
  return TFoldedCompare::Equal;
}

// The beginning of a LIKE pattern before its first wildcard, escapes undone; l_Whole: it has none.
String PatternBeginning(const String& l_Pattern, char16_t l_Escape, bool& l_Whole) {
  String out;
  l_Whole = false;
  for (size_t i = 0; i < l_Pattern.size(); ++i) {
    const char16_t c = l_Pattern[i];
    if (l_Escape != 0 && c == l_Escape && i + 1 < l_Pattern.size()) {
      out += l_Pattern[++i];
    } else if (c == u'%' || c == u'_') {
      return out;
    } else {
      out += c;
    }
  }
  l_Whole = true;
  return out;
}

}  // namespace

bool WhereSql(const String& l_Where, const TWhereSqlDialect& l_Dialect, String& l_Sql) {
  l_Sql.clear();
  TClausePieces pieces;
  if (!ReadClause(l_Where, pieces)) return false;
  const TWhereSqlDialect& d = l_Dialect;
  auto nameKind = [&](const String& l_Name) {
    return d.NameKind ? d.NameKind(l_Name) : TSqlOperandKind::Unknown;
  };
  // SQL adds texts with "+" as numbers.
  TextPlusToConcat(pieces, nameKind);
  auto collate = [](const String& l_Name) { return l_Name.empty() ? String() : u" COLLATE " + l_Name; };
  auto is = [&](size_t i, TClausePieceKind l_Kind, StringView l_Value) {
    return i < pieces.size() && pieces[i].Kind == l_Kind && pieces[i].Value == l_Value;
  };
  auto word = [&](size_t i, StringView l_Word) { return is(i, TClausePieceKind::Word, l_Word); };
  auto comparison = [&](size_t i) {
    return i < pieces.size() && IsComparison(pieces[i]) && pieces[i].Value != u"==";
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
  // A comparison standing alone between the joining words of the clause: nothing binds to either
  // of its sides more closely than the comparison does.
  auto standsAlone = [&](size_t l_First, size_t l_Last) {
    const bool before = l_First == 0 ||
                        (pieces[l_First - 1].Kind == TClausePieceKind::Open && !pieces[l_First - 1].Call) ||
                        word(l_First - 1, u"AND") || word(l_First - 1, u"OR") || word(l_First - 1, u"NOT") ||
                        word(l_First - 1, u"XOR");
    const size_t next = l_Last + 1;
    const bool after = next == pieces.size() || pieces[next].Kind == TClausePieceKind::Close ||
                       word(next, u"AND") || word(next, u"OR") || word(next, u"XOR");
    return before && after && !pieces[l_First].Query;
  };
  // The index ranges of the comparison that starts at i, as SQL, and its last piece; "" when none.
  auto ranges = [&](size_t i, size_t& l_Last) -> String {
    if (d.NocaseCollation.empty() || i + 2 >= pieces.size()) return String();
    const TClausePiece& a = pieces[i];
    const TClausePiece& op = pieces[i + 1];
    const TClausePiece& b = pieces[i + 2];
    const bool like =
        word(i + 1, u"LIKE") && a.Kind == TClausePieceKind::Name && b.Kind == TClausePieceKind::Text;
    const bool textFirst = a.Kind == TClausePieceKind::Text && b.Kind == TClausePieceKind::Name;
    if (!like && !(IsComparison(op) && op.Value != u"<>" &&
                   ((a.Kind == TClausePieceKind::Name && b.Kind == TClausePieceKind::Text) || textFirst)))
      return String();
    const TClausePiece& field = textFirst ? b : a;
    const TClausePiece& text = textFirst ? a : b;
    if (nameKind(field.Value) != TSqlOperandKind::Text) return String();
    // The empty text also matches NULL: that comparison has a form of its own.
    if (d.EmptyMatchesNull && text.Value.empty() && (op.Value == u"=" || op.Value == u"<>")) return String();
    l_Last = i + 2;
    TFoldedCompare compare = FieldSide(op.Value, textFirst);
    String key = text.Value;
    if (like) {
      char16_t escape = 0;
      if (word(i + 3, u"ESCAPE")) {
        if (i + 4 >= pieces.size() || pieces[i + 4].Kind != TClausePieceKind::Text ||
            pieces[i + 4].Value.size() != 1)
          return String();
        escape = pieces[i + 4].Value[0];
        l_Last = i + 4;
      }
      bool whole = false;
      key = PatternBeginning(text.Value, escape, whole);
      compare = whole ? TFoldedCompare::Equal : TFoldedCompare::Prefix;
    }
    if (word(l_Last + 1, u"COLLATE") || !standsAlone(i, l_Last)) return String();
    // "==" finds what equals the text exactly, which NOCASE finds as the one spelling it is.
    std::vector<TNocaseRange> found;
    if (op.Value == u"==") {
      TNocaseRange r;
      r.Low = r.High = key;
      r.HasLow = r.HasHigh = r.HighIncluded = true;
      found.push_back(std::move(r));
    } else {
      found = NocaseRanges(key, compare);
    }
    if (found.empty()) return String();
    const String column = d.Name(field.Value) + collate(d.NocaseCollation);
    bool points = true;
    for (const TNocaseRange& r : found) points = points && r.Point();
    String sql;
    if (points) {
      for (const TNocaseRange& r : found) sql += (sql.empty() ? u"" : u", ") + d.Text(r.Low, false);
      return column + (found.size() == 1 ? u" = " + sql : u" IN (" + sql + u")");
    }
    auto range = [&](const TNocaseRange& r) {
      String one;
      if (r.HasLow) one = column + u" >= " + d.Text(r.Low, false);
      if (r.HasHigh)
        one += (one.empty() ? u"" : u" AND ") + column + (r.HighIncluded ? u" <= " : u" < ") +
               d.Text(r.High, false);
      return one;
    };
    if (found.size() == 1) return range(found.front());
    for (const TNocaseRange& r : found) sql += (sql.empty() ? u"((" : u" OR (") + range(r) + u")";
    return sql + u")";
  };

  String out;
  size_t closeAfter = pieces.size();  // the last piece of a comparison that ranges precede
  for (size_t i = 0; i < pieces.size(); ++i) {
    const TClausePiece& p = pieces[i];
    // A function's "(" follows its name directly: MySQL reads "TRIM (" as no function.
    if (!out.empty() && !(p.Kind == TClausePieceKind::Open && p.Call)) out += u' ';
    if (closeAfter == pieces.size()) {
      size_t last = 0;
      const String before = ranges(i, last);
      if (!before.empty()) {
        out += u"(" + before + u" AND ";
        closeAfter = last;
      }
    }
    switch (p.Kind) {
      case TClausePieceKind::Text:
        out += d.Text(p.Value, word(i - 1, u"LIKE") && !word(i + 1, u"ESCAPE"));
        // A text compares without regard to the case of any letter, also where no column lends it
        // its rule (TRIM(...)); compared with a number column it is a number, and the column's
        // index serves.
        if (exact(i)) {
          out += collate(d.ExactCollation);
        } else if (!word(i - 1, u"ESCAPE") && !argument(i) && comparedWith(i) != TSqlOperandKind::Number) {
          out += collate(d.FoldCollation);
        }
        break;
      case TClausePieceKind::Name: {
        // A name compared with the empty text also matches NULL; the two tests are bracketed
        // together, so that the rest of the clause still applies to both.
        const bool equal = is(i + 1, TClausePieceKind::Operator, u"=");
        const bool differ = is(i + 1, TClausePieceKind::Operator, u"<>");
        const bool arithmetic = i > 0 && pieces[i - 1].Kind == TClausePieceKind::Operator &&
                                String(u"+-*/").find(pieces[i - 1].Value) != String::npos;
        if (d.EmptyMatchesNull && (equal || differ) && !arithmetic && i + 2 < pieces.size() &&
            pieces[i + 2].Kind == TClausePieceKind::Text && pieces[i + 2].Value.empty() &&
            !is(i + 3, TClausePieceKind::Operator, u"+") && !word(i + 3, u"COLLATE")) {
          const String n = d.Name(p.Value);
          out += equal ? u"(" + n + u" = '' OR " + n + u" IS NULL)"
                       : u"(" + n + u" <> '' AND " + n + u" IS NOT NULL)";
          i += 2;
          break;
        }
        out += d.Name(p.Value);
        if (exact(i)) {
          out += collate(d.ExactCollation);
        } else if (i >= 2 && comparison(i - 1) && nameKind(p.Value) == TSqlOperandKind::Text &&
                   OperandKindAt(pieces, i - 2, true, nameKind) == TSqlOperandKind::Text) {
          out += collate(d.FoldCollation);  // two text columns
        }
        break;
      }
      case TClausePieceKind::Date:
        // Dates are stored as day numbers.
        out += IntToStrSafe(static_cast<int64_t>(p.Day));
        break;
      case TClausePieceKind::Operator:
        if (p.Value.front() == u'~') return false;  // no similarity in SQL
        out += p.Value == u"==" ? String(u"=") : p.Value;
        break;
      case TClausePieceKind::Close: {
        out += p.Value;
        // A function's text has no collation of a column: compared, it takes ours.
        const size_t start = ClauseOperandStart(pieces, i);
        if (is(i + 1, TClausePieceKind::Operator, u"==") ||
            (start > 0 && is(start - 1, TClausePieceKind::Operator, u"=="))) {
          out += collate(d.ExactCollation);
        } else if ((comparison(i + 1) || (start > 0 && comparison(start - 1))) &&
                   OperandKindAt(pieces, i, true, nameKind) == TSqlOperandKind::Text) {
          out += collate(d.FoldCollation);
        }
        break;
      }
      default:
        out += p.Value;
        break;
    }
    if (i >= closeAfter) {
      out += u')';
      closeAfter = pieces.size();
    }
  }
  l_Sql = std::move(out);
  return true;
}

}  // namespace nebix
