// Private helpers of the native engine's own units: little-endian reads and writes into byte
// buffers, checked positioned file I/O that keeps the file below its format limit, the data file
// that remembers its own size, and the UTF-8 path of a database name. Not for use outside
// engines/native/. Depends on platform/env.h, the layout constants and Linux futexes.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_layout.h"
#include "foundation/lib_base.h"
#include "model/lib_where.h"
#include "platform/env.h"

namespace nebix::native::detail {

// On a little-endian machine the stored form is the machine's own, and a copy is the whole work.
inline constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

inline void PutI64(uint8_t* l_Dest, int64_t l_Value) {
  if constexpr (kLittleEndianHost) {
    std::memcpy(l_Dest, &l_Value, 8);
  } else {
    for (int i = 0; i < 8; ++i) l_Dest[i] = static_cast<uint8_t>(static_cast<uint64_t>(l_Value) >> (8 * i));
  }
}
inline int64_t GetI64(const uint8_t* l_Src) {
  if constexpr (kLittleEndianHost) {
    int64_t v;
    std::memcpy(&v, l_Src, 8);
    return v;
  } else {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | l_Src[i];
    return static_cast<int64_t>(v);
  }
}
inline void PutI32(uint8_t* l_Dest, int32_t l_Value) {
  if constexpr (kLittleEndianHost) {
    std::memcpy(l_Dest, &l_Value, 4);
  } else {
    for (int i = 0; i < 4; ++i) l_Dest[i] = static_cast<uint8_t>(static_cast<uint32_t>(l_Value) >> (8 * i));
  }
}
inline int32_t GetI32(const uint8_t* l_Src) {
  if constexpr (kLittleEndianHost) {
    int32_t v;
    std::memcpy(&v, l_Src, 4);
    return v;
  } else {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | l_Src[i];
    return static_cast<int32_t>(v);
  }
}
inline void PutF64(uint8_t* l_Dest, double l_Value) {
  uint64_t bits;
  std::memcpy(&bits, &l_Value, 8);
  PutI64(l_Dest, static_cast<int64_t>(bits));
}
inline double GetF64(const uint8_t* l_Src) {
  uint64_t bits = static_cast<uint64_t>(GetI64(l_Src));
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}
// UTF-16 code units as little-endian bytes, and back (an odd last byte is dropped).
inline void PutText(uint8_t* l_Dest, const char16_t* l_Text, size_t l_Chars) {
  for (size_t i = 0; i < l_Chars; ++i) {
    l_Dest[2 * i] = static_cast<uint8_t>(l_Text[i] & 0xFF);
    l_Dest[2 * i + 1] = static_cast<uint8_t>(l_Text[i] >> 8);
  }
}
inline String GetUtf16(const uint8_t* l_Src, size_t l_Bytes) {
  String s(l_Bytes / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(l_Src[2 * i] | (l_Src[2 * i + 1] << 8));
  return s;
}

// True when a write of l_Count bytes at l_Pos keeps the file within its format limit.
inline bool FitsFormat(int64_t l_Pos, int64_t l_Count) {
  return l_Pos >= 0 && l_Count >= 0 && l_Pos <= layout::kMaxFileSize - l_Count;
}

// Reads exactly l_Count bytes at l_Pos; false on an I/O error, a short read or a null file.
inline bool ReadExact(platform::File* l_File, int64_t l_Pos, void* l_Buf, int64_t l_Count) {
  if (l_File == nullptr || l_Pos < 0 || l_Count < 0) return false;
  size_t got = 0;
  if (!l_File->ReadAt(static_cast<uint64_t>(l_Pos), l_Buf, static_cast<size_t>(l_Count), &got)) return false;
  return got == static_cast<size_t>(l_Count);
}
// Writes l_Count bytes at l_Pos; false on an I/O error, a null file, or when the write would
// carry the file past the format limit.
inline bool WriteChecked(platform::File* l_File, int64_t l_Pos, const void* l_Buf, int64_t l_Count) {
  if (l_File == nullptr || !FitsFormat(l_Pos, l_Count)) return false;
  return l_File->WriteAt(static_cast<uint64_t>(l_Pos), l_Buf, static_cast<size_t>(l_Count));
}
// The file's size; -1 when unknown or null.
inline int64_t FileSize(platform::File* l_File) {
  uint64_t size = 0;
  if (l_File == nullptr || !l_File->GetSize(&size)) return -1;
  return static_cast<int64_t>(size);
}

// The raw bytes of one slot page into l_Buffer (grown when too small); false when the page
// cannot be read or its position or slot count is not plausible. Defined in lib_nebixdb_file.cpp.
bool ReadRawPage(platform::File* l_File, int64_t l_PagePos, int64_t l_Count, std::vector<uint8_t>& l_Buffer);
// Fields of slot l_Slot of a raw page.
inline int64_t SlotStartPos(const uint8_t* l_Raw, int64_t l_Slot) {
  return GetI64(l_Raw + l_Slot * layout::kSlotItemSize + layout::kSlotStartPosOffset);
}
inline int64_t SlotDeleted(const uint8_t* l_Raw, int64_t l_Slot) {
  return GetI64(l_Raw + l_Slot * layout::kSlotItemSize + layout::kSlotDeletedOffset);
}
// Decodes slot l_Slot of a raw page into l_Item with where it came from (as ReadPageItems does),
// reusing the capacity of the item's texts. Defined in lib_nebixdb_file.cpp.
void FillItem(const uint8_t* l_Raw, int64_t l_Slot, const TdbeTableDefs& l_Defs, int32_t l_TableIndex,
              int32_t l_Page, int64_t l_PagePos, TdbePageItem& l_Item);

// The record reader of the shared where evaluator over a native object: numbers are read with
// "." as the decimal separator (GetAnsiFloat); GetInt answers 32 bits, so the evaluator reads a
// whole number from the field's text itself. Texts, integers and floats stored as such are read
// from the record's bytes in place (lib_nebixdb_fields.cpp).
class NativeWhereReader final : public TdbeWhereReader {
 public:
  explicit NativeWhereReader(const TdbeObject& l_Object) : object_(l_Object) {}
  void GetText(const String& l_FeldName, String& l_Result) override;
  int64_t GetInt(const String& l_FeldName, int64_t l_Default) override;
  double GetFloat(const String& l_FeldName, double l_Default) override;
  double GetDate(const String& l_FeldName, double l_Default) override;

 private:
  const TdbeObject& object_;
};

// Undoes the scrambling of a record of l_Length bytes in place (key start from its first byte);
// false when the key start is not a character of the key. Defined in lib_nebixdb_records.cpp.
bool UnscrambleRecord(uint8_t* l_Data, int64_t l_Length, const String& l_Key);

// The database file as the engine holds it: every call goes to the file beneath, and the file's
// size is remembered and kept up to date by the writes made through this handle, so that loading
// a record or appending one needs no system call to learn the size. Another process (or another
// engine object) may change the file behind our back; the engine calls Refresh wherever that can
// have happened (when it takes the write lock, when a scan or a lookup starts) and whenever the
// remembered size says that a record lies beyond the end. Safe from several threads.
//
// Until a sync covers them, the writes made through this handle can be given back: each keeps the
// bytes it overwrote and the size it found. A sync that fails leaves the disk's state unknown
// (Linux drops the pages it could not write and answers the next sync 0), so the handle gives back
// every write that no good sync covered, and from then on takes no write and answers every sync
// as failed: nothing more is answered as written through it. The engine then opens the file
// again at its next write lock (TDatabaseEngine::RecoverFailedFile).
class TrackedFile final : public platform::File {
 public:
  explicit TrackedFile(std::unique_ptr<platform::File> l_Inner) : Inner(std::move(l_Inner)) {}

  bool ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return Inner->ReadAt(offset, buf, n, got);
  }
  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> undo(UndoMutex);
    if (Failed.load()) return Refused();
    TUndo entry;
    // Without what it overwrites a write could not be given back: it is refused instead.
    if (!Cover && !Remember(offset, n, entry)) return false;
    const bool ok = Inner->WriteAt(offset, buf, n);
    if (!Cover) KeepSeen(offset, buf, n, ok);
    // Counted once done: a sync that starts after the count covers the write.
    entry.Change = Changes.fetch_add(1) + 1;
    if (!Cover) Undos.push_back(std::move(entry));
    std::lock_guard<std::mutex> guard(Mutex);
    const int64_t known = Known.load();
    // Anything but an append may have changed a slot item (failed writes included).
    if (!ok || known < 0 || static_cast<int64_t>(offset) < known) InPlace.fetch_add(1);
    if (!ok) {
      // A failed write may have lengthened the file part-way: ask the file next time.
      Known.store(-1);
    } else if (known >= 0 && static_cast<int64_t>(offset + n) > known) {
      Known.store(static_cast<int64_t>(offset + n));
    }
    return ok;
  }
  bool GetSize(uint64_t* size) override {
    const int64_t known = Known.load();
    if (known >= 0) {
      *size = static_cast<uint64_t>(known);
      return true;
    }
    const int64_t now = Refresh();
    if (now < 0) return false;
    *size = static_cast<uint64_t>(now);
    return true;
  }
  bool Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> undo(UndoMutex);
    if (Failed.load()) return Refused();
    TUndo entry;
    if (!Cover && !Remember(size, UINT64_MAX - size, entry)) return false;
    std::lock_guard<std::mutex> guard(Mutex);
    InPlace.fetch_add(1);
    SeenAt = kNoBlock;
    const bool ok = Inner->Truncate(size);
    entry.Change = Changes.fetch_add(1) + 1;
    if (!Cover) Undos.push_back(std::move(entry));
    Known.store(ok ? static_cast<int64_t>(size) : -1);
    return ok;
  }
  // A sync of its own, begun after the call, which also takes what other handles wrote to the
  // file (a journal copies only bytes that are on disk). It waits for a shared sync under way and
  // shares the next: two syncs of one descriptor at once could each miss a failure that Linux
  // reports to the other only.
  bool Sync() override {
    uint64_t before = 0;
    {
      std::lock_guard<std::mutex> guard(SyncMutex);
      before = SyncCount;
    }
    // Done once a sync begun after the call ended well; the running one covers the call when it
    // began after it.
    return ShareSync([&] { return GoodThrough > before; }, [&] { return SyncCount > before; });
  }
  bool LockRange(uint64_t offset, uint64_t length, bool exclusive) override {
    return Inner->LockRange(offset, length, exclusive);
  }
  bool UnlockRange(uint64_t offset, uint64_t length) override { return Inner->UnlockRange(offset, length); }
  int Descriptor() const override { return Inner->Descriptor(); }

  // Makes every write made through this handle so far durable. Writers that call it while a sync
  // runs wait for that one when it began after their writes, and otherwise share the next, which
  // one of them starts as soon as the running one ends: one sync serves all who came during the
  // last. A sync's end wakes only the writers it covered and the one that starts the next (the
  // others sleep on), so that no crowd of threads wakes to find its turn not come. False when a
  // sync failed since the file was opened and no good one covered the writes: every writer whose
  // writes it covered (and every later one) learns it, not only the one that ran it.
  bool SyncWritten() { return SyncWritten(Changes.load()); }
  // The same for the writes up to change l_Upto (ChangeCount after them).
  bool SyncWritten(uint64_t l_Upto) {
    const uint64_t mine = l_Upto;
    // Writes that a good sync covered stay (nothing gives them back), whatever failed since.
    if (Synced.load() >= mine) return true;
    if (Failed.load()) return Refused();
    return ShareSync([&] { return Synced.load() >= mine; }, [&] { return SyncTarget >= mine; });
  }
  // Writes and truncations made through this handle so far.
  uint64_t ChangeCount() const { return Changes.load(); }
  // Writers waiting for a sync to end.
  uint32_t Waiting() const { return Sleepers.load(); }
  // Whether a sync failed since the file was opened.
  bool SyncFailed() const { return Failed.load(); }
  // A sync that belongs to these writes failed elsewhere (the folder of a file beside this one):
  // what the disk holds is unknown, so it counts as this file's own failed sync.
  void SyncFailedElsewhere() { GiveBack(); }
  // From now until EndCover, the writes made through this handle keep nothing to give them back
  // with, however many they are: l_GiveBack gives back all of them at once in the file beneath
  // (a transaction's rollback journal, which holds the old bytes of every block they overwrite and
  // the size to cut back to, and stays on the disk meanwhile). Call under the write lock.
  void BeginCover(std::function<bool(platform::File*)> l_GiveBack) {
    std::lock_guard<std::mutex> undo(UndoMutex);
    Cover = std::move(l_GiveBack);
    SeenAt = kNoBlock;
  }
  // Writes keep their old bytes again. What the cover's writes were is now durable, given back or
  // left to the journal.
  void EndCover() {
    std::lock_guard<std::mutex> undo(UndoMutex);
    Cover = nullptr;
    SeenAt = kNoBlock;
  }
  // After a failure: whether every write that no good sync covered is given back in the file,
  // trying again those that could not be (a full disk) first. Only then may a new handle sync the
  // file as it stands and trust what it reads.
  bool GivenBack() {
    std::lock_guard<std::mutex> undo(UndoMutex);
    return Failed.load() && RestoreLocked();
  }

  // Asks the file for its size and remembers it; -1 when it cannot be learnt. The lock keeps a
  // write that ends during the question from being forgotten.
  int64_t Refresh() {
    // Another writer may have changed any byte since the kept block was read.
    SeenRefresh.fetch_add(1);
    std::lock_guard<std::mutex> guard(Mutex);
    uint64_t size = 0;
    const int64_t now = Inner->GetSize(&size) ? static_cast<int64_t>(size) : -1;
    Known.store(now);
    return now;
  }
  // The remembered size; -1 when none is.
  int64_t KnownSize() const { return Known.load(); }
  // How many writes through this handle went anywhere but the end of the file (rewrites of slot
  // items, root pages and records, undos). While it stays the same, nothing written through this
  // handle has changed a byte that was already there.
  uint64_t InPlaceWrites() const { return InPlace.load(); }

 private:
  // Waits for the sync that makes the caller's writes durable, or starts it when none runs: the
  // caller shares a running sync that covers it (l_Covers) and otherwise the next one, which one
  // of its waiters starts when the running one ends. l_Done says whether the caller's writes are
  // durable; both are asked under SyncMutex.
  template <class TDone, class TCovers>
  bool ShareSync(const TDone& l_Done, const TCovers& l_Covers) {
    for (;;) {
      std::atomic<uint32_t>* bell = nullptr;
      uint32_t rung = 0;
      {
        std::lock_guard<std::mutex> guard(SyncMutex);
        if (l_Done()) return true;
        if (Failed.load()) return Refused();
        if (Syncing) {
          bell = &Bells[(l_Covers() ? SyncCount : SyncCount + 1) % 2];
          rung = bell->load();
          Sleepers.fetch_add(1);
        } else {
          Syncing = true;
          ++SyncCount;
          SyncTarget = Changes.load();
        }
      }
      if (bell == nullptr) return RunSync();
      Wait(*bell, rung);
      Sleepers.fetch_sub(1);
    }
  }
  // The sync that ShareSync started (Syncing set, SyncTarget its last change): runs it, then
  // rings for the writers waiting for the next one (one of them starts it) and for those it covered.
  bool RunSync() {
    const uint64_t target = SyncTarget;  // only this thread changes it while Syncing
    bool ok = Inner->Sync();
    if (ok) {
      // A failure elsewhere may have given the writes back meanwhile: then they are not there.
      ok = Covered(target);
    } else {
      GiveBack();
    }
    std::atomic<uint32_t>* next = nullptr;
    std::atomic<uint32_t>* covered = nullptr;
    {
      std::lock_guard<std::mutex> guard(SyncMutex);
      Syncing = false;
      if (ok) {
        if (target > Synced.load()) Synced.store(target);
        GoodThrough = SyncCount;
      }
      next = &Bells[(SyncCount + 1) % 2];
      covered = &Bells[SyncCount % 2];
      // Changed under the lock, so that a writer about to sleep on either does not.
      next->fetch_add(1);
      covered->fetch_add(1);
    }
    // The writer woken for the next one starts it (or finds it started, and waits for it). A
    // failure rang for every waiting writer (GiveBack).
    Ring(*next, 1);
    Ring(*covered, INT32_MAX);
    return ok;
  }

  // A write or sync that the failed handle does not make: it fails with the cause of the failure
  // (the caller learns that the disk failed it, not some other refusal).
  bool Refused() const {
    platform::NoteWriteError(FailedError.load());
    return false;
  }
  // Sleeps while l_Bell still shows l_Rung (or until a spurious wake-up).
  static void Wait(std::atomic<uint32_t>& l_Bell, uint32_t l_Rung) {
    syscall(SYS_futex, &l_Bell, FUTEX_WAIT_PRIVATE, l_Rung, nullptr, nullptr, 0);
  }
  // Wakes up to l_Count writers sleeping on l_Bell, after the bell changed. A writer that counted
  // itself among the sleepers did so under SyncMutex, before the change was made under it, so
  // none is missed; a lone writer's sync makes no system call here.
  void Ring(std::atomic<uint32_t>& l_Bell, int l_Count) {
    if (Sleepers.load() == 0) return;
    syscall(SYS_futex, &l_Bell, FUTEX_WAKE_PRIVATE, l_Count, nullptr, nullptr, 0);
  }
  // What one write or truncation changed: the file's size before it and the bytes it overwrote.
  struct TUndo {
    uint64_t Change = 0;  // its number in Changes
    uint64_t Size = 0;
    uint64_t Offset = 0;
    std::vector<uint8_t> Old;
  };

  // Keeps the bytes of l_Count from l_Offset that the file holds now. Call under UndoMutex.
  bool Remember(uint64_t l_Offset, uint64_t l_Count, TUndo& l_Entry) {
    const int64_t known = Known.load();
    uint64_t size = 0;
    if (known >= 0) {
      size = static_cast<uint64_t>(known);
    } else if (!Inner->GetSize(&size)) {
      return false;
    }
    l_Entry.Size = size;
    l_Entry.Offset = l_Offset;
    if (l_Offset >= size) return true;
    l_Entry.Old.resize(static_cast<size_t>(std::min<uint64_t>(l_Count, size - l_Offset)));
    return ReadThroughSeen(l_Offset, l_Entry.Old.data(), l_Entry.Old.size(), size);
  }
  // Reads l_Count bytes from l_Offset, all below l_Size (the file's size), for Remember. Writes in
  // place come close together (the slot items of one create after another): the aligned block
  // around them is read once and kept as the file holds it (KeepSeen), until another writer may
  // have changed it (Refresh). Call under UndoMutex.
  bool ReadThroughSeen(uint64_t l_Offset, uint8_t* l_Out, size_t l_Count, uint64_t l_Size) {
    const uint64_t start = l_Offset - l_Offset % kSeenBlock;
    size_t got = 0;
    if (l_Offset + l_Count > start + kSeenBlock)
      return Inner->ReadAt(l_Offset, l_Out, l_Count, &got) && got == l_Count;
    const uint64_t refresh = SeenRefresh.load();
    if (SeenAt != start || SeenSince != refresh || l_Offset + l_Count > start + Seen.size()) {
      SeenAt = kNoBlock;
      Seen.resize(static_cast<size_t>(std::min<uint64_t>(kSeenBlock, l_Size - start)));
      if (!Inner->ReadAt(start, Seen.data(), Seen.size(), &got) || got != Seen.size()) return false;
      SeenAt = start;
      SeenSince = refresh;
    }
    std::memcpy(l_Out, Seen.data() + (l_Offset - start), l_Count);
    return true;
  }
  // After a write through this handle: the kept block takes its bytes, or is dropped where it
  // cannot (the write failed, or lengthened the file inside the block). Call under UndoMutex.
  void KeepSeen(uint64_t l_Offset, const void* l_Buf, size_t l_Count, bool l_Written) {
    if (SeenAt == kNoBlock || l_Offset >= SeenAt + kSeenBlock || l_Offset + l_Count <= SeenAt) return;
    if (!l_Written || l_Offset + l_Count > SeenAt + Seen.size()) {
      SeenAt = kNoBlock;
      return;
    }
    const uint64_t from = std::max(l_Offset, SeenAt);
    std::memcpy(Seen.data() + (from - SeenAt), static_cast<const uint8_t*>(l_Buf) + (from - l_Offset),
                static_cast<size_t>(l_Offset + l_Count - from));
  }
  // Writes the old bytes and sizes of Undos back, newest first. They are kept until all went back,
  // so that a later try repeats it whole. Call under UndoMutex.
  bool RestoreLocked() {
    // The covered writes are the newest.
    bool ok = !Cover || Cover(Inner.get());
    for (auto it = Undos.rbegin(); it != Undos.rend(); ++it) {
      if (!it->Old.empty()) ok = Inner->WriteAt(it->Offset, it->Old.data(), it->Old.size()) && ok;
      uint64_t now = 0;
      if (!Inner->GetSize(&now)) {
        ok = false;
      } else if (now != it->Size) {
        ok = Inner->Truncate(it->Size) && ok;
      }
    }
    if (ok) Undos.clear();
    return ok;
  }
  // A good sync that began at change l_Target: what it covered needs no giving back. False when
  // a failure gave the writes back before.
  bool Covered(uint64_t l_Target) {
    std::lock_guard<std::mutex> undo(UndoMutex);
    if (Failed.load()) return false;
    size_t covered = 0;
    while (covered < Undos.size() && Undos[covered].Change <= l_Target) ++covered;
    Undos.erase(Undos.begin(), Undos.begin() + static_cast<std::ptrdiff_t>(covered));
    return true;
  }
  // A sync failed: every write no good sync covered is given back, newest first, and the handle
  // takes no more. The bytes so restored are in the page cache like any write; what the disk
  // holds is decided when the file is opened again.
  void GiveBack() {
    // Right after the failed call: its error number (a full disk, an I/O error).
    const int error = errno != 0 ? errno : EIO;
    {
      std::lock_guard<std::mutex> undo(UndoMutex);
      if (!Failed.load()) FailedError.store(error);
      Failed.store(true);
      SeenAt = kNoBlock;
      RestoreLocked();
      InPlace.fetch_add(1);
      Known.store(-1);
    }
    // Every writer waiting for a sync learns it now. Rung under the lock after Failed was set, so
    // that a writer that found it unset and is about to sleep does not.
    {
      std::lock_guard<std::mutex> guard(SyncMutex);
      for (std::atomic<uint32_t>& bell : Bells) bell.fetch_add(1);
    }
    for (std::atomic<uint32_t>& bell : Bells) Ring(bell, INT32_MAX);
  }

  std::unique_ptr<platform::File> Inner;  // constant after construction
  std::mutex Mutex;                       // orders changes of Known
  std::atomic<int64_t> Known{-1};
  std::atomic<uint64_t> InPlace{0};
  // Writes and truncations done through this handle, and how many of them a finished sync covers.
  std::atomic<uint64_t> Changes{0};
  // Guards Syncing, SyncCount, SyncTarget, GoodThrough and the changes of Synced.
  std::mutex SyncMutex;
  std::atomic<uint64_t> Synced{0};  // every change up to it is durable
  bool Syncing = false;             // one sync of the descriptor at a time
  uint64_t SyncCount = 0;           // syncs started
  uint64_t GoodThrough = 0;         // the number of the last sync that ended well
  uint64_t SyncTarget = 0;          // the last change the running sync covers
  // Rung at the end of each sync: writers that the running sync covers wait on the bell of its
  // number, the others on the other bell.
  std::atomic<uint32_t> Bells[2] = {0, 0};
  std::atomic<uint32_t> Sleepers{0};  // writers about to sleep or sleeping on a bell
  // Set by the first failed sync; never cleared. With the error number it failed with.
  std::atomic<bool> Failed{false};
  std::atomic<int> FailedError{EIO};
  std::mutex UndoMutex;     // guards Undos; held across each write, so a giving back sees whole ones
  std::deque<TUndo> Undos;  // oldest first, the writes before the cover
  // While set, gives back every write since BeginCover (those keep no TUndo). Guarded by UndoMutex.
  std::function<bool(platform::File*)> Cover;
  // The block that Remember read last, as the file holds it (ReadThroughSeen). Guarded by
  // UndoMutex but SeenRefresh, which counts the calls of Refresh.
  static constexpr uint64_t kSeenBlock = 4096;
  static constexpr uint64_t kNoBlock = UINT64_MAX;
  uint64_t SeenAt = kNoBlock;
  uint64_t SeenSince = 0;  // SeenRefresh when the block was read
  std::vector<uint8_t> Seen;
  std::atomic<uint64_t> SeenRefresh{0};
};

inline std::string PathOf(const String& l_FileName) { return StringToUtf8(l_FileName); }

}  // namespace nebix::native::detail
