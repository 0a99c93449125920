// Tests of the file-folder engine: the stored form of values and its escapes, typed values, the
// database folder tree (create, open, schema, parameters), objects and lists, and the confinement
// of names to the database folder, checked against the files on disk.
#include "engines/filefolder/lib_nebixnas.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/lib_string.h"
#include "model/lib_nebixpublic.h"
#include "platform/env.h"
#include "platform/settings_store.h"

namespace nebix::filefolder {
namespace {

namespace fs = std::filesystem;

String Tag(char16_t l_Tag, const String& l_Text) { return String(1, l_Tag) + l_Text; }

TEST(NasValues, EscapesAndStoredForms) {
  const String nul(1, char16_t(0));
  struct Case {
    String memory;
    String stored;
  };
  const Case cases[] = {
      {Tag(4, u"Miller"), u"04Miller"},
      {Tag(2, u"42"), u"0242"},
      {Tag(4, u""), u"04"},
      {String(), u"04"},  // no value is written as an empty text only by callers that store it
      {Tag(4, u"#00"), u"04#2400"},
      {Tag(4, nul), u"04#00"},
      {Tag(4, u"a\r\nb"), u"04a#D0#A0b"},
      {Tag(4, u"=x=y"), u"04=x=y"},
      {Tag(16,
           u"\x01"
           u"f.txt"),
       u"10\x01"
       u"f.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeValue(c.memory), c.stored);
    if (!c.memory.empty()) {
      EXPECT_EQ(DecodeValue(c.stored), c.memory);
    }
  }
  // Every mix of "#", NUL, CR and LF next to digits comes back as written.
  for (const String& text : {String(u"#2400"), String(u"#D0#A0"), String(u"x#"),
                             String(u"#") + nul + u"\r\n#24", String(u"\n#A0\r#D0") + nul + u"00"}) {
    EXPECT_EQ(DecodeValue(EncodeValue(Tag(4, text))), Tag(4, text));
  }
  // Fewer than two characters is no value; a lower-case hex digit counts as 0.
  EXPECT_EQ(DecodeValue(u"4"), String());
  EXPECT_EQ(DecodeValue(u""), String());
  EXPECT_EQ(DecodeValue(u"0a1"), Tag(0, u"1"));
  EXPECT_EQ(NasEscape(u"#\r\n"), u"#24#D0#A0");
}

TEST(NasValues, TypedGetters) {
  // Object readers (false) and database readers (true) where they differ.
  EXPECT_EQ(ValueInt(TaggedText(u"1.5"), 7, false), 1);
  EXPECT_EQ(ValueInt(TaggedText(u"1.5"), 7, true), 7);  // the system separator is ","
  EXPECT_EQ(ValueText(TaggedDate(1), u"d", false), u"");
  EXPECT_EQ(ValueText(TaggedDate(0), u"d", true), u"d");
  EXPECT_EQ(ValueText(TaggedDate(43823.75), u"", false), DateToStrSafe(43823));
  EXPECT_EQ(TaggedDate(43823.75), Tag(6, u"43823"));
  EXPECT_EQ(ValueDate(TaggedDate(43823.75), 0, true), 43823);
  EXPECT_EQ(ValueDateTime(TaggedDate(43823.75), 0), 43823);
  EXPECT_EQ(TaggedTime(5.0), Tag(5, u"0"));
  EXPECT_EQ(ValueTime(TaggedTime(5.0), 0.5), 0);
  EXPECT_EQ(TaggedFloat(12.0), Tag(3, u"12"));
  EXPECT_EQ(ValueAnsiFloat(TaggedFloat(12.0), 0, false), 12);
  EXPECT_EQ(ValueFloat(TaggedFloat(12.0), 0, false), 12);
  EXPECT_EQ(ValueFloat(TaggedFloat(12.0), 0, true), 12);
  EXPECT_EQ(ValueText(TaggedFloat(12.5), u"", false), u"12,5");
  EXPECT_TRUE(ValueBool(TaggedText(u"ja"), false));
  EXPECT_FALSE(ValueBool(TaggedText(u" JA"), true));
  EXPECT_TRUE(ValueBool(TaggedBool(true), false));
  EXPECT_EQ(ValueInt(TaggedBool(true), 5, false), 1);
  const String file = TaggedFile(u"a.txt", 3);
  EXPECT_EQ(ValueText(file, u"", false),
            u"\x03"
            u"a.txt");
  EXPECT_EQ(ValueFloat(file, 9, false), 9);
  EXPECT_EQ(ValueInt(file, 9, false), 9);
  EXPECT_TRUE(ValueBool(file, true));
  EXPECT_EQ(ValueInt(String(), 9, false), 9);
  EXPECT_EQ(ValueRawText(TaggedDate(43823), u""), u"43823");
}

class NasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nebix_nas_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    platform::SettingsStore::SetDefaultPath((dir_ / "registry.conf").string());
    ASSERT_EQ(CreateDatabase(Path("db.nebixnas")), 0);
    ASSERT_TRUE(OpenDatabase(Path("db.nebixnas"), db_));
    TdbeTableDef def;
    def.TypeName = u"Kunde";
    for (const char16_t* f : {u"Name", u"City", u"Notes", u"ObjectID"})
      def.AddField(f, 0, kVarTypeVarchar, 0, 0);
    ASSERT_TRUE(db_->AddTableDef(def));
    def.TypeName = u"Ort";
    def.Fields.resize(2);
    ASSERT_TRUE(db_->AddTableDef(def));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  String Path(const std::string& name) const { return Utf8ToString((dir_ / name).string()); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  String Add(const String& l_Type, const String& l_Name, const String& l_City = String()) {
    std::unique_ptr<TdbeObject> obj = db_->CreateObject(l_Type);
    obj->SetText(u"Name", l_Name);
    if (!l_City.empty()) obj->SetText(u"City", l_City);
    return obj->Update();
  }
  // Entries of a scan as "Name" values in move order.
  std::vector<std::string> Names(TdbeObjectList& l_List) {
    std::vector<std::string> names;
    for (bool ok = l_List.MoveFirst(); ok; ok = l_List.MoveNext()) {
      names.push_back(StringToUtf8(l_List.ItemObject->GetText(u"Name", u"?")));
    }
    return names;
  }
  bool NoTempFiles() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string().rfind(".~", 0) == 0) return false;
    }
    return true;
  }

  fs::path dir_;
  std::unique_ptr<TDatabaseEngine> db_;
};

TEST_F(NasTest, CreateAndOpenLayTheTreeOut) {
  EXPECT_EQ(Read("db.nebixnas"), ";Do not Delete this Headerfile!\r\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "db/Objects/Kunde.tab"));
  EXPECT_EQ(Read("db/Objects/Kunde.tab/fieldlist.txt"),
            "NextField=5\r\nName\t1\t0\r\nCity\t2\t0\r\nNotes\t3\t0\r\nObjectID\t4\t0\r\n");
  const std::string options = Read("db/options.obj");
  EXPECT_EQ(options.rfind("DatabaseVersion=022013160401\r\nDatabaseID=04", 0), 0u) << options;
  EXPECT_EQ(db_->GetInt(u"DatabaseVersion", 0), 2013160401);
  EXPECT_EQ(db_->GetText(u"DatabaseID", u"").size(), options.size() - options.find("=04") - 5);
  EXPECT_EQ(db_->Get_(u"ID", u"default"), u"");  // only ends another name
  EXPECT_EQ(db_->Get_(u"Other", u"default"), u"default");
  EXPECT_EQ(db_->GetParType(u"DatabaseVersion"), 2);
  EXPECT_EQ(db_->GetParType(u"missing"), 4);

  // The folder exists already; a header without folder, a folder without header do not open.
  EXPECT_EQ(CreateDatabase(Path("db.nebixnas")), kErrCreateDatabase);
  fs::create_directory(dir_ / "lone");
  Write("bare.nebixnas", "x");
  std::unique_ptr<TDatabaseEngine> other;
  EXPECT_FALSE(OpenDatabase(Path("lone.nebixnas"), other));
  other.reset();
  EXPECT_FALSE(OpenDatabase(Path("bare.nebixnas"), other));

  // Opening again reads the tables back and leaves the parameter file alone.
  other.reset();
  ASSERT_TRUE(OpenDatabase(Path("db.nebixnas"), other));
  EXPECT_EQ(other->TableDefs.Count(), 2);
  ASSERT_NE(other->GetTableDef(u"Kunde"), nullptr);
  EXPECT_EQ(other->GetTableDef(u"Kunde")->Fields[1].NasField, 2);
  EXPECT_EQ(other->GetTableDef(u"Kunde")->Fields[1].VarType, kVarTypeBlob);
  EXPECT_EQ(Read("db/options.obj"), options);
}

TEST_F(NasTest, SchemaChangesKeepFieldNumbers) {
  EXPECT_TRUE(db_->FieldInsert(u"Kunde", u"Zip", 1));
  EXPECT_EQ(db_->GetTableDef(u"Kunde")->Fields[0].Name, u"Zip");
  EXPECT_EQ(db_->GetTableDef(u"Kunde")->Fields[0].NasField, 5);
  EXPECT_TRUE(db_->FieldRename(u"Kunde", u"City", u"Town"));
  EXPECT_TRUE(db_->FieldRename(u"NoTable", u"Same", u"Same"));  // no test at all
  EXPECT_TRUE(db_->FieldDelete(u"Kunde", u"Notes"));
  EXPECT_TRUE(db_->FieldAppend(u"Kunde", u"Notes"));
  EXPECT_EQ(Read("db/Objects/Kunde.tab/fieldlist.txt"),
            "NextField=7\r\nZip\t5\t0\r\nName\t1\t0\r\nTown\t2\t0\r\nObjectID\t4\t0\r\nNotes\t6\t0\r\n");
  EXPECT_FALSE(db_->FieldInsert(u"Kunde", u"Far", 9));
  EXPECT_EQ(LastDbeError(), kErrFieldPosition);
  EXPECT_FALSE(db_->FieldInsert(u"Kunde", u"Name", 0));
  EXPECT_EQ(LastDbeError(), kErrFieldExists);
  EXPECT_FALSE(db_->FieldRename(u"Kunde", u"Nope", u"Other"));
  EXPECT_EQ(LastDbeError(), kErrNoField);
  EXPECT_FALSE(db_->FieldAppend(u"Kunde", u"a/b"));
  EXPECT_EQ(LastDbeError(), kErrInvalidName);
  EXPECT_TRUE(db_->FieldCrypted(u"Kunde", u"Name", true));

  // A table made empty keeps its field list; an empty table gets its first field numbered 1.
  Add(u"Kunde", u"x");
  EXPECT_TRUE(db_->TableZip(u"Kunde"));
  EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 0);
  EXPECT_TRUE(fs::exists(dir_ / "db/Objects/Kunde.tab/fieldlist.txt"));
  TdbeTableDef* made = nullptr;
  EXPECT_TRUE(db_->TableCreate(u"Leer", made));
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "db/Objects/Leer.tab/fieldlist.txt"));
  EXPECT_TRUE(db_->FieldAppend(u"Leer", u"Eins"));
  EXPECT_EQ(Read("db/Objects/Leer.tab/fieldlist.txt"), "NextField=2\r\nEins\t1\t0\r\n");
  EXPECT_FALSE(db_->TableCreate(u"Leer", made));
  EXPECT_EQ(LastDbeError(), kErrNewTableExists);

  EXPECT_TRUE(db_->TableRename(u"Leer", u"Voll"));
  EXPECT_TRUE(fs::is_directory(dir_ / "db/Objects/Voll.tab"));
  EXPECT_FALSE(db_->TableRename(u"Voll", u"Kunde"));
  EXPECT_EQ(LastDbeError(), kErrNewTableExists);
  EXPECT_TRUE(db_->TableDelete(u"Voll"));
  EXPECT_FALSE(fs::exists(dir_ / "db/Objects/Voll.tab"));
  EXPECT_EQ(db_->GetTableDef(u"Voll"), nullptr);
  EXPECT_TRUE(NoTempFiles());
}

TEST_F(NasTest, ParametersAreTaggedLines) {
  EXPECT_TRUE(db_->SetText(u"Title", u"a=b#\r\n"));
  EXPECT_TRUE(db_->SetFloat(u"Rate", 1.25));
  EXPECT_TRUE(db_->SetBool(u"On", true));
  EXPECT_TRUE(db_->SetText(u"TITLE", u"second"));  // same name in another case: replaced
  const std::string options = Read("db/options.obj");
  EXPECT_NE(options.find("\r\nTITLE=04second\r\nRate=031.25\r\nOn=081\r\n"), std::string::npos) << options;
  EXPECT_EQ(db_->GetText(u"title", u""), u"second");
  EXPECT_EQ(db_->GetAnsiFloat(u"Rate", 0), 1.25);
  EXPECT_EQ(db_->GetFloat(u"Rate", 7), 7);  // "," is the system's separator
  EXPECT_TRUE(db_->GetBool(u"On", false));
  EXPECT_TRUE(db_->ParDelete(u"rate"));
  EXPECT_EQ(db_->GetAnsiFloat(u"Rate", 3), 3);
  EXPECT_EQ(db_->GetInt(u"Missing", 7), 7);
  // A name cannot add lines of its own.
  EXPECT_FALSE(db_->SetText(u"x\r\nDatabaseID", u"forged"));
  EXPECT_FALSE(db_->SetText(u"a=b", u"c"));
  EXPECT_EQ(Read("db/options.obj").find("forged"), std::string::npos);
}

TEST_F(NasTest, TwoWritersOfTheParameterFileLoseNothing) {
  std::unique_ptr<TDatabaseEngine> other;
  ASSERT_TRUE(OpenDatabase(Path("db.nebixnas"), other));
  auto writer = [](TDatabaseEngine* l_db, const char16_t* l_Prefix) {
    for (int i = 0; i < 40; ++i) l_db->SetInt(String(l_Prefix) + IntToStrSafe(i), i);
  };
  std::thread a(writer, db_.get(), u"a");
  std::thread b(writer, other.get(), u"b");
  writer(db_.get(), u"c");
  a.join();
  b.join();
  for (int i = 0; i < 40; ++i) {
    for (const char16_t* p : {u"a", u"b", u"c"}) EXPECT_EQ(db_->GetInt(String(p) + IntToStrSafe(i), -1), i);
  }
  EXPECT_TRUE(NoTempFiles());
}

TEST_F(NasTest, ObjectFilesHoldPresentValuesByFieldNumber) {
  std::unique_ptr<TdbeObject> obj = db_->CreateObject(u"Kunde");
  ASSERT_NE(obj->GetTableDef(), nullptr);
  obj->SetText(u"Name", u"Miller");
  obj->SetText(u"Notes", u"Size=3\r\nColor\tblue");
  const String id = obj->Update();
  ASSERT_FALSE(id.empty());
  const std::string file = "db/Objects/Kunde.tab/" + StringToUtf8(id) + ".obj";
  EXPECT_EQ(Read(file), "1=04Miller\r\n3=04Size=3#D0#A0Color\tblue\r\n4=04" + StringToUtf8(id) + "\r\n");

  std::unique_ptr<TdbeObject> read;
  ASSERT_TRUE(db_->GetObject(id, read, u""));
  EXPECT_EQ(read->GetObjectType(), u"Kunde");
  EXPECT_EQ(read->GetText(u"Notes.color", u"d"), u"blue");
  EXPECT_EQ(read->GetText(u"Notes.SIZE", u"d"), u"3");
  EXPECT_EQ(read->GetText(u"Notes.weight", u"d"), u"d");
  EXPECT_EQ(read->GetText(u"objectid", u""), id);
  EXPECT_EQ(read->Get_(u"ObjectType", u""), TaggedText(u"Kunde"));
  EXPECT_EQ(read->GetText(u"City", u"none"), u"none");  // no value
  EXPECT_EQ(read->GetDumpField(u"Name", u""), u"[4]Miller");
  EXPECT_EQ(read->GetDumpField(u"Other", u"a#b"), u"[4]a#b");

  // Read without Edit: Update refuses, setters refuse.
  EXPECT_FALSE(read->SetText(u"City", u"x"));
  EXPECT_EQ(read->Update(), u"");
  EXPECT_EQ(LastDbeError(), kErrNotInEditMode);
  // "!" reads the edit value; the plain name the value as read, also after Update.
  ASSERT_TRUE(read->Edit());
  EXPECT_TRUE(read->SetValue(u"City", u"Bonn"));
  EXPECT_EQ(read->GetText(u"!City", u""), u"Bonn");
  EXPECT_EQ(read->GetText(u"City", u"none"), u"none");
  EXPECT_EQ(read->Update(), id);
  EXPECT_EQ(read->GetText(u"City", u"none"), u"none");

  // A line of a field the table no longer has is ignored and dropped on the next write.
  Write(file, Read(file) + "7=04stale\r\n");
  ASSERT_TRUE(db_->GetObject(id, read, u""));
  EXPECT_EQ(read->GetText(u"City", u""), u"Bonn");
  read->Edit();
  read->Update();
  EXPECT_EQ(Read(file).find("7="), std::string::npos);

  // A reference to a missing file reads as an object without values; a bare unknown id is none.
  ASSERT_TRUE(db_->GetObject(u"nothere@Kunde", read, u""));
  EXPECT_EQ(read->GetText(u"Name", u"-"), u"-");
  EXPECT_FALSE(db_->GetObject(u"nothere", read, u""));
  EXPECT_EQ(db_->GetObjectType(id), u"Kunde");
  EXPECT_TRUE(db_->ObjectExists(id + u"@Kunde"));
  EXPECT_FALSE(db_->ObjectExists(id + u"@Ort"));

  // Clone writes a new file; Delete removes the object's file.
  ASSERT_TRUE(db_->GetObject(id, read, u""));
  ASSERT_TRUE(read->Clone());
  const String copy = read->Update();
  ASSERT_FALSE(copy.empty());
  EXPECT_NE(copy, id);
  EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 2);
  EXPECT_TRUE(read->Delete());
  EXPECT_FALSE(db_->ObjectExists(copy));
  EXPECT_TRUE(db_->ObjectDelete(u"unknown"));
  EXPECT_TRUE(NoTempFiles());
}

TEST_F(NasTest, ScansFilterOrderAndWalk) {
  for (const char16_t* n : {u"b", u"A", u"c", u"a", u"B"}) Add(u"Kunde", n, u"Town");
  Add(u"Ort", u"x");
  EXPECT_EQ(db_->ObjectCount(u"", u""), 6);             // "//" covers every table
  EXPECT_EQ(db_->ObjectCount(u"Kunde/Kunde", u""), 5);  // a type named twice counts once
  EXPECT_EQ(db_->ObjectCount(u"Kunde", u"[Name] = \"B\""), 2);
  EXPECT_EQ(db_->ObjectCount(u"Kunde", u"CONCAT([Name],[City]) = \"cTown\""), 1);
  // The limit holds for the whole list, over every table; an ordered list is cut after sorting.
  auto limited = db_->ObjectScan(u"Kunde/Ort", u"", u"", 1);
  EXPECT_EQ(limited->Count(), 1);
  auto first = db_->ObjectScan(u"Kunde/Ort", u"", u"Name DESC", 2);
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"x", "c"}));

  // Keys compare upper-cased; equal keys keep the scan order (the files' name order).
  auto plain = db_->ObjectScan(u"Kunde", u"", u"");
  std::vector<std::string> expected = Names(*plain);
  auto upper = [](std::string l_Text) {
    for (char& c : l_Text) c = static_cast<char>(toupper(c));
    return l_Text;
  };
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
  auto asc = db_->ObjectScan(u"Kunde", u"", u"Name");
  EXPECT_EQ(Names(*asc), expected);
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const std::string& a, const std::string& b) { return upper(a) > upper(b); });
  auto desc = db_->ObjectScan(u"Kunde", u"", u"Name descending");
  EXPECT_EQ(Names(*desc), expected);

  // Walking: MovePrevious on a fresh list and MoveNext past the end fail.
  auto walk = db_->ObjectScan(u"Kunde", u"", u"Name DESC");
  EXPECT_FALSE(walk->MovePrevious());
  EXPECT_EQ(walk->ItemObjectCopy(), nullptr);
  ASSERT_TRUE(walk->MoveLast());
  EXPECT_FALSE(walk->MoveNext());
  ASSERT_TRUE(walk->MoveFirst());
  EXPECT_EQ(walk->ItemObjectCopy()->GetObjectID(), walk->ItemObject->GetObjectID());
  EXPECT_EQ(walk->CountAll(), 5);  // a second scan does not count the objects twice
  EXPECT_EQ(walk->CountAll(), 5);

  // Id lists: references in their own order; a bare id scans every table for it.
  const String one = Add(u"Kunde", u"one");
  const String two = Add(u"Ort", u"two");
  auto refs = db_->GetObjects(two + u"@Ort\r\n" + one + u"@Kunde", u"");
  EXPECT_EQ(Names(*refs), (std::vector<std::string>{"two", "one"}));
  auto bare = db_->GetObjects(one, u"");
  EXPECT_EQ(Names(*bare), (std::vector<std::string>{"one"}));
  const int64_t size = fs::file_size(dir_ / ("db/Objects/Kunde.tab/" + StringToUtf8(one) + ".obj")) +
                       fs::file_size(dir_ / ("db/Objects/Ort.tab/" + StringToUtf8(two) + ".obj"));
  EXPECT_EQ(refs->DataSize(), size);

  EXPECT_TRUE(db_->ObjectsDelete(u"Kunde", u"[City] = \"Town\""));
  EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 1);
}

// A clause that does not reduce on an object (no negative numbers) fails the scan, the count and
// the delete, which deletes nothing.
TEST_F(NasTest, ClauseThatDoesNotReduceOnAnObjectFailsTheScan) {
  for (const char16_t* n : {u"a", u"b"}) Add(u"Kunde", n, u"Town");
  for (const char16_t* where : {u"[Name] > -5", u"[Name] > 0 - 5"}) {
    SCOPED_TRACE(StringToUtf8(where));
    auto list = db_->ObjectScan(u"Kunde", where, u"");
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(list->WhereError(), kErrWhereNotReducible);
    EXPECT_FALSE(list->CutShort());
    EXPECT_EQ(db_->ObjectCount(u"Kunde", where), kErrWhereNotReducible);
    EXPECT_FALSE(db_->ObjectsDelete(u"Kunde", where));
    EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 2);
  }
}

TEST_F(NasTest, EqualSortKeysKeepTheirOrderPastTenEntries) {
  for (int i = 0; i < 12; ++i) Add(u"Kunde", IntToStrSafe(100 + i), u"same");
  auto list = db_->ObjectScan(u"Kunde", u"", u"City");
  std::vector<std::string> names = Names(*list);
  ASSERT_EQ(names.size(), 12u);
  auto plain = db_->ObjectScan(u"Kunde", u"", u"");
  EXPECT_EQ(names, Names(*plain));
}

TEST_F(NasTest, NamesNeverLeaveTheDatabaseFolder) {
  const String id = Add(u"Kunde", u"victim");
  Write("outside.obj", "1=04secret\r\n");
  fs::create_directories(dir_ / "evil.tab");
  Write("evil.tab/x.obj", "1=04secret\r\n");
  for (const char16_t* ref : {u"../../../outside@Kunde", u"x@../../../evil", u"x@..\\..\\..\\evil"}) {
    SCOPED_TRACE(StringToUtf8(ref));
    EXPECT_FALSE(db_->ObjectExists(ref));
    EXPECT_FALSE(db_->ObjectDelete(ref));
    std::unique_ptr<TdbeObject> obj = db_->GetObject(ref);
    EXPECT_EQ(obj->GetText(u"Name", u"-"), u"-");
  }
  EXPECT_TRUE(fs::exists(dir_ / "outside.obj"));
  EXPECT_TRUE(fs::exists(dir_ / "evil.tab/x.obj"));
  EXPECT_EQ(db_->ObjectCount(u"../../../evil", u""), 0);
  EXPECT_FALSE(db_->ObjectExists(String(u"x") + char16_t(0) + u"y@Kunde"));
  TdbeTableDef* made = nullptr;
  EXPECT_FALSE(db_->TableCreate(u"../../x", made));
  EXPECT_EQ(LastDbeError(), kErrInvalidName);
  EXPECT_FALSE(db_->TableRename(u"Kunde", u"a/b"));

  // A link in a table folder is neither listed nor read.
  fs::create_symlink(dir_ / "outside.obj", dir_ / "db/Objects/Kunde.tab/link.obj");
  EXPECT_EQ(db_->ObjectCount(u"Kunde", u""), 1);
  EXPECT_FALSE(db_->ObjectExists(u"link"));
  EXPECT_EQ(db_->GetObject(u"link@Kunde")->GetText(u"Name", u"-"), u"-");
  EXPECT_TRUE(db_->ObjectExists(id));
}

TEST_F(NasTest, HeldWritesOfTwoTablesTakeFilesOpenedAheadForTheirOwnFolder) {
  // Holds after the first take files opened ahead (refilled as holds settle); each object lands
  // in its own table's folder with its own content, and what is left over leaves nothing on disk.
  std::vector<std::pair<std::string, String>> made;
  for (int hold = 0; hold < 4; ++hold) {
    db_->HoldWrites();
    for (int i = 0; i < 3; ++i) {
      const String name = u"n" + IntToStrSafe(hold * 10 + i);
      made.emplace_back("Kunde", Add(u"Kunde", name));
      made.emplace_back("Ort", Add(u"Ort", name + u"o"));
    }
    ASSERT_TRUE(db_->ReleaseWrites());
  }
  for (const auto& [type, id] : made) {
    std::unique_ptr<TdbeObject> obj;
    ASSERT_TRUE(db_->GetObject(id, obj, Utf8ToString(type)));
    EXPECT_EQ(obj->GetObjectType(), Utf8ToString(type));
  }
  ASSERT_TRUE(db_->CloseDB());
  db_.reset();
  for (const char* type : {"Kunde", "Ort"}) {
    size_t objects = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "db/Objects" / (std::string(type) + ".tab"))) {
      objects += e.path().extension() == ".obj" ? 1 : 0;
    }
    EXPECT_EQ(objects, 12u) << type;
  }
  EXPECT_TRUE(NoTempFiles());
}

// Fails every rename and exchange of names, the step that puts a written file in its place.
class FailingRenameEnv : public platform::EnvWrapper {
 public:
  FailingRenameEnv() : EnvWrapper(platform::Env::Default()) {}
  bool RenameFile(const std::string&, const std::string&, bool) override { return false; }
  bool ExchangeFiles(const std::string&, const std::string&) override { return false; }
};

TEST_F(NasTest, AFailedWriteLeavesTheOldFileWhole) {
  const String id = Add(u"Kunde", u"before");
  const std::string object = "db/Objects/Kunde.tab/" + StringToUtf8(id) + ".obj";
  const std::string options = Read("db/options.obj");
  const std::string object_before = Read(object);
  FailingRenameEnv failing;
  platform::Env* previous = platform::Env::SetDefaultForTesting(&failing);
  EXPECT_FALSE(db_->SetText(u"Neu", u"x"));
  std::unique_ptr<TdbeObject> obj;
  ASSERT_TRUE(db_->GetObject(id, obj, u""));
  obj->Edit();
  obj->SetText(u"Name", u"after");
  EXPECT_EQ(obj->Update(), u"");
  EXPECT_FALSE(db_->FieldAppend(u"Kunde", u"Extra"));
  platform::Env::SetDefaultForTesting(previous);
  EXPECT_EQ(Read("db/options.obj"), options);
  EXPECT_EQ(Read(object), object_before);
  EXPECT_EQ(db_->GetTableDef(u"Kunde")->GetIndex(u"Extra"), -1);
  EXPECT_TRUE(NoTempFiles());
}

}  // namespace
}  // namespace nebix::filefolder
