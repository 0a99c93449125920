// Defragmentation by copy of a native database. A native file never reuses space, so the live
// content (user tables with their objects, and the parameter rows) is copied into a fresh
// database beside it, which then takes the old file's place; the old file stays as a backup until
// the new one is in place. The database must be closed everywhere: the copy runs under the
// administrator lock, and nothing is replaced unless every object was copied. Objects keep their
// ids, relations and stored files (a stored file's bytes are carried over from the old file, not
// read again from the path it once came from). Depends on lib_nebixdb.h (create, open, objects,
// layout routines, lock files), the layout constants, foundation (paths, unique ids, debug
// messages) and platform (files).
#include "engines/native/lib_nebixdb_defrag.h"

#include <algorithm>
#include <exception>
#include <random>

#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "platform/operator_log.h"

namespace nebix::native {

using namespace detail;
namespace L = layout;

namespace {

const String kParTable = u"[TAB_PAR]";
const String kCopySuffix = u"..temp";

// A key start from 1 to key length - 2, from a generator of this thread.
int64_t RandomKeyStart(size_t l_KeyLength) {
  thread_local std::mt19937 generator([] {
    const uint64_t seed = platform::RandomUint64(platform::Env::Default());
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    return std::mt19937(seq);
  }());
  std::uniform_int_distribution<int64_t> pick(1, static_cast<int64_t>(l_KeyLength) - 2);
  return pick(generator);
}

// The folder of a file name, with its delimiter ("./" for a bare name).
String FolderOf(const String& l_FileName) {
  const size_t slash = l_FileName.find_last_of(u'/');
  return slash == String::npos ? String(u"./") : l_FileName.substr(0, slash + 1);
}

// The raw value (tag and payload) of a 32-bit integer.
TBytes IntValue(int32_t l_Value) {
  TBytes value(5, 0);
  value[0] = L::kTagInteger;
  PutI32(value.data() + 1, l_Value);
  return value;
}

// True when the object holds a file value whose bytes were copied into the database.
bool HoldsStoredFile(const TdbeObject& l_Object) {
  const TdbeTableDef* def = l_Object.GetTableDef();
  if (def == nullptr) return false;
  for (const TdbeTableField& field : def->Fields) {
    TBytes value;
    l_Object.Get_(field.Name, value);
    if (value.size() >= 5 && value[0] == L::kTagFile && (GetI32(value.data() + 1) & 1) == 0) return true;
  }
  return false;
}

// Appends the stored chain at l_SourcePos of l_Source to the end of l_Target: its new position,
// the file's size and the bytes the chain takes. False on a damaged chain or a failed write.
bool CopyChain(platform::File* l_Source, int64_t l_SourcePos, platform::File* l_Target, int64_t& l_NewPos,
               int64_t& l_Size, int64_t& l_SizeInDB) {
  l_NewPos = FileSize(l_Target);
  if (l_NewPos < 0) return false;
  const uint8_t zero[4] = {};
  int64_t in = l_SourcePos + 4;
  int64_t out = l_NewPos;
  if (!WriteChecked(l_Target, out, zero, 4)) return false;
  out += 4;
  l_Size = 0;
  std::vector<uint8_t> piece(L::kFilePieceSize + 4);
  for (;;) {
    if (!ReadExact(l_Source, in, piece.data(), 4)) return false;
    in += 4;
    const int32_t n = GetI32(piece.data());
    if (n == 0) break;
    if (n < 0 || n > L::kFilePieceSize) return false;
    if (!ReadExact(l_Source, in, piece.data() + 4, n)) return false;
    if (!WriteChecked(l_Target, out, piece.data(), int64_t{n} + 4)) return false;
    in += n;
    out += int64_t{n} + 4;
    l_Size += n;
  }
  if (!WriteChecked(l_Target, out, zero, 4)) return false;
  out += 4;
  l_SizeInDB = out - l_NewPos;
  return true;
}

// Writes an object with a stored file into l_Target with its values as they are, its stored
// chain copied over and "FilePos", "FileSize" and "FileSizeInDB" pointing at the copy. The
// record writer cannot do this: it would read the file again from the path in the file value.
bool CopyWithStoredFile(TDatabaseEngine& l_Source, const TdbeObject& l_Object, TDatabaseEngine& l_Target) {
  const int32_t targetIndex = l_Target.TableDefs.GetIndex(l_Object.GetObjectType());
  const TdbeTableDef* def = l_Target.TableDefs.GetTableDef(targetIndex);
  const String& key = l_Target.dbProtection;
  if (def == nullptr || key.size() != static_cast<size_t>(L::kRecordKeyChars)) return false;
  l_Target.CheckDBOpen();
  std::shared_ptr<platform::File> source = l_Source.FileHandle();
  std::shared_ptr<platform::File> target = l_Target.FileHandle();

  int64_t newPos = 0, size = 0, sizeInDB = 0;
  if (!CopyChain(source.get(), l_Object.GetInt(u"FilePos", 0), target.get(), newPos, size, sizeInDB) ||
      newPos > INT32_MAX || size > INT32_MAX || sizeInDB > INT32_MAX) {
    return false;
  }

  // The values in the target's field order.
  std::vector<TBytes> values;
  int64_t plain = L::kRecordFixedSize;
  for (const TdbeTableField& field : def->Fields) {
    TBytes value;
    if (field.NameU == u"FILEPOS") {
      value = IntValue(static_cast<int32_t>(newPos));
    } else if (field.NameU == u"FILESIZE") {
      value = IntValue(static_cast<int32_t>(size));
    } else if (field.NameU == u"FILESIZEINDB") {
      value = IntValue(static_cast<int32_t>(sizeInDB));
    } else {
      l_Object.Get_(field.Name, value);
    }
    plain += 8 + static_cast<int64_t>(value.size());
    values.push_back(std::move(value));
  }
  const int64_t stored = L::WithSlack(plain);
  if (stored > L::kMaxFileSize) return false;
  std::vector<uint8_t> record(static_cast<size_t>(stored + L::kRecordBuildExtra), 0);
  const int64_t n = static_cast<int64_t>(values.size());
  PutI64(record.data() + L::kRecordKeyStartOffset, RandomKeyStart(key.size()));
  PutI64(record.data() + L::kRecordCountOffset, n);
  int64_t at = L::kRecordLengthsOffset + 8 * n;
  for (int64_t i = 0; i < n; ++i) {
    const TBytes& value = values[static_cast<size_t>(i)];
    PutI64(record.data() + L::kRecordLengthsOffset + 8 * i, static_cast<int64_t>(value.size()));
    if (!value.empty()) std::memcpy(record.data() + at, value.data(), value.size());
    at += static_cast<int64_t>(value.size());
  }
  // Scrambling is its own inverse, from the key start in the record's first byte.
  if (!UnscrambleRecord(record.data(), stored, key)) return false;

  const int64_t pos = FileSize(target.get());
  if (pos <= 0 || !WriteChecked(target.get(), pos, record.data(), stored)) return false;
  TdbePageItem item;
  item.StartPos = pos;
  item.Laenge = stored;
  item.ObjectID = l_Object.GetObjectID();
  item.RecordType = def->TypeName;
  item.TableIndex = targetIndex;
  item.PageIndex = -1;
  if (!AddPageItem(target.get(), l_Target.TableDefs, item)) return false;

  // The trailer that every record write leaves behind.
  const String text = item.RecordType + u"/" + item.ObjectID;
  const int64_t textBytes = 2 * static_cast<int64_t>(text.size());
  std::vector<uint8_t> trailer(static_cast<size_t>(L::kTrailerFixedSize + textBytes), 0);
  std::fill(trailer.begin(), trailer.begin() + L::kTrailerMarkBytes, 0xFF);
  PutI64(trailer.data() + 16, item.StartPos);
  PutI64(trailer.data() + 24, item.Laenge);
  PutI64(trailer.data() + 32, textBytes);
  PutText(trailer.data() + 40, text.data(), text.size());
  PutText(trailer.data() + 40 + textBytes, u"  ", 2);
  const int64_t end = FileSize(target.get());
  if (end > 0) WriteChecked(target.get(), end, trailer.data(), static_cast<int64_t>(trailer.size()));
  return true;
}

// Copies one object into l_Target keeping its id, its values and its relations.
bool CopyObject(TDatabaseEngine& l_Source, const TdbePageItem& l_Item, TDatabaseEngine& l_Target) {
  TdbeObject object;
  if (!object.GetObject(&l_Source, l_Item)) return false;
  const TdbeTableDef* def = object.GetTableDef();
  if (def == nullptr) return false;
  if (HoldsStoredFile(object) && def->GetIndex(u"FilePos") >= 0 &&
      object.GetInt(u"FilePos", 0) >= L::kDataStart) {
    return CopyWithStoredFile(l_Source, object, l_Target);
  }
  TdbeObject copy;
  if (!copy.CreateObject(&l_Target, object.GetObjectType())) return false;
  for (const TdbeTableField& field : def->Fields) {
    TBytes value;
    object.Get_(field.Name, value);
    copy.Replace_(field.Name, value);
  }
  copy.SetObjectID(object.GetObjectID());
  copy.Parent = object.Parent;
  copy.Child = object.Child;
  return !copy.Update().empty();
}

// Copies definitions and objects of l_Source into l_Target, reporting 0..10 for the definitions
// and 10..90 for the objects. False when anything was not copied.
bool CopyContent(TDatabaseEngine& l_Source, TDatabaseEngine& l_Target, const TDefragProgress& l_Progress) {
  std::shared_ptr<platform::File> file = l_Source.FileHandle();
  const int32_t count = l_Source.TableDefs.Count();
  int64_t objects = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (l_Progress) l_Progress(static_cast<double>(i + 1) / count * 10.0);
    const TdbeTableDef* def = l_Source.TableDefs.GetTableDef(i);
    if (def->TypeName.empty() || def->TypeName[0] == u'[') continue;
    if (!l_Target.AddTableDef(*def)) return false;
    TdbePageItems items;
    ReadLiveItems(file.get(), l_Source.TableDefs, i, items);
    objects += static_cast<int64_t>(items.size());
  }

  const double step = objects > 0 ? 80.0 / static_cast<double>(objects) : 0.0;
  double done = 10.0;
  bool complete = true;
  for (int32_t i = 0; i < count; ++i) {
    const TdbeTableDef* def = l_Source.TableDefs.GetTableDef(i);
    if (def->TypeName.empty() || (def->TypeName[0] == u'[' && def->TypeName != kParTable)) continue;
    TdbePageItems items;
    if (!ReadLiveItems(file.get(), l_Source.TableDefs, i, items)) return false;
    for (const TdbePageItem& item : items) {
      done += step;
      if (l_Progress) l_Progress(done);
      if (!CopyObject(l_Source, item, l_Target)) {
        DebugMessage(u"lib_nebix:defrag: fehler in clone der Tabelle " + def->TypeName + u"objectid:" +
                     item.ObjectID);
        // The others are still copied (and reported), but an incomplete copy replaces nothing.
        complete = false;
      }
    }
  }
  return complete;
}

}  // namespace

int32_t DefragDatabase(const String& l_FileName, const TDefragProgress& l_Progress) {
  auto report = [&](double l_Value) {
    if (l_Progress) l_Progress(l_Value);
  };
  report(0);
  if (!IsExistingFile(l_FileName)) return kErrFileStoreFailed;
  // Open in this process or in another one: the copy would miss their later writes.
  if (LockFilesInUse(l_FileName)) {
    SetLastDbeError(kErrDatabaseInUse, l_FileName);
    return kErrFileStoreFailed;
  }
  // Every name is a database's (an unknown extension opens as SQLite) unless it holds "..", which
  // no client's database name may: the copy, its journal and its lock files all carry it, so none
  // of them is another database's file.
  const String temp = l_FileName + kCopySuffix;
  if (CreateDatabase(temp) != 0) return kErrFileStoreFailed;

  const String adminLock = AdminLockFileName(l_FileName);
  std::unique_ptr<platform::File> adminGuard;
  std::unique_ptr<TDatabaseEngine> source, target;
  bool complete = false;
  try {
    if (OpenDatabase(l_FileName, source) && source->LockFileOpenAdmin() == 0 && OpenDatabase(temp, target)) {
      complete = CopyContent(*source, *target, l_Progress);
      if (std::shared_ptr<platform::File> file = target->FileHandle()) complete = file->Sync() && complete;
    } else if (source && source->DBIsOpen()) {
      SetLastDbeError(kErrDatabaseInUse, l_FileName);
    }
  } catch (const std::exception& e) {
    DebugException(u"DefragDatabase", l_FileName, &e, false);
    DebugMessage(u"lib_nebix: Fehler in der Defragmentierung");
    complete = false;
  }
  // A handle of our own keeps the administrator lock in place after the source closes, so that
  // nobody opens the database between the copy and the moves.
  platform::OpenOptions hold;
  hold.write = false;
  hold.create = platform::FileCreate::kMustExist;
  hold.share = platform::FileShare::kAll;
  if (complete) adminGuard = platform::Env::Default()->OpenFile(PathOf(adminLock), hold);
  if (target) target->CloseDB();
  if (source) source->CloseDB();

  int32_t result = kErrFileStoreFailed;
  if (complete) {
    report(90);
    platform::Env* env = platform::Env::Default();
    // One step, so that a crash never leaves the name without a database. A file system that
    // cannot swap still replaces the name in one step; the old file is then gone at once.
    if (env->ExchangeFiles(PathOf(temp), PathOf(l_FileName)) ||
        env->RenameFile(PathOf(temp), PathOf(l_FileName), true)) {
      // Both files hold the same objects, so a power loss leaves them whichever name holds which;
      // but a swap that may not be on the disk is not answered as done.
      result = env->SyncFolder(PathOf(FolderOf(l_FileName))) ? 0 : kErrFileStoreFailed;
    }
  }
  // The old file after a swap, or the copy that was not used.
  RemoveFile(temp);
  adminGuard.reset();
  RemoveFreeLockFile(adminLock);
  if (result == 0) report(100);
  return result;
}

bool RecoverDefragLeftovers(const String& l_FileName) {
  if (l_FileName.empty() || IsExistingFile(l_FileName)) return false;
  platform::Env* env = platform::Env::Default();
  const String folder = FolderOf(l_FileName);
  const size_t slash = l_FileName.find_last_of(u'/');
  const String prefix = (slash == String::npos ? l_FileName : l_FileName.substr(slash + 1)) + u".";
  std::vector<platform::DirEntry> entries;
  if (!env->ListFolder(PathOf(folder), &entries)) return false;
  // A backup name ends in a unique id: digits, dots and exactly two dashes.
  auto isBackup = [&](const String& l_Name) {
    if (l_Name.size() <= prefix.size() || l_Name.compare(0, prefix.size(), prefix) != 0) return false;
    int dashes = 0;
    for (size_t i = prefix.size(); i < l_Name.size(); ++i) {
      const char16_t c = l_Name[i];
      if (c == u'-') {
        ++dashes;
      } else if (c != u'.' && (c < u'0' || c > u'9')) {
        return false;
      }
    }
    return dashes == 2;
  };
  std::vector<platform::DirEntry> backups;
  for (platform::DirEntry& entry : entries) {
    if (!entry.facts.is_dir && !entry.facts.is_link && isBackup(Utf8ToString(entry.name)))
      backups.push_back(std::move(entry));
  }
  std::sort(backups.begin(), backups.end(), [](const platform::DirEntry& a, const platform::DirEntry& b) {
    return a.facts.mtime_ns > b.facts.mtime_ns;
  });
  for (const platform::DirEntry& backup : backups) {
    const std::string path = PathOf(folder) + backup.name;
    platform::OpenOptions options;
    options.write = false;
    options.create = platform::FileCreate::kMustExist;
    options.share = platform::FileShare::kAll;
    std::unique_ptr<platform::File> file = env->OpenFile(path, options);
    TdbeHeader header;
    const bool valid = file && ReadDbHeader(file.get(), header) && header.Version == L::kHeaderVersion;
    file.reset();
    // Never over a database that someone made meanwhile.
    if (valid && env->RenameFile(path, PathOf(l_FileName), false)) {
      env->SyncFolder(PathOf(folder));
      platform::OperatorMessage(
          "Native Datenbank: aus der Sicherung einer abgebrochenen Defragmentierung wiederhergestellt: " +
          PathOf(l_FileName));
      return true;
    }
  }
  return false;
}

}  // namespace nebix::native
