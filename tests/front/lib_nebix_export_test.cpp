// Tests of the table export: the formats by number and by extension, the quoted CSV and dump
// lines in Windows-1252 with CR LF, the clipboard, the copy into a new database, and the
// failures (unknown table, target that cannot be made).
#include <fstream>
#include <iterator>
#include <mutex>

#include "front_test_util.h"
#include "platform/clipboard.h"
#include "platform/operator_log.h"

namespace nebix::front {
namespace {

using testutil::FrontTest;

class ExportTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    db_ = MakeNative();
    ASSERT_NE(db_, nullptr);
    id_ = Add(*db_, u"Kunde", {{u"Name", u"Müller \"Max\" €"}, {u"Ort", u"Köln"}});
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  String id_;
};

TEST_F(ExportTest, CsvAndDumpLines) {
  ASSERT_TRUE(db_->TableExport(u"kunde", Path("a.csv"), -1));  // extension compared in upper case
  const std::string expected = "\"Name\";\"Ort\";\"Nr\"\r\n\"M\xFCller \"Max\" \x80\";\"K\xF6ln\";\"\"\r\n";
  EXPECT_EQ(Read("a.csv"), expected);
  ASSERT_TRUE(db_->TableExport(u"Kunde", Path("b.txt"), 3));
  EXPECT_EQ(Read("b.txt"), expected);

  ASSERT_TRUE(db_->TableExport(u"Kunde", Path("c.DMP"), -1));
  EXPECT_EQ(Read("c.DMP"),
            "\"Name\";\"Ort\";\"Nr\"\r\n\"[4]M\xFCller \"Max\" \x80\";\"[4]K\xF6ln\";\"[4]\"\r\n");
}

TEST_F(ExportTest, FormatsThatProduceNothing) {
  std::mutex mutex;
  std::vector<std::string> messages;
  const int listener = platform::AddOperatorListener([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(text);
  });
  for (const char* name : {"n.txt", "n.DBD", "n.dbh", "n.XLS"}) {
    EXPECT_TRUE(db_->TableExport(u"Kunde", Path(name), -1)) << name;
    EXPECT_FALSE(Exists(name)) << name;
  }
  EXPECT_TRUE(db_->TableExport(u"Kunde", Path("n.csv"), 2));
  EXPECT_TRUE(db_->TableExport(u"Kunde", Path("n.csv"), 99));
  EXPECT_FALSE(Exists("n.csv"));
  platform::FlushOperatorLog();
  platform::RemoveOperatorListener(listener);
  std::lock_guard<std::mutex> lock(mutex);
  bool shown = false;
  for (const std::string& m : messages) shown = shown || m.find("Baustelle!") != std::string::npos;
  EXPECT_TRUE(shown);
}

TEST_F(ExportTest, ClipboardGetsTabSeparatedLines) {
  ASSERT_TRUE(db_->TableExport(u"Kunde", u"", 5));
  EXPECT_EQ(platform::ClipboardText(),
            "\"Name\"\t\"Ort\"\t\"Nr\"\r\n\"Müller \"Max\" €\"\t\"Köln\"\t\"\"\r\n");
}

TEST_F(ExportTest, CopyIntoANewDatabase) {
  ASSERT_TRUE(db_->TableExport(u"Kunde", Path("kopie.nebix"), 7));
  std::unique_ptr<TDatabaseEngine> copy;
  ASSERT_TRUE(OpenDatabase(Path("kopie.nebix"), copy, 0, u"", u"", u"", u"", 0, 0, 0));
  std::unique_ptr<TdbeObject> object;
  ASSERT_TRUE(copy->GetObject(id_, object, u""));
  EXPECT_EQ(object->GetText(u"Ort", u""), u"Köln");
  EXPECT_NE(copy->GetTableDef(u"$FILELIST"), nullptr);
  EXPECT_NE(copy->GetTableDef(u"$CHECKOUT"), nullptr);
  copy->CloseAndFree();
  // ".DBE" names the SQLite kind: the copy is an SQLite database.
  ASSERT_TRUE(db_->TableExport(u"Kunde", Path("kopie.DBE"), -1));
  ASSERT_TRUE(OpenDatabase(Path("kopie.DBE"), copy, 0, u"", u"", u"", u"", 0, 0, 0));
  ASSERT_TRUE(copy->GetObject(id_, object, u""));
  EXPECT_EQ(object->GetText(u"Ort", u""), u"Köln");
  copy->CloseAndFree();
}

TEST_F(ExportTest, Failures) {
  EXPECT_FALSE(db_->TableExport(u"Fehlt", Path("f.csv"), 3));
  EXPECT_FALSE(Exists("f.csv"));
  EXPECT_FALSE(db_->TableExport(u"Kunde", Path("kein/ordner.csv"), 3));
  // The copy target exists and is in use: the engine refuses to create it.
  EXPECT_FALSE(db_->TableExport(u"Kunde", db_->GetFileName(), 7));
  EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 1);
}

}  // namespace
}  // namespace nebix::front
