// The rollback journal of a native database (see lib_nebixdb_journal.h): creating it at the first
// write of a transaction, saving old blocks before they are overwritten, removing it at the end,
// and playing back one that a dead process left behind. Depends on the engine's private helpers
// (little-endian fields, positioned reads) and platform (files, folders).
#include "engines/native/lib_nebixdb_journal.h"

#include <algorithm>
#include <vector>

#include "engines/native/lib_nebixdb_internal.h"

namespace nebix::native::detail {

namespace {

// Header: magic, version, start size, block size, the database's id bytes, checksum.
constexpr char kMagic[8] = {'N', 'E', 'B', 'I', 'X', 'J', 'N', 'L'};
constexpr int64_t kVersion = 1;
constexpr size_t kIdOffset = 32;                          // in the journal header
constexpr size_t kIdSize = 2 * layout::kDatabaseIdChars;  // the database header's DatabaseID bytes
constexpr size_t kHeaderChecksumOffset = kIdOffset + kIdSize;
constexpr size_t kHeaderSize = kHeaderChecksumOffset + 8;
// Entry: position, length, checksum, then the old bytes.
constexpr size_t kEntryFixed = 24;
constexpr char kJournalSuffix[] = "-journal";

platform::Env* Env() { return platform::Env::Default(); }

// FNV-1a over bytes, continued from l_Hash.
uint64_t Fnv1a(const uint8_t* l_Data, size_t l_Count, uint64_t l_Hash = 14695981039346656037ull) {
  for (size_t i = 0; i < l_Count; ++i) {
    l_Hash ^= l_Data[i];
    l_Hash *= 1099511628211ull;
  }
  return l_Hash;
}

std::string FolderOf(const std::string& l_Path) {
  const size_t slash = l_Path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : l_Path.substr(0, slash);
}

// The database's id bytes; false when its header cannot be read.
bool ReadDatabaseId(platform::File* l_Db, uint8_t* l_Id) {
  return ReadExact(l_Db, layout::kHeaderDatabaseIdOffset, l_Id, static_cast<int64_t>(kIdSize));
}

// Removes the journal at l_Path. When its folder cannot be synced after the removal, the name may
// come back after a power loss: the journal is then emptied and synced through a handle that does
// not keep it from being removed, so that what comes back changed nothing (a sync that failed is
// never tried again). False when the journal may come back whole.
bool RemoveJournal(const std::string& l_Path) {
  platform::OpenOptions options;
  options.write = true;
  options.create = platform::FileCreate::kMustExist;
  options.share = platform::FileShare::kAll;
  options.mark_in_use = false;
  std::unique_ptr<platform::File> handle = Env()->OpenFile(l_Path, options);
  if (!Env()->RemoveFile(l_Path)) return false;
  if (Env()->SyncFolder(FolderOf(l_Path))) return true;
  return handle && handle->Truncate(0) && handle->Sync();
}

// A checked entry of a journal: where its old bytes go, and where they are in the journal.
struct TEntry {
  uint64_t Pos;
  uint64_t At;
  size_t Length;
};

}  // namespace

String JournalFileName(const String& l_FileName) { return l_FileName + Utf8ToString(kJournalSuffix); }

bool IsOwnJournal(const std::string& l_Path) {
  platform::FileFacts facts;
  if (!Env()->GetEntryFacts(l_Path, &facts) || facts.is_dir || facts.is_link) return false;
  // The header is written in one piece at creation and synced before any byte of the database
  // below its start size changes: a crash before that sync may leave it empty, cut short or not
  // yet on the disk, and such a journal changed nothing but must still go.
  if (facts.size == 0) return true;
  platform::OpenOptions options;
  options.write = false;
  options.create = platform::FileCreate::kMustExist;
  options.share = platform::FileShare::kAll;
  std::unique_ptr<platform::File> file = Env()->OpenFile(l_Path, options);
  if (!file) return false;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(facts.size, sizeof kMagic));
  uint8_t head[sizeof kMagic] = {};
  if (!ReadExact(file.get(), 0, head, static_cast<int64_t>(count))) return false;
  if (std::memcmp(head, kMagic, count) == 0) return true;
  return std::all_of(head, head + count, [](uint8_t l_Byte) { return l_Byte == 0; });
}

TRollbackJournal::~TRollbackJournal() = default;

void TRollbackJournal::Start(uint64_t l_Size) {
  Journal.reset();
  SavedBlocks.clear();
  StartSize = l_Size;
  JournalEnd = 0;
  Runs = 0;
  Unsynced = FolderUnsynced = Broken = false;
  Running = true;
}

bool TRollbackJournal::Create(platform::File* l_Db) {
  // The journal copies old bytes as the disk must hold them: a copy of bytes that never reached
  // the disk would be played back over a database whose other parts were lost with them.
  if (l_Db == nullptr || !l_Db->Sync()) return false;
  platform::OpenOptions options;
  options.write = true;
  // Never over a journal that is still to be played back (its playback failed): the write that
  // needs the new one is refused instead.
  options.create = platform::FileCreate::kCreateNew;
  options.share = platform::FileShare::kAll;
  // The journal holds the database's bytes: nobody may read it who may not read the database.
  platform::FileFacts facts;
  const std::string database = Path.substr(0, Path.size() - std::string(kJournalSuffix).size());
  options.create_mode = Env()->GetFacts(database, &facts) ? (facts.mode & 0666) : 0600;
  Journal = Env()->OpenFile(Path, options);
  if (!Journal) return false;
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  PutI64(header + 8, kVersion);
  PutI64(header + 16, static_cast<int64_t>(StartSize));
  PutI64(header + 24, static_cast<int64_t>(kBlockSize));
  bool ok = ReadDatabaseId(l_Db, header + kIdOffset);
  PutI64(header + kHeaderChecksumOffset, static_cast<int64_t>(Fnv1a(header, kHeaderChecksumOffset)));
  if (!ok || !Journal->WriteAt(0, header, kHeaderSize)) {
    Journal.reset();
    Env()->RemoveFile(Path);
    return false;
  }
  JournalEnd = kHeaderSize;
  Unsynced = FolderUnsynced = true;
  return true;
}

bool TRollbackJournal::BeforeWrite(platform::File* l_Db, uint64_t l_Offset, size_t l_Count) {
  if (!Running) return true;
  // A step of the journal that failed leaves it unknown what the disk holds of it (a failed sync
  // is never tried again and trusted): no write of the transaction may rely on it any more.
  if (Broken) return false;
  Broken = true;
  if (!Journal && !Create(l_Db)) return false;
  if (!Save(l_Db, l_Offset, l_Count)) return false;
  Broken = false;
  return true;
}

bool TRollbackJournal::Save(platform::File* l_Db, uint64_t l_Offset, size_t l_Count) {
  // Appends need nothing more: the playback cuts them off.
  if (l_Count == 0 || l_Offset >= StartSize) return true;
  const uint64_t end = std::min<uint64_t>(l_Offset + l_Count, StartSize);
  std::vector<uint8_t> run;
  for (uint64_t block = l_Offset / kBlockSize; block * kBlockSize < end; ++block) {
    if (SavedBlocks.count(block) != 0) continue;
    // The touched block, and the more this transaction has saved already, the more unsaved
    // blocks after it: a long rewrite (a field insert over every object) then syncs the journal
    // a few times instead of once per block, while a single edit saves one block.
    const uint64_t want = uint64_t{1} << std::min<uint64_t>(Runs, kMaxRunShift);
    run.clear();
    uint64_t last = block;
    for (uint64_t b = block; b < block + want && b * kBlockSize < StartSize; ++b) {
      if (SavedBlocks.count(b) != 0) break;
      const uint64_t from = b * kBlockSize;
      const uint64_t length = std::min<uint64_t>(from + kBlockSize, StartSize) - from;
      const size_t at = run.size();
      run.resize(at + kEntryFixed + length);
      uint8_t* entry = run.data() + at;
      PutI64(entry, static_cast<int64_t>(from));
      PutI64(entry + 8, static_cast<int64_t>(length));
      if (!ReadExact(l_Db, static_cast<int64_t>(from), entry + kEntryFixed, static_cast<int64_t>(length)))
        return false;
      PutI64(entry + 16, static_cast<int64_t>(Fnv1a(entry + kEntryFixed, length, Fnv1a(entry, 16))));
      last = b;
    }
    if (!Journal->WriteAt(JournalEnd, run.data(), run.size())) return false;
    JournalEnd += run.size();
    for (uint64_t b = block; b <= last; ++b) SavedBlocks.insert(b);
    ++Runs;
    Unsynced = true;
    block = last;
  }
  // The old bytes must be on the disk before the new ones can be.
  if (Unsynced) {
    if (!Journal->Sync()) return false;
    Unsynced = false;
  }
  // Without its name on the disk the journal would be lost with the power, and the pieces of the
  // transaction that reached the file with nothing to undo them.
  if (FolderUnsynced) {
    if (!Env()->SyncFolder(FolderOf(Path))) return false;
    FolderUnsynced = false;
  }
  return true;
}

bool TRollbackJournal::Finish(platform::File* l_Db, bool l_SyncDatabase) {
  if (!Running) return true;
  Running = false;
  SavedBlocks.clear();
  if (!Journal) return true;  // nothing was written
  // A commit is durable only once the database is: until then the journal must stay.
  if (l_SyncDatabase && (l_Db == nullptr || !l_Db->Sync())) {
    Journal.reset();
    return false;
  }
  // A journal that came back after a power failure would undo a committed transaction: the commit
  // is not answered as durable before its removal is.
  Journal.reset();
  return RemoveJournal(Path);
}

bool TRollbackJournal::GiveBack(platform::File* l_Db) {
  if (!Running) return true;
  Running = false;
  SavedBlocks.clear();
  if (l_Db == nullptr) return false;
  if (!Journal) {
    // Nothing was written: no write goes out before the journal is made.
    uint64_t size = 0;
    return l_Db->GetSize(&size) && (size <= StartSize || (l_Db->Truncate(StartSize) && l_Db->Sync()));
  }
  Journal.reset();
  return PlayBack(Path, l_Db) != TPlayback::kFailed;
}

TRollbackJournal::TPlayback TRollbackJournal::Apply(const std::string& l_Path, platform::File* l_Db,
                                                    bool* l_Ours) {
  *l_Ours = false;
  platform::FileFacts facts;
  if (!Env()->GetFacts(l_Path, &facts) || facts.is_dir) return TPlayback::kNone;
  // Another database under the journal's name (or SQLite's journal of a file opened as native).
  if (!IsOwnJournal(l_Path)) return TPlayback::kNone;
  *l_Ours = true;
  platform::OpenOptions options;
  options.write = false;
  options.create = platform::FileCreate::kMustExist;
  options.share = platform::FileShare::kAll;
  std::unique_ptr<platform::File> journal = Env()->OpenFile(l_Path, options);
  if (!journal || l_Db == nullptr) return TPlayback::kFailed;

  uint8_t header[kHeaderSize];
  uint8_t id[kIdSize];
  const bool headerOk =
      ReadExact(journal.get(), 0, header, kHeaderSize) && std::memcmp(header, kMagic, sizeof kMagic) == 0 &&
      GetI64(header + 8) == kVersion &&
      static_cast<uint64_t>(GetI64(header + kHeaderChecksumOffset)) == Fnv1a(header, kHeaderChecksumOffset);
  const int64_t startSize = headerOk ? GetI64(header + 16) : -1;
  bool apply = headerOk && startSize >= layout::kDataStart;
  if (apply) {
    if (!ReadDatabaseId(l_Db, id)) return TPlayback::kFailed;
    // A journal of another database of this name (deleted and made again) is not ours to apply.
    apply = std::memcmp(id, header + kIdOffset, kIdSize) == 0;
  }

  bool ok = true;
  if (apply) {
    // Entries up to the first torn one: a torn entry was never synced, so its write never happened.
    // Only where each lies is kept: a journal may hold much of the database.
    std::vector<TEntry> entries;
    std::vector<uint8_t> old(kBlockSize);
    uint64_t at = kHeaderSize;
    uint8_t fixed[kEntryFixed];
    while (ReadExact(journal.get(), static_cast<int64_t>(at), fixed, kEntryFixed)) {
      const int64_t pos = GetI64(fixed), length = GetI64(fixed + 8);
      if (pos < 0 || length <= 0 || length > static_cast<int64_t>(kBlockSize) || pos > startSize - length)
        break;
      if (!ReadExact(journal.get(), static_cast<int64_t>(at + kEntryFixed), old.data(), length)) break;
      if (Fnv1a(old.data(), static_cast<size_t>(length), Fnv1a(fixed, 16)) !=
          static_cast<uint64_t>(GetI64(fixed + 16)))
        break;
      entries.push_back({static_cast<uint64_t>(pos), at + kEntryFixed, static_cast<size_t>(length)});
      at += kEntryFixed + static_cast<uint64_t>(length);
    }
    for (auto it = entries.rbegin(); ok && it != entries.rend(); ++it) {
      ok = ReadExact(journal.get(), static_cast<int64_t>(it->At), old.data(),
                     static_cast<int64_t>(it->Length)) &&
           l_Db->WriteAt(it->Pos, old.data(), it->Length);
    }
    uint64_t size = 0;
    if (ok && l_Db->GetSize(&size) && size > static_cast<uint64_t>(startSize)) {
      ok = l_Db->Truncate(static_cast<uint64_t>(startSize));
    }
  }
  if (!ok) return TPlayback::kFailed;
  return apply ? TPlayback::kPlayedBack : TPlayback::kNone;
}

bool TRollbackJournal::Restore(const std::string& l_Path, platform::File* l_Db) {
  bool ours = false;
  return Apply(l_Path, l_Db, &ours) != TPlayback::kFailed;
}

TRollbackJournal::TPlayback TRollbackJournal::PlayBack(const std::string& l_Path, platform::File* l_Db) {
  bool ours = false;
  const TPlayback applied = Apply(l_Path, l_Db, &ours);
  if (!ours) return TPlayback::kNone;
  // A playback that failed keeps the journal for the next attempt.
  if (applied == TPlayback::kFailed || (applied == TPlayback::kPlayedBack && !l_Db->Sync()))
    return TPlayback::kFailed;
  // Played back again after later writes, it would undo them.
  if (!RemoveJournal(l_Path)) return TPlayback::kFailed;
  return applied;
}

}  // namespace nebix::native::detail
