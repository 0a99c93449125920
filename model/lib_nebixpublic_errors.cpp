// The error routine of the shared model and the generator of new object ids. The error routine
// hands its message to the platform's operator log, which never blocks the calling request thread.
// Depends on foundation/lib_base.h and platform/ (operator log, Env clock and random source).
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include "model/lib_nebixpublic.h"
#include "platform/env.h"
#include "platform/operator_log.h"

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

bool SetLastDbeError(int32_t l_Code, const String& l_Text) {
  if (l_Code == 0) return false;
  g_LastDbeError.store(l_Code, std::memory_order_relaxed);
  try {
    platform::OperatorMessage("Fehler: " + std::to_string(l_Code) + ":" + StringToUtf8(l_Text));
  } catch (...) {
    // Out of memory while building the message: the code is kept, the notice is lost.
  }
  return true;
}

bool SetLastDbeErrorCode(int32_t l_Code) { return SetLastDbeError(l_Code, String()); }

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
