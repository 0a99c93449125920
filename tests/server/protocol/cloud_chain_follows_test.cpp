// Black-box tests of a chained database that follows its other server: server A holds connection
// files naming an SQLite database on server B; tables and fields made on B after A opened the
// database are read and written through A as B has them (B's file read back with sqlite3), and the
// connection file's user and file path show on B's connections page.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

std::string DbFile(const TServerHarness& l_Server, const String& l_Name) {
  return l_Server.LocalDbFolder() + "/" + StringToUtf8(l_Name);
}

// The attribute of the one object of a "getobject" reply; "<absent>" when it has none.
std::string ObjectField(const THarnessReply& l_Reply, const std::string& l_Name) {
  const auto objects = Children(l_Reply, "OBJECTS", "OBJECT");
  if (objects.size() != 1) return "<" + std::to_string(objects.size()) + " objects>";
  for (const auto& [name, value] : Attributes(l_Reply, objects[0])) {
    if (name == l_Name) return value;
  }
  return "<absent>";
}

// "fieldinsert" of a text field at the end of the table.
THarnessReply AppendTextField(const TClient& l_Client, const String& l_Table, const String& l_Field) {
  return l_Client.Send(u"fieldinsert", {{u"table", l_Table},
                                        {u"name", l_Field},
                                        {u"index", u"0"},
                                        {u"vartype", u"4"},
                                        {u"length", u"40"},
                                        {u"decimal", u"0"},
                                        {u"flags", u"0"}});
}

class ChainFollows : public TChainedServers {
 protected:
  void SetUp() override {
    remote_ = UniqueDbName("follow", ".nebixdbx");
    direct_ = OpenClient(*b_, remote_, true);
    ASSERT_EQ(direct_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
    chain_ = UniqueDbName("follow", ".nebixcloud");
    WriteConnectionFile(*a_, chain_, "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote_) + "\r\n");
    client_ = OpenClient(*a_, chain_, false);
    ASSERT_FALSE(client_->Connection().empty());
  }
  void TearDown() override {
    if (client_) client_->Send(u"closedatabase");
    if (direct_) direct_->Send(u"closedatabase");
  }

  std::string B(const std::string& l_Sql) const { return Sqlite3On(DbFile(*b_, remote_), l_Sql); }

  String remote_;
  String chain_;
  std::unique_ptr<TClient> direct_;
  std::unique_ptr<TClient> client_;
};

// A field made on B after A opened the database, by B's own client or through a second connection
// file of A that names the same database: a create and an edit through A that set it store it on
// B, and reads through A give it.
TEST_F(ChainFollows, FieldMadeOnTheOtherServerAfterOpeningIsWrittenAndRead) {
  const String other = UniqueDbName("follow-other", ".nebixcloud");
  WriteConnectionFile(*a_, other, "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote_) + "\r\n");
  auto second = OpenClient(*a_, other, false);
  const struct {
    const char* By;
    const TClient* Maker;
    const char16_t* Field;
  } cases[] = {{"B's own client", direct_.get(), u"Ort"}, {"A's other name", second.get(), u"Land"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.By);
    const std::string column = StringToUtf8(UpperCase(c.Field));
    const String attribute = LowerCase(c.Field);
    ASSERT_EQ(AppendTextField(*c.Maker, u"Kunden", c.Field).Value(), u"0");

    const String id = client_->Create(u"Kunden", {{u"name", u"Meier"}, {attribute, u"Bremen"}});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(B("SELECT NAME, " + column + " FROM KUNDEN WHERE OBJECTID='" + StringToUtf8(id) + "'"),
              "Meier|Bremen");

    EXPECT_EQ(client_->Update(u"EDIT", u"Kunden", id, {{attribute, u"Kiel"}}).Value(), u"0");
    EXPECT_EQ(B("SELECT " + column + " FROM KUNDEN WHERE OBJECTID='" + StringToUtf8(id) + "'"), "Kiel");

    EXPECT_EQ(ObjectField(client_->Send(u"getobject", {{u"id", id}}), StringToUtf8(attribute)), "Kiel");
    const String where = u"[" + String(c.Field) + u"] = \"Kiel\"";
    EXPECT_EQ(ObjectField(client_->Send(u"getobjects", {{u"type", u"/Kunden/"}, {u"where", where}}),
                          StringToUtf8(attribute)),
              "Kiel");
    EXPECT_NE(TableStructure(*client_).find("name=" + StringToUtf8(c.Field) + ","), std::string::npos);
  }
  second->Send(u"closedatabase");
}

// A table made on B after A opened the database: its objects are listed, read and made through A.
TEST_F(ChainFollows, TableMadeOnTheOtherServerAfterOpeningIsListedReadAndWritten) {
  ASSERT_EQ(direct_->AddTable(u"Neu", {{u"Titel", kVarTypeVarchar}}), u"0");
  const String first = direct_->Create(u"Neu", {{u"titel", u"erstes"}});
  ASSERT_FALSE(first.empty());

  const THarnessReply listed = client_->Send(u"getobjects", {{u"type", u"/Neu/"}});
  EXPECT_EQ(listed.Value(), u"0");
  const auto objects = Children(listed, "OBJECTS", "OBJECT");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(ObjectField(listed, "titel"), "erstes");
  EXPECT_EQ(ObjectField(listed, "objecttype"), "Neu");

  EXPECT_EQ(ObjectField(client_->Send(u"getobject", {{u"id", first}, {u"type", u"Neu"}}), "titel"), "erstes");

  const String made = client_->Create(u"Neu", {{u"titel", u"zweites"}});
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(B("SELECT TITEL FROM NEU WHERE OBJECTID='" + StringToUtf8(made) + "'"), "zweites");
  EXPECT_EQ(B("SELECT COUNT(*) FROM NEU"), "2");
}

// A table that B does not have either stays unknown: no success without the value written.
TEST_F(ChainFollows, TableNoSideHasIsRefused) {
  EXPECT_EQ(client_->Update(u"CREATE", u"Fehlt", String(), {{u"titel", u"x"}}).Value(), u"");
  EXPECT_NE(client_->Send(u"getobject", {{u"id", u"x"}, {u"type", u"Fehlt"}}).Value(), u"0");
}

// A chain of two: A -> B -> C. A field made on C after both opened is written through A, since B,
// asked for its structure, reads C's again.
TEST(ChainOfChainsFollows, FieldMadeAtTheEndOfTheChainIsWrittenThroughIt) {
  TServerHarness c(THarnessMode::kBinary), b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Start());
  const String remote = UniqueDbName("end", ".nebixdbx");
  auto direct = OpenClient(c, remote, true);
  ASSERT_EQ(direct->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  WriteConnectionFile(b, u"mitte.nebixcloud",
                      "server=" + Url(c) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
  WriteConnectionFile(a, u"fern.nebixcloud", "server=" + Url(b) + "\r\ndatabase=mitte.nebixcloud\r\n");
  auto client = OpenClient(a, u"fern.nebixcloud", false);
  ASSERT_FALSE(client->Connection().empty());
  ASSERT_EQ(AppendTextField(*direct, u"Kunden", u"Ort").Value(), u"0");

  const String id = client->Create(u"Kunden", {{u"name", u"Meier"}, {u"ort", u"Bremen"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(
      Sqlite3On(DbFile(c, remote), "SELECT NAME, ORT FROM KUNDEN WHERE OBJECTID='" + StringToUtf8(id) + "'"),
      "Meier|Bremen");
  client->Send(u"closedatabase");
}

// Logs in to a server's site and loads its connections page.
std::string ConnectionsPage(const TServerHarness& l_Server) {
  httplib::Client site("127.0.0.1", l_Server.Port());
  site.set_read_timeout(30, 0);
  const auto login =
      site.Post("/serverlogin.function", "whpassword=nebix", "application/x-www-form-urlencoded");
  if (!login) return "no login";
  const std::string cookie = login->get_header_value("Set-Cookie");
  const httplib::Headers headers{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  const auto page =
      site.Post("/loadcontent.function", headers, "whcontent=users", "application/x-www-form-urlencoded");
  return page ? page->body : "no page";
}

// The user and file path of the connection file reach B and show on its connections page.
TEST_F(ChainFollows, ConnectionFileUserAndPathShowOnTheOtherServer) {
  const String named = UniqueDbName("follow-user", ".nebixcloud");
  WriteConnectionFile(*a_, named,
                      "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote_) +
                          "\r\nusername=filiale-nord\r\nfilepath=/daten/nord\r\n");
  auto client = OpenClient(*a_, named, false);
  ASSERT_FALSE(client->Connection().empty());
  const std::string page = ConnectionsPage(*b_);
  EXPECT_NE(page.find("<td>filiale-nord</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>/daten/nord</td>"), std::string::npos) << page;
  client->Send(u"closedatabase");
}

}  // namespace
