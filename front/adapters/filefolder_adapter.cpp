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

class FileFolderDatabase;

// A file-folder record, owned or borrowed from a list.
class FileFolderObject final : public TAdaptedObject<ff::TdbeObject> {
 public:
  using TAdaptedObject::TAdaptedObject;
  bool CreateObject(IEngineDatabase* l_dbe, const String& l_TypeName) override;
  String Clone(IEngineDatabase* l_dbe, bool l_SaveID) override;
  using TAdaptedObject::Clone;
};

std::unique_ptr<IEngineObject> Wrap(std::unique_ptr<ff::TdbeObject> l_Object) {
  if (!l_Object) return nullptr;
  return std::make_unique<FileFolderObject>(std::move(l_Object));
}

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

class FileFolderDatabase final : public TAdaptedDatabase<ff::TDatabaseEngine> {
 public:
  using TAdaptedDatabase::TAdaptedDatabase;

  // The front keeps no open state for this kind; these answer as an open folder tree does.
  bool DBIsOpen() override { return true; }
  bool CheckDBOpen() override { return true; }
  bool CheckDBClose() override { return true; }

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

  int32_t ObjectCount(const String& l_Types, const String& l_Where) override {
    return db_->ObjectCount(l_Types, l_Where);
  }
  std::unique_ptr<IEngineObject> GetObjectByID(const String& l_ID, const String& l_Types) override {
    std::unique_ptr<ff::TdbeObject> object;
    if (!db_->GetObject(l_ID, object, l_Types)) return nullptr;
    return Wrap(std::move(object));
  }
  std::unique_ptr<IEngineObject> GetObjectByFilter(const String& l_Types, const String& l_Filter) override {
    std::unique_ptr<ff::TdbeObject> object;
    if (!db_->GetObject(l_Types, l_Filter, object)) return nullptr;
    return Wrap(std::move(object));
  }
  std::unique_ptr<IEngineObject> CreateObject(const String& l_TypeName) override {
    return Wrap(db_->CreateObject(l_TypeName));
  }
  bool ObjectsDelete(const String& l_Types, const String& l_Where) override {
    return db_->ObjectsDelete(l_Types, l_Where);
  }
  std::unique_ptr<IEngineList> CreateList(const String& l_Types, const String& l_Where, const String& l_Order,
                                          const String& l_ObjectIDs, const String&, const TdbeGeo*) override {
    return std::make_unique<FileFolderList>(
        std::make_unique<ff::TdbeObjectList>(db_.get(), l_Types, l_Where, l_Order, l_ObjectIDs));
  }
};

ff::TDatabaseEngine* FileFolderOf(IEngineDatabase* l_dbe) {
  auto* adapter = dynamic_cast<FileFolderDatabase*>(l_dbe);
  return adapter != nullptr ? adapter->Get() : nullptr;
}

bool FileFolderObject::CreateObject(IEngineDatabase* l_dbe, const String& l_TypeName) {
  ff::TDatabaseEngine* engine = FileFolderOf(l_dbe);
  return engine != nullptr && obj_->CreateObject(engine, l_TypeName);
}

String FileFolderObject::Clone(IEngineDatabase* l_dbe, bool l_SaveID) {
  ff::TDatabaseEngine* engine = FileFolderOf(l_dbe);
  return engine != nullptr ? obj_->Clone(engine, l_SaveID) : String();
}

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
