// Tests of the engine kinds: names, kind detection by extension, create, open and defragment by
// kind for the native engine and for kinds without an engine, the folder-store tables of a new
// database, and an engine plugged into the registry later reaching the same callers.
#include <vector>

#include "front_test_util.h"
#include "platform/power_loss_env.h"

namespace nebix::front {
namespace {

using testutil::FrontTest;

TEST(KindsTest, DatabaseTypeNames) {
  const std::vector<std::pair<int32_t, String>> cases = {
      {0, u"auto"},     {1, u"unknown"}, {2, u"nebix"},   {3, u"mysql"},      {4, u"nas"},      {5, u"sql"},
      {6, u"nebixdbx"}, {7, u"cloud"},   {8, u"unknown"}, {1001, u"invalid"}, {-1, u"unknown"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(DatabaseTypeName(kind), name) << kind;
}

TEST(KindsTest, CheckFileTypeByExtensionAndByCaller) {
  struct Case {
    const char16_t* file;
    int32_t kind;
    int32_t expected;
  };
  const Case cases[] = {
      {u"/data/Kunden.NEBIX", 0, 2},        // extension lower-cased first
      {u"conn.nebixcloud|cert.pem", 0, 7},  // only the part before "|" counts
      {u"|x.nebix", 0, 6},                  // the cut name is empty
      {u"/data/noext", 0, 6},
      {u"/data/a.txt", 0, 6},
      {u"/data/a.s3db", -3, 6},
      {u"/data/a.nebixdbx", 0, 6},
      {u"/data/a.nebixphp", 0, 3},
      {u"/data/a.HIDRIVE", 0, 4},
      {u"/data/a.dropbox", 0, 4},
      {u"/data/a.nebixsql", 0, 5},
      {u"/data/v1.nebix/file", 0, 6},  // a dot in a folder name is no extension
      {u"/data/a.nebix", 4, 4},        // a kind above 0 is taken unchanged
      {u"/data/a.nebix", 8, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckFileType(c.file, c.kind), c.expected) << StringToUtf8(c.file);
}

TEST_F(FrontTest, KindsWithoutEngineNeitherCreateNorOpen) {
  struct Case {
    const char* file;
    int32_t kind;
    int32_t create;
    int32_t defrag;
  };
  // The sql kind never opens, the cloud kind cannot create: their codes need no engine. A web
  // database without its connection file names no script, so it is neither made nor opened.
  const Case cases[] = {
      {"a.nebixphp", 0, -1032, 0},   {"a.nebixsql", 0, -1032, 0},  {"a.nebixcloud", 0, 2, 1001},
      {"a.nebix", 1, 1001, 1001},    {"a.nebix", 8, 1001, 1001},   {"a.nebix", 1001, 1001, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " kind " + std::to_string(c.kind));
    EXPECT_EQ(CreateDatabase(Path(c.file), c.kind, u"u", u"p", u"h", 0, 0), c.create);
    std::unique_ptr<TDatabaseEngine> db = std::make_unique<TDatabaseEngine>();
    EXPECT_FALSE(OpenDatabase(Path(c.file), db, c.kind, u"", u"", u"", u"", 0, 0, 0));
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(DefragDatabase(Path(c.file), c.kind, nullptr), c.defrag);
    EXPECT_FALSE(Exists(c.file));
  }
}

TEST_F(FrontTest, NativeCreateAddsFolderStoreTablesAndOpens) {
  ASSERT_EQ(CreateDatabase(Path("neu.nebix"), 0, u"", u"", u"", 0, 0), 0);
  std::unique_ptr<TDatabaseEngine> db;
  ASSERT_TRUE(OpenDatabase(Path("neu.nebix"), db, 0, u"", u"", u"", u"", 0, 0, 0));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->dbtype, kKindNative);
  for (const char16_t* table : {u"$FILELIST", u"$FILEDATA", u"$DIRLIST", u"$CHECKOUT"}) {
    TdbeTableDef* def = db->GetTableDef(table);
    ASSERT_NE(def, nullptr) << StringToUtf8(table);
  }
  EXPECT_EQ(db->GetTableDef(u"$FILELIST")->Count(), 15);
  EXPECT_TRUE(db->GetTableDef(u"$CHECKOUT")->Exists(u"DateTimeFile"));

  // The engine's own refusal (the database is in use) comes back unchanged.
  EXPECT_EQ(CreateDatabase(Path("neu.nebix"), 0, u"", u"", u"", 0, 0), kErrDatabaseInUse);
  db->CloseAndFree();
  db.reset();

  std::vector<double> progress;
  EXPECT_EQ(DefragDatabase(Path("neu.nebix"), 0, [&](double p) { progress.push_back(p); }), 0);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);

  std::unique_ptr<TDatabaseEngine> missing;
  EXPECT_FALSE(OpenDatabase(Path("fehlt.nebix"), missing, 0, u"", u"", u"", u"", 0, 0, 0));
  EXPECT_EQ(missing, nullptr);
}

TEST_F(FrontTest, AnEngineRegisteredLaterServesTheSameCallers) {
  // The native engine stands in for a file-folder engine that is plugged in later.
  std::vector<TEngineArgs> seen;
  TEngineEntry native = NativeEngineEntry();
  TEngineEntry entry;
  entry.Create = [&](const TEngineArgs& a) {
    seen.push_back(a);
    return native.Create(a);
  };
  entry.Open = [&](const TEngineArgs& a, std::unique_ptr<IEngineDatabase>& e) {
    seen.push_back(a);
    return native.Open(a, e);
  };
  // The file-folder kind has nothing to defragment, whatever its engine offers.
  bool defragmented = false;
  entry.Defrag = [&](const String&, const TProgressProc&) {
    defragmented = true;
    return -1;
  };
  const TEngineEntry before = RegisterEngine(kKindFileFolder, entry);
  EXPECT_TRUE(before.Create);  // the built-in file-folder engine, put back below

  EXPECT_EQ(CreateDatabase(Path("ablage.nebixnas"), 0, u"user", u"pw", u"host", 11, 12), 0);
  std::unique_ptr<TDatabaseEngine> db;
  EXPECT_TRUE(OpenDatabase(Path("ablage.nebixnas"), db, 0, u"", u"", u"", u"pre", 1, 2, 3));
  EXPECT_EQ(DefragDatabase(Path("ablage.nebixnas"), 0, nullptr), 0);
  EXPECT_FALSE(defragmented);
  RegisterEngine(kKindFileFolder, before);

  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->dbtype, kKindFileFolder);
  EXPECT_NE(db->GetTableDef(u"$CHECKOUT"), nullptr);
  ASSERT_EQ(seen.size(), 3u);  // create, the create's own open, the caller's open
  EXPECT_EQ(seen[0].User, u"user");
  EXPECT_EQ(seen[0].Option2, 12);
  EXPECT_EQ(seen[1].Password, u"pw");
  EXPECT_EQ(seen[1].Option3, 0);
  EXPECT_EQ(seen[2].Extra, u"pre");
  EXPECT_EQ(seen[2].Option3, 3);
  // Back to the built-in engine, which makes the folder tree.
  EXPECT_EQ(CreateDatabase(Path("zwei.nebixnas"), 0, u"", u"", u"", 0, 0), 0);
  EXPECT_TRUE(Exists("zwei/Objects"));
}

// A new database whose folder-store tables cannot be made (the disk fails once it has opened) is
// not answered as made.
TEST_F(FrontTest, ACreateWhoseFolderStoreTablesFailFails) {
  for (const auto& [kind, name] :
       {std::pair{kKindNative, "voll.nebix"}, std::pair{kKindFileFolder, "voll.nebixnas"}}) {
    SCOPED_TRACE(name);
    testing::PowerLossEnv env(dir_.string());
    testing::ScopedPowerLossEnv scoped(&env);
    const TEngineEntry built_in = EngineEntry(kind);
    TEngineEntry entry = built_in;
    entry.Open = [&](const TEngineArgs& a, std::unique_ptr<IEngineDatabase>& e) {
      const bool opened = built_in.Open(a, e);
      env.FailWritesFrom(0);
      env.FailSyncsFrom(0);
      return opened;
    };
    RegisterEngine(kind, entry);
    EXPECT_EQ(CreateDatabase(Path(name), 0, u"", u"", u"", 0, 0), kErrCreateDatabase);
    RegisterEngine(kind, built_in);
  }
}

}  // namespace
}  // namespace nebix::front
