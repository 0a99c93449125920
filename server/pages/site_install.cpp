// Installing the shipped administration site into the root folder's "sites" folder at start: the
// source is found beside the program (<program folder>/../site) or in the source tree (site/), and
// only files missing in the target are copied, so an operator's changes stay. Depends on
// server/pages/pager.h, foundation/ (paths), platform/ (Env, operator log) and std::filesystem.
#include <filesystem>
#include <system_error>

#include "foundation/lib_os.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "server/pages/pager.h"

namespace nebix {

namespace fs = std::filesystem;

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
  fs::create_directories(target, ec);
  // Regular files and folders only; links in the source are not followed.
  for (fs::recursive_directory_iterator it(source, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(source);
    const fs::path to = target / relative;
    std::error_code step;
    if (it->is_symlink(step)) {
      it.disable_recursion_pending();
    } else if (it->is_directory(step)) {
      fs::create_directories(to, step);
    } else if (it->is_regular_file(step) && !fs::exists(fs::symlink_status(to, step))) {
      fs::copy_file(it->path(), to, fs::copy_options::none, step);
    }
  }
  return fs::is_directory(target, ec);
}

}  // namespace nebix
