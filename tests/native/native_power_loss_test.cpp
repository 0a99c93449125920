// Power-loss tests of the native engine: after every write answered as done (a new database, a
// table, creates, edits, deletes, values, writes whose sync the writer makes after the write
// lock) the power fails and everything unsynced is dropped; the database then opens with all of
// it. A transaction cut at any moment, right after writes that were not yet synced, plays back
// to a database whose objects are whole.
#include <filesystem>
#include <functional>

#include "foundation/lib_string.h"
#include "native_test_util.h"
#include "platform/power_loss_env.h"

namespace nebix::native {
namespace {

using testutil::Def;
using testutil::NativeDbTest;

class PowerLossTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    std::filesystem::create_directory(dir_ / "data");
    db_ = Path("data/kunden.nebix");
  }
  std::string Data() const { return (dir_ / "data").string(); }
  String TextOf(TDatabaseEngine& e, const String& id) {
    std::unique_ptr<TdbeObject> object = Load(e, id);
    return object ? object->GetText(u"A", u"") : String(u"(none)");
  }
  // Ids of the live slots of table T whose object does not load whole.
  std::vector<String> Broken(TDatabaseEngine& e) {
    e.CheckDBOpen();
    TdbePageItems items;
    if (!ReadLiveItems(e.FileHandle().get(), e.TableDefs, e.TableDefs.GetIndex(u"T"), items))
      return {u"(slots)"};
    std::vector<String> broken;
    for (const TdbePageItem& item : items) {
      TdbeObject object;
      if (!object.GetObject(&e, item) || object.GetText(u"A", u"").empty()) broken.push_back(item.ObjectID);
    }
    return broken;
  }
  // The machine stops with the engine open, the power fails, the database opens again.
  void LosePower(testing::PowerLossEnv& l_Env) {
    engine_.reset();
    l_Env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(db_, engine_));
  }
};

TEST_F(PowerLossTest, EveryAnsweredWriteOutlivesAPowerLoss) {
  testing::PowerLossEnv env(Data());
  testing::ScopedPowerLossEnv scoped(&env);
  ASSERT_EQ(CreateDatabase(db_), 0);
  LosePower(env);

  std::vector<String> ids;
  struct Step {
    const char* name;
    std::function<bool(TDatabaseEngine&)> run;
    std::function<bool(TDatabaseEngine&)> holds;  // what must be there after the power loss
  } steps[] = {
      {"table", [](TDatabaseEngine& e) { return e.AddTableDef(Def(u"T", {u"A"})); },
       [](TDatabaseEngine& e) { return e.GetTableDef(u"T") != nullptr; }},
      {"creates",
       [&](TDatabaseEngine& e) {
         for (int i = 0; i < 3; ++i) ids.push_back(AddObject(e, u"T", {{u"A", u"alt"}}));
         return !ids.back().empty();
       },
       [&](TDatabaseEngine& e) { return TextOf(e, ids[0]) == u"alt" && TextOf(e, ids[2]) == u"alt"; }},
      {"edit",
       [&](TDatabaseEngine& e) {
         TdbeFieldBuffer buffer;
         buffer.AddText(u"A", u"neu");
         return e.ObjectUpdate(ids[0], &buffer);
       },
       [&](TDatabaseEngine& e) { return TextOf(e, ids[0]) == u"neu"; }},
      {"delete", [&](TDatabaseEngine& e) { return e.ObjectDelete(ids[1]); },
       [&](TDatabaseEngine& e) { return !e.ObjectExists(ids[1]); }},
      {"value", [](TDatabaseEngine& e) { return e.SetText(u"P", u"1"); },
       [](TDatabaseEngine& e) { return e.GetText(u"P", u"") == u"1"; }},
      {"writes synced after the write lock",
       [&](TDatabaseEngine& e) {
         if (!e.HoldWriteLock(true)) return false;
         for (int i = 0; i < 2; ++i) ids.push_back(AddObject(e, u"T", {{u"A", u"später"}}));
         e.ReleaseWriteLock();
         return e.SyncWrites();
       },
       [&](TDatabaseEngine& e) { return TextOf(e, ids[3]) == u"später" && TextOf(e, ids[4]) == u"später"; }},
  };
  for (size_t s = 0; s < std::size(steps); ++s) {
    ASSERT_TRUE(steps[s].run(*engine_)) << steps[s].name;
    LosePower(env);
    EXPECT_TRUE(steps[s].holds(*engine_)) << steps[s].name;
  }
}

TEST_F(PowerLossTest, ATransactionCutAtAnyMomentLeavesWholeObjects) {
  std::vector<String> old;
  {
    CreateAndOpen();
    ASSERT_TRUE(engine_->AddTableDef(Def(u"T", {u"A"})));
    for (int i = 0; i < 3; ++i) old.push_back(AddObject(*engine_, u"T", {{u"A", u"alt"}}));
    // A long record of another table: what is appended next lies in another block of the file
    // than the slots of T, which the transaction's journal saves.
    ASSERT_TRUE(engine_->AddTableDef(Def(u"U", {u"A"})));
    ASSERT_FALSE(AddObject(*engine_, u"U", {{u"A", String(40000, u'u')}}).empty());
    engine_->CloseDB();
    engine_.reset();
  }
  const std::filesystem::path saved = dir_ / "saved";
  std::filesystem::copy(dir_ / "data", saved);
  const String whole = u"[A] = \"alt\" OR [A] = \"neu\" OR [A] = \"x\" OR [A] = \"t\"";

  for (int64_t cut = 0;; ++cut) {
    const std::string at = "cut after change " + std::to_string(cut);
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::copy(saved, dir_ / "data");
    testing::PowerLossEnv env(Data());
    bool stopped = false;
    {
      testing::ScopedPowerLossEnv scoped(&env);
      ASSERT_TRUE(OpenDatabase(db_, engine_)) << at;
      // Creates whose writers have not synced yet (their answers wait for SyncWrites).
      ASSERT_TRUE(engine_->HoldWriteLock(true));
      for (int i = 0; i < 5; ++i) ASSERT_FALSE(AddObject(*engine_, u"T", {{u"A", u"neu"}}).empty());
      engine_->ReleaseWriteLock();
      env.StopAfter(cut);
      engine_->TransBegin();
      TdbeFieldBuffer buffer;
      buffer.AddText(u"A", u"x");
      bool ok = engine_->ObjectUpdate(old[0], &buffer) && !AddObject(*engine_, u"T", {{u"A", u"t"}}).empty();
      ok = engine_->TransEnd(ok) && ok;
      stopped = env.Stopped();
      engine_.reset();  // the machine is gone: nothing is closed
      env.PowerLoss();
      ASSERT_TRUE(OpenDatabase(db_, engine_)) << at;
      EXPECT_EQ(Broken(*engine_), std::vector<String>()) << at;
      EXPECT_EQ(engine_->ObjectCount(u"T", u""), engine_->ObjectCount(u"T", whole)) << at;
      EXPECT_TRUE(TextOf(*engine_, old[0]) == u"alt" || TextOf(*engine_, old[0]) == u"x") << at;
      EXPECT_EQ(TextOf(*engine_, old[1]), u"alt") << at;
      EXPECT_EQ(TextOf(*engine_, old[2]), u"alt") << at;
      if (!stopped) {
        EXPECT_TRUE(ok) << at;
      }
      engine_->CloseDB();
      engine_.reset();
    }
    if (!stopped) break;
  }
}

}  // namespace
}  // namespace nebix::native
