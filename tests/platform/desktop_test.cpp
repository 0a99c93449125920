// Tests of the desktop actions: only URLs are opened, without a display they are logged, and the
// power actions run their configured command (here one that leaves a marker file) or only log.
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "platform/operator_log.h"
#include "platform_test_util.h"

using namespace nebix::platform;
using nebix::testing::ScratchDir;

namespace {

// Records every argv passed to RunProgram. With real_runs false nothing is started and true is
// returned; with real_runs true the call goes on to the default Env, and that result is returned.
class RecordingEnv : public EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(Env::Default()) {}
  bool HasDisplay() override { return display; }
  bool RunProgram(const std::vector<std::string>& argv, bool wait) override {
    runs.push_back(argv);
    return real_runs ? EnvWrapper::RunProgram(argv, wait) : true;
  }
  bool display = false;
  bool real_runs = false;
  std::vector<std::vector<std::string>> runs;
};

// For its lifetime, turns off the operator log's stderr output and collects each log line through
// a listener. The destructor removes the listener and turns stderr output back on.
struct LogCapture {
  LogCapture() {
    SetOperatorLogToStderr(false);
    id = AddOperatorListener([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(m);
      lines.push_back(t);
    });
  }
  ~LogCapture() {
    RemoveOperatorListener(id);
    SetOperatorLogToStderr(true);
  }
  // Flushes the log before copying, so that lines still queued are included. The mutex guards
  // lines between the listener and this method.
  std::vector<std::string> Lines() {
    FlushOperatorLog();
    std::lock_guard<std::mutex> lock(m);
    return lines;
  }
  int id;
  std::mutex m;
  std::vector<std::string> lines;
};

}  // namespace

TEST(Desktop, OpensOnlyUrlsAndLogsThemWithoutDisplay) {
  RecordingEnv env;
  LogCapture log;
  // Without a display nothing is started, yet the call returns true and the URL shows up in the
  // log.
  EXPECT_TRUE(OpenUrl("http://localhost:8080", &env));
  EXPECT_TRUE(env.runs.empty());
  env.display = true;
  // A scheme in capital letters is accepted, and the space is passed on unchanged as part of one
  // argument.
  EXPECT_TRUE(OpenUrl("HTTPS://example.org/a b", &env));
  ASSERT_EQ(env.runs.size(), 1u);
  EXPECT_EQ(env.runs[0], (std::vector<std::string>{"xdg-open", "HTTPS://example.org/a b"}));
  // A path, a file URL, an option-like word, a URL containing a line break and an empty string are
  // all refused before any program is run.
  for (const char* refused : {"/etc/passwd", "file:///etc/passwd", "--help", "http://x\ny", ""})
    EXPECT_FALSE(OpenUrl(refused, &env)) << refused;
  EXPECT_EQ(env.runs.size(), 1u);
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("http://localhost:8080"), std::string::npos);
}

TEST(Desktop, PowerActionRunsConfiguredCommandOrOnlyLogs) {
  ScratchDir dir;
  SettingsStore store(dir / "registry.conf");
  RecordingEnv env;
  env.real_runs = true;
  LogCapture log;

  // With no command configured, Restart returns false and starts nothing.
  EXPECT_FALSE(RunPowerAction(PowerAction::kRestart, false, &env, &store));
  EXPECT_TRUE(env.runs.empty());

  // The quoted path contains a space, and real_runs makes touch really run, so the marker file
  // proves that the command was split and executed.
  ASSERT_TRUE(store.SetValue(kPowerSettingsKey, "Restart", "touch \"" + (dir / "restart marker") + "\""));
  EXPECT_TRUE(RunPowerAction(PowerAction::kRestart, true, &env, &store));  // forced falls back to plain
  EXPECT_TRUE(std::ifstream(dir / "restart marker").good());

  // The forced shutdown runs "false", which exits with an error, so RunPowerAction reports
  // failure. runs[1] shows the command as a single word.
  ASSERT_TRUE(store.SetValue(kPowerSettingsKey, "ShutdownForced", "false"));
  EXPECT_FALSE(RunPowerAction(PowerAction::kShutdown, true, &env, &store));
  ASSERT_EQ(env.runs.size(), 2u);
  EXPECT_EQ(env.runs[1], (std::vector<std::string>{"false"}));
}

// Runs of spaces separate the words, quotes group words together, "" gives an empty argument, and
// a line of blanks gives no words at all.
TEST(Desktop, SplitCommandLine) {
  EXPECT_EQ(SplitCommandLine(R"(systemctl  poweroff)"), (std::vector<std::string>{"systemctl", "poweroff"}));
  EXPECT_EQ(SplitCommandLine(R"(a "b c" "" d)"), (std::vector<std::string>{"a", "b c", "", "d"}));
  EXPECT_TRUE(SplitCommandLine("   ").empty());
}
