// Tests of the text table: filling rows and columns, lookups by header name, the separated-text
// import with its quote rules, and the CSV export with its round trip through a file.
#include "foundation/class_array.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/lib_string.h"
#include "platform/env.h"

namespace nebix {
namespace {

// A private folder for the files of one test, removed afterwards.
class TArrayFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "class_array_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  String Path(const char* name) const { return Utf8ToString((dir_ / name).string()); }
  std::string Read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const char* name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
};

TEST(TArray, FillsRowByRow) {
  TArray t;
  t.Clear(3);
  EXPECT_EQ(t.AddLine(u"a"), 1);
  EXPECT_EQ(t.Add(u"b"), 2);
  EXPECT_EQ(t.Add(u"c"), 3);
  EXPECT_EQ(t.RowCount(), 1);
  EXPECT_EQ(t.ColCount(), 3);
  // A full row takes nothing more, and nothing is written beyond it.
  EXPECT_EQ(t.Add(u"d"), 0);
  EXPECT_EQ(t.elements[1].size(), 4u);
  EXPECT_EQ(t.AddLine(u"x"), 2);
  EXPECT_EQ(t.elements[2], (TStringList{u"", u"x", u"", u""}));
}

TEST(TArray, NoRowOrNoColumnsStoresNothing) {
  TArray t;
  t.Clear(2);
  EXPECT_EQ(t.Add(u"orphan"), 0);  // no row started yet
  t.Clear(0);
  EXPECT_EQ(t.AddLine(u"x"), 1);
  EXPECT_EQ(t.Add(u"y"), 0);
  EXPECT_EQ(t.RowCount(), 1);
  t.Clear(-5);
  EXPECT_EQ(t.ColCount(), 0);
}

TEST(TArray, GrowsPastTheFirstHundredRowsAndClearsCleanly) {
  TArray t;
  t.Clear(2);
  for (int i = 1; i <= 250; ++i) {
    ASSERT_EQ(t.AddLine(IntToStrSafe(i)), i);
    ASSERT_EQ(t.Add(u"v"), 2);
  }
  EXPECT_EQ(t.RowCount(), 250);
  EXPECT_EQ(t.elements[101][1], u"101");
  EXPECT_EQ(t.elements[250][1], u"250");
  t.Clear(2);
  EXPECT_EQ(t.RowCount(), 0);
  EXPECT_EQ(t.AddLine(u"new"), 1);
  EXPECT_EQ(t.elements[1], (TStringList{u"", u"new", u""}));  // nothing left of the old row 1
}

TEST(TArray, ImportsHeaderAndRows) {
  TArray t;
  ASSERT_TRUE(t.ImportFromText(u"name;city\r\n\"Smith; John\";Berlin\r\n", u";"));
  EXPECT_EQ(t.fields, (TStringList{u"NAME", u"CITY"}));
  EXPECT_EQ(t.RowCount(), 1);
  EXPECT_EQ(t.FieldIndex(u"city"), 2);
  EXPECT_EQ(t.FieldIndex(u"  City "), 2);
  EXPECT_EQ(t.FieldIndex(u"street"), -1);
  EXPECT_TRUE(t.FieldExists(u"NAME"));
  EXPECT_FALSE(t.FieldExists(u"street"));
  EXPECT_EQ(t.GetText(1, u"name", u"x"), u"Smith; John");
  EXPECT_EQ(t.GetText(1, u"city", u"x"), u"Berlin");
  EXPECT_EQ(t.GetText(1, u"street", u"x"), u"x");
  EXPECT_EQ(t.GetText(0, u"city", u"x"), u"x");  // rows outside 1..RowCount
  EXPECT_EQ(t.GetText(2, u"city", u"x"), u"x");
}

TEST(TArray, ImportCutsValuesByTheQuoteRules) {
  const struct {
    const char16_t* text;
    const char16_t* separator;
    TStringList header;
    std::vector<TStringList> rows;  // columns 1..n of each row
  } cases[] = {
      {u"a;b;c\n1;2;3", u";", {u"A", u"B", u"C"}, {{u"1", u"2", u"3"}}},
      // short lines get empty columns, extra values are dropped, blank lines are skipped
      {u"a;b;c\r1\r\n  \r\n1;2;3;4;5", u";", {u"A", u"B", u"C"}, {{u"1", u"", u""}, {u"1", u"2", u"3"}}},
      // quotes go only when they enclose the piece, before it is trimmed; a lone quote stays
      {u"a,b,c\n \" x \" , \"\" ,\"", u",", {u"A", u"B", u"C"}, {{u"\" x \"", u"\"\"", u"\""}}},
      {u"a,b\n\"\",x", u",", {u"A", u"B"}, {{u"", u"x"}}},
      {u"a,b\n\" x \",\"a,b,c\"", u",", {u"A", u"B"}, {{u"x", u"a,b,c"}}},
      // an unclosed quote takes the rest of the line
      {u"a|b\n\"x|y|z", u"|", {u"A", u"B"}, {{u"\"x|y|z", u""}}},
      // a separator of several characters; header names are trimmed and upper-cased
      {u" id :: Name \n7::Smith", u"::", {u"ID", u"NAME"}, {{u"7", u"Smith"}}},
      // a header only
      {u"a;b;c\r\n", u";", {u"A", u"B", u"C"}, {}},
      // no separator given: every line is one value
      {u"a;b\nx;y", u"", {u"A;B"}, {{u"x;y"}}},
  };
  for (const auto& c : cases) {
    TArray t;
    ASSERT_TRUE(t.ImportFromText(c.text, c.separator));
    SCOPED_TRACE(StringToUtf8(c.text));
    EXPECT_EQ(t.fields, c.header);
    EXPECT_EQ(t.ColCount(), static_cast<int32_t>(c.header.size()));
    ASSERT_EQ(t.RowCount(), static_cast<int32_t>(c.rows.size()));
    for (size_t r = 0; r < c.rows.size(); ++r) {
      TStringList got(t.elements[r + 1].begin() + 1, t.elements[r + 1].end());
      EXPECT_EQ(got, c.rows[r]) << "row " << r + 1;
    }
  }
}

TEST(TArray, EmptyTextEmptiesTheHeaderAndKeepsTheRows) {
  TArray t;
  ASSERT_TRUE(t.ImportFromText(u"a\nx\ny", u";"));
  ASSERT_TRUE(t.ImportFromText(u"", u";"));
  EXPECT_TRUE(t.fields.empty());
  EXPECT_EQ(t.RowCount(), 2);
  EXPECT_EQ(t.GetText(1, u"a", u"gone"), u"gone");
}

TEST_F(TArrayFiles, ExportWritesSeparatedLines) {
  TArray t;
  t.Clear(2);
  t.AddLine(u"x\"y");
  t.Add(u"\u00fc\u20ac");
  t.AddLine(u"");
  ASSERT_TRUE(t.ExportToCSV(Path("q.csv"), u";", u"\""));
  EXPECT_EQ(Read("q.csv"), "\"x'y\";\"\xc3\xbc\xe2\x82\xac\"\r\n\"\";\"\"\r\n");
  ASSERT_TRUE(t.ExportToCSV(Path("q.csv"), u", ", u""));  // overwrites
  EXPECT_EQ(Read("q.csv"), "x'y, \xc3\xbc\xe2\x82\xac\r\n, \r\n");
}

TEST_F(TArrayFiles, ExportOfNoRowsMakesAnEmptyFile) {
  TArray t;
  t.Clear(3);
  Write("e.csv", "old content");
  ASSERT_TRUE(t.ExportToCSV(Path("e.csv"), u";", u"\""));
  EXPECT_EQ(Read("e.csv"), "");
}

TEST_F(TArrayFiles, ExportFailsWhereNoFileCanBeMade) {
  TArray t;
  t.Clear(1);
  t.AddLine(u"x");
  EXPECT_FALSE(t.ExportToCSV(Path("missing/folder/x.csv"), u";", u"\""));
  EXPECT_FALSE(t.ExportToCSV(Utf8ToString(dir_.string()), u";", u"\""));  // a folder
}

// A file system whose files take no writes: the disk is full.
class FullDiskEnv : public platform::EnvWrapper {
 public:
  FullDiskEnv() : EnvWrapper(platform::Env::Default()) {}
  class FullFile : public platform::File {
   public:
    explicit FullFile(std::unique_ptr<platform::File> inner) : inner_(std::move(inner)) {}
    bool ReadAt(uint64_t o, void* b, size_t n, size_t* got) override { return inner_->ReadAt(o, b, n, got); }
    bool WriteAt(uint64_t, const void*, size_t) override { return false; }
    bool GetSize(uint64_t* size) override { return inner_->GetSize(size); }
    bool Truncate(uint64_t size) override { return inner_->Truncate(size); }
    bool Sync() override { return inner_->Sync(); }
    bool LockRange(uint64_t o, uint64_t l, bool x) override { return inner_->LockRange(o, l, x); }
    bool UnlockRange(uint64_t o, uint64_t l) override { return inner_->UnlockRange(o, l); }

   private:
    std::unique_ptr<platform::File> inner_;
  };
  std::unique_ptr<platform::File> OpenFile(const std::string& p, const platform::OpenOptions& o) override {
    auto inner = EnvWrapper::OpenFile(p, o);
    return inner ? std::make_unique<FullFile>(std::move(inner)) : nullptr;
  }
};

TEST_F(TArrayFiles, ExportReportsAFailedWrite) {
  TArray t;
  t.Clear(1);
  t.AddLine(u"x");
  FullDiskEnv env;
  platform::Env* previous = platform::Env::SetDefaultForTesting(&env);
  const bool written = t.ExportToCSV(Path("full.csv"), u";", u"\"");
  platform::Env::SetDefaultForTesting(previous);
  EXPECT_FALSE(written);
}

// What the export writes, the file import reads back: header row first, as the front exports.
TEST_F(TArrayFiles, ExportAndImportRoundTrip) {
  TArray out;
  out.Clear(3);
  out.AddLine(u"Name");
  out.Add(u"City");
  out.Add(u"Note");
  out.AddLine(u"Smith; John");
  out.Add(u"K\u00f6ln");
  out.Add(u"says \"hi\"");
  out.AddLine(u"");
  out.Add(u"a;b;\"c");
  out.Add(u"x");
  for (int i = 0; i < 300; ++i) {
    out.AddLine(u"row" + IntToStrSafe(i));
    out.Add(u"\u65e5\u672c");
    out.Add(u"");
  }
  for (const char16_t* sep : {u";", u",", u"\t"}) {
    ASSERT_TRUE(out.ExportToCSV(Path("r.csv"), sep, u"\""));
    TArray in;
    ASSERT_TRUE(in.ImportFromFile(Path("r.csv"), sep));
    EXPECT_EQ(in.fields, (TStringList{u"NAME", u"CITY", u"NOTE"}));
    ASSERT_EQ(in.RowCount(), out.RowCount() - 1);
    EXPECT_EQ(in.GetText(1, u"name", u"?"), u"Smith; John");
    EXPECT_EQ(in.GetText(1, u"city", u"?"), u"K\u00f6ln");
    EXPECT_EQ(in.GetText(1, u"note", u"?"), u"says 'hi'");  // double quotes come back as single ones
    EXPECT_EQ(in.GetText(2, u"name", u"?"), u"");
    EXPECT_EQ(in.GetText(2, u"city", u"?"), u"a;b;'c");
    EXPECT_EQ(in.GetText(302, u"name", u"?"), u"row299");
    EXPECT_EQ(in.GetText(302, u"city", u"?"), u"\u65e5\u672c");
  }
}

TEST_F(TArrayFiles, ImportFromFileReadsSignaturesAndReportsMissingFiles) {
  TArray t;
  EXPECT_FALSE(t.ImportFromFile(Path("none.csv"), u";"));
  Write("empty.csv", "");
  EXPECT_TRUE(t.ImportFromFile(Path("empty.csv"), u";"));
  Write("signature-only.csv", "\xef\xbb\xbf");  // read, and no lines in it
  EXPECT_TRUE(t.ImportFromFile(Path("signature-only.csv"), u";"));
  EXPECT_FALSE(t.ImportFromFile(Utf8ToString(dir_.string()), u";"));  // a folder is no file
  Write("bom.csv",
        "\xef\xbb\xbf"
        "a;b\r\n\xc3\xa4;2\r\n");
  ASSERT_TRUE(t.ImportFromFile(Path("bom.csv"), u";"));
  EXPECT_EQ(t.GetText(1, u"A", u"?"), u"\u00e4");
  Write("utf16.csv", std::string("\xff\xfe"
                                 "a\0;\0b\0\n\0x\0;\0y\0",
                                 16));
  ASSERT_TRUE(t.ImportFromFile(Path("utf16.csv"), u";"));
  EXPECT_EQ(t.GetText(1, u"b", u"?"), u"y");
}

}  // namespace
}  // namespace nebix
