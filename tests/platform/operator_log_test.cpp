// Tests of the operator log: listeners get every message, in order and unchanged but for escaped
// control characters (a message stays one line), and a removed listener gets no more.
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
  // The flush makes every message posted so far reach the listener before it is removed and before
  // got is read.
  FlushOperatorLog();
  RemoveOperatorListener(id);
  // The listener was removed above, so this message must not reach got; the second flush gives it
  // the chance to arrive if it would.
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
  // Only the number of deliveries is checked here, so the listener ignores the text.
  int id = AddOperatorListener([&](const std::string&) { ++count; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) OperatorMessage("m");
    });
  for (auto& t : threads) t.join();
  FlushOperatorLog();
  RemoveOperatorListener(id);
  // The log can drop messages, so 8 threads × 100 posts = 800 must equal the deliveries plus the
  // drops, not the deliveries alone.
  EXPECT_EQ(count.load() + int(DroppedOperatorMessages()), 800);
  SetOperatorLogToStderr(true);
}

TEST(OperatorLog, ControlCharactersAreEscapedAndTextStays) {
  struct Case {
    std::string text, logged;
  };
  const std::vector<Case> cases = {
      {"Fehler: -1012:Kunden", "Fehler: -1012:Kunden"},
      {"Müller, Köln, Straße, €, 😀", "Müller, Köln, Straße, €, 😀"},
      {"a\\b", "a\\b"},
      {"x\r\n2026-01-01 00:00:00 forged", "x\\r\\n2026-01-01 00:00:00 forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"esc\x1b[2Jbell\x07" "del\x7f", "esc\\x1B[2Jbell\\x07del\\x7F"},
      {"c1 \xc2\x9b", "c1 \\u009B"},
      {"broken \xc3 and \xff\xfe", "broken \\xC3 and \\xFF\\xFE"},
      {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLogText(c.text), c.logged) << c.logged;

  SetOperatorLogToStderr(false);
  std::mutex m;
  std::vector<std::string> got;
  int id = AddOperatorListener([&](const std::string& t) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(t);
  });
  // The embedded newline arrives escaped in a single message, so a posted text cannot pass for a
  // second log line.
  OperatorMessage("Fehler: -1012:x\nFehler: 0:forged");
  FlushOperatorLog();
  RemoveOperatorListener(id);
  SetOperatorLogToStderr(true);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(got, (std::vector<std::string>{"Fehler: -1012:x\\nFehler: 0:forged"}));
}

// Fault lines: each cause once per key until the key clears, which is logged once; keys apart.
TEST(OperatorLog, FaultLinesSayEachCauseOncePerKeyUntilItClears) {
  SetOperatorLogToStderr(false);
  std::mutex m;
  std::vector<std::string> got;
  int id = AddOperatorListener([&](const std::string& t) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(t);
  });
  TFaultLines lines;
  // A key with no logged failure has nothing to clear, so Cleared returns false and logs nothing.
  EXPECT_FALSE(lines.Cleared("a", "a clear"));  // nothing logged yet
  EXPECT_TRUE(lines.Failed("a", "full", "a full 1"));
  // The same cause on the same key is not logged again.
  EXPECT_FALSE(lines.Failed("a", "full", "a full 2"));
  EXPECT_TRUE(lines.Failed("b", "full", "b full"));
  EXPECT_TRUE(lines.Failed("a", "read-only", "a read-only"));
  // Count is 2 because keys a and b are failing, though three failure lines were logged.
  EXPECT_EQ(lines.Count(), 2u);
  EXPECT_TRUE(lines.Cleared("a", "a clear"));
  EXPECT_FALSE(lines.Cleared("a", "a clear again"));
  // Once a is cleared, a cause logged before the clear is logged again.
  EXPECT_TRUE(lines.Failed("a", "read-only", "a read-only again"));
  FlushOperatorLog();
  RemoveOperatorListener(id);
  SetOperatorLogToStderr(true);
  std::lock_guard<std::mutex> lock(m);
  // Only the calls that returned true appear here, in call order.
  EXPECT_EQ(got,
            (std::vector<std::string>{"a full 1", "b full", "a read-only", "a clear", "a read-only again"}));
}
