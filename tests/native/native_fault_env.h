// A test Env for the native engine's fault tests: it fails the n-th write to one file (counting
// every write to that file but the room written ahead of appends, and with withJournal to its
// rollback journal as well, from the moment it is armed), and every rename, swap (or file
// creation) for which a test's predicate says so.
// With dieAtFault the failing write stands for the death of the process: it and everything after
// it (writes, syncs, truncations, removals, renames) fail, so that the files stay as a crash at
// that moment would leave them. Installed for one scope with ScopedFaultEnv.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/env.h"

namespace nebix::native::testutil {

class FaultEnv : public platform::EnvWrapper {
 public:
  explicit FaultEnv(std::string l_Path) : EnvWrapper(platform::Env::Default()), path_(std::move(l_Path)) {}

  std::unique_ptr<platform::File> OpenFile(const std::string& p, const platform::OpenOptions& o) override {
    if (failRename && o.create != platform::FileCreate::kMustExist && failRename(p)) return nullptr;
    if (dead && o.create != platform::FileCreate::kMustExist) return nullptr;
    auto file = target()->OpenFile(p, o);
    if (!file || (p != path_ && !(withJournal && p == path_ + "-journal"))) return file;
    return std::make_unique<Wrapped>(std::move(file), this);
  }
  bool RenameFile(const std::string& s, const std::string& t, bool r) override {
    if (dead || (failRename && failRename(t))) return false;
    return target()->RenameFile(s, t, r);
  }
  bool ExchangeFiles(const std::string& a, const std::string& b) override {
    if (dead || (failRename && (failRename(a) || failRename(b)))) return false;
    return target()->ExchangeFiles(a, b);
  }
  bool RemoveFile(const std::string& p) override { return !dead && target()->RemoveFile(p); }

  // Fails write number l_N (from 1) from now on; 0 never fails.
  void Arm(int64_t l_N) {
    failAt = l_N;
    writes = 0;
    dead = false;
  }

  int64_t failAt = 0;
  int64_t writes = 0;
  bool withJournal = false;
  bool dieAtFault = false;
  bool failRoom = false;  // the room written ahead of appends cannot be written (a full disk)
  bool dead = false;
  // True: a rename to this target, or the creation of a file there (the copy that stands in for
  // a rename across volumes), fails.
  std::function<bool(const std::string& l_Target)> failRename;

 private:
  class Wrapped : public platform::File {
   public:
    Wrapped(std::unique_ptr<platform::File> f, FaultEnv* env) : f_(std::move(f)), env_(env) {}
    bool ReadAt(uint64_t o, void* b, size_t n, size_t* g) override { return f_->ReadAt(o, b, n, g); }
    bool WriteAt(uint64_t o, const void* b, size_t n) override {
      if (env_->dead) return false;
      // The room an engine writes ahead of its appends is no write of the change: without it the
      // change goes on. Such writes fail only when asked to.
      if (IsRoom(o, b, n)) return !env_->failRoom && f_->WriteAt(o, b, n);
      if (++env_->writes == env_->failAt) {
        env_->dead = env_->dieAtFault;
        return false;
      }
      return f_->WriteAt(o, b, n);
    }
    bool GetSize(uint64_t* s) override { return f_->GetSize(s); }
    bool Truncate(uint64_t s) override { return !env_->dead && f_->Truncate(s); }
    bool Sync() override { return !env_->dead && f_->Sync(); }
    bool LockRange(uint64_t o, uint64_t l, bool e) override { return f_->LockRange(o, l, e); }
    bool UnlockRange(uint64_t o, uint64_t l) override { return f_->UnlockRange(o, l); }

   private:
    // Zeros past the end of the file, leaving a gap that the append the room is made for fills.
    bool IsRoom(uint64_t o, const void* b, size_t n) {
      uint64_t size = 0;
      const auto* bytes = static_cast<const uint8_t*>(b);
      return n > 0 && f_->GetSize(&size) && o > size &&
             std::all_of(bytes, bytes + n, [](uint8_t c) { return c == 0; });
    }
    std::unique_ptr<platform::File> f_;
    FaultEnv* env_;
  };
  std::string path_;
};

class ScopedFaultEnv {
 public:
  explicit ScopedFaultEnv(FaultEnv* l_Env) : previous_(platform::Env::SetDefaultForTesting(l_Env)) {}
  ~ScopedFaultEnv() { platform::Env::SetDefaultForTesting(previous_); }
  ScopedFaultEnv(const ScopedFaultEnv&) = delete;
  ScopedFaultEnv& operator=(const ScopedFaultEnv&) = delete;

 private:
  platform::Env* previous_;
};

}  // namespace nebix::native::testutil
