// The time bounds of a client's statements and chained requests, and the flag of the orderly end (see
// query_limit.h).
#include "model/query_limit.h"

#include <algorithm>
#include <atomic>

#include "platform/settings_store.h"

namespace nebix {

namespace {

std::atomic<bool> g_Ending{false};

// A setting in seconds as milliseconds: at most a year, far longer than any client waits, and far
// from overflowing.
int64_t SecondsSettingMs(const char* l_Name, int64_t l_Default) {
  const int64_t seconds =
      platform::SettingsStore::Default().GetPositive(kQueryLimitSettingsKey, l_Name, l_Default);
  return std::min<int64_t>(seconds, 366LL * 24 * 3600) * 1000;
}

}  // namespace

int64_t QueryTimeLimitMs() { return SecondsSettingMs(kMaxQuerySecondsSettingsName, kDefaultMaxQuerySeconds); }

int64_t ChainRequestTimeLimitMs() {
  return SecondsSettingMs(kMaxChainRequestSecondsSettingsName, kDefaultMaxChainRequestSeconds);
}

void SetQueriesEnding(bool l_Ending) { g_Ending.store(l_Ending, std::memory_order_release); }

bool QueriesEnding() { return g_Ending.load(std::memory_order_acquire); }

}  // namespace nebix
