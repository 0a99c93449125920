// Many clients at once on one server: writers waiting for another client's transaction never keep
// its owner out, and requests written back to back on one connection are all answered in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "foundation/lib_string_codec.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

namespace nebix {
namespace {

using testing::OpenClient;
using testing::TServerHarness;
using testing::UniqueDbName;

class Concurrency : public testing::TSharedServerTest<Concurrency> {};

TEST_F(Concurrency, TheTransactionOwnerIsServedWhileManyWritersWait) {
  const String db = UniqueDbName("crowd");
  auto owner = OpenClient(*server_, db);
  auto other = OpenClient(*server_, db, false);
  ASSERT_EQ(owner->Send(u"begintransaction").Value(), u"4");
  // More waiting writers than a fixed pool of request threads would have.
  std::vector<std::future<String>> writers;
  for (int i = 0; i < 100; ++i) {
    writers.push_back(std::async(std::launch::async, [&other, i] {
      return other
          ->Send(u"setvalue", {{u"fieldname", u"w" + Utf8ToString(std::to_string(i))}, {u"value", u"x"}})
          .Value();
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The owner still gets through, reads and ends its transaction.
  EXPECT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"o"}, {u"value", u"owner"}}).Value(), u"0");
  EXPECT_EQ(owner->Send(u"endtransaction").Value(), u"4");
  for (auto& writer : writers) EXPECT_EQ(writer.get(), u"0");
  EXPECT_EQ(other->Send(u"getvalue", {{u"fieldname", u"w99"}}).Result(u"value_field"), u"x");
  EXPECT_EQ(other->Send(u"getvalue", {{u"fieldname", u"o"}}).Result(u"value_field"), u"owner");
}

TEST_F(Concurrency, PipelinedCommandsAreAllAnsweredInOrder) {
  std::string requests;
  for (const char* word : {"ping", "listdatabases", "ping"}) {
    auto doc = TServerHarness::Command(Utf8ToString(word));
    const std::string body = "$xml=" + StringToUtf8(doc->AsText(false, true));
    requests +=
        "POST /nebix.function HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  // Three replies; the commands' words come back in the order sent.
  std::string replies;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto count = [&] {
    size_t n = 0;
    for (size_t at = replies.find("HTTP/1.1 200"); at != std::string::npos;
         at = replies.find("HTTP/1.1 200", at + 1))
      ++n;
    return n;
  };
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (count() == 3) break;
      continue;
    }
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    replies.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  ASSERT_EQ(count(), 3u) << replies;
  // Each reply body is one document; its command word is in a Base64 attribute, so compare the
  // decoded replies by splitting at the status lines.
  std::vector<String> words;
  size_t at = replies.find("\r\n\r\n");
  while (at != std::string::npos) {
    const size_t next = replies.find("HTTP/1.1 ", at);
    const std::string body =
        replies.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
    auto doc = TXML::Create(Utf8ToString(body), 0);
    ASSERT_TRUE(doc);
    auto result = doc->GetNodeDirect(u"RESULT");
    ASSERT_TRUE(result);
    words.push_back(result->GetText(u"command", String()));
    at = next == std::string::npos ? next : replies.find("\r\n\r\n", next);
  }
  EXPECT_EQ(words, (std::vector<String>{u"ping", u"listdatabases", u"ping"}));
}

}  // namespace
}  // namespace nebix
