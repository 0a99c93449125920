// Helpers for tests that use the platform layer: a private scratch folder removed at the end, and a
// test Env with a hand-driven clock and fixed addresses over the real file system.
#pragma once

#include <sstream>
#include <fstream>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/operator_log.h"

namespace nebix::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    path_ = mkdtemp(templ.data()) ? templ : std::string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sleeping advances the clock by the time slept; nothing really waits.
class FakeClockEnv : public platform::EnvWrapper {
 public:
  FakeClockEnv() : EnvWrapper(platform::Env::Default()) {}
  int64_t SteadyMillis() override { return now_ms.load(); }
  void SleepMillis(uint32_t ms) override {
    now_ms += ms;
    ++sleeps;
  }
  std::vector<std::string> LocalAddresses() override { return addresses; }

  std::atomic<int64_t> now_ms{1000000};
  std::atomic<int> sleeps{0};
  std::vector<std::string> addresses;
};

// Installs an Env for the life of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(platform::Env* env) : previous_(platform::Env::SetDefaultForTesting(env)) {}
  ~ScopedEnv() { platform::Env::SetDefaultForTesting(previous_); }

 private:
  platform::Env* previous_;
};

// Writes a file whole (its folders made when missing).
inline void WriteFile(const std::string& l_Path, const std::string& l_Text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(l_Path).parent_path(), ec);
  std::ofstream(l_Path, std::ios::binary) << l_Text;
}

// A file's bytes; "" when it cannot be read.
inline std::string ReadFile(const std::string& l_Path) {
  std::ifstream in(l_Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects the operator log's messages while alive, and keeps them off stderr.
class OperatorCapture {
 public:
  OperatorCapture() {
    platform::SetOperatorLogToStderr(false);
    id_ = platform::AddOperatorListener([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(text);
    });
  }
  ~OperatorCapture() {
    platform::RemoveOperatorListener(id_);
    platform::SetOperatorLogToStderr(true);
  }
  // Every message so far (after the log's queue is drained).
  std::vector<std::string> Messages() {
    platform::FlushOperatorLog();
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The messages so far, forgetting them.
  std::vector<std::string> Take() {
    platform::FlushOperatorLog();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(messages_, {});
  }
  // How many messages contain the needle.
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& m : Messages()) n += m.find(needle) != std::string::npos;
    return n;
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace nebix::testing
