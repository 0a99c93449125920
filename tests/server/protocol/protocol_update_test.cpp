// Tests of the "updateobject" command: the conversion of a value by the type of its field (a table
// of every type code, and end to end through a fake engine that keeps typed fields and records each
// setter call), CREATE and EDIT against the native engine, the failures that answer the empty
// value, a batch of creates, and two clients writing one database at once.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include "foundation/lib_string.h"
#include "server/protocol/object_io.h"
#include "server/protocol/objects_fake_engine.h"
#include "server/protocol/objects_protocol_util.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

using Setter = TUpdateValue::TSetter;

std::string Describe(const TUpdateValue& v) {
  switch (v.Setter) {
    case Setter::None:
      return "none";
    case Setter::Text:
      return "SetText:" + StringToUtf8(v.Text);
    case Setter::Int:
      return "SetInt:" + std::to_string(v.Int);
    case Setter::Float:
      return "SetFloat:" + StringToUtf8(FloatToStrDot(v.Number));
    case Setter::Time:
      return "SetTime:" + StringToUtf8(FloatToStrDot(v.Number));
    case Setter::Date:
      return "SetDate:" + StringToUtf8(FloatToStrDot(v.Number));
    case Setter::Bool:
      return std::string("SetBool:") + (v.Flag ? "1" : "0");
  }
  return "?";
}

TEST(UpdateConversion, EveryTypeCode) {
  struct Case {
    int32_t type;
    const char16_t* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {kVarTypeAux, u"a b", "SetText:a b"},
      {kVarTypeVarchar, u"Köln", "SetText:Köln"},
      {kVarTypeBin, u"\x01\x02", "SetText:\x01\x02"},
      {kVarTypeTinyText, u"t", "SetText:t"},
      {kVarTypeText, u"t", "SetText:t"},
      {kVarTypeMediumText, u"t", "SetText:t"},
      {kVarTypeLongText, u"t", "SetText:t"},
      {kVarTypeTinyBlob, u"b", "SetText:b"},
      {kVarTypeBlob, u"b", "SetText:b"},
      {kVarTypeMediumBlob, u"b", "SetText:b"},
      {kVarTypeLongBlob, u"b", "SetText:b"},
      {kVarTypeInteger, u"42", "SetInt:42"},
      {kVarTypeInteger, u"-2147483648", "SetInt:-2147483648"},
      {kVarTypeInteger, u"$FF", "SetInt:255"},
      // What does not convert without loss goes as sent: the engine keeps or refuses it.
      {kVarTypeInteger, u"12.5", "SetText:12.5"},
      {kVarTypeInteger, u"abc", "SetText:abc"},
      {kVarTypeInteger, u"", "SetInt:0"},
      {kVarTypeInteger, u"12.0", "SetInt:12"},
      {kVarTypeInteger, u"12,0", "SetInt:12"},
      {kVarTypeInteger, u"True", "SetInt:1"},
      {kVarTypeInteger, u"nein", "SetInt:0"},
      {kVarTypeInteger, u"WAHR", "SetInt:1"},
      {kVarTypeInteger, u"12:30", "SetText:12:30"},
      {kVarTypeInteger, u"1e3", "SetText:1e3"},
      {kVarTypeInteger, u"5.0000000000000001", "SetText:5.0000000000000001"},
      // Whole numbers beyond 32 bits keep every digit.
      {kVarTypeInteger, u"3000000000", "SetText:3000000000"},
      {kVarTypeInt64, u"9007199254740993", "SetText:9007199254740993"},
      {kVarTypeInt64, u"-9223372036854775808", "SetText:-9223372036854775808"},
      {kVarTypeInt64, u"0x7FFFFFFFFFFFFFFF", "SetText:9223372036854775807"},
      {kVarTypeInt64, u"17", "SetInt:17"},
      {kVarTypeInt64, u"99999999999999999999", "SetText:99999999999999999999"},
      {kVarTypeInt64, u"9007199254740993.0", "SetText:9007199254740993"},
      {kVarTypeInt64, u"9007199254740991.5", "SetText:9007199254740991.5"},
      {kVarTypeFloat, u"1.5", "SetFloat:1.5"},
      {kVarTypeFloat, u"1,5", "SetFloat:1.5"},
      {kVarTypeFloat, u"x", "SetText:x"},
      {kVarTypeFloat, u"", "SetFloat:0"},
      {kVarTypeDecimal, u"12.34", "SetFloat:12.34"},
      {kVarTypeDateTime, u"45000.5", "SetFloat:45000.5"},
      {kVarTypeDateTime, u"01.03.2024 18:00", "SetFloat:45352.75"},
      {kVarTypeDateTime, u"18:00", "SetText:18:00"},
      {kVarTypeTime, u"0.25", "SetTime:0.25"},
      {kVarTypeTime, u"18:00", "SetTime:0.75"},
      // A time is a fraction of one day; anything else goes as sent.
      {kVarTypeTime, u"1.5", "SetText:1.5"},
      {kVarTypeTime, u"25:00", "SetText:25:00"},
      {kVarTypeTime, u"x1", "SetText:x1"},
      {kVarTypeTime, u"", "SetTime:0"},
      {kVarTypeDate, u"45000", "SetDate:45000"},
      {kVarTypeDate, u"45000.00", "SetDate:45000"},
      {kVarTypeDate, u"-5", "SetDate:-5"},
      {kVarTypeDate, u"01.03.2024", "SetDate:45352"},
      {kVarTypeDate, u"kein Datum", "SetText:kein Datum"},
      {kVarTypeDate, u"", "SetDate:0"},
      // A date holds whole days written in decimal: a time of day, a hexadecimal number or a yes
      // or no word is no day.
      {kVarTypeDate, u"45000.75", "SetText:45000.75"},
      {kVarTypeDate, u"$10", "SetText:$10"},
      {kVarTypeDate, u"n", "SetText:n"},
      {kVarTypeDate, u":30", "SetText::30"},
      // A day beyond 32 bits is no day number: it goes as sent.
      {kVarTypeDate, u"3000000000", "SetText:3000000000"},
      {kVarTypeDate, u"1e300", "SetText:1e300"},
      // One list of yes and no words for Boolean and integer fields.
      {kVarTypeBoolean, u"ja", "SetBool:1"},
      {kVarTypeBoolean, u"X", "SetBool:1"},
      {kVarTypeBoolean, u"WAHR", "SetBool:1"},
      {kVarTypeBoolean, u"-1", "SetBool:1"},
      {kVarTypeBoolean, u"0", "SetBool:0"},
      {kVarTypeBoolean, u"N", "SetBool:0"},
      {kVarTypeBoolean, u"42", "SetBool:0"},
      {kVarTypeBoolean, u" ja", "SetBool:1"},
      {kVarTypeInteger, u" ja", "SetInt:1"},
      {kVarTypeInteger, u"X", "SetInt:1"},
      // A field made without a type holds text; a file field and a code of no type take nothing.
      {kVarTypeNone, u"x", "SetText:x"},
      {kVarTypeFile, u"/etc/passwd", "none"},
      {kVarTypeSqlVarchar, u"x", "SetText:x"},
      {99, u"x", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ConvertUpdateValue(c.type, c.text)), c.expected)
        << "type " << c.type << " text " << StringToUtf8(c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// End to end through an engine that keeps typed fields.

class UpdateTyped : public ::testing::Test {
 protected:
  void SetUp() override {
    TheFakeStore().Reset();
    TdbeTableDef* def = TheFakeStore().Defs.Add(u"Typen", 0, 0);
    const std::vector<std::pair<const char16_t*, int32_t>> fields = {
        {u"Aux", 1},     {u"Ganz", 2},  {u"Zahl", 3},  {u"Text", 4},   {u"Zeit", 5},   {u"Datum", 6},
        {u"Stempel", 7}, {u"Flag", 8},  {u"Bin", 9},   {u"Datei", 16}, {u"Gross", 17}, {u"SqlText", 49},
        {u"Tiny", 50},   {u"Lang", 53}, {u"Blob", 55}, {u"Dez", 58},
    };
    for (const auto& [name, type] : fields) def->AddField(name, 0, type, 0, 0);
    ASSERT_TRUE(server_.Start());
    const String db = UniqueDbName("typed", ".nebixsql");
    { std::ofstream(server_.LocalDbFolder() + "/" + StringToUtf8(db)); }
    client_ = OpenClient(server_, db, false);
  }
  void TearDown() override { server_.Stop(); }

  FakeEngineRegistration fake_{5};  // ".nebixsql"
  TServerHarness server_{THarnessMode::kInProcess};
  std::unique_ptr<TClient> client_;
};

TEST_F(UpdateTyped, CreateConvertsEachFieldByItsType) {
  auto doc = client_->UpdateDocument(u"create", u"Typen", String(),
                                     {{u"aux", u"a"},
                                      {u"ganz", u"41"},
                                      {u"zahl", u"2.5"},
                                      {u"text", u"Straße"},
                                      {u"zeit", u"0.5"},
                                      {u"datum", u"01.03.2024"},
                                      {u"stempel", u"45000.75"},
                                      {u"flag", u"ja"},
                                      {u"bin", u"xyz"},
                                      {u"datei", u"/etc/passwd"},
                                      {u"gross", u"9007199254740993"},
                                      {u"sqltext", u"nicht"},
                                      {u"tiny", u"t"},
                                      {u"lang", u"l"},
                                      {u"blob", u"b"},
                                      {u"dez", u"10.25"},
                                      {u"fehlt", u"kein Feld"}});
  // An attribute in mixed case is not the lower-case field name.
  doc->GetNodeDirect(u"OBJECT")->Node.append_attribute("Aux").set_value(
      StringToUtf8(EncodeXmlValue(u"gemischt", true)).c_str());
  const THarnessReply reply = server_.Post(*doc);
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"objectid"), u"fake-1");
  EXPECT_EQ(reply.Result(u"objectidex"), u"fake-1@Typen");

  std::lock_guard<std::mutex> g(TheFakeStore().mutex);
  ASSERT_EQ(TheFakeStore().Objects.count(u"fake-1"), 1u);
  const std::map<String, std::string> expected = {
      {u"Aux", "SetText:a"},
      {u"Ganz", "SetInt:41"},
      {u"Zahl", "SetFloat:2.5"},
      {u"Text", "SetText:Straße"},
      {u"Zeit", "SetTime:0.5"},
      {u"Datum", "SetDate:45352"},
      {u"Stempel", "SetFloat:45000.75"},
      {u"Flag", "SetBool:1"},
      {u"Bin", "SetText:xyz"},
      {u"Gross", "SetText:9007199254740993"},
      {u"SqlText", "SetText:nicht"},
      {u"Tiny", "SetText:t"},
      {u"Lang", "SetText:l"},
      {u"Blob", "SetText:b"},
      {u"Dez", "SetFloat:10.25"},
  };
  EXPECT_EQ(TheFakeStore().Objects[u"fake-1"].second, expected);
}

TEST_F(UpdateTyped, EditKeepsFieldsWithoutAttributeAndRefusedStoreFails) {
  ASSERT_EQ(client_->Create(u"Typen", {{u"ganz", u"1"}, {u"text", u"alt"}}, u"eigene-id"), u"eigene-id");
  THarnessReply reply = client_->Update(u"  Edit ", u"Typen", u"eigene-id", {{u"text", u"neu"}});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"objectid"), u"eigene-id");
  {
    std::lock_guard<std::mutex> g(TheFakeStore().mutex);
    const std::map<String, std::string> expected = {{u"Ganz", "SetInt:1"}, {u"Text", "SetText:neu"}};
    EXPECT_EQ(TheFakeStore().Objects[u"eigene-id"].second, expected);
  }

  // The engine refuses to store: the empty value and no id, not a success with an empty id.
  TheFakeStore().RefuseUpdate = true;
  reply = client_->Update(u"CREATE", u"Typen", String(), {{u"text", u"x"}});
  EXPECT_EQ(reply.Value(), u"");
  EXPECT_EQ(reply.Result(u"objectid"), u"<absent>");
  EXPECT_EQ(reply.Result(u"objectidex"), u"<absent>");
}

// A field whose type has no conversion (a code no client can define, as a table read from
// elsewhere might hold) takes no value: the object is not stored, rather than answered as written.
TEST_F(UpdateTyped, AValueNotTakenIsNotAnsweredAsWritten) {
  {
    std::lock_guard<std::mutex> g(TheFakeStore().mutex);
    TheFakeStore().Defs.GetTableDef(u"Typen")->AddField(u"Fremd", 0, 99, 0, 0);
  }
  const THarnessReply reply =
      client_->Update(u"CREATE", u"Typen", u"f1", {{u"text", u"t"}, {u"fremd", u"x"}});
  EXPECT_EQ(reply.Value(), u"");
  EXPECT_EQ(reply.Result(u"objectid"), u"<absent>");
  std::lock_guard<std::mutex> g(TheFakeStore().mutex);
  EXPECT_EQ(TheFakeStore().Objects.count(u"f1"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Against the native engine.

class UpdateNative : public nebix::testing::TSharedServerTest<UpdateNative> {
 protected:
  void SetUp() override {
    database_ = UniqueDbName("update");
    client_ = OpenClient(*server_, database_);
    ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Ort", kVarTypeVarchar}}), u"0");
  }
  std::vector<std::pair<std::string, std::string>> Read(const String& l_ID) {
    const THarnessReply reply = client_->Send(u"getobject", {{u"id", l_ID}});
    const auto objects = Children(reply, "OBJECTS", "OBJECT");
    if (objects.empty()) return {};
    return Attributes(reply, objects[0]);
  }

  String database_;
  std::unique_ptr<TClient> client_;
};

TEST_F(UpdateNative, CreateAndEdit) {
  // Without "objectid" the engine gives the id; with one the object gets it.
  THarnessReply reply =
      client_->Update(u"CREATE", u"Kunden", String(), {{u"name", u"Müller"}, {u"ort", u"Köln"}});
  EXPECT_EQ(reply.Value(), u"0");
  const String made = reply.Result(u"objectid", String());
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(reply.Result(u"objectidex"), made + u"@Kunden");
  EXPECT_EQ(client_->Create(u"Kunden", {{u"name", u"Weber"}}, u"weber-1"), u"weber-1");

  reply = client_->Update(u" edit ", u"Kunden", made, {{u"ort", u"Bonn"}});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(reply.Result(u"objectid"), made);
  EXPECT_EQ(Read(made), (std::vector<std::pair<std::string, std::string>>{
                            {"objecttype", "Kunden"}, {"name", "Müller"}, {"ort", "Bonn"}}));
}

TEST_F(UpdateNative, FailuresAnswerTheEmptyValue) {
  const String deleted = client_->Create(u"Kunden", {{u"name", u"Weg"}});
  ASSERT_EQ(client_->Send(u"deleteobject", {{u"id", deleted}}).Value(), u"0");

  struct Case {
    const char* what;
    std::unique_ptr<TXML> doc;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"edit of a deleted object", client_->UpdateDocument(u"EDIT", u"Kunden", deleted, {{u"name", u"x"}})});
  cases.push_back(
      {"edit of an unknown id", client_->UpdateDocument(u"EDIT", u"Kunden", u"gibt-es-nicht", {})});
  cases.push_back(
      {"unknown mode", client_->UpdateDocument(u"INSERT", u"Kunden", String(), {{u"name", u"x"}})});
  cases.push_back(
      {"unknown table", client_->UpdateDocument(u"CREATE", u"Fehlt", String(), {{u"name", u"x"}})});
  cases.push_back(
      {"no OBJECT", client_->Command(u"updateobject", {{u"mode", u"CREATE"}, {u"objecttype", u"Kunden"}})});
  for (Case& c : cases) {
    const THarnessReply reply = server_->Post(*c.doc);
    EXPECT_EQ(reply.Value(), u"") << c.what;
    EXPECT_EQ(reply.Result(u"objectid"), u"<absent>") << c.what;
  }
  EXPECT_EQ(client_->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"), u"0");
}

TEST_F(UpdateNative, BatchOfCreates) {
  std::vector<std::unique_ptr<TXML>> docs;
  std::vector<TXML*> batch;
  for (int i = 0; i < 8; ++i) {
    docs.push_back(client_->UpdateDocument(u"CREATE", u"Kunden", Utf8ToString("batch-" + std::to_string(i)),
                                           {{u"name", Utf8ToString("Kunde " + std::to_string(i))}}));
    batch.push_back(docs.back().get());
  }
  const THarnessReply reply = server_->PostBatch(batch);
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(client_->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"), u"8");
  EXPECT_EQ(Read(u"batch-7"), (std::vector<std::pair<std::string, std::string>>{{"objecttype", "Kunden"},
                                                                                {"name", "Kunde 7"}}));
}

// A failing command ends only itself: every other command of the batch runs and, outside a
// transaction, stays written; the batch answers its first failure. Inside a transaction the batch
// opens and ends, the failure makes the end write nothing of the transaction.
TEST_F(UpdateNative, ABatchInterruptedByAFailingCommandKeepsEveryOtherCommand) {
  auto create = [&](const std::string& l_ID, const String& l_Type = u"Kunden") {
    return client_->UpdateDocument(u"CREATE", l_Type, Utf8ToString(l_ID),
                                   {{u"name", Utf8ToString("N " + l_ID)}});
  };
  auto count = [&] { return client_->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"); };
  auto stored = [&](const std::string& l_ID) { return !Read(Utf8ToString(l_ID)).empty(); };

  // "updateobject" answers the empty value when it fails.
  auto a0 = create("a-0"), a1 = create("a-1"), lost = create("a-x", u"Fehlt"), a2 = create("a-2");
  auto edit = client_->UpdateDocument(u"EDIT", u"Kunden", u"gibt-es-nicht", {{u"name", u"x"}});
  auto a3 = create("a-3");
  THarnessReply reply = server_->PostBatch({a0.get(), a1.get(), lost.get(), a2.get(), edit.get(), a3.get()});
  EXPECT_EQ(reply.Value(), u"4");  // the failed update's own answer is empty
  EXPECT_EQ(reply.ResultAttributes(), std::vector<std::string>{"value"});
  EXPECT_EQ(count(), u"4");
  for (const char* id : {"a-0", "a-1", "a-2", "a-3"}) EXPECT_TRUE(stored(id)) << id;
  EXPECT_FALSE(stored("gibt-es-nicht"));

  // Within a transaction of the batch: the transaction ends and writes nothing.
  auto begin = client_->Command(u"begintransaction");
  auto end = client_->Command(u"endtransaction");
  auto b0 = create("b-0"), b1 = create("b-1");
  reply = server_->PostBatch({begin.get(), b0.get(), lost.get(), b1.get(), end.get()});
  EXPECT_EQ(reply.Value(), u"4");
  EXPECT_EQ(count(), u"4");
  EXPECT_FALSE(stored("b-0") || stored("b-1"));
  // No transaction is left open: a plain write of another connection goes through.
  auto other = OpenClient(*server_, database_, false);
  EXPECT_EQ(other->Create(u"Kunden", {{u"name", u"danach"}}, u"after-1"), u"after-1");

  // Plain documents and a line that is no document: the line fails the batch (4) and runs nothing.
  const std::string conn = StringToUtf8(client_->Connection());
  auto plain = [&](const std::string& l_Type, const std::string& l_ID) {
    return "<ROOT title=\"Vaultkeeper\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"\" "
           "casesensitive=\"0\"/>"
           "<COMMAND command=\"updateobject\" dbconnection=\"" +
           conn + "\" mode=\"CREATE\" objecttype=\"" + l_Type + "\" objectid=\"" + l_ID +
           "\"/><OBJECT name=\"M\xC3\xBCller &amp; S\xC3\xB6hne\"/></ROOT>\r\n";
  };
  const std::string body = "<TRANSACTION>" + plain("Kunden", "c-0") + "%%%\r\n" + plain("Fehlt", "c-x") +
                           StringToUtf8(create("c-1")->AsText(false, true)) + "\r\n" +
                           plain("Kunden", "c-2") + "</TRANSACTION>";
  // Sent as a form body: the characters that form decoding would change are escaped.
  std::string form;
  for (char c : body) {
    if (c == '%' || c == '&' || c == '+' || c == ' ') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      form += escaped;
    } else {
      form += c;
    }
  }
  reply = server_->PostRaw(form, "/nebix.transaction");
  EXPECT_EQ(reply.Value(), u"4");
  EXPECT_EQ(count(), u"8");  // 4, "after-1" and c-0 to c-2
  EXPECT_EQ(Read(u"c-2"), (std::vector<std::pair<std::string, std::string>>{{"objecttype", "Kunden"},
                                                                            {"name", "Müller & Söhne"}}));
  EXPECT_TRUE(stored("c-0") && stored("c-1"));
}

TEST_F(UpdateNative, LargeObjectTravelsInOneRequest) {
  // A client posts the whole object in one form post, here about 400 KB.
  const String text(200000, u'z');
  const THarnessReply reply = client_->Update(u"CREATE", u"Kunden", u"gross-1", {{u"name", text}});
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Value(), u"0");
  const auto object = Read(u"gross-1");
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object[1].second.size(), 200000u);
}

TEST_F(UpdateNative, TwoClientsWritingAtOnceLoseNothing) {
  const std::string db = "update_twice_" + std::to_string(getpid()) + ".nebix";
  auto first = OpenClient(*server_, Utf8ToString(db));
  auto second = OpenClient(*server_, Utf8ToString(db), false);
  ASSERT_EQ(first->AddTable(u"Zaehler", {{u"Wer", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}), u"0");

  constexpr int kEach = 150;
  auto write = [&](TClient* l_Client, const char* l_Who) {
    std::vector<String> ids;
    for (int i = 0; i < kEach; ++i) {
      ids.push_back(l_Client->Create(u"Zaehler", {{u"wer", Utf8ToString(l_Who)}, {u"nr", IntToStrSafe(i)}}));
    }
    return ids;
  };
  auto a = std::async(std::launch::async, write, first.get(), "a");
  auto b = std::async(std::launch::async, write, second.get(), "b");
  std::vector<String> ids = a.get();
  const std::vector<String> more = b.get();
  ids.insert(ids.end(), more.begin(), more.end());

  std::set<String> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(distinct.count(String()), 0u);
  EXPECT_EQ(first->Send(u"objectcount", {{u"types", u"Zaehler"}}).Result(u"objectcount"),
            IntToStrSafe(2 * kEach));
  for (const char16_t* who : {u"a", u"b"}) {
    const String where = u"[Wer]=\"" + String(who) + u"\"";
    EXPECT_EQ(
        second->Send(u"objectcount", {{u"types", u"Zaehler"}, {u"where", where}}).Result(u"objectcount"),
        IntToStrSafe(kEach));
  }
}

}  // namespace
