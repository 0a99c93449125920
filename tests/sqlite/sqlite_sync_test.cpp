// Every write of the SQLite engine answered as done is synced: an SQLite file layer between the
// engine and the disk remembers which files were written since their last sync, and after each
// answered write (a table, a create, an edit, a delete, a value, a transaction) none is. The same
// layer can make a sync fail, as a failing disk does.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_string.h"
#include "platform/settings_store.h"
#include "sqlite/sqlite_sync_watch.h"

namespace nebix::sqlite {
namespace {

using testing::SyncWatch;

// A new database in a folder of its own, its file reached through the watch.
class SqliteSync : public ::testing::Test {
 protected:
  void SetUp() override {
    watch.Install();
    std::string pattern = (std::filesystem::temp_directory_path() / "nebix_sqlite_sync_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    platform::SettingsStore::SetDefaultPath((dir / "registry.conf").string());
    file = Utf8ToString((dir / "kunden.nebixdbx").string());
    ASSERT_EQ(CreateDatabase(file), 0);
    ASSERT_TRUE(OpenDatabase(file, db));
  }
  void TearDown() override {
    if (db) db->CloseDB();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A new person object (under l_ID when given); its id, empty when the write failed.
  String person(const String& l_Name, const String& l_ID = String()) {
    auto object = db->CreateObject(u"Person");
    if (!l_ID.empty()) object->SetObjectID(l_ID);
    object->SetText(u"Name", l_Name);
    return object->Update();
  }
  void addPersonTable() {
    TdbeTableDef def;
    def.TypeName = u"Person";
    def.AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
    ASSERT_TRUE(db->AddTableDef(def));
  }
  // The names of the Person rows as a crash at this moment would leave them: the file and its WAL
  // as they are now (a killed program's writes stay with the system), copied while the database is
  // open and opened as the next program would, which takes in what the WAL holds.
  std::string afterCrash() {
    const std::filesystem::path crash = dir / "crash";
    std::filesystem::create_directories(crash);
    for (const char* suffix : {"", "-wal"}) {
      const std::filesystem::path from = StringToUtf8(file) + suffix;
      if (std::filesystem::exists(from))
        std::filesystem::copy_file(from, crash / ("kunden.nebixdbx" + std::string(suffix)),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::string names = "(unreadable)";
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2((crash / "kunden.nebixdbx").c_str(), &copy, SQLITE_OPEN_READWRITE,
                        watch.real->zName) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(copy, "SELECT Name FROM Person ORDER BY Name", -1, &stmt, nullptr) ==
          SQLITE_OK) {
        names.clear();
        while (sqlite3_step(stmt) == SQLITE_ROW)
          names += std::string(names.empty() ? "" : ",") +
                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(copy);
    std::filesystem::remove_all(crash);
    return names;
  }
  String nameOf(const String& l_ID) {
    std::unique_ptr<TdbeObject> object;
    return db->GetObject(l_ID, object, u"") && object ? object->GetText(u"Name", u"") : String(u"(none)");
  }

  SyncWatch& watch = SyncWatch::Get();
  std::filesystem::path dir;
  String file;
  std::unique_ptr<TDatabaseEngine> db;
};

TEST_F(SqliteSync, EveryAnsweredWriteIsSynced) {
  EXPECT_EQ(watch.Unsynced(), "") << "open";

  String id;
  struct Step {
    const char* name;
    std::function<bool()> run;
  } steps[] = {
      {"table",
       [&] {
         TdbeTableDef def;
         def.TypeName = u"Person";
         def.AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
         return db->AddTableDef(def);
       }},
      {"create", [&] { return !(id = person(u"Miller")).empty(); }},
      {"edit",
       [&] {
         std::unique_ptr<TdbeObject> object;
         return db->GetObject(id, object, u"") && object->Edit() && object->SetText(u"Name", u"Meier") &&
                !object->Update().empty();
       }},
      {"value", [&] { return db->SetText(u"P", u"1"); }},
      {"delete", [&] { return db->ObjectDelete(id); }},
      {"transaction",
       [&] {
         return db->TransBegin() && !person(u"A").empty() && !person(u"B").empty() && db->TransEnd(true);
       }},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.run()) << step.name;
    EXPECT_EQ(watch.Unsynced(), "") << step.name;
  }
}

// A sync that fails fails its write, and every later change while a sync of the disk still fails:
// SQLite would run the next sync, which Linux answers 0 without the pages the failed one dropped.
// Once the disk works, the next change opens the database again in place and is written; what
// failed is not there, also when the database is opened again.
TEST_F(SqliteSync, AFailedSyncFailsEveryChangeUntilTheDiskWorks) {
  TdbeTableDef def;
  def.TypeName = u"Person";
  def.AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
  ASSERT_TRUE(db->AddTableDef(def));
  ASSERT_FALSE(person(u"Kept").empty());

  watch.failSyncs = 1;
  EXPECT_TRUE(person(u"Lost").empty());
  EXPECT_EQ(watch.failSyncs.load(), 0);
  watch.failSyncs = 1;
  EXPECT_TRUE(person(u"Still").empty());
  EXPECT_EQ(watch.failSyncs.load(), 0) << "the recovery syncs";
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 1);

  EXPECT_FALSE(person(u"Later").empty());
  EXPECT_TRUE(db->SetText(u"P", u"1"));
  EXPECT_TRUE(db->TransBegin() && !person(u"T").empty() && db->TransEnd(true));
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 3);
  EXPECT_EQ(db->GetText(u"P", u""), u"1");
  EXPECT_EQ(watch.Unsynced(), "");

  db->CloseDB();
  db.reset();
  ASSERT_TRUE(OpenDatabase(file, db));
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 3);
  EXPECT_EQ(db->ObjectCount(u"Person", u"[Name] = \"Lost\" OR [Name] = \"Still\""), 0);
  EXPECT_FALSE(person(u"Again").empty());
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 4);
}

// A table made inside a transaction whose commit fails its sync is not there: the database that
// the next change recovers knows only the tables its file holds, as when it is opened again.
TEST_F(SqliteSync, ATableWhoseCommitFailedIsNotThereOnceRecovered) {
  addPersonTable();
  ASSERT_TRUE(db->TransBegin());
  TdbeTableDef def;
  def.TypeName = u"Extra";
  def.AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
  ASSERT_TRUE(db->AddTableDef(def));
  watch.failSyncs = 1;
  EXPECT_FALSE(db->TransEnd(true));
  EXPECT_FALSE(person(u"Later").empty());
  EXPECT_LT(db->TableDefs.GetIndex(u"Extra"), 0);
  EXPECT_TRUE(db->AddTableDef(def)) << "made anew";
  EXPECT_EQ(nameOf(person(u"Again")), u"Again");
}

// The writes of a turn (or a batch) held for one commit: one sync covers all of them, a write that
// fails among them is undone alone, each sees the ones before it, and nothing is answered before
// the commit synced. A client's transaction inside the hold keeps its own commit.
TEST_F(SqliteSync, HeldWritesShareOneCommitAndAFailingOneIsUndoneAlone) {
  addPersonTable();
  const String first = person(u"First");
  ASSERT_FALSE(first.empty());

  const int before = watch.syncs.load();
  db->HoldWrites();
  const String a = person(u"A");
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(person(u"Twice", first).empty()) << "an id that exists";
  EXPECT_EQ(nameOf(a), u"A") << "a held write is seen by the writes after it";
  std::unique_ptr<TdbeObject> edit;
  ASSERT_TRUE(db->GetObject(first, edit, u""));
  ASSERT_TRUE(edit->Edit() && edit->SetText(u"Name", u"Changed") && !edit->Update().empty());
  const String c = person(u"C");
  EXPECT_FALSE(c.empty());
  EXPECT_EQ(watch.syncs.load(), before) << "nothing synced before the hold is given back";
  EXPECT_TRUE(db->ReleaseWrites());
  EXPECT_EQ(watch.syncs.load(), before + 1) << "one sync for every held write";
  EXPECT_EQ(watch.Unsynced(), "");

  EXPECT_EQ(nameOf(first), u"Changed");
  EXPECT_EQ(nameOf(a), u"A");
  EXPECT_EQ(nameOf(c), u"C");
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 3);

  // A client's transaction commits on its own, the held writes before it first.
  db->HoldWrites();
  const String d = person(u"D");
  ASSERT_TRUE(db->TransBegin());
  EXPECT_EQ(watch.Unsynced(), "") << "the held write is committed before the transaction begins";
  const String e = person(u"E");
  ASSERT_TRUE(db->TransEnd(true));
  EXPECT_EQ(watch.Unsynced(), "");
  const String f = person(u"F");
  EXPECT_TRUE(db->ReleaseWrites());
  EXPECT_EQ(watch.Unsynced(), "");
  for (const String& id : {d, e, f}) EXPECT_NE(nameOf(id), u"(none)");

  // Closed inside a hold (a batch that ends with closing), the writes before are committed.
  db->HoldWrites();
  const String g = person(u"G");
  db->CloseDB();
  EXPECT_EQ(watch.Unsynced(), "");
  EXPECT_TRUE(db->ReleaseWrites());

  // Reopened, every write answered is there.
  db.reset();
  ASSERT_TRUE(OpenDatabase(file, db));
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 7);
  EXPECT_EQ(nameOf(g), u"G");
}

// The shared commit's sync fails: every held write fails with it and none is served. A hold whose
// commit failed takes no further write of its own, though the disk works again; the next change
// outside it is written.
TEST_F(SqliteSync, AFailedSharedCommitFailsEveryHeldWrite) {
  addPersonTable();
  ASSERT_FALSE(person(u"Kept").empty());

  db->HoldWrites();
  EXPECT_FALSE(person(u"A").empty());
  EXPECT_FALSE(person(u"B").empty());
  watch.failSyncs = 1;
  EXPECT_FALSE(db->ReleaseWrites());
  EXPECT_EQ(watch.failSyncs.load(), 0);
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 1);
  db->HoldWrites();
  EXPECT_FALSE(person(u"Held later").empty());
  EXPECT_TRUE(db->ReleaseWrites());
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 2);

  db->HoldWrites();
  EXPECT_FALSE(person(u"C").empty());
  watch.failSyncs = 1;
  EXPECT_FALSE(db->TransBegin()) << "the held write is committed first";
  EXPECT_TRUE(person(u"D").empty());
  EXPECT_FALSE(db->ReleaseWrites());
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 2);
  EXPECT_FALSE(person(u"Later").empty());

  db->CloseDB();
  db.reset();
  ASSERT_TRUE(OpenDatabase(file, db));
  EXPECT_EQ(db->ObjectCount(u"Person", u""), 3);
  EXPECT_EQ(
      db->ObjectCount(u"Person", u"[Name] = \"A\" OR [Name] = \"B\" OR [Name] = \"C\" OR [Name] = \"D\""), 0);
}

// Each way a commit can fail its sync: what it wrote is not there after a crash (the next program
// that opens the file takes in whatever the WAL holds), while every write answered before is.
TEST_F(SqliteSync, AFailedCommitIsNotThereAfterACrash) {
  addPersonTable();
  const struct {
    const char* name;
    std::function<bool()> write;  // true when the write was answered as done
  } cases[] = {
      {"a lone write", [&] { return !person(u"Lone").empty(); }},
      {"held writes",
       [&] {
         db->HoldWrites();
         const bool written = !person(u"Held 1").empty() && !person(u"Held 2").empty();
         return db->ReleaseWrites() && written;
       }},
      {"a transaction",
       [&] { return db->TransBegin() && !person(u"In a transaction").empty() && db->TransEnd(true); }},
  };
  std::string kept;
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A write that syncs first, so that the failing sync is the commit's own (a new WAL's first
    // sync is that of its header, before any frame).
    const std::string good = "Kept " + std::to_string(count++);
    ASSERT_FALSE(person(Utf8ToString(good)).empty());
    kept += (kept.empty() ? "" : ",") + good;
    watch.failSyncs = 1;
    EXPECT_FALSE(c.write());
    EXPECT_EQ(watch.failSyncs.load(), 0);
    EXPECT_EQ(afterCrash(), kept);
    db->CloseDB();
    db.reset();
    ASSERT_TRUE(OpenDatabase(file, db));
    EXPECT_EQ(afterCrash(), kept);
  }
}

}  // namespace
}  // namespace nebix::sqlite
