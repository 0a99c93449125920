// The remote back end of the folder store (location 10): the store of a database that lives on
// another server of this kind is that server's store, kept there for this store's folder
// connection. Every operation is one folder command sent through the database's link; uploads post
// the file's bytes with the command in the URL, downloads fetch the file at the command's URL.
// Paths and names go as the caller gave them: the other server's store applies its own rules.
// Depends on front/folders/folder_store.h, the front database's remote link (engine_interface.h),
// foundation/ (XML model, HTTP transfers, paths, dates).
#include <cmath>
#include <cstdlib>

#include "foundation/lib_http.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "front/engine_interface.h"
#include "front/folders/folder_store.h"
#include "front/lib_nebix.h"
#include "model/wire_form.h"
#include "platform/operator_log.h"

namespace nebix::front {

namespace {

// Gives the database's remote link, or null when the engine wrapper or its engine is missing;
// every remote operation below starts here and gives up (false, an empty result or no change) on
// null.
IRemoteLink* LinkOf(TDatabaseEngine* l_dbe) {
  return l_dbe != nullptr && l_dbe->Engine() != nullptr ? l_dbe->Engine()->RemoteLink() : nullptr;
}

// Percent-encodes every byte outside letters, digits and "-._~" (the Base64 padding "#" included).
std::string PercentEncode(const std::string& l_Bytes) {
  // Upper-case digits, one per half byte: each escaped byte becomes three characters, e.g. a space
  // (0x20) gives "%20" and byte 0xC3 gives "%C3" (0xC3 >> 4 is 12, "C"; 0xC3 & 15 is 3).
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : l_Bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A missing or unreadable attribute gives the default 0, and a non-finite result is mapped to 0 as
// well, so every date read from a reply is a finite number.
double NumberOf(const TXmlNode& l_Node, const String& l_Name) {
  const double value = StrToFloatDot(l_Node.GetText(l_Name, String()), 0);
  return std::isfinite(value) ? value : 0;
}

// l_Full adds the object id list and the internal path: listings read them, the single lookup of
// RemoteGetFileInfoIn does not. Attributes the reply lacks stay false, empty or 0.
TdbeFileInfo ReadFileInfo(const TXmlNode& l_Node, bool l_Full) {
  TdbeFileInfo info;
  info.Exists = l_Node.GetBool(u"exists", false);
  info.FileDateTimeExists = l_Node.GetBool(u"filedatetimeexists", false);
  info.ObjectID = l_Node.GetText(u"objectid", String());
  if (l_Full) info.ObjectIDList = l_Node.GetText(u"objectidlist", String());
  info.Name = l_Node.GetText(u"name", String());
  info.ShortName = l_Node.GetText(u"shortname", String());
  if (l_Full) info.PathIntern = l_Node.GetText(u"pathintern", String());
  info.FileDateTime = NumberOf(l_Node, u"filedatetime");
  info.FileDateTimeCreate = NumberOf(l_Node, u"filedatetimecreate");
  info.FileDateTimeUpload = NumberOf(l_Node, u"filedatetimeupload");
  // Parsed as a 64-bit decimal: text that is no number gives 0, and a value out of range is
  // clamped by strtoll.
  info.FileSize = std::strtoll(StringToUtf8(l_Node.GetText(u"filesize", u"0")).c_str(), nullptr, 10);
  info.Attributes = static_cast<int32_t>(l_Node.GetInt(u"attributes", 0));
  return info;
}

}  // namespace

// RemoteDisconnect returns at once when DirConnection is below 0, so a store that never connected,
// or was refused, sends nothing here.
TdbeFolders::~TdbeFolders() {
  if (IsRemote()) RemoteDisconnect();
}

// Builds one command with the given attributes on its active node; the folder connection number is
// added only when l_WithFolder is set, which folder.connect turns off since it has no number yet.
// The session stamp comes last, after every attribute. Null when there is no link.
std::unique_ptr<TXML> TdbeFolders::RemoteCommand(const String& l_Command,
                                                 const std::vector<std::pair<String, String>>& l_Attributes,
                                                 bool l_WithFolder) {
  IRemoteLink* link = LinkOf(dbe);
  if (link == nullptr) return nullptr;
  std::unique_ptr<TXML> doc = link->NewCommand(l_Command);
  for (const auto& [name, value] : l_Attributes) doc->ActiveNode->SetText(name, value);
  if (l_WithFolder) doc->ActiveNode->SetText(u"folderconnection", IntToStrSafe(DirConnection));
  link->StampSession(*doc);
  return doc;
}

// Transmit takes the document by reference and the answer is read from it afterwards, so the same
// document carries the reply. Fails on no link, a null command, a failed transmission or a nonzero
// RESULT value; a reply without RESULT counts as success. l_Reply is left untouched on failure.
bool TdbeFolders::RemoteAsk(std::unique_ptr<TXML> l_Command, std::unique_ptr<TXML>& l_Reply) {
  IRemoteLink* link = LinkOf(dbe);
  if (link == nullptr || !l_Command || !link->Transmit(l_Command)) return false;
  auto result = l_Command->GetNodeDirect(u"RESULT");
  if (result && StrToIntSafe(result->GetText(u"value", u"0")) != 0) return false;
  l_Reply = std::move(l_Command);
  return true;
}

// For commands whose only answer is success or failure; the reply is dropped.
bool TdbeFolders::RemoteRun(const String& l_Command,
                            const std::vector<std::pair<String, String>>& l_Attributes) {
  std::unique_ptr<TXML> reply;
  return RemoteAsk(RemoteCommand(l_Command, l_Attributes), reply);
}

// One folder.currentfolder command answers every current-folder question; the caller picks the
// RESULT attribute (relpath, relpathid, fullpath, foldername or folderid). A failure gives an
// empty string, the same as an empty answer.
String TdbeFolders::RemoteCurrent(const String& l_AddPath, const char16_t* l_Attribute) {
  std::unique_ptr<TXML> reply;
  if (!RemoteAsk(RemoteCommand(u"folder.currentfolder", {{u"addpath", l_AddPath}}), reply)) return String();
  return reply->GetNodeText(u"RESULT", l_Attribute, String());
}

// When there is no link or the transmission fails, DirConnection keeps the value it had (Create
// sets -1 before calling).
void TdbeFolders::RemoteConnect() {
  IRemoteLink* link = LinkOf(dbe);
  if (link == nullptr) return;
  std::unique_ptr<TXML> doc = RemoteCommand(
      u"folder.connect", {{u"access", IntToStrSafe(DirAccess)}, {u"readonly", DirUseReadOnly ? u"1" : u"0"}},
      false);
  if (!doc || !link->Transmit(doc)) return;
  // "value" is the folder connection (from 0 up), or -1 when the other server refused.
  const String value = doc->GetNodeText(u"RESULT", u"value", u"-1");
  // A missing attribute reads as "-1", and text that is no integer also gives -1: "3" gives
  // connection 3, "abc" gives -1.
  DirConnection = IsInt64Str(value) ? StrToIntSafe(value) : -1;
}

// DirConnection becomes -1 even when the command failed, so a second call sends nothing.
void TdbeFolders::RemoteDisconnect() {
  if (DirConnection < 0) return;
  RemoteRun(u"folder.disconnect", {});
  DirConnection = -1;
}

// A successful reply without a folderid still answers true, with an empty id.
bool TdbeFolders::RemoteGetFolderID(const String& l_Path, String& l_FolderID) {
  std::unique_ptr<TXML> reply;
  if (!RemoteAsk(RemoteCommand(u"folder.getid", {{u"path", l_Path}}), reply)) return false;
  l_FolderID = reply->GetNodeText(u"RESULT", u"folderid", String());
  return true;
}

bool TdbeFolders::RemoteGetRelPathFromID(const String& l_FolderID, String& l_RelPath) {
  std::unique_ptr<TXML> reply;
  if (!RemoteAsk(RemoteCommand(u"folder.getrelpathfromid", {{u"folderid", l_FolderID}}), reply)) return false;
  l_RelPath = reply->GetNodeText(u"RESULT", u"relpathfromid", String());
  return true;
}

bool TdbeFolders::RemoteCreateFolder(const String& l_Path, String& l_FolderID) {
  std::unique_ptr<TXML> reply;
  if (!RemoteAsk(RemoteCommand(u"folder.create", {{u"path", l_Path}}), reply)) return false;
  l_FolderID = reply->GetNodeText(u"RESULT", u"folderid", String());
  return true;
}

// The list is cleared first, so a failure leaves it empty. Only element children of FOLDERS count,
// other nodes are skipped; a reply without FOLDERS is success with no subfolders.
bool TdbeFolders::RemoteGetSubFolders(const String& l_Path, TdbeDirectories& l_SubFolders) {
  l_SubFolders.clear();
  std::unique_ptr<TXML> reply;
  if (!RemoteAsk(RemoteCommand(u"folder.getsubfolders", {{u"path", l_Path}}), reply)) return false;
  if (auto folders = reply->GetNodeDirect(u"FOLDERS")) {
    for (int i = 0; i < folders->Count(); ++i) {
      std::unique_ptr<TXmlNode> node = folders->GetNode(i);
      if (node->Node.type() != pugi::node_element) continue;
      TdbeDirectory dir;
      dir.ID = node->GetText(u"id", String());
      dir.Parent = node->GetText(u"parent", String());
      dir.Name = node->GetText(u"name", String());
      dir.Typ = node->GetText(u"typ", String());
      dir.Data = node->GetText(u"data", String());
      dir.Flags = static_cast<int32_t>(node->GetInt(u"flags", 0));
      dir.Tag = static_cast<int32_t>(node->GetInt(u"tag", 0));
      dir.Attributes = static_cast<int32_t>(node->GetInt(u"attributes", 0));
      dir.DateTime = NumberOf(*node, u"datetime");
      dir.DateTimeUpload = NumberOf(*node, u"datetimeupload");
      dir.DateTimeCreate = NumberOf(*node, u"datetimecreate");
      l_SubFolders.push_back(std::move(dir));
    }
  }
  return true;
}

// As with subfolders: cleared first, element children of FILES only, each read in full.
bool TdbeFolders::RemoteGetFiles(const String& l_Path, TdbeFileInfos& l_Files) {
  l_Files.clear();
  std::unique_ptr<TXML> reply;
  if (!RemoteAsk(RemoteCommand(u"folder.getfileinfos", {{u"path", l_Path}}), reply)) return false;
  if (auto files = reply->GetNodeDirect(u"FILES")) {
    for (int i = 0; i < files->Count(); ++i) {
      std::unique_ptr<TXmlNode> node = files->GetNode(i);
      if (node->Node.type() == pugi::node_element) l_Files.push_back(ReadFileInfo(*node, true));
    }
  }
  return true;
}

// The date to match goes as a dot decimal; -1 (as RemoteExportFile passes) is below 0, so no
// stored date matches it. A reply without FILE gives a default info with Exists false.
TdbeFileInfo TdbeFolders::RemoteGetFileInfoIn(const String& l_FileNameShort, TDateTime l_FileDateTimeExists) {
  std::unique_ptr<TXML> reply;
  if (!RemoteAsk(
          RemoteCommand(u"folder.getfileinfoin", {{u"filename", l_FileNameShort},
                                                  {u"datetimeexists", FloatToStrDot(l_FileDateTimeExists)}}),
          reply))
    return TdbeFileInfo();
  auto file = reply->GetNodeDirect(u"FILE");
  return file ? ReadFileInfo(*file, false) : TdbeFileInfo();
}

bool TdbeFolders::RemoteAddFile(const String& l_SourceFile, const String& l_NewFileNameShort,
                                int32_t l_Overwrite, bool l_Archive, String& l_ObjectID) {
  IRemoteLink* link = LinkOf(dbe);
  // The source must be a file on this machine: its bytes are what the upload carries.
  if (link == nullptr || !IsExistingFile(l_SourceFile)) return false;
  // The other server names the upload by "newfilename": without one it would take the name of its
  // own temporary copy.
  String name = l_NewFileNameShort;
  // Only the part after the last "/" or "\": "in/a.pdf" gives "a.pdf", and "a.pdf" stays as it is.
  if (name.empty()) {
    const size_t at = l_SourceFile.find_last_of(u"/\\");
    name = at == String::npos ? l_SourceFile : l_SourceFile.substr(at + 1);
  }
  const TDateTime written_utc = GetFileLastWrite(l_SourceFile, true, 0);
  std::unique_ptr<TXML> doc =
      RemoteCommand(u"folder.addfile", {{u"sourcefile", l_SourceFile},
                                        {u"newfilename", name},
                                        {u"overwrite", IntToStrSafe(l_Overwrite)},
                                        {u"archive", l_Archive ? u"True" : u"False"},
                                        {u"filedatetime-utc", FloatToStrDot(written_utc)}});
  if (!doc) return false;
  // The upload goes around Transmit, so the finished document, session stamp included, is
  // serialised here, and RESULT is checked below instead of by RemoteAsk.
  const String command = doc->AsText(true, true);
  std::unique_ptr<TXML> reply;
  std::string failure;
  const String host = link->Host();
  if (!TransmitDirectFileUpload(command, host + u"/nebix.function", l_SourceFile, nullptr, reply, &failure) ||
      !reply) {
    // A transfer the other server cut (it ended, or its connection broke) is the operator's to see.
    const String database = dbe != nullptr ? dbe->GetFileName() : String();
    // When the database path has no delimiter, find_last_of gives npos and npos + 1 wraps to 0, so
    // the whole name is logged.
    platform::OperatorMessage("Verkettung: die Datei " + StringToUtf8(name) + " der Datenbank " +
                              StringToUtf8(database.substr(database.find_last_of(u"/\\") + 1)) +
                              " ließ sich nicht zu " + UrlForLog(host) + " hochladen: " + failure);
    return false;
  }
  auto result = reply->GetNodeDirect(u"RESULT");
  // Unlike RemoteAsk, a reply without RESULT is a failure here.
  if (!result || StrToIntSafe(result->GetText(u"value", u"0")) != 0) return false;
  l_ObjectID = result->GetText(u"objectid", String());
  return true;
}

bool TdbeFolders::RemoteExportFile(const String& l_SourceFile, const String& l_TargetPath, bool l_AddRelPath,
                                   int32_t l_Overwrite, String& l_TargetFileName) {
  IRemoteLink* link = LinkOf(dbe);
  if (link == nullptr) return false;
  // The target is built on this side. With "/" as delimiter, target path "out" and source
  // "docs/a.pdf" give "out/docs/a.pdf" when l_AddRelPath is set and "out/a.pdf" otherwise.
  const String source = NormalizePathDelimiters(l_SourceFile);
  String target = l_TargetPath;
  if (!target.empty() && target.back() != PathDelim) target += PathDelim;
  if (l_AddRelPath) {
    target += source;
  } else {
    const size_t at = source.rfind(PathDelim);
    target += at == String::npos ? source : source.substr(at + 1);
  }
  l_TargetFileName = target;
  const bool exists = IsExistingFile(l_TargetFileName);
  // If-newer asks the other server for the stored file only when the local target exists: a stored
  // file that is missing answers false, and a local file at least as new answers true without a
  // download. Keep-both picks a free local name instead. Any other mode is refused.
  switch (l_Overwrite) {
    case kOverwriteIfNewer:
      if (exists) {
        const TdbeFileInfo info = RemoteGetFileInfoIn(l_SourceFile, -1);
        if (!info.Exists) return false;
        if (GetFileLastWrite(l_TargetFileName, false, 0) >= info.FileDateTime) return true;
      }
      break;
    case kOverwriteKeepBoth:
      l_TargetFileName = GetUniqueFileName(l_TargetFileName);
      break;
    case kOverwrite:
      break;
    default:
      return false;
  }
  // 0 when no file has the final name (for instance the fresh name from keep-both); otherwise the
  // local file's last write goes along as filedatetime-utc.
  const double local_utc = IsExistingFile(l_TargetFileName) ? GetFileLastWrite(l_TargetFileName, true, 0) : 0;
  std::unique_ptr<TXML> doc = RemoteCommand(
      u"folder.getfile", {{u"filename", l_SourceFile}, {u"filedatetime-utc", FloatToStrDot(local_utc)}});
  if (!doc) return false;
  // The command travels in the URL as the Base64 of its bytes, percent-encoded into the $xml
  // parameter. The download writes to l_TargetFileName, and its result is this method's answer.
  const std::string text = doc->AsBase64Bytes(true);
  const String url = link->Host() + u"/nebix.function?$xml=" + Utf8ToString(PercentEncode(text));
  return hclDownloadFileFromUrl(url, l_TargetFileName, nullptr, true);
}

}  // namespace nebix::front
