// The memory a native transaction holds as it grows: for 10,000, 100,000 and 1,000,000 creates (or
// the sizes given) in one transaction, a child process makes a new database, creates that many
// objects of two fields under client ids in one transaction through the engine front and commits
// it; the program prints the child's peak resident memory, its resident memory just before the
// transaction began and the growth between them. A table takes at most 99,050 creates, so the
// creates fill tables "Item1", "Item2", ... of 90,000 objects each (made before the transaction).
//
// Usage: transaction_memory [size ...] (default 10000 100000 1000000)
// Depends on the engine front and the settings store.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "platform/settings_store.h"

namespace nebix {
namespace {

constexpr int64_t kPerTable = 90000;

String TableOf(int64_t l_Number) {
  return u"Item" + IntToStrSafe(static_cast<int32_t>(l_Number / kPerTable + 1));
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when not found.
long StatusKb(const char* l_Field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(l_Field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, l_Field) == 0 && line.size() > length && line[length] == ':')
      return std::atol(line.c_str() + length + 1);
  }
  return -1;
}

// Runs in the child: l_Count creates in one transaction; writes the resident memory before the
// transaction to l_Report. Exit status 0 when all of it was committed.
int CreateInOneTransaction(const std::filesystem::path& l_Folder, int64_t l_Count, int l_Report) {
  const String file = Utf8ToString((l_Folder / ("memory" + std::to_string(l_Count) + ".nebix")).string());
  std::unique_ptr<front::TDatabaseEngine> db;
  if (front::CreateDatabase(file, 0, u"", u"", u"", 0, 0) != 0 ||
      !front::OpenDatabase(file, db, 0, u"", u"", u"", u"", 0, 0, 0))
    return 2;
  for (int64_t made = 0; made < l_Count; made += kPerTable) {
    TdbeTableDef def;
    def.TypeName = TableOf(made);
    def.AddField(u"Name", 0, kVarTypeVarchar, 0, 0);
    def.AddField(u"Nr", 0, kVarTypeInteger, 0, 0);
    if (!db->AddTableDef(def)) return 3;
  }
  const long before = StatusKb("VmRSS");
  if (write(l_Report, &before, sizeof before) != static_cast<ssize_t>(sizeof before)) return 4;
  db->TransBegin();
  for (int64_t i = 0; i < l_Count; ++i) {
    std::unique_ptr<front::TdbeObject> o = db->CreateObject(TableOf(i));
    if (!o) return 5;
    const String id = u"c" + IntToStrSafe(static_cast<int32_t>(i));
    o->SetObjectID(id);
    o->SetText(u"Name", u"Name " + id);
    o->SetInt(u"Nr", static_cast<int32_t>(i));
    if (o->Update() != id) return 6;
  }
  if (!db->TransEnd(true)) return 7;
  db->CloseAndFree();
  return 0;
}

}  // namespace
}  // namespace nebix

int main(int argc, char** argv) {
  using namespace nebix;
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::max<int64_t>(std::atoll(argv[i]), 1));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  std::string pattern = (std::filesystem::temp_directory_path() / "transaction_memory_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  platform::SettingsStore::SetDefaultPath((folder / "registry.conf").string());

  std::printf("%10s %14s %16s %14s\n", "creates", "peak RSS MB", "before begin MB", "growth MB");
  int result = 0;
  for (int64_t size : sizes) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      close(pipe_fds[0]);
      _exit(CreateInOneTransaction(folder, size, pipe_fds[1]));
    }
    close(pipe_fds[1]);
    long before = -1;
    if (read(pipe_fds[0], &before, sizeof before) != static_cast<ssize_t>(sizeof before)) before = -1;
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%lld creates failed (status %d)\n", static_cast<long long>(size),
                   WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      result = 1;
      continue;
    }
    const double peak = usage.ru_maxrss / 1024.0;  // kB on Linux
    std::printf("%10lld %14.1f %16.1f %14.1f\n", static_cast<long long>(size), peak, before / 1024.0,
                peak - before / 1024.0);
    std::filesystem::remove(folder / ("memory" + std::to_string(size) + ".nebix"));
  }
  std::filesystem::remove_all(folder);
  return result;
}
