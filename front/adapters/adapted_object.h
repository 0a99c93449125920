// What every adapter's record and list have in common: an engine's record class and list class
// offer the same operations under the same names, so one template forwards them. An adapter
// derives its record from TAdaptedObject, its list from TAdaptedList and its database from
// TAdaptedRecordDatabase (or TAdaptedDatabase where its engine hands out records its own way), and
// overrides only where its engine differs. Depends on front/engine_interface.h.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "front/engine_interface.h"

namespace nebix::front {

// The engine database behind an adapter of that engine's kind; nullptr for another kind.
template <class TEngine>
TEngine* AdaptedEngineOf(IEngineDatabase* l_dbe);

// A record of an engine, owned or borrowed from a list.
template <class TObj>
class TAdaptedObject : public IEngineObject {
 public:
  using TEngine = std::remove_pointer_t<decltype(std::declval<TObj&>().dbe)>;

  TAdaptedObject() = default;
  explicit TAdaptedObject(std::unique_ptr<TObj> l_Owned) : obj_(l_Owned.get()), own_(std::move(l_Owned)) {}

  // Points a borrowing view at another record (nullptr allowed).
  void Borrow(TObj* l_Object) {
    own_.reset();
    obj_ = l_Object;
  }
  TObj* Get() const { return obj_; }

  int32_t TableIndex() const override { return obj_->TableIndex; }
  int32_t Mode() const override { return obj_->Mode; }
  bool LockedOnDAS() const override { return obj_->LockedOnDAS; }
  TStringListEx* Parent() override { return &obj_->Parent; }
  TStringListEx* Child() override { return &obj_->Child; }

  bool Where(const TdbeSqlWhere& l_SqlWhere) const override { return obj_->Where(l_SqlWhere); }
  bool Where(const String& l_Filter) const override { return obj_->Where(l_Filter); }
  bool Edit() override { return obj_->Edit(); }
  bool Abort() override { return obj_->Abort(); }
  bool Clone() override { return obj_->Clone(); }
  String Update() override { return obj_->Update(); }
  String UpdateTemp() override { return obj_->UpdateTemp(); }
  bool Delete() override { return obj_->Delete(); }
  bool DelField(int32_t l_Index) override { return obj_->DelField(l_Index); }
  bool InsField(int32_t l_Index) override { return obj_->InsField(l_Index); }

  bool SetValue(const String& n, const String& v) override { return obj_->SetValue(n, v); }
  bool SetText(const String& n, const String& v) override { return obj_->SetText(n, v); }
  bool SetFloat(const String& n, double v) override { return obj_->SetFloat(n, v); }
  bool SetInt(const String& n, int32_t v) override { return obj_->SetInt(n, v); }
  bool SetBool(const String& n, bool v) override { return obj_->SetBool(n, v); }
  bool SetTime(const String& n, TDateTime v) override { return obj_->SetTime(n, v); }
  bool SetDate(const String& n, TDateTime v) override { return obj_->SetDate(n, v); }
  bool SetDateTime(const String& n, TDateTime v) override { return obj_->SetDateTime(n, v); }
  bool SetFile(const String& n, const String& f, int32_t l_Flags) override {
    return obj_->SetFile(n, f, l_Flags);
  }

  String GetSortValue(const String& n, const String& d) const override { return obj_->GetSortValue(n, d); }
  String GetText(const String& n, const String& d) const override { return obj_->GetText(n, d); }
  // Engines whose raw text knows no UTC form ignore the flag.
  String GetRawText(const String& n, const String& d, bool l_AsUTC) const override {
    if constexpr (requires { obj_->GetRawText(n, d, l_AsUTC); }) {
      return obj_->GetRawText(n, d, l_AsUTC);
    } else {
      return obj_->GetRawText(n, d);
    }
  }
  double GetFloat(const String& n, double d) const override { return obj_->GetFloat(n, d); }
  double GetAnsiFloat(const String& n, double d) const override { return obj_->GetAnsiFloat(n, d); }
  int64_t GetInt(const String& n, int64_t d) const override {
    return obj_->GetInt(n, static_cast<int32_t>(d));  // the low 32 bits in, sign-extended out
  }
  bool GetBool(const String& n, bool d) const override { return obj_->GetBool(n, d); }
  TDateTime GetTime(const String& n, TDateTime d) const override { return obj_->GetTime(n, d); }
  TDateTime GetDate(const String& n, TDateTime d) const override { return obj_->GetDate(n, d); }
  TDateTime GetDateTime(const String& n, TDateTime d) const override { return obj_->GetDateTime(n, d); }
  bool GetFile(const String& n, const String& d) const override { return obj_->GetFile(n, d); }
  String GetDumpField(const String& n, const String& d) const override { return obj_->GetDumpField(n, d); }
  int32_t GetType(const String& n) const override { return obj_->GetType(n); }
  String GetObjectID() const override { return obj_->GetObjectID(); }
  String SetObjectID(const String& l_ObjectID) override { return obj_->SetObjectID(l_ObjectID); }
  int32_t GetEditMode() const override { return obj_->GetEditMode(); }
  String GetObjectType() const override { return obj_->GetObjectType(); }
  TdbeTableDef* GetTableDef() const override { return obj_->GetTableDef(); }
  String ChangeAttributes(const String& s) const override { return obj_->ChangeAttributes(s); }

  // A database of another kind makes no record and takes no copy.
  bool CreateObject(IEngineDatabase* l_dbe, const String& l_TypeName) override {
    TEngine* engine = AdaptedEngineOf<TEngine>(l_dbe);
    return engine != nullptr && obj_->CreateObject(engine, l_TypeName);
  }
  String Clone(IEngineDatabase* l_dbe, bool l_SaveID) override {
    TEngine* engine = AdaptedEngineOf<TEngine>(l_dbe);
    return engine != nullptr ? obj_->Clone(engine, l_SaveID) : String();
  }

 protected:
  TObj* obj_ = nullptr;
  std::unique_ptr<TObj> own_;
};

// A scan of an engine. The current object is shown through one borrowing view, so walking
// allocates no adapter per row; an object given up stays alive with the list, so a view taken
// before never points at freed memory. kScanReports: the engine's ScanAll answers False only
// when it failed.
template <class TList, class TObj, class TAdapted, bool kScanReports = false>
class TAdaptedList : public IEngineList {
 public:
  explicit TAdaptedList(std::unique_ptr<TList> l_List) : list_(std::move(l_List)) {}

  bool ScanAll(int32_t l_MaxObjects) override {
    scanned_ = list_->ScanAll(l_MaxObjects);
    return scanned_;
  }
  // A list whose where clause did not parse or did not reduce on an object, or whose scan passed
  // its time bound, failed, whatever its ScanAll answered.
  bool ScanFailed() const override {
    if constexpr (requires { list_->WhereParsed(); }) {
      if (!list_->WhereParsed()) return true;
    }
    if constexpr (requires { list_->WhereError(); }) {
      if (list_->WhereError() != 0) return true;
    }
    if constexpr (requires { list_->CutShort(); }) {
      if (list_->CutShort()) return true;
    }
    return kScanReports && !scanned_;
  }
  bool MoveFirst() override { return list_->MoveFirst(); }
  bool MoveNext() override { return list_->MoveNext(); }
  bool MovePrevious() override { return list_->MovePrevious(); }
  bool MoveLast() override { return list_->MoveLast(); }
  int32_t Count() const override { return list_->Count(); }
  bool AddObject(const String& l_ObjectID) override { return list_->AddObject(l_ObjectID); }
  int64_t DataSize() const override { return list_->DataSize(); }

  IEngineObject* ItemObject() override {
    item_.Borrow(list_->ItemObject.get());
    return item_.Get() != nullptr ? &item_ : nullptr;
  }
  void ItemObjectFree() override {
    if (list_->ItemObject) given_up_.push_back(std::move(list_->ItemObject));
  }
  std::unique_ptr<IEngineObject> ItemObjectCopy() override {
    auto copy = list_->ItemObjectCopy();  // an owning pointer, or a raw one the caller owns
    if (!copy) return nullptr;
    if constexpr (std::is_pointer_v<decltype(copy)>) {
      return std::make_unique<TAdapted>(std::unique_ptr<TObj>(copy));
    } else {
      return std::make_unique<TAdapted>(std::move(copy));
    }
  }

 protected:
  std::unique_ptr<TList> list_;
  TAdapted item_;
  std::vector<std::unique_ptr<TObj>> given_up_;
  bool scanned_ = true;
};

// The duty of an engine whose HoldWrites holds the calling thread's writes until its
// ReleaseWrites, which makes them durable (true) or says that they are not (false).
template <class TEngine>
class TAdaptedWriteDuty final : public IWriteDuty {
 public:
  explicit TAdaptedWriteDuty(TEngine& l_Engine) : db_(l_Engine) { db_.HoldWrites(); }
  ~TAdaptedWriteDuty() override { Release(); }
  void Release() override {
    if (released_) return;
    released_ = true;
    durable_ = db_.ReleaseWrites();
  }
  bool Sync() override {
    Release();
    return durable_;
  }

 private:
  TEngine& db_;
  bool released_ = false;
  bool durable_ = false;
};

// The duty of an engine with a duty object of its own (TDuty, made from the engine with its write
// lock): Release gives the lock back, Sync then makes the writes durable.
template <class TDuty, class TEngine>
class TEngineWriteDuty final : public IWriteDuty {
 public:
  explicit TEngineWriteDuty(TEngine& l_Engine) : duty_(l_Engine) {}
  void Release() override { duty_.Release(); }
  bool Sync() override { return duty_.Sync(); }

 private:
  TDuty duty_;
};

// A database of an engine: the operations whose name and meaning are the same in every engine.
template <class TEngine>
class TAdaptedDatabase : public IEngineDatabase {
 public:
  explicit TAdaptedDatabase(std::unique_ptr<TEngine> l_Engine) : db_(std::move(l_Engine)) {}

  TEngine* Get() const { return db_.get(); }

  TdbeTableDefs* TableDefs() override { return &db_->TableDefs; }
  String GetFileName() override { return db_->GetFileName(); }
  String GetObjectType(const String& l_ID) override { return db_->GetObjectType(l_ID); }
  String GetProtectionString() override { return db_->GetProtectionString(); }
  String GetText(const String& n, const String& d) override { return db_->GetText(n, d); }
  TDateTime GetDate(const String& n, TDateTime d) override { return db_->GetDate(n, d); }
  TDateTime GetDateTime(const String& n, TDateTime d) override { return db_->GetDateTime(n, d); }
  TDateTime GetTime(const String& n, TDateTime d) override { return db_->GetTime(n, d); }
  TdbeTableDef* GetTableDef(const String& l_TableName) override { return db_->GetTableDef(l_TableName); }
  bool AddTableDef(const TdbeTableDef& l_TableDef) override { return db_->AddTableDef(l_TableDef); }
  bool CloseDB() override { return db_->CloseDB(); }
  bool FieldCrypted(const String& t, const String& f, bool s) override { return db_->FieldCrypted(t, f, s); }
  bool FieldDelete(const String& t, const String& f) override { return db_->FieldDelete(t, f); }
  bool GetBool(const String& n, bool d) override { return db_->GetBool(n, d); }
  bool ObjectDelete(const String& l_ID) override { return db_->ObjectDelete(l_ID); }
  bool ObjectExists(const String& l_ID) override { return db_->ObjectExists(l_ID); }
  bool ParDelete(const String& n) override { return db_->ParDelete(n); }
  bool SetBool(const String& n, bool v) override { return db_->SetBool(n, v); }
  bool SetDate(const String& n, TDateTime v) override { return db_->SetDate(n, v); }
  bool SetDateTime(const String& n, TDateTime v) override { return db_->SetDateTime(n, v); }
  bool SetFloat(const String& n, double v) override { return db_->SetFloat(n, v); }
  bool SetInt(const String& n, int32_t v) override { return db_->SetInt(n, v); }
  bool SetText(const String& n, const String& v) override { return db_->SetText(n, v); }
  bool SetTime(const String& n, TDateTime v) override { return db_->SetTime(n, v); }
  bool TableCreate(const String& t, TdbeTableDef*& d) override { return db_->TableCreate(t, d); }
  bool TableDelete(const String& t) override { return db_->TableDelete(t); }
  bool TableRename(const String& t, const String& n) override { return db_->TableRename(t, n); }
  bool TableZip(const String& t) override { return db_->TableZip(t); }
  bool TransBegin() override { return db_->TransBegin(); }
  bool TransEnd(bool l_Update) override { return db_->TransEnd(l_Update); }
  double GetAnsiFloat(const String& n, double d) override { return db_->GetAnsiFloat(n, d); }
  double GetFloat(const String& n, double d) override { return db_->GetFloat(n, d); }
  int32_t GetInt(const String& n, int32_t d) override { return db_->GetInt(n, d); }
  int32_t GetParType(const String& n) override { return db_->GetParType(n); }
  int32_t LockFileClose() override { return db_->LockFileClose(); }
  int32_t LockFileCloseAdmin() override { return db_->LockFileCloseAdmin(); }
  int32_t LockFileOpen() override { return db_->LockFileOpen(); }
  int32_t LockFileOpenAdmin() override { return db_->LockFileOpenAdmin(); }

 protected:
  std::unique_ptr<TEngine> db_;
};

// What a transaction of a kind without transactions came to: each change was stored at once, so
// an end after a failed change leaves the others stored.
inline TTransactionOutcome OutcomeWithoutTransactions(bool l_Update) {
  return l_Update ? TTransactionOutcome::kWritten : TTransactionOutcome::kChangeByChange;
}

template <class TEngine>
TEngine* AdaptedEngineOf(IEngineDatabase* l_dbe) {
  auto* adapter = dynamic_cast<TAdaptedDatabase<TEngine>*>(l_dbe);
  return adapter != nullptr ? adapter->Get() : nullptr;
}

// A database of an engine whose lookups hand out owned records: the record lookups, wrapped in the
// adapter's record class TAdapted.
template <class TEngine, class TAdapted>
class TAdaptedRecordDatabase : public TAdaptedDatabase<TEngine> {
 public:
  using TObj = std::remove_reference_t<decltype(*std::declval<TAdapted&>().Get())>;
  using TAdaptedDatabase<TEngine>::TAdaptedDatabase;

  static std::unique_ptr<IEngineObject> Wrap(std::unique_ptr<TObj> l_Object) {
    if (!l_Object) return nullptr;
    return std::make_unique<TAdapted>(std::move(l_Object));
  }

  int32_t ObjectCount(const String& l_Types, const String& l_Where) override {
    return this->db_->ObjectCount(l_Types, l_Where);
  }
  std::unique_ptr<IEngineObject> GetObjectByID(const String& l_ID, const String& l_Types) override {
    std::unique_ptr<TObj> object;
    if (!this->db_->GetObject(l_ID, object, l_Types)) return nullptr;
    return Wrap(std::move(object));
  }
  // Engines without GetObjectByFilter take the filter lookup as a GetObject of types and filter.
  std::unique_ptr<IEngineObject> GetObjectByFilter(const String& l_Types, const String& l_Filter) override {
    std::unique_ptr<TObj> object;
    bool found = false;
    if constexpr (requires { this->db_->GetObjectByFilter(l_Types, l_Filter, object); }) {
      found = this->db_->GetObjectByFilter(l_Types, l_Filter, object);
    } else {
      found = this->db_->GetObject(l_Types, l_Filter, object);
    }
    return found ? Wrap(std::move(object)) : nullptr;
  }
  std::unique_ptr<IEngineObject> CreateObject(const String& l_TypeName) override {
    return Wrap(this->db_->CreateObject(l_TypeName));
  }
  bool ObjectsDelete(const String& l_Types, const String& l_Where) override {
    return this->db_->ObjectsDelete(l_Types, l_Where);
  }
};

}  // namespace nebix::front
