// The folder store: common rules of the current folder and the local-directory back end. Folder
// identifiers live in a "folder.id" file ("ID=" line) inside each folder; archived copies carry
// their date as "name.<day number with - for .>.ext". File system access goes through foundation/
// (paths, copies) and the platform Env (listings, link checks, small files).
#include "front/folders/folder_store.h"

#include <algorithm>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "platform/env.h"
#include "platform/operator_log.h"

namespace nebix::front {

namespace {

constexpr char16_t kDelim = PathDelim;
constexpr int32_t kMaxLevels = 255;
constexpr int32_t kRemoteKind = 7;

platform::Env* TheEnv() { return platform::Env::Default(); }

String StripTrailingDelim(const String& l_Text) {
  if (!l_Text.empty() && l_Text.back() == kDelim) return l_Text.substr(0, l_Text.size() - 1);
  return l_Text;
}

void Join(String& l_Text, const String& l_Piece) {
  if (!l_Text.empty() && l_Text.back() != kDelim) l_Text += kDelim;
  l_Text += l_Piece;
}

String Finish(String l_Text, const String& l_Arg) {
  Join(l_Text, l_Arg);
  return TrimAtNull(StripTrailingDelim(l_Text));
}

// The name part after the last delimiter, and the folder part up to and including it.
String NamePart(const String& l_Path) {
  const size_t at = l_Path.rfind(kDelim);
  return at == String::npos ? l_Path : l_Path.substr(at + 1);
}
String FolderPart(const String& l_Path) {
  const size_t at = l_Path.rfind(kDelim);
  return at == String::npos ? String() : l_Path.substr(0, at + 1);
}
// ".ext" of a name (empty when none) and the name without it. A dot in a folder of a path is no
// extension.
String ExtOf(const String& l_Name) {
  const size_t at = l_Name.rfind(u'.');
  const size_t name = l_Name.rfind(kDelim);
  if (at == String::npos || at == 0 || (name != String::npos && at <= name + 1)) return String();
  return l_Name.substr(at);
}
String WithoutExt(const String& l_Name) { return l_Name.substr(0, l_Name.size() - ExtOf(l_Name).size()); }

std::string Os(const String& l_Path) { return StringToUtf8(l_Path); }

// The temporary copies of CopyWhole, beside the target: this prefix and lower-case hexadecimal
// digits. The store refuses the prefix in a client's file name and never lists such a file, so
// that no stored file is ever taken for a copy.
constexpr char kCopyPrefix[] = ".velmora-copy-";
constexpr size_t kCopyPrefixLength = sizeof kCopyPrefix - 1;
constexpr size_t kCopyHexDigits = 16;

bool HasCopyPrefix(const std::string& l_Name) {
  return l_Name.compare(0, kCopyPrefixLength, kCopyPrefix) == 0;
}

bool IsCopyLeftover(const std::string& l_Name) {
  if (!HasCopyPrefix(l_Name) || l_Name.size() != kCopyPrefixLength + kCopyHexDigits) return false;
  return l_Name.find_first_not_of("0123456789abcdef", kCopyPrefixLength) == std::string::npos;
}

TDateTime LocalTime(int64_t l_Nanos) { return UnixNanosToDateTime(l_Nanos, false); }

int32_t AttributesOf(const platform::FileFacts& l_Facts) {
  int32_t a = l_Facts.is_dir ? faDirectory : faArchive;
  if (l_Facts.read_only) a |= faReadOnly;
  return a;
}

// The plain files or the folders of a folder, links left out, in name order.
std::vector<platform::DirEntry> ListEntries(const String& l_Folder, bool l_Folders) {
  std::vector<platform::DirEntry> all, out;
  if (l_Folder.empty() || !TheEnv()->ListFolder(Os(l_Folder), &all)) return out;
  for (auto& e : all) {
    if (e.facts.is_link || e.facts.is_dir != l_Folders) continue;
    if (e.name == "." || e.name == "..") continue;
    if (HasCopyPrefix(e.name)) continue;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The id an id file holds; empty when it holds none (or cannot be read).
String ReadIdFile(const String& l_File) {
  platform::OpenOptions read_only;
  read_only.write = false;
  auto file = TheEnv()->OpenFile(Os(l_File), read_only);
  if (!file) return String();
  std::string text(4096, '\0');
  size_t got = 0;
  if (!file->ReadAt(0, text.data(), text.size(), &got)) return String();
  text.resize(got);
  for (const String& line : SplitLines(Utf8ToString(text))) {
    if (line.size() > 3 && UpperCaseAscii(line.substr(0, 3)) == u"ID=") return line.substr(3);
  }
  return String();
}

String ReadFolderIdFile(const String& l_Folder) {
  return ReadIdFile(AddPathDelimiter(l_Folder) + u"folder.id");
}

// A name of the store's own beside l_Target (in its folder): the copy prefix and random digits.
String TempBeside(const String& l_Target) {
  return FolderPart(l_Target) + Utf8ToString(kCopyPrefix) +
         Utf8ToString(platform::RandomHex(TheEnv(), kCopyHexDigits / 2));
}

bool Rename(const String& l_From, const String& l_To, bool l_Replace) {
  return TheEnv()->RenameFile(Os(l_From), Os(l_To), l_Replace);
}

// Gives an entry renamed aside by a change that failed its name back. When that fails too, the
// entry stays under its temporary name (which the next start removes) and the operator is told.
void PutBack(const String& l_Aside, const String& l_Name) {
  if (Rename(l_Aside, l_Name, false)) return;
  platform::OperatorMessage("Ordnerablage: " + Os(l_Name) + " kann nicht zurückbenannt werden (liegt als " +
                            Os(NamePart(l_Aside)) + ")");
}

// Moves an id file that holds no id (the name without its content, as a machine that stopped
// could leave it behind an older program) out of the way. When a whole id took its place meanwhile
// (another look repaired it first), that one gets its name back and is answered.
String SetAsideEmptyIdFile(const String& l_File) {
  const String aside = TempBeside(l_File);
  if (!Rename(l_File, aside, false)) return String();
  const String held = ReadIdFile(aside);
  if (held.empty()) {
    RemoveFile(aside);
    return String();
  }
  if (!Rename(aside, l_File, false)) RemoveFile(aside);
  return ReadIdFile(l_File);
}

bool LoadOrCreateFolderID(const String& l_Folder, bool l_Create, String& l_ID) {
  const String file = AddPathDelimiter(l_Folder) + u"folder.id";
  const bool exists = IsExistingFile(file);
  if (exists) {
    l_ID = ReadFolderIdFile(l_Folder);
    if (!l_ID.empty()) return true;
  }
  if (!l_Create || !FolderExists(l_Folder)) return false;
  if (exists) {
    l_ID = SetAsideEmptyIdFile(file);
    if (!l_ID.empty()) return true;
  }
  // The id is written and synced under a name of the store's own and only then takes its name, so
  // that wherever the machine stops the folder has a whole id or none.
  const String id = GetUniqueID();
  const String temp = TempBeside(file);
  platform::OpenOptions create;
  create.create = platform::FileCreate::kCreateNew;
  auto out = TheEnv()->OpenFile(Os(temp), create);
  if (!out) return false;
  const std::string line = "ID=" + StringToUtf8(id) + "\r\n";
  const bool written = out->WriteAt(0, line.data(), line.size()) && out->Sync();
  out.reset();
  if (!written) {
    RemoveFile(temp);
    return false;
  }
  if (!Rename(temp, file, false)) {
    RemoveFile(temp);
    // Another look named the folder meanwhile: its id holds.
    l_ID = ReadFolderIdFile(l_Folder);
    return !l_ID.empty();
  }
  if (!SyncFolderOf(file)) {
    // An id that may not outlive a power loss is not told: the next look gives one that does.
    RemoveFile(file);
    SyncFolderOf(file);
    return false;
  }
  l_ID = id;
  return true;
}

// The folders one change of the store made, so that a change answered as failed takes them back.
class TMadeFolders {
 public:
  explicit TMadeFolders(const String& l_Base) : base_(StripTrailingDelim(l_Base)) {}
  TMadeFolders(const TMadeFolders&) = delete;
  TMadeFolders& operator=(const TMadeFolders&) = delete;

  // Makes the folder l_Full (the base or below it) with every missing level above it, each synced
  // into the folder above; false (and nothing made) when that fails. The base itself, made with
  // the store's first folder or file, stays.
  bool Make(const String& l_Full) {
    std::vector<String> missing;
    for (String level = StripTrailingDelim(l_Full); level.size() > base_.size() && !FolderExists(level);
         level = StripTrailingDelim(FolderPart(level)))
      missing.push_back(level);
    if (!FolderExists(l_Full) && !ForceFolders(l_Full)) return false;
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
    return true;
  }
  // Removes the folders made, deepest first, with the ids given to them, and syncs the folders
  // that held them.
  void TakeBack() {
    std::vector<String> above;
    for (auto level = made_.rbegin(); level != made_.rend(); ++level) {
      RemoveFile(AddPathDelimiter(*level) + u"folder.id");
      DeleteFolderTree(*level, false);
      const String parent = StripTrailingDelim(FolderPart(*level));
      if (std::find(made_.begin(), made_.end(), parent) == made_.end() &&
          std::find(above.begin(), above.end(), parent) == above.end())
        above.push_back(parent);
    }
    for (const String& folder : above) TheEnv()->SyncFolder(Os(folder));
    made_.clear();
  }

 private:
  const String base_;
  std::vector<String> made_;  // top level first
};

// Copies the source to the target through a temporary file beside it, so that a failed copy (a
// full disk) leaves neither a partial file nor a damaged older one. The copy is synced before it
// takes the name and the folder after: a power loss leaves the old file or the whole new one. When
// the folder's sync fails, the old file gets its name back (or no file has it), so that a copy
// answered as failed is not there. Where the file system cannot swap two names, an old file is
// replaced at once and cannot come back.
bool CopyWhole(const String& l_Source, const String& l_Target) {
  const String temp = TempBeside(l_Target);
  if (!FileCopy(l_Source, temp, true)) {
    RemoveFile(temp);
    return false;
  }
  // The new file takes the name and an old file the temporary's, in one step (a folder of that
  // name is never swapped away: the rename then fails as before).
  platform::FileFacts facts;
  const bool swapped = TheEnv()->GetEntryFacts(Os(l_Target), &facts) && !facts.is_dir && !facts.is_link &&
                       TheEnv()->ExchangeFiles(Os(temp), Os(l_Target));
  if (!swapped && !Rename(temp, l_Target, true)) {
    RemoveFile(temp);
    return false;
  }
  if (SyncFolderOf(l_Target)) {
    if (swapped) RemoveFile(temp);
    return true;
  }
  if (swapped) {
    TheEnv()->ExchangeFiles(Os(temp), Os(l_Target));
    RemoveFile(temp);
  } else {
    RemoveFile(l_Target);
  }
  SyncFolderOf(l_Target);
  return false;
}

}  // namespace

TDateTime ArchiveDateOfFileName(const String& l_FileName, TDateTime l_Default) {
  const String name = NamePart(l_FileName);
  if (name.find(u'.') == String::npos) return l_Default;
  const String middle = ExtOf(WithoutExt(name));
  if (middle.size() < 2) return l_Default;
  const double value = StrToFloatDot(StrReplaceAll(middle.substr(1), u"-", u".", true), 0);
  return value > 30000 && value < 65000 ? value : l_Default;
}

String StripArchiveDate(const String& l_FileName) {
  const String name = NamePart(l_FileName);
  const String ext = ExtOf(name);
  const String rest = WithoutExt(name);
  const size_t dot = rest.rfind(u'.');
  if (ext.empty() || dot == String::npos || dot == 0) return l_FileName;
  const double value = StrToFloatDot(StrReplaceAll(rest.substr(dot + 1), u"-", u".", true), 0);
  if (!(value > 30000 && value < 65000)) return l_FileName;
  return FolderPart(l_FileName) + rest.substr(0, dot) + ext;
}

int32_t RemoveCopyLeftovers(const String& l_Folder) {
  int32_t removed = 0;
  std::vector<platform::DirEntry> entries;
  if (l_Folder.empty() || !TheEnv()->ListFolder(Os(l_Folder), &entries)) return 0;
  for (const auto& e : entries) {
    if (e.facts.is_link || e.name == "." || e.name == "..") continue;
    const String full = AddPathDelimiter(l_Folder) + Utf8ToString(e.name);
    if (IsCopyLeftover(e.name) && (e.facts.is_dir ? DeleteFolderTree(full, true) : RemoveFile(full))) {
      ++removed;
    } else if (e.facts.is_dir && !IsCopyLeftover(e.name)) {
      removed += RemoveCopyLeftovers(full);
    }
  }
  return removed;
}

bool IsConfinedName(const String& l_Path) {
  if (l_Path.find(u'\0') != String::npos) return false;
  String rest = NormalizePathDelimiters(l_Path);
  while (!rest.empty()) {
    const String level = CutToken(String(1, kDelim), rest);
    if (level == u".." || level == u".") return false;
  }
  return true;
}

std::unique_ptr<TdbeFolders> TdbeFolders::Create(TDatabaseEngine* l_dbe, const TdbeDirOptions& l_DirOptions) {
  std::unique_ptr<TdbeFolders> f(new TdbeFolders());
  f->DirLocation = l_DirOptions.Location;
  f->DirLocationDBF = l_DirOptions.LocationDBF;
  f->DirAccess = l_DirOptions.Access;
  f->DirBasePath = l_DirOptions.BasePath;
  f->DirUseReadOnly = l_DirOptions.ReadOnly;
  f->DirMaxDBFFileSize = l_DirOptions.MaxDBFFileSize;
  f->dbe = l_dbe;
  f->DirConnection = -1;
  if (l_dbe && l_dbe->dbtype == kRemoteKind) {
    // The store lives on the server that holds the database; it keeps no path of its own.
    f->DirLocationCloud = l_DirOptions.Location;
    f->DirLocation = kDirLocationRemote;
    f->DirLocationDBF = false;
    f->DirBasePath.clear();
    f->RemoteConnect();
    return f;
  }
  const String db_file = l_dbe ? l_dbe->GetFileName() : String();
  String base =
      StrReplaceAll(f->DirBasePath, u"[DatabasePath]", FolderPart(NormalizePathDelimiters(db_file)), false);
  if (!base.empty()) base = AddPathDelimiter(base);
  base = StrReplaceAll(base, u"[DatabaseFolder]", WithoutExt(NormalizePathDelimiters(db_file)), false);
  if (!base.empty()) base = AddPathDelimiter(base);
  base = NormalizePathDelimiters(base);
  // One delimiter at the end ("[DatabaseFolder]/" of a folder path gives two); names listed
  // relative to the base would lose their first character otherwise.
  while (base.size() > 1 && base.back() == kDelim && base[base.size() - 2] == kDelim) base.pop_back();
  f->DirBasePath = base;
  f->DirCurrentPath.resize(kMaxLevels);
  f->DirCurrentCount = 0;
  return f;
}

bool TDatabaseEngine::OpenDirectory(const String& l_Path, const TdbeDirOptions& l_DirOptions,
                                    bool l_CanCreate, std::unique_ptr<TdbeFolders>& l_Folders) {
  l_Folders = TdbeFolders::Create(this, l_DirOptions);
  if (l_Folders->Open(l_Path, l_CanCreate)) return true;
  l_Folders.reset();
  return false;
}

// ---- current folder ----

String TdbeFolders::GetCurrentRelPath(const String& l_AddRelationPath) {
  if (IsRemote()) return RemoteCurrent(l_AddRelationPath, u"relpath");
  if (!l_AddRelationPath.empty() && l_AddRelationPath[0] == kDelim)
    return StripTrailingDelim(l_AddRelationPath);
  String text;
  for (int32_t i = 0; i < DirCurrentCount; ++i) Join(text, DirCurrentPath[i].Name);
  return l_AddRelationPath.empty() ? text : Finish(text, l_AddRelationPath);
}

String TdbeFolders::GetCurrentRelPathID() {
  if (IsRemote()) return RemoteCurrent(String(), u"relpathid");
  String text;
  for (int32_t i = 0; i < DirCurrentCount; ++i) Join(text, DirCurrentPath[i].ID);
  return text;
}

String TdbeFolders::GetCurrentFullPath(const String& l_AddRelationPath) {
  if (IsRemote()) return RemoteCurrent(l_AddRelationPath, u"fullpath");
  if (!l_AddRelationPath.empty() && l_AddRelationPath[0] == kDelim) {
    return StripTrailingDelim(DirBasePath) + StripTrailingDelim(l_AddRelationPath);
  }
  String text = DirBasePath;
  for (int32_t i = 0; i < DirCurrentCount; ++i) Join(text, DirCurrentPath[i].Name);
  return l_AddRelationPath.empty() ? text : Finish(text, l_AddRelationPath);
}

String TdbeFolders::GetCurrentFolderName(const String& l_AddRelationPath) {
  if (IsRemote()) return RemoteCurrent(l_AddRelationPath, u"foldername");
  if (!l_AddRelationPath.empty() && l_AddRelationPath[0] == kDelim)
    return StripTrailingDelim(l_AddRelationPath);
  const String name = DirCurrentCount > 0 ? DirCurrentPath[DirCurrentCount - 1].Name : String();
  return l_AddRelationPath.empty() ? name : Finish(name, l_AddRelationPath);
}

String TdbeFolders::GetCurrentFolderID(const String& l_AddRelationPath) {
  if (IsRemote()) return RemoteCurrent(l_AddRelationPath, u"folderid");
  if (l_AddRelationPath.empty())
    return DirCurrentCount > 0 ? DirCurrentPath[DirCurrentCount - 1].ID : String();
  String id;
  return GetFolderID(l_AddRelationPath, id) ? id : String();
}

// ---- path resolution ----

bool TdbeFolders::NoLinksBelowBase(const String& l_Full) const {
  const String base = StripTrailingDelim(DirBasePath);
  if (l_Full.compare(0, base.size(), base) != 0) return false;
  String rest = l_Full.substr(base.size());
  String at = base;
  while (!rest.empty()) {
    const String level = CutToken(String(1, kDelim), rest);
    if (level.empty()) continue;
    at += kDelim;
    at += level;
    platform::FileFacts facts;
    if (!TheEnv()->GetEntryFacts(Os(at), &facts)) return true;  // missing from here on
    if (facts.is_link) return false;
  }
  return true;
}

String TdbeFolders::ResolveFolder(const String& l_Path, bool l_FromBase) {
  if (DirBasePath.empty() || !IsConfinedName(l_Path)) return String();
  const String path = NormalizePathDelimiters(l_Path);
  // The store's own temporary names are no client's folders.
  for (String rest = path; !rest.empty();) {
    if (HasCopyPrefix(Os(CutToken(String(1, kDelim), rest)))) return String();
  }
  String full;
  if (!path.empty() && path[0] == kDelim) {
    full = StripTrailingDelim(DirBasePath) + path;
  } else {
    full = AddPathDelimiter(l_FromBase ? DirBasePath : GetCurrentFullPath(String())) + path;
  }
  full = StripTrailingDelim(full);
  return NoLinksBelowBase(full) ? full : String();
}

// ---- folders ----

bool TdbeFolders::GetFolderID(const String& l_Path, String& l_FolderID) {
  if (IsRemote()) return RemoteGetFolderID(l_Path, l_FolderID);
  if (IsTables()) return TableWalk(l_Path, l_FolderID);
  if (!IsDirectory()) return false;
  const String full = ResolveFolder(l_Path, false);
  return !full.empty() && LoadOrCreateFolderID(full, true, l_FolderID);
}

bool TdbeFolders::GetRelPathFromID(const String& l_FolderID, String& l_RelPath) {
  l_RelPath.clear();
  if (IsRemote()) return RemoteGetRelPathFromID(l_FolderID, l_RelPath);
  if (!l_FolderID.empty() && IsTables()) return TableGetRelPathFromID(l_FolderID, l_RelPath);
  if (l_FolderID.empty() || !IsDirectory() || DirBasePath.empty()) return false;
  std::function<bool(const String&, const String&)> search = [&](const String& folder, const String& rel) {
    for (const auto& e : ListEntries(folder, true)) {
      const String name = Utf8ToString(e.name);
      const String full = AddPathDelimiter(folder) + name;
      const String relative = rel.empty() ? name : rel + kDelim + name;
      if (ReadFolderIdFile(full) == l_FolderID) {
        l_RelPath = relative;
        return true;
      }
      if (search(full, relative)) return true;
    }
    return false;
  };
  return search(StripTrailingDelim(DirBasePath), String());
}

bool TdbeFolders::Exists(const String& l_Path) {
  if (IsRemote()) return RemoteRun(u"folder.exists", {{u"path", l_Path}});
  if (IsTables()) {
    String id;
    return TableWalk(l_Path, id);
  }
  if (!IsDirectory()) return false;
  const String full = ResolveFolder(l_Path, false);
  return !full.empty() && FolderExists(full);
}

bool TdbeFolders::CreateFolder(const String& l_Path) {
  String id;
  return CreateFolder(l_Path, id);
}

bool TdbeFolders::CreateFolder(const String& l_Path, String& l_FolderID) {
  if (IsRemote()) return RemoteCreateFolder(l_Path, l_FolderID);
  if (IsTables()) {
    if (l_Path.find(u'\0') != String::npos) return false;
    String path = NormalizePathDelimiters(l_Path);
    if (Exists(path)) return GetFolderID(path, l_FolderID);
    if (path.empty() || path[0] != kDelim)
      path = String(1, kDelim) + GetCurrentRelPath(String()) + kDelim + path;
    while (!path.empty() && path[0] == kDelim) path.erase(0, 1);
    return TableCreateFolder(path, l_FolderID);
  }
  if (!IsDirectory() || !IsConfinedName(l_Path)) return false;
  String path = NormalizePathDelimiters(l_Path);
  if (Exists(path)) return GetFolderID(path, l_FolderID);
  if (path.empty() || path[0] != kDelim)
    path = String(1, kDelim) + GetCurrentRelPath(String()) + kDelim + path;
  while (!path.empty() && path[0] == kDelim) path.erase(0, 1);
  String rel;
  String rest = path;
  bool any = false;
  // A folder answered as not made is not there: the levels made so far go again.
  TMadeFolders made(DirBasePath);
  while (!rest.empty()) {
    const String level = CutToken(String(1, kDelim), rest);
    if (level.empty()) continue;
    Join(rel, level);
    const String full = ResolveFolder(String(1, kDelim) + rel, true);
    if (full.empty() || !made.Make(full) || !LoadOrCreateFolderID(full, true, l_FolderID)) {
      made.TakeBack();
      return false;
    }
    any = true;
  }
  return any;
}

bool TdbeFolders::Open(const String& l_Path, bool l_CanCreate) {
  if (IsRemote())
    return RemoteRun(u"folder.open", {{u"path", l_Path}, {u"cancreate", l_CanCreate ? u"True" : u"False"}});
  if (l_Path == u"..") {
    DirCurrentCount = std::max(0, DirCurrentCount - 1);
    return true;
  }
  if (IsTables()) {
    if (l_Path.find(u'\0') != String::npos) return false;
    String path = NormalizePathDelimiters(l_Path);
    if (!path.empty() && path[0] == kDelim) {
      DirCurrentCount = 0;
      path.erase(0, 1);
    }
    return path.empty() || TableOpen(path, l_CanCreate);
  }
  if (!IsDirectory() || !IsConfinedName(l_Path)) return false;
  String path = NormalizePathDelimiters(l_Path);
  if (!path.empty() && path[0] == kDelim) {
    DirCurrentCount = 0;
    path.erase(0, 1);
  }
  if (path.empty()) return true;
  const int32_t start = DirCurrentCount;
  String rest = path;
  TMadeFolders made(DirBasePath);
  while (!rest.empty()) {
    const String name = CutToken(String(1, kDelim), rest);
    if (name.empty()) continue;
    const String full = ResolveFolder(name, false);
    String id;
    bool ok = !full.empty() && DirCurrentCount < kMaxLevels;
    if (ok && !FolderExists(full)) ok = l_CanCreate && made.Make(full);
    ok = ok && LoadOrCreateFolderID(full, true, id);
    if (!ok) {
      made.TakeBack();
      DirCurrentCount = start;
      return false;
    }
    TdbeDirectory& level = DirCurrentPath[DirCurrentCount++];
    level = TdbeDirectory();
    level.ID = id;
    level.Name = name;
    level.DateTime = GetFileLastWrite(full, false, 0);
    level.DateTimeUpload = GetFileCreation(full, false, 0);
    level.DateTimeCreate = level.DateTimeUpload;
  }
  return true;
}

bool TdbeFolders::RenameFolder(const String& l_OldName, const String& l_NewName) {
  if (l_OldName.empty() || l_NewName.empty() || l_OldName == l_NewName) return false;
  if (IsRemote()) return RemoteRun(u"folder.rename", {{u"oldname", l_OldName}, {u"newname", l_NewName}});
  if (IsTables()) return TableRenameFolder(l_OldName, l_NewName);
  if (!IsDirectory()) return false;
  if ((!l_OldName.empty() && NormalizePathDelimiters(l_OldName)[0] == kDelim) ||
      NormalizePathDelimiters(l_NewName)[0] == kDelim)
    return false;
  const String from = ResolveFolder(l_OldName, false);
  const String to = ResolveFolder(l_NewName, false);
  if (from.empty() || to.empty() || DirectoryExistsExact(to) || !DirectoryExistsExact(from)) return false;
  if (!Rename(from, to, false)) return false;
  // Both folders' entries changed: the new name's first, so that a power loss between the two
  // syncs never loses the folder.
  auto sync_both = [](const String& l_New, const String& l_Old) {
    return SyncFolderOf(l_New) && (FolderPart(l_New) == FolderPart(l_Old) || SyncFolderOf(l_Old));
  };
  if (sync_both(to, from)) return true;
  // Answered as failed, the folder keeps its name.
  PutBack(to, from);
  sync_both(from, to);
  return false;
}

bool TdbeFolders::GetSubFolders(const String& l_Path, TdbeDirectories& l_SubFolders) {
  l_SubFolders.clear();
  if (IsRemote()) return RemoteGetSubFolders(l_Path, l_SubFolders);
  if (IsTables()) return TableGetSubFolders(NormalizePathDelimiters(l_Path), l_SubFolders);
  if (!IsDirectory()) return false;
  const String folder = ResolveFolder(l_Path, true);
  if (folder.empty()) return false;
  for (const auto& e : ListEntries(folder, true)) {
    TdbeDirectory d;
    d.Name = Utf8ToString(e.name);
    if (!LoadOrCreateFolderID(AddPathDelimiter(folder) + d.Name, true, d.ID)) return false;
    d.DateTime = LocalTime(e.facts.mtime_ns);
    d.DateTimeUpload = LocalTime(e.facts.btime_ns);
    d.DateTimeCreate = d.DateTimeUpload;
    l_SubFolders.push_back(std::move(d));
  }
  return true;
}

bool TdbeFolders::HasSubFolders(const String& l_Path) {
  if (l_Path.empty()) return true;
  if (IsRemote()) return RemoteRun(u"folder.hassubfolders", {{u"path", l_Path}});
  if (IsTables()) return TableHasSubFolders(NormalizePathDelimiters(l_Path));
  if (!IsDirectory()) return false;
  const String folder = ResolveFolder(l_Path, true);
  return !folder.empty() && !ListEntries(folder, true).empty();
}

bool TdbeFolders::GetFiles(const String& l_Path, TdbeFileInfos& l_Files) {
  l_Files.clear();
  if (IsRemote()) return RemoteGetFiles(l_Path, l_Files);
  if (IsTables()) return TableGetFiles(NormalizePathDelimiters(l_Path), l_Files);
  if (!IsDirectory()) return false;
  const String folder = ResolveFolder(l_Path, true);
  if (folder.empty()) return false;
  for (const auto& e : ListEntries(folder, false)) {
    TdbeFileInfo f;
    f.Exists = true;
    const String full = AddPathDelimiter(folder) + Utf8ToString(e.name);
    f.ObjectID = full.substr(std::min(full.size(), DirBasePath.size()));
    f.Name = f.ObjectID;
    f.ShortName = Utf8ToString(e.name);
    f.FileDateTime = LocalTime(e.facts.mtime_ns);
    f.FileDateTimeUpload = LocalTime(e.facts.btime_ns);
    f.FileDateTimeCreate = f.FileDateTimeUpload;
    f.FileSize = static_cast<int64_t>(e.facts.size);
    f.Attributes = AttributesOf(e.facts);
    l_Files.push_back(std::move(f));
  }
  return true;
}

bool TdbeFolders::DeleteFolder(const String& l_Path) {
  if (IsRemote()) return RemoteRun(u"folder.deletefolder", {{u"path", l_Path}});
  const String path = NormalizePathDelimiters(l_Path);
  if (path.empty() || DirBasePath.empty() || GetCurrentFullPath(String()).empty() || path[0] == kDelim)
    return false;
  if (IsTables()) return TableDeleteFolder(path);
  if (!IsDirectory()) return false;
  const String full = ResolveFolder(path, false);
  if (full.empty() || !DirectoryExistsExact(full)) return false;
  // Renamed aside first and removed once that is durable: a removal answered as failed leaves the
  // folder whole. What cannot be removed then stays under the temporary name until the next start.
  const String aside = TempBeside(full);
  if (!Rename(full, aside, false)) return false;
  if (!SyncFolderOf(full)) {
    PutBack(aside, full);
    SyncFolderOf(full);
    return false;
  }
  DeleteFolderTree(aside, true);
  return true;
}

// ---- files ----

bool TdbeFolders::DBFileExists(const String& l_FileNameShort, TDateTime l_FileDateTimeExists) {
  return GetFileInfoIn(l_FileNameShort, l_FileDateTimeExists).Exists;
}

TdbeFileInfo TdbeFolders::GetFileInfoIn(const String& l_FileNameShort, TDateTime l_FileDateTimeExists) {
  if (IsRemote()) return RemoteGetFileInfoIn(l_FileNameShort, l_FileDateTimeExists);
  if (IsTables()) return TableGetFileInfoIn(l_FileNameShort, l_FileDateTimeExists);
  TdbeFileInfo info;
  if (!IsDirectory()) return info;
  const String name = NormalizePathDelimiters(l_FileNameShort);
  const String folder_part = FolderPart(name);
  const String file_name = NamePart(name);
  if (file_name.empty() || file_name == u".." || file_name == u"." || !IsConfinedName(name)) return info;
  const String folder = ResolveFolder(folder_part, false);
  if (folder.empty()) return info;
  const String path_intern = GetCurrentRelPath(folder_part);
  const String stem = UpperCaseAscii(WithoutExt(file_name));
  for (const auto& e : ListEntries(folder, false)) {
    const String listed = Utf8ToString(e.name);
    if (UpperCaseAscii(listed).compare(0, stem.size(), stem) != 0) continue;
    if (CompareIgnoreCase(StripArchiveDate(listed), file_name) != 0) continue;
    const TDateTime written = LocalTime(e.facts.mtime_ns);
    const TDateTime date = ArchiveDateOfFileName(listed, written);
    if (!info.Exists || CompareFileDateTime(date, info.FileDateTime) > 0) {
      info.Exists = true;
      info.ObjectID = listed;
      info.Name = folder_part + listed;
      info.ShortName = file_name;
      info.FileDateTime = date;
      info.FileDateTimeUpload = written;
      info.FileDateTimeCreate = LocalTime(e.facts.btime_ns);
      info.FileSize = static_cast<int64_t>(e.facts.size);
      info.Attributes = AttributesOf(e.facts);
      info.PathIntern = path_intern;
    }
    if (l_FileDateTimeExists >= 0 && CompareFileDateTime(date, l_FileDateTimeExists) == 0) {
      info.FileDateTimeExists = true;
    }
  }
  return info;
}

TdbeFileInfo TdbeFolders::GetFileInfoOut(const String& l_FileName) {
  TdbeFileInfo info;
  platform::FileFacts facts;
  if (!TheEnv()->GetFacts(Os(l_FileName), &facts) || facts.is_dir) return info;
  info.Exists = true;
  info.ObjectID = NamePart(NormalizePathDelimiters(l_FileName));
  info.ShortName = info.ObjectID;
  info.Name = l_FileName;
  info.FileDateTime = LocalTime(facts.mtime_ns);
  info.FileDateTimeUpload = info.FileDateTime;
  info.FileDateTimeCreate = LocalTime(facts.btime_ns);
  info.FileSize = static_cast<int64_t>(facts.size);
  info.Attributes = AttributesOf(facts);
  return info;
}

bool TdbeFolders::AddFile(const String& l_SourceFile, const String& l_NewFileNameShort, int32_t l_Overwrite,
                          bool l_Archive, String& l_ObjectID) {
  if (IsRemote()) return RemoteAddFile(l_SourceFile, l_NewFileNameShort, l_Overwrite, l_Archive, l_ObjectID);
  const String source = NormalizePathDelimiters(l_SourceFile);
  const TdbeFileInfo source_info = GetFileInfoOut(source);
  if (!source_info.Exists || (!IsDirectory() && !IsTables())) return false;
  String stored = NormalizePathDelimiters(l_NewFileNameShort.empty() ? NamePart(source) : l_NewFileNameShort);
  if (NamePart(stored).empty() || !IsConfinedName(stored) || HasCopyPrefix(Os(NamePart(stored))))
    return false;
  TdbeFileInfo stored_info = GetFileInfoIn(stored, source_info.FileDateTime);
  if (l_Overwrite == kOverwriteKeepBoth) {
    const String base = WithoutExt(stored), ext = ExtOf(stored);
    for (int n = 2; stored_info.Exists; ++n) {
      stored = base + u"(" + Utf8ToString(std::to_string(n)) + u")" + ext;
      stored_info = GetFileInfoIn(stored, -1);
    }
  }
  if (l_Overwrite == kOverwriteIfNewer && stored_info.Exists &&
      CompareFileDateTime(source_info.FileDateTime, stored_info.FileDateTime) <= 0)
    return true;
  if (l_Archive && stored_info.FileDateTimeExists) return true;
  if (IsTables()) return TableAddFile(source, source_info, stored, stored_info, l_Archive, l_ObjectID);
  String target_name = NamePart(stored);
  if (l_Archive) {
    target_name = WithoutExt(target_name) + u"." +
                  StrReplaceAll(FloatToStrDot(source_info.FileDateTime), u".", u"-", true) +
                  ExtOf(target_name);
  }
  const String folder = ResolveFolder(FolderPart(stored), false);
  if (folder.empty()) return false;
  const String target = AddPathDelimiter(folder) + target_name;
  if (!NoLinksBelowBase(target)) return false;
  const String rel = GetCurrentRelPath(FolderPart(stored));
  l_ObjectID = (rel.empty() ? String() : AddPathDelimiter(rel)) + target_name;
  TMadeFolders made(DirBasePath);
  if (!made.Make(folder)) return false;
  if (CopyWhole(source, target)) return true;
  made.TakeBack();
  return false;
}

bool TdbeFolders::ExportFile(const String& l_SourceFile, const String& l_TargetPath, bool l_AddRelPath,
                             int32_t l_Overwrite, String& l_TargetFileName) {
  if (IsRemote())
    return RemoteExportFile(l_SourceFile, l_TargetPath, l_AddRelPath, l_Overwrite, l_TargetFileName);
  if (!IsDirectory() && !IsTables()) return false;
  const String source = NormalizePathDelimiters(l_SourceFile);
  const TdbeFileInfo info = GetFileInfoIn(source, -1);
  if (!info.Exists) return false;
  if (IsTables()) return TableExportFile(info, l_TargetPath, l_AddRelPath, l_Overwrite, l_TargetFileName);
  String target = l_TargetPath;
  if (!target.empty() && target.back() != kDelim) target += kDelim;
  target += l_AddRelPath ? source : NamePart(source);
  l_TargetFileName = StrReplaceAll(target, u"[DatabasePath]", StripTrailingDelim(DirBasePath), false);
  const String stored = ResolveFolder(FolderPart(source), false);
  if (stored.empty()) return false;
  const String stored_file = AddPathDelimiter(stored) + info.ObjectID;
  const TDateTime local = GetFileLastWrite(l_TargetFileName, false, 0);
  switch (l_Overwrite) {
    case kOverwriteIfNewer:
      if (CompareFileDateTime(local, info.FileDateTime) >= 0) return true;
      break;
    case kOverwriteKeepBoth:
      l_TargetFileName = GetUniqueFileName(l_TargetFileName);
      break;
    case kOverwrite:
      break;
    default:
      return false;
  }
  const String folder = FolderPart(l_TargetFileName);
  if (!folder.empty() && !FolderExists(folder) && !ForceFolders(folder)) return false;
  return CopyWhole(stored_file, l_TargetFileName);
}

bool TdbeFolders::OpenStoredFile(const String& l_SourceFile, std::shared_ptr<platform::File>& l_File,
                                 uint64_t& l_Size) {
  l_File.reset();
  if (!IsDirectory()) return false;
  const String source = NormalizePathDelimiters(l_SourceFile);
  const TdbeFileInfo info = GetFileInfoIn(source, -1);
  if (!info.Exists) return false;
  const String stored = ResolveFolder(FolderPart(source), false);
  if (stored.empty()) return false;
  platform::OpenOptions read_only;
  read_only.write = false;
  read_only.mark_in_use = false;  // a download never keeps the file, or its database, from going
  std::shared_ptr<platform::File> file =
      TheEnv()->OpenFile(Os(AddPathDelimiter(stored) + info.ObjectID), read_only);
  if (!file || !file->GetSize(&l_Size)) return false;
  l_File = std::move(file);
  return true;
}

bool TdbeFolders::DeleteFile(const String& l_SourceFile) {
  if (IsRemote()) return RemoteRun(u"folder.deletefile", {{u"filename", l_SourceFile}});
  if (IsTables()) return TableDeleteFile(NormalizePathDelimiters(l_SourceFile));
  if (!IsDirectory()) return false;
  const String name = NormalizePathDelimiters(l_SourceFile);
  const String file_name = NamePart(name);
  if (file_name.empty() || !IsConfinedName(name)) return false;
  const String folder = ResolveFolder(FolderPart(name), false);
  if (folder.empty()) return false;
  // The file and its archived copies are renamed aside first and removed once that is durable: a
  // removal answered as failed leaves every one of them.
  std::vector<std::pair<String, String>> moved;  // (name, temporary name)
  bool ok = true;
  for (const auto& e : ListEntries(folder, false)) {
    const String listed = AddPathDelimiter(folder) + Utf8ToString(e.name);
    if (CompareIgnoreCase(StripArchiveDate(Utf8ToString(e.name)), file_name) != 0) continue;
    const String aside = TempBeside(listed);
    if (!Rename(listed, aside, false)) {
      ok = false;
      break;
    }
    moved.emplace_back(listed, aside);
  }
  if (moved.empty()) return ok && FolderExists(folder);
  const String any = AddPathDelimiter(folder) + file_name;
  if (ok && SyncFolderOf(any)) {
    for (const auto& [name, aside] : moved) RemoveFile(aside);
    return true;
  }
  for (const auto& [name, aside] : moved) PutBack(aside, name);
  SyncFolderOf(any);
  return false;
}

}  // namespace nebix::front
