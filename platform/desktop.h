// Desktop actions of the server: opening a URL in the user's browser, and the power actions (shut
// down, restart, log off) that the administrator may ask for. A URL is handed to xdg-open (started
// without a shell) when a display is present, else it is written to the operator log. A power action
// runs the command configured for it in the settings store (key kPowerSettingsKey, values
// "Shutdown", "Restart", "Logoff", and "ShutdownForced", "RestartForced", "LogoffForced" for the
// forced forms, which fall back to the plain ones; each a command line split at blanks, double
// quotes grouping), without a shell; with no command configured the request is only logged.
// Depends on platform/env.h, platform/settings_store.h and platform/operator_log.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/settings_store.h"

namespace nebix::platform {

inline constexpr std::string_view kPowerSettingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server\\Power";

enum class PowerAction { kShutdown, kRestart, kLogOff };

// Opens an http, https or mailto URL in the browser (or logs it); anything else is refused
// (false) so that no local file or program is started from outside input.
bool OpenUrl(std::string_view url, Env* env = nullptr);

// Carries out the power action with its configured command and waits for it.
// True when the command ran and exited with status 0; false when none is configured or it failed.
bool RunPowerAction(PowerAction action, bool force, Env* env = nullptr, SettingsStore* store = nullptr);

// True when a command is configured for the power action (the forced form falling back to the
// plain one); logs the request when none is.
bool PowerActionConfigured(PowerAction action, bool force, SettingsStore* store = nullptr);

// Splits a command line at blanks; double quotes group blanks into one argument and are removed.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace nebix::platform
