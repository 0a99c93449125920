// Lines about failed writes of databases (see platform/write_faults.h).
#include "platform/write_faults.h"

#include "platform/env.h"

namespace nebix::platform {
namespace {

thread_local TWriteFaultScope* t_Scope = nullptr;

TFaultLines& Lines() {
  static TFaultLines* lines = new TFaultLines();  // used until the program's very end
  return *lines;
}

std::string Head(const std::string& l_Database) { return "Datenbank " + l_Database + ": "; }

// The kind of the lines about a database's uploads.
constexpr char kUpload[] = "Upload";

}  // namespace

TWriteFaultScope::TWriteFaultScope(std::string l_Database)
    : database_(std::move(l_Database)), outer_(t_Scope) {
  if (outer_ == nullptr) TakeWriteError();  // an error of earlier work is not this database's
  t_Scope = this;
}

TWriteFaultScope::~TWriteFaultScope() { t_Scope = outer_; }

TWriteFaultScope* TWriteFaultScope::Current() { return t_Scope; }

bool TWriteFaultScope::TakeLine(const std::string& l_Line) {
  TWriteFaultScope* scope = t_Scope;
  if (scope == nullptr || scope->database_.empty()) return false;
  while (scope->outer_ != nullptr) scope = scope->outer_;
  if (scope->line_.empty()) scope->line_ = l_Line;
  return true;
}

bool TWriteFaultScope::NoteFailure(const std::string& l_What) {
  TWriteFaultScope* scope = t_Scope;
  if (scope == nullptr) return false;
  while (scope->outer_ != nullptr) scope = scope->outer_;
  if (scope->database_.empty()) return false;
  const int error = TakeWriteError();
  if (error == 0) return false;
  NoteWriteFailed(scope->database_, l_What, SystemErrorText(error), kUpload);
  scope->line_.clear();  // told: Finish adds no line of its own
  scope->told_ = true;
  return true;
}

void TWriteFaultScope::NoteUploadStored() {
  TWriteFaultScope* scope = t_Scope;
  if (scope == nullptr) return;
  while (scope->outer_ != nullptr) scope = scope->outer_;
  if (!scope->database_.empty()) NoteWriteSucceeded(scope->database_, kUpload);
}

void TWriteFaultScope::Finish(bool l_Wrote) {
  if (outer_ != nullptr || database_.empty()) return;
  const int error = TakeWriteError();
  if (told_) {
    told_ = false;
  } else if (error != 0 || !line_.empty()) {
    NoteWriteFailed(database_, "Schreiben fehlgeschlagen", error != 0 ? SystemErrorText(error) : line_);
  } else if (l_Wrote) {
    NoteWriteSucceeded(database_);
  }
  line_.clear();
}

void NoteWriteFailed(const std::string& l_Database, const std::string& l_What, const std::string& l_Cause,
                     const std::string& l_Kind) {
  const int error = TakeWriteError();
  const std::string cause = error != 0 ? SystemErrorText(error) : l_Cause;
  Lines().Failed(l_Database + '\n' + l_Kind, cause, Head(l_Database) + l_What + ": " + cause);
}

void NoteSyncFailed(const std::string& l_Database) {
  const int error = TakeWriteError();
  const std::string cause = error != 0 ? SystemErrorText(error) : std::string("fsync");
  Lines().FailedFirst(l_Database + '\n', cause,
                      Head(l_Database) + "Sichern auf die Platte fehlgeschlagen: " + cause);
}

void NoteWriteSucceeded(const std::string& l_Database, const std::string& l_Kind) {
  // While no fault is logged (nearly always) there is nothing to clear: no line is built.
  if (Lines().Count() == 0) return;
  Lines().Cleared(
      l_Database + '\n' + l_Kind,
      Head(l_Database) + (l_Kind.empty() ? std::string("Schreiben") : l_Kind) + " gelingt wieder.");
}

}  // namespace nebix::platform
