// Tests of the table definitions, the field type codes and families, the reading of SQL column
// types, and the XML form of table definitions.
#include <gtest/gtest.h>

#include "platform/platform_test_util.h"

#include <mutex>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "model/lib_nebixpublic.h"
#include "platform/operator_log.h"
using nebix::testing::OperatorCapture;

namespace nebix {
namespace {

TEST(VarType, NamesAndFamilies) {
  struct Case {
    int32_t code;
    const char16_t* name;
    int32_t family;
  };
  // Codes 4 and 49 share the name VARCHAR; INT64 (17) sits in family 1 with the text types, not in
  // family 2 with INTEGER.
  const Case cases[] = {
      {0, u"NONE", 1},      {1, u"AUX", 4},       {2, u"INTEGER", 2}, {3, u"FLOAT", 3},
      {4, u"VARCHAR", 1},   {5, u"TIME", 3},      {6, u"DATE", 2},    {7, u"DATETIME", 3},
      {8, u"BOOLEAN", 2},   {9, u"BIN", 4},       {16, u"FILE", 1},   {17, u"INT64", 1},
      {49, u"VARCHAR", 1},  {50, u"TINYTEXT", 1}, {51, u"TEXT", 1},   {52, u"MEDIUMTEXT", 1},
      {53, u"LONGTEXT", 1}, {54, u"TINYBLOB", 4}, {55, u"BLOB", 4},   {56, u"MEDIUMBLOB", 4},
      {57, u"LONGBLOB", 4}, {58, u"DECIMAL", 3},  {18, u"???", 1},    {10, u"???", 1},
      {48, u"???", 1},      {59, u"???", 1},      {-1, u"???", 1},    {240, u"???", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VarTypeToName(c.code), c.name) << c.code;
    EXPECT_EQ(VarTypeFamily(c.code), c.family) << c.code;
  }
}

TEST(SqlType, CodesLengthsAndDecimals) {
  struct Case {
    const char16_t* type;
    // subType and scale go to SqlTypeToVarType, scale also goes to SqlTypeDecimals, and length
    // goes to SqlTypeLength.
    int32_t subType, scale, length;  // the extra arguments
    int32_t code, len, decimals;     // the three answers
  };
  // Worked cases: a number in brackets is the length, and a second one after "," or "." is the
  // decimals; without brackets the length is 255, or the fixed size of a text or blob kind (-1 for
  // the long ones), and decimal or float get 999 decimals; an unknown or empty type reads as
  // VARCHAR (4); brackets without a number give length 0.
  const Case cases[] = {
      {u"varchar(80)", 0, 0, 0, 4, 80, 0},
      {u"decimal(10,2)", 0, 0, 0, 58, 10, 2},
      {u"DECIMAL(12.3)", 0, 0, 0, 58, 12, 3},
      {u"decimal", 0, 0, 0, 58, 255, 999},
      {u"float", 0, 0, 0, 3, 255, 999},
      {u"INT", 0, 0, 0, 2, 255, 0},
      {u"int64", 0, 0, 0, 2, 255, 0},
      {u"date", 0, 0, 0, 6, 255, 0},
      {u"time", 0, 0, 0, 5, 255, 0},
      {u"DateTime", 0, 0, 0, 7, 255, 0},
      {u"binary(16)", 0, 0, 0, 9, 16, 0},
      {u"boolean", 0, 0, 0, 8, 255, 0},
      {u"blob", 0, 0, 0, 55, 65535, 0},
      {u"text", 0, 0, 0, 51, 65535, 0},
      {u"mediumblob", 0, 0, 0, 56, 16777215, 0},
      {u"mediumtext", 0, 0, 0, 52, 16777215, 0},
      {u"tinyblob", 0, 0, 0, 54, 255, 0},
      {u"tinytext", 0, 0, 0, 50, 255, 0},
      {u"longblob", 0, 0, 0, 57, -1, 0},
      {u"LONGTEXT", 0, 0, 0, 53, -1, 0},
      {u"nonsense", 0, 0, 0, 4, 255, 0},
      {u"", 0, 0, 0, 4, 255, 0},
      {u"varchar(abc)", 0, 0, 0, 4, 0, 0},
      {u"varchar(", 0, 0, 0, 4, 0, 0},
      // Numeric type codes of Firebird/InterBase system tables.
      {u"37", 0, 0, 40, 4, 40, 0},
      {u"8", 0, 0, 0, 2, 255, 0},
      {u"8", 0, 2, 0, 58, 255, 999},
      {u"7", 0, 0, 0, 2, 255, 0},
      {u"16", 0, 0, 0, 2, 255, 0},
      {u"10", 0, 0, 0, 3, 255, 999},
      {u"12", 0, 0, 0, 6, 255, 0},
      {u"13", 0, 0, 0, 5, 255, 0},
      {u"35", 0, 0, 0, 7, 255, 0},
      {u"261", 0, 0, 0, 57, -1, 0},
      {u"261", 1, 0, 0, 53, -1, 0},
      {u"261", 2, 0, 0, 4, -1, 0},
  };
  // For the numeric codes only the length argument sets a length (37 with 40 gives 40), a scale
  // turns code 8 into DECIMAL, and subType chooses among the three answers for 261.
  for (const Case& c : cases) {
    const String type = c.type;
    EXPECT_EQ(SqlTypeToVarType(type, c.subType, c.scale), c.code) << StringToUtf8(type);
    EXPECT_EQ(SqlTypeLength(type, c.length), c.len) << StringToUtf8(type);
    EXPECT_EQ(SqlTypeDecimals(type, c.scale), c.decimals) << StringToUtf8(type);
  }
}

TEST(TdbeTableDef, AddFieldCapsLengthAndFillsDerivedValues) {
  struct Case {
    int64_t given;
    int32_t stored;
  };
  // Lengths above 2147483647 are capped to that value; 0 and -1 pass unchanged.
  const Case cases[] = {{80, 80},
                        {0, 0},
                        {-1, -1},
                        {2147483647, 2147483647},
                        {3000000000LL, 2147483647},
                        {4200000001LL, 2147483647},
                        {4294967295LL, 2147483647}};
  // One definition serves all cases; each AddField appends, so seven fields pile up.
  TdbeTableDef def;
  for (const Case& c : cases) {
    // AddField hands back the new field as well as storing it, and both copies are checked.
    const TdbeTableField field = def.AddField(u"größe", 64, kVarTypeDecimal, c.given, 2);
    EXPECT_EQ(field.Length, c.stored) << c.given;
    EXPECT_EQ(def.Fields.back().Length, c.stored);
  }
  const TdbeTableField& field = def.Fields.front();
  EXPECT_EQ(field.Name, u"größe");
  // NameU is the upper-case name: ö becomes Ö while ß stays as it is.
  EXPECT_EQ(field.NameU, u"GRÖßE");
  EXPECT_EQ(field.VarType, 58);
  // VarFam is derived from VarType: DECIMAL (58) belongs to family 3.
  EXPECT_EQ(field.VarFam, 3);
  EXPECT_EQ(field.Decimal, 2);
  EXPECT_EQ(field.Flags, 64);
  // AddField leaves NasField at 0.
  EXPECT_EQ(field.NasField, 0);
  EXPECT_EQ(def.Count(), 7);  // no duplicate check
}

TEST(TdbeTableDef, AddFieldNas) {
  struct Case {
    const char16_t* line;
    const char16_t* name;
    uint16_t column;
    int32_t flags;
  };
  // The line holds name, column and flags split at tabs: a non-numeric or empty column reads 0,
  // 70000 keeps only its low 16 bits (70000 - 65536 = 4464), and a fourth part is ignored; an
  // empty line still adds a field with an empty name.
  const Case cases[] = {
      {u"Photo\t3\t64", u"Photo", 3, 64}, {u"Doc", u"Doc", 0, 0},
      {u"X\tabc\t", u"X", 0, 0},          {u"Y\t70000\t1", u"Y", 4464, 1},
      {u"Z\t\t128\textra", u"Z", 0, 128}, {u"", u"", 0, 0},
  };
  for (const Case& c : cases) {
    TdbeTableDef def;
    const TdbeTableField field = def.AddFieldNas(c.line);
    ASSERT_EQ(def.Count(), 1);
    EXPECT_EQ(def.Fields[0].Name, c.name);
    EXPECT_EQ(field.NameU, UpperCase(c.name));
    // Each case gets type 55 (BLOB) in family 4 with no length or decimals, whatever its line
    // holds.
    EXPECT_EQ(field.VarType, 55);
    EXPECT_EQ(field.VarFam, 4);
    EXPECT_EQ(field.Length, 0);
    EXPECT_EQ(field.Decimal, 0);
    EXPECT_EQ(field.NasField, c.column) << StringToUtf8(c.line);
    EXPECT_EQ(field.Flags, c.flags) << StringToUtf8(c.line);
  }
}

TEST(TdbeTableDef, LookupByName) {
  TdbeTableDef def;
  def.AddField(u"Price", 0, kVarTypeFloat, 0, 2);
  def.AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
  def.AddField(u"Code  ", 0, kVarTypeInteger, 0, 0);
  struct Case {
    const char16_t* name;
    int32_t index;
    bool exists;
  };
  // The query is trimmed and compared without case; GetIndex also drops a leading "!" and a ".key"
  // style suffix, which Exists does not, so "!price.key" gets index 0 yet does not exist; the
  // stored name with trailing blanks is not matched, not even by itself.
  const Case cases[] = {
      {u"Price", 0, true},      {u"  price ", 0, true}, {u"!price.key", 0, false}, {u"!price", 0, false},
      {u"price.key", 0, false}, {u"NAME", 1, true},     {u"Code  ", -1, false},    {u"Code", -1, false},
      {u"unknown", -1, false},  {u"", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(def.GetIndex(c.name), c.index) << StringToUtf8(c.name);
    EXPECT_EQ(def.Exists(c.name), c.exists) << StringToUtf8(c.name);
  }
  // A stored name without blanks is found from a name with blanks.
  def.AddField(u"Code", 0, kVarTypeInteger, 0, 0);
  // Once a plain "Code" is added at index 3, the blank-padded query finds it.
  EXPECT_EQ(def.GetIndex(u"Code  "), 3);

  // The getters go through the same lookup, so "!price" gives FLOAT (3), and an unknown name gives
  // 0 from each.
  EXPECT_EQ(def.GetFieldType(u"!price"), 3);
  EXPECT_EQ(def.GetFieldStrLen(u"name"), 80);
  EXPECT_EQ(def.GetFieldDecLen(u"Price"), 2);
  EXPECT_EQ(def.GetFieldType(u"nope"), 0);
  EXPECT_EQ(def.GetFieldStrLen(u"nope"), 0);
  EXPECT_EQ(def.GetFieldDecLen(u"nope"), 0);
  // Names come as stored, blanks kept, each followed by CRLF; an empty definition gives an empty
  // text.
  EXPECT_EQ(def.GetFieldList(), u"Price\r\nName\r\nCode  \r\nCode\r\n");
  EXPECT_EQ(TdbeTableDef().GetFieldList(), u"");
}

// Collects the field names in order, so that whole lists can be compared.
std::vector<std::u16string> FieldNames(const TdbeTableDef& def) {
  std::vector<std::u16string> names;
  for (const TdbeTableField& f : def.Fields) names.push_back(f.Name);
  return names;
}

TEST(TdbeTableDef, ChangingFields) {
  TdbeTableDef def;
  def.AddField(u"A", 0, kVarTypeVarchar, 10, 0);
  def.AddFieldNas(u"B\t7\t0");
  def.AddField(u"C", 0, kVarTypeVarchar, 10, 0);

  // SetField overwrites in place, keeps NasField, grows with empty entries and returns no data.
  const TdbeTableField none = def.SetField(1, u"b2", 128, kVarTypeInteger, 5000000000LL, 1);
  // The value SetField returns carries no data: an empty name and type 0.
  EXPECT_TRUE(none.Name.empty());
  EXPECT_EQ(none.VarType, 0);
  EXPECT_EQ(def.Fields[1].Name, u"b2");
  EXPECT_EQ(def.Fields[1].NameU, u"B2");
  // INTEGER sets family 2, and the 5000000000 length is capped as in AddField.
  EXPECT_EQ(def.Fields[1].VarFam, 2);
  EXPECT_EQ(def.Fields[1].Length, 2147483647);
  EXPECT_EQ(def.Fields[1].Flags, 128);
  // 7 is the column from the "B\t7\t0" line, kept through the overwrite.
  EXPECT_EQ(def.Fields[1].NasField, 7);
  // Index 5 on three fields grows the list to six and leaves entries 3 and 4 empty.
  def.SetField(5, u"F", 0, kVarTypeDate, 0, 0);
  ASSERT_EQ(def.Count(), 6);
  EXPECT_TRUE(def.Fields[3].Name.empty());
  EXPECT_EQ(def.Fields[5].VarFam, 2);
  // A negative index is ignored.
  def.SetField(-1, u"G", 0, kVarTypeDate, 0, 0);
  EXPECT_EQ(def.Count(), 6);

  // InsField only for a new name and a position from 0 to Count; flags are kept whole.
  TdbeTableDef ins;
  ins.AddField(u"A", 0, kVarTypeVarchar, 10, 0);
  ins.AddField(u"C", 0, kVarTypeVarchar, 10, 0);
  // B goes in at 1; 4294967295 is capped, and the flags 0x10040 keep their bit above the low 16.
  EXPECT_TRUE(ins.InsField(u"B", 1, kVarTypeFloat, 4294967295LL, 3, 0x10040));
  // Position 3 equals Count once B is in, so Z is appended.
  EXPECT_TRUE(ins.InsField(u"Z", 3, kVarTypeVarchar, 1, 0, 0));
  EXPECT_TRUE(ins.InsField(u"_", 0, kVarTypeVarchar, 1, 0, 0));
  // " a " matches the existing A once trimmed and compared without case, so it is refused.
  EXPECT_FALSE(ins.InsField(u" a ", 0, kVarTypeVarchar, 1, 0, 0));
  // With five fields, 6 is past Count and is refused, and so is -1.
  EXPECT_FALSE(ins.InsField(u"Y", 6, kVarTypeVarchar, 1, 0, 0));
  EXPECT_FALSE(ins.InsField(u"Y", -1, kVarTypeVarchar, 1, 0, 0));
  EXPECT_EQ(FieldNames(ins), (std::vector<std::u16string>{u"_", u"A", u"B", u"C", u"Z"}));
  const TdbeTableField& b = ins.Fields[2];
  EXPECT_EQ(b.Flags, 0x10040);
  EXPECT_EQ(b.Length, 2147483647);
  EXPECT_EQ(b.Decimal, 3);
  EXPECT_EQ(b.VarFam, 3);
  EXPECT_EQ(b.NasField, 0);

  // DelField finds the field like GetIndex and moves the later ones down.
  EXPECT_TRUE(ins.DelField(u"!b.x"));
  EXPECT_FALSE(ins.DelField(u"nope"));
  EXPECT_EQ(FieldNames(ins), (std::vector<std::u16string>{u"_", u"A", u"C", u"Z"}));
}

TEST(TdbeTableDef, IsSystemTable) {
  // Names starting with "[" or "$" count as system tables, but a blank before the "$" does not.
  const std::pair<const char16_t*, bool> cases[] = {
      {u"[sys_Tables]", true}, {u"$FILELIST", true}, {u"Orders", false}, {u"", false}, {u" $x", false}};
  for (const auto& [name, system] : cases) {
    TdbeTableDef def;
    def.TypeName = name;
    EXPECT_EQ(def.IsSystemTable(), system) << StringToUtf8(name);
  }
}

TEST(TdbeTableDefs, LookupDeleteAndClear) {
  TdbeTableDefs defs;
  // Add with a page index and a position stores both.
  TdbeTableDef* orders = defs.Add(u"Orders", 3, 4096);
  EXPECT_EQ(orders->PageIndex, 3);
  EXPECT_EQ(orders->PagesPos, 4096);
  // The string overload uses only the type name; Name stays empty, the page values are 0 and both
  // sys indexes are -1.
  TdbeTableDef* items = defs.Add(u"Items", u"ignored");
  EXPECT_EQ(items->TypeName, u"Items");
  EXPECT_TRUE(items->Name.empty());
  EXPECT_EQ(items->PageIndex, 0);
  EXPECT_EQ(items->PagesPos, 0);
  EXPECT_EQ(items->sysParentIndex, -1);
  EXPECT_EQ(items->sysChildIndex, -1);
  // A null second argument is accepted too; that entry is then popped straight off TableDefs, so
  // two entries remain.
  EXPECT_EQ(defs.Add(u"Extra", nullptr)->TypeName, u"Extra");
  defs.TableDefs.pop_back();

  {
    // Collects operator messages for this scope; the lookups, trimmed and case-blind, succeed and
    // log nothing.
    OperatorCapture capture;
    EXPECT_EQ(defs.GetTableDef(u"  orders "), orders);
    EXPECT_EQ(defs.GetTypeIndex(u"ITEMS"), 1);
    EXPECT_EQ(defs.GetIndex(u"items "), 1);
    EXPECT_TRUE(defs.Exists(u" ORDERS"));
    EXPECT_TRUE(capture.Messages().empty());
  }
  {
    OperatorCapture capture;
    // A missing name returns null, logs one error with code -1020 and the name as given, and sets
    // LastDbeError.
    EXPECT_EQ(defs.GetTableDef(u"Missing "), nullptr);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"Fehler: -1020: keine Tabellendefinition dieses Namens: Missing "});
    EXPECT_EQ(LastDbeError(), kErrNoTableDef);
  }
  // The index overload returns null outside 0 to Count - 1.
  EXPECT_EQ(defs.GetTableDef(1), items);
  EXPECT_EQ(defs.GetTableDef(2), nullptr);
  EXPECT_EQ(defs.GetTableDef(-1), nullptr);

  // Delete empties the entry but keeps it in the list.
  orders->AddField(u"Total", 0, kVarTypeFloat, 0, 2);
  // Delete(0) clears Orders, name and fields alike, but keeps its slot; Delete(7) is out of range
  // and does nothing.
  defs.Delete(0);
  defs.Delete(7);
  EXPECT_EQ(defs.Count(), 2);
  EXPECT_EQ(defs.GetIndex(u"Orders"), -1);
  // The emptied slot has an empty name, so an empty query finds it at 0.
  EXPECT_EQ(defs.GetIndex(u""), 0);
  EXPECT_EQ(defs.GetTableDef(0)->Count(), 0);

  // Clear removes the slots themselves.
  defs.Clear();
  EXPECT_EQ(defs.Count(), 0);
}

// Lookups compare a key made once per table; it follows every way a table's name changes.
TEST(TdbeTableDefs, LookupFollowsRenamesDeletesAndDirectChanges) {
  TdbeTableDefs defs;
  defs.Add(u" Orders", 1, 0);
  defs.Add(u"Items", 2, 0);
  // Rename replaces the lookup key, and the blanks and case of the new name do not hinder finding
  // it.
  defs.Rename(0, u"Bestellungen ");
  EXPECT_EQ(defs.GetIndex(u"ORDERS"), -1);
  EXPECT_EQ(defs.GetIndex(u"bestellungen"), 0);
  EXPECT_EQ(defs.GetTableDef(0)->Name, u"Bestellungen ");
  defs.Rename(5, u"Nothing");  // out of range: nothing changes
  // A name set on the definition itself is found too.
  defs.GetTableDef(1)->TypeName = u"Posten";
  // Setting TypeName directly also moves the lookup from the old name to the new one.
  EXPECT_EQ(defs.GetIndex(u"items"), -1);
  EXPECT_EQ(defs.GetIndex(u"POSTEN"), 1);
  // Deleting a slot drops its name from lookup.
  defs.Delete(0);
  EXPECT_EQ(defs.GetIndex(u"Bestellungen"), -1);
  // The first of two equal names wins, before and after the first is renamed.
  defs.Add(u"posten", 3, 0);
  // Slots 1 and 2 both hold Posten in some case; the lower index wins until it is renamed.
  EXPECT_EQ(defs.GetIndex(u"Posten"), 1);
  defs.Rename(1, u"Alt");
  EXPECT_EQ(defs.GetIndex(u"Posten"), 2);
  // A copied definition keeps a key that matches its name.
  TdbeTableDefs other;
  *other.Add(u"x", 0, 0) = *defs.GetTableDef(2);
  // Assigning over a new entry brings the copied name's key along, so the copy answers to POSTEN.
  EXPECT_EQ(other.GetIndex(u"POSTEN"), 0);
}

// Writes definitions under an element of a document, turns the document into text and reads the
// text back into a new list.
void RoundTrip(const TdbeTableDefs& source, TdbeTableDefs& target, bool caseInsensitive,
               const String& encoding) {
  // The case rule and the encoding are what varies between round trips.
  TXML doc(u"tables", u"1", caseInsensitive, encoding);
  std::unique_ptr<TXmlNode> list;
  // The definitions go under a TABLEDEFS child, which is where the reader looks for them.
  ASSERT_TRUE(doc.AddNode(u"TABLEDEFS", list));
  EXPECT_TRUE(source.ToXml(*list));
  const String text = doc.AsText(false, true);

  // The text is parsed into a new document, so only what was written can come back.
  std::unique_ptr<TXML> read = TXML::Create(text, 0);
  ASSERT_NE(read, nullptr);
  std::unique_ptr<TXmlNode> node;
  ASSERT_TRUE(read->GetNode(u"TABLEDEFS", node, false));
  // FromXml appends to target, which the caller passes in empty.
  EXPECT_TRUE(target.FromXml(node.get()));
}

TEST(TdbeTableDefs, XmlRoundTripIsExact) {
  TdbeTableDefs source;
  TdbeTableDef* orders = source.Add(u"Orders", 1, 100);
  orders->AddField(u"Total", 64, kVarTypeDecimal, 12, 2);
  // Quotes, markup characters, umlauts and the euro sign in a name must survive escaping, and a
  // length of -1 must be kept.
  orders->AddField(u"Note \"<&>\" äöü €", 128, kVarTypeLongText, -1, 0);
  // A CRLF in a name must survive, and 4294967295 is already capped when it is stored.
  orders->AddField(u"Line\r\nBreak", 0, kVarTypeInt64, 4294967295LL, 0);
  orders->AddField(u"Data", 0, kVarTypeBlob, 0, 0);
  // A table with no fields must still come back as an entry.
  source.Add(u"$FILELIST", 2, 200);  // a table without fields
  TdbeTableDef* odd = source.Add(u"Größe & <Co>", 3, 300);
  // Extreme values: all 16 flag bits set, a type code with no name and a negative decimal count.
  odd->AddField(u"x", 0xFFFF, 999, 0, -5);

  // Plain, case-insensitive and base64-encoded documents must all give the same definitions.
  const std::pair<bool, const char16_t*> variants[] = {{false, u""}, {true, u""}, {false, u"base64"}};
  for (const auto& [caseInsensitive, encoding] : variants) {
    TdbeTableDefs target;
    RoundTrip(source, target, caseInsensitive, encoding);
    ASSERT_EQ(target.Count(), source.Count());
    for (int32_t t = 0; t < source.Count(); ++t) {
      const TdbeTableDef& a = *source.GetTableDef(t);
      const TdbeTableDef& b = *target.GetTableDef(t);
      EXPECT_EQ(b.TypeName, a.TypeName);
      ASSERT_EQ(b.Count(), a.Count()) << StringToUtf8(a.TypeName);
      for (int32_t f = 0; f < a.Count(); ++f) {
        const TdbeTableField& x = a.Fields[f];
        const TdbeTableField& y = b.Fields[f];
        EXPECT_EQ(y.Name, x.Name);
        // NameU and VarFam are compared too, whether they are read back or derived again.
        EXPECT_EQ(y.NameU, x.NameU);
        EXPECT_EQ(y.VarType, x.VarType);
        EXPECT_EQ(y.VarFam, x.VarFam);
        EXPECT_EQ(y.Length, x.Length);
        EXPECT_EQ(y.Decimal, x.Decimal);
        EXPECT_EQ(y.Flags, x.Flags);
      }
    }
  }
}

// Parses a document and gives a handle on the element at the path.
std::unique_ptr<TXmlNode> Parse(std::unique_ptr<TXML>& doc, const char16_t* xml, const char16_t* path) {
  // The document is handed back through doc, so the caller holds it alongside the node.
  doc = TXML::Create(xml, -1);
  std::unique_ptr<TXmlNode> node;
  if (doc == nullptr || !doc->GetNode(path, node, false)) return nullptr;
  return node;
}

TEST(TdbeTableDef, FromXmlRules) {
  std::unique_ptr<TXML> doc;

  // Without a name there is no table, and nothing is added.
  TdbeTableDef unnamed;
  auto node = Parse(doc, u"<ROOT><TABLE><FIELD Name=\"a\" VarType=\"4\"/></TABLE></ROOT>", u"TABLE");
  ASSERT_NE(node, nullptr);
  // A TABLE without a Name attribute makes FromXml fail without taking its fields, and a null node
  // fails too.
  EXPECT_FALSE(unnamed.FromXml(node.get()));
  EXPECT_EQ(unnamed.Count(), 0);
  EXPECT_FALSE(unnamed.FromXml(nullptr));

  // Every child element is a field whatever its name; missing numbers read 0; only the low
  // 16 bits of the flags survive; fields are appended to those present.
  node = Parse(
      doc,
      u"<ROOT><TABLE Name=\"T\"><FIELD Name=\"a\" Flags=\"70000\" VarType=\"2\" Length=\"9\" Decimal=\"1\"/>"
      u"<!-- note --><OTHER Name=\"b\"/></TABLE></ROOT>",
      u"TABLE");
  ASSERT_NE(node, nullptr);
  TdbeTableDef def;
  EXPECT_TRUE(def.FromXml(node.get()));
  EXPECT_EQ(def.TypeName, u"T");
  EXPECT_EQ(def.Name, u"T");
  // The XML comment is skipped and OTHER counts as a field, which gives two.
  ASSERT_EQ(def.Count(), 2);
  // 70000 keeps only its low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(def.Fields[0].Flags, 4464);
  EXPECT_EQ(def.Fields[0].VarType, 2);
  EXPECT_EQ(def.Fields[0].VarFam, 2);
  EXPECT_EQ(def.Fields[0].Length, 9);
  EXPECT_EQ(def.Fields[0].Decimal, 1);
  EXPECT_EQ(def.Fields[1].Name, u"b");
  // b has no VarType, so it reads 0 (NONE) and lands in family 1.
  EXPECT_EQ(def.Fields[1].VarType, 0);
  EXPECT_EQ(def.Fields[1].VarFam, 1);
  EXPECT_EQ(def.Fields[1].Flags, 0);

  // A definition that has a name keeps it and takes the fields.
  TdbeTableDef named;
  named.TypeName = u"Keep";
  named.AddField(u"first", 0, kVarTypeVarchar, 1, 0);
  // Read from the same node: the existing TypeName wins over "T", Name stays empty, and the two
  // fields follow "first".
  EXPECT_TRUE(named.FromXml(node.get()));
  EXPECT_EQ(named.TypeName, u"Keep");
  EXPECT_TRUE(named.Name.empty());
  EXPECT_EQ(FieldNames(named), (std::vector<std::u16string>{u"first", u"a", u"b"}));
}

TEST(TdbeTableDefs, FromXmlAppends) {
  std::unique_ptr<TXML> doc;
  auto node = Parse(doc,
                    u"<ROOT><LIST><TABLE Name=\"A\"><FIELD Name=\"x\"/></TABLE><TABLE/>"
                    u"<TABLE Name=\"B\"/></LIST></ROOT>",
                    u"LIST");
  ASSERT_NE(node, nullptr);
  TdbeTableDefs defs;
  defs.Add(u"A", 0, 0);
  // The three TABLE elements are appended after the A added by hand.
  EXPECT_TRUE(defs.FromXml(node.get()));
  // Nothing is cleared or merged; an unnamed element leaves an empty entry.
  ASSERT_EQ(defs.Count(), 4);
  // Slot 0 is the A added by hand, still without fields; the A from the XML, with its field x, is
  // a second entry.
  EXPECT_EQ(defs.GetTableDef(0)->Count(), 0);
  EXPECT_EQ(defs.GetTableDef(1)->TypeName, u"A");
  EXPECT_EQ(defs.GetTableDef(1)->Count(), 1);
  EXPECT_TRUE(defs.GetTableDef(2)->TypeName.empty());
  EXPECT_EQ(defs.GetTableDef(3)->TypeName, u"B");
}

}  // namespace
}  // namespace nebix
