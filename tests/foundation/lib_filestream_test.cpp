// Tests of the file streams and fsCopy: open modes and their share modes, close, seek, reads at the
// end of a file, and the byte-range copy with its defaults, chunking and clean-up.
#include "foundation/lib_filestream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/platform_test_util.h"
#include "foundation/lib_os.h"

using namespace nebix;
using nebix::testing::ScratchDir;

namespace {

String U(const std::string& s) { return Utf8ToString(s); }

using nebix::testing::ReadFile;
using nebix::testing::WriteFile;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace

TEST(FileStream, OpenModes) {
  ScratchDir dir;
  const String f = U(dir / "f.bin");
  TFileStreamHandle h;
  EXPECT_FALSE(fsOpen(h, f, 1));  // must exist
  EXPECT_EQ(h, nullptr);
  ASSERT_TRUE(fsOpen(h, f, 2));  // creates
  ASSERT_TRUE(fsWrite(h.get(), "hello", 5));
  ASSERT_TRUE(fsClose(h));
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(fsClose(h));  // nil: false, nothing done

  ASSERT_TRUE(fsOpen(h, f, 5));  // read only
  EXPECT_FALSE(fsWrite(h.get(), "x", 1));
  char buf[8] = {};
  int64_t read = 0;
  ASSERT_TRUE(fsReadCount(h.get(), buf, 8, read));
  EXPECT_EQ(read, 5);
  ASSERT_TRUE(fsReadCount(h.get(), buf, 8, read));  // at the end: true, nothing read
  EXPECT_EQ(read, 0);
  ASSERT_TRUE(fsSeek(h.get(), 1));
  ASSERT_TRUE(fsReadCount(h.get(), buf, 2, read));
  EXPECT_EQ(std::string(buf, 2), "el");
  EXPECT_FALSE(fsSeek(h.get(), -1));
  fsClose(h);

  ASSERT_TRUE(fsOpen(h, f, 2));  // empties an existing file
  EXPECT_EQ(h->Size(), 0);
  fsClose(h);

  EXPECT_FALSE(fsSeek(nullptr, 0));
  EXPECT_FALSE(fsRead(nullptr, buf, 1));
  int64_t written = 9;
  EXPECT_FALSE(fsWriteCount(nullptr, buf, 1, written));
  EXPECT_EQ(written, 0);
}

// Which second open succeeds while a first handle is held, by the modes the system passes and the
// share bits. Two handles of one process are kept apart like two processes.
TEST(FileStream, ShareModesBetweenHandles) {
  ScratchDir dir;
  const String f = U(dir / "db.nebix");
  WriteFile(dir / "db.nebix", "data");
  const struct {
    int64_t first, second;
    bool second_opens;
  } cases[] = {
      {1, 1, true},       {1, 5, true},       {5, 1, true},      {18, 18, false},    {18, 5, false},
      {5, 18, false},     {1, 18, false},     {5 | 32, 5, true}, {5 | 32, 1, false}, {1 | 8, 5, false},
      {5 | 128, 1, true}, {4 | 64, 1, false},  // others may write but not read: every open reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    TFileStreamHandle a, b;
    ASSERT_TRUE(fsOpen(a, f, c.first));
    EXPECT_EQ(fsOpen(b, f, c.second), c.second_opens);
  }
  // A refused open leaves the caller's handle as it was.
  TFileStreamHandle a, b;
  ASSERT_TRUE(fsOpen(a, f, 18));
  ASSERT_TRUE(fsOpen(b, U(dir / "other"), 2));
  TFileStream* before = b.get();
  EXPECT_FALSE(fsOpen(b, f, 18));
  EXPECT_EQ(b.get(), before);
}

TEST(FileStream, CopyWholeAndChunkedRanges) {
  ScratchDir dir;
  const std::string data = Pattern(2600000);
  WriteFile(dir / "src", data);
  const String src = U(dir / "src");
  const struct {
    int64_t source_pos, count;
    size_t expected_from, expected_len;
  } cases[] = {
      {0, 0, 0, 2600000},                   // count below 1: everything
      {100, -5, 100, 2599900},              // from the source position to the end
      {-3, 2500000, 0, 2500000},            // negative source position is 0; two chunks and 500,000
      {2000000, 1000000, 2000000, 600000},  // the source ends early: fewer bytes, still true
      {0, 1000000, 0, 1000000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string target = dir / ("t" + std::to_string(n++));
    int64_t target_pos = 0, copied = -1;
    ASSERT_TRUE(fsCopy(src, U(target), c.source_pos, c.count, target_pos, copied));
    EXPECT_EQ(copied, int64_t(c.expected_len));
    EXPECT_TRUE(ReadFile(target) == data.substr(c.expected_from, c.expected_len));
  }
}

TEST(FileStream, CopyIntoTargetPositions) {
  ScratchDir dir;
  WriteFile(dir / "src", "ABCDE");
  WriteFile(dir / "tgt", "0123456789");
  int64_t pos = -1, copied = 0;
  ASSERT_TRUE(fsCopy(U(dir / "src"), U(dir / "tgt"), 0, 0, pos, copied));  // append
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(ReadFile(dir / "tgt"), "0123456789ABCDE");
  pos = 2;
  ASSERT_TRUE(fsCopy(U(dir / "src"), U(dir / "tgt"), 1, 2, pos, copied));  // overwrite in place
  EXPECT_EQ(ReadFile(dir / "tgt"), "01BC456789ABCDE");
  pos = 20;
  ASSERT_TRUE(fsCopy(U(dir / "src"), U(dir / "tgt"), 0, 1, pos, copied));  // past the end: extends
  EXPECT_EQ(ReadFile(dir / "tgt"), std::string("01BC456789ABCDE") + std::string(5, '\0') + "A");
}

TEST(FileStream, CopyFailuresCleanUp) {
  ScratchDir dir;
  int64_t pos = 0, copied = 7;
  EXPECT_FALSE(fsCopy(U(dir / "missing"), U(dir / "new"), 0, 0, pos, copied));
  EXPECT_EQ(copied, 0);
  EXPECT_FALSE(IsExistingFile(U(dir / "new")));  // a target made by the failed call is removed

  // A target held exclusively elsewhere is not written.
  WriteFile(dir / "src", "abc");
  WriteFile(dir / "busy", "keep");
  TFileStreamHandle holder;
  ASSERT_TRUE(fsOpen(holder, U(dir / "busy"), 18));
  EXPECT_FALSE(fsCopy(U(dir / "src"), U(dir / "busy"), 0, 0, pos, copied));
  fsClose(holder);
  EXPECT_EQ(ReadFile(dir / "busy"), "keep");
}

TEST(FileStream, CopyReadsASourceThatOthersKeepFromWriting) {
  ScratchDir dir;
  WriteFile(dir / "container", "payload");
  TFileStreamHandle reader;
  ASSERT_TRUE(fsOpen(reader, U(dir / "container"), 5 | 32));  // read only, others may only read
  int64_t pos = 0, copied = 0;
  EXPECT_TRUE(fsCopy(U(dir / "container"), U(dir / "out"), 0, 0, pos, copied));
  EXPECT_EQ(ReadFile(dir / "out"), "payload");
}
