// The record key: the fixed 110-character text with which the native engine scrambles its records
// and which the native, file-folder and web engines hand out as their protection string. It is a
// setting ("RecordKey" below kRecordKeySettingsKey in the settings store) with a built-in default,
// read once per run. Never log it or hand it to a client.
// Depends on foundation/ (texts, debug log) and platform/ (settings store).
#pragma once

#include "foundation/lib_base.h"

namespace nebix {

inline constexpr int kRecordKeyChars = 110;
inline constexpr char kRecordKeySettingsKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server\\Native";

// The setting when it has exactly kRecordKeyChars characters, else the built-in key.
const String& RecordKey();

}  // namespace nebix
