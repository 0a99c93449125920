// Writes of many threads sharing the turns of one write group.
#include "server/registry/write_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lib_chain.h"
#include "foundation/lib_wait_hint.h"
#include "model/query_limit.h"
#include "server/registry/request_write.h"

namespace nebix {
namespace {

using namespace std::chrono_literals;

// Long enough for any write of these tests on a loaded machine; a wait past it is a hang. The
// writes' own deadlines lie further out, so that a hang is not hidden by a write giving up.
constexpr auto kHang = 30s;
constexpr auto kFarDeadline = 4 * kHang;

// A turn whose first Take waits until the test opens it; it counts what it was asked. Its clock is
// its own: it stands still but for what each write makes it go on.
class TTestTurn : public TWriteGroup::TTurn {
 public:
  bool Take(const TWriteGroup::TWrite&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++takes_;
    open_cv_.wait(lock, [this] { return open_; });
    if (refuse_first_ && takes_ == 1) return false;
    if (throw_in_take_ && takes_ == 1) throw std::runtime_error("take");
    EXPECT_FALSE(held_) << "two turns at once";
    held_ = true;
    turn_start_ = now_;
    return true;
  }
  bool MayRun(const TWriteGroup::TWrite& l_Write) override {
    if (l_Write.Connection == throwing_connection_) throw std::runtime_error("may run");
    return l_Write.Connection != refused_connection_;
  }
  void Give() override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    ++gives_;
    if (throw_in_give_ && gives_ == 1) throw std::runtime_error("give");
  }
  bool Finish() override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_GT(gives_, finishes_) << "the turn's writes are made durable after it was given back";
    ++finishes_;
    return durable_;
  }
  TWriteGroup::Clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // Called by each write as it runs: where in its turn it began, and the clock moved on.
  std::chrono::nanoseconds WriteRuns() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = now_ - turn_start_;
    now_ += write_takes_;
    return at;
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
  int Finishes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishes_;
  }
  int refused_connection_ = -1;
  int throwing_connection_ = -1;
  bool refuse_first_ = false;
  bool throw_in_take_ = false;
  bool throw_in_give_ = false;
  bool durable_ = true;  // what Finish answers
  std::chrono::nanoseconds write_takes_{0};

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
  bool held_ = false;
  int takes_ = 0;
  int gives_ = 0;
  int finishes_ = 0;
  TWriteGroup::Clock::time_point now_{};
  TWriteGroup::Clock::time_point turn_start_{};
};

struct TCountedWrite {
  TWriteGroup::TWrite Write;
  TTestTurn* Turn = nullptr;
  std::atomic<int> Runs{0};
  std::chrono::nanoseconds RanAt{-1};  // how far into its turn it began
  TWriteGroup::TResult Result = TWriteGroup::TResult::kNoTurn;
  static void Run(void* l_Self) noexcept {
    auto& self = *static_cast<TCountedWrite*>(l_Self);
    self.RanAt = self.Turn->WriteRuns();
    ++self.Runs;
  }
};

// Threads that the test waits for with a deadline: a thread still blocked then is a hang, which
// fails the test at once (the blocked threads cannot be joined, so the program ends).
class TBoundedThreads {
 public:
  template <class F>
  void Start(F l_Body) {
    threads_.emplace_back([this, l_Body] {
      l_Body();
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
      done_cv_.notify_all();
    });
  }
  void JoinAll(const char* l_What) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_cv_.wait_for(lock, kHang, [this] { return done_ == threads_.size(); })) {
      ADD_FAILURE() << l_What << ": " << threads_.size() - done_ << " of " << threads_.size()
                    << " writes still wait after " << kHang.count() << " s (a lost wake-up or a lost write)";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    lock.unlock();
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  size_t done_ = 0;
};

// Waits (bounded) until l_Ready holds.
template <class F>
void AwaitOrFail(F l_Ready, const char* l_What) {
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (!l_Ready()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "still waiting after " << kHang.count() << " s for " << l_What;
      std::fflush(nullptr);
      std::_Exit(1);
    }
    std::this_thread::yield();
  }
}

// Runs l_Count writes of connections 0..l_Count-1 on threads of their own: the first holds the turn
// (its Take waits) until every other one has queued, then the turn opens (l_BeforeOpen runs just
// before). With l_Told, each thread counts there what it tells its pool (foundation/lib_wait_hint.h).
void RunQueuedBehindATakenTurn(TWriteGroup& l_Group, TTestTurn& l_Turn, std::vector<TCountedWrite>& l_Writes,
                               std::atomic<int>* l_Told = nullptr,
                               const std::function<void()>& l_BeforeOpen = {}) {
  TBoundedThreads threads;
  for (size_t i = 0; i < l_Writes.size(); ++i) {
    l_Writes[i].Write.Connection = static_cast<int32_t>(i);
    l_Writes[i].Write.Deadline = std::chrono::steady_clock::now() + kFarDeadline;
    l_Writes[i].Write.Work = &TCountedWrite::Run;
    l_Writes[i].Write.Arg = &l_Writes[i];
    l_Writes[i].Turn = &l_Turn;
    threads.Start([&l_Group, &l_Turn, &l_Writes, i, l_Told] {
      const TBlockingWaitHook pool(
          l_Told ? +[](void* l_Count) { ++*static_cast<std::atomic<int>*>(l_Count); } : nullptr, l_Told);
      l_Writes[i].Result = l_Group.Run(l_Writes[i].Write, l_Turn);
    });
    // The first one leads: the others queue behind the turn it is taking.
    if (i == 0) AwaitOrFail([&] { return l_Turn.Takes() > 0; }, "the first write to take the turn");
  }
  AwaitOrFail([&] { return l_Group.Queued() >= l_Writes.size(); }, "every write to queue");
  if (l_BeforeOpen) l_BeforeOpen();
  l_Turn.Open();
  threads.JoinAll("writes queued behind a taken turn");
}

TEST(WriteGroup, WritesQueuedWhileATurnIsTakenRunInItEachOnce) {
  TWriteGroup group;
  TTestTurn turn;
  std::vector<TCountedWrite> writes(20);
  RunQueuedBehindATakenTurn(group, turn, writes);
  EXPECT_EQ(turn.Takes(), 1);
  EXPECT_EQ(turn.Gives(), 1);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].Runs.load(), 1) << "write " << i;
    EXPECT_EQ(writes[i].Result, TWriteGroup::TResult::kDone) << "write " << i;
  }
  EXPECT_EQ(group.Queued(), 0u);
}

// Every write waits for a sync that others share, whether it leads or queues: its thread tells its
// pool so before it waits, so that the pool lends another thread to the writes that come meanwhile
// (else the writes that share a sync are no more than the pool's threads).
TEST(WriteGroup, EveryWriteTellsItsThreadsPoolBeforeItWaits) {
  TWriteGroup group;
  TTestTurn turn;
  std::atomic<int> told{0};
  std::vector<TCountedWrite> writes(6);
  // The leader waits in Take, the others in the queue: each has told its pool.
  RunQueuedBehindATakenTurn(group, turn, writes, &told,
                            [&] { EXPECT_EQ(told.load(), static_cast<int>(writes.size())); });
  EXPECT_EQ(told.load(), static_cast<int>(writes.size()));
  // A thread that no pool lent tells nobody.
  TCountedWrite alone;
  alone.Write.Connection = 100;
  alone.Write.Deadline = std::chrono::steady_clock::now() + kFarDeadline;
  alone.Write.Work = &TCountedWrite::Run;
  alone.Write.Arg = &alone;
  alone.Turn = &turn;
  EXPECT_EQ(group.Run(alone.Write, turn), TWriteGroup::TResult::kDone);
  EXPECT_EQ(told.load(), static_cast<int>(writes.size()));
}

// A turn makes its writes durable once for all of them; when that fails, every write of the turn
// learns it, not only its leader.
TEST(WriteGroup, ATurnThatCannotMakeItsWritesDurableFailsEveryOneOfThem) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    TWriteGroup group;
    TTestTurn turn;
    turn.durable_ = durable;
    std::vector<TCountedWrite> writes(8);
    RunQueuedBehindATakenTurn(group, turn, writes);
    EXPECT_EQ(turn.Finishes(), 1);
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].Result, TWriteGroup::TResult::kDone) << i;
      EXPECT_EQ(writes[i].Write.Durable, durable) << i;
    }
  }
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

// A turn not taken (refused, or its Take threw) fails its leader alone; the next write leads.
TEST(WriteGroup, ATurnThatIsNotTakenFailsItsLeaderAloneAndTheNextLeads) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "Take throws" : "Take refuses");
    TWriteGroup group;
    TTestTurn turn;
    turn.refuse_first_ = !throws;
    turn.throw_in_take_ = throws;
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
}

// Writes that take no time are bounded by their count, slow ones by the turn's time: no write
// begins once its turn has used its time, however many are queued.
TEST(WriteGroup, ATurnServesABoundedNumberOfWrites) {
  for (const auto write_takes : {0ms, 3ms}) {
    SCOPED_TRACE("each write takes " + std::to_string(write_takes.count()) + " ms");
    TWriteGroup group;
    TTestTurn turn;
    turn.write_takes_ = write_takes;
    std::vector<TCountedWrite> writes(3 * TWriteGroup::kMaxWrites);
    RunQueuedBehindATakenTurn(group, turn, writes);
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].Runs.load(), 1) << i;
      EXPECT_LT(writes[i].RanAt, TWriteGroup::kMaxTurn) << "write " << i << " began after its turn's time";
    }
    EXPECT_GE(turn.Takes(), 3);
    EXPECT_EQ(turn.Gives(), turn.Takes());
  }
}

// A write queued behind a turn that does not come gives up at its deadline, unrun; the writes
// behind it are not held by it.
TEST(WriteGroup, AQueuedWriteGivesUpAtItsDeadline) {
  TWriteGroup group;
  TTestTurn turn;
  std::vector<TCountedWrite> writes(3);
  for (size_t i = 0; i < writes.size(); ++i) {
    writes[i].Write.Connection = static_cast<int32_t>(i);
    writes[i].Write.Deadline = std::chrono::steady_clock::now() + (i == 1 ? 100ms : kFarDeadline);
    writes[i].Write.Work = &TCountedWrite::Run;
    writes[i].Write.Arg = &writes[i];
    writes[i].Turn = &turn;
  }
  TBoundedThreads leader_and_last;
  std::atomic<bool> gave_up{false};
  leader_and_last.Start([&] { writes[0].Result = group.Run(writes[0].Write, turn); });
  AwaitOrFail([&] { return turn.Takes() > 0; }, "the first write to take the turn");
  leader_and_last.Start([&] { writes[2].Result = group.Run(writes[2].Write, turn); });
  std::thread queued([&] {
    writes[1].Result = group.Run(writes[1].Write, turn);
    gave_up = true;
  });
  AwaitOrFail([&] { return gave_up.load(); }, "the write whose deadline passed to give up");
  queued.join();
  EXPECT_EQ(writes[1].Result, TWriteGroup::TResult::kNoTurn);
  EXPECT_EQ(writes[1].Runs.load(), 0);
  turn.Open();
  leader_and_last.JoinAll("writes around one that gave up");
  for (const size_t i : {0u, 2u}) {
    EXPECT_EQ(writes[i].Result, TWriteGroup::TResult::kDone) << i;
    EXPECT_EQ(writes[i].Runs.load(), 1) << i;
  }
}

// Whatever the turn's own calls throw once it is taken, the turn is given back, every write is told
// how it went, and the group serves the next write.
TEST(WriteGroup, ATurnWhoseCallsThrowIsGivenBackAndTheQueueMovesOn) {
  for (const bool in_give : {false, true}) {
    SCOPED_TRACE(in_give ? "Give throws" : "MayRun throws for one write");
    TWriteGroup group;
    TTestTurn turn;
    turn.throw_in_give_ = in_give;
    turn.throwing_connection_ = in_give ? -1 : 2;
    std::vector<TCountedWrite> writes(5);
    RunQueuedBehindATakenTurn(group, turn, writes);
    EXPECT_EQ(turn.Gives(), turn.Takes());
    for (size_t i = 0; i < writes.size(); ++i) {
      const bool refused = !in_give && i == 2;
      EXPECT_EQ(writes[i].Runs.load(), refused ? 0 : 1) << i;
      EXPECT_EQ(writes[i].Result, refused ? TWriteGroup::TResult::kAlone : TWriteGroup::TResult::kDone) << i;
    }
    TCountedWrite next;
    next.Write.Connection = static_cast<int32_t>(writes.size());
    next.Write.Deadline = std::chrono::steady_clock::now() + kFarDeadline;
    next.Write.Work = &TCountedWrite::Run;
    next.Write.Arg = &next;
    next.Turn = &turn;
    EXPECT_EQ(group.Run(next.Write, turn), TWriteGroup::TResult::kDone);
  }
}

// A write run on another request's thread runs with its own request's chain of servers, client
// and time bound, and what it raises reaches its own thread only.
TEST(WriteGroup, AWriteRunsAsPartOfItsOwnRequestWhereverItRuns) {
  constexpr size_t kWrites = 8;
  constexpr size_t kThrowing = 5;
  TWriteGroup group;
  TTestTurn turn;
  struct TSeen {
    std::string Chain;
    bool ClientGone = false;
    int64_t Start = 0;
    std::thread::id Thread;
    std::string Raised;
    TWriteGroup::TResult Result = TWriteGroup::TResult::kNoTurn;
  };
  std::vector<TSeen> seen(kWrites);
  std::vector<std::thread::id> own(kWrites);
  TBoundedThreads threads;
  for (size_t i = 0; i < kWrites; ++i) {
    threads.Start([&, i] {
      own[i] = std::this_thread::get_id();
      TRequestChainScope chain("chain-" + std::to_string(i));
      TRequestClientScope client([i] { return i % 2 == 1; });
      TRequestStartScope start(static_cast<int64_t>(1000 + i));
      auto work = [&, i] {
        seen[i] = {RequestChain(), RequestClientGone(), RequestStartMs(), std::this_thread::get_id(), "", {}};
        if (i == kThrowing) throw std::runtime_error("write " + std::to_string(i));
      };
      TRequestWrite write(static_cast<int32_t>(i), std::chrono::steady_clock::now() + kFarDeadline, work);
      try {
        seen[i].Result = write.Run(group, turn);
      } catch (const std::exception& e) {
        seen[i].Raised = e.what();
      }
    });
    if (i == 0) AwaitOrFail([&] { return turn.Takes() > 0; }, "the first write to take the turn");
  }
  AwaitOrFail([&] { return group.Queued() >= kWrites; }, "every write to queue");
  turn.Open();
  threads.JoinAll("writes of several requests");
  size_t elsewhere = 0;
  for (size_t i = 0; i < kWrites; ++i) {
    SCOPED_TRACE("write " + std::to_string(i));
    elsewhere += seen[i].Thread != own[i] ? 1 : 0;
    EXPECT_EQ(seen[i].Chain, "chain-" + std::to_string(i));
    EXPECT_EQ(seen[i].ClientGone, i % 2 == 1);
    EXPECT_EQ(seen[i].Start, static_cast<int64_t>(1000 + i));
    EXPECT_EQ(seen[i].Raised, i == kThrowing ? "write " + std::to_string(i) : "");
    if (i != kThrowing) {
      EXPECT_EQ(seen[i].Result, TWriteGroup::TResult::kDone);
    }
  }
  EXPECT_GT(elsewhere, 0u) << "no write ran on another request's thread";
}

}  // namespace
}  // namespace nebix
