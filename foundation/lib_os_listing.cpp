// The template-driven directory listing GetDirectory and the self-deleting TTempFolder.
// Depends on foundation/lib_os.h, foundation/lib_string.h (date and number texts) and platform/env.h.
#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "platform/env.h"

namespace nebix {
namespace {

// Every file-system call in this unit goes through the default platform environment.
platform::Env* TheEnv() { return platform::Env::Default(); }

// Folds only the ASCII letters a to z, so placeholder names match without regard to case while
// other characters must match exactly.
char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

enum Placeholder {
  kFileName,
  kRelFileName,
  kFileNameExt,
  kPathFileNameExt,
  kPath,
  kRelPath,
  kDisplayPath,
  kDateTime,
  kDate,
  kTime,
  kFDateTime,
  kFDateTimeUTC,
  kFDateTimeCreate,
  kFDateTimeCreateUtc,
  kSize,
  kAttr,
  kSortType,
};

struct PlaceholderName {
  const char16_t* text;
  Placeholder id;
};

// Every text ends with "]", so no entry can match the first part of a longer one (for example
// "[FileName]" inside "[FileNameExt]"), and the order of the table does not change the result.
constexpr PlaceholderName kPlaceholders[] = {
    {u"[FileName]", kFileName},
    {u"[RelFileName]", kRelFileName},
    {u"[FileNameExt]", kFileNameExt},
    {u"[PathFileNameExt]", kPathFileNameExt},
    {u"[Path]", kPath},
    {u"[RelPath]", kRelPath},
    {u"[DisplayPath]", kDisplayPath},
    {u"[DateTime]", kDateTime},
    {u"[Date]", kDate},
    {u"[Time]", kTime},
    {u"[FDateTime]", kFDateTime},
    {u"[FDateTimeUTC]", kFDateTimeUTC},
    {u"[FDateTimeCreate]", kFDateTimeCreate},
    {u"[FDateTimeCreateUtc]", kFDateTimeCreateUtc},
    {u"[Size]", kSize},
    {u"[Attr]", kAttr},
    {u"[SortType]", kSortType},
};

// One piece of a parsed template: literal text, or a placeholder.
struct Piece {
  String literal;
  int placeholder = -1;
};

// Splits the template once; placeholders are recognised ignoring letter case. Replacing in one
// pass keeps a placeholder-like text inside a file name from being replaced again.
std::vector<Piece> ParseTemplate(const String& t) {
  std::vector<Piece> pieces;
  String literal;
  size_t i = 0;
  while (i < t.size()) {
    int found = -1;
    size_t found_len = 0;
    if (t[i] == u'[') {
      for (const auto& p : kPlaceholders) {
        StringView name(p.text);
        // Skips names longer than what is left of the template, so the comparison below never
        // reads past its end.
        if (t.size() - i < name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k) same = UpperAscii(t[i + k]) == UpperAscii(name[k]);
        if (same) {
          found = p.id;
          found_len = name.size();
          break;
        }
      }
    }
    if (found < 0) {
      // A "[" that starts no known placeholder is kept as literal text, so "[Unknown]" stays in
      // the output as written.
      literal.push_back(t[i++]);
      continue;
    }
    // Flushes the pending literal first so that pieces keep their template order; for example
    // "[fileName].bak" parses to the placeholder kFileName followed by the literal ".bak".
    if (!literal.empty()) pieces.push_back({literal, -1});
    literal.clear();
    pieces.push_back({String(), found});
    i += found_len;
  }
  if (!literal.empty()) pieces.push_back({literal, -1});
  return pieces;
}

// The state of one GetDirectory call, shared by every level of the recursive Scan; only out
// changes while scanning, and every rendered line is appended to it.
struct Listing {
  String mask;
  int32_t attributes;
  bool files, folders, recursive;
  size_t given_length;  // L: the length of the path as the caller wrote it
  std::vector<Piece> pieces;
  // Points at the caller's filter, which outlives the call.
  const TDirectoryFilter* filter;
  String out;
};

// Builds one output line by walking the parsed pieces in order; literals are copied, and each
// placeholder is filled from the entry's facts, its folder and its name.
String Render(const Listing& l, const String& folder, const String& name, const platform::DirEntry& e,
              int32_t attr) {
  String line;
  const TDateTime t = UnixNanosToDateTime(e.facts.mtime_ns, false);
  // Whatever the folder path holds beyond the caller's path: for the path "/data/" (length 6) and
  // the folder "/data/sub/" this is "sub/"; for the path "/data" (length 5) even the top folder
  // "/data/" yields "/".
  auto rel = [&] { return folder.size() > l.given_length ? folder.substr(l.given_length) : String(); };
  for (const auto& p : l.pieces) {
    if (p.placeholder < 0) {
      line += p.literal;
      continue;
    }
    switch (Placeholder(p.placeholder)) {
      case kFileName: {
        // Drops only the last extension: "archive.tar.gz" gives "archive.tar", a name without a
        // dot is kept whole, and ".profile" gives "".
        size_t dot = name.rfind(u'.');
        line += dot == String::npos ? name : name.substr(0, dot);
        break;
      }
      case kRelFileName: {
        String r = rel();
        if (!r.empty()) r = AddPathDelimiter(r);
        line += r + name;
        break;
      }
      case kFileNameExt:
        line += name;
        break;
      case kPathFileNameExt:
        line += folder + name;
        break;
      case kPath:
        line += folder;
        break;
      case kRelPath:
        line += rel();
        break;
      case kDisplayPath:
        line += RemovePathDelimiter(folder);
        break;
      case kDateTime:
        line += DateTimeToStrSafe(t, 0);
        break;
      case kDate:
        line += DateToStrSafe(t);
        break;
      case kTime:
        line += TimeToStrSafe(t);
        break;
      case kFDateTime:
        line += FloatToStrDot(t);
        break;
      case kFDateTimeUTC:
        line += FloatToStrDot(UnixNanosToDateTime(e.facts.mtime_ns, true));
        break;
      case kFDateTimeCreate:
        // Looks up the creation time once more for each line; 0 stands in when it cannot be read.
        line += FloatToStrDot(GetFileCreation(folder + name, false, 0));
        break;
      case kFDateTimeCreateUtc:
        line += FloatToStrDot(GetFileCreation(folder + name, true, 0));
        break;
      case kSize:
        // Folders always show the size 0.
        line += Utf8ToString(std::to_string(e.facts.is_dir ? 0 : e.facts.size));
        break;
      case kAttr:
        line += Utf8ToString(std::to_string(attr));
        break;
      case kSortType:
        line += e.facts.is_dir ? u"D" : u"F";
        break;
    }
  }
  return line;
}

// Maps the platform facts onto the attribute bits: a leading dot means hidden, and every entry
// that is not a folder counts as an archive.
int32_t EntryAttributes(const platform::DirEntry& e) {
  int32_t a = e.facts.is_dir ? faDirectory : faArchive;
  if (!e.facts.is_dir && e.facts.read_only) a |= faReadOnly;
  if (!e.name.empty() && e.name[0] == '.') a |= faHidden;
  if (e.facts.is_link) a |= faSymLink;
  return a;
}

void Scan(Listing& l, const String& scanned, int depth) {
  const String folder = AddPathDelimiter(scanned);
  std::vector<platform::DirEntry> entries;
  // A folder that cannot be listed adds nothing and reports no error.
  if (folder.find(u'\0') != String::npos || !TheEnv()->ListFolder(StringToUtf8(folder), &entries)) return;
  // A stable order for callers and tests: by name, letter case ignored first.
  std::vector<std::pair<String, const platform::DirEntry*>> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.emplace_back(Utf8ToString(e.name), &e);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    int c = CompareIgnoreCase(a.first, b.first);
    // Names that differ only in case are ordered by code unit, so "A" comes before "a" and the
    // order never depends on the platform's listing order.
    return c != 0 ? c < 0 : a.first < b.first;
  });
  // Entries with these bits only when the caller's attribute filter holds them.
  const int32_t excluded = ~l.attributes & (faHidden | faSysFile | faVolumeID | faDirectory);
  for (const auto& [name, e] : sorted) {
    const int32_t attr = EntryAttributes(*e);
    // The mask applies to folders as well, so a folder whose name does not match it is not
    // descended into.
    if ((attr & excluded) != 0 || !MatchesMask(name, l.mask)) continue;
    if ((attr & (faVolumeID | faSymLink | faTemporary)) != 0) continue;  // links are never listed or entered
    if (!e->facts.is_dir) {
      if (!l.files) continue;
      // A filter that tests false as a value lets every file through; otherwise it decides from
      // the full path.
      if (*l.filter && !(*l.filter)(folder + name)) continue;
      // Every line, the last one included, ends with CR LF.
      l.out += Render(l, folder, name, *e, attr) + u"\r\n";
      continue;
    }
    if (l.folders) l.out += Render(l, folder, name, *e, attr) + u"\r\n";
    // Recursion stops 256 levels below the starting folder.
    if (l.recursive && depth < 256) Scan(l, folder + name, depth + 1);
  }
}

std::mutex g_temp_mutex;                   // guards g_temp_folders
std::vector<TTempFolder*> g_temp_folders;  // slots are never reused; a freed one is nullptr

}  // namespace

String GetDirectory(const String& l_Path, const String& l_Mask, int32_t l_Attributes, bool l_Files,
                    bool l_Folders, bool l_Recursive, const String& l_Template,
                    const TDirectoryFilter& l_Filter) {
  // With neither files nor folders asked for, nothing is scanned.
  if (!l_Files && !l_Folders) return String();
  // An attribute filter of 0 means faAnyFile; the template is parsed once, and the same pieces
  // serve every line.
  Listing l{l_Mask,
            l_Attributes == 0 ? int32_t(faAnyFile) : l_Attributes,
            l_Files,
            l_Folders,
            l_Recursive,
            l_Path.size(),
            ParseTemplate(l_Template),
            &l_Filter,
            String()};
  Scan(l, l_Path, 0);
  return l.out;
}

TTempFolder::TTempFolder(const String& l_Path) {
  // Without a given path the folder goes into a base folder; in either case the parent is created
  // first.
  String base = l_Path.empty() ? GetBaseFolder(1, true, true) : AddPathDelimiter(l_Path);
  if (!base.empty() && ForceFolders(base)) {
    String candidate = base + GetUniqueID();
    // A new private folder; a name that already exists is not taken over.
    if (TheEnv()->CreateFolder(StringToUtf8(candidate), 0700, true)) Path = candidate;
  }
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  // Index is this object's slot in g_temp_folders, which the destructor uses to find it again.
  Index = int(g_temp_folders.size());
  g_temp_folders.push_back(this);
}

TTempFolder::~TTempFolder() {
  if (Path.size() > 8) DeleteFolderTree(Path, true);
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  // The slot is cleared only while it still holds this object; after FreeAllTempFolders, Index is
  // -1 and the registry has been replaced, so nothing is touched.
  if (Index >= 0 && size_t(Index) < g_temp_folders.size() && g_temp_folders[size_t(Index)] == this)
    g_temp_folders[size_t(Index)] = nullptr;
}

String TTempFolder::FullPath() const { return AddPathDelimiter(Path); }

void FreeAllTempFolders() {
  std::vector<TTempFolder*> alive;
  {
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    // Takes the whole registry under the lock and deletes outside it; folders made afterwards
    // start again at slot 0.
    alive.swap(g_temp_folders);
  }
  // The objects belong to their owners: only their folders go, and they forget the path.
  for (TTempFolder* t : alive) {
    if (!t) continue;
    if (t->Path.size() > 8) DeleteFolderTree(t->Path, true);
    // With Path empty and Index -1, the later destructor neither deletes a folder again nor
    // touches a registry slot.
    t->Path.clear();
    t->Index = -1;
  }
}

}  // namespace nebix
