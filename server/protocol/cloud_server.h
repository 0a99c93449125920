// server/protocol/ — the protocol server. Owns the dispatcher, the command table, the command
// handlers (one file per group: database_commands, schema_commands, objects, update) and the
// bookkeeping of transaction owners. May call server/registry/, server/pages/ (page events, as its
// hook), the engine front, model/ (the wire form) and below; never server/control/.
//
// The cloud server: the server end of the cloud command protocol. Its request hook answers
// "nebix.function" (one command document) and "nebix.transaction" (a batch of them); the dispatcher
// reads the COMMAND element, maps the client's connection id to an open connection, holds the
// connection's database for the command and calls the command's handler from the command table.
// The server owns the four controllers of server/registry/controllers.h and the per-device addresses
// (a bounded list: a client chooses the device texts).
// Depends on server/registry/controllers.h (controllers), server/pages/pager.h (page events and the
// page server), foundation/ (XML model, strings, paths, ids) and the engine front.
//
// Life: the control window makes one TNebixServer, calls Initialize with the cloud folder,
// registers HttpHookFunction() as the last hook of the page server before it starts listening, and
// frees the server after the page server stopped listening.
//
// Threads: HttpHook and every handler run on the page server's worker threads, many at once. The
// dispatcher holds the connection's TDatabase for the whole command and its Lock shared (reading
// commands) or exclusively (writing and schema commands); a batch holds the Locks of all its
// databases exclusively, taken in handle order. Lock order: TDatabase::Lock (several: ascending
// handle) > registry mutex > stored_ips_mutex_. Only handlers of access kNone may take a
// TDatabase::Lock themselves (and never inside a batch that holds it).
//
// Adding a command: write the handler as a method of TNebixServer (declared below, one per command
// word) in a file of its own, then put the method into the command's row of the command table in
// server/protocol/command_table.cpp. A row without handler answers as an unknown command word.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "foundation/lib_base.h"
#include "foundation/lib_xml.h"
#include "model/transaction_outcome.h"
#include "model/wire_form.h"
#include "server/pages/pager.h"
#include "server/registry/controllers.h"

namespace nebix {

class TNebixServer;

// The message of the -999 reply, followed by the command word.
inline constexpr char16_t kCriticalErrorMessage[] = u"Auf dem Server ist ein kritischer Fehler aufgetreten: ";
// The most devices whose address the server keeps; a new device beyond them drops the one stored
// longest ago.
inline constexpr size_t kStoredIPsMax = 1024;
// How long a write waits while another connection's transaction is open on its database.
inline constexpr std::chrono::milliseconds kTransactionTurnWait{30000};

// How a command uses its connection's database; the dispatcher takes the database's Lock so.
enum class TCommandAccess {
  kNone,   // no database (or only the registries)
  kRead,   // Lock shared
  kWrite,  // Lock exclusive, after any other connection's transaction ended
};

// The databases a batch holds exclusively for its whole run, in ascending handle order.
class TBatchHold {
 public:
  bool Holds(const TDatabase* l_Database) const;
  std::vector<std::shared_ptr<TDatabase>> Databases;
};

// One command as its handler sees it.
struct TCommandCall {
  TCommandCall(THttpPagerEvent& l_Event, TXML& l_Request, TXML& l_Reply)
      : Event(l_Event), Request(l_Request), Reply(l_Reply) {}

  THttpPagerEvent& Event;  // the HTTP request and reply (bulk answers write through it)
  TXML& Request;           // the command document
  TXML& Reply;             // the reply document
  // The COMMAND element of the request (a handle on no node when it is missing) and the RESULT
  // element of the reply.
  std::unique_ptr<TXmlNode> Command;
  std::unique_ptr<TXmlNode> Result;
  String CommandWord;  // lower-cased
  // The client connection's handle (-1 when the id names none); held for the whole command, so its
  // record is not given to another client meanwhile.
  TConnectionHandle Connection;
  // The connection's database, held for the whole command and locked as its access says; null
  // when the connection has no open database.
  std::shared_ptr<TDatabase> Database;
  int32_t dbHandle = -1;
  // Set inside a batch: the reply text is dropped and no handler may write the HTTP body.
  const TBatchHold* Batch = nullptr;
  // A handler that wrote the HTTP reply body itself sets it; the hook then leaves Html empty.
  bool BodyWritten = false;
  // The outcome of the command's operation, for the batch result; when a handler leaves it unset,
  // RESULT's "value" tells it ("0" or "True" succeeded).
  std::optional<bool> Succeeded;
  // Set by an "endtransaction" that ended the transaction's last level (what it came to) or found
  // none to end (not written); InnerLevelEnded when it ended an inner level.
  std::optional<TTransactionOutcome> TransactionOutcome;
  bool InnerLevelEnded = false;
  // Answered without running: its connection's transaction had been ended for it.
  bool ForEndedTransaction = false;

  // Set by a handler whose database follows another side (a chained or web database) and met a
  // table or field its copy of the structure lacks: the dispatcher reads the structure there again,
  // with the database held exclusively, and runs the command once more. StructureRead is set for
  // that second run.
  bool StructureWanted = false;
  bool StructureRead = false;
  // True (the handler stops, answering nothing) when l_Missed and the database follows another
  // side whose structure was not read again yet for this command.
  bool WantsStructure(front::TDatabaseEngine& l_dbe, bool l_Missed);

  // RESULT's "value".
  void SetValue(const TXmlValue& l_Value) { Result->SetValue(u"value", l_Value); }
  void SetOutcome(bool l_Succeeded) { Succeeded = l_Succeeded; }
  // The COMMAND attribute as text (l_Default when absent) and as integer (absent or no number: 0).
  String Param(StringView l_Name, const String& l_Default = String()) const;
  int32_t ParamInt(StringView l_Name) const;
  bool CanWriteBody() const { return Batch == nullptr; }
  // Whether RESULT goes to the client; inside a batch only its "value" is read.
  bool ReplySent() const { return Batch == nullptr; }
};

using TCommandHandler = void (TNebixServer::*)(TCommandCall& l_Call);

// One row of the command table.
struct TCommandEntry {
  const char16_t* Word;
  bool NeedsConnection;
  TCommandAccess Access;
  TCommandHandler Handler;  // nullptr: not built; answers as an unknown word
  // It asks for a change of the data: when it fails inside a transaction, the transaction is not
  // written. A read never decides a transaction.
  bool Changes = false;
  // A small write of one object: it may run in a turn that another command's thread holds.
  bool Grouped = false;
};

// The command table in the order in which the words are compared (server/protocol/command_table.cpp).
const std::vector<TCommandEntry>& CommandTable();
// The row of the word (lower-cased); nullptr for an unknown word.
const TCommandEntry* FindCommand(const String& l_CommandWord);

// What one command came to, for the batch.
struct TCommandOutcome {
  bool Succeeded = false;
  String Value;                                           // RESULT's "value" as answered
  std::optional<TTransactionOutcome> TransactionOutcome;  // as TCommandCall's
  bool InnerLevelEnded = false;                           // as TCommandCall's
  bool ForEndedTransaction = false;                       // as TCommandCall's
  std::shared_ptr<TDatabase> Database;                    // the database it ran on, if any
};

// What the dispatcher reads of a command document before it runs it: its COMMAND element (null when
// it has none), the command word (lower-cased) and the client's connection id.
struct TCommandHead {
  std::unique_ptr<TXmlNode> Command;
  String Word;
  String ID;
};
TCommandHead ReadCommandHead(const TXML& l_Request);

class TNebixServer {
 public:
  // The controllers and the address list; no folder is touched before Initialize.
  TNebixServer();
  // Frees folder connections, connections, databases (each engine once its last command ended),
  // then the remote-database holder and the address list.
  virtual ~TNebixServer();
  TNebixServer(const TNebixServer&) = delete;
  TNebixServer& operator=(const TNebixServer&) = delete;

  String DeviceName;  // the computer's name
  String Path_Root;   // the cloud folder with a trailing delimiter
  String Path_LocalDB;
  String Path_RemoteDB;
  std::unique_ptr<TUserConnectionController> Connections;
  std::unique_ptr<TFolderConnectionController> Folders;
  std::unique_ptr<TLocalDBController> LocalDB;
  std::unique_ptr<TRemoteDBController> RemoteDB;

  // Sets the cloud folder and creates it with its "localdb" and "remotedb" folders; true when all
  // three exist. Finishes the deletes of databases that an earlier run left half done and removes
  // what it left of interrupted copies into folder stores.
  bool Initialize(const String& l_RootPath);
  // Removes the leftover temporary copies in the folder stores of the localdb folder
  // (server/protocol/folder_commands.cpp). Only while no folder command runs.
  void RemoveFolderStoreLeftovers();

  // The request hook; registered with the page server as its last hook. Always 0.
  int HttpHook(THttpPagerEvent& l_Event);
  // HttpHook bound to this server, for THtmlPager::AddHookFunction.
  THttpHookFunction HttpHookFunction();
  // True when the event's request (line and headers only) is a "folder.addfile" on an open folder
  // connection of the client connection it names: the only request whose body the page server may
  // spool to disk. Any thread; takes only the registry mutex, briefly.
  bool TakesUpload(THttpPagerEvent& l_Event);
  // TakesUpload bound to this server, for THtmlPager::SetUploadCheck.
  std::function<bool(THttpPagerEvent&)> UploadCheckFunction();

  // The dispatcher: the reply body (URL-safe Base64 of the reply document, ASCII) for the event's
  // command document; "" when the event holds none or the handler wrote the body itself.
  std::string ExecuteCommand(THttpPagerEvent& l_Event);
  // Runs the batch in the event's payload under its databases' Locks; the reply body. A batch with a
  // document that is not UTF-8 runs nothing: its refusal is written to the event, and "" returned.
  std::string ExecuteBatch(THttpPagerEvent& l_Event);

  // The engine of the command's open database; nullptr when it has none.
  front::TDatabaseEngine* coreGetDbe(TCommandCall& l_Call);
  // The database of a connection, outside a command (no Lock taken): true when it is open.
  bool coreGetDbe(int32_t l_dbConnection, int32_t& l_dbHandle, std::shared_ptr<TDatabase>& l_Database);
  // Closes every open database that no open connection uses; the engines go once their last
  // command ended. Always true.
  bool coreCloseUnusedDatabases();
  // True when the number names an open folder connection that belongs to the command's client
  // connection; l_FolderConnection becomes the number, l_Folder its store.
  bool coreCheckFolderConnection(TCommandCall& l_Call, int32_t l_Connection, int32_t& l_FolderConnection,
                                 std::shared_ptr<front::TdbeFolders>& l_Folder);
  // The address last stored for the device, else the device text.
  String GetStoredIP(const String& l_Device);
  // The "device=address" lines kept now, oldest first.
  TStringList StoredIPLines();

  // The saved connection list "connections.txt" of the cloud folder (server/control/saved_connections.cpp):
  // saving overwrites it (mode 0600) and names the run that saved it; loading deletes the file.
  // Into controllers no one has used yet, loading appends its databases (only files of "localdb")
  // and connections as saved and restores the two state versions; into running ones, only the
  // open connections with ids not open here, each with its database (an open one reused), and the
  // versions rise. A list that this run saved or has loaded before adds nothing. Main thread.
  void SaveConnections();
  void LoadConnections();

  // ---- database-level commands (server/protocol/database_commands.cpp) ----
  // Opens the database (or finds it open) and a connection on it: true with the connection's handle
  // in l_dbConnection; false with the failure code (-1052) in it.
  bool coreOpenDatabase(const String& l_UserName, const String& l_Device, const String& l_DatabaseName,
                        const String& l_ClientFilePath, bool l_ConcurrentUserCount, int32_t& l_dbConnection);
  // Closes the connection and its folder connections, ends a transaction it left open, then the
  // databases no connection uses. Always 0.
  int32_t coreCloseDatabase(int32_t l_dbConnection);
  void coreCloseDatabase(TCommandCall& l_Call);
  void corePing(TCommandCall& l_Call);
  void coreCreateDatabase(TCommandCall& l_Call);
  void coreDeleteDatabase(TCommandCall& l_Call);
  void coreDatabaseExists(TCommandCall& l_Call);
  void coreDefragDatabase(TCommandCall& l_Call);
  void coreListDatabases(TCommandCall& l_Call);

  // ---- transaction, schema, value, SQL and index commands ----
  void coreBeginTrans(TCommandCall& l_Call);
  void coreEndTrans(TCommandCall& l_Call);
  void coreGetTableStructure(TCommandCall& l_Call);
  void coreAddTableDef(TCommandCall& l_Call);
  void coreRenameTable(TCommandCall& l_Call);
  void coreDeleteTable(TCommandCall& l_Call);
  void coreZipTable(TCommandCall& l_Call);
  void coreCreateTable(TCommandCall& l_Call);
  void coreFieldInsert(TCommandCall& l_Call);
  void coreGetValue(TCommandCall& l_Call);
  void coreSetValue(TCommandCall& l_Call);
  void coreDeleteValue(TCommandCall& l_Call);
  void coreRunSQL(TCommandCall& l_Call);
  void coreObjectCount(TCommandCall& l_Call);
  void coreAddIndex(TCommandCall& l_Call);
  void coreDeleteIndex(TCommandCall& l_Call);

  // ---- object commands ----
  void coreGetObject(TCommandCall& l_Call);
  void coreGetObjects(TCommandCall& l_Call);
  void coreObjectDelete(TCommandCall& l_Call);
  void coreObjectsDelete(TCommandCall& l_Call);
  void coreObjectExists(TCommandCall& l_Call);
  void coreGetObjectType(TCommandCall& l_Call);
  void coreGetRelationField(TCommandCall& l_Call);
  void coreUpdateObject(TCommandCall& l_Call);

  // ---- folder commands ----
  void coreFolderCurrentInfo(TCommandCall& l_Call);
  void coreFolderGetRelPathFromID(TCommandCall& l_Call);
  void coreFolderConnect(TCommandCall& l_Call);
  void coreFolderDisconnect(TCommandCall& l_Call);
  void coreFolderOpen(TCommandCall& l_Call);
  void coreFolderCreate(TCommandCall& l_Call);
  void coreFolderGetFolderID(TCommandCall& l_Call);
  void coreFolderExists(TCommandCall& l_Call);
  void coreFolderRename(TCommandCall& l_Call);
  void coreFolderGetSubFolders(TCommandCall& l_Call);
  void coreFolderHasSubFolders(TCommandCall& l_Call);
  void coreFolderGetFiles(TCommandCall& l_Call);
  void coreFolderDeleteFolder(TCommandCall& l_Call);
  void coreFolderDeleteFile(TCommandCall& l_Call);
  void coreFolderGetFileInfoIn(TCommandCall& l_Call);
  void coreFolderAddFile(TCommandCall& l_Call);
  void coreFolderGetFile(TCommandCall& l_Call);

  // The registry mutex shared by the four controllers.
  TRegistryMutex& RegistryMutex() const { return *registry_; }

 private:
  // Runs one command document: what it came to, and its reply body into l_Reply unless that is
  // null (a batch drops its members' replies, so they are not built). l_Head, when given, is the
  // document's head as the batch read it, its COMMAND handle taken over; otherwise it is read here.
  // l_MemberReply, when given (and l_Reply null), is the document the unsent reply is built in,
  // emptied first, so that a batch builds all its members' replies in one.
  void RunCommand(THttpPagerEvent& l_Event, TXML* l_Request, const TBatchHold* l_Batch,
                  TCommandOutcome& l_Outcome, std::string* l_Reply, TCommandHead* l_Head = nullptr,
                  TXML* l_MemberReply = nullptr);
  void StoreIP(const String& l_Device, const String& l_RemoteIP);

  std::shared_ptr<TRegistryMutex> registry_;
  std::mutex stored_ips_mutex_;
  // Guarded by stored_ips_mutex_: "device=address" lines, the device cut by CapClientText, at most
  // kStoredIPsMax of them; the least recently stored goes first.
  TStringList StoredIPs;
  // Main thread only: the mark of the lists this run saves, and the marks of the lists it loaded.
  String saved_list_run_;
  std::set<String> loaded_list_runs_;
};

}  // namespace nebix
