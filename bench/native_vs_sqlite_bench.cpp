// The same workload on a native database, on raw SQLite and on an SQLite database through the
// engine front (the ".nebixdbx" kind), timed side by side in one run, each benchmark reporting the
// three times, the ratio native/SQLite and the ratio raw SQLite/engine (1 = the engine is as fast
// as raw SQLite): inserting 50,000 objects of six fields (in one transaction, and one by one),
// looking 10,000 of them up by "id@Type" and by bare id, a filtered scan (LIKE and =) and a sorted
// scan over all 50,000, and the file size per object. Raw SQLite keeps one table per type with
// OBJECTID TEXT PRIMARY KEY, runs in WAL mode with synchronous=NORMAL (the native engine does not
// sync either) and uses prepared statements.
// Depends on the native engine, the platform's settings store and the SQLite C API, which is
// loaded from the system's shared library at run time so that the benchmark needs no link flag of
// its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engines/native/lib_nebixdb.h"
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "platform/settings_store.h"

namespace nebix::native {
namespace {

// Each insert benchmark writes kObjects objects per side. The lookups use kLookups distinct ids
// drawn from them.
constexpr int kObjects = 50000;
constexpr int kLookups = 10000;
// Picked by i % 8, so each city holds 6,250 of the 50,000 objects. The equality filters below ask
// for one of them spelled in lower case.
const char16_t* const kCities[] = {u"Berlin", u"Bonn", u"Köln", u"Essen", u"Kiel", u"Ulm", u"Jena", u"Trier"};

using Clock = std::chrono::steady_clock;
// Elapsed milliseconds as a double, measured on a steady clock so that a change of the system time
// cannot skew a measurement.
double Millis(Clock::time_point l_Start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - l_Start).count();
}

// One object's values, the same for both engines.
struct Values {
  String Name;
  int32_t Nr;
  double Price;
  String City;
  double Date;
  bool Flag;
};
// The values depend only on i, so every side stores the same content for object i. 7919 shares no
// factor with 50,000, so Nr takes each value from 0 to 49,999 exactly once, in scrambled order.
// For example, i = 7 gives 55,433 % 50,000 = 5,433. The sorted scans therefore sort a permutation,
// not a column that is already ordered.
Values ValuesOf(int i) {
  return {u"Name" + IntToStrSafe(i),
          static_cast<int32_t>((int64_t{i} * 7919) % kObjects),
          i * 0.5,
          kCities[i % 8],
          43000.0 + i % 365,
          i % 2 == 0};
}

// Returns an empty path if mkdtemp fails. Otherwise it points the settings store at a registry
// file inside the new folder, before any database is created there.
std::filesystem::path MakeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nebix_vs_sqlite_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  platform::SettingsStore::SetDefaultPath((std::filesystem::path(pattern) / "registry.conf").string());
  return pattern;
}

// ---------------------------------------------------------------------------------------------
// Native side

class NativeSide {
 public:
  // All six fields are declared as blobs here, while the raw SQLite table and the engine front use
  // typed columns.
  explicit NativeSide(const std::filesystem::path& l_Folder, const char* l_Name)
      : file_(Utf8ToString((l_Folder / l_Name).string())) {
    CreateDatabase(file_);
    OpenDatabase(file_, engine_);
    TdbeTableDef def;
    def.TypeName = u"Item";
    for (const char16_t* f : {u"Name", u"Nr", u"Price", u"City", u"Date", u"Flag"})
      def.AddField(f, 0, kVarTypeBlob, 0, 0);
    engine_->AddTableDef(def);
  }
  ~NativeSide() { engine_->CloseDB(); }

  String Insert(int i) {
    const Values v = ValuesOf(i);
    TdbeObject o;
    o.CreateObject(engine_.get(), u"Item");
    o.SetText(u"Name", v.Name);
    o.SetInt(u"Nr", v.Nr);
    o.SetFloat(u"Price", v.Price);
    o.SetText(u"City", v.City);
    o.SetDate(u"Date", v.Date);
    o.SetBool(u"Flag", v.Flag);
    // Returns the id the engine assigned. Fill collects these ids so that the other sides can
    // store the same ones.
    return o.Update();
  }
  // Inserts every object, in one transaction or one by one; the ids in insert order.
  std::vector<String> Fill(bool l_OneTransaction) {
    std::vector<String> ids;
    ids.reserve(kObjects);
    // With one transaction, all 50,000 inserts commit together. Otherwise each Update stands on
    // its own.
    if (l_OneTransaction) engine_->TransBegin();
    for (int i = 0; i < kObjects; ++i) ids.push_back(Insert(i));
    if (l_OneTransaction) engine_->TransEnd(true);
    return ids;
  }
  int64_t Lookup(const std::vector<String>& l_IDs, const String& l_Suffix) {
    int64_t found = 0;
    for (const String& id : l_IDs) {
      TdbeObject* o = nullptr;
      // A hit counts only if its Name is non-empty. The object from GetObject belongs to the
      // caller and is deleted on every pass, found or not.
      if (engine_->GetObject(id + l_Suffix, o)) found += !o->GetText(u"Name", u"").empty();
      delete o;
    }
    return found;
  }
  // Walks a list, reading one field of every object.
  int64_t Walk(const String& l_Where, const String& l_Order) {
    // An empty order selects the unsorted scan. Any other order selects the overload that takes a
    // sort string.
    std::unique_ptr<TdbeObjectList> list(l_Order.empty() ? engine_->ObjectScan(u"Item", l_Where, true)
                                                         : engine_->ObjectScan(u"Item", l_Where, l_Order));
    int64_t seen = 0;
    while (list->MoveNext()) seen += !list->ItemObject->GetText(u"Name", u"").empty();
    return seen;
  }
  int64_t FileBytes() const { return static_cast<int64_t>(std::filesystem::file_size(StringToUtf8(file_))); }

 private:
  String file_;
  std::unique_ptr<TDatabaseEngine> engine_;
};

// ---------------------------------------------------------------------------------------------
// SQLite side

// The SQLite calls the benchmark makes, in one place.
struct SqliteApi {
  // Each member starts as the address of the matching SQLite function, and every SqliteSide call
  // goes through this table.
  decltype(&sqlite3_open) open = &sqlite3_open;
  decltype(&sqlite3_exec) exec = &sqlite3_exec;
  decltype(&sqlite3_prepare_v2) prepare = &sqlite3_prepare_v2;
  decltype(&sqlite3_bind_text16) bind_text16 = &sqlite3_bind_text16;
  decltype(&sqlite3_bind_int) bind_int = &sqlite3_bind_int;
  decltype(&sqlite3_bind_double) bind_double = &sqlite3_bind_double;
  decltype(&sqlite3_step) step = &sqlite3_step;
  decltype(&sqlite3_reset) reset = &sqlite3_reset;
  decltype(&sqlite3_finalize) finalize = &sqlite3_finalize;
  decltype(&sqlite3_close) close = &sqlite3_close;
  decltype(&sqlite3_column_bytes16) column_bytes16 = &sqlite3_column_bytes16;
};

const SqliteApi& Sqlite() {
  // Built on the first call and shared by every later one.
  static const SqliteApi api;
  return api;
}

class SqliteSide {
 public:
  explicit SqliteSide(const std::filesystem::path& l_Folder, const char* l_Name)
      : path_((l_Folder / l_Name).string()) {
    Sqlite().open(path_.c_str(), &db_);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec(
        "CREATE TABLE Item (OBJECTID TEXT PRIMARY KEY, Name TEXT, Nr INTEGER, Price REAL, City TEXT, Date "
        "REAL, "
        "Flag INTEGER)");
    // Both statements are prepared once and reused through reset, so parsing SQL is never part of
    // a timed loop.
    insert_ = Prepare("INSERT INTO Item VALUES (?, ?, ?, ?, ?, ?, ?)");
    lookup_ = Prepare("SELECT Name FROM Item WHERE OBJECTID = ?");
  }
  ~SqliteSide() {
    Sqlite().finalize(insert_);
    Sqlite().finalize(lookup_);
    Sqlite().close(db_);
  }

  void Exec(const char* l_Sql) { Sqlite().exec(db_, l_Sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* Prepare(const char* l_Sql) {
    sqlite3_stmt* stmt = nullptr;
    Sqlite().prepare(db_, l_Sql, -1, &stmt, nullptr);
    return stmt;
  }
  static void BindText(sqlite3_stmt* l_Stmt, int l_Index, const String& l_Text) {
    // The length is given in bytes, two per UTF-16 unit: "Name7" binds as 10 bytes.
    // SQLITE_TRANSIENT makes SQLite copy the text, so the String need not outlive the bind.
    Sqlite().bind_text16(l_Stmt, l_Index, l_Text.data(), static_cast<int>(2 * l_Text.size()),
                         SQLITE_TRANSIENT);
  }
  void Insert(const String& l_ID, int i) {
    const Values v = ValuesOf(i);
    BindText(insert_, 1, l_ID);
    BindText(insert_, 2, v.Name);
    Sqlite().bind_int(insert_, 3, v.Nr);
    Sqlite().bind_double(insert_, 4, v.Price);
    BindText(insert_, 5, v.City);
    Sqlite().bind_double(insert_, 6, v.Date);
    Sqlite().bind_int(insert_, 7, v.Flag ? 1 : 0);
    // step runs the insert, and reset readies the statement for the next row. All seven parameters
    // are bound again on every call.
    Sqlite().step(insert_);
    Sqlite().reset(insert_);
  }
  void Fill(const std::vector<String>& l_IDs, bool l_OneTransaction) {
    // Without BEGIN, each INSERT commits on its own in SQLite's autocommit mode.
    if (l_OneTransaction) Exec("BEGIN");
    // l_IDs must hold at least kObjects ids. Callers pass the native ids, so row i carries the id
    // the native engine gave object i.
    for (int i = 0; i < kObjects; ++i) Insert(l_IDs[static_cast<size_t>(i)], i);
    if (l_OneTransaction) Exec("COMMIT");
  }
  // A bare id names no table: every table is asked in turn (here the only one).
  int64_t Lookup(const std::vector<String>& l_IDs) {
    int64_t found = 0;
    for (const String& id : l_IDs) {
      BindText(lookup_, 1, id);
      // An unknown id yields no row. A row counts only if its Name is non-empty, matching the
      // native count.
      if (Sqlite().step(lookup_) == SQLITE_ROW) found += Sqlite().column_bytes16(lookup_, 0) > 0;
      Sqlite().reset(lookup_);
    }
    return found;
  }
  int64_t Walk(const char* l_Sql) {
    sqlite3_stmt* stmt = Prepare(l_Sql);
    int64_t seen = 0;
    while (Sqlite().step(stmt) == SQLITE_ROW) seen += Sqlite().column_bytes16(stmt, 1) > 0;
    Sqlite().finalize(stmt);
    return seen;
  }
  int64_t FileBytes() {
    // The TRUNCATE checkpoint copies the WAL into the main file and empties the WAL, so the size
    // read next covers every committed row.
    Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return static_cast<int64_t>(std::filesystem::file_size(path_));
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// SQLite through the engine front

class EngineSide {
 public:
  explicit EngineSide(const std::filesystem::path& l_Folder, const char* l_Name)
      : file_(Utf8ToString((l_Folder / l_Name).string())) {
    front::CreateDatabase(file_, 0, u"", u"", u"", 0, 0);
    front::OpenDatabase(file_, db_, 0, u"", u"", u"", u"", 0, 0, 0);
    // Typed fields, so the SQLite kind gets column types comparable to the raw table's.
    TdbeTableDef def;
    def.TypeName = u"Item";
    def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
    def.AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
    def.AddField(u"Price", 0, kVarTypeFloat, 0, 0);
    def.AddField(u"City", 0, kVarTypeVarchar, 0, 0);
    def.AddField(u"Date", 0, kVarTypeFloat, 0, 0);
    def.AddField(u"Flag", 0, kVarTypeBoolean, 0, 0);
    db_->AddTableDef(def);
  }
  ~EngineSide() {
    if (db_) db_->CloseAndFree();
  }

  void Insert(const String& l_ID, int i) {
    const Values v = ValuesOf(i);
    std::unique_ptr<front::TdbeObject> o = db_->CreateObject(u"Item");
    // The native id is set explicitly, so the same probe ids find the same objects on every side.
    o->SetObjectID(l_ID);
    o->SetText(u"Name", v.Name);
    o->SetInt(u"Nr", v.Nr);
    o->SetFloat(u"Price", v.Price);
    o->SetText(u"City", v.City);
    o->SetFloat(u"Date", v.Date);
    o->SetBool(u"Flag", v.Flag);
    o->Update();
  }
  void Fill(const std::vector<String>& l_IDs, bool l_OneTransaction) {
    if (l_OneTransaction) db_->TransBegin();
    for (int i = 0; i < kObjects; ++i) Insert(l_IDs[static_cast<size_t>(i)], i);
    if (l_OneTransaction) db_->TransEnd(true);
  }
  int64_t Lookup(const std::vector<String>& l_IDs, const String& l_Suffix) {
    int64_t found = 0;
    for (const String& id : l_IDs) {
      std::unique_ptr<front::TdbeObject> o;
      // GetObject takes the id either with the "@Item" suffix or bare, depending on the argument.
      if (db_->GetObject(id + l_Suffix, o, u"")) found += !o->GetText(u"Name", u"").empty();
    }
    return found;
  }
  int64_t Walk(const String& l_Where, const String& l_Order) {
    // The columns the raw statements read.
    std::unique_ptr<front::TdbeObjectList> list =
        db_->ObjectScan(u"Item", l_Where, l_Order, u"OBJECTID|Name", nullptr);
    int64_t seen = 0;
    while (list->MoveNext()) seen += !list->ItemObject()->GetText(u"Name", u"").empty();
    return seen;
  }

 private:
  String file_;
  std::unique_ptr<front::TDatabaseEngine> db_;
};

// Raw SQLite on the engine's own file with the engine's own statement texts: the engine's cost
// over the library itself.
class RawSameSide {
 public:
  explicit RawSameSide(const std::string& l_Path) {
    // Opens the file the engine side filled, with NOMUTEX, so SQLite adds no locking of its own.
    // These calls go straight to the library, not through SqliteApi.
    sqlite3_open_v2(l_Path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Prepared once and reused through reset, like the raw SQLite lookup, so only binding and
    // stepping are timed.
    lookup_ = Prepare("SELECT * FROM `ITEM` WHERE `OBJECTID`=? LIMIT 1");
  }
  ~RawSameSide() {
    sqlite3_finalize(lookup_);
    sqlite3_close(db_);
  }
  sqlite3_stmt* Prepare(const char* l_Sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, l_Sql, -1, &stmt, nullptr);
    return stmt;
  }
  int64_t Lookup(const std::vector<String>& l_IDs) {
    int64_t found = 0;
    for (const String& id : l_IDs) {
      sqlite3_bind_text16(lookup_, 1, id.data(), static_cast<int>(2 * id.size()), SQLITE_TRANSIENT);
      // With SELECT *, column 1 is the second column of the engine's table. A row counts when that
      // column is non-empty.
      if (sqlite3_step(lookup_) == SQLITE_ROW) found += sqlite3_column_bytes16(lookup_, 1) > 0;
      sqlite3_reset(lookup_);
    }
    return found;
  }
  int64_t Walk(const char* l_Sql) {
    sqlite3_stmt* stmt = Prepare(l_Sql);
    int64_t seen = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) seen += sqlite3_column_bytes16(stmt, 1) > 0;
    sqlite3_finalize(stmt);
    return seen;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Shared filled databases for the read benchmarks

struct Filled {
  // Members are built in declaration order. folder comes first, so MakeFolder has created the
  // directory and set the settings path before the three sides open files in it.
  Filled()
      : folder(MakeFolder()),
        native(folder, "filled.nebix"),
        sqlite(folder, "filled.sqlite"),
        engine(folder, "filled.nebixdbx") {
    // The native side fills first because its Update assigns the ids. SQLite and the engine then
    // store those same ids as OBJECTID.
    ids = native.Fill(true);
    sqlite.Fill(ids, true);
    engine.Fill(ids, true);
    // same is created only after the engine has written its file, which is why it is held by
    // pointer instead of being built with the other members.
    same = std::make_unique<RawSameSide>((folder / "filled.nebixdbx").string());
    // One walk each, so that no side meets a cold cache in the first timed scan.
    native.Walk(u"", u"");
    sqlite.Walk("SELECT OBJECTID, Name FROM Item");
    engine.Walk(u"", u"");
    same->Walk("SELECT `OBJECTID`,`NAME` FROM `ITEM`");
    // 104729 shares no factor with 50,000, so the 10,000 indices are distinct and spread over the
    // whole range: i = 1 gives 4,729 and i = 2 gives 9,458. The product is computed in 64 bits.
    for (int i = 0; i < kLookups; ++i)
      probes.push_back(ids[static_cast<size_t>((int64_t{i} * 104729) % kObjects)]);
  }
  ~Filled() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
  NativeSide native;
  SqliteSide sqlite;
  EngineSide engine;
  std::unique_ptr<RawSameSide> same;
  std::vector<String> ids;
  std::vector<String> probes;
};

Filled& Shared() {
  // Built by the first read benchmark that runs, before its timed loop. Later benchmarks reuse the
  // same files, so filling is never timed here.
  static Filled filled;
  return filled;
}

// The engine's column: its time and raw SQLite's time divided by it (goal: 0.75 or more).
void ReportEngine(benchmark::State& l_State, double l_Engine, double l_Sqlite, int64_t l_EngineCount,
                  int64_t l_SqliteCount) {
  l_State.counters["engine_ms"] = l_Engine;
  // raw_per_engine is the SQLite time divided by the engine time: 80 ms over 100 ms gives 0.8. An
  // engine time of zero reports 0 instead of dividing.
  l_State.counters["raw_per_engine"] = l_Engine > 0 ? l_Sqlite / l_Engine : 0;
  // A count mismatch marks the benchmark as failed, so a fast but wrong result is not reported as
  // a time.
  if (l_EngineCount != l_SqliteCount)
    l_State.SkipWithError("the SQLite engine found another number of objects");
}

// Raw SQLite on the engine's file with the engine's statement: its time and that time divided by
// the engine's.
void ReportSame(benchmark::State& l_State, double l_Engine, double l_Same) {
  l_State.counters["raw_same_ms"] = l_Same;
  // Above 1 means the engine beat raw SQLite on its own file. An engine time of zero gives 0.
  l_State.counters["raw_same_per_engine"] = l_Engine > 0 ? l_Same / l_Engine : 0;
}

void Report(benchmark::State& l_State, double l_Native, double l_Sqlite, int64_t l_NativeCount,
            int64_t l_SqliteCount) {
  // Under UseManualTime the iteration time is the native time plus the raw SQLite time, in
  // seconds. The engine and raw-same times appear only as counters.
  l_State.SetIterationTime((l_Native + l_Sqlite) / 1000.0);
  l_State.counters["native_ms"] = l_Native;
  l_State.counters["sqlite_ms"] = l_Sqlite;
  // Above 1 means native is slower: 120 ms native against 80 ms SQLite gives 1.5.
  l_State.counters["ratio"] = l_Sqlite > 0 ? l_Native / l_Sqlite : 0;
  if (l_NativeCount != l_SqliteCount) l_State.SkipWithError("the engines found different numbers of objects");
  l_State.counters["objects"] = static_cast<double>(l_NativeCount);
}

void BM_Insert50000(benchmark::State& l_State) {
  // Arg 1 inserts all 50,000 objects in one transaction. Arg 0 inserts them one by one.
  const bool oneTransaction = l_State.range(0) == 1;
  for (auto _ : l_State) {
    // A new folder each iteration, so every side inserts into an empty new file.
    const std::filesystem::path folder = MakeFolder();
    double nativeMs = 0, sqliteMs = 0;
    std::vector<String> ids;
    {
      // Each side lives in its own block, so its destructor closes the database before the next
      // side is timed. Only Fill falls inside the timed span.
      NativeSide native(folder, "insert.nebix");
      const Clock::time_point start = Clock::now();
      ids = native.Fill(oneTransaction);
      nativeMs = Millis(start);
    }
    {
      SqliteSide sqlite(folder, "insert.sqlite");
      const Clock::time_point start = Clock::now();
      sqlite.Fill(ids, oneTransaction);
      sqliteMs = Millis(start);
    }
    double engineMs = 0;
    {
      EngineSide engine(folder, "insert.nebixdbx");
      const Clock::time_point start = Clock::now();
      engine.Fill(ids, oneTransaction);
      engineMs = Millis(start);
    }
    // The counts passed are always kObjects, so the insert rows never fail the count check.
    Report(l_State, nativeMs, sqliteMs, kObjects, kObjects);
    ReportEngine(l_State, engineMs, sqliteMs, kObjects, kObjects);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}
BENCHMARK(BM_Insert50000)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("one_transaction")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Lookup10000(benchmark::State& l_State) {
  Filled& filled = Shared();
  // Arg 1 looks ids up as "id@Item" and Arg 0 by bare id. Raw SQLite always queries its single
  // table by bare id.
  const String suffix = l_State.range(0) == 1 ? u"@Item" : u"";
  for (auto _ : l_State) {
    Clock::time_point start = Clock::now();
    const int64_t nativeFound = filled.native.Lookup(filled.probes, suffix);
    const double nativeMs = Millis(start);
    start = Clock::now();
    const int64_t sqliteFound = filled.sqlite.Lookup(filled.probes);
    const double sqliteMs = Millis(start);
    start = Clock::now();
    const int64_t engineFound = filled.engine.Lookup(filled.probes, suffix);
    const double engineMs = Millis(start);
    start = Clock::now();
    // The raw-same result is not compared with the others; only its time is reported.
    filled.same->Lookup(filled.probes);
    Report(l_State, nativeMs, sqliteMs, nativeFound, sqliteFound);
    ReportEngine(l_State, engineMs, sqliteMs, engineFound, sqliteFound);
    ReportSame(l_State, engineMs, Millis(start));
  }
}
BENCHMARK(BM_Lookup10000)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("with_type")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FilteredScan(benchmark::State& l_State) {
  Filled& filled = Shared();
  // Arg 1 filters by the prefix "Name1". Among Name0 to Name49999 that matches 1 + 10 + 100 +
  // 1,000 + 10,000 = 11,111 objects. Arg 0 filters by city, which matches 6,250.
  const bool like = l_State.range(0) == 1;
  for (auto _ : l_State) {
    Clock::time_point start = Clock::now();
    const int64_t nativeSeen =
        filled.native.Walk(like ? u"[Name] LIKE \"Name1*\"" : u"[City] = \"berlin\"", u"");
    const double nativeMs = Millis(start);
    start = Clock::now();
    const int64_t sqliteSeen =
        filled.sqlite.Walk(like ? "SELECT OBJECTID, Name FROM Item WHERE Name GLOB 'Name1*'"
                                : "SELECT OBJECTID, Name FROM Item WHERE City = 'berlin' COLLATE NOCASE");
    const double sqliteMs = Millis(start);
    start = Clock::now();
    const int64_t engineSeen =
        filled.engine.Walk(like ? u"[Name] LIKE \"Name1%\"" : u"[City] = \"berlin\"", u"");
    const double engineMs = Millis(start);
    start = Clock::now();
    filled.same->Walk(like ? "SELECT `OBJECTID`,`NAME` FROM `ITEM` WHERE `NAME` LIKE 'Name1%'"
                           : "SELECT `OBJECTID`,`NAME` FROM `ITEM` WHERE `CITY` = 'berlin'");
    Report(l_State, nativeMs, sqliteMs, nativeSeen, sqliteSeen);
    ReportEngine(l_State, engineMs, sqliteMs, engineSeen, sqliteSeen);
    ReportSame(l_State, engineMs, Millis(start));
  }
}
BENCHMARK(BM_FilteredScan)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("like")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SortedScan(benchmark::State& l_State) {
  Filled& filled = Shared();
  for (auto _ : l_State) {
    Clock::time_point start = Clock::now();
    // Every side sorts by Nr descending, each in its own order syntax, and reads every object in
    // that order.
    const int64_t nativeSeen = filled.native.Walk(u"", u"Nr:I desc");
    const double nativeMs = Millis(start);
    start = Clock::now();
    const int64_t sqliteSeen = filled.sqlite.Walk("SELECT OBJECTID, Name FROM Item ORDER BY Nr DESC");
    const double sqliteMs = Millis(start);
    start = Clock::now();
    const int64_t engineSeen = filled.engine.Walk(u"", u"NR DESC");
    const double engineMs = Millis(start);
    start = Clock::now();
    filled.same->Walk("SELECT `OBJECTID`,`NAME` FROM `ITEM` ORDER BY NR DESC");
    Report(l_State, nativeMs, sqliteMs, nativeSeen, sqliteSeen);
    ReportEngine(l_State, engineMs, sqliteMs, engineSeen, sqliteSeen);
    ReportSame(l_State, engineMs, Millis(start));
  }
}
BENCHMARK(BM_SortedScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// How request threads should share one database file for reading: four threads making 10,000
// lookups each, on one connection in SQLite's serialized mode (arg 0) or on a connection of their
// own each (arg 1). The SQLite engine leases a connection per statement from a pool, which is the
// second form.
void BM_ReadThreads(benchmark::State& l_State) {
  Filled& filled = Shared();
  const bool own = l_State.range(0) == 1;
  const std::string path = (filled.folder / "filled.sqlite").string();
  constexpr int kThreads = 4;
  for (auto _ : l_State) {
    // Arg 0 opens one FULLMUTEX connection shared by all four threads, so SQLite serialises their
    // calls. Arg 1 opens four NOMUTEX connections, one per thread.
    std::vector<sqlite3*> connections(own ? kThreads : 1, nullptr);
    for (sqlite3*& db : connections)
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | (own ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX), nullptr);
    std::atomic<int64_t> found{0};
    // The clock starts after the connections are open, so opening is not timed, but starting the
    // threads and preparing the statements is.
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        sqlite3* db = connections[own ? static_cast<size_t>(t) : 0];
        sqlite3_stmt* stmt = nullptr;
        // Each thread prepares its own statement even on the shared connection, so no two threads
        // bind or step the same statement.
        sqlite3_prepare_v2(db, "SELECT Name FROM Item WHERE OBJECTID = ?", -1, &stmt, nullptr);
        int64_t mine = 0;
        for (const String& id : filled.probes) {
          sqlite3_bind_text16(stmt, 1, id.data(), static_cast<int>(2 * id.size()), SQLITE_TRANSIENT);
          if (sqlite3_step(stmt) == SQLITE_ROW) ++mine;
          sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        // With every probe present, found ends at 4 × 10,000 = 40,000.
        found += mine;
      });
    }
    for (std::thread& thread : threads) thread.join();
    const double ms = Millis(start);
    // The connections are closed after the clock is read, so closing is not timed.
    for (sqlite3* db : connections) sqlite3_close(db);
    l_State.SetIterationTime(ms / 1000.0);
    l_State.counters["ms"] = ms;
    l_State.counters["found"] = static_cast<double>(found.load());
  }
}
BENCHMARK(BM_ReadThreads)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("connection_per_thread")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FileSizePerObject(benchmark::State& l_State) {
  Filled& filled = Shared();
  for (auto _ : l_State) {
    const double nativeBytes = static_cast<double>(filled.native.FileBytes()) / kObjects;
    const double sqliteBytes = static_cast<double>(filled.sqlite.FileBytes()) / kObjects;
    // Nothing is timed here. A tiny manual time is set and the counters carry the result.
    l_State.SetIterationTime(1e-9);
    l_State.counters["native_bytes"] = nativeBytes;
    l_State.counters["sqlite_bytes"] = sqliteBytes;
    // For example, a 25,000,000-byte native file gives 500 bytes per object.
    l_State.counters["ratio"] = nativeBytes / sqliteBytes;
  }
}
BENCHMARK(BM_FileSizePerObject)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace nebix::native

// ---------------------------------------------------------------------------------------------
// The file-folder kind (".nebixnas") against SQLite: inserting objects one by one (each one a
// text file written to a temporary file, flushed to disk and renamed; SQLite one statement each,
// as the engine has no transactions), looking objects up by "id@Type" and by bare id, and a
// filtered and a sorted scan, which read every object file. Fewer objects than above, as every
// object is a file of its own.

#include "engines/filefolder/lib_nebixnas.h"

namespace nebix::native {
namespace {

// Smaller counts than the sections above, as each object here is a file of its own.
constexpr int kFolderObjects = 20000;
constexpr int kFolderLookups = 5000;

class FileFolderSide {
 public:
  FileFolderSide(const std::filesystem::path& l_Folder, const char* l_Name)
      : file_(Utf8ToString((l_Folder / l_Name).string())) {
    filefolder::CreateDatabase(file_);
    filefolder::OpenDatabase(file_, engine_);
    TdbeTableDef def;
    def.TypeName = u"Item";
    for (const char16_t* f : {u"Name", u"Nr", u"Price", u"City", u"Date", u"Flag"})
      def.AddField(f, 0, kVarTypeBlob, 0, 0);
    engine_->AddTableDef(def);
  }
  String Insert(int i) {
    const Values v = ValuesOf(i);
    // No id is set here. Update returns the id the engine chose, and the SQLite rows reuse it.
    std::unique_ptr<filefolder::TdbeObject> o = engine_->CreateObject(u"Item");
    o->SetText(u"Name", v.Name);
    o->SetInt(u"Nr", v.Nr);
    o->SetFloat(u"Price", v.Price);
    o->SetText(u"City", v.City);
    o->SetDate(u"Date", v.Date);
    o->SetBool(u"Flag", v.Flag);
    return o->Update();
  }
  int64_t Lookup(const std::vector<String>& l_IDs, const String& l_Suffix) {
    int64_t found = 0;
    for (const String& id : l_IDs) {
      std::unique_ptr<filefolder::TdbeObject> o;
      if (engine_->GetObject(id + l_Suffix, o, String())) found += !o->GetText(u"Name", u"").empty();
    }
    return found;
  }
  int64_t Walk(const String& l_Where, const String& l_Order) {
    std::unique_ptr<filefolder::TdbeObjectList> list = engine_->ObjectScan(u"Item", l_Where, l_Order);
    int64_t seen = 0;
    while (list->MoveNext()) seen += !list->ItemObject->GetText(u"Name", u"").empty();
    return seen;
  }

 private:
  String file_;
  std::unique_ptr<filefolder::TDatabaseEngine> engine_;
};

struct FolderFilled {
  // SQLite inserts here run without BEGIN, one autocommit each, because the file-folder engine has
  // no transactions either.
  FolderFilled() : folder(MakeFolder()), files(folder, "filled.nebixnas"), sqlite(folder, "ff.sqlite") {
    for (int i = 0; i < kFolderObjects; ++i) ids.push_back(files.Insert(i));
    for (int i = 0; i < kFolderObjects; ++i) sqlite.Insert(ids[static_cast<size_t>(i)], i);
    // 104729 shares no factor with 20,000, so the 5,000 indices are distinct.
    for (int i = 0; i < kFolderLookups; ++i)
      probes.push_back(ids[static_cast<size_t>((int64_t{i} * 104729) % kFolderObjects)]);
  }
  ~FolderFilled() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
  FileFolderSide files;
  SqliteSide sqlite;
  std::vector<String> ids;
  std::vector<String> probes;
};

FolderFilled& FolderShared() {
  static FolderFilled filled;
  return filled;
}

// "native_ms" stands for the file-folder engine in these rows.
void BM_FileFolderInsert20000(benchmark::State& l_State) {
  for (auto _ : l_State) {
    const std::filesystem::path folder = MakeFolder();
    double filesMs = 0, sqliteMs = 0;
    std::vector<String> ids;
    {
      FileFolderSide files(folder, "insert.nebixnas");
      const Clock::time_point start = Clock::now();
      // Pushing the returned ids into the vector happens inside the timed span.
      for (int i = 0; i < kFolderObjects; ++i) ids.push_back(files.Insert(i));
      filesMs = Millis(start);
    }
    {
      SqliteSide sqlite(folder, "insert.sqlite");
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kFolderObjects; ++i) sqlite.Insert(ids[static_cast<size_t>(i)], i);
      sqliteMs = Millis(start);
    }
    // The file-folder time goes in the native slot, so ratio is the file-folder time over the
    // SQLite time. No engine counters are reported in these rows.
    Report(l_State, filesMs, sqliteMs, kFolderObjects, kFolderObjects);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}
BENCHMARK(BM_FileFolderInsert20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FileFolderLookup5000(benchmark::State& l_State) {
  FolderFilled& filled = FolderShared();
  // Arg 1 looks up "id@Item" and Arg 0 the bare id, as in the native lookup benchmark.
  const String suffix = l_State.range(0) == 1 ? u"@Item" : u"";
  for (auto _ : l_State) {
    Clock::time_point start = Clock::now();
    const int64_t filesFound = filled.files.Lookup(filled.probes, suffix);
    const double filesMs = Millis(start);
    start = Clock::now();
    const int64_t sqliteFound = filled.sqlite.Lookup(filled.probes);
    Report(l_State, filesMs, Millis(start), filesFound, sqliteFound);
  }
}
BENCHMARK(BM_FileFolderLookup5000)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("with_type")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FileFolderScan(benchmark::State& l_State) {
  FolderFilled& filled = FolderShared();
  const int64_t kind = l_State.range(0);  // 0 filtered by "=", 1 by LIKE, 2 sorted
  for (auto _ : l_State) {
    Clock::time_point start = Clock::now();
    // Over 20,000 objects the LIKE filter matches 11,111 and the city filter 2,500. Kind 2 applies
    // no filter and sorts all objects.
    const int64_t filesSeen =
        kind == 2 ? filled.files.Walk(u"", u"Nr:I desc")
                  : filled.files.Walk(kind == 1 ? u"[Name] LIKE \"Name1*\"" : u"[City] = \"berlin\"", u"");
    const double filesMs = Millis(start);
    start = Clock::now();
    const int64_t sqliteSeen = filled.sqlite.Walk(
        kind == 2   ? "SELECT OBJECTID, Name FROM Item ORDER BY Nr DESC"
        : kind == 1 ? "SELECT OBJECTID, Name FROM Item WHERE Name GLOB 'Name1*'"
                    : "SELECT OBJECTID, Name FROM Item WHERE City = 'berlin' COLLATE NOCASE");
    // The SQLite time is read inside the call, and the two counts must match or the row fails.
    Report(l_State, filesMs, Millis(start), filesSeen, sqliteSeen);
  }
}
BENCHMARK(BM_FileFolderScan)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("kind")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nebix::native
