// Black-box tests of what a chained server sends, and when: A holds a ".nebixcloud" connection file
// whose database lives on B (a native file). A transaction reaches B all or none: when B is killed
// while it runs the batch, and when a command of the batch fails there. A write whose request left
// A is not sent again when its answer does not come, not even to the other address of a
// certificate: a test link between A and B holds the requests, as a stalled B would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/lib_string.h"
#include "model/lib_certificate.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

uintmax_t SizeOf(const std::string& l_Path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(l_Path, ec);
  return ec ? 0 : size;
}

// The value of a batch of one "endtransaction": the only answer that tells whether the
// transaction was written.
String EndInBatch(const TClient& l_Client) {
  auto end = l_Client.Command(u"endtransaction");
  return l_Client.Server().PostBatch({end.get()}).Value();
}

String CountOf(const TClient& l_Client, const String& l_Type, const String& l_Where = String()) {
  return l_Client.Send(u"objectcount", {{u"types", l_Type}, {u"where", l_Where}}).Result(u"objectcount");
}

// Makes a database of that name on the server with table Posten (Text); a client on it.
std::unique_ptr<TClient> PostenDatabase(TServerHarness& l_Server, const String& l_Name) {
  auto client = OpenClient(l_Server, l_Name);
  EXPECT_EQ(client->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}), u"0");
  return client;
}

// Starts B, then A; false when one does not serve.
bool StartBoth(TServerHarness& l_B, TServerHarness& l_A) { return l_B.Start() && l_A.Start(); }

// B with a native database that holds table Posten, and A with a connection file that names it.
class ChainBatch : public TChainedServers {
 protected:
  void SetUp() override {
    remote_ = UniqueDbName("batch", ".nebix");
    direct_ = PostenDatabase(*b_, remote_);
    ASSERT_FALSE(HasFailure());
    chain_ = UniqueDbName("batch", ".nebixcloud");
    WriteConnectionFile(*a_, chain_, "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote_) + "\r\n");
    client_ = OpenClient(*a_, chain_, false);
    ASSERT_FALSE(client_->Connection().empty());
  }

  String remote_;
  String chain_;
  std::unique_ptr<TClient> direct_;
  std::unique_ptr<TClient> client_;
};

// A command that fails on B inside the transaction: nothing of the transaction is written, the
// end answers failure, and B's transaction is over (a writer of another connection goes on at once
// instead of waiting for it). The same holds for a client's own batch on B, native or SQLite. A
// transaction without failure arrives whole.
TEST_F(ChainBatch, ACommandThatFailsLeavesTheWholeTransactionUnwritten) {
  const String sqlite_name = UniqueDbName("batch", ".nebixdbx");
  auto sqlite = PostenDatabase(*b_, sqlite_name);
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* Name;
    bool Chained;
    const TClient* OnB;
    String Database;
  };
  for (const Case& c : {Case{"chained", true, direct_.get(), remote_},
                        Case{"own batch, native", false, direct_.get(), remote_},
                        Case{"own batch, SQLite", false, sqlite.get(), sqlite_name}}) {
    SCOPED_TRACE(c.Name);
    const String stem = Utf8ToString(c.Name);
    const TAttrs writes[] = {{{u"text", stem + u" vor"}}, {{u"text", stem + u" nach"}}};
    String end_value;
    if (c.Chained) {
      client_->Send(u"begintransaction");
      EXPECT_FALSE(client_->Create(u"Posten", writes[0]).empty());
      // Answered as queued on A; on B a missing object cannot be deleted.
      EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", u"fehlt@Posten"}}).Value(), u"0");
      EXPECT_FALSE(client_->Create(u"Posten", writes[1]).empty());
      end_value = EndInBatch(*client_);
    } else {
      auto begin = c.OnB->Command(u"begintransaction");
      auto first = c.OnB->UpdateDocument(u"CREATE", u"Posten", String(), writes[0]);
      auto missing = c.OnB->UpdateDocument(u"CREATE", u"Fehlt", String(), writes[0]);
      auto second = c.OnB->UpdateDocument(u"CREATE", u"Posten", String(), writes[1]);
      auto end = c.OnB->Command(u"endtransaction");
      end_value = b_->PostBatch({begin.get(), first.get(), missing.get(), second.get(), end.get()}).Value();
    }
    EXPECT_NE(end_value, u"0");
    EXPECT_EQ(CountOf(*c.OnB, u"Posten"), u"0");
    auto other = OpenClient(*b_, c.Database, false);
    EXPECT_EQ(other->Update(u"CREATE", u"Posten", u"x", {{u"text", u"andere"}}).Value(), u"0");
    EXPECT_EQ(other->Send(u"deleteobject", {{u"id", u"x@Posten"}}).Value(), u"0");
  }

  client_->Send(u"begintransaction");
  for (const char16_t* text : {u"eins", u"zwei"})
    EXPECT_FALSE(client_->Create(u"Posten", {{u"text", text}}).empty());
  EXPECT_EQ(EndInBatch(*client_), u"0");
  EXPECT_EQ(CountOf(*direct_, u"Posten"), u"2");
}

// B is killed while it runs the batch of a transaction of 3,000 creates sent through A, then
// started again: B holds all of them or none, and all when A's end answered 0.
TEST(ChainBatchKill, AKilledPeerHoldsTheWholeBatchOrNone) {
  constexpr int kCreates = 3000;
  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(StartBoth(b, a));
  const String remote = UniqueDbName("kill", ".nebix");
  PostenDatabase(b, remote);
  ASSERT_FALSE(HasFailure());
  WriteConnectionFile(a, u"kill.nebixcloud",
                      "server=" + Url(b) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
  auto client = OpenClient(a, u"kill.nebixcloud", false);
  ASSERT_FALSE(client->Connection().empty());

  client->Send(u"begintransaction");
  for (int i = 0; i < kCreates; ++i)
    ASSERT_FALSE(client->Create(u"Posten", {{u"text", u"p" + IntToStrSafe(i)}}).empty()) << i;
  const std::string file = b.LocalDbFolder() + "/" + StringToUtf8(remote);
  const uintmax_t before = SizeOf(file);

  std::atomic<bool> ended{false};
  String end_value;
  std::thread end([&] {
    end_value = EndInBatch(*client);
    ended = true;
  });
  // Killed once B's file grows, so mostly while the batch runs; wherever it lands, B may hold only
  // all or none.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended && SizeOf(file) <= before + 4096 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(b.Kill());
  end.join();
  ASSERT_TRUE(b.Restart());
  auto direct = OpenClient(b, remote, false);
  const String count = CountOf(*direct, u"Posten");
  EXPECT_TRUE(count == u"0" || count == IntToStrSafe(kCreates)) << StringToUtf8(count);
  if (end_value == u"0") {
    EXPECT_EQ(count, IntToStrSafe(kCreates));
  }
}

// B stops (in order, or killed) and starts again on its port while a client of A keeps a
// transaction open on a chained database; a read sent meanwhile makes A log in again, so the
// transaction's commands were queued under two sessions. The batch reaches B under the one session
// current when it is sent, once: every object is there once.
TEST(ChainRestart, ATransactionAcrossARestartOfThePeerLandsOnceAndWhole) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
    ASSERT_TRUE(StartBoth(b, a));
    const String remote = UniqueDbName("restart", ".nebixdbx");
    PostenDatabase(b, remote);
    WriteConnectionFile(a, u"restart.nebixcloud",
                        "server=" + Url(b) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
    auto client = OpenClient(a, u"restart.nebixcloud", false);
    ASSERT_FALSE(client->Connection().empty());

    client->Send(u"begintransaction");
    for (const char16_t* text : {u"vor 1", u"vor 2", u"vor 3"})
      ASSERT_FALSE(client->Create(u"Posten", {{u"text", text}}).empty());
    const int port = b.Port();
    ASSERT_TRUE(killed ? b.Kill() : b.Terminate());
    ASSERT_TRUE(b.Restart(port));
    EXPECT_EQ(CountOf(*client, u"Posten"), u"0");
    for (const char16_t* text : {u"nach 1", u"nach 2", u"nach 3"})
      ASSERT_FALSE(client->Create(u"Posten", {{u"text", text}}).empty());
    EXPECT_EQ(EndInBatch(*client), u"0");
    EXPECT_EQ(Sqlite3On(b.LocalDbFolder() + "/" + StringToUtf8(remote), "SELECT COUNT(*) FROM POSTEN"), "6");
  }
}

// A link between A and B that passes every request on, until it is told to hold them: then it
// takes each request and keeps it, as a stalled server does, and passes the held ones on once it
// is let go. Told to answer with an HTTP status, it answers each request so and passes none on.
class THoldingLink {
 public:
  explicit THoldingLink(int l_TargetPort) : target_port_(l_TargetPort) {
    for (const char* path : {"/nebix.function", "/nebix.transaction"}) {
      server_.Post(path, [this, path](const httplib::Request& l_Request, httplib::Response& l_Response) {
        Pass(path, l_Request, l_Response);
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~THoldingLink() {
    Release();
    server_.stop();
    serving_.join();
  }

  int Port() const { return port_; }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  // 0 passes requests on again.
  void Answer(int l_Status) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = l_Status;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  // The requests that came while it held them.
  int Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  // Waits until every held request has been passed on; false when that takes too long.
  bool WaitPassed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return released_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ == 0; });
  }

 private:
  void Pass(const char* l_Path, const httplib::Request& l_Request, httplib::Response& l_Response) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (answer_ != 0) {
        l_Response.status = answer_;
        return;
      }
      if (holding_) {
        ++held_;
        ++waiting_;
        released_.wait_for(lock, std::chrono::seconds(120), [this] { return !holding_; });
      }
    }
    httplib::Client client("127.0.0.1", target_port_);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    for (const auto& [name, value] : l_Request.headers) {
      if (name == "X-Velmora-Chain") headers.emplace(name, value);
    }
    if (auto result = client.Post(l_Path, headers, l_Request.body, "application/x-www-form-urlencoded")) {
      l_Response.status = result->status;
      l_Response.set_content(result->body, result->get_header_value("Content-Type").c_str());
    } else {
      l_Response.status = 502;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_ > 0 && --waiting_ == 0) released_.notify_all();
  }

  const int target_port_;
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;  // guarded by mutex_
  int answer_ = 0;        // guarded by mutex_
  int held_ = 0;          // guarded by mutex_
  int waiting_ = 0;       // guarded by mutex_
};

// B stalls (the link holds what A sends) while a certificate names two addresses of it: a new
// object without an id is sent once, not again to the other address, and answers failure. Once
// the link lets go, B makes it: the one object is there.
TEST(ChainResend, AWriteThatLeftIsNotSentAgain) {
  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(StartBoth(b, a));
  const String remote = UniqueDbName("stall", ".nebix");
  auto direct = PostenDatabase(b, remote);
  ASSERT_FALSE(HasFailure());
  THoldingLink link(b.Port());
  ASSERT_GT(link.Port(), 0);
  SetServerSetting(a, "MaxChainRequestSeconds", "5");
  WriteConnectionFile(a, u"stall.nebixcloud", "database=" + StringToUtf8(remote) + "\r\n");
  WriteCertificate(a, "stall.cert", u"C-stall", "http://127.0.0.1:" + std::to_string(link.Port()),
                   "http://localhost:" + std::to_string(link.Port()));
  auto client = OpenClient(a, u"stall.nebixcloud|stall.cert", false);
  ASSERT_FALSE(client->Connection().empty());
  ASSERT_FALSE(client->Create(u"Posten", {{u"text", u"vorher"}}).empty());

  link.Hold();
  EXPECT_NE(client->Update(u"CREATE", u"Posten", String(), {{u"text", u"einmal"}}).Value(), u"0");
  EXPECT_EQ(link.Held(), 1);
  link.Release();
  ASSERT_TRUE(link.WaitPassed()) << "the held requests did not reach B";
  EXPECT_EQ(CountOf(*direct, u"Posten", u"[Text]=\"einmal\""), u"1");
}

// A port on loopback where nothing listens (the socket that held it is closed again).
int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// A certificate names B behind a link that stalls, and a host that cannot be reached; a second
// database of A reaches B through the same link without a certificate. Once a request to the
// stalled host timed out, that host is passed over for every database of A: a further write goes
// to no host (the other cannot be reached) and answers failure without waiting; none of them is
// stored once the link lets go. The operator log says what happened, once: the stalled host fails
// and the certificate's database moves to the other host; nothing answers again.
TEST(ChainPause, AHostPassedOverIsPassedOverByEveryDatabase) {
  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(StartBoth(b, a));
  const String remote = UniqueDbName("pause", ".nebix");
  auto direct = PostenDatabase(b, remote);
  ASSERT_FALSE(HasFailure());
  THoldingLink link(b.Port());
  ASSERT_GT(link.Port(), 0);
  const std::string stalled = "http://127.0.0.1:" + std::to_string(link.Port());
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(UnusedPort());
  SetServerSetting(a, "MaxChainRequestSeconds", "5");
  WriteConnectionFile(a, u"pause.nebixcloud", "database=" + StringToUtf8(remote) + "\r\n");
  WriteConnectionFile(a, u"plain.nebixcloud", "server=" + stalled + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
  WriteCertificate(a, "pause.cert", u"C-pause", stalled, unreachable);
  auto with_certificate = OpenClient(a, u"pause.nebixcloud|pause.cert", false);
  auto plain = OpenClient(a, u"plain.nebixcloud", false);
  ASSERT_FALSE(with_certificate->Connection().empty());
  ASSERT_FALSE(plain->Connection().empty());

  link.Hold();
  EXPECT_NE(with_certificate->Update(u"CREATE", u"Posten", String(), {{u"text", u"gehalten"}}).Value(), u"0");
  EXPECT_EQ(link.Held(), 1);
  for (const TClient* client : {with_certificate.get(), plain.get()}) {
    EXPECT_NE(client->Update(u"CREATE", u"Posten", String(), {{u"text", u"nie"}}).Value(), u"0");
    EXPECT_EQ(link.Held(), 1) << "sent to a host within its pause";
  }
  link.Release();
  ASSERT_TRUE(link.WaitPassed()) << "the held requests did not reach B";
  EXPECT_EQ(CountOf(*direct, u"Posten", u"[Text]=\"nie\""), u"0");

  const std::string head = "Verkettung: die Datenbank pause.nebixcloud: " + stalled;
  EXPECT_EQ(a.LogCount(head + " ist nicht erreichbar"), 1u) << a.ProgramLog();
  EXPECT_EQ(a.LogCount(head + " fällt aus, weiter über " + unreachable), 1u) << a.ProgramLog();
  EXPECT_EQ(a.LogCount(stalled + " ist nicht erreichbar"), 1u) << a.ProgramLog();
  EXPECT_EQ(a.LogCount("weiter über " + stalled), 0u) << a.ProgramLog();
  EXPECT_EQ(a.LogCount("antwortet wieder"), 0u) << a.ProgramLog();
}

// Two databases of A on one other server, reached through one link: each line of the operator log
// names the connection file whose request met the failure, and each file's state is its own. While
// the link answers with an HTTP error, each file says so once however often it meets it; a request
// of one file that gets through does not make the other's next failure a new line.
TEST(ChainLog, EachLineNamesItsConnectionFileAndKeepsItsOwnState) {
  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(StartBoth(b, a));
  THoldingLink link(b.Port());
  ASSERT_GT(link.Port(), 0);
  const std::string host = "http://127.0.0.1:" + std::to_string(link.Port());
  const std::string files[] = {"eins.nebixcloud", "zwei.nebixcloud"};
  std::map<std::string, std::unique_ptr<TClient>> clients;
  for (const std::string& file : files) {
    const String remote = UniqueDbName("names", ".nebix");
    PostenDatabase(b, remote);
    WriteConnectionFile(a, Utf8ToString(file),
                        "server=" + host + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
    clients[file] = OpenClient(a, Utf8ToString(file), false);
    ASSERT_FALSE(clients[file]->Connection().empty()) << file;
  }
  const auto create = [&](const std::string& l_File) {
    return clients[l_File]->Update(u"CREATE", u"Posten", String(), {{u"text", u"x"}}).Value();
  };
  link.Answer(502);
  for (const std::string& file : {files[0], files[1], files[0]}) EXPECT_NE(create(file), u"0") << file;
  link.Answer(0);
  EXPECT_EQ(create(files[1]), u"0");
  link.Answer(502);
  EXPECT_NE(create(files[0]), u"0");
  LogBarrier(a, "danach");

  for (const std::string& file : files) {
    EXPECT_EQ(a.LogCount("Verkettung: die Datenbank " + file + ": " + host +
                         " antwortet, aber nicht wie erwartet: HTTP 502"),
              1u)
        << a.ProgramLog();
  }
  EXPECT_EQ(a.LogCount(host + " antwortet, aber nicht wie erwartet"), 2u) << a.ProgramLog();
  EXPECT_EQ(a.LogCount("antwortet wieder"), 0u) << a.ProgramLog();
}

}  // namespace
