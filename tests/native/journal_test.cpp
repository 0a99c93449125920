// Tests of the rollback journal and of the recovery after a crash: schema changes and
// transactions that fail, or whose process dies, at write 1, 2, 3, ... (of the database and of the
// journal) leave the database byte for byte as it was once it is opened again; a journal is never
// played into another database of the same name nor taken from a writer that is still alive; a
// writer that died while another engine had the database open is undone at that engine's next
// write; a database that an interrupted defragmentation left under a backup name gets its name
// back before an empty one can be made.
#include <filesystem>
#include <fstream>

#include "engines/native/lib_nebixdb_defrag.h"
#include "engines/native/lib_nebixdb_journal.h"
#include "foundation/lib_string.h"
#include "native_fault_env.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::Def;
using testutil::NativeDbTest;

class JournalTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
    ASSERT_TRUE(engine_->AddTableDef(Def(u"T", {u"A", u"B"})));
  }
  std::string JournalPath() const { return StringToUtf8(detail::JournalFileName(db_)); }
  bool JournalExists() const { return std::filesystem::exists(JournalPath()); }
  std::vector<String> FieldNames(TDatabaseEngine& e) {
    std::vector<String> names;
    if (const TdbeTableDef* def = e.GetTableDef(u"T")) {
      for (const TdbeTableField& f : def->Fields) names.push_back(f.Name);
    }
    return names;
  }
};

TEST_F(JournalTest, FailingOrDyingAtAnyWriteLeavesTheDatabaseAsItWas) {
  // 60 objects fill slot page 1 and reach into page 2, so the rewrites touch several blocks.
  std::vector<String> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(AddObject(*engine_, u"T", {{u"A", u"a"}, {u"B", u"b"}}));
  ASSERT_TRUE(engine_->SetText(u"P", u"1"));
  engine_->CloseDB();
  engine_.reset();
  const std::vector<uint8_t> pristine = Bytes();
  testutil::FaultEnv env(StringToUtf8(db_));
  env.withJournal = true;

  struct Case {
    const char* name;
    std::function<bool(TDatabaseEngine&)> run;
    std::vector<String> fields;  // after success
    int32_t objects;             // after success
  } cases[] = {
      {"FieldInsert",
       [](TDatabaseEngine& e) { return e.FieldInsert(u"T", u"N", 1); },
       {u"N", u"A", u"B"},
       60},
      {"FieldDelete", [](TDatabaseEngine& e) { return e.FieldDelete(u"T", u"A"); }, {u"B"}, 60},
      {"FieldRename", [](TDatabaseEngine& e) { return e.FieldRename(u"T", u"A", u"Z"); }, {u"Z", u"B"}, 60},
      {"TableRename", [](TDatabaseEngine& e) { return e.TableRename(u"T", u"U"); }, {}, 0},
      {"TableZip", [](TDatabaseEngine& e) { return e.TableZip(u"T"); }, {u"A", u"B"}, 0},
      {"ObjectsUpdate",
       [](TDatabaseEngine& e) {
         TdbeFieldBuffer buffer;
         buffer.AddText(u"B", u"neu");
         return e.ObjectsUpdate(u"T", u"", &buffer);
       },
       {u"A", u"B"},
       60},
      {"Transaction",
       [&](TDatabaseEngine& e) {
         e.TransBegin();
         bool ok = e.ObjectDelete(ids[3]) && e.SetText(u"P", u"2");
         for (int i = 0; ok && i < 5; ++i) ok = !AddObject(e, u"T", {{u"A", u"x"}}).empty();
         TdbeFieldBuffer buffer;
         buffer.AddText(u"A", u"geändert");
         ok = ok && e.ObjectUpdate(ids[50], &buffer);
         return e.TransEnd(ok) && ok;
       },
       {u"A", u"B"},
       64},
  };
  for (const Case& c : cases) {
    for (const bool die : {false, true}) {
      int faults = 0;
      for (int64_t failAt = 1;; ++failAt) {
        const std::string at =
            std::string(c.name) + (die ? " dying" : " failing") + " at write " + std::to_string(failAt);
        Patch(0, pristine);
        std::filesystem::resize_file(StringToUtf8(db_), pristine.size());
        bool ok = false;
        {
          testutil::ScopedFaultEnv scoped(&env);
          ASSERT_TRUE(OpenDatabase(db_, engine_)) << at;
          env.dieAtFault = die;
          env.Arm(failAt);
          ok = c.run(*engine_);
          // A dead process ends nothing: the engine goes without closing the database.
          if (die) engine_.reset();
        }
        const bool reached = env.writes >= failAt;
        env.Arm(0);
        if (!die) {
          EXPECT_EQ(ok, !reached) << at;
          EXPECT_FALSE(JournalExists()) << at;
          if (!ok) {
            EXPECT_TRUE(Bytes() == pristine) << at;
          }
          engine_->CloseDB();
          engine_.reset();
        }
        ASSERT_TRUE(OpenDatabase(db_, engine_)) << at;
        EXPECT_FALSE(JournalExists()) << at;
        if (reached) {
          ++faults;
          EXPECT_TRUE(Bytes() == pristine) << at;
          EXPECT_EQ(FieldNames(*engine_), (std::vector<String>{u"A", u"B"})) << at;
          EXPECT_EQ(engine_->ObjectCount(u"T", u"[B] = \"b\""), 60) << at;
          EXPECT_EQ(engine_->GetText(u"P", u""), u"1") << at;
        } else {
          EXPECT_TRUE(ok) << at;
          EXPECT_EQ(FieldNames(*engine_), c.fields) << at;
          EXPECT_EQ(engine_->ObjectCount(u"T", u""), c.objects) << at;
        }
        engine_->CloseDB();
        engine_.reset();
        if (!reached) break;
      }
      EXPECT_GE(faults, 2) << c.name;
    }
  }
}

TEST_F(JournalTest, AJournalIsNeverPlayedIntoAnotherDatabaseOfTheSameName) {
  AddObject(*engine_, u"T", {{u"A", u"a"}});
  ASSERT_TRUE(engine_->TransBegin());
  ASSERT_TRUE(engine_->FieldAppend(u"T", u"C"));
  ASSERT_TRUE(JournalExists());
  const std::string saved = PathUtf8("saved-journal");
  std::filesystem::copy_file(JournalPath(), saved);
  engine_.reset();  // dies inside the transaction

  // The database is made again: its old journal goes with it, and one put back is not applied.
  ASSERT_EQ(CreateDatabase(db_), 0);
  EXPECT_FALSE(JournalExists());
  const std::vector<uint8_t> fresh = Bytes();
  std::filesystem::copy_file(saved, JournalPath());
  ASSERT_TRUE(OpenDatabase(db_, engine_));
  EXPECT_FALSE(JournalExists());
  EXPECT_TRUE(Bytes() == fresh);
  EXPECT_EQ(engine_->GetTableDef(u"T"), nullptr);
}

// A journal cut short by a crash (empty, part of the magic, bytes not yet on the disk) is removed
// at the next opening so the database can be written; any other file under the journal's name is
// another database's and stays, and the database is not made again beside it.
TEST_F(JournalTest, OnlyAJournalOfOursIsRemoved) {
  struct Case {
    std::string content;
    bool ours;
  };
  const Case cases[] = {
      {"", true},
      {"NEBI", true},
      {std::string("NEBIXJNL\x01\0\0\0", 12), true},
      {std::string(168, '\0'), true},
      {"SQLite format 3" + std::string(1, '\0') + std::string(100, 'x'), false},
      {std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(600, '\0'), false},
  };
  engine_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    std::ofstream(JournalPath(), std::ios::binary) << c.content;
    ASSERT_TRUE(OpenDatabase(db_, engine_));
    EXPECT_EQ(JournalExists(), !c.ours);
    engine_.reset();
    EXPECT_EQ(CreateDatabase(db_) == 0, c.ours);
    EXPECT_EQ(JournalExists(), !c.ours);
    if (!c.ours) {
      std::ifstream in(JournalPath(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
      std::filesystem::remove(JournalPath());
    }
  }
}

TEST_F(JournalTest, TheJournalIsAsPrivateAsTheDatabase) {
  namespace fs = std::filesystem;
  fs::permissions(StringToUtf8(db_), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(engine_->TransBegin());
  AddObject(*engine_, u"T", {{u"A", u"a"}});
  ASSERT_TRUE(JournalExists());
  EXPECT_EQ(fs::status(JournalPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(engine_->TransEnd(true));
  EXPECT_FALSE(JournalExists());
}

TEST_F(JournalTest, OnlyTheJournalOfADeadWriterIsPlayedBack) {
  const String kept = AddObject(*engine_, u"T", {{u"A", u"a"}});
  std::unique_ptr<TDatabaseEngine> other;
  ASSERT_TRUE(OpenDatabase(db_, other));

  // A live writer keeps its journal while another engine opens the database.
  ASSERT_TRUE(engine_->TransBegin());
  ASSERT_TRUE(engine_->FieldAppend(u"T", u"C"));
  std::unique_ptr<TDatabaseEngine> third;
  ASSERT_TRUE(OpenDatabase(db_, third));
  EXPECT_TRUE(JournalExists());
  third->CloseDB();

  // The writer dies; the other engine undoes its transaction when it next takes the write lock.
  engine_.reset();
  EXPECT_TRUE(JournalExists());
  TdbeFieldBuffer buffer;
  buffer.AddText(u"B", u"b");
  ASSERT_TRUE(other->ObjectUpdate(kept, &buffer));
  EXPECT_FALSE(JournalExists());
  other->CloseDB();
  ASSERT_TRUE(OpenDatabase(db_, engine_));
  EXPECT_EQ(FieldNames(*engine_), (std::vector<String>{u"A", u"B"}));
  auto object = Load(*engine_, kept);
  EXPECT_EQ(object->GetText(u"A", u""), u"a");
  EXPECT_EQ(object->GetText(u"B", u""), u"b");
}

TEST_F(JournalTest, AnInterruptedDefragmentationGivesTheDatabaseItsNameBack) {
  const String id = AddObject(*engine_, u"T", {{u"A", u"a"}});
  engine_->CloseDB();
  engine_.reset();
  const std::vector<uint8_t> before = Bytes();
  const std::string database = StringToUtf8(db_);
  const std::string backup = database + ".739000-739000.5-7";

  struct Case {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"open", [&] { ASSERT_TRUE(OpenDatabase(db_, engine_)); }},
      // Creating the name again does not make an empty database beside the backup.
      {"create", [&] { EXPECT_NE(CreateDatabase(db_), 0); }},
  };
  for (const Case& c : cases) {
    // The state that a crash between the two moves of the former defragmentation left: the old
    // file under a backup name and the finished copy, nothing under the database's name.
    std::filesystem::rename(database, backup);
    std::filesystem::copy_file(backup, database + ".temp", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(database + ".12") << "not a backup";  // no unique id
    c.act();
    EXPECT_TRUE(Bytes() == before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(backup)) << c.name;
    if (engine_) engine_->CloseDB();
    engine_.reset();
    ASSERT_TRUE(OpenDatabase(db_, engine_)) << c.name;
    EXPECT_TRUE(engine_->ObjectExists(id)) << c.name;
    engine_->CloseDB();
    engine_.reset();
  }
  // A name that exists is left alone, backup or not.
  std::filesystem::copy_file(database, backup);
  EXPECT_FALSE(RecoverDefragLeftovers(db_));
  EXPECT_TRUE(std::filesystem::exists(backup));
}

}  // namespace
}  // namespace nebix::native
