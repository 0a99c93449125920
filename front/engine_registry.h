// The engine kinds and the registry of their engines. Every kind code has a fixed description
// (its name, file extensions, wildcards, parameter table, block size); the kinds whose engine is
// built also have entry points to create, open and defragment a database, registered by kind code
// in lib_nebix_kinds.cpp. A kind without entry points is known but absent: its databases neither
// create nor open. Depends on front/engine_interface.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "front/engine_interface.h"

namespace nebix::front {

inline constexpr int32_t kKindAuto = 0;
inline constexpr int32_t kKindNative = 2;
inline constexpr int32_t kKindWeb = 3;
inline constexpr int32_t kKindFileFolder = 4;
inline constexpr int32_t kKindSql = 5;
inline constexpr int32_t kKindSqlite = 6;
inline constexpr int32_t kKindCloud = 7;
inline constexpr int32_t kKindInvalid = 1001;

// What never changes for a kind, engine or not.
struct TEngineKind {
  int32_t Code = 0;
  String Name;                     // DatabaseTypeName
  String DetectText;               // written behind the file name when the extension decided
  std::vector<String> Extensions;  // lower case, with the dot
  String TabParTable;
  String WildChars;
  String WildSingleChar;
  int64_t DirFileBlockSize = 100000;
  // DefragDatabase for a kind whose defragmentation does not reach an engine.
  int32_t DefragWithoutEngine = 1001;
  // CreateDatabase for a kind without a create entry point: 1001, or what the kind's create
  // always gives whatever its engine (the cloud kind cannot create remote databases: 2; an sql
  // database is "created" but never opens: -1032).
  int32_t CreateWithoutEngine = 1001;
};

// The kind of a code from 2 to 7; nullptr for every other code.
const TEngineKind* FindEngineKind(int32_t l_Kind);

// What the front passes to an engine's create and open entry points.
struct TEngineArgs {
  String FileName;
  String User;
  String Password;
  String Host;
  String Extra;  // the web engine's table prefix, the cloud engine's auxiliary data
  int32_t Option1 = 0;
  int32_t Option2 = 0;
  int32_t Option3 = 0;
};

// The bare file names that a database keeps files under beside it (its lock files): whole names,
// and prefixes that such a name starts with.
struct TNamesBeside {
  std::vector<String> Names;
  std::vector<String> Prefixes;
};

// The entry points of an engine kind. Each may be empty; none may throw.
struct TEngineEntry {
  // 0, or the engine's result code.
  std::function<int32_t(const TEngineArgs&)> Create;
  // True when open; l_Engine then holds the engine object. On false l_Engine may hold a half-made
  // engine, which the front frees.
  std::function<bool(const TEngineArgs&, std::unique_ptr<IEngineDatabase>& l_Engine)> Open;
  // 0, or the engine's result code.
  std::function<int32_t(const String& l_FileName, const TProgressProc& l_Progress)> Defrag;
  // The names beside the database l_FileName that the engine keeps files under; none when empty.
  std::function<TNamesBeside(const String& l_FileName)> NamesBeside;
  // True when the file l_FileName, under one of those names, is one the engine made rather than
  // another database; when empty, an empty file counts as the engine's.
  std::function<bool(const String& l_FileName)> IsEngineFile;
};

// The entry points registered for a kind; empty ones for an absent kind. Any thread.
TEngineEntry EngineEntry(int32_t l_Kind);
// Puts entry points in place for a kind (an empty entry makes the kind absent). Returns what was
// registered before. Any thread; callers already holding an entry keep their copy.
TEngineEntry RegisterEngine(int32_t l_Kind, TEngineEntry l_Entry);

// The entry points of each built engine, one adapter per kind in front/adapters/ (its README says
// how to add a kind).
TEngineEntry NativeEngineEntry();
// The entry points of the file-folder engine (front/adapters/filefolder_adapter.cpp).
TEngineEntry FileFolderEngineEntry();
// The entry points of the SQLite engine (front/adapters/sqlite_adapter.cpp).
TEngineEntry SqliteEngineEntry();
// The entry points of the web engine (front/adapters/web_adapter.cpp).
TEngineEntry WebEngineEntry();
// The entry points of the cloud client engine (front/adapters/cloud_adapter.cpp).
TEngineEntry CloudEngineEntry();

}  // namespace nebix::front
