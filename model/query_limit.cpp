// The time bound of a client's statements and the flag of the orderly end (see query_limit.h).
#include "model/query_limit.h"

#include <algorithm>
#include <atomic>

#include "platform/settings_store.h"

namespace nebix {

namespace {

std::atomic<bool> g_Ending{false};

}  // namespace

int64_t QueryTimeLimitMs() {
  const int64_t seconds = platform::SettingsStore::Default().GetPositive(
      kQueryLimitSettingsKey, kMaxQuerySecondsSettingsName, kDefaultMaxQuerySeconds);
  // At most a year: far longer than any client waits, and far from overflowing.
  return std::min<int64_t>(seconds, 366LL * 24 * 3600) * 1000;
}

void SetQueriesEnding(bool l_Ending) { g_Ending.store(l_Ending, std::memory_order_release); }

bool QueriesEnding() { return g_Ending.load(std::memory_order_acquire); }

}  // namespace nebix
