// doc/cloud-connection-file.md taken at its word: server A gets the page's key in its settings
// file, the page's Perl lines write a connection file naming a database on server B, and a client
// of A works on B's database through it; the page's example file reads back as the lines it shows;
// a connection file left plain does not open, and A's operator log says why; a certificate opens
// only under the key it was scrambled with, and A's log says why one does not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "model/lib_certificate.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

namespace fs = std::filesystem;

const fs::path kSource = VELMORA_SOURCE_DIR;

// The body of the page's first block fenced as l_Kind ("sh", "ini", "text"), lines ended by LF.
std::string Block(const std::string& l_Kind) {
  std::istringstream in(ReadFileBytes((kSource / "doc" / "cloud-connection-file.md").string()));
  std::string body;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      if (inside) return body;
      inside = line == "```" + l_Kind;
    } else if (inside) {
      body += line + "\n";
    }
  }
  return body;
}

// The value of a "name=value" line of a text.
std::string LineValue(const std::string& l_Text, const std::string& l_Name) {
  std::istringstream in(l_Text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(l_Name + "=", 0) == 0) return line.substr(l_Name.size() + 1);
  }
  return std::string();
}

// B holds the database; A reads connection files under the page's key.
class CloudConnectionFile : public TChainedServers {
 protected:
  static void SetUpTestSuite() {
    TChainedServers::SetUpTestSuite();
    ASSERT_TRUE(a_->Terminate());
    std::ofstream(a_->RootFolder() + "/config/registry.conf", std::ios::binary) << Block("ini");
    ASSERT_TRUE(a_->Restart());
  }
};

TEST_F(CloudConnectionFile, ThePagesLinesWriteAFileThatReachesTheOtherServer) {
  auto create = TServerHarness::Command(u"createdatabase", {{u"filename", u"shop.nebixdbx"}});
  ASSERT_EQ(b_->Post(*create).Value(), u"0");
  // The example's lines, naming B where the example names its server.
  std::string lines = Block("text");
  const std::string example_server = LineValue(lines, "server");
  ASSERT_FALSE(example_server.empty());
  lines.replace(lines.find(example_server), example_server.size(), Url(*b_));
  std::ofstream(a_->RootFolder() + "/shop.txt", std::ios::binary) << lines;
  std::ofstream(a_->RootFolder() + "/recipe.sh", std::ios::binary) << Block("sh");
  const std::string run = "cd '" + a_->RootFolder() + "' && bash -e recipe.sh";
  ASSERT_EQ(std::system(run.c_str()), 0);

  const std::string file = a_->LocalDbFolder() + "/shop.nebixcloud";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto client = OpenClient(*a_, u"shop.nebixcloud", false);
  ASSERT_EQ(client->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  ASSERT_FALSE(client->Create(u"Kunden", {{u"name", u"Nord"}}).empty());
  EXPECT_EQ(Sqlite3On(b_->LocalDbFolder() + "/shop.nebixdbx", "SELECT NAME FROM KUNDEN"), "Nord");
}

TEST_F(CloudConnectionFile, TheExampleFileHoldsTheLinesShown) {
  std::string shown;
  std::istringstream in(Block("text"));
  for (std::string line; std::getline(in, line);) shown += line + "\r\n";
  const std::string key = LineValue(Block("ini"), "CryptDefaultKey");
  ASSERT_FALSE(key.empty());
  const std::string example = ReadFileBytes((kSource / "doc" / "examples" / "shop.nebixcloud").string());
  EXPECT_EQ(StringToUtf8(UncryptText(Utf8ToString(example), Utf8ToString(key))), shown);
}

TEST_F(CloudConnectionFile, APlainFileDoesNotOpenAndTheLogSaysWhy) {
  std::ofstream(a_->LocalDbFolder() + "/plain.nebixcloud", std::ios::binary)
      << "server=" << Url(*b_) << "\r\ndatabase=shop.nebixdbx\r\npassword=geheim\r\n";
  auto open = TServerHarness::Command(u"opendatabase",
                                      {{u"username", u"tester"}, {u"database", u"plain.nebixcloud"}});
  EXPECT_EQ(a_->Post(*open).Value(), u"-1052");
  EXPECT_TRUE(a_->WaitForLog("plain.nebixcloud ist nicht verschlüsselt")) << a_->ProgramLog();
  EXPECT_EQ(a_->ProgramLog().find("geheim"), std::string::npos);
}

// A certificate issued by a server with another key (B, on the built-in key) does not open on A,
// and A's log says why; the same certificate scrambled under A's key opens. A certificate that is
// missing, left plain or no certificate at all is named as such; no secret reaches the log.
TEST_F(CloudConnectionFile, ACertificateOpensOnlyUnderItsKeyAndTheLogSaysWhyNot) {
  auto create = TServerHarness::Command(u"createdatabase", {{u"filename", u"zert.nebixdbx"}});
  ASSERT_EQ(b_->Post(*create).Value(), u"0");
  const String key = Utf8ToString(LineValue(Block("ini"), "CryptDefaultKey"));
  ASSERT_FALSE(key.empty());
  const auto write = [&](const std::string& l_Name, const String& l_Text) {
    std::ofstream(a_->LocalDbFolder() + "/" + l_Name, std::ios::binary) << StringToUtf8(l_Text);
  };
  write("zert.nebixcloud", CryptText(u"database=zert.nebixdbx\r\n", key));
  TCertificate certificate;
  certificate.ID = u"C-key";
  certificate.Version = 1;
  certificate.Intranet = Utf8ToString(Url(*b_));
  certificate.ServerPassword = u"streng-geheim";
  const String issued_by_b = CertificateFileText(certificate);
  const String document = UncryptText(issued_by_b);
  write("fremd.cert", issued_by_b);
  write("eigen.cert", CryptText(document, key));
  write("klar.cert", document);
  write("leer.cert", CryptText(u"kein Zertifikat", key));

  const auto open = [&](const String& l_Certificate) {
    auto doc = TServerHarness::Command(
        u"opendatabase", {{u"username", u"tester"}, {u"database", u"zert.nebixcloud|" + l_Certificate}});
    return a_->Post(*doc).Value();
  };
  EXPECT_EQ(open(u"eigen.cert"), u"0");
  const std::pair<const char16_t*, std::string> refused[] = {
      {u"fremd.cert",
       "Zertifikatsdatei fremd.cert ist mit einem anderen Schlüssel verschlüsselt (CryptDefaultKey)"},
      {u"klar.cert", "Zertifikatsdatei klar.cert ist nicht verschlüsselt"},
      {u"leer.cert", "Zertifikatsdatei leer.cert ist kein Zertifikat"},
      {u"fehlt.cert", "Zertifikatsdatei fehlt.cert nicht gefunden"},
  };
  for (const auto& [name, line] : refused) {
    EXPECT_EQ(open(name), u"-1052") << StringToUtf8(name);
    EXPECT_TRUE(a_->WaitForLog(line)) << line << "\n" << a_->ProgramLog();
  }
  EXPECT_EQ(a_->ProgramLog().find("streng-geheim"), std::string::npos);
  EXPECT_EQ(a_->ProgramLog().find("Beispielschl"), std::string::npos);
}

}  // namespace
