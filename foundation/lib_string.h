// Text routines shared by every unit: positions and pieces, separators and lists, replacing inside
// and outside double quotes, trimming and case, the Boolean words, the one-line "#XY" escaping,
// the text modes, a similarity score and whole text files; plus the number, date and size formats
// with the process-wide regional settings (FormatSettings). No routine throws; each returns the
// fallback its comment names. Depends on foundation/lib_base.h and the C++ and POSIX libraries.
#pragma once

#include <cstdint>

#include "foundation/lib_base.h"

namespace nebix {

// ---------------------------------------------------------------------------------------------
// Case and trimming helpers
// ---------------------------------------------------------------------------------------------

// The system's linguistic upper case, one code unit to one code unit (lengths never change):
// Latin-1 letters (ß and ÿ stay), Latin Extended-A, Greek and Cyrillic; everything else unchanged.
String UpperCase(const String& l_Text);
// One code unit as UpperCase changes it.
char16_t UpperCaseChar(char16_t l_Char);
// The matching lower case of the same letters.
String LowerCase(const String& l_Text);
// The same in the text's own storage (no copy of a text that is given up).
String LowerCase(String&& l_Text);
// Only a..z become A..Z.
String UpperCaseAscii(const String& l_Text);
// Unicode's simple case folding of every character, a surrogate pair as one (lengths never change):
// texts that differ only in letter case fold to one text ("Ÿ" and "ÿ", "Ǆ", "ǅ" and "ǆ", the Kelvin
// sign and "k"). No normalisation: a letter with a combining accent stays apart from the one-code-
// point letter, and "ß" stays apart from "ss".
String FoldCase(const String& l_Text);
// One code point as FoldCase folds it (no folding leaves or enters the basic plane).
char32_t FoldCodePoint(char32_t l_Code);
// Removes every character up to U+0020 at both ends (Trim) or at the end only (TrimRight).
String Trim(const String& l_Text);
String TrimRight(const String& l_Text);

// ---------------------------------------------------------------------------------------------
// Positions and pieces (positions are 1-based, counts in UTF-16 code units)
// ---------------------------------------------------------------------------------------------

int StrByteLength(const String& l_Text);
// First occurrence of l_Sub, case-sensitive; 0 when absent or l_Sub is empty.
int PosStr(const String& l_Sub, const String& l_Text);
// As PosStr, ignoring case (both texts upper-cased with UpperCase).
int PosText(const String& l_Sub, const String& l_Text);
// Last occurrence of l_Sub (one character); with l_IgnoreCase both are ASCII upper-cased first.
int LastPos(const String& l_Sub, const String& l_Text, bool l_IgnoreCase);
// l_Count characters from l_Index; a negative count gives the rest; an index past the end gives "".
String SubStr(const String& l_Text, int l_Index, int l_Count);
// The character at l_Pos; NUL outside 1..length.
char16_t CharAt(const String& l_Text, int l_Pos);
String StrLeft(const String& l_Text, int l_Count);
String StrRight(const String& l_Text, int l_Count);
// Without the first n characters; "" when the text is shorter than n.
String DeleteLeft(const String& l_Text, int l_Count);
String CutLeft(const String& l_Text, int l_Count);
// Without the last n characters; the text unchanged when it is shorter than n.
String DeleteRight(const String& l_Text, int l_Count);
String CutRight(const String& l_Text, int l_Count);
// Occurrences of l_Char, a..z counting as A..Z on both sides.
int CharCountNoCase(const String& l_Text, char16_t l_Char);
// The bytes from l_Start on as UTF-16LE (an odd last byte becomes a character of its own), with
// trailing blanks and control characters removed; "" when l_Start is at or past the end.
String BytesToText(const TBytes& l_Bytes, int l_Start);

// ---------------------------------------------------------------------------------------------
// Separators and lists (separators are found ignoring case)
// ---------------------------------------------------------------------------------------------

// The text before the first separator; the whole text when it is absent.
String TextBefore(const String& l_Separator, const String& l_Text);
// The text after the first separator; the whole text when it is absent.
String TextAfter(const String& l_Separator, const String& l_Text);
// Returns the text before the first separator and leaves what follows it in l_Text; without a
// separator returns the whole text and empties l_Text.
String CutToken(const String& l_Separator, String& l_Text);
// As CutToken, but an item with an odd number of l_Quote characters takes in further pieces.
String CutTokenOutsideQuotes(const String& l_Separator, char16_t l_Quote, String& l_Text);
String AppendWithSeparator(const String& l_List, const String& l_Separator, const String& l_Item);
// True when l_Item is one of the l_Separator-delimited entries of l_List, ignoring case.
bool IsInList(const String& l_List, const String& l_Item, const String& l_Separator);
// Splits at CR LF, CR or LF, as a string list takes its text: a final line break ends the last
// line rather than opening an empty one.
TStringList SplitLines(const String& l_Text);

// ---------------------------------------------------------------------------------------------
// Replacing and quotes
// ---------------------------------------------------------------------------------------------

// Every occurrence of l_Old replaced by l_New, left to right without overlap; inserted text is not
// searched again. An empty l_Old leaves the text unchanged.
String StrReplaceAll(const String& l_Text, const String& l_Old, const String& l_New, bool l_CaseSensitive);
// The same replacement with the new text given before the old one.
String StrReplaceAllRev(const String& l_Text, const String& l_New, const String& l_Old, bool l_CaseSensitive);
// StrReplaceAll applied only to the parts outside double-quoted sections.
String StrReplaceOutsideQuotes(const String& l_Text, const String& l_Old, const String& l_New,
                               bool l_CaseSensitive);
// The text between two double quotes; inner double quotes are not doubled.
String AddDoubleQuotes(const String& l_Text);
// "" for exactly two double quotes; a longer text in double quotes without them; else unchanged.
String StripDoubleQuotes(const String& l_Text);

// ---------------------------------------------------------------------------------------------
// Trimming, case and choices
// ---------------------------------------------------------------------------------------------

bool SameTextTrim(const String& l_A, const String& l_B);
// Cut before the first NUL, then trimmed.
String TrimAtNull(const String& l_Text);
String UpperTrim(const String& l_Text);
// False when UpperTrim(l_Text) is empty; else true when each of its characters is in l_Allowed.
bool ConsistsOfChars(const String& l_Allowed, const String& l_Text);
String IfEmpty(const String& l_Text, const String& l_Default);
String IfThenText(bool l_Condition, const String& l_WhenTrue, const String& l_WhenFalse);

// ---------------------------------------------------------------------------------------------
// Boolean words
// ---------------------------------------------------------------------------------------------

// "J", "JA", "1", "X", "Y", "YES", "TRUE" in any ASCII case, not trimmed.
bool StrIsTrue(const String& l_Text);
// UpperTrim of the text is a yes or no word ("WAHR", "FALSCH", "NEIN", ... included, not "X").
bool IsBoolStr(const String& l_Text);
// A yes or no word as IsBoolStr takes it: true with its value in l_Value, false for other texts.
bool ReadBoolWord(const String& l_Text, bool& l_Value);
String BoolToJN(bool l_Value);
String BoolToDigit(bool l_Value);
int BoolToInt(bool l_Value);

// ---------------------------------------------------------------------------------------------
// Escapes and text modes
// ---------------------------------------------------------------------------------------------

// The text made safe for HTML element content and attribute values: & < > " ' become entities.
// Every value that code fills into a page goes through it.
String HtmlEscape(const String& l_Text);

// "#" -> "#24", then NUL -> "#00", CR -> "#0D", LF -> "#0A".
String EscapeHex(const String& l_Text);
// The reverse of EscapeHex.
String UnescapeHex(const String& l_Text);
// Mode 20 expands "[CR]", "[LF]", "[CRLF]", "[TAB]"; 21 writes CR LF as "[CRLF]"; 22 decodes one
// line of "=XY" escapes; any other mode returns the text.
String ConvertTextMode(const String& l_Text, int l_Mode);
// "=XY" to the character of code 0xXY; a text of another length than three gives " ".
String DecodeEqualsHex(const String& l_Text);

// A score from 0 to 100 of how alike two texts are.
int StrSimilarity(const String& l_A, const String& l_B);

// ---------------------------------------------------------------------------------------------
// Text files (written as UTF-8 without BOM, lines ended by CR LF)
// ---------------------------------------------------------------------------------------------

// The lines of the file joined by CR LF with a final CR LF; "" when the file is missing, is a
// folder or cannot be read. Reads a UTF-8 or UTF-16 BOM, else UTF-8, else Latin-1.
String LoadTextFile(const String& l_FileName);
// Splits the text at CR LF, CR or LF and writes each line followed by CR LF; false on failure.
bool SaveTextFile(const String& l_Text, const String& l_FileName);
// One line per item, each followed by CR LF; false on failure.
bool SaveStringsToFile(const TStringList& l_Lines, const String& l_FileName);

// =============================================================================================
// Number, date and size formats
// =============================================================================================

// The regional settings used for texts meant for people. Format letters (any case): d dd, m mm,
// yy yyyy, h hh, n nn (minutes), s ss, z zzz; "/" stands for DateSeparator and ":" for
// TimeSeparator; text in single or double quotes and every other character is literal.
struct FormatSettings {
  char16_t DecimalSeparator = u',';
  char16_t ThousandSeparator = u'.';
  char16_t DateSeparator = u'.';
  char16_t TimeSeparator = u':';
  String ShortDateFormat = u"dd.mm.yyyy";
  String LongTimeFormat = u"hh:nn:ss";
};

// The current settings (German defaults). The reference stays valid for the whole run, also
// after a later SetFormatSettings; read it again to see a change.
const FormatSettings& GetFormatSettings();
// Replaces the settings process-wide (settings load, tests). Safe to call from any thread.
void SetFormatSettings(const FormatSettings& l_Settings);

// Integers and floats
String IntToStrSafe(int64_t l_Value);
// 0 for an empty or invalid text or one outside the 32-bit range.
int32_t StrToIntSafe(const String& l_Text);
int32_t StrToIntDefault(const String& l_Text, int32_t l_Default);
// Optional leading blanks and sign, then decimal digits, or hex digits after "$", "x" or "0x".
bool IsInt64Str(const String& l_Text);
// General form, at most 15 significant digits, in the current format; "" on failure (NaN, Inf).
String FloatToStrSafe(double l_Value);
// The same form with "." as decimal separator.
String FloatToStrDot(double l_Value);
// Every digit the double holds: the shortest text without exponent that reads back as the same
// double, "." as decimal separator; "" for NaN and Inf. For values passed on to be stored.
String FloatToStrExact(double l_Value);
// 0 for "", l_Default for an invalid text.
double StrToFloatSafe(const String& l_Text, double l_Default);
// Reads "." and the current decimal separator; 0 for "", l_Default for an invalid text.
double StrToFloatDot(const String& l_Text, double l_Default);
bool IsFloatStr(const String& l_Text);
// A number other than 0 that is not a whole 64-bit integer text ("12.0" yes, "12", "0.0" no).
bool IsDecimalStr(const String& l_Text);
// Swaps "," and "." towards the current decimal separator.
String ToLocalDecimal(const String& l_Text);
double IntToFloat(int64_t l_Value);
// Right-aligned in l_Width characters with l_Decimals decimals; thousands separators on request.
String FormatFloatWidth(double l_Value, int l_Decimals, int l_Width, bool l_Thousands);
String FormatFloatTextWidth(const String& l_Text, int l_Decimals, int l_Width, bool l_Thousands);
String FormatFloatTrim(double l_Value, int l_Decimals, int l_Width, bool l_Thousands);
// FormatFloatTextWidth without thousands, blanks turned into "0".
String ZeroPadNumber(const String& l_Text, int l_Decimals, int l_Width);

// Dates and times (day numbers, local time unless named UTC)
// Proleptic Gregorian calendar arithmetic: days since 1 January 1970 of a civil date, and back.
int64_t DaysFromCivil(int64_t l_Year, int l_Month, int l_Day);
void CivilFromDays(int64_t l_Days, int64_t& l_Year, int& l_Month, int& l_Day);
int YearOfDate(TDateTime l_Value);
int MonthOfDate(TDateTime l_Value);
int DayOfDate(TDateTime l_Value);
int HourOfTime(TDateTime l_Value);
int MinuteOfTime(TDateTime l_Value);
int SecondOfTime(TDateTime l_Value);
// The integer part of value + 0.00000001.
int32_t DateToDays(TDateTime l_Value);
// The fractional part (time of day).
double TimeFraction(TDateTime l_Value);
// Minutes since midnight, rounded half to even; l_Default when that is 0.
int32_t TimeToMinutes(TDateTime l_Value, int32_t l_Default);
// "hh:nn" (hours may exceed 23), "-" in front of a negative value; 99999999 gives l_Default.
String MinutesToTimeStr(int32_t l_Minutes, const String& l_Default);
int32_t TimeStrToMinutes(const String& l_Text);
bool HasTimeValue(const String& l_Text);
bool IsTimeStr(const String& l_Text);
bool IsDateStr(const String& l_Text);
bool IsDateTimeStr(const String& l_Text);
String DateTimeToStrSafe(TDateTime l_Value, TDateTime l_Fallback);
// "[error]" when the value cannot be written.
String DateToStrSafe(TDateTime l_Value);
String TimeToStrSafe(TDateTime l_Value);
// The time of day read from the text; the current date and time when it does not read.
TDateTime StrToTimeOrNow(const String& l_Text);
// l_Default when the text does not read, the current date and time when l_Default is -1.
TDateTime StrToDateSafe(const String& l_Text, TDateTime l_Default);
TDateTime StrToDateTimeSafe(const String& l_Text, TDateTime l_Default);
// Shifts by the UTC offset in force at the value's moment; values within 0.000001 of 0 unchanged.
TDateTime LocalToUtc(TDateTime l_Value);
TDateTime UtcToLocal(TDateTime l_Value);
// Shift minutes of the day by the current UTC offset; 99999999 unchanged.
int32_t LocalToUtcMinutes(int32_t l_Minutes);
int32_t UtcToLocalMinutes(int32_t l_Minutes);
// The current local date and time as a day number.
TDateTime NowDateTime();

// Sizes: l_Unit "AUTO", "BYTES", "KB", "MB" or anything else for GB (any case).
String FormatByteSize(int64_t l_Bytes, const String& l_Unit);

}  // namespace nebix
