// How long one statement or script request that a client's command starts may hold its database,
// and the program's orderly end, which cuts short the ones still running. The SQLite and web
// engines take the bound when they open a database. Depends on platform/ (settings store).
#pragma once

#include <cstdint>

namespace nebix {

// The setting (seconds, a whole number above 0) below the server's settings key, and its default.
inline constexpr char kQueryLimitSettingsKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server";
inline constexpr char kMaxQuerySecondsSettingsName[] = "MaxQuerySeconds";
inline constexpr int64_t kDefaultMaxQuerySeconds = 30;

// The bound in milliseconds, read from the settings store at each call.
int64_t QueryTimeLimitMs();

// While set, every statement that runs (or starts) is cut short: the program is ending. Any thread.
void SetQueriesEnding(bool l_Ending);
bool QueriesEnding();

}  // namespace nebix
