// The time bounds of a client's statements and chained requests, and the flag of the orderly end (see
// query_limit.h).
#include "model/query_limit.h"

#include <algorithm>
#include <atomic>

#include "foundation/lib_http.h"
#include "platform/env.h"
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

// When the running request on this thread began to hold its databases (steady ms), 0 for none.
thread_local int64_t t_RequestStart = 0;

int64_t NowMs() { return platform::Env::Default()->SteadyMillis(); }

}  // namespace

int64_t QueryTimeLimitMs() { return SecondsSettingMs(kMaxQuerySecondsSettingsName, kDefaultMaxQuerySeconds); }

int64_t ChainRequestTimeLimitMs() {
  return SecondsSettingMs(kMaxChainRequestSecondsSettingsName, kDefaultMaxChainRequestSeconds);
}

TRequestTimeBound::TRequestTimeBound() : previous_(t_RequestStart) {
  if (t_RequestStart == 0) t_RequestStart = NowMs();
}

TRequestTimeBound::~TRequestTimeBound() { t_RequestStart = previous_; }

int64_t RequestStartMs() { return t_RequestStart; }

TRequestStartScope::TRequestStartScope(int64_t l_StartMs) : previous_(t_RequestStart) { t_RequestStart = l_StartMs; }

TRequestStartScope::~TRequestStartScope() { t_RequestStart = previous_; }

int64_t StatementDeadlineMs(int64_t l_LimitMs) {
  if (l_LimitMs <= 0) return 0;
  return (t_RequestStart != 0 ? t_RequestStart : NowMs()) + l_LimitMs;
}

namespace {
thread_local bool t_BoundedScans = false;
}  // namespace

TBoundedScans::TBoundedScans() : previous_(t_BoundedScans) { t_BoundedScans = true; }

TBoundedScans::~TBoundedScans() { t_BoundedScans = previous_; }

TScanDeadline::TScanDeadline(int64_t l_LimitMs) : deadline_(t_BoundedScans ? StatementDeadlineMs(l_LimitMs) : 0) {}

bool TScanDeadline::Passed(bool l_Costly) {
  if (deadline_ == 0) return false;
  if (!l_Costly && (++steps_ & 255) != 0) return false;
  return NowMs() >= deadline_;
}

int64_t StatementLimitMs(int64_t l_LimitMs) {
  const int64_t deadline = StatementDeadlineMs(l_LimitMs);
  return deadline == 0 ? 0 : std::max<int64_t>(1, deadline - NowMs());
}

void SetQueriesEnding(bool l_Ending) {
  g_Ending.store(l_Ending, std::memory_order_release);
  // A request that waits on a peer (a web script, a chained server) ends with the statements.
  SetTransfersEnding(l_Ending);
}

bool QueriesEnding() { return g_Ending.load(std::memory_order_acquire); }

}  // namespace nebix
