// The key/value settings store that stands in for the registry: named values below keys such as
// "HKEY_CURRENT_USER\SOFTWARE\quendrix416\halvet\1.0", kept in one small text file of ours under the
// server's config folder. An absent value means the caller's default. Reads see the file as it is on
// disk; writes are read-modify-write under one process-wide mutex and replace the file (mode 0600)
// through a temporary file and rename. Depends on platform/env.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace nebix::platform {

// Root names used as the first component of a key.
inline constexpr std::string_view kRootCurrentUser = "HKEY_CURRENT_USER";
inline constexpr std::string_view kRootLocalMachine = "HKEY_LOCAL_MACHINE";

// File format, one entry a line, UTF-8:
//   [key]            a key line (names compare ignoring ASCII case, "\" separates levels)
//   name=value       a value of the key above; "\\", "\n", "\r" escape backslash, LF and CR
//   # ...            a comment
// Values carry no type: an integer reader takes a value that is a decimal 32-bit number.
class SettingsStore {
 public:
  // A store on file_path; an empty path means the process-wide default path, looked up at each call.
  explicit SettingsStore(std::string file_path, Env* env = nullptr);

  // The process-wide store: the file "registry.conf" in the config folder below the root folder
  // (common application data + "Velmora Server" + "config"). Never null.
  static SettingsStore& Default();
  // Points the process-wide store at another file (tests, or a root chosen at start).
  static void SetDefaultPath(const std::string& file_path);
  static std::string DefaultPath();

  // The file this store reads and writes.
  std::string path() const;

  bool KeyExists(std::string_view key) const;
  // Makes key (and its parents) exist; false when the file cannot be written.
  bool CreateKey(std::string_view key);
  // Deletes key with its values and every key below it; false when it did not exist or the file
  // cannot be written.
  bool DeleteKey(std::string_view key);

  // The value's text, or nothing when the key or the value is missing.
  std::optional<std::string> GetValue(std::string_view key, std::string_view name) const;
  // The value as a 32-bit integer; the default when missing or not a decimal 32-bit number.
  int32_t GetInt(std::string_view key, std::string_view name, int32_t default_value) const;
  // The value as a whole number above 0; the default when missing or not such a decimal number.
  int64_t GetPositive(std::string_view key, std::string_view name, int64_t default_value) const;
  // Writes the value (creating the key); false when the file cannot be written.
  bool SetValue(std::string_view key, std::string_view name, std::string_view value);
  // Removes one value; true when it is gone afterwards.
  bool DeleteValue(std::string_view key, std::string_view name);

 private:
  struct Key {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
  };
  bool Load(std::vector<Key>* keys) const;  // a missing file is an empty store
  bool Save(const std::vector<Key>& keys) const;

  const std::string path_;
  Env* const env_;  // nullptr: Env::Default()
};

}  // namespace nebix::platform
