// Basic types shared by every unit: the text type, byte arrays, string lists and day numbers,
// and the UTF-8 conversions used at the edges (file names, XML, HTTP, logs); beside them the small
// process-wide services of the unit: the nested wait cursor, the file-exists test, the developer
// switches read from the settings store, the developer flag files and the program's millisecond
// clock. Depends on platform/ (Env, settings store, operator log) for the services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nebix {

// Texts are UTF-16; positions and lengths count UTF-16 code units.
using String = std::u16string;
using StringView = std::u16string_view;
using TStringList = std::vector<String>;
using TBytes = std::vector<uint8_t>;
// Days since 30 December 1899; the fraction is the time of day.
using TDateTime = double;

// UTF-8 to UTF-16. Invalid sequences become U+FFFD; never throws.
String Utf8ToString(std::string_view s);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD, or with l_KeepLoneSurrogates their own
// three-byte form (so a text file we write reads back exactly); never throws.
std::string StringToUtf8(StringView s, bool l_KeepLoneSurrogates = false);
// Latin-1 bytes to text and back (characters above U+00FF become "?").
String Latin1ToString(std::string_view s);
std::string StringToLatin1(StringView s);

// Shorthand for literals of plain ASCII text in code: u"..." is preferred where possible.
inline String S(std::string_view ascii) { return Utf8ToString(ascii); }

// ---- wait cursor ----
// Raises the process-wide wait level by one and shows the busy cursor. Any thread.
void BeginWaitCursor();
// Lowers the wait level by one (never below 0); from 1 to 0 the default cursor comes back.
void EndWaitCursor();
// Sets the cursor shape; the shape is kept for a view that shows it (there is no cursor service).
void SetWaitCursorShape(bool l_Busy);
// The current wait level and shape, for a view and for tests.
int WaitCursorLevel();
bool WaitCursorBusy();

// ---- files ----
// True when a search for the path (a name or a mask with "*" and "?" in its last component, hidden
// entries included) finds an entry and the first entry found is not a folder. Never fails.
bool FindFileExists(const String& l_Path);

// ---- developer switches and flag files ----
// Where the switches live in the settings store, and their value names.
inline constexpr char16_t kSwitchKey[] = u"SOFTWARE\\quendrix416\\halvet\\1.0";
inline constexpr char16_t kSwitchImbrelNetwork[] = u"ImbrelNetwork";
inline constexpr char16_t kSwitchHomeNetwork[] = u"HomeNetwork";
inline constexpr char16_t kSwitchDebugNetwork[] = u"DebugNetwork";
// The developer flag files, at the root of the file system.
inline constexpr char16_t kImbrelFlagFile[] = u"/imbrel.network";
inline constexpr char16_t kHomeFlagFile[] = u"/home.network";
// The warning shown at start when a flag file is present.
inline constexpr char16_t kOldNetworkSettingsMessage[] =
    u"Auf diesem Rechner befinden sich noch alte Network-Einstellungen (home/imbrel auf c:\\)";

bool ImbrelFlagFileExists();
bool HomeFlagFileExists();
// True when the switch value is 1; read once (first call) and kept for the run.
bool IsImbrelNetwork();
bool IsHomeNetwork();
bool IsDebugNetwork();
// Forgets the cached switch values so the next call reads them again (tests only).
void ResetNetworkSwitchesForTesting();

// Reads a 32-bit integer value below a root ("HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE") of the
// settings store; the default when the key or value is missing or holds no 32-bit number.
int32_t RegReadInteger(std::string_view l_Root, const String& l_Key, const String& l_Name, int32_t l_Default);

// ---- timing ----
// Milliseconds since the program started, from a steady clock (a change of the wall clock does not
// shift it). Callers use differences of two readings.
int64_t ProgramTickCount();

// The start of the unit: sets the start time and the wait level and shows the flag-file warning
// when a flag file is present. Runs once, at program start; later calls do nothing.
void InitBaseUnit();

}  // namespace nebix
