// Black-box test of "createdatabase" for an SQLite database against the program: what a create cut
// by a power loss leaves (a part-made file under the name no database can have, with a journal and
// a WAL beside it) is never listed as a database and does not block the name; the next create of
// the name removes it and makes a whole database that the sqlite3 tool reads, with its system
// tables, and that opens, takes objects and is deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

// The names "listdatabases" answers.
std::vector<std::string> Listed(TServerHarness& l_Server) {
  auto list = TServerHarness::Command(u"listdatabases");
  const THarnessReply reply = l_Server.Post(*list);
  std::vector<std::string> names;
  for (pugi::xml_node n : Children(reply, "DATABASES", "DATABASE"))
    names.push_back(Base64DecodeBytes(n.attribute("name").value()));
  return names;
}

// The files of the folder whose names start with the stem.
std::vector<std::string> FilesOf(const std::string& l_Folder, const std::string& l_Stem) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(l_Folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(l_Stem, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SqliteCreateProtocol, ACutCreateNeitherShowsNorBlocksAndTheNextMakesAWholeDatabase) {
  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  const std::string folder = server.LocalDbFolder();
  std::filesystem::create_directories(folder);
  for (const char* suffix : {"..making", "..making-journal", "..making-wal", "..making-shm"}) {
    std::ofstream out(folder + "/lager.nebixdbx" + suffix, std::ios::binary);
    out << std::string("SQLite format 3\0", 16) << std::string(100, '\x5a');
  }
  EXPECT_TRUE(Listed(server).empty()) << Listed(server).front();

  auto create = TServerHarness::Command(u"createdatabase", {{u"filename", u"lager.nebixdbx"}});
  ASSERT_EQ(server.Post(*create).Value(), u"0");
  EXPECT_EQ(FilesOf(folder, "lager"), std::vector<std::string>{"lager.nebixdbx"});
  EXPECT_EQ(Listed(server), std::vector<std::string>{"lager"});
  const std::string file = folder + "/lager.nebixdbx";
  EXPECT_EQ(Sqlite3On(file, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Sqlite3On(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Sqlite3On(file,
                      "SELECT COUNT(*) FROM sqlite_master WHERE name IN (char(36) || 'TAB_PAR', "
                      "char(36) || 'CHECKOUT')"),
            "2");

  auto client = OpenClient(server, u"lager.nebixdbx", false);
  ASSERT_EQ(client->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}), u"0");
  EXPECT_FALSE(client->Create(u"Posten", {{u"text", u"neu"}}).empty());
  EXPECT_EQ(Sqlite3On(file, "SELECT COUNT(*) FROM POSTEN"), "1");
  client->Send(u"closedatabase");
  // "deletedatabase" names an SQLite database by its stem.
  auto remove = TServerHarness::Command(u"deletedatabase", {{u"filename", u"lager"}});
  EXPECT_EQ(server.Post(*remove).Value(), u"True");
  EXPECT_TRUE(FilesOf(folder, "lager").empty()) << FilesOf(folder, "lager").front();
}

}  // namespace
