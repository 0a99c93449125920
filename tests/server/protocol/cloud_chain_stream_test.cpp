// Black-box tests of a chained scan whose peer misbehaves: the server under test opens a connection
// file naming a fake peer, a loopback HTTP server in this process that answers the login and the
// schema as a server of this kind does, and then serves "getobjects" with a stream a real server
// never sends: cut, damaged, larger than the reply bound, endless, or dripping for ever. A read that
// fails must answer failure with no object, and the peer's stream must end within the server's
// bounds of size and time, and once the client that asked for it is gone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"
#include "model/lib_nebixpublic.h"
#include "model/wire_form.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

// The reply bound the server under test runs with.
constexpr int kReplyBound = 256 * 1024;

// How one GET of a scan is answered: the bytes, and where the peer drops the connection (npos: it
// sends them all). With l_Endless the bytes are sent again and again and the stream never ends;
// with l_Drip they go one byte at a time, and after them the peer drips blanks for ever.
struct TServe {
  std::string Bytes;
  size_t DropAt = std::string::npos;
  bool Endless = false;
  bool Drip = false;
};

// A peer that answers as a server of this kind with one table "Kunden" (Name), and serves each GET
// of a scan with the next entry of its plan (the last one again once the plan is used up).
class TFakePeer {
 public:
  TFakePeer() {
    server_.Post("/nebix.function", [this](const httplib::Request& l_Request, httplib::Response& l_Response) {
      Answer(l_Request, l_Response);
    });
    server_.Get("/nebix.function",
                [this](const httplib::Request&, httplib::Response& l_Response) { Serve(l_Response); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TFakePeer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  void Plan(std::vector<TServe> l_Plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = std::move(l_Plan);
    gets_ = 0;
  }
  int Gets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gets_;
  }
  // Streams that ended because the reader went away (a write that no longer went through).
  int Abandoned() const { return abandoned_; }
  // Waits until that count reaches l_Count; false when it does not within the limit.
  bool WaitAbandoned(int l_Count, std::chrono::seconds l_Limit) const {
    const auto deadline = std::chrono::steady_clock::now() + l_Limit;
    while (abandoned_ < l_Count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  void Answer(const httplib::Request& l_Request, httplib::Response& l_Response) {
    std::string text = l_Request.body;
    if (text.rfind("$xml=", 0) == 0) text = DecodeUrlBytes(text.substr(5), true);
    std::unique_ptr<TXML> command = TXML::Create(Utf8ToString(text), 0);
    auto node = command ? command->GetNodeDirect(u"COMMAND") : nullptr;
    const String word = node ? node->GetText(u"command", String()) : String();
    auto reply = NewReplyDocument();
    reply->AddNode(u"RESULT");
    reply->ActiveNode->SetText(u"command", word);
    reply->ActiveNode->SetText(u"value", word == u"objectexists" ? u"4" : u"0");
    if (word == u"opendatabase") reply->ActiveNode->SetText(u"dbconnection", u"fake-session");
    if (word == u"gettablestructure") {
      std::unique_ptr<TXmlNode> tables;
      reply->AddNode(u"TABLES", tables);
      TdbeTableDef def;
      def.TypeName = u"Kunden";
      def.Name = u"Kunden";
      def.AddField(u"ObjectID", 0, kVarTypeVarchar, 0, 0);
      def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
      def.ToXml(*tables);
    }
    l_Response.set_content(reply->AsBase64Bytes(true), "text/xml");
  }

  void Serve(httplib::Response& l_Response) {
    TServe serve;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++gets_;
      if (!plan_.empty()) serve = plan_[std::min<size_t>(static_cast<size_t>(gets_), plan_.size()) - 1];
    }
    auto bytes = std::make_shared<std::string>(serve.Bytes);
    if (serve.Endless || serve.Drip) {
      l_Response.set_chunked_content_provider(
          "application/octet-stream", [this, bytes, serve](size_t l_Offset, httplib::DataSink& l_Sink) {
            if (stopping_) return false;
            bool written = true;
            if (serve.Endless) {
              written = l_Sink.write(bytes->data(), bytes->size());
            } else {
              const char next = l_Offset < bytes->size() ? (*bytes)[l_Offset] : ' ';
              std::this_thread::sleep_for(std::chrono::milliseconds(l_Offset < bytes->size() ? 0 : 500));
              written = l_Sink.write(&next, 1);
            }
            if (!written) ++abandoned_;
            return written;
          });
      return;
    }
    if (serve.DropAt == std::string::npos) {
      l_Response.set_content(*bytes, "application/octet-stream");
      return;
    }
    // The whole length is announced; the connection ends after the first DropAt bytes.
    l_Response.set_content_provider(bytes->size(), "application/octet-stream",
                                    [bytes, serve](size_t l_Offset, size_t, httplib::DataSink& l_Sink) {
                                      if (l_Offset < serve.DropAt)
                                        l_Sink.write(bytes->data() + l_Offset, serve.DropAt - l_Offset);
                                      return false;
                                    });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> abandoned_{0};
  mutable std::mutex mutex_;
  std::vector<TServe> plan_;  // guarded by mutex_
  int gets_ = 0;              // guarded by mutex_
};

// One object of the peer's table.
TBinBytes& Kunde(TBinBytes& l_Bin, const String& l_ID, const String& l_Name) {
  return l_Bin.Int(kBinObjectMarker)
      .Str(u"Kunden")
      .Str(u"ObjectID")
      .Str(l_ID)
      .Str(u"Name")
      .Str(l_Name)
      .Int(kBinObjectEnd);
}

// A stream of two whole objects.
std::string TwoObjects() {
  TBinBytes bin;
  Kunde(bin, u"k-1", u"Erste");
  Kunde(bin, u"k-2", u"Zweite");
  return bin.Int(kBinStreamEnd).Bytes();
}

class ChainStream : public ::testing::Test {
 protected:
  // One server for the suite, with a small reply bound.
  static void SetUpTestSuite() {
    // A peer's write to a reader that went away must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    server_ = new TServerHarness(THarnessMode::kBinary);
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(server_->Terminate());
    SetServerSetting(*server_, "MaxChainReplyBytes", std::to_string(kReplyBound).c_str());
    ASSERT_TRUE(server_->Restart());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A client of the server on a new connection file naming the peer; the chained database opens
  // with the settings of that moment.
  std::unique_ptr<TClient> Chain() {
    const String name = UniqueDbName("fake", ".nebixcloud");
    WriteConnectionFile(
        *server_, name,
        "server=http://127.0.0.1:" + std::to_string(peer_.Port()) + "\r\ndatabase=x.nebixdbx\r\n");
    auto client = OpenClient(*server_, name, false);
    EXPECT_FALSE(client->Connection().empty());
    return client;
  }

  static THarnessReply Scan(const TClient& l_Client, const String& l_ResultType,
                            const String& l_MaxCount = u"0") {
    return l_Client.Send(u"getobjects",
                         {{u"resulttype", l_ResultType}, {u"type", u"/Kunden/"}, {u"maxcount", l_MaxCount}});
  }

  // The objects a scan answered with (the OBJECT elements, or the objects of a BIN stream read to
  // its end); -1 when the reply is neither.
  static int Objects(const THarnessReply& l_Reply, const String& l_ResultType) {
    if (l_ResultType != u"BIN") {
      if (l_Reply.Value() != u"0") return -1;
      return static_cast<int>(Children(l_Reply, "OBJECTS", "OBJECT").size());
    }
    TBinStreamReader reader(l_Reply.Body);
    TBinObject object;
    int count = 0;
    while (reader.Next(object)) ++count;
    return reader.AtEnd() ? count : -1;
  }

  static inline TServerHarness* server_ = nullptr;
  TFakePeer peer_;
};

// A stream that is cut, refused or damaged answers failure with no object, in both reply forms; a
// scan that got no whole object is tried once more, one that got some is not.
TEST_F(ChainStream, AFailedReadAnswersFailure) {
  const std::string whole = TwoObjects();
  TBinBytes first;
  Kunde(first, u"k-1", u"Erste");
  const std::string one = first.Bytes();
  const size_t inside_second = one.size() + (whole.size() - one.size()) / 2;
  const std::string huge = [&] {
    TBinBytes bin = first;
    return Kunde(bin, u"k-2", String(kReplyBound, u'x')).Int(kBinStreamEnd).Bytes();
  }();
  const auto with = [&](const std::function<void(TBinBytes&)>& l_Rest) {
    TBinBytes bin = first;
    l_Rest(bin);
    return bin.Int(kBinStreamEnd).Bytes();
  };
  const std::string negative_type = with([](TBinBytes& b) { b.Int(kBinObjectMarker).Int(-3).Str(u"Name"); });
  const std::string negative_field =
      with([](TBinBytes& b) { b.Int(kBinObjectMarker).Str(u"Kunden").Int(-5).Str(u"x").Int(kBinObjectEnd); });
  const std::string beyond_end =
      with([](TBinBytes& b) { b.Int(kBinObjectMarker).Str(u"Kunden").Str(u"Name").Int(100000).Int(0); });

  struct Case {
    const char* What;
    std::vector<TServe> Plan;
    int Objects;  // -1: the scan fails
    int Gets;
  };
  const Case cases[] = {
      {"a whole stream", {{whole}}, 2, 1},
      {"cut inside the second object", {{whole, inside_second}}, -1, 1},
      {"cut after the first object", {{whole, one.size()}}, -1, 1},
      {"no end tag", {{one}}, -1, 1},
      {"a record above the reply bound", {{huge}}, -1, 1},
      {"a negative type length", {{negative_type}}, -1, 1},
      {"a negative field length", {{negative_field}}, -1, 1},
      {"a length beyond the end", {{beyond_end}}, -1, 1},
      {"the peer drops at once, twice", {{whole, 0}}, -1, 2},
      {"the peer drops at once, then serves", {{whole, 0}, {whole}}, 2, 2},
      {"the peer drops inside the first object, then serves", {{whole, 10}, {whole}}, 2, 2},
  };
  auto client = Chain();
  for (const Case& c : cases) {
    for (const String& result_type : {String(), String(u"BIN")}) {
      SCOPED_TRACE(std::string(c.What) + (result_type.empty() ? " (XML)" : " (BIN)"));
      peer_.Plan(c.Plan);
      const THarnessReply reply = Scan(*client, result_type);
      if (c.Objects < 0) {
        ExpectFailed(reply, u"getobjects");
      } else {
        EXPECT_EQ(Objects(reply, result_type), c.Objects);
      }
      EXPECT_EQ(peer_.Gets(), c.Gets);
    }
  }
}

// An endless but well-formed stream ends at the reply bound, counted over the whole stream, and
// answers failure; a scan with a count takes that many objects and ends the stream there.
TEST_F(ChainStream, AnEndlessStreamEndsAtTheBoundOrTheScansCount) {
  TBinBytes batch;
  for (int i = 0; i < 50; ++i) Kunde(batch, u"k-" + IntToStrSafe(i), String(200, u'e'));
  peer_.Plan({{batch.Bytes(), std::string::npos, true}});
  auto client = Chain();
  ExpectFailed(Scan(*client, String()), u"getobjects");
  EXPECT_TRUE(peer_.WaitAbandoned(1, std::chrono::seconds(60)));
  const THarnessReply counted = Scan(*client, u"BIN", u"7");
  EXPECT_EQ(Objects(counted, u"BIN"), 7);
  EXPECT_TRUE(peer_.WaitAbandoned(2, std::chrono::seconds(60)));
}

// A stream that drips for ever ends at the time bound of chained requests and answers failure.
TEST_F(ChainStream, ADrippingStreamEndsAtTheTimeBound) {
  TBinBytes first;
  Kunde(first, u"k-1", u"Erste");
  peer_.Plan({{first.Bytes(), std::string::npos, false, true}});
  SetServerSetting(*server_, "MaxChainRequestSeconds", "3");
  auto client = Chain();
  SetServerSetting(*server_, "MaxChainRequestSeconds", nullptr);
  ExpectFailed(Scan(*client, u"BIN"), u"getobjects");
  EXPECT_TRUE(peer_.WaitAbandoned(1, std::chrono::seconds(60)));
  EXPECT_EQ(peer_.Gets(), 1);
}

// A stream is read no longer than its client waits: once the client has gone, the peer's stream
// ends, long before the time bound.
TEST_F(ChainStream, AStreamEndsWhenItsClientIsGone) {
  peer_.Plan({{std::string(), std::string::npos, false, true}});
  SetServerSetting(*server_, "MaxChainRequestSeconds", "3600");
  auto client = Chain();
  SetServerSetting(*server_, "MaxChainRequestSeconds", nullptr);
  {
    httplib::Client impatient("127.0.0.1", server_->Port());
    impatient.set_read_timeout(1, 0);
    auto scan = client->Command(u"getobjects", {{u"resulttype", u"BIN"}, {u"type", u"/Kunden/"}});
    const std::string body = "$xml=" + TServerHarness::PercentEncode(StringToUtf8(scan->AsText(false, true)));
    EXPECT_FALSE(impatient.Post("/nebix.function", body, "application/x-www-form-urlencoded"));
  }
  EXPECT_TRUE(peer_.WaitAbandoned(1, std::chrono::seconds(90)));
  EXPECT_EQ(peer_.Gets(), 1);
}

}  // namespace
