// The XML document model on which every command and reply is built: a tree of elements under
// "ROOT" whose values are held as attributes, written through the system's own value coding
// (entity escaping, or Base64 of UTF-8 when the document's "XMLOPTIONS" say "base64"). The whole
// document text may travel as URL-safe Base64. Depends on pugixml (parsing, tree, serialisation),
// lib_string (numbers, Boolean words, case) and lib_string_codec (Base64).
//
// Nothing here throws. Parsing refuses documents with a DOCTYPE (no DTD, no entity
// declarations); pugixml never loads anything external. A handle on an absent element is safe:
// its readers return their defaults and its writers do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string_view>
#include <variant>

#include "foundation/lib_base.h"

namespace nebix {

// Entity escaping of attribute values: "&" first, then control characters, quotes, the euro
// sign and a fixed set of signs and letters as "&" + decimal code + ";". The result holds no
// control character, so documents stay on one line.
String EscapeXmlText(const String& l_Text);
// Reverse of EscapeXmlText; "&amp;" is undone last, so entity-like text comes back unchanged.
String UnescapeXmlText(const String& l_Text);
// Escaping for element text (SetInnerText): a CR LF pair becomes "<br>" (then escaped), other
// line breaks, the backspace, quotes, "<", ">" and the euro sign become entities. No reverse.
String EscapeHtmlText(const String& l_Text);
// The value coding of every attribute setter and getter: Base64 of the UTF-8 bytes when
// l_IsBase64, else EscapeXmlText / UnescapeXmlText.
String EncodeXmlValue(const String& l_Text, bool l_IsBase64);
String DecodeXmlValue(const String& l_Text, bool l_IsBase64);

// A date-time for TXmlNode::SetValue (a bare double would be written as a number).
struct TXmlDateTime {
  TDateTime Value = 0;
};
// The values SetValue accepts; std::monostate is the empty value.
using TXmlValue = std::variant<std::monostate, String, int64_t, double, bool, TXmlDateTime>;

// A light handle on one element of a document. Freeing a handle never removes the element;
// a handle must not outlive its document. A handle whose Node is empty answers every reader
// with its default and ignores every writer.
class TXmlNode {
 public:
  TXmlNode(pugi::xml_node l_Node, bool l_CaseInsensitive, bool l_IsBase64);

  bool CaseInsensitive = false;
  pugi::xml_node Node;
  bool IsBase64 = false;

  // l_Default when the attribute is absent, else its decoded value.
  String GetText(StringView l_Field, const String& l_Default) const;
  // Whether the attribute is there, and its decoded value into l_Value when it is: Exists and
  // GetText in one lookup.
  bool FindText(StringView l_Field, String& l_Value) const;
  // Absent attribute: 0; empty or not a 32-bit integer: l_Default.
  int64_t GetInt(StringView l_Field, int64_t l_Default) const;
  // Read in the process number format; absent or empty: 0, invalid: l_Default.
  double GetFloat(StringView l_Field, double l_Default) const;
  // Read with "." (or the system separator); absent or empty: 0, invalid: l_Default.
  double GetFloat_(StringView l_Field, double l_Default) const;
  // StrIsTrue of the value; an absent attribute is false whatever l_Default says.
  bool GetBool(StringView l_Field, bool l_Default) const;

  // Sets the attribute to the coded value, replacing an existing one in place.
  void SetText(StringView l_Field, const String& l_Value);
  // The value's text form: texts as they are, integers in decimal, floats in the process
  // format, Booleans "True"/"False", date-times in the system's date format, empty as "".
  void SetValue(StringView l_Field, const TXmlValue& l_Value);
  // The dot form of the number, for values that travel.
  void SetFloat_(StringView l_Field, double l_Value);
  void SetInt(StringView l_Field, int32_t l_Value);
  // Replaces the element's content by the text EscapeHtmlText(l_Value). Handles on the former
  // children, and other handles on this element that were walking its children, become invalid.
  void SetInnerText(const String& l_Value);

  // The element's own XML text; empty for an absent element.
  String AsText() const;
  bool Exists(StringView l_Field) const;
  // Number of child nodes (elements, text, comments). Remembered while the element's first and
  // last child stay the same, so a loop that asks for it on every step stays linear.
  int Count() const;
  // A new handle on the child node at the 0-based index; a handle on no node when the index
  // lies outside 0..Count()-1. Walking the indexes upwards costs one step each, since the
  // handle remembers the child it returned last.
  std::unique_ptr<TXmlNode> GetNode(int l_Index) const;
  // Appends a child element (name upper-cased in case-insensitive handles) and returns a new
  // handle on it; a handle on no node when this handle is empty or the name is invalid.
  std::unique_ptr<TXmlNode> AddNode(const String& l_Name);

 private:
  // An attribute name as used: lower-cased in case-insensitive handles. A short ASCII name (the
  // usual one) is held in place, without an allocation.
  class TName {
   public:
    const char* c_str() const { return long_ ? text_.c_str() : short_; }
    std::string_view View() const {
      return long_ ? std::string_view(text_) : std::string_view(short_, size_);
    }

   private:
    friend class TXmlNode;
    char short_[32];
    size_t size_ = 0;
    bool long_ = false;
    std::string text_;
  };
  TName FieldName(StringView l_Field) const;
  void ForgetChildren() const;

  // The child returned last by GetNode(index), valid for the element it was taken from.
  mutable pugi::xml_node child_parent_;
  mutable pugi::xml_node child_node_;
  mutable int child_index_ = -1;
  // The last Count(), valid while the element and its first and last child are the same.
  mutable pugi::xml_node count_parent_, count_first_, count_last_;
  mutable int count_ = -1;
};

// One XML document. Not copyable; used by one thread at a time.
class TXML {
 public:
  // A new document: "ROOT" with "title" and "version", then "XMLOPTIONS" with "version" = "1",
  // "encoding" and "casesensitive".
  TXML(const String& l_Title, const String& l_Version, bool l_CaseInsensitive, const String& l_Encoding);
  ~TXML();
  TXML(const TXML&) = delete;
  TXML& operator=(const TXML&) = delete;

  // Parses a document; a text not starting with "<" is URL-safe Base64 and decoded first.
  // l_CaseInsensitive: -1 never, 1 always, 0 as the document's "XMLOPTIONS" say.
  // nullptr when the text does not parse (or holds a DOCTYPE); an empty text gives an empty
  // document without root.
  static std::unique_ptr<TXML> Create(const String& l_xmltext, int l_CaseInsensitive);
  // As Create for a plain (not Base64) document given as well-formed UTF-8: no wide copy is made.
  static std::unique_ptr<TXML> CreateFromUtf8(std::string_view l_Utf8, int l_CaseInsensitive);
  // A document that reads l_Root, an element of another document, as its root, with the options of
  // l_Root's "XMLOPTIONS" as Create would take them; nothing is copied. For reading only, and only
  // while the other document lives.
  static std::unique_ptr<TXML> CreateView(pugi::xml_node l_Root, int l_CaseInsensitive);
  // The same as the constructor, for callers that keep documents by pointer.
  static std::unique_ptr<TXML> Create(const String& l_Title, const String& l_Version, bool l_CaseInsensitive,
                                      const String& l_Encoding);

  bool CaseInsensitive = false;
  pugi::xml_document xml;
  // The node that paths start from; empty for an empty document.
  pugi::xml_node RootNode;
  // The element selected last by GetNode(l_path) or AddNode(l_Name); may be null.
  std::unique_ptr<TXmlNode> ActiveNode;
  String Encoding;
  bool IsBase64 = false;
  int32_t BuildVersion = 0;
  // The parsed text held, in a value or element text, a numeric character reference that names no
  // character ("&#0;", a surrogate, a number past U+10FFFF): the parser reads it as a NUL that cuts
  // the value, as bytes that are not UTF-8, or as the character its number wraps around to.
  bool RefersToNoCharacter = false;

  void ActiveNodeFree();
  // Finds the element at the path ("A/B/C" below RootNode); on success it becomes ActiveNode.
  // On failure ActiveNode stays as it was.
  bool GetNode(StringView l_path);
  // On success a new handle in l_Node and, with l_SetToActiveNode, a second one as ActiveNode;
  // on failure false and l_Node untouched.
  bool GetNode(StringView l_path, std::unique_ptr<TXmlNode>& l_Node, bool l_SetToActiveNode);
  // A new handle on the element at the path, or nullptr; ActiveNode unchanged.
  std::unique_ptr<TXmlNode> GetNodeDirect(StringView l_path) const;
  // Appends an element below the document element and makes it ActiveNode. False only when
  // the document has no document element or the name is not a valid element name.
  bool AddNode(const String& l_Name);
  // Appends an element below the document element; a new handle in l_Node, ActiveNode unchanged.
  bool AddNode(const String& l_Name, std::unique_ptr<TXmlNode>& l_Node);

  // True when every attribute value reads as UTF-8 text: its bytes and, in a Base64 document, the
  // bytes that the Base64 of each value below the root element stands for ("XMLOPTIONS" holds
  // plain values). A value that is not would be read with U+FFFD in place of its bad bytes. False
  // as well when the text referred to no character (RefersToNoCharacter): no text can be read as
  // the client wrote it there.
  bool ValuesAreUtf8() const;

  // The document text, each line ending in CR LF; with l_AsBase64 passed through
  // SafeBase64Encode. With l_Free the tree is released afterwards (the object itself stays with
  // its owner and is an empty document from then on).
  String AsText(bool l_Free, bool l_AsBase64);
  // The same bytes as AsText(l_Free, true) in UTF-8, written straight from the tree: neither the
  // plain text nor a wide copy is held.
  std::string AsBase64Bytes(bool l_Free);

  // Attribute readers on the element at the path; l_Default when the element is missing.
  String GetNodeText(StringView l_path, StringView l_Field, const String& l_Default,
                     bool l_SetToActiveNode = false);
  int64_t GetNodeInt(StringView l_path, StringView l_Field, int64_t l_Default,
                     bool l_SetToActiveNode = false);
  bool GetNodeBool(StringView l_path, StringView l_Field, bool l_Default, bool l_SetToActiveNode = false);
  double GetNodeFloat_(StringView l_path, StringView l_Field, double l_Default,
                       bool l_SetToActiveNode = false);

 private:
  TXML() = default;
  void TakeOptions(int l_CaseInsensitive);
  pugi::xml_node FindPath(StringView l_path) const;
  std::unique_ptr<TXmlNode> MakeHandle(pugi::xml_node l_Node) const;
};

// The bytes of TXML::AsBase64Bytes written in pieces, so that a long reply need not be held as a
// tree: the document around one element (the hole, which has no children of its own), with
// elements appended inside that element one at a time and printed at once. The Base64 text grows
// in Out, which the caller may empty between calls (it only ever holds whole groups).
class TXmlBase64Stream {
 public:
  TXmlBase64Stream(TXML& l_Doc, pugi::xml_node l_Hole);
  ~TXmlBase64Stream();
  TXmlBase64Stream(const TXmlBase64Stream&) = delete;
  TXmlBase64Stream& operator=(const TXmlBase64Stream&) = delete;

  // Prints l_Node as a child of the hole and removes it from the tree.
  void Append(pugi::xml_node l_Node);
  // Writes the rest of the document; with no element appended, the document as it stands.
  void Finish();

  std::string Out;

 private:
  void Start();

  TXML& doc_;
  pugi::xml_node hole_;
  pugi::xml_node top_;  // the top-level node that holds the hole
  std::string suffix_;  // the text of top_ after the hole's children
  bool started_ = false;
  class Writer;
  std::unique_ptr<Writer> writer_;
};

}  // namespace nebix
