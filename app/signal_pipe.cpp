// Signal handlers of the server that write into a self-pipe; the main thread turns what it reads
// into control actions (see signal_pipe.h). Depends on POSIX and platform/operator_log.h.
#include "app/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/operator_log.h"

namespace nebix {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
volatile sig_atomic_t g_write_fd = -1;

// Async-signal-safe: one write, errno kept for the interrupted code.
void OnSignal(int l_Signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(l_Signal);
  if (g_write_fd >= 0) [[maybe_unused]]
    ssize_t n = ::write(g_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

TSignalPipe::TSignalPipe(bool l_OnTerminal) : on_terminal_(l_OnTerminal) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    platform::OperatorMessage("Signale können nicht empfangen werden (pipe2 fehlgeschlagen).");
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_write_fd = write_fd_;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  installed_ = true;
}

TSignalPipe::~TSignalPipe() {
  Restore();
  g_write_fd = -1;
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void TSignalPipe::Restore() {
  if (!installed_) return;
  installed_ = false;
  // The default action of SIGHUP, SIGUSR1 and SIGUSR2 ends the process: during the shut-down that
  // would cut the end short and drop the answers still owed, so they stay ignored until the program
  // exits.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    const bool ends = kSignals[i] == SIGTERM || kSignals[i] == SIGINT;
    ::sigaction(kSignals[i], ends ? &g_previous[i] : &ignore, nullptr);
  }
}

TControlAction TSignalPipe::ReadInput() {
  if (read_fd_ < 0) return TControlAction::None;
  unsigned char byte = 0;
  if (::read(read_fd_, &byte, 1) != 1) return TControlAction::None;
  switch (byte) {
    case SIGTERM:
      platform::OperatorMessage("SIGTERM: Server wird beendet.");
      return TControlAction::Close;
    case SIGINT:
      platform::OperatorMessage("SIGINT: Server wird beendet.");
      return TControlAction::Close;
    case SIGHUP:
      if (on_terminal_) {
        platform::OperatorMessage("SIGHUP: das Terminal ist geschlossen; Server wird beendet.");
        hung_up_ = true;
        return TControlAction::Close;
      }
      // The log goes to stderr (the journal of a service), so there is nothing to reopen.
      platform::OperatorMessage("SIGHUP: ohne Wirkung; der Server läuft weiter (beenden mit SIGTERM).");
      return TControlAction::None;
    case SIGUSR1:
      platform::OperatorMessage("SIGUSR1: Verbindungen sichern.");
      return TControlAction::SaveConnections;
    case SIGUSR2:
      platform::OperatorMessage("SIGUSR2: Vorhergehende Verbindungen laden.");
      return TControlAction::LoadConnections;
    default:
      return TControlAction::None;
  }
}

}  // namespace nebix
