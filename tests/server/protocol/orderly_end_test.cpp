// Black-box tests of the program's orderly end while a client's command waits on a peer that never
// answers: a web database's script and a chained server. SIGTERM cuts the transfer, the command
// answers failure and the program ends soon, long before the transfer's own time-outs (the web
// statement bound is set to ten minutes, a chained call waits two minutes a try). The save and load
// signals that come during the end change nothing: the waiting command is still answered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

// A loopback peer that takes connections and never answers.
class TSilentPeer {
 public:
  TSilentPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        accepted_.push_back(fd);
        ++count_;
      }
    });
  }
  ~TSilentPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : accepted_) close(fd);
    close(listener_);
  }
  int Port() const { return port_; }
  // Waits until a request came in; false when none did within the limit.
  bool WaitForRequest(std::chrono::seconds l_Limit) const {
    const auto deadline = std::chrono::steady_clock::now() + l_Limit;
    while (count_ == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::vector<int> accepted_;  // the accepting thread's
  std::thread thread_;
};

TEST(OrderlyEnd, CutsTransfersToPeersThatNeverAnswer) {
  const struct {
    const char* name;
    bool scrambled;  // a chained server's connection file is scrambled, a web database's is not
    std::string (*lines)(int);
  } cases[] = {
      {"ende.nebixphp", false,
       [](int l_Port) {
         return "Database=velmora_ende\r\nUserName=nebix\r\nPassword=geheim\r\nHost=http://"
                "127.0.0.1\r\nPort=" +
                std::to_string(l_Port) + "\r\nService=nebix.php\r\n";
       }},
      {"ende.nebixcloud", true,
       [](int l_Port) {
         return "server=http://127.0.0.1:" + std::to_string(l_Port) +
                "\r\ndatabase=fern.nebixdbx\r\nusername=chained\r\npassword=geheim\r\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSilentPeer peer;
    ASSERT_GT(peer.Port(), 0);
    TServerHarness server(THarnessMode::kBinary);
    ASSERT_TRUE(server.Start());
    SetQuerySeconds(server, "600");
    const String name = Utf8ToString(c.name);
    if (c.scrambled) {
      WriteConnectionFile(server, name, c.lines(peer.Port()));
    } else {
      std::ofstream(server.LocalDbFolder() + "/" + c.name) << c.lines(peer.Port());
    }
    auto waiting = std::async(std::launch::async, [&] {
      return server.Post(
          *TServerHarness::Command(u"opendatabase", {{u"username", u"tester"}, {u"database", name}}));
    });
    ASSERT_TRUE(peer.WaitForRequest(std::chrono::seconds(60)));
    auto ended = std::async(std::launch::async, [&] { return server.Terminate(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    EXPECT_NE(waiting.get().Value(), u"0");
  }
}

// Sends an HTTP request on a socket of its own; the socket, -1 when it cannot.
int SendRaw(int l_Port, const std::string& l_Request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(l_Port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, l_Request.data(), l_Request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l_Request.size())) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Waits until the server has read what the socket sent (the kernel holds none of it for the
// server's end of the connection any more); false when it does not within the limit.
bool WaitServerRead(int l_Socket, int l_ServerPort, std::chrono::seconds l_Limit) {
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  if (getsockname(l_Socket, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return false;
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", l_ServerPort);
  std::snprintf(remote, sizeof remote, ":%04X", ntohs(mine.sin_port));
  const auto deadline = std::chrono::steady_clock::now() + l_Limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // "sl local rem st tx_queue:rx_queue ...": the server's end has our port as its remote one.
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string sl, l, r, st, queues;
      fields >> sl >> l >> r >> st >> queues;
      if (l.size() > 5 && l.substr(l.size() - 5) == local && r.size() > 5 &&
          r.substr(r.size() - 5) == remote && queues.substr(queues.find(':') + 1) == "00000000")
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(OrderlyEnd, SaveAndLoadSignalsDuringTheEndChangeNothing) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  // The end waits for the write below until its bound runs out.
  SetQuerySeconds(server, "20");
  auto owner = OpenClient(server, u"ende.nebix");
  ASSERT_EQ(owner->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  auto writer = OpenClient(server, u"ende.nebix", false);
  ASSERT_EQ(owner->Send(u"begintransaction").Result(u"command"), u"begintransaction");
  // A write of another connection waits for the transaction to end.
  const std::string body =
      "$xml=" +
      StringToUtf8(
          writer->UpdateDocument(u"CREATE", u"Kunden", u"K1", {{u"Name", u"wartet"}})->AsText(false, true));
  const int waiting = SendRaw(server.Port(),
                              "POST /nebix.function HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_GE(waiting, 0);
  EXPECT_TRUE(WaitServerRead(waiting, server.Port(), std::chrono::seconds(60)));

  // The end saves the connection list first; the signals come after.
  const std::string list = server.RootFolder() + "/connections.txt";
  ASSERT_FALSE(std::filesystem::exists(list));
  ASSERT_TRUE(server.Signal(SIGTERM));
  for (int i = 0; i < 2400 && !std::filesystem::exists(list); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(std::filesystem::exists(list));
  server.Signal(SIGUSR1);
  server.Signal(SIGUSR2);

  std::string reply;
  const timeval limit{120, 0};
  setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  for (ssize_t n; (n = recv(waiting, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<size_t>(n));
  close(waiting);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "the waiting write is answered: " << reply;
  ASSERT_TRUE(server.WaitEnd(std::chrono::seconds(120)));
  EXPECT_EQ(server.ExitStatus(), 0);
}

}  // namespace
