// The native page-file engine behind the front's engine interface: adapters over its database,
// record and list classes, and its create, open and defragment entry points. What the native
// engine lacks (indexes, SQL, history skip lists) keeps the interface's defaults.
// Depends on front/engine_interface.h, front/engine_registry.h and engines/native/.
#include <utility>
#include <vector>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_defrag.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "front/adapters/adapted_object.h"
#include "front/engine_interface.h"
#include "front/engine_registry.h"

namespace nebix::front {

namespace {

// A native record, owned or borrowed from a list.
class NativeObject final : public TAdaptedObject<native::TdbeObject> {
 public:
  using TAdaptedObject::TAdaptedObject;
};

// Takes ownership of a raw engine object and gives it back as an owning NativeObject. A null
// pointer stays null, so every lookup below can hand its result straight through.
std::unique_ptr<IEngineObject> Wrap(native::TdbeObject* l_Raw) {
  if (l_Raw == nullptr) return nullptr;
  return std::make_unique<NativeObject>(std::unique_ptr<native::TdbeObject>(l_Raw));
}

// A native scan. The current object is shown through one borrowing view, so walking allocates
// no adapter per row.
class NativeList final : public TAdaptedList<native::TdbeObjectList, native::TdbeObject, NativeObject> {
 public:
  using TAdaptedList::TAdaptedList;

  // The list has no current object to copy when it holds no ItemObject and ActiveItem is zero or
  // less, so the answer is null without asking the engine.
  std::unique_ptr<IEngineObject> ItemObjectCopy() override {
    if (!list_->ItemObject && list_->ActiveItem <= 0) return nullptr;
    native::TdbeObject* copy = list_->ItemObjectCopy();
    if (copy != nullptr && copy == list_->ItemObject.get()) {
      // Before a prescan the engine hands out its own current object, which it will free on the
      // next move; the caller gets an independent copy loaded from the same slot instead.
      auto fresh = std::make_unique<native::TdbeObject>();
      // If the slot cannot be loaded, the answer is null. The engine's own current object stays
      // with the list and is left untouched.
      if (!fresh->GetObject(list_->dbe, list_->Item)) return nullptr;
      return std::make_unique<NativeObject>(std::move(fresh));
    }
    // Any other pointer from the engine is a copy that the caller now owns. A null copy stays
    // null.
    return Wrap(copy);
  }
};

// Built on the plain database adapter rather than the record one, so object lookup, creation,
// counting, deletion and stored files are each forwarded by hand below.
class NativeDatabase final : public TAdaptedDatabase<native::TDatabaseEngine> {
 public:
  using TAdaptedDatabase::TAdaptedDatabase;

  bool DBIsOpen() override { return db_->DBIsOpen(); }
  bool CheckDBOpen() override { return db_->CheckDBOpen(); }
  bool CheckDBClose() override { return db_->CheckDBClose(); }
  // The engine's write duty is built over the open database for as long as the caller holds it.
  std::unique_ptr<IWriteDuty> HoldWrites() override {
    return std::make_unique<TEngineWriteDuty<native::TWriteDuty, native::TDatabaseEngine>>(*db_);
  }

  // The type, length, decimals and flags are dropped, because the native engine renames with the
  // table, old and new names only.
  bool FieldRename(const String& t, const String& o, const String& n, int32_t, int32_t, int32_t,
                   int32_t) override {
    return db_->FieldRename(t, o, n);
  }
  bool FieldCompressed(const String& t, const String& f, bool s) override {
    return db_->FieldCompressed(t, f, s);
  }
  // Only the position is kept for an insert, and an append keeps only the table and field names.
  // The other attributes are ignored.
  bool FieldInsert(const String& t, const String& f, int32_t l_Index, int32_t, int32_t, int32_t,
                   int32_t) override {
    return db_->FieldInsert(t, f, l_Index);
  }
  bool FieldAppend(const String& t, const String& f, int32_t, int32_t, int32_t, int32_t) override {
    return db_->FieldAppend(t, f);
  }

  // The front answers for the native kind (and logs that it has no WhereConcat).
  String WhereConcat(const String&, const String&, const String&, const String&) override { return String(); }

  int32_t ObjectCount(const String& l_Types, const String& l_Where) override {
    return db_->ObjectCount(l_Types, l_Where);
  }
  // The engine looks in one table, named after "@", or in every table: of the tables in l_Types
  // ("|" between them) the first that holds the ID counts.
  std::unique_ptr<IEngineObject> GetObjectByID(const String& l_ID, const String& l_Types) override {
    // Each table in l_Types gives one ID with "@" and its name. For ID "42" and types "Person |
    // Firm", the IDs "42@Person" and then "42@Firm" are tried. Empty pieces, as in "a||b", are
    // skipped.
    std::vector<String> ids;
    for (String types = l_Types; !types.empty();) {
      const String type = Trim(CutToken(u"|", types));
      if (!type.empty()) ids.push_back(l_ID + u"@" + type);
    }
    // If no table names are given, the plain ID is tried, so the engine looks in every table.
    if (ids.empty()) ids.push_back(l_ID);
    for (const String& id : ids) {
      native::TdbeObject* raw = nullptr;
      if (db_->GetObject(id, raw)) return Wrap(raw);
      // The engine may leave an object behind even when it finds nothing. That object is freed
      // before the next table is tried, and deleting a null pointer does nothing.
      delete raw;
    }
    return nullptr;
  }
  std::unique_ptr<IEngineObject> GetObjectByFilter(const String& l_Types, const String& l_Filter) override {
    native::TdbeObject* raw = nullptr;
    // A failed filtered lookup can still leave an object behind, so it is freed here and the
    // answer is null.
    if (!db_->GetObject(l_Types, l_Filter, raw)) {
      delete raw;
      return nullptr;
    }
    return Wrap(raw);
  }
  std::unique_ptr<IEngineObject> CreateObject(const String& l_TypeName) override {
    // A type the engine cannot create gives null through Wrap.
    return Wrap(db_->CreateObject(l_TypeName));
  }
  bool ObjectsDelete(const String& l_Types, const String& l_Where) override {
    return db_->ObjectsDelete(l_Types, l_Where);
  }
  std::unique_ptr<IEngineList> CreateList(const String& l_Types, const String& l_Where, const String& l_Order,
                                          const String& l_ObjectIDs, const String&, const TdbeGeo*) override {
    return std::make_unique<NativeList>(
        std::make_unique<native::TdbeObjectList>(db_.get(), l_Types, l_Where, l_Order, l_ObjectIDs));
  }

  String FileAdd(const String& l_FileName, uint16_t l_Flags) override {
    return db_->FileAdd(l_FileName, l_Flags);
  }
  // This overload restores from a position and length inside the database file. The next one
  // restores by file ID into a path and reports the written name in l_TargetFile.
  int32_t FileRestore(int64_t l_FilePos, int64_t l_FileLen, int64_t l_Attr, TDateTime l_DateTime,
                      const String& l_FileName) override {
    return db_->FileRestore(l_FilePos, l_FileLen, l_Attr, l_DateTime, l_FileName);
  }
  int32_t FileRestore(const String& l_FileID, const String& l_Path, bool l_Overwrite,
                      String& l_TargetFile) override {
    return db_->FileRestore(l_FileID, l_Path, l_Overwrite, l_TargetFile);
  }
  int32_t FileSave(const String& l_FileID, const String& l_FileName, bool l_Overwrite) override {
    return db_->FileSave(l_FileID, l_FileName, l_Overwrite);
  }
  bool FileDelete(const String& l_FileID) override { return db_->FileDelete(l_FileID); }
  bool FileReplace(const String& l_FileID, const String& l_FileName, uint16_t l_Flags) override {
    return db_->FileReplace(l_FileID, l_FileName, l_Flags);
  }
  // A stored-file row is mapped onto the position overload, with FileSizeInDB as the length.
  // FileIndex and FileData are not used here.
  int32_t RestoreStoredFile(const TStoredFileRow& l_Row, const String& l_FileName) override {
    return db_->FileRestore(l_Row.FilePos, l_Row.FileSizeInDB, l_Row.Attributes, l_Row.DateTime, l_FileName);
  }

  std::optional<String> GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) override {
    return db_->GetRelationField(l_TableName, l_FieldName, l_Filter, l_Default);
  }
  std::optional<TStringList> GetRelationFields(const String& l_TableName, const String& l_FieldName,
                                               const String& l_Filter) override {
    return db_->GetRelationFields(l_TableName, l_FieldName, l_Filter);
  }
  std::optional<int32_t> GetNextID(const String& l_TableName, const String& l_FieldName,
                                   const String& l_Filter) override {
    return db_->GetNextID(l_TableName, l_FieldName, l_Filter);
  }
  std::optional<bool> RestoreWindow(TForm& l_Form, int32_t l_Default) override {
    return db_->RestoreWindow(l_Form, l_Default);
  }
  std::optional<bool> SaveWindow(const TForm& l_Form) override { return db_->SaveWindow(l_Form); }

  // Always answers with a header. The database ID is copied element by element from the engine's
  // own header.
  std::optional<TFileHeader> FileHeader() override {
    TFileHeader header;
    header.Version = db_->Header.Version;
    header.DatabaseID.assign(db_->Header.DatabaseID.begin(), db_->Header.DatabaseID.end());
    return header;
  }
};

}  // namespace

TEngineEntry NativeEngineEntry() {
  TEngineEntry entry;
  entry.Create = [](const TEngineArgs& l_Args) { return native::CreateDatabase(l_Args.FileName); };
  // The adapter is installed whenever the engine object exists, even if opening failed. A false
  // answer can therefore come with a database in l_Engine.
  entry.Open = [](const TEngineArgs& l_Args, std::unique_ptr<IEngineDatabase>& l_Engine) {
    std::unique_ptr<native::TDatabaseEngine> engine;
    const bool open = native::OpenDatabase(l_Args.FileName, engine);
    if (engine) l_Engine = std::make_unique<NativeDatabase>(std::move(engine));
    return open;
  };
  // The progress callback is handed to the native defragmenter unchanged.
  entry.Defrag = [](const String& l_FileName, const TProgressProc& l_Progress) {
    return native::DefragDatabase(l_FileName, l_Progress);
  };
  entry.NamesBeside = [](const String& l_FileName) {
    // The native lock-file names and their prefixes are moved into the front's pair.
    native::TLockFileNames names = native::LockFileNames(l_FileName);
    return TNamesBeside{std::move(names.Names), std::move(names.Prefixes)};
  };
  entry.IsEngineFile = [](const String& l_FileName) { return native::IsEngineFile(l_FileName); };
  return entry;
}

}  // namespace nebix::front
