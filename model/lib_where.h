// Where clauses: the tokenizer that turns a filter text into a flat list of typed tokens, and the
// one in-memory evaluator that every engine uses to test a record against such a list. Engines
// plug in their own record reader and number conventions (TdbeWhereReader, TdbeWhereOptions); the
// Where overloads of each engine's record class are thin wrappers around TdbeWhereScan.
// Depends on foundation/ (text, number and date routines) and the model's error routine and table
// definitions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/lib_base.h"
#include "model/lib_textrules.h"
#include "model/lib_where_read.h"

namespace nebix {

class TdbeTableDefs;

// Token kinds.
inline constexpr int32_t kWhereOperator = 240;  // operator, word or function
inline constexpr int32_t kWhereField = 241;     // field reference, the name without brackets
inline constexpr int32_t kWhereText = 4;        // text between double quotes
inline constexpr int32_t kWhereDate = 6;        // date literal, inner text of "#...#"
inline constexpr int32_t kWhereInt = 2;         // whole number
inline constexpr int32_t kWhereFloat = 3;       // number with a decimal point
inline constexpr int32_t kWhereBool = 8;        // truth value, made only by the evaluator
inline constexpr int32_t kWhereTruth = 9;       // TRUE or FALSE as written ("1", "0"): a field beside
                                                // it is read as the truth its write gave it

struct TdbeSqlWhereItem {
  int32_t Typ = 0;
  String Value;
};

// A tokenised where clause. Immutable once parsed, so one list may serve many records and threads.
class TdbeSqlWhere {
 public:
  TdbeSqlWhere() = default;
  virtual ~TdbeSqlWhere() = default;

  // Classifies one token text and appends it; appends nothing for a text no rule accepts.
  void AddItem(StringView l_Item);
  // Removes the item at l_Index; out of range does nothing.
  void Delete(int32_t l_Index);
  int32_t Count() const { return static_cast<int32_t>(Items.size()); }

  // 0, or -1015 when the tokenizer stopped early, or -1013 when it names a field the scan cannot
  // read (CheckWhereFields). Such a list would filter more loosely than the text asked, so it
  // never matches anything.
  bool Valid() const { return ErrorCode == 0; }

  std::vector<TdbeSqlWhereItem> Items;
  int32_t ErrorCode = 0;
};

// Tokenises a filter text from its pieces (ReadClause), CONCAT(...) joined with "!J". Never null. A
// clause the reading refuses, or with a piece the evaluator has no use for (SQL words, commas,
// subqueries), gives an empty list with ErrorCode set, reported once as -1015.
std::unique_ptr<TdbeSqlWhere> ParseWhere(StringView l_Filter);

// For the engines that read a field a record lacks as empty: a field reference that no table of
// the scan defines would read as empty in every record, so the list is made invalid (-1013,
// reported once with the name). Known are the fields of the tables l_Types names ("/"-framed,
// "//" every table, names compared trimmed and without case) and the pseudo-fields OBJECTID and
// OBJECTTYPE, each also with "!" before or ".key" after the name. A list already invalid, or a
// type list that names no table there is, stays as it is.
void CheckWhereFields(TdbeSqlWhere& l_Where, const TdbeTableDefs& l_Defs, StringView l_Types);

// The type code of field l_Name in the tables of l_Defs that have it, when they agree; -1 when no
// table has it or they differ. The SQL kinds' where translations ask it for each name.
int32_t FieldTypeInDefs(const TdbeTableDefs& l_Defs, const String& l_Name);

// What the evaluator reads of a record. Each engine's record class supplies one: an adapter over
// its own GetText, GetInt, GetFloat (GetAnsiFloat in the native and file-folder engines) and
// GetDate. Field names use the system's field-name syntax ("!" prefix, OBJECTID, "name.key").
// The evaluator reads whole numbers, dates and Boolean words from the field's text itself where
// the text holds them, and asks with the default 0 otherwise (an empty date is day 0, as the SQL
// kinds store it).
class TdbeWhereReader {
 public:
  virtual ~TdbeWhereReader() = default;
  // The field's value as text into l_Result (reuse its capacity); empty when there is none.
  virtual void GetText(const String& l_FeldName, String& l_Result) = 0;
  virtual int64_t GetInt(const String& l_FeldName, int64_t l_Default) = 0;
  virtual double GetFloat(const String& l_FeldName, double l_Default) = 0;
  // The field's date as a whole day number.
  virtual double GetDate(const String& l_FeldName, double l_Default) = 0;
};

// What differs between the engines' evaluations.
struct TdbeWhereOptions {
  // True: number texts are written with "." and read with "." (native, file-folder engines).
  // False: the system's number format (web, SQLite, cloud engines).
  bool DotNumbers = true;
};
inline constexpr TdbeWhereOptions kWhereNative{true};   // native and file-folder engines
inline constexpr TdbeWhereOptions kWhereWeb{false};     // web engine
inline constexpr TdbeWhereOptions kWhereSqlite{false};  // SQLite and cloud engines

enum class TdbeWhereResult {
  Match,    // the record satisfies the clause
  NoMatch,  // it does not
  Error,    // the clause is unusable for this record: -1015 or -1013 (whole clause), -1016 (did not reduce
            // to one truth value)
};

// One scan: evaluates one parsed clause against many records. Reuses its scratch space, so the
// common record costs no heap allocation, and reports a clause that does not reduce only once
// (the first time), counting the rest. l_Where must outlive the scan. One thread at a time.
// An operation that acts on the matching records (list, delete, update, count) fails as a whole
// when the list is not Valid() or a record it reads gives Error: whether that record matches is
// unknown, so no answer without it is true.
class TdbeWhereScan {
 public:
  TdbeWhereScan(const TdbeSqlWhere& l_Where, TdbeWhereOptions l_Options);
  ~TdbeWhereScan();
  TdbeWhereScan(const TdbeWhereScan&) = delete;
  TdbeWhereScan& operator=(const TdbeWhereScan&) = delete;

  // Reduces the clause on l_Record. An invalid list (-1015, -1013) gives Error at once and reports
  // nothing more. An empty list does not reduce (callers treat "no tokens" as "no filter").
  TdbeWhereResult Evaluate(TdbeWhereReader& l_Record);
  // The Boolean of the record classes' Where: true only for Match.
  bool Where(TdbeWhereReader& l_Record) { return Evaluate(l_Record) == TdbeWhereResult::Match; }

  // The first failure of this scan: 0, -1015, -1013 or -1016.
  int32_t ErrorCode() const { return FirstError; }
  // Number of records that gave Error.
  int64_t ErrorCount() const { return Errors; }

 private:
  struct Impl;
  std::unique_ptr<Impl> Data;
  int32_t FirstError = 0;
  int64_t Errors = 0;
};

// One record, its own scan. The text form gives Match for a filter that is empty or blank after
// cutting at NUL; otherwise it parses (reporting -1015) and evaluates.
TdbeWhereResult EvaluateWhere(const TdbeSqlWhere& l_SqlWhere, TdbeWhereReader& l_Record,
                              TdbeWhereOptions l_Options);
TdbeWhereResult EvaluateWhere(StringView l_Filter, TdbeWhereReader& l_Record, TdbeWhereOptions l_Options);

// The reader of a record class of an engine: its own GetText, GetInt, GetAnsiFloat and GetDate.
template <class TObject>
class TObjectWhereReader final : public TdbeWhereReader {
 public:
  explicit TObjectWhereReader(const TObject& l_Object) : object_(l_Object) {}
  void GetText(const String& l_FeldName, String& l_Result) override {
    l_Result = object_.GetText(l_FeldName, String());
  }
  // An engine whose GetInt takes a 32-bit default gets the default cut to 32 bits.
  int64_t GetInt(const String& l_FeldName, int64_t l_Default) override {
    return object_.GetInt(l_FeldName, l_Default);
  }
  double GetFloat(const String& l_FeldName, double l_Default) override {
    return object_.GetAnsiFloat(l_FeldName, l_Default);
  }
  double GetDate(const String& l_FeldName, double l_Default) override {
    return object_.GetDate(l_FeldName, l_Default);
  }

 private:
  const TObject& object_;
};

// Whether a record of an engine satisfies a parsed clause or a filter text.
template <class TObject>
bool RecordMatches(const TObject& l_Object, const TdbeSqlWhere& l_SqlWhere, TdbeWhereOptions l_Options) {
  TObjectWhereReader<TObject> reader(l_Object);
  return EvaluateWhere(l_SqlWhere, reader, l_Options) == TdbeWhereResult::Match;
}
template <class TObject>
bool RecordMatches(const TObject& l_Object, const String& l_Filter, TdbeWhereOptions l_Options) {
  TObjectWhereReader<TObject> reader(l_Object);
  return EvaluateWhere(StringView(l_Filter), reader, l_Options) == TdbeWhereResult::Match;
}

}  // namespace nebix
