// How long one statement or script request that a client's command starts may hold its database,
// how long one request to a chained server may take, and the program's orderly end, which cuts
// short the statements still running. The SQLite, web and cloud engines take their bound when they
// open a database. Depends on platform/ (settings store).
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

// While set, every statement that runs (or starts) is cut short: the program is ending. Any thread.
void SetQueriesEnding(bool l_Ending);
bool QueriesEnding();

}  // namespace nebix
