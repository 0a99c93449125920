// Power-loss tests of the native engine: after every write answered as done (a new database, a
// table, creates, edits, deletes, values, writes whose sync the writer makes after the write
// lock) the power fails and everything unsynced is dropped; the database then opens with all of
// it. A transaction cut at any moment, right after writes that were not yet synced, plays back
// to a database whose objects are whole.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_string.h"
#include "native_power_loss_fixture.h"
#include "native_test_util.h"
#include "platform/power_loss_env.h"

namespace nebix::native {
namespace {

using testutil::Def;
using testutil::NativeDbTest;

using PowerLossTest = testutil::PowerLossDbTest;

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
         TWriteDuty duty(e);
         if (!duty.Held()) return false;
         for (int i = 0; i < 2; ++i) ids.push_back(AddObject(e, u"T", {{u"A", u"später"}}));
         return duty.Sync();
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
      // Creates whose writers have not synced yet (their answers wait for the duty's sync).
      auto duty = std::make_unique<TWriteDuty>(*engine_);
      ASSERT_TRUE(duty->Held());
      for (int i = 0; i < 5; ++i) ASSERT_FALSE(AddObject(*engine_, u"T", {{u"A", u"neu"}}).empty());
      duty->Release();
      env.StopAfter(cut);
      engine_->TransBegin();
      TdbeFieldBuffer buffer;
      buffer.AddText(u"A", u"x");
      bool ok = engine_->ObjectUpdate(old[0], &buffer) && !AddObject(*engine_, u"T", {{u"A", u"t"}}).empty();
      ok = engine_->TransEnd(ok) && ok;
      stopped = env.Stopped();
      duty.reset();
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

// The duty to sync goes with the object that holds the write lock, not with a level of the lock:
// a transaction begun under it and ended after it leaves every later write to sync itself.
TEST_F(PowerLossTest, WritesAfterATransactionThatOutlivedItsHolderAreSynced) {
  testing::PowerLossEnv env(Data());
  testing::ScopedPowerLossEnv scoped(&env);
  CreateWithTable(env);
  {
    TWriteDuty duty(*engine_);
    ASSERT_TRUE(duty.Held());
    ASSERT_TRUE(engine_->TransBegin());
    EXPECT_TRUE(duty.Sync());
  }
  ASSERT_TRUE(engine_->TransEnd(true));
  ASSERT_TRUE(engine_->SetText(u"P", u"1"));
  EXPECT_EQ(env.Unsynced(), std::vector<std::string>());
  const String id = AddObject(*engine_, u"T", {{u"A", u"neu"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(env.Unsynced(), std::vector<std::string>());
  LosePower(env);
  EXPECT_EQ(engine_->GetText(u"P", u""), u"1");
  EXPECT_EQ(TextOf(*engine_, id), u"neu");
}

// A create cut by a power loss at any moment, on a file system that may write a new name before
// the file's content, leaves under the database's name the whole database or nothing: never a
// file that blocks the name without being a database.
TEST_F(PowerLossTest, ACreateCutAtAnyMomentLeavesTheWholeDatabaseOrNoFile) {
  for (int64_t cut = 0;; ++cut) {
    const std::string at = "cut after change " + std::to_string(cut);
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::create_directory(dir_ / "data");
    testing::PowerLossEnv env(Data());
    testing::ScopedPowerLossEnv scoped(&env);
    env.StopAfter(cut);
    const int32_t made = CreateDatabase(db_);
    const bool stopped = env.Stopped();
    env.PowerLossKeepingNames();
    if (!stopped) {
      EXPECT_EQ(made, 0) << at;
    }
    if (std::filesystem::exists(StringToUtf8(db_))) {
      EXPECT_TRUE(OpenDatabase(db_, engine_)) << at;
      engine_.reset();
    } else {
      EXPECT_TRUE(stopped) << at;
    }
    // A second create of the name works whatever the first left.
    EXPECT_EQ(CreateDatabase(db_), 0) << at;
    ASSERT_TRUE(OpenDatabase(db_, engine_)) << at;
    engine_.reset();
    if (!stopped) break;
    ASSERT_LT(cut, 1000);
  }
}

// A disk that fails. A sync that fails fails every write it covered, not only the writer that ran
// it (the pages it could not write are dropped, so a second sync would answer true for them);
// those writes are given back, and nothing is answered as written until the file is opened again:
// the next write lock does so once a sync of a new handle succeeds, and until then every write
// fails. A write that finds the disk full fails and is not served either.
TEST_F(PowerLossTest, AFailedSyncFailsEveryWriteItCoveredUntilTheFileIsOpenedAgain) {
  testing::PowerLossEnv env(Data());
  testing::ScopedPowerLossEnv scoped(&env);
  CreateWithTable(env);
  const String kept = AddObject(*engine_, u"T", {{u"A", u"alt"}});
  ASSERT_FALSE(kept.empty());

  // Three writers whose writes one sync covers; it fails.
  std::vector<String> lost;
  auto duty = std::make_unique<TWriteDuty>(*engine_);
  ASSERT_TRUE(duty->Held());
  for (int i = 0; i < 3; ++i) lost.push_back(AddObject(*engine_, u"T", {{u"A", u"neu"}}));
  ASSERT_TRUE(engine_->SetText(u"P", u"1"));
  env.FailSync(0);
  EXPECT_FALSE(duty->Sync());
  duty.reset();
  EXPECT_EQ(env.FailedSyncs(), 1);
  // The other writers of that sync learn it too, and so does every later writer while the disk
  // still fails.
  EXPECT_FALSE(engine_->SyncWrites());
  env.FailSyncsFrom(0);
  EXPECT_TRUE(AddObject(*engine_, u"T", {{u"A", u"später"}}).empty());
  EXPECT_FALSE(engine_->SetText(u"Q", u"1"));
  // What was answered as failed is not served; what was answered as written is.
  for (const String& id : lost) EXPECT_FALSE(engine_->ObjectExists(id)) << StringToUtf8(id);
  EXPECT_EQ(engine_->GetText(u"P", u""), u"");
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 1);
  EXPECT_EQ(TextOf(*engine_, kept), u"alt");

  // The disk works: the next write opens the file again, in place, and is answered as written.
  env.DiskWorks();
  const String recovered = AddObject(*engine_, u"T", {{u"A", u"gleich"}});
  ASSERT_FALSE(recovered.empty());
  for (const String& id : lost) EXPECT_FALSE(engine_->ObjectExists(id)) << StringToUtf8(id);
  EXPECT_EQ(engine_->GetText(u"P", u""), u"");

  // Opened again, the database takes writes, and they last.
  engine_.reset();
  ASSERT_TRUE(OpenDatabase(db_, engine_));
  for (const String& id : lost) EXPECT_FALSE(engine_->ObjectExists(id)) << StringToUtf8(id);
  const String later = AddObject(*engine_, u"T", {{u"A", u"wieder"}});
  ASSERT_FALSE(later.empty());
  LosePower(env);
  EXPECT_EQ(TextOf(*engine_, kept), u"alt");
  EXPECT_EQ(TextOf(*engine_, recovered), u"gleich");
  EXPECT_EQ(TextOf(*engine_, later), u"wieder");
  EXPECT_EQ(Broken(*engine_), std::vector<String>());
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 3);

  // A disk that fails from some point on: a create fails whole at every one of its writes.
  for (int64_t write = 0;; ++write) {
    env.FailWritesFrom(write);
    const String id = AddObject(*engine_, u"T", {{u"A", u"voll"}});
    env.DiskWorks();
    if (!id.empty()) break;
    EXPECT_EQ(engine_->ObjectCount(u"T", u""), 3) << "full from write " << write;
    ASSERT_LT(write, 100);
  }
  env.FailSyncsFrom(0);
  EXPECT_TRUE(AddObject(*engine_, u"T", {{u"A", u"x"}}).empty());
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 4);
}

// A commit is answered as done only once every sync it makes has succeeded: the removal of its
// rollback journal too (or, when its folder cannot be synced, the emptying of the removed journal),
// for a journal that a power loss brought back would undo the transaction. A commit answered as
// failed leaves the database taking no write until its file is opened again, which the next write
// does once the disk works: that write lasts, after a commit as after a rollback.
TEST_F(PowerLossTest, ACommitWhoseSyncFailsIsNotAnsweredAsDone) {
  String old;
  {
    CreateAndOpen();
    ASSERT_TRUE(engine_->AddTableDef(Def(u"T", {u"A"})));
    old = AddObject(*engine_, u"T", {{u"A", u"alt"}});
    ASSERT_FALSE(old.empty());
    engine_->CloseDB();
    engine_.reset();
  }
  const std::filesystem::path saved = dir_ / "saved";
  std::filesystem::copy(dir_ / "data", saved);
  // The end of a transaction that is given back removes its journal as a commit does: a journal
  // that comes back after a power loss must not undo a later write either.
  for (int64_t failing = 0, commit = 1; commit >= 0; ++failing) {
    const std::string at =
        "sync " + std::to_string(failing) + " of the " + (commit ? "commit" : "rollback") + " fails";
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::copy(saved, dir_ / "data");
    testing::PowerLossEnv env(Data());
    testing::ScopedPowerLossEnv scoped(&env);
    ASSERT_TRUE(OpenDatabase(db_, engine_)) << at;
    ASSERT_TRUE(engine_->TransBegin()) << at;
    SetA(*engine_, old, u"neu");
    env.FailSync(failing);
    const bool ended = engine_->TransEnd(commit != 0);
    const bool committed = ended && commit != 0;
    const bool failed = env.FailedSyncs() > 0;
    env.DiskWorks();
    const String later = AddObject(*engine_, u"T", {{u"A", u"später"}});
    EXPECT_FALSE(later.empty()) << at;
    engine_.reset();
    env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(db_, engine_)) << at;
    if (committed) {
      EXPECT_EQ(TextOf(*engine_, old), u"neu") << at;
    }
    if (!commit) {
      EXPECT_EQ(TextOf(*engine_, old), u"alt") << at;
    }
    if (!later.empty()) {
      EXPECT_EQ(TextOf(*engine_, later), u"später") << at;
    }
    EXPECT_EQ(Broken(*engine_), std::vector<String>()) << at;
    engine_->CloseDB();
    engine_.reset();
    if (!failed) {
      EXPECT_TRUE(ended) << at;
      failing = -1;
      --commit;
    }
    ASSERT_LT(failing, 100);
  }
}

// A new table whose commit failed at any of its syncs: once the disk works, the next write opens
// the file again and reads the definitions from it, so that the engine knows the tables the file
// holds (as another engine opened on it does) and a table it does not hold can be added again.
TEST_F(PowerLossTest, ATableWhoseCommitFailedIsKnownAsTheFileHoldsItOnceTheDiskWorks) {
  testing::PowerLossEnv env(Data());
  testing::ScopedPowerLossEnv scoped(&env);
  CreateWithTable(env);
  for (int64_t failing = 0;; ++failing) {
    const std::string at = "sync " + std::to_string(failing) + " fails";
    const String name = u"S" + IntToStrSafe(failing);
    const int64_t failedBefore = env.FailedSyncs();
    env.FailSync(failing);
    const bool added = engine_->AddTableDef(Def(name, {u"B"}));
    const bool failed = env.FailedSyncs() > failedBefore;
    env.DiskWorks();
    EXPECT_FALSE(AddObject(*engine_, u"T", {{u"A", u"danach"}}).empty()) << at;
    std::unique_ptr<TDatabaseEngine> other;
    ASSERT_TRUE(OpenDatabase(db_, other)) << at;
    const bool held = other->GetTableDef(name) != nullptr;
    other->CloseDB();
    other.reset();
    EXPECT_EQ(engine_->GetTableDef(name) != nullptr, held) << at;
    if (added) {
      EXPECT_TRUE(held) << at;
    }
    if (!held) {
      EXPECT_TRUE(engine_->AddTableDef(Def(name, {u"B"}))) << at;
      EXPECT_FALSE(AddObject(*engine_, name, {{u"B", u"neu"}}).empty()) << at;
    }
    if (!failed) break;
    ASSERT_LT(failing, 100);
  }
  EXPECT_EQ(Broken(*engine_), std::vector<String>());
  // The engine's files belong to the test's Env: they close before it goes.
  engine_->CloseDB();
  engine_.reset();
}

// A duty's sync waits for its own writes only: a write that a good sync covered is answered as
// written (and stays) though a later writer's sync failed before the duty asked.
TEST_F(PowerLossTest, AWriteAGoodSyncCoveredIsAnsweredAsWrittenThoughALaterSyncFailed) {
  testing::PowerLossEnv env(Data());
  testing::ScopedPowerLossEnv scoped(&env);
  CreateWithTable(env);
  TWriteDuty first(*engine_);
  const String kept = AddObject(*engine_, u"T", {{u"A", u"eins"}});
  ASSERT_FALSE(kept.empty());
  first.Release();
  ASSERT_TRUE(engine_->SyncWrites());
  TWriteDuty second(*engine_);
  const String lost = AddObject(*engine_, u"T", {{u"A", u"zwei"}});
  ASSERT_FALSE(lost.empty());
  env.FailSync(0);
  EXPECT_FALSE(second.Sync());
  EXPECT_TRUE(first.Sync());
  EXPECT_TRUE(engine_->ObjectExists(kept));
  EXPECT_FALSE(engine_->ObjectExists(lost));
  LosePower(env);
  EXPECT_EQ(TextOf(*engine_, kept), u"eins");
}

// Writers that sync at once, as the server's turns do: each writes under the write lock, then
// syncs outside it, sharing the sync under way or the next. Whatever the order, every write
// answered as written outlasts a power loss, no write answered as failed is served (one that a
// good sync covered before another failed is answered as written), and a write made after a
// writer learnt of the failure is answered as written only in a file opened again since, where it
// lasts as well.
TEST_F(PowerLossTest, WritersSharingSyncsEachLearnWhetherTheirWritesLast) {
  constexpr int kWriters = 8;
  constexpr int kEach = 12;
  struct Case {
    const char* name;
    int64_t fail_sync;  // the sync (counted from the first create) that fails; -1 none
  } cases[] = {{"every sync works", -1}, {"a shared sync fails", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::create_directory(dir_ / "data");
    testing::PowerLossEnv env(Data());
    testing::ScopedPowerLossEnv scoped(&env);
    CreateWithTable(env);
    if (c.fail_sync >= 0) env.FailSync(c.fail_sync);
    std::mutex turn;  // the server's exclusive database lock
    std::vector<std::vector<std::pair<String, bool>>> answers(kWriters);
    {
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < kEach; ++i) {
            std::unique_ptr<TWriteDuty> duty;
            String id;
            {
              std::lock_guard<std::mutex> guard(turn);
              duty = std::make_unique<TWriteDuty>(*engine_);
              id = AddObject(*engine_, u"T", {{u"A", u"w" + IntToStrSafe(w)}});
              duty->Release();
            }
            const bool durable = duty->Sync() && !id.empty();
            answers[w].emplace_back(id, durable);
          }
        });
      }
      for (std::thread& t : writers) t.join();
    }
    int written = 0;
    int failed = 0;
    int given_back = 0;
    for (int w = 0; w < kWriters; ++w) {
      for (const auto& [id, durable] : answers[w]) {
        if (durable) {
          ++written;
        } else {
          ++failed;
          if (!id.empty()) {
            ++given_back;
            EXPECT_FALSE(engine_->ObjectExists(id)) << StringToUtf8(id);
          }
        }
      }
    }
    EXPECT_EQ(failed > 0, c.fail_sync >= 0);
    LosePower(env);
    for (int w = 0; w < kWriters; ++w) {
      for (const auto& [id, durable] : answers[w]) {
        if (durable) {
          EXPECT_EQ(TextOf(*engine_, id), u"w" + IntToStrSafe(w)) << StringToUtf8(id);
        }
      }
    }
    EXPECT_EQ(Broken(*engine_), std::vector<String>());
    // What the disk holds of writes answered as failed is unknown (a good sync may have taken a
    // page that a later write had changed): they may come back whole, never torn.
    EXPECT_GE(engine_->ObjectCount(u"T", u""), written);
    EXPECT_LE(engine_->ObjectCount(u"T", u""), written + given_back);
  }
}

// A failed sync gives back what its writes overwrote as the file held it then, also where another
// engine wrote there in between: the write that engine answered as written stays.
TEST_F(PowerLossTest, AFailedSyncGivesBackNoWriteOfAnotherEngine) {
  testing::PowerLossEnv env(Data());
  testing::ScopedPowerLossEnv scoped(&env);
  CreateWithTable(env);
  const String id = AddObject(*engine_, u"T", {{u"A", u"eins"}});
  ASSERT_FALSE(id.empty());
  // Rewritten in place by this engine, then by another one.
  SetA(*engine_, id, u"zwei");
  std::unique_ptr<TDatabaseEngine> other;
  ASSERT_TRUE(OpenDatabase(db_, other));
  SetA(*other, id, u"drei");
  other.reset();
  // This engine rewrites it again; the sync fails.
  auto duty = std::make_unique<TWriteDuty>(*engine_);
  ASSERT_TRUE(duty->Held());
  SetA(*engine_, id, u"vier");
  env.FailSync(0);
  EXPECT_FALSE(duty->Sync());
  duty.reset();
  engine_.reset();
  ASSERT_TRUE(OpenDatabase(db_, engine_));
  EXPECT_EQ(TextOf(*engine_, id), u"drei");
  LosePower(env);
  EXPECT_EQ(TextOf(*engine_, id), u"drei");
  EXPECT_EQ(Broken(*engine_), std::vector<String>());
}

// A file whose first sync waits at its start until the test opens the gate.
class TGatedFile final : public platform::File {
 public:
  explicit TGatedFile(std::unique_ptr<platform::File> l_Inner) : inner_(std::move(l_Inner)) {}
  bool ReadAt(uint64_t o, void* b, size_t n, size_t* g) override { return inner_->ReadAt(o, b, n, g); }
  bool WriteAt(uint64_t o, const void* b, size_t n) override { return inner_->WriteAt(o, b, n); }
  bool GetSize(uint64_t* s) override { return inner_->GetSize(s); }
  bool Truncate(uint64_t s) override { return inner_->Truncate(s); }
  bool LockRange(uint64_t o, uint64_t l, bool e) override { return inner_->LockRange(o, l, e); }
  bool UnlockRange(uint64_t o, uint64_t l) override { return inner_->UnlockRange(o, l); }
  bool Sync() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (++syncs_ == 1) cv_.wait(lock, [&] { return open_; });
    }
    return inner_->Sync();
  }
  int Syncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<platform::File> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int syncs_ = 0;
  bool open_ = false;
};

// A sync of its own (a commit's) never runs beside a shared one of the same file: Linux reports a
// failed write to one sync of a descriptor only, so the other one would answer its writes as
// written though the failure gave them back.
TEST_F(PowerLossTest, AnOwnSyncWaitsForTheSharedOneUnderWay) {
  testing::PowerLossEnv env(Data());
  testing::ScopedPowerLossEnv scoped(&env);
  platform::OpenOptions options;
  options.create = platform::FileCreate::kCreateOrTruncate;
  auto gated = std::make_unique<TGatedFile>(env.OpenFile(detail::PathOf(db_), options));
  TGatedFile& gate = *gated;
  detail::TrackedFile tracked(std::move(gated));
  const char kBytes[] = "eins";
  ASSERT_TRUE(tracked.WriteAt(0, kBytes, sizeof kBytes));
  std::atomic<int> shared{-1};
  std::atomic<int> own{-1};
  std::thread first([&] { shared = tracked.SyncWritten() ? 1 : 0; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (gate.Syncs() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(gate.Syncs(), 1) << "the shared sync did not start";
  // The next sync that reaches the disk fails.
  env.FailSync(0);
  std::thread second([&] { own = tracked.Sync() ? 1 : 0; });
  while (gate.Syncs() < 2 && tracked.Waiting() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool beside = gate.Syncs() >= 2;
  gate.Open();
  first.join();
  second.join();
  EXPECT_FALSE(beside) << "the own sync ran beside the shared one";
  EXPECT_EQ(shared.load(), 0) << "the shared sync's writes were answered as written";
  EXPECT_EQ(own.load(), 0);
  EXPECT_TRUE(tracked.SyncFailed());
}

}  // namespace
}  // namespace nebix::native
