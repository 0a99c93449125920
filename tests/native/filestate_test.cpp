// Tests of what a native engine remembers of its file between calls: the file size kept by its
// own writes, the read cache window and the free-slot hints. Another engine object on the same
// file stands in for another process (each engine object remembers on its own); whatever it
// writes must be seen by the next scan, lookup or write of the first, and nothing either writes
// may land on what the other wrote. Slots must be taken in the order the file format gives, also
// when slots were taken behind the engine's back or given back by an undo.
#include <atomic>
#include <filesystem>
#include <thread>

#include "foundation/lib_string.h"
#include "native_fault_env.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;
namespace L = layout;

class FileStateTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
    AddTable(*engine_, u"T", {u"A", u"B"});
  }
  TdbePageItem Item(TDatabaseEngine& e, const String& id) {
    TdbePageItem item;
    EXPECT_TRUE(FindPageItem(e.FileHandle().get(), e.TableDefs, id, item)) << StringToUtf8(id);
    return item;
  }
  // The ids a filtered scan of T finds, in slot order.
  static std::vector<String> Scan(TDatabaseEngine& e, const String& l_Where) {
    std::unique_ptr<TdbeObjectList> list(e.ObjectScan(u"T", l_Where, true));
    std::vector<String> ids;
    while (list->MoveNext()) ids.push_back(list->ItemObject->GetObjectID());
    return ids;
  }
  // Slot number within the table's slot pages: page 1 holds slots 0..49, page 2 from 50 on.
  int64_t SlotNumber(TDatabaseEngine& e, const String& id) {
    const TdbePageItem item = Item(e, id);
    TdbeTablePages root;
    EXPECT_TRUE(
        ReadTablePages(e.FileHandle().get(), static_cast<int32_t>(e.GetTableDef(u"T")->PagesPos), root));
    const int64_t inPage =
        (item.FilePos - root[static_cast<size_t>(item.PageIndex - 1)].StartPos) / L::kSlotItemSize;
    return (item.PageIndex == 1 ? 0 : L::kFirstPageSlots + (item.PageIndex - 2) * L::kOtherPageSlots) +
           inPage;
  }
};

TEST_F(FileStateTest, WritesOfAnotherEngineAreSeenAndNeverOverwritten) {
  // Neighbouring records, so that a scan reads them through the cache window.
  std::vector<String> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(AddObject(*engine_, u"T", {{u"A", u"old"}, {u"B", IntToStrSafe(i)}}));
  EXPECT_EQ(Scan(*engine_, u"[A] = \"old\"").size(), 6u);

  TDatabaseEngine other;
  ASSERT_TRUE(other.OpenDB(db_));
  // Rewritten in place by the other engine: our window still holds the old bytes.
  SetA(other, ids[3], u"new");
  EXPECT_EQ(Scan(*engine_, u"[A] = \"new\""), (std::vector<String>{ids[3]}));
  EXPECT_EQ(Scan(*engine_, u"[A] = \"old\"").size(), 5u);

  // Objects the other engine adds: our next write goes behind them and into a slot of its own.
  const String theirs = AddObject(other, u"T", {{u"A", u"theirs"}});
  const String ours = AddObject(*engine_, u"T", {{u"A", u"ours"}});
  const String theirs2 = AddObject(other, u"T", {{u"A", u"theirs2"}});
  EXPECT_EQ(Scan(*engine_, u"").size(), 9u);
  for (TDatabaseEngine* e : {engine_.get(), &other}) {
    for (const auto& [id, value] : {std::pair{theirs, u"theirs"}, {ours, u"ours"}, {theirs2, u"theirs2"}}) {
      TdbeObject* raw = nullptr;
      ASSERT_TRUE(e->GetObject(id, raw));
      std::unique_ptr<TdbeObject> o(raw);
      EXPECT_EQ(o->GetText(u"A", u""), value);
    }
  }
  EXPECT_EQ(SlotNumber(*engine_, theirs), 6);
  EXPECT_EQ(SlotNumber(*engine_, ours), 7);
  EXPECT_EQ(SlotNumber(*engine_, theirs2), 8);

  // A record appended since our last look loads from a slot item read straight from the file.
  const String late = AddObject(other, u"T", {{u"A", u"late"}});
  TdbeObject o;
  ASSERT_TRUE(o.GetObject(engine_.get(), Item(*engine_, late)));
  EXPECT_EQ(o.GetText(u"A", u""), u"late");
  other.CloseDB();
}

// Appends land in zero room written ahead of them, so that most of them leave the file's length
// alone (a sync then need not write it). The room is no content: another engine's writes go past
// it and are never cut off, and a close gives back only a room that is still the file's end.
TEST_F(FileStateTest, RoomAheadOfAppendsIsZeroAndOnlyTheLastWritersRoomGoesBackAtClose) {
  const auto raw = [&] { return static_cast<int64_t>(std::filesystem::file_size(StringToUtf8(db_))); };
  AddObject(*engine_, u"T", {{u"A", u"first"}});
  const int64_t length = raw();
  ASSERT_GT(length, ContentEnd());
  std::vector<String> ours;
  for (int i = 0; i < 20; ++i) ours.push_back(AddObject(*engine_, u"T", {{u"A", u"ours"}}));
  EXPECT_EQ(raw(), length) << "appends inside the room lengthen the file";
  EXPECT_EQ(Bytes().size(), static_cast<size_t>(ContentEnd()));  // and the room is zero

  TDatabaseEngine other;
  ASSERT_TRUE(other.OpenDB(db_));
  const String theirs = AddObject(other, u"T", {{u"A", u"theirs"}});
  EXPECT_GE(Item(*engine_, theirs).StartPos, length) << "written into our room";
  ours.push_back(AddObject(*engine_, u"T", {{u"A", u"ours"}}));
  const String theirs2 = AddObject(other, u"T", {{u"A", u"theirs"}});
  // Our room is no longer the file's end: closing must not cut it.
  const int64_t before = raw();
  engine_->CloseDB();
  EXPECT_EQ(raw(), before);
  other.CloseDB();
  EXPECT_LT(raw(), before) << "the last writer's room stays after its close";

  ASSERT_TRUE(engine_->OpenDB(db_));
  EXPECT_EQ(raw(), ContentEnd());
  EXPECT_EQ(Scan(*engine_, u"[A] = \"ours\"").size(), ours.size());
  EXPECT_EQ(Scan(*engine_, u"[A] = \"theirs\""), (std::vector<String>{theirs, theirs2}));
  EXPECT_EQ(Scan(*engine_, u"").size(), ours.size() + 3);
}

// Without room (a full disk) appends go on as they did before there was any.
TEST_F(FileStateTest, AppendsGoOnWhenNoRoomCanBeWritten) {
  engine_->CloseDB();
  testutil::FaultEnv env(StringToUtf8(db_));
  env.failRoom = true;
  {
    testutil::ScopedFaultEnv scoped(&env);
    ASSERT_TRUE(engine_->OpenDB(db_));
    std::vector<String> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(AddObject(*engine_, u"T", {{u"A", IntToStrSafe(i)}}));
    for (const String& id : ids) EXPECT_FALSE(id.empty());
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(StringToUtf8(db_))), ContentEnd());
    engine_->CloseDB();
  }
  ASSERT_TRUE(engine_->OpenDB(db_));
  EXPECT_EQ(Scan(*engine_, u"").size(), 5u);
}

TEST_F(FileStateTest, SlotsAreTakenInFormatOrder) {
  // Slots taken behind the engine's back (the layout routine itself) are passed over.
  std::vector<String> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(AddObject(*engine_, u"T", {{u"A", u"x"}}));
  TdbePageItem manual = Item(*engine_, ids[0]);
  manual.ObjectID = u"manual";
  ASSERT_TRUE(AddPageItem(engine_->FileHandle().get(), engine_->TableDefs, manual));
  const String next = AddObject(*engine_, u"T", {{u"A", u"y"}});
  EXPECT_EQ(SlotNumber(*engine_, u"manual"), 3);
  EXPECT_EQ(SlotNumber(*engine_, next), 4);

  // Slots given back by an undo are taken again.
  ASSERT_TRUE(engine_->TransBegin());
  AddObject(*engine_, u"T", {{u"A", u"undone"}});
  AddObject(*engine_, u"T", {{u"A", u"undone"}});
  ASSERT_TRUE(engine_->TransEnd(false));
  const String after = AddObject(*engine_, u"T", {{u"A", u"z"}});
  EXPECT_EQ(SlotNumber(*engine_, after), 5);

  // Page 1 fills up, then page 2 is allocated and filled from its first slot.
  std::vector<String> more;
  for (int i = 6; i < 53; ++i) more.push_back(AddObject(*engine_, u"T", {{u"A", IntToStrSafe(i)}}));
  for (size_t i = 0; i < more.size(); ++i)
    EXPECT_EQ(SlotNumber(*engine_, more[i]), static_cast<int64_t>(6 + i));
  EXPECT_EQ(Item(*engine_, more.back()).PageIndex, 2);
  EXPECT_EQ(Scan(*engine_, u"").size(), 53u);  // "manual" shares its record with ids[0]
}

TEST_F(FileStateTest, SeveralThreadsReadOneEngine) {
  std::vector<String> ids;
  for (int i = 0; i < 300; ++i)
    ids.push_back(
        AddObject(*engine_, u"T", {{u"A", i % 3 == 0 ? u"three" : u"other"}, {u"B", IntToStrSafe(i)}}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (Scan(*engine_, u"[A] = \"three\"").size() != 100u) ++wrong;
        // Lookups in an order of their own, so that the threads' reads interleave.
        for (size_t k = 0; k < ids.size(); k += 7) {
          const size_t i = (k * (t + 3) + static_cast<size_t>(round)) % ids.size();
          TdbeObject* raw = nullptr;
          if (!engine_->GetObject(ids[i], raw)) {
            ++wrong;
            continue;
          }
          std::unique_ptr<TdbeObject> o(raw);
          if (o->GetText(u"B", u"") != IntToStrSafe(static_cast<int>(i))) ++wrong;
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nebix::native
