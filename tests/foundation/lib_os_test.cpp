// Tests of lib_os: unique ids and temporary names, base folders, waits, address lists, path
// arithmetic, file facts and operations, unique file names, the directory listing and TTempFolder.
#include "foundation/lib_os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "foundation/lib_string.h"
#include "platform/platform_test_util.h"

using namespace nebix;
using nebix::testing::FakeClockEnv;
using nebix::testing::ScopedEnv;
using nebix::testing::ScratchDir;

namespace {

// Converts a UTF-8 path, for example one built with ScratchDir's operator/, into the library's
// String.
String U(const std::string& s) { return Utf8ToString(s); }

// Writes through a temporary ofstream, which is closed at the end of the statement, so the content
// is on disk before the next line runs.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool EndsWith(const String& s, const String& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- system services ----

TEST(LibOsIds, IdsShareThePrefixAndCountUp) {
  // With no window handle set, the id starts with "0-".
  SetMainWindowHandle(nullptr);
  String a = GetUniqueID(), b = GetUniqueID();
  ASSERT_EQ(a.substr(0, 2), u"0-");
  // Everything before the last dash must match between the two calls, and the number after it must
  // go up by exactly one.
  size_t a_dash = a.rfind(u'-'), b_dash = b.rfind(u'-');
  EXPECT_EQ(a.substr(0, a_dash), b.substr(0, b_dash));  // same H and prefix
  EXPECT_EQ(std::stoll(StringToUtf8(b.substr(b_dash + 1))),
            std::stoll(StringToUtf8(a.substr(a_dash + 1))) + 1);
  // The prefix is day number "." milliseconds.
  String prefix = a.substr(2, a_dash - 2);
  size_t dot = prefix.find(u'.');
  ASSERT_NE(dot, String::npos);
  EXPECT_GT(std::stoll(StringToUtf8(prefix.substr(0, dot))), 737000);  // after the year 2019
  // 86400000 is the number of milliseconds in a day, so the part after the dot is a time of day.
  EXPECT_LT(std::stoll(StringToUtf8(prefix.substr(dot + 1))), 86400000);
}

TEST(LibOsIds, WindowPartIsNeverNegative) {
  // Low half 0x80000000, high half 0: the folded value is -2^31 as a 32-bit number.
  SetMainWindowHandle(reinterpret_cast<const void*>(uintptr_t(0x80000000u)));
  // The folded value -2^31 must come out as 2147483648, so the handle part is printed as unsigned.
  EXPECT_EQ(GetUniqueID().substr(0, 11), u"2147483648-");
  // The two 32-bit halves, 1 and 5, are combined with xor, which gives 4.
  SetMainWindowHandle(reinterpret_cast<const void*>(uintptr_t(0x0000000100000005ull)));
  EXPECT_EQ(GetUniqueID().substr(0, 2), u"4-");  // 5 xor 1
  // Clears the handle so that later ids start with "0-" again.
  SetMainWindowHandle(nullptr);
}

TEST(LibOsIds, IdsAreUniqueAcrossThreads) {
  // 8 threads each make 2000 ids, 16000 in all. The set keeps only distinct ids, so any duplicate
  // would lower its size.
  std::vector<std::vector<String>> per_thread(8);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread)
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(GetUniqueID());
    });
  for (auto& t : threads) t.join();
  std::set<String> all;
  for (const auto& ids : per_thread) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 16000u);
}

TEST(LibOsFolders, BaseFoldersByCode) {
  ScratchDir dir;
  // Both variables send the base folders into the scratch folder. They are removed at the end so
  // that later tests see the defaults.
  setenv("VELMORA_COMMON_APPDATA", (dir / "common").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const String program = GetProgramName();
  ASSERT_FALSE(program.empty());

  // The second argument asks for a trailing delimiter. Code 35 answers with one even when not
  // asked, while code 2 adds it only on request. After the calls with the third argument true, the
  // folders exist.
  EXPECT_EQ(GetBaseFolder(35, false, true), U(dir / "common/"));
  EXPECT_TRUE(FolderExists(U(dir / "common")));
  EXPECT_EQ(GetBaseFolder(2, true, true), U(dir / "config/") + program + u"/ressourcen/");
  EXPECT_TRUE(FolderExists(U(dir / "config/") + program + u"/ressourcen"));
  EXPECT_EQ(GetBaseFolder(2, false, false), U(dir / "config/") + program + u"/ressourcen");

  // Code 1 is a folder named after the program, and it must be private to the user (mode 0700).
  String temp = GetBaseFolder(1, false, false);
  EXPECT_TRUE(EndsWith(temp, program));
  EXPECT_TRUE(EndsWith(GetBaseFolder(1, true, false), program + u"/"));
  struct stat st {};
  ASSERT_EQ(stat(StringToUtf8(temp).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(GetBaseFolder(4, false, false).back(), u'/');  // with a delimiter even unasked
  EXPECT_EQ(ProgramFolder(), GetBaseFolder(4, false, false));
  EXPECT_EQ(GetBaseFolder(99, true, true), u"");  // unknown code: empty, nothing raised
  EXPECT_EQ(GetSpecialFolder(99), u"");

  // The temporary name lies directly in the code-1 folder and ends with the given extension.
  String name = UniqueTempFileName(u".query");
  EXPECT_EQ(name.substr(0, temp.size() + 1), temp + u"/");
  EXPECT_TRUE(EndsWith(name, u".query"));
  EXPECT_FALSE(IsExistingFile(name));  // only the name is made

  unsetenv("VELMORA_COMMON_APPDATA");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(LibOsWait, WaitsInStepsOfOneHundredMilliseconds) {
  // FakeClockEnv counts each sleep. Going by the cases, a wait of w ms takes w/100 + 1 steps in
  // integer division: 0 and 99 give 1, 100 gives 2, 250 gives 3.
  FakeClockEnv env;
  ScopedEnv scoped(&env);
  const struct {
    uint32_t wait;
    int steps;
  } cases[] = {{0, 1}, {100, 2}, {250, 3}, {99, 1}};
  for (const auto& c : cases) {
    env.sleeps = 0;
    WaitProcessMessages(c.wait);
    EXPECT_EQ(env.sleeps.load(), c.steps) << c.wait;
  }
}

TEST(LibOsSystem, LocalIpListAndNames) {
  FakeClockEnv env;
  ScopedEnv scoped(&env);
  // With "," the addresses are joined. With "\r\n" each address is followed by it. An empty list
  // gives "\r\n" in the second form but an empty string in the first.
  env.addresses = {"10.0.0.1", "192.168.1.5"};
  EXPECT_EQ(GetLocalIPList(u","), u"10.0.0.1,192.168.1.5");
  EXPECT_EQ(GetLocalIPList(u"\r\n"), u"10.0.0.1\r\n192.168.1.5\r\n");
  env.addresses.clear();
  EXPECT_EQ(GetLocalIPList(u"\r\n"), u"\r\n");
  EXPECT_EQ(GetLocalIPList(u","), u"");
  EXPECT_LE(GetLocalComputerName().size(), 15u);
  EXPECT_FALSE(GetWindowsUserName().empty());
}

// ---- paths ----

TEST(LibOsPaths, DelimitersAndParents) {
  const struct {
    String in, add, remove, parent;
  } cases[] = {
      {u"", u"", u"", u""},
      {u"/x", u"/x/", u"/x", u"/x"},
      {u"/x/", u"/x/", u"/x", u"/x"},
      {u"/a/b/", u"/a/b/", u"/a/b", u"/a/"},
      {u"/a/b", u"/a/b/", u"/a", u"/a/"},
      {u" /a\t", u"/a\t/", u"/a", u"/a"},
      {String(u"/a/b\0junk", 9), u"/a/b", u"/a/b", u"/a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.in));
    // A trailing delimiter changes the parent: "/a/b/" and "/a/b" both give "/a/", while a single
    // top-level name gives itself, as "/x" gives "/x". The leading blank of " /a\t" is dropped,
    // but the trailing tab stays in AddPathDelimiter's result.
    EXPECT_EQ(AddPathDelimiter(c.in), c.add);
    EXPECT_EQ(GetParentFolder(c.in), c.parent);
  }
  EXPECT_EQ(RemovePathDelimiter(u"/a/b/"), u"/a/b");
  EXPECT_EQ(RemovePathDelimiter(u"/a/b"), u"/a/b");
  // Backslashes become forward slashes, including a trailing one.
  EXPECT_EQ(NormalizePathDelimiters(u"a\\b/c\\"), u"a/b/c/");
}

TEST(LibOsPaths, ReplaceInvalidFileChars) {
  EXPECT_EQ(ReplaceInvalidFileChars(u"a/b\\c", u"_", false), u"a_b_c");
  // The third argument collapses runs. With true, "//" becomes a single "_", and even the mixed
  // run ":*?" becomes one "x". With false, each bad character is replaced on its own.
  EXPECT_EQ(ReplaceInvalidFileChars(u"a//b", u"_", true), u"a_b");
  EXPECT_EQ(ReplaceInvalidFileChars(u"a//b", u"_", false), u"a__b");
  EXPECT_EQ(ReplaceInvalidFileChars(u"a:*?b", u"x", true), u"axb");
  EXPECT_EQ(ReplaceInvalidFileChars(u"aX/b", u"x", true), u"axb");  // the pair search ignores case
  // NUL, CR and LF count as invalid, so with an empty replacement they simply vanish.
  EXPECT_EQ(ReplaceInvalidFileChars(String(u"a\0b\r\n", 5), u"", true), u"ab");
  // These sizes pin the two character tables, so any change to either one shows up here.
  EXPECT_EQ(ForbiddenFileChars.size(), 14u);
  EXPECT_EQ(AllowedFileChars.size(), 73u);
}

TEST(LibOsPaths, UniqueFileNames) {
  ScratchDir dir;
  WriteFile(dir / "report.pdf", "x");
  mkdir((dir / "report(1).pdf").c_str(), 0755);
  mkdir((dir / "v.d").c_str(), 0755);
  WriteFile(dir / "v.d/data", "x");
  // report(1).pdf is taken by a folder, so the next free name is report(2).pdf: any existing entry
  // counts, whatever its kind.
  EXPECT_EQ(GetUniqueFileName(U(dir / "report.pdf")), U(dir / "report(2).pdf"));
  EXPECT_EQ(GetUniqueFileName(U(dir / "fresh.pdf")), U(dir / "fresh.pdf"));
  // The dot in the folder name "v.d" is not taken as the file's extension, so the counter goes at
  // the end of "data".
  EXPECT_EQ(GetUniqueFileName(U(dir / "v.d/data")), U(dir / "v.d/data(1)"));
  ASSERT_EQ(symlink("/nonexistent/target", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(GetUniqueFileName(U(dir / "dangling")), U(dir / "dangling(1)"));  // a link counts as taken
}

TEST(LibOsPaths, CompareTimesAndTexts) {
  // One second as a fraction of a day, the unit of these date values. Times 71 s apart compare
  // equal and 73 s apart do not, so the tolerance lies between these two.
  const double second = 1.0 / 86400;
  EXPECT_EQ(CompareFileDateTime(45000 + 71 * second, 45000), 0);
  EXPECT_EQ(CompareFileDateTime(45000 + 73 * second, 45000), 1);
  EXPECT_EQ(CompareFileDateTime(45000, 45000 + 73 * second), -1);
  EXPECT_EQ(CompareIgnoreCase(u"abc", u"ABC"), 0);
  // Results are -1, 0 or 1, and a shorter prefix sorts first.
  EXPECT_EQ(CompareIgnoreCase(u"abc", u"abd"), -1);
  EXPECT_EQ(CompareIgnoreCase(u"b", u"A"), 1);
  EXPECT_EQ(CompareIgnoreCase(u"ab", u"abc"), -1);
  EXPECT_EQ(CompareIgnoreCase(u"ä", u"Ä"), 1);  // ASCII letters only
  // Mask matching ignores case, "*.*" also matches a name without a dot, and "?" stands for one
  // character.
  EXPECT_TRUE(MatchesMask(u"Y.TAB", u"*.tab"));
  EXPECT_FALSE(MatchesMask(u"x", u"*.tab"));
  EXPECT_TRUE(MatchesMask(u"noext", u"*.*"));
  EXPECT_TRUE(MatchesMask(u"a1c", u"a?c"));
  EXPECT_FALSE(MatchesMask(String(60, u'a'), String(30, u'*') + u"b"));  // returns quickly
}

// ---- file facts and operations ----

TEST(LibOsFiles, FactsAndTimes) {
  ScratchDir dir;
  WriteFile(dir / "f.txt", "12345");
  // A name starting with a dot is reported as hidden.
  WriteFile(dir / ".h", "");
  mkdir((dir / "Sub").c_str(), 0755);
  const String f = U(dir / "f.txt");
  EXPECT_EQ(FileSizeByName(f), 5);
  // A wildcard name gives the size of a matching file; here f.txt is the only *.txt.
  EXPECT_EQ(FileSizeByName(U(dir / "*.txt")), 5);
  EXPECT_EQ(FileSizeByName(U(dir / "missing")), 0);
  EXPECT_EQ(FileAttrByName(f), faArchive);
  EXPECT_EQ(FileAttrByName(U(dir / "Sub")), faDirectory);
  EXPECT_EQ(FileAttrByName(U(dir / ".h")), faArchive | faHidden);
  // Removing write permission adds faReadOnly to faArchive.
  chmod((dir / "f.txt").c_str(), 0444);
  EXPECT_EQ(FileAttrByName(f), faArchive | faReadOnly);
  EXPECT_EQ(FileAttrByName(U(dir / "missing")), 0);
  EXPECT_TRUE(DirectoryExistsExact(U(dir / "Sub")));
  EXPECT_TRUE(DirectoryExistsExact(U(dir / "Sub/")));
  // DirectoryExistsExact compares case, so "sub" does not find "Sub", and a file is never taken
  // for a folder.
  EXPECT_FALSE(DirectoryExistsExact(U(dir / "sub")));
  EXPECT_FALSE(DirectoryExistsExact(f));
  EXPECT_GT(GetDiskSize(U(dir.path())), 0);
  EXPECT_EQ(GetDiskSize(u""), 0);

  // The third argument is returned when no time can be read.
  EXPECT_EQ(GetFileLastWrite(U(dir / "missing"), false, 7.5), 7.5);
  EXPECT_EQ(GetFileCreation(U(dir / "Sub"), false, 7.5), 7.5);  // a folder is no file
  // 1 March 2021 13:00:03 local is stored as 13:00:02 (two-second resolution).
  const double t = 44256 + (13 * 3600 + 3) / 86400.0;
  EXPECT_TRUE(SetFileLastWrite(f, t, false));
  EXPECT_NEAR(GetFileLastWrite(f, false, 0), t - 1 / 86400.0, 1e-7);
  // With the second argument true, the time is read as UTC. Setting with true takes the value as
  // UTC, so that round trip matches as well.
  EXPECT_NEAR(GetFileLastWrite(f, true, 0), LocalToUtc(t - 1 / 86400.0), 1e-7);
  EXPECT_TRUE(SetFileLastWrite(f, t, true));
  EXPECT_NEAR(GetFileLastWrite(f, true, 0), t - 1 / 86400.0, 1e-7);
  EXPECT_FALSE(SetFileLastWrite(U(dir / "missing"), t, false));  // a failure is not reported as success
  EXPECT_GT(GetFileCreation(f, false, 0), 40000);
}

TEST(LibOsFiles, CopyMoveRemoveAndFolderTrees) {
  ScratchDir dir;
  WriteFile(dir / "a", "alpha");
  WriteFile(dir / "b", "an older, longer content");
  const String a = U(dir / "a"), b = U(dir / "b");
  // A fixed time, so the copy's kept time can be checked.
  SetFileLastWrite(a, 44000.5, false);

  EXPECT_TRUE(FileCopy(a, b));
  // b was longer than a, so a size of 5 shows that the copy replaced the whole old content.
  EXPECT_EQ(FileSizeByName(b), 5);
  EXPECT_NEAR(GetFileLastWrite(b, false, 0), 44000.5, 1e-7);  // the copy keeps the time
  EXPECT_FALSE(FileCopy(U(dir / "missing"), b));
  // A missing source and a folder as the source both make the copy fail.
  EXPECT_FALSE(FileCopy(U(dir.path()), b));
  {
    // A copy that cannot keep the time is not answered as made.
    struct NoTimesEnv : platform::EnvWrapper {
      // Wraps the default env and refuses only the setting of the modification time. The third
      // argument of FileCopy asks for the time to be kept.
      NoTimesEnv() : EnvWrapper(platform::Env::Default()) {}
      bool SetModifiedTime(const std::string&, int64_t) override { return false; }
    } no_times;
    ScopedEnv scoped(&no_times);
    EXPECT_FALSE(FileCopy(a, b, true));
  }

  EXPECT_FALSE(FileMove(a, b));  // the target exists
  EXPECT_TRUE(FileMove(a, U(dir / "c")));
  EXPECT_FALSE(IsExistingFile(a));

  {
    // The handle stays open until the end of this block. Afterwards removal succeeds, and a second
    // removal fails because the file is gone.
    auto held = platform::Env::Default()->OpenFile(dir / "c", {false});
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(RemoveFile(U(dir / "c")));  // in use
  }
  EXPECT_TRUE(RemoveFile(U(dir / "c")));
  EXPECT_FALSE(RemoveFile(U(dir / "c")));

  ScratchDir outside;
  WriteFile(outside / "keep", "x");
  ASSERT_TRUE(ForceFolders(U(dir / "t/u/v")));
  WriteFile(dir / "t/u/v/file", "x");
  // A link inside the tree points at a folder outside it.
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "t/u/link").c_str()), 0);
  // With false, a tree that is not empty is kept. With true, it is removed with its content, and a
  // trailing delimiter is accepted. Deleting a tree that no longer exists answers false.
  EXPECT_FALSE(DeleteFolderTree(U(dir / "t"), false));  // not empty
  EXPECT_TRUE(DeleteFolderTree(U(dir / "t/"), true));
  EXPECT_FALSE(FolderExists(U(dir / "t")));
  EXPECT_TRUE(IsExistingFile(U(outside / "keep")));  // a link is removed, never followed
  EXPECT_FALSE(DeleteFolderTree(U(dir / "t"), true));
}

// ---- listing ----

class LibOsListing : public ::testing::Test {
 protected:
  // The tree holds two files and a hidden one at the top, folder x with c.tab, folder y.tab with
  // d.tab, and link.tab pointing to an outside folder that holds e.tab. e.tab must never appear in
  // any listing.
  void SetUp() override {
    WriteFile(dir / "a.txt", "aa");
    WriteFile(dir / "b.tab", "bbb");
    WriteFile(dir / ".hid.tab", "");
    mkdir((dir / "x").c_str(), 0755);
    WriteFile(dir / "x/c.tab", "");
    mkdir((dir / "y.tab").c_str(), 0755);
    WriteFile(dir / "y.tab/d.tab", "");
    WriteFile(outside / "e.tab", "");
    symlink(outside.path().c_str(), (dir / "link.tab").c_str());
    root = U(dir.path());
  }
  // files and folders choose which kinds of entry are listed, recursive lets subfolders be
  // entered, and templ is the line written for each entry, ending in "\r\n".
  String List(const String& path, const String& mask, int32_t attr, bool files, bool folders, bool recursive,
              const String& templ, const TDirectoryFilter& filter = nullptr) {
    return GetDirectory(path, mask, attr, files, folders, recursive, templ, filter);
  }
  ScratchDir dir, outside;
  String root;
};

TEST_F(LibOsListing, MaskRecursionAndAttributes) {
  // Only folders whose own names match are entered; links are never listed or entered.
  EXPECT_EQ(List(root + u"/", u"*.tab", 0, true, false, true, u"[RelFileName]"),
            u".hid.tab\r\nb.tab\r\ny.tab/d.tab\r\n");
  // Asking for faArchive leaves only b.tab: both the hidden file and the entry inside y.tab drop
  // out.
  EXPECT_EQ(List(root + u"/", u"*.tab", faArchive, true, false, true, u"[RelFileName]"), u"b.tab\r\n");
  // Folders have sort type "D" and size 0.
  EXPECT_EQ(List(root, u"*", 0, false, true, false, u"[FileNameExt]|[SortType]|[Size]"),
            u"x|D|0\r\ny.tab|D|0\r\n");
  // With files and folders both false, nothing is listed. A missing path and an empty folder also
  // give an empty string.
  EXPECT_EQ(List(root, u"*", 0, false, false, true, u"[FileNameExt]"), u"");
  EXPECT_EQ(List(U(dir / "x/none"), u"*", 0, true, true, true, u"[FileNameExt]"), u"");
  mkdir((dir / "empty").c_str(), 0755);
  EXPECT_EQ(List(U(dir / "empty"), u"*", 0, true, true, true, u"[FileNameExt]"), u"");
}

TEST_F(LibOsListing, RelativeFormsDependOnTheGivenPath) {
  const String t = u"[RelPath]|[RelFileName]";
  // The filter receives a path and keeps the entry only when it returns true; here it drops every
  // path containing ".tab". Without a trailing delimiter on the given path, the relative forms
  // start with "/". With one (the with_delimiter case below), they do not.
  EXPECT_EQ(List(root, u"*", 0, true, false, true, t,
                 [](const String& p) { return p.find(u".tab") == String::npos; }),
            u"/|/a.txt\r\n");
  // c.tab lies only in x, and without recursion x is not entered.
  EXPECT_EQ(List(root, u"c.tab", 0, true, false, false, t), u"");
  EXPECT_EQ(List(U(dir / "x"), u"*", 0, true, false, false, t), u"/|/c.tab\r\n");
  // With faDirectory in the attributes, recursion reaches x/c.tab, and its relative path ends with
  // a delimiter.
  const String both = List(root, u"*", faArchive | faDirectory, true, false, true, t);
  EXPECT_NE(both.find(u"/x/|/x/c.tab\r\n"), String::npos);
  const String with_delimiter = List(root + u"/", u"*", faArchive | faDirectory, true, false, true, t);
  EXPECT_NE(with_delimiter.find(u"|a.txt\r\n"), String::npos);
  EXPECT_NE(with_delimiter.find(u"x/|x/c.tab\r\n"), String::npos);
}

TEST_F(LibOsListing, TemplatesAndPlaceholders) {
  // A template without placeholders is written once for each match.
  EXPECT_EQ(List(root, u"*.txt", 0, true, false, false, u"row"), u"row\r\n");
  const String f = U(dir / "a.txt");
  SetFileLastWrite(f, 44256.5, false);
  EXPECT_EQ(List(root, u"a.txt", 0, true, false, false,
                 u"[filename]|[FILENAMEEXT]|[PathFileNameExt]|[Path]|[DisplayPath]|[Attr]|[FDateTime]"),
            u"a|a.txt|" + f + u"|" + root + u"/|" + root + u"|32|44256.5\r\n");
  String utc = List(root, u"a.txt", 0, true, false, false, u"[FDateTimeUTC]");
  ASSERT_TRUE(EndsWith(utc, u"\r\n"));
  // The UTC value is parsed back to a number and compared within 1e-9.
  EXPECT_NEAR(StrToFloatDot(utc.substr(0, utc.size() - 2), 0), LocalToUtc(44256.5), 1e-9);
  EXPECT_EQ(List(root, u"a.txt", 0, true, false, false, u"[Date] [Time]|[DateTime]"),
            DateToStrSafe(44256.5) + u" " + TimeToStrSafe(44256.5) + u"|" + DateTimeToStrSafe(44256.5, 0) +
                u"\r\n");
  EXPECT_EQ(List(root, u"a.txt", 0, true, false, false, u"[FDateTimeCreate]"),
            FloatToStrDot(GetFileCreation(f, false, 0)) + u"\r\n");
  // A file whose name looks like a placeholder is written as it is.
  WriteFile(dir / "[Size]", "");
  EXPECT_EQ(List(root, u"[Size]", 0, true, false, false, u"[FileNameExt]"), u"[Size]\r\n");
}

TEST(LibOsTempFolder, CreatesPrivateFolderAndDeletesItWithItsContent) {
  String path;
  {
    // The default folder lies directly inside a folder named after the program and is private
    // (mode 0700). Leaving the block deletes it together with the file written inside.
    TTempFolder t;
    path = t.Path;
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(t.FullPath(), path + u"/");
    EXPECT_TRUE(EndsWith(GetParentFolder(path), GetProgramName() + u"/"));
    struct stat st {};
    ASSERT_EQ(stat(StringToUtf8(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    WriteFile(StringToUtf8(t.FullPath()) + "inner", "x");
  }
  EXPECT_FALSE(FolderExists(path));

  ScratchDir dir;
  WriteFile(dir / "file", "x");
  // No folder can be made below a file, so Path stays empty.
  TTempFolder under_file(U(dir / "file"));  // cannot be made below a file
  EXPECT_EQ(under_file.Path, u"");
  auto given = std::make_unique<TTempFolder>(U(dir / "base"));
  EXPECT_EQ(GetParentFolder(given->Path), U(dir / "base/"));
  String given_path = given->Path;
  // FreeAllTempFolders deletes every live temporary folder and clears Path, while the object
  // itself is still alive.
  FreeAllTempFolders();
  EXPECT_FALSE(FolderExists(given_path));
  EXPECT_EQ(given->Path, u"");
}
