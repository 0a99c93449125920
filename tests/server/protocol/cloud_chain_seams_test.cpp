// Black-box tests of where chained servers meet: server A opens databases of server B through
// ".nebixcloud" connection files. "updateobject" in every mode through A against the same call
// straight on B, for each kind of database B holds; a certificate that B issues on its own site
// and that A then uses (with failover to the certificate's second host); and every command word
// sent through A against the same word sent straight to B, comparing answers and B's stored state.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

// A database on B and a connection file on A naming it.
String ChainTo(TServerHarness& l_A, TServerHarness& l_B, const String& l_Remote) {
  auto create = TServerHarness::Command(u"createdatabase", {{u"filename", l_Remote}});
  EXPECT_EQ(l_B.Post(*create).Value(), u"0") << StringToUtf8(l_Remote);
  const String chain = UniqueDbName("chain", ".nebixcloud");
  WriteConnectionFile(l_A, chain, "server=" + Url(l_B) + "\r\ndatabase=" + StringToUtf8(l_Remote) + "\r\n");
  return chain;
}

// The decoded attributes of an element as "name=value" lines, sorted, without the names given.
std::string Flat(const THarnessReply& l_Reply, pugi::xml_node l_Node, const std::set<std::string>& l_Skip) {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : Attributes(l_Reply, l_Node)) {
    if (!l_Skip.count(name)) pairs.push_back(name + "=" + value);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string text;
  for (const std::string& p : pairs) text += p + ";";
  return text;
}

// A stored object as B answers it directly, fields sorted, "<none>" when B has none.
std::string Stored(const TClient& l_Direct, const String& l_ID) {
  const THarnessReply got = l_Direct.Send(u"getobject", {{u"id", l_ID}});
  const auto objects = Children(got, "OBJECTS", "OBJECT");
  if (got.Value() != u"0" || objects.size() != 1) return "<none>";
  return Flat(got, objects[0], {"objectid", "objectidex"});
}

class ChainSeams : public TChainedServers {};

// Every mode of "updateobject" through A does on B what the same call does straight on B, for each
// kind of database B holds.
TEST_F(ChainSeams, UpdateObjectInEveryModeThroughAChainAsOnBItself) {
  struct Step {
    const char16_t* Mode;
    const char16_t* ID;  // "$1": the id the first create was given
    TAttrs Values;
  };
  const Step steps[] = {
      {u"CREATE", u"", {{u"name", u"Stift"}, {u"nr", u"1"}, {u"preis", u"2.5"}, {u"aktiv", u"ja"}}},
      {u"CREATE", u"art-7", {{u"name", u"Feder"}, {u"nr", u"7"}}},
      {u"EDIT", u"$1", {{u"name", u"Bleistift"}}},
      {u" edit ", u"art-7", {{u"nr", u"8"}, {u"aktiv", u"1"}}},
      {u"EDIT", u"art-7", {{u"preis", u"3.75"}, {u"unbekannt", u"x"}}},
      {u"EDIT", u"fehlt", {{u"name", u"x"}}},
      {u"CREATE", u"art-7", {{u"name", u"doppelt"}}},
      {u"MOVE", u"art-7", {{u"name", u"x"}}},
      {u"CREATE", u"", {}},
  };
  for (const char* extension : {".nebix", ".nebixdbx", ".nebixnas"}) {
    SCOPED_TRACE(extension);
    const String remote = UniqueDbName("upd", extension);
    const String mirror = UniqueDbName("mir", extension);
    auto through = OpenClient(*a_, ChainTo(*a_, *b_, remote), false);
    auto straight = OpenClient(*b_, mirror);
    auto on_b = OpenClient(*b_, remote, false);
    ASSERT_FALSE(through->Connection().empty());
    const std::vector<std::pair<String, int32_t>> fields = {{u"Name", kVarTypeVarchar},
                                                            {u"Nr", kVarTypeInteger},
                                                            {u"Preis", kVarTypeFloat},
                                                            {u"Aktiv", kVarTypeBoolean}};
    ASSERT_EQ(through->AddTable(u"Artikel", fields), u"0");
    ASSERT_EQ(straight->AddTable(u"Artikel", fields), u"0");

    String first_through, first_straight;
    for (const Step& step : steps) {
      const String mode = step.Mode;
      SCOPED_TRACE(StringToUtf8(mode) + " " + StringToUtf8(step.ID));
      const bool first = String(step.ID) == u"$1";
      const THarnessReply t =
          through->Update(mode, u"Artikel", first ? first_through : String(step.ID), step.Values);
      const THarnessReply s =
          straight->Update(mode, u"Artikel", first ? first_straight : String(step.ID), step.Values);
      EXPECT_EQ(StringToUtf8(t.Value()), StringToUtf8(s.Value()));
      const String id_t = t.Result(u"objectid", String());
      const String id_s = s.Result(u"objectid", String());
      EXPECT_EQ(id_t.empty(), id_s.empty());
      if (first_through.empty()) first_through = id_t, first_straight = id_s;
      if (String(step.ID).empty() || first) continue;  // ids the engines chose differ
      EXPECT_EQ(StringToUtf8(id_t), StringToUtf8(id_s));
      EXPECT_EQ(StringToUtf8(t.Result(u"objectidex", String())),
                StringToUtf8(s.Result(u"objectidex", String())));
    }
    // B holds what it holds when the calls are made on it directly.
    EXPECT_EQ(Stored(*on_b, first_through), Stored(*straight, first_straight));
    EXPECT_EQ(Stored(*on_b, u"art-7"), Stored(*straight, u"art-7"));
    EXPECT_NE(Stored(*on_b, u"art-7").find("name=Feder;nr=8;"), std::string::npos);
    EXPECT_EQ(on_b->Send(u"objectcount", {{u"types", u"Artikel"}}).Result(u"objectcount"), u"3");
    if (std::string(extension) == ".nebixdbx") {
      EXPECT_EQ(Sqlite3On(b_->LocalDbFolder() + "/" + StringToUtf8(remote),
                          "SELECT NAME, NR, PREIS, AKTIV FROM ARTIKEL WHERE OBJECTID IN ('art-7', '" +
                              StringToUtf8(first_through) + "') ORDER BY NR"),
                "Bleistift|1|2.5|1\nFeder|8|3.75|1");
    }
  }
}

// Attributes whose values differ between two databases by nature (times, ids, paths, sizes of
// files of their own): their presence is compared, not their value.
const std::set<std::string> kVolatile = {"dbconnection",
                                         "device",
                                         "remoteip",
                                         "datetime",
                                         "uct-datetime",
                                         "size",
                                         "fullpath",
                                         "datetimecreate",
                                         "datetimeupload",
                                         "filedatetime",
                                         "filedatetimecreate",
                                         "filedatetimeupload",
                                         "pathintern",
                                         "objectidlist",
                                         "folderid",
                                         "relpathid",
                                         "id",
                                         "parent",
                                         "name_full"};

// A reply as the comparison sees it: RESULT's attributes, then each further element with its
// children's attributes (children sorted), volatile values masked.
std::string Answer(const THarnessReply& l_Reply, bool l_ValueOnly) {
  if (!l_Reply.Xml) return "<no document, status " + std::to_string(l_Reply.Status) + ">";
  if (l_ValueOnly) return "value=" + StringToUtf8(l_Reply.Value());
  const auto flat = [&](pugi::xml_node l_Node) {
    std::vector<std::string> pairs;
    for (const auto& [name, value] : Attributes(l_Reply, l_Node))
      pairs.push_back(name + "=" + (kVolatile.count(name) ? "?" : value));
    std::sort(pairs.begin(), pairs.end());
    std::string text;
    for (const std::string& p : pairs) text += p + ";";
    return text;
  };
  std::string text;
  for (pugi::xml_node element : l_Reply.Xml->xml.document_element().children()) {
    const std::string name = element.name();
    if (name == "XMLOPTIONS") continue;
    std::vector<std::string> children;
    for (pugi::xml_node child : element.children()) {
      // Below a child (a table's fields) the order counts.
      std::string below;
      for (pugi::xml_node grandchild : child.children())
        below += std::string(grandchild.name()) + "{" + flat(grandchild) + "}";
      children.push_back(std::string(child.name()) + "{" + flat(child) + "}" + below);
    }
    std::sort(children.begin(), children.end());
    text += name + "{" + flat(element) + "}";
    for (const std::string& c : children) text += c;
    text += "\n";
  }
  return text;
}

// What B holds in a database, read straight on B: the tables with their fields, every object of
// each table and the parameter the steps use.
std::string State(const TClient& l_OnB) {
  const THarnessReply structure = l_OnB.Send(u"gettablestructure");
  std::string text = Answer(structure, false);
  TdbeTableDefs defs;
  if (structure.Xml) {
    if (auto tables = structure.Xml->GetNodeDirect(u"TABLES")) defs.FromXml(tables.get());
  }
  for (int32_t i = 0; i < defs.Count(); ++i) {
    const String type = defs.GetTableDef(i)->TypeName;
    if (!type.empty() && type[0] == u'$') continue;
    text +=
        Answer(l_OnB.Send(u"getobjects", {{u"type", u"/" + type + u"/"}, {u"order", u"ObjectID"}}), false);
  }
  text += Answer(l_OnB.Send(u"getvalue", {{u"fieldname", u"Farbe"}, {u"default", u"?"}}), false);
  return text;
}

// One step of the comparison. "$F" in a value stands for the side's folder connection, "$I" for
// the folder id the side was last given, "$N" for a database name of the side's own.
struct TWordStep {
  const char16_t* Word;
  TAttrs Attrs;
  enum { kPlain, kTables, kObject, kUpload, kDownload, kStream } Form = kPlain;
  TAttrs Values;           // OBJECT's attributes (kObject)
  bool ValueOnly = false;  // answers that name what only that server holds
  bool Queued = false;     // inside a transaction: A queues it (see below)
};

TEST_F(ChainSeams, EveryCommandWordThroughAChainAnswersAsOnBItself) {
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("seams_" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  std::ofstream(work / "daten.txt", std::ios::binary) << "Zeile eins\nZeile zwei\n";
  using S = TWordStep;
  const std::vector<TWordStep> steps = {
      {u"ping", {}},
      {u"createdatabase", {{u"filename", u"$N.nebixdbx"}}},
      {u"databaseexists", {{u"filename", u"$N.nebixdbx"}}},
      {u"defragdatabase", {{u"filename", u"$N.nebixdbx"}, {u"type", u"2"}}},
      {u"deletedatabase", {{u"filename", u"$N"}}},
      {u"listdatabases", {}, S::kPlain, {}, true},
      {u"gettablestructure", {}},
      {u"addtabledef", {}, S::kTables},
      {u"tablecreate", {{u"name", u"Leer"}}},
      {u"tablerename", {{u"from", u"Leer"}, {u"to", u"Leer2"}}},
      {u"fieldinsert",
       {{u"table", u"Neu"},
        {u"name", u"Zahl"},
        {u"index", u"1"},
        {u"vartype", u"2"},
        {u"length", u"0"},
        {u"decimal", u"0"},
        {u"flags", u"0"}}},
      {u"tablezip", {{u"name", u"Neu"}}},
      {u"tabledelete", {{u"name", u"Leer2"}}},
      {u"setvalue", {{u"fieldname", u"Farbe"}, {u"value", u"blau"}}},
      {u"getvalue", {{u"fieldname", u"Farbe"}, {u"default", u"?"}}},
      {u"deletevalue", {{u"fieldname", u"Farbe"}}},
      {u"getvalue", {{u"fieldname", u"Farbe"}, {u"default", u"?"}}},
      {u"sqlcommand", {{u"sql", u"UPDATE KUNDEN SET NR=5 WHERE OBJECTID='k2'"}}},
      {u"objectcount", {{u"types", u"Kunden"}, {u"where", u"[Nr]>0"}}},
      {u"addindex",
       {{u"name", u"ix_nr"},
        {u"tablename", u"Kunden"},
        {u"fieldnames", u"Nr"},
        {u"order", u""},
        {u"unique", u"False"}}},
      {u"deleteindex", {{u"name", u"ix_nr"}}},
      {u"getobject", {{u"id", u"k1"}}},
      {u"getobject", {{u"type", u"Kunden"}, {u"where", u"[Name]=\"Schulze\""}}},
      {u"getobjects", {{u"type", u"/Kunden/"}, {u"order", u"Nr"}}},
      {u"getobjects", {{u"resulttype", u"BIN"}, {u"type", u"/Kunden/"}, {u"order", u"Nr"}}, S::kStream},
      {u"objectexists", {{u"id", u"k1"}}},
      {u"objectexists", {{u"id", u"fehlt"}}},
      {u"getobjecttype", {{u"id", u"k1"}}},
      {u"getrelationfield",
       {{u"type", u"Kunden"}, {u"field", u"Name"}, {u"filter", u"[Nr]=1"}, {u"default", u"?"}}},
      {u"updateobject",
       {{u"mode", u"EDIT"}, {u"objecttype", u"Kunden"}, {u"objectid", u"k1"}},
       S::kObject,
       {{u"name", u"Meyer"}}},
      {u"updateobject",
       {{u"mode", u"CREATE"}, {u"objecttype", u"Kunden"}, {u"objectid", u"k3"}},
       S::kObject,
       {{u"name", u"Neu"}, {u"nr", u"3"}}},
      {u"begintransaction", {}},
      {u"updateobject",
       {{u"mode", u"CREATE"}, {u"objecttype", u"Kunden"}, {u"objectid", u"k4"}},
       S::kObject,
       {{u"name", u"Vier"}, {u"nr", u"4"}},
       false,
       true},
      {u"deleteobject", {{u"id", u"k3"}}, S::kPlain, {}, false, true},
      {u"endtransaction", {}},
      {u"deleteobject", {{u"id", u"k1"}}},
      {u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"[Nr]=5"}}},
      {u"folder.connect", {{u"access", u"0"}}, S::kPlain, {}, true},
      {u"folder.currentfolder", {{u"folderconnection", u"$F"}, {u"addpath", u""}}},
      {u"folder.create", {{u"folderconnection", u"$F"}, {u"path", u"Berichte"}}},
      {u"folder.exists", {{u"folderconnection", u"$F"}, {u"path", u"Berichte"}}},
      {u"folder.getid", {{u"folderconnection", u"$F"}, {u"path", u"Berichte"}}},
      {u"folder.getrelpathfromid", {{u"folderconnection", u"$F"}, {u"folderid", u"$I"}}},
      {u"folder.open", {{u"folderconnection", u"$F"}, {u"path", u"Berichte"}, {u"cancreate", u"False"}}},
      {u"folder.addfile",
       {{u"folderconnection", u"$F"},
        {u"newfilename", u"daten.txt"},
        {u"overwrite", u"11"},
        {u"filedatetime-utc", u"45000.5"}},
       S::kUpload},
      {u"folder.getfileinfos", {{u"folderconnection", u"$F"}, {u"path", u"Berichte"}}},
      {u"folder.getfileinfoin", {{u"folderconnection", u"$F"}, {u"filename", u"daten.txt"}}},
      {u"folder.getfile", {{u"folderconnection", u"$F"}, {u"filename", u"daten.txt"}}, S::kDownload},
      {u"folder.getsubfolders", {{u"folderconnection", u"$F"}, {u"path", u""}}},
      {u"folder.hassubfolders", {{u"folderconnection", u"$F"}, {u"path", u""}}},
      {u"folder.deletefile", {{u"folderconnection", u"$F"}, {u"filename", u"daten.txt"}}},
      {u"folder.open", {{u"folderconnection", u"$F"}, {u"path", u""}, {u"cancreate", u"False"}}},
      {u"folder.rename", {{u"folderconnection", u"$F"}, {u"oldname", u"Berichte"}, {u"newname", u"Archiv"}}},
      {u"folder.deletefolder", {{u"folderconnection", u"$F"}, {u"path", u"Archiv"}}},
      {u"folder.disconnect", {{u"folderconnection", u"$F"}}},
      {u"gibtesnicht", {}},
      {u"closedatabase", {}},
  };

  for (const char* extension : {".nebixdbx", ".nebix"}) {
    SCOPED_TRACE(extension);
    // Side 0 works through A on one database of B, side 1 straight on another of B's.
    const String remote = UniqueDbName("word", extension);
    const String mirror = UniqueDbName("word", extension);
    std::unique_ptr<TClient> sides[2] = {OpenClient(*a_, ChainTo(*a_, *b_, remote), false),
                                         OpenClient(*b_, mirror)};
    std::unique_ptr<TClient> on_b[2] = {OpenClient(*b_, remote, false), OpenClient(*b_, mirror, false)};
    TServerHarness* servers[2] = {a_, b_};
    String folder[2], folder_id[2];
    for (auto& side : sides) {
      ASSERT_EQ(side->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}), u"0");
      ASSERT_EQ(side->Create(u"Kunden", {{u"name", u"Meier"}, {u"nr", u"1"}}, u"k1"), u"k1");
      ASSERT_EQ(side->Create(u"Kunden", {{u"name", u"Schulze"}, {u"nr", u"2"}}, u"k2"), u"k2");
    }
    int n = 0;
    for (const TWordStep& step : steps) {
      ++n;
      SCOPED_TRACE(std::to_string(n) + " " + StringToUtf8(step.Word));
      std::string answers[2];
      for (int side = 0; side < 2; ++side) {
        TAttrs attrs;
        for (auto [name, value] : step.Attrs) {
          value = StrReplaceAll(value, u"$F", folder[side], true);
          value = StrReplaceAll(value, u"$I", folder_id[side], true);
          value = StrReplaceAll(value, u"$N", u"w" + IntToStrSafe(getpid()) + u"_" + IntToStrSafe(n), true);
          attrs.emplace_back(name, value);
        }
        const TClient& client = *sides[side];
        TServerHarness& server = *servers[side];
        auto doc = client.Command(step.Word, attrs);
        THarnessReply reply;
        if (step.Form == S::kTables) {
          doc = client.Command(step.Word, attrs);
          std::unique_ptr<TXmlNode> tables;
          doc->AddNode(u"TABLES", tables);
          TdbeTableDef def;
          def.TypeName = def.Name = u"Neu";
          def.AddField(u"Wert", 0, kVarTypeVarchar, 40, 0);
          def.ToXml(*tables);
        } else if (step.Form == S::kObject) {
          std::unique_ptr<TXmlNode> object;
          doc->AddNode(u"OBJECT", object);
          for (const auto& [name, value] : step.Values) object->SetText(name, value);
        }
        const String url = Utf8ToString(Url(server)) + u"/nebix.function";
        if (step.Form == S::kUpload) {
          std::unique_ptr<TXML> back;
          answers[side] =
              TransmitDirectFileUpload(doc->AsText(false, true), url,
                                       Utf8ToString((work / "daten.txt").string()), nullptr, back) &&
                      back
                  ? "value=" + StringToUtf8(back->GetNodeText(u"RESULT", u"value", String()))
                  : "<upload failed>";
        } else if (step.Form == S::kDownload) {
          answers[side] = hclDownloadFileFromUrlAsBytes(
              url + u"?$xml=" + EncodeUrlParam(doc->AsText(false, true), false), nullptr);
        } else if (step.Form == S::kStream) {
          bool complete = false;
          const THarnessReply streamed = server.Get(*doc);
          TBinStreamReader reader(streamed.Body);
          TBinObject object;
          while (reader.Next(object)) {
            answers[side] += StringToUtf8(object.TypeName);
            for (const auto& [name, value] : object.Fields)
              answers[side] += "|" + StringToUtf8(UpperCase(name)) + "=" + StringToUtf8(value);
            answers[side] += "\n";
          }
          complete = reader.AtEnd();
          answers[side] += complete ? "<end>" : "<cut>";
        } else {
          reply = server.Post(*doc);
          answers[side] = Answer(reply, step.ValueOnly);
          if (String(step.Word) == u"folder.connect") {
            // The number names a folder connection of the server asked: any number will do.
            folder[side] = reply.Value();
            if (StrToIntDefault(folder[side], -1) >= 0) answers[side] = "a folder connection";
          }
          if (reply.Result(u"folderid", String()) != String())
            folder_id[side] = reply.Result(u"folderid", String());
        }
      }
      // A write inside a transaction is queued by A and answers as the cloud engine's queued
      // writes do; B's state is compared once the batch has run.
      if (step.Queued) continue;
      EXPECT_EQ(answers[0], answers[1]);
      EXPECT_EQ(State(*on_b[0]), State(*on_b[1]));
    }
  }
  std::filesystem::remove_all(work);
}

// The administration site of a server, as a browser uses it: login, the page's token, functions.
class TSite {
 public:
  explicit TSite(const TServerHarness& l_Server) : client_("127.0.0.1", l_Server.Port()) {
    client_.set_read_timeout(30, 0);
  }
  bool Login(const std::string& l_Password) {
    auto reply = client_.Post("/serverlogin.function", Headers(), "whpassword=" + Encode(l_Password),
                              "application/x-www-form-urlencoded");
    if (!reply || reply->body.find("[SUCCESSFUL]") == std::string::npos) return false;
    const std::string set = reply->get_header_value("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    std::smatch m;
    const std::string page = Get("/");
    if (!std::regex_search(page, m, std::regex("<meta name=\"csrf-token\" content=\"([0-9a-f]+)\">")))
      return false;
    token_ = m[1];
    return true;
  }
  std::string Call(const std::string& l_Function,
                   const std::vector<std::pair<std::string, std::string>>& l_Pairs) {
    std::string body;
    for (const auto& [k, v] : l_Pairs) body += (body.empty() ? "" : "&") + k + "=" + Encode(v);
    auto reply = client_.Post(("/" + l_Function + ".function").c_str(), Headers(), body,
                              "application/x-www-form-urlencoded");
    return reply ? reply->body : "no reply";
  }
  std::string Get(const std::string& l_Target) {
    auto reply = client_.Get(l_Target.c_str(), Headers());
    return reply && reply->status == 200 ? reply->body : std::string();
  }

 private:
  // The site encodes values twice; the server decodes them once more on reading.
  static std::string Encode(const std::string& l_Value) {
    return TServerHarness::PercentEncode(TServerHarness::PercentEncode(l_Value));
  }
  httplib::Headers Headers() const {
    httplib::Headers h;
    if (!cookie_.empty()) h.emplace("Cookie", cookie_);
    if (!token_.empty()) h.emplace("X-CSRF-Token", token_);
    return h;
  }
  httplib::Client client_;
  std::string cookie_, token_;
};

// B issues a certificate on its own site naming itself as intranet host and a second server with
// the same database as internet host; downloaded and placed beside A's connection file, it opens
// the chained database on A, and with B stopped A goes on on the internet host.
TEST(ChainCertificate, IssuedOnBsSiteOpensOnAAndFailsOver) {
  TServerHarness b(THarnessMode::kBinary), other(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(a.Start());
  const String remote = UniqueDbName("cert", ".nebixdbx");
  for (TServerHarness* server : {&b, &other}) {
    auto direct = OpenClient(*server, remote);
    ASSERT_EQ(direct->AddTable(u"Log", {{u"Text", kVarTypeVarchar}}), u"0");
  }

  TSite site(b);
  ASSERT_TRUE(site.Login("nebix"));
  ASSERT_NE(
      site.Call("changesetup", {{"whintranet", Url(b)}, {"whinternet", Url(other)}}).find("[SUCCESSFUL]"),
      std::string::npos);
  ASSERT_NE(site.Call("createcertificate", {{"whcaption", "Filiale"}}).find("[SUCCESSFUL]"),
            std::string::npos);
  std::smatch m;
  const std::string page = site.Call("loadcontent", {{"whcontent", "certificates"}});
  ASSERT_TRUE(std::regex_search(page, m, std::regex("data-edit-certificate=\"([^\"]+)\""))) << page;
  const std::string certificate = site.Get("/downloadcertificate.function?whid=" + std::string(m[1]));
  ASSERT_FALSE(certificate.empty());
  std::ofstream(a.LocalDbFolder() + "/Filiale.certificate", std::ios::binary) << certificate;
  WriteConnectionFile(a, u"filiale.nebixcloud", "database=" + StringToUtf8(remote) + "\r\n");

  auto client = OpenClient(a, u"filiale.nebixcloud|Filiale.certificate", false);
  ASSERT_FALSE(client->Connection().empty());
  ASSERT_FALSE(client->Create(u"Log", {{u"text", u"intranet"}}).empty());
  EXPECT_EQ(Sqlite3On(b.LocalDbFolder() + "/" + StringToUtf8(remote), "SELECT TEXT FROM LOG"), "intranet");

  const std::string other_file = other.LocalDbFolder() + "/" + StringToUtf8(remote);
  b.Kill();
  ASSERT_FALSE(client->Create(u"Log", {{u"text", u"internet"}}).empty());
  EXPECT_EQ(Sqlite3On(other_file, "SELECT TEXT FROM LOG"), "internet");
}

// A chained peer's reply is held only up to the configured bound: a larger one fails the command,
// and so does a binary object stream whose objects take more in all, while a scan whose count keeps
// it within the bound passes.
TEST(ChainReplyBound, LargerRepliesAndStreamsFail) {
  // A peer that answers every command with a well-formed reply carrying 4 MB of padding.
  httplib::Server peer;
  const std::string padding(4 * 1024 * 1024, 'x');
  peer.Post("/nebix.function", [&](const httplib::Request&, httplib::Response& l_Response) {
    l_Response.set_content(
        "<ROOT><RESULT value=\"0\" dbconnection=\"c-1\"/><PAD>" + padding + "</PAD></ROOT>", "text/xml");
  });
  const int peer_port = peer.bind_to_any_port("127.0.0.1");
  ASSERT_GT(peer_port, 0);
  std::thread serving([&] { peer.listen_after_bind(); });

  TServerHarness b(THarnessMode::kBinary), a(THarnessMode::kBinary);
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(a.Terminate());
  {
    std::ofstream conf(a.RootFolder() + "/config/registry.conf", std::ios::binary);
    conf << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server]\nMaxChainReplyBytes=1048576\n";
  }
  ASSERT_TRUE(a.Restart());

  WriteConnectionFile(a, u"big.nebixcloud",
                      "server=http://127.0.0.1:" + std::to_string(peer_port) + "\r\ndatabase=x.nebixdbx\r\n");
  auto open =
      TServerHarness::Command(u"opendatabase", {{u"username", u"tester"}, {u"database", u"big.nebixcloud"}});
  EXPECT_NE(a.Post(*open).Value(), u"0");

  // About 2.4 MB of objects in one stream.
  const String remote = UniqueDbName("large", ".nebixdbx");
  auto client = OpenClient(a, ChainTo(a, b, remote), false);
  ASSERT_EQ(client->AddTable(u"Zeile", {{u"Text", kVarTypeVarchar}}), u"0");
  client->Send(u"begintransaction");
  const String text(400, u'z');
  for (int i = 0; i < 3000; ++i) client->Create(u"Zeile", {{u"text", text}});
  client->Send(u"endtransaction");
  auto scan = client->Command(u"getobjects", {{u"resulttype", u"BIN"}, {u"type", u"/Zeile/"}});
  ExpectFailed(a.Get(*scan), u"getobjects");
  auto counted =
      client->Command(u"getobjects", {{u"resulttype", u"BIN"}, {u"type", u"/Zeile/"}, {u"maxcount", u"500"}});
  const THarnessReply streamed = a.Get(*counted);
  TBinStreamReader reader(streamed.Body);
  TBinObject object;
  size_t count = 0;
  while (reader.Next(object)) ++count;
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(count, 500u);
  peer.stop();
  serving.join();
}

}  // namespace
