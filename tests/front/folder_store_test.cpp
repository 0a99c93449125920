// The folder store's directory back end on a temporary base folder: archive names, the newest
// version of a file, overwrite modes, and the current folder's texts.
#include "front/folders/folder_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/lib_os.h"
#include "front/front_test_util.h"

namespace nebix::front {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty base folder, with "src" for the local source files and "store" as the
// store's base; TearDown removes all of it.
class FolderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps runs in different processes apart, and remove_all clears
    // whatever an earlier run with the same name left behind.
    base_ = fs::temp_directory_path() / ("folder_store_" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "src");
    TdbeDirOptions options;
    options.BasePath = Utf8ToString((base_ / "store").string());
    store_ = TdbeFolders::Create(nullptr, options);
    fs::create_directories(base_ / "store");
  }
  void TearDown() override { fs::remove_all(base_); }

  // A local file with the content and last-write day number (local time).
  String Source(const std::string& l_Name, const std::string& l_Content, TDateTime l_Date) {
    const fs::path p = base_ / "src" / l_Name;
    // The content is written first, since writing would move the last write time that the next
    // line sets.
    std::ofstream(p, std::ios::binary) << l_Content;
    SetFileLastWrite(Utf8ToString(p.string()), l_Date, false);
    return Utf8ToString(p.string());
  }
  fs::path Stored(const std::string& l_Rel) const { return base_ / "store" / l_Rel; }

  fs::path base_;
  std::unique_ptr<TdbeFolders> store_;
};

TEST(ArchiveNameTest, DatesInNames) {
  // The dash stands for the decimal point, so "43567-5123" reads as 43567.5123, while "12-5" is
  // not taken as a date and a name without a date also gives the default -1.
  EXPECT_NEAR(ArchiveDateOfFileName(u"report.43567-5123.pdf", -1), 43567.5123, 1e-9);
  EXPECT_EQ(ArchiveDateOfFileName(u"report.12-5.pdf", -1), -1);
  EXPECT_EQ(ArchiveDateOfFileName(u"report.pdf", -1), -1);
  // Only the date part is cut and the folder part stays; a name that ArchiveDateOfFileName rejects
  // comes back unchanged.
  EXPECT_EQ(StripArchiveDate(u"a/report.43567-5123.pdf"), u"a/report.pdf");
  EXPECT_EQ(StripArchiveDate(u"report.12-5.pdf"), u"report.12-5.pdf");
  EXPECT_EQ(StripArchiveDate(u"reports.pdf"), u"reports.pdf");
  // A ".." or "." component, or an embedded NUL (the String of length 3 keeps it), makes a name
  // unconfined. Dots inside a component, an empty name and leading or trailing slashes are all
  // accepted.
  for (const String& bad : {String(u".."), String(u"a/../b"), String(u"./a"), String(u"a\0b", 3)})
    EXPECT_FALSE(IsConfinedName(bad));
  for (const String& good : {String(), String(u"a"), String(u"/a/b/"), String(u"a..b"), String(u"...x")})
    EXPECT_TRUE(IsConfinedName(good));
}

TEST_F(FolderStoreTest, CurrentFolderTexts) {
  const String base = store_->DirBasePath;
  // DirBasePath ends in a delimiter, so the full path of the root is the base itself.
  EXPECT_EQ(base.back(), u'/');
  EXPECT_EQ(store_->GetCurrentFullPath(u""), base);
  EXPECT_EQ(store_->GetCurrentRelPath(u""), u"");
  EXPECT_TRUE(store_->Open(u"..", false));
  ASSERT_TRUE(store_->Open(u"a/b", true));
  EXPECT_EQ(store_->GetCurrentRelPath(u""), u"a/b");
  // A trailing slash is dropped, and a leading one marks the path as absolute and is kept, so
  // "/x/" gives "/x" even while a/b is current.
  EXPECT_EQ(store_->GetCurrentRelPath(u"c/"), u"a/b/c");
  EXPECT_EQ(store_->GetCurrentRelPath(u"/x/"), u"/x");
  // The absolute path is joined to the base without doubling the slash, so a base "/s/" with "/x"
  // gives "/s/x".
  EXPECT_EQ(store_->GetCurrentFullPath(u"/x"), base.substr(0, base.size() - 1) + u"/x");
  EXPECT_EQ(store_->GetCurrentFolderName(u""), u"b");
  // A failed absolute walk leaves the root current.
  EXPECT_FALSE(store_->Open(u"/a/missing", false));
  EXPECT_EQ(store_->DirCurrentCount, 0);
  String id1, id2;
  // The failed walk left the root current, so the relative and the absolute name reach the same
  // folder and give the same id.
  ASSERT_TRUE(store_->GetFolderID(u"a/b", id1));
  ASSERT_TRUE(store_->GetFolderID(u"/a/b", id2));
  EXPECT_EQ(id1, id2);
  String rel;
  ASSERT_TRUE(store_->GetRelPathFromID(id1, rel));
  EXPECT_EQ(rel, u"a/b");
  // Asking for the id of a missing folder fails and does not create the folder.
  EXPECT_FALSE(store_->GetFolderID(u"nothing", id1));
  EXPECT_FALSE(fs::exists(Stored("nothing")));
}

TEST_F(FolderStoreTest, NewestVersionAndOverwriteModes) {
  String id;
  const TDateTime day = 43525.5;  // 01.03.2019 12:00
  ASSERT_TRUE(store_->AddFile(Source("report.pdf", "v1", day), u"", kOverwrite, false, id));
  EXPECT_EQ(id, u"report.pdf");
  // Mode 10: the same date stores nothing, a later one does.
  ASSERT_TRUE(store_->AddFile(Source("report.pdf", "same", day), u"", kOverwriteIfNewer, false, id));
  // The stored file still has 2 bytes, the "v1" of the first add, because "same" carries the same
  // date.
  EXPECT_EQ(fs::file_size(Stored("report.pdf")), 2u);
  // An archive add keeps the older file and names the copy by its date.
  ASSERT_TRUE(store_->AddFile(Source("report.pdf", "v2-new", 43567.5), u"", kOverwrite, true, id));
  EXPECT_EQ(id, u"report.43567-5.pdf");
  // A neighbour whose name begins like the report's must not be taken for a version of it.
  std::ofstream(Stored("reports.pdf")) << "other";
  // Asking by the short name and the date finds the archived copy: its id is the dated name, its
  // short name is the plain one, and its size 6 is that of "v2-new".
  TdbeFileInfo info = store_->GetFileInfoIn(u"report.pdf", 43567.5);
  ASSERT_TRUE(info.Exists);
  EXPECT_EQ(info.ObjectID, u"report.43567-5.pdf");
  EXPECT_EQ(info.ShortName, u"report.pdf");
  EXPECT_TRUE(info.FileDateTimeExists);
  EXPECT_EQ(info.FileSize, 6);
  // Mode 12 keeps both.
  ASSERT_TRUE(store_->AddFile(Source("a.txt", "1", day), u"", kOverwrite, false, id));
  ASSERT_TRUE(store_->AddFile(Source("a.txt", "2", day), u"", kOverwriteKeepBoth, false, id));
  ASSERT_TRUE(store_->AddFile(Source("a.txt", "3", day), u"", kOverwriteKeepBoth, false, id));
  // The third add of a.txt with both kept is stored as a(3).txt.
  EXPECT_EQ(id, u"a(3).txt");

  // Export: mode 10 copies only when the target is older by 72 seconds or more.
  const String out = Utf8ToString((base_ / "out").string());
  String target;
  ASSERT_TRUE(store_->ExportFile(u"a.txt", out, false, kOverwrite, target));
  EXPECT_EQ(target, out + u"/a.txt");
  std::ofstream(StringToUtf8(target)) << "local";
  SetFileLastWrite(target, day - 60.0 / 86400, false);
  ASSERT_TRUE(store_->ExportFile(u"a.txt", out, false, kOverwriteIfNewer, target));
  // The target is only 60 seconds older, below the 72-second margin, so nothing is copied and the
  // 5 bytes of "local" stay.
  EXPECT_EQ(fs::file_size(StringToUtf8(target)), 5u);
  SetFileLastWrite(target, day - 80.0 / 86400, false);
  ASSERT_TRUE(store_->ExportFile(u"a.txt", out, false, kOverwriteIfNewer, target));
  // At 80 seconds older the target is past the margin, so the stored 1-byte "1" replaces it.
  EXPECT_EQ(fs::file_size(StringToUtf8(target)), 1u);
  ASSERT_TRUE(store_->ExportFile(u"a.txt", out, false, kOverwriteKeepBoth, target));
  // While a.txt is present in the output folder, keeping both exports the file as a(1).txt.
  EXPECT_EQ(target, out + u"/a(1).txt");
  EXPECT_FALSE(store_->ExportFile(u"none.txt", out, false, kOverwrite, target));
  EXPECT_FALSE(store_->ExportFile(u"a.txt", out, false, 99, target));

  // Delete takes the archived copies along, not a neighbour's file.
  ASSERT_TRUE(store_->DeleteFile(u"report.pdf"));
  EXPECT_FALSE(fs::exists(Stored("report.pdf")));
  EXPECT_FALSE(fs::exists(Stored("report.43567-5.pdf")));
  EXPECT_TRUE(fs::exists(Stored("reports.pdf")));
  EXPECT_FALSE(store_->DeleteFileID(u"x"));
  EXPECT_FALSE(store_->ExportFileID(u"x", out));
}

TEST_F(FolderStoreTest, FailedCopyLeavesNoFile) {
  String id;
  EXPECT_FALSE(
      store_->AddFile(Utf8ToString((base_ / "src" / "missing").string()), u"x", kOverwrite, false, id));
  // The target folder cannot be written: no partial or temporary file stays.
  ASSERT_TRUE(store_->Open(u"ro", true));
  // The owner may read and enter the folder but cannot create files in it.
  fs::permissions(Stored("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not held back by these permission bits, so the check runs only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(store_->AddFile(Source("f.bin", "data", 45000), u"", kOverwrite, false, id));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(Stored("ro"))) left.push_back(e.path().filename().string());
    // Only the folder.id that Open wrote when it made the folder remains.
    EXPECT_EQ(left, std::vector<std::string>{"folder.id"});
  }
  // Write access is given back so that TearDown can remove the folder.
  fs::permissions(Stored("ro"), fs::perms::owner_all);
}

class FolderStoreOnDatabaseTest : public testutil::FrontTest {};

TEST_F(FolderStoreOnDatabaseTest, BaseTokensAndOpenDirectory) {
  db_ = MakeNative("shop.nebix");
  ASSERT_NE(db_, nullptr);
  TdbeDirOptions options;
  options.BasePath = u"[DatabaseFolder]";
  std::unique_ptr<TdbeFolders> folders;
  // Without create, opening a missing folder fails and leaves no folders object.
  EXPECT_FALSE(db_->OpenDirectory(u"docs", options, false, folders));
  EXPECT_EQ(folders, nullptr);
  // With create, both levels are made, docs/2024 becomes current and its folder.id is written.
  ASSERT_TRUE(db_->OpenDirectory(u"docs/2024", options, true, folders));
  ASSERT_NE(folders, nullptr);
  // The token is replaced by a path and a trailing delimiter is added.
  EXPECT_EQ(folders->DirBasePath, Path("shop") + u"/");
  EXPECT_EQ(folders->GetCurrentRelPath(u""), u"docs/2024");
  EXPECT_TRUE(Exists("shop/docs/2024/folder.id"));
  options.BasePath = u"[DatabasePath]files";
  EXPECT_EQ(TdbeFolders::Create(db_.get(), options)->DirBasePath, Path("files") + u"/");
  options.BasePath = u"";
  // An empty base stays empty, with no delimiter added.
  EXPECT_EQ(TdbeFolders::Create(db_.get(), options)->DirBasePath, u"");
  // A base that ends in two delimiters (a token replaced by a path that ends in one) lists whole
  // names.
  options.BasePath = u"[DatabasePath]files//";
  std::unique_ptr<TdbeFolders> doubled = TdbeFolders::Create(db_.get(), options);
  fs::create_directories(StringToUtf8(Path("files")));
  std::ofstream(StringToUtf8(Path("files/victim.nebix"))) << "x";
  TdbeFileInfos files;
  // Listing the base finds the one file by its whole name.
  ASSERT_TRUE(doubled->GetFiles(u"", files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, u"victim.nebix");
}

TEST_F(FolderStoreOnDatabaseTest, CheckOutRecordsTheHolderAndOnlyTheHolderChecksIn) {
  db_ = MakeNative("shop.nebix");
  ASSERT_NE(db_, nullptr);
  TdbeDirOptions options;
  options.BasePath = u"[DatabaseFolder]";
  std::unique_ptr<TdbeFolders> folders;
  ASSERT_TRUE(db_->OpenDirectory(u"Docs", options, true, folders));
  std::ofstream(dir_ / "plan.txt") << "plan";
  String id;
  ASSERT_TRUE(folders->AddFile(Path("plan.txt"), u"", kOverwrite, false, id));

  String lock;
  EXPECT_FALSE(folders->LockFile(u"missing.txt", u"anna", u"", u"", lock));
  // The name matches regardless of case, and the answer text carries "@$CHECKOUT".
  ASSERT_TRUE(folders->LockFile(u"Plan.TXT", u"anna", u"data", u"/home/anna/plan.txt", lock));
  EXPECT_NE(lock.find(u"@$CHECKOUT"), String::npos);
  String second;
  // A second user is refused while anna holds the file.
  EXPECT_FALSE(folders->LockFile(u"plan.txt", u"bob", u"", u"", second));
  // The key is the relative path in lower case: "docs/plan.txt" for a folder opened as "Docs".
  EXPECT_EQ(folders->LockKey(u"plan.txt"), u"docs/plan.txt");
  // Empty filters match any holder; the holder's own computer, account and application user match,
  // while another application user such as bob does not.
  EXPECT_TRUE(folders->FileLocked(u"plan.txt", u"", u"", u""));
  EXPECT_TRUE(folders->FileLocked(u"plan.txt", GetLocalComputerName(), GetWindowsUserName(), u"anna"));
  EXPECT_FALSE(folders->FileLocked(u"plan.txt", u"", u"", u"bob"));
  // The text that LockFile answered is accepted in place of the file name.
  EXPECT_TRUE(folders->FileLocked(lock, u"", u"", u""));
  const TNebixFileLocking info = folders->GetFileLockInfo(u"plan.txt");
  ASSERT_TRUE(info.Exists);
  EXPECT_EQ(info.Device, GetLocalComputerName());
  EXPECT_EQ(info.Username, GetWindowsUserName());
  EXPECT_EQ(info.AppUserName, u"anna");
  EXPECT_EQ(info.LocalFileName, u"/home/anna/plan.txt");
  EXPECT_GT(info.LockDate, 40000);

  // Another application user cannot check it in; the holder can.
  EXPECT_FALSE(folders->UnlockFile(u"plan.txt", u"bob"));
  EXPECT_FALSE(folders->UnlockFile(lock, u"bob"));
  EXPECT_TRUE(folders->FileLocked(u"plan.txt", u"", u"", u""));
  EXPECT_TRUE(folders->UnlockFile(u"plan.txt", u"anna"));
  EXPECT_FALSE(folders->FileLocked(u"plan.txt", u"", u"", u""));

  // A record of another computer: only the administrator removes it.
  std::unique_ptr<TdbeObject> other = db_->CreateObject(u"$CHECKOUT");
  ASSERT_NE(other, nullptr);
  other->SetText(u"FileName", u"docs/plan.txt");
  other->SetText(u"Computer", u"OTHERHOST");
  other->SetText(u"User", u"eve");
  ASSERT_FALSE(other->UpdateEx().empty());
  // Without an application user and without the third argument, the other computer's record stays.
  EXPECT_FALSE(folders->UnlockFile(u"plan.txt"));
  EXPECT_TRUE(folders->FileLocked(u"plan.txt", u"OTHERHOST", u"", u""));
  // Passing true as the third argument removes the other computer's record.
  EXPECT_TRUE(folders->UnlockFile(u"plan.txt", u"", true));
  EXPECT_FALSE(folders->FileLocked(u"plan.txt", u"", u"", u""));
  // A quote cannot reach the filter.
  EXPECT_FALSE(folders->FileLocked(u"x\") OR (1=1", u"", u"", u""));
}

}  // namespace
}  // namespace nebix::front
