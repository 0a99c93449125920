// The one interface through which the engine front reaches every storage engine: a database, a
// record and a record list of one engine kind, each implemented by a small adapter over that
// engine's own classes (front/adapters/native_adapter.cpp for the native engine). The front holds one
// IEngineDatabase of its database's kind and never names an engine's classes itself, so adding an
// engine means an adapter plus one line in the kind registry (front/engine_registry.h).
// Operations that only some kinds have carry a default that answers as a kind without that
// operation does; an adapter overrides what its engine offers.
// Depends on foundation/ (texts, string lists) and model/ (table definitions, geo filter, where
// tokens).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/lib_base.h"
#include "foundation/stringlistex.h"
#include "model/lib_nebixpublic.h"
#include "model/transaction_outcome.h"
#include "model/window_rows.h"

namespace nebix {
class TdbeSqlWhere;
class TXML;
}  // namespace nebix

namespace nebix::front {

class IEngineDatabase;

// A window's placement (model/window_rows.h).
using nebix::TForm;

// The values of a "$FILELIST" row that an engine needs to write a stored file back out.
struct TStoredFileRow {
  int64_t FileIndex = 0;
  int64_t FilePos = 0;
  int64_t FileSizeInDB = 0;
  int64_t Attributes = 0;
  TDateTime DateTime = 0;
  String FileData;
};

// Receives the percentage done (0 to 100) of a defragmentation, on the calling thread.
using TProgressProc = std::function<void(double)>;

// One record of an engine. Owned by whoever received it, except the current object of a list,
// which the list owns (IEngineList::ItemObject).
class IEngineObject {
 public:
  virtual ~IEngineObject() = default;

  // The record's public fields.
  virtual int32_t TableIndex() const = 0;
  virtual int32_t Mode() const = 0;
  virtual bool LockedOnDAS() const = 0;
  virtual TStringListEx* Parent() = 0;
  virtual TStringListEx* Child() = 0;

  // l_dbe is an engine of the same kind; any other gives false.
  virtual bool CreateObject(IEngineDatabase* l_dbe, const String& l_TypeName) = 0;
  virtual bool Where(const TdbeSqlWhere& l_SqlWhere) const = 0;
  virtual bool Where(const String& l_Filter) const = 0;
  virtual bool Edit() = 0;
  virtual bool Abort() = 0;
  virtual bool Clone() = 0;
  // Copies the record into l_dbe, an engine of the same kind; "" for any other.
  virtual String Clone(IEngineDatabase* l_dbe, bool l_SaveID) = 0;
  virtual String Update() = 0;
  virtual String UpdateTemp() = 0;
  virtual bool Delete() = 0;
  virtual bool DelField(int32_t l_Index) = 0;
  virtual bool InsField(int32_t l_Index) = 0;

  virtual bool SetValue(const String& l_FieldName, const String& l_Value) = 0;
  virtual bool SetText(const String& l_FieldName, const String& l_Value) = 0;
  virtual bool SetFloat(const String& l_FieldName, double l_Value) = 0;
  virtual bool SetInt(const String& l_FieldName, int32_t l_Value) = 0;
  virtual bool SetBool(const String& l_FieldName, bool l_Value) = 0;
  virtual bool SetTime(const String& l_FieldName, TDateTime l_Value) = 0;
  virtual bool SetDate(const String& l_FieldName, TDateTime l_Value) = 0;
  virtual bool SetDateTime(const String& l_FieldName, TDateTime l_Value) = 0;
  virtual bool SetFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags) = 0;

  virtual String GetSortValue(const String& l_FeldName, const String& l_Default) const = 0;
  virtual String GetText(const String& l_FeldName, const String& l_Default) const = 0;
  // l_AsUTC matters only to engines that keep date-times as numbers.
  virtual String GetRawText(const String& l_FeldName, const String& l_Default, bool l_AsUTC) const = 0;
  virtual double GetFloat(const String& l_FeldName, double l_Default) const = 0;
  virtual double GetAnsiFloat(const String& l_FeldName, double l_Default) const = 0;
  // Engines that read 32-bit integers take the default's low 32 bits and widen their result.
  virtual int64_t GetInt(const String& l_FeldName, int64_t l_Default) const = 0;
  virtual bool GetBool(const String& l_FeldName, bool l_Default) const = 0;
  virtual TDateTime GetTime(const String& l_FeldName, TDateTime l_Default) const = 0;
  virtual TDateTime GetDate(const String& l_FeldName, TDateTime l_Default) const = 0;
  virtual TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default) const = 0;
  virtual bool GetFile(const String& l_FeldName, const String& l_Default) const = 0;
  virtual String GetDumpField(const String& l_FeldName, const String& l_Default) const = 0;
  virtual int32_t GetType(const String& l_FeldName) const = 0;
  virtual String GetObjectID() const = 0;
  virtual String SetObjectID(const String& l_ObjectID) = 0;
  virtual int32_t GetEditMode() const = 0;
  virtual String GetObjectType() const = 0;
  virtual TdbeTableDef* GetTableDef() const = 0;
  virtual String ChangeAttributes(const String& l_string) const = 0;

  // A time of day in minutes. Engines that keep it in UTC convert; the others store the number.
  virtual int32_t GetIntTime(const String& l_FeldName, int32_t l_Default) const {
    return static_cast<int32_t>(GetInt(l_FeldName, l_Default));
  }
  virtual bool SetIntTime(const String& l_FieldName, const String& l_DateFieldForOverflow, int32_t l_Value) {
    (void)l_DateFieldForOverflow;
    return SetInt(l_FieldName, l_Value);
  }
};

// A scan result of an engine. It owns its current object and the copies it has given up.
class IEngineList {
 public:
  virtual ~IEngineList() = default;

  virtual bool ScanAll(int32_t l_MaxObjects) = 0;
  // True when the last ScanAll could not read what it was asked for (a statement or a transfer
  // that failed or was cut short). Engines whose ScanAll answers False by design answer False.
  virtual bool ScanFailed() const { return false; }
  virtual bool MoveFirst() = 0;
  virtual bool MoveNext() = 0;
  virtual bool MovePrevious() = 0;
  virtual bool MoveLast() = 0;
  virtual int32_t Count() const = 0;
  virtual bool AddObject(const String& l_ObjectID) = 0;
  virtual int64_t DataSize() const = 0;
  // The current object, owned by the list and valid until the next move; nullptr when none.
  virtual IEngineObject* ItemObject() = 0;
  // The list stops treating the current object as its current one; the object stays alive (and
  // readable through a pointer taken before) until the list is destroyed.
  virtual void ItemObjectFree() = 0;
  // A copy of the current object that the caller owns; nullptr when there is none.
  virtual std::unique_ptr<IEngineObject> ItemObjectCopy() = 0;
};

// The link of a database that lives on another server of this kind (the cloud kind): the folder
// store's remote back end sends its commands through it.
class IRemoteLink {
 public:
  virtual ~IRemoteLink() = default;
  // A new command document: COMMAND with "command", active.
  virtual std::unique_ptr<TXML> NewCommand(const String& l_Command) = 0;
  // Writes "dbconnection" (the session) onto COMMAND.
  virtual void StampSession(TXML& l_Command) = 0;
  // Sends the command, never queued, with failover and re-login; true with the reply in l_Xml.
  virtual bool Transmit(std::unique_ptr<TXML>& l_Xml) = 0;
  // The current host's base URL.
  virtual String Host() = 0;
};

// One open database of an engine.
// The duty to sync handed out with an engine's write lock (IEngineDatabase::HoldWrites).
class IWriteDuty {
 public:
  virtual ~IWriteDuty() = default;
  // Gives the write lock back; the duty to sync stays.
  virtual void Release() {}
  // Release, then makes every write made under the lock durable: true when it is. False when a
  // sync failed: those writes are not answered as written, nor any later one until the database
  // is opened again.
  virtual bool Sync() { return true; }
};

class IEngineDatabase {
 public:
  virtual ~IEngineDatabase() = default;

  virtual bool CloseDB() = 0;
  virtual bool DBIsOpen() = 0;
  virtual bool CheckDBOpen() = 0;
  virtual bool CheckDBClose() = 0;
  virtual bool TransBegin() = 0;
  virtual bool TransEnd(bool l_Update) = 0;
  // Ends the outermost level as TransEnd does and says what the transaction came to: written only
  // when l_Update and the commit succeeded; an undo that failed leaves its changes unknown. Kinds
  // without transactions and a chained kind, which learns it from the other server, answer their own.
  virtual TTransactionOutcome TransFinish(bool l_Update) {
    const bool ended = TransEnd(l_Update);
    if (l_Update) return ended ? TTransactionOutcome::kWritten : TTransactionOutcome::kNotWritten;
    return ended ? TTransactionOutcome::kNotWritten : TTransactionOutcome::kUnknown;
  }
  // False for kinds without transactions (each change stands alone): giving a transaction back
  // undoes nothing of it.
  virtual bool RollsBack() { return true; }
  // Holds the engine's write lock across several writes (a batch, a turn of grouped writes) with
  // the duty to make them durable: the writes made meanwhile leave their sync to the duty, which
  // syncs once for all of them when given back. Engines without such a lock hand out a duty that
  // holds nothing and whose writes synced themselves.
  virtual std::unique_ptr<IWriteDuty> HoldWrites() { return std::make_unique<IWriteDuty>(); }
  virtual String GetFileName() = 0;
  // The engine's own table definitions (not a copy); never null.
  virtual TdbeTableDefs* TableDefs() = 0;
  // A database whose structure lives on the other side (another server, a web script's database
  // server) keeps a copy of it (model/followed_structure.h); ReloadStructure reads it from there
  // again, true when read. The caller holds the database exclusively. Local kinds keep their own.
  virtual bool FollowsOtherSide() { return false; }
  virtual bool ReloadStructure() { return false; }
  virtual String GetProtectionString() = 0;
  virtual int32_t LockFileOpen() = 0;
  virtual int32_t LockFileClose() = 0;
  virtual int32_t LockFileOpenAdmin() = 0;
  virtual int32_t LockFileCloseAdmin() = 0;

  // Schema. The definition handed to AddTableDef stays the caller's.
  virtual bool AddTableDef(const TdbeTableDef& l_TableDef) = 0;
  virtual TdbeTableDef* GetTableDef(const String& l_TableName) = 0;
  virtual bool TableRename(const String& l_TableName, const String& l_NewName) = 0;
  virtual bool TableDelete(const String& l_TableName) = 0;
  virtual bool TableZip(const String& l_TableName) = 0;
  virtual bool TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef) = 0;
  virtual bool IndexAdd(const String& l_IndexName, const String& l_TableName, const String& l_Fields,
                        const String& l_Order, bool l_UniqueValues) {
    (void)l_IndexName, (void)l_TableName, (void)l_Fields, (void)l_Order, (void)l_UniqueValues;
    return false;
  }
  virtual bool IndexDelete(const String& l_IndexName) {
    (void)l_IndexName;
    return false;
  }
  // Each engine takes of the type values what it uses.
  virtual bool FieldRename(const String& l_TableName, const String& l_OldName, const String& l_NewName,
                           int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags) = 0;
  virtual bool FieldCrypted(const String& l_TableName, const String& l_FieldName, bool l_State) = 0;
  virtual bool FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State) = 0;
  virtual bool FieldDelete(const String& l_TableName, const String& l_FieldName) = 0;
  virtual bool FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index,
                           int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags) = 0;
  virtual bool FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                           int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags) = 0;
  virtual void HistorySkipField(const String& l_FieldName) { (void)l_FieldName; }

  // The database's parameters.
  virtual bool SetText(const String& l_FeldName, const String& l_Value) = 0;
  virtual bool SetFloat(const String& l_FeldName, double l_Value) = 0;
  virtual bool SetInt(const String& l_FeldName, int32_t l_Value) = 0;
  virtual bool SetBool(const String& l_FeldName, bool l_Value) = 0;
  virtual bool SetTime(const String& l_FeldName, TDateTime l_Value) = 0;
  virtual bool SetDate(const String& l_FeldName, TDateTime l_Value) = 0;
  virtual bool SetDateTime(const String& l_FeldName, TDateTime l_Value) = 0;
  virtual String GetText(const String& l_FeldName, const String& l_Default) = 0;
  // The value as "getvalue" answers it; nullopt when it could not be read at all (a database on
  // another server that cannot be asked). Kinds that read their own files answer GetText.
  virtual std::optional<String> ReadValue(const String& l_FeldName, const String& l_Default) {
    return GetText(l_FeldName, l_Default);
  }
  virtual double GetFloat(const String& l_FeldName, double l_Default) = 0;
  virtual double GetAnsiFloat(const String& l_FeldName, double l_Default) = 0;
  virtual int32_t GetInt(const String& l_FeldName, int32_t l_Default) = 0;
  virtual bool GetBool(const String& l_FeldName, bool l_Default) = 0;
  virtual TDateTime GetTime(const String& l_FeldName, TDateTime l_Default) = 0;
  virtual TDateTime GetDate(const String& l_FeldName, TDateTime l_Default) = 0;
  virtual TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default) = 0;
  virtual bool ParDelete(const String& l_FeldName) = 0;
  virtual int32_t GetParType(const String& l_FeldName) = 0;

  virtual String WhereConcat(const String& l_par1, const String& l_par2, const String& l_par3,
                             const String& l_par4) = 0;
  // l_Values arrives empty.
  virtual bool RunSQL(const String& l_Sql, String& l_Values) {
    (void)l_Sql, (void)l_Values;
    return false;
  }

  // Objects. Lookups give nullptr when nothing is found; l_Types may be empty.
  virtual int32_t ObjectCount(const String& l_Types, const String& l_Where) = 0;
  virtual std::unique_ptr<IEngineObject> GetObjectByID(const String& l_ID, const String& l_Types) = 0;
  virtual std::unique_ptr<IEngineObject> GetObjectByFilter(const String& l_Types, const String& l_Filter) = 0;
  virtual std::unique_ptr<IEngineObject> CreateObject(const String& l_TypeName) = 0;
  virtual String GetObjectType(const String& l_ID) = 0;
  virtual bool ObjectExists(const String& l_ID) = 0;
  virtual bool ObjectDelete(const String& l_ID) = 0;
  virtual bool ObjectsDelete(const String& l_Types, const String& l_Where) = 0;
  virtual std::unique_ptr<IEngineList> CreateList(const String& l_Types, const String& l_Where,
                                                  const String& l_Order, const String& l_ObjectIDs,
                                                  const String& l_Fields, const TdbeGeo* l_geo) = 0;

  // Files stored inside the database; engines without them answer as below.
  virtual String FileAdd(const String& l_FileName, uint16_t l_Flags) {
    (void)l_FileName, (void)l_Flags;
    return String();
  }
  virtual int32_t FileRestore(int64_t l_FilePos, int64_t l_FileLen, int64_t l_Attr, TDateTime l_DateTime,
                              const String& l_FileName) {
    (void)l_FilePos, (void)l_FileLen, (void)l_Attr, (void)l_DateTime, (void)l_FileName;
    return 1;
  }
  virtual int32_t FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite,
                              String& l_TargetFile) {
    (void)l_FileID, (void)l_Path, (void)l_Overwrite, (void)l_TargetFile;
    return 1;
  }
  virtual int32_t FileSave(const String& l_FileID, const String& l_FileName, bool l_Overwrite) {
    (void)l_FileID, (void)l_FileName, (void)l_Overwrite;
    return 1;
  }
  virtual bool FileDelete(const String& l_FileID) {
    (void)l_FileID;
    return false;
  }
  virtual bool FileReplace(const String& l_FileID, const String& l_FileName, uint16_t l_Flags) {
    (void)l_FileID, (void)l_FileName, (void)l_Flags;
    return false;
  }
  // Writes the file of a "$FILELIST" row out; 0 when the engine keeps no files of its own.
  virtual int32_t RestoreStoredFile(const TStoredFileRow& l_Row, const String& l_FileName) {
    (void)l_Row, (void)l_FileName;
    return 0;
  }

  // Operations that the front can do generically on top of scans: an engine with its own answers
  // gives them; std::nullopt asks the front for its generic version.
  virtual std::optional<String> GetRelationField(const String& l_TableName, const String& l_FieldName,
                                                 const String& l_Filter, const String& l_Default) {
    (void)l_TableName, (void)l_FieldName, (void)l_Filter, (void)l_Default;
    return std::nullopt;
  }
  virtual std::optional<TStringList> GetRelationFields(const String& l_TableName, const String& l_FieldName,
                                                       const String& l_Filter) {
    (void)l_TableName, (void)l_FieldName, (void)l_Filter;
    return std::nullopt;
  }
  virtual std::optional<int32_t> GetNextID(const String& l_TableName, const String& l_FieldName,
                                           const String& l_Filter) {
    (void)l_TableName, (void)l_FieldName, (void)l_Filter;
    return std::nullopt;
  }
  virtual std::optional<bool> RestoreWindow(TForm& l_Form, int32_t l_Default) {
    (void)l_Form, (void)l_Default;
    return std::nullopt;
  }
  virtual std::optional<bool> SaveWindow(const TForm& l_Form) {
    (void)l_Form;
    return std::nullopt;
  }

  // The identity kept in the file's own header (version and the whole 64-character ID field);
  // std::nullopt for engines that keep it as the parameters "DatabaseVersion" and "DatabaseID".
  struct TFileHeader {
    int64_t Version = 0;
    String DatabaseID;
  };
  virtual std::optional<TFileHeader> FileHeader() { return std::nullopt; }

  // The link to the server that holds the database; nullptr for local engines.
  virtual IRemoteLink* RemoteLink() { return nullptr; }
};

}  // namespace nebix::front
