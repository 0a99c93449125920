// Writes through the protocol on a disk that fails, and the duty to sync as the server hands it
// out: the server runs in this process with a test file layer under its localdb folder that
// remembers what a power loss would keep and can make a sync fail (tests/platform/power_loss_env.h),
// and SQLite's files behind a file layer of SQLite's own that can do the same
// (tests/sqlite/sqlite_sync_watch.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "platform/operator_log.h"
#include "platform/power_loss_env.h"
#include "server/protocol/objects_protocol_util.h"
#include "sqlite/sqlite_sync_watch.h"

namespace nebix::testing {
namespace {

class FailedSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite writes its files past the Env: a file layer of SQLite's own watches them.
    SyncWatch::Get().Install();
    ASSERT_TRUE(server_.Start());
    db_ = UniqueDbName("failedsync", Extension());
    auto create = TServerHarness::Command(u"createdatabase", {{u"filename", db_}});
    ASSERT_EQ(server_.Post(*create).Value(), u"0");
    // Installed before the database opens, so that its file is reached through the layer.
    env_ = std::make_unique<PowerLossEnv>(server_.LocalDbFolder());
    scoped_ = std::make_unique<ScopedPowerLossEnv>(env_.get());
  }
  void TearDown() override {
    clients_.clear();
    server_.Stop();
    scoped_.reset();
  }
  // l_Count connections on the database (opening it); the first adds table T when l_AddTable.
  void Connect(size_t l_Count, bool l_AddTable = true) {
    for (size_t i = 0; i < l_Count; ++i) clients_.push_back(OpenClient(server_, db_, false));
    if (l_AddTable) {
      ASSERT_EQ(clients_[0]->AddTable(u"T", {{u"A", kVarTypeVarchar}}), u"0");
    }
  }
  void Disconnect() {
    for (auto& client : clients_) EXPECT_EQ(client->Send(u"closedatabase").Value(), u"0");
    clients_.clear();
  }
  String Exists(const String& l_ID) { return clients_[0]->Send(u"objectexists", {{u"id", l_ID}}).Value(); }
  // A batch of creates of the given ids on the first connection; its answer.
  String PostCreates(const std::vector<String>& l_IDs) {
    std::vector<std::unique_ptr<TXML>> creates;
    std::vector<TXML*> batch;
    for (const String& id : l_IDs) {
      creates.push_back(clients_[0]->UpdateDocument(u"CREATE", u"T", id, {{u"A", u"neu"}}));
      batch.push_back(creates.back().get());
    }
    return server_.PostBatch(batch).Value();
  }
  // The ids of table T as the sqlite3 program reads them after a crash at this moment: the SQLite
  // file and its WAL as they are now (a killed program's writes stay with the system), copied
  // while the database is open, so that the copy's WAL is taken in as after a crash.
  std::string SqliteIdsAfterCrash() {
    const std::string from = server_.LocalDbFolder() + "/" + StringToUtf8(db_);
    const std::string copy = server_.BaseFolder() + "/crash.nebixdbx";
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      std::filesystem::remove(copy + suffix, ec);
      if (std::filesystem::exists(from + suffix))
        std::filesystem::copy_file(from + suffix, copy + suffix, ec);
    }
    return Sqlite3On(copy, "SELECT OBJECTID FROM T ORDER BY OBJECTID");
  }
  // The database's kind, by its extension.
  virtual std::string Extension() const { return ".nebix"; }
  bool Sqlite() const { return Extension() == ".nebixdbx"; }
  // The next sync of the database's files fails.
  void FailNextSync() {
    if (Sqlite()) {
      SyncWatch::Get().failSyncs = 1;
    } else {
      env_->FailSync(0);
    }
  }
  // Whether exactly the one sync failed that FailNextSync asked for.
  bool OneSyncFailed() {
    return Sqlite() ? SyncWatch::Get().failSyncs.load() == 0 : env_->FailedSyncs() == 1;
  }

  TServerHarness server_{THarnessMode::kInProcess};
  String db_;
  std::unique_ptr<PowerLossEnv> env_;
  std::unique_ptr<ScopedPowerLossEnv> scoped_;
  std::vector<std::unique_ptr<TClient>> clients_;
};

class FailedSyncKinds : public FailedSyncTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string Extension() const override { return GetParam(); }
};

// Eight clients create at once on a database of each local kind and the first sync fails. Every
// create it covered fails and is not served. The database opens its files again itself at the next
// write (a second sync through the old ones would answer 0 for pages the first one dropped), so
// that a later create is there as answered, also after a crash. Once the database was opened
// again, the failed ids are created anew.
TEST_P(FailedSyncKinds, AFailedSyncFailsEveryWriteItCovered) {
  Connect(8);
  ASSERT_EQ(clients_[0]->Create(u"T", {{u"A", u"alt"}}, u"kept"), u"kept");
  FailNextSync();
  std::vector<String> values(clients_.size() * 3);
  {
    std::vector<std::thread> writers;
    for (size_t c = 0; c < clients_.size(); ++c) {
      writers.emplace_back([&, c] {
        for (size_t k = 0; k < 3; ++k) {
          const String id = u"k" + IntToStrSafe(static_cast<int64_t>(c * 3 + k));
          values[c * 3 + k] = clients_[c]->Update(u"CREATE", u"T", id, {{u"A", u"neu"}}).Value();
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  EXPECT_TRUE(OneSyncFailed());
  auto id_of = [](size_t l_Index) { return u"k" + IntToStrSafe(static_cast<int64_t>(l_Index)); };
  size_t failed = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == u"-1005") {
      ++failed;
      EXPECT_EQ(Exists(id_of(i)), u"4") << "create " << i;
    } else {
      EXPECT_EQ(values[i], u"0") << "create " << i;
      EXPECT_EQ(Exists(id_of(i)), u"0") << "create " << i;
    }
  }
  EXPECT_GE(failed, 1u);
  EXPECT_EQ(Exists(u"kept"), u"0");
  EXPECT_EQ(clients_[0]->Update(u"CREATE", u"T", u"later", {{u"A", u"neu"}}).Value(), u"0");
  if (Sqlite()) {
    std::set<std::string> written{"kept", "later"};
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i] == u"0") written.insert(StringToUtf8(id_of(i)));
    }
    std::string ids;
    for (const std::string& id : written) ids += (ids.empty() ? "" : "\n") + id;
    EXPECT_EQ(SqliteIdsAfterCrash(), ids);
  }

  Disconnect();
  env_->DiskWorks();
  Connect(1, false);
  EXPECT_EQ(Exists(u"kept"), u"0");
  EXPECT_EQ(Exists(u"later"), u"0");
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] != u"-1005") continue;
    EXPECT_EQ(Exists(id_of(i)), u"4") << "create " << i;
    EXPECT_EQ(clients_[0]->Create(u"T", {{u"A", u"wieder"}}, id_of(i)), id_of(i)) << "create " << i;
  }
}

// Eight clients create at once, so that their writes share turns and syncs, and every third create
// names an id that exists. Those fail alone: every other create is answered 0 and is there, also
// after a power loss (SQLite's files lie past the layer that rebuilds one).
TEST_P(FailedSyncKinds, AWriteThatFailsAmongSharedOnesFailsAlone) {
  Connect(8);
  ASSERT_EQ(clients_[0]->Create(u"T", {{u"A", u"alt"}}, u"kept"), u"kept");
  constexpr size_t kPerClient = 9;
  std::vector<String> values(clients_.size() * kPerClient);
  auto id_of = [](size_t l_Index) { return u"n" + IntToStrSafe(static_cast<int64_t>(l_Index)); };
  {
    std::vector<std::thread> writers;
    for (size_t c = 0; c < clients_.size(); ++c) {
      writers.emplace_back([&, c] {
        for (size_t k = 0; k < kPerClient; ++k) {
          const size_t i = c * kPerClient + k;
          values[i] =
              clients_[c]->Update(u"CREATE", u"T", k % 3 == 1 ? u"kept" : id_of(i), {{u"A", u"neu"}}).Value();
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  auto check = [&] {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i % kPerClient % 3 == 1) {
        EXPECT_EQ(values[i], u"") << "create " << i;
        EXPECT_EQ(Exists(id_of(i)), u"4") << "create " << i;
      } else {
        EXPECT_EQ(values[i], u"0") << "create " << i;
        EXPECT_EQ(Exists(id_of(i)), u"0") << "create " << i;
      }
    }
    EXPECT_EQ(clients_[0]->Send(u"objectcount", {{u"types", u"T"}}).Result(u"objectcount"),
              IntToStrSafe(static_cast<int64_t>(1 + values.size() * 2 / 3)));
  };
  check();
  if (Sqlite()) return;
  Disconnect();
  env_->PowerLoss();
  Connect(1, false);
  check();
}

// A batch whose sync fails is answered as failed, whether its writes synced under the batch's duty
// or in its transaction's commit; its transaction is never said to be written, nor (a kind without
// transactions, whose failed sync took every change of it back) written in part, and nothing of it
// is served.
TEST_P(FailedSyncKinds, ABatchWhoseSyncFailsIsNotAnsweredAsWritten) {
  Connect(1);
  FailNextSync();
  EXPECT_NE(PostCreates({u"b1", u"b2"}), u"0");
  EXPECT_EQ(Exists(u"b1"), u"4");
  EXPECT_EQ(Exists(u"b2"), u"4");

  Disconnect();
  env_->DiskWorks();
  Connect(1, false);
  auto begin = clients_[0]->Command(u"begintransaction");
  auto three = clients_[0]->UpdateDocument(u"CREATE", u"T", u"b3", {{u"A", u"neu"}});
  auto end = clients_[0]->Command(u"endtransaction");
  FailNextSync();
  const auto reply = server_.PostBatch({begin.get(), three.get(), end.get()});
  EXPECT_NE(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"transactions"), u"4");
  EXPECT_EQ(Exists(u"b3"), u"4");

  // A transaction whose change came alone, ended by a batch of its end alone whose sync fails: the
  // end is not answered as written where the end writes it (a file-folder change was written alone).
  const bool nas = Extension() == ".nebixnas";
  env_->DiskWorks();
  clients_[0]->Send(u"begintransaction");
  ASSERT_EQ(clients_[0]->Update(u"CREATE", u"T", u"b4", {{u"A", u"neu"}}).Value(), u"0");
  FailNextSync();
  const auto ended = server_.PostBatch({end.get()});
  EXPECT_EQ(ended.Value(), nas ? u"0" : u"-1005");
  EXPECT_EQ(ended.Result(u"transactions"), nas ? u"0" : u"4");
  EXPECT_EQ(Exists(u"b4"), nas ? u"0" : u"4");
  env_->DiskWorks();
  SyncWatch::Get().failSyncs = 0;
}

// A "begintransaction" whose batch is answered as failed has opened nothing, and one answered 0 has
// opened its transaction: another connection's begin in a batch fails only then. Tried on
// a database whose last write failed, with a batch whose own sync fails and on a full disk.
TEST_P(FailedSyncKinds, ABeginAnsweredAsFailedOpensNothing) {
  Connect(2);
  auto post = [&](TClient& l_Client, std::vector<const char16_t*> l_Words) {
    std::vector<std::unique_ptr<TXML>> docs;
    std::vector<TXML*> batch;
    for (const char16_t* word : l_Words) {
      docs.push_back(String(word) == u"create"
                         ? l_Client.UpdateDocument(u"CREATE", u"T", u"", {{u"A", u"neu"}})
                         : l_Client.Command(word));
      batch.push_back(docs.back().get());
    }
    return server_.PostBatch(batch);
  };
  const struct {
    const char* name;
    std::function<void()> fail;
    std::vector<const char16_t*> batch;
  } cases[] = {
      {"a begin alone after a failed write",
       [&] {
         FailNextSync();
         EXPECT_EQ(clients_[0]->Update(u"CREATE", u"T", u"lost", {{u"A", u"neu"}}).Value(), u"-1005");
       },
       {u"begintransaction"}},
      {"a begin and a create whose sync fails", [&] { FailNextSync(); }, {u"begintransaction", u"create"}},
      {"a begin and a create on a full disk",
       [&] { env_->FailWritesFrom(0); },
       {u"begintransaction", u"create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    const String value = post(*clients_[0], c.batch).Value();
    // Another connection's begin fails at once while the transaction is open, in a batch that the
    // first connection leads (so that it does not wait for that transaction).
    auto read = clients_[0]->Command(u"objectexists", {{u"id", u"lost"}});
    auto begin = clients_[1]->Command(u"begintransaction");
    auto end = clients_[1]->Command(u"endtransaction");
    const bool open = server_.PostBatch({read.get(), begin.get(), end.get()}).Result(u"transactions") == u"4";
    EXPECT_EQ(open, value == u"0") << "begin answered " << StringToUtf8(value);
    if (open) post(*clients_[0], {u"endtransaction"});
    env_->DiskWorks();
    SyncWatch::Get().failSyncs = 0;
    Disconnect();
    Connect(2, false);
  }
}

// Every write that the disk fails answers the failure value that doc/protocol.md gives it (-1005,
// "folder.addfile" 1), whatever way it came: alone, queued while a batch held the database, or
// right after a transaction whose commit failed; on a full disk and on one whose syncs fail. None
// of them is there.
class DiskFailureValues : public FailedSyncKinds {};

TEST_P(DiskFailureValues, EveryWriteTheDiskFailsAnswersItsFailureValue) {
  String folder;
  auto connect = [&](bool l_Create) {
    Connect(2, l_Create);
    folder = clients_[0]->Send(u"folder.connect", {{u"access", u"0"}}).Value();
  };
  const struct {
    const char* name;
    std::function<void()> fail;
  } disks[] = {{"a full disk", [&] { env_->FailWritesFrom(0); }},
               {"failing syncs", [&] { env_->FailSyncsFrom(0); }}};
  // Each sends its write while the disk fails and gives the values answered.
  using TWriteCase = std::function<std::vector<String>(const String& l_ID)>;
  const struct {
    const char* name;
    TWriteCase send;
    std::vector<String> values;
  } writes[] = {
      {"a create",
       [&](const String& l_ID) {
         return std::vector<String>{clients_[0]->Update(u"CREATE", u"T", l_ID, {{u"A", u"neu"}}).Value()};
       },
       {u"-1005"}},
      {"an edit",
       [&](const String& l_ID) {
         return std::vector<String>{clients_[1]->Update(u"EDIT", u"T", u"kept", {{u"A", l_ID}}).Value()};
       },
       {u"-1005"}},
      {"a create queued behind a batch",
       [&](const String& l_ID) {
         std::vector<String> values(2);
         auto one = clients_[0]->UpdateDocument(u"CREATE", u"T", l_ID + u"b1", {{u"A", u"neu"}});
         auto two = clients_[0]->UpdateDocument(u"CREATE", u"T", l_ID + u"b2", {{u"A", u"neu"}});
         std::thread batch([&] { values[0] = server_.PostBatch({one.get(), two.get()}).Value(); });
         values[1] = clients_[1]->Update(u"CREATE", u"T", l_ID, {{u"A", u"neu"}}).Value();
         batch.join();
         return values;
       },
       {u"-1005", u"-1005"}},
      {"a create after a failed commit",
       [&](const String& l_ID) {
         auto begin = clients_[0]->Command(u"begintransaction");
         auto create = clients_[0]->UpdateDocument(u"CREATE", u"T", l_ID + u"t", {{u"A", u"neu"}});
         auto end = clients_[0]->Command(u"endtransaction");
         EXPECT_NE(server_.PostBatch({begin.get(), create.get(), end.get()}).Value(), u"0");
         return std::vector<String>{clients_[0]->Update(u"CREATE", u"T", l_ID, {{u"A", u"neu"}}).Value()};
       },
       {u"-1005"}},
      {"an upload into the folder store",
       [&](const String& l_ID) {
         auto doc = clients_[0]->Command(
             u"folder.addfile",
             {{u"folderconnection", folder}, {u"newfilename", l_ID + u".txt"}, {u"overwrite", u"11"}});
         const std::string local = ::testing::TempDir() + "failed_sync_upload_" + std::to_string(getpid());
         std::ofstream(local, std::ios::binary) << std::string(5000, 'u');
         std::unique_ptr<TXML> reply;
         const bool sent = TransmitDirectFileUpload(doc->AsText(false, true),
                                                    Utf8ToString(Url(server_) + "/nebix.function"),
                                                    Utf8ToString(local), nullptr, reply);
         std::remove(local.c_str());
         return std::vector<String>{sent && reply && reply->GetNode(u"RESULT")
                                        ? reply->ActiveNode->GetText(u"value", u"(none)")
                                        : u"(no reply)"};
       },
       {u"1"}},
  };
  connect(true);
  int n = 0;
  for (const auto& disk : disks) {
    for (const auto& write : writes) {
      SCOPED_TRACE(std::string(disk.name) + ", " + write.name);
      const String id = u"w" + IntToStrSafe(++n);
      ASSERT_EQ(clients_[0]->Create(u"T", {{u"A", u"alt"}}, u"kept"), u"kept");
      disk.fail();
      EXPECT_EQ(write.send(id), write.values);
      env_->DiskWorks();
      // Opened again, so that each case begins on a database that takes writes.
      Disconnect();
      connect(false);
      for (const String& suffix : {u"", u"b1", u"b2", u"t"}) EXPECT_EQ(Exists(id + suffix), u"4");
      EXPECT_EQ(clients_[0]
                    ->Send(u"objectcount", {{u"types", u"T"}, {u"where", u"[A] = \"alt\""}})
                    .Result(u"objectcount"),
                u"1");
      EXPECT_EQ(clients_[0]->Send(u"deleteobject", {{u"id", u"kept"}}).Value(), u"0");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiskFailureValues, ::testing::Values(".nebix", ".nebixnas"),
                         [](const ::testing::TestParamInfo<const char*>& l_Info) {
                           return std::string(l_Info.param + 1);
                         });

INSTANTIATE_TEST_SUITE_P(Kinds, FailedSyncKinds, ::testing::Values(".nebix", ".nebixdbx", ".nebixnas"),
                         [](const ::testing::TestParamInfo<const char*>& l_Info) {
                           return std::string(l_Info.param + 1);
                         });

class FailedSyncFileFolder : public FailedSyncTest {
 protected:
  std::string Extension() const override { return ".nebixnas"; }
};

// File-folder changes of each kind on a failing disk, the change whose own sync fails and a change
// after another write's failed sync, while the disk still fails, alike: answered as failed
// ("deleteobject" -1005, the others their failure value 4), and not there, neither at once nor once
// the power failed and the database was opened again.
TEST_F(FailedSyncFileFolder, AChangeAnsweredAsFailedIsNotThere) {
  Connect(1);
  ASSERT_EQ(clients_[0]->AddTable(u"U", {{u"A", kVarTypeVarchar}}), u"0");
  ASSERT_EQ(clients_[0]->Create(u"T", {{u"A", u"alt"}}, u"kept"), u"kept");
  ASSERT_EQ(clients_[0]->Create(u"U", {{u"A", u"alt"}}, u"other"), u"other");
  auto tables = [&] { return TableStructure(*clients_[0]); };
  const std::string before = tables();
  ASSERT_NE(before.find("name=U;"), std::string::npos) << before;
  auto untouched = [&] {
    return tables() == before && Exists(u"kept") == u"0" && Exists(u"other") == u"0" &&
           clients_[0]->Send(u"objectcount", {{u"types", u"T|U"}}).Result(u"objectcount") == u"2";
  };
  const struct {
    const char16_t* word;
    TAttrs params;
    const char16_t* answer;
  } changes[] = {
      {u"tablecreate", {{u"name", u"Neu"}}, u"4"},
      {u"deleteobject", {{u"id", u"kept"}}, u"-1005"},
      {u"deleteobjects", {{u"types", u"U"}}, u"4"},
      {u"tablezip", {{u"name", u"U"}}, u"4"},
      {u"tablerename", {{u"from", u"U"}, {u"to", u"V"}}, u"4"},
      {u"tabledelete", {{u"name", u"U"}}, u"4"},
  };
  for (const auto& change : changes) {
    for (const bool after_other : {false, true}) {
      SCOPED_TRACE(StringToUtf8(change.word) + (after_other ? " after another write's failed sync" : ""));
      if (after_other) {
        env_->FailSyncsFrom(0);
        EXPECT_EQ(clients_[0]->Update(u"CREATE", u"T", u"lost", {{u"A", u"neu"}}).Value(), u"-1005");
      } else {
        FailNextSync();
      }
      EXPECT_EQ(clients_[0]->Send(change.word, change.params).Value(), change.answer);
      EXPECT_TRUE(after_other || OneSyncFailed());
      EXPECT_TRUE(untouched()) << tables();
      Disconnect();
      env_->DiskWorks();
      env_->PowerLoss();
      Connect(1, false);
      EXPECT_TRUE(untouched()) << tables();
    }
  }
}

// Fails the removal of files and folders whose path holds a text, a given number of times; else the layer
// below.
class FailingRemoveEnv : public platform::EnvWrapper {
 public:
  explicit FailingRemoveEnv(platform::Env* l_Below) : EnvWrapper(l_Below) {}
  bool RemoveFile(const std::string& l_Path) override {
    return Fails(l_Path) ? false : EnvWrapper::RemoveFile(l_Path);
  }
  bool RemoveFolder(const std::string& l_Path) override {
    return Fails(l_Path) ? false : EnvWrapper::RemoveFolder(l_Path);
  }
  bool Fails(const std::string& l_Path) {
    if (l_Path.find(match) == std::string::npos || fails.load() <= 0) return false;
    --fails;
    return true;
  }
  std::string match;
  std::atomic<int> fails{0};
};

// A create whose sync fails once its name is in the folder is answered -1005 and taken back, and
// so is a table made whose folder's sync fails (4); when taking it back fails too, the database
// takes no write until it is taken back: the next write, once the disk works, takes it back first,
// and neither is there, also once the database was opened again.
TEST_F(FailedSyncFileFolder, AChangeWhoseTakingBackFailedIsGoneOnceTheDatabaseWritesAgain) {
  Connect(1);
  FailingRemoveEnv removes(env_.get());
  platform::Env* below = platform::Env::SetDefaultForTesting(&removes);
  // The create's own sync, then its name's: that one fails.
  removes.match = "/u1.obj";
  removes.fails = 1;
  env_->FailSync(1);
  EXPECT_EQ(clients_[0]->Update(u"CREATE", u"T", u"u1", {{u"A", u"neu"}}).Value(), u"-1005");
  EXPECT_EQ(removes.fails.load(), 0);
  env_->DiskWorks();
  EXPECT_EQ(clients_[0]->Update(u"CREATE", u"T", u"u2", {{u"A", u"neu"}}).Value(), u"0");
  EXPECT_EQ(Exists(u"u1"), u"4");
  EXPECT_EQ(Exists(u"u2"), u"0");

  const std::string before = TableStructure(*clients_[0]);
  removes.match = "/Neu.tab";
  removes.fails = 1;
  FailNextSync();
  EXPECT_EQ(clients_[0]->Send(u"tablecreate", {{u"name", u"Neu"}}).Value(), u"4");
  EXPECT_EQ(removes.fails.load(), 0);
  env_->DiskWorks();
  EXPECT_EQ(clients_[0]->Update(u"CREATE", u"T", u"u3", {{u"A", u"neu"}}).Value(), u"0");
  Disconnect();
  Connect(1, false);
  EXPECT_EQ(TableStructure(*clients_[0]), before);
  EXPECT_EQ(Exists(u"u3"), u"0");
  platform::Env::SetDefaultForTesting(below);
}

// Four clients each send a batch of creates (new ids: the server names them) at once to a
// file-folder database, whose files a batch makes durable together, and the machine stops after a
// number of changes, for each number until the batches end before it: whatever the disk's check
// does with a name whose link count is not on disk, every object listed after the power loss has
// its content, and the creates of every batch answered 0 are there.
TEST_F(FailedSyncFileFolder, BatchesOfManyClientsCutByAPowerLossListNoEmptyObject) {
  Connect(4);
  ASSERT_EQ(clients_[0]->Create(u"T", {{u"A", u"alt"}}, u"kept"), u"kept");
  constexpr int64_t kPerBatch = 3;
  auto count = [&](const String& l_Where) {
    return StrToIntDefault(
        clients_[0]->Send(u"objectcount", {{u"types", u"T"}, {u"where", l_Where}}).Result(u"objectcount"),
        -1);
  };
  int64_t answered = 0;  // creates of batches answered 0 so far
  for (const bool keep_names : {false, true}) {
    env_->CheckKeepsUnlinkedNames(keep_names);
    for (int64_t cut = 0;; ++cut) {
      SCOPED_TRACE((keep_names ? "names kept, cut " : "cut ") + std::to_string(cut));
      std::vector<String> values(clients_.size());
      env_->StopAfter(cut);
      {
        std::vector<std::thread> writers;
        for (size_t c = 0; c < clients_.size(); ++c) {
          writers.emplace_back([&, c] {
            std::vector<std::unique_ptr<TXML>> creates;
            std::vector<TXML*> batch;
            for (int64_t k = 0; k < kPerBatch; ++k) {
              creates.push_back(clients_[c]->UpdateDocument(u"CREATE", u"T", u"", {{u"A", u"neu"}}));
              batch.push_back(creates.back().get());
            }
            values[c] = server_.PostBatch(batch).Value();
          });
        }
        for (std::thread& writer : writers) writer.join();
      }
      const bool stopped = env_->Stopped();
      for (const String& value : values) {
        if (value == u"0") answered += kPerBatch;
        if (!stopped) {
          EXPECT_EQ(value, u"0");
        }
      }
      Disconnect();
      env_->StopAfter(-1);
      env_->PowerLoss();
      Connect(4, false);
      EXPECT_EQ(count(u""), count(u"[A] = \"neu\" OR [A] = \"alt\""));
      EXPECT_GE(count(u"[A] = \"neu\""), answered);
      EXPECT_EQ(Exists(u"kept"), u"0");
      if (!stopped) break;
    }
  }
  env_->CheckKeepsUnlinkedNames(false);
}

// A database whose sync, commit or transaction write failed takes writes again as soon as the disk
// works, without being opened again: the next write of any connection, open from before or opened
// since, recovers it while every connection stays open; a write while a sync still fails does not. What was
// answered 0 is there, also after a power loss (a crash for SQLite, whose files lie past the layer that
// rebuilds one); what failed is not. The operator log says so once each time.
TEST_P(FailedSyncKinds, ADatabaseRecoversAtTheNextWriteOnceTheDiskWorks) {
  const std::string line = "Datenbank " + StringToUtf8(db_) + ": nach einem Schreibfehler wieder geöffnet.";
  std::mutex mutex;
  int told = 0;
  const int listener = platform::AddOperatorListener([&](const std::string& l_Text) {
    std::lock_guard<std::mutex> guard(mutex);
    if (l_Text.find(line) != std::string::npos) ++told;
  });
  Connect(2);
  ASSERT_EQ(clients_[0]->Create(u"T", {{u"A", u"alt"}}, u"kept"), u"kept");
  std::vector<String> there{u"kept"};
  std::vector<String> gone;
  // Each case makes the disk fail and sends a write that it fails, then the disk works again. A
  // full disk reaches only the native file through the test's layer.
  const struct {
    const char* name;
    bool native_only;
    std::function<void(const String&)> fail;
  } cases[] = {
      {"a create's sync", false,
       [&](const String& l_ID) {
         FailNextSync();
         EXPECT_EQ(clients_[0]->Update(u"CREATE", u"T", l_ID, {{u"A", u"neu"}}).Value(), u"-1005");
       }},
      {"a transaction's commit", false,
       [&](const String& l_ID) {
         FailNextSync();
         auto begin = clients_[1]->Command(u"begintransaction");
         auto create = clients_[1]->UpdateDocument(u"CREATE", u"T", l_ID, {{u"A", u"neu"}});
         auto end = clients_[1]->Command(u"endtransaction");
         EXPECT_NE(server_.PostBatch({begin.get(), create.get(), end.get()}).Value(), u"0");
       }},
      {"a full disk inside a transaction", true,
       [&](const String& l_ID) {
         env_->FailWritesFrom(2);
         auto begin = clients_[0]->Command(u"begintransaction");
         auto create = clients_[0]->UpdateDocument(u"CREATE", u"T", l_ID, {{u"A", String(3000, u'x')}});
         auto end = clients_[0]->Command(u"endtransaction");
         EXPECT_NE(server_.PostBatch({begin.get(), create.get(), end.get()}).Value(), u"0");
       }},
  };
  int n = 0;
  String last;
  for (const auto& c : cases) {
    if (c.native_only && Extension() != ".nebix") continue;
    SCOPED_TRACE(c.name);
    const String id = u"f" + IntToStrSafe(++n);
    c.fail(id);
    gone.push_back(id);
    // While a sync still fails, the next write cannot recover the database and fails too.
    FailNextSync();
    EXPECT_EQ(clients_[0]->Update(u"CREATE", u"T", id + u"_r", {{u"A", u"neu"}}).Value(), u"-1005");
    if (Sqlite()) {
      EXPECT_TRUE(OneSyncFailed());
    }
    gone.push_back(id + u"_r");
    env_->DiskWorks();
    EXPECT_EQ(Exists(id), u"4");
    // One connection opened now, the others from before: each writes at once.
    clients_.push_back(OpenClient(server_, db_, false));
    for (size_t k = 0; k < clients_.size(); ++k) {
      const String next = id + u"_" + IntToStrSafe(static_cast<int64_t>(k));
      EXPECT_EQ(clients_[k]->Update(u"CREATE", u"T", next, {{u"A", u"neu"}}).Value(), u"0") << "client " << k;
      there.push_back(next);
    }
    EXPECT_EQ(clients_[1]->Update(u"EDIT", u"T", u"kept", {{u"A", id}}).Value(), u"0");
    last = id;
    platform::FlushOperatorLog();
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(told, n);
  }
  platform::RemoveOperatorListener(listener);
  auto check = [&] {
    for (const String& id : there) EXPECT_EQ(Exists(id), u"0") << StringToUtf8(id);
    for (const String& id : gone) EXPECT_EQ(Exists(id), u"4") << StringToUtf8(id);
    // The last edit of "kept" is the one there.
    EXPECT_EQ(clients_[0]
                  ->Send(u"objectcount", {{u"types", u"T"}, {u"where", u"[A] = \"" + last + u"\""}})
                  .Result(u"objectcount"),
              u"1");
  };
  check();
  if (Sqlite()) {
    const std::string ids = "\n" + SqliteIdsAfterCrash() + "\n";
    for (const String& id : there) EXPECT_NE(ids.find("\n" + StringToUtf8(id) + "\n"), std::string::npos);
    for (const String& id : gone) EXPECT_EQ(ids.find("\n" + StringToUtf8(id) + "\n"), std::string::npos);
  }
  Disconnect();
  // SQLite's files lie past the layer that rebuilds a power loss: they are only opened again.
  if (!Sqlite()) env_->PowerLoss();
  Connect(1, false);
  check();
}

// A batch that begins a transaction and a lone "endtransaction" after it: the writes that follow
// are synced before they are answered, as every write outside a batch.
TEST_F(FailedSyncTest, WritesAfterATransactionThatOutlivedItsBatchAreSynced) {
  Connect(1);
  const TClient& client = *clients_[0];
  auto begin = client.Command(u"begintransaction");
  auto create = client.UpdateDocument(u"CREATE", u"T", u"t1", {{u"A", u"neu"}});
  ASSERT_EQ(server_.PostBatch({begin.get(), create.get()}).Value(), u"0");
  client.Send(u"endtransaction");  // answers 4 either way
  EXPECT_EQ(env_->Unsynced(), std::vector<std::string>());
  ASSERT_EQ(client.Send(u"setvalue", {{u"fieldname", u"P"}, {u"value", u"1"}}).Value(), u"0");
  EXPECT_EQ(env_->Unsynced(), std::vector<std::string>());
  ASSERT_EQ(client.Create(u"T", {{u"A", u"neu"}}, u"t2"), u"t2");
  EXPECT_EQ(env_->Unsynced(), std::vector<std::string>());
}

// A native batch's writes reach the file together before its sync: when one of those writes fails
// (a full disk), the whole batch fails and none of its objects is there; the next batch is written.
TEST_F(FailedSyncTest, ABatchWhoseWriteFailsIsNotThere) {
  Connect(1);
  env_->FailWrite(0);
  EXPECT_EQ(PostCreates({u"w1", u"w2"}), u"-1005");
  env_->DiskWorks();
  EXPECT_EQ(Exists(u"w1"), u"4");
  EXPECT_EQ(Exists(u"w2"), u"4");
  EXPECT_EQ(PostCreates({u"w3"}), u"0");
  EXPECT_EQ(Exists(u"w3"), u"0");
}

// A file-folder transaction is listed by what of it stays: 4 when every change of it failed or was
// taken back, 6 only when a change of it is stored and another failed, whatever batch or single
// command carried them and whichever sync of its batch fails.
TEST_F(FailedSyncFileFolder, ATransactionIsListedByWhatOfItStays) {
  Connect(1);
  TClient& client = *clients_[0];
  const String kNone = u"<absent>";  // a batch that ends no transaction lists none
  // Sends a batch of commands, or a single create (one id), while the l_Failing-th sync from now
  // fails (-1: none); its reply.
  auto send = [&](const String& l_Prefix, const std::vector<String>& l_Words, int64_t l_Failing) {
    std::vector<std::unique_ptr<TXML>> docs;
    for (const String& word : l_Words) {
      if (word == u"begin" || word == u"end" || word == u"ping") {
        docs.push_back(client.Command(word == u"begin" ? u"begintransaction"
                                      : word == u"end" ? u"endtransaction"
                                                       : u"ping"));
      } else {
        docs.push_back(client.UpdateDocument(u"CREATE", u"T", l_Prefix + word, {{u"A", u"neu"}}));
      }
    }
    if (l_Failing >= 0) env_->FailSync(l_Failing);
    THarnessReply reply;
    if (l_Words.size() == 1 && l_Words[0][0] == u'o') {
      reply = server_.Post(*docs[0]);
    } else {
      std::vector<TXML*> batch;
      for (const auto& doc : docs) batch.push_back(doc.get());
      reply = server_.PostBatch(batch);
    }
    env_->DiskWorks();
    return reply;
  };
  int n = 0;
  // One batch of two creates in a transaction: whichever of its syncs fails, the end lists 6 only
  // when one of them is stored.
  for (int64_t failing = 0; failing < 6; ++failing) {
    SCOPED_TRACE("sync " + std::to_string(failing) + " of the batch fails");
    const String prefix = u"c" + IntToStrSafe(++n) + u"_";
    const int64_t failed = env_->FailedSyncs();
    const THarnessReply reply = send(prefix, {u"begin", u"o1", u"o2", u"end"}, failing);
    if (env_->FailedSyncs() == failed) break;  // the batch syncs fewer times
    EXPECT_EQ(reply.Value(), u"-1005");
    const bool stored = Exists(prefix + u"o1") == u"0" || Exists(prefix + u"o2") == u"0";
    EXPECT_EQ(reply.Result(u"transactions"), stored ? u"6" : u"4");
    EXPECT_TRUE(failing != 0 || !stored);
  }
  // Transactions over several requests: each step a batch or a single create, with the sync that
  // fails from its start (-1: none) and its answer.
  struct TStep {
    std::vector<String> words;
    int64_t failing;
    String value;
    String transactions;
  };
  const struct {
    const char* name;
    std::vector<TStep> steps;
    std::vector<String> there;
    std::vector<String> gone;
  } cases[] = {
      {"a change written before the batch",
       {{{u"begin", u"o1"}, -1, u"0", kNone}, {{u"o2", u"end"}, 0, u"-1005", u"6"}},
       {u"o1"},
       {u"o2"}},
      {"the only change failed alone",
       {{{u"begin"}, -1, u"0", kNone}, {{u"o1"}, 0, u"-1005", kNone}, {{u"end"}, -1, u"4", u"4"}},
       {},
       {u"o1"}},
      {"one change alone written, one failed",
       {{{u"begin"}, -1, u"0", kNone},
        {{u"o1"}, -1, u"0", kNone},
        {{u"o2"}, 0, u"-1005", kNone},
        {{u"end"}, -1, u"6", u"6"}},
       {u"o1"},
       {u"o2"}},
      {"a change in a batch of its own whose sync failed",
       {{{u"begin"}, -1, u"0", kNone}, {{u"o1", u"ping"}, 0, u"-1005", kNone}, {{u"end"}, -1, u"4", u"4"}},
       {},
       {u"o1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const String prefix = u"c" + IntToStrSafe(++n) + u"_";
    for (const TStep& step : c.steps) {
      const int64_t failed = env_->FailedSyncs();
      const THarnessReply reply = send(prefix, step.words, step.failing);
      EXPECT_EQ(env_->FailedSyncs(), failed + (step.failing >= 0 ? 1 : 0));
      EXPECT_EQ(reply.Value(), step.value);
      EXPECT_EQ(reply.Result(u"transactions"), step.transactions);
    }
    for (const String& id : c.there) EXPECT_EQ(Exists(prefix + id), u"0") << StringToUtf8(id);
    for (const String& id : c.gone) EXPECT_EQ(Exists(prefix + id), u"4") << StringToUtf8(id);
  }
}

// "deletedatabase" whose folder sync fails has removed the file already: its answer says it is
// gone ("True"), a batch holding it is not answered as written, and the operator log names the
// database and says that a power loss may bring it back.
TEST_F(FailedSyncTest, ADeleteWhoseFolderSyncFailsSaysTheFileIsGone) {
  std::mutex mutex;
  std::string log;
  const int listener = platform::AddOperatorListener([&](const std::string& l_Text) {
    std::lock_guard<std::mutex> lock(mutex);
    log += l_Text + "\n";
  });
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "alone");
    const String file = UniqueDbName("gone", ".nebixdbx");
    const String stem = file.substr(0, file.size() - 9);
    ASSERT_EQ(server_.Post(*TServerHarness::Command(u"createdatabase", {{u"filename", file}})).Value(), u"0");
    const int64_t failed = env_->FailedSyncs();
    env_->FailSync(0);
    auto remove = TServerHarness::Command(u"deletedatabase", {{u"filename", stem}});
    auto ping = TServerHarness::Command(u"ping");
    const String answer =
        batch ? server_.PostBatch({ping.get(), remove.get()}).Value() : server_.Post(*remove).Value();
    EXPECT_EQ(env_->FailedSyncs(), failed + 1);
    if (batch) {
      EXPECT_NE(answer, u"0");
    } else {
      EXPECT_EQ(answer, u"True");
    }
    EXPECT_FALSE(std::filesystem::exists(server_.LocalDbFolder() + "/" + StringToUtf8(file)));
    auto exists = TServerHarness::Command(u"databaseexists", {{u"filename", file}});
    EXPECT_EQ(server_.Post(*exists).Value(), u"False");
    platform::FlushOperatorLog();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(log.find(StringToUtf8(file)), std::string::npos) << log;
    log.clear();
    env_->DiskWorks();
  }
  platform::RemoveOperatorListener(listener);
}

// "createdatabase" of a file-folder database whose folder's sync fails (the database folder's in
// localdb, its "Objects" folder's in the database folder) answers -1032, as a create that cannot
// make its file does, and leaves nothing behind: the name is free and is created by the next try.
TEST_F(FailedSyncTest, AFileFolderCreateWhoseFolderSyncFailsAnswersItsFailureValue) {
  auto send = [&](const char16_t* l_Word, const String& l_File) {
    return server_.Post(*TServerHarness::Command(l_Word, {{u"filename", l_File}})).Value();
  };
  for (const int64_t failing : {0, 1}) {
    SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
    const String file = UniqueDbName("made", ".nebixnas");
    const int64_t failed = env_->FailedSyncs();
    env_->FailSync(failing);
    EXPECT_EQ(send(u"createdatabase", file), u"-1032");
    EXPECT_EQ(env_->FailedSyncs(), failed + 1);
    env_->DiskWorks();
    EXPECT_EQ(send(u"databaseexists", file), u"False");
    EXPECT_EQ(send(u"createdatabase", file), u"0");
    EXPECT_EQ(send(u"databaseexists", file), u"True");
  }
}

}  // namespace
}  // namespace nebix::testing
