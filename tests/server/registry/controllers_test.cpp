// Tests of the cloud server's registries: client connections, folder connections and the open
// databases of the localdb folder, on real native databases in a temporary folder, and of the
// server-level opening and closing that combine them, also under many threads.
#include "server/registry/controllers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "platform/power_loss_env.h"
#include "server/protocol/cloud_server.h"

namespace nebix {
namespace {

class ControllersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-controllers-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = Utf8ToString(folder_ + "/");
    db_.SetPath(path_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // A native database file in the folder.
  void MakeDatabase(const String& l_Name) { ASSERT_EQ(db_.CreateDB(l_Name), 0) << StringToUtf8(l_Name); }
  void WriteFile(const std::string& l_Name, const std::string& l_Content) {
    std::ofstream(folder_ + "/" + l_Name, std::ios::binary) << l_Content;
  }
  bool FileExists(const std::string& l_Name) { return std::filesystem::exists(folder_ + "/" + l_Name); }

  std::string folder_;
  String path_;
  TLocalDBController db_;
};

TEST_F(ControllersTest, ClientsOfOneDatabaseShareItsHandleAndAreCountedByUser) {
  MakeDatabase(u"shared.nebix");
  int32_t h1 = -1, h2 = -1, h3 = -1;
  ASSERT_TRUE(db_.OpenDB(u"shared.nebix", h1));
  // Another letter case names the same open database; another extension names another file.
  ASSERT_TRUE(db_.OpenDB(u"SHARED.nebix", h2));
  EXPECT_FALSE(db_.OpenDB(u"shared.other", h3));
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(db_.DBOpenCount(), 1);
  EXPECT_TRUE(db_.IsOpen(u"Shared.NEBIX"));
  EXPECT_FALSE(db_.IsOpen(u"shared.nebixdbx"));

  TUserConnectionController users;
  int32_t c1 = -1, c2 = -1, c3 = -1;
  users.OpenConnection(u"anna", u"pc1", u"/c", h1, true, c1);
  users.OpenConnection(u" ANNA", u"Pc1 ", u"/c", h1, false, c2);
  EXPECT_EQ(users.ConnectionCount(), 2);
  EXPECT_EQ(users.UserCount(), 1);
  EXPECT_EQ(users.ConcurrentUserCount(), 1);
  users.OpenConnection(u"anna", u"pc2", u"/c", h1, true, c3);
  EXPECT_EQ(users.UserCount(), 2);
  EXPECT_EQ(users.ConcurrentUserCount(), 2);
  EXPECT_EQ(users.GetDbHandle(c2), h1);
}

TEST_F(ControllersTest, ClosedIdsNoLongerResolve) {
  TUserConnectionController users;
  int32_t c[4];
  for (int i = 0; i < 3; ++i) users.OpenConnection(u"u", u"d", u"/p", 10 + i, true, c[i]);
  TUserConnection first;
  ASSERT_TRUE(users.GetConnection(c[0], first));
  const int32_t version = users.StateVersion.load();

  users.CloseConnection(c[0]);
  EXPECT_EQ(users.StateVersion.load(), version + 1);
  EXPECT_FALSE(users.IsValid(c[0]));
  EXPECT_EQ(users.GetDbHandle(c[0]), -1);
  EXPECT_EQ(users.GetConnectionHandle(first.ConnectionID), -1);
  TUserConnection closed;
  users.GetConnection(c[0], closed);
  EXPECT_TRUE(closed.ConnectionID.empty());
  EXPECT_EQ(closed.ClientFilePath, u"/p");  // kept after closing
  EXPECT_EQ(closed.State, 0);
  EXPECT_EQ(closed.Login, 0);

  EXPECT_TRUE(users.IsValid(c[1]));
  EXPECT_EQ(users.GetDbHandle(c[2]), 12);
  users.OpenConnection(u"u", u"d", u"/q", 10, true, c[3]);
  EXPECT_EQ(c[3], 0);  // the closed record, with a new id
  EXPECT_EQ(users.ConnectionCount(), 3);
  TUserConnection reused;
  users.GetConnection(c[3], reused);
  EXPECT_NE(reused.ConnectionID, first.ConnectionID);
  EXPECT_EQ(reused.ClientFilePath, u"/q");
  EXPECT_EQ(users.GetConnectionHandle(first.ConnectionID), -1);

  // Outside the array nothing changes.
  EXPECT_FALSE(users.CloseConnection(99));
  EXPECT_FALSE(users.CloseConnection(-1));
  EXPECT_EQ(users.GetConnectionHandle(u""), -1);
}

TEST_F(ControllersTest, ClosedRecordsAreReusedOnlyOnceNothingHoldsTheirIndex) {
  TUserConnectionController users;
  int32_t c[3];
  for (int i = 0; i < 3; ++i) users.OpenConnection(u"u", u"d", u"/p", 0, true, c[i]);
  TUserConnection second;
  users.GetConnection(c[1], second);
  int32_t next = -1;
  {
    // A command holds the second connection when it is closed: its index stays its own.
    TConnectionHandle held = users.GetConnectionHandle(second.ConnectionID);
    ASSERT_EQ(held, c[1]);
    users.CloseConnection(c[1]);
    users.OpenConnection(u"v", u"d", u"/p", 0, true, next);
    EXPECT_EQ(next, 3);
    EXPECT_EQ(users.GetDbHandle(held), -1);  // the held index finds the closed record
    TConnectionHandle moved = std::move(held);
    EXPECT_EQ(moved, c[1]);
    EXPECT_EQ(held, -1);
  }
  // Once let go, it is reused, unless the caller names it as still referenced.
  users.CloseConnection(next);
  users.OpenConnection(u"w", u"d", u"/p", 0, true, next, [&](int32_t l_Index) { return l_Index == c[1]; });
  EXPECT_EQ(next, 3);
  users.OpenConnection(u"x", u"d", u"/p", 0, true, next);
  EXPECT_EQ(next, c[1]);
  EXPECT_EQ(users.Count(), 4);

  // Opening and closing for a long time keeps one record per connection open at once.
  const int32_t open_now = users.ConnectionCount();
  for (int i = 0; i < 2000; ++i) {
    int32_t a = -1, b = -1;
    users.OpenConnection(u"a", u"d", u"/p", 0, true, a);
    users.OpenConnection(u"b", u"d", u"/p", 0, true, b);
    users.CloseConnection(a);
    users.CloseConnection(b);
  }
  EXPECT_EQ(users.Count(), open_now + 2);
  EXPECT_EQ(users.ConnectionCount(), open_now);
}

TEST_F(ControllersTest, ClientTextsAreKeptCut) {
  TUserConnectionController users;
  const String big(1 << 20, u'x');
  String surrogate(kClientTextMaxLength - 1, u'y');
  surrogate += u"\U0001F600tail";  // the pair would be cut in two
  int32_t c = -1;
  users.OpenConnection(big, surrogate, big + u"/path", 0, true, c);
  TUserConnection record;
  users.GetConnection(c, record);
  EXPECT_EQ(record.UserName, big.substr(0, kClientTextMaxLength));
  EXPECT_EQ(record.DeviceName, surrogate.substr(0, kClientTextMaxLength - 1));
  EXPECT_EQ(record.ClientFilePath.size(), kClientTextMaxLength);
  EXPECT_EQ(CapClientText(u"kurz"), u"kurz");
}

TEST_F(ControllersTest, ConnectionIdsAreExactCaseTokensWithARandomPart) {
  TUserConnectionController users;
  int32_t a = -1, b = -1;
  users.OpenConnection(u"u", u"d", u"", 0, true, a);
  users.OpenConnection(u"u", u"d", u"", 0, true, b);
  TUserConnection ra, rb;
  users.GetConnection(a, ra);
  users.GetConnection(b, rb);
  EXPECT_NE(ra.ConnectionID, rb.ConnectionID);
  EXPECT_EQ(users.GetConnectionHandle(ra.ConnectionID), a);
  EXPECT_EQ(users.GetConnectionHandle(UpperCase(ra.ConnectionID)), -1);
  // The dash form: unique id parts, then 32 hexadecimal digits of randomness.
  const String id = ra.ConnectionID;
  const size_t last = id.rfind(u'-');
  ASSERT_NE(last, String::npos);
  const String random = id.substr(last + 1);
  EXPECT_EQ(random.size(), 32u);
  EXPECT_EQ(random.find_first_not_of(u"0123456789abcdef"), String::npos);
  EXPECT_NE(random, rb.ConnectionID.substr(rb.ConnectionID.rfind(u'-') + 1));
  EXPECT_GE(std::count(id.begin(), id.end(), u'-'), 3);
}

TEST_F(ControllersTest, FolderConnectionsFreeTheirStoreOnceAndReuseTheLowestClosedRecord) {
  TFolderConnectionController folders;
  int frees = 0;
  auto store = std::shared_ptr<front::TdbeFolders>(static_cast<front::TdbeFolders*>(nullptr),
                                                   [&frees](front::TdbeFolders*) { ++frees; });
  int32_t f0 = -1, f1 = -1, f2 = -1;
  folders.OpenConnection(7, f0);
  folders.OpenConnection(8, f1);
  ASSERT_TRUE(folders.SetFolder(f0, store, nullptr));
  store.reset();
  EXPECT_EQ(folders.GetDbConnection(f0), 7);

  const int32_t version = folders.StateVersion.load();
  folders.CloseConnection(f0);
  folders.CloseConnection(f0);
  EXPECT_EQ(folders.StateVersion.load(), version + 2);
  EXPECT_EQ(frees, 1);
  EXPECT_FALSE(folders.IsValid(f0));
  EXPECT_EQ(folders.GetDbConnection(f0), -1);

  folders.OpenConnection(9, f2);
  EXPECT_EQ(f2, f0);
  EXPECT_TRUE(folders.IsValid(f1));
  // A store a command still holds goes when the command lets go.
  auto held = std::shared_ptr<front::TdbeFolders>(static_cast<front::TdbeFolders*>(nullptr),
                                                  [&frees](front::TdbeFolders*) { ++frees; });
  folders.SetFolder(f1, held, nullptr);
  std::shared_ptr<front::TdbeFolders> in_use;
  ASSERT_TRUE(folders.GetFolder(f1, in_use));
  held.reset();
  folders.CloseConnection(f1);
  EXPECT_EQ(frees, 1);
  in_use.reset();
  EXPECT_EQ(frees, 2);
}

TEST_F(ControllersTest, CreateRefusesAnExistingFileWithoutCountingAChange) {
  WriteFile("taken.nebix", "keep me");
  const int32_t version = db_.StateVersion.load();
  EXPECT_EQ(db_.CreateDB(u"taken.nebix"), -1039);
  EXPECT_EQ(db_.StateVersion.load(), version);
  std::ifstream in(folder_ + "/taken.nebix");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

  EXPECT_EQ(db_.CreateDB(u"fresh.nebix"), 0);
  EXPECT_EQ(db_.StateVersion.load(), version + 1);
  EXPECT_TRUE(FileExists("fresh.nebix"));
}

TEST_F(ControllersTest, AFailedOpeningLeavesNoRecord) {
  int32_t handle = -1;
  const int32_t version = db_.StateVersion.load();
  EXPECT_FALSE(db_.OpenDB(u"missing.nebix", handle));
  EXPECT_EQ(handle, 0);
  EXPECT_FALSE(db_.IsValid(0));
  EXPECT_EQ(db_.StateVersion.load(), version + 1);
  MakeDatabase(u"there.nebix");
  ASSERT_TRUE(db_.OpenDB(u"there.nebix", handle));
  EXPECT_EQ(handle, 0);
}

TEST_F(ControllersTest, ClosingKeepsTheEngineOfADatabaseACommandStillHolds) {
  MakeDatabase(u"busy.nebix");
  int32_t handle = -1;
  ASSERT_TRUE(db_.OpenDB(u"busy.nebix", handle));
  std::shared_ptr<TDatabase> held;
  ASSERT_TRUE(db_.GetDB(handle, held));

  EXPECT_TRUE(db_.CloseDB(handle));
  EXPECT_FALSE(db_.IsOpen(handle));
  EXPECT_TRUE(db_.IsValid(handle));
  EXPECT_FALSE(db_.GetDB(handle, held));  // a closed record hands out nothing
  int32_t by_name = -1;
  EXPECT_FALSE(db_.GetDBHandle(u"busy", by_name));
  // The command that holds it still works on the open engine; the file is still in use.
  ASSERT_TRUE(held->dbe);
  EXPECT_TRUE(held->dbe->DBIsOpen());
  EXPECT_FALSE(RemoveFile(path_ + u"busy.nebix"));
  // When the command lets go, the engine is closed and freed.
  held.reset();
  EXPECT_TRUE(RemoveFile(path_ + u"busy.nebix"));
  // Closing again, or outside the array, does nothing.
  EXPECT_FALSE(db_.CloseDB(handle));
  EXPECT_FALSE(db_.CloseDB(42));

  // A later opening appends a new record.
  MakeDatabase(u"busy.nebix");
  int32_t again = -1;
  ASSERT_TRUE(db_.OpenDB(u"busy.nebix", again));
  EXPECT_EQ(again, handle + 1);
}

TEST_F(ControllersTest, ARecordWhoseDatabaseIsNotOpenIsNotHandedOutAgain) {
  // A reloaded entry whose database did not open keeps its name with State 0.
  const int32_t placeholder = db_.AppendRecord(u"later", 0, nullptr);
  int32_t by_name = -1;
  EXPECT_TRUE(db_.GetDBHandle(u"later", by_name));
  EXPECT_EQ(by_name, placeholder);
  // Opening by that name opens the file anew instead of handing out the dead record.
  int32_t handle = -1;
  EXPECT_FALSE(db_.OpenDB(u"later.nebix", handle));
  MakeDatabase(u"later.nebix");
  ASSERT_TRUE(db_.OpenDB(u"later.nebix", handle));
  EXPECT_NE(handle, placeholder);
  EXPECT_TRUE(db_.IsOpen(handle));
}

TEST_F(ControllersTest, DeleteRemovesFileAndFolderButNeverAnOpenDatabase) {
  WriteFile("gone.nebixdbx", "x");
  std::filesystem::create_directories(folder_ + "/gone/sub");
  WriteFile("gone/sub/f.txt", "y");
  WriteFile("kept.nebixdbx", "x");

  EXPECT_FALSE(db_.Delete(u"gone.nebixdbx"));  // looks for "gone.nebixdbx.nebixdbx"
  EXPECT_FALSE(db_.Delete(u"absent"));
  const int32_t version = db_.StateVersion.load();
  EXPECT_TRUE(db_.Delete(u"gone"));
  EXPECT_EQ(db_.StateVersion.load(), version + 1);
  EXPECT_FALSE(FileExists("gone.nebixdbx"));
  EXPECT_FALSE(FileExists("gone"));
  EXPECT_TRUE(FileExists("kept.nebixdbx"));
  // The folder of a file-folder database of the same name holds that database's tables: it stays.
  WriteFile("both.nebixdbx", "x");
  WriteFile("both.nebixnas", "header");
  std::filesystem::create_directories(folder_ + "/both/Objects");
  EXPECT_TRUE(db_.Delete(u"both"));
  EXPECT_FALSE(FileExists("both.nebixdbx"));
  EXPECT_TRUE(FileExists("both/Objects"));

  // Open in the server: refused, nothing deleted.
  MakeDatabase(u"open.nebixdbx");
  int32_t handle = -1;
  ASSERT_TRUE(db_.OpenDB(u"open.nebixdbx", handle));
  EXPECT_FALSE(db_.Delete(u"OPEN"));
  EXPECT_TRUE(FileExists("open.nebixdbx"));
}

// What "createdatabase" and "deletedatabase" answered as done outlives a power loss: a deleted
// database does not come back, nor do the side files a create made and removed again.
TEST_F(ControllersTest, CreatesAndDeletesOutliveAPowerLoss) {
  MakeDatabase(u"gone.nebixdbx");
  {
    testing::PowerLossEnv env(folder_);
    testing::ScopedPowerLossEnv scoped(&env);
    ASSERT_TRUE(db_.Delete(u"gone"));
    env.PowerLoss();
    EXPECT_FALSE(FileExists("gone.nebixdbx"));
  }
  // SQLite writes its files past the test's file layer: the kinds that write through it.
  for (const char16_t* name : {u"db.nebix", u"db.nebixnas"}) {
    SCOPED_TRACE(StringToUtf8(name));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    testing::PowerLossEnv env(folder_);
    testing::ScopedPowerLossEnv scoped(&env);
    ASSERT_EQ(db_.CreateDB(name), 0);
    env.PowerLoss();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{StringToUtf8(name)});
  }
}

TEST_F(ControllersTest, MaintenanceKeepsANameFromOpening) {
  MakeDatabase(u"defrag.nebix");
  ASSERT_TRUE(db_.BeginMaintenance(u"defrag.nebix"));
  EXPECT_FALSE(db_.BeginMaintenance(u"DEFRAG.nebix"));
  int32_t handle = -1;
  EXPECT_FALSE(db_.OpenDB(u"defrag.nebix", handle));
  db_.EndMaintenance(u"defrag.nebix");
  ASSERT_TRUE(db_.OpenDB(u"defrag.nebix", handle));
  EXPECT_FALSE(db_.BeginMaintenance(u"defrag.nebix"));  // open now
}

TEST_F(ControllersTest, ListingNamesEveryDatabaseFileWithoutItsLastExtension) {
  WriteFile("clients.nebixdbx", "12345");
  WriteFile("stock.nebix", "1");
  // Beside the databases: journals, containers, claim files and other files are no databases.
  for (const char* other : {"clients.nebixdbx-wal", "clients.nebixdbx-shm", "clients.0001.nebixdbf",
                            "clients.0001.nebixdbf.log", "clients.data", "history.txt"})
    WriteFile(other, "x");
  std::filesystem::create_directories(folder_ + "/clients");
  WriteFile("clients/inner.txt", "not listed");

  const String text = db_.ListDatabases();
  EXPECT_EQ(std::count(text.begin(), text.end(), u'\n'), 1) << StringToUtf8(text);

  TXML doc(u"t", u"1", true, u"base64");
  std::unique_ptr<TXmlNode> parent;
  ASSERT_TRUE(doc.AddNode(u"DATABASES", parent));
  db_.ListDatabases(*parent);
  ASSERT_EQ(parent->Count(), 2);
  std::vector<std::pair<String, String>> seen;
  for (int i = 0; i < 2; ++i) {
    auto node = parent->GetNode(i);
    seen.emplace_back(node->GetText(u"name", u""), node->GetText(u"size", u""));
    EXPECT_GT(StrToFloatDot(node->GetText(u"datetime", u""), 0), 40000.0);
    EXPECT_GT(StrToFloatDot(node->GetText(u"uct-datetime", u""), 0), 40000.0);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen[0], std::make_pair(String(u"clients"), String(u"5")));
  EXPECT_EQ(seen[1], std::make_pair(String(u"stock"), String(u"1")));
}

TEST(DatabaseNames, OnlyBareFileNamesAreAccepted) {
  const struct {
    String name;
    bool ok;
  } cases[] = {
      {u"kunden.nebixdbx", true}, {u"a b.nebix", true}, {u"*.nebix", true},          {u"", false},
      {u"../x.nebix", false},     {u"..", false},       {u"sub/x.nebix", false},     {u"/etc/passwd", false},
      {u"c:\\x.nebix", false},    {u"a..b", false},     {String(u"x\0y", 3), false}, {u".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBareFileName(c.name), c.ok) << StringToUtf8(c.name);
}

// ---------------------------------------------------------------------------------------------
// The server's own opening and closing.

class ServerRegistryTest : public ControllersTest {
 protected:
  void SetUp() override {
    ControllersTest::SetUp();
    ASSERT_TRUE(server_.Initialize(path_));
    local_ = server_.LocalDB->GetPath();
  }
  bool Make(const String& l_Name) { return server_.LocalDB->CreateDB(l_Name) == 0; }
  TNebixServer server_;
  String local_;
};

TEST_F(ServerRegistryTest, InitializeMakesTheThreeFolders) {
  EXPECT_TRUE(FolderExists(path_ + u"localdb"));
  EXPECT_TRUE(FolderExists(path_ + u"remotedb"));
  EXPECT_EQ(local_, path_ + u"localdb/");
  EXPECT_EQ(server_.RemoteDB->GetPath(), path_ + u"remotedb/");
}

TEST_F(ServerRegistryTest, TheLastConnectionClosesItsDatabase) {
  ASSERT_TRUE(Make(u"two.nebix"));
  int32_t a = -1, b = -1;
  ASSERT_TRUE(server_.coreOpenDatabase(u"u", u"d", u"two.nebix", u"", true, a));
  ASSERT_TRUE(server_.coreOpenDatabase(u"v", u"e", u"two.nebix", u"", false, b));
  EXPECT_EQ(server_.Connections->ConcurrentUserCount(), 1);
  EXPECT_EQ(server_.LocalDB->DBOpenCount(), 1);
  // A folder connection of the first client keeps the database while it is open.
  std::weak_ptr<TDatabase> engine_holder;
  int32_t folder = -1;
  {
    int32_t handle = -1;
    std::shared_ptr<TDatabase> db;
    ASSERT_TRUE(server_.coreGetDbe(a, handle, db));
    engine_holder = db;
    server_.Folders->OpenConnection(a, folder);
    ASSERT_TRUE(server_.Folders->SetFolder(folder, nullptr, db));
  }

  EXPECT_EQ(server_.coreCloseDatabase(a), 0);
  EXPECT_FALSE(server_.Folders->IsValid(folder));  // closed with its client connection
  EXPECT_EQ(server_.LocalDB->DBOpenCount(), 1);
  EXPECT_EQ(server_.coreCloseDatabase(b), 0);
  EXPECT_EQ(server_.LocalDB->DBOpenCount(), 0);
  EXPECT_TRUE(engine_holder.expired());            // nothing keeps the closed database's engine
  EXPECT_TRUE(RemoveFile(local_ + u"two.nebix"));  // closed: no longer in use

  int32_t failed = 0;
  EXPECT_FALSE(server_.coreOpenDatabase(u"u", u"d", u"two.nebix", u"", true, failed));
  EXPECT_EQ(failed, -1052);
  EXPECT_FALSE(server_.coreOpenDatabase(u"u", u"d", u"../two.nebix", u"", true, failed));
  EXPECT_EQ(failed, -1052);
  EXPECT_EQ(server_.Connections->ConnectionCount(), 0);
}

TEST_F(ServerRegistryTest, ARecordThatATransactionOrFolderConnectionStillNamesIsNotReused) {
  ASSERT_TRUE(Make(u"stale.nebix"));
  int32_t a = -1, b = -1, c = -1, d = -1;
  ASSERT_TRUE(server_.coreOpenDatabase(u"u", u"d", u"stale.nebix", u"", true, a));
  ASSERT_TRUE(server_.coreOpenDatabase(u"u", u"d", u"stale.nebix", u"", true, b));
  std::shared_ptr<TDatabase> db;
  int32_t handle = -1;
  ASSERT_TRUE(server_.coreGetDbe(b, handle, db));
  // What a command racing with the closing could leave behind: a transaction and a folder
  // connection naming a closed record.
  db->Transaction.Begun(a);
  int32_t folder = -1;
  server_.Folders->OpenConnection(b, folder);
  server_.Connections->CloseConnection(a);
  server_.Connections->CloseConnection(b);
  ASSERT_TRUE(server_.coreOpenDatabase(u"v", u"e", u"stale.nebix", u"", true, c));
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  db->Transaction.Abandoned(TTransactionOutcome::kNotWritten);
  server_.Folders->CloseConnection(folder);
  ASSERT_TRUE(server_.coreOpenDatabase(u"v", u"e", u"stale.nebix", u"", true, d));
  EXPECT_EQ(d, a);
  server_.coreCloseDatabase(c);
  server_.coreCloseDatabase(d);
}

TEST_F(ServerRegistryTest, ManyThreadsOpeningAndClosingLeaveEveryConnectionOnAnOpenDatabase) {
  ASSERT_TRUE(Make(u"race.nebix"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int32_t connection = -1;
        if (!server_.coreOpenDatabase(u"u" + IntToStrSafe(t), u"d", u"race.nebix", u"", true, connection)) {
          ++failures;
          continue;
        }
        // While the connection is open its database is open, whatever the others close.
        int32_t handle = -1;
        std::shared_ptr<TDatabase> db;
        if (!server_.coreGetDbe(connection, handle, db) || !db->dbe->DBIsOpen()) ++failures;
        server_.coreCloseDatabase(connection);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.Connections->ConnectionCount(), 0);
  EXPECT_EQ(server_.LocalDB->DBOpenCount(), 0);
  EXPECT_LE(server_.Connections->Count(), kThreads);  // records are reused
}

}  // namespace
}  // namespace nebix
