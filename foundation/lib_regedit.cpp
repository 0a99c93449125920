// Registry settings on the settings store (see lib_regedit.h): key paths below HKEY_LOCAL_MACHINE,
// the text-type test of stored values, and the unit's shared instance.
// Depends on foundation/lib_regedit.h, foundation/lib_string.h and platform/settings_store.h.
#include "foundation/lib_regedit.h"

#include <memory>

#include "foundation/lib_string.h"
#include "platform/settings_store.h"

namespace nebix {
namespace {

std::once_flag g_init_once;
std::unique_ptr<TRegedit> g_instance;  // made once by Init, freed when the program ends

platform::SettingsStore& Store() { return platform::SettingsStore::Default(); }

// "SOFTWARE\x\" and "\SOFTWARE\x" name the key "HKEY_LOCAL_MACHINE\SOFTWARE\x"; "" the root.
std::string KeyPath(const String& l_Key) {
  std::string sub = StringToUtf8(l_Key);
  size_t b = sub.find_first_not_of('\\');
  size_t e = sub.find_last_not_of('\\');
  std::string path(platform::kRootLocalMachine);
  if (b != std::string::npos) path += "\\" + sub.substr(b, e - b + 1);
  return path;
}

bool IsRoot(const std::string& l_Path) { return l_Path == platform::kRootLocalMachine; }

// A stored value is a text value when its bytes are valid UTF-8: exactly then they survive the
// conversion to UTF-16 and back unchanged (invalid sequences turn into U+FFFD).
bool IsTextValue(const std::string& l_Stored) { return StringToUtf8(Utf8ToString(l_Stored)) == l_Stored; }

// The unit's start-up, when this unit is linked in.
const bool g_unit_started = (TRegedit::Init(), true);

}  // namespace

void TRegedit::Init() {
  std::call_once(g_init_once, [] { g_instance = std::make_unique<TRegedit>(); });
}

TRegedit* TRegedit::Instance() {
  Init();
  return g_instance.get();
}

TRegedit::OpenedKey TRegedit::Open(const String& l_Key, bool l_CanCreate) {
  OpenedKey key;
  key.path = KeyPath(l_Key);
  if (l_CanCreate)
    key.open = IsRoot(key.path) || Store().CreateKey(key.path);
  else
    key.open = IsRoot(key.path) || Store().KeyExists(key.path);
  key.writable = key.open && l_CanCreate;
  return key;
}

String TRegedit::Read(const OpenedKey& l_Key, const String& l_Parameter, const String& l_Vorgabe,
                      bool l_CanCreate) {
  if (!l_Key.open) return l_Vorgabe;
  std::optional<std::string> stored = Store().GetValue(l_Key.path, StringToUtf8(l_Parameter));
  if (stored) {
    if (!IsTextValue(*stored))
      throw TRegeditError("the value \"" + StringToUtf8(l_Parameter) + "\" is not a text value");
    return Utf8ToString(*stored);
  }
  if (l_CanCreate) Write(l_Key, l_Parameter, l_Vorgabe);
  return l_Vorgabe;
}

void TRegedit::Write(const OpenedKey& l_Key, const String& l_Parameter, const String& l_Wert) {
  std::string name = StringToUtf8(l_Parameter);
  if (!l_Key.open) throw TRegeditError("no key is open to write \"" + name + "\"");
  if (!l_Key.writable) throw TRegeditError("the key is open read-only; \"" + name + "\" not written");
  if (!Store().SetValue(l_Key.path, name, StringToUtf8(l_Wert)))
    throw TRegeditError("the settings store did not take the value \"" + name + "\"");
}

bool TRegedit::OpenKey(const String& l_Key, bool l_CanCreate) {
  OpenedKey key = Open(l_Key, l_CanCreate);
  std::lock_guard<std::mutex> lock(mutex_);
  key_ = std::move(key);
  return key_.open;
}

void TRegedit::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  key_ = OpenedKey();
}

bool TRegedit::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_.open;
}

String TRegedit::GetText(const String& l_Parameter, const String& l_Vorgabe, bool l_CanCreate) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Read(key_, l_Parameter, l_Vorgabe, l_CanCreate);
}

int32_t TRegedit::GetInt(const String& l_Parameter, int32_t l_Vorgabe, bool l_CanCreate) {
  return StrToIntSafe(GetText(l_Parameter, IntToStrSafe(l_Vorgabe), l_CanCreate));
}

bool TRegedit::GetBoolean(const String& l_Parameter, bool l_Vorgabe, bool l_CanCreate) {
  return StrIsTrue(GetText(l_Parameter, BoolToJN(l_Vorgabe), l_CanCreate));
}

void TRegedit::SetText(const String& l_Parameter, const String& l_Wert) {
  std::lock_guard<std::mutex> lock(mutex_);
  Write(key_, l_Parameter, l_Wert);
}

void TRegedit::SetInt(const String& l_Parameter, int32_t l_Wert) {
  SetText(l_Parameter, IntToStrSafe(l_Wert));
}

void TRegedit::SetBoolean(const String& l_Parameter, bool l_Wert) { SetText(l_Parameter, BoolToJN(l_Wert)); }

bool TRegedit::DeleteKey(const String& l_Parameter) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key_.open || !key_.writable) return false;
  std::string sub = KeyPath(l_Parameter);
  if (IsRoot(sub)) return false;  // an empty name would delete the open key itself
  return Store().DeleteKey(key_.path + sub.substr(platform::kRootLocalMachine.size()));
}

String TRegedit::GetTextDirect(const String& l_Key, const String& l_Parameter, const String& l_Vorgabe,
                               bool l_CanCreate) {
  OpenedKey key = Open(l_Key, l_CanCreate);
  if (!key.open) return String();
  return Read(key, l_Parameter, l_Vorgabe, l_CanCreate);
}

bool TRegedit::SetTextDirect(const String& l_Key, const String& l_Parameter, const String& l_Wert) {
  OpenedKey key = Open(l_Key, true);
  if (!key.open) return false;
  Write(key, l_Parameter, l_Wert);
  return true;
}

}  // namespace nebix
