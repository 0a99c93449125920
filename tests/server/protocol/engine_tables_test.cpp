// Black-box tests of the engine's own tables (names that begin with "[" or "$": the parameters,
// the schema rows, the folder store's tables, the window rows): every command that would change
// one of them is refused with 4 ("" for "updateobject") on every kind, whether the table exists
// there or not, and nothing changes: the named values, the table structure, the rows of every
// engine table, and what the store itself holds (an SQLite file read with sqlite3, a chained
// server's SQLite file, MariaDB's rows behind the web script). "deleteobjects" over every table
// empties the client's tables only. Reads of engine tables keep working.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "web/web_peer.h"

namespace nebix::testing {
namespace {

// The engine tables of every kind, and names of that form that no kind has.
const std::vector<String> kEngineTables = {u"$TAB_PAR",  u"$FILELIST",  u"$FILEDATA",  u"$DIRLIST",
                                           u"$CHECKOUT", u"[TAB_FORM]", u"[TAB_PAR]",  u"[TAB_DEFS]",
                                           u"$options",  u"$files",     u" $tab_par ", u"$NEU"};

// One command that would change the table l_Table; l_Row is the id of one of its rows ("" when
// none is known). A command that needs a row id when none is known gives no document.
struct TWrite {
  const char* What;
  std::function<std::unique_ptr<TXML>(const TClient&, const String& l_Table, const String& l_Row)> Doc;
  const char16_t* Refusal = u"4";
};

std::unique_ptr<TXML> TableDefinition(const TClient& l_Client, const String& l_Table) {
  auto doc = l_Client.Command(u"addtabledef");
  std::unique_ptr<TXmlNode> tables;
  doc->AddNode(u"TABLES", tables);
  TdbeTableDef def;
  def.TypeName = def.Name = l_Table;
  def.AddField(u"F", 0, kVarTypeVarchar, 0, 0);
  def.ToXml(*tables);
  return doc;
}

std::vector<TWrite> Writes() {
  using T = const String&;
  return {
      {"deleteobjects",
       [](const TClient& c, T t, T) {
         return c.Command(u"deleteobjects", {{u"types", t}});
       }},
      {"deleteobjects with a client table",
       [](const TClient& c, T t, T) {
         return c.Command(u"deleteobjects", {{u"types", u"Kunden|" + t}});
       }},
      {"deleteobjects with a where clause",
       [](const TClient& c, T t, T) {
         return c.Command(u"deleteobjects", {{u"types", t}, {u"where", u"[OBJECTID] <> \"x\""}});
       }},
      {"deleteobject id@table",
       [](const TClient& c, T t, T r) {
         return c.Command(u"deleteobject", {{u"id", (r.empty() ? String(u"x") : r) + u"@" + t}});
       }},
      {"deleteobject of a row by its id alone",
       [](const TClient& c, T, T r) {
         return r.empty() ? nullptr : c.Command(u"deleteobject", {{u"id", r}});
       }},
      {"updateobject CREATE",
       [](const TClient& c, T t, T) {
         return c.UpdateDocument(u"CREATE", t, String(), {{u"varname", u"X"}, {u"value", u"Y"}});
       },
       u""},
      {"updateobject EDIT",
       [](const TClient& c, T t, T r) {
         return c.UpdateDocument(u"EDIT", t, r.empty() ? String(u"x") : r, {{u"value", u"Y"}});
       },
       u""},
      {"tabledelete",
       [](const TClient& c, T t, T) {
         return c.Command(u"tabledelete", {{u"name", t}});
       }},
      {"tablezip",
       [](const TClient& c, T t, T) {
         return c.Command(u"tablezip", {{u"name", t}});
       }},
      {"tablerename from",
       [](const TClient& c, T t, T) {
         return c.Command(u"tablerename", {{u"from", t}, {u"to", u"Umbenannt"}});
       }},
      {"tablerename to",
       [](const TClient& c, T t, T) {
         return c.Command(u"tablerename", {{u"from", u"Kunden"}, {u"to", t}});
       }},
      {"tablecreate",
       [](const TClient& c, T t, T) {
         return c.Command(u"tablecreate", {{u"name", t}});
       }},
      {"addtabledef", [](const TClient& c, T t, T) { return TableDefinition(c, t); }},
      {"fieldinsert",
       [](const TClient& c, T t, T) {
         return c.Command(u"fieldinsert", {{u"table", t}, {u"name", u"Extra"}, {u"vartype", u"4"}});
       }},
      {"addindex",
       [](const TClient& c, T t, T) {
         return c.Command(u"addindex",
                          {{u"name", u"IdxEngine"}, {u"tablename", t}, {u"fieldnames", u"OBJECTID"}});
       }},
  };
}

// The names of the tables "gettablestructure" lists.
std::vector<String> TableNames(const TClient& l_Client) {
  const THarnessReply reply = l_Client.Send(u"gettablestructure");
  std::vector<String> names;
  for (pugi::xml_node n : Children(reply, "TABLES", "TABLE")) {
    for (const auto& [name, value] : Attributes(reply, n))
      if (name == "name") names.push_back(Utf8ToString(value));
  }
  return names;
}

// What a client reads of every table (or of the engine's tables only): its objects as XML, table
// by table.
std::string Rows(const TClient& l_Client, bool l_EngineTablesOnly = false) {
  std::string text;
  for (const String& table : TableNames(l_Client)) {
    if (l_EngineTablesOnly && table[0] != u'[' && table[0] != u'$') continue;
    const THarnessReply reply = l_Client.Send(u"getobjects", {{u"type", table}});
    text += StringToUtf8(table) + ": " + StringToUtf8(reply.Value()) + " ";
    for (pugi::xml_node o : Children(reply, "OBJECTS", "OBJECT")) {
      for (const auto& [name, value] : Attributes(reply, o)) text += name + "=" + value + ",";
      text += ";";
    }
    text += "\n";
  }
  return text;
}

// The id of one row of the table, when a listing carries ids (SQLite, web).
String FirstRowID(const TClient& l_Client, const String& l_Table) {
  const THarnessReply reply = l_Client.Send(u"getobjects", {{u"type", l_Table}});
  for (pugi::xml_node o : Children(reply, "OBJECTS", "OBJECT")) {
    for (const auto& [name, value] : Attributes(reply, o))
      if (name == "objectid") return Utf8ToString(value);
  }
  return String();
}

String Value(const TClient& l_Client, const String& l_Name) {
  return l_Client.Send(u"getvalue", {{u"fieldname", l_Name}, {u"default", u"?"}}).Result(u"value_field");
}

// Runs every write on every engine table through the client and checks that each is refused and
// that nothing changed; l_Stored reads what the store itself holds. Then "deleteobjects" over
// every table empties the client's table and keeps the rest. The client's database holds the
// table "Kunden" with one object, and the values "Version" and "Waehrung".
void ExpectEngineTablesReadOnly(const TClient& l_Client, const std::function<std::string()>& l_Stored) {
  const std::string structure = TableStructure(l_Client);
  const std::string rows = Rows(l_Client);
  const std::string stored = l_Stored();
  ASSERT_NE(rows.find("name=Anna"), std::string::npos) << rows;
  for (const String& table : kEngineTables) {
    const String row = FirstRowID(l_Client, Trim(table));
    for (const TWrite& write : Writes()) {
      SCOPED_TRACE(std::string(write.What) + " on " + StringToUtf8(table) + " (row " + StringToUtf8(row) +
                   ")");
      const std::unique_ptr<TXML> doc = write.Doc(l_Client, table, row);
      if (!doc) continue;
      const THarnessReply reply = l_Client.Server().Post(*doc);
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(StringToUtf8(reply.Value()), StringToUtf8(write.Refusal));
      if (write.Refusal == String()) {
        EXPECT_EQ(reply.Result(u"objectid"), u"<absent>");
      }
    }
  }
  EXPECT_EQ(TableStructure(l_Client), structure);
  EXPECT_EQ(Rows(l_Client), rows);
  EXPECT_EQ(l_Stored(), stored);
  EXPECT_EQ(Value(l_Client, u"Version"), u"7");
  EXPECT_EQ(Value(l_Client, u"Waehrung"), u"EUR");
  EXPECT_EQ(l_Client.Send(u"setvalue", {{u"fieldname", u"Danach"}, {u"value", u"ja"}}).Value(), u"0");
  EXPECT_EQ(l_Client.Send(u"deletevalue", {{u"fieldname", u"Danach"}}).Value(), u"0");

  // "types" left empty, as a client writes "type=" by mistake: the client's tables only.
  EXPECT_EQ(l_Client.Send(u"deleteobjects", {{u"types", u""}}).Value(), u"0");
  EXPECT_EQ(l_Client.Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"), u"0");
  EXPECT_EQ(TableStructure(l_Client), structure);
  EXPECT_EQ(Value(l_Client, u"Version"), u"7");
  EXPECT_EQ(Value(l_Client, u"Waehrung"), u"EUR");
  EXPECT_EQ(l_Stored(), stored);
  EXPECT_EQ(l_Client.Send(u"setvalue", {{u"fieldname", u"Danach"}, {u"value", u"ja"}}).Value(), u"0");
  EXPECT_EQ(Value(l_Client, u"Danach"), u"ja");
  EXPECT_EQ(l_Client.Send(u"deletevalue", {{u"fieldname", u"Danach"}}).Value(), u"0");
}

// The client's table, its object and the named values the checks look at.
void FillDatabase(const TClient& l_Client) {
  ASSERT_EQ(l_Client.AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  ASSERT_EQ(l_Client.Create(u"Kunden", {{u"name", u"Anna"}}, u"k1"), u"k1");
  ASSERT_EQ(l_Client.Send(u"setvalue", {{u"fieldname", u"Version"}, {u"value", u"7"}}).Value(), u"0");
  ASSERT_EQ(l_Client.Send(u"setvalue", {{u"fieldname", u"Waehrung"}, {u"value", u"EUR"}}).Value(), u"0");
}

// What an SQLite file holds: its tables and the parameter rows, read with sqlite3.
std::string SqliteFileState(const std::string& l_File) {
  return Sqlite3On(l_File, "SELECT name FROM sqlite_master ORDER BY name") + "\n" +
         Sqlite3On(l_File, "SELECT OBJECTID, VARNAME, VALUE FROM [\\$TAB_PAR] ORDER BY VARNAME");
}

class EngineTables : public TSharedServerTest<EngineTables>,
                     public ::testing::WithParamInterface<std::string> {};

TEST_P(EngineTables, AreReadOnlyToEveryTableObjectAndIndexCommand) {
  const String name = UniqueDbName("engine", GetParam());
  auto client = OpenClient(*server_, name);
  FillDatabase(*client);
  const std::string file = server_->LocalDbFolder() + "/" + StringToUtf8(name);
  ExpectEngineTablesReadOnly(*client, [&] {
    if (GetParam() != ".nebixdbx") return std::string();
    const std::string state = SqliteFileState(file);
    EXPECT_NE(state.find("|Version|7"), std::string::npos) << state;
    return state;
  });
  // Opened again, the values are all there.
  ASSERT_EQ(client->Send(u"closedatabase").Value(), u"0");
  auto again = OpenClient(*server_, name, false);
  EXPECT_EQ(Value(*again, u"Version"), u"7");
  EXPECT_EQ(Value(*again, u"Waehrung"), u"EUR");
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineTables, ::testing::Values(".nebix", ".nebixdbx", ".nebixnas"),
                         [](const ::testing::TestParamInfo<std::string>& l_Info) {
                           return l_Info.param == ".nebix"      ? std::string("Native")
                                  : l_Info.param == ".nebixdbx" ? std::string("Sqlite")
                                                                : std::string("FileFolder");
                         });

class ChainedEngineTables : public TChainedServers {};

TEST_F(ChainedEngineTables, AreReadOnlyThroughAChain) {
  for (const char* extension : {".nebixdbx", ".nebix"}) {
    SCOPED_TRACE(extension);
    const String remote = UniqueDbName("remote", extension);
    ASSERT_EQ(b_->Post(*TServerHarness::Command(u"createdatabase", {{u"filename", remote}})).Value(), u"0");
    const String chain = UniqueDbName("chain", ".nebixcloud");
    WriteConnectionFile(*a_, chain, "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
    auto client = OpenClient(*a_, chain, false);
    ASSERT_FALSE(client->Connection().empty());
    FillDatabase(*client);
    auto on_b = OpenClient(*b_, remote, false);
    const std::string file = b_->LocalDbFolder() + "/" + StringToUtf8(remote);
    ExpectEngineTablesReadOnly(*client, [&] {
      // What B holds, as B's own client reads it, and B's SQLite file.
      return TableStructure(*on_b) + Rows(*on_b, true) +
             (std::string(extension) == ".nebixdbx" ? SqliteFileState(file) : "");
    });
  }
}

class WebEngineTables : public TSharedServerTest<WebEngineTables> {};

TEST_F(WebEngineTables, AreReadOnlyOnTheWebKind) {
  const std::string missing = TWebPeer::Missing();
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
  TWebPeer peer;
  std::string why;
  ASSERT_TRUE(peer.Start(why)) << why;
  const String name = UniqueDbName("web", ".nebixphp");
  const std::string database = "velmora_" + StringToUtf8(name).substr(0, StringToUtf8(name).size() - 9);
  ASSERT_TRUE(peer.CreateUser("nebix", "geheim", database));
  std::ofstream(std::filesystem::path(server_->LocalDbFolder()) / StringToUtf8(name))
      << "Database=" << database << "\r\nUserName=nebix\r\nPassword=geheim\r\nHost=" << peer.Host()
      << "\r\nPort=" << peer.ScriptPort() << "\r\nService=nebix.php\r\n";
  auto client = OpenClient(*server_, name);
  FillDatabase(*client);
  ExpectEngineTablesReadOnly(*client, [&] {
    const std::string state =
        peer.Sql("SHOW TABLES", database) +
        peer.Sql("SELECT FieldName, FieldValue FROM `$options` ORDER BY FieldName", database);
    EXPECT_NE(state.find("Version\t7"), std::string::npos) << state;
    return state;
  });
}

}  // namespace
}  // namespace nebix::testing
