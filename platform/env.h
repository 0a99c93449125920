// The operating-system port of the server: every file, lock, folder, clock, name, process and random
// call of the system goes through an Env, so that tests can put fakes (a clock, a failing file system)
// behind it. PosixEnv (env_posix.cpp) is the Linux implementation; EnvWrapper forwards every call so a
// test Env overrides only what it fakes. Paths here are UTF-8 bytes as the kernel takes them.
// Depends on the C++ library and POSIX only; nothing above platform/ is included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nebix::platform {

// What the file system tells about one entry. Times are nanoseconds since 1970-01-01 UTC.
struct FileFacts {
  bool is_dir = false;
  bool is_link = false;    // the entry itself is a symbolic link (ListFolder, GetEntryFacts)
  bool read_only = false;  // no write bit set
  uint64_t size = 0;
  uint32_t mode = 0;  // st_mode
  int64_t mtime_ns = 0;
  int64_t btime_ns = 0;  // creation time; the last-write time where the file system keeps none
};

struct DirEntry {
  std::string name;
  FileFacts facts;
};

// How an opened file is shared with other handles (of this or another process). Checked with
// open-file-description locks, so two handles of one process are kept apart as well.
enum class FileShare {
  kAll,        // others may read and write
  kReadOnly,   // others may read
  kWriteOnly,  // others may write
  kNone,       // nobody else may open the file
};

enum class FileCreate {
  kMustExist,         // fail when the file is missing
  kCreateOrTruncate,  // create, or empty an existing file
  kOpenOrCreate,      // create when missing, keep the content otherwise
  kCreateNew,         // fail when the name exists (O_EXCL); never follows a link
};

struct OpenOptions {
  bool write = true;  // read and write; false: read only
  FileCreate create = FileCreate::kMustExist;
  FileShare share = FileShare::kAll;
  uint32_t create_mode = 0644;  // permission bits of a new file
  // False: the handle does not mark the file as in use, so RemoveFile may take its name meanwhile
  // (what is read through it stays the file as it was opened). For readers that must never keep a
  // file from being deleted, such as a download sent from the stored file.
  bool mark_in_use = true;
  // True with kCreateNew: a file of the caller's alone, under a fresh name that no other handle
  // opens while it is written (a temporary file that is renamed over another): it takes no in-use
  // mark and no share mode, sparing their locks' system calls.
  bool own_new_file = false;
};

// An open file. Reads and writes name their position (pread/pwrite), so one File may be used by
// several threads at once. Closing (the destructor) releases every lock the handle holds.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset into buf; *got receives how many (fewer at the end of the file).
  // False on an I/O error, with *got = 0.
  virtual bool ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes at offset; false when not all could be written.
  virtual bool WriteAt(uint64_t offset, const void* buf, size_t n) = 0;
  virtual bool GetSize(uint64_t* size) = 0;
  virtual bool Truncate(uint64_t size) = 0;
  virtual bool Sync() = 0;
  // Starts writing the file's changed pages to the disk without waiting for them, so that the
  // syncs of many files written before are cheaper together. Makes nothing durable; Sync does.
  virtual void StartSync() {}
  // Writes the file's changed pages to the disk and waits for them, without its metadata (length,
  // blocks) and without the flush of the disk's cache that makes them durable: a later sync of any
  // file or folder of the same local file system (which flushes that cache) makes them durable.
  // False when they could not be written. Without a way to do so, a full Sync.
  virtual bool WriteOut() { return Sync(); }
  // Takes a byte-range lock without waiting; false when another handle holds a conflicting one.
  // The top 256 bytes of the offset range are reserved for the share modes.
  virtual bool LockRange(uint64_t offset, uint64_t length, bool exclusive) = 0;
  virtual bool UnlockRange(uint64_t offset, uint64_t length) = 0;
  // The file descriptor, for the few callers that hand it to a library; -1 for fakes.
  virtual int Descriptor() const { return -1; }
  // Gives back the share mode the handle was opened with, keeping it open and "in use", and takes
  // it again, so that a lock file opened once is held with no sharing only while needed. Retaking
  // fails (holding nothing) when another handle's access or share mode now conflicts, or when the
  // file has lost its name meanwhile. Both are false for handles that keep no share modes.
  virtual bool ReleaseShare() { return false; }
  virtual bool RetakeShare() { return false; }
};

// Codes of the special folders that GetSpecialFolder knows (the numbering callers use).
enum SpecialFolderCode : int {
  kFolderDocuments = 5,         // $XDG_DOCUMENTS_DIR or ~/Documents
  kFolderAppData = 26,          // roaming application data: $XDG_CONFIG_HOME or ~/.config
  kFolderLocalAppData = 28,     // $XDG_DATA_HOME or ~/.local/share
  kFolderCommonAppData = 35,    // $VELMORA_COMMON_APPDATA, else /var/lib when writable, else $XDG_DATA_HOME
  kFolderCommonDocuments = 46,  // the common application-data folder as well
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide Env (a PosixEnv unless a test installed another). Never null.
  static Env* Default();
  // Installs env as the process-wide Env (nullptr restores the PosixEnv); returns the previous one.
  // Meant for tests; the caller keeps env alive while it is installed.
  static Env* SetDefaultForTesting(Env* env);

  // ---- files ----
  // Opens path; nullptr when the kernel refuses or the share mode conflicts with another handle.
  // A handle marks the file as in use (unless options.mark_in_use is false), so RemoveFile refuses
  // it while the handle lives.
  virtual std::unique_ptr<File> OpenFile(const std::string& path, const OpenOptions& options) = 0;
  // Deletes one file; false when it is missing, a folder, or held open by a handle of an Env.
  virtual bool RemoveFile(const std::string& path) = 0;
  // Renames; an existing target is replaced atomically when replace is set, else refused.
  virtual bool RenameFile(const std::string& source, const std::string& target, bool replace) = 0;
  // Swaps the files of two names in one step (renameat2 with RENAME_EXCHANGE): at every moment each
  // name leads to one of the two files. False when either is missing or the file system cannot.
  virtual bool ExchangeFiles(const std::string& a, const std::string& b) = 0;
  // Makes the folder's entries (files made, renamed, removed) durable; false when it cannot.
  virtual bool SyncFolder(const std::string& path) = 0;
  // A new file in the folder that has no name yet (O_TMPFILE): nothing reaches it but the handle
  // until LinkFile names it, and closed unnamed it is gone. Its sync writes the file alone, not
  // the folder's entries as a new name's may. Null when the file system cannot make one (the
  // caller then writes a named file).
  virtual std::unique_ptr<File> OpenUnnamedFile(const std::string& folder, uint32_t mode) = 0;
  // Gives a file of OpenUnnamedFile a name on the same file system; false when the name exists
  // (EEXIST) or the file cannot be named.
  virtual bool LinkFile(File& file, const std::string& path) = 0;
  // Facts of path (links followed); false when nothing is there.
  virtual bool GetFacts(const std::string& path, FileFacts* facts) = 0;
  // Facts of the entry itself (a link is not followed: is_link set); false when nothing is there,
  // true for a dangling link.
  virtual bool GetEntryFacts(const std::string& path, FileFacts* facts) = 0;
  // Sets the last-write time (ns since 1970 UTC); false when the file cannot be reached.
  virtual bool SetModifiedTime(const std::string& path, int64_t mtime_ns) = 0;
  // Total bytes of the volume holding path; 0 when unknown.
  virtual uint64_t VolumeSize(const std::string& path) = 0;

  // ---- folders ----
  // Entries of a folder (without "." and ".."), in the order the kernel gives; false when the
  // folder cannot be read. Links are reported as links (is_link) with the facts of their target.
  virtual bool ListFolder(const std::string& path, std::vector<DirEntry>* entries) = 0;
  // Creates one folder level with the given mode; true when it was made, or (unless must_be_new)
  // already is a folder.
  virtual bool CreateFolder(const std::string& path, uint32_t mode, bool must_be_new = false) = 0;
  // Removes an empty folder.
  virtual bool RemoveFolder(const std::string& path) = 0;
  // A folder by code (see SpecialFolderCode) with a trailing "/"; "" for an unknown code.
  virtual std::string SpecialFolder(int code) = 0;
  // The user's folder for temporary files ($TMPDIR or /tmp), with a trailing "/".
  virtual std::string TempFolder() = 0;
  // The folder of the running program file, with a trailing "/".
  virtual std::string ProgramFolder() = 0;
  // The running program's file name without folder.
  virtual std::string ProgramFileName() = 0;

  // ---- clock ----
  // Milliseconds of a steady clock (never goes back, unaffected by changes of the wall clock).
  virtual int64_t SteadyMillis() = 0;
  // Wall-clock time, nanoseconds since 1970-01-01 UTC.
  virtual int64_t WallClockNanos() = 0;
  virtual void SleepMillis(uint32_t ms) = 0;

  // ---- names ----
  // The host name in upper case, cut to 15 characters.
  virtual std::string ComputerName() = 0;
  // The name of the effective user; "" when unknown.
  virtual std::string UserName() = 0;
  // The IPv4 addresses of the local interfaces, loopback left out (they go into URLs as they are).
  virtual std::vector<std::string> LocalAddresses() = 0;

  // ---- processes ----
  // Starts argv[0] (searched in PATH) with argv, no shell. When wait is set, waits for it and
  // answers whether it exited with status 0; otherwise answers whether it was started.
  virtual bool RunProgram(const std::vector<std::string>& argv, bool wait) = 0;
  // True when a graphical display is present (DISPLAY or WAYLAND_DISPLAY set).
  virtual bool HasDisplay() = 0;
  // This process's id.
  virtual int64_t ProcessId() = 0;
  // True when a process of that id runs now (also one of another user).
  virtual bool ProcessRuns(int64_t pid) = 0;

  // ---- random ----
  // Fills buf with n cryptographically strong random bytes from the kernel; false when the
  // generator fails.
  virtual bool RandomBytes(void* buf, size_t n) = 0;
};

// Forwards every call to another Env; a test derives from it and overrides what it fakes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  std::unique_ptr<File> OpenFile(const std::string& p, const OpenOptions& o) override {
    return target_->OpenFile(p, o);
  }
  bool RemoveFile(const std::string& p) override { return target_->RemoveFile(p); }
  bool RenameFile(const std::string& s, const std::string& t, bool r) override {
    return target_->RenameFile(s, t, r);
  }
  bool ExchangeFiles(const std::string& a, const std::string& b) override {
    return target_->ExchangeFiles(a, b);
  }
  bool SyncFolder(const std::string& p) override { return target_->SyncFolder(p); }
  std::unique_ptr<File> OpenUnnamedFile(const std::string& p, uint32_t m) override {
    return target_->OpenUnnamedFile(p, m);
  }
  bool LinkFile(File& f, const std::string& p) override { return target_->LinkFile(f, p); }
  bool GetFacts(const std::string& p, FileFacts* f) override { return target_->GetFacts(p, f); }
  bool GetEntryFacts(const std::string& p, FileFacts* f) override { return target_->GetEntryFacts(p, f); }
  bool SetModifiedTime(const std::string& p, int64_t t) override { return target_->SetModifiedTime(p, t); }
  uint64_t VolumeSize(const std::string& p) override { return target_->VolumeSize(p); }
  bool ListFolder(const std::string& p, std::vector<DirEntry>* e) override {
    return target_->ListFolder(p, e);
  }
  bool CreateFolder(const std::string& p, uint32_t m, bool n = false) override {
    return target_->CreateFolder(p, m, n);
  }
  bool RemoveFolder(const std::string& p) override { return target_->RemoveFolder(p); }
  std::string SpecialFolder(int c) override { return target_->SpecialFolder(c); }
  std::string TempFolder() override { return target_->TempFolder(); }
  std::string ProgramFolder() override { return target_->ProgramFolder(); }
  std::string ProgramFileName() override { return target_->ProgramFileName(); }
  int64_t SteadyMillis() override { return target_->SteadyMillis(); }
  int64_t WallClockNanos() override { return target_->WallClockNanos(); }
  void SleepMillis(uint32_t ms) override { target_->SleepMillis(ms); }
  std::string ComputerName() override { return target_->ComputerName(); }
  std::string UserName() override { return target_->UserName(); }
  std::vector<std::string> LocalAddresses() override { return target_->LocalAddresses(); }
  bool RunProgram(const std::vector<std::string>& a, bool w) override { return target_->RunProgram(a, w); }
  bool HasDisplay() override { return target_->HasDisplay(); }
  int64_t ProcessId() override { return target_->ProcessId(); }
  bool ProcessRuns(int64_t pid) override { return target_->ProcessRuns(pid); }
  bool RandomBytes(void* b, size_t n) override { return target_->RandomBytes(b, n); }

 private:
  Env* target_;
};

// The program's private folder for temporary files: TempFolder() plus the program name, a folder
// of mode 0700 owned by this user. When that name is taken by something else (another user's
// folder, a link, wrong rights) a private folder made by mkdtemp holds the program-named folder
// instead. Created on the first call; "" when nothing could be made. Ends without "/".
std::string PrivateTempFolder(Env* env);

// Creates path and every missing level above it (mode for the new levels), syncing the folder
// above each level it made; true when it is a folder and every such sync succeeded. When one
// failed, the levels it made are removed again.
bool CreateFolderTree(Env* env, const std::string& path, uint32_t mode = 0755);

// Writes the bytes to a new file beside path (mode, default 0600), flushes it and renames it over
// path, so readers see the old or the new content, never a part. False (and no file left) on failure.
bool ReplaceFileContents(Env* env, const std::string& path, const std::string& bytes, uint32_t mode = 0600);

// Whether a client address is the machine's own: the loopback addresses a program on it reaches a
// server by (127.0.0.1, ::1) or one of local (LocalAddresses). Other 127.x.y.z addresses are not:
// a program on the machine can choose them by the million, as a flood from many addresses would.
bool IsOwnMachineAddress(const std::string& address, const std::vector<std::string>& local);

// The system's error number of the first file write, sync, truncation or creation that failed on
// this thread since the last call (0: none), which it forgets: what a failed write answer was
// caused by (ENOSPC for a full disk, EFBIG at the file-size limit).
int TakeWriteError();
// Notes a failed write's error number for TakeWriteError (the first since the last take stays).
void NoteWriteError(int error);
// The system's text for an error number ("No space left on device", in the program's locale).
std::string SystemErrorText(int error);

// A random 64-bit number from env's generator (0 when it fails).
uint64_t RandomUint64(Env* env);
// The bytes as hexadecimal digits, two per byte, lower or upper case.
std::string HexText(const void* bytes, size_t n, bool upper = false);
// n random bytes from env's generator as 2n hexadecimal digits (ids and tokens); "" when the
// generator fails.
std::string RandomHex(Env* env, size_t n, bool upper = false);

}  // namespace nebix::platform
