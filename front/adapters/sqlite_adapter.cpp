// The SQLite engine behind the front's engine interface: adapters over its database, object and
// list classes, and its create, open and defragment entry points.
// Depends on front/engine_interface.h, front/engine_registry.h and engines/sqlite/.
#include <utility>
#include <vector>

#include "engines/sqlite/lib_nebixdbx.h"
#include "front/adapters/adapted_object.h"
#include "front/engine_interface.h"
#include "front/engine_registry.h"

namespace nebix::front {

namespace {

// An SQLite object, owned or borrowed from a list. Its whole numbers are 64-bit, and it keeps
// minute times of its own.
class SqliteObject final : public TAdaptedObject<sqlite::TdbeObject> {
 public:
  using TAdaptedObject::TAdaptedObject;

  // These overrides keep the engine's 64-bit integers and its own minute times. Without them, the
  // base adapter's versions would answer instead.
  int64_t GetInt(const String& n, int64_t d) const override { return obj_->GetInt(n, d); }
  int32_t GetIntTime(const String& n, int32_t d) const override { return obj_->GetIntTime(n, d); }
  bool SetIntTime(const String& n, const String& l_DateField, int32_t v) override {
    return obj_->SetIntTime(n, l_DateField, v);
  }
};

// An SQLite scan; the current object is shown through one borrowing view.
using SqliteList = TAdaptedList<sqlite::TdbeObjectList, sqlite::TdbeObject, SqliteObject, true>;

class SqliteDatabase final : public TAdaptedRecordDatabase<sqlite::TDatabaseEngine, SqliteObject> {
 public:
  using TAdaptedRecordDatabase::TAdaptedRecordDatabase;

  // The writes of a turn or a batch go into one transaction: one commit, one sync of the WAL.
  std::unique_ptr<IWriteDuty> HoldWrites() override {
    // A plain adapted write duty over the engine. Its transaction is committed when the caller
    // gives the duty back.
    return std::make_unique<TAdaptedWriteDuty<sqlite::TDatabaseEngine>>(*db_);
  }

  bool DBIsOpen() override { return db_->DBIsOpen(); }
  bool CheckDBOpen() override { return db_->CheckDBOpen(); }
  bool CheckDBClose() override { return db_->CheckDBClose(); }

  bool IndexAdd(const String& i, const String& t, const String& f, const String& o, bool u) override {
    return db_->IndexAdd(i, t, f, o, u);
  }
  bool IndexDelete(const String& i) override { return db_->IndexDelete(i); }
  // Unlike the native and file-folder engines, every field change here passes the type, length,
  // decimals and flags through to the engine.
  bool FieldRename(const String& t, const String& o, const String& n, int32_t ty, int32_t len, int32_t dec,
                   int32_t fl) override {
    return db_->FieldRename(t, o, n, ty, len, dec, fl);
  }
  bool FieldCompressed(const String& t, const String& f, bool s) override {
    return db_->FieldCompressed(t, f, s);
  }
  bool FieldInsert(const String& t, const String& f, int32_t i, int32_t ty, int32_t len, int32_t dec,
                   int32_t fl) override {
    return db_->FieldInsert(t, f, i, ty, len, dec, fl);
  }
  bool FieldAppend(const String& t, const String& f, int32_t ty, int32_t len, int32_t dec,
                   int32_t fl) override {
    return db_->FieldAppend(t, f, ty, len, dec, fl);
  }
  // Names a field that the engine leaves out of its history rows.
  void HistorySkipField(const String& l_FieldName) override { db_->HistorySkipField(l_FieldName); }

  // This engine builds its own WHERE joins, so the front needs no fallback for it.
  String WhereConcat(const String& a, const String& b, const String& c, const String& d) override {
    return db_->WhereConcat(a, b, c, d);
  }
  bool RunSQL(const String& l_Sql, String& l_Values) override { return db_->RunSQL(l_Sql, l_Values); }

  // The field list and geo filter are passed on, while the native and file-folder lists ignore
  // them.
  std::unique_ptr<IEngineList> CreateList(const String& l_Types, const String& l_Where, const String& l_Order,
                                          const String& l_ObjectIDs, const String& l_Fields,
                                          const TdbeGeo* l_geo) override {
    return std::make_unique<SqliteList>(std::make_unique<sqlite::TdbeObjectList>(
        db_.get(), l_Types, l_Where, l_Order, l_ObjectIDs, l_Fields, l_geo));
  }

  // Only the restore by file ID is forwarded. A restore by position goes through
  // RestoreStoredFile, which passes the row's FileIndex and FileData as well.
  int32_t FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite,
                      String& l_TargetFile) override {
    return db_->FileRestore(l_FileID, l_Path, l_Overwrite, l_TargetFile);
  }
  int32_t RestoreStoredFile(const TStoredFileRow& l_Row, const String& l_FileName) override {
    return db_->FileRestore(l_Row.FileIndex, l_Row.FilePos, l_Row.FileSizeInDB, l_Row.Attributes,
                            l_Row.DateTime, l_Row.FileData, l_FileName);
  }
  std::optional<String> GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) override {
    return db_->GetRelationField(l_TableName, l_FieldName, l_Filter, l_Default);
  }
};

}  // namespace

TEngineEntry SqliteEngineEntry() {
  TEngineEntry entry;
  entry.Create = [](const TEngineArgs& l_Args) { return sqlite::CreateDatabase(l_Args.FileName); };
  // As in the native kind, a database that fails to open can still be handed back when the engine
  // object exists.
  entry.Open = [](const TEngineArgs& l_Args, std::unique_ptr<IEngineDatabase>& l_Engine) {
    std::unique_ptr<sqlite::TDatabaseEngine> engine;
    const bool open = sqlite::OpenDatabase(l_Args.FileName, engine);
    if (engine) l_Engine = std::make_unique<SqliteDatabase>(std::move(engine));
    return open;
  };
  // The progress callback is ignored, because SQLite defragmentation reports no progress.
  entry.Defrag = [](const String& l_FileName, const TProgressProc&) {
    return sqlite::DefragDatabase(l_FileName);
  };
  entry.NamesBeside = [](const String& l_FileName) {
    // The side-file names are listed with no prefixes. The same side-file test answers whether a
    // name belongs to the engine.
    return TNamesBeside{sqlite::SideFileNames(l_FileName), {}};
  };
  entry.IsEngineFile = [](const String& l_FileName) { return sqlite::IsSideFile(l_FileName); };
  return entry;
}

}  // namespace nebix::front
