// The front list: the scan result of the engine of the database's kind, walked through one shared
// item wrapper that is re-pointed at the engine list's current object on every ItemObject call,
// so a walk of any length makes no front object per row. Without an engine list every operation
// gives the neutral value. Depends on front/lib_nebix.h and foundation/ (debug log).
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"

namespace nebix::front {

namespace {

void Trace(const char16_t* l_Tag) { DebugLog(l_Tag, String(), 4); }

}  // namespace

TdbeObjectList::TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where,
                               const String& l_Order, const String& l_ObjectIDs, const String& l_Fields,
                               const TdbeGeo* l_geo)
    : dbType(l_dbe != nullptr ? l_dbe->dbtype : 0), dbe(l_dbe), ItemObject_(std::make_unique<TdbeObject>()) {
  ItemObject_->DestroyChilds = false;
  const String types = EngineTypeList(l_Types);
  if (DebugLogActive())
    DebugLog(u"OBJECTLIST:Create", types + u"|" + l_Where + u"|" + l_Order + u"|" + l_ObjectIDs, 4);
  if (l_dbe != nullptr && l_dbe->Engine() != nullptr) {
    String where;
    if (!l_dbe->EngineWhere(l_Where, where)) {
      unreadable_ = true;
      return;
    }
    // Field lists reach the SQLite and cloud lists only, geo filters also the web list.
    const bool fields = dbType == kKindSqlite || dbType == kKindCloud;
    const bool geo = fields || dbType == kKindWeb;
    list_ = l_dbe->Engine()->CreateList(types, where, l_Order, l_ObjectIDs, fields ? l_Fields : String(),
                                        geo ? l_geo : nullptr);
  }
}

TdbeObjectList::~TdbeObjectList() {
  Trace(u"OBJECTLIST:Destroy");
  // The item wrapper only borrows from the engine list: unbind it before the list goes.
  ItemObject_->Bind(dbe, dbType, static_cast<IEngineObject*>(nullptr));
  list_.reset();
}

bool TdbeObjectList::ScanAll(int32_t l_MaxObjects) {
  Trace(u"OBJECTLIST:ScanAll");
  return list_ ? list_->ScanAll(l_MaxObjects) : false;
}

bool TdbeObjectList::ScanFailed() const { return unreadable_ || (list_ && list_->ScanFailed()); }

TdbeObject* TdbeObjectList::ItemObject() {
  if (!list_) return nullptr;
  Trace(u"OBJECTLIST:ItemObject");
  ItemObject_->Bind(dbe, dbType, list_->ItemObject());
  return ItemObject_.get();
}

bool TdbeObjectList::ItemObjectFree() {
  Trace(u"OBJECTLIST:ItemObjectFree");
  if (list_) list_->ItemObjectFree();
  return true;
}

std::unique_ptr<TdbeObject> TdbeObjectList::ItemObjectCopy() {
  if (!list_) return nullptr;
  Trace(u"OBJECTLIST:ItemObjectCopy");
  std::unique_ptr<IEngineObject> copy = list_->ItemObjectCopy();
  if (!copy) return nullptr;
  auto object = std::make_unique<TdbeObject>();
  object->Bind(dbe, dbType, std::move(copy));
  return object;
}

bool TdbeObjectList::MoveFirst() {
  Trace(u"OBJECTLIST:MoveFirst");
  return list_ ? list_->MoveFirst() : false;
}

bool TdbeObjectList::MoveNext() {
  Trace(u"OBJECTLIST:MoveNext");
  return list_ ? list_->MoveNext() : false;
}

bool TdbeObjectList::MovePrevious() {
  Trace(u"OBJECTLIST:MovePrevious");
  return list_ ? list_->MovePrevious() : false;
}

bool TdbeObjectList::MoveLast() {
  Trace(u"OBJECTLIST:MoveLast");
  return list_ ? list_->MoveLast() : false;
}

int32_t TdbeObjectList::Count() const { return list_ ? list_->Count() : 0; }

bool TdbeObjectList::AddObject(const String& l_ObjectID) {
  return list_ ? list_->AddObject(l_ObjectID) : false;
}

int64_t TdbeObjectList::DataSize() const { return list_ ? list_->DataSize() : -1; }

}  // namespace nebix::front
