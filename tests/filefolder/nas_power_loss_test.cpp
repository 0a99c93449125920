// Power-loss tests of the file-folder engine: after every change answered as done (a new
// database, a table, a renamed and a removed table, creates, edits, deletes, values) the power
// fails and everything that was not synced, file contents and folder entries alike, is dropped;
// the database then opens with all of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    // The engine first: its threads (files opened ahead) may still call the test's file layer.
    db_.reset();
    scoped_.reset();
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The power-loss file layer over the database folder, for the rest of the test.
  template <class TEnv = testing::PowerLossEnv>
  TEnv& UsePowerLossEnv() {
    auto env = std::make_unique<TEnv>((dir_ / "localdb").string());
    TEnv& used = *env;
    env_ = std::move(env);
    scoped_ = std::make_unique<testing::ScopedPowerLossEnv>(env_.get());
    return used;
  }
  String File() const { return Utf8ToString((dir_ / "localdb" / (name_ + ".nebixnas")).string()); }
  String TextOf(const String& l_ID) {
    std::unique_ptr<TdbeObject> object;
    return db_->GetObject(l_ID, object, u"") && object ? object->GetText(u"Name", u"") : String(u"(none)");
  }

  // Opens a new database with table Kunde (Name).
  void OpenWithTable() {
    ASSERT_EQ(CreateDatabase(File()), 0);
    ASSERT_TRUE(OpenDatabase(File(), db_));
    TdbeTableDef def;
    def.TypeName = u"Kunde";
    def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
    ASSERT_TRUE(db_->AddTableDef(def));
  }
  // A new object of l_Type (under l_ID when given); its id, empty when the write failed.
  String Add(const String& l_Name, const String& l_ID = String(), const String& l_Type = u"Kunde") {
    std::unique_ptr<TdbeObject> object = db_->CreateObject(l_Type);
    if (!l_ID.empty()) object->SetObjectID(l_ID);
    object->SetText(u"Name", l_Name);
    return object->Update();
  }
  // The power fails with the database closed; it is opened again.
  void LosePower(testing::PowerLossEnv& l_Env) {
    db_.reset();
    l_Env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(File(), db_));
  }
  bool Rename(const String& l_ID, const String& l_Name) {
    std::unique_ptr<TdbeObject> object;
    return db_->GetObject(l_ID, object, u"") && object->Edit() && object->SetText(u"Name", l_Name) &&
           !object->Update().empty();
  }

  fs::path dir_;
  std::string name_ = "db";  // of the database file
  std::unique_ptr<TDatabaseEngine> db_;
  std::unique_ptr<testing::PowerLossEnv> env_;
  std::unique_ptr<testing::ScopedPowerLossEnv> scoped_;
};

// The power-loss layer that also counts the folder syncs.
class CountingPowerLossEnv : public testing::PowerLossEnv {
 public:
  using PowerLossEnv::PowerLossEnv;
  bool SyncFolder(const std::string& l_Path) override {
    ++FolderSyncs;
    return PowerLossEnv::SyncFolder(l_Path);
  }
  int FolderSyncs = 0;
};

// The power-loss layer whose renames and exchanges of names fail on demand, as on a disk that
// fails while the power stays on.
class RenameFailingEnv : public testing::PowerLossEnv {
 public:
  using PowerLossEnv::PowerLossEnv;
  bool RenameFile(const std::string& s, const std::string& t, bool r) override {
    return !Fails(renames_, fail_renames_from_) && PowerLossEnv::RenameFile(s, t, r);
  }
  bool ExchangeFiles(const std::string& a, const std::string& b) override {
    return !Fails(exchanges_, fail_exchanges_from_) && PowerLossEnv::ExchangeFiles(a, b);
  }
  // Every rename (exchange) from the l_Nth from now on fails; -1: none.
  void FailRenamesFrom(int64_t l_Nth) { fail_renames_from_ = l_Nth < 0 ? -1 : renames_ + l_Nth; }
  void FailExchangesFrom(int64_t l_Nth) { fail_exchanges_from_ = l_Nth < 0 ? -1 : exchanges_ + l_Nth; }
  int64_t Exchanges() const { return exchanges_; }

 private:
  static bool Fails(std::atomic<int64_t>& l_Count, const std::atomic<int64_t>& l_From) {
    const int64_t n = l_Count++;
    return l_From >= 0 && n >= l_From;
  }
  std::atomic<int64_t> renames_{0}, exchanges_{0};
  std::atomic<int64_t> fail_renames_from_{-1}, fail_exchanges_from_{-1};
};

TEST_F(NasPowerLossTest, EveryAnsweredChangeOutlivesAPowerLoss) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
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

// A sync that fails fails its change, and every later change while a sync still fails: the next
// sync would answer true without what the failed one dropped. Once the disk works, the next change
// recovers the database in place and lasts; what failed is not there after a power loss.
TEST_F(NasPowerLossTest, AFailedSyncFailsEveryChangeUntilTheDiskWorks) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  OpenWithTable();
  auto add = [&](const String& l_Name) { return Add(l_Name); };
  const String kept = add(u"Miller");
  ASSERT_FALSE(kept.empty());

  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the folder's sync fails" : "the file's sync fails");
    // A create syncs its file, then its folder.
    env.FailSync(folder ? 1 : 0);
    EXPECT_TRUE(add(u"Lost").empty());
    EXPECT_EQ(env.FailedSyncs(), 1);
    env.FailSyncsFrom(0);
    EXPECT_TRUE(add(u"Still").empty());
    EXPECT_FALSE(db_->SetText(u"P", u"1"));
    EXPECT_FALSE(db_->ObjectDelete(kept));
    EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 1);
    EXPECT_EQ(TextOf(kept), u"Miller");

    // The disk works: the next change is taken, without the database being opened again.
    env.DiskWorks();
    const String later = add(u"Later");
    ASSERT_FALSE(later.empty());
    EXPECT_TRUE(db_->SetText(u"P", folder ? u"2" : u"1"));
    db_.reset();
    env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(File(), db_));
    EXPECT_EQ(TextOf(later), u"Later");
    EXPECT_EQ(TextOf(kept), u"Miller");
    EXPECT_EQ(db_->GetText(u"P", u""), folder ? u"2" : u"1");
    EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 2);
    ASSERT_TRUE(db_->ObjectDelete(later));
  }
}

// A create cut by a power loss at any moment leaves either the whole database or nothing that keeps
// its name from being created again.
TEST_F(NasPowerLossTest, ACreateCutByAPowerLossDoesNotBlockItsName) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  for (const bool keep_names : {false, true}) {
    for (int64_t cut = 0;; ++cut) {
      SCOPED_TRACE((keep_names ? "names kept, cut " : "cut ") + std::to_string(cut));
      const String file = Utf8ToString(
          (dir_ / "localdb" / ("db" + std::to_string(cut) + (keep_names ? "k" : "") + ".nebixnas")).string());
      env.StopAfter(cut);
      const bool created = CreateDatabase(file) == 0;
      const bool stopped = env.Stopped();
      if (keep_names) {
        env.PowerLossKeepingNames();
      } else {
        env.PowerLoss();
      }
      // Not answered, the database may still be whole (its name was kept); else it is made anew.
      if (!created && !OpenDatabase(file, db_)) {
        EXPECT_EQ(CreateDatabase(file), 0);
      }
      EXPECT_TRUE(OpenDatabase(file, db_));
      db_.reset();
      if (!stopped) break;
    }
  }
}

// A create whose sync fails, at each of the syncs it makes (its folders' and its header's), is
// answered as failed and leaves nothing that keeps its name from being created again, neither at
// once nor after a power loss.
TEST_F(NasPowerLossTest, ACreateWhoseSyncFailsIsAnsweredAsFailed) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  for (int64_t failing = 0;; ++failing) {
    SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
    name_ = "made" + std::to_string(failing);
    env.FailSync(failing);
    const int32_t answer = CreateDatabase(File());
    if (env.FailedSyncs() == 0) {
      // The create makes fewer syncs: each of them was tried.
      EXPECT_EQ(answer, 0);
      EXPECT_GT(failing, 1);
      env.DiskWorks();
      break;
    }
    EXPECT_EQ(answer, kErrCreateDatabase);
    env.DiskWorks();
    env.PowerLoss();
    EXPECT_FALSE(fs::exists(dir_ / "localdb" / name_));
    ASSERT_EQ(CreateDatabase(File()), 0);
    LosePower(env);
    EXPECT_TRUE(fs::is_directory(dir_ / "localdb" / name_ / "Objects"));
    db_.reset();
  }
}

// A change of each kind whose sync fails, at each of the syncs it makes, and the same change after
// another write's failed sync while the disk still fails: answered as failed, and not there,
// neither at once nor once the database was opened again, nor after a power loss.
TEST_F(NasPowerLossTest, AChangeAnsweredAsFailedIsNotThere) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  TdbeTableDef* made = nullptr;
  auto table = [](const String& l_Name) {
    TdbeTableDef def;
    def.TypeName = l_Name;
    def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
    return def;
  };
  const struct {
    const char* name;
    std::function<bool()> change;
  } changes[] = {
      {"table create", [&] { return db_->TableCreate(u"Neu", made); }},
      {"table definition", [&] { return db_->AddTableDef(table(u"Neu")); }},
      {"object delete", [&] { return db_->ObjectDelete(u"kept"); }},
      {"typed object delete", [&] { return db_->ObjectDelete(u"kept@Kunde"); }},
      {"held delete",
       [&] {
         db_->HoldWrites();
         const bool deleted = db_->ObjectDelete(u"kept") && db_->ObjectDelete(u"x");
         return db_->ReleaseWrites() && deleted;
       }},
      {"objects delete", [&] { return db_->ObjectsDelete(u"Kunde|Alt", u""); }},
      {"table zip", [&] { return db_->TableZip(u"Kunde"); }},
      {"table rename", [&] { return db_->TableRename(u"Alt", u"Neu"); }},
      {"table delete", [&] { return db_->TableDelete(u"Alt"); }},
  };
  // What each database holds before the change.
  auto untouched = [&] {
    std::vector<String> types;
    for (int32_t i = 0; i < db_->TableDefs.Count(); ++i)
      types.push_back(db_->TableDefs.GetTableDef(i)->TypeName);
    std::sort(types.begin(), types.end());
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(dir_ / "localdb" / name_ / "Objects"))
      folders.push_back(entry.path().filename().string());
    std::sort(folders.begin(), folders.end());
    return types == std::vector<String>{u"Alt", u"Kunde"} &&
           folders == std::vector<std::string>{"Alt.tab", "Kunde.tab"} && TextOf(u"kept") == u"Alt" &&
           TextOf(u"x") == u"X" && db_->ObjectCount(u"Kunde|Alt", u"") == 2;
  };
  int databases = 0;
  for (const auto& change : changes) {
    for (const bool after_other : {false, true}) {
      for (int64_t failing = 0;; ++failing) {
        SCOPED_TRACE(std::string(change.name) + (after_other ? " after another's failed sync" : "") +
                     ", sync " + std::to_string(failing) + " fails");
        db_.reset();
        name_ = "db" + std::to_string(++databases);
        OpenWithTable();
        ASSERT_TRUE(db_->AddTableDef(table(u"Alt")));
        ASSERT_EQ(Add(u"Alt", u"kept"), u"kept");
        ASSERT_EQ(Add(u"X", u"x", u"Alt"), u"x");
        ASSERT_TRUE(untouched());
        if (after_other) {
          env.FailSyncsFrom(failing);
          ASSERT_TRUE(Add(u"Lost", u"lost").empty());
        } else {
          env.FailSync(failing);
        }
        const bool answered = change.change();
        if (env.FailedSyncs() == 0) {
          // The change makes fewer syncs: each of them was tried.
          EXPECT_TRUE(answered);
          EXPECT_GT(failing, 0);
          env.DiskWorks();
          break;
        }
        EXPECT_FALSE(answered);
        EXPECT_TRUE(untouched()) << "at once";
        env.DiskWorks();
        db_.reset();
        ASSERT_TRUE(OpenDatabase(File(), db_));
        EXPECT_TRUE(untouched()) << "opened again";
        LosePower(env);
        EXPECT_TRUE(untouched()) << "after a power loss";
        if (after_other) break;
      }
    }
  }
}

// An update whose folder sync fails is answered as failed and is not served: the object keeps the
// content it had, also after a power loss.
TEST_F(NasPowerLossTest, AnUpdateWhoseFolderSyncFailsKeepsTheOldContent) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  OpenWithTable();
  ASSERT_EQ(Add(u"Alt", u"kept"), u"kept");
  env.FailSync(1);  // the file's sync works, its folder's fails
  EXPECT_FALSE(Rename(u"kept", u"Neu"));
  EXPECT_EQ(env.FailedSyncs(), 1);
  EXPECT_EQ(TextOf(u"kept"), u"Alt");
  env.DiskWorks();
  db_.reset();
  env.PowerLoss();
  ASSERT_TRUE(OpenDatabase(File(), db_));
  EXPECT_EQ(TextOf(u"kept"), u"Alt");
  EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 1);
}

// The writes of a turn (or a batch) held for one sync of their folder: each file's content is
// synced before its name is made, the folder once at the end. Cut at every moment of such a turn,
// whether the folder entries were kept or not, every object answered before it is whole, and the
// turn's writes are either all there (the turn was answered) or each of them is whole or absent.
TEST_F(NasPowerLossTest, HeldWritesShareOneFolderSyncAndACutTurnLosesNothingAnswered) {
  CountingPowerLossEnv& env = UsePowerLossEnv<CountingPowerLossEnv>();
  OpenWithTable();
  ASSERT_EQ(Add(u"Alt", u"old"), u"old");
  ASSERT_EQ(Add(u"Weg", u"gone"), u"gone");

  // The whole turn once: one folder sync for every write of it, a failing one among them.
  const int before = env.FolderSyncs;
  db_->HoldWrites();
  EXPECT_EQ(Add(u"A", u"a"), u"a");
  EXPECT_TRUE(Add(u"X", u"x", u"Keine").empty()) << "no such table";
  EXPECT_TRUE(Rename(u"old", u"Neu"));
  EXPECT_TRUE(db_->ObjectDelete(u"gone"));
  EXPECT_EQ(Add(u"B", u"b"), u"b");
  EXPECT_EQ(TextOf(u"a"), u"A") << "a held write is seen by the writes after it";
  EXPECT_EQ(env.FolderSyncs, before);
  EXPECT_TRUE(db_->ReleaseWrites());
  EXPECT_EQ(env.FolderSyncs, before + 1);
  EXPECT_EQ(env.Unsynced(), std::vector<std::string>());
  db_.reset();
  env.PowerLoss();
  ASSERT_TRUE(OpenDatabase(File(), db_));
  EXPECT_EQ(TextOf(u"a"), u"A");
  EXPECT_EQ(TextOf(u"b"), u"B");
  EXPECT_EQ(TextOf(u"old"), u"Neu");
  EXPECT_FALSE(db_->ObjectExists(u"gone"));

  // The same turn cut at every change it makes.
  for (const bool keep_names : {false, true}) {
    for (int64_t cut = 0;; ++cut) {
      SCOPED_TRACE((keep_names ? "names kept, cut " : "cut ") + std::to_string(cut));
      ASSERT_EQ(Add(u"Alt", u"old2"), u"old2");
      ASSERT_EQ(Add(u"Weg", u"gone2"), u"gone2");
      env.StopAfter(cut);
      db_->HoldWrites();
      const bool a = Add(u"A", u"a2") == u"a2";
      const bool renamed = Rename(u"old2", u"Neu");
      const bool deleted = db_->ObjectDelete(u"gone2");
      const bool answered = db_->ReleaseWrites() && a && renamed && deleted;
      const bool stopped = env.Stopped();
      db_.reset();
      if (keep_names) {
        env.PowerLossKeepingNames();
      } else {
        env.PowerLoss();
      }
      ASSERT_TRUE(OpenDatabase(File(), db_));
      const String old_name = TextOf(u"old2");
      const String a_name = TextOf(u"a2");
      if (answered) {
        EXPECT_EQ(a_name, u"A");
        EXPECT_EQ(old_name, u"Neu");
        EXPECT_FALSE(db_->ObjectExists(u"gone2"));
      } else {
        EXPECT_TRUE(a_name == u"A" || a_name == u"(none)") << StringToUtf8(a_name);
        EXPECT_TRUE(old_name == u"Alt" || old_name == u"Neu") << StringToUtf8(old_name);
        if (db_->ObjectExists(u"gone2")) {
          EXPECT_EQ(TextOf(u"gone2"), u"Weg");
        }
      }
      for (const char16_t* id : {u"a2", u"old2", u"gone2"}) db_->ObjectDelete(id);
      if (!stopped) break;
    }
  }
}

// A turn of several new objects cut at every change it makes, whatever the disk's check does with a
// name whose file's link is not on disk (clears it, or keeps it as e2fsck does) and whether a
// journal kept the names: every object listed is whole (its content came with its name), and once
// the turn is answered all of them are there.
TEST_F(NasPowerLossTest, ACutTurnListsNoObjectWithoutItsContent) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  OpenWithTable();
  constexpr int kNew = 4;
  auto id_of = [](int l_I) { return u"n" + IntToStrSafe(l_I); };
  auto name_of = [](int l_I) { return u"Name " + IntToStrSafe(l_I); };
  enum class Check { kClearsNames, kKeepsNames, kJournal };
  const struct {
    Check check;
    const char* name;
  } checks[] = {{Check::kClearsNames, "the check clears unlinked names"},
                {Check::kKeepsNames, "the check keeps unlinked names"},
                {Check::kJournal, "a journal kept the names"}};
  for (const auto& [check, name] : checks) {
    env.CheckKeepsUnlinkedNames(check == Check::kKeepsNames);
    for (int64_t cut = 0;; ++cut) {
      SCOPED_TRACE(std::string(name) + ", cut " + std::to_string(cut));
      env.StopAfter(cut);
      db_->HoldWrites();
      bool answered = true;
      for (int i = 0; i < kNew; ++i) answered = Add(name_of(i), id_of(i)) == id_of(i) && answered;
      answered = db_->ReleaseWrites() && answered;
      const bool stopped = env.Stopped();
      db_.reset();
      if (check == Check::kJournal) {
        env.PowerLossKeepingNames();
      } else {
        env.PowerLoss();
      }
      ASSERT_TRUE(OpenDatabase(File(), db_));
      for (int i = 0; i < kNew; ++i) {
        const String text = TextOf(id_of(i));
        if (answered) {
          EXPECT_EQ(text, name_of(i)) << i;
        } else {
          EXPECT_TRUE(text == name_of(i) || text == u"(none)") << i << ": " << StringToUtf8(text);
        }
      }
      for (int i = 0; i < kNew; ++i) db_->ObjectDelete(id_of(i));
      if (!stopped) break;
    }
  }
  env.CheckKeepsUnlinkedNames(false);
}

// The names of the files and folders below the database folder that a change left under a
// temporary name (".~<number>.tmp").
std::vector<std::string> Leftovers(const fs::path& l_Folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(l_Folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 6 && name.compare(0, 2, ".~") == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0)
      found.push_back(it->path().lexically_relative(l_Folder).string());
  }
  return found;
}

// A turn that changes and removes objects, and a table removed after it, cut by a power loss at
// every change they make: what they left under temporary names (the old content of a file replaced,
// a file or table renamed aside) is gone once the database is opened again, and every object is
// whole, as before or as after the change (as after it once answered).
TEST_F(NasPowerLossTest, WhatACutChangeLeftAsideIsGoneAtTheNextOpen) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  TdbeTableDef other;
  other.TypeName = u"Alt";
  other.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
  size_t left = 0;  // leftovers the cuts left, over all of them
  for (const bool keep_names : {false, true}) {
    for (int64_t cut = 0;; ++cut) {
      SCOPED_TRACE((keep_names ? "names kept, cut " : "cut ") + std::to_string(cut));
      db_.reset();
      name_ = (keep_names ? "k" : "c") + std::to_string(cut);
      OpenWithTable();
      ASSERT_TRUE(db_->AddTableDef(other));
      ASSERT_EQ(Add(u"Alt", u"old"), u"old");
      ASSERT_EQ(Add(u"Weg", u"gone"), u"gone");
      ASSERT_EQ(Add(u"X", u"x", u"Alt"), u"x");
      env.StopAfter(cut);
      db_->HoldWrites();
      const bool renamed = Rename(u"old", u"Neu");
      const bool deleted = db_->ObjectDelete(u"gone");
      const bool turn = db_->ReleaseWrites() && renamed && deleted;
      const bool table_gone = db_->TableDelete(u"Alt");
      const bool stopped = env.Stopped();
      db_.reset();
      if (keep_names) {
        env.PowerLossKeepingNames();
      } else {
        env.PowerLoss();
      }
      const fs::path folder = dir_ / "localdb" / name_;
      left += Leftovers(folder).size();
      ASSERT_TRUE(OpenDatabase(File(), db_));
      EXPECT_EQ(Leftovers(folder), std::vector<std::string>());
      const String old_name = TextOf(u"old");
      EXPECT_TRUE(old_name == u"Neu" || (!turn && old_name == u"Alt")) << StringToUtf8(old_name);
      if (db_->ObjectExists(u"gone")) {
        EXPECT_FALSE(turn);
        EXPECT_EQ(TextOf(u"gone"), u"Weg");
      }
      if (db_->TableDefs.GetIndex(u"Alt") >= 0) {
        EXPECT_FALSE(table_gone);
        EXPECT_EQ(TextOf(u"x"), u"X");
      }
      if (!stopped) break;
    }
  }
  EXPECT_GT(left, 0u) << "no cut left anything aside";
}

// A database opened while another engine has it open keeps the files under temporary names that
// the other one's changes may still need; the next open of it alone removes them.
TEST_F(NasPowerLossTest, AnOpenLeavesTheTemporaryFilesOfAnotherOpenerAlone) {
  OpenWithTable();
  const fs::path temp = dir_ / "localdb" / name_ / "Objects" / "Kunde.tab" / ".~123.tmp";
  std::ofstream(temp) << "in use";
  std::unique_ptr<TDatabaseEngine> second;
  ASSERT_TRUE(OpenDatabase(File(), second));
  EXPECT_TRUE(fs::exists(temp));
  second.reset();
  db_.reset();
  ASSERT_TRUE(OpenDatabase(File(), db_));
  EXPECT_FALSE(fs::exists(temp));
}

// A batch that writes objects and then renames or removes their tables: the writes before are made
// durable first, folders included, and the batch is answered as written.
TEST_F(NasPowerLossTest, HeldWritesBeforeATableIsRenamedOrRemovedAreDurable) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  OpenWithTable();
  TdbeTableDef old_table;
  old_table.TypeName = u"Alt";
  old_table.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
  ASSERT_TRUE(db_->AddTableDef(old_table));

  db_->HoldWrites();
  EXPECT_EQ(Add(u"A", u"a"), u"a");
  EXPECT_EQ(Add(u"X", u"x", u"Alt"), u"x");
  EXPECT_TRUE(db_->TableRename(u"Kunde", u"Kundin"));
  EXPECT_TRUE(db_->TableDelete(u"Alt"));
  EXPECT_EQ(Add(u"B", u"b", u"Kundin"), u"b");
  EXPECT_TRUE(db_->ReleaseWrites());
  db_.reset();
  env.PowerLoss();
  ASSERT_TRUE(OpenDatabase(File(), db_));
  EXPECT_EQ(TextOf(u"a"), u"A");
  EXPECT_EQ(TextOf(u"b"), u"B");
  EXPECT_LT(db_->TableDefs.GetIndex(u"Alt"), 0);
  EXPECT_EQ(db_->ObjectCount(u"Kundin", u""), 2);
}

// A sync of a turn fails, one of its files' or the shared one of their folder: every write of the
// turn fails with it, the objects it made are not served, an object it changed keeps its old
// content, and no change is taken while a sync still fails. Once the disk works, the next turn's
// writes are taken and last, without the database being opened again.
TEST_F(NasPowerLossTest, AFailedSharedSyncFailsEveryHeldWrite) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  OpenWithTable();
  ASSERT_EQ(Add(u"Alt", u"kept"), u"kept");

  // Reading "kept" names "a" and "b" (their files synced); the turn's end then syncs the file of
  // "kept" and the folder.
  for (const int64_t failing : {0, 1}) {
    SCOPED_TRACE(failing == 0 ? "a file's sync fails" : "the folder's sync fails");
    db_->HoldWrites();
    EXPECT_EQ(Add(u"A", u"a"), u"a");
    EXPECT_EQ(Add(u"B", u"b"), u"b");
    std::unique_ptr<TdbeObject> edit;
    ASSERT_TRUE(db_->GetObject(u"kept", edit, u"") && edit->Edit() && edit->SetText(u"Name", u"Neu"));
    EXPECT_EQ(edit->Update(), u"kept");
    env.FailSync(failing);
    EXPECT_FALSE(db_->ReleaseWrites());
    EXPECT_EQ(env.FailedSyncs(), 1);
    EXPECT_FALSE(db_->ObjectExists(u"a"));
    EXPECT_FALSE(db_->ObjectExists(u"b"));
    env.FailSyncsFrom(0);
    EXPECT_TRUE(Add(u"Later").empty());
    db_->HoldWrites();
    EXPECT_TRUE(Add(u"Held later").empty());
    EXPECT_FALSE(db_->ReleaseWrites());
    EXPECT_EQ(TextOf(u"kept"), u"Alt");

    env.DiskWorks();
    db_->HoldWrites();
    EXPECT_EQ(Add(u"Held later", u"h"), u"h");
    EXPECT_TRUE(db_->ReleaseWrites());
    db_.reset();
    env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(File(), db_));
    EXPECT_FALSE(db_->ObjectExists(u"a"));
    EXPECT_EQ(TextOf(u"kept"), u"Alt");
    EXPECT_EQ(TextOf(u"h"), u"Held later");
    EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 2);
    ASSERT_TRUE(db_->ObjectDelete(u"h"));
  }
  db_->HoldWrites();
  EXPECT_EQ(Add(u"Again", u"a"), u"a");
  EXPECT_TRUE(db_->ReleaseWrites());
  db_.reset();
  env.PowerLoss();
  ASSERT_TRUE(OpenDatabase(File(), db_));
  EXPECT_EQ(TextOf(u"a"), u"Again");
}

// A turn of many files, whose syncs run at once on several threads: whichever of them fails (or
// the folder's sync after them), every write of the turn fails, none of its new objects is named,
// the objects it changed keep their old content, and no temporary file is left.
TEST_F(NasPowerLossTest, AFailedSyncAmongATurnsConcurrentOnesFailsEveryWriteOfIt) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  OpenWithTable();
  constexpr int kChanged = 8;
  constexpr int kNew = 40;
  auto changed_id = [](int l_I) { return u"c" + IntToStrSafe(l_I); };
  for (int i = 0; i < kChanged; ++i) ASSERT_EQ(Add(u"Alt", changed_id(i)), changed_id(i));
  const fs::path table = dir_ / "localdb" / "db" / "Objects" / "Kunde.tab";
  ASSERT_TRUE(fs::is_directory(table));

  // Syncs 0 to 47 are the files' own syncs, all at once, 48 to 55 the links of the changed objects'
  // new files (before they replace the old ones), 56 to 96 the links of the new objects and the
  // folder's, all at once.
  constexpr int64_t kSyncs = 2 * (kChanged + kNew) + 1;
  for (const int64_t failing : {int64_t{0}, int64_t{17}, int64_t{kChanged + kNew - 1},
                                int64_t{kChanged + kNew}, int64_t{2 * kChanged + kNew}, kSyncs - 1}) {
    SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
    // Read first, so that the turn's writes all wait for its end.
    std::vector<std::unique_ptr<TdbeObject>> edits(kChanged);
    for (int i = 0; i < kChanged; ++i) {
      ASSERT_TRUE(db_->GetObject(changed_id(i), edits[i], u"") && edits[i]->Edit() &&
                  edits[i]->SetText(u"Name", u"Neu"));
    }
    env.FailSync(failing);
    db_->HoldWrites();
    for (int i = 0; i < kNew; ++i) EXPECT_EQ(Add(u"N", u"n" + IntToStrSafe(i)), u"n" + IntToStrSafe(i));
    for (int i = 0; i < kChanged; ++i) EXPECT_EQ(edits[i]->Update(), changed_id(i));
    EXPECT_FALSE(db_->ReleaseWrites());
    EXPECT_EQ(env.FailedSyncs(), 1);
    env.FailSyncsFrom(0);
    EXPECT_TRUE(Add(u"Later").empty());

    for (const bool power_lost : {false, true}) {
      SCOPED_TRACE(power_lost ? "after a power loss" : "before");
      if (power_lost) {
        env.DiskWorks();
        db_.reset();
        env.PowerLoss();
        ASSERT_TRUE(OpenDatabase(File(), db_));
      }
      EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), kChanged);
      for (int i = 0; i < kNew; ++i) EXPECT_FALSE(db_->ObjectExists(u"n" + IntToStrSafe(i)));
      for (int i = 0; i < kChanged; ++i) EXPECT_EQ(TextOf(changed_id(i)), u"Alt");
      int files = 0;
      for (const auto& entry : fs::directory_iterator(table)) {
        if (entry.path().filename() == "fieldlist.txt") continue;
        EXPECT_EQ(entry.path().extension(), ".obj") << entry.path();
        ++files;
      }
      EXPECT_EQ(files, kChanged);
    }
  }
}

// A hold given back while the next one already writes (a turn's writes are made durable while the
// next turn runs): holds settle in the order they were given, the later one's objects are named
// only after the earlier one's, a read waits for every hold given before it, and several holds
// ready at once share their folder's sync. Both are there after a power loss.
TEST_F(NasPowerLossTest, HoldsGivenBackSettleInTheirOrderAndAReadWaitsForThem) {
  CountingPowerLossEnv& env = UsePowerLossEnv<CountingPowerLossEnv>();
  OpenWithTable();
  const fs::path table = dir_ / "localdb" / "db" / "Objects" / "Kunde.tab";

  db_->HoldWrites();
  ASSERT_EQ(Add(u"A", u"a"), u"a");
  std::unique_ptr<THeldWrites> first = db_->GiveWrites();
  ASSERT_NE(first, nullptr);
  db_->HoldWrites();
  ASSERT_EQ(Add(u"B", u"b"), u"b");
  std::unique_ptr<THeldWrites> second = db_->GiveWrites();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(db_->GiveWrites(), nullptr) << "nothing held";

  const int folder_syncs = env.FolderSyncs;
  bool second_durable = false;
  bool read = false;
  std::thread later([&] { second_durable = db_->SettleGiven(std::move(second)); });
  std::thread reader([&] { read = db_->ObjectExists(u"a@Kunde") && db_->ObjectExists(u"b@Kunde"); });
  // Whatever the later hold's thread has done by now, the earlier hold is not settled: neither
  // object has its name yet.
  EXPECT_FALSE(fs::exists(table / "b.obj"));
  EXPECT_FALSE(fs::exists(table / "a.obj"));
  EXPECT_TRUE(db_->SettleGiven(std::move(first)));
  later.join();
  reader.join();
  EXPECT_TRUE(second_durable);
  EXPECT_TRUE(read) << "a read waits for the holds given before it";
  EXPECT_GE(env.FolderSyncs, folder_syncs + 1);
  EXPECT_LE(env.FolderSyncs, folder_syncs + 2);
  EXPECT_EQ(env.Unsynced(), std::vector<std::string>());
  LosePower(env);
  EXPECT_EQ(TextOf(u"a"), u"A");
  EXPECT_EQ(TextOf(u"b"), u"B");
}

// A hold given back fails (its file's sync or its folder's): the hold given after it fails as well,
// though its own syncs would work, and neither leaves an object or a temporary file behind.
TEST_F(NasPowerLossTest, AHoldGivenAfterOneWhoseSyncFailedFailsToo) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  const fs::path table = dir_ / "localdb" / "db" / "Objects" / "Kunde.tab";
  for (const int64_t failing : {0, 1}) {
    SCOPED_TRACE(failing == 0 ? "the earlier hold's file sync fails" : "its folder's sync fails");
    db_.reset();
    fs::remove_all(dir_ / "localdb" / "db");
    fs::remove(dir_ / "localdb" / "db.nebixnas");
    OpenWithTable();
    ASSERT_EQ(Add(u"Alt", u"kept"), u"kept");
    db_->HoldWrites();
    ASSERT_EQ(Add(u"A", u"a"), u"a");
    std::unique_ptr<THeldWrites> first = db_->GiveWrites();
    db_->HoldWrites();
    ASSERT_EQ(Add(u"B", u"b"), u"b");
    std::unique_ptr<THeldWrites> second = db_->GiveWrites();
    const int64_t failed_before = env.FailedSyncs();
    env.FailSync(failing);
    EXPECT_FALSE(db_->SettleGiven(std::move(first)));
    EXPECT_FALSE(db_->SettleGiven(std::move(second)));
    EXPECT_EQ(env.FailedSyncs(), failed_before + 1);
    EXPECT_FALSE(db_->ObjectExists(u"a"));
    EXPECT_FALSE(db_->ObjectExists(u"b"));
    env.FailSyncsFrom(0);
    EXPECT_TRUE(Add(u"Later").empty());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(table)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fieldlist.txt", "kept.obj"}));
    env.DiskWorks();
  }
}

// A write of a hold that fails for want of space fails alone: the hold's other writes are answered
// as written and last, the failed one leaves nothing, and the database takes changes after it.
TEST_F(NasPowerLossTest, AHeldWriteThatFindsTheDiskFullFailsAlone) {
  testing::PowerLossEnv& env = UsePowerLossEnv();
  OpenWithTable();
  const fs::path table = dir_ / "localdb" / "db" / "Objects" / "Kunde.tab";
  db_->HoldWrites();
  EXPECT_EQ(Add(u"A", u"a"), u"a");
  env.FailWritesFrom(0);
  EXPECT_TRUE(Add(u"Full", u"full").empty());
  env.DiskWorks();
  EXPECT_EQ(Add(u"B", u"b"), u"b");
  EXPECT_TRUE(db_->ReleaseWrites());
  EXPECT_FALSE(db_->DiskFailed());
  EXPECT_EQ(Add(u"C", u"c"), u"c");
  LosePower(env);
  EXPECT_EQ(TextOf(u"a"), u"A");
  EXPECT_EQ(TextOf(u"b"), u"B");
  EXPECT_EQ(TextOf(u"c"), u"C");
  EXPECT_FALSE(db_->ObjectExists(u"full"));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(table)) files += entry.path().extension() == ".obj" ? 1 : 0;
  EXPECT_EQ(files, 3);
  for (const auto& entry : fs::directory_iterator(table)) {
    EXPECT_TRUE(entry.path().extension() == ".obj" || entry.path().filename() == "fieldlist.txt")
        << entry.path();
  }
}

// A turn that replaced an object fails at a sync after the new file took the old one's place, and
// giving the old content back fails too: the turn is answered as failed, and the old content is
// kept beside the object, not removed.
TEST_F(NasPowerLossTest, AReplacedFileWhoseRestoreFailsKeepsItsOldContent) {
  RenameFailingEnv& env = UsePowerLossEnv<RenameFailingEnv>();
  OpenWithTable();
  const fs::path table = dir_ / "localdb" / name_ / "Objects" / "Kunde.tab";
  // The files of the table that hold l_Text.
  auto holding = [&](const std::string& l_Text) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(table)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      files += content.find(l_Text) != std::string::npos ? 1 : 0;
    }
    return files;
  };
  bool restore_failed = false;
  for (int64_t failing = 0;; ++failing) {
    SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
    const String id = u"kept" + IntToStrSafe(failing);
    const std::string old_text = "Alt" + std::to_string(failing);
    ASSERT_EQ(Add(Utf8ToString(old_text), id), id);
    const int64_t exchanges = env.Exchanges();
    const int64_t failed_before = env.FailedSyncs();
    env.FailSync(failing);
    env.FailExchangesFrom(1);  // the exchange that puts the new file in place works, the next fails
    db_->HoldWrites();
    const bool renamed = Rename(id, u"Neu");
    const bool answered = db_->ReleaseWrites() && renamed;
    env.FailExchangesFrom(-1);
    const bool failed = env.FailedSyncs() != failed_before;
    env.DiskWorks();
    if (!failed) {
      EXPECT_TRUE(answered);
      break;
    }
    EXPECT_FALSE(answered);
    if (env.Exchanges() - exchanges < 2) {
      // Failed before the new file took the old one's place: nothing to give back.
      EXPECT_EQ(TextOf(id), Utf8ToString(old_text));
      continue;
    }
    restore_failed = true;
    EXPECT_EQ(holding(old_text), 1) << "the old content is kept";
  }
  EXPECT_TRUE(restore_failed);
}

// Objects removed in a turn whose removal fails, and whose taking back fails too: the turn is
// answered as failed whole, and is taken back at its end, so that no object is lost.
TEST_F(NasPowerLossTest, ARemovalWhoseTakingBackFailsFailsItsTurn) {
  RenameFailingEnv& env = UsePowerLossEnv<RenameFailingEnv>();
  OpenWithTable();
  ASSERT_EQ(Add(u"A1", u"a1"), u"a1");
  ASSERT_EQ(Add(u"A2", u"a2"), u"a2");
  db_->HoldWrites();
  EXPECT_EQ(Add(u"B", u"b"), u"b");
  env.FailRenamesFrom(1);  // the first object is renamed aside, no later rename works
  EXPECT_FALSE(db_->ObjectsDelete(u"Kunde", u""));
  env.FailRenamesFrom(-1);
  EXPECT_FALSE(db_->ReleaseWrites());
  EXPECT_EQ(TextOf(u"a1"), u"A1");
  EXPECT_EQ(TextOf(u"a2"), u"A2");
  EXPECT_FALSE(db_->ObjectExists(u"b"));
  LosePower(env);
  EXPECT_EQ(TextOf(u"a1"), u"A1");
  EXPECT_EQ(TextOf(u"a2"), u"A2");
}

}  // namespace
}  // namespace nebix::filefolder
