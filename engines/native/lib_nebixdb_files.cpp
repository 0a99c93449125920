// Files stored in a native database: adding a file as a "[FILELIST]" row (the record writer
// copies its bytes into the database as a chain of pieces) and writing a stored file back to disk
// by its position or by the id of its row, with its last-write time and read-only attribute.
// Chain lengths read from the database are checked before use, and a row's file name can only
// name a file inside the folder it is restored into. Depends on lib_nebixdb.h (objects,
// lookups), the layout constants, foundation (paths, file facts and times) and platform (files).
#include <sys/stat.h>

#include <exception>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"

namespace nebix::native {

using namespace detail;
namespace L = layout;

namespace {

bool IsDelimiter(char16_t c) { return c == u'/' || c == u'\\'; }

// Where the folder part of a file name ends: after its last delimiter (or drive colon); 0 when
// the name has none.
size_t NameStart(const String& l_FileName) {
  for (size_t i = l_FileName.size(); i > 0; --i) {
    const char16_t c = l_FileName[i - 1];
    if (IsDelimiter(c) || c == u':') return i;
  }
  return 0;
}

// The drive part: a drive letter with its colon, or the server and share of a UNC name.
String DrivePart(const String& l_FileName) {
  if (l_FileName.size() >= 2 && l_FileName[1] == u':') return l_FileName.substr(0, 2);
  if (l_FileName.size() >= 2 && IsDelimiter(l_FileName[0]) && IsDelimiter(l_FileName[1])) {
    size_t i = 2;
    int parts = 0;
    while (i < l_FileName.size()) {
      if (IsDelimiter(l_FileName[i]) && ++parts == 2) break;
      ++i;
    }
    return l_FileName.substr(0, i);
  }
  return String();
}

String FolderPart(const String& l_FileName) { return l_FileName.substr(0, NameStart(l_FileName)); }

String NamePart(const String& l_FileName) { return l_FileName.substr(NameStart(l_FileName)); }

// The extension with its dot; empty when the name has none.
String ExtPart(const String& l_FileName) {
  const String name = NamePart(l_FileName);
  const size_t dot = name.rfind(u'.');
  return dot == String::npos ? String() : name.substr(dot);
}

// A plain file name that stays inside the folder it is joined to.
bool IsBareName(const String& l_Name) {
  if (l_Name.empty() || l_Name == u"." || l_Name == u"..") return false;
  for (char16_t c : l_Name) {
    if (IsDelimiter(c) || c == u'\0') return false;
  }
  return true;
}

// Takes every write bit away from a file. The platform layer has no call for it.
void MakeReadOnly(const String& l_FileName) {
  const std::string path = PathOf(l_FileName);
  struct stat facts {};
  if (::stat(path.c_str(), &facts) == 0)
    ::chmod(path.c_str(), facts.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
}

}  // namespace

String TDatabaseEngine::FileAdd(const String& l_FileName, uint16_t l_Flags) {
  if (!FindFileExists(l_FileName)) {
    SetLastDbeError(kErrFileNotFound, l_FileName);
    return String();
  }
  try {
    TdbeObject row;
    row.CreateObject(this, u"[FileList]");
    row.SetText(u"Drive", DrivePart(l_FileName));
    row.SetText(u"Path", FolderPart(l_FileName));
    row.SetText(u"Name", NamePart(l_FileName));
    row.SetText(u"Ext", ExtPart(l_FileName));
    row.SetInt(u"Flags", l_Flags);
    row.SetInt(u"Attributes", FileAttrByName(l_FileName));
    row.SetDateTime(u"DateTime", GetFileLastWrite(l_FileName, false, 0));
    row.SetFile(u"FullFileName", l_FileName, l_Flags);
    return row.Update();
  } catch (const std::exception& e) {
    DebugException(u"FileAdd", l_FileName, &e, false);
    SetLastDbeError(kErrFileStoreFailed, l_FileName);
    return String();
  }
}

int32_t TDatabaseEngine::FileRestore(int64_t l_FilePos, int64_t /*l_FileLen*/, int64_t l_Attr,
                                     TDateTime l_DateTime, const String& l_FileName) {
  // A stored chain lies behind the header and the directory; position 0 means "not stored".
  if (l_FilePos < L::kDataStart || l_FilePos > L::kMaxFileSize) return kErrTargetCreate;
  try {
    const String folder = FolderPart(l_FileName);
    if (!folder.empty()) ForceFolders(folder);
    platform::OpenOptions options;
    options.write = true;
    options.create = platform::FileCreate::kCreateOrTruncate;
    options.share = platform::FileShare::kAll;
    std::unique_ptr<platform::File> target = platform::Env::Default()->OpenFile(PathOf(l_FileName), options);
    if (!target) return kErrTargetCreate;

    CheckDBOpen();
    std::shared_ptr<platform::File> source = FileHandle();
    std::vector<uint8_t> piece(L::kFilePieceSize);
    int64_t at = l_FilePos + 4;  // the leading Int32 0 is not looked at
    uint64_t written = 0;
    for (;;) {
      uint8_t head[4];
      if (!ReadExact(source.get(), at, head, 4)) return kErrTargetCreate;
      at += 4;
      const int32_t n = GetI32(head);
      if (n == 0) break;
      // A damaged length must not make us read or allocate beyond one piece.
      if (n < 0 || n > L::kFilePieceSize) return kErrTargetCreate;
      if (!ReadExact(source.get(), at, piece.data(), n)) return kErrTargetCreate;
      if (!target->WriteAt(written, piece.data(), static_cast<size_t>(n))) return kErrTargetCreate;
      at += n;
      written += static_cast<uint64_t>(n);
    }
    target.reset();
    SetFileLastWrite(l_FileName, l_DateTime, false);
    if (l_Attr & faReadOnly) MakeReadOnly(l_FileName);
    return 0;
  } catch (const std::exception& e) {
    DebugException(u"FileRestore", l_FileName, &e, false);
    return kErrTargetCreate;
  }
}

// Writes the stored file of the row l_Row to l_Target after the checks both row forms share.
static int32_t RestoreRow(TDatabaseEngine& l_dbe, const TdbeObject& l_Row, const String& l_Target,
                          bool l_Overwrite, const char16_t* l_LengthField) {
  if (l_Row.GetInt(u"Flags", 0) & 1) return kErrFileIsLink;
  if (!l_Overwrite && IsExistingFile(l_Target)) return kErrTargetExists;
  return l_dbe.FileRestore(l_Row.GetInt(u"FilePos", 0), l_Row.GetInt(l_LengthField, 0),
                           l_Row.GetInt(u"Attributes", 0), l_Row.GetDateTime(u"DateTime", NowDateTime()),
                           l_Target);
}

int32_t TDatabaseEngine::FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite,
                                     String& l_TargetFile) {
  TdbeObject* raw = nullptr;
  if (!GetObject(l_FileID, raw)) return kErrTargetCreate;
  std::unique_ptr<TdbeObject> row(raw);
  const String name = row->GetText(u"FileName", String());
  // The row's name is data: it may name a file in l_Path, never one elsewhere.
  if (!name.empty() && !IsBareName(name)) {
    l_TargetFile.clear();
    return kErrTargetCreate;
  }
  l_TargetFile = AddPathDelimiter(l_Path) + name;
  const int32_t result = RestoreRow(*this, *row, l_TargetFile, l_Overwrite, u"FileSizeInDB");
  if (result != 0 && result != kErrFileIsLink && result != kErrTargetExists) l_TargetFile.clear();
  return result;
}

int32_t TDatabaseEngine::FileSave(const String& l_FileID, const String& l_FileName, bool l_Overwrite) {
  TdbeObject* raw = nullptr;
  if (!GetObject(l_FileID, raw)) return kErrTargetCreate;
  std::unique_ptr<TdbeObject> row(raw);
  return RestoreRow(*this, *row, l_FileName, l_Overwrite, u"FileSize");
}

bool TDatabaseEngine::FileDelete(const String& /*l_FileID*/) { return false; }

bool TDatabaseEngine::FileReplace(const String& /*l_FileID*/, const String& /*l_FileName*/,
                                  uint16_t /*l_Flags*/) {
  return false;
}

}  // namespace nebix::native
