// doc/web-script.md taken at its word: the page's shell lines write the connection file of a web
// database with the password typed at their prompt, whatever characters it holds, and the server
// opens the database with that file (the shipped script on a private MariaDB, tests/web/web_peer.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"
#include "web/web_peer.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

namespace fs = std::filesystem;

// The body of the page's first block fenced as l_Kind, lines ended by LF.
std::string Block(const std::string& l_Kind) {
  std::istringstream in(ReadFileBytes((fs::path(VELMORA_SOURCE_DIR) / "doc" / "web-script.md").string()));
  std::string body;
  bool inside = false;
  size_t indent = 0;  // a block inside a list item is indented as the item's text
  for (std::string line; std::getline(in, line);) {
    const size_t fence = line.find("```");
    if (fence != std::string::npos && line.find_first_not_of(' ') == fence) {
      if (inside) return body;
      inside = line.substr(fence) == "```" + l_Kind;
      indent = fence;
    } else if (inside) {
      body += line.substr(std::min(indent, line.find_first_not_of(' '))) + "\n";
    }
  }
  return body;
}

void ReplaceAll(std::string& l_Text, const std::string& l_From, const std::string& l_To) {
  for (size_t at = l_Text.find(l_From); at != std::string::npos; at = l_Text.find(l_From, at + l_To.size()))
    l_Text.replace(at, l_From.size(), l_To);
}

// A text as a MariaDB string literal's content (backslash escapes on).
std::string SqlText(std::string l_Text) {
  ReplaceAll(l_Text, "\\", "\\\\");
  ReplaceAll(l_Text, "'", "\\'");
  return l_Text;
}

TEST(WebConnectionFile, ThePagesLinesWriteAnyPasswordAsItStands) {
  const std::string missing = TWebPeer::Missing();
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
  TWebPeer peer;
  std::string why;
  ASSERT_TRUE(peer.Start(why)) << why;
  TServerHarness server;
  ASSERT_TRUE(server.Start());
  fs::create_directories(server.LocalDbFolder());
  // The page's database and user, made as the page says.
  peer.Sql("CREATE DATABASE shop CHARACTER SET utf8mb4");
  ASSERT_TRUE(peer.CreateUser("nebix", "anfang", "shop"));
  const std::string recipe = Block("sh");
  ASSERT_NE(recipe.find("localdb/shop.nebixphp"), std::string::npos) << recipe;
  ASSERT_NE(recipe.find("https://db.example.org"), std::string::npos) << recipe;

  const std::string passwords[] = {
      "a%dz",
      "100%",
      "%s%n%%%",
      "back\\slash\\n\\",
      "it's \"quoted\"",
      "  blanks  in ",
      "$HOME $(id) `id` $",
      "ä€ und mehr",
      "p&w=1+#;",
  };
  int n = 0;
  for (const std::string& password : passwords) {
    const std::string name = "shop" + std::to_string(++n) + ".nebixphp";
    std::string lines = recipe;
    ReplaceAll(lines, "localdb/shop.nebixphp", "localdb/" + name);
    ReplaceAll(lines, "https://db.example.org", "http://127.0.0.1:" + std::to_string(peer.ScriptPort()));
    std::ofstream(server.RootFolder() + "/recipe.sh", std::ios::binary) << lines;
    // What the administrator types at the prompt.
    std::ofstream(server.RootFolder() + "/typed", std::ios::binary) << password << "\n";
    const std::string run =
        "cd '" + server.RootFolder() + "' && bash -e recipe.sh < typed > /dev/null 2> recipe.err";
    ASSERT_EQ(std::system(run.c_str()), 0)
        << password << ": " << ReadFileBytes(server.RootFolder() + "/recipe.err");

    const std::string file = server.LocalDbFolder() + "/" + name;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << password;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << password;
    EXPECT_NE(ReadFileBytes(file).find("\r\nPassword=" + password + "\r\n"), std::string::npos)
        << password << ": " << ReadFileBytes(file);
    // The server logs in with what the file holds.
    peer.Sql("ALTER USER 'nebix'@'localhost' IDENTIFIED BY '" + SqlText(password) + "'");
    auto open =
        TServerHarness::Command(u"opendatabase", {{u"username", u"t"}, {u"database", Utf8ToString(name)}});
    EXPECT_EQ(server.Post(*open).Value(), u"0") << password;
  }
}

}  // namespace
