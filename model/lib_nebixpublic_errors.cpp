// The error routine of the shared model and the generator of new object ids. The error routine
// hands its message to the platform's operator log, which never blocks the calling request thread.
// Depends on foundation/lib_base.h and platform/ (operator log, Env clock and random source).
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>

#include "model/lib_nebixpublic.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "platform/write_faults.h"

namespace nebix {

namespace {

// Read back by nothing in the system; kept for diagnostics.
std::atomic<int32_t> g_LastDbeError{0};

// 64 bits so that ids stay unique however long the run lasts; the text form is the same as a
// 32-bit counter's for the first 2^31 ids.
std::atomic<int64_t> g_ObjectIdCounter{0};

// The first part of every object id: a non-negative number fixed for the run. There is no window
// handle to hash on this platform, so a random number stands in; it also keeps two servers that
// start in the same millisecond and write into one shared database apart.
String MakeRunNumber() {
  uint32_t l_Random = 0;
  if (!platform::Env::Default()->RandomBytes(&l_Random, sizeof(l_Random))) l_Random = 0;
  return Utf8ToString(std::to_string(l_Random & 0x7FFFFFFFu));
}

// Day number counted from 1 January of year 1 (day 1), "." and the milliseconds since local
// midnight, both of the moment the first id of the run is made.
String MakeRunPrefix() {
  const int64_t l_Nanos = platform::Env::Default()->WallClockNanos();
  const std::time_t l_Seconds = static_cast<std::time_t>(l_Nanos / 1000000000);
  std::tm l_Local{};
  if (localtime_r(&l_Seconds, &l_Local) == nullptr) return u"1.0";
  using namespace std::chrono;
  const year_month_day l_Day{year{l_Local.tm_year + 1900}, month{static_cast<unsigned>(l_Local.tm_mon + 1)},
                             day{static_cast<unsigned>(l_Local.tm_mday)}};
  const year_month_day l_First{year{1}, January, day{1}};
  const int64_t l_Days = (sys_days{l_Day} - sys_days{l_First}).count() + 1;
  const int64_t l_Millis =
      (static_cast<int64_t>(l_Local.tm_hour) * 3600 + l_Local.tm_min * 60 + l_Local.tm_sec) * 1000 +
      (l_Nanos % 1000000000) / 1000000;
  return Utf8ToString(std::to_string(l_Days) + "." + std::to_string(l_Millis));
}

}  // namespace

const char* DbeErrorWords(int32_t l_Code) {
  switch (l_Code) {
    case kErrTableExists:
      return "eine Tabelle dieses Namens gibt es schon";
    case kErrTableCreateFailed:
      return "die Tabelle ließ sich nicht anlegen";
    case kErrNoTypeTable:
      return "keine Tabelle dieses Namens für ein neues Objekt";
    case kErrNotInEditMode:
      return "das Objekt ist nicht im Bearbeitungsmodus";
    case kErrWriteFailed:
      return "eine Systemzeile oder ein Objekt ließ sich nicht schreiben";
    case kErrFileNotFound:
      return "die zu speichernde Datei gibt es nicht";
    case kErrFileStoreFailed:
      return "die Datei oder die Kopie der Datenbank ließ sich nicht anlegen";
    case kErrFileCopyFailed:
      return "der Inhalt einer Datei ließ sich nicht kopieren";
    case kErrNoTable:
      return "keine Tabelle dieses Namens";
    case kErrNoField:
      return "kein Feld dieses Namens";
    case kErrEditRefused:
      return "eine Systemzeile oder ein Objekt ließ sich nicht bearbeiten";
    case kErrWhereSyntax:
      return "eine Where-Klausel ist nicht lesbar";
    case kErrWhereNotReducible:
      return "eine Where-Klausel ergibt keinen Wahrheitswert";
    case kErrFieldExists:
      return "ein Feld dieses Namens gibt es schon";
    case kErrDeleteFailed:
      return "das Löschen schlug fehl";
    case kErrFieldPosition:
      return "die Feldposition liegt außerhalb der Tabelle";
    case kErrNoTableDef:
      return "keine Tabellendefinition dieses Namens";
    case kErrInvalidName:
      return "ein Name enthält ein unzulässiges Zeichen";
    case kErrNewTableExists:
      return "eine Tabelle des neuen Namens gibt es schon";
    case kErrTableDefRowMissing:
      return "die Definitionszeile der Tabelle fehlt";
    case kErrTableRowsDelete:
      return "die Zeilen der Tabelle ließen sich nicht löschen";
    case kErrRelationAddEdit:
      return "eine Relation ließ sich nicht anlegen";
    case kErrRelationDelEdit:
      return "ein Objekt der Relation ließ sich nicht bearbeiten";
    case kErrRemoteOpen:
      return "die Datenbank auf dem anderen Server öffnet nicht";
    case kErrCreateDatabase:
      return "die Datenbank ließ sich nicht anlegen";
    case kErrParameterWrite:
      return "ein Parameter ließ sich nicht schreiben";
    case kErrFolderTables:
      return "die Ordnertabellen ließen sich nicht lesen";
    case kErrRelationRead:
      return "ein Relationsfeld oder die nächste Nummer ließ sich nicht lesen";
    case kErrFileIsLink:
      return "die gespeicherte Datei ist nur ein Verweis";
    case kErrTargetCreate:
      return "die Zieldatei ließ sich nicht anlegen";
    case kErrTargetExists:
      return "die Zieldatei oder Datenbank gibt es schon";
    case kErrAdminHolds:
      return "ein Administrator hält die Datenbank";
    case kErrUsersHold:
      return "andere Benutzer haben die Datenbank geöffnet";
    case kErrDatabaseInUse:
      return "die Datenbankdatei ist in Gebrauch oder schon da";
    case kErrSqlFailed:
      return "eine SQL-Anweisung schlug fehl";
    case kErrUnexpected:
      return "unerwarteter Fehler beim Öffnen, Leeren einer Tabelle, Wiederherstellen oder Durchsuchen";
    case kErrNoConnection:
      return "der Befehl nennt keine offene Verbindung";
    case kErrDatabaseNotOpen:
      return "die Datenbank öffnet nicht";
    case kErrAttachFailed:
      return "eine Datei ließ sich nicht an eine Zeile hängen";
    default:
      return "";
  }
}

bool SetLastDbeError(int32_t l_Code, const String& l_Text) {
  if (l_Code == 0) return false;
  g_LastDbeError.store(l_Code, std::memory_order_relaxed);
  try {
    // What failed in words, then what it concerns (a table's or field's name).
    std::string line = "Fehler: " + std::to_string(l_Code) + ":";
    const std::string words = DbeErrorWords(l_Code);
    if (!words.empty()) line += " " + words;
    if (!l_Text.empty()) line += (words.empty() ? " " : ": ") + StringToUtf8(l_Text);
    // A failed write inside a request on a database is logged once per database and cause.
    if ((l_Code == kErrWriteFailed || l_Code > 0) && platform::TWriteFaultScope::TakeLine(line)) return true;
    // Inside a request on a database, the line names it.
    platform::OperatorMessage(platform::TWriteFaultScope::LineOfThread(line));
  } catch (...) {
    // Out of memory while building the message: the code is kept, the notice is lost.
  }
  return true;
}

bool SetLastDbeErrorCode(int32_t l_Code) { return SetLastDbeError(l_Code, String()); }

namespace {
thread_local int32_t t_DbeLimit = 0;
}  // namespace

void NoteDbeLimit(int32_t l_Code) {
  g_LastDbeError.store(l_Code, std::memory_order_relaxed);
  t_DbeLimit = l_Code;
}

int32_t TakeDbeLimit() { return std::exchange(t_DbeLimit, 0); }

int32_t LastDbeError() { return g_LastDbeError.load(std::memory_order_relaxed); }

String NewObjectID() {
  try {
    // Function-local statics are formed once, safely under concurrent first calls.
    static const String l_RunNumber = MakeRunNumber();
    static const String l_RunPrefix = MakeRunPrefix();
    const int64_t l_Count = g_ObjectIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    String l_Id;
    l_Id.reserve(l_RunNumber.size() + l_RunPrefix.size() + 24);
    l_Id += l_RunNumber;
    l_Id += u'-';
    l_Id += l_RunPrefix;
    l_Id += u'-';
    l_Id += Utf8ToString(std::to_string(l_Count));
    return l_Id;
  } catch (...) {
    return String();
  }
}

}  // namespace nebix
