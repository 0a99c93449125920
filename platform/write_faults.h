// The operator log's lines about failed writes of a database (a full disk, the file-size limit, a
// read-only file system): one line per database and cause until a write succeeds again, naming the
// database and the system's text, instead of one line per failed request. Depends on
// platform/operator_log.h and platform/env.h.
#pragma once

#include <string>

#include "platform/operator_log.h"

namespace nebix::platform {

// While an object lives, failed writes of its thread are about one database: the error lines of
// a failed write (SetLastDbeError's "-1005" and the system's error codes) are taken by it instead of
// being logged each time, and Finish logs the cause (the system's text of the failed file write,
// e.g. "No space left on device", else the taken line) once per database and cause until a write
// of that database succeeds again, which it logs. Inside another such object it leaves the work to
// that one.
class TWriteFaultScope {
 public:
  explicit TWriteFaultScope(std::string l_Database);
  ~TWriteFaultScope();
  TWriteFaultScope(const TWriteFaultScope&) = delete;
  TWriteFaultScope& operator=(const TWriteFaultScope&) = delete;

  // The innermost object of this thread, or nullptr.
  static TWriteFaultScope* Current();
  // Takes an error line of a failed write; false when no object of this thread takes it.
  static bool TakeLine(const std::string& l_Line);
  // Logs "l_What: the system's text" for an upload of this thread's database that was not stored
  // because a file write failed, once per database and cause (apart from the database's own writes); false
  // when no write failed (the request was refused for another reason) or no object of this thread names a
  // database.
  static bool NoteFailure(const std::string& l_What);
  // An upload of this thread's database was stored: a logged upload failure has cleared.
  static void NoteUploadStored();
  // l_Wrote: the command changed the database and succeeded.
  void Finish(bool l_Wrote);

 private:
  std::string database_;
  std::string line_;   // the first error line taken
  bool told_ = false;  // NoteFailure logged this request's failure
  TWriteFaultScope* outer_;
};
// Notes a failed write of l_Database outside a request's own writes (the sync after them): logs
// "l_What: the system's text" (or l_Cause when the thread noted no error number) once per database,
// kind ("" for the database's own writes, "Upload" for files of its folder store) and cause, until
// NoteWriteSucceeded with that kind, which logs that it works again.
void NoteWriteFailed(const std::string& l_Database, const std::string& l_What, const std::string& l_Cause,
                     const std::string& l_Kind = std::string());
void NoteWriteSucceeded(const std::string& l_Database, const std::string& l_Kind = std::string());
// Writes of l_Database that succeeded were not made durable (the sync after them failed): logs
// "Sichern auf die Platte fehlgeschlagen: " and the system's text of this thread's noted error
// ("fsync" when none), unless a failure of the database's own writes is logged already (what
// stopped the sync was told, by whichever thread met it).
void NoteSyncFailed(const std::string& l_Database);

}  // namespace nebix::platform
