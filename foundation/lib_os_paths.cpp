// Path arithmetic, file facts, file and folder operations, unique file names, file-time
// comparison and the conversion between file times and day numbers. Nothing raises.
// Depends on foundation/lib_os.h, foundation/lib_string.h and platform/env.h.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "platform/env.h"

namespace nebix {

// The NUL is appended on its own because construction from a character pointer ends at the first
// NUL.
const String ForbiddenFileChars = String(u"\\/*\":<>|?\r\n\t\b") + char16_t(0);
const String AllowedFileChars = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ#.,_-)($\"!=0123456789";

namespace {

platform::Env* TheEnv() { return platform::Env::Default(); }

// The UTF-8 form of a path for the kernel; "" for a path holding NUL (the kernel would cut it).
std::string OsPath(const String& p) {
  // Every caller treats the empty result as failure, so no path holding NUL ever reaches the
  // platform.
  if (p.find(u'\0') != String::npos) return std::string();
  return StringToUtf8(p);
}

char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

// Cut at the first NUL, then trim blanks and control characters at both ends.
String CutAndTrim(String s) {
  // Every character up to and including the space counts as a blank, control characters included.
  size_t nul = s.find(u'\0');
  if (nul != String::npos) s.resize(nul);
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

bool EntryExists(const String& p) {
  std::string os = OsPath(p);
  platform::FileFacts f;
  return !os.empty() && TheEnv()->GetEntryFacts(os, &f);
}

}  // namespace

// ---- paths ----

String AddPathDelimiter(const String& l_Path) {
  // Trimming runs after the delimiter is appended, so " x " becomes "x /": leading blanks go, but
  // a trailing blank before the new delimiter stays.
  if (l_Path.empty()) return l_Path;
  String s = l_Path;
  if (s.back() != PathDelim) s.push_back(PathDelim);
  return CutAndTrim(s);
}

// Removes one trailing delimiter only, so "/" becomes "" and "a//" becomes "a/".
String RemovePathDelimiter(const String& l_Path) {
  String s = l_Path;
  if (!s.empty() && s.back() == PathDelim) s.pop_back();
  return CutAndTrim(s);
}

String NormalizePathDelimiters(const String& l_Path) {
  String s = l_Path;
  std::replace(s.begin(), s.end(), u'\\', PathDelim);
  return s;
}

// The root "/" stands where a drive root stands elsewhere: a folder directly below it keeps its path.
String GetParentFolder(const String& l_Path) {
  // For example, "/a/b/" gives "/a/", "/a" stays "/a", and a name without any delimiter is
  // returned unchanged.
  String s = RemovePathDelimiter(l_Path);
  size_t last = s.rfind(PathDelim);
  if (last != String::npos && last > 0) return s.substr(0, last + 1);
  return s;
}

// Each forbidden character becomes the replacement; with l_Collapse, doubled replacements shrink
// until none is left, so "a::b" with "_" goes "a__b" and then "a_b", compared ignoring ASCII case.
String ReplaceInvalidFileChars(const String& l_Name, const String& l_Replacement, bool l_Collapse) {
  String out;
  for (char16_t c : l_Name) {
    if (ForbiddenFileChars.find(c) != String::npos)
      out += l_Replacement;
    else
      out.push_back(c);
  }
  if (l_Collapse && !l_Replacement.empty()) {
    const String pair = l_Replacement + l_Replacement;
    auto upper = [](String s) {
      for (auto& c : s) c = UpperAscii(c);
      return s;
    };
    const String upper_pair = upper(pair);
    for (;;) {
      size_t at = upper(out).find(upper_pair);
      if (at == String::npos) break;
      out.replace(at, pair.size(), l_Replacement);
    }
  }
  return out;
}

// Numbers the name before its extension until a free one turns up: "dir/file.txt" becomes
// "dir/file(1).txt", then "dir/file(2).txt"; after 999999 failed tries the name comes back
// unchanged.
String GetUniqueFileName(const String& l_FileName) {
  if (!EntryExists(l_FileName)) return l_FileName;
  size_t slash = l_FileName.rfind(PathDelim);
  size_t dot = l_FileName.rfind(u'.');
  // A dot that lies in a folder name is no extension, so "d.x/file" becomes "d.x/file(1)".
  if (dot != String::npos && slash != String::npos && dot < slash) dot = String::npos;
  const String stem = dot == String::npos ? l_FileName : l_FileName.substr(0, dot);
  const String ext = dot == String::npos ? String() : l_FileName.substr(dot);
  for (int64_t n = 1; n < 1000000; ++n) {
    String candidate = stem + u"(" + Utf8ToString(std::to_string(n)) + u")" + ext;
    if (!EntryExists(candidate)) return candidate;
  }
  return l_FileName;
}

// ---- file facts ----

bool IsExistingFile(const String& l_Path) { return FindFileExists(l_Path); }

bool FolderExists(const String& l_Path) {
  std::string os = OsPath(l_Path);
  platform::FileFacts f;
  return !os.empty() && TheEnv()->GetFacts(os, &f) && f.is_dir;
}

// Exact means the last component must match a listed name byte for byte, so a spelling that
// differs only in case is refused even where the file system accepts it; "" and "/" both mean the
// root.
bool DirectoryExistsExact(const String& l_Path) {
  String p = RemovePathDelimiter(l_Path);
  if (p.empty()) p = String(1, PathDelim);
  if (!FolderExists(p)) return false;
  size_t slash = p.rfind(PathDelim);
  const String name = slash == String::npos ? p : p.substr(slash + 1);
  if (name.empty()) return true;  // the root
  String parent = slash == String::npos ? String(u".") : p.substr(0, slash + 1);
  std::vector<platform::DirEntry> entries;
  if (!TheEnv()->ListFolder(OsPath(parent), &entries)) return false;
  const std::string exact = StringToUtf8(name);
  for (const auto& e : entries)
    if (e.name == exact) return e.facts.is_dir;
  return false;
}

namespace {

// The same mapping to attribute bits as the listing uses: a leading dot means hidden and every
// entry that is not a folder counts as an archive.
int32_t AttributesOf(const std::string& name, const platform::FileFacts& f) {
  int32_t a = f.is_dir ? faDirectory : faArchive;
  if (!f.is_dir && f.read_only) a |= faReadOnly;
  if (!name.empty() && name[0] == '.') a |= faHidden;
  if (f.is_link) a |= faSymLink;
  return a;
}

// The first entry found for a path that may hold "*" or "?" in its last component.
bool FindFirst(const String& l_Path, std::string* name, platform::FileFacts* facts) {
  // Wildcards are honoured only in the last component; with them, the first matching entry in the
  // platform's listing order wins and its real name is returned.
  std::string path = OsPath(l_Path);
  if (path.empty()) return false;
  size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name->find_first_of("*?") == std::string::npos) return TheEnv()->GetFacts(path, facts);
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  std::vector<platform::DirEntry> entries;
  if (!TheEnv()->ListFolder(folder, &entries)) return false;
  const String mask = Utf8ToString(*name);
  for (auto& e : entries)
    if (MatchesMask(Utf8ToString(e.name), mask)) {
      *name = e.name;
      *facts = e.facts;
      return true;
    }
  return false;
}

}  // namespace

// A missing entry and a folder both give 0.
int64_t FileSizeByName(const String& l_Path) {
  std::string name;
  platform::FileFacts f;
  if (!FindFirst(l_Path, &name, &f) || f.is_dir) return 0;
  return int64_t(f.size);
}

// 0 means that nothing was found.
int32_t FileAttrByName(const String& l_Path) {
  std::string name;
  platform::FileFacts f;
  if (!FindFirst(l_Path, &name, &f)) return 0;
  return AttributesOf(name, f);
}

// The default comes back when the file is missing or its facts cannot be read.
TDateTime GetFileLastWrite(const String& l_FileName, bool l_Utc, TDateTime l_Default) {
  platform::FileFacts f;
  if (!IsExistingFile(l_FileName) || !TheEnv()->GetFacts(OsPath(l_FileName), &f)) return l_Default;
  return UnixNanosToDateTime(f.mtime_ns, l_Utc);
}

TDateTime GetFileCreation(const String& l_FileName, bool l_Utc, TDateTime l_Default) {
  platform::FileFacts f;
  if (!IsExistingFile(l_FileName) || !TheEnv()->GetFacts(OsPath(l_FileName), &f)) return l_Default;
  return UnixNanosToDateTime(f.btime_ns, l_Utc);
}

int64_t GetDiskSize(const String& l_Path) {
  if (l_Path.empty()) return 0;
  return int64_t(TheEnv()->VolumeSize(OsPath(AddPathDelimiter(l_Path))));
}

// Times closer than this tolerance compare as equal; otherwise the later one is greater.
int CompareFileDateTime(TDateTime a, TDateTime b) {
  if (std::fabs(a - b) < 0.0008333333333333334) return 0;
  return a > b ? 1 : -1;
}

// Only ASCII letters are folded; when one name is a prefix of the other, the shorter sorts first.
int CompareIgnoreCase(const String& a, const String& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = UpperAscii(a[i]), y = UpperAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- file and folder operations ----

bool SetFileLastWrite(const String& l_FileName, TDateTime l_DateTime, bool l_Utc) {
  // A UTC time is first turned into local time, because the conversion below reads it as local.
  TDateTime local = l_Utc ? UtcToLocal(l_DateTime) : l_DateTime;
  int64_t ns = DateTimeToUnixNanos(local, false);
  // Two-second resolution, as the time has always been stored.
  int64_t secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  // Rounds down to an even second: 7 gives 6, and -3 gives -4.
  secs -= ((secs % 2) + 2) % 2;
  // A time that could not be set is reported as a failure, not as success; callers that do not
  // care may ignore the answer.
  std::string os = OsPath(l_FileName);
  return !os.empty() && TheEnv()->SetModifiedTime(os, secs * 1000000000);
}

bool RemoveFile(const String& l_FileName) {
  std::string os = OsPath(l_FileName);
  return !os.empty() && TheEnv()->RemoveFile(os);
}

// A rename is tried first; only when it fails is the file copied and the source removed.
bool FileMove(const String& l_Source, const String& l_Target) {
  std::string s = OsPath(l_Source), t = OsPath(l_Target);
  if (s.empty() || t.empty()) return false;
  if (TheEnv()->RenameFile(s, t, false)) return true;
  // Another volume: copy, then remove the source (the target must not exist).
  if (EntryExists(l_Target) || !IsExistingFile(l_Source)) return false;
  if (!FileCopy(l_Source, l_Target)) return false;
  if (RemoveFile(l_Source)) return true;
  // If the source cannot be removed, the copy is taken back so that the file exists only once.
  RemoveFile(l_Target);
  return false;
}

// The target is created or truncated with the source's permission bits; the read and write
// positions advance together in blocks of 1 MiB.
bool FileCopy(const String& l_Source, const String& l_Target, bool l_Sync) {
  std::string s = OsPath(l_Source), t = OsPath(l_Target);
  platform::FileFacts facts;
  if (s.empty() || t.empty() || !TheEnv()->GetFacts(s, &facts) || facts.is_dir) return false;
  auto in = TheEnv()->OpenFile(s, {false, platform::FileCreate::kMustExist, platform::FileShare::kAll});
  if (!in) return false;
  auto out = TheEnv()->OpenFile(
      t, {true, platform::FileCreate::kCreateOrTruncate, platform::FileShare::kAll, facts.mode & 0777});
  if (!out) return false;
  std::vector<char> buf(1 << 20);
  uint64_t pos = 0;
  for (;;) {
    size_t got = 0;
    if (!in->ReadAt(pos, buf.data(), buf.size(), &got)) return false;
    if (got == 0) break;
    if (!out->WriteAt(pos, buf.data(), got)) return false;
    pos += got;
  }
  // A copy keeps the last-write time, set before the sync so that the sync makes it durable too;
  // a copy that cannot keep it is not one.
  if (!TheEnv()->SetModifiedTime(t, facts.mtime_ns)) return false;
  return !l_Sync || out->Sync();
}

bool SyncFolderOf(const String& l_Path) {
  const std::string os = OsPath(RemovePathDelimiter(l_Path));
  if (os.empty()) return false;
  const size_t slash = os.rfind('/');
  // The parent of "/a/b" is "/a", of "/a" it is "/", and of a bare name it is ".".
  return TheEnv()->SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : os.substr(0, slash));
}

namespace {

// Keeps going after a failure so that as much as possible is deleted, and answers false if
// anything stayed.
bool DeleteTree(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  if (!TheEnv()->ListFolder(folder, &entries)) return false;
  bool ok = true;
  for (const auto& e : entries) {
    std::string p = folder + "/" + e.name;
    // The recursive call comes before the "&& ok" so that an earlier failure does not skip it.
    if (e.facts.is_dir && !e.facts.is_link)
      ok = DeleteTree(p) && ok;
    else
      ok = TheEnv()->RemoveFile(p) && ok;  // a link is removed, never followed
  }
  return TheEnv()->RemoveFolder(folder) && ok;
}

}  // namespace

bool DeleteFolderTree(const String& l_Path, bool l_Recursive) {
  String p = RemovePathDelimiter(l_Path);
  std::string os = OsPath(p);
  platform::FileFacts f;
  // A path that is a link is refused rather than treated as a folder, and so is anything that is
  // not a folder.
  if (os.empty() || !TheEnv()->GetEntryFacts(os, &f) || !f.is_dir || f.is_link) return false;
  return l_Recursive ? DeleteTree(os) : TheEnv()->RemoveFolder(os);
}

// Creates every missing folder along the path with mode 0755.
bool ForceFolders(const String& l_Path) {
  String p = RemovePathDelimiter(l_Path);
  std::string os = OsPath(p);
  return !os.empty() && platform::CreateFolderTree(TheEnv(), os, 0755);
}

bool MatchesMask(const String& l_Name, const String& l_Mask) {
  // An empty mask, "*" and "*.*" match every name, even one without a dot.
  if (l_Mask.empty() || l_Mask == u"*" || l_Mask == u"*.*") return true;
  // One back-track point: linear times mask length, never exponential.
  size_t n = 0, m = 0, star = String::npos, mark = 0;
  while (n < l_Name.size()) {
    if (m < l_Mask.size() && (l_Mask[m] == u'?' || UpperAscii(l_Mask[m]) == UpperAscii(l_Name[n]))) {
      ++n;
      ++m;
    } else if (m < l_Mask.size() && l_Mask[m] == u'*') {
      star = m++;
      mark = n;
    } else if (star != String::npos) {
      // On a mismatch after a "*", the star takes one more character and matching resumes: "a*b"
      // against "acb" fails at "c", then retries with "*" covering it and matches.
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < l_Mask.size() && l_Mask[m] == u'*') ++m;
  return m == l_Mask.size();
}

// ---- date-time helpers ----

TDateTime UnixNanosToDateTime(int64_t l_Nanos, bool l_Utc) {
  // Floor division keeps the fraction positive: -1 ns gives secs -1 and frac_ns 999999999.
  int64_t secs = l_Nanos >= 0 ? l_Nanos / 1000000000 : (l_Nanos - 999999999) / 1000000000;
  int64_t frac_ns = l_Nanos - secs * 1000000000;
  if (!l_Utc) {
    time_t t = time_t(secs);
    struct tm tm {};
    // For local time the zone offset in force at that moment is added; if the conversion fails,
    // the time stays UTC.
    if (localtime_r(&t, &tm)) secs += tm.tm_gmtoff;
  }
  // Second 0 of 1970 becomes day 25569.0, and the fraction adds parts of a day.
  return double(secs) / 86400.0 + 25569.0 + double(frac_ns) / 86400e9;
}

int64_t DateTimeToUnixNanos(TDateTime l_DateTime, bool l_Utc) {
  const double ms_total = std::round((l_DateTime - 25569.0) * 86400000.0);
  // A value that is not finite or lies out of range gives 0.
  if (!std::isfinite(ms_total) || std::fabs(ms_total) > 9.0e15) return 0;
  int64_t ms = int64_t(ms_total);
  if (l_Utc) return ms * 1000000;
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int64_t rest_ms = ms - secs * 1000;
  // Local wall time to UTC with the offset in force at that moment.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t sod = secs - days * 86400;
  // Civil date of the day number.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = int64_t(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // The computed year starts in March, so January and February belong to the next calendar year.
  y += m <= 2;
  struct tm tm {};
  tm.tm_year = int(y - 1900);
  tm.tm_mon = int(m - 1);
  tm.tm_mday = int(d);
  tm.tm_hour = int(sod / 3600);
  tm.tm_min = int(sod / 60 % 60);
  tm.tm_sec = int(sod % 60);
  // -1 lets mktime decide from the zone rules whether daylight saving time applies.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // If mktime cannot convert, the wall time is taken as UTC.
  if (t == time_t(-1)) t = time_t(DaysFromCivil(y, static_cast<int>(m), static_cast<int>(d)) * 86400 + sod);
  return (int64_t(t) * 1000 + rest_ms) * 1000000;
}

}  // namespace nebix
