// The database file beneath the size-remembering layer while one writer holds the write lock for
// many writes (a batch, a turn of grouped writes, a transaction): the writes of the turn are kept
// in memory and reach the file when the turn ends (or 2 MB at a time), in a few large writes
// instead of two small ones per object.
// Records, trailers and new slot pages are appended one after another, and the slot items of
// consecutive creates lie next to each other, so a turn's bytes merge into a handful of runs. The
// file's content is the same as if every write had gone out at once; reads through this handle
// see the gathered bytes. Nothing is kept past a sync: Sync writes the gathered bytes first, and
// Truncate those below the new end. Private to engines/native/; depends on platform/env.h only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace nebix::native::detail {

class GatheredFile final : public platform::File {
 public:
  explicit GatheredFile(std::unique_ptr<platform::File> l_Inner) : Inner(std::move(l_Inner)) {}
  // Whatever is still kept goes to the file, as it would have without gathering.
  ~GatheredFile() override {
    std::lock_guard<std::shared_mutex> guard(Mutex);
    Flush();
  }

  // How a turn's gathered writes ended up.
  enum class TTurnEnd {
    kWritten,  // all in the file
    kUndone,   // a write failed: the file holds none of the turn's writes, as before the turn
    kUnknown,  // a write failed and the file may hold part of the turn's writes
  };

  // Who keeps writes: a duty (a turn of grouped writes, a batch) or a transaction. Both can hold at
  // once, either inside the other.
  enum class THolder { kDuty, kTransaction };

  // Starts a turn on a file of l_Size bytes (the size the layer above knows; below 0 when it knows
  // none): from now on writes are kept until the holder's EndTurn (or a sync). Call under the write
  // lock, with no other writer of the file until EndTurn. A transaction that begins inside a duty
  // first writes what the duty kept, so that its own end decides only its own writes.
  void BeginTurn(int64_t l_Size, THolder l_Holder = THolder::kDuty) {
    std::lock_guard<std::shared_mutex> guard(Mutex);
    if (l_Holder == THolder::kTransaction) {
      if (Gathering) Flush();
      TransHolds = true;
      TransFailed = false;
    } else {
      DutyHolds = true;
      TurnFlushed = TurnFailed = false;
    }
    // Without the size writes go out as they come; so they do after a failed one until one
    // succeeds, each failing alone (a full disk is met by the write that finds it full).
    if (Gathering || l_Size < 0 || Through) return;
    Gathering = true;
    InnerSize = static_cast<uint64_t>(l_Size);
  }
  // Ends the holder's part. A duty's end writes what it gathered, unless a transaction still holds:
  // the writes kept then are the transaction's. A transaction's end writes what it kept, or with
  // l_Discard drops it (a rollback gives back every byte it wrote anyway); it answers kUnknown when
  // any of its writes failed on the way, and the transaction must then not commit. Call before the
  // write lock goes back.
  TTurnEnd EndTurn(THolder l_Holder = THolder::kDuty, bool l_Discard = false) {
    std::lock_guard<std::shared_mutex> guard(Mutex);
    if (l_Holder == THolder::kTransaction) {
      if (!TransHolds) return TTurnEnd::kWritten;
      if (l_Discard) {
        DropRuns();
      } else {
        Flush();
      }
      TransHolds = false;
      const bool failed = TransFailed;
      TransFailed = false;
      if (!DutyHolds) Gathering = false;
      return failed ? TTurnEnd::kUnknown : TTurnEnd::kWritten;
    }
    DutyHolds = false;
    const bool flushedBefore = TurnFlushed;
    bool ok = true;
    if (!TransHolds) {
      ok = Flush();
      Gathering = false;
    }
    const bool failed = TurnFailed;
    TurnFailed = false;
    if (!failed) return TTurnEnd::kWritten;
    // A failure of this last flush was undone; earlier flushes of the turn are in the file.
    return !ok && !flushedBefore && LastUndone ? TTurnEnd::kUndone : TTurnEnd::kUnknown;
  }

  // Whether a transaction keeps its writes here.
  bool TransactionHolds() {
    std::lock_guard<std::shared_mutex> guard(Mutex);
    return TransHolds;
  }

  bool ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    // Readers of other threads do not wait for each other while nothing is kept.
    if (!Holding.load()) return Inner->ReadAt(offset, buf, n, got);
    // Readers share the lock: they wait for a writer, not for each other.
    std::shared_lock<std::shared_mutex> guard(Mutex);
    if (Runs.empty()) {
      guard.unlock();
      return Inner->ReadAt(offset, buf, n, got);
    }
    *got = 0;
    const uint64_t size = LogicalSize();
    if (offset >= size || n == 0) return true;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
    auto* out = static_cast<uint8_t*>(buf);
    size_t have = 0;
    if (offset < InnerSize) {
      const size_t below = static_cast<size_t>(std::min<uint64_t>(want, InnerSize - offset));
      if (!Inner->ReadAt(offset, out, below, &have)) return false;
    }
    // Bytes between the file's end and a gathered run read as a file system's hole does.
    std::memset(out + have, 0, want - have);
    const uint64_t end = offset + want;
    auto it = Runs.upper_bound(offset);
    if (it != Runs.begin()) --it;
    for (; it != Runs.end() && it->first < end; ++it) {
      const uint64_t runEnd = it->first + it->second.size();
      if (runEnd <= offset) continue;
      const uint64_t from = std::max(offset, it->first);
      const uint64_t to = std::min(end, runEnd);
      std::memcpy(out + (from - offset), it->second.data() + (from - it->first),
                  static_cast<size_t>(to - from));
    }
    *got = want;
    return true;
  }
  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::shared_mutex> guard(Mutex);
    // Kept writes of the transaction were lost: it cannot commit, and nothing more of it goes out.
    if (TransHolds && TransFailed) return false;
    if (!Gathering) {
      if (!Inner->WriteAt(offset, buf, n)) return false;
      Through = false;
      return true;
    }
    if (n == 0) return true;
    Keep(offset, static_cast<const uint8_t*>(buf), n);
    // A turn that writes much (stored files) does not hold it all in memory.
    if (Kept > kMaxKept && !Flush()) return false;
    return true;
  }
  bool GetSize(uint64_t* size) override {
    std::lock_guard<std::shared_mutex> guard(Mutex);
    if (!Gathering) return Inner->GetSize(size);
    *size = LogicalSize();
    return true;
  }
  bool Truncate(uint64_t size) override {
    std::lock_guard<std::shared_mutex> guard(Mutex);
    if (TransHolds && TransFailed) return false;
    // What lies past the new end need not reach the file first.
    Cut(size);
    if (!Flush()) return false;
    const bool ok = Inner->Truncate(size);
    if (Gathering) {
      uint64_t now = 0;
      if (ok && Inner->GetSize(&now)) {
        InnerSize = now;
      } else {
        Gathering = false;  // the size is not known: the rest of the turn is written as it comes
      }
    }
    return ok;
  }
  bool Sync() override {
    {
      std::lock_guard<std::shared_mutex> guard(Mutex);
      if (!Flush()) return false;
    }
    return Inner->Sync();
  }
  void StartSync() override { Inner->StartSync(); }
  bool LockRange(uint64_t offset, uint64_t length, bool exclusive) override {
    return Inner->LockRange(offset, length, exclusive);
  }
  bool UnlockRange(uint64_t offset, uint64_t length) override { return Inner->UnlockRange(offset, length); }
  int Descriptor() const override { return Inner->Descriptor(); }

 private:
  // Above this many kept bytes the turn's writes go to the file before the turn ends: a few large
  // writes cost no more than one, and the buffers of the last stay warm for the next.
  static constexpr size_t kMaxKept = size_t{2} << 20;
  // Buffers kept from one flush for the next, the largest kept and what all may hold together.
  static constexpr size_t kSpareBuffers = 4;
  static constexpr size_t kMaxSpare = 2 * kMaxKept;
  static constexpr size_t kSpareBytes = 3 * kMaxKept;

  uint64_t LogicalSize() const {
    if (Runs.empty()) return InnerSize;
    const auto& last = *Runs.rbegin();
    return std::max<uint64_t>(InnerSize, last.first + last.second.size());
  }

  // Adds one write to the runs, joining those it touches or overlaps. Call under Mutex.
  void Keep(uint64_t l_Offset, const uint8_t* l_Buf, size_t l_Count) {
    const uint64_t end = l_Offset + l_Count;
    auto it = Runs.upper_bound(l_Offset);
    if (it != Runs.begin() && std::prev(it)->first + std::prev(it)->second.size() >= l_Offset) --it;
    if (it == Runs.end() || it->first > end) {
      std::vector<uint8_t> bytes;
      if (!Spare.empty()) {
        // The appends grow the largest run: they take the largest buffer, writes in place the least.
        auto pick = l_Offset >= LogicalSize() ? std::prev(Spare.end()) : Spare.begin();
        bytes = std::move(*pick);
        Spare.erase(pick);
      }
      bytes.assign(l_Buf, l_Buf + l_Count);
      Runs.emplace_hint(it, l_Offset, std::move(bytes));
      Kept += l_Count;
      Holding.store(true);
      return;
    }
    // The usual cases: inside one run, or right after it (the next record, the next slot item).
    std::vector<uint8_t>& run = it->second;
    const uint64_t start = it->first;
    auto next = std::next(it);
    if (start <= l_Offset && (next == Runs.end() || next->first > end)) {
      const size_t at = static_cast<size_t>(l_Offset - start);
      const size_t inside = std::min(l_Count, run.size() - at);
      std::memcpy(run.data() + at, l_Buf, inside);
      run.insert(run.end(), l_Buf + inside, l_Buf + l_Count);
      Kept += l_Count - inside;
      return;
    }
    // Joins every run from it up to the last one the write reaches.
    const uint64_t from = std::min(start, l_Offset);
    uint64_t to = end;
    auto last = it;
    while (last != Runs.end() && last->first <= end) {
      to = std::max<uint64_t>(to, last->first + last->second.size());
      ++last;
    }
    std::vector<uint8_t> joined(static_cast<size_t>(to - from));
    for (auto r = it; r != last; ++r) {
      std::memcpy(joined.data() + (r->first - from), r->second.data(), r->second.size());
      Kept -= r->second.size();
    }
    std::memcpy(joined.data() + (l_Offset - from), l_Buf, l_Count);
    Kept += joined.size();
    Runs.erase(it, last);
    Runs.emplace(from, std::move(joined));
  }

  // Writes the kept runs to the file: first what lies at or past the file's end (records and the
  // pages they need), then the bytes in place (slot items, root pages), so that another reader
  // never finds a slot item whose record is not yet there. When a write fails, the kept runs are
  // dropped, the rest of the turn's writes go out as they come, and false is answered: a failed
  // append (a full disk) is given back by cutting the file to its size; after a failed write in
  // place the file's state is left to the layer above, which keeps the bytes every write overwrote.
  // Call under Mutex.
  bool Flush() {
    if (Runs.empty()) return true;
    bool appended = true;
    bool ok = true;
    for (const auto& [offset, bytes] : Runs) {
      const uint64_t end = offset + bytes.size();
      if (ok && end > InnerSize) {
        const uint64_t from = std::max(offset, InnerSize);
        ok = Inner->WriteAt(from, bytes.data() + (from - offset), static_cast<size_t>(end - from));
        appended = ok;
      }
    }
    for (const auto& [offset, bytes] : Runs) {
      if (ok && offset < InnerSize) {
        const uint64_t end = std::min<uint64_t>(offset + bytes.size(), InnerSize);
        ok = Inner->WriteAt(offset, bytes.data(), static_cast<size_t>(end - offset));
      }
    }
    const uint64_t size = LogicalSize();
    // The next runs grow into the buffers of these, the largest (the appends) first.
    size_t spareBytes = 0;
    for (const auto& bytes : Spare) spareBytes += bytes.capacity();
    for (auto& [offset, bytes] : Runs) {
      if (Spare.size() < kSpareBuffers && bytes.capacity() <= kMaxSpare &&
          spareBytes + bytes.capacity() <= kSpareBytes) {
        spareBytes += bytes.capacity();
        bytes.clear();
        Spare.push_back(std::move(bytes));
      }
    }
    std::sort(Spare.begin(), Spare.end(),
              [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    Runs.clear();
    Holding.store(false);
    Kept = 0;
    if (ok) {
      InnerSize = size;
      TurnFlushed = true;
      return true;
    }
    // Nothing in place was written when an append failed.
    LastUndone = false;
    if (!appended) {
      uint64_t now = 0;
      LastUndone = Inner->GetSize(&now) && (now == InnerSize || Inner->Truncate(InnerSize));
    }
    if (TransHolds) {
      TransFailed = true;
    } else {
      TurnFailed = true;
    }
    Gathering = false;
    Through = true;
    return false;
  }

  // Forgets every kept write. Call under Mutex.
  void DropRuns() {
    Runs.clear();
    Holding.store(false);
    Kept = 0;
  }
  // Forgets the kept bytes at and past l_Size. Call under Mutex.
  void Cut(uint64_t l_Size) {
    auto it = Runs.lower_bound(l_Size);
    if (it != Runs.begin()) {
      auto before = std::prev(it);
      if (before->first + before->second.size() > l_Size) {
        const size_t keep = static_cast<size_t>(l_Size - before->first);
        Kept -= before->second.size() - keep;
        before->second.resize(keep);
      }
    }
    for (auto r = it; r != Runs.end(); ++r) Kept -= r->second.size();
    Runs.erase(it, Runs.end());
    if (Runs.empty()) Holding.store(false);
  }

  std::unique_ptr<platform::File> Inner;  // constant after construction
  std::shared_mutex Mutex;                // guards everything below; ReadAt takes it shared
  bool Gathering = false;
  uint64_t InnerSize = 0;  // the size of the file beneath while gathering
  // The kept writes by position; no two touch.
  std::map<uint64_t, std::vector<uint8_t>> Runs;
  std::atomic<bool> Holding{false};  // Runs is not empty; read without Mutex
  size_t Kept = 0;                   // bytes in Runs
  std::vector<std::vector<uint8_t>> Spare;
  bool DutyHolds = false;    // a duty's turn is open
  bool TransHolds = false;   // a transaction's turn is open
  bool TransFailed = false;  // a flush failed while the transaction held: it cannot commit
  bool TurnFlushed = false;  // part of the turn's writes went to the file before its end
  bool TurnFailed = false;   // a flush of the turn failed
  bool LastUndone = false;   // the failed flush was given back whole
  bool Through = false;      // a flush failed and no write succeeded since: no turn gathers
};

}  // namespace nebix::native::detail
