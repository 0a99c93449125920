// What the operator log says while a disk stays full, for each kind of database: the server runs
// with its root folder on a small tmpfs of its own (see small_disk.h), several connections mix
// creates (which need new room) with edits in place (which do not) while the disk is full, and the
// log must say once that writing fails and once, after room is back, that it works again. Needs
// root (mount); skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/lib_string.h"
#include "platform/env.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/protocol/small_disk.h"

namespace nebix::testing {
namespace {

namespace fs = std::filesystem;

struct TKind {
  const char* name;
  const char* extension;
};

class FullDiskLinesTest : public ::testing::TestWithParam<TKind> {
 protected:
  void SetUp() override {
    const std::string why = disk_.Mount("velmora-fulllines");
    if (!why.empty()) GTEST_SKIP() << why;
    server_ = disk_.StartServer();
    ASSERT_TRUE(server_);
    // The program's log is on the small disk too: room kept for it, so that no line is lost.
    const int log = open((server_->BaseFolder() + "/program.log").c_str(), O_WRONLY);
    ASSERT_GE(log, 0);
    ASSERT_EQ(fallocate(log, FALLOC_FL_KEEP_SIZE, 0, 512 << 10), 0);
    close(log);
    db_ = UniqueDbName("volllog", GetParam().extension);
    for (int c = 0; c < kWriters; ++c) clients_.push_back(OpenClient(*server_, db_, c == 0));
    ASSERT_EQ(clients_[0]->AddTable(u"Note", {{u"Text", 51}}), u"0");
    for (int c = 0; c < kWriters; ++c)
      ASSERT_EQ(clients_[c]->Create(u"Note", {{u"text", Text(u'a')}}, EditId(c)), EditId(c));
  }
  void TearDown() override {
    clients_.clear();
    server_.reset();
  }

  static constexpr int kWriters = 8;
  static String EditId(int l_Client) { return u"e" + IntToStrSafe(l_Client); }
  // An edit's text: as long as the first one, so that the edit fits where the object is.
  static String Text(char16_t l_Letter) { return String(200, l_Letter); }

  // Every connection creates large objects and edits its own object in place, all at once, until
  // five of its creates failed; false when no create failed (the disk never filled).
  bool WriteUntilFull() {
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int c = 0; c < kWriters; ++c) {
      writers.emplace_back([&, c] {
        int mine = 0;
        for (int k = 0; k < 3000 && mine < 5; ++k) {
          if (clients_[c]->Update(u"CREATE", u"Note", String(), {{u"text", String(4000, u'x')}}).Value() !=
              u"0")
            ++mine;
          clients_[c]->Update(u"EDIT", u"Note", EditId(c), {{u"text", Text(k % 2 == 0 ? u'b' : u'c')}});
        }
        failed += mine;
      });
    }
    for (std::thread& writer : writers) writer.join();
    return failed.load() > 0;
  }

  // The log's lines about the database's writes, each cut to what follows the database's name.
  std::vector<std::string> WriteLines() const {
    const std::string head = "Datenbank " + StringToUtf8(db_) + ": ";
    std::vector<std::string> lines;
    std::istringstream log(server_->ProgramLog());
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find(head);
      if (at == std::string::npos) continue;
      const std::string what = line.substr(at + head.size());
      if (what.rfind("Schreiben", 0) == 0) lines.push_back(what);
    }
    return lines;
  }

  TSmallDisk disk_;
  std::unique_ptr<TServerHarness> server_;
  String db_;
  std::vector<std::unique_ptr<TClient>> clients_;
};

// Two full periods: each is logged with one line when writing fails and one when room is back and
// the writes that failed (creates) work again; the edits that kept working in between say nothing.
TEST_P(FullDiskLinesTest, EachFullPeriodIsLoggedOnceAndItsEndOnce) {
  // Room that the test gives back, one piece per period.
  const std::string fillers[] = {disk_.Path() + "/filler1", disk_.Path() + "/filler2"};
  for (const std::string& filler : fillers)
    std::ofstream(filler, std::ios::binary) << std::string(2 << 20, 'f');
  const std::string full = "Schreiben fehlgeschlagen: " + platform::SystemErrorText(ENOSPC);
  const std::string again = "Schreiben gelingt wieder.";
  for (const std::string& filler : fillers) {
    SCOPED_TRACE(filler);
    ASSERT_TRUE(WriteUntilFull()) << "the disk never filled";
    fs::remove(filler);
    for (int c = 0; c < kWriters; ++c) {
      EXPECT_EQ(clients_[c]->Update(u"CREATE", u"Note", String(), {{u"text", String(4000, u'y')}}).Value(),
                u"0");
      EXPECT_EQ(clients_[c]->Update(u"EDIT", u"Note", EditId(c), {{u"text", Text(u'd')}}).Value(), u"0");
    }
  }
  ASSERT_TRUE(server_->Terminate());
  EXPECT_EQ(WriteLines(), (std::vector<std::string>{full, again, full, again})) << server_->ProgramLog();
  // Every error line of the database's writes names it, and a failed write's line names the
  // system's cause, not the call that met it.
  std::istringstream log(server_->ProgramLog());
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find("fehlgeschlagen: fsync"), std::string::npos) << line;
    if (line.find("Fehler: ") != std::string::npos) {
      EXPECT_NE(line.find("Datenbank " + StringToUtf8(db_) + ": "), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullDiskLinesTest,
                         ::testing::Values(TKind{"Native", ".nebix"}, TKind{"Sqlite", ".nebixdbx"},
                                           TKind{"FileFolder", ".nebixnas"}),
                         [](const ::testing::TestParamInfo<TKind>& l_Info) { return l_Info.param.name; });

}  // namespace
}  // namespace nebix::testing
