// The saved connection list of the cloud server: "connections.txt" in the cloud folder, one line per
// database and connection record plus the two state versions, so that clients keep their connection
// ids across a restart. The file holds live connection ids, so it is written for the owner only
// (0600, through a temporary file and a rename). Depends on server/protocol/cloud_server.h,
// foundation/ (option items, strings, paths) and platform/ (files, random bytes, operator log).
#include <unordered_map>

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
  String text;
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
  // Saved database index -> handle in this run. Into empty controllers the two are the same; into a
  // running server the entries are appended (or an open database of the same file is reused), and
  // every connection follows its own database, never the one that happens to sit at the old index.
  std::unordered_map<int32_t, int32_t> handle_of;
  int32_t saved_index = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == String::npos) end = text.size();
    String items = text.substr(start, end - start);
    start = end + 1;
    const String kind = CutToken(u" ", items);
    if (kind == u"DATABASE") {
      const int32_t state = DynOptGetInt(items, u"State", 0);
      const String name = DynOptGetText(items, u"DatabaseName", String());
      int32_t handle = -1;
      if (state == 1) {
        // Only a file of the cloud's "localdb" folder is opened, whatever path the list names.
        const String bare = BareDatabaseFile(DynOptGetText(items, u"DatabaseFileName", String()));
        if (!bare.empty() && !LocalDB->OpenDB(bare, handle)) handle = -1;
        if (bare.empty()) {
          platform::OperatorMessage(
              StringToUtf8(u"Verbindungsliste: Datenbank außerhalb von localdb übergangen: " + name));
        }
      }
      if (handle < 0) handle = LocalDB->AppendRecord(name, 0, nullptr);
      handle_of[saved_index++] = handle;
    } else if (kind == u"DATABASE-STATE-VERSION") {
      LocalDB->StateVersion.store(DynOptGetInt(items, u"StateVersion", 0));
    } else if (kind == u"CONNECTION") {
      TUserConnection c;
      c.ConnectionID = DynOptGetText(items, u"ConnectionID", String());
      c.UserName = CapClientText(DynOptGetText(items, u"UserName", String()));
      c.DeviceName = CapClientText(DynOptGetText(items, u"DeviceName", String()));
      c.ClientFilePath = CapClientText(DynOptGetText(items, u"ClientFilePath", String()));
      const int32_t saved_handle = DynOptGetInt(items, u"dbHandle", 0);
      auto it = handle_of.find(saved_handle);
      c.dbHandle = it == handle_of.end() ? -1 : it->second;
      c.State = DynOptGetInt(items, u"State", 0);
      c.Ticker = DynOptGetFloatDot(items, u"Ticker", 0);
      c.Login = DynOptGetFloatDot(items, u"Login", 0);
      c.ConcurrentUserCount = DynOptGetBool(items, u"ConcurrentUserCount", false);
      // An id that is open already in this run stays with its present owner.
      if (!c.ConnectionID.empty() && Connections->GetConnectionHandle(c.ConnectionID) >= 0) {
        c.ConnectionID.clear();
        c.State = 0;
        c.dbHandle = -1;
      }
      Connections->AppendRecord(c);
    } else if (kind == u"CONNECTIONS-STATE-VERSION") {
      Connections->StateVersion.store(DynOptGetInt(items, u"StateVersion", 0));
    }
  }
  RemoveFile(file);
}

}  // namespace nebix
