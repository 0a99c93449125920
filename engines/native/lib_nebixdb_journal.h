// The rollback journal of a native database: a file beside the database (D + "-journal") that
// holds, while a transaction is open, the size the database had when the transaction began and
// the old bytes of every part of the file the transaction overwrote. It is written and made
// durable before the database is changed and removed when the transaction ends; a journal found
// later (the process died, the power failed) is played back before the database is used again,
// which gives back the database as it was before the transaction. Only overwrites cost: appends
// are undone by cutting the file back. The byte layout is in doc/native-format.md. Not for use
// outside engines/native/. Depends on platform/env.h and the engine's private helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "foundation/lib_base.h"
#include "platform/env.h"

namespace nebix::native::detail {

// The journal's name for database l_FileName: D + "-journal" (never ends in ".nebix").
String JournalFileName(const String& l_FileName);

// True when the file at l_Path is a journal of ours, whole or cut short: it starts with the magic
// (or the part of it written), or its first bytes never reached the disk (empty, or zero bytes).
// Any other file under the journal's name is another database's and is never played back or
// removed.
bool IsOwnJournal(const std::string& l_Path);

// The journal of one outermost transaction. Not safe from several threads: the caller (the
// transaction's file wrapper) orders the calls.
class TRollbackJournal {
 public:
  // The parts of the database saved at once: a write below the start size saves the whole
  // aligned blocks it touches, so that neighbouring slot items share one save and one sync.
  static constexpr uint64_t kBlockSize = 32768;
  // A save takes up to 2^kMaxRunShift blocks in a row (see BeforeWrite).
  static constexpr uint64_t kMaxRunShift = 3;

  explicit TRollbackJournal(std::string l_Path) : Path(std::move(l_Path)) {}
  ~TRollbackJournal();
  TRollbackJournal(const TRollbackJournal&) = delete;
  TRollbackJournal& operator=(const TRollbackJournal&) = delete;

  // Begins the journal of a transaction that starts with the database at l_Size bytes. Nothing is
  // written until the first write.
  void Start(uint64_t l_Size);
  bool Started() const { return Running; }
  // Called before every write of l_Count bytes at l_Offset to l_Db while the transaction runs:
  // creates the journal on the first write (the database synced first, so that it copies only
  // durable bytes), saves the blocks below the start size that the write
  // overwrites (once each) and makes them and the journal's name durable. False when the journal
  // could not be written or synced: the write must then not happen, and from then on none of the
  // transaction (Failed), which can only be given back.
  bool BeforeWrite(platform::File* l_Db, uint64_t l_Offset, size_t l_Count);
  // A step of the journal failed in this transaction.
  bool Failed() const { return Running && Broken; }
  // Ends the transaction: with l_SyncDatabase the database is made durable first (a commit);
  // then the journal is removed. False when the journal stays behind (it will be played back).
  bool Finish(platform::File* l_Db, bool l_SyncDatabase);
  // Ends the transaction giving back every write it made: the journal is played back into l_Db
  // (old bytes back, the file cut to its start size, synced) and removed. False when that failed;
  // a journal that stays is played back at the next open or write lock.
  bool GiveBack(platform::File* l_Db);

  enum class TPlayback { kNone, kPlayedBack, kFailed };
  // Plays back the journal at l_Path into l_Db (old bytes back, the file cut to its start size,
  // synced) and removes it. A journal that is torn before its first complete entry, or that
  // belongs to another database, changed nothing and is only removed. Call with the write lock.
  static TPlayback PlayBack(const std::string& l_Path, platform::File* l_Db);
  // Writes the old bytes of the journal at l_Path back into l_Db and cuts it to its start size,
  // without a sync; the journal stays. False when that failed.
  static bool Restore(const std::string& l_Path, platform::File* l_Db);
  // The journal's file exists (the transaction has written).
  bool Made() const { return Journal != nullptr; }
  const std::string& FilePath() const { return Path; }

 private:
  // Restore's work: kPlayedBack when applied, kNone when the journal changed nothing, kFailed
  // when a write failed; *l_Ours false when there is no journal of ours at l_Path.
  static TPlayback Apply(const std::string& l_Path, platform::File* l_Db, bool* l_Ours);
  bool Create(platform::File* l_Db);
  bool Save(platform::File* l_Db, uint64_t l_Offset, size_t l_Count);

  std::string Path;                         // constant after construction
  std::unique_ptr<platform::File> Journal;  // open from the first write to the end
  bool Running = false;
  bool Unsynced = false;        // the journal holds bytes not yet made durable
  bool FolderUnsynced = false;  // the journal's name is not yet durable in its folder
  bool Broken = false;          // a step failed: the transaction takes no more writes
  uint64_t StartSize = 0;
  uint64_t JournalEnd = 0;
  uint64_t Runs = 0;  // saves made in this transaction
  std::unordered_set<uint64_t> SavedBlocks;
};

}  // namespace nebix::native::detail
