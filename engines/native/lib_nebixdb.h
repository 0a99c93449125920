// The native page-file engine: one database in one file of our own format (layout in
// lib_nebixdb_layout.h and doc/native-format.md). TDatabaseEngine is one open database,
// TdbeObject one record of one table, TdbeObjectList a walk over the slot pages. The
// implementation is split by topic: lib_nebixdb_file.cpp (file layout routines, create, open,
// close), lib_nebixdb_locks.cpp (lock files and the write lock), lib_nebixdb_records.cpp (record
// encoding, scrambling, object update), lib_nebixdb_fields.cpp (loading and field access);
// transactions and schema, stored files, defragmentation, lists and object operations live in
// files of their own behind this header.
// Depends on foundation/ (texts, numbers, dates), model/ (table definitions, result codes, object
// ids, the where evaluator) and platform/ (files with pread/pwrite and open-file-description locks,
// folders, computer name, clock, operator log, settings store).
//
// Threads: every request thread that uses a database shares its one engine object. Reading
// (loading objects through the read cache, scans) is safe from several threads at once. Writers
// are expected to be ordered by the caller (the server holds a database's lock exclusively for
// writing commands); the write lock keeps other processes and other engine objects out.
// Lock order inside the engine: dbLockMutex, then dbFileMutex, then dbCacheMutex or dbSlotMutex
// (never both); dbIndexMutex and then the id index's own mutex come after any of them, and no
// other mutex of the engine is taken while they are held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engines/native/lib_nebixdb_layout.h"
#include "foundation/lib_base.h"
#include "foundation/lib_request_memory.h"
#include "foundation/stringlistex.h"
#include "model/lib_nebixpublic.h"
#include "model/lib_recordkey.h"
#include "model/window_rows.h"
#include "platform/env.h"

namespace nebix {
class TdbeSqlWhere;
}

namespace nebix::native {

class TDatabaseEngine;
class TdbeObject;
class TdbeObjectList;
namespace detail {
class TrackedFile;
class RoomFile;
class GatheredFile;
struct IdIndex;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// File structures in memory.

// The file header; only its first 1000 bytes exist on disk.
struct TdbeHeader {
  int64_t Version = 0;
  std::array<char16_t, layout::kDatabaseIdChars> DatabaseID{};
  int64_t TableMax = 0;
  int64_t StartHeaderTables = 0;
  int64_t PagesCount = 0;
  std::array<uint8_t, 1000> Filler{};
};

// One root-page entry: where slot page n lies and how many slots it has.
struct TdbeTablePage {
  int64_t StartPos = 0;
  int64_t ItemCount = 0;
};
using TdbeTablePages = std::array<TdbeTablePage, layout::kRootPageEntries>;
using TdbeTableRoots = std::array<int64_t, layout::kTableDirEntries>;

// A slot item as held in memory: the 184 bytes on disk plus where it came from.
struct TdbePageItem {
  int64_t StartPos = 0;  // record position; 0 = free slot
  int64_t Laenge = 0;    // stored record length
  String ObjectID;       // trimmed
  int64_t RecVersion = 0;
  int64_t Deleted = 0;
  TDateTime Changed = 0;
  std::array<uint8_t, layout::kSlotReservedSize> Buffer{};  // not used
  String RecordType;                                        // type name of the item's table
  int64_t TableIndex = 0;                                   // index in the engine's TableDefs
  int64_t PageIndex = 0;                                    // slot page number 1..100 (-1 = no slot yet)
  int64_t FilePos = 0;                                      // position of the slot item itself; 0 = none
  int64_t TransNo = 0;
  int64_t TransState = 0;
  int64_t TransMode = 0;
};
using TdbePageItems = std::vector<TdbePageItem>;

// A list of named values in the record encoding (tag byte and payload), applied to objects by
// the object operations.
struct TdbeFieldBufferField {
  String Name;
  TBytes Data;
};

class TdbeFieldBuffer {
 public:
  bool AddText(const String& l_FieldName, const String& l_Value);
  bool AddFloat(const String& l_FieldName, double l_Value);
  bool AddInt(const String& l_FieldName, int32_t l_Value);
  bool AddInt64(const String& l_FieldName, int64_t l_Value);
  bool AddBool(const String& l_FieldName, bool l_Value);
  bool AddTime(const String& l_FieldName, TDateTime l_Value);
  bool AddDate(const String& l_FieldName, TDateTime l_Value);
  bool AddDateTime(const String& l_FieldName, TDateTime l_Value);
  bool AddFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags);
  int32_t Count() const { return static_cast<int32_t>(Fields.size()); }

  std::vector<TdbeFieldBufferField> Fields;
};

// ---------------------------------------------------------------------------------------------
// The record key and the file layout routines (lib_nebixdb_file.cpp). Each takes the open file
// of a database, never throws, and gives false (or -1, {0, 0}) when a read or write fails.
// Positions read from the file are checked before use; a write that would carry the file past
// layout::kMaxFileSize fails.

// The record key that scrambles records is nebix::RecordKey() (model/lib_recordkey.h), read from
// the settings store below this key.
inline constexpr const char* kNativeSettingsKey = kRecordKeySettingsKey;

// Exactly l_Width UTF-16 characters: the text cut to the width, then blanks.
String PadTextToWidth(const String& l_Text, int l_Width);
bool WriteDbHeader(platform::File* l_File);
bool ReadDbHeader(platform::File* l_File, TdbeHeader& l_Header);
bool WriteEmptyTableRoots(platform::File* l_File);
bool ReadTableRoots(platform::File* l_File, TdbeTableRoots& l_Roots);
// The new PageIndex (1..1000) or -1; the new root's position in l_Pos (0 on failure).
int32_t TableRoot_AddTablePage(platform::File* l_File, int64_t& l_Pos);
bool ReadTablePages(platform::File* l_File, int32_t l_Pos, TdbeTablePages& l_Pages);
bool WriteTablePages(platform::File* l_File, int64_t l_Pos, const TdbeTablePages& l_Pages);
// Appends a zeroed slot page of page l_Page's slot count; {0, 0} on failure.
TdbeTablePage AllocItemPage(platform::File* l_File, int32_t l_Page);
// Reads a whole slot page; false without reading when l_PagePos is 0 or the page does not fit
// the file or the slot count is not 1..1000.
bool ReadPageItems(platform::File* l_File, const TdbeTableDefs& l_Defs, int32_t l_TableIndex, int32_t l_Page,
                   int64_t l_PagePos, int64_t l_Count, TdbePageItems& l_Items);
bool WritePageItems(platform::File* l_File, int64_t l_PagePos, int64_t l_Count, const TdbePageItems& l_Items);
// Writes one slot item at its FilePos, stamping Changed with the current time on disk only.
bool WritePageItem(platform::File* l_File, const TdbePageItem& l_Item);
// Puts l_Item into the first free slot of its table (l_Item.TableIndex) and writes it there;
// fills FilePos and PageIndex. False when the table has no free slot or a write fails.
bool AddPageItem(platform::File* l_File, const TdbeTableDefs& l_Defs, TdbePageItem& l_Item);
// True when AddPageItem would find (or could allocate) a free slot in the table.
bool HasFreePageItem(platform::File* l_File, const TdbeTableDefs& l_Defs, int32_t l_TableIndex);
// The live slot item of "id" or "id@type"; an empty id never matches.
bool FindPageItem(platform::File* l_File, const TdbeTableDefs& l_Defs, const String& l_ID,
                  TdbePageItem& l_Item);
// Every live slot item of one table in slot order (deleted and free slots passed over).
bool ReadLiveItems(platform::File* l_File, const TdbeTableDefs& l_Defs, int32_t l_TableIndex,
                   TdbePageItems& l_Items);

// Creates a new, empty database file: 0, -1042 (a lock file is in use) or -1032.
int32_t CreateDatabase(const String& l_FileName);
// Creates the engine when l_Engine is empty, then opens the file with it.
bool OpenDatabase(const String& l_FileName, std::unique_ptr<TDatabaseEngine>& l_Engine);

// Lock file names of a database (lib_nebixdb_locks.cpp).
// The bare names of the database's lock files and journal: whole names, and prefixes that a lock
// file's name starts with (B + "."). Another database of such a name would be taken for one.
struct TLockFileNames {
  std::vector<String> Names;
  std::vector<String> Prefixes;
};
TLockFileNames LockFileNames(const String& l_FileName);
// Removes a lock file unless a handle holds it; a file of that name that holds data is another
// database's and stays. True when no lock file of the name is left.
bool RemoveFreeLockFile(const String& l_FileName);
// True when the file l_FileName beside a database is one the engine made (an empty lock file, a
// journal of ours) rather than another database.
bool IsEngineFile(const String& l_FileName);
String AdminLockFileName(const String& l_FileName);
String HostLockFileName(const String& l_FileName);
// The first free session file name: B + "." + computer, or with "(n)", n from 2.
String SessionLockFileName(const String& l_FileName);
// Removes the free lock files of the database; true when one of them is in use.
bool LockFilesInUse(const String& l_FileName);

// ---------------------------------------------------------------------------------------------

class TDatabaseEngine {
 public:
  TDatabaseEngine();
  virtual ~TDatabaseEngine();
  TDatabaseEngine(const TDatabaseEngine&) = delete;
  TDatabaseEngine& operator=(const TDatabaseEngine&) = delete;

  // ---- open and close (lib_nebixdb_file.cpp) ----
  bool OpenDB(const String& l_FileName);
  bool CloseDB();  // always true
  bool DBIsOpen() const;
  // True when the file was open already; otherwise opens it (read/write) and gives false.
  bool CheckDBOpen();
  bool CheckDBClose();  // always true
  String GetFileName() const { return dbFileName; }
  TdbeTableDef* GetTableDef(const String& l_TableName) const { return TableDefs.GetTableDef(l_TableName); }

  // ---- lock files (lib_nebixdb_locks.cpp) ----
  int32_t LockFileOpen();        // 0, or -1040 when an administrator holds the database
  int32_t LockFileClose();       // 0
  int32_t LockFileOpenAdmin();   // 0, or -1041 when other users hold the database
  int32_t LockFileCloseAdmin();  // 0

  // ---- transactions and schema (lib_nebixdb_trans.cpp) ----
  bool TransBegin();
  bool TransEnd(bool l_Update);
  // The write lock held across several writes: one level of it, taken (false when the database
  // is not open) and given back. The writes under it sync as they would alone; a TWriteDuty
  // holds the lock with the duty to sync them once.
  bool HoldWriteLock();
  bool ReleaseWriteLock();
  // Makes every write made so far durable; callers that come while a sync runs share the next.
  // True when the database is not open. False when a sync failed since the file was opened: the
  // writes it covered were given back, and no write is answered as written until the database
  // is opened again.
  bool SyncWrites();
  bool TransAddItem(const TdbePageItem& l_Item, int32_t l_TransMode);
  bool AddTableDef(const TdbeTableDef& l_TableDef);
  bool TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef);
  bool TableRename(const String& l_TableName, const String& l_NewName);
  bool TableDelete(const String& l_TableName);
  bool TableZip(const String& l_TableName);
  bool FieldRename(const String& l_TableName, const String& l_OldName, const String& l_NewName);
  bool FieldCrypted(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldDelete(const String& l_TableName, const String& l_FieldName);
  bool FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index);
  bool FieldAppend(const String& l_TableName, const String& l_FieldName);

  // ---- stored files (lib_nebixdb_files.cpp) ----
  String FileAdd(const String& l_FileName, uint16_t l_Flags);
  int32_t FileRestore(int64_t l_FilePos, int64_t l_FileLen, int64_t l_Attr, TDateTime l_DateTime,
                      const String& l_FileName);
  int32_t FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite, String& l_TargetFile);
  int32_t FileSave(const String& l_FileID, const String& l_FileName, bool l_Overwrite);
  bool FileDelete(const String& l_FileID);
  bool FileReplace(const String& l_FileID, const String& l_FileName, uint16_t l_Flags);

  // ---- object operations, parameters, relations (lib_nebixdb_ops.cpp, lib_nebixdb_scan.cpp) ----
  String GetProtectionString() const { return dbProtection; }
  TdbeObjectList* ObjectScan(const String& l_Types, const String& l_Where, bool l_PrevScan);
  TdbeObjectList* ObjectScan(const String& l_Types, const String& l_Where, bool l_PrevScan,
                             int32_t l_MaxCount);
  TdbeObjectList* ObjectScan(const String& l_Types, const String& l_Where, const String& l_Order);
  TdbeObjectList* ObjectScan(const String& l_Types, const String& l_Where, const String& l_Order,
                             int32_t l_MaxCount);
  // A literal order text would otherwise convert to bool and pick the unsorted overload.
  TdbeObjectList* ObjectScan(const String& l_Types, const String& l_Where, const char16_t* l_Order) {
    return ObjectScan(l_Types, l_Where, String(l_Order));
  }
  TdbeObjectList* ObjectScan(const String& l_Types, const String& l_Where, const char16_t* l_Order,
                             int32_t l_MaxCount) {
    return ObjectScan(l_Types, l_Where, String(l_Order), l_MaxCount);
  }
  TdbeObjectList* GetObjects(const String& l_ObjectIDs, const String& l_Order);
  int32_t ObjectCount(const String& l_Types, const String& l_Where);
  TdbeObject* GetObject(const TdbePageItem& l_Item);
  bool GetObject(const String& l_ID, TdbeObject*& l_Object);
  bool GetObject(const String& l_Types, const String& l_Filter, TdbeObject*& l_Object);
  String GetObjectType(const String& l_ID);
  bool ObjectExists(const String& l_ID);
  TdbeObject* CreateObject(const String& l_TypeName);
  bool ObjectUpdate(const String& l_ID, const TdbeFieldBuffer* l_Fieldbuffer);
  bool ObjectsUpdate(const String& l_Types, const String& l_Where, const TdbeFieldBuffer* l_Fieldbuffer);
  bool ObjectsUpdate(TdbeObjectList* l_ObjectList, const TdbeFieldBuffer* l_Fieldbuffer);
  bool ObjectDelete(const String& l_ID);
  bool ObjectsDelete(const String& l_Types, const String& l_Where);
  bool ObjectsDelete(TdbeObjectList* l_ObjectList);
  int32_t ObjectsUndelete(const String& l_TypeName);
  bool ObjectClone(const String& l_ID, const TdbeFieldBuffer* l_Fieldbuffer);
  bool ObjectsClone(const String& l_Types, const String& l_Where, const TdbeFieldBuffer* l_Fieldbuffer);
  bool ObjectsClone(TdbeObjectList* l_ObjectList, const TdbeFieldBuffer* l_Fieldbuffer);
  bool RelationAdd(const String& l_ParentID, const String& l_ChildID);
  bool RelationDel(const String& l_ParentID, const String& l_ChildID);
  bool Set_(const String& l_FeldName, TdbeObject*& l_Object);
  bool SetText(const String& l_FeldName, const String& l_Value);
  bool SetFloat(const String& l_FeldName, double l_Value);
  bool SetInt(const String& l_FeldName, int32_t l_Value);
  bool SetBool(const String& l_FeldName, bool l_Value);
  bool SetTime(const String& l_FeldName, TDateTime l_Value);
  bool SetDate(const String& l_FeldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FeldName, TDateTime l_Value);
  bool Get_(const String& l_FeldName, TdbeObject*& l_Object);
  String GetText(const String& l_FeldName, const String& l_Default);
  double GetFloat(const String& l_FeldName, double l_Default);
  double GetAnsiFloat(const String& l_FeldName, double l_Default);
  int32_t GetInt(const String& l_FeldName, int32_t l_Default);
  bool GetBool(const String& l_FeldName, bool l_Default);
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default);
  bool ParDelete(const String& l_FeldName);
  int32_t GetParType(const String& l_FeldName);
  String GetRelationField(const String& l_TableName, const String& l_FieldName, const String& l_Filter,
                          const String& l_Default);
  TStringList GetRelationFields(const String& l_TableName, const String& l_FieldName, const String& l_Filter);
  int32_t GetNextID(const String& l_TableName, const String& l_FieldName, const String& l_Filter);

  // ---- window rows (lib_nebixdb_ops.cpp) ----
  // A window's placement (model/window_rows.h).
  using TForm = nebix::TForm;
  // Restores the placement saved for this computer, user, program and window; without a row,
  // l_Default 100 maximises and 1..99 sizes (sizeable windows) and centres. Always false.
  bool RestoreWindow(TForm& l_Form, int32_t l_Default);
  // Saves the placement into the window's row (made when missing). Always false.
  bool SaveWindow(const TForm& l_Form);

  // ---- helpers shared by the engine's own units ----
  // The database file for reading and writing outside the record layer (nullptr when closed).
  // The handle stays valid while the caller holds the returned pointer.
  std::shared_ptr<platform::File> FileHandle() const;
  // Empties the read cache (after a record was rewritten in place).
  void ClearReadCache();
  // Counts the emptyings of the read cache: record bytes kept since a value of it are still what
  // the file holds while it stays the same.
  uint64_t ReadCacheGeneration() const { return dbCacheGeneration.load(); }
  // How long a client's scan may run (MaxQuerySeconds in ms), taken when the database opens.
  int64_t QueryTimeLimit() const { return dbTimeLimitMs.load(); }
  // Reads l_Length bytes at l_StartPos through the read cache into l_Data; l_Read = bytes
  // delivered. A read that does not follow close behind the previous one is read on its own and
  // leaves the window as it is. Safe from several threads.
  void ReadThroughCache(int64_t l_StartPos, int64_t l_Length, TBytes& l_Data, int64_t& l_Read);
  // Loads the object of a live slot item that a reader found. A record that cannot be read whole
  // may be one that the read cache holds as it was before another writer wrote it, or one of
  // another writer's transaction that was given back (or whose writer died) since the slot was
  // read: the cache is dropped, a dead writer's journal played back, and the slot read again;
  // while it still holds the object, its record is read once more (l_Item then is the slot as
  // read now). False when the object still cannot be read whole, or is gone: the reader leaves
  // it out rather than show it with empty fields. Call without the write lock or with it.
  bool LoadListedObject(TdbeObject& l_Object, TdbePageItem& l_Item);
  // Write lock nesting depth of this engine object (for tests and diagnostics).
  int32_t WriteLockCount() const;

  // ---- fields (see the lock notes on each group) ----
  // dbFile and dbOpen: guarded by dbFileMutex.
  std::shared_ptr<platform::File> dbFile;
  bool dbOpen = false;
  bool dbReadOnly = false;
  String dbFileName;
  String dbUNCFileName;
  // Lock files: guarded by dbLockMutex.
  std::unique_ptr<platform::File> dbLockFileAdmin;
  std::unique_ptr<platform::File> dbLockFile;
  String dbLockFileName;
  int32_t dbLockCount = 0;
  // Open while the write lock is held, and kept open (sharing everything) between writes.
  std::unique_ptr<platform::File> dbLockFileToWrite;
  String dbLockFileToWriteFor;  // the database it belongs to
  String dbProtection;
  int32_t dbTransaction = 0;
  // The writes made through the file before the outermost open transaction began (ChangeCount):
  // those after it are the commit's to make durable.
  uint64_t dbTransStartChange = 0;
  std::vector<TdbePageItem> dbTransItems;
  int32_t dbTransItemsCount = 0;
  // Read cache: guarded by dbCacheMutex.
  int32_t dbCacheStart = 0;
  int32_t dbCacheLength = 0;
  std::unique_ptr<std::array<uint8_t, layout::kReadCacheSize>> dbCache;
  TdbeHeader Header;
  TdbeTableDefs TableDefs;

 private:
  friend class TdbeObject;
  friend class TdbeObjectList;
  friend struct TDatabaseEngineTestPeer;  // tests reach the write lock directly

  // ---- write lock and per-object lock (lib_nebixdb_locks.cpp) ----
  bool LockServerDatabaseOpen();                         // waits until granted; true
  bool LockServerDatabaseClose();                        // releases one level; true
  bool LockServerObjectOpen(const String& l_ObjectID);   // always granted
  bool LockServerObjectClose(const String& l_ObjectID);  // does nothing
  // Deletes the write-lock file beside the database unless another handle holds it.
  void RemoveWriteLockFile();

  // Defines the nine system tables from the directory (lib_nebixdb_file.cpp).
  void DefineSystemTables(const TdbeTableRoots& l_Roots);
  // Rebuilds the user tables from the [TAB_DEFS] and [TAB_FLDS] rows.
  void LoadUserTables(const TdbeTableRoots& l_Roots);

  // ---- transactions and schema, private (lib_nebixdb_trans.cpp) ----
  // The undo journal wrapping dbFile while a transaction is open; null otherwise.
  std::shared_ptr<platform::File> TransJournal() const;
  // Reads the table definitions again from the file (after an undo changed the schema rows).
  void ReloadTableDefs();
  // Plays back the rollback journal that a writer who died inside a transaction left beside the
  // database. At open (l_AtOpen, before anything is read) it acts only when the write lock is
  // free; otherwise call it right after taking the write lock: when a journal was played back,
  // what the engine keeps of the file's content (cache, slot hints) is dropped.
  void PlayBackLeftJournal(bool l_AtOpen);
  // A reader's check before it reads: a writer that died inside a transaction left writes in the
  // file that were never committed, and its journal; when the write lock is free, the journal is
  // played back first, as the next writer would. Asks the file system only after the file
  // changed (or once after it was opened), and again while a journal stays. Call without the
  // write lock.
  void PlayBackForReaders();
  // After a failed sync (or a failure counted as one) the file's handle takes no write: right
  // after the outermost write lock is taken, outside a transaction, the database is opened again
  // in place, as a start would open it, while every connection stays open. The given-back writes
  // are made durable through a new handle, a left journal is played back and the definitions
  // are read again. False while the disk still fails (the old handle stays, and so do its
  // failures). Call with dbLockMutex held.
  bool RecoverFailedFile();
  // The file opened anew under the handle's layers, once a sync of it succeeded (and of its
  // folder); false, with the old handle kept, when it did not (lib_nebixdb_file.cpp).
  bool ReopenFile();
  // Reads the definitions again from the file, keeping the objects where nothing changed; those
  // replaced go to dbRetiredDefs. Call under the write lock.
  void RereadTableDefs();
  // Ends the own transaction of a schema change that l_Changed says was made: true only when it
  // was and its commit (where it ended the outermost level) succeeded. After a failed commit the
  // definitions are what the file holds.
  bool EndSchemaChange(bool l_Changed);
  // Sets (l_State) or clears the flag bit l_Bit of a field in its row and definition.
  bool FieldFlag(const String& l_TableName, const String& l_FieldName, int32_t l_Bit, bool l_State);

  // SyncWrites for the writes made through l_Tracked up to its change l_Upto (a duty's own, which
  // later writers' cannot hold back).
  bool SyncWrites(const std::shared_ptr<detail::TrackedFile>& l_Tracked, uint64_t l_Upto);

  // What a write outside a transaction does before it answers: syncs the file, unless a
  // TWriteDuty holds the write lock (it syncs when given back). Inside a transaction the commit syncs. False
  // when l_Written is, or the sync failed.
  bool WrittenDurably(bool l_Written);

  // ---- object operations, private (lib_nebixdb_ops.cpp) ----
  // The live slot item of "id" or "id@type" (first live match in table order).
  bool FindLiveItem(const String& l_ID, TdbePageItem& l_Item);

  // ---- the index of ids (lib_nebixdb_ops.cpp) ----
  // Lookups by id read only the slots that an index of the open file names. Our own writes keep
  // it current (while this engine holds the write lock nobody else writes); whatever else may
  // have changed the file empties it, and a table is read again at its next lookup.
  // The index of the open file (made when l_Make); null when none.
  std::shared_ptr<detail::IdIndex> IdIndexOf(bool l_Make);
  // The write lock was taken (first level, after RevalidateFileState): until the lock goes back,
  // only our own writes change the file.
  void IdIndexLockTaken();
  // The write lock goes back (last level, still held): the file as we leave it is what the next
  // check compares with.
  void IdIndexLockGiven();
  // A new slot item of the table rooted at l_PagesPos was written (l_Item with FilePos and PageIndex).
  void IdIndexNoteSlot(int64_t l_PagesPos, const TdbePageItem& l_Item);
  // Empties the index: the file may hold other slots than we saw.
  void IdIndexDrop();
  // Whether someone else wrote to the file since we last saw it at l_Size bytes: it appended into
  // room of its own, which leaves the size as it was. What it now is gets noted. False while this
  // engine holds the write lock.
  bool OthersWroteSince(int64_t l_Size);

  // ---- remembered file state (lib_nebixdb_file.cpp) ----
  // The file size as our own writes left it (no system call); -1 when the file is not open.
  int64_t KnownFileSize() const;
  // Asks the file for its size again, where another process or engine object may have written
  // since we last looked (taking the write lock, starting a scan or a lookup, a record that seems
  // to lie beyond the end). When the size is not the remembered one, what we keep of the file's
  // content (read cache, free-slot hints) is dropped. Gives the size, -1 when unknown.
  int64_t RevalidateFileState();
  // Cuts the room written ahead of the appends off the file (closing).
  void GiveBackRoom();

  // Where a new object's slot item goes: found before its record is written, taken after.
  struct TFreeSlot {
    int32_t TableIndex = -1;
    int32_t Page = 0;            // slot page number 1..100
    int64_t Slot = 0;            // slot index in the page
    int64_t FreeEnd = 0;         // the slots from Slot up to here were read free ...
    uint64_t InPlaceWrites = 0;  // ... when the file had had this many writes that were not appends
    TdbeTablePage Entry;         // the page's root entry; StartPos 0 = the page is still to be allocated
    int32_t StartPage = 0;       // where the search started (the last allocated page)
    bool RootRead = false;       // Root holds the table's root page as read
    TdbeTablePages Root{};
    bool Full = false;  // FindFreeSlot found every slot of the table taken
  };
  // A table's first slot not known to be taken, used while the free-slot search starts at the
  // same page (the last allocated one); with the run of slots behind it that were read free.
  struct TFreeSlotHint {
    int64_t PagesPos = 0;  // the table's root page position
    int32_t StartPage = 0;
    int32_t Page = 0;
    int64_t Slot = 0;
    TdbeTablePage Entry;  // the root entry of Page as last read (StartPos 0 = not allocated)
    // Slots Slot .. FreeEnd - 1 were read free, and the file has had InPlaceWrites writes that
    // were not appends since; while that count stands, they still are.
    int64_t FreeEnd = 0;
    uint64_t InPlaceWrites = 0;
  };

  // Finds the slot that AddPageItem would take, without writing. Resumes after the slots this
  // engine already saw taken (slots are never freed, so they stay taken). False when the table
  // has no free slot (l_Slot.Full) or a page cannot be read. Call under the write lock.
  bool FindFreeSlot(platform::File* l_File, int32_t l_TableIndex, TFreeSlot& l_Slot);
  // Allocates the slot's page when needed and writes l_Item into the slot (FilePos, PageIndex
  // set). Call under the write lock, after FindFreeSlot, with nothing else written to slot pages
  // in between.
  bool TakeFreeSlot(platform::File* l_File, TFreeSlot& l_Slot, TdbePageItem& l_Item);
  // A new object of the table was refused for want of a free slot: notes kErrTableFull for the
  // request and tells the operator log which table of which database is full and what gives its
  // slots back, once per table while the database is open.
  void TellTableFull(const TdbeTableDef& l_Def);
  // Forgets every free-slot hint (after an undo, a re-open, or a change by someone else).
  void ClearSlotHints();
  // Remembers that every slot of a table before (Page, Slot) is taken.
  void NoteSlotHint(const TFreeSlotHint& l_Hint);
  // A duty's writes are kept and reach the file together when it ends (lib_nebixdb_records.cpp).
  // EndGathering, before the write lock goes back, writes them; false when that failed: the file
  // then holds none of them, or the failure counts as a failed sync. With l_Transaction the
  // outermost transaction keeps its writes until EndTransGathering, which writes them (or with
  // l_Discard drops them); false when any of them failed to reach the file: the transaction is
  // then undone, never committed.
  void BeginGathering(bool l_Transaction = false);
  bool EndGathering();
  bool EndTransGathering(bool l_Discard);
  // After kept writes failed or were dropped: the size, the records read and the free slots
  // remembered may hold writes that are not in the file.
  void ForgetUnwritten(detail::TrackedFile& l_Tracked);

  // The TWriteDuty objects that hold the write lock: while there is one, writes outside a
  // transaction leave their sync to it. Guarded by dbLockMutex.
  int32_t dbWriteDuties = 0;
  friend class TWriteDuty;
  mutable std::mutex dbLockMutex;
  mutable std::mutex dbFileMutex;
  mutable std::mutex dbCacheMutex;
  mutable std::mutex dbSlotMutex;
  // The size-remembering layer under dbFile (dbFile itself while no transaction is open); guarded
  // by dbFileMutex.
  std::shared_ptr<detail::TrackedFile> dbTracked;
  // The layer under dbTracked that keeps a duty's writes until the duty ends; owned by dbTracked.
  // Guarded by dbFileMutex.
  detail::GatheredFile* dbGather = nullptr;
  // The layer under dbGather that writes room ahead of the appends; owned by dbGather.
  // Guarded by dbFileMutex.
  detail::RoomFile* dbRoom = nullptr;
  // Where the last record read through the cache ended; a read that starts close behind it is
  // part of a walk through the file and refills the window, any other read takes only the record.
  // Guarded by dbCacheMutex.
  int64_t dbCacheNext = -1;
  std::atomic<uint64_t> dbCacheGeneration{0};
  std::atomic<int64_t> dbTimeLimitMs{0};
  // Guarded by dbSlotMutex.
  std::vector<TFreeSlotHint> dbSlotHints;
  // The root page positions of the tables TellTableFull told of. Guarded by dbSlotMutex.
  std::vector<int64_t> dbFullTablesTold;
  // Definitions replaced when the database was opened again in place: a caller that took one
  // before the write lock may still use it. Kept until the database closes; changed under the
  // write lock.
  std::vector<std::unique_ptr<TdbeTableDef>> dbRetiredDefs;
  // The operator log was told that the file was opened again after a failure, and no write was
  // made durable since.
  std::atomic<bool> dbReopenTold{false};
  // A reader is to look for a journal left beside the file (PlayBackForReaders).
  std::atomic<bool> dbJournalLook{true};
  // Guarded by dbIndexMutex (the index itself by its own mutex). dbIndexHeld: this engine holds
  // the write lock, so that only our own writes change the file.
  mutable std::mutex dbIndexMutex;
  std::shared_ptr<detail::IdIndex> dbIdIndex;
  bool dbIndexHeld = false;
};

// The write lock held across several writes (a batch, a turn of grouped writes) with the duty to
// make them durable: writes made while it holds the lock leave their sync to it, and it syncs once
// for all of them when given back, after the lock (writers that wait meanwhile share the next
// sync). Writes inside a transaction stay the commit's. Hold one only while no other thread
// writes to the engine outside it (the server's exclusive database lock).
class TWriteDuty {
 public:
  explicit TWriteDuty(TDatabaseEngine& l_Engine);
  ~TWriteDuty();  // Sync, whose answer nobody asks for any more
  TWriteDuty(const TWriteDuty&) = delete;
  TWriteDuty& operator=(const TWriteDuty&) = delete;

  bool Held() const { return locked_; }
  // Gives the write lock back; the duty to sync stays.
  void Release();
  // Release, then makes every write made so far durable. True when they are, or when the lock
  // was never held (no write left its sync to this duty).
  bool Sync();

 private:
  TDatabaseEngine& engine_;
  bool locked_ = false;
  bool owed_ = false;
  // Taken when the lock is given back: the file written and its last change by then (no other
  // writer wrote while the lock was held), which is all that Sync waits for.
  std::shared_ptr<detail::TrackedFile> tracked_;
  uint64_t upto_ = 0;
  bool lost_ = false;  // the writes did not reach the file
};

// ---------------------------------------------------------------------------------------------

// One value slot of an object: where its stored value lies in Data, and its edit buffer.
struct TdbeObjectField {
  int32_t StartPos = 0;
  int32_t Len = 0;
  TBytes Data;  // edit buffer, DataLen + 5 bytes, the extra bytes zero
  int32_t DataLen = 0;
};

class TdbeObject {
 public:
  TdbeObject();
  virtual ~TdbeObject();
  TdbeObject(const TdbeObject&) = delete;
  TdbeObject& operator=(const TdbeObject&) = delete;

  // ---- life cycle and writing (lib_nebixdb_records.cpp) ----
  bool CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName);
  bool Edit();
  bool Abort();
  bool Clone();
  String Clone(TDatabaseEngine* l_dbe, bool l_SaveID);
  // Writes the object; its id, or an empty text when it was not written (the code is reported).
  String Update();
  String UpdateTemp();
  bool Delete();
  bool DelField(int32_t l_Index);
  bool InsField(int32_t l_Index);
  String GetObjectID() const { return dbePageItem.ObjectID; }
  String SetObjectID(const String& l_ObjectID);
  String GetObjectType() const { return dbePageItem.RecordType; }
  int32_t GetEditMode() const { return Mode; }
  TdbeTableDef* GetTableDef() const;
  TDatabaseEngine* GetDatabase() const { return dbe; }

  // ---- loading and field access (lib_nebixdb_fields.cpp) ----
  void Blockread_Cache(int32_t l_StartPos, int32_t l_Length, int64_t& l_Read);
  bool GetObject(TDatabaseEngine* l_dbe, const TdbePageItem& l_Item);
  bool GetObject(TDatabaseEngine* l_dbe, const String& l_ID);  // does nothing; false
  // Loads the object from the plain bytes of its record, read and checked earlier (a list keeps
  // them between its prescan and its walk).
  bool GetObject(TDatabaseEngine* l_dbe, const TdbePageItem& l_Item, const uint8_t* l_Plain,
                 int64_t l_Length);
  TStringListEx& Childs() { return Child; }
  TStringListEx& Parents() { return Parent; }
  int32_t Get_(const String& l_FeldName, TBytes& l_Result) const;
  // The stored value of a plain field name (no "!", no ".key", no pseudo-field) where it lies in
  // the record, without a copy: true with l_Length 0 when the field holds none; false when the
  // name needs Get_.
  bool StoredValue(const String& l_FeldName, const uint8_t*& l_Value, size_t& l_Length) const;
  String GetText(const String& l_FeldName, const String& l_Default) const;
  String GetRawText(const String& l_FeldName, const String& l_Default) const;
  double GetFloat(const String& l_FeldName, double l_Default) const;
  double GetAnsiFloat(const String& l_FeldName, double l_Default) const;
  int32_t GetInt(const String& l_FeldName, int32_t l_Default) const;
  bool GetBool(const String& l_FeldName, bool l_Default) const;
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default) const;
  bool GetFile(const String& l_FeldName, const String& l_Default) const;
  String GetDumpField(const String& l_FeldName, const String& l_Default) const;
  int32_t GetType(const String& l_FeldName) const;
  String GetSortValue(const String& l_FeldName, const String& l_Default) const;
  String ChangeAttributes(const String& l_string) const;
  bool Replace_(const String& l_FieldName, const TBytes& l_Value);
  // The same, taking the value's bytes over.
  bool Replace_(const String& l_FieldName, TBytes&& l_Value);
  bool SetValue(const String& l_FieldName, const String& l_Value);
  bool SetText(const String& l_FieldName, const String& l_Value);
  bool SetFloat(const String& l_FieldName, double l_Value);
  bool SetInt(const String& l_FieldName, int32_t l_Value);
  bool SetBool(const String& l_FieldName, bool l_Value);
  bool SetTime(const String& l_FieldName, TDateTime l_Value);
  bool SetDate(const String& l_FieldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FieldName, TDateTime l_Value);
  bool SetFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags);
  // The shared where evaluator over this object, numbers read with "." (lib_nebixdb_fields.cpp).
  bool Where(const String& l_Filter) const;
  bool Where(const TdbeSqlWhere& l_SqlWhere) const;

  TDatabaseEngine* dbe = nullptr;  // not owned
  TdbePageItem dbePageItem;
  int32_t TableIndex = 0;
  int32_t Mode = 0;  // 0 created, 1 in edit, 2 new, 3 loaded or aborted
  TBytes Data;
  std::vector<TdbeObjectField> Fields;
  bool LockedOnDAS = false;
  TStringListEx Parent;
  TStringListEx Child;

 private:
  // Writes the copied form of a file value; false (with -1011) when the file cannot be read.
  bool CopyFileValue(int32_t l_Index);
  // Builds the plain record image of the edit buffers into Data; returns its plain length.
  int64_t BuildRecordImage(int64_t l_StoredLength);
  void SetLinesField(int32_t l_Index, const TStringList& l_Lines);
  void ReleaseObjectLock();
};

// ---------------------------------------------------------------------------------------------

// A walk over the slot pages of the named tables (lib_nebixdb_scan.cpp).
class TdbeObjectList {
 public:
  TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where, const String& l_Order,
                 const String& l_ObjectIDs);
  virtual ~TdbeObjectList();
  TdbeObjectList(const TdbeObjectList&) = delete;
  TdbeObjectList& operator=(const TdbeObjectList&) = delete;

  bool ScanAll(int32_t l_MaxObjects);
  // 0, or why the where clause cannot run: -1015 (it did not parse), -1013 (it names a field of
  // none of the tables read) or -1016 (it did not reduce on an object the scan read, which ends
  // the scan). The scan then takes nothing, and a count, lookup or delete over it fails rather
  // than answering for a filter the caller did not write.
  int32_t WhereError() const;
  // True when the last ScanAll passed its time bound: it then lists nothing.
  bool CutShort() const { return cutShort; }
  bool MoveFirst();
  bool MoveNext();
  bool MovePrevious();
  bool MoveLast();
  bool InfoMoveFirst();
  bool InfoMoveNext();
  bool InfoMovePrevious();
  bool InfoMoveLast();
  // A copy of the current object; nullptr when it cannot be read whole.
  TdbeObject* ItemObjectCopy();
  int32_t Count() const;
  int64_t DataSize() const;
  bool AddObject(const String& l_ObjectID);

  TDatabaseEngine* dbe = nullptr;  // not owned
  String Types;
  String Order;
  int32_t OrderType = 1;
  std::unique_ptr<TdbeSqlWhere> sqlWhere;
  TdbePageItems Objects;
  int32_t ObjectsCount = 0;
  int32_t ActiveItem = 0;
  bool PrevScan = false;
  TStringList ObjectIDs;
  int32_t ActiveRootTable = 0;
  int32_t ActiveTablePage = 0;
  int32_t ActivePageItem = 0;
  TdbeTablePages ActiveTablePages{};
  TdbePageItems ActivePageItems;
  TdbePageItem Item;
  std::unique_ptr<TdbeObject> ItemObject;

  // The prescan of a sorted list keeps the plain record bytes it has read (up to a budget), so
  // that the walk in key order needs no read per object: Images holds them, ImageAt the start of
  // each entry of Objects in it (-1 = not kept), valid while the engine's read-cache generation
  // is ImagesGeneration. SortedIndex is the index in Objects of each sorted position.
  std::vector<uint8_t> Images;
  std::vector<int64_t> ImageAt;
  uint64_t ImagesGeneration = 0;
  std::vector<int32_t> SortedIndex;
  int32_t ActiveIndex = -1;  // index in Objects of the current position
  bool cutShort = false;
  int32_t whereError = 0;  // -1016 once the clause did not reduce on an object of the scan
  // What the list takes, counted against the bounds of the request that reads it.
  TMemoryTally Memory;
};

}  // namespace nebix::native
