// Black-box tests of the cloud protocol on SQLite databases (".nebixdbx"): every command of the
// protocol against the running server, the file read back with the sqlite3 command-line tool
// (tables, columns, defaults, stored values, UTC date-times), transactions with their levels and
// their owner, two clients writing one database at once, "sqlcommand" kept to its own file and
// away from the connection's settings, and statements that never end cut short by the time bound
// and by the program's orderly end.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

class SqliteProtocol : public nebix::testing::TSharedServerTest<SqliteProtocol> {
 protected:
  void SetUp() override {
    name_ = UniqueDbName("lite", ".nebixdbx");
    client_ = OpenClient(*server_, name_);
    ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar},
                                            {u"Ort", kVarTypeVarchar},
                                            {u"Nr", kVarTypeInteger},
                                            {u"Preis", kVarTypeFloat},
                                            {u"Tag", kVarTypeDate},
                                            {u"Stempel", kVarTypeDateTime},
                                            {u"Aktiv", kVarTypeBoolean}}),
              u"0");
  }

  std::string File() const { return server_->LocalDbFolder() + "/" + StringToUtf8(name_); }

  std::string Sqlite3(const std::string& l_Sql) const { return Sqlite3On(File(), l_Sql); }

  std::vector<std::pair<std::string, std::string>> Read(const String& l_ID) const {
    const THarnessReply reply = client_->Send(u"getobject", {{u"id", l_ID}});
    const auto objects = Children(reply, "OBJECTS", "OBJECT");
    if (objects.empty()) return {};
    return Attributes(reply, objects[0]);
  }
  static std::string Field(const std::vector<std::pair<std::string, std::string>>& l_Object,
                           const char* l_Name) {
    for (const auto& [name, value] : l_Object) {
      if (name == l_Name) return value;
    }
    return "<absent>";
  }
  String Count(const String& l_Where = String()) const {
    return client_->Send(u"objectcount", {{u"types", u"Kunden"}, {u"where", l_Where}}).Result(u"objectcount");
  }

  String name_;
  std::unique_ptr<TClient> client_;
};

TEST_F(SqliteProtocol, DatabaseCommandsOnAnSqliteFile) {
  EXPECT_EQ(Sqlite3("PRAGMA integrity_check"), "ok");
  auto exists = TServerHarness::Command(u"databaseexists", {{u"filename", name_}});
  EXPECT_EQ(server_->Post(*exists).Value(), u"True");
  // A journal beside the file is no database of the list.
  EXPECT_EQ(client_->Create(u"Kunden", {{u"name", u"Liste"}}).empty(), false);
  auto list = TServerHarness::Command(u"listdatabases");
  const THarnessReply listed = server_->Post(*list);
  std::set<std::string> names;
  for (pugi::xml_node n : Children(listed, "DATABASES", "DATABASE")) {
    for (const auto& [attr, value] : Attributes(listed, n)) {
      if (attr == "name") names.insert(value);
    }
  }
  const std::string stem = StringToUtf8(name_.substr(0, name_.size() - 9));
  EXPECT_EQ(names.count(stem), 1u);
  for (const std::string& name : names) EXPECT_EQ(name.find("-wal"), std::string::npos) << name;
  EXPECT_EQ(client_->Send(u"ping").Value(), u"0");
  auto defrag = TServerHarness::Command(u"defragdatabase", {{u"filename", name_}});
  const THarnessReply defragged = server_->Post(*defrag);
  EXPECT_EQ(defragged.Status, 200);
  EXPECT_EQ(Sqlite3("PRAGMA integrity_check"), "ok");

  EXPECT_EQ(client_->Send(u"closedatabase").Status, 200);
  auto remove = TServerHarness::Command(u"deletedatabase", {{u"filename", Utf8ToString(stem)}});
  EXPECT_EQ(server_->Post(*remove).Value(), u"True");
  EXPECT_EQ(server_->Post(*exists).Value(), u"False");
  // Nothing of the database stays behind, its journals neither.
  for (const auto& entry : std::filesystem::directory_iterator(server_->LocalDbFolder()))
    EXPECT_NE(entry.path().filename().string().rfind(stem, 0), 0u) << entry.path();
}

TEST_F(SqliteProtocol, SchemaCommandsAndTheFileRead) {
  const THarnessReply structure = client_->Send(u"gettablestructure");
  bool listed = false;
  for (pugi::xml_node table : Children(structure, "TABLES", "TABLE")) {
    for (const auto& [attr, value] : Attributes(structure, table)) listed = listed || value == "Kunden";
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(client_
                ->Send(u"fieldinsert", {{u"table", u"Kunden"},
                                        {u"name", u"Notiz"},
                                        {u"index", u"0"},
                                        {u"vartype", u"53"},
                                        {u"length", u"0"},
                                        {u"decimal", u"0"},
                                        {u"flags", u"0"}})
                .Value(),
            u"0");
  EXPECT_EQ(
      client_->Send(u"addindex", {{u"name", u"idx_ort"}, {u"tablename", u"Kunden"}, {u"fieldnames", u"Ort"}})
          .Value(),
      u"0");
  EXPECT_EQ(Sqlite3("SELECT name FROM sqlite_master WHERE type='index' AND name='IDX_ORT'"), "IDX_ORT");
  EXPECT_EQ(client_->Send(u"deleteindex", {{u"name", u"idx_ort"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"tablecreate", {{u"name", u"Leer"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"tablerename", {{u"from", u"Leer"}, {u"to", u"Voll"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"tablezip", {{u"name", u"Voll"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"tabledelete", {{u"name", u"Voll"}}).Value(), u"0");
  EXPECT_NE(client_->Send(u"tabledelete", {{u"name", u"Voll"}}).Value(), u"0");

  // Tables with their columns, types and defaults, as the sqlite3 tool sees them.
  EXPECT_EQ(Sqlite3("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                    "ORDER BY name)"),
            "$CHECKOUT,$DIRLIST,$FILEDATA,$FILELIST,$TAB_PAR,KUNDEN");
  EXPECT_EQ(Sqlite3("SELECT group_concat(name || ' ' || type || ' ' || ifnull(dflt_value, '-'), '|') FROM "
                    "pragma_table_info('KUNDEN')"),
            "OBJECTID TEXT -|NAME TEXT ''|ORT TEXT ''|NR INT64 0|PREIS DOUBLE 0|TAG DATE 0|STEMPEL DATETIME "
            "0|AKTIV INT 0|NOTIZ LONGTEXT ''");
  EXPECT_EQ(Sqlite3("SELECT pk FROM pragma_table_info('KUNDEN') WHERE name='OBJECTID'"), "1");
  // The folder store's check-out fields were added to the engine's own "$CHECKOUT".
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM pragma_table_info('\\$CHECKOUT') WHERE name IN "
                    "('COMPUTER','USER','DATETIME','FILENAME')"),
            "4");
  EXPECT_EQ(Sqlite3("SELECT VALUE FROM \\`\\$TAB_PAR\\` WHERE VARNAME='DatabaseVersion'"), "2013160401");
}

TEST_F(SqliteProtocol, ObjectsValuesAndTheirStoredForm) {
  const String id = client_->Create(u"Kunden", {{u"name", u"Zoë 'O' \"Q\""},
                                                {u"ort", u"Köln"},
                                                {u"nr", u"42"},
                                                {u"preis", u"5.5"},
                                                {u"tag", u"45000"},
                                                {u"stempel", u"45000.75"},
                                                {u"aktiv", u"ja"}});
  ASSERT_FALSE(id.empty());
  const String second = client_->Create(u"Kunden", {{u"name", u"Bert"}, {u"ort", u"Bonn"}, {u"nr", u"7"}});
  ASSERT_FALSE(second.empty());
  const auto object = Read(id);
  EXPECT_EQ(Field(object, "name"), "Zoë 'O' \"Q\"");
  EXPECT_EQ(Field(object, "nr"), "42");
  // The stored row, as another program reads it: numbers as numbers, date-times in UTC as the
  // protocol gives them.
  const std::string sql =
      "SELECT NAME, ORT, NR, typeof(NR), PREIS, typeof(PREIS), TAG, AKTIV FROM KUNDEN WHERE "
      "OBJECTID='" +
      StringToUtf8(id) + "'";
  EXPECT_EQ(Sqlite3(sql), "Zoë 'O' \"Q\"|Köln|42|integer|5.5|real|45000|1");
  const double stored = std::stod(Sqlite3("SELECT STEMPEL FROM KUNDEN WHERE NR=42"));
  EXPECT_NEAR(stored, StrToFloatDot(Utf8ToString(Field(object, "stempel")), 0), 1e-6);

  // Reading and lists.
  EXPECT_EQ(Count(), u"2");
  EXPECT_EQ(Count(u"[Ort]=\"Bonn\""), u"1");
  EXPECT_EQ(Count(u"[Preis]>5.4"), u"1");
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", second}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"getobjecttype", {{u"id", second}}).Value(), u"Kunden");
  EXPECT_EQ(client_
                ->Send(u"getrelationfield",
                       {{u"type", u"Kunden"}, {u"field", u"Ort"}, {u"filter", u"[Nr]=7"}, {u"default", u"-"}})
                .Value(),
            u"Bonn");
  const THarnessReply sorted = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"order", u"NR"}});
  const auto objects = Children(sorted, "OBJECTS", "OBJECT");
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(Field(Attributes(sorted, objects[0]), "name"), "Bert");
  const THarnessReply by_ids = client_->Send(u"getobjects", {{u"ids", second + u"@Kunden"}});
  EXPECT_EQ(Children(by_ids, "OBJECTS", "OBJECT").size(), 1u);
  const THarnessReply bin =
      client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"where", u"[Nr]=7"}, {u"resulttype", u"BIN"}});
  EXPECT_EQ(bin.Status, 200);
  EXPECT_NE(bin.Body.find(std::string("B\0o\0n\0n\0", 8)), std::string::npos);
  // A filter that tries to write is refused; nothing is lost.
  EXPECT_EQ(client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"where", u"1=1; DELETE FROM KUNDEN"}})
                .Body.find("OBJECT "),
            std::string::npos);
  EXPECT_EQ(Count(), u"2");

  // Editing keeps the other fields.
  EXPECT_EQ(client_->Update(u"EDIT", u"Kunden", second, {{u"ort", u"Ulm"}}).Value(), u"0");
  EXPECT_EQ(Sqlite3("SELECT ORT || '/' || NAME FROM KUNDEN WHERE NR=7"), "Ulm/Bert");

  // Parameters.
  EXPECT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Farbe"}, {u"value", u"grün"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", u"farbe"}}).Result(u"value_field"), u"grün");
  EXPECT_EQ(Sqlite3("SELECT VALUE FROM \\`\\$TAB_PAR\\` WHERE VARNAME='Farbe'"), "grün");
  EXPECT_EQ(client_->Send(u"deletevalue", {{u"fieldname", u"Farbe"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", u"Farbe"}, {u"default", u"-"}}).Result(u"value_field"),
            u"-");

  // Deleting.
  EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", second}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", second}}).Value(), u"4");
  EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"[Nr]=42"}}).Value(), u"0");
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KUNDEN"), "0");
}

// A value is stored as sent, converted without loss, or refused: a refused value makes the command
// answer failure and writes nothing of its object.
TEST_F(SqliteProtocol, ValuesAreStoredAsSentConvertedOrRefused) {
  ASSERT_EQ(client_->AddTable(u"Werte", {{u"Name", kVarTypeVarchar},
                                         {u"Nr", kVarTypeInteger},
                                         {u"Gross", kVarTypeInt64},
                                         {u"Frei", kVarTypeSqlVarchar},
                                         {u"Preis", kVarTypeFloat},
                                         {u"Tag", kVarTypeDate},
                                         {u"Aktiv", kVarTypeBoolean},
                                         {u"Zeit", kVarTypeTime},
                                         {u"Stempel", kVarTypeDateTime}}),
            u"0");
  constexpr const char* kRefused = "<refused>";
  // The column as quote() gives it; after a reopen the INT64 field, whose column has no declared
  // type, is still an int64 field (its type comes from the definition the engine wrote), and the
  // Boolean field is an integer field.
  const struct {
    const char16_t* field;
    const char16_t* value;
    const char* stored;
    const char* reopened;  // nullptr: as stored
  } cases[] = {
      {u"nr", u"1.9", kRefused, nullptr},
      {u"nr", u"abc", kRefused, nullptr},
      {u"nr", u"123456789012345678901234", kRefused, nullptr},
      {u"nr", u"1.0", "1", nullptr},
      {u"nr", u"", "0", nullptr},
      {u"nr", u"3000000000", "3000000000", nullptr},
      {u"nr", u"ja", "1", nullptr},
      {u"nr", u"Nein", "0", nullptr},
      {u"nr", u"WAHR", "1", nullptr},
      {u"nr", u"x", "1", nullptr},
      {u"nr", u"-1", "-1", nullptr},
      {u"nr", u"0x10", "16", nullptr},
      {u"nr", u"12:30", kRefused, nullptr},
      {u"nr", u"7,00", "7", nullptr},
      {u"nr", u"0.0000000001", kRefused, nullptr},
      {u"nr", u"5.0000000000000001", kRefused, nullptr},
      {u"nr", u"1e3", kRefused, nullptr},
      {u"nr", u"9007199254740991.5", kRefused, nullptr},
      {u"gross", u"9007199254740993.0", "9007199254740993", nullptr},
      {u"gross", u"-9223372036854775808.000", "-9223372036854775808", nullptr},
      {u"gross", u"9007199254740991.5", kRefused, nullptr},
      {u"gross", u"12:30", kRefused, nullptr},
      {u"gross", u"9007199254740993", "9007199254740993", nullptr},
      {u"gross", u"-9223372036854775808", "-9223372036854775808", nullptr},
      {u"gross", u"abc", kRefused, nullptr},
      {u"frei", u"frei wie ein Vogel", "'frei wie ein Vogel'", nullptr},
      {u"preis", u"2,5", "2.5", nullptr},
      {u"preis", u"viel", kRefused, nullptr},
      {u"preis", u"1e-9", "1.0e-09", nullptr},
      {u"preis", u"0.000000001", "1.0e-09", nullptr},
      {u"preis", u"-5e-10", "-5.0e-10", nullptr},
      {u"preis", u"1,5e-9", "1.5e-09", nullptr},
      {u"tag", u"45000", "45000", nullptr},
      {u"tag", u"kein Datum", kRefused, nullptr},
      {u"tag", u"01.03.2024", "45352", nullptr},
      {u"tag", u"-5", "-5", nullptr},
      {u"tag", u"45000.0", "45000", nullptr},
      {u"tag", u"45000.5", kRefused, nullptr},
      {u"tag", u"", "0", nullptr},
      {u"tag", u"x1", kRefused, nullptr},
      {u"tag", u"0x10", kRefused, nullptr},
      {u"tag", u"n", kRefused, nullptr},
      {u"tag", u":30", kRefused, nullptr},
      {u"tag", u"12:30", kRefused, nullptr},
      {u"zeit", u"18:00", "0.75", nullptr},
      {u"zeit", u"0.25", "0.25", nullptr},
      {u"zeit", u"", "0", nullptr},
      {u"zeit", u"1.5", kRefused, nullptr},
      {u"zeit", u"0.000000001", "1.0e-09", nullptr},
      {u"zeit", u"x1", kRefused, nullptr},
      {u"zeit", u"0x10", kRefused, nullptr},
      {u"zeit", u"25:00", kRefused, nullptr},
      {u"zeit", u"01.03.2024", kRefused, nullptr},
      {u"stempel", u"", "0", nullptr},
      {u"stempel", u"x1", kRefused, nullptr},
      {u"stempel", u"0x10", kRefused, nullptr},
      {u"stempel", u"25:00", kRefused, nullptr},
      {u"stempel", u"12:30", kRefused, nullptr},
      {u"aktiv", u"True", "1", nullptr},
      {u"aktiv", u"nein", "0", nullptr},
      {u"aktiv", u"WAHR", "1", nullptr},
      {u"aktiv", u"falsch", "0", nullptr},
      {u"aktiv", u"X", "1", nullptr},
      {u"aktiv", u"-1", "1", "-1"},
      {u"aktiv", u"42", "0", "42"},
  };
  auto check = [&](const char* l_Round, bool l_Reopened) {
    int n = 0;
    for (const auto& c : cases) {
      const String name = Utf8ToString(std::string(l_Round) + std::to_string(++n));
      const THarnessReply reply =
          client_->Update(u"CREATE", u"Werte", String(), {{u"name", name}, {c.field, c.value}});
      const std::string where = " FROM WERTE WHERE NAME='" + StringToUtf8(name) + "'";
      const std::string what =
          std::string(l_Round) + " " + StringToUtf8(c.field) + "=" + StringToUtf8(c.value);
      const char* stored = l_Reopened && c.reopened != nullptr ? c.reopened : c.stored;
      if (stored == kRefused) {
        EXPECT_EQ(reply.Value(), u"") << what;
        EXPECT_EQ(Sqlite3("SELECT count(*)" + where), "0") << what;
        continue;
      }
      EXPECT_EQ(reply.Value(), u"0") << what;
      EXPECT_EQ(Sqlite3("SELECT quote(" + StringToUtf8(UpperCase(c.field)) + ")" + where), stored) << what;
    }
  };
  check("erst", false);

  // A refused value in an edit leaves the whole object as it was.
  const String id = client_->Create(u"Werte", {{u"name", u"alt"}, {u"nr", u"5"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(client_->Update(u"EDIT", u"Werte", id, {{u"name", u"neu"}, {u"nr", u"5.5"}}).Value(), u"");
  EXPECT_EQ(Sqlite3("SELECT NAME || '/' || NR FROM WERTE WHERE OBJECTID='" + StringToUtf8(id) + "'"),
            "alt/5");
  const auto object = Read(id);
  EXPECT_EQ(Field(object, "nr"), "5");

  // An edit by a small step is written, down to 0 as well.
  const String klein = client_->Create(u"Werte", {{u"name", u"klein"}, {u"preis", u"0.5"}});
  const std::pair<const char16_t*, const char*> steps[] = {
      {u"0.5000000005", "0.5000000005"}, {u"1e-9", "1.0e-09"}, {u"0", "0.0"}};
  for (const auto& [sent, stored] : steps) {
    EXPECT_EQ(client_->Update(u"EDIT", u"Werte", klein, {{u"preis", sent}}).Value(), u"0");
    EXPECT_EQ(Sqlite3("SELECT quote(PREIS) FROM WERTE WHERE OBJECTID='" + StringToUtf8(klein) + "'"), stored)
        << StringToUtf8(sent);
  }

  // Read back, the 64-bit number keeps every digit.
  const String big = client_->Create(u"Werte", {{u"name", u"gross"}, {u"gross", u"9007199254740993"}});
  EXPECT_EQ(Field(Read(big), "gross"), "9007199254740993");

  // After a reopen the Boolean field is an INTEGER column: the Boolean words still go in as 1/0.
  client_->Send(u"closedatabase");
  client_ = OpenClient(*server_, name_, false);
  check("dann", true);
}

TEST_F(SqliteProtocol, SqlCommandRunsOnItsOwnFileOnly) {
  client_->Create(u"Kunden", {{u"name", u"A"}, {u"nr", u"1"}});
  EXPECT_EQ(client_->Send(u"sqlcommand", {{u"sql", u"UPDATE KUNDEN SET NR = NR + 1"}}).Value(), u"0");
  EXPECT_EQ(Sqlite3("SELECT NR FROM KUNDEN"), "2");
  const std::string outside = server_->RootFolder() + "/copy.db";
  for (const String& sql :
       {u"VACUUM INTO '" + Utf8ToString(outside) + u"'", String(u"SELECT \"load_extension\"('/tmp/x')"),
        String(u"SELECT [load_extension]('x')"), String(u"SELECT `load_extension`('x')"),
        String(u"DETACH main"), String(u"UPDATE KUNDEN SET NR = 3; DROP TABLE KUNDEN"),
        String(u"NO SQL AT ALL")}) {
    EXPECT_NE(client_->Send(u"sqlcommand", {{u"sql", sql}}).Value(), u"0") << StringToUtf8(sql);
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(Sqlite3("SELECT NR FROM KUNDEN"), "2");
}

TEST_F(SqliteProtocol, SqlCommandLeavesTheConnectionAndTheFileAsTheyAre) {
  auto other = OpenClient(*server_, name_, false);
  for (const char16_t* sql :
       {u"PRAGMA query_only=1", u"PRAGMA query_only(1)", u"PRAGMA main.query_only = ON",
        u"PRAGMA journal_mode=DELETE", u"PRAGMA synchronous=OFF", u"PRAGMA locking_mode=EXCLUSIVE",
        u"PRAGMA max_page_count=1", u"PRAGMA writable_schema=ON", u"PRAGMA cache_size=-1"}) {
    EXPECT_NE(client_->Send(u"sqlcommand", {{u"sql", sql}}).Value(), u"0") << StringToUtf8(sql);
    EXPECT_FALSE(other->Create(u"Kunden", {{u"name", sql}}).empty()) << StringToUtf8(sql);
  }
  // Pragmas that only read stay.
  EXPECT_EQ(client_->Send(u"sqlcommand", {{u"sql", u"PRAGMA integrity_check"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"sqlcommand", {{u"sql", u"PRAGMA query_only"}}).Value(), u"0");
  EXPECT_EQ(Sqlite3("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KUNDEN"), "9");
}

TEST_F(SqliteProtocol, NestedTransactionsAndTheirOwner) {
  auto other = OpenClient(*server_, name_, false);
  const String before = other->Create(u"Kunden", {{u"name", u"vorher"}});
  ASSERT_FALSE(before.empty());

  // Two levels: the inner end is no commit, the outer one is.
  EXPECT_EQ(client_->Send(u"begintransaction").Status, 200);
  EXPECT_EQ(client_->Send(u"begintransaction").Status, 200);
  const String inside = client_->Create(u"Kunden", {{u"name", u"innen"}});
  ASSERT_FALSE(inside.empty());
  client_->Send(u"endtransaction");
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KUNDEN WHERE NAME='innen'"), "0");
  client_->Send(u"endtransaction");
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KUNDEN WHERE NAME='innen'"), "1");

  // A transaction whose owner leaves is rolled back; the other client's writes stay.
  EXPECT_EQ(client_->Send(u"begintransaction").Status, 200);
  ASSERT_FALSE(client_->Create(u"Kunden", {{u"name", u"verworfen"}}).empty());
  client_->Send(u"closedatabase");
  EXPECT_EQ(Sqlite3("SELECT group_concat(NAME, ',') FROM (SELECT NAME FROM KUNDEN ORDER BY NAME)"),
            "innen,vorher");
  EXPECT_FALSE(other->Create(u"Kunden", {{u"name", u"danach"}}).empty());
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KUNDEN"), "3");
}

TEST_F(SqliteProtocol, ABatchWritesEveryObject) {
  std::vector<std::unique_ptr<TXML>> docs;
  std::vector<TXML*> batch;
  for (int i = 0; i < 5; ++i) {
    docs.push_back(client_->UpdateDocument(u"CREATE", u"Kunden", Utf8ToString("stapel-" + std::to_string(i)),
                                           {{u"name", u"Stapel"}, {u"nr", IntToStrSafe(i)}}));
    batch.push_back(docs.back().get());
  }
  EXPECT_EQ(server_->PostBatch(batch).Value(), u"0");
  EXPECT_EQ(Sqlite3("SELECT count(*) || '/' || sum(NR) FROM KUNDEN WHERE NAME='Stapel'"), "5/10");
}

TEST_F(SqliteProtocol, TwoClientsWritingAtOnceLoseNothing) {
  auto second = OpenClient(*server_, name_, false);
  constexpr int kEach = 100;
  auto write = [&](TClient* l_Client, const char* l_Who) {
    std::vector<String> ids;
    for (int i = 0; i < kEach; ++i)
      ids.push_back(l_Client->Create(u"Kunden", {{u"name", Utf8ToString(l_Who)}, {u"nr", IntToStrSafe(i)}}));
    return ids;
  };
  auto a = std::async(std::launch::async, write, client_.get(), "a");
  auto b = std::async(std::launch::async, write, second.get(), "b");
  std::vector<String> ids = a.get();
  const std::vector<String> more = b.get();
  ids.insert(ids.end(), more.begin(), more.end());
  std::set<String> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(distinct.count(String()), 0u);
  EXPECT_EQ(Count(), IntToStrSafe(2 * kEach));
  EXPECT_EQ(Sqlite3("SELECT NAME || count(*) FROM KUNDEN GROUP BY NAME ORDER BY NAME"), "a100\nb100");
}

// A value that takes for ever to compute.
const String kEndless =
    u"(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c)";

// Statements of a database opened again, after its set-up, while they may run for a few seconds:
// far more than a statement of the tests takes on a loaded machine, so that only the statements
// that never end meet the bound.
class SqliteTimeLimit : public SqliteProtocol {
 protected:
  void SetUp() override {
    SqliteProtocol::SetUp();
    if (HasFatalFailure()) return;
    client_->Send(u"closedatabase");
    SetQuerySeconds(*server_, "5");
    client_ = OpenClient(*server_, name_, false);
    SetQuerySeconds(*server_, nullptr);
  }
};

TEST_F(SqliteTimeLimit, StatementsThatNeverEndAnswerFailureAndFreeTheDatabase) {
  auto other = OpenClient(*server_, name_, false);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client_->Create(u"Kunden", {{u"name", u"vorher"}}).empty());
  const struct {
    const char16_t* word;
    TAttrs attributes;
  } cases[] = {
      {u"sqlcommand", {{u"sql", u"SELECT " + kEndless}}},
      {u"sqlcommand", {{u"sql", u"UPDATE KUNDEN SET NR = " + kEndless}}},
      {u"objectcount", {{u"types", u"Kunden"}, {u"where", u"[Nr] < " + kEndless}}},
      {u"getobjects", {{u"type", u"Kunden"}, {u"order", kEndless}}},
      {u"getobjects", {{u"order", kEndless}, {u"resulttype", u"BIN"}}},
      {u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"[Nr] < " + kEndless}}},
  };
  for (const auto& c : cases) {
    ExpectFailed(client_->Send(c.word, c.attributes), c.word);
    // The database is free again at once.
    EXPECT_FALSE(other->Create(u"Kunden", {{u"name", u"danach"}}).empty()) << StringToUtf8(c.word);
  }
  EXPECT_EQ(Sqlite3("SELECT count(*) || '/' || sum(NR) FROM KUNDEN"), "9/0");
}

TEST_F(SqliteTimeLimit, AChangeCutShortInsideATransactionUndoesTheWholeTransaction) {
  auto other = OpenClient(*server_, name_, false);
  EXPECT_EQ(client_->Send(u"begintransaction").Status, 200);
  ASSERT_FALSE(client_->Create(u"Kunden", {{u"name", u"vorher"}}).empty());
  EXPECT_EQ(
      client_->Send(u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"[Nr] < " + kEndless}}).Value(),
      u"4");
  // Changes after the cut would be undone at the end: they answer failure at once.
  EXPECT_TRUE(client_->Create(u"Kunden", {{u"name", u"nachher"}}).empty());
  client_->Send(u"endtransaction");
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KUNDEN"), "0");
  // No transaction stays open behind it.
  ASSERT_FALSE(other->Create(u"Kunden", {{u"name", u"danach"}}).empty());
  EXPECT_EQ(Sqlite3("SELECT group_concat(NAME) FROM KUNDEN"), "danach");
}

// Another process takes the file's write lock in the moment the cut change gave it up, so the
// transaction cannot be begun again: the client's further changes must not run outside it. Whether
// the other process came first is known for sure (it holds the lock only when it did), so the case
// is tried until it did.
TEST_F(SqliteTimeLimit, ChangesAfterACutAreRefusedWhenTheTransactionCannotBeBegunAgain) {
  bool tried = false;
  for (int attempt = 0; attempt < 40 && !tried; ++attempt) {
    ASSERT_EQ(client_->Send(u"begintransaction").Status, 200);
    ASSERT_FALSE(client_->Create(u"Kunden", {{u"name", u"vorher"}}).empty());
    std::atomic<bool> got{false};
    std::atomic<bool> release{false};
    std::thread other([&] {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
      // Tries again at once: the moment between the cut and the next begin is short.
      sqlite3_busy_handler(
          db, [](void*, int) { return 1; }, nullptr);
      ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      got = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    // Gives the other process time to wait for the lock; its turn is checked, not assumed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(
        client_->Send(u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"[Nr] < " + kEndless}}).Value(),
        u"4");
    tried = got.load();
    if (tried) {
      release = true;
      other.join();
      EXPECT_TRUE(client_->Create(u"Kunden", {{u"name", u"nachher"}}).empty());
    }
    client_->Send(u"endtransaction");
    release = true;
    if (other.joinable()) other.join();
    ASSERT_EQ(Sqlite3("SELECT count(*) FROM KUNDEN"), "0");
  }
  if (!tried) GTEST_SKIP() << "the other process never came first";
}

// A batch of statements that never end holds the database for one bound in all, not one bound per
// statement: two clients that send such batches over and over keep no third client's writes out.
TEST_F(SqliteTimeLimit, ABatchHoldsTheDatabaseForOneBoundInAll) {
  const auto batch = [](const TClient& l_Client) {
    std::string body = "<TRANSACTION>";
    for (int i = 0; i < 60; ++i) {
      body += StringToUtf8(
                  l_Client
                      .Command(u"sqlcommand", {{u"sql", u"INSERT INTO KUNDEN (OBJECTID) SELECT " + kEndless}})
                      ->AsText(false, true)) +
              "\r\n";
    }
    return body + "</TRANSACTION>";
  };
  std::atomic<bool> stop{false};
  const auto repeat = [&](const TClient* l_Client) {
    std::vector<String> values;
    while (!stop) values.push_back(server_->PostRaw(batch(*l_Client), "/nebix.transaction").Value());
    return values;
  };
  auto first = OpenClient(*server_, name_, false);
  auto second = OpenClient(*server_, name_, false);
  auto a = std::async(std::launch::async, repeat, first.get());
  auto b = std::async(std::launch::async, repeat, second.get());
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(client_->Create(u"Kunden", {{u"name", u"dazwischen"}}).empty()) << i;
  stop = true;
  for (auto* values : {&a, &b}) {
    for (const String& value : values->get()) EXPECT_NE(value, u"0");
  }
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KUNDEN"), "3");
}

// A writer behind a statement that runs until its bound gets its turn, even when the bound is longer
// than the 30 s a command waits for a database held by others.
TEST_F(SqliteProtocol, AWriterBehindAStatementCutAtALongBoundGetsItsTurn) {
  SetQuerySeconds(*server_, "35");
  const String name = UniqueDbName("lang", ".nebixdbx");
  auto writer = OpenClient(*server_, name);
  SetQuerySeconds(*server_, nullptr);
  ASSERT_EQ(writer->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  auto other = OpenClient(*server_, name, false);
  std::atomic<bool> sent{false};
  auto running = std::async(std::launch::async, [&] {
    sent = true;
    return other->Send(u"sqlcommand", {{u"sql", u"INSERT INTO KUNDEN (OBJECTID) SELECT " + kEndless}})
        .Value();
  });
  while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Lets the statement start first; the writer gets in either way once the fault is mended.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(writer->Create(u"Kunden", {{u"name", u"dahinter"}}).empty());
  EXPECT_NE(running.get(), u"0");
  EXPECT_EQ(Sqlite3On(server_->LocalDbFolder() + "/" + StringToUtf8(name), "SELECT count(*) FROM KUNDEN"),
            "1");
}

TEST(SqliteOrderlyEnd, EndsTheStatementsThatRun) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  SetQuerySeconds(server, "600");
  const String name = UniqueDbName("ende", ".nebixdbx");
  auto client = OpenClient(server, name);
  ASSERT_EQ(client->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  // Writes some megabytes (they show in the journal beside the file), then counts on for ever.
  auto running = std::async(std::launch::async, [&] {
    return client->Send(u"sqlcommand", {{u"sql",
                                         u"INSERT INTO KUNDEN (OBJECTID) SELECT x FROM (WITH RECURSIVE "
                                         u"c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM "
                                         u"c) WHERE x <= 400000 OR x < 0"}});
  });
  const std::string file = server.LocalDbFolder() + "/" + StringToUtf8(name);
  const auto journal_size = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file + "-wal", ec);
    return ec ? 0 : size;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (journal_size() < 2000000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(journal_size(), 2000000u);
  EXPECT_TRUE(server.Terminate());
  running.get();
  EXPECT_EQ(Sqlite3On(file, "SELECT count(*) FROM KUNDEN"), "0");
}

}  // namespace
