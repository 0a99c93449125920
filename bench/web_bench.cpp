// The web engine through its script: a private MariaDB server and php-cli's built-in server
// running the shipped script web/nebix.php (tests/web/web_peer.h), both on loopback. Inserting objects of six
// fields one by one (one request each), looking them up by "id@Type" and by bare id (one select
// each), a filtered scan and a sorted scan over all of them (one request each), and a count.
// Every figure is a whole round trip: form post, PHP, MariaDB and the reply.
// Depends on the web engine and on mariadb-server and php-cli being installed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engines/web/lib_nebixweb.h"
#include "foundation/lib_string.h"
#include "tests/web/web_peer.h"

namespace nebix::web {
namespace {

constexpr int kObjects = 2000;
constexpr int kLookups = 500;
const char16_t* const kCities[] = {u"Berlin", u"Bonn", u"Köln", u"Essen", u"Kiel", u"Ulm", u"Jena", u"Trier"};

using Clock = std::chrono::steady_clock;
double Millis(Clock::time_point l_Start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - l_Start).count();
}

// The peer, the open database and the ids of the inserted objects, made once for the run.
struct Fixture {
  testing::TWebPeer peer;
  std::unique_ptr<TDatabaseEngine> engine;
  std::vector<String> ids;
  std::string error;

  Fixture() {
    error = testing::TWebPeer::Missing();
    if (!error.empty()) return;
    if (!peer.Start(error)) return;
    peer.CreateUser("bench", "bench", "velmora_bench");
    const std::string file = peer.Folder() + "/bench.nebixphp";
    std::ofstream(file) << "Database=velmora_bench\r\nUserName=bench\r\nPassword=bench\r\nHost="
                        << peer.Host() << "\r\nPort=" << peer.ScriptPort() << "\r\nService=nebix.php\r\n";
    if (CreateDatabase(Utf8ToString(file), u"", u"", u"") != 0 ||
        !OpenDatabase(Utf8ToString(file), u"", u"", u"", u"", engine)) {
      error = "the database did not open";
      return;
    }
    TdbeTableDef def;
    def.TypeName = def.Name = u"Artikel";
    def.AddField(u"Name", 0, kVarTypeVarchar, 40, 0);
    def.AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
    def.AddField(u"Preis", 0, kVarTypeFloat, 0, 0);
    def.AddField(u"Ort", 0, kVarTypeVarchar, 20, 0);
    def.AddField(u"Datum", 0, kVarTypeDate, 0, 0);
    def.AddField(u"Aktiv", 0, kVarTypeBoolean, 0, 0);
    if (!engine->AddTableDef(def)) error = "the table was not made";
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_WebInsert(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kObjects; ++i) {
      auto object = f.engine->CreateObject(u"Artikel");
      object->SetText(u"Name", u"Name" + IntToStrSafe(i));
      object->SetInt(u"Nr", (i * 7919) % kObjects);
      object->SetFloat(u"Preis", i * 0.5);
      object->SetText(u"Ort", kCities[i % 8]);
      object->SetDate(u"Datum", 43000 + i % 365);
      object->SetBool(u"Aktiv", i % 2 == 0);
      f.ids.push_back(object->Update());
    }
    const double ms = Millis(start);
    state.SetIterationTime(ms / 1000);
    state.counters["objects"] = kObjects;
    state.counters["ms_per_insert"] = ms / kObjects;
  }
}

void Lookup(benchmark::State& state, bool l_Typed) {
  Fixture& f = Shared();
  if (!f.error.empty() || f.ids.size() < kObjects) return state.SkipWithError("run the insert first");
  for (auto _ : state) {
    const auto start = Clock::now();
    int found = 0;
    for (int i = 0; i < kLookups; ++i) {
      std::unique_ptr<TdbeObject> object;
      const String& id = f.ids[static_cast<size_t>((i * 37) % kObjects)];
      found += f.engine->GetObject(l_Typed ? id + u"@Artikel" : id, object, u"") ? 1 : 0;
    }
    const double ms = Millis(start);
    if (found != kLookups) state.SkipWithError("a lookup failed");
    state.SetIterationTime(ms / 1000);
    state.counters["ms_per_lookup"] = ms / kLookups;
  }
}
void BM_WebLookupTyped(benchmark::State& state) { Lookup(state, true); }
void BM_WebLookupBareId(benchmark::State& state) { Lookup(state, false); }

void Scan(benchmark::State& state, const String& l_Where, const String& l_Order) {
  Fixture& f = Shared();
  if (!f.error.empty() || f.ids.size() < kObjects) return state.SkipWithError("run the insert first");
  for (auto _ : state) {
    const auto start = Clock::now();
    auto list = f.engine->ObjectScan(u"Artikel", l_Where, l_Order);
    int64_t sum = 0;
    for (bool more = list->MoveFirst(); more; more = list->MoveNext())
      sum += list->ItemObject->GetInt(u"Nr", 0);
    benchmark::DoNotOptimize(sum);
    const double ms = Millis(start);
    state.SetIterationTime(ms / 1000);
    state.counters["rows"] = list->Count();
  }
}
void BM_WebScanFiltered(benchmark::State& state) { Scan(state, u"[Ort]=\"Köln\" AND [Nr]>100", u""); }
void BM_WebScanSorted(benchmark::State& state) { Scan(state, u"", u"Preis DESC"); }

void BM_WebCount(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty() || f.ids.size() < kObjects) return state.SkipWithError("run the insert first");
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->ObjectCount(u"Artikel", u"[Aktiv]=1"));
}

BENCHMARK(BM_WebInsert)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebLookupTyped)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebLookupBareId)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebScanFiltered)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebScanSorted)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebCount)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nebix::web
