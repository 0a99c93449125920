// Black-box tests of chained servers: server A holds a ".nebixcloud" connection file whose database
// lives on server B (an SQLite file), so every command a client sends to A on it is carried out on
// B. B's file is read back with the sqlite3 command-line tool. Also: a transaction queued on A and
// sent as one batch, failover between two hosts of a certificate with one stopped mid-run (and the
// re-login on the second), the binary object stream through the chain, a chain A -> B -> C, a value
// asked for while the last server is down, names with a certificate in any letter case, and chains
// that point back at themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "model/lib_certificate.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

void WriteCertificate(const TServerHarness& l_Server, const std::string& l_Name, const String& l_ID,
                      const TServerHarness& l_Intranet, const TServerHarness& l_Internet) {
  WriteCertificate(l_Server, l_Name, l_ID, Url(l_Intranet), Url(l_Internet));
}

std::string DbFile(const TServerHarness& l_Server, const String& l_Name) {
  return l_Server.LocalDbFolder() + "/" + StringToUtf8(l_Name);
}

// Makes an SQLite database on the server.
void CreateDatabase(TServerHarness& l_Server, const String& l_Name) {
  auto create = TServerHarness::Command(u"createdatabase", {{u"filename", l_Name}});
  ASSERT_EQ(l_Server.Post(*create).Value(), u"0");
}

// Starts B, then A, and makes an SQLite database on B; its name.
String StartChain(TServerHarness& l_A, TServerHarness& l_B, const std::string& l_Stem) {
  EXPECT_TRUE(l_B.Start());
  EXPECT_TRUE(l_A.Start());
  const String remote = UniqueDbName(l_Stem, ".nebixdbx");
  CreateDatabase(l_B, remote);
  return remote;
}

// Opens a connection; the reply's value and the connection id.
std::pair<String, String> Open(TServerHarness& l_Server, const String& l_Name) {
  auto open = TServerHarness::Command(u"opendatabase", {{u"username", u"tester"}, {u"database", l_Name}});
  const THarnessReply reply = l_Server.Post(*open);
  return {reply.Value(), reply.Result(u"dbconnection", String())};
}

// The objects of a BIN stream, each as "type|name=value|..." (names upper-cased, sorted by name).
std::vector<std::string> StreamObjects(const std::string& l_Bytes, bool& l_Complete) {
  std::vector<std::string> out;
  TBinStreamReader reader(l_Bytes);
  TBinObject object;
  while (reader.Next(object)) {
    std::vector<std::string> pairs;
    for (const auto& [name, value] : object.Fields)
      pairs.push_back(StringToUtf8(UpperCase(name)) + "=" + StringToUtf8(value));
    std::sort(pairs.begin(), pairs.end());
    std::string text = StringToUtf8(object.TypeName);
    for (const std::string& p : pairs) text += "|" + p;
    out.push_back(text);
  }
  l_Complete = reader.AtEnd();
  return out;
}

// True while a connection to the loopback port is open on this machine as far as its own end knows:
// the other end has gone, but the close has not reached this one yet. A request sent on such a
// kept-alive connection leaves before it fails, and the sender cannot know whether it ran.
bool ConnectionStillOpenTo(int l_Port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = remote.rfind(':');
      if (state == "01" && colon != std::string::npos &&
          std::stoi(remote.substr(colon + 1), nullptr, 16) == l_Port)
        return true;
    }
  }
  return false;
}

// Holds a port a stopped server left: bound, never listening, so that a connection to it is
// refused and no server started meanwhile takes it. The descriptor, or -1 when it was taken.
int HoldPort(int l_Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // past the stopped one's closes
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(l_Port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// Kills the first host of a failover and holds its port until the returned descriptor is closed:
// the stop is then a refused connection, never an answer of another program that took the port,
// nor a request sent on A's kept-alive connection to it before A has seen it close (a write that
// left is never sent again, to no host: only one that never did fails over). -1 when the port was
// taken at once or A never saw the close.
int StopFirstHost(TServerHarness& l_Host) {
  const int port = l_Host.Port();
  l_Host.Kill();
  const int held = HoldPort(port);
  for (int i = 0; i < 6000 && ConnectionStillOpenTo(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (held >= 0 && !ConnectionStillOpenTo(port)) return held;
  if (held >= 0) ::close(held);
  return -1;
}

// The field names of a table as the server's definitions hold them, in their order.
std::string FieldNames(const TClient& l_Client, const String& l_Table) {
  const THarnessReply reply = l_Client.Send(u"gettablestructure");
  TdbeTableDefs defs;
  if (!reply.Xml) return "<no reply>";
  auto tables = reply.Xml->GetNodeDirect(u"TABLES");
  if (!tables || !defs.FromXml(tables.get())) return "<no tables>";
  const TdbeTableDef* def = defs.GetTableDef(l_Table);
  if (def == nullptr) return "<no table>";
  std::string names;
  for (const TdbeTableField& field : def->Fields)
    names += (names.empty() ? "" : ",") + StringToUtf8(field.Name);
  return names;
}

class CloudChain : public TChainedServers {
 protected:
  // A database on B and a connection file on A that names it; a client of A on the chain.
  void SetUp() override {
    remote_ = UniqueDbName("remote", ".nebixdbx");
    CreateDatabase(*b_, remote_);
    chain_ = UniqueDbName("chain", ".nebixcloud");
    WriteConnectionFile(*a_, chain_,
                        "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote_) +
                            "\r\nusername=chained\r\npassword=geheim\r\n");
    client_ = OpenClient(*a_, chain_, false);
    ASSERT_FALSE(client_->Connection().empty());
  }

  std::string B(const std::string& l_Sql) const { return Sqlite3On(DbFile(*b_, remote_), l_Sql); }

  String remote_;
  String chain_;
  std::unique_ptr<TClient> client_;
};

TEST_F(CloudChain, EveryCommandSentToALandsInBsFile) {
  ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar},
                                          {u"Nr", kVarTypeInteger},
                                          {u"Preis", kVarTypeFloat},
                                          {u"Stempel", kVarTypeDateTime}}),
            u"0");
  EXPECT_EQ(B("SELECT name FROM pragma_table_info('KUNDEN') ORDER BY cid"),
            "OBJECTID\nNAME\nNR\nPREIS\nSTEMPEL");

  // A new object through A: stored by B, with the float and the UTC date-time as a direct write
  // would store them.
  const String id = client_->Create(
      u"Kunden", {{u"name", u"Meier"}, {u"nr", u"42"}, {u"preis", u"12.5"}, {u"stempel", u"45000.25"}});
  ASSERT_FALSE(id.empty());
  auto direct = OpenClient(*b_, remote_, false);
  const String direct_id = direct->Create(
      u"Kunden", {{u"name", u"Direkt"}, {u"nr", u"42"}, {u"preis", u"12.5"}, {u"stempel", u"45000.25"}});
  ASSERT_FALSE(direct_id.empty());
  EXPECT_EQ(B("SELECT NAME, NR, PREIS FROM KUNDEN WHERE OBJECTID='" + StringToUtf8(id) + "'"),
            "Meier|42|12.5");
  EXPECT_EQ(B("SELECT a.STEMPEL = b.STEMPEL FROM KUNDEN a, KUNDEN b WHERE a.OBJECTID='" + StringToUtf8(id) +
              "' AND b.OBJECTID='" + StringToUtf8(direct_id) + "'"),
            "1");

  // Reads through A give what B holds.
  const THarnessReply got = client_->Send(u"getobject", {{u"id", id}});
  ASSERT_EQ(got.Value(), u"0");
  const auto objects = Children(got, "OBJECTS", "OBJECT");
  ASSERT_EQ(objects.size(), 1u);
  const auto attrs = Attributes(got, objects[0]);
  auto field = [&](const char* l_Name) {
    for (const auto& [n, v] : attrs) {
      if (n == l_Name) return v;
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(field("name"), "Meier");
  EXPECT_EQ(field("nr"), "42");
  EXPECT_EQ(field("preis"), "12.5");
  EXPECT_EQ(
      client_->Send(u"objectcount", {{u"types", u"Kunden"}, {u"where", u"[Nr]=42"}}).Result(u"objectcount"),
      u"2");
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", id}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"getobjecttype", {{u"id", id}}).Value(), u"Kunden");

  // Edit through A.
  EXPECT_EQ(client_->Update(u"EDIT", u"Kunden", id, {{u"name", u"Schulze"}}).Value(), u"0");
  EXPECT_EQ(B("SELECT NAME, NR FROM KUNDEN WHERE OBJECTID='" + StringToUtf8(id) + "'"), "Schulze|42");

  // Parameters.
  EXPECT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Farbe"}, {u"value", u"blau"}}).Value(), u"0");
  EXPECT_EQ(direct->Send(u"getvalue", {{u"fieldname", u"Farbe"}, {u"default", u"?"}}).Result(u"value_field"),
            u"blau");
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", u"Farbe"}, {u"default", u"?"}}).Result(u"value_field"),
            u"blau");
  EXPECT_EQ(client_->Send(u"deletevalue", {{u"fieldname", u"Farbe"}}).Value(), u"0");
  EXPECT_EQ(direct->Send(u"getvalue", {{u"fieldname", u"Farbe"}, {u"default", u"?"}}).Result(u"value_field"),
            u"?");

  // "fieldinsert" at position 2 through A lands where a direct call puts it.
  EXPECT_EQ(client_
                ->Send(u"fieldinsert", {{u"table", u"Kunden"},
                                        {u"name", u"Ort"},
                                        {u"index", u"2"},
                                        {u"vartype", u"4"},
                                        {u"length", u"40"},
                                        {u"decimal", u"0"},
                                        {u"flags", u"0"}})
                .Value(),
            u"0");
  EXPECT_EQ(direct
                ->Send(u"fieldinsert", {{u"table", u"Kunden"},
                                        {u"name", u"Land"},
                                        {u"index", u"2"},
                                        {u"vartype", u"4"},
                                        {u"length", u"40"},
                                        {u"decimal", u"0"},
                                        {u"flags", u"0"}})
                .Value(),
            u"0");
  EXPECT_EQ(FieldNames(*direct, u"Kunden"), "ObjectID,Land,Ort,Name,Nr,Preis,Stempel");
  // A answers with B's structure as it is now: B's own field included, each where B put it.
  EXPECT_EQ(FieldNames(*client_, u"Kunden"), "ObjectID,Land,Ort,Name,Nr,Preis,Stempel");
  EXPECT_EQ(B("SELECT COUNT(*) FROM pragma_table_info('KUNDEN') WHERE name IN ('ORT', 'LAND')"), "2");

  // Deleting through A.
  EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", direct_id}}).Value(), u"0");
  EXPECT_EQ(B("SELECT COUNT(*) FROM KUNDEN"), "1");
  EXPECT_EQ(client_->Send(u"closedatabase").Value(), u"0");
}

TEST_F(CloudChain, BinaryObjectStreamThroughTheChainEqualsDirect) {
  ASSERT_EQ(client_->AddTable(u"Teile", {{u"Name", kVarTypeVarchar}, {u"Menge", kVarTypeInteger}}), u"0");
  for (int i = 0; i < 25; ++i)
    ASSERT_FALSE(
        client_->Create(u"Teile", {{u"name", u"Teil " + IntToStrSafe(i)}, {u"menge", IntToStrSafe(i)}})
            .empty());
  auto direct = OpenClient(*b_, remote_, false);
  auto scan = [](const TClient& l_Client, const String& l_Where) {
    auto doc = l_Client.Command(
        u"getobjects",
        {{u"resulttype", u"BIN"}, {u"type", u"/Teile/"}, {u"where", l_Where}, {u"order", u"Menge"}});
    return l_Client.Server().Get(*doc);
  };
  // The filter reaches B in the form B's scan reads, so both answer alike.
  const std::pair<const char16_t*, size_t> cases[] = {
      {u"[Menge] >= 5", 20}, {u"[Name] = \"Teil 7\"", 1}, {u"", 25}, {u"[Menge] > 99", 0}};
  for (const auto& [where, count] : cases) {
    const THarnessReply through = scan(*client_, where);
    const THarnessReply straight = scan(*direct, where);
    bool complete_through = false, complete_straight = false;
    const auto a = StreamObjects(through.Body, complete_through);
    const auto b = StreamObjects(straight.Body, complete_straight);
    EXPECT_TRUE(complete_through) << StringToUtf8(where);
    EXPECT_TRUE(complete_straight) << StringToUtf8(where);
    EXPECT_EQ(a.size(), count) << StringToUtf8(where);
    EXPECT_EQ(a, b) << StringToUtf8(where);
  }
}

// B's failure answer to a clause that does not parse reaches A's client as a failure: no count of
// 0, no empty list, no delete that claims success; and nothing is deleted. A clause that parses
// and matches nothing still counts 0.
TEST_F(CloudChain, WhereClauseThatDoesNotParseFailsThroughTheChain) {
  ASSERT_EQ(client_->AddTable(u"Konten", {{u"Name", kVarTypeVarchar}}), u"0");
  for (const char16_t* name : {u"Anna", u"Bert", u"Carl"})
    ASSERT_FALSE(client_->Create(u"Konten", {{u"name", name}}).empty());
  const THarnessReply none =
      client_->Send(u"objectcount", {{u"types", u"Konten"}, {u"where", u"[Name] = \"Niemand\""}});
  EXPECT_EQ(none.Value(), u"0");
  EXPECT_EQ(none.Result(u"objectcount"), u"0");

  for (const String& where : {String(u"[Name = 3"), String(u"[Name] = \"Anna\" AND")}) {
    SCOPED_TRACE(StringToUtf8(where));
    ExpectFailed(client_->Send(u"objectcount", {{u"types", u"Konten"}, {u"where", where}}), u"objectcount");
    ExpectFailed(client_->Send(u"getobjects", {{u"type", u"Konten"}, {u"where", where}}), u"getobjects");
    auto bin =
        client_->Command(u"getobjects", {{u"resulttype", u"BIN"}, {u"type", u"/Konten/"}, {u"where", where}});
    ExpectFailed(a_->Get(*bin), u"getobjects BIN");
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Konten"}, {u"where", where}}).Value(), u"4");
    EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u""}, {u"where", where}}).Value(), u"4");
    EXPECT_EQ(client_->Send(u"objectcount", {{u"types", u"Konten"}}).Result(u"objectcount"), u"3");
    EXPECT_EQ(B("SELECT COUNT(*) FROM KONTEN"), "3");
  }
}

TEST_F(CloudChain, QueuedTransactionReachesBOnlyWithItsEnd) {
  ASSERT_EQ(client_->AddTable(u"Buchung", {{u"Text", kVarTypeVarchar}}), u"0");
  client_->Send(u"begintransaction");
  // Queued on A: a new object answers with its id at once, yet B has nothing until the end.
  const String eins = client_->Create(u"Buchung", {{u"text", u"eins"}});
  EXPECT_FALSE(eins.empty());
  EXPECT_FALSE(client_->Create(u"Buchung", {{u"text", u"zwei"}}).empty());
  EXPECT_EQ(B("SELECT COUNT(*) FROM BUCHUNG"), "0");
  client_->Send(u"endtransaction");
  EXPECT_EQ(B("SELECT TEXT FROM BUCHUNG ORDER BY TEXT"), "eins\nzwei");
  EXPECT_EQ(B("SELECT COUNT(*) FROM BUCHUNG WHERE OBJECTID='" + StringToUtf8(eins) + "'"), "1");

  // Queued writes answer as queued, as a new object does, and are done when the batch arrives.
  client_->Send(u"begintransaction");
  const std::pair<const char16_t*, TAttrs> queued[] = {
      {u"deleteobject", {{u"id", eins}}},
      {u"deleteobjects", {{u"types", u"Buchung"}, {u"where", u"[Text]=\"nie\""}}},
      {u"setvalue", {{u"fieldname", u"Stand"}, {u"value", u"neu"}}},
      {u"tablecreate", {{u"name", u"Spaeter"}}},
  };
  for (const auto& [word, attrs] : queued)
    EXPECT_EQ(client_->Send(word, attrs).Value(), u"0") << StringToUtf8(word);
  EXPECT_EQ(B("SELECT COUNT(*) FROM BUCHUNG"), "2");
  client_->Send(u"endtransaction");
  EXPECT_EQ(B("SELECT TEXT FROM BUCHUNG"), "zwei");
  EXPECT_EQ(client_->Send(u"getvalue", {{u"fieldname", u"Stand"}}).Result(u"value_field"), u"neu");
  EXPECT_EQ(B("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND upper(name)='SPAETER'"), "1");

  // Nested levels: the batch goes with the outermost end, and leaves no transaction open on B: a
  // direct writer on B succeeds. Nothing here would end a transaction left open on B, so a writer
  // that had to wait for its turn would wait it out and answer failure.
  client_->Send(u"begintransaction");
  client_->Send(u"begintransaction");
  EXPECT_FALSE(client_->Create(u"Buchung", {{u"text", u"innen"}}).empty());
  client_->Send(u"endtransaction");
  EXPECT_EQ(B("SELECT COUNT(*) FROM BUCHUNG WHERE TEXT='innen'"), "0");
  client_->Send(u"endtransaction");
  EXPECT_EQ(B("SELECT COUNT(*) FROM BUCHUNG WHERE TEXT='innen'"), "1");
  auto direct = OpenClient(*b_, remote_, false);
  EXPECT_FALSE(direct->Create(u"Buchung", {{u"text", u"direkt"}}).empty());
  EXPECT_EQ(direct
                ->Send(u"deleteobjects",
                       {{u"types", u"Buchung"}, {u"where", u"[Text]=\"innen\" OR [Text]=\"direkt\""}})
                .Value(),
            u"0");

  // A transaction its client leaves open (here: closes the connection) is dropped and never
  // reaches B.
  client_->Send(u"begintransaction");
  client_->Create(u"Buchung", {{u"text", u"drei"}});
  client_->Send(u"closedatabase");
  auto other = OpenClient(*a_, chain_, false);
  EXPECT_EQ(other->Send(u"objectcount", {{u"types", u"Buchung"}}).Result(u"objectcount"), u"1");
  EXPECT_EQ(B("SELECT COUNT(*) FROM BUCHUNG WHERE TEXT='drei'"), "0");
}

// Many client connections of A share the one engine of the chained database: their writes and
// reads run at once and every acknowledged write is in B's file.
TEST_F(CloudChain, ConcurrentClientsShareTheChain) {
  ASSERT_EQ(client_->AddTable(u"Zugriff", {{u"Text", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}), u"0");
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0}, read{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = OpenClient(*a_, chain_, false);
      for (int i = 0; i < kEach; ++i) {
        const String id =
            own->Create(u"Zugriff", {{u"text", u"t" + IntToStrSafe(t)}, {u"nr", IntToStrSafe(i)}});
        if (id.empty()) continue;
        ++stored;
        if (own->Send(u"objectexists", {{u"id", id}}).Value() == u"0") ++read;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), kThreads * kEach);
  EXPECT_EQ(read.load(), kThreads * kEach);
  EXPECT_EQ(B("SELECT COUNT(*) FROM ZUGRIFF"), std::to_string(kThreads * kEach));
}

// The folder store of a chained database lives on B: a file uploaded to A is kept in B's store,
// listed and downloaded through A byte for byte.
TEST_F(CloudChain, FolderStoreKeepsItsFilesOnB) {
  const THarnessReply connected = client_->Send(u"folder.connect", {{u"access", u"0"}});
  const String folder = connected.Value();
  ASSERT_GE(StrToIntDefault(folder, -1), 0);
  auto send = [&](const String& l_Word, TAttrs l_Attributes) {
    l_Attributes.emplace_back(u"folderconnection", folder);
    return client_->Send(l_Word, l_Attributes);
  };
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("cloud_folder_" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(work / "source.bin", std::ios::binary) << bytes;

  EXPECT_EQ(send(u"folder.create", {{u"path", u"Berichte"}}).Value(), u"0");
  EXPECT_EQ(send(u"folder.open", {{u"path", u"Berichte"}, {u"cancreate", u"False"}}).Value(), u"0");
  const std::string url = Url(*a_) + "/nebix.function";
  auto upload = client_->Command(u"folder.addfile", {{u"folderconnection", folder},
                                                     {u"newfilename", u"daten.bin"},
                                                     {u"overwrite", u"11"},
                                                     {u"filedatetime-utc", u"45000.5"}});
  std::unique_ptr<TXML> reply;
  ASSERT_TRUE(TransmitDirectFileUpload(upload->AsText(false, true), Utf8ToString(url),
                                       Utf8ToString((work / "source.bin").string()), nullptr, reply));
  ASSERT_EQ(reply->GetNodeText(u"RESULT", u"value", String()), u"0");

  // Kept by B, in B's store of the database.
  std::string stem = StringToUtf8(remote_);
  stem = stem.substr(0, stem.rfind('.'));
  const std::filesystem::path on_b =
      std::filesystem::path(b_->LocalDbFolder()) / stem / "Berichte" / "daten.bin";
  ASSERT_TRUE(std::filesystem::exists(on_b));
  EXPECT_EQ(std::filesystem::file_size(on_b), bytes.size());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(a_->LocalDbFolder()) / "chain" / "Berichte"));

  const THarnessReply listed = send(u"folder.getfileinfos", {{u"path", u"Berichte"}});
  EXPECT_EQ(listed.Value(), u"0");
  const auto files = Children(listed, "FILES", "FILE");
  std::string size;
  for (const pugi::xml_node& file : files) {
    const auto attrs = Attributes(listed, file);
    bool ours = false;
    for (const auto& [n, v] : attrs) ours = ours || (n == "shortname" && v == "daten.bin");
    for (const auto& [n, v] : attrs) {
      if (ours && n == "filesize") size = v;
    }
  }
  EXPECT_EQ(size, std::to_string(bytes.size()));
  EXPECT_EQ(send(u"folder.currentfolder", {{u"addpath", u""}}).Result(u"relpath"), u"Berichte");

  auto download =
      client_->Command(u"folder.getfile", {{u"folderconnection", folder}, {u"filename", u"daten.bin"}});
  const String get_url = Utf8ToString(url) + u"?$xml=" + EncodeUrlParam(download->AsText(false, true), false);
  ASSERT_TRUE(hclDownloadFileFromUrl(get_url, Utf8ToString((work / "back.bin").string()), nullptr, false));
  std::ifstream in(work / "back.bin", std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == bytes);
  // A file B does not keep is a failed download, not an empty file.
  auto missing =
      client_->Command(u"folder.getfile", {{u"folderconnection", folder}, {u"filename", u"fehlt.bin"}});
  EXPECT_FALSE(hclDownloadFileFromUrl(
      Utf8ToString(url) + u"?$xml=" + EncodeUrlParam(missing->AsText(false, true), false),
      Utf8ToString((work / "none.bin").string()), nullptr, false));

  EXPECT_EQ(send(u"folder.deletefile", {{u"filename", u"daten.bin"}}).Value(), u"0");
  EXPECT_FALSE(std::filesystem::exists(on_b));
  EXPECT_EQ(send(u"folder.disconnect", {}).Value(), u"0");
  std::filesystem::remove_all(work);
}

// A certificate names two hosts holding the same database; the first stops mid-run and the
// chain goes on on the second, where it logs in again.
TEST(CloudChainFailover, SecondHostTakesOverWhenTheFirstStops) {
  TServerHarness b1(THarnessMode::kBinary), b2(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(b1.Start());
  ASSERT_TRUE(b2.Start());
  ASSERT_TRUE(a.Start());
  const String remote = UniqueDbName("fo", ".nebixdbx");
  for (TServerHarness* b : {&b1, &b2}) {
    CreateDatabase(*b, remote);
    auto direct = OpenClient(*b, remote, false);
    ASSERT_EQ(direct->AddTable(u"Log", {{u"Text", kVarTypeVarchar}}), u"0");
  }
  WriteConnectionFile(a, u"fo.nebixcloud", "database=" + StringToUtf8(remote) + "\r\n");
  WriteCertificate(a, "fo.cert", u"C-1", b1, b2);
  auto client = OpenClient(a, u"fo.nebixcloud|fo.cert", false);
  ASSERT_FALSE(client->Connection().empty());
  ASSERT_FALSE(client->Create(u"Log", {{u"text", u"vorher"}}).empty());
  EXPECT_EQ(Sqlite3On(DbFile(b1, remote), "SELECT TEXT FROM LOG"), "vorher");

  const std::string b2_file = DbFile(b2, remote);
  const int held = StopFirstHost(b1);
  ASSERT_GE(held, 0);
  // The first command after the stop lands on the second host; how long the failover may take is
  // bounded by its counted rounds (tests/cloud), not by a clock here.
  ASSERT_FALSE(client->Create(u"Log", {{u"text", u"nachher"}}).empty());
  EXPECT_EQ(Sqlite3On(b2_file, "SELECT TEXT FROM LOG"), "nachher");
  EXPECT_EQ(Sqlite3On(DbFile(b1, remote), "SELECT TEXT FROM LOG"), "vorher");
  // Further commands stay on the second host.
  ASSERT_FALSE(client->Create(u"Log", {{u"text", u"weiter"}}).empty());
  EXPECT_EQ(Sqlite3On(b2_file, "SELECT COUNT(*) FROM LOG"), "2");
  ::close(held);
}

// A transaction queued on A while the first host stops: its batch goes to the second host, which
// does not know the session the queued commands were made with, and lands there whole.
TEST(CloudChainFailover, ATransactionOpenAcrossTheFailoverLandsOnTheSecondHost) {
  TServerHarness b1(THarnessMode::kBinary), b2(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(b1.Start());
  ASSERT_TRUE(b2.Start());
  ASSERT_TRUE(a.Start());
  const String remote = UniqueDbName("ft", ".nebixdbx");
  for (TServerHarness* b : {&b1, &b2}) {
    CreateDatabase(*b, remote);
    auto direct = OpenClient(*b, remote, false);
    ASSERT_EQ(direct->AddTable(u"Log", {{u"Text", kVarTypeVarchar}}), u"0");
  }
  WriteConnectionFile(a, u"ft.nebixcloud", "database=" + StringToUtf8(remote) + "\r\n");
  WriteCertificate(a, "ft.cert", u"C-3", b1, b2);
  auto client = OpenClient(a, u"ft.nebixcloud|ft.cert", false);
  ASSERT_FALSE(client->Connection().empty());

  // Alone, "begintransaction" and "endtransaction" answer 4; what came of the transaction the end
  // says in a batch of one.
  ASSERT_EQ(client->Send(u"begintransaction").Value(), u"4");
  ASSERT_FALSE(client->Create(u"Log", {{u"text", u"eins"}}).empty());
  ASSERT_FALSE(client->Create(u"Log", {{u"text", u"zwei"}}).empty());
  const int held = StopFirstHost(b1);
  ASSERT_GE(held, 0);
  auto end = client->Command(u"endtransaction");
  const THarnessReply ended = a.PostBatch({end.get()});
  EXPECT_EQ(ended.Value(), u"0");
  EXPECT_EQ(ended.Result(u"transactions"), u"0");
  ::close(held);
  EXPECT_EQ(Sqlite3On(DbFile(b2, remote), "SELECT TEXT FROM LOG ORDER BY TEXT"), "eins\nzwei");
  EXPECT_EQ(Sqlite3On(DbFile(b1, remote), "SELECT COUNT(*) FROM LOG"), "0");
}

// A scan right after the first host stopped (no other command between) fails over too, and one
// whose session the other server forgot logs in again, instead of coming back empty.
TEST(CloudChainFailover, ScansFailOverAndLogInAgain) {
  TServerHarness b1(THarnessMode::kBinary), b2(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(b1.Start());
  ASSERT_TRUE(b2.Start());
  ASSERT_TRUE(a.Start());
  const String remote = UniqueDbName("fs", ".nebixdbx");
  for (TServerHarness* b : {&b1, &b2}) {
    CreateDatabase(*b, remote);
    auto direct = OpenClient(*b, remote, false);
    ASSERT_EQ(direct->AddTable(u"Log", {{u"Text", kVarTypeVarchar}}), u"0");
    ASSERT_FALSE(direct->Create(u"Log", {{u"text", u"eins"}}).empty());
    ASSERT_FALSE(direct->Create(u"Log", {{u"text", u"zwei"}}).empty());
  }
  WriteConnectionFile(a, u"fs.nebixcloud", "database=" + StringToUtf8(remote) + "\r\n");
  WriteCertificate(a, "fs.cert", u"C-2", b1, b2);
  auto client = OpenClient(a, u"fs.nebixcloud|fs.cert", false);
  ASSERT_FALSE(client->Connection().empty());
  auto scan = [&] {
    auto doc = client->Command(u"getobjects", {{u"resulttype", u"BIN"}, {u"type", u"/Log/"}});
    bool complete = false;
    return StreamObjects(a.Get(*doc).Body, complete).size();
  };
  EXPECT_EQ(scan(), 2u);
  const int held = StopFirstHost(b1);
  ASSERT_GE(held, 0);
  EXPECT_EQ(scan(), 2u);
  ::close(held);
}

// With a certificate the requests go to its hosts, the intranet host first, and never to the
// connection file's "server": with only that one up the database does not open, with only the
// certificate's up it does, and the writes land there.
TEST(CloudChainCertificateHosts, TheCertificatesHostsServeNotTheConnectionFilesServer) {
  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  const String remote = StartChain(a, b, "hosts");
  ASSERT_FALSE(HasFailure());
  {
    auto direct = OpenClient(b, remote, false);
    ASSERT_EQ(direct->AddTable(u"Log", {{u"Text", kVarTypeVarchar}}), u"0");
  }
  const std::string nobody = "http://127.0.0.1:1";  // nothing listens on port 1
  struct Case {
    const char16_t* Name;
    std::string Server, Intranet, Internet;
    bool Opens;
  };
  const Case cases[] = {
      {u"datei", Url(b), nobody, nobody, false},
      {u"intranet", nobody, Url(b), nobody, true},
      {u"internet", nobody, nobody, Url(b), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Name));
    const String file = String(c.Name) + u".nebixcloud";
    WriteConnectionFile(a, file, "server=" + c.Server + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
    WriteCertificate(a, StringToUtf8(c.Name) + ".cert", u"C-" + String(c.Name), c.Intranet, c.Internet);
    const auto [value, connection] = Open(a, file + u"|" + c.Name + u".cert");
    EXPECT_EQ(value == u"0", c.Opens) << StringToUtf8(value);
    if (!c.Opens) continue;
    TClient client(a, connection);
    EXPECT_FALSE(client.Create(u"Log", {{u"text", c.Name}}).empty());
    EXPECT_EQ(
        Sqlite3On(DbFile(b, remote), "SELECT COUNT(*) FROM LOG WHERE TEXT='" + StringToUtf8(c.Name) + "'"),
        "1");
  }
}

// The connection file and the certificate beside it are found by their names without regard to
// letter case, as every database name is; a certificate that is not there still does not open.
TEST(CloudChainCertificateHosts, NamesWithACertificateIgnoreLetterCase) {
  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  const String remote = StartChain(a, b, "case");
  ASSERT_FALSE(HasFailure());
  WriteConnectionFile(a, u"shop.nebixcloud", "database=" + StringToUtf8(remote) + "\r\n");
  WriteCertificate(a, "b.cert", u"C-case", Url(b), Url(b));
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"shop.nebixcloud|b.cert", u"0"},     {u"SHOP.nebixcloud|b.cert", u"0"},
      {u"shop.nebixcloud|B.CERT", u"0"},     {u"Shop.NebixCloud|B.Cert", u"0"},
      {u"SHOP.nebixcloud|c.cert", u"-1052"},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(Open(a, name).first, value) << StringToUtf8(name);
}

// Every way a peer fails is logged once with its cause, however many requests meet it, with no
// secret of the connection file; a failover names both hosts; a chain that works logs nothing.
TEST(CloudChainLog, EachPeerFailureIsLoggedOnceWithItsCause) {
  httplib::Server missing, slow;
  missing.Post("/nebix.function",
               [](const httplib::Request&, httplib::Response& l_Response) { l_Response.status = 404; });
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  slow.Post("/nebix.function", [&](const httplib::Request&, httplib::Response& l_Response) {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
    l_Response.set_content("<ROOT/>", "text/xml");
  });
  const int missing_port = missing.bind_to_any_port("127.0.0.1");
  const int slow_port = slow.bind_to_any_port("127.0.0.1");
  ASSERT_GT(missing_port, 0);
  ASSERT_GT(slow_port, 0);
  std::thread serving_missing([&] { missing.listen_after_bind(); });
  std::thread serving_slow([&] { slow.listen_after_bind(); });
  // The peers stop and their threads are joined however the test ends (an ASSERT returns early).
  struct TStopPeers {
    std::function<void()> Stop;
    ~TStopPeers() { Stop(); }
  } stop_peers{[&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    released.notify_all();
    missing.stop();
    slow.stop();
    serving_missing.join();
    serving_slow.join();
  }};

  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  const String remote = StartChain(a, b, "log");
  ASSERT_FALSE(HasFailure());
  const std::string secrets = "\r\nusername=kette\r\npassword=streng-geheim\r\n";
  WriteConnectionFile(a, u"gut.nebixcloud",
                      "server=" + Url(b) + "\r\ndatabase=" + StringToUtf8(remote) + secrets);
  auto client = OpenClient(a, u"gut.nebixcloud", false);
  ASSERT_EQ(client->AddTable(u"Log", {{u"Text", kVarTypeVarchar}}), u"0");
  ASSERT_FALSE(client->Create(u"Log", {{u"text", u"eins"}}).empty());
  // Databases opened from now on wait for their peer far longer than a loaded machine takes to
  // answer, and far less than the slow host holds a request.
  SetServerSetting(a, "MaxChainRequestSeconds", "5");

  struct Case {
    const char16_t* File;
    std::string Server, Cause;
  };
  // A host that answers, though not as this kind of server, is no outage.
  const Case cases[] = {
      {u"niemand.nebixcloud", "http://127.0.0.1:1", "ist nicht erreichbar: Couldn't connect to server"},
      {u"fehlt.nebixcloud", "http://127.0.0.1:" + std::to_string(missing_port),
       "antwortet, aber nicht wie erwartet: HTTP 404"},
      {u"langsam.nebixcloud", "http://127.0.0.1:" + std::to_string(slow_port),
       "ist nicht erreichbar: Timeout was reached"},
  };
  for (const Case& c : cases) {
    WriteConnectionFile(a, c.File, "server=" + c.Server + "\r\ndatabase=x.nebixdbx" + secrets);
    for (int i = 0; i < 3; ++i) EXPECT_NE(Open(a, c.File).first, u"0") << StringToUtf8(c.File);
  }
  // A certificate whose intranet host is down: the chain goes on over its internet host.
  WriteConnectionFile(a, u"zert.nebixcloud", "database=" + StringToUtf8(remote) + secrets);
  WriteCertificate(a, "zert.cert", u"C-9", "http://127.0.0.2:1", Url(b));
  EXPECT_EQ(Open(a, u"zert.nebixcloud|zert.cert").first, u"0");
  const std::string zert = "Verkettung: die Datenbank zert.nebixcloud: http://127.0.0.2:1 ";
  const std::string failover = zert + "fällt aus, weiter über " + Url(b);
  ASSERT_TRUE(a.WaitForLog(failover));

  for (const Case& c : cases) {
    const std::string line =
        "Verkettung: die Datenbank " + StringToUtf8(c.File) + ": " + c.Server + " " + c.Cause;
    EXPECT_TRUE(a.WaitForLog(line)) << line;
    EXPECT_EQ(a.LogCount(c.Server + " "), 1u) << a.ProgramLog();
  }
  EXPECT_EQ(a.LogCount(zert + "ist nicht erreichbar: Couldn't connect"), 1u) << a.ProgramLog();
  EXPECT_EQ(a.LogCount(failover), 1u);
  EXPECT_EQ(a.LogCount(": " + Url(b) + " "), 0u) << a.ProgramLog();
  EXPECT_EQ(a.LogCount("streng-geheim"), 0u);
  EXPECT_EQ(a.LogCount("Fehler:"), 0u) << a.ProgramLog();
}

// One kind of write through the chain, made anew in each round r, and whether B holds its effect.
struct TChainWrite {
  const char* Name;
  std::function<THarnessReply(const TClient&, const String& r)> Send;
  std::function<bool(const TClient& l_OnB, const std::string& l_File, const std::string& r)> Done;
};

// B stops while A goes on writing to it: every write A acknowledges is in B's file once B runs
// again, and no write A refused. While B is down every write is refused, whether its transfer
// failed or A passes B over in the pause after a failure.
TEST(CloudChainPeerDown, OnlyAcknowledgedWritesReachThePeer) {
  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  const String remote = StartChain(a, b, "down");
  ASSERT_FALSE(HasFailure());
  WriteConnectionFile(a, u"down.nebixcloud",
                      "server=" + Url(b) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
  auto client = OpenClient(a, u"down.nebixcloud", false);
  ASSERT_EQ(client->AddTable(u"Log", {{u"Text", kVarTypeVarchar}}), u"0");
  const auto count = [](const std::string& l_File, const std::string& l_Where) {
    return Sqlite3On(l_File, "SELECT COUNT(*) FROM LOG WHERE " + l_Where);
  };
  const std::vector<TChainWrite> writes = {
      {"create",
       [](const TClient& c, const String& r) {
         return c.Update(u"CREATE", u"Log", u"kn" + r, {{u"text", u"neu"}});
       },
       [&](const TClient&, const std::string& f, const std::string& r) {
         return count(f, "OBJECTID='kn" + r + "'") == "1";
       }},
      {"edit",
       [](const TClient& c, const String& r) {
         return c.Update(u"EDIT", u"Log", u"ke" + r, {{u"text", u"anders"}});
       },
       [&](const TClient&, const std::string& f, const std::string& r) {
         return count(f, "OBJECTID='ke" + r + "' AND TEXT='anders'") == "1";
       }},
      {"deleteobject",
       [](const TClient& c, const String& r) {
         return c.Send(u"deleteobject", {{u"id", u"kd" + r}});
       },
       [&](const TClient&, const std::string& f, const std::string& r) {
         return count(f, "OBJECTID='kd" + r + "'") == "0";
       }},
      {"deleteobjects",
       [](const TClient& c, const String& r) {
         return c.Send(u"deleteobjects", {{u"types", u"Log"}, {u"where", u"[Text]=\"weg" + r + u"\""}});
       },
       [&](const TClient&, const std::string& f, const std::string& r) {
         return count(f, "TEXT='weg" + r + "'") == "0";
       }},
      {"setvalue",
       [](const TClient& c, const String& r) {
         return c.Send(u"setvalue", {{u"fieldname", u"Farbe" + r}, {u"value", u"blau"}});
       },
       [](const TClient& b_client, const std::string&, const std::string& r) {
         return b_client.Send(u"getvalue", {{u"fieldname", Utf8ToString("Farbe" + r)}, {u"default", u"?"}})
                    .Result(u"value_field") == u"blau";
       }},
      {"tablecreate",
       [](const TClient& c, const String& r) {
         return c.Send(u"tablecreate", {{u"name", u"Neu" + r}});
       },
       [](const TClient&, const std::string& f, const std::string& r) {
         return Sqlite3On(f, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND upper(name)='NEU" +
                                 r + "'") == "1";
       }},
      {"fieldinsert",
       [](const TClient& c, const String& r) {
         return c.Send(u"fieldinsert", {{u"table", u"Log"},
                                        {u"name", u"Zahl" + r},
                                        {u"index", u"0"},
                                        {u"vartype", u"2"},
                                        {u"length", u"0"},
                                        {u"decimal", u"0"},
                                        {u"flags", u"0"}});
       },
       [](const TClient&, const std::string& f, const std::string& r) {
         return Sqlite3On(f, "SELECT COUNT(*) FROM pragma_table_info('LOG') WHERE upper(name)='ZAHL" + r +
                                 "'") == "1";
       }},
  };
  // Round 0 runs while B is down, round 1 once it runs again.
  const String rounds[] = {u"0", u"1"};
  for (const String& r : rounds) {
    for (const auto& [id, text] : std::vector<std::pair<String, String>>{
             {u"ke" + r, u"alt"}, {u"kd" + r, u"bleibt"}, {u"kw" + r, u"weg" + r}}) {
      ASSERT_EQ(client->Create(u"Log", {{u"text", text}}, id), id);
    }
  }
  const std::string file = DbFile(b, remote);
  ASSERT_EQ(count(file, "1=1"), "6");

  const int port = b.Port();
  ASSERT_TRUE(b.Kill());
  std::vector<std::array<bool, 2>> acknowledged(writes.size());
  for (size_t w = 0; w < writes.size(); ++w) {
    const THarnessReply reply = writes[w].Send(*client, rounds[0]);
    acknowledged[w][0] = reply.Value() == u"0";
    EXPECT_FALSE(acknowledged[w][0]) << writes[w].Name << " answered " << StringToUtf8(reply.Value());
  }
  // The same port when it is still free, else another: A then refuses what follows, which the
  // count below takes as it comes.
  ASSERT_TRUE(b.Restart(port) || b.Restart());
  for (size_t w = 0; w < writes.size(); ++w)
    acknowledged[w][1] = writes[w].Send(*client, rounds[1]).Value() == u"0";

  auto on_b = OpenClient(b, remote, false);
  for (int round = 0; round < 2; ++round) {
    for (size_t w = 0; w < writes.size(); ++w) {
      EXPECT_EQ(writes[w].Done(*on_b, file, StringToUtf8(rounds[round])), acknowledged[w][round])
          << writes[w].Name << " in round " << round;
    }
  }
}

// A value the other server cannot be asked for answers as a failed "getvalue": 4 without
// "value_field", never the default as for a value that is not set. So too at the head of a chain
// A -> B -> C whose last server is down: B's failure reaches A's client as a failure.
TEST(CloudChainPeerDown, GetValueThatCannotBeAskedAnswersNoValue) {
  TServerHarness c(THarnessMode::kBinary), b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Start());
  const String remote = UniqueDbName("value", ".nebixdbx");
  CreateDatabase(c, remote);
  WriteConnectionFile(a, u"near.nebixcloud",
                      "server=" + Url(c) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
  WriteConnectionFile(b, u"mid.nebixcloud",
                      "server=" + Url(c) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
  WriteConnectionFile(a, u"far.nebixcloud", "server=" + Url(b) + "\r\ndatabase=mid.nebixcloud\r\n");
  const std::pair<const char*, std::unique_ptr<TClient>> chains[] = {
      {"A -> C", OpenClient(a, u"near.nebixcloud", false)},
      {"A -> B -> C", OpenClient(a, u"far.nebixcloud", false)}};
  ASSERT_EQ(chains[0].second->Send(u"setvalue", {{u"fieldname", u"Farbe"}, {u"value", u"blau"}}).Value(),
            u"0");
  const auto ask = [](const TClient& l_Client, const String& l_Name) {
    const THarnessReply reply = l_Client.Send(u"getvalue", {{u"fieldname", l_Name}, {u"default", u"?"}});
    return StringToUtf8(reply.Value() + u" " + reply.Result(u"value_field"));
  };
  for (const auto& [name, client] : chains) {
    EXPECT_EQ(ask(*client, u"Farbe"), "4 blau") << name;
    EXPECT_EQ(ask(*client, u"Fehlt"), "4 ?") << name;
  }
  ASSERT_TRUE(c.Kill());
  for (const auto& [name, client] : chains) {
    EXPECT_EQ(ask(*client, u"Farbe"), "4 <absent>") << name;
    EXPECT_EQ(ask(*client, u"Fehlt"), "4 <absent>") << name;
  }
}

TEST(CloudChainThree, CommandsSentToALandInCsFile) {
  TServerHarness c(THarnessMode::kBinary), b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Start());
  const String remote = UniqueDbName("tail", ".nebixdbx");
  CreateDatabase(c, remote);
  WriteConnectionFile(b, u"mid.nebixcloud",
                      "server=" + Url(c) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
  WriteConnectionFile(a, u"head.nebixcloud", "server=" + Url(b) + "\r\ndatabase=mid.nebixcloud\r\n");
  auto client = OpenClient(a, u"head.nebixcloud", false);
  ASSERT_FALSE(client->Connection().empty());
  ASSERT_EQ(client->AddTable(u"Ware", {{u"Name", kVarTypeVarchar}}), u"0");
  const String id = client->Create(u"Ware", {{u"name", u"Schraube"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Sqlite3On(DbFile(c, remote), "SELECT NAME FROM WARE WHERE OBJECTID='" + StringToUtf8(id) + "'"),
            "Schraube");
  const THarnessReply got = client->Send(u"getobject", {{u"id", id}});
  EXPECT_EQ(got.Value(), u"0");
  EXPECT_EQ(Children(got, "OBJECTS", "OBJECT").size(), 1u);
}

// Starts a server whose process runs in the given clock zone (a POSIX TZ text, no zone files
// needed); the test's own zone is left as it was.
bool StartInZone(TServerHarness& l_Server, const char* l_Zone) {
  const char* before = std::getenv("TZ");
  const std::string saved = before != nullptr ? before : "";
  setenv("TZ", l_Zone, 1);
  const bool started = l_Server.Start();
  if (before != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  return started;
}

double Attr(const THarnessReply& l_Reply, const char* l_Name) {
  const auto objects = Children(l_Reply, "OBJECTS", "OBJECT");
  if (objects.size() != 1) return -1;
  for (const auto& [n, v] : Attributes(l_Reply, objects[0])) {
    if (n == l_Name) return StrToFloatDot(Utf8ToString(v), -1);
  }
  return -1;
}

// A and B in different clock zones: a date-time written through A means A's local time, as it
// would if A held the database, and reads through A give the UTC values B gives directly.
TEST(CloudChainZones, DateTimesKeepTheirMomentAcrossClockZones) {
  struct Case {
    const char* ZoneA;
    const char* ZoneB;
    int OffsetA;  // minutes east of UTC
  };
  const Case cases[] = {
      {"IST-5:30", "EST5", 330}, {"EST5", "UTC0", -300}, {"UTC0", "IST-5:30", 0}, {"EST5", "EST5", -300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ZoneA) + " -> " + c.ZoneB);
    TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
    ASSERT_TRUE(StartInZone(b, c.ZoneB));
    ASSERT_TRUE(StartInZone(a, c.ZoneA));
    const String remote = UniqueDbName("zone", ".nebixdbx");
    CreateDatabase(b, remote);
    WriteConnectionFile(a, u"zone.nebixcloud",
                        "server=" + Url(b) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
    auto client = OpenClient(a, u"zone.nebixcloud", false);
    ASSERT_FALSE(client->Connection().empty());
    ASSERT_EQ(client->AddTable(u"Termin", {{u"Name", kVarTypeVarchar}, {u"Beginn", kVarTypeDateTime}}), u"0");

    // Noon of day 45000 on A's clock, then 18:00 of the next day.
    const String id = client->Create(u"Termin", {{u"name", u"x"}, {u"beginn", u"45000.5"}});
    ASSERT_FALSE(id.empty());
    auto minutes_on_b = [&] {
      return Sqlite3On(
          DbFile(b, remote),
          "SELECT CAST(round(BEGINN*1440) AS INTEGER) FROM TERMIN WHERE OBJECTID='" + StringToUtf8(id) + "'");
    };
    EXPECT_EQ(minutes_on_b(), std::to_string(45000 * 1440 + 720 - c.OffsetA));
    EXPECT_EQ(client->Update(u"EDIT", u"Termin", id, {{u"beginn", u"45001.75"}}).Value(), u"0");
    EXPECT_EQ(minutes_on_b(), std::to_string(45001 * 1440 + 1080 - c.OffsetA));

    // Reads: the UTC value, as B answers directly, as XML and in the binary stream.
    auto direct = OpenClient(b, remote, false);
    const double through = Attr(client->Send(u"getobject", {{u"id", id}}), "beginn");
    const double straight = Attr(direct->Send(u"getobject", {{u"id", id}}), "beginn");
    EXPECT_NEAR(through, 45001.75 - c.OffsetA / 1440.0, 1e-7);
    EXPECT_NEAR(through, straight, 1e-7);
    auto scan = [](const TClient& l_Client) {
      auto doc = l_Client.Command(u"getobjects", {{u"resulttype", u"BIN"}, {u"type", u"/Termin/"}});
      bool complete = false;
      auto objects = StreamObjects(l_Client.Server().Get(*doc).Body, complete);
      return complete ? objects : std::vector<std::string>{"<incomplete>"};
    };
    EXPECT_EQ(scan(*client), scan(*direct));
  }
}

// A chain that leads back to a server it passed fails at once instead of waiting on itself.
TEST(CloudChainLoop, ChainsBackToThemselvesFailClearly) {
  TServerHarness a(THarnessMode::kBinary), b(THarnessMode::kBinary);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  WriteConnectionFile(a, u"self.nebixcloud", "server=" + Url(a) + "\r\ndatabase=self.nebixcloud\r\n");
  WriteConnectionFile(a, u"there.nebixcloud", "server=" + Url(b) + "\r\ndatabase=back.nebixcloud\r\n");
  WriteConnectionFile(b, u"back.nebixcloud", "server=" + Url(a) + "\r\ndatabase=there.nebixcloud\r\n");
  for (const char16_t* name : {u"self.nebixcloud", u"there.nebixcloud"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto [value, connection] = Open(a, name);
    EXPECT_NE(value, u"0") << StringToUtf8(name);
    EXPECT_TRUE(connection.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << StringToUtf8(name);
  }
  // The server goes on serving.
  const String local = UniqueDbName("after", ".nebixdbx");
  CreateDatabase(a, local);
  EXPECT_EQ(Open(a, local).first, u"0");
}

}  // namespace
