// Black-box tests of the program's orderly end while a client's command waits on a peer that never
// answers: a web database's script and a chained server. SIGTERM cuts the transfer, the command
// answers failure and the program ends soon, long before the transfer's own time-outs (the web
// statement bound is set to ten minutes, a chained call waits two minutes a try).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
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

}  // namespace
