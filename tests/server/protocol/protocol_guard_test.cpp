// Black-box tests of what clients may not do to a database: create a second object under an id that
// exists or under an id that cannot be read back, and change the engine's own tables (the schema
// rows that describe the user tables, the parameters) with object or table commands, including one
// "deleteobjects" over every table. What clients legitimately touch stays working: the parameters
// through their commands, reading every table. The server runs in-process, so that a test can
// learn the ids of system rows the protocol does not show and read the operator log, where a
// client-given name must not start lines of its own.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "foundation/lib_string.h"
#include "platform/operator_log.h"
#include "server/protocol/objects_protocol_util.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

// Fixture for the guard tests: one server for the whole suite, and a fresh database with one user
// table for each test.
class Guard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TServerHarness(THarnessMode::kInProcess);
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A unique name per test keeps rows and parameters left by one test away from the next; Kunden,
  // with the single varchar field Name, is the only user table at the start, and AddTable answers
  // "0" on success.
  void SetUp() override {
    name_ = UniqueDbName("guard");
    client_ = OpenClient(*server_, name_);
    ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  }
  // Gives back the "objectcount" result as text, for example "1" after one create, so a test
  // compares it as a string with the value it expects.
  String Count(const String& l_Types) {
    return client_->Send(u"objectcount", {{u"types", l_Types}}).Result(u"objectcount");
  }
  // The ids of a table's rows, read past the protocol.
  std::vector<String> Ids(const String& l_Type) {
    std::vector<String> ids;
    TNebixServer* cloud = server_->CloudServer();
    int32_t handle = -1;
    std::shared_ptr<TDatabase> database;
    // coreGetDbe maps this client's connection to its database; when it fails the list comes back
    // empty, which the callers catch with ASSERT_FALSE(empty()).
    if (!cloud->coreGetDbe(cloud->Connections->GetConnectionHandle(client_->Connection()), handle,
                           database)) {
      return ids;
    }
    // The scan runs under a shared lock on the database, held until the function returns.
    std::shared_lock<nebix::TDatabaseLock> lock(database->Lock);
    std::unique_ptr<front::TdbeObjectList> list =
        database->dbe->ObjectScan(l_Type, String(), true, String(), nullptr);
    while (list && list->MoveNext()) ids.push_back(list->ItemObject()->GetObjectID());
    return ids;
  }
  // The table definitions as "gettablestructure" answers them.
  std::string Structure() { return TableStructure(*client_); }
  // Closing and opening again makes the checks that follow read what the database kept through the
  // close, not only what it held while open.
  void Reopen() {
    ASSERT_EQ(client_->Send(u"closedatabase").Value(), u"0");
    client_ = OpenClient(*server_, name_, false);
  }

  // An inline static member needs no definition outside the class.
  static inline TServerHarness* server_ = nullptr;
  String name_;
  std::unique_ptr<TClient> client_;
};

TEST_F(Guard, CreateRefusesAnIdThatExistsOrCannotBeRead) {
  ASSERT_EQ(client_->Create(u"Kunden", {{u"name", u"erster"}}, u"k-1"), u"k-1");
  // Refused ids: one that exists, ones holding '@' (the separator of the "id@type" form), an
  // embedded NUL (the length 3 keeps "x", NUL, "y"; built from the pointer alone the string would
  // stop at the NUL), leading or trailing blanks, and a leading tab.
  const std::vector<String> refused = {u"k-1",   u"a@b",     u"k-1@Kunden", String(u"x\0y", 3),
                                       u" vorn", u"hinten ", u"\tk-2"};
  for (const String& id : refused) {
    const THarnessReply reply = client_->Update(u"CREATE", u"Kunden", id, {{u"name", u"zweiter"}});
    EXPECT_EQ(reply.Value(), u"") << "id " << StringToUtf8(id);
    // A refused create gives an empty value, and its reply has no objectid; the harness reads that
    // missing result as "<absent>".
    EXPECT_EQ(reply.Result(u"objectid"), u"<absent>") << "id " << StringToUtf8(id);
  }
  EXPECT_EQ(Count(u"Kunden"), u"1");
  const THarnessReply first = client_->Send(u"getobject", {{u"id", u"k-1"}});
  const auto objects = Children(first, "OBJECTS", "OBJECT");
  ASSERT_EQ(objects.size(), 1u);
  // Index 1 is the first field after objecttype; "erster" shows that the refused create under
  // "k-1" did not overwrite the first object.
  EXPECT_EQ(Attributes(first, objects[0])[1].second, "erster");
  // Ids that are fine still work, with or without a given id.
  EXPECT_EQ(client_->Create(u"Kunden", {{u"name", u"dritter"}}, u"k-3"), u"k-3");
  EXPECT_FALSE(client_->Create(u"Kunden", {{u"name", u"vierter"}}).empty());
  // Three objects: "k-1", "k-3" and one whose id the server chose.
  EXPECT_EQ(Count(u"Kunden"), u"3");
}

TEST_F(Guard, DeleteObjectsOverEveryTableKeepsTheTables) {
  ASSERT_FALSE(client_->Create(u"Kunden", {{u"name", u"a"}}).empty());
  ASSERT_FALSE(client_->Create(u"Kunden", {{u"name", u"b"}}).empty());
  // The parameter row must outlive a delete over every table.
  ASSERT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Version"}, {u"value", u"7"}}).Value(), u"0");
  const std::string structure = Structure();

  // Both an empty and a blank-only types string delete over every table, and both must answer "0".
  for (const char16_t* types : {u"", u"  "}) {
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", types}, {u"where", u""}}).Value(), u"0");
  }
  EXPECT_EQ(Count(u"Kunden"), u"0");
  EXPECT_EQ(Structure(), structure);
  // The structure is checked again after reopening, so the schema rows also survived on disk.
  Reopen();
  EXPECT_EQ(Structure(), structure);
  EXPECT_FALSE(client_->Create(u"Kunden", {{u"name", u"neu"}}).empty());
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", u"Version"}}).Result(u"value_field"), u"7");
}

TEST_F(Guard, SystemTablesAreReadOnlyToObjectAndTableCommands) {
  ASSERT_FALSE(client_->Create(u"Kunden", {{u"name", u"a"}}).empty());
  ASSERT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Version"}, {u"value", u"7"}}).Value(), u"0");
  // Schema and parameter row ids, which the protocol never shows, give the edit and delete cases
  // real targets.
  const std::vector<String> def_rows = Ids(u"[TAB_DEFS]");
  ASSERT_FALSE(def_rows.empty());
  const std::vector<String> par_rows = Ids(u"[TAB_PAR]");
  ASSERT_FALSE(par_rows.empty());
  const std::string structure = Structure();
  const String defs_count = Count(u"[TAB_DEFS]");
  const String fields_count = Count(u"[TAB_FLDS]");

  // failure is the value a refused request must answer: "4" for commands, "" for CREATE and EDIT
  // documents, as a refused create answers in the first test.
  struct Case {
    const char* what;
    std::unique_ptr<TXML> doc;
    const char16_t* failure;
  };
  std::vector<Case> cases;
  auto add = [&](const char* l_What, std::unique_ptr<TXML> l_Doc, const char16_t* l_Failure = u"4") {
    cases.push_back({l_What, std::move(l_Doc), l_Failure});
  };
  add("create a schema row",
      client_->UpdateDocument(u"CREATE", u"[TAB_DEFS]", String(), {{u"name", u"X"}, {u"pageindex", u"3"}}),
      u"");
  // A lower-case command and a padded, lower-case type must not get past the check.
  add("create, lower case and blanks",
      client_->UpdateDocument(u"create", u" [tab_flds] ", String(), {{u"name", u"X"}}), u"");
  add("edit a schema row: point the table at a system page",
      client_->UpdateDocument(u"EDIT", u"[TAB_DEFS]", def_rows[0], {{u"pageindex", u"3"}}), u"");
  // The type says Kunden while the id names [TAB_DEFS]; the id's table must still be guarded.
  add("edit a schema row through an id that names its table",
      client_->UpdateDocument(u"EDIT", u"Kunden", def_rows[0] + u"@[TAB_DEFS]", {{u"name", u"x"}}), u"");
  add("edit a parameter row", client_->UpdateDocument(u"EDIT", u"[TAB_PAR]", par_rows[0], {{u"value", u"8"}}),
      u"");
  add("delete a schema row", client_->Command(u"deleteobject", {{u"id", def_rows[0]}}));
  add("delete a schema row by id and type",
      client_->Command(u"deleteobject", {{u"id", def_rows[0] + u"@[TAB_DEFS]"}}));
  add("delete the field rows", client_->Command(u"deleteobjects", {{u"types", u"[TAB_FLDS]"}}));
  add("delete with a list naming a system table",
      client_->Command(u"deleteobjects", {{u"types", u"Kunden|[tab_defs]"}}));
  add("delete with a native list naming a system table",
      client_->Command(u"deleteobjects", {{u"types", u"Kunden/[TAB_PAR]"}}));
  // Unlike the empty or blank types that delete over every table, a list of separators alone is
  // refused.
  add("delete with a list of separators alone", client_->Command(u"deleteobjects", {{u"types", u" | / "}}));
  add("rename a system table", client_->Command(u"tablerename", {{u"from", u"[TAB_PAR]"}, {u"to", u"Par"}}));
  add("rename to a system name",
      client_->Command(u"tablerename", {{u"from", u"Kunden"}, {u"to", u"[TAB_NEU]"}}));
  add("delete a system table", client_->Command(u"tabledelete", {{u"name", u"[TAB_DEFS]"}}));
  add("zip a system table", client_->Command(u"tablezip", {{u"name", u"[TAB_FLDS]"}}));
  add("create a bracketed table", client_->Command(u"tablecreate", {{u"name", u"[NEU]"}}));
  add("insert a field into a system table",
      client_->Command(u"fieldinsert", {{u"table", u"[TAB_DEFS]"}, {u"name", u"Extra"}, {u"vartype", u"4"}}));
  {
    // The addtabledef document is built by hand: a TABLES node holding one definition named
    // "[TAB_X]" with a single varchar field.
    auto doc = client_->Command(u"addtabledef");
    std::unique_ptr<TXmlNode> tables;
    doc->AddNode(u"TABLES", tables);
    TdbeTableDef def;
    def.TypeName = def.Name = u"[TAB_X]";
    def.AddField(u"F", 0, kVarTypeVarchar, 0, 0);
    def.ToXml(*tables);
    add("add a bracketed table definition", std::move(doc));
  }
  // Every document is built before any is posted, so the ids in it are the ones read at the start;
  // c.what names the failing case.
  for (Case& c : cases) {
    const THarnessReply reply = server_->Post(*c.doc);
    EXPECT_EQ(reply.Value(), c.failure) << c.what;
  }

  // None of the refused requests may have changed counts, structure or parameters, neither now nor
  // after reopening.
  EXPECT_EQ(Count(u"[TAB_DEFS]"), defs_count);
  EXPECT_EQ(Count(u"[TAB_FLDS]"), fields_count);
  EXPECT_EQ(Count(u"Kunden"), u"1");
  EXPECT_EQ(Structure(), structure);
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", u"Version"}}).Result(u"value_field"), u"7");
  Reopen();
  EXPECT_EQ(Structure(), structure);
  EXPECT_EQ(Count(u"Kunden"), u"1");
}

TEST_F(Guard, WhatClientsLegitimatelyTouchStillWorks) {
  // Parameters through their commands.
  EXPECT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Modus"}, {u"value", u"A"}}).Value(), u"0");
  // Round trip through the parameter commands: set, read back, delete.
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", u"Modus"}}).Result(u"value_field"), u"A");
  EXPECT_EQ(client_->Send(u"deletevalue", {{u"fieldname", u"Modus"}}).Value(), u"0");
  // The engine's tables are read, the window rows too; they are not written.
  EXPECT_EQ(client_->Send(u"getobjects", {{u"type", u"[TAB_PAR]"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"getobjects", {{u"type", u"[TAB_FORM]"}}).Value(), u"0");
  // Reading [TAB_FORM] works, while a create on it is refused with an empty value.
  EXPECT_EQ(client_->Update(u"CREATE", u"[TAB_FORM]", String(), {{u"formname", u"Haupt"}}).Value(), u"");
  // User tables keep every table command.
  EXPECT_EQ(client_->Send(u"tablerename", {{u"from", u"Kunden"}, {u"to", u"Klienten"}}).Value(), u"0");
  // The field goes into the table under its new name, so the rename above must have taken effect.
  EXPECT_EQ(
      client_->Send(u"fieldinsert", {{u"table", u"Klienten"}, {u"name", u"Ort"}, {u"vartype", u"4"}}).Value(),
      u"0");
  EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Klienten"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"tabledelete", {{u"name", u"Klienten"}}).Value(), u"0");
}

}  // namespace

namespace {

TEST_F(Guard, LineBreaksInClientNamesStayInOneLogLine) {
  std::mutex m;
  std::vector<std::string> logged;
  // The mutex guards logged between the listener's calls and the reading further down.
  const int listener = platform::AddOperatorListener([&](const std::string& l_Text) {
    std::lock_guard<std::mutex> lock(m);
    logged.push_back(l_Text);
  });
  // The name holds CR LF followed by text shaped like a log line of its own.
  const String forged = u"Fehlt\r\n2026-01-01 00:00:00 Fehler: 0:forged";
  // Three commands that may write the name into the log; their replies are not checked.
  client_->Send(u"tabledelete", {{u"name", forged}});
  client_->Send(u"getobjects", {{u"type", forged}});
  client_->Send(u"fieldinsert", {{u"table", forged}, {u"name", forged}, {u"vartype", u"4"}});
  // The log is flushed before the listener is removed, so lines still queued reach it.
  platform::FlushOperatorLog();
  platform::RemoveOperatorListener(listener);
  std::lock_guard<std::mutex> lock(m);
  size_t named = 0;
  for (const std::string& text : logged) {
    // No logged text may contain a raw CR or LF.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    // The escaped form shows a backslash with r and n where the line break was, keeping the name
    // inside one line.
    if (text.find("Fehlt\\r\\n2026-01-01 00:00:00 Fehler: 0:forged") != std::string::npos) ++named;
  }
  EXPECT_GE(named, 1u);  // the name is logged, escaped
}

}  // namespace
