// System services of lib_os: program name, unique ids and temporary names, special and base
// folders, waits, computer and user names, local addresses, URL opening and power actions.
// Depends on foundation/lib_os.h, foundation/lib_string.h and platform/ (Env, desktop actions).
#include "foundation/lib_os.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "foundation/lib_string.h"
#include "platform/desktop.h"
#include "platform/env.h"

namespace nebix {
namespace {

std::atomic<const void*> g_main_window{nullptr};
std::atomic<uint64_t> g_id_counter{0};
std::once_flag g_prefix_once;
String g_run_prefix;  // written once under g_prefix_once, read-only afterwards

platform::Env* TheEnv() { return platform::Env::Default(); }

// Day number since 1 January of the year 1, plus one, "." and milliseconds since midnight, of the
// local time now.
String MakeRunPrefix() {
  int64_t ns = TheEnv()->WallClockNanos();
  time_t secs = time_t(ns / 1000000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // Days from 0001-01-01 to 1970-01-01 are 719162; the stamp counts that day as 1.
  int64_t local_secs = int64_t(secs) + tm.tm_gmtoff;
  int64_t days = local_secs >= 0 ? local_secs / 86400 : (local_secs - 86399) / 86400;
  int64_t ms = (local_secs - days * 86400) * 1000 + (ns / 1000000) % 1000;
  return Utf8ToString(std::to_string(days + 719162 + 1) + "." + std::to_string(ms));
}

const String& RunPrefix() {
  std::call_once(g_prefix_once, [] { g_run_prefix = MakeRunPrefix(); });
  return g_run_prefix;
}

}  // namespace

String GetProgramName() {
  std::string name = TheEnv()->ProgramFileName();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return Utf8ToString(name);
}

String ProgramFolder() { return GetBaseFolder(4, true, false); }

void UpdateApplication(const String&) {}

void ShellOpenFile(const String& l_FileName) { platform::OpenUrl(StringToUtf8(l_FileName)); }

void SetMainWindowHandle(const void* l_Handle) { g_main_window.store(l_Handle, std::memory_order_release); }

String GetUniqueID() {
  const void* handle = g_main_window.load(std::memory_order_acquire);
  int64_t h = 0;
  if (handle) {
    uint64_t addr = reinterpret_cast<uintptr_t>(handle);
    int32_t folded = static_cast<int32_t>(static_cast<uint32_t>(addr) ^ static_cast<uint32_t>(addr >> 32));
    h = folded < 0 ? -int64_t(folded) : int64_t(folded);  // in 64 bits, so -2^31 stays positive
  }
  uint64_t n = g_id_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return Utf8ToString(std::to_string(h)) + u"-" + RunPrefix() + u"-" + Utf8ToString(std::to_string(n));
}

String UniqueTempFileName(const String& l_Suffix) {
  String folder = GetBaseFolder(1, true, true);
  if (folder.empty()) return String();  // never a bare name in the current folder
  return folder + GetUniqueID() + l_Suffix;
}

void WaitProcessMessages(uint32_t l_Milliseconds) {
  const int64_t start = ProgramTickCount();
  do {
    TheEnv()->SleepMillis(100);
  } while (ProgramTickCount() - start <= int64_t(l_Milliseconds));
}

String GetLocalComputerName() { return Utf8ToString(TheEnv()->ComputerName()); }

String GetWindowsUserName() { return Utf8ToString(TheEnv()->UserName()); }

namespace {

bool PowerActionOf(uint16_t l_Flags, platform::PowerAction& l_Action) {
  switch (l_Flags & 3) {
    case 1:
      l_Action = platform::PowerAction::kShutdown;
      return true;
    case 2:
      l_Action = platform::PowerAction::kRestart;
      return true;
    case 0:
      l_Action = platform::PowerAction::kLogOff;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ShutdownWindows(uint16_t l_Flags) {
  platform::PowerAction action;
  return PowerActionOf(l_Flags, action) && platform::RunPowerAction(action, (l_Flags & 4) != 0);
}

bool ShutdownConfigured(uint16_t l_Flags) {
  platform::PowerAction action;
  return PowerActionOf(l_Flags, action) && platform::PowerActionConfigured(action, (l_Flags & 4) != 0);
}

String GetLocalIPList(const String& l_Separator) {
  String out;
  bool first = true;
  for (const auto& a : TheEnv()->LocalAddresses()) {
    if (!first) out += l_Separator;
    out += Utf8ToString(a);
    first = false;
  }
  if (l_Separator == u"\r\n") out += u"\r\n";
  return out;
}

String GetSpecialFolder(int l_Csidl) { return Utf8ToString(TheEnv()->SpecialFolder(l_Csidl)); }

String GetBaseFolder(int l_Code, bool l_AddDelimiter, bool l_CreateFolders) {
  // "base then part": the delimiter between them, never a relative path when base is unknown.
  auto then = [](const String& base, const String& part) {
    return base.empty() ? String() : AddPathDelimiter(base) + part;
  };
  const String program = GetProgramName();
  String path;
  bool always_delimiter = false;
  switch (l_Code) {
    case 1:  // always made and checked: it is the private folder for temporary files
      path = Utf8ToString(platform::PrivateTempFolder(TheEnv()));
      break;
    case 2:
      path = then(then(GetSpecialFolder(platform::kFolderAppData), program), u"ressourcen");
      break;
    case 3:
      path = then(GetSpecialFolder(platform::kFolderDocuments), program);
      break;
    case 4:
      path = Utf8ToString(TheEnv()->ProgramFolder());
      always_delimiter = true;
      break;
    case 5:
    case 6:
      path = GetSpecialFolder(platform::kFolderDocuments);
      break;
    case 7:
      path = GetParentFolder(GetSpecialFolder(platform::kFolderDocuments));
      break;
    case 8:
      path = then(then(GetSpecialFolder(platform::kFolderAppData), program), u"appdata");
      break;
    case 10:
      path = then(GetSpecialFolder(platform::kFolderCommonDocuments), program);
      break;
    case 35:
      path = GetSpecialFolder(platform::kFolderCommonAppData);
      break;
    default:
      return String();
  }
  if (path.empty()) return path;
  if (l_CreateFolders) ForceFolders(path);
  if (l_AddDelimiter || always_delimiter) path = AddPathDelimiter(path);
  return path;
}

void InitOsUnit() {
  RunPrefix();
  GetBaseFolder(2, true, true);
}

}  // namespace nebix
