// Black-box tests of how the server reads a command document's text: a document whose bytes, or
// whose Base64 values, are not UTF-8 is refused with HTTP 400 and runs nothing (a batch none of its
// commands), in every way a client sends one (form POST, GET, batches of plain documents and of
// Base64 lines), and so is a character reference that names no character; UTF-8 text comes back
// exactly as sent, noncharacters included, on every kind.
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

// A character reference that names no character (NUL, a surrogate, a number past U+10FFFF, also
// one so large that it would wrap around to a character) is refused as text that is not UTF-8 is,
// wherever a plain document carries it; references that name a character, and text that merely
// looks like one, are stored as the character or text they are.
TEST_F(RequestText, ReferencesThatNameNoCharacterAreRefused) {
  const char* refused[] = {
      "a&#0;b",      "&#x0;",      "&#000;",     "&#x0000;",      "&#xD800;",      "&#xdfff;",
      "&#55296;",    "&#x110000;", "&#1114112;", "&#4294967361;", "&#x100000041;", "&#18446744073709551681;",
      "ok&#65;&#0;",
  };
  const struct {
    const char* Sent;
    const char* Stored;
  } kept[] = {
      {"&#65;&#x42;&#0067;", "ABC"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#xFFFE;", "\xEF\xBF\xBE"},
      {"x&#1;y", "x\x01y"},
      {"&amp;#0;", "&#0;"},
      {"&#X0;", "&#X0;"},  // no reference: "x" is lower case
      {"&#0", "&#0"},      // no reference without ";"
      {"&#;", "&#;"},
  };
  // The ways whose values are plain text, and the whole plain document as URL-safe Base64.
  std::vector<TWay> ways;
  for (const TWay& way : Ways()) {
    if (std::string(way.Name).find("plain") != std::string::npos) ways.push_back(way);
  }
  ways.push_back({"form POST, the plain document in Base64",
                  [this](const RequestText&, const std::string& f, const std::string& v) {
                    return server_->PostRaw("$xml=" +
                                            StringToUtf8(SafeBase64Encode(Utf8ToString(Plain(f, v)))));
                  }});
  int n = 0;
  for (const TWay& way : ways) {
    for (const char* value : refused) {
      const std::string field = "ref" + std::to_string(++n);
      SCOPED_TRACE(std::string(way.Name) + ", " + value);
      const THarnessReply reply = way.Send(*this, field, value);
      EXPECT_EQ(reply.Status, 400);
      EXPECT_EQ(reply.Body, "no command document: the text is not UTF-8");
      EXPECT_EQ(Stored(field), u"?");
      if (way.Batch) {
        EXPECT_EQ(Stored(field + "-before"), u"?");
      }
    }
    for (const auto& value : kept) {
      const std::string field = "ref" + std::to_string(++n);
      SCOPED_TRACE(std::string(way.Name) + ", " + value.Sent);
      const THarnessReply reply = way.Send(*this, field, value.Sent);
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Value(), u"0");
      EXPECT_EQ(StringToUtf8(Stored(field)), value.Stored);
    }
  }
  // Text that only looks like a reference where no reference is read (a comment, a CDATA section)
  // does not stop the command.
  const std::string connection = StringToUtf8(client_->Connection());
  const THarnessReply commented = server_->PostRaw(
      "$xml=" + TServerHarness::PercentEncode(
                    "<ROOT><!-- &#0; --><COMMAND command=\"setvalue\" dbconnection=\"" + connection +
                    "\" fieldname=\"commented\" value=\"ja\"/><![CDATA[&#0;]]></ROOT>"));
  EXPECT_EQ(commented.Status, 200);
  EXPECT_EQ(commented.Value(), u"0");
  EXPECT_EQ(Stored("commented"), u"ja");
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

namespace nebix::testing {
namespace {

// Noncharacters are characters: every kind stores them as sent and answers them back unchanged (an
// SQLite file holds their UTF-8 bytes, read with sqlite3), in values, objects and where clauses.
class StoredText : public TSharedServerTest<StoredText>, public ::testing::WithParamInterface<std::string> {};

TEST_P(StoredText, NoncharactersAreStoredAsSent) {
  const String name = UniqueDbName("nonchar", GetParam());
  auto client = OpenClient(*server_, name);
  ASSERT_EQ(client->AddTable(u"Note", {{u"Text", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}), u"0");
  const std::string utf8 =
      "a\xEF\xBF\xBE"
      "b\xEF\xBF\xBF"
      "c\xEF\xB7\x90"
      "d\xF0\x9F\xBF\xBE"
      "e";
  const String text = Utf8ToString(utf8);
  ASSERT_EQ(text.size(), 10u);
  const std::string hex = "61EFBFBE62EFBFBF63EFB79064F09FBFBE65";

  // A value sent as character references in a plain document, and one sent as Base64.
  const std::string plain =
      "<ROOT><COMMAND command=\"setvalue\" dbconnection=\"" + StringToUtf8(client->Connection()) +
      "\" fieldname=\"Zeichen\" value=\"a&#xFFFE;b&#xFFFF;c&#xFDD0;d&#x1FFFE;e\"/></ROOT>";
  ASSERT_EQ(server_->PostRaw("$xml=" + TServerHarness::PercentEncode(plain)).Value(), u"0");
  EXPECT_EQ(StringToUtf8(client->Send(u"getvalue", {{u"fieldname", u"Zeichen"}}).Result(u"value_field")),
            utf8);
  ASSERT_EQ(client->Create(u"Note", {{u"text", text}, {u"nr", u"1"}}, u"n1"), u"n1");

  auto read_back = [&] {
    const THarnessReply one = client->Send(u"getobject", {{u"id", u"n1@Note"}});
    const THarnessReply all = client->Send(u"getobjects", {{u"type", u"Note"}, {u"fields", u"Text"}});
    std::string got;
    for (const THarnessReply* reply : {&one, &all}) {
      for (pugi::xml_node o : Children(*reply, "OBJECTS", "OBJECT")) {
        for (const auto& [field, value] : Attributes(*reply, o))
          if (field == "text") got += value + "|";
      }
    }
    return got;
  };
  EXPECT_EQ(read_back(), utf8 + "|" + utf8 + "|");
  const String where = u"[Text] = \"" + text + u"\"";
  EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Note"}, {u"where", where}}).Result(u"objectcount"),
            u"1");
  // Another field changed: the text stays as it was.
  EXPECT_EQ(client->Update(u"EDIT", u"Note", u"n1", {{u"nr", u"2"}}).Value(), u"0");
  EXPECT_EQ(read_back(), utf8 + "|" + utf8 + "|");

  if (GetParam() == ".nebixdbx") {
    const std::string file = server_->LocalDbFolder() + "/" + StringToUtf8(name);
    EXPECT_EQ(Sqlite3On(file, "SELECT HEX(TEXT) FROM NOTE"), hex);
    EXPECT_EQ(Sqlite3On(file, "SELECT HEX(VALUE) FROM [\\$TAB_PAR] WHERE VARNAME = 'Zeichen'"), hex);
  }
  // Opened again, as stored.
  ASSERT_EQ(client->Send(u"closedatabase").Value(), u"0");
  client = OpenClient(*server_, name, false);
  EXPECT_EQ(read_back(), utf8 + "|" + utf8 + "|");
  EXPECT_EQ(StringToUtf8(client->Send(u"getvalue", {{u"fieldname", u"Zeichen"}}).Result(u"value_field")),
            utf8);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoredText, ::testing::Values(".nebix", ".nebixdbx", ".nebixnas"),
                         [](const ::testing::TestParamInfo<std::string>& l_Info) {
                           return l_Info.param == ".nebix"      ? std::string("Native")
                                  : l_Info.param == ".nebixdbx" ? std::string("Sqlite")
                                                                : std::string("FileFolder");
                         });

}  // namespace
}  // namespace nebix::testing
