// Power-loss tests of the file-folder engine: after every change answered as done (a new
// database, a table, a renamed and a removed table, creates, edits, deletes, values) the power
// fails and everything that was not synced, file contents and folder entries alike, is dropped;
// the database then opens with all of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "engines/filefolder/lib_nebixnas.h"
#include "foundation/lib_string.h"
#include "platform/power_loss_env.h"
#include "platform/settings_store.h"

namespace nebix::filefolder {
namespace {

namespace fs = std::filesystem;

class NasPowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nebix_nas_power_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    platform::SettingsStore::SetDefaultPath((dir_ / "registry.conf").string());
    fs::create_directory(dir_ / "localdb");
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  String File() const { return Utf8ToString((dir_ / "localdb" / "db.nebixnas").string()); }
  String TextOf(const String& l_ID) {
    std::unique_ptr<TdbeObject> object;
    return db_->GetObject(l_ID, object, u"") && object ? object->GetText(u"Name", u"") : String(u"(none)");
  }

  fs::path dir_;
  std::unique_ptr<TDatabaseEngine> db_;
};

TEST_F(NasPowerLossTest, EveryAnsweredChangeOutlivesAPowerLoss) {
  testing::PowerLossEnv env((dir_ / "localdb").string());
  testing::ScopedPowerLossEnv scoped(&env);
  auto lose_power = [&] {
    db_.reset();
    env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(File(), db_));
  };
  ASSERT_EQ(CreateDatabase(File()), 0);
  lose_power();

  auto table = [](const String& l_Name) {
    TdbeTableDef def;
    def.TypeName = l_Name;
    def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
    return def;
  };
  std::vector<String> ids;
  auto add = [&](const String& l_Type, const String& l_Name) {
    std::unique_ptr<TdbeObject> object = db_->CreateObject(l_Type);
    object->SetText(u"Name", l_Name);
    ids.push_back(object->Update());
    return !ids.back().empty();
  };
  struct Step {
    const char* name;
    std::function<bool()> run;
    std::function<bool()> holds;  // what must be there after the power loss
  } steps[] = {
      {"tables", [&] { return db_->AddTableDef(table(u"Kunde")) && db_->AddTableDef(table(u"Alt")); },
       [&] { return db_->TableDefs.GetIndex(u"Kunde") >= 0; }},
      {"creates", [&] { return add(u"Kunde", u"Miller") && add(u"Kunde", u"Weber") && add(u"Alt", u"x"); },
       [&] { return TextOf(ids[0]) == u"Miller" && TextOf(ids[1]) == u"Weber"; }},
      {"edit",
       [&] {
         std::unique_ptr<TdbeObject> object;
         return db_->GetObject(ids[0], object, u"") && object->Edit() && object->SetText(u"Name", u"Meier") &&
                !object->Update().empty();
       },
       [&] { return TextOf(ids[0]) == u"Meier"; }},
      {"delete", [&] { return db_->ObjectDelete(ids[1]); }, [&] { return !db_->ObjectExists(ids[1]); }},
      {"value", [&] { return db_->SetText(u"P", u"1"); }, [&] { return db_->GetText(u"P", u"") == u"1"; }},
      {"table rename", [&] { return db_->TableRename(u"Kunde", u"Kundin"); },
       [&] { return db_->TableDefs.GetIndex(u"Kundin") >= 0 && TextOf(ids[0]) == u"Meier"; }},
      {"table removal", [&] { return db_->TableDelete(u"Alt"); },
       [&] { return db_->TableDefs.GetIndex(u"Alt") < 0 && !db_->ObjectExists(ids[2]); }},
  };
  for (size_t s = 0; s < std::size(steps); ++s) {
    ASSERT_TRUE(steps[s].run()) << steps[s].name;
    lose_power();
    EXPECT_TRUE(steps[s].holds()) << steps[s].name;
  }
}

// A sync that fails fails its change, and every later change until the database is opened again:
// the next sync would answer true without what the failed one dropped.
TEST_F(NasPowerLossTest, AFailedSyncFailsEveryLaterChangeUntilTheDatabaseIsOpenedAgain) {
  testing::PowerLossEnv env((dir_ / "localdb").string());
  testing::ScopedPowerLossEnv scoped(&env);
  ASSERT_EQ(CreateDatabase(File()), 0);
  ASSERT_TRUE(OpenDatabase(File(), db_));
  TdbeTableDef def;
  def.TypeName = u"Kunde";
  def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
  ASSERT_TRUE(db_->AddTableDef(def));
  auto add = [&](const String& l_Name) {
    std::unique_ptr<TdbeObject> object = db_->CreateObject(u"Kunde");
    object->SetText(u"Name", l_Name);
    return object->Update();
  };
  const String kept = add(u"Miller");
  ASSERT_FALSE(kept.empty());

  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the folder's sync fails" : "the file's sync fails");
    // A create syncs its file, then its folder.
    env.FailSync(folder ? 1 : 0);
    EXPECT_TRUE(add(u"Lost").empty());
    EXPECT_EQ(env.FailedSyncs(), 1);
    EXPECT_TRUE(add(u"Later").empty());
    EXPECT_FALSE(db_->SetText(u"P", u"1"));
    EXPECT_FALSE(db_->ObjectDelete(kept));
    EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 1);
    EXPECT_EQ(TextOf(kept), u"Miller");

    // Opened again on a disk that works, it takes changes that last.
    env.DiskWorks();
    db_.reset();
    env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(File(), db_));
    const String again = add(u"Again");
    ASSERT_FALSE(again.empty());
    db_.reset();
    env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(File(), db_));
    EXPECT_EQ(TextOf(again), u"Again");
    ASSERT_TRUE(db_->ObjectDelete(again));
  }
}

}  // namespace
}  // namespace nebix::filefolder
