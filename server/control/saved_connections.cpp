// The saved connection list of the cloud server: "connections.txt" in the cloud folder, one line per
// database and connection record plus the two state versions, so that clients keep their connection
// ids across a restart. The file holds live connection ids, so it is written for the owner only
// (0600, through a temporary file and a rename). Depends on server/protocol/cloud_server.h,
// foundation/ (option items, strings, paths) and platform/ (files, random bytes, operator log).
#include <unordered_map>
#include <vector>

#include "foundation/lib_dynopt.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "server/protocol/cloud_server.h"
#include "server/registry/engine_calls.h"

namespace nebix {

namespace {

constexpr char16_t kConnectionsFileName[] = u"connections.txt";
// The line naming the run that saved the list; readers of the plain format pass over it.
constexpr char16_t kSavedByKind[] = u"SAVED-BY";

struct TSavedDatabase {
  String Name;
  String FileName;
  int32_t State = 0;
};

struct TSavedConnection {
  TUserConnection Record;
  int32_t DatabaseIndex = -1;  // the saved "dbHandle": an index into the saved databases
};

// Client-given texts may hold line breaks; written bare they would start a line of their own in the
// file (a forged database line). The escapes are the ones the option reader expands again.
String EscapeLineBreaks(const String& l_Text) {
  if (l_Text.find_first_of(u"\r\n\t") == String::npos) return l_Text;
  String out;
  for (char16_t c : l_Text) {
    if (c == u'\r') {
      out += u"[CR]";
    } else if (c == u'\n') {
      out += u"[LF]";
    } else if (c == u'\t') {
      out += u"[TAB]";
    } else {
      out += c;
    }
  }
  return out;
}

String TextItem(const String& l_Name, const String& l_Value) {
  return DynOptText(l_Name, EscapeLineBreaks(l_Value));
}

bool WriteOwnerOnly(const String& l_FileName, const std::string& l_Bytes) {
  return platform::ReplaceFileContents(platform::Env::Default(), StringToUtf8(l_FileName), l_Bytes);
}

// The bare file name of a saved database file (its last path part); "" when it is none.
String BareDatabaseFile(const String& l_Saved) {
  const String path = NormalizePathDelimiters(TrimAtNull(l_Saved));
  const size_t slash = path.find_last_of(u'/');
  const String name = slash == String::npos ? path : path.substr(slash + 1);
  return IsBareFileName(name) ? name : String();
}

}  // namespace

void TNebixServer::SaveConnections() {
  if (saved_list_run_.empty()) {
    uint8_t bytes[16];
    if (platform::Env::Default()->RandomBytes(bytes, sizeof bytes))
      saved_list_run_ = Utf8ToString(platform::HexText(bytes, sizeof bytes));
  }
  String text;
  // Which run saved the list: loaded back into the same run it would only reopen what was closed
  // since.
  if (!saved_list_run_.empty())
    text += String(kSavedByKind) + u" " + TextItem(u"Run", saved_list_run_) + u"\r\n";
  for (const TDatabaseInfo& db : LocalDB->Snapshot()) {
    text += u"DATABASE ";
    if (db.State == 1 && db.Database && db.Database->dbe) {
      text += TextItem(u"DatabaseName", db.DatabaseName);
      text += TextItem(u"DatabaseFileName", serverfront::DatabaseFileName(db.Database->dbe.get()));
    }
    text += DynOptInt(u"State", db.State);
    text += u"\r\n";
  }
  text += u"DATABASE-STATE-VERSION " + DynOptInt(u"StateVersion", LocalDB->StateVersion.load()) + u"\r\n";
  for (const TUserConnection& c : Connections->Snapshot()) {
    text += u"CONNECTION ";
    text += TextItem(u"ConnectionID", c.ConnectionID);
    text += TextItem(u"UserName", c.UserName);
    text += TextItem(u"DeviceName", c.DeviceName);
    text += TextItem(u"ClientFilePath", c.ClientFilePath);
    text += DynOptInt(u"dbHandle", c.dbHandle);
    text += DynOptInt(u"State", c.State);
    text += DynOptFloat(u"Ticker", c.Ticker);
    text += DynOptBool(u"ConcurrentUserCount", c.ConcurrentUserCount);
    text += DynOptFloat(u"Login", c.Login);
    text += u"\r\n";
  }
  text +=
      u"CONNECTIONS-STATE-VERSION " + DynOptInt(u"StateVersion", Connections->StateVersion.load()) + u"\r\n";
  if (!WriteOwnerOnly(Path_Root + kConnectionsFileName, StringToUtf8(text))) {
    platform::OperatorMessage("Die Verbindungsliste kann nicht gespeichert werden.");
  }
}

void TNebixServer::LoadConnections() {
  const String file = Path_Root + kConnectionsFileName;
  if (Path_Root.empty() || !FindFileExists(file)) return;
  const String text = LoadTextFile(file);
  String run;
  std::vector<TSavedDatabase> databases;
  std::vector<TSavedConnection> connections;
  int32_t database_version = 0, connection_version = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == String::npos) end = text.size();
    String items = text.substr(start, end - start);
    start = end + 1;
    const String kind = CutToken(u" ", items);
    if (kind == kSavedByKind) {
      run = DynOptGetText(items, u"Run", String());
    } else if (kind == u"DATABASE") {
      databases.push_back({DynOptGetText(items, u"DatabaseName", String()),
                           DynOptGetText(items, u"DatabaseFileName", String()),
                           DynOptGetInt(items, u"State", 0)});
    } else if (kind == u"DATABASE-STATE-VERSION") {
      database_version = DynOptGetInt(items, u"StateVersion", 0);
    } else if (kind == u"CONNECTION") {
      TSavedConnection saved;
      TUserConnection& c = saved.Record;
      c.ConnectionID = DynOptGetText(items, u"ConnectionID", String());
      c.UserName = CapClientText(DynOptGetText(items, u"UserName", String()));
      c.DeviceName = CapClientText(DynOptGetText(items, u"DeviceName", String()));
      c.ClientFilePath = CapClientText(DynOptGetText(items, u"ClientFilePath", String()));
      saved.DatabaseIndex = DynOptGetInt(items, u"dbHandle", 0);
      c.State = DynOptGetInt(items, u"State", 0);
      c.Ticker = DynOptGetFloatDot(items, u"Ticker", 0);
      c.Login = DynOptGetFloatDot(items, u"Login", 0);
      c.ConcurrentUserCount = DynOptGetBool(items, u"ConcurrentUserCount", false);
      connections.push_back(std::move(saved));
    } else if (kind == u"CONNECTIONS-STATE-VERSION") {
      connection_version = DynOptGetInt(items, u"StateVersion", 0);
    }
  }

  // Everything in a list of this run, or of one loaded already, is here or was closed since.
  if (!run.empty() && (run == saved_list_run_ || !loaded_list_runs_.insert(run).second)) {
    platform::OperatorMessage(
        "Verbindungsliste: Sie stammt aus diesem Lauf oder wurde schon geladen; es kommt nichts hinzu.");
    RemoveFile(file);
    return;
  }
  // Into a server that no one has used yet every record comes back at its saved index, closed ones
  // too; into a running one only the open connections it lacks, with their databases.
  const bool fresh = !LocalDB->IsValid(0) && Connections->Count() == 0;
  // Saved database index -> handle in this run. Into empty controllers the two are the same; into a
  // running server the entries are appended (or an open database of the same file is reused), and
  // every connection follows its own database, never the one that happens to sit at the old index.
  std::unordered_map<int32_t, int32_t> handle_of;
  const auto handle_for = [&](int32_t l_Saved) {
    if (l_Saved < 0 || l_Saved >= static_cast<int32_t>(databases.size())) return int32_t{-1};
    const auto known = handle_of.find(l_Saved);
    if (known != handle_of.end()) return known->second;
    const TSavedDatabase& db = databases[l_Saved];
    int32_t handle = -1;
    if (db.State == 1) {
      // Only a file of the cloud's "localdb" folder is opened, whatever path the list names.
      const String bare = BareDatabaseFile(db.FileName);
      if (!bare.empty() && !LocalDB->OpenDB(bare, handle)) handle = -1;
      if (bare.empty()) {
        platform::OperatorMessage(
            StringToUtf8(u"Verbindungsliste: Datenbank außerhalb von localdb übergangen: " + db.Name));
      }
    }
    if (handle < 0) handle = LocalDB->AppendRecord(db.Name, 0, nullptr);
    handle_of[l_Saved] = handle;
    return handle;
  };
  if (fresh) {
    for (int32_t i = 0; i < static_cast<int32_t>(databases.size()); ++i) handle_for(i);
  }
  bool added = false;
  for (TSavedConnection& saved : connections) {
    TUserConnection& c = saved.Record;
    // An id that is open already in this run stays with its present owner.
    const bool taken = !c.ConnectionID.empty() && Connections->GetConnectionHandle(c.ConnectionID) >= 0;
    if (!fresh && (c.State != 1 || c.ConnectionID.empty() || taken)) continue;
    if (taken) {
      c.ConnectionID.clear();
      c.State = 0;
      c.dbHandle = -1;
    } else {
      c.dbHandle = handle_for(saved.DatabaseIndex);
    }
    Connections->AppendRecord(c);
    added = true;
  }
  if (fresh) {
    LocalDB->StateVersion.store(database_version);
    Connections->StateVersion.store(connection_version);
  } else if (added) {
    // Older saved versions would hide the change from whoever watches them.
    LocalDB->StateVersion.fetch_add(1);
    Connections->StateVersion.fetch_add(1);
  }
  // Last: whoever waits for the file to go finds the records in place.
  RemoveFile(file);
}

}  // namespace nebix
