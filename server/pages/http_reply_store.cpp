// What requests and replies make the server hold, and where (see http_reply_store.h).
#include "server/pages/http_reply_store.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/operator_log.h"
#include "server/pages/http_reply_writer.h"

namespace nebix {

namespace {

using THold = THttpHoldings::THold;
using TAsk = THttpHoldings::TAsk;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Spool files are named "<kind>-<process id>-<32 hex digits><suffix>" in the private temporary
// folder, so that a start can tell its own kinds of file, and whether the run that made one still
// runs. Reply spools keep the suffix of the object streams' spool files.
struct TSpoolKind {
  std::string_view Prefix;
  std::string_view Suffix;
  bool Folder = false;
};
constexpr TSpoolKind kBodySpool{"body-", ""};
constexpr TSpoolKind kReplySpool{"reply-", ".query"};
// A folder that holds the copy a download is sent from (of a store that is not in a local folder).
constexpr TSpoolKind kDownloadFolder{"download-", "", true};
// A folder that holds a small upload's body as a file until the store has taken it.
constexpr TSpoolKind kUploadFolder{"upload-", "", true};

// A new spool file's path; "" without a temporary folder.
std::string NewSpoolName(const TSpoolKind& l_Kind) {
  platform::Env* env = platform::Env::Default();
  const std::string folder = platform::PrivateTempFolder(env);
  if (folder.empty()) return std::string();
  return folder + "/" + std::string(l_Kind.Prefix) + std::to_string(env->ProcessId()) + "-" +
         platform::RandomHex(env, 16) + std::string(l_Kind.Suffix);
}

// The process id in a spool file's (or download folder's) name; -1 when the name is not one of ours.
int64_t SpoolOwner(std::string_view l_Name, bool l_Folder) {
  for (const TSpoolKind& kind : {kBodySpool, kReplySpool, kDownloadFolder, kUploadFolder}) {
    if (kind.Folder != l_Folder) continue;
    if (l_Name.size() < kind.Prefix.size() + kind.Suffix.size() || !l_Name.starts_with(kind.Prefix) ||
        !l_Name.ends_with(kind.Suffix))
      continue;
    std::string_view rest =
        l_Name.substr(kind.Prefix.size(), l_Name.size() - kind.Prefix.size() - kind.Suffix.size());
    int64_t pid = -1;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    rest.remove_prefix(static_cast<size_t>(ptr - rest.data()));
    if (ec == std::errc() && pid > 0 && rest.size() == 33 && rest[0] == '-' &&
        rest.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos)
      return pid;
  }
  return -1;
}

std::string NewSpoolFolder(const TSpoolKind& l_Kind) {
  const std::string name = NewSpoolName(l_Kind);
  return !name.empty() && platform::Env::Default()->CreateFolder(name, 0700, true) ? name : std::string();
}

// Moves the reply's body to a spool file counted against the disk bounds; false (nothing
// changed) when they cannot take it or the file cannot be written.
bool SpoolReply(THttpHoldings& l_Holdings, THttpHoldings::THolder& l_Holder, httplib::Response& l_Response) {
  const int64_t size = static_cast<int64_t>(l_Response.body.size());
  if (!l_Holdings.Hold(l_Holder, size, THold::kReplyDisk, TAsk::kQuiet)) return false;
  platform::Env* env = platform::Env::Default();
  const std::string name = NewSpoolName(kReplySpool);
  std::shared_ptr<platform::File> file;
  if (!name.empty()) {
    platform::OpenOptions create;
    create.create = platform::FileCreate::kCreateNew;
    create.create_mode = 0600;
    file = env->OpenFile(name, create);
  }
  if (!file || !file->WriteAt(0, l_Response.body.data(), l_Response.body.size())) {
    if (file) {
      file.reset();
      env->RemoveFile(name);
    }
    platform::OperatorMessage("HTTP: keine Spool-Datei der Antwort kann geschrieben werden für " +
                              l_Holder.Address);
    l_Holdings.Hold(l_Holder, -size, THold::kReplyDisk);
    return false;
  }
  const std::string type = l_Response.get_header_value("Content-Type");
  std::string().swap(l_Response.body);
  // What the body counted in memory as it was built goes with it.
  if (l_Holder.ReplyMemory != 0) l_Holdings.Hold(l_Holder, -l_Holder.ReplyMemory, THold::kReplyMemory);
  SetSpooledReply(l_Response, std::move(file), name, static_cast<uint64_t>(size), type);
  return true;
}

}  // namespace

THttpHoldings::THttpHoldings(TBounds l_Bounds)
    : bounds_(l_Bounds),
      held_log_(
          "Anfrage", "Anfragen",
          "abgewiesen (die Adresse oder der Server hält schon zu viel im Speicher oder auf der Platte)") {}

THttpHoldings::THeld& THttpHoldings::CountOf(THolder& l_Holder) {
  if (l_Holder.Of == nullptr) {
    std::lock_guard<std::mutex> lock(held_mutex_);
    // The map's elements stay where they are while others come and go.
    l_Holder.Of = &held_[l_Holder.Address];
    ++l_Holder.Of->Holders;
  }
  return *l_Holder.Of;
}

namespace {

// Adds l_Bytes to l_Count unless that passes l_Limit (l_Bytes >= 0: no room even for 0 bytes
// once the count is above it); true when added.
bool AddWithin(std::atomic<int64_t>& l_Count, int64_t l_Bytes, int64_t l_Limit) {
  int64_t now = l_Count.load(std::memory_order_relaxed);
  do {
    if (l_Bytes > l_Limit - now) return false;
  } while (!l_Count.compare_exchange_weak(now, now + l_Bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

bool THttpHoldings::Hold(THolder& l_Holder, int64_t l_Bytes, THold l_Kind, TAsk l_Ask) {
  const bool memory = l_Kind == THold::kMemory || l_Kind == THold::kList || l_Kind == THold::kReplyMemory;
  THeld& held = CountOf(l_Holder);
  std::atomic<int64_t>& of_address = memory ? held.Memory : held.Disk;
  std::atomic<int64_t>& of_all = memory ? held_total_.Memory : held_total_.Disk;
  const int64_t address_limit = memory ? bounds_.MaxBodyMemoryPerAddress : bounds_.MaxSpoolBytesPerAddress;
  const int64_t all_limit = memory ? bounds_.MaxBodyMemory : bounds_.MaxSpoolBytes;
  // Giving back is never refused; 0 bytes are, once either holds more than its bound. The address's
  // count is raised first and lowered again when the server's is full: meanwhile another request
  // of the address may find no room, never more room than there is.
  bool full = false;
  if (l_Bytes < 0) {
    of_address.fetch_add(l_Bytes, std::memory_order_relaxed);
    of_all.fetch_add(l_Bytes, std::memory_order_relaxed);
  } else if (l_Kind != THold::kList && !AddWithin(of_address, l_Bytes, address_limit)) {
    full = true;
  } else if (!AddWithin(of_all, l_Bytes, all_limit)) {
    full = true;
    if (l_Kind != THold::kList) of_address.fetch_sub(l_Bytes, std::memory_order_relaxed);
  } else if (l_Kind == THold::kList) {
    of_address.fetch_add(l_Bytes, std::memory_order_relaxed);
  }
  if (full && l_Ask == TAsk::kForced) {
    of_address.fetch_add(l_Bytes, std::memory_order_relaxed);
    of_all.fetch_add(l_Bytes, std::memory_order_relaxed);
  }
  if (!full || l_Ask == TAsk::kForced) {
    (l_Kind == THold::kReplyMemory ? l_Holder.ReplyMemory
     : memory                      ? l_Holder.Memory
     : l_Kind == THold::kBodyDisk  ? l_Holder.Disk
                                   : l_Holder.ReplyDisk) += l_Bytes;
  } else if (l_Ask == TAsk::kLogged) {
    // Many refusals at once make a few lines, not one each.
    std::lock_guard<std::mutex> lock(held_mutex_);
    held_log_.Note(l_Holder.Address, NowMs());
  }
  return !full;
}

void THttpHoldings::Release(THolder& l_Holder, bool l_KeepReply) {
  const int64_t disk = l_Holder.Disk + (l_KeepReply ? 0 : l_Holder.ReplyDisk);
  const int64_t memory = l_Holder.Memory + (l_KeepReply ? 0 : l_Holder.ReplyMemory);
  l_Holder.Disk = 0;
  l_Holder.Memory = 0;
  if (!l_KeepReply) l_Holder.ReplyDisk = l_Holder.ReplyMemory = 0;
  if (disk == 0 && memory == 0) return;
  THeld& held = CountOf(l_Holder);
  if (disk != 0) {
    held_total_.Disk.fetch_sub(disk, std::memory_order_relaxed);
    held.Disk.fetch_sub(disk, std::memory_order_relaxed);
  }
  if (memory != 0) {
    held_total_.Memory.fetch_sub(memory, std::memory_order_relaxed);
    held.Memory.fetch_sub(memory, std::memory_order_relaxed);
  }
}

void THttpHoldings::Detach(THolder& l_Holder) {
  Release(l_Holder);
  if (l_Holder.Of == nullptr) return;
  std::lock_guard<std::mutex> lock(held_mutex_);
  THeld* held = l_Holder.Of;
  l_Holder.Of = nullptr;
  // With no holder left nobody else counts on the address's record.
  if (--held->Holders == 0 && held->Disk.load() <= 0 && held->Memory.load() <= 0)
    held_.erase(l_Holder.Address);
}

void THttpHoldings::FlushLog(bool l_End) {
  std::lock_guard<std::mutex> lock(held_mutex_);
  held_log_.Flush(NowMs(), l_End);
}

std::string THttpReplySpool::NewFileName() { return NewSpoolName(kReplySpool); }

bool THttpReplySpool::Take(int64_t l_Bytes) { return holdings_.Hold(holder_, l_Bytes, THold::kReplyDisk); }

bool THttpReplySpool::HoldMemory(int64_t l_Bytes) {
  return holdings_.Hold(holder_, l_Bytes, THold::kReplyMemory, TAsk::kQuiet);
}

bool THttpReplySpool::HoldList(int64_t l_Bytes) { return holdings_.Hold(holder_, l_Bytes, THold::kList); }

size_t KeepReply(THttpHoldings& l_Holdings, THttpHoldings::THolder& l_Holder, httplib::Response& l_Response) {
  if (!l_Response.content_provider_) {
    // What the body holds is what it allocated: a text grown by doubling holds up to twice its
    // bytes, so one held until a slow client has read it gives back what is left over first.
    std::string& body = l_Response.body;
    if (body.size() > kCopiedBodyBytes && body.capacity() - body.size() > body.size() / 8)
      body.shrink_to_fit();
    // A small body is copied beside the headers to be sent with them.
    const int64_t size = static_cast<int64_t>(body.capacity());
    const int64_t bytes =
        (body.size() <= kCopiedBodyBytes ? static_cast<int64_t>(body.size()) + size : size) -
        l_Holder.ReplyMemory;
    if (bytes <= 0 || l_Holdings.Hold(l_Holder, bytes, THold::kReplyMemory, TAsk::kQuiet)) return 0;
    if (!SpoolReply(l_Holdings, l_Holder, l_Response)) {
      l_Holdings.Hold(l_Holder, bytes, THold::kReplyMemory, TAsk::kForced);
      return 0;
    }
  }
  if (l_Holdings.Hold(l_Holder, kSendPiece, THold::kReplyMemory, TAsk::kQuiet)) return kSendPiece;
  // With the bounds full the reply still goes out, a small piece at a time, counted where it fits.
  l_Holdings.Hold(l_Holder, kLeastSendPiece, THold::kReplyMemory, TAsk::kQuiet);
  return kLeastSendPiece;
}

void SetSpooledReply(httplib::Response& l_Response, std::shared_ptr<platform::File> l_File,
                     std::string l_Name, uint64_t l_Size, const std::string& l_ContentType) {
  // The handle is closed before the removal (an open handle keeps a file from being removed).
  struct TSpoolHandle {
    std::shared_ptr<platform::File> File;
    std::string Name;
  };
  auto spool = std::make_shared<TSpoolHandle>(TSpoolHandle{std::move(l_File), std::move(l_Name)});
  l_Response.headers.erase("Content-Type");
  l_Response.set_content_provider(
      static_cast<size_t>(l_Size), l_ContentType,
      [spool](size_t l_Offset, size_t l_Length, httplib::DataSink& l_Sink) {
        if (!spool->File) return false;
        std::string piece(std::min(l_Length, kSendPiece), '\0');
        size_t got = 0;
        if (!spool->File->ReadAt(l_Offset, piece.data(), piece.size(), &got) || got == 0) return false;
        return l_Sink.write(piece.data(), got);
      },
      [spool](bool) {
        spool->File.reset();
        platform::Env::Default()->RemoveFile(spool->Name);
      });
}

std::string NewBodySpoolName() { return NewSpoolName(kBodySpool); }

std::string NewDownloadFolder() { return NewSpoolFolder(kDownloadFolder); }

std::string NewUploadFolder() { return NewSpoolFolder(kUploadFolder); }

// Removes the spool files of runs that ended without removing them (killed, or crashed).
void RemoveLeftoverSpools() {
  platform::Env* env = platform::Env::Default();
  const std::string folder = platform::PrivateTempFolder(env);
  std::vector<platform::DirEntry> entries;
  if (folder.empty() || !env->ListFolder(folder, &entries)) return;
  const int64_t self = env->ProcessId();
  int removed = 0;
  for (const platform::DirEntry& entry : entries) {
    if (entry.facts.is_link) continue;
    const int64_t owner = SpoolOwner(entry.name, entry.facts.is_dir);
    if (owner < 0 || owner == self || env->ProcessRuns(owner)) continue;
    const std::string path = folder + "/" + entry.name;
    if (entry.facts.is_dir) {
      // A download or upload folder holds the one file put into it.
      std::vector<platform::DirEntry> inside;
      if (env->ListFolder(path, &inside))
        for (const platform::DirEntry& copy : inside)
          if (copy.name != "." && copy.name != ".." && !copy.facts.is_dir)
            env->RemoveFile(path + "/" + copy.name);
      if (env->RemoveFolder(path)) ++removed;
    } else if (env->RemoveFile(path)) {
      ++removed;
    }
  }
  if (removed > 0)
    platform::OperatorMessage(
        "HTTP: " + std::to_string(removed) +
        " Spool-Datei(en) von Anfrageinhalten oder Antworten eines früheren Laufs entfernt");
}

}  // namespace nebix
