// The engine kinds: their fixed descriptions, the registry of the engines that are built, and the
// free procedures that name a kind, decide a file's kind and create, open and defragment a
// database with the engine of its kind. To add an engine, write its adapter and put one line into
// BuiltInEngines(). Depends on front/lib_nebix.h, foundation/ (texts, debug log) and model/.
#include <mutex>
#include <shared_mutex>

#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "platform/env.h"

namespace nebix::front {

namespace {

// Kinds 2 to 7 in code order.
const std::vector<TEngineKind>& KindTable() {
  static const std::vector<TEngineKind> table = [] {
    auto kind = [](int32_t l_Code, const char16_t* l_Name, const char16_t* l_DetectText,
                   std::vector<String> l_Extensions, const char16_t* l_ParTable, const char16_t* l_Wild,
                   const char16_t* l_WildSingle, int64_t l_BlockSize, int32_t l_DefragWithout,
                   int32_t l_CreateWithout) {
      return TEngineKind{l_Code, l_Name,       l_DetectText, std::move(l_Extensions), l_ParTable,
                         l_Wild, l_WildSingle, l_BlockSize,  l_DefragWithout,         l_CreateWithout};
    };
    return std::vector<TEngineKind>{
        kind(kKindNative, u"nebix", u" (nebix)", {u".nebix"}, u"[TAB_PAR]", u"*", u"?", 1000000, 1001, 1001),
        kind(kKindWeb, u"mysql", u" (mysql)", {u".nebixphp"}, u"[TAB_PAR]", u"%", u"_", 500000, 0, 1001),
        kind(kKindFileFolder, u"nas", u" (nas)", {u".nebixnas", u".dropbox", u".hidrive", u".cloud"},
             u"[TAB_PAR]", u"*", u"?", 1000000, 0, 1001),
        kind(kKindSql, u"sql", u" (sql)", {u".nebixsql"}, u"$TAB_PAR", u"%", u"_", 1000000, 0,
             kErrCreateDatabase),
        kind(kKindSqlite, u"nebixdbx", u" (sqlite)", {u".nebixdbx", u".s3db"}, u"$TAB_PAR", u"%", u"_",
             1000000, 1001, 1001),
        kind(kKindCloud, u"cloud", u" (cloud-server)", {u".nebixcloud"}, u"[TAB_PAR]", u"%", u"%", 1000000,
             1001, kResultRemoteCannotCreate),
    };
  }();
  return table;
}

// The engines that are built, one line each. The kind 3 has no engine yet; the sql kind
// (5) needs none: its databases are "created" (-1032) and never open.
std::vector<std::pair<int32_t, TEngineEntry>> BuiltInEngines() {
  return {
      {kKindNative, NativeEngineEntry()},
      {kKindWeb, WebEngineEntry()},
      {kKindFileFolder, FileFolderEngineEntry()},
      {kKindSqlite, SqliteEngineEntry()},
      {kKindCloud, CloudEngineEntry()},
  };
}

struct Registry {
  std::shared_mutex mutex;
  std::vector<std::pair<int32_t, TEngineEntry>> entries;  // guarded by mutex
};

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();
    r->entries = BuiltInEngines();
    return r;
  }();
  return *registry;
}

void Log(const char16_t* l_Tag, const String& l_Text) { DebugLog(l_Tag, l_Text, 4); }

// The text before the first "|".
String CutAtBar(const String& l_FileName) {
  const size_t bar = l_FileName.find(u'|');
  return bar == String::npos ? l_FileName : l_FileName.substr(0, bar);
}

// The extension from the last "." on, unless a path delimiter or ":" follows it.
String FileExtension(const String& l_Name) {
  const size_t dot = l_Name.rfind(u'.');
  if (dot == String::npos) return String();
  if (l_Name.find_first_of(u"/\\:", dot) != String::npos) return String();
  return l_Name.substr(dot);
}

// The kind whose extensions hold that of the name; 0 for an extension no kind has.
int32_t KindOfExtension(const String& l_Name) {
  const String ext = LowerCase(FileExtension(l_Name));
  for (const TEngineKind& kind : KindTable()) {
    for (const String& known : kind.Extensions) {
      if (known == ext) return kind.Code;
    }
  }
  return 0;
}

}  // namespace

const TEngineKind* FindEngineKind(int32_t l_Kind) {
  if (l_Kind < kKindNative || l_Kind > kKindCloud) return nullptr;
  return &KindTable()[static_cast<size_t>(l_Kind - kKindNative)];
}

TEngineEntry EngineEntry(int32_t l_Kind) {
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  for (const auto& [kind, entry] : registry.entries) {
    if (kind == l_Kind) return entry;
  }
  return TEngineEntry();
}

TEngineEntry RegisterEngine(int32_t l_Kind, TEngineEntry l_Entry) {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  for (auto& [kind, entry] : registry.entries) {
    if (kind == l_Kind) {
      std::swap(entry, l_Entry);
      return l_Entry;
    }
  }
  registry.entries.emplace_back(l_Kind, std::move(l_Entry));
  return TEngineEntry();
}

// ---------------------------------------------------------------------------------------------

String DatabaseTypeName(int32_t l_Kind) {
  if (l_Kind == kKindAuto) return u"auto";
  if (l_Kind == kKindInvalid) return u"invalid";
  const TEngineKind* kind = FindEngineKind(l_Kind);
  return kind != nullptr ? kind->Name : String(u"unknown");
}

int32_t CheckFileType(const String& l_FileName, int32_t l_Kind) {
  const String name = CutAtBar(l_FileName);
  if (l_Kind > 0) {
    if (DebugLogActive()) Log(u"NEBIX:CheckFileType", name + u" (" + DatabaseTypeName(l_Kind) + u")");
    return l_Kind;
  }
  const int32_t known = KindOfExtension(name);
  const int32_t result = known != 0 ? known : kKindSqlite;
  if (DebugLogActive()) Log(u"NEBIX:CheckFileType", name + FindEngineKind(result)->DetectText);
  return result;
}

int32_t CreateDatabase(const String& l_FileName, int32_t l_Kind, const String& l_User,
                       const String& l_Password, const String& l_Host, int32_t l_Option1, int32_t l_Option2) {
  int32_t result = kResultNoEngineKind;
  const int32_t kind = CheckFileType(l_FileName, l_Kind);
  if (DebugLogActive()) Log(u"NEBIX:CreateDatabase", DatabaseTypeName(kind) + u": " + l_FileName);
  const TEngineEntry entry = EngineEntry(kind);
  if (!entry.Create) {
    const TEngineKind* description = FindEngineKind(kind);
    return description != nullptr ? description->CreateWithoutEngine : result;
  }
  TEngineArgs args{l_FileName, l_User, l_Password, l_Host, String(), l_Option1, l_Option2, 0};
  result = entry.Create(args);
  if (result != 0) return result;

  // The new database gets the folder-store tables before anybody else opens it.
  result = kErrCreateDatabase;
  std::unique_ptr<TDatabaseEngine> database;
  if (OpenDatabase(l_FileName, database, kind, l_User, l_Password, l_Host, String(), l_Option1, l_Option2,
                   0)) {
    // A database without them is not answered as made.
    const bool tables = database->DirMakeFileSystemTables();
    database->CloseAndFree();
    if (tables) result = 0;
  }
  return result;
}

bool OpenDatabase(const String& l_FileName, std::unique_ptr<TDatabaseEngine>& l_Database, int32_t l_Kind,
                  const String& l_User, const String& l_Password, const String& l_Host, const String& l_Extra,
                  int32_t l_Option1, int32_t l_Option2, int32_t l_Option3) {
  l_Database.reset();
  const int32_t kind = CheckFileType(l_FileName, l_Kind);
  auto database = std::make_unique<TDatabaseEngine>();
  database->dbtype = kind;
  if (DebugLogActive()) Log(u"NEBIX:OpenDatabase", DatabaseTypeName(kind) + u": " + l_FileName);
  const TEngineEntry entry = EngineEntry(kind);
  if (!entry.Open) return false;
  TEngineArgs args{l_FileName, l_User, l_Password, l_Host, l_Extra, l_Option1, l_Option2, l_Option3};
  std::unique_ptr<IEngineDatabase> engine;
  // A failed open may leave a half-made engine behind; it dies here with its unique_ptr.
  if (!entry.Open(args, engine) || !engine) return false;
  database->Attach(kind, std::move(engine));
  l_Database = std::move(database);
  return true;
}

int32_t DefragDatabase(const String& l_FileName, int32_t l_Kind, const TProgressProc& l_Progress) {
  const int32_t kind = CheckFileType(l_FileName, l_Kind);
  if (DebugLogActive()) Log(u"NEBIX:DefragDatabase", DatabaseTypeName(kind) + u": " + l_FileName);
  const TEngineKind* description = FindEngineKind(kind);
  if (description == nullptr) return kResultNoEngineKind;
  // Only native and SQLite databases are defragmented by their engine; the other kinds answer by
  // their description whatever engine is registered.
  if (kind != kKindNative && kind != kKindSqlite) return description->DefragWithoutEngine;
  const TEngineEntry entry = EngineEntry(kind);
  if (entry.Defrag) return entry.Defrag(l_FileName, l_Progress);
  return description->DefragWithoutEngine;
}

TNamesBeside NamesBeside(const String& l_FileName) {
  const TEngineEntry entry = EngineEntry(CheckFileType(l_FileName, kKindAuto));
  return entry.NamesBeside ? entry.NamesBeside(l_FileName) : TNamesBeside();
}

bool IsEngineFileBeside(const String& l_DatabaseName, const String& l_FileName) {
  const TEngineEntry entry = EngineEntry(CheckFileType(l_DatabaseName, kKindAuto));
  if (entry.IsEngineFile) return entry.IsEngineFile(l_FileName);
  platform::FileFacts facts;
  return platform::Env::Default()->GetFacts(StringToUtf8(l_FileName), &facts) && facts.size == 0;
}

bool HoldsDatabase(const String& l_FileName) {
  if (KindOfExtension(l_FileName) != 0) return true;
  // The SQLite engine tells its own side files (and lock and claim files, which hold nothing) from
  // a database by the file's header.
  const TEngineEntry entry = EngineEntry(kKindSqlite);
  return entry.IsEngineFile && !entry.IsEngineFile(l_FileName);
}

}  // namespace nebix::front
