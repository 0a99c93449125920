// Transactions that keep more than the engine holds in memory, on a database of more than 50,000
// objects that was opened again: their writes reach the file in pieces before they end. A
// rollback (whole, or of an inner level), a write that fails in the middle and a death in the
// middle all leave the file and every lookup by id as before the transaction, in this engine, in
// a second engine on the same file and after a reopen; a commit leaves all of it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/native/lib_nebixdb_journal.h"
#include "foundation/lib_string.h"
#include "native_power_loss_fixture.h"
#include "native_test_util.h"
#include "platform/power_loss_env.h"
#include "platform/settings_store.h"

namespace nebix::native {
namespace {

using testutil::Def;

constexpr int kOld = 52000;        // objects of T before the transaction
constexpr int kEdited = 2000;      // o0 .. o1999 are edited in place
constexpr int kDeleted = 1000;     // o2000 .. o2999 are deleted
constexpr int kRecreated = 100;    // o2000 .. o2099 are then made again in U
constexpr int kCreates = 30000;    // n* in T and u* in U, each
constexpr int kFirstPart = 12000;  // creates of each table before the middle of the transaction

String Num(int l_N) {
  char text[16];
  std::snprintf(text, sizeof text, "%05d", l_N);
  return Utf8ToString(text);
}
String OldId(int i) { return u"o" + IntToStrSafe(i); }
String NewId(const String& l_Table, int i) { return (l_Table == u"T" ? u"n" : u"u") + IntToStrSafe(i); }
String OldText(int i) { return u"a" + Num(i); }
String EditedText(int i) { return u"e" + Num(i); }  // as long as the old one: written in place
String NewText(int i) { return u"neu, ein etwas längerer Wert " + Num(i); }

// Writes an object under a client's id; whether it was written.
bool CreateWithId(TDatabaseEngine& e, const String& l_Type, const String& l_ID, const String& l_Text) {
  TdbeObject o;
  if (!o.CreateObject(&e, l_Type)) return false;
  o.SetObjectID(l_ID);
  o.SetText(u"A", l_Text);
  return o.Update() == l_ID;
}

// What a lookup by id finds: the text of A, or "(none)".
String Find(TDatabaseEngine& e, const String& l_ID) {
  TdbeObject* raw = nullptr;
  if (!e.GetObject(l_ID, raw)) return u"(none)";
  std::unique_ptr<TdbeObject> o(raw);
  return o->GetText(u"A", u"");
}

enum class TState { kBefore, kAfter };

// The database of kOld objects in T and a few in U, made once and copied for each test.
std::filesystem::path& TemplateDir() {
  static std::filesystem::path dir;
  return dir;
}

class LargeTransactionTest : public testutil::PowerLossDbTest {
 public:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nebix_large_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    TemplateDir() = pattern;
    platform::SettingsStore::SetDefaultPath((TemplateDir() / "registry.conf").string());
    const String db = Utf8ToString((TemplateDir() / "kunden.nebix").string());
    ASSERT_EQ(CreateDatabase(db), 0);
    std::unique_ptr<TDatabaseEngine> e;
    ASSERT_TRUE(OpenDatabase(db, e));
    ASSERT_TRUE(e->AddTableDef(Def(u"T", {u"A"})));
    ASSERT_TRUE(e->AddTableDef(Def(u"U", {u"A"})));
    ASSERT_TRUE(e->TransBegin());
    for (int i = 0; i < kOld; ++i) ASSERT_TRUE(CreateWithId(*e, u"T", OldId(i), OldText(i)));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(CreateWithId(*e, u"U", u"v" + IntToStrSafe(i), OldText(i)));
    ASSERT_TRUE(e->TransEnd(true));
    e->CloseDB();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(TemplateDir(), ec);
  }

 protected:
  void SetUp() override {
    PowerLossDbTest::SetUp();
    std::filesystem::copy_file(TemplateDir() / "kunden.nebix", StringToUtf8(db_));
    env_ = std::make_unique<testing::PowerLossEnv>(Data());
    scoped_ = std::make_unique<testing::ScopedPowerLossEnv>(env_.get());
    ASSERT_TRUE(OpenDatabase(db_, engine_));
  }
  void TearDown() override {
    if (other_) other_->CloseDB();
    other_.reset();
    PowerLossDbTest::TearDown();
  }

  // A second engine object on the same file, which has looked up ids before the transaction.
  void OpenOther() {
    other_ = std::make_unique<TDatabaseEngine>();
    ASSERT_TRUE(other_->OpenDB(db_));
    EXPECT_EQ(Find(*other_, OldId(5)), OldText(5));
    EXPECT_EQ(Find(*other_, OldId(2500)), OldText(2500));
  }
  // Both engines closed, the template's database copied over, both open on it again.
  void StartFromTemplate() {
    other_->CloseDB();
    engine_->CloseDB();
    std::filesystem::copy_file(TemplateDir() / "kunden.nebix", StringToUtf8(db_),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(engine_->OpenDB(db_));
    ASSERT_TRUE(other_->OpenDB(db_));
  }

  // The writer alone on a fresh copy of the template's database, durable as it is under a new
  // PowerLossEnv.
  void StartDurableFromTemplate() {
    engine_.reset();
    scoped_.reset();
    std::filesystem::copy_file(TemplateDir() / "kunden.nebix", StringToUtf8(db_),
                               std::filesystem::copy_options::overwrite_existing);
    env_ = std::make_unique<testing::PowerLossEnv>(Data());
    scoped_ = std::make_unique<testing::ScopedPowerLossEnv>(env_.get());
    ASSERT_TRUE(OpenDatabase(db_, engine_));
  }

  // The edits in place and deletes of old objects.
  bool EditAndDelete(TDatabaseEngine& e) {
    bool ok = true;
    for (int i = 0; i < kEdited; ++i) {
      TdbeFieldBuffer edit;
      edit.AddText(u"A", EditedText(i));
      ok = e.ObjectUpdate(OldId(i), &edit) && ok;
    }
    for (int i = kEdited; i < kEdited + kDeleted; ++i) ok = e.ObjectDelete(OldId(i)) && ok;
    // Their ids are free again, in another table.
    for (int i = kEdited; i < kEdited + kRecreated; ++i)
      ok = CreateWithId(e, u"U", OldId(i), EditedText(i)) && ok;
    return ok;
  }
  // Creates n<from> .. n<to - 1> in T and u<from> .. in U, one of each in turn; false when any failed.
  static bool Creates(TDatabaseEngine& e, int l_From, int l_To) {
    bool ok = true;
    for (int i = l_From; i < l_To; ++i) {
      ok = CreateWithId(e, u"T", NewId(u"T", i), NewText(i)) && ok;
      ok = CreateWithId(e, u"U", NewId(u"U", i), NewText(i)) && ok;
    }
    return ok;
  }

  // Every lookup by id (and the counts) answers the database before or after the transaction (of
  // l_Creates creates in each table).
  void Check(TDatabaseEngine& e, TState l_State, const std::string& l_At, int l_Creates = kCreates) {
    const bool after = l_State == TState::kAfter;
    int wrong = 0;
    auto expect = [&](const String& l_ID, const String& l_Want) {
      const String got = Find(e, l_ID);
      const bool exists = e.ObjectExists(l_ID);
      if ((got == l_Want && exists == (l_Want != u"(none)")) || ++wrong > 5) return;
      ADD_FAILURE() << l_At << ": " << StringToUtf8(l_ID) << " is \"" << StringToUtf8(got)
                    << "\" (exists: " << exists << "), not \"" << StringToUtf8(l_Want) << "\"";
    };
    for (int i = 0; i < kOld; i += i < kEdited + kDeleted + 10 ? 1 : 7) {
      String want = OldText(i);
      if (after && i < kEdited) want = EditedText(i);
      if (after && i >= kEdited && i < kEdited + kDeleted) want = u"(none)";
      if (after && i >= kEdited && i < kEdited + kRecreated) want = EditedText(i);
      expect(OldId(i), want);
    }
    for (int i = kEdited; i < kEdited + kRecreated; i += 9) {
      EXPECT_EQ(e.ObjectExists(OldId(i) + u"@T"), !after) << l_At << " " << i;
      EXPECT_EQ(e.ObjectExists(OldId(i) + u"@U"), after) << l_At << " " << i;
    }
    expect(OldId(kOld - 1), OldText(kOld - 1));
    for (const String table : {u"T", u"U"}) {
      for (int i = 0; i < kCreates; i += 5)
        expect(NewId(table, i), after && i < l_Creates ? NewText(i) : u"(none)");
      expect(NewId(table, l_Creates - 1), after ? NewText(l_Creates - 1) : u"(none)");
    }
    expect(u"v3", OldText(3));
    EXPECT_EQ(e.ObjectCount(u"T", u""), after ? kOld - kDeleted + l_Creates : kOld) << l_At;
    EXPECT_EQ(e.ObjectCount(u"U", u""), after ? 10 + kRecreated + l_Creates : 10) << l_At;
    EXPECT_EQ(wrong, 0) << l_At;
  }
  // Every object the transaction touches reads as before it or as it made it, nothing between.
  void ExpectWhole(TDatabaseEngine& e, const std::string& l_At) {
    int wrong = 0;
    auto either = [&](const String& l_ID, const std::vector<String>& l_Whole) {
      const String got = Find(e, l_ID);
      if (std::find(l_Whole.begin(), l_Whole.end(), got) != l_Whole.end() || ++wrong > 5) return;
      ADD_FAILURE() << l_At << ": " << StringToUtf8(l_ID) << " is \"" << StringToUtf8(got) << "\"";
    };
    for (int i = 0; i < kEdited; ++i) either(OldId(i), {OldText(i), EditedText(i)});
    // Deleted, and some made again in the other table.
    for (int i = kEdited; i < kEdited + kDeleted; ++i)
      either(OldId(i), {OldText(i), u"(none)", EditedText(i)});
    for (const String table : {u"T", u"U"}) {
      for (int i = 0; i < kCreates; i += 3) either(NewId(table, i), {u"(none)", NewText(i)});
    }
    EXPECT_EQ(wrong, 0) << l_At;
  }
  // Both engines, a third opened now, and this one after a reopen answer l_State.
  void CheckEverywhere(TState l_State, const std::string& l_At) {
    Check(*engine_, l_State, l_At + ", the writer");
    if (other_) Check(*other_, l_State, l_At + ", the second engine");
    TDatabaseEngine third;
    ASSERT_TRUE(third.OpenDB(db_));
    Check(third, l_State, l_At + ", an engine opened after it");
    third.CloseDB();
    engine_->CloseDB();
    ASSERT_TRUE(engine_->OpenDB(db_));
    Check(*engine_, l_State, l_At + ", the writer reopened");
  }
  // Whether part of the transaction has reached the file already.
  bool PiecesWritten(int64_t l_Before) { return FileLength() > l_Before; }
  bool JournalLeft() const { return std::filesystem::exists(StringToUtf8(detail::JournalFileName(db_))); }

  std::unique_ptr<testing::PowerLossEnv> env_;
  std::unique_ptr<testing::ScopedPowerLossEnv> scoped_;
  std::unique_ptr<TDatabaseEngine> other_;
};

// One large transaction of edits in place, deletes and 60,000 creates: given back, the file is
// byte for byte as before and every lookup answers as before; kept, all of it is there, also after
// a power loss.
TEST_F(LargeTransactionTest, ALargeTransactionIsGivenBackOrKeptWhole) {
  OpenOther();
  for (const bool commit : {false, true}) {
    const std::string at = commit ? "commit" : "rollback";
    const std::vector<uint8_t> before = Bytes();
    const int64_t length = FileLength();
    ASSERT_TRUE(engine_->TransBegin());
    ASSERT_TRUE(EditAndDelete(*engine_));
    ASSERT_TRUE(Creates(*engine_, 0, kFirstPart));
    EXPECT_TRUE(PiecesWritten(length)) << at;
    // The other engine reads the objects the transaction does not touch meanwhile, and finds each
    // object it touches whole, as it was or as the transaction has it so far.
    EXPECT_EQ(Find(*other_, OldId(40000)), OldText(40000)) << at;
    EXPECT_EQ(Find(*other_, u"v3"), OldText(3)) << at;
    ExpectWhole(*other_, at + ", the second engine inside");
    ASSERT_TRUE(Creates(*engine_, kFirstPart, kCreates));
    Check(*engine_, TState::kAfter, at + ", inside");
    EXPECT_EQ(Find(*other_, OldId(40001)), OldText(40001)) << at;
    ExpectWhole(*other_, at + ", the second engine at the end");
    ASSERT_TRUE(engine_->TransEnd(commit));
    EXPECT_FALSE(JournalLeft()) << at;
    if (!commit) {
      EXPECT_EQ(Bytes(), before) << at;
    }
    CheckEverywhere(commit ? TState::kAfter : TState::kBefore, at);
  }
  other_->CloseDB();
  other_.reset();
  LosePower(*env_);
  Check(*engine_, TState::kAfter, "after a power loss");
}

// Levels inside a large transaction, begun after pieces of it reached the file and writing pieces
// of their own: an inner level given back leaves the outer one's writes, one kept goes with the
// outer level, and an outer level given back takes all.
TEST_F(LargeTransactionTest, InnerLevelsOfALargeTransaction) {
  struct Case {
    const char* name;
    bool innerKept;
    bool outerKept;
  } cases[] = {{"inner given back, outer kept", false, true},
               {"inner kept, outer given back", true, false},
               {"both kept", true, true}};
  OpenOther();
  for (const Case& c : cases) {
    const std::string at = c.name;
    // Each case starts from the template's database.
    ASSERT_NO_FATAL_FAILURE(StartFromTemplate());
    const std::vector<uint8_t> before = Bytes();
    const int64_t length = FileLength();

    ASSERT_TRUE(engine_->TransBegin());
    ASSERT_TRUE(Creates(*engine_, 0, kFirstPart));
    ASSERT_TRUE(PiecesWritten(length)) << at;
    const int64_t outerLength = FileLength();
    ASSERT_TRUE(engine_->TransBegin());
    // The inner level edits and deletes old objects and objects of the outer level, and creates
    // the rest, far more than is kept in memory.
    ASSERT_TRUE(EditAndDelete(*engine_));
    TdbeFieldBuffer edit;
    edit.AddText(u"A", u"innen");
    ASSERT_TRUE(engine_->ObjectUpdate(NewId(u"T", 7), &edit)) << at;
    ASSERT_TRUE(engine_->ObjectDelete(NewId(u"U", 8))) << at;
    ASSERT_TRUE(Creates(*engine_, kFirstPart, kCreates));
    EXPECT_GT(FileLength(), outerLength) << at;
    ASSERT_TRUE(engine_->TransEnd(c.innerKept)) << at;
    if (!c.innerKept) {
      EXPECT_EQ(Find(*engine_, NewId(u"T", 7)), NewText(7)) << at;
      EXPECT_EQ(Find(*engine_, NewId(u"U", 8)), NewText(8)) << at;
      EXPECT_EQ(Find(*engine_, OldId(0)), OldText(0)) << at;
      EXPECT_EQ(Find(*engine_, OldId(kEdited)), OldText(kEdited)) << at;
      EXPECT_EQ(Find(*engine_, NewId(u"T", kFirstPart)), u"(none)") << at;
      // The outer level goes on to write what the inner one gave back, once more.
      ASSERT_TRUE(EditAndDelete(*engine_));
      ASSERT_TRUE(Creates(*engine_, kFirstPart, kCreates));
    } else {
      // Given back below: the inner level's own edits of the outer's objects are undone by hand.
      TdbeFieldBuffer back;
      back.AddText(u"A", NewText(7));
      ASSERT_TRUE(engine_->ObjectUpdate(NewId(u"T", 7), &back)) << at;
      ASSERT_EQ(engine_->ObjectsUndelete(u"U"), 1) << at;
    }
    ASSERT_TRUE(engine_->TransEnd(c.outerKept)) << at;
    EXPECT_FALSE(JournalLeft()) << at;
    if (!c.outerKept) {
      EXPECT_EQ(Bytes(), before) << at;
    }
    CheckEverywhere(c.outerKept ? TState::kAfter : TState::kBefore, at);
    if (HasFatalFailure()) return;
  }
}

// A write that fails in the middle of a large transaction (once, or a disk that is full from
// then on): the transaction takes no more writes, its end answers failure, the file is as before,
// no journal stays, and the database takes writes again at once. So it is when the write fails
// while an inner level is open whose edits of old objects reached the file: the inner level is
// given back, then the outer one. A failure that the engine gets past (the room written ahead of
// appends) leaves a transaction that commits whole.
TEST_F(LargeTransactionTest, AWriteThatFailsInTheMiddleOfALargeTransaction) {
  using Arm = std::function<void(testing::PowerLossEnv&)>;
  const Arm next = [](testing::PowerLossEnv& env) { env.FailWrite(0); };
  const Arm second = [](testing::PowerLossEnv& env) { env.FailWrite(1); };
  const Arm third = [](testing::PowerLossEnv& env) { env.FailWrite(2); };
  const Arm full = [](testing::PowerLossEnv& env) { env.FailWritesFrom(0); };
  struct Case {
    const char* name;
    Arm arm;
    bool fullUntilEnd;  // the disk works again only after the transaction's end
    // The edits, deletes and part of the creates are made in an inner level, which is open when
    // the write fails and then given back, before the outer level ends.
    bool inner;
  } cases[] = {
      {"the next write fails", next, false, false},
      {"the second write fails", second, false, false},
      {"the third write fails", third, false, false},
      {"the disk is full", full, false, false},
      {"the disk is full until after the end", full, true, false},
      {"the next write fails in an inner level", next, false, true},
      {"the second write fails in an inner level", second, false, true},
      {"the disk is full in an inner level", full, false, true},
  };
  OpenOther();
  int failed = 0;
  for (const Case& c : cases) {
    const std::string at = c.name;
    ASSERT_NO_FATAL_FAILURE(StartFromTemplate());
    const std::vector<uint8_t> before = Bytes();
    const int64_t length = FileLength();

    ASSERT_TRUE(engine_->TransBegin());
    int from = kFirstPart;
    if (!c.inner) {
      ASSERT_TRUE(EditAndDelete(*engine_)) << at;
    }
    ASSERT_TRUE(Creates(*engine_, 0, kFirstPart)) << at;
    ASSERT_TRUE(PiecesWritten(length)) << at;
    if (c.inner) {
      // The inner level's edits of old objects reach the file before the failure.
      ASSERT_TRUE(engine_->TransBegin());
      ASSERT_TRUE(EditAndDelete(*engine_)) << at;
      from = kFirstPart + 6000;
      const int64_t outerLength = FileLength();
      ASSERT_TRUE(Creates(*engine_, kFirstPart, from)) << at;
      ASSERT_GT(FileLength(), outerLength) << at;
    }
    c.arm(*env_);
    // The rest of the creates, one by one: after the first that fails, none is taken.
    bool failedOnce = false;
    for (int i = from; i < kCreates; ++i) {
      const bool made = CreateWithId(*engine_, u"T", NewId(u"T", i), NewText(i)) &&
                        CreateWithId(*engine_, u"U", NewId(u"U", i), NewText(i));
      if (failedOnce) {
        EXPECT_FALSE(made) << at << ": create " << i << " taken after a failed one";
        if (made) break;
      }
      failedOnce = failedOnce || !made;
    }
    const bool ok = !failedOnce;
    if (!c.fullUntilEnd) env_->DiskWorks();
    // As the server ends it: a level in which a write failed is given back.
    if (c.inner) {
      EXPECT_EQ(engine_->TransEnd(ok), ok) << at;
    }
    EXPECT_EQ(engine_->TransEnd(true), ok) << at;
    env_->DiskWorks();
    if (ok) {
      EXPECT_FALSE(JournalLeft()) << at;
      CheckEverywhere(TState::kAfter, at);
      continue;
    }
    ++failed;
    if (c.fullUntilEnd) {
      // The journal left behind goes back at the next write.
      const String later = u"später";
      EXPECT_TRUE(CreateWithId(*engine_, u"U", u"w1", later)) << at;
      EXPECT_FALSE(JournalLeft()) << at;
      EXPECT_EQ(Find(*engine_, u"w1"), later) << at;
      EXPECT_EQ(Find(*other_, u"w1"), later) << at;
      ASSERT_TRUE(engine_->ObjectDelete(u"w1")) << at;
      CheckEverywhere(TState::kBefore, at);
      continue;
    }
    EXPECT_FALSE(JournalLeft()) << at;
    EXPECT_EQ(Bytes(), before) << at;
    Check(*engine_, TState::kBefore, at + ", the writer");
    Check(*other_, TState::kBefore, at + ", the second engine");
    // Writes are taken again at once.
    EXPECT_TRUE(CreateWithId(*engine_, u"U", u"w1", u"danach")) << at;
    EXPECT_EQ(Find(*other_, u"w1"), u"danach") << at;
    ASSERT_TRUE(engine_->ObjectDelete(u"w1")) << at;
    CheckEverywhere(TState::kBefore, at);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(failed, 4);
}

// The writer dies in the middle of a large transaction, after pieces of it reached the file; the
// power may fail too. Opened again, the database is as before the transaction, byte for byte, and
// so it is for an engine that was open on the file all along.
TEST_F(LargeTransactionTest, DeathInTheMiddleOfALargeTransaction) {
  for (const bool powerLoss : {false, true}) {
    const std::string at = powerLoss ? "death and power loss" : "death";
    // The power loss finds no handle open but the writer's.
    if (other_) other_->CloseDB();
    other_.reset();
    if (!powerLoss) OpenOther();
    const std::vector<uint8_t> before = Bytes();
    const int64_t length = FileLength();
    ASSERT_TRUE(engine_->TransBegin());
    ASSERT_TRUE(EditAndDelete(*engine_));
    ASSERT_TRUE(Creates(*engine_, 0, kFirstPart));
    ASSERT_TRUE(PiecesWritten(length)) << at;
    engine_.reset();  // nothing is closed
    // An engine that was open all along reads the database as it was, not what the dead writer left.
    if (other_) Check(*other_, TState::kBefore, at + ", the second engine before the reopen");
    if (powerLoss) env_->PowerLoss();
    ASSERT_TRUE(OpenDatabase(db_, engine_)) << at;
    EXPECT_FALSE(JournalLeft()) << at;
    EXPECT_EQ(Bytes(), before) << at;
    CheckEverywhere(TState::kBefore, at);
    if (HasFatalFailure()) return;
  }
}

// The power fails at any moment of the commit of a transaction whose first pieces reached the
// file before: opened again, the database holds all of the transaction or none of it, never a
// part, and all of it once the commit was answered as done.
TEST_F(LargeTransactionTest, APowerLossAtAnyMomentOfALargeCommit) {
  constexpr int kSome = 4000;  // creates of each table: more than is kept in memory
  for (int64_t cut = 0;; ++cut) {
    const std::string at = "cut after change " + std::to_string(cut);
    ASSERT_NO_FATAL_FAILURE(StartDurableFromTemplate()) << at;
    const int64_t length = FileLength();
    ASSERT_TRUE(engine_->TransBegin());
    ASSERT_TRUE(EditAndDelete(*engine_)) << at;
    ASSERT_TRUE(Creates(*engine_, 0, kSome)) << at;
    ASSERT_TRUE(PiecesWritten(length)) << at;
    env_->StopAfter(cut);
    const bool committed = engine_->TransEnd(true);
    const bool stopped = env_->Stopped();
    LosePower(*env_);
    const TState state = engine_->ObjectCount(u"T", u"") == kOld ? TState::kBefore : TState::kAfter;
    if (committed) {
      EXPECT_EQ(state, TState::kAfter) << at;
    }
    Check(*engine_, state, at, kSome);
    EXPECT_EQ(Broken(*engine_), std::vector<String>()) << at;
    if (HasFailure() || !stopped) {
      EXPECT_TRUE(committed) << at;
      break;
    }
    ASSERT_LT(cut, 100);
  }
}

// Each sync of a large transaction failing in turn (the database's, the rollback journal's and
// its folder's, then those of the commit). A transaction that met a failed sync before its end
// takes no write after it, its end answers failure and none of it is there, also after a power
// loss; one whose commit met it holds all of it or none after a power loss, all once answered as
// done. Either way the database takes writes again at once, and they outlive the power loss.
TEST_F(LargeTransactionTest, ATransactionWhoseJournalSyncFailsLeavesNothing) {
  constexpr int kSome = 4000;  // creates of each table: more than is kept in memory
  for (int64_t n = 0;; ++n) {
    const std::string at = "sync " + std::to_string(n) + " fails";
    ASSERT_NO_FATAL_FAILURE(StartDurableFromTemplate()) << at;
    ASSERT_TRUE(engine_->TransBegin());
    env_->FailSync(n);
    bool written = EditAndDelete(*engine_);
    written = Creates(*engine_, 0, kSome) && written;
    const bool failedInside = env_->FailedSyncs() > 0;
    EXPECT_EQ(written, !failedInside) << at;
    const bool committed = engine_->TransEnd(true);
    const bool failed = env_->FailedSyncs() > 0;
    env_->DiskWorks();
    if (!failed) {
      EXPECT_TRUE(committed) << at;
    }
    if (failedInside) {
      EXPECT_FALSE(committed) << at;
    }
    EXPECT_TRUE(engine_->AddTableDef(Def(u"W", {u"A"}))) << at;
    EXPECT_TRUE(CreateWithId(*engine_, u"W", u"w1", u"danach")) << at;
    if (failedInside) {
      Check(*engine_, TState::kBefore, at + ", before the power loss", kSome);
    }
    LosePower(*env_);
    TState state = engine_->ObjectCount(u"T", u"") == kOld ? TState::kBefore : TState::kAfter;
    if (failedInside) {
      EXPECT_EQ(state, TState::kBefore) << at;
    }
    if (committed) {
      EXPECT_EQ(state, TState::kAfter) << at;
    }
    Check(*engine_, state, at, kSome);
    EXPECT_EQ(Broken(*engine_), std::vector<String>()) << at;
    EXPECT_EQ(Find(*engine_, u"w1"), u"danach") << at;
    if (HasFailure() || !failed) break;
    ASSERT_LT(n, 200);
  }
}

// A field added to every object of the large table is one large transaction of its own: done, every
// object keeps its value and has the new field, also after a reopen; cut by a failing write
// anywhere, the file, the definition and every lookup are as before, and writes go on at once.
TEST_F(LargeTransactionTest, AFieldAddedToEveryObjectOfALargeTable) {
  using Arm = std::function<void(testing::PowerLossEnv&)>;
  const Arm write10 = [](testing::PowerLossEnv& env) { env.FailWrite(10); };
  const Arm write40 = [](testing::PowerLossEnv& env) { env.FailWrite(40); };
  const Arm write70 = [](testing::PowerLossEnv& env) { env.FailWrite(70); };
  const Arm full60 = [](testing::PowerLossEnv& env) { env.FailWritesFrom(60); };
  const Arm none = [](testing::PowerLossEnv&) {};
  struct Case {
    const char* name;
    Arm arm;
    // Inside a transaction that created objects before (pieces of it in the file): the field's
    // change is an inner level, and the transaction ends as its owner would end it.
    bool inTransaction;
  } cases[] = {
      {"write 10 fails", write10, false},
      {"write 40 fails", write40, false},
      {"write 70 fails", write70, false},
      {"the disk is full from write 60", full60, false},
      {"nothing fails", none, false},
      {"write 10 fails inside a transaction", write10, true},
      {"write 40 fails inside a transaction", write40, true},
      {"write 70 fails inside a transaction", write70, true},
      {"nothing fails inside a transaction", none, true},
  };
  constexpr int kSome = 6000;
  OpenOther();
  int failed = 0;
  for (const Case& c : cases) {
    const std::string at = c.name;
    ASSERT_NO_FATAL_FAILURE(StartFromTemplate());
    EXPECT_EQ(Find(*engine_, OldId(17)), OldText(17)) << at;
    const std::vector<uint8_t> before = Bytes();
    const int64_t length = FileLength();
    if (c.inTransaction) {
      ASSERT_TRUE(engine_->TransBegin());
      ASSERT_TRUE(Creates(*engine_, 0, kSome)) << at;
      ASSERT_TRUE(PiecesWritten(length)) << at;
    }
    c.arm(*env_);
    const bool added = engine_->FieldAppend(u"T", u"B");
    env_->DiskWorks();
    if (c.inTransaction) {
      EXPECT_TRUE(engine_->TransEnd(added)) << at;
    }
    if (!added) {
      ++failed;
      // A disk still full when the change was given back leaves the journal to the next write.
      if (!JournalLeft()) {
        EXPECT_EQ(Bytes(), before) << at;
      }
      EXPECT_EQ(engine_->GetTableDef(u"T")->Count(), 1) << at;
      EXPECT_TRUE(CreateWithId(*engine_, u"U", u"w1", u"danach")) << at;
      EXPECT_FALSE(JournalLeft()) << at;
      EXPECT_EQ(Find(*other_, u"w1"), u"danach") << at;
      ASSERT_TRUE(engine_->ObjectDelete(u"w1")) << at;
      EXPECT_EQ(engine_->GetTableDef(u"T")->Count(), 1) << at;
      Check(*engine_, TState::kBefore, at + ", the writer");
      Check(*other_, TState::kBefore, at + ", the second engine");
      continue;
    }
    EXPECT_FALSE(JournalLeft()) << at;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(engine_->GetTableDef(u"T")->Count(), 2) << at;
      int wrong = 0;
      for (int i = 0; i < kOld && wrong < 5; i += 3) {
        TdbeObject* raw = nullptr;
        if (!engine_->GetObject(OldId(i), raw)) {
          ADD_FAILURE() << at << ": " << i << " is gone";
          ++wrong;
          continue;
        }
        std::unique_ptr<TdbeObject> o(raw);
        if (o->GetText(u"A", u"") != OldText(i) || o->GetText(u"B", u"") != u"") {
          ADD_FAILURE() << at << ": " << i << " reads " << StringToUtf8(o->GetText(u"A", u""));
          ++wrong;
        }
      }
      EXPECT_EQ(engine_->ObjectCount(u"T", u""), kOld + (c.inTransaction ? kSome : 0)) << at;
      engine_->CloseDB();
      ASSERT_TRUE(engine_->OpenDB(db_));
    }
  }
  EXPECT_GE(failed, 6);
}

// A large transaction made of turns of grouped writes, as the server runs its requests: the turns
// answer their writes as done without syncing while pieces of the transaction reach the file; a
// rollback gives all of them back, a commit keeps all of them.
TEST_F(LargeTransactionTest, TurnsOfGroupedWritesInsideALargeTransaction) {
  constexpr int kTurn = 1000;
  OpenOther();
  for (const bool commit : {false, true}) {
    const std::string at = commit ? "commit" : "rollback";
    const std::vector<uint8_t> before = Bytes();
    const int64_t length = FileLength();
    ASSERT_TRUE(engine_->TransBegin());
    for (int turn = 0; turn * kTurn < kFirstPart; ++turn) {
      TWriteDuty duty(*engine_);
      ASSERT_TRUE(duty.Held());
      if (turn == 0) {
        ASSERT_TRUE(EditAndDelete(*engine_)) << at;
      }
      ASSERT_TRUE(Creates(*engine_, turn * kTurn, (turn + 1) * kTurn)) << at;
      EXPECT_TRUE(duty.Sync()) << at << " turn " << turn;
    }
    // The pieces in the file wait for the commit's sync.
    EXPECT_TRUE(PiecesWritten(length)) << at;
    EXPECT_FALSE(env_->Unsynced().empty()) << at;
    ExpectWhole(*other_, at + ", the second engine inside");
    ASSERT_TRUE(engine_->TransEnd(commit)) << at;
    EXPECT_FALSE(JournalLeft()) << at;
    if (!commit) {
      EXPECT_EQ(Bytes(), before) << at;
    }
    const TState state = commit ? TState::kAfter : TState::kBefore;
    Check(*engine_, state, at + ", the writer", kFirstPart);
    Check(*other_, state, at + ", the second engine", kFirstPart);
  }
  other_->CloseDB();
  other_.reset();
  LosePower(*env_);
  Check(*engine_, TState::kAfter, "after a power loss", kFirstPart);
}

}  // namespace
}  // namespace nebix::native
