// Client certificates (see server/control/certificates.h): the file layers (XML document with
// Base64 values, URL-safe Base64 text, scrambled), the loaded list and the per-request check.
#include "server/control/certificates.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"
#include "platform/env.h"
#include "server/pages/pager.h"

namespace nebix {

namespace {

// The extension is 12 characters long. certLoadAll's suffix test and certFileName both rely on
// that length.
constexpr char16_t kExtension[] = u".certificate";
constexpr int32_t kDayOfUnixEpoch = 25569;  // 1 January 1970 as a day number
constexpr size_t kMaxIDLength = 128;

// g_list starts as an empty list, so certList never returns null, even before certInit or the
// first load. The list is replaced whole under g_mutex and never changed in place, so a reader
// that holds the returned pointer keeps a complete list while a reload swaps in a new one.
std::mutex g_mutex;
String g_folder;                                                                        // guarded by g_mutex
std::shared_ptr<const TCertificateList> g_list = std::make_shared<TCertificateList>();  // guarded by g_mutex

bool WriteOwnerOnly(const String& l_FileName, const std::string& l_Bytes) {
  return platform::ReplaceFileContents(platform::Env::Default(), StringToUtf8(l_FileName), l_Bytes);
}

// Characters l_From (1-based) .. l_From + l_Count - 1; shorter at the end of the text.
String Mid(const String& l_Text, size_t l_From, size_t l_Count) {
  // Positions are 1-based, so l_From 0 would wrap around. The callers here pass only 1, 6 and 9. A
  // start past the end gives "" instead of throwing.
  return l_From - 1 < l_Text.size() ? l_Text.substr(l_From - 1, l_Count) : String();
}

// Pads to two digits, so month 3 becomes "03". The buffer has room for any int.
String TwoDigits(int l_Value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", l_Value);
  return Utf8ToString(text);
}

}  // namespace

// ---- dates ----

int32_t certDateFromText(const String& l_Text) {
  // Fields are read at fixed positions: for "2024-03-05" they are "2024", "03" and "05". Any
  // separator characters are ignored.
  if (l_Text.empty()) return 0;
  const int32_t year = StrToIntSafe(Mid(l_Text, 1, 4));
  const int32_t month = StrToIntSafe(Mid(l_Text, 6, 2));
  const int32_t day = StrToIntSafe(Mid(l_Text, 9, 2));
  // Month is checked before it indexes kDays, so kDays[month - 1] stays in range.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets 29 days only in a leap year. For example, "2023-02-29" gives 29 > 28 and returns
  // 0, while "2000-02-29" passes because 2000 % 400 == 0.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return 0;
  return static_cast<int32_t>(DaysFromCivil(year, month, day) + kDayOfUnixEpoch);
}

String certDateToText(int32_t l_Days) {
  // This is the inverse of certDateFromText. 0 is the "no date" value there, so it maps back to
  // "".
  if (l_Days <= 0) return String();
  int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(static_cast<int64_t>(l_Days) - kDayOfUnixEpoch, year, month, day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d", static_cast<int>(year));
  return Utf8ToString(text) + u"-" + TwoDigits(month) + u"-" + TwoDigits(day);
}

// ---- the folder and the loaded list ----

void certInit(const String& l_RootPath) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Delimiters are normalized first, so a root path given with either separator style still
    // yields one "certificates" subfolder with a trailing delimiter.
    g_folder = AddPathDelimiter(AddPathDelimiter(NormalizePathDelimiters(l_RootPath)) + u"certificates");
    ForceFolders(g_folder);
  }
  // This runs after the lock is released, because certLoadAll takes g_mutex itself through
  // certFolder.
  certLoadAll();
}

String certFolder() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_folder;
}

std::shared_ptr<const TCertificateList> certList() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_list;
}

void certLoadAll() {
  const String folder = certFolder();
  auto list = std::make_shared<TCertificateList>();
  if (!folder.empty()) {
    std::vector<std::string> files;
    std::error_code ec;
    // With an error_code, a missing or unreadable folder ends the loop without throwing and leaves
    // an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(StringToUtf8(folder), ec)) {
      std::error_code type_ec;
      // Only plain files count. A symlink is skipped even when it points at a regular file.
      if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
      const std::string name = entry.path().filename().string();
      // name.size() > 12 excludes a file named just ".certificate". The suffix comparison ignores
      // case.
      if (name.size() > 12 && LowerCase(Utf8ToString(name.substr(name.size() - 12))) == kExtension) {
        files.push_back(entry.path().string());
      }
    }
    // Sorting by path makes the list order, and the page order, the same on every load.
    std::sort(files.begin(), files.end());
    list->resize(files.size());
    // A file that fails certRead leaves a cleared record in its slot. That record's empty ID never
    // matches, because certGet rejects an empty id before scanning.
    for (size_t i = 0; i < files.size(); ++i) certRead(Utf8ToString(files[i]), (*list)[i]);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // The list is built outside the lock, so requests keep reading the old list until this swap.
  g_list = std::move(list);
}

// ---- files ----

bool certRead(const String& l_FileName, TCertificate& l_Certificate) {
  certClear(l_Certificate);
  TCertificate c;
  // A file whose id could not be a file name of ours is not loaded as a certificate.
  if (!ReadCertificateFile(l_FileName, c) || !certIsValidID(c.ID)) return false;
  l_Certificate = std::move(c);
  return true;
}

bool certWrite(const TCertificate& l_Certificate) {
  TCertificate c = l_Certificate;
  // A new record gets its id here, before the file name is derived from it.
  if (c.ID.empty()) c.ID = certNewID();
  const String file = certFileName(c.ID);
  if (file.empty()) return false;
  // FileName is the caption with characters not allowed in file names replaced by "_".
  // certDownloadName offers it as the download name.
  c.FileName = ReplaceInvalidFileChars(c.Caption, u"_", true);
  if (c.Version == 0) c.Version = 1;
  // The creation date is reset on every write, updates included.
  c.DateCreate = NowDateTime();
  const String text = CertificateFileText(c);
  return !text.empty() && WriteOwnerOnly(file, StringToUtf8(text));
}

bool certUpdate(const TCertificate& l_Certificate) {
  TCertificate found;
  if (!certGet(l_Certificate.ID, found)) return false;
  TCertificate updated = l_Certificate;
  updated.ID = found.ID;
  // Raising the version invalidates the outcomes that certCheckRequest cached in sessions, because
  // they store the version they accepted.
  updated.Version = found.Version + 1;
  return certWrite(updated);
}

bool certGet(const String& l_ID, TCertificate& l_Certificate) {
  certClear(l_Certificate);
  if (l_ID.empty()) return false;
  const auto list = certList();
  for (const TCertificate& c : *list) {
    if (c.ID == l_ID) {
      l_Certificate = c;
      return true;
    }
  }
  return false;
}

bool certDelete(const String& l_ID) {
  const String file = certFileName(l_ID);
  // A malformed id yields an empty file name here. That keeps the removal inside the certificates
  // folder.
  if (file.empty() || !IsExistingFile(file)) return false;
  return RemoveFile(file);
}

bool certIsValidID(const String& l_ID) {
  if (l_ID.empty() || l_ID.size() > kMaxIDLength) return false;
  // The first character must be a letter or digit, so an id such as ".x" or "-x" is refused.
  if (!((l_ID[0] >= u'0' && l_ID[0] <= u'9') || (l_ID[0] >= u'a' && l_ID[0] <= u'z') ||
        (l_ID[0] >= u'A' && l_ID[0] <= u'Z'))) {
    return false;
  }
  for (char16_t c : l_ID) {
    const bool ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    c == u'.' || c == u'_' || c == u'-';
    if (!ok) return false;
  }
  // No path separators pass the loop above. With ".." also refused, "a..b" is rejected and every
  // accepted id is one plain file name.
  return l_ID.find(u"..") == String::npos;
}

String certFileName(const String& l_ID) {
  if (!certIsValidID(l_ID)) return String();
  const String folder = certFolder();
  return folder.empty() ? String() : folder + l_ID + kExtension;
}

String certDownloadName(const String& l_ID) {
  TCertificate c;
  if (certGet(l_ID, c)) return c.FileName + kExtension;
  return l_ID + kExtension;
}

String certEncrypt(const String& l_Text) { return THtmlPager::Crypt(l_Text); }

String certDecrypt(const String& l_Text) { return THtmlPager::Uncrypt(l_Text); }

String certNewID() {
  uint8_t random[8] = {};
  platform::Env::Default()->RandomBytes(random, sizeof random);
  return GetUniqueID() + u"-" + Utf8ToString(platform::HexText(random, sizeof random));
}

void certClear(TCertificate& l_Certificate) { l_Certificate = TCertificate(); }

// ---- the request check ----

int certCheckRequest(THttpPagerEvent& l_Event) {
  String id, device, user;
  const String method = l_Event.RequestMethod();
  // For GET the certificate, device and user come from query parameters; for POST they come from
  // the CERTIFICATE node of the parsed XML body. Any other method names no certificate.
  if (method == u"GET") {
    id = l_Event.GetParam(u"whcertificate", String(), false);
    device = l_Event.GetParam(u"whdevice", String(), false);
    user = l_Event.GetParam(u"whusername", String(), false);
  } else if (method == u"POST") {
    if (!l_Event.Xml) return 0;
    auto node = l_Event.Xml->GetNodeDirect(u"CERTIFICATE");
    if (!node || !node->Node) return 0;
    id = node->GetText(u"ID", String());
    device = node->GetText(u"CLIENTDEVICE", String());
    user = node->GetText(u"CLIENTUSERNAME", String());
  } else {
    return 0;
  }
  // Text after an embedded NUL and surrounding blanks are dropped before the lookup.
  id = Trim(TrimAtNull(id));
  if (id.empty()) return 0;
  TCertificate c;
  if (!certGet(id, c)) return -1;
  const String version = IntToStrSafe(c.Version);
  // If the session already accepted this id at this version, the lists and dates below are not
  // checked again.
  if (l_Event.GetText(u"certID", String()) == id && l_Event.GetText(u"certVersion", String()) == version) {
    return 1;
  }
  // Only a session that holds a cached outcome needs it removed (no session is made for that).
  if (!l_Event.SessionID().empty()) {
    l_Event.SetText(u"certID", String());
    l_Event.SetText(u"certVersion", String());
  }
  // An empty or blank list allows anyone. Otherwise the item must be one of the "|"-separated
  // entries.
  const auto allowed = [](const String& l_List, const String& l_Item) {
    return Trim(l_List).empty() || IsInList(l_List, l_Item, u"|");
  };
  const String address =
      l_Event.ARequestInfo ? Utf8ToString(l_Event.ARequestInfo->remote_addr) : l_Event.RemoteIP();
  const int32_t today = DateToDays(NowDateTime());
  if (!allowed(c.ClientUserNames, user)) return -1;
  if (!allowed(c.ClientDevices, device)) return -1;
  if (!allowed(c.ClientIPs, address)) return -1;
  // A bound of 0 or less means no limit. ValidTo equal to today still passes, and SetupFrom must
  // not lie after today.
  if (!(c.ValidTo <= 0 || c.ValidTo >= today)) return -1;
  if (!(c.SetupFrom <= 0 || c.SetupFrom <= today)) return -1;
  if (!(c.SetupTo <= 0 || c.SetupTo >= today)) return -1;
  // The acceptance is cached only here, after every check has passed.
  l_Event.SetText(u"certID", id);
  l_Event.SetText(u"certVersion", version);
  return 1;
}

}  // namespace nebix
