// Black-box tests of the object commands of the cloud protocol against the running server: the XML
// object form, the BIN object stream byte for byte (empty list, one object, field selection, a
// stream moved to a ".query" spool file past 10,000,000 bytes and removed once sent, spool files
// that cannot be made or read back), and deleting, testing and naming objects. The spool switch
// itself is checked on the stream writer directly.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "platform/env.h"
#include "server/protocol/object_io.h"
#include "server/pages/pager.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

class ObjectCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In-process, so that a value the protocol cannot carry can be stored past it.
    server_ = new TServerHarness(THarnessMode::kInProcess);
    ASSERT_TRUE(server_->Start());
    client_ = OpenClient(*server_, UniqueDbName("objects")).release();
    // "2nd" is a field name the native engine accepts but XML cannot carry as an attribute name.
    ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar},
                                            {u"Ort", kVarTypeVarchar},
                                            {u"Notiz", kVarTypeVarchar},
                                            {u"2nd", kVarTypeVarchar}}),
              u"0");
    mueller_ =
        StoreDirect(*server_, *client_, u"Kunden", {{u"Name", u"Müller"}, {u"Ort", u"Köln"}, {u"2nd", u"x"}});
    schmidt_ =
        client_->Create(u"Kunden", {{u"name", u"Schmidt"}, {u"ort", u"Bonn"}, {u"notiz", u"<b>&\"</b>"}});
    leer_ = client_->Create(u"Kunden", {{u"notiz", u"nur Notiz"}});
    ASSERT_FALSE(mueller_.empty());
    ASSERT_FALSE(schmidt_.empty());
    ASSERT_FALSE(leer_.empty());
  }
  static void TearDownTestSuite() {
    delete client_;
    delete server_;
  }

  static std::vector<std::vector<std::pair<std::string, std::string>>> Objects(const THarnessReply& l_Reply) {
    std::vector<std::vector<std::pair<std::string, std::string>>> objects;
    for (pugi::xml_node o : Children(l_Reply, "OBJECTS", "OBJECT")) objects.push_back(Attributes(l_Reply, o));
    return objects;
  }
  static THarnessReply Bin(const TAttrs& l_Attributes, bool l_Get = false) {
    TAttrs attributes = l_Attributes;
    attributes.emplace_back(u"resulttype", u"BIN");
    auto doc = client_->Command(u"getobjects", attributes);
    return l_Get ? server_->Get(*doc) : server_->Post(*doc);
  }

  static TServerHarness* server_;
  static TClient* client_;
  static String mueller_, schmidt_, leer_;
};
TServerHarness* ObjectCommands::server_ = nullptr;
TClient* ObjectCommands::client_ = nullptr;
String ObjectCommands::mueller_, ObjectCommands::schmidt_, ObjectCommands::leer_;

using TObject = std::vector<std::pair<std::string, std::string>>;

TEST_F(ObjectCommands, GetObjectAnswersTheXmlObjectForm) {
  THarnessReply reply = client_->Send(u"getobject", {{u"id", mueller_}});
  EXPECT_EQ(reply.Value(), u"0");
  // Field names in lower case, empty fields left out; "2nd" cannot be an attribute name and is left
  // out too, while the object is still answered in a well-formed document.
  EXPECT_EQ(Objects(reply),
            (std::vector<TObject>{{{"objecttype", "Kunden"}, {"name", "Müller"}, {"ort", "Köln"}}}));

  // With an id, "where" is not looked at; without one, type and where find the object.
  reply = client_->Send(u"getobject",
                        {{u"id", schmidt_}, {u"type", u"Kunden"}, {u"where", u"[Name]=\"Müller\""}});
  EXPECT_EQ(Objects(reply),
            (std::vector<TObject>{
                {{"objecttype", "Kunden"}, {"name", "Schmidt"}, {"ort", "Bonn"}, {"notiz", "<b>&\"</b>"}}}));
  reply = client_->Send(u"getobject", {{u"type", u"Kunden"}, {u"where", u"[Ort]=\"Köln\""}});
  EXPECT_EQ(reply.Value(), u"0");
  ASSERT_EQ(Objects(reply).size(), 1u);
  EXPECT_EQ(Objects(reply)[0][1].second, "Müller");
  reply = client_->Send(u"getobject", {{u"id", mueller_ + u"@Kunden"}});
  EXPECT_EQ(reply.Value(), u"0");

  for (const TAttrs& missing : std::vector<TAttrs>{{{u"id", u"gibt-es-nicht"}},
                                                   {{u"type", u"Kunden"}, {u"where", u"[Ort]=\"Paris\""}}}) {
    reply = client_->Send(u"getobject", missing);
    EXPECT_EQ(reply.Value(), u"4");
    EXPECT_TRUE(Children(reply, "OBJECTS", "OBJECT").empty());
  }
}

TEST_F(ObjectCommands, GetObjectsXmlFormSelectsFields) {
  THarnessReply reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"order", u"Name"}});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(Objects(reply).size(), 3u);

  // "fields" compares without case; "bin" in lower case asks for the XML form.
  reply = client_->Send(
      u"getobjects",
      {{u"type", u"Kunden"}, {u"fields", u"NAME|notiz"}, {u"resulttype", u"bin"}, {u"ids", schmidt_}});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(Objects(reply),
            (std::vector<TObject>{{{"objecttype", "Kunden"}, {"name", "Schmidt"}, {"notiz", "<b>&\"</b>"}}}));

  // Fields that name nothing of the table leave only the type.
  reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"fields", u"Fehlt"}, {u"ids", mueller_}});
  EXPECT_EQ(Objects(reply), (std::vector<TObject>{{{"objecttype", "Kunden"}}}));

  reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"maxcount", u"2"}});
  EXPECT_EQ(Objects(reply).size(), 2u);
  // A maxcount of 0 or less sets no limit.
  for (const char16_t* no_limit : {u"0", u"-1", u"keine"}) {
    reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"maxcount", no_limit}});
    EXPECT_EQ(Objects(reply).size(), 3u) << StringToUtf8(no_limit);
  }
  reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"where", u"[Ort]=\"Paris\""}});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_TRUE(Objects(reply).empty());

  // Several tables separated by "|"; each object names its own table.
  client_->AddTable(u"Orte", {{u"Stadt", kVarTypeVarchar}});
  const String koeln = client_->Create(u"Orte", {{u"stadt", u"Köln"}});
  ASSERT_FALSE(koeln.empty());
  reply = client_->Send(u"getobjects", {{u"type", u"Orte|Kunden"}, {u"ids", koeln + u"|" + schmidt_}});
  EXPECT_EQ(reply.Value(), u"0");
  std::vector<std::string> types;
  for (const TObject& object : Objects(reply)) types.push_back(object.at(0).second);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"Kunden", "Orte"}));
  EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", koeln}}).Value(), u"0");
}

TEST_F(ObjectCommands, BinStreamByteForByte) {
  // No object: the stream end alone.
  THarnessReply reply = Bin({{u"type", u"Kunden"}, {u"where", u"[Ort]=\"Paris\""}});
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, std::string("\x02\x00\x00\x00", 4));

  // One object: field names as the definition spells them, empty fields left out; "2nd" travels here.
  const std::string mueller = TBinBytes()
                                  .Int(1)
                                  .Str(u"Kunden")
                                  .Str(u"Name")
                                  .Str(u"Müller")
                                  .Str(u"Ort")
                                  .Str(u"Köln")
                                  .Str(u"2nd")
                                  .Str(u"x")
                                  .Int(0)
                                  .Int(2)
                                  .Bytes();
  reply = Bin({{u"type", u"Kunden"}, {u"ids", mueller_}});
  EXPECT_EQ(reply.Body, mueller);
  // The cloud client fetches the stream with a GET.
  EXPECT_EQ(Bin({{u"type", u"Kunden"}, {u"ids", mueller_}}, true).Body, mueller);

  // Field selection without regard to case; the names keep the definition's spelling.
  reply = Bin({{u"type", u"Kunden"}, {u"ids", mueller_}, {u"fields", u"name|2ND"}});
  EXPECT_EQ(reply.Body, TBinBytes()
                            .Int(1)
                            .Str(u"Kunden")
                            .Str(u"Name")
                            .Str(u"Müller")
                            .Str(u"2nd")
                            .Str(u"x")
                            .Int(0)
                            .Int(2)
                            .Bytes());

  // An object whose selected fields are all empty: marker, type, end.
  reply = Bin({{u"type", u"Kunden"}, {u"ids", leer_}, {u"fields", u"Name|Ort"}});
  EXPECT_EQ(reply.Body, TBinBytes().Int(1).Str(u"Kunden").Int(0).Int(2).Bytes());
}

TEST_F(ObjectCommands, DeleteTestAndNameObjects) {
  const String bonn = client_->Create(u"Kunden", {{u"name", u"Weber"}, {u"ort", u"Bonn"}});
  const String gone = client_->Create(u"Kunden", {{u"name", u"Weg"}});
  ASSERT_FALSE(bonn.empty());
  ASSERT_FALSE(gone.empty());

  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", gone}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"getobjecttype", {{u"id", gone}}).Value(), u"Kunden");
  EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", gone}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", gone}}).Value(), u"4");
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", gone}}).Value(), u"4");
  EXPECT_EQ(client_->Send(u"getobjecttype", {{u"id", gone}}).Value(), u"");

  const TAttrs relation = {{u"type", u"Kunden"}, {u"field", u"Ort"}, {u"default", u"?"}};
  TAttrs match = relation, none = relation;
  match.emplace_back(u"filter", u"[Name]=\"Müller\"");
  none.emplace_back(u"filter", u"[Name]=\"Niemand\"");
  EXPECT_EQ(client_->Send(u"getrelationfield", match).Value(), u"Köln");
  EXPECT_EQ(client_->Send(u"getrelationfield", none).Value(), u"?");

  // Deleting by filter takes Weber and Schmidt's neighbours in Bonn only.
  const String before = client_->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount");
  EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"[Name]=\"Weber\""}}).Value(),
            u"0");
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", bonn}}).Value(), u"4");
  EXPECT_EQ(client_->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"),
            IntToStrSafe(StrToIntSafe(before) - 1));
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", schmidt_}}).Value(), u"0");
}

// ---------------------------------------------------------------------------------------------
// Spooling

// Fails the opening of ".query" files: for writing (l_Create) or for reading back.
class SpoolFaultEnv : public platform::EnvWrapper {
 public:
  explicit SpoolFaultEnv(bool l_FailCreate)
      : EnvWrapper(platform::Env::Default()), fail_create_(l_FailCreate) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, const platform::OpenOptions& o) override {
    const bool query = p.size() > 6 && p.compare(p.size() - 6, 6, ".query") == 0;
    if (query && (fail_create_ ? o.create == platform::FileCreate::kCreateNew : !o.write)) return nullptr;
    return target()->OpenFile(p, o);
  }

 private:
  bool fail_create_;
};

std::vector<std::string> QueryFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(StringToUtf8(GetBaseFolder(1, false, true)), ec)) {
    if (entry.path().extension() == ".query") files.push_back(entry.path().string());
  }
  return files;
}

// True once no ".query" file beyond those of l_Before is left in the temporary folder (another test
// of this program may hold a spool file of its own there for a moment).
bool QueryFilesBackTo(const std::vector<std::string>& l_Before) {
  for (int i = 0; i < 100; ++i) {
    const std::vector<std::string> now = QueryFiles();
    if (std::all_of(now.begin(), now.end(), [&](const std::string& f) {
          return std::find(l_Before.begin(), l_Before.end(), f) != l_Before.end();
        })) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ObjectSpool, StreamAboveTenMillionBytesIsSentFromSpoolFileAndRemoved) {
  TServerHarness server(THarnessMode::kInProcess);
  ASSERT_TRUE(server.Start());
  auto client = OpenClient(server, UniqueDbName("spool"));
  ASSERT_EQ(client->AddTable(u"Gross", {{u"Text", kVarTypeText}}), u"0");
  // Six texts of 1,000,000 characters: the sixth string passes the limit, so the stream moves to
  // the spool file; it ends above 12,000,000 bytes.
  TBinBytes expected;
  for (int i = 0; i < 6; ++i) {
    const String text(1000000, static_cast<char16_t>(u'a' + i));
    ASSERT_FALSE(StoreDirect(server, *client, u"Gross", {{u"Text", text}}).empty());
    expected.Int(1).Str(u"Gross").Str(u"Text").Str(text).Int(0);
  }
  expected.Int(2);
  ASSERT_GT(expected.Bytes().size(), 10000000u);
  const std::vector<std::string> before = QueryFiles();

  auto doc = client->Command(u"getobjects", {{u"type", u"Gross"}, {u"resulttype", u"BIN"}});
  THarnessReply reply = server.Post(*doc);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body.size(), expected.Bytes().size());
  EXPECT_TRUE(reply.Body == expected.Bytes());
  EXPECT_TRUE(QueryFilesBackTo(before));

  // A spool file that cannot be made: the critical-error reply, no cut stream.
  {
    SpoolFaultEnv fault(true);
    platform::Env* previous = platform::Env::SetDefaultForTesting(&fault);
    reply = server.Post(*doc);
    platform::Env::SetDefaultForTesting(previous);
    EXPECT_EQ(reply.Value(), u"-999");
    EXPECT_EQ(reply.Result(u"message"), u"Auf dem Server ist ein kritischer Fehler aufgetreten: getobjects");
    EXPECT_EQ(reply.ResultAttributes(), (std::vector<std::string>{"value", "message"}));
  }
  // One that cannot be read back: no body, the command failed, and the file is gone.
  {
    SpoolFaultEnv fault(false);
    platform::Env* previous = platform::Env::SetDefaultForTesting(&fault);
    reply = server.Post(*doc);
    platform::Env::SetDefaultForTesting(previous);
    EXPECT_EQ(reply.Value(), u"4");
    EXPECT_TRUE(Children(reply, "OBJECTS", "OBJECT").empty());
  }
  EXPECT_TRUE(QueryFilesBackTo(before));
  server.Stop();
}

// Drives a reply's content provider the way the HTTP server does, into one string.
std::string ProvidedBody(httplib::Response& l_Response) {
  std::string body;
  httplib::DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    body.append(d, n);
    return true;
  };
  sink.is_writable = [] { return true; };
  while (body.size() < l_Response.content_length_) {
    if (!l_Response.content_provider_(body.size(), l_Response.content_length_ - body.size(), sink)) break;
  }
  return body;
}

TEST(ObjectSpool, WriterMovesToSpoolFileWhenTheNextStringWouldPassTheLimit) {
  // Limit 40: after the marker and "Kunden" (20 bytes) a string of 20 code units makes exactly 40
  // and stays in memory; the next string passes the limit and moves the stream to the spool file.
  TBinObjectStream stream(40);
  stream.WriteBinMarker(1);
  stream.WriteBinString(u"Kunden");
  stream.WriteBinString(String(20, u'x'));
  EXPECT_FALSE(stream.Spooled());
  EXPECT_EQ(stream.ByteCount(), 4 + 16 + 44);
  stream.WriteBinString(u"y");
  ASSERT_TRUE(stream.Spooled());
  ASSERT_FALSE(stream.Failed());
  EXPECT_TRUE(stream.Memory().empty());
  const std::string spool = StringToUtf8(stream.SpoolFileName());
  EXPECT_EQ(std::filesystem::path(spool).extension(), ".query");
  EXPECT_EQ(std::filesystem::path(spool).parent_path(),
            std::filesystem::path(StringToUtf8(GetBaseFolder(1, false, true))));
  EXPECT_TRUE(std::filesystem::exists(spool));
  // Markers never start a spool file; after it they go there too.
  stream.WriteBinMarker(0);
  stream.WriteBinMarker(2);
  const std::string expected =
      TBinBytes().Int(1).Str(u"Kunden").Str(String(20, u'x')).Str(u"y").Int(0).Int(2).Bytes();
  EXPECT_EQ(stream.ByteCount(), static_cast<int64_t>(expected.size()));

  httplib::Request request;
  auto response = std::make_unique<httplib::Response>();
  {
    THttpPagerEvent event(nullptr, &request, response.get());
    ASSERT_TRUE(SendBinStream(stream, event));
  }
  EXPECT_EQ(response->content_length_, expected.size());
  EXPECT_EQ(ProvidedBody(*response), expected);
  EXPECT_TRUE(std::filesystem::exists(spool));
  // The reply removes the file once it is done with it.
  response.reset();
  EXPECT_FALSE(std::filesystem::exists(spool));

  // A stream that was never handed to a reply removes its spool file itself.
  std::string dropped;
  {
    TBinObjectStream unsent(0);
    unsent.WriteBinString(u"a");
    dropped = StringToUtf8(unsent.SpoolFileName());
    EXPECT_TRUE(std::filesystem::exists(dropped));
  }
  EXPECT_FALSE(std::filesystem::exists(dropped));
}

}  // namespace
