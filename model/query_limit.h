// How long one statement or script request that a client's command starts may hold its database,
// how long one request to a chained server may take, and the program's orderly end, which cuts
// short the statements and transfers still running. The SQLite, web, cloud, native and file-folder
// engines take their bound when they open a database. Depends on foundation/ (the end of transfers) and platform/
// (settings store, clock).
#pragma once

#include <cstdint>

namespace nebix {

// The setting (seconds, a whole number above 0) below the server's settings key, and its default.
inline constexpr char kQueryLimitSettingsKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server";
inline constexpr char kMaxQuerySecondsSettingsName[] = "MaxQuerySeconds";
inline constexpr int64_t kDefaultMaxQuerySeconds = 30;

// The bound in milliseconds, read from the settings store at each call.
int64_t QueryTimeLimitMs();

// The whole transfer of one request to a chained server (a command, or a scan's object stream).
inline constexpr char kMaxChainRequestSecondsSettingsName[] = "MaxChainRequestSeconds";
inline constexpr int64_t kDefaultMaxChainRequestSeconds = 120;
// That bound in milliseconds, read from the settings store at each call.
int64_t ChainRequestTimeLimitMs();

// A request that may hold its databases no longer than one statement may run (a batch as a
// whole): while the object lives, statements of the thread that serves it are cut at the request's
// start (the moment it holds its databases) plus their own bound. A bound set inside another keeps
// the outer start.
class TRequestTimeBound {
 public:
  TRequestTimeBound();
  ~TRequestTimeBound();
  TRequestTimeBound(const TRequestTimeBound&) = delete;
  TRequestTimeBound& operator=(const TRequestTimeBound&) = delete;

 private:
  int64_t previous_;
};

// The start of the request the calling thread serves (steady ms, 0 for none), and a scope that
// gives work done for that request on another thread the same start.
int64_t RequestStartMs();
class TRequestStartScope {
 public:
  explicit TRequestStartScope(int64_t l_StartMs);
  ~TRequestStartScope();
  TRequestStartScope(const TRequestStartScope&) = delete;
  TRequestStartScope& operator=(const TRequestStartScope&) = delete;

 private:
  int64_t previous_;
};

// The steady millisecond (platform clock) at which a statement that starts now with its bound
// l_LimitMs (0: none) is cut, counted from the running request's start; 0 for never.
int64_t StatementDeadlineMs(int64_t l_LimitMs);
// The same as a duration from now: at least 1 ms (a request whose bound ran out cuts at once), 0
// for no bound.
int64_t StatementLimitMs(int64_t l_LimitMs);

// While the object lives, the scans that the calling thread makes on a database of an engine
// without statements of its own (native, file folder) are bounded like a statement. A command that
// answers a failed scan as failure opens one around its scan, so that a scan cut short is never
// taken for a shorter list.
class TBoundedScans {
 public:
  TBoundedScans();
  ~TBoundedScans();
  TBoundedScans(const TBoundedScans&) = delete;
  TBoundedScans& operator=(const TBoundedScans&) = delete;

 private:
  bool previous_;
};

// The deadline of one such scan of a database whose bound is l_LimitMs (0: none), taken when the
// scan begins: none outside a TBoundedScans. Passed reads the clock for every costly step (an
// object read and filtered) and every 256th other one.
class TScanDeadline {
 public:
  explicit TScanDeadline(int64_t l_LimitMs);
  bool Passed(bool l_Costly);

 private:
  int64_t deadline_;
  uint32_t steps_ = 0;
};

// While set, every statement that runs (or starts) is cut short, and so is every transfer to a peer
// (foundation/lib_http.h): the program is ending. Any thread.
void SetQueriesEnding(bool l_Ending);
bool QueriesEnding();

}  // namespace nebix
