// The file-folder engine's database: creating and opening, the table and field definitions kept
// in step with the table folders and field lists, the parameters in "options.obj", and the object
// operations that work by id or by scan.
// Depends on lib_nebixnas.h, foundation/ (texts, files, folders), model/ (table definitions, result
// codes, object ids, the record key) and platform/ (files, locks, clock).
#include <algorithm>
#include <exception>
#include <new>

#include "engines/filefolder/lib_nebixnas.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "model/lib_recordkey.h"
#include "model/lib_where.h"
#include "model/query_limit.h"
#include "platform/env.h"
#include "platform/operator_log.h"

namespace nebix::filefolder {

namespace {

// Type lists of the engine's own callers separate names by "|"; lists take "/". Neither can be
// part of a table name.
String ListTypes(const String& l_Types) {
  String types = l_Types;
  std::replace(types.begin(), types.end(), u'|', u'/');
  return types;
}

platform::Env* Env() { return platform::Env::Default(); }

// The folder that holds l_Path.
std::string ParentOf(const std::string& l_Path) {
  const size_t slash = l_Path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : l_Path.substr(0, slash);
}

bool NamesAllowed(const String& l_Names) { return ContainsOnlyChars(l_Names, kNameAlphabetBlank); }

// A table name that may become a folder name: the name alphabet (with blank), not empty.
bool TableNameAllowed(const String& l_Name) { return !l_Name.empty() && NamesAllowed(l_Name); }

// The name part of a field-list line, trimmed and upper-cased.
String FieldLineName(const String& l_Line) { return UpperTrim(l_Line.substr(0, l_Line.find(u'\t'))); }

// The sorted names of the plain entries of a folder (folders or files) that end in l_Ending.
std::vector<String> ListNames(const String& l_Folder, const String& l_Ending, bool l_Folders) {
  std::vector<String> names;
  std::vector<platform::DirEntry> entries;
  if (!Env()->ListFolder(StringToUtf8(l_Folder), &entries)) return names;
  for (const platform::DirEntry& entry : entries) {
    if (entry.facts.is_link || entry.facts.is_dir != l_Folders) continue;
    // The ending exactly as the engine writes it: on Linux "X.TAB" is another name than "X.tab".
    const String name = Utf8ToString(entry.name);
    if (name.size() > l_Ending.size() &&
        name.compare(name.size() - l_Ending.size(), String::npos, l_Ending) == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The byte of the header file that every engine with the database open holds a shared lock on
// (THeaderLock takes byte 0).
constexpr uint64_t kOpenByte = 1;

// Removes from l_Folder the files and folders under temporary names (TempNameBeside) that changes
// cut short left: a file's old or new content, a file or table renamed aside. Links are not ours.
void RemoveLeftovers(const String& l_Folder) {
  const std::string folder = StringToUtf8(l_Folder);
  std::vector<platform::DirEntry> entries;
  if (!Env()->ListFolder(folder, &entries)) return;
  for (const platform::DirEntry& entry : entries) {
    if (entry.facts.is_link || !IsTempName(entry.name)) continue;
    const std::string path = folder + "/" + entry.name;
    if (entry.facts.is_dir) {
      DeleteFolderTree(Utf8ToString(path), true);
    } else {
      Env()->RemoveFile(path);
    }
  }
}

// Holds an exclusive lock on the header file while it lives; Held() false when not had within
// about ten seconds (or the header file is gone).
class THeaderLock {
 public:
  explicit THeaderLock(const String& l_HeaderFile) {
    platform::OpenOptions options;
    options.create = platform::FileCreate::kMustExist;
    file_ = Env()->OpenFile(StringToUtf8(l_HeaderFile), options);
    if (!file_) return;
    for (int i = 0; i < 2000; ++i) {
      if (file_->LockRange(0, 1, true)) {
        held_ = true;
        return;
      }
      Env()->SleepMillis(5);
    }
  }
  ~THeaderLock() {
    if (held_) file_->UnlockRange(0, 1);
  }
  bool Held() const { return held_; }

 private:
  std::unique_ptr<platform::File> file_;
  bool held_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Unit routines

namespace {

// Whether l_Folder is what a create of l_FileName that was cut short leaves: the header file, which
// a create writes last, is not there, and the folder holds at most an empty "Objects" folder.
bool UnfinishedCreate(const String& l_FileName, const String& l_Folder) {
  platform::FileFacts facts;
  if (Env()->GetEntryFacts(StringToUtf8(l_FileName), &facts) || !PlainFolderExists(l_Folder)) return false;
  std::vector<platform::DirEntry> entries;
  if (!Env()->ListFolder(StringToUtf8(l_Folder), &entries) || entries.size() > 1) return false;
  if (entries.empty()) return true;
  const platform::DirEntry& objects = entries.front();
  std::vector<platform::DirEntry> inside;
  return Utf8ToString(objects.name) == kObjectsFolder && objects.facts.is_dir && !objects.facts.is_link &&
         Env()->ListFolder(StringToUtf8(l_Folder + u"/" + kObjectsFolder), &inside) && inside.empty();
}

}  // namespace

int32_t CreateDatabase(const String& l_FileName) {
  const String folder = RemoveExtension(l_FileName);
  if (folder.empty() || folder == l_FileName) return kErrCreateDatabase;
  // A create cut short (by a power loss) does not keep the name from being created.
  if (UnfinishedCreate(l_FileName, folder)) {
    Env()->RemoveFolder(StringToUtf8(folder + u"/" + kObjectsFolder));
    Env()->RemoveFolder(StringToUtf8(folder));
    if (!SyncFolderOf(folder)) return kErrCreateDatabase;
  }
  if (FolderExists(folder)) return kErrCreateDatabase;
  if (ForceFolders(folder + u"/" + kObjectsFolder) && PlainFolderExists(folder) &&
      WriteLinesAtomic(l_FileName, {kHeaderLine})) {
    return 0;
  }
  // Answered as failed, the folders it made go again (a failed header write took the header back),
  // so that the name stays free; what a power loss brings back of them is an unfinished create.
  Env()->RemoveFolder(StringToUtf8(folder + u"/" + kObjectsFolder));
  Env()->RemoveFolder(StringToUtf8(folder));
  SyncFolderOf(folder);
  return kErrCreateDatabase;
}

bool OpenDatabase(const String& l_FileName, std::unique_ptr<TDatabaseEngine>& l_Engine) {
  if (!l_Engine) l_Engine = std::make_unique<TDatabaseEngine>();
  return l_Engine->OpenDB(l_FileName);
}

// ---------------------------------------------------------------------------------------------

TDatabaseEngine::TDatabaseEngine() = default;
TDatabaseEngine::~TDatabaseEngine() = default;

String TDatabaseEngine::GetTypeFolder(const String& l_TypeName) const {
  return dbFileName + u"/" + kObjectsFolder + u"/" + l_TypeName + kTableExtension;
}

String TDatabaseEngine::StoredTypeName(const String& l_TypeName) const {
  const TdbeTableDef* def = TableDefs.GetTableDef(TableDefs.GetIndex(l_TypeName));
  return def != nullptr ? def->TypeName : l_TypeName;
}

String TDatabaseEngine::ObjectFileName(const String& l_TypeName, const String& l_ID) const {
  if (!IsSafePathName(l_TypeName) || !IsSafePathName(l_ID)) return String();
  return GetTypeFolder(l_TypeName) + u"/" + l_ID + kObjectExtension;
}

template <class F>
bool TDatabaseEngine::ChangeFile(const String& l_FileName, F&& l_Change) {
  // After the object writes given before, whose failure fails this change too.
  WaitGiven();
  std::lock_guard<std::mutex> guard(dbWriteMutex);
  if (!TakesChanges()) return false;
  THeaderLock lock(dbFileName_);
  if (!lock.Held()) return false;
  TStringList lines = ReadLines(l_FileName);
  if (!l_Change(lines)) return false;
  bool sync_failed = false;
  const bool written = WriteLinesAtomic(l_FileName, lines, &sync_failed);
  Synced(!sync_failed);
  return written;
}

void TDatabaseEngine::AddDefinition(const String& l_TypeName, const TStringList& l_FieldList) {
  TdbeTableDef* def = TableDefs.Add(l_TypeName, 0, 0);
  for (size_t i = 1; i < l_FieldList.size(); ++i) {
    if (!l_FieldList[i].empty()) def->AddFieldNas(l_FieldList[i]);
  }
}

bool TDatabaseEngine::OpenDB(const String& l_FileName) {
  try {
    dbOpenMark.reset();
    const String folder = RemoveExtension(l_FileName);
    if (folder == l_FileName || !PlainFileExists(l_FileName) || !PlainFolderExists(folder)) return false;
    dbFileName_ = l_FileName;
    dbFileName = folder;
    dbProtection = RecordKey();
    dbTimeLimitMs = QueryTimeLimitMs();
    dbDiskFailed.store(false);
    for (const String& name : ListNames(folder + u"/" + kObjectsFolder, kTableExtension, true)) {
      const String type = name.substr(0, name.size() - 4);
      AddDefinition(type, ReadLines(GetTypeFolder(type) + u"/" + kFieldListName));
    }
    MarkOpenAndSweep();
    const String options = folder + u"/" + kOptionsName;
    if (!PlainFileExists(options)) {
      // Made under the lock, so two first openers agree on one database id.
      ChangeFile(options, [](TStringList& l_Lines) {
        if (!l_Lines.empty()) return false;
        l_Lines.push_back(u"DatabaseVersion=" + EncodeValue(TaggedInt(kDatabaseVersion)));
        l_Lines.push_back(u"DatabaseID=" + EncodeValue(TaggedText(NewObjectID())));
        return true;
      });
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TDatabaseEngine::CloseDB() {
  FinishHeld();
  // What failed writes left is given back now if it can be: a table renamed aside would otherwise
  // be swept as a leftover at the next open.
  GiveBackLeft();
  stock_.Clear();
  TableDefs.Clear();
  dbOpenMark.reset();
  return true;
}

void TDatabaseEngine::MarkOpenAndSweep() {
  platform::OpenOptions options;
  options.create = platform::FileCreate::kMustExist;
  options.mark_in_use = false;  // the database stays removable as before
  dbOpenMark = Env()->OpenFile(StringToUtf8(dbFileName_), options);
  if (!dbOpenMark) return;
  if (dbOpenMark->LockRange(kOpenByte, 1, true)) {
    // Alone: every temporary name in the folders is a leftover. The header's own folder is
    // shared with other databases and is left alone.
    RemoveLeftovers(dbFileName);
    RemoveLeftovers(dbFileName + u"/" + kObjectsFolder);
    for (int32_t t = 0; t < TableDefs.Count(); ++t) {
      const TdbeTableDef* def = TableDefs.GetTableDef(t);
      if (def != nullptr && !def->TypeName.empty()) RemoveLeftovers(GetTypeFolder(def->TypeName));
    }
  }
  // Shared from now on (the exclusive lock becomes it in one step); another opener's sweep is
  // waited for, about ten seconds at most.
  for (int i = 0; i < 2000 && !dbOpenMark->LockRange(kOpenByte, 1, false); ++i) Env()->SleepMillis(5);
}

// ---------------------------------------------------------------------------------------------
// Schema

bool TDatabaseEngine::AddTableDef(const TdbeTableDef& l_TableDef) {
  if (!TakesChanges()) return false;
  if (TableDefs.GetIndex(l_TableDef.TypeName) >= 0) {
    SetLastDbeError(kErrTableExists, l_TableDef.TypeName);
    return false;
  }
  String names = l_TableDef.TypeName;
  for (const TdbeTableField& field : l_TableDef.Fields) names += field.Name;
  if (!TableNameAllowed(l_TableDef.TypeName) || !NamesAllowed(names)) {
    SetLastDbeError(kErrInvalidName, l_TableDef.TypeName);
    return false;
  }
  try {
    const String folder = GetTypeFolder(l_TableDef.TypeName);
    bool made = false;
    if (!MakeTableFolder(folder, made)) return false;
    TStringList lines;
    lines.push_back(u"NextField=" + IntToStrSafe(static_cast<int64_t>(l_TableDef.Fields.size()) + 1));
    int64_t number = 0;
    for (const TdbeTableField& field : l_TableDef.Fields) {
      lines.push_back(field.Name + u"\t" + IntToStrSafe(++number) + u"\t" + IntToStrSafe(field.Flags));
    }
    const String fieldList = folder + u"/" + kFieldListName;
    if (!ChangeFile(fieldList, [&lines](TStringList& l_Lines) {
          l_Lines = lines;
          return true;
        })) {
      // A table answered as not made is not there.
      if (made) TakeBackTableFolder(folder);
      return false;
    }
    AddDefinition(l_TableDef.TypeName, lines);
    return true;
  } catch (const std::exception&) {
    SetLastDbeErrorCode(kErrTableCreateFailed);
    return false;
  }
}

bool TDatabaseEngine::TableRename(const String& l_TableName, const String& l_NewName) {
  FinishHeld();
  if (!TableNameAllowed(l_TableName) || !TableNameAllowed(l_NewName)) {
    SetLastDbeError(kErrInvalidName, l_TableName + u" " + l_NewName);
    return false;
  }
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (TableDefs.GetIndex(l_NewName) >= 0) {
    SetLastDbeError(kErrNewTableExists, l_NewName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetTableDef(index);
  const std::string from = StringToUtf8(GetTypeFolder(def->TypeName));
  const std::string to = StringToUtf8(GetTypeFolder(l_NewName));
  if (!TakesChanges() || !Env()->RenameFile(from, to, false)) return false;
  if (!Synced(Env()->SyncFolder(ParentOf(to)))) {
    // Answered as failed, the table keeps its name (given back at the recovery when not now).
    GiveBackOrKeep({from, to, true});
    return false;
  }
  TableDefs.Rename(index, l_NewName);
  return true;
}

bool TDatabaseEngine::TableDelete(const String& l_TableName) {
  FinishHeld();
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (!TakesChanges()) return false;
  // Renamed aside (no longer a table) and removed once that is durable: a removal answered as
  // failed leaves the table whole.
  const std::string folder = StringToUtf8(GetTypeFolder(TableDefs.GetTableDef(index)->TypeName));
  const std::string aside = TempNameBeside(folder);
  if (!Env()->RenameFile(folder, aside, false)) return false;
  if (!Synced(Env()->SyncFolder(ParentOf(folder)))) {
    GiveBackOrKeep({folder, aside, true});
    return false;
  }
  DeleteFolderTree(Utf8ToString(aside), true);
  TableDefs.Delete(index);
  return true;
}

bool TDatabaseEngine::TableZip(const String& l_TableName) {
  FinishHeld();
  const int32_t index = TableDefs.GetIndex(l_TableName);
  if (index < 0) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (!TakesChanges()) return false;
  try {
    const String folder = GetTypeFolder(TableDefs.GetTableDef(index)->TypeName);
    // All the objects or none: one that cannot be removed, or a failed sync, gives every one back.
    THeldWrites zip;
    bool removed = true;
    for (const String& name : ListNames(folder, kObjectExtension, false)) {
      if (!zip.Remove(StringToUtf8(folder + u"/" + name))) removed = false;
    }
    if (!removed) zip.Fail();
    const bool durable = zip.SyncAll();
    KeepLeft(zip);
    return removed && Synced(durable);
  } catch (const std::exception&) {
    return false;
  }
}

bool TDatabaseEngine::TableCreate(const String& l_TableName, TdbeTableDef*& l_TableDef) {
  if (TableDefs.GetIndex(l_TableName) >= 0) {
    SetLastDbeError(kErrNewTableExists, l_TableName);
    return false;
  }
  // The name becomes a folder, so it is held to the name alphabet like every other table name.
  if (!TableNameAllowed(l_TableName)) {
    SetLastDbeError(kErrInvalidName, l_TableName);
    return false;
  }
  FinishHeld();
  bool made = false;
  if (!MakeTableFolder(GetTypeFolder(l_TableName), made)) return false;
  l_TableDef = TableDefs.Add(l_TableName, 0, 0);
  return true;
}

bool TDatabaseEngine::MakeTableFolder(const String& l_Folder, bool& l_Made) {
  l_Made = false;
  if (!TakesChanges()) return false;
  if (PlainFolderExists(l_Folder)) return true;
  const std::string folder = StringToUtf8(l_Folder);
  const std::string objects = ParentOf(folder);
  if (!ForceFolders(Utf8ToString(objects)) || !Env()->CreateFolder(folder, 0755, true)) return false;
  if (!Synced(Env()->SyncFolder(objects))) {
    TakeBackTableFolder(l_Folder);
    return false;
  }
  l_Made = true;
  return true;
}

void TDatabaseEngine::TakeBackTableFolder(const String& l_Folder) {
  const std::string folder = StringToUtf8(l_Folder);
  if (GiveBackOrKeep({folder, std::string(), false, true})) Synced(Env()->SyncFolder(ParentOf(folder)));
}

bool TDatabaseEngine::FieldRename(const String& l_TableName, const String& l_OldName,
                                  const String& l_NewName) {
  if (l_OldName == l_NewName) return true;
  if (!NamesAllowed(l_TableName + l_NewName + l_OldName)) {
    SetLastDbeError(kErrInvalidName, l_TableName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetIndex(l_TableName) >= 0 ? TableDefs.GetTableDef(l_TableName) : nullptr;
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->GetIndex(l_NewName) >= 0) {
    SetLastDbeError(kErrFieldExists, l_NewName);
    return false;
  }
  const int32_t field = def->GetIndex(l_OldName);
  if (field < 0) {
    SetLastDbeError(kErrNoField, l_OldName);
    return false;
  }
  const String old = UpperTrim(l_OldName);
  const bool written =
      ChangeFile(GetTypeFolder(def->TypeName) + u"/" + kFieldListName, [&](TStringList& l_Lines) {
        for (size_t i = 1; i < l_Lines.size(); ++i) {
          if (FieldLineName(l_Lines[i]) != old) continue;
          const size_t tab = l_Lines[i].find(u'\t');
          l_Lines[i] = l_NewName + u"\t" + (tab == String::npos ? String() : l_Lines[i].substr(tab + 1));
          return true;
        }
        return false;
      });
  if (written) {
    def->Fields[static_cast<size_t>(field)].Name = l_NewName;
    def->Fields[static_cast<size_t>(field)].NameU = UpperCase(l_NewName);
  }
  return written;
}

bool TDatabaseEngine::FieldCrypted(const String& l_TableName, const String& l_FieldName, bool) {
  return FieldCompressed(l_TableName, l_FieldName, false);
}

bool TDatabaseEngine::FieldCompressed(const String& l_TableName, const String& l_FieldName, bool) {
  if (!NamesAllowed(l_TableName + l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_TableName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetIndex(l_TableName) >= 0 ? TableDefs.GetTableDef(l_TableName) : nullptr;
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->GetIndex(l_FieldName) < 0) {
    SetLastDbeError(kErrNoField, l_FieldName);
    return false;
  }
  return true;
}

bool TDatabaseEngine::FieldDelete(const String& l_TableName, const String& l_FieldName) {
  if (!FieldCompressed(l_TableName, l_FieldName, false)) return false;
  TdbeTableDef* def = TableDefs.GetTableDef(l_TableName);
  const String name = UpperTrim(l_FieldName);
  const bool written =
      ChangeFile(GetTypeFolder(def->TypeName) + u"/" + kFieldListName, [&](TStringList& l_Lines) {
        for (size_t i = 1; i < l_Lines.size(); ++i) {
          if (FieldLineName(l_Lines[i]) != name) continue;
          l_Lines.erase(l_Lines.begin() + static_cast<std::ptrdiff_t>(i));
          return true;
        }
        return false;
      });
  if (written) def->DelField(l_FieldName);
  return written;
}

bool TDatabaseEngine::FieldInsert(const String& l_TableName, const String& l_FieldName, int32_t l_Index) {
  if (!NamesAllowed(l_TableName + l_FieldName)) {
    SetLastDbeError(kErrInvalidName, l_TableName);
    return false;
  }
  TdbeTableDef* def = TableDefs.GetIndex(l_TableName) >= 0 ? TableDefs.GetTableDef(l_TableName) : nullptr;
  if (def == nullptr) {
    SetLastDbeError(kErrNoTable, l_TableName);
    return false;
  }
  if (def->GetIndex(l_FieldName) >= 0) {
    SetLastDbeError(kErrFieldExists, l_FieldName);
    return false;
  }
  int32_t k = l_Index - 1;
  if (k == -1) k = def->Count();
  if (k < 0 || k > def->Count()) {
    SetLastDbeErrorCode(kErrFieldPosition);
    return false;
  }
  int32_t number = 0;
  const bool written =
      ChangeFile(GetTypeFolder(def->TypeName) + u"/" + kFieldListName, [&](TStringList& l_Lines) {
        // A table made by TableCreate has no field list yet: its numbering starts at 1.
        if (l_Lines.empty()) l_Lines.push_back(u"NextField=1");
        const String next = TextAfter(u"=", l_Lines[0]);
        number = StrToIntSafe(next);
        const size_t at = std::min(l_Lines.size(), static_cast<size_t>(k) + 1);
        l_Lines.insert(l_Lines.begin() + static_cast<std::ptrdiff_t>(at),
                       l_FieldName + u"\t" + next + u"\t0");
        l_Lines[0] = u"NextField=" + IntToStrSafe(static_cast<int64_t>(number) + 1);
        return true;
      });
  if (written && def->InsField(l_FieldName, k, kVarTypeBlob, 0, 0, 0)) {
    def->Fields[static_cast<size_t>(k)].NasField = static_cast<uint16_t>(number);
  }
  return written;
}

bool TDatabaseEngine::FieldAppend(const String& l_TableName, const String& l_FieldName) {
  return FieldInsert(l_TableName, l_FieldName, 0);
}

// ---------------------------------------------------------------------------------------------
// Parameters

bool TDatabaseEngine::Set_(const String& l_FeldName, const String& l_Value) {
  // A name is one line's text before its "=": a line break or "=" in it would write other
  // parameters' lines.
  if (l_FeldName.find_first_of(String(u"\r\n=\0", 4)) != String::npos) return false;
  const String line = l_FeldName + u"=" + EncodeValue(l_Value);
  return ChangeFile(dbFileName + u"/" + kOptionsName, [&](TStringList& l_Lines) {
    String old;
    size_t index = 0;
    if (FindNamedLine(l_Lines, l_FeldName, old, &index)) {
      l_Lines[index] = line;
    } else {
      l_Lines.push_back(line);
    }
    return true;
  });
}

String TDatabaseEngine::Get_(const String& l_FeldName, const String& l_Default) {
  const TStringList lines = ReadLines(dbFileName + u"/" + kOptionsName);
  const String wanted = UpperCase(l_FeldName) + u"=";
  bool mentioned = false;
  for (const String& line : lines) {
    if (UpperCase(line).find(wanted) != String::npos) {
      mentioned = true;
      break;
    }
  }
  if (!mentioned) return l_Default;
  String stored;
  return FindNamedLine(lines, l_FeldName, stored) ? DecodeValue(stored) : String();
}

bool TDatabaseEngine::ParDelete(const String& l_FeldName) {
  const String prefix = UpperCase(l_FeldName) + u"=";
  return ChangeFile(dbFileName + u"/" + kOptionsName, [&](TStringList& l_Lines) {
    l_Lines.erase(std::remove_if(l_Lines.begin(), l_Lines.end(),
                                 [&](const String& l_Line) {
                                   return UpperCase(l_Line.substr(0, prefix.size())) == prefix;
                                 }),
                  l_Lines.end());
    return true;
  });
}

int32_t TDatabaseEngine::GetParType(const String& l_FeldName) {
  const String v = Get_(l_FeldName, String());
  return v.empty() ? kTagText : v[0];
}

bool TDatabaseEngine::SetText(const String& n, const String& v) { return Set_(n, TaggedText(v)); }
bool TDatabaseEngine::SetFloat(const String& n, double v) { return Set_(n, TaggedFloat(v)); }
bool TDatabaseEngine::SetInt(const String& n, int32_t v) { return Set_(n, TaggedInt(v)); }
bool TDatabaseEngine::SetBool(const String& n, bool v) { return Set_(n, TaggedBool(v)); }
bool TDatabaseEngine::SetTime(const String& n, TDateTime v) { return Set_(n, TaggedTime(v)); }
bool TDatabaseEngine::SetDate(const String& n, TDateTime v) { return Set_(n, TaggedDate(v)); }
bool TDatabaseEngine::SetDateTime(const String& n, TDateTime v) { return Set_(n, TaggedDateTime(v)); }
String TDatabaseEngine::GetText(const String& n, const String& d) {
  return ValueText(Get_(n, String()), d, true);
}
double TDatabaseEngine::GetFloat(const String& n, double d) { return ValueFloat(Get_(n, String()), d, true); }
double TDatabaseEngine::GetAnsiFloat(const String& n, double d) {
  return ValueAnsiFloat(Get_(n, String()), d, true);
}
int32_t TDatabaseEngine::GetInt(const String& n, int32_t d) { return ValueInt(Get_(n, String()), d, true); }
bool TDatabaseEngine::GetBool(const String& n, bool d) { return ValueBool(Get_(n, String()), d); }
TDateTime TDatabaseEngine::GetTime(const String& n, TDateTime d) { return ValueTime(Get_(n, String()), d); }
TDateTime TDatabaseEngine::GetDate(const String& n, TDateTime d) {
  return ValueDate(Get_(n, String()), d, true);
}
TDateTime TDatabaseEngine::GetDateTime(const String& n, TDateTime d) {
  return ValueDateTime(Get_(n, String()), d);
}

// ---------------------------------------------------------------------------------------------
// Objects

std::unique_ptr<TdbeObjectList> TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                                            const String& l_Order, int32_t l_MaxCount) {
  auto list = std::make_unique<TdbeObjectList>(this, ListTypes(l_Types), l_Where, l_Order, String());
  list->ScanAll(l_MaxCount);
  return list;
}

std::unique_ptr<TdbeObjectList> TDatabaseEngine::GetObjects(const String& l_ObjectIDs,
                                                            const String& l_Order) {
  auto list = std::make_unique<TdbeObjectList>(this, String(), String(), l_Order, l_ObjectIDs);
  list->ScanAll(0);
  return list;
}

int32_t TDatabaseEngine::ObjectCount(const String& l_Types, const String& l_Where) {
  std::unique_ptr<TdbeObjectList> list = ObjectScan(l_Types, l_Where, String(), 0);
  if (list->CutShort()) return kErrUnexpected;
  return list->WhereError() != 0 ? list->WhereError() : list->Count();
}

std::unique_ptr<TdbeObject> TDatabaseEngine::CreateObject(const String& l_TypeName) {
  auto object = std::make_unique<TdbeObject>();
  object->CreateObject(this, l_TypeName);
  return object;
}

std::unique_ptr<TdbeObject> TDatabaseEngine::GetObject(const String& l_FileName) {
  auto object = std::make_unique<TdbeObject>();
  object->GetObject(this, l_FileName);
  return object;
}

int32_t TDatabaseEngine::FindObjectTable(const String& l_ID, const String& l_Types) const {
  SettleHeld();
  if (!IsSafePathName(l_ID)) return -1;
  const String wanted = u"|" + UpperCase(l_Types) + u"|";
  for (int32_t i = 0; i < TableDefs.Count(); ++i) {
    const TdbeTableDef* def = TableDefs.GetTableDef(i);
    if (def->TypeName.empty()) continue;
    if (!l_Types.empty() && wanted.find(u"|" + UpperCase(def->TypeName) + u"|") == String::npos) continue;
    const String file = ObjectFileName(def->TypeName, l_ID);
    if (!file.empty() && PlainFileExists(file)) return i;
  }
  return -1;
}

bool TDatabaseEngine::GetObject(const String& l_ID, std::unique_ptr<TdbeObject>& l_Object,
                                const String& l_Types) {
  if (l_ID.find(u'@') != String::npos) {
    l_Object = GetObject(l_ID);
    return true;
  }
  const int32_t index = FindObjectTable(l_ID, l_Types);
  if (index < 0) return false;
  auto object = std::make_unique<TdbeObject>();
  object->ReadObject(this, index, l_ID);
  l_Object = std::move(object);
  return true;
}

bool TDatabaseEngine::GetObject(const String& l_Types, const String& l_Filter,
                                std::unique_ptr<TdbeObject>& l_Object) {
  l_Object.reset();
  std::unique_ptr<TdbeObjectList> list = ObjectScan(l_Types, l_Filter, String(), 1);
  if (list->Count() == 0) return false;
  l_Object = list->GetObject(0);
  return l_Object != nullptr;
}

String TDatabaseEngine::GetObjectType(const String& l_ID) {
  const size_t at = l_ID.find(u'@');
  if (at != String::npos) return l_ID.substr(at + 1);
  const int32_t index = FindObjectTable(l_ID, String());
  return index < 0 ? String() : TableDefs.GetTableDef(index)->TypeName;
}

bool TDatabaseEngine::ObjectExists(const String& l_ID) {
  SettleHeld();
  const size_t at = l_ID.find(u'@');
  if (at == String::npos) return FindObjectTable(l_ID, String()) >= 0;
  const String file = ObjectFileName(StoredTypeName(l_ID.substr(at + 1)), l_ID.substr(0, at));
  return !file.empty() && PlainFileExists(file);
}

void TDatabaseEngine::HoldWrites() {
  held_.Stock = &stock_;
  holder_.store(std::this_thread::get_id());
}

bool TDatabaseEngine::ReleaseWrites() { return SettleGiven(GiveWrites()); }

std::unique_ptr<THeldWrites> TDatabaseEngine::GiveWrites() {
  if (Held() == nullptr) return nullptr;
  std::unique_ptr<THeldWrites> given;
  if (!held_.Empty()) {
    try {
      given = std::make_unique<THeldWrites>(std::move(held_));
    } catch (const std::bad_alloc&) {
      // Made durable here and now, as a hold that cannot be handed on.
      FinishHeld();
    }
  }
  held_ = THeldWrites();
  holder_.store(std::thread::id());
  if (given) {
    // Under the caller's exclusion of other writers, so tickets follow the order of the holds.
    std::lock_guard<std::mutex> guard(givenMutex_);
    given->Ticket = given_.load(std::memory_order_relaxed) + 1;
    givenQueue_.push_back(given.get());
    given_.store(given->Ticket, std::memory_order_release);
  }
  return given;
}

bool TDatabaseEngine::SettleGiven(std::unique_ptr<THeldWrites> l_Given) {
  if (!l_Given) return !DiskFailed();
  THeldWrites& given = *l_Given;
  // The files' syncs at once with those of the other holds.
  try {
    given.SyncFiles();
  } catch (const std::exception&) {
    given.Fail();
  }
  // The next holds' files.
  stock_.RefillSoon();
  std::unique_lock<std::mutex> lock(givenMutex_);
  given.Ready = true;
  while (!given.Done) {
    if (settling_ || givenQueue_.front() != &given) {
      givenSettled_.wait(lock);
      continue;
    }
    // First in line: names the files of every hold ready so far, and syncs their folders once.
    std::vector<THeldWrites*> group;
    bool durable = false;
    try {
      for (THeldWrites* hold : givenQueue_) {
        if (!hold->Ready) break;
        group.push_back(hold);
      }
    } catch (const std::exception&) {
      group.assign(1, &given);
    }
    settling_ = true;
    lock.unlock();
    try {
      if (DiskFailed()) {
        for (THeldWrites* hold : group) hold->Fail();
      }
      durable = Synced(THeldWrites::SyncTogether(group));
    } catch (const std::exception&) {
      dbDiskFailed.store(true);  // what the disk holds is not known
    }
    for (THeldWrites* hold : group) KeepLeft(*hold);
    lock.lock();
    for (THeldWrites* hold : group) {
      hold->Done = true;
      hold->Durable = durable;
      givenQueue_.pop_front();
    }
    settled_.store(group.back()->Ticket, std::memory_order_release);
    settling_ = false;
    givenSettled_.notify_all();
  }
  if (!given.Durable) {
    DiskFailed();  // the cause told on this thread, whichever thread settled the hold
    return false;
  }
  // Durable: a failure of a later hold, settled meanwhile, does not make this one's writes fail.
  if (dbReopenTold.load(std::memory_order_relaxed)) dbReopenTold.store(false);
  return true;
}

bool TDatabaseEngine::GiveBackOrKeep(THeldWrites::TUndo l_Undo) {
  if (THeldWrites::GiveBack(l_Undo)) return true;
  std::lock_guard<std::mutex> guard(dbLeftMutex);
  dbLeft.push_back(std::move(l_Undo));
  dbDiskFailed.store(true);  // no change until it is given back
  return false;
}

void TDatabaseEngine::KeepLeft(THeldWrites& l_Hold) {
  std::lock_guard<std::mutex> guard(dbLeftMutex);
  const size_t before = dbLeft.size();
  l_Hold.TakeLeft(dbLeft);
  if (dbLeft.size() > before) dbDiskFailed.store(true);  // no change until it is given back
}

bool TDatabaseEngine::GiveBackLeft() {
  std::lock_guard<std::mutex> guard(dbLeftMutex);
  // In the order kept: each failed hold's latest change first, the holds as they failed.
  std::vector<THeldWrites::TUndo> left;
  for (THeldWrites::TUndo& undo : dbLeft) {
    if (!THeldWrites::GiveBack(undo)) left.push_back(std::move(undo));
  }
  dbLeft.swap(left);
  return dbLeft.empty();
}

bool TDatabaseEngine::RecoverFailedDisk() {
  if (!dbDiskFailed.load()) return true;
  // A hold that wrote or failed meanwhile is answered as failed whole.
  if (const THeldWrites* held = Held(); held != nullptr && !held->Empty()) return false;
  WaitGiven();
  std::lock_guard<std::mutex> guard(dbRecoverMutex);
  if (!dbDiskFailed.load()) return true;
  if (dbFileName.empty()) return false;
  // What failed writes left on disk goes first: their folders' syncs below make that durable.
  if (!GiveBackLeft()) return false;
  // Every folder the database's names live in, each synced through a new handle: the names as the
  // disk holds them now (what failed was taken back) are made durable, or the disk still fails.
  std::vector<String> folders{dbFileName, dbFileName + u"/" + kObjectsFolder};
  for (int32_t t = 0; t < TableDefs.Count(); ++t) {
    const TdbeTableDef* def = TableDefs.GetTableDef(t);
    if (def != nullptr && !def->TypeName.empty()) folders.push_back(GetTypeFolder(def->TypeName));
  }
  if (!Env()->SyncFolder(ParentOf(StringToUtf8(dbFileName_)))) return false;
  for (const String& folder : folders) {
    if (PlainFolderExists(folder) && !Env()->SyncFolder(StringToUtf8(folder))) return false;
  }
  dbDiskFailed.store(false);
  // Once until a write is made durable again: a disk that stays full may stop the database anew.
  if (dbReopenTold.exchange(true)) return true;
  const std::string name = StringToUtf8(dbFileName_);
  platform::OperatorMessage("Datenbank " + name.substr(name.find_last_of('/') + 1) +
                            ": nach einem Schreibfehler wieder geöffnet.");
  return true;
}

void TDatabaseEngine::WaitSettled(uint64_t l_Given) const {
  std::unique_lock<std::mutex> lock(givenMutex_);
  givenSettled_.wait(lock, [&] { return settled_.load(std::memory_order_relaxed) >= l_Given; });
}

bool TDatabaseEngine::RemoveObjectFiles(const String& l_ID, THeldWrites& l_Into) {
  const size_t at = l_ID.find(u'@');
  auto remove = [&](const String& l_File) {
    if (l_File.empty() || !TakesChanges()) return false;  // names outside the database folder are refused
    const std::string file = StringToUtf8(l_File);
    platform::FileFacts facts;
    if (!Env()->GetEntryFacts(file, &facts)) {
      // Nothing to remove: answered once what the folder holds is on disk.
      l_Into.Note(file, false);
      return true;
    }
    return l_Into.Remove(file);
  };
  if (at != String::npos) {
    const String id = l_ID.substr(0, at);
    bool result = true;
    String types = l_ID.substr(at + 1);
    for (;;) {
      const size_t bar = types.find(u'|');
      if (!remove(ObjectFileName(StoredTypeName(types.substr(0, bar)), id))) result = false;
      if (bar == String::npos) break;
      types.erase(0, bar + 1);
    }
    return result;
  }
  if (!IsSafePathName(l_ID)) return false;
  const int32_t index = FindObjectTable(l_ID, String());
  if (index < 0) return true;
  return remove(ObjectFileName(TableDefs.GetTableDef(index)->TypeName, l_ID));
}

template <class F>
bool TDatabaseEngine::RemoveAllOrNone(F&& l_Remove) {
  // The calling thread's hold first names what it wrote, so that the removals see it.
  SettleHeld();
  THeldWrites* held = Held();
  THeldWrites alone;
  THeldWrites& into = held != nullptr ? *held : alone;
  const size_t mark = into.Mark();
  const bool removed = l_Remove(into);
  if (held != nullptr) {
    // The hold's other writes go on; these are given back.
    if (!removed) held->TakeBackTo(mark);
    return removed;
  }
  if (!removed) alone.Fail();
  const bool durable = alone.SyncAll();
  KeepLeft(alone);
  return removed && Synced(durable);
}

bool TDatabaseEngine::ObjectDelete(const String& l_ID) {
  return RemoveAllOrNone([&](THeldWrites& l_Into) { return RemoveObjectFiles(l_ID, l_Into); });
}

bool TDatabaseEngine::ObjectsDelete(const String& l_Types, const String& l_Where) {
  // The scan is whole before anything is deleted: a clause that does not reduce on one object
  // deletes none.
  std::unique_ptr<TdbeObjectList> list = ObjectScan(l_Types, l_Where, String(), 0);
  if (list->WhereError() != 0 || list->CutShort()) return false;
  // Each entry is deleted by its reference, so an id that two tables hold loses only the object
  // that matched; all of them or none.
  return RemoveAllOrNone([&](THeldWrites& l_Into) {
    bool result = true;
    for (const String& entry : list->Objects) {
      if (!RemoveObjectFiles(entry, l_Into)) result = false;
    }
    return result;
  });
}

}  // namespace nebix::filefolder
