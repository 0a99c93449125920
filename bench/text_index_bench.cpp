// Lookups by text on an SQLite database (the ".nebixdbx" kind through the engine front) of 100,000
// objects with an index on the text fields: "objectcount" with a text equality (letters beyond A-Z
// in another case, of Latin-1 and of further alphabets), a LIKE prefix, an object id, and for comparison an
// indexed number equality and a text comparison no index can serve (<>). Each reports the time of one lookup;
// a lookup that an index serves costs about what the number equality costs, far below the scan. Depends on
// the engine front and the platform's settings store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "platform/settings_store.h"

using namespace nebix;

namespace {

constexpr int kObjects = 100000;
const char16_t* const kCities[] = {u"Köln", u"Zürich", u"Bonn", u"Ulm", u"Jena", u"Trier", u"Essen", u"Kiel"};

String NameOf(int i) { return u"Müller-" + IntToStrSafe(i); }
String GivenOf(int i) { return u"Ștefan-Ґ" + IntToStrSafe(i); }
String IdOf(int i) { return u"id-" + IntToStrSafe(i * 7919 % 1000003); }

// The database, made once for every benchmark of the run.
class Filled {
 public:
  static Filled& Get() {
    static Filled filled;
    return filled;
  }
  front::TDatabaseEngine& Db() { return *db_; }

 private:
  Filled() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nebix_text_index_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    platform::SettingsStore::SetDefaultPath((folder_ / "registry.conf").string());
    const String file = Utf8ToString((folder_ / "text.nebixdbx").string());
    front::CreateDatabase(file, 0, u"", u"", u"", 0, 0);
    front::OpenDatabase(file, db_, 0, u"", u"", u"", u"", 0, 0, 0);
    TdbeTableDef def;
    def.TypeName = u"Item";
    def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
    def.AddField(u"City", 0, kVarTypeVarchar, 0, 0);
    def.AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
    def.AddField(u"Given", 0, kVarTypeVarchar, 0, 0);
    db_->AddTableDef(def);
    db_->TransBegin();
    for (int i = 0; i < kObjects; ++i) {
      std::unique_ptr<front::TdbeObject> o = db_->CreateObject(u"Item");
      o->SetObjectID(IdOf(i));
      o->SetText(u"Name", NameOf(i));
      o->SetText(u"City", kCities[i % 8]);
      o->SetInt(u"Nr", i);
      o->SetText(u"Given", GivenOf(i));
      o->Update();
    }
    db_->TransEnd(true);
    db_->IndexAdd(u"ItemByName", u"Item", u"Name", u"", false);
    db_->IndexAdd(u"ItemByNr", u"Item", u"Nr", u"", false);
    db_->IndexAdd(u"ItemByGiven", u"Item", u"Given", u"", false);
  }
  ~Filled() {
    if (db_) db_->CloseAndFree();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path folder_;
  std::unique_ptr<front::TDatabaseEngine> db_;
};

// Runs the clause of each step (a different object each time) and reports one lookup's time.
template <class TClause>
void Lookups(benchmark::State& l_State, TClause l_Clause, int64_t l_Expected) {
  front::TDatabaseEngine& db = Filled::Get().Db();
  int i = 0;
  int64_t wrong = 0;
  for (auto _ : l_State) {
    const int32_t count = db.ObjectCount(u"Item", l_Clause((i * 104729) % kObjects));
    wrong += l_Expected >= 0 && count != l_Expected;
    ++i;
  }
  if (wrong != 0) l_State.SkipWithError("a lookup found the wrong count");
}

void TextEquality(benchmark::State& l_State) {
  Lookups(
      l_State, [](int i) { return u"[Name] = \"" + UpperCase(NameOf(i)) + u"\""; }, 1);
}
void TextEqualityOtherAlphabets(benchmark::State& l_State) {
  // "ștefan-ґ…" finds "Ștefan-Ґ…": letters whose case NOCASE does not fold.
  Lookups(
      l_State, [](int i) { return u"[Given] = \"ștefan-ґ" + IntToStrSafe(i) + u"\""; }, 1);
}
void TextPrefix(benchmark::State& l_State) {
  // "müller-1234" and its ten longer names: a prefix of a name of five digits finds 1 to 11.
  Lookups(
      l_State, [](int i) { return u"[Name] LIKE \"müller-" + IntToStrSafe(i) + u"%\""; }, -1);
}
void ObjectId(benchmark::State& l_State) {
  Lookups(
      l_State, [](int i) { return u"[OBJECTID] = \"" + UpperCase(IdOf(i)) + u"\""; }, 1);
}
void NumberEquality(benchmark::State& l_State) {
  Lookups(
      l_State, [](int i) { return u"[Nr] = " + IntToStrSafe(i); }, 1);
}
void TextScan(benchmark::State& l_State) {
  Lookups(
      l_State, [](int i) { return u"[City] <> \"" + String(kCities[i % 8]) + u"\""; }, kObjects / 8 * 7);
}

// The next page of two objects in the order of a field, bounded by the last value of the page before:
// a text field sorts by the FOLDCASE collation, which its NOCASE index does not hold, so SQLite
// sorts what the bound selects; a number field's index holds its order.
template <class TBound>
void Page(benchmark::State& l_State, const String& l_Order, TBound l_Bound) {
  front::TDatabaseEngine& db = Filled::Get().Db();
  int i = 0;
  int64_t wrong = 0;
  for (auto _ : l_State) {
    std::unique_ptr<front::TdbeObjectList> list =
        db.ObjectScan(u"Item", l_Bound((i * 104729) % kObjects), l_Order, 2, l_Order, nullptr);
    wrong += list->Count() != 2;
    ++i;
  }
  if (wrong != 0) l_State.SkipWithError("a page did not hold two objects");
}

void SortedPageByText(benchmark::State& l_State) {
  Page(l_State, u"Name", [](int i) { return u"[Name] > \"MÜLLER-" + IntToStrSafe(i / 10) + u"\""; });
}
void SortedPageByNumber(benchmark::State& l_State) {
  Page(l_State, u"Nr", [](int i) { return u"[Nr] > " + IntToStrSafe(i / 10); });
}

}  // namespace

BENCHMARK(TextEquality)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(TextEqualityOtherAlphabets)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(TextPrefix)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ObjectId)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(NumberEquality)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(SortedPageByText)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(SortedPageByNumber)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(TextScan)->Unit(benchmark::kMillisecond)->Iterations(20);
