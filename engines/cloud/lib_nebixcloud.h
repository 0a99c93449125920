// The cloud client engine: a database that lives on another server of this kind. It keeps no data
// of its own; every operation becomes one command document sent to that server's "/nebix.function"
// (or, for a transaction's batch, "/nebix.transaction"). TDatabaseEngine is one open remote
// database with its session, its copy of the remote schema and its transaction queue; TdbeObject is
// one remote record with its loaded and edit values; TdbeObjectList the records of one scan, read
// from the BIN object stream. The implementation is split by topic: lib_nebixcloud_transmit.cpp
// (host states, kept-alive transfers, Transmit, the transaction queue), lib_nebixcloud_database.cpp
// (opening, schema, parameters, object operations), lib_nebixcloud_objects.cpp (records) and
// lib_nebixcloud_lists.cpp (scans and the filter translation).
// Depends on foundation/ (texts, XML model, codecs, libcurl options, debug log), model/ (table
// definitions, result codes, object ids, the wire form, the where evaluator) and libcurl.
//
// Threads: one engine object is shared by every request thread that uses the database. The
// session, the current host, the transaction level and the queue are guarded by the engine's
// mutex; no lock is held across a network round trip. The host states are process-wide and have a
// mutex of their own. The table definitions are changed only by the schema operations, which the
// server orders against everything else (it holds the database's lock exclusively for them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_chain.h"
#include "foundation/stringlistex.h"
#include "model/lib_nebixpublic.h"
#include "model/query_limit.h"
#include "model/transaction_outcome.h"

namespace nebix {
class TXML;
class TXmlNode;
class TdbeSqlWhere;
}  // namespace nebix

namespace nebix::cloud {

class TDatabaseEngine;
class TdbeObject;
class TdbeObjectList;

// The engine's transmission results.
inline constexpr int32_t kTransmitReply = 0;    // a reply arrived and parsed
inline constexpr int32_t kTransmitQueued = 1;   // queued in an open transaction
inline constexpr int32_t kTransmitNotXml = -1;  // the reply was no XML document
// The transfer failed and the attempts ended. When the request had left, the other server may have
// carried it out: it is never sent again, to no host.
inline constexpr int32_t kTransmitFailed = -2;
// No host was usable (each failed within the retry pause): nothing was sent. Apart from a queued
// command, so that no write the other server never got is taken for done.
inline constexpr int32_t kTransmitNoHost = -3;

// Failover bounds: at most this many rounds per transmission, none begun after the time budget,
// and a pause between two rounds. Only a request that never left (its connection could not be
// made) goes on to the next host, unless that one is within its pause. A host whose transfer
// failed is passed over by every database of the process until the retry pause has gone by, then
// tried again.
inline constexpr int kMaxTransmitRounds = 4;
inline constexpr int64_t kTransmitBudgetMs = 60000;

// Takes one piece of a reply as it arrives; false ends the transfer.
using TReplyChunk = std::function<bool(const char* l_Data, size_t l_Size)>;
inline constexpr int64_t kRoundPauseMs = 100;
inline constexpr int64_t kDefaultHostRetryPauseMs = 30000;

// ---------------------------------------------------------------------------------------------
// Host states, process-wide. Names are compared upper-cased; an empty name does nothing.

struct TNebixHostState {
  String Name;
  int32_t State = 0;       // 1 reachable, -1 failed, 0 reset
  int64_t FailedAtMs = 0;  // the Env's steady clock when it failed
};

void MarkHostReachable(const String& l_Host);
void MarkHostFailed(const String& l_Host);
void ResetHostState(const String& l_Host);
// False for an empty name; true when absent, reachable, reset, or failed longer ago than the retry
// pause.
bool HostUsable(const String& l_Host);
// Keeps the current host when usable, else moves to the intranet host (type 1), else to the
// internet host (type 2); false when none is usable.
bool SelectHost(String& l_Host, int32_t& l_HostType, const String& l_Intranet, const String& l_Internet);
// The state of a host (0 when absent); for tests.
int32_t HostStateOf(const String& l_Host);
// Forgets every host state (tests, and a fresh start).
void ClearHostStates();
// The pause after which a failed host is tried again.
void SetHostRetryPause(std::chrono::milliseconds l_Pause);

// The part of a path after its last delimiter.
String FileNamePart(const String& l_Path);

// The three process-wide callback slots; nothing in the system fills them.
using TTransmitHook = std::function<void()>;
using TTransmitRetryHook = std::function<bool()>;  // true: stop trying
void SetTransmitHooks(TTransmitHook l_Begin, TTransmitHook l_End, TTransmitRetryHook l_Retry);

// ---------------------------------------------------------------------------------------------
// Unit routines called by the engine front by kind.

// Creating a database on another server is not offered: 2.
int32_t CreateDatabase();
// Makes the engine when l_dbe is null; a file name holding "|" names the certificate file after
// it. 0 when open, else -1031 or the server's refusal code.
int32_t OpenDatabase(const String& l_FileName, const String& l_CertFile, const String& l_User,
                     const String& l_Password, const String& l_Host, const String& l_AuxData,
                     std::unique_ptr<TDatabaseEngine>& l_dbe);

// A typed value of a record: one entry per field in the loaded and in the edit array. The binary
// family keeps its value in DataBin.
struct TData {
  String ObjectType;
  int32_t FieldList = 0;
  String DataStr;
  String DataBin;
  int64_t DataInt = 0;
  double DataFloat = 0;
  bool HasFile = false;
  bool HasData = false;
  // A text its field's type does not read, set for an update: sent on as written, so the other
  // server takes or refuses it as it would from its own client.
  bool Refused = false;
  String RefusedText;
};

// ---------------------------------------------------------------------------------------------
// The database.

class TDatabaseEngine {
 public:
  TDatabaseEngine();
  virtual ~TDatabaseEngine();
  TDatabaseEngine(const TDatabaseEngine&) = delete;
  TDatabaseEngine& operator=(const TDatabaseEngine&) = delete;

  // ---- transmission ----
  // l_Xml is a command document (owned by Transmit from the call on) or null with l_XmlTransaction
  // the batch text. 0 with the reply in l_Xml; 1 queued; -1 no XML; -2 failed; -3 no usable host.
  // l_Left, when given, is set when the request left for a host (it may have run there).
  int32_t Transmit(std::unique_ptr<TXML>& l_Xml, bool l_Transaction, const String& l_XmlTransaction,
                   bool* l_Left = nullptr);
  bool TransBegin();
  // TransFinish, true only when written (an end that sends nothing is true).
  bool TransEnd(bool l_Update);
  // Closes a level; the outermost one with l_Update sends the queue as one batch. What the
  // transaction came to: written only when the other server answered that it wrote it, unknown when
  // the batch left and no answer that says so came.
  TTransactionOutcome TransFinish(bool l_Update);
  int32_t TransLevel() const;
  // A new command document: COMMAND with "command", active.
  std::unique_ptr<TXML> NewCommand(const String& l_Command) const;
  // Writes "dbconnection" (the session) onto COMMAND.
  void StampSession(TXML& l_Xml) const;
  // The current host's base URL and session (for the folder store and tests).
  String Host() const;
  String Session() const;
  // A local date-time of this process as the other server reads it: "updateobject" carries
  // date-times in the receiving server's local time. Unchanged while that server's UTC offset is
  // unknown or equals ours.
  TDateTime ToServerLocal(TDateTime l_Local) const;
  // The other server's UTC offset in minutes as its database list showed it at opening.
  bool ServerUtcOffset(int32_t& l_Minutes) const;
  // A GET of "<host>/nebix.function?$xml=" + the command (percent-encoded), its body handed to
  // l_Chunk piece by piece as it arrives; false when the download failed or l_Chunk refused a
  // piece. Not queued, no failover, no re-login. Bounded in time as every request to the other
  // server, and ended once the client of the calling thread's request has gone.
  bool FetchCommand(std::unique_ptr<TXML> l_Xml, const TReplyChunk& l_Chunk);
  // The URL of that GET (for downloads into a file).
  String CommandUrl(std::unique_ptr<TXML> l_Xml) const;
  // Sends one harmless command through Transmit, which logs in again when the server forgot the
  // session and moves to another host when this one fails; true when the server then knows it.
  bool Revive();

  // ---- opening and session ----
  int32_t OpenDB(const String& l_FileName, const String& l_CertFile, const String& l_User,
                 const String& l_Password, const String& l_Host, const String& l_AuxData);
  bool CloseDB();
  bool DBIsOpen() const;
  bool CheckDBOpen() { return true; }
  bool CheckDBClose() { return true; }
  int32_t LockFileOpen() { return 0; }
  int32_t LockFileClose() { return 0; }
  int32_t LockFileOpenAdmin() { return 0; }
  int32_t LockFileCloseAdmin() { return 0; }
  bool LockServerDatabaseOpen() { return true; }
  bool LockServerDatabaseClose() { return true; }
  bool LockServerObjectOpen(const String&) { return true; }
  bool LockServerObjectClose(const String&) { return true; }
  String GetFileName() const { return dbFileName; }
  String GetProtectionString() const { return String(); }

  // ---- schema ----
  bool AddTableDef(const TdbeTableDef& l_TableDef);
  TdbeTableDef* GetTableDef(const String& l_TableName);
  bool TableRename(const String& l_TableName, const String& l_NewName);
  bool TableDelete(const String& l_TableName);
  bool TableZip(const String& l_TableName);
  bool TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef);
  // Adds the other server's definition of a table it just made to the copy; null when it cannot
  // be had (the caller then adds its own form).
  TdbeTableDef* AdoptServerTableDef(const String& l_TableName);
  // Reads the other server's tables and fields again into the copy (model/followed_structure.h);
  // false when that server could not be asked. The caller holds the database exclusively.
  bool ReloadStructure();
  bool IndexAdd(const String& l_IndexName, const String& l_TableName, const String& l_Fields,
                const String& l_Order, bool l_UniqueValues);
  bool IndexDelete(const String& l_IndexName);
  // l_Index counts from 1; 0 appends.
  bool FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index, int32_t l_FieldType,
                   int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  bool FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                   int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags);
  bool FieldRename(const String&, const String&, const String&) { return false; }
  bool FieldCrypted(const String&, const String&, bool) { return false; }
  bool FieldCompressed(const String&, const String&, bool) { return false; }
  bool FieldDelete(const String&, const String&) { return false; }

  // ---- parameters ----
  bool Set_(const String& l_FeldName, const String& l_Value);
  bool SetText(const String& l_FeldName, const String& l_Value) { return Set_(l_FeldName, l_Value); }
  bool SetFloat(const String& l_FeldName, double l_Value);
  bool SetInt(const String& l_FeldName, int32_t l_Value);
  bool SetBool(const String& l_FeldName, bool l_Value);
  bool SetTime(const String& l_FeldName, TDateTime l_Value);
  bool SetDate(const String& l_FeldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FeldName, TDateTime l_Value);
  String Get_(const String& l_FeldName, const String& l_Default);
  // "getvalue" as the command answers it: the other server's value (its default when the value is
  // not set); nullopt when that server could not be asked or answered no value.
  std::optional<String> ReadValue(const String& l_FeldName, const String& l_Default);
  String GetText(const String& l_FeldName, const String& l_Default) { return Get_(l_FeldName, l_Default); }
  double GetFloat(const String& l_FeldName, double l_Default);
  double GetAnsiFloat(const String& l_FeldName, double l_Default) { return GetFloat(l_FeldName, l_Default); }
  int32_t GetInt(const String& l_FeldName, int32_t l_Default);
  bool GetBool(const String& l_FeldName, bool l_Default);
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default);
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default);
  bool ParDelete(const String& l_FeldName);
  int32_t GetParType(const String& l_FeldName);

  // ---- objects and SQL ----
  String WhereConcat(const String& l_par1, const String& l_par2, const String& l_par3, const String& l_par4);
  std::unique_ptr<TdbeObject> CreateObject(const String& l_TypeName);
  bool RunSQL(const String& l_Sql, String& l_Values);
  int32_t ObjectCount(const String& l_Types, const String& l_Where);
  bool GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object, const String& l_Types);
  bool GetObjectByFilter(const String& l_Types, const String& l_Filter,
                         std::unique_ptr<TdbeObject>& l_Object);
  String GetObjectType(const String& l_ID);
  bool ObjectExists(const String& l_ID);
  bool ObjectDelete(const String& l_ID);
  bool ObjectsDelete(const String& l_Types, const String& l_Where);
  String GetRelationField(const String& l_TableName, const String& l_FieldName, const String& l_Filter,
                          const String& l_Default);
  String _sqlWhere(const String& l_Where) const;
  std::unique_ptr<TdbeObjectList> ObjectScan(const String& l_Types, const String& l_Where,
                                             const String& l_Order, int32_t l_MaxCount);
  std::unique_ptr<TdbeObjectList> GetObjects(const String& l_ObjectIDs, const String& l_Order);

  // The position of the type's definition (names compared trimmed, without case); -1 when none.
  int32_t TableIndexOf(const String& l_Type) const;

  // ---- fields (the login data; set by OpenDB) ----
  String dbUser;
  String dbPassword;
  String dbAuxData;
  String dbProtection;
  String dbFileName;
  String dbDatabase;
  String dbCertID;
  int32_t dbCertVersion = 0;
  String dbCertServerIntranet;
  String dbCertServerInternet;
  String dbFilesPath;
  bool dbFilesReadOnly = false;
  TdbeTableDefs TableDefs;

 private:
  friend class TdbeObject;
  friend class TdbeObjectList;

  // One command that is never queued: the reply's RESULT "value" (0 when missing) in l_Value and
  // the reply in l_Reply; false when no reply arrived.
  bool Ask(std::unique_ptr<TXML> l_Xml, int64_t& l_Value, std::unique_ptr<TXML>& l_Reply,
           bool l_Queueable = false, bool* l_Queued = nullptr);
  // A queueable command: true when the server answered 0, or when it went into the queue of the
  // open transaction (l_Queued then set), whose batch carries it.
  bool Run(std::unique_ptr<TXML> l_Xml, bool l_Queueable, bool* l_Queued = nullptr);
  // Sends "getvalue"; false when no reply arrived.
  bool AskValue(const String& l_FeldName, const String& l_Default, std::unique_ptr<TXML>& l_Reply);
  // The other server's table definitions as "gettablestructure" answers them; false without them.
  bool ReadServerTableDefs(TdbeTableDefs& l_Defs);
  // The login document (without "aux-" attributes).
  std::unique_ptr<TXML> LoginDocument() const;
  // Posts the text to the host's path; 0, -1 or -2 as Transmit's transfer, with what went wrong in
  // l_Cause when the host failed (no reply, or one that is no reply of this kind of server).
  // l_Sent is false only when the request never began to leave (the connection could not be made).
  // With l_Once the request leaves once at most (a change: never sent again by libcurl itself).
  int32_t Post(const String& l_Host, const char* l_Path, const std::string& l_Body,
               std::unique_ptr<TXML>& l_Reply, std::string& l_Cause, bool& l_Sent, bool l_Once);
  bool Relogin(const std::string& l_SentText, std::string& l_Patched);
  // Logs in again unless another thread did since l_Used was sent (or, with l_Used empty, a
  // session is there); the session now current in l_Session. False when the login failed.
  bool LogInAgain(const String& l_Used, String& l_Session);
  // Learns the other server's UTC offset from the local and UTC times of its database list.
  void LearnServerUtcOffset();

  mutable std::mutex mutex_;
  String dbHost;                     // guarded by mutex_
  int32_t dbHostType = 0;            // guarded by mutex_
  bool serverOffsetKnown_ = false;   // guarded by mutex_
  int32_t serverOffsetMinutes_ = 0;  // guarded by mutex_
  String dbConnection;               // guarded by mutex_
  int32_t dbTransaction = 0;         // guarded by mutex_
  TStringList dbTransactionList;     // guarded by mutex_
  TStringList dbTransactionSessions;  // guarded by mutex_; the session each queued line carries
  std::mutex loginMutex_;            // one re-login at a time
  // The time bound of one request to the other server, taken when the database opens.
  std::atomic<int64_t> dbTimeLimitMs{kDefaultMaxChainRequestSeconds * 1000};
};

// ---------------------------------------------------------------------------------------------
// One remote record.

class TdbeObject {
 public:
  TdbeObject();
  virtual ~TdbeObject();

  bool GetObject(TDatabaseEngine*, const String&) { return false; }
  bool CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName);
  // One object element of a reply (attributes named by the lower-cased field names; date-times in
  // UTC).
  bool SetDataXml(const TXmlNode& l_Dataset);
  // The name/value pairs of one object of a BIN stream, from l_Position on; l_Position ends after
  // the object's closing 0. False (position unchanged) without a table; false when the bytes end
  // before the closing 0 (what was read is kept).
  bool SetDataBytes(const std::string& l_Bytes, size_t& l_Position);
  bool Edit();
  bool Abort();
  String Update();
  String UpdateTemp();
  bool Delete();
  bool Clone();
  String Clone(TDatabaseEngine* l_dbe, bool l_SaveID);
  bool DelField(int32_t l_Index);
  bool InsField(int32_t l_Index);
  bool Where(const TdbeSqlWhere& l_SqlWhere) const;
  bool Where(const String& l_Filter) const;
  TStringListEx* Childs() { return &Child; }
  TStringListEx* Parents() { return &Parent; }
  String GetObjectID() const { return ObjectID; }
  String SetObjectID(const String& l_ObjectID);
  String GetObjectType() const;
  int32_t GetEditMode() const { return Mode; }
  TdbeTableDef* GetTableDef() const;
  TDatabaseEngine* GetDatabase() const { return dbe; }
  int32_t GetType(const String& l_FeldName) const;

  // Readers.
  String GetText(const String& l_FeldName, const String& l_Default) const;
  String GetRawText(const String& l_FeldName, const String& l_Default) const;
  // As above; with l_AsUTC a date-time is given in UTC, as the server's object replies carry it.
  String GetRawText(const String& l_FeldName, const String& l_Default, bool l_AsUTC) const;
  double GetFloat(const String& l_FeldName, double l_Default) const;
  double GetAnsiFloat(const String& l_FeldName, double l_Default) const {
    return GetFloat(l_FeldName, l_Default);
  }
  int64_t GetInt(const String& l_FeldName, int64_t l_Default) const;
  bool GetBool(const String& l_FeldName, bool l_Default) const;
  TDateTime GetTime(const String& l_FeldName, TDateTime l_Default) const;
  int32_t GetIntTime(const String& l_FeldName, int32_t l_Default) const;
  TDateTime GetDate(const String& l_FeldName, TDateTime l_Default) const;
  TDateTime GetDateTime(const String& l_FeldName, TDateTime l_Default) const;
  bool GetFile(const String&, const String&) const { return false; }
  String GetSortValue(const String& l_FeldName, const String& l_Default) const;
  String GetDumpField(const String& l_FeldName, const String& l_Default) const;
  String ChangeAttributes(const String& l_string) const;

  // Writers (edit values only).
  bool SetText(const String& l_FieldName, const String& l_Value);
  bool SetFloat(const String& l_FieldName, double l_Value);
  bool SetInt(const String& l_FieldName, int64_t l_Value);
  bool SetBool(const String& l_FieldName, bool l_Value);
  bool SetFile(const String& l_FieldName, const String& l_FileName, int32_t l_Flags);
  bool SetTime(const String& l_FieldName, TDateTime l_Value);
  bool SetDate(const String& l_FieldName, TDateTime l_Value);
  bool SetDateTime(const String& l_FieldName, TDateTime l_Value);
  bool SetIntTime(const String& l_Fieldname, const String& l_DateFieldForOverflow, int32_t l_Value);
  bool SetValue(const String& l_FieldName, const String& l_Value);

  TDatabaseEngine* dbe = nullptr;
  int32_t TableIndex = -1;
  int32_t Mode = 0;
  bool LockedOnDAS = false;
  std::vector<TData> Fields;
  std::vector<TData> Fields_;
  String ObjectID;
  TStringListEx Parent;
  TStringListEx Child;

 private:
  // The changed flag of the edit entry.
  void Recompute(int32_t l_Index);
};

// ---------------------------------------------------------------------------------------------
// The records of one scan.

class TdbeObjectList {
 public:
  TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where, const String& l_Order,
                 const String& l_ObjectIDs, const String& l_Fields, const TdbeGeo* l_geo);
  virtual ~TdbeObjectList();

  bool ScanAll(int32_t l_MaxObjects);
  // Reads a BIN stream into Objects (for ScanAll and tests); true when it was read to its end tag.
  bool ReadStream(const std::string& l_Bytes);
  // Reads the records at the start of the bytes into Objects and answers the bytes they took; with
  // l_Last false it stops before a record that is not complete yet. l_End is set at the end tag.
  size_t ReadRecords(const std::string& l_Bytes, bool l_Last, bool& l_End);
  // Fetches the BIN stream of the scan and reads it as it arrives; true when read to its end tag,
  // or when l_MaxObjects (above 0) objects have come. What the objects take once read counts
  // against the reply bound, so no stream is read on without end. On false Objects is empty and
  // l_Whole tells whether any object had come whole.
  bool FetchStream(int32_t l_MaxObjects, bool& l_Whole);
  std::unique_ptr<TdbeObject> GetObject(int32_t l_Index) const;
  std::unique_ptr<TdbeObject> ItemObjectCopy() const;
  bool MoveFirst();
  bool MoveNext();
  bool MovePrevious();
  bool MoveLast();
  int32_t Count() const { return static_cast<int32_t>(Objects.size()); }
  int32_t CountAll() const { return Count(); }
  bool AddObject(const String&) { return false; }
  int64_t DataSize() const { return 8 * static_cast<int64_t>(Objects.size()); }
  // The command ScanAll sends (tests look at it).
  std::unique_ptr<TXML> ScanCommand(int32_t l_MaxObjects) const;

  std::vector<std::unique_ptr<TdbeObject>> Objects;
  TDatabaseEngine* dbe;
  String ResultType = u"BIN";
  String Types;
  String Order;
  String sqlWhere;
  String Fields;
  String ObjectIDs;
  int32_t OrderType = 1;
  int32_t ActiveItem = 0;
  std::unique_ptr<TdbeObject> ItemObject;

 private:
  bool MoveTo(int32_t l_Item);
};

}  // namespace nebix::cloud
