// Transactions and schema changes of the native engine, and the field buffer. A transaction
// holds the write lock and a rollback journal on disk (lib_nebixdb_journal.h): while one is open
// the database file is reached through a wrapper that saves the old bytes of every in-place write
// below the file size the transaction started at in the journal before the write is made
// (everything at or beyond it is appended and goes by truncation), so that ending the transaction
// without update, a failed sync, or a crash (at the next open or write lock) gives back exactly
// what it wrote; an inner level keeps its own old bytes in memory, to be given back alone. A
// journal that cannot be written or synced fails the transaction before its write is made.
// Schema changes run inside their own transaction and so never leave a half-changed
// database. Depends on lib_nebixdb.h (layout routines, objects, lists, locks),
// lib_nebixdb_journal.h, lib_nebixdb_rows.h, foundation (texts, debug log) and model (table
// definitions, name alphabet, result codes).
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_internal.h"
#include "engines/native/lib_nebixdb_journal.h"
#include "engines/native/lib_nebixdb_rows.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "platform/operator_log.h"

namespace nebix::native {

using namespace detail;
namespace L = layout;

// ---------------------------------------------------------------------------------------------
// The undo journal

namespace {

// The database file as seen while a transaction is open. Reads pass through; every write is
// first made safe in the rollback journal of the outermost level, which holds the old bytes below
// the size the transaction began at, so that the outermost level is given back from the journal
// on disk and keeps nothing per write in memory. Levels nest: an inner level keeps, in memory,
// the old bytes of the blocks below the size it began at that it overwrites (once each), which
// a transaction of many creates hardly touches, since their records and slot pages are appended.
class TransJournalFile final : public platform::File {
 public:
  TransJournalFile(std::shared_ptr<platform::File> l_Inner, std::string l_JournalPath)
      : Inner(std::move(l_Inner)), Disk(std::move(l_JournalPath)) {}

  bool ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return Inner->ReadAt(offset, buf, n, got);
  }
  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    // Without its old bytes a write could not be given back: it is refused instead.
    if (!Remember(offset, n)) return false;
    return Inner->WriteAt(offset, buf, n);
  }
  bool GetSize(uint64_t* size) override { return Inner->GetSize(size); }
  bool Truncate(uint64_t size) override { return Inner->Truncate(size); }
  bool Sync() override { return Inner->Sync(); }
  bool LockRange(uint64_t offset, uint64_t length, bool exclusive) override {
    return Inner->LockRange(offset, length, exclusive);
  }
  bool UnlockRange(uint64_t offset, uint64_t length) override { return Inner->UnlockRange(offset, length); }
  int Descriptor() const override { return Inner->Descriptor(); }

  const std::shared_ptr<platform::File>& Target() const { return Inner; }

  // Opens a level at the current file size; l_Schema is the table definitions' fingerprint.
  bool Push(String l_Schema) {
    uint64_t size = 0;
    if (!Inner->GetSize(&size)) return false;
    std::lock_guard<std::mutex> guard(Mutex);
    if (Levels.empty()) {
      Disk.Start(size);
      Failed = false;
    }
    Levels.push_back({size, std::move(l_Schema), {}});
    return true;
  }

  size_t Depth() {
    std::lock_guard<std::mutex> guard(Mutex);
    return Levels.size();
  }

  // A write of the transaction was refused because its old bytes could not be kept: it can only be
  // given back.
  bool CannotCommit() {
    std::lock_guard<std::mutex> guard(Mutex);
    return Failed;
  }

  // Closes the innermost level keeping its writes; they become part of the level around it.
  // Closing the outermost one makes the database durable and removes the rollback journal; false
  // when that failed (the journal then undoes the transaction at the next open or write lock).
  bool Commit() {
    std::lock_guard<std::mutex> guard(Mutex);
    if (Levels.empty()) return true;
    HandDown();
    if (!Levels.empty()) return true;
    const bool done = Disk.Finish(Inner.get(), true);
    EndCover();
    if (done) return true;
    // The journal may come back after a power loss and undo the commit, or may not: the database
    // takes no write answered as done until it is opened again.
    if (TrackedFile* tracked = Tracked()) tracked->SyncFailedElsewhere();
    return false;
  }

  // Closes the innermost level giving back its writes: old bytes restored, then the file cut back
  // to the size the level began at. l_Schema receives the level's fingerprint.
  bool Undo(String& l_Schema) {
    std::lock_guard<std::mutex> guard(Mutex);
    if (Levels.empty()) return false;
    l_Schema = Levels.back().Schema;
    if (Levels.size() == 1) {
      Levels.clear();
      const bool ok = Disk.GiveBack(Inner.get());
      EndCover();
      return ok;
    }
    Level& level = Levels.back();
    bool ok = true;
    for (const auto& [block, old] : level.Saved)
      ok = Inner->WriteAt(block * kBlockSize, old.data(), old.size()) && ok;
    ok = Inner->Truncate(level.FileSize) && ok;
    ok = Inner->Sync() && ok;
    // An inner level whose old bytes did not all go back (after a failed write the file takes no
    // more of the transaction until its end) leaves them to the level around it, whose undo
    // gives them back with its own.
    if (ok) {
      Levels.pop_back();
    } else {
      HandDown();
    }
    return ok;
  }

 private:
  static constexpr uint64_t kBlockSize = TRollbackJournal::kBlockSize;

  struct Level {
    uint64_t FileSize;
    String Schema;
    // Inner levels: the old bytes of each block below FileSize that the level overwrote, as they
    // were when it began (up to FileSize).
    std::map<uint64_t, std::vector<uint8_t>> Saved;
  };

  // Closes the innermost level; what it saved of blocks the level around it has not saved yet is
  // that level's old bytes too (the outer level had not changed them). The outermost level's old
  // bytes are in the journal on disk. Call under Mutex.
  void HandDown() {
    Level level = std::move(Levels.back());
    Levels.pop_back();
    if (Levels.size() > 1) Levels.back().Saved.merge(level.Saved);
  }

  TrackedFile* Tracked() const { return dynamic_cast<TrackedFile*>(Inner.get()); }

  bool Remember(uint64_t l_Offset, size_t l_Count) {
    std::lock_guard<std::mutex> guard(Mutex);
    if (Failed) return false;
    Failed = !Disk.BeforeWrite(Inner.get(), l_Offset, l_Count) || !SaveForLevel(l_Offset, l_Count);
    if (Failed) return false;
    // From the journal's first write on, the file beneath keeps no old bytes of its own for the
    // transaction's writes: a failed sync gives them back from the journal.
    if (!Covering && Disk.Made()) {
      if (TrackedFile* tracked = Tracked()) {
        tracked->BeginCover([path = Disk.FilePath()](platform::File* l_File) {
          return TRollbackJournal::Restore(path, l_File);
        });
      }
      Covering = true;
    }
    return true;
  }

  // Call under Mutex.
  void EndCover() {
    if (!Covering) return;
    Covering = false;
    if (TrackedFile* tracked = Tracked()) tracked->EndCover();
  }

  // Keeps the old bytes of the blocks the write overwrites for the innermost level, when that is
  // not the outermost one. Call under Mutex.
  bool SaveForLevel(uint64_t l_Offset, size_t l_Count) {
    if (Levels.size() < 2 || l_Count == 0) return true;
    Level& level = Levels.back();
    if (l_Offset >= level.FileSize) return true;
    const uint64_t end = std::min<uint64_t>(l_Offset + l_Count, level.FileSize);
    for (uint64_t block = l_Offset / kBlockSize; block * kBlockSize < end; ++block) {
      if (level.Saved.count(block) != 0) continue;
      const uint64_t from = block * kBlockSize;
      std::vector<uint8_t> old(static_cast<size_t>(std::min(from + kBlockSize, level.FileSize) - from));
      size_t got = 0;
      if (!Inner->ReadAt(from, old.data(), old.size(), &got) || got != old.size()) return false;
      level.Saved.emplace(block, std::move(old));
    }
    return true;
  }

  std::shared_ptr<platform::File> Inner;
  std::mutex Mutex;  // guards Levels, Failed and Disk
  std::vector<Level> Levels;
  bool Failed = false;    // a write of the transaction was refused: it cannot commit
  bool Covering = false;  // the file beneath gives back the writes from the journal
  TRollbackJournal Disk;
};

// Everything of the table definitions that rows on disk decide; when an undo changes it, the
// definitions are read again from the file.
String SchemaFingerprint(const TdbeTableDefs& l_Defs) {
  String text;
  for (int32_t t = 0; t < l_Defs.Count(); ++t) {
    const TdbeTableDef* def = l_Defs.GetTableDef(t);
    text += def->TypeName + u"\x01" + IntToStrSafe(def->PageIndex) + u"\x01" + IntToStrSafe(def->PagesPos);
    for (const TdbeTableField& field : def->Fields)
      text += u"\x02" + field.Name + u"\x03" + IntToStrSafe(field.Flags);
    text += u"\x04";
  }
  return text;
}

// Sets the relation field positions of a definition after its fields changed.
void SetRelationIndexes(TdbeTableDef* l_Def) {
  l_Def->sysParentIndex = l_Def->GetIndex(u"[sys_Parent]");
  l_Def->sysChildIndex = l_Def->GetIndex(u"[sys_Child]");
}

}  // namespace

std::shared_ptr<platform::File> TDatabaseEngine::TransJournal() const {
  std::lock_guard<std::mutex> guard(dbFileMutex);
  return std::dynamic_pointer_cast<TransJournalFile>(dbFile);
}

void TDatabaseEngine::ReloadTableDefs() {
  TdbeTableRoots roots;
  if (!ReadTableRoots(FileHandle().get(), roots)) return;
  TableDefs.Clear();
  DefineSystemTables(roots);
  LoadUserTables(roots);
  for (int32_t t = 0; t < TableDefs.Count(); ++t) SetRelationIndexes(TableDefs.GetTableDef(t));
}

void TDatabaseEngine::RereadTableDefs() {
  TdbeTableRoots roots;
  if (!ReadTableRoots(FileHandle().get(), roots)) return;
  const String before = SchemaFingerprint(TableDefs);
  std::vector<std::unique_ptr<TdbeTableDef>> old = std::move(TableDefs.TableDefs);
  TableDefs.TableDefs.clear();
  ReloadTableDefs();
  if (SchemaFingerprint(TableDefs) == before) {
    TableDefs.TableDefs = std::move(old);
  } else {
    for (auto& def : old) dbRetiredDefs.push_back(std::move(def));
  }
}

bool TDatabaseEngine::EndSchemaChange(bool l_Changed) {
  const bool ended = TransEnd(l_Changed);
  // The change is given back in the file, or what it holds is unknown: the definitions follow it.
  if (l_Changed && !ended) RereadTableDefs();
  return l_Changed && ended;
}

bool TDatabaseEngine::RecoverFailedFile() {
  std::shared_ptr<TrackedFile> tracked;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    // A transaction's writes are its own to end: its layer stays until then.
    if (dbFile != dbTracked) return false;
    tracked = dbTracked;
  }
  if (!tracked || !tracked->SyncFailed()) return true;
  if (!tracked->GivenBack() || !ReopenFile()) return false;
  // As a start does: a journal left beside the file is played back, then the definitions are
  // read from what the file holds.
  PlayBackLeftJournal(false);
  RereadTableDefs();
  // Once until a write is made durable again: a disk that stays full may stop the file anew.
  if (dbReopenTold.exchange(true)) return true;
  const std::string path = PathOf(dbFileName);
  platform::OperatorMessage("Datenbank " + path.substr(path.find_last_of('/') + 1) +
                            ": nach einem Schreibfehler wieder geöffnet.");
  return true;
}

namespace {

// Plays back the journal left beside database l_FileName through a handle of its own, under the
// write lock taken without waiting (l_TakeLock; kNone when a live writer holds it) or held already.
TRollbackJournal::TPlayback PlayBackWhenUnlocked(const String& l_FileName, bool l_TakeLock) {
  platform::Env* env = platform::Env::Default();
  // A live writer holds the write lock for its whole transaction: its journal is not ours.
  std::unique_ptr<platform::File> lock;
  if (l_TakeLock) {
    platform::OpenOptions exclusive;
    exclusive.write = true;
    exclusive.create = platform::FileCreate::kOpenOrCreate;
    exclusive.share = platform::FileShare::kNone;
    lock = env->OpenFile(PathOf(l_FileName + L::kWriteLockSuffix), exclusive);
    if (!lock) return TRollbackJournal::TPlayback::kNone;
  }
  platform::OpenOptions data;
  data.write = true;
  data.create = platform::FileCreate::kMustExist;
  data.share = platform::FileShare::kAll;
  std::unique_ptr<platform::File> file = env->OpenFile(PathOf(l_FileName), data);
  if (!file) return TRollbackJournal::TPlayback::kNone;
  return TRollbackJournal::PlayBack(PathOf(JournalFileName(l_FileName)), file.get());
}

void TellRolledBack(const std::string& l_JournalPath) {
  platform::OperatorMessage("Native Datenbank: eine abgebrochene Transaktion wurde zurückgerollt: " +
                            l_JournalPath);
}

}  // namespace

void TDatabaseEngine::PlayBackLeftJournal(bool l_AtOpen) {
  if (dbFileName.empty()) return;
  platform::Env* env = platform::Env::Default();
  const std::string path = PathOf(JournalFileName(dbFileName));
  platform::FileFacts facts;
  if (!env->GetFacts(path, &facts)) return;  // the usual case: no journal
  TRollbackJournal::TPlayback result = TRollbackJournal::TPlayback::kNone;
  if (l_AtOpen) {
    // This engine may hold the write lock itself, from a transaction it left open before it was
    // opened again.
    result = PlayBackWhenUnlocked(dbFileName, WriteLockCount() == 0);
  } else {
    CheckDBOpen();
    // Our own open transaction's journal is never a left one.
    if (TransJournal()) return;
    result = TRollbackJournal::PlayBack(path, FileHandle().get());
    if (result == TRollbackJournal::TPlayback::kPlayedBack) {
      // The definitions stay: callers of the write lock may hold pointers into them, and an
      // engine that was open before the dead writer began never saw its schema rows.
      RevalidateFileState();
      ClearReadCache();
      ClearSlotHints();
    }
  }
  if (result == TRollbackJournal::TPlayback::kPlayedBack) {
    TellRolledBack(path);
  } else if (result == TRollbackJournal::TPlayback::kFailed) {
    DebugError(u"PlayBackLeftJournal", Utf8ToString(path), 3);
  }
}

void TDatabaseEngine::PlayBackForReaders() {
  // Taken for this look: a change of the file meanwhile asks for the next one.
  if (dbFileName.empty() || !dbJournalLook.exchange(false)) return;
  // Under our own write lock the journal was played back when the lock was taken, and one there
  // now is our own transaction's.
  if (WriteLockCount() > 0) {
    dbJournalLook.store(true);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    if (!dbOpen || dbReadOnly) return;
  }
  platform::FileFacts facts;
  if (!platform::Env::Default()->GetFacts(PathOf(JournalFileName(dbFileName)), &facts)) return;
  // A live writer's journal stays until its transaction ends, or until the writer dies.
  dbJournalLook.store(true);
  if (PlayBackWhenUnlocked(dbFileName, true) != TRollbackJournal::TPlayback::kPlayedBack) return;
  TellRolledBack(PathOf(JournalFileName(dbFileName)));
  // The playback went through a handle of its own: nothing we remember of the file holds.
  RevalidateFileState();
  ClearReadCache();
  ClearSlotHints();
}

// ---------------------------------------------------------------------------------------------
// Transactions

bool TDatabaseEngine::TransBegin() {
  LockServerDatabaseOpen();
  CheckDBOpen();
  std::shared_ptr<TransJournalFile> journal;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    journal = std::dynamic_pointer_cast<TransJournalFile>(dbFile);
    if (!journal && dbFile) {
      journal = std::make_shared<TransJournalFile>(dbFile, PathOf(JournalFileName(dbFileName)));
      dbFile = journal;
    }
  }
  if (journal && !journal->Push(SchemaFingerprint(TableDefs))) {
    DebugError(u"TransBegin", u"file size not read", 3);
  }
  // The outermost level keeps its writes until it ends: many small writes become a few large ones.
  if (journal && journal->Depth() == 1) {
    {
      std::lock_guard<std::mutex> guard(dbFileMutex);
      dbTransStartChange = dbTracked ? dbTracked->ChangeCount() : 0;
    }
    BeginGathering(true);
  }
  ++dbTransaction;
  return true;
}

bool TDatabaseEngine::TransEnd(bool l_Update) {
  bool ok = true;
  if (dbTransaction > 0) {
    std::shared_ptr<TransJournalFile> journal = std::static_pointer_cast<TransJournalFile>(TransJournal());
    if (journal && journal->Depth() > 0) {
      // The outermost level's kept writes go out now; one that fails undoes the whole transaction.
      // A rollback drops them instead: the undo gives back every byte they would have changed.
      const bool keep = l_Update && !journal->CannotCommit();
      const bool written = journal->Depth() > 1 || EndTransGathering(!keep);
      if (keep && written) {
        ok = journal->Commit();
      } else {
        String schema;
        ok = journal->Undo(schema) && !l_Update;
        // The undo frees the slots that the level took and cuts off what it appended.
        ClearReadCache();
        ClearSlotHints();
        if (schema != SchemaFingerprint(TableDefs)) ReloadTableDefs();
      }
      if (journal->Depth() == 0) {
        std::lock_guard<std::mutex> guard(dbFileMutex);
        if (dbFile == journal) dbFile = journal->Target();
      }
    } else if (!l_Update) {
      // The file was closed or replaced inside the transaction: its writes cannot be given back.
      ok = false;
    }
    if (!ok) SetLastDbeError(kErrUnexpected, u"TransEnd");
    // The count drops with each level: appending is needed only while a level can still be
    // undone, so once the last level has ended, edits that fit are written in place again
    // rather than every later write of the session appending (the format is the same).
    --dbTransaction;
  }
  LockServerDatabaseClose();
  return ok;
}

bool TDatabaseEngine::TransAddItem(const TdbePageItem& l_Item, int32_t l_TransMode) {
  if (dbTransItemsCount >= static_cast<int32_t>(dbTransItems.capacity())) {
    dbTransItems.reserve(dbTransItems.capacity() + 10000);
  }
  TdbePageItem item = l_Item;
  item.TransMode = l_TransMode;
  item.TransNo = dbTransaction;
  item.TransState = 0;
  dbTransItems.push_back(std::move(item));
  dbTransItemsCount = static_cast<int32_t>(dbTransItems.size());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Schema helpers

namespace {

const String kDefsTable = u"[TAB_DEFS]";
const String kFieldsTable = u"[TAB_FLDS]";

bool AllowedName(const String& l_Name) { return ContainsOnlyChars(l_Name, kNameAlphabet); }

// Writes a new row of l_Table; l_Fill sets its values. False when it was not written.
template <typename Fill>
bool WriteNewRow(TDatabaseEngine& l_dbe, const String& l_Table, Fill l_Fill) {
  TdbeObject row;
  if (!row.CreateObject(&l_dbe, l_Table)) return false;
  l_Fill(row);
  return !row.Update().empty();
}

// Edits every object of the list for which l_Wanted holds with l_Change; reports -1014 or -1005
// and gives false at the first failure.
template <typename Wanted, typename Change>
bool EditEach(TdbeObjectList& l_List, Wanted l_Wanted, Change l_Change) {
  while (l_List.MoveNext()) {
    TdbeObject* object = l_List.ItemObject.get();
    if (object == nullptr || !l_Wanted(*object)) continue;
    if (!object->Edit()) {
      SetLastDbeErrorCode(kErrEditRefused);
      return false;
    }
    l_Change(*object);
    if (object->Update().empty()) {
      SetLastDbeErrorCode(kErrWriteFailed);
      return false;
    }
  }
  return true;
}

template <typename Change>
bool EditEach(TdbeObjectList& l_List, Change l_Change) {
  return EditEach(
      l_List, [](const TdbeObject&) { return true; }, l_Change);
}

template <typename T>
std::unique_ptr<T> Own(T* l_Raw) {
  return std::unique_ptr<T>(l_Raw);
}

// The field rows of a table: ([TableName] = table) and, when l_Field is given, ([Name] = field).
std::unique_ptr<TdbeObjectList> FieldRows(TDatabaseEngine* l_dbe, const String& l_Table,
                                          const String* l_Field, int32_t l_Max) {
  std::vector<std::pair<String, String>> pairs{{u"TableName", l_Table}};
  if (l_Field != nullptr) pairs.emplace_back(u"Name", *l_Field);
  return rows::ScanRows(l_dbe, kFieldsTable, rows::TextEquals(pairs), l_Max);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables

bool TDatabaseEngine::AddTableDef(const TdbeTableDef& l_TableDef) {
  if (TableDefs.GetIndex(l_TableDef.TypeName) >= 0) {
    SetLastDbeError(kErrTableExists, l_TableDef.TypeName);
    return false;
  }
  String names = l_TableDef.TypeName;
  for (const TdbeTableField& field : l_TableDef.Fields) names += field.Name;
  // A table without a name could never be named again.
  if (Trim(l_TableDef.TypeName).empty() || !AllowedName(names)) {
    SetLastDbeError(kErrInvalidName, l_TableDef.TypeName);
    return false;
  }
  TransBegin();
  bool ok = false;
  try {
    CheckDBOpen();
    int64_t pos = 0;
    const int32_t pageIndex = TableRoot_AddTablePage(FileHandle().get(), pos);
    if (pageIndex < 1) {
      // No directory entry left (or the file refused the root page): no rows are written.
      SetLastDbeError(kErrTableCreateFailed, l_TableDef.TypeName);
    } else {
      ok = WriteNewRow(*this, kDefsTable, [&](TdbeObject& row) {
        row.SetInt(u"PageIndex", pageIndex);
        row.SetText(u"Name", l_TableDef.TypeName);
        row.SetInt(u"Flags", 0);
      });
      for (size_t i = 0; ok && i < l_TableDef.Fields.size(); ++i) {
        const TdbeTableField& field = l_TableDef.Fields[i];
        ok = WriteNewRow(*this, kFieldsTable, [&](TdbeObject& row) {
          row.SetInt(u"Index", static_cast<int32_t>(i));
          row.SetText(u"TableName", l_TableDef.TypeName);
          row.SetText(u"Name", field.Name);
          row.SetInt(u"Flags", field.Flags);
        });
      }
      if (ok) {
        TdbeTableDef* def = TableDefs.Add(l_TableDef.TypeName, pageIndex, pos);
        for (const TdbeTableField& field : l_TableDef.Fields) {
          def->AddField(field.Name, static_cast<uint16_t>(field.Flags), kVarTypeBlob, 0, 0);
        }
        SetRelationIndexes(def);
      }
    }
  } catch (const std::exception& e) {
    DebugException(u"AddTableDef", l_TableDef.TypeName, &e, false);
    ok = false;
  }
  return EndSchemaChange(ok);
}

bool TDatabaseEngine::TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef) {
  if (TableDefs.GetIndex(l_TableName) >= 0) {
    SetLastDbeError(kErrNewTableExists, l_TableName);
    return false;
  }
  if (Trim(l_TableName).empty()) {
    SetLastDbeError(kErrInvalidName, l_TableName);
    return false;
  }
  TransBegin();
  bool ok = false;
  try {
    CheckDBOpen();
    int64_t pos = 0;
    const int32_t pageIndex = TableRoot_AddTablePage(FileHandle().get(), pos);
    if (pageIndex < 1) {
      SetLastDbeError(kErrTableCreateFailed, l_TableName);
    } else {
      ok = WriteNewRow(*this, kDefsTable, [&](TdbeObject& row) {
        row.SetText(u"Name", l_TableName);
        row.SetInt(u"PageIndex", pageIndex);
        row.SetInt(u"Flags", 0);
      });
      if (ok) l_TableDef = TableDefs.Add(l_TableName, pageIndex, pos);
    }
  } catch (const std::exception& e) {
    DebugException(u"TableCreate", l_TableName, &e, false);
    ok = false;
  }
  return EndSchemaChange(ok);
}

bool TDatabaseEngine::TableRename(const String& l_TableName, const String& l_NewName) {
  if (!AllowedName(l_TableName) || !AllowedName(l_NewName) || Trim(l_NewName).empty()) {
    SetLastDbeError(kErrInvalidName, l_NewName);
    return false;
  }
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (TableDefs.GetIndex(l_NewName) >= 0) {
    SetLastDbeError(kErrNewTableExists, l_NewName);
    return false;
  }
  TransBegin();
  bool ok = false;
  try {
    std::unique_ptr<TdbeObjectList> defRows =
        rows::ScanRows(this, kDefsTable, rows::TextEquals({{u"Name", l_TableName}}), 1);
    if (defRows->Count() == 0) {
      SetLastDbeError(kErrTableDefRowMissing, l_TableName);
      ok = true;
    } else {
      ok = EditEach(*defRows, [&](TdbeObject& row) { row.SetText(u"Name", l_NewName); });
    }
    if (ok) {
      std::unique_ptr<TdbeObjectList> fieldRows = FieldRows(this, l_TableName, nullptr, 0);
      ok = EditEach(*fieldRows, [&](TdbeObject& row) { row.SetText(u"TableName", l_NewName); });
    }
  } catch (const std::exception& e) {
    DebugException(u"TableRename", l_TableName, &e, false);
    ok = false;
  }
  if (ok) {
    TdbeTableDef* def = TableDefs.GetTableDef(index);
    def->TypeName = l_NewName;
    def->PrepareNameKey();
  }
  return EndSchemaChange(ok);
}

bool TDatabaseEngine::TableDelete(const String& l_TableName) {
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  const String typeName = TableDefs.GetTableDef(index)->TypeName;
  TransBegin();
  bool ok = true;
  try {
    std::shared_ptr<platform::File> file = FileHandle();
    TdbePageItems items;
    ReadLiveItems(file.get(), TableDefs, index, items);
    for (TdbePageItem& item : items) {
      item.Deleted = 1;
      if (!WritePageItem(file.get(), item)) {
        SetLastDbeErrorCode(kErrDeleteFailed);
        ok = false;
        break;
      }
    }
    // The table's field rows, then its definition rows.
    for (int pass = 0; ok && pass < 2; ++pass) {
      std::unique_ptr<TdbeObjectList> list =
          pass == 0 ? FieldRows(this, typeName, nullptr, 0)
                    : rows::ScanRows(this, kDefsTable, rows::TextEquals({{u"Name", l_TableName}}), 0);
      while (ok && list->InfoMoveNext()) {
        TdbePageItem item = list->Item;
        item.Deleted = 1;
        if (!WritePageItem(file.get(), item)) {
          SetLastDbeError(kErrTableRowsDelete, l_TableName);
          ok = false;
        }
      }
    }
  } catch (const std::exception& e) {
    DebugException(u"TableDelete", l_TableName, &e, false);
    ok = false;
  }
  if (ok) TableDefs.Delete(index);
  return EndSchemaChange(ok);
}

bool TDatabaseEngine::TableZip(const String& l_TableName) {
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  // One transaction: a crash half way leaves every object as it was.
  TransBegin();
  bool ok = true;
  try {
    CheckDBOpen();
    std::shared_ptr<platform::File> file = FileHandle();
    const TdbeTableDef* def = TableDefs.GetTableDef(index);
    TdbeTablePages pages;
    if (def->PagesPos > 0 && def->PagesPos <= L::kMaxFileSize &&
        ReadTablePages(file.get(), static_cast<int32_t>(def->PagesPos), pages)) {
      TdbePageItems items;
      for (int32_t page = 1; ok && page <= L::kRootPageEntries; ++page) {
        const TdbeTablePage& entry = pages[static_cast<size_t>(page - 1)];
        if (entry.StartPos == 0) continue;
        if (!ReadPageItems(file.get(), TableDefs, index, page, entry.StartPos, entry.ItemCount, items))
          continue;
        for (TdbePageItem& item : items) {
          if (item.Deleted == 0 && item.StartPos > 0) item.Deleted = 1;
        }
        if (!WritePageItems(file.get(), entry.StartPos, entry.ItemCount, items)) {
          SetLastDbeError(kErrUnexpected, l_TableName);
          ok = false;
        }
      }
    }
  } catch (const std::exception& e) {
    DebugException(u"TableZip", l_TableName, &e, false);
    SetLastDbeError(kErrUnexpected, l_TableName);
    ok = false;
  }
  return EndSchemaChange(ok);
}

// ---------------------------------------------------------------------------------------------
// Fields

bool TDatabaseEngine::FieldRename(const String& l_TableName, const String& l_OldName,
                                  const String& l_NewName) {
  if (l_OldName == l_NewName) return true;
  if (!AllowedName(l_TableName) || !AllowedName(l_OldName) || !AllowedName(l_NewName) ||
      Trim(l_NewName).empty()) {
    SetLastDbeError(kErrInvalidName, l_NewName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetIndex(l_TableName) >= 0 ? TableDefs.GetTableDef(l_TableName) : nullptr;
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->GetIndex(l_NewName) >= 0) {
    SetLastDbeError(kErrFieldExists, l_NewName);
    return false;
  }
  const int32_t position = def->GetIndex(l_OldName);
  if (position < 0) {
    SetLastDbeError(kErrNoField, l_OldName);
    return false;
  }
  TransBegin();
  bool ok = false;
  try {
    std::unique_ptr<TdbeObjectList> list = FieldRows(this, l_TableName, &l_OldName, 1);
    if (list->Count() > 0) {
      ok = EditEach(*list, [&](TdbeObject& row) { row.SetText(u"Name", l_NewName); });
      if (ok) {
        TdbeTableField& field = def->Fields[static_cast<size_t>(position)];
        field.Name = l_NewName;
        field.NameU = UpperCase(l_NewName);
        SetRelationIndexes(def);
      }
    }
  } catch (const std::exception& e) {
    DebugException(u"FieldRename", l_TableName, &e, false);
    ok = false;
  }
  return EndSchemaChange(ok);
}

// Sets or clears one flag bit of a field, in its row and in the definition.
bool TDatabaseEngine::FieldFlag(const String& l_TableName, const String& l_FieldName, int32_t l_Bit,
                                bool l_State) {
  if (!AllowedName(l_TableName) || !AllowedName(l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_FieldName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetIndex(l_TableName) >= 0 ? TableDefs.GetTableDef(l_TableName) : nullptr;
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  const int32_t position = def->GetIndex(l_FieldName);
  if (position < 0) {
    SetLastDbeError(kErrNoField, l_FieldName);
    return false;
  }
  TransBegin();
  bool ok = false;
  try {
    std::unique_ptr<TdbeObjectList> list = FieldRows(this, l_TableName, &l_FieldName, 1);
    if (list->Count() > 0) {
      int32_t flags = 0;
      ok = EditEach(*list, [&](TdbeObject& row) {
        flags = row.GetInt(u"Flags", 0);
        flags = l_State ? (flags | l_Bit) : (flags & ~l_Bit);
        row.SetInt(u"Flags", flags);
      });
      if (ok) def->Fields[static_cast<size_t>(position)].Flags = flags;
    }
  } catch (const std::exception& e) {
    DebugException(u"FieldFlag", l_TableName, &e, false);
    ok = false;
  }
  return EndSchemaChange(ok);
}

bool TDatabaseEngine::FieldCrypted(const String& l_TableName, const String& l_FieldName, bool l_State) {
  return FieldFlag(l_TableName, l_FieldName, 0x40, l_State);
}

bool TDatabaseEngine::FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State) {
  return FieldFlag(l_TableName, l_FieldName, 0x80, l_State);
}

bool TDatabaseEngine::FieldDelete(const String& l_TableName, const String& l_FieldName) {
  if (!AllowedName(l_TableName) || !AllowedName(l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_FieldName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetIndex(l_TableName) >= 0 ? TableDefs.GetTableDef(l_TableName) : nullptr;
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  const int32_t p = def->GetIndex(l_FieldName);
  if (p < 0) {
    SetLastDbeError(kErrNoField, l_FieldName);
    return false;
  }
  // While the objects are rewritten their values no longer match the definition's positions:
  // the relation fields are carried as plain values, not rebuilt from the relation lists.
  const int32_t parentIndex = def->sysParentIndex, childIndex = def->sysChildIndex;
  def->sysParentIndex = def->sysChildIndex = -1;
  TransBegin();
  bool ok = false;
  try {
    // Every object loses its value at p.
    std::unique_ptr<TdbeObjectList> objects = Own(ObjectScan(def->TypeName, String(), true));
    ok = EditEach(*objects, [&](TdbeObject& object) { object.DelField(p); });
    // The field's row, then the rows after it move up by one.
    std::unique_ptr<TdbeObjectList> fieldRows;
    if (ok) fieldRows = FieldRows(this, l_TableName, nullptr, 0);
    bool found = false;
    while (ok && fieldRows->InfoMoveNext()) {
      std::unique_ptr<TdbeObject> row(fieldRows->ItemObjectCopy());
      if (row->GetInt(u"Index", -1) != p) continue;
      found = true;
      if (!row->Delete()) {
        SetLastDbeErrorCode(kErrWriteFailed);
        ok = false;
      }
      break;
    }
    if (ok && !found) {
      SetLastDbeError(kErrNoField, l_FieldName);
      ok = false;
    }
    if (ok) {
      fieldRows = FieldRows(this, l_TableName, nullptr, 0);
      ok = EditEach(
          *fieldRows, [&](const TdbeObject& row) { return row.GetInt(u"Index", -1) > p; },
          [&](TdbeObject& row) { row.SetInt(u"Index", row.GetInt(u"Index", -1) - 1); });
    }
  } catch (const std::exception& e) {
    DebugException(u"FieldDelete", l_TableName, &e, false);
    ok = false;
  }
  if (ok) def->DelField(l_FieldName);
  def->sysParentIndex = parentIndex;
  def->sysChildIndex = childIndex;
  if (ok) SetRelationIndexes(def);
  return EndSchemaChange(ok);
}

bool TDatabaseEngine::FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index) {
  if (!AllowedName(l_TableName) || !AllowedName(l_FieldName) || Trim(l_FieldName).empty()) {
    SetLastDbeError(kErrInvalidName, l_FieldName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetIndex(l_TableName) >= 0 ? TableDefs.GetTableDef(l_TableName) : nullptr;
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->GetIndex(l_FieldName) >= 0) {
    SetLastDbeError(kErrFieldExists, l_FieldName);
    return false;
  }
  int64_t p = int64_t{l_Index} - 1;
  if (p == -1) p = def->Count();
  if (p < 0 || p > def->Count()) {
    SetLastDbeError(kErrFieldPosition, l_FieldName);
    return false;
  }
  const int32_t position = static_cast<int32_t>(p);
  // As in FieldDelete: relation fields travel as plain values while the positions shift.
  const int32_t parentIndex = def->sysParentIndex, childIndex = def->sysChildIndex;
  def->sysParentIndex = def->sysChildIndex = -1;
  TransBegin();
  bool ok = false;
  try {
    // Every object gets an empty value at the position.
    std::unique_ptr<TdbeObjectList> objects = Own(ObjectScan(def->TypeName, String(), true));
    ok = EditEach(*objects, [&](TdbeObject& object) { object.InsField(position); });
    if (ok) {
      std::unique_ptr<TdbeObjectList> fieldRows = FieldRows(this, l_TableName, nullptr, 0);
      ok = EditEach(
          *fieldRows, [&](const TdbeObject& row) { return row.GetInt(u"Index", -1) >= position; },
          [&](TdbeObject& row) { row.SetInt(u"Index", row.GetInt(u"Index", -1) + 1); });
    }
    if (ok) {
      ok = WriteNewRow(*this, kFieldsTable, [&](TdbeObject& row) {
        row.SetInt(u"Index", position);
        row.SetText(u"TableName", l_TableName);
        row.SetText(u"Name", l_FieldName);
        row.SetInt(u"Flags", 0);
      });
      if (!ok) SetLastDbeErrorCode(kErrWriteFailed);
    }
  } catch (const std::exception& e) {
    DebugException(u"FieldInsert", l_TableName, &e, false);
    ok = false;
  }
  if (ok) def->InsField(l_FieldName, position, kVarTypeBlob, 0, 0, 0);
  def->sysParentIndex = parentIndex;
  def->sysChildIndex = childIndex;
  if (ok) SetRelationIndexes(def);
  return EndSchemaChange(ok);
}

bool TDatabaseEngine::FieldAppend(const String& l_TableName, const String& l_FieldName) {
  return FieldInsert(l_TableName, l_FieldName, 0);
}

// ---------------------------------------------------------------------------------------------
// Field buffer

namespace {

TBytes TaggedValue(uint8_t l_Tag, size_t l_Payload) {
  TBytes data(1 + l_Payload, 0);
  data[0] = l_Tag;
  return data;
}

}  // namespace

bool TdbeFieldBuffer::AddText(const String& l_FieldName, const String& l_Value) {
  TBytes data = TaggedValue(L::kTagText, 2 * l_Value.size());
  PutText(data.data() + 1, l_Value.data(), l_Value.size());
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

bool TdbeFieldBuffer::AddFloat(const String& l_FieldName, double l_Value) {
  TBytes data = TaggedValue(L::kTagFloat, 8);
  PutF64(data.data() + 1, l_Value);
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

bool TdbeFieldBuffer::AddInt(const String& l_FieldName, int32_t l_Value) {
  TBytes data = TaggedValue(L::kTagInteger, 4);
  PutI32(data.data() + 1, l_Value);
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

bool TdbeFieldBuffer::AddInt64(const String& l_FieldName, int64_t l_Value) {
  TBytes data = TaggedValue(L::kTagInt64, 8);
  PutI64(data.data() + 1, l_Value);
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

bool TdbeFieldBuffer::AddBool(const String& l_FieldName, bool l_Value) {
  TBytes data = TaggedValue(L::kTagBoolean, 1);
  data[1] = l_Value ? 1 : 0;
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

bool TdbeFieldBuffer::AddTime(const String& l_FieldName, TDateTime l_Value) {
  TBytes data = TaggedValue(L::kTagTime, 8);
  PutF64(data.data() + 1, l_Value);
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

bool TdbeFieldBuffer::AddDate(const String& l_FieldName, TDateTime l_Value) {
  TBytes data = TaggedValue(L::kTagDate, 8);
  PutF64(data.data() + 1, l_Value);
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

bool TdbeFieldBuffer::AddDateTime(const String& l_FieldName, TDateTime l_Value) {
  TBytes data = TaggedValue(L::kTagDateTime, 8);
  PutF64(data.data() + 1, l_Value);
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

bool TdbeFieldBuffer::AddFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags) {
  TBytes data = TaggedValue(L::kTagFile, 4 + 2 * l_FileName.size());
  PutI32(data.data() + 1, l_Flags);
  PutText(data.data() + 5, l_FileName.data(), l_FileName.size());
  Fields.push_back({l_FieldName, std::move(data)});
  return true;
}

}  // namespace nebix::native
