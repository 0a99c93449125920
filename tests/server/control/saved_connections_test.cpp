// Tests of the saved connection list: the program saves it when it ends (SIGTERM) and loads it on
// SIGUSR2, so clients keep their connection ids across a restart; the file is the owner's only,
// client texts cannot add lines to it, and a load into a running server keeps every connection on
// its own database. In-process cases write and read the list straight on a cloud server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/lib_string.h"
#include "server/server_harness.h"

namespace nebix {
namespace {

using testing::THarnessMode;
using testing::THarnessReply;
using testing::TServerHarness;
using Attrs = std::vector<std::pair<String, String>>;

THarnessReply Send(TServerHarness& l_Server, const String& l_Word, const Attrs& l_Attributes = {}) {
  auto doc = TServerHarness::Command(l_Word, l_Attributes);
  return l_Server.Post(*doc);
}

String Open(TServerHarness& l_Server, const String& l_User, const String& l_Database) {
  const THarnessReply reply = Send(l_Server, u"opendatabase",
                                   {{u"username", l_User}, {u"device", u"pc1"}, {u"database", l_Database}});
  EXPECT_EQ(reply.Value(), u"0") << StringToUtf8(l_Database);
  return reply.Result(u"dbconnection", u"");
}

std::string ReadAll(const std::string& l_Path) {
  std::ifstream in(l_Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitGone(const std::string& l_Path) {
  for (int i = 0; i < 200; ++i) {
    if (!std::filesystem::exists(l_Path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(SavedConnections, ClientsKeepTheirIdsAcrossARestart) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(Send(server, u"createdatabase", {{u"filename", u"alpha.nebixdbx"}}).Value(), u"0");
  ASSERT_EQ(Send(server, u"createdatabase", {{u"filename", u"beta.nebixdbx"}}).Value(), u"0");
  const String a = Open(server, u"anna", u"alpha.nebixdbx");
  // A quote and a forged line in client texts.
  const String b = Open(server, u"bob \"the\" builder", u"beta.nebixdbx");
  const String c =
      Open(server, u"x\r\nDATABASE DatabaseName=\"evil\" DatabaseFileName=\"/etc/passwd\" State=1 ",
           u"alpha.nebixdbx");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_FALSE(c.empty());
  ASSERT_EQ(Send(server, u"setvalue", {{u"dbconnection", a}, {u"fieldname", u"w"}, {u"value", u"in alpha"}})
                .Value(),
            u"0");
  ASSERT_EQ(
      Send(server, u"setvalue", {{u"dbconnection", b}, {u"fieldname", u"w"}, {u"value", u"in beta"}}).Value(),
      u"0");

  const std::string file = server.RootFolder() + "/connections.txt";
  // SIGUSR1 saves the list of the running server (as the control window's save key does).
  ASSERT_TRUE(server.Signal(SIGUSR1));
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_NE(ReadAll(file).find("ConnectionID=\"" + StringToUtf8(a) + "\""), std::string::npos);

  ASSERT_TRUE(server.Terminate());  // the shut-down saves the list
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(file);
  size_t database_lines = 0, lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    const std::string line = text.substr(at, end - at);
    EXPECT_EQ(line.back(), ' ') << line;
    if (line.rfind("DATABASE ", 0) == 0) ++database_lines;
    ++lines;
    at = end + 2;
  }
  EXPECT_EQ(database_lines, 2u);
  EXPECT_EQ(lines, 1u + 2 + 1 + 3 + 1);  // the run that saved it, the databases, the connections
  EXPECT_EQ(text.find("/etc/passwd\" State=1 \r\n"), std::string::npos);

  ASSERT_TRUE(server.Restart());
  // Before the load the ids are unknown.
  EXPECT_EQ(Send(server, u"nosuchcommand", {{u"dbconnection", a}}).Value(), u"-1049");
  ASSERT_TRUE(server.Signal(SIGUSR2));
  ASSERT_TRUE(WaitGone(file));
  EXPECT_EQ(Send(server, u"getvalue", {{u"dbconnection", a}, {u"fieldname", u"w"}}).Result(u"value_field"),
            u"in alpha");
  EXPECT_EQ(Send(server, u"getvalue", {{u"dbconnection", b}, {u"fieldname", u"w"}}).Result(u"value_field"),
            u"in beta");
  EXPECT_EQ(Send(server, u"getvalue", {{u"dbconnection", c}, {u"fieldname", u"w"}}).Result(u"value_field"),
            u"in alpha");
  // A second load finds no file and changes nothing.
  ASSERT_TRUE(server.Signal(SIGUSR2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Send(server, u"getvalue", {{u"dbconnection", b}, {u"fieldname", u"w"}}).Result(u"value_field"),
            u"in beta");
  EXPECT_EQ(server.ProgramLog().find("/etc/passwd"), std::string::npos);
}

// The CONNECTION and DATABASE lines of the list the running server saves on SIGUSR1.
std::pair<size_t, size_t> SaveAndCountLines(TServerHarness& l_Server) {
  const std::string file = l_Server.RootFolder() + "/connections.txt";
  EXPECT_TRUE(l_Server.Signal(SIGUSR1));
  for (int i = 0; i < 2400 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::pair<size_t, size_t> lines{0, 0};
  std::istringstream text(ReadAll(file));
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("CONNECTION ", 0) == 0) ++lines.first;
    if (line.rfind("DATABASE ", 0) == 0) ++lines.second;
  }
  return lines;
}

// Loads the saved list into the running server (SIGUSR2); false when the file stays.
bool Load(TServerHarness& l_Server) {
  return l_Server.Signal(SIGUSR2) && WaitGone(l_Server.RootFolder() + "/connections.txt");
}

TEST(SavedConnections, ALoadIntoTheRunningServerAddsNothingItHasAndOpensNothingThatWasClosed) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(Send(server, u"createdatabase", {{u"filename", u"alpha.nebixdbx"}}).Value(), u"0");
  const String a = Open(server, u"anna", u"alpha.nebixdbx");
  const String b = Open(server, u"bob", u"alpha.nebixdbx");
  ASSERT_EQ(
      Send(server, u"setvalue", {{u"dbconnection", a}, {u"fieldname", u"w"}, {u"value", u"da"}}).Value(),
      u"0");
  const auto value_of = [&](const String& l_Connection) {
    return Send(server, u"getvalue", {{u"dbconnection", l_Connection}, {u"fieldname", u"w"}});
  };

  // Saved while both are open, then b is closed by its client before the load.
  EXPECT_EQ(SaveAndCountLines(server), std::make_pair(size_t{2}, size_t{1}));
  ASSERT_EQ(Send(server, u"closedatabase", {{u"dbconnection", b}}).Value(), u"0");
  ASSERT_EQ(value_of(b).Value(), u"-1049");
  ASSERT_TRUE(Load(server));
  EXPECT_EQ(value_of(b).Value(), u"-1049") << "a connection closed after the save stays closed";
  EXPECT_EQ(value_of(a).Result(u"value_field"), u"da");
  // Saved and loaded again and again, the lists stay as they are.
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(SaveAndCountLines(server), std::make_pair(size_t{2}, size_t{1})) << cycle;
    ASSERT_TRUE(Load(server));
  }
  EXPECT_EQ(value_of(b).Value(), u"-1049");

  // After a restart a client is served before the load: the saved open connection joins it on the
  // same database, the closed one stays closed.
  ASSERT_TRUE(server.Terminate());
  ASSERT_TRUE(server.Restart());
  const String d = Open(server, u"dora", u"alpha.nebixdbx");
  ASSERT_TRUE(Load(server));
  EXPECT_EQ(value_of(a).Result(u"value_field"), u"da");
  EXPECT_EQ(value_of(d).Result(u"value_field"), u"da");
  EXPECT_EQ(value_of(b).Value(), u"-1049");
  EXPECT_EQ(SaveAndCountLines(server), std::make_pair(size_t{2}, size_t{1}));
}

class SavedConnectionsInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-saved-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    ASSERT_TRUE(cloud_.Initialize(Utf8ToString(base_)));
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  void WriteList(const std::string& l_Text) {
    std::ofstream(base_ + "/connections.txt", std::ios::binary) << l_Text;
  }

  std::string base_;
  TNebixServer cloud_;
};

TEST_F(SavedConnectionsInProcess, RestoresRecordsVersionsAndExactTimes) {
  ASSERT_EQ(cloud_.LocalDB->CreateDB(u"one.nebixdbx"), 0);
  FormatSettings comma = GetFormatSettings();
  comma.DecimalSeparator = u',';
  SetFormatSettings(comma);
  cloud_.Connections->StateVersion = 900;  // counted higher before the load
  WriteList(
      "DATABASE DatabaseName=\"one\" DatabaseFileName=\"" + base_ +
      "/localdb/one.nebixdbx\" State=1 \r\n"
      "DATABASE State=0 \r\n"
      "DATABASE DatabaseName=\"gone\" DatabaseFileName=\"" +
      base_ +
      "/localdb/gone.nebixdbx\" State=1 \r\n"
      "DATABASE DatabaseName=\"outside\" DatabaseFileName=\"/etc/passwd\" State=1 \r\n"
      "DATABASE-STATE-VERSION StateVersion=17 \r\n"
      "CONNECTION ConnectionID=\"1-2-3-abc\" UserName=\"anna\" DeviceName=\"pc\" ClientFilePath=\"c:\\x\" "
      "dbHandle=0 State=1 Ticker=45000.5 ConcurrentUserCount=J Login=45000.123456789 \r\n"
      "CONNECTION ConnectionID=\"1-2-3-def\" dbHandle=2 State=1 \r\n"
      "CONNECTION ConnectionID=\"\" dbHandle=-1 State=0 \r\n"
      "SOMETHING Else=1 \r\n"
      "CONNECTIONS-STATE-VERSION StateVersion=5 \r\n");
  cloud_.LoadConnections();
  EXPECT_FALSE(std::filesystem::exists(base_ + "/connections.txt"));

  const auto dbs = cloud_.LocalDB->Snapshot();
  ASSERT_EQ(dbs.size(), 4u);
  EXPECT_EQ(dbs[0].State, 1);
  EXPECT_EQ(dbs[0].DatabaseName, u"one");
  EXPECT_EQ(dbs[1].State, 0);
  EXPECT_EQ(dbs[2].State, 0);  // did not open again: kept by name
  EXPECT_EQ(dbs[2].DatabaseName, u"gone");
  EXPECT_EQ(dbs[3].State, 0);  // outside the localdb folder: never opened
  EXPECT_EQ(cloud_.LocalDB->StateVersion.load(), 17);
  EXPECT_EQ(cloud_.Connections->StateVersion.load(), 5);

  const auto conns = cloud_.Connections->Snapshot();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[0].ConnectionID, u"1-2-3-abc");
  EXPECT_EQ(conns[0].ClientFilePath, u"c:\\x");
  EXPECT_EQ(conns[0].dbHandle, 0);
  EXPECT_TRUE(conns[0].ConcurrentUserCount);
  EXPECT_DOUBLE_EQ(conns[0].Login, 45000.123456789);
  EXPECT_DOUBLE_EQ(conns[0].Ticker, 45000.5);
  EXPECT_EQ(conns[1].dbHandle, 2);
  EXPECT_EQ(conns[2].State, 0);
  EXPECT_GE(cloud_.Connections->GetConnectionHandle(u"1-2-3-abc"), 0);

  // A list of another run loaded into this running server: only its open connections that are not
  // here come in, each on its own database (an open one is reused, not opened twice); closed
  // records and databases no new connection uses stay out.
  ASSERT_EQ(cloud_.LocalDB->CreateDB(u"two.nebixdbx"), 0);
  WriteList(
      "DATABASE DatabaseName=\"one\" DatabaseFileName=\"one.nebixdbx\" State=1 \r\n"
      "DATABASE State=0 \r\n"
      "DATABASE DatabaseName=\"two\" DatabaseFileName=\"two.nebixdbx\" State=1 \r\n"
      "DATABASE DatabaseName=\"unused\" DatabaseFileName=\"unused.nebixdbx\" State=1 \r\n"
      "DATABASE-STATE-VERSION StateVersion=3 \r\n"
      "CONNECTION ConnectionID=\"1-2-3-abc\" dbHandle=0 State=1 \r\n"
      "CONNECTION ConnectionID=\"\" dbHandle=-1 State=0 \r\n"
      "CONNECTION ConnectionID=\"1-2-3-ghi\" dbHandle=2 State=1 \r\n"
      "CONNECTION ConnectionID=\"1-2-3-jkl\" dbHandle=0 State=1 \r\n"
      "CONNECTIONS-STATE-VERSION StateVersion=2 \r\n");
  cloud_.LoadConnections();
  const auto again = cloud_.Connections->Snapshot();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[3].ConnectionID, u"1-2-3-ghi");
  EXPECT_EQ(again[4].ConnectionID, u"1-2-3-jkl");
  EXPECT_EQ(again[4].dbHandle, 0);
  const auto dbs_again = cloud_.LocalDB->Snapshot();
  ASSERT_EQ(dbs_again.size(), 5u);
  EXPECT_EQ(again[3].dbHandle, 4);
  EXPECT_EQ(dbs_again[4].DatabaseName, u"two");
  EXPECT_EQ(cloud_.LocalDB->DBOpenCount(), 2);
  // The versions only rise: observers of the lists see a change.
  EXPECT_GT(cloud_.LocalDB->StateVersion.load(), 17);
  EXPECT_GT(cloud_.Connections->StateVersion.load(), 5);
  SetFormatSettings(FormatSettings());
}

TEST_F(SavedConnectionsInProcess, QuotesComeBackAsSingleQuotesAndBreaksStayInTheirText) {
  TUserConnection c;
  c.ConnectionID = u"9-9-9-q";
  c.UserName = u"bob \"the\" builder";
  c.DeviceName = u"pc\r\nDATABASE State=1";
  c.dbHandle = -1;
  c.State = 1;
  c.Login = 46000.5123456789;
  cloud_.Connections->AppendRecord(c);
  // Written and read under a locale whose decimal separator is ",".
  FormatSettings comma = GetFormatSettings();
  comma.DecimalSeparator = u',';
  SetFormatSettings(comma);
  cloud_.SaveConnections();
  const std::string text = ReadAll(base_ + "/connections.txt");
  EXPECT_EQ(text.find("\r\nDATABASE State=1"), std::string::npos) << text;
  // Loaded by the next run.
  TNebixServer next;
  ASSERT_TRUE(next.Initialize(Utf8ToString(base_)));
  next.LoadConnections();
  const auto conns = next.Connections->Snapshot();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].ConnectionID, u"9-9-9-q");
  EXPECT_EQ(conns[0].UserName, u"bob 'the' builder");
  EXPECT_EQ(conns[0].DeviceName, u"pc\r\nDATABASE State=1");
  EXPECT_NEAR(conns[0].Login, 46000.5123456789, 1e-9);
  SetFormatSettings(FormatSettings());
  EXPECT_TRUE(next.LocalDB->Snapshot().empty());
}

}  // namespace
}  // namespace nebix
