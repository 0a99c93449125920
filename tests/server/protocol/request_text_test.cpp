// Black-box tests of how the server reads a command document's text: a document whose bytes, or
// whose Base64 values, are not UTF-8 is refused with HTTP 400 and runs nothing (a batch none of its
// commands), in every way a client sends one (form POST, GET, batches of plain documents and of
// Base64 lines); UTF-8 text comes back exactly as sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/lib_string_codec.h"
#include "server/protocol/objects_protocol_util.h"

namespace nebix::testing {
namespace {

class RequestText : public TSharedServerTest<RequestText> {
 protected:
  void SetUp() override { client_ = OpenClient(*server_, UniqueDbName("text")); }

  // A "setvalue" of the field to the value's bytes, as a plain XML document.
  std::string Plain(const std::string& l_Field, const std::string& l_Value) const {
    return "<ROOT><COMMAND command=\"setvalue\" dbconnection=\"" + StringToUtf8(client_->Connection()) +
           "\" fieldname=\"" + l_Field + "\" value=\"" + l_Value + "\"/></ROOT>";
  }
  // The same as the client sends it: Base64 values, the whole document in URL-safe Base64.
  std::string Coded(const std::string& l_Field, const std::string& l_Value) const {
    auto doc = client_->Command(u"setvalue", {{u"fieldname", Utf8ToString(l_Field)}});
    doc->xml.document_element().child("COMMAND").append_attribute("value").set_value(
        Base64EncodeBytes(l_Value).c_str());
    return StringToUtf8(doc->AsText(false, true));
  }
  String Stored(const std::string& l_Field) const {
    return client_->Send(u"getvalue", {{u"fieldname", Utf8ToString(l_Field)}, {u"default", u"?"}})
        .Result(u"value_field");
  }

  // One way of sending: the reply to a request that sets l_Field to l_Value, and the field that a
  // command before it in the same request sets ("" when there is none).
  struct TWay {
    const char* Name;
    std::function<THarnessReply(const RequestText&, const std::string&, const std::string&)> Send;
    bool Batch = false;
  };
  static std::vector<TWay> Ways() {
    auto post = [](const std::string& l_Document, const char* l_Path = "/nebix.function") {
      return server_->PostRaw("$xml=" + TServerHarness::PercentEncode(l_Document), l_Path);
    };
    auto get = [](const std::string& l_Document) {
      return server_->GetRaw("/nebix.function?$xml=" + TServerHarness::PercentEncode(l_Document));
    };
    return {
        {"form POST, plain",
         [=](const RequestText& t, const std::string& f, const std::string& v) { return post(t.Plain(f, v)); }},
        {"GET, plain",
         [=](const RequestText& t, const std::string& f, const std::string& v) { return get(t.Plain(f, v)); }},
        {"form POST, Base64",
         [=](const RequestText& t, const std::string& f, const std::string& v) { return post(t.Coded(f, v)); }},
        {"GET, Base64",
         [=](const RequestText& t, const std::string& f, const std::string& v) { return get(t.Coded(f, v)); }},
        {"batch of plain documents",
         [=](const RequestText& t, const std::string& f, const std::string& v) {
           return post("<TRANSACTION>" + t.Plain(f + "-before", "ok") + t.Plain(f, v) + "</TRANSACTION>",
                       "/nebix.transaction");
         },
         true},
        {"batch of Base64 lines",
         [=](const RequestText& t, const std::string& f, const std::string& v) {
           return post("<TRANSACTION>" + t.Coded(f + "-before", "ok") + "\r\n" + t.Coded(f, v) +
                           "\r\n</TRANSACTION>",
                       "/nebix.transaction");
         },
         true},
    };
  }

  std::unique_ptr<TClient> client_;
};

TEST_F(RequestText, TextThatIsNotUtf8IsRefusedAndRunsNothing) {
  const char* bad[] = {
      "\xC3",              // cut short
      "ab\x80",            // a continuation byte alone
      "\xC3\x28",          // a lead byte without its continuation
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xFF",
  };
  int n = 0;
  for (const TWay& way : Ways()) {
    for (const char* value : bad) {
      const std::string field = "bad" + std::to_string(++n);
      SCOPED_TRACE(std::string(way.Name) + ", case " + std::to_string(n));
      const THarnessReply reply = way.Send(*this, field, value);
      EXPECT_EQ(reply.Status, 400);
      EXPECT_NE(reply.Body.find("UTF-8"), std::string::npos) << reply.Body;
      EXPECT_EQ(Stored(field), u"?");
      if (way.Batch) {
        EXPECT_EQ(Stored(field + "-before"), u"?");
      }
    }
  }
}

TEST_F(RequestText, Utf8TextIsStoredExactly) {
  const char* good[] = {"Grüße", "naïve €", "\xF0\x9F\x98\x80 U+1F600", "ascii"};
  int n = 0;
  for (const TWay& way : Ways()) {
    for (const char* value : good) {
      const std::string field = "good" + std::to_string(++n);
      SCOPED_TRACE(std::string(way.Name) + ", " + value);
      const THarnessReply reply = way.Send(*this, field, value);
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Value(), u"0");
      EXPECT_EQ(StringToUtf8(Stored(field)), value);
      if (way.Batch) {
        EXPECT_EQ(Stored(field + "-before"), u"ok");
      }
    }
  }
}

// Field values of "updateobject" are read the same way: a bad one stores no object.
TEST_F(RequestText, AnObjectWithAValueThatIsNotUtf8IsNotStored) {
  ASSERT_EQ(client_->AddTable(u"Note", {{u"Text", kVarTypeVarchar}}), u"0");
  auto doc = client_->UpdateDocument(u"CREATE", u"Note", u"n1", {});
  doc->xml.document_element().child("OBJECT").append_attribute("text").set_value(
      Base64EncodeBytes("Gr\xFC\xDF" "e").c_str());  // Latin-1, not UTF-8
  const THarnessReply reply = server_->Post(*doc);
  EXPECT_EQ(reply.Status, 400);
  EXPECT_EQ(client_->Send(u"objectcount", {{u"types", u"Note"}}).Result(u"objectcount"), u"0");
}

}  // namespace
}  // namespace nebix::testing
