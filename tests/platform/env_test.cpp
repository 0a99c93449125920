// Tests of the Linux Env: share modes between handles of one process, the in-use mark that keeps
// open files from being removed, exclusive creation, unnamed files, the private temporary folder,
// special folders, names, processes and random bytes.
#include "platform/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "platform/power_loss_env.h"
#include "platform_test_util.h"

using namespace nebix::platform;
using nebix::testing::ScratchDir;

namespace {

Env* E() { return Env::Default(); }

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

OpenOptions Opt(bool write, FileShare share, FileCreate create = FileCreate::kMustExist) {
  return OpenOptions{write, create, share};
}

}  // namespace

// Two handles of this one process on one file: the second open is refused exactly when its
// access or its share mode conflicts with the first handle.
TEST(EnvFileShare, TwoHandlesOfOneProcessAreKeptApart) {
  ScratchDir dir;
  const std::string f = dir / "data.bin";
  WriteFile(f, "abc");
  struct Case {
    bool first_write;
    FileShare first_share;
    bool second_write;
    FileShare second_share;
    bool second_opens;
  };
  const Case cases[] = {
      {true, FileShare::kAll, true, FileShare::kAll, true},
      {true, FileShare::kNone, false, FileShare::kAll, false},      // exclusive keeps readers out
      {true, FileShare::kNone, true, FileShare::kNone, false},      // two exclusive writers
      {false, FileShare::kAll, true, FileShare::kNone, false},      // exclusive needs nobody else
      {false, FileShare::kReadOnly, false, FileShare::kAll, true},  // others may read
      {false, FileShare::kReadOnly, true, FileShare::kAll, false},  // ...but not write
      {true, FileShare::kAll, false, FileShare::kReadOnly, false},  // denying write to a writer
      {false, FileShare::kAll, false, FileShare::kReadOnly, true},
      {true, FileShare::kWriteOnly, false, FileShare::kAll, false},  // others may write, not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.first_write << int(c.first_share) << c.second_write << int(c.second_share));
    auto first = E()->OpenFile(f, Opt(c.first_write, c.first_share));
    ASSERT_NE(first, nullptr);
    auto second = E()->OpenFile(f, Opt(c.second_write, c.second_share));
    EXPECT_EQ(second != nullptr, c.second_opens);
    second.reset();
    first.reset();
    // Closing releases everything: an exclusive open succeeds again.
    EXPECT_NE(E()->OpenFile(f, Opt(true, FileShare::kNone)), nullptr);
  }
}

TEST(EnvFileShare, OpenFileIsInUseAndCannotBeRemoved) {
  ScratchDir dir;
  const std::string f = dir / "session.log";
  auto held = E()->OpenFile(f, Opt(true, FileShare::kAll, FileCreate::kOpenOrCreate));
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(E()->RemoveFile(f));
  FileFacts facts;
  EXPECT_TRUE(E()->GetFacts(f, &facts));
  held.reset();
  EXPECT_TRUE(E()->RemoveFile(f));  // an orphan is free
  EXPECT_FALSE(E()->GetFacts(f, &facts));
  EXPECT_FALSE(E()->RemoveFile(f));
}

// A reader that takes no in-use mark keeps nobody from removing the file, and goes on reading the
// file as it was opened; its share mode still counts.
TEST(EnvFileShare, AReaderWithoutTheInUseMarkLetsTheFileBeRemoved) {
  ScratchDir dir;
  const std::string f = dir / "stored.bin";
  ASSERT_TRUE(E()->OpenFile(f, Opt(true, FileShare::kAll, FileCreate::kCreateNew))->WriteAt(0, "kept", 4));
  OpenOptions unmarked = Opt(false, FileShare::kReadOnly);
  unmarked.mark_in_use = false;
  auto reader = E()->OpenFile(f, unmarked);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(E()->OpenFile(f, Opt(true, FileShare::kAll)), nullptr);
  EXPECT_TRUE(E()->RemoveFile(f));
  char got[4] = {};
  size_t n = 0;
  ASSERT_TRUE(reader->ReadAt(0, got, 4, &n));
  EXPECT_EQ(std::string(got, n), "kept");
}

// A lock file opened once: between uses it holds only the in-use mark, so others may open it
// exclusively, and it is taken again only when nobody else has it open.
TEST(EnvFileShare, AReleasedShareIsTakenAgainOnlyWhenFree) {
  ScratchDir dir;
  const std::string f = dir / "write.log";
  auto held = E()->OpenFile(f, Opt(true, FileShare::kNone, FileCreate::kOpenOrCreate));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(E()->OpenFile(f, Opt(true, FileShare::kNone)), nullptr);
  ASSERT_TRUE(held->ReleaseShare());
  EXPECT_FALSE(E()->RemoveFile(f));  // still in use
  {
    auto other = E()->OpenFile(f, Opt(true, FileShare::kNone));
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(held->RetakeShare());
    auto reader = E()->OpenFile(f, Opt(false, FileShare::kAll));
    EXPECT_EQ(reader, nullptr);  // the failed retake left nothing behind but the mark
  }
  {
    auto reader = E()->OpenFile(f, Opt(false, FileShare::kAll));
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(held->RetakeShare());  // a reader is enough to keep an exclusive writer out
  }
  ASSERT_TRUE(held->RetakeShare());
  EXPECT_EQ(E()->OpenFile(f, Opt(false, FileShare::kAll)), nullptr);
  EXPECT_EQ(E()->OpenFile(f, Opt(true, FileShare::kNone)), nullptr);
  ASSERT_TRUE(held->ReleaseShare());
  // A file that lost its name is not taken again: a new file of that name may be in use.
  ASSERT_EQ(::unlink(f.c_str()), 0);
  EXPECT_FALSE(held->RetakeShare());
}

TEST(EnvFiles, CreateOrTruncateEmptiesOnlyAfterTheShareCheck) {
  ScratchDir dir;
  const std::string f = dir / "keep.bin";
  WriteFile(f, "precious");
  auto exclusive = E()->OpenFile(f, Opt(true, FileShare::kNone));
  ASSERT_NE(exclusive, nullptr);
  EXPECT_EQ(E()->OpenFile(f, Opt(true, FileShare::kAll, FileCreate::kCreateOrTruncate)), nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(exclusive->GetSize(&size));
  EXPECT_EQ(size, 8u);
}

TEST(EnvFiles, CreateNewRefusesExistingNamesAndLinks) {
  ScratchDir dir;
  WriteFile(dir / "target", "x");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(E()->OpenFile(dir / "target", Opt(true, FileShare::kAll, FileCreate::kCreateNew)), nullptr);
  EXPECT_EQ(E()->OpenFile(dir / "link", Opt(true, FileShare::kAll, FileCreate::kCreateNew)), nullptr);
  EXPECT_NE(E()->OpenFile(dir / "fresh", Opt(true, FileShare::kAll, FileCreate::kCreateNew)), nullptr);
  // Folders and missing files are no files.
  EXPECT_EQ(E()->OpenFile(dir.path(), Opt(false, FileShare::kAll)), nullptr);
  EXPECT_EQ(E()->OpenFile(dir / "missing", Opt(false, FileShare::kAll)), nullptr);
}

// An unnamed file is in no folder until it is linked, and a link never replaces a name.
TEST(EnvFiles, AnUnnamedFileAppearsOnlyWhenLinkedAndTakesNoExistingName) {
  ScratchDir dir;
  WriteFile(dir / "taken", "old");
  auto file = E()->OpenUnnamedFile(dir.path(), 0644);
  ASSERT_NE(file, nullptr) << "the scratch folder's file system makes unnamed files";
  ASSERT_TRUE(file->WriteAt(0, "new", 3));
  ASSERT_TRUE(file->Sync());
  std::vector<DirEntry> entries;
  ASSERT_TRUE(E()->ListFolder(dir.path(), &entries));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_FALSE(E()->LinkFile(*file, dir / "taken"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(E()->LinkFile(*file, dir / "named"));
  file.reset();
  std::ifstream named(dir / "named");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(named), {}), "new");
  std::ifstream taken(dir / "taken");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "old");
  // Closed unnamed, nothing is left of it.
  ASSERT_NE(E()->OpenUnnamedFile(dir.path(), 0644), nullptr);
  ASSERT_TRUE(E()->ListFolder(dir.path(), &entries));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(E()->OpenUnnamedFile(dir / "missing", 0644), nullptr);
}

TEST(EnvFiles, ReadWriteAtPositionsAndRangeLocks) {
  ScratchDir dir;
  auto a = E()->OpenFile(dir / "f", Opt(true, FileShare::kAll, FileCreate::kCreateOrTruncate));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->WriteAt(4, "wxyz", 4));
  char buf[16] = {};
  size_t got = 0;
  ASSERT_TRUE(a->ReadAt(2, buf, sizeof buf, &got));
  EXPECT_EQ(got, 6u);  // short at the end of the file
  EXPECT_EQ(std::string(buf + 2, 4), "wxyz");

  auto b = E()->OpenFile(dir / "f", Opt(true, FileShare::kAll));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->LockRange(0, 10, true));
  EXPECT_FALSE(b->LockRange(5, 1, false));
  EXPECT_TRUE(a->UnlockRange(0, 10));
  EXPECT_TRUE(b->LockRange(5, 1, false));
  EXPECT_FALSE(a->LockRange(INT64_MAX - 10, 1, true));  // the share-mode bytes are not for callers
}

TEST(EnvFolders, PrivateTempFolderIsOursAndNeverATrap) {
  ScratchDir tmp;
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string name = E()->ProgramFileName();

  std::string folder = PrivateTempFolder(E());
  EXPECT_EQ(folder, tmp / name);
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A name taken by a link (as another user could plant) is not used.
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  ScratchDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), folder.c_str()), 0);
  std::string fallback = PrivateTempFolder(E());
  EXPECT_NE(fallback, folder);
  EXPECT_EQ(fallback.substr(fallback.size() - name.size()), name);
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(EnvFolders, SpecialFoldersByCode) {
  ScratchDir dir;
  setenv("VELMORA_COMMON_APPDATA", dir.path().c_str(), 1);
  EXPECT_EQ(E()->SpecialFolder(kFolderCommonAppData), dir.path() + "/");
  unsetenv("VELMORA_COMMON_APPDATA");
  EXPECT_EQ(E()->SpecialFolder(12345), "");
  std::string docs = E()->SpecialFolder(kFolderDocuments);
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs.back(), '/');
  EXPECT_TRUE(CreateFolderTree(E(), dir / "a/b/c"));
  FileFacts f;
  EXPECT_TRUE(E()->GetFacts(dir / "a/b/c", &f) && f.is_dir);
}

// A level whose sync into the folder above failed may be lost at a power loss: it is taken back,
// so that the next call makes it anew and syncs it, instead of finding it there and trusting it.
TEST(EnvFolders, AFolderTreeWhoseSyncFailedIsTakenBack) {
  ScratchDir dir;
  nebix::testing::PowerLossEnv env(dir.path());
  // The first sync is the top level's, the second the level below it.
  for (int64_t failing = 0; failing < 2; ++failing) {
    SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
    const std::string top = dir / ("a" + std::to_string(failing));
    env.FailSync(failing);
    EXPECT_FALSE(CreateFolderTree(&env, top + "/b"));
    FileFacts f;
    EXPECT_FALSE(env.GetFacts(top, &f));
    env.DiskWorks();
    EXPECT_TRUE(CreateFolderTree(&env, top + "/b"));
    env.PowerLoss();
    EXPECT_TRUE(env.GetFacts(top + "/b", &f) && f.is_dir);
  }
}

TEST(EnvSystem, NamesProcessesAndRandom) {
  std::string host = E()->ComputerName();
  EXPECT_LE(host.size(), 15u);
  for (char c : host) EXPECT_FALSE(c >= 'a' && c <= 'z');
  EXPECT_FALSE(E()->UserName().empty());

  EXPECT_TRUE(E()->RunProgram({"true"}, true));
  EXPECT_FALSE(E()->RunProgram({"false"}, true));
  EXPECT_FALSE(E()->RunProgram({"no-such-program-velmora"}, true));

  // Processes by id: this one and the first one run (the first under another user, perhaps); no id
  // below 1 or beyond the kernel's range names one.
  EXPECT_EQ(E()->ProcessId(), static_cast<int64_t>(::getpid()));
  EXPECT_TRUE(E()->ProcessRuns(E()->ProcessId()));
  EXPECT_TRUE(E()->ProcessRuns(1));
  for (const int64_t pid : {int64_t{0}, int64_t{-1}, (int64_t{1} << 32) + ::getpid()})
    EXPECT_FALSE(E()->ProcessRuns(pid)) << pid;

  std::set<uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomUint64(E()));
  EXPECT_EQ(seen.size(), 100u);
}
