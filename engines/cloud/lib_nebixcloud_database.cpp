// Opening a remote database (connection file, client certificate, login, schema) and the engine's
// operations: schema, parameters, SQL and object operations, one command each. Depends on
// lib_nebixcloud.h, foundation/ (XML model, texts, numbers, dates, codecs, debug log) and model/
// (table definitions, result codes).
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_http.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"
#include "model/followed_structure.h"
#include "model/lib_certificate.h"
#include "platform/operator_log.h"

namespace nebix::cloud {

namespace {

// Reads the "value" text of the reply's RESULT node as an integer, where 0 means success. A reply
// with no RESULT node also yields 0, so a caller that must tell "no result" from "success" checks
// for the node first, as OpenDB does.
int64_t ResultValueOf(const TXML& l_Reply) {
  auto node = l_Reply.GetNodeDirect(u"RESULT");
  return node ? StrToIntSafe(node->GetText(u"value", u"0")) : 0;
}

// Falls back to l_Default both when the reply has no RESULT node and when RESULT lacks the named
// text.
String ResultText(const TXML& l_Reply, const String& l_Name, const String& l_Default) {
  auto node = l_Reply.GetNodeDirect(u"RESULT");
  return node ? node->GetText(l_Name, l_Default) : l_Default;
}

// Writes only for a nonzero result (a refusal), and only while the debug log is active; the text
// is the command name, a colon and the numeric result.
void LogRefusal(const char16_t* l_What, int64_t l_Value) {
  if (l_Value != 0 && DebugLogActive()) DebugLog(u"ERROR", String(l_What) + u": " + IntToStrSafe(l_Value), 4);
}

// A name is accepted only if it is non-empty and every character is in kNameAlphabetBlank.
bool ValidName(const String& l_Name) {
  return !l_Name.empty() && ContainsOnlyChars(l_Name, kNameAlphabetBlank);
}

// The value of "name=value" lines, name without case; "" when absent.
String LineValue(const TStringList& l_Lines, const String& l_Name) {
  // Each line is split at its first '=', so a value may itself hold '='. Lines without '=' are
  // skipped, and the first matching line wins: "Server=a=b" asked for "server" gives "a=b".
  for (const String& line : l_Lines) {
    const size_t eq = line.find(u'=');
    if (eq == String::npos) continue;
    if (CompareIgnoreCase(line.substr(0, eq), l_Name) == 0) return line.substr(eq + 1);
  }
  return String();
}

// A decimal integer of the 32-bit range (blanks around it allowed).
bool TryParseInt32(const String& l_Text, int64_t& l_Value) {
  // strtoll needs a narrow string, so the trimmed text is converted to UTF-8 first; an empty or
  // all-blank text is refused before parsing.
  const std::string digits = StringToUtf8(Trim(l_Text));
  if (digits.empty()) return false;
  char* end = nullptr;
  // errno is cleared because strtoll sets it only on a range error, and a leftover value from an
  // earlier call would refuse a good number.
  errno = 0;
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  // The end pointer must reach the terminator, so "12abc" is refused. The range check refuses
  // "2147483648" and accepts "-2147483648".
  if (errno != 0 || end == nullptr || *end != 0 || value < INT32_MIN || value > INT32_MAX) return false;
  l_Value = value;
  return true;
}

// The extension from the last "." of the file name part on.
String FileExtension(const String& l_Path) {
  // The last slash or backslash bounds the file name part, so a dot in a folder name does not
  // count: "a.b/file" gives "", while "dir/x.tar.gz" gives ".gz", dot included.
  const size_t slash = l_Path.find_last_of(u"/\\");
  const size_t dot = l_Path.rfind(u'.');
  if (dot == String::npos || (slash != String::npos && dot < slash)) return String();
  return l_Path.substr(dot);
}

// Why a stored text that should be scrambled under the default key does not read; "" when it is.
// Only the state is said, never the content.
String ScrambleFault(const String& l_Stored) {
  // Only kScrambled gives "". The other two states give a text that begins with a blank, because
  // callers append it directly to a file name in the operator's error message.
  switch (CryptState(l_Stored)) {
    case TCryptState::kPlain:
      return u" ist nicht verschlüsselt";
    case TCryptState::kOtherKey:
      return u" ist mit einem anderen Schlüssel verschlüsselt (CryptDefaultKey)";
    case TCryptState::kScrambled:
      break;
  }
  return String();
}

// The connection files whose chain was found to lead back to a server it passed, until the other
// server answers their login otherwise: the tries of one opening, and the openings that a server
// further back tries again, each meet the refusal, and it is said once.
std::mutex g_LoopMutex;
// Holds the connection file names whose loop has already been reported; NoteLoop removes a name
// when a later login answers otherwise, so a new loop is reported again.
std::set<String> g_LoopsLogged;  // guarded by g_LoopMutex

// Logs, once, that the file's chain was refused as a loop (l_Loop), naming the file and the server it
// went to; any other answer to the login forgets it.
void NoteLoop(const String& l_FileName, bool l_Loop, const String& l_Host) {
  {
    // The lock covers only the set. The operator message is sent after the lock is released.
    std::lock_guard<std::mutex> lock(g_LoopMutex);
    if (!l_Loop) {
      g_LoopsLogged.erase(l_FileName);
      return;
    }
    // insert reports false when the name is already present, meaning this loop was already
    // reported and stays silent.
    if (!g_LoopsLogged.insert(l_FileName).second) return;
  }
  platform::OperatorMessage("Verkettung: die Datenbank " + StringToUtf8(FileNamePart(l_FileName)) +
                            " führt über " + UrlForLog(l_Host) +
                            " zu einem Server zurück, den ihre Anfrage schon passiert hat; nicht geöffnet");
}

}  // namespace

// Everything after the last slash or backslash. A path without one is returned whole, and a path
// ending in a delimiter gives "".
String FileNamePart(const String& l_Path) {
  const size_t at = l_Path.find_last_of(u"/\\");
  return at == String::npos ? l_Path : l_Path.substr(at + 1);
}

// A remote database cannot be created through this engine: the call always returns
// kResultRemoteCannotCreate.
int32_t CreateDatabase() { return kResultRemoteCannotCreate; }

int32_t OpenDatabase(const String& l_FileName, const String& l_CertFile, const String& l_User,
                     const String& l_Password, const String& l_Host, const String& l_AuxData,
                     std::unique_ptr<TDatabaseEngine>& l_dbe) {
  // An engine is made only when the caller passes none; an existing one is reused, and OpenDB
  // resets its connection fields.
  if (!l_dbe) l_dbe = std::make_unique<TDatabaseEngine>();
  String file = l_FileName;
  String cert = l_CertFile;
  // The "file|certificate" form overrides l_CertFile with the text after the first '|'.
  // "db.nebixcloud|site.cert" opens "db.nebixcloud" with certificate "site.cert"; a trailing '|'
  // yields an empty certificate name, so none is read.
  const size_t bar = file.find(u'|');
  if (bar != String::npos) {
    cert = file.substr(bar + 1);
    file.resize(bar);
  }
  return l_dbe->OpenDB(file, cert, l_User, l_Password, l_Host, l_AuxData);
}

// ---------------------------------------------------------------------------------------------
// Opening

int32_t TDatabaseEngine::OpenDB(const String& l_FileName, const String& l_CertFile, const String& l_User,
                                const String& l_Password, const String& l_Host, const String& l_AuxData) {
  // Every field of an earlier opening is reset here, so a reused engine carries nothing from its
  // previous database.
  dbTimeLimitMs = ChainRequestTimeLimitMs();
  {
    // dbHost and dbHostType are written under mutex_, as every write to dbHost in this file is.
    std::lock_guard<std::mutex> lock(mutex_);
    dbHost = l_Host;
    dbHostType = 0;
  }
  dbFileName = l_FileName;
  dbCertID.clear();
  dbCertServerIntranet.clear();
  dbCertServerInternet.clear();
  dbCertVersion = 0;
  dbUser = l_User;
  dbPassword = l_Password;
  // The default database name is the bare file name. A connection file replaces it with its
  // "database" line, which gives "" when that line is absent.
  dbDatabase = FileNamePart(l_FileName);

  // The extension is compared in lower case. Only a ".nebixcloud" file is read as a connection
  // file; any other name is passed on as the database as given.
  if (LowerCase(FileExtension(l_FileName)) == u".nebixcloud") {
    if (!IsExistingFile(l_FileName)) {
      if (DebugLogActive())
        DebugLog(u"DatabaseEngine.OpenDB", u"Datei " + l_FileName + u" nicht gefunden!", 4);
      return kErrRemoteOpen;
    }
    const String stored = LoadTextFile(l_FileName);
    // A file written by hand and left plain, or scrambled under another key, reads as nothing: the
    // operator learns why (the file's name only, never its content).
    if (const String fault = ScrambleFault(stored); !fault.empty()) {
      SetLastDbeError(kErrRemoteOpen, u"Verbindungsdatei " + FileNamePart(l_FileName) + fault);
      return kErrRemoteOpen;
    }
    // Arguments take precedence: the file's username, password and server fill only fields left
    // empty. filepath, readonly and database are always taken from the file.
    const TStringList lines = SplitLines(UncryptText(stored));
    if (dbUser.empty()) dbUser = LineValue(lines, u"username");
    if (dbPassword.empty()) dbPassword = LineValue(lines, u"password");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dbHost.empty()) dbHost = LineValue(lines, u"server");
    }
    dbFilesPath = LineValue(lines, u"filepath");
    // Read-only is set only when the text, cut at any NUL and trimmed, is exactly "1".
    dbFilesReadOnly = Trim(TrimAtNull(LineValue(lines, u"readonly"))) == u"1";
    dbDatabase = LineValue(lines, u"database");
  }

  // The file's user goes before the one this server runs as, so each branch shows as itself.
  if (dbUser.empty()) dbUser = GetWindowsUserName();

  // With a certificate, the server addresses come from the certificate.
  if (!l_CertFile.empty()) {
    // A certificate is read only from the connection file's own folder, by its bare name.
    const String name = l_CertFile;
    // A separator, "." or ".." is refused, so the resolved path cannot leave the connection file's
    // folder.
    if (name.find_first_of(u"/\\") != String::npos || name == u"." || name == u"..") {
      SetLastDbeError(kErrRemoteOpen, u"Zertifikatsdatei: kein Dateiname im Ordner der Verbindungsdatei");
      return kErrRemoteOpen;
    }
    const String folder = GetParentFolder(l_FileName);
    // With no parent folder, the bare name is used as given, relative to the process's working
    // folder.
    const String path = folder.empty() ? name : AddPathDelimiter(folder) + name;
    // The file as the issuing server writes it, scrambled under its key: a server with another
    // CryptDefaultKey cannot read it, and the operator learns so.
    TCertificate certificate;
    // The error names the first failing cause. A missing file is "not found". An existing file
    // reports its scramble state, and a scrambled file that still does not read is reported as not
    // a certificate.
    if (!ReadCertificateFile(path, certificate)) {
      String fault = u" nicht gefunden";
      if (IsExistingFile(path)) {
        fault = ScrambleFault(LoadTextFile(path));
        if (fault.empty()) fault = u" ist kein Zertifikat";
      }
      SetLastDbeError(kErrRemoteOpen, u"Zertifikatsdatei " + name + fault);
      return kErrRemoteOpen;
    }
    dbCertID = certificate.ID;
    dbCertVersion = certificate.Version;
    dbCertServerIntranet = certificate.Intranet;
    dbCertServerInternet = certificate.Internet;
    // Any host from the argument or the connection file is dropped; only the certificate's
    // intranet and internet addresses stay set for this opening.
    std::lock_guard<std::mutex> lock(mutex_);
    dbHost.clear();
  }

  std::unique_ptr<TXML> login = LoginDocument();
  // Each aux line becomes a login text "aux-<name>" holding its value. A line without '=' serves
  // as both: "lang=de" gives aux-lang="de", while "trace" gives aux-trace="trace". Empty lines are
  // skipped.
  for (const String& line : SplitLines(l_AuxData)) {
    if (line.empty()) continue;
    const size_t eq = line.find(u'=');
    login->ActiveNode->SetText(u"aux-" + (eq == String::npos ? line : line.substr(0, eq)),
                               eq == String::npos ? line : line.substr(eq + 1));
  }
  // The login is sent without queueing, since it needs a direct answer. Transmit works on the
  // document in place, and the reply is read from the same pointer.
  if (Transmit(login, false, String()) != kTransmitReply || !login) return kErrRemoteOpen;
  // A reply without RESULT counts as failure here, because ResultValueOf would read it as 0, which
  // means success.
  if (!login->GetNodeDirect(u"RESULT")) return kErrRemoteOpen;
  const int64_t value = ResultValueOf(*login);
  // Called for every answered login. A loop refusal (kErrRemoteOpen) is reported once per file,
  // and any other answer clears that file's mark.
  NoteLoop(l_FileName, value == kErrRemoteOpen, Host());
  // The server's nonzero result goes back to the caller as it is, narrowed to 32 bits.
  if (value != 0) return static_cast<int32_t>(value);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The connection text stays "" when the reply carries none.
    dbConnection = ResultText(*login, u"dbconnection", String());
  }

  // A second round trip fetches the table definitions, stamped like every command after the login.
  std::unique_ptr<TXML> structure = NewCommand(u"gettablestructure");
  StampSession(*structure);
  if (Transmit(structure, false, String()) != kTransmitReply || !structure) return kErrRemoteOpen;
  // A reply without TABLES leaves TableDefs as they were.
  if (auto tables = structure->GetNodeDirect(u"TABLES")) TableDefs.FromXml(tables.get());
  // Failing to learn the offset does not fail the opening; ServerUtcOffset then reports it unknown
  // unless an earlier opening set it.
  LearnServerUtcOffset();
  return 0;
}

void TDatabaseEngine::LearnServerUtcOffset() {
  std::unique_ptr<TXML> doc = NewCommand(u"listdatabases");
  if (Transmit(doc, false, String()) != kTransmitReply || !doc) return;
  auto databases = doc->GetNodeDirect(u"DATABASES");
  if (!databases) return;
  // Our name is compared upper-case, trimmed and without its last extension: "Sales.dat" gives
  // "SALES". Server entry names are compared upper-case and trimmed, with the extension kept.
  String wanted = UpperTrim(dbDatabase);
  if (const size_t dot = wanted.rfind(u'.'); dot != String::npos) wanted.resize(dot);
  bool found = false;
  int32_t minutes = 0;
  for (int i = 0; i < databases->Count(); ++i) {
    std::unique_ptr<TXmlNode> entry = databases->GetNode(i);
    // Non-element children are skipped, as are entries lacking either time (below 1).
    if (entry->Node.type() != pugi::node_element) continue;
    const double local = entry->GetFloat_(u"datetime", 0);
    const double utc = entry->GetFloat_(u"uct-datetime", 0);
    if (local < 1 || utc < 1) continue;
    // Our own database's file first; any other file of that server tells the same offset.
    const bool ours = UpperTrim(entry->GetText(u"name", String())) == wanted;
    // The first usable entry is kept as a fallback and later foreign ones are ignored; our own
    // entry overrides it and ends the loop.
    if (found && !ours) continue;
    found = true;
    // The times are day fractions, so the difference times 1440 gives minutes: local 45000.5 and
    // UTC 45000.458333 differ by 0.041667 days, which is 60 minutes.
    minutes = static_cast<int32_t>(std::lround((local - utc) * 1440.0));
    if (ours) break;
  }
  // Without a usable entry, the stored offset and its known flag stay as they were.
  if (!found) return;
  std::lock_guard<std::mutex> lock(mutex_);
  serverOffsetKnown_ = true;
  serverOffsetMinutes_ = minutes;
}

bool TDatabaseEngine::ServerUtcOffset(int32_t& l_Minutes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The minutes are written even when unknown; only the returned flag says whether they hold.
  l_Minutes = serverOffsetMinutes_;
  return serverOffsetKnown_;
}

TDateTime TDatabaseEngine::ToServerLocal(TDateTime l_Local) const {
  int32_t server = 0;
  // A zero date (an empty value) and an unknown server offset both return the value unchanged.
  if (std::fabs(l_Local) < 0.000001 || !ServerUtcOffset(server)) return l_Local;
  // Two servers on one clock zone keep the value as it is, so daylight saving stays theirs.
  const TDateTime now = NowDateTime();
  // Our own offset in minutes comes from the current time. With own 120 and server 60, 12:00 local
  // becomes 10:00 UTC and then 11:00 server time; equal offsets skip the conversion.
  const int32_t own = static_cast<int32_t>(std::lround((now - LocalToUtc(now)) * 1440.0));
  if (own == server) return l_Local;
  return LocalToUtc(l_Local) + static_cast<double>(server) / 1440.0;
}

bool TDatabaseEngine::CloseDB() {
  std::unique_ptr<TXML> doc = NewCommand(u"closedatabase");
  StampSession(*doc);
  // Local state is cleared only after a direct reply; the reply's result value is not read.
  if (Transmit(doc, false, String()) != kTransmitReply) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dbConnection.clear();
  }
  TableDefs.Clear();
  return true;
}

// ---------------------------------------------------------------------------------------------
// One command

bool TDatabaseEngine::Ask(std::unique_ptr<TXML> l_Xml, int64_t& l_Value, std::unique_ptr<TXML>& l_Reply,
                          bool l_Queueable, bool* l_Queued) {
  // Cleared first, so every failing path leaves 0.
  l_Value = 0;
  StampSession(*l_Xml);
  // With l_Queueable, Transmit may queue the command instead of answering. That returns false and
  // leaves l_Reply untouched, with *l_Queued telling the two apart.
  const int32_t rc = Transmit(l_Xml, l_Queueable, String());
  if (l_Queued != nullptr) *l_Queued = rc == kTransmitQueued;
  if (rc != kTransmitReply || !l_Xml) return false;
  l_Value = ResultValueOf(*l_Xml);
  // The reply moves to the caller only on a direct answer.
  l_Reply = std::move(l_Xml);
  return true;
}

bool TDatabaseEngine::Run(std::unique_ptr<TXML> l_Xml, bool l_Queueable, bool* l_Queued) {
  int64_t value = 0;
  std::unique_ptr<TXML> reply;
  bool queued = false;
  const bool answered = Ask(std::move(l_Xml), value, reply, l_Queueable, &queued);
  if (l_Queued != nullptr) *l_Queued = queued;
  // A queued command counts as success, since its outcome arrives with its batch; an answered one
  // succeeds only with result 0.
  return queued || (answered && value == 0);
}

int32_t TDatabaseEngine::TableIndexOf(const String& l_Type) const {
  // Type names are compared trimmed and upper-case. Entries with an empty TypeName are skipped, so
  // an empty name never matches and gives -1.
  const String wanted = UpperTrim(l_Type);
  for (int32_t i = 0; i < TableDefs.Count(); ++i) {
    const TdbeTableDef* def = TableDefs.GetTableDef(i);
    if (def != nullptr && !def->TypeName.empty() && UpperTrim(def->TypeName) == wanted) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Schema

bool TDatabaseEngine::AddTableDef(const TdbeTableDef& l_TableDef) {
  // The duplicate check comes first, so an existing table reports kErrTableExists even if its name
  // is also invalid.
  if (TableIndexOf(l_TableDef.TypeName) >= 0) {
    SetLastDbeErrorCode(kErrTableExists);
    return false;
  }
  bool valid = ValidName(l_TableDef.TypeName);
  // The && stops name checks after the first invalid one; the table name and every field name must
  // pass.
  for (const TdbeTableField& field : l_TableDef.Fields) valid = valid && ValidName(field.Name);
  if (!valid) {
    SetLastDbeErrorCode(kErrInvalidName);
    return false;
  }
  try {
    std::unique_ptr<TXML> doc = NewCommand(u"addtabledef");
    StampSession(*doc);
    doc->AddNode(u"TABLES");
    l_TableDef.ToXml(*doc->ActiveNode);
    // Sent queueable, so inside a batch the command may be queued rather than answered.
    const int32_t rc = Transmit(doc, true, String());
    // Queued in an open transaction: the table is made with the batch, in the form sent.
    if (rc != kTransmitQueued) {
      if (rc != kTransmitReply || !doc) return false;
      const int64_t value = ResultValueOf(*doc);
      LogRefusal(u"addtabledef", value);
      if (value != 0) return false;
      // When answered, the server's own form of the new table is adopted. If that cannot be read,
      // or the table is already known, the local copy below is built instead.
      if (AdoptServerTableDef(l_TableDef.TypeName) != nullptr) return true;
    }
    // The local copy starts with an ObjectID blob field and skips any field whose upper-case name
    // is OBJECTID, so it never holds two.
    TdbeTableDef* def = TableDefs.Add(l_TableDef.TypeName, 0, 0);
    def->Name = l_TableDef.Name.empty() ? l_TableDef.TypeName : l_TableDef.Name;
    def->AddField(u"ObjectID", 0, kVarTypeBlob, 0, 0);
    for (const TdbeTableField& field : l_TableDef.Fields) {
      if (field.NameU == u"OBJECTID") continue;
      def->AddField(field.Name, static_cast<uint16_t>(field.Flags), field.VarType, field.Length,
                    field.Decimal);
    }
    return true;
  } catch (...) {
    SetLastDbeErrorCode(kErrTableCreateFailed);
    return false;
  }
}

TdbeTableDef* TDatabaseEngine::GetTableDef(const String& l_TableName) {
  const int32_t index = TableIndexOf(l_TableName);
  if (index < 0) {
    // The error carries the missing table's name.
    SetLastDbeError(kErrNoTableDef, l_TableName);
    return nullptr;
  }
  return TableDefs.GetTableDef(index);
}

bool TDatabaseEngine::TableRename(const String& l_TableName, const String& l_NewName) {
  // Checks run in order (names, source exists, target free), and each sets its own error code.
  if (!ValidName(l_TableName) || !ValidName(l_NewName)) {
    SetLastDbeErrorCode(kErrInvalidName);
    return false;
  }
  const int32_t index = TableIndexOf(l_TableName);
  if (index < 0) {
    SetLastDbeErrorCode(kErrNoTable);
    return false;
  }
  if (TableIndexOf(l_NewName) >= 0) {
    SetLastDbeErrorCode(kErrNewTableExists);
    return false;
  }
  std::unique_ptr<TXML> doc = NewCommand(u"tablerename");
  doc->ActiveNode->SetText(u"from", l_TableName);
  doc->ActiveNode->SetText(u"to", l_NewName);
  if (!Run(std::move(doc), true)) return false;
  // TableDefs is renamed only after the server accepted or queued the command.
  TableDefs.Rename(index, l_NewName);
  return true;
}

bool TDatabaseEngine::TableDelete(const String& l_TableName) {
  // No name check is made; an unknown table is refused before anything is sent.
  const int32_t index = TableIndexOf(l_TableName);
  if (index < 0) {
    SetLastDbeErrorCode(kErrNoTable);
    return false;
  }
  std::unique_ptr<TXML> doc = NewCommand(u"tabledelete");
  doc->ActiveNode->SetText(u"name", l_TableName);
  if (!Run(std::move(doc), true)) return false;
  // The local definition is removed only after success or queuing.
  TableDefs.Delete(index);
  return true;
}

bool TDatabaseEngine::TableZip(const String& l_TableName) {
  if (TableIndexOf(l_TableName) < 0) {
    SetLastDbeErrorCode(kErrNoTable);
    return false;
  }
  // Table definitions are untouched. An exception returns false without setting an error code.
  try {
    std::unique_ptr<TXML> doc = NewCommand(u"tablezip");
    doc->ActiveNode->SetText(u"name", l_TableName);
    return Run(std::move(doc), true);
  } catch (...) {
    return false;
  }
}

bool TDatabaseEngine::TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef) {
  if (TableIndexOf(l_TableName) >= 0) {
    SetLastDbeErrorCode(kErrNewTableExists);
    return false;
  }
  // The command sends only the name; the table's fields come from the server.
  std::unique_ptr<TXML> doc = NewCommand(u"tablecreate");
  doc->ActiveNode->SetText(u"name", l_TableName);
  bool queued = false;
  if (!Run(std::move(doc), true, &queued)) return false;
  // When answered, the server's definition is adopted. When queued, or when adoption fails, a
  // local one with a 64-character varchar ObjectID is built.
  if (!queued && (l_TableDef = AdoptServerTableDef(l_TableName)) != nullptr) return true;
  TdbeTableDef* def = TableDefs.Add(l_TableName, 0, 0);
  def->Name = l_TableName;
  def->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
  l_TableDef = def;
  return true;
}

bool TDatabaseEngine::ReadServerTableDefs(TdbeTableDefs& l_Defs) {
  std::unique_ptr<TXML> doc = NewCommand(u"gettablestructure");
  StampSession(*doc);
  // The command answers 4 even with its tables: the TABLES element tells.
  if (Transmit(doc, false, String()) != kTransmitReply || !doc) return false;
  auto tables = doc->GetNodeDirect(u"TABLES");
  return tables && l_Defs.FromXml(tables.get());
}

bool TDatabaseEngine::ReloadStructure() {
  TdbeTableDefs server;
  // If the server's definitions cannot be read, TableDefs is left as it is; otherwise
  // FollowTableDefs brings the local set in line with the server's.
  if (!ReadServerTableDefs(server)) return false;
  FollowTableDefs(TableDefs, server);
  return true;
}

TdbeTableDef* TDatabaseEngine::AdoptServerTableDef(const String& l_TableName) {
  // The other server's engine decides how a new table's fields are kept (a native database keeps
  // every field untyped): the copy takes the table as that server has it, so a value goes to it
  // converted as that server converts it.
  TdbeTableDefs server;
  if (!ReadServerTableDefs(server)) return nullptr;
  const TdbeTableDef* found = server.GetTableDef(l_TableName);
  // An unknown table, or one already held locally, yields null; callers then build their own
  // definition.
  if (found == nullptr || TableIndexOf(l_TableName) >= 0) return nullptr;
  TdbeTableDef* def = TableDefs.Add(found->TypeName, 0, 0);
  def->Name = found->Name;
  for (const TdbeTableField& field : found->Fields)
    def->AddField(field.Name, static_cast<uint16_t>(field.Flags), field.VarType, field.Length, field.Decimal);
  return def;
}

bool TDatabaseEngine::IndexAdd(const String& l_IndexName, const String& l_TableName, const String& l_Fields,
                               const String& l_Order, bool l_UniqueValues) {
  // No local check or TableDefs change is made; the server alone judges the index.
  std::unique_ptr<TXML> doc = NewCommand(u"addindex");
  doc->ActiveNode->SetText(u"name", l_IndexName);
  doc->ActiveNode->SetText(u"tablename", l_TableName);
  doc->ActiveNode->SetText(u"fieldnames", l_Fields);
  doc->ActiveNode->SetText(u"order", l_Order);
  // The unique flag goes as the text "True" or "False".
  doc->ActiveNode->SetText(u"unique", l_UniqueValues ? u"True" : u"False");
  return Run(std::move(doc), true);
}

bool TDatabaseEngine::IndexDelete(const String& l_IndexName) {
  std::unique_ptr<TXML> doc = NewCommand(u"deleteindex");
  doc->ActiveNode->SetText(u"name", l_IndexName);
  return Run(std::move(doc), true);
}

bool TDatabaseEngine::FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index,
                                  int32_t l_FieldType, int32_t l_FieldLen, int32_t l_DecLen,
                                  int32_t l_Flags) {
  // Beyond the name alphabet, a field name must not contain '.'.
  if (!ValidName(l_TableName) || !ValidName(l_FieldName) || l_FieldName.find(u'.') != String::npos) {
    SetLastDbeErrorCode(kErrInvalidName);
    return false;
  }
  const int32_t index = TableIndexOf(l_TableName);
  if (index < 0) {
    SetLastDbeErrorCode(kErrNoTable);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetTableDef(index);
  if (def->Exists(l_FieldName)) {
    SetLastDbeErrorCode(kErrFieldExists);
    return false;
  }
  // An l_Index of 0 appends; otherwise it is 1-based. With 3 fields: 0 gives position 3, 1 gives
  // 0, 4 gives 3, 5 gives 4, which is refused, and negative values are refused.
  const int32_t position = l_Index == 0 ? def->Count() : l_Index - 1;
  if (position < 0 || position > def->Count()) {
    SetLastDbeErrorCode(kErrFieldPosition);
    return false;
  }
  // The server counts positions from 1 (0 appends), as this call does: the field lands where a
  // direct call would put it.
  std::unique_ptr<TXML> doc = NewCommand(u"fieldinsert");
  doc->ActiveNode->SetText(u"table", l_TableName);
  doc->ActiveNode->SetText(u"name", l_FieldName);
  // The server gets l_Index as the caller gave it, not the 0-based position.
  doc->ActiveNode->SetValue(u"index", int64_t{l_Index});
  doc->ActiveNode->SetValue(u"vartype", int64_t{l_FieldType});
  doc->ActiveNode->SetValue(u"length", int64_t{l_FieldLen});
  doc->ActiveNode->SetValue(u"decimal", int64_t{l_DecLen});
  doc->ActiveNode->SetValue(u"flags", int64_t{l_Flags});
  if (!Run(std::move(doc), true)) return false;
  // The local definition changes only after the server accepted or queued the command.
  def->InsField(l_FieldName, position, l_FieldType, l_FieldLen, l_DecLen, 0);
  return true;
}

bool TDatabaseEngine::FieldAppend(const String& l_TableName, const String& l_FieldName, int32_t l_FieldType,
                                  int32_t l_FieldLen, int32_t l_DecLen, int32_t l_Flags) {
  // Index 0 means append at the end.
  return FieldInsert(l_TableName, l_FieldName, 0, l_FieldType, l_FieldLen, l_DecLen, l_Flags);
}

// ---------------------------------------------------------------------------------------------
// Parameters

bool TDatabaseEngine::Set_(const String& l_FeldName, const String& l_Value) {
  // Every parameter travels as text, queueable; the typed setters below only format the value.
  std::unique_ptr<TXML> doc = NewCommand(u"setvalue");
  doc->ActiveNode->SetText(u"fieldname", l_FeldName);
  doc->ActiveNode->SetText(u"value", l_Value);
  return Run(std::move(doc), true);
}

bool TDatabaseEngine::SetFloat(const String& n, double v) { return Set_(n, FloatToStrDot(v)); }
bool TDatabaseEngine::SetInt(const String& n, int32_t v) { return Set_(n, IntToStrSafe(v)); }
// Booleans go as "1" or "0", times as the day fraction only, and dates as an integer day count.
bool TDatabaseEngine::SetBool(const String& n, bool v) { return Set_(n, v ? u"1" : u"0"); }
bool TDatabaseEngine::SetTime(const String& n, TDateTime v) {
  return Set_(n, FloatToStrDot(TimeFraction(v)));
}
bool TDatabaseEngine::SetDate(const String& n, TDateTime v) { return Set_(n, IntToStrSafe(DateToDays(v))); }
bool TDatabaseEngine::SetDateTime(const String& n, TDateTime v) { return Set_(n, FloatToStrDot(v)); }

bool TDatabaseEngine::AskValue(const String& l_FeldName, const String& l_Default,
                               std::unique_ptr<TXML>& l_Reply) {
  std::unique_ptr<TXML> doc = NewCommand(u"getvalue");
  doc->ActiveNode->SetText(u"fieldname", l_FeldName);
  // The default goes to the server with the question. The reply's result value is not judged.
  doc->ActiveNode->SetText(u"default", l_Default);
  int64_t value = 0;
  return Ask(std::move(doc), value, l_Reply);
}

String TDatabaseEngine::Get_(const String& l_FeldName, const String& l_Default) {
  std::unique_ptr<TXML> reply;
  // No reply returns l_Default. A reply without value_field returns "", not the default.
  if (!AskValue(l_FeldName, l_Default, reply)) return l_Default;
  return ResultText(*reply, u"value_field", String());
}

std::optional<String> TDatabaseEngine::ReadValue(const String& l_FeldName, const String& l_Default) {
  std::unique_ptr<TXML> reply;
  // No reply and a reply without value_field both give nullopt, so "" means an empty stored value.
  if (!AskValue(l_FeldName, l_Default, reply)) return std::nullopt;
  // A server that could not read the value (its own other server down) answers none.
  auto result = reply->GetNodeDirect(u"RESULT");
  if (!result || !result->Exists(u"value_field")) return std::nullopt;
  return result->GetText(u"value_field", String());
}

double TDatabaseEngine::GetFloat(const String& l_FeldName, double l_Default) {
  // The default is sent as text so the server answers it for an absent value; 0 is the fallback
  // argument for text that does not parse.
  return StrToFloatDot(Get_(l_FeldName, FloatToStrDot(l_Default)), 0);
}

int32_t TDatabaseEngine::GetInt(const String& l_FeldName, int32_t l_Default) {
  const String text = Get_(l_FeldName, IntToStrSafe(l_Default));
  // An integer text within 32 bits returns directly. Anything else goes to GetAnsiFloat: "12.7"
  // gives 12, while "3000000000" passes IsInt64Str, fails TryParseInt32 and gives 0.
  if (IsInt64Str(Trim(text))) {
    int64_t whole = 0;
    if (TryParseInt32(text, whole)) return static_cast<int32_t>(whole);
  }
  const double number = GetAnsiFloat(l_FeldName, l_Default);
  // Non-finite or out-of-range numbers give 0, not the default.
  if (!std::isfinite(number) || number > INT32_MAX || number < INT32_MIN) return 0;
  return static_cast<int32_t>(number);
}

bool TDatabaseEngine::GetBool(const String& l_FeldName, bool l_Default) {
  // The default goes as "J" or "N". After upper-casing, only the listed texts read true; anything
  // else, "" included, reads false.
  const String text = UpperCase(Get_(l_FeldName, l_Default ? u"J" : u"N"));
  return text == u"J" || text == u"JA" || text == u"1" || text == u"X" || text == u"Y" || text == u"YES" ||
         text == u"TRUE";
}

TDateTime TDatabaseEngine::GetTime(const String& l_FeldName, TDateTime l_Default) {
  // Only the time-of-day fraction of the stored number is kept.
  return TimeFraction(GetFloat(l_FeldName, l_Default));
}

TDateTime TDatabaseEngine::GetDate(const String& l_FeldName, TDateTime l_Default) {
  // Truncated to whole days: 45000.75 gives 45000. A zero result returns l_Default.
  const double value = std::trunc(GetFloat(l_FeldName, l_Default));
  return value == 0 ? l_Default : value;
}

TDateTime TDatabaseEngine::GetDateTime(const String& l_FeldName, TDateTime l_Default) {
  // A zero result returns l_Default.
  const double value = GetFloat(l_FeldName, l_Default);
  return value == 0 ? l_Default : value;
}

bool TDatabaseEngine::ParDelete(const String& l_FeldName) {
  std::unique_ptr<TXML> doc = NewCommand(u"deletevalue");
  doc->ActiveNode->SetText(u"fieldname", l_FeldName);
  return Run(std::move(doc), true);
}

int32_t TDatabaseEngine::GetParType(const String& l_FeldName) {
  // Asked with an empty default, so an absent parameter's type comes from GuessVarType of "".
  return GuessVarType(Get_(l_FeldName, String()));
}

// ---------------------------------------------------------------------------------------------
// Objects and SQL

String TDatabaseEngine::WhereConcat(const String& l_par1, const String& l_par2, const String& l_par3,
                                    const String& l_par4) {
  // The first part is always kept, even when empty. Later parts join with " || " only when
  // non-empty: ("a","","b","") gives "a || b", and ("","b","","") gives " || b".
  String result = l_par1;
  for (const String* part : {&l_par2, &l_par3, &l_par4}) {
    if (!part->empty()) result += u" || " + *part;
  }
  return result;
}

std::unique_ptr<TdbeObject> TDatabaseEngine::CreateObject(const String& l_TypeName) {
  auto object = std::make_unique<TdbeObject>();
  // The object is bound to this engine and owned by the caller.
  object->CreateObject(this, l_TypeName);
  return object;
}

bool TDatabaseEngine::RunSQL(const String& l_Sql, String& l_Values) {
  // l_Values is emptied first; success depends on the reply's value alone.
  l_Values.clear();
  std::unique_ptr<TXML> doc = NewCommand(u"sqlcommand");
  doc->ActiveNode->SetText(u"sql", l_Sql);
  int64_t value = 0;
  std::unique_ptr<TXML> reply;
  if (!Ask(std::move(doc), value, reply)) return false;
  LogRefusal(u"sqlcommand", value);
  return value == 0;
}

int32_t TDatabaseEngine::ObjectCount(const String& l_Types, const String& l_Where) {
  std::unique_ptr<TXML> doc = NewCommand(u"objectcount");
  doc->ActiveNode->SetText(u"types", l_Types);
  doc->ActiveNode->SetText(u"where", l_Where);
  int64_t value = 0;
  std::unique_ptr<TXML> reply;
  // A count the other server did not make, or that never arrived, is no count of 0.
  if (!Ask(std::move(doc), value, reply)) return kErrSqlFailed;
  LogRefusal(u"objectcount", value);
  if (value != 0) return kErrSqlFailed;
  // The count is read from the reply's objectcount text, with "0" when absent.
  return StrToIntSafe(ResultText(*reply, u"objectcount", u"0"));
}

namespace {

// The one object of a "getobject" reply; null unless OBJECTS holds exactly one child.
std::unique_ptr<TdbeObject> OnlyObject(TDatabaseEngine& l_dbe, const TXML& l_Reply) {
  auto objects = l_Reply.GetNodeDirect(u"OBJECTS");
  if (!objects) return nullptr;
  std::unique_ptr<TXmlNode> only;
  int elements = 0;
  for (int i = 0; i < objects->Count(); ++i) {
    std::unique_ptr<TXmlNode> child = objects->GetNode(i);
    if (child->Node.type() != pugi::node_element) continue;
    if (++elements == 1) only = std::move(child);
  }
  if (elements != 1) return nullptr;
  std::unique_ptr<TdbeObject> object = l_dbe.CreateObject(only->GetText(u"objecttype", String()));
  if (!object->SetDataXml(*only)) return nullptr;
  return object;
}

}  // namespace

bool TDatabaseEngine::GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object,
                                const String& l_Types) {
  // Reset first, so every failure leaves l_Object null.
  l_Object.reset();
  std::unique_ptr<TXML> doc = NewCommand(u"getobject");
  doc->ActiveNode->SetText(u"id", l_ID);
  doc->ActiveNode->SetText(u"type", l_Types);
  int64_t value = 0;
  std::unique_ptr<TXML> reply;
  if (!Ask(std::move(doc), value, reply) || value != 0) return false;
  // The call still returns true when no single object came back; l_Object is then null.
  l_Object = OnlyObject(*this, *reply);
  // A table without an "ObjectID" field (native, file-folder) answers its fields only: the object
  // is the one asked for, and an edit must reach it under that id.
  if (l_Object && l_Object->ObjectID.empty()) l_Object->ObjectID = l_ID.substr(0, l_ID.find(u'@'));
  return true;
}

bool TDatabaseEngine::GetObjectByFilter(const String& l_Types, const String& l_Filter,
                                        std::unique_ptr<TdbeObject>& l_Object) {
  l_Object.reset();
  std::unique_ptr<TXML> doc = NewCommand(u"getobject");
  doc->ActiveNode->SetText(u"where", l_Filter);
  doc->ActiveNode->SetText(u"type", l_Types);
  int64_t value = 0;
  std::unique_ptr<TXML> reply;
  if (!Ask(std::move(doc), value, reply) || value != 0) return false;
  // Unlike GetObject, no ObjectID is filled in, since no id was asked for.
  l_Object = OnlyObject(*this, *reply);
  return true;
}

String TDatabaseEngine::GetObjectType(const String& l_ID) {
  std::unique_ptr<TXML> doc = NewCommand(u"getobjecttype");
  doc->ActiveNode->SetText(u"id", l_ID);
  int64_t value = 0;
  std::unique_ptr<TXML> reply;
  // No reply gives "". The reply's result value is not judged.
  if (!Ask(std::move(doc), value, reply)) return String();
  return ResultText(*reply, u"value", String());
}

bool TDatabaseEngine::ObjectExists(const String& l_ID) {
  std::unique_ptr<TXML> doc = NewCommand(u"objectexists");
  doc->ActiveNode->SetText(u"id", l_ID);
  // Sent unqueued, since the answer itself is the result: true only for an answered result 0.
  return Run(std::move(doc), false);
}

bool TDatabaseEngine::ObjectDelete(const String& l_ID) {
  std::unique_ptr<TXML> doc = NewCommand(u"deleteobject");
  doc->ActiveNode->SetText(u"id", l_ID);
  // Queueable; a queued deletion counts as success.
  return Run(std::move(doc), true);
}

bool TDatabaseEngine::ObjectsDelete(const String& l_Types, const String& l_Where) {
  std::unique_ptr<TXML> doc = NewCommand(u"deleteobjects");
  doc->ActiveNode->SetText(u"types", l_Types);
  doc->ActiveNode->SetText(u"where", l_Where);
  // Deletes by types and where clause in one command, queueable.
  return Run(std::move(doc), true);
}

String TDatabaseEngine::GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) {
  std::unique_ptr<TXML> doc = NewCommand(u"getrelationfield");
  doc->ActiveNode->SetText(u"type", l_TableName);
  doc->ActiveNode->SetText(u"field", l_FieldName);
  doc->ActiveNode->SetText(u"filter", l_Filter);
  doc->ActiveNode->SetText(u"default", l_Default);
  int64_t value = 0;
  std::unique_ptr<TXML> reply;
  // No reply gives l_Default; a reply lacking value gives "".
  if (!Ask(std::move(doc), value, reply)) return l_Default;
  return ResultText(*reply, u"value", String());
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                                            const String& l_Order, int32_t l_MaxCount) {
  // The list is built from types, where clause and order, and ScanAll reads it with l_MaxCount.
  auto list = std::make_unique<TdbeObjectList>(this, l_Types, l_Where, l_Order, String(), String(), nullptr);
  list->ScanAll(l_MaxCount);
  return list;
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::GetObjects(const String& l_ObjectIDs,
                                                            const String& l_Order) {
  auto list =
      std::make_unique<TdbeObjectList>(this, String(), String(), l_Order, l_ObjectIDs, String(), nullptr);
  list->ScanAll(0);
  return list;
}

}  // namespace nebix::cloud
