// Byte layout of a native database file (.nebix), shared by every reader and writer of the
// native engine: header, table directory, root pages, slot pages and slot items, record bodies,
// record trailers and copied files, and the names of the lock files beside the database.
// doc/native-format.md explains the same numbers in prose. Depends on nothing.
#pragma once

#include <cstdint>

namespace nebix::native::layout {

// Every number in the file is little-endian; fixed texts are blank-padded UTF-16LE.

// The file as a whole. Positions are kept in 64 bits in memory, but the format hands root,
// record and stored-file positions around as signed 32-bit numbers, so no byte of the file may
// lie at or beyond 2^31 - 1: a file is at most this many bytes long.
inline constexpr int64_t kMaxFileSize = 2147483647;

// Header at offset 0.
inline constexpr int64_t kHeaderSize = 1000;
inline constexpr int64_t kHeaderVersion = 4;
inline constexpr int64_t kHeaderVersionOffset = 0;
inline constexpr int64_t kHeaderDatabaseIdOffset = 8;
inline constexpr int kDatabaseIdChars = 64;  // 128 bytes
inline constexpr int64_t kHeaderTableMaxOffset = 136;
inline constexpr int64_t kHeaderStartTablesOffset = 144;
inline constexpr int64_t kHeaderPagesCountOffset = 152;
inline constexpr int64_t kHeaderReservedOffset = 160;  // 840 zero bytes up to 1000

// Table directory: one Int64 root-page position per PageIndex 1..1000; 0 = unused entry.
inline constexpr int64_t kTableDirOffset = 1000;
inline constexpr int kTableDirEntries = 1000;
inline constexpr int64_t kTableDirSize = 8000;
inline constexpr int64_t kDataStart = 9000;  // first byte after header and directory

// Root page: 100 entries {StartPos Int64, ItemCount Int64}; entry n-1 describes slot page n.
inline constexpr int kRootPageEntries = 100;
inline constexpr int64_t kRootPageEntrySize = 16;
inline constexpr int64_t kRootPageSize = 1600;

// Slot pages: page 1 holds 50 slots, pages 2..100 hold 1000 each.
inline constexpr int kFirstPageSlots = 50;
inline constexpr int kOtherPageSlots = 1000;
inline constexpr int kMaxSlotsPerTable = kFirstPageSlots + 99 * kOtherPageSlots;  // 99,050

// Slot count of page n (1..100); 0 outside that range.
constexpr int SlotsOfPage(int l_Page) {
  return l_Page == 1 ? kFirstPageSlots : (l_Page >= 2 && l_Page <= kRootPageEntries ? kOtherPageSlots : 0);
}

// Slot item, 184 bytes.
inline constexpr int64_t kSlotItemSize = 184;
inline constexpr int64_t kSlotStartPosOffset = 0;
inline constexpr int64_t kSlotLengthOffset = 8;
inline constexpr int64_t kSlotObjectIdOffset = 16;
inline constexpr int kObjectIdChars = 56;  // 112 bytes
inline constexpr int64_t kSlotRecVersionOffset = 128;
inline constexpr int64_t kSlotDeletedOffset = 136;
inline constexpr int64_t kSlotChangedOffset = 144;
inline constexpr int64_t kSlotReservedOffset = 152;  // 32 zero bytes
inline constexpr int kSlotReservedSize = 32;

// Record body: Int64 key start (plain), Int64 value count n, n Int64 lengths, the values,
// 8 zero bytes, then slack. Everything from offset 8 on is scrambled.
inline constexpr int64_t kRecordKeyStartOffset = 0;
inline constexpr int64_t kRecordCountOffset = 8;
inline constexpr int64_t kRecordLengthsOffset = 16;
inline constexpr int64_t kRecordScrambleFrom = 8;
inline constexpr int64_t kRecordFixedSize = 24;   // key start + count + closing zeros
inline constexpr int64_t kRecordBuildExtra = 10;  // zero bytes beyond L in the build buffer

// Slack added to a record that is appended outside a transaction.
inline constexpr int64_t kSmallRecordLimit = 1000;
inline constexpr int64_t kSmallRecordSlack = 100;
constexpr int64_t WithSlack(int64_t l_Length) {
  return l_Length < kSmallRecordLimit ? l_Length + kSmallRecordSlack : l_Length + l_Length / 10;
}

// Scrambling: key characters counted from 1; after the first byte the index wraps to 1 once it
// passes 80, so a start above 80 serves one byte only.
inline constexpr int kRecordKeyChars = 110;
inline constexpr int kScrambleWrap = 80;

// Trailer after every write of a record: 16 x 0xFF, Int64 position, Int64 length,
// Int64 T, T bytes of UTF-16 "type/id", two UTF-16 blanks.
inline constexpr int kTrailerMarkBytes = 16;
inline constexpr int64_t kTrailerFixedSize = 44;

// Copied file: Int32 0, pieces {Int32 n, n bytes} of at most 100000 bytes, Int32 0.
inline constexpr int kFilePieceSize = 100000;

// Value tags of the record encoding.
inline constexpr uint8_t kTagInteger = 2;
inline constexpr uint8_t kTagFloat = 3;
inline constexpr uint8_t kTagText = 4;
inline constexpr uint8_t kTagTime = 5;
inline constexpr uint8_t kTagDate = 6;
inline constexpr uint8_t kTagDateTime = 7;
inline constexpr uint8_t kTagBoolean = 8;
inline constexpr uint8_t kTagFile = 16;
inline constexpr uint8_t kTagInt64 = 17;

// Read cache window of an engine.
inline constexpr int kReadCacheSize = 64000;

// Lock files beside database D; B is D with its extension replaced by ".log".
inline constexpr char16_t kWriteLockSuffix[] = u".log";  // D + ".log"
// A new database while it is made; ".." is in no database's name.
inline constexpr char16_t kMakingSuffix[] = u"..making";
inline constexpr char16_t kLockBaseExt[] = u".log";     // B
inline constexpr char16_t kAdminLockExt[] = u".admin";  // B + ".admin"
inline constexpr char16_t kHostLockExt[] = u".host";    // B + ".host"
inline constexpr int kWriteLockPollMs = 100;
inline constexpr int kLockWindowAfterMs = 5000;

}  // namespace nebix::native::layout
