// The key/value settings file: parsing, lookup ignoring ASCII case, and atomic rewrite.
// Depends on platform/env.h.
#include "platform/settings_store.h"

#include <charconv>
#include <mutex>

namespace nebix::platform {
namespace {

// A process-local mutex, so it orders only this process's threads. Every public method holds it
// from Load through Save; without it two threads could each load, change and save, and one change
// would be lost. Stores with different paths share it too.
std::mutex g_file_mutex;     // serialises read-modify-write of every settings file of the process
std::mutex g_default_mutex;  // guards g_default_path
std::string g_default_path;  // set by SetDefaultPath; empty: computed from folder 35

// Folds only ASCII A–Z, so bytes of UTF-8 names must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// "A\\B\\" and "\\a\\b" name the same key "A\\B".
std::string NormalKey(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  // Only outer backslashes are stripped; an inner doubled backslash stays, so such a name differs
  // from the single-backslash form.
  return std::string(key);
}

// True when key lies below parent (or is parent).
bool IsAtOrBelow(std::string_view key, std::string_view parent) {
  // The prefix is compared ignoring case, then the next character must be a separator: with parent
  // "a\\b", key "A\\B\\C" is below it, but "A\\Bc" is not because key[3] is 'c'.
  if (key.size() < parent.size() || !SameName(key.substr(0, parent.size()), parent)) return false;
  return key.size() == parent.size() || key[parent.size()] == '\\';
}

// Keys are written as "[name]" lines, so brackets or line breaks in them would be read back as a
// different header.
bool ValidKey(std::string_view key) {
  for (char c : key)
    if (c == '\n' || c == '\r' || c == '[' || c == ']') return false;
  // An empty key, including one made only of backslashes, is refused.
  return !key.empty();
}

bool ValidName(std::string_view name) {
  for (char c : name)
    if (c == '\n' || c == '\r' || c == '=') return false;
  // Load splits at the first '=' and reads lines starting with '[' or '#' as headers or comments,
  // so such names would not read back as written.
  return !name.empty() && name.front() != '[' && name.front() != '#';
}

// Backslash is doubled so Unescape can tell it from the "\\n" and "\\r" escapes; '=' needs no
// escape because only the first one on a line splits.
std::string Escape(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out.push_back(c);
  }
  return out;
}

std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Any other escaped character stands for itself ("\\x" gives "x"). A lone backslash at the end
    // is kept as it is.
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

}  // namespace

// A null env means Env::Default(), looked up on each Load and Save.
SettingsStore::SettingsStore(std::string file_path, Env* env) : path_(std::move(file_path)), env_(env) {}

SettingsStore& SettingsStore::Default() {
  // The empty path makes path() resolve through DefaultPath on each call, so a later
  // SetDefaultPath still takes effect.
  static SettingsStore store("");
  return store;
}

void SettingsStore::SetDefaultPath(const std::string& file_path) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_default_path = file_path;
}

std::string SettingsStore::DefaultPath() {
  {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    // The lock is released before the Env call below.
    if (!g_default_path.empty()) return g_default_path;
  }
  std::string base = Env::Default()->SpecialFolder(kFolderCommonAppData);
  // With no base folder the path is empty, and Load and Save then return false.
  return base.empty() ? std::string() : base + "Velmora Server/config/registry.conf";
}

std::string SettingsStore::path() const { return path_.empty() ? DefaultPath() : path_; }

bool SettingsStore::Load(std::vector<Key>* keys) const {
  keys->clear();
  std::string file = path();
  if (file.empty()) return false;
  Env* env = env_ ? env_ : Env::Default();
  FileFacts facts;
  // A file whose facts cannot be read counts as absent: success with no keys.
  if (!env->GetFacts(file, &facts)) return true;  // no file yet: an empty store
  auto f = env->OpenFile(file, OpenOptions{false, FileCreate::kMustExist, FileShare::kAll});
  if (!f) return false;
  uint64_t size = 0;
  // Files above 64 MiB (67108864 bytes) are refused.
  if (!f->GetSize(&size) || size > (64u << 20)) return false;
  std::string text(size_t(size), '\0');
  size_t got = 0;
  if (!f->ReadAt(0, text.data(), text.size(), &got)) return false;
  text.resize(got);

  Key* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // Past the last newline pos exceeds size and ends the loop, so a final line without a newline
    // is still read.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // A header spelled like an earlier one in another case rejoins that key, keeping the first
    // spelling.
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string name = NormalKey(line.substr(1, line.size() - 2));
      current = nullptr;
      for (auto& k : *keys)
        if (SameName(k.name, name)) current = &k;
      if (!current) {
        keys->push_back(Key{name, {}});
        current = &keys->back();
      }
      continue;
    }
    size_t eq = line.find('=');
    // Lines skipped here are not kept in keys, so the next Save drops them from the file.
    if (!current || eq == std::string_view::npos || eq == 0) continue;  // ignore what we cannot read
    std::string vname(line.substr(0, eq));
    std::string value = Unescape(line.substr(eq + 1));
    bool replaced = false;
    // A repeated value name overwrites the earlier value but keeps its position and spelling.
    for (auto& v : current->values)
      if (SameName(v.first, vname)) {
        v.second = value;
        replaced = true;
      }
    if (!replaced) current->values.emplace_back(vname, value);
  }
  return true;
}

bool SettingsStore::Save(const std::vector<Key>& keys) const {
  std::string file = path();
  if (file.empty()) return false;
  Env* env = env_ ? env_ : Env::Default();
  size_t slash = file.rfind('/');
  // The parent folder is created with mode 0700; a path directly under "/" skips this.
  if (slash != std::string::npos && slash > 0 && !CreateFolderTree(env, file.substr(0, slash), 0700))
    return false;
  // Starts with '#', so Load skips this line.
  std::string text = "# Velmora Server settings\n";
  for (const auto& k : keys) {
    text += "[" + k.name + "]\n";
    for (const auto& v : k.values) text += v.first + "=" + Escape(v.second) + "\n";
  }
  return ReplaceFileContents(env, file, text);
}

bool SettingsStore::KeyExists(std::string_view key) const {
  std::string k = NormalKey(key);
  std::lock_guard<std::mutex> lock(g_file_mutex);
  std::vector<Key> keys;
  if (!Load(&keys)) return false;
  // True also when only a subkey is stored: "A\\B\\C" makes "A\\B" exist. A failed load reads as
  // absent.
  for (const auto& each : keys)
    if (IsAtOrBelow(each.name, k)) return true;
  return false;
}

bool SettingsStore::CreateKey(std::string_view key) {
  std::string k = NormalKey(key);
  if (!ValidKey(k)) return false;
  std::lock_guard<std::mutex> lock(g_file_mutex);
  std::vector<Key> keys;
  if (!Load(&keys)) return false;
  // An existing key or subkey returns true without writing the file.
  for (const auto& each : keys)
    if (IsAtOrBelow(each.name, k)) return true;
  keys.push_back(Key{k, {}});
  return Save(keys);
}

bool SettingsStore::DeleteKey(std::string_view key) {
  std::string k = NormalKey(key);
  if (k.empty()) return false;
  std::lock_guard<std::mutex> lock(g_file_mutex);
  std::vector<Key> keys;
  if (!Load(&keys)) return false;
  size_t before = keys.size();
  // Removes the key and every key below it; false when none matched.
  std::erase_if(keys, [&](const Key& each) { return IsAtOrBelow(each.name, k); });
  if (keys.size() == before) return false;
  return Save(keys);
}

std::optional<std::string> SettingsStore::GetValue(std::string_view key, std::string_view name) const {
  std::string k = NormalKey(key);
  std::lock_guard<std::mutex> lock(g_file_mutex);
  std::vector<Key> keys;
  // A failed load and a missing value both give nullopt.
  if (!Load(&keys)) return std::nullopt;
  for (const auto& each : keys)
    if (SameName(each.name, k))
      for (const auto& v : each.values)
        if (SameName(v.first, name)) return v.second;
  return std::nullopt;
}

int32_t SettingsStore::GetInt(std::string_view key, std::string_view name, int32_t default_value) const {
  auto v = GetValue(key, name);
  // from_chars accepts no leading spaces or '+'; "12abc" stops early (p != e) and "3000000000" is
  // out of range, and both give default_value.
  if (!v || v->empty()) return default_value;
  int32_t out = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || p != e) return default_value;
  return out;
}

int64_t SettingsStore::GetPositive(std::string_view key, std::string_view name,
                                   int64_t default_value) const {
  auto v = GetValue(key, name);
  if (!v || v->empty()) return default_value;
  int64_t out = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  auto [p, ec] = std::from_chars(b, e, out);
  // Zero and negative numbers also give default_value.
  return ec == std::errc() && p == e && out > 0 ? out : default_value;
}

bool SettingsStore::SetValue(std::string_view key, std::string_view name, std::string_view value) {
  std::string k = NormalKey(key);
  // The value itself is not checked: Escape turns its line breaks into escapes.
  if (!ValidKey(k) || !ValidName(name)) return false;
  std::lock_guard<std::mutex> lock(g_file_mutex);
  std::vector<Key> keys;
  if (!Load(&keys)) return false;
  Key* target = nullptr;
  for (auto& each : keys)
    if (SameName(each.name, k)) target = &each;
  if (!target) {
    keys.push_back(Key{k, {}});
    target = &keys.back();
  }
  bool found = false;
  for (auto& v : target->values)
    if (SameName(v.first, name)) {
      v.second = std::string(value);
      found = true;
    }
  // A new name is appended after the key's existing values.
  if (!found) target->values.emplace_back(std::string(name), std::string(value));
  return Save(keys);
}

bool SettingsStore::DeleteValue(std::string_view key, std::string_view name) {
  std::string k = NormalKey(key);
  std::lock_guard<std::mutex> lock(g_file_mutex);
  std::vector<Key> keys;
  if (!Load(&keys)) return false;
  bool changed = false;
  for (auto& each : keys)
    if (SameName(each.name, k))
      changed |= std::erase_if(each.values, [&](const auto& v) { return SameName(v.first, name); }) > 0;
  // Nothing matched means nothing is written and the result is true; false comes only from a
  // failed load or save.
  return !changed || Save(keys);
}

}  // namespace nebix::platform
