// Tests of the registry settings on the settings store: defaults written back, typed reads, the
// one-call forms, keys opened read-only, values that are not text, refused writes, subkey deletion,
// and objects on different threads keeping their own open key.
#include "foundation/lib_regedit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../platform/platform_test_util.h"
#include "platform/settings_store.h"

namespace nebix {
namespace {

using nebix::testing::ScratchDir;
using platform::SettingsStore;

constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Test";

// Points the process-wide store at a fresh file for one test.
class RegeditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_ / "registry.conf";
    SettingsStore::SetDefaultPath(conf_);
  }
  void TearDown() override { SettingsStore::SetDefaultPath(""); }

  ScratchDir dir_;
  std::string conf_;
};

TEST_F(RegeditTest, MissingValueDefaultIsWrittenBackOnce) {
  TRegedit reg;
  ASSERT_TRUE(reg.OpenKey(u"SOFTWARE\\Velmora\\Test", true));
  EXPECT_EQ(reg.GetInt(u"Count", 5, true), 5);
  EXPECT_EQ(SettingsStore::Default().GetValue(kKey, "Count"), "5");
  EXPECT_EQ(reg.GetInt(u"Count", 9, true), 5);
  // The same store as the integer reader of the developer switches.
  EXPECT_EQ(RegReadInteger(platform::kRootLocalMachine, u"SOFTWARE\\Velmora\\Test", u"Count", 0), 5);

  EXPECT_EQ(reg.GetText(u"Name", u"x", false), u"x");  // not written without l_CanCreate
  EXPECT_FALSE(SettingsStore::Default().GetValue(kKey, "Name"));
  EXPECT_TRUE(reg.GetBoolean(u"On", true, true));
  EXPECT_EQ(SettingsStore::Default().GetValue(kKey, "On"), "J");
  reg.Close();
  EXPECT_FALSE(reg.IsOpen());
}

TEST_F(RegeditTest, TypedReadsAndWritesRoundTrip) {
  TRegedit reg;
  ASSERT_TRUE(reg.OpenKey(u"\\SOFTWARE\\Velmora\\Test\\", true));  // delimiters at the ends are ignored
  const struct {
    const char16_t* stored;
    bool boolean;
    int32_t integer;
  } cases[] = {
      {u"yes", true, 0}, {u"ja", true, 0},     {u"J", true, 0},    {u"TRUE", true, 0},
      {u"1", true, 1},   {u"no", false, 0},    {u"N", false, 0},   {u"", false, 0},
      {u" J", false, 0}, {u"-42", false, -42}, {u"abc", false, 0}, {u"99999999999", false, 0},
  };
  for (const auto& c : cases) {
    reg.SetText(u"v", c.stored);
    EXPECT_EQ(reg.GetBoolean(u"v", true, false), c.boolean) << StringToUtf8(c.stored);
    EXPECT_EQ(reg.GetInt(u"v", 7, false), c.integer) << StringToUtf8(c.stored);
  }
  reg.SetInt(u"i", -17);
  reg.SetBoolean(u"b", false);
  const String text = u"Grüße \u20AC\r\nzweite Zeile \\ = [x]";
  reg.SetText(u"t", text);
  EXPECT_EQ(SettingsStore::Default().GetValue(kKey, "i"), "-17");
  EXPECT_EQ(SettingsStore::Default().GetValue(kKey, "b"), "N");
  TRegedit other;
  ASSERT_TRUE(other.OpenKey(u"software\\velmora\\test", false));  // key names ignore case
  EXPECT_EQ(other.GetText(u"T", u"", false), text);
  EXPECT_EQ(other.GetInt(u"i", 0, false), -17);
  EXPECT_FALSE(other.GetBoolean(u"b", true, false));
}

TEST_F(RegeditTest, DirectFormsLeaveTheOpenKeyAlone) {
  TRegedit reg;
  EXPECT_EQ(reg.GetTextDirect(u"SOFTWARE\\Nowhere", u"x", u"default", false), u"");
  EXPECT_FALSE(SettingsStore::Default().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere"));

  ASSERT_TRUE(reg.OpenKey(u"SOFTWARE\\Velmora\\Test", true));
  reg.SetText(u"where", u"open key");
  EXPECT_EQ(reg.GetTextDirect(u"SOFTWARE\\Other", u"x", u"d", true), u"d");
  EXPECT_EQ(SettingsStore::Default().GetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "x"), "d");
  EXPECT_TRUE(reg.SetTextDirect(u"SOFTWARE\\Other", u"y", u"w"));
  EXPECT_EQ(reg.GetTextDirect(u"SOFTWARE\\Other", u"y", u"", false), u"w");
  // The key opened before is still the one read.
  EXPECT_TRUE(reg.IsOpen());
  EXPECT_EQ(reg.GetText(u"where", u"", false), u"open key");
  EXPECT_EQ(reg.GetText(u"y", u"none", false), u"none");
}

TEST_F(RegeditTest, OpeningAndReadOnlyKeys) {
  TRegedit reg;
  EXPECT_FALSE(reg.OpenKey(u"SOFTWARE\\Missing", false));
  EXPECT_FALSE(reg.IsOpen());
  // No key open: reads give the default and write nothing, writes are refused.
  EXPECT_EQ(reg.GetText(u"x", u"d", true), u"d");
  EXPECT_THROW(reg.SetText(u"x", u"v"), TRegeditError);
  EXPECT_FALSE(reg.DeleteKey(u"x"));
  EXPECT_FALSE(SettingsStore::Default().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"));

  ASSERT_TRUE(SettingsStore::Default().SetValue(kKey, "v", "1"));
  ASSERT_TRUE(reg.OpenKey(u"SOFTWARE\\Velmora\\Test", false));
  EXPECT_EQ(reg.GetText(u"v", u"", false), u"1");
  EXPECT_THROW(reg.SetText(u"v", u"2"), TRegeditError);
  EXPECT_THROW(reg.GetText(u"new", u"d", true), TRegeditError);  // the default cannot be written
  EXPECT_FALSE(reg.DeleteKey(u"Sub"));
  EXPECT_EQ(SettingsStore::Default().GetValue(kKey, "v"), "1");

  // A failed open closes the key opened before.
  EXPECT_FALSE(reg.OpenKey(u"SOFTWARE\\Missing", false));
  EXPECT_EQ(reg.GetText(u"v", u"gone", false), u"gone");
  // The root always opens.
  EXPECT_TRUE(reg.OpenKey(u"", false));
}

TEST_F(RegeditTest, ValueThatIsNoTextRaises) {
  {
    std::ofstream f(conf_, std::ios::binary);
    f << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Test]\nraw=\xFF\xFE\x01\nok=fine\n";
  }
  TRegedit reg;
  ASSERT_TRUE(reg.OpenKey(u"SOFTWARE\\Velmora\\Test", false));
  EXPECT_THROW(reg.GetText(u"raw", u"d", false), TRegeditError);
  EXPECT_THROW(reg.GetInt(u"raw", 1, false), TRegeditError);
  EXPECT_THROW(reg.GetTextDirect(u"SOFTWARE\\Velmora\\Test", u"raw", u"d", false), TRegeditError);
  EXPECT_EQ(reg.GetText(u"ok", u"", false), u"fine");
}

TEST_F(RegeditTest, RefusedWritesRaise) {
  TRegedit reg;
  ASSERT_TRUE(reg.OpenKey(u"SOFTWARE\\Velmora\\Test", true));
  EXPECT_THROW(reg.SetText(u"a=b", u"v"), TRegeditError);  // a name the store cannot hold
  // The settings file can no longer be written: its folder is a file.
  { std::ofstream(dir_ / "blocker") << "x"; }
  SettingsStore::SetDefaultPath(dir_ / "blocker/registry.conf");
  EXPECT_THROW(reg.SetText(u"v", u"1"), TRegeditError);
  EXPECT_THROW(reg.GetText(u"v", u"d", true), TRegeditError);
  EXPECT_EQ(reg.GetText(u"v", u"d", false), u"d");
  EXPECT_FALSE(reg.OpenKey(u"SOFTWARE\\Velmora\\Test", true));
  EXPECT_FALSE(reg.SetTextDirect(u"SOFTWARE\\Velmora\\Test", u"v", u"1"));
}

TEST_F(RegeditTest, DeleteKeyRemovesTheSubkeyTree) {
  auto& store = SettingsStore::Default();
  ASSERT_TRUE(store.SetValue(std::string(kKey) + "\\Sub", "a", "1"));
  ASSERT_TRUE(store.SetValue(std::string(kKey) + "\\Sub\\Deeper", "b", "2"));
  ASSERT_TRUE(store.SetValue(std::string(kKey) + "\\Subway", "c", "3"));
  TRegedit reg;
  ASSERT_TRUE(reg.OpenKey(u"SOFTWARE\\Velmora\\Test", true));
  EXPECT_FALSE(reg.DeleteKey(u""));  // never the open key itself
  EXPECT_TRUE(reg.DeleteKey(u"sub"));
  EXPECT_FALSE(store.KeyExists(std::string(kKey) + "\\Sub"));
  EXPECT_FALSE(store.KeyExists(std::string(kKey) + "\\Sub\\Deeper"));
  EXPECT_EQ(store.GetValue(std::string(kKey) + "\\Subway", "c"), "3");
  EXPECT_FALSE(reg.DeleteKey(u"Sub"));  // gone already
}

TEST_F(RegeditTest, ObjectsOnThreadsKeepTheirOwnKey) {
  ASSERT_TRUE(TRegedit::Instance()->SetTextDirect(u"SOFTWARE\\A", u"who", u"A"));
  ASSERT_TRUE(TRegedit::Instance()->SetTextDirect(u"SOFTWARE\\B", u"who", u"B"));
  auto worker = [](const char16_t* key, const char16_t* expected, int* wrong) {
    TRegedit reg;
    for (int i = 0; i < 50; ++i) {
      if (!reg.OpenKey(key, false) || reg.GetText(u"who", u"", false) != expected) ++*wrong;
      // The shared instance's one-call form from every thread at once.
      if (TRegedit::Instance()->GetTextDirect(key, u"who", u"", false) != expected) ++*wrong;
      reg.Close();
    }
  };
  int wrong_a = 0, wrong_b = 0;
  std::thread a(worker, u"SOFTWARE\\A", u"A", &wrong_a);
  std::thread b(worker, u"SOFTWARE\\B", u"B", &wrong_b);
  a.join();
  b.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
}

}  // namespace
}  // namespace nebix
