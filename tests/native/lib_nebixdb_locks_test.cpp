// Tests of the lock files and the write lock: two processes (fork) and two engine objects of one
// process writing one database are kept apart; the administrator lock refuses other opens with
// -1040 and is refused with -1041 while others hold the database; session files take numbered
// names; leftovers of crashed processes are cleared; creating over a database in use gives
// -1042; closing never removes a write-lock file that another handle holds.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;
using Peer = TDatabaseEngineTestPeer;
using namespace std::chrono_literals;

// Runs l_Child in a forked process that first closes the descriptors it inherited (an inherited
// descriptor would share the parent's locks); its result is the exit status.
template <typename Child>
pid_t Fork(int l_KeepFd, Child l_Child) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != l_KeepFd) close(fd);
    }
    _exit(l_Child());
  }
  return pid;
}

int ExitStatus(pid_t l_Pid) {
  int status = 0;
  if (waitpid(l_Pid, &status, 0) != l_Pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Reads what the pipe holds within l_Ms milliseconds ("" when nothing came).
std::string ReadPipe(int l_Fd, int l_Ms) {
  pollfd p{l_Fd, POLLIN, 0};
  if (poll(&p, 1, l_Ms) <= 0) return std::string();
  char buf[256];
  const ssize_t n = read(l_Fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class LockTest : public NativeDbTest {
 protected:
  String SessionName(const String& l_Suffix = String()) const {
    return Path("kunden.log." + StringToUtf8(GetLocalComputerName() + l_Suffix));
  }
  static bool Exists(const String& l_Name) { return std::filesystem::exists(StringToUtf8(l_Name)); }
};

TEST_F(LockTest, TwoProcessesWritingAreKeptApartByTheWriteLock) {
  CreateAndOpen();
  ASSERT_TRUE(Peer::Lock(*engine_));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const String db = db_;
  const pid_t child = Fork(fds[1], [&] {
    TDatabaseEngine e;
    if (!e.OpenDB(db)) return 2;
    (void)!write(fds[1], "s", 1);
    const String id = AddObject(e, u"[TAB_PAR]", {{u"VarName", u"from child"}});  // waits for the lock
    const std::string utf8 = StringToUtf8(id);
    (void)!write(fds[1], utf8.data(), utf8.size());
    e.CloseDB();
    return id.empty() ? 3 : 0;
  });
  close(fds[1]);
  ASSERT_EQ(ReadPipe(fds[0], 10000), "s");
  const int64_t held = FileLength();
  EXPECT_EQ(ReadPipe(fds[0], 600), "");  // the child waits
  EXPECT_EQ(FileLength(), held);

  ASSERT_TRUE(Peer::Unlock(*engine_));
  const std::string id = ReadPipe(fds[0], 10000);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(ExitStatus(child), 0);
  close(fds[0]);
  auto o = Load(*engine_, Utf8ToString(id));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->GetText(u"VarName", u""), u"from child");
}

TEST_F(LockTest, TwoProcessesWritingAtOnceLoseNothing) {
  CreateAndOpen();
  engine_->CloseDB();
  constexpr int kEach = 300;
  const String db = db_;
  std::vector<std::pair<pid_t, int>> children;
  for (int c = 0; c < 2; ++c) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = Fork(fds[1], [&, c] {
      TDatabaseEngine e;
      if (!e.OpenDB(db)) return 2;
      for (int i = 0; i < kEach; ++i) {
        // Forked children share the parent's id run: each names its own objects.
        TdbeObject obj;
        if (!obj.CreateObject(&e, u"[TAB_PAR]")) return 3;
        obj.SetObjectID(u"child" + IntToStrSafe(c) + u"-" + IntToStrSafe(i));
        obj.SetText(u"VarName", IntToStrSafe(c * 1000 + i));
        const String id = obj.Update();
        if (id.empty()) return 3;
        const std::string line = StringToUtf8(id) + "\n";
        if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
      }
      e.CloseDB();
      return 0;
    });
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::vector<std::string> ids[2];
  for (int c = 0; c < 2; ++c) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(children[c].second, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    close(children[c].second);
    EXPECT_EQ(ExitStatus(children[c].first), 0);
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      ids[c].push_back(all.substr(at, nl - at));
    EXPECT_EQ(ids[c].size(), static_cast<size_t>(kEach));
  }
  ASSERT_TRUE(OpenDatabase(db_, engine_));
  for (int c = 0; c < 2; ++c) {
    for (size_t i = 0; i < ids[c].size(); ++i) {
      auto o = Load(*engine_, Utf8ToString(ids[c][i]));
      ASSERT_TRUE(o) << ids[c][i];
      EXPECT_EQ(o->GetText(u"VarName", u""), IntToStrSafe(c * 1000 + static_cast<int>(i)));
    }
  }
}

// Stands for another process that makes the write-lock file and takes it exclusively between our
// test for the file and our own making of it.
class LockFileRaceEnv : public platform::EnvWrapper {
 public:
  explicit LockFileRaceEnv(std::string l_LockPath)
      : EnvWrapper(platform::Env::Default()), lock_path_(std::move(l_LockPath)) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, const platform::OpenOptions& o) override {
    if (p == lock_path_ && o.share == platform::FileShare::kAll && !other_ && !released_) {
      platform::OpenOptions exclusive;
      exclusive.write = true;
      exclusive.create = platform::FileCreate::kOpenOrCreate;
      exclusive.share = platform::FileShare::kNone;
      other_ = target()->OpenFile(p, exclusive);
      EXPECT_TRUE(other_);
      releaser_ = std::thread([this] {
        std::this_thread::sleep_for(300ms);
        released_ = true;
        other_.reset();
      });
    }
    return target()->OpenFile(p, o);
  }
  ~LockFileRaceEnv() override {
    if (releaser_.joinable()) releaser_.join();
  }
  std::atomic<bool> released_{false};

 private:
  std::string lock_path_;
  std::unique_ptr<platform::File> other_;
  std::thread releaser_;
};

// Two engines that find no write-lock file at the same moment both try to make it; the one that
// loses must wait for the other's lock on that file, not take a lock of its own elsewhere.
TEST_F(LockTest, LosingTheRaceToMakeTheWriteLockFileWaitsForItsHolder) {
  CreateAndOpen();
  engine_->CloseDB();  // no write-lock file is left
  const std::string lock = StringToUtf8(db_) + ".log";
  ASSERT_FALSE(std::filesystem::exists(lock));
  LockFileRaceEnv env(lock);
  platform::Env* previous = platform::Env::SetDefaultForTesting(&env);
  {
    TDatabaseEngine e;
    ASSERT_TRUE(e.OpenDB(db_));
    EXPECT_FALSE(AddObject(e, u"[TAB_PAR]", {{u"VarName", u"after the other"}}).empty());
    EXPECT_TRUE(env.released_);  // written only once the other let go
    e.CloseDB();
  }
  platform::Env::SetDefaultForTesting(previous);
}

TEST_F(LockTest, AnAdministratorLockRefusesEveryOtherOpen) {
  CreateAndOpen();
  ASSERT_EQ(engine_->LockFileOpenAdmin(), 0);
  const String db = db_;
  const pid_t child = Fork(-1, [&] {
    TDatabaseEngine e;
    if (e.OpenDB(db)) return 1;
    return e.LockFileOpen() == kErrAdminHolds ? 0 : 2;
  });
  EXPECT_EQ(ExitStatus(child), 0);

  TDatabaseEngine second;  // a second engine object of this process fares no better
  EXPECT_FALSE(second.OpenDB(db_));
  EXPECT_EQ(second.LockFileOpen(), kErrAdminHolds);

  EXPECT_EQ(engine_->LockFileCloseAdmin(), 0);
  EXPECT_TRUE(second.OpenDB(db_));
  second.CloseDB();
}

TEST_F(LockTest, AdministratorLockNeedsTheDatabaseToItself) {
  CreateAndOpen();
  EXPECT_EQ(engine_->LockFileOpenAdmin(), 0);  // its own session file does not count
  EXPECT_EQ(engine_->LockFileCloseAdmin(), 0);
  EXPECT_FALSE(Exists(Path("kunden.log.admin")));

  TDatabaseEngine other;
  ASSERT_TRUE(other.OpenDB(db_));
  EXPECT_EQ(engine_->LockFileOpenAdmin(), kErrUsersHold);
  other.CloseDB();
  EXPECT_EQ(engine_->LockFileOpenAdmin(), 0);
}

TEST_F(LockTest, SessionFilesTakeNumberedNames) {
  CreateAndOpen();
  EXPECT_EQ(engine_->dbLockFileName, SessionName());
  TDatabaseEngine second, third;
  ASSERT_TRUE(second.OpenDB(db_));
  ASSERT_TRUE(third.OpenDB(db_));
  EXPECT_EQ(second.dbLockFileName, SessionName(u"(2)"));
  EXPECT_EQ(third.dbLockFileName, SessionName(u"(3)"));
  EXPECT_FALSE(second.dbReadOnly);  // the open clears what the session step set
  for (const String& name : {SessionName(), SessionName(u"(2)"), SessionName(u"(3)")})
    EXPECT_TRUE(Exists(name));

  engine_->CloseDB();
  EXPECT_FALSE(Exists(SessionName()));
  TDatabaseEngine fourth;
  ASSERT_TRUE(fourth.OpenDB(db_));
  EXPECT_EQ(fourth.dbLockFileName, SessionName());
  for (TDatabaseEngine* e : {&second, &third, &fourth}) e->CloseDB();
  EXPECT_FALSE(Exists(SessionName(u"(2)")));
}

TEST_F(LockTest, LeftoversOfACrashedProcessAreCleared) {
  ASSERT_EQ(CreateDatabase(db_), 0);
  // Lock files are made empty.
  for (const String& name : {SessionName(), Path("kunden.log.admin"), SessionName(u"(2)")}) {
    std::ofstream(StringToUtf8(name)).flush();
  }
  ASSERT_TRUE(OpenDatabase(db_, engine_));
  EXPECT_FALSE(Exists(Path("kunden.log.admin")));
  EXPECT_EQ(engine_->dbLockFileName, SessionName());
  engine_->CloseDB();
  // Nobody holds the numbered leftover either: creating anew clears it.
  EXPECT_EQ(CreateDatabase(db_), 0);
  EXPECT_FALSE(Exists(SessionName(u"(2)")));
}

TEST_F(LockTest, CreatingOverADatabaseInUseIsRefused) {
  CreateAndOpen();
  AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"keep"}});
  const std::vector<uint8_t> before = Bytes();
  EXPECT_EQ(CreateDatabase(db_), kErrDatabaseInUse);
  EXPECT_EQ(Bytes(), before);
  engine_->CloseDB();
  EXPECT_EQ(CreateDatabase(db_), 0);
  EXPECT_EQ(FileLength(), 23400);
}

// Runs l_Write on a thread and tells whether it finished within l_Wait.
class Background {
 public:
  template <typename F>
  explicit Background(F l_Write)
      : thread_([this, l_Write] {
          l_Write();
          done_ = true;
        }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  bool DoneWithin(std::chrono::milliseconds l_Wait) {
    const auto end = std::chrono::steady_clock::now() + l_Wait;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return done_;
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(LockTest, TwoEngineObjectsOfOneProcessAreKeptApartAndTheLockNests) {
  CreateAndOpen();
  TDatabaseEngine other;
  ASSERT_TRUE(other.OpenDB(db_));
  ASSERT_TRUE(Peer::Lock(*engine_));
  ASSERT_TRUE(Peer::Lock(*engine_));
  EXPECT_EQ(engine_->WriteLockCount(), 2);
  // A write of the holder nests: 2, 3, 2.
  EXPECT_FALSE(AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"a"}}).empty());
  EXPECT_EQ(engine_->WriteLockCount(), 2);

  String otherId;
  {
    Background writer([&] { otherId = AddObject(other, u"[TAB_PAR]", {{u"VarName", u"b"}}); });
    EXPECT_FALSE(writer.DoneWithin(400ms));
    ASSERT_TRUE(Peer::Unlock(*engine_));
    EXPECT_EQ(engine_->WriteLockCount(), 1);
    EXPECT_FALSE(writer.DoneWithin(400ms));  // one level is still held
    ASSERT_TRUE(Peer::Unlock(*engine_));
    EXPECT_EQ(engine_->WriteLockCount(), 0);
    EXPECT_TRUE(writer.DoneWithin(60s));
  }
  EXPECT_FALSE(otherId.empty());
  EXPECT_TRUE(Peer::Unlock(*engine_));  // a release without a lock does nothing
  EXPECT_EQ(engine_->WriteLockCount(), 0);
  other.CloseDB();
}

TEST_F(LockTest, DeletingAnObjectWaitsForTheWriteLock) {
  CreateAndOpen();
  const String id = AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"gone"}});
  TDatabaseEngine other;
  ASSERT_TRUE(other.OpenDB(db_));
  TdbePageItem item;
  ASSERT_TRUE(FindPageItem(other.FileHandle().get(), other.TableDefs, id, item));
  TdbeObject victim;
  ASSERT_TRUE(victim.GetObject(&other, item));

  ASSERT_TRUE(Peer::Lock(*engine_));
  bool deleted = false;
  {
    Background writer([&] { deleted = victim.Delete(); });
    EXPECT_FALSE(writer.DoneWithin(400ms));
    EXPECT_TRUE(Load(*engine_, id));  // nothing written while the lock is held
    ASSERT_TRUE(Peer::Unlock(*engine_));
    EXPECT_TRUE(writer.DoneWithin(60s));
  }
  EXPECT_TRUE(deleted);
  EXPECT_EQ(other.WriteLockCount(), 0);
  EXPECT_FALSE(Load(*engine_, id));
  other.CloseDB();
}

TEST_F(LockTest, ClosingNeverRemovesAWriteLockFileThatIsHeld) {
  CreateAndOpen();
  TDatabaseEngine other, third;
  ASSERT_TRUE(other.OpenDB(db_));
  ASSERT_TRUE(third.OpenDB(db_));
  ASSERT_TRUE(Peer::Lock(*engine_));
  const String writeLock = db_ + u".log";
  ASSERT_TRUE(Exists(writeLock));
  other.CloseDB();
  EXPECT_TRUE(Exists(writeLock));
  {
    // Had the close removed the file, the third engine would lock a new file of that name.
    Background writer([&] { AddObject(third, u"[TAB_PAR]", {{u"VarName", u"c"}}); });
    EXPECT_FALSE(writer.DoneWithin(400ms));
    ASSERT_TRUE(Peer::Unlock(*engine_));
    EXPECT_TRUE(writer.DoneWithin(60s));
  }
  third.CloseDB();
  engine_->CloseDB();
  EXPECT_FALSE(Exists(writeLock));
}

TEST_F(LockTest, TheWriteLockIsLetGoAfterEachWriteThoughItsFileStaysOpen) {
  CreateAndOpen();
  ASSERT_FALSE(AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"first"}}).empty());
  EXPECT_EQ(engine_->WriteLockCount(), 0);
  // Another process takes the lock between our writes and keeps us waiting while it holds it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const String db = db_;
  const std::string go = PathUtf8("go");
  const pid_t child = Fork(fds[1], [&] {
    TDatabaseEngine e;
    if (!e.OpenDB(db)) return 2;
    Peer::Lock(e);
    (void)!write(fds[1], "l", 1);
    for (int i = 0; i < 1000 && !std::filesystem::exists(go); ++i) std::this_thread::sleep_for(10ms);
    const String id = AddObject(e, u"[TAB_PAR]", {{u"VarName", u"child"}});
    Peer::Unlock(e);
    e.CloseDB();
    return id.empty() ? 3 : 0;
  });
  close(fds[1]);
  ASSERT_EQ(ReadPipe(fds[0], 10000), "l");
  String second;
  {
    const int64_t held = FileLength();
    Background writer([&] { second = AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"second"}}); });
    EXPECT_FALSE(writer.DoneWithin(400ms));
    EXPECT_EQ(FileLength(), held);
    std::ofstream(go).put('g');
    EXPECT_TRUE(writer.DoneWithin(60s));
  }
  EXPECT_EQ(ExitStatus(child), 0);
  close(fds[0]);
  ASSERT_TRUE(Load(*engine_, second));
  // The writes on both sides are all there, the child's included.
  EXPECT_FALSE(AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"third"}}).empty());
}

}  // namespace
}  // namespace nebix::native
