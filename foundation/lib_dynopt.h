// Option strings: one line of blank-separated items NAME=value (text values in double quotes,
// bare words as flags). Builders write items, getters read typed values back; the saved
// connection list and the run-time dialog builder rely on both agreeing exactly.
// Depends on lib_string (case, trimming, Boolean words, number texts).
#pragma once

#include <cstdint>
#include <variant>

#include "foundation/lib_base.h"

namespace nebix {

// The default of DynOptGetValue: a text, an integer or a number.
using TDynOptDefault = std::variant<String, int64_t, double>;

// Builders: each returns one item followed by a single blank; the name is written as given.
String DynOptText(const String& l_Name, const String& l_Value);
String DynOptInt(const String& l_Name, int32_t l_Value);
String DynOptBool(const String& l_Name, bool l_Value);
String DynOptFloat(const String& l_Name, double l_Value);

// True when a valued item of that name (letter case ignored) stands in the options.
bool DynOptExists(const String& l_Options, const String& l_Name);
// True when the word stands as an item of its own, letter case ignored.
bool DynOptHasFlag(const String& l_Options, const String& l_Word);

// The raw value of the first item of that name, quotes of a quoted value dropped;
// the default as text when the item is absent.
String DynOptGetValue(const String& l_Options, const String& l_Name, const TDynOptDefault& l_Default);
// As DynOptGetValue, with the escapes [CR], [LF], ['] and [TAB] expanded.
String DynOptGetText(const String& l_Options, const String& l_Name, const String& l_Default);
// The value as a 32-bit integer; a value that is no integer gives 0.
int32_t DynOptGetInt(const String& l_Options, const String& l_Name, int32_t l_Default);
// The value tested as a Boolean word (J, JA, 1, X, Y, YES, TRUE).
bool DynOptGetBool(const String& l_Options, const String& l_Name, bool l_Default);
// The value read in the process number format; an unreadable value gives 0.
double DynOptGetFloat(const String& l_Options, const String& l_Name, double l_Default);
// The value read with "." as decimal separator (the form DynOptFloat writes); unreadable gives 0.
double DynOptGetFloatDot(const String& l_Options, const String& l_Name, double l_Default);

}  // namespace nebix
