// The cloud server's life, its request hook, the per-device addresses and the helpers that every
// handler uses (see server/protocol/cloud_server.h). The dispatcher and the batch live in
// server/protocol/dispatch.cpp, the command table in server/protocol/command_table.cpp, the
// database-level commands in server/protocol/database_commands.cpp. Depends on foundation/ (paths, XML,
// strings, computer name) and platform/ (operator log).
#include "server/protocol/cloud_server.h"

#include <httplib.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "foundation/lib_chain.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "model/lib_nebixpublic.h"
#include "platform/operator_log.h"
#include "server/protocol/transactions.h"

namespace nebix {

using namespace std::string_view_literals;

bool TBatchHold::Holds(const TDatabase* l_Database) const {
  return std::any_of(Databases.begin(), Databases.end(),
                     [&](const std::shared_ptr<TDatabase>& db) { return db.get() == l_Database; });
}

String TCommandCall::Param(StringView l_Name, const String& l_Default) const {
  return Command ? Command->GetText(l_Name, l_Default) : l_Default;
}

int32_t TCommandCall::ParamInt(StringView l_Name) const {
  return Command && Command->Exists(l_Name) ? StrToIntSafe(Command->GetText(l_Name, String())) : 0;
}

// ---------------------------------------------------------------------------------------------

TNebixServer::TNebixServer() : registry_(std::make_shared<TRegistryMutex>()) {
  DeviceName = GetLocalComputerName();
  LocalDB = std::make_unique<TLocalDBController>(registry_);
  RemoteDB = std::make_unique<TRemoteDBController>(registry_);
  Connections = std::make_unique<TUserConnectionController>(registry_);
  Folders = std::make_unique<TFolderConnectionController>(registry_);
}

TNebixServer::~TNebixServer() {
  // A transaction still open is ended without writing it, as its owner's closing would end it.
  for (const TDatabaseInfo& db : LocalDB->Snapshot()) AbandonTransaction(db.Database, -1, false);
  Folders.reset();
  Connections.reset();
  LocalDB.reset();
  RemoteDB.reset();
  std::lock_guard<std::mutex> lock(stored_ips_mutex_);
  StoredIPs.clear();
}

bool TNebixServer::Initialize(const String& l_RootPath) {
  Path_Root = AddPathDelimiter(l_RootPath);
  const String local = AddPathDelimiter(Path_Root + u"localdb");
  const String remote = AddPathDelimiter(Path_Root + u"remotedb");
  LocalDB->SetPath(local);
  RemoteDB->SetPath(remote);
  for (const String& folder : {Path_Root, local, remote}) {
    if (!ForceFolders(folder)) return false;
  }
  if (LocalDB->FinishInterruptedDeletes() > 0)
    platform::OperatorMessage("deletedatabase: unterbrochene Löschungen eines früheren Laufs abgeschlossen");
  RemoveFolderStoreLeftovers();
  return true;
}

THttpHookFunction TNebixServer::HttpHookFunction() {
  return [this](THttpPagerEvent& l_Event) { return HttpHook(l_Event); };
}

int TNebixServer::HttpHook(THttpPagerEvent& l_Event) {
  if (!l_Event.Html.empty() || l_Event.HasFile) return 0;
  const String& type = l_Event.ContentType();
  // Compared as views: a plain literal is measured unit by unit at each comparison.
  if (type != u"function"sv && type != u"transaction"sv) return 0;
  if (l_Event.ContentID(String()) != u"nebix"sv) return 0;
  // Nothing runs without a command document (no "$xml", not a form post, or not a document), nor
  // for one whose text or values are not UTF-8: they cannot be read as the client wrote them. A
  // batch checks its documents itself.
  if (!l_Event.Xml) {
    l_Event.RefuseCommandDocument(l_Event.XmlNotUtf8);
    return 0;
  }
  if (type == u"function"sv && !l_Event.Xml->ValuesAreUtf8()) {
    l_Event.RefuseCommandDocument(true);
    return 0;
  }
  // A chained server's request names the servers it passed through; one that comes back here
  // would wait on itself, so it is refused. The server whose connection file sent it says so, once
  // per opening and naming the file: here each try of the opening would repeat the line.
  std::string chain;
  if (l_Event.ARequestInfo != nullptr) chain = l_Event.ARequestInfo->get_header_value(kChainHeader);
  if (!chain.empty() && ChainHoldsSelf(chain)) {
    auto reply = NewReplyDocument();
    reply->AddNode(u"RESULT");
    reply->ActiveNode->SetValue(u"value", int64_t{kErrRemoteOpen});
    reply->ActiveNode->SetText(u"message", u"chained database leads back to this server");
    l_Event.HtmlType = u"text/xml";
    l_Event.SetReplyBody(reply->AsBase64Bytes(true), "text/xml; charset=utf-8");
    return 0;
  }
  TRequestChainScope chain_scope(chain);
  try {
    std::string body = type == u"transaction"sv ? ExecuteBatch(l_Event) : ExecuteCommand(l_Event);
    // The reply goes out as the page server sends a hook's Html, without a wide copy.
    if (!body.empty()) {
      std::string content_type =
          l_Event.HtmlType.empty() ? std::string("text/html") : StringToUtf8(l_Event.HtmlType);
      // The dispatcher's own type is compared without a lower-cased copy.
      if (l_Event.HtmlType == u"text/xml"sv || LowerCase(l_Event.HtmlType) == u"text/xml")
        content_type += "; charset=utf-8";
      l_Event.SetReplyBody(std::move(body), content_type);
    }
  } catch (const std::exception& e) {
    // Only an opening can get here. The client gets a bare 500; the detail goes to the operator.
    platform::OperatorMessage(std::string("nebix.function: ") + e.what());
    l_Event.Html.clear();
    l_Event.SetReplyBody("Internal Server Error", "text/plain");
    l_Event.SetReplyStatus(500);
  } catch (...) {
    platform::OperatorMessage("nebix.function: unbekannte Ausnahme");
    l_Event.Html.clear();
    l_Event.SetReplyBody("Internal Server Error", "text/plain");
    l_Event.SetReplyStatus(500);
  }
  return 0;
}

namespace {

// The line stores the device of the prefix ("device=", compared ignoring case).
bool StoresDevice(const String& l_Line, const String& l_Prefix) {
  return l_Line.size() >= l_Prefix.size() && l_Line[l_Prefix.size() - 1] == u'=' &&
         CompareIgnoreCase(l_Line.substr(0, l_Prefix.size()), l_Prefix) == 0;
}

}  // namespace

void TNebixServer::StoreIP(const String& l_Device, const String& l_RemoteIP) {
  // Device texts come from clients: each is kept cut, and only the most recent devices are kept.
  const String prefix = CapClientText(l_Device) + u"=";
  std::lock_guard<std::mutex> lock(stored_ips_mutex_);
  auto it = std::find_if(StoredIPs.begin(), StoredIPs.end(),
                         [&](const String& line) { return StoresDevice(line, prefix); });
  if (it != StoredIPs.end()) StoredIPs.erase(it);
  while (StoredIPs.size() >= kStoredIPsMax) StoredIPs.erase(StoredIPs.begin());
  StoredIPs.push_back(prefix + CapClientText(l_RemoteIP));
}

String TNebixServer::GetStoredIP(const String& l_Device) {
  const String prefix = CapClientText(l_Device) + u"=";
  std::lock_guard<std::mutex> lock(stored_ips_mutex_);
  for (const String& line : StoredIPs) {
    if (StoresDevice(line, prefix)) {
      const String value = line.substr(prefix.size());
      return value.empty() ? l_Device : value;
    }
  }
  return l_Device;
}

TStringList TNebixServer::StoredIPLines() {
  std::lock_guard<std::mutex> lock(stored_ips_mutex_);
  return StoredIPs;
}

front::TDatabaseEngine* TNebixServer::coreGetDbe(TCommandCall& l_Call) {
  if (!l_Call.Database || l_Call.Database->State.load() < 1 || !l_Call.Database->dbe) return nullptr;
  return l_Call.Database->dbe.get();
}

bool TNebixServer::coreGetDbe(int32_t l_dbConnection, int32_t& l_dbHandle,
                              std::shared_ptr<TDatabase>& l_Database) {
  l_dbHandle = Connections->GetDbHandle(l_dbConnection);
  return LocalDB->GetDB(l_dbHandle, l_Database);
}

bool TNebixServer::coreCloseUnusedDatabases() {
  std::vector<std::shared_ptr<TDatabase>> closed;
  {
    TRegistryLock lock(*registry_);
    std::vector<int32_t> used;
    for (const TUserConnection& c : Connections->Snapshot()) {
      if (c.State == 1) used.push_back(c.dbHandle);
    }
    for (const TDatabaseInfo& db : LocalDB->Snapshot()) {
      if (db.State != 1 || std::find(used.begin(), used.end(), db.Handle) != used.end()) continue;
      if (auto detached = LocalDB->DetachLocked(db.Handle)) closed.push_back(std::move(detached));
    }
  }
  // Engines close here, outside the registry mutex, unless a command still holds them.
  closed.clear();
  return true;
}

bool TNebixServer::coreCheckFolderConnection(TCommandCall& l_Call, int32_t l_Connection,
                                             int32_t& l_FolderConnection,
                                             std::shared_ptr<front::TdbeFolders>& l_Folder) {
  l_FolderConnection = l_Connection;
  // A folder connection serves only the client connection that opened it.
  if (l_Call.Connection < 0 || Folders->GetDbConnection(l_Connection) != l_Call.Connection) return false;
  return Folders->GetFolder(l_Connection, l_Folder);
}

bool TNebixServer::TakesUpload(THttpPagerEvent& l_Event) {
  if (!l_Event.Xml || l_Event.ContentType() != u"function" || l_Event.ContentID(String()) != u"nebix")
    return false;
  const std::unique_ptr<TXmlNode> command = l_Event.Xml->GetNodeDirect(u"COMMAND");
  if (!command || LowerCase(command->GetText(u"command", String())) != u"folder.addfile") return false;
  const TConnectionHandle connection =
      Connections->GetConnectionHandle(command->GetText(u"dbconnection", String()));
  const int32_t folder = StrToIntDefault(command->GetText(u"folderconnection", u"-"), -1);
  return connection >= 0 && folder >= 0 && Folders->GetDbConnection(folder) == connection;
}

std::function<bool(THttpPagerEvent&)> TNebixServer::UploadCheckFunction() {
  return [this](THttpPagerEvent& l_Event) { return TakesUpload(l_Event); };
}

}  // namespace nebix
