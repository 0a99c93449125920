// Writing objects of the SQLite engine: the UPDATE of the changed fields with the automatic change
// history, the INSERT of a new object, and the stored files of the folder store's "$FILELIST" rows,
// kept in "$FILEDATA" chunks or appended to container files beside the database under a claim
// file; and writing a stored file out again. Depends on lib_nebixdbx.h, foundation/ (texts, dates,
// files, debug log), model/ (result codes, object ids) and platform/ (files and their locks).
#include <sys/stat.h>

#include <filesystem>

#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_filestream.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "model/lib_recordfields.h"
#include "platform/env.h"

namespace nebix::sqlite {

namespace {

String FourDigits(int64_t l_Value) {
  String text = IntToStrSafe(l_Value);
  while (text.size() < 4) text.insert(text.begin(), u'0');
  return text;
}

String TwoDigits(int l_Value) { return l_Value < 10 ? u"0" + IntToStrSafe(l_Value) : IntToStrSafe(l_Value); }

// The database file's name without its extension.
String WithoutExtension(const String& l_FileName) {
  const size_t dot = l_FileName.rfind(u'.');
  const size_t slash = l_FileName.rfind(u'/');
  if (dot == String::npos || (slash != String::npos && dot < slash)) return l_FileName;
  return l_FileName.substr(0, dot);
}

String ContainerName(const String& l_DatabaseFile, int64_t l_Index) {
  return WithoutExtension(l_DatabaseFile) + u"." + FourDigits(l_Index) + u".nebixdbf";
}

// The current time in UTC as the history line writes it.
String HistoryStamp() {
  const TDateTime now = LocalToUtc(NowDateTime());
  return IntToStrSafe(YearOfDate(now)) + u"-" + TwoDigits(MonthOfDate(now)) + u"-" +
         TwoDigits(DayOfDate(now)) + u" " + TwoDigits(HourOfTime(now)) + u":" + TwoDigits(MinuteOfTime(now)) +
         u":" + TwoDigits(SecondOfTime(now));
}

// A claim file held under a real lock while one file is appended to its container; the lock keeps
// writers of this and of other processes apart. Released (name removed, then handle closed) by
// the destructor.
class TClaim {
 public:
  // False when another writer holds the claim.
  bool Take(const String& l_Name) {
    path_ = StringToUtf8(l_Name);
    platform::OpenOptions options;
    options.create = platform::FileCreate::kOpenOrCreate;
    file_ = platform::Env::Default()->OpenFile(path_, options);
    if (!file_ || !file_->LockRange(0, 1, true)) {
      file_.reset();
      return false;
    }
    // The name must still be the file we locked (a writer that just finished removes its name).
    struct stat by_name {};
    struct stat by_handle {};
    if (file_->Descriptor() >= 0 &&
        (::stat(path_.c_str(), &by_name) != 0 || ::fstat(file_->Descriptor(), &by_handle) != 0 ||
         by_name.st_ino != by_handle.st_ino || by_name.st_dev != by_handle.st_dev)) {
      file_.reset();
      return false;
    }
    return true;
  }
  ~TClaim() {
    if (!file_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    file_.reset();
  }

 private:
  std::string path_;
  std::unique_ptr<platform::File> file_;
};

// The lines "FileName=", "LocationDBF=", "MaxDBFFileSize=" of a new "$FILELIST" row.
struct TFileLocation {
  String FileName;
  bool LocationDBF = false;
  int32_t MaxSize = 0;
  String Text;
};

}  // namespace

String TDatabaseEngine::CachedSql(const String& l_Key, const std::function<String()>& l_Build) {
  {
    std::lock_guard<std::mutex> lock(sqlTextMutex_);
    auto it = sqlText_.find(l_Key);
    if (it != sqlText_.end()) return it->second;
  }
  String sql = l_Build();
  std::lock_guard<std::mutex> lock(sqlTextMutex_);
  if (sqlText_.size() >= 256) sqlText_.clear();
  sqlText_.emplace(l_Key, sql);
  return sql;
}

String TDatabaseEngine::FolderStoreBase() const { return AddPathDelimiter(WithoutExtension(dbFileName)); }

void TDatabaseEngine::HistorySkipField(const String& l_FieldName) {
  std::lock_guard<std::mutex> lock(historyMutex_);
  HistorySkipFields += UpperCase(l_FieldName) + u"|";
}

bool TDatabaseEngine::HistoryForField(const String& l_FieldName) const {
  auto* self = const_cast<TDatabaseEngine*>(this);
  std::lock_guard<std::mutex> lock(self->historyMutex_);
  return HistorySkipFields.find(u"|" + UpperCase(l_FieldName) + u"|") == String::npos;
}

namespace {

// True when l_File is a regular file below the folder l_Base (both made absolute and free of
// links, so neither ".." nor a link leads out).
bool BelowFolder(const String& l_File, const String& l_Base) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::canonical(StringToUtf8(l_File), ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return false;
  const std::filesystem::path base = std::filesystem::canonical(StringToUtf8(l_Base), ec);
  if (ec) return false;
  const std::string f = file.string();
  std::string b = base.string();
  if (b.empty() || b.back() != '/') b += '/';
  return f.size() > b.size() && f.compare(0, b.size(), b) == 0;
}

// Appends the file to the first container with room; false when none took it.
bool IntoContainer(TDatabaseEngine& l_dbe, std::mutex& l_Mutex, TdbeObject& l_Object,
                   const TFileLocation& l_Loc) {
  if (!IsExistingFile(l_Loc.FileName)) {
    if (DebugLogActive()) DebugError(u"nebixdbx.SQLUpdate", u"Datei nicht gefunden: " + l_Loc.FileName, 4);
    return false;
  }
  const int64_t size = FileSizeByName(l_Loc.FileName);
  const int64_t max = l_Loc.MaxSize;
  // A negative maximum gives no container at all.
  if (max < 0 || max < size) return false;
  std::lock_guard<std::mutex> lock(l_Mutex);
  for (int64_t n = 1; n <= 9999; ++n) {
    const String container = ContainerName(l_dbe.dbFileName, n);
    if (max < (IsExistingFile(container) ? FileSizeByName(container) : 0) + size) continue;
    TClaim claim;
    if (!claim.Take(container + u".log")) continue;
    // Under the claim the size is final.
    const int64_t present = IsExistingFile(container) ? FileSizeByName(container) : 0;
    if (max < present + size) continue;
    int64_t target_pos = -1;
    int64_t copied = 0;
    // The row that names the bytes is committed durably: the bytes, and a new container's name,
    // are on the disk first.
    if (!fsCopy(l_Loc.FileName, container, 0, 0, target_pos, copied) || copied != size ||
        !SyncFile(container) || (present == 0 && !SyncFolderOf(container))) {
      if (DebugLogActive())
        DebugError(u"nebixdbx.SQLUpdate", u"Datei konnte nicht kopiert werden: " + l_Loc.FileName, 4);
      return false;
    }
    l_Object.SetInt(u"FilePos", target_pos);
    l_Object.SetInt(u"FileIndex", n);
    l_Object.SetInt(u"FileSize", copied);
    l_Object.SetInt(u"FileSizeInDB", copied);
    return true;
  }
  return false;
}

// Stores the file in "$FILEDATA" rows; the IDs joined by "|", empty on failure.
String IntoFileData(TDatabaseEngine& l_dbe, const String& l_FileID, const String& l_FileName) {
  TFileStreamHandle stream;
  if (!fsOpen(stream, l_FileName, fmReadSharedAll)) return String();
  const TdbeTableDef* def = l_dbe.GetTableDef(u"$FILEDATA");
  if (def == nullptr) return String();
  const String sql = u"INSERT INTO " + l_dbe._sqltablename(u"$FILEDATA") + u" (" +
                     l_dbe._sqlhigh(u"OBJECTID") + u", " + l_dbe._sqlhigh(u"FILEID") + u", " +
                     l_dbe._sqlhigh(u"FILEDATA") + u") VALUES (?, ?, ?)";
  String ids;
  std::vector<char> chunk;
  int64_t offset = 0;
  const int64_t total = FileSizeByName(l_FileName);
  do {
    const int64_t want = std::min<int64_t>(kFileChunkSize, total - offset);
    chunk.resize(static_cast<size_t>(std::max<int64_t>(want, 0)));
    int64_t got = 0;
    if (want > 0 &&
        (!fsSeek(stream.get(), offset) || !fsReadCount(stream.get(), chunk.data(), want, got) || got != want))
      return String();
    const String id = NewObjectID();
    TSqlQuery query(&l_dbe, true, TSqlRights::Engine);
    if (!query.Prepare(sql)) return String();
    query.BindText(1, id);
    query.BindText(2, l_FileID);
    query.BindBlob(3, chunk.data(), chunk.size());
    if (!query.Execute()) return String();
    ids = AppendWithSeparator(ids, u"|", id);
    offset += want;
  } while (offset < total);
  fsClose(stream);
  return ids;
}

}  // namespace

namespace {

// The value an INT64 field (kept as text) stores: its whole number, 0 for the empty text; false
// when the text is no whole number of 64 bits, which the column would not keep as it was sent.
bool Int64FieldValue(const String& l_Text, int64_t& l_Value) {
  l_Value = 0;
  return Trim(l_Text).empty() || ReadWholeText(l_Text, l_Value);
}

}  // namespace

int32_t TDatabaseEngine::SQLUpdate(TdbeObject& l_Object) {
  TdbeTableDef* def = l_Object.GetTableDef();
  if (def == nullptr) return kErrWriteFailed;
  const String type = def->TypeName;
  const size_t count = std::min({static_cast<size_t>(def->Count()), l_Object.Fields_.size()});
  auto changed = [&](size_t i) { return l_Object.Fields_[i].HasData || l_Object.Fields_[i].HasFile; };
  // A value its column cannot hold as sent refuses the whole object: nothing of it is written.
  for (size_t i = 0; i < count; ++i) {
    const TData& d = l_Object.Fields_[i];
    int64_t whole = 0;
    if (d.Refused ||
        (def->Fields[i].VarType == kVarTypeInt64 && changed(i) && !Int64FieldValue(d.DataStr, whole))) {
      if (DebugLogActive())
        DebugError(u"nebixdbx.SQLUpdate", u"Wert passt nicht in das Feld " + def->Fields[i].Name, 4);
      return kErrWriteFailed;
    }
  }

  String sql;
  std::vector<size_t> params;  // field positions, in the order of the "?"
  String history_line;
  bool file_list = false;
  TFileLocation location;
  if (l_Object.Mode == 1) {
    const int32_t h = def->GetIndex(u"OBJECTHISTORY");
    bool history = h >= 0 && static_cast<size_t>(h) < count && !changed(static_cast<size_t>(h));
    String key = u"1" + type;
    String recorded = u"|";
    for (size_t i = 0; i < count; ++i) {
      if (!changed(i)) continue;
      if (static_cast<int32_t>(i) == h) history = false;
      const TdbeTableField& field = def->Fields[i];
      key += u'\x01';
      key += field.Name;
      params.push_back(i);
      if (history && HistoryForField(field.Name)) recorded += UpperCase(field.Name) + u"|";
    }
    if (params.empty()) return 0;
    const bool with_history = history && recorded.size() > 2;
    if (with_history) {
      history_line = HistoryStamp() + u"=" + recorded + u"\r\n";
      key += u"\x02";
    }
    sql = CachedSql(key, [&] {
      String set;
      for (size_t i : params) set = AppendWithSeparator(set, u", ", _sqlhigh(def->Fields[i].Name) + u"=?");
      if (with_history) {
        set +=
            u", " + _sqlhigh(u"OBJECTHISTORY") + u"=(COALESCE(" + _sqlhigh(u"OBJECTHISTORY") + u", '') || ?)";
      }
      return u"UPDATE " + _sqltablename(type) + u" SET " + set + u" WHERE " + _sqlhigh(u"OBJECTID") + u"=?";
    });
  } else if (l_Object.Mode == 2) {
    if (def == KnownTable(u"$FILELIST")) {
      file_list = true;
      location.Text = l_Object.GetText(u"!Filedata", String());
      location.FileName = l_Object.GetText(u"!Filedata.FileName", String());
      location.LocationDBF = StrIsTrue(l_Object.GetText(u"!Filedata.LocationDBF", String()));
      location.MaxSize = StrToIntSafe(l_Object.GetText(u"!Filedata.MaxDBFFileSize", String()));
      // Only files of the database's own folder store are taken in; any other local path is refused.
      if (!location.FileName.empty() && !BelowFolder(location.FileName, FolderStoreBase())) {
        if (DebugLogActive())
          DebugError(u"nebixdbx.SQLUpdate", u"Datei außerhalb des Ordners: " + location.FileName, 4);
        return kErrWriteFailed;
      }
      const int64_t size = IsExistingFile(location.FileName) ? FileSizeByName(location.FileName) : 0;
      l_Object.SetText(u"FileData", u"-");
      l_Object.SetInt(u"FilePos", 0);
      l_Object.SetInt(u"FileIndex", 0);
      l_Object.SetInt(u"FileSize", size);
      l_Object.SetInt(u"FileSizeInDB", size);
      if (location.LocationDBF && !IntoContainer(*this, containerMutex_, l_Object, location)) {
        if (DebugLogActive())
          DebugError(u"nebixdbx.SQLUpdate", u"Fehler beim anhängen der Datei: " + location.Text, 4);
        return kErrAttachFailed;
      }
    }
    String key = u"2" + type;
    for (size_t i = 0; i < count; ++i) {
      if (!changed(i)) continue;
      key += u'\x01';
      key += def->Fields[i].Name;
      params.push_back(i);
    }
    if (params.empty()) return 0;
    sql = CachedSql(key, [&] {
      String columns;
      String values;
      for (size_t i : params) {
        columns = AppendWithSeparator(columns, u", ", _sqlhigh(def->Fields[i].Name));
        values = AppendWithSeparator(values, u", ", u"?");
      }
      return u"INSERT INTO " + _sqltablename(type) + u" (" + columns + u") VALUES (" + values + u")";
    });
  } else {
    return kErrWriteFailed;
  }

  // Chunks and the row go in together: a failure leaves neither behind.
  const bool own_level = file_list && !location.LocationDBF;
  if (own_level && !TransBegin()) return kErrWriteFailed;
  auto finish = [&](int32_t l_Result) {
    if (own_level) TransEnd(l_Result == 0);
    return l_Result;
  };

  // The chunks are stored before the row's statement takes the writer.
  String chunk_ids;
  if (own_level) {
    if (!IsExistingFile(location.FileName)) {
      if (DebugLogActive())
        DebugError(u"nebixdbx.SQLUpdate", u"Datei nicht gefunden: " + location.FileName, 4);
      return finish(kErrWriteFailed);
    }
    chunk_ids = IntoFileData(*this, l_Object.ObjectID, location.FileName);
    if (chunk_ids.empty()) {
      if (DebugLogActive())
        DebugError(u"nebixdbx.SQLUpdate", u"Fehler beim anhängen der Datei: " + location.Text, 4);
      return finish(kErrAttachFailed);
    }
  }
  // The row's statement holds the writer until it is done; the level ends after it.
  const int32_t result = [&]() -> int32_t {
    TSqlQuery query(this, true, TSqlRights::Engine);
    if (!query.Prepare(sql)) return kErrCreateDatabase;
    int pos = 1;
    for (size_t i : params) {
      const TdbeTableField& field = def->Fields[i];
      if (own_level && UpperTrim(field.Name) == u"FILEDATA") {
        query.BindText(pos++, chunk_ids);
        continue;
      }
      // The edit value itself, read as the typed readers would read it.
      const TData& d = l_Object.Fields_[i];
      switch (field.VarType) {
        case kVarTypeInteger:
          query.BindInt(pos++, d.DataInt);
          break;
        case kVarTypeInt64: {
          int64_t whole = 0;
          Int64FieldValue(d.DataStr, whole);  // checked above
          query.BindInt(pos++, whole);
          break;
        }
        case kVarTypeFloat:
        case kVarTypeDecimal:
          query.BindFloat(pos++, d.DataFloat);
          break;
        case kVarTypeTime:
          query.BindFloat(pos++, TimeFraction(d.DataFloat));
          break;
        case kVarTypeDate:
          query.BindInt(pos++, d.DataInt);
          break;
        case kVarTypeDateTime:
          query.BindFloat(pos++, d.DataFloat == 0 ? 0 : LocalToUtc(d.DataFloat));
          break;
        case kVarTypeBoolean:
          query.BindInt(pos++, d.DataInt != 0 ? 1 : 0);
          break;
        default:
          query.BindText(pos++, d.DataStr);
          break;
      }
    }
    if (!history_line.empty()) query.BindText(pos++, history_line);
    if (l_Object.Mode == 1) query.BindText(pos++, l_Object.GetText(u"ObjectID", String()));
    if (!query.Execute()) {
      if (DebugLogActive())
        DebugError(u"nebixdbx.SQLUpdate", u"Exception raised with message" + query.Error(), 4);
      return kErrCreateDatabase;
    }
    return 0;
  }();
  return finish(result);
}

int32_t TDatabaseEngine::FileRestore(int64_t l_FileIndex, int64_t l_FilePos, int64_t l_FileSize,
                                     int64_t l_Attr, TDateTime l_DateTime, const String& l_FileData,
                                     const String& l_TargetFileName) {
  ForceFolders(GetParentFolder(l_TargetFileName));
  RemoveFile(l_TargetFileName);
  if (IsExistingFile(l_TargetFileName)) return kErrTargetCreate;
  if (l_FileData.size() < 6) {
    int64_t target_pos = 0;
    int64_t copied = 0;
    if (l_FileSize > 0) {
      if (!fsCopy(ContainerName(dbFileName, l_FileIndex), l_TargetFileName, l_FilePos, l_FileSize, target_pos,
                  copied) ||
          copied != l_FileSize) {
        RemoveFile(l_TargetFileName);
        return kErrTargetCreate;
      }
    } else {
      TFileStreamHandle empty;
      if (!fsOpen(empty, l_TargetFileName, fmCreateOrEmpty)) return kErrTargetCreate;
      fsClose(empty);
    }
  } else {
    TFileStreamHandle target;
    if (!fsOpen(target, l_TargetFileName, fmCreateOrEmpty)) return kErrTargetCreate;
    bool ok = true;
    String rest = l_FileData;
    while (!rest.empty()) {
      const String id = CutToken(u"|", rest);
      TSqlQuery query(this, false, TSqlRights::Engine);
      if (!query.Prepare(u"SELECT " + _sqlhigh(u"FILEDATA") + u" FROM " + _sqltablename(u"$FILEDATA") +
                         u" WHERE " + _sqlhigh(u"OBJECTID") + u"=?")) {
        ok = false;
        break;
      }
      query.BindText(1, id);
      if (!query.Execute()) {
        ok = false;
        break;
      }
      if (!query.Row()) {
        if (DebugLogActive()) DebugLog(u"nebixdbx.FileRestore", u"Datensatz nicht gefunden: FILEID=" + id, 4);
        ok = false;
        continue;
      }
      const std::string bytes = query.ColumnRaw(0);
      if (!bytes.empty() && !fsWrite(target.get(), bytes.data(), static_cast<int64_t>(bytes.size())))
        ok = false;
    }
    fsClose(target);
    if (!ok) {
      RemoveFile(l_TargetFileName);
      return kErrTargetCreate;
    }
  }
  if ((l_Attr & 1) != 0) {
    std::error_code ec;
    std::filesystem::permissions(StringToUtf8(l_TargetFileName),
                                 std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove, ec);
  }
  SetFileLastWrite(l_TargetFileName, l_DateTime, false);
  return 0;
}

int32_t TDatabaseEngine::FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite,
                                     String& l_TargetFile) {
  std::unique_ptr<TdbeObject> row;
  if (!GetObject(l_FileID, row, String()) || !row) return kErrTargetCreate;
  l_TargetFile = AddPathDelimiter(l_Path) + row->GetText(u"FileName", String());
  if ((row->GetInt(u"Flags", 0) & 1) != 0) return kErrFileIsLink;
  if (!l_Overwrite && IsExistingFile(l_TargetFile)) return kErrTargetExists;
  const int32_t result =
      FileRestore(row->GetInt(u"FileIndex", 0), row->GetInt(u"FilePos", 0), row->GetInt(u"FileSizeInDB", 0),
                  row->GetInt(u"Attributes", 0), row->GetDateTime(u"DateTime", 0),
                  row->GetText(u"FileData", String()), l_TargetFile);
  if (result != 0) l_TargetFile.clear();
  return result;
}

}  // namespace nebix::sqlite
