// The protocol's wire form: the document header and the BIN object stream written and read back.
#include "model/wire_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "platform/env.h"

namespace nebix {
namespace {

std::string WriteObjects(const std::vector<TBinObject>& l_Objects) {
  TBinObjectStream stream;
  for (const TBinObject& object : l_Objects) {
    stream.WriteBinMarker(kBinObjectMarker);
    stream.WriteBinString(object.TypeName);
    for (const auto& [name, value] : object.Fields) {
      stream.WriteBinString(name);
      stream.WriteBinString(value);
    }
    stream.WriteBinMarker(kBinObjectEnd);
  }
  stream.WriteBinMarker(kBinStreamEnd);
  return stream.TakeMemory();
}

TEST(WireForm, RequestAndReplyDocumentsShareTheirHeader) {
  auto request = NewRequestDocument();
  request->AddNode(u"COMMAND");
  request->ActiveNode->SetText(u"command", u"ping");
  const String text = request->AsText(false, false);
  EXPECT_NE(text.find(u"Vaultkeeper"), String::npos);
  auto reply = NewReplyDocument();
  EXPECT_NE(reply->AsText(false, false).find(u"Vaultkeeper"), String::npos);
}

TEST(WireForm, BinStreamReadsBackWhatWasWritten) {
  const std::vector<TBinObject> objects = {
      {u"Kunden", {{u"Name", u"M\u00fcller"}, {u"ID", u"1"}}},
      {u"Leer", {}},
      {u"Kunden", {{u"x", String(3, u'\u20ac')}, {u"ab", u"\r\n"}}},
  };
  const std::string bytes = WriteObjects(objects);
  TBinStreamReader reader(bytes);
  TBinObject read;
  for (const TBinObject& expected : objects) {
    ASSERT_TRUE(reader.Next(read));
    EXPECT_EQ(read.TypeName, expected.TypeName);
    EXPECT_EQ(read.Fields, expected.Fields);
  }
  EXPECT_FALSE(reader.Next(read));
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.Failed());

  const std::string no_objects = WriteObjects({});
  TBinStreamReader empty(no_objects);
  EXPECT_FALSE(empty.Next(read));
  EXPECT_TRUE(empty.AtEnd());
}

TEST(WireForm, CutOrDamagedBinStreamFailsWithoutReadingPastItsEnd) {
  const std::string whole = WriteObjects({{u"Kunden", {{u"Name", u"Meier"}}}});
  // Every cut short of the end mark fails (the last object may already have been read).
  for (size_t cut = 0; cut + 4 < whole.size(); ++cut) {
    TBinStreamReader reader(std::string_view(whole).substr(0, cut));
    TBinObject read;
    while (reader.Next(read)) {
    }
    EXPECT_TRUE(reader.Failed()) << cut;
    EXPECT_FALSE(reader.AtEnd()) << cut;
  }
  // A length far beyond the bytes left, a negative length and an unknown marker.
  for (const std::string& bad :
       {std::string("\x01\x00\x00\x00\xff\xff\xff\x7f", 8),
        std::string("\x01\x00\x00\x00\xfe\xff\xff\xff", 8), std::string("\x07\x00\x00\x00", 4)}) {
    TBinStreamReader reader(bad);
    TBinObject read;
    EXPECT_FALSE(reader.Next(read));
    EXPECT_TRUE(reader.Failed());
  }
}

// A budget that allows a fixed amount of stream memory and any spool file, and tracks what the
// stream holds of it.
class TMemoryBudget final : public TSpoolBudget {
 public:
  explicit TMemoryBudget(int64_t l_Memory) : left_(l_Memory) {}
  std::string NewFileName() override { return StringToUtf8(UniqueTempFileName(kBinSpoolSuffix)); }
  bool Take(int64_t) override { return true; }
  bool HoldMemory(int64_t l_Bytes) override {
    if (l_Bytes > left_) return false;
    left_ -= l_Bytes;
    held += l_Bytes;
    peak = std::max(peak, held);
    return true;
  }
  int64_t held = 0;
  int64_t peak = 0;

 private:
  int64_t left_;
};

std::string ReadSpool(TBinObjectStream& l_Stream) {
  std::shared_ptr<platform::File> file;
  std::string name;
  uint64_t size = 0;
  if (!l_Stream.TakeSpool(file, name, size)) return "<not spooled>";
  std::string bytes(size, '\0');
  size_t got = 0;
  file->ReadAt(0, bytes.data(), bytes.size(), &got);
  file.reset();
  std::remove(name.c_str());
  return bytes.substr(0, got);
}

TEST(WireForm, AStreamMovesToItsSpoolFileWhenItsMemoryIsNotGranted) {
  // Far below the spool limit, but beyond the memory the budget grants: the bytes go to the spool
  // file as they come, the same bytes as from memory, and the memory is given back.
  const String text(100000, u'x');
  std::string expected;
  {
    TBinObjectStream plain;
    for (int i = 0; i < 40; ++i) plain.WriteBinString(text);
    expected = plain.TakeMemory();
  }
  TMemoryBudget budget(1 << 20);
  {
    TBinObjectStream stream(kBinSpoolLimit, &budget);
    for (int i = 0; i < 40; ++i) stream.WriteBinString(text);
    ASSERT_FALSE(stream.Failed());
    EXPECT_TRUE(stream.Spooled()) << "a stream of 8 MB held in memory with 1 MB granted";
    EXPECT_LE(budget.peak, 1 << 20);
    EXPECT_EQ(ReadSpool(stream), expected);
  }
  EXPECT_EQ(budget.held, 0) << "memory the stream held is given back";

  // With the memory granted it stays in memory and holds what it takes until it ends.
  TMemoryBudget ample(64 << 20);
  {
    TBinObjectStream stream(kBinSpoolLimit, &ample);
    for (int i = 0; i < 40; ++i) stream.WriteBinString(text);
    EXPECT_FALSE(stream.Spooled());
    EXPECT_GE(ample.held, int64_t(expected.size()));
  }
  EXPECT_EQ(ample.held, 0);
  // Bytes taken from it keep what they hold: the budget's owner gives it back once they are gone
  // (a reply, once it has been written). What the stream allocated is counted, not only what it
  // wrote.
  {
    TBinObjectStream stream(kBinSpoolLimit, &ample);
    for (int i = 0; i < 40; ++i) stream.WriteBinString(text);
    const std::string taken = stream.TakeMemory();
    EXPECT_EQ(taken, expected);
    EXPECT_LE(int64_t(taken.capacity()), ample.held) << "the stream holds more than it counted";
    EXPECT_LT(ample.held, int64_t(taken.size()) + (256 << 10)) << "what the growth left over is kept";
  }
  EXPECT_GE(ample.held, int64_t(expected.size()));
}

}  // namespace
}  // namespace nebix
