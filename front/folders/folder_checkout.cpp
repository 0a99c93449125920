// File check-out of the folder store: records in the database's "$CHECKOUT" table name the file
// (by its lock key, the lower-cased path from the store's root), the computer and user that took
// it, the application user, when and to which local file. Only the holder (same computer and user,
// and the same application user when one is given) or an administrator checks a file in.
// Depends on the front database (objects, filters) and foundation/ (names, clock).
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "front/folders/folder_store.h"
#include "front/lib_nebix.h"

namespace nebix::front {

namespace {

constexpr char16_t kCheckoutTable[] = u"$CHECKOUT";

bool EndsWithNoCase(const String& l_Text, const String& l_Tail) {
  return l_Text.size() >= l_Tail.size() &&
         UpperCaseAscii(l_Text.substr(l_Text.size() - l_Tail.size())) == UpperCaseAscii(l_Tail);
}

// A filter value in double quotes; false for a value that a quote or NUL would break out of.
bool Quoted(const String& l_Value, String& l_Out) {
  if (l_Value.find(u'"') != String::npos || l_Value.find(u'\0') != String::npos) return false;
  l_Out = u"\"" + l_Value + u"\"";
  return true;
}

}  // namespace

String TdbeFolders::LockKey(const String& l_FileName) {
  const String name = NormalizePathDelimiters(l_FileName);
  const size_t at = name.rfind(PathDelim);
  const String folder = at == String::npos ? String() : name.substr(0, at + 1);
  const String file = at == String::npos ? name : name.substr(at + 1);
  String rel = GetCurrentRelPath(folder);
  while (!rel.empty() && rel[0] == PathDelim) rel.erase(0, 1);
  return LowerCase(rel.empty() ? file : rel + PathDelim + file);
}

bool TdbeFolders::LockFile(const String& l_FileName, const String& l_AppUser, const String& l_UserData,
                           const String& l_LocalFileName, String& l_LockID) {
  l_LockID.clear();
  if (!dbe || !DBFileExists(l_FileName, -1)) return false;
  String key;
  if (!Quoted(LockKey(l_FileName), key)) return false;
  dbe->DirCheckFileSystemTables();
  if (dbe->ObjectExistsEx(kCheckoutTable, u"([FileName]=" + key + u")")) return false;
  std::unique_ptr<TdbeObject> record = dbe->CreateObject(kCheckoutTable);
  if (!record) return false;
  record->SetText(u"FileName", LockKey(l_FileName));
  record->SetText(u"Computer", GetLocalComputerName());
  record->SetText(u"User", GetWindowsUserName());
  record->SetText(u"AppUser", l_AppUser);
  record->SetText(u"UserData", l_UserData);
  record->SetText(u"LocalFileName", l_LocalFileName);
  record->SetDateTime(u"DateTime", NowDateTime());
  l_LockID = record->UpdateEx();
  return !l_LockID.empty();
}

bool TdbeFolders::FileLocked(const String& l_FileName, const String& l_Computer, const String& l_User,
                             const String& l_AppUser) {
  if (!dbe) return false;
  String quoted;
  if (EndsWithNoCase(l_FileName, u"@$FILELIST")) {
    return Quoted(l_FileName, quoted) && dbe->ObjectExistsEx(kCheckoutTable, u"[FILEID]=" + quoted);
  }
  if (EndsWithNoCase(l_FileName, u"@$CHECKOUT")) return dbe->ObjectExists(l_FileName, kCheckoutTable);
  const String key = LockKey(l_FileName);
  if (!Quoted(key, quoted)) return false;
  String filter =
      key.find(u'*') != String::npos ? u"([FileName] LIKE " + quoted + u")" : u"([FileName]=" + quoted + u")";
  const std::pair<const char16_t*, const String*> more[] = {
      {u"([COMPUTER]=", &l_Computer}, {u"([USER]=", &l_User}, {u"([APPUSER]=", &l_AppUser}};
  for (const auto& [field, value] : more) {
    if (value->empty()) continue;
    if (!Quoted(*value, quoted)) return false;
    filter += u" AND " + String(field) + quoted + u")";
  }
  return dbe->ObjectExistsEx(kCheckoutTable, filter);
}

TNebixFileLocking TdbeFolders::GetFileLockInfo(const String& l_FileName) {
  TNebixFileLocking info;
  if (!dbe) return info;
  std::unique_ptr<TdbeObject> record;
  String quoted;
  if (EndsWithNoCase(l_FileName, u"@$FILELIST")) {
    if (Quoted(l_FileName, quoted)) dbe->GetObject(kCheckoutTable, u"[FILEID]=" + quoted, record);
  } else if (EndsWithNoCase(l_FileName, u"@$CHECKOUT")) {
    dbe->GetObject(l_FileName, record, kCheckoutTable);
  } else if (l_FileName.find(u'@') == String::npos && Quoted(LockKey(l_FileName), quoted)) {
    dbe->GetObject(kCheckoutTable, u"([FILENAME]=" + quoted + u") OR ([FILEID]=" + quoted + u")", record);
  }
  if (!record) return info;
  info.IsValid = true;
  info.LockId = record->GetObjectID();
  info.LockIdType = record->GetObjectIDEx();
  info.Device = record->GetText(u"Computer", String());
  info.Username = record->GetText(u"User", String());
  info.LockDate = record->GetDateTime(u"DateTime", 0);
  info.AppUserName = record->GetText(u"AppUser", String());
  info.UserData = record->GetText(u"UserData", String());
  info.LocalFileName = record->GetText(u"LocalFileName", String());
  info.Exists = true;
  return info;
}

bool TdbeFolders::UnlockFile(const String& l_LockID, const String& l_AppUser, bool l_Administrator) {
  if (!dbe) return false;
  String quoted, filter;
  if (EndsWithNoCase(l_LockID, u"@$FILELIST")) {
    if (!Quoted(l_LockID, quoted)) return false;
    filter = u"([FILEID]=" + quoted + u")";
  } else if (EndsWithNoCase(l_LockID, u"@$CHECKOUT")) {
    if (!l_Administrator) {
      // Only the holder's own record.
      const TNebixFileLocking lock = GetFileLockInfo(l_LockID);
      if (!lock.Exists || !lock.Locked(GetLocalComputerName(), GetWindowsUserName(), l_AppUser)) return false;
    }
    return dbe->ObjectDelete(l_LockID);
  } else {
    if (!Quoted(LockKey(l_LockID), quoted)) return false;
    filter = u"([FileName]=" + quoted + u")";
  }
  if (!l_Administrator) {
    // Records of other holders stay: the caller must hold the file itself.
    String computer, user, app;
    if (!Quoted(GetLocalComputerName(), computer) || !Quoted(GetWindowsUserName(), user)) return false;
    if (!dbe->ObjectExistsEx(
            kCheckoutTable,
            filter + u" AND ([COMPUTER]=" + computer + u") AND ([USER]=" + user + u")" +
                (l_AppUser.empty() || !Quoted(l_AppUser, app) ? String() : u" AND ([APPUSER]=" + app + u")")))
      return false;
    if (dbe->ObjectExistsEx(kCheckoutTable,
                            filter + u" AND NOT (([COMPUTER]=" + computer + u") AND ([USER]=" + user + u"))"))
      return false;
  }
  return dbe->ObjectsDelete(kCheckoutTable, filter);
}

}  // namespace nebix::front
