// Shared fixture of the engine-front tests: a private folder per test with its own settings
// store, a native database created and opened through the front, a user table "Kunde" with text
// fields, and small helpers to add and load objects.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/lib_base.h"
#include "front/lib_nebix.h"
#include "model/lib_nebixpublic.h"
#include "platform/settings_store.h"

namespace nebix::front::testutil {

// Short texts for tables of expected results.
inline std::string B(bool l_Value) { return l_Value ? "1" : "0"; }
inline std::string U8(const String& l_Text) { return StringToUtf8(l_Text); }
inline std::string N(double l_Value) { return std::to_string(l_Value); }

inline TdbeTableDef Def(const String& l_Name, const std::vector<String>& l_Fields) {
  TdbeTableDef def;
  def.TypeName = l_Name;
  for (const String& field : l_Fields) def.AddField(field, 0, kVarTypeBlob, 0, 0);
  return def;
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nebix_front_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    platform::SettingsStore::SetDefaultPath((dir_ / "registry.conf").string());
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  String Path(const std::string& name) const { return Utf8ToString((dir_ / name).string()); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  // Creates and opens a native database through the front, with the table "Kunde".
  std::unique_ptr<TDatabaseEngine> MakeNative(const std::string& name = "kunden.nebix") {
    EXPECT_EQ(CreateDatabase(Path(name), 0, u"", u"", u"", 0, 0), 0);
    std::unique_ptr<TDatabaseEngine> db;
    EXPECT_TRUE(OpenDatabase(Path(name), db, 0, u"", u"", u"", u"", 0, 0, 0));
    if (db) {
      EXPECT_TRUE(db->AddTableDef(Def(u"Kunde", {u"Name", u"Ort", u"Nr"})));
    }
    return db;
  }

  static String Add(TDatabaseEngine& l_db, const String& l_Type,
                    const std::vector<std::pair<String, String>>& l_Values) {
    std::unique_ptr<TdbeObject> obj = l_db.CreateObject(l_Type);
    EXPECT_NE(obj, nullptr);
    if (!obj) return String();
    for (const auto& [name, value] : l_Values) obj->SetText(name, value);
    return obj->Update();
  }

  static std::unique_ptr<TdbeObject> Load(TDatabaseEngine& l_db, const String& l_ID) {
    std::unique_ptr<TdbeObject> obj;
    l_db.GetObject(l_ID, obj, u"");
    return obj;
  }

  std::filesystem::path dir_;
  std::unique_ptr<TDatabaseEngine> db_;
};

}  // namespace nebix::front::testutil
