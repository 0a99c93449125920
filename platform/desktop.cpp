// Opening URLs and running the configured power commands, both without a shell.
// Depends on platform/env.h, platform/settings_store.h and platform/operator_log.h.
#include "platform/desktop.h"

#include "platform/operator_log.h"

namespace nebix::platform {
namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// These strings are the settings value names; the forced form adds "Forced". A value outside the
// enum gives "".
const char* ActionName(PowerAction a) {
  switch (a) {
    case PowerAction::kShutdown:
      return "Shutdown";
    case PowerAction::kRestart:
      return "Restart";
    case PowerAction::kLogOff:
      return "Logoff";
  }
  return "";
}

// The configured command line of the action, split; empty when none is configured.
std::vector<std::string> PowerCommand(PowerAction action, bool force, SettingsStore* store) {
  if (!store) store = &SettingsStore::Default();
  const std::string name = ActionName(action);
  std::optional<std::string> command;
  // The forced value is looked up first; when it is missing or empty, the plain value is used
  // instead.
  if (force) command = store->GetValue(kPowerSettingsKey, name + "Forced");
  if (!command || command->empty()) command = store->GetValue(kPowerSettingsKey, name);
  // A value that is present but blank splits into no arguments, so it counts as not configured,
  // just like a missing one.
  return command ? SplitCommandLine(*command) : std::vector<std::string>();
}

std::string RequestName(PowerAction action, bool force) {
  return std::string(ActionName(action)) + (force ? " (forced)" : "");
}

}  // namespace

bool OpenUrl(std::string_view url, Env* env) {
  if (!env) env = Env::Default();
  bool is_url = StartsWithIgnoreCase(url, "http://") || StartsWithIgnoreCase(url, "https://") ||
                StartsWithIgnoreCase(url, "mailto:");
  // A control character anywhere (below 0x20, or DEL) refuses the URL, so no line break reaches
  // xdg-open or the log.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) is_url = false;
  if (!is_url) {
    OperatorMessage("Nicht geöffnet (keine URL): " + std::string(url));
    return false;
  }
  // When there is no display, or xdg-open cannot be started, the URL is logged for the operator,
  // and the call still answers true.
  if (env->HasDisplay() && env->RunProgram({"xdg-open", std::string(url)}, false)) return true;
  OperatorMessage("Im Browser öffnen: " + std::string(url));
  return true;
}

bool PowerActionConfigured(PowerAction action, bool force, SettingsStore* store) {
  if (!PowerCommand(action, force, store).empty()) return true;
  OperatorMessage("Energieaktion " + RequestName(action, force) +
                  " abgewiesen: kein Befehl eingerichtet unter " + std::string(kPowerSettingsKey));
  return false;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  // have marks an argument as begun, so "" gives an empty argument while runs of blanks give none.
  // For example, a "b c"  "" splits into [a], [b c] and [] (empty). An unclosed quote keeps the
  // rest of the line as one argument.
  bool in_quotes = false, have = false;
  for (char c : line) {
    if (c == '"') {
      in_quotes = !in_quotes;
      have = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have) out.push_back(current);
      current.clear();
      have = false;
    } else {
      current.push_back(c);
      have = true;
    }
  }
  if (have) out.push_back(current);
  return out;
}

bool RunPowerAction(PowerAction action, bool force, Env* env, SettingsStore* store) {
  if (!env) env = Env::Default();
  const std::vector<std::string> argv = PowerCommand(action, force, store);
  const std::string request = RequestName(action, force);
  if (argv.empty()) {
    OperatorMessage("Energieaktion angefordert, kein Befehl eingerichtet: " + request);
    return false;
  }
  // Because wait is true, ok means the command exited with status 0.
  bool ok = env->RunProgram(argv, true);
  OperatorMessage("Energieaktion " + request + (ok ? " ausgeführt" : " fehlgeschlagen"));
  return ok;
}

}  // namespace nebix::platform
