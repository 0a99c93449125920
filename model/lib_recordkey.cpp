// The record key of model/lib_recordkey.h.
#include "model/lib_recordkey.h"

#include <optional>
#include <string>

#include "foundation/lib_debuglog.h"
#include "platform/settings_store.h"

namespace nebix {

namespace {

// The built-in key: any fixed text of 110 characters, one of them outside ASCII. Files written
// with one key are read only with the same key, so this value never changes.
constexpr char16_t kBuiltInRecordKey[] =
    u"Velmora/nebix Satzschluessel: Keine Verschluesselung, nur Verwuerfelung der Datensaetze; "
    u"\u00C4ndern=neu laden! #19";
static_assert(sizeof(kBuiltInRecordKey) / sizeof(char16_t) - 1 == kRecordKeyChars);

String LoadRecordKey() {
  const std::optional<std::string> value =
      platform::SettingsStore::Default().GetValue(kRecordKeySettingsKey, "RecordKey");
  if (value) {
    const String key = Utf8ToString(*value);
    if (key.size() == static_cast<size_t>(kRecordKeyChars)) return key;
    // The key itself is never written anywhere.
    DebugWarning(u"RecordKey", u"setting ignored: the key must have 110 characters", 3);
  }
  return String(kBuiltInRecordKey);
}

}  // namespace

const String& RecordKey() {
  static const String key = LoadRecordKey();
  return key;
}

}  // namespace nebix
