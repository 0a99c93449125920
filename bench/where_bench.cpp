// Speed of the where evaluator: one parsed clause of five conditions (=, LIKE, >=, AND/OR and a
// function) tested against 1,000,000 records held in memory, reported as records per second,
// with the heap allocations per record counted. Also the wildcard matcher on a pattern that
// takes exponential time when matched by plain recursion. Depends on model/lib_where.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "model/lib_where.h"

namespace {
std::atomic<uint64_t> g_Allocations{0};
}  // namespace

// Counting replacements of the global allocation functions (malloc-backed on both sides).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t l_Size) {
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(l_Size ? l_Size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* l_Ptr) noexcept { std::free(l_Ptr); }
void operator delete(void* l_Ptr, std::size_t) noexcept { std::free(l_Ptr); }

using namespace nebix;

namespace {

constexpr int kRecords = 1'000'000;

struct Row {
  String Status, City, Code;
  int32_t Age;
  double Score;
};

// Reads one row by field name, as an engine's record reader would.
class RowReader : public TdbeWhereReader {
 public:
  const Row* Current = nullptr;
  void GetText(const String& l_FeldName, String& l_Result) override {
    if (l_FeldName == u"Status") {
      l_Result.assign(Current->Status);
    } else if (l_FeldName == u"City") {
      l_Result.assign(Current->City);
    } else if (l_FeldName == u"Code") {
      l_Result.assign(Current->Code);
    } else {
      l_Result.clear();
    }
  }
  int64_t GetInt(const String& l_FeldName, int64_t l_Default) override {
    return l_FeldName == u"Age" ? Current->Age : l_Default;
  }
  double GetFloat(const String& l_FeldName, double l_Default) override {
    return l_FeldName == u"Score" ? Current->Score : l_Default;
  }
  double GetDate(const String&, double l_Default) override { return l_Default; }
};

std::vector<Row> MakeRows() {
  static const char16_t* const kCities[] = {u"Berlin", u"Bonn", u"Hamburg", u"Bremen", u"Köln", u"München"};
  static const char16_t* const kStatus[] = {u"active", u"Active ", u"inactive", u"pending"};
  std::vector<Row> rows;
  rows.reserve(kRecords);
  uint32_t seed = 7;
  for (int i = 0; i < kRecords; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = seed >> 8;
    String code = u"x" + Utf8ToString(std::to_string(r % 20));
    rows.push_back(
        {kStatus[r % 4], kCities[(r / 4) % 6], code, static_cast<int32_t>(18 + r % 50), (r % 1000) / 100.0});
  }
  return rows;
}

void BM_WhereScan(benchmark::State& state) {
  const std::vector<Row> rows = MakeRows();
  const auto where = ParseWhere(
      u"[Status] = \"active\" AND [City] LIKE \"B*\" AND [Age] >= 30 OR ANSIUPPERCASE([Code]) = \"X7\" "
      u"AND [Score] >= 2.5");
  RowReader reader;
  int64_t matches = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    TdbeWhereScan scan(*where, kWhereNative);
    const uint64_t before = g_Allocations.load(std::memory_order_relaxed);
    for (const Row& row : rows) {
      reader.Current = &row;
      matches += scan.Where(reader);
    }
    allocations += g_Allocations.load(std::memory_order_relaxed) - before;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
  state.counters["allocs/record"] =
      static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kRecords);
  state.counters["matches"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WhereScan)->Unit(benchmark::kMillisecond);

void BM_LikePathological(benchmark::State& state) {
  const String text(30000, u'a');
  for (auto _ : state) benchmark::DoNotOptimize(LikeMatch(text, u"*a*a*a*a*b"));
}
BENCHMARK(BM_LikePathological)->Unit(benchmark::kMicrosecond);

}  // namespace
