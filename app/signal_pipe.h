// The signals the server answers, carried to the main thread through a pipe: the handler only
// writes the signal's number, and the main loop reads it as a control action. SIGTERM, SIGINT and
// SIGHUP close the window (the shut-down order runs), SIGUSR1 saves and SIGUSR2 loads the connection
// list. Depends on server/control/control_window.h and POSIX signals.
#pragma once

#include "server/control/control_window.h"

namespace nebix {

class TSignalPipe : public TControlInput {
 public:
  // Installs the handlers; one object at a time.
  TSignalPipe();
  // Restore, and closes the pipe.
  ~TSignalPipe() override;
  TSignalPipe(const TSignalPipe&) = delete;
  TSignalPipe& operator=(const TSignalPipe&) = delete;

  // Gives SIGTERM, SIGINT and SIGHUP their handlers of before, so a second one during the shut-down
  // ends the program at once; SIGUSR1 and SIGUSR2 are ignored from then on.
  void Restore();

  int InputDescriptor() const override { return read_fd_; }
  TControlAction ReadInput() override;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool installed_ = false;
};

}  // namespace nebix
