// The process-wide services of the base unit: the wait-cursor level, FindFileExists, the developer
// switches (read once from the settings store), the flag-file warning and the program clock.
// Depends on foundation/lib_base.h and platform/ (Env, settings store, operator log).
#include <atomic>
#include <mutex>

#include "foundation/lib_base.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "platform/settings_store.h"

namespace nebix {
namespace {

// This is the nesting depth of BeginWaitCursor calls not yet matched by EndWaitCursor.
std::atomic<int> g_wait_level{0};
// Only SetWaitCursorShape writes it; nothing here draws a cursor.
std::atomic<bool> g_wait_busy{false};
// This is the SteadyMillis reading taken once by InitBaseUnit, which ProgramTickCount subtracts.
std::atomic<int64_t> g_start_ms{0};
std::once_flag g_init_once;

// -1 not yet read, else 0 or 1.
std::atomic<int> g_imbrel{-1};
std::atomic<int> g_home{-1};
std::atomic<int> g_debug{-1};

// The first call reads the store and caches 0 or 1; a missing value, or any value other than 1,
// counts as 0. Threads racing on the first call may each read the store.
bool ReadSwitch(std::atomic<int>& cache, const char16_t* name) {
  int v = cache.load(std::memory_order_acquire);
  if (v < 0) {
    v = RegReadInteger(platform::kRootCurrentUser, kSwitchKey, name, 0) == 1 ? 1 : 0;
    cache.store(v, std::memory_order_release);
  }
  return v == 1;
}

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Mask match on bytes: "*" any run, "?" one character, ASCII case ignored. Iterative with one
// back-track point, so it runs in linear-times-mask time.
bool MaskMatch(const std::string& name, const std::string& mask) {
  // Only ASCII letters are lowered; other bytes, including UTF-8 bytes, compare exactly.
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  // "*.*" matches every name, even a name without a dot.
  if (mask == "*.*") return true;
  size_t n = 0, m = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || low(mask[m]) == low(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      // This remembers the star and the name position where it began, and first lets the star
      // match nothing.
      star = m++;
      mark = n;
    } else if (star != std::string::npos) {
      // After a mismatch, the last star takes one more name byte and the mask resumes just after
      // it. For name "a.txt" with mask "*.TXT", 'a' fails against '.', so the star takes 'a' and
      // the rest matches.
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Trailing stars match an empty rest of the name.
  return m == mask.size();
}

// The start of the unit at program start (when this file is linked in).
const bool g_unit_started = (InitBaseUnit(), true);

}  // namespace

void BeginWaitCursor() {
  g_wait_level.fetch_add(1, std::memory_order_acq_rel);
  SetWaitCursorShape(true);
}

void EndWaitCursor() {
  int level = g_wait_level.load(std::memory_order_acquire);
  // The compare-and-swap loop keeps concurrent ends from taking the level below 0. Afterwards,
  // level holds the value before the decrement, or 0 when nothing was lowered.
  while (level > 0 && !g_wait_level.compare_exchange_weak(level, level - 1, std::memory_order_acq_rel)) {
  }
  // Only the call that takes the level from 1 to 0 restores the default shape.
  if (level == 1) SetWaitCursorShape(false);
}

void SetWaitCursorShape(bool l_Busy) { g_wait_busy.store(l_Busy, std::memory_order_release); }
int WaitCursorLevel() { return g_wait_level.load(std::memory_order_acquire); }
bool WaitCursorBusy() { return g_wait_busy.load(std::memory_order_acquire); }

bool FindFileExists(const String& l_Path) {
  // An empty path, or one holding a NUL, is refused before any file-system call.
  if (l_Path.empty() || l_Path.find(u'\0') != String::npos) return false;
  std::string path = StringToUtf8(l_Path);
  platform::Env* env = platform::Env::Default();
  // Only '/' separates folders here; a mask may stand only in the part after the last one.
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!HasWildcard(name)) {
    platform::FileFacts f;
    return env->GetFacts(path, &f) && !f.is_dir;
  }
  // A bare mask searches the current folder; a given folder keeps its trailing slash.
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  std::vector<platform::DirEntry> entries;
  if (!env->ListFolder(folder, &entries)) return false;
  // The first matching entry in listing order decides, so a matching folder gives false even when
  // a later match is a file.
  for (const auto& e : entries)
    if (MaskMatch(e.name, name)) return !e.facts.is_dir;
  return false;
}

bool ImbrelFlagFileExists() { return FindFileExists(kImbrelFlagFile); }
bool HomeFlagFileExists() { return FindFileExists(kHomeFlagFile); }

bool IsImbrelNetwork() { return ReadSwitch(g_imbrel, kSwitchImbrelNetwork); }
bool IsHomeNetwork() { return ReadSwitch(g_home, kSwitchHomeNetwork); }
bool IsDebugNetwork() { return ReadSwitch(g_debug, kSwitchDebugNetwork); }

void ResetNetworkSwitchesForTesting() {
  g_imbrel.store(-1);
  g_home.store(-1);
  g_debug.store(-1);
}

int32_t RegReadInteger(std::string_view l_Root, const String& l_Key, const String& l_Name,
                       int32_t l_Default) {
  // This builds "ROOT\key" with a backslash, or the bare root when the key is empty.
  std::string key(l_Root);
  std::string sub = StringToUtf8(l_Key);
  if (!sub.empty()) {
    key.push_back('\\');
    key += sub;
  }
  return platform::SettingsStore::Default().GetInt(key, StringToUtf8(l_Name), l_Default);
}

int64_t ProgramTickCount() {
  // This sets the start time if it is not yet set, so a reading taken before this file's start-up
  // initialiser ran still has a start to measure from.
  InitBaseUnit();
  return platform::Env::Default()->SteadyMillis() - g_start_ms.load(std::memory_order_acquire);
}

void InitBaseUnit() {
  // call_once runs the body one time only, and concurrent callers wait until it finishes, so the
  // warning is shown at most once per run.
  std::call_once(g_init_once, [] {
    g_start_ms.store(platform::Env::Default()->SteadyMillis(), std::memory_order_release);
    g_wait_level.store(0);
    if (ImbrelFlagFileExists() || HomeFlagFileExists())
      platform::OperatorMessage(StringToUtf8(kOldNetworkSettingsMessage));
  });
}

}  // namespace nebix
