// Work by a client's id as a database grows, native and SQLite side by side through the engine
// front (the layer the protocol server calls): a database is filled with objects under client
// ids, and at 10,000, 100,000 and 1,000,000 objects (or up to the size given) the program times
// one lookup of an id no table holds (the first lookup of a table reads it once), then 1,000
// creates under new client ids (each first asks whether the id exists, as the protocol's create
// does; the 1,000 in one transaction, so that one sync is counted and not a thousand) and 1,000
// reads by bare id of objects spread over the whole database, best of three rounds.
//
// A native table holds at most 99,050 slots, so both kinds fill tables "Item1", "Item2", ... of
// 90,000 objects each (room for the timed creates); the timed creates go into "Item1", the
// fullest table, and the reads find their object in any table.
//
// Usage: ids_at_scale [largest size, default 1000000] [folder, default a new one under /tmp]
// Prints one line per kind and size. Depends on the engine front and the settings store.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "platform/settings_store.h"

namespace nebix {
namespace {

constexpr int64_t kPerTable = 90000;
constexpr int kRounds = 3;
constexpr int kTimed = 1000;
constexpr int64_t kFillBatch = 10000;

using Clock = std::chrono::steady_clock;
double Millis(Clock::time_point l_Start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - l_Start).count();
}

String TableOf(int64_t l_Number) {
  return u"Item" + IntToStrSafe(static_cast<int32_t>(l_Number / kPerTable + 1));
}
String IdOf(const char* l_Prefix, int64_t l_Number) {
  return Utf8ToString(l_Prefix) + IntToStrSafe(static_cast<int32_t>(l_Number));
}

class Side {
 public:
  Side(const std::filesystem::path& l_Folder, const char* l_Name)
      : file_(Utf8ToString((l_Folder / l_Name).string())) {
    if (front::CreateDatabase(file_, 0, u"", u"", u"", 0, 0) != 0 ||
        !front::OpenDatabase(file_, db_, 0, u"", u"", u"", u"", 0, 0, 0)) {
      std::fprintf(stderr, "cannot make %s\n", StringToUtf8(file_).c_str());
      std::exit(1);
    }
  }
  ~Side() {
    if (db_) db_->CloseAndFree();
  }

  // Fills up to l_Count objects in transactions of at most kFillBatch, each in one table.
  bool FillTo(int64_t l_Count) {
    while (count_ < l_Count) {
      const String table = TableOf(count_);
      if (!MakeTable(table)) return false;
      const int64_t end = std::min({l_Count, count_ + kFillBatch, (count_ / kPerTable + 1) * kPerTable});
      db_->TransBegin();
      for (; count_ < end; ++count_) {
        if (!Create(table, IdOf("f", count_), false)) {
          db_->TransEnd(false);
          return false;
        }
      }
      if (!db_->TransEnd(true)) return false;
    }
    return true;
  }
  // Times a lookup of an id that no table holds (the first lookup of a table after it grew
  // without one reads it once), then, kRounds times each, kTimed creates under new ids (each
  // checked first) into the first and fullest table and kTimed reads by bare id of objects
  // anywhere in the database; the best round of each counts.
  bool Measure(int64_t l_Size, double& l_FirstMs, double& l_CreateMs, double& l_ReadMs) {
    Clock::time_point start = Clock::now();
    if (db_->ObjectExists(u"missing", String())) return false;
    l_FirstMs = Millis(start);
    l_CreateMs = l_ReadMs = 1e300;
    std::mt19937_64 random(static_cast<uint64_t>(l_Size));
    std::uniform_int_distribution<int64_t> pick(0, count_ - 1);
    for (int round = 0; round < kRounds; ++round) {
      start = Clock::now();
      db_->TransBegin();
      for (int i = 0; i < kTimed; ++i) {
        if (!Create(TableOf(0), IdOf("n", (l_Size * kRounds + round) * kTimed + i), true)) {
          db_->TransEnd(false);
          return false;
        }
      }
      if (!db_->TransEnd(true)) return false;
      l_CreateMs = std::min(l_CreateMs, Millis(start));
      start = Clock::now();
      int found = 0;
      for (int i = 0; i < kTimed; ++i) {
        std::unique_ptr<front::TdbeObject> o;
        if (db_->GetObject(IdOf("f", pick(random)), o, String()) && o && !o->GetText(u"Name", u"").empty())
          ++found;
      }
      l_ReadMs = std::min(l_ReadMs, Millis(start));
      if (found != kTimed) return false;
    }
    return true;
  }

 private:
  bool MakeTable(const String& l_Table) {
    if (made_.count(l_Table) != 0) return true;
    made_.insert(l_Table);
    TdbeTableDef def;
    def.TypeName = l_Table;
    def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
    def.AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
    return db_->AddTableDef(def);
  }
  // One object under a client id; with l_Check only when the id is not taken in the table.
  bool Create(const String& l_Table, const String& l_ID, bool l_Check) {
    if (l_Check && db_->ObjectExists(l_ID + u"@" + l_Table, String())) return false;
    std::unique_ptr<front::TdbeObject> o = db_->CreateObject(l_Table);
    if (!o) return false;
    o->SetObjectID(l_ID);
    o->SetText(u"Name", u"Name " + l_ID);
    o->SetInt(u"Nr", static_cast<int32_t>(count_));
    return o->Update() == l_ID;
  }

  String file_;
  std::unique_ptr<front::TDatabaseEngine> db_;
  int64_t count_ = 0;
  std::set<String> made_;  // the tables made so far (the database is new)
};

}  // namespace
}  // namespace nebix

int main(int argc, char** argv) {
  using namespace nebix;
  const int64_t largest = argc > 1 ? std::max<int64_t>(std::atoll(argv[1]), 1) : 1000000;
  std::filesystem::path folder;
  if (argc > 2) {
    folder = argv[2];
    std::filesystem::create_directories(folder);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "ids_at_scale_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    folder = pattern;
  }
  platform::SettingsStore::SetDefaultPath((folder / "registry.conf").string());
  std::vector<int64_t> sizes;
  for (int64_t size = 10000; size < largest; size *= 10) sizes.push_back(size);
  sizes.push_back(largest);

  std::printf("%-7s %10s %16s %16s %16s\n", "kind", "objects", "first lookup ms", "1000 creates ms",
              "1000 reads ms");
  for (const char* name : {"native.nebix", "sqlite.nebixdbx"}) {
    Side side(folder, name);
    const char* kind = name[0] == 'n' ? "native" : "sqlite";
    for (int64_t size : sizes) {
      double first = 0, creates = 0, reads = 0;
      if (!side.FillTo(size) || !side.Measure(size, first, creates, reads)) {
        std::fprintf(stderr, "%s: failed at %lld objects\n", kind, static_cast<long long>(size));
        return 1;
      }
      std::printf("%-7s %10lld %16.1f %16.1f %16.1f\n", kind, static_cast<long long>(size), first, creates,
                  reads);
      std::fflush(stdout);
    }
  }
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
