// Tests of native transactions, schema changes and the field buffer: nesting and the count
// returning to 0, ending without update giving back every byte (nested levels too), schema
// changes failing at any write leaving the file as it was, the positions, names, flags and error
// codes of the schema operations as they survive a reopen, and the buffer's value encoding.
#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_string.h"
#include "native_fault_env.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;

using testutil::Def;

// Every test starts on a freshly created, open database that already holds table T with the fields
// A and B.
class TransTest : public NativeDbTest {
 protected:
  // A fatal failure while adding T ends SetUp, and the test body is then skipped.
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
    ASSERT_TRUE(engine_->AddTableDef(Def(u"T", {u"A", u"B"})));
  }
  // Adds an object to T with both fields set and returns the id that AddObject hands back; later
  // steps pass that id to Load, ObjectExists and ObjectDelete.
  String Add(const String& l_A, const String& l_B) {
    return AddObject(*engine_, u"T", {{u"A", l_A}, {u"B", l_B}});
  }
  // Closes and drops the engine before opening db_ again, so that every definition and object
  // checked afterwards is read from the file and not from the old engine's memory.
  void Reopen() {
    engine_->CloseDB();
    engine_.reset();
    ASSERT_TRUE(OpenDatabase(db_, engine_));
  }
  // Returns T's field names in their stored order, so a change of position shows up in a
  // comparison. It dereferences GetTableDef's result directly, so callers use it only while T
  // exists.
  std::vector<String> FieldNames() {
    std::vector<String> names;
    for (const TdbeTableField& f : engine_->GetTableDef(u"T")->Fields) names.push_back(f.Name);
    return names;
  }
};

// Each TransBegin raises both the write lock count and dbTransaction by one, and each
// TransEnd(true) lowers them again.
TEST_F(TransTest, NestedTransactionsReleaseTheLockAndTheCount) {
  const String id = Add(u"a", u"b");
  ASSERT_TRUE(engine_->TransBegin());
  ASSERT_TRUE(engine_->TransBegin());
  // With two levels open, the lock count and the transaction depth both read 2.
  EXPECT_EQ(engine_->WriteLockCount(), 2);
  EXPECT_EQ(engine_->dbTransaction, 2);
  Add(u"c", u"d");
  // An add made inside the open levels takes no further write lock, so the count stays at 2.
  EXPECT_EQ(engine_->WriteLockCount(), 2);
  EXPECT_TRUE(engine_->TransEnd(true));
  EXPECT_TRUE(engine_->TransEnd(true));
  EXPECT_EQ(engine_->WriteLockCount(), 0);
  EXPECT_EQ(engine_->dbTransaction, 0);
  EXPECT_TRUE(engine_->TransEnd(true));  // no transaction open: nothing happens
  EXPECT_EQ(engine_->dbTransaction, 0);

  // Once the outermost level has ended, an edit that fits is written in place again.
  TdbePageItem before;
  // The item's position is recorded before the edit. Changing A from "a" to "x" keeps the record
  // the same length, so an equal StartPos afterwards shows that the record was rewritten where it
  // lay.
  ASSERT_TRUE(FindPageItem(engine_->FileHandle().get(), engine_->TableDefs, id, before));
  auto o = Load(*engine_, id);
  ASSERT_TRUE(o->Edit());
  o->SetText(u"A", u"x");
  // Update must hand back the same id it was loaded with.
  ASSERT_EQ(o->Update(), id);
  TdbePageItem after;
  ASSERT_TRUE(FindPageItem(engine_->FileHandle().get(), engine_->TableDefs, id, after));
  EXPECT_EQ(after.StartPos, before.StartPos);
}

// Everything written between TransBegin and TransEnd(false) must be undone, both in the file's
// bytes and in the engine's memory: new objects, an edit, a delete, a SetText value, a new table
// and a new field.
TEST_F(TransTest, EndWithoutUpdateGivesBackEveryByte) {
  const String keep = Add(u"a", u"b");
  const String gone = Add(u"c", u"d");
  // P is set before the snapshot is taken, so that its change to "2" inside the transaction has an
  // old value to return to.
  ASSERT_TRUE(engine_->SetText(u"P", u"1"));
  const std::vector<uint8_t> before = Bytes();

  ASSERT_TRUE(engine_->TransBegin());
  for (int i = 0; i < 60; ++i) Add(u"n", u"n");  // allocates slot page 2 (a root page write)
  TdbeFieldBuffer buffer;
  // The buffer changes only A of keep, to a text that holds a non-ASCII letter.
  buffer.AddText(u"A", u"geändert");
  ASSERT_TRUE(engine_->ObjectUpdate(keep, &buffer));
  ASSERT_TRUE(engine_->ObjectDelete(gone));
  ASSERT_TRUE(engine_->SetText(u"P", u"2"));
  ASSERT_TRUE(engine_->AddTableDef(Def(u"Neu", {u"X"})));
  ASSERT_TRUE(engine_->FieldAppend(u"T", u"C"));
  // Ending the only level without update still returns true.
  EXPECT_TRUE(engine_->TransEnd(false));

  // The bytes must equal the snapshot taken before TransBegin. The checks that follow show that
  // the definitions, counts and values held in memory were given back as well.
  EXPECT_TRUE(Bytes() == before);
  EXPECT_EQ(engine_->GetTableDef(u"Neu"), nullptr);
  EXPECT_EQ(FieldNames(), (std::vector<String>{u"A", u"B"}));
  // The count is 2: gone is back, and none of the sixty added objects remain.
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 2);
  EXPECT_EQ(Load(*engine_, keep)->GetText(u"A", u""), u"a");
  EXPECT_EQ(engine_->GetText(u"P", u""), u"1");
  // The lock taken by TransBegin is released even when the end gives the changes back.
  EXPECT_EQ(engine_->WriteLockCount(), 0);

  // Nested: the inner level gives back its own writes only.
  ASSERT_TRUE(engine_->TransBegin());
  const String outer = Add(u"o", u"o");
  ASSERT_TRUE(engine_->TransBegin());
  const String inner = Add(u"i", u"i");
  ASSERT_TRUE(engine_->ObjectDelete(keep));
  // Ending level 2 without update undoes inner's add and keep's delete. Outer's add was made
  // before level 2 began, so it stays.
  EXPECT_TRUE(engine_->TransEnd(false));
  EXPECT_TRUE(engine_->ObjectExists(outer));
  EXPECT_FALSE(engine_->ObjectExists(inner));
  EXPECT_TRUE(engine_->ObjectExists(keep));
  // The outer level is kept. After the reopen, outer is still in the file and inner is not.
  EXPECT_TRUE(engine_->TransEnd(true));
  Reopen();
  EXPECT_TRUE(engine_->ObjectExists(outer));
  EXPECT_FALSE(engine_->ObjectExists(inner));

  // An inner level that was kept goes with an outer level that is given back.
  const std::vector<uint8_t> again = Bytes();
  // The inner level is ended with update and the outer level then without it. The bytes equal the
  // snapshot again, so keeping an inner level does not write its changes past the outer level.
  ASSERT_TRUE(engine_->TransBegin());
  ASSERT_TRUE(engine_->TransBegin());
  Add(u"i", u"i");
  EXPECT_TRUE(engine_->TransEnd(true));
  EXPECT_TRUE(engine_->TransEnd(false));
  EXPECT_TRUE(Bytes() == again);
}

// Every schema change that rewrites objects fails at write 1, 2, 3, ... of a fresh copy: a failed
// change leaves the file exactly as it was and the definitions as they were.
TEST_F(TransTest, SchemaRewritesFailingAtAnyWriteLeaveTheDatabaseAsItWas) {
  // Adds four objects named a0 to a3, all with B = "b"; after a failed run the filter below must
  // still count 4.
  for (int i = 0; i < 4; ++i) Add(u"a" + IntToStrSafe(i), u"b");
  // The engine is closed before the snapshot, so pristine holds the bytes that a reopen reads.
  engine_->CloseDB();
  engine_.reset();
  const std::vector<uint8_t> pristine = Bytes();
  // Each round arms env with a write number; env.writes is then compared with that number to tell
  // whether the armed write was reached.
  testutil::FaultEnv env(StringToUtf8(db_));
  testutil::ScopedFaultEnv scoped(&env);

  // fields is T's field list after a successful change. It is left empty for TableRename and
  // TableDelete, after which T no longer exists, so the field check is skipped for them.
  struct Case {
    const char* name;
    bool (*run)(TDatabaseEngine&);
    std::vector<String> fields;  // after success
  } cases[] = {
      {"FieldInsert", [](TDatabaseEngine& e) { return e.FieldInsert(u"T", u"N", 1); }, {u"N", u"A", u"B"}},
      {"FieldDelete", [](TDatabaseEngine& e) { return e.FieldDelete(u"T", u"A"); }, {u"B"}},
      {"TableRename", [](TDatabaseEngine& e) { return e.TableRename(u"T", u"U"); }, {}},
      {"TableDelete", [](TDatabaseEngine& e) { return e.TableDelete(u"T"); }, {}},
  };
  for (const Case& c : cases) {
    int failures = 0;
    // failAt rises from 1 until a run finishes with fewer writes than failAt. That last round is
    // the one in which the change succeeds.
    for (int64_t failAt = 1;; ++failAt) {
      // Patch writes the pristine bytes from offset 0, and resize_file then cuts off anything an
      // earlier round appended, which Patch alone would leave in place.
      Patch(0, pristine);
      std::filesystem::resize_file(StringToUtf8(db_), pristine.size());
      ASSERT_TRUE(OpenDatabase(db_, engine_));
      env.Arm(failAt);
      const bool ok = c.run(*engine_);
      // reached is worked out before disarming. When the writes never got as far as failAt, the
      // fault never fired and the loop ends after this round.
      const bool reached = env.writes >= failAt;
      env.Arm(0);
      // No write lock stays behind, whether the change succeeded or failed.
      EXPECT_EQ(engine_->WriteLockCount(), 0);
      if (!ok) {
        ++failures;
        EXPECT_TRUE(Bytes() == pristine) << c.name << " write " << failAt;
        EXPECT_EQ(FieldNames(), (std::vector<String>{u"A", u"B"})) << c.name << " write " << failAt;
      }
      // After the reopen, a success must show the new field list and a failure must still show all
      // four objects with B = "b".
      Reopen();
      if (ok && !c.fields.empty()) {
        EXPECT_EQ(FieldNames(), c.fields) << c.name << " write " << failAt;
      }
      if (!ok) {
        EXPECT_EQ(engine_->ObjectCount(u"T", u"[B] = \"b\""), 4) << c.name << " write " << failAt;
      }
      engine_->CloseDB();
      if (!reached) break;
    }
    // At least three rounds of each change must fail, so every change is interrupted at three or
    // more different writes.
    EXPECT_GE(failures, 3) << c.name;
  }
}

// The cases trace the positions. Index 1 puts N1 first, giving N1 A B. Index 0 appends N2. Index
// 5, one past the four fields, appends N3. Index 7 and index -1 are refused.
TEST_F(TransTest, FieldPositionsAndValuesSurviveAReopen) {
  const String id = Add(u"a", u"b");
  struct Case {
    int32_t index;
    const char16_t* field;
    bool ok;
    std::vector<String> fields;
  } cases[] = {
      {1, u"N1", true, {u"N1", u"A", u"B"}},
      {0, u"N2", true, {u"N1", u"A", u"B", u"N2"}},
      {5, u"N3", true, {u"N1", u"A", u"B", u"N2", u"N3"}},
      {7, u"N4", false, {u"N1", u"A", u"B", u"N2", u"N3"}},
      {-1, u"N5", false, {u"N1", u"A", u"B", u"N2", u"N3"}},
  };
  for (const Case& c : cases) {
    // A refused insert must report kErrFieldPosition and must leave the list unchanged, also after
    // the reopen.
    EXPECT_EQ(engine_->FieldInsert(u"T", c.field, c.index), c.ok) << c.index;
    if (!c.ok) {
      EXPECT_EQ(LastDbeError(), kErrFieldPosition);
    }
    Reopen();
    EXPECT_EQ(FieldNames(), c.fields) << c.index;
  }
  auto o = Load(*engine_, id);
  // The existing values stay with their names even though three inserts have moved the fields'
  // positions.
  EXPECT_EQ(o->GetText(u"A", u""), u"a");
  EXPECT_EQ(o->GetText(u"B", u""), u"b");
  // The inserted field holds an empty text.
  EXPECT_EQ(o->GetText(u"N1", u"leer"), u"");

  // Deleting A moves the fields after it down by one place, and B's value follows its name.
  ASSERT_TRUE(engine_->FieldDelete(u"T", u"A"));
  Reopen();
  EXPECT_EQ(FieldNames(), (std::vector<String>{u"N1", u"B", u"N2", u"N3"}));
  EXPECT_EQ(Load(*engine_, id)->GetText(u"B", u""), u"b");
}

TEST_F(TransTest, RenamesAndFlagsSurviveAReopen) {
  const String id = Add(u"a", u"b");
  const int64_t size = FileLength();
  // Renaming A to its own name succeeds and does not make the file any longer.
  EXPECT_TRUE(engine_->FieldRename(u"T", u"A", u"A"));
  EXPECT_EQ(FileLength(), size);
  // The rename to "b" is refused because B exists, so field names are compared without regard to
  // case.
  EXPECT_FALSE(engine_->FieldRename(u"T", u"A", u"b"));
  EXPECT_EQ(LastDbeError(), kErrFieldExists);
  ASSERT_TRUE(engine_->FieldRename(u"T", u"A", u"Alpha"));

  // Setting a flag to the value it already has, or setting it twice, still returns true. Only the
  // state after the reopen is checked.
  EXPECT_TRUE(engine_->FieldCrypted(u"T", u"B", false));
  EXPECT_TRUE(engine_->FieldCrypted(u"T", u"B", true));
  EXPECT_TRUE(engine_->FieldCrypted(u"T", u"B", true));
  EXPECT_TRUE(engine_->FieldCompressed(u"T", u"Alpha", true));
  EXPECT_TRUE(engine_->FieldCompressed(u"T", u"Alpha", false));

  TdbeTableDef* created = nullptr;
  ASSERT_TRUE(engine_->TableCreate(u"Leer", created));
  ASSERT_NE(created, nullptr);
  ASSERT_TRUE(engine_->TableRename(u"Leer", u"Voll"));
  ASSERT_TRUE(engine_->TableRename(u"T", u"Tab"));

  Reopen();
  const TdbeTableDef* def = engine_->GetTableDef(u"Tab");
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->Count(), 2);
  EXPECT_EQ(def->Fields[0].Name, u"Alpha");
  EXPECT_EQ(def->Fields[0].Flags, 0);
  // Alpha was compressed and then uncompressed, and is back to 0. B's flags are compared with a
  // fixed value after its crypted changes.
  EXPECT_EQ(def->Fields[1].Flags, 0x40);
  EXPECT_NE(engine_->GetTableDef(u"Voll"), nullptr);
  EXPECT_EQ(engine_->GetTableDef(u"Leer"), nullptr);
  // The object is loaded by its id with "@Tab" appended, and Alpha still returns the value first
  // stored under A.
  EXPECT_EQ(Load(*engine_, id + u"@Tab")->GetText(u"Alpha", u""), u"a");

  // "tab" matches the table Tab regardless of case, and the table's objects are removed with it.
  ASSERT_TRUE(engine_->TableDelete(u"tab"));
  EXPECT_EQ(engine_->GetTableDef(u"Tab"), nullptr);
  EXPECT_FALSE(engine_->ObjectExists(id));
  Reopen();
  EXPECT_EQ(engine_->GetTableDef(u"Tab"), nullptr);
  // With Tab gone and Voll made without fields, [TAB_FLDS] holds no rows.
  EXPECT_EQ(engine_->ObjectCount(u"[TAB_FLDS]", u""), 0);
}

TEST_F(TransTest, SchemaOperationsReportTheirCodes) {
  struct Case {
    const char* name;
    bool (*run)(TDatabaseEngine&);
    int32_t code;
  } cases[] = {
      {"AddTableDef exists", [](TDatabaseEngine& e) { return e.AddTableDef(Def(u"t", {})); },
       kErrTableExists},
      {"AddTableDef blank", [](TDatabaseEngine& e) { return e.AddTableDef(Def(u"X", {u"a b"})); },
       kErrInvalidName},
      {"AddTableDef hyphen", [](TDatabaseEngine& e) { return e.AddTableDef(Def(u"a-b", {})); },
       kErrInvalidName},
      {"TableCreate exists",
       [](TDatabaseEngine& e) {
         TdbeTableDef* d = nullptr;
         return e.TableCreate(u"T", d);
       },
       kErrNewTableExists},
      {"TableRename unknown", [](TDatabaseEngine& e) { return e.TableRename(u"X", u"Y"); }, kErrNoTable},
      {"TableRename dot", [](TDatabaseEngine& e) { return e.TableRename(u"T", u"Y.Z"); }, kErrInvalidName},
      {"TableDelete unknown", [](TDatabaseEngine& e) { return e.TableDelete(u"X"); }, kErrNoTable},
      {"TableZip unknown", [](TDatabaseEngine& e) { return e.TableZip(u"X"); }, kErrNoTable},
      {"FieldInsert exists", [](TDatabaseEngine& e) { return e.FieldInsert(u"T", u"a", 0); },
       kErrFieldExists},
      {"FieldInsert unknown", [](TDatabaseEngine& e) { return e.FieldInsert(u"X", u"N", 0); }, kErrNoTable},
      {"FieldDelete unknown", [](TDatabaseEngine& e) { return e.FieldDelete(u"T", u"Z"); }, kErrNoField},
      {"FieldRename unknown", [](TDatabaseEngine& e) { return e.FieldRename(u"T", u"Z", u"Y"); },
       kErrNoField},
      {"FieldCrypted unknown", [](TDatabaseEngine& e) { return e.FieldCrypted(u"T", u"Z", true); },
       kErrNoField},
  };
  const std::vector<uint8_t> before = Bytes();
  for (const Case& c : cases) {
    // The error code is reset before each call, so a call that fails without setting its own code
    // shows up as a mismatch.
    SetLastDbeError(kErrUnexpected, u"");
    EXPECT_FALSE(c.run(*engine_)) << c.name;
    EXPECT_EQ(LastDbeError(), c.code) << c.name;
  }
  // None of the refused calls changed the file.
  EXPECT_TRUE(Bytes() == before);

  // With no directory entry left a new table writes no rows.
  int64_t pos = 0;
  // The loop body is empty: the condition calls TableRoot_AddTablePage again and again until it
  // returns 0 or less.
  while (TableRoot_AddTablePage(engine_->FileHandle().get(), pos) > 0) {
  }
  // The rows are counted before the attempt, to show that a failed AddTableDef adds no row to
  // [TAB_DEFS].
  const int32_t rows = engine_->ObjectCount(u"[TAB_DEFS]", u"");
  EXPECT_FALSE(engine_->AddTableDef(Def(u"Voll", {u"X"})));
  EXPECT_EQ(LastDbeError(), kErrTableCreateFailed);
  EXPECT_EQ(engine_->ObjectCount(u"[TAB_DEFS]", u""), rows);
  EXPECT_EQ(engine_->GetTableDef(u"Voll"), nullptr);
}

TEST_F(TransTest, RelationFieldsFollowInsertedFields) {
  ASSERT_TRUE(engine_->AddTableDef(Def(u"R", {u"Name", u"[sys_Parent]", u"[sys_Child]"})));
  const String p = AddObject(*engine_, u"R", {{u"Name", u"p"}});
  const String c = AddObject(*engine_, u"R", {{u"Name", u"c"}});
  // Inserting Vorne at position 1 moves Name and both relation fields back by one place.
  // RelationAdd must still find [sys_Child] by its name, not by its old position.
  ASSERT_TRUE(engine_->FieldInsert(u"R", u"Vorne", 1));
  engine_->RelationAdd(p, c);
  auto parent = Load(*engine_, p);
  EXPECT_EQ(parent->GetText(u"[sys_Child]", u""), c);
  EXPECT_EQ(parent->GetText(u"Name", u""), u"p");
  EXPECT_EQ(parent->GetText(u"Vorne", u""), u"");
}

TEST_F(TransTest, FieldBufferEncodesTaggedValues) {
  TdbeFieldBuffer buffer;
  // Both texts named t stay in the buffer: Count is 10, and Fields[1] is the second t.
  buffer.AddText(u"t", u"");
  buffer.AddText(u"t", u"Aß");
  buffer.AddInt(u"i", -2);
  buffer.AddInt64(u"l", int64_t{1} << 40);
  buffer.AddBool(u"b", true);
  buffer.AddFloat(u"f", 1.5);
  buffer.AddTime(u"tm", 0.5);
  buffer.AddDate(u"d", 2.0);
  buffer.AddDateTime(u"dt", 2.5);
  buffer.AddFile(u"file", u"x", 1);
  // There is one expected byte vector for each Add, in the order of the calls, and each entry's
  // Data is compared whole.
  const std::vector<TBytes> expected = {
      {4},
      {4, 'A', 0, 0xDF, 0},
      {2, 0xFE, 0xFF, 0xFF, 0xFF},
      {17, 0, 0, 0, 0, 0, 1, 0, 0},
      {8, 1},
      {3, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F},
      {5, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F},
      {6, 0, 0, 0, 0, 0, 0, 0, 0x40},
      {7, 0, 0, 0, 0, 0, 0, 0x04, 0x40},
      {16, 1, 0, 0, 0, 'x', 0},
  };
  ASSERT_EQ(buffer.Count(), static_cast<int32_t>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(buffer.Fields[i].Data, expected[i]) << i;
  EXPECT_EQ(buffer.Fields[1].Name, u"t");

  // Applied to an object, the values read back through the typed getters.
  const String id = Add(u"a", u"b");
  // A and B were created as text fields. The int and bool values written through ObjectUpdate must
  // read back through GetInt and GetBool.
  TdbeFieldBuffer apply;
  apply.AddInt(u"A", 42);
  apply.AddBool(u"B", true);
  ASSERT_TRUE(engine_->ObjectUpdate(id, &apply));
  auto o = Load(*engine_, id);
  EXPECT_EQ(o->GetInt(u"A", 0), 42);
  EXPECT_TRUE(o->GetBool(u"B", false));
}

TEST_F(TransTest, TransAddItemKeepsACopy) {
  TdbePageItem item;
  item.ObjectID = u"x";
  ASSERT_TRUE(engine_->TransBegin());
  // With one level open, the item is recorded with the mode passed to TransAddItem, and its
  // TransNo is 1.
  EXPECT_TRUE(engine_->TransAddItem(item, 3));
  EXPECT_EQ(engine_->dbTransItemsCount, 1);
  EXPECT_EQ(engine_->dbTransItems[0].TransMode, 3);
  EXPECT_EQ(engine_->dbTransItems[0].TransNo, 1);
  EXPECT_TRUE(engine_->TransEnd(true));
}

}  // namespace
}  // namespace nebix::native
