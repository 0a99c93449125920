// Tests of the record writer: slack of new records, in-place rewrites, appends inside
// transactions, the stored value lengths and the empty-text byte, scrambling, trailers, copied
// and linked files, the object life cycle, and the faults it must not hide: a table without a
// free slot, a file that cannot be copied, and writes that fail at any I/O step.
#include <fstream>

#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_string.h"
#include "native_fault_env.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;
using testutil::ReadI64;
namespace L = layout;

// The plain (unscrambled) record of a stored object, straight from the file.
std::vector<uint8_t> PlainRecord(const std::vector<uint8_t>& l_File, const TdbePageItem& l_Item) {
  std::vector<uint8_t> rec(l_File.begin() + l_Item.StartPos,
                           l_File.begin() + l_Item.StartPos + l_Item.Laenge);
  EXPECT_TRUE(detail::UnscrambleRecord(rec.data(), l_Item.Laenge, RecordKey()));
  return rec;
}

class RecordTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
    AddTable(*engine_, u"T", {u"A", u"B"});
  }
  TdbePageItem Item(const String& id) {
    TdbePageItem item;
    EXPECT_TRUE(FindPageItem(engine_->FileHandle().get(), engine_->TableDefs, id, item));
    return item;
  }
  // A raw text value of exactly l_Bytes bytes (tag byte included).
  static TBytes Blob(int64_t l_Bytes) {
    TBytes v(static_cast<size_t>(l_Bytes), 'x');
    v[0] = L::kTagText;
    return v;
  }
  String Write(int64_t l_PlainLength) {
    TdbeObject o;
    EXPECT_TRUE(o.CreateObject(engine_.get(), u"T"));
    o.Replace_(u"A", Blob(l_PlainLength - 24 - 16));
    return o.Update();
  }
  // Loads, edits A to give the plain length, writes back.
  void Rewrite(const String& id, int64_t l_PlainLength) {
    auto o = Load(*engine_, id);
    ASSERT_TRUE(o);
    ASSERT_TRUE(o->Edit());
    o->Replace_(u"A", Blob(l_PlainLength - 24 - 16 - o->Fields[1].DataLen));
    ASSERT_EQ(o->Update(), id);
  }
};

TEST_F(RecordTest, NewRecordsGetSlack) {
  struct Case {
    int64_t plain, stored;
  } cases[] = {{999, 1099}, {1000, 1100}, {1005, 1105}, {50, 150}, {2000, 2200}};
  for (const Case& c : cases) {
    const String id = Write(c.plain);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Item(id).Laenge, c.stored) << c.plain;
  }
}

TEST_F(RecordTest, EditsFitInPlaceOrAppendWithNewSlack) {
  const String id = Write(999);
  const TdbePageItem first = Item(id);
  ASSERT_EQ(first.Laenge, 1099);

  Rewrite(id, 1099);  // exactly the stored length
  TdbePageItem now = Item(id);
  EXPECT_EQ(now.StartPos, first.StartPos);
  EXPECT_EQ(now.Laenge, 1099);
  EXPECT_EQ(now.RecVersion, 1);

  const std::vector<uint8_t> before = Bytes();
  Rewrite(id, 1049);  // 50 shorter: in place, the old bytes behind it stay
  now = Item(id);
  EXPECT_EQ(now.StartPos, first.StartPos);
  EXPECT_EQ(now.Laenge, 1049);
  EXPECT_EQ(now.RecVersion, 2);
  const std::vector<uint8_t> after = Bytes();
  EXPECT_TRUE(std::equal(before.begin() + first.StartPos + 1049, before.begin() + first.StartPos + 1099,
                         after.begin() + first.StartPos + 1049));

  const int64_t end = FileLength();
  Rewrite(id, 1050);  // longer than stored: appended with slack
  now = Item(id);
  EXPECT_EQ(now.StartPos, end);
  EXPECT_EQ(now.Laenge, 1050 + 105);
  EXPECT_EQ(now.RecVersion, 3);
  auto o = Load(*engine_, id);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Fields[0].Len, 1050 - 41);  // B holds the empty-text byte since the first edit
}

TEST_F(RecordTest, InsideATransactionEveryWriteAppendsWithoutSlack) {
  const String id = Write(500);
  engine_->dbTransaction = 1;
  const int64_t end = FileLength();
  Rewrite(id, 400);
  EXPECT_EQ(Item(id).StartPos, end);
  EXPECT_EQ(Item(id).Laenge, 400);
  const String fresh = Write(300);
  EXPECT_EQ(Item(fresh).Laenge, 300);
}

TEST_F(RecordTest, StoredValuesAndTheEmptyTextByte) {
  TdbeObject o;
  ASSERT_TRUE(o.CreateObject(engine_.get(), u"T"));
  o.SetText(u"B", u"hi");
  const String id = o.Update();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(o.Mode, 2);
  EXPECT_TRUE(o.Data.empty());
  std::vector<uint8_t> rec = PlainRecord(Bytes(), Item(id));
  EXPECT_EQ(ReadI64(rec, 8), 2);
  EXPECT_EQ(ReadI64(rec, 16), 0);  // A never set: no bytes at all
  EXPECT_EQ(ReadI64(rec, 24), 5);
  EXPECT_EQ(rec[32], L::kTagText);
  EXPECT_EQ(rec[33], 'h');
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rec[37 + i], 0);  // the closing zeros

  // Edit turns the missing A into an empty text; setting B empty stores the single byte 4.
  auto e = Load(*engine_, id);
  ASSERT_TRUE(e->Edit());
  TBytes buffered;
  e->Get_(u"!A", buffered);
  EXPECT_EQ(buffered, TBytes{L::kTagText});
  e->SetText(u"B", u"");
  ASSERT_EQ(e->Update(), id);
  rec = PlainRecord(Bytes(), Item(id));
  EXPECT_EQ(ReadI64(rec, 16), 1);
  EXPECT_EQ(ReadI64(rec, 24), 1);
  EXPECT_EQ(rec[32], L::kTagText);
  EXPECT_EQ(rec[33], L::kTagText);
}

TEST_F(RecordTest, EqualValuesGiveEqualPlainRecordsAndScrambledBytesDiffer) {
  String a, b;
  TdbePageItem ia, ib;
  // Draw until the two key starts differ and both lie within the first 80 key characters: a start
  // above 80 serves one byte only, so two such starts whose key characters share their low byte
  // scramble alike.
  auto distinct = [](int s1, int s2) { return s1 != s2 && s1 <= 80 && s2 <= 80; };
  for (int i = 0; i < 40; ++i) {
    a = AddObject(*engine_, u"T", {{u"A", u"Meier"}, {u"B", u"Köln"}});
    b = AddObject(*engine_, u"T", {{u"A", u"Meier"}, {u"B", u"Köln"}});
    ia = Item(a);
    ib = Item(b);
    if (distinct(Bytes()[ia.StartPos], Bytes()[ib.StartPos])) break;
  }
  const std::vector<uint8_t> file = Bytes();
  ASSERT_TRUE(distinct(file[ia.StartPos], file[ib.StartPos]));
  std::vector<uint8_t> pa = PlainRecord(file, ia), pb = PlainRecord(file, ib);
  EXPECT_TRUE(std::equal(pa.begin() + 8, pa.end(), pb.begin() + 8));
  EXPECT_FALSE(std::equal(file.begin() + ia.StartPos + 8, file.begin() + ia.StartPos + ia.Laenge,
                          file.begin() + ib.StartPos + 8));
  EXPECT_GE(file[ia.StartPos], 1);
  EXPECT_LE(file[ia.StartPos], 108);
}

TEST_F(RecordTest, EveryWriteAppendsATrailer) {
  const String id = Write(500);
  const int64_t before = FileLength();
  Rewrite(id, 500);  // in place, still a trailer
  EXPECT_EQ(FileLength(), before + 44 + 2 * static_cast<int64_t>((u"T/" + id).size()));
}

TEST_F(RecordTest, CopiedAndLinkedFiles) {
  const std::string source = PathUtf8("data.bin");
  {
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 250000; ++i) out.put(static_cast<char>(i * 7));
  }
  TdbeObject copy;
  ASSERT_TRUE(copy.CreateObject(engine_.get(), u"[FILELIST]"));
  const int64_t at = FileLength();
  copy.SetFile(u"FullFileName", Utf8ToString(source), 0);
  const String copied = copy.Update();
  ASSERT_FALSE(copied.empty());
  auto c = Load(*engine_, copied);
  EXPECT_EQ(c->GetInt(u"FilePos", -1), at);
  EXPECT_EQ(c->GetInt(u"FileSize", -1), 250000);
  EXPECT_EQ(c->GetInt(u"FileSizeInDB", -1), 250020);
  const std::vector<uint8_t> file = Bytes();
  EXPECT_EQ(detail::GetI32(file.data() + at), 0);
  EXPECT_EQ(detail::GetI32(file.data() + at + 4), 100000);
  EXPECT_EQ(file[at + 8 + 1], static_cast<uint8_t>(7));
  EXPECT_EQ(detail::GetI32(file.data() + at + 8 + 100000), 100000);
  EXPECT_EQ(detail::GetI32(file.data() + at + 12 + 200000), 50000);
  EXPECT_EQ(detail::GetI32(file.data() + at + 16 + 250000), 0);

  TdbeObject link;
  ASSERT_TRUE(link.CreateObject(engine_.get(), u"[FILELIST]"));
  link.SetFile(u"FullFileName", Utf8ToString(source), 1);
  const int64_t beforeLink = FileLength();
  const String linked = link.Update();
  auto l = Load(*engine_, linked);
  EXPECT_EQ(l->GetInt(u"FilePos", -1), 0);
  EXPECT_EQ(l->GetInt(u"FileSize", -1), 250000);
  EXPECT_EQ(l->GetInt(u"FileSizeInDB", -1), 0);
  EXPECT_EQ(l->GetInt(u"Flags", -1), 1);
  EXPECT_LT(FileLength() - beforeLink, 1000);

  // A file that cannot be read: nothing is stored and no id comes back.
  TdbeObject missing;
  ASSERT_TRUE(missing.CreateObject(engine_.get(), u"[FILELIST]"));
  missing.SetFile(u"FullFileName", Path("nope.bin"), 0);
  const String none = missing.Update();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(LastDbeError(), kErrWriteFailed);
  TdbePageItem item;
  EXPECT_FALSE(FindPageItem(engine_->FileHandle().get(), engine_->TableDefs, missing.GetObjectID(), item));
}

TEST_F(RecordTest, ATableWithoutFreeSlotRefusesNewObjects) {
  // Every root entry of T points at one slot page whose slots are all taken.
  auto file = engine_->FileHandle();
  const TdbeTablePage page = AllocItemPage(file.get(), 2);
  TdbePageItems items(1000);
  for (auto& it : items) it.StartPos = 1;
  ASSERT_TRUE(WritePageItems(file.get(), page.StartPos, 1000, items));
  TdbeTablePages root;
  for (auto& entry : root) entry = page;
  const TdbeTableDef* def = engine_->GetTableDef(u"T");
  ASSERT_TRUE(WriteTablePages(file.get(), def->PagesPos, root));

  const int64_t before = FileLength();
  TdbeObject o;
  ASSERT_TRUE(o.CreateObject(engine_.get(), u"T"));
  o.SetText(u"A", u"lost?");
  TakeDbeLimit();
  EXPECT_TRUE(o.Update().empty());
  // A limit the client reached, for the request to answer: no failed write.
  EXPECT_EQ(LastDbeError(), kErrTableFull);
  EXPECT_EQ(TakeDbeLimit(), kErrTableFull);
  EXPECT_EQ(FileLength(), before);  // neither record nor trailer
  EXPECT_FALSE(HasFreePageItem(file.get(), engine_->TableDefs, engine_->TableDefs.GetIndex(u"T")));
}

TEST_F(RecordTest, LifeCycle) {
  TdbeObject unknown;
  EXPECT_FALSE(unknown.CreateObject(engine_.get(), u"Nowhere"));
  EXPECT_EQ(LastDbeError(), kErrNoTypeTable);
  EXPECT_TRUE(unknown.Update().empty());
  EXPECT_EQ(LastDbeError(), kErrNotInEditMode);

  const String id = AddObject(*engine_, u"T", {{u"A", u"one"}, {u"B", u"two"}});
  auto loaded = Load(*engine_, id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Mode, 3);
  EXPECT_TRUE(loaded->Update().empty());  // not in edit
  EXPECT_EQ(LastDbeError(), kErrNotInEditMode);
  ASSERT_TRUE(loaded->Edit());
  EXPECT_TRUE(loaded->LockedOnDAS);
  EXPECT_TRUE(loaded->Abort());
  EXPECT_EQ(loaded->Mode, 3);

  // Clone: a new object with a new id and the same values.
  auto source = Load(*engine_, id);
  ASSERT_TRUE(source->Clone());
  source->SetText(u"B", u"changed");
  const String cloneId = source->Update();
  ASSERT_FALSE(cloneId.empty());
  EXPECT_NE(cloneId, id);
  EXPECT_EQ(Load(*engine_, cloneId)->GetText(u"A", u""), u"one");
  EXPECT_EQ(Load(*engine_, id)->GetText(u"B", u""), u"two");

  // UpdateTemp: the image in memory only, a fresh id, nothing written.
  const int64_t before = FileLength();
  auto temp = Load(*engine_, id);
  ASSERT_TRUE(temp->Edit());
  temp->SetText(u"A", u"temp");
  const String tempId = temp->UpdateTemp();
  EXPECT_FALSE(tempId.empty());
  EXPECT_NE(tempId, id);
  EXPECT_EQ(temp->GetText(u"A", u""), u"temp");
  EXPECT_EQ(temp->GetText(u"B", u""), u"two");
  EXPECT_EQ(FileLength(), before);

  // Delete: the slot stays taken, the object is gone for lookups.
  auto doomed = Load(*engine_, id);
  ASSERT_TRUE(doomed->Delete());
  EXPECT_EQ(Load(*engine_, id), nullptr);
  TdbeObject unstored;
  ASSERT_TRUE(unstored.CreateObject(engine_.get(), u"T"));
  EXPECT_FALSE(unstored.Delete());
  EXPECT_EQ(LastDbeError(), kErrDeleteFailed);

  // An id longer than the slot field is refused rather than stored cut.
  TdbeObject longId;
  ASSERT_TRUE(longId.CreateObject(engine_.get(), u"T"));
  longId.SetObjectID(String(57, u'x'));
  EXPECT_TRUE(longId.Update().empty());
}

TEST_F(RecordTest, CloneIntoAnotherDatabaseKeepsTheIdAndMatchingFields) {
  const String id = AddObject(*engine_, u"T", {{u"A", u"one"}, {u"B", u"two"}});
  const String other = Path("other.nebix");
  ASSERT_EQ(CreateDatabase(other), 0);
  std::unique_ptr<TDatabaseEngine> target;
  ASSERT_TRUE(OpenDatabase(other, target));
  AddTable(*target, u"T", {u"B", u"C"});
  auto source = Load(*engine_, id);
  EXPECT_EQ(source->Clone(target.get(), true), id);
  auto copy = Load(*target, id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetText(u"B", u""), u"two");
  EXPECT_EQ(copy->GetText(u"C", u"none"), u"none");
  target->CloseDB();

  std::unique_ptr<TDatabaseEngine> bare;
  ASSERT_EQ(CreateDatabase(Path("bare.nebix")), 0);
  ASSERT_TRUE(OpenDatabase(Path("bare.nebix"), bare));
  EXPECT_TRUE(source->Clone(bare.get(), true).empty());  // no table T there
  bare->CloseDB();
}

TEST_F(RecordTest, ParentAndChildListsTravelInTheirFields) {
  AddTable(*engine_, u"Node", {u"Name", u"[sys_Parent]", u"[sys_Child]"});
  engine_->CloseDB();
  ASSERT_TRUE(engine_->OpenDB(db_));
  TdbeObject o;
  ASSERT_TRUE(o.CreateObject(engine_.get(), u"Node"));
  o.Parent = {u"p1"};
  o.Child = {u"c1", u"c2"};
  const String id = o.Update();
  auto back = Load(*engine_, id);
  EXPECT_EQ(back->Parents(), (TStringList{u"p1"}));
  EXPECT_EQ(back->Childs(), (TStringList{u"c1", u"c2"}));
  EXPECT_EQ(back->GetText(u"[sys_Child]", u""), u"c1\r\nc2");
}

TEST_F(RecordTest, CloneIntoAnotherDatabaseCarriesTheRelations) {
  AddTable(*engine_, u"Node", {u"Name", u"[sys_Parent]", u"[sys_Child]"});
  engine_->CloseDB();
  ASSERT_TRUE(engine_->OpenDB(db_));
  TdbeObject o;
  ASSERT_TRUE(o.CreateObject(engine_.get(), u"Node"));
  o.SetText(u"Name", u"n");
  o.Parent = {u"p1"};
  o.Child = {u"c1", u"c2"};
  const String id = o.Update();

  const String other = Path("other.nebix");
  ASSERT_EQ(CreateDatabase(other), 0);
  std::unique_ptr<TDatabaseEngine> target;
  ASSERT_TRUE(OpenDatabase(other, target));
  AddTable(*target, u"Node", {u"Name", u"[sys_Parent]", u"[sys_Child]"});
  target->CloseDB();
  ASSERT_TRUE(target->OpenDB(other));
  auto source = Load(*engine_, id);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->Clone(target.get(), true), id);
  auto copy = Load(*target, id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetText(u"Name", u""), u"n");
  EXPECT_EQ(copy->Parents(), (TStringList{u"p1"}));
  EXPECT_EQ(copy->Childs(), (TStringList{u"c1", u"c2"}));
  target->CloseDB();
}

// The scrambling as the file format states it, one byte at a time.
void ReferenceScramble(std::vector<uint8_t>& l_Data, const String& l_Key, int64_t l_Start) {
  int64_t j = l_Start;
  for (size_t p = 8; p < l_Data.size(); ++p) {
    l_Data[p] ^= static_cast<uint8_t>(l_Key[static_cast<size_t>(j - 1)] & 0xFF);
    if (++j > 80) j = 1;
  }
}

TEST(NativeScramble, EveryKeyStartAndLengthMatchesTheFormat) {
  const String& key = RecordKey();
  ASSERT_EQ(key.size(), 110u);
  for (int64_t start = 1; start <= 108; ++start) {
    for (size_t length : {16u, 17u, 87u, 88u, 89u, 95u, 96u, 97u, 168u, 169u, 1000u}) {
      std::vector<uint8_t> data(length);
      for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
      data[0] = static_cast<uint8_t>(start);
      std::vector<uint8_t> expected = data;
      ReferenceScramble(expected, key, start);
      ASSERT_TRUE(detail::UnscrambleRecord(data.data(), static_cast<int64_t>(length), key));
      ASSERT_EQ(data, expected) << "start " << start << ", length " << length;
    }
  }
  std::vector<uint8_t> bad(32, 0);  // key start 0 names no key character
  EXPECT_FALSE(detail::UnscrambleRecord(bad.data(), 32, key));
}

// Fails the n-th write to the database file.
using FailingWrites = testutil::FaultEnv;

// Runs a workload failing at write 1, 2, 3, ...: every id handed back must load with its values
// after reopening, and a failed write never hands back an id.
TEST_F(NativeDbTest, EveryReturnedIdSurvivesAFailedWrite) {
  for (int64_t failAt = 1;; ++failAt) {
    ASSERT_EQ(CreateDatabase(db_), 0);
    FailingWrites env(StringToUtf8(db_));
    platform::Env* previous = platform::Env::SetDefaultForTesting(&env);
    std::vector<std::pair<String, String>> stored;
    bool rewriteFailed = false;
    int failures = 0;
    {
      TDatabaseEngine e;
      EXPECT_TRUE(e.OpenDB(db_));
      env.failAt = failAt;
      env.writes = 0;
      for (int i = 0; i < 60; ++i) {
        const String value = u"v" + IntToStrSafe(i);
        const String id = AddObject(e, u"[TAB_PAR]", {{u"VarName", value}});
        if (id.empty()) {
          ++failures;
        } else {
          stored.push_back({id, value});
        }
      }
      // Rewrite the first object in place.
      if (!stored.empty()) {
        auto o = Load(e, stored[0].first);
        if (o && o->Edit()) {
          o->SetText(u"VarName", u"w");
          rewriteFailed = o->Update().empty();
          if (!rewriteFailed) stored[0].second = u"w";
        }
      }
      e.CloseDB();
    }
    platform::Env::SetDefaultForTesting(previous);
    const bool reached = env.writes >= failAt;
    TDatabaseEngine check;
    ASSERT_TRUE(check.OpenDB(db_));
    for (size_t i = 0; i < stored.size(); ++i) {
      auto o = Load(check, stored[i].first);
      ASSERT_TRUE(o) << "write " << failAt;
      const String got = o->GetText(u"VarName", u"");
      // A rewrite in place that failed at its slot item may already hold the new value; either
      // value is whole, and the object is never lost.
      if (i == 0 && rewriteFailed) {
        EXPECT_TRUE(got == stored[i].second || got == u"w") << "write " << failAt;
      } else {
        EXPECT_EQ(got, stored[i].second) << "write " << failAt;
      }
    }
    check.CloseDB();
    if (!reached) break;  // the workload no longer reaches the failing write
    EXPECT_LE(failures, 1) << "write " << failAt;
  }
}

}  // namespace
}  // namespace nebix::native
