// velmora-server: the program's start and end. Reads only --help and --version; everything else
// comes from the settings file in the root folder. Starts the control window
// (server/control/control_window.h) with the terminal view when stdin and stdout are terminals, else the
// headless view, and answers signals through the signal pipe. Depends on server/, app/ views,
// foundation/lib_os.h, platform/operator_log.h.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "app/headless_view.h"
#include "app/signal_pipe.h"
#include "app/terminal_view.h"
#include "build_version.h"
#include "foundation/lib_base.h"
#include "foundation/lib_os.h"
#include "platform/open_files.h"
#include "platform/operator_log.h"
#include "server/control/control_window.h"
#include "server/control/server_parts.h"
#include "server/pages/http_listener.h"

namespace {

constexpr const char* kUsage =
    "usage: velmora-server [--help] [--version]\n"
    "Starts the Velmora database server in the foreground.\n"
    "The root folder is the common application-data folder plus \"Velmora Server\";\n"
    "set VELMORA_COMMON_APPDATA to choose another common application-data folder.\n"
    "On a terminal: S saves the connection list, L loads the previous one, A opens the\n"
    "administration pages, Q ends the server. Without a terminal: SIGTERM or SIGINT end it,\n"
    "SIGUSR1 saves and SIGUSR2 loads the connection list, SIGHUP is logged and changes nothing\n"
    "(on a terminal it ends the server with status 129).\n";

// After a burst of large replies the pools keep what was freed, spread between blocks still in
// use, where trimming at a pool's top never reaches it. Once a second, when more than the trim
// threshold lies free in the pools, it goes back to the system.
class TMemoryGiveBack {
 public:
  TMemoryGiveBack() : thread_([this] { Run(); }) {}
  ~TMemoryGiveBack() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  static constexpr size_t kFreeBytes = 64 << 20;

  void Run() {
    // A trim gives back the pages inside free blocks, but the blocks stay free and counted: trim
    // again only once that much more has come free since.
    size_t trimmed_at = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      const size_t free_bytes = mallinfo2().fordblks;
      if (free_bytes < trimmed_at) trimmed_at = free_bytes;
      if (free_bytes > trimmed_at + kFreeBytes) {
        malloc_trim(0);
        trimmed_at = free_bytes;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Every connection takes a file, and databases, journals, uploads and reply spools take more: with
// fewer, the connections kept for the server's own machine are never reached. Files beside the
// connections that the server keeps room for.
constexpr uint64_t kFilesBesideConnections = 1024;

void RaiseOpenFileLimit() {
  nebix::platform::TOpenFileLimit limit;
  if (!nebix::platform::RaiseOpenFileLimit(&limit)) return;
  const uint64_t connections = static_cast<uint64_t>(nebix::THttpLimits().MaxConnections);
  const uint64_t needed = connections + kFilesBesideConnections;
  if (limit.Soft > limit.Before) {
    nebix::platform::OperatorMessage("Offene Dateien: Grenze von " + std::to_string(limit.Before) + " auf " +
                                     std::to_string(limit.Soft) + " angehoben.");
  }
  if (limit.Soft < needed) {
    nebix::platform::OperatorMessage(
        "Offene Dateien: höchstens " + std::to_string(limit.Soft) + " (harte Grenze " +
        std::to_string(limit.Hard) + "); " + std::to_string(connections) +
        " Verbindungen (MaxConnections) brauchen " + std::to_string(needed) +
        ". Die Verbindungen für diesen Rechner sind erst frei, wenn die Grenze " +
        "(LimitNOFILE der Unit, ulimit -n) höher ist.");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Request threads come and go with the load; glibc's default of one allocation pool per thread
  // (up to eight per core) keeps the memory of every busy moment. Two pools hold the same load in a
  // fraction of it, and the environment's MALLOC_ARENA_MAX still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // A request's XML pages (32 KB each) at a pool's top would otherwise give memory back to the
  // system and take it again every few requests, each time with a flush on every core. Setting
  // this ends glibc's own raising of the bounds below as large blocks come and go, so they are set
  // as it would raise them: without, every reply buffer of more than 128 KB would be mapped and
  // unmapped afresh, page by page.
  if (std::getenv("MALLOC_TOP_PAD_") == nullptr) {
    mallopt(M_TOP_PAD, 4 << 20);
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 32 << 20);
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) mallopt(M_TRIM_THRESHOLD, 64 << 20);
  }
  nebix::SetControlBuildText(nebix::Utf8ToString(VELMORA_BUILD_VERSION));
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("velmora-server %s\n", nebix::StringToUtf8(nebix::ControlVersionLine()).c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "velmora-server: unknown argument %s (see --help)\n", argv[i]);
    return 2;
  }

  // A file that reaches the file-size limit then fails its write (EFBIG), which is answered and
  // logged like a full disk, rather than ending the program.
  ::signal(SIGXFSZ, SIG_IGN);
  RaiseOpenFileLimit();

  nebix::InitBaseUnit();
  nebix::InitOsUnit();
  int exit_code = 0;
  {
    TMemoryGiveBack give_back;
    nebix::TServerParts parts;
    nebix::TControlSystem system;
    nebix::TF_Control control_window(parts, system);
    nebix::SetMainWindowHandle(&control_window);
    // Installed before the start-up, so a signal that arrives meanwhile is answered by the loop.
    const bool on_terminal = isatty(0) && isatty(1);
    nebix::TSignalPipe signals(on_terminal);

    if (control_window.FormCreate()) {
      // The view opens after the start-up: its messages are on stderr and also reach the view.
      std::unique_ptr<nebix::TControlView> view;
      if (on_terminal) view = nebix::TTerminalView::Open();
      if (!view) view = std::make_unique<nebix::THeadlessView>();
      control_window.Run(*view, {&signals});
      // The terminal hung up: ended, but not as asked for, so a supervisor sees it.
      if (signals.HungUp()) exit_code = 128 + SIGHUP;
    } else {
      exit_code = 1;
    }
    signals.Restore();
    control_window.FormDestroy();
    nebix::SetMainWindowHandle(nullptr);
  }
  nebix::FreeAllTempFolders();
  nebix::platform::FlushOperatorLog();
  return exit_code;
}
