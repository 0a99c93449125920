// Writing an HTTP/1.1 reply to a client's socket as far as the socket takes it, a piece at a time,
// so that a connection can wait for a slow client without holding a thread: the head (with a small
// body) first, then a large body from where it lies in memory, or a provided body (a file being
// sent, a spool file) in pieces. Also what of a reply its client has not taken yet, and writing out
// the replies still waiting for their clients at the end. Depends on cpp-httplib's Response record
// and POSIX sockets only.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nebix {

// A reply body up to this size goes out with the head in one send; a larger one is not copied.
inline constexpr size_t kCopiedBodyBytes = 64 * 1024;

// The reason phrase of a status ("" for one the server never answers).
const char* HttpReason(int l_Status);

// Header names and tokens are ASCII: equal but for the case of their letters.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Bytes of a reply written to the socket that its client has not taken yet (sent and not
// acknowledged, or not sent): they shrink as the client reads, long before the socket reports room
// again when its send buffer has grown to megabytes.
int64_t UnsentBytes(int l_Fd);

// A reply being written: what of it is still to go. A worker writes what the socket takes and
// fills the next piece, and the connection waits for its client to read without holding one.
struct THttpReplyOut {
  httplib::Response Response;
  std::string Piece;      // the head (with a small body), or a piece of a provided body
  std::string_view Left;  // what is still to be sent of Piece, or of Response.body
  bool KeepAlive = false;
  bool BodyNext = false;  // a large body in memory follows the head
  bool Done = false;      // Left is the last of it
  size_t Offset = 0;      // bytes of a provided body asked so far (calls, for a chunked one)
  size_t PieceBytes = 0;  // the most asked of a provider at once
};

// Makes the reply's head (and a small body) its first piece; a body read from a file (not chunked)
// is asked for in pieces of at most l_Piece bytes. A kept-alive reply tells how long the connection
// stays idle and how many requests it takes; any other says it closes.
void StartReply(THttpReplyOut& l_Out, bool l_Head, bool l_KeepAlive, size_t l_Piece, int l_KeepAliveTimeoutMs,
                int l_KeepAliveRequests);
// The reply's next piece; false when its body cannot be read.
bool FillOut(THttpReplyOut& l_Out);
// Sends what the socket takes: 1 when the reply is all written, 0 when the socket is full, -1 when
// writing or reading the body failed.
int WriteOut(THttpReplyOut& l_Out, int l_Fd);

// A reply that waits for its client, on the socket l_Fd.
struct TWaitingReply {
  int Fd = -1;
  std::unique_ptr<THttpReplyOut>* Out = nullptr;
};
// At the end: writes the replies while their clients keep reading; each is reset once written, or
// once its client has taken nothing of it for l_PauseMs (cut short).
void FinishWriting(std::vector<TWaitingReply> l_Replies, int l_PauseMs);

}  // namespace nebix
