// A new SQLite database appears under its name only whole: "createdatabase" makes it under a name no
// database can have, with its system tables, syncs it and only then renames it. Before every write
// and sync SQLite does while it makes the database, the file under the database's name is looked at
// as a power loss at that moment would leave it: nothing, or a whole database. What a cut making
// left under the making name (the file, a journal, a WAL) is removed by the next create of the name.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_string.h"
#include "platform/settings_store.h"
#include "sqlite/sqlite_sync_watch.h"

namespace nebix::sqlite {
namespace {

using testing::SyncWatch;

class SqliteCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    SyncWatch::Get().Install();
    std::string pattern = (std::filesystem::temp_directory_path() / "nebix_sqlite_create_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    platform::SettingsStore::SetDefaultPath((dir / "registry.conf").string());
    file = dir / "lager.nebixdbx";
  }
  void TearDown() override {
    SyncWatch::Get().beforeChange = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // What is wrong with the file as a database: "" when it is a whole one with its system tables.
  // It is read from a copy, past the watch, so that looking changes nothing.
  std::string Flaw(const std::filesystem::path& l_File) {
    const std::filesystem::path copy = dir / "look" / "copy.db";
    std::error_code ec;
    std::filesystem::remove_all(dir / "look", ec);
    std::filesystem::create_directory(dir / "look");
    if (!std::filesystem::copy_file(l_File, copy, ec)) return "cannot be copied";
    sqlite3* db = nullptr;
    std::string flaw;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, SyncWatch::Get().real->zName) !=
        SQLITE_OK) {
      flaw = "does not open";
    } else {
      const auto answer = [&](const char* l_Sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string text = "(error)";
        if (sqlite3_prepare_v2(db, l_Sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
          text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return text;
      };
      if (const std::string check = answer("PRAGMA integrity_check"); check != "ok") {
        flaw = "integrity_check: " + check;
      } else if (answer("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('$TAB_PAR', '$CHECKOUT')") !=
                 "2") {
        flaw = "lacks its system tables";
      } else if (answer("PRAGMA journal_mode") != "wal") {
        flaw = "is not in WAL mode";
      }
    }
    sqlite3_close_v2(db);
    return flaw;
  }
  // The names in the folder that start with the database's name, besides the database itself.
  std::vector<std::string> NamesBeside() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name != "lager.nebixdbx" && name.rfind("lager.nebixdbx", 0) == 0) names.push_back(name);
    }
    return names;
  }

  std::filesystem::path dir;
  std::filesystem::path file;
};

TEST_F(SqliteCreate, TheNameLeadsToNothingOrAWholeDatabaseAtEveryMoment) {
  int looks = 0;
  std::vector<std::string> flaws;
  SyncWatch::Get().beforeChange = [&](const std::string& l_Name) {
    ++looks;
    if (!std::filesystem::exists(file)) return;
    const std::string flaw = Flaw(file);
    if (!flaw.empty()) flaws.push_back("before a change of " + l_Name + ": " + flaw);
  };
  ASSERT_EQ(CreateDatabase(Utf8ToString(file.string())), 0);
  SyncWatch::Get().beforeChange = nullptr;
  EXPECT_GT(looks, 0);
  EXPECT_TRUE(flaws.empty()) << flaws.size() << " moments, first " << flaws.front();
  EXPECT_EQ(Flaw(file), "");
  EXPECT_TRUE(NamesBeside().empty()) << NamesBeside().front();
  std::unique_ptr<TDatabaseEngine> db;
  EXPECT_TRUE(OpenDatabase(Utf8ToString(file.string()), db));
}

TEST_F(SqliteCreate, WhatACutMakingLeftIsRemovedByTheNextCreate) {
  // A making cut short: a file with a part of SQLite's header, and a journal and a WAL beside it
  // that SQLite would otherwise play into the new file.
  for (const char* suffix : {"..making", "..making-journal", "..making-wal", "..making-shm"}) {
    std::ofstream out(dir / (std::string("lager.nebixdbx") + suffix), std::ios::binary);
    out << std::string("SQLite format 3\0", 16) << std::string(100, '\x5a');
  }
  ASSERT_EQ(CreateDatabase(Utf8ToString(file.string())), 0);
  EXPECT_EQ(Flaw(file), "");
  EXPECT_TRUE(NamesBeside().empty()) << NamesBeside().front();
  std::unique_ptr<TDatabaseEngine> db;
  ASSERT_TRUE(OpenDatabase(Utf8ToString(file.string()), db));
  TdbeTableDef def;
  def.TypeName = u"Posten";
  def.AddField(u"Text", 0, kVarTypeVarchar, 80, 0);
  EXPECT_TRUE(db->AddTableDef(def));
}

}  // namespace
}  // namespace nebix::sqlite
