// Where-clause tokenizer and evaluator (see lib_where.h). The evaluator reduces a private copy of
// the token list, leftmost reduction first, until one truth value is left; its copy lives in a
// scan object so that records after the first reuse the same buffers. Depends on
// foundation/lib_string (trimming, number and date texts, similarity), the text rules
// (lib_textrules: case, wildcards, lists) and the model's error routine.
#include "model/lib_where.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/lib_string.h"
#include "model/lib_fieldvalues.h"
#include "model/lib_nebixpublic.h"

namespace nebix {

namespace {

// Stands for "does not read as a date"; no real day number comes near it.
constexpr double kNoDate = -1.0e300;
constexpr StringView kOperatorChars = u"()+-*/>=<==<>~";

bool EqualIgnoringCase(StringView l_A, StringView l_B) {
  return l_A.size() == l_B.size() && CompareFolded(l_A, l_B) == 0;
}

bool AllOf(StringView l_Text, StringView l_Allowed) {
  for (char16_t c : l_Text)
    if (l_Allowed.find(c) == StringView::npos) return false;
  return true;
}

void AssignAscii(String& l_Dst, const char* l_Begin, const char* l_End) {
  l_Dst.resize(static_cast<size_t>(l_End - l_Begin));
  for (size_t i = 0; i < l_Dst.size(); ++i) l_Dst[i] = static_cast<char16_t>(l_Begin[i]);
}

void AssignInt(String& l_Dst, int64_t l_Value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, l_Value);
  AssignAscii(l_Dst, buf, res.ptr);
}

// A decimal integer text ("-" allowed) at 64 bits; false for anything else or out of range.
bool ReadInt64(StringView l_Text, int64_t& l_Value) {
  char buf[24];
  if (l_Text.empty() || l_Text.size() >= sizeof buf) return false;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    if (l_Text[i] > 0x7F) return false;
    buf[i] = static_cast<char>(l_Text[i]);
  }
  const auto res = std::from_chars(buf, buf + l_Text.size(), l_Value);
  return res.ec == std::errc() && res.ptr == buf + l_Text.size();
}

// The day of a date as a client writes it (01.03.2024, 2024-03-01, with a time after it).
bool ReadTextDay(StringView l_Text, double& l_Day) {
  const StringView text = TrimView(l_Text);
  return ReadClauseDate(text.substr(0, text.find(u' ')), l_Day);
}

// A whole number of 64 bits written in decimal, blanks around and a sign allowed.
bool ReadWhole(StringView l_Text, int64_t& l_Value) {
  l_Text = TrimView(l_Text);
  if (!l_Text.empty() && l_Text.front() == u'+') l_Text.remove_prefix(1);
  return ReadInt64(l_Text, l_Value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokenizer

void TdbeSqlWhere::AddItem(StringView l_Item) {
  if (l_Item.empty()) return;
  const size_t n = l_Item.size();
  auto add = [this](int32_t l_Typ, StringView l_Value) { Items.push_back({l_Typ, String(l_Value)}); };
  if (l_Item.front() == u'"' && l_Item.back() == u'"') {
    add(kWhereText, n < 3 ? StringView() : l_Item.substr(1, n - 2));
    return;
  }
  if (l_Item.front() == u'[' && l_Item.back() == u']') {
    add(kWhereField, n < 3 ? StringView() : l_Item.substr(1, n - 2));
    return;
  }
  if (l_Item.front() == u'!') {
    add(kWhereOperator, l_Item);
    return;
  }
  if (l_Item.front() == u'~') {
    const int32_t level = StrToIntSafe(String(l_Item.substr(1)));
    if (level >= 0 && level <= 100) {
      add(kWhereOperator, l_Item);
      return;
    }
  }
  if (kOperatorChars.find(l_Item) != StringView::npos) {
    add(kWhereOperator, l_Item);
    return;
  }
  static constexpr StringView kWords[] = {
      u"TRIM",   u"ANSIUPPERCASE", u"ANSILOWERCASE", u"AND",     u"OR",      u"NOT", u"XOR",
      u"NOTHAS", u"HAS",           u"NOTHASLIKE",    u"HASLIKE", u"NOTLIKE", u"LIKE"};
  for (StringView word : kWords) {
    if (l_Item == word) {
      add(kWhereOperator, l_Item);
      return;
    }
  }
  if (n > 3 && l_Item.front() == u'#' && l_Item.back() == u'#') {
    const String inner(l_Item.substr(1, n - 2));
    if (StrToDateSafe(inner, kNoDate) != kNoDate) {
      add(kWhereDate, UpperTrim(inner));
      return;
    }
  }
  if (AllOf(l_Item, u"0123456789")) {
    add(kWhereInt, UpperTrim(String(l_Item)));
    return;
  }
  if (AllOf(l_Item, u"0123456789.")) add(kWhereFloat, UpperTrim(String(l_Item)));
}

void TdbeSqlWhere::Delete(int32_t l_Index) {
  if (l_Index >= 0 && l_Index < Count()) Items.erase(Items.begin() + l_Index);
}

namespace {

// The evaluator's token of a piece: false for a piece it has no use for.
bool AddPiece(TdbeSqlWhere& l_Where, const TClausePiece& l_Piece) {
  auto add = [&](int32_t l_Typ, const String& l_Value) {
    l_Where.Items.push_back({l_Typ, l_Value});
    return true;
  };
  if (l_Piece.Query) return false;
  switch (l_Piece.Kind) {
    case TClausePieceKind::Text:
      return add(kWhereText, l_Piece.Value);
    case TClausePieceKind::Name:
      return add(kWhereField, l_Piece.Value);
    case TClausePieceKind::Number:
      return add(l_Piece.Value.find(u'.') == String::npos ? kWhereInt : kWhereFloat, l_Piece.Value);
    case TClausePieceKind::Date:
      return add(kWhereDate, l_Piece.Value);
    case TClausePieceKind::Operator:
    case TClausePieceKind::Open:
    case TClausePieceKind::Close:
      return add(kWhereOperator, l_Piece.Value);
    case TClausePieceKind::Word: {
      static constexpr StringView kWords[][2] = {{u"ANSIUPPERCASE", u"!F01"},
                                                 {u"ANSILOWERCASE", u"!F02"},
                                                 {u"TRIM", u"!F03"},
                                                 {u"AND", u"AND"},
                                                 {u"OR", u"OR"},
                                                 {u"XOR", u"XOR"},
                                                 {u"NOT", u"NOT"},
                                                 {u"NOTLIKE", u"NOTLIKE"},
                                                 {u"LIKE", u"LIKE"},
                                                 {u"NOTHAS", u"NOTHAS"},
                                                 {u"HAS", u"HAS"},
                                                 {u"NOTHASLIKE", u"NOTHASLIKE"},
                                                 {u"HASLIKE", u"HASLIKE"}};
      // A field compared with TRUE or FALSE is read as the truth its write gave it.
      if (l_Piece.Value == u"TRUE") return add(kWhereTruth, u"1");
      if (l_Piece.Value == u"FALSE") return add(kWhereTruth, u"0");
      for (const auto& word : kWords)
        if (l_Piece.Value == word[0]) return add(kWhereOperator, String(word[1]));
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<TdbeSqlWhere> ParseWhere(StringView l_Filter) {
  auto where = std::make_unique<TdbeSqlWhere>();
  TClausePieces pieces;
  bool read = ReadClause(l_Filter, pieces);
  ConcatToPlus(pieces);
  for (size_t i = 0; read && i < pieces.size(); ++i) read = AddPiece(*where, pieces[i]);
  if (!read) {
    where->Items.clear();
    where->ErrorCode = kErrWhereSyntax;
    SetLastDbeErrorCode(kErrWhereSyntax);
  }
  return where;
}

void CheckWhereFields(TdbeSqlWhere& l_Where, const TdbeTableDefs& l_Defs, StringView l_Types) {
  if (!l_Where.Valid()) return;
  std::vector<const TdbeTableDef*> tables;
  const bool every = TrimView(l_Types) == u"//";
  for (const auto& def : l_Defs.TableDefs) {
    if (!def || TrimView(def->TypeName).empty()) continue;
    bool listed = every;
    for (size_t from = 0; !listed && from < l_Types.size();) {
      const size_t slash = std::min(l_Types.find(u'/', from), l_Types.size());
      listed = EqualIgnoringCase(TrimView(l_Types.substr(from, slash - from)), TrimView(def->TypeName));
      from = slash + 1;
    }
    if (listed) tables.push_back(def.get());
  }
  if (tables.empty()) return;
  for (const TdbeSqlWhereItem& item : l_Where.Items) {
    if (item.Typ != kWhereField || IsClausePseudoField(item.Value)) continue;
    const bool known = std::any_of(tables.begin(), tables.end(),
                                   [&](const TdbeTableDef* def) { return def->GetIndex(item.Value) >= 0; });
    if (!known) {
      l_Where.ErrorCode = kErrNoField;
      SetLastDbeError(kErrNoField, item.Value);
      return;
    }
  }
}

int32_t FieldTypeInDefs(const TdbeTableDefs& l_Defs, const String& l_Name) {
  int32_t type = -1;
  for (const auto& def : l_Defs.TableDefs) {
    const int32_t index = def ? def->GetIndex(l_Name) : -1;
    if (index < 0) continue;
    const int32_t here = def->Fields[static_cast<size_t>(index)].VarType;
    if (type >= 0 && here != type) return -1;
    type = here;
  }
  return type;
}

// ---------------------------------------------------------------------------------------------
// Evaluator

namespace {

// The operators the evaluator knows; everything else (")" among them) makes no reduction.
enum class WhereOp : uint8_t {
  None,
  Not,
  Open,
  Upper,
  Lower,
  Trim,
  Plus,
  Join,  // CONCAT's "!J": the texts of any two values joined
  Minus,
  Times,
  Divide,
  And,
  Or,
  Xor,
  Like,
  NotLike,
  Has,
  NotHas,
  HasLike,
  NotHasLike,
  Similar,
  Equal,
  Same,
  Differ,
  Greater,
  GreaterEqual,
  Less,
  LessEqual
};

WhereOp OpOf(const String& l_Value) {
  static constexpr std::pair<StringView, WhereOp> kOps[] = {{u"NOT", WhereOp::Not},
                                                            {u"(", WhereOp::Open},
                                                            {u"!F01", WhereOp::Upper},
                                                            {u"!F02", WhereOp::Lower},
                                                            {u"!F03", WhereOp::Trim},
                                                            {u"+", WhereOp::Plus},
                                                            {u"!J", WhereOp::Join},
                                                            {u"-", WhereOp::Minus},
                                                            {u"*", WhereOp::Times},
                                                            {u"/", WhereOp::Divide},
                                                            {u"AND", WhereOp::And},
                                                            {u"OR", WhereOp::Or},
                                                            {u"XOR", WhereOp::Xor},
                                                            {u"LIKE", WhereOp::Like},
                                                            {u"NOTLIKE", WhereOp::NotLike},
                                                            {u"HAS", WhereOp::Has},
                                                            {u"NOTHAS", WhereOp::NotHas},
                                                            {u"HASLIKE", WhereOp::HasLike},
                                                            {u"NOTHASLIKE", WhereOp::NotHasLike},
                                                            {u"=", WhereOp::Equal},
                                                            {u"==", WhereOp::Same},
                                                            {u"<>", WhereOp::Differ},
                                                            {u">", WhereOp::Greater},
                                                            {u">=", WhereOp::GreaterEqual},
                                                            {u"<", WhereOp::Less},
                                                            {u"<=", WhereOp::LessEqual}};
  if (!l_Value.empty() && l_Value[0] == u'~') return WhereOp::Similar;
  for (const auto& [text, op] : kOps)
    if (l_Value == text) return op;
  return WhereOp::None;
}

// One item of the evaluator's copy: the caller's value by reference until a reduction or a field
// read gives it a value of its own.
struct Slot {
  int32_t Typ = 0;
  WhereOp Op = WhereOp::None;
  int32_t Level = 0;  // the similarity threshold of a "~" operator
  int32_t Item = -1;  // while Ref is set: the index of the token it refers to
  const String* Ref = nullptr;
  String Own;

  const String& Value() const { return Ref ? *Ref : Own; }
  String& Writable() {
    Ref = nullptr;
    return Own;
  }
  void SetText(StringView l_Value) { Writable().assign(l_Value); }
  void SetInt(int64_t l_Value) { AssignInt(Writable(), l_Value); }
};

// StrIsTrue, answered at once for the one-character truth values the evaluator writes itself.
bool IsTrue(const String& l_Value) {
  if (l_Value == u"1" || l_Value == u"J") return true;
  if (l_Value == u"0" || l_Value == u"N") return false;
  return StrIsTrue(l_Value);
}

bool Kinds(int32_t a, int32_t b, int32_t l_Kind) { return a == l_Kind && b == l_Kind; }

// A whole number on one side and a number with a fraction on the other: they meet as numbers
// with a fraction, so that 12.5 is not cut to 12.
bool MixedNumbers(int32_t a, int32_t b) {
  return (a == kWhereInt && b == kWhereFloat) || (a == kWhereFloat && b == kWhereInt);
}

int Compare3(double x, double y) { return x < y ? -1 : x > y ? 1 : 0; }

// A whole number of 64 bits against a number with a fraction, exactly: a double at 2^63 or beyond
// (a literal past 64 bits) is above every whole number, not equal to the largest one it rounds
// to, as SQLite compares. 2 when y is no number.
int CompareWholeAndDouble(int64_t x, double y) {
  if (std::isnan(y)) return 2;
  if (y >= 9223372036854775808.0) return -1;
  if (y < -9223372036854775808.0) return 1;
  const double whole = std::trunc(y);
  const int64_t w = static_cast<int64_t>(whole);
  if (x != w) return x < w ? -1 : 1;
  return y > whole ? -1 : y < whole ? 1 : 0;
}

// A value CONCAT joins as its text.
bool Joinable(int32_t l_Kind) {
  return l_Kind == kWhereText || l_Kind == kWhereInt || l_Kind == kWhereFloat || l_Kind == kWhereDate;
}

}  // namespace

struct TdbeWhereScan::Impl {
  Impl(const TdbeSqlWhere& l_Where, TdbeWhereOptions l_Options) : Where(l_Where), Options(l_Options) {
    Codes.reserve(Where.Items.size());
    FoldedTexts.resize(Where.Items.size());
    for (size_t i = 0; i < Where.Items.size(); ++i) {
      const auto& item = Where.Items[i];
      const WhereOp op = item.Typ == kWhereOperator ? OpOf(item.Value) : WhereOp::None;
      Codes.push_back({op, op == WhereOp::Similar ? StrToIntSafe(item.Value.substr(1)) : 0});
      // A text literal's case key, made once for the scan rather than once per record.
      if (item.Typ == kWhereText) FoldUnitsInto(item.Value, FoldedTexts[i]);
    }
  }

  TdbeWhereResult Evaluate(TdbeWhereReader& l_Record);
  // The first record of a scan takes the passes; from the second on, a clause whose reductions do
  // not depend on the record's values is replayed as a tree.
  TdbeWhereResult EvaluateScan(TdbeWhereReader& l_Record);

 private:
  static constexpr int32_t kNone = -1;

  // The clause as the passes would reduce it, worked out once from the kinds of the items alone.
  // A node is a token, a field read as a kind, or an operator over earlier nodes.
  struct Node {
    enum Kind : uint8_t { Token, Read, Function, Negate, Binary } Shape = Token;
    WhereOp Op = WhereOp::None;
    int32_t Level = 0;
    int32_t Typ = 0;       // the kind of the value it gives
    int32_t Item = -1;     // Token, Read: the token (its value, the field's name)
    bool LeftSide = true;  // Read: which side of its operator the field stood on
    bool MayFail = false;  // it or a node below may find no value (division by 0, no date)
    bool IntRead = false;  // it or a node below reads a field as a whole number
    int32_t A = -1, B = -1;
  };
  enum class Plan : uint8_t { Unknown, Passes, Tree, Fixed };
  void Compile();
  // Evaluates node l_Node into Values[l_Node]; false when a reduction finds no value.
  bool Run(int32_t l_Node);
  bool RunRead(int32_t l_Node);
  // The kind of a binary reduction's value from the kinds of its sides, 0 when it does not
  // reduce; l_MayFail when whether it reduces depends on the values.
  static int32_t BinaryKind(WhereOp l_Op, int32_t l_L, int32_t l_R, bool& l_MayFail);

  // The items still in the list form a chain through Next and Prev; a node is the item's index in
  // Slots, so nodes further right have larger numbers.
  int32_t Forward(int32_t l_Node, int l_Steps) const {
    while (l_Node != kNone && l_Steps-- > 0) l_Node = Next[l_Node];
    return l_Node;
  }
  int32_t Back(int32_t l_Node, int l_Steps) const {
    while (l_Steps-- > 0 && Prev[l_Node] != kNone) l_Node = Prev[l_Node];
    return l_Node;
  }
  // Unlinks l_Count nodes from l_Node on.
  void Remove(int32_t l_Node, int l_Count) {
    const int32_t before = Prev[l_Node];
    const int32_t after = Forward(l_Node, l_Count);
    (before == kNone ? Head : Next[before]) = after;
    if (after != kNone) Prev[after] = before;
    Live -= static_cast<size_t>(l_Count);
  }
  void NoteChanged(int32_t l_Node) { Changed = Changed == kNone ? l_Node : std::min(Changed, l_Node); }

  void Resolve(int32_t l_Op);
  void NumbersIfBoth(Slot& L, Slot& R);
  bool ReadAs(Slot& l_Field, int32_t l_Kind, bool l_LeftSide);
  bool Reduce(int32_t l_Op);
  bool ReduceBinary(const Slot& l_Op, Slot& L, const Slot& R);

  double ReadFloat(const String& l_Text) const {
    return Options.DotNumbers ? StrToFloatDot(l_Text, 0) : StrToFloatSafe(l_Text, 0);
  }
  // A field's text as a number; NaN when it is none.
  double ReadNumber(const String& l_Text) const {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    return Options.DotNumbers ? StrToFloatDot(l_Text, kNaN) : StrToFloatSafe(l_Text, kNaN);
  }
  // The value of a whole number or a number with a fraction.
  double NumberOf(const Slot& l_Slot, const String& l_Value) const {
    if (l_Slot.Typ == kWhereFloat) return ReadFloat(l_Value);
    // A whole number beyond 64 bits is the number it is, with a fraction as SQLite reads it.
    int64_t v = 0;
    return ReadInt64(l_Value, v) ? static_cast<double>(v) : ReadFloat(l_Value);
  }
  // -1, 0 or 1 as two numbers compare, a whole number of 64 bits with every digit (also against a
  // number with a fraction or a literal beyond 64 bits); 2 when either is no number.
  int CompareNumbers(const Slot& L, const String& lv, const Slot& R, const String& rv) const {
    int64_t x = 0, y = 0;
    const bool wholeL = L.Typ != kWhereFloat && ReadInt64(lv, x);
    const bool wholeR = R.Typ != kWhereFloat && ReadInt64(rv, y);
    if (wholeL && wholeR) return x < y ? -1 : x > y ? 1 : 0;
    if (wholeL) return CompareWholeAndDouble(x, NumberOf(R, rv));
    if (wholeR) {
      const int order = CompareWholeAndDouble(y, NumberOf(L, lv));
      return order == 2 ? 2 : -order;
    }
    const double u = NumberOf(L, lv), v = NumberOf(R, rv);
    return std::isnan(u) || std::isnan(v) ? 2 : Compare3(u, v);
  }
  // Every digit the double holds (its shortest text that reads back as the same double), so that
  // a field written with sixteen or seventeen digits is compared as written, not rounded.
  String WriteFloat(double l_Value) const {
    if (!std::isfinite(l_Value)) return String();
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, l_Value);
    String text;
    AssignAscii(text, buf, res.ptr);
    if (!Options.DotNumbers)
      std::replace(text.begin(), text.end(), u'.', GetFormatSettings().DecimalSeparator);
    return text;
  }
  static void SetTruth(Slot& l_Slot, bool l_Value, bool l_Logic) {
    l_Slot.Typ = kWhereBool;
    l_Slot.Op = WhereOp::None;
    l_Slot.SetText(l_Logic ? (l_Value ? u"J" : u"N") : (l_Value ? u"1" : u"0"));
  }

  const TdbeSqlWhere& Where;
  TdbeWhereOptions Options;
  std::vector<std::pair<WhereOp, int32_t>> Codes;  // per token: operator and "~" threshold
  std::vector<String> FoldedTexts;                 // per text token: its case key
  TdbeWhereReader* Record = nullptr;
  std::vector<Slot> Slots;
  std::vector<int32_t> Next, Prev;
  int32_t Head = kNone;
  size_t Live = 0;
  int32_t Changed = kNone;  // leftmost node changed in the current pass
  String ScratchA, ScratchB;
  Plan Mode = Plan::Unknown;
  TdbeWhereResult FixedResult = TdbeWhereResult::Error;
  std::vector<Node> Nodes;
  std::vector<Slot> Values;  // per node
  int32_t Root = kNone;
};

TdbeWhereResult TdbeWhereScan::Impl::EvaluateScan(TdbeWhereReader& l_Record) {
  if (Mode == Plan::Unknown) {
    const TdbeWhereResult first = Evaluate(l_Record);
    Compile();
    return first;
  }
  if (Mode == Plan::Fixed) return FixedResult;
  if (Mode == Plan::Tree) {
    Record = &l_Record;
    if (Run(Root)) return IsTrue(Values[Root].Value()) ? TdbeWhereResult::Match : TdbeWhereResult::NoMatch;
  }
  // A reduction that found no value changes what the passes do next.
  return Evaluate(l_Record);
}

int32_t TdbeWhereScan::Impl::BinaryKind(WhereOp l_Op, int32_t l_L, int32_t l_R, bool& l_MayFail) {
  l_MayFail = false;
  if (l_Op == WhereOp::Join) return Joinable(l_L) && Joinable(l_R) ? kWhereText : 0;
  if (MixedNumbers(l_L, l_R)) {
    switch (l_Op) {
      case WhereOp::Divide:
        l_MayFail = true;
        [[fallthrough]];
      case WhereOp::Plus:
      case WhereOp::Minus:
      case WhereOp::Times:
        return kWhereFloat;
      case WhereOp::Equal:
      case WhereOp::Same:
      case WhereOp::Differ:
      case WhereOp::Greater:
      case WhereOp::GreaterEqual:
      case WhereOp::Less:
      case WhereOp::LessEqual:
        return kWhereBool;
      default:
        return 0;
    }
  }
  if (l_L != l_R) return 0;
  const int32_t k = l_L;
  switch (l_Op) {
    case WhereOp::Plus:
    case WhereOp::Minus:
    case WhereOp::Times:
    case WhereOp::Divide:
      if (k == kWhereText) return l_Op == WhereOp::Plus ? k : 0;
      l_MayFail = l_Op == WhereOp::Divide;
      return k == kWhereInt || k == kWhereFloat ? k : 0;
    case WhereOp::And:
    case WhereOp::Or:
    case WhereOp::Xor:
      return k == kWhereInt || k == kWhereBool ? k : 0;
    case WhereOp::Similar:
    case WhereOp::Like:
    case WhereOp::NotLike:
    case WhereOp::Has:
    case WhereOp::NotHas:
    case WhereOp::HasLike:
    case WhereOp::NotHasLike:
      return k == kWhereText ? kWhereBool : 0;
    case WhereOp::Greater:
    case WhereOp::GreaterEqual:
    case WhereOp::Less:
    case WhereOp::LessEqual:
      l_MayFail = k == kWhereDate;
      [[fallthrough]];
    case WhereOp::Equal:
    case WhereOp::Same:
    case WhereOp::Differ:
      return k == kWhereText || k == kWhereInt || k == kWhereDate || k == kWhereBool || k == kWhereFloat ||
                     k == kWhereTruth
                 ? kWhereBool
                 : 0;
    default:
      return 0;
  }
}

// Runs the passes on kinds instead of values, every pass from the first item as the passes are
// defined, and records each reduction as a node. Gives up (the passes stay in charge) where a
// step would look at a value only a record can give.
void TdbeWhereScan::Impl::Compile() {
  Mode = Plan::Passes;
  const int32_t count = static_cast<int32_t>(Where.Items.size());
  if (count == 0 || count > 4096) return;  // long clauses: the passes' linear walk wins
  struct Sym {
    int32_t Typ;
    WhereOp Op;
    int32_t Level;
    int32_t Item;  // the token it still stands for, or kNone for a value made on the way
    int32_t Node;
  };
  std::vector<Sym> list;
  list.reserve(Where.Items.size());
  Nodes.clear();
  bool mayFail = false;
  auto add = [&](Node l_Node) {
    Nodes.push_back(l_Node);
    return static_cast<int32_t>(Nodes.size()) - 1;
  };
  for (int32_t i = 0; i < count; ++i) {
    const int32_t typ = Where.Items[i].Typ;
    Node token;
    token.Typ = typ;
    token.Item = i;
    list.push_back({typ, Codes[i].first, Codes[i].second, i, typ == kWhereOperator ? kNone : add(token)});
  }
  // Whether an item's value is l_Text: -1 when only a record could tell.
  auto is = [&](const Sym& l_Sym, StringView l_Text) {
    if (l_Sym.Item != kNone) return Where.Items[l_Sym.Item].Value == l_Text ? 1 : 0;
    return l_Sym.Typ == kWhereText ? -1 : 0;
  };
  auto read = [&](Sym& l_Field, int32_t l_Kind, bool l_LeftSide) {
    if (l_Kind != kWhereText && l_Kind != kWhereInt && l_Kind != kWhereFloat && l_Kind != kWhereDate &&
        l_Kind != kWhereTruth)
      return;
    Node node;
    node.Shape = Node::Read;
    node.Typ = l_Kind;
    node.Item = l_Field.Item;
    node.LeftSide = l_LeftSide;
    node.IntRead = l_Kind == kWhereInt;
    l_Field = {l_Kind, WhereOp::None, 0, kNone, add(node)};
  };
  // As in the passes, even a single item must take part in a reduction.
  do {
    bool reduced = false;
    for (size_t i = 0; i < list.size() && !reduced; ++i) {
      if (list[i].Typ != kWhereOperator) continue;
      const bool inside = i > 0 && i + 1 < list.size();
      if (inside) {
        Sym& L = list[i - 1];
        Sym& R = list[i + 1];
        if (list[i].Op == WhereOp::Join) {
          // CONCAT reads its fields as texts.
          if (L.Typ == kWhereField) read(L, kWhereText, true);
          if (R.Typ == kWhereField) read(R, kWhereText, false);
        } else if (L.Typ == kWhereField && R.Typ == kWhereField) {
          // Whether two fields meet as numbers or texts depends on what they hold: the passes decide.
          return;
        } else if (L.Typ == kWhereField) {
          read(L, R.Typ, true);
        } else if (R.Typ == kWhereField) {
          read(R, L.Typ, false);
        }
      }
      const Sym op = list[i];
      switch (op.Op) {
        case WhereOp::None:
          break;
        case WhereOp::Not:
          if (i + 1 < list.size() && list[i + 1].Typ == kWhereBool) {
            Node node;
            node.Shape = Node::Negate;
            node.Typ = kWhereBool;
            node.A = list[i + 1].Node;
            node.MayFail = Nodes[node.A].MayFail;
            node.IntRead = Nodes[node.A].IntRead;
            list[i + 1] = {kWhereBool, WhereOp::None, 0, kNone, add(node)};
            list.erase(list.begin() + static_cast<ptrdiff_t>(i));
            reduced = true;
          }
          break;
        case WhereOp::Open: {
          if (i + 2 >= list.size()) break;
          const int close = is(list[i + 2], u")");
          if (close < 0) return;
          if (close == 0) break;
          list[i] = list[i + 1];
          list.erase(list.begin() + static_cast<ptrdiff_t>(i) + 1,
                     list.begin() + static_cast<ptrdiff_t>(i) + 3);
          reduced = true;
          break;
        }
        case WhereOp::Upper:
        case WhereOp::Lower:
        case WhereOp::Trim: {
          if (i + 3 >= list.size()) break;
          const int open = is(list[i + 1], u"("), close = is(list[i + 3], u")");
          if (open < 0 || close < 0) return;
          if (open == 0 || close == 0) break;
          Sym& arg = list[i + 2];
          if (arg.Typ == kWhereField) {
            read(arg, kWhereText, true);
          } else if (arg.Typ != kWhereText) {
            break;
          }
          Node node;
          node.Shape = Node::Function;
          node.Op = op.Op;
          node.Typ = kWhereText;
          node.A = arg.Node;
          node.MayFail = Nodes[node.A].MayFail;
          node.IntRead = Nodes[node.A].IntRead;
          list[i] = {kWhereText, WhereOp::None, 0, kNone, add(node)};
          list.erase(list.begin() + static_cast<ptrdiff_t>(i) + 1,
                     list.begin() + static_cast<ptrdiff_t>(i) + 4);
          reduced = true;
          break;
        }
        default: {
          if (!inside) break;
          bool fails = false;
          const int32_t kind = BinaryKind(op.Op, list[i - 1].Typ, list[i + 1].Typ, fails);
          if (kind == 0) break;
          Node node;
          node.Shape = Node::Binary;
          node.Op = op.Op;
          node.Level = op.Level;
          node.Typ = kind;
          node.A = list[i - 1].Node;
          node.B = list[i + 1].Node;
          node.IntRead = Nodes[node.A].IntRead || Nodes[node.B].IntRead;
          // A field read as a whole number may hold a fraction, which a bitwise operator refuses.
          if (kind == kWhereInt && (op.Op == WhereOp::And || op.Op == WhereOp::Or || op.Op == WhereOp::Xor))
            fails = fails || node.IntRead;
          node.MayFail = fails || Nodes[node.A].MayFail || Nodes[node.B].MayFail;
          mayFail = mayFail || fails;
          list[i - 1] = {kind, WhereOp::None, 0, kNone, add(node)};
          list.erase(list.begin() + static_cast<ptrdiff_t>(i), list.begin() + static_cast<ptrdiff_t>(i) + 2);
          reduced = true;
          break;
        }
      }
    }
    if (!reduced) {
      // Stuck on kinds alone; with a reduction that may find no value, the passes decide.
      if (!mayFail) {
        Mode = Plan::Fixed;
        FixedResult = TdbeWhereResult::Error;
      }
      return;
    }
  } while (list.size() > 1);
  const Sym& last = list.front();
  if (last.Typ != kWhereBool) {
    if (!mayFail) {
      Mode = Plan::Fixed;
      FixedResult = TdbeWhereResult::Error;
    }
    return;
  }
  Root = last.Node;
  Values.assign(Nodes.size(), Slot());
  Mode = Plan::Tree;
}

bool TdbeWhereScan::Impl::RunRead(int32_t l_Node) {
  const Node& node = Nodes[l_Node];
  Slot& out = Values[l_Node];
  out.Typ = kWhereField;
  out.Ref = &Where.Items[node.Item].Value;
  out.Item = node.Item;
  // A fraction where a whole number was read changes the kinds the tree was made for: the passes
  // take this record.
  return ReadAs(out, node.Typ, node.LeftSide) && out.Typ == node.Typ;
}

bool TdbeWhereScan::Impl::Run(int32_t l_Node) {
  const Node& node = Nodes[l_Node];
  Slot& out = Values[l_Node];
  switch (node.Shape) {
    case Node::Token:
      out.Typ = node.Typ;
      out.Ref = &Where.Items[node.Item].Value;
      out.Item = node.Item;
      return true;
    case Node::Read:
      return RunRead(l_Node);
    case Node::Negate:
      if (!Run(node.A)) return false;
      SetTruth(out, !IsTrue(Values[node.A].Value()), true);
      return true;
    case Node::Function: {
      if (!Run(node.A)) return false;
      ScratchB.assign(Values[node.A].Value());
      String& text = out.Writable();
      if (node.Op == WhereOp::Trim) {
        text.assign(TrimAtNullView(ScratchB));
      } else if (node.Op == WhereOp::Upper) {
        UpperUnitsInto(ScratchB, text);
      } else {
        LowerUnitsInto(ScratchB, text);
      }
      out.Typ = kWhereText;
      return true;
    }
    case Node::Binary:
      break;
  }
  if (!Run(node.A)) return false;
  Slot& L = Values[node.A];
  // Truth values: the right side is skipped once the left decides, unless it could fail (then
  // the passes would not have reached this answer).
  if (node.Typ == kWhereBool && (node.Op == WhereOp::And || node.Op == WhereOp::Or) &&
      !Nodes[node.B].MayFail) {
    const bool left = IsTrue(L.Value());
    if (left == (node.Op == WhereOp::Or)) {
      SetTruth(out, left, true);
      return true;
    }
    if (!Run(node.B)) return false;
    SetTruth(out, IsTrue(Values[node.B].Value()), true);
    return true;
  }
  if (!Run(node.B)) return false;
  Slot op;
  op.Op = node.Op;
  op.Level = node.Level;
  // The left side's slot holds the result, then moves to this node's slot.
  if (!ReduceBinary(op, L, Values[node.B])) return false;
  out.Typ = L.Typ;
  if (L.Ref != nullptr) {
    out.Ref = L.Ref;
    out.Item = L.Item;
  } else {
    out.Writable().swap(L.Own);
  }
  return true;
}

TdbeWhereResult TdbeWhereScan::Impl::Evaluate(TdbeWhereReader& l_Record) {
  Record = &l_Record;
  const int32_t count = static_cast<int32_t>(Where.Items.size());
  if (Slots.size() < Where.Items.size()) {
    Slots.resize(Where.Items.size());
    Next.resize(Where.Items.size());
    Prev.resize(Where.Items.size());
  }
  for (int32_t i = 0; i < count; ++i) {
    Slot& slot = Slots[i];
    slot.Typ = Where.Items[i].Typ;
    slot.Op = Codes[i].first;
    slot.Level = Codes[i].second;
    slot.Ref = &Where.Items[i].Value;
    slot.Item = i;
    Next[i] = i + 1 < count ? i + 1 : kNone;
    Prev[i] = i - 1;
  }
  Head = count > 0 ? 0 : kNone;
  Live = static_cast<size_t>(count);
  // Each pass makes the leftmost possible reduction. Whether an operator reduces depends only on
  // the item to its left and the three to its right, so a pass may start three items before the
  // leftmost item the previous pass changed: everything before that is known not to reduce. The
  // result is that of starting every pass at the first item, in linear instead of quadratic time.
  int32_t start = Head;
  while (Live > 0) {
    Changed = kNone;
    bool reduced = false;
    for (int32_t node = start; node != kNone; node = Next[node]) {
      if (Slots[node].Typ != kWhereOperator) continue;
      if (Prev[node] != kNone && Next[node] != kNone) Resolve(node);
      if (Reduce(node)) {
        reduced = true;
        break;
      }
    }
    if (!reduced) return TdbeWhereResult::Error;
    if (Live == 1) {
      // A clause whose value is no truth value ("TRUE" alone, "[a] + 1") says nothing of the record.
      const Slot& last = Slots[Head];
      if (last.Typ != kWhereBool) return TdbeWhereResult::Error;
      return IsTrue(last.Value()) ? TdbeWhereResult::Match : TdbeWhereResult::NoMatch;
    }
    start = Changed == kNone ? Head : Back(Changed, 3);
  }
  return TdbeWhereResult::Error;
}

// Field references next to an operator become values of the kind of the other side.
void TdbeWhereScan::Impl::Resolve(int32_t l_Op) {
  const int32_t left = Prev[l_Op];
  Slot& L = Slots[left];
  Slot& R = Slots[Next[l_Op]];
  const bool lField = L.Typ == kWhereField, rField = R.Typ == kWhereField;
  bool changed = false;
  if (Slots[l_Op].Op == WhereOp::Join) {
    // CONCAT reads its fields as texts.
    if (lField) changed = ReadAs(L, kWhereText, true);
    if (rField) ReadAs(R, kWhereText, false);
  } else if (lField && rField) {
    changed = ReadAs(L, kWhereText, true);
    ReadAs(R, kWhereText, false);
    NumbersIfBoth(L, R);
  } else if (lField) {
    changed = ReadAs(L, R.Typ, true);
  } else if (rField) {
    changed = ReadAs(R, L.Typ, false);
  }
  if (changed) NoteChanged(left);
}

// Two fields beside one operator: as numbers when both hold one (an empty field is 0, as the SQL
// kinds store a number field never set), else as texts.
void TdbeWhereScan::Impl::NumbersIfBoth(Slot& L, Slot& R) {
  const StringView a = TrimView(L.Value()), b = TrimView(R.Value());
  int64_t x = 0, y = 0;
  if ((a.empty() || ReadWhole(a, x)) && (b.empty() || ReadWhole(b, y))) {
    L.SetInt(x);
    R.SetInt(y);
    L.Typ = R.Typ = kWhereInt;
    return;
  }
  const double u = a.empty() ? 0.0 : ReadNumber(String(a)), v = b.empty() ? 0.0 : ReadNumber(String(b));
  if (!std::isfinite(u) || !std::isfinite(v)) return;
  L.Writable() = WriteFloat(u);
  R.Writable() = WriteFloat(v);
  L.Typ = R.Typ = kWhereFloat;
}

// Returns false when the kind leaves the field reference as it is.
bool TdbeWhereScan::Impl::ReadAs(Slot& l_Field, int32_t l_Kind, bool l_LeftSide) {
  // The name is read before the slot's own text is replaced (through ScratchA and a swap).
  const String& name = l_Field.Value();
  int32_t kind = l_Kind;
  switch (l_Kind) {
    case kWhereText:
      Record->GetText(name, ScratchA);
      break;
    case kWhereInt: {
      Record->GetText(name, ScratchA);
      // A field whose text is a number with a fraction is read as that number, not cut.
      // A date is its day, in every form it may have been written in.
      double day = 0;
      if (ReadTextDay(ScratchA, day)) {
        AssignInt(ScratchA, static_cast<int64_t>(day));
        break;
      }
      if (ScratchA.find_first_not_of(u" +-0123456789") != String::npos) {
        const double number = ReadNumber(ScratchA);
        if (std::isfinite(number) && number != std::trunc(number)) {
          ScratchA = WriteFloat(number);
          kind = kWhereFloat;
          break;
        }
        // A yes or no word (a Boolean as native and file-folder keep it, written "True" or "Ja")
        // is the truth its write gave it, as the kinds that store 1/0 read it.
        bool yes = false;
        if (!std::isfinite(number) && ReadYesNoWord(ScratchA, yes)) {
          AssignInt(ScratchA, yes ? 1 : 0);
          break;
        }
      }
      // Every digit of a whole number of 64 bits, as the SQL kinds keep it.
      int64_t v = 0;
      if (!ReadWhole(TrimView(ScratchA), v)) {
        // A whole number beyond 64 bits is a number with a fraction, as SQLite reads it.
        const double number = ReadNumber(ScratchA);
        if (std::isfinite(number) && std::fabs(number) >= 9223372036854775808.0) {
          ScratchA = WriteFloat(number);
          kind = kWhereFloat;
          break;
        }
        v = Record->GetInt(name, 0);
      }
      AssignInt(ScratchA, v);
      break;
    }
    case kWhereTruth: {
      // The truth a Boolean's write gave it: a yes word (-1 among them) is TRUE, anything else FALSE.
      Record->GetText(name, ScratchA);
      bool yes = false;
      ScratchA.assign(ReadYesNoWord(ScratchA, yes) && yes ? u"1" : u"0");
      break;
    }
    case kWhereFloat: {
      double number = Record->GetFloat(name, 0);
      // A date, a whole number in hex or a yes or no word written as text reads as no number: it
      // is its day, its number, its 1 or 0.
      if (number == 0) {
        Record->GetText(name, ScratchA);
        double day = 0;
        bool yes = false;
        if (ReadTextDay(ScratchA, day)) {
          number = day;
        } else if (ReadYesNoWord(ScratchA, yes)) {
          number = yes ? 1 : 0;
        } else if (IsInt64Str(ScratchA)) {
          number = static_cast<double>(Record->GetInt(name, 0));
        }
      }
      ScratchA = WriteFloat(number);
      break;
    }
    case kWhereDate: {
      // A date as its day, also as the client wrote it (01.03.2024, 2024-03-01, with a time after
      // it); an empty or unreadable date is day 0, as the SQL kinds store it, never today.
      Record->GetText(name, ScratchA);
      double day = 0;
      if (!ReadTextDay(ScratchA, day)) day = TrimView(ScratchA).empty() ? 0.0 : Record->GetDate(name, 0.0);
      ScratchA = DateToStrSafe(day);
      break;
    }
    default:
      return false;
  }
  l_Field.Writable().swap(ScratchA);
  l_Field.Typ = kind;
  return true;
}

bool TdbeWhereScan::Impl::Reduce(int32_t l_Op) {
  Slot& op = Slots[l_Op];
  const int32_t right1 = Next[l_Op];
  switch (op.Op) {
    case WhereOp::None:
      return false;
    case WhereOp::Not: {
      if (right1 == kNone || Slots[right1].Typ != kWhereBool) return false;
      Slot& next = Slots[right1];
      next.SetText(IsTrue(next.Value()) ? u"N" : u"J");
      NoteChanged(Prev[l_Op] != kNone ? Prev[l_Op] : right1);
      Remove(l_Op, 1);
      return true;
    }
    case WhereOp::Open: {
      const int32_t right2 = Forward(l_Op, 2);
      if (right2 == kNone || Slots[right2].Value() != u")") return false;
      Slot& inner = Slots[right1];
      op.Typ = inner.Typ;
      op.Op = inner.Op;
      op.Level = inner.Level;
      if (inner.Ref) {
        op.Ref = inner.Ref;
        op.Item = inner.Item;
      } else {
        op.Writable().swap(inner.Own);
      }
      NoteChanged(l_Op);
      Remove(right1, 2);
      return true;
    }
    case WhereOp::Upper:
    case WhereOp::Lower:
    case WhereOp::Trim: {
      const int32_t right3 = Forward(l_Op, 3);
      if (right3 == kNone || Slots[right1].Value() != u"(" || Slots[right3].Value() != u")") return false;
      const Slot& arg = Slots[Next[right1]];
      if (arg.Typ == kWhereField) {
        Record->GetText(arg.Value(), ScratchB);
      } else if (arg.Typ == kWhereText) {
        ScratchB.assign(arg.Value());
      } else {
        return false;
      }
      String& out = op.Writable();
      if (op.Op == WhereOp::Trim) {
        out.assign(TrimAtNullView(ScratchB));
      } else if (op.Op == WhereOp::Upper) {
        UpperUnitsInto(ScratchB, out);
      } else {
        LowerUnitsInto(ScratchB, out);
      }
      op.Typ = kWhereText;
      op.Op = WhereOp::None;
      NoteChanged(l_Op);
      Remove(right1, 3);
      return true;
    }
    default:
      break;
  }
  const int32_t left = Prev[l_Op];
  if (left == kNone || right1 == kNone) return false;
  if (!ReduceBinary(op, Slots[left], Slots[right1])) return false;
  NoteChanged(left);
  Remove(l_Op, 2);
  return true;
}

// A binary rule: on success the result is in L; the caller removes the operator and R.
bool TdbeWhereScan::Impl::ReduceBinary(const Slot& l_OpSlot, Slot& L, const Slot& R) {
  const WhereOp l_Op = l_OpSlot.Op;
  const String& lv = L.Value();
  const String& rv = R.Value();
  const bool ints = Kinds(L.Typ, R.Typ, kWhereInt);
  const bool floats = Kinds(L.Typ, R.Typ, kWhereFloat);
  const bool texts = Kinds(L.Typ, R.Typ, kWhereText);
  const bool truths = Kinds(L.Typ, R.Typ, kWhereBool) || Kinds(L.Typ, R.Typ, kWhereTruth);
  const bool dates = Kinds(L.Typ, R.Typ, kWhereDate);
  const bool mixed = MixedNumbers(L.Typ, R.Typ);

  switch (l_Op) {
    case WhereOp::Join:
      if (!Joinable(L.Typ) || !Joinable(R.Typ)) return false;
      ScratchA.assign(lv);
      ScratchA.append(rv);
      L.Writable().swap(ScratchA);
      L.Typ = kWhereText;
      return true;
    case WhereOp::Plus:
    case WhereOp::Minus:
    case WhereOp::Times:
    case WhereOp::Divide: {
      if (texts && l_Op == WhereOp::Plus) {
        ScratchA.assign(lv);
        ScratchA.append(rv);
        L.Writable().swap(ScratchA);
        return true;
      }
      int64_t x = 0, y = 0, result = 0;
      if (ints && ReadInt64(lv, x) && ReadInt64(rv, y)) {
        // 64 bits, as SQL computes; "/" cuts toward zero. A result beyond 64 bits is a number
        // with a fraction, as SQLite makes it.
        bool over;
        if (l_Op == WhereOp::Plus) {
          over = __builtin_add_overflow(x, y, &result);
        } else if (l_Op == WhereOp::Minus) {
          over = __builtin_sub_overflow(x, y, &result);
        } else if (l_Op == WhereOp::Times) {
          over = __builtin_mul_overflow(x, y, &result);
        } else {
          if (y == 0) return false;  // a division by zero has no value: the clause does not reduce
          over = x == std::numeric_limits<int64_t>::min() && y == -1;
          if (!over) result = x / y;
        }
        if (!over) {
          L.SetInt(result);
          return true;
        }
      }
      if (floats || mixed || ints) {
        const double x = NumberOf(L, lv), y = NumberOf(R, rv);
        double result;
        if (l_Op == WhereOp::Plus) {
          result = x + y;
        } else if (l_Op == WhereOp::Minus) {
          result = x - y;
        } else if (l_Op == WhereOp::Times) {
          result = x * y;
        } else {
          if (y == 0) return false;
          result = x / y;
        }
        ScratchA = WriteFloat(result);
        L.Writable().swap(ScratchA);
        L.Typ = kWhereFloat;
        return true;
      }
      return false;
    }
    case WhereOp::And:
    case WhereOp::Or:
    case WhereOp::Xor: {
      if (ints) {
        const int32_t x = StrToIntSafe(lv), y = StrToIntSafe(rv);
        L.SetInt(l_Op == WhereOp::And ? (x & y) : l_Op == WhereOp::Or ? (x | y) : (x ^ y));
        return true;
      }
      if (truths) {
        const bool x = IsTrue(lv), y = IsTrue(rv);
        SetTruth(L, l_Op == WhereOp::And ? (x && y) : l_Op == WhereOp::Or ? (x || y) : (x != y), true);
        return true;
      }
      return false;
    }
    case WhereOp::Similar: {
      if (!texts) return false;
      FoldUnitsInto(TrimAtNullView(lv), ScratchA);
      FoldUnitsInto(TrimAtNullView(rv), ScratchB);
      SetTruth(L, StrSimilarity(ScratchA, ScratchB) >= l_OpSlot.Level, false);
      return true;
    }
    case WhereOp::Like:
    case WhereOp::NotLike: {
      if (!texts) return false;
      // A pattern still standing for its token has its case key made already.
      const String* pattern = &ScratchB;
      if (R.Ref != nullptr && R.Item >= 0 && Where.Items[static_cast<size_t>(R.Item)].Typ == kWhereText) {
        pattern = &FoldedTexts[static_cast<size_t>(R.Item)];
      } else {
        FoldUnitsInto(rv, ScratchB);
      }
      SetTruth(L, LikeMatchFolded(lv, *pattern) == (l_Op == WhereOp::Like), false);
      return true;
    }
    case WhereOp::Has:
    case WhereOp::NotHas:
      if (!texts) return false;
      SetTruth(L, ListHas(lv, rv) == (l_Op == WhereOp::Has), false);
      return true;
    case WhereOp::HasLike:
    case WhereOp::NotHasLike:
      if (!texts) return false;
      SetTruth(L, ListHasLike(lv, rv) == (l_Op == WhereOp::HasLike), false);
      return true;
    case WhereOp::Equal:
    case WhereOp::Differ: {
      // "<>" is the negation of "=": texts without regard to case and blanks at their ends,
      // numbers as numbers ("7.0" and "07" are 7), dates as days, truths as truths.
      bool equal;
      if (texts) {
        equal = EqualIgnoringCase(TrimAtNullView(lv), TrimAtNullView(rv));
      } else if (ints || floats || mixed) {
        equal = CompareNumbers(L, lv, R, rv) == 0;
      } else if (dates) {
        const double x = StrToDateSafe(lv, kNoDate), y = StrToDateSafe(rv, kNoDate);
        equal = x != kNoDate && y != kNoDate ? x == y : lv == rv;
      } else if (truths) {
        equal = IsTrue(lv) == IsTrue(rv);
      } else {
        return false;
      }
      SetTruth(L, equal == (l_Op == WhereOp::Equal), false);
      return true;
    }
    case WhereOp::Same:
      if (mixed) {
        SetTruth(L, CompareNumbers(L, lv, R, rv) == 0, false);
        return true;
      }
      if (!(texts || ints || dates || truths || floats)) return false;
      SetTruth(L, lv == rv, false);
      return true;
    case WhereOp::Greater:
    case WhereOp::GreaterEqual:
    case WhereOp::Less:
    case WhereOp::LessEqual: {
      int order;  // -1, 0 or 1 as L compares with R
      if (texts) {
        // Without regard to letter case and to blanks at the ends, as "=" compares.
        order = CompareFolded(TrimAtNullView(lv), TrimAtNullView(rv));
      } else if (truths) {
        const int c = lv.compare(rv);
        order = c < 0 ? -1 : c > 0 ? 1 : 0;
      } else if (ints || floats || mixed) {
        // Read at 64 bits: the same order within 32 bits, and a literal beyond them is the
        // number it is, not 0.
        order = CompareNumbers(L, lv, R, rv);
        if (order == 2) order = 0;  // no number: neither above nor below
      } else if (dates) {
        const double x = StrToDateSafe(lv, kNoDate), y = StrToDateSafe(rv, kNoDate);
        if (x == kNoDate || y == kNoDate) return false;  // not a date: no value to compare
        order = Compare3(x, y);
      } else {
        return false;
      }
      const bool result = l_Op == WhereOp::Greater        ? order > 0
                          : l_Op == WhereOp::GreaterEqual ? order >= 0
                          : l_Op == WhereOp::Less         ? order < 0
                                                          : order <= 0;
      SetTruth(L, result, false);
      return true;
    }
    default:
      return false;
  }
}

TdbeWhereScan::TdbeWhereScan(const TdbeSqlWhere& l_Where, TdbeWhereOptions l_Options)
    : Data(std::make_unique<Impl>(l_Where, l_Options)) {
  if (!l_Where.Valid()) FirstError = l_Where.ErrorCode;  // reported already
}

TdbeWhereScan::~TdbeWhereScan() = default;

TdbeWhereResult TdbeWhereScan::Evaluate(TdbeWhereReader& l_Record) {
  if (FirstError == kErrWhereSyntax || FirstError == kErrNoField) {
    ++Errors;
    return TdbeWhereResult::Error;
  }
  const TdbeWhereResult result = Data->EvaluateScan(l_Record);
  if (result == TdbeWhereResult::Error) {
    if (Errors++ == 0) {
      FirstError = kErrWhereNotReducible;
      SetLastDbeErrorCode(kErrWhereNotReducible);
    }
  }
  return result;
}

TdbeWhereResult EvaluateWhere(const TdbeSqlWhere& l_SqlWhere, TdbeWhereReader& l_Record,
                              TdbeWhereOptions l_Options) {
  TdbeWhereScan scan(l_SqlWhere, l_Options);
  return scan.Evaluate(l_Record);
}

TdbeWhereResult EvaluateWhere(StringView l_Filter, TdbeWhereReader& l_Record, TdbeWhereOptions l_Options) {
  if (TrimAtNullView(l_Filter).empty()) return TdbeWhereResult::Match;
  const auto where = ParseWhere(l_Filter);
  return EvaluateWhere(*where, l_Record, l_Options);
}

}  // namespace nebix
