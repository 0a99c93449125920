// Unit tests of the cloud client engine that need no server: host states and the host choice,
// the bounded failover against hosts that do not answer, the transaction queue, the local checks of
// the schema operations, reading the connection file and the certificate, loading records from a
// reply element and from the BIN object stream, and the scan's request data.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <variant>

#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"
#include "model/wire_form.h"
#include "platform/platform_test_util.h"

using namespace nebix;
using namespace nebix::cloud;

namespace {

// A host nobody listens on.
const String kDeadHost = u"http://127.0.0.1:1";

class CloudEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearHostStates();
    SetHostRetryPause(std::chrono::milliseconds(kDefaultHostRetryPauseMs));
    TdbeTableDef* def = engine_.TableDefs.Add(u"Kunden", 0, 0);
    def->Name = u"Kunden";
    def->AddField(u"ObjectID", 0, kVarTypeVarchar, 64, 0);
    def->AddField(u"Name", 0, kVarTypeVarchar, 40, 0);
    def->AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
    def->AddField(u"Stempel", 0, kVarTypeDateTime, 0, 0);
    def->AddField(u"Bild", 0, kVarTypeBin, 0, 0);
  }
  void TearDown() override { ClearHostStates(); }

  TDatabaseEngine engine_;
};

std::string Bin(std::initializer_list<std::variant<int32_t, const char16_t*>> l_Items) {
  std::string out;
  for (const auto& item : l_Items) {
    if (std::holds_alternative<int32_t>(item)) {
      const uint32_t v = static_cast<uint32_t>(std::get<int32_t>(item));
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    } else {
      const String text = std::get<const char16_t*>(item);
      const uint32_t n = static_cast<uint32_t>(text.size());
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
      }
    }
  }
  return out;
}

TEST_F(CloudEngineTest, HostStatesAndTheHostChoice) {
  EXPECT_FALSE(HostUsable(u""));
  EXPECT_TRUE(HostUsable(u"http://a"));  // unknown hosts are usable
  MarkHostFailed(u"http://A");
  EXPECT_FALSE(HostUsable(u"http://a")) << "names are compared without case";
  ResetHostState(u"http://a");
  EXPECT_TRUE(HostUsable(u"http://A"));
  ResetHostState(u"http://unknown");
  EXPECT_EQ(HostStateOf(u"http://unknown"), 0);
  MarkHostReachable(u"http://b");
  EXPECT_EQ(HostStateOf(u"HTTP://B"), 1);

  struct Case {
    const char16_t* Current;
    bool CurrentFailed, IntranetFailed, InternetFailed;
    bool Usable;
    const char16_t* Chosen;
    int32_t Type;
  };
  const Case cases[] = {
      {u"http://cur", false, false, false, true, u"http://cur", 0},
      {u"", false, false, false, true, u"http://in", 1},
      {u"http://cur", true, false, false, true, u"http://in", 1},
      {u"http://cur", true, true, false, true, u"http://out", 2},
      {u"http://cur", true, true, true, false, u"http://cur", 0},
  };
  for (const Case& c : cases) {
    ClearHostStates();
    if (c.CurrentFailed) MarkHostFailed(c.Current);
    if (c.IntranetFailed) MarkHostFailed(u"http://in");
    if (c.InternetFailed) MarkHostFailed(u"http://out");
    String host = c.Current;
    int32_t type = 0;
    EXPECT_EQ(SelectHost(host, type, u"http://in", u"http://out"), c.Usable) << StringToUtf8(c.Current);
    EXPECT_EQ(host, String(c.Chosen));
    EXPECT_EQ(type, c.Type);
  }

  // A failed host is tried again once the retry pause has gone by, on the Env's clock (a fake one
  // here, so a slow machine changes nothing).
  nebix::testing::FakeClockEnv clock;
  nebix::testing::ScopedEnv installed(&clock);
  ClearHostStates();
  SetHostRetryPause(std::chrono::milliseconds(50));
  MarkHostFailed(u"http://x");
  EXPECT_FALSE(HostUsable(u"http://x"));
  clock.now_ms += 49;
  EXPECT_FALSE(HostUsable(u"http://x"));
  clock.now_ms += 1;
  EXPECT_TRUE(HostUsable(u"http://x"));
  MarkHostFailed(u"http://x");
  EXPECT_FALSE(HostUsable(u"http://x")) << "a new failure starts the pause again";
}

// Two certificate hosts that never answer: the failover tries both and gives up within its bound.
TEST_F(CloudEngineTest, FailoverBetweenDeadHostsEnds) {
  engine_.dbCertServerIntranet = kDeadHost;
  engine_.dbCertServerInternet = u"http://127.0.0.1:2";
  // The tries are counted; one past the bound stops the failover, so a failover without its bound
  // shows in the count rather than as a test that never ends.
  int tries = 0;
  SetTransmitHooks(nullptr, nullptr, [&] { return ++tries > kMaxTransmitRounds; });
  std::unique_ptr<TXML> doc = engine_.NewCommand(u"objectcount");
  const int32_t rc = engine_.Transmit(doc, false, String());
  SetTransmitHooks(nullptr, nullptr, nullptr);
  EXPECT_NE(rc, kTransmitReply);
  EXPECT_FALSE(doc);
  EXPECT_LE(tries, kMaxTransmitRounds);
  EXPECT_GE(tries, 2) << "both certificate hosts are tried";

  // Without certificate hosts a failed host is passed over: nothing is sent, and the answer is no
  // queued command's.
  TDatabaseEngine plain;
  EXPECT_EQ(plain.OpenDB(u"name", String(), u"u", u"p", kDeadHost, String()), kErrRemoteOpen);
  std::unique_ptr<TXML> again = plain.NewCommand(u"objectcount");
  EXPECT_EQ(plain.Transmit(again, false, String()), kTransmitNoHost);
  EXPECT_FALSE(plain.ObjectDelete(u"x@Kunden"));
}

TEST_F(CloudEngineTest, WritesInATransactionAreQueuedAndDroppedWithoutUpdate) {
  EXPECT_TRUE(engine_.TransBegin());
  EXPECT_TRUE(engine_.TransBegin());
  EXPECT_EQ(engine_.TransLevel(), 2);
  // Queued: no host is needed, and the write answers as queued; a new table is known at once, so
  // the transaction's later commands can use it.
  EXPECT_TRUE(engine_.ObjectDelete(u"x@Kunden"));
  EXPECT_TRUE(engine_.SetText(u"Farbe", u"rot"));
  TdbeTableDef* created = nullptr;
  EXPECT_TRUE(engine_.TableCreate(u"Neu", created));
  EXPECT_EQ(engine_.TableIndexOf(u"Neu"), 1);
  // A new object answers its own id.
  std::unique_ptr<TdbeObject> object = engine_.CreateObject(u"Kunden");
  object->SetText(u"Name", u"Meier");
  EXPECT_EQ(object->Update(), object->ObjectID);
  EXPECT_TRUE(engine_.TransEnd(true)) << "an inner end sends nothing";
  EXPECT_EQ(engine_.TransLevel(), 1);
  EXPECT_TRUE(engine_.TransEnd(false)) << "the outer end without update drops the queue";
  EXPECT_EQ(engine_.TransLevel(), 0);
  EXPECT_TRUE(engine_.TransEnd(false));
  EXPECT_EQ(engine_.TransLevel(), 0) << "never below 0";
  // With no host the batch is not posted: the end reports it.
  EXPECT_TRUE(engine_.TransBegin());
  EXPECT_FALSE(engine_.TransEnd(true));
}

TEST_F(CloudEngineTest, SchemaChecksReportBeforeSending) {
  struct Case {
    const char16_t* Table;
    const char16_t* Field;
    int32_t Index;
    int32_t Error;
  };
  const Case cases[] = {
      {u"Kunden", u"Ort.x", 0, kErrInvalidName},  {u"Fehlt", u"Ort", 0, kErrNoTable},
      {u"Kunden", u"Name", 0, kErrFieldExists},   {u"Kunden", u"Ort", 7, kErrFieldPosition},
      {u"Kunden", u"Ort", -1, kErrFieldPosition},
  };
  for (const Case& c : cases) {
    SetLastDbeErrorCode(0);
    EXPECT_FALSE(engine_.FieldInsert(c.Table, c.Field, c.Index, kVarTypeVarchar, 10, 0, 0));
    EXPECT_EQ(LastDbeError(), c.Error) << StringToUtf8(c.Field) << " " << c.Index;
  }
  SetLastDbeErrorCode(0);
  TdbeTableDef* def = nullptr;
  EXPECT_FALSE(engine_.TableCreate(u"kunden", def));
  EXPECT_EQ(LastDbeError(), kErrNewTableExists);
  EXPECT_FALSE(engine_.TableRename(u"Kunden", u"Kun.den"));
  EXPECT_EQ(LastDbeError(), kErrInvalidName);
  EXPECT_FALSE(engine_.FieldRename(u"Kunden", u"Name", u"Neu"));
  EXPECT_EQ(engine_.WhereConcat(u"a", u"", u"b", u"c"), u"a || b || c");
  EXPECT_EQ(engine_.TableDefs.GetTableDef(0)->Count(), 5) << "nothing changed locally";
}

TEST_F(CloudEngineTest, ConnectionFileAndCertificate) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cloudtest" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& l_Name, const std::string& l_Text) {
    std::ofstream(dir / l_Name, std::ios::binary) << StringToUtf8(CryptText(Utf8ToString(l_Text)));
  };
  write("a.nebixcloud",
        "USERNAME=fileuser\r\nPassword=geheim\r\nserver=" + StringToUtf8(kDeadHost) +
            "\r\nreadonly= 1 \r\nfilepath=C:\\x\r\ndatabase=remote.nebixdbx\r\nunknown=1\r\n");
  write("b.nebixcloud", "readonly=yes\r\n");
  // The certificate as a server issues it; its version is no number.
  {
    TXML xml(u"Vaultkeeper", u"1", true, u"base64");
    std::unique_ptr<TXmlNode> node;
    ASSERT_TRUE(xml.AddNode(u"CERTIFICATE", node));
    node->SetText(u"ID", u"ID-7");
    node->SetText(u"VERSION", u"x");
    node->SetText(u"INTRANET", kDeadHost);
    node->SetText(u"INTERNET", u"");
    write("c.cert", StringToUtf8(xml.AsText(false, true)));
  }
  // A plain document, which no server writes, is no certificate.
  write("plain.cert", "<ROOT><CERTIFICATE ID=\"ID-8\" INTRANET=\"" + StringToUtf8(kDeadHost) + "\"/></ROOT>");
  const String a = Utf8ToString((dir / "a.nebixcloud").string());

  std::unique_ptr<TDatabaseEngine> engine;
  // The caller's user wins over the file's; the password comes from the file.
  EXPECT_EQ(OpenDatabase(a, String(), u"caller", String(), String(), String(), engine), kErrRemoteOpen);
  EXPECT_EQ(engine->dbUser, u"caller");
  EXPECT_EQ(engine->dbPassword, u"geheim");
  EXPECT_TRUE(engine->dbFilesReadOnly);
  EXPECT_EQ(engine->dbFilesPath, u"C:\\x");
  EXPECT_EQ(engine->dbDatabase, u"remote.nebixdbx");
  EXPECT_EQ(engine->Host(), kDeadHost);
  EXPECT_FALSE(engine->DBIsOpen());

  engine.reset();
  ClearHostStates();
  EXPECT_EQ(OpenDatabase(Utf8ToString((dir / "b.nebixcloud").string()) + u"|c.cert", String(), u"u", u"p",
                         String(), String(), engine),
            kErrRemoteOpen);
  EXPECT_FALSE(engine->dbFilesReadOnly);
  EXPECT_EQ(engine->dbDatabase, u"");
  EXPECT_EQ(engine->dbCertID, u"ID-7");
  EXPECT_EQ(engine->dbCertVersion, 0);
  EXPECT_EQ(engine->Host(), kDeadHost) << "the certificate's intranet host was chosen";

  // Certificates are read only beside the connection file, by their bare name; a missing file or
  // a name without extension and host needs no network to fail.
  for (const String& name : {Utf8ToString((dir / "b.nebixcloud").string()) + u"|../c.cert",
                             Utf8ToString((dir / "b.nebixcloud").string()) + u"|plain.cert",
                             Utf8ToString((dir / "b.nebixcloud").string()) + u"|/etc/passwd",
                             Utf8ToString((dir / "missing.nebixcloud").string()), String(u"plainname")}) {
    engine.reset();
    ClearHostStates();
    // Every transfer to a host that does not answer would be counted here and marked on the host.
    int transfers = 0;
    SetTransmitHooks(nullptr, nullptr, [&] { return ++transfers > 0; });
    EXPECT_EQ(OpenDatabase(name, String(), u"u", u"p", String(), String(), engine), kErrRemoteOpen)
        << StringToUtf8(name);
    SetTransmitHooks(nullptr, nullptr, nullptr);
    EXPECT_EQ(transfers, 0) << StringToUtf8(name);
    EXPECT_EQ(HostStateOf(kDeadHost), 0) << StringToUtf8(name);
  }
  EXPECT_EQ(engine->dbDatabase, u"plainname");
  std::filesystem::remove_all(dir);
}

TEST_F(CloudEngineTest, RecordsFromAReplyElement) {
  auto doc = TXML::Create(u"Vaultkeeper", u"1", true, u"base64");
  doc->AddNode(u"OBJECT");
  TXmlNode& element = *doc->ActiveNode;
  element.SetText(u"objectid", u"ID1");
  element.SetText(u"name", u"");
  element.SetText(u"nr", u"zwölf");
  element.SetText(u"stempel", u"45000.5");
  element.SetText(u"bild", u"\x01\x02");
  std::unique_ptr<TdbeObject> object = engine_.CreateObject(u"Kunden");
  ASSERT_TRUE(object->SetDataXml(element));
  EXPECT_EQ(object->Mode, 3);
  EXPECT_EQ(object->ObjectID, u"ID1");
  EXPECT_TRUE(object->Fields[1].HasData);
  EXPECT_EQ(object->GetText(u"Name", u"x"), u"");
  EXPECT_EQ(object->GetInt(u"Nr", 5), 0);
  EXPECT_FALSE(object->Fields[2].HasData) << "an unreadable integer";
  EXPECT_DOUBLE_EQ(object->Fields[3].DataFloat, UtcToLocal(45000.5));
  EXPECT_EQ(object->GetRawText(u"Stempel", String()), FloatToStrDot(UtcToLocal(45000.5)));
  EXPECT_EQ(object->Fields[4].DataBin, String(u"\x01\x02"));
  EXPECT_EQ(object->GetText(u"Bild", String()), String(u"\x01\x02"));
  EXPECT_EQ(object->GetDumpField(u"Bild", String()), EscapeHex(String(u"[9]\x01\x02")));

  // Editing one field marks just that one for the update.
  ASSERT_TRUE(object->Edit());
  object->SetText(u"Name", u"Neu");
  EXPECT_TRUE(object->Fields_[1].HasData);
  EXPECT_FALSE(object->Fields_[2].HasData);
  EXPECT_FALSE(object->Fields_[4].HasData);
  // Not in edit mode: nothing is sent.
  object->Abort();
  SetLastDbeErrorCode(0);
  EXPECT_EQ(object->Update(), u"");
  EXPECT_EQ(LastDbeError(), kErrNotInEditMode);
}

TEST_F(CloudEngineTest, TheBinaryStreamIntoAList) {
  TdbeObjectList list(&engine_, u"Kunden", String(), String(), String(), String(), nullptr);
  struct Case {
    const char* What;
    std::string Bytes;
    bool Complete;
    int32_t Count;
  };
  const Case cases[] = {
      {"end only", Bin({2}), true, 0},
      {"two objects",
       Bin({1, u"Kunden", u"OBJECTID", u"A", u"NAME", u"Eins", 0, 1, u"Kunden", u"objectid", u"B", u"nr",
            u"7", 0, 2}),
       true, 2},
      {"unknown type passed over", Bin({1, u"Fremd", u"X", u"1", 0, 1, u"Kunden", u"ObjectID", u"C", 0, 2}),
       true, 1},
      {"other tags passed over", Bin({9, 1, u"Kunden", u"ObjectID", u"D", 0, 2}), true, 1},
      {"cut inside an object", Bin({1, u"Kunden", u"ObjectID", u"E", u"NAME"}), false, 1},
      {"length beyond the end", Bin({1, u"Kunden", 100000}), false, 1},
      {"no end tag", Bin({1, u"Kunden", u"ObjectID", u"F", 0}), false, 1},
  };
  for (const Case& c : cases) {
    list.Objects.clear();
    EXPECT_EQ(list.ReadStream(c.Bytes), c.Complete) << c.What;
    EXPECT_EQ(list.Count(), c.Count) << c.What;
  }
  list.Objects.clear();
  ASSERT_TRUE(list.ReadStream(cases[1].Bytes));
  EXPECT_EQ(list.DataSize(), 16);
  EXPECT_FALSE(list.MovePrevious());
  ASSERT_TRUE(list.MoveFirst());
  EXPECT_EQ(list.ItemObject->GetObjectID(), u"A");
  EXPECT_EQ(list.ItemObject->GetText(u"Name", String()), u"Eins");
  EXPECT_FALSE(list.MovePrevious());
  ASSERT_TRUE(list.MoveNext());
  EXPECT_EQ(list.ItemObject->GetInt(u"Nr", 0), 7);
  EXPECT_EQ(list.ItemObject->Mode, 3);
  EXPECT_FALSE(list.MoveNext());
  EXPECT_EQ(list.ItemObject->GetObjectID(), u"B");
  EXPECT_NE(list.ItemObjectCopy().get(), list.ItemObject.get());
  EXPECT_FALSE(list.AddObject(u"x"));
}

TEST_F(CloudEngineTest, ScanRequestData) {
  TdbeObjectList list(&engine_, u"[tab_par]|Kunden", u"[Name]=\"x\"", u"Name DESC ", u"a/b|c,d", u"Name",
                      nullptr);
  EXPECT_EQ(list.Types, u"/$TAB_PAR|Kunden/");
  EXPECT_EQ(list.ObjectIDs, u"a\r\nb\r\nc\r\nd");
  EXPECT_EQ(list.OrderType, -1);
  EXPECT_EQ(list.sqlWhere, u"[Name]=\"x\"");
  EXPECT_EQ(TdbeObjectList(&engine_, u"K", String(), u"Name DESC", u"  ", String(), nullptr).OrderType, 1);

  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"[Name]=\"\"", u"`NAME`='' OR `NAME` IS NULL"},
      {u"[Name]<>\"\"", u"`NAME`<>'' AND `NAME` IS NOT NULL"},
      {u"[name] = \"a\"\"b[c]\"", u"`NAME` = 'a\"b[c]'"},
      {u"\"[x]=\"\"\"", u"'[x]=\"'"},
  };
  for (const auto& [where, sql] : cases)
    EXPECT_EQ(engine_._sqlWhere(where), String(sql)) << StringToUtf8(where);
}

}  // namespace
