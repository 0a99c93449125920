// Tests of the front list: type lists with "|", the one shared item wrapper, copies that outlive
// the list (also before a prescan), giving up the current object, and the neutral answers of a
// list without an engine list.
#include "front_test_util.h"

namespace nebix::front {
namespace {

using testutil::Def;
using testutil::FrontTest;

// Three records across two tables, two Kunde rows and one Ort row, all with a Name field, so a
// bar-joined type list can be compared with a single-type list.
class ListTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    db_ = MakeNative();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->AddTableDef(Def(u"Ort", {u"Name"})));
    Add(*db_, u"Kunde", {{u"Name", u"Meier"}});
    Add(*db_, u"Kunde", {{u"Name", u"Schulz"}});
    Add(*db_, u"Ort", {{u"Name", u"Bonn"}});
  }
  // Calls MoveNext before the first read, so it relies on a freshly scanned list standing before
  // its first item; reading stops at the first failed move.
  static TStringList Walk(TdbeObjectList& l_List) {
    TStringList names;
    while (l_List.MoveNext()) names.push_back(l_List.ItemObject()->GetText(u"Name", u""));
    return names;
  }
};

TEST_F(ListTest, TypeListsWithBarsReachEveryTable) {
  TdbeObjectList both(db_.get(), u"Kunde|Ort", u"", u"Name", u"", u"", nullptr);
  both.ScanAll(0);
  EXPECT_EQ(both.Count(), 3);
  // Bonn comes first although it was added last: the rows of both tables form one sequence ordered
  // by Name, the third constructor argument.
  EXPECT_EQ(Walk(both), (TStringList{u"Bonn", u"Meier", u"Schulz"}));
  TdbeObjectList one(db_.get(), u"Ort", u"", u"", u"", u"", nullptr);
  one.ScanAll(0);
  EXPECT_EQ(Walk(one), TStringList{u"Bonn"});
}

TEST_F(ListTest, OneSharedWrapperFollowsTheCurrentObject) {
  std::unique_ptr<TdbeObjectList> list = db_->ObjectScan(u"Kunde", u"", u"Name", u"", nullptr);
  ASSERT_TRUE(list->MoveNext());
  TdbeObject* first = list->ItemObject();
  // The list hands out the same wrapper pointer each time, and a move reloads it in place, as the
  // later Schulz read through first shows.
  EXPECT_EQ(list->ItemObject(), first);
  // The shared wrapper does not own its children, while the copy taken below does.
  EXPECT_FALSE(first->DestroyChilds);
  EXPECT_EQ(first->GetText(u"Name", u""), u"Meier");
  EXPECT_EQ(first->dbe(), db_.get());
  std::unique_ptr<TdbeObject> copy = list->ItemObjectCopy();
  ASSERT_TRUE(list->MoveNext());
  EXPECT_EQ(list->ItemObject(), first);
  EXPECT_EQ(first->GetText(u"Name", u""), u"Schulz");
  EXPECT_FALSE(list->MoveNext());
  // The failed MoveNext left the position on Schulz, so one step back lands on Meier.
  EXPECT_TRUE(list->MovePrevious());
  EXPECT_EQ(list->ItemObject()->GetText(u"Name", u""), u"Meier");
  EXPECT_TRUE(list->MoveLast());
  EXPECT_TRUE(list->MoveFirst());
  EXPECT_GT(list->DataSize(), 0);
  list.reset();
  // The copy belongs to the caller and outlives the list.
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->DestroyChilds);
  EXPECT_EQ(copy->GetText(u"Name", u""), u"Meier");
}

TEST_F(ListTest, CopyBeforeAPrescanIsIndependent) {
  // Without a prescan the engine walks the file and would hand out its own current object.
  auto list = std::make_unique<TdbeObjectList>(db_.get(), u"Kunde", u"", u"", u"", u"", nullptr);
  // Before the first move there is no current item, so no copy is made.
  EXPECT_EQ(list->ItemObjectCopy(), nullptr);
  ASSERT_TRUE(list->MoveNext());
  std::unique_ptr<TdbeObject> copy = list->ItemObjectCopy();
  ASSERT_NE(copy, nullptr);
  const String name = copy->GetText(u"Name", u"");
  ASSERT_TRUE(list->MoveNext());
  // Neither the second move nor the list's destruction may change the copy's value or leave it
  // without an id.
  list.reset();
  EXPECT_EQ(copy->GetText(u"Name", u""), name);
  EXPECT_FALSE(copy->GetObjectID().empty());
}

TEST_F(ListTest, GivingUpTheCurrentObjectKeepsItReadable) {
  std::unique_ptr<TdbeObjectList> list = db_->ObjectScan(u"Kunde", u"", u"Name", u"", nullptr);
  ASSERT_TRUE(list->MoveNext());
  TdbeObject* item = list->ItemObject();
  // Giving up the current object succeeds, the pointer already handed out still reads Meier, and
  // the list moves on to a fresh current object.
  EXPECT_TRUE(list->ItemObjectFree());
  EXPECT_EQ(item->GetText(u"Name", u""), u"Meier");
  ASSERT_TRUE(list->MoveNext());
  EXPECT_EQ(list->ItemObject()->GetText(u"Name", u""), u"Schulz");
}

TEST(FrontListTest, WithoutAnEngineListEverythingIsNeutral) {
  TDatabaseEngine sql;
  sql.dbtype = kKindSql;
  // Both a missing database and a database of the sql kind leave the list without an engine list.
  for (TDatabaseEngine* database : {static_cast<TDatabaseEngine*>(nullptr), &sql}) {
    TdbeObjectList list(database, u"A|B", u"", u"", u"", u"", nullptr);
    EXPECT_FALSE(list.ScanAll(0));
    EXPECT_FALSE(list.MoveFirst() || list.MoveNext() || list.MovePrevious() || list.MoveLast());
    EXPECT_FALSE(list.AddObject(u"x"));
    EXPECT_EQ(list.Count(), 0);
    // DataSize answers -1 here, whereas a scanned list gives more than 0.
    EXPECT_EQ(list.DataSize(), -1);
    EXPECT_EQ(list.ItemObject(), nullptr);
    EXPECT_EQ(list.ItemObjectCopy(), nullptr);
    // ItemObjectFree reports success even with nothing to give up.
    EXPECT_TRUE(list.ItemObjectFree());
  }
}

}  // namespace
}  // namespace nebix::front
