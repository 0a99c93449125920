// Tests of the native engine's lookups by id: a lookup, a create under a client's id (which first
// asks whether the id exists), an edit and a delete by id read as much of the file in a large
// table as in a small one, and lookups stay right through creates, edits, deletes, undeletes,
// transactions kept and given back, a re-open, a table made again, and changes that a second
// engine object or another process makes to the same file between and around our own writes.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>

#include "foundation/lib_string.h"
#include "native_test_util.h"

namespace nebix::native {
namespace {

using testutil::Def;
using testutil::NativeDbTest;

// Counts the bytes read from one file.
class CountingEnv : public platform::EnvWrapper {
 public:
  explicit CountingEnv(std::string l_Path) : EnvWrapper(platform::Env::Default()), path_(std::move(l_Path)) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, const platform::OpenOptions& o) override {
    auto file = target()->OpenFile(p, o);
    if (!file || p != path_) return file;
    return std::make_unique<Counted>(std::move(file), &read);
  }
  std::atomic<int64_t> read{0};

 private:
  class Counted : public platform::File {
   public:
    Counted(std::unique_ptr<platform::File> f, std::atomic<int64_t>* read) : f_(std::move(f)), read_(read) {}
    bool ReadAt(uint64_t o, void* b, size_t n, size_t* g) override {
      const bool ok = f_->ReadAt(o, b, n, g);
      if (ok) read_->fetch_add(static_cast<int64_t>(*g));
      return ok;
    }
    bool WriteAt(uint64_t o, const void* b, size_t n) override { return f_->WriteAt(o, b, n); }
    bool GetSize(uint64_t* s) override { return f_->GetSize(s); }
    bool Truncate(uint64_t s) override { return f_->Truncate(s); }
    bool Sync() override { return f_->Sync(); }
    void StartSync() override { f_->StartSync(); }
    bool WriteOut() override { return f_->WriteOut(); }
    bool LockRange(uint64_t o, uint64_t l, bool e) override { return f_->LockRange(o, l, e); }
    bool UnlockRange(uint64_t o, uint64_t l) override { return f_->UnlockRange(o, l); }
    int Descriptor() const override { return f_->Descriptor(); }
    bool ReleaseShare() override { return f_->ReleaseShare(); }
    bool RetakeShare() override { return f_->RetakeShare(); }

   private:
    std::unique_ptr<platform::File> f_;
    std::atomic<int64_t>* read_;
  };
  std::string path_;
};

class IdIndexTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    CreateAndOpen();
    ASSERT_TRUE(engine_->AddTableDef(Def(u"Kunde", {u"Name"})));
    ASSERT_TRUE(engine_->AddTableDef(Def(u"Auftrag", {u"Name"})));
  }
  // Creates an object under a client's id the way the protocol does: only when the id is free.
  static bool CreateWithId(TDatabaseEngine& e, const String& l_Type, const String& l_ID,
                           const String& l_Name) {
    if (e.ObjectExists(l_ID + u"@" + l_Type)) return false;
    TdbeObject o;
    if (!o.CreateObject(&e, l_Type)) return false;
    o.SetObjectID(l_ID);
    o.SetText(u"Name", l_Name);
    return o.Update() == l_ID;
  }
  static String NameOf(TDatabaseEngine& e, const String& l_ID) {
    TdbeObject* raw = nullptr;
    if (!e.GetObject(l_ID, raw)) return u"<none>";
    std::unique_ptr<TdbeObject> o(raw);
    return o->GetText(u"Name", u"");
  }
  static bool Rename(TDatabaseEngine& e, const String& l_ID, const String& l_Name) {
    TdbeFieldBuffer buffer;
    buffer.AddText(u"Name", l_Name);
    return e.ObjectUpdate(l_ID, &buffer);
  }
  // Fills the table up to l_Count objects in one transaction, without a lookup.
  void FillTo(const String& l_Type, int l_From, int l_Count) {
    ASSERT_TRUE(engine_->TransBegin());
    for (int i = l_From; i < l_Count; ++i) {
      TdbeObject o;
      ASSERT_TRUE(o.CreateObject(engine_.get(), l_Type));
      o.SetObjectID(u"f" + IntToStrSafe(i));
      o.SetText(u"Name", u"fill");
      ASSERT_FALSE(o.Update().empty());
    }
    ASSERT_TRUE(engine_->TransEnd(true));
  }
};

// What a lookup, a create under a client's id, an edit and a delete by id read of the file must not
// grow with the table: the same work at 200 and at 4,000 objects reads about the same bytes.
TEST_F(IdIndexTest, WorkByIdReadsNoMoreInALargeTable) {
  engine_->CloseDB();
  engine_.reset();
  CountingEnv env(StringToUtf8(db_));
  platform::Env* const previous = platform::Env::SetDefaultForTesting(&env);
  struct Restore {
    platform::Env* env;
    ~Restore() { platform::Env::SetDefaultForTesting(env); }
  } restore{previous};
  // The engine's files come from the counting Env: closed before it goes, however the test ends.
  struct CloseFirst {
    std::unique_ptr<TDatabaseEngine>& engine;
    ~CloseFirst() {
      if (engine) engine->CloseDB();
      engine.reset();
    }
  } close_first{engine_};
  ASSERT_TRUE(OpenDatabase(db_, engine_));
  auto rounds = [&](const String& l_Prefix) {
    const int64_t before = env.read.load();
    for (int i = 0; i < 20; ++i) {
      const String id = l_Prefix + IntToStrSafe(i);
      EXPECT_TRUE(CreateWithId(*engine_, u"Kunde", id, u"neu"));
      EXPECT_FALSE(CreateWithId(*engine_, u"Kunde", id, u"zweimal"));
      EXPECT_TRUE(Rename(*engine_, id, u"anders"));
      EXPECT_EQ(NameOf(*engine_, id + u"@Kunde"), u"anders");
      EXPECT_TRUE(engine_->ObjectDelete(id));
      EXPECT_FALSE(engine_->ObjectExists(id));
    }
    return env.read.load() - before;
  };
  FillTo(u"Kunde", 0, 200);
  rounds(u"warm");
  const int64_t small = rounds(u"s");
  FillTo(u"Kunde", 200, 4000);
  rounds(u"warm2");
  const int64_t large = rounds(u"l");
  EXPECT_LE(large, small + small / 4) << "bytes read at 200 objects: " << small << ", at 4000: " << large;
}

// An edit in place by one engine object is read by another that read the record before: the
// writer's trailer went into room it wrote ahead, so the file's size did not change.
TEST_F(IdIndexTest, ReadsSeeAnEditInPlaceByAnotherEngine) {
  TDatabaseEngine other;
  ASSERT_TRUE(other.OpenDB(db_));
  ASSERT_TRUE(CreateWithId(*engine_, u"Kunde", u"x", u"AAAA"));
  ASSERT_TRUE(CreateWithId(*engine_, u"Kunde", u"y", u"BBBB"));
  EXPECT_EQ(NameOf(other, u"x"), u"AAAA");
  EXPECT_EQ(NameOf(other, u"y"), u"BBBB");
  ASSERT_TRUE(Rename(*engine_, u"x", u"CCCC"));
  EXPECT_EQ(NameOf(other, u"y"), u"BBBB");
  EXPECT_EQ(NameOf(other, u"x"), u"CCCC");
  other.CloseDB();
}

// One step of a run: its name, and what it does (noting what it changed in the expected objects).
struct Step {
  const char* What;
  std::function<void(IdIndexTest&)> Do;
};

// Lookups stay right through every kind of change, whoever makes it: after each step both engine
// objects find exactly the expected objects by id, by id@type and by a client id never used.
TEST_F(IdIndexTest, LookupsStayRightThroughEveryChange) {
  std::map<String, String> live;  // id -> "Type:Name"
  auto other = std::make_unique<TDatabaseEngine>();
  ASSERT_TRUE(other->OpenDB(db_));
  auto create = [&](TDatabaseEngine& e, const String& type, const String& id, const String& name) {
    ASSERT_TRUE(CreateWithId(e, type, id, name)) << StringToUtf8(id);
    live[id] = type + u":" + name;
  };
  auto check = [&](const char* l_Step) {
    for (TDatabaseEngine* e : {engine_.get(), other.get()}) {
      const char* who = e == engine_.get() ? "engine" : "other";
      for (const String id :
           {u"a", u"b", u"c", u"d", u"e", u"t1", u"t2", u"p", u"q", u"r", u"e2", u"never"}) {
        const auto it = live.find(id);
        const String want = it == live.end() ? String() : it->second;
        const String type = want.empty() ? String() : want.substr(0, want.find(u':'));
        const String name = want.empty() ? u"<none>" : want.substr(want.find(u':') + 1);
        EXPECT_EQ(e->ObjectExists(id), !want.empty()) << l_Step << " " << who << " " << StringToUtf8(id);
        EXPECT_EQ(e->GetObjectType(id), type) << l_Step << " " << who << " " << StringToUtf8(id);
        EXPECT_EQ(NameOf(*e, id), name) << l_Step << " " << who << " " << StringToUtf8(id);
        for (const String t : {u"Kunde", u"Auftrag"}) {
          const bool here = !want.empty() && UpperCase(type) == UpperCase(t);
          EXPECT_EQ(e->ObjectExists(id + u"@" + t), here)
              << l_Step << " " << who << " " << StringToUtf8(id) << "@" << StringToUtf8(t);
        }
      }
    }
  };
  // Runs l_Do in a child process with an engine object of its own; true when it succeeded.
  auto inChild = [&](const std::function<bool(TDatabaseEngine&)>& l_Do) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);
      TDatabaseEngine e;
      const bool ok = e.OpenDB(db_) && l_Do(e);
      e.CloseDB();
      _exit(ok ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  const std::vector<Step> steps = {
      {"creates",
       [&](IdIndexTest&) {
         create(*engine_, u"Kunde", u"a", u"A");
         create(*engine_, u"Auftrag", u"b", u"B");
       }},
      {"create by the other", [&](IdIndexTest&) { create(*other, u"Kunde", u"c", u"C"); }},
      // The other's create lands between two of ours: ours must not hide it.
      {"ours, theirs, ours",
       [&](IdIndexTest&) {
         create(*engine_, u"Kunde", u"d", u"D");
         create(*other, u"Auftrag", u"e", u"E");
         ASSERT_TRUE(engine_->ObjectExists(u"e"));
         // The other now appends into room of its own: the file's size stays. A write of ours that
         // looks nothing up first must not make us overlook it.
         ASSERT_TRUE(CreateWithId(*other, u"Kunde", u"e2", u"E2"));
         TdbeObject plain;
         ASSERT_TRUE(plain.CreateObject(engine_.get(), u"Kunde"));
         plain.SetText(u"Name", u"ohne Nachsehen");
         ASSERT_FALSE(plain.Update().empty());
         EXPECT_TRUE(engine_->ObjectExists(u"e2"));
         live[u"e2"] = u"Kunde:E2";
         ASSERT_TRUE(Rename(*engine_, u"a", u"A2"));
         live[u"a"] = u"Kunde:A2";
       }},
      {"edit that moves the record",
       [&](IdIndexTest&) {
         ASSERT_TRUE(Rename(*other, u"d", u"a much longer name than before, so it cannot stay in place"));
         live[u"d"] = u"Kunde:a much longer name than before, so it cannot stay in place";
       }},
      // Each reads the other's edits, written where the records are (the trailers into room).
      {"edits in place",
       [&](IdIndexTest&) {
         ASSERT_TRUE(Rename(*engine_, u"b", u"Y"));
         live[u"b"] = u"Auftrag:Y";
         ASSERT_TRUE(Rename(*other, u"c", u"Z"));
         live[u"c"] = u"Kunde:Z";
       }},
      {"delete by the other",
       [&](IdIndexTest&) {
         ASSERT_TRUE(other->ObjectDelete(u"c"));
         live.erase(u"c");
       }},
      {"delete and undelete",
       [&](IdIndexTest&) {
         ASSERT_TRUE(engine_->ObjectDelete(u"a@Kunde"));
         EXPECT_FALSE(other->ObjectExists(u"a"));
         EXPECT_EQ(other->ObjectsUndelete(u"Kunde"), 2);  // a and c
         live[u"c"] = u"Kunde:Z";
       }},
      {"the same id in both tables",
       [&](IdIndexTest&) {
         ASSERT_TRUE(engine_->ObjectDelete(u"c"));
         live.erase(u"c");
         create(*other, u"Auftrag", u"c", u"C-Auftrag");
       }},
      {"transaction given back",
       [&](IdIndexTest&) {
         ASSERT_TRUE(engine_->TransBegin());
         ASSERT_TRUE(CreateWithId(*engine_, u"Kunde", u"t1", u"T1"));
         ASSERT_TRUE(engine_->ObjectDelete(u"b"));
         EXPECT_TRUE(engine_->ObjectExists(u"t1"));
         EXPECT_FALSE(engine_->ObjectExists(u"b"));
         ASSERT_TRUE(engine_->TransBegin());
         ASSERT_TRUE(CreateWithId(*engine_, u"Kunde", u"t2", u"T2"));
         ASSERT_TRUE(engine_->TransEnd(false));
         EXPECT_FALSE(engine_->ObjectExists(u"t2"));
         EXPECT_TRUE(engine_->ObjectExists(u"t1"));
         ASSERT_TRUE(engine_->TransEnd(false));
       }},
      // The slots given back are taken again, under other ids.
      {"after the undo", [&](IdIndexTest&) { create(*engine_, u"Kunde", u"t2", u"T2 neu"); }},
      {"transaction kept",
       [&](IdIndexTest&) {
         ASSERT_TRUE(engine_->TransBegin());
         create(*engine_, u"Auftrag", u"t1", u"T1");
         ASSERT_TRUE(engine_->ObjectDelete(u"t2"));
         live.erase(u"t2");
         ASSERT_TRUE(engine_->TransEnd(true));
       }},
      {"another process writes",
       [&](IdIndexTest&) {
         ASSERT_TRUE(inChild([](TDatabaseEngine& e) {
           return CreateWithId(e, u"Kunde", u"p", u"P") && e.ObjectDelete(u"e") && Rename(e, u"a", u"A3");
         }));
         live[u"p"] = u"Kunde:P";
         live.erase(u"e");
         live[u"a"] = u"Kunde:A3";
       }},
      {"another process writes, then we do",
       [&](IdIndexTest&) {
         ASSERT_TRUE(inChild([](TDatabaseEngine& e) {
           return e.ObjectDelete(u"p") && CreateWithId(e, u"Kunde", u"e", u"E2");
         }));
         create(*engine_, u"Auftrag", u"t2", u"T2 Auftrag");
         live.erase(u"p");
         live[u"e"] = u"Kunde:E2";
       }},
      // A batch holds the write lock over its writes (and keeps them until its end).
      {"a batch after the other wrote",
       [&](IdIndexTest&) {
         create(*other, u"Kunde", u"q", u"Q");
         TWriteDuty duty(*engine_);
         ASSERT_TRUE(duty.Held());
         EXPECT_FALSE(CreateWithId(*engine_, u"Kunde", u"q", u"Q2"));
         create(*engine_, u"Kunde", u"r", u"R");
         EXPECT_FALSE(CreateWithId(*engine_, u"Kunde", u"r", u"R2"));
         ASSERT_TRUE(Rename(*engine_, u"q", u"Q3"));
         live[u"q"] = u"Kunde:Q3";
         ASSERT_TRUE(duty.Sync());
       }},
      {"re-open",
       [&](IdIndexTest&) {
         engine_->CloseDB();
         ASSERT_TRUE(engine_->OpenDB(db_));
         ASSERT_TRUE(Rename(*engine_, u"e", u"E3"));
         live[u"e"] = u"Kunde:E3";
       }},
      {"table deleted and made again",
       [&](IdIndexTest&) {
         ASSERT_TRUE(other->TableDelete(u"Auftrag"));
         for (auto it = live.begin(); it != live.end();) {
           it = it->second.rfind(u"Auftrag:", 0) == 0 ? live.erase(it) : std::next(it);
         }
         engine_->CloseDB();
         ASSERT_TRUE(engine_->OpenDB(db_));
         ASSERT_TRUE(engine_->AddTableDef(Def(u"Auftrag", {u"Name"})));
         other->CloseDB();
         ASSERT_TRUE(other->OpenDB(db_));
         create(*engine_, u"Auftrag", u"b", u"B neu");
       }},
  };
  check("start");
  for (const Step& step : steps) {
    step.Do(*this);
    check(step.What);
    if (HasFatalFailure()) return;
  }
  other->CloseDB();
}

}  // namespace
}  // namespace nebix::native
