// Helpers of the protocol tests of the schema, object and update commands: a client connection on a
// fresh database of the server under test, command documents that carry it, tables added with
// "addtabledef", objects made with "updateobject", the expected bytes of a BIN object stream, and
// the statements' time bound. Depends on tests/server/server_harness.h, model/ (table definitions)
// and platform/ (settings store).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/lib_http.h"
#include "foundation/lib_string_codec.h"
#include "front/lib_nebix.h"
#include "model/lib_certificate.h"
#include "model/lib_nebixpublic.h"
#include "platform/settings_store.h"
#include "server/server_harness.h"

namespace nebix::testing {

using TAttrs = std::vector<std::pair<String, String>>;

// One client connection to one database of the server.
class TClient {
 public:
  TClient(TServerHarness& l_Server, String l_Connection)
      : server_(l_Server), connection_(std::move(l_Connection)) {}

  const String& Connection() const { return connection_; }
  TServerHarness& Server() const { return server_; }

  // The command document with "dbconnection" and the attributes.
  std::unique_ptr<TXML> Command(const String& l_Word, const TAttrs& l_Attributes = {}) const {
    auto doc = TServerHarness::Command(l_Word, l_Attributes);
    doc->GetNode(u"COMMAND");
    doc->ActiveNode->SetText(u"dbconnection", connection_);
    return doc;
  }
  THarnessReply Send(const String& l_Word, const TAttrs& l_Attributes = {}) const {
    auto doc = Command(l_Word, l_Attributes);
    return server_.Post(*doc);
  }

  // Adds a table with "addtabledef"; the reply's value.
  String AddTable(const String& l_Name, const std::vector<std::pair<String, int32_t>>& l_Fields) const {
    auto doc = Command(u"addtabledef");
    std::unique_ptr<TXmlNode> tables;
    doc->AddNode(u"TABLES", tables);
    TdbeTableDef def;
    def.TypeName = l_Name;
    def.Name = l_Name;
    for (const auto& [field, type] : l_Fields) def.AddField(field, 0, type, 0, 0);
    def.ToXml(*tables);
    return server_.Post(*doc).Value();
  }

  // "updateobject" with an OBJECT element of the given attributes.
  std::unique_ptr<TXML> UpdateDocument(const String& l_Mode, const String& l_Type, const String& l_ID,
                                       const TAttrs& l_Values) const {
    auto doc = Command(u"updateobject", {{u"mode", l_Mode}, {u"objecttype", l_Type}, {u"objectid", l_ID}});
    std::unique_ptr<TXmlNode> object;
    doc->AddNode(u"OBJECT", object);
    for (const auto& [name, value] : l_Values) object->SetText(name, value);
    return doc;
  }
  THarnessReply Update(const String& l_Mode, const String& l_Type, const String& l_ID,
                       const TAttrs& l_Values) const {
    auto doc = UpdateDocument(l_Mode, l_Type, l_ID, l_Values);
    return server_.Post(*doc);
  }
  // A new object; its id ("" when the reply has none).
  String Create(const String& l_Type, const TAttrs& l_Values, const String& l_ID = String()) const {
    const THarnessReply reply = Update(u"CREATE", l_Type, l_ID, l_Values);
    return reply.Value() == u"0" ? reply.Result(u"objectid", String()) : String();
  }

 private:
  TServerHarness& server_;
  String connection_;
};

// Creates a database of that file name in the localdb folder and opens a connection on it.
inline std::unique_ptr<TClient> OpenClient(TServerHarness& l_Server, const String& l_Database,
                                           bool l_Create = true) {
  if (l_Create) {
    auto create = TServerHarness::Command(u"createdatabase", {{u"filename", l_Database}});
    const THarnessReply created = l_Server.Post(*create);
    EXPECT_EQ(created.Value(), u"0") << "createdatabase " << StringToUtf8(l_Database);
  }
  auto open = TServerHarness::Command(u"opendatabase", {{u"username", u"tester"}, {u"database", l_Database}});
  const THarnessReply opened = l_Server.Post(*open);
  EXPECT_EQ(opened.Value(), u"0") << "opendatabase " << StringToUtf8(l_Database);
  return std::make_unique<TClient>(l_Server, opened.Result(u"dbconnection", String()));
}

// A database name no other test of the run uses.
inline String UniqueDbName(const std::string& l_Stem, const std::string& l_Extension = ".nebix") {
  static std::atomic<int> counter{0};
  return Utf8ToString(l_Stem + std::to_string(getpid()) + "_" + std::to_string(++counter) + l_Extension);
}

// Stores an object straight through the front database of the client's connection, past the
// protocol (in-process servers only): for values the protocol cannot carry or a form post would
// not take. The object's id, "" when it was not stored.
inline String StoreDirect(TServerHarness& l_Server, const TClient& l_Client, const String& l_Type,
                          const TAttrs& l_Values) {
  TNebixServer* cloud = l_Server.CloudServer();
  if (cloud == nullptr) return String();
  int32_t db_handle = -1;
  std::shared_ptr<TDatabase> database;
  if (!cloud->coreGetDbe(cloud->Connections->GetConnectionHandle(l_Client.Connection()), db_handle,
                         database)) {
    return String();
  }
  std::unique_lock<TDatabaseLock> lock(database->Lock);
  std::unique_ptr<front::TdbeObject> object = database->dbe->CreateObject(l_Type);
  if (!object) return String();
  for (const auto& [field, value] : l_Values) object->SetText(field, value);
  return object->Update();
}

// The elements of a kind directly below the document element of a reply.
inline std::vector<pugi::xml_node> Children(const THarnessReply& l_Reply, const char* l_Element,
                                            const char* l_Child) {
  std::vector<pugi::xml_node> nodes;
  if (!l_Reply.Xml) return nodes;
  pugi::xml_node parent = l_Reply.Xml->xml.document_element().child(l_Element);
  for (pugi::xml_node n = parent.child(l_Child); n; n = n.next_sibling(l_Child)) nodes.push_back(n);
  return nodes;
}

// The decoded attributes of a reply element, in their order: (name, value).
inline std::vector<std::pair<std::string, std::string>> Attributes(const THarnessReply& l_Reply,
                                                                   pugi::xml_node l_Node) {
  std::vector<std::pair<std::string, std::string>> out;
  TXmlNode handle(l_Node, true, l_Reply.Xml->IsBase64);
  for (pugi::xml_attribute a = l_Node.first_attribute(); a; a = a.next_attribute()) {
    out.emplace_back(a.name(), StringToUtf8(handle.GetText(Utf8ToString(a.name()), String())));
  }
  return out;
}

// The table definitions as "gettablestructure" answers them: one line per table, its attributes
// and those of its fields.
inline std::string TableStructure(const TClient& l_Client) {
  const THarnessReply reply = l_Client.Send(u"gettablestructure");
  std::string text;
  for (pugi::xml_node n : Children(reply, "TABLES", "TABLE")) {
    for (const auto& [name, value] : Attributes(reply, n)) text += name + "=" + value + ";";
    for (pugi::xml_node f = n.child("FIELD"); f; f = f.next_sibling("FIELD")) {
      for (const auto& [name, value] : Attributes(reply, f)) text += name + "=" + value + ",";
    }
    text += "\n";
  }
  return text;
}

// The reply of a command that failed: "value" 4, with no count and no objects.
inline void ExpectFailed(const THarnessReply& l_Reply, const String& l_Word) {
  EXPECT_EQ(l_Reply.Status, 200) << StringToUtf8(l_Word);
  EXPECT_EQ(l_Reply.Value(), u"4") << StringToUtf8(l_Word);
  EXPECT_EQ(l_Reply.Result(u"objectcount"), u"<absent>") << StringToUtf8(l_Word);
  EXPECT_TRUE(Children(l_Reply, "OBJECTS", "OBJECT").empty()) << StringToUtf8(l_Word);
}

// Sets one value of the server's settings key in its settings file; nullptr removes it.
inline void SetServerSetting(const TServerHarness& l_Server, const char* l_Name, const char* l_Value) {
  platform::SettingsStore store(l_Server.RootFolder() + "/config/registry.conf");
  const char* key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server";
  if (l_Value != nullptr) {
    ASSERT_TRUE(store.SetValue(key, l_Name, l_Value));
  } else {
    ASSERT_TRUE(store.DeleteValue(key, l_Name));
  }
}

// Sets how long one statement of a database opened from now on may run ("MaxQuerySeconds" in the
// server's settings file); nullptr removes the setting.
inline void SetQuerySeconds(const TServerHarness& l_Server, const char* l_Seconds) {
  SetServerSetting(l_Server, "MaxQuerySeconds", l_Seconds);
}

// Two programs shared by a test suite: B holds the databases, A reaches them through connection
// files that name B.
class TChainedServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    b_ = new TServerHarness(THarnessMode::kBinary);
    a_ = new TServerHarness(THarnessMode::kBinary);
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(a_->Start());
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }
  static inline TServerHarness* a_ = nullptr;
  static inline TServerHarness* b_ = nullptr;
};

// The base URL of a server under test.
inline std::string Url(const TServerHarness& l_Server) {
  return "http://127.0.0.1:" + std::to_string(l_Server.Port());
}

// Writes a connection file (scrambled "name=value" lines) into the server's database folder.
inline void WriteConnectionFile(const TServerHarness& l_Server, const String& l_Name,
                                const std::string& l_Lines) {
  std::ofstream out(l_Server.LocalDbFolder() + "/" + StringToUtf8(l_Name), std::ios::binary);
  out << StringToUtf8(CryptText(Utf8ToString(l_Lines)));
}

// Posts a line to the server's operator log after everything posted before and waits until it is
// written (the log is written in order by a thread of its own): an opening of a web database whose
// script cannot be reached.
inline void LogBarrier(TServerHarness& l_Server, const std::string& l_Tag) {
  std::ofstream(l_Server.LocalDbFolder() + "/" + l_Tag + ".nebixphp")
      << "Database=x\r\nUserName=x\r\nPassword=x\r\nHost=127.0.0.1\r\nPort=1\r\nService=nebix.php\r\n";
  auto open = TServerHarness::Command(
      u"opendatabase", {{u"username", u"t"}, {u"database", Utf8ToString(l_Tag + ".nebixphp")}});
  l_Server.Post(*open);
  ASSERT_TRUE(l_Server.WaitForLog("Web-Datenbank " + l_Tag + ".nebixphp"));
}

// Writes a certificate naming two hosts beside the server's connection files, as a server issues it.
inline void WriteCertificate(const TServerHarness& l_Server, const std::string& l_Name, const String& l_ID,
                             const std::string& l_Intranet, const std::string& l_Internet) {
  TCertificate certificate;
  certificate.ID = l_ID;
  certificate.Version = 1;
  certificate.Intranet = Utf8ToString(l_Intranet);
  certificate.Internet = Utf8ToString(l_Internet);
  std::ofstream(l_Server.LocalDbFolder() + "/" + l_Name, std::ios::binary)
      << StringToUtf8(CertificateFileText(certificate));
}

// The whole content of a file ("" when it cannot be read).
inline std::string ReadFileBytes(const std::string& l_Path) {
  std::ifstream in(l_Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stores the bytes under l_Name in the store of the client's folder connection with "folder.addfile"
// (overwriting, with the further attributes l_More); the reply's value, "(no reply)" when none came.
inline String StoreUpload(const TClient& l_Client, const String& l_Folder, const String& l_Name,
                          const std::string& l_Bytes, TAttrs l_More = {}) {
  const std::string local = ::testing::TempDir() + "store_upload_" + std::to_string(getpid());
  std::ofstream(local, std::ios::binary) << l_Bytes;
  l_More.insert(l_More.begin(),
                {{u"folderconnection", l_Folder}, {u"newfilename", l_Name}, {u"overwrite", u"11"}});
  auto doc = l_Client.Command(u"folder.addfile", l_More);
  std::unique_ptr<TXML> reply;
  const bool sent = TransmitDirectFileUpload(doc->AsText(false, true),
                                             Utf8ToString(Url(l_Client.Server()) + "/nebix.function"),
                                             Utf8ToString(local), nullptr, reply);
  std::remove(local.c_str());
  return sent && reply && reply->GetNode(u"RESULT") ? reply->ActiveNode->GetText(u"value", String())
                                                    : String(u"(no reply)");
}
// As StoreUpload; true when the server acknowledged it.
inline bool UploadToStore(const TClient& l_Client, const String& l_Folder, const String& l_Name,
                          const std::string& l_Bytes) {
  return StoreUpload(l_Client, l_Folder, l_Name, l_Bytes) == u"0";
}

// One query of the sqlite3 command-line tool on a database file: its output, lines joined by "\n"
// without the last one.
inline std::string Sqlite3On(const std::string& l_File, const std::string& l_Sql) {
  const std::string command = "sqlite3 -batch -readonly '" + l_File + "' \"" + l_Sql + "\" 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The expected bytes of a BIN stream, built item by item.
class TBinBytes {
 public:
  TBinBytes& Int(int32_t l_Value) {
    for (int i = 0; i < 4; ++i)
      bytes_.push_back(static_cast<char>((static_cast<uint32_t>(l_Value) >> (8 * i)) & 0xFF));
    return *this;
  }
  TBinBytes& Str(const String& l_Text) {
    Int(static_cast<int32_t>(l_Text.size()));
    for (char16_t c : l_Text) {
      bytes_.push_back(static_cast<char>(c & 0xFF));
      bytes_.push_back(static_cast<char>(c >> 8));
    }
    return *this;
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace nebix::testing
