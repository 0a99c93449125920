// Black-box tests of the protocol on ".nebixphp" databases (the web engine) against the running
// server, with a real peer: the shipped script web/nebix.php under php-cli on a private MariaDB server
// (tests/web/web_peer.h). The connection file goes into the server's localdb folder; creating,
// opening, tables of every field type, objects, lists with filters and orders, parameters and
// "sqlcommand" go through the protocol, and the rows are read straight from MariaDB; a script that
// fails or runs past the time bound answers failure, a command sends nothing past its deadline,
// failures at opening and in use reach the operator log once, and a value that cannot be read is
// never answered with the default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "web/web_peer.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

namespace fs = std::filesystem;

class WebProtocol : public TSharedServerTest<WebProtocol> {
 protected:
  void SetUp() override {
    const std::string missing = TWebPeer::Missing();
    if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
    std::string why;
    ASSERT_TRUE(peer_.Start(why)) << why;
    name_ = UniqueDbName("web", ".nebixphp");
    database_ = "velmora_" + StringToUtf8(name_).substr(0, StringToUtf8(name_).size() - 9);
    ASSERT_TRUE(peer_.CreateUser("nebix", "geheim&=%", database_));
    std::ofstream(fs::path(server_->LocalDbFolder()) / StringToUtf8(name_))
        << "Database=" << database_ << "\r\nUserName=nebix\r\nPassword=geheim&=%\r\nHost=" << peer_.Host()
        << "\r\nPort=" << peer_.ScriptPort() << "\r\nService=nebix.php\r\n";
    client_ = OpenClient(*server_, name_);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "script log:\n" << peer_.ScriptLog();
  }

  std::string Sql(const std::string& l_Sql) { return peer_.Sql(l_Sql, database_); }

  // One attribute of every object of a getobjects reply, in reply order.
  std::vector<std::string> Column(const THarnessReply& l_Reply, const std::string& l_Name) {
    std::vector<std::string> values;
    for (pugi::xml_node o : Children(l_Reply, "OBJECTS", "OBJECT")) {
      std::string value;
      for (const auto& [name, text] : Attributes(l_Reply, o)) {
        if (name == l_Name) value = text;
      }
      values.push_back(value);
    }
    return values;
  }

  TWebPeer peer_;
  String name_;
  std::string database_;
  std::unique_ptr<TClient> client_;
};

TEST_F(WebProtocol, CreateTablesOfEveryTypeAndObjects) {
  // The database was made by the user of the connection file, with the system tables.
  EXPECT_EQ(peer_.Sql("SHOW DATABASES LIKE '" + database_ + "'"), database_ + "\n");
  EXPECT_EQ(Sql("SHOW TABLES"), "$CHECKOUT\n$DIRLIST\n$FILEDATA\n$FILELIST\n$files\n$options\n");
  EXPECT_NE(Sql("SELECT FieldValue FROM `$options` WHERE FieldName='DatabaseVersion'").find("2013160401"),
            std::string::npos);
  // Creating it again finds it there.
  EXPECT_EQ(server_->Post(*TServerHarness::Command(u"createdatabase", {{u"filename", name_}})).Value(), u"0");

  const std::vector<std::pair<String, int32_t>> fields = {
      {u"Ganz", kVarTypeInteger}, {u"Zahl", kVarTypeFloat}, {u"Text", kVarTypeVarchar},
      {u"Zeit", kVarTypeTime},    {u"Tag", kVarTypeDate},   {u"Stempel", kVarTypeDateTime},
      {u"Ja", kVarTypeBoolean},   {u"Bin", kVarTypeBin},    {u"Datei", kVarTypeFile},
      {u"Gross", kVarTypeInt64},  {u"Blob", kVarTypeBlob},  {u"Dezimal", kVarTypeDecimal},
      {u"Alter", kVarTypeInteger}};
  ASSERT_EQ(client_->AddTable(u"Alles", fields), u"0");
  EXPECT_EQ(client_->AddTable(u"Alles", fields), u"4");
  EXPECT_EQ(
      Sql("SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='" + database_ +
          "' AND TABLE_NAME='Alles' ORDER BY ORDINAL_POSITION"),
      "ObjectID\tvarchar\nGanz\tint\nZahl\tdecimal\nText\tvarchar\nZeit\tdecimal\nTag\tint\nStempel\tdecimal"
      "\n"
      "Ja\tint\nBin\tmediumblob\nDatei\tmediumblob\nGross\tmediumblob\nBlob\tmediumblob\nDezimal\tdecimal\n"
      "Alter\tint\n");

  // Dates, times and Booleans live in number columns: they are written as the numbers they are.
  const String id = client_->Create(u"Alles", {{u"ganz", u"42"},
                                               {u"zahl", u"2,5"},
                                               {u"text", u"a#b=c;d\"e\\f"},
                                               {u"zeit", u"0.5"},
                                               {u"tag", u"43823"},
                                               {u"ja", u"1"},
                                               {u"gross", u"12345678901"},
                                               {u"blob", u"Zeile 1\r\nZeile 2"},
                                               {u"alter", u"7"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Sql("SELECT Ganz, Zahl, Text, Zeit, Tag, Ja, Gross, HEX(`Blob`), `Alter` FROM Alles"),
            "42\t2.50000000\ta#b=c;d\"e\\\\f\t0.50000000\t43823\t1\t12345678901\t"
            "5A65696C6520310D0A5A65696C652032\t7\n");
  const THarnessReply got = client_->Send(u"getobject", {{u"id", id}});
  EXPECT_EQ(Column(got, "text"), (std::vector<std::string>{"a#b=c;d\"e\\f"}));
  EXPECT_EQ(Column(got, "blob"), (std::vector<std::string>{"Zeile 1\r\nZeile 2"}));
  EXPECT_EQ(Column(got, "objecttype"), (std::vector<std::string>{"Alles"}));
  // Numbers come back as MariaDB writes them.
  EXPECT_EQ(Column(got, "zahl"), (std::vector<std::string>{"2.50000000"}));

  // Schema commands.
  const struct {
    const char16_t* word;
    TAttrs attributes;
    const char16_t* value;
  } cases[] = {
      {u"fieldinsert", {{u"table", u"Alles"}, {u"name", u"Erstes"}, {u"index", u"1"}}, u"0"},
      {u"fieldinsert", {{u"table", u"Alles"}, {u"name", u"Erstes"}}, u"4"},
      {u"fieldinsert", {{u"table", u"Alles"}, {u"name", u"a`b"}}, u"4"},
      {u"tablecreate", {{u"name", u"Leer"}}, u"0"},
      {u"fieldinsert", {{u"table", u"Leer"}, {u"name", u"Eins"}}, u"0"},
      {u"tablerename", {{u"from", u"Leer"}, {u"to", u"Neu"}}, u"0"},
      {u"tabledelete", {{u"name", u"Neu"}}, u"0"},
      // Web databases make no indexes, as native and file-folder ones: MariaDB gets none.
      {u"addindex", {{u"name", u"i1"}, {u"tablename", u"Alles"}, {u"fieldnames", u"Text"}}, u"4"},
      {u"deleteindex", {{u"name", u"i1"}}, u"4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_->Send(c.word, c.attributes).Value(), c.value) << StringToUtf8(c.word);
  }
  EXPECT_EQ(Sql("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='" + database_ +
                "' AND TABLE_NAME='Alles' AND ORDINAL_POSITION=1"),
            "Erstes\n");
  EXPECT_EQ(Sql("SHOW TABLES LIKE 'Neu'"), "");
  EXPECT_EQ(Sql("SHOW INDEX FROM Alles WHERE Key_name = 'i1'"), "");
  // With a column in front of the key, an object keeps its own id (its row is listed, even with a
  // first value that begins with "["), and an edit reaches that row.
  EXPECT_EQ(client_->Update(u"EDIT", u"Alles", id, {{u"erstes", u"[Entwurf] Brief"}}).Value(), u"0");
  EXPECT_EQ(Sql("SELECT Erstes, ObjectID = '" + StringToUtf8(id) + "' FROM Alles"), "[Entwurf] Brief\t1\n");
  EXPECT_EQ(Column(client_->Send(u"getobjects", {{u"type", u"Alles"}}), "objectid"),
            (std::vector<std::string>{StringToUtf8(id)}));
  EXPECT_EQ(client_->Send(u"tablezip", {{u"name", u"Alles"}}).Value(), u"0");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM Alles"), "0\n");
}

TEST_F(WebProtocol, ListsParametersAndStatements) {
  ASSERT_EQ(client_->AddTable(
                u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Ort", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}),
            u"0");
  ASSERT_EQ(client_->AddTable(u"Orte", {{u"Stadt", kVarTypeVarchar}}), u"0");
  const struct {
    const char16_t* name;
    const char16_t* ort;
    const char16_t* nr;
  } rows[] = {{u"Müller", u"Köln", u"3"},
              {u"Schmidt", u"Bonn", u"12"},
              {u"Adler", u"Köln", u"7"},
              {u"Zander", u"Bonn", u"1"},
              {u"Berg", u"Köln", u"20"}};
  std::vector<String> ids;
  for (const auto& r : rows) {
    ids.push_back(client_->Create(u"Kunden", {{u"name", r.name}, {u"ort", r.ort}, {u"nr", r.nr}}));
    ASSERT_FALSE(ids.back().empty());
  }
  EXPECT_EQ(client_->Create(u"Orte", {{u"stadt", u"Köln"}}, u"stadt-koeln"), u"stadt-koeln");
  EXPECT_EQ(Sql("SELECT ObjectID, Stadt FROM Orte"), "stadt-koeln\tKöln\n");

  THarnessReply reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"order", u"Name"}});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(Column(reply, "name"),
            (std::vector<std::string>{"Adler", "Berg", "Müller", "Schmidt", "Zander"}));
  // A type written in other letters names the same table (MariaDB's names are case-sensitive).
  reply = client_->Send(u"getobjects", {{u"type", u"kunden"}, {u"order", u"Name"}});
  EXPECT_EQ(Column(reply, "name"),
            (std::vector<std::string>{"Adler", "Berg", "Müller", "Schmidt", "Zander"}));
  reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"order", u"Nr DESC"}});
  EXPECT_EQ(Column(reply, "nr"), (std::vector<std::string>{"20", "12", "7", "3", "1"}));
  reply =
      client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"where", u"[Ort]=\"Köln\""}, {u"order", u"Nr"}});
  EXPECT_EQ(Column(reply, "name"), (std::vector<std::string>{"Müller", "Adler", "Berg"}));
  reply = client_->Send(u"getobjects", {{u"ids", u"stadt-koeln@Orte\r\n" + ids[1] + u"@Kunden"}});
  EXPECT_EQ(Column(reply, "objecttype"), (std::vector<std::string>{"Orte", "Kunden"}));
  EXPECT_EQ(
      client_->Send(u"objectcount", {{u"types", u"Kunden"}, {u"where", u"[Nr] > 5"}}).Result(u"objectcount"),
      u"3");
  // A filter that would end the statement is refused, and nothing is deleted.
  EXPECT_NE(
      client_->Send(u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"1=1; DROP TABLE Orte"}}).Value(),
      u"0");
  reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"where", u"[Nr] > 5 -- x"}});
  EXPECT_TRUE(Children(reply, "OBJECTS", "OBJECT").empty());
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM Kunden"), "5\n");
  EXPECT_EQ(Sql("SHOW TABLES LIKE 'Orte'"), "Orte\n");

  // Edit, type, existence and deletion.
  EXPECT_EQ(client_->Update(u"EDIT", u"Kunden", ids[0], {{u"ort", u"Bonn\r\nZeile 2"}}).Value(), u"0");
  EXPECT_EQ(Sql("SELECT HEX(Ort) FROM Kunden WHERE Name='Müller'"), "426F6E6E0D0A5A65696C652032\n");
  EXPECT_EQ(client_->Send(u"getobjecttype", {{u"id", ids[0]}}).Value(), u"Kunden");
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", ids[1]}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", ids[1]}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", ids[1]}}).Value(), u"4");
  EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"[Ort]=\"Köln\""}}).Value(),
            u"0");
  EXPECT_EQ(Sql("SELECT Name FROM Kunden ORDER BY Name"), "Müller\nZander\n");

  // Parameters are rows of "$options".
  EXPECT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Titel"}, {u"value", u"2.5 <ä&\"#;>"}}).Value(),
            u"0");
  EXPECT_EQ(Sql("SELECT FieldValue FROM `$options` WHERE FieldName='Titel'"), "2.5 <ä&\"#;>\n");
  EXPECT_EQ(
      client_->Send(u"getvalue", {{u"fieldname", u"Titel"}, {u"default", u"keiner"}}).Result(u"value_field"),
      u"2.5 <ä&\"#;>");
  EXPECT_EQ(client_->Send(u"deletevalue", {{u"fieldname", u"Titel"}}).Value(), u"0");
  EXPECT_EQ(
      client_->Send(u"getvalue", {{u"fieldname", u"Titel"}, {u"default", u"weg"}}).Result(u"value_field"),
      u"weg");

  // "sqlcommand" runs one statement on the database, with the rights of the connection's user.
  EXPECT_EQ(client_->Send(u"sqlcommand", {{u"sql", u"UPDATE Kunden SET Nr = Nr + 100"}}).Value(), u"0");
  EXPECT_EQ(Sql("SELECT Nr FROM Kunden ORDER BY Nr"), "101\n103\n");
  EXPECT_NE(client_->Send(u"sqlcommand", {{u"sql", u"SELECT * FROM mysql.user"}}).Value(), u"0");
  EXPECT_NE(client_->Send(u"sqlcommand", {{u"sql", u"DELETE FROM Kunden; DROP TABLE Orte"}}).Value(), u"0");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM Kunden"), "2\n");
  // The connection file's password shows up in no log line of the server.
  EXPECT_EQ(server_->ProgramLog().find("geheim"), std::string::npos);
}

// A value is stored as sent, converted without loss, or refused (the command answers failure and
// writes nothing of its object). Booleans and dates live in INT columns; texts hold any character.
TEST_F(WebProtocol, ValuesAreStoredAsSentConvertedOrRefused) {
  ASSERT_EQ(client_->AddTable(u"Werte", {{u"Name", kVarTypeVarchar},
                                         {u"Nr", kVarTypeInteger},
                                         {u"Aktiv", kVarTypeBoolean},
                                         {u"Tag", kVarTypeDate},
                                         {u"Preis", kVarTypeFloat},
                                         {u"Notiz", kVarTypeText}}),
            u"0");
  constexpr const char* kRefused = "<refused>";
  const struct {
    const char16_t* field;
    const char16_t* value;
    const char* stored;  // the column as MariaDB gives it (texts in hexadecimal UTF-8)
  } cases[] = {
      {u"nr", u"1.9", kRefused},
      {u"nr", u"abc", kRefused},
      {u"nr", u"123456789012345678901234", kRefused},
      {u"nr", u"3000000000", kRefused},
      {u"nr", u"1.0", "1"},
      {u"nr", u"", "0"},
      {u"nr", u"-17", "-17"},
      {u"nr", u"WAHR", "1"},
      {u"nr", u"12:30", kRefused},
      {u"nr", u"7.00", "7"},
      {u"nr", u"5.0000000000000001", kRefused},
      {u"aktiv", u"True", "1"},
      {u"aktiv", u"ja", "1"},
      {u"aktiv", u"nein", "0"},
      {u"aktiv", u"WAHR", "1"},
      {u"aktiv", u"X", "1"},
      {u"aktiv", u"42", "0"},
      {u"aktiv", u"7", "0"},
      {u"aktiv", u"1000", "0"},
      {u"tag", u"45000", "45000"},
      {u"tag", u"45000.5", kRefused},
      {u"preis", u"2,5", "2.50000000"},
      {u"preis", u"viel", kRefused},
      {u"preis", u"0.123456789", kRefused},
      {u"preis", u"0.12345678000", "0.12345678"},
      {u"preis", u"1e-9", kRefused},
      {u"preis", u"5e-6", "0.00000500"},
      {u"name", u"中文", "E4B8ADE69687"},
      {u"notiz", u"\U0001F600 Köln", "F09F9880204BC3B66C6E"},
  };
  int n = 0;
  auto check = [&](const char* l_Round) {
    for (const auto& c : cases) {
      const std::string key = l_Round + std::to_string(++n);
      const bool text = c.field == String(u"name") || c.field == String(u"notiz");
      // The key goes into a field of its own where the case writes the name.
      const String key_field = text ? u"nr" : u"name";
      const String key_value = text ? IntToStrSafe(1000 + n) : Utf8ToString(key);
      const THarnessReply reply =
          client_->Update(u"CREATE", u"Werte", String(), {{key_field, key_value}, {c.field, c.value}});
      const std::string where =
          " FROM Werte WHERE " + StringToUtf8(key_field) + "='" + StringToUtf8(key_value) + "'";
      const std::string what =
          std::string(l_Round) + " " + StringToUtf8(c.field) + "=" + StringToUtf8(c.value);
      if (c.stored == kRefused) {
        EXPECT_EQ(reply.Value(), u"") << what;
        EXPECT_EQ(Sql("SELECT COUNT(*)" + where), "0\n") << what;
        continue;
      }
      EXPECT_EQ(reply.Value(), u"0") << what;
      const std::string column = text ? "HEX(" + StringToUtf8(c.field) + ")" : StringToUtf8(c.field);
      EXPECT_EQ(Sql("SELECT " + column + where), std::string(c.stored) + "\n") << what;
    }
  };
  check("erst");
  // A reopened database reads its tables from the server: the fields keep their types.
  client_->Send(u"closedatabase");
  client_ = OpenClient(*server_, name_, false);
  check("dann");

  // A refused value in an edit leaves the whole object as it was; a text outside Latin-1 reads back.
  const String id = client_->Create(u"Werte", {{u"name", u"alt"}, {u"nr", u"5"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(client_->Update(u"EDIT", u"Werte", id, {{u"name", u"neu"}, {u"nr", u"5.5"}}).Value(), u"");
  EXPECT_EQ(Sql("SELECT Name, Nr FROM Werte WHERE ObjectID='" + StringToUtf8(id) + "'"), "alt\t5\n");
  EXPECT_EQ(client_->Update(u"EDIT", u"Werte", id, {{u"name", u"中文 \U0001F600"}}).Value(), u"0");
  EXPECT_EQ(Column(client_->Send(u"getobject", {{u"id", id}}), "name"),
            (std::vector<std::string>{"中文 \U0001F600"}));

  // A database its administrator made with a character set of Latin-1: the tables the server makes
  // in it still hold any text.
  const std::string given = database_ + "_latin";
  peer_.Sql("CREATE DATABASE `" + given + "` CHARACTER SET latin1; GRANT ALL PRIVILEGES ON `" + given +
            "`.* TO 'nebix'@'localhost';");
  const String latin = Utf8ToString(given) + u".nebixphp";
  std::ofstream(fs::path(server_->LocalDbFolder()) / StringToUtf8(latin))
      << "Database=" << given << "\r\nUserName=nebix\r\nPassword=geheim&=%\r\nHost=" << peer_.Host()
      << "\r\nPort=" << peer_.ScriptPort() << "\r\nService=nebix.php\r\n";
  auto other = OpenClient(*server_, latin);
  ASSERT_EQ(other->AddTable(u"Texte", {{u"Name", kVarTypeVarchar}, {u"Notiz", kVarTypeText}}), u"0");
  EXPECT_FALSE(other->Create(u"Texte", {{u"name", u"中文"}, {u"notiz", u"\U0001F600 Köln"}}).empty());
  EXPECT_EQ(peer_.Sql("SELECT HEX(Name), HEX(Notiz) FROM Texte", given),
            "E4B8ADE69687\tF09F9880204BC3B66C6E\n");
}

// Each way the script's side fails is logged once with its cause and the connection file, however
// many opens meet it, and never with the password; a working database behind the same script, used
// between the failing opens, is no recovery of the failing file. The working create of the set-up
// logs no error.
TEST_F(WebProtocol, EachPeerFailureIsLoggedOnceWithItsCause) {
  const std::string script = "http://127.0.0.1:" + std::to_string(peer_.ScriptPort());
  const struct {
    const char* File;
    std::string Port, Service, Password, Line;
  } cases[] = {
      {"falsch.nebixphp", std::to_string(peer_.ScriptPort()), "nebix.php", "falsch-7",
       "Web-Datenbank falsch.nebixphp: " + script +
           "/nebix.php ist nicht erreichbar: Result=-1001 connect: Access denied"},
      {"fehlt.nebixphp", std::to_string(peer_.ScriptPort()), "fehlt.php", "geheim&=%",
       "Web-Datenbank fehlt.nebixphp: " + script + "/fehlt.php ist nicht erreichbar: HTTP 404"},
      {"niemand.nebixphp", "1", "nebix.php", "geheim&=%",
       "Web-Datenbank niemand.nebixphp: http://127.0.0.1:1/nebix.php ist nicht erreichbar: Couldn't connect "
       "to server"},
  };
  for (const auto& c : cases) {
    std::ofstream(fs::path(server_->LocalDbFolder()) / c.File)
        << "Database=" << database_ << "\r\nUserName=nebix\r\nPassword=" << c.Password
        << "\r\nHost=" << peer_.Host() << "\r\nPort=" << c.Port << "\r\nService=" << c.Service << "\r\n";
    for (int i = 0; i < 3; ++i) {
      auto open = TServerHarness::Command(u"opendatabase",
                                          {{u"username", u"t"}, {u"database", Utf8ToString(c.File)}});
      EXPECT_NE(server_->Post(*open).Value(), u"0") << c.File;
      EXPECT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Zug"}, {u"value", u"1"}}).Value(), u"0");
    }
  }
  // The script answers the working database.
  EXPECT_EQ(client_->AddTable(u"Danach", {{u"Name", kVarTypeVarchar}}), u"0");
  for (const auto& c : cases) {
    EXPECT_TRUE(server_->WaitForLog(c.Line)) << c.Line;
    EXPECT_EQ(server_->LogCount(c.Line), 1u) << c.Line;
  }
  EXPECT_EQ(server_->LogCount("antwortet wieder"), 0u) << server_->ProgramLog();
  EXPECT_EQ(server_->LogCount("falsch-7"), 0u);
  EXPECT_EQ(server_->LogCount("geheim"), 0u);
  EXPECT_EQ(server_->LogCount("Fehler: -1020"), 0u);
}

// A web database that fails in use (MariaDB stopped, or the user's password changed under the open
// database) is logged as a failure at opening is: once with its cause however many writes fail, and
// once more when it answers again.
TEST_F(WebProtocol, AFailureInUseIsLoggedOnceUntilItAnswersAgain) {
  ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  const std::string url = "http://127.0.0.1:" + std::to_string(peer_.ScriptPort()) + "/nebix.php";
  const std::string head = "Web-Datenbank " + StringToUtf8(name_) + ": " + url;
  const std::string failed = head + " ist nicht erreichbar: Result=-1001 connect: ";
  const std::string back = head + " antwortet wieder.";
  const struct {
    const char* What;
    std::function<void()> Fail, Mend;
    const char* Cause;
  } cases[] = {
      {"MariaDB stopped", [&] { peer_.StopDatabase(); }, [&] { ASSERT_TRUE(peer_.RestartDatabase()); }, ""},
      {"password changed", [&] { peer_.Sql("ALTER USER 'nebix'@'localhost' IDENTIFIED BY 'anders'"); },
       [&] { peer_.Sql("ALTER USER 'nebix'@'localhost' IDENTIFIED BY 'geheim&=%'"); }, "Access denied"},
  };
  size_t round = 0;
  for (const auto& c : cases) {
    ++round;
    c.Fail();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(client_->Create(u"Kunden", {{u"name", u"weg"}}), u"") << c.What;
    c.Mend();
    EXPECT_FALSE(client_->Create(u"Kunden", {{u"name", u"da"}}).empty()) << c.What;
    // The line that it answers again comes after every line of its failure.
    for (int i = 0; i < 1200 && server_->LogCount(back) < round; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(server_->LogCount(back), round) << c.What << "\n" << server_->ProgramLog();
    EXPECT_EQ(server_->LogCount(failed), round) << c.What << "\n" << server_->ProgramLog();
    if (*c.Cause != '\0') {
      EXPECT_EQ(server_->LogCount(failed + c.Cause), 1u) << c.What;
    }
  }
  EXPECT_EQ(Sql("SELECT Name, COUNT(*) FROM Kunden GROUP BY Name"), "da\t2\n");
  EXPECT_EQ(server_->LogCount("geheim"), 0u);
}

// A value that cannot be read (MariaDB stopped, the password changed under the open database)
// answers "getvalue" without "value_field", as a chained database does: the default would say that
// the value is not set. A key that no row has still answers the default, and once MariaDB answers
// again the value reads as stored.
TEST_F(WebProtocol, AValueThatCannotBeReadIsNotAnsweredWithTheDefault) {
  ASSERT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Waehrung"}, {u"value", u"EUR"}}).Value(), u"0");
  auto get = [&](const String& l_Name) {
    const THarnessReply reply = client_->Send(u"getvalue", {{u"fieldname", l_Name}, {u"default", u"?"}});
    return StringToUtf8(reply.Value() + u" " + reply.Result(u"value_field"));
  };
  EXPECT_EQ(get(u"Waehrung"), "4 EUR");
  EXPECT_EQ(get(u"Fehlt"), "4 ?");
  const struct {
    const char* What;
    std::function<void()> Fail, Mend;
  } cases[] = {
      {"MariaDB stopped", [&] { peer_.StopDatabase(); }, [&] { ASSERT_TRUE(peer_.RestartDatabase()); }},
      {"password changed", [&] { peer_.Sql("ALTER USER 'nebix'@'localhost' IDENTIFIED BY 'anders'"); },
       [&] { peer_.Sql("ALTER USER 'nebix'@'localhost' IDENTIFIED BY 'geheim&=%'"); }},
  };
  for (const auto& c : cases) {
    c.Fail();
    EXPECT_EQ(get(u"Waehrung"), "4 <absent>") << c.What;
    EXPECT_EQ(get(u"Fehlt"), "4 <absent>") << c.What;
    c.Mend();
    EXPECT_EQ(get(u"Waehrung"), "4 EUR") << c.What;
    EXPECT_EQ(get(u"Fehlt"), "4 ?") << c.What;
  }
}

// The bound the tests below set for the statements of a database: far above what a request takes
// on a loaded machine, and far below what the tests hold a statement or a reply for.
constexpr int kBoundSeconds = 5;

// Requests of the same MariaDB database through a database opened under that bound. Whatever a test
// makes first goes through client_, under the default bound, so that no set-up runs under the
// bound the test is about.
class WebTimeLimit : public WebProtocol {
 protected:
  // Opens the database through a connection file of its own, served by the script on l_Port.
  std::unique_ptr<TClient> OpenBounded(const std::string& l_Service, int l_Port) {
    const String name = UniqueDbName("bounded", ".nebixphp");
    std::ofstream(fs::path(server_->LocalDbFolder()) / StringToUtf8(name))
        << "Database=" << database_ << "\r\nUserName=nebix\r\nPassword=geheim&=%\r\nHost=" << peer_.Host()
        << "\r\nPort=" << l_Port << "\r\nService=" << l_Service << "\r\n";
    SetQuerySeconds(*server_, std::to_string(kBoundSeconds).c_str());
    auto client = OpenClient(*server_, name, false);
    SetQuerySeconds(*server_, nullptr);
    return client;
  }
  std::unique_ptr<TClient> OpenBounded() { return OpenBounded("nebix.php", peer_.ScriptPort()); }
};

TEST_F(WebTimeLimit, AFailedOrSlowScriptAnswersFailure) {
  ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}), u"0");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client_->Create(u"Kunden", {{u"name", u"K"}}).empty());
  const auto bounded = OpenBounded();
  const struct {
    const char16_t* word;
    TAttrs attributes;
  } cases[] = {
      // Refused before sending, and refused by MariaDB.
      {u"objectcount", {{u"types", u"Kunden"}, {u"where", u"[Nr] > 0 -- x"}}},
      {u"objectcount", {{u"types", u"Kunden"}, {u"where", u"[Fehlt] = 1"}}},
      {u"getobjects", {{u"type", u"Kunden"}, {u"where", u"[Fehlt] = 1"}}},
      // Far longer than the bound, which cuts them (the script server serves one request at a
      // time, so the ones after the first wait for it as well).
      {u"objectcount", {{u"types", u"Kunden"}, {u"where", u"SLEEP(60) = 0"}}},
      {u"getobjects", {{u"type", u"Kunden"}, {u"where", u"SLEEP(60) = 0"}}},
      {u"sqlcommand", {{u"sql", u"SELECT SLEEP(60)"}}},
  };
  for (const auto& c : cases) ExpectFailed(bounded->Send(c.word, c.attributes), c.word);
}

// A change that MariaDB holds up past the bound (another session holds its row) answers failure and
// stays undone: the statement is cut where it runs, not only given up by the server.
TEST_F(WebTimeLimit, AChangeCutAtTheBoundIsNotWrittenLater) {
  ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}), u"0");
  const String id = client_->Create(u"Kunden", {{u"name", u"alt"}});
  ASSERT_FALSE(id.empty());
  const auto bounded = OpenBounded();
  // The row is held until the change has answered (at most a minute, should the test end early).
  auto holder = std::async(std::launch::async, [&] {
    return Sql("BEGIN; SELECT Name FROM Kunden FOR UPDATE; SELECT SLEEP(60); ROLLBACK;");
  });
  const std::string holding =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(60)%'";
  for (int i = 0; i < 3000 && Sql(holding).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string holder_id = Sql(holding);
  ASSERT_FALSE(holder_id.empty());
  EXPECT_NE(bounded->Update(u"EDIT", u"Kunden", id, {{u"name", u"neu"}}).Value(), u"0");
  Sql("KILL QUERY " + holder_id);
  holder.get();
  // Waits for a change still queued on the row, then reads it.
  EXPECT_EQ(Sql("BEGIN; SELECT Name FROM Kunden FOR UPDATE; COMMIT;"), "alt\n");
}

// The same database reached through the held script (tests/web/web_peer.h), opened under the
// bound: its replies come as late as the test says.
class WebHeldReplies : public WebTimeLimit {
 protected:
  void SetUp() override {
    WebTimeLimit::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(peer_.StartHeldScript(why)) << why;
    ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
    peer_.HoldReplies("0");
    held_ = OpenBounded("held.php", peer_.HeldPort());
    peer_.ForgetHeldRequests();
  }
  void TearDown() override {
    peer_.ReleaseReplies();
    WebTimeLimit::TearDown();
  }

  std::unique_ptr<TClient> held_;
};

// Every request of one command shares the command's deadline: once it has passed, the command sends
// nothing more and answers failure, however many requests it had left (an edit reads, then writes).
TEST_F(WebHeldReplies, ACommandSendsNoRequestAfterItsBound) {
  const String id = client_->Create(u"Kunden", {{u"name", u"alt"}});
  ASSERT_FALSE(id.empty());
  // Each reply comes twice the bound after the script ran: the first one comes after the deadline
  // (and, on a loaded machine, perhaps after the server stopped waiting for it).
  peer_.HoldReplies(std::to_string(2 * kBoundSeconds));
  EXPECT_NE(held_->Update(u"EDIT", u"Kunden", id, {{u"name", u"neu"}}).Value(), u"0");
  EXPECT_EQ(peer_.HeldRequests(), std::vector<std::string>{"sql"});
  EXPECT_EQ(Sql("SELECT Name FROM Kunden"), "alt\n");
}

// A script that wrote at once and whose reply is held up on the way (a slow link, a buffering proxy)
// past the server's wait: the write answers failure, yet it was made.
TEST_F(WebHeldReplies, AWriteWhoseReplyComesTooLateMayBeStored) {
  peer_.HoldReplies("release");
  EXPECT_NE(held_->Update(u"CREATE", u"Kunden", String(), {{u"name", u"spaet"}}).Value(), u"0");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM Kunden WHERE Name='spaet'"), "1\n");
}

// A write that waits in the script server's queue (php's built-in server runs one request at a time)
// past the server's wait answers failure, and the script refuses it when its turn comes at last: a
// failure answer means that nothing was written.
TEST_F(WebTimeLimit, AWriteQueuedPastItsDeadlineIsNeverWritten) {
  ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  const auto bounded = OpenBounded();
  // Another client of the script holds it until the test ends its statement (at most a minute, far
  // past the bound and the server's 10 s more, should the test end early).
  const String head = u"whcommand=sql&whdb=" + Utf8ToString(database_) + u"&whuser=nebix&whpassword=" +
                      EncodeUrlParam(u"geheim&=%", false);
  const String url = Utf8ToString(peer_.ScriptUrl());
  auto holder = std::async(std::launch::async, [&] {
    return TransmitDirect(head + u"&whsql=SELECT SLEEP(60)&whcheck=5179", url);
  });
  const std::string holding =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(60)%'";
  for (int i = 0; i < 500 && Sql(holding).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string holder_id = Sql(holding);
  ASSERT_FALSE(holder_id.empty());

  EXPECT_NE(bounded->Update(u"CREATE", u"Kunden", String(), {{u"name", u"spaet"}}).Value(), u"0");
  Sql("KILL QUERY " + holder_id);
  holder.get();
  // The script server takes its requests in order: once a later one is answered, the queued write
  // has had its turn.
  EXPECT_FALSE(TransmitDirect(head + u"&whsql=SELECT 1&whcheck=5179", url).empty());
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM Kunden"), "0\n");
}

// A web database's replies have their own bound: a chained server's smaller one does not limit a
// scan, and the web bound does.
TEST(WebReplyBound, AScanLargerThanTheChainBoundIsRead) {
  const std::string missing = TWebPeer::Missing();
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
  TWebPeer peer;
  std::string why;
  ASSERT_TRUE(peer.Start(why)) << why;
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Terminate());
  {
    std::ofstream conf(server.RootFolder() + "/config/registry.conf", std::ios::binary);
    conf << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server]\nMaxChainReplyBytes=1048576\n";
  }
  ASSERT_TRUE(server.Restart());
  const std::string database = "velmora_gross";
  ASSERT_TRUE(peer.CreateUser("nebix", "geheim", database));
  std::ofstream(fs::path(server.LocalDbFolder()) / "gross.nebixphp")
      << "Database=" << database << "\r\nUserName=nebix\r\nPassword=geheim\r\nHost=" << peer.Host()
      << "\r\nPort=" << peer.ScriptPort() << "\r\nService=nebix.php\r\n";
  auto client = OpenClient(server, u"gross.nebixphp");
  ASSERT_EQ(client->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}), u"0");
  // 10,000 rows of about 220 bytes: about 2 MB.
  const std::string digits =
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL "
      "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL "
      "SELECT 8 UNION ALL SELECT 9)";
  peer.Sql(
      "INSERT INTO Kunden (ObjectID, Name, Nr) SELECT CONCAT('k-', n), REPEAT('x', 200), n FROM (SELECT "
      "a.d + 10 * b.d + 100 * c.d + 1000 * e.d AS n FROM " +
          digits + " a, " + digits + " b, " + digits + " c, " + digits + " e) AS s",
      database);
  ASSERT_EQ(peer.Sql("SELECT COUNT(*) FROM Kunden", database), "10000\n");
  const auto scan = [&] {
    return Children(client->Send(u"getobjects", {{u"type", u"Kunden"}}), "OBJECTS", "OBJECT").size();
  };
  EXPECT_EQ(scan(), 10000u);
  platform::SettingsStore store(server.RootFolder() + "/config/registry.conf");
  ASSERT_TRUE(store.SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server", "MaxWebReplyBytes", "1048576"));
  EXPECT_EQ(scan(), 0u);
}

// A second server on the same MariaDB database makes a table and a column after this server opened
// it: lists, reads and writes through this server take them as MariaDB has them.
TEST_F(WebProtocol, TablesAndColumnsAnotherServerMadeAreFollowed) {
  ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  TServerHarness other(THarnessMode::kBinary);
  ASSERT_TRUE(other.Start());
  std::ofstream(fs::path(other.LocalDbFolder()) / StringToUtf8(name_))
      << "Database=" << database_ << "\r\nUserName=nebix\r\nPassword=geheim&=%\r\nHost=" << peer_.Host()
      << "\r\nPort=" << peer_.ScriptPort() << "\r\nService=nebix.php\r\n";
  auto elsewhere = OpenClient(other, name_, false);
  ASSERT_EQ(elsewhere->AddTable(u"Neu", {{u"Titel", kVarTypeVarchar}}), u"0");
  const String first = elsewhere->Create(u"Neu", {{u"titel", u"erstes"}});
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(elsewhere
                ->Send(u"fieldinsert",
                       {{u"table", u"Kunden"}, {u"name", u"Ort"}, {u"vartype", u"4"}, {u"length", u"40"}})
                .Value(),
            u"0");

  const THarnessReply listed = client_->Send(u"getobjects", {{u"type", u"/Neu/"}});
  EXPECT_EQ(listed.Value(), u"0");
  EXPECT_EQ(Column(listed, "objecttype"), (std::vector<std::string>{"Neu"}));
  EXPECT_EQ(Column(listed, "titel"), (std::vector<std::string>{"erstes"}));
  EXPECT_EQ(Column(client_->Send(u"getobject", {{u"id", first}, {u"type", u"Neu"}}), "titel"),
            (std::vector<std::string>{"erstes"}));

  const String made = client_->Create(u"Neu", {{u"titel", u"zweites"}});
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(Sql("SELECT Titel FROM Neu ORDER BY Titel"), "erstes\nzweites\n");
  const String id = client_->Create(u"Kunden", {{u"name", u"Meier"}, {u"ort", u"Bremen"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(client_->Update(u"EDIT", u"Kunden", id, {{u"ort", u"Kiel"}}).Value(), u"0");
  EXPECT_EQ(Sql("SELECT Name, Ort FROM Kunden"), "Meier\tKiel\n");
  elsewhere->Send(u"closedatabase");
}

}  // namespace
