// Tests of the SQLite engine on its own: creation and the system tables, schema operations and
// reopening, SQL text and filters, field access, writing with history, transactions, lists, the
// safety of filters, ids and "sqlcommand", parameters and stored files.
#include "engines/sqlite/lib_nebixdbx.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/lib_string.h"
#include "platform/power_loss_env.h"
#include "platform/settings_store.h"

namespace nebix::sqlite {
namespace {

// Each test gets a fresh temporary folder holding its own settings file and a new database
// "kunden.nebixdbx" with a Person table. Nothing carries over from one test to the next, because
// TearDown deletes the whole folder.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable string
    // passed through data(). A null result means no folder was made, and the test stops there.
    std::string pattern = (std::filesystem::temp_directory_path() / "nebix_sqlite_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Pointing the settings store's default path into the temp folder places its file where
    // TearDown removes it with everything else.
    platform::SettingsStore::SetDefaultPath((dir_ / "registry.conf").string());
    file_ = Path("kunden.nebixdbx");
    // CreateDatabase answers 0 on success; OpenDatabase then fills db_, which every helper and
    // test uses.
    ASSERT_EQ(CreateDatabase(file_), 0);
    ASSERT_TRUE(OpenDatabase(file_, db_));
    // Person covers text, integer, float, date, date-time and boolean fields, plus ObjectHistory.
    // UpdateWritesChangedFieldsAndHistory reads ObjectHistory back as the change log.
    TdbeTableDef def;
    def.TypeName = u"Person";
    def.AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
    def.AddField(u"City", 0, kVarTypeVarchar, 80, 0);
    def.AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
    def.AddField(u"Price", 0, kVarTypeFloat, 0, 0);
    def.AddField(u"Born", 0, kVarTypeDate, 0, 0);
    def.AddField(u"Seen", 0, kVarTypeDateTime, 0, 0);
    def.AddField(u"Flag", 0, kVarTypeBoolean, 0, 0);
    def.AddField(u"ObjectHistory", 0, kVarTypeLongText, 0, 0);
    ASSERT_TRUE(db_->AddTableDef(def));
  }
  void TearDown() override {
    if (db_) db_->CloseDB();
    db_.reset();
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Gives the full path of a name inside the temp folder, in the engine's string type.
  String Path(const std::string& name) const { return Utf8ToString((dir_ / name).string()); }

  // A new Person with the values, saved; its id.
  String AddPerson(const String& l_Name, const String& l_City, int64_t l_Nr, double l_Price = 0) {
    // Update on a new object saves it and returns its id; the tests treat an empty id as "nothing
    // written".
    auto person = db_->CreateObject(u"Person");
    person->SetText(u"Name", l_Name);
    person->SetText(u"City", l_City);
    person->SetInt(u"Nr", l_Nr);
    person->SetFloat(u"Price", l_Price);
    return person->Update();
  }

  // One value read straight from the file with SQLite.
  std::string Raw(const std::string& l_Sql) {
    // Raw uses a separate read-only connection, so it sees only what has been committed to the
    // file. NestedTransactionsCountLevels relies on this to see 0 rows while a transaction is
    // still open.
    sqlite3* raw = nullptr;
    sqlite3_open_v2(StringToUtf8(file_).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::string result = "<error>";
    if (sqlite3_prepare_v2(raw, l_Sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      result = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr
                   ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                   : "<none>";
    }
    // Finalizing a null statement is harmless in SQLite, so this runs on every path before the
    // connection closes.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return result;
  }

  // Closing and reopening makes the checks that follow read what was stored in the file, not
  // definitions or values the engine holds in memory.
  void Reopen() {
    db_->CloseDB();
    db_.reset();
    ASSERT_TRUE(OpenDatabase(file_, db_));
  }

  // Set in SetUp and removed as a whole in TearDown.
  std::filesystem::path dir_;
  // The database file's full path, as OpenDatabase and Raw take it.
  String file_;
  // Owns the open engine; Reopen and TearDown close it before resetting it.
  std::unique_ptr<TDatabaseEngine> db_;
};

TEST_F(SqliteTest, NewFileGetsSystemTablesVersionAndIdOnce) {
  ASSERT_NE(db_->GetTableDef(u"$TAB_PAR"), nullptr);
  ASSERT_NE(db_->GetTableDef(u"$CHECKOUT"), nullptr);
  EXPECT_EQ(db_->GetInt(u"DatabaseVersion", 0), 2013160401);
  const String id = db_->GetText(u"DatabaseID", u"");
  EXPECT_FALSE(id.empty());
  // After reopening, the id must be the same, and $TAB_PAR must still hold exactly two rows, so
  // opening an existing file adds no parameter rows.
  Reopen();
  EXPECT_EQ(db_->GetText(u"DatabaseID", u""), id);
  EXPECT_EQ(Raw("SELECT count(*) FROM `$TAB_PAR`"), "2");
  // WAL mode is recorded in the file itself, which is why a fresh read-only connection reports it.
  EXPECT_EQ(Raw("PRAGMA journal_mode"), "wal");
}

TEST_F(SqliteTest, ReopenedDefinitionsReadTheColumnTypes) {
  Reopen();
  // Table names are looked up without regard to case, and the definition read back reports its
  // name in capitals.
  TdbeTableDef* def = db_->GetTableDef(u"person");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->TypeName, u"PERSON");
  struct Case {
    const char16_t* field;
    int32_t type;
  };
  // FLOAT stays a number after reopening; VARCHAR becomes TEXT, BOOLEAN an integer.
  for (const Case& c : {Case{u"OBJECTID", 51}, Case{u"NAME", 51}, Case{u"NR", 2}, Case{u"PRICE", 3},
                        Case{u"BORN", 6}, Case{u"SEEN", 7}, Case{u"FLAG", 2}}) {
    // The expected codes are what reading the column types back gives. Name ends up with the same
    // code as OBJECTID, and Flag with the same code as Nr, as the comment above describes.
    EXPECT_EQ(def->GetFieldType(c.field), c.type) << StringToUtf8(c.field);
  }
  EXPECT_EQ(def->Fields[1].Flags, 8);  // the '' default
  // The check reads the SQL column default stored for NR directly from the schema.
  EXPECT_EQ(Raw("SELECT dflt_value FROM pragma_table_info('PERSON') WHERE name='NR'"), "0");
}

TEST_F(SqliteTest, SchemaOperations) {
  EXPECT_FALSE(db_->AddTableDef(*db_->GetTableDef(u"Person")));  // -1000
  TdbeTableDef* created = nullptr;
  // Table names are compared without case, so creating "leer" after "Leer" is refused.
  EXPECT_TRUE(db_->TableCreate(u"Leer", created));
  EXPECT_FALSE(db_->TableCreate(u"leer", created));
  EXPECT_TRUE(db_->FieldAppend(u"Leer", u"Wert", kVarTypeFloat, 0, 0, 0));
  // Position 9 lies past the end of a table that has a single field. The next call shows that a
  // name containing a backquote is refused as well.
  EXPECT_FALSE(db_->FieldInsert(u"Leer", u"Zu weit", 9, kVarTypeFloat, 0, 0, 0));
  EXPECT_FALSE(db_->FieldInsert(u"Leer", u"Bad`Name", 0, kVarTypeFloat, 0, 0, 0));
  EXPECT_TRUE(db_->TableRename(u"Leer", u"Voll"));
  EXPECT_EQ(db_->GetTableDef(u"Leer"), nullptr);
  EXPECT_TRUE(db_->IndexAdd(u"idx_name", u"Person", u"Name", u"DESC", false));
  // The direction text is accepted as "DESC" but refused when it carries a statement.
  EXPECT_FALSE(db_->IndexAdd(u"idx_bad", u"Person", u"Name", u"; DROP TABLE x", false));
  EXPECT_TRUE(db_->IndexDelete(u"idx_name"));
  const String id = AddPerson(u"Anna", u"Bonn", 7);
  // Retyping copies the table; the value survives as the new type.
  EXPECT_TRUE(db_->FieldRename(u"Person", u"Nr", u"Nummer", kVarTypeVarchar, 20, 0, 0));
  // Passing -1 for the remaining arguments still leaves City's value readable as "Bonn" under the
  // name "Ort".
  EXPECT_TRUE(db_->FieldRename(u"Person", u"City", u"Ort", -1, -1, -1, -1));
  EXPECT_TRUE(db_->FieldDelete(u"Person", u"Flag"));
  Reopen();
  std::unique_ptr<TdbeObject> person;
  ASSERT_TRUE(db_->GetObject(id, person, u""));
  EXPECT_EQ(person->GetText(u"Nummer", u""), u"7");
  EXPECT_EQ(person->GetText(u"Ort", u""), u"Bonn");
  // GetIndex answering -1 shows the deleted Flag is gone from the definition read back from the
  // file.
  EXPECT_EQ(db_->GetTableDef(u"Person")->GetIndex(u"Flag"), -1);
  // TableZip leaves the table empty, so the count right after it is 0.
  EXPECT_TRUE(db_->TableZip(u"Person"));
  EXPECT_EQ(db_->ObjectCount(u"Person", u""), 0);
  EXPECT_TRUE(db_->TableDelete(u"Voll"));
  // Deleting the same table a second time fails.
  EXPECT_FALSE(db_->TableDelete(u"Voll"));
}

// A comparison of a text field with a text is looked up in the field's index (or the object id's
// key), whatever letters the text holds; a comparison no index can serve scans.
TEST_F(SqliteTest, TextComparisonsAreLookedUpInTheIndex) {
  ASSERT_TRUE(db_->IndexAdd(u"idx_name", u"Person", u"Name", u"", false));
  // plan turns the filter into SQL with _sqlWhere and asks SQLite for EXPLAIN QUERY PLAN. It joins
  // column 3, the detail text of each plan row, with "; ".
  auto plan = [&](const String& l_Where) {
    String where;
    EXPECT_TRUE(db_->_sqlWhere(l_Where, where)) << StringToUtf8(l_Where);
    std::unique_ptr<TSqlQuery> query =
        db_->SQLQuery(u"EXPLAIN QUERY PLAN SELECT * FROM PERSON WHERE " + where, TSqlRights::Engine);
    String steps;
    for (bool row = query && query->Row(); row; row = query->Next()) steps += query->ColumnText(3) + u"; ";
    return StringToUtf8(steps);
  };
  const struct {
    const char16_t* Where;
    bool Indexed;
  } cases[] = {
      {u"[Name] = \"KÖLN\"", true},
      {u"[Name] == \"Köln\"", true},
      {u"[Name] = \"Bo\" OR [Name] = \"ÄRGER\"", true},
      {u"[Name] LIKE \"Kö%\"", true},
      {u"[Name] >= \"Bo\" AND [Name] < \"Bz\"", true},
      {u"[OBJECTID] = \"AB12\"", true},
      {u"NOT [Name] = \"Bo\"", false},
      {u"[Name] <> \"Bo\"", false},
      {u"[Name] LIKE \"%ö\"", false},
  };
  for (const auto& c : cases) {
    const std::string steps = plan(c.Where);
    // A case counts as indexed only when some step names an INDEX and no step is a SCAN. An OR of
    // two lookups therefore qualifies, while NOT, <>, and a LIKE that starts with % must scan.
    EXPECT_EQ(steps.find("INDEX") != std::string::npos && steps.find("SCAN") == std::string::npos, c.Indexed)
        << StringToUtf8(c.Where) << ": " << steps;
  }
}

TEST_F(SqliteTest, SqlText) {
  // _sqlhigh upper-cases a name and wraps it in backquotes, doubling any backquote inside it.
  EXPECT_EQ(db_->_sqlhigh(u"Name"), u"`NAME`");
  EXPECT_EQ(db_->_sqlhigh(u"a`b"), u"`A``B`");
  // _valuehigh wraps a value in single quotes and doubles any single quote inside it.
  EXPECT_EQ(db_->_valuehigh(u"O'Neil"), u"'O''Neil'");
  struct Case {
    const char16_t* filter;
    const char16_t* sql;
  };
  // A text comparison becomes two parts: a NOCASE part listing every spelling the index must be
  // asked for, and a FOLDCASE part for the real comparison. "KÖLN" yields four candidates: k or
  // the Kelvin sign, each with Ö or ö. For LIKE "Kö%", each prefix spelling becomes a range whose
  // upper bound raises the last letter by one: Ö goes to ×, ö to ÷. Empty texts also match NULL,
  // "==" compares as BINARY, and number columns get no collation. Dates become day numbers, so
  // #1.1.2020# and #2020-01-02# differ by one.
  const Case cases[] = {
      // The NOCASE index of a text column finds the rows first, FOLDCASE then compares exactly.
      // "s" has a second spelling NOCASE keeps apart: the long s, whose capital is "S".
      {u"[Name]=\"Smith\"",
       u"(`NAME` COLLATE NOCASE IN ('smith', '\u017Fmith') AND `NAME` = 'Smith' COLLATE FOLDCASE)"},
      {u"[Name]=\"KÖLN\"",
       u"(`NAME` COLLATE NOCASE IN ('kÖln', 'köln', '\u212AÖln', '\u212Aöln') AND `NAME` = 'KÖLN' COLLATE "
       u"FOLDCASE)"},
      {u"[Name] LIKE \"Kö%\"",
       u"(((`NAME` COLLATE NOCASE >= 'kÖ' AND `NAME` COLLATE NOCASE < 'k×') OR (`NAME` COLLATE NOCASE >= "
       u"'kö' "
       u"AND `NAME` COLLATE NOCASE < 'k÷') OR (`NAME` COLLATE NOCASE >= '\u212AÖ' AND `NAME` COLLATE NOCASE "
       u"< "
       u"'\u212A×') OR (`NAME` COLLATE NOCASE >= '\u212Aö' AND `NAME` COLLATE NOCASE < '\u212A÷')) AND "
       u"`NAME` "
       u"LIKE 'Kö%' COLLATE FOLDCASE)"},
      {u"[Name] >= \"Bo\"", u"(`NAME` COLLATE NOCASE >= 'bo' AND `NAME` >= 'Bo' COLLATE FOLDCASE)"},
      {u"\"Bo\" > [Name]",
       // Letters that fold below "o" with a NOCASE place above it (the Kelvin sign): the bound is
       // the beginning's.
       u"(`NAME` COLLATE NOCASE < 'c' AND 'Bo' COLLATE FOLDCASE > `NAME` COLLATE FOLDCASE)"},
      {u"[Name] <> \"Bo\"", u"`NAME` <> 'Bo' COLLATE FOLDCASE"},
      {u"[Name]=\"\"", u"(`NAME` = '' OR `NAME` IS NULL)"},
      {u"[Name] <> \"\"", u"(`NAME` <> '' AND `NAME` IS NOT NULL)"},
      {u"[Nr#]=1", u"`NR#` = 1"},
      {u"[Name]=\"a[b]c\"", u"(`NAME` COLLATE NOCASE = 'a[b]c' AND `NAME` = 'a[b]c' COLLATE FOLDCASE)"},
      {u"[Name]=\"O'Neil\"", u"(`NAME` COLLATE NOCASE = 'o''neil' AND `NAME` = 'O''Neil' COLLATE FOLDCASE)"},
      {u"[Name]=\"say \"\"hi\"\"\"",
       u"(`NAME` COLLATE NOCASE IN ('say \"hi\"', '\u017Fay \"hi\"') AND `NAME` = 'say \"hi\"' COLLATE "
       u"FOLDCASE)"},
      {u"[Name]=\"xÿy\"",
       u"(`NAME` COLLATE NOCASE IN ('xÿy', 'x\u0178y') AND `NAME` = 'xÿy' COLLATE FOLDCASE)"},
      {u"`name` = 'it''s'",
       u"(`NAME` COLLATE NOCASE IN ('it''s', 'it''\u017F') AND `NAME` = 'it''s' COLLATE FOLDCASE)"},
      {u"TRIM([Name]) = \"bo\"", u"TRIM( `NAME` ) COLLATE FOLDCASE = 'bo' COLLATE FOLDCASE"},
      {u"[Name] LIKE \"x\\%\" ESCAPE \"\\\"",
       u"(`NAME` COLLATE NOCASE = 'x%' AND `NAME` LIKE 'x\\%' COLLATE FOLDCASE ESCAPE '\\')"},
      {u"[Price]>5.5", u"`PRICE` > 5.5"},
      {u"[Born]>#1.1.2020# AND [Born] < #2020-01-02#", u"`BORN` > 43831 AND `BORN` < 43832"},
      // A text compared with a number column is a number there: no collation keeps its index away.
      {u"[Nr] = \"500000\"", u"`NR` = '500000'"},
      {u"\"500000\" < [Price]", u"'500000' < `PRICE`"},
      {u"[Nr] = \"5\" AND [Name] = \"5\"",
       u"`NR` = '5' AND (`NAME` COLLATE NOCASE = '5' AND `NAME` = '5' COLLATE FOLDCASE)"},
      // "==": identical texts.
      {u"[Name] == \"Bo\"",
       u"(`NAME` COLLATE NOCASE = 'Bo' AND `NAME` COLLATE BINARY = 'Bo' COLLATE BINARY)"},
      {u"TRIM([Name]) == \"Bo\"", u"TRIM( `NAME` ) COLLATE BINARY = 'Bo' COLLATE BINARY"},
      // "+" beside a text joins texts.
      {u"[Name] + \"x\" = \"box\"", u"CONCAT( `NAME` , 'x' ) COLLATE FOLDCASE = 'box' COLLATE FOLDCASE"},
      {u"[Nr] + 1 = 2", u"`NR` + 1 = 2"},
      // Brackets round a joined text keep it a text: both sides fold.
      {u"NOT ([Name] + 'x') <= [Name]",
       u"NOT ( CONCAT( `NAME` , 'x' ) ) COLLATE FOLDCASE <= `NAME` COLLATE FOLDCASE"},
  };
  auto sql = [&](const String& l_Filter) {
    String out;
    EXPECT_TRUE(db_->_sqlWhere(l_Filter, out)) << StringToUtf8(l_Filter);
    return out;
  };
  // Each filter must translate successfully and match its expected SQL exactly.
  for (const Case& c : cases) EXPECT_EQ(sql(c.filter), c.sql) << StringToUtf8(c.filter);
  // A text left open becomes no condition at all.
  for (const String& open : {String(u"[Name]=\"Smith"), String(u"[Name]=\"say \"\"hi\"\"")}) {
    String out = u"x";
    // An unclosed quote makes _sqlWhere fail and also clears out, which held "x" before the call.
    // A caller therefore never receives half a condition.
    EXPECT_FALSE(db_->_sqlWhere(open, out)) << StringToUtf8(open);
    EXPECT_EQ(out, u"");
  }
  // Int64 has no type name here, yet it still gets a default.
  TdbeTableField f;
  f.VarType = kVarTypeInt64;
  EXPECT_EQ(db_->VarTypeName(f), u"");
  int32_t flags = 0;
  EXPECT_EQ(db_->_sqldefaultstring(kVarTypeInt64, flags), u" DEFAULT 0");
  EXPECT_EQ(db_->_sqldefaultstring(kVarTypeDate, flags), u" DEFAULT 0");
  // The strings are compared exactly, so the trailing space after the Integer default is part of
  // what is checked.
  EXPECT_EQ(db_->_sqldefaultstring(kVarTypeInteger, flags), u" DEFAULT 0 ");
}

TEST_F(SqliteTest, ValuesRoundTripAndDateTimesAreUtcInTheFile) {
  auto person = db_->CreateObject(u"Person");
  person->SetText(u"Name", u"Zoë \"Q\" O'Neil");
  // 5000000000 does not fit in 32 bits, so NR must keep the full 64-bit value both in the file and
  // when read back.
  person->SetInt(u"Nr", 5000000000LL);
  person->SetText(u"Price", u"5.5");  // "." reads as the decimal point whatever the region
  person->SetText(u"Born", u"24.12.2020");
  const TDateTime seen = 45000.5;
  person->SetDateTime(u"Seen", seen);
  person->SetText(u"Flag", u"ja");
  const String id = person->Update();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Raw("SELECT PRICE FROM PERSON"), "5.5");
  EXPECT_EQ(Raw("SELECT NR FROM PERSON"), "5000000000");
  // The file holds SEEN as UTC while GetDateTime answers local time. The raw value is therefore
  // compared with LocalToUtc(seen) and the value read back with seen, both within 1e-9 of a day.
  EXPECT_NEAR(std::stod(Raw("SELECT SEEN FROM PERSON")), LocalToUtc(seen), 1e-9);
  Reopen();
  std::unique_ptr<TdbeObject> back;
  ASSERT_TRUE(db_->GetObject(id, back, u""));
  EXPECT_EQ(back->GetText(u"Name", u""), u"Zoë \"Q\" O'Neil");
  EXPECT_EQ(back->GetInt(u"Nr", 0), 5000000000LL);
  EXPECT_DOUBLE_EQ(back->GetFloat(u"Price", 0), 5.5);
  EXPECT_EQ(back->GetText(u"Born", u""), u"24.12.2020");
  EXPECT_NEAR(back->GetDateTime(u"Seen", 0), seen, 1e-9);
  // With its last argument true, GetRawText gives the stored UTC number rather than the local one.
  EXPECT_NEAR(StrToFloatDot(back->GetRawText(u"Seen", u"", true), 0), LocalToUtc(seen), 1e-9);
  // The text "ja" set on Flag reads back as true.
  EXPECT_TRUE(back->GetBool(u"Flag", false));
  EXPECT_EQ(back->GetText(u"ObjectType", u""), u"PERSON");
  // A field the table lacks gives the default behind the "[4]" prefix.
  EXPECT_EQ(back->GetDumpField(u"Fehlt", u"x"), u"[4]x");
}

// Text holds lines such as "COLOR=rot" or "Size<TAB>groß". "!Text.color" looks up the key without
// regard to case, and a missing key gives the default. The "!" prefix reads the value set on the
// object.
TEST_F(SqliteTest, FieldReaders) {
  TdbeTableDef def;
  def.TypeName = u"Note";
  def.AddField(u"Text", 0, kVarTypeVarchar, 0, 0);
  def.AddField(u"T", 0, kVarTypeTime, 0, 0);
  ASSERT_TRUE(db_->AddTableDef(def));
  auto note = db_->CreateObject(u"Note");
  note->SetText(u"Text", u"COLOR=rot\r\nSize\tgroß");
  note->SetFloat(u"T", 0.5);
  EXPECT_EQ(note->GetText(u"!Text.color", u"-"), u"rot");
  EXPECT_EQ(note->GetText(u"!Text.size", u"-"), u"groß");
  EXPECT_EQ(note->GetText(u"!Text.weight", u"-"), u"-");
  EXPECT_EQ(note->GetText(u"Text", u"-"), u"");  // the loaded value is still empty
  EXPECT_EQ(note->GetRawText(u"!T", u"", false), u"0.5");
  // The time 0.5 of a day reads as the raw text "0.5", and as text it is "12:00:00".
  EXPECT_EQ(note->GetText(u"!T", u""), u"12:00:00");
  EXPECT_EQ(note->GetDumpField(u"Text", u""), u"[4]");
  auto person = db_->CreateObject(u"Person");
  person->SetFloat(u"Nr", 2.5);
  // Halves round to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  EXPECT_EQ(person->GetInt(u"!Nr", 0), 2);
  person->SetFloat(u"Nr", 3.5);
  EXPECT_EQ(person->GetInt(u"!Nr", 0), 4);
  // A time of day is no whole number.
  person->SetText(u"Nr", u"12:30");
  // Neither "12:30" nor a plain word is a whole number, so both give 0 rather than the default.
  EXPECT_EQ(person->GetInt(u"!Nr", 0), 0);
  person->SetText(u"Nr", u"Wort");
  EXPECT_EQ(person->GetInt(u"!Nr", 0), 0);
}

TEST_F(SqliteTest, UpdateWritesChangedFieldsAndHistory) {
  const String id = AddPerson(u"Anna", u"Bonn", 1);
  // Nr is excluded from the history before any edit takes place.
  db_->HistorySkipField(u"Nr");
  std::unique_ptr<TdbeObject> person;
  // Appending "@Person" to the id names the table that holds the object.
  ASSERT_TRUE(db_->GetObject(id + u"@Person", person, u""));
  EXPECT_TRUE(person->Update().empty());  // not in edit mode
  person->Edit();
  person->SetText(u"Name", u"Berta");
  person->SetText(u"City", u"Köln");
  EXPECT_EQ(person->Update(), id);
  const std::string history = Raw("SELECT OBJECTHISTORY FROM PERSON");
  // The changed fields are logged as a line "=|NAME|CITY|" ending in CRLF.
  EXPECT_NE(history.find("=|NAME|CITY|\r\n"), std::string::npos) << history;
  // A skipped field alone is written without a history line.
  ASSERT_TRUE(db_->GetObject(id, person, u""));
  person->Edit();
  person->SetInt(u"Nr", 9);
  EXPECT_EQ(person->Update(), id);
  // The history text stays exactly the same while NR changes to 9.
  EXPECT_EQ(Raw("SELECT OBJECTHISTORY FROM PERSON"), history);
  EXPECT_EQ(Raw("SELECT NR FROM PERSON"), "9");
  // An object whose table is unknown is never written and never crashes.
  auto orphan = db_->CreateObject(u"Fehlt");
  // A type with no table gives a negative TableIndex. Setters then fail, getters give their
  // default, and Update answers an empty id.
  EXPECT_LT(orphan->TableIndex, 0);
  EXPECT_FALSE(orphan->SetText(u"Name", u"x"));
  EXPECT_EQ(orphan->GetText(u"Name", u"d"), u"d");
  EXPECT_TRUE(orphan->Update().empty());
}

TEST_F(SqliteTest, NestedTransactionsCountLevels) {
  ASSERT_TRUE(db_->TransBegin());
  AddPerson(u"Eins", u"", 1);
  ASSERT_TRUE(db_->TransBegin());  // a second begin is no error
  AddPerson(u"Zwei", u"", 2);
  EXPECT_TRUE(db_->TransEnd(false));  // only the inner level goes back
  EXPECT_EQ(db_->TransLevel(), 1);
  EXPECT_EQ(Raw("SELECT count(*) FROM PERSON"), "0");  // nothing committed yet
  EXPECT_TRUE(db_->TransEnd(true));
  // After the outer commit only "Eins" is in the file; "Zwei" went back with the inner level.
  EXPECT_EQ(Raw("SELECT group_concat(NAME) FROM PERSON"), "Eins");
  ASSERT_TRUE(db_->TransBegin());
  AddPerson(u"Drei", u"", 3);
  EXPECT_TRUE(db_->TransEnd(false));
  // "Drei" went back with its level, so a single Person remains.
  EXPECT_EQ(db_->ObjectCount(u"Person", u""), 1);
  EXPECT_TRUE(db_->TransEnd(true));  // nothing open: no error
}

TEST_F(SqliteTest, ListsCountsAndLookups) {
  const String a = AddPerson(u"Anna", u"Bonn", 3, 1.5);
  const String b = AddPerson(u"Bert", u"Köln", 1, 2.5);
  const String c = AddPerson(u"Cleo", u"Bonn", 2, 3.5);
  TdbeTableDef def;
  def.TypeName = u"Firma";
  def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
  ASSERT_TRUE(db_->AddTableDef(def));
  auto firm = db_->CreateObject(u"Firma");
  firm->SetText(u"Name", u"Acme");
  const String f = firm->Update();

  // The two Bonn persons come in NR DESC order: Anna (3), then Cleo (2). MoveNext at the end
  // answers false but leaves Cleo as the current item; one MovePrevious reaches Anna, and a second
  // goes no further.
  auto list = db_->ObjectScan(u"Person", u"", u"[City]=\"Bonn\"", u"NR DESC", 0);
  ASSERT_EQ(list->Count(), 2);
  ASSERT_TRUE(list->MoveFirst());
  EXPECT_EQ(list->ItemObject->GetObjectID(), a);
  ASSERT_TRUE(list->MoveNext());
  EXPECT_FALSE(list->MoveNext());
  EXPECT_EQ(list->ItemObject->GetObjectID(), c);
  EXPECT_TRUE(list->MovePrevious());
  EXPECT_FALSE(list->MovePrevious());
  EXPECT_EQ(list->DataSize(), 16);

  // Two tables: the first one's objects first; max 1 runs one statement only.
  EXPECT_EQ(db_->ObjectScan(u"Firma/Person", u"", u"", u"", 0)->Count(), 4);
  EXPECT_EQ(db_->ObjectScan(u"Firma/Person", u"", u"", u"", 1)->Count(), 1);
  // A field list reads only those columns (and no id).
  auto names = db_->ObjectScan(u"Person", u"Name|City", u"", u"", 0);
  ASSERT_TRUE(names->MoveFirst());
  EXPECT_EQ(names->ItemObject->GetObjectID(), u"");
  EXPECT_FALSE(names->ItemObject->GetText(u"Name", u"").empty());
  // ID lists: typed lines pick their tables; bare ids go to every table.
  EXPECT_EQ(db_->GetObjects(b + u"@Person|" + f + u"@Firma", u"")->Count(), 2);
  EXPECT_EQ(db_->GetObjects(b + u"," + f, u"")->Count(), 2);
  // An id list carrying SQL text finds no objects.
  EXPECT_EQ(db_->GetObjects(u"'); DROP TABLE PERSON; --", u"")->Count(), 0);
  // A bare id is found in whichever table holds it, an unknown one in none.
  for (const String& id : {b, f}) {
    std::unique_ptr<TdbeObject> row;
    ASSERT_TRUE(db_->GetObject(id, row, u""));
    EXPECT_EQ(row->GetObjectID(), id);
  }
  std::unique_ptr<TdbeObject> none;
  EXPECT_FALSE(db_->GetObject(u"no-such-id", none, u""));
  // "[TAB_PAR]" names the parameter table.
  EXPECT_GE(db_->ObjectScan(u"[TAB_PAR]", u"", u"", u"", 0)->Count(), 2);

  // The prices are 1.5, 2.5 and 3.5, so both >2 and >2.4 match Bert and Cleo.
  EXPECT_EQ(db_->ObjectCount(u"Person", u"[Price]>2"), 2);
  EXPECT_EQ(db_->ObjectCount(u"Person", u"[Price]>2.4"), 2);
  // A missing table counts nothing; the others are still counted.
  EXPECT_EQ(db_->ObjectCount(u"Person/Fehlt", u""), 3);
  EXPECT_TRUE(SameTextTrim(db_->GetObjectType(f), u"FIRMA"));
  EXPECT_TRUE(db_->ObjectExists(b));
  EXPECT_TRUE(db_->ObjectExists(b + u"@Person"));
  EXPECT_FALSE(db_->ObjectExists(b + u"@Firma"));
  // Reads City from the row that matches the filter; "-" would come back if no row matched.
  EXPECT_EQ(db_->GetRelationField(u"Person", u"City", u"[Name]=\"Bert\"", u"-"), u"Köln");
  std::unique_ptr<TdbeObject> found;
  EXPECT_TRUE(db_->GetObjectByFilter(u"Person", u"[Nr]=2", found));
  EXPECT_EQ(found->GetObjectID(), c);

  // Deleting: "id@A/B" stops at an unknown table; by filter.
  EXPECT_FALSE(db_->ObjectDelete(a + u"@Fehlt/Person"));
  // The refused delete left Anna in place.
  EXPECT_TRUE(db_->ObjectExists(a));
  EXPECT_TRUE(db_->ObjectDelete(a + u"@Person"));
  EXPECT_FALSE(db_->ObjectExists(a));
  // The Köln filter removes Bert, leaving only Cleo.
  EXPECT_TRUE(db_->ObjectsDelete(u"Person", u"[City]=\"Köln\""));
  EXPECT_EQ(db_->ObjectCount(u"Person", u""), 1);
}

TEST_F(SqliteTest, DistanceFilterSelectsByGreatCircleKilometres) {
  TdbeTableDef def;
  def.TypeName = u"Ort";
  def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
  def.AddField(u"Lat", 0, kVarTypeFloat, 0, 0);
  def.AddField(u"Lon", 0, kVarTypeFloat, 0, 0);
  ASSERT_TRUE(db_->AddTableDef(def));
  struct City {
    const char16_t* name;
    double lat, lon;
  };
  for (const City& c : {City{u"Berlin", 52.52, 13.405}, City{u"Hamburg", 53.55, 9.99},
                        City{u"München", 48.14, 11.58}, City{u"Nirgends", 0, 0}}) {
    auto o = db_->CreateObject(u"Ort");
    o->SetText(u"Name", c.name);
    o->SetFloat(u"Lat", c.lat);
    o->SetFloat(u"Lon", c.lon);
    ASSERT_FALSE(o->Update().empty());
  }
  // The compare argument picks within (0) or beyond (1) 300 km of Berlin's coordinates, and the
  // list is sorted by NAME.
  auto names = [&](int32_t l_Compare) {
    // The centre is Berlin's own coordinates, so Berlin lies at distance 0 and falls within the
    // radius.
    TdbeGeo geo(52.52, 13.405, 300, l_Compare, u"Lat", u"Lon");
    TdbeObjectList list(db_.get(), u"Ort", u"", u"NAME", u"", u"", &geo);
    EXPECT_TRUE(list.ScanAll(0));
    String result;
    while (list.MoveNext()) result += list.ItemObject->GetText(u"Name", u"") + u",";
    return result;
  };
  EXPECT_EQ(names(0), u"Berlin,Hamburg,");  // within 300 km (Hamburg lies about 255 km away)
  EXPECT_EQ(names(1), u"München,");         // beyond; a place without coordinates is never taken
}

TEST_F(SqliteTest, FiltersOrdersAndCommandsCannotWriteOrReachOutside) {
  AddPerson(u"Anna", u"Bonn", 1);
  // Filters and orders read only; a second statement is refused.
  EXPECT_EQ(db_->ObjectScan(u"Person", u"", u"1=1; DELETE FROM PERSON", u"", 0)->Count(), 0);
  // An order clause holding a subquery that calls load_extension gives no rows.
  EXPECT_EQ(db_->ObjectScan(u"Person", u"", u"", u"(SELECT load_extension('x'))", 0)->Count(), 0);
  // A filter that calls writefile is refused, and the count below shows Anna was not deleted.
  EXPECT_FALSE(db_->ObjectsDelete(u"Person",
                                  u"1=1 OR (SELECT count(*) FROM `$TAB_PAR` WHERE 0) = 0 AND "
                                  u"writefile('/tmp/x', 'y')"));
  EXPECT_EQ(db_->ObjectCount(u"Person", u""), 1);
  // A type that names no table never reaches SQL.
  EXPECT_EQ(db_->ObjectScan(u"Person` WHERE 0 UNION SELECT * FROM `$TAB_PAR", u"", u"", u"", 0)->Count(), 0);

  String values;
  const std::string outside = (dir_ / "outside.db").string();
  // RunSQL must refuse attaching or vacuuming into another file, load_extension under any quoting
  // of its name, an explicit BEGIN, two statements, and text that is not SQL.
  for (const String& sql :
       {u"ATTACH '" + Utf8ToString(outside) + u"' AS o", u"VACUUM INTO '" + Utf8ToString(outside) + u"'",
        String(u"SELECT \"load_extension\"('x')"), String(u"SELECT [load_extension]('x')"),
        String(u"SELECT `load_extension`('x')"), String(u"BEGIN"), String(u"SELECT 1; SELECT 2"),
        String(u"THIS IS NO SQL")}) {
    EXPECT_FALSE(db_->RunSQL(sql, values)) << StringToUtf8(sql);
  }
  // Neither ATTACH nor VACUUM INTO may have created the outside file.
  EXPECT_FALSE(std::filesystem::exists(outside));
  // A single plain UPDATE is accepted and takes effect in the file. values receives a fixed notice
  // text, and a plain VACUUM is accepted as well.
  EXPECT_TRUE(db_->RunSQL(u"UPDATE PERSON SET CITY='Ulm'", values));
  EXPECT_EQ(values, u"WIRD NOCH NICHT KOMPLETT UNTERSTÜTZT!");
  EXPECT_TRUE(db_->RunSQL(u"VACUUM", values)) << StringToUtf8(db_->dbErrorMessage);
  EXPECT_EQ(Raw("SELECT CITY FROM PERSON"), "Ulm");
}

TEST_F(SqliteTest, Parameters) {
  EXPECT_TRUE(db_->SetBool(u"Schalter", true));
  // Parameter names ignore case, and SetBool stores true as "1".
  EXPECT_EQ(db_->GetText(u"schalter", u""), u"1");
  EXPECT_TRUE(db_->GetBool(u"Schalter", false));
  EXPECT_TRUE(db_->SetText(u"Wort", u"J"));
  EXPECT_TRUE(db_->GetBool(u"Wort", false));
  // "J" reads as true, yet as an integer it gives 0 rather than the default 7.
  EXPECT_EQ(db_->GetInt(u"Wort", 7), 0);
  EXPECT_TRUE(db_->SetText(u"Zahl", u"12.9"));
  // "12.9" gives 12: the fraction is cut off here, unlike the rounding of object fields in
  // FieldReaders.
  EXPECT_EQ(db_->GetInt(u"Zahl", 0), 12);
  EXPECT_DOUBLE_EQ(db_->GetFloat(u"Fehlt", 1.5), 1.5);
  EXPECT_TRUE(db_->SetText(u"Tag", u"0"));
  // A stored "0" reads as a date that is not set, so the default 3 comes back.
  EXPECT_EQ(db_->GetDate(u"Tag", 3), 3);
  EXPECT_TRUE(db_->SetText(u"Name'; DROP TABLE x; --", u"sicher"));
  EXPECT_EQ(db_->GetText(u"Name'; DROP TABLE x; --", u""), u"sicher");
  EXPECT_TRUE(db_->SetText(u"Wort", u"N"));  // an existing row is updated
  // Setting "Wort" again updated its existing row rather than adding a second one.
  EXPECT_EQ(db_->ObjectCount(u"$TAB_PAR", u"[VarName]=\"Wort\""), 1);
  EXPECT_TRUE(db_->ParDelete(u"Wort"));
  // Deleting a parameter that is already gone still answers true.
  EXPECT_TRUE(db_->ParDelete(u"Wort"));
  EXPECT_EQ(db_->GetText(u"Wort", u"-"), u"-");
  EXPECT_EQ(db_->GetParType(u"Zahl"), 3);
}

// Adds the $FILELIST and $FILEDATA tables and a "kunden" store folder beside the database. AddFile
// accepts only files that lie below this folder.
class SqliteFilesTest : public SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    TdbeTableDef list;
    list.TypeName = u"$FILELIST";
    for (const char16_t* f : {u"FileName", u"Flags", u"Attributes", u"DateTime", u"FileData", u"FilePos",
                              u"FileIndex", u"FileSize", u"FileSizeInDB"}) {
      // FileName, FileData and DateTime get their own type codes, and every other list field
      // shares one.
      const int32_t type = String(f) == u"FileName"   ? 55
                           : String(f) == u"FileData" ? 57
                           : String(f) == u"DateTime" ? 7
                                                      : 2;
      list.AddField(f, 0, type, 0, 0);
    }
    ASSERT_TRUE(db_->AddTableDef(list));
    TdbeTableDef data;
    data.TypeName = u"$FILEDATA";
    data.AddField(u"FileID", 0, 49, 80, 0);
    data.AddField(u"FileData", 0, 57, 0, 0);
    ASSERT_TRUE(db_->AddTableDef(data));
    store_ = dir_ / "kunden";
    std::filesystem::create_directories(store_);
  }

  // Writes the bytes to a file in the store and returns its full path.
  String Store(const std::string& l_Name, const std::string& l_Bytes) {
    std::ofstream(store_ / l_Name, std::ios::binary) << l_Bytes;
    return Utf8ToString((store_ / l_Name).string());
  }

  // SetFile receives CRLF-separated lines: FileName, LocationDBF ("J" puts the file in a
  // container, "N" in $FILEDATA rows) and MaxDBFFileSize. Update answers the row's id, or an empty
  // id when the file is refused.
  String AddFile(const String& l_File, const char16_t* l_Dbf, int32_t l_Max) {
    auto row = db_->CreateObject(u"$FILELIST");
    row->SetText(u"FileName", u"x.bin");
    row->SetFile(u"FileData",
                 u"FileName=" + l_File + u"\r\nLocationDBF=" + l_Dbf + u"\r\nMaxDBFFileSize=" +
                     IntToStrSafe(l_Max) + u"\r\n",
                 0);
    return row->Update();
  }

  std::string ReadBack(const String& l_ID) {
    std::unique_ptr<TdbeObject> row;
    if (!db_->GetObject(l_ID, row, u"")) return "<no row>";
    const String target = Path("out/restored.bin");
    // FileRestore gets the index, position and size stored in the row, plus FileData's text, and
    // writes the file to out/restored.bin. Any non-zero answer counts as "<failed>".
    if (db_->FileRestore(row->GetInt(u"FileIndex", 0), row->GetInt(u"FilePos", 0),
                         row->GetInt(u"FileSizeInDB", 0), 0, 45000, row->GetText(u"FileData", u""),
                         target) != 0)
      return "<failed>";
    std::ifstream in(StringToUtf8(target), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path store_;
};

// "N" stores the five bytes, including the zero byte, as a single $FILEDATA row, and they restore
// exactly.
TEST_F(SqliteFilesTest, FilesGoIntoChunksOrContainers) {
  const String chunked = AddFile(Store("a.bin", std::string("ab\0cd", 5)), u"N", 0);
  ASSERT_FALSE(chunked.empty());
  EXPECT_EQ(ReadBack(chunked), std::string("ab\0cd", 5));
  EXPECT_EQ(Raw("SELECT count(*) FROM `$FILEDATA`"), "1");

  const String first = AddFile(Store("b.bin", "0123456789"), u"J", 15);
  // With a maximum of 15, the first ten bytes fill container 0001; another ten would make 20, so
  // they go into container 0002.
  const String second = AddFile(Store("c.bin", "abcdefghij"), u"J", 15);  // container 1 is full
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(ReadBack(first), "0123456789");
  EXPECT_EQ(ReadBack(second), "abcdefghij");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "kunden.0002.nebixdbf"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kunden.0001.nebixdbf.log"));
  // Five bytes is less than the ten-byte file, so no container can take it and no row is written.
  EXPECT_TRUE(AddFile(Store("d.bin", "0123456789"), u"J", 5).empty());  // larger than any container

  // Only files below the database's own folder store are taken.
  std::ofstream(dir_ / "secret.txt") << "geheim";
  EXPECT_TRUE(AddFile(Path("secret.txt"), u"N", 0).empty());
  EXPECT_TRUE(AddFile(Utf8ToString((store_ / ".." / "secret.txt").string()), u"N", 0).empty());
  // Only the three accepted files have list rows: one chunked and two in containers.
  EXPECT_EQ(Raw("SELECT count(*) FROM `$FILELIST`"), "3");
  // A chunk list naming a missing row writes no target.
  EXPECT_EQ(db_->FileRestore(0, 0, 0, 0, 45000, u"missing-id-1|missing-id-2", Path("out/none.bin")), -1038);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "none.bin"));
}

// A file taken into a container is on the disk, with the container's name, before its row is
// answered; when that sync fails, no row names the file.
TEST_F(SqliteFilesTest, AFileInAContainerIsSyncedBeforeItsRowIsAnswered) {
  // The power-loss environment covers the temp folder, and the scoped object keeps it in force for
  // this test.
  nebix::testing::PowerLossEnv env(dir_.string());
  nebix::testing::ScopedPowerLossEnv scoped(&env);
  // failFrom counts the store's syncs: 0 fails the first, which is the container's own, and 1
  // fails the second, which is its folder's.
  struct Case {
    const char* name;
    int64_t failFrom;  // the first sync of the store that fails; -1 none
  } cases[] = {
      {"a new container", -1}, {"its sync fails", 0}, {"its folder's sync fails", 1}, {"the next one", -1}};
  int rows = 0;
  int made = 0;
  for (const Case& c : cases) {
    // Each store opens a container of its own.
    const std::string name = std::to_string(made++) + ".bin";
    if (c.failFrom >= 0) env.FailSyncsFrom(c.failFrom);
    const String id = AddFile(Store(name, "bytes of " + name), u"J", 20);
    // The disk works again after each case, so later cases sync normally.
    env.DiskWorks();
    // An id comes back only when no sync failed.
    EXPECT_EQ(id.empty(), c.failFrom >= 0) << c.name;
    if (id.empty()) continue;
    ++rows;
    EXPECT_EQ(ReadBack(id), "bytes of " + name) << c.name;
    // After a success, no container file may remain among the unsynced files.
    for (const std::string& file : env.Unsynced())
      EXPECT_EQ(file.find(".nebixdbf"), std::string::npos) << c.name;
  }
  // Rows exist only for the two stores whose syncs all succeeded.
  EXPECT_EQ(Raw("SELECT count(*) FROM `$FILELIST`"), std::to_string(rows));
}

TEST_F(SqliteTest, AWriteWaitsForAnotherProcessWithoutHoldingUpReaders) {
  AddPerson(u"Anna", u"Bonn", 1);
  // Another program holds the file's write lock for a while.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(StringToUtf8(file_).c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock, and the uncommitted insert keeps it held until COMMIT.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO PERSON (OBJECTID, NAME) VALUES ('x', 'fremd')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<bool> written{false};
  // The writer thread blocks until the other connection commits.
  std::thread writer([&] { written = !AddPerson(u"Bert", u"Köln", 2).empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Meanwhile this process still reads.
  EXPECT_EQ(db_->ObjectCount(u"Person", u""), 1);
  EXPECT_FALSE(written.load());
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  writer.join();
  EXPECT_TRUE(written.load());
  // Anna, the other connection's "fremd" and Bert together make 3.
  EXPECT_EQ(db_->ObjectCount(u"Person", u""), 3);
}

TEST_F(SqliteFilesTest, TwoWritersAppendToContainersWithoutOverlap) {
  // A second engine object on the same file stands for another process: only the claim file's
  // lock keeps the two apart.
  std::unique_ptr<TDatabaseEngine> second;
  ASSERT_TRUE(OpenDatabase(file_, second));
  std::vector<String> ids[2];
  // Each writer stores six files of 1000 + 97·i bytes, each filled with its own letter, so any
  // overlap would show up on read-back.
  auto add = [&](TDatabaseEngine* l_dbe, int l_Who) {
    for (int i = 0; i < 6; ++i) {
      const std::string bytes(1000 + 97 * i, static_cast<char>('a' + l_Who * 10 + i));
      const String name = Store("f" + std::to_string(l_Who) + "_" + std::to_string(i), bytes);
      auto row = l_dbe->CreateObject(u"$FILELIST");
      row->SetFile(u"FileData", u"FileName=" + name + u"\r\nLocationDBF=J\r\nMaxDBFFileSize=1000000\r\n", 0);
      ids[l_Who].push_back(row->Update());
    }
  };
  // Both writers run at the same time, one on each engine object.
  std::thread other([&] { add(second.get(), 1); });
  add(db_.get(), 0);
  // The thread is joined before the second engine closes, because that thread still uses it.
  other.join();
  second->CloseDB();
  for (int who = 0; who < 2; ++who) {
    for (int i = 0; i < 6; ++i) {
      ASSERT_FALSE(ids[who][i].empty());
      EXPECT_EQ(ReadBack(ids[who][i]), std::string(1000 + 97 * i, static_cast<char>('a' + who * 10 + i)));
    }
  }
  // A writer that finds a container claimed takes the next one; together they hold every byte once.
  uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 9 && name.compare(name.size() - 9, 9, ".nebixdbf") == 0) total += entry.file_size();
    EXPECT_EQ(name.find(".log"), std::string::npos) << name;
  }
  // Each writer stores 6·1000 + 97·(0+1+2+3+4+5) = 7455 bytes, 14910 for both. No byte is stored
  // twice, and no ".log" file may remain.
  EXPECT_EQ(total, 2u * 6 * 1000 + 2 * 97 * 15);
}

// Fifty Bonn persons exist before the readers start. Four threads then each scan 30 times while
// this thread adds 30 more.
TEST_F(SqliteTest, ReadersOfSeveralThreadsAndOneWriter) {
  for (int i = 0; i < 50; ++i) AddPerson(u"P" + IntToStrSafe(i), u"Bonn", i);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        // A scan counts as bad when it sees fewer than the 50 rows that already existed.
        if (db_->ObjectScan(u"Person", u"", u"[City]=\"Bonn\"", u"", 0)->Count() < 50) ++bad;
      }
    });
  }
  for (int i = 0; i < 30; ++i) AddPerson(u"W" + IntToStrSafe(i), u"Bonn", i);
  for (auto& t : threads) t.join();
  // No reader ever missed a committed row, and 50 + 30 = 80 rows are stored.
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(db_->ObjectCount(u"Person", u""), 80);
}

}  // namespace
}  // namespace nebix::sqlite
