// The one reading of a where clause into pieces (see lib_where_read.h): a walk over the clause that
// keeps whether a value or an operator comes next and which round brackets are open, then the
// check that the clause as a whole is a truth.
#include "model/lib_where_read.h"

#include <algorithm>
#include <chrono>

#include "foundation/lib_string.h"
#include "model/lib_nebixpublic.h"

namespace nebix {

// Only space, tab, CR and LF separate pieces. Other control characters are refused later by Piece
// or Query, not skipped.
bool IsClauseBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsClauseWordChar(char16_t c) {
  // Every character at or above 0x80 counts as a word character, so a non-ASCII letter continues a
  // word instead of refusing the clause.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c >= 0x80;
}

namespace {

using Kind = TClausePieceKind;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool SameWord(StringView l_A, StringView l_B) {
  if (l_A.size() != l_B.size()) return false;
  for (size_t i = 0; i < l_A.size(); ++i) {
    // Only ASCII a to z in l_A are raised to upper case, and l_B is compared as it stands, so l_B
    // must already be written in upper case.
    const char16_t a = l_A[i] >= u'a' && l_A[i] <= u'z' ? static_cast<char16_t>(l_A[i] - 32) : l_A[i];
    if (a != l_B[i]) return false;
  }
  return true;
}

// Trims every character up to 0x20, a wider set than IsClauseBlank.
StringView TrimBlanks(StringView l_Text) {
  while (!l_Text.empty() && l_Text.front() <= 0x20) l_Text.remove_prefix(1);
  while (!l_Text.empty() && l_Text.back() <= 0x20) l_Text.remove_suffix(1);
  return l_Text;
}

}  // namespace

bool ReadClauseDate(StringView l_Inner, double& l_Day) {
  // The separator decides the order. With any "-" the text reads year-month-day, otherwise "." and
  // day.month.year.
  const char16_t sep = l_Inner.find(u'-') != StringView::npos ? u'-' : u'.';
  int parts[3] = {0, 0, 0};
  size_t lengths[3] = {0, 0, 0};
  size_t n = 0;
  for (char16_t c : l_Inner) {
    if (c == sep) {
      if (++n > 2) return false;
      continue;
    }
    // Each part takes one to four digits. A third separator, a non-digit or a fifth digit refuses
    // the date.
    if (!IsDigit(c) || ++lengths[n] > 4) return false;
    parts[n] = parts[n] * 10 + (c - u'0');
  }
  if (n != 2) return false;
  const bool dayFirst = sep == u'.';
  const size_t y = dayFirst ? 2 : 0, m = 1, d = dayFirst ? 0 : 2;
  // The year must have exactly four digits and the month and day one or two, so an empty part
  // fails here.
  if (lengths[y] != 4 || lengths[m] < 1 || lengths[m] > 2 || lengths[d] < 1 || lengths[d] > 2) return false;
  using namespace std::chrono;
  const year_month_day date{year{parts[y]}, month{static_cast<unsigned>(parts[m])},
                            day{static_cast<unsigned>(parts[d])}};
  // date.ok() refuses a day the month does not have, such as the thirty-first of a thirty-day
  // month.
  if (parts[y] < 1 || !date.ok()) return false;
  const year_month_day epoch{year{1899}, December, day{30}};
  // The result counts whole days from the epoch above, so the day after the epoch is 1 and the day
  // before it is -1.
  l_Day = static_cast<double>((sys_days{date} - sys_days{epoch}).count());
  return true;
}

namespace {

// Words that stand between two values; NOT before the first five negates them in SQL.
constexpr StringView kBinaryWords[] = {u"LIKE",       u"IN",  u"BETWEEN", u"GLOB",  u"REGEXP", u"AND",
                                       u"OR",         u"XOR", u"NOTLIKE", u"HAS",   u"NOTHAS", u"HASLIKE",
                                       u"NOTHASLIKE", u"IS",  u"COLLATE", u"ESCAPE"};
constexpr size_t kNegatableWords = 5;

class ClauseReader {
 public:
  ClauseReader(StringView l_Text, TClausePieces& l_Out) : Text(l_Text), Out(l_Out) {}

  bool Read() {
    Out.clear();
    // NUL ends a text early for some kinds and is a character for others.
    if (Text.find(u'\0') != kNone) return false;
    while (true) {
      while (At < Text.size() && IsClauseBlank(Text[At])) ++At;
      if (At == Text.size()) break;
      if (!Piece()) return false;
    }
    // A clause reads only if it ends where an operator could come next and no round bracket is
    // open, so "[a] =" and "([a] = 1" fail. A blank text gives no pieces and is accepted.
    return Out.empty() || (!ValueNext && Open.empty());
  }

 private:
  static constexpr size_t kNone = StringView::npos;

  void Add(Kind l_Kind, String l_Value, bool l_Query = false) {
    TClausePiece piece;
    piece.Kind = l_Kind;
    piece.Value = std::move(l_Value);
    piece.Query = l_Query;
    Out.push_back(std::move(piece));
  }

  // A text in l_Quote from l_From: its end (one past) and its value; kNone when left open.
  size_t TextEnd(size_t l_From, String* l_Value) const {
    const char16_t quote = Text[l_From];
    if (l_Value) l_Value->clear();
    for (size_t i = l_From + 1; i < Text.size(); ++i) {
      if (Text[i] == quote) {
        if (i + 1 == Text.size() || Text[i + 1] != quote) return i + 1;
        ++i;
      }
      if (l_Value) l_Value->push_back(Text[i]);
    }
    return kNone;
  }
  size_t FieldEnd(size_t l_From, String* l_Name) const {
    const char16_t close_char = Text[l_From] == u'[' ? u']' : u'`';
    const size_t close = Text.find(close_char, l_From + 1);
    if (close == kNone) return kNone;
    const StringView name = Text.substr(l_From + 1, close - l_From - 1);
    const StringView trimmed = TrimBlanks(name);
    if (trimmed.empty() || name.find_first_of(u"[]\"`") != StringView::npos) return kNone;
    if (trimmed.size() != name.size() && IsClausePseudoField(trimmed)) return kNone;
    if (l_Name) l_Name->assign(name);
    return close + 1;
  }
  size_t DateEnd(size_t l_From, double* l_Day) const {
    const size_t close = Text.find(u'#', l_From + 1);
    double day = 0;
    if (close == kNone || !ReadClauseDate(Text.substr(l_From + 1, close - l_From - 1), day)) return kNone;
    if (l_Day) *l_Day = day;
    return close + 1;
  }
  // SQL comments, which would hide the rest of the clause from SQL.
  bool CommentAt(size_t l_At) const {
    const StringView two = Text.substr(l_At, 2);
    return two == u"--" || two == u"/*" || two == u"*/";
  }

  bool Piece() {
    const char16_t c = Text[At];
    // AfterCall is read and cleared at once, so only the piece straight after a function's "("
    // sees it.
    const bool emptyCall = AfterCall;
    AfterCall = false;
    if (CommentAt(At)) return false;
    // Two-character operators are tested before the single-character switch, so "<=" is never read
    // as "<" followed by "=".
    const StringView two = Text.substr(At, 2);
    if (two == u"==") return Binary(2, u"==");  // identical texts: letter case counts
    if (two == u"<>" || two == u"!=") return Binary(2, u"<>");
    if (two == u">=" || two == u"<=") return Binary(2, String(two));
    switch (c) {
      case u'"':
      case u'\'': {
        String value;
        const size_t end = TextEnd(At, &value);
        return Value(end, Kind::Text, std::move(value));
      }
      case u'[':
      case u'`': {
        String name;
        const size_t end = FieldEnd(At, &name);
        return Value(end, Kind::Name, std::move(name));
      }
      case u'#': {
        double day = 0;
        const size_t end = DateEnd(At, &day);
        if (!Value(end, Kind::Date, String())) return false;
        // A date piece carries both its day number and that number written back as date text.
        Out.back().Day = day;
        Out.back().Value = DateToStrSafe(day);
        return true;
      }
      case u'(': {
        // A round bracket may only stand where a value is expected. A call's bracket is handled in
        // Word, not here.
        if (!ValueNext) return false;
        if (QueryAt(At)) return Query();
        Open.push_back(false);
        Add(Kind::Open, u"(");
        ++At;
        return true;
      }
      case u')':
        // A ")" where a value is expected is allowed only straight after a function's "(", so
        // "F()" reads while "()" and "[a] = )" do not.
        if (Open.empty() || (ValueNext && !(emptyCall && Open.back()))) return false;
        Open.pop_back();
        ValueNext = false;
        Add(Kind::Close, u")");
        ++At;
        return true;
      case u',':
        if (Open.empty()) return false;
        if (!Binary(1, u",")) return false;
        // A comma is checked like a binary operator and then retyped, so it must sit between two
        // values inside a bracket.
        Out.back().Kind = Kind::Comma;
        return true;
      case u'=':
      case u'<':
      case u'>':
      case u'*':
      case u'/':
        return Binary(1, String(1, c));
      case u'+':
      case u'-':
        // Where a value is expected the sign is added and ValueNext stays true, so "- -1" reads as
        // two signs before a number.
        if (ValueNext) {
          Add(Kind::Operator, String(1, c));
          ++At;
          return true;
        }
        return Binary(1, String(1, c));
      case u'~':
        return Similar();
      default:
        break;
    }
    // A number may begin with "." only when a digit follows, as in ".5". A lone "." reaches the
    // final return.
    if (IsDigit(c) || (c == u'.' && At + 1 < Text.size() && IsDigit(Text[At + 1]))) return Number();
    if (IsClauseWordChar(c)) return Word();
    // Any character no rule takes, such as ";" or "%", refuses the whole clause.
    return false;
  }

  bool Value(size_t l_End, Kind l_Kind, String l_Value) {
    // Refused where an operator is expected, or when the piece's end was not found, as with an
    // unclosed quote or bracket.
    if (!ValueNext || l_End == kNone) return false;
    ValueNext = false;
    At = l_End;
    Add(l_Kind, std::move(l_Value));
    return true;
  }
  bool Binary(size_t l_Length, String l_Op, Kind l_Kind = Kind::Operator) {
    // Refused where a value is expected, so two operators in a row or a leading "AND" fail.
    if (ValueNext) return false;
    ValueNext = true;
    At += l_Length;
    Add(l_Kind, std::move(l_Op));
    return true;
  }

  // Whether the round bracket at l_Open begins a subquery.
  bool QueryAt(size_t l_Open) const {
    size_t first = l_Open + 1, end = 0;
    while (first < Text.size() && IsClauseBlank(Text[first])) ++first;
    const StringView head = WordAt(first, end);
    // The first word after the bracket and any blanks is compared without case, so "( select" also
    // begins a subquery.
    return SameWord(head, u"SELECT") || SameWord(head, u"WITH");
  }
  // A subquery in round brackets ("(SELECT ...)", "(WITH ...)") is SQL of the kinds that run SQL,
  // one value here: inside, only its pieces are read (texts, names and dates closed, brackets
  // paired, no comment, ";" or backslash).
  bool Query() {
    if (!ValueNext) return false;
    // depth becomes 1 at the opening bracket at At, and the loop returns when it falls back to 0.
    size_t depth = 0;
    for (size_t i = At; i < Text.size();) {
      const char16_t c = Text[i];
      // "==" is refused inside a subquery while outside it is the case-exact comparison.
      if (CommentAt(i) || Text.substr(i, 2) == u"==") return false;
      if (IsClauseBlank(c)) {
        ++i;
        continue;
      }
      if (c == u'"' || c == u'\'' || c == u'[' || c == u'`' || c == u'#') {
        String value;
        double day = 0;
        const size_t end = c == u'"' || c == u'\'' ? TextEnd(i, &value)
                           : c == u'#'             ? DateEnd(i, &day)
                                                   : FieldEnd(i, &value);
        if (end == kNone) return false;
        Add(c == u'"' || c == u'\'' ? Kind::Text
            : c == u'#'             ? Kind::Date
                                    : Kind::Name,
            std::move(value), true);
        if (c == u'#') {
          Out.back().Day = day;
          Out.back().Value = DateToStrSafe(day);
        }
        i = end;
        continue;
      }
      // A stray "]", ";", backslash or control character refuses the subquery and so the clause.
      if (c == u']' || c == u';' || c == u'\\' || c < 0x20) return false;
      if (IsDigit(c)) {
        size_t end = i;
        while (end < Text.size() && (IsDigit(Text[end]) || Text[end] == u'.')) ++end;
        Add(Kind::Number, String(Text.substr(i, end - i)), true);
        i = end;
        continue;
      }
      if (IsClauseWordChar(c)) {
        size_t end = i;
        const StringView word = WordAt(i, end);
        Add(Kind::Word, UpperCase(String(word)), true);
        i = end;
        continue;
      }
      const StringView pair = Text.substr(i, 2);
      if (pair == u"<>" || pair == u"!=" || pair == u"<=" || pair == u">=") {
        // "!=" is stored as "<>", as outside a subquery.
        Add(Kind::Operator, pair == u"!=" ? String(u"<>") : String(pair), true);
        i += 2;
        continue;
      }
      if (c == u'(') ++depth;
      if (c == u')') --depth;
      Add(c == u'('   ? Kind::Open
          : c == u')' ? Kind::Close
          : c == u',' ? Kind::Comma
                      : Kind::Other,
          String(1, c), true);
      ++i;
      // Every piece inside is flagged Query, and the whole subquery counts as one value, so an
      // operator must follow.
      if (depth == 0) {
        ValueNext = false;
        At = i;
        return true;
      }
    }
    // The text ended before the subquery's bracket closed.
    return false;
  }

  bool Number() {
    size_t end = At;
    while (end < Text.size() && IsDigit(Text[end])) ++end;
    // At most one "." is taken, so "1.2.3" reads "1.2" and then fails at ".3", because a value
    // cannot follow a value.
    if (end < Text.size() && Text[end] == u'.') ++end;
    while (end < Text.size() && IsDigit(Text[end])) ++end;
    return Value(end, Kind::Number, String(Text.substr(At, end - At)));
  }

  // "~" with a level of 0 to 100 and "%"; "~" alone is "~0%".
  bool Similar() {
    size_t end = At + 1;
    while (end < Text.size() && IsDigit(Text[end])) ++end;
    // A bare "~" with no digits after it is one character long and stored as "~0".
    if (end == At + 1) return Binary(1, u"~0");
    // At most three digits are allowed, and they must be followed directly by "%", so "~80"
    // without "%" fails.
    if (end - At > 4 || end >= Text.size() || Text[end] != u'%') return false;
    if (Text[At + 1] == u'0' && end > At + 2) return false;  // "~05%" is none
    const String level(Text.substr(At + 1, end - At - 1));
    // Worked case: "~80%" passes and Binary consumes four characters, storing "~80". "~101%" fails
    // here.
    if (StrToIntSafe(level) > 100) return false;
    return Binary(end + 1 - At, u"~" + level);
  }

  StringView WordAt(size_t l_From, size_t& l_End) const {
    l_End = l_From;
    while (l_End < Text.size() && IsClauseWordChar(Text[l_End])) ++l_End;
    return Text.substr(l_From, l_End - l_From);
  }
  // Returns the word's index in kBinaryWords, or -1 when the word is not there.
  static int BinaryWord(StringView l_Word) {
    for (size_t i = 0; i < std::size(kBinaryWords); ++i)
      if (SameWord(l_Word, kBinaryWords[i])) return static_cast<int>(i);
    return -1;
  }

  bool Word() {
    size_t end = 0;
    const StringView word = WordAt(At, end);
    const String upper = UpperCase(String(word));
    // next is the first non-blank after the word. It is used to find a negated word after NOT or a
    // "(" that makes the word a call.
    size_t next = end;
    while (next < Text.size() && IsClauseBlank(Text[next])) ++next;
    if (upper == u"NOT") {
      // Where a value is expected, NOT is a prefix that negates the value after it, and ValueNext
      // stays true.
      if (ValueNext) {
        At = end;
        Add(Kind::Word, upper);
        return true;
      }
      // "NOT LIKE", "NOT IN" and the like stand between two values.
      size_t after = 0;
      const StringView negated = WordAt(next, after);
      const int index = BinaryWord(negated);
      // Only LIKE, IN, BETWEEN, GLOB and REGEXP may follow a NOT that stands between values. "[a]
      // NOT AND" and a NOT at the end fail.
      if (index < 0 || static_cast<size_t>(index) >= kNegatableWords) return false;
      // NOT goes through Binary, so a value must come before it. The negated word is then added as
      // a second Word piece, and At skips past it.
      if (!Binary(end - At, upper, Kind::Word)) return false;
      At = after;
      Add(Kind::Word, UpperCase(String(negated)));
      return true;
    }
    if (BinaryWord(word) >= 0) return Binary(end - At, upper, Kind::Word);
    // Blanks may sit between a function's name and its bracket, as in "UPPER ([a])".
    if (next < Text.size() && Text[next] == u'(') {
      if (!ValueNext) return false;
      Add(Kind::Word, upper);
      At = next;
      // A word before a subquery, as in "EXISTS (SELECT ...)", stays a separate Word piece and the
      // subquery follows it as one value.
      if (QueryAt(next)) return Query();
      // A function's arguments: may be none.
      Open.push_back(true);
      AfterCall = true;
      Add(Kind::Open, u"(");
      // The call flag on the "(" lets a later ")" close an empty argument list and lets IsTruth
      // treat the arguments as one value.
      Out.back().Call = true;
      At = next + 1;
      return true;
    }
    // Any other word is a value stored in upper case, so "true" reads as "TRUE".
    return Value(end, Kind::Word, upper);
  }

  StringView Text;
  TClausePieces& Out;
  // At is the index of the next unread character. ValueNext says whether a value, rather than an
  // operator, must come next.
  size_t At = 0;
  bool ValueNext = true;
  bool AfterCall = false;  // the piece before was the "(" of a function
  std::vector<bool> Open;  // per open round bracket: whether it holds a function's arguments
};

// Whether the pieces are a truth: a comparison, truths joined by AND, OR or XOR, NOT before a
// truth, or a truth in brackets. One walk with a frame per open round bracket, so that neither the
// time nor the stack grows with the depth of the brackets; a function's arguments and a subquery
// are one value.
bool IsTruth(const TClausePieces& l_Pieces) {
  struct Frame {
    bool Opaque = false;      // a function's arguments or a subquery
    bool Ok = true;           // every part finished so far is a truth
    bool Compares = false;    // the current part compares at this level
    size_t Units = 0;         // the values and operators of the current part, NOT aside
    bool LastGroup = false;   // its last unit was a bracketed group ...
    bool GroupTruth = false;  // ... that is a truth
    bool Between = false;     // a BETWEEN waits for its AND
    bool PartTruth() const { return Compares || (Units == 1 && LastGroup && GroupTruth); }
  };
  // frames starts with one frame for the top level. Each Open pushes a frame and each Close pops
  // one.
  std::vector<Frame> frames(1);
  for (const TClausePiece& p : l_Pieces) {
    Frame& f = frames.back();
    if (p.Kind == Kind::Open) {
      if (!f.Opaque) {
        // An opening bracket counts as one unit of the part it stands in, so "(x) + 1" has three
        // units and is not a lone group.
        ++f.Units;
        f.LastGroup = !p.Query && !p.Call;
      }
      Frame inner;
      // Once a frame is opaque, every bracket nested inside it is opaque too, so nothing within a
      // call or subquery is judged.
      inner.Opaque = f.Opaque || p.Query || p.Call;
      frames.push_back(inner);
      continue;
    }
    if (p.Kind == Kind::Close) {
      const Frame inner = frames.back();
      if (frames.size() > 1) frames.pop_back();
      Frame& outer = frames.back();
      // Only a plain group reports a truth to a plain outer frame, so "UPPER([a] = 1)" never
      // counts as a truth group.
      if (!inner.Opaque && !outer.Opaque) outer.GroupTruth = inner.Ok && inner.PartTruth();
      continue;
    }
    if (f.Opaque) continue;
    if (p.Kind == Kind::Word) {
      // NOT adds no unit, so "NOT ([a] = 1)" is still a single truth group.
      if (p.Value == u"NOT") continue;
      // The first AND after BETWEEN belongs to it. In "[a] BETWEEN 1 AND 2" the part stays one
      // comparison.
      if (p.Value == u"AND" && f.Between) {
        f.Between = false;
        continue;
      }
      if (p.Value == u"AND" || p.Value == u"OR" || p.Value == u"XOR") {
        // Each finished part must be a truth. "[a] = 1 AND [b]" fails because "[b]" neither
        // compares nor is a truth group.
        f.Ok = f.Ok && f.PartTruth();
        f.Compares = f.LastGroup = f.GroupTruth = f.Between = false;
        f.Units = 0;
        continue;
      }
      if (p.Value == u"BETWEEN") f.Between = true;
      // EXISTS makes its part a truth even though only one value, its subquery, follows it.
      if (p.Value == u"EXISTS") f.Compares = true;
      for (StringView word : kBinaryWords)
        if (p.Value == word && word != u"COLLATE" && word != u"ESCAPE") f.Compares = true;
    }
    if (p.Kind == Kind::Operator &&
        (p.Value == u"=" || p.Value == u"==" || p.Value == u"<>" || p.Value == u"<" || p.Value == u"<=" ||
         p.Value == u">" || p.Value == u">=" || p.Value.front() == u'~'))
      f.Compares = true;
    ++f.Units;
    f.LastGroup = false;
  }
  // Worked case: "([a] = 1) OR [b] > 2" gives a first part of one truth group and a second that
  // compares, so it is true. "(1)" is false.
  return frames.size() == 1 && frames.back().Ok && frames.back().PartTruth();
}

}  // namespace

bool IsClausePseudoField(StringView l_Name) {
  // A leading "!" is ignored and the name is cut at its first ".", so "!objectid.key" counts as
  // OBJECTID.
  if (!l_Name.empty() && l_Name.front() == u'!') l_Name.remove_prefix(1);
  l_Name = l_Name.substr(0, l_Name.find(u'.'));
  return SameWord(l_Name, u"OBJECTID") || SameWord(l_Name, u"OBJECTTYPE");
}

bool ReadClause(StringView l_Clause, TClausePieces& l_Pieces) {
  if (!ClauseReader(l_Clause, l_Pieces).Read()) return false;
  // Pieces that read but do not form a truth, such as "[a] + 1", are refused, while an empty list
  // is accepted.
  return l_Pieces.empty() || IsTruth(l_Pieces);
}

bool WhereReadable(StringView l_Filter) {
  TClausePieces pieces;
  if (ReadClause(l_Filter, pieces)) return true;
  // The refused filter text goes with the error, so the report names the clause.
  SetLastDbeError(kErrWhereSyntax, String(l_Filter));
  return false;
}

void ConcatToPlus(TClausePieces& l_Pieces) {
  // The ")" of every "(", found once, so that each CONCAT's commas are found without walking the
  // groups inside it again.
  std::vector<size_t> close(l_Pieces.size(), l_Pieces.size()), open;
  for (size_t i = 0; i < l_Pieces.size(); ++i) {
    if (l_Pieces[i].Kind == Kind::Open) open.push_back(i);
    // A ")" with no open "(" is passed over and every unmatched "(" keeps close at size, though
    // ReadClause leaves brackets paired.
    if (l_Pieces[i].Kind == Kind::Close && !open.empty()) {
      close[open.back()] = i;
      open.pop_back();
    }
  }
  std::vector<bool> drop(l_Pieces.size(), false);
  bool any = false;
  for (size_t i = 0; i + 1 < l_Pieces.size(); ++i) {
    const TClausePiece& word = l_Pieces[i];
    // Only a real call qualifies: the word CONCAT directly before a "(" flagged Call, outside any
    // subquery.
    if (word.Kind != Kind::Word || word.Query || word.Value != u"CONCAT" || !l_Pieces[i + 1].Call) continue;
    for (size_t j = i + 2; j < close[i + 1]; ++j) {
      TClausePiece& p = l_Pieces[j];
      if (p.Kind == Kind::Open) {
        // A nested group or call is skipped whole, so only the commas of this CONCAT's own
        // arguments change.
        j = close[j];
      } else if (p.Kind == Kind::Comma) {
        p.Kind = Kind::Operator;
        // Worked case: "CONCAT([a], 'x')" becomes "( [a] !J 'x' )", a plain group with the join
        // operator between its parts.
        p.Value = u"!J";
      }
    }
    // The bracket becomes a plain group, and the CONCAT word is removed in the pass below. A
    // CONCAT nested in the arguments is reached later by the outer loop.
    l_Pieces[i + 1].Call = false;
    drop[i] = any = true;
  }
  if (!any) return;
  // Compacts the list in place, keeping order and moving each kept piece once.
  size_t kept = 0;
  for (size_t i = 0; i < l_Pieces.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) l_Pieces[kept] = std::move(l_Pieces[i]);
    ++kept;
  }
  l_Pieces.resize(kept);
}

}  // namespace nebix

namespace nebix {

namespace {

// The first piece of the operand that ends at l_End (a piece, a bracket group, a call).
size_t OperandStart(const TClausePieces& l_Pieces, size_t l_End) {
  // A piece that is not ")" is an operand by itself.
  if (l_Pieces[l_End].Kind != Kind::Close) return l_End;
  size_t depth = 0;
  // The walk starts at l_End itself and goes back, counting brackets until the "(" that pairs with
  // it.
  for (size_t i = l_End + 1; i-- > 0;) {
    if (l_Pieces[i].Kind == Kind::Close) ++depth;
    if (l_Pieces[i].Kind == Kind::Open && --depth == 0) {
      // For a call the function's name is part of the operand, so "UPPER([a])" starts at UPPER.
      return l_Pieces[i].Call && i > 0 && l_Pieces[i - 1].Kind == Kind::Word ? i - 1 : i;
    }
  }
  // With no pairing "(", only the ")" itself is returned.
  return l_End;
}

// One past the last piece of the operand that starts at l_Start.
size_t OperandEnd(const TClausePieces& l_Pieces, size_t l_Start) {
  size_t i = l_Start;
  // A function's name is stepped over so that its call bracket decides the end.
  if (l_Pieces[i].Kind == Kind::Word && i + 1 < l_Pieces.size() && l_Pieces[i + 1].Kind == Kind::Open &&
      l_Pieces[i + 1].Call)
    ++i;
  // A piece that is neither a call nor "(" is one piece long.
  if (l_Pieces[i].Kind != Kind::Open) return l_Start + 1;
  size_t depth = 0;
  for (; i < l_Pieces.size(); ++i) {
    if (l_Pieces[i].Kind == Kind::Open) ++depth;
    if (l_Pieces[i].Kind == Kind::Close && --depth == 0) return i + 1;
  }
  // An unclosed bracket runs the operand to the end of the list.
  return l_Pieces.size();
}

// Names are compared in upper case, as the reader stores every Word.
bool IsTextFunction(const String& l_Word) {
  static constexpr StringView kTextFunctions[] = {u"CONCAT", u"TRIM",  u"LTRIM", u"RTRIM",  u"UPPER",
                                                  u"LOWER",  u"UCASE", u"LCASE", u"SUBSTR", u"SUBSTRING"};
  for (StringView word : kTextFunctions)
    if (l_Word == word) return true;
  return false;
}

}  // namespace

size_t ClauseOperandStart(const TClausePieces& l_Pieces, size_t l_End) {
  return OperandStart(l_Pieces, l_End);
}

// With l_Left, l_At is the last piece of the left operand and its start is found first. Otherwise
// l_At is the first piece of the right operand.
TSqlOperandKind OperandKindAt(const TClausePieces& l_Pieces, size_t l_At, bool l_Left,
                              const std::function<TSqlOperandKind(const String&)>& l_NameKind) {
  if (l_At >= l_Pieces.size()) return TSqlOperandKind::Unknown;
  const size_t start = l_Left ? OperandStart(l_Pieces, l_At) : l_At;
  const TClausePiece& p = l_Pieces[start];
  if (p.Query) return TSqlOperandKind::Unknown;
  switch (p.Kind) {
    case Kind::Text:
      return TSqlOperandKind::Text;
    case Kind::Number:
    case Kind::Date:
      return TSqlOperandKind::Number;
    case Kind::Name:
      // A field's kind comes only from l_NameKind, and without one it stays Unknown.
      return l_NameKind ? l_NameKind(p.Value) : TSqlOperandKind::Unknown;
    case Kind::Word:
      // Only a call to a text function makes a word a text. A bare word such as TRUE stays
      // Unknown.
      return start + 1 < l_Pieces.size() && l_Pieces[start + 1].Call && IsTextFunction(p.Value)
                 ? TSqlOperandKind::Text
                 : TSqlOperandKind::Unknown;
    case Kind::Open: {
      // Brackets round one operand: its kind, so that "([a] + 'x') <= [b]" compares as texts.
      if (p.Call || start + 1 >= l_Pieces.size()) return TSqlOperandKind::Unknown;
      const size_t end = OperandEnd(l_Pieces, start + 1);
      if (end >= l_Pieces.size() || l_Pieces[end].Kind != Kind::Close) return TSqlOperandKind::Unknown;
      return OperandKindAt(l_Pieces, start + 1, false, l_NameKind);
    }
    default:
      return TSqlOperandKind::Unknown;
  }
}

void TextPlusToConcat(TClausePieces& l_Pieces,
                      const std::function<TSqlOperandKind(const String&)>& l_NameKind) {
  // i runs from 1 to the last index but one, so every "+" looked at has a piece on each side.
  for (size_t i = 1; i + 1 < l_Pieces.size(); ++i) {
    const TClausePiece& op = l_Pieces[i];
    if (op.Kind != Kind::Operator || op.Value != u"+" || op.Query) continue;
    // A "+" before a value (a sign) has an operator or "(" on its left.
    const Kind before = l_Pieces[i - 1].Kind;
    if (before != Kind::Close && before != Kind::Text && before != Kind::Name && before != Kind::Number &&
        before != Kind::Date && before != Kind::Word)
      continue;
    // One text side is enough. "[a] + 1" joins when l_NameKind calls [a] a text, while "1 + 2"
    // stays an addition.
    if (OperandKindAt(l_Pieces, i - 1, true, l_NameKind) != TSqlOperandKind::Text &&
        OperandKindAt(l_Pieces, i + 1, false, l_NameKind) != TSqlOperandKind::Text)
      continue;
    // The operand ends are found before any insertion, and the inserts go in from the back so that
    // start stays valid.
    const size_t start = OperandStart(l_Pieces, i - 1), end = OperandEnd(l_Pieces, i + 1);
    TClausePiece word, open, comma, close;
    word.Kind = Kind::Word;
    word.Value = u"CONCAT";
    open.Kind = Kind::Open;
    open.Value = u"(";
    open.Call = true;
    comma.Kind = Kind::Comma;
    comma.Value = u",";
    close.Kind = Kind::Close;
    close.Value = u")";
    l_Pieces[i] = comma;
    l_Pieces.insert(l_Pieces.begin() + static_cast<ptrdiff_t>(end), close);
    // Worked case: "[a] + 'x'" gives start 0 and end 3. The "+" becomes ",", ")" goes in at 3, and
    // CONCAT and "(" go in at 0, giving "CONCAT([a], 'x')".
    l_Pieces.insert(l_Pieces.begin() + static_cast<ptrdiff_t>(start), {word, open});
    // The two pieces put in before i move the comma to i + 2, so the scan goes on after it, and a
    // later "+" sees the CONCAT call as its left operand.
    i += 2;
  }
}

}  // namespace nebix
