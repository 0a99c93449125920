// Tests of the XML document model: the exact document text written here, the value coding in
// both encodings, parsing with its case and encoding options, paths, the readers' defaults,
// refusal of malformed and DOCTYPE documents, and safe handles on absent elements.
#include "foundation/lib_xml.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"

namespace nebix {
namespace {

using namespace std::string_literals;

// Each case is checked in both directions, so every pair must round-trip. For example, "&13;"
// escapes to "&amp;13;", which keeps unescaping from turning it into a carriage return. "<>"
// passes through unchanged.
TEST(XmlEscape, WritesTheFixedEntities) {
  const struct {
    String text, escaped;
  } cases[] = {
      {u"plain", u"plain"},
      {u"a&b", u"a&amp;b"},
      {u"\r\n", u"&13;&10;"},
      {u"\f\v\t\b", u"&12;&11;&9;&8;"},
      {u"\"'\u20AC", u"&quot;&apos;&euro;"},
      {u"<>", u"<>"},  // left to the DOM's own escaping
      {u"\u0390", u"&912;"},
      {u"\u03CA\u03CB", u"&970;\u03CB"},
      {u"\u001B", u"&27;"},
      {u"x\u0000\u0007\u000E\u001F"s, u"x&0;&7;&14;&31;"},
      {u"\u221A\u2200\u2287", u"&8730;&8704;&8839;"},
      {u"\u0089\u008A\u008C\u009A\u009C\u008B", u"&137;&138;&140;&154;&156;\u008B"},
      {u"\u010C\u010D\u0130\u0131\u015E\u015F", u"&268;&269;&304;&305;&350;&351;"},
      {u"&13;", u"&amp;13;"},
      {u"\u00E4\u00DF", u"\u00E4\u00DF"},
  };
  for (const auto& c : cases) {
    // On failure, the expected escaped form is printed as UTF-8 so that entities and control
    // characters can be read.
    EXPECT_EQ(EscapeXmlText(c.text), c.escaped) << StringToUtf8(c.escaped);
    EXPECT_EQ(UnescapeXmlText(c.escaped), c.text) << StringToUtf8(c.escaped);
  }
}

// Every code unit below 0x2400 goes through escape and back in one string. This covers all control
// characters, Latin-1, Greek and the mathematical symbols used above.
TEST(XmlEscape, RoundTripsEveryCharacterAndEntityLikeText) {
  String all;
  // Values below 0x2400 are far below the surrogate range, so each cast gives a single valid
  // UTF-16 unit.
  for (char32_t c = 0; c < 0x2400; ++c) all.push_back(static_cast<char16_t>(c));
  const String escaped = EscapeXmlText(all);
  // Every code unit below 0x20 must have become a numeric entity, including code 0.
  for (char16_t c : escaped) EXPECT_GE(c, 0x20) << "control character left in the escaped text";
  EXPECT_EQ(UnescapeXmlText(escaped), all);
  // Inputs that look like entities, such as "&&912;;" or an unterminated "&euro", must come back
  // unchanged. Escaping their "&" to "&amp;" keeps unescaping from reading them as entities.
  for (const String text : {u"&13;", u"&amp;", u"&&912;;", u"&euro", u"&", u"&8730"}) {
    EXPECT_EQ(UnescapeXmlText(EscapeXmlText(text)), text) << StringToUtf8(text);
  }
}

// Unescaping only accepts the exact forms that escaping writes. Near misses stay as literal text.
TEST(XmlEscape, UnescapeTakesOnlyTheExactEntities) {
  const struct {
    String escaped, text;
  } cases[] = {
      {u"&013;", u"&013;"},  // no leading zeros
      {u"&65;", u"&65;"},    // "A" is never escaped
      {u"&99999999;", u"&99999999;"},
      {u"&amp;amp;", u"&amp;"},  // "&amp;" is undone last and once
      {u"&9;&10", u"\t&10"},
      {u"&EURO;", u"&EURO;"},
  };
  // For example, "&9;&10" gives a tab followed by the literal "&10", because the second entity has
  // no semicolon.
  for (const auto& c : cases) EXPECT_EQ(UnescapeXmlText(c.escaped), c.text) << StringToUtf8(c.escaped);
}

// HTML escaping has its own order. A CR LF pair becomes a break tag, while a lone CR or LF gets a
// named entity. Backspace becomes "&tab;", while a real tab is kept, and "<", "&" and ">" are
// escaped here rather than left to the DOM.
TEST(HtmlEscape, EscapesInItsOwnOrder) {
  const struct {
    String text, escaped;
  } cases[] = {
      {u"a\r\nb", u"a&lt;br&gt;b"},
      {u"\r|\n", u"&cr;|&lf;"},
      {u"\b\t", u"&tab;\t"},
      {u"<&>\"'\u20AC", u"&lt;&amp;&gt;&quot;&apos;&euro;"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHtmlText(c.text), c.escaped);
}

TEST(XmlValue, CodingFollowsTheEncoding) {
  // The flag selects the coding: true gives the Base64 form and false the XML-escaped text. In the
  // text form only "&" changes, since "<" is left for the DOM to escape.
  EXPECT_EQ(EncodeXmlValue(u"\u00E4&<", true), u"w6QmPA==");
  EXPECT_EQ(DecodeXmlValue(u"w6QmPA==", true), u"\u00E4&<");
  EXPECT_EQ(EncodeXmlValue(u"\u00E4&<", false), u"\u00E4&amp;<");
  EXPECT_EQ(DecodeXmlValue(u"\u00E4&amp;<", false), u"\u00E4&<");
  // A character outside the Basic Multilingual Plane, stored as a surrogate pair, must also
  // survive the Base64 path.
  EXPECT_EQ(DecodeXmlValue(EncodeXmlValue(u"\u20AC\u221A\U0001F600", true), true), u"\u20AC\u221A\U0001F600");
}

// Whatever way a setter takes (short or long, ASCII or not), the attribute holds the value coding
// of the text, and the reader gives the text back.
TEST(XmlValue, SettersWriteTheValueCodingOfEveryText) {
  // The embedded NUL is appended after construction because a literal would end the string at it.
  // The lengths 95 to 97 and 300 sit around and well past the same boundary.
  const String texts[] = {u"",
                          u"ping",
                          u"a b'c\"d&e<f>g",
                          String(u"\t\r\n\x01\x1F\x7F x") + char16_t{0} + u"y",
                          String(95, u'x') + u"&",
                          String(96, u'y'),
                          String(97, u'z'),
                          String(300, u'w'),
                          u"\u00E4\u20AC\u221A",
                          u"\U0001F600",
                          String(96, u'a') + u"\u00E4"};
  // Each text is stored under both encodings. The raw pugixml attribute must equal the UTF-8 of
  // EncodeXmlValue in the matching mode.
  for (const bool base64 : {true, false}) {
    TXML xml(u"T", u"1", true, base64 ? u"base64" : u"");
    ASSERT_TRUE(xml.AddNode(u"result"));
    for (const String& text : texts) {
      // The same attribute "v" is written on every pass, so each check reads the value just set.
      xml.ActiveNode->SetText(u"v", text);
      EXPECT_EQ(xml.ActiveNode->Node.attribute("v").value(), StringToUtf8(EncodeXmlValue(text, base64)))
          << base64 << " " << StringToUtf8(text);
      EXPECT_EQ(xml.ActiveNode->GetText(u"v", u"-"), text) << base64 << " " << StringToUtf8(text);
    }
  }
}

// With the third argument true, element names are upper-cased and attribute names lower-cased, and
// casesensitive is written as "0". With false, names keep their case.
TEST(Xml, NewDocumentHasTheFixedLayout) {
  TXML xml(u"T", u"1", true, u"base64");
  // BuildVersion is the version argument "1" read as a number.
  EXPECT_EQ(xml.BuildVersion, 1);
  EXPECT_TRUE(xml.IsBase64);
  ASSERT_TRUE(xml.AddNode(u"result"));
  ASSERT_TRUE(xml.ActiveNode);
  xml.ActiveNode->SetInt(u"Value", 0);
  // The second false selects the plain text form, and the output ends in CR LF.
  EXPECT_EQ(
      xml.AsText(false, false),
      u"<ROOT title=\"T\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"base64\" casesensitive=\"0\"/>"
      u"<RESULT value=\"MA==\"/></ROOT>\r\n");

  TXML plain(u"A&B", u"2", false, u"");
  EXPECT_FALSE(plain.IsBase64);
  plain.AddNode(u"result");
  plain.ActiveNode->SetText(u"Value", u"\u00E4&<");
  // The title is escaped only by the DOM. The value is coded first ("&" becomes "&amp;"), then the
  // DOM escapes that "&" again and turns "<" into "&lt;".
  EXPECT_EQ(
      plain.AsText(false, false),
      u"<ROOT title=\"A&amp;B\" version=\"2\"><XMLOPTIONS version=\"1\" encoding=\"\" casesensitive=\"1\"/>"
      u"<result Value=\"\u00E4&amp;amp;&lt;\"/></ROOT>\r\n");
}

TEST(Xml, ValuesRoundTripThroughTextAndBase64Forms) {
  // " BASE64 ", with spaces and upper case, still counts as Base64, and Encoding keeps the text
  // exactly as given.
  for (const String encoding : {u"base64", u" BASE64 ", u""}) {
    TXML out(u"T", u"1", true, encoding);
    out.AddNode(u"result");
    out.ActiveNode->SetText(u"Value", u"\u00E4&<");
    out.ActiveNode->SetText(u"lines", u"a\r\nb");
    for (bool as_base64 : {false, true}) {
      const String text = out.AsText(false, as_base64);
      // The Base64 form is recognised by its first character not being "<", and Create uses that
      // to tell the two forms apart.
      EXPECT_EQ(text[0] == u'<', !as_base64);
      // Mode 0 follows the document's casesensitive option, which the writer set to "0", so
      // "VALUE" and "Lines" still match.
      auto in = TXML::Create(text, 0);
      ASSERT_TRUE(in) << StringToUtf8(text);
      EXPECT_TRUE(in->CaseInsensitive);
      EXPECT_EQ(in->IsBase64, !encoding.empty());
      EXPECT_EQ(in->Encoding, encoding);
      EXPECT_EQ(in->BuildVersion, 1);
      EXPECT_EQ(in->GetNodeText(u"result", u"VALUE", u""), u"\u00E4&<");
      EXPECT_EQ(in->GetNodeText(u"RESULT", u"Lines", u""), u"a\r\nb");
    }
  }
  TXML plain(u"T", u"1", false, u"");
  plain.AddNode(u"R");
  plain.ActiveNode->SetText(u"v", u"a\r\nb");
  // Without Base64, CR and LF are value-coded to "&13;&10;", and the DOM then escapes each "&" to
  // "&amp;".
  EXPECT_NE(plain.AsText(false, false).find(u"v=\"a&amp;13;&amp;10;b\""), String::npos);
}

TEST(Xml, ParseOptionsDecideCaseAndEncoding) {
  const String with_options_ci =
      u"<ROOT><XMLOPTIONS version=\"7\" encoding=\"base64\" casesensitive=\"0\"/><A x=\"MQ==\"/></ROOT>";
  const String with_options_cs = u"<ROOT><XMLOPTIONS casesensitive=\"1\"/><A x=\"1\"/></ROOT>";
  const String without_options = u"<ROOT><A x=\"1\"/></ROOT>";
  const struct {
    const String* text;
    int mode;
    bool case_insensitive;
  } cases[] = {
      {&with_options_ci, -1, false}, {&with_options_ci, 0, true},  {&with_options_ci, 1, true},
      {&with_options_cs, -1, false}, {&with_options_cs, 0, false}, {&with_options_cs, 1, true},
      {&without_options, -1, false}, {&without_options, 0, false}, {&without_options, 1, true},
  };
  for (const auto& c : cases) {
    auto xml = TXML::Create(*c.text, c.mode);
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->CaseInsensitive, c.case_insensitive) << StringToUtf8(*c.text) << " mode " << c.mode;
  }
  auto ci = TXML::Create(with_options_ci, 0);
  // BuildVersion comes from the version attribute of XMLOPTIONS.
  EXPECT_EQ(ci->BuildVersion, 7);
  EXPECT_TRUE(ci->IsBase64);
  // Because the encoding is base64, the attribute is decoded before being read as an integer,
  // which gives 1. The lookup ignores case in mode 0 here.
  EXPECT_EQ(ci->GetNodeInt(u"a", u"X", -1), 1);
  auto bare = TXML::Create(without_options, 0);
  // Without XMLOPTIONS, the version stays 0 and values are read as plain text.
  EXPECT_EQ(bare->BuildVersion, 0);
  EXPECT_FALSE(bare->IsBase64);
  EXPECT_EQ(bare->GetNodeInt(u"a", u"x", -1), -1);  // case-sensitive: "a" is not "A"
  EXPECT_EQ(bare->GetNodeInt(u"A", u"x", -1), 1);
}

TEST(Xml, ParseRefusesMalformedTextAndDoctypes) {
  // The refused inputs are an unclosed element, a closing tag in another case, any leading
  // whitespace, and a DOCTYPE with either internal entities or an external system identifier.
  const String refused[] = {
      u"<ROOT>",
      u"<ROOT></root>",
      u" <ROOT/>",  // taken for Base64 because it does not start with "<"
      u"\r\n<ROOT/>",
      u"<!DOCTYPE ROOT [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><ROOT v=\"&b;\"/>",
      u"<!DOCTYPE ROOT SYSTEM \"file:///etc/passwd\"><ROOT/>",
  };
  for (const String& text : refused) EXPECT_FALSE(TXML::Create(text, 0)) << StringToUtf8(text);
  // A DOCTYPE inside the Base64 form is refused as well, so the check also applies to the decoded
  // text.
  EXPECT_FALSE(
      TXML::Create(SafeBase64Encode(u"<!DOCTYPE R [<!ENTITY x SYSTEM \"/etc/passwd\">]><R>&x;</R>"), 0));

  // Empty input is not a failure. It gives a document without a root, where every call returns
  // null, false, its default or empty text.
  auto empty = TXML::Create(u"", 0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->RootNode);
  EXPECT_FALSE(empty->GetNode(u"ROOT"));
  EXPECT_FALSE(empty->AddNode(u"X"));
  EXPECT_FALSE(empty->ActiveNode);
  EXPECT_EQ(empty->GetNodeText(u"X", u"y", u"dflt"), u"dflt");
  EXPECT_EQ(empty->AsText(false, false), u"");
}

// When a declaration or comment comes before the document element, paths find nothing and readers
// return their defaults.
TEST(Xml, DeclarationOrCommentFirstHidesEveryPath) {
  for (const String prefix : {u"<?xml version=\"1.0\"?>", u"<!-- note -->"}) {
    auto xml = TXML::Create(prefix + u"<ROOT><A v=\"1\"/></ROOT>", 0);
    ASSERT_TRUE(xml);
    EXPECT_FALSE(xml->GetNode(u"A"));
    EXPECT_EQ(xml->GetNodeInt(u"A", u"v", 5), 5);
    // New elements still go below the document element.
    ASSERT_TRUE(xml->AddNode(u"B"));
    // The new element lands as the last child of ROOT.
    EXPECT_NE(xml->AsText(false, false).find(u"<B/></ROOT>"), String::npos);
  }
}

// Mode 1 is case-insensitive, so "result/objects" matches. Each "/" step takes the first matching
// child. "OBJECTS" alone finds nothing at the top level, and neither does an empty path or an
// empty step such as "//".
TEST(Xml, PathsFindTheFirstMatchAtEachStep) {
  auto xml = TXML::Create(
      u"<ROOT><RESULT n=\"1\"><OBJECTS n=\"a\"/></RESULT><RESULT n=\"2\"><OBJECTS n=\"b\"/></RESULT></ROOT>",
      1);
  ASSERT_TRUE(xml);
  const struct {
    String path;
    String n;
  } cases[] = {
      {u"RESULT", u"1"}, {u"result/objects", u"a"},  {u"RESULT/OBJECTS/X", u"-"}, {u"OBJECTS", u"-"},
      {u"", u"-"},       {u"RESULT//OBJECTS", u"-"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml->GetNodeText(c.path, u"N", u"-"), c.n) << StringToUtf8(c.path);
  // GetNodeDirect returns a handle without moving ActiveNode. ActiveNode is still empty after
  // every lookup in this test.
  auto direct = xml->GetNodeDirect(u"RESULT/OBJECTS");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->GetText(u"n", u""), u"a");
  EXPECT_FALSE(xml->GetNodeDirect(u"NOPE"));
  EXPECT_FALSE(xml->ActiveNode);
}

TEST(Xml, ActiveNodeChangesOnlyOnSuccess) {
  TXML xml(u"T", u"1", false, u"");
  xml.AddNode(u"A");
  xml.ActiveNode->SetText(u"v", u"a");
  xml.AddNode(u"B");
  xml.ActiveNode->SetText(u"v", u"b");
  // A successful GetNode moves ActiveNode to A, and the failed lookup of C that follows leaves it
  // there.
  ASSERT_TRUE(xml.GetNode(u"A"));
  EXPECT_FALSE(xml.GetNode(u"C"));
  ASSERT_TRUE(xml.ActiveNode);
  EXPECT_EQ(xml.ActiveNode->GetText(u"v", u""), u"a");

  std::unique_ptr<TXmlNode> node;
  // With an output handle, a failure leaves the handle empty. The third argument decides whether a
  // success also moves ActiveNode; false leaves it on A.
  EXPECT_FALSE(xml.GetNode(u"C", node, true));
  EXPECT_FALSE(node);
  ASSERT_TRUE(xml.GetNode(u"B", node, false));
  EXPECT_EQ(node->GetText(u"v", u""), u"b");
  EXPECT_EQ(xml.ActiveNode->GetText(u"v", u""), u"a");
  // A fourth argument of true makes GetNodeText move ActiveNode to the element it read, here B.
  EXPECT_EQ(xml.GetNodeText(u"B", u"v", u"", true), u"b");
  EXPECT_EQ(xml.ActiveNode->GetText(u"v", u""), u"b");

  std::unique_ptr<TXmlNode> added;
  // Adding through an output handle leaves ActiveNode on B.
  ASSERT_TRUE(xml.AddNode(u"C", added));
  EXPECT_EQ(xml.ActiveNode->GetText(u"v", u""), u"b");
  xml.ActiveNodeFree();
  EXPECT_FALSE(xml.ActiveNode);
}

TEST(Xml, ReadersReturnTheirDefaults) {
  auto xml = TXML::Create(
      u"<ROOT><XMLOPTIONS casesensitive=\"0\"/><A i=\"42\" neg=\"-7\" e=\"\" big=\"3000000000\" bad=\"x\" "
      u"f=\"1.5\" fc=\"2,5\" b=\"ja\" nb=\"0\"/></ROOT>",
      0);
  ASSERT_TRUE(xml);
  const struct {
    String field;
    int64_t value;
  } ints[] = {{u"i", 42}, {u"NEG", -7}, {u"absent", 0}, {u"e", 99}, {u"big", 99}, {u"bad", 99}};
  for (const auto& c : ints) EXPECT_EQ(xml->GetNodeInt(u"A", c.field, 99), c.value) << StringToUtf8(c.field);
  // When the element is missing, the default comes back.
  EXPECT_EQ(xml->GetNodeInt(u"MISSING", u"i", 99), 99);

  // Floats follow the same rule, except that an empty attribute reads as 0 here where GetNodeInt
  // gave the default.
  EXPECT_DOUBLE_EQ(xml->GetNodeFloat_(u"A", u"f", 9), 1.5);
  EXPECT_DOUBLE_EQ(xml->GetNodeFloat_(u"A", u"fc", 9), 2.5);  // the system separator reads too
  EXPECT_DOUBLE_EQ(xml->GetNodeFloat_(u"A", u"absent", 9), 0);
  EXPECT_DOUBLE_EQ(xml->GetNodeFloat_(u"A", u"e", 9), 0);
  EXPECT_DOUBLE_EQ(xml->GetNodeFloat_(u"A", u"bad", 9), 9);
  EXPECT_DOUBLE_EQ(xml->GetNodeFloat_(u"MISSING", u"f", 9), 9);

  // "ja" reads as true and "0" as false. An absent attribute gives the default at this level, but
  // the node's own GetBool reads it as false.
  EXPECT_TRUE(xml->GetNodeBool(u"A", u"b", false));
  EXPECT_FALSE(xml->GetNodeBool(u"A", u"nb", true));
  EXPECT_TRUE(xml->GetNodeBool(u"A", u"absent", true));
  EXPECT_FALSE(xml->GetNodeBool(u"A", u"absent", false));
  EXPECT_TRUE(xml->GetNodeBool(u"MISSING", u"b", true));

  auto a = xml->GetNodeDirect(u"A");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->GetBool(u"absent", true));
  EXPECT_EQ(a->GetText(u"absent", u"d"), u"d");
  // A present but empty attribute returns empty text rather than the default, and Exists matches
  // names regardless of case.
  EXPECT_EQ(a->GetText(u"e", u"d"), u"");
  EXPECT_TRUE(a->Exists(u"E"));
  EXPECT_FALSE(a->Exists(u"absent"));
  EXPECT_DOUBLE_EQ(a->GetFloat(u"fc", 9), 2.5);  // process format (German by default)
}

TEST(XmlNode, SettersWriteTheirTextForms) {
  TXML xml(u"T", u"1", true, u"");
  xml.AddNode(u"A");
  TXmlNode& a = *xml.ActiveNode;
  // Each overload writes a text form: booleans as "True" or "False", std::monostate as empty text,
  // and a double through FloatToStrSafe. SetFloat_ writes 1.5 with a dot.
  a.SetValue(u"S", String(u"x\"y"));
  a.SetValue(u"I", int64_t{-12});
  a.SetValue(u"T", true);
  a.SetValue(u"F", false);
  a.SetValue(u"E", std::monostate{});
  a.SetValue(u"D", 1.5);
  a.SetFloat_(u"Dot", 1.5);
  a.SetInt(u"N", 7);
  // Names are lower-cased in this case-insensitive document, so "n" reaches the attribute that
  // SetInt wrote as "N".
  a.SetText(u"n", u"8");  // replaces in place
  EXPECT_EQ(a.GetText(u"s", u""), u"x\"y");
  EXPECT_EQ(a.GetText(u"i", u""), u"-12");
  EXPECT_EQ(a.GetText(u"t", u""), u"True");
  EXPECT_EQ(a.GetText(u"f", u""), u"False");
  EXPECT_EQ(a.GetText(u"e", u"-"), u"");
  EXPECT_EQ(a.GetText(u"d", u""), FloatToStrSafe(1.5));
  EXPECT_EQ(a.GetText(u"dot", u""), u"1.5");
  // Attributes appear in the order they were first set. The quote is value-coded to "&quot;", and
  // the DOM then escapes its "&" again.
  EXPECT_EQ(a.AsText(), u"<A s=\"x&amp;quot;y\" i=\"-12\" t=\"True\" f=\"False\" e=\"\" d=\"" +
                            FloatToStrSafe(1.5) + u"\" dot=\"1.5\" n=\"8\"/>");
}

TEST(XmlNode, ChildrenByIndexAndNestedElements) {
  TXML xml(u"T", u"1", true, u"");
  std::unique_ptr<TXmlNode> objects;
  ASSERT_TRUE(xml.AddNode(u"objects", objects));
  auto first = objects->AddNode(u"object");
  first->SetText(u"id", u"1");
  objects->AddNode(u"object")->SetText(u"id", u"2");
  EXPECT_EQ(objects->Count(), 2);
  EXPECT_EQ(objects->GetNode(1)->GetText(u"ID", u""), u"2");
  // An index out of range returns a handle whose Node is empty, never a null pointer.
  for (int index : {-1, 2, 1000}) {
    auto none = objects->GetNode(index);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->Node);
  }
  // Walking forwards, backwards and past children appended meanwhile.
  objects->AddNode(u"object")->SetText(u"id", u"3");
  EXPECT_EQ(objects->Count(), 3);
  // After a third child is appended, the indices are visited out of order and still each return
  // the right child.
  for (int index : {2, 0, 1, 2}) {
    EXPECT_EQ(objects->GetNode(index)->GetText(u"id", u""), IntToStrSafe(index + 1)) << index;
  }
  // A second handle on the same element adds a child, and the first handle counts it and reaches
  // it by index.
  auto other = xml.GetNodeDirect(u"OBJECTS");
  other->AddNode(u"object");
  EXPECT_EQ(objects->Count(), 4);
  EXPECT_TRUE(objects->GetNode(3)->Node);
  // SetInnerText replaces all children with one text node, which index 0 then renders as the bare
  // text.
  objects->SetInnerText(u"t");
  EXPECT_EQ(objects->Count(), 1);
  EXPECT_EQ(objects->GetNode(0)->AsText(), u"t");
  EXPECT_FALSE(objects->GetNode(1)->Node);
}

TEST(XmlNode, ParsedChildrenReadBack) {
  TXML xml(u"T", u"1", true, u"");
  std::unique_ptr<TXmlNode> objects;
  ASSERT_TRUE(xml.AddNode(u"objects", objects));
  objects->AddNode(u"object")->SetText(u"id", u"1");
  objects->AddNode(u"object")->SetText(u"id", u"2");
  // The built document is parsed back. Its element names were upper-cased by the writer, and the
  // path returns the first OBJECT.
  auto root = TXML::Create(xml.AsText(false, false), 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetNodeText(u"OBJECTS/OBJECT", u"id", u""), u"1");
  auto handle = root->GetNodeDirect(u"objects");
  EXPECT_EQ(handle->Count(), 2);
  EXPECT_EQ(handle->AsText(), u"<OBJECTS><OBJECT id=\"1\"/><OBJECT id=\"2\"/></OBJECTS>");
}

TEST(XmlNode, HandleOnNoElementIsSafeEverywhere) {
  // The handle wraps an empty pugixml node. Readers return defaults or zero, setters change
  // nothing, and child calls return handles with an empty Node.
  TXmlNode none(pugi::xml_node(), true, false);
  EXPECT_EQ(none.GetText(u"a", u"d"), u"d");
  EXPECT_EQ(none.GetInt(u"a", 5), 0);  // absent attribute reads "0"
  EXPECT_DOUBLE_EQ(none.GetFloat(u"a", 5), 0);
  EXPECT_DOUBLE_EQ(none.GetFloat_(u"a", 5), 0);
  // GetBool gives false even though the default passed is true.
  EXPECT_FALSE(none.GetBool(u"a", true));
  none.SetText(u"a", u"b");
  none.SetValue(u"a", int64_t{1});
  none.SetFloat_(u"a", 1);
  none.SetInt(u"a", 1);
  none.SetInnerText(u"x");
  EXPECT_EQ(none.AsText(), u"");
  EXPECT_FALSE(none.Exists(u"a"));
  EXPECT_EQ(none.Count(), 0);
  EXPECT_FALSE(none.GetNode(0)->Node);
  EXPECT_FALSE(none.AddNode(u"X")->Node);
}

// Names that are not valid XML names are refused. AddNode returns false or an empty handle, and
// the attribute setters write nothing, as the bare "<OK/>" shows. The output therefore still
// parses.
TEST(XmlNode, InvalidNamesLeaveTheDocumentWellFormed) {
  TXML xml(u"T", u"1", false, u"");
  EXPECT_FALSE(xml.AddNode(u"a b"));
  EXPECT_FALSE(xml.AddNode(u""));
  ASSERT_TRUE(xml.AddNode(u"OK"));
  xml.ActiveNode->SetText(u"x=\"1\" y", u"v");
  xml.ActiveNode->SetText(u"1x", u"v");
  EXPECT_FALSE(xml.ActiveNode->AddNode(u"<bad>")->Node);
  const String text = xml.AsText(false, false);
  EXPECT_TRUE(TXML::Create(text, 0)) << StringToUtf8(text);
  EXPECT_NE(text.find(u"<OK/>"), String::npos);
}

TEST(XmlNode, InnerTextIsHtmlEscaped) {
  TXML xml(u"T", u"1", false, u"");
  xml.AddNode(u"P");
  // Inner text goes through HTML escaping, where CR LF becomes a break tag, and the DOM then
  // escapes each "&" again.
  xml.ActiveNode->SetInnerText(u"a\r\n<b>");
  EXPECT_EQ(xml.ActiveNode->AsText(), u"<P>a&amp;lt;br&amp;gt;&amp;lt;b&amp;gt;</P>");
}

TEST(Xml, AsTextEndsEveryLineInCrLfAndCanFreeTheTree) {
  auto xml = TXML::Create(u"<!--c-->\n<ROOT><A>x\ny</A></ROOT>", 0);
  ASSERT_TRUE(xml);
  // Every bare LF in the output becomes CR LF, including the one inside the text and the one after
  // the comment, and the output ends with CR LF.
  EXPECT_EQ(xml->AsText(false, false), u"<!--c-->\r\n<ROOT><A>x\r\ny</A></ROOT>\r\n");

  TXML built(u"T", u"1", false, u"");
  built.AddNode(u"A");
  // A first argument of true frees the tree after writing. ActiveNode and RootNode are then empty,
  // later output is empty and AddNode fails.
  const String text = built.AsText(true, false);
  EXPECT_NE(text.find(u"<A/>"), String::npos);
  EXPECT_FALSE(built.ActiveNode);
  EXPECT_FALSE(built.RootNode);
  EXPECT_EQ(built.AsText(false, false), u"");
  EXPECT_FALSE(built.AddNode(u"B"));
}

TEST(Xml, Base64FormLosesOnlyCharactersAboveLatin1) {
  TXML xml(u"T", u"1", false, u"");
  xml.AddNode(u"A");
  // In the Base64 form of the whole document, characters above Latin-1 come back as "?". The euro
  // survives only because value coding wrote it as an entity, while the plain form keeps all three
  // characters.
  xml.ActiveNode->SetText(u"v", u"\u00E4\u20AC\u0416");  // a-umlaut, euro (an entity), Zhe
  auto back = TXML::Create(xml.AsText(false, true), 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetNodeText(u"A", u"v", u""), u"\u00E4\u20AC?");
  auto plain = TXML::Create(xml.AsText(false, false), 0);
  EXPECT_EQ(plain->GetNodeText(u"A", u"v", u""), u"\u00E4\u20AC\u0416");
}

// Documents are built on threads that end before others read and drop them, with texts of sizes
// around the allocator's pages, so that freed pages are handed out again on every thread.
TEST(Xml, DocumentsOutliveTheThreadsThatBuiltThem) {
  const size_t sizes[] = {10, 20000, 33000, 70000};
  std::vector<std::unique_ptr<TXML>> docs(64);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> builders;
    // Builder t fills slots t, t+4, t+8 and so on. Each reader starts at (t+1)%4, so every
    // document is read and freed on a thread other than the one that built it.
    for (size_t t = 0; t < 4; ++t)
      builders.emplace_back([&docs, &sizes, t] {
        for (size_t i = t; i < docs.size(); i += 4) {
          auto doc = std::make_unique<TXML>(u"T", u"1", false, u"");
          doc->AddNode(u"R");
          doc->ActiveNode->SetText(u"v", String(sizes[i % 4], static_cast<char16_t>(u'a' + i % 26)));
          // The stored document comes from parsing, so its memory was allocated on this builder
          // thread.
          docs[i] = TXML::Create(doc->AsText(false, false), 0);  // parsed here, the built one dropped
        }
      });
    for (auto& b : builders) b.join();
    std::vector<std::thread> readers;
    for (size_t t = 0; t < 4; ++t)
      readers.emplace_back([&docs, &sizes, t] {
        for (size_t i = (t + 1) % 4; i < docs.size(); i += 4) {
          ASSERT_TRUE(docs[i]);
          EXPECT_EQ(docs[i]->GetNodeText(u"R", u"v", u""),
                    String(sizes[i % 4], static_cast<char16_t>(u'a' + i % 26)));
          // Every slot is freed here, and the second round refills all of them, so memory freed on
          // the reader threads is handed out again.
          docs[i].reset();
        }
      });
    for (auto& r : readers) r.join();
  }
}

// The parser's memory comes partly from blocks freed before: each block handed out holds at least
// what was asked, whatever was freed before it.
TEST(Xml, ParserMemoryIsAsLargeAsAsked) {
  // These are the hooks pugixml uses for its memory, called here directly.
  const auto allocate = pugi::get_memory_allocation_function();
  const auto deallocate = pugi::get_memory_deallocation_function();
  const size_t sizes[] = {100, 16000, 20000, 32800, 33000, 40000, 65000, 70000};
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> blocks;
    for (size_t size : sizes) {
      void* block = allocate(size);
      ASSERT_NE(block, nullptr);
      // malloc_usable_size assumes the blocks come from the malloc family. It checks that each
      // block can hold the whole request.
      EXPECT_GE(malloc_usable_size(block), size);
      // Every requested byte is written, so each block is used to its full asked size.
      std::memset(block, 0x5A, size);
      blocks.push_back(block);
    }
    // Freed in another order than taken, so the next round asks for sizes others had.
    for (size_t i = 0; i < blocks.size(); ++i) deallocate(blocks[(i * 3) % blocks.size()]);
  }
  // Asked for a little more than a block just freed holds: that block is too small. On a thread
  // of its own, so that the freed block is the one kept.
  std::thread([&] {
    for (size_t size : {16500, 33000, 60000}) {
      void* freed = allocate(size);
      ASSERT_NE(freed, nullptr);
      // The usable size of the block just freed is the base, and each request then asks for 1, 32
      // or 64 bytes more than that block holds.
      const size_t usable = malloc_usable_size(freed);
      deallocate(freed);
      for (size_t more : {1, 32, 64}) {
        void* block = allocate(usable + more);
        ASSERT_NE(block, nullptr);
        // The message names the freed block's usable size, which identifies the failing request.
        EXPECT_GE(malloc_usable_size(block), usable + more) << "a kept block of " << usable << " bytes";
        std::memset(block, 0x5A, usable + more);
        deallocate(block);
      }
    }
  }).join();
}

}  // namespace
}  // namespace nebix
