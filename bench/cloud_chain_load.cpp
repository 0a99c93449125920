// The chained-server benchmark client of bench/cloud-chain.sh: the same work sent to server B
// directly and to server A on a ".nebixcloud" database that lives on B. Writes are "updateobject"
// one request each; reads are "getobjects" answered with the BIN object stream, and "getobject"
// one object per request. Prints objects per second for each and the ratio chain/direct.
//
// Usage: cloud_chain_load PORT_A A_DATABASE_FOLDER PORT_B [OBJECTS=2000] [SCANS=20]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"
#include "model/lib_nebixpublic.h"
#include "model/wire_form.h"

using namespace nebix;
using Clock = std::chrono::steady_clock;

namespace {

// Kept for the whole run: a keep-alive client and the dbconnection value that opendatabase
// returned, which every later command carries.
struct Server {
  std::unique_ptr<httplib::Client> Client;
  String Connection;
};

// Attributes are set in the order given; dbconnection is left out when empty, as for opendatabase
// and createdatabase, which run before any connection exists.
std::unique_ptr<TXML> Command(const String& l_Word, const std::vector<std::pair<String, String>>& l_Attrs,
                              const String& l_Connection) {
  auto doc = NewRequestDocument();
  doc->AddNode(u"COMMAND");
  doc->ActiveNode->SetText(u"command", l_Word);
  for (const auto& [n, v] : l_Attrs) doc->ActiveNode->SetText(n, v);
  if (!l_Connection.empty()) doc->ActiveNode->SetText(u"dbconnection", l_Connection);
  return doc;
}

// Only '#' is escaped, e.g. "a#b" becomes "a%23b"; in the GET of Scans an unescaped '#' would end
// the query and start a URL fragment.
std::string Encode(const std::string& l_Text) {
  std::string out;
  for (char c : l_Text) {
    if (c == '#') {
      out += "%23";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::unique_ptr<TXML> Post(httplib::Client& l_Client, TXML& l_Doc) {
  const std::string body = "$xml=" + Encode(StringToUtf8(l_Doc.AsText(false, true)));
  auto result = l_Client.Post("/nebix.function", body, "application/x-www-form-urlencoded");
  if (!result || result->status != 200) return nullptr;
  return TXML::Create(Utf8ToString(result->body), 0);
}

String Value(const TXML* l_Reply, const String& l_Name) {
  if (l_Reply == nullptr) return u"<none>";
  auto node = l_Reply->GetNodeDirect(u"RESULT");
  return node ? node->GetText(l_Name, String()) : u"<none>";
}

// A failed open ends the benchmark with status 1; the 600-second read timeout lets long scans
// through a chain finish.
Server Connect(int l_Port, const String& l_Database) {
  Server server;
  server.Client = std::make_unique<httplib::Client>("127.0.0.1", l_Port);
  server.Client->set_keep_alive(true);
  server.Client->set_tcp_nodelay(true);
  server.Client->set_read_timeout(600, 0);
  auto open = Command(u"opendatabase", {{u"username", u"bench"}, {u"database", l_Database}}, String());
  auto reply = Post(*server.Client, *open);
  if (Value(reply.get(), u"value") != u"0") {
    std::fprintf(stderr, "opendatabase %s failed\n", StringToUtf8(l_Database).c_str());
    std::exit(1);
  }
  server.Connection = Value(reply.get(), u"dbconnection");
  return server;
}

double Seconds(Clock::time_point l_From) {
  return std::chrono::duration<double>(Clock::now() - l_From).count();
}

// Only creates answered with value 0 count, both in the returned ids and in the rate: 2000
// acknowledged creates in 4 seconds give 500 per second.
std::vector<String> Writes(Server& l_Server, const String& l_Table, int l_Count, double& l_Rate) {
  std::vector<String> ids;
  const auto started = Clock::now();
  for (int i = 0; i < l_Count; ++i) {
    auto doc =
        Command(u"updateobject", {{u"mode", u"create"}, {u"objecttype", l_Table}}, l_Server.Connection);
    doc->AddNode(u"OBJECT");
    doc->ActiveNode->SetText(u"name", u"Name " + IntToStrSafe(i));
    doc->ActiveNode->SetText(u"nr", IntToStrSafe(i));
    doc->ActiveNode->SetText(u"preis", u"12.5");
    auto reply = Post(*l_Server.Client, *doc);
    if (Value(reply.get(), u"value") == u"0") ids.push_back(Value(reply.get(), u"objectid"));
  }
  l_Rate = ids.size() / Seconds(started);
  return ids;
}

// A request without a reply is skipped but its time still counts; a short scan is reported and its
// objects are still added, so the rate is objects actually read per elapsed second.
double Scans(Server& l_Server, const String& l_Table, int l_Scans, size_t l_Expected) {
  size_t objects = 0;
  const auto started = Clock::now();
  for (int s = 0; s < l_Scans; ++s) {
    auto doc = Command(u"getobjects", {{u"resulttype", u"BIN"}, {u"type", u"/" + l_Table + u"/"}},
                       l_Server.Connection);
    auto result =
        l_Server.Client->Get("/nebix.function?$xml=" + Encode(StringToUtf8(doc->AsText(false, true))));
    if (!result) continue;
    TBinStreamReader reader(result->body);
    TBinObject object;
    size_t n = 0;
    while (reader.Next(object)) ++n;
    if (n != l_Expected) std::fprintf(stderr, "scan read %zu of %zu objects\n", n, l_Expected);
    objects += n;
  }
  return objects / Seconds(started);
}

// Every request is timed, but only replies with value 0 count towards the rate.
double Gets(Server& l_Server, const std::vector<String>& l_IDs) {
  size_t found = 0;
  const auto started = Clock::now();
  for (const String& id : l_IDs) {
    auto doc = Command(u"getobject", {{u"id", id}}, l_Server.Connection);
    auto reply = Post(*l_Server.Client, *doc);
    if (Value(reply.get(), u"value") == u"0") ++found;
  }
  return found / Seconds(started);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT_A A_DATABASE_FOLDER PORT_B [OBJECTS] [SCANS]\n", argv[0]);
    return 2;
  }
  // atoi gives 0 for text that is not a number, so a wrong argument shows up only as a failed
  // connection.
  const int port_a = std::atoi(argv[1]);
  const std::string folder_a = argv[2];
  const int port_b = std::atoi(argv[3]);
  const int objects = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int scans = argc > 5 ? std::atoi(argv[5]) : 20;

  const String remote = u"chainbench.nebixdbx";
  {
    // The database's creation reply is not checked, so a second run continues with the database of
    // the first.
    httplib::Client b("127.0.0.1", port_b);
    auto create = Command(u"createdatabase", {{u"filename", remote}}, String());
    Post(b, *create);
  }
  {
    // The file in A's database folder names B's address and the remote database; CryptText's
    // output is what A opens as the .nebixcloud database.
    std::ofstream out(folder_a + "/chainbench.nebixcloud", std::ios::binary);
    out << StringToUtf8(
        CryptText(u"server=http://127.0.0.1:" + IntToStrSafe(port_b) + u"\r\ndatabase=" + remote + u"\r\n"));
  }
  Server direct = Connect(port_b, remote);
  Server chain = Connect(port_a, u"chainbench.nebixcloud");
  // Both tables are added through A, so the chain also carries the table definitions to B.
  for (const char16_t* table : {u"Direkt", u"Kette"}) {
    auto doc = Command(u"addtabledef", {}, chain.Connection);
    std::unique_ptr<TXmlNode> tables;
    doc->AddNode(u"TABLES", tables);
    TdbeTableDef def;
    def.TypeName = def.Name = table;
    // Each table gets the three fields that Writes fills: name, nr and preis.
    def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
    def.AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
    def.AddField(u"Preis", 0, kVarTypeFloat, 0, 0);
    def.ToXml(*tables);
    Post(*chain.Client, *doc);
  }
  // The direct connection opened before the tables were added: open it again to see them.
  direct = Connect(port_b, remote);

  double write_direct = 0, write_chain = 0;
  // The writes go to separate tables, so the chain's creates do not mix with the direct ones.
  const auto ids_direct = Writes(direct, u"Direkt", objects, write_direct);
  const auto ids_chain = Writes(chain, u"Kette", objects, write_chain);
  // Both reads use the chain's table and ids, so direct and chained reads see the same objects.
  const double scan_direct = Scans(direct, u"Kette", scans, ids_chain.size());
  const double scan_chain = Scans(chain, u"Kette", scans, ids_chain.size());
  const double get_direct = Gets(direct, ids_chain);
  const double get_chain = Gets(chain, ids_chain);

  std::printf("objects per phase: %d, scans: %d\n", objects, scans);
  std::printf("%-28s %12s %12s %8s\n", "", "direct (B)", "chain (A->B)", "ratio");
  // The ratio is chain over direct and 0 when the direct rate is 0, which avoids a division by
  // zero.
  std::printf("%-28s %12.0f %12.0f %8.2f\n", "write updateobject /s", write_direct, write_chain,
              write_direct > 0 ? write_chain / write_direct : 0);
  std::printf("%-28s %12.0f %12.0f %8.2f\n", "read getobjects BIN obj/s", scan_direct, scan_chain,
              scan_direct > 0 ? scan_chain / scan_direct : 0);
  std::printf("%-28s %12.0f %12.0f %8.2f\n", "read getobject /s", get_direct, get_chain,
              get_direct > 0 ? get_chain / get_direct : 0);
  // Status 0 only when every create of both write phases was acknowledged.
  return ids_direct.size() == static_cast<size_t>(objects) && ids_chain.size() == static_cast<size_t>(objects)
             ? 0
             : 1;
}
