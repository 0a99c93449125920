// Tests of the server's clipboard: the text is kept, written to a private file and announced;
// xclip is started with that file only when a display is present.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform_test_util.h"

namespace nebix::platform {
namespace {

class DisplayEnv : public EnvWrapper {
 public:
  explicit DisplayEnv(std::string temp) : EnvWrapper(Env::Default()), temp_(std::move(temp)) {}
  std::string TempFolder() override { return temp_ + "/"; }
  bool HasDisplay() override { return display; }
  bool RunProgram(const std::vector<std::string>& argv, bool) override {
    started.push_back(argv);
    return true;
  }

  bool display = false;
  std::vector<std::vector<std::string>> started;

 private:
  std::string temp_;
};

TEST(ClipboardTest, KeepsWritesAndAnnouncesTheText) {
  testing::ScratchDir dir;
  testing::OperatorCapture log;
  DisplayEnv env(dir.path());
  for (bool display : {false, true}) {
    env.display = display;
    const std::string text = display ? "zwei\tZeilen\r\n" : "eins";
    ASSERT_TRUE(SetClipboardText(text, &env));
    EXPECT_EQ(ClipboardText(), text);
    const std::string path = ClipboardFilePath(&env);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log.Count(path), display ? 2 : 1);
  }
  ASSERT_EQ(env.started.size(), 1u);
  EXPECT_EQ(env.started[0].front(), "xclip");
  EXPECT_EQ(env.started[0].back(), ClipboardFilePath(&env));
}

}  // namespace
}  // namespace nebix::platform
