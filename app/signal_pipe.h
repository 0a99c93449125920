// The signals the server answers, carried to the main thread through a pipe: the handler only
// writes the signal's number, and the main loop reads it as a control action. SIGTERM and SIGINT
// close the window (the shut-down order runs), SIGUSR1 saves and SIGUSR2 loads the connection list.
// SIGHUP closes it only when the server runs on a terminal (the terminal hung up); a service keeps
// running and logs it, so a reload or log-rotation signal never stops it. Depends on
// server/control/control_window.h and POSIX signals.
#pragma once

#include "server/control/control_window.h"

namespace nebix {

class TSignalPipe : public TControlInput {
 public:
  // Installs the handlers; one object at a time. l_OnTerminal: SIGHUP closes the window.
  explicit TSignalPipe(bool l_OnTerminal = false);
  // Restore, and closes the pipe.
  ~TSignalPipe() override;
  TSignalPipe(const TSignalPipe&) = delete;
  TSignalPipe& operator=(const TSignalPipe&) = delete;

  // Gives SIGTERM and SIGINT their handlers of before, so a second one during the shut-down ends the
  // program at once; SIGHUP, SIGUSR1 and SIGUSR2 are ignored from then on.
  void Restore();
  // Whether a SIGHUP closed the window (only on a terminal).
  bool HungUp() const { return hung_up_; }

  int InputDescriptor() const override { return read_fd_; }
  TControlAction ReadInput() override;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool installed_ = false;
  const bool on_terminal_;
  bool hung_up_ = false;
};

}  // namespace nebix
