// Black-box tests that a client's slip in a table command is answered alike on every kind: a field
// type that is no type code, a table named in other letters than it was made with, an edit that
// names another table than its object's. Each runs as a table over native, SQLite, file-folder,
// web (the shipped script on a private MariaDB, when installed) and chained databases (a second
// server holding a native, an SQLite and a file-folder database) against build/velmora-server.
// SQLite files are read back with the sqlite3 tool, MariaDB's tables directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"
#include "web/web_peer.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

namespace fs = std::filesystem;

enum class TKind { kNative, kSqlite, kFileFolder, kWeb, kChainedNative, kChainedSqlite, kChainedFileFolder };

struct TKindInfo {
  TKind Kind;
  const char* Name;
  const char* Extension;  // of the database that holds the data
  bool Chained;
};

constexpr TKindInfo kKinds[] = {
    {TKind::kNative, "native", ".nebix", false},
    {TKind::kSqlite, "SQLite", ".nebixdbx", false},
    {TKind::kFileFolder, "file-folder", ".nebixnas", false},
    {TKind::kWeb, "web", ".nebixphp", false},
    {TKind::kChainedNative, "chained native", ".nebix", true},
    {TKind::kChainedSqlite, "chained SQLite", ".nebixdbx", true},
    {TKind::kChainedFileFolder, "chained file-folder", ".nebixnas", true},
};

// A database under test: the client's connection on server A, and where its data lies.
struct TDatabaseUnderTest {
  const TKindInfo* Info = nullptr;
  String Name;                      // on A: the database or the connection file naming it
  std::string SqliteFile;           // the SQLite file, for the SQLite kinds
  std::string WebDatabase;          // the MariaDB database, for the web kind
  std::unique_ptr<TClient> Client;  // on A
};

class KindsAlike : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new TServerHarness(THarnessMode::kBinary);
    b_ = new TServerHarness(THarnessMode::kBinary);
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    bool failed = false;
    std::string why;
    web_ = TWebPeer::StartIfInstalled(failed, why);
    if (failed) FAIL() << "the web peer did not start: " << why;
    if (web_ == nullptr) std::cerr << "web kind not run: not installed: " << why << "\n";
  }
  static void TearDownTestSuite() {
    delete web_;
    delete a_;
    delete b_;
    web_ = nullptr;
    a_ = b_ = nullptr;
  }

  // Every kind runs; the web kind only with its peer.
  static std::vector<const TKindInfo*> Kinds() {
    std::vector<const TKindInfo*> kinds;
    for (const TKindInfo& k : kKinds) {
      if (k.Kind != TKind::kWeb || web_ != nullptr) kinds.push_back(&k);
    }
    return kinds;
  }

  // A new database of the kind with a connection on A.
  static TDatabaseUnderTest NewDatabase(const TKindInfo& l_Kind) {
    TDatabaseUnderTest db;
    db.Info = &l_Kind;
    const String held = UniqueDbName("alike", l_Kind.Extension);
    const std::string stem = StringToUtf8(held).substr(0, StringToUtf8(held).find('.'));
    if (l_Kind.Chained) {
      auto create = TServerHarness::Command(u"createdatabase", {{u"filename", held}});
      EXPECT_EQ(b_->Post(*create).Value(), u"0") << l_Kind.Name;
      db.Name = UniqueDbName("alike", ".nebixcloud");
      WriteConnectionFile(*a_, db.Name,
                          "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(held) +
                              "\r\nusername=tester\r\npassword=geheim\r\n");
      db.Client = OpenClient(*a_, db.Name, false);
    } else {
      db.Name = held;
      if (l_Kind.Kind == TKind::kWeb) {
        static int users = 0;
        const std::string user = "alike" + std::to_string(++users);
        db.WebDatabase = "velmora_" + stem;
        EXPECT_TRUE(web_->CreateUser(user, "geheim", db.WebDatabase));
        std::ofstream(fs::path(a_->LocalDbFolder()) / StringToUtf8(held))
            << "Database=" << db.WebDatabase << "\r\nUserName=" << user
            << "\r\nPassword=geheim\r\nHost=" << web_->Host() << "\r\nPort=" << web_->ScriptPort()
            << "\r\nService=nebix.php\r\n";
      }
      db.Client = OpenClient(*a_, held);
    }
    if (l_Kind.Kind == TKind::kSqlite) db.SqliteFile = a_->LocalDbFolder() + "/" + StringToUtf8(held);
    if (l_Kind.Kind == TKind::kChainedSqlite) db.SqliteFile = b_->LocalDbFolder() + "/" + StringToUtf8(held);
    EXPECT_FALSE(db.Client->Connection().empty()) << l_Kind.Name;
    return db;
  }

  // Closes the connection and opens the database again (on a chain, the other server's database
  // closes with its last connection and opens again as well).
  static void Reopen(TDatabaseUnderTest& l_Db) {
    EXPECT_EQ(l_Db.Client->Send(u"closedatabase").Value(), u"0") << l_Db.Info->Name;
    l_Db.Client = OpenClient(*a_, l_Db.Name, false);
  }

  static std::string Sqlite(const TDatabaseUnderTest& l_Db, const std::string& l_Sql) {
    return Sqlite3On(l_Db.SqliteFile, l_Sql);
  }
  static std::string MariaDb(const TDatabaseUnderTest& l_Db, const std::string& l_Sql) {
    return web_->Sql(l_Sql, l_Db.WebDatabase);
  }

  // The tables "gettablestructure" answers, each with its field names, all upper case (an SQLite
  // file gives them so once opened again): "CUSTOMER(NAME,CITY)".
  static std::map<std::string, std::string> Structure(const TClient& l_Client) {
    std::map<std::string, std::string> tables;
    const THarnessReply reply = l_Client.Send(u"gettablestructure");
    for (pugi::xml_node t : Children(reply, "TABLES", "TABLE")) {
      TXmlNode table(t, true, reply.Xml->IsBase64);
      std::string fields;
      for (pugi::xml_node f = t.child("FIELD"); f; f = f.next_sibling("FIELD")) {
        TXmlNode field(f, true, reply.Xml->IsBase64);
        const std::string name = StringToUtf8(UpperCase(field.GetText(u"name", String())));
        if (name != "OBJECTID") fields += (fields.empty() ? "" : ",") + name;
      }
      tables[StringToUtf8(UpperCase(table.GetText(u"name", String())))] = fields;
    }
    return tables;
  }
  static std::string TableOf(const TClient& l_Client, const std::string& l_Table) {
    const auto tables = Structure(l_Client);
    const auto it = tables.find(l_Table);
    return it == tables.end() ? "<no table>" : it->second;
  }

  // "addtabledef" of one table whose fields carry VarType as written (an absent one: nullptr).
  static String AddTableAsWritten(const TClient& l_Client, const String& l_Table,
                                  const std::vector<std::pair<String, const char16_t*>>& l_Fields) {
    auto doc = l_Client.Command(u"addtabledef");
    std::unique_ptr<TXmlNode> tables;
    doc->AddNode(u"TABLES", tables);
    std::unique_ptr<TXmlNode> table = tables->AddNode(u"TABLE");
    table->SetText(u"Name", l_Table);
    for (const auto& [name, type] : l_Fields) {
      std::unique_ptr<TXmlNode> field = table->AddNode(u"FIELD");
      field->SetText(u"Name", name);
      if (type != nullptr) field->SetText(u"VarType", type);
    }
    return a_->Post(*doc).Value();
  }

  // The decoded attributes of the one object a "getobject" answers; empty when none.
  static std::map<std::string, std::string> GetObject(const TClient& l_Client, const TAttrs& l_Attributes) {
    const THarnessReply reply = l_Client.Send(u"getobject", l_Attributes);
    std::map<std::string, std::string> object;
    const auto objects = Children(reply, "OBJECTS", "OBJECT");
    if (reply.Value() != u"0" || objects.size() != 1) return object;
    for (const auto& [name, value] : Attributes(reply, objects[0])) object[name] = value;
    return object;
  }
  static std::string FieldOf(const TClient& l_Client, const String& l_Id, const std::string& l_Field) {
    const auto object = GetObject(l_Client, {{u"id", l_Id}});
    if (object.empty()) return "<no object>";
    const auto it = object.find(l_Field);
    return it == object.end() ? "<empty>" : it->second;
  }

  static inline TServerHarness* a_ = nullptr;
  static inline TServerHarness* b_ = nullptr;
  static inline TWebPeer* web_ = nullptr;
};

// ---- A field type that is no type code ----

// Codes a client may give a field: those of the reference's type table, and 0 (no type, as a
// definition without VarType has), a field of text.
TEST_F(KindsAlike, AFieldTypeThatIsNoCodeMakesNothing) {
  const char16_t* const kNoCode[] = {u"text", u"99", u"string", u"-1",  u"10",
                                     u"18",   u"48", u"59",     u"4.5", u"4x"};
  for (const TKindInfo* kind : Kinds()) {
    SCOPED_TRACE(kind->Name);
    TDatabaseUnderTest db = NewDatabase(*kind);
    const TClient& c = *db.Client;
    ASSERT_EQ(c.AddTable(u"Good", {{u"Name", kVarTypeVarchar}}), u"0");
    for (const char16_t* type : kNoCode) {
      SCOPED_TRACE(StringToUtf8(type));
      // The whole definition is refused: no table, not even with the fields before the wrong one.
      const String table = u"Bad" + String(type);
      EXPECT_EQ(AddTableAsWritten(c, table, {{u"Title", u"4"}, {u"Wrong", type}}), u"4");
      EXPECT_EQ(TableOf(c, StringToUtf8(UpperCase(table))), "<no table>");
      EXPECT_EQ(c.Send(u"fieldinsert",
                       {{u"table", u"Good"}, {u"name", u"Wrong"}, {u"index", u"0"}, {u"vartype", type}})
                    .Value(),
                u"4");
    }
    EXPECT_EQ(TableOf(c, "GOOD"), "NAME");
    // A field without VarType, "fieldinsert" without vartype, and the codes of the table are made;
    // each keeps what is written to it.
    ASSERT_EQ(AddTableAsWritten(c, u"Note",
                                {{u"Untyped", nullptr}, {u"Zero", u"0"}, {u"Aux", u"1"}, {u"Big", u"17"}}),
              u"0");
    ASSERT_EQ(c.Send(u"fieldinsert", {{u"table", u"Note"}, {u"name", u"Later"}, {u"index", u"0"}}).Value(),
              u"0");
    ASSERT_EQ(c.Send(u"fieldinsert",
                     {{u"table", u"Note"}, {u"name", u"Tiny"}, {u"index", u"0"}, {u"vartype", u" 50 "}})
                  .Value(),
              u"0");
    const THarnessReply made = c.Update(u"CREATE", u"Note", u"n1",
                                        {{u"untyped", u"u1"},
                                         {u"zero", u"z1"},
                                         {u"aux", u"a1"},
                                         {u"big", u"12345"},
                                         {u"later", u"l1"},
                                         {u"tiny", u"t1"}});
    ASSERT_EQ(made.Value(), u"0");
    if (!db.SqliteFile.empty()) {
      EXPECT_EQ(Sqlite(db, "SELECT UNTYPED, ZERO, AUX, BIG, LATER, TINY FROM NOTE WHERE OBJECTID='n1'"),
                "u1|z1|a1|12345|l1|t1");
      EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM sqlite_master WHERE upper(name) LIKE 'BAD%'"), "0");
      EXPECT_EQ(Sqlite(db, "SELECT group_concat(upper(name)) FROM pragma_table_info('GOOD')"),
                "OBJECTID,NAME");
    }
    if (!db.WebDatabase.empty()) {
      EXPECT_EQ(MariaDb(db, "SELECT Untyped, Zero, Aux, Big, Later, Tiny FROM Note WHERE ObjectID='n1'"),
                "u1\tz1\ta1\t12345\tl1\tt1\n");
      EXPECT_EQ(MariaDb(db, "SHOW TABLES LIKE 'Bad%'"), "");
    }
    for (bool reopened : {false, true}) {
      SCOPED_TRACE(reopened ? "opened again" : "open");
      if (reopened) Reopen(db);
      const auto object = GetObject(*db.Client, {{u"id", u"n1@Note"}});
      for (const auto& [field, value] : std::map<std::string, std::string>{{"untyped", "u1"},
                                                                           {"zero", "z1"},
                                                                           {"aux", "a1"},
                                                                           {"big", "12345"},
                                                                           {"later", "l1"},
                                                                           {"tiny", "t1"}}) {
        const auto it = object.find(field);
        EXPECT_EQ(it == object.end() ? "<empty>" : it->second, value) << field;
      }
      for (const auto& [table, fields] : Structure(*db.Client)) EXPECT_NE(table.rfind("BAD", 0), 0u) << table;
      EXPECT_EQ(TableOf(*db.Client, "GOOD"), "NAME");
    }
  }
}

// ---- Table names in other letters ----

// Every command finds a table in any letter case, as it was made or not.
TEST_F(KindsAlike, TableNamesMatchInAnyLetterCase) {
  for (const TKindInfo* kind : Kinds()) {
    SCOPED_TRACE(kind->Name);
    TDatabaseUnderTest db = NewDatabase(*kind);
    const TClient& c = *db.Client;
    ASSERT_EQ(c.AddTable(u"Customer", {{u"Name", kVarTypeVarchar}}), u"0");
    for (const char16_t* id : {u"c1", u"c2", u"c3", u"c4"})
      ASSERT_EQ(c.Create(u"Customer", {{u"name", id}}, id), id);
    for (const char16_t* spelled : {u"customer", u"CUSTOMER"}) {
      SCOPED_TRACE(StringToUtf8(spelled));
      const String type = spelled;
      EXPECT_EQ(c.Send(u"objectcount", {{u"types", type}}).Result(u"objectcount"), u"4");
      EXPECT_EQ(
          c.Send(u"objectcount", {{u"types", type}, {u"where", u"[Name] = \"c2\""}}).Result(u"objectcount"),
          u"1");
      EXPECT_EQ(Children(c.Send(u"getobjects", {{u"type", type}}), "OBJECTS", "OBJECT").size(), 4u);
      EXPECT_EQ(Children(c.Send(u"getobjects", {{u"ids", u"c3@" + type}}), "OBJECTS", "OBJECT").size(), 1u);
      EXPECT_EQ(GetObject(c, {{u"type", type}, {u"where", u"[Name] = \"c3\""}})["name"], "c3");
      EXPECT_EQ(FieldOf(c, u"c3@" + type, "name"), "c3");
      EXPECT_EQ(
          c.Send(u"getrelationfield",
                 {{u"type", type}, {u"field", u"Name"}, {u"filter", u"[Name] = \"c4\""}, {u"default", u"?"}})
              .Value(),
          u"c4");
      EXPECT_EQ(c.Send(u"objectexists", {{u"id", u"c1@" + type}}).Value(), u"0");
    }
    EXPECT_EQ(c.Update(u"EDIT", u"customer", u"c1", {{u"name", u"c1 edited"}}).Value(), u"0");
    EXPECT_EQ(FieldOf(c, u"c1@Customer", "name"), "c1 edited");
    EXPECT_EQ(c.Send(u"deleteobject", {{u"id", u"c1@customer"}}).Value(), u"0");
    EXPECT_EQ(c.Send(u"objectexists", {{u"id", u"c1@Customer"}}).Value(), u"4");
    EXPECT_EQ(c.Send(u"deleteobjects", {{u"types", u"CUSTOMER"}, {u"where", u"[Name] = \"c2\""}}).Value(),
              u"0");
    EXPECT_EQ(c.Send(u"objectcount", {{u"types", u"Customer"}}).Result(u"objectcount"), u"2");
    EXPECT_EQ(c.Send(u"deleteobjects", {{u"types", u"customer"}}).Value(), u"0");
    EXPECT_EQ(c.Send(u"objectcount", {{u"types", u"Customer"}}).Result(u"objectcount"), u"0");
    if (!db.SqliteFile.empty()) {
      EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM CUSTOMER"), "0");
    }
    if (!db.WebDatabase.empty()) {
      EXPECT_EQ(MariaDb(db, "SELECT COUNT(*) FROM Customer"), "0\n");
    }
  }
}

// ---- An edit that names another table ----

TEST_F(KindsAlike, AnEditNamingAnotherTableChangesNothing) {
  for (const TKindInfo* kind : Kinds()) {
    SCOPED_TRACE(kind->Name);
    TDatabaseUnderTest db = NewDatabase(*kind);
    const TClient& c = *db.Client;
    ASSERT_EQ(c.AddTable(u"Customer", {{u"Name", kVarTypeVarchar}, {u"Text", kVarTypeVarchar}}), u"0");
    ASSERT_EQ(c.AddTable(u"Note", {{u"Text", kVarTypeVarchar}}), u"0");
    ASSERT_EQ(c.Create(u"Customer", {{u"name", u"Anna"}, {u"text", u"kept"}}, u"c0"), u"c0");

    // The id is a Customer's: no Note of that id is there to change.
    const THarnessReply edit = c.Update(u"EDIT", u"Note", u"c0", {{u"text", u"changed"}});
    EXPECT_EQ(edit.Value(), u"");
    EXPECT_EQ(edit.Result(u"objectidex"), u"<absent>");
    EXPECT_EQ(FieldOf(c, u"c0@Customer", "text"), "kept");
    EXPECT_EQ(c.Send(u"objectexists", {{u"id", u"c0@Note"}}).Value(), u"4");
    EXPECT_EQ(c.Send(u"getobject", {{u"id", u"c0@Note"}}).Value(), u"4");

    // With a Note of the same id, the edit changes that Note and nothing of the Customer.
    ASSERT_EQ(c.Create(u"Note", {{u"text", u"note"}}, u"c0"), u"c0");
    const THarnessReply note = c.Update(u"EDIT", u"Note", u"c0", {{u"text", u"changed"}});
    EXPECT_EQ(note.Value(), u"0");
    EXPECT_EQ(note.Result(u"objectidex"), u"c0@Note");
    EXPECT_EQ(FieldOf(c, u"c0@Note", "text"), "changed");
    EXPECT_EQ(FieldOf(c, u"c0@Customer", "text"), "kept");
    if (!db.SqliteFile.empty()) {
      EXPECT_EQ(Sqlite(db, "SELECT TEXT FROM CUSTOMER WHERE OBJECTID='c0'"), "kept");
      EXPECT_EQ(Sqlite(db, "SELECT TEXT FROM NOTE WHERE OBJECTID='c0'"), "changed");
    }
    if (!db.WebDatabase.empty()) {
      EXPECT_EQ(MariaDb(db, "SELECT Text FROM Customer WHERE ObjectID='c0'"), "kept\n");
      EXPECT_EQ(MariaDb(db, "SELECT Text FROM Note WHERE ObjectID='c0'"), "changed\n");
    }
  }
}

}  // namespace
