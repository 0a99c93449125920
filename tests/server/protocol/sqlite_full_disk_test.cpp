// SQLite writes on a disk that fills: the server runs with its root folder and its temporary folder
// on a small tmpfs of its own, so the disk really fills while several connections stay open. Needs
// root (mount); skipped otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/lib_string.h"
#include "platform/env.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/protocol/small_disk.h"

namespace nebix::testing {
namespace {

namespace fs = std::filesystem;

class SqliteFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = disk_.Mount("velmora-sqlfull");
    if (!why.empty()) GTEST_SKIP() << why;
    server_ = disk_.StartServer();
    ASSERT_TRUE(server_);
    db_ = UniqueDbName("vollsql", ".nebixdbx");
    for (int i = 0; i < 4; ++i) clients_.push_back(OpenClient(*server_, db_, i == 0));
    ASSERT_EQ(clients_[0]->AddTable(u"Note", {{u"Text", 51}}), u"0");
  }
  void TearDown() override {
    clients_.clear();
    server_.reset();
  }

  // Every connection creates l_Each small objects, all at once; how many were answered 0.
  int CreateOnEveryConnection(int l_Each) {
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (auto& client : clients_) {
      threads.emplace_back([&, c = client.get()] {
        for (int i = 0; i < l_Each; ++i) {
          if (c->Update(u"CREATE", u"Note", String(), {{u"text", u"klein"}}).Value() == u"0") ++written;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return written.load();
  }
  // A batch of two creates on the first connection; its answer.
  String CreateInABatch() {
    auto one = clients_[0]->UpdateDocument(u"CREATE", u"Note", String(), {{u"text", u"eins"}});
    auto two = clients_[0]->UpdateDocument(u"CREATE", u"Note", String(), {{u"text", u"zwei"}});
    return server_->PostBatch({one.get(), two.get()}).Value();
  }
  String Count(const TClient& l_Client) {
    return l_Client.Send(u"objectcount", {{u"types", u"Note"}}).Result(u"objectcount");
  }

  TSmallDisk disk_;
  std::unique_ptr<TServerHarness> server_;
  String db_;
  std::vector<std::unique_ptr<TClient>> clients_;
};

// Once a commit failed for want of room, no write is answered as written while the disk is full;
// the failed ones are not served. Once room is back, the next write of any connection is written,
// without the database being opened again, and nothing answered 0 is lost when it is. The log
// names the cause once, says once that the database was opened again, and once that writing works
// again, when a write really reached the disk.
TEST_F(SqliteFullDiskTest, AFullDiskStopsWritesUntilRoomIsBack) {
  // Room that the test gives back later.
  const std::string filler = disk_.Path() + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(1 << 20, 'f');
  int created = 0;
  bool full = false;
  for (int i = 0; i < 10000 && !full; ++i) {
    if (clients_[0]->Update(u"CREATE", u"Note", String(), {{u"text", String(4000, u'x')}}).Value() == u"0") {
      ++created;
    } else {
      full = true;
    }
  }
  ASSERT_TRUE(full) << "the disk never filled";
  // What the failed commit's cut gave back is taken too, so that not even a small write fits.
  const std::string rest = disk_.Path() + "/rest";
  {
    std::ofstream out(rest, std::ios::binary);
    const std::string block(4096, 'r');
    for (int i = 0; i < 4096 && out.write(block.data(), block.size()) && out.flush(); ++i) {
    }
  }

  EXPECT_EQ(CreateOnEveryConnection(10), 0) << "while the disk is full";
  EXPECT_NE(CreateInABatch(), u"0");
  EXPECT_EQ(Count(*clients_[0]), IntToStrSafe(created));
  fs::remove(filler);
  fs::remove(rest);
  EXPECT_EQ(CreateOnEveryConnection(10), 40) << "room is back, the database still open";
  EXPECT_EQ(CreateInABatch(), u"0");
  EXPECT_EQ(Count(*clients_[0]), IntToStrSafe(created + 42));

  for (auto& client : clients_) EXPECT_EQ(client->Send(u"closedatabase").Value(), u"0");
  clients_.clear();
  clients_.push_back(OpenClient(*server_, db_, false));
  EXPECT_EQ(Count(*clients_[0]), IntToStrSafe(created + 42));

  ASSERT_TRUE(server_->Terminate());
  const std::string head = "Datenbank " + StringToUtf8(db_) + ": ";
  EXPECT_EQ(server_->LogCount(head + "Schreiben fehlgeschlagen: " + platform::SystemErrorText(ENOSPC)), 1u)
      << server_->ProgramLog();
  EXPECT_EQ(server_->LogCount(head + "nach einem Schreibfehler wieder geöffnet."), 1u)
      << server_->ProgramLog();
  EXPECT_EQ(server_->LogCount(head + "Schreiben gelingt wieder."), 1u) << server_->ProgramLog();
  EXPECT_EQ(server_->LogCount(head), 3u) << server_->ProgramLog();
}

// A batch transaction whose commit the full disk stops answers -1005, as every write the disk
// fails does, and lists its transaction as not written; none of it is there. Once room is back the
// same batch is written.
TEST_F(SqliteFullDiskTest, ACommitStoppedByAFullDiskAnswersTheDiskFailure) {
  // The disk filled to its last block by a file of the test's own.
  const std::string filler = disk_.Path() + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  auto transaction = [&](const String& l_Prefix) {
    std::vector<std::unique_ptr<TXML>> docs;
    docs.push_back(clients_[0]->Command(u"begintransaction"));
    for (int i = 0; i < 40; ++i)
      docs.push_back(clients_[0]->UpdateDocument(u"CREATE", u"Note", l_Prefix + IntToStrSafe(i),
                                                 {{u"text", String(4000, u'x')}}));
    docs.push_back(clients_[0]->Command(u"endtransaction"));
    std::vector<TXML*> batch;
    for (const auto& doc : docs) batch.push_back(doc.get());
    return server_->PostBatch(batch);
  };
  const THarnessReply full = transaction(u"full");
  EXPECT_EQ(full.Value(), u"-1005");
  EXPECT_EQ(full.Result(u"transactions"), u"4");
  EXPECT_EQ(Count(*clients_[0]), u"0");
  fs::remove(filler);
  const THarnessReply room = transaction(u"room");
  EXPECT_EQ(room.Value(), u"0");
  EXPECT_EQ(room.Result(u"transactions"), u"0");
  EXPECT_EQ(Count(*clients_[0]), u"40");
}

}  // namespace
}  // namespace nebix::testing
