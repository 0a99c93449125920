// An SQLite file layer for tests, put in front of the default one: it counts every file's writes
// since its last sync by name and the syncs of database, WAL and journal files, makes the next so
// many of those syncs fail, as a failing disk does, and lets a test look at the disk before each
// change. Installed as SQLite's default once, for the whole test program; SQLite files that the
// Env does not reach are watched through it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace nebix::testing {

// The default file layer with every file's unsynced writes counted by name.
struct SyncWatch {
  static SyncWatch& Get() {
    static SyncWatch watch;
    return watch;
  }
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::string name;
    bool tracked;  // a database, its WAL or its journal (temporary files never need a sync)
  };

  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
  sqlite3_io_methods io{};
  std::mutex mutex;
  std::map<std::string, int> unsynced;  // file name -> writes since its last sync
  std::atomic<int> failSyncs{0};        // the next so many syncs of tracked files fail
  std::atomic<int> syncs{0};            // syncs of tracked files so far
  // Called before every write, truncation and sync of any file, with the file's name: a test looks
  // at the disk as a power loss at that moment would leave it. Set while no SQLite call runs.
  std::function<void(const std::string&)> beforeChange;

  void Note(const std::string& l_Name, bool l_Synced) {
    std::lock_guard<std::mutex> guard(mutex);
    if (l_Synced) {
      unsynced.erase(l_Name);
    } else {
      ++unsynced[l_Name];
    }
  }
  std::string Unsynced() {
    std::lock_guard<std::mutex> guard(mutex);
    std::string names;
    for (const auto& [name, count] : unsynced) names += name + " (" + std::to_string(count) + " writes) ";
    return names;
  }

  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static File* Own(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  void Install() {
    if (real != nullptr) return;
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "syncwatch";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
      SyncWatch& w = Get();
      File* own = Own(f);
      own->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
      new (&own->name) std::string(name != nullptr ? name : "");
      own->tracked = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
      const int rc = w.real->xOpen(w.real, name, own->real, flags, out);
      own->base.pMethods = rc == SQLITE_OK && own->real->pMethods != nullptr ? &w.io : nullptr;
      if (own->base.pMethods == nullptr) own->name.~basic_string();
      return rc;
    };
    io.iVersion = 3;
    io.xClose = [](sqlite3_file* f) {
      const int rc = Real(f)->pMethods->xClose(Real(f));
      Own(f)->name.~basic_string();
      return rc;
    };
    io.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xRead(Real(f), b, n, o);
    };
    io.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      if (Get().beforeChange) Get().beforeChange(Own(f)->name);
      if (Own(f)->tracked) Get().Note(Own(f)->name, false);
      return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    };
    io.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
      if (Get().beforeChange) Get().beforeChange(Own(f)->name);
      if (Own(f)->tracked) Get().Note(Own(f)->name, false);
      return Real(f)->pMethods->xTruncate(Real(f), s);
    };
    io.xSync = [](sqlite3_file* f, int flags) {
      if (Get().beforeChange) Get().beforeChange(Own(f)->name);
      if (Own(f)->tracked && Get().failSyncs.load() > 0) {
        --Get().failSyncs;
        return SQLITE_IOERR_FSYNC;
      }
      const int rc = Real(f)->pMethods->xSync(Real(f), flags);
      if (Own(f)->tracked) ++Get().syncs;
      if (rc == SQLITE_OK) Get().Note(Own(f)->name, true);
      return rc;
    };
    io.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); };
    io.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    io.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    io.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
    };
    io.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return Real(f)->pMethods->xFileControl(Real(f), op, a);
    };
    io.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    io.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    io.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
      return Real(f)->pMethods->xShmMap(Real(f), p, s, e, m);
    };
    io.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      return Real(f)->pMethods->xShmLock(Real(f), o, n, fl);
    };
    io.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    io.xShmUnmap = [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); };
    io.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return Real(f)->pMethods->xFetch(Real(f), o, n, p);
    };
    io.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return Real(f)->pMethods->xUnfetch(Real(f), o, p);
    };
    sqlite3_vfs_register(&vfs, 1);
  }
};

}  // namespace nebix::testing
