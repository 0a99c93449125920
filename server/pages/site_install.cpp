// Installing the shipped administration site into the root folder's "sites" folder at start: the
// source is found beside the program (<program folder>/../site) or in the source tree (site/). A
// list of the files installed with their SHA-256 hashes lies in the config folder, so an upgraded
// server renews the files it installed while those an operator changed stay. Depends on
// server/pages/pager.h, foundation/ (paths), platform/ (Env, operator log), libcrypto and
// std::filesystem.
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>

#include "foundation/lib_os.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "server/pages/pager.h"

namespace nebix {

namespace fs = std::filesystem;

namespace {

// The hash of a file's bytes in hexadecimal; "" when it cannot be read.
std::string FileHash(const fs::path& l_File, std::string* l_Bytes = nullptr) {
  std::ifstream in(l_File, std::ios::binary);
  if (!in) return std::string();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::string();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  if (l_Bytes != nullptr) *l_Bytes = std::move(bytes);
  return platform::HexText(digest, sizeof digest);
}

// The list: one line per file, its hash, two blanks and its path inside the site (as sha256sum).
using TInstalledFiles = std::map<std::string, std::string>;

TInstalledFiles ReadInstalledFiles(const fs::path& l_List) {
  TInstalledFiles files;
  std::ifstream in(l_List, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 66 && line.compare(64, 2, "  ") == 0) files[line.substr(66)] = line.substr(0, 64);
  }
  return files;
}

bool WriteInstalledFiles(const fs::path& l_List, const TInstalledFiles& l_Files) {
  std::string text;
  for (const auto& [path, hash] : l_Files) text += hash + "  " + path + "\n";
  return platform::ReplaceFileContents(platform::Env::Default(), l_List.string(), text, 0644);
}

}  // namespace

String THtmlPager::FindSiteSource(const String& l_Site) {
  const std::string site = StringToUtf8(l_Site);
  const std::vector<fs::path> candidates = {
      fs::path(platform::Env::Default()->ProgramFolder()) / ".." / "site" / site,
      // The source tree the program was built from.
      fs::path(VELMORA_SOURCE_DIR) / "site" / site,
  };
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!site.empty() && fs::is_directory(candidate, ec)) {
      return Utf8ToString(fs::weakly_canonical(candidate, ec).string());
    }
  }
  return String();
}

bool THtmlPager::InstallSite(const String& l_SourceFolder) {
  const String site = Site();
  const String root = RootPath();
  if (site.empty() || root.empty()) return false;
  const fs::path target = fs::path(StringToUtf8(root)) / "sites" / StringToUtf8(site);
  const String source_text = l_SourceFolder.empty() ? FindSiteSource(site) : l_SourceFolder;
  std::error_code ec;
  if (source_text.empty()) {
    if (!fs::is_directory(target, ec))
      platform::OperatorMessage("Die Website wurde nicht gefunden: " + StringToUtf8(site));
    return fs::is_directory(target, ec);
  }
  const fs::path source(StringToUtf8(source_text));
  const fs::path list = fs::path(StringToUtf8(ConfigPath())) / ("sites-" + StringToUtf8(site) + ".sha256");
  const TInstalledFiles installed = ReadInstalledFiles(list);
  TInstalledFiles now;
  int renewed = 0;
  std::vector<std::string> kept;
  fs::create_directories(target, ec);
  // Regular files and folders only; links in the source are not followed, nor replaced in the target.
  for (fs::recursive_directory_iterator it(source, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(source);
    const fs::path to = target / relative;
    std::error_code step;
    if (it->is_symlink(step)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(step)) {
      fs::create_directories(to, step);
      continue;
    }
    if (!it->is_regular_file(step)) continue;
    const std::string name = relative.generic_string();
    std::string bytes;
    const std::string shipped = FileHash(it->path(), &bytes);
    if (shipped.empty()) continue;
    const fs::file_status status = fs::symlink_status(to, step);
    if (!fs::exists(status)) {
      if (platform::ReplaceFileContents(platform::Env::Default(), to.string(), bytes, 0644))
        now[name] = shipped;
      continue;
    }
    const auto listed = installed.find(name);
    const std::string present = fs::is_regular_file(status) ? FileHash(to) : std::string();
    if (present == shipped) {
      now[name] = shipped;
    } else if (listed != installed.end() && !present.empty() && present == listed->second) {
      // Installed by an earlier start and unchanged since: this release's file takes its place.
      if (platform::ReplaceFileContents(platform::Env::Default(), to.string(), bytes, 0644)) {
        now[name] = shipped;
        ++renewed;
      } else {
        now[name] = listed->second;
      }
    } else {
      if (listed != installed.end()) now[name] = listed->second;
      kept.push_back(name);
    }
  }
  if (now != installed && !WriteInstalledFiles(list, now))
    platform::OperatorMessage("Die Liste der installierten Website-Dateien kann nicht geschrieben werden: " +
                              list.string());
  if (renewed > 0)
    platform::OperatorMessage("Website " + StringToUtf8(site) + ": " + std::to_string(renewed) +
                              " Dateien auf diese Fassung erneuert.");
  if (!kept.empty()) {
    std::string names;
    for (size_t i = 0; i < kept.size() && i < 5; ++i) names += (i ? ", " : "") + kept[i];
    if (kept.size() > 5) names += ", …";
    platform::OperatorMessage(
        "Website " + StringToUtf8(site) + ": " + std::to_string(kept.size()) +
        " Dateien weichen von dieser Fassung ab und bleiben, wie sie sind (geändert oder "
        "ohne Liste installiert): " +
        names + ".");
  }
  return fs::is_directory(target, ec);
}

}  // namespace nebix
