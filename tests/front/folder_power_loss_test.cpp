// Power-loss tests of the folder store's directory back end: after every change answered as done
// (folders made with their ids, uploads new and over an older file, a renamed folder, a removed
// file and folder) the power fails and everything not synced is dropped; the store then shows it.
// A folder's id given out on first sight is durable before it is told, and not kept when its sync
// fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/lib_os.h"
#include "front/folders/folder_store.h"
#include "platform/power_loss_env.h"

namespace nebix::front {
namespace {

namespace fs = std::filesystem;

class FolderPowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("folder_power_" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "src");
    fs::create_directories(base_ / "store");
  }
  void TearDown() override { fs::remove_all(base_); }

  void OpenStore() {
    TdbeDirOptions options;
    options.BasePath = Utf8ToString((base_ / "store").string());
    store_ = TdbeFolders::Create(nullptr, options);
  }
  String Source(const std::string& l_Name, const std::string& l_Content) {
    const fs::path p = base_ / "src" / l_Name;
    std::ofstream(p, std::ios::binary) << l_Content;
    return Utf8ToString(p.string());
  }
  std::string Stored(const std::string& l_Rel) const {
    std::ifstream in(base_ / "store" / l_Rel, std::ios::binary);
    if (!in) return "(none)";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path base_;
  std::unique_ptr<TdbeFolders> store_;
};

TEST_F(FolderPowerLossTest, EveryAnsweredChangeOutlivesAPowerLoss) {
  testing::PowerLossEnv env((base_ / "store").string());
  testing::ScopedPowerLossEnv scoped(&env);
  OpenStore();
  String folder_id, id;
  struct Step {
    const char* name;
    std::function<bool()> run;
    std::function<bool()> holds;  // what must be there after the power loss
  } steps[] = {
      {"folders", [&] { return store_->Open(u"a/b", true) && store_->GetFolderID(u"/a/b", folder_id); },
       [&] {
         String now;
         return store_->GetFolderID(u"/a/b", now) && now == folder_id;
       }},
      {"upload", [&] { return store_->AddFile(Source("r.txt", "v1"), u"", kOverwrite, false, id); },
       [&] { return Stored("a/b/r.txt") == "v1"; }},
      {"upload over the older file",
       [&] { return store_->AddFile(Source("r.txt", "v2 longer"), u"", kOverwrite, false, id); },
       [&] { return Stored("a/b/r.txt") == "v2 longer"; }},
      {"folder rename", [&] { return store_->Open(u"/", false) && store_->RenameFolder(u"a", u"c"); },
       [&] { return Stored("c/b/r.txt") == "v2 longer" && !fs::exists(base_ / "store" / "a"); }},
      {"file removal", [&] { return store_->Open(u"/c/b", false) && store_->DeleteFile(u"r.txt"); },
       [&] { return !fs::exists(base_ / "store" / "c" / "b" / "r.txt"); }},
      {"folder removal", [&] { return store_->Open(u"/", false) && store_->DeleteFolder(u"c"); },
       [&] { return !fs::exists(base_ / "store" / "c"); }},
  };
  for (size_t s = 0; s < std::size(steps); ++s) {
    ASSERT_TRUE(steps[s].run()) << steps[s].name;
    store_.reset();
    env.PowerLoss();
    OpenStore();
    EXPECT_TRUE(steps[s].holds()) << steps[s].name;
    // The next step works in the folder the steps left current.
    if (s < 2) {
      ASSERT_TRUE(store_->Open(u"a/b", false));
    }
  }
}

// A folder made past the store has no id until the store first names it. An id whose file or folder
// sync fails is not told and not kept, so the next answer gives one that outlives a power loss.
TEST_F(FolderPowerLossTest, AFolderIdWhoseSyncFailedIsNotKept) {
  const struct {
    const char* name;
    std::function<bool(String&)> name_id;
  } reads[] = {
      {"GetFolderID", [&](String& l_ID) { return store_->GetFolderID(u"x", l_ID); }},
      {"GetSubFolders",
       [&](String& l_ID) {
         TdbeDirectories subs;
         if (!store_->GetSubFolders(u"", subs) || subs.size() != 1) return false;
         l_ID = subs[0].ID;
         return !l_ID.empty();
       }},
  };
  for (const auto& read : reads) {
    fs::create_directories(base_ / "store" / "x");
    testing::PowerLossEnv env((base_ / "store").string());
    testing::ScopedPowerLossEnv scoped(&env);
    OpenStore();
    for (int64_t failing = 0;; ++failing) {
      SCOPED_TRACE(std::string(read.name) + ", sync " + std::to_string(failing) + " failing");
      const int64_t failed_before = env.FailedSyncs();
      env.FailSync(failing);
      String id;
      const bool named = read.name_id(id);
      if (env.FailedSyncs() == failed_before) {
        env.DiskWorks();
        EXPECT_TRUE(named);
        EXPECT_GT(failing, 0);
        break;
      }
      EXPECT_FALSE(named);
      EXPECT_FALSE(fs::exists(base_ / "store" / "x" / "folder.id"));
      env.DiskWorks();
      ASSERT_TRUE(read.name_id(id));
      store_.reset();
      env.PowerLoss();
      OpenStore();
      String again;
      EXPECT_TRUE(store_->GetFolderID(u"x", again));
      EXPECT_EQ(again, id);
      // The next case begins with the folder without an id again.
      ASSERT_TRUE(env.RemoveFile((base_ / "store" / "x" / "folder.id").string()));
      ASSERT_TRUE(env.SyncFolder((base_ / "store" / "x").string()));
    }
    store_.reset();
    fs::remove_all(base_ / "store" / "x");
  }
}

// A folder's id is whole or absent whenever the machine stops, also where the file system keeps
// names it never synced: the next look gives an id, and the same one each time. An empty id file
// left by an older program is taken for none.
TEST_F(FolderPowerLossTest, AFolderIdIsWholeOrAbsentWhereverTheMachineStops) {
  fs::create_directories(base_ / "store" / "x");
  // The id the store gives "x", the same at a second look; empty when it gives none.
  const auto steady_id = [&] {
    String first, second;
    EXPECT_TRUE(store_->GetFolderID(u"x", first));
    EXPECT_TRUE(store_->GetFolderID(u"x", second));
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    return first;
  };
  {
    testing::PowerLossEnv env((base_ / "store").string());
    testing::ScopedPowerLossEnv scoped(&env);
    for (int64_t changes = 0;; ++changes) {
      SCOPED_TRACE("stopped after " + std::to_string(changes) + " changes");
      OpenStore();
      env.StopAfter(changes);
      String id;
      const bool named = store_->GetFolderID(u"x", id);
      const bool stopped = env.Stopped();
      store_.reset();
      env.StopAfter(-1);
      env.PowerLossKeepingNames();
      OpenStore();
      const String first = steady_id();
      if (named && !stopped) EXPECT_EQ(first, id);
      TdbeDirectories subs;
      EXPECT_TRUE(store_->GetSubFolders(u"", subs));
      ASSERT_EQ(subs.size(), 1u);
      EXPECT_EQ(subs[0].ID, first);
      store_.reset();
      ASSERT_TRUE(env.RemoveFile((base_ / "store" / "x" / "folder.id").string()));
      ASSERT_TRUE(env.SyncFolder((base_ / "store" / "x").string()));
      if (!stopped) break;
    }
  }
  // What an older program could leave: the id file's name without its content.
  std::ofstream(base_ / "store" / "x" / "folder.id").close();
  OpenStore();
  steady_id();
  store_.reset();
}

}  // namespace
}  // namespace nebix::front
