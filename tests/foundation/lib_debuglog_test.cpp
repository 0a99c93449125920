// Tests of the debug message (only while the network debug switch is on) and of the lock-wait
// window: its two texts, shown once per wait and only after more than five seconds.
#include "foundation/lib_debuglog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/platform_test_util.h"
#include "platform/operator_log.h"
#include "platform/settings_store.h"

using namespace nebix;
using nebix::testing::OperatorCapture;
using nebix::testing::FakeClockEnv;
using nebix::testing::ScratchDir;

TEST(DebugLog, MessageOnlyWhileTheDebugSwitchIsOn) {
  ScratchDir dir;
  platform::SettingsStore::SetDefaultPath(dir / "registry.conf");
  OperatorCapture log;
  ResetNetworkSwitchesForTesting();
  // With the cache cleared and nothing stored yet, the switch is off, so neither the plain message
  // nor the logged call reaches the operator log.
  DebugMessage(u"hidden");
  DebugLog(u"GetDirectory", u"no output", 3);
  EXPECT_TRUE(log.Take().empty());

  // The temporary store writes the file the default path points at, and the reset below forces the
  // switch to be read again.
  platform::SettingsStore(dir / "registry.conf")
      .SetValue("HKEY_CURRENT_USER\\SOFTWARE\\quendrix416\\halvet\\1.0", "DebugNetwork", "1");
  ResetNetworkSwitchesForTesting();
  DebugMessage(u"Größe geprüft");
  EXPECT_EQ(log.Take(), std::vector<std::string>{"Größe geprüft"});

  platform::SettingsStore::SetDefaultPath("");
  ResetNetworkSwitchesForTesting();
}

TEST(DebugLog, LockWaitWindowOncePerWaitAfterFiveSeconds) {
  FakeClockEnv clock;
  OperatorCapture log;
  const std::vector<std::string> texts = {
      "Die Datenbank ist derzeit von einem anderen Prozess auf diesem oder einem anderen Rechner gesperrt.",
      "Sie können fortfahren, sobald dieser Prozess abgeschlossen ist..."};
  // A wait of exactly 5000 ms shows nothing; only a wait longer than five seconds shows the
  // window, and the 60000 case checks that both texts still appear just once.
  const struct {
    int64_t wait_ms;
    bool shown;
  } cases[] = {{0, false}, {4900, false}, {5000, false}, {5100, true}, {60000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait_ms);
    TLockWait wait(&clock);
    wait.Begin();
    // Polls after every 100 ms of fake time, so the 5100 case polls once more after crossing 5000.
    for (int64_t waited = 0; waited < c.wait_ms; waited += 100) {
      clock.SleepMillis(100);
      wait.Poll();
    }
    wait.End();
    EXPECT_EQ(wait.WindowShown(), c.shown);
    EXPECT_EQ(log.Take(), c.shown ? texts : std::vector<std::string>{});
  }
}
