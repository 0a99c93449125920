// Tests of the native engine's object operations: lookups by id and filter, single and bulk
// update, clone and delete (a bulk write that fails part-way gives everything back), undelete
// (an empty type list leaves the engine's own tables alone), the write lock around deleting and
// undeleting, relations, parameters (names never change what a lookup selects), relation fields
// and next ids, and the window rows.
#include <atomic>
#include <chrono>
#include <thread>

#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "native_fault_env.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;

using testutil::Def;

class OpsTest : public NativeDbTest {
 protected:
  // Order matters here: the base SetUp makes the private folder and sets db_, CreateAndOpen then
  // opens engine_, and only an open engine takes the two blob-field tables. Auftrag carries the
  // [sys_Parent] and [sys_Child] fields that the relation test reads back.
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
    ASSERT_TRUE(engine_->AddTableDef(Def(u"Kunde", {u"Name", u"Nr"})));
    ASSERT_TRUE(engine_->AddTableDef(Def(u"Auftrag", {u"Name", u"[sys_Parent]", u"[sys_Child]"})));
  }
  // Nr is written only when non-zero, so the default 0 leaves the field unset. Returns what Update
  // returns, which is the new object's id.
  String Add(const String& l_Type, const String& l_Name, int32_t l_Nr = 0) {
    TdbeObject o;
    EXPECT_TRUE(o.CreateObject(engine_.get(), l_Type));
    o.SetText(u"Name", l_Name);
    if (l_Nr != 0) o.SetInt(u"Nr", l_Nr);
    return o.Update();
  }
  String NameOf(const String& l_ID) {
    auto o = Load(*engine_, l_ID);
    return o ? o->GetText(u"Name", u"") : u"<none>";
  }
  // An empty where string counts every live object of the listed types.
  int32_t Count(const String& l_Types, const String& l_Where = String()) {
    return engine_->ObjectCount(l_Types, l_Where);
  }
};

TEST_F(OpsTest, LookupsByIdAndFilter) {
  const String k = Add(u"Kunde", u"Meier", 7);
  const String a = Add(u"Auftrag", u"A-1");

  TdbeObject* found = nullptr;
  // A type suffix after '@' is matched without regard to case: "@kunde" finds the Kunde object.
  ASSERT_TRUE(engine_->GetObject(k + u"@kunde", found));
  std::unique_ptr<TdbeObject> owned(found);
  EXPECT_EQ(found->GetText(u"Name", u""), u"Meier");
  // A lookup by id with the wrong type fails and also resets the out pointer to nullptr, unlike
  // the lookup by filter below.
  EXPECT_FALSE(engine_->GetObject(k + u"@Auftrag", found));
  EXPECT_EQ(found, nullptr);

  EXPECT_EQ(engine_->GetObjectType(a), u"Auftrag");
  EXPECT_EQ(engine_->GetObjectType(u"nope"), u"");
  EXPECT_TRUE(engine_->ObjectExists(k));
  EXPECT_FALSE(engine_->ObjectExists(u""));

  // By filter: a copy of the first match; nothing matching leaves the variable alone.
  TdbeObject sentinel;
  // The sentinel address shows that a filter with no match leaves the pointer untouched.
  TdbeObject* byFilter = &sentinel;
  EXPECT_FALSE(engine_->GetObject(u"Kunde", u"[Nr] = 8", byFilter));
  EXPECT_EQ(byFilter, &sentinel);
  ASSERT_TRUE(engine_->GetObject(u"Kunde", u"[Nr] = 7", byFilter));
  std::unique_ptr<TdbeObject> filtered(byFilter);
  EXPECT_EQ(filtered->GetObjectID(), k);

  // Ids are joined with '|', each with its type. With "Name desc", "Meier" sorts before "A-1", so
  // k comes first.
  std::unique_ptr<TdbeObjectList> listed(engine_->GetObjects(a + u"@Auftrag|" + k + u"@Kunde", u"Name desc"));
  ASSERT_EQ(listed->Count(), 2);
  ASSERT_TRUE(listed->MoveFirst());
  EXPECT_EQ(listed->ItemObject->GetObjectID(), k);

  // An unknown type still gives back an object, but the error code is set to kErrNoTypeTable.
  std::unique_ptr<TdbeObject> unknown(engine_->CreateObject(u"Fehlt"));
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(LastDbeError(), kErrNoTypeTable);
}

// Lookups by id go through an index of slot positions: it must see every change, also those of
// another engine object on the same file, undeletes in place and transactions given back.
TEST_F(OpsTest, LookupsSeeEveryChange) {
  const String x = Add(u"Kunde", u"X");
  EXPECT_TRUE(engine_->ObjectExists(x));
  // A second engine object on the same file. Its inserts, deletes and undeletes must all show in
  // engine_'s id lookups.
  TDatabaseEngine other;
  ASSERT_TRUE(other.OpenDB(db_));
  const String y = AddObject(other, u"Kunde", {{u"Name", u"Y"}});
  ASSERT_TRUE(other.ObjectDelete(x));
  EXPECT_TRUE(engine_->ObjectExists(y));
  EXPECT_FALSE(engine_->ObjectExists(x));
  EXPECT_EQ(other.ObjectsUndelete(u"Kunde"), 1);
  EXPECT_TRUE(engine_->ObjectExists(x + u"@Kunde"));
  other.CloseDB();

  // TransEnd(false) gives the transaction back, so z must drop out of the lookup index as well as
  // the file.
  ASSERT_TRUE(engine_->TransBegin());
  const String z = Add(u"Kunde", u"Z");
  EXPECT_TRUE(engine_->ObjectExists(z));
  ASSERT_TRUE(engine_->TransEnd(false));
  EXPECT_FALSE(engine_->ObjectExists(z));
  // An object added after the rollback must still be found; the index may not hold stale
  // positions.
  const String w = Add(u"Kunde", u"W");
  EXPECT_TRUE(engine_->ObjectExists(w));

  // The same id in two tables: a bare id finds the first live one in table order.
  TdbeObject twin;
  ASSERT_TRUE(twin.CreateObject(engine_.get(), u"Auftrag"));
  // SetObjectID forces x's id onto an Auftrag object, so one id now lives in two tables.
  twin.SetObjectID(x);
  twin.SetText(u"Name", u"Zwilling");
  ASSERT_EQ(twin.Update(), x);
  // Kunde was added first, so the bare id resolves there. Once that copy is deleted below, the
  // bare id falls through to Auftrag.
  EXPECT_EQ(engine_->GetObjectType(x), u"Kunde");
  EXPECT_EQ(engine_->GetObjectType(x + u"@auftrag"), u"Auftrag");
  ASSERT_TRUE(engine_->ObjectDelete(x + u"@Kunde"));
  EXPECT_EQ(engine_->GetObjectType(x), u"Auftrag");
  EXPECT_EQ(NameOf(x), u"Zwilling");
}

TEST_F(OpsTest, UpdateAndCloneApplyTheFieldBuffer) {
  const String k = Add(u"Kunde", u"Meier", 7);
  TdbeFieldBuffer buffer;
  buffer.AddText(u"Name", u"Schulz");
  buffer.AddInt(u"Nr", 9);

  // The error is preset so the next line can show that an unknown id leaves it unchanged.
  SetLastDbeError(kErrWhereSyntax, u"");
  EXPECT_FALSE(engine_->ObjectUpdate(u"unknown", &buffer));
  EXPECT_EQ(LastDbeError(), kErrWhereSyntax);  // an unknown id reports nothing

  ASSERT_TRUE(engine_->ObjectUpdate(k, &buffer));
  auto updated = Load(*engine_, k);
  EXPECT_EQ(updated->GetText(u"Name", u""), u"Schulz");
  EXPECT_EQ(updated->GetInt(u"Nr", 0), 9);

  TdbeFieldBuffer rename;
  rename.AddText(u"Name", u"Kopie");
  // The clone copies k's fields and then applies the buffer: Nr stays 9 from k, and Name becomes
  // "Kopie".
  ASSERT_TRUE(engine_->ObjectClone(k, &rename));
  EXPECT_EQ(Count(u"Kunde"), 2);
  EXPECT_EQ(NameOf(k), u"Schulz");
  TdbeObject* clone = nullptr;
  ASSERT_TRUE(engine_->GetObject(u"Kunde", u"[Name] = \"Kopie\"", clone));
  std::unique_ptr<TdbeObject> owned(clone);
  EXPECT_NE(clone->GetObjectID(), k);
  EXPECT_EQ(clone->GetInt(u"Nr", 0), 9);
}

TEST_F(OpsTest, BulkWritesCoverTheScan) {
  // Makes K1..K5 with Nr 1..5.
  for (int i = 1; i <= 5; ++i) Add(u"Kunde", u"K" + IntToStrSafe(i), i);
  TdbeFieldBuffer buffer;
  buffer.AddText(u"Name", u"neu");
  // Nr 3, 4 and 5 match, so three objects are renamed "neu".
  ASSERT_TRUE(engine_->ObjectsUpdate(u"Kunde", u"[Nr] > 2", &buffer));
  EXPECT_EQ(Count(u"Kunde", u"[Name] = \"neu\""), 3);
  // The clone of Nr 1 also takes Name "neu" from the buffer, so there are now 6 objects, 4 of them
  // named "neu".
  ASSERT_TRUE(engine_->ObjectsClone(u"Kunde", u"[Nr] = 1", &buffer));
  EXPECT_EQ(Count(u"Kunde"), 6);
  // A filter that matches nothing still counts as success.
  EXPECT_TRUE(engine_->ObjectsDelete(u"Kunde", u"[Nr] = 99"));
  // Deletes the 4 "neu" objects: 6 - 4 = 2 remain.
  ASSERT_TRUE(engine_->ObjectsDelete(u"Kunde", u"[Name] = \"neu\""));
  EXPECT_EQ(Count(u"Kunde"), 2);
  EXPECT_EQ(engine_->WriteLockCount(), 0);
  EXPECT_EQ(engine_->dbTransaction, 0);
}

// Fails the bulk update at write 1, 2, 3, ... of a fresh copy: every failure gives the file back
// byte for byte; a run that succeeds has updated every object.
TEST_F(OpsTest, BulkUpdateFailingAtAnyWriteChangesNothing) {
  for (int i = 0; i < 3; ++i) Add(u"Auftrag", u"A");
  // With no engine open, ContentEnd is -1, so Bytes returns the whole file as the reference copy.
  engine_->CloseDB();
  engine_.reset();
  const std::vector<uint8_t> pristine = Bytes();
  testutil::FaultEnv env(StringToUtf8(db_));
  testutil::ScopedFaultEnv scoped(&env);
  TdbeFieldBuffer buffer;
  buffer.AddText(u"Name", u"B");
  int failures = 0;
  for (int64_t failAt = 1;; ++failAt) {
    // Patch rewrites the old bytes and resize_file drops anything a failed run appended, giving
    // every run the same start.
    Patch(0, pristine);
    std::filesystem::resize_file(StringToUtf8(db_), pristine.size());
    ASSERT_TRUE(OpenDatabase(db_, engine_));
    // Arms the fault so the failAt-th write fails. It is disarmed again before the checks, so
    // Count and CloseDB run without faults.
    env.Arm(failAt);
    const bool ok = engine_->ObjectsUpdate(u"Auftrag", u"[Name] = \"A\"", &buffer);
    // If the update never made failAt writes, the fault never fired. That run is the first
    // complete one, and the loop ends after it.
    const bool reached = env.writes >= failAt;
    env.Arm(0);
    EXPECT_EQ(engine_->WriteLockCount(), 0);
    EXPECT_EQ(engine_->dbTransaction, 0);
    if (ok) {
      EXPECT_EQ(Count(u"Auftrag", u"[Name] = \"B\""), 3) << "write " << failAt;
    } else {
      ++failures;
      // Bytes compares only up to the open engine's content end; the zero room past it is checked
      // separately inside Bytes.
      EXPECT_TRUE(Bytes() == pristine) << "write " << failAt;
    }
    engine_->CloseDB();
    if (!reached) break;
  }
  // At least two distinct write positions must have failed, so the update makes more than one
  // write.
  EXPECT_GE(failures, 2);
}

TEST_F(OpsTest, UndeleteLeavesTheEngineTablesAloneUnlessNamed) {
  const String k = Add(u"Kunde", u"K");
  ASSERT_TRUE(engine_->SetText(u"P", u"1"));
  ASSERT_TRUE(engine_->ObjectDelete(k));
  ASSERT_TRUE(engine_->ParDelete(u"P"));
  // The field row is soft-deleted. The undelete with an empty list below must leave it deleted.
  ASSERT_TRUE(engine_->FieldDelete(u"Kunde", u"Nr"));  // soft-deletes a [TAB_FLDS] row

  // An empty type list restores only user tables: the count 1 is k, while parameter P and the
  // [TAB_FLDS] row stay deleted.
  EXPECT_EQ(engine_->ObjectsUndelete(u""), 1);
  EXPECT_TRUE(engine_->ObjectExists(k));
  EXPECT_EQ(engine_->GetText(u"P", u"weg"), u"weg");
  EXPECT_EQ(Count(u"[TAB_FLDS]", u"[Name] = \"Nr\""), 0);

  // Types are split by '/' and matched without regard to case. Only P comes back, since k is
  // already live.
  EXPECT_EQ(engine_->ObjectsUndelete(u"kunde/[tab_par]"), 1);
  EXPECT_EQ(engine_->GetText(u"P", u"weg"), u"1");

  // After TableZip the objects are gone for every scan and come back by name.
  Add(u"Kunde", u"K2");
  // After TableZip no scan sees K or K2, yet undeleting Kunde by name restores both, giving 2.
  ASSERT_TRUE(engine_->TableZip(u"kunde"));
  EXPECT_EQ(Count(u"Kunde"), 0);
  EXPECT_EQ(engine_->ObjectsUndelete(u"Kunde"), 2);
  EXPECT_EQ(Count(u"Kunde"), 2);
  EXPECT_EQ(engine_->WriteLockCount(), 0);
}

TEST_F(OpsTest, DeleteAndUndeleteWaitForTheWriteLock) {
  const String k = Add(u"Kunde", u"K");
  TDatabaseEngine other;
  ASSERT_TRUE(other.OpenDB(db_));
  // The open transaction of other holds the file's write lock until TransEnd.
  ASSERT_TRUE(other.TransBegin());  // another engine object holds the write lock

  std::atomic<int> step{0};
  std::thread writer([&] {
    engine_->ObjectDelete(k);
    step = 1;
    engine_->ObjectsUndelete(u"Kunde");
    step = 2;
  });
  // After 400 ms the writer must still be blocked at its delete, so step is still 0 and other
  // still sees k.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(step.load(), 0);
  EXPECT_TRUE(other.ObjectExists(k));
  // Releasing the lock lets the delete and then the undelete run, so after the join k exists
  // again.
  other.TransEnd(true);
  writer.join();
  EXPECT_EQ(step.load(), 2);
  EXPECT_TRUE(engine_->ObjectExists(k));
  other.CloseDB();
}

TEST_F(OpsTest, RelationsListBothSides) {
  const String parent = Add(u"Auftrag", u"P"), child = Add(u"Auftrag", u"C");
  // The pair is added twice, and the parent's [sys_Child] text holds the child twice, joined by
  // CRLF. The child's Parents list likewise holds the parent twice.
  EXPECT_FALSE(engine_->RelationAdd(parent, child));
  EXPECT_FALSE(engine_->RelationAdd(parent, child));
  EXPECT_EQ(Load(*engine_, parent)->GetText(u"[sys_Child]", u""), child + u"\r\n" + child);
  EXPECT_EQ(Load(*engine_, child)->Parents(), (TStringList{parent, parent}));

  // One RelationDel clears both entries on both sides.
  EXPECT_FALSE(engine_->RelationDel(parent, child));
  EXPECT_TRUE(Load(*engine_, parent)->Childs().empty());
  EXPECT_TRUE(Load(*engine_, child)->Parents().empty());
  // An unknown child id adds nothing to the parent.
  EXPECT_FALSE(engine_->RelationAdd(parent, u"unknown"));
  EXPECT_TRUE(Load(*engine_, parent)->Childs().empty());
  EXPECT_EQ(engine_->WriteLockCount(), 0);
}

TEST_F(OpsTest, ParametersRoundTripAndKeepOneRowPerName) {
  EXPECT_EQ(engine_->GetText(u"nie", u"def"), u"def");
  EXPECT_EQ(engine_->GetParType(u"nie"), 0);

  ASSERT_TRUE(engine_->SetText(u"Zahl", u"41"));
  // Names are matched without regard to case: "zahl" overwrites the "Zahl" row, so [TAB_PAR] keeps
  // one row.
  ASSERT_TRUE(engine_->SetText(u"zahl", u"42"));
  EXPECT_EQ(Count(u"[TAB_PAR]"), 1);
  EXPECT_EQ(engine_->GetInt(u"Zahl", 0), 42);
  // A value set as text keeps the varchar type even when it reads as a number; GetInt still turns
  // "42" into 42.
  EXPECT_EQ(engine_->GetParType(u"Zahl"), kVarTypeVarchar);

  // 43532.75 splits into the date part 43532.0 and the time part 0.75, as the Get calls below
  // check.
  const TDateTime moment = 43532.75;
  ASSERT_TRUE(engine_->SetInt(u"I", -5));
  ASSERT_TRUE(engine_->SetFloat(u"F", 2.5));
  ASSERT_TRUE(engine_->SetBool(u"B", true));
  ASSERT_TRUE(engine_->SetDate(u"D", moment));
  ASSERT_TRUE(engine_->SetTime(u"T", moment));
  ASSERT_TRUE(engine_->SetDateTime(u"DT", moment));
  EXPECT_EQ(engine_->GetInt(u"I", 0), -5);
  EXPECT_EQ(engine_->GetParType(u"I"), kVarTypeInteger);
  EXPECT_DOUBLE_EQ(engine_->GetFloat(u"F", 0), 2.5);
  EXPECT_DOUBLE_EQ(engine_->GetAnsiFloat(u"F", 0), 2.5);
  EXPECT_TRUE(engine_->GetBool(u"B", false));
  EXPECT_DOUBLE_EQ(engine_->GetDate(u"D", 0), 43532.0);
  EXPECT_DOUBLE_EQ(engine_->GetTime(u"T", 0), 0.75);
  EXPECT_DOUBLE_EQ(engine_->GetDateTime(u"DT", 0), moment);

  // A name is compared as a value: quotes in it cannot reach other rows.
  ASSERT_TRUE(engine_->SetText(u"X\" OR \"1\"=\"1", u"boese"));
  // The quoted name is compared as one value, so it neither reads nor overwrites the "Zahl" row.
  EXPECT_EQ(engine_->GetText(u"Zahl", u""), u"42");
  EXPECT_EQ(engine_->GetText(u"X\" OR \"1\"=\"1", u""), u"boese");
  ASSERT_TRUE(engine_->ParDelete(u"X\" OR \"1\"=\"1"));
  EXPECT_EQ(engine_->GetText(u"Zahl", u""), u"42");

  TdbeObject* row = nullptr;
  ASSERT_TRUE(engine_->Get_(u"Zahl", row));
  std::unique_ptr<TdbeObject> owned(row);
  // The row found for "Zahl" stores its name as "zahl".
  EXPECT_EQ(row->GetText(u"VarName", u""), u"zahl");
  // The delete matches "ZAHL" without regard to case, so the later read falls back to the default.
  ASSERT_TRUE(engine_->ParDelete(u"ZAHL"));
  EXPECT_EQ(engine_->GetText(u"Zahl", u"weg"), u"weg");
}

TEST_F(OpsTest, RelationFieldsAndNextIds) {
  // An empty table yields 2.
  EXPECT_EQ(engine_->GetNextID(u"Kunde", u"Nr", u""), 2);
  Add(u"Kunde", u"b", 41);
  Add(u"Kunde", u"A", 7);
  Add(u"Kunde", u"B", 3);
  // The highest Nr is 41, so the next id is 42. The filter "[Nr] < 10" leaves 7 as the highest,
  // giving 8.
  EXPECT_EQ(engine_->GetNextID(u"Kunde", u"Nr", u""), 42);
  EXPECT_EQ(engine_->GetNextID(u"Kunde", u"Nr", u"[Nr] < 10"), 8);
  EXPECT_EQ(engine_->GetRelationField(u"Kunde", u"Name", u"[Nr] = 7", u"-"), u"A");
  EXPECT_EQ(engine_->GetRelationField(u"Kunde", u"Name", u"[Nr] = 8", u"-"), u"-");
  // The names b, A and B give two entries, A and b.
  EXPECT_EQ(engine_->GetRelationFields(u"Kunde", u"Name", u""), (TStringList{u"A", u"b"}));
}

TEST_F(OpsTest, WindowRowsSaveAndRestore) {
  TDatabaseEngine::TForm form;
  form.Name = u"Haupt";
  form.DesktopWidth = 1000;
  form.DesktopHeight = 800;
  form.WorkRight = 1000;
  form.WorkBottom = 760;

  // Without a row: 50 % of the work area, centred; 100 maximises; 0 leaves it alone.
  TDatabaseEngine::TForm sized = form;
  // With no saved row the window takes 50 % of the work area: 1000 x 760 gives 500 x 380. Centring
  // then gives Left (1000-500)/2 = 250 and Top (760-380)/2 = 190.
  EXPECT_FALSE(engine_->RestoreWindow(sized, 50));
  EXPECT_EQ(sized.Width, 500);
  EXPECT_EQ(sized.Height, 380);
  EXPECT_EQ(sized.Left, 250);
  EXPECT_EQ(sized.Top, 190);
  TDatabaseEngine::TForm maxed = form;
  engine_->RestoreWindow(maxed, 100);
  EXPECT_TRUE(maxed.Maximized);

  form.Left = 900;
  form.Top = 10;
  form.Width = 300;
  form.Height = 1200;
  // Saving the same name twice keeps a single [TAB_FORM] row.
  EXPECT_FALSE(engine_->SaveWindow(form));
  EXPECT_FALSE(engine_->SaveWindow(form));
  EXPECT_EQ(Count(u"[TAB_FORM]"), 1);
  TDatabaseEngine::TForm restored;
  restored.Name = u"Haupt";
  restored.DesktopWidth = 1000;
  restored.DesktopHeight = 800;
  // Percent 0 takes the saved row as it stands, adjusted only to the desktop.
  engine_->RestoreWindow(restored, 0);
  // Left moves back until the window fits; the height is cut once Top reached 0.
  EXPECT_EQ(restored.Left, 700);
  EXPECT_EQ(restored.Width, 300);
  EXPECT_EQ(restored.Top, 0);
  EXPECT_EQ(restored.Height, 800);
}

}  // namespace
}  // namespace nebix::native
