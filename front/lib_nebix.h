// The engine front: the one database, record and record-list types that the rest of the system
// holds, whatever engine keeps the database. The five free procedures name a kind, decide the
// kind of a database file and create, open and defragment a database with the engine of its kind.
// TDatabaseEngine wraps the one engine object of its kind and forwards every operation to it (or
// answers as the kind's engine would when it lacks the operation); it adds the wildcard
// placeholders, the identity of a database, the folder-store tables, table updates, table export
// and generic relation, next-id and window-placement operations. TdbeObject and TdbeObjectList
// wrap an engine's record and list the same way; TdbeObject adds object references, the dump form
// that carries values between kinds, timestamps and the field history.
// A front object whose engine object is missing (closed, never opened, a kind without an engine)
// answers every operation with the neutral value: False, 0, an empty text, nullptr or the
// caller's default. Nothing here throws.
// Threads: the front takes no lock; a database is shared by the requests of every connection to
// it (the server orders writers), an object or list belongs to one request at a time.
// Depends on front/engine_interface.h and front/engine_registry.h, foundation/ and model/.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/stringlistex.h"
#include "front/engine_interface.h"
#include "front/engine_registry.h"
#include "model/lib_nebixpublic.h"

namespace nebix {
class TdbeSqlWhere;
}

namespace nebix::front {

class TDatabaseEngine;
class TdbeFolders;
struct TdbeDirOptions;
class TdbeObject;
class TdbeObjectList;

// A currency amount: the value times 10,000.
using Currency = int64_t;

// ---------------------------------------------------------------------------------------------
// Kinds; create, open and defragment by kind (lib_nebix_kinds.cpp).

// "auto", "nebix", "mysql", "nas", "sql", "nebixdbx", "cloud", "invalid" or "unknown".
String DatabaseTypeName(int32_t l_Kind);
// The kind to use: l_Kind when above 0, else the kind of the file's extension (6 for any other
// extension). Only the text before a "|" is looked at.
int32_t CheckFileType(const String& l_FileName, int32_t l_Kind);
// 0 when the database was created and got the folder-store tables; 1001 for a kind without an
// engine; -1032 when it was created but does not open; otherwise the engine's code.
int32_t CreateDatabase(const String& l_FileName, int32_t l_Kind, const String& l_User,
                       const String& l_Password, const String& l_Host, int32_t l_Option1, int32_t l_Option2);
// True with a new front database in l_Database; false with l_Database empty.
bool OpenDatabase(const String& l_FileName, std::unique_ptr<TDatabaseEngine>& l_Database, int32_t l_Kind,
                  const String& l_User, const String& l_Password, const String& l_Host, const String& l_Extra,
                  int32_t l_Option1, int32_t l_Option2, int32_t l_Option3);
// 0 on success (also for kinds that have nothing to defragment); 1001 for a kind without a
// defragmentation; otherwise the engine's code. l_Progress may be empty.
int32_t DefragDatabase(const String& l_FileName, int32_t l_Kind, const TProgressProc& l_Progress);
// The names beside the file that its database (of the kind its extension gives) keeps files under.
TNamesBeside NamesBeside(const String& l_FileName);
// True when l_FileName (a path), under one of the names beside database l_DatabaseName, holds a
// file that database's engine made (a lock file, its journal) rather than another database.
bool IsEngineFileBeside(const String& l_DatabaseName, const String& l_FileName);
// True when the file (a path) is a database: any file with a kind's extension; under any other
// extension, which opens as SQLite, a file that holds an SQLite database rather than a journal,
// WAL or shared-memory file, lock or claim file.
bool HoldsDatabase(const String& l_FileName);

// ---------------------------------------------------------------------------------------------
// Filter literals. A field reference has no escape for "]", and these write no doubled double
// quote into a text either: a value with a double quote (or a name with "]") is refused.

// l_Value in double quotes into l_Literal; false (l_Literal empty) when it holds a double quote
// or a NUL.
bool WhereTextLiteral(const String& l_Value, String& l_Literal);
// "[" l_Name "]" into l_Reference; false (empty) when the name is empty or holds "[", "]", a
// double quote or a NUL.
bool WhereFieldReference(const String& l_Name, String& l_Reference);
// "[name]=" and the quoted value for each pair, joined by " AND "; false (l_Filter empty) when a
// name or value cannot be written as a literal.
bool WhereEquals(const std::vector<std::pair<String, String>>& l_Pairs, String& l_Filter);

// A type list as the engines take it: callers separate types by "|", the engines by "/".
String EngineTypeList(const String& l_Types);

// ---------------------------------------------------------------------------------------------

// The identity of a database.
struct TdbeHeader {
  int64_t Version = 0;
  String DatabaseID;
};

// The front database.
class TDatabaseEngine {
 public:
  // No kind, no engine.
  TDatabaseEngine();
  virtual ~TDatabaseEngine();
  TDatabaseEngine(const TDatabaseEngine&) = delete;
  TDatabaseEngine& operator=(const TDatabaseEngine&) = delete;

  // Binds the engine object of the kind (OpenDatabase and tests).
  void Attach(int32_t l_Kind, std::unique_ptr<IEngineDatabase> l_Engine);
  // The engine object; nullptr when none.
  IEngineDatabase* Engine() const { return engine_.get(); }

  // ---- life (lib_nebix_database.cpp) ----
  // Closes through the engine; with l_Free the engine object is freed as well, after which the
  // front answers neutrally until its owner destroys it. The close's result.
  bool CloseDB(bool l_Free);
  // CloseDB(true).
  bool CloseAndFree();

  // ---- forwarding (lib_nebix_database.cpp) ----
  bool DBIsOpen();
  bool CheckDBOpen();
  bool CheckDBClose();
  bool TransBegin();
  bool TransEnd(bool l_Update);
  // The end of the outermost level and what the transaction came to (front/engine_interface.h).
  TTransactionOutcome TransFinish(bool l_Update);
  // Whether giving a transaction back undoes its changes (front/engine_interface.h).
  bool RollsBack();
  // The engine's write lock with the duty to sync the writes made under it (never null).
  std::unique_ptr<IWriteDuty> HoldWrites();
  String GetFileName();
  // A new folder store on this database with the options, opened at l_Path
  // (front/folders/folder_store.cpp). False, with l_Folders empty, when the path does not open.
  bool OpenDirectory(const String& l_Path, const TdbeDirOptions& l_DirOptions, bool l_CanCreate,
                     std::unique_ptr<TdbeFolders>& l_Folders);
  // The engine's own definitions (not a copy); nullptr without an engine.
  TdbeTableDefs* TableDefs();
  // Whether the structure lives on the other side, and reading it from there again
  // (front/engine_interface.h).
  bool FollowsOtherSide();
  bool ReloadStructure();
  String GetProtectionString();
  int32_t LockFileOpen();
  int32_t LockFileClose();
  int32_t LockFileOpenAdmin();
  int32_t LockFileCloseAdmin();
  // The definition stays the caller's.
  bool AddTableDef(const TdbeTableDef& l_TableDef);
  // The definition is freed afterwards, whatever the answer.
  bool AddTableDef(std::unique_ptr<TdbeTableDef> l_TableDef);
  TdbeTableDef* GetTableDef(const String& l_TableName);
  bool TableRename(const String& l_TableName, const String& l_NewName);
  bool TableRenameType(const String& l_TableName, const String& l_NewTypeName);
  bool TableDelete(const String& l_TableName);
  bool TableZip(const String& l_TableName);
  bool TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef);
  bool IndexAdd(const String& l_IndexName, const String& l_TableName, const String& l_Fields,
                const String& l_Order, bool l_UniqueValues);
  bool IndexDelete(const String& l_IndexName);
  bool FieldRename(const String& l_TableName, const String& l_OldName, const String& l_NewName,
                   int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  bool FieldCrypted(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldCompressed(const String& l_TableName, const String& l_FieldName, bool l_State);
  bool FieldDelete(const String& l_TableName, const String& l_FieldName);
  bool FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index, int32_t l_FieldType,
                   int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  bool FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                   int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  void HistorySkipField(const String& l_FieldName);

  bool SetText(const String& l_FeldName, const String& l_Value);
  bool SetFloat(const String& l_FeldName, double l_Value);
  bool SetInt(const String& l_FeldName, int32_t l_Value);
  bool SetBool(const String& l_FeldName, bool l_Value);
  bool SetTime(const String& l_FeldName, TDateTime l_Value);
  bool SetDate(const String& l_FeldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FeldName, TDateTime l_Value);
  // SetFloat of the amount; true whatever SetFloat answered.
  bool SetCurr(const String& l_FeldName, Currency l_Value);
  String GetText(const String& l_FeldName, const String& l_Default);
  // The value for "getvalue": nullopt when the engine could not read it at all (or is missing).
  std::optional<String> ReadValue(const String& l_FeldName, const String& l_Default);
  double GetFloat(const String& l_FeldName, double l_Default);
  double GetAnsiFloat(const String& l_FeldName, double l_Default);
  // The engine reads 32 bits: it gets the default's low 32 bits, its answer is sign-extended.
  int64_t GetInt(const String& l_FeldName, int64_t l_Default);
  bool GetBool(const String& l_FeldName, bool l_Default);
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default);
  Currency GetCurr(const String& l_FeldName, Currency l_Default);
  bool ParDelete(const String& l_FeldName);
  int32_t GetParType(const String& l_FeldName);

  String WhereConcat(const String& l_par1, const String& l_par2, const String& l_par3, const String& l_par4);
  // l_Values is emptied first.
  bool RunSQL(const String& l_Sql, String& l_Values);

  int32_t ObjectCount(const String& l_Types, const String& l_Where);
  // l_Object is emptied, then receives the object; an ID with "@" names its type.
  bool GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object, const String& l_Types);
  // The first object that matches the filter.
  bool GetObject(const String& l_Types, const String& l_Filter, std::unique_ptr<TdbeObject>& l_Object);
  // The two lookups under names of their own.
  bool GetObjectByID(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object, const String& l_Types) {
    return GetObject(l_ID, l_Object, l_Types);
  }
  bool GetObjectByFilter(const String& l_Types, const String& l_Filter,
                         std::unique_ptr<TdbeObject>& l_Object) {
    return GetObject(l_Types, l_Filter, l_Object);
  }
  // A new object of the type in create mode; nullptr when the engine gives none.
  std::unique_ptr<TdbeObject> CreateObject(const String& l_TypeName);
  String GetObjectType(const String& l_ID);
  bool ObjectExists(const String& l_ID, const String& l_Types);
  bool ObjectDelete(const String& l_ID);
  bool ObjectsDelete(const String& l_Types, const String& l_Where);

  String FileAdd(const String& l_FileName, uint16_t l_Flags);
  int32_t FileRestore(int64_t l_FilePos, int64_t l_FileLen, int64_t l_Attr, TDateTime l_DateTime,
                      const String& l_FileName);
  int32_t FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite, String& l_TargetFile);
  int32_t FileRestoreA(const String& l_FileID, const String& l_Path, bool l_Overwrite, String& l_TargetFile);
  int32_t FileSave(const String& l_FileID, const String& l_FileName, bool l_Overwrite);
  bool FileDelete(const String& l_FileID);
  bool FileReplace(const String& l_FileID, const String& l_FileName, uint16_t l_Flags);

  String GetRelationField(const String& l_TableName, const String& l_FieldName, const String& l_Filter,
                          const String& l_Default);
  // Sorted, without duplicates (case ignored); empty without an engine.
  TStringList GetRelationFields(const String& l_TableName, const String& l_FieldName, const String& l_Filter);
  int32_t GetNextID(const String& l_TableName, const String& l_FieldName, const String& l_Filter);
  bool RestoreWindow(TForm& l_Form, int32_t l_Default);
  bool SaveWindow(const TForm& l_Form);

  // ---- own operations (lib_nebix_database_own.cpp) ----
  String TabParTable() const;
  String WildChars() const;
  String WildSingleChar() const;
  int64_t DirFileBlockSize() const;
  // The placeholders "[%wildchars%]" and "[%wildchar%]" (any case) as the kind's wildcards; on a
  // chained database they stay, for the other server to put in its own.
  String ChangeWildChars(const String& l_Filter) const;
  // A where clause as the engine takes it (the placeholders changed; empty for a blank clause)
  // into l_Engine, once the one reading every kind shares (WhereReadable) took it; false, with
  // l_Engine empty, when it refused the clause: then no engine gets it.
  bool EngineWhere(const String& l_Where, String& l_Engine) const;
  String GetDirectory();
  String GetDatabaseID();
  TdbeHeader Header();

  // Scans; each list is scanned already. l_PrevScan is not used. Never nullptr.
  std::unique_ptr<TdbeObjectList> ObjectScan(const String& l_Types, const String& l_Where, bool l_PrevScan,
                                             const String& l_Fields, const TdbeGeo* l_geo);
  std::unique_ptr<TdbeObjectList> ObjectScan(const String& l_Types, const String& l_Where, bool l_PrevScan,
                                             int64_t l_MaxCount, const String& l_Fields,
                                             const TdbeGeo* l_geo);
  std::unique_ptr<TdbeObjectList> ObjectScan(const String& l_Types, const String& l_Where,
                                             const String& l_Order, const String& l_Fields,
                                             const TdbeGeo* l_geo);
  std::unique_ptr<TdbeObjectList> ObjectScan(const String& l_Types, const String& l_Where,
                                             const String& l_Order, int64_t l_MaxCount,
                                             const String& l_Fields, const TdbeGeo* l_geo);
  std::unique_ptr<TdbeObjectList> GetObjects(const String& l_ObjectIDs, const String& l_Order,
                                             const String& l_Fields);
  bool ObjectExistsEx(const String& l_Types, const String& l_Where);

  // Makes the stored table match the definition (adds the table, inserts or renames fields,
  // deletes fields it lacks except the key). Always false.
  bool TableUpdate(const TdbeTableDef& l_TableDef);
  // Always false.
  bool TableCreateFrom(const String& l_FileName, int32_t l_TableFormat, const String& l_TableName,
                       const String& l_TypeName);
  // Creates the missing folder-store tables "$FILELIST", "$FILEDATA", "$DIRLIST", "$CHECKOUT".
  // Always false.
  bool DirCheckFileSystemTables();
  // As DirCheckFileSystemTables; true when every folder-store table is there afterwards with every
  // field the store needs.
  bool DirMakeFileSystemTables();
  // Writes the stored file of a "$FILELIST" row to l_FileName; the engine's code, 0 for kinds
  // without stored files.
  int32_t osFileRestore(TdbeObject* l_Object, const String& l_FileName);

  // The generic versions for engines without their own.
  String GetRelationField_(const String& l_TableName, const String& l_FieldName, const String& l_Filter,
                           const String& l_Default);
  TStringList GetRelationFields_(const String& l_TableName, const String& l_FieldName,
                                 const String& l_Filter);
  int32_t GetNextID_(const String& l_TableName, const String& l_FieldName, const String& l_Filter);
  bool RestoreWindow_(TForm& l_Form, int32_t l_Default);
  bool SaveWindow_(const TForm& l_Form);

  // ---- table export (lib_nebix_export.cpp) ----
  // Formats: -1 by the target's extension, 2 nothing, 3 ";" CSV, 4 nothing (operator notice),
  // 5 tab-separated text to the clipboard, 7 a new database with the table, 8 ";" dump values.
  // False when the table is unknown, the target database cannot be made or the file cannot be
  // written.
  bool TableExport(const String& l_TableName, const String& l_FileName, int32_t l_TableFormat);
  bool TableExport_(const String& l_TableName, const String& l_FileName, int32_t l_TableFormat);

  int32_t dbtype = 0;

 private:
  const TEngineKind* Kind() const { return FindEngineKind(dbtype); }
  // A debug-log entry "file|part|part..." under l_Tag, built only when a back end listens.
  void Trace(const char16_t* l_Tag, std::initializer_list<StringView> l_Parts);

  std::unique_ptr<IEngineDatabase> engine_;
};

// ---------------------------------------------------------------------------------------------

// The front record: one engine record of its database's kind.
class TdbeObject {
 public:
  TdbeObject();
  virtual ~TdbeObject();
  TdbeObject(const TdbeObject&) = delete;
  TdbeObject& operator=(const TdbeObject&) = delete;

  // Binds the wrapper to a database and an engine record, which it borrows (DestroyChilds
  // false) or owns (DestroyChilds true). A record owned before is freed first.
  void Bind(TDatabaseEngine* l_dbe, int32_t l_Kind, IEngineObject* l_Inner);
  void Bind(TDatabaseEngine* l_dbe, int32_t l_Kind, std::unique_ptr<IEngineObject> l_Inner);
  // The engine record; nullptr when none.
  IEngineObject* Inner() const { return inner_; }

  // ---- accessors (lib_nebix_object.cpp) ----
  TDatabaseEngine* dbe() const { return nebixdbe; }
  TDatabaseEngine* GetDatabase() const;
  int32_t TableIndex() const;
  int32_t Mode() const;
  bool LockedOnDAS() const;
  TStringListEx* Parent() const;
  TStringListEx* Child() const;

  // ---- forwarding (lib_nebix_object.cpp) ----
  TStringListEx* Childs() const;
  TStringListEx* Parents() const;
  bool Where(const TdbeSqlWhere& l_SqlWhere) const;
  // The placeholders become the kind's wildcards first.
  bool Where(const String& l_Filter) const;
  bool Edit();
  bool Abort();
  bool Clone();
  String Update();
  String UpdateTemp();
  bool Delete();
  bool DelField(int32_t l_Index);
  bool InsField(int32_t l_Index);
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
  // "" without an engine record, whatever the default.
  String GetText(const String& l_FeldName, const String& l_Default) const;
  String GetRawText(const String& l_FeldName, const String& l_Default, bool l_AsUTC) const;
  double GetFloat(const String& l_FeldName, double l_Default) const;
  double GetAnsiFloat(const String& l_FeldName, double l_Default) const;
  int64_t GetInt(const String& l_FeldName, int64_t l_Default) const;
  bool GetBool(const String& l_FeldName, bool l_Default) const;
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default) const;
  bool GetFile(const String& l_FeldName, const String& l_Default) const;
  // The default without an engine record.
  String GetDumpField(const String& l_FeldName, const String& l_Default) const;
  int32_t GetType(const String& l_FeldName) const;
  String GetObjectID() const;
  String SetObjectID(const String& l_ObjectID);
  int32_t GetEditMode() const;
  String GetObjectType() const;
  TdbeTableDef* GetTableDef() const;
  String ChangeAttributes(const String& l_string) const;

  // ---- own operations (lib_nebix_object.cpp) ----
  // Makes the present engine record a new object of the type in l_dbe (same kind).
  bool CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName);
  // Update, and the reference "ID@type" of the stored object; "" when Update failed.
  String UpdateEx();
  // "ID@type"; "" without an engine record.
  String GetObjectIDEx() const;
  String GetDateStr(const String& l_FeldName, const String& l_Default) const;
  String GetDateTimeStr(const String& l_FeldName, const String& l_Default) const;
  Currency GetCurr(const String& l_FeldName, Currency l_Default) const;
  bool SetCurr(const String& l_FieldName, Currency l_Value);
  int32_t GetIntTime(const String& l_FeldName, int32_t l_Default) const;
  bool SetIntTime(const String& l_Fieldname, const String& l_DateFieldForOverflow, int32_t l_Value);

  // ---- clone, dumps, timestamps, history (lib_nebix_object_dump.cpp) ----
  // Copies the object into l_dbe; the new object's ID, "" on failure. The same kind copies
  // through the engine, another kind through the dump form.
  String Clone(TDatabaseEngine* l_dbe, bool l_SaveID);
  // The copy through the dump form, field by field (binary and file values arrive empty).
  String CloneThroughDump(TDatabaseEngine* l_dbe, bool l_SaveID);
  bool SetDumpField(const String& l_FieldName, const String& l_Value);
  String AsText(bool l_ExportObjectID, bool l_OnlyFilledFields) const;
  String GetDumpText(bool l_OnlyFilledFields) const;
  bool SetDumpText(const String& l_Data);
  TdbeTimestamp GetTimestamp(const String& l_FeldName) const;
  bool SetTimestamp(const String& l_Fieldname, TDateTime l_Value);
  bool SetTimestamp(const String& l_Fieldname, int32_t l_Date);
  bool SetTimestamp(const String& l_Fieldname, int32_t l_Date, int32_t l_IntTime);
  bool AddFieldHistory(const String& l_FieldName, const String& l_FieldAge);

  int32_t dbType = 0;
  TDatabaseEngine* nebixdbe = nullptr;  // never owned
  bool DestroyChilds = true;
  int32_t dbHandle = -99;

 private:
  void ReleaseInner();

  IEngineObject* inner_ = nullptr;  // owned when DestroyChilds
};

// ---------------------------------------------------------------------------------------------

// The front list: the scan result of an engine, walked through one shared item wrapper.
class TdbeObjectList {
 public:
  // Makes the engine list of the database's kind (not scanned), unless the where clause cannot be
  // read (TDatabaseEngine::EngineWhere). "|" in l_Types becomes "/". l_dbe and l_geo may be null.
  TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where, const String& l_Order,
                 const String& l_ObjectIDs, const String& l_Fields, const TdbeGeo* l_geo);
  virtual ~TdbeObjectList();
  TdbeObjectList(const TdbeObjectList&) = delete;
  TdbeObjectList& operator=(const TdbeObjectList&) = delete;

  // False without scanning when the where clause could not be read.
  bool ScanAll(int32_t l_MaxObjects);
  // True when the where clause could not be read (no engine list was made), or the last ScanAll
  // failed in an engine that reports it (IEngineList::ScanFailed).
  bool ScanFailed() const;
  // The shared wrapper pointed at the current object; the same wrapper on every call, valid until
  // the next move; never free it. nullptr without an engine list.
  TdbeObject* ItemObject();
  bool ItemObjectFree();
  // An independent copy of the current object, owned by the caller; nullptr when none.
  std::unique_ptr<TdbeObject> ItemObjectCopy();
  bool MoveFirst();
  bool MoveNext();
  bool MovePrevious();
  bool MoveLast();
  int32_t Count() const;
  bool AddObject(const String& l_ObjectID);
  int64_t DataSize() const;

  int32_t dbType = 0;
  TDatabaseEngine* dbe = nullptr;  // never owned
  std::unique_ptr<TdbeObject> ItemObject_;

 private:
  std::unique_ptr<IEngineList> list_;
  bool unreadable_ = false;  // the where clause could not be read
};

}  // namespace nebix::front
