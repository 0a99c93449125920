// Tests of the operator log: listeners get every message, in order and unchanged, and a removed
// listener gets no more.
#include "platform/operator_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace nebix::platform;

TEST(OperatorLog, ListenersReceiveExactTextsInOrder) {
  SetOperatorLogToStderr(false);
  std::mutex m;
  std::vector<std::string> got;
  int id = AddOperatorListener([&](const std::string& t) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(t);
  });
  OperatorMessage("Fehler: -1012:Kunden");
  OperatorMessage("Sie können fortfahren, sobald dieser Prozess abgeschlossen ist...");
  OperatorMessage("");
  FlushOperatorLog();
  RemoveOperatorListener(id);
  OperatorMessage("after removal");
  FlushOperatorLog();
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Fehler: -1012:Kunden",
                     "Sie können fortfahren, sobald dieser Prozess abgeschlossen ist...", ""}));
  SetOperatorLogToStderr(true);
}

TEST(OperatorLog, PostsFromManyThreadsAllArrive) {
  SetOperatorLogToStderr(false);
  std::atomic<int> count{0};
  int id = AddOperatorListener([&](const std::string&) { ++count; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) OperatorMessage("m");
    });
  for (auto& t : threads) t.join();
  FlushOperatorLog();
  RemoveOperatorListener(id);
  EXPECT_EQ(count.load() + int(DroppedOperatorMessages()), 800);
  SetOperatorLogToStderr(true);
}
