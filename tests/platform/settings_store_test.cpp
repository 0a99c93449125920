// Tests of the key/value settings store: values below keys, defaults, integer reading, key
// deletion, escaping, and that what is written is read back by another store on the same file.
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform_test_util.h"

using namespace nebix::platform;
using nebix::testing::ScratchDir;

TEST(SettingsStore, ValuesKeysAndDefaults) {
  ScratchDir dir;
  SettingsStore s(dir / "config/registry.conf");
  const std::string key = "HKEY_CURRENT_USER\\SOFTWARE\\quendrix416\\halvet\\1.0";
  EXPECT_FALSE(s.GetValue(key, "DebugNetwork").has_value());
  EXPECT_EQ(s.GetInt(key, "DebugNetwork", 7), 7);
  EXPECT_FALSE(s.KeyExists(key));

  ASSERT_TRUE(s.SetValue(key, "DebugNetwork", "1"));
  ASSERT_TRUE(s.SetValue(key, "Text", "line1\nline2 \\ end"));
  ASSERT_TRUE(s.SetValue(key + "\\Sub", "x", "y"));

  SettingsStore again(dir / "config/registry.conf");   // a fresh reader of the same file
  EXPECT_EQ(again.GetInt(key, "debugnetwork", 0), 1);  // names ignore letter case
  EXPECT_EQ(again.GetInt("hkey_current_user\\software\\QUENDRIX416\\halvet\\1.0\\", "DebugNetwork", 0), 1);
  EXPECT_EQ(again.GetValue(key, "Text"), "line1\nline2 \\ end");
  EXPECT_TRUE(again.KeyExists("HKEY_CURRENT_USER\\SOFTWARE"));

  ASSERT_TRUE(again.DeleteKey(key));  // with its values and the key below it
  EXPECT_FALSE(s.KeyExists(key));
  EXPECT_FALSE(s.GetValue(key + "\\Sub", "x").has_value());
  EXPECT_FALSE(s.DeleteKey(key));

  struct stat st {};
  ASSERT_EQ(stat((dir / "config/registry.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsStore, IntegerValuesReadStrictly) {
  ScratchDir dir;
  SettingsStore s(dir / "r.conf");
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {{"1", 1},   {"-5", -5}, {"2147483647", 2147483647}, {"2147483648", 9}, {"1x", 9}, {"", 9},
               {"yes", 9}, {" 1", 9}};
  for (const auto& c : cases) {
    ASSERT_TRUE(s.SetValue("K", "V", c.text));
    EXPECT_EQ(s.GetInt("K", "V", 9), c.expected) << c.text;
  }
}

TEST(SettingsStore, ReadsHandWrittenFileAndRefusesBadNames) {
  ScratchDir dir;
  std::ofstream(dir / "r.conf")
      << "# comment\n[HKEY_LOCAL_MACHINE\\A]\r\nName=value=with=eq\r\ngarbage line\n";
  SettingsStore s(dir / "r.conf");
  EXPECT_EQ(s.GetValue("HKEY_LOCAL_MACHINE\\A", "Name"), "value=with=eq");
  EXPECT_FALSE(s.SetValue("K", "a=b", "v"));
  EXPECT_FALSE(s.SetValue("K\n[X]", "a", "v"));
  EXPECT_FALSE(s.SetValue("", "a", "v"));
}
