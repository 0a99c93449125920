// The folder store attached to an open database: a tree of named folders with a current folder,
// files stored in them (with archived copies carrying a date in their name), add / export / delete
// under three overwrite modes. Back ends: the local directory (location 2), which the server's
// folder connections use, the tables (1, rows of the database's "$DIRLIST", "$FILELIST" and
// "$FILEDATA"), and, for a database that lives on another server of this kind, that server's store
// (10, front/folders/folder_remote.cpp), reached by folder commands through the database's link.
//
// Safety: every folder and file name given to a store stays below its base folder. A name with a
// ".." level (other than the lone ".." of Open, one level up), a NUL character, a level named like
// the store's own temporary files, or a path that passes through a symbolic link is refused; a
// leading delimiter means the store's root, never the file system's.
//
// A change of the local-directory back end answered as failed is not there: a change whose sync
// fails is taken back (folders made are removed, a renamed folder gets its name back, a removed
// file or folder was only renamed aside until the removal was durable, a replaced file gets its
// old content back), so that the same change sent again once the disk works is made anew. Depends on
// foundation/ (paths, listings, strings) and the front database.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/lib_base.h"
#include "model/lib_nebixpublic.h"

namespace nebix {
class TXML;
}

namespace nebix::platform {
class File;
}

namespace nebix::front {

class TDatabaseEngine;
class TdbeObject;

inline constexpr int32_t kDirLocationTables = 1;
inline constexpr int32_t kDirLocationDirectory = 2;
inline constexpr int32_t kDirLocationRemote = 10;

// Overwrite modes of AddFile and ExportFile.
inline constexpr int32_t kOverwriteIfNewer = 10;
inline constexpr int32_t kOverwrite = 11;
inline constexpr int32_t kOverwriteKeepBoth = 12;

struct TdbeDirOptions {
  int32_t Timestamp = 0;
  int32_t Location = kDirLocationDirectory;
  bool LocationDBF = false;
  int32_t Access = 0;
  String BasePath;
  bool ReadOnly = false;
  int64_t MaxDBFFileSize = -1;
  bool CheckoutPathState = false;
  String CheckoutPath;
};

struct TdbeDirectory {
  String ID, Parent, Name, Typ;
  int32_t Flags = 0, Tag = 0;
  String Data;
  int32_t Attributes = 0;
  TDateTime DateTime = 0, DateTimeUpload = 0, DateTimeCreate = 0;
};
using TdbeDirectories = std::vector<TdbeDirectory>;

struct TdbeFileInfo {
  bool Exists = false;
  String ObjectID, ObjectIDList, Name, ShortName;
  TDateTime FileDateTime = -1, FileDateTimeCreate = -1, FileDateTimeUpload = -1;
  int64_t FileSize = 0;
  int32_t Attributes = 0;
  bool FileDateTimeExists = false;
  String PathIntern;
};
using TdbeFileInfos = std::vector<TdbeFileInfo>;

// The archive date in a name such as "report.43567-5123.pdf"; l_Default when it carries none.
TDateTime ArchiveDateOfFileName(const String& l_FileName, TDateTime l_Default);
// The name without its archive date part ("dir/report.43567-5123.pdf" -> "dir/report.pdf").
String StripArchiveDate(const String& l_FileName);
// True when a client's relative name stays inside the store: no "..", ".", NUL or empty text levels.
bool IsConfinedName(const String& l_Path);
// Removes, in the folder and the folders below it (links are not followed), the temporary copies
// that an interrupted store of a file left, and the files and folders that an interrupted removal
// left renamed aside: ".velmora-copy-" and 16 lower-case hexadecimal digits, a name that no client
// may give a file or folder. The number removed. Only while no store on that folder changes.
int32_t RemoveCopyLeftovers(const String& l_Folder);

// One store. Not thread-safe: one caller (one folder connection) uses it at a time.
class TdbeFolders {
 public:
  static std::unique_ptr<TdbeFolders> Create(TDatabaseEngine* l_dbe, const TdbeDirOptions& l_DirOptions);
  // A remote store closes its folder connection on the other server.
  ~TdbeFolders();

  int32_t DirLocation = kDirLocationDirectory;
  int32_t DirLocationCloud = 0;
  bool DirLocationDBF = false;
  int32_t DirAccess = 0;
  String DirBasePath;  // ends with the delimiter unless empty
  bool DirUseReadOnly = false;
  int64_t DirMaxDBFFileSize = -1;
  int32_t DirConnection = -1;
  TdbeDirectories DirCurrentPath;
  int32_t DirCurrentCount = 0;
  TDatabaseEngine* dbe = nullptr;  // not owned

  bool GetFolderID(const String& l_Path, String& l_FolderID);
  bool GetRelPathFromID(const String& l_FolderID, String& l_RelPath);
  String GetCurrentRelPath(const String& l_AddRelationPath);
  String GetCurrentRelPathID();
  String GetCurrentFullPath(const String& l_AddRelationPath);
  String GetCurrentFolderName(const String& l_AddRelationPath);
  String GetCurrentFolderID(const String& l_AddRelationPath);
  bool Exists(const String& l_Path);
  bool CreateFolder(const String& l_Path);
  bool CreateFolder(const String& l_Path, String& l_FolderID);
  bool Open(const String& l_Path, bool l_CanCreate);
  bool RenameFolder(const String& l_OldName, const String& l_NewName);
  bool GetSubFolders(const String& l_Path, TdbeDirectories& l_SubFolders);
  bool HasSubFolders(const String& l_Path);
  bool GetFiles(const String& l_Path, TdbeFileInfos& l_Files);
  bool DeleteFolder(const String& l_Path);
  bool DBFileExists(const String& l_FileNameShort, TDateTime l_FileDateTimeExists);
  TdbeFileInfo GetFileInfoIn(const String& l_FileNameShort, TDateTime l_FileDateTimeExists);
  TdbeFileInfo GetFileInfoOut(const String& l_FileName);
  bool AddFile(const String& l_SourceFile, const String& l_NewFileNameShort, int32_t l_Overwrite,
               bool l_Archive, String& l_ObjectID);
  bool DeleteFile(const String& l_SourceFile);
  bool DeleteFileID(const String&) { return false; }
  bool ExportFile(const String& l_SourceFile, const String& l_TargetPath, bool l_AddRelPath,
                  int32_t l_Overwrite, String& l_TargetFileName);
  bool ExportFileID(const String&, const String&) { return false; }
  // Opens a stored file of a store in a folder for reading, in place: no copy. A file stored again
  // or deleted meanwhile (alone, or with its database's whole store) replaces or removes its name
  // only, so what is read through l_File stays the file as it was opened. False when the store is
  // of another kind or the file is not stored.
  bool OpenStoredFile(const String& l_SourceFile, std::shared_ptr<platform::File>& l_File, uint64_t& l_Size);

  // ---- check-out (front/folders/folder_checkout.cpp), in the database's "$CHECKOUT" table ----
  // The lock key of a file name relative to the current folder: its path from the root, lower case.
  String LockKey(const String& l_FileName);
  // Checks out a file stored in the current folder for this computer and user; false when it is
  // not stored or checked out already. l_LockID: the record's reference.
  bool LockFile(const String& l_FileName, const String& l_AppUser, const String& l_UserData,
                const String& l_LocalFileName, String& l_LockID);
  // A record for the file (a name, a lock id "...@$CHECKOUT" or a file reference "...@$FILELIST")
  // exists, held by the given computer, user and application user where these are not empty.
  bool FileLocked(const String& l_FileName, const String& l_Computer, const String& l_User,
                  const String& l_AppUser);
  TNebixFileLocking GetFileLockInfo(const String& l_FileName);
  // Checks a file in. Only the holder (this computer and user, and l_AppUser when not empty) may,
  // unless l_Administrator: a record of anyone else makes it fail and nothing is deleted.
  bool UnlockFile(const String& l_LockID, const String& l_AppUser = String(), bool l_Administrator = false);

 private:
  TdbeFolders() = default;
  bool IsDirectory() const { return DirLocation == kDirLocationDirectory; }
  bool IsTables() const { return DirLocation == kDirLocationTables; }
  bool IsRemote() const { return DirLocation == kDirLocationRemote; }
  // ---- remote back end (front/folders/folder_remote.cpp) ----
  // A folder command: "command", the attributes, "folderconnection" (all but "folder.connect"),
  // "dbconnection". Null without a link.
  std::unique_ptr<TXML> RemoteCommand(const String& l_Command,
                                      const std::vector<std::pair<String, String>>& l_Attributes,
                                      bool l_WithFolder = true);
  // Sends the command; true with the reply in l_Reply when RESULT "value" is 0 (missing reads 0).
  bool RemoteAsk(std::unique_ptr<TXML> l_Command, std::unique_ptr<TXML>& l_Reply);
  bool RemoteRun(const String& l_Command, const std::vector<std::pair<String, String>>& l_Attributes);
  String RemoteCurrent(const String& l_AddPath, const char16_t* l_Attribute);
  void RemoteConnect();
  void RemoteDisconnect();
  bool RemoteGetFolderID(const String& l_Path, String& l_FolderID);
  bool RemoteGetRelPathFromID(const String& l_FolderID, String& l_RelPath);
  bool RemoteCreateFolder(const String& l_Path, String& l_FolderID);
  bool RemoteGetSubFolders(const String& l_Path, TdbeDirectories& l_SubFolders);
  bool RemoteGetFiles(const String& l_Path, TdbeFileInfos& l_Files);
  TdbeFileInfo RemoteGetFileInfoIn(const String& l_FileNameShort, TDateTime l_FileDateTimeExists);
  bool RemoteAddFile(const String& l_SourceFile, const String& l_NewFileNameShort, int32_t l_Overwrite,
                     bool l_Archive, String& l_ObjectID);
  bool RemoteExportFile(const String& l_SourceFile, const String& l_TargetPath, bool l_AddRelPath,
                        int32_t l_Overwrite, String& l_TargetFileName);
  // ---- table back end (front/folders/folder_tables.cpp); paths use the delimiter ----
  bool TableFindLevel(const String& l_Parent, const String& l_Name, std::unique_ptr<TdbeObject>& l_Row);
  bool TableWalk(const String& l_Path, String& l_FolderID);
  bool TableGetRelPathFromID(const String& l_FolderID, String& l_RelPath);
  bool TableCreateFolder(const String& l_Path, String& l_FolderID);  // l_Path from the root
  bool TableOpen(const String& l_Path, bool l_CanCreate);            // l_Path from the current folder
  bool TableRenameFolder(const String& l_OldName, const String& l_NewName);
  bool TableGetSubFolders(const String& l_Path, TdbeDirectories& l_SubFolders);
  bool TableHasSubFolders(const String& l_Path);
  bool TableGetFiles(const String& l_Path, TdbeFileInfos& l_Files);
  // The "$FILELIST" filter of one file name (with an optional folder part); empty when refused.
  String TableFileFilter(const String& l_FileName);
  TdbeFileInfo TableGetFileInfoIn(const String& l_FileNameShort, TDateTime l_FileDateTimeExists);
  bool TableDeleteFileRows(const String& l_Filter);
  bool TableDeleteFile(const String& l_FileName);
  bool TableDeleteFolder(const String& l_Path);
  bool TableAddFile(const String& l_Source, const TdbeFileInfo& l_SourceInfo, const String& l_Stored,
                    const TdbeFileInfo& l_StoredInfo, bool l_Archive, String& l_ObjectID);
  bool TableExportFile(const TdbeFileInfo& l_Info, const String& l_TargetPath, bool l_AddRelPath,
                       int32_t l_Overwrite, String& l_TargetFileName);
  // The folder of the file system that a store path names: a leading delimiter from the base,
  // otherwise from the current folder (or the base, l_FromBase). Empty when the path is refused.
  String ResolveFolder(const String& l_Path, bool l_FromBase);
  // True when no level between the base and l_Full (a path below the base) is a symbolic link.
  bool NoLinksBelowBase(const String& l_Full) const;
};

}  // namespace nebix::front
