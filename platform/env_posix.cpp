// PosixEnv: the Linux implementation of Env. Files are opened with O_CLOEXEC and read and written
// with pread/pwrite; share modes and the "in use" mark are open-file-description locks on reserved
// bytes at the top of the offset range, so they also keep apart two handles of one process.
// Syscalls are retried on EINTR, except close. Depends on POSIX, Linux (statx, OFD locks) and
// the kernel's random generator (getrandom).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"

extern char** environ;

namespace nebix::platform {
namespace {

// Reserved lock bytes. Every handle holds kOpenByte shared (the "in use" mark that RemoveFile
// tests); a handle holds kAccess* shared for the access it has and kDeny* shared for what it
// denies to others. A new handle takes its own bytes first and then looks for conflicting ones,
// so of two handles that open at the same moment at most one succeeds.
constexpr off_t kLockBase = static_cast<off_t>(INT64_MAX - 255);
constexpr off_t kOpenByte = kLockBase + 0;
constexpr off_t kAccessRead = kLockBase + 1;
constexpr off_t kAccessWrite = kLockBase + 2;
constexpr off_t kDenyRead = kLockBase + 3;
constexpr off_t kDenyWrite = kLockBase + 4;

template <typename F>
auto RetryOnEintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Takes (type F_RDLCK/F_WRLCK) or releases (F_UNLCK) an OFD lock without waiting.
// Returns 0, or the errno.
int OfdLock(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  int r = RetryOnEintr([&] { return fcntl(fd, F_OFD_SETLK, &fl); });
  return r == 0 ? 0 : errno;
}

// True when another open file description holds a lock that conflicts with a write lock on the
// byte (or on any of the l_len bytes from it).
bool OthersHold(int fd, off_t byte, off_t len = 1) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = len;
  fl.l_pid = 0;
  if (RetryOnEintr([&] { return fcntl(fd, F_OFD_GETLK, &fl); }) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Errors that mean "this file system keeps no locks": the file is then used without share modes.
bool LocksUnsupported(int err) {
  return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS;
}

int64_t ToNanos(const struct statx_timestamp& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

void FillFacts(const struct statx& sx, FileFacts* f) {
  f->is_dir = S_ISDIR(sx.stx_mode);
  f->mode = sx.stx_mode;
  f->size = sx.stx_size;
  f->read_only = (sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  f->mtime_ns = ToNanos(sx.stx_mtime);
  f->btime_ns = (sx.stx_mask & STATX_BTIME) ? ToNanos(sx.stx_btime) : f->mtime_ns;
}

bool StatxAt(int dirfd, const char* path, int flags, FileFacts* f) {
  struct statx sx {};
  if (RetryOnEintr([&] { return statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx); }) != 0)
    return false;
  FillFacts(sx, f);
  return true;
}

std::string WithSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p;
}

std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeFolder() {
  std::string home = EnvVar("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

// $name when it is an absolute path, else HOME + fallback ("" when HOME is unknown).
std::string XdgFolder(const char* name, const char* fallback) {
  std::string v = EnvVar(name);
  if (!v.empty() && v[0] == '/') return v;
  std::string home = HomeFolder();
  return home.empty() ? std::string() : WithSlash(home) + fallback;
}

std::string ProgramPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buf, size_t(n));
}

bool TakeAccessLocks(int fd, bool write, FileShare share);

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  // The share mode it was opened with, for ReleaseShare and RetakeShare (only when the file system
  // keeps locks).
  void KeepShare(bool write, FileShare share) {
    shares_ = true;
    write_ = write;
    share_ = share;
  }
  ~PosixFile() override { ::close(fd_); }  // never retried; drops every OFD lock of the handle

  bool ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
      ssize_t r = RetryOnEintr([&] { return ::pread(fd_, p + done, n - done, off_t(offset + done)); });
      if (r < 0) {
        *got = 0;
        return false;
      }
      if (r == 0) break;
      done += size_t(r);
    }
    *got = done;
    return true;
  }

  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    size_t done = 0;
    auto* p = static_cast<const char*>(buf);
    while (done < n) {
      ssize_t r = RetryOnEintr([&] { return ::pwrite(fd_, p + done, n - done, off_t(offset + done)); });
      if (r <= 0) {
        NoteWriteError(r < 0 ? errno : ENOSPC);  // nothing written and no error: no room
        return false;
      }
      done += size_t(r);
    }
    return true;
  }

  // Asks for the size alone: a question that includes the file's times makes the kernel give the
  // next write a fine-grained change time, so each write dirties the inode and each data sync
  // writes it too (a second disk write per sync).
  bool GetSize(uint64_t* size) override {
    struct statx sx {};
    if (RetryOnEintr([&] { return statx(fd_, "", AT_EMPTY_PATH, STATX_SIZE, &sx); }) == 0 &&
        (sx.stx_mask & STATX_SIZE) != 0) {
      *size = uint64_t(sx.stx_size);
      return true;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    *size = uint64_t(st.st_size);
    return true;
  }

  bool Truncate(uint64_t size) override {
    if (RetryOnEintr([&] { return ::ftruncate(fd_, off_t(size)); }) == 0) return true;
    NoteWriteError(errno);
    return false;
  }

  bool Sync() override {
    if (RetryOnEintr([&] { return ::fdatasync(fd_); }) == 0) return true;
    NoteWriteError(errno);
    return false;
  }
  void StartSync() override { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }
  bool WriteOut() override {
    constexpr unsigned kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (RetryOnEintr([&] { return ::sync_file_range(fd_, 0, 0, kWriteAndWait); }) == 0) return true;
    NoteWriteError(errno);
    return false;
  }

  bool LockRange(uint64_t offset, uint64_t length, bool exclusive) override {
    if (offset >= uint64_t(kLockBase) || length > uint64_t(kLockBase) - offset) return false;
    return OfdLock(fd_, exclusive ? F_WRLCK : F_RDLCK, off_t(offset), off_t(length)) == 0;
  }

  bool UnlockRange(uint64_t offset, uint64_t length) override {
    if (offset >= uint64_t(kLockBase) || length > uint64_t(kLockBase) - offset) return false;
    return OfdLock(fd_, F_UNLCK, off_t(offset), off_t(length)) == 0;
  }

  int Descriptor() const override { return fd_; }

  bool ReleaseShare() override { return shares_ && OfdLock(fd_, F_UNLCK, kAccessRead, 4) == 0; }

  bool RetakeShare() override {
    if (!shares_ || !TakeAccessLocks(fd_, write_, share_)) return false;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_nlink > 0) return true;
    OfdLock(fd_, F_UNLCK, kAccessRead, 4);
    return false;
  }

 private:
  const int fd_;
  bool shares_ = false;
  bool write_ = false;
  FileShare share_ = FileShare::kAll;
};

// Takes the access and deny bytes of a handle and checks them against the other handles; on a
// conflict gives them back. False on a conflict or a lock error.
bool TakeAccessLocks(int fd, bool write, FileShare share) {
  const bool deny_read = share == FileShare::kNone || share == FileShare::kWriteOnly;
  const bool deny_write = share == FileShare::kNone || share == FileShare::kReadOnly;
  bool ok = true;
  if (write && deny_read && deny_write) {
    // A writer that shares nothing: a write lock on its four bytes, which any other handle's
    // access or share mode refuses (every handle holds the read-access byte), and which refuses
    // every other handle's bytes in turn; one call takes and checks them.
    ok = OfdLock(fd, F_WRLCK, kAccessRead, 4) == 0;
  } else {
    // Shared locks on the reserved bytes never conflict with each other, so these succeed.
    ok = OfdLock(fd, F_RDLCK, kAccessRead, 1) == 0 &&
         (!write || OfdLock(fd, F_RDLCK, kAccessWrite, 1) == 0) &&
         (!deny_read || OfdLock(fd, F_RDLCK, kDenyRead, 1) == 0) &&
         (!deny_write || OfdLock(fd, F_RDLCK, kDenyWrite, 1) == 0) && !OthersHold(fd, kDenyRead) &&
         (!write || !OthersHold(fd, kDenyWrite)) && (!deny_read || !OthersHold(fd, kAccessRead)) &&
         (!deny_write || !OthersHold(fd, kAccessWrite));
  }
  if (!ok) OfdLock(fd, F_UNLCK, kAccessRead, 4);
  return ok;
}

// Takes the handle's share-mode bytes and checks them against the other handles. Returns true
// when the handle may be used (also when the file system keeps no locks, *kept then false).
bool TakeShareLocks(int fd, bool write, FileShare share, bool* kept) {
  *kept = false;
  // The in-use mark; RemoveFile holds it exclusively for a moment, so wait a little for it.
  int err = 0;
  for (int i = 0; i < 2000; ++i) {
    err = OfdLock(fd, F_RDLCK, kOpenByte, 1);
    if (err != EAGAIN && err != EACCES) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (err != 0) return LocksUnsupported(err);
  *kept = TakeAccessLocks(fd, write, share);
  return *kept;
}

class PosixEnv : public Env {
 public:
  constexpr PosixEnv() = default;

  std::unique_ptr<File> OpenFile(const std::string& path, const OpenOptions& o) override {
    if (path.empty()) return nullptr;
    const bool write = o.write || o.create == FileCreate::kCreateOrTruncate;
    int flags = O_CLOEXEC | O_NONBLOCK | (write ? O_RDWR : O_RDONLY);
    switch (o.create) {
      case FileCreate::kMustExist:
        break;
      case FileCreate::kCreateOrTruncate:  // emptied only after the share check
      case FileCreate::kOpenOrCreate:
        flags |= O_CREAT;
        break;
      case FileCreate::kCreateNew:
        flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    }
    if (o.own_new_file && o.create == FileCreate::kCreateNew) {
      // O_EXCL made it new and plain: nothing to wait for or check.
      const int fd =
          RetryOnEintr([&] { return ::open(path.c_str(), flags & ~O_NONBLOCK, mode_t(o.create_mode)); });
      if (fd < 0) {
        if (errno == ENOSPC || errno == EDQUOT || errno == EROFS) NoteWriteError(errno);
        return nullptr;
      }
      return std::make_unique<PosixFile>(fd);
    }
    // A file replaced or removed while we waited for its in-use mark is opened again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags, mode_t(o.create_mode)); });
      if (fd < 0) {
        if ((flags & O_CREAT) != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EROFS))
          NoteWriteError(errno);
        return nullptr;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // no folders, pipes or devices
        ::close(fd);
        return nullptr;
      }
      int fl = fcntl(fd, F_GETFL);
      if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      auto file = std::make_unique<PosixFile>(fd);
      bool kept = false;
      if (!TakeShareLocks(fd, write, o.share, &kept)) return nullptr;
      if (kept) file->KeepShare(write, o.share);
      // Taken above all the same, so that a removal under way is waited for.
      if (kept && !o.mark_in_use) OfdLock(fd, F_UNLCK, kOpenByte, 1);
      struct stat now {};
      struct stat named {};
      if (::fstat(fd, &now) == 0 && now.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
          named.st_dev == now.st_dev && named.st_ino == now.st_ino) {
        if (o.create == FileCreate::kCreateOrTruncate && !file->Truncate(0)) return nullptr;
        return file;
      }
      if (o.create == FileCreate::kCreateNew) return nullptr;
    }
    return nullptr;
  }

  bool RemoveFile(const std::string& path) override {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;  // a link or special file
    int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0) {
      // No write access to the file itself: test the mark without taking it.
      fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
      if (fd < 0) return ::unlink(path.c_str()) == 0;
      bool in_use = OthersHold(fd, kOpenByte);
      ::close(fd);
      return !in_use && ::unlink(path.c_str()) == 0;
    }
    int err = OfdLock(fd, F_WRLCK, kOpenByte, 1);
    if (err != 0 && !LocksUnsupported(err)) {
      ::close(fd);
      errno = EBUSY;
      return false;
    }
    bool ok = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return ok;
  }

  bool RenameFile(const std::string& source, const std::string& target, bool replace) override {
    if (source.empty() || target.empty()) return false;
    if (replace) return ::rename(source.c_str(), target.c_str()) == 0;
    if (RetryOnEintr([&] {
          return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        }) == 0)
      return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: test, then rename.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return false;
    return ::rename(source.c_str(), target.c_str()) == 0;
  }

  bool ExchangeFiles(const std::string& a, const std::string& b) override {
    if (a.empty() || b.empty()) return false;
    return RetryOnEintr(
               [&] { return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE); }) == 0;
  }

  bool SyncFolder(const std::string& path) override {
    if (path.empty()) return false;
    const int dfd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dfd < 0) return false;
    const bool ok = RetryOnEintr([&] { return ::fsync(dfd); }) == 0;
    ::close(dfd);
    return ok;
  }

  std::unique_ptr<File> OpenUnnamedFile(const std::string& folder, uint32_t mode) override {
    // Named through /proc/self/fd (AT_EMPTY_PATH needs a capability): without it, never named.
    static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
    if (folder.empty() || !can_name) return nullptr;
    const int fd =
        RetryOnEintr([&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode_t(mode)); });
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFile>(fd);
  }

  bool LinkFile(File& file, const std::string& path) override {
    const int fd = file.Descriptor();
    if (fd < 0 || path.empty()) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return RetryOnEintr([&] {
             return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
           }) == 0;
  }

  bool GetFacts(const std::string& path, FileFacts* facts) override {
    if (path.empty()) return false;
    FileFacts f;
    if (!StatxAt(AT_FDCWD, path.c_str(), 0, &f)) return false;
    *facts = f;
    return true;
  }

  bool GetEntryFacts(const std::string& path, FileFacts* facts) override {
    if (path.empty()) return false;
    FileFacts f;
    if (!StatxAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, &f)) return false;
    f.is_link = S_ISLNK(f.mode);
    *facts = f;
    return true;
  }

  bool SetModifiedTime(const std::string& path, int64_t mtime_ns) override {
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    int64_t sec = mtime_ns / 1000000000, ns = mtime_ns % 1000000000;
    if (ns < 0) {
      ns += 1000000000;
      --sec;
    }
    ts[1].tv_sec = time_t(sec);
    ts[1].tv_nsec = long(ns);
    return !path.empty() && ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
  }

  uint64_t VolumeSize(const std::string& path) override {
    struct statvfs sv {};
    if (path.empty() || RetryOnEintr([&] { return ::statvfs(path.c_str(), &sv); }) != 0) return 0;
    return uint64_t(sv.f_blocks) * uint64_t(sv.f_frsize);
  }

  bool ListFolder(const std::string& path, std::vector<DirEntry>* entries) override {
    entries->clear();
    if (path.empty()) return false;
    int dfd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dfd < 0) return false;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
      ::close(dfd);
      return false;
    }
    while (struct dirent* de = ::readdir(dir)) {
      if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
      DirEntry e;
      e.name = de->d_name;
      if (!StatxAt(dfd, de->d_name, AT_SYMLINK_NOFOLLOW, &e.facts)) continue;  // vanished meanwhile
      if (S_ISLNK(e.facts.mode)) {
        FileFacts target;
        if (StatxAt(dfd, de->d_name, 0, &target)) e.facts = target;
        e.facts.is_link = true;
      }
      entries->push_back(std::move(e));
    }
    ::closedir(dir);
    return true;
  }

  bool CreateFolder(const std::string& path, uint32_t mode, bool must_be_new) override {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), mode_t(mode)) == 0) return true;
    if (errno != EEXIST || must_be_new) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool RemoveFolder(const std::string& path) override { return !path.empty() && ::rmdir(path.c_str()) == 0; }

  std::string SpecialFolder(int code) override {
    switch (code) {
      case kFolderDocuments:
        return WithSlash(XdgFolder("XDG_DOCUMENTS_DIR", "Documents"));
      case kFolderAppData:
        return WithSlash(XdgFolder("XDG_CONFIG_HOME", ".config"));
      case kFolderLocalAppData:
        return WithSlash(XdgFolder("XDG_DATA_HOME", ".local/share"));
      case kFolderCommonAppData:
      case kFolderCommonDocuments: {
        std::string v = EnvVar("VELMORA_COMMON_APPDATA");
        if (!v.empty()) return WithSlash(v);
        if (::access("/var/lib", W_OK) == 0) return "/var/lib/";
        return WithSlash(XdgFolder("XDG_DATA_HOME", ".local/share"));
      }
      default:
        return "";
    }
  }

  std::string TempFolder() override {
    std::string t = EnvVar("TMPDIR");
    if (t.empty() || t[0] != '/') t = "/tmp";
    return WithSlash(t);
  }

  std::string ProgramFolder() override {
    std::string p = ProgramPath();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  }

  std::string ProgramFileName() override {
    std::string p = ProgramPath();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }

  int64_t SteadyMillis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t WallClockNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void SleepMillis(uint32_t ms) override {
    struct timespec req {
      time_t(ms / 1000), long(ms % 1000) * 1000000
    };
    struct timespec rem {};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }

  std::string ComputerName() override {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    std::string name(buf);
    name = name.substr(0, name.find('.'));  // the short name, as a NetBIOS name is
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return name.substr(0, 15);
  }

  std::string UserName() override {
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) return res->pw_name;
    return "";
  }

  std::vector<std::string> LocalAddresses() override {
    std::vector<std::string> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;  // loopback
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
  }

  bool RunProgram(const std::vector<std::string>& argv, bool wait) override {
    if (argv.empty() || argv[0].empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    if (!wait) {
      std::thread([pid] {  // reap the child so it leaves no zombie
        int status = 0;
        RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
      })
          .detach();
      return true;
    }
    int status = 0;
    if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool HasDisplay() override { return !EnvVar("DISPLAY").empty() || !EnvVar("WAYLAND_DISPLAY").empty(); }

  int64_t ProcessId() override { return static_cast<int64_t>(::getpid()); }

  bool ProcessRuns(int64_t pid) override {
    if (pid <= 0 || pid != static_cast<int64_t>(static_cast<pid_t>(pid))) return false;
    // EPERM: it runs, under another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }

  bool RandomBytes(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      const ssize_t got = ::getrandom(p, n, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += got;
      n -= size_t(got);
    }
    return true;
  }
};

constinit PosixEnv g_posix_env;
std::atomic<Env*> g_env{&g_posix_env};

std::mutex g_private_temp_mutex;
std::string g_private_temp_fallback;  // guarded by g_private_temp_mutex

// True when path is a real folder (not a link) of this user that nobody else may enter; a folder of
// ours with looser rights is tightened.
bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

Env* Env::Default() { return g_env.load(std::memory_order_acquire); }

Env* Env::SetDefaultForTesting(Env* env) {
  return g_env.exchange(env ? env : &g_posix_env, std::memory_order_acq_rel);
}

std::string PrivateTempFolder(Env* env) {
  if (!env) env = Env::Default();
  std::string name = env->ProgramFileName();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.empty()) name = "velmora-server";
  std::string tmp = env->TempFolder();
  std::string folder = tmp + name;
  Env* inner_env = env;
  while (auto* w = dynamic_cast<EnvWrapper*>(inner_env)) inner_env = w->target();
  if (dynamic_cast<PosixEnv*>(inner_env) == nullptr) {
    // A fake file system: no ownership checks, its own folder calls only.
    return env->CreateFolder(folder, 0700) ? folder : std::string();
  }
  if ((::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateFolder(folder)) return folder;
  // The name is taken by something we cannot trust: use a private folder of a random name.
  std::lock_guard<std::mutex> lock(g_private_temp_mutex);
  if (g_private_temp_fallback.empty() || !IsPrivateFolder(g_private_temp_fallback)) {
    std::string templ = tmp + name + "-XXXXXX";
    if (!::mkdtemp(templ.data())) return "";
    g_private_temp_fallback = templ;
  }
  std::string inner = g_private_temp_fallback + "/" + name;
  if ((::mkdir(inner.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateFolder(inner)) return inner;
  return "";
}

bool CreateFolderTree(Env* env, const std::string& path, uint32_t mode) {
  if (!env) env = Env::Default();
  if (path.empty()) return false;
  FileFacts f;
  if (env->GetFacts(path, &f)) return f.is_dir;
  // Each level made is synced into the folder above it, so that it outlives a power loss. A level
  // whose sync failed may not: the levels made are taken back, so that the next call makes them
  // anew and syncs them instead of finding them there.
  std::vector<std::string> made;
  auto above = [](const std::string& l_Level) {
    const size_t slash = l_Level.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : l_Level.substr(0, slash);
  };
  auto make = [&](const std::string& l_Level) {
    if (env->GetFacts(l_Level, &f)) return true;
    if (!env->CreateFolder(l_Level, mode, true)) return env->GetFacts(l_Level, &f) && f.is_dir;
    made.push_back(l_Level);
    return env->SyncFolder(above(l_Level));
  };
  bool ok = true;
  for (size_t pos = path.find('/', 1); ok && pos != std::string::npos; pos = path.find('/', pos + 1))
    ok = make(path.substr(0, pos));
  if (ok && path.back() != '/') ok = make(path);
  if (ok) return env->GetFacts(path, &f) && f.is_dir;
  for (auto level = made.rbegin(); level != made.rend(); ++level) env->RemoveFolder(*level);
  if (!made.empty()) env->SyncFolder(above(made.front()));
  return false;
}

bool ReplaceFileContents(Env* env, const std::string& path, const std::string& bytes, uint32_t mode) {
  if (!env) env = Env::Default();
  std::string suffix = RandomHex(env, 8);
  if (suffix.empty()) suffix = "0000000000000000";
  const std::string temp = path + ".tmp-" + suffix;
  auto file = env->OpenFile(temp, OpenOptions{true, FileCreate::kCreateNew, FileShare::kNone, mode});
  if (!file) return false;
  bool ok = file->WriteAt(0, bytes.data(), bytes.size()) && file->Sync();
  file.reset();
  if (ok) ok = env->RenameFile(temp, path, true);
  if (!ok) env->RemoveFile(temp);
  return ok;
}

uint64_t RandomUint64(Env* env) {
  if (!env) env = Env::Default();
  uint64_t v = 0;
  return env->RandomBytes(&v, sizeof v) ? v : 0;
}

namespace {
thread_local int t_write_error = 0;
}  // namespace

int TakeWriteError() { return std::exchange(t_write_error, 0); }

void NoteWriteError(int error) {
  if (t_write_error == 0) t_write_error = error;
}

std::string SystemErrorText(int error) {
  char buffer[256];
  // GNU strerror_r: the text may lie in buffer or elsewhere.
  return std::string(::strerror_r(error, buffer, sizeof buffer));
}

std::string HexText(const void* bytes, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

bool IsOwnMachineAddress(const std::string& address, const std::vector<std::string>& local) {
  if (address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1") return true;
  return std::find(local.begin(), local.end(), address) != local.end();
}

std::string RandomHex(Env* env, size_t n, bool upper) {
  if (!env) env = Env::Default();
  std::vector<unsigned char> bytes(n);
  if (!env->RandomBytes(bytes.data(), n)) return std::string();
  return HexText(bytes.data(), n, upper);
}

}  // namespace nebix::platform
