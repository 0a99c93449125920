// The page server's HTTP/1.1 transport (see http_listener.h).
//
// Ownership of a connection: every connection is in its epoll set once, edge-triggered, for as
// long as it is open, so that a request costs no call to arm it again. Its ArmedUntil tells who
// owns it: the deadline while no thread does, kBusy while a worker does, kBusyAgain once an event
// came for it meanwhile (the owner serves it again instead of letting go), kEnded once the loop
// thread has ended it (its deadline passed, or Stop), kFree while the record waits to be used again.
// A worker that takes an event owns the connection only if it changes the deadline (or kEnded) to
// kBusy. The loop thread never closes a socket itself: it takes an armed connection (kEnded) and
// shuts its socket down, and the worker that then takes the event closes it; Stop closes what is
// left once no worker remains. A connection leaves conns_ before its socket is closed, and the loop
// only touches sockets found in conns_ while it holds conns_mutex_, so a socket number is never
// reused while a thread can still use it. An event may still be on its way to a worker when its
// connection is closed, so connection records are kept for the listener's life and used again: a
// late event finds kFree, or a new connection that it then serves for nothing.
#include "server/pages/http_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include "foundation/lib_chain.h"
#include "foundation/lib_http.h"
#include "foundation/lib_request_memory.h"
#include "foundation/lib_wait_hint.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "server/pages/http_reply_store.h"
#include "server/pages/http_reply_writer.h"
#include "server/pages/http_request_head.h"

namespace nebix {

namespace {

// True when the client closed its connection (or it broke): nothing more is readable and the end
// of its stream has come. A client whose next request is already there still counts as present.
bool ClientClosed(int l_Fd) {
  pollfd p{l_Fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char byte = 0;
  return ::recv(l_Fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Answers 503 on a connection whose request the server will not take, takes what the client has
// sent (so that the close that follows does not reset the connection before the answer is read)
// and ends both directions; the caller closes the socket or has it closed.
void AnswerBusy(int l_Fd) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::send(l_Fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  char buffer[16384];
  for (int i = 0; i < 64 && ::recv(l_Fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
  }
  ::shutdown(l_Fd, SHUT_RDWR);
}

// Bytes the client sent that wait in the socket, unread.
int WaitingBytes(int l_Fd) {
  int bytes = 0;
  return ::ioctl(l_Fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

}  // namespace

bool HasFormContentType(const httplib::Request& l_Request) {
  const std::string* type = HeaderValue(l_Request, "Content-Type");
  return IsFormType(l_Request.method, type != nullptr ? std::string_view(*type) : std::string_view());
}

namespace {

// What a client connection holds; a record used again starts from these.
struct TConnFields {
  int Fd = -1;
  std::string Address;
  int Port = -1;
  std::string In;  // bytes read and not yet consumed

  // Parsing state of the request being read.
  bool HeadersDone = false;
  size_t HeaderEnd = 0;    // bytes of In taken by the request line and headers
  int64_t BodyLength = 0;  // Content-Length
  int64_t BodyLimit = 0;   // the largest body this request may have
  bool Chunked = false;
  bool FormBody = false;  // its body is counted in memory at what it costs decoded
  // A chunked body: what is expected next in In (right after the headers; parts read are erased),
  // the bytes left of the chunk being read, and the body decoded so far (not spooled).
  enum class TChunkState { kSize, kData, kDataEnd, kTrailers } ChunkState = TChunkState::kSize;
  int64_t ChunkLeft = 0;
  int64_t ChunkTotal = 0;  // bytes of all chunks announced so far
  size_t TrailerBytes = 0;
  std::string ChunkBody;
  bool SentContinue = false;
  bool ExpectsContinue = false;  // the client waits for "100 Continue" before it sends the body
  // The request being read and answered; made where its head is read and gone once answered, so
  // that no request is built or moved more than once.
  std::optional<httplib::Request> Request;

  int64_t DeadlineMs = 0;  // when the connection is closed if nothing happens
  bool Closing = false;    // no more requests: drain briefly, then close
  // The last read took all the socket held: the set tells of what comes next (edge-triggered).
  bool Drained = false;
  // The reply being written while the client has not yet taken it all (nullptr otherwise); the
  // connection then waits for room to write.
  std::unique_ptr<THttpReplyOut> Out;
  bool KeepAlive = true;  // the request being run lets the connection stay open
  // Turns after a reply in which the worker does not wait for the client's next request
  // (AwaitNext), and how many it skipped after the last wait that found none.
  int SpinSkip = 0;
  int SpinBackoff = 0;
  // The set does not tell of the connection while its owner waits for its next request itself.
  bool Unwatched = false;
  // The set tells of room to write too: since a reply first had to wait for it (asked for only
  // then, since a connection that is asked about is told of its room at once).
  bool WatchOut = false;
  bool Head = false;
  int Requests = 0;

  // A body being spooled to a file (SpoolFile open while it arrives, closed once whole).
  std::unique_ptr<platform::File> SpoolFile;
  std::string SpoolPath;
  int64_t SpoolWritten = 0;

  // Bytes counted against the address's and the server's limits for the request being read or
  // run (holdings_).
  THttpHoldings::THolder Held;

  void DropSpool() {
    SpoolFile.reset();
    if (!SpoolPath.empty()) platform::Env::Default()->RemoveFile(SpoolPath);
    SpoolPath.clear();
    SpoolWritten = 0;
  }
};

}  // namespace

// One client connection.
struct THttpListener::TConn : TConnFields {
  // The deadline while no thread owns it, or one of the states below (see the top of this file).
  // Letting go stores it (release) and taking exchanges it (acquire), so the owner's fields pass
  // between threads.
  static constexpr int64_t kBusy = -1;
  static constexpr int64_t kEnded = -2;
  static constexpr int64_t kBusyAgain = -3;
  static constexpr int64_t kFree = -4;
  std::atomic<int64_t> ArmedUntil{kFree};
  // While a reply waits for its client, Writing tells the sweep so (set before letting go), and
  // Unsent what the socket held of it that the client had not taken when it was last looked at
  // (UnsentBytes): the sweep moves the deadline on while that shrinks.
  std::atomic<bool> Writing{false};
  std::mutex UnsentMutex;          // the sweep's extension of the deadline and a worker's new Unsent
  std::atomic<int64_t> Unsent{0};  // guarded by UnsentMutex for writing
  // The set it is in: the loop thread's choice before a worker may take it, changed only by its
  // owner (Rehome); the sweep reads it without owning it.
  std::atomic<TSet*> Set{nullptr};

  ~TConn() { DropSpool(); }
  // Makes a closed record a new connection's (the owner's, or the accepting thread's once kFree).
  void Reuse() {
    DropSpool();
    static_cast<TConnFields&>(*this) = TConnFields();
    Writing.store(false, std::memory_order_relaxed);
    Unsent.store(0, std::memory_order_relaxed);
  }
};

// The events a worker took from the set beyond the one it serves: it takes them one at a time; it
// or the loop thread gives those it has not begun to the others (ReleaseBatch).
struct THttpListener::TBatch {
  std::mutex Mutex;
  epoll_event Events[kBatch];  // guarded by Mutex
  int Next = 0;                // guarded by Mutex
  int Count = 0;               // guarded by Mutex
  std::atomic<int> Held{0};    // Count - Next, for a look without the lock
  // Events the worker has begun, and their number at the loop thread's last look (its own).
  std::atomic<uint64_t> Turns{0};
  uint64_t SeenTurns = 0;
};

// One epoll set and its workers; on a cache line of its own, as each is written at every turn.
struct alignas(64) THttpListener::TSet {
  int Fd = -1;
  std::atomic<int> Workers{0};  // changed under pool_mutex_
  // Workers waiting on it or on their way back to it (not running a request).
  std::atomic<int> Waiting{0};
  std::atomic<uint64_t> Returned{0};  // times its workers came back to it after a connection
  std::atomic<bool> Watch{false};     // the loop thread watches whether they come back
};

thread_local THttpListener::TBatch* THttpListener::own_batch_ = nullptr;
thread_local THttpListener::TSet* THttpListener::own_set_ = nullptr;

THttpListener::THttpListener(THttpLimits l_Limits, THandler l_Handler)
    : limits_(l_Limits),
      handler_(std::move(l_Handler)),
      refused_log_(std::make_unique<THttpRefusalLog>("Verbindung", "Verbindungen",
                                                     "abgewiesen (zu viele Verbindungen)")),
      busy_log_(std::make_unique<THttpRefusalLog>("Anfrage", "Anfragen",
                                                  "mit 503 beantwortet (jeder Anfrage-Thread belegt)")),
      holdings_({l_Limits.MaxBodyMemoryPerAddress, l_Limits.MaxBodyMemory, l_Limits.MaxSpoolBytesPerAddress,
                 l_Limits.MaxSpoolBytes}) {}

THttpListener::~THttpListener() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int i = 0; i < set_count_; ++i)
    if (sets_[i].Fd >= 0) ::close(sets_[i].Fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (watch_fd_ >= 0) ::close(watch_fd_);
  if (held_fd_ >= 0) ::close(held_fd_);
  if (given_fd_ >= 0) ::close(given_fd_);
}

int THttpListener::Bind(const std::string& l_Host, int l_Port, std::string* l_Reason) {
  auto fail = [l_Reason](int l_Errno) {
    if (l_Reason != nullptr) *l_Reason = std::strerror(l_Errno);
    return -1;
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  // Address reuse for a quick restart, but no port sharing: a second server on the same port
  // must fail rather than take half of the requests.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(l_Port));
  if (::inet_pton(AF_INET, l_Host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return fail(EINVAL);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  return ntohs(addr.sin_port);
}

bool THttpListener::Start() {
  if (listen_fd_ < 0 || loop_.joinable()) return false;
  RemoveLeftoverSpools();
  own_addresses_ = platform::Env::Default()->LocalAddresses();
  own_addresses_at_ = NowMs();
  // Each set keeps at least one worker, and no more are kept idle than MinWorkers.
  set_count_ = std::clamp(limits_.MinWorkers, 1, kMaxSets);
  set_workers_ = std::max(1, limits_.MinWorkers / set_count_);
  sets_ = std::make_unique<TSet[]>(set_count_);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  watch_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  held_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  given_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0 || watch_fd_ < 0 || held_fd_ < 0 || given_fd_ < 0) return false;
  for (int i = 0; i < set_count_; ++i) {
    const int fd = sets_[i].Fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    // Level-triggered and never read: once Stop writes it, every worker sees it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(fd, EPOLL_CTL_ADD, wake_fd_, &ev);
    // Level-triggered: each worker that waits meanwhile takes one of the events given away.
    // Exclusive: an event given wakes one waiting worker, of the first set that has one, not one
    // of every set (that find nothing but the one that took it).
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &given_;
    ::epoll_ctl(fd, EPOLL_CTL_ADD, given_fd_, &ev);
  }
  loop_ = std::thread([this] { Loop(); });
  std::unique_lock<std::mutex> lock(pool_mutex_);
  for (int i = 0; i < set_count_; ++i) {
    if (!StartWorker(sets_[i])) {
      lock.unlock();
      Stop();
      return false;
    }
  }
  return true;
}

void THttpListener::Stop() {
  if (!loop_.joinable()) return;
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  loop_.join();
  // Idle connections end now; the workers end theirs once the requests in progress are answered.
  EndArmed(INT64_MAX);
  refused_log_->Flush(NowMs(), true);
  busy_log_->Flush(NowMs(), true);
  std::unique_lock<std::mutex> lock(pool_mutex_);
  pool_closed_ = true;
  pool_idle_cv_.wait(lock, [this] { return workers_ == 0; });
  lock.unlock();
  // The requests that ran until now may have been refused memory or disk too.
  holdings_.FlushLog(true);
  // No worker is left to take the connections that remain.
  std::unordered_map<int, TConn*> left;
  {
    std::lock_guard<std::mutex> conns(conns_mutex_);
    left.swap(conns_);
    per_address_.clear();
  }
  std::vector<TWaitingReply> waiting;
  for (const auto& [fd, conn] : left) waiting.push_back({fd, &conn->Out});
  FinishWriting(std::move(waiting), limits_.WriteTimeoutMs);
  {
    std::lock_guard<TBriefMutex> given(given_mutex_);
    given_.clear();
  }
  for (const auto& [fd, conn] : left) {
    ::close(fd);
    conn->Fd = -1;
    conn->DropSpool();
    holdings_.Detach(conn->Held);
    conn->ArmedUntil.store(TConn::kFree);
    --open_connections_;
  }
}

int64_t THttpListener::DeadlineNow() const { return clock_ ? clock_() : NowMs(); }

int THttpListener::Workers() const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return workers_;
}

int THttpListener::WaitingWorkers() const {
  int waiting = 0;
  for (int i = 0; i < set_count_; ++i) waiting += sets_[i].Waiting.load();
  return waiting;
}

// ---------------------------------------------------------------------------------------------
// The loop thread

void THttpListener::Loop() {
  pollfd fds[4] = {
      {listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}, {held_fd_, POLLIN, 0}};
  int64_t next_sweep = NowMs() + 250;
  // How each set is watched while none of its workers waits on it.
  struct TLook {
    bool Watching = false;
    uint64_t Returned = 0;  // the set's Returned at the last look
    int Grow = 1;           // workers to start at the next look that finds none come back
    int64_t At = 0;         // the next look
  };
  std::vector<TLook> looks(static_cast<size_t>(set_count_));
  bool watching = false;  // a set is watched
  bool holding = false;   // a worker holds events: the batches are looked at every kHeldLookMs
  int64_t hold_look_at = 0;
  while (!stopping_) {
    const int ready = ::poll(fds, 4, holding ? kHeldLookMs : watching ? kWatchMs : 250);
    if (ready > 0 && (fds[0].revents & POLLIN)) AcceptAll();
    if (ready > 0 && (fds[3].revents & POLLIN)) {
      uint64_t value;
      (void)!::read(held_fd_, &value, sizeof value);
      if (!holding) hold_look_at = NowMs() + kHeldLookMs;
      holding = true;
    }
    if (holding && NowMs() >= hold_look_at) {
      if (!LookAtBatches(true)) {
        // A worker that takes a batch from here on wakes the loop thread again.
        held_watch_.store(false);
        holding = LookAtBatches(false) && !held_watch_.exchange(true);
      }
      hold_look_at = NowMs() + kHeldLookMs;
    }
    if (ready > 0 && (fds[2].revents & POLLIN)) {
      uint64_t value;
      (void)!::read(watch_fd_, &value, sizeof value);
      for (int i = 0; i < set_count_; ++i) {
        TLook& look = looks[static_cast<size_t>(i)];
        if (look.Watching || !sets_[i].Watch.load()) continue;
        // The workers started at the last looks took connections and stay on them: a burst of
        // waiting requests, so the growth goes on where it was.
        const uint64_t now_returned = sets_[i].Returned.load();
        if (now_returned != look.Returned) look.Grow = 1;
        look.Returned = now_returned;
        look.At = NowMs() + kWatchMs;
        look.Watching = watching = true;
      }
    }
    if (watching) {
      watching = false;
      const int64_t now = NowMs();
      for (int i = 0; i < set_count_; ++i) {
        TLook& look = looks[static_cast<size_t>(i)];
        TSet& set = sets_[i];
        if (look.Watching && now >= look.At) {
          // None of the set's workers has come back to it for a while: the requests that run
          // wait (for another client's transaction, perhaps), so more workers take what comes
          // next, twice as many at each look while none comes back.
          const uint64_t now_returned = set.Returned.load();
          if (now_returned != look.Returned) look.Grow = 1;
          if (set.Waiting.load() > 0) {
            set.Watch.store(false);
            look.Watching = set.Waiting.load() == 0 && !set.Watch.exchange(true);
          } else if (now_returned == look.Returned) {
            std::lock_guard<std::mutex> lock(pool_mutex_);
            for (int k = 0; k < look.Grow && StartWorker(set); ++k) {
            }
            look.Grow = std::min(2 * look.Grow, kMaxGrowth);
          }
          look.Returned = now_returned;
          look.At = now + kWatchMs;
        }
        watching = watching || look.Watching;
      }
    }
    const int64_t now = NowMs();
    if (now >= next_sweep) {
      EndArmed(DeadlineNow());
      sweeps_.fetch_add(1);
      next_sweep = now + 250;
    }
    refused_log_->Flush(now, false);
    busy_log_->Flush(now, false);
    holdings_.FlushLog(false);
  }
}

bool THttpListener::MayTakeKeptRoom(const std::string& l_Address, int64_t l_NowMs) {
  // The interface addresses are asked again now and then, not at every connection of a flood.
  if (l_NowMs - own_addresses_at_ >= kOwnAddressesMs) {
    own_addresses_ = platform::Env::Default()->LocalAddresses();
    own_addresses_at_ = l_NowMs;
  }
  return platform::IsOwnMachineAddress(l_Address, own_addresses_) ||
         (kept_room_check_ && kept_room_check_(l_Address));
}

void THttpListener::AcceptAll() {
  while (true) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: try again at the next event
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    const std::string address = text;
    // Only this thread adds connections, so the count cannot grow past what is seen here.
    const int64_t now = NowMs();
    const bool kept_only =
        open_connections_.load() >= limits_.MaxConnections - limits_.MaxConnections / kKeptShare;
    const bool may_take_kept = kept_only && MayTakeKeptRoom(address, now);
    TConn* conn = nullptr;
    {
      std::lock_guard<std::mutex> lock(conns_mutex_);
      int& of_address = per_address_[address];
      const bool full = open_connections_.load() >= limits_.MaxConnections ||
                        of_address >= limits_.MaxConnectionsPerAddress || (kept_only && !may_take_kept);
      if (!full) {
        ++of_address;
        ++open_connections_;
        if (free_conns_.empty()) {
          all_conns_.push_back(std::make_unique<TConn>());
          conn = all_conns_.back().get();
        } else {
          conn = free_conns_.back();
          free_conns_.pop_back();
        }
        conns_[fd] = conn;
      } else if (of_address == 0) {
        per_address_.erase(address);
      }
    }
    if (conn == nullptr) {
      AnswerBusy(fd);
      ::close(fd);
      refused_log_->Note(address, now);
      continue;
    }
    conn->Reuse();
    conn->Fd = fd;
    conn->Address = address;
    conn->Port = ntohs(addr.sin_port);
    conn->Held.Address = address;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    conn->DeadlineMs = DeadlineNow() + limits_.HeaderTimeoutMs;
    TSet& set = sets_[next_set_++ % static_cast<unsigned>(set_count_)];
    conn->Set.store(&set, std::memory_order_relaxed);
    // From here on a worker may take it: nothing of it is touched after the store.
    conn->ArmedUntil.store(conn->DeadlineMs, std::memory_order_release);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;  // as Watch's
    ev.data.ptr = conn;
    ::epoll_ctl(set.Fd, EPOLL_CTL_ADD, fd, &ev);
  }
}

bool THttpListener::LetGo(TConn& l_Conn, int64_t l_DeadlineMs) {
  if (l_Conn.Unwatched) Watch(l_Conn, true);
  l_Conn.DeadlineMs = l_DeadlineMs;
  int64_t busy = TConn::kBusy;
  // From here on another thread may take it: nothing of it is touched after the exchange.
  if (l_Conn.ArmedUntil.compare_exchange_strong(busy, l_DeadlineMs, std::memory_order_release,
                                                std::memory_order_acquire))
    return true;
  // kBusyAgain: an event came while this thread owned it, and no other will come for it.
  l_Conn.ArmedUntil.store(TConn::kBusy, std::memory_order_relaxed);
  return false;
}

void THttpListener::Watch(TConn& l_Conn, bool l_On) {
  if (l_On && l_Conn.Out) l_Conn.WatchOut = true;
  epoll_event ev{};
  ev.events = EPOLLET;
  if (l_On) ev.events |= EPOLLIN | EPOLLRDHUP | (l_Conn.WatchOut ? uint32_t{EPOLLOUT} : 0u);
  ev.data.ptr = &l_Conn;
  // Watched again, what came meanwhile is told at once.
  ::epoll_ctl(l_Conn.Set.load(std::memory_order_relaxed)->Fd, EPOLL_CTL_MOD, l_Conn.Fd, &ev);
  l_Conn.Unwatched = !l_On;
}

void THttpListener::Rehome(TConn& l_Conn, TSet& l_Set) {
  TSet* const from = l_Conn.Set.load(std::memory_order_relaxed);
  epoll_event ev{};
  ev.events = EPOLLET;
  if (!l_Conn.Unwatched) ev.events |= EPOLLIN | EPOLLRDHUP | (l_Conn.WatchOut ? uint32_t{EPOLLOUT} : 0u);
  ev.data.ptr = &l_Conn;
  // An event the old set still holds for it finds it owned, or armed with nothing to read.
  ::epoll_ctl(from->Fd, EPOLL_CTL_DEL, l_Conn.Fd, nullptr);
  l_Conn.Set.store(&l_Set, std::memory_order_relaxed);
  ::epoll_ctl(l_Set.Fd, EPOLL_CTL_ADD, l_Conn.Fd, &ev);
}

int THttpListener::Take(TConn& l_Conn) {
  int64_t state = l_Conn.ArmedUntil.load(std::memory_order_acquire);
  while (true) {
    if (state == TConn::kFree || state == TConn::kBusyAgain) return 0;
    if (state == TConn::kBusy) {
      // Its owner serves it again before letting go.
      if (l_Conn.ArmedUntil.compare_exchange_weak(state, TConn::kBusyAgain, std::memory_order_acq_rel))
        return 0;
      continue;
    }
    if (l_Conn.ArmedUntil.compare_exchange_weak(state, TConn::kBusy, std::memory_order_acquire))
      return state == TConn::kEnded ? -1 : 1;
  }
}

void THttpListener::CloseConn(TConn& l_Conn) {
  {
    std::lock_guard<std::mutex> lock(conns_mutex_);
    auto it = conns_.find(l_Conn.Fd);
    if (it == conns_.end() || it->second != &l_Conn) return;
    conns_.erase(it);
    auto at = per_address_.find(l_Conn.Address);
    if (at != per_address_.end() && --at->second <= 0) per_address_.erase(at);
  }
  ::epoll_ctl(l_Conn.Set.load(std::memory_order_relaxed)->Fd, EPOLL_CTL_DEL, l_Conn.Fd, nullptr);
  ::close(l_Conn.Fd);
  l_Conn.Fd = -1;
  l_Conn.Out.reset();  // a reply cut short: its spool file goes now
  l_Conn.DropSpool();
  holdings_.Detach(l_Conn.Held);
  --open_connections_;
  l_Conn.ArmedUntil.store(TConn::kFree, std::memory_order_release);
  std::lock_guard<std::mutex> lock(conns_mutex_);
  free_conns_.push_back(&l_Conn);
}

void THttpListener::EndArmed(int64_t l_NowMs) {
  const bool stopping = stopping_.load();
  const bool pool_full = !stopping && PoolFull();
  std::lock_guard<std::mutex> lock(conns_mutex_);
  for (const auto& [fd, conn] : conns_) {
    int64_t until = conn->ArmedUntil.load(std::memory_order_acquire);
    if (until < 0) continue;
    // A reply that waits for its client to read: at the end the listener writes it out itself
    // (Stop); otherwise the connection ends once the client has taken nothing for the bound.
    const bool writing = conn->Writing.load(std::memory_order_relaxed);
    if (writing && stopping) continue;
    if (writing) {
      // Looked at every sweep, not only at the deadline: what the client took counts from when it
      // was seen, so that one who stops reading is closed a bound after its last bytes.
      const int64_t unsent = UnsentBytes(fd);
      if (unsent < conn->Unsent.load(std::memory_order_relaxed)) {
        // The client reads, slower than the socket reports room: that is progress too. A worker
        // that took the connection meanwhile owns it (the exchange fails) and notes Unsent anew
        // before it arms it again.
        std::lock_guard<std::mutex> unsent_lock(conn->UnsentMutex);
        if (conn->ArmedUntil.compare_exchange_strong(until, l_NowMs + limits_.WriteTimeoutMs,
                                                     std::memory_order_relaxed))
          conn->Unsent.store(unsent, std::memory_order_relaxed);
        continue;
      }
    }
    if (l_NowMs < until) continue;
    // What the client sent in time and no worker has read yet is the server's delay, not the
    // client's: a worker takes it, unless the pool can take no more. At the bound a worker waiting
    // on another set takes it (and keeps it in its own set from then on).
    const bool sent = !writing && WaitingBytes(fd) > 0;
    const bool at_bound = pool_full && conn->Set.load(std::memory_order_relaxed)->Waiting.load() == 0;
    if (sent && !stopping && !at_bound) continue;
    if (sent && !stopping && WaitingWorkers() > 0) {
      GiveAway({conn});
      continue;
    }
    if (!conn->ArmedUntil.compare_exchange_strong(until, TConn::kEnded, std::memory_order_relaxed)) continue;
    // The shutdown wakes a worker, which finds the connection ended and closes it.
    if (sent) {
      AnswerBusy(fd);
      if (!stopping) busy_log_->Note(conn->Address, NowMs());
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

bool THttpListener::PoolFull() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return workers_ >= limits_.MaxWorkers || start_failed_;
}

bool THttpListener::ReadAvailable(TConn& l_Conn) {
  char buffer[65536];
  l_Conn.Drained = false;
  while (true) {
    const ssize_t got = ::recv(l_Conn.Fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      if (l_Conn.Closing) continue;  // draining after a refusal
      l_Conn.In.append(buffer, static_cast<size_t>(got));
      // A body is read in full before it runs; never more than the limit allows.
      if (l_Conn.HeadersDone && !l_Conn.Chunked &&
          l_Conn.In.size() >= l_Conn.HeaderEnd + static_cast<size_t>(l_Conn.BodyLength))
        return false;
      if (!l_Conn.HeadersDone && l_Conn.In.size() > limits_.MaxHeaderBytes) return false;
      // A spooled or chunked body is taken every megabyte, never held whole as it came.
      if ((l_Conn.SpoolFile || l_Conn.Chunked) && l_Conn.In.size() > l_Conn.HeaderEnd + (1u << 20))
        return false;
      // A short read took all there was; what comes later wakes the set again.
      if (static_cast<size_t>(got) < sizeof buffer) {
        l_Conn.Drained = true;
        return false;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    l_Conn.Drained = true;
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

void THttpListener::RefuseRequest(TConn& l_Conn, int l_Status) {
  // What the request left (its partial spool file) is gone before the client hears of the refusal.
  l_Conn.Closing = true;
  l_Conn.In.clear();
  l_Conn.In.shrink_to_fit();
  l_Conn.ChunkBody = std::string();
  l_Conn.DropSpool();
  holdings_.Release(l_Conn.Held);
  const std::string reply = "HTTP/1.1 " + std::to_string(l_Status) + " " + HttpReason(l_Status) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::send(l_Conn.Fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  // Let the client read the answer before the connection goes: stop sending, discard what it
  // still sends for a short while, then close.
  ::shutdown(l_Conn.Fd, SHUT_WR);
  l_Conn.DeadlineMs = DeadlineNow() + 1000;
}

// What ReadHead takes from a connection's buffer.
struct THttpListener::THead {
  size_t Size = 0;  // bytes of the request line and headers, the blank line included
  THeaderFacts Facts;
};

bool THttpListener::TryParse(TConn& l_Conn) {
  if (!l_Conn.HeadersDone) {
    if (l_Conn.In.empty()) return false;  // the usual case after an answer
    THead head;
    if (!ReadHead(l_Conn, head) || !PlaceBody(l_Conn, head)) return false;
  }
  const int body = ReadBody(l_Conn);
  if (body == 0 && !l_Conn.SentContinue && l_Conn.ExpectsContinue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!::send(l_Conn.Fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    l_Conn.SentContinue = true;
  }
  if (body <= 0) return false;
  // The request is whole; what follows in In is the next (pipelined) request.
  l_Conn.HeadersDone = false;
  l_Conn.HeaderEnd = 0;
  l_Conn.Chunked = false;
  return true;
}

bool THttpListener::ReadHead(TConn& l_Conn, THead& l_Head) {
  const size_t end = l_Conn.In.find("\r\n\r\n");
  if (BareLineBreak(std::string_view(l_Conn.In).substr(0, end == std::string::npos ? end : end + 4)) !=
      std::string_view::npos) {
    RefuseRequest(l_Conn, 400);
    return false;
  }
  if (end == std::string::npos || end + 4 > limits_.MaxHeaderBytes) {
    if (end != std::string::npos || l_Conn.In.size() > limits_.MaxHeaderBytes) RefuseRequest(l_Conn, 431);
    return false;
  }
  const std::string_view head(l_Conn.In.data(), end);
  httplib::Request& request = l_Conn.Request.emplace();
  const size_t line_end = std::min(head.find("\r\n"), head.size());
  int status = ParseRequestLine(head.substr(0, line_end), request);
  THeaderFacts& facts = l_Head.Facts;
  if (status == 0 && line_end < head.size())
    status = ParseHeaderLines(head.substr(line_end + 2), request, facts);
  // An HTTP/1.1 request names its host exactly once.
  if (status == 0 && (request.version == "HTTP/1.1" ? facts.Hosts != 1 : facts.Hosts > 1)) status = 400;
  if (status == 0) status = ParseFraming(facts);
  if (status != 0) {
    RefuseRequest(l_Conn, status);
    return false;
  }
  if (facts.HasSpooledBody) request.headers.erase(kSpooledBodyHeader);
  request.path = DecodedPath(request.target);
  request.remote_addr = l_Conn.Address;
  request.remote_port = l_Conn.Port;
  l_Head.Size = end + 4;
  return true;
}

bool THttpListener::PlaceBody(TConn& l_Conn, THead& l_Head) {
  const httplib::Request& request = *l_Conn.Request;
  const THeaderFacts& facts = l_Head.Facts;
  const int64_t length = facts.Length;
  const bool chunked = facts.Chunked;
  // Only an upload that the check takes (a folder command's, on an open folder connection) may
  // go to disk; every other body stays in memory under the body limit.
  const bool upload = (chunked || length > 0) && request.method == "POST" &&
                      StartsWithNoCase(facts.ContentType, "application/octet-stream") && upload_check_ &&
                      upload_check_(request);
  const bool spool = upload && limits_.SpoolBodyBytes > 0 && (chunked || length > limits_.SpoolBodyBytes);
  const int64_t limit = spool    ? limits_.MaxSpooledBodyBytes
                        : upload ? std::min(limits_.MaxBodyBytes, limits_.MaxSpooledBodyBytes)
                                 : limits_.MaxBodyBytes;
  if (length > limit) {
    platform::OperatorMessage("HTTP: Anfrageinhalt von " + std::to_string(length) + " Bytes von " +
                              l_Conn.Address + " abgewiesen (Grenze " + std::to_string(limit) + ")");
    RefuseRequest(l_Conn, 413);
    return false;
  }
  const bool form = IsFormType(request.method, facts.ContentType);
  // A request without a body is asked for no room, but is refused all the same while its address,
  // or the server, holds more than its memory bound (a reply that had to go out past it).
  if (!(spool ? holdings_.Hold(l_Conn.Held, length, THttpHoldings::THold::kBodyDisk)
              : holdings_.Hold(l_Conn.Held, form ? FormBodyCost(length) : length,
                               THttpHoldings::THold::kMemory))) {
    RefuseRequest(l_Conn, 503);
    return false;
  }
  if (spool && !OpenSpool(l_Conn)) return false;
  l_Conn.HeadersDone = true;
  l_Conn.HeaderEnd = l_Head.Size;
  l_Conn.BodyLength = length;
  l_Conn.BodyLimit = limit;
  l_Conn.Chunked = chunked;
  l_Conn.FormBody = form;
  l_Conn.ChunkState = TConn::TChunkState::kSize;
  l_Conn.ChunkLeft = 0;
  l_Conn.ChunkTotal = 0;
  l_Conn.TrailerBytes = 0;
  l_Conn.ChunkBody.clear();
  l_Conn.SentContinue = false;
  l_Conn.ExpectsContinue = ContainsTokenNoCase(facts.Expect, "100-continue");
  l_Conn.KeepAlive = request.version == "HTTP/1.0"
                         ? ContainsTokenNoCase(facts.Connection, "keep-alive")
                         : !ContainsTokenNoCase(facts.Connection, "close");
  l_Conn.Head = request.method == "HEAD";
  if (!chunked && !spool && length > 0) l_Conn.In.reserve(l_Conn.HeaderEnd + static_cast<size_t>(length));
  return true;
}

bool THttpListener::OpenSpool(TConn& l_Conn) {
  platform::OpenOptions create;
  create.create = platform::FileCreate::kCreateNew;
  create.share = platform::FileShare::kNone;
  create.create_mode = 0600;
  l_Conn.DropSpool();
  l_Conn.SpoolPath = NewBodySpoolName();
  if (!l_Conn.SpoolPath.empty())
    l_Conn.SpoolFile = platform::Env::Default()->OpenFile(l_Conn.SpoolPath, create);
  if (!l_Conn.SpoolFile) {
    l_Conn.SpoolPath.clear();
    platform::OperatorMessage("HTTP: keine temporäre Datei für einen Anfrageinhalt von " + l_Conn.Address);
    RefuseRequest(l_Conn, 507);
    return false;
  }
  return true;
}

int THttpListener::ReadBody(TConn& l_Conn) {
  if (l_Conn.Chunked) {
    const int read = ReadChunks(l_Conn);  // the chunks read are erased already
    if (read <= 0) return read;
    if (l_Conn.SpoolFile) {
      l_Conn.SpoolFile.reset();
      l_Conn.Request->set_header(kSpooledBodyHeader, l_Conn.SpoolPath);
    } else {
      l_Conn.Request->body = std::move(l_Conn.ChunkBody);
      l_Conn.ChunkBody = std::string();
    }
    l_Conn.In.erase(0, l_Conn.HeaderEnd);
    return 1;
  }
  if (l_Conn.SpoolFile) {
    const size_t take = std::min(l_Conn.In.size() - l_Conn.HeaderEnd,
                                 static_cast<size_t>(l_Conn.BodyLength - l_Conn.SpoolWritten));
    if (take > 0) {
      if (!TakeBodyBytes(l_Conn, l_Conn.In.data() + l_Conn.HeaderEnd, take)) return -1;
      l_Conn.In.erase(l_Conn.HeaderEnd, take);
    }
    if (l_Conn.SpoolWritten < l_Conn.BodyLength) return 0;
    l_Conn.SpoolFile.reset();
    l_Conn.Request->set_header(kSpooledBodyHeader, l_Conn.SpoolPath);
    l_Conn.In.erase(0, l_Conn.HeaderEnd);
    return 1;
  }
  const size_t need = l_Conn.HeaderEnd + static_cast<size_t>(l_Conn.BodyLength);
  if (l_Conn.In.size() < need) return 0;
  if (l_Conn.In.size() == need) {
    // The usual case: nothing follows, so the buffer becomes the body without a copy of it.
    l_Conn.In.erase(0, l_Conn.HeaderEnd);
    l_Conn.Request->body = std::move(l_Conn.In);
    l_Conn.In = std::string();
  } else {
    l_Conn.Request->body.assign(l_Conn.In, l_Conn.HeaderEnd, static_cast<size_t>(l_Conn.BodyLength));
    l_Conn.In.erase(0, need);
  }
  return 1;
}

bool THttpListener::TakeBodyBytes(TConn& l_Conn, const char* l_Data, size_t l_Size) {
  if (!l_Conn.SpoolFile) {
    l_Conn.ChunkBody.append(l_Data, l_Size);
    return true;
  }
  if (!l_Conn.SpoolFile->WriteAt(static_cast<uint64_t>(l_Conn.SpoolWritten), l_Data, l_Size)) {
    // A full disk: the request is refused and its partial file removed.
    platform::OperatorMessage("HTTP: ein Anfrageinhalt von " + l_Conn.Address +
                              " kann nicht gespeichert werden");
    RefuseRequest(l_Conn, 507);
    return false;
  }
  l_Conn.SpoolWritten += static_cast<int64_t>(l_Size);
  return true;
}

int THttpListener::ReadChunks(TConn& l_Conn) {
  using TState = TConn::TChunkState;
  std::string& in = l_Conn.In;
  // The body starts right after the headers; what of it is read goes from In once on return.
  const size_t start = l_Conn.HeaderEnd;
  size_t pos = start;
  auto done = [&](int l_Result) {
    if (l_Result >= 0) in.erase(start, pos - start);
    return l_Result;
  };
  while (true) {
    if (l_Conn.ChunkState == TState::kData) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(in.size() - pos, l_Conn.ChunkLeft));
      if (take == 0) return done(0);
      if (!TakeBodyBytes(l_Conn, in.data() + pos, take)) return -1;
      pos += take;
      l_Conn.ChunkLeft -= static_cast<int64_t>(take);
      if (l_Conn.ChunkLeft == 0) l_Conn.ChunkState = TState::kDataEnd;
      continue;
    }
    const size_t line_end = in.find("\r\n", pos);
    if (line_end == std::string::npos) {
      if (in.size() - pos > 1024 ||
          BareLineBreak(std::string_view(in).substr(pos)) != std::string_view::npos) {
        RefuseRequest(l_Conn, 400);
        return -1;
      }
      return done(0);
    }
    const std::string_view line(in.data() + pos, line_end - pos);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      RefuseRequest(l_Conn, 400);
      return -1;
    }
    if (l_Conn.ChunkState == TState::kDataEnd) {
      if (!line.empty()) {
        RefuseRequest(l_Conn, 400);
        return -1;
      }
      l_Conn.ChunkState = TState::kSize;
    } else if (l_Conn.ChunkState == TState::kTrailers) {
      // Trailers are read and dropped; an empty line ends the body.
      if (line.empty()) {
        pos = line_end + 2;
        return done(1);
      }
      l_Conn.TrailerBytes += line.size() + 2;
      if (l_Conn.TrailerBytes > limits_.MaxHeaderBytes) {
        RefuseRequest(l_Conn, 431);
        return -1;
      }
    } else {
      // A chunk's size in hex (extensions ignored). It counts against the limits before its bytes
      // come.
      const std::string_view size_text = TrimOws(line.substr(0, line.find(';')));
      uint64_t size = 0;
      const auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || ec != std::errc() || ptr != size_text.data() + size_text.size()) {
        RefuseRequest(l_Conn, 400);
        return -1;
      }
      if (size > static_cast<uint64_t>(l_Conn.BodyLimit - l_Conn.ChunkTotal)) {
        platform::OperatorMessage("HTTP: Anfrageinhalt in Stücken (chunked) von " + l_Conn.Address +
                                  " abgewiesen (Grenze " + std::to_string(l_Conn.BodyLimit) + ")");
        RefuseRequest(l_Conn, 413);
        return -1;
      }
      const int64_t bytes = static_cast<int64_t>(size);
      if (size > 0 &&
          !(l_Conn.SpoolFile ? holdings_.Hold(l_Conn.Held, bytes, THttpHoldings::THold::kBodyDisk)
                             : holdings_.Hold(l_Conn.Held, l_Conn.FormBody ? FormBodyCost(bytes) : bytes,
                                              THttpHoldings::THold::kMemory))) {
        RefuseRequest(l_Conn, 503);
        return -1;
      }
      l_Conn.ChunkTotal += static_cast<int64_t>(size);
      l_Conn.ChunkLeft = static_cast<int64_t>(size);
      l_Conn.ChunkState = size == 0 ? TState::kTrailers : TState::kData;
    }
    pos = line_end + 2;
  }
}

// ---------------------------------------------------------------------------------------------
// The worker pool

bool THttpListener::StartWorker(TSet& l_Set) {
  if (pool_closed_ || workers_ >= limits_.MaxWorkers) return false;
  ++workers_;
  ++l_Set.Workers;
  l_Set.Waiting.fetch_add(1);  // on its way to the set
  try {
    std::thread([this, &l_Set] { WorkerMain(l_Set); }).detach();
  } catch (const std::system_error&) {
    --workers_;
    --l_Set.Workers;
    l_Set.Waiting.fetch_sub(1);
    if (!start_failed_)
      platform::OperatorMessage("HTTP: Es kann kein weiterer Anfrage-Thread gestartet werden (" +
                                std::to_string(workers_) + " laufen).");
    start_failed_ = true;
    return false;
  }
  start_failed_ = false;
  return true;
}

// A worker whose request is about to wait for other requests' work (a write turn, a shared sync)
// leaves the set without a waiter no longer than it takes to start one.
void THttpListener::LendWorker() {
  // The connections behind its request go to the others first.
  if (own_batch_ != nullptr) ReleaseBatch(*own_batch_);
  TSet* const set = own_set_;
  if (set == nullptr || set->Waiting.load() > 0) return;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (set->Waiting.load() == 0) StartWorker(*set);
}

void THttpListener::ReleaseBatch(TBatch& l_Batch) {
  std::vector<void*> released;
  bool given_held = false;
  {
    std::lock_guard<std::mutex> lock(l_Batch.Mutex);
    for (int i = l_Batch.Next; i < l_Batch.Count; ++i) {
      // The set tells of its level-triggered stop signal again by itself.
      void* const target = l_Batch.Events[i].data.ptr;
      if (target == &given_)
        given_held = true;
      else if (target != nullptr)
        released.push_back(target);
    }
    l_Batch.Next = l_Batch.Count = 0;
    l_Batch.Held.store(0, std::memory_order_relaxed);
  }
  GiveAway(released, given_held);
}

void THttpListener::GiveAway(const std::vector<void*>& l_Targets, bool l_WakeAgain) {
  if (l_Targets.empty() && !l_WakeAgain) return;
  size_t wakes = 0;
  {
    std::lock_guard<TBriefMutex> lock(given_mutex_);
    // One given twice would be taken twice: the second finds nothing to read.
    for (void* target : l_Targets) {
      if (std::find(given_.begin(), given_.end(), target) != given_.end()) continue;
      given_.push_back(target);
      ++wakes;
    }
    if (given_.empty()) return;
    // One more for a wake-up that a worker took in its batch and gave back untaken: its set may
    // have no other waiter.
    if (l_WakeAgain) ++wakes;
  }
  // A wake-up for each event given, each of one waiting worker, written after the event is in the
  // list (outside the lock, which the workers taking events share): a worker that finds the list
  // empty empties the file.
  const uint64_t one = 1;
  for (size_t i = 0; i < wakes; ++i) (void)!::write(given_fd_, &one, sizeof one);
}

bool THttpListener::LookAtBatches(bool l_Release) {
  bool holding = false;
  std::lock_guard<std::mutex> lock(batches_mutex_);
  for (TBatch* batch : batches_) {
    const uint64_t turns = batch->Turns.load(std::memory_order_relaxed);
    if (batch->Held.load(std::memory_order_relaxed) > 0) {
      // Still on the turn it was on at the last look: its request takes long.
      if (l_Release && turns == batch->SeenTurns)
        ReleaseBatch(*batch);
      else
        holding = true;
    }
    if (l_Release) batch->SeenTurns = turns;
  }
  return holding;
}

bool THttpListener::HoldsEvents() {
  return own_batch_ != nullptr && own_batch_->Held.load(std::memory_order_relaxed) > 0;
}

bool THttpListener::NextHeld(TBatch& l_Batch, epoll_event& l_Event) {
  if (l_Batch.Held.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(l_Batch.Mutex);
  if (l_Batch.Next >= l_Batch.Count) return false;
  l_Event = l_Batch.Events[l_Batch.Next++];
  l_Batch.Held.store(l_Batch.Count - l_Batch.Next, std::memory_order_relaxed);
  return true;
}

void THttpListener::WorkerMain(TSet& l_Set) {
  const TBlockingWaitHook lend([](void* l_Self) { static_cast<THttpListener*>(l_Self)->LendWorker(); }, this);
  TBatch batch;
  {
    std::lock_guard<std::mutex> lock(batches_mutex_);
    batches_.push_back(&batch);
  }
  own_batch_ = &batch;
  own_set_ = &l_Set;
  // Before the worker ends (and the listener may go), what it holds goes to the others and the
  // loop thread forgets it.
  auto leave = [this, &batch] {
    ReleaseBatch(batch);
    own_batch_ = nullptr;
    std::lock_guard<std::mutex> lock(batches_mutex_);
    batches_.erase(std::find(batches_.begin(), batches_.end(), &batch));
  };
  bool served = false;
  epoll_event events[kBatch];
  while (true) {
    epoll_event ev{};
    int n = NextHeld(batch, ev) ? 1 : 0;
    if (n == 0 && served) n = Spin(ev);
    served = false;
    if (n == 0) {
      n = ::epoll_wait(l_Set.Fd, events, kBatch, 30000);
      if (n > 0) ev = events[0];
      if (n > 1) {
        batch.Turns.fetch_add(1, std::memory_order_relaxed);
        {
          std::lock_guard<std::mutex> lock(batch.Mutex);
          std::copy(events + 1, events + n, batch.Events);
          batch.Next = 0;
          batch.Count = n - 1;
          batch.Held.store(n - 1, std::memory_order_relaxed);
        }
        if (!held_watch_.load(std::memory_order_relaxed) && !held_watch_.exchange(true)) {
          uint64_t one = 1;
          (void)!::write(held_fd_, &one, sizeof one);
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && ev.data.ptr == &given_) {
      // One of the events another worker gave away (none left: another took it). The file is
      // emptied with the list, and also when a wake-up written after its event was taken finds
      // the list empty.
      std::lock_guard<TBriefMutex> lock(given_mutex_);
      if (!given_.empty()) {
        ev.data.ptr = given_.front();
        given_.erase(given_.begin());
      }
      if (given_.empty()) {
        uint64_t value;
        (void)!::read(given_fd_, &value, sizeof value);
      }
      if (ev.data.ptr == &given_) continue;
    }
    if (n <= 0 && !stopping_) {
      // Idle for long: a few workers stay on each set, and one always waits there.
      std::lock_guard<std::mutex> lock(pool_mutex_);
      int waiting = l_Set.Waiting.load();
      if (l_Set.Workers <= set_workers_) continue;
      while (waiting > 1 && !l_Set.Waiting.compare_exchange_weak(waiting, waiting - 1)) {
      }
      if (waiting <= 1) continue;
      leave();
      --workers_;
      --l_Set.Workers;
      return;
    }
    if (n > 0 && ev.data.ptr != nullptr) {
      TConn& conn = *static_cast<TConn*>(ev.data.ptr);
      batch.Turns.fetch_add(1, std::memory_order_relaxed);
      if (l_Set.Waiting.fetch_sub(1) == 1) {
        // The set's last waiter takes this one: another waits in its place, at once while the set
        // has fewer than its share; beyond, the loop thread starts more if none comes back soon.
        // A set that has its share (the usual case under load) needs no lock to learn it.
        bool watch = l_Set.Workers.load() >= set_workers_;
        if (!watch) {
          std::lock_guard<std::mutex> lock(pool_mutex_);
          watch = l_Set.Workers.load() >= set_workers_ || !StartWorker(l_Set);
        }
        if (watch && !l_Set.Watch.exchange(true)) {
          uint64_t one = 1;
          (void)!::write(watch_fd_, &one, sizeof one);
        }
      }
      busy_.fetch_add(1, std::memory_order_relaxed);
      const int taken = Take(conn);
      // Given away by a set none of whose workers waits (a request at the worker bound): the
      // connection's next events come here. One given away by a busy worker of a set that others
      // still serve stays where it is.
      if (taken > 0) {
        TSet* const home = conn.Set.load(std::memory_order_relaxed);
        if (home != &l_Set && home->Waiting.load() == 0) Rehome(conn, l_Set);
      }
      if (taken < 0 || (taken > 0 && stopping_ && !conn.Out))
        CloseConn(conn);
      else if (taken > 0)
        Serve(conn);
      busy_.fetch_sub(1, std::memory_order_relaxed);
      l_Set.Returned.fetch_add(1, std::memory_order_relaxed);
      l_Set.Waiting.fetch_add(1);
      served = taken > 0;
    }
    if (stopping_) break;
  }
  leave();
  l_Set.Waiting.fetch_sub(1);
  std::lock_guard<std::mutex> lock(pool_mutex_);
  --l_Set.Workers;
  if (--workers_ == 0) pool_idle_cv_.notify_all();
}

int THttpListener::Spin(epoll_event& l_Event) {
  // While other workers run requests the processors are better left to them.
  if (busy_.load(std::memory_order_relaxed) > 0) return 0;
  if (spinners_.fetch_add(1, std::memory_order_relaxed) >= kSpinners) {
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    return 0;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
  int n = 0;
  while (!stopping_ && (n = ::epoll_wait(own_set_->Fd, &l_Event, 1, 0)) == 0 &&
         std::chrono::steady_clock::now() < until) {
  }
  spinners_.fetch_sub(1, std::memory_order_relaxed);
  return std::max(n, 0);
}

bool THttpListener::AwaitNext(TConn& l_Conn) {
  if (l_Conn.SpinSkip > 0) {
    --l_Conn.SpinSkip;
    return false;
  }
  // Only while this is the one request running and no other connection waits behind it: with more
  // clients at once the workers are kept busy anyway, and a wait would take a processor from them.
  if (busy_.load(std::memory_order_relaxed) > 1 || HoldsEvents()) return false;
  if (spinners_.fetch_add(1, std::memory_order_relaxed) >= kSpinners) {
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // What comes meanwhile is this thread's: the set wakes no sleeping worker for it.
  if (!l_Conn.Unwatched) Watch(l_Conn, false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
  pollfd p{l_Conn.Fd, POLLIN | POLLRDHUP, 0};
  int n = 0;
  while (!stopping_ && (n = ::poll(&p, 1, 0)) == 0 && std::chrono::steady_clock::now() < until) {
  }
  spinners_.fetch_sub(1, std::memory_order_relaxed);
  // A client that did not ask again within the wait is not waited for again for a while (longer
  // each time it does not), so that many clients that each take longer cost no time in waiting.
  if (n > 0) {
    l_Conn.SpinBackoff = 0;
  } else {
    l_Conn.SpinBackoff = std::min(std::max(1, 2 * l_Conn.SpinBackoff), kSpinBackoff);
    l_Conn.SpinSkip = l_Conn.SpinBackoff;
  }
  return n > 0;
}

void THttpListener::Serve(TConn& l_Conn) {
  while (!ServeTurn(l_Conn)) {
  }
}

bool THttpListener::ServeTurn(TConn& l_Conn) {
  // A worker that will likely wait for the client's next request itself (AwaitNext) has the set
  // stop telling of the connection before its reply goes out: the client may answer before the
  // worker could ask, and then would wake a sleeping worker for nothing.
  if (!l_Conn.Unwatched && l_Conn.SpinSkip == 0 && !l_Conn.Out &&
      busy_.load(std::memory_order_relaxed) <= 1 && !HoldsEvents())
    Watch(l_Conn, false);
  bool ran = false;
  // The client has read some of the reply it waits for: the socket takes more.
  if (l_Conn.Out) {
    const TNext next = GoOnWriting(l_Conn);
    if (next != TNext::kGoOn) return EndTurn(l_Conn, next);
    ran = true;
  }
  const bool was_idle = !ran && l_Conn.In.empty() && !l_Conn.HeadersDone;
  while (true) {
    const bool eof = ReadAvailable(l_Conn);
    while (!l_Conn.Closing) {
      if (!TryParse(l_Conn)) break;
      ++l_Conn.Requests;
      const TNext next = Answer(l_Conn);
      if (next != TNext::kGoOn) return EndTurn(l_Conn, next);
      // A request the client sent behind this one (pipelined) is taken at once.
      ran = true;
    }
    if (eof) {
      CloseConn(l_Conn);
      return true;
    }
    // Bytes left in the socket would wake no worker: the set tells only of what arrives later.
    if (!l_Conn.Drained) continue;
    if (!ran || l_Conn.Closing || l_Conn.HeadersDone || !l_Conn.In.empty() || !AwaitNext(l_Conn)) break;
  }
  // Still reading: the headers' deadline runs from the request's first byte; a body may pause;
  // an idle connection is kept for a while after its last reply.
  int64_t deadline = l_Conn.DeadlineMs;  // a refused request's drain keeps its own
  if (!l_Conn.Closing) {
    if (l_Conn.HeadersDone)
      deadline = DeadlineNow() + limits_.BodyIdleTimeoutMs;
    else if (ran)
      deadline = DeadlineNow() + (l_Conn.In.empty() ? limits_.KeepAliveTimeoutMs : limits_.HeaderTimeoutMs);
    else if (was_idle && !l_Conn.In.empty())
      deadline = DeadlineNow() + limits_.HeaderTimeoutMs;
  }
  // Past its deadline with all the client sent read (the sweep leaves a connection whose bytes
  // wait for a worker): the client is late.
  if (deadline <= DeadlineNow()) {
    CloseConn(l_Conn);
    return true;
  }
  return LetGo(l_Conn, deadline);
}

thread_local THttpReplySpool* THttpListener::running_spool_ = nullptr;

TSpoolBudget* THttpListener::RunningReplySpool() { return running_spool_; }

std::string THttpListener::NewDownloadFolder() { return nebix::NewDownloadFolder(); }

std::string THttpListener::NewUploadFolder() { return nebix::NewUploadFolder(); }

void THttpListener::SetSpooledReply(httplib::Response& l_Response, std::shared_ptr<platform::File> l_File,
                                    std::string l_Name, uint64_t l_Size, const std::string& l_ContentType) {
  nebix::SetSpooledReply(l_Response, std::move(l_File), std::move(l_Name), l_Size, l_ContentType);
}

TRequestMemory* THttpListener::RunningListMemory() { return running_spool_; }

THttpListener::TNext THttpListener::Answer(TConn& l_Conn) {
  auto out = std::make_unique<THttpReplyOut>();
  httplib::Response& response = out->Response;
  THttpReplySpool spool(holdings_, l_Conn.Held);
  running_spool_ = &spool;
  try {
    // Work done on the client's behalf (a chained transfer) can end once it has gone.
    TRequestClientScope client([fd = l_Conn.Fd] { return ClientClosed(fd); });
    handler_(*l_Conn.Request, response);
  } catch (...) {
    // A spool file the reply took already goes with it.
    if (response.content_provider_resource_releaser_) response.content_provider_resource_releaser_(false);
    response = httplib::Response();
    response.status = 500;
    response.set_content("Internal Server Error", "text/plain");
  }
  running_spool_ = nullptr;
  l_Conn.Request.reset();  // the body goes now, not with the next request
  l_Conn.DropSpool();
  // The body's count goes with it; the reply's stays until it has been written (Serve).
  holdings_.Release(l_Conn.Held, true);
  const size_t piece = KeepReply(holdings_, l_Conn.Held, response);
  const bool keep_alive = l_Conn.KeepAlive && l_Conn.Requests < limits_.KeepAliveRequests && !stopping_;
  StartReply(*out, l_Conn.Head, keep_alive, piece, limits_.KeepAliveTimeoutMs, limits_.KeepAliveRequests);
  l_Conn.Out = std::move(out);
  return GoOnWriting(l_Conn);
}

THttpListener::TNext THttpListener::GoOnWriting(TConn& l_Conn) {
  const int written = WriteOut(*l_Conn.Out, l_Conn.Fd);
  if (written == 0) return TNext::kWait;
  const bool keep_alive = written > 0 && l_Conn.Out->KeepAlive && !stopping_;
  l_Conn.Out.reset();  // its spool file goes with it
  l_Conn.Writing.store(false, std::memory_order_relaxed);
  holdings_.Release(l_Conn.Held);
  return keep_alive ? TNext::kGoOn : TNext::kClose;
}

bool THttpListener::EndTurn(TConn& l_Conn, TNext l_Next) {
  if (l_Next == TNext::kClose) {
    CloseConn(l_Conn);
    return true;
  }
  // The rest of the reply waits until the client reads: each pause at most WriteTimeoutMs.
  if (!l_Conn.WatchOut && !l_Conn.Unwatched) Watch(l_Conn, true);
  l_Conn.Writing.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(l_Conn.UnsentMutex);
    l_Conn.Unsent.store(UnsentBytes(l_Conn.Fd), std::memory_order_relaxed);
  }
  return LetGo(l_Conn, DeadlineNow() + limits_.WriteTimeoutMs);
}

}  // namespace nebix
