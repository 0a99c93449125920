// A small tmpfs of the test's own, on which a server started through it keeps its root folder and
// its temporary folder, so that its disk really fills. Mounting needs root: Mount() says why not.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/server_harness.h"

namespace nebix::testing {

class TSmallDisk {
 public:
  ~TSmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  // Mounts an 8 MB tmpfs; empty when it is mounted, else why it is not (the test skips).
  std::string Mount(const std::string& l_Prefix) {
    if (geteuid() != 0) return "needs root to mount a small file system";
    std::string pattern = "/tmp/" + l_Prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return "cannot make a folder in /tmp";
    path_ = pattern;
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=8m") != 0) return "cannot mount a tmpfs here";
    mounted_ = true;
    return "";
  }
  // A server whose root and temporary folders lie on the small disk; null when it did not start.
  // The test's own temporary files stay off it.
  std::unique_ptr<TServerHarness> StartServer() const {
    const char* old = std::getenv("TMPDIR");
    const std::string old_tmpdir = old != nullptr ? old : "";
    setenv("TMPDIR", path_.c_str(), 1);
    auto server = std::make_unique<TServerHarness>(THarnessMode::kBinary);
    const bool started = server->Start();
    if (old != nullptr) {
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    return started ? std::move(server) : nullptr;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace nebix::testing
