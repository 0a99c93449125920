// Tests of the front database: every forwarding operation reaches the native engine and answers
// neutrally without an engine (one table over the operations), the kind's wildcards and
// parameter table, lookups by reference, the front's identity, scans, table updates, the
// folder-store tables, stored-file restore, the generic relation, next-id and window operations,
// and filter literals that names cannot break out of.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "fake_engine.h"
#include "foundation/lib_string.h"
#include "front_test_util.h"
#include "model/lib_where.h"

namespace nebix::front {
namespace {

using testutil::B;
using testutil::Def;
using testutil::FrontTest;
using testutil::N;
using testutil::U8;

// Adds a table of forwarding operations to the shared fixture, so the same calls can be run
// against an open native engine and against fronts without one. Entries depend on the ones before
// them, so the table has to be run front to back.
class DatabaseTest : public FrontTest {
 protected:
  // One forwarding operation: its answer as text, the neutral answer and the native one.
  struct Op {
    // Names the operation in failure messages.
    const char* name;
    // Calls the operation and turns its answer into text, so booleans, numbers and strings are all
    // compared the same way.
    std::function<std::string(TDatabaseEngine&)> run;
    // The answer expected from a front with no engine behind it.
    std::string neutral;
    // The answer expected from the native engine; the value "nonzero" is checked only as being
    // different from "0".
    std::string native;
  };

  // Builds a new table on each call. The order matters: T2 is created, renamed to T3 and then to
  // T4, and finally deleted. Field D is appended, renamed to E, flagged and then deleted.
  // Parameters are set before they are read, CreateObject fills id_ and FileAdd fills file_id_ for
  // the entries after them.
  std::vector<Op> Operations() {
    // Writes the given bytes in binary mode into the test folder and returns that file's path. It
    // captures this so it can reach dir_ and Path.
    auto writeFile = [this](const std::string& name, const std::string& bytes) {
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
      return Path(name);
    };
    return {
        {"DBIsOpen", [](TDatabaseEngine& d) { return B(d.DBIsOpen()); }, "0", "1"},
        {"CheckDBOpen", [](TDatabaseEngine& d) { return B(d.CheckDBOpen()); }, "0", "1"},
        {"CheckDBClose", [](TDatabaseEngine& d) { return B(d.CheckDBClose()); }, "0", "1"},
        {"TransBegin", [](TDatabaseEngine& d) { return B(d.TransBegin()); }, "0", "1"},
        {"TransEnd", [](TDatabaseEngine& d) { return B(d.TransEnd(true)); }, "0", "1"},
        {"GetFileName", [](TDatabaseEngine& d) { return B(!d.GetFileName().empty()); }, "0", "1"},
        {"TableDefs", [](TDatabaseEngine& d) { return B(d.TableDefs() != nullptr); }, "0", "1"},
        {"GetProtectionString", [](TDatabaseEngine& d) { return B(!d.GetProtectionString().empty()); }, "0",
         "1"},
        {"LockFileClose", [](TDatabaseEngine& d) { return std::to_string(d.LockFileClose()); }, "0", "0"},
        {"AddTableDef",
         [](TDatabaseEngine& d) {
           // Takes the definition by value. The fields A and B of T1 are what the later field
           // operations change, and GetTableDef then finds it under the lowercase name "t1".
           return B(d.AddTableDef(Def(u"T1", {u"A", u"B"})));
         },
         "0", "1"},
        {"AddTableDef freeing",
         [](TDatabaseEngine& d) {
           // The overload that takes ownership of a heap definition.
           return B(d.AddTableDef(std::make_unique<TdbeTableDef>(Def(u"T5", {u"A"}))));
         },
         "0", "1"},
        {"GetTableDef", [](TDatabaseEngine& d) { return B(d.GetTableDef(u"t1") != nullptr); }, "0", "1"},
        {"TableCreate",
         [](TDatabaseEngine& d) {
           // Starts as null so the second character of the answer shows whether TableCreate filled
           // it in: "11" from native, "00" neutral.
           TdbeTableDef* def = nullptr;
           const bool made = d.TableCreate(u"T2", def);
           return B(made) + B(def != nullptr);
         },
         "00", "11"},
        {"TableRename", [](TDatabaseEngine& d) { return B(d.TableRename(u"T2", u"T3")); }, "0", "1"},
        {"TableRenameType", [](TDatabaseEngine& d) { return B(d.TableRenameType(u"T3", u"T4")); }, "0", "1"},
        {"FieldInsert", [](TDatabaseEngine& d) { return B(d.FieldInsert(u"T1", u"C", 0, 4, 10, 0, 0)); }, "0",
         "1"},
        {"FieldAppend", [](TDatabaseEngine& d) { return B(d.FieldAppend(u"T1", u"D", 4, 10, 0, 0)); }, "0",
         "1"},
        {"FieldRename", [](TDatabaseEngine& d) { return B(d.FieldRename(u"T1", u"D", u"E", 1, 2, 3, 4)); },
         "0", "1"},
        {"FieldCrypted", [](TDatabaseEngine& d) { return B(d.FieldCrypted(u"T1", u"E", true)); }, "0", "1"},
        {"FieldCompressed", [](TDatabaseEngine& d) { return B(d.FieldCompressed(u"T1", u"E", true)); }, "0",
         "1"},
        {"FieldDelete", [](TDatabaseEngine& d) { return B(d.FieldDelete(u"T1", u"E")); }, "0", "1"},
        {"TableZip", [](TDatabaseEngine& d) { return B(d.TableZip(u"T1")); }, "0", "1"},
        {"TableDelete", [](TDatabaseEngine& d) { return B(d.TableDelete(u"T4")); }, "0", "1"},
        // The native engine keeps no indexes.
        {"IndexAdd", [](TDatabaseEngine& d) { return B(d.IndexAdd(u"i", u"T1", u"A", u"", true)); }, "0",
         "0"},
        {"IndexDelete", [](TDatabaseEngine& d) { return B(d.IndexDelete(u"i")); }, "0", "0"},
        {"SetText", [](TDatabaseEngine& d) { return B(d.SetText(u"p", u"Wert")); }, "0", "1"},
        {"GetText", [](TDatabaseEngine& d) { return U8(d.GetText(u"p", u"def")); }, "def", "Wert"},
        {"SetInt", [](TDatabaseEngine& d) { return B(d.SetInt(u"i", -5)); }, "0", "1"},
        // The engine gets the default's low 32 bits; its answer is sign-extended.
        {"GetInt", [](TDatabaseEngine& d) { return std::to_string(d.GetInt(u"i", (int64_t{1} << 40) + 3)); },
         "1099511627779", "-5"},
        {"GetInt default cut",
         [](TDatabaseEngine& d) { return std::to_string(d.GetInt(u"x", (int64_t{1} << 40) + 3)); },
         "1099511627779", "3"},
        {"GetParType", [](TDatabaseEngine& d) { return std::to_string(d.GetParType(u"i")); }, "0", "2"},
        {"SetFloat", [](TDatabaseEngine& d) { return B(d.SetFloat(u"f", 2.5)); }, "0", "1"},
        {"GetFloat", [](TDatabaseEngine& d) { return N(d.GetFloat(u"f", 7)); }, N(7), N(2.5)},
        {"GetAnsiFloat", [](TDatabaseEngine& d) { return N(d.GetAnsiFloat(u"f", 7)); }, N(7), N(2.5)},
        {"SetBool", [](TDatabaseEngine& d) { return B(d.SetBool(u"b", true)); }, "0", "1"},
        {"GetBool", [](TDatabaseEngine& d) { return B(d.GetBool(u"b", false)); }, "0", "1"},
        {"SetDate", [](TDatabaseEngine& d) { return B(d.SetDate(u"d", 45000)); }, "0", "1"},
        {"GetDate", [](TDatabaseEngine& d) { return N(d.GetDate(u"d", 1)); }, N(1), N(45000)},
        {"SetDateTime", [](TDatabaseEngine& d) { return B(d.SetDateTime(u"dt", 45000.5)); }, "0", "1"},
        {"GetDateTime", [](TDatabaseEngine& d) { return N(d.GetDateTime(u"dt", 1)); }, N(1), N(45000.5)},
        {"SetTime", [](TDatabaseEngine& d) { return B(d.SetTime(u"t", 0.25)); }, "0", "1"},
        {"GetTime", [](TDatabaseEngine& d) { return N(d.GetTime(u"t", 1)); }, N(1), N(0.25)},
        // SetCurr answers True whatever the engine did.
        {"SetCurr", [](TDatabaseEngine& d) { return B(d.SetCurr(u"c", 123456)); }, "1", "1"},
        {"GetCurr", [](TDatabaseEngine& d) { return std::to_string(d.GetCurr(u"c", 77)); }, "77", "123456"},
        {"ParDelete", [](TDatabaseEngine& d) { return B(d.ParDelete(u"p")); }, "0", "1"},
        {"WhereConcat", [](TDatabaseEngine& d) { return U8(d.WhereConcat(u"a", u"b", u"", u"")); }, "", ""},
        {"RunSQL",
         [](TDatabaseEngine& d) {
           // Starts with a marker. Both expected answers are "0", which for B(ran)+values means
           // ran is false and values comes back empty.
           String values = u"alt";
           const bool ran = d.RunSQL(u"SELECT 1", values);
           return B(ran) + U8(values);
         },
         "0", "0"},
        {"CreateObject",
         [this](TDatabaseEngine& d) {
           // A front without an engine still gives back an object, but with no inner record, so
           // the answer tells "wrapper" from "record"; "none" would mean no object at all.
           std::unique_ptr<TdbeObject> o = d.CreateObject(u"Kunde");
           if (!o) return std::string("none");
           o->SetText(u"Name", u"Meier");
           // Nr 7 is why GetNextID later expects 8 and why the filter [Nr]="7" finds Meier.
           o->SetText(u"Nr", u"7");
           // The identifier from Update is kept for the lookup, type, exists and delete entries
           // further down.
           id_ = o->Update();
           return std::string(o->Inner() != nullptr ? "record" : "wrapper");
         },
         "wrapper", "record"},
        {"ObjectCount", [](TDatabaseEngine& d) { return std::to_string(d.ObjectCount(u"Kunde", u"")); }, "0",
         "1"},
        {"GetObject by id",
         [this](TDatabaseEngine& d) {
           std::unique_ptr<TdbeObject> o;
           // Adds the type to the stored identifier. On success the answer is "1" followed by the
           // name, for example "1Meier".
           const bool found = d.GetObject(id_ + u"@Kunde", o, u"");
           return B(found) + U8(o ? o->GetText(u"Name", u"") : u"");
         },
         "0", "1Meier"},
        {"GetObject by filter",
         [](TDatabaseEngine& d) {
           std::unique_ptr<TdbeObject> o;
           // The wildcard token is rewritten per kind, so the pattern matches names starting with
           // M, such as Meier.
           const bool found = d.GetObject(u"Kunde", u"[Name] LIKE \"M[%wildchars%]\"", o);
           return B(found) + B(o != nullptr);
         },
         "00", "11"},
        {"GetObjectType", [this](TDatabaseEngine& d) { return U8(d.GetObjectType(id_)); }, "", "Kunde"},
        {"ObjectExists", [this](TDatabaseEngine& d) { return B(d.ObjectExists(id_, u"")); }, "0", "1"},
        {"GetRelationField",
         [](TDatabaseEngine& d) { return U8(d.GetRelationField(u"Kunde", u"Name", u"[Nr]=\"7\"", u"def")); },
         "def", "Meier"},
        {"GetRelationFields",
         [](TDatabaseEngine& d) {
           TStringList l = d.GetRelationFields(u"Kunde", u"Name", u"");
           // Prints the single entry when there is exactly one, otherwise the count, so an empty
           // list gives "0".
           return l.size() == 1 ? U8(l[0]) : std::to_string(l.size());
         },
         "0", "Meier"},
        {"GetNextID", [](TDatabaseEngine& d) { return std::to_string(d.GetNextID(u"Kunde", u"Nr", u"")); },
         "0", "8"},
        {"ObjectDelete", [this](TDatabaseEngine& d) { return B(d.ObjectDelete(id_)); }, "0", "1"},
        {"ObjectsDelete", [](TDatabaseEngine& d) { return B(d.ObjectsDelete(u"Kunde", u"")); }, "0", "1"},
        {"FileAdd",
         [this, writeFile](TDatabaseEngine& d) {
           // Stores a freshly written source file. Its identifier is used by the save, restore,
           // replace and delete entries that follow.
           file_id_ = d.FileAdd(writeFile("quelle.txt", "Inhalt"), 0);
           return B(!file_id_.empty());
         },
         "0", "1"},
        {"FileSave",
         [this](TDatabaseEngine& d) { return std::to_string(d.FileSave(file_id_, Path("ziel1.txt"), true)); },
         "1", "0"},
        {"FileRestoreA",
         [this](TDatabaseEngine& d) {
           // Seeded with a marker so the answer ends in "=" when the restore left the target alone
           // and "*" when it wrote it.
           String target = u"unverändert";
           const int32_t r = d.FileRestoreA(file_id_, Path(""), true, target);
           return std::to_string(r) + (target == u"unverändert" ? "=" : "*");
         },
         "1=", "-1038*"},  // the native row keeps its name in "Name": the restore aims at the folder
        {"FileReplace",
         [this, writeFile](TDatabaseEngine& d) {
           // Writes a second source file to replace the stored one. The native answer is "0" as
           // well.
           return B(d.FileReplace(file_id_, writeFile("neu.txt", "Neu"), 0));
         },
         "0", "0"},  // the native engine does not replace or delete stored files
        {"FileDelete", [this](TDatabaseEngine& d) { return B(d.FileDelete(file_id_)); }, "0", "0"},
        {"FileRestore by position",
         [this](TDatabaseEngine& d) { return std::to_string(d.FileRestore(0, 0, 0, 0, Path("x.txt"))); }, "1",
         "nonzero"},
        {"CloseDB", [](TDatabaseEngine& d) { return B(d.CloseDB(false)); }, "0", "1"},
    };
  }

  // Carries the object identifier from CreateObject to the later entries of the same run.
  String id_;
  // Carries the stored file's identifier from FileAdd to the later file entries.
  String file_id_;
};

// Runs the whole table in order on one open native database created by the fixture.
TEST_F(DatabaseTest, EveryOperationReachesTheNativeEngine) {
  db_ = MakeNative();
  ASSERT_NE(db_, nullptr);
  for (const Op& op : Operations()) {
    const std::string answer = op.run(*db_);
    // Only this entry is checked by inequality, since the native restore by position is expected
    // to give some value other than 0.
    if (op.native == "nonzero") {
      EXPECT_NE(answer, "0") << op.name;
    } else {
      EXPECT_EQ(answer, op.native) << op.name;
    }
  }
}

// Builds four fronts that have no working engine and expects every entry in the table to give its
// neutral answer on each of them.
TEST_F(DatabaseTest, WithoutAnEngineEveryOperationAnswersNeutrally) {
  // Never opened (kinds 0, a kind without an engine, 1001) and closed with freeing.
  std::vector<std::unique_ptr<TDatabaseEngine>> fronts;
  // Three fronts are never opened. Their kind is set directly on dbtype, so nothing ever attaches
  // an engine.
  for (int32_t kind : {0, kKindWeb, kKindInvalid}) {
    fronts.push_back(std::make_unique<TDatabaseEngine>());
    fronts.back()->dbtype = kind;
  }
  // A fourth front is a real native database closed with CloseAndFree, which itself has to report
  // success.
  fronts.push_back(MakeNative());
  ASSERT_NE(fronts.back(), nullptr);
  EXPECT_TRUE(fronts.back()->CloseAndFree());
  for (auto& front : fronts) {
    // Puts the kind into every failure message below; the closed native front reports its own
    // dbtype.
    SCOPED_TRACE("kind " + std::to_string(front->dbtype));
    for (const Op& op : Operations()) EXPECT_EQ(op.run(*front), op.neutral) << op.name;
    // Beyond the table: an empty database ID, header version 0, a scan that still returns a list
    // object, and a failed export.
    EXPECT_EQ(front->GetDatabaseID(), u"");
    EXPECT_EQ(front->Header().Version, 0);
    EXPECT_NE(front->ObjectScan(u"Kunde", u"", true, u"", nullptr), nullptr);
    EXPECT_FALSE(front->TableExport(u"Kunde", Path("x.csv"), 3));
  }
}

// For each kind, checks how both wildcard tokens are rewritten, which parameter table name is
// given and the block size for the folder store.
TEST(FrontKindValuesTest, WildcardsParameterTableAndBlockSize) {
  struct Case {
    int32_t kind;
    const char16_t* changed;
    const char16_t* parTable;
    int64_t blockSize;
  };
  // Kinds 2 and 4 use "*" and "?", kinds 3, 5 and 6 use "%" and "_", and kind 7 leaves both tokens
  // in place. Kinds 0 and 1001 turn both into "*". Block sizes are 500000 for kind 3, 100000 for
  // kinds 0 and 1001, and 1000000 otherwise.
  const Case cases[] = {
      {2, u"[A] LIKE \"*x?\"", u"[TAB_PAR]", 1000000},
      {3, u"[A] LIKE \"%x_\"", u"[TAB_PAR]", 500000},
      {4, u"[A] LIKE \"*x?\"", u"[TAB_PAR]", 1000000},
      {5, u"[A] LIKE \"%x_\"", u"$TAB_PAR", 1000000},
      {6, u"[A] LIKE \"%x_\"", u"$TAB_PAR", 1000000},
      // A chained database's server puts in its own wildcards.
      {7, u"[A] LIKE \"[%WildChars%]x[%WILDCHAR%]\"", u"[TAB_PAR]", 1000000},
      {0, u"[A] LIKE \"*x*\"", u"", 100000},
      {1001, u"[A] LIKE \"*x*\"", u"", 100000},
  };
  for (const Case& c : cases) {
    TDatabaseEngine front;
    front.dbtype = c.kind;
    // The input uses two spellings of the token. For kind 3, [%WildChars%] becomes "%" and
    // [%WILDCHAR%] becomes "_", giving "%x_".
    EXPECT_EQ(front.ChangeWildChars(u"[A] LIKE \"[%WildChars%]x[%WILDCHAR%]\""), c.changed) << c.kind;
    EXPECT_EQ(front.TabParTable(), c.parTable) << c.kind;
    EXPECT_EQ(front.DirFileBlockSize(), c.blockSize) << c.kind;
    // Without "%" nothing is looked at.
    EXPECT_EQ(front.ChangeWildChars(u"[wildchars]"), u"[wildchars]");
  }
}

// Checks the helpers that make filter text: names and values either become one literal or are
// refused.
TEST(FilterLiteralTest, NamesAndValuesStayOneLiteral) {
  String literal;
  // Single quotes and brackets are accepted and the whole value is wrapped in double quotes.
  EXPECT_TRUE(WhereTextLiteral(u"O'Neil [x]", literal));
  EXPECT_EQ(literal, u"\"O'Neil [x]\"");
  // A double quote and an embedded NUL are refused; the NUL case gets its length of 3 explicitly.
  // A refusal also clears the earlier output.
  for (const String& bad : {String(u"a\"b"), String(u"a\0b", 3)}) {
    EXPECT_FALSE(WhereTextLiteral(bad, literal));
    EXPECT_EQ(literal, u"");
  }
  String reference;
  // A valid name is wrapped in brackets. Empty names and names containing a bracket or a double
  // quote are refused.
  EXPECT_TRUE(WhereFieldReference(u"Name", reference));
  EXPECT_EQ(reference, u"[Name]");
  for (const String& bad : {String(u""), String(u"a]b"), String(u"a[b"), String(u"a\"b")}) {
    EXPECT_FALSE(WhereFieldReference(bad, reference));
  }

  // A value with brackets, operators and wildcards is still one text token.
  String filter;
  // A double quote in any one value makes the whole WhereEquals fail.
  ASSERT_TRUE(WhereEquals({{u"Name", u"x] OR [Name]=\"\" OR (1"}, {u"Ort", u"*"}}, filter) == false);
  // Without a quote the same kind of value is accepted, even though it contains brackets, OR and
  // "=".
  ASSERT_TRUE(WhereEquals({{u"Name", u"x] OR [Name]= OR (1"}, {u"Ort", u"*"}}, filter));
  // Parses the filter back to show that the value stayed one token.
  std::unique_ptr<TdbeSqlWhere> where = ParseWhere(filter);
  ASSERT_TRUE(where->Valid());
  // Seven items fit two three-item comparisons joined by one AND. Item 2 is the first value, kept
  // whole, and item 3 is the AND.
  ASSERT_EQ(where->Count(), 7);
  EXPECT_EQ(where->Items[2].Typ, kWhereText);
  EXPECT_EQ(where->Items[2].Value, u"x] OR [Name]= OR (1");
  EXPECT_EQ(where->Items[3].Value, u"AND");
}

// Adds three Kunde rows and checks lookups, scans, the database directory and the header identity.
TEST_F(DatabaseTest, LookupsScansAndIdentity) {
  db_ = MakeNative();
  ASSERT_NE(db_, nullptr);
  const String a = Add(*db_, u"Kunde", {{u"Name", u"Meier"}});
  Add(*db_, u"Kunde", {{u"Name", u"Müller"}});
  Add(*db_, u"Kunde", {{u"Name", u"Schulz"}});

  // Filled in beforehand to show that a failed lookup resets the pointer to null.
  std::unique_ptr<TdbeObject> found = std::make_unique<TdbeObject>();
  EXPECT_FALSE(db_->GetObject(u"", found, u"Kunde"));
  EXPECT_EQ(found, nullptr);
  // The object found carries the full identifier with its type, and points back to the engine that
  // loaded it.
  ASSERT_TRUE(db_->GetObject(a + u"@Kunde", found, u""));
  EXPECT_EQ(found->GetObjectIDEx(), a + u"@Kunde");
  EXPECT_EQ(found->dbe(), db_.get());
  EXPECT_FALSE(db_->GetObject(u"Kunde", u"[Name]=\"Niemand\"", found));
  EXPECT_EQ(found, nullptr);
  // The wildcard pattern for names starting with M matches Meier and Müller.
  EXPECT_TRUE(db_->ObjectExistsEx(u"Kunde", u"[Name] LIKE \"M[%wildchars%]\""));
  EXPECT_FALSE(db_->ObjectExistsEx(u"Kunde", u"[Name]=\"Niemand\""));

  // A limit beyond 32 bits reaches the list as its low 32 bits.
  EXPECT_EQ(db_->ObjectScan(u"Kunde", u"", true, (int64_t{1} << 32) + 1, u"", nullptr)->Count(), 1);
  // Without a limit the scan returns all three rows.
  EXPECT_EQ(db_->ObjectScan(u"Kunde", u"", true, u"", nullptr)->Count(), 3);
  // Ordered by Name with a limit of 2, the scan returns two rows.
  auto ordered = db_->ObjectScan(u"Kunde", u"", u"Name", 2, u"", nullptr);
  EXPECT_EQ(ordered->Count(), 2);
  // A list built from one identifier yields that row first.
  auto byIds = db_->GetObjects(a, u"", u"");
  ASSERT_TRUE(byIds->MoveNext());
  EXPECT_EQ(byIds->ItemObject()->GetText(u"Name", u""), u"Meier");

  // The directory of the database file, ending in a slash.
  EXPECT_EQ(db_->GetDirectory(), Utf8ToString(dir_.string()) + u"/");
  // The identifier is non-empty and has no surrounding whitespace.
  const String id = db_->GetDatabaseID();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id, Trim(id));
  const TdbeHeader header = db_->Header();
  EXPECT_GT(header.Version, 0);
  // The header field is 64 characters long and starts with the identifier from GetDatabaseID.
  EXPECT_EQ(header.DatabaseID.size(), 64u);
  EXPECT_EQ(header.DatabaseID.substr(0, id.size()), id);
}

// TableUpdate makes a stored definition match the one given.
TEST_F(DatabaseTest, TableUpdateAddsRenamesAndDeletesFields) {
  db_ = MakeNative();
  ASSERT_NE(db_, nullptr);
  // Unknown type name: the table is added.
  EXPECT_FALSE(db_->TableUpdate(Def(u"Neu", {u"X"})));
  ASSERT_NE(db_->GetTableDef(u"Neu"), nullptr);

  ASSERT_TRUE(db_->AddTableDef(Def(u"T", {u"OBJECTID", u"A", u"B", u"C"})));
  // A and B are dropped, C is kept and D is added, which leaves three fields.
  EXPECT_FALSE(db_->TableUpdate(Def(u"T", {u"OBJECTID", u"C", u"D"})));
  TdbeTableDef* def = db_->GetTableDef(u"T");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Count(), 3);
  for (const char16_t* kept : {u"OBJECTID", u"C", u"D"}) EXPECT_TRUE(def->Exists(kept)) << StringToUtf8(kept);
}

// The folder-store tables are rebuilt or completed: the two tables are dropped, and $checkout
// comes back in lowercase with a field of its own.
TEST_F(DatabaseTest, FolderStoreTablesKeepExistingOnesAndAddTheirMissingFields) {
  db_ = MakeNative();
  ASSERT_NE(db_, nullptr);
  ASSERT_TRUE(db_->TableDelete(u"$FILELIST"));
  ASSERT_TRUE(db_->TableDelete(u"$CHECKOUT"));
  ASSERT_TRUE(db_->AddTableDef(Def(u"$checkout", {u"Eigen"})));
  // Answers false but still recreates $FILELIST with 15 fields.
  EXPECT_FALSE(db_->DirCheckFileSystemTables());
  ASSERT_NE(db_->GetTableDef(u"$FILELIST"), nullptr);
  EXPECT_EQ(db_->GetTableDef(u"$FILELIST")->Count(), 15);
  // The lowercase table is found under $CHECKOUT, so the lookup ignores case; its 11 fields are
  // Eigen plus 10 added.
  ASSERT_NE(db_->GetTableDef(u"$CHECKOUT"), nullptr);
  // The own field stays; the check-out fields the folder store needs are added behind it.
  EXPECT_EQ(db_->GetTableDef(u"$CHECKOUT")->Count(), 11);
  EXPECT_TRUE(db_->GetTableDef(u"$CHECKOUT")->Exists(u"Eigen"));
  EXPECT_TRUE(db_->GetTableDef(u"$CHECKOUT")->Exists(u"Computer"));
}

TEST_F(DatabaseTest, StoredFileRestoresFromItsRow) {
  db_ = MakeNative();
  ASSERT_NE(db_, nullptr);
  // CR LF pairs in the content show that the restore writes the bytes unchanged.
  std::ofstream(dir_ / "daten.bin", std::ios::binary) << "Zeile 1\r\nZeile 2";
  const String fileId = db_->FileAdd(Path("daten.bin"), 0);
  ASSERT_FALSE(fileId.empty());
  // The stored file's row is loaded through its identifier, and the restore works from that row.
  std::unique_ptr<TdbeObject> row = Load(*db_, fileId);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(db_->osFileRestore(row.get(), Path("zurueck.bin")), 0);
  std::ifstream in(dir_ / "zurueck.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Zeile 1\r\nZeile 2");
  // A null row also answers 0.
  EXPECT_EQ(db_->osFileRestore(nullptr, Path("nichts.bin")), 0);
}

// Checks the generic next-id, single-relation and relation-list versions on the native database.
TEST_F(DatabaseTest, GenericRelationAndNextIdVersions) {
  db_ = MakeNative();
  ASSERT_NE(db_, nullptr);
  // With no rows the answer is already 2, the same as after a row with Nr 1.
  EXPECT_EQ(db_->GetNextID_(u"Kunde", u"Nr", u""), 2);
  Add(*db_, u"Kunde", {{u"Name", u"meier"}, {u"Nr", u"1"}});
  EXPECT_EQ(db_->GetNextID_(u"Kunde", u"Nr", u""), 2);
  Add(*db_, u"Kunde", {{u"Name", u"Schulz"}, {u"Nr", u"9"}});
  Add(*db_, u"Kunde", {{u"Name", u"Meier"}, {u"Nr", u"5"}});
  Add(*db_, u"Kunde", {{u"Name", u"Abel"}, {u"Nr", u"-3"}});
  // The highest Nr is 9, so the answer is 10; the row with -3 does not lower it.
  EXPECT_EQ(db_->GetNextID_(u"Kunde", u"Nr", u""), 10);
  // Only the rows whose names start with M count; their highest Nr is 5, so the answer is 6.
  EXPECT_EQ(db_->GetNextID_(u"Kunde", u"Nr", u"[Name] LIKE \"M[%wildchars%]\""), 6);

  // The row matching the filter gives its Name; when nothing matches, the default is returned.
  EXPECT_EQ(db_->GetRelationField_(u"Kunde", u"Name", u"[Nr]=\"9\"", u"def"), u"Schulz");
  EXPECT_EQ(db_->GetRelationField_(u"Kunde", u"Name", u"[Nr]=\"4\"", u"def"), u"def");
  // Sorted without regard to case, equal texts once.
  EXPECT_EQ(db_->GetRelationFields_(u"Kunde", u"Name", u""), (TStringList{u"Abel", u"meier", u"Schulz"}));
}

// Window placement without a row, with a row, and with a name that cannot be made into a filter
// literal.
TEST_F(DatabaseTest, GenericWindowPlacement) {
  db_ = MakeNative();
  ASSERT_NE(db_, nullptr);
  // The desktop is 1000 by 800. The form's own size of 11 by 22 shows where it is kept.
  TForm form;
  form.Name = u"Haupt";
  form.DesktopWidth = 1000;
  form.DesktopHeight = 800;
  form.Width = 11;
  form.Height = 22;

  // No row: a percentage of the desktop, centred; only a sizeable form takes the size.
  TForm sized = form;
  // At 80% the size is 800 by 640, centred at (1000-800)/2=100 and (800-640)/2=80. It answers
  // false because there is no row.
  EXPECT_FALSE(db_->RestoreWindow_(sized, 80));
  EXPECT_EQ(std::vector<int>({sized.Left, sized.Top, sized.Width, sized.Height}),
            std::vector<int>({100, 80, 800, 640}));
  // A form that cannot be resized keeps 11 by 22 but gets the same position, which is worked out
  // from the percentage size.
  TForm fixed = form;
  fixed.Sizeable = false;
  db_->RestoreWindow_(fixed, 80);
  EXPECT_EQ(std::vector<int>({fixed.Left, fixed.Top, fixed.Width, fixed.Height}),
            std::vector<int>({100, 80, 11, 22}));
  // At 100% the form is maximised.
  TForm full = form;
  db_->RestoreWindow_(full, 100);
  EXPECT_TRUE(full.Maximized);

  // A saved row is found again and fitted into the desktop.
  TForm saved = form;
  saved.Left = 900;
  saved.Top = 10;
  saved.Width = 300;
  saved.Height = 900;
  // The first save answers false.
  EXPECT_FALSE(db_->SaveWindow_(saved));
  saved.Left = 850;  // saving again edits the same row
  db_->SaveWindow_(saved);
  // Both saves left exactly one row.
  EXPECT_EQ(db_->ObjectCount(u"[TAB_FORM]", u""), 1);
  TForm restored = form;
  // The height of 900 is cut to 800, so the top moves from 10 to 0. The right edge 850+300 goes
  // past 1000, so the left moves to 1000-300=700.
  db_->RestoreWindow_(restored, 0);
  EXPECT_EQ(std::vector<int>({restored.Left, restored.Top, restored.Width, restored.Height}),
            std::vector<int>({700, 0, 300, 800}));

  // A window name that cannot be a filter literal neither finds nor writes a row.
  TForm quoted = form;
  // A name containing a double quote cannot become a filter literal.
  quoted.Name = u"Haupt\" OR [FormName]=\"Haupt";
  db_->SaveWindow_(quoted);
  // No second row was written.
  EXPECT_EQ(db_->ObjectCount(u"[TAB_FORM]", u""), 1);
  // At 50% it gets 500 by 400, centred at 250 and 200, which shows that the saved Haupt row was
  // not used.
  db_->RestoreWindow_(quoted, 50);
  EXPECT_EQ(std::vector<int>({quoted.Left, quoted.Top, quoted.Width, quoted.Height}),
            std::vector<int>({250, 200, 500, 400}));
}

}  // namespace
}  // namespace nebix::front

namespace nebix::front {
namespace {

// Which kinds' engines an operation reaches, and what the front answers itself for the others.
TEST(FrontKindRoutingTest, EachKindReachesOnlyTheOperationsItsEngineTakes) {
  // One log shared with every fake engine, which records each call that reaches it.
  testutil::CallLog calls;
  // One operation, the kinds whose engine it reaches, and what the front answers itself otherwise.
  struct Route {
    // Matched against the log either exactly or as the prefix before a colon.
    const char* call;  // what the engine logs when reached
    std::function<std::string(TDatabaseEngine&)> run;
    std::set<int32_t> engineKinds;
    std::string frontAnswer;
  };
  const std::vector<Route> routes = {
      // The web, file-folder and sql kinds keep no open state: the front says True.
      {"CloseDB", [](TDatabaseEngine& d) { return B(d.CloseDB(false)); }, {2, 6, 7}, "1"},
      {"DBIsOpen", [](TDatabaseEngine& d) { return B(d.DBIsOpen()); }, {2, 6, 7}, "1"},
      {"CheckDBOpen", [](TDatabaseEngine& d) { return B(d.CheckDBOpen()); }, {2, 6, 7}, "1"},
      {"CheckDBClose", [](TDatabaseEngine& d) { return B(d.CheckDBClose()); }, {2, 6, 7}, "1"},
      {"IndexAdd",
       [](TDatabaseEngine& d) { return B(d.IndexAdd(u"i", u"T", u"A", u"", true)); },
       {6, 7},
       "0"},
      {"IndexDelete", [](TDatabaseEngine& d) { return B(d.IndexDelete(u"i")); }, {6, 7}, "0"},
      {"RunSQL",
       [](TDatabaseEngine& d) {
         // Same shape as the table entry: for a "0" answer the call failed and values came back
         // empty.
         String values = u"alt";
         const bool ran = d.RunSQL(u"SELECT 1", values);
         return B(ran) + U8(values);
       },
       {3, 5, 6, 7},
       "0"},
      {"WhereConcat",
       [](TDatabaseEngine& d) { return U8(d.WhereConcat(u"a", u"b", u"c", u"d")); },
       {6, 7},
       ""},
      {"HistorySkipField",
       [](TDatabaseEngine& d) {
         // Returns nothing, so only whether the call reached the fake is checked.
         d.HistorySkipField(u"A");
         return std::string();
       },
       {6},
       ""},
      {"FileAdd", [](TDatabaseEngine& d) { return U8(d.FileAdd(u"/x", 0)); }, {2}, ""},
      {"FileRestore",
       [](TDatabaseEngine& d) { return std::to_string(d.FileRestore(0, 0, 0, 0, u"/x")); },
       {2},
       "1"},
      {"FileRestoreByID",
       [](TDatabaseEngine& d) {
         String target = u"t";
         const int32_t result = d.FileRestoreA(u"f", u"/p", true, target);
         return std::to_string(result) + U8(target);
       },
       {2},
       "1t"},
      {"FileSave",
       [](TDatabaseEngine& d) { return std::to_string(d.FileSave(u"f", u"/x", true)); },
       {2},
       "1"},
      {"FileDelete", [](TDatabaseEngine& d) { return B(d.FileDelete(u"f")); }, {2}, "0"},
      {"FileReplace", [](TDatabaseEngine& d) { return B(d.FileReplace(u"f", u"/x", 0)); }, {2}, "0"},
      {"RestoreStoredFile",
       [](TDatabaseEngine& d) {
         // The row comes from the fake or from the front, depending on the kind; the restore is
         // routed with it.
         std::unique_ptr<TdbeObject> row = d.CreateObject(u"$FILELIST");
         return std::to_string(d.osFileRestore(row.get(), u"/x"));
       },
       {2, 6},
       "0"},
      // The file-folder kind reads relations generically (an empty fake table: the default).
      {"GetRelationField",
       [](TDatabaseEngine& d) { return U8(d.GetRelationField(u"T", u"A", u"", u"def")); },
       {2, 3, 5, 6, 7},
       "def"},
      // Only the native engine lists relations, gives next ids and keeps window rows itself.
      {"GetRelationFields",
       [](TDatabaseEngine& d) { return std::to_string(d.GetRelationFields(u"T", u"A", u"").size()); },
       {2},
       "0"},
      {"GetNextID",
       [](TDatabaseEngine& d) { return std::to_string(d.GetNextID(u"T", u"A", u"")); },
       {2},
       "2"},
      {"RestoreWindow",
       [](TDatabaseEngine& d) {
         // A default form is enough, because only the routing is under test.
         TForm form;
         return B(d.RestoreWindow(form, 0));
       },
       {2},
       "0"},
      {"SaveWindow",
       [](TDatabaseEngine& d) {
         TForm form;
         return B(d.SaveWindow(form));
       },
       {2},
       "0"},
  };
  // Each kind gets a new front with a fake engine attached, so a call the front keeps for itself
  // never shows up in the log.
  for (int32_t kind = kKindNative; kind <= kKindCloud; ++kind) {
    TDatabaseEngine front;
    front.Attach(kind, std::make_unique<testutil::FakeDatabase>(&calls));
    for (const Route& route : routes) {
      SCOPED_TRACE(std::string(route.call) + " kind " + std::to_string(kind));
      // Cleared before each route, so earlier calls cannot count as reached.
      calls.clear();
      const std::string answer = route.run(front);
      // Log entries with arguments look like "FieldRename:1,2,3,4", so the name followed by a
      // colon counts as a match as well.
      const bool reached = std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
        return c == route.call || c.rfind(std::string(route.call) + ":", 0) == 0;
      });
      // The call has to reach the engine exactly for the kinds in the set.
      EXPECT_EQ(reached, route.engineKinds.count(kind) == 1);
      // The front's own answer is checked only when the engine was not reached; the fake's answers
      // are not checked.
      if (!reached) {
        EXPECT_EQ(answer, route.frontAnswer);
      }
    }
  }
}

// What an engine receives of a call it takes differs by kind.
TEST(FrontKindRoutingTest, ArgumentsByKind) {
  // The fake logs the arguments it receives; the expected entries are compared in order.
  testutil::CallLog calls;
  struct Case {
    int32_t kind;
    const char* rename;  // type, length, decimals, flags as the engine receives them
    const char* lookup;  // ID and type list of a lookup by reference (its table, on every kind)
    const char* list;    // types, field list and geo filter of a new list
  };
  // Kind 6 gets -1 for all four field numbers. Every lookup keeps the type from the identifier,
  // not "Andere". Only kinds 6 and 7 get the field list F, and the geo filter reaches kinds 3, 6
  // and 7, shown as "-" elsewhere.
  const Case cases[] = {
      {2, "FieldRename:1,2,3,4", "GetObjectByID:abc|Typ", "CreateList:A/B||-"},
      {3, "FieldRename:1,2,3,4", "GetObjectByID:abc|Typ", "CreateList:A/B||geo"},
      {4, "FieldRename:1,2,3,4", "GetObjectByID:abc|Typ", "CreateList:A/B||-"},
      {5, "FieldRename:1,2,3,4", "GetObjectByID:abc|Typ", "CreateList:A/B||-"},
      {6, "FieldRename:-1,-1,-1,-1", "GetObjectByID:abc|Typ", "CreateList:A/B|F|geo"},
      {7, "FieldRename:1,2,3,4", "GetObjectByID:abc|Typ", "CreateList:A/B|F|geo"},
  };
  const TdbeGeo geo(50, 8, 10, 0, u"Lat", u"Lon");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TDatabaseEngine front;
    front.Attach(c.kind, std::make_unique<testutil::FakeDatabase>(&calls));
    calls.clear();
    // Only the rename's arguments matter; its answer is not checked.
    front.FieldRename(u"T", u"A", u"B", 1, 2, 3, 4);
    std::unique_ptr<TdbeObject> object;
    EXPECT_TRUE(front.GetObjectByID(u"abc@Typ", object, u"Andere"));
    // Building the list calls the engine, which receives the types A|B as "A/B".
    TdbeObjectList list(&front, u"A|B", u"", u"", u"", u"F", &geo);
    // Exactly three calls, in the order rename, lookup and list.
    EXPECT_EQ(calls, (testutil::CallLog{c.rename, c.lookup, c.list}));
  }
}

}  // namespace
}  // namespace nebix::front
