// The table back end of the folder store: folders are rows of "$DIRLIST", files rows of
// "$FILELIST" (their data in "$FILEDATA" rows or container files, as the engine keeps them), all
// reached through the front database. A folder's identifier is its row reference "ID@$DIRLIST";
// the root's is empty. Names go into filters in double quotes: a name holding a quote or a NUL
// could change what the filter selects and is refused.
#include <cmath>
#include <functional>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "front/folders/folder_store.h"
#include "front/lib_nebix.h"
#include "platform/env.h"

namespace nebix::front {

namespace {

constexpr char16_t kDelim = PathDelim;
constexpr char16_t kDirList[] = u"$DIRLIST";
constexpr char16_t kFileList[] = u"$FILELIST";
constexpr char16_t kFileData[] = u"$FILEDATA";
constexpr int32_t kMaxDepth = 255;
constexpr int32_t kErrListing = -1034;

// Wraps a value in double quotes for a filter, or returns false when it holds a quote or a NUL.
// Either could change what the filter selects. An empty value, such as the root's empty
// identifier, becomes "" and is accepted.
bool Quoted(const String& l_Value, String& l_Out) {
  if (l_Value.find(u'"') != String::npos || l_Value.find(u'\0') != String::npos) return false;
  l_Out = u"\"" + l_Value + u"\"";
  return true;
}

// The platform's comparison of date-times, to the millisecond.
int CompareMillis(TDateTime a, TDateTime b) {
  // Converts days to whole milliseconds (86400000 per day) before comparing, so 0.5 and
  // 0.5000000001 both round to 43200000 and compare equal.
  const long long x = std::llround(a * 86400000.0), y = std::llround(b * 86400000.0);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The last level of a path: "a/b/c.txt" gives "c.txt", and a path without a delimiter comes back
// whole.
String NamePart(const String& l_Path) {
  const size_t at = l_Path.rfind(kDelim);
  return at == String::npos ? l_Path : l_Path.substr(at + 1);
}
// Keeps the trailing delimiter: "a/b/c.txt" gives "a/b/". A bare name gives an empty result, which
// callers read as the current folder.
String FolderPart(const String& l_Path) {
  const size_t at = l_Path.rfind(kDelim);
  return at == String::npos ? String() : l_Path.substr(0, at + 1);
}
String ExtOf(const String& l_Name) {
  // A dot at position 0 is no extension, so ".profile" and "readme" both give an empty result,
  // while "x.pdf" gives ".pdf".
  const size_t at = l_Name.rfind(u'.');
  return at == String::npos || at == 0 ? String() : l_Name.substr(at);
}

// A full path less the extension of its file name.
String StripExtension(const String& l_Path) {
  const size_t dot = l_Path.rfind(u'.');
  const size_t delim = l_Path.rfind(kDelim);
  // A dot before the last delimiter belongs to a folder and is ignored, so "d.b/file" stays as it
  // is, while "data/shop.ndb" gives "data/shop".
  return dot == String::npos || (delim != String::npos && dot < delim) ? l_Path : l_Path.substr(0, dot);
}

// Drive + path + delimiter (unless the path is empty or ends with one) + file name of a row.
String OriginName(const TdbeObject& l_Row) {
  // With Drive empty, Path "in/sub" and FileName "a.txt", this gives "in/sub/a.txt". When Drive
  // and Path are both empty, only "a.txt" is left.
  String name = l_Row.GetText(u"Drive", String()) + l_Row.GetText(u"Path", String());
  const String file = l_Row.GetText(u"FileName", String());
  if (!name.empty() && name.back() != kDelim) name += kDelim;
  return name + file;
}

// Empty when either part is refused by Quoted, and every caller treats an empty filter as failure.
// The root level is matched as [Parent]="".
String LevelFilter(const String& l_Parent, const String& l_Name) {
  String parent, name;
  if (!Quoted(l_Parent, parent) || !Quoted(l_Name, name)) return String();
  return u"([Parent]=" + parent + u") And ([Name]=" + name + u")";
}

}  // namespace

bool TdbeFolders::TableFindLevel(const String& l_Parent, const String& l_Name,
                                 std::unique_ptr<TdbeObject>& l_Row) {
  // Cleared first, so a failed lookup never leaves a row from an earlier call in l_Row.
  l_Row.reset();
  const String filter = LevelFilter(l_Parent, l_Name);
  if (filter.empty() || !dbe) return false;
  // Succeeds only when the engine reports success and also hands back a row.
  return dbe->GetObject(kDirList, filter, l_Row) && l_Row;
}

// A leading delimiter starts from the root (empty identifier); otherwise the walk starts from the
// current folder. Empty levels are skipped, so "a//b" walks like "a/b". On a missing level,
// l_FolderID holds the deepest level found and the result is false. An empty path yields the start
// folder and true.
bool TdbeFolders::TableWalk(const String& l_Path, String& l_FolderID) {
  String path = NormalizePathDelimiters(l_Path);
  String id;
  if (!path.empty() && path[0] == kDelim) {
    path.erase(0, 1);
  } else {
    id = GetCurrentFolderID(String());
  }
  bool found = true;
  while (!path.empty()) {
    const String name = CutToken(String(1, kDelim), path);
    if (name.empty()) continue;
    std::unique_ptr<TdbeObject> row;
    if (!TableFindLevel(id, name, row)) {
      found = false;
      break;
    }
    // The reference form is what the child rows store as their Parent, so it keys the lookup of
    // the next level.
    id = row->GetObjectIDEx();
  }
  l_FolderID = id;
  return found;
}

// Builds the path upward from the row until an empty Parent is reached. For example, "c" under "b"
// under "a" gives "a/b/c", with no leading delimiter. On any failure the path is cleared.
bool TdbeFolders::TableGetRelPathFromID(const String& l_FolderID, String& l_RelPath) {
  std::unique_ptr<TdbeObject> row;
  if (!dbe || !dbe->GetObject(l_FolderID, row, kDirList) || !row) return false;
  l_RelPath = row->GetText(u"Name", String());
  String parent = row->GetText(u"Parent", String());
  // A parent chain deeper than the current path can hold is a loop of damaged rows.
  for (int32_t depth = 0; !parent.empty(); ++depth) {
    std::unique_ptr<TdbeObject> up;
    if (depth >= kMaxDepth || !dbe->GetObject(parent, up, kDirList) || !up) {
      l_RelPath.clear();
      return false;
    }
    l_RelPath = up->GetText(u"Name", String()) + kDelim + l_RelPath;
    parent = up->GetText(u"Parent", String());
  }
  return true;
}

// Always walks from the root. Existing levels are reused and missing ones are made, so creating
// "a/b" when "a" exists adds only "b". l_FolderID ends as the last level's reference. A path
// without any level name returns false.
bool TdbeFolders::TableCreateFolder(const String& l_Path, String& l_FolderID) {
  String rest = l_Path;
  String id;
  bool any = false;
  while (!rest.empty()) {
    const String name = CutToken(String(1, kDelim), rest);
    if (name.empty()) continue;
    std::unique_ptr<TdbeObject> row;
    if (TableFindLevel(id, name, row)) {
      id = row->GetObjectIDEx();
    } else {
      // A name that no filter can quote is refused before a row is made, since such a row could
      // never be found again.
      if (LevelFilter(id, name).empty() || !dbe) return false;
      std::unique_ptr<TdbeObject> made = dbe->CreateObject(kDirList);
      if (!made) return false;
      const TDateTime now = NowDateTime();
      made->SetText(u"Parent", id);
      made->SetText(u"Name", name);
      made->SetText(u"Type", String());
      made->SetInt(u"Flags", 0);
      made->SetInt(u"Attributes", 0);
      made->SetDateTime(u"DateTime", now);
      made->SetDateTime(u"DateTimeUpload", now);
      made->SetDateTime(u"DateTimeCreate", now);
      // The new row's reference becomes the parent of the next level. An empty reference means the
      // row was not stored.
      id = made->UpdateEx();
      if (id.empty()) return false;
    }
    l_FolderID = id;
    any = true;
  }
  return any;
}

bool TdbeFolders::TableOpen(const String& l_Path, bool l_CanCreate) {
  // Kept so that a failed walk can restore the count, leaving the current folder as it was before
  // the call.
  const int32_t start = DirCurrentCount;
  String rest = l_Path;
  while (!rest.empty()) {
    const String name = CutToken(String(1, kDelim), rest);
    if (name.empty()) continue;
    std::unique_ptr<TdbeObject> row;
    // The depth check keeps DirCurrentCount below kMaxDepth before an entry of DirCurrentPath is
    // written.
    bool ok = DirCurrentCount < kMaxDepth && TableFindLevel(GetCurrentFolderID(String()), name, row);
    if (!ok && l_CanCreate && DirCurrentCount < kMaxDepth)
      ok = CreateFolder(name) && TableFindLevel(GetCurrentFolderID(String()), name, row);
    if (!ok) {
      DirCurrentCount = start;
      return false;
    }
    TdbeDirectory& level = DirCurrentPath[DirCurrentCount++];
    // The reused entry is reset first, so no field from an earlier, deeper path survives.
    level = TdbeDirectory();
    level.ID = row->GetObjectIDEx();
    level.Parent = row->GetText(u"Parent", String());
    level.Name = row->GetText(u"Name", String());
    level.Typ = row->GetText(u"Type", String());
    level.Flags = static_cast<int32_t>(row->GetInt(u"Flags", 0));
    level.Attributes = static_cast<int32_t>(row->GetInt(u"Attributes", 0));
    level.DateTime = row->GetDateTime(u"DateTime", 0);
    level.DateTimeUpload = row->GetDateTime(u"DateTimeUpload", 0);
    level.DateTimeCreate = row->GetDateTime(u"DateTimeCreate", 0);
    level.Data = row->GetText(u"Data", String());
  }
  return true;
}

bool TdbeFolders::TableRenameFolder(const String& l_OldName, const String& l_NewName) {
  // Renames only a direct child of the current folder: a name with a delimiter in it is refused.
  if (l_OldName.find(kDelim) != String::npos || l_NewName.find(kDelim) != String::npos) return false;
  const String here = GetCurrentFolderID(String());
  std::unique_ptr<TdbeObject> row;
  // A folder of the new name is there already: nothing is renamed, and the caller is told so.
  if (TableFindLevel(here, l_NewName, row) && row->GetText(u"Name", String()) == l_NewName) return false;
  if (!TableFindLevel(here, l_OldName, row) || LevelFilter(here, l_NewName).empty()) return false;
  // Edit must come before SetText. An empty reference from Update means nothing was stored.
  if (!row->Edit() || !row->SetText(u"Name", l_NewName)) return false;
  return !row->Update().empty();
}

// Appends to l_SubFolders without clearing it, so entries appended before an exception remain. The
// folder is resolved through GetFolderID, and its reference is quoted as the Parent key.
bool TdbeFolders::TableGetSubFolders(const String& l_Path, TdbeDirectories& l_SubFolders) {
  String id, quoted;
  if (!dbe || !GetFolderID(l_Path, id) || !Quoted(id, quoted)) return false;
  try {
    std::unique_ptr<TdbeObjectList> list =
        dbe->ObjectScan(kDirList, u"[Parent]=" + quoted, true, String(), nullptr);
    // Reserves space for the listed count, with a negative count treated as zero.
    l_SubFolders.reserve(static_cast<size_t>(std::max(0, list->Count())));
    while (list->MoveNext()) {
      TdbeObject* row = list->ItemObject();
      // A missing item ends the listing early, and the result is still true.
      if (!row) break;
      TdbeDirectory d;
      d.ID = row->GetObjectID();
      d.Parent = row->GetText(u"Parent", String());
      d.Name = row->GetText(u"Name", String());
      d.Typ = row->GetText(u"Type", String());
      d.Flags = static_cast<int32_t>(row->GetInt(u"Flags", 0));
      d.Data = row->GetText(u"Data", String());
      d.Attributes = static_cast<int32_t>(row->GetInt(u"Attributes", 0));
      d.DateTime = row->GetDateTime(u"DateTime", 0);
      d.DateTimeUpload = row->GetDateTime(u"DateTimeUpload", 0);
      d.DateTimeCreate = row->GetDateTime(u"DateTimeCreate", 0);
      l_SubFolders.push_back(std::move(d));
    }
  } catch (const std::exception&) {
    // A failed listing is reported through the database's last error code as well as by the false
    // result.
    SetLastDbeErrorCode(kErrListing);
    return false;
  }
  return true;
}

bool TdbeFolders::TableHasSubFolders(const String& l_Path) {
  String id, quoted;
  if (!dbe || !GetFolderID(l_Path, id) || !Quoted(id, quoted)) return false;
  try {
    // Reads only the first row: a single child is enough for true.
    return dbe->ObjectScan(kDirList, u"[Parent]=" + quoted, true, String(), nullptr)->MoveNext();
  } catch (const std::exception&) {
    SetLastDbeErrorCode(kErrListing);
    return false;
  }
}

// Appends one entry per "$FILELIST" row of the folder. Several rows under one file name each get
// an entry of their own.
bool TdbeFolders::TableGetFiles(const String& l_Path, TdbeFileInfos& l_Files) {
  String id, quoted;
  if (!dbe || !GetFolderID(l_Path, id) || !Quoted(id, quoted)) return false;
  try {
    std::unique_ptr<TdbeObjectList> list =
        dbe->ObjectScan(kFileList, u"[Parent]=" + quoted, true, String(), nullptr);
    while (list->MoveNext()) {
      TdbeObject* row = list->ItemObject();
      if (!row) break;
      TdbeFileInfo f;
      f.Exists = true;
      f.ObjectID = row->GetObjectIDEx();
      f.Name = OriginName(*row);
      f.ShortName = row->GetText(u"FileName", String());
      f.FileDateTime = row->GetDateTime(u"DateTime", 0);
      f.FileDateTimeUpload = row->GetDateTime(u"DateTimeUpload", 0);
      f.FileDateTimeCreate = row->GetDateTime(u"DateTimeCreate", 0);
      f.FileSize = row->GetInt(u"Filesize", 0);
      f.Attributes = static_cast<int32_t>(row->GetInt(u"Attributes", 0));
      l_Files.push_back(std::move(f));
    }
  } catch (const std::exception&) {
    SetLastDbeErrorCode(kErrListing);
    return false;
  }
  return true;
}

String TdbeFolders::TableFileFilter(const String& l_FileName) {
  const String folder_part = FolderPart(l_FileName);
  String id, folder, file;
  // A folder part that names no folder must not fall back to the root.
  if (!folder_part.empty() && !GetFolderID(folder_part, id)) return String();
  if (folder_part.empty()) id = GetCurrentFolderID(String());
  // A name ending in a delimiter, such as "sub/", has an empty name part and is refused.
  if (!Quoted(id, folder) || !Quoted(NamePart(l_FileName), file) || NamePart(l_FileName).empty())
    return String();
  return u"([Parent]=" + folder + u") and ([FileName]=" + file + u")";
}

TdbeFileInfo TdbeFolders::TableGetFileInfoIn(const String& l_FileNameShort, TDateTime l_FileDateTimeExists) {
  // FileDateTime starts at -1, so a row dated 0 still counts as newer. Exists stays false when no
  // row matches.
  TdbeFileInfo info;
  const String filter = TableFileFilter(l_FileNameShort);
  if (!dbe || filter.empty()) return info;
  // Set even when no row matches, so callers get the folder path either way.
  info.PathIntern = GetCurrentRelPath(FolderPart(l_FileNameShort));
  std::unique_ptr<TdbeObjectList> list = dbe->ObjectScan(kFileList, filter, true, String(), nullptr);
  // Unlike the listings above, this scan has no try block, so an exception from it reaches the
  // caller.
  while (list->MoveNext()) {
    TdbeObject* row = list->ItemObject();
    if (!row) break;
    const String ref = row->GetObjectIDEx();
    // Every matching reference is collected, joined by "|", for example "r1|r2".
    info.ObjectIDList += (info.ObjectIDList.empty() ? String() : String(u"|")) + ref;
    const TDateTime date = row->GetDateTime(u"DateTime", 0);
    // The newest row by DateTime, compared to the millisecond, fills the result. On a tie the
    // earlier row stays.
    if (CompareMillis(date, info.FileDateTime) > 0) {
      info.Exists = true;
      info.ObjectID = ref;
      info.Name = OriginName(*row);
      info.ShortName = row->GetText(u"FileName", String());
      info.FileDateTime = date;
      info.FileDateTimeUpload = row->GetDateTime(u"DateTimeUpload", 0);
      info.FileDateTimeCreate = row->GetDateTime(u"DateTimeCreate", 0);
      info.FileSize = row->GetInt(u"Filesize", 0);
      info.Attributes = static_cast<int32_t>(row->GetInt(u"Attributes", 0));
    }
    // True when any row carries exactly the given date. A negative l_FileDateTimeExists skips this
    // check.
    if (l_FileDateTimeExists >= 0 && CompareMillis(date, l_FileDateTimeExists) == 0)
      info.FileDateTimeExists = true;
  }
  return info;
}

bool TdbeFolders::TableDeleteFileRows(const String& l_Filter) {
  // The "$FILEDATA" rows that hold the data of these files (a longer "FileData" text lists them
  // by "|"; a short one names a container file and stays).
  String data_filter;
  // The data references must be read before the list rows are deleted, because the "FileData" text
  // goes with them.
  std::unique_ptr<TdbeObjectList> list = dbe->ObjectScan(kFileList, l_Filter, true, String(), nullptr);
  while (list->MoveNext()) {
    TdbeObject* row = list->ItemObject();
    if (!row) break;
    String refs = row->GetText(u"FileData", String());
    if (refs.size() <= 5) continue;
    while (!refs.empty()) {
      const String piece = CutToken(u"|", refs);
      String quoted;
      if (piece.empty() || !Quoted(piece, quoted)) continue;
      // Pieces "p1|p2" become ([OBJECTID]="p1") OR ([OBJECTID]="p2"). Empty or unquotable pieces
      // are skipped.
      data_filter += (data_filter.empty() ? String() : String(u" OR ")) + u"([OBJECTID]=" + quoted + u")";
    }
  }
  // List rows go first: if deleting them fails, no data row has been touched.
  if (!dbe->ObjectsDelete(kFileList, l_Filter)) return false;
  return data_filter.empty() || dbe->ObjectsDelete(kFileData, data_filter);
}

bool TdbeFolders::TableDeleteFile(const String& l_FileName) {
  const String filter = TableFileFilter(l_FileName);
  // Removes every row of that exact name in the folder, so all versions stored under it go
  // together.
  return dbe && !filter.empty() && TableDeleteFileRows(filter);
}

bool TdbeFolders::TableDeleteFolder(const String& l_Path) {
  String id;
  // An empty identifier is the root, which this refuses to remove.
  if (!dbe || !TableWalk(l_Path, id) || id.empty()) return false;
  // Depth first by identifier: the subfolders, the folder's files with their data, then its row.
  std::function<bool(const String&, int32_t)> remove = [&](const String& folder, int32_t depth) {
    String quoted;
    if (depth > kMaxDepth || !Quoted(folder, quoted)) return false;
    std::vector<String> subs;
    {
      std::unique_ptr<TdbeObjectList> list =
          dbe->ObjectScan(kDirList, u"[Parent]=" + quoted, true, String(), nullptr);
      while (list->MoveNext()) {
        if (TdbeObject* row = list->ItemObject()) subs.push_back(row->GetObjectIDEx());
      }
    }
    for (const String& sub : subs) {
      if (!remove(sub, depth + 1)) return false;
    }
    if (!TableDeleteFileRows(u"[Parent]=" + quoted)) return false;
    return dbe->ObjectDelete(folder);
  };
  return remove(id, 0);
}

bool TdbeFolders::TableAddFile(const String& l_Source, const TdbeFileInfo& l_SourceInfo,
                               const String& l_Stored, const TdbeFileInfo& l_StoredInfo, bool l_Archive,
                               String& l_ObjectID) {
  if (!dbe) return false;
  String parent;
  const String folder_part = FolderPart(l_Stored);
  // A bare stored name goes into the current folder. A folder part that names no folder fails
  // instead of falling back.
  if (folder_part.empty()) {
    parent = GetCurrentFolderID(String());
  } else if (!GetFolderID(folder_part, parent)) {
    return false;
  }
  const String name = NamePart(l_Stored);
  String quoted;
  if (!Quoted(name, quoted)) return false;
  std::unique_ptr<TdbeObject> row = dbe->CreateObject(kFileList);
  if (!row) return false;
  String folder = FolderPart(l_Source);
  // Drops the trailing delimiter, except for a lone one: "/home/u/a.txt" records Path "/home/u",
  // and "/a.txt" records "/".
  if (folder.size() > 1 && folder.back() == kDelim) folder.pop_back();
  row->SetText(u"Parent", parent);
  row->SetText(u"Drive", String());
  row->SetText(u"Path", folder);
  // The row keeps the name the file is stored under, so that it is found by that name again.
  row->SetText(u"FileName", name);
  row->SetText(u"Ext", ExtOf(name));
  row->SetInt(u"Flags", 0);
  row->SetInt(u"Attributes", l_SourceInfo.Attributes);
  // Negative dates, the "unknown" default of TdbeFileInfo, are stored as 0.
  row->SetDateTime(u"DateTime", l_SourceInfo.FileDateTime < 0 ? 0 : l_SourceInfo.FileDateTime);
  row->SetDateTime(u"DateTimeUpload", NowDateTime());
  row->SetDateTime(u"DateTimeCreate",
                   l_SourceInfo.FileDateTimeCreate < 0 ? 0 : l_SourceInfo.FileDateTimeCreate);
  // The engine takes in files of the database's own folder only: a source from elsewhere goes
  // through a copy there under a name of ours, removed again whatever the outcome.
  const String db_folder = AddPathDelimiter(StripExtension(dbe->GetFileName()));
  String staged = l_Source;
  // A line break in the name would add lines of its own to the location text: such a source is
  // copied as well.
  if (l_Source.compare(0, db_folder.size(), db_folder) != 0 ||
      l_Source.find_first_of(u"\r\n") != String::npos) {
    // The copy's name starts with ".add-" followed by random hexadecimal text, inside the
    // database's folder, which is made first when it is missing.
    staged = db_folder + u".add-" + Utf8ToString(platform::RandomHex(platform::Env::Default(), 12));
    if ((!FolderExists(db_folder) && !ForceFolders(db_folder)) || !FileCopy(l_Source, staged)) {
      RemoveFile(staged);
      return false;
    }
  }
  // A line-based text of key=value pairs, for example
  // "FileName=/data/shop/.add-…\r\nLocationDBF=N\r\nMaxDBFFileSize=-1\r\n".
  const String location = u"FileName=" + staged + u"\r\nLocationDBF=" + (DirLocationDBF ? u"J" : u"N") +
                          u"\r\nMaxDBFFileSize=" + Utf8ToString(std::to_string(DirMaxDBFFileSize)) + u"\r\n";
  row->SetFile(u"FileData", location, 0);
  l_ObjectID = row->UpdateEx();
  // The staged copy is removed whether or not the row was stored.
  if (staged != l_Source) RemoveFile(staged);
  if (l_ObjectID.empty()) return false;
  // The old version is deleted only after the new row is in, so a failed add keeps it. The outcome
  // of that deletion does not change the true result.
  if (!l_Archive && l_StoredInfo.Exists && !l_StoredInfo.ObjectID.empty()) {
    // The replaced version goes with its data.
    String ref;
    // Only the part of the reference before '@' matches the OBJECTID field.
    if (Quoted(l_StoredInfo.ObjectID.substr(0, l_StoredInfo.ObjectID.find(u'@')), ref))
      TableDeleteFileRows(u"[OBJECTID]=" + ref);
  }
  return true;
}

bool TdbeFolders::TableExportFile(const TdbeFileInfo& l_Info, const String& l_TargetPath, bool l_AddRelPath,
                                  int32_t l_Overwrite, String& l_TargetFileName) {
  String target = l_TargetPath;
  // l_AddRelPath appends the row's origin path and name below the target, rather than the bare
  // name.
  if (!target.empty() && target.back() != kDelim) target += kDelim;
  target += l_AddRelPath ? l_Info.Name : NamePart(l_Info.Name);
  // Set before any lookup, so the caller sees the intended name even when the export fails.
  l_TargetFileName = target;
  std::unique_ptr<TdbeObject> row;
  if (!dbe || !dbe->GetObject(l_Info.ObjectID, row, kFileList) || !row) return false;
  String base = DirBasePath;
  if (!base.empty() && base.back() == kDelim) base.pop_back();
  // Tokens in the target are replaced with the store's base folder (without its trailing
  // delimiter) and the row's origin parts.
  const std::pair<const char16_t*, String> tokens[] = {
      {u"[DatabasePath]", base},
      {u"[OriginDrive]", row->GetText(u"Drive", String())},
      {u"[OriginPath]", row->GetText(u"Path", String())},
      {u"[OriginFileName]", row->GetText(u"FileName", String())},
      {u"[OriginExt]", row->GetText(u"Ext", String())},
      {u"[OriginFullFileName]", OriginName(*row)}};
  for (const auto& [token, value] : tokens)
    l_TargetFileName = StrReplaceAll(l_TargetFileName, token, value, false);
  const TDateTime stored = row->GetDateTime(u"DateTime", 0);
  const TDateTime local = GetFileLastWrite(l_TargetFileName, false, 0);
  switch (l_Overwrite) {
    case kOverwriteIfNewer:
      // When the local copy is as new as the stored one or newer, nothing is written and the
      // result is true. A missing local file reads as date 0.
      if (CompareFileDateTime(local, stored) >= 0) return true;
      break;
    case kOverwriteKeepBoth:
      // A target that already exists is kept, and a free name is chosen for the export.
      l_TargetFileName = GetUniqueFileName(l_TargetFileName);
      break;
    case kOverwrite:
      break;
    default:
      return false;
  }
  const String folder = FolderPart(l_TargetFileName);
  // Missing target folders are created before the restore.
  if (!folder.empty() && !FolderExists(folder) && !ForceFolders(folder)) return false;
  // A restore result of 0 is success.
  return dbe->osFileRestore(row.get(), l_TargetFileName) == 0;
}

}  // namespace nebix::front
