// The native file layout routines (header, table directory, root pages, slot pages and slot
// items, free-slot search and lookup by id) and the engine's create, open, keep-open and close.
// Every routine reads and writes with positioned I/O on the engine's one file handle; positions
// read from the file are checked before use, and no write carries the file past its format
// limit. Depends on lib_nebixdb.h, the layout constants, foundation (texts, dates, debug log),
// model (table definitions, result codes, object ids) and platform (files, operator log).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_defrag.h"
#include "engines/native/lib_nebixdb_gather.h"
#include "engines/native/lib_nebixdb_internal.h"
#include "engines/native/lib_nebixdb_journal.h"
#include "engines/native/lib_nebixdb_room.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "model/query_limit.h"
#include "platform/operator_log.h"

namespace nebix::native {

using namespace detail;
namespace L = layout;

// ---------------------------------------------------------------------------------------------
// Fixed texts and the header

String PadTextToWidth(const String& l_Text, int l_Width) {
  if (l_Width <= 0) return String();
  String s = l_Text.substr(0, static_cast<size_t>(l_Width));
  s.resize(static_cast<size_t>(l_Width), u' ');
  return s;
}

bool WriteDbHeader(platform::File* l_File) {
  uint8_t buf[L::kHeaderSize] = {};
  PutI64(buf + L::kHeaderVersionOffset, L::kHeaderVersion);
  const String id = PadTextToWidth(NewObjectID(), L::kDatabaseIdChars);
  PutText(buf + L::kHeaderDatabaseIdOffset, id.data(), id.size());
  PutI64(buf + L::kHeaderTableMaxOffset, L::kTableDirEntries);
  PutI64(buf + L::kHeaderStartTablesOffset, L::kTableDirOffset);
  PutI64(buf + L::kHeaderPagesCountOffset, L::kRootPageEntries);
  return WriteChecked(l_File, 0, buf, L::kHeaderSize);
}

bool ReadDbHeader(platform::File* l_File, TdbeHeader& l_Header) {
  uint8_t buf[L::kHeaderSize];
  if (!ReadExact(l_File, 0, buf, L::kHeaderSize)) return false;
  l_Header.Version = GetI64(buf + L::kHeaderVersionOffset);
  const String id = GetUtf16(buf + L::kHeaderDatabaseIdOffset, 2 * L::kDatabaseIdChars);
  std::copy(id.begin(), id.end(), l_Header.DatabaseID.begin());
  l_Header.TableMax = GetI64(buf + L::kHeaderTableMaxOffset);
  l_Header.StartHeaderTables = GetI64(buf + L::kHeaderStartTablesOffset);
  l_Header.PagesCount = GetI64(buf + L::kHeaderPagesCountOffset);
  l_Header.Filler.fill(0);
  std::memcpy(l_Header.Filler.data(), buf + L::kHeaderReservedOffset,
              L::kHeaderSize - L::kHeaderReservedOffset);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Table directory and root pages

bool WriteEmptyTableRoots(platform::File* l_File) {
  const std::vector<uint8_t> zeros(L::kTableDirSize, 0);
  return WriteChecked(l_File, L::kTableDirOffset, zeros.data(), L::kTableDirSize);
}

bool ReadTableRoots(platform::File* l_File, TdbeTableRoots& l_Roots) {
  l_Roots.fill(0);
  std::vector<uint8_t> buf(L::kTableDirSize);
  if (!ReadExact(l_File, L::kTableDirOffset, buf.data(), L::kTableDirSize)) return false;
  for (int k = 0; k < L::kTableDirEntries; ++k) l_Roots[k] = GetI64(buf.data() + 8 * k);
  return true;
}

static bool WriteTableRoots(platform::File* l_File, const TdbeTableRoots& l_Roots) {
  std::vector<uint8_t> buf(L::kTableDirSize);
  for (int k = 0; k < L::kTableDirEntries; ++k) PutI64(buf.data() + 8 * k, l_Roots[k]);
  return WriteChecked(l_File, L::kTableDirOffset, buf.data(), L::kTableDirSize);
}

int32_t TableRoot_AddTablePage(platform::File* l_File, int64_t& l_Pos) {
  l_Pos = 0;
  TdbeTableRoots roots;
  if (!ReadTableRoots(l_File, roots)) {
    DebugError(u"TableRoot_AddTablePage", u"directory not read", 3);
    return -1;
  }
  int entry = -1;
  for (int k = 0; k < L::kTableDirEntries; ++k) {
    if (roots[k] == 0) {
      entry = k;
      break;
    }
  }
  if (entry < 0) return -1;
  const int64_t pos = FileSize(l_File);
  const std::vector<uint8_t> zeros(L::kRootPageSize, 0);
  if (pos < 0 || !WriteChecked(l_File, pos, zeros.data(), L::kRootPageSize)) {
    DebugError(u"TableRoot_AddTablePage", u"root page not written", 3);
    return -1;
  }
  roots[entry] = pos;
  if (!WriteTableRoots(l_File, roots)) {
    DebugError(u"TableRoot_AddTablePage", u"directory not written", 3);
    return -1;
  }
  l_Pos = pos;
  return entry + 1;
}

bool ReadTablePages(platform::File* l_File, int32_t l_Pos, TdbeTablePages& l_Pages) {
  if (l_Pos <= 0) return false;
  uint8_t buf[L::kRootPageSize];
  if (!ReadExact(l_File, l_Pos, buf, L::kRootPageSize)) return false;
  for (int n = 0; n < L::kRootPageEntries; ++n) {
    l_Pages[n].StartPos = GetI64(buf + L::kRootPageEntrySize * n);
    l_Pages[n].ItemCount = GetI64(buf + L::kRootPageEntrySize * n + 8);
  }
  return true;
}

bool WriteTablePages(platform::File* l_File, int64_t l_Pos, const TdbeTablePages& l_Pages) {
  if (l_Pos <= 0) return false;
  uint8_t buf[L::kRootPageSize];
  for (int n = 0; n < L::kRootPageEntries; ++n) {
    PutI64(buf + L::kRootPageEntrySize * n, l_Pages[n].StartPos);
    PutI64(buf + L::kRootPageEntrySize * n + 8, l_Pages[n].ItemCount);
  }
  return WriteChecked(l_File, l_Pos, buf, L::kRootPageSize);
}

// Root pages are read at a 32-bit position; a definition whose position does not fit is unusable.
static bool ReadRootOf(platform::File* l_File, const TdbeTableDef* l_Def, TdbeTablePages& l_Pages) {
  if (l_Def == nullptr || l_Def->PagesPos <= 0 || l_Def->PagesPos > L::kMaxFileSize) return false;
  return ReadTablePages(l_File, static_cast<int32_t>(l_Def->PagesPos), l_Pages);
}

// ---------------------------------------------------------------------------------------------
// Slot pages and slot items

TdbeTablePage AllocItemPage(platform::File* l_File, int32_t l_Page) {
  const int count = L::SlotsOfPage(l_Page);
  const int64_t pos = FileSize(l_File);
  if (count == 0 || pos < 0) return {};
  const int64_t bytes = count * L::kSlotItemSize;
  const std::vector<uint8_t> zeros(static_cast<size_t>(bytes), 0);
  if (!WriteChecked(l_File, pos, zeros.data(), bytes)) return {};
  return {pos, count};
}

// The id of a raw slot item: cut before its first NUL character and trimmed, written into l_ID
// (whose capacity is reused).
static void DecodeItemId(const uint8_t* l_Src, String& l_ID) {
  const uint8_t* p = l_Src + L::kSlotObjectIdOffset;
  auto at = [p](int i) { return static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)); };
  int end = 0;
  while (end < L::kObjectIdChars && at(end) != 0) ++end;
  int begin = 0;
  while (begin < end && at(begin) <= u' ') ++begin;
  while (end > begin && at(end - 1) <= u' ') --end;
  l_ID.resize(static_cast<size_t>(end - begin));
  for (int i = begin; i < end; ++i) l_ID[static_cast<size_t>(i - begin)] = at(i);
}

static void DecodeItem(const uint8_t* l_Src, TdbePageItem& l_Item) {
  l_Item.StartPos = GetI64(l_Src + L::kSlotStartPosOffset);
  l_Item.Laenge = GetI64(l_Src + L::kSlotLengthOffset);
  DecodeItemId(l_Src, l_Item.ObjectID);
  l_Item.RecVersion = GetI64(l_Src + L::kSlotRecVersionOffset);
  l_Item.Deleted = GetI64(l_Src + L::kSlotDeletedOffset);
  l_Item.Changed = GetF64(l_Src + L::kSlotChangedOffset);
  std::memcpy(l_Item.Buffer.data(), l_Src + L::kSlotReservedOffset, L::kSlotReservedSize);
}

static void EncodeItem(const TdbePageItem& l_Item, TDateTime l_Changed, uint8_t* l_Dest) {
  std::memset(l_Dest, 0, L::kSlotItemSize);
  PutI64(l_Dest + L::kSlotStartPosOffset, l_Item.StartPos);
  PutI64(l_Dest + L::kSlotLengthOffset, l_Item.Laenge);
  const String id = PadTextToWidth(l_Item.ObjectID, L::kObjectIdChars);
  PutText(l_Dest + L::kSlotObjectIdOffset, id.data(), id.size());
  PutI64(l_Dest + L::kSlotRecVersionOffset, l_Item.RecVersion);
  PutI64(l_Dest + L::kSlotDeletedOffset, l_Item.Deleted);
  PutF64(l_Dest + L::kSlotChangedOffset, l_Changed);
}

namespace detail {

bool ReadRawPage(platform::File* l_File, int64_t l_PagePos, int64_t l_Count, std::vector<uint8_t>& l_Buffer) {
  // A damaged root entry must not make us read (or allocate) more than one page can hold.
  if (l_PagePos <= 0 || l_Count <= 0 || l_Count > L::kOtherPageSlots) return false;
  const int64_t bytes = l_Count * L::kSlotItemSize;
  if (!FitsFormat(l_PagePos, bytes)) return false;
  if (l_Buffer.size() < static_cast<size_t>(bytes)) l_Buffer.resize(static_cast<size_t>(bytes));
  return ReadExact(l_File, l_PagePos, l_Buffer.data(), bytes);
}

void FillItem(const uint8_t* l_Raw, int64_t l_Slot, const TdbeTableDefs& l_Defs, int32_t l_TableIndex,
              int32_t l_Page, int64_t l_PagePos, TdbePageItem& l_Item) {
  DecodeItem(l_Raw + l_Slot * L::kSlotItemSize, l_Item);
  const TdbeTableDef* def = l_Defs.GetTableDef(l_TableIndex);
  l_Item.TableIndex = l_TableIndex;
  if (def != nullptr) {
    l_Item.RecordType = def->TypeName;
  } else {
    l_Item.RecordType.clear();
  }
  l_Item.PageIndex = l_Page;
  l_Item.FilePos = l_PagePos + L::kSlotItemSize * l_Slot;
  l_Item.TransNo = l_Item.TransState = l_Item.TransMode = 0;
}

}  // namespace detail

namespace {

// The raw bytes of one slot page in a buffer of the calling thread, reused between calls (a page
// of 1000 slots is 184,000 bytes; allocating it per read would dominate every write). Null when
// the page cannot be read or its position or slot count is not plausible.
const uint8_t* ReadRawPage(platform::File* l_File, int64_t l_PagePos, int64_t l_Count) {
  thread_local std::vector<uint8_t> buffer;
  return detail::ReadRawPage(l_File, l_PagePos, l_Count, buffer) ? buffer.data() : nullptr;
}

// True when the slot's id, cut before its first NUL and trimmed, equals l_ID; allocates nothing.
bool SlotIdEquals(const uint8_t* l_Raw, int64_t l_Slot, const String& l_ID) {
  const uint8_t* p = l_Raw + l_Slot * L::kSlotItemSize + L::kSlotObjectIdOffset;
  auto at = [p](int i) { return static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)); };
  int end = 0;
  while (end < L::kObjectIdChars && at(end) != 0) ++end;
  int begin = 0;
  while (begin < end && at(begin) <= u' ') ++begin;
  while (end > begin && at(end - 1) <= u' ') --end;
  if (static_cast<size_t>(end - begin) != l_ID.size()) return false;
  for (int i = begin; i < end; ++i) {
    if (at(i) != l_ID[static_cast<size_t>(i - begin)]) return false;
  }
  return true;
}

}  // namespace

bool ReadPageItems(platform::File* l_File, const TdbeTableDefs& l_Defs, int32_t l_TableIndex, int32_t l_Page,
                   int64_t l_PagePos, int64_t l_Count, TdbePageItems& l_Items) {
  const uint8_t* raw = ReadRawPage(l_File, l_PagePos, l_Count);
  if (raw == nullptr) return false;
  l_Items.resize(static_cast<size_t>(l_Count));
  for (int64_t n = 0; n < l_Count; ++n) {
    FillItem(raw, n, l_Defs, l_TableIndex, l_Page, l_PagePos, l_Items[static_cast<size_t>(n)]);
  }
  return true;
}

bool WritePageItems(platform::File* l_File, int64_t l_PagePos, int64_t l_Count,
                    const TdbePageItems& l_Items) {
  if (l_PagePos <= 0 || l_Count <= 0 || l_Count > static_cast<int64_t>(l_Items.size())) return false;
  const int64_t bytes = l_Count * L::kSlotItemSize;
  std::vector<uint8_t> buf(static_cast<size_t>(bytes));
  for (int64_t n = 0; n < l_Count; ++n) {
    const TdbePageItem& item = l_Items[static_cast<size_t>(n)];
    EncodeItem(item, item.Changed, buf.data() + n * L::kSlotItemSize);
  }
  return WriteChecked(l_File, l_PagePos, buf.data(), bytes);
}

bool WritePageItem(platform::File* l_File, const TdbePageItem& l_Item) {
  if (l_Item.FilePos <= 0) return false;
  uint8_t buf[L::kSlotItemSize];
  EncodeItem(l_Item, NowDateTime(), buf);
  return WriteChecked(l_File, l_Item.FilePos, buf, L::kSlotItemSize);
}

// The page the free-slot search starts at: the last allocated page when that is page 2 or
// higher, else page 1; page 1 when every page is allocated.
static int StartPageOf(const TdbeTablePages& l_Pages) {
  for (int n = 0; n < L::kRootPageEntries; ++n) {
    if (l_Pages[n].StartPos == 0) return n >= 2 ? n : 1;
  }
  return 1;
}

// The first free slot of a raw page, or -1.
static int64_t FirstFreeSlot(const uint8_t* l_Page, int64_t l_Count) {
  for (int64_t slot = 0; slot < l_Count; ++slot) {
    if (SlotStartPos(l_Page, slot) == 0) return slot;
  }
  return -1;
}

bool AddPageItem(platform::File* l_File, const TdbeTableDefs& l_Defs, TdbePageItem& l_Item) {
  const TdbeTableDef* def = l_Defs.GetTableDef(static_cast<int32_t>(l_Item.TableIndex));
  TdbeTablePages pages;
  if (!ReadRootOf(l_File, def, pages)) return false;
  for (int page = StartPageOf(pages); page <= L::kRootPageEntries; ++page) {
    TdbeTablePage& entry = pages[page - 1];
    bool fresh = false;
    if (entry.StartPos == 0) {
      entry = AllocItemPage(l_File, page);
      if (entry.StartPos == 0) return false;
      if (!WriteTablePages(l_File, def->PagesPos, pages)) return false;
      fresh = true;
    }
    const uint8_t* raw = ReadRawPage(l_File, entry.StartPos, entry.ItemCount);
    if (raw == nullptr) return false;
    const int64_t slot = FirstFreeSlot(raw, entry.ItemCount);
    if (slot >= 0) {
      l_Item.FilePos = entry.StartPos + L::kSlotItemSize * slot;
      l_Item.PageIndex = page;
      return WritePageItem(l_File, l_Item);
    }
    if (fresh) return false;
  }
  return false;
}

bool HasFreePageItem(platform::File* l_File, const TdbeTableDefs& l_Defs, int32_t l_TableIndex) {
  TdbeTablePages pages;
  if (!ReadRootOf(l_File, l_Defs.GetTableDef(l_TableIndex), pages)) return false;
  for (int page = StartPageOf(pages); page <= L::kRootPageEntries; ++page) {
    const TdbeTablePage& entry = pages[page - 1];
    if (entry.StartPos == 0) return true;
    const uint8_t* raw = ReadRawPage(l_File, entry.StartPos, entry.ItemCount);
    if (raw == nullptr) return false;
    if (FirstFreeSlot(raw, entry.ItemCount) >= 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Free-slot search of the engine
//
// AddPageItem reads the root page and the last allocated slot page (184,000 bytes from page 2
// on) to find a free slot. A slot whose StartPos is not 0 stays taken for good, so the engine
// remembers per table how far it has seen the slots taken and reads only the slots from there on,
// in small pieces. The hint is forgotten whenever the file may hold fewer taken slots than we
// saw: after an undo, after a re-open and when someone else changed the file.
//
// While the hinted page still has a free slot behind the hint, no later page can have been
// allocated (a page is added only when the last one is full), so the search would start at the
// same page and that slot is the one it finds: the root page need not be read. Otherwise the
// root page is read and the hint is used only when the search starts at the page it was noted
// for.

namespace {

// A run of free slots found in a slot page: First is its first slot (-1 none, -2 the page
// cannot be read or its position or slot count is not plausible), End the slot after the last
// one seen free.
struct FreeRun {
  int64_t First = -1;
  int64_t End = 0;
};

// The first free slot of a slot page from slot l_From on, reading a few dozen slots at a time.
FreeRun FirstFreeSlotFrom(platform::File* l_File, const TdbeTablePage& l_Entry, int64_t l_From) {
  if (l_Entry.StartPos <= 0 || l_Entry.ItemCount <= 0 || l_Entry.ItemCount > L::kOtherPageSlots ||
      !FitsFormat(l_Entry.StartPos, l_Entry.ItemCount * L::kSlotItemSize)) {
    return {-2, 0};
  }
  constexpr int64_t kChunk = 32;
  uint8_t buf[kChunk * L::kSlotItemSize];
  for (int64_t first = std::max<int64_t>(l_From, 0); first < l_Entry.ItemCount; first += kChunk) {
    const int64_t count = std::min(kChunk, l_Entry.ItemCount - first);
    if (!ReadExact(l_File, l_Entry.StartPos + first * L::kSlotItemSize, buf, count * L::kSlotItemSize))
      return {-2, 0};
    for (int64_t i = 0; i < count; ++i) {
      if (SlotStartPos(buf, i) != 0) continue;
      int64_t end = i + 1;
      while (end < count && SlotStartPos(buf, end) == 0) ++end;
      return {first + i, first + end};
    }
  }
  return {-1, 0};
}

}  // namespace

void TDatabaseEngine::NoteSlotHint(const TFreeSlotHint& l_Hint) {
  std::lock_guard<std::mutex> guard(dbSlotMutex);
  for (TFreeSlotHint& hint : dbSlotHints) {
    if (hint.PagesPos == l_Hint.PagesPos) {
      hint = l_Hint;
      return;
    }
  }
  dbSlotHints.push_back(l_Hint);
}

// The count of writes through the engine's file that were not appends; a change tells that a
// slot may have been taken.
static uint64_t InPlaceWritesOf(const std::shared_ptr<TrackedFile>& l_Tracked) {
  return l_Tracked ? l_Tracked->InPlaceWrites() : 0;
}

bool TDatabaseEngine::FindFreeSlot(platform::File* l_File, int32_t l_TableIndex, TFreeSlot& l_Slot) {
  l_Slot = TFreeSlot();
  l_Slot.TableIndex = l_TableIndex;
  const TdbeTableDef* def = TableDefs.GetTableDef(l_TableIndex);
  if (def == nullptr) return false;
  std::shared_ptr<TrackedFile> tracked;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    tracked = dbTracked;
  }
  std::optional<TFreeSlotHint> hint;
  {
    std::lock_guard<std::mutex> guard(dbSlotMutex);
    for (const TFreeSlotHint& h : dbSlotHints) {
      if (h.PagesPos == def->PagesPos) hint = h;
    }
  }
  auto take = [&](int32_t l_Page, const FreeRun& l_Run, const TdbeTablePage& l_Entry) {
    l_Slot.Page = l_Page;
    l_Slot.Slot = l_Run.First;
    l_Slot.FreeEnd = l_Run.End;
    l_Slot.Entry = l_Entry;
    l_Slot.InPlaceWrites = InPlaceWritesOf(tracked);
    NoteSlotHint(
        {def->PagesPos, l_Slot.StartPage, l_Page, l_Run.First, l_Entry, l_Run.End, l_Slot.InPlaceWrites});
    return true;
  };

  // Without the root page: a free slot behind the hint in an allocated page; without reading
  // even that while nothing has been written in place since the slot was seen free.
  if (hint && hint->Entry.StartPos != 0 && hint->Page >= 1 && hint->Page <= L::kRootPageEntries) {
    l_Slot.StartPage = hint->StartPage;
    if (tracked && hint->InPlaceWrites == tracked->InPlaceWrites() && hint->Slot < hint->FreeEnd &&
        hint->FreeEnd <= hint->Entry.ItemCount) {
      return take(hint->Page, {hint->Slot, hint->FreeEnd}, hint->Entry);
    }
    const FreeRun run = FirstFreeSlotFrom(l_File, hint->Entry, hint->Slot);
    if (run.First >= 0) return take(hint->Page, run, hint->Entry);
  }

  if (!ReadRootOf(l_File, def, l_Slot.Root)) return false;
  l_Slot.RootRead = true;
  l_Slot.StartPage = StartPageOf(l_Slot.Root);
  int32_t page = l_Slot.StartPage;
  int64_t slot = 0;
  if (hint && hint->StartPage == l_Slot.StartPage && hint->Page >= l_Slot.StartPage) {
    page = hint->Page;
    slot = hint->Slot;
  }
  for (; page <= L::kRootPageEntries; ++page, slot = 0) {
    const TdbeTablePage& entry = l_Slot.Root[static_cast<size_t>(page - 1)];
    if (entry.StartPos == 0) {
      // A page still to be allocated: every slot of it is free.
      return take(page, {0, L::SlotsOfPage(page)}, entry);
    }
    const FreeRun run = FirstFreeSlotFrom(l_File, entry, slot);
    if (run.First == -2) return false;
    if (run.First >= 0) return take(page, run, entry);
  }
  NoteSlotHint({def->PagesPos, l_Slot.StartPage, L::kRootPageEntries + 1, 0, {}, 0, 0});
  l_Slot.Full = true;
  return false;
}

void TDatabaseEngine::TellTableFull(const TdbeTableDef& l_Def) {
  NoteDbeLimit(kErrTableFull);
  {
    std::lock_guard<std::mutex> guard(dbSlotMutex);
    if (std::find(dbFullTablesTold.begin(), dbFullTablesTold.end(), l_Def.PagesPos) != dbFullTablesTold.end())
      return;
    dbFullTablesTold.push_back(l_Def.PagesPos);
  }
  const String name = dbFileName.substr(dbFileName.find_last_of(u"/\\") + 1);
  const std::string slots = std::to_string(L::kMaxSlotsPerTable / 1000) + "." +
                            std::to_string(L::kMaxSlotsPerTable % 1000 + 1000).substr(1);
  platform::OperatorMessage(
      "Datenbank " + StringToUtf8(name) + ": Tabelle " + StringToUtf8(l_Def.TypeName) + " ist voll (" +
      slots +
      " Plätze; gelöschte Objekte belegen ihren Platz weiter): neue Objekte dieser Tabelle "
      "werden abgewiesen, bis \"defragdatabase\" bei geschlossenen Verbindungen die "
      "Plätze gelöschter Objekte zurückgibt.");
}

bool TDatabaseEngine::TakeFreeSlot(platform::File* l_File, TFreeSlot& l_Slot, TdbePageItem& l_Item) {
  const TdbeTableDef* def = TableDefs.GetTableDef(l_Slot.TableIndex);
  if (def == nullptr || l_Slot.Page < 1 || l_Slot.Page > L::kRootPageEntries) return false;
  std::shared_ptr<TrackedFile> tracked;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    tracked = dbTracked;
  }
  // The slots behind this one are still known free when nothing was written in place since they
  // were seen (the record written in between was appended).
  bool stillFree = tracked && InPlaceWritesOf(tracked) == l_Slot.InPlaceWrites;
  if (l_Slot.Entry.StartPos == 0) {
    if (!l_Slot.RootRead) return false;
    l_Slot.Entry = AllocItemPage(l_File, l_Slot.Page);
    if (l_Slot.Entry.StartPos == 0) return false;
    l_Slot.Root[static_cast<size_t>(l_Slot.Page - 1)] = l_Slot.Entry;
    if (!WriteTablePages(l_File, def->PagesPos, l_Slot.Root)) return false;
    l_Slot.StartPage = StartPageOf(l_Slot.Root);
    // A page just appended is all free slots.
    l_Slot.FreeEnd = l_Slot.Entry.ItemCount;
    stillFree = tracked != nullptr;
  }
  l_Item.FilePos = l_Slot.Entry.StartPos + L::kSlotItemSize * l_Slot.Slot;
  l_Item.PageIndex = l_Slot.Page;
  if (!WritePageItem(l_File, l_Item)) return false;
  IdIndexNoteSlot(def->PagesPos, l_Item);
  // Our own writes above are the only ones since; the next search may trust the rest of the run.
  NoteSlotHint({def->PagesPos, l_Slot.StartPage, l_Slot.Page, l_Slot.Slot + 1, l_Slot.Entry,
                stillFree ? l_Slot.FreeEnd : l_Slot.Slot + 1, InPlaceWritesOf(tracked)});
  return true;
}

// Calls l_Visit(raw page, slot, page number, page position) for every slot of one table in page
// and slot order until it returns false. Unreadable root pages and slot pages are passed over.
template <typename Visit>
static void WalkTable(platform::File* l_File, const TdbeTableDefs& l_Defs, int32_t l_TableIndex,
                      Visit l_Visit) {
  TdbeTablePages pages;
  if (!ReadRootOf(l_File, l_Defs.GetTableDef(l_TableIndex), pages)) return;
  for (int page = 1; page <= L::kRootPageEntries; ++page) {
    const TdbeTablePage& entry = pages[page - 1];
    if (entry.StartPos == 0) continue;
    const uint8_t* raw = ReadRawPage(l_File, entry.StartPos, entry.ItemCount);
    if (raw == nullptr) continue;
    for (int64_t slot = 0; slot < entry.ItemCount; ++slot) {
      if (!l_Visit(raw, slot, page, entry.StartPos)) return;
    }
  }
}

bool FindPageItem(platform::File* l_File, const TdbeTableDefs& l_Defs, const String& l_ID,
                  TdbePageItem& l_Item) {
  String id = l_ID;
  String type;
  const size_t at = l_ID.find(u'@');
  if (at != String::npos) {
    id = l_ID.substr(0, at);
    type = UpperCase(l_ID.substr(at + 1));
  }
  // An empty id would otherwise match the first free slot, which has no record.
  if (id.empty()) return false;
  bool found = false;
  for (int32_t t = 0; t < l_Defs.Count() && !found; ++t) {
    const TdbeTableDef* def = l_Defs.GetTableDef(t);
    if (def == nullptr || (!type.empty() && UpperCase(def->TypeName) != type)) continue;
    WalkTable(l_File, l_Defs, t, [&](const uint8_t* raw, int64_t slot, int page, int64_t pagePos) {
      if (SlotStartPos(raw, slot) == 0 || SlotDeleted(raw, slot) != 0 || !SlotIdEquals(raw, slot, id))
        return true;
      FillItem(raw, slot, l_Defs, t, page, pagePos, l_Item);
      found = true;
      return false;
    });
  }
  return found;
}

bool ReadLiveItems(platform::File* l_File, const TdbeTableDefs& l_Defs, int32_t l_TableIndex,
                   TdbePageItems& l_Items) {
  l_Items.clear();
  if (l_Defs.GetTableDef(l_TableIndex) == nullptr) return false;
  WalkTable(l_File, l_Defs, l_TableIndex, [&](const uint8_t* raw, int64_t slot, int page, int64_t pagePos) {
    if (SlotStartPos(raw, slot) != 0 && SlotDeleted(raw, slot) < 1) {
      l_Items.emplace_back();
      FillItem(raw, slot, l_Defs, l_TableIndex, page, pagePos, l_Items.back());
    }
    return true;
  });
  return true;
}

// ---------------------------------------------------------------------------------------------
// System tables

namespace {

struct SystemTable {
  const char16_t* TypeName;
  std::vector<const char16_t*> Fields;
};

const std::vector<SystemTable>& SystemTables() {
  static const std::vector<SystemTable> tables = {
      {u"[TAB_DEFS]", {u"PageIndex", u"Name", u"Flags"}},
      {u"[TAB_FLDS]", {u"Index", u"TableName", u"Name", u"Flags"}},
      {u"[TAB_PAR]", {u"VarName", u"Value"}},
      {u"[FILELIST]",
       {u"Drive", u"Path", u"Name", u"Ext", u"Flags", u"Attributes", u"DateTime", u"FullFileName", u"FilePos",
        u"FileSize", u"FileSizeInDB"}},
      {u"[TAB_USER]", {u"UserName", u"Passwort", u"Profile"}},
      {u"[TAB_FORM]",
       {u"UserName", u"ComputerName", u"ProgName", u"FormName", u"Mode", u"Left", u"Top", u"Width",
        u"Height"}},
      {u"[TAB_ACC]", {u"Profile", u"Level", u"Type", u"Table", u"FieldList", u"Filter", u"Flags"}},
      {u"[TAB_DIR]", {u"Parent", u"Name", u"Type", u"Flags", u"Data"}},
      {u"[TAB_INDEX]", {u"Parent", u"Name", u"Type", u"Flags", u"Data"}},
  };
  return tables;
}

std::unique_ptr<platform::File> OpenDataFile(const String& l_FileName, bool l_Write,
                                             platform::FileCreate l_Create) {
  platform::OpenOptions options;
  options.write = l_Write;
  options.create = l_Create;
  options.share = platform::FileShare::kAll;
  return platform::Env::Default()->OpenFile(PathOf(l_FileName), options);
}

// The absolute form of a file name (the working folder put in front of a relative one).
String ExpandFileName(const String& l_FileName) {
  if (l_FileName.empty() || l_FileName[0] == u'/') return l_FileName;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return l_FileName;
  return AddPathDelimiter(Utf8ToString(cwd)) + l_FileName;
}

}  // namespace

int32_t CreateDatabase(const String& l_FileName) {
  // A database left under a backup name by a defragmentation cut short is not replaced by an
  // empty one: it gets its name back, and the creation fails.
  if (RecoverDefragLeftovers(l_FileName)) return kErrCreateDatabase;
  if (LockFilesInUse(l_FileName)) return kErrDatabaseInUse;
  // A journal of a former database of this name must never be played into the new one; another
  // database under the journal's name stays, and the new database (which could not be written
  // while it is there) is not made.
  const std::string journal = PathOf(JournalFileName(l_FileName));
  platform::FileFacts facts;
  if (platform::Env::Default()->GetEntryFacts(journal, &facts)) {
    if (!IsOwnJournal(journal)) return kErrCreateDatabase;
    platform::Env::Default()->RemoveFile(journal);
  }
  // Made whole under a name no database can have, synced, and only then given its own: a power
  // loss during the making leaves nothing under the name (a file system may write a new name
  // before the file's content). What such a cut left under the making name is ours to remove.
  const std::string making = PathOf(l_FileName + L::kMakingSuffix);
  platform::Env::Default()->RemoveFile(making);
  bool written = false;
  try {
    std::shared_ptr<platform::File> file =
        OpenDataFile(l_FileName + L::kMakingSuffix, true, platform::FileCreate::kCreateOrTruncate);
    if (file) {
      written = WriteDbHeader(file.get()) && WriteEmptyTableRoots(file.get());
      for (size_t t = 0; written && t < SystemTables().size(); ++t) {
        int64_t pos = 0;
        written = TableRoot_AddTablePage(file.get(), pos) == static_cast<int32_t>(t + 1);
      }
      written = written && file->Sync();
    }
    // Answered as made only once the file and its name are on disk.
    written = written && platform::Env::Default()->RenameFile(making, PathOf(l_FileName), true) &&
              SyncFolderOf(l_FileName);
  } catch (const std::exception& e) {
    DebugException(u"CreateDatabase", l_FileName, &e, false);
    written = false;
  }
  if (!written) platform::Env::Default()->RemoveFile(making);
  // A file whose writes failed is no database: report the failure instead of success.
  const int32_t result = written && IsExistingFile(l_FileName) ? 0 : kErrCreateDatabase;
  DebugLog(u"CreateDatabase", l_FileName + u" -> " + IntToStrSafe(result), 3);
  return result;
}

bool OpenDatabase(const String& l_FileName, std::unique_ptr<TDatabaseEngine>& l_Engine) {
  if (!l_Engine) l_Engine = std::make_unique<TDatabaseEngine>();
  return l_Engine->OpenDB(l_FileName);
}

// ---------------------------------------------------------------------------------------------
// The engine: open, keep open, close

TDatabaseEngine::TDatabaseEngine() : dbCache(std::make_unique<std::array<uint8_t, L::kReadCacheSize>>()) {}

TDatabaseEngine::~TDatabaseEngine() = default;

bool TDatabaseEngine::DBIsOpen() const {
  std::lock_guard<std::mutex> guard(dbFileMutex);
  return dbOpen;
}

std::shared_ptr<platform::File> TDatabaseEngine::FileHandle() const {
  std::lock_guard<std::mutex> guard(dbFileMutex);
  return dbFile;
}

void TDatabaseEngine::ClearReadCache() {
  std::lock_guard<std::mutex> guard(dbCacheMutex);
  dbCacheStart = 0;
  dbCacheLength = 0;
  dbCacheGeneration.fetch_add(1);
}

bool TDatabaseEngine::CheckDBOpen() {
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    if (dbOpen) return true;
    std::unique_ptr<platform::File> file = OpenDataFile(dbFileName, true, platform::FileCreate::kMustExist);
    // A data file we may only read still serves reads; writes on it then fail with their code.
    if (!file) {
      file = OpenDataFile(dbFileName, false, platform::FileCreate::kMustExist);
      if (file) dbReadOnly = true;
    }
    auto room = file ? std::make_unique<RoomFile>(std::move(file)) : nullptr;
    dbRoom = room.get();
    auto gathered = room ? std::make_unique<GatheredFile>(std::move(room)) : nullptr;
    dbGather = gathered.get();
    dbTracked = gathered ? std::make_shared<TrackedFile>(std::move(gathered)) : nullptr;
    dbFile = dbTracked;
    dbOpen = true;
  }
  dbJournalLook.store(true);
  ClearReadCache();
  ClearSlotHints();
  return false;
}

bool TDatabaseEngine::ReopenFile() {
  std::shared_ptr<TrackedFile> old;
  RoomFile* oldRoom = nullptr;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    if (!dbOpen || dbReadOnly || !dbTracked) return false;
    old = dbTracked;
    oldRoom = dbRoom;
  }
  // The room ahead of the appends would otherwise stay in the file as a trailer.
  if (oldRoom != nullptr) oldRoom->CutRoom();
  std::unique_ptr<platform::File> file = OpenDataFile(dbFileName, true, platform::FileCreate::kMustExist);
  // A new descriptor learns only the failures from now on: its sync writes what the file holds now
  // (the given-back bytes included) or fails again, and the folder's sync keeps a journal's
  // removal (or its presence) as the file shows it.
  if (!file || !file->Sync() || !SyncFolderOf(dbFileName)) return false;
  auto room = std::make_unique<RoomFile>(std::move(file));
  RoomFile* newRoom = room.get();
  auto gathered = std::make_unique<GatheredFile>(std::move(room));
  GatheredFile* newGather = gathered.get();
  auto tracked = std::make_shared<TrackedFile>(std::move(gathered));
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    // Only the handle that failed is replaced (a transaction's layer never is).
    if (dbTracked != old || dbFile != old) return false;
    dbRoom = newRoom;
    dbGather = newGather;
    dbTracked = tracked;
    dbFile = tracked;
  }
  ClearReadCache();
  ClearSlotHints();
  return true;
}

bool TDatabaseEngine::CheckDBClose() {
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    if (!dbOpen) return true;
    // Writes whose writers sync after the write lock (TWriteDuty) are made durable before the
    // handle goes.
    if (dbTracked) dbTracked->SyncWritten();
    dbFile.reset();
    dbGather = nullptr;
    dbRoom = nullptr;
    dbTracked.reset();
    dbOpen = false;
  }
  ClearReadCache();
  ClearSlotHints();
  return true;
}

// The room written ahead of the appends goes back before the handle closes, under the write
// lock, so that no other writer appends meanwhile.
void TDatabaseEngine::GiveBackRoom() {
  std::shared_ptr<TrackedFile> tracked;  // keeps the room's layer alive
  RoomFile* room = nullptr;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    tracked = dbTracked;
    room = dbRoom;
  }
  if (room == nullptr || !room->HasRoom() || !HoldWriteLock()) return;
  room->CutRoom();
  ReleaseWriteLock();
}

// ---------------------------------------------------------------------------------------------
// Remembered file state

int64_t TDatabaseEngine::KnownFileSize() const {
  std::shared_ptr<TrackedFile> tracked;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    tracked = dbTracked;
  }
  if (!tracked) return -1;
  const int64_t known = tracked->KnownSize();
  return known >= 0 ? known : tracked->Refresh();
}

int64_t TDatabaseEngine::RevalidateFileState() {
  std::shared_ptr<TrackedFile> tracked;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    tracked = dbTracked;
  }
  if (!tracked) return -1;
  const int64_t before = tracked->KnownSize();
  const int64_t now = tracked->Refresh();
  // Every write of a record lengthens the file's content (at least by its trailer), and a file
  // only shrinks when a transaction is undone: a file of the size we left it holds the records we
  // cached, unless someone else appended into room it wrote ahead. Any other size means that
  // someone else wrote.
  const bool others = OthersWroteSince(now);
  if (now < 0 || now != before || others) {
    ClearReadCache();
    ClearSlotHints();
    // The writer may have died inside a transaction.
    dbJournalLook.store(true);
  }
  return now;
}

void TDatabaseEngine::ClearSlotHints() {
  {
    std::lock_guard<std::mutex> guard(dbSlotMutex);
    dbSlotHints.clear();
  }
  // The same events may have changed which slots hold which ids.
  IdIndexDrop();
}

void TDatabaseEngine::DefineSystemTables(const TdbeTableRoots& l_Roots) {
  const auto& tables = SystemTables();
  for (size_t t = 0; t < tables.size(); ++t) {
    TdbeTableDef* def = TableDefs.Add(tables[t].TypeName, static_cast<int32_t>(t + 1), l_Roots[t]);
    for (const char16_t* field : tables[t].Fields) def->AddField(field, 0, kVarTypeBlob, 0, 0);
  }
}

void TDatabaseEngine::LoadUserTables(const TdbeTableRoots& l_Roots) {
  std::shared_ptr<platform::File> file = FileHandle();
  TdbePageItems rows;
  // [TAB_DEFS]: one row per user table, in slot order.
  ReadLiveItems(file.get(), TableDefs, 0, rows);
  for (const TdbePageItem& row : rows) {
    TdbeObject obj;
    if (!obj.GetObject(this, row)) continue;
    const int32_t pageIndex = obj.GetInt(u"PageIndex", 0);
    if (pageIndex < 1 || pageIndex > L::kTableDirEntries) {
      DebugWarning(u"OpenDB", u"table row with PageIndex out of range", 3);
      continue;
    }
    TableDefs.Add(obj.GetText(u"Name", String()), pageIndex, l_Roots[pageIndex - 1]);
  }
  // [TAB_FLDS]: one row per field. A field position is below the number of field rows, so a
  // damaged row cannot make a definition grow without bound.
  ReadLiveItems(file.get(), TableDefs, 1, rows);
  const int32_t maxIndex = static_cast<int32_t>(rows.size());
  for (const TdbePageItem& row : rows) {
    TdbeObject obj;
    if (!obj.GetObject(this, row)) continue;
    const int32_t index = obj.GetInt(u"Index", -1);
    if (index < 0 || index >= maxIndex) {
      DebugWarning(u"OpenDB", u"field row with Index out of range", 3);
      continue;
    }
    TdbeTableDef* def = TableDefs.GetTableDef(obj.GetText(u"TableName", String()));
    if (def == nullptr) continue;
    def->SetField(index, obj.GetText(u"Name", String()), static_cast<uint16_t>(obj.GetInt(u"Flags", 0)),
                  kVarTypeBlob, 0, 0);
  }
}

bool TDatabaseEngine::OpenDB(const String& l_FileName) {
  // A failed opening leaves no session lock file behind (a missing database would get one).
  struct TLockFileRelease {
    TDatabaseEngine* Engine;
    bool Keep = false;
    ~TLockFileRelease() {
      if (!Keep) Engine->LockFileClose();
    }
  } lock_file{this};
  try {
    // A second open of the same object first gives up what the first one held.
    GiveBackRoom();
    CheckDBClose();
    LockFileClose();
    TableDefs.Clear();
    dbProtection = RecordKey();
    dbFileName = l_FileName;
    dbUNCFileName = ExpandFileName(l_FileName);

    // A database that a defragmentation cut short left without its name gets it back first.
    RecoverDefragLeftovers(l_FileName);
    if (!dbReadOnly && LockFileOpen() != 0) return false;
    // Before anything is read: a transaction cut short by a crash is undone.
    if (!dbReadOnly) PlayBackLeftJournal(true);

    dbReadOnly = false;
    std::shared_ptr<platform::File> file = OpenDataFile(dbFileName, true, platform::FileCreate::kMustExist);
    if (!file) {
      dbReadOnly = true;
      file = OpenDataFile(dbFileName, false, platform::FileCreate::kMustExist);
      if (!file) return false;
    }
    if (!ReadDbHeader(file.get(), Header)) {
      SetLastDbeErrorCode(kErrUnexpected);
      return false;
    }
    if (Header.Version != L::kHeaderVersion) {
      file.reset();
      platform::OperatorMessage(
          Header.Version < L::kHeaderVersion
              ? "Die Datenbank hat ein älteres Format und kann mit dieser Software nicht geöffnet werden!"
              : "Die Datenbank hat ein neueres Format und kann mit dieser Software noch nicht geöffnet "
                "werden!");
      return false;
    }
    TdbeTableRoots roots;
    if (!ReadTableRoots(file.get(), roots)) {
      SetLastDbeErrorCode(kErrUnexpected);
      return false;
    }
    DefineSystemTables(roots);
    dbTimeLimitMs.store(QueryTimeLimitMs());
    file.reset();
    {
      std::lock_guard<std::mutex> guard(dbFileMutex);
      dbFile.reset();
      dbGather = nullptr;
      dbRoom = nullptr;
      dbTracked.reset();
      dbOpen = false;
    }
    dbTransaction = 0;

    const bool readOnly = dbReadOnly;
    CheckDBOpen();
    dbReadOnly = readOnly || dbReadOnly;
    LoadUserTables(roots);
    for (int32_t t = 0; t < TableDefs.Count(); ++t) {
      TdbeTableDef* def = TableDefs.GetTableDef(t);
      def->sysParentIndex = def->GetIndex(u"[sys_Parent]");
      def->sysChildIndex = def->GetIndex(u"[sys_Child]");
    }
    ClearReadCache();
    lock_file.Keep = true;
    return true;
  } catch (const std::exception& e) {
    DebugException(u"OpenDB", l_FileName, &e, false);
    SetLastDbeErrorCode(kErrUnexpected);
    return false;
  }
}

bool TDatabaseEngine::CloseDB() {
  GiveBackRoom();
  CheckDBClose();
  LockFileClose();
  LockFileCloseAdmin();
  RemoveWriteLockFile();
  dbTransItems.clear();
  TableDefs.Clear();
  dbRetiredDefs.clear();
  return true;
}

}  // namespace nebix::native
