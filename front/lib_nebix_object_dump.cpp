// The front record's work beyond forwarding: copying a record into another database (through the
// engine for the same kind, else field by field through the dump form "[type]value"), the text
// and dump texts of a whole record, the UTC timestamp texts "YYYY-MM-DD hh:mm:ss" and the field
// history kept in the text field "ObjectHistory". It works only through the wrapper's own
// forwarding operations, so it serves every engine kind alike.
// Depends on front/lib_nebix.h, foundation/ (texts, numbers, dates, debug log).
#include <cmath>
#include <cstdint>

#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"

namespace nebix::front {

namespace {

// Every line that AsText, GetDumpText and JoinLines write ends with this pair.
const String kCrLf = u"\r\n";
// Passed as l_IntTime to the three-argument SetTimestamp, this value skips the UTC shift and
// writes no time text.
constexpr int32_t kNoTime = 99999999;

// The last line also gets CR LF, so non-empty text always ends with it; an empty list gives empty
// text.
String JoinLines(const TStringList& l_Lines) {
  String text;
  for (const String& line : l_Lines) text += line + kCrLf;
  return text;
}

// Days since 30 December 1899 of a civil date; false when the date does not exist.
bool EncodeDate(int l_Year, int l_Month, int l_Day, double& l_Days) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Year 1900 gets a 28-day February because it divides by 100 but not by 400; year 2000 gets 29
  // days.
  if (l_Year < 1 || l_Year > 9999 || l_Month < 1 || l_Month > 12 || l_Day < 1) return false;
  const bool leap = (l_Year % 4 == 0 && l_Year % 100 != 0) || l_Year % 400 == 0;
  const int last = kDays[l_Month - 1] + (l_Month == 2 && leap ? 1 : 0);
  if (l_Day > last) return false;
  // 1899-12-30 is day 0.
  const int64_t unixDays = DaysFromCivil(l_Year, l_Month, l_Day);
  // The offset 25569 shifts DaysFromCivil's count to the day-0 origin named above. DecodeDateTime
  // subtracts the same offset to go back.
  l_Days = static_cast<double>(unixDays + 25569);
  return true;
}

struct DateParts {
  int64_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

// The date of the whole days and the time of the day fraction (milliseconds rounded, then
// dropped); a negative value keeps its date part and takes the fraction's size as the time.
DateParts DecodeDateTime(double l_Value) {
  DateParts parts;
  // std::trunc cuts toward zero. For -1.25 the days are -1 and the fraction 0.25 gives 06:00:00.
  int64_t days = static_cast<int64_t>(std::trunc(l_Value));
  int64_t ms = std::llround(std::fabs(l_Value - static_cast<double>(days)) * 86400000.0);
  // Rounding can reach a full day. For 2.9999999999 the milliseconds round to 86400000, so the
  // days become 3 and the time 00:00:00. Hours therefore stay within 0 to 23.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += l_Value < 0 ? -1 : 1;
  }
  int month = 0, day = 0;
  CivilFromDays(days - 25569, parts.Year, month, day);
  parts.Month = month;
  parts.Day = day;
  parts.Hour = ms / 3600000;
  parts.Minute = ms / 60000 % 60;
  parts.Second = ms / 1000 % 60;
  return parts;
}

String Pad(int64_t l_Value, size_t l_Width) {
  // The absolute value is padded and the sign goes in front, so -5 at width 2 gives "-05". Wider
  // values are never cut, so 12345 at width 4 stays "12345".
  String digits = Utf8ToString(std::to_string(l_Value < 0 ? -l_Value : l_Value));
  if (digits.size() < l_Width) digits.insert(0, l_Width - digits.size(), u'0');
  return l_Value < 0 ? u"-" + digits : digits;
}

String DateText(const DateParts& l_Parts) {
  return Pad(l_Parts.Year, 4) + u"-" + Pad(l_Parts.Month, 2) + u"-" + Pad(l_Parts.Day, 2);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clone and dumps

String TdbeObject::Clone(TDatabaseEngine* l_dbe, bool l_SaveID) {
  // The same kind copies through the target engine itself. A different kind copies through the
  // dump form. Both return the id the target assigns, or empty text.
  if (!inner_ || l_dbe == nullptr || l_dbe->Engine() == nullptr) return String();
  if (l_dbe->dbtype == dbType) return inner_->Clone(l_dbe->Engine(), l_SaveID);
  return CloneThroughDump(l_dbe, l_SaveID);
}

// Only the fields of this record's definition are copied, each read in dump form and written by
// the new record's SetDumpField. The id is kept only with l_SaveID. The answer is the new record's
// Update result, and the new wrapper is destroyed on return.
String TdbeObject::CloneThroughDump(TDatabaseEngine* l_dbe, bool l_SaveID) {
  const TdbeTableDef* def = GetTableDef();
  if (!inner_ || def == nullptr || l_dbe == nullptr) return String();
  std::unique_ptr<TdbeObject> copy = l_dbe->CreateObject(def->TypeName);
  if (!copy) return String();
  for (const TdbeTableField& field : def->Fields) {
    copy->SetDumpField(field.Name, inner_->GetDumpField(field.Name, String()));
  }
  if (l_SaveID) copy->SetObjectID(GetObjectID());
  return copy->Update();
}

bool TdbeObject::SetDumpField(const String& l_FieldName, const String& l_Value) {
  // Tags 4 and 55 are both written as text. A value with any other prefix, or an empty value,
  // changes nothing and gives false.
  static const int32_t kTags[] = {2, 3, 4, 5, 6, 7, 8, 55};
  // The whole value, tag included, is unescaped before matching.
  const String value = UnescapeHex(l_Value);
  for (int32_t tag : kTags) {
    const String prefix = u"[" + Utf8ToString(std::to_string(tag)) + u"]";
    if (value.compare(0, prefix.size(), prefix) != 0) continue;
    // Only the tag's own bracket is cut, so "[4]a]b" writes "a]b".
    const String text = value.substr(value.find(u']') + 1);
    switch (tag) {
      case 2:
        return SetInt(l_FieldName, StrToIntSafe(text));
      case 3:
        // Floats, times, dates and date-times arrive as serial numbers parsed by StrToFloatDot
        // with default 0, for example "[7]45000.5".
        return SetFloat(l_FieldName, StrToFloatDot(text, 0));
      case 5:
        return SetTime(l_FieldName, StrToFloatDot(text, 0));
      case 6:
        return SetDate(l_FieldName, StrToFloatDot(text, 0));
      case 7:
        return SetDateTime(l_FieldName, StrToFloatDot(text, 0));
      case 8:
        return SetBool(l_FieldName, StrIsTrue(UpperCase(text)));
      default:  // 4 and 55
        return SetText(l_FieldName, text);
    }
  }
  return false;
}

String TdbeObject::AsText(bool l_ExportObjectID, bool l_OnlyFilledFields) const {
  String text;
  if (l_ExportObjectID) text += u"ObjectID=" + EscapeHex(GetObjectID()) + kCrLf;
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr) return text;
  for (const TdbeTableField& field : def->Fields) {
    const String value = GetText(field.Name, String());
    if (l_OnlyFilledFields && value.empty()) continue;
    text += field.Name + u"=" + EscapeHex(value) + kCrLf;
  }
  return text;
}

String TdbeObject::GetDumpText(bool l_OnlyFilledFields) const {
  String text;
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr) return text;
  for (const TdbeTableField& field : def->Fields) {
    if (l_OnlyFilledFields && GetText(field.Name, String()).empty()) continue;
    text += field.Name + u"=" + GetDumpField(field.Name, String()) + kCrLf;
  }
  return text;
}

// Field names match case-insensitively against the text before the first '='; the first matching
// line wins. A line without '=' counts as a name with an empty value. A field with no line gets an
// empty value, which SetDumpField ignores, so missing fields stay unchanged. The result is true
// even if every setter fails.
bool TdbeObject::SetDumpText(const String& l_Data) {
  const TStringList lines = SplitLines(l_Data);
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr) return true;
  // Copy the names: a setter may make the engine reload its definitions.
  std::vector<String> names;
  for (const TdbeTableField& field : def->Fields) names.push_back(field.Name);
  for (const String& name : names) {
    const String key = UpperCase(name);
    String value;
    for (const String& line : lines) {
      const size_t eq = line.find(u'=');
      const String lineName = eq == String::npos ? line : line.substr(0, eq);
      if (UpperCase(lineName) != key) continue;
      value = eq == String::npos ? String() : line.substr(eq + 1);
      break;
    }
    SetDumpField(name, value);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Timestamps

TdbeTimestamp TdbeObject::GetTimestamp(const String& l_FeldName) const {
  TdbeTimestamp ts;
  const String text = GetText(l_FeldName, String());
  ts.Utc = text;
  // "0000-00-00" counts as no date, and 16 characters are needed to reach the minutes.
  ts.HasDate = text.size() >= 10 && text.compare(0, 10, u"0000-00-00") != 0;
  ts.HasTime = text.size() >= 16;

  double d = 0;
  if (ts.HasDate) {
    // Positions count from 1, matching "YYYY-MM-DD". A date that does not exist leaves d at 0
    // while HasDate stays true.
    if (!EncodeDate(StrToIntSafe(SubStr(text, 1, 4)), StrToIntSafe(SubStr(text, 6, 2)),
                    StrToIntSafe(SubStr(text, 9, 2)), d))
      d = 0;
  }
  double t = 0;
  if (ts.HasTime) {
    // Seconds are read only when the text is exactly 19 characters long; "YYYY-MM-DD hh:mm" gives
    // 0 seconds.
    int32_t seconds = text.size() == 19 ? StrToIntSafe(SubStr(text, 18, 2)) : 0;
    if (seconds < 0) seconds = 0;
    const int32_t hour = StrToIntSafe(SubStr(text, 12, 2));
    const int32_t minute = StrToIntSafe(SubStr(text, 15, 2));
    // An out-of-range hour, minute or second leaves the time at 0 but keeps HasTime.
    if (hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && seconds < 60)
      t = (hour * 3600.0 + minute * 60.0 + seconds) / 86400.0;
  }
  // Only texts with a time are shifted from UTC to local. A date alone keeps the same value in
  // both fields.
  if (ts.HasTime) {
    ts.DateTimeUtc = d + t;
    ts.DateTime = UtcToLocal(ts.DateTimeUtc);
  } else {
    ts.DateTimeUtc = d;
    ts.DateTime = d;
  }
  if (ts.HasDate) {
    ts.Date = DateToDays(ts.DateTime);
    ts.ToString = DateToStrSafe(ts.DateTime);
  }
  if (ts.HasTime) {
    ts.Time = TimeFraction(ts.DateTime);
    ts.IntTime = TimeToMinutes(ts.Time, -1);
    if (!ts.ToString.empty()) ts.ToString += u" ";
    ts.ToString += TimeToStrSafe(ts.DateTime);
  }
  ts.IsValid = ts.HasDate || ts.HasTime;
  return ts;
}

bool TdbeObject::SetTimestamp(const String& l_Fieldname, TDateTime l_Value) {
  double value = l_Value;
  // Only values above 1e-6 are shifted to UTC. A magnitude of 1e-7 or less then writes empty text,
  // which clears the field.
  if (value > 1e-6) value = LocalToUtc(value);
  String text;
  if (std::fabs(value) > 1e-7) {
    const DateParts parts = DecodeDateTime(value);
    text = DateText(parts) + u" " + Pad(parts.Hour, 2) + u":" + Pad(parts.Minute, 2) + u":" +
           Pad(parts.Second, 2);
  }
  return SetText(l_Fieldname, text);
}

bool TdbeObject::SetTimestamp(const String& l_Fieldname, int32_t l_Date) {
  // A date alone is written as "YYYY-MM-DD" with no UTC shift; 0 or less clears the field.
  const String text = l_Date <= 0 ? String() : DateText(DecodeDateTime(l_Date));
  return SetText(l_Fieldname, text);
}

bool TdbeObject::SetTimestamp(const String& l_Fieldname, int32_t l_Date, int32_t l_IntTime) {
  int64_t date = l_Date;
  int64_t minutes = l_IntTime;
  if (l_IntTime != kNoTime) {
    minutes = LocalToUtcMinutes(l_IntTime);
    // The minutes are brought into 0 to 1439 and the date carries. If LocalToUtcMinutes gives -90,
    // the time becomes 1350 and the date drops by one.
    while (minutes < 0) {
      minutes += 1440;
      --date;
    }
    while (minutes >= 1440) {
      minutes -= 1440;
      ++date;
    }
  }
  // A negative date, also after the carry, writes "0000-00-00", which GetTimestamp reads as no
  // date. With kNoTime, only the date part and its trailing space go in.
  const String datePart =
      date < 0 ? String(u"0000-00-00 ") : DateText(DecodeDateTime(static_cast<double>(date))) + u" ";
  const String timePart =
      l_IntTime == kNoTime ? String() : MinutesToTimeStr(static_cast<int32_t>(minutes), String());
  return SetText(l_Fieldname, TrimAtNull(datePart + timePart));
}

// ---------------------------------------------------------------------------------------------
// Field history

bool TdbeObject::AddFieldHistory(const String& l_FieldName, const String& l_FieldAge) {
  const TdbeTableDef* def = GetTableDef();
  // Without an "ObjectHistory" field in the definition nothing is written and the answer is false.
  if (def == nullptr || !def->Exists(u"ObjectHistory")) return false;
  DebugLog(u"Object.AddFieldHistory", l_FieldName + u"|" + l_FieldAge, 0);

  String history = GetText(u"!ObjectHistory", String());
  if (history.empty()) history = GetText(u"ObjectHistory", String());
  TStringList lines = SplitLines(history);

  // Each line reads "age=|NAME|NAME|", and a new name is appended in upper case followed by a bar.
  const String entry = UpperCase(l_FieldName) + u"|";
  bool found = false;
  for (String& line : lines) {
    const size_t eq = line.find(u'=');
    const String age = eq == String::npos ? line : line.substr(0, eq);
    // The age matches only when it equals l_FieldAge exactly, and only the first matching line is
    // considered.
    if (age != l_FieldAge) continue;
    found = true;
    // The name is appended only when PosText gives 0 for "|name|". For example, "5=|PRICE|" with
    // field Stock and age 5 becomes "5=|PRICE|STOCK|", while age 6 adds the line "6=|STOCK|".
    if (PosText(u"|" + l_FieldName + u"|", line) == 0) {
      DebugLog(u"Object.AddFieldHistory", u"Feldname an vorhandenen History-Eintrag anhängen", 0);
      line += entry;
    }
    break;
  }
  if (!found) {
    DebugLog(u"Object.AddFieldHistory", u"Feld an History anhängen", 0);
    lines.push_back(l_FieldAge + u"=|" + entry);
  }
  // The history is always written back, and SetText's result does not change the true answer.
  SetText(u"ObjectHistory", JoinLines(lines));
  return true;
}

}  // namespace nebix::front
