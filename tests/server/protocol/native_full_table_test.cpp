// A native table whose slots are all taken: the format gives a table 99,050 slots in its life, and a
// deleted object keeps its slot until "defragdatabase" rewrites the file. The test takes the free
// slots in the file as that many creates and deletes would leave them (each a copy of a deleted
// object's slot), with the database closed, rather than making them one by one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engines/native/lib_nebixdb.h"
#include "foundation/lib_string.h"
#include "platform/settings_store.h"
#include "server/protocol/objects_protocol_util.h"

namespace nebix::testing {
namespace {

namespace L = native::layout;

// Takes every free slot of the table with a copy of the deleted object's slot l_Deleted (another id
// each), allocating the slot pages the table does not have yet.
void TakeEveryFreeSlot(const std::string& l_File, const String& l_Table, const String& l_Deleted) {
  std::unique_ptr<native::TDatabaseEngine> engine;
  ASSERT_TRUE(native::OpenDatabase(Utf8ToString(l_File), engine));
  engine->CheckDBOpen();
  std::shared_ptr<platform::File> file = engine->FileHandle();
  const TdbeTableDef* def = engine->GetTableDef(l_Table);
  ASSERT_NE(def, nullptr);
  const int32_t table = engine->TableDefs.GetIndex(l_Table);
  native::TdbeTablePages pages;
  ASSERT_TRUE(native::ReadTablePages(file.get(), static_cast<int32_t>(def->PagesPos), pages));
  // The deleted object's slot, in the first page.
  native::TdbePageItem deleted;
  native::TdbePageItems items;
  ASSERT_TRUE(native::ReadPageItems(file.get(), engine->TableDefs, table, 1, pages[0].StartPos,
                                    pages[0].ItemCount, items));
  for (const native::TdbePageItem& item : items) {
    if (item.ObjectID == l_Deleted && item.Deleted != 0) deleted = item;
  }
  ASSERT_NE(deleted.StartPos, 0);
  int taken = 0;
  for (int page = 1; page <= L::kRootPageEntries; ++page) {
    native::TdbeTablePage& entry = pages[static_cast<size_t>(page - 1)];
    if (entry.StartPos == 0) {
      entry = native::AllocItemPage(file.get(), page);
      ASSERT_NE(entry.StartPos, 0);
      ASSERT_TRUE(native::WriteTablePages(file.get(), def->PagesPos, pages));
    }
    ASSERT_TRUE(native::ReadPageItems(file.get(), engine->TableDefs, table, page, entry.StartPos,
                                      entry.ItemCount, items));
    for (native::TdbePageItem& item : items) {
      if (item.StartPos != 0) continue;
      item = deleted;
      item.ObjectID = u"frei" + IntToStrSafe(++taken);
    }
    ASSERT_TRUE(native::WritePageItems(file.get(), entry.StartPos, entry.ItemCount, items));
  }
  ASSERT_TRUE(file->Sync());
  engine->CloseDB();
}

// A create in the full table answers -1006, alone and in a batch, and deleting gives no slot back;
// the database's other tables and its edits and deletes go on; the log says once which table of
// which database is full and what gives the slots back, and nothing of a failed disk.
// "defragdatabase" gives the deleted objects' slots back.
TEST(NativeFullTable, ACreateInAFullTableAnswersItsOwnValueAndTheRestGoesOn) {
  TServerHarness server;
  ASSERT_TRUE(server.Start());
  platform::SettingsStore::SetDefaultPath(server.RootFolder() + "/config/registry.conf");
  const String db = UniqueDbName("voll");
  auto client = OpenClient(server, db);
  ASSERT_EQ(client->AddTable(u"Note", {{u"Text", kVarTypeText}}), u"0");
  ASSERT_EQ(client->AddTable(u"Other", {{u"Text", kVarTypeText}}), u"0");
  ASSERT_EQ(client->Create(u"Note", {{u"text", u"weg"}}, u"weg"), u"weg");
  ASSERT_EQ(client->Create(u"Note", {{u"text", u"bleibt"}}, u"bleibt"), u"bleibt");
  ASSERT_EQ(client->Send(u"deleteobject", {{u"id", u"weg"}}).Value(), u"0");
  ASSERT_EQ(client->Send(u"closedatabase").Value(), u"0");
  TakeEveryFreeSlot(server.LocalDbFolder() + "/" + StringToUtf8(db), u"Note", u"weg");

  client = OpenClient(server, db, false);
  const String full = IntToStrSafe(kErrTableFull);
  auto create = [&](const String& l_Table) {
    return client->Update(u"CREATE", l_Table, String(), {{u"text", u"neu"}}).Value();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(create(u"Note"), full);
  auto in_note = client->UpdateDocument(u"CREATE", u"Note", String(), {{u"text", u"neu"}});
  auto in_other = client->UpdateDocument(u"CREATE", u"Other", String(), {{u"text", u"neu"}});
  EXPECT_EQ(server.PostBatch({in_other.get(), in_note.get()}).Value(), full);
  EXPECT_EQ(create(u"Other"), u"0");
  EXPECT_EQ(client->Update(u"EDIT", u"Note", u"bleibt", {{u"text", u"geändert"}}).Value(), u"0");
  EXPECT_EQ(client->Send(u"deleteobject", {{u"id", u"bleibt"}}).Value(), u"0");
  EXPECT_EQ(create(u"Note"), full);
  EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Other"}}).Result(u"objectcount"), u"2");
  EXPECT_EQ(client->Send(u"closedatabase").Value(), u"0");

  auto defrag = TServerHarness::Command(u"defragdatabase", {{u"filename", db}, {u"type", u"0"}});
  EXPECT_EQ(server.Post(*defrag).Value(), u"0");
  client = OpenClient(server, db, false);
  EXPECT_EQ(create(u"Note"), u"0");
  EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Note"}}).Result(u"objectcount"), u"1");
  EXPECT_EQ(client->Send(u"closedatabase").Value(), u"0");

  const std::string line = "Datenbank " + StringToUtf8(db) +
                           ": Tabelle Note ist voll (99.050 Plätze; gelöschte Objekte belegen ihren Platz "
                           "weiter): neue Objekte dieser Tabelle werden abgewiesen, bis \"defragdatabase\" "
                           "bei geschlossenen Verbindungen die Plätze gelöschter Objekte zurückgibt.";
  EXPECT_TRUE(server.WaitForLog(line)) << server.ProgramLog();
  EXPECT_EQ(server.LogCount("Tabelle Note ist voll"), 1u) << server.ProgramLog();
  EXPECT_EQ(server.LogCount("Schreiben"), 0u) << server.ProgramLog();
  EXPECT_EQ(server.LogCount("-1005"), 0u) << server.ProgramLog();
  platform::SettingsStore::SetDefaultPath(std::string());
}

}  // namespace
}  // namespace nebix::testing
