// Writing a reply to a client's socket (see http_reply_writer.h).
#include "server/pages/http_reply_writer.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace nebix {

namespace {

// Steady-clock milliseconds, so the pause deadlines in FinishWriting do not move when the wall
// clock is set.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Only ASCII letters are folded, whatever the locale, as header names and framing tokens are
// ASCII.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool HasLineBreak(std::string_view l_Text) {
  return std::any_of(l_Text.begin(), l_Text.end(), [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace

// Lengths are compared first, so names of other sizes are rejected without a character loop.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Most names and values come in the case they are compared with.
  return a.size() == b.size() && (a == b || std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                                    return LowerAscii(x) == LowerAscii(y);
                                  }));
}

// Bytes the socket's send queue still holds; a failed ioctl reads as 0, which FinishWriting takes
// as progress when the last look saw more.
int64_t UnsentBytes(int l_Fd) {
  int bytes = 0;
  return ::ioctl(l_Fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// An unlisted status gets an empty reason, giving a status line such as "HTTP/1.1 299 " followed
// by the line end.
const char* HttpReason(int l_Status) {
  switch (l_Status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Builds the status line and headers into l_Out.Piece and sets where the body comes from next; a
// status still at -1 becomes 200.
void StartReply(THttpReplyOut& l_Out, bool l_Head, bool l_KeepAlive, size_t l_Piece, int l_KeepAliveTimeoutMs,
                int l_KeepAliveRequests) {
  httplib::Response& response = l_Out.Response;
  if (response.status == -1) response.status = 200;
  std::string& out = l_Out.Piece;
  out.reserve(256 + (!l_Head && response.body.size() <= kCopiedBodyBytes ? response.body.size() : 0));
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += response.reason.empty() ? HttpReason(response.status) : response.reason;
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    // The framing headers are the listener's own.
    const size_t size = name.size();
    // Each length check skips the name comparisons for names that cannot match, e.g. 14 for
    // Content-Length.
    if ((size == 14 && EqualsNoCase(name, "Content-Length")) ||
        (size == 10 && (EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Keep-Alive"))) ||
        (size == 17 && EqualsNoCase(name, "Transfer-Encoding")))
      continue;
    // A line break in a header would start a header of its own.
    if (HasLineBreak(name) || HasLineBreak(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  const bool provided = static_cast<bool>(response.content_provider_);
  const bool chunked = provided && response.is_chunked_content_provider_;
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: ";
    // A provided body's length is the provider's declared content_length_, not body.size(), which
    // is empty then.
    out += std::to_string(provided ? response.content_length_ : response.body.size());
    out += "\r\n";
  }
  if (l_KeepAlive) {
    out += "Keep-Alive: timeout=";
    // The timeout is sent in whole seconds: 5500 ms gives "timeout=5".
    out += std::to_string(l_KeepAliveTimeoutMs / 1000);
    out += ", max=";
    out += std::to_string(l_KeepAliveRequests);
    out += "\r\n";
  } else {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  l_Out.KeepAlive = l_KeepAlive;
  l_Out.PieceBytes = l_Piece;
  // Headers and a small body in one send; a large one is sent from where it lies, not copied.
  if (!provided && !l_Head && response.body.size() <= kCopiedBodyBytes) out += response.body;
  // A large in-memory body is left for FillOut, which points Left at it without copying.
  l_Out.BodyNext = !provided && !l_Head && response.body.size() > kCopiedBodyBytes;
  // Nothing follows the headers for HEAD, for a small copied body, or for a provider declaring 0
  // bytes.
  l_Out.Done =
      l_Head || (!provided && !l_Out.BodyNext) || (provided && !chunked && response.content_length_ == 0);
  // Left views Piece, so Piece must stay unchanged until Left is empty.
  l_Out.Left = out;
}

// Replaces Left with the next part of the body; false when the provider fails or makes no
// progress.
bool FillOut(THttpReplyOut& l_Out) {
  httplib::Response& response = l_Out.Response;
  l_Out.Piece.clear();
  l_Out.Left = std::string_view();
  if (l_Out.BodyNext) {
    l_Out.BodyNext = false;
    l_Out.Done = true;
    l_Out.Left = response.body;
    return true;
  }
  httplib::DataSink sink;
  sink.is_writable = [] { return true; };
  // A chunked provider gets the number of earlier calls as its offset and writes what it likes;
  // each write is framed with its hex size, 300 bytes as "12c\r\n".
  if (response.is_chunked_content_provider_) {
    sink.write = [&](const char* l_Data, size_t l_Length) {
      if (l_Length == 0) return true;
      char size[32];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", l_Length);
      l_Out.Piece.append(size, static_cast<size_t>(n)).append(l_Data, l_Length).append("\r\n");
      return true;
    };
    sink.done = [&] {
      // The terminating zero chunk is added once, even if done is called again.
      if (!l_Out.Done) l_Out.Piece += "0\r\n\r\n";
      l_Out.Done = true;
    };
    if (!response.content_provider_(l_Out.Offset, 0, sink)) return false;
    ++l_Out.Offset;
  } else {
    const size_t before = l_Out.Offset;
    sink.write = [&](const char* l_Data, size_t l_Length) {
      l_Out.Piece.append(l_Data, l_Length);
      l_Out.Offset += l_Length;
      return true;
    };
    sink.done = [] {};
    // Asks for at most PieceBytes of what remains: 600 KiB in 256 KiB pieces comes as 256, 256 and
    // 88 KiB. A write that adds nothing or passes the declared length fails.
    if (!response.content_provider_(before, std::min(response.content_length_ - before, l_Out.PieceBytes),
                                    sink) ||
        l_Out.Offset == before || l_Out.Offset > response.content_length_)
      return false;
    l_Out.Done = l_Out.Offset == response.content_length_;
  }
  l_Out.Left = l_Out.Piece;
  return true;
}

// Returns 1 when all is written, 0 when the socket would block, and -1 on an error or a send of 0
// bytes; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
int WriteOut(THttpReplyOut& l_Out, int l_Fd) {
  while (true) {
    while (!l_Out.Left.empty()) {
      const ssize_t sent = ::send(l_Fd, l_Out.Left.data(), l_Out.Left.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        l_Out.Left.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return -1;
    }
    if (l_Out.Done) {
      // The response records that its provider ran to the end.
      l_Out.Response.content_provider_success_ = true;
      return 1;
    }
    if (!FillOut(l_Out)) return -1;
  }
}

// Gives each reply that still has output at most l_PauseMs without progress to finish, writing
// whenever poll reports room.
void FinishWriting(std::vector<TWaitingReply> l_Replies, int l_PauseMs) {
  struct TWaiting {
    TWaitingReply Reply;
    int64_t Until;
    int64_t Unsent;  // what the client had not taken at the last look
  };
  std::vector<TWaiting> waiting;
  for (const TWaitingReply& reply : l_Replies)
    if (*reply.Out) waiting.push_back({reply, NowMs() + l_PauseMs, UnsentBytes(reply.Fd)});
  while (!waiting.empty()) {
    std::vector<pollfd> fds;
    for (const TWaiting& w : waiting) fds.push_back({w.Reply.Fd, POLLOUT, 0});
    // Polls every 100 ms, so deadlines are checked even when no socket is ready; a poll error
    // other than EINTR stops the loop.
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    const int64_t now = NowMs();
    // Walks backwards so that erasing an entry leaves the unvisited ones and their fds indexes
    // aligned.
    for (size_t i = waiting.size(); i-- > 0;) {
      const TWaitingReply& reply = waiting[i].Reply;
      int written = 0;
      if (fds[i].revents != 0) written = WriteOut(**reply.Out, reply.Fd);
      // Progress is what the client took since the last look, whether or not the socket has room.
      const int64_t unsent = UnsentBytes(reply.Fd);
      if (fds[i].revents != 0 || unsent < waiting[i].Unsent) waiting[i].Until = now + l_PauseMs;
      waiting[i].Unsent = unsent;
      // Only a reply still blocked and within its deadline stays; one written out, failed or timed
      // out has its output state reset and is dropped.
      if (written == 0 && now < waiting[i].Until) continue;
      reply.Out->reset();
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace nebix
