// A recording stand-in for the engine of any kind, for the front tests that check which calls a
// kind's engine receives and with which arguments: every call appends "Name" or "Name:args" to
// Calls and answers with a value that differs from the front's neutral one (true, 7, "engine").
// Lists are empty; objects are FakeObjects writing to the same log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/lib_base.h"
#include "front/engine_interface.h"
#include "model/lib_nebixpublic.h"

namespace nebix::front::testutil {

using CallLog = std::vector<std::string>;

// Converts an engine String to UTF-8 so that it can be joined with the std::string call names in a
// log entry.
inline std::string Str(const String& l_Text) { return StringToUtf8(l_Text); }

// Records the calls made on one engine object into a log it does not own, so the log must outlive
// every FakeObject, including those that FakeDatabase hands out. Log always returns true, so each
// bool method answers true and each numeric getter built on "Log ? 7 : 0" answers 7.
class FakeObject final : public IEngineObject {
 public:
  explicit FakeObject(CallLog* l_Calls) : calls_(l_Calls) {}

  // TableIndex, Mode and LockedOnDAS answer fixed values and leave no entry in the log.
  int32_t TableIndex() const override { return 7; }
  int32_t Mode() const override { return 7; }
  bool LockedOnDAS() const override { return true; }
  // Parent and Child hand out the same member list, which stays empty unless a caller fills it, so
  // a change made through one shows through the other.
  TStringListEx* Parent() override { return &list_; }
  TStringListEx* Child() override { return &list_; }
  bool CreateObject(IEngineDatabase*, const String&) override { return Log("CreateObject"); }
  bool Where(const TdbeSqlWhere&) const override { return Log("Where"); }
  // This overload logs the filter text, so Where(u"ID=1") leaves "Where:ID=1"; the TdbeSqlWhere
  // overload logs only the bare name.
  bool Where(const String& f) const override { return Log("Where:" + Str(f)); }
  bool Edit() override { return Log("Edit"); }
  bool Abort() override { return Log("Abort"); }
  bool Clone() override { return Log("Clone"); }
  // Unlike the bool Clone, this overload answers the text "engine", yet both overloads leave the
  // same entry "Clone".
  String Clone(IEngineDatabase*, bool) override { return Text("Clone"); }
  String Update() override { return Text("Update"); }
  String UpdateTemp() override { return Text("UpdateTemp"); }
  bool Delete() override { return Log("Delete"); }
  bool DelField(int32_t) override { return Log("DelField"); }
  bool InsField(int32_t) override { return Log("InsField"); }
  bool SetValue(const String&, const String&) override { return Log("SetValue"); }
  bool SetText(const String&, const String&) override { return Log("SetText"); }
  bool SetFloat(const String&, double) override { return Log("SetFloat"); }
  // Logs the name and the value, so SetInt(u"Qty", 3) leaves "SetInt:Qty=3"; the other setters log
  // only their own name.
  bool SetInt(const String& n, int32_t v) override {
    return Log("SetInt:" + Str(n) + "=" + std::to_string(v));
  }
  bool SetBool(const String&, bool) override { return Log("SetBool"); }
  bool SetTime(const String&, TDateTime) override { return Log("SetTime"); }
  bool SetDate(const String&, TDateTime) override { return Log("SetDate"); }
  bool SetDateTime(const String&, TDateTime) override { return Log("SetDateTime"); }
  bool SetFile(const String&, const String&, int32_t) override { return Log("SetFile"); }
  String GetSortValue(const String&, const String&) const override { return Text("GetSortValue"); }
  String GetText(const String&, const String&) const override { return Text("GetText"); }
  // The entry shows which time base was asked for: true gives "GetRawText:utc" and false gives
  // "GetRawText:local".
  String GetRawText(const String&, const String&, bool u) const override {
    return Text(std::string("GetRawText:") + (u ? "utc" : "local"));
  }
  // Log never returns false, so the 0 branch is never taken and the answer is always 7.
  double GetFloat(const String&, double) const override { return Log("GetFloat") ? 7 : 0; }
  double GetAnsiFloat(const String&, double) const override { return Log("GetAnsiFloat") ? 7 : 0; }
  // Answers its default, so that what reached the engine shows.
  int64_t GetInt(const String&, int64_t d) const override {
    // The default is logged as well, so GetInt(name, 5) leaves "GetInt:5" and answers 5.
    Log("GetInt:" + std::to_string(d));
    return d;
  }
  bool GetBool(const String&, bool) const override { return Log("GetBool"); }
  TDateTime GetTime(const String&, TDateTime) const override { return Log("GetTime") ? 7 : 0; }
  TDateTime GetDate(const String&, TDateTime) const override { return Log("GetDate") ? 7 : 0; }
  TDateTime GetDateTime(const String&, TDateTime) const override { return Log("GetDateTime") ? 7 : 0; }
  bool GetFile(const String&, const String&) const override { return Log("GetFile"); }
  String GetDumpField(const String&, const String&) const override { return Text("GetDumpField"); }
  int32_t GetType(const String&) const override { return Log("GetType") ? 7 : 0; }
  String GetObjectID() const override { return Text("GetObjectID"); }
  String SetObjectID(const String&) override { return Text("SetObjectID"); }
  int32_t GetEditMode() const override { return Log("GetEditMode") ? 7 : 0; }
  String GetObjectType() const override { return Text("GetObjectType"); }
  // Answers no table definition and, unlike most members, leaves no entry in the log.
  TdbeTableDef* GetTableDef() const override { return nullptr; }
  String ChangeAttributes(const String&) const override { return Text("ChangeAttributes"); }
  // Logs the default and answers it shifted by 60, so GetIntTime(name, 540) leaves
  // "GetIntTime:540" and answers 600, which tells a forwarded engine answer apart from the default
  // itself.
  int32_t GetIntTime(const String&, int32_t d) const override {
    Log("GetIntTime:" + std::to_string(d));
    return d + 60;
  }
  // Logs both texts and the value, so SetIntTime(u"a", u"b", 5) leaves "SetIntTime:a,b=5".
  bool SetIntTime(const String& n, const String& o, int32_t v) override {
    return Log("SetIntTime:" + Str(n) + "," + Str(o) + "=" + std::to_string(v));
  }

 private:
  // Declared const because the getters are const; it can still append, because the member is only
  // the pointer and not the vector it points to.
  bool Log(const std::string& l_Call) const {
    calls_->push_back(l_Call);
    return true;
  }
  // Logs the call and answers the fixed text "engine", which is what every String-returning method
  // of FakeObject gives.
  String Text(const std::string& l_Call) const {
    Log(l_Call);
    return u"engine";
  }

  CallLog* calls_;
  // Lives only as long as its FakeObject, so the pointers that Parent and Child return go stale
  // once the object is destroyed.
  TStringListEx list_;
};

// A list that keeps no log and holds no items: ScanAll succeeds, yet every move fails, Count is 0,
// AddObject fails and the item accessors answer null.
class FakeList final : public IEngineList {
 public:
  bool ScanAll(int32_t) override { return true; }
  bool MoveFirst() override { return false; }
  bool MoveNext() override { return false; }
  bool MovePrevious() override { return false; }
  bool MoveLast() override { return false; }
  int32_t Count() const override { return 0; }
  bool AddObject(const String&) override { return false; }
  int64_t DataSize() const override { return 0; }
  IEngineObject* ItemObject() override { return nullptr; }
  void ItemObjectFree() override {}
  std::unique_ptr<IEngineObject> ItemObjectCopy() override { return nullptr; }
};

// Records database calls into a shared log. Log always returns true and Number always returns 7,
// so the answers are true, 7 or "engine" unless a method says otherwise. Each object it creates
// writes into the same vector, so a test sees database and object calls in the order they
// happened.
class FakeDatabase final : public IEngineDatabase {
 public:
  explicit FakeDatabase(CallLog* l_Calls) : calls_(l_Calls) {}

  bool CloseDB() override { return Log("CloseDB"); }
  bool DBIsOpen() override { return Log("DBIsOpen"); }
  bool CheckDBOpen() override { return Log("CheckDBOpen"); }
  bool CheckDBClose() override { return Log("CheckDBClose"); }
  bool TransBegin() override { return Log("TransBegin"); }
  bool TransEnd(bool) override { return Log("TransEnd"); }
  // The file name is fixed and is not logged.
  String GetFileName() override { return u"/fake/db"; }
  // Hands out its own table definitions, which stay empty unless a caller adds to them; the
  // pointer is valid only as long as the fake lives.
  TdbeTableDefs* TableDefs() override { return &defs_; }
  String GetProtectionString() override { return Text("GetProtectionString"); }
  int32_t LockFileOpen() override { return Number("LockFileOpen"); }
  int32_t LockFileClose() override { return Number("LockFileClose"); }
  int32_t LockFileOpenAdmin() override { return Number("LockFileOpenAdmin"); }
  int32_t LockFileCloseAdmin() override { return Number("LockFileCloseAdmin"); }
  bool AddTableDef(const TdbeTableDef&) override { return Log("AddTableDef"); }
  // Answers no definition and leaves no entry, unlike AddTableDef, which logs.
  TdbeTableDef* GetTableDef(const String&) override { return nullptr; }
  bool TableRename(const String&, const String&) override { return Log("TableRename"); }
  bool TableDelete(const String&) override { return Log("TableDelete"); }
  bool TableZip(const String&) override { return Log("TableZip"); }
  bool TableCreate(const String&, TdbeTableDef*&) override { return Log("TableCreate"); }
  bool IndexAdd(const String&, const String&, const String&, const String&, bool) override {
    return Log("IndexAdd");
  }
  bool IndexDelete(const String&) override { return Log("IndexDelete"); }
  // Only the four numbers reach the log, so FieldRename(..., 1, 20, 0, 3) leaves
  // "FieldRename:1,20,0,3"; the three texts are dropped.
  bool FieldRename(const String&, const String&, const String&, int32_t t, int32_t l, int32_t d,
                   int32_t f) override {
    return Log("FieldRename:" + std::to_string(t) + "," + std::to_string(l) + "," + std::to_string(d) + "," +
               std::to_string(f));
  }
  bool FieldCrypted(const String&, const String&, bool) override { return Log("FieldCrypted"); }
  bool FieldCompressed(const String&, const String&, bool) override { return Log("FieldCompressed"); }
  bool FieldDelete(const String&, const String&) override { return Log("FieldDelete"); }
  bool FieldInsert(const String&, const String&, int32_t, int32_t, int32_t, int32_t, int32_t) override {
    return Log("FieldInsert");
  }
  bool FieldAppend(const String&, const String&, int32_t, int32_t, int32_t, int32_t) override {
    return Log("FieldAppend");
  }
  // This void method still logs and discards the answer of Log.
  void HistorySkipField(const String&) override { Log("HistorySkipField"); }
  bool SetText(const String&, const String&) override { return Log("SetText"); }
  bool SetFloat(const String&, double) override { return Log("SetFloat"); }
  bool SetInt(const String&, int32_t) override { return Log("SetInt"); }
  bool SetBool(const String&, bool) override { return Log("SetBool"); }
  bool SetTime(const String&, TDateTime) override { return Log("SetTime"); }
  bool SetDate(const String&, TDateTime) override { return Log("SetDate"); }
  bool SetDateTime(const String&, TDateTime) override { return Log("SetDateTime"); }
  String GetText(const String&, const String&) override { return Text("GetText"); }
  double GetFloat(const String&, double) override { return Number("GetFloat"); }
  double GetAnsiFloat(const String&, double) override { return Number("GetAnsiFloat"); }
  int32_t GetInt(const String&, int32_t) override { return Number("GetInt"); }
  bool GetBool(const String&, bool) override { return Log("GetBool"); }
  TDateTime GetTime(const String&, TDateTime) override { return Number("GetTime"); }
  TDateTime GetDate(const String&, TDateTime) override { return Number("GetDate"); }
  TDateTime GetDateTime(const String&, TDateTime) override { return Number("GetDateTime"); }
  bool ParDelete(const String&) override { return Log("ParDelete"); }
  int32_t GetParType(const String&) override { return Number("GetParType"); }
  String WhereConcat(const String&, const String&, const String&, const String&) override {
    return Text("WhereConcat");
  }
  // Fills the out text with "rows" as well as logging, so the caller sees a non-empty result.
  bool RunSQL(const String&, String& v) override {
    v = u"rows";
    return Log("RunSQL");
  }
  // Only the where text is logged, so ObjectCount(types, u"A=1") leaves "ObjectCount:A=1" and
  // answers 7.
  int32_t ObjectCount(const String&, const String& w) override { return Number("ObjectCount:" + Str(w)); }
  // Logs the id and the types joined by '|', for example "GetObjectByID:5|ORDER", and hands the
  // caller a new FakeObject that writes into the same log.
  std::unique_ptr<IEngineObject> GetObjectByID(const String& id, const String& types) override {
    Log("GetObjectByID:" + Str(id) + "|" + Str(types));
    return std::make_unique<FakeObject>(calls_);
  }
  std::unique_ptr<IEngineObject> GetObjectByFilter(const String&, const String&) override {
    Log("GetObjectByFilter");
    return std::make_unique<FakeObject>(calls_);
  }
  std::unique_ptr<IEngineObject> CreateObject(const String&) override {
    Log("CreateObject");
    return std::make_unique<FakeObject>(calls_);
  }
  String GetObjectType(const String&) override { return Text("GetObjectType"); }
  bool ObjectExists(const String&) override { return Log("ObjectExists"); }
  bool ObjectDelete(const String&) override { return Log("ObjectDelete"); }
  bool ObjectsDelete(const String&, const String&) override { return Log("ObjectsDelete"); }
  // Logs the types, the fields and whether a geo filter came along: types u"A", fields u"F" and a
  // null geo leave "CreateList:A|F|-", and a non-null geo puts "geo" in the last place. The list
  // handed back is empty.
  std::unique_ptr<IEngineList> CreateList(const String& types, const String&, const String&, const String&,
                                          const String& fields, const TdbeGeo* geo) override {
    Log("CreateList:" + Str(types) + "|" + Str(fields) + "|" + (geo != nullptr ? "geo" : "-"));
    return std::make_unique<FakeList>();
  }
  String FileAdd(const String&, uint16_t) override { return Text("FileAdd"); }
  // This overload logs "FileRestore" and the overload taking a String id logs "FileRestoreByID",
  // so the two can be told apart in the log.
  int32_t FileRestore(int64_t, int64_t, int64_t, TDateTime, const String&) override {
    return Number("FileRestore");
  }
  int32_t FileRestore(const String&, const String&, bool, String& t) override {
    t = u"engine";
    return Number("FileRestoreByID");
  }
  int32_t FileSave(const String&, const String&, bool) override { return Number("FileSave"); }
  bool FileDelete(const String&) override { return Log("FileDelete"); }
  bool FileReplace(const String&, const String&, uint16_t) override { return Log("FileReplace"); }
  int32_t RestoreStoredFile(const TStoredFileRow&, const String&) override {
    return Number("RestoreStoredFile");
  }
  // These optional answers always hold a value and are never nullopt: "engine", a one-entry list,
  // 7 or true.
  std::optional<String> GetRelationField(const String&, const String&, const String&,
                                         const String&) override {
    return Text("GetRelationField");
  }
  std::optional<TStringList> GetRelationFields(const String&, const String&, const String&) override {
    Log("GetRelationFields");
    return TStringList{u"engine"};
  }
  std::optional<int32_t> GetNextID(const String&, const String&, const String&) override {
    return Number("GetNextID");
  }
  std::optional<bool> RestoreWindow(TForm&, int32_t) override { return Log("RestoreWindow"); }
  std::optional<bool> SaveWindow(const TForm&) override { return Log("SaveWindow"); }

 private:
  // Non-const, unlike the Log of FakeObject, since every database method it serves is non-const.
  bool Log(const std::string& l_Call) {
    calls_->push_back(l_Call);
    return true;
  }
  String Text(const std::string& l_Call) {
    Log(l_Call);
    return u"engine";
  }
  // The answer 7 is converted to double or TDateTime where a method returns one of those.
  int32_t Number(const std::string& l_Call) {
    Log(l_Call);
    return 7;
  }

  CallLog* calls_;
  TdbeTableDefs defs_;
};

}  // namespace nebix::front::testutil
