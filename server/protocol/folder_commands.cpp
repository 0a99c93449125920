// The folder commands of the cloud server: a client opens a folder connection (a folder store in
// the directory beside its database) and walks, lists, creates, renames and deletes folders, and
// uploads and downloads files. A folder connection serves only the client connection that opened
// it and closes with it. Uploads go through a temporary file that is removed afterwards; downloads
// of a local store are sent from the stored file itself, those of a store on another server from a
// copy fetched into a download folder of the HTTP listener, counted against its disk bounds and
// removed once sent.
// Depends on the folder store (front/folders/folder_store.h), the dispatcher and controllers
// (server/protocol/cloud_server.h), foundation/ and platform/.
#include <httplib.h>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "front/folders/folder_store.h"
#include "front/lib_nebix.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "platform/write_faults.h"
#include "server/pages/http_listener.h"
#include "server/protocol/cloud_server.h"

namespace nebix {

namespace {

using front::TdbeFolders;

constexpr int64_t kFailed = 4;
constexpr size_t kWriteChunk = 1 << 20;

// "folderconnection" as a number; absent or not a number: -1.
int32_t FolderConnectionParam(const TCommandCall& l_Call) {
  return StrToIntDefault(l_Call.Param(u"folderconnection", u"-"), -1);
}

String BoolText(bool l_Value) { return l_Value ? u"True" : u"False"; }


// Fetches a file of a store on another server into a download folder of the listener's own, its
// bytes counted against the disk bounds of the request's address and of the server until its reply
// has been sent: the size the store tells first, and what the copy came to after. False, with
// nothing left and l_Status the HTTP status to answer (503: the bounds cannot take it now), when it
// cannot be had.
bool FetchCopy(TdbeFolders& l_Folder, const String& l_Name, std::string& l_CopyFolder,
               std::shared_ptr<platform::File>& l_File, uint64_t& l_Size, int& l_Status) {
  TSpoolBudget* budget = THttpListener::RunningReplySpool();
  const front::TdbeFileInfo info = l_Folder.GetFileInfoIn(l_Name, -1);
  if (budget == nullptr || !info.Exists) return false;
  int64_t counted = std::max<int64_t>(info.FileSize, 0);
  if (!budget->Take(counted)) {
    l_Status = 503;
    return false;
  }
  l_CopyFolder = THttpListener::NewDownloadFolder();
  String target;
  bool ok = !l_CopyFolder.empty() &&
            l_Folder.ExportFile(l_Name, Utf8ToString(l_CopyFolder), false, front::kOverwrite, target);
  if (ok) {
    platform::OpenOptions read_only;
    read_only.write = false;
    l_File = platform::Env::Default()->OpenFile(StringToUtf8(target), read_only);
    ok = l_File && l_File->GetSize(&l_Size);
  }
  if (ok && static_cast<int64_t>(l_Size) != counted) {
    ok = budget->Take(static_cast<int64_t>(l_Size) - counted);
    if (ok) counted = static_cast<int64_t>(l_Size);
    else l_Status = 503;
  }
  if (!ok) {
    l_File.reset();
    if (!l_CopyFolder.empty()) DeleteFolderTree(Utf8ToString(l_CopyFolder), true);
    l_CopyFolder.clear();
    budget->Take(-counted);
  }
  return ok;
}

void WriteFolder(TXmlNode& l_Node, const front::TdbeDirectory& l_Dir) {
  l_Node.SetText(u"id", l_Dir.ID);
  l_Node.SetText(u"parent", l_Dir.Parent);
  l_Node.SetText(u"name", l_Dir.Name);
  l_Node.SetText(u"typ", l_Dir.Typ);
  l_Node.SetInt(u"flags", l_Dir.Flags);
  l_Node.SetInt(u"tag", l_Dir.Tag);
  l_Node.SetText(u"data", l_Dir.Data);
  l_Node.SetInt(u"attributes", l_Dir.Attributes);
  l_Node.SetText(u"datetime", FloatToStrDot(l_Dir.DateTime));
  l_Node.SetText(u"datetimeupload", FloatToStrDot(l_Dir.DateTimeUpload));
  l_Node.SetText(u"datetimecreate", FloatToStrDot(l_Dir.DateTimeCreate));
}

void WriteFile(TXmlNode& l_Node, const front::TdbeFileInfo& l_File, bool l_Full) {
  l_Node.SetText(u"exists", BoolText(l_File.Exists));
  l_Node.SetText(u"objectid", l_File.ObjectID);
  if (l_Full) l_Node.SetText(u"objectidlist", l_File.ObjectIDList);
  l_Node.SetText(u"name", l_File.Name);
  l_Node.SetText(u"shortname", l_File.ShortName);
  l_Node.SetText(u"filedatetime", FloatToStrDot(l_File.FileDateTime));
  l_Node.SetText(u"filedatetimecreate", FloatToStrDot(l_File.FileDateTimeCreate));
  l_Node.SetText(u"filedatetimeupload", FloatToStrDot(l_File.FileDateTimeUpload));
  l_Node.SetText(u"filesize", Utf8ToString(std::to_string(l_File.FileSize)));
  l_Node.SetInt(u"attributes", l_File.Attributes);
  l_Node.SetText(u"filedatetimeexists", BoolText(l_File.FileDateTimeExists));
  if (l_Full) l_Node.SetText(u"pathintern", l_File.PathIntern);
}

// Writes the request body into a new file; false (and no file left) when that fails.
bool BodyToFile(const std::string& l_Body, const std::string& l_File) {
  platform::Env* env = platform::Env::Default();
  platform::OpenOptions create;
  create.create = platform::FileCreate::kCreateNew;
  create.share = platform::FileShare::kNone;
  create.create_mode = 0600;
  bool ok;
  {
    auto file = env->OpenFile(l_File, create);
    ok = file != nullptr;
    for (size_t at = 0; ok && at < l_Body.size(); at += kWriteChunk) {
      ok = file->WriteAt(at, l_Body.data() + at, std::min(kWriteChunk, l_Body.size() - at));
    }
  }
  if (!ok) env->RemoveFile(l_File);
  return ok;
}

// The folder inside a file-folder database's own folder that holds its folder store; the engine
// keeps its tables and parameters beside it and never looks into it.
constexpr char16_t kFileFolderStore[] = u"Files";

// The base path of a database's folder store: the folder beside the database named like its file
// without the extension; for a file-folder database, whose tables fill that folder, a folder of
// its own inside it. Empty when the folder beside a database of another kind is a file-folder
// database's own folder: no store there.
String StoreBasePath(const TLocalDBController& l_LocalDB, front::TDatabaseEngine& l_dbe) {
  if (l_dbe.dbtype == front::kKindFileFolder) return String(u"[DatabaseFolder]/") + kFileFolderStore;
  const String file = NormalizePathDelimiters(l_dbe.GetFileName());
  const String stem = TLocalDBController::DatabaseKey(file.substr(file.find_last_of(u'/') + 1));
  if (l_dbe.dbtype != front::kKindCloud && l_LocalDB.IsEngineFolder(stem)) return String();
  return u"[DatabaseFolder]";
}

}  // namespace

void TNebixServer::RemoveFolderStoreLeftovers() {
  const String local = AddPathDelimiter(LocalDB->GetPath());
  std::vector<platform::DirEntry> entries;
  if (!platform::Env::Default()->ListFolder(StringToUtf8(local), &entries)) return;
  int32_t removed = 0;
  for (const auto& e : entries) {
    if (!e.facts.is_dir || e.facts.is_link || e.name == "." || e.name == "..") continue;
    const String stem = Utf8ToString(e.name);
    // A file-folder database's tables are left alone; only its store is looked at.
    const String store =
        local + stem + (LocalDB->IsEngineFolder(stem) ? u"/" + String(kFileFolderStore) : u"");
    removed += front::RemoveCopyLeftovers(store);
  }
  if (removed > 0) {
    platform::OperatorMessage("Ordnerablagen: " + std::to_string(removed) +
                              " unvollständige Kopien eines früheren Laufs entfernt");
  }
}

namespace {

// The common frame: the database open and the folder connection the caller's own. False (the
// outcome set to failure, "value" left at 4) when either is missing.
bool FolderFrame(TNebixServer& l_Server, TCommandCall& l_Call, std::shared_ptr<TdbeFolders>& l_Folder) {
  int32_t number = -1;
  if (l_Server.coreGetDbe(l_Call) &&
      l_Server.coreCheckFolderConnection(l_Call, FolderConnectionParam(l_Call), number, l_Folder) && l_Folder)
    return true;
  l_Call.SetOutcome(false);
  return false;
}

}  // namespace

namespace {
void Answer(TCommandCall& l_Call, bool l_Ok) {
  l_Call.SetValue(l_Ok ? int64_t{0} : kFailed);
  l_Call.SetOutcome(l_Ok);
}
}  // namespace

void TNebixServer::coreFolderCurrentInfo(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  const String add = l_Call.Param(u"addpath");
  // The full path is told relative to the store's root: clients never learn the server's folders.
  String full = folder->GetCurrentFullPath(add);
  const String base = folder->DirBasePath.empty() ? String() : RemovePathDelimiter(folder->DirBasePath);
  if (!base.empty() && full.compare(0, base.size(), base) == 0) full = full.substr(base.size());
  if (full.empty() || full[0] != PathDelim) full.insert(full.begin(), PathDelim);
  l_Call.Result->SetText(u"relpath", folder->GetCurrentRelPath(add));
  l_Call.Result->SetText(u"relpathid", folder->GetCurrentRelPathID());
  l_Call.Result->SetText(u"fullpath", full);
  l_Call.Result->SetText(u"foldername", folder->GetCurrentFolderName(add));
  l_Call.Result->SetText(u"folderid", folder->GetCurrentFolderID(add));
  Answer(l_Call, true);
}

void TNebixServer::coreFolderGetRelPathFromID(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  String rel;
  const bool ok = folder->GetRelPathFromID(l_Call.Param(u"folderid"), rel);
  Answer(l_Call, ok);
  if (ok) l_Call.Result->SetText(u"relpathfromid", rel);
}

void TNebixServer::coreFolderConnect(TCommandCall& l_Call) {
  front::TDatabaseEngine* dbe = coreGetDbe(l_Call);
  // A failure answers -1: every number from 0 up is a folder connection (the client takes "value"
  // as the number, so 4 could not also mean failure).
  if (!dbe || l_Call.Connection < 0) {
    l_Call.SetValue(int64_t{-1});
    l_Call.SetOutcome(false);
    return;
  }
  front::TdbeDirOptions options;
  options.Location = front::kDirLocationDirectory;
  options.Access = l_Call.ParamInt(u"access");
  options.BasePath = StoreBasePath(*LocalDB, *dbe);
  options.ReadOnly = l_Call.Param(u"readonly") == u"1";
  options.MaxDBFFileSize = -1;
  std::shared_ptr<TdbeFolders> store = TdbeFolders::Create(dbe, options);
  // A local store lies in a folder of its own below the localdb folder, never in it: there it
  // would reach the databases, their journals and connection files.
  const String local = NormalizePathDelimiters(AddPathDelimiter(LocalDB->GetPath()));
  if (store->DirLocation != front::kDirLocationRemote &&
      (store->DirBasePath.size() <= local.size() ||
       store->DirBasePath.compare(0, local.size(), local) != 0)) {
    l_Call.SetValue(int64_t{-1});
    l_Call.SetOutcome(false);
    return;
  }
  // A database on another server keeps its store there; no folder connection there, none here.
  if (store->DirLocation == front::kDirLocationRemote && store->DirConnection < 0) {
    l_Call.SetValue(int64_t{-1});
    l_Call.SetOutcome(false);
    return;
  }
  int32_t number = -1;
  Folders->OpenConnection(l_Call.Connection, number);
  if (!Folders->SetFolder(number, store, l_Call.Database)) {
    Folders->CloseConnection(number);
    l_Call.SetValue(int64_t{-1});
    l_Call.SetOutcome(false);
    return;
  }
  l_Call.SetValue(int64_t{number});
  l_Call.SetOutcome(true);
}

void TNebixServer::coreFolderDisconnect(TCommandCall& l_Call) {
  const int32_t number = FolderConnectionParam(l_Call);
  // Only the caller's own folder connections close.
  if (number >= 0 && Folders->GetDbConnection(number) == l_Call.Connection) Folders->CloseConnection(number);
  l_Call.SetValue(int64_t{0});
  l_Call.SetOutcome(true);
}

void TNebixServer::coreFolderOpen(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  Answer(l_Call, folder->Open(l_Call.Param(u"path"), l_Call.Command->GetBool(u"cancreate", false)));
}

void TNebixServer::coreFolderCreate(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  String id;
  const bool ok = folder->CreateFolder(l_Call.Param(u"path"), id);
  Answer(l_Call, ok);
  if (ok) l_Call.Result->SetText(u"folderid", id);
}

void TNebixServer::coreFolderGetFolderID(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  String id;
  const bool ok = folder->GetFolderID(l_Call.Param(u"path"), id);
  Answer(l_Call, ok);
  if (ok) l_Call.Result->SetText(u"folderid", id);
}

void TNebixServer::coreFolderExists(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  Answer(l_Call, folder->Exists(l_Call.Param(u"path")));
}

void TNebixServer::coreFolderRename(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  Answer(l_Call, folder->RenameFolder(l_Call.Param(u"oldname"), l_Call.Param(u"newname")));
}

void TNebixServer::coreFolderGetSubFolders(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  front::TdbeDirectories dirs;
  if (!folder->GetSubFolders(l_Call.Param(u"path"), dirs)) {
    Answer(l_Call, false);
    return;
  }
  std::unique_ptr<TXmlNode> list;
  l_Call.Reply.AddNode(u"FOLDERS", list);
  for (const auto& d : dirs) {
    std::unique_ptr<TXmlNode> node = list->AddNode(u"FOLDER");
    WriteFolder(*node, d);
  }
  Answer(l_Call, true);
}

void TNebixServer::coreFolderHasSubFolders(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  Answer(l_Call, folder->HasSubFolders(l_Call.Param(u"path")));
}

void TNebixServer::coreFolderGetFiles(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  front::TdbeFileInfos files;
  if (!folder->GetFiles(l_Call.Param(u"path"), files)) {
    Answer(l_Call, false);
    return;
  }
  std::unique_ptr<TXmlNode> list;
  l_Call.Reply.AddNode(u"FILES", list);
  for (const auto& f : files) {
    std::unique_ptr<TXmlNode> node = list->AddNode(u"FILE");
    WriteFile(*node, f, true);
  }
  Answer(l_Call, true);
}

void TNebixServer::coreFolderDeleteFolder(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  Answer(l_Call, folder->DeleteFolder(l_Call.Param(u"path")));
}

void TNebixServer::coreFolderDeleteFile(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  Answer(l_Call, folder->DeleteFile(l_Call.Param(u"filename")));
}

void TNebixServer::coreFolderGetFileInfoIn(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  const front::TdbeFileInfo info =
      folder->GetFileInfoIn(l_Call.Param(u"filename"), l_Call.Command->GetFloat_(u"datetimeexists", 0));
  std::unique_ptr<TXmlNode> node;
  l_Call.Reply.AddNode(u"FILE", node);
  WriteFile(*node, info, false);
  Answer(l_Call, true);
}

void TNebixServer::coreFolderAddFile(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) {
    // The command's one failure value, whatever stopped it.
    l_Call.Result->SetText(u"objectid", String());
    l_Call.SetValue(int64_t{1});
    return;
  }
  const httplib::Request* request = l_Call.Event.ARequestInfo;
  // Only the body of a POST that is not the command document is a file: a form body carries the
  // document (as every other command does), a batch's body holds its documents, and a GET has no
  // body. None of them is stored.
  const bool file_body =
      request != nullptr && request->method == "POST" && l_Call.CanWriteBody() && !l_Call.Event.HasFormBody();
  const String temp_folder = file_body ? Utf8ToString(THttpListener::NewUploadFolder()) : String();
  if (temp_folder.empty()) {
    l_Call.Result->SetText(u"objectid", String());
    l_Call.SetValue(int64_t{1});
    l_Call.SetOutcome(false);
    return;
  }
  // A large upload arrives spooled to a file by the HTTP listener (removed by it after the reply);
  // a small one is in memory and goes to a temporary file here.
  const std::string spooled = request->get_header_value(kSpooledBodyHeader);
  const String temp = spooled.empty() ? AddPathDelimiter(temp_folder) + u"upload" : Utf8ToString(spooled);
  String object_id;
  bool ok = !spooled.empty() || BodyToFile(request->body, StringToUtf8(temp));
  const bool body_stored = ok;
  // The time the client sent, or no upload: the stored file never carries another one.
  if (ok && l_Call.Command->Exists(u"filedatetime-utc"))
    ok = SetFileLastWrite(temp, l_Call.Command->GetFloat_(u"filedatetime-utc", 0), true);
  if (ok) {
    ok = folder->AddFile(temp, l_Call.Param(u"newfilename"), l_Call.ParamInt(u"overwrite"),
                         l_Call.Command->GetBool(u"archive", false), object_id);
  }
  // A full disk: once per database and cause, not once per upload.
  if (ok) platform::TWriteFaultScope::NoteUploadStored();
  if (!ok &&
      !platform::TWriteFaultScope::NoteFailure("Upload " + StringToUtf8(l_Call.Param(u"newfilename")) +
                                               " nicht gespeichert") &&
      !body_stored) {
    platform::OperatorMessage(
        "folder.addfile: der Upload kann nicht in eine temporäre Datei geschrieben werden");
  }
  DeleteFolderTree(temp_folder, true);
  l_Call.Result->SetText(u"objectid", ok ? object_id : String());
  l_Call.SetValue(ok ? int64_t{0} : int64_t{1});
  l_Call.SetOutcome(ok);
}

void TNebixServer::coreFolderGetFile(TCommandCall& l_Call) {
  std::shared_ptr<TdbeFolders> folder;
  if (!FolderFrame(*this, l_Call, folder)) return;
  httplib::Response* reply = l_Call.Event.AResponseInfo;
  const String name = l_Call.Param(u"filename");
  std::shared_ptr<platform::File> file;
  uint64_t size = 0;
  // The folder a copy lies in, for a store on another server; a local store's file is sent itself.
  std::string copy_folder;
  int status = 404;
  bool ok = reply != nullptr && l_Call.CanWriteBody();
  if (ok && folder->DirLocation != front::kDirLocationRemote) {
    ok = folder->OpenStoredFile(name, file, size);
  } else if (ok) {
    ok = FetchCopy(*folder, name, copy_folder, file, size, status);
  }
  if (!ok) {
    // A file that is not stored is a failure the client can see: "value" 4 and, outside a batch,
    // the HTTP status 404 (503 when the disk bounds cannot take its copy now), so that a download
    // of it fails instead of saving the reply text.
    if (reply != nullptr && l_Call.CanWriteBody()) reply->status = status;
    Answer(l_Call, false);
    return;
  }
  // The reply owns the file (and the copy's folder, which it removes once sent or dropped).
  struct TSent {
    std::shared_ptr<platform::File> File;
    std::string CopyFolder;
  };
  auto sent = std::make_shared<TSent>(TSent{std::move(file), std::move(copy_folder)});
  reply->status = 200;
  reply->set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [sent](size_t l_Offset, size_t l_Length, httplib::DataSink& l_Sink) {
        if (!sent->File) return false;
        std::string chunk(std::min<size_t>(l_Length, 256 * 1024), '\0');
        size_t got = 0;
        if (!sent->File->ReadAt(l_Offset, chunk.data(), chunk.size(), &got) || got == 0) return false;
        return l_Sink.write(chunk.data(), got);
      },
      [sent](bool) {
        sent->File.reset();
        if (!sent->CopyFolder.empty()) DeleteFolderTree(Utf8ToString(sent->CopyFolder), true);
      });
  l_Call.BodyWritten = true;
  l_Call.SetValue(int64_t{0});
  l_Call.SetOutcome(true);
}

}  // namespace nebix
