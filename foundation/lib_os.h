// System services and file-system helpers of the foundation: the program name, ids unique within a
// run, temporary file names, base folders by code, waits, computer and user names, local addresses,
// opening URLs and power actions; path arithmetic, file facts, file and folder operations that
// answer with a Boolean, unique file names, file-time comparison, the template-driven directory
// listing GetDirectory and TTempFolder. Nothing here raises. Texts are UTF-16; paths go to the kernel
// as UTF-8. Depends on foundation/lib_base.h and platform/ (Env, operator log, desktop actions).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/lib_base.h"

namespace nebix {

// ---- platform tests (constant answers of this build) ----
constexpr bool IsWindows() { return false; }
constexpr bool IsMacOS() { return false; }
// A desktop or server build (not a phone or tablet).
constexpr bool IsDesktop() { return true; }
constexpr bool IsMobile() { return !IsDesktop(); }

// ---- system services ----
// The running program's file name without folder and extension.
String GetProgramName();
// The folder of the program file with a trailing delimiter (the base folder of code 4).
String ProgramFolder();
// Does nothing (kept for the control window's update button).
void UpdateApplication(const String& l_FileName);
// Opens a URL (http, https, mailto) in the browser when a display is present, else logs it.
// Anything that is not such a URL is refused and logged; no result.
void ShellOpenFile(const String& l_FileName);
// Registers the control window object whose address gives the first part of every unique id;
// nullptr before the window exists (ids then start with "0-").
void SetMainWindowHandle(const void* l_Handle);
// A new id "H-P-N": H from the main window's address (64-bit, never negative, "0" without a
// window), P the run prefix (day number "." milliseconds of the start), N the next value of the
// run's counter (atomic, so ids stay unique across threads). Any thread.
String GetUniqueID();
// The program's private temporary folder (code 1, created) + a new unique id + l_Suffix. The file
// is not created; the folder is private to this user (mode 0700).
String UniqueTempFileName(const String& l_Suffix);
// Sleeps in steps of 100 ms until more than l_Milliseconds have passed since the call; at least
// one step. There are no window messages to process on this platform.
void WaitProcessMessages(uint32_t l_Milliseconds);
// The computer's name in upper case, at most 15 characters.
String GetLocalComputerName();
// The name of the user the program runs as.
String GetWindowsUserName();
// Asks for a power action by the flags of the control window: 1 shut down, 2 restart, 0 log off,
// each optionally with 4 (forced). Runs the command configured for it; false when none is
// configured or it fails.
bool ShutdownWindows(uint16_t l_Flags);
// True when a command is configured for the power action of the flags; logs why not otherwise.
bool ShutdownConfigured(uint16_t l_Flags);
// The local IP addresses joined by l_Separator; with exactly CR LF a last CR LF is appended.
String GetLocalIPList(const String& l_Separator);
// A special folder by code (5 documents, 26 application data, 28 local application data, 35 common
// application data, 46 common documents) with a trailing delimiter; "" for an unknown code.
String GetSpecialFolder(int l_Csidl);
// A base folder by code (1 temp, 2 resources, 3 documents + program, 4 program folder, 5 and 6
// documents, 7 profile, 8 application data, 10 common documents + program, 35 common application
// data); created with every missing level when l_CreateFolders, given a trailing delimiter when
// l_AddDelimiter. "" for an unknown code (nothing is created then) and for a platform folder that
// is unknown (never a relative path). Code 1 is the private temporary folder: always made (0700)
// and checked to be this user's own.
String GetBaseFolder(int l_Code, bool l_AddDelimiter, bool l_CreateFolders);
// The start of the unit: makes the run prefix and the resources folder (code 2). The program calls
// it once at start; the prefix is otherwise made with the first id.
void InitOsUnit();

// ---- paths ----
inline constexpr char16_t PathDelim = u'/';
// The forbidden and allowed file-name characters.
extern const String ForbiddenFileChars;
extern const String AllowedFileChars;

String AddPathDelimiter(const String& l_Path);
String RemovePathDelimiter(const String& l_Path);
// Turns every "\" into "/".
String NormalizePathDelimiters(const String& l_Path);
// The parent folder with a trailing delimiter; a folder directly below the root stays itself.
String GetParentFolder(const String& l_Path);
String ReplaceInvalidFileChars(const String& l_Name, const String& l_Replacement, bool l_Collapse);
// The name itself when free, else name "(" n ")" extension for the smallest free n from 1.
String GetUniqueFileName(const String& l_FileName);

// ---- file facts ----
// Attribute bits reported for entries.
enum : int32_t {
  faReadOnly = 1,
  faHidden = 2,
  faSysFile = 4,
  faVolumeID = 8,
  faDirectory = 16,
  faArchive = 32,
  faNormal = 128,
  faTemporary = 256,
  faSymLink = 1024,
  faAnyFile = 511,
};

bool IsExistingFile(const String& l_Path);
bool FolderExists(const String& l_Path);
bool DirectoryExistsExact(const String& l_Path);
int64_t FileSizeByName(const String& l_Path);
int32_t FileAttrByName(const String& l_Path);
TDateTime GetFileLastWrite(const String& l_FileName, bool l_Utc, TDateTime l_Default);
TDateTime GetFileCreation(const String& l_FileName, bool l_Utc, TDateTime l_Default);
int64_t GetDiskSize(const String& l_Path);
// 0 when a and b differ by less than 1/1200 day, else 1 (a later) or -1 (a earlier).
int CompareFileDateTime(TDateTime a, TDateTime b);
// -1, 0 or 1 by ordinal comparison after ASCII upper-casing.
int CompareIgnoreCase(const String& a, const String& b);

// ---- file and folder operations (none raises) ----
// Sets the last-write time (stored to two seconds); false when the file cannot be reached.
bool SetFileLastWrite(const String& l_FileName, TDateTime l_DateTime, bool l_Utc);
// Deletes one file; false when missing or in use (held open by a handle of this system).
bool RemoveFile(const String& l_FileName);
// Renames or moves a file; false when the target exists.
bool FileMove(const String& l_Source, const String& l_Target);
// Copies a file with its last-write time, replacing the target; false when the source is no file
// or the copy (its time included) fails. With l_Sync the copy's content and time are made durable
// before it is closed (the caller syncs its folder).
bool FileCopy(const String& l_Source, const String& l_Target, bool l_Sync = false);
// Makes the creation, rename or removal of the entry l_Path durable: syncs the folder holding it.
// False when the folder cannot be synced.
bool SyncFolderOf(const String& l_Path);
// Deletes an empty folder, or with everything in it when l_Recursive; links are removed, never
// followed.
bool DeleteFolderTree(const String& l_Path, bool l_Recursive);
// Creates the folder with every missing level; true when it exists afterwards.
bool ForceFolders(const String& l_Path);

// ---- listing ----
using TDirectoryFilter = std::function<bool(const String& l_FullPath)>;
// One line per listed entry rendered from l_Template, each followed by CR LF; "" when nothing is
// listed. l_Attributes is the attribute filter (0 = faAnyFile); links are never listed or entered.
String GetDirectory(const String& l_Path, const String& l_Mask, int32_t l_Attributes, bool l_Files,
                    bool l_Folders, bool l_Recursive, const String& l_Template,
                    const TDirectoryFilter& l_Filter = nullptr);
// True when name matches mask ("*" any run, "?" one character, ASCII case ignored; "*.*" and ""
// match everything).
bool MatchesMask(const String& l_Name, const String& l_Mask);

// ---- temporary folders ----
// A folder that deletes itself with everything in it when destroyed. Created private (0700).
class TTempFolder {
 public:
  explicit TTempFolder(const String& l_Path = String());
  virtual ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  String FullPath() const;

  String Path;  // without trailing delimiter; "" when it could not be created
  int Index = -1;
};
// Frees every TTempFolder still alive (deleting their folders); the program's end calls it.
void FreeAllTempFolders();

// ---- date-time helpers for file times ----
// Unix time (ns since 1970 UTC) to a day number, local or UTC, and back.
TDateTime UnixNanosToDateTime(int64_t l_Nanos, bool l_Utc);
int64_t DateTimeToUnixNanos(TDateTime l_DateTime, bool l_Utc);

}  // namespace nebix
