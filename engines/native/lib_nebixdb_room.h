// The database file beneath the gathering layer, with room written ahead past its content.
// Appends land in zero bytes that are already part of the file, so the sync that makes them
// durable writes the data and flushes the disk's cache, and no longer also writes the file's new
// length (the inode): one disk write less per sync on a file system without a journal. The layers
// above see where the content ends as the file's size.
//
// The room is zero bytes that nothing refers to: a reader never comes there, a copy of the file
// is a valid database, and after a crash the room is only space, like a trailer, until
// defragmentation. Another writer (another process or engine object) appends at the file's
// length, past our room; so whenever the file's length is not the one this handle left, the room
// is gone and the content ends at the file's length. CutRoom gives the room back when the
// database is closed. Private to engines/native/; depends on platform/env.h and the layout.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engines/native/lib_nebixdb_layout.h"
#include "platform/env.h"

namespace nebix::native::detail {

class RoomFile final : public platform::File {
 public:
  explicit RoomFile(std::unique_ptr<platform::File> l_Inner) : Inner(std::move(l_Inner)) {}

  // Ends at the content, as the file did without room: a read of the last records must not take
  // the room's zeros for bytes of the file (the read cache keeps what it read).
  bool ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    // Readers of other threads do not wait for each other below the content's end.
    const int64_t known = Content.load();
    if (known >= 0 && offset + n <= static_cast<uint64_t>(known)) return Inner->ReadAt(offset, buf, n, got);
    {
      std::lock_guard<std::mutex> guard(Mutex);
      // Another writer may have appended since: a read past the content asks the file.
      Learn();
      const int64_t content = Content.load();
      if (content >= 0 && Length > content) {
        if (offset >= static_cast<uint64_t>(content)) {
          *got = 0;
          return true;
        }
        n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(content) - offset));
      }
    }
    return Inner->ReadAt(offset, buf, n, got);
  }
  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> guard(Mutex);
    if (Content.load() < 0 && !Learn()) return Inner->WriteAt(offset, buf, n);
    const auto end = static_cast<int64_t>(offset + n);
    if (n > 0 && end > Length && !NoRoom) MakeRoom(end);
    if (!Inner->WriteAt(offset, buf, n)) {
      // A failed write may have lengthened the file part-way: the file is asked next time.
      Forget();
      return false;
    }
    const int64_t content = Content.load();
    if (content >= 0 && end > content) {
      Content.store(end);
      Length = std::max(Length, end);
    }
    return true;
  }
  // Asks the file each time: its length tells whether another writer wrote since.
  bool GetSize(uint64_t* size) override {
    std::lock_guard<std::mutex> guard(Mutex);
    if (!Learn()) return false;
    *size = static_cast<uint64_t>(Content.load());
    return true;
  }
  bool Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> guard(Mutex);
    if (!Inner->Truncate(size)) {
      Forget();
      return false;
    }
    Length = static_cast<int64_t>(size);
    Content.store(Length);
    return true;
  }
  bool Sync() override { return Inner->Sync(); }
  void StartSync() override { Inner->StartSync(); }
  bool WriteOut() override { return Inner->WriteOut(); }
  bool LockRange(uint64_t offset, uint64_t length, bool exclusive) override {
    return Inner->LockRange(offset, length, exclusive);
  }
  bool UnlockRange(uint64_t offset, uint64_t length) override { return Inner->UnlockRange(offset, length); }
  int Descriptor() const override { return Inner->Descriptor(); }

  // Whether the file holds room of ours past its content.
  bool HasRoom() {
    std::lock_guard<std::mutex> guard(Mutex);
    const int64_t content = Content.load();
    return content >= 0 && Length > content;
  }
  // Cuts the file back to its content when the room is still ours (the file's length is the one
  // this handle left). Call with the write lock taken, so that no other writer appends meanwhile.
  void CutRoom() {
    std::lock_guard<std::mutex> guard(Mutex);
    const int64_t content = Content.load();
    uint64_t now = 0;
    if (content < 0 || Length <= content) return;
    if (!Inner->GetSize(&now) || static_cast<int64_t>(now) != Length) return;
    if (Inner->Truncate(static_cast<uint64_t>(content))) {
      Length = content;
    } else {
      Forget();
    }
  }

 private:
  // Room is made in steps of this many bytes, ending on a multiple of it.
  static constexpr int64_t kStep = int64_t{256} << 10;

  // Asks the file for its length; a length other than the one we left means that another writer
  // appended (or cut the file): its content then ends at its length. Call under Mutex.
  bool Learn() {
    uint64_t size = 0;
    if (!Inner->GetSize(&size)) {
      Forget();
      return false;
    }
    const auto now = static_cast<int64_t>(size);
    if (Content.load() < 0 || now != Length) {
      Length = now;
      Content.store(now);
    }
    return true;
  }
  void Forget() {
    Length = -1;
    Content.store(-1);
  }
  // Writes zeros from past l_End up to the next step. Without room (a full disk) the append goes
  // on as it would have without it: the room is cut off again (the zeros just written and what
  // was left of the room before), and no more is made until the file is opened again, so that a
  // full disk fails the same writes as it does without room. Call under Mutex.
  void MakeRoom(int64_t l_End) {
    const int64_t from = std::max(Length, l_End);
    const int64_t to = std::min(layout::kMaxFileSize, (l_End / kStep + 1) * kStep);
    if (to <= from) return;
    if (Zeros.empty()) Zeros.assign(static_cast<size_t>(kStep), 0);
    // The room's failure is no failure of the append: the thread's noted write error stays as it was.
    const int noted = platform::TakeWriteError();
    const bool ok = Inner->WriteAt(static_cast<uint64_t>(from), Zeros.data(), static_cast<size_t>(to - from));
    platform::TakeWriteError();
    if (noted != 0) platform::NoteWriteError(noted);
    if (ok) {
      Length = to;
      return;
    }
    NoRoom = true;
    const int64_t content = Content.load();
    if (Inner->Truncate(static_cast<uint64_t>(content))) {
      Length = content;
    } else {
      Forget();
    }
  }

  std::unique_ptr<platform::File> Inner;  // constant after construction
  std::mutex Mutex;                       // guards everything below, but Content's reads
  // Where the content ends (read without Mutex) and the file's length as this handle left it;
  // -1 when not known.
  std::atomic<int64_t> Content{-1};
  int64_t Length = -1;
  bool NoRoom = false;  // writing room failed once
  std::vector<uint8_t> Zeros;
};

}  // namespace nebix::native::detail
