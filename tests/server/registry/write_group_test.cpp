// Writes of many threads sharing the turns of one write group.
#include "server/registry/write_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace nebix {
namespace {

// A turn whose first Take waits until the test opens it; it counts what it was asked.
class TTestTurn : public TWriteGroup::TTurn {
 public:
  bool Take(const TWriteGroup::TWrite&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++takes_;
    open_cv_.wait(lock, [this] { return open_; });
    if (refuse_first_ && takes_ == 1) return false;
    EXPECT_FALSE(held_) << "two turns at once";
    held_ = true;
    return true;
  }
  bool MayRun(const TWriteGroup::TWrite& l_Write) override { return l_Write.Connection != refused_connection_; }
  void Give() override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    ++gives_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    open_cv_.notify_all();
  }
  int Takes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return takes_;
  }
  int Gives() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gives_;
  }
  int refused_connection_ = -1;
  bool refuse_first_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
  bool held_ = false;
  int takes_ = 0;
  int gives_ = 0;
};

struct TCountedWrite {
  TWriteGroup::TWrite Write;
  std::atomic<int> Runs{0};
  TWriteGroup::TResult Result = TWriteGroup::TResult::kNoTurn;
  static void Run(void* l_Self) { ++static_cast<TCountedWrite*>(l_Self)->Runs; }
};

// Runs l_Count writes of connections 0..l_Count-1 on threads of their own: the first holds the turn
// (its Take waits) until every other one has queued, then the turn opens.
void RunQueuedBehindATakenTurn(TWriteGroup& l_Group, TTestTurn& l_Turn, std::vector<TCountedWrite>& l_Writes) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < l_Writes.size(); ++i) {
    l_Writes[i].Write.Connection = static_cast<int32_t>(i);
    l_Writes[i].Write.Work = &TCountedWrite::Run;
    l_Writes[i].Write.Arg = &l_Writes[i];
    threads.emplace_back([&l_Group, &l_Turn, &l_Writes, i] {
      l_Writes[i].Result = l_Group.Run(l_Writes[i].Write, l_Turn);
    });
    // The first one leads: the others queue behind the turn it is taking.
    if (i == 0) {
      while (l_Turn.Takes() == 0) std::this_thread::yield();
    }
  }
  while (l_Group.Queued() < l_Writes.size()) std::this_thread::yield();
  l_Turn.Open();
  for (std::thread& t : threads) t.join();
}

TEST(WriteGroup, WritesQueuedWhileATurnIsTakenRunInItEachOnce) {
  TWriteGroup group;
  TTestTurn turn;
  std::vector<TCountedWrite> writes(20);
  RunQueuedBehindATakenTurn(group, turn, writes);
  EXPECT_EQ(turn.Takes(), 1);
  EXPECT_EQ(turn.Gives(), 1);
  for (const TCountedWrite& w : writes) {
    EXPECT_EQ(w.Runs.load(), 1);
    EXPECT_EQ(w.Result, TWriteGroup::TResult::kDone);
  }
  EXPECT_EQ(group.Queued(), 0u);
}

TEST(WriteGroup, AWriteTheTurnMayNotRunIsLeftToItsThread) {
  TWriteGroup group;
  TTestTurn turn;
  turn.refused_connection_ = 3;
  std::vector<TCountedWrite> writes(6);
  RunQueuedBehindATakenTurn(group, turn, writes);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].Runs.load(), i == 3 ? 0 : 1) << i;
    EXPECT_EQ(writes[i].Result, i == 3 ? TWriteGroup::TResult::kAlone : TWriteGroup::TResult::kDone) << i;
  }
}

TEST(WriteGroup, ATurnThatIsNotTakenFailsItsLeaderAloneAndTheNextLeads) {
  TWriteGroup group;
  TTestTurn turn;
  turn.refuse_first_ = true;
  std::vector<TCountedWrite> writes(5);
  RunQueuedBehindATakenTurn(group, turn, writes);
  EXPECT_EQ(writes[0].Result, TWriteGroup::TResult::kNoTurn);
  EXPECT_EQ(writes[0].Runs.load(), 0);
  for (size_t i = 1; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].Result, TWriteGroup::TResult::kDone) << i;
    EXPECT_EQ(writes[i].Runs.load(), 1) << i;
  }
  EXPECT_EQ(turn.Takes(), 2);
}

TEST(WriteGroup, ATurnServesABoundedNumberOfWrites) {
  TWriteGroup group;
  TTestTurn turn;
  std::vector<TCountedWrite> writes(3 * TWriteGroup::kMaxWrites);
  RunQueuedBehindATakenTurn(group, turn, writes);
  for (const TCountedWrite& w : writes) EXPECT_EQ(w.Runs.load(), 1);
  EXPECT_GE(turn.Takes(), 3);
  EXPECT_EQ(turn.Gives(), turn.Takes());
}

}  // namespace
}  // namespace nebix
