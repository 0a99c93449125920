/*
 * Checks the base library's UTF-8 to UTF-16 conversion, including how malformed input is replaced,
 * and its process-wide services. These are a nesting wait-cursor counter, a file-exists test that
 * accepts wildcards but rejects folders, network switches read once from the settings store and
 * cached until reset, and a tick count driven by the injected clock. The switch test points the
 * store's default path at a scratch file, then restores it and clears the cache so later tests
 * start clean.
 */
#include "foundation/lib_base.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform_test_util.h"
#include "platform/settings_store.h"

using namespace nebix;

TEST(LibBase, Utf8RoundTrip) {
  // The sample with an embedded NUL is built with an explicit length of 3, so the round trip must
  // work by size, not stop at the zero byte.
  const std::string samples[] = {"", "abc", "Grüße", "€ 5", "\xF0\x9F\x98\x80 smile", std::string("a\0b", 3)};
  for (const auto& s : samples) EXPECT_EQ(StringToUtf8(Utf8ToString(s)), s);
  EXPECT_EQ(Utf8ToString("\xF0\x9F\x98\x80").size(), 2u);  // one surrogate pair
}

TEST(LibBase, InvalidSequencesBecomeReplacement) {
  // 0xFF can never start a UTF-8 sequence, so it becomes one U+FFFD between the untouched letters;
  // the literal is split so the hex escape does not swallow the b.
  EXPECT_EQ(Utf8ToString("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToString("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(StringToUtf8(String(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// ---- wait cursor, file-exists test, switches and the program clock ----

using nebix::testing::FakeClockEnv;
using nebix::testing::ScopedEnv;
using nebix::testing::ScratchDir;

TEST(LibBaseServices, WaitCursorNestsAndNeverGoesBelowZero) {
  ASSERT_EQ(WaitCursorLevel(), 0);
  BeginWaitCursor();
  BeginWaitCursor();
  EndWaitCursor();
  EXPECT_EQ(WaitCursorLevel(), 1);
  EXPECT_TRUE(WaitCursorBusy());
  EndWaitCursor();
  EXPECT_EQ(WaitCursorLevel(), 0);
  EXPECT_FALSE(WaitCursorBusy());
  // An unmatched End at level 0 is absorbed: the level stays 0 rather than going to -1.
  EndWaitCursor();
  EXPECT_EQ(WaitCursorLevel(), 0);
  EXPECT_FALSE(WaitCursorBusy());
}

TEST(LibBaseServices, FindFileExists) {
  ScratchDir dir;
  mkdir((dir / "folder").c_str(), 0755);
  close(open((dir / ".hidden").c_str(), O_CREAT | O_WRONLY, 0644));
  mkdir((dir / "a.tab").c_str(), 0755);  // first match of "a.*" is a folder
  const struct {
    std::string path;
    bool expected;
  } cases[] = {
      {dir / "folder", false},
      {dir / ".hidden", true},
      {dir / "missing", false},
      {dir / "*.hidden", true},
      {dir / "a.*", false},
      {dir / "nomatch*", false},
      {"", false},
      {"/no/such/drive/x", false},
  };
  // Folders give false whether named directly or reached as the first wildcard match, and so do an
  // empty path and one under a missing directory.
  for (const auto& c : cases) EXPECT_EQ(FindFileExists(Utf8ToString(c.path)), c.expected) << c.path;
}

TEST(LibBaseServices, SwitchesAreReadOnceFromTheSettingsStore) {
  ScratchDir dir;
  const std::string conf = dir / "registry.conf";
  nebix::platform::SettingsStore::SetDefaultPath(conf);
  nebix::platform::SettingsStore store(conf);
  const std::string key = "HKEY_CURRENT_USER\\SOFTWARE\\quendrix416\\halvet\\1.0";
  ResetNetworkSwitchesForTesting();
  ASSERT_TRUE(store.SetValue(key, "DebugNetwork", "1"));
  ASSERT_TRUE(store.SetValue(key, "HomeNetwork", "2"));      // only 1 switches on
  ASSERT_TRUE(store.SetValue(key, "ImbrelNetwork", "yes"));  // not a number: off
  EXPECT_TRUE(IsDebugNetwork());
  EXPECT_FALSE(IsHomeNetwork());
  EXPECT_FALSE(IsImbrelNetwork());
  ASSERT_TRUE(store.SetValue(key, "DebugNetwork", "0"));
  EXPECT_TRUE(IsDebugNetwork());  // kept for the run
  ResetNetworkSwitchesForTesting();
  EXPECT_FALSE(IsDebugNetwork());
  EXPECT_EQ(RegReadInteger(nebix::platform::kRootCurrentUser, u"SOFTWARE\\missing", u"x", 42), 42);
  nebix::platform::SettingsStore::SetDefaultPath("");
  ResetNetworkSwitchesForTesting();
}

TEST(LibBaseServices, ProgramTickCountFollowsTheSteadyClock) {
  FakeClockEnv env;
  ScopedEnv scoped(&env);
  int64_t a = ProgramTickCount();
  // The fake clock moves only when told, so exactly 1000 ms pass between the two reads and no
  // tolerance is needed.
  env.SleepMillis(1000);
  EXPECT_EQ(ProgramTickCount() - a, 1000);
}
