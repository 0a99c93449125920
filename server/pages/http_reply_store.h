// What requests and their replies make the server hold, and where. The bytes each client address,
// and all of them together, hold in memory (bodies, the lists read for a reply, replies until their
// last byte is written) and on disk (spooled bodies, reply spool files), counted against their
// bounds; a reply kept in memory while it is written, or moved to a spool file beyond the memory
// bounds; and the spool files and the download and upload folders, named as the listener's own
// (kind, process id, random part) so that a start after a killed run removes what it left and
// nothing else. Depends on platform/ (files, the temporary folder, the operator log), the wire
// form's spool budget, foundation/lib_request_memory.h and http_reply_writer.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/lib_request_memory.h"
#include "model/wire_form.h"
#include "server/pages/http_refusal_log.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nebix {

// The bytes the requests of each client address, and of all, hold now, against their bounds. Any
// thread.
class THttpHoldings {
 public:
  // What one address holds, and how many holders point to it (guarded by held_mutex_). The bytes
  // are counted without the mutex, so that requests of many connections at once do not queue on
  // it: a count is raised past its bound only by what must go out all the same (TAsk::kForced).
  struct THeld {
    std::atomic<int64_t> Disk{0};
    std::atomic<int64_t> Memory{0};
    int Holders = 0;
  };
  // The bounds: per address and in all, in memory and on disk.
  struct TBounds {
    int64_t MaxBodyMemoryPerAddress = 0;
    int64_t MaxBodyMemory = 0;
    int64_t MaxSpoolBytesPerAddress = 0;
    int64_t MaxSpoolBytes = 0;
  };
  // What one connection counts for the request being read or run: its body's (and the lists read
  // for it), and its reply's, in memory or in its spool file, until the reply has been written.
  // Used by the thread that owns the connection. Of is its address's count from the first Hold
  // until Detach, so that a request's counting finds it without a look-up.
  struct THolder {
    std::string Address;
    int64_t Disk = 0;
    int64_t Memory = 0;
    int64_t ReplyDisk = 0;
    int64_t ReplyMemory = 0;
    THeld* Of = nullptr;
  };
  // kList: a list an engine reads for a request, in memory, bounded by the server's total only (a
  // single client's large read is no crowd). kReplyMemory: a reply held in memory, counted from
  // when it is built until its last byte is written.
  enum class THold { kMemory, kBodyDisk, kReplyDisk, kList, kReplyMemory };
  // kLogged: a refusal is logged; kQuiet: it is not (the caller has another way); kForced: the
  // bytes are counted even past the bounds (what must go out all the same), and false tells so.
  enum class TAsk { kLogged, kQuiet, kForced };

  explicit THttpHoldings(TBounds l_Bounds);

  // Counts l_Bytes more against what the holder's address, and the server, hold on disk or in
  // memory; false (nothing counted, the refusal logged) when that would pass either's bound: no
  // room even for 0 bytes once either holds more than its bound. Negative bytes give back and are
  // never refused.
  bool Hold(THolder& l_Holder, int64_t l_Bytes, THold l_Kind, TAsk l_Ask = TAsk::kLogged);
  // Gives back what the holder counted, but for its reply's (in memory or spooled) when
  // l_KeepReply.
  void Release(THolder& l_Holder, bool l_KeepReply = false);
  // Gives back all the holder counted and lets go of its address's count: the connection ends.
  void Detach(THolder& l_Holder);
  // Logs the refusals Hold counted since the last line once their interval has passed (at once when
  // l_End).
  void FlushLog(bool l_End);

 private:
  // The holder's address's count, made if there is none (the first time under held_mutex_).
  THeld& CountOf(THolder& l_Holder);
  const TBounds bounds_;
  std::mutex held_mutex_;
  // guarded by held_mutex_; addresses that hold nothing and whose holders have all gone are absent
  std::unordered_map<std::string, THeld> held_;
  THeld held_total_;          // bytes atomic; Holders unused
  THttpRefusalLog held_log_;  // guarded by held_mutex_
};

// The reply spool and memory bounds of a request being run: spool files named as the listener's
// own, counted against the request's holder.
class THttpReplySpool final : public TSpoolBudget, public TRequestMemory {
 public:
  THttpReplySpool(THttpHoldings& l_Holdings, THttpHoldings::THolder& l_Holder)
      : holdings_(l_Holdings), holder_(l_Holder) {}
  std::string NewFileName() override;
  bool Take(int64_t l_Bytes) override;
  // A reply held in memory counts like a request body in memory, from when it is built until its
  // last byte is written; beyond the bounds it goes to its spool file instead, which is no refusal.
  bool HoldMemory(int64_t l_Bytes) override;
  bool HoldList(int64_t l_Bytes) override;

 private:
  THttpHoldings& holdings_;
  THttpHoldings::THolder& holder_;
};

// The most of a body read from a file that is held at once while it is sent, and the least, when
// the bounds cannot take more.
inline constexpr size_t kSendPiece = 256 * 1024;
inline constexpr size_t kLeastSendPiece = 16 * 1024;

// Counts what the reply holds in memory while it is written, beyond what it counted as it was
// built (a BIN stream's): its body, or the piece of a body read from a file being sent. A body the
// memory bounds cannot take moves to a spool file; one the disk bounds cannot take either is
// counted past the bounds, since its command has run, and until it has been written no request of
// its address (or of any, past the server's bound) is taken. Returns the largest piece a body read
// from a file is sent in: kSendPiece, or, when the bounds cannot take that, kLeastSendPiece,
// counted if they can take it.
size_t KeepReply(THttpHoldings& l_Holdings, THttpHoldings::THolder& l_Holder, httplib::Response& l_Response);

// Makes l_Response send the l_Size bytes of the spool file l_Name, which l_File has open, a piece
// at a time; the reply removes the file once it has been sent or dropped. The status is the
// caller's.
void SetSpooledReply(httplib::Response& l_Response, std::shared_ptr<platform::File> l_File,
                     std::string l_Name, uint64_t l_Size, const std::string& l_ContentType);

// A new spool file's path for a request body being read; "" without a temporary folder.
std::string NewBodySpoolName();
// A new empty folder for the copy a download is sent from, or for a small upload's body until the
// store has taken it; "" when none can be made.
std::string NewDownloadFolder();
std::string NewUploadFolder();
// Removes the spool files and folders of runs that ended without removing them (killed, or
// crashed).
void RemoveLeftoverSpools();

}  // namespace nebix
