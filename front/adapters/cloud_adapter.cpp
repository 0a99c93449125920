// The cloud client engine behind the front's engine interface: adapters over its database, record
// and list classes, and its open entry point. The kind creates no databases (its create answer is
// the kind table's) and defragments none.
// Depends on front/engine_interface.h, front/engine_registry.h and engines/cloud/.
#include <utility>

#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_xml.h"
#include "front/adapters/adapted_object.h"
#include "front/engine_interface.h"
#include "front/engine_registry.h"

namespace nebix::front {

namespace {

// A remote record, owned or borrowed from a list. Its whole numbers are 64-bit, and it keeps
// minute times in UTC as the SQLite records do.
class CloudObject final : public TAdaptedObject<cloud::TdbeObject> {
 public:
  using TAdaptedObject::TAdaptedObject;

  int64_t GetInt(const String& n, int64_t d) const override { return obj_->GetInt(n, d); }
  int32_t GetIntTime(const String& n, int32_t d) const override { return obj_->GetIntTime(n, d); }
  bool SetIntTime(const String& n, const String& l_DateField, int32_t v) override {
    return obj_->SetIntTime(n, l_DateField, v);
  }
};

// A scan answers False only when the other server's stream or reply could not be read whole.
using CloudList = TAdaptedList<cloud::TdbeObjectList, cloud::TdbeObject, CloudObject, true>;

class CloudDatabase final : public TAdaptedRecordDatabase<cloud::TDatabaseEngine, CloudObject>,
                            public IRemoteLink {
 public:
  using TAdaptedRecordDatabase::TAdaptedRecordDatabase;

  IRemoteLink* RemoteLink() override { return this; }
  std::unique_ptr<TXML> NewCommand(const String& l_Command) override { return db_->NewCommand(l_Command); }
  void StampSession(TXML& l_Command) override { db_->StampSession(l_Command); }
  bool Transmit(std::unique_ptr<TXML>& l_Xml) override {
    return db_->Transmit(l_Xml, false, String()) == cloud::kTransmitReply && l_Xml != nullptr;
  }
  String Host() override { return db_->Host(); }
  TTransactionOutcome TransFinish(bool l_Update) override { return db_->TransFinish(l_Update); }

  bool DBIsOpen() override { return db_->DBIsOpen(); }
  bool CheckDBOpen() override { return db_->CheckDBOpen(); }
  bool CheckDBClose() override { return db_->CheckDBClose(); }
  bool FollowsOtherSide() override { return true; }
  bool ReloadStructure() override { return db_->ReloadStructure(); }

  bool IndexAdd(const String& i, const String& t, const String& f, const String& o, bool u) override {
    return db_->IndexAdd(i, t, f, o, u);
  }
  bool IndexDelete(const String& i) override { return db_->IndexDelete(i); }
  bool FieldRename(const String& t, const String& o, const String& n, int32_t, int32_t, int32_t,
                   int32_t) override {
    return db_->FieldRename(t, o, n);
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

  std::optional<String> ReadValue(const String& l_FeldName, const String& l_Default) override {
    return db_->ReadValue(l_FeldName, l_Default);
  }

  String WhereConcat(const String& a, const String& b, const String& c, const String& d) override {
    return db_->WhereConcat(a, b, c, d);
  }
  bool RunSQL(const String& l_Sql, String& l_Values) override { return db_->RunSQL(l_Sql, l_Values); }

  std::unique_ptr<IEngineList> CreateList(const String& l_Types, const String& l_Where, const String& l_Order,
                                          const String& l_ObjectIDs, const String& l_Fields,
                                          const TdbeGeo* l_geo) override {
    return std::make_unique<CloudList>(std::make_unique<cloud::TdbeObjectList>(
        db_.get(), l_Types, l_Where, l_Order, l_ObjectIDs, l_Fields, l_geo));
  }
  std::optional<String> GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) override {
    return db_->GetRelationField(l_TableName, l_FieldName, l_Filter, l_Default);
  }
};

}  // namespace

TEngineEntry CloudEngineEntry() {
  TEngineEntry entry;
  // No Create: the kind table gives the kind's create answer.
  entry.Open = [](const TEngineArgs& l_Args, std::unique_ptr<IEngineDatabase>& l_Engine) {
    try {
      std::unique_ptr<cloud::TDatabaseEngine> engine;
      const int32_t rc = cloud::OpenDatabase(l_Args.FileName, String(), l_Args.User, l_Args.Password,
                                             l_Args.Host, l_Args.Extra, engine);
      if (engine) l_Engine = std::make_unique<CloudDatabase>(std::move(engine));
      return rc == 0;
    } catch (...) {
      return false;
    }
  };
  return entry;
}

}  // namespace nebix::front
