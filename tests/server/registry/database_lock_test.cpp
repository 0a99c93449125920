// The database lock: fair between readers and writers, with deadlines.
#include "server/registry/database_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace nebix {
namespace {

using namespace std::chrono_literals;

// Readers that overlap so that some reader always holds the lock, until told to stop.
class OverlappingReaders {
 public:
  explicit OverlappingReaders(TDatabaseLock& l_Lock) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this, &l_Lock] {
        while (!stop_) {
          std::shared_lock<TDatabaseLock> reader(l_Lock);
          ++reads_;
          std::this_thread::sleep_for(2ms);
        }
      });
    }
    while (reads_ < 20) std::this_thread::yield();
  }
  ~OverlappingReaders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
  std::vector<std::thread> threads_;
};

TEST(DatabaseLock, AWriterIsNotStarvedByReadersThatKeepComing) {
  TDatabaseLock lock;
  OverlappingReaders readers(lock);
  // A lock that lets new readers pass a waiting writer never frees for it while readers overlap.
  for (int i = 0; i < 20; ++i) {
    std::unique_lock<TDatabaseLock> writer(lock, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(writer.owns_lock()) << i;
  }
}

TEST(DatabaseLock, AReaderIsNotStarvedByWritersThatKeepComing) {
  TDatabaseLock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop) {
        std::unique_lock<TDatabaseLock> writer(lock);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    std::shared_lock<TDatabaseLock> reader(lock, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(reader.owns_lock()) << i;
  }
  stop = true;
  for (auto& t : writers) t.join();
}

TEST(DatabaseLock, AWaitThatRunsOutGivesUpAndLetsTheQueueMoveOn) {
  TDatabaseLock lock;
  std::unique_lock<TDatabaseLock> holder(lock);
  // Readers and a writer queue behind the holder and give up.
  std::shared_lock<TDatabaseLock> late_reader(lock, std::chrono::steady_clock::now() + 20ms);
  EXPECT_FALSE(late_reader.owns_lock());
  EXPECT_FALSE(lock.try_lock_for(20ms));
  EXPECT_FALSE(lock.try_lock_shared());
  holder.unlock();
  // The tickets of those who gave up are passed over: the lock is free for both kinds again.
  {
    std::shared_lock<TDatabaseLock> a(lock, std::chrono::steady_clock::now() + 1s);
    std::shared_lock<TDatabaseLock> b(lock, std::chrono::steady_clock::now() + 1s);
    EXPECT_TRUE(a.owns_lock() && b.owns_lock());
    EXPECT_FALSE(lock.try_lock());
  }
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace nebix
