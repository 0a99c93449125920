// Crash tests of the running server: the program is killed with SIGKILL in the middle of a schema
// change that rewrites many objects ("fieldinsert"), while a client's transaction is open, and
// while many clients create objects (native, SQLite and file-folder), then started again on the same root
// folder. The database must come back exactly as it was before the change: the same bytes, the old table
// definition, every object with its old values, and no rollback journal left beside it; and every create that
// was answered as done must be there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "server/protocol/objects_protocol_util.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << "the server program must run for this test"; }

  std::string DbPath(const String& l_Name) const {
    return server_.LocalDbFolder() + "/" + StringToUtf8(l_Name);
  }
  static std::vector<char> Bytes(const std::string& l_Path) {
    std::ifstream in(l_Path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }
  // Whether a database file holds what l_Before held. A native database open while l_Before was
  // read may have had zero room written ahead of its appends past its content, which an undone
  // transaction cuts off with the rest of what it appended.
  static bool SameContent(const std::vector<char>& l_Now, const std::vector<char>& l_Before) {
    return l_Now.size() <= l_Before.size() && std::equal(l_Now.begin(), l_Now.end(), l_Before.begin()) &&
           std::all_of(l_Before.begin() + static_cast<std::ptrdiff_t>(l_Now.size()), l_Before.end(),
                       [](char c) { return c == 0; });
  }
  static uintmax_t SizeOf(const std::string& l_Path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(l_Path, ec);
    return ec ? 0 : size;
  }

  // Creates the database with table Kunden (Name, Ort) and l_Count objects "N<i>" / "Ort<i % 7>",
  // written in batches; the ids in order.
  std::vector<String> Fill(TClient& l_Client, int l_Count) {
    EXPECT_EQ(l_Client.AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Ort", kVarTypeVarchar}}), u"0");
    std::vector<String> ids;
    constexpr int kBatch = 1000;
    for (int from = 0; from < l_Count; from += kBatch) {
      std::vector<std::unique_ptr<TXML>> docs;
      std::vector<TXML*> batch;
      for (int i = from; i < std::min(l_Count, from + kBatch); ++i) {
        const String id = u"K" + IntToStrSafe(i);
        docs.push_back(l_Client.UpdateDocument(
            u"CREATE", u"Kunden", id,
            {{u"Name", u"N" + IntToStrSafe(i)}, {u"Ort", u"Ort" + IntToStrSafe(i % 7)}}));
        batch.push_back(docs.back().get());
        ids.push_back(id);
      }
      const THarnessReply reply = server_.PostBatch(batch);
      EXPECT_EQ(reply.Status, 200);
    }
    EXPECT_EQ(l_Client.Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"),
              IntToStrSafe(l_Count));
    return ids;
  }

  // The field names of table Kunden as the server answers them.
  std::vector<std::string> Fields(TClient& l_Client) {
    std::vector<std::string> fields;
    const THarnessReply reply = l_Client.Send(u"gettablestructure");
    for (pugi::xml_node table : Children(reply, "TABLES", "TABLE")) {
      if (TXmlNode(table, true, true).GetText(u"name", String()) != u"Kunden") continue;
      for (pugi::xml_node f = table.child("FIELD"); f; f = f.next_sibling("FIELD"))
        fields.push_back(StringToUtf8(TXmlNode(f, true, true).GetText(u"name", String())));
    }
    return fields;
  }

  // Kills the program in the middle of the change.
  void KillInTheChange(const String& l_Name, const std::vector<char>& l_Before) {
    const std::string path = DbPath(l_Name);
    ASSERT_TRUE(server_.Kill());
    EXPECT_TRUE(std::filesystem::exists(path + "-journal")) << "the kill came after the change";
    EXPECT_NE(Bytes(path), l_Before) << "the kill came before the change wrote";
  }

  // Starts the program again and opens the database: it must be as before.
  void RestartAndCheck(const String& l_Name, const std::vector<char>& l_Before, int l_Count) {
    const std::string path = DbPath(l_Name);
    ASSERT_TRUE(server_.Restart());
    auto client = OpenClient(server_, l_Name, false);
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    EXPECT_TRUE(SameContent(Bytes(path), l_Before));
    EXPECT_EQ(Fields(*client), (std::vector<std::string>{"Name", "Ort"}));
    EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"),
              IntToStrSafe(l_Count));
    EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Kunden"}, {u"where", u"[Ort] = \"Ort3\""}})
                  .Result(u"objectcount"),
              IntToStrSafe((l_Count - 3 + 6) / 7));
    for (int i : {0, 5, l_Count / 2, l_Count - 1}) {
      const THarnessReply reply = client->Send(u"getobject", {{u"id", u"K" + IntToStrSafe(i)}});
      ASSERT_EQ(reply.Value(), u"0") << i;
      const std::vector<pugi::xml_node> objects = Children(reply, "OBJECTS", "OBJECT");
      ASSERT_EQ(objects.size(), 1u) << i;
      const auto values = Attributes(reply, objects[0]);
      EXPECT_EQ(values,
                (std::vector<std::pair<std::string, std::string>>{{"objecttype", "Kunden"},
                                                                  {"name", "N" + std::to_string(i)},
                                                                  {"ort", "Ort" + std::to_string(i % 7)}}))
          << i;
    }
  }

  TServerHarness server_{THarnessMode::kBinary};
};

TEST_F(CrashTest, AKillInTheMiddleOfFieldInsertLeavesTheOldTable) {
  const String name = u"feldneu.nebix";
  constexpr int kObjects = 20000;
  {
    auto client = OpenClient(server_, name);
    Fill(*client, kObjects);
  }
  const std::string path = DbPath(name);
  const std::vector<char> before = Bytes(path);

  auto client = OpenClient(server_, name, false);
  std::thread change([&] {
    client->Send(u"fieldinsert", {{u"table", u"Kunden"}, {u"name", u"PLZ"}, {u"index", u"2"}});
  });
  // Killed once a good part of the objects has been rewritten in the new layout (generous: a loaded
  // machine rewrites slowly).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (SizeOf(path) < before.size() + 400000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  KillInTheChange(name, before);
  // The request ends with the program; the restart takes the harness's port only after it.
  change.join();
  if (HasFatalFailure()) return;
  RestartAndCheck(name, before, kObjects);
}

TEST_F(CrashTest, AKillInsideAnOpenTransactionUndoesItsWrites) {
  const String name = u"offen.nebix";
  constexpr int kObjects = 300;
  {
    auto client = OpenClient(server_, name);
    Fill(*client, kObjects);
  }
  const std::vector<char> before = Bytes(DbPath(name));

  auto client = OpenClient(server_, name, false);
  ASSERT_EQ(client->Send(u"begintransaction").Result(u"command"), u"begintransaction");
  // Long names: the transaction writes more than the engine keeps in memory, so that part of it
  // is in the file when the program dies.
  const String longName(100000, u'n');
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(client->Create(u"Kunden", {{u"Name", longName}}).empty());
  EXPECT_EQ(client->Update(u"EDIT", u"Kunden", u"K5", {{u"Name", u"geändert"}, {u"Ort", u"Paris"}}).Value(),
            u"0");
  EXPECT_EQ(client->Send(u"deleteobject", {{u"id", u"K0"}}).Value(), u"0");
  EXPECT_EQ(client->Send(u"fieldinsert", {{u"table", u"Kunden"}, {u"name", u"PLZ"}}).Value(), u"0");
  EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"),
            IntToStrSafe(kObjects + 19));
  KillInTheChange(name, before);
  if (HasFatalFailure()) return;
  RestartAndCheck(name, before, kObjects);
}

// Many clients create on a database of each kind whose writers share their syncs; the program is
// killed meanwhile. Every create answered is there after the restart; on SQLite also as the
// sqlite3 program reads the file before the server opens it again.
class KillWhileCreating : public CrashTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KillWhileCreating, NoCreateThatWasAnsweredIsLost) {
  const String name = u"viele" + Utf8ToString(GetParam());
  auto setup = OpenClient(server_, name);
  ASSERT_EQ(setup->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<TClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(OpenClient(server_, name, false));
  std::mutex answered_mutex;
  std::set<std::string> answered;
  std::atomic<bool> killed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; !killed; ++i) {
        const std::string id = "T" + std::to_string(c) + "-" + std::to_string(i);
        if (clients[c]->Create(u"Kunden", {{u"name", Utf8ToString(id)}}, Utf8ToString(id)).empty()) continue;
        std::lock_guard<std::mutex> lock(answered_mutex);
        answered.insert(id);
      }
    });
  }
  // Killed while the clients keep creating, once a good many creates were answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(answered_mutex);
      if (answered.size() >= 3000) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(server_.Kill());
  killed = true;
  for (std::thread& t : threads) t.join();

  if (std::string(GetParam()) == ".nebixdbx") {
    // The file as SQLite itself reads it, its WAL taken in.
    const std::string command = "sqlite3 '" + DbPath(name) + "' 'SELECT Name FROM Kunden' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> rows;
    char line[256];
    while (fgets(line, sizeof line, pipe) != nullptr) {
      std::string row(line);
      while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.pop_back();
      rows.insert(row);
    }
    ASSERT_EQ(pclose(pipe), 0) << "sqlite3 could not read the file";
    for (const std::string& id : answered)
      EXPECT_TRUE(rows.count(id)) << id << " was answered but sqlite3 misses it";
  }

  ASSERT_TRUE(server_.Restart());
  auto client = OpenClient(server_, name, false);
  std::set<std::string> stored;
  const THarnessReply reply = client->Send(u"getobjects", {{u"type", u"Kunden"}});
  ASSERT_EQ(reply.Value(), u"0");
  for (pugi::xml_node object : Children(reply, "OBJECTS", "OBJECT"))
    stored.insert(StringToUtf8(TXmlNode(object, true, true).GetText(u"name", String())));
  for (const std::string& id : answered) EXPECT_TRUE(stored.count(id)) << id << " was answered but is gone";
  // At most the creates in flight at the kill are there without an answer.
  EXPECT_LE(stored.size(), answered.size() + kClients);
  EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"),
            IntToStrSafe(static_cast<int64_t>(stored.size())));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KillWhileCreating, ::testing::Values(".nebix", ".nebixdbx", ".nebixnas"),
                         [](const ::testing::TestParamInfo<const char*>& l_Info) {
                           return std::string(l_Info.param + 1);
                         });

// A sync of the SQLite database's WAL fails (the program's syncs go through a preloaded library
// that fails them as a failing disk does), and the program is killed afterwards. What the failed
// commit left in the WAL is gone after the crash: the writes answered as failed are not there,
// neither as the sqlite3 program reads the file nor after the restart, and every write answered 0
// is, before the failure or after a later write found the disk working and recovered the database.
struct FailedSyncCase {
  const char* name;
  int failing;  // syncs that fail: -1 every one from the first failure on
  int clients;  // each creates one object at the same time
  bool retry;   // each client sends its create once more after it failed
};

void PrintTo(const FailedSyncCase& l_Case, std::ostream* l_Out) { *l_Out << l_Case.name; }

class KillAfterAFailedSync : public ::testing::TestWithParam<FailedSyncCase> {
 protected:
  void TearDown() override {
    server_.Stop();
    if (!control_.empty()) std::remove(control_.c_str());
  }
  // The next l_Count syncs of files whose path holds l_Text fail.
  void FailSyncs(int l_Count, const std::string& l_Text) {
    std::ofstream(control_, std::ios::trunc) << l_Count << " " << l_Text << "\n";
  }
  int SyncsLeftToFail() {
    int count = 0;
    std::ifstream(control_) >> count;
    return count;
  }
  // Starts the program with the failing library, failing nothing yet.
  bool StartFailing() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string library = (self.parent_path() / "libvelmora_failing_sync.so").string();
    if (!std::filesystem::exists(library)) return false;
    control_ = (std::filesystem::temp_directory_path() / ("velmora-failing-sync-" + std::to_string(getpid())))
                   .string();
    FailSyncs(0, "-");
    setenv("LD_PRELOAD", library.c_str(), 1);
    setenv("VELMORA_FAILING_SYNC", control_.c_str(), 1);
    const bool started = server_.Start();
    // Only the program fails syncs, never the sqlite3 program this test runs.
    unsetenv("LD_PRELOAD");
    unsetenv("VELMORA_FAILING_SYNC");
    return started;
  }

  TServerHarness server_{THarnessMode::kBinary};
  std::string control_;
};

TEST_P(KillAfterAFailedSync, WritesAnsweredAsFailedAreNotThereAfterTheCrash) {
  const FailedSyncCase& c = GetParam();
  ASSERT_TRUE(StartFailing()) << "the server program and the failing library must be there";
  const String name = UniqueDbName("ausfall", ".nebixdbx");
  auto setup = OpenClient(server_, name);
  ASSERT_EQ(setup->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < c.clients; ++i) clients.push_back(OpenClient(server_, name, false));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(setup->Create(u"Kunden", {{u"Name", u"alt"}}, u"alt" + IntToStrSafe(i)),
              u"alt" + IntToStrSafe(i));

  FailSyncs(c.failing, StringToUtf8(name) + "-wal");
  std::vector<String> values(static_cast<size_t>(c.clients));
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < c.clients; ++i) {
      threads.emplace_back([&, i] {
        const String id = u"neu" + IntToStrSafe(i);
        values[static_cast<size_t>(i)] =
            clients[static_cast<size_t>(i)]->Update(u"CREATE", u"Kunden", id, {{u"Name", id}}).Value();
        if (c.retry && values[static_cast<size_t>(i)] != u"0")
          values[static_cast<size_t>(i)] =
              clients[static_cast<size_t>(i)]->Update(u"CREATE", u"Kunden", id, {{u"Name", id}}).Value();
      });
    }
    for (std::thread& t : threads) t.join();
  }
  if (c.failing > 0) {
    EXPECT_EQ(SyncsLeftToFail(), 0) << "the failing sync was not asked for";
  }
  std::set<std::string> written{"alt0", "alt1", "alt2"};
  int failed = 0;
  for (int i = 0; i < c.clients; ++i) {
    const String& value = values[static_cast<size_t>(i)];
    // A retry finds the disk working again; while every sync fails, nothing is written.
    if (c.retry || c.failing < 0 || c.clients == 1) {
      EXPECT_EQ(value, c.retry ? u"0" : u"-1005") << "create " << i;
    }
    if (value == u"0") written.insert("neu" + std::to_string(i));
    if (value == u"-1005") ++failed;
  }
  EXPECT_EQ(failed + static_cast<int>(written.size()) - 3, c.clients);
  if (!c.retry) {
    EXPECT_GE(failed, 1);
  }
  FailSyncs(0, "-");
  ASSERT_TRUE(server_.Kill());

  const std::string path = server_.LocalDbFolder() + "/" + StringToUtf8(name);
  std::string ids;
  for (const std::string& id : written) ids += (ids.empty() ? "" : "\n") + id;
  EXPECT_EQ(Sqlite3On(path, "SELECT OBJECTID FROM Kunden ORDER BY OBJECTID"), ids);

  ASSERT_TRUE(server_.Restart());
  auto client = OpenClient(server_, name, false);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client->Send(u"objectexists", {{u"id", u"alt" + IntToStrSafe(i)}}).Value(), u"0");
  for (int i = 0; i < c.clients; ++i) {
    const String id = u"neu" + IntToStrSafe(i);
    if (values[static_cast<size_t>(i)] == u"0") {
      EXPECT_EQ(client->Send(u"objectexists", {{u"id", id}}).Value(), u"0") << "create " << i;
      continue;
    }
    EXPECT_EQ(client->Send(u"objectexists", {{u"id", id}}).Value(), u"4") << "create " << i;
    EXPECT_EQ(client->Create(u"Kunden", {{u"Name", id}}, id), id) << "create " << i;
  }
  EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"),
            IntToStrSafe(3 + c.clients));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, KillAfterAFailedSync,
    ::testing::Values(FailedSyncCase{"once", 1, 1, false}, FailedSyncCase{"retry", 1, 1, true},
                      FailedSyncCase{"from", -1, 1, false}, FailedSyncCase{"group", 1, 7, false}),
    [](const ::testing::TestParamInfo<FailedSyncCase>& l_Info) { return std::string(l_Info.param.name); });

}  // namespace
