// An upload that does not fit on the server's disk: the server runs with its root folder and its
// temporary folder on a small tmpfs of its own, so the disk really fills. Needs root (mount); skipped
// otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "platform/env.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/protocol/small_disk.h"

namespace nebix::testing {
namespace {

namespace fs = std::filesystem;

class FolderFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = disk_.Mount("velmora-fulldisk");
    if (!why.empty()) GTEST_SKIP() << why;
    server_ = disk_.StartServer();
    ASSERT_TRUE(server_);
    db_ = UniqueDbName("fulldisk");
    client_ = OpenClient(*server_, db_);
    ASSERT_TRUE(client_);
    folder_ = client_->Send(u"folder.connect", {{u"access", u"0"}}).Value();
    ASSERT_GE(StrToIntDefault(folder_, -1), 0);
    work_ = fs::path("/var/tmp") / ("velmora-fulldisk-src-" + std::to_string(getpid()));
    fs::create_directories(work_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  std::string MakeFile(const std::string& l_Name, size_t l_Size) {
    std::string bytes(l_Size, '\0');
    for (size_t i = 0; i < l_Size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    const std::string path = (work_ / l_Name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // "folder.addfile" of a local file; the reply's value, or "(no reply)".
  String Upload(const std::string& l_File, const String& l_Name) {
    auto doc = client_->Command(u"folder.addfile", {{u"folderconnection", folder_},
                                                    {u"newfilename", l_Name},
                                                    {u"overwrite", u"11"},
                                                    {u"filedatetime-utc", u"45000"}});
    const String url =
        Utf8ToString("http://127.0.0.1:" + std::to_string(server_->Port()) + "/nebix.function");
    std::unique_ptr<TXML> reply;
    if (!TransmitDirectFileUpload(doc->AsText(false, true), url, Utf8ToString(l_File), nullptr, reply) ||
        !reply || !reply->GetNode(u"RESULT"))
      return u"(no reply)";
    return reply->ActiveNode->GetText(u"value", u"0");
  }
  // Every regular file below the mount, by path from it (the server's database and settings included).
  std::vector<std::string> FilesOnDisk() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(disk_.Path()))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), disk_.Path()).string());
    std::sort(files.begin(), files.end());
    return files;
  }

  TSmallDisk disk_;
  std::unique_ptr<TServerHarness> server_;
  String db_;
  std::unique_ptr<TClient> client_;
  String folder_;
  fs::path work_;
};

TEST_F(FolderFullDiskTest, AnUploadThatDoesNotFitFailsAndLeavesNothingBehind) {
  const std::vector<std::string> before = FilesOnDisk();
  // Bigger than the whole disk: the upload's spooling itself runs out of room, and the transfer
  // fails (507). Then one that spools but cannot be copied into the store beside its spooled copy:
  // the command fails with 1.
  const struct {
    size_t size;
    String value;
  } cases[] = {{size_t{12} << 20, u"(no reply)"}, {size_t{5} << 20, u"1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const String name = u"big" + Utf8ToString(std::to_string(c.size)) + u".bin";
    EXPECT_EQ(Upload(MakeFile("big.bin", c.size), name), c.value);
    const THarnessReply info =
        client_->Send(u"folder.getfileinfoin", {{u"folderconnection", folder_}, {u"filename", name}});
    ASSERT_TRUE(info.Xml);
    ASSERT_TRUE(info.Xml->GetNodeDirect(u"FILE"));
    EXPECT_EQ(info.Xml->GetNodeDirect(u"FILE")->GetText(u"exists", u""), u"False");
    EXPECT_EQ(FilesOnDisk(), before);
  }
  // The server still works once room is back: a small file goes in.
  EXPECT_EQ(Upload(MakeFile("small.bin", 1000), u"small.bin"), u"0");
}

// A full disk is logged once per database and period, naming both, for the database's writes and
// for its uploads apart, and its end once, for both, when there is room again; the failed writes
// log nothing else.
TEST_F(FolderFullDiskTest, AFullDiskIsLoggedOncePerDatabaseAndCauseUntilItClears) {
  // Room that the test gives back later.
  const std::string filler = disk_.Path() + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(1 << 20, 'f');
  ASSERT_EQ(client_->AddTable(u"Note", {{u"Text", 51}}), u"0");
  const std::string name = StringToUtf8(db_);
  const std::string full = platform::SystemErrorText(ENOSPC);
  const std::string write_line = "Datenbank " + name + ": Schreiben fehlgeschlagen: " + full;
  // Creates until ten failed; false when the disk never filled.
  auto fill = [&] {
    int failed = 0;
    for (int i = 0; i < 10000 && failed < 10; ++i) {
      if (client_->Update(u"CREATE", u"Note", String(), {{u"text", String(4000, u'x')}}).Value() != u"0")
        ++failed;
    }
    return failed == 10;
  };
  ASSERT_TRUE(fill());
  EXPECT_TRUE(server_->WaitForLog(write_line)) << server_->ProgramLog();
  EXPECT_NE(Upload(MakeFile("a.bin", 1000), u"a.bin"), u"0");
  EXPECT_NE(Upload(MakeFile("b.bin", 1000), u"b.bin"), u"0");
  const std::string upload_line = "Datenbank " + name + ": Upload a.bin nicht gespeichert: " + full;
  EXPECT_TRUE(server_->WaitForLog(upload_line)) << server_->ProgramLog();

  // Room is back: one line that the database's writes, uploads among them, work again.
  fs::remove(filler);
  EXPECT_EQ(client_->Update(u"CREATE", u"Note", String(), {{u"text", u"small"}}).Value(), u"0");
  EXPECT_EQ(Upload(MakeFile("c.bin", 1000), u"c.bin"), u"0");
  EXPECT_TRUE(server_->WaitForLog("Datenbank " + name + ": Schreiben gelingt wieder."));
  // Full again: logged again.
  ASSERT_TRUE(fill());
  EXPECT_NE(Upload(MakeFile("d.bin", 1000), u"d.bin"), u"0");
  ASSERT_TRUE(server_->Terminate());
  EXPECT_EQ(server_->LogCount(write_line), 2u) << server_->ProgramLog();
  EXPECT_EQ(server_->LogCount(": Upload "), 2u) << server_->ProgramLog();
  EXPECT_EQ(server_->LogCount("gelingt wieder"), 1u) << server_->ProgramLog();
  EXPECT_EQ(server_->LogCount("Fehler: -1005"), 0u) << server_->ProgramLog();
}

// Eight connections fill the disk with creates and edits at once, so that their writes share
// turns and a turn's writes fail together. Every create or edit that the full disk stopped answers
// -1005, and no such create is there. Once room is back, the database takes writes at once,
// without a restart or its connections closing it: from a connection opened now and from every
// one of before; and what was answered 0 is there.
TEST_F(FolderFullDiskTest, ADatabaseTakesWritesAtOnceWhenRoomIsBack) {
  const std::string filler = disk_.Path() + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(1 << 20, 'f');
  ASSERT_EQ(client_->AddTable(u"Note", {{u"Text", 51}}), u"0");
  std::vector<std::unique_ptr<TClient>> clients;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(OpenClient(*server_, db_, false));
    ASSERT_EQ(clients.back()->Create(u"Note", {{u"text", u"alt"}}, u"e" + IntToStrSafe(c)),
              u"e" + IntToStrSafe(c));
  }
  std::vector<std::vector<std::pair<String, String>>> answers(clients.size());
  {
    std::vector<std::thread> writers;
    for (size_t c = 0; c < clients.size(); ++c) {
      writers.emplace_back([&, c] {
        int failed = 0;
        for (int k = 0; k < 3000 && failed < 5; ++k) {
          const String id = u"c" + IntToStrSafe(static_cast<int64_t>(c)) + u"_" + IntToStrSafe(k);
          const String value =
              clients[c]->Update(u"CREATE", u"Note", id, {{u"text", String(4000, u'x')}}).Value();
          const String edited = clients[c]
                                    ->Update(u"EDIT", u"Note", u"e" + IntToStrSafe(static_cast<int64_t>(c)),
                                             {{u"text", String(4000, u'y')}})
                                    .Value();
          if (value != u"0") ++failed;
          answers[c].emplace_back(id, value);
          EXPECT_TRUE(edited == u"0" || edited == u"-1005")
              << StringToUtf8(id) << ": " << StringToUtf8(edited);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  size_t failed = 0;
  for (const auto& each : answers) {
    for (const auto& [id, value] : each) {
      if (value != u"0") ++failed;
      EXPECT_TRUE(value == u"0" || value == u"-1005") << StringToUtf8(id) << ": " << StringToUtf8(value);
    }
  }
  ASSERT_GT(failed, 0u) << "the disk never filled";

  fs::remove(filler);
  auto fresh = OpenClient(*server_, db_, false);
  EXPECT_EQ(fresh->Update(u"CREATE", u"Note", u"fresh", {{u"text", u"klein"}}).Value(), u"0");
  for (size_t c = 0; c < clients.size(); ++c) {
    const String id = u"again" + IntToStrSafe(static_cast<int64_t>(c));
    EXPECT_EQ(clients[c]->Update(u"CREATE", u"Note", id, {{u"text", u"klein"}}).Value(), u"0") << c;
  }
  for (const auto& each : answers) {
    for (const auto& [id, value] : each) {
      EXPECT_EQ(client_->Send(u"objectexists", {{u"id", id}}).Value(), value == u"0" ? u"0" : u"4")
          << StringToUtf8(id);
    }
  }
}

}  // namespace
}  // namespace nebix::testing
