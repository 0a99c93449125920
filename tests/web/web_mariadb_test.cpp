// The web engine against a real peer: the shipped script web/nebix.php run by php-cli on a private MariaDB
// server (tests/web/web_peer.h). Creating and opening a database from a connection file, the schema
// statements, parameters, objects and lists; the rows are read back straight from MariaDB.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engines/web/lib_nebixweb.h"
#include "foundation/lib_string.h"
#include "web/web_peer.h"

namespace nebix::web {
namespace {

using testing::TWebPeer;

class WebMariaDb : public ::testing::Test {
 protected:
  // Skips rather than fails when mariadbd, mariadb-install-db, mariadb or php is missing, but a
  // peer that is installed and still does not start fails the test with the reason Start gave.
  void SetUp() override {
    const std::string missing = TWebPeer::Missing();
    if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
    std::string why;
    ASSERT_TRUE(peer_.Start(why)) << why;
    // A password with the characters that once split or ended a form field.
    ASSERT_TRUE(peer_.CreateUser("nebix", "p&w=1%+#", "velmora_t"));
    // The connection file sits in the peer's temporary folder, which Stop removes when the
    // fixture's peer is destroyed.
    connection_ = Utf8ToString(peer_.Folder()) + u"/t.nebixphp";
    // Writes CRLF-separated key=value lines with the password unescaped, so any escaping of '&',
    // '=', '%', '+' and '#' is left to the engine and the script. Host carries the scheme and the
    // port goes separately.
    std::ofstream(StringToUtf8(connection_))
        << "Database=velmora_t\r\nUserName=nebix\r\nPassword=p&w=1%+#\r\nHost=" << peer_.Host()
        << "\r\nPort=" << peer_.ScriptPort() << "\r\nService=nebix.php\r\n";
  }

  // Creates and opens the database.
  std::unique_ptr<TDatabaseEngine> Open() {
    // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; callers assert
    // that the returned pointer is set.
    EXPECT_EQ(CreateDatabase(connection_, u"", u"", u""), 0);
    std::unique_ptr<TDatabaseEngine> engine;
    EXPECT_TRUE(OpenDatabase(connection_, u"", u"", u"", u"", engine));
    return engine;
  }

  // Reads through the root client inside database velmora_t, not through the engine; the result is
  // batch text with tab-separated columns and one newline per row, or "" when the statement fails.
  std::string Sql(const std::string& l_Sql) { return peer_.Sql(l_Sql, "velmora_t"); }

  TWebPeer peer_;
  String connection_;
};

TEST_F(WebMariaDb, CreateOpenSchemaAndParameters) {
  // The user may make its own database only.
  EXPECT_EQ(CreateDatabase(Utf8ToString(peer_.Folder()) + u"/t.nebixphp", u"", u"", u""), 0);
  // The client is handed velmora_t as its database, so even "SELECT 1" yields output only once
  // that database exists.
  EXPECT_NE(Sql("SELECT 1").find('1'), std::string::npos);
  EXPECT_TRUE(DatabaseExists(connection_, u"", u"", u""));
  {
    std::unique_ptr<TDatabaseEngine> engine;
    ASSERT_TRUE(OpenDatabase(connection_, u"", u"", u"", u"", engine));
    // A new database holds the two system tables $options and $files.
    ASSERT_NE(engine->GetTableDef(u"$options"), nullptr);
    ASSERT_NE(engine->GetTableDef(u"$files"), nullptr);
    EXPECT_EQ(engine->GetTableDef(u"$files")->GetFieldType(u"FileName"), kVarTypeVarchar);
    EXPECT_EQ(engine->GetInt(u"DatabaseVersion", 0), kWebDatabaseVersion);
  }
  // Snapshot of every option row; rfind from position 0 tests a prefix, so DatabaseID must be the
  // first row by name.
  const std::string options = Sql("SELECT FieldName, FieldValue FROM `$options` ORDER BY FieldName");
  EXPECT_EQ(options.rfind("DatabaseID\t", 0), 0u) << options;
  // A second opening writes nothing.
  std::unique_ptr<TDatabaseEngine> engine;
  ASSERT_TRUE(OpenDatabase(connection_, u"", u"", u"", u"", engine));
  // Comparing the snapshot verbatim shows that the second opening changed no option value,
  // DatabaseID included.
  EXPECT_EQ(Sql("SELECT FieldName, FieldValue FROM `$options` ORDER BY FieldName"), options);

  // Parameters carry every character through the escapes and the prepared statements.
  const String odd = u"a\"b\\c&d%e+f#24g;h\r\ni'ü";
  EXPECT_TRUE(engine->SetText(u"Odd name & more", odd));
  EXPECT_EQ(engine->GetText(u"Odd name & more", u"x"), odd);
  EXPECT_EQ(engine->GetText(u"missing", u"dflt"), u"dflt");
  EXPECT_TRUE(engine->SetFloat(u"F", 12.5));
  EXPECT_DOUBLE_EQ(engine->GetFloat(u"F", 0), 12.5);
  // A float parameter read as an integer is truncated: 12.5 gives 12.
  EXPECT_EQ(engine->GetInt(u"F", 0), 12);
  EXPECT_TRUE(engine->SetBool(u"B", true));
  EXPECT_TRUE(engine->GetBool(u"B", false));
  EXPECT_EQ(engine->GetParType(u"F"), kVarTypeFloat);
  EXPECT_TRUE(engine->ParDelete(u"F"));
  // The default 7 comes back, so the row for F is gone.
  EXPECT_EQ(engine->GetInt(u"F", 7), 7);
  // The Boolean true is stored as the text "J".
  EXPECT_EQ(Sql("SELECT FieldValue FROM `$options` WHERE FieldName='B'"), "J\n");

  // Every field type gets its column.
  TdbeTableDef def;
  def.TypeName = def.Name = u"Alles";
  const std::vector<std::pair<String, int32_t>> fields = {
      {u"Ganz", kVarTypeInteger},   {u"Zahl", kVarTypeFloat},   {u"Text", kVarTypeVarchar},
      {u"Zeit", kVarTypeTime},      {u"Tag", kVarTypeDate},     {u"Stempel", kVarTypeDateTime},
      {u"Ja", kVarTypeBoolean},     {u"Bin", kVarTypeBin},      {u"Datei", kVarTypeFile},
      {u"Gross", kVarTypeInt64},    {u"Blob", kVarTypeBlob},    {u"Dezimal", kVarTypeDecimal},
      {u"Klein", kVarTypeTinyText}, {u"Lang", kVarTypeLongText}};
  // Decimal gets width 10 and the others 40, all with 2 decimals; in the columns expected below,
  // only Varchar and Decimal show those sizes.
  for (const auto& [name, type] : fields) def.AddField(name, 0, type, type == kVarTypeDecimal ? 10 : 40, 2);
  ASSERT_TRUE(engine->AddTableDef(def));
  // Adding a definition whose table already exists fails.
  EXPECT_FALSE(engine->AddTableDef(def));
  // ObjectID varchar(64) comes first. Float, Time and DateTime become decimal(16,8), Date becomes
  // int(11) and Boolean int(1), while Bin, File, Int64 and Blob all become mediumblob.
  EXPECT_EQ(
      Sql("SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='velmora_t' "
          "AND TABLE_NAME='Alles' ORDER BY ORDINAL_POSITION"),
      "ObjectID\tvarchar(64)\nGanz\tint(11)\nZahl\tdecimal(16,8)\nText\tvarchar(40)\nZeit\tdecimal(16,8)\n"
      "Tag\tint(11)\nStempel\tdecimal(16,8)\nJa\tint(1)\nBin\tmediumblob\nDatei\tmediumblob\n"
      "Gross\tmediumblob\nBlob\tmediumblob\nDezimal\tdecimal(10,2)\nKlein\ttinytext\nLang\tlongtext\n");
  // The definition follows the server's columns at once, as a reopening reads them; a Boolean's
  // column width keeps it a Boolean.
  EXPECT_EQ(engine->GetTableDef(u"Alles")->GetFieldType(u"Ja"), kVarTypeBoolean);
  // Since the types follow the columns, Date reads back as Integer and Float as Decimal.
  EXPECT_EQ(engine->GetTableDef(u"Alles")->GetFieldType(u"Tag"), kVarTypeInteger);
  EXPECT_EQ(engine->GetTableDef(u"Alles")->GetFieldType(u"Zahl"), kVarTypeDecimal);

  // Schema changes: a table name with a blank, field insert, rename, delete.
  TdbeTableDef* made = nullptr;
  // The blank in the table name has to survive quoting in every statement that follows.
  ASSERT_TRUE(engine->TableCreate(u"Mit Blank", made));
  ASSERT_NE(made, nullptr);
  // Position 1 puts Erstes before ObjectID, as the column list below confirms.
  EXPECT_TRUE(engine->FieldInsert(u"Mit Blank", u"Erstes", 1, kVarTypeVarchar, 20, 0, 0));
  EXPECT_TRUE(engine->FieldAppend(u"Mit Blank", u"Letztes", kVarTypeInteger, 0, 0, 0));
  // The table has three columns at this point, so position 9 lies past them and the insert is
  // refused.
  EXPECT_FALSE(engine->FieldInsert(u"Mit Blank", u"Weit", 9, kVarTypeInteger, 0, 0, 0));
  EXPECT_TRUE(engine->FieldRename(u"Mit Blank", u"Letztes", u"Neu"));
  // A rename onto an existing field name fails, and so does a name holding a backtick.
  EXPECT_FALSE(engine->FieldRename(u"Mit Blank", u"Neu", u"Erstes"));
  EXPECT_FALSE(engine->FieldRename(u"Mit Blank", u"Neu", u"bad`name"));
  // Neu keeps the position that Letztes had at the end.
  EXPECT_EQ(
      Sql("SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='velmora_t' "
          "AND TABLE_NAME='Mit Blank' ORDER BY ORDINAL_POSITION"),
      "Erstes\tvarchar(20)\nObjectID\tvarchar(64)\nNeu\tmediumblob\n");
  EXPECT_TRUE(engine->FieldDelete(u"Mit Blank", u"Neu"));
  EXPECT_TRUE(engine->TableRename(u"Mit Blank", u"Umbenannt"));
  EXPECT_TRUE(engine->TableDelete(u"Umbenannt"));
  // Deleting a table that is already gone fails.
  EXPECT_FALSE(engine->TableDelete(u"Umbenannt"));
  EXPECT_EQ(Sql("SHOW TABLES"), "$files\n$options\nAlles\n");

  // The structure read at the next opening matches.
  std::unique_ptr<TDatabaseEngine> again;
  ASSERT_TRUE(OpenDatabase(connection_, u"", u"", u"", u"", again));
  ASSERT_NE(again->GetTableDef(u"Alles"), nullptr);
  // 15 is the 14 added fields plus ObjectID.
  EXPECT_EQ(again->GetTableDef(u"Alles")->Count(), 15);
  // After reopening, Blob reads back as MediumBlob, the type matching its mediumblob column.
  EXPECT_EQ(again->GetTableDef(u"Alles")->GetFieldType(u"Blob"), kVarTypeMediumBlob);
}

TEST_F(WebMariaDb, ObjectsListsAndRefusedFilters) {
  std::unique_ptr<TDatabaseEngine> engine = Open();
  ASSERT_TRUE(engine);
  TdbeTableDef def;
  def.TypeName = def.Name = u"Person";
  def.AddField(u"Name", 0, kVarTypeVarchar, 80, 0);
  def.AddField(u"Alter", 0, kVarTypeInteger, 0, 0);
  def.AddField(u"Notiz", 0, kVarTypeText, 0, 0);
  ASSERT_TRUE(engine->AddTableDef(def));

  // The note is shaped to end a quoted literal and append a statement if it were pasted into SQL
  // unescaped.
  const String odd = u"\"; DROP TABLE Person; -- a\\b#c;d\r\ne+f&g%h ü";
  struct Row {
    String Name;
    int32_t Age;
    String Note;
  };
  const std::vector<Row> rows = {{u"Otto", 42, odd}, {u"Anna", 30, u"x"}, {u"Berta", 51, u""}};
  std::vector<String> ids;
  for (const Row& row : rows) {
    auto object = engine->CreateObject(u"Person");
    ASSERT_NE(object->GetTableDef(), nullptr);
    object->SetText(u"Name", row.Name);
    object->SetValue(u"Alter", IntToStrSafe(row.Age));
    object->SetText(u"Notiz", row.Note);
    // Update returns the new object's id; an empty id means the row was not written.
    ids.push_back(object->Update());
    ASSERT_FALSE(ids.back().empty());
  }
  // Alter must be backquoted in raw SQL because ALTER is a reserved word.
  EXPECT_EQ(Sql("SELECT Name, `Alter` FROM Person ORDER BY Name"), "Anna\t30\nBerta\t51\nOtto\t42\n");
  // HEX gives uppercase digits, so the lambda builds the same form from odd's UTF-8 bytes. The
  // stored note must therefore match byte for byte, CR LF and ü included.
  EXPECT_EQ(
      Sql("SELECT HEX(Notiz) FROM Person WHERE Name='Otto'"), StringToUtf8(u"") + [&] {
        std::string hex;
        for (unsigned char c : StringToUtf8(odd)) {
          static const char* digits = "0123456789ABCDEF";
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        return hex + "\n";
      }());

  // Lists: filter and order run on the server; values come back unescaped.
  auto list = engine->ObjectScan(u"Person", u"[Alter]>35", u"Name DESC");
  ASSERT_EQ(list->Count(), 2);
  ASSERT_TRUE(list->MoveFirst());
  EXPECT_EQ(list->ItemObject->GetText(u"Name", u""), u"Otto");
  EXPECT_EQ(list->ItemObject->GetText(u"Notiz", u""), odd);
  EXPECT_EQ(list->ItemObject->GetInt(u"Alter", 0), 42);
  ASSERT_TRUE(list->MoveNext());
  EXPECT_EQ(list->ItemObject->GetText(u"Name", u""), u"Berta");
  EXPECT_FALSE(list->MoveNext());
  EXPECT_EQ(list->CountAll(), 2);
  EXPECT_EQ(engine->ObjectScan(u"", u"", u"", 2)->Count(), 2);
  EXPECT_EQ(engine->ObjectCount(u"Person", u""), 3);
  // "%t%" matches Otto and Berta but not Anna, giving 2.
  EXPECT_EQ(engine->ObjectCount(u"Person", u"[Name] LIKE \"%t%\""), 2);
  // The ids are separated by CRLF with an empty line between them; the empty entry adds no object,
  // so the count is 2.
  EXPECT_EQ(engine->GetObjects(ids[1] + u"@Person\r\n\r\n" + ids[2] + u"@Person", u"Name")->Count(), 2);

  // Reads by id, typed id and filter; edit and save.
  std::unique_ptr<TdbeObject> object;
  ASSERT_TRUE(engine->GetObject(ids[0], object, u""));
  EXPECT_EQ(object->GetText(u"Notiz", u""), odd);
  ASSERT_TRUE(engine->GetObject(ids[1] + u"@Person", object, u""));
  EXPECT_EQ(object->GetText(u"Name", u""), u"Anna");
  // An id typed with a table that does not hold it is not found.
  EXPECT_FALSE(engine->GetObject(ids[1] + u"@$files", object, u""));
  EXPECT_EQ(engine->GetObjectType(ids[2]), u"Person");
  EXPECT_TRUE(engine->ObjectExists(ids[2] + u"@Person"));
  ASSERT_TRUE(engine->GetObject(u"Person", u"[Name]=\"Anna\"", object));
  ASSERT_TRUE(object->Edit());
  object->SetInt(u"Alter", 31);
  // Saving an edited object keeps its id.
  EXPECT_EQ(object->Update(), ids[1]);
  EXPECT_EQ(Sql("SELECT `Alter` FROM Person WHERE Name='Anna'"), "31\n");
  // Reads one field of the object the filter selects, as text: Anna's age is now 31.
  EXPECT_EQ(engine->GetRelationField(u"Person", u"Alter", u"[Name]=\"Anna\"", u"-"), u"31");

  // An id that tries to leave its literal deletes nothing else.
  EXPECT_TRUE(engine->ObjectDelete(u"x\" OR \"1\"=\"1"));
  EXPECT_FALSE(engine->ObjectExists(u"x\" OR \"1\"=\"1"));
  EXPECT_EQ(engine->ObjectCount(u"Person", u""), 3);

  // Filters with a statement separator, a comment or an open quote are refused unsent.
  for (const String& filter : {String(u"1=1; DROP TABLE Person"), String(u"1=1 -- x"), String(u"1=1 # x"),
                               String(u"1=1 /* x */"), String(u"[Name]=\"open")}) {
    // A refused filter makes ObjectsDelete false, ObjectCount kErrWhereSyntax and the scan an
    // empty list.
    EXPECT_FALSE(engine->ObjectsDelete(u"Person", filter)) << StringToUtf8(filter);
    EXPECT_EQ(engine->ObjectCount(u"Person", filter), kErrWhereSyntax) << StringToUtf8(filter);
    EXPECT_EQ(engine->ObjectScan(u"Person", filter, u"")->Count(), 0);
  }
  // An order clause carrying a second statement also yields an empty list, and the count check
  // after it shows nothing was deleted.
  EXPECT_EQ(engine->ObjectScan(u"Person", u"", u"Name; DELETE FROM Person")->Count(), 0);
  EXPECT_EQ(engine->ObjectCount(u"Person", u""), 3);
  // Separators inside quotes are data.
  EXPECT_EQ(engine->ObjectCount(u"Person", u"[Name]<>\"a;b -- c\""), 3);

  // Free statements come back raw.
  String reply;
  EXPECT_TRUE(engine->RunSQL(u"SELECT COUNT(*) AS n FROM Person", reply));
  // The raw reply lists the column names between [FIELDS] and [ENDFIELDS], then the rows after
  // [DATA], all on CRLF lines.
  EXPECT_NE(reply.find(u"[FIELDS]\r\nn\r\n[ENDFIELDS]\r\n[DATA]\r\n3\r\n"), String::npos)
      << StringToUtf8(reply);
  // A statement on a missing table returns false.
  EXPECT_FALSE(engine->RunSQL(u"SELECT * FROM nowhere", reply));

  // Deletes: one object, then by filter.
  auto gone = engine->CreateObject(u"Person");
  ASSERT_TRUE(engine->GetObject(ids[2], gone, u""));
  EXPECT_TRUE(gone->Delete());
  // With Berta gone, Otto (42) and Anna (31) remain, and only Otto is older than 40.
  EXPECT_TRUE(engine->ObjectsDelete(u"Person", u"[Alter]>40"));
  EXPECT_EQ(Sql("SELECT Name FROM Person"), "Anna\n");
  // After TableZip, Person counts no objects.
  EXPECT_TRUE(engine->TableZip(u"Person"));
  EXPECT_EQ(engine->ObjectCount(u"Person", u""), 0);
}

}  // namespace
}  // namespace nebix::web
