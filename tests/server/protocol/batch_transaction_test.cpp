// Black-box tests of a transaction inside a batch on every kind that can roll back: a native and
// an SQLite database of server A, and a chained database of A whose data lives in an SQLite file of
// server B. What is stored is read past the connection under test: the native file through another
// connection, the SQLite files with the sqlite3 tool. A transaction is written whole or not at all:
// any change of it that fails makes its end roll back, whatever comes between and whichever
// connection of the database made it; a read decides nothing. The batch's answer says, per
// transaction it ended, whether it was written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud/scripted_server.h"
#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

std::string DbFile(const TServerHarness& l_Server, const String& l_Name) {
  return l_Server.LocalDbFolder() + "/" + StringToUtf8(l_Name);
}

// One database under test: two connections of A on it, and how many Posten are stored.
struct TTarget {
  String Name;  // the database's file name on A
  std::unique_ptr<TClient> Client;
  std::unique_ptr<TClient> Other;
  std::function<std::string()> Stored;
  // The same once every connection of A on the database is closed.
  std::function<std::string()> StoredAfterClose;
};

class WholeTransaction : public TChainedServers {
 protected:
  // A database of the kind ("native", "SQLite", "chained") with table Posten (Text).
  TTarget Make(const std::string& l_Kind) {
    TTarget target;
    if (l_Kind == "chained") {
      const String remote = UniqueDbName("whole", ".nebixdbx");
      auto direct = OpenClient(*b_, remote);
      EXPECT_EQ(direct->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}), u"0");
      const String chain = UniqueDbName("whole", ".nebixcloud");
      WriteConnectionFile(*a_, chain, "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
      target.Client = OpenClient(*a_, chain, false);
      target.Other = OpenClient(*a_, chain, false);
      const std::string file = DbFile(*b_, remote);
      target.Stored = [file] { return Sqlite3On(file, "SELECT COUNT(*) FROM POSTEN"); };
      target.StoredAfterClose = target.Stored;
      target.Name = chain;
      return target;
    }
    const String name = UniqueDbName("whole", l_Kind == "SQLite" ? ".nebixdbx" : ".nebix");
    target.Client = OpenClient(*a_, name);
    EXPECT_EQ(target.Client->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}), u"0");
    target.Other = OpenClient(*a_, name, false);
    target.Name = name;
    if (l_Kind == "SQLite") {
      const std::string file = DbFile(*a_, name);
      target.Stored = [file] { return Sqlite3On(file, "SELECT COUNT(*) FROM POSTEN"); };
      target.StoredAfterClose = target.Stored;
    } else {
      const TClient* reader = target.Other.get();
      target.Stored = [reader] {
        return StringToUtf8(reader->Send(u"objectcount", {{u"types", u"Posten"}}).Result(u"objectcount"));
      };
      // A connection of its own, which opens the file anew.
      TServerHarness* server = a_;
      target.StoredAfterClose = [server, name] {
        auto reader = OpenClient(*server, name, false);
        const String count = reader->Send(u"objectcount", {{u"types", u"Posten"}}).Result(u"objectcount");
        reader->Send(u"closedatabase");
        return StringToUtf8(count);
      };
    }
    return target;
  }

  // One line of a batch by its short name: "begin", "end", "create" (a new Posten), "fail" (a
  // new object of a missing table), "other-fail" (the same from the second connection), and words
  // that change nothing: "ping", "listdatabases", the misspelt "pnig", "exists" and "get" of a
  // missing object, "badcount" (a clause that cannot be read).
  static std::unique_ptr<TXML> Line(const TTarget& l_Target, const std::string& l_Step) {
    const TClient& c = *l_Target.Client;
    if (l_Step == "begin") return c.Command(u"begintransaction");
    if (l_Step == "end") return c.Command(u"endtransaction");
    if (l_Step == "create") return c.UpdateDocument(u"CREATE", u"Posten", String(), {{u"text", u"neu"}});
    if (l_Step == "fail") return c.UpdateDocument(u"CREATE", u"Fehlt", String(), {{u"text", u"nie"}});
    if (l_Step == "other-fail")
      return l_Target.Other->UpdateDocument(u"CREATE", u"Fehlt", String(), {{u"text", u"nie"}});
    if (l_Step == "exists") return c.Command(u"objectexists", {{u"id", u"fehlt@Posten"}});
    if (l_Step == "get") return c.Command(u"getobject", {{u"id", u"fehlt@Posten"}});
    if (l_Step == "badcount")
      return c.Command(u"objectcount", {{u"types", u"Posten"}, {u"where", u"[Text] = \"a\" AND"}});
    return c.Command(Utf8ToString(l_Step));  // ping, listdatabases, pnig
  }
};

// Every case on every kind: the batch, how many of its new objects are stored after it, its value
// (0 or not) and what it says of each transaction it ended.
TEST_F(WholeTransaction, ABatchWritesEachTransactionWholeOrNotAtAllAndSaysWhich) {
  struct Case {
    std::vector<std::string> Steps;
    int Written;
    bool ValueZero;
    const char* Transactions;
  };
  const Case cases[] = {
      // A later command of the same connection does not erase the failure.
      {{"begin", "create", "fail", "ping", "end"}, 0, false, "4"},
      {{"begin", "create", "fail", "listdatabases", "end"}, 0, false, "4"},
      {{"begin", "create", "fail", "pnig", "end"}, 0, false, "4"},
      // The transaction belongs to the database: another connection's failed change counts.
      {{"begin", "create", "other-fail", "end"}, 0, false, "4"},
      // Reads that find nothing decide nothing: check, then create.
      {{"begin", "exists", "get", "badcount", "create", "end"}, 1, false, "0"},
      // A failure outside the transaction, before it: the transaction is written, and says so.
      {{"fail", "begin", "create", "end"}, 1, false, "0"},
      // A second transaction after a failed first.
      {{"begin", "create", "fail", "end", "begin", "create", "end"}, 1, false, "4 0"},
      {{"begin", "create", "create", "end"}, 2, true, "0"},
  };
  for (const std::string kind : {"native", "SQLite", "chained"}) {
    TTarget target = Make(kind);
    ASSERT_FALSE(HasFailure()) << kind;
    int stored = 0;
    for (const Case& c : cases) {
      std::string steps;
      for (const std::string& s : c.Steps) steps += s + " ";
      SCOPED_TRACE(kind + ": " + steps);
      std::vector<std::unique_ptr<TXML>> lines;
      std::vector<TXML*> batch;
      for (const std::string& s : c.Steps) {
        lines.push_back(Line(target, s));
        batch.push_back(lines.back().get());
      }
      const THarnessReply reply = a_->PostBatch(batch);
      ASSERT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Value() == u"0", c.ValueZero) << StringToUtf8(reply.Value());
      EXPECT_EQ(StringToUtf8(reply.Result(u"transactions")), c.Transactions);
      stored += c.Written;
      EXPECT_EQ(target.Stored(), std::to_string(stored));
    }
  }
}

// A second connection's "begintransaction" while the first owns the database's transaction: in a
// batch, which holds the database, it cannot wait, so it fails at once and nothing of that
// connection runs up to its end; the first connection's transaction is written. No transaction is
// left open: later writes of any connection, also one opened afterwards, are stored and outlive
// every connection's closing.
TEST_F(WholeTransaction, ASecondBeginInABatchFailsAndLeavesNoTransactionOpen) {
  for (const std::string kind : {"native", "SQLite", "chained"}) {
    SCOPED_TRACE(kind);
    const int failures =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    TTarget target = Make(kind);
    ASSERT_EQ(::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(),
              failures);
    const TClient& k1 = *target.Client;
    const TClient& k2 = *target.Other;
    auto begin1 = k1.Command(u"begintransaction");
    auto create1 = k1.UpdateDocument(u"CREATE", u"Posten", String(), {{u"text", u"a"}});
    auto begin2 = k2.Command(u"begintransaction");
    auto create2 = k2.UpdateDocument(u"CREATE", u"Posten", String(), {{u"text", u"b"}});
    auto end2 = k2.Command(u"endtransaction");
    auto end1 = k1.Command(u"endtransaction");
    const THarnessReply reply =
        a_->PostBatch({begin1.get(), create1.get(), begin2.get(), create2.get(), end2.get(), end1.get()});
    ASSERT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Value(), u"4");
    EXPECT_EQ(StringToUtf8(reply.Result(u"transactions")), "4 0");
    EXPECT_EQ(target.Stored(), "1");

    // Later writes of either connection and of a new one are answered 0 and stored.
    EXPECT_FALSE(k2.Create(u"Posten", {{u"text", u"c"}}).empty());
    EXPECT_FALSE(k1.Create(u"Posten", {{u"text", u"d"}}).empty());
    auto k3 = OpenClient(*a_, target.Name, false);
    EXPECT_FALSE(k3->Create(u"Posten", {{u"text", u"e"}}).empty());
    // Each connection can begin and end a transaction of its own, which is written.
    for (const TClient* c : std::vector<const TClient*>{&k1, &k2, k3.get()}) {
      auto begin = c->Command(u"begintransaction");
      auto create = c->UpdateDocument(u"CREATE", u"Posten", String(), {{u"text", u"f"}});
      auto end = c->Command(u"endtransaction");
      const THarnessReply own = a_->PostBatch({begin.get(), create.get(), end.get()});
      EXPECT_EQ(own.Value(), u"0");
      EXPECT_EQ(own.Result(u"transactions"), u"0");
    }
    EXPECT_EQ(target.Stored(), "7");
    // Nothing was left in a transaction that the closing of every connection rolls back.
    for (const TClient* c : std::vector<const TClient*>{k3.get(), &k2, &k1})
      EXPECT_EQ(c->Send(u"closedatabase").Value(), u"0");
    EXPECT_EQ(target.StoredAfterClose(), "7");
  }
}

// A file-folder database has no transactions: each change is stored at once or not at all. An end
// after a failed change says so (6): the others of its transaction are stored, and sending it again
// would write them twice; with no failed change every change of it is stored (0).
TEST_F(WholeTransaction, AKindWithoutTransactionsSaysItsChangesStoodAlone) {
  const String name = UniqueDbName("whole", ".nebixnas");
  auto client = OpenClient(*a_, name);
  ASSERT_EQ(client->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}), u"0");
  auto count = [&] { return client->Send(u"objectcount", {{u"types", u"Posten"}}).Result(u"objectcount"); };
  auto begin = client->Command(u"begintransaction");
  auto end = client->Command(u"endtransaction");
  auto first = client->UpdateDocument(u"CREATE", u"Posten", u"f1", {{u"text", u"eins"}});
  auto again = client->UpdateDocument(u"CREATE", u"Posten", u"f1", {{u"text", u"nochmal"}});
  auto second = client->UpdateDocument(u"CREATE", u"Posten", u"f2", {{u"text", u"zwei"}});

  THarnessReply reply = a_->PostBatch({begin.get(), first.get(), again.get(), end.get()});
  EXPECT_NE(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"transactions"), u"6");
  EXPECT_EQ(count(), u"1");
  reply = a_->PostBatch({begin.get(), second.get(), end.get()});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"transactions"), u"0");
  EXPECT_EQ(count(), u"2");
  // The same when the changes came alone and only the end in a batch.
  client->Send(u"begintransaction");
  EXPECT_FALSE(client->Create(u"Posten", {{u"text", u"drei"}}).empty());
  EXPECT_TRUE(client->Create(u"Posten", {{u"text", u"doppelt"}}, u"f1").empty());
  reply = a_->PostBatch({end.get()});
  EXPECT_EQ(reply.Value(), u"6");
  EXPECT_EQ(reply.Result(u"transactions"), u"6");
  EXPECT_EQ(count(), u"3");
}

// The other server of a chained database takes the batch of a transaction and closes the
// connection without a reply, as one killed while it runs would: this server cannot know whether it
// was written and says so (5), never "nothing written" (4), and does not send it again.
TEST_F(WholeTransaction, AChainedEndWithoutAnAnswerSaysItCannotKnow) {
  TScriptedServer peer([](const TRequest& r) {
    if (r.Path == "/nebix.transaction") return kCloseUnanswered;
    if (r.Command == u"opendatabase") return Reply(u"0", {{u"dbconnection", u"S1"}});
    if (r.Command != u"gettablestructure") return Reply(u"0");
    auto doc = NewReplyDocument();
    doc->AddNode(u"RESULT");
    doc->ActiveNode->SetText(u"value", u"4");
    std::unique_ptr<TXmlNode> tables;
    doc->AddNode(u"TABLES", tables);
    TdbeTableDefs defs;
    TdbeTableDef* def = defs.Add(u"Posten", 0, 0);
    def->Name = u"Posten";
    def->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
    def->AddField(u"Text", 0, kVarTypeVarchar, 0, 0);
    defs.ToXml(*tables);
    return StringToUtf8(doc->AsText(true, false));
  });
  const String chain = UniqueDbName("cut", ".nebixcloud");
  WriteConnectionFile(*a_, chain, "server=" + StringToUtf8(peer.Url()) + "\r\ndatabase=remote.nebixdbx\r\n");
  auto client = OpenClient(*a_, chain, false);
  auto begin = client->Command(u"begintransaction");
  auto create = client->UpdateDocument(u"CREATE", u"Posten", String(), {{u"text", u"vielleicht"}});
  auto end = client->Command(u"endtransaction");
  const THarnessReply reply = a_->PostBatch({begin.get(), create.get(), end.get()});
  EXPECT_EQ(reply.Value(), u"5");
  EXPECT_EQ(reply.Result(u"transactions"), u"5");
  int batches = 0;
  for (const TRequest& r : peer.Requests()) batches += r.Path == "/nebix.transaction" ? 1 : 0;
  EXPECT_EQ(batches, 1);
}

// The server ends (SIGTERM) while a transaction is open: the end rolls it back, so nothing of it is
// stored after the next start and no aborted transaction is left for the next opening to undo.
TEST_F(WholeTransaction, TheServersEndRollsBackAnOpenTransaction) {
  std::vector<String> names;
  for (const char* extension : {".nebix", ".nebixdbx"}) {
    names.push_back(UniqueDbName("end", extension));
    auto client = OpenClient(*a_, names.back());
    ASSERT_EQ(client->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}), u"0");
    ASSERT_FALSE(client->Create(u"Posten", {{u"text", u"davor"}}).empty());
    client->Send(u"begintransaction");
    ASSERT_FALSE(client->Create(u"Posten", {{u"text", u"offen"}}).empty());
  }
  ASSERT_TRUE(a_->Terminate());
  ASSERT_TRUE(a_->Restart());
  for (const String& name : names) {
    auto reader = OpenClient(*a_, name, false);
    EXPECT_EQ(reader->Send(u"objectcount", {{u"types", u"Posten"}}).Result(u"objectcount"), u"1")
        << StringToUtf8(name);
    reader->Send(u"closedatabase");
  }
  LogBarrier(*a_, "endbarrier");
  EXPECT_EQ(a_->LogCount("abgebrochene Transaktion"), 0u) << a_->ProgramLog();
}

// A batch of one "endtransaction" answers as before: 0 when written, else not written.
TEST_F(WholeTransaction, AnEndAloneAnswersWhetherItWasWritten) {
  TTarget target = Make("native");
  ASSERT_FALSE(HasFailure());
  auto end = target.Client->Command(u"endtransaction");
  target.Client->Send(u"begintransaction");
  ASSERT_FALSE(target.Client->Create(u"Posten", {{u"text", u"eins"}}).empty());
  THarnessReply reply = a_->PostBatch({end.get()});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"transactions"), u"0");
  EXPECT_EQ(target.Stored(), "1");
  // Nothing to end.
  reply = a_->PostBatch({end.get()});
  EXPECT_EQ(reply.Value(), u"4");
  EXPECT_EQ(reply.Result(u"transactions"), u"4");
}

}  // namespace
