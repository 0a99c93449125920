// Tests of defragmentation by copy: the progress figures, what is copied (live objects with their
// ids, values, relations and stored files, parameter rows) and what is not (deleted objects,
// old records, file-list and window rows), and the faults it must not have: running while the
// database is open, replacing it with an incomplete copy, or leaving it missing when a move fails.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "engines/native/lib_nebixdb_defrag.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "native_fault_env.h"
#include "native_test_util.h"
#include "platform/power_loss_env.h"

namespace nebix::native {
namespace {

using testutil::NativeDbTest;

using testutil::Def;

class DefragTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
  }
  void Close() {
    engine_->CloseDB();
    engine_.reset();
  }
  void Open() { ASSERT_TRUE(OpenDatabase(db_, engine_)); }
  int32_t Defrag(std::vector<double>* l_Reports = nullptr) {
    TDefragProgress progress;
    if (l_Reports != nullptr) progress = [l_Reports](double v) { l_Reports->push_back(v); };
    return DefragDatabase(db_, progress);
  }
  // The names in the test folder other than the database and the settings file.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != "kunden.nebix" && name != "registry.conf") names.push_back(name);
    }
    return names;
  }
};

TEST_F(DefragTest, CopiesLiveObjectsAndReportsItsProgress) {
  ASSERT_TRUE(engine_->AddTableDef(Def(u"A", {u"Name", u"Nr"})));
  ASSERT_TRUE(engine_->AddTableDef(Def(u"B", {u"Name"})));
  std::map<String, String> live;
  std::vector<String> deleted;
  for (int i = 0; i < 105; ++i) {
    const String id = AddObject(*engine_, u"A", {{u"Name", u"a" + IntToStrSafe(i)}});
    if (i % 21 == 20) {
      ASSERT_TRUE(engine_->ObjectDelete(id));
      deleted.push_back(id);
    } else {
      live[id] = u"a" + IntToStrSafe(i);
    }
  }
  for (int i = 0; i < 100; ++i) {
    const String id = AddObject(*engine_, u"B", {{u"Name", u"b"}});
    if (i < 10) {
      // Rewritten longer: the old records stay behind in the file.
      auto o = Load(*engine_, id);
      ASSERT_TRUE(o->Edit());
      o->SetText(u"Name", String(300, u'x'));
      ASSERT_EQ(o->Update(), id);
      live[id] = String(300, u'x');
    } else {
      live[id] = u"b";
    }
  }
  Close();
  const int64_t before = FileLength();

  std::vector<double> reports;
  ASSERT_EQ(Defrag(&reports), 0);
  std::vector<double> expected{0};
  for (int i = 0; i < 11; ++i) expected.push_back((i + 1) / 11.0 * 10);
  for (int i = 1; i <= 200; ++i) expected.push_back(10 + i * 0.4);
  expected.push_back(90);
  expected.push_back(100);
  ASSERT_EQ(reports.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(reports[i], expected[i], 1e-9) << i;

  EXPECT_LT(FileLength(), before);
  EXPECT_TRUE(Leftovers().empty());
  Open();
  EXPECT_EQ(engine_->ObjectCount(u"A/B", u""), 200);
  for (const auto& [id, name] : live) {
    auto o = Load(*engine_, id);
    ASSERT_TRUE(o) << StringToUtf8(id);
    EXPECT_EQ(o->GetText(u"Name", u""), name);
  }
  for (const String& id : deleted) EXPECT_FALSE(engine_->ObjectExists(id));
  EXPECT_EQ(engine_->GetTableDef(u"A")->Count(), 2);
}

TEST_F(DefragTest, KeepsParametersAndDropsFileListAndWindowRows) {
  ASSERT_TRUE(engine_->AddTableDef(Def(u"Leer", {u"X"})));
  for (const char16_t* name : {u"P1", u"P2", u"P3"}) ASSERT_TRUE(engine_->SetText(name, name));
  TDatabaseEngine::TForm form;
  form.Name = u"Haupt";
  engine_->SaveWindow(form);
  std::ofstream(PathUtf8("datei.txt")) << "inhalt";
  ASSERT_FALSE(engine_->FileAdd(Path("datei.txt"), 0).empty());
  Close();

  std::vector<double> reports;
  ASSERT_EQ(Defrag(&reports), 0);
  // No user objects: the parameter rows leave the progress at 10.
  ASSERT_EQ(reports.size(), 1u + 10 + 3 + 2);
  for (size_t i = 11; i < 14; ++i) EXPECT_DOUBLE_EQ(reports[i], 10.0) << i;
  EXPECT_DOUBLE_EQ(reports.back(), 100.0);

  EXPECT_EQ(Defrag(), 0);  // no progress procedure: the same result
  Open();
  EXPECT_EQ(engine_->GetText(u"P2", u""), u"P2");
  EXPECT_EQ(engine_->ObjectCount(u"[TAB_PAR]", u""), 3);
  EXPECT_EQ(engine_->ObjectCount(u"[FILELIST]", u""), 0);
  EXPECT_EQ(engine_->ObjectCount(u"[TAB_FORM]", u""), 0);
  EXPECT_NE(engine_->GetTableDef(u"Leer"), nullptr);
}

TEST_F(DefragTest, RefusesWhileTheDatabaseIsOpen) {
  AddTable(*engine_, u"T", {u"Name"});
  AddObject(*engine_, u"T", {{u"Name", u"x"}});
  const std::vector<uint8_t> before = Bytes();
  EXPECT_EQ(Defrag(), kErrFileStoreFailed);
  EXPECT_EQ(LastDbeError(), kErrDatabaseInUse);
  EXPECT_TRUE(Bytes() == before);
  EXPECT_TRUE(engine_->ObjectExists(AddObject(*engine_, u"T", {{u"Name", u"y"}})));
  Close();
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(Defrag(), 0);
  EXPECT_EQ(DefragDatabase(Path("fehlt.nebix"), nullptr), kErrFileStoreFailed);
}

TEST_F(DefragTest, StoredFilesAndRelationsTravelWithTheirObjects) {
  ASSERT_TRUE(engine_->AddTableDef(Def(u"Dok", {u"Name", u"Datei", u"FilePos", u"FileSize", u"FileSizeInDB",
                                                u"[sys_Parent]", u"[sys_Child]"})));
  std::string content(150000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(PathUtf8("quelle.bin"), std::ios::binary) << content;
  TdbeObject doc;
  ASSERT_TRUE(doc.CreateObject(engine_.get(), u"Dok"));
  doc.SetText(u"Name", u"mit Datei");
  doc.SetFile(u"Datei", Path("quelle.bin"), 0);
  const String withFile = doc.Update();
  ASSERT_FALSE(withFile.empty());
  const String child = AddObject(*engine_, u"Dok", {{u"Name", u"Kind"}});
  engine_->RelationAdd(withFile, child);
  Close();
  // The file it came from is gone: its bytes live only in the database.
  std::filesystem::remove(PathUtf8("quelle.bin"));

  ASSERT_EQ(Defrag(), 0);
  Open();
  auto o = Load(*engine_, withFile);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->GetText(u"Name", u""), u"mit Datei");
  EXPECT_EQ(o->GetInt(u"FileSize", 0), 150000);
  EXPECT_EQ(o->Childs(), (TStringList{child}));
  EXPECT_EQ(Load(*engine_, child)->Parents(), (TStringList{withFile}));
  TBytes value;
  o->Get_(u"Datei", value);
  EXPECT_EQ(value.at(0), 16);
  ASSERT_EQ(engine_->FileRestore(o->GetInt(u"FilePos", 0), 0, 0, 43532.0, Path("zurueck.bin")), 0);
  std::ifstream in(PathUtf8("zurueck.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST_F(DefragTest, AnObjectThatCannotBeCopiedKeepsTheOldFile) {
  // Without a "FilePos" field the stored bytes cannot be found again, and the path is gone.
  ASSERT_TRUE(engine_->AddTableDef(Def(u"Dok", {u"Name", u"Datei"})));
  std::ofstream(PathUtf8("quelle.bin")) << "daten";
  TdbeObject doc;
  ASSERT_TRUE(doc.CreateObject(engine_.get(), u"Dok"));
  doc.SetFile(u"Datei", Path("quelle.bin"), 0);
  const String id = doc.Update();
  ASSERT_FALSE(id.empty());
  AddObject(*engine_, u"Dok", {{u"Name", u"andere"}});
  Close();
  std::filesystem::remove(PathUtf8("quelle.bin"));
  const std::vector<uint8_t> before = Bytes();

  EXPECT_EQ(Defrag(), kErrFileStoreFailed);
  EXPECT_TRUE(Bytes() == before);
  EXPECT_TRUE(Leftovers().empty());
  Open();
  EXPECT_TRUE(engine_->ObjectExists(id));
}

TEST_F(DefragTest, AFailedMoveLeavesTheDatabaseInPlace) {
  AddTable(*engine_, u"T", {u"Name"});
  const String id = AddObject(*engine_, u"T", {{u"Name", u"x"}});
  ASSERT_TRUE(engine_->ObjectDelete(AddObject(*engine_, u"T", {{u"Name", u"weg"}})));
  Close();
  const std::vector<uint8_t> before = Bytes();
  const std::string database = StringToUtf8(db_);

  struct Case {
    const char* name;
    std::function<bool(const std::string&)> fails;
  } cases[] = {
      // The copy can neither be swapped with the old file nor take its name.
      {"swap", [&](const std::string& t) { return t == database; }},
      // Nothing can be renamed beside the database.
      {"copy", [&](const std::string& t) { return t.rfind(database, 0) == 0; }},
  };
  for (Case& c : cases) {
    testutil::FaultEnv env(database);
    env.failRename = c.fails;
    {
      testutil::ScopedFaultEnv scoped(&env);
      EXPECT_EQ(Defrag(), kErrFileStoreFailed) << c.name;
    }
    EXPECT_TRUE(Bytes() == before) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name;
  }
  ASSERT_EQ(Defrag(), 0);
  Open();
  EXPECT_TRUE(engine_->ObjectExists(id));
  EXPECT_EQ(engine_->ObjectCount(u"T", u""), 1);
}

// Each sync of a defragmentation failing in turn: answered 0, the defragmented file is the
// database after a power loss; either way the database opens then with its objects.
TEST_F(DefragTest, ADefragmentationAnsweredAsDoneOutlivesAPowerLoss) {
  AddTable(*engine_, u"T", {u"Name"});
  const String id = AddObject(*engine_, u"T", {{u"Name", u"x"}});
  Close();
  for (int64_t n = 0;; ++n) {
    const std::string at = "sync " + std::to_string(n) + " fails";
    // Each round has a deleted object's room to give back.
    Open();
    ASSERT_TRUE(engine_->ObjectDelete(AddObject(*engine_, u"T", {{u"Name", u"weg"}}))) << at;
    Close();
    testing::PowerLossEnv env(dir_.string());
    testing::ScopedPowerLossEnv scoped(&env);
    env.FailSync(n);
    const int32_t result = Defrag();
    const bool failed = env.FailedSyncs() > 0;
    env.DiskWorks();
    const std::vector<uint8_t> made = Bytes();
    env.PowerLoss();
    if (result == 0) {
      // The room written ahead of appends may stay past the end: zeros that no record uses.
      std::vector<uint8_t> after = Bytes();
      EXPECT_TRUE(
          after.size() >= made.size() && std::equal(made.begin(), made.end(), after.begin()) &&
          std::all_of(after.begin() + static_cast<std::ptrdiff_t>(std::min(made.size(), after.size())),
                      after.end(), [](uint8_t b) { return b == 0; }))
          << at;
    }
    Open();
    EXPECT_EQ(engine_->ObjectCount(u"T", u""), 1) << at;
    EXPECT_TRUE(engine_->ObjectExists(id)) << at;
    Close();
    if (HasFailure() || !failed) break;
    ASSERT_LT(n, 200);
  }
}

}  // namespace
}  // namespace nebix::native
