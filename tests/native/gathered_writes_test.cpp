// The writes of a duty (a batch, a turn of grouped writes) reach the native database file together
// when the duty ends, in a few large writes: while it holds the write lock they are read back from
// memory, a write that fails on the way leaves the file as it was before the duty and fails every
// write of it, and a power loss at any moment of the duty leaves whole objects. A transaction keeps
// its writes the same way until it ends: one that fails anywhere undoes all of it, never a part.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/native/lib_nebixdb_internal.h"
#include "engines/native/lib_nebixdb_journal.h"
#include "foundation/lib_string.h"
#include "native_power_loss_fixture.h"
#include "native_test_util.h"
#include "platform/power_loss_env.h"

namespace nebix::native {
namespace {

class NativeGatheredWritesTest : public testutil::PowerLossDbTest {
 protected:
  // A database with table T and one object in it (its first slot page allocated), all durable.
  void Prepare(testing::PowerLossEnv& l_Env) {
    CreateWithTable(l_Env);
    kept_ = AddObject(*engine_, u"T", {{u"A", u"alt"}});
    ASSERT_FALSE(kept_.empty());
  }
  // Creates that fill the rest of the first slot page and go on into a new one.
  std::vector<String> Creates(const String& l_Text) {
    std::vector<String> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(AddObject(*engine_, u"T", {{u"A", l_Text + IntToStrSafe(i)}}));
    return ids;
  }

  // The creates in a duty; l_BeforeEnd runs just before the duty ends. Whether it synced.
  bool DutyOfCreates(std::vector<String>& l_Ids, const std::function<void()>& l_BeforeEnd) {
    TWriteDuty duty(*engine_);
    EXPECT_TRUE(duty.Held());
    l_Ids = Creates(u"neu");
    l_BeforeEnd();
    return duty.Sync();
  }

  // The test's file layer, installed for the rest of the test: it outlives the engine, which the
  // fixture closes only after the test (its files still call the layer).
  testing::PowerLossEnv& UseEnv() {
    env_ = std::make_unique<testing::PowerLossEnv>(Data());
    scoped_ = std::make_unique<testing::ScopedPowerLossEnv>(env_.get());
    return *env_;
  }

  String kept_;
  std::unique_ptr<testing::PowerLossEnv> env_;
  std::unique_ptr<testing::ScopedPowerLossEnv> scoped_;
};

TEST_F(NativeGatheredWritesTest, ADutysWritesAreReadBackAndReachTheFileTogether) {
  testing::PowerLossEnv& env = UseEnv();
  Prepare(env);
  const int64_t length = FileLength();
  const int64_t changes = env.Changes();

  auto duty = std::make_unique<TWriteDuty>(*engine_);
  ASSERT_TRUE(duty->Held());
  const std::vector<String> ids = Creates(u"neu");
  SetA(*engine_, ids[3], u"neu!");  // in place, over a record of the same duty
  // Nothing has reached the file yet; the engine reads what it wrote.
  EXPECT_EQ(env.Changes(), changes);
  EXPECT_EQ(FileLength(), length);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_FALSE(ids[i].empty());
    EXPECT_EQ(TextOf(*engine_, ids[i]), i == 3 ? u"neu!" : u"neu" + IntToStrSafe(static_cast<int32_t>(i)));
  }
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 61);

  ASSERT_TRUE(duty->Sync());
  // The records with the new slot page in one write, the first page's slot items in another, the
  // root page in a third, then the sync: not two writes per object.
  EXPECT_LE(env.Changes() - changes, 4);
  duty.reset();
  LosePower(env);
  EXPECT_EQ(Broken(*engine_), std::vector<String>());
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 61);
  EXPECT_EQ(TextOf(*engine_, ids[3]), u"neu!");
  EXPECT_EQ(TextOf(*engine_, ids[59]), u"neu59");
}

// One write of the duty's end fails: the duty answers false and the file is as it was before the
// duty. The database goes on taking writes once the disk does: after a failed append (a full disk)
// at once, after a failed write in place (whose bytes are given back as after a failed sync) in its
// file opened again by the next write.
TEST_F(NativeGatheredWritesTest, AWriteThatFailsAtADutysEndLeavesTheFileAsBeforeTheDuty) {
  testing::PowerLossEnv& env = UseEnv();
  Prepare(env);
  for (int64_t write = 0;; ++write) {
    const std::string at = "write " + std::to_string(write) + " fails";
    const std::vector<uint8_t> before = Bytes();
    std::vector<String> ids;
    const bool synced = DutyOfCreates(ids, [&] { env.FailWrite(write); });
    env.DiskWorks();
    if (synced) break;
    EXPECT_EQ(Bytes(), before) << at;
    for (const String& id : ids) EXPECT_FALSE(engine_->ObjectExists(id)) << at;
    EXPECT_EQ(engine_->ObjectCount(u"T", u""), 1) << at;
    const String later = AddObject(*engine_, u"T", {{u"A", u"danach"}});
    ASSERT_FALSE(later.empty()) << at;
    EXPECT_EQ(TextOf(*engine_, later), u"danach") << at;
    ASSERT_TRUE(engine_->ObjectDelete(later));
    ASSERT_LT(write, 20);
  }
  LosePower(env);
  EXPECT_EQ(Broken(*engine_), std::vector<String>());
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 61);
  EXPECT_EQ(TextOf(*engine_, kept_), u"alt");
}

// After a failed write at a duty's end, the next duty's writes go out as they come, each failing
// alone on a disk that stays full; once one succeeds, duties gather again.
TEST_F(NativeGatheredWritesTest, AfterAFailedWriteDutiesWriteAsTheyComeUntilOneSucceeds) {
  testing::PowerLossEnv& env = UseEnv();
  Prepare(env);
  std::vector<String> ids;
  EXPECT_FALSE(DutyOfCreates(ids, [&] { env.FailWrite(0); }));
  env.DiskWorks();
  struct Case {
    const char* name;
    bool gathers;
  } cases[] = {{"right after the failure", false}, {"after a write that succeeded", true}};
  for (const Case& c : cases) {
    TWriteDuty duty(*engine_);
    ASSERT_TRUE(duty.Held());
    const int64_t changes = env.Changes();
    ASSERT_FALSE(AddObject(*engine_, u"T", {{u"A", u"neu"}}).empty()) << c.name;
    EXPECT_EQ(env.Changes() == changes, c.gathers) << c.name;
    EXPECT_TRUE(duty.Sync()) << c.name;
  }
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 3);
}

TEST_F(NativeGatheredWritesTest, APowerLossAtAnyMomentOfADutysEndLeavesWholeObjects) {
  testing::PowerLossEnv& env = UseEnv();
  Prepare(env);
  LosePower(env);
  for (int64_t cut = 0;; ++cut) {
    const std::string at = "cut after change " + std::to_string(cut);
    const int64_t count = engine_->ObjectCount(u"T", u"");
    std::vector<String> ids;
    const bool synced = DutyOfCreates(ids, [&] { env.StopAfter(cut); });
    const bool stopped = env.Stopped();
    env.StopAfter(-1);
    LosePower(env);
    EXPECT_EQ(Broken(*engine_), std::vector<String>()) << at;
    EXPECT_EQ(TextOf(*engine_, kept_), u"alt") << at;
    if (synced) {
      for (const String& id : ids) EXPECT_NE(TextOf(*engine_, id), u"(none)") << at;
    } else {
      // Nothing of the duty was answered as written, and nothing of it is there.
      EXPECT_EQ(engine_->ObjectCount(u"T", u""), count) << at;
    }
    if (!stopped) {
      EXPECT_TRUE(synced) << at;
      break;
    }
    ASSERT_LT(cut, 40);
  }
}

// A transaction of creates and an edit reads its writes back meanwhile. A rollback leaves the file
// as it was; a commit writes them in a handful of writes, not two per object, and keeps them
// through a power loss.
TEST_F(NativeGatheredWritesTest, ATransactionsWritesReachTheFileTogetherAtItsEnd) {
  testing::PowerLossEnv& env = UseEnv();
  Prepare(env);
  for (const bool commit : {false, true}) {
    const char* at = commit ? "commit" : "rollback";
    const std::vector<uint8_t> before = Bytes();
    const int64_t changes = env.Changes();
    ASSERT_TRUE(engine_->TransBegin());
    const std::vector<String> ids = Creates(u"neu");
    SetA(*engine_, kept_, u"neu!");
    for (const String& id : ids) EXPECT_NE(TextOf(*engine_, id), u"(none)") << at;
    EXPECT_EQ(engine_->ObjectCount(u"T", u""), 61) << at;
    EXPECT_TRUE(engine_->TransEnd(commit)) << at;
    if (!commit) {
      EXPECT_EQ(Bytes(), before) << at;
      EXPECT_EQ(engine_->ObjectCount(u"T", u""), 1) << at;
      continue;
    }
    // The journal (made, written, synced, removed), the file's syncs and a few writes of it.
    EXPECT_LE(env.Changes() - changes, 20);
    LosePower(env);
    EXPECT_EQ(Broken(*engine_), std::vector<String>());
    EXPECT_EQ(engine_->ObjectCount(u"T", u""), 61);
    EXPECT_EQ(TextOf(*engine_, kept_), u"neu!");
    EXPECT_EQ(TextOf(*engine_, ids[59]), u"neu59");
  }
}

// A transaction whose write 0, 1, 2, ... fails (also while it keeps more than fits in memory, and
// at its end): it does not commit, the file and the engine are as before it, no journal stays,
// and the database takes writes again at once.
TEST_F(NativeGatheredWritesTest, AWriteThatFailsAnywhereInATransactionUndoesAllOfIt) {
  testing::PowerLossEnv& env = UseEnv();
  Prepare(env);
  const String longText(20000, u'x');  // 60 objects are more than the engine keeps
  const std::string journal = StringToUtf8(detail::JournalFileName(db_));
  std::vector<String> ids;
  for (int64_t write = 0;; ++write) {
    const std::string at = "write " + std::to_string(write) + " fails";
    const std::vector<uint8_t> before = Bytes();
    ASSERT_TRUE(engine_->TransBegin());
    env.FailWrite(write);
    ids = Creates(longText);
    bool ok = std::find(ids.begin(), ids.end(), String()) == ids.end();
    TdbeFieldBuffer edit;
    edit.AddText(u"A", u"neu!");
    ok = engine_->ObjectUpdate(kept_, &edit) && ok;
    const bool committed = engine_->TransEnd(ok) && ok;
    env.DiskWorks();
    if (committed) break;
    EXPECT_EQ(Bytes(), before) << at;
    EXPECT_FALSE(std::filesystem::exists(journal)) << at;
    for (const String& id : ids) EXPECT_FALSE(!id.empty() && engine_->ObjectExists(id)) << at;
    EXPECT_EQ(engine_->ObjectCount(u"T", u""), 1) << at;
    EXPECT_EQ(TextOf(*engine_, kept_), u"alt") << at;
    const String later = AddObject(*engine_, u"T", {{u"A", u"danach"}});
    ASSERT_FALSE(later.empty()) << at;
    ASSERT_TRUE(engine_->ObjectDelete(later));
    ASSERT_LT(write, 60);
  }
  LosePower(env);
  EXPECT_EQ(Broken(*engine_), std::vector<String>());
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 61);
  EXPECT_EQ(TextOf(*engine_, kept_), u"neu!");
  EXPECT_EQ(TextOf(*engine_, ids[59]), longText + u"59");
}

// A transaction inside a duty (a batch that begins one) keeps only its own writes: when its commit
// fails, the duty's writes before it stay and are answered as written.
TEST_F(NativeGatheredWritesTest, ATransactionInsideADutyFailingLeavesTheDutysOwnWrites) {
  testing::PowerLossEnv& env = UseEnv();
  Prepare(env);
  TWriteDuty duty(*engine_);
  ASSERT_TRUE(duty.Held());
  const String first = AddObject(*engine_, u"T", {{u"A", u"vorher"}});
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(engine_->TransBegin());
  const std::vector<String> ids = Creates(u"neu");
  env.FailWrite(0);
  EXPECT_FALSE(engine_->TransEnd(true));
  env.DiskWorks();
  for (const String& id : ids) EXPECT_FALSE(engine_->ObjectExists(id));
  EXPECT_TRUE(duty.Sync());
  LosePower(env);
  EXPECT_EQ(Broken(*engine_), std::vector<String>());
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 2);
  EXPECT_EQ(TextOf(*engine_, first), u"vorher");
}

// Turns of grouped writes inside a transaction (its requests) leave their writes to the commit:
// they neither write nor sync the file, and the commit makes them durable.
TEST_F(NativeGatheredWritesTest, TurnsInsideATransactionLeaveTheirWritesToTheCommit) {
  testing::PowerLossEnv& env = UseEnv();
  Prepare(env);
  ASSERT_TRUE(engine_->TransBegin());
  // The first write saves the slot page it changes in the journal.
  ASSERT_FALSE(AddObject(*engine_, u"T", {{u"A", u"erst"}}).empty());
  std::vector<String> ids;
  for (int turn = 0; turn < 3; ++turn) {
    const int64_t changes = env.Changes();
    TWriteDuty duty(*engine_);
    ASSERT_TRUE(duty.Held());
    ids.push_back(AddObject(*engine_, u"T", {{u"A", u"Zug" + IntToStrSafe(turn)}}));
    EXPECT_TRUE(duty.Sync());
    EXPECT_EQ(env.Changes(), changes) << turn;
  }
  ASSERT_TRUE(engine_->TransEnd(true));
  LosePower(env);
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 5);
  EXPECT_EQ(TextOf(*engine_, ids[2]), u"Zug2");
}

}  // namespace
}  // namespace nebix::native
