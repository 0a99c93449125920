// The file-folder engine behind the front's engine interface: adapters over its database, record
// and list classes, and its create and open entry points. What the engine lacks (stored files,
// indexes, SQL, relation and window rows of its own) keeps the interface's defaults, which the
// front answers for.
// Depends on front/engine_interface.h, front/engine_registry.h and engines/filefolder/.
#include <utility>
#include <vector>

#include "engines/filefolder/lib_nebixnas.h"
#include "front/adapters/adapted_object.h"
#include "front/engine_interface.h"
#include "front/engine_registry.h"

namespace nebix::front {

namespace {

namespace ff = nebix::filefolder;

// A file-folder record, owned or borrowed from a list.
class FileFolderObject final : public TAdaptedObject<ff::TdbeObject> {
 public:
  using TAdaptedObject::TAdaptedObject;
};

// A file-folder scan; the current object is shown through one borrowing view.
class FileFolderList final : public TAdaptedList<ff::TdbeObjectList, ff::TdbeObject, FileFolderObject> {
 public:
  using TAdaptedList::TAdaptedList;

  bool ScanAll(int32_t l_MaxObjects) override {
    // A new scan drops the current object; a view taken before keeps pointing at a live one.
    ItemObjectFree();
    return list_->ScanAll(l_MaxObjects);
  }
};

class FileFolderDatabase final : public TAdaptedRecordDatabase<ff::TDatabaseEngine, FileFolderObject> {
 public:
  using TAdaptedRecordDatabase::TAdaptedRecordDatabase;

  // The object writes of a turn or a batch sync each folder once, after the duty is given back
  // (the next turn writes meanwhile).
  std::unique_ptr<IWriteDuty> HoldWrites() override {
    return std::make_unique<TEngineWriteDuty<ff::TWriteDuty, ff::TDatabaseEngine>>(*db_);
  }

  // The front keeps no open state for this kind; these answer as an open folder tree does.
  bool DBIsOpen() override { return true; }
  bool CheckDBOpen() override { return true; }
  bool CheckDBClose() override { return true; }
  TTransactionOutcome TransFinish(bool l_Update) override {
    db_->TransEnd(l_Update);
    return OutcomeWithoutTransactions(l_Update);
  }
  bool RollsBack() override { return false; }

  bool FieldRename(const String& t, const String& o, const String& n, int32_t, int32_t, int32_t,
                   int32_t) override {
    return db_->FieldRename(t, o, n);
  }
  bool FieldCompressed(const String& t, const String& f, bool s) override {
    return db_->FieldCompressed(t, f, s);
  }
  bool FieldInsert(const String& t, const String& f, int32_t l_Index, int32_t, int32_t, int32_t,
                   int32_t) override {
    return db_->FieldInsert(t, f, l_Index);
  }
  bool FieldAppend(const String& t, const String& f, int32_t, int32_t, int32_t, int32_t) override {
    return db_->FieldAppend(t, f);
  }

  // The front answers for this kind (and logs that it has no WhereConcat).
  String WhereConcat(const String&, const String&, const String&, const String&) override { return String(); }

  std::unique_ptr<IEngineList> CreateList(const String& l_Types, const String& l_Where, const String& l_Order,
                                          const String& l_ObjectIDs, const String&, const TdbeGeo*) override {
    return std::make_unique<FileFolderList>(
        std::make_unique<ff::TdbeObjectList>(db_.get(), l_Types, l_Where, l_Order, l_ObjectIDs));
  }
};

}  // namespace

TEngineEntry FileFolderEngineEntry() {
  TEngineEntry entry;
  entry.Create = [](const TEngineArgs& l_Args) { return ff::CreateDatabase(l_Args.FileName); };
  entry.Open = [](const TEngineArgs& l_Args, std::unique_ptr<IEngineDatabase>& l_Engine) {
    std::unique_ptr<ff::TDatabaseEngine> engine;
    const bool open = ff::OpenDatabase(l_Args.FileName, engine);
    if (engine) l_Engine = std::make_unique<FileFolderDatabase>(std::move(engine));
    return open;
  };
  return entry;
}

}  // namespace nebix::front
