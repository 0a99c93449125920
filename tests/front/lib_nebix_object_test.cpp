// Tests of the front object: a wrapper without an engine record answers every operation
// neutrally, forwarding to native records (references, 32-bit integers, date texts, times of
// day, currency), the clone into another database through the engine and through the dump form,
// the dump form's reader, object texts, UTC timestamps and the field history.
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <functional>

#include "fake_engine.h"
#include "foundation/lib_string.h"
#include "front_test_util.h"

namespace nebix::front {
namespace {

using testutil::Def;
using testutil::FrontTest;
using testutil::B;
using testutil::N;
using testutil::U8;


// A TdbeObject bound to no engine record must answer each operation with a fixed neutral value,
// whatever kind it is bound with.
TEST(FrontObjectTest, WithoutEngineRecordEveryOperationIsNeutral) {
  TDatabaseEngine database;
  database.dbtype = kKindNative;
  // Each entry runs one or more calls and folds their answers into one string, so a single
  // comparison covers a group of calls.
  struct Op {
    const char* name;
    std::function<std::string(TdbeObject&)> run;
    std::string neutral;
  };
  const std::vector<Op> ops = {
      {"TableIndex", [](TdbeObject& o) { return std::to_string(o.TableIndex()); }, "0"},
      {"Mode", [](TdbeObject& o) { return std::to_string(o.Mode()); }, "0"},
      {"LockedOnDAS", [](TdbeObject& o) { return B(o.LockedOnDAS()); }, "0"},
      {"Parent/Child", [](TdbeObject& o) { return B(o.Parents() != nullptr || o.Childs() != nullptr); }, "0"},
      {"Where", [](TdbeObject& o) { return B(o.Where(u"")); }, "0"},
      {"Edit/Abort/Clone", [](TdbeObject& o) { return B(o.Edit() || o.Abort() || o.Clone()); }, "0"},
      {"Update", [](TdbeObject& o) { return U8(o.Update() + o.UpdateTemp() + o.UpdateEx()); }, ""},
      {"Delete", [](TdbeObject& o) { return B(o.Delete() || o.DelField(0) || o.InsField(0)); }, "0"},
      {"Setters",
       [](TdbeObject& o) {
         // The setters are joined with ||, so any one of them answering true fails the entry.
         return B(o.SetValue(u"a", u"1") || o.SetText(u"a", u"x") || o.SetFloat(u"a", 1) ||
                  o.SetInt(u"a", 1) || o.SetBool(u"a", true) || o.SetTime(u"a", 0.5) || o.SetDate(u"a", 2) ||
                  o.SetDateTime(u"a", 2) || o.SetFile(u"a", u"/etc/hostname", 0) || o.SetCurr(u"a", 1) ||
                  o.SetIntTime(u"a", u"b", 5) || o.SetDumpField(u"a", u"[4]x") || o.SetTimestamp(u"a", 3));
       },
       "0"},
      {"GetText",
       [](TdbeObject& o) { return U8(o.GetText(u"a", u"def") + o.GetRawText(u"a", u"def", true)); }, ""},
      {"GetSortValue", [](TdbeObject& o) { return U8(o.GetSortValue(u"a", u"def")); }, ""},
      {"GetDumpField", [](TdbeObject& o) { return U8(o.GetDumpField(u"a", u"def")); }, "def"},
      {"numbers",
       [](TdbeObject& o) {
         // Each numeric getter is given a default of 5, yet the sum is expected to be 0.
         return std::to_string(o.GetFloat(u"a", 5) + o.GetAnsiFloat(u"a", 5) + o.GetInt(u"a", 5) +
                               o.GetTime(u"a", 5) + o.GetDate(u"a", 5) + o.GetDateTime(u"a", 5) +
                               o.GetType(u"a") + o.GetEditMode() + o.GetIntTime(u"a", 5) +
                               o.GetCurr(u"a", 5));
       },
       std::to_string(0.0)},
      {"GetBool/GetFile", [](TdbeObject& o) { return B(o.GetBool(u"a", true) || o.GetFile(u"a", u"x")); },
       "0"},
      {"ids", [](TdbeObject& o) { return U8(o.GetObjectID() + o.SetObjectID(u"x") + o.GetObjectIDEx()); },
       ""},
      {"type", [](TdbeObject& o) { return U8(o.GetObjectType() + o.ChangeAttributes(u"[a]")); }, ""},
      {"GetTableDef", [](TdbeObject& o) { return B(o.GetTableDef() != nullptr); }, "0"},
      {"CreateObject", [&](TdbeObject& o) { return B(o.CreateObject(&database, u"Kunde")); }, "0"},
      {"Clone into", [&](TdbeObject& o) { return U8(o.Clone(&database, true)); }, ""},
      {"texts", [](TdbeObject& o) { return U8(o.AsText(false, false) + o.GetDumpText(false)); }, ""},
      {"GetTimestamp", [](TdbeObject& o) { return B(o.GetTimestamp(u"a").IsValid); }, "0"},
      {"AddFieldHistory", [](TdbeObject& o) { return B(o.AddFieldHistory(u"a", u"A")); }, "0"},
  };
  // Kind 0, the invalid kind and the native kind are all tried with the same null record.
  for (int32_t kind : {0, kKindInvalid, kKindNative}) {
    TdbeObject object;
    object.Bind(&database, kind, static_cast<IEngineObject*>(nullptr));
    // GetDatabase names the database only for the native kind, whereas dbe returns it for every
    // kind tried.
    EXPECT_EQ(object.GetDatabase(), kind == kKindNative ? &database : nullptr);
    EXPECT_EQ(object.dbe(), &database);
    for (const Op& op : ops) EXPECT_EQ(op.run(object), op.neutral) << op.name << " kind " << kind;
  }
}

// What a record of each kind receives: 32-bit integer reads, the UTC flag of raw texts, and
// times of day either as UTC minutes or as plain numbers.
TEST(FrontObjectTest, RecordCallsByKind) {
  struct Case {
    int32_t kind;
    int64_t intAnswer;
    const char* intCall;
    const char* rawCall;
    int32_t timeAnswer;
    const char* timeCall;
    const char* setTimeCall;
  };
  // wide is 2^40 + 3 = 1099511627779; its low 32 bits are 3, so kinds 2 to 4 receive and return 3
  // while kinds 5 to 7 pass the full value.
  const int64_t wide = (int64_t{1} << 40) + 3;
  const Case cases[] = {
      {2, 3, "GetInt:3", "GetRawText:local", 480, "GetInt:480", "SetInt:Zeit=30"},
      {3, 3, "GetInt:3", "GetRawText:local", 480, "GetInt:480", "SetInt:Zeit=30"},
      {4, 3, "GetInt:3", "GetRawText:local", 480, "GetInt:480", "SetInt:Zeit=30"},
      {5, wide, "GetInt:1099511627779", "GetRawText:local", 480, "GetInt:480", "SetInt:Zeit=30"},
      {6, wide, "GetInt:1099511627779", "GetRawText:utc", 540, "GetIntTime:480", "SetIntTime:Zeit,Tag=30"},
      // A chained record holds the other server's UTC values as local times and gives them back.
      {7, wide, "GetInt:1099511627779", "GetRawText:utc", 540, "GetIntTime:480", "SetIntTime:Zeit,Tag=30"},
  };
  testutil::CallLog calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TdbeObject object;
    // The fake record writes each call it receives into calls, which is cleared before the four
    // calls so that only their entries are compared.
    object.Bind(nullptr, c.kind, std::make_unique<testutil::FakeObject>(&calls));
    calls.clear();
    EXPECT_EQ(object.GetInt(u"Nr", wide), c.intAnswer);
    // Although true is passed, kinds 2 to 5 forward the raw-text request as local and only kinds 6
    // and 7 as UTC.
    EXPECT_EQ(object.GetRawText(u"Datum", u"", true), u"engine");
    // Kinds 2 to 5 read a time of day as a plain GetInt with the default 480; kinds 6 and 7 issue
    // GetIntTime, and the expected 540 differs from 480 so that path shows in the answer.
    EXPECT_EQ(object.GetIntTime(u"Zeit", 480), c.timeAnswer);
    // Writing a time of day goes to SetInt on the first field only for kinds 2 to 5, and to
    // SetIntTime with both field names for kinds 6 and 7.
    EXPECT_TRUE(object.SetIntTime(u"Zeit", u"Tag", 30));
    EXPECT_EQ(calls, (testutil::CallLog{c.intCall, c.rawCall, c.timeCall, c.setTimeCall}));
  }
  // A kind outside 2 to 7 asks nothing about times of day.
  TdbeObject stray;
  stray.Bind(nullptr, kKindInvalid, std::make_unique<testutil::FakeObject>(&calls));
  calls.clear();
  // The answers are 0 and false, neither the 480 default nor anything from the record.
  EXPECT_EQ(stray.GetIntTime(u"Zeit", 480), 0);
  EXPECT_FALSE(stray.SetIntTime(u"Zeit", u"Tag", 30));
  EXPECT_TRUE(calls.empty());
}

class ObjectTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    db_ = MakeNative();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->AddTableDef(Def(u"Typen", {u"Name", u"Nr", u"Betrag", u"Aktiv", u"Datum", u"Zeit",
                                                u"Tag", u"Datei", u"ObjectHistory"})));
  }
};

TEST_F(ObjectTest, ForwardsToNativeRecords) {
  std::unique_ptr<TdbeObject> o = db_->CreateObject(u"Typen");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->dbType, kKindNative);
  EXPECT_TRUE(o->SetText(u"Name", u"Meier"));
  EXPECT_TRUE(o->SetInt(u"Nr", -5));
  EXPECT_TRUE(o->SetCurr(u"Betrag", 12345678));  // 1234.5678
  EXPECT_TRUE(o->SetDateTime(u"Datum", 1.5));
  EXPECT_TRUE(o->SetIntTime(u"Zeit", u"Tag", 480));
  // UpdateEx stores the new record and answers with a reference, not the bare id that Update
  // returns.
  const String ref = o->UpdateEx();
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(ref, o->GetObjectID() + u"@Typen");

  std::unique_ptr<TdbeObject> loaded = Load(*db_, ref);
  ASSERT_NE(loaded, nullptr);
  // Not in edit mode: the update fails and no reference is made.
  EXPECT_EQ(loaded->UpdateEx(), u"");
  EXPECT_EQ(loaded->GetInt(u"Nr", 0), -5);
  EXPECT_EQ(loaded->GetInt(u"Fehlt", (int64_t{1} << 40) + 3), 3);  // the default's low 32 bits
  EXPECT_EQ(loaded->GetCurr(u"Betrag", 0), 12345678);
  EXPECT_EQ(loaded->GetIntTime(u"Zeit", 0), 480);  // stored as a plain number
  EXPECT_EQ(loaded->GetText(u"Tag", u"leer"), u"leer");
  // Date-time 1.5 is day 1 at noon in the day count starting at 30.12.1899, so the date text is
  // 31.12.1899.
  EXPECT_EQ(loaded->GetDateStr(u"Datum", u"ohne"), u"31.12.1899");
  EXPECT_EQ(loaded->GetDateStr(u"Fehlt", u"ohne"), u"ohne");
  // Where evaluates a filter against the loaded record: the LIKE pattern matches Meier and the
  // equality with Schulz does not.
  EXPECT_TRUE(loaded->Where(u"[Name] LIKE \"M[%wildchars%]r\""));
  EXPECT_FALSE(loaded->Where(u"[Name] = \"Schulz\""));
  // A loaded record not yet in edit mode reports mode 3; Edit must come before the next UpdateEx
  // can succeed.
  EXPECT_EQ(loaded->GetEditMode(), 3);
  ASSERT_TRUE(loaded->Edit());
  EXPECT_TRUE(loaded->SetDateTime(u"Datum", 1.0));
  EXPECT_EQ(loaded->UpdateEx(), ref);
  EXPECT_EQ(Load(*db_, ref)->GetDateStr(u"Datum", u"ohne"), u"ohne");
}

TEST_F(ObjectTest, CloneThroughTheEngineAndThroughTheDumpForm) {
  std::ofstream(dir_ / "anhang.txt") << "Anhang";
  std::unique_ptr<TdbeObject> o = db_->CreateObject(u"Typen");
  o->SetText(u"Name", u"Zeile1\r\nZeile2 #1");
  o->SetInt(u"Nr", 42);
  o->SetFloat(u"Betrag", 2.5);
  o->SetBool(u"Aktiv", true);
  o->SetDateTime(u"Datum", 45000.25);
  o->SetFile(u"Datei", Path("anhang.txt"), 0);
  const String id = o->Update();
  ASSERT_FALSE(id.empty());
  std::unique_ptr<TdbeObject> source = Load(*db_, id);
  ASSERT_NE(source, nullptr);
  // The stored file has a dump value, which the dump-form clone below leaves behind.
  EXPECT_FALSE(source->GetDumpField(u"Datei", u"").empty());

  std::unique_ptr<TDatabaseEngine> target = MakeNative("ziel.nebix");
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(target->AddTableDef(Def(u"Typen", {u"Name", u"Nr", u"Betrag", u"Aktiv", u"Datum", u"Datei"})));

  // Same kind: the engine copies, keeping the id when asked.
  EXPECT_EQ(source->Clone(target.get(), true), id);
  // Through the dump form: typed values arrive, the file value does not.
  const String copyId = source->CloneThroughDump(target.get(), false);
  // Without keeping the id, the dump-form copy gets a new id in the target.
  ASSERT_FALSE(copyId.empty());
  EXPECT_NE(copyId, id);
  std::unique_ptr<TdbeObject> copy = Load(*target, copyId);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetText(u"Name", u""), u"Zeile1\r\nZeile2 #1");
  EXPECT_EQ(copy->GetInt(u"Nr", 0), 42);
  EXPECT_DOUBLE_EQ(copy->GetFloat(u"Betrag", 0), 2.5);
  EXPECT_TRUE(copy->GetBool(u"Aktiv", false));
  EXPECT_DOUBLE_EQ(copy->GetDateTime(u"Datum", 0), 45000.25);
  EXPECT_EQ(copy->GetText(u"Datei", u""), u"");
  // The copy's file field dumps the same as a field that does not exist at all, so nothing of the
  // file arrives.
  EXPECT_EQ(copy->GetDumpField(u"Datei", u"?"), source->GetDumpField(u"Fehlt", u"?"));
  // Keeping the id.
  std::unique_ptr<TDatabaseEngine> third = MakeNative("dritte.nebix");
  ASSERT_TRUE(third->AddTableDef(Def(u"Typen", {u"Name"})));
  // third has only a Name field, yet the copy succeeds, keeps the source id and carries the
  // multi-line Name.
  EXPECT_EQ(source->CloneThroughDump(third.get(), true), id);
  EXPECT_EQ(Load(*third, id)->GetText(u"Name", u""), u"Zeile1\r\nZeile2 #1");
  // A database without the type gives no copy.
  std::unique_ptr<TDatabaseEngine> empty = MakeNative("leer.nebix");
  // The count over the whole database is taken before and after, so a failed copy must leave no
  // partial record.
  const int32_t before = empty->ObjectCount(u"", u"");
  EXPECT_EQ(source->CloneThroughDump(empty.get(), false), u"");
  EXPECT_EQ(empty->ObjectCount(u"", u""), before);
}

TEST_F(ObjectTest, DumpFieldReaderAndObjectTexts) {
  std::unique_ptr<TdbeObject> o = db_->CreateObject(u"Typen");
  struct Case {
    const char16_t* field;
    const char16_t* dump;
    bool result;
    const char16_t* text;  // GetText afterwards
  };
  // Each case writes one dump value and, where text is set, reads the field back; a refused write
  // leaves Tag at the earlier frei, and an unknown field is refused outright.
  const Case cases[] = {
      {u"Aktiv", u"[8]JA", true, nullptr},
      {u"Name", u"[55]x#24y#0D#0Az", true, u"x#y\r\nz"},
      {u"Nr", u"[2]", true, u"0"},
      {u"Betrag", u"[3]1.25", true, u"1,25"},
      {u"Tag", u"[4]frei", true, u"frei"},
      {u"Tag", u"[9]binär", false, u"frei"},
      {u"Tag", u"ohne Marke", false, u"frei"},
      {u"Tag", u"[4", false, u"frei"},
      {u"Fehlt", u"[4]x", false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(o->SetDumpField(c.field, c.dump), c.result) << U8(c.dump);
    if (c.text != nullptr) {
      EXPECT_EQ(o->GetText(String(u"!") + c.field, u""), c.text) << U8(c.dump);
    }
  }
  // Aktiv was set from [8]JA, which reads as true; the following [8]0 turns it false.
  EXPECT_TRUE(o->GetBool(u"!Aktiv", false));
  EXPECT_TRUE(o->SetDumpField(u"Aktiv", u"[8]0"));
  EXPECT_FALSE(o->GetBool(u"!Aktiv", true));
  const String id = o->Update();

  std::unique_ptr<TdbeObject> loaded = Load(*db_, id);
  // AsText lists the object id and then only the fields holding a value: Name in its escaped form,
  // Aktiv as 0 from the last write, and no Datum, Zeit or Datei.
  EXPECT_EQ(loaded->AsText(true, true),
            u"ObjectID=" + id + u"\r\nName=x#24y#0D#0Az\r\nNr=0\r\nBetrag=1,25\r\nAktiv=0\r\nTag=frei\r\n");
  const String dump = loaded->GetDumpText(true);
  // The dump text marks Name with [4] and leaves out the empty Datum.
  EXPECT_NE(dump.find(u"Name=[4]x#24y#0D#0Az\r\n"), String::npos);
  EXPECT_EQ(dump.find(u"Datum="), String::npos);

  // Names match without regard to case; fields without a line keep their value.
  ASSERT_TRUE(loaded->Edit());
  // Lines may end in CR, LF or CR LF; the ObjectID line does not change the id, as the last check
  // shows.
  EXPECT_TRUE(loaded->SetDumpText(u"nr=[2]17\rNAME=[4]neu\nObjectID=egal\r\n"));
  EXPECT_EQ(loaded->GetText(u"!Nr", u""), u"17");
  EXPECT_EQ(loaded->GetText(u"!Name", u""), u"neu");
  EXPECT_EQ(loaded->GetText(u"!Tag", u""), u"frei");
  EXPECT_EQ(loaded->GetObjectID(), id);
}

// Sets TZ for the life of the object and on destruction restores the previous value, or removes TZ
// if there was none.
class LocalZone {
 public:
  explicit LocalZone(const char* l_Zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", l_Zone, 1);
    // tzset makes the C library reread TZ; without it local-time conversions could keep using the
    // old zone.
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // had_ tells an unset TZ apart from one that was set, so the destructor restores the exact
  // earlier state.
  bool had_ = false;
  std::string old_;
};

TEST_F(ObjectTest, TimestampsAreKeptInUtc) {
  LocalZone zone("XXX-1");  // one hour east of UTC, no daylight saving
  std::unique_ptr<TdbeObject> o = db_->CreateObject(u"Typen");
  // read writes the text into Tag and parses it back as a timestamp, so each case runs the parser
  // on pending text.
  auto read = [&](const String& l_Text) {
    o->SetText(u"Tag", l_Text);
    return o->GetTimestamp(u"!Tag");
  };
  double day = 0;
  {
    // 2024-03-05 is day 45356.
    const TdbeTimestamp ts = read(u"2024-03-05 10:20:30");
    day = 45356;
    EXPECT_TRUE(ts.HasDate && ts.HasTime && ts.IsValid);
    // The text is taken as UTC, so DateTimeUtc is 10:20:30 on that day and the local DateTime one
    // hour later, 11:20:30.
    EXPECT_NEAR(ts.DateTimeUtc, day + (10 * 3600 + 20 * 60 + 30) / 86400.0, 1e-9);
    EXPECT_NEAR(ts.DateTime, day + (11 * 3600 + 20 * 60 + 30) / 86400.0, 1e-9);
    EXPECT_EQ(ts.Date, 45356);
    // IntTime counts local minutes of the day: 11 × 60 + 20 = 680.
    EXPECT_EQ(ts.IntTime, 680);
    EXPECT_EQ(ts.ToString, u"05.03.2024 11:20:30");
  }
  {
    const TdbeTimestamp ts = read(u"2024-03-05");
    EXPECT_TRUE(ts.HasDate);
    EXPECT_FALSE(ts.HasTime);
    // A date without time gets no zone shift; Time -1 and IntTime 99999999 mark the missing time.
    EXPECT_EQ(ts.DateTime, ts.DateTimeUtc);
    EXPECT_EQ(ts.Time, -1.0);
    EXPECT_EQ(ts.IntTime, 99999999);
  }
  {
    const TdbeTimestamp ts = read(u"0000-00-00");
    EXPECT_FALSE(ts.HasDate || ts.HasTime || ts.IsValid);
    EXPECT_EQ(ts.Date, -1);
  }
  // Seconds are optional: 10:20 gives 620 of the 1440 minutes in a day.
  EXPECT_NEAR(read(u"2024-03-05 10:20").DateTimeUtc, day + (10 * 60 + 20) / 1440.0, 1e-9);
  EXPECT_FALSE(read(u"").IsValid);
  // 23:00 UTC on the 4th is 00:00 local on the 5th, and IntTime comes out as -1 there, not 0.
  EXPECT_EQ(read(u"2024-03-04 23:00").IntTime, -1);  // local midnight
  // Month 13 and hour 25 are rejected, leaving DateTimeUtc at 0.
  EXPECT_EQ(read(u"2024-13-05 25:00").DateTimeUtc, 0);

  // Writing: a local date-time goes out as UTC text and reads back to the second.
  const double local = day + (11 * 3600 + 20 * 60 + 30) / 86400.0;
  // The local 11:20:30 is written one hour back as 10:20:30 UTC.
  ASSERT_TRUE(o->SetTimestamp(u"Tag", local));
  EXPECT_EQ(o->GetText(u"!Tag", u""), u"2024-03-05 10:20:30");
  EXPECT_NEAR(o->GetTimestamp(u"!Tag").DateTime, local, 1.0 / 86400);
  o->SetTimestamp(u"Tag", 0.0);
  EXPECT_EQ(o->GetText(u"!Tag", u"leer"), u"");

  struct Case {
    int32_t date;
    int32_t minutes;
    const char16_t* text;
  };
  // Local minutes are shifted one hour back: 30 minutes on day 45356 is 00:30 local, so 23:30 on
  // the 4th; 600 minutes is 10:00 local, so 09:00; 99999999 writes the date alone, and date -1
  // writes 0000-00-00.
  const Case cases[] = {
      {45356, 30, u"2024-03-04 23:30"}, {45356, 99999999, u"2024-03-05"}, {45356, 600, u"2024-03-05 09:00"},
      {-1, 600, u"0000-00-00 09:00"},   {-1, 99999999, u"0000-00-00"},
  };
  for (const Case& c : cases) {
    o->SetTimestamp(u"Tag", c.date, c.minutes);
    EXPECT_EQ(o->GetText(u"!Tag", u""), c.text) << c.date << " " << c.minutes;
  }
  o->SetTimestamp(u"Tag", int32_t{45356});
  EXPECT_EQ(o->GetText(u"!Tag", u""), u"2024-03-05");
}

TEST_F(ObjectTest, FieldHistoryRecordsNamesPerAge) {
  std::unique_ptr<TdbeObject> o = db_->CreateObject(u"Typen");
  // The native engine gives texts back without their final line break.
  struct Step {
    const char16_t* field;
    const char16_t* age;
    const char16_t* history;
  };
  // Each age keeps one line of upper-cased field names between bars; a name already on the line is
  // not added again whatever its case, a new age adds a line, and ages compare with case, so a
  // stays apart from A.
  const Step steps[] = {
      {u"Name", u"A", u"A=|NAME|"},
      {u"Strasse", u"A", u"A=|NAME|STRASSE|"},
      {u"name", u"A", u"A=|NAME|STRASSE|"},
      {u"Name", u"B", u"A=|NAME|STRASSE|\r\nB=|NAME|"},
      {u"Ort", u"a", u"A=|NAME|STRASSE|\r\nB=|NAME|\r\na=|ORT|"},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(o->AddFieldHistory(s.field, s.age));
    EXPECT_EQ(o->GetText(u"!ObjectHistory", u""), s.history);
  }
  // The stored history is the start when nothing is pending.
  const String id = o->Update();
  std::unique_ptr<TdbeObject> loaded = Load(*db_, id);
  ASSERT_TRUE(loaded->Edit());
  // Nr joins the existing B line of the stored history instead of starting a new line.
  EXPECT_TRUE(loaded->AddFieldHistory(u"Nr", u"B"));
  EXPECT_EQ(loaded->GetText(u"!ObjectHistory", u""), u"A=|NAME|STRASSE|\r\nB=|NAME|NR|\r\na=|ORT|");

  // A Kunde object refuses a history entry, unlike Typen, which has an ObjectHistory field.
  std::unique_ptr<TdbeObject> without = db_->CreateObject(u"Kunde");
  EXPECT_FALSE(without->AddFieldHistory(u"Name", u"A"));
}

}  // namespace
}  // namespace nebix::front
