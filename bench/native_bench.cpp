// Benchmarks of the native engine's record layer: writing new objects (record, slot item,
// trailer), rewriting one in place, and loading neighbouring records through the read cache as a
// scan does; and of transactions over existing objects, which keep a rollback journal: one edit in
// its own transaction, and every object of a table rewritten in one. Depends on the native engine and the
// platform's settings store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engines/native/lib_nebixdb.h"
#include "foundation/lib_string.h"
#include "platform/settings_store.h"

namespace nebix::native {
namespace {

// A fresh database in a private folder, removed afterwards.
class BenchDb {
 public:
  BenchDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nebix_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    platform::SettingsStore::SetDefaultPath((dir_ / "registry.conf").string());
    name_ = Utf8ToString((dir_ / "bench.nebix").string());
    CreateDatabase(name_);
    OpenDatabase(name_, engine_);
  }
  ~BenchDb() {
    engine_->CloseDB();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TDatabaseEngine& engine() { return *engine_; }

  String Write(int i) {
    TdbeObject o;
    o.CreateObject(engine_.get(), u"[TAB_PAR]");
    o.SetText(u"VarName", u"name-" + IntToStrSafe(i));
    o.SetText(u"Value", String(200, u'v'));
    return o.Update();
  }

 private:
  std::filesystem::path dir_;
  String name_;
  std::unique_ptr<TDatabaseEngine> engine_;
};

void BM_UpdateNewObject(benchmark::State& state) {
  auto db = std::make_unique<BenchDb>();
  int i = 0;
  for (auto _ : state) {
    if (i == 40000) {  // stay within one table's lifetime of slots
      state.PauseTiming();
      db.reset();
      db = std::make_unique<BenchDb>();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(db->Write(i++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateNewObject);

void BM_UpdateInPlace(benchmark::State& state) {
  BenchDb db;
  const String id = db.Write(0);
  TdbePageItem item;
  db.engine().CheckDBOpen();
  FindPageItem(db.engine().FileHandle().get(), db.engine().TableDefs, id, item);
  for (auto _ : state) {
    TdbeObject o;
    o.GetObject(&db.engine(), item);
    o.Edit();
    o.SetText(u"Value", String(180, u'w'));
    benchmark::DoNotOptimize(o.Update());
    FindPageItem(db.engine().FileHandle().get(), db.engine().TableDefs, id, item);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateInPlace);

// Loads 1000 neighbouring records in slot order, as a prescan with a filter does.
void BM_LoadThroughCache(benchmark::State& state) {
  BenchDb db;
  for (int i = 0; i < 1000; ++i) db.Write(i);
  TdbePageItems items;
  db.engine().CheckDBOpen();
  ReadLiveItems(db.engine().FileHandle().get(), db.engine().TableDefs, 2, items);
  for (auto _ : state) {
    for (const TdbePageItem& item : items) {
      TdbeObject o;
      o.GetObject(&db.engine(), item);
      benchmark::DoNotOptimize(o.GetText(u"VarName", u""));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
}
BENCHMARK(BM_LoadThroughCache);

// One edit of an existing object in a transaction of its own (begin, rewrite, commit).
void BM_TransactionOfOneEdit(benchmark::State& state) {
  BenchDb db;
  std::vector<String> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(db.Write(i));
  TdbeFieldBuffer buffer;
  buffer.AddText(u"Value", String(150, u'w'));
  size_t i = 0;
  for (auto _ : state) {
    db.engine().TransBegin();
    benchmark::DoNotOptimize(db.engine().ObjectUpdate(ids[i++ % ids.size()], &buffer));
    db.engine().TransEnd(true);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionOfOneEdit);

// Every one of 10,000 objects rewritten in one transaction, as a field insert does.
void BM_RewriteAllInOneTransaction(benchmark::State& state) {
  BenchDb db;
  for (int i = 0; i < 10000; ++i) db.Write(i);
  TdbeFieldBuffer buffer;
  buffer.AddText(u"Value", String(150, u'w'));
  for (auto _ : state) benchmark::DoNotOptimize(db.engine().ObjectsUpdate(u"[TAB_PAR]", u"", &buffer));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RewriteAllInOneTransaction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nebix::native
