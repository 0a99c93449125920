// A small in-memory engine for the protocol tests, registered for one engine kind of the front in
// place of its real engine: it keeps typed table definitions (the native engine keeps every field
// as a blob), records every setter call an object receives, stores objects in memory, and records
// SQL statements, indexes and transaction calls, so a test can see exactly what a command handed
// to the engine. Depends on the front's engine interface and registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/lib_string.h"
#include "front/engine_interface.h"
#include "front/engine_registry.h"
#include "model/lib_nebixpublic.h"

namespace nebix::testing {

// What every open fake database of the process shares: tables, stored objects and call records.
struct FakeStore {
  // Guards every container and flag below; Reset, Record, ObjectCount, GetObjectByID and
  // FakeObject::Update take it, so server threads may touch the store at once.
  std::mutex mutex;
  // Table definitions are seen by every fake database. AddTableDef and TableCreate add nothing, so
  // a test fills this directly, and CreateObject refuses any type missing here.
  TdbeTableDefs Defs;
  // id -> (type, field -> last "Setter:value" call)
  std::map<String, std::pair<String, std::map<String, std::string>>> Objects;
  // Appended only through Record, in call order, so a test can compare the exact sequence a
  // command produced.
  std::vector<std::string> Calls;  // "RunSQL ...", "IndexAdd ...", "TransBegin", ...
  // When set, FakeObject::Update stores nothing and returns an empty id, which the caller sees as
  // a failed store.
  bool RefuseUpdate = false;
  bool ThrowOnCount = false;  // ObjectCount raises, as a failing engine might
  bool RefuseBegin = false;   // TransBegin fails, as a database locked by another process does
  // Source of generated ids. Only Reset sets it back to zero, so ids stay distinct within one
  // test.
  int IdCounter = 0;

  // Clears the shared state, including the table definitions, so a test must define its tables
  // again after calling it. Without a call, state left by an earlier test of the process stays
  // visible.
  void Reset() {
    std::lock_guard<std::mutex> g(mutex);
    Defs.Clear();
    Objects.clear();
    Calls.clear();
    RefuseUpdate = false;
    ThrowOnCount = false;
    RefuseBegin = false;
    IdCounter = 0;
  }
  void Record(const std::string& l_Call) {
    std::lock_guard<std::mutex> g(mutex);
    Calls.push_back(l_Call);
  }
};

// A function-local static, built once on first use and shared by every FakeDatabase and FakeObject
// in the process, whatever file name they were opened with.
inline FakeStore& TheFakeStore() {
  static FakeStore store;
  return store;
}

inline std::string FakeU8(const String& s) { return StringToUtf8(s); }

// Used for the float and date setters, so their recorded values go through the same text
// conversion the engine layer uses.
inline std::string FakeNumber(double v) { return FakeU8(FloatToStrDot(v)); }

class FakeDatabase;

// Keeps each field's last setter call as "Setter:value" and copies the whole map into the store on
// Update. Numeric, bool and date getters ignore stored values and always return the default.
class FakeObject final : public front::IEngineObject {
 public:
  // l_Mode is 2 for an object from CreateObject and 3 for one loaded by GetObjectByID.
  FakeObject(String l_Type, String l_ID, std::map<String, std::string> l_Values, int32_t l_Mode)
      : type_(std::move(l_Type)), id_(std::move(l_ID)), values_(std::move(l_Values)), mode_(l_Mode) {}

  int32_t TableIndex() const override { return 0; }
  int32_t Mode() const override { return mode_; }
  bool LockedOnDAS() const override { return false; }
  TStringListEx* Parent() override { return &parent_; }
  TStringListEx* Child() override { return &child_; }
  bool CreateObject(front::IEngineDatabase*, const String&) override { return false; }
  bool Where(const TdbeSqlWhere&) const override { return true; }
  bool Where(const String&) const override { return true; }
  // Always succeeds and only switches the mode to 1. Abort does not switch it back.
  bool Edit() override {
    mode_ = 1;
    return true;
  }
  bool Abort() override { return true; }
  bool Clone() override { return false; }
  String Clone(front::IEngineDatabase*, bool) override { return String(); }
  // Runs under the store lock. With RefuseUpdate set, nothing is stored and the mode is left
  // unchanged. An object without an id gets "fake-" plus the next counter value, so the first
  // create after Reset is "fake-1".
  String Update() override {
    FakeStore& store = TheFakeStore();
    std::lock_guard<std::mutex> g(store.mutex);
    if (store.RefuseUpdate) return String();
    if (id_.empty()) id_ = u"fake-" + IntToStrSafe(++store.IdCounter);
    // Replaces any earlier entry under this id as a whole. A loaded object carries its stored
    // values, so an edit keeps the fields it did not set.
    store.Objects[id_] = {type_, values_};
    mode_ = 3;
    return id_;
  }
  // Identical to Update; the fake makes no distinction for temporary stores.
  String UpdateTemp() override { return Update(); }
  bool Delete() override { return false; }
  bool DelField(int32_t) override { return false; }
  bool InsField(int32_t) override { return false; }

  bool SetValue(const String& n, const String& v) override { return Put(n, "SetValue:" + FakeU8(v)); }
  bool SetText(const String& n, const String& v) override { return Put(n, "SetText:" + FakeU8(v)); }
  bool SetFloat(const String& n, double v) override { return Put(n, "SetFloat:" + FakeNumber(v)); }
  bool SetInt(const String& n, int32_t v) override { return Put(n, "SetInt:" + std::to_string(v)); }
  bool SetBool(const String& n, bool v) override { return Put(n, std::string("SetBool:") + (v ? "1" : "0")); }
  bool SetTime(const String& n, TDateTime v) override { return Put(n, "SetTime:" + FakeNumber(v)); }
  bool SetDate(const String& n, TDateTime v) override { return Put(n, "SetDate:" + FakeNumber(v)); }
  bool SetDateTime(const String& n, TDateTime v) override { return Put(n, "SetDateTime:" + FakeNumber(v)); }
  bool SetFile(const String& n, const String& f, int32_t) override { return Put(n, "SetFile:" + FakeU8(f)); }

  String GetSortValue(const String&, const String& d) const override { return d; }
  String GetText(const String& n, const String& d) const override { return GetRawText(n, d, false); }
  // Strips the setter name up to the first colon, so SetText("Name", "a:b") is stored as
  // "SetText:a:b" and read back as "a:b". A field never set yields the default d.
  String GetRawText(const String& n, const String& d, bool) const override {
    auto it = values_.find(n);
    if (it == values_.end()) return d;
    return Utf8ToString(it->second.substr(it->second.find(':') + 1));
  }
  double GetFloat(const String&, double d) const override { return d; }
  double GetAnsiFloat(const String&, double d) const override { return d; }
  int64_t GetInt(const String&, int64_t d) const override { return d; }
  bool GetBool(const String&, bool d) const override { return d; }
  TDateTime GetTime(const String&, TDateTime d) const override { return d; }
  TDateTime GetDate(const String&, TDateTime d) const override { return d; }
  TDateTime GetDateTime(const String&, TDateTime d) const override { return d; }
  bool GetFile(const String&, const String&) const override { return false; }
  String GetDumpField(const String&, const String& d) const override { return d; }
  int32_t GetType(const String&) const override { return 0; }
  String GetObjectID() const override { return id_; }
  // Takes the id as given and does not check the store, so an object can be moved to an id already
  // in use.
  String SetObjectID(const String& l_ObjectID) override {
    id_ = l_ObjectID;
    return id_;
  }
  int32_t GetEditMode() const override { return mode_; }
  String GetObjectType() const override { return type_; }
  TdbeTableDef* GetTableDef() const override { return TheFakeStore().Defs.GetTableDef(type_); }
  String ChangeAttributes(const String& s) const override { return s; }

 private:
  // Every setter goes through here and returns true, whatever the field name. Fields need not
  // exist in the table definition.
  bool Put(const String& l_Field, std::string l_Call) {
    values_[l_Field] = std::move(l_Call);
    return true;
  }

  String type_;
  String id_;
  std::map<String, std::string> values_;
  int32_t mode_;
  TStringListEx parent_, child_;
};

// Holds only its file name; tables, objects and call records live in the shared store, so two
// connections see each other's work.
class FakeDatabase final : public front::IEngineDatabase {
 public:
  explicit FakeDatabase(String l_FileName) : file_(std::move(l_FileName)) {}

  bool CloseDB() override { return true; }
  bool DBIsOpen() override { return true; }
  bool CheckDBOpen() override { return true; }
  bool CheckDBClose() override { return true; }
  // The call is recorded before RefuseBegin is checked, so a refused begin still shows up in
  // Calls.
  bool TransBegin() override {
    TheFakeStore().Record("TransBegin");
    return !TheFakeStore().RefuseBegin;
  }
  // Records "TransEnd 1" for commit-style calls and "TransEnd 0" otherwise, and always succeeds.
  bool TransEnd(bool l_Update) override {
    TheFakeStore().Record(l_Update ? "TransEnd 1" : "TransEnd 0");
    return true;
  }
  String GetFileName() override { return file_; }
  TdbeTableDefs* TableDefs() override { return &TheFakeStore().Defs; }
  String GetProtectionString() override { return String(); }
  int32_t LockFileOpen() override { return 0; }
  int32_t LockFileClose() override { return 0; }
  int32_t LockFileOpenAdmin() override { return 0; }
  int32_t LockFileCloseAdmin() override { return 0; }

  bool AddTableDef(const TdbeTableDef&) override { return false; }
  TdbeTableDef* GetTableDef(const String& l_TableName) override {
    return TheFakeStore().Defs.GetTableDef(l_TableName);
  }
  bool TableRename(const String&, const String&) override { return false; }
  bool TableDelete(const String&) override { return false; }
  bool TableZip(const String&) override { return false; }
  bool TableCreate(const String&, TdbeTableDef*&) override { return false; }
  // Records one line such as "IndexAdd ix|Note|Text||unique" for ("ix", "Note", "Text", "", true),
  // with an empty order left as an empty slot.
  bool IndexAdd(const String& l_IndexName, const String& l_TableName, const String& l_Fields,
                const String& l_Order, bool l_UniqueValues) override {
    TheFakeStore().Record("IndexAdd " + FakeU8(l_IndexName) + "|" + FakeU8(l_TableName) + "|" +
                          FakeU8(l_Fields) + "|" + FakeU8(l_Order) + "|" +
                          (l_UniqueValues ? "unique" : "plain"));
    return true;
  }
  bool IndexDelete(const String& l_IndexName) override {
    TheFakeStore().Record("IndexDelete " + FakeU8(l_IndexName));
    return true;
  }
  bool FieldRename(const String&, const String&, const String&, int32_t, int32_t, int32_t, int32_t) override {
    return false;
  }
  bool FieldCrypted(const String&, const String&, bool) override { return false; }
  bool FieldCompressed(const String&, const String&, bool) override { return false; }
  bool FieldDelete(const String&, const String&) override { return false; }
  bool FieldInsert(const String&, const String&, int32_t, int32_t, int32_t, int32_t, int32_t) override {
    return false;
  }
  bool FieldAppend(const String&, const String&, int32_t, int32_t, int32_t, int32_t) override {
    return false;
  }

  bool SetText(const String&, const String&) override { return false; }
  bool SetFloat(const String&, double) override { return false; }
  bool SetInt(const String&, int32_t) override { return false; }
  bool SetBool(const String&, bool) override { return false; }
  bool SetTime(const String&, TDateTime) override { return false; }
  bool SetDate(const String&, TDateTime) override { return false; }
  bool SetDateTime(const String&, TDateTime) override { return false; }
  String GetText(const String&, const String& d) override { return d; }
  double GetFloat(const String&, double d) override { return d; }
  double GetAnsiFloat(const String&, double d) override { return d; }
  int32_t GetInt(const String&, int32_t d) override { return d; }
  bool GetBool(const String&, bool d) override { return d; }
  TDateTime GetTime(const String&, TDateTime d) override { return d; }
  TDateTime GetDate(const String&, TDateTime d) override { return d; }
  TDateTime GetDateTime(const String&, TDateTime d) override { return d; }
  bool ParDelete(const String&) override { return false; }
  int32_t GetParType(const String&) override { return 0; }
  // Plain concatenation with no separators or spacing added, so ("a", "=", "b", "") gives "a=b".
  String WhereConcat(const String& a, const String& b, const String& c, const String& d) override {
    return a + b + c + d;
  }
  // Always reports success and leaves the output string untouched.
  bool RunSQL(const String& l_Sql, String&) override {
    TheFakeStore().Record("RunSQL " + FakeU8(l_Sql));
    return true;
  }

  // Ignores both arguments and counts the stored objects of every type. Two objects in "Note" and
  // one in "Other" give 3 for any query.
  int32_t ObjectCount(const String&, const String&) override {
    std::lock_guard<std::mutex> g(TheFakeStore().mutex);
    // The lock_guard releases the mutex while the exception unwinds, so the store stays usable
    // afterwards.
    if (TheFakeStore().ThrowOnCount) throw std::runtime_error("count failed");
    return static_cast<int32_t>(TheFakeStore().Objects.size());
  }
  std::unique_ptr<front::IEngineObject> GetObjectByID(const String& l_ID, const String&) override {
    FakeStore& store = TheFakeStore();
    std::lock_guard<std::mutex> g(store.mutex);
    // Drops everything from the first '@', so "abc@srv" looks up "abc". An id without '@' is used
    // whole.
    const String id = l_ID.substr(0, l_ID.find(u'@'));
    auto it = store.Objects.find(id);
    if (it == store.Objects.end()) return nullptr;
    // The returned object holds a copy of the stored values; changes reach the store only through
    // its Update.
    return std::make_unique<FakeObject>(it->second.first, id, it->second.second, 3);
  }
  std::unique_ptr<front::IEngineObject> GetObjectByFilter(const String&, const String&) override {
    return nullptr;
  }
  // Yields nullptr for a type absent from the shared definitions. Otherwise it returns an empty,
  // unsaved object with mode 2 and no id.
  std::unique_ptr<front::IEngineObject> CreateObject(const String& l_TypeName) override {
    if (TheFakeStore().Defs.GetTableDef(l_TypeName) == nullptr) return nullptr;
    return std::make_unique<FakeObject>(l_TypeName, String(), std::map<String, std::string>(), 2);
  }
  String GetObjectType(const String&) override { return String(); }
  bool ObjectExists(const String&) override { return false; }
  bool ObjectDelete(const String&) override { return false; }
  bool ObjectsDelete(const String&, const String&) override { return false; }
  std::unique_ptr<front::IEngineList> CreateList(const String&, const String&, const String&, const String&,
                                                 const String&, const TdbeGeo*) override {
    return nullptr;
  }

 private:
  String file_;
};

// Puts the fake engine in place of the kind's engine for the life of the object.
class FakeEngineRegistration {
 public:
  // Create makes no file and returns 0. Open ignores every argument but FileName and hands out a
  // new FakeDatabase on the shared store.
  explicit FakeEngineRegistration(int32_t l_Kind) : kind_(l_Kind) {
    front::TEngineEntry entry;
    entry.Create = [](const front::TEngineArgs&) { return 0; };
    entry.Open = [](const front::TEngineArgs& l_Args, std::unique_ptr<front::IEngineDatabase>& l_Engine) {
      l_Engine = std::make_unique<FakeDatabase>(l_Args.FileName);
      return true;
    };
    // Keeps whatever entry was registered for the kind before, so the destructor can put it back.
    previous_ = front::RegisterEngine(kind_, entry);
  }
  // Restores the earlier entry. Nested registrations for the same kind must end in reverse order,
  // or a fake stays registered.
  ~FakeEngineRegistration() { front::RegisterEngine(kind_, previous_); }

 private:
  int32_t kind_;
  front::TEngineEntry previous_;
};

}  // namespace nebix::testing
