// Tests of the native object lists: which tables a type list names, live items only, filters
// through the shared evaluator (a filter that does not parse matches nothing, one that does not
// reduce on an object fails the scan), sort orders and their ties, maxima across slot pages, id
// lists, the cursor moves, the walk without prescan, data sizes and added objects.
#include <memory>
#include <set>

#include "foundation/lib_string.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;

using testutil::Def;

class ScanTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
    ASSERT_TRUE(engine_->AddTableDef(Def(u"A", {u"Name", u"Num"})));
    ASSERT_TRUE(engine_->AddTableDef(Def(u"B", {u"Name"})));
  }
  String Add(const String& l_Type, const String& l_Name, int32_t l_Num) {
    TdbeObject o;
    EXPECT_TRUE(o.CreateObject(engine_.get(), l_Type));
    o.SetText(u"Name", l_Name);
    o.SetInt(u"Num", l_Num);
    return o.Update();
  }
  std::unique_ptr<TdbeObjectList> Scan(const String& l_Types, const String& l_Where, const String& l_Order,
                                       const String& l_Ids = String(), int32_t l_Max = 0) {
    auto list = std::make_unique<TdbeObjectList>(engine_.get(), l_Types, l_Where, l_Order, l_Ids);
    list->ScanAll(l_Max);
    return list;
  }
  // The ids of the list in cursor order.
  static std::vector<String> Ids(TdbeObjectList& l_List) {
    std::vector<String> ids;
    for (bool more = l_List.InfoMoveFirst(); more; more = l_List.InfoMoveNext())
      ids.push_back(l_List.Item.ObjectID);
    return ids;
  }
};

TEST_F(ScanTest, TypeListsNameTablesAndOnlyLiveObjectsAppear) {
  const String a1 = Add(u"A", u"x", 1), a2 = Add(u"A", u"y", 2), a3 = Add(u"A", u"z", 3);
  const String b1 = Add(u"B", u"x", 0), b2 = Add(u"B", u"y", 0);
  ASSERT_TRUE(engine_->ObjectDelete(a2));

  struct Case {
    const char16_t* types;
    std::set<String> ids;
  } cases[] = {
      {u"A", {a1, a3}}, {u"a", {a1, a3}}, {u"A/B", {a1, a3, b1, b2}}, {u" b ", {b1, b2}}, {u"C", {}},
  };
  for (const Case& c : cases) {
    auto list = Scan(c.types, u"", u"");
    const std::vector<String> ids = Ids(*list);
    EXPECT_EQ(std::set<String>(ids.begin(), ids.end()), c.ids) << StringToUtf8(c.types);
    EXPECT_EQ(list->Count(), static_cast<int32_t>(c.ids.size()));
  }

  // An empty list scans every table, the system tables included: 4 objects, 2 table rows and
  // 3 field rows.
  auto all = Scan(u"", u"", u"");
  EXPECT_EQ(all->Count(), 9);
  std::set<String> types;
  for (bool more = all->InfoMoveFirst(); more; more = all->InfoMoveNext()) types.insert(all->Item.RecordType);
  EXPECT_EQ(types, (std::set<String>{u"A", u"B", u"[TAB_DEFS]", u"[TAB_FLDS]"}));

  TdbeObjectList fresh(engine_.get(), u"A", u"", u"", u"");
  EXPECT_EQ(fresh.Count(), -1);
  auto empty = Scan(u"C", u"", u"");
  EXPECT_FALSE(empty->MoveFirst());
}

TEST_F(ScanTest, FiltersGoThroughTheSharedEvaluator) {
  const String berlin = Add(u"A", u"Berlin", 5), bonn = Add(u"A", u"Bonn", 7), koeln = Add(u"A", u"Köln", 5);
  struct Case {
    const char16_t* where;
    std::set<String> ids;
  } cases[] = {
      {u"[Name] LIKE \"B*\"", {berlin, bonn}},
      {u"[Num] = 5", {berlin, koeln}},
      {u"[Num] > 5 OR [Name] = \"KÖLN\"", {bonn, koeln}},
      {u"CONCAT([Name],\"!\") = \"Bonn!\"", {bonn}},
      {u"   ", {berlin, bonn, koeln}},
      // A filter that does not parse selects nothing, never everything.
      {u"[Name] = \"Berlin", {}},
  };
  for (const Case& c : cases) {
    auto list = Scan(u"A", c.where, u"");
    const std::vector<String> ids = Ids(*list);
    EXPECT_EQ(std::set<String>(ids.begin(), ids.end()), c.ids) << StringToUtf8(c.where);
  }
}

// A clause that does not reduce on one object leaves the scan without a true answer: the prescan
// takes nothing and says why, a delete over it deletes nothing, and a walk ends at that object.
TEST_F(ScanTest, ClauseThatDoesNotReduceOnAnObjectFailsTheWholeScan) {
  const String five = Add(u"A", u"x", 5);
  Add(u"A", u"y", 0);
  Add(u"A", u"z", 2);
  for (const char16_t* where : {u"10 / [Num] > 1", u"[Num] > -5", u"[Num] > 0 - 5"}) {
    SCOPED_TRACE(StringToUtf8(where));
    auto list = Scan(u"A", where, u"");
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(list->WhereError(), kErrWhereNotReducible);
    EXPECT_EQ(engine_->ObjectCount(u"A", where), kErrWhereNotReducible);
    EXPECT_FALSE(engine_->ObjectsDelete(u"A", where));
    EXPECT_EQ(engine_->ObjectCount(u"A", u""), 3);
  }
  TdbeObjectList walk(engine_.get(), u"A", u"10 / [Num] > 1", u"", u"");
  ASSERT_TRUE(walk.MoveNext());
  EXPECT_EQ(walk.ItemObject->GetObjectID(), five);
  EXPECT_EQ(walk.WhereError(), 0);
  EXPECT_FALSE(walk.MoveNext());
  EXPECT_EQ(walk.WhereError(), kErrWhereNotReducible);
  EXPECT_FALSE(walk.MoveNext());  // the object after it is not taken either
  // Written so that it reduces, the clause takes every object.
  auto fine = Scan(u"A", u"[Num] > (0 - 5)", u"");
  EXPECT_EQ(fine->Count(), 3);
  EXPECT_EQ(fine->WhereError(), 0);
}

TEST_F(ScanTest, OrdersSortAscendingOrDescendingWithTiesByIndexText) {
  const String n3 = Add(u"A", u"b", 3), n1 = Add(u"A", u"A", 1), n2 = Add(u"A", u"c", 2);
  struct Case {
    const char16_t* order;
    std::vector<String> ids;
  } cases[] = {
      {u"Num:I", {n1, n2, n3}},         {u"Num:I desc", {n3, n2, n1}}, {u"Num:I DeScEnDiNg", {n3, n2, n1}},
      {u"Num:I upwards", {n1, n2, n3}}, {u"Name", {n1, n3, n2}},       {u"Name DESC", {n2, n3, n1}},
  };
  for (const Case& c : cases) {
    auto list = Scan(u"A", u"", c.order);
    EXPECT_EQ(Ids(*list), c.ids) << StringToUtf8(c.order);
  }

  // Eleven equal keys: the lines end in the item index, so ascending puts 10 before 2.
  std::vector<String> same;
  for (int i = 0; i < 11; ++i) same.push_back(Add(u"B", u"same", 0));
  std::vector<String> ascending;
  for (int index : {0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9}) ascending.push_back(same[static_cast<size_t>(index)]);
  EXPECT_EQ(Ids(*Scan(u"B", u"", u"Name")), ascending);
  std::vector<String> descending(ascending.rbegin(), ascending.rend());
  EXPECT_EQ(Ids(*Scan(u"B", u"", u"Name desc")), descending);
}

// A key is compared as its whole sort line "key TAB index": a character below TAB right after a
// key that is another key's start puts the longer key first.
TEST_F(ScanTest, KeysWithCharactersBelowTabSortAsTheirLines) {
  const String plain = Add(u"B", u"a", 0), low = Add(u"B", u"a \x01x", 0), high = Add(u"B", u"a b", 0);
  EXPECT_EQ(Ids(*Scan(u"B", u"", u"Name")), (std::vector<String>{low, plain, high}));
  EXPECT_EQ(Ids(*Scan(u"B", u"", u"Name desc")), (std::vector<String>{high, plain, low}));
}

// A sorted list keeps the records its prescan read; a record rewritten in place afterwards is
// read again, and the walk loads every object whole.
TEST_F(ScanTest, SortedWalkLoadsWholeObjectsAndSeesRecordsRewrittenInPlace) {
  std::vector<String> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(Add(u"A", u"n" + IntToStrSafe(i), 1000 - i));
  auto list = Scan(u"A", u"", u"Num:I");
  ASSERT_EQ(list->Count(), 120);

  TdbeObject* raw = nullptr;
  ASSERT_TRUE(engine_->GetObject(ids[5], raw));
  std::unique_ptr<TdbeObject> edited(raw);
  ASSERT_TRUE(edited->Edit());
  edited->SetText(u"Name", u"m5");  // no longer than before: rewritten in place
  ASSERT_EQ(edited->Update(), ids[5]);

  int position = 0;
  for (bool more = list->MoveFirst(); more; more = list->MoveNext(), ++position) {
    const int i = 119 - position;
    ASSERT_EQ(list->ItemObject->GetObjectID(), ids[static_cast<size_t>(i)]);
    EXPECT_EQ(list->ItemObject->GetInt(u"Num", 0), 1000 - i);
    EXPECT_EQ(list->ItemObject->GetText(u"Name", u""), i == 5 ? u"m5" : u"n" + IntToStrSafe(i));
  }
  EXPECT_EQ(position, 120);
  // Backwards over the same list, and a copy of the current object.
  ASSERT_TRUE(list->MoveLast());
  EXPECT_EQ(list->ItemObject->GetText(u"Name", u""), u"n0");
  ASSERT_TRUE(list->MovePrevious());
  std::unique_ptr<TdbeObject> copy(list->ItemObjectCopy());
  EXPECT_EQ(copy->GetText(u"Name", u""), u"n1");
}

// A filtered list keeps the records its prescan read as well: the walk gives whole objects, and a
// record rewritten in place after the scan is read again.
TEST_F(ScanTest, FilteredWalkLoadsWholeObjectsAndSeesRecordsRewrittenInPlace) {
  std::vector<String> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(Add(u"A", u"n" + IntToStrSafe(i), i));
  auto list = Scan(u"A", u"[Num] >= 100 OR [Name] LIKE \"N?\"", u"");
  ASSERT_EQ(list->Count(), 30);

  TdbeObject* raw = nullptr;
  ASSERT_TRUE(engine_->GetObject(ids[105], raw));
  std::unique_ptr<TdbeObject> edited(raw);
  ASSERT_TRUE(edited->Edit());
  edited->SetText(u"Name", u"m5");
  ASSERT_EQ(edited->Update(), ids[105]);

  std::vector<int> seen;
  for (bool more = list->MoveFirst(); more; more = list->MoveNext()) {
    const int i = list->ItemObject->GetInt(u"Num", -1);
    seen.push_back(i);
    EXPECT_EQ(list->ItemObject->GetObjectID(), ids[static_cast<size_t>(i)]);
    EXPECT_EQ(list->ItemObject->GetText(u"Name", u""), i == 105 ? u"m5" : u"n" + IntToStrSafe(i));
  }
  std::vector<int> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(i);
  for (int i = 100; i < 120; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);
}

TEST_F(ScanTest, MaximumEndsTheWalkAtTheFirstMatchesInSlotOrder) {
  std::vector<String> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(Add(u"A", i == 10 || i == 55 ? u"hit" : u"miss", i));
  // Objects 10 and 55 lie on slot pages 1 and 2.
  EXPECT_EQ(Ids(*Scan(u"A", u"[Name] = \"hit\"", u"", u"", 1)), (std::vector<String>{ids[10]}));
  EXPECT_EQ(Ids(*Scan(u"A", u"[Name] = \"hit\"", u"", u"", 0)), (std::vector<String>{ids[10], ids[55]}));
  EXPECT_EQ(Ids(*Scan(u"A", u"", u"", u"", 1)), (std::vector<String>{ids[0]}));
  EXPECT_EQ(Scan(u"A", u"", u"")->Count(), 60);
}

TEST_F(ScanTest, IdListsRestrictTheScan) {
  const String a1 = Add(u"A", u"x", 1), a2 = Add(u"A", u"y", 2);
  const String b1 = Add(u"B", u"x", 0);
  Add(u"B", u"y", 0);

  auto typed = Scan(u"", u"", u"", a2 + u"@A|" + b1 + u"@b");
  EXPECT_EQ(typed->Types, u"/A/B/");
  const std::vector<String> typedIds = Ids(*typed);
  EXPECT_EQ(std::set<String>(typedIds.begin(), typedIds.end()), (std::set<String>{a2, b1}));

  // Bare ids search every table; duplicates count once.
  const std::vector<String> bare = Ids(*Scan(u"", u"", u"", a1 + u"|" + b1 + u"|" + a1));
  EXPECT_EQ(std::set<String>(bare.begin(), bare.end()), (std::set<String>{a1, b1}));
  EXPECT_EQ(bare.size(), 2u);
  EXPECT_EQ(Scan(u"A", u"", u"", b1)->Count(), 0);

  // Empty lines are ids too: a list of them restricts to nothing; a final "|" adds no line.
  const struct {
    String Ids;
    int32_t Count;
  } lines[] = {{u"|", 0}, {u"||", 0}, {a1 + u"|", 1}, {u"|" + a1, 1}, {a1 + u"||" + b1, 2}};
  for (const auto& c : lines) EXPECT_EQ(Scan(u"", u"", u"", c.Ids)->Count(), c.Count) << StringToUtf8(c.Ids);
}

TEST_F(ScanTest, CursorMovesLoadAndKeepTheirPlace) {
  const String n3 = Add(u"A", u"c", 3), n1 = Add(u"A", u"a", 1), n2 = Add(u"A", u"b", 2);
  auto list = Scan(u"A", u"", u"Num:I");
  ASSERT_TRUE(list->MoveFirst());
  EXPECT_EQ(list->ItemObject->GetObjectID(), n1);
  ASSERT_TRUE(list->MoveNext());
  ASSERT_TRUE(list->MoveNext());
  EXPECT_EQ(list->ItemObject->GetText(u"Name", u""), u"c");
  EXPECT_FALSE(list->MoveNext());
  EXPECT_EQ(list->ActiveItem, 3);
  ASSERT_TRUE(list->MovePrevious());
  ASSERT_TRUE(list->MovePrevious());
  EXPECT_FALSE(list->MovePrevious());
  EXPECT_EQ(list->ActiveItem, 1);
  EXPECT_EQ(list->ItemObject->GetObjectID(), n1);
  ASSERT_TRUE(list->MoveLast());
  EXPECT_EQ(list->ItemObject->GetObjectID(), n3);

  // The Info moves set the item only.
  ASSERT_TRUE(list->InfoMoveFirst());
  EXPECT_EQ(list->Item.ObjectID, n1);
  EXPECT_EQ(list->ItemObject->GetObjectID(), n3);
  std::unique_ptr<TdbeObject> copy(list->ItemObjectCopy());
  EXPECT_NE(copy.get(), list->ItemObject.get());
  EXPECT_EQ(copy->GetText(u"Name", u""), u"a");
  (void)n2;
}

TEST_F(ScanTest, WithoutPrescanMoveNextWalksTheFile) {
  std::vector<String> hits;
  for (int i = 0; i < 60; ++i) {
    const String id = Add(u"A", i % 20 == 0 ? u"hit" : u"miss", i);
    if (i % 20 == 0) hits.push_back(id);
  }
  Add(u"B", u"miss", 0);
  hits.push_back(Add(u"B", u"hit", 0));
  ASSERT_TRUE(engine_->ObjectDelete(hits[1]));
  hits.erase(hits.begin() + 1);

  TdbeObjectList list(engine_.get(), u"A/B", u"[Name] = \"hit\"", u"", u"");
  std::vector<String> walked;
  while (list.MoveNext()) walked.push_back(list.ItemObject->GetObjectID());
  EXPECT_EQ(walked, hits);
  EXPECT_EQ(list.Count(), -1);
  EXPECT_FALSE(list.MoveNext());
  EXPECT_EQ(list.ItemObjectCopy(), list.ItemObject.get());
}

TEST_F(ScanTest, DataSizeAndAddedObjects) {
  const String a1 = Add(u"A", u"x", 1), b1 = Add(u"B", u"y", 0);
  auto list = Scan(u"A", u"", u"");
  TdbePageItem item;
  ASSERT_TRUE(FindPageItem(engine_->FileHandle().get(), engine_->TableDefs, a1, item));
  EXPECT_EQ(list->DataSize(), item.Laenge);
  EXPECT_FALSE(list->AddObject(b1 + u"@B"));
  EXPECT_FALSE(list->AddObject(u"unknown"));
  EXPECT_EQ(Ids(*list), (std::vector<String>{a1, b1}));
}

}  // namespace
}  // namespace nebix::native
