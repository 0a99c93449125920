// Readers of a database file that another engine (another server) writes in a transaction: the
// writer's pieces reach the file while its transaction is open, and its transaction may be given
// back while a reader is between reading a slot and reading its record. A reader lists an object
// whole or not at all, and a lookup by id finds it whole or not at all: never with empty fields.
// The other writer's steps run at a chosen read of the reader, the moment another process could
// take them.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/lib_string.h"
#include "native_test_util.h"
#include "platform/env.h"

namespace nebix::native {
namespace {

using testutil::Def;

// Wraps the handles of the database file opened while Tagging is set (the reader's); at the first
// of their reads for which When holds, Step runs (before the read, or with After just after it).
class ReadHookEnv : public platform::EnvWrapper {
 public:
  explicit ReadHookEnv(std::string l_Path) : EnvWrapper(platform::Env::Default()), path_(std::move(l_Path)) {}

  std::unique_ptr<platform::File> OpenFile(const std::string& p, const platform::OpenOptions& o) override {
    auto file = target()->OpenFile(p, o);
    if (!file || !Tagging || p != path_) return file;
    return std::make_unique<Wrapped>(std::move(file), this);
  }

  bool Tagging = false;
  bool After = false;
  std::function<bool(uint64_t l_Offset, size_t l_Count)> When;
  std::function<void()> Step;

 private:
  class Wrapped : public platform::File {
   public:
    Wrapped(std::unique_ptr<platform::File> f, ReadHookEnv* env) : f_(std::move(f)), env_(env) {}
    bool ReadAt(uint64_t o, void* b, size_t n, size_t* g) override {
      std::function<void()> step;
      if (env_->Step && env_->When && env_->When(o, n)) step = std::exchange(env_->Step, nullptr);
      if (step && !env_->After) step();
      const bool ok = f_->ReadAt(o, b, n, g);
      if (step && env_->After) step();
      return ok;
    }
    bool WriteAt(uint64_t o, const void* b, size_t n) override { return f_->WriteAt(o, b, n); }
    bool GetSize(uint64_t* s) override { return f_->GetSize(s); }
    bool Truncate(uint64_t s) override { return f_->Truncate(s); }
    bool Sync() override { return f_->Sync(); }
    bool LockRange(uint64_t o, uint64_t l, bool e) override { return f_->LockRange(o, l, e); }
    bool UnlockRange(uint64_t o, uint64_t l) override { return f_->UnlockRange(o, l); }

   private:
    std::unique_ptr<platform::File> f_;
    ReadHookEnv* env_;
  };
  std::string path_;
};

class ScopedEnv {
 public:
  explicit ScopedEnv(platform::Env* l_Env) : previous_(platform::Env::SetDefaultForTesting(l_Env)) {}
  ~ScopedEnv() { platform::Env::SetDefaultForTesting(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  platform::Env* previous_;
};

class SharedFileReadersTest : public testutil::NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    env_ = std::make_unique<ReadHookEnv>(StringToUtf8(db_));
    scoped_ = std::make_unique<ScopedEnv>(env_.get());
    CreateAndOpen();  // engine_ is the writer
    ASSERT_TRUE(engine_->AddTableDef(Def(u"T", {u"A"})));
    ASSERT_TRUE(engine_->AddTableDef(Def(u"U", {u"A"})));
    // Objects of T, until the room the writer keeps past its content is more than a read-cache
    // window: the reader's last window over T's records may then reach into it.
    for (int i = 0; i < 200 || RoomAhead() < 2 * layout::kReadCacheSize; ++i) {
      ASSERT_FALSE(AddObject(*engine_, u"T", {{u"A", u"t" + IntToStrSafe(i)}}).empty());
      ++objects_;
    }
    env_->Tagging = true;
    reader_ = std::make_unique<TDatabaseEngine>();
    ASSERT_TRUE(reader_->OpenDB(db_));
    env_->Tagging = false;
  }
  void TearDown() override {
    if (engine_ && engine_->dbTransaction > 0) engine_->TransEnd(false);
    if (reader_) reader_->CloseDB();
    reader_.reset();
    NativeDbTest::TearDown();
    scoped_.reset();
  }

  int64_t RoomAhead() const {
    return static_cast<int64_t>(std::filesystem::file_size(StringToUtf8(db_))) - ContentEnd();
  }
  // The writer's transaction makes small objects of U, then one large enough that its kept writes
  // go to the file in a piece while the transaction stays open.
  void WriteAPieceOfU() {
    if (engine_->dbTransaction == 0) ASSERT_TRUE(engine_->TransBegin());
    for (int i = 0; i < 20; ++i) {
      u_.push_back(AddObject(*engine_, u"U", {{u"A", u"u" + IntToStrSafe(i)}}));
      ASSERT_FALSE(u_.back().empty());
    }
    const int64_t before = static_cast<int64_t>(std::filesystem::file_size(StringToUtf8(db_)));
    ASSERT_FALSE(AddObject(*engine_, u"U", {{u"A", String(1100000, u'x')}}).empty());
    ASSERT_GT(static_cast<int64_t>(std::filesystem::file_size(StringToUtf8(db_))), before);
  }
  // The values of A the reader's list holds, walking it as the server does.
  static std::vector<String> Walk(TdbeObjectList& l_List) {
    std::vector<String> values;
    for (bool more = l_List.MoveFirst(); more; more = l_List.MoveNext())
      values.push_back(l_List.ItemObject->GetText(u"A", String()));
    return values;
  }
  static int Blank(const std::vector<String>& l_Values) {
    int blank = 0;
    for (const String& value : l_Values) blank += value.empty() ? 1 : 0;
    return blank;
  }
  int64_t RootOf(const String& l_Table) { return engine_->TableDefs.GetTableDef(l_Table)->PagesPos; }

  std::unique_ptr<ReadHookEnv> env_;
  std::unique_ptr<ScopedEnv> scoped_;
  std::unique_ptr<TDatabaseEngine> reader_;
  int objects_ = 0;
  std::vector<String> u_;  // the small objects of U the writer made
};

// A sorted list reads T's records, the last of them through a window that reaches past the file's
// content; the writer's piece lands there before the list comes to U.
TEST_F(SharedFileReadersTest, AListNeverShowsAnObjectWhoseRecordItsCacheMissed) {
  const uint64_t root = static_cast<uint64_t>(RootOf(u"U"));
  env_->When = [root](uint64_t l_Offset, size_t) { return l_Offset == root; };
  env_->Step = [this] {
    // The moment this test is for: the reader's window reaches past the writer's content.
    EXPECT_GT(int64_t{reader_->dbCacheStart} + reader_->dbCacheLength, ContentEnd() + 1000);
    WriteAPieceOfU();
  };
  TdbeObjectList list(reader_.get(), u"T/U", u"", u"A", u"");
  list.ScanAll(0);
  ASSERT_FALSE(env_->Step) << "the writer's step did not run";
  const std::vector<String> values = Walk(list);
  EXPECT_EQ(Blank(values), 0);
  EXPECT_GE(values.size(), static_cast<size_t>(objects_));
}

// The list's slots are read while the writer's transaction is open; it is given back before the
// list's records are read.
TEST_F(SharedFileReadersTest, AListLeavesOutWhatATransactionGaveBackMeanwhile) {
  WriteAPieceOfU();
  TdbeObjectList list(reader_.get(), u"T/U", u"", u"", u"");
  list.ScanAll(0);
  ASSERT_TRUE(engine_->TransEnd(false));
  const std::vector<String> values = Walk(list);
  EXPECT_EQ(Blank(values), 0);
  EXPECT_EQ(values.size(), static_cast<size_t>(objects_));
}

// A lookup by id reads the object's slot while the writer's transaction is open; the transaction is
// given back before the record is read.
TEST_F(SharedFileReadersTest, ALookupByIdFindsNothingWhereATransactionWasGivenBack) {
  WriteAPieceOfU();
  env_->When = [](uint64_t, size_t l_Count) { return l_Count == static_cast<size_t>(layout::kSlotItemSize); };
  env_->After = true;
  env_->Step = [this] { ASSERT_TRUE(engine_->TransEnd(false)); };
  TdbeObject* raw = nullptr;
  const bool found = reader_->GetObject(u_[3], raw);
  std::unique_ptr<TdbeObject> object(raw);
  ASSERT_FALSE(env_->Step) << "the writer's step did not run";
  EXPECT_TRUE(!found || object->GetText(u"A", String()) == u"u3");
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace nebix::native
