// The page server's HTTP/1.1 transport. One thread accepts connections and ends those past their
// deadline; a pool of workers waits for connections with bytes to read or room to write (each
// connection in one of a few epoll sets once, edge-triggered, and owned by one worker at a time
// through its own state, so that a request costs no call to arm it again; each worker waits on one
// set, so that workers on many processors do not queue on one set's lock), reads and parses the
// request there, runs it once whole, writes what the socket takes of the reply (the rest once the
// client has read, and the connection ends only once the client has taken nothing of it for a
// while), takes what the client has sent after it, and lets go of the connection. A connection
// holds a worker only while it is read, written or one of its requests runs, never while it waits
// for the client, so slow or idle clients cannot lock others out. Reading is bounded: the request
// line and headers must arrive within a deadline, a body must keep arriving, bodies above a
// limit are answered 413 before they are read, and one client address, and all of them together,
// may hold only so many connections and so many bytes of bodies and replies in memory (every
// reply until its last byte is written, or its spool file instead) and of spool files on disk; a
// share of the connections is kept for the server's own machine (its interface addresses are asked
// at the start and now and then) and the addresses the kept-room check names, so that many
// addresses together cannot take them all. Requests written back to back on one connection
// (pipelining) are run one after the other and answered in order.
// A worker takes up to kBatch events from the set at once and serves them one after the other, so
// that under load a request costs no wait on the set of its own. The events it holds are given to
// the other workers when its request is about to wait for other requests' work, and taken from it
// by the accepting thread when one of its turns runs past a look (kHeldLookMs), so that a slow
// request keeps the connections behind it waiting no longer than a look or two.
// Each set keeps a waiting worker: when the last waiting worker of a set takes a connection it
// starts another there while the set has fewer than its share of MinWorkers; beyond, the accepting
// thread starts more there whenever none of the set's workers has come back to it for a few
// milliseconds (twice as many at each look while none comes back, up to MaxWorkers), so a
// request that waits in an engine call for another client's transaction never keeps a new one from
// running. A worker whose request is about to wait for other requests' work (a write turn, a
// shared sync) starts another at once when none waits, so that as many requests share such a wait
// as arrive during it.
// Every request that arrived is answered: a deadline ends a connection only when nothing
// the client sent waits in its socket (the client is late, not the server); a request still
// waiting at its deadline while every one of MaxWorkers workers is busy is answered 503, as is one
// still waiting when the listener stops. Refused connections and those 503 answers are logged at a
// bounded rate: the first at once, the rest as one count per interval (kRefusalLogMs).
//
// Requests and replies use cpp-httplib's plain Request and Response records, so the request road
// and its hooks do not depend on the transport. This file is the transport (accepting, reading,
// framing, deadlines, the pool); reading a request's head is http_request_head.h's, writing a
// reply http_reply_writer.h's, and what requests and replies hold, and their spool files,
// http_reply_store.h's. Depends on Linux (epoll, eventfd), POSIX sockets, those three and
// platform/operator_log.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/lib_request_memory.h"
#include "model/wire_form.h"
#include "server/pages/http_refusal_log.h"
#include "server/pages/http_reply_store.h"
#include "server/pages/http_request_head.h"

struct epoll_event;

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nebix {

// What one client may make the server hold, and for how long. Constant after Start.
struct THttpLimits {
  size_t MaxHeaderBytes = 64 * 1024;          // request line and headers
  int64_t MaxBodyBytes = 64LL * 1024 * 1024;  // larger bodies are answered 413
  // A file upload (a POST of type application/octet-stream that the upload check takes) larger
  // than SpoolBodyBytes, or chunked, goes to a temporary file as it arrives instead of memory, up
  // to MaxSpooledBodyBytes; the request then names the file in the header kSpooledBodyHeader, and
  // its body is empty. The file is removed once the request has been answered. 0 turns spooling
  // off. An upload is never larger than MaxSpooledBodyBytes, in memory or not.
  int64_t SpoolBodyBytes = 1024 * 1024;
  int64_t MaxSpooledBodyBytes = 64LL * 1024 * 1024 * 1024;
  // What the requests of one client address may hold at once: spooled bodies and reply spool files
  // on disk, and bodies in memory (read or being read, until answered) at what they cost decoded
  // (kFormBodyCost). A request beyond either is answered 503 (a reply spool beyond it fails).
  int64_t MaxSpoolBytesPerAddress = 4LL * 1024 * 1024 * 1024;
  int64_t MaxBodyMemoryPerAddress = 128LL * 1024 * 1024;
  // The same for the requests of all addresses together: a client may have many addresses.
  int64_t MaxSpoolBytes = 16LL * 1024 * 1024 * 1024;
  int64_t MaxBodyMemory = 1024LL * 1024 * 1024;
  int HeaderTimeoutMs = 10000;         // from a request's first byte to its headers' end
  int BodyIdleTimeoutMs = 30000;       // longest pause while a body arrives
  int KeepAliveTimeoutMs = 5000;       // an idle kept-alive connection is closed after it
  int WriteTimeoutMs = 60000;          // longest the client may take nothing of its reply
  int MaxConnections = 4096;           // open connections in all (some kept: kKeptShare)
  int MaxConnectionsPerAddress = 256;  // open connections of one client address
  int KeepAliveRequests = 10000;       // requests on one connection before it closes
  int MinWorkers = 8;                  // workers kept when idle; the pool grows at once up to them
  int MaxWorkers = 4096;               // workers at most
};

// The last THttpLimits::MaxConnections / kKeptShare connections are only for the server's own
// machine and the addresses the kept-room check names.
inline constexpr int kKeptShare = 16;

// A form body is held as it came and again decoded into parameters of wide text (each field's
// line, name and value): it counts this many times its bytes against the memory bounds.
inline constexpr int64_t kFormBodyCost = 5;
// What l_Bytes of a form body cost in memory (no more than the largest count).
inline int64_t FormBodyCost(int64_t l_Bytes) {
  return l_Bytes > INT64_MAX / kFormBodyCost ? INT64_MAX : l_Bytes * kFormBodyCost;
}

// Whether a request is a POST whose body is form-encoded.
bool HasFormContentType(const httplib::Request& l_Request);

// The header that names a spooled request body's file: kSpooledBodyHeader (http_request_head.h).

class THttpListener {
 public:
  using THandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Whether a request (its line and headers only; no body yet) is a file upload that may be
  // spooled. Runs on a worker while the request is read, so it must be quick.
  using TUploadCheck = std::function<bool(const httplib::Request&)>;
  // Whether a client address may take the connections kept back from the others (the server's own
  // machine always may). Runs on the accepting thread, so it must be quick.
  using TAddressCheck = std::function<bool(const std::string&)>;
  // At most one line per this interval (and the first at once) tells of refused connections, and
  // one of requests answered 503 because every worker was busy.
  static constexpr int kRefusalLogMs = kHttpRefusalLogMs;

  THttpListener(THttpLimits l_Limits, THandler l_Handler);
  // Stops the listener if it runs.
  ~THttpListener();
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  // Binds and listens on l_Host:l_Port (0: a free port). The port bound, or -1 (the port is
  // taken or the address is bad) with the system's reason in l_Reason. Call once, before Start.
  int Bind(const std::string& l_Host, int l_Port, std::string* l_Reason = nullptr);
  // Sets the upload check (none: no request is spooled). Call before Start.
  void SetUploadCheck(TUploadCheck l_Check) { upload_check_ = std::move(l_Check); }
  // Sets the kept-room check (none: only the own machine may take the kept connections). Call
  // before Start.
  void SetKeptRoomCheck(TAddressCheck l_Check) { kept_room_check_ = std::move(l_Check); }
  // Sets the clock, in milliseconds, that the connections' deadlines are counted by (none: the
  // steady clock), so that a test can move it. Call before Start.
  using TClock = std::function<int64_t()>;
  void SetDeadlineClock(TClock l_Clock) { clock_ = std::move(l_Clock); }
  // Removes the spool files (bodies and replies) that an earlier run left behind (it ended without
  // removing them), then starts the event loop on a thread of its own. False when not bound.
  bool Start();
  // Stops accepting, closes every connection that no request holds (a request that waits in one is
  // answered 503), waits until the requests in progress have been answered, and writes out the
  // replies that wait for their clients while these read. Any thread but a worker's; safe to call
  // twice.
  void Stop();

  // Open connections (for tests and counters). Any thread.
  int OpenConnections() const { return open_connections_.load(); }
  // Workers that exist now, busy or idle. Any thread.
  int Workers() const;
  // Workers waiting on a set for a connection, or on their way to it. Any thread.
  int WaitingWorkers() const;
  // Sweeps for connections past their deadline so far (one every 250 ms). Any thread.
  uint64_t Sweeps() const { return sweeps_.load(); }

  // The spool budget of the request that the calling thread runs in the handler; nullptr outside
  // one. A reply's spool file made through it has a name of the listener's own (so a start after a
  // killed run removes it) and counts against the disk bounds of the request's address and of the
  // server until the reply has been written.
  static TSpoolBudget* RunningReplySpool();
  // A new empty folder of the listener's own in the temporary folder (a start after a killed run
  // removes it with the file in it), for a copy that a reply is sent from; "" when none can be made.
  // Its bytes count through RunningReplySpool()->Take.
  static std::string NewDownloadFolder();
  // The same for a small upload's body, written to a file there until the store has taken it.
  static std::string NewUploadFolder();
  // The memory bounds of the request the calling thread runs in the handler, for a list read for
  // its reply (nullptr outside a handler).
  static TRequestMemory* RunningListMemory();
  // Makes l_Response send the l_Size bytes of the spool file l_Name, which l_File has open, a piece
  // at a time; the reply removes the file once it has been sent or dropped. The status is the
  // caller's.
  static void SetSpooledReply(httplib::Response& l_Response, std::shared_ptr<platform::File> l_File,
                              std::string l_Name, uint64_t l_Size, const std::string& l_ContentType);

 private:
  struct TConn;
  // The events a worker holds, taken from the set with the one it serves.
  struct TBatch;
  // One epoll set and the workers that wait on it.
  struct TSet;

  void Loop();
  void AcceptAll();
  // Whether the address may take a kept connection. Loop thread.
  bool MayTakeKeptRoom(const std::string& l_Address, int64_t l_NowMs);
  // How long the machine's interface addresses, once asked, are taken as they were.
  static constexpr int64_t kOwnAddressesMs = 10000;
  // Lets go of the connection the calling thread owns, to be closed at l_DeadlineMs unless an
  // event comes first: true when it is no longer the caller's, false when an event came while the
  // caller owned it (it still does, and serves it again).
  bool LetGo(TConn& l_Conn, int64_t l_DeadlineMs);
  // Takes the connection an event came for: 1 when the calling thread owns it now, -1 when it owns
  // it and the loop thread has ended it, 0 when another thread owns it (it serves it again) or it
  // is closed.
  int Take(TConn& l_Conn);
  // Has the set tell of the connection's events again (l_On), or no more while its owner waits
  // for them itself.
  void Watch(TConn& l_Conn, bool l_On);
  // Moves a connection the calling thread owns into l_Set: its events come there from now on.
  void Rehome(TConn& l_Conn, TSet& l_Set);
  // Ends a connection the calling thread owns.
  void CloseConn(TConn& l_Conn);
  // Ends, at the next turn of a worker, each armed connection whose deadline is before l_NowMs
  // (INT64_MAX: all of them, from Stop). One whose socket holds bytes the client sent is left for a
  // worker while the pool can still take it, and otherwise answered 503 first.
  void EndArmed(int64_t l_NowMs);
  // Gives the events of l_Batch that its worker has not begun to other workers. Any thread.
  void ReleaseBatch(TBatch& l_Batch);
  // Hands connections (or events) to whichever worker of any set waits first, waking one worker
  // for each; l_WakeAgain wakes one more, for a wake-up a worker gave back untaken. Any thread.
  void GiveAway(const std::vector<void*>& l_Targets, bool l_WakeAgain = false);
  // With l_Release, gives away the events of each worker that has begun none since the last look
  // and notes where each stands: true while a worker still holds events. Loop thread.
  bool LookAtBatches(bool l_Release);
  // Takes the next event of the calling worker's batch: false when it holds none.
  bool NextHeld(TBatch& l_Batch, epoll_event& l_Event);
  // Whether the calling worker holds events beside the one it serves.
  static bool HoldsEvents();
  // Whether the pool can grow no more. Any thread but one holding pool_mutex_.
  bool PoolFull();
  // Reads what has arrived on the connection; true when the client's stream has ended.
  bool ReadAvailable(TConn& l_Conn);
  // Parses what the connection has buffered: true when a whole request is ready in l_Conn.Request.
  // On a malformed or refused request writes the error reply and marks the connection closing.
  // The three steps below return false (or -1) on a refusal in the same way.
  bool TryParse(TConn& l_Conn);
  // Reads the request line and headers once they are all buffered: true when l_Head holds them.
  struct THead;
  bool ReadHead(TConn& l_Conn, THead& l_Head);
  // Chooses where the body of a request whose head is read goes (memory, or a spool file for an
  // upload), checks it against the limits and counts it.
  bool PlaceBody(TConn& l_Conn, THead& l_Head);
  // Makes the spool file of a body being read; false (refused) when none can be made.
  bool OpenSpool(TConn& l_Conn);
  // Takes what has arrived of the body: 1 when the request is whole (the body, or its spool file,
  // in l_Conn.Request, and the request's bytes gone from In), 0 when more must come, -1 refused.
  int ReadBody(TConn& l_Conn);
  void RefuseRequest(TConn& l_Conn, int l_Status);
  // Reads what has arrived of a chunked body: 1 when it is whole, 0 when more must come, -1 when
  // it was refused (the error reply is written).
  int ReadChunks(TConn& l_Conn);
  // Takes body bytes into the spool file or memory; false (refused) when the file cannot take them.
  bool TakeBodyBytes(TConn& l_Conn, const char* l_Data, size_t l_Size);

  // The worker pool.
  // Starts a worker on l_Set unless the pool is closed or at MaxWorkers; false when none was
  // started (a thread that cannot be made is logged once until one can). pool_mutex_ held.
  bool StartWorker(TSet& l_Set);
  void WorkerMain(TSet& l_Set);
  // Starts a worker when none waits on the calling worker's set: its request is about to wait for
  // other threads' work (foundation/lib_wait_hint.h).
  void LendWorker();
  // After a reply, waits without sleeping for up to kSpinUs for the client's next request, while
  // no other worker runs a request and fewer than kSpinners wait so: true when bytes (or the
  // client's end) have come.
  // A client that answers at once is so served without a round through the set (a sleeping worker
  // woken), which costs more than the wait; the set does not tell of the connection meanwhile.
  bool AwaitNext(TConn& l_Conn);
  // After a turn, asks the set for the next connection without sleeping for up to kSpinUs, while
  // no worker runs a request and fewer than kSpinners spin: 1 with its event in l_Event, 0 when
  // none came.
  int Spin(epoll_event& l_Event);
  // Reads, runs and answers what a connection a worker took from the set has sent, then lets go
  // of it or ends it.
  void Serve(TConn& l_Conn);
  // One turn of Serve: false when an event came meanwhile and the connection is still the caller's.
  bool ServeTurn(TConn& l_Conn);
  // The reply spool (and memory bounds) of the request the calling thread runs in the handler.
  static thread_local THttpReplySpool* running_spool_;
  // What comes after a turn of writing a reply: the next request (kGoOn), the client reading
  // (kWait: the rest of the reply is the connection's Out), or the connection's end (kClose).
  enum class TNext { kGoOn, kWait, kClose };
  // Runs the connection's request and writes what the socket takes of its reply.
  TNext Answer(TConn& l_Conn);
  // Writes what the socket takes of the connection's reply; once it is all written (or failed)
  // the reply and its spool file are gone and what it held is given back.
  TNext GoOnWriting(TConn& l_Conn);
  // Lets go of the connection until its client has read (kWait), or ends it (kClose); false as
  // LetGo's.
  bool EndTurn(TConn& l_Conn, TNext l_Next);

  const THttpLimits limits_;
  const THandler handler_;
  TUploadCheck upload_check_;      // set before Start
  TAddressCheck kept_room_check_;  // set before Start
  TClock clock_;                   // set before Start
  std::atomic<uint64_t> sweeps_{0};
  // Now by the deadlines' clock.
  int64_t DeadlineNow() const;
  int listen_fd_ = -1;
  // The sets (Start's, for the listener's life): each holds its share of the connections, handed
  // out in turn, and wake_fd_ and given_fd_. As many as the pool keeps workers, up to kMaxSets.
  static constexpr int kMaxSets = 4;
  std::unique_ptr<TSet[]> sets_;
  int set_count_ = 0;
  int set_workers_ = 1;                // workers each set keeps when idle (its share of MinWorkers)
  unsigned next_set_ = 0;              // the loop thread's: the set the next connection goes to
  static thread_local TSet* own_set_;  // the calling worker's
  int wake_fd_ = -1;                   // readable from Stop on
  int watch_fd_ = -1;                  // tells the loop thread that no worker waits on a set
  int held_fd_ = -1;                   // tells the loop thread that a worker holds events
  // In every set (level-triggered, exclusive): readable while given_ holds events, and from a
  // wake-up written after its event was taken until a worker finds given_ empty.
  int given_fd_ = -1;
  std::thread loop_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_connections_{0};

  // The connections by socket, and the connections per client address. A connection leaves conns_
  // before its socket is closed, so a socket number found here is still the connection's.
  std::mutex conns_mutex_;
  std::unordered_map<int, TConn*> conns_;             // guarded by conns_mutex_
  std::unordered_map<std::string, int> per_address_;  // guarded by conns_mutex_
  // Every connection record made, kept for the listener's life, and those free to be used again.
  std::vector<std::unique_ptr<TConn>> all_conns_;  // guarded by conns_mutex_
  std::vector<TConn*> free_conns_;                 // guarded by conns_mutex_

  // The loop thread's own (Start's before the loop begins, Stop's once it has ended): the machine's
  // interface addresses, as last asked (at Start, then now and then), and the refusals counted for
  // the log.
  std::vector<std::string> own_addresses_;
  int64_t own_addresses_at_ = 0;                  // NowMs when they were asked
  std::unique_ptr<THttpRefusalLog> refused_log_;  // connections refused
  std::unique_ptr<THttpRefusalLog> busy_log_;     // requests answered 503 at the worker bound

  // Bytes the requests of each address, and of all, hold now.
  THttpHoldings holdings_;

  // The pool: guarded by pool_mutex_.
  mutable std::mutex pool_mutex_;
  std::condition_variable pool_idle_cv_;
  int workers_ = 0;  // threads alive
  bool pool_closed_ = false;
  bool start_failed_ = false;            // the last thread the pool tried to make could not be made
  static constexpr int kWatchMs = 5;     // how often the loop thread looks at a watched set
  static constexpr int kMaxGrowth = 64;  // workers started at one look at most
  // The workers' batches (each worker's own, on its stack), and the events given away by or taken
  // from them for any worker to serve.
  static constexpr int kBatch = 16;
  static constexpr int kHeldLookMs = 1;  // how often the loop thread looks at them
  std::mutex batches_mutex_;
  std::vector<TBatch*> batches_;  // guarded by batches_mutex_
  // Held for a few instructions by many workers at once (under load nearly every write hands
  // the events behind it over): a worker that finds it taken spins a little before it sleeps,
  // so that an event handed over costs no sleep and wake-up at the lock.
  class TBriefMutex {
   public:
    TBriefMutex() {
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
      pthread_mutex_init(&mutex_, &attr);
      pthread_mutexattr_destroy(&attr);
    }
    ~TBriefMutex() { pthread_mutex_destroy(&mutex_); }
    TBriefMutex(const TBriefMutex&) = delete;
    TBriefMutex& operator=(const TBriefMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

   private:
    pthread_mutex_t mutex_;
  };
  TBriefMutex given_mutex_;
  std::vector<void*> given_;               // guarded by given_mutex_
  std::atomic<bool> held_watch_{false};    // the loop thread looks at the batches
  static thread_local TBatch* own_batch_;  // the calling worker's
  std::atomic<int> busy_{0};               // workers serving a connection
  std::atomic<int> spinners_{0};           // workers in AwaitNext or Spin
  static constexpr int kSpinners = 1;
  static constexpr int kSpinUs = 100;
  static constexpr int kSpinBackoff = 256;  // turns skipped at most after a wait that found none
};

}  // namespace nebix
