// Black-box tests of what one client may make build/velmora-server hold through HTTP: request bodies
// go to disk only as uploads of an open folder connection, bounded per address; chunked bodies
// count against the same limits as they arrive; spooled bodies of a killed run are removed at the
// next start; and header lines a proxy could read otherwise are refused. The server runs with a
// temporary folder of its own, so its spooled bodies can be seen. Raw connections come from
// loopback addresses of their own (127.0.0.x), one per test, so what one test's connections hold
// never counts against another's.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"

namespace nebix::testing {
namespace {

namespace fs = std::filesystem;

// A raw HTTP client on loopback from a source address of its choice.
class TRawClient {
 public:
  // l_ReceiveBuffer: the socket's receive buffer when not 0, so that a reply not read stays with the
  // server. l_Destination: the server's address to connect to.
  TRawClient(int l_Port, const char* l_Source, int l_ReceiveBuffer = 0,
             const char* l_Destination = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (l_ReceiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &l_ReceiveBuffer, sizeof l_ReceiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, l_Source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(l_Port));
    ::inet_pton(AF_INET, l_Destination, &to.sin_addr);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~TRawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  // False when the peer took not all of it (it refused and closed).
  bool Send(std::string_view l_Bytes) {
    while (!l_Bytes.empty()) {
      const ssize_t sent = ::send(fd_, l_Bytes.data(), l_Bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      l_Bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  // Reads until l_Until has come, the peer closes, or l_WaitMs pass; all read so far.
  std::string ReadUntil(const std::string& l_Until, int l_WaitMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(l_WaitMs);
    while (received_.find(l_Until) == std::string::npos && std::chrono::steady_clock::now() < end &&
           ReadSome()) {
    }
    return received_;
  }
  // The status line of the final reply (after any "100 Continue"), once it came; "" when none.
  std::string FinalStatus() {
    while (true) {
      ReadUntil("\r\n\r\n");
      const size_t end = received_.find("\r\n\r\n");
      if (end == std::string::npos) return std::string();
      std::string line = received_.substr(0, received_.find("\r\n"));
      if (line.find(" 100 ") == std::string::npos) return line;
      received_.erase(0, end + 4);
    }
  }
  // The body of the whole final reply (Content-Length bytes after its headers); "" when none came.
  std::string Body() {
    if (FinalStatus().empty()) return std::string();
    const size_t end = received_.find("\r\n\r\n");
    const size_t at = received_.find("Content-Length: ");
    const size_t length = at < end ? std::stoul(received_.substr(at + 16)) : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received_.size() < end + 4 + length && std::chrono::steady_clock::now() < deadline && ReadSome()) {
    }
    return received_.substr(end + 4, length);
  }
  // Whether the peer closes the connection within l_WaitMs (what comes before is kept). The server
  // closes a "Connection: close" connection only once the reply's room is given back.
  bool Closed(int l_WaitMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(l_WaitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (!ReadSome()) return true;
    }
    return false;
  }
  // The value of the reply document of a whole final reply ("(none)" when it has none).
  String ReplyValue() {
    if (FinalStatus().find(" 200 ") == std::string::npos) return u"(none)";
    auto doc = TXML::Create(Utf8ToString(Body()), 0);
    if (!doc || !doc->GetNode(u"RESULT")) return u"(none)";
    return doc->ActiveNode->GetText(u"value", u"(none)");
  }

 private:
  // Keeps what arrives within 100 ms; false once the peer has closed (or the connection broke).
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return true;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    received_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// The pid of the harness's program: the process whose environment names its root folder.
pid_t ServerPid(const TServerHarness& l_Server) {
  const std::string want =
      "VELMORA_COMMON_APPDATA=" + fs::path(l_Server.RootFolder()).parent_path().string() +
      std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(want) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when missing.
int64_t StatusKb(pid_t l_Pid, const std::string& l_Field) {
  std::ifstream in("/proc/" + std::to_string(l_Pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(l_Field + ":", 0) == 0) return std::stoll(line.substr(l_Field.size() + 1));
  return -1;
}

// One reply asked by a reader that does not read: from which address, and whether it is sent.
struct TUnreadAsk {
  const char* Source;
  bool Sent;
};

// Asks l_Request once for each of l_Asks by a reader that does not read (a small receive buffer):
// a reply that is sent must start with 200 and l_ContentType, and its reader is returned, the reply
// still with the server; one that is not must answer -999 (the command could not hold its reply).
std::vector<std::unique_ptr<TRawClient>> AskUnread(
    int l_Port, const std::string& l_Request, const std::vector<TUnreadAsk>& l_Asks,
    const std::string& l_ContentType = "application/octet-stream") {
  std::vector<std::unique_ptr<TRawClient>> unread;
  for (const TUnreadAsk& ask : l_Asks) {
    SCOPED_TRACE(std::string(ask.Source) + (ask.Sent ? " sent" : " refused"));
    auto raw = std::make_unique<TRawClient>(l_Port, ask.Source, 4096);
    EXPECT_TRUE(raw->Send(l_Request));
    if (ask.Sent) {
      const std::string head = raw->ReadUntil("\r\n\r\n");
      EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head.substr(0, 200);
      EXPECT_NE(head.substr(0, head.find("\r\n\r\n")).find(l_ContentType), std::string::npos)
          << head.substr(0, 200);
      unread.push_back(std::move(raw));
    } else {
      EXPECT_EQ(raw->ReplyValue(), u"-999");
    }
  }
  return unread;
}

// The body of the reply to l_Request (which asks to close the connection) from a reader that reads
// it all; "" unless it came whole and the server closed, which it does only once the reply's room
// is given back.
std::string ReadWhole(int l_Port, const std::string& l_Request, const char* l_Source) {
  TRawClient raw(l_Port, l_Source);
  if (!raw.Send(l_Request)) return std::string();
  std::string body = raw.Body();
  return raw.Closed() ? body : std::string();
}

constexpr int64_t kMaxUpload = 4000000;
constexpr int64_t kSpoolPerAddress = 5000000;
constexpr int64_t kMemoryPerAddress = 16 << 20;
// What all addresses together may hold: more than one address's bound, less than two.
constexpr int64_t kSpoolTotal = 8000000;
constexpr int64_t kMemoryTotal = 20 << 20;

class HttpLimits : public ::testing::Test {
 protected:
  // One server for the suite, on the limits above and a temporary folder of its own.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/velmora-limits-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = new std::string(pattern);
    server_ = new TServerHarness(THarnessMode::kBinary);
    ASSERT_TRUE(StartOrRestart(false));
    ASSERT_TRUE(server_->Terminate());
    std::ofstream(server_->RootFolder() + "/config/registry.conf", std::ios::binary)
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server]\nMaxUploadBytes=" << kMaxUpload
        << "\nMaxUploadSpoolBytesPerAddress=" << kSpoolPerAddress
        << "\nMaxBodyMemoryPerAddress=" << kMemoryPerAddress << "\nMaxUploadSpoolBytesTotal=" << kSpoolTotal
        << "\nMaxBodyMemoryTotal=" << kMemoryTotal << "\n";
    ASSERT_TRUE(StartOrRestart(true));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(*tmp_);
    delete tmp_;
  }
  // Starts (or restarts) the program with TMPDIR set to the suite's folder.
  static bool StartOrRestart(bool l_Restart) {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", tmp_->c_str(), 1);
    const bool ok = l_Restart ? server_->Restart() : server_->Start();
    if (old)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    return ok;
  }

  void SetUp() override {
    db_ = UniqueDbName("limits");
    client_ = OpenClient(*server_, db_);
    ASSERT_TRUE(client_);
    folder_ = client_->Send(u"folder.connect", {{u"access", u"0"}}).Value();
    ASSERT_GE(StrToIntDefault(folder_, -1), 0);
  }

  // The server's spooled request bodies now ("reply-": its spooled replies).
  static std::vector<std::string> SpoolFiles(const std::string& l_Prefix = "body-") {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*tmp_ + "/velmora-server", ec))
      if (e.path().filename().string().rfind(l_Prefix, 0) == 0) files.push_back(e.path().filename().string());
    return files;
  }
  // The target of a command document sent in the query, as uploads are.
  static std::string Target(TXML& l_Doc) {
    return "/nebix.function?$xml=" + TServerHarness::PercentEncode(StringToUtf8(l_Doc.AsText(false, true)));
  }
  std::string UploadTarget(const String& l_Name, const String& l_Folder) const {
    auto doc =
        client_->Command(u"folder.addfile",
                         {{u"folderconnection", l_Folder}, {u"newfilename", l_Name}, {u"overwrite", u"11"}});
    return Target(*doc);
  }
  // The head of an octet-stream POST of that length that waits for "100 Continue".
  static std::string Head(const std::string& l_Target, int64_t l_Length,
                          const std::string& l_Type = "application/octet-stream") {
    return "POST " + l_Target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + l_Type + "\r\n" +
           "Content-Length: " + std::to_string(l_Length) + "\r\nExpect: 100-continue\r\n\r\n";
  }
  static std::string ChunkedHead(const std::string& l_Target) {
    return "POST " + l_Target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n" +
           "Transfer-Encoding: chunked\r\n\r\n";
  }
  String Exists(const String& l_Name) const {
    const THarnessReply info =
        client_->Send(u"folder.getfileinfoin", {{u"folderconnection", folder_}, {u"filename", l_Name}});
    return info.Xml && info.Xml->GetNodeDirect(u"FILE")
               ? info.Xml->GetNodeDirect(u"FILE")->GetText(u"exists", u"")
               : u"(none)";
  }

  static inline std::string* tmp_ = nullptr;
  static inline TServerHarness* server_ = nullptr;
  String db_;
  std::unique_ptr<TClient> client_;
  String folder_;
};

TEST_F(HttpLimits, OnlyAnUploadOfAnOpenFolderConnectionGoesToDisk) {
  auto other = OpenClient(*server_, db_, false);
  ASSERT_TRUE(other);
  auto command = [&](const TClient& l_Client, const String& l_Word, const String& l_Folder) {
    auto doc = l_Client.Command(l_Word, {{u"folderconnection", l_Folder}, {u"newfilename", u"x.bin"}});
    return Target(*doc);
  };
  auto bare =
      TServerHarness::Command(u"folder.addfile", {{u"folderconnection", folder_}, {u"newfilename", u"x"}});
  const std::string refused[] = {
      "/",
      "/index.html",
      Target(*bare),                                  // no client connection
      command(*other, u"folder.addfile", folder_),    // another client's folder connection
      command(*client_, u"folder.addfile", u"999"),   // no such folder connection
      command(*client_, u"folder.getfile", folder_),  // a command that takes no upload
  };
  // Above the size from which uploads are spooled.
  const int64_t size = 1500000;
  for (const std::string& target : refused) {
    SCOPED_TRACE(target.substr(0, 40));
    TRawClient raw(server_->Port(), "127.0.0.2");
    ASSERT_TRUE(raw.Send(Head(target, size)));
    ASSERT_NE(raw.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
    EXPECT_EQ(SpoolFiles(), std::vector<std::string>());
  }
  // The upload of the client's own open folder connection is spooled, and stored whole.
  TRawClient raw(server_->Port(), "127.0.0.2");
  ASSERT_TRUE(raw.Send(Head(UploadTarget(u"up.bin", folder_), size)));
  ASSERT_NE(raw.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
  EXPECT_EQ(SpoolFiles().size(), 1u);
  ASSERT_TRUE(raw.Send(std::string(size, 'u')));
  EXPECT_EQ(raw.ReplyValue(), u"0");
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>());
  EXPECT_EQ(Exists(u"up.bin"), u"True");
}

TEST_F(HttpLimits, WhatOneAddressSpoolsAtOnceIsBounded) {
  const int64_t size = 3000000;  // two of them pass the address's bound
  TRawClient first(server_->Port(), "127.0.0.3");
  ASSERT_TRUE(first.Send(Head(UploadTarget(u"a.bin", folder_), size)));
  ASSERT_NE(first.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
  {
    TRawClient second(server_->Port(), "127.0.0.3");
    ASSERT_TRUE(second.Send(Head(UploadTarget(u"b.bin", folder_), size)));
    EXPECT_EQ(second.FinalStatus(), "HTTP/1.1 503 Service Unavailable");
  }
  // Another address is not held back by this one.
  TRawClient elsewhere(server_->Port(), "127.0.0.4");
  ASSERT_TRUE(elsewhere.Send(Head(UploadTarget(u"c.bin", folder_), size)));
  ASSERT_NE(elsewhere.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
  ASSERT_TRUE(elsewhere.Send(std::string(size, 'c')));
  EXPECT_EQ(elsewhere.ReplyValue(), u"0");
  // Once the first is stored, the address may upload again.
  ASSERT_TRUE(first.Send(std::string(size, 'a')));
  EXPECT_EQ(first.ReplyValue(), u"0");
  TRawClient third(server_->Port(), "127.0.0.3");
  ASSERT_TRUE(third.Send(Head(UploadTarget(u"d.bin", folder_), size)));
  ASSERT_TRUE(third.Send(std::string(size, 'd')));
  EXPECT_EQ(third.ReplyValue(), u"0");
  EXPECT_EQ(Exists(u"b.bin"), u"False");
  EXPECT_EQ(Exists(u"d.bin"), u"True");
}

TEST_F(HttpLimits, WhatAllAddressesHoldTogetherIsBounded) {
  // Two addresses each hold what their own bound allows; a third would pass the server's bound.
  const struct {
    const char* what;
    int64_t size;
    bool upload;
    const char* sources[3];
  } cases[] = {
      {"uploads on disk", 3000000, true, {"127.0.0.9", "127.0.0.10", "127.0.0.11"}},
      {"bodies in memory", 8 << 20, false, {"127.0.0.12", "127.0.0.13", "127.0.0.14"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto head = [&](const String& l_Name) {
      return Head(c.upload ? UploadTarget(l_Name, folder_) : std::string("/index.html"), c.size);
    };
    TRawClient first(server_->Port(), c.sources[0]);
    TRawClient second(server_->Port(), c.sources[1]);
    ASSERT_TRUE(first.Send(head(u"all1.bin")));
    ASSERT_NE(first.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
    ASSERT_TRUE(second.Send(head(u"all2.bin")));
    ASSERT_NE(second.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
    {
      TRawClient third(server_->Port(), c.sources[2]);
      ASSERT_TRUE(third.Send(head(u"all3.bin")));
      EXPECT_EQ(third.FinalStatus(), "HTTP/1.1 503 Service Unavailable");
    }
    // Once one of them is answered, the third address gets its turn.
    ASSERT_TRUE(first.Send(std::string(c.size, 'a')));
    EXPECT_NE(first.FinalStatus(), "");
    TRawClient third(server_->Port(), c.sources[2]);
    ASSERT_TRUE(third.Send(head(u"all3.bin")));
    EXPECT_NE(third.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
  }
}

TEST_F(HttpLimits, FormBodiesCountWhatTheyCostDecoded) {
  // A form body is decoded into parameters several times its size: the address's bound counts that
  // cost, while other bodies count their bytes.
  const struct {
    const char* type;
    int64_t size;
    bool taken;
  } cases[] = {
      {"application/x-www-form-urlencoded", 4 << 20, false},
      {"application/x-www-form-urlencoded; charset=utf-8", 4 << 20, false},
      {"application/x-www-form-urlencoded", 2 << 20, true},
      {"application/octet-stream", 4 << 20, true},
      {"text/xml", 4 << 20, true},
  };
  // Each case from an address of its own: the server lets go of what a closed connection held
  // when it gets to the close, which a loaded machine may leave until after the next case's head.
  int address = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.size));
    const std::string source = "127.0.0." + std::to_string(address++);
    TRawClient raw(server_->Port(), source.c_str());
    ASSERT_TRUE(raw.Send(Head("/index.html", c.size, c.type)));
    const std::string got = raw.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")),
              c.taken ? "HTTP/1.1 100 Continue" : "HTTP/1.1 503 Service Unavailable");
  }
}

TEST_F(HttpLimits, ChunkedBodiesCountAgainstTheLimitsAsTheyArrive) {
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'k') + "\r\n";
  // An upload within the limit goes through chunked as with a length; one beyond it is refused
  // before it is whole, and nothing is stored.
  const struct {
    String name;
    int chunks;
    std::string status;
  } uploads[] = {{u"small.bin", 40, "HTTP/1.1 200 OK"}, {u"large.bin", 70, "HTTP/1.1 413 Payload Too Large"}};
  for (const auto& u : uploads) {
    SCOPED_TRACE(StringToUtf8(u.name));
    TRawClient raw(server_->Port(), "127.0.0.5");
    ASSERT_TRUE(raw.Send(ChunkedHead(UploadTarget(u.name, folder_))));
    for (int i = 0; i < u.chunks && raw.Send(chunk); ++i) {
    }
    raw.Send("0\r\n\r\n");
    EXPECT_EQ(raw.FinalStatus(), u.status);
    EXPECT_EQ(Exists(u.name), u.status.find("200") != std::string::npos ? u"True" : u"False");
  }

  // Bodies in memory: eight clients of one address each send 16 MB of chunks to a page and never
  // end them; the address may hold 16 MB, so most are refused while they arrive, and the server
  // never holds all 128 MB.
  const pid_t pid = ServerPid(*server_);
  ASSERT_GT(pid, 0);
  const int64_t before_kb = StatusKb(pid, "VmRSS");
  std::vector<std::unique_ptr<TRawClient>> clients;
  std::vector<std::thread> senders;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(std::make_unique<TRawClient>(server_->Port(), "127.0.0.6"));
    senders.emplace_back([&, raw = clients.back().get()] {
      if (!raw->Send(ChunkedHead("/index.html"))) return;
      for (int i = 0; i < 256 && raw->Send(chunk); ++i) {
      }
    });
  }
  for (auto& t : senders) t.join();
  // At most one can be held whole; the others are refused once the server has read their chunks.
  std::vector<bool> refused(clients.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::count(refused.begin(), refused.end(), true) < 7 &&
         std::chrono::steady_clock::now() < deadline) {
    for (size_t c = 0; c < clients.size(); ++c)
      refused[c] = refused[c] || clients[c]->ReadUntil("\r\n\r\n", 20).rfind("HTTP/1.1 503", 0) == 0;
  }
  EXPECT_GE(std::count(refused.begin(), refused.end(), true), 7);
  const int64_t peak_kb = StatusKb(pid, "VmHWM");
  // All eight bodies held would be 128 MB beside the rest; the allocator's slack for the refused
  // ones (freed, not yet given back) reaches about 100 MB on a busy machine.
  EXPECT_LT(peak_kb - before_kb, 120 * 1024) << "before " << before_kb << " kB, peak " << peak_kb << " kB";
}

TEST_F(HttpLimits, SpooledBodiesOfAKilledRunAreRemovedAtTheNextStart) {
  TRawClient raw(server_->Port(), "127.0.0.7");
  ASSERT_TRUE(raw.Send(Head(UploadTarget(u"cut.bin", folder_), 3000000)));
  ASSERT_NE(raw.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
  ASSERT_TRUE(raw.Send(std::string(1000000, 'x')));
  ASSERT_EQ(SpoolFiles().size(), 1u);
  // Files the server did not leave: one of a run that still runs (this process), and others.
  const std::string folder = *tmp_ + "/velmora-server/";
  const std::string live = "body-" + std::to_string(getpid()) + "-" + std::string(32, 'a');
  for (const std::string& name : {live, std::string("body-notours"), std::string("keep.txt")})
    std::ofstream(folder + name) << "x";
  client_.reset();
  ASSERT_TRUE(server_->Kill());
  ASSERT_TRUE(StartOrRestart(true));
  // A reply means the listener has started, and the start removes what the killed run left.
  ASSERT_NE(server_->GetRaw("/").Status, 0);
  std::vector<std::string> left = SpoolFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live, "body-notours"}));
  EXPECT_TRUE(fs::exists(folder + "keep.txt"));
  for (const std::string& name : {live, std::string("body-notours"), std::string("keep.txt")})
    fs::remove(folder + name);
}

TEST_F(HttpLimits, AListReadForAReplyCountsAgainstWhatAllAddressesHold) {
  // Texts of 1,000,000 characters: an SQLite read of four holds some 8 MB of values in its list, a
  // file-folder read of four sorted by the text as much in its sort keys, and a "getobjects" of
  // eight inside a batch as much in the reply it builds there (the values as they are: a reply no
  // client reads is not coded).
  const struct {
    const char* kind;
    const char* extension;
    const char16_t* order;
    bool batch;
    int objects;
  } cases[] = {
      {"SQLite", ".nebixdbx", u"", false, 4},
      {"file-folder sorted", ".nebixnas", u"Text", false, 4},
      {"native in a batch", ".nebix", u"", true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto db = OpenClient(*server_, UniqueDbName("lists", c.extension));
    ASSERT_TRUE(db);
    ASSERT_EQ(db->AddTable(u"Gross", {{u"Text", 51}}), u"0");
    for (int i = 0; i < c.objects; ++i)
      ASSERT_FALSE(
          db->Create(u"Gross", {{u"Text", String(1000000, static_cast<char16_t>(u'a' + i))}}).empty());
    // The read's value, and its BIN stream ("" in a batch, which answers only a value).
    auto read = [&]() -> std::pair<String, std::string> {
      auto doc =
          db->Command(u"getobjects", {{u"type", u"Gross"}, {u"resulttype", u"BIN"}, {u"order", c.order}});
      if (c.batch) return {server_->PostBatch({doc.get()}).Value(), std::string()};
      const THarnessReply reply = server_->Post(*doc);
      if (reply.ContentType != "application/octet-stream") return {reply.Value(), std::string()};
      return {u"0", reply.Body};
    };
    const auto alone = read();
    EXPECT_EQ(alone.first, u"0");
    if (!c.batch) {
      EXPECT_GT(alone.second.size(), 8000000u);
    }

    // Another address holds 14 MB of the server's 20 MB: the read does not fit beside it, so it
    // fails whole instead of taking the memory.
    TRawClient holder(server_->Port(), "127.0.0.16");
    ASSERT_TRUE(holder.Send(Head("/index.html", 14 << 20)));
    ASSERT_NE(holder.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
    EXPECT_EQ(read(), std::make_pair(String(u"4"), std::string()));

    // Once that body has been answered, its memory and the failed read's are free again.
    ASSERT_TRUE(holder.Send(std::string(14 << 20, 'a')));
    EXPECT_NE(holder.FinalStatus(), "");
    EXPECT_EQ(read(), alone);
  }
}

TEST_F(HttpLimits, RepliesHeldForSlowReadersCountUntilTheirLastByteIsWritten) {
  // Three texts of 1,000,000 characters: a BIN reply of some 6 MB, below the size from which a reply
  // is spooled, so it is held in memory while it is written.
  auto client = OpenClient(*server_, UniqueDbName("slow"));
  ASSERT_TRUE(client);
  ASSERT_EQ(client->AddTable(u"Gross", {{u"Text", kVarTypeText}}), u"0");
  for (char16_t c : {u'a', u'b', u'c'})
    ASSERT_FALSE(client->Create(u"Gross", {{u"Text", String(1000000, c)}}).empty());
  auto doc = client->Command(u"getobjects", {{u"type", u"Gross"}, {u"resulttype", u"BIN"}});
  // Each connection closes after its reply, so that a reply read whole has given back its room.
  const std::string request = "GET " + Target(*doc) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string alone = ReadWhole(server_->Port(), request, "127.0.0.24");
  ASSERT_GT(alone.size(), 6000000u);

  // Readers that do not read: an address holds two replies within its 16 MB, not a third; a second
  // address one more, within the server's 20 MB; beyond, a reply would go to a spool file, which
  // the 5 MB an address may spool cannot take, so the command fails instead of holding more, and a
  // form body that would pass the server's bound is refused before it is read.
  std::vector<std::unique_ptr<TRawClient>> slow = AskUnread(server_->Port(), request,
                                                            {{"127.0.0.22", true},
                                                             {"127.0.0.22", true},
                                                             {"127.0.0.22", false},
                                                             {"127.0.0.23", true},
                                                             {"127.0.0.24", false}});
  {
    TRawClient form(server_->Port(), "127.0.0.25");
    ASSERT_TRUE(form.Send(Head("/index.html", 1 << 20, "application/x-www-form-urlencoded")));
    EXPECT_EQ(form.FinalStatus(), "HTTP/1.1 503 Service Unavailable");
  }

  // Every reply that was sent arrives whole once it is read.
  for (auto& raw : slow) {
    EXPECT_TRUE(raw->Body() == alone) << "a reply came changed or cut";
    EXPECT_TRUE(raw->Closed());
  }
  // Once they are written, the room is free again.
  EXPECT_TRUE(ReadWhole(server_->Port(), request, "127.0.0.24") == alone)
      << "the replies written still hold their room";
}

TEST_F(HttpLimits, EveryReplyCountsUntilWrittenAndGoesToASpoolFileBeyondTheBounds) {
  // Two texts of 843,750 characters: replies of some 3 MB (the values in Base64) held in memory
  // while they are written, a "getobject" reply document as a batch's.
  auto client = OpenClient(*server_, UniqueDbName("slowone"));
  ASSERT_TRUE(client);
  ASSERT_EQ(client->AddTable(u"Gross", {{u"Text", kVarTypeText}, {u"More", kVarTypeText}}), u"0");
  const String id = client->Create(u"Gross", {{u"Text", String(843750, u'g')}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(client->Update(u"EDIT", u"Gross", id, {{u"More", String(843750, u'h')}}).Value(), u"0");
  // "getobject" is counted as the listener takes its reply, the XML form of "getobjects" as its
  // stream is written, never twice. Each connection closes after its reply, so that a reply read
  // whole has given back its room.
  const struct {
    const char* what;
    std::unique_ptr<TXML> doc;
    bool heldPast;  // a reply that neither memory nor disk can take is sent, or fails its command
  } cases[] = {
      {"getobject", client->Command(u"getobject", {{u"id", id}}), true},
      {"getobjects", client->Command(u"getobjects", {{u"type", u"Gross"}}), false},
  };
  // Readers that do not read: an address holds five replies in its 16 MB, the sixth goes to a spool
  // file (the 5 MB it may spool); a second address one more in the server's 20 MB, then one more
  // spooled, which is all the server may spool.
  const std::vector<TUnreadAsk> asks = {{"127.0.0.26", true}, {"127.0.0.26", true}, {"127.0.0.26", true},
                                        {"127.0.0.26", true}, {"127.0.0.26", true}, {"127.0.0.26", true},
                                        {"127.0.0.27", true}, {"127.0.0.27", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = "GET " + Target(*c.doc) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The reply names the client's address: what each address is answered, read whole.
    std::map<std::string, std::string> alone;
    for (const char* source : {"127.0.0.26", "127.0.0.27", "127.0.0.28"}) {
      alone[source] = ReadWhole(server_->Port(), request, source);
      ASSERT_GT(alone[source].size(), 2900000u);
      ASSERT_LT(alone[source].size(), 3200000u);
    }

    std::vector<std::unique_ptr<TRawClient>> slow = AskUnread(server_->Port(), request, asks, "text/xml");
    EXPECT_EQ(SpoolFiles("reply-").size(), 2u);
    // Beyond, a form body is refused before it is read.
    {
      TRawClient form(server_->Port(), "127.0.0.28");
      ASSERT_TRUE(form.Send(Head("/index.html", 1 << 20, "application/x-www-form-urlencoded")));
      EXPECT_EQ(form.FinalStatus(), "HTTP/1.1 503 Service Unavailable");
    }
    // A reply that neither memory nor disk can take: one its command has built whole still goes out
    // (the command has run), counted past the bound, and until it has been written the server takes
    // no new request; a stream that could not be held fails its command, which answers -999.
    std::vector<std::unique_ptr<TRawClient>> more =
        AskUnread(server_->Port(), request, {{"127.0.0.28", c.heldPast}}, "text/xml");
    EXPECT_EQ(SpoolFiles("reply-").size(), 2u);
    {
      TRawClient late(server_->Port(), "127.0.0.29");
      ASSERT_TRUE(late.Send(request));
      if (c.heldPast)
        EXPECT_EQ(late.FinalStatus(), "HTTP/1.1 503 Service Unavailable");
      else
        EXPECT_EQ(late.ReplyValue(), u"-999");
    }

    // Every reply arrives whole once it is read, and the spool files go.
    for (auto& raw : more) slow.push_back(std::move(raw));
    for (size_t i = 0; i < slow.size(); ++i) {
      TRawClient& raw = *slow[i];
      const std::string& expected = alone[i < asks.size() ? asks[i].Source : "127.0.0.28"];
      const std::string body = raw.Body();
      EXPECT_TRUE(body == expected) << "reply " << i << " came changed or cut: " << body.size()
                                    << " bytes of " << expected.size();
      EXPECT_TRUE(raw.Closed());
    }
    slow.clear();
    EXPECT_TRUE(ReadWhole(server_->Port(), request, "127.0.0.26") == alone["127.0.0.26"])
        << "the replies written still hold their room";
    EXPECT_EQ(SpoolFiles("reply-"), std::vector<std::string>());
  }
}

// Downloads of a local store are sent from the stored file itself: slow readers of a file, many
// times what the disk bounds allow, leave nothing in the temporary folder, and each gets the file
// as it was asked for, though it is replaced and then deleted meanwhile.
TEST_F(HttpLimits, DownloadsOfALocalStoreMakeNoCopies) {
  const int64_t size = 3000000;
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  auto upload = [&](const std::string& l_Bytes) {
    TRawClient raw(server_->Port(), "127.0.0.41");
    return raw.Send(Head(UploadTarget(u"big.bin", folder_), static_cast<int64_t>(l_Bytes.size()))) &&
                   raw.ReadUntil("100 Continue").find("100 Continue") != std::string::npos &&
                   raw.Send(l_Bytes)
               ? raw.ReplyValue()
               : u"(not sent)";
  };
  ASSERT_EQ(upload(bytes), u"0");
  auto doc = client_->Command(u"folder.getfile", {{u"folderconnection", folder_}, {u"filename", u"big.bin"}});
  const std::string request = "GET " + Target(*doc) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // Five readers that do not read hold 15 MB of downloads, three times what the address may spool.
  std::vector<std::unique_ptr<TRawClient>> slow =
      AskUnread(server_->Port(), request, std::vector<TUnreadAsk>(5, {"127.0.0.40", true}));
  int64_t held = 0;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(*tmp_ + "/velmora-server")) {
    if (!e.is_regular_file()) continue;
    held += static_cast<int64_t>(e.file_size());
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(held, 0) << names.size() << " files, the first " << (names.empty() ? "" : names.front());

  ASSERT_EQ(upload(std::string(1000, 'n')), u"0");
  EXPECT_EQ(client_->Send(u"folder.deletefile", {{u"folderconnection", folder_}, {u"filename", u"big.bin"}})
                .Value(),
            u"0");
  for (auto& raw : slow) {
    EXPECT_TRUE(raw->Body() == bytes) << "a download came changed or cut";
    EXPECT_TRUE(raw->Closed());
  }
}

// The files the server's process holds open whose paths start with l_Prefix (" (deleted)" ends
// those that lost their name).
std::vector<std::string> OpenFilesStartingWith(pid_t l_Pid, const std::string& l_Prefix) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(l_Pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(l_Prefix, 0) == 0) files.push_back(target);
  }
  return files;
}

// "deletedatabase" while a file of the database's store is downloaded is whole or does nothing:
// with the database closed the file, the store and all are gone, at once and for good (a new
// database of the name starts with an empty store); while it is open nothing changes. Either way
// the download, sent from the stored file, arrives whole.
TEST_F(HttpLimits, ADatabaseDeletedWhileItsFileIsDownloadedGoesWhole) {
  std::string bytes(3000000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 1013) & 0xFF);
  const pid_t pid = ServerPid(*server_);
  ASSERT_GT(pid, 0);
  const struct {
    bool open;  // the database stays open while it is deleted
    const char16_t* answer;
  } cases[] = {{false, u"True"}, {true, u"False"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open ? "open" : "closed");
    const String name = UniqueDbName("deleted", ".nebixdbx");
    const std::string stem = StringToUtf8(name.substr(0, name.size() - 9));
    const fs::path local(server_->LocalDbFolder());
    auto owner = OpenClient(*server_, name);
    ASSERT_TRUE(owner);
    const String folder = owner->Send(u"folder.connect", {{u"access", u"0"}}).Value();
    ASSERT_TRUE(UploadToStore(*owner, folder, u"big.bin", bytes));
    auto doc = owner->Command(u"folder.getfile", {{u"folderconnection", folder}, {u"filename", u"big.bin"}});
    const std::string request = "GET " + Target(*doc) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::vector<std::unique_ptr<TRawClient>> reader =
        AskUnread(server_->Port(), request, {{"127.0.0.70", true}});
    ASSERT_EQ(reader.size(), 1u);
    // The reply is still being read from the stored file.
    ASSERT_EQ(OpenFilesStartingWith(pid, (local / stem).string() + "/").size(), 1u);
    if (!c.open) {
      owner->Send(u"closedatabase");
      // A journal that a crash left beside it goes with it, or a new database would take it.
      std::ofstream(local / (StringToUtf8(name) + "-journal"), std::ios::binary)
          << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) << std::string(4096, '\0');
    }

    const THarnessReply deleted =
        server_->Post(*TServerHarness::Command(u"deletedatabase", {{u"filename", Utf8ToString(stem)}}));
    EXPECT_EQ(deleted.Value(), c.answer);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(local))
      if (e.path().filename().string().rfind(stem, 0) == 0) left.push_back(e.path().filename().string());
    if (c.open) {
      EXPECT_TRUE(fs::is_directory(local / stem));
      EXPECT_TRUE(fs::exists(local / StringToUtf8(name)));
    } else {
      EXPECT_EQ(left, std::vector<std::string>());
    }
    EXPECT_TRUE(reader.front()->Body() == bytes) << "the download came changed or cut";
    EXPECT_TRUE(reader.front()->Closed());
    if (c.open) {
      const THarnessReply info =
          owner->Send(u"folder.getfileinfoin", {{u"folderconnection", folder}, {u"filename", u"big.bin"}});
      ASSERT_TRUE(info.Xml && info.Xml->GetNodeDirect(u"FILE"));
      EXPECT_EQ(info.Xml->GetNodeDirect(u"FILE")->GetText(u"exists", u""), u"True");
      owner->Send(u"closedatabase");
      continue;
    }
    // Deleted once: a second delete finds nothing, and a new database of the name has no files.
    EXPECT_EQ(server_->Post(*TServerHarness::Command(u"deletedatabase", {{u"filename", Utf8ToString(stem)}}))
                  .Value(),
              u"False");
    auto again = OpenClient(*server_, name);
    ASSERT_TRUE(again);
    const String store = again->Send(u"folder.connect", {{u"access", u"0"}}).Value();
    const THarnessReply info =
        again->Send(u"folder.getfileinfoin", {{u"folderconnection", store}, {u"filename", u"big.bin"}});
    ASSERT_TRUE(info.Xml && info.Xml->GetNodeDirect(u"FILE"));
    EXPECT_EQ(info.Xml->GetNodeDirect(u"FILE")->GetText(u"exists", u""), u"False");
    again->Send(u"closedatabase");
    EXPECT_EQ(OpenFilesStartingWith(pid, (local / stem).string()), std::vector<std::string>());
  }
}

TEST_F(HttpLimits, HeaderLinesThatAProxyCouldReadOtherwiseAreRefused) {
  static const char kNul[] = "GET / HTTP/1.1\r\nHost: x\r\nX-Note: a\0b\r\n\r\n";
  static const char kNulInName[] = "GET / HTTP/1.1\r\nHost: x\r\nX-No\0te: a\r\n\r\n";
  const struct {
    std::string request;
    bool refused;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length\t: 5\r\n\r\nhello", true},
      {std::string(kNul, sizeof kNul - 1), true},
      {std::string(kNulInName, sizeof kNulInName - 1), true},
      // A second Transfer-Encoding line: a proxy that joins the two ("chunked, gzip") frames the
      // body otherwise.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       true},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true},
      // A line ends only at CRLF: a bare LF or CR anywhere else is refused, since a proxy that
      // ends lines at LF would read another header (or another chunk) than the server.
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\nContent-Length: 5\r\n\r\nhello", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\rContent-Length: 5\r\n\r\nhello", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX\nA: 1\r\n\r\n", true},
      {"GET /\n HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\nHost: x\n\n", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a\nb\r\nhello\r\n0\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\nb\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Note: a b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Note: a\tb\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a\r\nhello\r\n0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    TRawClient raw(server_->Port(), "127.0.0.8");
    ASSERT_TRUE(raw.Send(c.request));
    const std::string status = raw.FinalStatus();
    EXPECT_EQ(status == "HTTP/1.1 400 Bad Request", c.refused) << status;
  }
}

// Starts l_Server with its temporary folder in l_Tmp and l_Settings (lines "name=value") in its
// registry.
bool StartWithSettings(TServerHarness& l_Server, const std::string& l_Tmp, const std::string& l_Settings) {
  setenv("TMPDIR", l_Tmp.c_str(), 1);
  const bool started = l_Server.Start() && l_Server.Terminate();
  std::ofstream(l_Server.RootFolder() + "/config/registry.conf", std::ios::binary)
      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server]\n"
      << l_Settings;
  const bool restarted = started && l_Server.Restart();
  unsetenv("TMPDIR");
  return restarted;
}

// Replies of "getobjects" that pass 10,000,000 bytes are written to spool files: these count
// against the disk bounds of the address and of the server while the reply is being sent, and a
// start removes those of a killed run.
TEST(ReplySpools, CountAgainstTheDiskBoundsAndAreRemovedAfterAKill) {
  char pattern[] = "/tmp/velmora-replies-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string tmp = pattern;
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(StartWithSettings(
      server, tmp, "MaxUploadSpoolBytesPerAddress=40000000\nMaxUploadSpoolBytesTotal=60000000\n"));
  const std::string folder = tmp + "/velmora-server/";
  auto query_files = [&] {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".query") files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
  };

  // Eight texts of 1,000,000 characters: a BIN reply of some 16,000,000 bytes, spooled.
  auto client = OpenClient(server, UniqueDbName("replies"));
  ASSERT_TRUE(client);
  ASSERT_EQ(client->AddTable(u"Gross", {{u"Text", kVarTypeText}}), u"0");
  for (int i = 0; i < 8; ++i)
    ASSERT_FALSE(
        client->Create(u"Gross", {{u"Text", String(1000000, static_cast<char16_t>(u'a' + i))}}).empty());
  auto doc = client->Command(u"getobjects", {{u"type", u"Gross"}, {u"resulttype", u"BIN"}});
  const std::string target =
      "/nebix.function?$xml=" + TServerHarness::PercentEncode(StringToUtf8(doc->AsText(false, true)));
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";

  // Replies nobody reads: two fit the address's bound, the third fails; a second address adds one
  // more until the server's bound is passed.
  std::vector<std::unique_ptr<TRawClient>> unread = AskUnread(server.Port(), request,
                                                              {{"127.0.0.20", true},
                                                               {"127.0.0.20", true},
                                                               {"127.0.0.20", false},
                                                               {"127.0.0.21", true},
                                                               {"127.0.0.21", false}});
  ASSERT_EQ(query_files().size(), 3u);

  // Killed while sending them: the next start removes them, and only them.
  const std::string live = "reply-" + std::to_string(getpid()) + "-" + std::string(32, 'b') + ".query";
  for (const std::string& name : {live, std::string("notours.query")}) std::ofstream(folder + name) << "x";
  client.reset();
  ASSERT_TRUE(server.Kill());
  unread.clear();
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_TRUE(server.Restart());
  unsetenv("TMPDIR");
  ASSERT_NE(server.GetRaw("/").Status, 0);
  EXPECT_EQ(query_files(), (std::vector<std::string>{"notours.query", live}));
  ASSERT_TRUE(server.Terminate());
  fs::remove_all(tmp);
}

// A reply sent from its spool file holds the piece being sent in memory: the piece counts against
// the memory bounds until the reply has been written.
TEST(ReplySpools, ThePieceBeingSentCountsInMemory) {
  char pattern[] = "/tmp/velmora-pieces-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string tmp = pattern;
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(
      StartWithSettings(server, tmp, "MaxBodyMemoryPerAddress=1048576\nMaxBodyMemoryTotal=16777216\n"));

  // Thirty texts of 100,000 characters: a BIN reply of some 6 MB, which the 1 MB an address may
  // hold in memory cannot take, so it goes to its spool file.
  auto client = OpenClient(server, UniqueDbName("pieces"));
  ASSERT_TRUE(client);
  ASSERT_EQ(client->AddTable(u"Gross", {{u"Text", kVarTypeText}}), u"0");
  for (int i = 0; i < 30; ++i)
    ASSERT_FALSE(
        client->Create(u"Gross", {{u"Text", String(100000, static_cast<char16_t>(u'a' + i % 26))}}).empty());
  auto doc = client->Command(u"getobjects", {{u"type", u"Gross"}, {u"resulttype", u"BIN"}});
  const std::string request =
      "GET /nebix.function?$xml=" + TServerHarness::PercentEncode(StringToUtf8(doc->AsText(false, true))) +
      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string alone = ReadWhole(server.Port(), request, "127.0.0.31");
  ASSERT_GT(alone.size(), 6000000u);

  // Readers that do not read: four pieces of 256 kB are all the address may hold; a fifth reply is
  // sent all the same, in smaller pieces, and the address's next body is refused while they are
  // written. Another address is not held back.
  std::vector<std::unique_ptr<TRawClient>> slow =
      AskUnread(server.Port(), request, std::vector<TUnreadAsk>(5, {"127.0.0.30", true}));
  const std::string form =
      "POST /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n"
      "Expect: 100-continue\r\n\r\n";
  auto first_line = [&](const char* l_Source) {
    TRawClient raw(server.Port(), l_Source);
    const std::string got = raw.Send(form) ? raw.ReadUntil("\r\n") : std::string();
    return got.substr(0, got.find("\r\n"));
  };
  EXPECT_EQ(first_line("127.0.0.30"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(first_line("127.0.0.31"), "HTTP/1.1 100 Continue");

  // Every reply arrives whole; once they are written, the address's room is free again.
  for (auto& raw : slow) {
    EXPECT_TRUE(raw->Body() == alone) << "a reply came changed or cut";
    EXPECT_TRUE(raw->Closed());
  }
  EXPECT_EQ(first_line("127.0.0.30"), "HTTP/1.1 100 Continue");
  client.reset();
  EXPECT_TRUE(server.Terminate());
  fs::remove_all(tmp);
}

// Server A, its temporary folder in a folder of the test's own, with a folder store of a database
// chained to a native database of server B.
struct TChainedStore {
  std::string Tmp;
  TServerHarness B{THarnessMode::kBinary}, A{THarnessMode::kBinary};
  std::unique_ptr<TClient> Client;
  String Folder;

  bool Start(const std::string& l_Name, const std::string& l_Settings) {
    char pattern[] = "/tmp/velmora-store-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    Tmp = pattern;
    if (!B.Start() || !StartWithSettings(A, Tmp, l_Settings)) return false;
    const String remote = UniqueDbName(l_Name, ".nebixdbx");
    if (!OpenClient(B, remote)) return false;
    const String chain = UniqueDbName(l_Name, ".nebixcloud");
    WriteConnectionFile(A, chain,
                        "server=" + Url(B) + "\r\ndatabase=" + StringToUtf8(remote) +
                            "\r\nusername=chained\r\npassword=geheim\r\n");
    Client = OpenClient(A, chain, false);
    if (!Client) return false;
    Folder = Client->Send(u"folder.connect", {{u"access", u"0"}}).Value();
    return StrToIntDefault(Folder, -1) >= 0;
  }
};

// A download of a store on another server is sent from a copy fetched here: the copies count
// against the disk bounds of the address and of the server until their last byte is sent (a
// download beyond them is answered 503), and a start removes those of a killed run.
TEST(DownloadCopies, CountAgainstTheDiskBoundsAndAreRemovedAfterAKill) {
  TChainedStore store;
  ASSERT_TRUE(store.Start("copies", "MaxUploadSpoolBytesPerAddress=5000000\nMaxUploadSpoolBytesTotal=8000000\n"));
  const std::string& tmp = store.Tmp;
  TServerHarness &a = store.A, &b = store.B;
  std::unique_ptr<TClient>& client = store.Client;
  const String& folder = store.Folder;
  std::string bytes(3000000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  ASSERT_TRUE(UploadToStore(*client, folder, u"big.bin", bytes));
  auto doc = client->Command(u"folder.getfile", {{u"folderconnection", folder}, {u"filename", u"big.bin"}});
  const std::string request = "GET /nebix.function?$xml=" +
                              TServerHarness::PercentEncode(StringToUtf8(doc->AsText(false, true))) +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string copies_at = tmp + "/velmora-server/";
  auto copies = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(copies_at, ec))
      if (e.path().filename().string().rfind("download-", 0) == 0) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // Readers that do not read: one copy fits the address's 5 MB, a second does not; a second
  // address takes one more, within the server's 8 MB, a third none.
  auto unread = [&](const char* l_Source) {
    auto raw = std::make_unique<TRawClient>(a.Port(), l_Source, 4096);
    EXPECT_TRUE(raw->Send(request));
    return raw;
  };
  std::vector<std::unique_ptr<TRawClient>> slow;
  for (const char* source : {"127.0.0.50", "127.0.0.51"}) {
    slow.push_back(unread(source));
    EXPECT_EQ(slow.back()->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u) << source;
  }
  for (const char* source : {"127.0.0.50", "127.0.0.52"})
    EXPECT_EQ(unread(source)->FinalStatus(), "HTTP/1.1 503 Service Unavailable") << source;
  EXPECT_EQ(copies().size(), 2u);

  // A copy sent whole is removed, and its room is free again.
  EXPECT_TRUE(slow.front()->Body() == bytes) << "a download came changed or cut";
  EXPECT_TRUE(slow.front()->Closed());
  EXPECT_EQ(copies().size(), 1u);
  EXPECT_TRUE(ReadWhole(a.Port(), request, "127.0.0.50") == bytes);

  // Killed while one is sent: the next start removes its copy, and only what a run of ours left.
  const std::string live = "download-" + std::to_string(getpid()) + "-" + std::string(32, 'c');
  for (const std::string& name : {live, std::string("download-notours")}) fs::create_directory(copies_at + name);
  client.reset();
  ASSERT_TRUE(a.Kill());
  slow.clear();
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_TRUE(a.Restart());
  unsetenv("TMPDIR");
  ASSERT_NE(a.GetRaw("/").Status, 0);
  EXPECT_EQ(copies(), (std::vector<std::string>{live, "download-notours"}));
  ASSERT_TRUE(a.Terminate());
  ASSERT_TRUE(b.Terminate());
  fs::remove_all(tmp);
}

// A small upload goes to a temporary file before the store takes it; a start after a kill in
// between removes it, as it removes spools and download copies.
TEST(UploadCopies, ASmallUploadsFileOfAKilledRunIsRemovedAtTheNextStart) {
  TChainedStore store;
  ASSERT_TRUE(store.Start("uploads", ""));
  const std::string& tmp = store.Tmp;
  TServerHarness &a = store.A, &b = store.B;
  std::unique_ptr<TClient>& client = store.Client;
  const String& folder = store.Folder;
  const std::string work = tmp + "/velmora-server/";
  auto folders = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec))
      if (e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = folders();

  // The other server stands still, so the upload waits in A with its file written.
  ASSERT_TRUE(b.Signal(SIGSTOP));
  auto doc = client->Command(u"folder.addfile",
                             {{u"folderconnection", folder}, {u"newfilename", u"small.txt"}, {u"overwrite", u"11"}});
  const std::string body = "a small upload";
  TRawClient raw(a.Port(), "127.0.0.61");
  ASSERT_TRUE(raw.Send("POST /nebix.function?$xml=" +
                       TServerHarness::PercentEncode(StringToUtf8(doc->AsText(false, true))) +
                       " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
  std::vector<std::string> made;
  for (int i = 0; i < 600 && made.empty(); ++i) {
    for (const std::string& name : folders())
      if (!std::binary_search(before.begin(), before.end(), name)) made.push_back(name);
    if (made.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(made.empty()) << "the upload's file never appeared";

  ASSERT_TRUE(a.Kill());
  ASSERT_TRUE(b.Signal(SIGCONT));
  client.reset();
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_TRUE(a.Restart());
  unsetenv("TMPDIR");
  ASSERT_NE(a.GetRaw("/").Status, 0);
  for (const std::string& name : made) EXPECT_FALSE(fs::exists(work + name)) << name << " was left";
  ASSERT_TRUE(a.Terminate());
  ASSERT_TRUE(b.Terminate());
  fs::remove_all(tmp);
}

// Whether an object of the reply has a field of that value.
bool HoldsText(const THarnessReply& l_Reply, const std::string& l_Value) {
  for (pugi::xml_node object : Children(l_Reply, "OBJECTS", "OBJECT"))
    for (const auto& [name, value] : Attributes(l_Reply, object))
      if (value == l_Value) return true;
  return false;
}

// With small memory bounds a read takes the room it needs, not a megabyte at a time: a "getobjects"
// of one small object is answered, as XML, as a BIN stream and inside a batch.
TEST(SmallMemoryBounds, AReadOfOneSmallObjectIsAnswered) {
  for (const int64_t bound : {int64_t{65536}, int64_t{1} << 20, int64_t{2} << 20}) {
    SCOPED_TRACE(bound);
    char pattern[] = "/tmp/velmora-small-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string tmp = pattern;
    TServerHarness server(THarnessMode::kBinary);
    ASSERT_TRUE(StartWithSettings(server, tmp, "MaxBodyMemoryTotal=" + std::to_string(bound) + "\n"));
    auto client = OpenClient(server, UniqueDbName("small"));
    ASSERT_TRUE(client);
    ASSERT_EQ(client->AddTable(u"Klein", {{u"Text", kVarTypeText}}), u"0");
    ASSERT_FALSE(client->Create(u"Klein", {{u"Text", u"abcd"}}).empty());
    auto xml = client->Command(u"getobjects", {{u"type", u"Klein"}});
    const THarnessReply read = server.Post(*xml);
    EXPECT_EQ(read.Value(), u"0");
    EXPECT_TRUE(HoldsText(read, "abcd"));
    auto bin = client->Command(u"getobjects", {{u"type", u"Klein"}, {u"resulttype", u"BIN"}});
    const THarnessReply stream = server.Post(*bin);
    EXPECT_EQ(stream.ContentType, "application/octet-stream");
    EXPECT_NE(stream.Body.find(std::string("a\0b\0c\0d\0", 8)), std::string::npos);
    // A batch answers only whether every command did what it asked for.
    EXPECT_EQ(server.PostBatch({xml.get()}).Value(), u"0");
    client.reset();
    EXPECT_TRUE(server.Terminate());
    fs::remove_all(tmp);
  }
}

// An IPv4 address of this machine's interfaces other than loopback; "" when it has none.
std::string InterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string();
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The last 256 of the server's 4096 connections are kept for its own machine: while other
// addresses hold all the rest, a client on one of the machine's interface addresses still gets in,
// as one on 127.0.0.1 does.
TEST(KeptRoom, TheMachinesInterfaceAddressesGetInDuringAFlood) {
  const std::string own = InterfaceAddress();
  if (own.empty()) GTEST_SKIP() << "this machine has no interface address but loopback";
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  auto ping = TServerHarness::Command(u"ping");
  const std::string request =
      "GET /nebix.function?$xml=" + TServerHarness::PercentEncode(StringToUtf8(ping->AsText(false, true))) +
      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Each flood connection sends the head of a body and then waits; the server answers "100 Continue"
  // to one it takes (and waits 30 s for the body), 503 to one it refuses.
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
      "Content-Length: 1\r\nExpect: 100-continue\r\n\r\n";
  auto flood = [&](const std::string& l_Source) {
    auto raw = std::make_unique<TRawClient>(server.Port(), l_Source.c_str());
    if (!raw->Connected() || !raw->Send(head)) return std::unique_ptr<TRawClient>();
    return raw;
  };
  // The first status line the server answers a flood connection with.
  auto first_line = [](TRawClient& l_Raw) {
    const std::string got = l_Raw.ReadUntil("\r\n");
    return got.substr(0, got.find("\r\n"));
  };
  std::vector<std::unique_ptr<TRawClient>> held;
  bool refused = false;
  for (int a = 2; a < 20 && !refused; ++a) {
    const std::string source = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 256 && !refused; ++i) {
      auto raw = flood(source);
      ASSERT_TRUE(raw) << source;
      const std::string line = first_line(*raw);
      if (line == "HTTP/1.1 503 Service Unavailable")
        refused = true;
      else if (line == "HTTP/1.1 100 Continue")
        held.push_back(std::move(raw));
      else
        FAIL() << source << ": " << line;
    }
  }
  ASSERT_TRUE(refused) << held.size() << " connections taken, none refused";
  EXPECT_GE(held.size(), 3840u);

  const struct { std::string source, destination; } own_machine[] = {{own, own}, {"127.0.0.1", "127.0.0.1"}};
  for (const auto& c : own_machine) {
    SCOPED_TRACE(c.source + " to " + c.destination);
    TRawClient raw(server.Port(), c.source.c_str(), 0, c.destination.c_str());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(request));
    EXPECT_EQ(raw.FinalStatus(), "HTTP/1.1 200 OK");
  }
  // The flood still holds the rest: another address is still refused.
  auto late = flood("127.0.0.20");
  ASSERT_TRUE(late);
  EXPECT_EQ(first_line(*late), "HTTP/1.1 503 Service Unavailable");
}

}  // namespace
}  // namespace nebix::testing
