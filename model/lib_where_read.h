// The one reading of a where clause: it decides whether a clause can be read at all and splits it
// into pieces (texts, names, numbers, dates, words and operators), from which every kind makes its
// own form: the native evaluator's tokens, SQLite's SQL and the web kind's MySQL. Where a text, a
// name or a date ends is decided here only.
// Depends on foundation/ (texts, dates) and the model's error routine.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/lib_base.h"

namespace nebix {

enum class TClausePieceKind : uint8_t {
  Text,      // Value: the text as meant (the quotes taken off, a doubled quote one)
  Name,      // Value: the field name between "[" and "]" or backquotes
  Number,    // Value: digits, at most one "." among them, as written
  Date,      // Value: the date in the server's short form; Day: its day number
  Word,      // Value: the word in upper case (AND, LIKE, TRUE, a function's name, ...)
  Operator,  // Value: = == <> < <= > >= + - * / or ~N (the similarity threshold N, 0 to 100)
  Open,      // "("; Call: it holds a function's arguments
  Close,     // ")"
  Comma,     // "," between a function's arguments
  Other,     // inside a subquery only: one character SQL reads, such as "*" or "."
};

struct TClausePiece {
  TClausePieceKind Kind = TClausePieceKind::Other;
  String Value;
  double Day = 0;
  bool Call = false;
  // Inside a subquery ("(SELECT ...)", from its "(" to its ")"): SQL of the SQL kinds, one value
  // of the clause.
  bool Query = false;
};

using TClausePieces = std::vector<TClausePiece>;

// Reads l_Clause into l_Pieces; false when it cannot be read (nothing is reported). The pieces:
// texts in double or single quotes (the quote doubled inside stands for one), field names in
// square brackets (not empty, without "[" or a double quote; OBJECTID and OBJECTTYPE without
// blanks around them) or in backquotes, dates between "#" (d.m.yyyy or yyyy-mm-dd, a day that
// exists), numbers, words (operators such as AND, TRUE and FALSE, names, and functions when "("
// follows), round brackets, commas between arguments, and the operators = == <> != < <= > >= + - *
// / and ~N% ("~" alone is ~0%); blanks are spaces, tabs and line breaks. Values and binary
// operators alternate (NOT, + and - may stand before a value), brackets pair up, and "--", "/*"
// and "*/" are no pieces. The clause as a whole is a truth: a comparison, truths joined by AND, OR or
// XOR, NOT before a truth, or a truth in brackets; a value alone ("TRUE", "[Done]", "[a] + 1") is
// none. Words beyond the syntax (SQL functions and operators such as IS or IN) are read here and
// run or refused by the kind; so is a subquery in round brackets, of which only the pieces are
// read. A blank clause has no pieces.
bool ReadClause(StringView l_Clause, TClausePieces& l_Pieces);

// The day number (days since 30 December 1899) of a date as a clause writes it between "#":
// d.m.yyyy or yyyy-m-d, a day that exists; false for anything else (a two-digit year could be any
// century).
bool ReadClauseDate(StringView l_Inner, double& l_Day);

// The reading that every kind and command shares: false when ReadClause refuses the clause,
// reported once as -1015 with the clause.
bool WhereReadable(StringView l_Filter);

// Every CONCAT(a, b, ...) outside a subquery becomes (a !J b !J ...) for the native evaluator,
// whose "!J" joins the texts of any two values.
void ConcatToPlus(TClausePieces& l_Pieces);

// What a piece stands for in SQL, as far as a kind can tell: the SQL kinds know their columns' types.
enum class TSqlOperandKind : uint8_t { Unknown, Text, Number };

// The first piece of the operand that ends at piece l_End: the piece itself, or the "(" of a
// bracket group, or the name of a function whose call ends there.
size_t ClauseOperandStart(const TClausePieces& l_Pieces, size_t l_End);

// For the SQL kinds, which add texts with "+" as numbers: every "a + b" outside a subquery where a
// side is a text (a text literal, a name l_NameKind calls Text, a text function's call) becomes
// CONCAT(a, b), as the native evaluator joins texts. A side is the one piece, bracket group or
// function call next to the "+"; chains nest from the left.
void TextPlusToConcat(TClausePieces& l_Pieces,
                      const std::function<TSqlOperandKind(const String&)>& l_NameKind);

// The kind of the operand that ends (l_Left) or starts at piece l_At: a text literal, a number, a
// name as l_NameKind calls it, a text function's call; Unknown for anything else.
TSqlOperandKind OperandKindAt(const TClausePieces& l_Pieces, size_t l_At, bool l_Left,
                              const std::function<TSqlOperandKind(const String&)>& l_NameKind);

// OBJECTID or OBJECTTYPE in any case, with "!" before or ".key" after it, as every record reader
// answers them. With blanks around it the name is none of them: no record reader trims it.
bool IsClausePseudoField(StringView l_Name);

// The blanks between the pieces of a clause (space, tab, CR, LF), and the characters of its words.
bool IsClauseBlank(char16_t c);
bool IsClauseWordChar(char16_t c);

}  // namespace nebix
