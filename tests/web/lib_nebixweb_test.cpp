// Units of the web engine: the escapes, statement texts and reply readers, the connection file,
// and the requests an operation sends, checked byte for byte on a recording HTTP double (a small
// cpp-httplib server on loopback that keeps every posted body and answers canned replies).
#include "engines/web/lib_nebixweb.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"

namespace nebix::web {
namespace {

constexpr char16_t kOk[] = u"[BEGIN]\r\nResult=0\r\n[END]\r\n";

// The recording double of the script.
class RecordingScript {
 public:
  RecordingScript() {
    server_.Post("/nebix.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(req.body);
      params_.push_back(req.params);
      String reply = kOk;
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
      if (reply == u"500") {
        res.status = 500;
        return;
      }
      res.set_content(StringToUtf8(reply), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~RecordingScript() {
    server_.stop();
    thread_.join();
  }

  String Url() const { return Utf8ToString("http://127.0.0.1:" + std::to_string(port_) + "/nebix.php"); }
  void Reply(const String& l_Reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(l_Reply);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_.size();
  }
  std::string Body(size_t l_Index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return l_Index < bodies_.size() ? bodies_[l_Index] : std::string();
  }
  // A decoded form field of a request.
  std::string Param(size_t l_Index, const std::string& l_Name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (l_Index >= params_.size()) return "<none>";
    const auto it = params_[l_Index].find(l_Name);
    return it == params_[l_Index].end() ? "<none>" : it->second;
  }
  // The field names of a request, in their order.
  std::vector<std::string> Names(size_t l_Index) {
    std::vector<std::string> names;
    std::string body = Body(l_Index);
    for (size_t from = 0; from <= body.size();) {
      const size_t amp = body.find('&', from);
      const std::string pair = body.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
      names.push_back(pair.substr(0, pair.find('=')));
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
    return names;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<httplib::Params> params_;
  std::deque<String> replies_;
};

class WebRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.dbDatabase = u"D b";
    engine_.dbUser = u"u&1";
    engine_.dbPassword = u"p=%";
    engine_.dbHost = script_.Url();
    TdbeTableDef* person = engine_.TableDefs.Add(u"Person", 0, 0);
    person->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
    person->AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
    person->AddField(u"Alter", 0, kVarTypeInteger, 0, 0);
    TdbeTableDef* options = engine_.TableDefs.Add(u"$options", 0, 0);
    options->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
    options->AddField(u"FieldName", 0, kVarTypeVarchar, 80, 0);
    options->AddField(u"FieldValue", 0, kVarTypeMediumBlob, 0, 0);
    engine_.TableDefs.Add(u"NoKey", 0, 0)->AddField(u"Other", 0, kVarTypeVarchar, 10, 0);
  }

  RecordingScript script_;
  TDatabaseEngine engine_;
};

TEST(WebEscapes, RequestReplyAndQuoteEscapes) {
  // "=" stays; the others become their "#" form, "#" first.
  EXPECT_EQ(WebEscape(u"a=b&c%d+e#f\ng\rh"), u"a=b#26c#25d#2Be#24f#0Ag#0Dh");
  EXPECT_EQ(WebUnescape(u"x#3By#24z#26w#2B#0A#0D#3b#00"), String(u"x;y#z#26w+\n\r#3b") + String(1, u'\0'));
  // An escaped "#" followed by the digits of another escape stays itself.
  EXPECT_EQ(WebUnescape(WebEscape(u"#3B")), u"#3B");
  EXPECT_EQ(SqlQuoteEscape(u"a\\b\"c"), u"a\\\\b\\\"c");
  EXPECT_EQ(QuoteIdentifier(u"a`b c"), u"`a``b c`");
  EXPECT_EQ(EncodeConnectionField(u"p&w=1%+#"), u"p%26w%3D1%25%2B%23");
}

TEST(WebEscapes, FiltersBecomeSqlOrAreRefused) {
  const struct {
    const char16_t* filter;
    const char16_t* sql;
    bool allowed;
  } cases[] = {
      {u"[Name]=\"a[1]\"", u"`Name`=\"a[1]\"", true},
      {u"[Alter]>3 AND [Name]<>'x]'", u"`Alter`>3 AND `Name`<>'x]'", true},
      // A clause's text ends only at a '"' that is not doubled; a backslash in it is a character,
      // doubled for MySQL, and doubled again in a LIKE pattern unless ESCAPE names the escape.
      {u"[Name]=\"a\"\"[b]\"", u"`Name`=\"a\"\"[b]\"", true},
      {u"[Name]=\"a\\\"\"[b]\\\"", u"`Name`=\"a\\\\\"\"[b]\\\\\"", true},
      {u"[Path]=\"C:\\\" OR [Path]=\"C:\\temp\"", u"`Path`=\"C:\\\\\" OR `Path`=\"C:\\\\temp\"", true},
      {u"[Path] LIKE \"C:\\%\" OR [Path] not  like\"x\\_\"",
       u"`Path` LIKE \"C:\\\\\\\\%\" OR `Path` not  like\"x\\\\\\\\_\"", true},
      {u"[Path] LIKE \"x\\%\" ESCAPE \"\\\"", u"`Path` LIKE \"x\\\\%\" ESCAPE \"\\\\\"", true},
      {u"\"\\\" LIKE [Path]", u"\"\\\\\" LIKE `Path`", true},
      {u"[Name]=\"a\\\"[b]\"", u"`Name`=\"a\\\\\"`b`\"", false},
      {u"[a;b]=1", u"`a;b`=1", true},
      {u"[Name]=\"x;y -- z # w\"", u"`Name`=\"x;y -- z # w\"", true},
      {u"Name=1; DROP TABLE x", u"Name=1; DROP TABLE x", false},
      {u"1=1 -- rest", u"1=1 -- rest", false},
      {u"1=1 #rest", u"1=1 #rest", false},
      {u"1=1 /* x */", u"1=1 /* x */", false},
      {u"[Name]=\"open", u"`Name`=\"open", false},
      {u"[Name = 3", u"Name = 3", false},
      {u"[Name]='it''s'", u"`Name`='it''s'", true},
      {u"[Name]='it\\'s'", u"`Name`='it\\'s'", true},
      {u"", u"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SqlFilterText(c.filter), c.sql) << StringToUtf8(c.filter);
    EXPECT_EQ(SqlConditionAllowed(c.filter), c.allowed) << StringToUtf8(c.filter);
  }
}

TEST(WebEscapes, ValuesByTypeAndTheirCut) {
  const struct {
    String value;
    int32_t type;
    String sql;
  } cases[] = {
      // A value the column cannot take as it is gives the empty text: it is refused.
      {u"12.7", kVarTypeInteger, u""},
      {u"12.0", kVarTypeInteger, u"\"12\""},
      {u"", kVarTypeInteger, u"\"0\""},
      {u"J", kVarTypeInteger, u"\"1\""},
      {u"TRUE", kVarTypeInteger, u"\"1\""},
      {u"nein", kVarTypeInteger, u"\"0\""},
      {u"abc", kVarTypeInteger, u""},
      {u"123456789012345678901234", kVarTypeInteger, u""},
      {u"0.0", kVarTypeFloat, u"\"0\""},
      {u"1.25", kVarTypeFloat, u"\"1.25\""},
      {u"x", kVarTypeDecimal, u""},
      {u"", kVarTypeDecimal, u"\"0\""},
      {u"Y", kVarTypeBoolean, u"\"1\""},
      {u"N", kVarTypeBoolean, u"\"0\""},
      {u"a\"b", kVarTypeVarchar, u"\"a\\\"b\""},
      {u"a\\", kVarTypeBin, u"\"a\\\\\""},
  };
  SetFormatSettings(FormatSettings{u'.', u',', u'.', u':', u"dd.mm.yyyy", u"hh:nn:ss"});
  for (const auto& c : cases) EXPECT_EQ(SqlValueText(c.value, c.type), c.sql) << StringToUtf8(c.value);
  // Where the system writes numbers with ",", a whole number is read from either form; a fraction
  // is refused in either.
  SetFormatSettings(FormatSettings());
  for (const char16_t* value : {u"12.0", u"12,0", u"12"}) {
    EXPECT_EQ(SqlValueText(value, kVarTypeInteger), u"\"12\"") << StringToUtf8(value);
  }
  for (const char16_t* value : {u"12.7", u"12,7", u".5"}) {
    EXPECT_EQ(SqlValueText(value, kVarTypeInteger), u"") << StringToUtf8(value);
  }

  EXPECT_EQ(TextLimitOfType(kVarTypeTinyText), 254);
  EXPECT_EQ(TextLimitOfType(kVarTypeVarchar), 65533);
  EXPECT_EQ(TextLimitOfType(kVarTypeMediumBlob), 16777212);
  // A TINYTEXT value is cut to 254 characters; a VARCHAR(80) field still takes 65533.
  EXPECT_EQ(SqlValueText(String(300, u'x'), kVarTypeTinyText), u"\"" + String(254, u'x') + u"\"");
  EXPECT_EQ(SqlValueText(String(70000, u'x'), kVarTypeVarchar).size(), 65535u);
  // A cut that would fall inside an escape pair keeps the pair out whole.
  for (const String& tail : {String(u"\""), String(u"\\")}) {
    const String sql = SqlValueText(String(253, u'x') + tail + u"yz", kVarTypeTinyText);
    EXPECT_EQ(sql, u"\"" + String(253, u'x') + u"\"") << StringToUtf8(tail);
  }
  EXPECT_EQ(SqlValueText(String(252, u'x') + u"\"", kVarTypeTinyText), u"\"" + String(252, u'x') + u"\\\"\"");
}

TEST(WebReplies, StatusBlockAndData) {
  const struct {
    const char16_t* reply;
    const char16_t* result;
    bool ok;
  } cases[] = {
      {u"", u"-1000", false},
      {u"[BEGIN]\r\n[END]", u"", true},
      {u"Result=-5\r\n[END]", u"-5", false},
      {u"noise[begin]\r\nresult=7\r\n[end]", u"-1000", false},
      {u"[BEGIN]\r\nMessage=x\r\nRESULT=3\r\n[end]\r\nResult=-1", u"3", true},
      {u"<html>500</html>", u"-1000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyResult(c.reply), c.result) << StringToUtf8(c.reply);
    EXPECT_EQ(ReplyOk(c.reply), c.ok) << StringToUtf8(c.reply);
  }
  const String reply =
      u"[BEGIN]\r\nResult=0\r\nRecCount=12\r\nresultvalue=a#3Bb\r\n[END]\r\n[DATA]\r\nx\r\ny\r\n[END]\r\n";
  EXPECT_EQ(ReplyCode(reply), 0);
  EXPECT_EQ(ReplyValue(reply, u"reccount"), u"12");
  EXPECT_EQ(ReplyValue(reply, u"none"), u"");
  EXPECT_EQ(ReplyData(reply), u"x\r\ny\r\n");
  EXPECT_EQ(ReplyValue(u"", u"Result"), u"");
}

TEST(WebReplies, StatementFields) {
  EXPECT_EQ(SqlParams({u"T=SELECT 1"}), u"&whsql=SELECT 1&whsqltable=T");
  EXPECT_EQ(SqlParams({}), u"&whsqlcount=0");
  EXPECT_EQ(SqlParams({u"A=x=1", u"B=y"}), u"&whsqlcount=2&whsql1=x=1&whsqltable1=A&whsql2=y&whsqltable2=B");
}

TEST(WebConnection, ConnectionFileAndPlainName) {
  const std::string folder = std::filesystem::temp_directory_path() / ("webconn" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const struct {
    const char* file;
    const char16_t* user;
    const char16_t* database;
    const char16_t* wantUser;
    const char16_t* password;
    const char16_t* host;
  } cases[] = {
      {"Database=db\r\nUserName=fu\r\nPassword=fp\r\nHost=http://h\r\nPort=81\r\nService=a\\b.php\r\n", u"",
       u"db", u"fu", u"fp", u"http://h:81/a/b.php"},
      {"host=http://h\\\r\nservice=s.php\r\n", u"cu", u"", u"cu", u"cp", u"http://h/s.php"},
      {"Database=\r\nHost=\r\nService=s.php\r\n", u"cu", u"", u"cu", u"cp", u"s.php"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = folder + "/c" + std::to_string(++n) + ".NebixPhp";
    std::ofstream(file) << c.file;
    String database = u"old", user = c.user, password = *c.user ? u"cp" : u"", host = u"http://caller";
    ParseConnection(Utf8ToString(file), database, user, password, host);
    EXPECT_EQ(database, c.database) << c.file;
    EXPECT_EQ(user, c.wantUser) << c.file;
    EXPECT_EQ(password, c.password) << c.file;
    EXPECT_EQ(host, c.host) << c.file;
  }
  String database, user = u"u", password = u"p", host = u"http://x";
  ParseConnection(u"plain_db", database, user, password, host);
  EXPECT_EQ(database, u"plain_db");
  EXPECT_EQ(host, u"http://x");
  // A missing connection file gives an empty name and address.
  ParseConnection(Utf8ToString(folder) + u"/missing.nebixphp", database, user, password, host);
  EXPECT_EQ(database, u"");
  EXPECT_EQ(host, u"");
  std::filesystem::remove_all(folder);
}

TEST_F(WebRequests, SelectAndDeleteBodiesByteForByte) {
  script_.Reply(u"[BEGIN]\r\nResult=0\r\nRecCount=0\r\n[END]\r\n");
  engine_.ObjectScan(u"Person", u"[Name]=\"a]b\"", u"Name", 5);
  EXPECT_EQ(
      script_.Body(0),
      "whcommand=sql&whdb=D%2520b&whuser=u%25261&whpassword=p%253D%2525&whmaxcount=5&whsql=SELECT%20%2A%20"
      "FROM%20%60D%20b%60.%60Person%60%20WHERE%20%60Name%60%20%3D%20'a%5Db'%20COLLATE%20utf8mb4_uca1400_"
      "nopad_as_ci%20ORDER%20BY%20Name&whsqltable="
      "Person&whcheck=5179");
  EXPECT_TRUE(engine_.ObjectDelete(u"x\"y@A/B"));
  EXPECT_EQ(
      script_.Body(1),
      "whcommand=sql&whdb=D%2520b&whuser=u%25261&whpassword=p%253D%2525&whsqlcount=2&whsql1=DELETE%20FROM%20"
      "%60D%20b%60.%60A%60%20WHERE%20objectid%3D%22x%5C%22y%22&whsqltable1=A&whsql2=DELETE%20FROM%20%60D%20b"
      "%60.%60B%60%20WHERE%20objectid%3D%22x%5C%22y%22&whsqltable2=B&whcheck=5179");
  // Bracketed names of an order become identifiers too (a reserved word such as Alter included).
  script_.Reply(u"[BEGIN]\r\nResult=0\r\n[END]\r\n");
  engine_.ObjectScan(u"Person", u"", u"[Alter] DESC, Name");
  EXPECT_EQ(script_.Param(script_.Count() - 1, "whsql"),
            "SELECT * FROM `D b`.`Person` ORDER BY `Alter` DESC, Name");
  // A typed id with no type deletes nothing, and says so to the script.
  EXPECT_TRUE(engine_.ObjectDelete(u"x@"));
  EXPECT_EQ(script_.Param(3, "whsqlcount"), "0");
  EXPECT_EQ(script_.Param(3, "whsql1"), "<none>");
  // A bare id is looked for in every table with an ObjectID column.
  engine_.ObjectDelete(u"k1");
  EXPECT_EQ(script_.Param(4, "whsqlcount"), "2");
  EXPECT_EQ(script_.Param(4, "whsqltable2"), "$options");
  // The connection fields arrive whole after the script's percent-decoding.
  EXPECT_EQ(DecodeUrlBytes(script_.Param(4, "whuser"), false), "u&1");
  EXPECT_EQ(DecodeUrlBytes(script_.Param(4, "whpassword"), false), "p=%");
}

TEST_F(WebRequests, FieldsOfEachCommandInOrder) {
  using Names = std::vector<std::string>;
  EXPECT_TRUE(engine_.SetText(u"Par&1", u"v\"a#l"));
  EXPECT_EQ(script_.Names(0), (Names{"whcommand", "whuser", "whpassword", "whdb", "whtable", "whkeyfield",
                                     "whkeyvalue", "whvalue", "whfield", "whobjectid", "whcheck"}));
  EXPECT_EQ(script_.Param(0, "whkeyvalue"), "Par#261");
  EXPECT_EQ(script_.Param(0, "whvalue"), "v\\\"a#24l");
  EXPECT_FALSE(script_.Param(0, "whobjectid").empty());

  script_.Reply(u"[BEGIN]\r\nResult=0\r\nresultvalue=a#3Bb#24#0Ac\r\n[END]\r\n");
  EXPECT_EQ(engine_.GetText(u"Par", u"d"), u"a;b#\nc");
  EXPECT_EQ(script_.Names(1), (Names{"whcommand", "whuser", "whpassword", "whdb", "whtable", "whkeyvalue",
                                     "whkeyfield", "whreturn", "whcheck"}));
  script_.Reply(u"[BEGIN]\r\nResult=-1013\r\n[END]\r\n");
  EXPECT_EQ(engine_.GetText(u"Par", u"d"), u"d");
  // A text that is no integer is asked for a second time and read as a number.
  script_.Reply(u"[BEGIN]\r\nResult=0\r\nresultvalue=12.7\r\n[END]\r\n");
  script_.Reply(u"[BEGIN]\r\nResult=0\r\nresultvalue=12.7\r\n[END]\r\n");
  EXPECT_EQ(engine_.GetInt(u"Par", 5), 12);
  script_.Reply(u"[BEGIN]\r\nResult=0\r\nresultvalue=kein\r\n[END]\r\n");
  EXPECT_DOUBLE_EQ(engine_.GetFloat(u"Par", 5), 0);

  const size_t before = script_.Count();
  EXPECT_EQ(engine_.ObjectCount(u"Person/ /NoKey", u"[Alter]>1"), 0);
  EXPECT_EQ(script_.Names(before), (Names{"whcommand", "whdb", "whuser", "whpassword", "whsqlcount", "whsql1",
                                          "whsqltable1", "whsql2", "whsqltable2", "whcheck"}));
  EXPECT_EQ(script_.Param(before, "whcommand"), "sqlcount");
  String reply;
  engine_.RunSQL(u"SELECT 1", reply);
  EXPECT_EQ(script_.Names(before + 1),
            (Names{"whcommand", "whdb", "whuser", "whpassword", "whsql", "whsqltable", "whcheck"}));
  EXPECT_EQ(script_.Param(before + 1, "whsqltable"), "sql");

  // Refused filters send nothing.
  const size_t sent = script_.Count();
  EXPECT_EQ(engine_.ObjectCount(u"Person", u"1=1; DROP TABLE x"), kErrWhereSyntax);
  EXPECT_FALSE(engine_.ObjectsDelete(u"Person", u"1=1 -- x"));
  EXPECT_EQ(engine_.ObjectScan(u"Person", u"", u"Name /* x */")->Count(), 0);
  EXPECT_EQ(script_.Count(), sent);

  // Without "$options" no parameter request is sent.
  TDatabaseEngine bare;
  bare.dbHost = script_.Url();
  EXPECT_FALSE(bare.SetText(u"a", u"b"));
  EXPECT_EQ(bare.GetText(u"a", u"d"), u"d");
  EXPECT_EQ(script_.Count(), sent);
}

TEST_F(WebRequests, SchemaStatements) {
  TdbeTableDef def;
  def.TypeName = u"Neu";
  def.AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
  def.AddField(u"Age", 0, kVarTypeInteger, 0, 0);
  ASSERT_TRUE(engine_.AddTableDef(def));
  EXPECT_EQ(script_.Param(0, "whsql"),
            "CREATE TABLE `D b`.`Neu` (`ObjectID` VARCHAR(64) NOT NULL, `Name` VARCHAR(80), `Age` INT,  "
            "PRIMARY KEY (`ObjectID`)) ENGINE = INNODB DEFAULT CHARSET = utf8mb4");
  EXPECT_EQ(script_.Param(0, "whsqltable"), "<none>");
  EXPECT_FALSE(engine_.AddTableDef(def));
  def.TypeName = u"Bad-Name";
  EXPECT_FALSE(engine_.AddTableDef(def));
  const struct {
    bool ok;
    std::string sql;
  } steps[] = {
      {engine_.FieldInsert(u"Neu", u"Vorn", 1, kVarTypeFloat, 0, 0, 0),
       "ALTER TABLE `D b`.`Neu` ADD `Vorn` DECIMAL(16,8) FIRST"},
      {engine_.FieldInsert(u"Neu", u"Hinten", 0, kVarTypeDecimal, 12, 3, 0),
       "ALTER TABLE `D b`.`Neu` ADD `Hinten` DECIMAL(12,3) AFTER `Age`"},
      {engine_.FieldInsert(u"Neu", u"Mitte", 3, kVarTypeBoolean, 0, 0, 0),
       "ALTER TABLE `D b`.`Neu` ADD `Mitte` INT(1) AFTER `ObjectID`"},
      {engine_.FieldRename(u"Neu", u"Mitte", u"Mitte 2"),
       "ALTER TABLE `D b`.`Neu` CHANGE COLUMN `Mitte` `Mitte 2` MEDIUMBLOB"},
      {engine_.FieldDelete(u"Neu", u"Mitte 2"), "ALTER TABLE `D b`.`Neu` DROP COLUMN `Mitte 2`"},
      {engine_.TableRename(u"Neu", u"Alt"), "RENAME TABLE `D b`.`Neu` TO `D b`.`Alt`"},
      {engine_.TableZip(u"Alt"), "DELETE FROM `D b`.`Alt`"},
      {engine_.TableDelete(u"Alt"), "DROP TABLE `D b`.`Alt`"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_TRUE(steps[i].ok) << steps[i].sql;
    EXPECT_EQ(script_.Param(i + 1, "whsql"), steps[i].sql);
  }
  // Refusals send nothing.
  const size_t sent = script_.Count();
  EXPECT_FALSE(engine_.FieldInsert(u"Person", u"Weit", 6, kVarTypeInteger, 0, 0, 0));
  EXPECT_FALSE(engine_.FieldInsert(u"Person", u"x`y", 0, kVarTypeInteger, 0, 0, 0));
  EXPECT_TRUE(engine_.FieldRename(u"Person", u"Name", u"Name"));
  EXPECT_FALSE(engine_.FieldRename(u"Person", u"Name", u"Alter"));
  TdbeTableDef* made = nullptr;
  EXPECT_FALSE(engine_.TableCreate(u"Person", made));
  EXPECT_EQ(script_.Count(), sent);
  // The deleted table's definition matches no name, so it can be made again.
  EXPECT_TRUE(engine_.TableCreate(u"Alt", made));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Count(), 1);
  // A refused statement leaves the definition alone.
  script_.Reply(u"[BEGIN]\r\nResult=-1045\r\n[END]\r\n");
  EXPECT_FALSE(engine_.FieldAppend(u"Alt", u"Zwei", kVarTypeInteger, 0, 0, 0));
  EXPECT_EQ(made->Count(), 1);
}

TEST_F(WebRequests, OpeningMakesSystemTablesOnce) {
  const String empty = u"[BEGIN]\r\nResult=0\r\n[END]\r\n[DATA]\r\n[END]\r\n";
  const String full =
      u"[BEGIN]\r\nResult=0\r\n[END]\r\n[DATA]\r\n#$options\r\nObjectID#varchar(64)\r\nFieldName#varchar(80)"
      u"\r\n"
      u"FieldValue#mediumblob\r\n#$files\r\nObjectID#varchar(64)\r\nFirstObjectID#varchar(80)"
      u"\r\nObjectsCount#int(11)\r\n"
      u"FileName#varchar(1000)\r\nDateTime#decimal(16,8)\r\nFileSize#int(11)\r\nBlockSize#int(11)\r\nBlockNo#"
      u"int(11)\r\n"
      u"FileData#mediumblob\r\n#T\r\nA#decimal(16,8)#x\r\nB\r\n[END]\r\n";
  script_.Reply(empty);
  script_.Reply(kOk);
  script_.Reply(kOk);
  script_.Reply(full);
  std::unique_ptr<TDatabaseEngine> engine;
  ASSERT_TRUE(OpenDatabase(u"db", u"u", u"p", script_.Url(), u"", engine));
  std::vector<std::string> commands;
  for (size_t i = 0; i < script_.Count(); ++i) commands.push_back(script_.Param(i, "whcommand"));
  // Last, once: which collations the server has for a clause's texts.
  EXPECT_EQ(commands, (std::vector<std::string>{"liststruc", "sql", "sql", "liststruc", "setvalue",
                                                "setvalue", "sql"}));
  EXPECT_EQ(StringToUtf8(Utf8ToString(script_.Param(6, "whsql"))), StringToUtf8(kCollationsQuery));
  EXPECT_EQ(script_.Param(4, "whkeyvalue"), "DatabaseVersion");
  EXPECT_EQ(script_.Param(4, "whvalue"), "2013160401");
  EXPECT_EQ(script_.Param(5, "whkeyvalue"), "DatabaseID");
  const TdbeTableDef* t = engine->GetTableDef(u"T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetFieldType(u"A"), kVarTypeDecimal);
  EXPECT_EQ(t->GetFieldDecLen(u"A"), 8);
  EXPECT_EQ(t->GetFieldType(u"B"), kVarTypeVarchar);
  EXPECT_EQ(t->GetFieldStrLen(u"B"), 255);
  EXPECT_EQ(engine->GetTableDef(u"$files")->GetFieldStrLen(u"FileData"), 16777215);

  // Complete system tables: the structure and the collations, nothing written.
  script_.Reply(full);
  std::unique_ptr<TDatabaseEngine> again;
  ASSERT_TRUE(OpenDatabase(u"db", u"u", u"p", script_.Url(), u"", again));
  EXPECT_EQ(script_.Count(), 9u);
  // No database name: nothing exists, nothing opens, nothing is sent.
  EXPECT_EQ(CreateDatabase(u"", u"u", u"p", script_.Url()), kErrCreateDatabase);
  std::unique_ptr<TDatabaseEngine> unnamed;
  EXPECT_FALSE(OpenDatabase(u"", u"u", u"p", script_.Url(), u"", unnamed));
  EXPECT_EQ(script_.Count(), 9u);
  // A failed transfer does not open.
  script_.Reply(u"500");
  std::unique_ptr<TDatabaseEngine> failed;
  EXPECT_FALSE(OpenDatabase(u"db", u"u", u"p", script_.Url(), u"", failed));
}

TEST_F(WebRequests, ListsReadChaptersAndMove) {
  const String reply =
      u"[BEGIN]\r\nResult=0\r\nMessage=ok\r\nRecCount=3\r\n[END]\r\n"
      u"[CHAPTER]\r\n[BEGIN]\r\nTABLE=Person\r\n[END]\r\n[FIELDS]\r\nObjectID\r\nName\r\nAlter\r\n[ENDFIELDS]"
      u"\r\n"
      u"[DATA]\r\np1;Otto#3B 2;42\r\np2;ab;1\r\n[ENDDATA]\r\n"
      u"[CHAPTER]\r\n[BEGIN]\r\nTABLE=$options\r\n[END]\r\n[FIELDS]\r\nFieldName\r\nObjectID\r\n[ENDFIELDS]"
      u"\r\n"
      u"[DATA]\r\nx;o1\r\n[ENDDATA]\r\n";
  script_.Reply(reply);
  TdbeObjectList list(&engine_, u"", u"[Alter]>1", u"", u"", nullptr);
  ASSERT_TRUE(list.ScanAll(0));
  EXPECT_EQ(script_.Param(0, "whsqlcount"), "2");  // "//" asks every table with an ObjectID column
  ASSERT_EQ(list.Count(), 3);
  ASSERT_EQ(list.Fields.size(), 2u);
  EXPECT_EQ(list.Objects[2].FieldList, 1);
  EXPECT_EQ(list.Objects[2].ObjectType, u"$options");
  EXPECT_EQ(list.DataSize(), 15 + 7 + 4);
  EXPECT_EQ(list.CountAll(), 0);  // the double's default reply has no RecCount
  EXPECT_FALSE(list.MovePrevious());
  ASSERT_TRUE(list.MoveNext());
  EXPECT_EQ(list.ItemObject->GetText(u"Name", u""), u"Otto; 2");
  EXPECT_EQ(list.ItemObject->GetObjectID(), u"p1");
  EXPECT_FALSE(list.MovePrevious());
  ASSERT_TRUE(list.MoveLast());
  EXPECT_EQ(list.ItemObject->GetObjectID(), u"o1");
  EXPECT_EQ(list.ItemObject->GetText(u"FieldName", u""), u"x");
  EXPECT_FALSE(list.MoveNext());
  EXPECT_EQ(list.ItemObject->GetObjectID(), u"o1");
  auto copy = list.ItemObjectCopy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetObjectType(), u"$options");
  // A row of a table the engine does not know (made on the server since opening) gives no object.
  script_.Reply(
      u"[BEGIN]\r\nResult=0\r\n[END]\r\n[CHAPTER]\r\n[BEGIN]\r\nTABLE=Gone\r\n[END]\r\n[FIELDS]\r\n"
      u"ObjectID\r\n[ENDFIELDS]\r\n[DATA]\r\ng1\r\n[ENDDATA]\r\n");
  TdbeObjectList gone(&engine_, u"Gone", u"", u"", u"", nullptr);
  ASSERT_TRUE(gone.ScanAll(0));
  EXPECT_TRUE(gone.MoveFirst());
  EXPECT_EQ(gone.ItemObject, nullptr);
  EXPECT_EQ(gone.ItemObjectCopy(), nullptr);
  // A second scan appends the rows again; a failed one leaves the list alone.
  script_.Reply(reply);
  ASSERT_TRUE(list.ScanAll(0));
  EXPECT_EQ(list.Count(), 6);
  script_.Reply(u"500");
  EXPECT_FALSE(list.ScanAll(0));
  EXPECT_EQ(list.Count(), 6);
  // A failed transfer counts as the failure -1000, not as no rows.
  script_.Reply(u"500");
  EXPECT_EQ(engine_.ObjectCount(u"Person", u""), kWebNoReply);
}

TEST_F(WebRequests, ListIdsAndGeoCondition) {
  TdbeObjectList typed(&engine_, u"", u"", u"", u"k1@Kunde\r\n\r\nk2@Ort", nullptr);
  EXPECT_EQ(typed.Types, u"/Kunde/Ort/");
  EXPECT_EQ(typed.ObjectIDs, u"(\"k1\",\"k2\")");
  TdbeObjectList given(&engine_, u"Kunde", u"", u"", u"k1@Kunde\r\nk\"2|k\\3", nullptr);
  EXPECT_EQ(given.ObjectIDs, u"(\"k1@Kunde\",\"k\"\"2\",\"k\\3\")");

  const TdbeGeo near(50.5, 7.25, 10, 0, u"Lat", u"Lon");
  TdbeObjectList geo(&engine_, u"Ort", u"[Name]=\"x\"", u"", u"", &near);
  EXPECT_EQ(geo.sqlWhere,
            u"[Name]=\"x\" AND  ([Lat]>0.1) AND ([Lon]>0.1) AND (ROUND(6378.16 * ACOS(((SIN(50.5/57.2958) * "
            u"SIN([Lat]/57.2958)) + ((COS(50.5/57.2958) * COS([Lat]/57.2958)) * COS(([Lon]/57.2958) - "
            u"(7.25/57.2958))))),3)<=10)");
  const TdbeGeo far(50.5, 7.25, 0, 1, u"Lat", u"Lon");
  EXPECT_NE(TdbeObjectList(&engine_, u"Ort", u"", u"", u"", &far).sqlWhere.find(u")>0)"), String::npos);
  for (const TdbeGeo& none : {TdbeGeo(0.1, 7, 10, 0, u"a", u"b"), TdbeGeo(50, 7, -0.00001, 0, u"a", u"b")}) {
    EXPECT_EQ(TdbeObjectList(&engine_, u"Ort", u"", u"", u"", &none).sqlWhere, u"");
  }
}

TEST_F(WebRequests, ObjectsHoldRowsAndEditValues) {
  auto object = engine_.CreateObject(u"Person");
  ASSERT_NE(object->GetTableDef(), nullptr);
  EXPECT_EQ(object->GetEditMode(), 2);
  // A row whose value count does not match its names stores nothing.
  EXPECT_FALSE(object->SetData(u"ObjectID\r\nName\r\nAlter", u"a;b;c;d"));
  EXPECT_EQ(object->GetObjectID().empty(), false);
  ASSERT_TRUE(object->SetData(u"ObjectID\r\nName\r\nAlter", u"id1;xA=1\r\nB\t2;#3B"));
  EXPECT_EQ(object->Get_(u"Alter", u"d"), u";");
  EXPECT_EQ(object->Get_(u"Name.a", u"d"), u"1");
  EXPECT_EQ(object->Get_(u"Name.B", u"d"), u"2");
  EXPECT_EQ(object->Get_(u"Name.c", u"d"), u"d");
  EXPECT_EQ(object->Get_(u"objectid", u"d"), u"id1");
  EXPECT_EQ(object->Get_(u"ObjectType", u"d"), u"Person");
  EXPECT_EQ(object->GetText(u"ObjectType", u"d"), u"d");
  EXPECT_EQ(object->Get_(u"!Name", u"d"), u"");
  EXPECT_TRUE(object->Edit());
  EXPECT_EQ(object->Get_(u"!Name", u"d"), u"xA=1\r\nB\t2");

  // Values by field type, and the dump form.
  EXPECT_TRUE(object->SetValue(u"Alter", u"$1F"));
  EXPECT_EQ(object->Get_(u"!Alter", u""), u"31");
  EXPECT_TRUE(object->SetValue(u"Alter", u"12x"));
  EXPECT_EQ(object->Get_(u"!Alter", u""), u"12x");
  EXPECT_TRUE(object->SetValue(u"Nix", u"1"));
  EXPECT_FALSE(object->SetText(u"Nix", u"1"));
  EXPECT_EQ(object->GetDumpField(u"Nix", u"a#b"), u"[4]a#b");
  EXPECT_TRUE(object->SetText(u"Name", u"a#b"));
  EXPECT_EQ(object->GetDumpField(u"!Name", u""), u"[4]a#24b");
  EXPECT_TRUE(object->SetFile(u"Name", u"f.txt", 3));
  EXPECT_TRUE(object->GetFile(u"!Name", u""));
  EXPECT_FALSE(object->GetFile(u"Alter", u""));
  auto otto = engine_.CreateObject(u"Person");
  ASSERT_TRUE(otto->SetData(u"Name\r\nAlter", u"Otto;42"));
  EXPECT_EQ(otto->GetSortValue(u"Name/Alter:I", u"d"), u"Otto " + String(12, u' ') + u"42 ");
  EXPECT_EQ(otto->GetSortValue(u"", u"d"), u"");

  // Saving: an UPDATE of every field in edit mode, quoted values, the id in the WHERE clause.
  object->SetText(u"Name", u"N\"1");
  object->SetInt(u"Alter", 42);
  EXPECT_EQ(object->Update(), u"id1");
  EXPECT_EQ(script_.Param(0, "whsql"),
            "UPDATE `D b`.`Person` SET `ObjectID`=\"id1\", `Name`=\"N\\\"1\", `Alter`=\"42\" WHERE "
            "OBJECTID=\"id1\"");
  EXPECT_TRUE(object->Abort());
  EXPECT_EQ(object->Update(), u"");
  EXPECT_EQ(script_.Count(), 1u);
  // A new object inserts, twice when saved twice, with the same id.
  auto fresh = engine_.CreateObject(u"Person");
  fresh->SetText(u"Name", u"x");
  const String id = fresh->Update();
  EXPECT_EQ(id, fresh->GetObjectID());
  EXPECT_EQ(fresh->Update(), id);
  EXPECT_EQ(script_.Param(1, "whsql"), script_.Param(2, "whsql"));
  EXPECT_EQ(script_.Param(1, "whsql").rfind("INSERT `D b`.`Person` SET `ObjectID`=\"" + StringToUtf8(id), 0),
            0u);
  // A refused save gives no id.
  script_.Reply(u"[BEGIN]\r\nResult=-1045\r\n[END]\r\n");
  EXPECT_EQ(fresh->Update(), u"");
  // No table of that name: an object all the same, with no table.
  EXPECT_EQ(engine_.CreateObject(u"Nowhere")->GetTableDef(), nullptr);

  // Moving loaded values.
  auto row = engine_.CreateObject(u"Person");
  row->SetData(u"ObjectID\r\nName", u"a;b");
  row->InsField(0);
  ASSERT_EQ(row->Fields.size(), 4u);
  EXPECT_EQ(row->Fields[0].Data, u"");
  EXPECT_EQ(row->Fields[1].Data, u"a");
  row->DelField(0);
  row->DelField(9);
  ASSERT_EQ(row->Fields.size(), 2u);
  EXPECT_EQ(row->Fields[1].Data, u"b");
}

TEST_F(WebRequests, DatabaseListAndCreation) {
  const String listed = u"[BEGIN]\r\nResult=0\r\n[END]\r\n[DATA]\nother\nMyDB\n[END]\r\n";
  script_.Reply(listed);
  const auto unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = unix_ms();
  EXPECT_EQ(ListDatabases(u"u", u"p", script_.Url()), u"\r\nother\r\nMyDB\r\n");
  const int64_t after = unix_ms();
  // The time bound and the deadline (Unix seconds, sent with three decimals: the moment of sending
  // and the bound) go along, just before the check value.
  EXPECT_EQ(script_.Names(0), (std::vector<std::string>{"whcommand", "whuser", "whpassword", "whtimelimit",
                                                        "whdeadline", "whcheck"}));
  EXPECT_EQ(script_.Param(0, "whtimelimit"), "30");
  const std::string deadline = script_.Param(0, "whdeadline");
  ASSERT_EQ(deadline.find('.'), deadline.size() - 4) << deadline;
  const int64_t deadline_ms = std::stoll(deadline.substr(0, deadline.size() - 4)) * 1000 +
                              std::stoll(deadline.substr(deadline.size() - 3));
  EXPECT_LE(before + 30000, deadline_ms);
  EXPECT_LE(deadline_ms, after + 30000);
  // Listed in other letters: it exists, and creating it sends no statement.
  script_.Reply(listed);
  EXPECT_TRUE(DatabaseExists(u"mydb", u"u", u"p", script_.Url()));
  script_.Reply(listed);
  script_.Reply(listed);
  EXPECT_EQ(CreateDatabase(u"mydb", u"u", u"p", script_.Url()), 0);
  EXPECT_EQ(script_.Count(), 4u);
  EXPECT_EQ(script_.Param(3, "whcommand"), "listdbs");
  // A new one: one statement of the server (no database field), then listed.
  script_.Reply(listed);
  script_.Reply(kOk);
  script_.Reply(u"[BEGIN]\r\nResult=0\r\n[END]\r\n[DATA]\r\nneu\r\n[END]\r\n");
  EXPECT_EQ(CreateDatabase(u"neu", u"u", u"p", script_.Url()), 0);
  EXPECT_EQ(script_.Names(5), (std::vector<std::string>{"whcommand", "whuser", "whpassword", "whsql",
                                                        "whtimelimit", "whdeadline", "whcheck"}));
  EXPECT_EQ(script_.Param(5, "whsql"), "CREATE DATABASE `neu` CHARACTER SET utf8mb4");
  // Still not listed afterwards, or no list at all: -1032.
  script_.Reply(listed);
  script_.Reply(kOk);
  script_.Reply(listed);
  EXPECT_EQ(CreateDatabase(u"neu", u"u", u"p", script_.Url()), kErrCreateDatabase);
  script_.Reply(u"500");
  EXPECT_EQ(ListDatabases(u"u", u"p", script_.Url()), u"");
}

TEST_F(WebRequests, FilesTableCompletedAtOpening) {
  const String head =
      u"[BEGIN]\r\nResult=0\r\n[END]\r\n[DATA]\r\n#$options\r\nObjectID#varchar(64)\r\nFieldName#varchar(80)"
      u"\r\n"
      u"FieldValue#mediumblob\r\n#$files\r\nObjectID#varchar(64)\r\nFirstObjectID#varchar(80)\r\n"
      u"ObjectsCount#int(11)\r\nFileName#varchar(1000)\r\nDateTime#decimal(16,8)\r\nFileSize#int(11)\r\n"
      u"BlockSize#int(11)\r\n";
  script_.Reply(head + u"FileData#mediumblob\r\n[END]\r\n");
  script_.Reply(kOk);
  script_.Reply(head + u"FileData#mediumblob\r\nBlockNo#int(11)\r\n[END]\r\n");
  std::unique_ptr<TDatabaseEngine> engine;
  ASSERT_TRUE(OpenDatabase(u"db", u"u", u"p", script_.Url(), u"", engine));
  std::vector<std::string> commands;
  for (size_t i = 0; i < script_.Count(); ++i) commands.push_back(script_.Param(i, "whcommand"));
  EXPECT_EQ(commands,
            (std::vector<std::string>{"liststruc", "sql", "liststruc", "setvalue", "setvalue", "sql"}));
  EXPECT_EQ(script_.Param(1, "whsql"), "ALTER TABLE `db`.`$files` ADD `BlockNo` INT AFTER `FileData`");
  EXPECT_EQ(script_.Param(3, "whkeyvalue"), "DatabaseVersion");
  EXPECT_EQ(script_.Param(4, "whkeyvalue"), "DatabaseID");
  EXPECT_EQ(engine->GetTableDef(u"$files")->GetFieldType(u"BlockNo"), kVarTypeInteger);
}

TEST_F(WebRequests, ReadsByIdAndFilter) {
  const String row =
      u"[BEGIN]\r\nResult=0\r\nRecCount=1\r\n[END]\r\n[CHAPTER]\r\n[BEGIN]\r\nTABLE=Person\r\n[END]\r\n"
      u"[FIELDS]\r\nObjectID\r\nName\r\nAlter\r\n[ENDFIELDS]\r\n[DATA]\r\np1;Anna;31\r\n[ENDDATA]\r\n";
  // A typed id scans its table only, for one row.
  script_.Reply(row);
  std::unique_ptr<TdbeObject> object;
  ASSERT_TRUE(engine_.GetObject(u"p\"1@Person", object, u"NoKey"));
  EXPECT_EQ(object->GetText(u"Name", u""), u"Anna");
  EXPECT_EQ(script_.Param(0, "whmaxcount"), "1");
  EXPECT_EQ(script_.Param(0, "whsql"),
            "SELECT * FROM `D b`.`Person` WHERE `ObjectID` = 'p\"1' COLLATE utf8mb4_uca1400_nopad_as_ci");
  EXPECT_EQ(script_.Param(0, "whsqltable"), "Person");
  // By filter; nothing found gives no object.
  script_.Reply(kOk);
  EXPECT_FALSE(engine_.GetObject(u"Person", u"[Alter]>99", object));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(script_.Param(1, "whsql"), "SELECT * FROM `D b`.`Person` WHERE `Alter` > 99");
  // The type of a bare id: every table holding objects, no limit.
  script_.Reply(row);
  EXPECT_EQ(engine_.GetObjectType(u"p1"), u"Person");
  EXPECT_EQ(script_.Param(2, "whmaxcount"), "0");
  EXPECT_EQ(script_.Param(2, "whsqlcount"), "2");
  EXPECT_EQ(engine_.GetRelationField(u"Person", u"Name", u"", u"-"), u"-");  // the double's reply has no rows
  // Existence counts on the server.
  script_.Reply(u"[BEGIN]\r\nResult=1\r\n[END]\r\n");
  EXPECT_TRUE(engine_.ObjectExists(u"p1@Person"));
  EXPECT_EQ(script_.Param(4, "whcommand"), "sqlcount");
  EXPECT_EQ(script_.Param(4, "whsql"),
            "SELECT * FROM `D b`.`Person` WHERE `objectid` = 'p1' COLLATE utf8mb4_uca1400_nopad_as_ci");
  EXPECT_FALSE(engine_.ObjectExists(u"p2"));
  // A parameter is deleted as the row of its name.
  EXPECT_TRUE(engine_.ParDelete(u"a\"b"));
  EXPECT_EQ(script_.Param(6, "whsql"),
            "DELETE FROM `D b`.`$options` WHERE `FieldName` = 'a\"b' COLLATE utf8mb4_uca1400_nopad_as_ci");
  // A table that is not loaded.
  EXPECT_EQ(engine_.GetTableDef(u"Nope"), nullptr);
  EXPECT_EQ(LastDbeError(), kErrNoTableDef);
}

TEST_F(WebRequests, ObjectReadersByText) {
  SetFormatSettings(FormatSettings{u'.', u',', u'.', u':', u"dd.mm.yyyy", u"hh:nn:ss"});
  const struct {
    String value;
    int32_t asInt;
    double asFloat;
    int asBool;  // -1: the default
    double asDate;
    double asTime;
  } cases[] = {
      {u"42", 42, 42, -1, 42, 0},
      {u"12.75", -7, 12.75, -1, 12, 0.75},
      {u"99999999999", 0, 99999999999.0, -1, 99999999999.0, 0},
      {u"ja", -7, -7, 1, -7, -7},
      {u"N", -7, -7, 0, -7, -7},
      {u" JA", -7, -7, 0, -7, -7},  // accepted as a word, but only the untrimmed words are true
      {u"abc", -7, -7, -1, -7, -7},
      {u"", -7, -7, -1, -7, -7},
  };
  auto object = engine_.CreateObject(u"Person");
  for (const auto& c : cases) {
    ASSERT_TRUE(object->SetData(u"ObjectID\r\nName", u"id;" + c.value));
    const std::string what = StringToUtf8(c.value);
    EXPECT_EQ(object->GetText(u"Name", u"d"), c.value) << what;
    EXPECT_EQ(object->GetInt(u"Name", -7), c.asInt) << what;
    EXPECT_DOUBLE_EQ(object->GetFloat(u"Name", -7), c.asFloat) << what;
    EXPECT_DOUBLE_EQ(object->GetAnsiFloat(u"Name", -7), c.asFloat) << what;
    EXPECT_EQ(object->GetBool(u"Name", true), c.asBool == -1 ? true : c.asBool == 1) << what;
    EXPECT_EQ(object->GetBool(u"Name", false), c.asBool == -1 ? false : c.asBool == 1) << what;
    EXPECT_DOUBLE_EQ(object->GetDate(u"Name", -7), c.asDate) << what;
    EXPECT_NEAR(object->GetTime(u"Name", -7), c.asTime, 1e-9) << what;
  }
  // A field the table lacks gives every default; a number with "." reads under a "," locale too.
  EXPECT_EQ(object->GetText(u"Nix", u"d"), u"d");
  EXPECT_EQ(object->GetInt(u"Nix", 5), 5);
  EXPECT_DOUBLE_EQ(object->GetDateTime(u"Nix", 5), 5);
  ASSERT_TRUE(object->SetData(u"Name", u"1.5"));
  EXPECT_EQ(object->GetDumpField(u"Name", u""), u"[3]1.5");
  SetFormatSettings(FormatSettings{u',', u'.', u'.', u':', u"dd.mm.yyyy", u"hh:nn:ss"});
  EXPECT_DOUBLE_EQ(object->GetFloat(u"Name", -7), 1.5);
  EXPECT_DOUBLE_EQ(object->GetAnsiFloat(u"Name", -7), 1.5);
  EXPECT_DOUBLE_EQ(object->GetDateTime(u"Name", -7), 1.5);
  SetFormatSettings(FormatSettings());
}

TEST_F(WebRequests, CopiesDeletesAndTemplates) {
  auto object = engine_.CreateObject(u"Person");
  ASSERT_TRUE(object->SetData(u"ObjectID\r\nName\r\nAlter", u"id1;Otto;42"));
  EXPECT_EQ(object->ChangeAttributes(u"[name] ist [ALTER] ([Nix])"), u"Otto ist 42 ([Nix])");
  EXPECT_TRUE(object->Delete());
  EXPECT_EQ(script_.Param(0, "whsql"), "DELETE FROM `D b`.`Person` WHERE objectid=\"id1\"");
  EXPECT_EQ(script_.Param(0, "whsqltable"), "Person");

  // Into another database (here the same one): with this id, or with a new one.
  EXPECT_EQ(object->Clone(&engine_, true), u"id1");
  EXPECT_EQ(script_.Param(1, "whsql"),
            "INSERT `D b`.`Person` SET `ObjectID`=\"id1\", `Name`=\"Otto\", `Alter`=\"42\"");
  const String other = object->Clone(&engine_, false);
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, u"id1");
  EXPECT_EQ(script_.Param(2, "whsql"), "INSERT `D b`.`Person` SET `ObjectID`=\"" + StringToUtf8(other) +
                                           "\", `Name`=\"Otto\", `Alter`=\"42\"");

  // Into an unsaved copy of itself: a new id, the loaded values as edit values.
  EXPECT_TRUE(object->Clone());
  EXPECT_EQ(object->GetEditMode(), 2);
  const String copy = object->GetObjectID();
  EXPECT_NE(copy, u"id1");
  EXPECT_EQ(object->Get_(u"!ObjectID", u""), copy);
  EXPECT_EQ(object->GetText(u"!Name", u""), u"Otto");
  EXPECT_EQ(object->Update(), copy);
  EXPECT_EQ(script_.Param(3, "whsql").rfind("INSERT ", 0), 0u);

  // Saving outside edit or new mode is refused with its code and sends nothing.
  object->Abort();
  EXPECT_EQ(object->Update(), u"");
  EXPECT_EQ(LastDbeError(), kErrNotInEditMode);
  EXPECT_EQ(script_.Count(), 4u);
}

TEST_F(WebRequests, ColumnInFrontOfTheKey) {
  // A column added in front of ObjectID, whose values may begin with "[".
  TdbeTableDef* vorn = engine_.TableDefs.Add(u"Vorn", 0, 0);
  vorn->AddField(u"Erstes", 0, kVarTypeVarchar, 80, 0);
  vorn->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
  vorn->AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
  script_.Reply(
      u"[BEGIN]\r\nResult=0\r\nRecCount=3\r\n[END]\r\n[CHAPTER]\r\n[BEGIN]\r\nTABLE=Vorn\r\n[END]\r\n[FIELDS]"
      u"\r\n"
      u"Erstes\r\nObjectID\r\nName\r\n[ENDFIELDS]\r\n[DATA]\r\n[Entwurf] Brief;v1;a\r\n;v2;b\r\n[x];v3;c\r\n"
      u"[ENDDATA]\r\n");
  TdbeObjectList list(&engine_, u"Vorn", u"", u"", u"", nullptr);
  ASSERT_TRUE(list.ScanAll(0));
  ASSERT_EQ(list.Count(), 3);
  const char16_t* ids[] = {u"v1", u"v2", u"v3"};
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(list.GetObject(i)->GetObjectID(), ids[i]);
  auto first = list.GetObject(0);
  EXPECT_EQ(first->GetText(u"Erstes", u""), u"[Entwurf] Brief");
  // Saving addresses the row by its own id.
  ASSERT_TRUE(first->Edit());
  first->SetText(u"Name", u"neu");
  EXPECT_EQ(first->Update(), u"v1");
  EXPECT_EQ(script_.Param(1, "whsql"),
            "UPDATE `D b`.`Vorn` SET `Erstes`=\"[Entwurf] Brief\", `ObjectID`=\"v1\", `Name`=\"neu\" WHERE "
            "OBJECTID=\"v1\"");
}

TEST_F(WebRequests, TypeNamesInOtherLettersNameTheServersTable) {
  // The server's table names may be case-sensitive: a type written in other letters addresses the
  // loaded table as it is spelt; a name that matches none goes as written.
  engine_.ObjectScan(u"person/$OPTIONS/Fremd", u"", u"");
  EXPECT_EQ(script_.Param(0, "whsql1"), "SELECT * FROM `D b`.`Person`");
  EXPECT_EQ(script_.Param(0, "whsqltable1"), "Person");
  EXPECT_EQ(script_.Param(0, "whsql2"), "SELECT * FROM `D b`.`$options`");
  EXPECT_EQ(script_.Param(0, "whsql3"), "SELECT * FROM `D b`.`Fremd`");
  engine_.ObjectCount(u"PERSON", u"");
  EXPECT_EQ(script_.Param(1, "whsql"), "SELECT * FROM `D b`.`Person`");
  engine_.ObjectDelete(u"k1@person");
  EXPECT_EQ(script_.Param(2, "whsql"), "DELETE FROM `D b`.`Person` WHERE objectid=\"k1\"");
  EXPECT_TRUE(engine_.TableZip(u"PERSON"));
  EXPECT_EQ(script_.Param(3, "whsql"), "DELETE FROM `D b`.`Person`");
  // A loaded table spelt exactly so is taken as it is, also when another differs only in case.
  engine_.TableDefs.Add(u"PERSON", 0, 0)->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
  engine_.ObjectScan(u"PERSON", u"", u"");
  EXPECT_EQ(script_.Param(4, "whsql"), "SELECT * FROM `D b`.`PERSON`");
}

TEST_F(WebRequests, FieldPositionsAndDefaultClauses) {
  // Person holds ObjectID, Name and Alter: position 4 is after the last field; the field count
  // plus 2 is out of range.
  EXPECT_TRUE(engine_.FieldInsert(u"Person", u"Ort", 4, kVarTypeVarchar, 40, 0, 0));
  EXPECT_EQ(script_.Param(0, "whsql"), "ALTER TABLE `D b`.`Person` ADD `Ort` VARCHAR(40) AFTER `Alter`");
  EXPECT_FALSE(engine_.FieldInsert(u"Person", u"Land", 6, kVarTypeVarchar, 40, 0, 0));  // now four fields
  EXPECT_EQ(LastDbeError(), kErrFieldPosition);
  EXPECT_EQ(script_.Count(), 1u);

  const struct {
    int32_t type;
    int32_t flags;
    const char16_t* clause;
  } cases[] = {
      {kVarTypeVarchar, 8, u" DEFAULT '' "},
      {kVarTypeVarchar, 0, u""},
      {kVarTypeDate, 8, u" DEFAULT '1900-01-01' "},
      {kVarTypeTime, 8, u" DEFAULT '00:00:00' "},
      {kVarTypeDateTime, 8, u" DEFAULT '1900-01-01 00:00:00' "},
      {kVarTypeInteger, 9, u" DEFAULT 0 "},
      {kVarTypeDecimal, 8, u" DEFAULT 0 "},
      {kVarTypeBlob, 8, u""},
  };
  for (const auto& c : cases) {
    int32_t flags = c.flags;
    EXPECT_EQ(engine_._sqldefaultstring(c.type, flags), c.clause) << c.type << "/" << c.flags;
  }
}

TEST_F(WebRequests, ColumnNamesWithHashAreRefused) {
  // The structure reply splits name and type at "#": such a column would not come back as made.
  TdbeTableDef def;
  def.TypeName = u"Liste";
  def.AddField(u"Nr#", 0, kVarTypeInteger, 0, 0);
  EXPECT_FALSE(engine_.AddTableDef(def));
  EXPECT_EQ(LastDbeError(), kErrInvalidName);
  EXPECT_FALSE(engine_.FieldAppend(u"Person", u"#a", kVarTypeInteger, 0, 0, 0));
  EXPECT_EQ(LastDbeError(), kErrInvalidName);
  EXPECT_FALSE(engine_.FieldRename(u"Person", u"Name", u"Na#me"));
  EXPECT_EQ(LastDbeError(), kErrInvalidName);
  EXPECT_EQ(script_.Count(), 0u);
  // In a table name it is harmless: the table line is all after its first "#".
  def.TypeName = u"Liste#2";
  def.Fields.clear();
  def.AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
  EXPECT_TRUE(engine_.AddTableDef(def));
  EXPECT_EQ(
      script_.Param(0, "whsql"),  // request-escaped
      "CREATE TABLE `D b`.`Liste#242` (`ObjectID` VARCHAR(64) NOT NULL, `Nr` INT,  PRIMARY KEY (`ObjectID`)) "
      "ENGINE = INNODB DEFAULT CHARSET = utf8mb4");
}

}  // namespace

// A clause's texts take the collation the server has that folds every letter and keeps accents:
// MariaDB's from 10.10 on, MySQL 8's, and on older servers the Unicode one that comes closest.
TEST(WebCollations, ChosenFromWhatTheServerHas) {
  const struct {
    const char* Server;
    std::vector<String> Available;
    const char16_t* Fold;
    const char16_t* Exact;
  } cases[] = {
      {"MariaDB 10.11",
       {u"uca1400_nopad_as_ci", u"utf8mb4", u"utf8mb4_uca1400_nopad_as_ci", u"2560", u"utf8mb4_nopad_bin",
        u"utf8mb4_unicode_ci"},
       u"utf8mb4_uca1400_nopad_as_ci",
       u"utf8mb4_nopad_bin"},
      {"MySQL 8",
       {u"utf8mb4_0900_as_ci", u"utf8mb4", u"utf8mb4_0900_bin", u"utf8mb4_bin"},
       u"utf8mb4_0900_as_ci",
       u"utf8mb4_0900_bin"},
      {"MariaDB 10.6",
       {u"utf8mb4_nopad_bin", u"utf8mb4_unicode_ci", u"utf8mb4_bin"},
       u"utf8mb4_unicode_ci",
       u"utf8mb4_nopad_bin"},
      {"MySQL 5.7", {u"utf8mb4_bin", u"utf8mb4_unicode_ci"}, u"utf8mb4_unicode_ci", u"utf8mb4_bin"},
  };
  for (const auto& c : cases) {
    const TWhereCollations chosen = ChooseWhereCollations(c.Available);
    EXPECT_EQ(chosen.Fold, c.Fold) << c.Server;
    EXPECT_EQ(chosen.Exact, c.Exact) << c.Server;
  }
}

TEST_F(WebRequests, OpeningAsksOnceWhichCollationsTheServerHas) {
  const String structure =
      u"[BEGIN]\r\nResult=0\r\n[END]\r\n[DATA]\r\n#$options\r\nObjectID#varchar(64)\r\nFieldName#varchar(80)"
      u"\r\nFieldValue#mediumblob\r\n#$files\r\nObjectID#varchar(64)\r\nFirstObjectID#varchar(80)\r\n"
      u"ObjectsCount#int(11)\r\nFileName#varchar(1000)\r\nDateTime#decimal(16,8)\r\nFileSize#int(11)\r\n"
      u"BlockSize#int(11)\r\nBlockNo#int(11)\r\nFileData#mediumblob\r\n#T\r\nName#varchar(80)\r\n[END]\r\n";
  // MySQL 8: a row per collation of utf8mb4.
  script_.Reply(structure);
  script_.Reply(
      u"[BEGIN]\r\nResult=0\r\nRecCount=3\r\n[END]\r\n[CHAPTER]\r\n[BEGIN]\r\nTABLE=sql\r\n[END]\r\n"
      u"[FIELDS]\r\nCOLLATION_NAME\r\nCHARACTER_SET_NAME\r\n[ENDFIELDS]\r\n[DATA]\r\nutf8mb4_bin;utf8mb4\r\n"
      u"utf8mb4_0900_as_ci;utf8mb4\r\nutf8mb4_0900_bin;utf8mb4\r\n[ENDDATA]\r\n");
  std::unique_ptr<TDatabaseEngine> engine;
  ASSERT_TRUE(OpenDatabase(u"db", u"u", u"p", script_.Url(), u"", engine));
  ASSERT_EQ(script_.Count(), 2u);
  EXPECT_EQ(script_.Param(1, "whcommand"), "sql");
  script_.Reply(u"[BEGIN]\r\nResult=1\r\n[END]\r\n");
  EXPECT_EQ(engine->ObjectCount(u"T", u"[Name] = \"Ärger\" OR [Name] == \"x\""), 1);
  EXPECT_EQ(
      script_.Param(2, "whsql"),
      "SELECT * FROM `db`.`T` WHERE `Name` = '\xC3\x84rger' COLLATE utf8mb4_0900_as_ci OR `Name` COLLATE "
      "utf8mb4_0900_bin = 'x' COLLATE utf8mb4_0900_bin");
  // A server that cannot tell keeps the newest.
  script_.Reply(structure);
  script_.Reply(u"[BEGIN]\r\nResult=-1045\r\n[END]\r\n");
  std::unique_ptr<TDatabaseEngine> other;
  ASSERT_TRUE(OpenDatabase(u"db", u"u", u"p", script_.Url(), u"", other));
  EXPECT_EQ(other->WhereCollations.Fold, u"utf8mb4_uca1400_nopad_as_ci");
}

}  // namespace nebix::web
