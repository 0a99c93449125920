// The protocol's wire form: the document header and the BIN object stream written and read back.
#include "model/wire_form.h"

#include <gtest/gtest.h>

#include <string>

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

  TBinStreamReader empty(WriteObjects({}));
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

}  // namespace
}  // namespace nebix
