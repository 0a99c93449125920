// Black-box tests of the protocol on ".nebixnas" databases (the file-folder engine) against the
// running server: creating and opening, tables and fields of every type, objects, lists with
// filters and orders, parameters, and names that would reach outside the database folder; the
// folder tree on disk is checked against its formats. The ".nebixsql" kind is checked too: it is
// "created" with -1032, creates nothing and never opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

namespace fs = std::filesystem;

// Fixture for the ".nebixnas" tests: each test gets a fresh database on server_, a client opened
// on it, and the path of the database's folder tree on disk.
class FileFolderProtocol : public nebix::testing::TSharedServerTest<FileFolderProtocol> {
 protected:
  void SetUp() override {
    name_ = UniqueDbName("nas", ".nebixnas");
    client_ = OpenClient(*server_, name_);
    const std::string file = StringToUtf8(name_);
    // The folder sits beside the header file and is named without the nine characters of
    // ".nebixnas", so a name "x.nebixnas" gives the folder "x".
    folder_ = fs::path(server_->LocalDbFolder()) / file.substr(0, file.size() - 9);
  }

  // Reads in binary so the "\r\n" line ends stay as written; a file that cannot be opened reads as
  // empty text.
  std::string Read(const fs::path& l_Relative) const {
    std::ifstream in(folder_ / l_Relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Returns an empty list when the reply has fewer objects than l_Index + 1, so a comparison fails
  // instead of reading past the end.
  std::vector<std::pair<std::string, std::string>> Object(const THarnessReply& l_Reply, size_t l_Index = 0) {
    const auto objects = Children(l_Reply, "OBJECTS", "OBJECT");
    if (objects.size() <= l_Index) return {};
    return Attributes(l_Reply, objects[l_Index]);
  }
  // One attribute of every object of a getobjects reply, in reply order.
  std::vector<std::string> Column(const THarnessReply& l_Reply, const std::string& l_Name) {
    // An object without the attribute adds an empty entry, so the column keeps one entry per
    // object; if a name repeats, its last value wins.
    std::vector<std::string> values;
    for (pugi::xml_node o : Children(l_Reply, "OBJECTS", "OBJECT")) {
      std::string value;
      for (const auto& [name, text] : Attributes(l_Reply, o)) {
        if (name == l_Name) value = text;
      }
      values.push_back(value);
    }
    return values;
  }

  // The database file name as sent to the server; folder_ is derived from it in SetUp.
  String name_;
  fs::path folder_;
  std::unique_ptr<TClient> client_;
};

TEST_F(FileFolderProtocol, CreateLaysOutTheFolderTree) {
  std::ifstream header(fs::path(server_->LocalDbFolder()) / StringToUtf8(name_), std::ios::binary);
  // The header file beside the folder holds exactly this one line.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(header), {}), ";Do not Delete this Headerfile!\r\n");
  EXPECT_TRUE(fs::is_directory(folder_ / "Objects"));
  // The front's folder-store tables are tables like any other.
  EXPECT_TRUE(fs::is_directory(folder_ / "Objects" / "$FILELIST.tab"));
  const std::string options = Read("options.obj");
  // rfind at position 0 is a prefix test: it answers 0 only when options.obj starts with the
  // version and id lines.
  EXPECT_EQ(options.rfind("DatabaseVersion=022013160401\r\nDatabaseID=04", 0), 0u) << options;
  // Creating it again fails; the folder is left alone.
  EXPECT_NE(server_->Post(*TServerHarness::Command(u"createdatabase", {{u"filename", name_}})).Value(), u"0");
  EXPECT_EQ(Read("options.obj"), options);
  // Nothing but the tree's own files is left behind by the writes.
  for (const auto& e : fs::recursive_directory_iterator(folder_)) {
    // A name starting with ".~" would be a file left behind by a write; the prefix test again uses
    // rfind at 0.
    EXPECT_NE(e.path().filename().string().rfind(".~", 0), 0u) << e.path();
  }
}

TEST_F(FileFolderProtocol, TablesOfEveryFieldTypeAndSchemaChanges) {
  const std::vector<std::pair<String, int32_t>> fields = {
      {u"Ganz", kVarTypeInteger}, {u"Zahl", kVarTypeFloat}, {u"Text", kVarTypeVarchar},
      {u"Zeit", kVarTypeTime},    {u"Tag", kVarTypeDate},   {u"Stempel", kVarTypeDateTime},
      {u"Ja", kVarTypeBoolean},   {u"Bin", kVarTypeBin},    {u"Datei", kVarTypeFile},
      {u"Gross", kVarTypeInt64},  {u"Blob", kVarTypeBlob},  {u"Dezimal", kVarTypeDecimal}};
  ASSERT_EQ(client_->AddTable(u"Alles", fields), u"0");
  // Adding a table that already exists answers 4.
  EXPECT_EQ(client_->AddTable(u"Alles", fields), u"4");
  // The field list is "NextField=" followed by one line per field: name, tab, number, tab, 0. The
  // twelve fields get numbers 1 to 12 in the order given, so NextField is 13.
  EXPECT_EQ(Read("Objects/Alles.tab/fieldlist.txt"),
            "NextField=13\r\nGanz\t1\t0\r\nZahl\t2\t0\r\nText\t3\t0\r\nZeit\t4\t0\r\nTag\t5\t0\r\n"
            "Stempel\t6\t0\r\nJa\t7\t0\r\nBin\t8\t0\r\nDatei\t9\t0\r\nGross\t10\t0\r\nBlob\t11\t0\r\n"
            "Dezimal\t12\t0\r\n");

  // Every field keeps its value as text; the table structure shows the engine's one type.
  const String id = client_->Create(u"Alles", {{u"ganz", u"42"},
                                               {u"zahl", u"2,5"},
                                               {u"text", u"a#b=c"},
                                               {u"zeit", u"12:30:00"},
                                               {u"tag", u"24.12.2019"},
                                               {u"stempel", u"24.12.2019 12:30:00"},
                                               {u"ja", u"J"},
                                               {u"gross", u"12345678901"},
                                               {u"dezimal", u"1.5"}});
  ASSERT_FALSE(id.empty());
  const std::string file = Read("Objects/Alles.tab/" + StringToUtf8(id) + ".obj");
  // One line per field that was sent, keyed by field number with "04" before the value; Bin, Datei
  // and Blob (8, 9, 11) were not sent and have no line. The "#" in "a#b=c" is stored as "#24".
  EXPECT_EQ(
      file,
      "1=0442\r\n2=042,5\r\n3=04a#24b=c\r\n4=0412:30:00\r\n5=0424.12.2019\r\n6=0424.12.2019 12:30:00\r\n"
      "7=04J\r\n10=0412345678901\r\n12=041.5\r\n");
  // The reply names fields in lower case, puts objecttype first and leaves out fields that were
  // never set.
  const auto object = Object(client_->Send(u"getobject", {{u"id", id}}));
  const std::vector<std::pair<std::string, std::string>> expected = {{"objecttype", "Alles"},
                                                                     {"ganz", "42"},
                                                                     {"zahl", "2,5"},
                                                                     {"text", "a#b=c"},
                                                                     {"zeit", "12:30:00"},
                                                                     {"tag", "24.12.2019"},
                                                                     {"stempel", "24.12.2019 12:30:00"},
                                                                     {"ja", "J"},
                                                                     {"gross", "12345678901"},
                                                                     {"dezimal", "1.5"}};
  EXPECT_EQ(object, expected);

  // Each case is a command, its attributes and the value it must answer. A duplicate field name, a
  // "/" in a name and a "../" in a table name all answer 4.
  const struct {
    const char16_t* word;
    TAttrs attributes;
    const char16_t* value;
  } cases[] = {
      {u"fieldinsert", {{u"table", u"Alles"}, {u"name", u"Erstes"}, {u"index", u"1"}}, u"0"},
      {u"fieldinsert", {{u"table", u"Alles"}, {u"name", u"Erstes"}}, u"4"},
      {u"fieldinsert", {{u"table", u"Alles"}, {u"name", u"a/b"}}, u"4"},
      {u"tablecreate", {{u"name", u"Leer"}}, u"0"},
      {u"tablecreate", {{u"name", u"../Leer"}}, u"4"},
      {u"fieldinsert", {{u"table", u"Leer"}, {u"name", u"Eins"}}, u"0"},
      {u"tablerename", {{u"from", u"Leer"}, {u"to", u"Neu"}}, u"0"},
      {u"tablerename", {{u"from", u"Neu"}, {u"to", u"../Neu"}}, u"4"},
      {u"tabledelete", {{u"name", u"Neu"}}, u"0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_->Send(c.word, c.attributes).Value(), c.value) << StringToUtf8(c.word);
  }
  // The first 31 characters are "NextField=14\r\n" (14), "Erstes\t13\t0\r\n" (13) and "Ganz" (4).
  // Erstes takes the next number, 13, yet is listed first because it was inserted at index 1.
  EXPECT_EQ(Read("Objects/Alles.tab/fieldlist.txt").substr(0, 31), "NextField=14\r\nErstes\t13\t0\r\nGanz");
  EXPECT_FALSE(fs::exists(folder_ / "Objects/Neu.tab"));
  // "../Leer" would have landed beside the database folder; no table may be there.
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "Leer.tab"));
  // The new field has no value in the old object; the others are where they were.
  EXPECT_EQ(Object(client_->Send(u"getobject", {{u"id", id}})), expected);
  // tablezip empties the table, leaving no objects, but keeps the table's field list.
  EXPECT_EQ(client_->Send(u"tablezip", {{u"name", u"Alles"}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"objectcount", {{u"types", u"Alles"}}).Result(u"objectcount"), u"0");
  EXPECT_TRUE(fs::exists(folder_ / "Objects/Alles.tab/fieldlist.txt"));
}

TEST_F(FileFolderProtocol, ObjectsAndLists) {
  ASSERT_EQ(client_->AddTable(
                u"Kunden", {{u"Name", kVarTypeVarchar}, {u"Ort", kVarTypeVarchar}, {u"Nr", kVarTypeInteger}}),
            u"0");
  ASSERT_EQ(client_->AddTable(u"Orte", {{u"Stadt", kVarTypeVarchar}}), u"0");
  const struct {
    const char16_t* name;
    const char16_t* ort;
    const char16_t* nr;
  } rows[] = {{u"Müller", u"Köln", u"3"},
              {u"Schmidt", u"Bonn", u"12"},
              {u"Adler", u"Köln", u"7"},
              {u"Zander", u"Bonn", u"1"},
              {u"Berg", u"Köln", u"20"}};
  std::vector<String> ids;
  for (const auto& r : rows) {
    ids.push_back(client_->Create(u"Kunden", {{u"name", r.name}, {u"ort", r.ort}, {u"nr", r.nr}}));
    ASSERT_FALSE(ids.back().empty());
  }
  // The third argument gives the object its own id, which becomes its file name.
  const String koeln = client_->Create(u"Orte", {{u"stadt", u"Köln"}}, u"stadt-koeln");
  EXPECT_EQ(koeln, u"stadt-koeln");
  EXPECT_TRUE(fs::exists(folder_ / "Objects/Orte.tab/stadt-koeln.obj"));
  EXPECT_EQ(Read("Objects/Kunden.tab/" + StringToUtf8(ids[0]) + ".obj"),
            "1=04Müller\r\n2=04Köln\r\n3=043\r\n");

  THarnessReply reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"order", u"Name"}});
  EXPECT_EQ(reply.Value(), u"0");
  EXPECT_EQ(Column(reply, "name"),
            (std::vector<std::string>{"Adler", "Berg", "Müller", "Schmidt", "Zander"}));
  // ":I" orders Nr as whole numbers: 20, 12, 7, 3, 1, where an order by text would put "7" before
  // "3" and "20" before "12".
  reply = client_->Send(u"getobjects", {{u"type", u"Kunden"}, {u"order", u"Nr:I DESC"}});
  EXPECT_EQ(Column(reply, "nr"), (std::vector<std::string>{"20", "12", "7", "3", "1"}));
  reply = client_->Send(u"getobjects",
                        {{u"type", u"Kunden"}, {u"where", u"[Ort]=\"Köln\""}, {u"order", u"Nr:I"}});
  // Only the three Köln rows match, ordered by number: Müller 3, Adler 7, Berg 20.
  EXPECT_EQ(Column(reply, "name"), (std::vector<std::string>{"Müller", "Adler", "Berg"}));
  reply = client_->Send(u"getobjects", {{u"type", u"Kunden|Orte"}, {u"maxcount", u"1"}});
  EXPECT_EQ(Children(reply, "OBJECTS", "OBJECT").size(), 1u);  // the limit holds for the whole list
  // Each entry is "id@Type" and entries are joined by "|"; the reply keeps the order of the list.
  reply = client_->Send(u"getobjects", {{u"ids", koeln + u"@Orte|" + ids[1] + u"@Kunden"}});
  EXPECT_EQ(Column(reply, "objecttype"), (std::vector<std::string>{"Orte", "Kunden"}));
  // Nr above 5 matches Schmidt 12, Adler 7 and Berg 20, so the count is 3.
  EXPECT_EQ(
      client_->Send(u"objectcount", {{u"types", u"Kunden"}, {u"where", u"[Nr] > 5"}}).Result(u"objectcount"),
      u"3");
  // The five Kunden and the one Orte are counted together, giving 6.
  EXPECT_EQ(client_->Send(u"objectcount", {{u"types", u"Kunden|Orte"}}).Result(u"objectcount"), u"6");

  // Edit, type, existence and deletion.
  reply = client_->Update(u"EDIT", u"Kunden", ids[0], {{u"ort", u"Bonn\r\nZeile 2"}});
  EXPECT_EQ(reply.Value(), u"0");
  // The line break is stored escaped, which keeps each value on one line of the file.
  EXPECT_EQ(Read("Objects/Kunden.tab/" + StringToUtf8(ids[0]) + ".obj"),
            "1=04Müller\r\n2=04Bonn#D0#A0Zeile 2\r\n3=043\r\n");
  // Index 2 is "ort", since index 0 is objecttype and index 1 is name.
  EXPECT_EQ(Object(client_->Send(u"getobject", {{u"id", ids[0]}}))[2].second, "Bonn\r\nZeile 2");
  EXPECT_EQ(client_->Send(u"getobjecttype", {{u"id", ids[0]}}).Value(), u"Kunden");
  EXPECT_EQ(client_->Send(u"objectexists", {{u"id", ids[1]}}).Value(), u"0");
  EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", ids[1]}}).Value(), u"0");
  EXPECT_FALSE(fs::exists(folder_ / ("Objects/Kunden.tab/" + StringToUtf8(ids[1]) + ".obj")));
  EXPECT_EQ(client_->Send(u"getobject", {{u"id", ids[1]}}).Value(), u"4");
  EXPECT_EQ(client_->Send(u"deleteobjects", {{u"types", u"Kunden"}, {u"where", u"[Ort]=\"Köln\""}}).Value(),
            u"0");
  // Müller moved to Bonn above, so only Adler and Berg match Köln; Müller and Zander remain,
  // giving 2.
  EXPECT_EQ(client_->Send(u"objectcount", {{u"types", u"Kunden"}}).Result(u"objectcount"), u"2");
}

TEST_F(FileFolderProtocol, ParametersAreLinesOfTheOptionsFile) {
  EXPECT_EQ(client_->Send(u"setvalue", {{u"fieldname", u"Titel"}, {u"value", u"2.5 <ä&\"#>"}}).Value(), u"0");
  // The lower-case "titel" still finds "Titel", so parameter names match regardless of case.
  THarnessReply reply = client_->Send(u"getvalue", {{u"fieldname", u"titel"}, {u"default", u"keiner"}});
  EXPECT_EQ(reply.Result(u"value_field"), u"2.5 <ä&\"#>");
  // The parameter becomes a line of options.obj with "04" before the value; "#" is stored as "#24"
  // while "<", "&", quotes and "ä" stay as written.
  EXPECT_NE(Read("options.obj").find("\r\nTitel=042.5 <ä&\"#24>\r\n"), std::string::npos);
  EXPECT_EQ(client_->Send(u"deletevalue", {{u"fieldname", u"Titel"}}).Value(), u"0");
  EXPECT_EQ(
      client_->Send(u"getvalue", {{u"fieldname", u"Titel"}, {u"default", u"weg"}}).Result(u"value_field"),
      u"weg");
  // Deleting the parameter removes its line from the file.
  EXPECT_EQ(Read("options.obj").find("Titel"), std::string::npos);
}

TEST_F(FileFolderProtocol, IdsAndTypesNeverReachOutsideTheDatabaseFolder) {
  ASSERT_EQ(client_->AddTable(u"Kunden", {{u"Name", kVarTypeVarchar}}), u"0");
  // Files shaped like an object and a table are placed beside the database folder, where a path
  // with "../" could reach them.
  const fs::path outside = folder_.parent_path() / "opfer.obj";
  std::ofstream(outside) << "1=04geheim\r\n";
  fs::create_directories(folder_.parent_path() / "fremd.tab");
  std::ofstream(folder_.parent_path() / "fremd.tab" / "x.obj") << "1=04geheim\r\n";
  // The three ways out: through the id part, through the type part, and through a bare id.
  for (const char16_t* id : {u"../../../opfer@Kunden", u"x@../../../fremd", u"../../../opfer"}) {
    SCOPED_TRACE(StringToUtf8(id));
    EXPECT_EQ(client_->Send(u"deleteobject", {{u"id", id}}).Value(), u"4");
    EXPECT_TRUE(Children(client_->Send(u"getobject", {{u"id", id}}), "OBJECTS", "OBJECT").empty());
    EXPECT_EQ(client_->Send(u"objectexists", {{u"id", id}}).Value(), u"4");
  }
  // Creating with an id that climbs out of the folder gives no id; the planted file must stay
  // unchanged.
  EXPECT_EQ(client_->Create(u"Kunden", {{u"name", u"x"}}, u"../../../opfer"), u"");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(folder_.parent_path() / "fremd.tab" / "x.obj"));
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1=04geheim\r\n");
}

// Uses its own harness instead of the fixture, since a ".nebixsql" database never opens.
TEST(SqlKindProtocol, CreatedWithoutFilesAndNeverOpens) {
  TServerHarness server;
  ASSERT_TRUE(server.Start());
  const String name = UniqueDbName("sqlkind", ".nebixsql");
  // Creating the ".nebixsql" kind answers -1032 and creates no file at that name.
  EXPECT_EQ(server.Post(*TServerHarness::Command(u"createdatabase", {{u"filename", name}})).Value(),
            u"-1032");
  EXPECT_FALSE(fs::exists(fs::path(server.LocalDbFolder()) / StringToUtf8(name)));
  // Writes a file at that name so that opening has a file to find; it is still refused with -1052.
  std::ofstream(fs::path(server.LocalDbFolder()) / StringToUtf8(name)) << "x";
  const THarnessReply opened =
      server.Post(*TServerHarness::Command(u"opendatabase", {{u"username", u"tester"}, {u"database", name}}));
  EXPECT_EQ(opened.Value(), u"-1052");
}

}  // namespace
