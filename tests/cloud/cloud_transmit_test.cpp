// The cloud client engine against a small scripted HTTP server on loopback: what goes over the
// wire for a transaction batch, the re-login after an unknown session (once per command), a reply
// without RESULT, and date-times written in the other server's local time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/scripted_server.h"
#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "model/lib_nebixpublic.h"
#include "model/wire_form.h"
#include "platform/operator_log.h"

using namespace nebix;
using namespace nebix::cloud;
using namespace nebix::testing;

namespace {

// Our own UTC offset now, in minutes east.
int32_t OwnOffset() {
  const TDateTime now = NowDateTime();
  return static_cast<int32_t>(std::lround((now - LocalToUtc(now)) * 1440.0));
}

class CloudTransmitTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearHostStates(); }
  void TearDown() override {
    ClearHostStates();
    SetHostRetryPause(std::chrono::milliseconds(kDefaultHostRetryPauseMs));
  }

  // Opens the engine on the server; its table "Kunden" has a date-time field.
  void Open(TDatabaseEngine& l_dbe, TScriptedServer& l_Server, const String& l_File = u"remote.nebixdbx") {
    ASSERT_EQ(l_dbe.OpenDB(l_File, String(), u"anna", u"geheim", l_Server.Url(), String()), 0);
    TdbeTableDef* def = l_dbe.TableDefs.Add(u"Kunden", 0, 0);
    def->Name = u"Kunden";
    def->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
    def->AddField(u"Name", 0, kVarTypeVarchar, 40, 0);
    def->AddField(u"Stempel", 0, kVarTypeDateTime, 0, 0);
    def->AddField(u"Preis", 0, kVarTypeFloat, 0, 0);
    l_Server.Forget();
  }
};

// The login and schema requests of an open, with a database list that shows the given offset.
std::string OpenScript(const TRequest& l_Request, int32_t l_OffsetMinutes,
                       const char16_t* l_Session = u"S1") {
  if (l_Request.Command == u"opendatabase") return Reply(u"0", {{u"dbconnection", l_Session}});
  if (l_Request.Command == u"gettablestructure") return Reply(u"0");
  if (l_Request.Command == u"listdatabases") {
    auto doc = NewReplyDocument();
    doc->AddNode(u"RESULT");
    doc->ActiveNode->SetText(u"value", u"0");
    doc->AddNode(u"DATABASES");
    std::unique_ptr<TXmlNode> entry = doc->ActiveNode->AddNode(u"DATABASE");
    entry->SetText(u"name", u"remote");
    entry->SetText(u"datetime", FloatToStrDot(46000.25 + l_OffsetMinutes / 1440.0));
    entry->SetText(u"uct-datetime", u"46000.25");
    return StringToUtf8(doc->AsText(true, false));
  }
  return std::string();
}

TEST_F(CloudTransmitTest, TheTransactionGoesAsOneBatch) {
  TScriptedServer server([](const TRequest& r) {
    if (r.Path == "/nebix.transaction") return Reply(u"0");
    return OpenScript(r, 0);
  });
  TDatabaseEngine dbe;
  Open(dbe, server);

  ASSERT_TRUE(dbe.TransBegin());
  EXPECT_TRUE(dbe.SetText(u"Farbe", u"rot")) << "queued writes answer as queued";
  EXPECT_TRUE(dbe.ObjectDelete(u"x@Kunden"));
  EXPECT_TRUE(server.Requests().empty()) << "nothing is sent before the end";
  EXPECT_TRUE(dbe.TransEnd(true));

  const std::vector<TRequest> sent = server.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Path, "/nebix.transaction");
  const std::string& batch = sent[0].Text;
  ASSERT_EQ(batch.rfind("<TRANSACTION>", 0), 0u);
  ASSERT_EQ(batch.substr(batch.size() - 14), "</TRANSACTION>");
  std::vector<String> commands;
  const std::string lines = batch.substr(13, batch.size() - 27);
  for (size_t start = 0; start < lines.size();) {
    const size_t end = lines.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "each line ends in CR LF";
    auto doc = TXML::Create(Utf8ToString(lines.substr(start, end - start)), 0);
    ASSERT_TRUE(doc);
    commands.push_back(doc->GetNodeDirect(u"COMMAND")->GetText(u"command", String()));
    EXPECT_EQ(doc->GetNodeDirect(u"COMMAND")->GetText(u"dbconnection", String()), u"S1");
    start = end + 2;
  }
  EXPECT_EQ(commands,
            (std::vector<String>{u"begintransaction", u"setvalue", u"deleteobject", u"endtransaction"}));

  // An end without an open transaction posts the empty batch.
  server.Forget();
  EXPECT_TRUE(dbe.TransEnd(true));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Text, "<TRANSACTION></TRANSACTION>");
}

// The end of a transaction says what it came to: what the other server answers for its own end
// (written, not written, may be written, written change by change), by its value when it says
// nothing of it; not written when the end gives the levels back or the batch never left; unknown
// when the batch left and no answer came, since the other server may have written it whole.
TEST_F(CloudTransmitTest, TheEndOfATransactionSaysWhatItCameTo) {
  using O = TTransactionOutcome;
  struct Case {
    std::string Reply;
    O Outcome;
  };
  const Case cases[] = {
      {Reply(u"0", {{u"transactions", u"0"}}), O::kWritten},
      {Reply(u"4", {{u"transactions", u"4"}}), O::kNotWritten},
      {Reply(u"4", {{u"transactions", u"6"}}), O::kChangeByChange},
      {Reply(u"5", {{u"transactions", u"5"}}), O::kUnknown},
      {Reply(u"0"), O::kWritten},
      {Reply(u"4"), O::kNotWritten},
      // Last: the host that did not answer is then passed over for its pause.
      {kCloseUnanswered, O::kUnknown},
  };
  std::atomic<size_t> now{0};
  TScriptedServer server([&](const TRequest& r) {
    if (r.Path == "/nebix.transaction") return cases[now.load()].Reply;
    return OpenScript(r, 0);
  });
  TDatabaseEngine dbe;
  Open(dbe, server);
  for (size_t i = 0; i < std::size(cases); ++i) {
    now = i;
    ASSERT_TRUE(dbe.TransBegin());
    EXPECT_TRUE(dbe.SetText(u"Farbe", u"rot"));
    EXPECT_EQ(dbe.TransFinish(true), cases[i].Outcome) << i;
  }
  ClearHostStates();
  server.Forget();
  ASSERT_TRUE(dbe.TransBegin());
  EXPECT_TRUE(dbe.SetText(u"Farbe", u"rot"));
  EXPECT_EQ(dbe.TransFinish(false), O::kNotWritten);
  EXPECT_TRUE(server.Requests().empty());

  // A batch that cannot leave: nothing of it is written.
  TDatabaseEngine gone;
  {
    TScriptedServer brief([](const TRequest& r) { return OpenScript(r, 0); });
    Open(gone, brief);
  }
  ASSERT_TRUE(gone.TransBegin());
  EXPECT_TRUE(gone.SetText(u"Farbe", u"rot"));
  EXPECT_EQ(gone.TransFinish(true), O::kNotWritten);
}

// A batch cut on a kept-alive connection after it left, when the other server then takes no
// connection at all: libcurl's own second try could not connect, yet the first may have run the
// batch there, so the server cannot know what came of it.
TEST_F(CloudTransmitTest, ABatchCutAfterItLeftIsUnknownWhateverALaterTryMet) {
  TScriptedServer* self = nullptr;
  TScriptedServer server([&](const TRequest& r) {
    if (r.Path != "/nebix.transaction") return OpenScript(r, 0);
    self->StopListening();
    return kCloseUnanswered;
  });
  self = &server;
  TDatabaseEngine dbe;
  Open(dbe, server);
  ASSERT_TRUE(dbe.TransBegin());
  EXPECT_TRUE(dbe.SetText(u"Farbe", u"rot"));
  EXPECT_EQ(dbe.TransFinish(true), TTransactionOutcome::kUnknown);
  int batches = 0;
  for (const TRequest& r : server.Requests()) {
    batches += r.Path == "/nebix.transaction" ? 1 : 0;
    if (r.Path == "/nebix.transaction")
      EXPECT_GT(r.OnConnection, 1) << "the batch went on a kept-alive connection";
  }
  EXPECT_EQ(batches, 1);
}

TEST_F(CloudTransmitTest, UnknownSessionLogsInOnceAndResends) {
  std::atomic<bool> always_unknown{false}, no_result{false};
  std::atomic<int> logins{0};
  TScriptedServer server([&](const TRequest& r) {
    if (r.Command == u"opendatabase") return OpenScript(r, 0, ++logins == 1 ? u"S1" : u"S2");
    if (r.Command == u"objectexists") {
      if (no_result) return Reply(nullptr);
      if (always_unknown || r.Session == u"S1") return Reply(u"-1049");
      return Reply(r.Session == u"S2" ? u"0" : u"1");
    }
    if (r.Command == u"closedatabase") return Reply(u"7");
    return OpenScript(r, 0);
  });
  TDatabaseEngine dbe;
  Open(dbe, server);

  // The caller sees only the reply to the resent command.
  EXPECT_TRUE(dbe.ObjectExists(u"a@Kunden"));
  std::vector<TRequest> sent = server.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Session, u"S1");
  EXPECT_EQ(sent[1].Command, u"opendatabase");
  auto login = TXML::Create(Utf8ToString(sent[1].Text), 0);
  auto command = login->GetNodeDirect(u"COMMAND");
  EXPECT_EQ(command->GetText(u"username", String()), u"anna");
  EXPECT_EQ(command->GetText(u"password", String()), u"geheim");
  EXPECT_EQ(command->GetText(u"database", String()), u"remote.nebixdbx");
  EXPECT_FALSE(command->Exists(u"dbconnection"));
  EXPECT_EQ(sent[2].Command, u"objectexists");
  EXPECT_EQ(sent[2].Session, u"S2");
  EXPECT_EQ(dbe.Session(), u"S2");

  // A server that keeps forgetting the session: one login per command, then the caller gets -1049.
  always_unknown = true;
  server.Forget();
  EXPECT_FALSE(dbe.ObjectExists(u"a@Kunden"));
  EXPECT_EQ(server.Requests().size(), 3u);

  // A reply without RESULT counts as value 0.
  always_unknown = false;
  no_result = true;
  EXPECT_TRUE(dbe.ObjectExists(u"a@Kunden"));
  // A refused close still forgets the session.
  EXPECT_TRUE(dbe.CloseDB());
  EXPECT_EQ(dbe.Session(), u"");
}

// The sessions of a batch's command lines, in order.
std::vector<String> BatchSessions(const std::string& l_Batch) {
  std::vector<String> sessions;
  const std::string lines = l_Batch.substr(13, l_Batch.size() - 27);
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) end = lines.size();
    auto doc = TXML::Create(Utf8ToString(lines.substr(start, end - start)), 0);
    sessions.push_back(doc ? doc->GetNodeDirect(u"COMMAND")->GetText(u"dbconnection", String()) : u"?");
    start = end + 2;
  }
  return sessions;
}

// The other server forgot the session while the transaction was queued (it restarted, or a
// failover moved to another host): the batch goes again with the new session in every line.
TEST_F(CloudTransmitTest, ABatchAfterALostSessionGoesWithTheNewSession) {
  std::atomic<int> logins{0};
  TScriptedServer server([&](const TRequest& r) {
    if (r.Command == u"opendatabase") return OpenScript(r, 0, ++logins == 1 ? u"S1" : u"S2");
    if (r.Path == "/nebix.transaction") {
      for (const String& session : BatchSessions(r.Text)) {
        if (session != u"S2") return Reply(u"-1049");
      }
      return Reply(u"0");
    }
    return OpenScript(r, 0);
  });
  TDatabaseEngine dbe;
  Open(dbe, server);
  ASSERT_TRUE(dbe.TransBegin());
  EXPECT_TRUE(dbe.SetText(u"Farbe", u"rot"));
  EXPECT_TRUE(dbe.TransEnd(true));
  const std::vector<TRequest> sent = server.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(BatchSessions(sent[0].Text), (std::vector<String>{u"S1", u"S1", u"S1"}));
  EXPECT_EQ(sent[1].Command, u"opendatabase");
  EXPECT_EQ(BatchSessions(sent[2].Text), (std::vector<String>{u"S2", u"S2", u"S2"}));
}

// A kept-alive connection that the other server closes after it ran a request, before any byte of
// the reply: a change is not sent again on a fresh connection (libcurl would do so by itself), and
// fails, since it may have been carried out; a read may go again and answers.
TEST_F(CloudTransmitTest, AChangeCutOnAReusedConnectionIsSentOnce) {
  std::atomic<int> cut{0};
  TScriptedServer server([&](const TRequest& r) {
    if ((r.Command == u"setvalue" || r.Command == u"getvalue") && r.OnConnection > 1 && cut.exchange(1) == 0)
      return kCloseUnanswered;
    if (r.Command == u"getvalue") return Reply(u"4", {{u"value_field", u"blau"}});
    if (r.Command == u"setvalue") return Reply(u"0");
    return OpenScript(r, 0);
  });
  TDatabaseEngine dbe;
  Open(dbe, server);
  EXPECT_FALSE(dbe.SetText(u"Farbe", u"blau"));
  int sent = 0;
  for (const TRequest& r : server.Requests()) sent += r.Command == u"setvalue" ? 1 : 0;
  EXPECT_EQ(sent, 1) << "the change went again on a fresh connection";

  // The failed host is passed over for its pause; the read needs a kept-alive connection again.
  ClearHostStates();
  EXPECT_TRUE(dbe.ReadValue(u"Farbe", u"?").has_value());
  cut = 0;
  server.Forget();
  EXPECT_EQ(dbe.ReadValue(u"Farbe", u"?"), std::optional<String>(u"blau"));
  EXPECT_EQ(server.Requests().size(), 2u);
}

// Two databases on one other server, whose connection drops every change of one of them: each line
// of the operator log names the database, and each keeps its own state. The other one's answers
// say nothing and do not make the next failure a new line; once the first one's change gets
// through, it says once that the server answers again. Without a pause between tries, as after
// the pause is over.
TEST_F(CloudTransmitTest, EachDatabaseKeepsItsOwnLineState) {
  SetHostRetryPause(std::chrono::milliseconds(0));
  std::atomic<int> logins{0};
  std::atomic<bool> cut{true};
  TScriptedServer server([&](const TRequest& r) {
    if (r.Command == u"opendatabase") return OpenScript(r, 0, ++logins == 1 ? u"S1" : u"S2");
    if (r.Command == u"setvalue") return r.Session == u"S1" && cut ? kCloseUnanswered : Reply(u"0");
    return OpenScript(r, 0);
  });
  TDatabaseEngine eins, zwei;
  Open(eins, server, u"/daten/eins.nebixdbx");
  Open(zwei, server, u"/daten/zwei.nebixdbx");
  std::mutex mutex;
  std::vector<std::string> lines;
  const int listener = platform::AddOperatorListener([&](const std::string& l_Text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (l_Text.rfind("Verkettung", 0) == 0) lines.push_back(l_Text);
  });
  EXPECT_FALSE(eins.SetText(u"Farbe", u"rot"));
  EXPECT_TRUE(zwei.SetText(u"Farbe", u"rot"));
  EXPECT_FALSE(eins.SetText(u"Farbe", u"rot"));
  cut = false;
  EXPECT_TRUE(eins.SetText(u"Farbe", u"rot"));
  EXPECT_TRUE(zwei.SetText(u"Farbe", u"rot"));
  platform::FlushOperatorLog();
  platform::RemoveOperatorListener(listener);

  const std::string head = "Verkettung: die Datenbank eins.nebixdbx: " + StringToUtf8(server.Url());
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind(head + " ist nicht erreichbar: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], head + " antwortet wieder.");
}

// "updateobject" carries date-times in the receiving server's local time; replies carry UTC.
TEST_F(CloudTransmitTest, DateTimesTravelInTheOtherServersLocalTime) {
  const int32_t own = OwnOffset();
  struct Case {
    int32_t ServerOffset;
    double Sent;  // what reaches the server for 45000.25 on our clock
  };
  const Case cases[] = {
      {own + 150, LocalToUtc(45000.25) + (own + 150) / 1440.0},
      {own - 600, LocalToUtc(45000.25) + (own - 600) / 1440.0},
      {own, 45000.25},  // one clock zone: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ServerOffset);
    ClearHostStates();
    TScriptedServer server([&](const TRequest& r) {
      if (r.Command == u"updateobject") return Reply(u"0", {{u"objectid", u"N1"}});
      return OpenScript(r, c.ServerOffset);
    });
    TDatabaseEngine dbe;
    Open(dbe, server);
    int32_t learned = 0;
    ASSERT_TRUE(dbe.ServerUtcOffset(learned));
    EXPECT_EQ(learned, c.ServerOffset);

    std::unique_ptr<TdbeObject> object = dbe.CreateObject(u"Kunden");
    object->SetText(u"Name", u"Meier");
    object->SetDateTime(u"Stempel", 45000.25);
    object->SetFloat(u"Preis", 12.5);
    EXPECT_EQ(object->Update(), u"N1");
    const std::vector<TRequest> sent = server.Requests();
    ASSERT_EQ(sent.size(), 1u);
    auto doc = TXML::Create(Utf8ToString(sent[0].Text), 0);
    auto values = doc->GetNodeDirect(u"OBJECT");
    ASSERT_TRUE(values);
    EXPECT_NEAR(values->GetFloat_(u"stempel", 0), c.Sent, 1e-8);
    EXPECT_EQ(values->GetText(u"name", String()), u"Meier");
    // Numbers go with "." whatever the process's own number format (here "," for decimals).
    EXPECT_EQ(values->GetText(u"preis", String()), u"12.5");
    EXPECT_DOUBLE_EQ(object->GetFloat(u"!Stempel", 0), 45000.25) << "the object keeps its local value";
  }

  ASSERT_EQ(GetFormatSettings().DecimalSeparator, u',');
  ClearHostStates();
  TScriptedServer values(
      [&](const TRequest& r) { return r.Command == u"setvalue" ? Reply(u"0") : OpenScript(r, 0); });
  TDatabaseEngine parameters;
  Open(parameters, values);
  EXPECT_TRUE(parameters.SetFloat(u"Rabatt", 0.25));
  ASSERT_EQ(values.Requests().size(), 1u);
  auto setvalue = TXML::Create(Utf8ToString(values.Requests()[0].Text), 0);
  EXPECT_EQ(setvalue->GetNodeDirect(u"COMMAND")->GetText(u"value", String()), u"0.25");

  // A record loaded from a reply gives its UTC value back when asked for it.
  TDatabaseEngine dbe;
  TdbeTableDef* def = dbe.TableDefs.Add(u"Kunden", 0, 0);
  def->Name = u"Kunden";
  def->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
  def->AddField(u"Stempel", 0, kVarTypeDateTime, 0, 0);
  auto reply = TXML::Create(u"Vaultkeeper", u"1", true, u"base64");
  reply->AddNode(u"OBJECT");
  reply->ActiveNode->SetText(u"objectid", u"ID1");
  reply->ActiveNode->SetText(u"stempel", u"45000.75");
  std::unique_ptr<TdbeObject> loaded = dbe.CreateObject(u"Kunden");
  ASSERT_TRUE(loaded->SetDataXml(*reply->ActiveNode));
  EXPECT_EQ(loaded->GetRawText(u"Stempel", String(), true), u"45000.75");
  EXPECT_EQ(loaded->GetRawText(u"Stempel", String(), false), FloatToStrDot(UtcToLocal(45000.75)));
  EXPECT_EQ(loaded->GetRawText(u"ObjectID", String(), true), u"ID1");
}

}  // namespace
