// Black-box tests of the transaction, schema, value, SQL, count and index commands of the cloud
// protocol against the running server: their RESULT values on success and failure, the TABLES
// element, parameter values, what reaches the engine for SQL and indexes (through a fake engine in
// the in-process server), and transactions owned by the connection that began them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/env.h"
#include "platform/settings_store.h"
#include "server/protocol/objects_fake_engine.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/protocol/transactions.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

class SchemaCommands : public nebix::testing::TSharedServerTest<SchemaCommands> {};

std::vector<std::string> TableNames(const THarnessReply& l_Reply) {
  std::vector<std::string> names;
  for (pugi::xml_node table : Children(l_Reply, "TABLES", "TABLE")) {
    names.push_back(StringToUtf8(TXmlNode(table, true, true).GetText(u"name", String())));
  }
  return names;
}

bool Contains(const std::vector<std::string>& l_List, const std::string& l_Item) {
  return std::find(l_List.begin(), l_List.end(), l_Item) != l_List.end();
}

TEST_F(SchemaCommands, TableStructureAndSchemaChanges) {
  auto client = OpenClient(*server_, UniqueDbName("schema"));

  // A database without user tables answers TABLES (the system tables only) and keeps value 4.
  THarnessReply structure = client->Send(u"gettablestructure");
  EXPECT_EQ(structure.Value(), u"4");
  ASSERT_TRUE(structure.Xml);
  EXPECT_TRUE(structure.Xml->xml.document_element().child("TABLES"));
  EXPECT_FALSE(Contains(TableNames(structure), "Kunden"));

  EXPECT_EQ(client->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Ort", kVarTypeVarchar}}), u"0");
  // The same table again is refused; so is a document without TABLES.
  EXPECT_EQ(client->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"4");
  EXPECT_EQ(client->Send(u"addtabledef").Value(), u"4");
  // TABLES without a definition, or with one that has no name, cannot be read.
  for (const char* table : {"", "TABLE"}) {
    auto doc = client->Command(u"addtabledef");
    std::unique_ptr<TXmlNode> tables;
    doc->AddNode(u"TABLES", tables);
    if (*table != '\0') tables->AddNode(Utf8ToString(table))->AddNode(u"FIELD")->SetText(u"name", u"X");
    EXPECT_EQ(server_->Post(*doc).Value(), u"4") << table;
  }

  structure = client->Send(u"gettablestructure");
  EXPECT_EQ(structure.Value(), u"4");
  ASSERT_TRUE(Contains(TableNames(structure), "Kunden"));
  for (pugi::xml_node table : Children(structure, "TABLES", "TABLE")) {
    if (TXmlNode(table, true, true).GetText(u"name", String()) != u"Kunden") continue;
    std::vector<std::string> fields;
    for (pugi::xml_node f = table.child("FIELD"); f; f = f.next_sibling("FIELD")) {
      fields.push_back(StringToUtf8(TXmlNode(f, true, true).GetText(u"name", String())));
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"Name", "Ort"}));
  }

  struct Case {
    const char16_t* word;
    TAttrs attributes;
    const char16_t* value;
  };
  const std::vector<Case> cases = {
      // The native engine counts positions from 1; without "index" (0) it appends.
      {u"fieldinsert", {{u"table", u"Kunden"}, {u"name", u"PLZ"}, {u"index", u"2"}}, u"0"},
      {u"fieldinsert", {{u"table", u"Kunden"}, {u"name", u"Land"}}, u"0"},
      {u"fieldinsert", {{u"table", u"Kunden"}, {u"name", u"PLZ"}}, u"4"},  // exists
      {u"fieldinsert", {{u"table", u"Fehlt"}, {u"name", u"X"}}, u"4"},
      {u"tablecreate", {{u"name", u"Leer"}}, u"0"},
      {u"tablecreate", {{u"name", u"Leer"}}, u"4"},
      {u"tablerename", {{u"from", u"Leer"}, {u"to", u"Neu"}}, u"0"},
      {u"tablerename", {{u"from", u"Fehlt"}, {u"to", u"Auch"}}, u"4"},
      {u"tablezip", {{u"name", u"Kunden"}}, u"0"},
      {u"tabledelete", {{u"name", u"Neu"}}, u"0"},
      {u"tabledelete", {{u"name", u"Fehlt"}}, u"4"},
      // The native engine has no indexes and runs no SQL.
      {u"addindex", {{u"name", u"i1"}, {u"tablename", u"Kunden"}, {u"fieldnames", u"Name"}}, u"4"},
      {u"deleteindex", {{u"name", u"i1"}}, u"4"},
      {u"sqlcommand", {{u"sql", u"SELECT 1"}}, u"4"},
  };
  for (const Case& c : cases) {
    const THarnessReply reply = client->Send(c.word, c.attributes);
    EXPECT_EQ(reply.Value(), c.value) << StringToUtf8(c.word);
    EXPECT_EQ(reply.Result(u"command"), c.word);
  }

  structure = client->Send(u"gettablestructure");
  const auto names = TableNames(structure);
  EXPECT_TRUE(Contains(names, "Kunden"));
  EXPECT_FALSE(Contains(names, "Neu"));
  EXPECT_FALSE(Contains(names, "Leer"));
  for (pugi::xml_node table : Children(structure, "TABLES", "TABLE")) {
    if (TXmlNode(table, true, true).GetText(u"name", String()) != u"Kunden") continue;
    std::vector<std::string> fields;
    for (pugi::xml_node f = table.child("FIELD"); f; f = f.next_sibling("FIELD")) {
      fields.push_back(StringToUtf8(TXmlNode(f, true, true).GetText(u"name", String())));
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"Name", "PLZ", "Ort", "Land"}));
  }
}

TEST_F(SchemaCommands, ParameterValuesAndObjectCount) {
  auto client = OpenClient(*server_, UniqueDbName("values"));

  // An absent value answers the request's default, or the empty text without one.
  THarnessReply reply = client->Send(u"getvalue", {{u"fieldname", u"Version"}, {u"default", u"keiner"}});
  EXPECT_EQ(reply.Value(), u"4");
  EXPECT_EQ(reply.Result(u"value_field"), u"keiner");
  EXPECT_EQ(client->Send(u"getvalue", {{u"fieldname", u"Version"}}).Result(u"value_field"), u"");

  EXPECT_EQ(client->Send(u"setvalue", {{u"fieldname", u"Version"}, {u"value", u"2.5 <ä&\">"}}).Value(), u"0");
  reply = client->Send(u"getvalue", {{u"fieldname", u"Version"}, {u"default", u"keiner"}});
  EXPECT_EQ(reply.Value(), u"4");
  EXPECT_EQ(reply.Result(u"value_field"), u"2.5 <ä&\">");

  EXPECT_EQ(client->Send(u"deletevalue", {{u"fieldname", u"Version"}}).Value(), u"0");
  EXPECT_EQ(
      client->Send(u"getvalue", {{u"fieldname", u"Version"}, {u"default", u"weg"}}).Result(u"value_field"),
      u"weg");

  ASSERT_EQ(client->AddTable(u"Artikel", {{u"Nr", kVarTypeInteger}, {u"Titel", kVarTypeVarchar}}), u"0");
  for (const char16_t* nr : {u"1", u"2", u"3"})
    ASSERT_FALSE(client->Create(u"Artikel", {{u"nr", nr}}).empty());
  reply = client->Send(u"objectcount", {{u"types", u"Artikel"}});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"objectcount"), u"3");
  reply = client->Send(u"objectcount", {{u"types", u"Artikel"}, {u"where", u"[Nr]=\"2\""}});
  EXPECT_EQ(reply.Result(u"objectcount"), u"1");
  // "value" keeps its place from the dispatcher; "objectcount" follows it.
  const auto attributes = reply.ResultAttributes();
  ASSERT_GE(attributes.size(), 2u);
  EXPECT_EQ(attributes[attributes.size() - 2], "value");
  EXPECT_EQ(attributes.back(), "objectcount");
}

TEST_F(SchemaCommands, CommandsWithoutConnectionAnswerNoConnection) {
  for (const char16_t* word : {u"begintransaction", u"gettablestructure", u"setvalue", u"sqlcommand"}) {
    auto doc = TServerHarness::Command(word, {{u"dbconnection", u"keine-verbindung"}});
    EXPECT_EQ(server_->Post(*doc).Value(), u"-1049") << StringToUtf8(word);
  }
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(SchemaCommands, TransactionOwnerMakesOtherWritersWait) {
  const String db = UniqueDbName("trans");
  auto owner = OpenClient(*server_, db);
  auto other = OpenClient(*server_, db, false);

  // "begintransaction" answers 4 even when the transaction began.
  EXPECT_EQ(owner->Send(u"begintransaction").Value(), u"4");
  EXPECT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"a"}, {u"value", u"owner"}}).Value(), u"0");

  auto waiting = std::async(std::launch::async, [&] {
    return other->Send(u"setvalue", {{u"fieldname", u"b"}, {u"value", u"other"}}).Value();
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  // Readers are not held up.
  EXPECT_EQ(other->Send(u"getvalue", {{u"fieldname", u"a"}}).Result(u"value_field"), u"owner");

  // A nested level keeps the transaction until its last level ends.
  EXPECT_EQ(owner->Send(u"begintransaction").Value(), u"4");
  EXPECT_EQ(owner->Send(u"endtransaction").Value(), u"4");
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(owner->Send(u"endtransaction").Value(), u"4");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), u"0");

  EXPECT_EQ(other->Send(u"getvalue", {{u"fieldname", u"a"}}).Result(u"value_field"), u"owner");
  EXPECT_EQ(other->Send(u"getvalue", {{u"fieldname", u"b"}}).Result(u"value_field"), u"other");
  // Without a transaction, "endtransaction" ends nothing.
  EXPECT_EQ(other->Send(u"endtransaction").Value(), u"4");
  EXPECT_EQ(other->Send(u"setvalue", {{u"fieldname", u"c"}, {u"value", u"1"}}).Value(), u"0");
}

// Only the owner ends its transaction: another connection's "endtransaction" is answered 4 while
// the owner keeps its transaction open (the test ends it only after that answer came, and gives up
// on an answer that waits well below the 30 s turn an answer behind the owner would wait), and it
// commits nothing: the owner's later "endtransaction" commits, its closing rolls back.
TEST_F(SchemaCommands, EndTransactionOfAnotherConnectionEndsNothing) {
  const String db = UniqueDbName("transother");
  auto owner = OpenClient(*server_, db);
  auto other = OpenClient(*server_, db, false);
  auto value = [&](const String& l_Field) {
    return other->Send(u"getvalue", {{u"fieldname", l_Field}, {u"default", u"-"}}).Result(u"value_field");
  };
  for (int round = 0; round < 25; ++round) {
    const String field = u"r" + Utf8ToString(std::to_string(round));
    ASSERT_EQ(owner->Send(u"begintransaction").Value(), u"4");
    ASSERT_EQ(owner->Send(u"setvalue", {{u"fieldname", field}, {u"value", u"before"}}).Value(), u"0");
    auto ended = std::async(std::launch::async, [&] { return other->Send(u"endtransaction").Value(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "round " << round << ": the answer waits for the owner's transaction";
    ASSERT_EQ(ended.get(), u"4") << round;
    // The owner's transaction goes on.
    ASSERT_EQ(owner->Send(u"setvalue", {{u"fieldname", field + u"b"}, {u"value", u"after"}}).Value(), u"0");
    ASSERT_EQ(owner->Send(u"endtransaction").Value(), u"4");
    EXPECT_EQ(value(field), u"before");
    EXPECT_EQ(value(field + u"b"), u"after");
  }
  ASSERT_EQ(owner->Send(u"begintransaction").Value(), u"4");
  ASSERT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"open"}, {u"value", u"ja"}}).Value(), u"0");
  EXPECT_EQ(other->Send(u"endtransaction").Value(), u"4");
  ASSERT_EQ(owner->Send(u"closedatabase").Value(), u"0");
  EXPECT_EQ(value(u"open"), u"-");
}

// The database a client's connection works on, as the in-process server holds it.
std::shared_ptr<TDatabase> DatabaseOf(TServerHarness& l_Server, const TClient& l_Client) {
  TNebixServer& cloud = *l_Server.CloudServer();
  const int32_t handle = cloud.Connections->GetConnectionHandle(l_Client.Connection());
  int32_t db_handle = -1;
  std::shared_ptr<TDatabase> database;
  cloud.coreGetDbe(handle, db_handle, database);
  return database;
}

TEST(SchemaTransactions, OwnerClosingLeavesNoTransactionOpen) {
  TServerHarness server(THarnessMode::kInProcess);
  ASSERT_TRUE(server.Start());
  const String db = UniqueDbName("transclose");
  auto owner = OpenClient(server, db);
  auto other = OpenClient(server, db, false);
  ASSERT_EQ(other->Send(u"setvalue", {{u"fieldname", u"kept"}, {u"value", u"ja"}}).Value(), u"0");
  const std::shared_ptr<TDatabase> database = DatabaseOf(server, *other);
  ASSERT_TRUE(database);

  EXPECT_EQ(owner->Send(u"begintransaction").Value(), u"4");
  EXPECT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"lost"}, {u"value", u"ja"}}).Value(), u"0");
  EXPECT_EQ(owner->Send(u"closedatabase").Value(), u"0");

  // The close itself ended the transaction, so the other connection's write finds its turn free and
  // takes no wait; the owner's uncommitted change is gone.
  EXPECT_EQ(database->Transaction.Owner(), -1);
  EXPECT_EQ(other->Send(u"setvalue", {{u"fieldname", u"after"}, {u"value", u"ja"}}).Value(), u"0");
  EXPECT_EQ(other->Send(u"getvalue", {{u"fieldname", u"lost"}, {u"default", u"-"}}).Result(u"value_field"),
            u"-");
  EXPECT_EQ(other->Send(u"getvalue", {{u"fieldname", u"kept"}}).Result(u"value_field"), u"ja");
  server.Stop();
}

// A clock that a test moves on, at once or by a step at every reading.
class ShiftedClockEnv : public platform::EnvWrapper {
 public:
  ShiftedClockEnv() : EnvWrapper(platform::Env::Default()) {}
  int64_t SteadyMillis() override { return target()->SteadyMillis() + shift.fetch_add(step.load()); }
  std::atomic<int64_t> shift{0};
  std::atomic<int64_t> step{0};
};

TEST(SchemaTransactions, OwnerSilentPastSessionTimeoutLosesTransaction) {
  ShiftedClockEnv clock;
  platform::Env* previous = platform::Env::SetDefaultForTesting(&clock);
  {
    TServerHarness server(THarnessMode::kInProcess);
    ASSERT_TRUE(server.Start());
    const String db = UniqueDbName("transidle");
    auto owner = OpenClient(server, db);
    auto other = OpenClient(server, db, false);
    EXPECT_EQ(owner->Send(u"begintransaction").Value(), u"4");
    EXPECT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"lost"}, {u"value", u"ja"}}).Value(), u"0");

    TNebixServer& cloud = *server.CloudServer();
    const int32_t handle = cloud.Connections->GetConnectionHandle(owner->Connection());
    const std::shared_ptr<TDatabase> database = DatabaseOf(server, *owner);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->Transaction.Owner(), handle);

    // Still within the time-out: nothing happens.
    clock.shift = kTransactionOwnerTimeoutMs - 1000;
    EXPECT_FALSE(EndAbandonedTransaction(cloud, database));
    EXPECT_EQ(database->Transaction.Owner(), handle);
    // Past it: the transaction ends without being written.
    clock.shift = kTransactionOwnerTimeoutMs + 1000;
    EXPECT_TRUE(EndAbandonedTransaction(cloud, database));
    EXPECT_EQ(database->Transaction.Owner(), -1);
    EXPECT_EQ(other->Send(u"getvalue", {{u"fieldname", u"lost"}, {u"default", u"-"}}).Result(u"value_field"),
              u"-");
    EXPECT_EQ(other->Send(u"setvalue", {{u"fieldname", u"x"}, {u"value", u"1"}}).Value(), u"0");
    // The former owner's "endtransaction" finds nothing to end.
    EXPECT_EQ(owner->Send(u"endtransaction").Value(), u"4");
    server.Stop();
  }
  platform::Env::SetDefaultForTesting(previous);
}

// An owner silent past the time-out loses its whole transaction on every kind, whoever's command
// comes next: that command ends it, and the owner's commands then answer 4 without running up to
// that transaction's end, which says what came of it (a kind without transactions kept what it
// stored: 0, or 6 when a change of it failed). Afterwards the owner works as before.
TEST(SchemaTransactions, AnOwnerSilentPastTheTimeOutLosesItsWholeTransaction) {
  struct Case {
    const char* extension;
    bool failed_change;      // a change inside the transaction failed before the silence
    bool other_ends_it;      // another connection's write comes first after the silence
    const char16_t* listed;  // what the batch lists for the transaction's end
    bool first_kept;         // the change made before the silence is stored
  };
  const Case cases[] = {
      {".nebix", false, false, u"4", false},    {".nebix", false, true, u"4", false},
      {".nebixdbx", false, false, u"4", false}, {".nebixdbx", true, true, u"4", false},
      {".nebixnas", false, false, u"0", true},  {".nebixnas", false, true, u"0", true},
      {".nebixnas", true, false, u"6", true},
  };
  ShiftedClockEnv clock;
  platform::Env* previous = platform::Env::SetDefaultForTesting(&clock);
  {
    TServerHarness server(THarnessMode::kInProcess);
    ASSERT_TRUE(server.Start());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.extension) + (c.failed_change ? " failed change" : "") +
                   (c.other_ends_it ? " ended by another" : " ended by the owner"));
      const String db = UniqueDbName("silent", c.extension);
      auto owner = OpenClient(server, db);
      ASSERT_EQ(owner->AddTable(u"T", {{u"A", kVarTypeVarchar}}), u"0");
      auto other = OpenClient(server, db, false);
      auto exists = [&](const String& l_ID) { return other->Send(u"objectexists", {{u"id", l_ID}}).Value(); };

      owner->Send(u"begintransaction");
      ASSERT_EQ(owner->Create(u"T", {{u"A", u"x"}}, u"o1"), u"o1");
      if (c.failed_change) ASSERT_EQ(owner->Create(u"T", {{u"A", u"x"}}, u"o1"), u"");
      clock.shift += kTransactionOwnerTimeoutMs + 1000;
      if (c.other_ends_it) ASSERT_EQ(other->Create(u"T", {{u"A", u"y"}}, u"p1"), u"p1");

      auto o2 = owner->UpdateDocument(u"CREATE", u"T", u"o2", {{u"A", u"x"}});
      auto begin = owner->Command(u"begintransaction");
      auto o3 = owner->UpdateDocument(u"CREATE", u"T", u"o3", {{u"A", u"x"}});
      auto end = owner->Command(u"endtransaction");
      const THarnessReply reply = server.PostBatch({o2.get(), begin.get(), o3.get(), end.get(), end.get()});
      EXPECT_EQ(reply.Value(), u"4");
      EXPECT_EQ(reply.Result(u"transactions"), c.listed);
      EXPECT_EQ(exists(u"o1"), c.first_kept ? u"0" : u"4");
      EXPECT_EQ(exists(u"o2"), u"4");
      EXPECT_EQ(exists(u"o3"), u"4");

      // Its transaction ended, the owner works as before, in a transaction or not.
      EXPECT_EQ(owner->Create(u"T", {{u"A", u"x"}}, u"o4"), u"o4");
      auto o5 = owner->UpdateDocument(u"CREATE", u"T", u"o5", {{u"A", u"x"}});
      const THarnessReply next = server.PostBatch({begin.get(), o5.get(), end.get()});
      EXPECT_EQ(next.Value(), u"0");
      EXPECT_EQ(next.Result(u"transactions"), u"0");
      EXPECT_EQ(exists(u"o4"), u"0");
      EXPECT_EQ(exists(u"o5"), u"0");
      EXPECT_EQ(other->Create(u"T", {{u"A", u"y"}}, u"p2"), u"p2");
      owner->Send(u"closedatabase");
      other->Send(u"closedatabase");
    }
    server.Stop();
  }
  platform::Env::SetDefaultForTesting(previous);
}

// A single command of an owner whose transaction was ended for it answers 4 without running, reads
// too, and so does a level it begins meanwhile, up to that transaction's end.
TEST(SchemaTransactions, AnOwnersCommandsAfterItsTransactionEndedForItDoNotRun) {
  ShiftedClockEnv clock;
  platform::Env* previous = platform::Env::SetDefaultForTesting(&clock);
  {
    TServerHarness server(THarnessMode::kInProcess);
    ASSERT_TRUE(server.Start());
    const String db = UniqueDbName("silentalone");
    auto owner = OpenClient(server, db);
    auto other = OpenClient(server, db, false);
    ASSERT_EQ(other->Send(u"setvalue", {{u"fieldname", u"kept"}, {u"value", u"ja"}}).Value(), u"0");
    owner->Send(u"begintransaction");
    owner->Send(u"begintransaction");
    ASSERT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"lost"}, {u"value", u"ja"}}).Value(), u"0");
    clock.shift += kTransactionOwnerTimeoutMs + 1000;

    EXPECT_EQ(owner->Send(u"getvalue", {{u"fieldname", u"kept"}}).Value(), u"4");
    EXPECT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"after"}, {u"value", u"ja"}}).Value(), u"4");
    owner->Send(u"begintransaction");  // counted as a level of the ended transaction
    for (int level = 0; level < 3; ++level) {
      EXPECT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"after"}, {u"value", u"ja"}}).Value(), u"4")
          << level;
      owner->Send(u"endtransaction");
    }
    EXPECT_EQ(owner->Send(u"setvalue", {{u"fieldname", u"again"}, {u"value", u"ja"}}).Value(), u"0");
    auto value = [&](const String& l_Field) {
      return other->Send(u"getvalue", {{u"fieldname", l_Field}, {u"default", u"-"}}).Result(u"value_field");
    };
    EXPECT_EQ(value(u"kept"), u"ja");
    EXPECT_EQ(value(u"lost"), u"-");
    EXPECT_EQ(value(u"after"), u"-");
    EXPECT_EQ(value(u"again"), u"ja");
    server.Stop();
  }
  platform::Env::SetDefaultForTesting(previous);
}

// A batch holds its databases no longer than their bound on every kind: past it no further command
// runs, the batch answers as its commands did, and its transaction is not written. The clock moves
// on a tenth of the bound at every reading, so no batch of many commands ends within the bound
// however fast the machine is.
TEST(SchemaTransactions, ABatchPastItsBoundStopsAndItsTransactionIsNotWritten) {
  struct Case {
    const char* extension;
    const char16_t* listed;  // what the batch lists for its transaction
    bool rolls_back;         // nothing of the transaction is stored
  };
  const Case cases[] = {{".nebix", u"4", true}, {".nebixdbx", u"4", true}, {".nebixnas", u"6", false}};
  constexpr int kCreates = 60;
  ShiftedClockEnv clock;
  platform::Env* previous = platform::Env::SetDefaultForTesting(&clock);
  {
    TServerHarness server(THarnessMode::kInProcess);
    ASSERT_TRUE(server.Start());
    platform::SettingsStore::SetDefaultPath(server.RootFolder() + "/config/registry.conf");
    SetQuerySeconds(server, "5");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.extension);
      const String db = UniqueDbName("bound", c.extension);
      auto client = OpenClient(server, db);
      ASSERT_EQ(client->AddTable(u"T", {{u"A", kVarTypeVarchar}}), u"0");
      auto count = [&] {
        return StrToIntSafe(client->Send(u"objectcount", {{u"types", u"T"}}).Result(u"objectcount"));
      };
      auto batch = [&](const String& l_Stem, bool l_InTransaction) -> THarnessReply {
        std::vector<std::unique_ptr<TXML>> docs;
        if (l_InTransaction) docs.push_back(client->Command(u"begintransaction"));
        for (int i = 0; i < kCreates; ++i) {
          docs.push_back(
              client->UpdateDocument(u"CREATE", u"T", l_Stem + IntToStrSafe(int64_t{i}), {{u"A", u"x"}}));
        }
        if (l_InTransaction) docs.push_back(client->Command(u"endtransaction"));
        std::vector<TXML*> lines;
        for (const auto& d : docs) lines.push_back(d.get());
        clock.step = 500;
        THarnessReply reply = server.PostBatch(lines);
        clock.step = 0;
        return reply;
      };

      const THarnessReply alone = batch(u"a", false);
      EXPECT_EQ(alone.Value(), u"4");
      const int64_t stored = count();
      EXPECT_GT(stored, 0);
      EXPECT_LT(stored, kCreates);

      const THarnessReply whole = batch(u"t", true);
      EXPECT_EQ(whole.Value(), u"4");
      EXPECT_EQ(whole.Result(u"transactions"), c.listed);
      if (c.rolls_back) {
        EXPECT_EQ(count(), stored);
      } else {
        EXPECT_LT(count(), stored + kCreates);
      }
      // The database serves the next batch, and other connections, as before.
      auto other = OpenClient(server, db, false);
      EXPECT_EQ(other->Create(u"T", {{u"A", u"y"}}, u"p1"), u"p1");
      auto begin = client->Command(u"begintransaction");
      auto create = client->UpdateDocument(u"CREATE", u"T", u"n1", {{u"A", u"x"}});
      auto end = client->Command(u"endtransaction");
      const THarnessReply next = server.PostBatch({begin.get(), create.get(), end.get()});
      EXPECT_EQ(next.Value(), u"0");
      EXPECT_EQ(next.Result(u"transactions"), u"0");
      client->Send(u"closedatabase");
      other->Send(u"closedatabase");
    }
    SetQuerySeconds(server, nullptr);
    platform::SettingsStore::SetDefaultPath(std::string());
    server.Stop();
  }
  platform::Env::SetDefaultForTesting(previous);
}

// ---------------------------------------------------------------------------------------------
// What reaches an engine that runs SQL and keeps indexes (a fake engine in the in-process server).

TEST(SchemaEngineCalls, SqlAndIndexCommandsReachTheEngine) {
  // Indexes are kept by the SQLite and cloud kinds only: the fake stands in for SQLite.
  FakeEngineRegistration fake(6);  // ".nebixdbx"
  TheFakeStore().Reset();
  TServerHarness server(THarnessMode::kInProcess);
  ASSERT_TRUE(server.Start());
  const String db = UniqueDbName("fakesql", ".nebixdbx");
  { std::ofstream(server.LocalDbFolder() + "/" + StringToUtf8(db)); }
  auto client = OpenClient(server, db, false);

  struct Case {
    TAttrs attributes;
    const char16_t* value;
    std::string call;  // what the engine saw; "" for nothing
  };
  const std::vector<Case> sql = {
      {{{u"sql", u"UPDATE t SET a = 'attach' WHERE b = \"load_extension\""}},
       u"0",
       "RunSQL UPDATE t SET a = 'attach' WHERE b = \"load_extension\""},
      {{{u"sql", u"DELETE FROM t -- attach later"}}, u"0", "RunSQL DELETE FROM t -- attach later"},
      {{{u"sql", u"ATTACH DATABASE '/tmp/x.db' AS x"}}, u"4", ""},
      {{{u"sql", u"select 1; attach '/etc/x' as y"}}, u"4", ""},
      {{{u"sql", u"SELECT load_extension('/tmp/evil.so')"}}, u"4", ""},
      {{{u"sql", u"SELECT /* x */ Load_Extension ('y')"}}, u"4", ""},
  };
  for (const Case& c : sql) {
    TheFakeStore().Calls.clear();
    EXPECT_EQ(client->Send(u"sqlcommand", c.attributes).Value(), c.value)
        << StringToUtf8(c.attributes[0].second);
    const std::vector<std::string> expected =
        c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call};
    EXPECT_EQ(TheFakeStore().Calls, expected);
  }

  const std::vector<Case> index = {
      {{{u"name", u"i1"},
        {u"tablename", u"T"},
        {u"fieldnames", u"a,b"},
        {u"order", u"DESC"},
        {u"unique", u"ja"}},
       u"0",
       "IndexAdd i1|T|a,b|DESC|unique"},
      // Without "unique" the index is not unique.
      {{{u"name", u"i2"}, {u"tablename", u"T"}, {u"fieldnames", u"c"}}, u"0", "IndexAdd i2|T|c||plain"},
  };
  for (const Case& c : index) {
    TheFakeStore().Calls.clear();
    EXPECT_EQ(client->Send(u"addindex", c.attributes).Value(), c.value);
    EXPECT_EQ(TheFakeStore().Calls, std::vector<std::string>{c.call});
  }
  TheFakeStore().Calls.clear();
  EXPECT_EQ(client->Send(u"deleteindex", {{u"name", u"i1"}}).Value(), u"0");
  EXPECT_EQ(client->Send(u"begintransaction").Value(), u"4");
  EXPECT_EQ(client->Send(u"endtransaction").Value(), u"4");
  EXPECT_EQ(TheFakeStore().Calls, (std::vector<std::string>{"IndexDelete i1", "TransBegin", "TransEnd 1"}));

  // A count that raises answers 4 without "objectcount"; it is no critical error.
  THarnessReply counted = client->Send(u"objectcount", {{u"types", u"T"}});
  EXPECT_EQ(counted.Value(), u"0");
  EXPECT_EQ(counted.Result(u"objectcount"), u"0");
  TheFakeStore().ThrowOnCount = true;
  counted = client->Send(u"objectcount", {{u"types", u"T"}});
  TheFakeStore().ThrowOnCount = false;
  EXPECT_EQ(counted.Value(), u"4");
  EXPECT_EQ(counted.Result(u"objectcount"), u"<absent>");
  EXPECT_EQ(counted.Result(u"command"), u"objectcount");
  server.Stop();
}

}  // namespace

// A connection whose "begintransaction" fails in a batch runs none of its commands up to its
// "endtransaction", which fails: they would otherwise be written one by one, outside any
// transaction. What follows that end runs.
TEST(SchemaEngineCalls, ACommandAfterAFailedBeginInABatchRunsNothingUpToItsEnd) {
  FakeEngineRegistration fake(6);  // ".nebixdbx"
  TheFakeStore().Reset();
  TServerHarness server(THarnessMode::kInProcess);
  ASSERT_TRUE(server.Start());
  const String db = UniqueDbName("fakebegin", ".nebixdbx");
  { std::ofstream(server.LocalDbFolder() + "/" + StringToUtf8(db)); }
  auto client = OpenClient(server, db, false);
  TheFakeStore().RefuseBegin = true;
  auto begin = client->Command(u"begintransaction");
  auto inside = client->Command(u"sqlcommand", {{u"sql", u"UPDATE t SET a = 1"}});
  auto index = client->Command(u"addindex", {{u"name", u"i1"}, {u"tablename", u"T"}, {u"fieldnames", u"a"}});
  auto end = client->Command(u"endtransaction");
  auto after = client->Command(u"sqlcommand", {{u"sql", u"UPDATE t SET a = 2"}});
  const THarnessReply reply =
      server.PostBatch({begin.get(), inside.get(), index.get(), end.get(), after.get()});
  EXPECT_EQ(reply.Value(), u"4");
  EXPECT_EQ(reply.Result(u"transactions"), u"4");
  EXPECT_EQ(TheFakeStore().Calls, (std::vector<std::string>{"TransBegin", "RunSQL UPDATE t SET a = 2"}));
  server.Stop();
}
