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
  std::unique_ptr<TClient> Client;
  std::unique_ptr<TClient> Other;
  std::function<std::string()> Stored;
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
      return target;
    }
    const String name = UniqueDbName("whole", l_Kind == "SQLite" ? ".nebixdbx" : ".nebix");
    target.Client = OpenClient(*a_, name);
    EXPECT_EQ(target.Client->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}), u"0");
    target.Other = OpenClient(*a_, name, false);
    if (l_Kind == "SQLite") {
      const std::string file = DbFile(*a_, name);
      target.Stored = [file] { return Sqlite3On(file, "SELECT COUNT(*) FROM POSTEN"); };
    } else {
      const TClient* reader = target.Other.get();
      target.Stored = [reader] {
        return StringToUtf8(reader->Send(u"objectcount", {{u"types", u"Posten"}}).Result(u"objectcount"));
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
