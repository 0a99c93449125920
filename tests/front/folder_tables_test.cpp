// The folder store kept in the database's own tables, on a native and on a SQLite database: the
// folder tree, stored versions of a file, export with origin tokens, and deletes that take the
// file data along.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/lib_os.h"
#include "front/folders/folder_store.h"
#include "front/front_test_util.h"

namespace nebix::front {
namespace {

namespace fs = std::filesystem;

class FolderTablesTest : public testutil::FrontTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    testutil::FrontTest::SetUp();
    const std::string name = "store" + GetParam();
    ASSERT_EQ(CreateDatabase(Path(name), 0, u"", u"", u"", 0, 0), 0);
    ASSERT_TRUE(OpenDatabase(Path(name), db_, 0, u"", u"", u"", u"", 0, 0, 0));
    TdbeDirOptions options;
    options.Location = kDirLocationTables;
    options.BasePath = u"[DatabaseFolder]";
    store_ = TdbeFolders::Create(db_.get(), options);
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override {
    store_.reset();
    testutil::FrontTest::TearDown();
  }
  bool Sqlite() const { return GetParam() == ".nebixdbx"; }
  String Source(const std::string& l_Name, const std::string& l_Content, TDateTime l_Date) {
    const fs::path p = dir_ / "src" / l_Name;
    std::ofstream(p, std::ios::binary) << l_Content;
    SetFileLastWrite(Utf8ToString(p.string()), l_Date, false);
    return Utf8ToString(p.string());
  }
  static std::string Read(const String& l_Path) {
    std::ifstream in(StringToUtf8(l_Path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int32_t Rows(const String& l_Table) { return db_->ObjectCount(l_Table, String()); }

  std::unique_ptr<TdbeFolders> store_;
};

TEST_P(FolderTablesTest, FolderTreeInRows) {
  String a, b;
  ASSERT_TRUE(store_->CreateFolder(u"a/b", b));
  EXPECT_EQ(Rows(u"$DIRLIST"), 2);
  EXPECT_NE(b.find(u"@$DIRLIST"), String::npos);
  // An existing path creates nothing and gives its identifier; a partly existing one only the rest.
  String again;
  ASSERT_TRUE(store_->CreateFolder(u"/a/b", again));
  EXPECT_EQ(again, b);
  ASSERT_TRUE(store_->CreateFolder(u"a/c", again));
  EXPECT_EQ(Rows(u"$DIRLIST"), 3);
  ASSERT_TRUE(store_->GetFolderID(u"a", a));
  String id;
  EXPECT_TRUE(store_->GetFolderID(u"/", id));
  EXPECT_EQ(id, u"");
  EXPECT_FALSE(store_->GetFolderID(u"x/b", id));  // a missing middle level
  EXPECT_TRUE(store_->Exists(u"a/c"));
  EXPECT_FALSE(store_->Exists(u"a/d"));

  String rel;
  ASSERT_TRUE(store_->GetRelPathFromID(b, rel));
  EXPECT_EQ(rel, u"a/b");
  ASSERT_TRUE(store_->GetRelPathFromID(a, rel));
  EXPECT_EQ(rel, u"a");
  TdbeDirectories subs;
  ASSERT_TRUE(store_->GetSubFolders(u"/a", subs));
  ASSERT_EQ(subs.size(), 2u);
  ASSERT_TRUE(store_->GetRelPathFromID(subs[0].ID, rel));  // the bare object ID
  EXPECT_EQ(rel.substr(0, 2), u"a/");
  EXPECT_TRUE(store_->HasSubFolders(u"a"));
  EXPECT_FALSE(store_->HasSubFolders(u"a/b"));

  // Open walks and creates; a failed absolute walk leaves the root current.
  ASSERT_TRUE(store_->Open(u"a/b", false));
  EXPECT_EQ(store_->GetCurrentRelPath(u""), u"a/b");
  EXPECT_EQ(store_->GetCurrentFolderID(u""), b);
  EXPECT_FALSE(store_->Open(u"/a/missing", false));
  EXPECT_EQ(store_->DirCurrentCount, 0);
  ASSERT_TRUE(store_->Open(u"a/new", true));
  EXPECT_TRUE(store_->Exists(u"/a/new"));
  EXPECT_TRUE(store_->Open(u"..", false));

  // Rename: a case change renames the row; onto an existing name nothing changes and it fails.
  EXPECT_TRUE(store_->RenameFolder(u"c", u"C"));
  EXPECT_TRUE(store_->Exists(u"/a/C"));
  EXPECT_FALSE(store_->RenameFolder(u"b", u"C"));
  EXPECT_TRUE(store_->Exists(u"/a/b"));
  EXPECT_FALSE(store_->RenameFolder(u"missing", u"z"));

  // A quote in a name would change the filter: refused, nothing made.
  EXPECT_FALSE(store_->CreateFolder(u"q\"x", id));
  EXPECT_FALSE(store_->Exists(u"\") Or (1=1"));
  EXPECT_EQ(Rows(u"$DIRLIST"), 4);
  // Other quote and filter characters are plain parts of a name.
  ASSERT_TRUE(store_->CreateFolder(u"/it's [x] %", id));
  EXPECT_TRUE(store_->Exists(u"/it's [x] %"));
  EXPECT_FALSE(store_->Exists(u"/it's [y] %"));
}

TEST_P(FolderTablesTest, FilesAreStoredExportedAndDeleted) {
  ASSERT_TRUE(store_->Open(u"docs/sub", true));
  ASSERT_TRUE(store_->Open(u"/docs", false));
  const String plan = Source("plan.txt", "version one", 45000.25);
  String id;
  if (!Sqlite()) {
    // The native engine cannot take the location text as a file: nothing is stored.
    EXPECT_FALSE(store_->AddFile(plan, u"", kOverwrite, false, id));
    EXPECT_EQ(Rows(u"$FILELIST"), 0);
    return;
  }
  ASSERT_TRUE(store_->AddFile(plan, u"", kOverwrite, false, id));
  EXPECT_NE(id.find(u"@$FILELIST"), String::npos);
  // Mode 10: the same date stores nothing; a later one replaces the newest row.
  EXPECT_TRUE(store_->AddFile(plan, u"", kOverwriteIfNewer, false, id));
  EXPECT_EQ(Rows(u"$FILELIST"), 1);
  const String plan2 = Source("plan.txt", "version two!", 45001.25);
  ASSERT_TRUE(store_->AddFile(plan2, u"", kOverwriteIfNewer, false, id));
  EXPECT_EQ(Rows(u"$FILELIST"), 1);
  // Archive adds keep the older row; the same date again stores nothing.
  const String plan3 = Source("plan.txt", "version three", 45002.25);
  ASSERT_TRUE(store_->AddFile(plan3, u"", kOverwrite, true, id));
  ASSERT_TRUE(store_->AddFile(plan3, u"", kOverwrite, true, id));
  EXPECT_EQ(Rows(u"$FILELIST"), 2);
  TdbeFileInfo info = store_->GetFileInfoIn(u"plan.txt", 45001.25);
  ASSERT_TRUE(info.Exists);
  EXPECT_EQ(info.ObjectID, id);
  EXPECT_TRUE(info.FileDateTimeExists);
  EXPECT_NEAR(info.FileDateTime, 45002.25, 1e-6);
  EXPECT_EQ(info.FileSize, 13);
  EXPECT_EQ(info.PathIntern, u"docs");
  EXPECT_NE(info.ObjectIDList.find(u"|"), String::npos);
  // Mode 12 stores under a numbered name, and the row keeps that name.
  ASSERT_TRUE(store_->AddFile(plan, u"plan.txt", kOverwriteKeepBoth, false, id));
  EXPECT_TRUE(store_->DBFileExists(u"plan(2).txt", -1));
  ASSERT_TRUE(store_->AddFile(plan, u"sub/inner.txt", kOverwrite, false, id));
  EXPECT_TRUE(store_->DBFileExists(u"sub/inner.txt", -1));
  EXPECT_FALSE(store_->DBFileExists(u"missing/inner.txt", -1));
  EXPECT_FALSE(store_->AddFile(plan, u"missing/inner.txt", kOverwrite, false, id));
  TdbeFileInfos files;
  ASSERT_TRUE(store_->GetFiles(u"", files));
  EXPECT_EQ(files.size(), 3u);
  // A line break in a source's name cannot add settings to what the engine is told: the data
  // still goes into data rows, not into a container file.
  {
    const int32_t data_rows = Rows(u"$FILEDATA");
    const fs::path odd = dir_ / "store" / "odd\r\nLocationDBF=J\r\nx.txt";
    std::ofstream(odd, std::ios::binary) << "odd";
    ASSERT_TRUE(store_->AddFile(Utf8ToString(odd.string()), u"odd.txt", kOverwrite, false, id));
    EXPECT_EQ(Rows(u"$FILEDATA"), data_rows + 1);
    fs::remove(odd);
    ASSERT_TRUE(store_->DeleteFile(u"odd.txt"));
  }
  // The copies handed to the engine are gone.
  for (const auto& e : fs::directory_iterator(dir_ / "store"))
    EXPECT_EQ(e.path().filename().string().rfind(".add-", 0), std::string::npos) << e.path();

  // Export: the newest version, byte for byte; origin tokens; modes 10 and 12; missing names.
  const fs::path out = dir_ / "out";
  String target;
  ASSERT_TRUE(store_->ExportFile(u"plan.txt", Utf8ToString(out.string()), false, kOverwrite, target));
  EXPECT_EQ(target, Utf8ToString((out / "plan.txt").string()));
  EXPECT_EQ(Read(target), "version three");
  ASSERT_TRUE(store_->ExportFile(u"plan.txt", Utf8ToString(out.string()), false, kOverwriteKeepBoth, target));
  EXPECT_EQ(target, Utf8ToString((out / "plan(1).txt").string()));
  fs::remove(out / "plan.txt");
  ASSERT_TRUE(store_->ExportFile(u"plan.txt", u"[OriginPath]/back", false, kOverwrite, target));
  EXPECT_EQ(target, Utf8ToString((dir_ / "src" / "back" / "plan.txt").string()));
  EXPECT_EQ(Read(target), "version three");
  EXPECT_FALSE(store_->ExportFile(u"none.txt", Utf8ToString(out.string()), false, kOverwrite, target));
  EXPECT_FALSE(store_->ExportFile(u"plan.txt", Utf8ToString(out.string()), false, 7, target));

  // Delete takes every version and its data rows.
  const int32_t data_before = Rows(u"$FILEDATA");
  EXPECT_GT(data_before, 0);
  ASSERT_TRUE(store_->DeleteFile(u"plan.txt"));
  EXPECT_FALSE(store_->DBFileExists(u"plan.txt", -1));
  EXPECT_TRUE(store_->DBFileExists(u"plan(2).txt", -1));
  EXPECT_LT(Rows(u"$FILEDATA"), data_before);

  // Deleting a folder removes its subfolders and their files; only relative paths are taken.
  ASSERT_TRUE(store_->Open(u"/", false));
  EXPECT_FALSE(store_->DeleteFolder(u"/docs"));
  ASSERT_TRUE(store_->DeleteFolder(u"docs"));
  EXPECT_EQ(Rows(u"$DIRLIST"), 0);
  EXPECT_EQ(Rows(u"$FILELIST"), 0);
  EXPECT_EQ(Rows(u"$FILEDATA"), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, FolderTablesTest, ::testing::Values(".nebix", ".nebixdbx"),
                         [](const ::testing::TestParamInfo<std::string>& l_Info) {
                           return l_Info.param == ".nebix" ? std::string("Native") : std::string("Sqlite");
                         });

}  // namespace
}  // namespace nebix::front
