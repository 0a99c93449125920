// Shared fixture of the native engine tests: a private folder per test, a fresh database in it,
// raw access to the file's bytes, a user table added the way the schema operations add one
// (directory entry, [TAB_DEFS] row, [TAB_FLDS] rows), and a peer that reaches the write lock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_room.h"
#include "foundation/lib_base.h"
#include "platform/settings_store.h"

namespace nebix::native {

struct TDatabaseEngineTestPeer {
  static bool Lock(TDatabaseEngine& e) { return e.LockServerDatabaseOpen(); }
  static bool Unlock(TDatabaseEngine& e) { return e.LockServerDatabaseClose(); }
  // Where the file's content ends as written so far (writes an open duty still keeps are not in
  // the file yet); -1 while no file is open.
  static int64_t ContentEnd(TDatabaseEngine& e) {
    std::lock_guard<std::mutex> guard(e.dbFileMutex);
    uint64_t size = 0;
    return e.dbRoom != nullptr && e.dbRoom->GetSize(&size) ? static_cast<int64_t>(size) : -1;
  }
};

namespace testutil {

inline int64_t ReadI64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return static_cast<int64_t>(v);
}

// A table of the given fields, all of the blob type.
inline TdbeTableDef Def(const String& l_Name, const std::vector<String>& l_Fields) {
  TdbeTableDef def;
  def.TypeName = l_Name;
  for (const String& field : l_Fields) def.AddField(field, 0, kVarTypeBlob, 0, 0);
  return def;
}

class NativeDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nebix_native_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Keep the settings store away from the machine's real one.
    platform::SettingsStore::SetDefaultPath((dir_ / "registry.conf").string());
    db_ = Path("kunden.nebix");
  }
  void TearDown() override {
    if (engine_) engine_->CloseDB();
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  String Path(const std::string& name) const { return Utf8ToString((dir_ / name).string()); }
  std::string PathUtf8(const std::string& name) const { return (dir_ / name).string(); }

  // The database's content: the file's bytes up to where engine_ (while open) sees its end. The
  // room an open engine writes ahead of its appends is zero and no content.
  std::vector<uint8_t> Bytes() const {
    std::ifstream in(StringToUtf8(db_), std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    const int64_t end = ContentEnd();
    if (end >= 0 && static_cast<size_t>(end) < bytes.size()) {
      EXPECT_TRUE(std::all_of(bytes.begin() + end, bytes.end(), [](uint8_t b) { return b == 0; }))
          << "the room past the content is not zero";
      bytes.resize(static_cast<size_t>(end));
    }
    return bytes;
  }
  int64_t FileLength() const {
    const int64_t end = ContentEnd();
    return end >= 0 ? end : static_cast<int64_t>(std::filesystem::file_size(StringToUtf8(db_)));
  }
  // Where engine_'s file content ends; -1 while it has no file open.
  int64_t ContentEnd() const { return engine_ ? TDatabaseEngineTestPeer::ContentEnd(*engine_) : -1; }
  void Patch(int64_t at, const std::vector<uint8_t>& bytes) const {
    std::fstream io(StringToUtf8(db_), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(at);
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<uint8_t> I64(int64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    return b;
  }

  // Creates the database and opens it in engine_.
  void CreateAndOpen() {
    ASSERT_EQ(CreateDatabase(db_), 0);
    ASSERT_TRUE(OpenDatabase(db_, engine_));
  }

  // Adds a user table with its rows, as the schema operations do.
  TdbeTableDef* AddTable(TDatabaseEngine& e, const String& name, const std::vector<String>& fields) {
    e.CheckDBOpen();
    int64_t pos = 0;
    const int32_t pageIndex = TableRoot_AddTablePage(e.FileHandle().get(), pos);
    EXPECT_GT(pageIndex, 0);
    TdbeObject row;
    EXPECT_TRUE(row.CreateObject(&e, u"[TAB_DEFS]"));
    row.SetInt(u"PageIndex", pageIndex);
    row.SetText(u"Name", name);
    row.SetInt(u"Flags", 0);
    EXPECT_FALSE(row.Update().empty());
    TdbeTableDef* def = e.TableDefs.Add(name, pageIndex, pos);
    for (size_t i = 0; i < fields.size(); ++i) {
      TdbeObject f;
      EXPECT_TRUE(f.CreateObject(&e, u"[TAB_FLDS]"));
      f.SetInt(u"Index", static_cast<int32_t>(i));
      f.SetText(u"TableName", name);
      f.SetText(u"Name", fields[i]);
      f.SetInt(u"Flags", 0);
      EXPECT_FALSE(f.Update().empty());
      def->AddField(fields[i], 0, kVarTypeBlob, 0, 0);
    }
    return def;
  }

  // Writes a new object of the table with text values; returns its id.
  String AddObject(TDatabaseEngine& e, const String& type,
                   const std::vector<std::pair<String, String>>& values) {
    TdbeObject obj;
    EXPECT_TRUE(obj.CreateObject(&e, type));
    for (const auto& [name, value] : values) obj.SetText(name, value);
    return obj.Update();
  }

  // Edits field A of an object (same length: rewritten in place).
  static void SetA(TDatabaseEngine& e, const String& id, const String& value) {
    TdbeObject* raw = nullptr;
    ASSERT_TRUE(e.GetObject(id, raw));
    std::unique_ptr<TdbeObject> o(raw);
    ASSERT_TRUE(o->Edit());
    o->SetText(u"A", value);
    ASSERT_EQ(o->Update(), id);
  }

  // Loads the live object of an id; nullptr when there is none.
  std::unique_ptr<TdbeObject> Load(TDatabaseEngine& e, const String& id) {
    e.CheckDBOpen();
    TdbePageItem item;
    if (!FindPageItem(e.FileHandle().get(), e.TableDefs, id, item)) return nullptr;
    auto obj = std::make_unique<TdbeObject>();
    if (!obj->GetObject(&e, item)) return nullptr;
    return obj;
  }

  std::filesystem::path dir_;
  String db_;
  std::unique_ptr<TDatabaseEngine> engine_;
};

}  // namespace testutil
}  // namespace nebix::native
