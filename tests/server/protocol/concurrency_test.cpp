// Many clients at once on one server: writers waiting for another client's transaction never keep
// its owner out, creates of many clients at once are each answered with their own outcome,
// requests written back to back on one connection are all answered in order, and reads and
// statements that would hold a database past their time bound fail and let the others in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "foundation/lib_string_codec.h"
#include "model/lib_nebixpublic.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

namespace nebix {
namespace {

using testing::Children;
using testing::ExpectFailed;
using testing::OpenClient;
using testing::SetQuerySeconds;
using testing::TAttrs;
using testing::TClient;
using testing::THarnessReply;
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

// Every client creates its own objects, one id that all of them send at once in each round, and an
// object of a table that does not exist; however the server shares its write turns among them,
// each client hears of its own create: the one id is stored once, for the client told so.
TEST_F(Concurrency, CreatesOfManyClientsAtOnceAreEachAnsweredWithTheirOwnOutcome) {
  constexpr int kClients = 24;
  constexpr int kRounds = 30;
  for (const char* extension : {".nebix", ".s3db"}) {
    SCOPED_TRACE(extension);
    const String db = UniqueDbName("gruppe", extension);
    auto setup = OpenClient(*server_, db);
    ASSERT_EQ(setup->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
    std::vector<std::unique_ptr<TClient>> clients;
    for (int c = 0; c < kClients; ++c) clients.push_back(OpenClient(*server_, db, false));
    // winners[r]: the clients told that the shared id of round r was theirs.
    std::vector<std::vector<int>> winners(kRounds);
    std::mutex winners_mutex;
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        const TClient& client = *clients[c];
        const String me = u"c" + IntToStrSafe(c);
        for (int r = 0; r < kRounds; ++r) {
          const String own = me + u"-" + IntToStrSafe(r);
          EXPECT_EQ(client.Create(u"Kunden", {{u"name", own}}, own), own);
          const String shared = u"r" + IntToStrSafe(r);
          const THarnessReply reply = client.Update(u"CREATE", u"Kunden", shared, {{u"name", me}});
          if (reply.Value() == u"0") {
            EXPECT_EQ(reply.Result(u"objectid"), shared);
            std::lock_guard<std::mutex> lock(winners_mutex);
            winners[r].push_back(c);
          } else {
            EXPECT_EQ(reply.Value(), u"");
          }
          EXPECT_EQ(client.Create(u"Fehlt", {{u"name", own}}), u"");
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(setup->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"),
              IntToStrSafe(kClients * kRounds + kRounds));
    for (int r = 0; r < kRounds; ++r) {
      ASSERT_EQ(winners[r].size(), 1u) << "round " << r;
      const THarnessReply reply = setup->Send(u"getobject", {{u"id", u"r" + IntToStrSafe(r)}});
      const std::vector<pugi::xml_node> objects = Children(reply, "OBJECTS", "OBJECT");
      ASSERT_EQ(objects.size(), 1u) << r;
      EXPECT_EQ(TXmlNode(objects[0], true, true).GetText(u"name", String()), u"c" + IntToStrSafe(winners[r][0]))
          << r;
    }
    for (int c = 0; c < kClients; c += 7) {
      const String own = u"c" + IntToStrSafe(c) + u"-" + IntToStrSafe(kRounds - 1);
      const THarnessReply reply = setup->Send(u"getobject", {{u"id", own}});
      const std::vector<pugi::xml_node> objects = Children(reply, "OBJECTS", "OBJECT");
      ASSERT_EQ(objects.size(), 1u) << c;
      EXPECT_EQ(TXmlNode(objects[0], true, true).GetText(u"name", String()), own);
    }
  }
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

// Reads of a database opened while a scan may run one second, whose filter takes long on every
// object: each text is a long run of "a", and the pattern asks for many "a" and then a "b", so that
// the match tries every start. Unbounded, one such read holds the database for many seconds.
class ScanTimeBound : public testing::TSharedServerTest<ScanTimeBound>,
                      public ::testing::WithParamInterface<std::string> {};

TEST_P(ScanTimeBound, AReadPastItsBoundAnswersFailureAndAWriterBehindItIsServed) {
  const String db = UniqueDbName("langsam", GetParam());
  {
    // Made under the default bound, then opened again under the short one.
    auto maker = OpenClient(*server_, db);
    ASSERT_EQ(maker->AddTable(u"Texte", {{u"Inhalt", kVarTypeVarchar}}), u"0");
    const String run(30000, u'a');
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(maker->Create(u"Texte", {{u"inhalt", run}}).empty()) << i;
    maker->Send(u"closedatabase");
  }
  SetQuerySeconds(*server_, "1");
  auto reader = OpenClient(*server_, db, false);
  SetQuerySeconds(*server_, nullptr);
  auto writer = OpenClient(*server_, db, false);
  const String where = u"[Inhalt] LIKE \"*" + String(15000, u'a') + u"b*\"";
  const struct {
    const char16_t* word;
    TAttrs attributes;
  } cases[] = {
      {u"getobjects", {{u"type", u"Texte"}, {u"where", where}}},
      {u"getobjects", {{u"type", u"Texte"}, {u"where", where}, {u"resulttype", u"BIN"}}},
      {u"objectcount", {{u"types", u"Texte"}, {u"where", where}}},
      {u"getobject", {{u"type", u"Texte"}, {u"where", where}}},
  };
  for (const auto& c : cases) {
    auto read = std::async(std::launch::async, [&] { return reader->Send(c.word, c.attributes); });
    // Lets the read start first; the writer gets in either way once the read is bounded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(writer->Create(u"Texte", {{u"inhalt", u"b"}}).empty()) << StringToUtf8(c.word);
    ExpectFailed(read.get(), c.word);
  }
  // Unfiltered, the same reads still answer in full.
  EXPECT_EQ(reader->Send(u"objectcount", {{u"types", u"Texte"}}).Result(u"objectcount"), u"64");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ScanTimeBound, ::testing::Values(".nebix", ".nebixnas"),
                         [](const auto& l_Info) { return l_Info.param.substr(1); });

// A command's bound counts from when it asks for its database: one that waited its whole bound
// behind a statement that never ends does not hold the database for another bound, so a writer
// queued behind both is served within one bound. The middle statement runs some seconds, less
// than a bound, and fails because its bound was spent waiting.
TEST_F(Concurrency, ACommandThatWaitedItsWholeBoundDoesNotHoldTheDatabaseForAnother) {
  SetQuerySeconds(*server_, "10");
  const String db = UniqueDbName("warten", ".nebixdbx");
  auto first = OpenClient(*server_, db);
  SetQuerySeconds(*server_, nullptr);
  auto second = OpenClient(*server_, db, false);
  auto writer = OpenClient(*server_, db, false);
  ASSERT_EQ(first->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  const String endless =
      u"SELECT max(x) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c)";
  const String seconds =
      u"SELECT max(x) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 5000000) "
      u"SELECT x FROM c)";
  auto running = std::async(std::launch::async, [&] { return first->Send(u"sqlcommand", {{u"sql", endless}}); });
  // Each comes after the one before has started or queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto queued = std::async(std::launch::async, [&] { return second->Send(u"sqlcommand", {{u"sql", seconds}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(writer->Create(u"Kunden", {{u"name", u"dahinter"}}).empty());
  ExpectFailed(running.get(), u"sqlcommand");
  ExpectFailed(queued.get(), u"sqlcommand");
}

}  // namespace
}  // namespace nebix
