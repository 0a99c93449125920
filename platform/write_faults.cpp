// Lines about failed writes of databases (see platform/write_faults.h).
#include "platform/write_faults.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "platform/disk_space.h"
#include "platform/env.h"

namespace nebix::platform {
namespace {

thread_local TWriteFaultScope* t_Scope = nullptr;

// The full period of one database: from the first failed write until the writes that failed work
// again.
struct TPeriod {
  std::map<std::string, std::string> causes;  // the cause logged, by kind of write (one each)
  std::string first_cause;
  bool room = false;             // a write failed for want of room
  bool room_known = true;        // the free room could be read at every such failure
  uint64_t room_at_failure = 0;  // the most free room there was when a write failed for want of room
};

struct TPeriods {
  std::mutex mutex;
  std::map<std::string, TPeriod> by_database;  // guarded by mutex
  std::atomic<size_t> open{0};                 // by_database.size(), written under mutex
};

TPeriods& Periods() {
  static TPeriods* periods = new TPeriods();  // used until the program's very end
  return *periods;
}

std::string Head(const std::string& l_Database) { return "Datenbank " + l_Database + ": "; }

// How much more free room than at any failure of its period a disk needs before the writes that
// failed for want of room count as working again: a write that fails part-way gives back what it
// took, and the edits and small writes that fit there say nothing about the disk.
constexpr uint64_t kRoomBack = uint64_t{64} << 10;

// The kind of the lines about a database's uploads.
constexpr char kUpload[] = "Upload";

// The bytes this process may still write on the disk of l_Path (the super-user also those kept
// for it); none when the path cannot be reached.
std::optional<uint64_t> FreeRoom(const std::string& l_Path) {
  TDiskSpace space;
  if (l_Path.empty() || !GetDiskSpace(l_Path, &space)) return std::nullopt;
  return geteuid() == 0 ? space.Free + space.Reserved : space.Free;
}

// Records a failure of l_Database's writes of l_Kind, opening its period when none is open; logs
// l_Line when no line of the kind was logged in the period (l_FirstOnly: only when it opens it).
void Failed(const std::string& l_Database, const std::string& l_Path, const std::string& l_Kind, int l_Error,
            const std::string& l_Cause, const std::string& l_Line, bool l_FirstOnly) {
  // A disk that is full now: how much room was there when a write did not find enough.
  const std::optional<uint64_t> room = l_Error == ENOSPC ? FreeRoom(l_Path) : std::nullopt;
  bool log = false;
  {
    TPeriods& periods = Periods();
    std::lock_guard<std::mutex> lock(periods.mutex);
    auto [it, opened] = periods.by_database.try_emplace(l_Database);
    TPeriod& period = it->second;
    if (l_Error == ENOSPC) {
      period.room = true;
      if (room) {
        period.room_at_failure = std::max(period.room_at_failure, *room);
      } else {
        period.room_known = false;
      }
    }
    if (opened) period.first_cause = l_Cause;
    // One line per kind of write and period, whatever else fails in it meanwhile.
    if (opened || !l_FirstOnly) log = period.causes.try_emplace(l_Kind, l_Cause).second;
    periods.open.store(periods.by_database.size(), std::memory_order_relaxed);
  }
  if (log) OperatorMessage(l_Line);
}

}  // namespace

TWriteFaultScope::TWriteFaultScope(std::string l_Database, std::string l_Path)
    : database_(std::move(l_Database)), path_(std::move(l_Path)), outer_(t_Scope) {
  if (outer_ == nullptr) TakeWriteError();  // an error of earlier work is not this database's
  t_Scope = this;
}

TWriteFaultScope::~TWriteFaultScope() { t_Scope = outer_; }

TWriteFaultScope* TWriteFaultScope::Current() { return t_Scope; }

TWriteFaultScope* TWriteFaultScope::Outermost() {
  TWriteFaultScope* scope = this;
  while (scope->outer_ != nullptr) scope = scope->outer_;
  return scope;
}

bool TWriteFaultScope::TakeLine(const std::string& l_Line) {
  if (t_Scope == nullptr) return false;
  TWriteFaultScope* scope = t_Scope->Outermost();
  if (scope->database_.empty()) return false;
  if (scope->line_.empty()) scope->line_ = l_Line;
  return true;
}

std::string TWriteFaultScope::LineOfThread(const std::string& l_Line) {
  if (t_Scope == nullptr) return l_Line;
  const TWriteFaultScope* scope = t_Scope->Outermost();
  return scope->database_.empty() ? l_Line : Head(scope->database_) + l_Line;
}

bool TWriteFaultScope::NoteFailure(const std::string& l_What) {
  if (t_Scope == nullptr) return false;
  TWriteFaultScope* scope = t_Scope->Outermost();
  if (scope->database_.empty()) return false;
  const int error = TakeWriteError();
  if (error == 0) return false;
  NoteWriteError(error);
  NoteWriteFailed(scope->database_, scope->path_, l_What, SystemErrorText(error), kUpload);
  scope->line_.clear();  // told: Finish adds no line of its own
  scope->told_ = true;
  return true;
}

void TWriteFaultScope::NoteUploadStored() {
  if (t_Scope == nullptr) return;
  const TWriteFaultScope* scope = t_Scope->Outermost();
  if (!scope->database_.empty()) NoteWriteSucceeded(scope->database_, scope->path_);
}

void TWriteFaultScope::Finish(bool l_Wrote) {
  if (outer_ != nullptr || database_.empty()) return;
  const int error = TakeWriteError();
  if (told_) {
    told_ = false;
  } else if (error != 0 || !line_.empty()) {
    NoteWriteError(error);
    NoteWriteFailed(database_, path_, "Schreiben fehlgeschlagen",
                    error != 0 ? SystemErrorText(error) : line_);
  } else if (l_Wrote) {
    NoteWriteSucceeded(database_, path_);
  }
  line_.clear();
}

void NoteWriteFailed(const std::string& l_Database, const std::string& l_Path, const std::string& l_What,
                     const std::string& l_Cause, const std::string& l_Kind) {
  const int error = TakeWriteError();
  const std::string cause = error != 0 ? SystemErrorText(error) : l_Cause;
  Failed(l_Database, l_Path, l_Kind, error, cause, Head(l_Database) + l_What + ": " + cause, false);
}

void NoteSyncFailed(const std::string& l_Database, const std::string& l_Path) {
  // A sync that fails without an error number noted is taken for an I/O error.
  const int error = TakeWriteError();
  const std::string cause = SystemErrorText(error != 0 ? error : EIO);
  Failed(l_Database, l_Path, std::string(), error, cause,
         Head(l_Database) + "Sichern auf die Platte fehlgeschlagen: " + cause, true);
}

void NoteWriteSucceeded(const std::string& l_Database, const std::string& l_Path) {
  TPeriods& periods = Periods();
  // While no period is open (nearly always) there is nothing to end: nothing is looked up.
  if (periods.open.load(std::memory_order_relaxed) == 0) return;
  bool room_rule = false;
  {
    std::lock_guard<std::mutex> lock(periods.mutex);
    const auto it = periods.by_database.find(l_Database);
    if (it == periods.by_database.end()) return;
    room_rule = it->second.room && it->second.room_known;
  }
  // Read outside the lock: a disk that answers slowly holds up no other database's lines.
  const std::optional<uint64_t> room = room_rule ? FreeRoom(l_Path) : std::nullopt;
  {
    std::lock_guard<std::mutex> lock(periods.mutex);
    const auto it = periods.by_database.find(l_Database);
    if (it == periods.by_database.end()) return;
    // Writes that needed room work again only once the disk clearly has more than when one failed.
    if (room_rule && room && *room < it->second.room_at_failure + kRoomBack) return;
    periods.by_database.erase(it);
    periods.open.store(periods.by_database.size(), std::memory_order_relaxed);
  }
  OperatorMessage(Head(l_Database) + "Schreiben gelingt wieder.");
}

std::vector<TFailingDatabase> FailingDatabases() {
  TPeriods& periods = Periods();
  std::vector<TFailingDatabase> failing;
  if (periods.open.load(std::memory_order_relaxed) == 0) return failing;
  std::lock_guard<std::mutex> lock(periods.mutex);
  for (const auto& [database, period] : periods.by_database)
    failing.push_back({database, period.first_cause});
  return failing;
}

}  // namespace nebix::platform
