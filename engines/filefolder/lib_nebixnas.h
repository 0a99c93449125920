// The file-folder engine: a database kept as one small header file D plus a folder tree of plain
// text files beside it (the folder F is D less its extension): F/Objects/<type>.tab/ per table
// with its "fieldlist.txt" and one "<id>.obj" per object, and F/options.obj for the parameters.
// Nothing is cached but the table definitions; every operation reads from disk what it needs and
// writes whole files back (layout and formats in doc/filefolder-format.md). The implementation is
// split by topic: lib_nebixnas_files.cpp (paths, value encoding, text files, the write lock),
// lib_nebixnas_values.cpp (typed values), lib_nebixnas_database.cpp (database, schema,
// parameters), lib_nebixnas_objects.cpp (objects) and lib_nebixnas_list.cpp (object lists).
// Depends on foundation/ (texts, numbers, dates, files), model/ (table definitions, result codes,
// object ids, the where evaluator, shared field-value routines, the record key) and platform/
// (files, folders, locks).
//
// Safety: type names and object ids never leave the database folder: a name holding "/", "\" or
// NUL names nothing, and links in the tree are neither read nor followed. Files are written to a
// file without a name (or a temporary file in the same folder) and put in the old one's place once
// synced, so a reader sees the old or the new file whole. Read-modify-write of the parameter file
// and the field lists holds the engine's mutex and an exclusive lock on the header file, which
// keeps other processes and other engine objects of the same database apart.
//
// Threads: one engine object serves every request thread of its database. Reads may run at once;
// schema changes are expected to be ordered by the caller (the server takes the database lock
// exclusively for them), as they change the table definitions in place.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_request_memory.h"
#include "foundation/stringlistex.h"
#include "model/lib_nebixpublic.h"
#include "platform/env.h"

namespace nebix {
class TdbeSqlWhere;
class TdbeWhereScan;
}  // namespace nebix

namespace nebix::filefolder {

class TDatabaseEngine;
class TdbeObject;
class TdbeObjectList;

// ---------------------------------------------------------------------------------------------
// Files and values (lib_nebixnas_files.cpp)

inline constexpr char16_t kHeaderLine[] = u";Do not Delete this Headerfile!";
inline constexpr char16_t kObjectsFolder[] = u"Objects";
inline constexpr char16_t kTableExtension[] = u".tab";
inline constexpr char16_t kObjectExtension[] = u".obj";
inline constexpr char16_t kFieldListName[] = u"fieldlist.txt";
inline constexpr char16_t kOptionsName[] = u"options.obj";
inline constexpr int32_t kDatabaseVersion = 2013160401;

// Type tags: the code of a value's first character.
inline constexpr char16_t kTagInteger = 2;
inline constexpr char16_t kTagFloat = 3;
inline constexpr char16_t kTagText = 4;
inline constexpr char16_t kTagTime = 5;
inline constexpr char16_t kTagDate = 6;
inline constexpr char16_t kTagDateTime = 7;
inline constexpr char16_t kTagBoolean = 8;
inline constexpr char16_t kTagBinary = 9;
inline constexpr char16_t kTagFile = 16;

// "#" -> "#24", NUL -> "#00", CR -> "#D0", LF -> "#A0".
String NasEscape(const String& l_Text);
// The reverse, in the order "#00", "#D0", "#A0", "#24", case-sensitive.
String NasUnescape(const String& l_Text);
// Memory form (tag character + text; empty = no value) to stored form and back.
String EncodeValue(const String& l_Value);
String DecodeValue(const String& l_Stored);

// True when l_Name may become one path part: not empty, no "/", "\" or NUL.
bool IsSafePathName(const String& l_Name);
// The file name less its extension (the last "." after the last "/").
String RemoveExtension(const String& l_FileName);

// The lines of a text file; none when it is missing, a link, a folder or unreadable.
TStringList ReadLines(const String& l_FileName);
// A fresh temporary name beside l_Target (".~<number>.tmp" in its folder), which no database or
// client file can have.
std::string TempNameBeside(const std::string& l_Target);
// True when l_Name (without folder) is a name TempNameBeside makes.
bool IsTempName(const std::string& l_Name);
// Files without a name opened ahead, outside any hold, in the folders that holds write to: making a
// file is the slowest step of a write, and a hold's writes keep every other writer waiting. Each
// folder gets back as many as were taken from it (and as many again, up to kMaxFiles) when
// refilled, on a thread of the stock's own, so that no writer waits for it. Closed unnamed, a file
// is gone, so what is left over leaves nothing on disk.
class TUnnamedStock {
 public:
  static constexpr size_t kMaxFolders = 8;
  static constexpr size_t kMaxFiles = 64;

  TUnnamedStock() = default;
  ~TUnnamedStock();
  TUnnamedStock(const TUnnamedStock&) = delete;
  TUnnamedStock& operator=(const TUnnamedStock&) = delete;

  // A file opened ahead in l_Folder with l_Mode; null when none is left (the caller opens one).
  std::unique_ptr<platform::File> Take(const std::string& l_Folder, uint32_t l_Mode);
  // Has the folders taken from since the last refill refilled soon; never throws.
  void RefillSoon();
  // Closes every file of the stock.
  void Clear();

 private:
  // Opens files for the folders taken from since the last refill.
  void Refill();
  void Serve();

  struct TFolder {
    std::string Path;
    uint32_t Mode = 0;
    std::vector<std::unique_ptr<platform::File>> Files;
    size_t Taken = 0;  // asked for since the last refill
  };
  std::mutex mutex_;
  std::vector<TFolder> folders_;   // under mutex_; the latest asked for last
  std::condition_variable asked_;  // wanted_ or stopping_ became true
  bool wanted_ = false;            // a refill is asked for; under mutex_
  bool stopping_ = false;          // under mutex_
  std::thread refiller_;           // started at the first RefillSoon; under mutex_
};

// The object writes of a hold (TDatabaseEngine::HoldWrites), made durable together: each file is
// written without a name (or beside its name where the file system cannot); Settle syncs each of
// them (at once on threads shared by every hold, as a disk takes many syncs in flight far faster
// than one after another) and only once a file's own sync returned gives it its name, and the
// folders they changed are synced once each at the hold's end (once for all the holds of a database
// that are settled together), at once with the syncs that put the new names' links on disk. Files
// removed are renamed aside and removed once that is durable. One thread uses it at a time: the
// holder, then (once the hold is given back) the thread that settles it.
class THeldWrites {
 public:
  // Files written and not yet named at most: the holder names them (Settle) before one more.
  static constexpr size_t kMaxPending = 64;

  // l_File (written) is to replace l_Target: named l_Temp, or unnamed when l_Temp is empty.
  void Add(std::unique_ptr<platform::File> l_File, std::string l_Temp, std::string l_Target);
  bool Pending() const { return !pending_.empty(); }
  bool Full() const { return pending_.size() >= kMaxPending; }
  // Nothing written, named or removed since the hold began, and nothing failed.
  bool Empty() const { return pending_.empty() && folders_.empty() && undo_.empty() && !failed_; }
  // Syncs the files written and not yet synced, all at once, and closes those with a name. False
  // when a sync failed: the hold fails.
  bool SyncFiles();
  // SyncFiles, then gives each file its name (a link, or a rename over the old file), in the order
  // written, and syncs the files linked. False when a sync or a naming failed: the hold fails, and
  // the files not named are removed.
  bool Settle();
  // The hold fails (what it wrote is taken back at SyncAll).
  void Fail() { failed_ = true; }
  // l_Path was made, replaced or removed in its folder; l_New: it was made.
  void Note(const std::string& l_Path, bool l_New);
  // Removes the file l_Target as a write of the hold: renamed aside now, removed once the hold is
  // durable, given its name back when the hold fails. False when it cannot be renamed (the hold
  // goes on).
  bool Remove(const std::string& l_Target);
  // The hold's changes of names so far; TakeBackTo gives back those made after a mark (the hold
  // goes on without them; one that cannot be given back fails the hold, whose end tries again).
  size_t Mark() const { return undo_.size(); }
  void TakeBackTo(size_t l_Mark);
  // Settle, then syncs each folder noted once. False when anything failed since the hold began:
  // the files the hold made are removed again, those it replaced get their old content back and
  // those it removed their names (a write answered as failed is not served); what cannot be given
  // back is kept for TakeLeft. Forgets everything else, ready for the next hold.
  bool SyncAll();
  // SyncAll of several holds (in the order they were held) as one: each folder any of them changed
  // is synced once for all. When anything of any of them failed, all of them fail.
  static bool SyncTogether(const std::vector<THeldWrites*>& l_Holds);

  // A change of a name that a hold made, to take it back when the hold fails.
  struct TUndo {
    std::string Path;      // the file's (or a table folder's) name
    std::string Old;       // the temporary name that holds its old content; empty: the hold made it
    bool Removed = false;  // Path was removed (Old is the file), not replaced
    bool Folder = false;   // Path is a folder made (Old empty): removed whole
  };
  // Gives one change of a name back (a file replaced loses the content it was given); false when
  // that failed, and the change stays to be given back.
  static bool GiveBack(const TUndo& l_Undo);
  // Moves into l_Into what a failed hold could not give back (its changes stay on disk until they
  // are given back).
  void TakeLeft(std::vector<TUndo>& l_Into);

  // Of a hold given back (TDatabaseEngine::GiveWrites), under its engine's givenMutex_: its place
  // among the holds of its database, whether its files are synced (ready to be named), whether it
  // is settled and whether it became durable.
  uint64_t Ticket = 0;
  bool Ready = false;
  bool Done = false;
  bool Durable = false;
  // Where its writes take their files from first; null: they open their own.
  TUnnamedStock* Stock = nullptr;

 private:
  // Settle without the syncs of the files linked, which it adds to l_Linked (they stay open until
  // pending_ is cleared).
  bool Name(std::vector<std::unique_ptr<platform::File>*>& l_Linked);
  // Takes back what the hold made, replaced and removed unless l_Durable, and forgets it all.
  void Conclude(bool l_Durable);

  struct TPending {
    std::unique_ptr<platform::File> File;  // null once closed
    std::string Temp;                      // empty: unnamed (open until named)
    std::string Target;
    bool Synced;          // its sync ran (whether it failed is the hold's)
    bool Linked = false;  // given its own name by a link
  };
  std::vector<TPending> pending_;
  std::vector<std::string> folders_;
  // What the hold did to names, in order, to take it back when the hold fails.
  std::vector<TUndo> undo_;
  // What a failed hold could not give back, in the order to give it back.
  std::vector<TUndo> left_;
  // Gives one change of a name back; false when that failed.
  static bool Undo(const TUndo& l_Undo);
  bool failed_ = false;
};

// Writes the lines (each followed by CR LF) to a file without a name (or a temporary file beside
// l_FileName), flushes it and puts it in l_FileName's place. False (and no temporary file left) when any step
// fails; l_SyncFailed (when given) is then set when a step after the write failed (a sync or the rename: what
// the disk holds is then not known). A new file whose folder's sync failed is removed again, and one replaced
// gets its old content back. With l_Later the file is left for l_Later to sync and name; alone it is a hold
// of one file.
bool WriteLinesAtomic(const String& l_FileName, const TStringList& l_Lines, bool* l_SyncFailed = nullptr,
                      THeldWrites* l_Later = nullptr);
// The value of the first line named l_Name (text before the first "=", case ignored); false when
// no line has that name.
bool FindNamedLine(const TStringList& l_Lines, const String& l_Name, String& l_Value,
                   size_t* l_Index = nullptr);
// True when a plain file (not a link) of that name exists.
bool PlainFileExists(const String& l_FileName);
// True when a plain folder (not a link) of that name exists.
bool PlainFolderExists(const String& l_Path);

// ---------------------------------------------------------------------------------------------
// Typed values (lib_nebixnas_values.cpp). v is a value in memory form; an empty v gives the
// default. l_Database selects the database's reading where it differs from an object's.

String TaggedText(const String& l_Value);
String TaggedFloat(double l_Value);
String TaggedInt(int32_t l_Value);
String TaggedBool(bool l_Value);
String TaggedTime(TDateTime l_Value);
String TaggedDate(TDateTime l_Value);
String TaggedDateTime(TDateTime l_Value);
String TaggedFile(const String& l_FileName, int32_t l_Flags);

String ValueText(const String& v, const String& l_Default, bool l_Database);
String ValueRawText(const String& v, const String& l_Default);
double ValueFloat(const String& v, double l_Default, bool l_Database);
double ValueAnsiFloat(const String& v, double l_Default, bool l_Database);
int32_t ValueInt(const String& v, int32_t l_Default, bool l_Database);
bool ValueBool(const String& v, bool l_Default);
TDateTime ValueTime(const String& v, TDateTime l_Default);
TDateTime ValueDate(const String& v, TDateTime l_Default, bool l_Database);
TDateTime ValueDateTime(const String& v, TDateTime l_Default);

// ---------------------------------------------------------------------------------------------
// Unit routines (lib_nebixnas_database.cpp)

// 0 when it made the database folder, its "Objects" folder and the header file, in that order;
// -1032 otherwise (also when the folder exists already, unless it is what a create cut short left:
// no header file, nothing in it but an empty "Objects" folder, which is removed), and when a sync
// of its folders or header fails: the folders it made are then removed again. Reports nothing.
int32_t CreateDatabase(const String& l_FileName);
// Creates the engine when l_Engine is empty, then opens the database with it.
bool OpenDatabase(const String& l_FileName, std::unique_ptr<TDatabaseEngine>& l_Engine);

// ---------------------------------------------------------------------------------------------

class TDatabaseEngine {
 public:
  TDatabaseEngine();
  virtual ~TDatabaseEngine();
  TDatabaseEngine(const TDatabaseEngine&) = delete;
  TDatabaseEngine& operator=(const TDatabaseEngine&) = delete;

  // The table's folder, without trailing delimiter.
  String GetTypeFolder(const String& l_TypeName) const;
  bool OpenDB(const String& l_FileName);
  bool CloseDB();
  int32_t LockFileOpen() { return 0; }
  int32_t LockFileClose() { return 0; }
  int32_t LockFileOpenAdmin() { return 0; }
  int32_t LockFileCloseAdmin() { return 0; }
  bool LockServerDatabaseOpen() { return true; }
  bool LockServerDatabaseClose() { return true; }
  bool LockServerObjectOpen(const String&) { return true; }
  bool LockServerObjectClose(const String&) { return true; }
  // Holds the calling thread's object writes (a turn of grouped writes, a batch) to make them
  // durable together (THeldWrites): the files' syncs at once, each folder's once. Whatever reads or
  // removes objects first names the files written so far, so every write sees those before it.
  void HoldWrites();
  // Ends the hold: makes its writes durable (GiveWrites, then SettleGiven). False when they are
  // not (the objects the hold made are removed again, and no change is taken until the database
  // is recovered).
  bool ReleaseWrites();
  // Ends the calling thread's hold while its caller still keeps other writers out; its writes are
  // made durable by SettleGiven, which may run after the next hold has begun. Null when the thread
  // held nothing or its hold wrote nothing.
  std::unique_ptr<THeldWrites> GiveWrites();
  // Makes the writes of a given hold durable, on any thread: their files' syncs at once with those
  // of other holds, then (after every hold given before it is settled) their names and their
  // folders' syncs. True when they are durable; false when not, or when a sync failed before (the
  // hold's writes are then taken back). Every read waits for the holds given before it.
  bool SettleGiven(std::unique_ptr<THeldWrites> l_Given);
  // Waits until every hold given back so far is settled: what it wrote is named and durable, or
  // taken back. Reads and changes outside a hold's own files come after it.
  void WaitGiven() const {
    const uint64_t given = given_.load(std::memory_order_acquire);
    if (settled_.load(std::memory_order_acquire) < given) WaitSettled(given);
  }
  // The hold when the calling thread holds the writes; null otherwise.
  THeldWrites* Held() const {
    const std::thread::id holder = holder_.load();
    return holder != std::thread::id() && holder == std::this_thread::get_id() ? &held_ : nullptr;
  }
  // Names the files the calling thread's hold has written so far (before objects are read or
  // removed), after the holds given before; a failure fails the hold.
  void SettleHeld() const {
    WaitGiven();
    if (THeldWrites* held = Held(); held != nullptr && held->Pending() && !held->Settle())
      dbDiskFailed.store(true);
  }
  // Makes the calling thread's held writes so far durable, folders included, after the holds given
  // before (before a table's folder is renamed or removed, or the database closed); a failure
  // fails the hold.
  void FinishHeld() {
    WaitGiven();
    if (THeldWrites* held = Held(); held != nullptr && !held->SyncAll()) {
      dbDiskFailed.store(true);
      KeepLeft(*held);
    }
  }
  bool TransBegin() { return true; }
  bool TransEnd(bool) { return true; }
  String GetFileName() const { return dbFileName_; }
  String GetProtectionString() const { return dbProtection; }

  // ---- schema ----
  bool AddTableDef(const TdbeTableDef& l_TableDef);
  // A sync of the disk failed: what the disk holds is unknown, so the database takes no change
  // until it is recovered (a failed sync is not tried again). A change refused so failed on the
  // disk: true notes an I/O error for the request's answer, as the sync did.
  bool DiskFailed() const {
    if (!dbDiskFailed.load()) return false;
    platform::NoteWriteError(EIO);
    return true;
  }
  // Whether a change may run now; the caller keeps other writers out. A database that a failed
  // sync stopped is recovered first (RecoverFailedDisk).
  bool TakesChanges() {
    RecoverFailedDisk();
    return !DiskFailed();
  }
  // Notes l_Synced false as such a failure; gives l_Synced.
  bool Synced(bool l_Synced) {
    if (!l_Synced) dbDiskFailed.store(true);
    if (l_Synced && dbReopenTold.load(std::memory_order_relaxed)) dbReopenTold.store(false);
    return l_Synced;
  }
  TdbeTableDef* GetTableDef(const String& l_TableName) const { return TableDefs.GetTableDef(l_TableName); }
  bool TableRename(const String& l_TableName, const String& l_NewName);
  bool TableZip(const String& l_TableName);
  bool TableDelete(const String& l_TableName);
  bool TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef);
  bool FieldRename(const String& l_TableName, const String& l_OldName, const String& l_NewName);
  bool FieldCrypted(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldDelete(const String& l_TableName, const String& l_FieldName);
  bool FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index);
  bool FieldAppend(const String& l_TableName, const String& l_FieldName);

  // ---- parameters ----
  bool Set_(const String& l_FeldName, const String& l_Value);
  String Get_(const String& l_FeldName, const String& l_Default);
  bool SetText(const String& l_FeldName, const String& l_Value);
  bool SetFloat(const String& l_FeldName, double l_Value);
  bool SetInt(const String& l_FeldName, int32_t l_Value);
  bool SetBool(const String& l_FeldName, bool l_Value);
  bool SetTime(const String& l_FeldName, TDateTime l_Value);
  bool SetDate(const String& l_FeldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FeldName, TDateTime l_Value);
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

  // ---- objects ----
  // New scanned lists, owned by the caller. l_PrevScan is not used.
  std::unique_ptr<TdbeObjectList> ObjectScan(const String& l_Types, const String& l_Where,
                                             const String& l_Order, int32_t l_MaxCount = 0);
  std::unique_ptr<TdbeObjectList> GetObjects(const String& l_ObjectIDs, const String& l_Order);
  int32_t ObjectCount(const String& l_Types, const String& l_Where);
  // Never null; a type that names no table gives an object without table (-1003 reported).
  std::unique_ptr<TdbeObject> CreateObject(const String& l_TypeName);
  // Reads "id@type" (or a path of an object file inside this database). Never null.
  std::unique_ptr<TdbeObject> GetObject(const String& l_FileName);
  bool GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object, const String& l_Types);
  bool GetObject(const String& l_Types, const String& l_Filter, std::unique_ptr<TdbeObject>& l_Object);
  String GetObjectType(const String& l_ID);
  bool ObjectExists(const String& l_ID);
  bool ObjectDelete(const String& l_ID);
  bool ObjectsDelete(const String& l_Types, const String& l_Where);

  // ---- helpers shared by the engine's own units ----
  // The name of the table a client names in any letter case, as its folder is named; the name as
  // given when no table has it.
  String StoredTypeName(const String& l_TypeName) const;
  // The object file of an id in a table's folder; empty when the id or type is not a safe name.
  String ObjectFileName(const String& l_TypeName, const String& l_ID) const;
  // Index of the first table (definition order) whose folder holds the id's file; -1 when none.
  // l_Types ("|"-separated) limits the tables when not empty.
  int32_t FindObjectTable(const String& l_ID, const String& l_Types) const;

  String dbProtection;
  int64_t dbTimeLimitMs = 0;  // how long a client's scan may run, taken when the database opens
  String dbFileName;          // the database folder
  String dbFileName_;         // the header file as opened
  TdbeTableDefs TableDefs;

 private:
  // Runs l_Change on the lines of l_FileName and writes them back when it returns true, holding
  // the engine's write mutex and the header file's lock. False when the lock is not had, the
  // change declines, or the write fails.
  template <class F>
  bool ChangeFile(const String& l_FileName, F&& l_Change);
  // Adds a definition of the type with the fields of the field list lines (first line skipped).
  void AddDefinition(const String& l_TypeName, const TStringList& l_FieldList);
  // Makes a table's folder unless it is there, its name durable: l_Made when it was made now. False
  // when it cannot be made or its sync fails (nothing is then left of it).
  bool MakeTableFolder(const String& l_Folder, bool& l_Made);
  // Removes a table folder this command made (at the recovery when not now).
  void TakeBackTableFolder(const String& l_Folder);
  // Removes the object files of an id or reference ("id@type|type") as writes of l_Into; false when
  // one is refused or cannot be removed.
  bool RemoveObjectFiles(const String& l_ID, THeldWrites& l_Into);
  // Runs l_Remove (bool(THeldWrites&)) into the calling thread's hold, or alone and durable at once;
  // what it removed is given back when it answers false or (alone) the sync fails.
  template <class F>
  bool RemoveAllOrNone(F&& l_Remove);

  // Marks the database as open by this engine for as long as it is (dbOpenMark), and when no other
  // engine, of this process or another, has it open, so that no change of theirs runs, removes what
  // changes cut short (a power loss, a kill) left under temporary names in its folders.
  void MarkOpenAndSweep();
  // Waits until the holds given up to l_Given are settled.
  void WaitSettled(uint64_t l_Given) const;
  // After a failed sync, before a change outside a hold that wrote or failed: once every hold given
  // back is settled (what failed is taken back), the database's folders are synced anew, as the
  // disk holds them now, after what failed writes left was given back; only then are changes taken
  // again, while every connection stays open.
  // False while the disk still fails. The caller keeps other writers out.
  bool RecoverFailedDisk();
  // Keeps what the failed hold l_Hold could not give back, for the recovery to give back.
  void KeepLeft(THeldWrites& l_Hold);
  // Gives a change of a name back now (true), or keeps it for the recovery when that fails (the
  // database then takes no change until it is given back).
  bool GiveBackOrKeep(THeldWrites::TUndo l_Undo);
  // Gives back what failed holds left; false while any of it stays.
  bool GiveBackLeft();

  mutable std::atomic<bool> dbDiskFailed{false};  // see DiskFailed
  // The operator log was told of a recovery, and no write was made durable since.
  std::atomic<bool> dbReopenTold{false};
  std::mutex dbRecoverMutex;  // one recovery at a time
  // Changes of failed writes that could not be given back: the database takes no change until they
  // are (each was answered as failed).
  std::mutex dbLeftMutex;
  std::vector<THeldWrites::TUndo> dbLeft;  // under dbLeftMutex
  std::atomic<std::thread::id> holder_{};  // the thread that holds the writes; empty: none
  // Used by the holder_ thread only; reads name its files first, so it changes under const ones.
  mutable THeldWrites held_;
  // Holds given back (their tickets count from 1) and settled, in that order: the holds whose
  // files are synced are named and their folders synced together, by the thread of the first of
  // them, after every hold before them. Counts changed under givenMutex_, read without it for the
  // quick check.
  std::atomic<uint64_t> given_{0};
  std::atomic<uint64_t> settled_{0};
  mutable std::mutex givenMutex_;
  mutable std::condition_variable givenSettled_;  // settled_ grew
  std::deque<THeldWrites*> givenQueue_;           // given and not settled, in order; under givenMutex_
  bool settling_ = false;                         // a thread names and syncs a group; under givenMutex_
  TUnnamedStock stock_;                           // files for the holds' writes, opened ahead
  std::mutex dbWriteMutex;                        // orders read-modify-write of the files within this process
  // The header file, holding a shared lock on its open byte while the database is open here.
  std::unique_ptr<platform::File> dbOpenMark;
};

// The hold of a database's object writes (a turn of grouped writes, a batch) with the duty to make
// them durable: Release gives the hold back while the caller still keeps other writers out, and
// Sync then makes its writes durable without keeping them out, so that the next hold writes
// meanwhile. Made, released and synced on one thread.
class TWriteDuty {
 public:
  explicit TWriteDuty(TDatabaseEngine& l_Engine) : engine_(l_Engine) { engine_.HoldWrites(); }
  ~TWriteDuty() { (void)Sync(); }  // whose answer nobody asks for any more
  TWriteDuty(const TWriteDuty&) = delete;
  TWriteDuty& operator=(const TWriteDuty&) = delete;

  // Gives the hold back; the duty to make its writes durable stays.
  void Release() {
    if (released_) return;
    released_ = true;
    given_ = engine_.GiveWrites();
  }
  // Release, then makes the hold's writes durable: true when they are.
  bool Sync() {
    Release();
    if (!settled_) {
      settled_ = true;
      durable_ = engine_.SettleGiven(std::move(given_));
    }
    return durable_;
  }

 private:
  TDatabaseEngine& engine_;
  std::unique_ptr<THeldWrites> given_;
  bool released_ = false;
  bool settled_ = false;
  bool durable_ = false;
};

// ---------------------------------------------------------------------------------------------

class TdbeObject {
 public:
  TdbeObject() = default;
  virtual ~TdbeObject() = default;
  TdbeObject(const TdbeObject&) = delete;
  TdbeObject& operator=(const TdbeObject&) = delete;

  bool CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName);
  // Reads the object of a reference "id@type" or of a path of an object file.
  bool GetObject(TDatabaseEngine* l_dbe, const String& l_FileName);
  // Reads the object of an id in the table at l_TableIndex.
  bool ReadObject(TDatabaseEngine* l_dbe, int32_t l_TableIndex, const String& l_ID);
  TStringListEx& Childs() { return Child; }
  TStringListEx& Parents() { return Parent; }
  bool Where(const TdbeSqlWhere& l_SqlWhere) const;
  bool Where(const String& l_Filter) const;
  bool Edit();
  bool Abort();
  bool Clone();
  String Clone(TDatabaseEngine* l_dbe, bool l_SaveID);
  String Update();
  String UpdateTemp();
  bool Delete();
  bool DelField(int32_t l_Index);
  bool InsField(int32_t l_Index);

  bool Replace_(const String& l_FieldName, const String& l_Value);
  bool SetValue(const String& l_FieldName, const String& l_Value);
  bool SetText(const String& l_FieldName, const String& l_Value);
  bool SetFloat(const String& l_FieldName, double l_Value);
  bool SetInt(const String& l_FieldName, int32_t l_Value);
  bool SetBool(const String& l_FieldName, bool l_Value);
  bool SetTime(const String& l_FieldName, TDateTime l_Value);
  bool SetDate(const String& l_FieldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FieldName, TDateTime l_Value);
  bool SetFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags);

  String GetSortValue(const String& l_FeldName, const String& l_Default) const;
  String Get_(const String& l_FeldName, const String& l_Default) const;
  String GetText(const String& l_FeldName, const String& l_Default) const;
  String GetRawText(const String& l_FeldName, const String& l_Default) const;
  double GetFloat(const String& l_FeldName, double l_Default) const;
  double GetAnsiFloat(const String& l_FeldName, double l_Default) const;
  int32_t GetInt(const String& l_FeldName, int32_t l_Default) const;
  bool GetBool(const String& l_FeldName, bool l_Default) const;
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default) const;
  bool GetFile(const String&, const String&) const { return false; }
  String GetDumpField(const String& l_FeldName, const String& l_Default) const;
  int32_t GetType(const String& l_FeldName) const;
  String GetObjectID() const { return ObjectID; }
  String SetObjectID(const String& l_ObjectID);
  int32_t GetEditMode() const { return Mode; }
  String GetObjectType() const;
  TdbeTableDef* GetTableDef() const;
  TDatabaseEngine* GetDatabase() const { return dbe; }
  String ChangeAttributes(const String& l_string) const;
  // The object file: the table's folder, "/", the id, ".obj"; empty without table or safe id.
  String GetFileName() const;

  TDatabaseEngine* dbe = nullptr;  // not owned
  int32_t TableIndex = -1;
  int32_t Mode = 0;  // 0 not set up, 1 in edit, 2 new, 3 read or aborted
  bool LockedOnDAS = false;
  std::vector<String> Fields;   // loaded values, memory form
  std::vector<String> Fields_;  // edit values
  String ObjectID;
  TStringListEx Parent;
  TStringListEx Child;

 private:
  // Fills Fields from the lines of an object file.
  void LoadFields(const TStringList& l_Lines);
  bool WriteObjectFile() const;
};

// ---------------------------------------------------------------------------------------------

class TdbeObjectList {
 public:
  TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where, const String& l_Order,
                 const String& l_ObjectIDs);
  virtual ~TdbeObjectList();
  TdbeObjectList(const TdbeObjectList&) = delete;
  TdbeObjectList& operator=(const TdbeObjectList&) = delete;

  // Fills the entries anew (a second scan replaces the first); always true. The entries and sort
  // lines count against the bounds of the request that reads the list while they live.
  bool ScanAll(int32_t l_MaxObjects);
  // 0, or why the where clause cannot run: -1015 (it did not parse), -1013 (it names a field of
  // none of the tables read) or -1016 (it did not reduce on an object the last scan read, which
  // ends the scan). The scan then takes nothing, and a count, lookup or delete over it fails
  // rather than answering for a filter the caller did not write.
  int32_t WhereError() const;
  // True when the last ScanAll passed its time bound, or the request's memory bounds refused its
  // entries: it then lists nothing.
  bool CutShort() const { return cutShort_; }
  int32_t CountAll();
  int32_t Count() const { return static_cast<int32_t>(Objects.size()); }
  // A new object read from the entry at l_Index (scan order); nullptr out of range.
  std::unique_ptr<TdbeObject> GetObject(int32_t l_Index) const;
  bool MoveFirst();
  bool MoveNext();
  bool MovePrevious();
  bool MoveLast();
  // A new object read from the current entry; nullptr before the first move.
  std::unique_ptr<TdbeObject> ItemObjectCopy() const;
  bool AddObject(const String&) { return false; }
  int64_t DataSize() const;

  TStringList Objects;             // entries: "id@type" or a line of the caller's id list
  TStringList ObjectsSort;         // sort lines: upper-cased key, TAB, entry position
  TDatabaseEngine* dbe = nullptr;  // not owned
  String Types;
  String Order;
  std::unique_ptr<TdbeSqlWhere> sqlWhere;
  String ObjectIDs;
  int32_t OrderType = 1;
  int32_t ActiveItem = 0;
  std::unique_ptr<TdbeObject> ItemObject;

 private:
  // The entry of cursor position l_Position (1-based), through the sort lines when ordered.
  int32_t EntryOf(int32_t l_Position) const;
  bool MoveTo(int32_t l_Position);
  // Adds an entry when it passes the filter l_Where (null: none), with its sort line when ordered.
  // l_Known is the object already read for it, or null. False when the memory bounds refuse it
  // or the clause does not reduce on its object (whereError_ then holds -1016).
  bool AddEntry(const String& l_Entry, std::unique_ptr<TdbeObject> l_Known, TdbeWhereScan* l_Where);
  bool cutShort_ = false;
  int32_t whereError_ = 0;
  // What the entries and sort lines take, counted against the bounds of the request that reads them.
  TMemoryTally Memory;
};

}  // namespace nebix::filefolder
