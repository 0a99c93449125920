// The client of bench/creates-vs-postgres.sh: keeps CLIENTS connections to a running server, each
// sending one "updateobject" CREATE of an object of six fields per request and the next as soon as
// its answer is read, as pgbench does for PostgreSQL. Threads split the connections and wait on
// their sockets with epoll, so that the client's own processor time per create stays small beside
// the server's. A create counts as acknowledged when its answer is HTTP 200 with value 0. A
// connection the server ends after an answer ("Connection: close", once it has had the most
// requests a connection may send) is opened again, as any HTTP client does.
//
// The request bodies are the same bytes as bench/wrk/velmora.lua's create mode (object i of
// thread t is numbered t * 10,000,000 + i).
//
// Usage: create_client PORT CONNECTION TABLE CLIENTS THREADS SECONDS [QUOTA]
//   QUOTA: each thread stops after this many acknowledged creates (0: run for SECONDS).
// Prints "acked N", "failed N", "requests N" and "seconds S" (first request to last answer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int g_port = 0;
std::string g_conn, g_table;

// Form encoding of the characters that would change the body.
std::string Form(std::string_view l_Text) {
  std::string out;
  for (char c : l_Text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case ' ': out += "%20"; break;
      default: out += c;
    }
  }
  return out;
}

// The form-encoded pieces between the numbers of a create; only digits vary.
struct TPieces {
  std::string Name, Ort, Nr, Strasse, Plz, Telefon, Tail;
};

TPieces MakePieces() {
  const std::string head =
      "<ROOT title=\"Vaultkeeper\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"\" casesensitive=\"0\"/>";
  TPieces p;
  p.Name = "$xml=" + Form(head + "<COMMAND command=\"updateobject\" dbconnection=\"" + g_conn +
                          "\" mode=\"CREATE\" objecttype=\"" + g_table + "\"/><OBJECT name=\"Kunde ");
  p.Ort = Form("\" ort=\"Musterstadt ");
  p.Nr = Form("\" nr=\"");
  p.Strasse = Form("\" strasse=\"Hauptstrasse ");
  p.Plz = Form("\" plz=\"");
  p.Telefon = Form("\" telefon=\"030 ");
  p.Tail = Form("\"/></ROOT>");
  return p;
}

std::string Request(const TPieces& l_P, uint64_t l_I) {
  char plz[16];
  std::snprintf(plz, sizeof plz, "%05llu", static_cast<unsigned long long>(l_I % 100000));
  const std::string i = std::to_string(l_I);
  const std::string body = l_P.Name + i + l_P.Ort + std::to_string(l_I % 97) + l_P.Nr + i + l_P.Strasse +
                           std::to_string(l_I % 500) + l_P.Plz + plz + l_P.Telefon + i + l_P.Tail;
  return "POST /nebix.function HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// URL-safe Base64 ("-", "_", "#" padding; "+" and "/" taken too) decoded.
std::string Decode(std::string_view l_Text) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int k = 0; k < 64; ++k) t[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);
    t['+'] = 62;
    t['/'] = 63;
    return t;
  }();
  std::string out;
  out.reserve(l_Text.size() * 3 / 4 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : l_Text) {
    const int v = table[static_cast<uint8_t>(c)];
    if (v < 0) continue;
    acc = ((acc & 0xffff) << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

struct TConnection {
  int Fd = -1;
  std::string Out;  // the request being sent
  size_t Sent = 0;
  std::string In;   // what came of the answer so far
};

struct TTotals {
  std::atomic<int64_t> Acked{0}, Failed{0};
  std::atomic<int64_t> First{INT64_MAX}, Last{0};  // nanoseconds of the steady clock
};

int64_t Nanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// How much of l_In is one whole answer: 0 while it is incomplete, -1 when it cannot be read.
// l_Closes: the server ends the connection after it ("Connection: close", as it does once a
// connection has had its most requests).
long long AnswerLength(const std::string& l_In, size_t* l_BodyAt, size_t* l_BodyLength, bool* l_Closes) {
  const size_t end = l_In.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = l_In.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  const unsigned long long length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  *l_BodyAt = end + 4;
  *l_BodyLength = length;
  *l_Closes = head.find("\r\nconnection: close") != std::string::npos;
  return l_In.size() >= end + 4 + length ? static_cast<long long>(end + 4 + length) : 0;
}

void RunThread(int l_Id, int l_Connections, int64_t l_Quota, Clock::time_point l_Until, TTotals& l_Totals) {
  const TPieces pieces = MakePieces();
  uint64_t counter = 0;
  int64_t acked = 0, failed = 0, first = INT64_MAX, last = 0;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<TConnection> conns(static_cast<size_t>(l_Connections));
  auto send_next = [&](TConnection& c) {
    c.Out = Request(pieces, static_cast<uint64_t>(l_Id) * 10000000 + ++counter);
    c.Sent = 0;
    c.In.clear();
    if (first == INT64_MAX) first = Nanos();
    while (c.Sent < c.Out.size()) {
      const ssize_t n = ::send(c.Fd, c.Out.data() + c.Sent, c.Out.size() - c.Sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      c.Sent += static_cast<size_t>(n);
    }
    return true;
  };
  int open = 0;
  for (size_t k = 0; k < conns.size(); ++k) {
    conns[k].Fd = Connect();
    if (conns[k].Fd < 0) {
      std::fprintf(stderr, "create_client: cannot connect to port %d\n", g_port);
      std::exit(2);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = k;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[k].Fd, &ev);
    if (send_next(conns[k])) ++open;
  }
  bool stopping = false;
  std::vector<epoll_event> events(conns.size());
  char buf[16384];
  while (open > 0) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    if (n < 0 && errno != EINTR) break;
    for (int e = 0; e < n; ++e) {
      TConnection& c = conns[events[e].data.u64];
      const ssize_t got = ::recv(c.Fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        std::fprintf(stderr, "create_client: the server closed a connection\n");
        ++failed;
        ::close(c.Fd);
        --open;
        continue;
      }
      c.In.append(buf, static_cast<size_t>(got));
      size_t body_at = 0, body_length = 0;
      bool closes = false;
      const long long whole = AnswerLength(c.In, &body_at, &body_length, &closes);
      if (whole == 0) continue;
      last = Nanos();
      const bool ok = whole > 0 && c.In.compare(0, 12, "HTTP/1.1 200") == 0 &&
                      Decode(std::string_view(c.In).substr(body_at, body_length)).find("value=\"MA==\"") !=
                          std::string::npos;
      ok ? ++acked : ++failed;
      if (whole < 0) {
        std::fprintf(stderr, "create_client: an answer without Content-Length\n");
        std::exit(2);
      }
      if (l_Quota > 0 && acked >= l_Quota) stopping = true;
      if (Clock::now() >= l_Until) stopping = true;
      if (closes && !stopping) {
        // A new connection in its place, as any HTTP client makes.
        ::close(c.Fd);
        c.Fd = Connect();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[e].data.u64;
        if (c.Fd < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, c.Fd, &ev) != 0) {
          std::fprintf(stderr, "create_client: cannot connect again to port %d\n", g_port);
          if (c.Fd >= 0) ::close(c.Fd);
          c.Fd = -1;
          --open;
          continue;
        }
      }
      if (stopping || !send_next(c)) {
        ::close(c.Fd);
        c.Fd = -1;
        --open;
      }
    }
  }
  ::close(ep);
  l_Totals.Acked += acked;
  l_Totals.Failed += failed;
  int64_t seen = l_Totals.First.load();
  while (first < seen && !l_Totals.First.compare_exchange_weak(seen, first)) {
  }
  seen = l_Totals.Last.load();
  while (last > seen && !l_Totals.Last.compare_exchange_weak(seen, last)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: create_client PORT CONNECTION TABLE CLIENTS THREADS SECONDS [QUOTA]\n");
    return 2;
  }
  g_port = std::atoi(argv[1]);
  g_conn = argv[2];
  g_table = argv[3];
  const int clients = std::max(1, std::atoi(argv[4]));
  const int threads = std::clamp(std::atoi(argv[5]), 1, clients);
  const double seconds = std::atof(argv[6]);
  const int64_t quota = argc > 7 ? std::atoll(argv[7]) : 0;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  TTotals totals;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    const int share = clients / threads + (t < clients % threads ? 1 : 0);
    pool.emplace_back(RunThread, t + 1, share, quota, until, std::ref(totals));
  }
  for (std::thread& t : pool) t.join();
  const int64_t acked = totals.Acked.load();
  const double took = totals.Last.load() > totals.First.load() ? (totals.Last.load() - totals.First.load()) / 1e9 : 0;
  std::printf("acked %lld\nfailed %lld\nrequests %lld\nseconds %.3f\n", static_cast<long long>(acked),
              static_cast<long long>(totals.Failed.load()), static_cast<long long>(acked), took);
  return 0;
}
