// The web engine behind the front's engine interface: adapters over its database, record and list
// classes, and its create and open entry points (the connection text with the caller's user,
// password, script address and table prefix). What the engine lacks (stored files, indexes,
// window rows of its own) keeps the interface's defaults, which the front answers for.
// Depends on front/engine_interface.h, front/engine_registry.h and engines/web/.
#include <utility>

#include "engines/web/lib_nebixweb.h"
#include "front/adapters/adapted_object.h"
#include "front/engine_interface.h"
#include "front/engine_registry.h"

namespace nebix::front {

namespace {

namespace wb = nebix::web;

// A web record, owned or borrowed from a list.
class WebObject final : public TAdaptedObject<wb::TdbeObject> {
 public:
  using TAdaptedObject::TAdaptedObject;
};

// A web scan; the current object is shown through one borrowing view.
class WebList final : public TAdaptedList<wb::TdbeObjectList, wb::TdbeObject, WebObject, true> {
 public:
  using TAdaptedList::TAdaptedList;
};

class WebDatabase final : public TAdaptedRecordDatabase<wb::TDatabaseEngine, WebObject> {
 public:
  using TAdaptedRecordDatabase::TAdaptedRecordDatabase;

  // The script keeps no open state; these answer as a reachable database does.
  bool DBIsOpen() override { return true; }
  bool CheckDBOpen() override { return true; }
  bool CheckDBClose() override { return true; }
  TTransactionOutcome TransFinish(bool l_Update) override {
    db_->TransEnd(l_Update);
    return OutcomeWithoutTransactions(l_Update);
  }
  bool RollsBack() override { return false; }
  bool FollowsOtherSide() override { return true; }
  bool ReloadStructure() override { return db_->ReloadStructure(); }

  bool FieldRename(const String& t, const String& o, const String& n, int32_t, int32_t, int32_t,
                   int32_t) override {
    return db_->FieldRename(t, o, n);
  }
  bool FieldCompressed(const String& t, const String& f, bool s) override {
    return db_->FieldCompressed(t, f, s);
  }
  bool FieldInsert(const String& t, const String& f, int32_t l_Index, int32_t l_Type, int32_t l_Len,
                   int32_t l_Dec, int32_t l_Flags) override {
    return db_->FieldInsert(t, f, l_Index, l_Type, l_Len, l_Dec, l_Flags);
  }
  bool FieldAppend(const String& t, const String& f, int32_t l_Type, int32_t l_Len, int32_t l_Dec,
                   int32_t l_Flags) override {
    return db_->FieldAppend(t, f, l_Type, l_Len, l_Dec, l_Flags);
  }

  std::optional<String> ReadValue(const String& l_FeldName, const String& l_Default) override {
    return db_->ReadValue(l_FeldName, l_Default);
  }

  // The front answers for this kind (and logs that it has no WhereConcat).
  String WhereConcat(const String&, const String&, const String&, const String&) override { return String(); }
  bool RunSQL(const String& l_Sql, String& l_Values) override { return db_->RunSQL(l_Sql, l_Values); }

  std::unique_ptr<IEngineList> CreateList(const String& l_Types, const String& l_Where, const String& l_Order,
                                          const String& l_ObjectIDs, const String&,
                                          const TdbeGeo* l_geo) override {
    return std::make_unique<WebList>(
        std::make_unique<wb::TdbeObjectList>(db_.get(), l_Types, l_Where, l_Order, l_ObjectIDs, l_geo));
  }
  std::optional<String> GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) override {
    return db_->GetRelationField(l_TableName, l_FieldName, l_Filter, l_Default);
  }
};

}  // namespace

TEngineEntry WebEngineEntry() {
  TEngineEntry entry;
  entry.Create = [](const TEngineArgs& l_Args) {
    return wb::CreateDatabase(l_Args.FileName, l_Args.User, l_Args.Password, l_Args.Host);
  };
  entry.Open = [](const TEngineArgs& l_Args, std::unique_ptr<IEngineDatabase>& l_Engine) {
    std::unique_ptr<wb::TDatabaseEngine> engine;
    const bool open =
        wb::OpenDatabase(l_Args.FileName, l_Args.User, l_Args.Password, l_Args.Host, l_Args.Extra, engine);
    if (engine) l_Engine = std::make_unique<WebDatabase>(std::move(engine));
    return open;
  };
  return entry;
}

}  // namespace nebix::front
