// Black-box tests of how a where clause is read, the same way on every kind and in every command
// that takes one: native, SQLite, file-folder, web (the shipped script on a private MariaDB) and
// chained (server A holding a connection file to a native or SQLite database on server B). A clause
// that cannot be read answers failure in "objectcount", "getobjects", "getobject", "deleteobjects"
// and "getrelationfield" and touches nothing: the rows are counted where they are kept (the SQLite
// file with the sqlite3 tool, MariaDB's table directly, B's database for a chain). A clause that can
// be read counts the same objects on every kind, through a chain as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "web/web_peer.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

namespace fs = std::filesystem;

// A: the server the client asks; B: the server a chained database of A lives on.
class WhereReading : public TChainedServers, public ::testing::WithParamInterface<std::string> {
 protected:
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
    TChainedServers::TearDownTestSuite();
  }

  // A fresh database of the kind, reached through A, holding Konten (keep: Bo, e1: n1, e2: zzx,
  // e3: a"b) and Orte (o1: Köln).
  void SetUp() override {
    const std::string& kind = GetParam();
    if (kind == "web") {
      const std::string missing = TWebPeer::Missing();
      if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
      if (web_ == nullptr) {
        web_ = new TWebPeer();
        std::string why;
        ASSERT_TRUE(web_->Start(why)) << why;
      }
      name_ = UniqueDbName("wr", ".nebixphp");
      mariadb_ = "velmora_" + StringToUtf8(name_).substr(0, StringToUtf8(name_).find('.'));
      const std::string user = "wr" + std::to_string(getpid()) + "_" + std::to_string(++users_);
      ASSERT_TRUE(web_->CreateUser(user, "geheim", mariadb_));
      std::ofstream(fs::path(a_->LocalDbFolder()) / StringToUtf8(name_))
          << "Database=" << mariadb_ << "\r\nUserName=" << user
          << "\r\nPassword=geheim\r\nHost=" << web_->Host() << "\r\nPort=" << web_->ScriptPort()
          << "\r\nService=nebix.php\r\n";
      client_ = OpenClient(*a_, name_);
    } else if (kind.rfind("chain", 0) == 0) {
      remote_ = UniqueDbName("wr_remote", kind == "chain-sqlite" ? ".nebixdbx" : ".nebix");
      ASSERT_EQ(b_->Post(*TServerHarness::Command(u"createdatabase", {{u"filename", remote_}})).Value(),
                u"0");
      name_ = UniqueDbName("wr_chain", ".nebixcloud");
      WriteConnectionFile(*a_, name_,
                          "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote_) +
                              "\r\nusername=chained\r\npassword=geheim\r\n");
      client_ = OpenClient(*a_, name_, false);
      remote_client_ = OpenClient(*b_, remote_, false);
    } else {
      name_ = UniqueDbName("wr", kind);
      client_ = OpenClient(*a_, name_);
    }
    ASSERT_FALSE(client_->Connection().empty());
    ASSERT_EQ(client_->AddTable(u"Konten", {{u"Name", kVarTypeVarchar}}), u"0");
    ASSERT_EQ(client_->AddTable(u"Orte", {{u"Stadt", kVarTypeVarchar}}), u"0");
    for (const auto& [id, name] :
         {std::pair<String, String>{u"keep", u"Bo"}, {u"e1", u"n1"}, {u"e2", u"zzx"}, {u"e3", u"a\"b"}}) {
      ASSERT_EQ(client_->Create(u"Konten", {{u"name", name}}, id), id);
    }
    ASSERT_EQ(client_->Create(u"Orte", {{u"stadt", u"Köln"}}, u"o1"), u"o1");
  }

  void TearDown() override {
    if (HasFailure() && web_ != nullptr && GetParam() == "web")
      std::cerr << "script log:\n" << web_->ScriptLog();
  }

  // The rows of a table where the kind keeps them: the SQLite file read with sqlite3, MariaDB's
  // table, the database on B for a chain; native and file-folder counted by A.
  std::string RowsKept(const std::string& l_Table) const {
    const std::string& kind = GetParam();
    if (kind == ".nebixdbx")
      return Sqlite3On(a_->LocalDbFolder() + "/" + StringToUtf8(name_), Count(l_Table));
    if (kind == "chain-sqlite")
      return Sqlite3On(b_->LocalDbFolder() + "/" + StringToUtf8(remote_), Count(l_Table));
    if (kind == "web") {
      std::string rows = web_->Sql(Count(l_Table), mariadb_);
      while (!rows.empty() && rows.back() == '\n') rows.pop_back();
      return rows;
    }
    const TClient& holder = kind == "chain-native" ? *remote_client_ : *client_;
    return StringToUtf8(
        holder.Send(u"objectcount", {{u"types", Utf8ToString(l_Table)}}).Result(u"objectcount"));
  }
  static std::string Count(const std::string& l_Table) { return "SELECT COUNT(*) FROM " + l_Table; }

  // The ids of a table's rows where the kind keeps them, sorted, joined by ",": read from the SQLite
  // file, MariaDB's table or B's SQLite file; a native or file-folder database (listings carry no
  // id) is asked with "objectexists" for each of l_Ids, on A or on B for a chain.
  std::string IdsKept(const std::string& l_Table, const std::vector<String>& l_Ids) const {
    const std::string& kind = GetParam();
    const std::string sql = "SELECT OBJECTID FROM " + l_Table;
    std::string lines;
    if (kind == ".nebixdbx") {
      lines = Sqlite3On(a_->LocalDbFolder() + "/" + StringToUtf8(name_), sql);
    } else if (kind == "chain-sqlite") {
      lines = Sqlite3On(b_->LocalDbFolder() + "/" + StringToUtf8(remote_), sql);
    } else if (kind == "web") {
      lines = web_->Sql(sql, mariadb_);
    } else {
      const TClient& holder = kind == "chain-native" ? *remote_client_ : *client_;
      for (const String& id : l_Ids) {
        if (holder.Send(u"objectexists", {{u"id", id + u"@" + Utf8ToString(l_Table)}}).Value() == u"0")
          lines += StringToUtf8(id) + "\n";
      }
    }
    std::vector<std::string> ids;
    for (size_t from = 0; from < lines.size();) {
      const size_t end = std::min(lines.find('\n', from), lines.size());
      if (end > from) ids.push_back(lines.substr(from, end - from));
      from = end + 1;
    }
    std::sort(ids.begin(), ids.end());
    std::string joined;
    for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
    return joined;
  }

  // The objects a clause selects of Konten, counted by "objectcount"; "fails" for value 4.
  std::string Selects(const String& l_Where) const {
    const THarnessReply reply = client_->Send(u"objectcount", {{u"types", u"Konten"}, {u"where", l_Where}});
    if (reply.Value() == u"4") return "fails";
    return StringToUtf8(reply.Result(u"objectcount"));
  }

  static inline TWebPeer* web_ = nullptr;
  static inline int users_ = 0;
  String name_;
  String remote_;
  std::string mariadb_;
  std::unique_ptr<TClient> client_;
  std::unique_ptr<TClient> remote_client_;
};

// Every clause here is refused with 4 (a relation lookup answers its default) in every command on
// every kind, and nothing is deleted: fields with blanks inside the brackets around OBJECTID, a lone
// "#", brackets and quotes left open or closed twice, operators without their operands, two values
// side by side, a date left open, SQL comments, a clause that is a value rather than a truth.
TEST_P(WhereReading, ClauseThatCannotBeReadAnswersFourEverywhereAndDeletesNothing) {
  const String clauses[] = {
      u"[ OBJECTID ] <> \"keep\"",
      u"[\tOBJECTID] <> \"keep\"",
      u"[OBJECTID\n] <> \"keep\"",
      u"[ OBJECTID ] = \"e1\"",
      u"[ OBJECTTYPE ] = \"Konten\"",
      u"[ !OBJECTID ] <> \"keep\"",
      u"#",
      u"##",
      u"[Name <> \"zz\"",
      u"\"zz\" <> [Name",
      u"[",
      u"]",
      u"[]",
      u"[Name]] = \"n1\"",
      u"[Name] = \"n1\"]",
      u"([Name] = \"Bo\"",
      u"[Name] = \"Bo\")",
      u"NOT ([Name] = \"Bo\"",
      u"(([Name] = \"Bo\")",
      u"()",
      u"(",
      u")",
      u"=",
      u"<> \"zz\"",
      u"[Name] <>",
      u"[Name] = \"Bo\" AND",
      u"NOT",
      u"[Name] <> \"zz\" \"x\"",
      u"\"zz\" \"x\" <> [Name]",
      u"[Name] <> [Name] [Name]",
      u"[Name] <> \"zz\" 5",
      u"[Name] = \"zz\" AND #01.03.2024",
      u"[Name] = \"zz\" OR #01.03.2024",
      u"[Name] = \"zz\" OR #01.03.2024 OR [Name] = \"n1\"",
      u"[Name] = \"zz\" OR ##",
      u"[Name] <> \"zz\" --",
      u"[Name] <> \"zz\" /*",
      u"[Name] <> \"zz\" -- AND [Name] = \"Bo\"",
      u"[Name] <> \"zz\" /* AND [Name] = \"Bo\" */",
      u"[Name] <> \"zz\"; DELETE FROM Konten",
      u"TRUE",
      u"(TRUE)",
      u"TRUE AND TRUE",
      u"[Name]",
      u"[Name] + \"x\"",
      u"[Name] <> 'zz",
      u"[Name] <> \"zz\" OR 1.2.3 = 1",
      u"[Name] <> \"zz\" ! [Name] = \"Bo\"",
      u"[Name] = \"Bo\" \x01",
  };
  for (const String& where : clauses) {
    SCOPED_TRACE(GetParam() + ": " + StringToUtf8(where));
    ExpectFailed(client_->Send(u"objectcount", {{u"types", u"Konten"}, {u"where", where}}), u"objectcount");
    ExpectFailed(client_->Send(u"getobjects", {{u"type", u"Konten"}, {u"where", where}}), u"getobjects");
    ExpectFailed(client_->Send(u"getobject", {{u"type", u"Konten"}, {u"where", where}}), u"getobject");
    EXPECT_EQ(client_
                  ->Send(u"getrelationfield",
                         {{u"type", u"Konten"}, {u"field", u"Name"}, {u"filter", where}, {u"default", u"?"}})
                  .Value(),
              u"?");
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Konten"}, {u"where", where}}).Value(), u"4");
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u""}, {u"where", where}}).Value(), u"4");
    ASSERT_EQ(RowsKept("Konten"), "4");
    ASSERT_EQ(RowsKept("Orte"), "1");
  }
}

// A clause that can be read selects the same objects on every kind, through a chain as well: the
// chained server passes on the placeholders as the client wrote them (the other server puts in its
// own wildcards), a doubled quote inside a text stands for one quote, and a delete takes exactly
// what the clause selects.
TEST_P(WhereReading, ClauseThatCanBeReadSelectsTheSameEverywhere) {
  const struct {
    String Where;
    const char* Selects;
  } cases[] = {
      {u"[Name] = \"n1\"", "1"},
      {u"[OBJECTID] = \"e1\"", "1"},
      {u"[OBJECTID] <> \"keep\"", "3"},
      {u"([Name] = \"Bo\" OR [Name] = \"n1\") AND NOT [Name] = \"n1\"", "1"},
      {u"[Name] LIKE \"n[%wildchar%]\"", "1"},
      {u"[Name] LIKE \"z[%wildchar%]\"", "0"},
      {u"[Name] LIKE \"z[%wildchars%]\"", "1"},
      {u"[Name] = \"a\"\"b\"", "1"},
      {u"\t[Name] = \"Bo\"\r\n", "1"},
      {u" \t", "4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Selects(c.Where), c.Selects) << GetParam() << ": " << StringToUtf8(c.Where);
  // A one-character wildcard that widened would delete zzx here.
  EXPECT_EQ(
      client_->Send(u"deleteobjects", {{u"types", u"Konten"}, {u"where", u"[Name] LIKE \"z[%wildchar%]\""}})
          .Value(),
      u"0");
  EXPECT_EQ(RowsKept("Konten"), "4");
  EXPECT_EQ(
      client_->Send(u"deleteobjects", {{u"types", u"Konten"}, {u"where", u"[Name] = \"a\"\"b\""}}).Value(),
      u"0");
  EXPECT_EQ(RowsKept("Konten"), "3");
  EXPECT_EQ(Selects(u"[Name] = \"a\"\"b\""), "0");
}

// A clause that the one reading takes but that native and file-folder databases cannot reduce on an
// object answers 4 there in every command, through a chain as well, and deletes nothing: "-" is
// always an operator ("[Zahl] > -5"; "[Zahl] > 0 - 5" is "([Zahl] > 0) - 5"), NOT before LIKE and
// a division by a field that is 0 in one object only (the first in every kind's own order). SQLite and web
// databases run these clauses as SQL and count what they select. What does reduce is read alike everywhere.
TEST_P(WhereReading, ClauseThatDoesNotReduceOnAnObjectAnswersFourAndDeletesNothing) {
  const std::string& kind = GetParam();
  const bool sql = kind == ".nebixdbx" || kind == "web" || kind == "chain-sqlite";
  ASSERT_EQ(client_->AddTable(u"Werte", {{u"Name", kVarTypeVarchar}, {u"Zahl", kVarTypeInteger}}), u"0");
  for (const auto& [id, name, number] : {std::tuple<String, String, String>{u"a0", u"Null", u"0"},
                                         {u"a1", u"Drei", u"3"},
                                         {u"a2", u"Zwanzig", u"20"}})
    ASSERT_EQ(client_->Create(u"Werte", {{u"name", name}, {u"zahl", number}}, id), id);
  auto selects = [&](const String& l_Types, const String& l_Where) {
    const THarnessReply reply = client_->Send(u"objectcount", {{u"types", l_Types}, {u"where", l_Where}});
    return reply.Value() == u"4" ? std::string("fails") : StringToUtf8(reply.Result(u"objectcount"));
  };
  const struct {
    String Where;
    const char* Sql;  // what SQLite and web databases count
  } cases[] = {
      {u"[Zahl] > -5", "3"},
      {u"[Zahl] > 0 - 5", "3"},
      {u"[Name] NOT LIKE \"x[%wildchars%]\"", "3"},
      {u"10 / [Zahl] > 1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kind + ": " + StringToUtf8(c.Where));
    if (sql) {
      EXPECT_EQ(selects(u"Werte", c.Where), c.Sql);
      continue;
    }
    ExpectFailed(client_->Send(u"objectcount", {{u"types", u"Werte"}, {u"where", c.Where}}), u"objectcount");
    ExpectFailed(client_->Send(u"getobjects", {{u"type", u"Werte"}, {u"where", c.Where}}), u"getobjects");
    ExpectFailed(
        client_->Send(u"getobjects", {{u"type", u"Werte"}, {u"where", c.Where}, {u"resulttype", u"BIN"}}),
        u"getobjects BIN");
    ExpectFailed(client_->Send(u"getobject", {{u"type", u"Werte"}, {u"where", c.Where}}), u"getobject");
    EXPECT_EQ(client_
                  ->Send(u"getrelationfield",
                         {{u"type", u"Werte"}, {u"field", u"Name"}, {u"filter", c.Where}, {u"default", u"?"}})
                  .Value(),
              u"?");
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Werte"}, {u"where", c.Where}}).Value(), u"4");
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u""}, {u"where", c.Where}}).Value(), u"4");
    ASSERT_EQ(RowsKept("Werte"), "3");
    ASSERT_EQ(RowsKept("Konten"), "4");
  }
  EXPECT_EQ(selects(u"Werte", u"[Zahl] > (0 - 5)"), "3");
}

// A text is read as written on every kind: a backslash is a character like any other, never an
// escape (a web database's MySQL would read "C:\temp" as C:<tab>emp and refuse "C:\"), also in a
// LIKE pattern before a wildcard ("\%" and "\_" are no escaped wildcards), unless the clause names
// it the escape character with ESCAPE, which only the SQL kinds know. A delete takes exactly the
// objects the clause names; values and ids holding backslashes and quotes are found, listed and
// deleted as well.
TEST_P(WhereReading, BackslashInsideATextIsACharacterEverywhere) {
  ASSERT_EQ(client_->AddTable(u"Pfade", {{u"Pfad", kVarTypeVarchar}}), u"0");
  const std::pair<String, String> rows[] = {
      {u"temp", u"C:\\temp"}, {u"root", u"C:\\"}, {u"tab", u"C:\temp"}, {u"quote", u"a\\\"b"},
      {u"pct", u"x\\%y"},     {u"pct2", u"x%y"},  {u"und", u"x\\_y"},   {u"und2", u"x_y"},
      {u"two", u"\\\\"},      {u"one", u"\\"},
  };
  const String id = u"w\\\"1\\";
  std::vector<String> every = {id};
  for (const auto& [row, path] : rows) {
    ASSERT_EQ(client_->Create(u"Pfade", {{u"pfad", path}}, row), row);
    every.push_back(row);
  }
  ASSERT_EQ(IdsKept("Pfade", every), "one,pct,pct2,quote,root,tab,temp,two,und,und2");
  const bool sql = GetParam() == ".nebixdbx" || GetParam() == "web" || GetParam() == "chain-sqlite";
  const struct {
    String Where;
    const char* Selects;
    const char* SelectsOnSql;  // where SQL kinds differ: ESCAPE is SQL
  } cases[] = {
      {u"[Pfad] = \"C:\\temp\"", "1", nullptr},
      {u"[Pfad] = \"C:\\temp\" AND [OBJECTID] = \"temp\"", "1", nullptr},
      {u"[Pfad] = \"C:\\\"", "1", nullptr},
      {u"[Pfad] = \"C:\\\" OR [Pfad] = \"x_y\"", "2", nullptr},
      {u"[Pfad] = \"a\\\"\"b\"", "1", nullptr},
      {u"[Pfad] = \"\\\"", "1", nullptr},
      {u"[Pfad] = \"\\\\\" AND [OBJECTID] = \"two\"", "1", nullptr},
      {u"[Pfad] = \"x\\%y\"", "1", nullptr},
      {u"[Pfad] = \"x\\_y\"", "1", nullptr},
      {u"[Pfad] <> \"C:\\temp\"", "9", nullptr},
      {u"[Pfad] LIKE \"C:\\[%wildchars%]\"", "2", nullptr},
      {u"[Pfad] LIKE \"x\\[%wildchar%]y\"", "2", nullptr},
      {u"[Pfad] LIKE \"[%wildchars%]\\[%wildchars%]\"", "7", nullptr},
      {u"NOT [Pfad] LIKE \"[%wildchars%]\\[%wildchars%]\"", "3", nullptr},
      {u"[Pfad] LIKE \"\\\"", "1", nullptr},
      {u"[Pfad] LIKE \"\\\\\"", "1", nullptr},
      {u"[Pfad] LIKE \"x\\%y\" ESCAPE \"\\\"", "fails", "1"},
  };
  for (const auto& c : cases) {
    const char* expected = sql && c.SelectsOnSql ? c.SelectsOnSql : c.Selects;
    const THarnessReply counted = client_->Send(u"objectcount", {{u"types", u"Pfade"}, {u"where", c.Where}});
    EXPECT_EQ(counted.Value() == u"4" ? "fails" : StringToUtf8(counted.Result(u"objectcount")), expected)
        << GetParam() << ": objectcount " << StringToUtf8(c.Where);
    const THarnessReply listed = client_->Send(u"getobjects", {{u"type", u"Pfade"}, {u"where", c.Where}});
    EXPECT_EQ(listed.Value() == u"4" ? "fails" : std::to_string(Children(listed, "OBJECTS", "OBJECT").size()),
              expected)
        << GetParam() << ": getobjects " << StringToUtf8(c.Where);
  }
  // A backslash before the closing quote ends no text of a delete either.
  for (const auto& [where, kept] : {
           std::pair<String, std::string>{u"[Pfad] = \"C:\\\"", "one,pct,pct2,quote,tab,temp,two,und,und2"},
           {u"[Pfad] = \"C:\\temp\"", "one,pct,pct2,quote,tab,two,und,und2"},
           {u"[Pfad] LIKE \"x\\[%wildchar%]y\"", "one,pct2,quote,tab,two,und2"},
       }) {
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Pfade"}, {u"where", where}}).Value(), u"0")
        << GetParam() << ": " << StringToUtf8(where);
    EXPECT_EQ(IdsKept("Pfade", every), kept) << GetParam() << ": " << StringToUtf8(where);
  }
  // Ids and value names with backslashes and quotes, which the server puts into clauses itself
  // (file-folder ids are file names and take no "\\").
  auto paths = [](const THarnessReply& l_Reply) {
    std::vector<std::string> found;
    for (pugi::xml_node o : Children(l_Reply, "OBJECTS", "OBJECT"))
      for (const auto& [name, text] : Attributes(l_Reply, o))
        if (name == "pfad") found.push_back(text);
    std::sort(found.begin(), found.end());
    std::string listed;
    for (const std::string& path : found) listed += (listed.empty() ? "" : ",") + path;
    return listed;
  };
  if (GetParam() != ".nebixnas") {
    ASSERT_EQ(client_->Create(u"Pfade", {{u"pfad", u"w"}}, id), id);
    EXPECT_EQ(client_->Send(u"objectexists", {{u"id", id}}).Value(), u"0") << GetParam();
    EXPECT_EQ(client_->Send(u"getobjecttype", {{u"id", id}}).Value(), u"Pfade") << GetParam();
    EXPECT_EQ(paths(client_->Send(u"getobject", {{u"id", id + u"@Pfade"}})), "w") << GetParam();
    EXPECT_EQ(paths(client_->Send(u"getobjects", {{u"ids", id + u"@Pfade|one@Pfade"}})), "\\,w")
        << GetParam();
    EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", id + u"@Pfade"}}).Value(), u"0") << GetParam();
    EXPECT_EQ(IdsKept("Pfade", every), "one,pct2,quote,tab,two,und2");
  }
  const String value = u"C:\\x\"y\\";
  ASSERT_EQ(client_->Send(u"setvalue", {{u"fieldname", value}, {u"value", u"1"}}).Value(), u"0")
      << GetParam();
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", value}, {u"default", u"?"}}).Result(u"value_field"),
            u"1")
      << GetParam();
  EXPECT_EQ(client_->Send(u"deletevalue", {{u"fieldname", value}}).Value(), u"0") << GetParam();
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", value}, {u"default", u"?"}}).Result(u"value_field"),
            u"?")
      << GetParam();
}

// A clause selects what the client wrote on every kind, and a delete takes exactly that: a number
// field compared with a number compares numbers with every operator, a date literal is read as that
// date (or refused), a Boolean compares by the truth its write gave it, "<>" is the negation of "=",
// every character of a text stays (also "ÿ" and the word CONCAT inside texts), the client engine's
// form (single quotes, backquoted names) is the same clause, a text through a function keeps the
// comparison without regard to case, and a clause whose top is no truth is refused.
TEST_P(WhereReading, DeleteTakesWhatTheClauseSays) {
  const std::string& kind = GetParam();
  const bool sql = kind == ".nebixdbx" || kind == "web" || kind == "chain-sqlite";
  ASSERT_EQ(client_->AddTable(u"Waren", {{u"Item", kVarTypeVarchar},
                                         {u"Qty", kVarTypeInteger},
                                         {u"Price", kVarTypeFloat},
                                         {u"Day", kVarTypeDate},
                                         {u"Done", kVarTypeBoolean},
                                         {u"City", kVarTypeVarchar},
                                         {u"Big", kVarTypeInt64},
                                         {u"Label", kVarTypeSqlVarchar},
                                         {u"Since", kVarTypeDate},
                                         {u"Paid", kVarTypeBoolean}}),
            u"0");
  // Days: 45352 is 01.03.2024, 45353 02.03.2024, 45000 15.03.2023.
  std::vector<std::pair<String, TAttrs>> rows = {
      {u"pen",
       {{u"item", u"pen"},
        {u"qty", u"7"},
        {u"price", u"12.5"},
        {u"day", u"45352"},
        {u"done", u"True"},
        {u"city", u"Bremen"}}},
      {u"ink",
       {{u"item", u"ink"},
        {u"qty", u"3"},
        {u"price", u"2"},
        {u"day", u"45353"},
        {u"done", u"0"},
        {u"city", u"Köln"}}},
      {u"cap",
       {{u"item", u"cap"},
        {u"qty", u"12"},
        {u"price", u"3.25"},
        {u"day", u"45000"},
        {u"done", u"Ja"},
        {u"city", u"Ulm"}}},
      {u"any",
       {{u"item", u"Anÿ"},
        {u"qty", u"1"},
        {u"price", u"1"},
        {u"day", u"45000"},
        {u"done", u"FALSCH"},
        {u"city", u"Concat"}}},
      {u"xy",
       {{u"item", u"xy"},
        {u"qty", u"2"},
        {u"price", u"1"},
        {u"day", u"45000"},
        {u"done", u"yes"},
        {u"city", u"Ulm"}}},
  };
  // Dates as the client wrote them where the kind keeps them so: the server's own form and
  // year-month-day, both 01.03.2024. Any and xy never set Big or Since.
  const bool textual = kind == ".nebix" || kind == ".nebixnas" || kind == "chain-native";
  const String pen_since = kind == "web" ? u"45352" : u"01.03.2024";
  const String ink_since = textual ? u"2024-03-01" : u"45352";
  const std::vector<TAttrs> more = {
      {{u"big", u"5"}, {u"label", u"MÜLLER"}, {u"since", u"45000"}, {u"paid", u"1"}},
      {{u"big", u"4294967296"}, {u"label", u"beta"}, {u"since", ink_since}, {u"paid", u"0"}},
      {{u"big", u"12345678901"}, {u"label", u"Alpha"}, {u"since", pen_since}, {u"paid", u"-1"}},
      {{u"label", u"Zeta"}, {u"paid", u"no"}},
      {{u"big", u"2147483647"}, {u"label", u"cy"}, {u"paid", u"Ja"}}};
  std::vector<String> ids;
  for (auto& [id, values] : rows) {
    const size_t k = id == u"cap" ? 0 : id == u"ink" ? 1 : id == u"pen" ? 2 : id == u"any" ? 3 : 4;
    values.insert(values.end(), more[k].begin(), more[k].end());
    ASSERT_EQ(client_->Create(u"Waren", values, id), id);
    ids.push_back(id);
  }
  const std::string every = "any,cap,ink,pen,xy";
  ASSERT_EQ(IdsKept("Waren", ids), every);
  const struct {
    String Where;
    const char* Deletes;  // the ids deleted, sorted; "fails": answers 4 and deletes nothing
    const char* DeletesOnSql = nullptr;
  } cases[] = {
      {u"[Qty] = 7.0", "pen"},
      {u"[Price] = 12.50", "pen"},
      {u"[Qty] = 07", "pen"},
      {u"[Qty] <> 7.0 AND [Item] <> \"ink\"", "any,cap,xy"},
      {u"[Day] <> #1.3.2024#", "any,cap,ink,xy"},
      {u"[Day] = #2024-03-01#", "pen"},
      {u"[Day] = #01.03.24#", "fails"},
      {u"[Day] = #45352#", "fails"},
      {u"[Done] = FALSE", "any,ink"},
      {u"[Done] = 0", "any,ink"},
      {u"[Done] <> 1", "any,ink"},
      {u"NOT [Done] = TRUE", "any,ink"},
      {u"[City] <> \"bremen\"", "any,cap,ink,xy"},
      {u"[City] != \"BREMEN\"", "any,cap,ink,xy"},
      {u"[Item] = \"xÿy\"", ""},
      {u"[Item] = \"ÿ\"", ""},
      {u"[Item] = \"Anÿ\" AND [City] = \"Concat\"", "any"},
      {u"[City] = \"CONCAT(a, b)\" OR [Item] = \"Anÿ\"", "any"},
      {u"[Item] = 'pen'", "pen"},
      {u"`ITEM` = 'pen' OR `city` = 'it''s'", "pen"},
      {u"TRUE", "fails"},
      {u"[Done]", "fails"},
      {u"[Qty] + 1", "fails"},
      {u"TRUE AND [Qty] = 7", "fails"},
      {u"TRIM([Item]) = \"PEN\"", "pen"},
      {u"[Qty] = 3 OR [Qty] = 7 AND [City] = \"Ulm\"", "", "ink"},
      // One meaning on every kind. An empty date is day 0, never today.
      {u"[Since] > #01.01.2025#", ""},
      {u"[Since] < #01.01.2000#", "any,xy"},
      // Whole numbers of 64 bits, in reads and in + - *; an int64 never set is 0.
      {u"[Big] = 12345678901", "pen"},
      {u"[Big] < 10", "any,cap"},
      {u"[Big] > 10", "ink,pen,xy"},
      {u"([Big] + 3) > 2147483649", "ink,pen,xy"},
      {u"([Big] * 2) = 24691357802", "pen"},
      // Texts in any order without regard to case, every letter folded, accents kept; a text in a
      // web MEDIUMBLOB column alike.
      {u"[Label] < \"b\"", "pen"},
      {u"[Label] > \"ALPHA\" AND [Label] < \"C\"", "ink"},
      {u"[Label] = \"müller\"", "cap"},
      {u"[Label] = \"muller\"", ""},
      {u"[City] = \"KÖLN\"", "ink"},
      {u"[City] = \"koln\"", ""},
      // A Boolean written -1 is TRUE.
      {u"[Paid] <> TRUE", "any,ink"},
      {u"[Paid] = TRUE", "cap,pen,xy"},
      // Two number fields compare as numbers (3.25 < 12, not "12" < "3.25").
      {u"[Qty] < [Price]", "pen"},
      {u"[Label] LIKE \"mü[%wildchars%]\"", "cap"},
      // Any runs side by side may all be empty.
      {u"[Item] LIKE \"pen[%wildchars%][%wildchars%]\"", "pen"},
      // CONCAT everywhere; "+" between texts joins them.
      {u"CONCAT([Item], \"x\") = \"PENx\"", "pen"},
      {u"[Item] + \"x\" = \"penx\"", "pen"},
      // A date as the client wrote it.
      {u"[Since] = #1.3.2024#", "ink,pen"},
      {u"[Since] <> #1.3.2024#", "any,cap,xy"},
      // "==": identical texts, letter case counts.
      {u"[Item] == \"pen\"", "pen"},
      {u"[Item] == \"PEN\"", ""},
      {u"[Label] == \"MÜLLER\"", "cap"},
      // A number field compared with a text literal (the SQL kinds read it as a number).
      {u"[Qty] = \"7\"", "pen"},
      // Blanks at the end of a text count on the SQL kinds; native and file-folder trim them.
      {u"[City] = \"Ulm \"", "cap,xy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kind + ": " + StringToUtf8(c.Where));
    const std::string deletes = sql && c.DeletesOnSql ? c.DeletesOnSql : c.Deletes;
    const THarnessReply reply = client_->Send(u"deleteobjects", {{u"types", u"Waren"}, {u"where", c.Where}});
    EXPECT_EQ(reply.Value(), deletes == "fails" ? u"4" : u"0");
    std::string kept;
    for (const char* id : {"any", "cap", "ink", "pen", "xy"}) {
      if (deletes == "fails" || ("," + deletes + ",").find(std::string(",") + id + ",") == std::string::npos)
        kept += (kept.empty() ? "" : ",") + std::string(id);
    }
    EXPECT_EQ(IdsKept("Waren", ids), kept);
    // What the delete took comes back for the next clause.
    for (const auto& [id, values] : rows) {
      if (client_->Send(u"objectexists", {{u"id", id + u"@Waren"}}).Value() != u"0") {
        ASSERT_EQ(client_->Create(u"Waren", values, id), id);
      }
    }
    ASSERT_EQ(IdsKept("Waren", ids), every);
  }
}

// What SQLite makes of a clause is what the clause says: a test for empty text also takes a value
// SQL holds as NULL without widening the rest of the clause, and a "#" inside a field name is part
// of the name, not the start of a date.
class WhereReadingSqlite : public TSharedServerTest<WhereReadingSqlite> {};

TEST_F(WhereReadingSqlite, SqlReadsTheClauseAsWritten) {
  const String name = UniqueDbName("wr_sql", ".nebixdbx");
  const std::unique_ptr<TClient> client = OpenClient(*server_, name);
  ASSERT_EQ(client->AddTable(
                u"Teile", {{u"Name", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}, {u"Nr#", kVarTypeInteger}}),
            u"0");
  ASSERT_EQ(client->Create(u"Teile", {{u"name", u"Bo"}, {u"nr", u"1"}}, u"keep"), u"keep");
  ASSERT_EQ(client->Create(u"Teile", {{u"name", u"x"}, {u"nr", u"2"}}, u"n"), u"n");
  // NULL and a field name that no XML attribute can carry, written with SQL.
  for (const char16_t* sql : {u"UPDATE TEILE SET NAME = NULL, `NR#` = 3 WHERE OBJECTID = 'n'",
                              u"UPDATE TEILE SET `NR#` = 2 WHERE OBJECTID = 'keep'"})
    ASSERT_EQ(client->Send(u"sqlcommand", {{u"sql", sql}}).Value(), u"0");
  const std::string file = server_->LocalDbFolder() + "/" + StringToUtf8(name);
  ASSERT_EQ(Sqlite3On(file, "SELECT COUNT(*) FROM TEILE WHERE NAME IS NULL"), "1");
  auto count = [&](const String& l_Where) {
    const THarnessReply reply = client->Send(u"objectcount", {{u"types", u"Teile"}, {u"where", l_Where}});
    return reply.Value() == u"0" ? StringToUtf8(reply.Result(u"objectcount")) : "fails";
  };
  EXPECT_EQ(count(u"[Name]=\"\""), "1");
  EXPECT_EQ(count(u"[OBJECTID]=\"keep\" AND [Name]=\"\""), "0");
  EXPECT_EQ(count(u"[Name]<>\"\" OR [Nr]=2"), "2");
  EXPECT_EQ(count(u"[Nr#] = 2"), "1");
  EXPECT_EQ(count(u"[Nr#] = 3 AND [Nr] = 2"), "1");
  EXPECT_EQ(
      client
          ->Send(u"deleteobjects", {{u"types", u"Teile"}, {u"where", u"[OBJECTID]=\"keep\" AND [Name]=\"\""}})
          .Value(),
      u"0");
  EXPECT_EQ(Sqlite3On(file, "SELECT COUNT(*) FROM TEILE"), "2");
  // A date SQLite cannot read is refused, not compared as something else.
  EXPECT_EQ(count(u"[Nr] <> #31.02.2020#"), "fails");
  EXPECT_EQ(count(u"[Nr] <> #1-2#"), "fails");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WhereReading,
                         ::testing::Values(".nebix", ".nebixdbx", ".nebixnas", "web", "chain-native",
                                           "chain-sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& l_Info) {
                           std::string name;
                           for (char c : l_Info.param)
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
