// The operator log's lines about failed writes of a database (a full disk, the file-size limit, a
// read-only file system): a full period of a database is logged with one line when its writes start
// failing (one per kind of write and cause: its own writes, uploads into its folder store) and one
// line when the writes that failed work again, naming the database and the system's text, instead
// of one line per failed request. The periods that are open can be asked for (the administration
// pages show them). Depends on platform/operator_log.h, platform/disk_space.h and platform/env.h.
#pragma once

#include <string>
#include <vector>

#include "platform/operator_log.h"

namespace nebix::platform {

// While an object lives, failed writes of its thread are about one database: the error lines of
// a failed write (SetLastDbeError's "-1005" and the system's error codes) are taken by it instead of
// being logged each time, and Finish logs the cause (the system's text of the failed file write,
// e.g. "No space left on device", else the taken line) once per full period (see NoteWriteFailed).
// Other error lines of its thread name the database (LineOfThread). Inside another such object it
// leaves the work to that one.
class TWriteFaultScope {
 public:
  // l_Path: the database's file or folder, for the free room of its disk.
  explicit TWriteFaultScope(std::string l_Database, std::string l_Path = std::string());
  ~TWriteFaultScope();
  TWriteFaultScope(const TWriteFaultScope&) = delete;
  TWriteFaultScope& operator=(const TWriteFaultScope&) = delete;

  // The innermost object of this thread, or nullptr.
  static TWriteFaultScope* Current();
  // Takes an error line of a failed write; false when no object of this thread takes it.
  static bool TakeLine(const std::string& l_Line);
  // l_Line as the operator log shows it: led by "Datenbank <name>: " when an object of this thread
  // names a database.
  static std::string LineOfThread(const std::string& l_Line);
  // Logs "l_What: the system's text" for an upload of this thread's database that was not stored
  // because a file write failed, once per full period and cause (apart from the database's own
  // writes); false when no write failed (the request was refused for another reason) or no object
  // of this thread names a database.
  static bool NoteFailure(const std::string& l_What);
  // An upload of this thread's database was stored: it may end the database's full period.
  static void NoteUploadStored();
  // l_Wrote: the command changed the database and succeeded.
  void Finish(bool l_Wrote);

 private:
  TWriteFaultScope* Outermost();
  std::string database_;
  std::string path_;
  std::string line_;   // the first error line taken
  bool told_ = false;  // NoteFailure logged this request's failure
  TWriteFaultScope* outer_;
};

// Notes a failed write of l_Database (l_Path: its file or folder): logs "l_What: the system's text"
// (or l_Cause when the thread noted no error number) once per kind ("" for the database's own
// writes, "Upload" for files of its folder store) in the database's full period, which it opens
// when none is open and which lasts until NoteWriteSucceeded ends it.
void NoteWriteFailed(const std::string& l_Database, const std::string& l_Path, const std::string& l_What,
                     const std::string& l_Cause, const std::string& l_Kind = std::string());
// A write of l_Database succeeded and is on disk. It ends the database's full period, with the line
// "Schreiben gelingt wieder.", only when the writes that failed work again: after a failure for
// want of room (ENOSPC), only when the disk of l_Path holds at least 64 KiB more free room than it
// did whenever a write of the period failed (an edit in place, or a small write that fits where a
// failed one gave its room back, ends nothing); after any other failure (a failed sync, an I/O
// error, a read-only file system), since the database takes no write then until it recovered, the
// first write that succeeds.
void NoteWriteSucceeded(const std::string& l_Database, const std::string& l_Path);
// Writes of l_Database that succeeded were not made durable (the sync after them failed): logs
// "Sichern auf die Platte fehlgeschlagen: " and the system's text of this thread's noted error
// (that of EIO when none), unless a failure of the database's writes is logged already in this full
// period.
void NoteSyncFailed(const std::string& l_Database, const std::string& l_Path);

// A database whose writes fail now (its full period is open), by its name in the log, with the
// system's text of the first cause logged.
struct TFailingDatabase {
  std::string Database;
  std::string Cause;
};
std::vector<TFailingDatabase> FailingDatabases();

}  // namespace nebix::platform
