// Black-box tests of the cloud command protocol: the dispatcher's answers (command word, connection
// ids, payload forms, the batch) and the database-level commands, sent over HTTP as a remote
// client sends them, to the program or, while it cannot serve yet, to the servers in-process.
// Fault injection (a handler that raises, an opening that raises) needs the in-process form.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "engines/native/lib_nebixdb.h"
#include "foundation/lib_string.h"
#include "front/engine_registry.h"
#include "front/lib_nebix.h"
#include "server/server_harness.h"

namespace nebix {
namespace {

using testing::THarnessReply;
using testing::TServerHarness;
using Attrs = std::vector<std::pair<String, String>>;

// The helpers are static and post to the one server_ the shared base provides, so each test gives
// its databases names of their own (team, ids, busy and so on) and closes what it opens where a
// later check depends on it.
class ProtocolTest : public nebix::testing::TSharedServerTest<ProtocolTest> {
 protected:
  // Builds a command document from the word and attributes and posts it; the reply's Value() and
  // Result() read the answer's attributes.
  static THarnessReply Send(const String& l_Word, const Attrs& l_Attributes = {}) {
    auto doc = TServerHarness::Command(l_Word, l_Attributes);
    return server_->Post(*doc);
  }
  // A new native database in the localdb folder.
  static void Create(const String& l_Name) {
    // An ASSERT inside this void helper returns only from the helper, so a failed creation marks
    // the test failed but the caller goes on; the name is printed so the failing database can be
    // told apart.
    ASSERT_EQ(Send(u"createdatabase", {{u"filename", l_Name}}).Value(), u"0") << StringToUtf8(l_Name);
  }
  // Opens the database; the new connection id.
  static String Open(const String& l_Name, const Attrs& l_More = {}) {
    // The defaults come first and the caller's extra attributes are appended after them in the
    // order given.
    Attrs attributes = {{u"username", u"anna"}, {u"device", u"pc1"}, {u"database", l_Name}};
    attributes.insert(attributes.end(), l_More.begin(), l_More.end());
    const THarnessReply reply = Send(u"opendatabase", attributes);
    // EXPECT rather than ASSERT, as the helper returns a value; on failure the empty default below
    // comes back, which callers check with ASSERT_FALSE(...empty()).
    EXPECT_EQ(reply.Value(), u"0") << StringToUtf8(l_Name);
    // The empty default means a reply without a dbconnection attribute yields an empty id, not an
    // error.
    return reply.Result(u"dbconnection", u"");
  }
  // Builds a path inside the server's localdb folder, the folder the database commands work in.
  static std::string Local(const std::string& l_Name) { return server_->LocalDbFolder() + "/" + l_Name; }
  static void WriteFile(const std::string& l_Path, const std::string& l_Content) {
    // Binary mode keeps "\r\n" in connection files byte for byte; the temporary stream is closed
    // at the end of the statement, so the file is complete before the next request reads it.
    std::ofstream(l_Path, std::ios::binary) << l_Content;
  }
};

// The word is sent in upper case and answered in lower case, and a ping needs no dbconnection at
// all.
TEST_F(ProtocolTest, PingInUpperCaseNeedsNoConnection) {
  const THarnessReply reply = Send(u"PING", {{u"device", u"tablet-7"}});
  ASSERT_EQ(reply.Status, 200);
  EXPECT_NE(reply.ContentType.find("text/xml"), std::string::npos);
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"command"), u"ping");
  EXPECT_EQ(reply.Result(u"dbconnection"), u"");
  EXPECT_EQ(reply.Result(u"device"), u"tablet-7");
  EXPECT_EQ(reply.Result(u"remoteip"), u"127.0.0.1");
  // The exact list pins the reply's attributes and their order, so adding, dropping or reordering
  // one fails here.
  EXPECT_EQ(reply.ResultAttributes(),
            (std::vector<std::string>{"command", "dbconnection", "device", "remoteip", "value"}));
  // The reply document: title, version and its options before RESULT.
  ASSERT_TRUE(reply.Xml);
  // Reads the parsed reply through pugixml to check the document's layout, not only its values.
  const pugi::xml_node root = reply.Xml->xml.document_element();
  EXPECT_STREQ(root.attribute("title").value(), "Vaultkeeper");
  // XMLOPTIONS must be the first child and RESULT the one right after it.
  EXPECT_STREQ(root.first_child().name(), "XMLOPTIONS");
  EXPECT_STREQ(root.first_child().attribute("encoding").value(), "base64");
  EXPECT_STREQ(root.first_child().attribute("casesensitive").value(), "0");
  EXPECT_STREQ(root.first_child().next_sibling().name(), "RESULT");
}

// Each case's request is posted while the array is initialised, in order, and the loop only checks
// the stored replies.
TEST_F(ProtocolTest, EveryPayloadFormReachesTheDispatcher) {
  auto doc = TServerHarness::Command(u"ping");
  // The same ping as an unencoded document, for the forms that carry plain XML.
  const std::string plain = "<ROOT><COMMAND command=\"ping\"/></ROOT>";
  const struct {
    const char* form;
    THarnessReply reply;
  } cases[] = {
      {"POST $xml=Base64", server_->Post(*doc)},
      {"POST Base64 alone", server_->PostRaw(StringToUtf8(doc->AsText(false, true)))},
      {"POST $xml=plain XML", server_->PostRaw("$xml=" + plain)},
      {"POST plain XML", server_->PostRaw(plain)},
      {"GET $xml=Base64", server_->Get(*doc)},
      {"GET $xml=plain XML", server_->GetRaw("/nebix.function?$xml=" + TServerHarness::PercentEncode(plain))},
  };
  // Every form must reach the dispatcher and get the same successful ping reply.
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.Status, 200) << c.form;
    EXPECT_EQ(c.reply.Value(), u"0") << c.form;
    EXPECT_EQ(c.reply.Result(u"command"), u"ping") << c.form;
  }
  // A POST that carries no document gets no command reply.
  const THarnessReply none = server_->PostRaw("$xml=%%%not-base64");
  // A body that holds no decodable document gets a reply whose Value() gives "<absent>", so the
  // check passes only when no RESULT value came back.
  EXPECT_EQ(none.Value(), u"<absent>");
}

// The reply bytes clients have always got, for requests in the forms they send: clients compare
// and store them, so a faster way of reading requests or writing replies must not change a byte.
TEST_F(ProtocolTest, RepliesAreTheBytesClientsKnow) {
  // The ping as the cloud client sends it: values and the whole text URL-safe Base64.
  const std::string ping =
      "PFJPT1QgdGl0bGU9IlZhdWx0a2VlcGVyIiB2ZXJzaW9uPSIxIj48WE1MT1BUSU9OUyB2ZXJzaW9uPSIxIiBlbmNvZGluZz0iYmFzZT"
      "Y0IiBjYXNlc2Vuc2l0aXZlPSIwIi8-"
      "PENPTU1BTkQgY29tbWFuZD0iY0dsdVp3PT0iIGRiY29ubmVjdGlvbj0iIiBjZXJ0aWZpY2F0ZT0iIi8-PC9ST09UPg0K";
  // Every reply starts with the reply document's title and options.
  const std::string head =
      "PFJPT1QgdGl0bGU9IlZhdWx0a2VlcGVyIiB2ZXJzaW9uPSIxIj48WE1MT1BUSU9OUyB2ZXJzaW9uPSIxIiBlbmNvZGluZz0iYmFzZT"
      "Y0IiBjYXNlc2Vuc2l0aXZlPSIwIi8-";
  // Each case holds the exact request path and body and the exact reply body expected; head is the
  // prefix shared by all replies, and the rest is compared as stored, with no decoding in the
  // test.
  const struct {
    const char* what;
    std::string path, body, reply;
  } cases[] = {
      {"ping", "/nebix.function", "$xml=" + ping,
       head + "PFJFU1VMVCBjb21tYW5kPSJjR2x1Wnc9PSIgZGJjb25uZWN0aW9uPSIiIGRldmljZT0iIiByZW1vdGVpcD0iTVRJM0xqQX"
              "VNQzR4IiB2YWx1ZT0iTUE9PSIvPjwvUk9PVD4NCg##"},
      {"plain XML, form-encoded with + and %2B", "/nebix.function",
       "$xml=%3CROOT%3E%3CCOMMAND+command%3D%22ping%22+device%3D%22tab%2Blet%22%2F%3E%3C%2FROOT%3E",
       head + "PFJFU1VMVCBjb21tYW5kPSJjR2x1Wnc9PSIgZGJjb25uZWN0aW9uPSIiIGRldmljZT0iZEdGaUsyeGxkQT09IiByZW1vdG"
              "VpcD0iTVRJM0xqQXVNQzR4IiB2YWx1ZT0iTUE9PSIvPjwvUk9PVD4NCg##"},
      {"unknown connection, escaped and non-ASCII device", "/nebix.function",
       "$xml=%3CROOT%3E%3CCOMMAND%20command%3D%22nosuchcommand%22%20dbconnection%3D%220-0-1%22%20device%3D%22"
       "a%26quot%3Bb%26lt%3Bc%26%2310%3Bd%20%C3%A4%E2%82%AC%22%2F%3E%3C%2FROOT%3E",
       head +
           "PFJFU1VMVCBjb21tYW5kPSJibTl6ZFdOb1kyOXRiV0Z1WkE9PSIgZGJjb25uZWN0aW9uPSJNQzB3TFRFPSIgZGV2aWNlPSJZU"
           "0ppUEdNS1pDRERwT0tDckE9PSIgcmVtb3RlaXA9Ik1USTNMakF1TUM0eCIgdmFsdWU9IkxURXdORGs9Ii8-PC9ST09UPg0K"},
      {"a device longer than the short values", "/nebix.function",
       "$xml=%3CROOT%3E%3CCOMMAND%20command%3D%22ping%22%20device%3D%22" + std::string(100, 'd') +
           "%22%2F%3E%3C%2FROOT%3E",
       head + "PFJFU1VMVCBjb21tYW5kPSJjR2x1Wnc9PSIgZGJjb25uZWN0aW9uPSIiIGRldmljZT0iWkdSa1pHUmtaR1JrWkdSa1pHUm"
              "taR1"
              "JrWkdSa1pHUmtaR1JrWkdSa1pHUmtaR1JrWkdSa1pHUmtaR1JrWkdSa1pHUmtaR1JrWkdSa1pHUmtaR1JrWkdSa1pHUmta"
              "R1Jr"
              "WkdSa1pHUmtaR1JrWkdSa1pHUmtaR1JrWkdSa1pHUmtaR1JrWkE9PSIgcmVtb3RlaXA9Ik1USTNMakF1TUM0eCIgdmFsdW"
              "U9Ik"
              "1BPT0iLz48L1JPT1Q-DQo#"},
      {"batch of two pings", "/nebix.transaction",
       "<TRANSACTION>" + ping + "\r\n" + ping + "\r\n</TRANSACTION>",
       head + "PFJFU1VMVCB2YWx1ZT0iTUE9PSIvPjwvUk9PVD4NCg##"},
  };
  // Compares the whole body and the whole content type, charset included, not just the parsed
  // value.
  for (const auto& c : cases) {
    const THarnessReply reply = server_->PostRaw(c.body, c.path);
    EXPECT_EQ(reply.Status, 200) << c.what;
    EXPECT_EQ(reply.Body, c.reply) << c.what;
    EXPECT_EQ(reply.ContentType, "text/xml; charset=utf-8") << c.what;
  }

  // Batches of creates as load clients send them: plain documents in one form-encoded body. A
  // batch whose second create names no table answers the first failure's "4".
  Create(u"bytes.nebix");
  // The connection id as UTF-8, spliced into the raw XML documents below.
  const std::string c = StringToUtf8(Open(u"bytes.nebix"));
  // A plain document without "$xml" and with single-quoted attributes defines the table Kunde,
  // which the creates below need.
  ASSERT_EQ(server_
                ->PostRaw("<ROOT><COMMAND command='addtabledef' dbconnection='" + c +
                          "'/><TABLES><TABLE Name='Kunde'><FIELD Name='Name' VarType='4'/><FIELD Name='Nr' "
                          "VarType='2'/></TABLE></TABLES></ROOT>")
                .Value(),
            u"0");
  // One plain updateobject document with an empty encoding, so the name and nr values travel as
  // written; l_Nr gives each object its own name.
  const auto create = [&](const std::string& l_Table, int l_Nr) {
    return "<ROOT title=\"Vaultkeeper\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"\" "
           "casesensitive=\"0\"/><COMMAND command=\"updateobject\" dbconnection=\"" +
           c + "\" mode=\"CREATE\" objecttype=\"" + l_Table + "\"/><OBJECT name=\"Kunde " +
           std::to_string(l_Nr) + "\" nr=\"" + std::to_string(l_Nr) + "\"/></ROOT>";
  };
  // The whole TRANSACTION is percent-encoded so it travels as a form-encoded body, as load clients
  // send it.
  const auto batch = [](const std::string& l_Documents) {
    return TServerHarness::PercentEncode("<TRANSACTION>" + l_Documents + "</TRANSACTION>");
  };
  // The second batch's middle create names a table that does not exist; per the comment above, its
  // reply must carry the failure value while the other creates still run.
  const struct {
    const char* what;
    std::string body, reply;
  } batches[] = {
      {"three creates", batch(create("Kunde", 1) + create("Kunde", 2) + create("Kunde", 3)),
       head + "PFJFU1VMVCB2YWx1ZT0iTUE9PSIvPjwvUk9PVD4NCg##"},
      {"a create of no table", batch(create("Kunde", 4) + create("Nirgends", 5) + create("Kunde", 6)),
       head + "PFJFU1VMVCB2YWx1ZT0iTkE9PSIvPjwvUk9PVD4NCg##"},
  };
  for (const auto& b : batches) {
    const THarnessReply reply = server_->PostRaw(b.body, "/nebix.transaction");
    EXPECT_EQ(reply.Status, 200) << b.what;
    EXPECT_EQ(reply.Body, b.reply) << b.what;
  }
  // Worked count: the first batch makes objects 1, 2 and 3, the second makes 4 and 6 while 5
  // fails, so 3 + 2 = 5 objects of Kunde.
  EXPECT_EQ(
      Send(u"objectcount", {{u"dbconnection", Utf8ToString(c)}, {u"types", u"Kunde"}}).Result(u"objectcount"),
      u"5");
  // After replies of other forms, a ping is answered with the same bytes as before.
  EXPECT_EQ(server_->PostRaw(cases[0].body, cases[0].path).Body, cases[0].reply);
}

// Decides the answer from the connection id first: with a valid id an unknown or empty word
// answers 4, while an empty, unknown or differently cased id answers -1049 for every word,
// closedatabase included.
TEST_F(ProtocolTest, ConnectionIdsDecideBetweenUnknownWordAndNoConnection) {
  Create(u"ids.nebix");
  const String id = Open(u"ids.nebix");
  ASSERT_FALSE(id.empty());
  // Flips the id's letter case, so the case table proves ids are matched with their case.
  const String other_case = UpperCase(id) == id ? LowerCase(id) : UpperCase(id);
  const struct {
    const char16_t* word;
    String dbconnection;
    const char16_t* value;
  } cases[] = {
      {u"nosuchcommand", id, u"4"},           {u"nosuchcommand", u"", u"-1049"},
      {u"nosuchcommand", u"0-0-1", u"-1049"}, {u"nosuchcommand", other_case, u"-1049"},
      {u"closedatabase", u"", u"-1049"},      {u"", id, u"4"},
  };
  for (const auto& c : cases) {
    const THarnessReply reply = Send(c.word, {{u"dbconnection", c.dbconnection}});
    EXPECT_EQ(reply.Value(), c.value) << StringToUtf8(c.word) << " " << StringToUtf8(c.dbconnection);
    // The reply echoes the dbconnection exactly as sent, even when it names no connection.
    EXPECT_EQ(reply.Result(u"dbconnection"), c.dbconnection);
  }
  // Once closed, the id names no connection any more.
  EXPECT_EQ(Send(u"closedatabase", {{u"dbconnection", id}}).Value(), u"0");
  // After closing, the same id gets the no-connection answer for any word, and a second close
  // fails as well.
  EXPECT_EQ(Send(u"nosuchcommand", {{u"dbconnection", id}}).Value(), u"-1049");
  EXPECT_EQ(Send(u"closedatabase", {{u"dbconnection", id}}).Value(), u"-1049");
}

// A root without a COMMAND element is handled as an empty word with no connection, hence -1049 and
// an empty command attribute.
TEST_F(ProtocolTest, ADocumentWithoutCommandIsAnEmptyCommandWord) {
  const THarnessReply reply = server_->PostRaw("<ROOT><OTHER command=\"ping\"/></ROOT>");
  EXPECT_EQ(reply.Value(), u"-1049");
  EXPECT_EQ(reply.Result(u"command"), u"");
}

// Talks to the port with httplib directly, so the content type and the absence of "$xml" can be
// chosen freely.
TEST_F(ProtocolTest, ARequestWithoutACommandDocumentIsRefused) {
  httplib::Client client("127.0.0.1", server_->Port());
  // A batch posted without the form's content type and calls without "$xml": nothing ran, so the
  // answer must not be a success.
  auto plain = client.Post("/nebix.transaction", "<TRANSACTION></TRANSACTION>", "text/plain");
  ASSERT_TRUE(plain);
  // 400 marks the request as the client's fault; a 200 would let a client take the empty batch for
  // a success.
  EXPECT_EQ(plain->status, 400);
  // Neither is a GET whose "$xml" is no document: the client's fault, not the server's.
  for (const char* target : {"/nebix.function", "/nebix.transaction", "/nebix.function?$xml=%3CROOT",
                             "/nebix.function?$xml=bm90IHhtbA##"}) {
    // Covers paths with no query and "$xml" values that do not parse as a document; each must get
    // 400.
    auto got = client.Get(target);
    ASSERT_TRUE(got) << target;
    EXPECT_EQ(got->status, 400) << target;
  }
}

// Two openings of one database share it; the database closes only when the last of its connections
// closes, which the defrag answers show step by step.
TEST_F(ProtocolTest, OpeningSharesOneDatabaseAndTheLastClosingClosesIt) {
  Create(u"team.nebix");
  const String first = Open(u"team.nebix");
  // Another case of an open database's name reuses it without opening a file.
  const String second = Open(u"TEAM.nebix");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Each opening gets a connection id of its own even though the database is shared.
  EXPECT_NE(first, second);
  // An open database is not defragmented under its users.
  EXPECT_EQ(Send(u"defragdatabase", {{u"filename", u"team.nebix"}}).Value(), u"-1010");

  EXPECT_EQ(Send(u"closedatabase", {{u"dbconnection", first}}).Value(), u"0");
  EXPECT_EQ(Send(u"defragdatabase", {{u"filename", u"team.nebix"}}).Value(), u"-1010");  // still open
  EXPECT_EQ(Send(u"closedatabase", {{u"dbconnection", second}}).Value(), u"0");
  EXPECT_EQ(Send(u"defragdatabase", {{u"filename", u"team.nebix"}}).Value(), u"0");  // closed now
  // Another extension is another file, which does not exist.
  EXPECT_EQ(Send(u"opendatabase", {{u"database", u"TEAM.nebixdbx"}}).Value(), u"-1052");
}

// Every name here must be refused with -1052 and no connection id, whether the file is missing or
// the name leads out of the localdb folder.
TEST_F(ProtocolTest, OpeningRefusesMissingDatabasesAndNamesOutsideTheFolder) {
  Create(u"inside.nebix");
  // The copy makes "../outside.nebix" name a real file, so its refusal comes from the path check,
  // not from the file being absent.
  std::filesystem::copy_file(Local("inside.nebix"), server_->RootFolder() + "/outside.nebix");
  for (const String name :
       {u"missing.nebix", u"../outside.nebix", u"..", u"sub/inside.nebix", u"..\\outside.nebix", u""}) {
    // Each name is tried on its own; the empty name is refused like the rest.
    const THarnessReply reply = Send(u"opendatabase", {{u"database", name}});
    EXPECT_EQ(reply.Value(), u"-1052") << StringToUtf8(name);
    EXPECT_EQ(reply.Result(u"dbconnection"), u"") << StringToUtf8(name);
  }
}

// An engine that made a file or folder while failing to open would leave an entry starting with
// "nothere" behind, which the inner loop catches after each kind.
TEST_F(ProtocolTest, AFailedOpeningLeavesNothingBehind) {
  // The folder must exist, as directory_iterator throws on a missing directory.
  std::filesystem::create_directories(server_->LocalDbFolder());
  for (const String name : {u"nothere.nebix", u"nothere.nebixdbx", u"nothere.nebixnas", u"nothere.s3db"}) {
    EXPECT_EQ(Send(u"opendatabase", {{u"database", name}}).Value(), u"-1052") << StringToUtf8(name);
    for (const auto& entry : std::filesystem::directory_iterator(server_->LocalDbFolder()))
      EXPECT_NE(entry.path().filename().string().rfind("nothere", 0), 0u) << entry.path();
  }
}

// An opening that fails is tried again a few times (an engine of the same file may still be letting
// go of it), yet the operator log names its error once.
TEST_F(ProtocolTest, AFailingOpeningLogsItsErrorOnce) {
  std::filesystem::create_directories(server_->LocalDbFolder());
  // One case per kind of failure: a native file with no database in it and an unscrambled
  // connection file; Line is the error text that must appear exactly once.
  const struct {
    const char* File;
    const char* Content;
    const char* Line;
  } cases[] = {
      {"kaputt.nebix", "keine Datenbank", "Fehler: -1046:"},
      {"klartext.nebixcloud", "server=http://127.0.0.1:1\r\ndatabase=a.nebix\r\n",
       "Fehler: -1031: die Datenbank auf dem anderen Server öffnet nicht: Verbindungsdatei "
       "klartext.nebixcloud "
       "ist nicht verschlüsselt"},
  };
  // Numbers the witness files so each case waits for a line of its own.
  int n = 0;
  for (const auto& c : cases) {
    // The log's length before this case, so only the lines this case adds are counted.
    const size_t before = server_->ProgramLog().size();
    WriteFile(Local(c.File), c.Content);
    EXPECT_EQ(Send(u"opendatabase", {{u"database", Utf8ToString(c.File)}}).Value(), u"-1052") << c.File;
    // The log is written in order: once a later opening's line is there, all of this one's are.
    const std::string witness = "zeuge" + std::to_string(++n) + ".nebixcloud";
    WriteFile(Local(witness), c.Content);
    Send(u"opendatabase", {{u"database", Utf8ToString(witness)}});
    const std::string witness_line = "Verbindungsdatei " + witness + " ist nicht verschlüsselt";
    ASSERT_TRUE(server_->WaitForLog(witness_line)) << server_->ProgramLog();
    const std::string log = server_->ProgramLog();
    // Cuts the log to the part between this case's start and the witness line.
    const std::string lines = log.substr(before, log.find(witness_line, before) - before);
    size_t count = 0;
    // Counts the occurrences of the error line; the retries of the opening must not repeat it.
    for (size_t at = lines.find(c.Line); at != std::string::npos; at = lines.find(c.Line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << c.File << ":\n" << lines;
  }
}

// Runs the same filter on the native, SQLite and file-folder kinds, each with a table of four
// cities.
TEST_F(ProtocolTest, WildcardPlaceholdersFilterListsOnEveryKind) {
  const auto post = [](const std::string& l_Xml) {
    auto doc = TXML::Create(Utf8ToString(l_Xml), 0);
    return server_->Post(*doc);
  };
  // Each kind gets a database of its own, chosen by the extension, and a fresh connection.
  for (const String name : {u"wild1.nebix", u"wild2.nebixdbx", u"wild3.nebixnas"}) {
    SCOPED_TRACE(StringToUtf8(name));
    Create(name);
    const std::string c = StringToUtf8(Open(name));
    ASSERT_EQ(post("<ROOT><COMMAND command='addtabledef' dbconnection='" + c +
                   "'/><TABLES><TABLE Name='City'><FIELD Name='Name' VarType='4'/></TABLE></TABLES></ROOT>")
                  .Value(),
              u"0");
    for (const char* city : {"Bremen", "Berlin", "Celle", "Hamburg"}) {
      ASSERT_EQ(post("<ROOT><COMMAND command='updateobject' dbconnection='" + c +
                     "' objecttype='City' mode='CREATE'/><OBJECT name='" + city + "'/></ROOT>")
                    .Value(),
                u"0");
    }
    // Worked count: the expected 3 is Bremen and Berlin from the first pattern plus Celle from the
    // second, while Hamburg matches neither.
    const std::string where = "where='[Name] LIKE \"B[%wildchars%]\" OR [Name] LIKE \"Cel[%wildchar%]e\"'";
    EXPECT_EQ(post("<ROOT><COMMAND command='objectcount' dbconnection='" + c + "' types='City' " + where +
                   "/></ROOT>")
                  .Result(u"objectcount"),
              u"3");
    // The list command must apply the same placeholders as the count command.
    const THarnessReply list = post("<ROOT><COMMAND command='getobjects' dbconnection='" + c +
                                    "' type='City' " + where + "/></ROOT>");
    ASSERT_TRUE(list.Xml);
    auto objects = list.Xml->GetNodeDirect(u"OBJECTS");
    ASSERT_TRUE(objects);
    // Three OBJECT nodes, the same three the count found.
    EXPECT_EQ(objects->Count(), 3);
  }
}

// Creation refuses an existing file and any name leading out of the folder, and never opens what
// it makes.
TEST_F(ProtocolTest, CreateDatabase) {
  // An existing file with known content, checked below to be untouched by the refused creation.
  WriteFile(Local("existing.nebix"), "original");
  const struct {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"made.nebix", u"0"},
      {u"existing.nebix", u"-1039"},
      {u"../escaped.nebix", u"-1032"},
      {u"sub/escaped.nebix", u"-1032"},
      {u".", u"-1032"},
      // The name is taken as it is, not as a mask that "existing.nebix" would match.
      {u"existin?.nebix", u"0"},
  };
  for (const auto& c : cases) {
    const THarnessReply reply = Send(u"createdatabase", {{u"filename", c.name}});
    EXPECT_EQ(reply.Value(), c.value) << StringToUtf8(c.name);
    EXPECT_EQ(reply.Result(u"dbconnection"), u"");
  }
  // The created database exists in the localdb folder.
  EXPECT_TRUE(std::filesystem::exists(Local("made.nebix")));
  std::ifstream in(Local("existing.nebix"));
  // The refused creation left the existing file's content as it was.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "original");
  // The refused "../" name made nothing in the root folder.
  EXPECT_FALSE(std::filesystem::exists(server_->RootFolder() + "/escaped.nebix"));
  // The new database is not opened for the client: it can be defragmented at once.
  EXPECT_EQ(Send(u"defragdatabase", {{u"filename", u"made.nebix"}}).Value(), u"0");
}

// The kind of a new database follows its extension; an extension that names no other kind (or
// none) makes an SQLite database, as such a name opens one.
TEST_F(ProtocolTest, CreateDatabaseTakesTheKindFromTheExtension) {
  // What a case is expected to leave: no file, a native file, an SQLite file or a native file with
  // a folder of its own.
  enum class TMade { kNone, kNative, kSqlite, kFileFolder };
  const struct {
    const char* name;
    const char16_t* value;
    TMade made;
  } cases[] = {
      {"kind-a.nebix", u"0", TMade::kNative},        {"kind-b.nebixdbx", u"0", TMade::kSqlite},
      {"kind-c.s3db", u"0", TMade::kSqlite},         {"kind-d.txt", u"0", TMade::kSqlite},
      {"kind-e.NEBIX", u"0", TMade::kNative},        {"kind-f", u"0", TMade::kSqlite},
      {"kind-g.nebixnas", u"0", TMade::kFileFolder}, {"kind-h.nebixsql", u"-1032", TMade::kNone},
      {"kind-i.nebixphp", u"-1032", TMade::kNone},   {"kind-j.nebixcloud", u"2", TMade::kNone},
  };
  // Per extension: the expected value, then the file's header, the folder beside it, and that it
  // opens.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const String name = Utf8ToString(c.name);
    // "kind-e.NEBIX" makes a native file too, so the extension is matched without regard to case.
    ASSERT_EQ(Send(u"createdatabase", {{u"filename", name}}).Value(), c.value);
    const std::string file = Local(c.name);
    if (c.made == TMade::kNone) {
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    // A short or absent file leaves zero bytes in head, so only a real SQLite header matches
    // below.
    std::string head(16, '\0');
    std::ifstream(file, std::ios::binary).read(head.data(), 16);
    // Every SQLite database file starts with these 16 bytes; only the SQLite cases may match them.
    EXPECT_EQ(head == std::string("SQLite format 3\0", 16), c.made == TMade::kSqlite);
    // The name up to its last dot, e.g. "kind-g.nebixnas" gives "kind-g"; for "kind-f" rfind finds
    // no dot and the whole name is kept.
    const std::string stem = std::string(c.name).substr(0, std::string(c.name).rfind('.'));
    EXPECT_EQ(std::filesystem::is_directory(Local(stem)), c.made == TMade::kFileFolder);
    // Opening each new database proves it is usable as its kind; closing it again keeps it from
    // staying open for later tests.
    const String connection = Open(name);
    ASSERT_FALSE(connection.empty());
    EXPECT_EQ(Send(u"closedatabase", {{u"dbconnection", connection}}).Value(), u"0");
  }
}

// Deletion appends ".nebixdbx" to the name given and removes the file together with its folder of
// the same stem.
TEST_F(ProtocolTest, DeleteDatabase) {
  WriteFile(Local("old.nebixdbx"), "x");
  std::filesystem::create_directories(Local("old/files"));
  WriteFile(Local("old/files/a.txt"), "a");
  // A file outside the localdb folder that "../victim" must not reach.
  WriteFile(server_->RootFolder() + "/victim.nebixdbx", "x");
  // "." + ".nebixdbx" names this file; the folder "." would be the localdb folder itself.
  WriteFile(Local("..nebixdbx"), "x");
  // A bystander that must survive every case, the "*" mask included.
  WriteFile(Local("bystander.nebix"), "x");
  const struct {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"old.nebixdbx", u"False"},  // the extension is added: "old.nebixdbx.nebixdbx"
      {u"../victim", u"False"},    {u"never", u"False"}, {u"old", u"True"},
      {u"old", u"False"},          {u".", u"False"},     {u"*", u"False"},
  };
  // "old" is deleted once (True) and not found the second time (False); "*" is taken as a name,
  // not as a mask.
  for (const auto& c : cases) {
    EXPECT_EQ(Send(u"deletedatabase", {{u"filename", c.name}}).Value(), c.value) << StringToUtf8(c.name);
  }
  // The file and its folder with its content are gone after the single successful deletion.
  EXPECT_FALSE(std::filesystem::exists(Local("old.nebixdbx")));
  EXPECT_FALSE(std::filesystem::exists(Local("old")));
  EXPECT_TRUE(std::filesystem::exists(server_->RootFolder() + "/victim.nebixdbx"));
  EXPECT_TRUE(std::filesystem::exists(Local("bystander.nebix")));
  // Deleting "." did not take "..nebixdbx" with it.
  EXPECT_TRUE(std::filesystem::exists(Local("..nebixdbx")));
}

// Unlike deletion, no extension is added here, so "here" is false; a mask such as "h*.nebix" is
// matched.
TEST_F(ProtocolTest, DatabaseExists) {
  WriteFile(Local("here.nebix"), "x");
  // A file in the root folder that "../there.nebix" must not find.
  WriteFile(server_->RootFolder() + "/there.nebix", "x");
  const struct {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"here.nebix", u"True"},  {u"here", u"False"},           {u"h*.nebix", u"True"},
      {u"gone.nebix", u"False"}, {u"../there.nebix", u"False"}, {u"", u"False"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(u"databaseexists", {{u"filename", c.name}}).Value(), c.value) << StringToUtf8(c.name);
  }
}

// Defragmentation takes the kind from "type" when given, otherwise from the extension, and answers
// by that kind.
TEST_F(ProtocolTest, DefragDatabase) {
  Create(u"compact.nebix");
  // The copy makes "../elsewhere.nebix" a real file, so its refusal comes from the path check.
  std::filesystem::copy_file(Local("compact.nebix"), server_->RootFolder() + "/elsewhere.nebix");
  const struct {
    const char16_t* name;
    const char16_t* type;
    const char16_t* value;
  } cases[] = {
      {u"compact.nebix", nullptr, u"0"},        {u"compact.nebix", u"2", u"0"},
      {u"absent.nebix", nullptr, u"-1010"},     {u"../elsewhere.nebix", nullptr, u"-1010"},
      {u"web.nebixphp", nullptr, u"0"},  // nothing to do for that kind
      {u"compact.nebix", u"4", u"0"},    // a kind given wins over the extension
      {u"remote.nebixcloud", nullptr, u"1001"}, {u"compact.nebix", u"99", u"1001"},
  };
  for (const auto& c : cases) {
    // The type attribute is added only when a case gives one, so the other cases rely on the
    // extension.
    Attrs attributes = {{u"filename", c.name}};
    if (c.type != nullptr) attributes.emplace_back(u"type", c.type);
    EXPECT_EQ(Send(u"defragdatabase", attributes).Value(), c.value) << StringToUtf8(c.name);
  }
  // The file is still in place after the defragmentation cases.
  EXPECT_TRUE(std::filesystem::exists(Local("compact.nebix")));
}

// The listing must name every file of the folder, even one that is no database, with its size and
// timestamps.
TEST_F(ProtocolTest, ListDatabasesNamesEveryFileOfTheFolder) {
  WriteFile(Local("listed.nebixdbx"), "123");
  const THarnessReply reply = Send(u"listdatabases");
  EXPECT_EQ(reply.Value(), u"0");
  ASSERT_TRUE(reply.Xml);
  // DATABASES follows RESULT directly below the document element.
  const pugi::xml_node result = reply.Xml->xml.document_element().child("RESULT");
  ASSERT_TRUE(result);
  // DATABASES must come right after RESULT, not somewhere else in the document.
  ASSERT_STREQ(result.next_sibling().name(), "DATABASES");
  auto databases = reply.Xml->GetNodeDirect(u"DATABASES");
  bool found = false;
  // Looks through every entry, as other tests' files are listed beside this one.
  for (int i = 0; i < databases->Count(); ++i) {
    auto node = databases->GetNode(i);
    // The name is listed without its extension.
    if (node->GetText(u"name", u"") != u"listed") continue;
    found = true;
    // The three bytes written above.
    EXPECT_EQ(node->GetText(u"size", u""), u"3");
    const double local = StrToFloatDot(node->GetText(u"datetime", u""), 0);
    const double utc = StrToFloatDot(node->GetText(u"uct-datetime", u""), 0);
    // Both timestamps must parse as numbers, and the local and UTC values may differ by less than
    // one unit.
    EXPECT_GT(local, 40000.0);
    EXPECT_LT(std::abs(local - utc), 1.0);
  }
  EXPECT_TRUE(found);
}

// A batch runs each command in order, answers with the first failure's value alone, and an empty
// batch succeeds.
TEST_F(ProtocolTest, ABatchRunsEveryCommandAndAnswersTheFirstFailure) {
  Create(u"batch-existing.nebix");
  auto make1 = TServerHarness::Command(u"createdatabase", {{u"filename", u"batch-1.nebix"}});
  auto again = TServerHarness::Command(u"createdatabase", {{u"filename", u"batch-existing.nebix"}});
  auto missing = TServerHarness::Command(u"deletedatabase", {{u"filename", u"batch-nothing"}});
  auto make2 = TServerHarness::Command(u"createdatabase", {{u"filename", u"batch-2.nebix"}});
  auto ping = TServerHarness::Command(u"ping");

  // A batch's reply carries only "value", unlike a single command's.
  THarnessReply reply = server_->PostBatch({make1.get(), ping.get()});
  EXPECT_EQ(reply.Value(), u"0");
  // Only "value" in the reply, as the list shows.
  EXPECT_EQ(reply.ResultAttributes(), std::vector<std::string>{"value"});
  EXPECT_TRUE(std::filesystem::exists(Local("batch-1.nebix")));

  // The first failure decides the value; the commands after it still run.
  reply = server_->PostBatch({again.get(), missing.get(), make2.get()});
  // Both the repeated creation and the missing deletion fail; the first one, in order, decides the
  // value, and make2 still ran.
  EXPECT_EQ(reply.Value(), u"-1039");
  EXPECT_TRUE(std::filesystem::exists(Local("batch-2.nebix")));

  // A command that needs a connection fails the batch without one.
  auto orphan = TServerHarness::Command(u"closedatabase", {{u"dbconnection", u"nobody"}});
  // The ping succeeds, yet the orphan's failure decides the batch.
  EXPECT_EQ(server_->PostBatch({ping.get(), orphan.get()}).Value(), u"-1049");
  // A line that is no document runs nothing and fails the batch.
  EXPECT_EQ(server_->PostRaw("<TRANSACTION>%%%\r\n</TRANSACTION>", "/nebix.transaction").Value(), u"4");
  // Empty batch.
  EXPECT_EQ(server_->PostBatch({}).Value(), u"0");
}

// begintransaction and endtransaction answer 4 on success, so the batch must judge each operation
// by whether it succeeded, not by that value.
TEST_F(ProtocolTest, ABatchIsJudgedByWhatEachOperationDidNotByItsValue) {
  Create(u"judged.nebix");
  const String id = Open(u"judged.nebix");
  auto begin = TServerHarness::Command(u"begintransaction", {{u"dbconnection", id}});
  auto set =
      TServerHarness::Command(u"setvalue", {{u"dbconnection", id}, {u"fieldname", u"k"}, {u"value", u"v1"}});
  auto end = TServerHarness::Command(u"endtransaction", {{u"dbconnection", id}});
  auto rename =
      TServerHarness::Command(u"tablerename", {{u"dbconnection", id}, {u"from", u"nix"}, {u"to", u"nax"}});
  // "begintransaction" and "endtransaction" answer 4 when they succeed.
  EXPECT_EQ(Send(u"begintransaction", {{u"dbconnection", id}}).Value(), u"4");
  EXPECT_EQ(Send(u"endtransaction", {{u"dbconnection", id}}).Value(), u"4");

  // Value 0 though two of the three commands answer 4, and the set value is really stored, as the
  // getvalue shows.
  EXPECT_EQ(server_->PostBatch({begin.get(), set.get(), end.get()}).Value(), u"0");
  EXPECT_EQ(Send(u"getvalue", {{u"dbconnection", id}, {u"fieldname", u"k"}}).Result(u"value_field"), u"v1");
  // A failed operation that answers 4 fails the batch.
  EXPECT_EQ(server_->PostBatch({begin.get(), rename.get(), end.get()}).Value(), u"4");
  // Closes the connection so the database is not left open.
  Send(u"closedatabase", {{u"dbconnection", id}});
}

// A batch keeps the database's write lock for its whole run; when it ends, failed or not, another
// writer of the file (here an engine object of its own) gets the lock.
TEST_F(ProtocolTest, ABatchLetsGoOfTheWriteLockWhenItEnds) {
  // The write lock is taken by a batch through one connection, and afterwards a separate engine
  // object must be able to write the same file.
  Create(u"held.nebix");
  const String id = Open(u"held.nebix");
  auto set =
      TServerHarness::Command(u"setvalue", {{u"dbconnection", id}, {u"fieldname", u"k"}, {u"value", u"v1"}});
  auto rename =
      TServerHarness::Command(u"tablerename", {{u"dbconnection", id}, {u"from", u"nix"}, {u"to", u"nax"}});
  // A batch that succeeds and one that fails in its middle, both of which must let go of the lock.
  EXPECT_EQ(server_->PostBatch({set.get(), set.get()}).Value(), u"0");
  EXPECT_EQ(server_->PostBatch({set.get(), rename.get(), set.get()}).Value(), u"4");

  // Shared so the detached thread can still store its result even if the test has returned: 1 for
  // success, 2 when the file does not open, 3 when the write fails.
  auto done = std::make_shared<std::atomic<int>>(0);
  const String file = Utf8ToString(Local("held.nebix"));
  std::thread([done, file] {
    native::TDatabaseEngine other;
    if (!other.OpenDB(file)) {
      done->store(2);
      return;
    }
    native::TdbeObject o;
    const bool ok = o.CreateObject(&other, u"[TAB_PAR]") && (o.SetText(u"VarName", u"beside"), true) &&
                    !o.Update().empty();
    other.CloseDB();
    done->store(ok ? 1 : 3);
  }).detach();
  // Waits at most 1000 × 10 ms, ten seconds, for the thread to report.
  for (int i = 0; i < 1000 && done->load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 1 means the other engine opened the file and wrote an object, so no batch still held the lock.
  EXPECT_EQ(done->load(), 1);
  // The batches' value is still readable through the server's connection after the other engine
  // wrote.
  EXPECT_EQ(Send(u"getvalue", {{u"dbconnection", id}, {u"fieldname", u"k"}}).Result(u"value_field"), u"v1");
  Send(u"closedatabase", {{u"dbconnection", id}});
}

TEST_F(ProtocolTest, ABatchTakesPlainDocumentsAndBase64LinesInOrder) {
  const std::string body =
      "<TRANSACTION>" +
      StringToUtf8(
          TServerHarness::Command(u"createdatabase", {{u"filename", u"mix-1.nebix"}})->AsText(false, true)) +
      "\r\n<ROOT><COMMAND command=\"createdatabase\" filename=\"mix-1.nebix\"/></ROOT>\r\n"
      "<ROOT><COMMAND command=\"createdatabase\" filename=\"mix-2.nebix\"/></ROOT>\r\n</TRANSACTION>";
  // The plain second document finds the file the first one made.
  EXPECT_EQ(server_->PostRaw(body, "/nebix.transaction").Value(), u"-1039");
  EXPECT_TRUE(std::filesystem::exists(Local("mix-2.nebix")));
}

TEST_F(ProtocolTest, ManyClientsAtOnce) {
  Create(u"busy.nebix");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        const String id = Open(u"busy.nebix");
        if (Send(u"ping").Value() != u"0") ++wrong;
        if (Send(u"nosuchcommand", {{u"dbconnection", id}}).Value() != u"4") ++wrong;
        if (Send(u"closedatabase", {{u"dbconnection", id}}).Value() != u"0") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Send(u"defragdatabase", {{u"filename", u"busy.nebix"}}).Value(), u"0");  // all closed
}

// ---------------------------------------------------------------------------------------------
// In-process: faults injected into the engine front, and the server's own state.

// Puts entry points for the SQL kind (".nebixsql") in place for the life of the object.
class FaultyKind {
 public:
  // RegisterEngine's return value, the previous entry for the SQL kind, is kept so the destructor
  // can put it back, even when a check fails and the test leaves early.
  explicit FaultyKind(front::TEngineEntry l_Entry)
      : previous_(front::RegisterEngine(front::kKindSql, std::move(l_Entry))) {}
  ~FaultyKind() { front::RegisterEngine(front::kKindSql, previous_); }

 private:
  front::TEngineEntry previous_;
};

// Each test gets a fresh in-process server, started in SetUp, so injected faults and counters do
// not carry over between tests.
class InProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  THarnessReply Send(const String& l_Word, const Attrs& l_Attributes = {}) {
    auto doc = TServerHarness::Command(l_Word, l_Attributes);
    return server_.Post(*doc);
  }
  TServerHarness server_{testing::THarnessMode::kInProcess};
};

TEST_F(InProcessTest, AHandlerThatRaisesAnswersOnlyValueAndMessage) {
  front::TEngineEntry entry;
  // A creation that throws instead of returning a value.
  entry.Create = [](const front::TEngineArgs&) -> int32_t { throw std::runtime_error("disk on fire"); };
  FaultyKind fault(entry);
  // The word is given in mixed case; the message below names it in lower case.
  const THarnessReply reply = Send(u"CreateDatabase", {{u"filename", u"f.nebixsql"}, {u"device", u"d"}});
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Value(), u"-999");
  EXPECT_EQ(reply.Result(u"message"),
            u"Auf dem Server ist ein kritischer Fehler aufgetreten: createdatabase");
  // Only value and message: nothing of the request such as command or device is echoed.
  EXPECT_EQ(reply.ResultAttributes(), (std::vector<std::string>{"value", "message"}));
  // The server goes on, and the next reply holds nothing of the one cut short.
  const THarnessReply next = Send(u"ping");
  EXPECT_EQ(next.Value(), u"0");
  // The next reply has the usual ping attributes and nothing left over from the one cut short.
  EXPECT_EQ(next.ResultAttributes(),
            (std::vector<std::string>{"command", "dbconnection", "device", "remoteip", "value"}));
}

TEST_F(InProcessTest, AnOpeningThatRaisesGetsA500WithoutItsText) {
  front::TEngineEntry entry;
  // An opening that throws with a path in its text, which must not reach the client.
  entry.Open = [](const front::TEngineArgs&, std::unique_ptr<front::IEngineDatabase>&) -> bool {
    throw std::runtime_error("cannot read /secret/place/f.nebixsql");
  };
  FaultyKind fault(entry);
  const THarnessReply reply = Send(u"opendatabase", {{u"database", u"f.nebixsql"}});
  // The reply is a 500 whose body holds neither the exception's text nor the database name.
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body.find("secret"), std::string::npos);
  EXPECT_EQ(reply.Body.find("f.nebixsql"), std::string::npos);
  // The failed opening left no connection behind.
  EXPECT_EQ(server_.CloudServer()->Connections->ConnectionCount(), 0);
  // Inside a batch it ends only that command.
  auto open = TServerHarness::Command(u"opendatabase", {{u"database", u"f.nebixsql"}});
  auto ping = TServerHarness::Command(u"ping");
  // In a batch the thrown opening gives -999 for the batch, with the HTTP status still 200.
  const THarnessReply batch = server_.PostBatch({open.get(), ping.get()});
  EXPECT_EQ(batch.Status, 200);
  EXPECT_EQ(batch.Value(), u"-999");
}

// An opening with "aux-concurrentusercount" set to 0 adds a user but not a concurrent user.
TEST_F(InProcessTest, OpeningCountsAConcurrentUserUnlessTheClientSaysZero) {
  TNebixServer& server = *server_.CloudServer();
  ASSERT_EQ(Send(u"createdatabase", {{u"filename", u"cc.nebix"}}).Value(), u"0");
  EXPECT_EQ(Send(u"opendatabase", {{u"database", u"cc.nebix"}, {u"username", u"a"}}).Value(), u"0");
  EXPECT_EQ(server.Connections->ConcurrentUserCount(), 1);
  EXPECT_EQ(Send(u"opendatabase",
                 {{u"database", u"cc.nebix"}, {u"username", u"b"}, {u"aux-concurrentusercount", u"0"}})
                .Value(),
            u"0");
  // Worked count: two openings give two users, but only the first one counts as concurrent, so the
  // counts are 2 and 1.
  EXPECT_EQ(server.Connections->UserCount(), 2);
  EXPECT_EQ(server.Connections->ConcurrentUserCount(), 1);
  // The device's address is remembered.
  Send(u"ping", {{u"device", u"laptop"}});
  EXPECT_EQ(server.GetStoredIP(u"laptop"), u"127.0.0.1");
  // A device with no stored address gives its own text back.
  EXPECT_EQ(server.GetStoredIP(u"unknown"), u"unknown");
}

// A batch takes the database's lock exclusively and waits for a reader; closing the last
// connection empties the registries while a holder of the database keeps its engine.
TEST_F(InProcessTest, ABatchHoldsItsDatabaseExclusivelyUntilItEnds) {
  TNebixServer& server = *server_.CloudServer();
  ASSERT_EQ(Send(u"createdatabase", {{u"filename", u"locked.nebix"}}).Value(), u"0");
  const THarnessReply opened = Send(u"opendatabase", {{u"database", u"locked.nebix"}});
  const String id = opened.Result(u"dbconnection", u"");
  int32_t handle = -1;
  std::shared_ptr<TDatabase> db;
  // Gets the database behind the connection, so the test can take its lock itself.
  ASSERT_TRUE(server.coreGetDbe(server.Connections->GetConnectionHandle(id), handle, db));

  // A reading command holds the database; the batch waits for it.
  std::shared_lock<TDatabaseLock> reader(db->Lock);
  std::atomic<bool> done{false};
  std::thread batch([&] {
    auto close = TServerHarness::Command(u"closedatabase", {{u"dbconnection", id}});
    server_.PostBatch({close.get()});
    done = true;
  });
  // A check by timing: 300 ms without done only shows that the batch has not finished in that
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  // The batch's close has not run yet, so the connection is still there.
  EXPECT_EQ(server.Connections->ConnectionCount(), 1);
  // Letting go of the reader's lock lets the batch take its exclusive lock and close the
  // connection.
  reader.unlock();
  batch.join();
  EXPECT_EQ(server.Connections->ConnectionCount(), 0);
  // No connection and no opened database are left in the server's registries.
  EXPECT_EQ(server.LocalDB->DBOpenCount(), 0);
  // The engine lives on while this test still holds the database.
  EXPECT_TRUE(db->dbe->DBIsOpen());
}

// A write on connection b waits while connection a holds a transaction, and runs once it ends.
TEST_F(InProcessTest, AWriterWaitsForAnotherConnectionsTransaction) {
  ASSERT_EQ(Send(u"createdatabase", {{u"filename", u"turns.nebix"}}).Value(), u"0");
  const String a = Send(u"opendatabase", {{u"database", u"turns.nebix"}}).Result(u"dbconnection", u"");
  const String b = Send(u"opendatabase", {{u"database", u"turns.nebix"}}).Result(u"dbconnection", u"");
  Send(u"begintransaction", {{u"dbconnection", a}});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Send(u"setvalue", {{u"dbconnection", b}, {u"fieldname", u"k"}, {u"value", u"b"}});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  // The owner's own writes and reads go on meanwhile.
  EXPECT_EQ(Send(u"setvalue", {{u"dbconnection", a}, {u"fieldname", u"k"}, {u"value", u"a"}}).Value(), u"0");
  Send(u"endtransaction", {{u"dbconnection", a}});
  writer.join();
  // "b" because b's write can only run after the transaction ends, so it comes last and overwrites
  // "a".
  EXPECT_EQ(Send(u"getvalue", {{u"dbconnection", a}, {u"fieldname", u"k"}}).Result(u"value_field"), u"b");
}

}  // namespace
}  // namespace nebix
