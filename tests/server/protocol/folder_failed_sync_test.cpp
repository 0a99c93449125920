// Folder commands on a disk whose syncs fail: the server runs in this process with a test file layer
// under its localdb folder that makes a chosen sync fail and remembers what a power loss would keep
// (tests/platform/power_loss_env.h). A folder change answered as failed is not there: neither at
// once, nor once the database was opened again, nor after a power loss; sent again once the disk
// works, it is made and stays.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "platform/power_loss_env.h"
#include "server/protocol/objects_protocol_util.h"

namespace nebix::testing {
namespace {

class FolderFailedSyncTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    db_ = UniqueDbName("foldersync", GetParam());
    auto create = TServerHarness::Command(u"createdatabase", {{u"filename", db_}});
    ASSERT_EQ(server_.Post(*create).Value(), u"0");
    env_ = std::make_unique<PowerLossEnv>(server_.LocalDbFolder());
    scoped_ = std::make_unique<ScopedPowerLossEnv>(env_.get());
    Connect();
  }
  void TearDown() override {
    client_.reset();
    server_.Stop();
    scoped_.reset();
  }

  void Connect() {
    client_ = OpenClient(server_, db_, false);
    folder_ = client_->Send(u"folder.connect", {{u"access", u"0"}}).Value();
    ASSERT_GE(StrToIntDefault(folder_, -1), 0);
  }
  // The database closed with its only connection and opened again; with l_PowerLoss the power
  // fails while it is closed. SQLite writes its file past the test's file layer, which would rebuild
  // it empty: there the power never fails.
  void Reopen(bool l_PowerLoss) {
    EXPECT_EQ(client_->Send(u"closedatabase").Value(), u"0");
    if (l_PowerLoss && std::string(GetParam()) != ".nebixdbx") env_->PowerLoss();
    Connect();
  }
  THarnessReply Folder(const String& l_Word, TAttrs l_Attributes) {
    l_Attributes.emplace_back(u"folderconnection", folder_);
    return client_->Send(l_Word, l_Attributes);
  }
  // The store as the folder commands show it: each folder of the root with its id, and its files
  // with their sizes.
  std::string Store() {
    const THarnessReply folders = Folder(u"folder.getsubfolders", {{u"path", u""}});
    std::string text = StringToUtf8(folders.Value()) + "\n";
    for (pugi::xml_node folder : Children(folders, "FOLDERS", "FOLDER")) {
      std::string name;
      for (const auto& [attribute, value] : Attributes(folders, folder)) {
        if (attribute == "name") name = value;
        if (attribute == "name" || attribute == "id") text += attribute + "=" + value + " ";
      }
      const THarnessReply files = Folder(u"folder.getfileinfos", {{u"path", Utf8ToString(name)}});
      text += StringToUtf8(files.Value()) + ":";
      for (pugi::xml_node file : Children(files, "FILES", "FILE")) {
        for (const auto& [attribute, value] : Attributes(files, file)) {
          if (attribute == "shortname" || attribute == "filesize") text += " " + value;
        }
      }
      text += "\n";
    }
    return text;
  }
  // What every case begins with: the folder "a" holding "r.txt", nothing else.
  void Prepare() {
    ASSERT_EQ(Folder(u"folder.open", {{u"path", u"/"}}).Value(), u"0");
    const THarnessReply folders = Folder(u"folder.getsubfolders", {{u"path", u""}});
    for (pugi::xml_node folder : Children(folders, "FOLDERS", "FOLDER")) {
      String name;
      for (const auto& [attribute, value] : Attributes(folders, folder)) {
        if (attribute == "name") name = Utf8ToString(value);
      }
      ASSERT_EQ(Folder(u"folder.deletefolder", {{u"path", name}}).Value(), u"0");
    }
    ASSERT_EQ(Folder(u"folder.create", {{u"path", u"a"}}).Value(), u"0");
    ASSERT_EQ(StoreUpload(*client_, folder_, u"a/r.txt", "eins"), u"0");
  }

  // The folder changes, each from what Prepare leaves: its name, how it is sent (the reply's
  // value) and its failure value.
  struct TChange {
    const char* name;
    std::function<String()> send;
    const char16_t* failed;
  };
  std::vector<TChange> Changes() {
    return {
        {"folder.create",
         [&] {
           return Folder(u"folder.create", {{u"path", u"n/m"}}).Value();
         },
         u"4"},
        {"folder.open that creates",
         [&] {
           return Folder(u"folder.open", {{u"path", u"n/m"}, {u"cancreate", u"True"}}).Value();
         },
         u"4"},
        {"folder.rename",
         [&] {
           return Folder(u"folder.rename", {{u"oldname", u"a"}, {u"newname", u"b"}}).Value();
         },
         u"4"},
        {"folder.deletefolder",
         [&] {
           return Folder(u"folder.deletefolder", {{u"path", u"a"}}).Value();
         },
         u"4"},
        {"folder.deletefile",
         [&] {
           return Folder(u"folder.deletefile", {{u"filename", u"a/r.txt"}}).Value();
         },
         u"4"},
        {"folder.addfile over a stored file",
         [&] { return StoreUpload(*client_, folder_, u"a/r.txt", "zwei, länger"); }, u"1"},
        {"folder.addfile into a new folder",
         [&] { return StoreUpload(*client_, folder_, u"n/neu.txt", "neu"); }, u"1"},
    };
  }

  TServerHarness server_{THarnessMode::kInProcess};
  String db_;
  std::unique_ptr<PowerLossEnv> env_;
  std::unique_ptr<ScopedPowerLossEnv> scoped_;
  std::unique_ptr<TClient> client_;
  String folder_;
};

// Each folder change with each of its syncs failing in turn: answered as failed (4, an upload 1),
// and the store as it was, at once, opened again and after a power loss. Sent again once the disk
// works, it is made and outlives a power loss.
TEST_P(FolderFailedSyncTest, AFolderChangeAnsweredAsFailedIsNotThere) {
  for (const TChange& change : Changes()) {
    for (int64_t failing = 0;; ++failing) {
      SCOPED_TRACE(std::string(change.name) + ", sync " + std::to_string(failing) + " failing");
      Prepare();
      const std::string before = Store();
      const int64_t failed_before = env_->FailedSyncs();
      env_->FailSync(failing);
      const String value = change.send();
      if (env_->FailedSyncs() == failed_before) {
        // The change made fewer syncs: it is done.
        env_->DiskWorks();
        EXPECT_EQ(value, u"0");
        EXPECT_GT(failing, 0);
        break;
      }
      EXPECT_EQ(value, change.failed);
      EXPECT_EQ(Store(), before);
      Reopen(false);
      EXPECT_EQ(Store(), before);
      Reopen(true);
      EXPECT_EQ(Store(), before);

      EXPECT_EQ(change.send(), u"0");
      const std::string after = Store();
      EXPECT_NE(after, before);
      Reopen(true);
      EXPECT_EQ(Store(), after);
    }
  }
}

// A client that sends a change again while the disk fails gets the failure each time, and nothing
// of it is there; once the disk works, the same change sent again on the same connection is made.
TEST_P(FolderFailedSyncTest, AChangeSentAgainOnceTheDiskWorksIsMade) {
  for (const TChange& change : Changes()) {
    SCOPED_TRACE(change.name);
    Prepare();
    const std::string before = Store();
    env_->FailSyncsFrom(0);
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(change.send(), change.failed);
    env_->DiskWorks();
    EXPECT_EQ(Store(), before);
    EXPECT_EQ(change.send(), u"0");
    EXPECT_NE(Store(), before);
  }
}

// An upload whose time the client sent but the server cannot give it is not stored: it would
// carry another time than the one sent.
TEST_P(FolderFailedSyncTest, AnUploadWhoseTimeCannotBeSetIsNotStored) {
  Prepare();
  const std::string before = Store();
  // Times can be set in the store, not on the upload's temporary file.
  struct TNoTimesOutside : platform::EnvWrapper {
    TNoTimesOutside(platform::Env* l_Env, std::string l_Store)
        : EnvWrapper(l_Env), store(std::move(l_Store)) {}
    bool SetModifiedTime(const std::string& l_Path, int64_t l_Nanos) override {
      return l_Path.compare(0, store.size(), store) == 0 && target()->SetModifiedTime(l_Path, l_Nanos);
    }
    std::string store;
  } no_times(env_.get(), server_.LocalDbFolder());
  platform::Env* previous = platform::Env::SetDefaultForTesting(&no_times);
  const String value = StoreUpload(*client_, folder_, u"a/r.txt", "zwei", {{u"filedatetime-utc", u"45000"}});
  platform::Env::SetDefaultForTesting(previous);
  EXPECT_EQ(value, u"1");
  EXPECT_EQ(Store(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FolderFailedSyncTest, ::testing::Values(".nebix", ".nebixdbx", ".nebixnas"),
                         [](const ::testing::TestParamInfo<const char*>& l_Info) {
                           return std::string(l_Info.param + 1);
                         });

}  // namespace
}  // namespace nebix::testing
