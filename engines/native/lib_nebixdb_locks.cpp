// Lock files of a native database and the engine's write lock. Processes and engine objects
// coordinate through small files beside the database: the write-lock file (held with no sharing
// while an engine writes), one session file per open engine, the administrator lock and the host
// lock. A lock file is "in use" while some handle holds it open; the platform keeps that with
// open-file-description locks, so it separates processes and two engine objects of one process
// alike, and it refuses to remove a file that a handle holds. Depends on lib_nebixdb.h,
// foundation (names, folders, wait cursor, lock-wait notice) and platform (files, folders).
#include <algorithm>
#include <mutex>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_internal.h"
#include "engines/native/lib_nebixdb_journal.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"

namespace nebix::native {

using namespace detail;

namespace {

platform::Env* Env() { return platform::Env::Default(); }

bool Exists(const String& l_FileName) {
  platform::FileFacts facts;
  return Env()->GetFacts(PathOf(l_FileName), &facts) && !facts.is_dir;
}

// Every lock file is made empty and never written. Any name may be a database's (a name with an
// unknown extension opens as SQLite), so a file of a lock file's name that holds data belongs to
// another database: it is never removed, taken for a lock, or counted as one.
bool IsEmptyFile(const String& l_FileName) {
  platform::FileFacts facts;
  return Env()->GetEntryFacts(PathOf(l_FileName), &facts) && !facts.is_dir && !facts.is_link &&
         facts.size == 0;
}

// Removes the lock file unless a handle holds it; true when no lock file of the name is left (a
// file that is no lock file stays and does not count).
bool RemoveIfFree(const String& l_FileName) {
  if (!IsEmptyFile(l_FileName)) return true;
  Env()->RemoveFile(PathOf(l_FileName));
  return !IsEmptyFile(l_FileName);
}

// Opens (creating when l_Create) a lock file that others may share.
std::unique_ptr<platform::File> HoldShared(const String& l_FileName, platform::FileCreate l_Create) {
  platform::OpenOptions options;
  options.write = true;
  options.create = l_Create;
  options.share = platform::FileShare::kAll;
  return Env()->OpenFile(PathOf(l_FileName), options);
}

// The position of the last path delimiter, or npos.
size_t LastDelimiter(const String& l_FileName) { return l_FileName.find_last_of(u'/'); }

// B: the database name with its extension replaced by ".log".
String LockBaseName(const String& l_FileName) {
  const size_t slash = LastDelimiter(l_FileName);
  const size_t dot = l_FileName.find_last_of(u'.');
  const bool hasExt = dot != String::npos && (slash == String::npos || dot > slash);
  return (hasExt ? l_FileName.substr(0, dot) : l_FileName) + layout::kLockBaseExt;
}

// The folder of a file name (with delimiter) and the bare name.
String FolderOf(const String& l_FileName) {
  const size_t slash = LastDelimiter(l_FileName);
  return slash == String::npos ? String(u"./") : l_FileName.substr(0, slash + 1);
}
String NameOf(const String& l_FileName) {
  const size_t slash = LastDelimiter(l_FileName);
  return slash == String::npos ? l_FileName : l_FileName.substr(slash + 1);
}

// The part after B + "." that a lock file of any running copy carries: "admin", "host", or a
// computer name (up to 15 characters, upper case, no dot) with an optional "(n)". Another
// database's journal, container or claim file beside it carries lower-case letters.
bool IsLockFileSuffix(const String& l_Suffix) {
  if (l_Suffix == &layout::kAdminLockExt[1] || l_Suffix == &layout::kHostLockExt[1]) return true;
  String computer = l_Suffix;
  if (!computer.empty() && computer.back() == u')') {
    const size_t open = computer.rfind(u'(');
    if (open == String::npos || open + 2 >= computer.size()) return false;
    for (size_t i = open + 1; i + 1 < computer.size(); ++i) {
      if (computer[i] < u'0' || computer[i] > u'9') return false;
    }
    computer.resize(open);
  }
  if (computer.empty() || computer.size() > 15) return false;
  for (const char16_t c : computer) {
    if (c == u'.' || (c >= u'a' && c <= u'z')) return false;
  }
  return true;
}

// Every existing lock file of the database: the names B + ".*" that a lock file carries, names
// not starting with ".", files that hold nothing.
TStringList LockFilesOf(const String& l_FileName) {
  const String base = LockBaseName(l_FileName);
  const String folder = FolderOf(base);
  const String prefix = NameOf(base) + u".";
  TStringList result;
  std::vector<platform::DirEntry> entries;
  if (!Env()->ListFolder(PathOf(folder), &entries)) return result;
  for (const platform::DirEntry& entry : entries) {
    const String name = Utf8ToString(entry.name);
    if (entry.facts.is_dir || entry.facts.is_link || entry.facts.size != 0 || name.empty() || name[0] == u'.')
      continue;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        IsLockFileSuffix(name.substr(prefix.size())))
      result.push_back(folder + name);
  }
  return result;
}

// Keeps the wait cursor raised for one lock-file operation.
class WaitCursor {
 public:
  WaitCursor() { BeginWaitCursor(); }
  ~WaitCursor() { EndWaitCursor(); }
};

}  // namespace

TLockFileNames LockFileNames(const String& l_FileName) {
  return TLockFileNames{{NameOf(l_FileName) + layout::kWriteLockSuffix, NameOf(JournalFileName(l_FileName))},
                        {NameOf(LockBaseName(l_FileName)) + u"."}};
}

bool RemoveFreeLockFile(const String& l_FileName) { return RemoveIfFree(l_FileName); }

bool IsEngineFile(const String& l_FileName) {
  return IsEmptyFile(l_FileName) || IsOwnJournal(PathOf(l_FileName));
}

String AdminLockFileName(const String& l_FileName) {
  return LockBaseName(l_FileName) + layout::kAdminLockExt;
}

String HostLockFileName(const String& l_FileName) { return LockBaseName(l_FileName) + layout::kHostLockExt; }

String SessionLockFileName(const String& l_FileName) {
  const String plain = LockBaseName(l_FileName) + u"." + GetLocalComputerName();
  if (!Exists(plain)) return plain;
  for (int n = 2; n < 100000; ++n) {
    const String numbered = plain + u"(" + IntToStrSafe(n) + u")";
    if (!Exists(numbered)) return numbered;
  }
  return String();
}

bool LockFilesInUse(const String& l_FileName) {
  for (const String& name : LockFilesOf(l_FileName)) {
    if (!RemoveIfFree(name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Session and administrator locks

int32_t TDatabaseEngine::LockFileOpen() {
  WaitCursor cursor;
  if (!RemoveIfFree(AdminLockFileName(dbFileName))) return kErrAdminHolds;
  if (!RemoveIfFree(HostLockFileName(dbFileName))) dbReadOnly = true;
  const String plain = LockBaseName(dbFileName) + u"." + GetLocalComputerName();
  if (Exists(plain) && !RemoveIfFree(plain)) dbReadOnly = true;

  std::lock_guard<std::mutex> guard(dbLockMutex);
  // Another engine may take the same free name between the test and the creation: the
  // creation refuses an existing name, and the next free one is tried.
  for (int attempt = 0; attempt < 16; ++attempt) {
    dbLockFileName = SessionLockFileName(dbFileName);
    if (dbLockFileName.empty()) break;
    dbLockFile = HoldShared(dbLockFileName, platform::FileCreate::kCreateNew);
    if (dbLockFile) return 0;
  }
  dbReadOnly = true;
  dbLockFileName.clear();
  return 0;
}

int32_t TDatabaseEngine::LockFileClose() {
  std::lock_guard<std::mutex> guard(dbLockMutex);
  if (!dbLockFileName.empty()) {
    dbLockFile.reset();
    RemoveIfFree(dbLockFileName);
    dbLockFileName.clear();
  }
  return 0;
}

int32_t TDatabaseEngine::LockFileOpenAdmin() {
  WaitCursor cursor;
  int inUse = 0;
  for (const String& name : LockFilesOf(dbFileName)) {
    if (!RemoveIfFree(name)) ++inUse;
  }
  // This engine's own session file is one of them.
  if (inUse > 1) return kErrUsersHold;
  // A database under the administrator lock's name would be removed with the lock.
  const String admin = AdminLockFileName(dbFileName);
  if (Exists(admin) && !IsEmptyFile(admin)) return kErrUsersHold;
  std::lock_guard<std::mutex> guard(dbLockMutex);
  dbLockFileAdmin = HoldShared(admin, platform::FileCreate::kOpenOrCreate);
  return dbLockFileAdmin ? 0 : kErrUsersHold;
}

int32_t TDatabaseEngine::LockFileCloseAdmin() {
  std::lock_guard<std::mutex> guard(dbLockMutex);
  dbLockFileAdmin.reset();
  // Fails harmlessly while another process holds its own administrator lock.
  if (!dbFileName.empty()) RemoveIfFree(AdminLockFileName(dbFileName));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Write lock

bool TDatabaseEngine::LockServerDatabaseOpen() {
  std::lock_guard<std::mutex> guard(dbLockMutex);
  if (dbLockCount > 0) {
    ++dbLockCount;
    return true;
  }
  const String beside = dbFileName + layout::kWriteLockSuffix;
  // The handle of the last write stays open between writes, holding the file "in use" but
  // sharing everything: taking its share mode again is the whole cost of a write lock that nobody
  // else holds. When that fails (another handle holds it, the file lost its name, the file system
  // keeps no locks), the lock is taken by opening the file as before.
  if (dbLockFileToWrite && dbLockFileToWriteFor == dbFileName && dbLockFileToWrite->RetakeShare()) {
    dbLockCount = 1;
    RecoverFailedFile();
    RevalidateFileState();
    PlayBackLeftJournal(false);
    IdIndexLockTaken();
    return true;
  }
  dbLockFileToWrite.reset();
  String lockName = beside;
  TLockWait wait;
  bool waiting = false;
  platform::OpenOptions exclusive;
  exclusive.write = true;
  exclusive.create = platform::FileCreate::kMustExist;
  exclusive.share = platform::FileShare::kNone;
  // The lock file usually exists: it is opened first and made only when that fails, and an
  // open right after making it does not wait.
  bool made = false;
  for (;;) {
    // Whoever uses the database's folder, everyone else must lock the same file there.
    if (lockName != beside && Exists(beside)) lockName = beside;
    dbLockFileToWrite = Env()->OpenFile(PathOf(lockName), exclusive);
    if (dbLockFileToWrite) break;
    if (!Exists(beside)) {
      // Making it fails also when another engine made it a moment ago and holds it: only a file
      // that is still missing then tells that the folder is not writable.
      if (lockName == beside && !HoldShared(beside, platform::FileCreate::kOpenOrCreate) && !Exists(beside)) {
        // The database folder is not writable: the lock moves to the temporary folder, where
        // only processes of this machine see it.
        lockName = GetBaseFolder(1, true, true) + NameOf(beside);
      }
      if (lockName != beside && !Exists(lockName)) HoldShared(lockName, platform::FileCreate::kOpenOrCreate);
      if (!made) {
        made = true;
        continue;
      }
    }
    if (!waiting) {
      wait.Begin();
      waiting = true;
    } else {
      wait.Poll();
    }
    WaitProcessMessages(layout::kWriteLockPollMs);
  }
  dbLockCount = 1;
  dbLockFileToWriteFor = dbFileName;
  if (waiting) wait.End();
  // A handle that a failed sync stopped is replaced once the disk takes writes again.
  RecoverFailedFile();
  // Until now another process may have written: what we remember of the file is checked again.
  RevalidateFileState();
  // A writer that died inside a transaction left its journal: its writes are undone first.
  PlayBackLeftJournal(false);
  IdIndexLockTaken();
  return true;
}

bool TDatabaseEngine::LockServerDatabaseClose() {
  std::lock_guard<std::mutex> guard(dbLockMutex);
  if (dbLockCount == 1) {
    // Still ours: the file as we leave it.
    IdIndexLockGiven();
    // Kept open for the next write unless the database was closed meanwhile.
    if (!DBIsOpen() || !dbLockFileToWrite || !dbLockFileToWrite->ReleaseShare()) dbLockFileToWrite.reset();
    dbLockCount = 0;
  } else if (dbLockCount > 1) {
    --dbLockCount;
  }
  return true;
}

bool TDatabaseEngine::HoldWriteLock() { return DBIsOpen() && LockServerDatabaseOpen(); }

bool TDatabaseEngine::ReleaseWriteLock() { return LockServerDatabaseClose(); }

bool TDatabaseEngine::WrittenDurably(bool l_Written) {
  if (!l_Written) return false;
  if (dbTransaction > 0) return true;
  {
    std::lock_guard<std::mutex> guard(dbLockMutex);
    if (dbWriteDuties > 0) return true;
  }
  if (SyncWrites()) return true;
  SetLastDbeError(kErrWriteFailed, u"sync");
  return false;
}

bool TDatabaseEngine::SyncWrites() {
  std::shared_ptr<TrackedFile> tracked;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    tracked = dbTracked;
  }
  return SyncWrites(tracked, tracked ? tracked->ChangeCount() : 0);
}

bool TDatabaseEngine::SyncWrites(const std::shared_ptr<TrackedFile>& l_Tracked, uint64_t l_Upto) {
  if (!l_Tracked || l_Tracked->SyncWritten(l_Upto)) {
    if (dbReopenTold.load(std::memory_order_relaxed)) dbReopenTold.store(false);
    return true;
  }
  // The writes were given back in the file: nothing read of them may be served from memory.
  ClearReadCache();
  ClearSlotHints();
  return false;
}

TWriteDuty::TWriteDuty(TDatabaseEngine& l_Engine) : engine_(l_Engine) {
  if (!engine_.HoldWriteLock()) return;
  {
    std::lock_guard<std::mutex> guard(engine_.dbLockMutex);
    if (++engine_.dbWriteDuties > 1) {
      locked_ = owed_ = true;
      return;
    }
  }
  engine_.BeginGathering();
  locked_ = owed_ = true;
}

TWriteDuty::~TWriteDuty() { (void)Sync(); }

void TWriteDuty::Release() {
  if (!locked_) return;
  locked_ = false;
  {
    std::lock_guard<std::mutex> guard(engine_.dbFileMutex);
    tracked_ = engine_.dbTracked;
  }
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(engine_.dbLockMutex);
    last = engine_.dbWriteDuties == 1;
  }
  if (last) lost_ = !engine_.EndGathering();
  if (tracked_) upto_ = tracked_->ChangeCount();
  // Writes inside a transaction are the commit's to make durable: a crash before it undoes them.
  if (engine_.dbTransaction > 0) upto_ = std::min(upto_, engine_.dbTransStartChange);
  {
    std::lock_guard<std::mutex> guard(engine_.dbLockMutex);
    --engine_.dbWriteDuties;
  }
  engine_.ReleaseWriteLock();
}

bool TWriteDuty::Sync() {
  Release();
  if (!owed_) return true;
  owed_ = false;
  return engine_.SyncWrites(tracked_, upto_) && !lost_;
}

int32_t TDatabaseEngine::WriteLockCount() const {
  std::lock_guard<std::mutex> guard(dbLockMutex);
  return dbLockCount;
}

void TDatabaseEngine::RemoveWriteLockFile() {
  {
    // The handle kept between writes would hold the file in use.
    std::lock_guard<std::mutex> guard(dbLockMutex);
    if (dbLockCount == 0) dbLockFileToWrite.reset();
  }
  // Removing the file while another handle holds it would let a third engine lock a new file of
  // the same name beside the held one; the platform refuses to remove a held file.
  if (!dbFileName.empty()) RemoveIfFree(dbFileName + layout::kWriteLockSuffix);
}

bool TDatabaseEngine::LockServerObjectOpen(const String&) { return true; }

bool TDatabaseEngine::LockServerObjectClose(const String&) { return true; }

}  // namespace nebix::native
