// Tests of the native file layout and of creating, opening and closing a database: the exact
// sizes and positions of a fresh file, of the first slot pages and of records, lookups by id,
// the directory limit, the 2^31 - 1 format limit, damaged files, version checks, the round trip
// of user tables and objects through close and reopen, and the CONCAT rewriting of filters.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_string.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;
using testutil::ReadI64;
namespace L = layout;

TEST_F(NativeDbTest, FreshFileHasHeaderDirectoryAndNineRootPages) {
  ASSERT_EQ(CreateDatabase(db_), 0);
  const std::vector<uint8_t> b = Bytes();
  // The fresh size is the header and directory, which end at 9000, plus nine root pages of 1600
  // bytes each: 9000 + 9 * 1600 = 23400.
  ASSERT_EQ(b.size(), 23400u);
  EXPECT_EQ(ReadI64(b, 0), 4);
  EXPECT_EQ(ReadI64(b, 136), 1000);
  EXPECT_EQ(ReadI64(b, 144), 1000);
  EXPECT_EQ(ReadI64(b, 152), 100);
  // The id field is 128 bytes, so it holds 64 UTF-16 characters. It must be non-blank and is
  // padded on the right with spaces.
  const String id = detail::GetUtf16(b.data() + 8, 128);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_FALSE(Trim(id).empty());
  EXPECT_EQ(id.back(), u' ');
  // Bytes 160 up to the directory at 1000 are unused and stay zero.
  for (size_t i = 160; i < 1000; ++i) ASSERT_EQ(b[i], 0) << i;
  for (int k = 0; k < 1000; ++k) {
    // Directory entries are 8 bytes each, starting at 1000. Each of the first nine points at its
    // root page at 9000 + 1600 * k, so k = 2 gives 12200. Every later entry is 0.
    ASSERT_EQ(ReadI64(b, 1000 + 8 * k), k < 9 ? 9000 + 1600 * k : 0) << k;
  }
  // No table has a slot page yet, so all nine root pages are zero.
  for (size_t i = 9000; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

  ASSERT_TRUE(OpenDatabase(db_, engine_));
  ASSERT_EQ(engine_->TableDefs.Count(), 9);
  const char16_t* names[] = {u"[TAB_DEFS]", u"[TAB_FLDS]", u"[TAB_PAR]", u"[FILELIST]", u"[TAB_USER]",
                             u"[TAB_FORM]", u"[TAB_ACC]",  u"[TAB_DIR]", u"[TAB_INDEX]"};
  for (int t = 0; t < 9; ++t) {
    const TdbeTableDef* def = engine_->TableDefs.GetTableDef(t);
    EXPECT_EQ(def->TypeName, names[t]);
    // PageIndex is the directory entry plus one, so [TAB_DEFS] in entry 0 has PageIndex 1 and its
    // root page at 9000.
    EXPECT_EQ(def->PageIndex, t + 1);
    EXPECT_EQ(def->PagesPos, 9000 + 1600 * t);
    // Every field of the system tables reads back with the blob type.
    for (const TdbeTableField& f : def->Fields) EXPECT_EQ(f.VarType, kVarTypeBlob);
  }
  EXPECT_EQ(engine_->TableDefs.GetTableDef(u"[FILELIST]")->Count(), 11);
  EXPECT_EQ(engine_->Header.Version, 4);
}

TEST_F(NativeDbTest, FirstObjectWritesRecordThenSlotPageThenTrailer) {
  CreateAndOpen();
  TdbeObject par;
  ASSERT_TRUE(par.CreateObject(engine_.get(), u"[TAB_PAR]"));
  par.SetText(u"VarName", u"x");  // 3 bytes
  par.SetInt(u"Value", 7);        // 5 bytes
  const TDateTime before = NowDateTime();
  const String id = par.Update();
  ASSERT_FALSE(id.empty());

  // Worked size: 24 fixed bytes, 8 per value for two values, then 3 and 5 value bytes, gives 48.
  // The file stores 148 bytes. The record is appended at the old end, 23400, so the first slot
  // page starts at 23400 + 148 = 23548.
  const int64_t plain = 24 + 8 * 2 + 3 + 5;
  const int64_t stored = plain + 100;
  const int64_t pagePos = 23400 + stored;
  const String trailerText = u"[TAB_PAR]/" + id;
  const std::vector<uint8_t> b = Bytes();
  // The file must end after 50 slots of 184 bytes (9200), a 44-byte fixed trailer part and the
  // trailer text at two bytes per character.
  ASSERT_EQ(static_cast<int64_t>(b.size()),
            pagePos + 50 * 184 + 44 + 2 * static_cast<int64_t>(trailerText.size()));
  // Root page of [TAB_PAR] (PageIndex 3 at 12200): page 1 at its position with 50 slots.
  EXPECT_EQ(ReadI64(b, 12200), pagePos);
  // The first root entry of [TAB_PAR] holds the page position and its 50 slots. The zero at 12216
  // shows that the next entry is still free.
  EXPECT_EQ(ReadI64(b, 12208), 50);
  EXPECT_EQ(ReadI64(b, 12216), 0);
  // Slot 0 of page 1.
  EXPECT_EQ(ReadI64(b, pagePos), 23400);
  EXPECT_EQ(ReadI64(b, pagePos + 8), stored);
  EXPECT_EQ(Trim(detail::GetUtf16(b.data() + pagePos + 16, 112)), id);
  // The slot keeps the id in 112 bytes, that is 56 characters padded with spaces, so only the
  // trimmed text equals the id.
  EXPECT_EQ(detail::GetUtf16(b.data() + pagePos + 16, 112).size(), 56u);
  EXPECT_EQ(ReadI64(b, pagePos + 128), 0);
  EXPECT_EQ(ReadI64(b, pagePos + 136), 0);
  // The change time is a double at slot offset 144. It must lie between the clock before and after
  // Update.
  const double changed = detail::GetF64(b.data() + pagePos + 144);
  EXPECT_GE(changed, before - 1e-6);
  EXPECT_LE(changed, NowDateTime() + 1e-6);
  // Trailer.
  const int64_t t = pagePos + 50 * 184;
  // Trailer layout: 16 bytes of 0xFF, then the record start, the stored length and the text byte
  // count, then the text and two closing spaces. The fixed part is 16 + 8 + 8 + 8 + 4 = 44 bytes.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[t + i], 0xFF);
  EXPECT_EQ(ReadI64(b, t + 16), 23400);
  EXPECT_EQ(ReadI64(b, t + 24), stored);
  EXPECT_EQ(ReadI64(b, t + 32), 2 * static_cast<int64_t>(trailerText.size()));
  EXPECT_EQ(detail::GetUtf16(b.data() + t + 40, 2 * trailerText.size()), trailerText);
  EXPECT_EQ(detail::GetUtf16(b.data() + b.size() - 4, 4), u"  ");
}

TEST_F(NativeDbTest, FiftyFirstObjectAllocatesSecondPageOfThousandSlots) {
  CreateAndOpen();
  // Fifty objects fill every slot of page 1, so the next object needs a new page.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"v"}}).empty());
  const int64_t before = FileLength();
  const String id = AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"v"}});
  ASSERT_FALSE(id.empty());
  const std::vector<uint8_t> b = Bytes();
  // The second root entry, at 12216, holds page 2's position, and 12224 holds its count of 1000
  // slots.
  const int64_t page2 = ReadI64(b, 12200 + 16);
  EXPECT_EQ(ReadI64(b, 12200 + 24), 1000);
  // The record came first, the new page right after it.
  const int64_t record = 24 + 16 + 3 + 100;
  EXPECT_EQ(page2, before + record);
  EXPECT_EQ(ReadI64(b, page2), before);
  // Page 2 has 1000 slots of 184 bytes, giving 184000, followed by the trailer for the new id.
  EXPECT_EQ(static_cast<int64_t>(b.size()),
            page2 + 184000 + 44 + 2 * static_cast<int64_t>((u"[TAB_PAR]/" + id).size()));
  TdbePageItem item;
  ASSERT_TRUE(FindPageItem(engine_->FileHandle().get(), engine_->TableDefs, id, item));
  EXPECT_EQ(item.PageIndex, 2);
  EXPECT_EQ(item.FilePos, page2);
}

TEST_F(NativeDbTest, SlotItemWriteAndReadBack) {
  CreateAndOpen();
  auto file = engine_->FileHandle();
  // AllocItemPage with argument 1 yields a page of 50 slots. ReadPageItems below gets table index
  // 4 ([TAB_USER]) and page 1, and every item it returns reports those two values.
  const TdbeTablePage page = AllocItemPage(file.get(), 1);
  ASSERT_EQ(page.ItemCount, 50);
  TdbePageItem item;
  item.StartPos = 777;
  item.Laenge = 12;
  item.ObjectID = u"  abc";
  item.RecVersion = 3;
  // Slot 2 lies 2 * 184 = 368 bytes past the page start.
  item.FilePos = page.StartPos + 184 * 2;
  const TDateTime before = NowDateTime();
  ASSERT_TRUE(WritePageItem(file.get(), item));
  // The file gets the current time, but the passed item's Changed stays 0.
  EXPECT_EQ(item.Changed, 0);  // the caller's item keeps its time
  TdbePageItems items;
  ASSERT_TRUE(ReadPageItems(file.get(), engine_->TableDefs, 4, 1, page.StartPos, 50, items));
  ASSERT_EQ(items.size(), 50u);
  // The stored id "  abc" comes back without its leading spaces.
  EXPECT_EQ(items[2].ObjectID, u"abc");
  EXPECT_EQ(items[2].StartPos, 777);
  EXPECT_EQ(items[2].RecVersion, 3);
  EXPECT_GE(items[2].Changed, before - 1e-6);
  EXPECT_EQ(items[2].RecordType, u"[TAB_USER]");
  EXPECT_EQ(items[2].FilePos, page.StartPos + 368);
  EXPECT_EQ(items[2].PageIndex, 1);
  TdbePageItem none;
  EXPECT_FALSE(WritePageItem(file.get(), none));  // no position
  // PadTextToWidth returns exactly the given width, cutting long text and padding short text with
  // spaces.
  EXPECT_EQ(PadTextToWidth(u"abcdef", 4), u"abcd");
  EXPECT_EQ(PadTextToWidth(u"ab", 4), u"ab  ");
}

TEST_F(NativeDbTest, DirectoryFullGivesMinusOneAndChangesNothing) {
  CreateAndOpen();
  auto file = engine_->FileHandle();
  // Nine directory entries are taken, so new pages fill entries up to number 1000. Each call
  // returns the number of the page it added.
  for (int k = 10; k <= 1000; ++k) {
    int64_t pos = 0;
    ASSERT_EQ(TableRoot_AddTablePage(file.get(), pos), k);
  }
  const std::vector<uint8_t> full = Bytes();
  int64_t pos = 123;
  // The 1001st page is refused: the call returns -1, sets pos to 0 and leaves every byte of the
  // file as it was.
  EXPECT_EQ(TableRoot_AddTablePage(file.get(), pos), -1);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(Bytes(), full);
}

TEST_F(NativeDbTest, FindPageItemByIdAndType) {
  CreateAndOpen();
  AddTable(*engine_, u"Orders", {u"Name"});
  AddTable(*engine_, u"Items", {u"Name"});
  // The same id in two tables; ids set by the caller are kept.
  auto put = [&](const String& type, const String& id, const String& name) {
    TdbeObject o;
    EXPECT_TRUE(o.CreateObject(engine_.get(), type));
    o.SetObjectID(id);
    o.SetText(u"Name", name);
    return o.Update();
  };
  ASSERT_EQ(put(u"Orders", u"A1", u"order"), u"A1");
  ASSERT_EQ(put(u"Items", u"A1", u"item"), u"A1");
  ASSERT_EQ(put(u"Items", u"B2", u"gone"), u"B2");
  // B2 is written and then deleted, so its slot remains but must no longer match.
  auto gone = Load(*engine_, u"B2");
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Delete());

  struct Case {
    const char16_t* id;
    bool found;
    const char16_t* name;
  } cases[] = {
      {u"A1", true, u"order"},       // bare id: first table in definition order
      {u"A1@items", true, u"item"},  // type compared without case
      {u"A1@ORDERS", true, u"order"},
      {u"a1", false, u""},  // the id itself is case-sensitive
      {u"B2", false, u""},  // deleted items are passed over
      {u"", false, u""},    // an empty id never matches a free slot
      {u"@Orders", false, u""},
      {u"A1@Nowhere", false, u""},
  };
  // When a case is found, the object is loaded from the returned slot. Its Name shows which table
  // matched.
  for (const Case& c : cases) {
    TdbePageItem item;
    const bool found = FindPageItem(engine_->FileHandle().get(), engine_->TableDefs, c.id, item);
    EXPECT_EQ(found, c.found) << StringToUtf8(c.id);
    if (found) {
      TdbeObject o;
      ASSERT_TRUE(o.GetObject(engine_.get(), item));
      EXPECT_EQ(o.GetText(u"Name", u""), c.name);
    }
  }
}

TEST_F(NativeDbTest, UserTablesAndObjectsSurviveCloseAndReopen) {
  CreateAndOpen();
  // [sys_Parent] is the fourth field, which gives sysParentIndex 3. No child field is present,
  // which gives sysChildIndex -1.
  TdbeTableDef* def = AddTable(*engine_, u"Kunden", {u"Name", u"Alter", u"Seit", u"[sys_Parent]"});
  ASSERT_NE(def, nullptr);
  TdbeObject o;
  ASSERT_TRUE(o.CreateObject(engine_.get(), u"Kunden"));
  o.SetText(u"Name", u"Meier");
  o.SetInt(u"Alter", 42);
  o.SetDateTime(u"Seit", 43531.5);
  const String id = o.Update();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(engine_->CloseDB());

  for (int round = 0; round < 2; ++round) {  // the same engine object opens again, twice
    ASSERT_TRUE(engine_->OpenDB(db_));
    // The count is the nine system tables plus Kunden, which took directory entry 9 and therefore
    // has PageIndex 10.
    ASSERT_EQ(engine_->TableDefs.Count(), 10);
    const TdbeTableDef* k = engine_->GetTableDef(u"Kunden");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->PageIndex, 10);
    ASSERT_EQ(k->Count(), 4);
    EXPECT_EQ(k->Fields[1].Name, u"Alter");
    for (const TdbeTableField& f : k->Fields) EXPECT_EQ(f.VarType, kVarTypeBlob);
    EXPECT_EQ(k->sysParentIndex, 3);
    EXPECT_EQ(k->sysChildIndex, -1);
    auto back = Load(*engine_, id + u"@Kunden");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetText(u"Name", u""), u"Meier");
    EXPECT_EQ(back->GetInt(u"Alter", 0), 42);
    // The double value must survive the round trip exactly.
    EXPECT_EQ(back->GetDateTime(u"Seit", 0), 43531.5);
  }
}

TEST_F(NativeDbTest, WrongVersionIsRefused) {
  // Versions just below and just above 4 must both be refused.
  for (int64_t version : {3, 5}) {
    ASSERT_EQ(CreateDatabase(db_), 0);
    // The version is the 8-byte value at offset 0.
    Patch(0, I64(version));
    std::unique_ptr<TDatabaseEngine> e;
    EXPECT_FALSE(OpenDatabase(db_, e)) << version;
    e->CloseDB();
  }
}

TEST_F(NativeDbTest, CreateReplacesAnUnusedDatabase) {
  CreateAndOpen();
  AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"v"}});
  engine_->CloseDB();
  ASSERT_GT(FileLength(), 23400);
  // With no engine holding the file, create cuts it back to the fresh 23400 bytes.
  EXPECT_EQ(CreateDatabase(db_), 0);
  EXPECT_EQ(FileLength(), 23400);
}

// A file that cannot grow past 2^31 - 1 bytes: a write that would cross the limit fails with a
// result instead of wrapping a 32-bit position.
TEST_F(NativeDbTest, WritesPastTheFormatLimitFail) {
  CreateAndOpen();
  const String first = AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"v"}});
  ASSERT_FALSE(first.empty());
  // The file is closed so it can be grown from outside, then reopened at kMaxFileSize - 100 with a
  // sparse tail.
  engine_->CheckDBClose();
  const int64_t nearLimit = L::kMaxFileSize - 100;
  ASSERT_EQ(truncate(StringToUtf8(db_).c_str(), nearLimit), 0);  // sparse
  engine_->CheckDBOpen();
  auto file = engine_->FileHandle();

  // A new object needs its record, a 9200-byte slot page and a trailer. That is far more than the
  // 100 bytes left, so Update gives an empty id and the length does not change.
  const String second = AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"v"}});
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(FileLength(), nearLimit);
  int64_t pos = 1;
  EXPECT_EQ(TableRoot_AddTablePage(file.get(), pos), -1);
  // AllocItemPage reports its failure as a page with StartPos 0.
  EXPECT_EQ(AllocItemPage(file.get(), 2).StartPos, 0);
  EXPECT_EQ(FileLength(), nearLimit);
  // What fits still goes in; the object written before stays readable.
  auto back = Load(*engine_, first);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetText(u"VarName", u""), u"v");
}

// Damaged or hostile bytes give a failed load or a skipped page, never a crash or a huge
// allocation.
TEST_F(NativeDbTest, DamagedSlotItemsRecordsAndPagesAreRefused) {
  CreateAndOpen();
  // Value is set as text, so the record holds two text values.
  const String id = AddObject(*engine_, u"[TAB_PAR]", {{u"VarName", u"abc"}, {u"Value", u"x"}});
  ASSERT_FALSE(id.empty());
  auto file = engine_->FileHandle();
  TdbePageItem good;
  ASSERT_TRUE(FindPageItem(file.get(), engine_->TableDefs, id, good));

  struct Case {
    const char* what;
    int64_t startPos, length;
  } items[] = {
      {"length beyond the end", good.StartPos, int64_t{1} << 40},
      {"length past 2^31", good.StartPos, int64_t{3} << 30},
      {"negative length", good.StartPos, -5},
      {"too short for a count", good.StartPos, 10},
      {"position beyond the end", int64_t{1} << 30, 100},
      {"negative position", -100, 100},
  };
  // Each bad slot must fail to load. Data stays empty, so getters return the default given to
  // them.
  for (const Case& c : items) {
    TdbePageItem bad = good;
    bad.StartPos = c.startPos;
    bad.Laenge = c.length;
    TdbeObject o;
    EXPECT_FALSE(o.GetObject(engine_.get(), bad)) << c.what;
    EXPECT_TRUE(o.Data.empty()) << c.what;
    EXPECT_EQ(o.GetText(u"VarName", u"dflt"), u"dflt") << c.what;
  }

  // Record bodies: scrambled bytes are patched through the same key, so the checks see them.
  const std::vector<uint8_t> original = Bytes();
  // Copies the stored record, unscrambles it with the record key, overwrites plain bytes at the
  // given offset and writes the result back over the file.
  auto patchPlain = [&](int64_t offset, const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> rec(original.begin() + good.StartPos,
                             original.begin() + good.StartPos + good.Laenge);
    ASSERT_TRUE(detail::UnscrambleRecord(rec.data(), good.Laenge, RecordKey()));
    std::copy(plain.begin(), plain.end(), rec.begin() + offset);
    detail::UnscrambleRecord(rec.data(), good.Laenge, RecordKey());  // scrambles again
    Patch(good.StartPos, rec);
  };
  struct Body {
    const char* what;
    int64_t offset;
    std::vector<uint8_t> bytes;
  } bodies[] = {
      {"value count huge", 8, I64(int64_t{1} << 40)},
      {"value count negative", 8, I64(-1)},
      {"value length huge", 16, I64(int64_t{1} << 40)},
      {"value length negative", 24, I64(-3)},
  };
  // Each case starts from the original bytes and clears the read cache, so GetObject reads the
  // patched file rather than a cached record.
  for (const Body& c : bodies) {
    Patch(0, original);
    patchPlain(c.offset, c.bytes);
    engine_->ClearReadCache();
    TdbeObject o;
    EXPECT_FALSE(o.GetObject(engine_.get(), good)) << c.what;
  }
  Patch(0, original);
  Patch(good.StartPos, {0, 0, 0, 0, 0, 0, 0, 0});  // key start 0
  engine_->ClearReadCache();
  TdbeObject zeroKey;
  // A record whose first 8 bytes are zero must not load.
  EXPECT_FALSE(zeroKey.GetObject(engine_.get(), good));

  // A root page entry with an absurd slot count is passed over by lookups and scans.
  Patch(0, original);
  // The first root entry of [TAB_PAR] is given a slot count of 2^50. The lookup must skip that
  // page, and ReadLiveItems for table index 2 succeeds with no items.
  Patch(12200 + 8, I64(int64_t{1} << 50));
  TdbePageItem item;
  EXPECT_FALSE(FindPageItem(file.get(), engine_->TableDefs, id, item));
  TdbePageItems live;
  EXPECT_TRUE(ReadLiveItems(file.get(), engine_->TableDefs, 2, live));
  EXPECT_TRUE(live.empty());
}

TEST_F(NativeDbTest, DamagedFieldRowsDoNotBreakTheOpen) {
  CreateAndOpen();
  AddTable(*engine_, u"T", {u"A"});
  // A field row with a position far beyond any table, and one for a table that does not exist.
  for (auto [table, index] : {std::pair<const char16_t*, int32_t>{u"T", 2000000000}, {u"Missing", 0}}) {
    TdbeObject f;
    ASSERT_TRUE(f.CreateObject(engine_.get(), u"[TAB_FLDS]"));
    f.SetInt(u"Index", index);
    f.SetText(u"TableName", table);
    f.SetText(u"Name", u"X");
    ASSERT_FALSE(f.Update().empty());
  }
  engine_->CloseDB();
  ASSERT_TRUE(engine_->OpenDB(db_));
  ASSERT_NE(engine_->GetTableDef(u"T"), nullptr);
  // After the reopen, T still has only its one real field.
  EXPECT_EQ(engine_->GetTableDef(u"T")->Count(), 1);
}

TEST_F(NativeDbTest, ReadOnlyDataFileOpensForReading) {
  // Root can write despite the mode bits, so the read-only case cannot be shown under root.
  if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only files";
  CreateAndOpen();
  AddTable(*engine_, u"T", {u"A"});
  const String id = AddObject(*engine_, u"T", {{u"A", u"a"}});
  engine_->CloseDB();
  ASSERT_EQ(chmod(StringToUtf8(db_).c_str(), 0444), 0);
  ASSERT_TRUE(engine_->OpenDB(db_));
  // The 0444 file opens read-only. Reads still work, and a write returns an empty id.
  EXPECT_TRUE(engine_->dbReadOnly);
  auto back = Load(*engine_, id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetText(u"A", u""), u"a");
  EXPECT_TRUE(AddObject(*engine_, u"T", {{u"A", u"b"}}).empty());
}

}  // namespace
}  // namespace nebix::native
