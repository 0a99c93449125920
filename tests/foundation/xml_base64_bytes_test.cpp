// The Base64 reply bytes written straight from a document tree must equal the UTF-8 of AsText's
// Base64 text byte for byte; a view on an element reads it as a parsed copy would.
#include <gtest/gtest.h>

#include <string>

#include "foundation/lib_base.h"
#include "foundation/lib_xml.h"

namespace nebix {
namespace {

using namespace std::string_literals;

std::unique_ptr<TXML> Parse(const std::string& l_Utf8) {
  auto doc = TXML::CreateFromUtf8(l_Utf8, 0);
  EXPECT_TRUE(doc) << l_Utf8;
  return doc;
}

TEST(XmlBase64Bytes, EqualsTheWideTextsBase64) {
  std::string big = "<ROOT>";
  // Many multi-byte characters, so pugixml's output chunks end inside sequences.
  for (int i = 0; i < 4000; ++i)
    big += "<A v=\"\xC3\xA4" + std::to_string(i) + "\xE2\x82\xAC\xF0\x9F\x98\x80\"/>";
  big += "</ROOT>";
  const std::string cases[] = {
      "<ROOT/>",
      "<ROOT a=\"1\"/>",  // 1, 2 and 3 bytes in the last Base64 group
      "<ROOT ab=\"1\"/>",
      "<ROOT abc=\"1\"/>",
      "<ROOT><B>line one\nline two\r\nthree\rfour</B></ROOT>",
      "<ROOT a=\"&#10;&#13;&#9;\"/>",
      "<?xml version=\"1.0\"?><!-- note --><ROOT t=\"\xC3\xA4\xC3\x9F\xE2\x82\xAC "
      "\xE6\x97\xA5\xF0\x9F\x98\x80\"/>",
      "<ROOT><![CDATA[x\ny]]></ROOT><!--after\n-->",
      big,
  };
  for (const std::string& text : cases) {
    auto wide = Parse(text);
    auto bytes = Parse(text);
    ASSERT_TRUE(wide && bytes);
    EXPECT_EQ(bytes->AsBase64Bytes(false), StringToUtf8(wide->AsText(false, true))) << text.substr(0, 200);
    // Freeing leaves an empty document, as AsText does.
    EXPECT_EQ(bytes->AsBase64Bytes(true), StringToUtf8(wide->AsText(true, true)));
    EXPECT_FALSE(bytes->xml.first_child());
    EXPECT_EQ(bytes->AsBase64Bytes(false), "");
  }
}

TEST(XmlBase64Bytes, BadUtf8InTheTreeComesOutAsTheWideTextWouldHaveIt) {
  // Bytes that are no UTF-8 can reach the tree through a character reference to a surrogate.
  const std::string values[] = {"\xC3",         "a\xE2\x82", "\xED\xA0\x80z",
                                "\xF0\x9F\x98", "\xC0\x80",  "\xFF\xFE\n"};
  for (const std::string& value : values) {
    auto wide = Parse("<ROOT/>");
    auto bytes = Parse("<ROOT/>");
    wide->RootNode.append_attribute("v").set_value(value.c_str());
    bytes->RootNode.append_attribute("v").set_value(value.c_str());
    wide->RootNode.append_child(pugi::node_pcdata).set_value(value.c_str());
    bytes->RootNode.append_child(pugi::node_pcdata).set_value(value.c_str());
    EXPECT_EQ(bytes->AsBase64Bytes(false), StringToUtf8(wide->AsText(false, true)));
  }
}

// A reply written element by element into one element of the document, its Base64 text taken
// in pieces of any size, is the reply the whole tree would have given.
TEST(XmlBase64Stream, EqualsTheDocumentWrittenWhole) {
  const std::string values[] = {"plain", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "a<b&\"c\"\n\r\t", ""};
  for (const int count : {0, 1, 2, 3, 700}) {
    for (const size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
      const std::string text =
          "<?xml version=\"1.0\"?><ROOT title=\"t\"><XMLOPTIONS version=\"1\"/><RESULT value=\"0\"/>"
          "<OBJECTS/><AFTER x=\"1\"/></ROOT><!--tail-->";
      auto whole = Parse(text);
      auto streamed = Parse(text);
      ASSERT_TRUE(whole && streamed);
      pugi::xml_node hole = streamed->xml.document_element().child("OBJECTS");
      ASSERT_TRUE(hole);
      TXmlBase64Stream stream(*streamed, hole);
      std::string out;
      for (int i = 0; i < count; ++i) {
        for (pugi::xml_node objects : {whole->xml.document_element().child("OBJECTS"), hole}) {
          pugi::xml_node object = objects.append_child("OBJECT");
          object.append_attribute("n").set_value(std::to_string(i).c_str());
          object.append_attribute("v").set_value(values[static_cast<size_t>(i) % std::size(values)].c_str());
        }
        stream.Append(hole.last_child());
        EXPECT_FALSE(hole.first_child());
        if (stream.Out.size() >= piece) {
          out += stream.Out;
          stream.Out.clear();
        }
      }
      stream.Finish();
      out += stream.Out;
      EXPECT_EQ(out, whole->AsBase64Bytes(false)) << count << " objects, pieces of " << piece;
    }
  }
}

TEST(XmlView, ReadsAnElementOfAnotherDocumentAsItsRoot) {
  auto outer = Parse(
      "<TRANSACTION><ROOT><XMLOPTIONS version=\"7\" encoding=\"base64\" casesensitive=\"0\"/>"
      "<COMMAND command=\"x\"/></ROOT><ROOT><COMMAND command=\"y\"/></ROOT></TRANSACTION>");
  ASSERT_TRUE(outer);
  pugi::xml_node first = outer->xml.document_element().first_child();
  auto view = TXML::CreateView(first, 0);
  EXPECT_TRUE(view->CaseInsensitive);
  EXPECT_TRUE(view->IsBase64);
  EXPECT_EQ(view->BuildVersion, 7);
  EXPECT_EQ(view->GetNodeDirect(u"command")->Node.attribute("command").value(), "x"s);

  auto second = TXML::CreateView(first.next_sibling(), 0);
  EXPECT_FALSE(second->CaseInsensitive);
  EXPECT_FALSE(second->IsBase64);
  EXPECT_FALSE(second->GetNodeDirect(u"command"));
  EXPECT_TRUE(second->GetNodeDirect(u"COMMAND"));
  EXPECT_TRUE(TXML::CreateView(first.next_sibling(), 1)->CaseInsensitive);
}

}  // namespace
}  // namespace nebix
