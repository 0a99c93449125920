// The HTTP transport under clients that misbehave or wait: pipelined requests, idle and slow
// connections, bodies over the limit, too many connections from one address, requests that block
// in their handler, and replies streamed from a provider.
#include "server/pages/http_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lib_wait_hint.h"
#include "platform/operator_log.h"

namespace nebix {
namespace {

// A raw client socket on loopback, from 127.0.0.1 or a loopback address of its choice.
class RawClient {
 public:
  // l_ReceiveBuffer: the socket's receive buffer when not 0, so that a reply not read stays with
  // the server.
  explicit RawClient(int l_Port, const std::string& l_Source = "127.0.0.1", int l_ReceiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (l_ReceiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &l_ReceiveBuffer, sizeof l_ReceiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, l_Source.c_str(), &from.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(l_Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool Send(const std::string& l_Bytes) {
    return ::send(fd_, l_Bytes.data(), l_Bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l_Bytes.size());
  }
  // Reads until l_Until is in what was read, the peer closes, or l_TimeoutMs passes.
  std::string ReadUntil(const std::string& l_Until, int l_TimeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(l_TimeoutMs);
    while (received_.find(l_Until) == std::string::npos) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count());
      if (left <= 0 || !ReadSome(left)) break;
    }
    return received_;
  }
  // The same, for many clients under one deadline, so that a listener that leaves them all without
  // an answer fails the test within that deadline, not one per client.
  std::string ReadUntil(const std::string& l_Until, std::chrono::steady_clock::time_point l_End) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(l_End - std::chrono::steady_clock::now())
            .count();
    return ReadUntil(l_Until, static_cast<int>(std::max<int64_t>(1, left)));
  }
  // Reads at most l_Bytes every l_EveryMs, for l_ForMs or until l_Total bytes came or the peer
  // closes: a client that keeps reading, slowly. False when the peer closed.
  bool ReadSlowly(size_t l_Bytes, int l_EveryMs, int l_ForMs, size_t l_Total) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(l_ForMs);
    std::string buffer(l_Bytes, '\0');
    while (received_.size() < l_Total && std::chrono::steady_clock::now() < end) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      if (got > 0) received_.append(buffer.data(), static_cast<size_t>(got));
      std::this_thread::sleep_for(std::chrono::milliseconds(l_EveryMs));
    }
    return true;
  }
  // Reads until l_Total bytes came, the peer closes, or l_TimeoutMs passes.
  const std::string& ReadAll(size_t l_Total, int l_TimeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(l_TimeoutMs);
    while (received_.size() < l_Total) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count());
      if (left <= 0 || !ReadSome(left)) break;
    }
    return received_;
  }
  // True when the peer has closed the connection (without waiting; what came before it is kept).
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) received_.append(buffer, static_cast<size_t>(got));
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // True when the peer closed the connection within l_TimeoutMs.
  bool ClosedWithin(int l_TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(l_TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
      received_.append(buffer, static_cast<size_t>(got));
    }
    return false;
  }
  // Reads once what has come, waiting at most l_TimeoutMs for it; false once the peer has closed.
  bool ReadAvailable(int l_TimeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, l_TimeoutMs) <= 0 || ReadSome(0);
  }
  const std::string& Received() const { return received_; }

 private:
  // Reads once what has come, waiting at most l_TimeoutMs; false when nothing came or the peer
  // closed.
  bool ReadSome(int l_TimeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, l_TimeoutMs) <= 0) return false;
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

size_t CountOf(const std::string& l_Text, const std::string& l_Needle) {
  size_t n = 0;
  for (size_t at = l_Text.find(l_Needle); at != std::string::npos; at = l_Text.find(l_Needle, at + 1)) ++n;
  return n;
}

// A listener whose handler answers "<method> <target> <body size>", blocks requests to "/wait"
// until "/release" comes, and answers "/large" with kLargeReply bytes, more than the sockets on
// both sides hold.
class ListenerTest : public ::testing::Test {
 protected:
  static constexpr size_t kLargeReply = 8 << 20;
  static std::string LargeReply() {
    std::string bytes(kLargeReply, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
  }
  void StartWith(THttpLimits l_Limits, THttpListener::TAddressCheck l_KeptRoom = nullptr) {
    listener_ = std::make_unique<THttpListener>(
        l_Limits, [this](const httplib::Request& l_Request, httplib::Response& l_Response) {
          if (l_Request.target == "/wait") {
            std::unique_lock<std::mutex> lock(mutex_);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
          } else if (l_Request.target == "/announce") {
            // A request about to wait for other requests' work (a shared sync) says so; the
            // reply tells how many workers there were right after.
            AnnounceBlockingWait();
            l_Response.set_content(std::to_string(listener_->Workers()), "text/plain");
            return;
          } else if (l_Request.target == "/release") {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
            cv_.notify_all();
          } else if (l_Request.target == "/large") {
            // Byte p of the reply is 'a' + p % 26.
            l_Response.set_content_provider(kLargeReply, "application/octet-stream",
                                            [](size_t l_Offset, size_t l_Length, httplib::DataSink& l_Sink) {
                                              std::string piece(std::min<size_t>(l_Length, 65536), '\0');
                                              for (size_t i = 0; i < piece.size(); ++i)
                                                piece[i] = static_cast<char>('a' + (l_Offset + i) % 26);
                                              return l_Sink.write(piece.data(), piece.size());
                                            });
            return;
          } else if (l_Request.target == "/stream") {
            l_Response.set_content_provider(300000, "application/octet-stream",
                                            [](size_t l_Offset, size_t l_Length, httplib::DataSink& l_Sink) {
                                              std::string chunk(std::min<size_t>(l_Length, 70000),
                                                                static_cast<char>('a' + l_Offset % 26));
                                              return l_Sink.write(chunk.data(), chunk.size());
                                            });
            return;
          }
          l_Response.set_content(
              l_Request.method + " " + l_Request.target + " " + std::to_string(l_Request.body.size()),
              "text/plain");
        });
    listener_->SetKeptRoomCheck(std::move(l_KeptRoom));
    if (deadline_clock_) listener_->SetDeadlineClock(deadline_clock_);
    port_ = listener_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(listener_->Start());
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
      cv_.notify_all();
    }
    if (listener_) listener_->Stop();
  }
  // Whether every worker waits for requests again within a minute: none stays with a connection
  // that only waits for its client. Not how large the pool is: on a loaded machine a worker that is
  // slow to come back makes it grow, as one held by its request would.
  bool WorkersComeBack() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (listener_->WaitingWorkers() < listener_->Workers()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::string Get(const std::string& l_Target) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    auto result = client.Get(l_Target.c_str());
    return result ? result->body : std::string("<no answer>");
  }

  std::unique_ptr<THttpListener> listener_;
  THttpListener::TClock deadline_clock_;  // the listener's deadline clock when set
  std::atomic<int64_t> clock_ms_{0};      // a clock for it that the test moves
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

TEST_F(ListenerTest, PipelinedRequestsAreAllAnsweredInOrder) {
  StartWith(THttpLimits());
  RawClient client(port_);
  ASSERT_TRUE(client.Connected());
  // Three requests in one write, the second with a body, the third split over two writes.
  ASSERT_TRUE(
      client.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                  "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                  "GET /thr"));
  ASSERT_TRUE(client.Send("ee HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string replies = client.ReadUntil("GET /three 0");
  const size_t one = replies.find("GET /one 0"), two = replies.find("POST /two 5"),
               three = replies.find("GET /three 0");
  ASSERT_NE(one, std::string::npos) << replies;
  ASSERT_NE(two, std::string::npos) << replies;
  ASSERT_NE(three, std::string::npos) << replies;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(CountOf(replies, "HTTP/1.1 200 OK"), 3u);
}

// The request after a reply, on the same connection, arriving whole, in pieces, large, or late: each
// is answered with what was sent.
TEST_F(ListenerTest, RequestsFollowingAReplyAreAnsweredWhateverWayTheyArrive) {
  StartWith(THttpLimits());
  const std::string big(200000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // sent one after another, a moment apart
    const char* expected;
    size_t replies = 2;
  };
  const std::vector<Case> cases = {
      {"whole", {"POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"}, "POST /next 5"},
      {"head, then body",
       {"POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe", "llo"},
       "POST /next 5"},
      {"in the request line", {"GET /ne", "xt HTTP/1.1\r\nHost: x\r\n\r\n"}, "GET /next 0"},
      // Later than the worker waits for the next request after a reply.
      {"late", {"", "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"}, "GET /next 0"},
      {"large body",
       {"POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + big},
       "POST /next 200000"},
      // What follows a body in the same write waits in the socket once the body is read whole.
      {"large body, a large request behind it",
       {"POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + big +
        "POST /last HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + big},
       "POST /last 200000",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(client.ReadUntil("GET /first 0").find("GET /first 0"), std::string::npos);
    for (size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(client.Send(c.parts[i]));
    }
    const std::string replies = client.ReadUntil(c.expected);
    EXPECT_NE(replies.find(c.expected), std::string::npos) << replies;
    EXPECT_EQ(CountOf(replies, "HTTP/1.1 200 OK"), c.replies);
  }
}

TEST_F(ListenerTest, IdleAndSlowConnectionsDoNotLockOthersOut) {
  THttpLimits limits;
  limits.HeaderTimeoutMs = 400;
  StartWith(limits);
  // More idle and half-sent connections than a fixed pool of workers would have.
  std::vector<std::unique_ptr<RawClient>> idle, slow;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost:"));
  }
  EXPECT_EQ(Get("/fine"), "GET /fine 0");
  EXPECT_TRUE(WorkersComeBack());
  // A request whose headers do not end in time is dropped.
  EXPECT_TRUE(slow.front()->ClosedWithin(60000));
  // A kept-alive connection that went quiet is kept until its own time-out, and still serves.
  RawClient kept(port_);
  ASSERT_TRUE(kept.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(kept.ReadUntil("GET /a 0").find("GET /a 0"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(kept.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(kept.ReadUntil("GET /b 0").find("GET /b 0"), std::string::npos);
}

// A kept-alive connection waiting for its next request holds no worker: 200 clients that each made
// a request, one after another, and now sit idle leave every worker free.
TEST_F(ListenerTest, IdleKeptAliveConnectionsHoldNoWorker) {
  StartWith(THttpLimits());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<RawClient>(port_));
  for (auto& client : clients) {
    ASSERT_TRUE(client->Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(client->ReadUntil("GET /one 0").find("GET /one 0"), std::string::npos);
  }
  EXPECT_TRUE(WorkersComeBack());
}

// A reply to a client that reads slowly holds no worker while the client does not read: with 24
// such clients another request is answered at once and every worker comes back to wait for
// requests; each reply arrives whole while its client reads, followed by the answer to a request
// sent behind it. The clients read a piece each in turn, as many slow clients at once do, so that
// none pauses for long.
TEST_F(ListenerTest, RepliesToSlowReadersHoldNoWorker) {
  StartWith(THttpLimits());
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 24; ++i) {
    readers.push_back(std::make_unique<RawClient>(port_, "127.0.0.1", 4096));
    ASSERT_TRUE(
        readers.back()->Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(readers.back()->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  }
  EXPECT_EQ(Get("/fine"), "GET /fine 0");
  // While the readers pause, no worker stays with their replies.
  EXPECT_TRUE(WorkersComeBack()) << "a reply waiting for its reader holds a worker";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  std::vector<bool> reading(readers.size(), true);
  for (size_t left = readers.size(); left > 0 && std::chrono::steady_clock::now() < end;) {
    for (size_t i = 0; i < readers.size(); ++i) {
      if (!reading[i]) continue;
      const bool open = readers[i]->ReadAvailable(1);
      const std::string& got = readers[i]->Received();
      if (!open || (got.size() > kLargeReply && got.find("GET /after 0", kLargeReply) != std::string::npos)) {
        reading[i] = false;
        --left;
      }
    }
  }
  const std::string expected = LargeReply();
  for (auto& reader : readers) {
    const std::string& got = reader->Received();
    const size_t start = got.find("\r\n\r\n") + 4;
    ASSERT_GE(got.size(), start + kLargeReply);
    EXPECT_TRUE(got.compare(start, kLargeReply, expected) == 0) << "a reply came changed or cut";
    EXPECT_NE(got.find("GET /after 0", start + kLargeReply), std::string::npos);
    reader.reset();
  }
}

// A client that keeps reading its reply, however slowly, gets it whole: progress is what it takes,
// not when the server's socket reports room again (on a socket whose send buffer has grown to
// megabytes that takes longer than the bound). The bound is short here; the client takes 1 kB
// every 20 ms, a small share of the socket's buffer per bound, for three bounds, then the rest at
// once. A client that takes nothing for the bound has its reply cut. The same at the orderly end.
TEST_F(ListenerTest, RepliesGoOutWholeToClientsThatKeepReadingSlowly) {
  for (const bool at_end : {false, true}) {
    SCOPED_TRACE(at_end ? "at the orderly end" : "while the listener runs");
    THttpLimits limits;
    limits.WriteTimeoutMs = 3000;
    StartWith(limits);
    RawClient reader(port_, "127.0.0.1", 4096), idle(port_, "127.0.0.1", 4096);
    for (RawClient* client : {&reader, &idle}) {
      ASSERT_TRUE(client->Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(client->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    }
    std::thread stop;
    if (at_end) stop = std::thread([this] { listener_->Stop(); });
    reader.ReadSlowly(1024, 20, 3 * limits.WriteTimeoutMs, SIZE_MAX);
    const size_t start = reader.ReadUntil("\r\n\r\n").find("\r\n\r\n") + 4;
    const std::string& got = reader.ReadAll(start + kLargeReply);
    EXPECT_TRUE(got.size() == start + kLargeReply && got.compare(start, kLargeReply, LargeReply()) == 0)
        << "the reply came cut or changed: " << got.size() - start << " of " << kLargeReply << " bytes";
    // The idle client's reply was cut at its bound: it ends short of its length.
    const std::string& cut = idle.ReadUntil("\x01");
    EXPECT_LT(cut.size(), cut.find("\r\n\r\n") + 4 + kLargeReply);
    if (stop.joinable()) stop.join();
  }
}

// A client that stops reading a large reply is closed once it has taken nothing for the bound,
// counted from the last bytes it took (its system's receive buffer filling after the last write
// included), not a bound later. The deadlines run on a clock the test moves; the listener's sweeps
// are waited for, not time.
TEST_F(ListenerTest, AClientThatStopsReadingIsClosedABoundAfterItsLastBytes) {
  deadline_clock_ = [this] { return clock_ms_.load(); };
  for (const int receive_buffer : {4096, 0}) {
    SCOPED_TRACE("receive buffer " + std::to_string(receive_buffer));
    clock_ms_ = 1000000;
    THttpLimits limits;
    limits.WriteTimeoutMs = 60000;
    StartWith(limits);
    // Each full sweep that starts after the call has seen the clock as it was set.
    auto sweep = [this](int l_Count = 2) {
      const uint64_t until = listener_->Sweeps() + static_cast<uint64_t>(l_Count);
      for (int i = 0; i < 60000 && listener_->Sweeps() < until; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return listener_->Sweeps() >= until;
    };
    RawClient client(port_, "127.0.0.1", receive_buffer);
    ASSERT_TRUE(client.Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(client.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    // From here the client reads nothing: sweeps go on until its socket takes no more.
    int queued = -1;
    for (int i = 0; i < 100; ++i) {
      int now = 0;
      ASSERT_EQ(::ioctl(client.Fd(), FIONREAD, &now), 0);
      if (now == queued) break;
      queued = now;
      ASSERT_TRUE(sweep());
    }
    ASSERT_EQ(listener_->OpenConnections(), 1);
    const int64_t last = clock_ms_.load();
    clock_ms_ = last + limits.WriteTimeoutMs - 1000;
    ASSERT_TRUE(sweep());
    EXPECT_EQ(listener_->OpenConnections(), 1) << "closed before the bound";
    clock_ms_ = last + limits.WriteTimeoutMs + 1000;
    for (int i = 0; i < 20 && listener_->OpenConnections() > 0; ++i) ASSERT_TRUE(sweep(1));
    EXPECT_EQ(listener_->OpenConnections(), 0) << "open a second past the bound after its last bytes";
  }
}

// At the end a reply still waiting for its client is written out while the client reads.
TEST_F(ListenerTest, AtTheEndRepliesWaitingForTheirClientsGoOutWhole) {
  StartWith(THttpLimits());
  RawClient reader(port_, "127.0.0.1", 4096);
  ASSERT_TRUE(reader.Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(reader.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  std::thread stop([this] { listener_->Stop(); });
  const std::string& got = reader.ReadUntil("\x01");  // all that comes until the server closes
  stop.join();
  const size_t start = got.find("\r\n\r\n") + 4;
  EXPECT_TRUE(got.size() == start + kLargeReply && got.compare(start, kLargeReply, LargeReply()) == 0)
      << "the reply came cut or changed: " << got.size() - start << " bytes";
}

TEST_F(ListenerTest, RequestsBlockedInTheirHandlerNeverKeepANewOneFromRunning) {
  THttpLimits limits;
  limits.MinWorkers = 2;
  StartWith(limits);
  // 100 requests wait in their handler, as writers wait for another client's transaction.
  std::vector<std::thread> waiters;
  for (int i = 0; i < 100; ++i) waiters.emplace_back([this] { Get("/wait"); });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [this] { return waiting_ == 100; }));
  }
  // The request that ends their wait still runs, and so does any other.
  EXPECT_EQ(Get("/other"), "GET /other 0");
  EXPECT_EQ(Get("/release"), "GET /release 0");
  for (auto& t : waiters) t.join();
}

// A request about to wait for other requests' work leaves a worker waiting for what comes
// meanwhile at once, not once the pool has seen no worker come back for a while: writers that come
// during a sync share the next one however small the pool is.
TEST_F(ListenerTest, ARequestThatWillWaitForOthersLendsAWorkerAtOnce) {
  THttpLimits limits;
  limits.MinWorkers = 1;
  StartWith(limits);
  EXPECT_EQ(Get("/announce"), "2");
  // Once both workers wait on the set again (a loaded machine may take a while to bring the first
  // back), a request that announces its wait finds another waiting: the pool lends none more.
  ASSERT_TRUE(WorkersComeBack());
  ASSERT_EQ(listener_->WaitingWorkers(), 2);
  EXPECT_EQ(Get("/announce"), "2");
}

// Requests whose heads arrived while every worker was blocked: the pool grows to take them, and
// no deadline for slow clients cuts one while it waits in its socket.
TEST_F(ListenerTest, RequestsThatArrivedWhileEveryWorkerIsBlockedAreAllAnswered) {
  THttpLimits limits;
  limits.MinWorkers = 1;
  limits.HeaderTimeoutMs = 100;
  limits.KeepAliveTimeoutMs = 100;
  limits.MaxConnectionsPerAddress = 1000;
  StartWith(limits);
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // All of them reach the handler, unless the listener drops one first.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < end) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return waiting_ == kClients; })) break;
    lock.unlock();
    dropped = std::any_of(clients.begin(), clients.end(), [](auto& l_Client) { return l_Client->Closed(); });
  }
  EXPECT_FALSE(dropped);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int answered = 0;
  const auto answers_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto& client : clients)
    if (client->ReadUntil("GET /wait 0", answers_by).find("GET /wait 0") != std::string::npos) ++answered;
  EXPECT_EQ(answered, kClients);
}

// Six addresses try more connections than the listener takes: the server's own machine (127.0.0.1)
// and an address the kept-room check names (as the administrator's) still get in, another does
// not, and the refusals are logged as counts, not one line each.
TEST_F(ListenerTest, ManyAddressesTogetherLeaveRoomForTheOwnMachineAndTheAdministrator) {
  THttpLimits limits;
  limits.MaxConnections = 32;
  limits.MaxConnectionsPerAddress = 8;
  std::mutex log_mutex;
  std::vector<std::string> lines;
  const int log = platform::AddOperatorListener([&](const std::string& l_Text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (l_Text.find("abgewiesen (zu viele Verbindungen)") != std::string::npos) lines.push_back(l_Text);
  });
  const auto start = std::chrono::steady_clock::now();
  StartWith(limits, [](const std::string& l_Address) { return l_Address == "127.0.0.9"; });
  std::vector<std::unique_ptr<RawClient>> held;
  int refused = 0;
  // Each connection asks once, so it is known whether it was taken; those taken stay open.
  for (int round = 0; round < 5; ++round) {
    for (int a = 2; a < 8; ++a) {
      for (int i = 0; i < 8; ++i) {
        auto client = std::make_unique<RawClient>(port_, "127.0.0." + std::to_string(a));
        ASSERT_TRUE(client->Connected());
        client->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string reply = client->ReadUntil("\r\n\r\n");
        if (reply.find("HTTP/1.1 503 ") == 0)
          ++refused;
        else if (reply.find("HTTP/1.1 200 ") == 0)
          held.push_back(std::move(client));
        else
          ADD_FAILURE() << reply;
      }
    }
  }
  ASSERT_GT(refused, 100);
  const struct {
    const char* source;
    const char* status;
  } pings[] = {
      {"127.0.0.1", "HTTP/1.1 200 "}, {"127.0.0.9", "HTTP/1.1 200 "}, {"127.0.0.10", "HTTP/1.1 503 "}};
  for (const auto& ping : pings) {
    SCOPED_TRACE(ping.source);
    RawClient client(port_, ping.source);
    ASSERT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.ReadUntil("\r\n\r\n").find(ping.status), 0u);
  }
  ++refused;  // the last ping
  listener_->Stop();
  platform::FlushOperatorLog();
  platform::RemoveOperatorListener(log);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // Every refusal is counted once; a line comes at most once per interval (and one more at the end).
  int counted = 0;
  for (const std::string& line : lines)
    counted += line.find("HTTP: Verbindung von ") == 0
                   ? 1
                   : std::stoi(line.substr(line.find_first_of("0123456789")));
  EXPECT_EQ(counted, refused);
  EXPECT_LE(static_cast<int64_t>(lines.size()), 2 + seconds * 1000 / THttpListener::kRefusalLogMs)
      << lines.size() << " lines";
}

// At the worker bound, with every worker blocked, requests that wait in their sockets are answered
// 503 at their deadline, not dropped; the blocked ones are answered once they may go on.
TEST_F(ListenerTest, AtTheWorkerBoundWaitingRequestsAreAnswered503) {
  THttpLimits limits;
  limits.MinWorkers = 1;
  limits.MaxWorkers = 3;
  limits.HeaderTimeoutMs = 100;
  StartWith(limits);
  std::vector<std::unique_ptr<RawClient>> blocked, late;
  for (int i = 0; i < limits.MaxWorkers; ++i) {
    blocked.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(blocked.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ == limits.MaxWorkers; }));
  }
  for (int i = 0; i < 20; ++i) {
    late.push_back(std::make_unique<RawClient>(port_));
    // A whole request, and one whose head has begun.
    ASSERT_TRUE(
        late.back()->Send(i % 2 ? "GET /late HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /late HTTP/1.1\r\n"));
  }
  const auto answers_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto& client : late) EXPECT_EQ(client->ReadUntil("\r\n\r\n", answers_by).find("HTTP/1.1 503 "), 0u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  for (auto& client : blocked)
    EXPECT_NE(client->ReadUntil("GET /wait 0", answers_by).find("GET /wait 0"), std::string::npos);
}

// At the worker bound a request waiting in a set whose workers are all busy is served by a worker
// waiting on another set, not answered 503; its connection then stays with that worker's set, so
// its next request is served as it comes, not at its deadline.
TEST_F(ListenerTest, AtTheWorkerBoundAnIdleWorkerOfAnotherSetServesTheWaitingRequest) {
  THttpLimits limits;
  limits.MinWorkers = 2;  // two sets, one worker each
  limits.MaxWorkers = 2;
  // Long enough for the free worker to have served its own set's requests and to wait again.
  limits.HeaderTimeoutMs = 2000;
  limits.KeepAliveTimeoutMs = 600000;
  StartWith(limits);
  RawClient blocked(port_);
  ASSERT_TRUE(blocked.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ == 1; }));
  }
  // Connections are dealt to the sets in turn: half of these land in the blocked worker's set.
  std::vector<std::unique_ptr<RawClient>> late;
  for (int i = 0; i < 6; ++i) {
    late.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(late.back()->Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& client : late) {
    const std::string reply = client->ReadUntil("GET /late 0");
    EXPECT_EQ(reply.find("HTTP/1.1 200 "), 0u) << reply;
  }
  // The keep-alive deadline is far off: a second request is answered only if a worker is told of it.
  for (auto& client : late) {
    ASSERT_TRUE(client->Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client->ReadUntil("GET /again 0", 30000).find("GET /again 0"), std::string::npos);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  EXPECT_NE(blocked.ReadUntil("GET /wait 0").find("GET /wait 0"), std::string::npos);
}

TEST_F(ListenerTest, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  THttpLimits limits;
  limits.MaxBodyBytes = 1000;
  StartWith(limits);
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), "200 OK"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "413 Payload Too Large"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n", "413 Payload Too Large"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'b') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       "413 Payload Too Large"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200 OK"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "400 Bad Request"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "400 Bad Request"},
      {"GET /x HTTP/2.0\r\nHost: x\r\n\r\n", "505"},
      {"DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", "405 Method Not Allowed"},
      {"GET /x HTTP/1.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_NE(client.ReadUntil("\r\n\r\n").find(c.status), std::string::npos) << c.request.substr(0, 80);
  }
  // An announced body over the limit is never waited for: the answer comes at once.
  httplib::Client client("127.0.0.1", port_);
  auto result = client.Post("/x", std::string(5000, 'z'), "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
}

TEST_F(ListenerTest, OneAddressMayHoldOnlySoManyConnections) {
  THttpLimits limits;
  limits.MaxConnectionsPerAddress = 4;
  StartWith(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(port_));
  RawClient fifth(port_);
  EXPECT_NE(fifth.ReadUntil("\r\n\r\n").find("503"), std::string::npos);
  held.pop_back();
  // A freed place is taken again once the server has seen the close.
  std::string answer;
  for (int i = 0; i < 50 && answer != "GET /again 0"; ++i) {
    answer = Get("/again");
    if (answer != "GET /again 0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, "GET /again 0");
}

TEST_F(ListenerTest, ProvidedRepliesStreamWithTheirLengthAndContinueIsAnswered) {
  StartWith(THttpLimits());
  httplib::Client client("127.0.0.1", port_);
  auto streamed = client.Get("/stream");
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->body.size(), 300000u);
  EXPECT_EQ(streamed->body[0], 'a');
  EXPECT_EQ(streamed->body[70000], static_cast<char>('a' + 70000 % 26));
  // A client that asks before sending its body gets "100 Continue" first.
  RawClient raw(port_);
  ASSERT_TRUE(raw.Send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_NE(raw.ReadUntil("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  ASSERT_TRUE(raw.Send("abc"));
  EXPECT_NE(raw.ReadUntil("POST /c 3").find("POST /c 3"), std::string::npos);
}

}  // namespace
}  // namespace nebix
