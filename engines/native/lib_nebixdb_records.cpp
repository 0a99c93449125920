// Record encoding, scrambling and the write-back of native objects: the object's life cycle
// (new, loaded, in edit, aborted), cloning, soft deletion, the in-memory image of UpdateTemp,
// copied files, the placement rules (in place when the record fits, appended with slack
// otherwise, appended without slack inside transactions), the slot item and the trailer.
// The record key comes from model/lib_recordkey.h. Depends on lib_nebixdb.h, foundation (texts,
// debug log), model (result codes, object ids) and platform (files, settings store, random).
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <random>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_gather.h"
#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "platform/settings_store.h"

static_assert(nebix::native::layout::kRecordKeyChars == nebix::kRecordKeyChars);

namespace nebix::native {

using namespace detail;
namespace L = layout;

// ---------------------------------------------------------------------------------------------
// The record key

namespace {

// A key start from 1 to key length - 2, uniformly, from a generator of this thread.
int64_t RandomKeyStart(size_t l_KeyLength) {
  thread_local std::mt19937 generator([] {
    uint64_t seed = platform::RandomUint64(platform::Env::Default());
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    return std::mt19937(seq);
  }());
  const int64_t span = l_KeyLength > 2 ? static_cast<int64_t>(l_KeyLength) - 2 : 1;
  std::uniform_int_distribution<int64_t> pick(1, span);
  return pick(generator);
}

// XORs bytes 8..l_Length-1 with the key from character l_Start (counted from 1), wrapping to 1
// after character 80. The same call scrambles and unscrambles. The caller makes sure that the key
// has at least 80 characters and at least l_Start (1 or more).
//
// After its first byte the key stream repeats every 80 bytes, so it is XOR-ed in runs of 80
// bytes taken from the key's first 80 characters laid out twice.
void ScrambleRecord(uint8_t* l_Data, int64_t l_Length, const String& l_Key, int64_t l_Start) {
  constexpr int64_t kWrap = L::kScrambleWrap;
  int64_t p = L::kRecordScrambleFrom;
  if (p >= l_Length) return;
  int64_t j = l_Start;
  if (j > kWrap) {
    // A start beyond the wrap serves the first byte only.
    l_Data[p++] ^= static_cast<uint8_t>(l_Key[static_cast<size_t>(j - 1)] & 0xFF);
    j = 1;
  }
  uint8_t ring[2 * kWrap];
  for (int64_t i = 0; i < kWrap; ++i) {
    ring[i] = ring[i + kWrap] = static_cast<uint8_t>(l_Key[static_cast<size_t>(i)] & 0xFF);
  }
  const uint8_t* stream = ring + (j - 1);
  while (p < l_Length) {
    const int64_t n = std::min(kWrap, l_Length - p);
    uint8_t* d = l_Data + p;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, d + i, 8);
      std::memcpy(&b, stream + i, 8);
      a ^= b;
      std::memcpy(d + i, &a, 8);
    }
    for (; i < n; ++i) d[i] ^= stream[i];
    p += n;
  }
}

// The trailer appended after a record write: 16 x 0xFF, the record's position and length, the
// byte length of the text, the text ("type/id") and two blanks.
std::vector<uint8_t> Trailer(const String& l_Text, int64_t l_Pos, int64_t l_Length) {
  const int64_t textBytes = 2 * static_cast<int64_t>(l_Text.size());
  std::vector<uint8_t> trailer(static_cast<size_t>(L::kTrailerFixedSize + textBytes), 0);
  std::fill(trailer.begin(), trailer.begin() + L::kTrailerMarkBytes, 0xFF);
  PutI64(trailer.data() + 16, l_Pos);
  PutI64(trailer.data() + 24, l_Length);
  PutI64(trailer.data() + 32, textBytes);
  PutText(trailer.data() + 40, l_Text.data(), l_Text.size());
  PutText(trailer.data() + 40 + textBytes, u"  ", 2);
  return trailer;
}

}  // namespace

// Exposed to the loader in lib_nebixdb_fields.cpp.
namespace detail {
bool UnscrambleRecord(uint8_t* l_Data, int64_t l_Length, const String& l_Key) {
  if (l_Length < L::kRecordLengthsOffset) return false;
  const int64_t start = l_Data[0];
  if (start < 1 || start > static_cast<int64_t>(l_Key.size()) ||
      l_Key.size() < static_cast<size_t>(L::kScrambleWrap)) {
    return false;
  }
  ScrambleRecord(l_Data, l_Length, l_Key, start);
  return true;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Life cycle

TdbeObject::TdbeObject() = default;

TdbeObject::~TdbeObject() = default;

TdbeTableDef* TdbeObject::GetTableDef() const {
  return dbe != nullptr ? dbe->TableDefs.GetTableDef(TableIndex) : nullptr;
}

String TdbeObject::SetObjectID(const String& l_ObjectID) {
  dbePageItem.ObjectID = l_ObjectID;
  return String();
}

bool TdbeObject::CreateObject(TDatabaseEngine* l_dbe, const String& l_TypeName) {
  dbe = l_dbe;
  const int32_t index = l_dbe != nullptr ? l_dbe->TableDefs.GetIndex(l_TypeName) : -1;
  TableIndex = index;
  if (index < 0) {
    SetLastDbeError(kErrNoTypeTable, l_TypeName);
    Fields.clear();
    return false;
  }
  const TdbeTableDef* def = l_dbe->TableDefs.GetTableDef(index);
  dbePageItem = TdbePageItem();
  dbePageItem.ObjectID = NewObjectID();
  dbePageItem.PageIndex = -1;
  dbePageItem.RecordType = def->TypeName;
  dbePageItem.TableIndex = index;
  Mode = 2;
  Fields.assign(def->Fields.size(), TdbeObjectField());
  Data.clear();
  Parent.clear();
  Child.clear();
  return true;
}

// Copies every field's stored value into its edit buffer, as Get_ and Replace_ would.
static void CopyStoredToBuffers(TdbeObject& l_Object) {
  const TdbeTableDef* def = l_Object.GetTableDef();
  if (def == nullptr) return;
  for (const TdbeTableField& field : def->Fields) {
    TBytes value;
    l_Object.Get_(field.Name, value);
    l_Object.Replace_(field.Name, value);
  }
}

bool TdbeObject::Edit() {
  if (dbe == nullptr || !dbe->LockServerObjectOpen(dbePageItem.ObjectID)) return false;
  LockedOnDAS = true;
  Mode = 1;
  CopyStoredToBuffers(*this);
  return true;
}

void TdbeObject::ReleaseObjectLock() {
  if (LockedOnDAS && dbe != nullptr) dbe->LockServerObjectClose(dbePageItem.ObjectID);
  LockedOnDAS = false;
}

bool TdbeObject::Abort() {
  Mode = 3;
  ReleaseObjectLock();
  return true;
}

bool TdbeObject::Clone() {
  Mode = 2;
  dbePageItem.StartPos = 0;
  dbePageItem.Laenge = 0;
  dbePageItem.ObjectID = NewObjectID();
  dbePageItem.RecVersion = 0;
  dbePageItem.Deleted = 0;
  dbePageItem.PageIndex = -1;
  dbePageItem.FilePos = 0;
  CopyStoredToBuffers(*this);
  return true;
}

String TdbeObject::Clone(TDatabaseEngine* l_dbe, bool l_SaveID) {
  TdbeObject copy;
  if (copy.CreateObject(l_dbe, GetObjectType())) {
    if (const TdbeTableDef* def = GetTableDef()) {
      for (const TdbeTableField& field : def->Fields) {
        TBytes value;
        Get_(field.Name, value);
        copy.Replace_(field.Name, value);
      }
    }
    if (l_SaveID) copy.dbePageItem.ObjectID = GetObjectID();
    // The relations travel with the object: Update writes them into the copy's relation fields.
    copy.Parent = Parent;
    copy.Child = Child;
  }
  return copy.Update();
}

bool TdbeObject::DelField(int32_t l_Index) {
  if (l_Index >= 0 && l_Index < static_cast<int32_t>(Fields.size())) Fields.erase(Fields.begin() + l_Index);
  return false;
}

bool TdbeObject::InsField(int32_t l_Index) {
  if (l_Index >= 0 && l_Index <= static_cast<int32_t>(Fields.size()))
    Fields.insert(Fields.begin() + l_Index, TdbeObjectField());
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing

void TdbeObject::SetLinesField(int32_t l_Index, const TStringList& l_Lines) {
  const TdbeTableDef* def = GetTableDef();
  if (def == nullptr || l_Index < 0 || l_Index >= def->Count()) return;
  String text;
  for (const String& line : l_Lines) text += line + u"\r\n";
  SetText(def->Fields[static_cast<size_t>(l_Index)].Name, text);
}

int64_t TdbeObject::BuildRecordImage(int64_t l_StoredLength) {
  const int64_t n = static_cast<int64_t>(Fields.size());
  int64_t length = L::kRecordFixedSize + 8 * n;
  for (const TdbeObjectField& field : Fields) length += field.DataLen;
  const int64_t stored = l_StoredLength > 0 ? l_StoredLength : length;
  Data.assign(static_cast<size_t>(stored + L::kRecordBuildExtra), 0);
  PutI64(Data.data() + L::kRecordCountOffset, n);
  int64_t at = L::kRecordLengthsOffset + 8 * n;
  for (int64_t i = 0; i < n; ++i) {
    TdbeObjectField& field = Fields[static_cast<size_t>(i)];
    PutI64(Data.data() + L::kRecordLengthsOffset + 8 * i, field.DataLen);
    if (field.DataLen > 0)
      std::memcpy(Data.data() + at, field.Data.data(), static_cast<size_t>(field.DataLen));
    at += field.DataLen;
    field.Data.clear();
    field.Data.shrink_to_fit();
    field.DataLen = 0;
  }
  return length;
}

bool TdbeObject::CopyFileValue(int32_t l_Index) {
  TdbeObjectField& field = Fields[static_cast<size_t>(l_Index)];
  const int32_t flags = field.DataLen >= 5 ? GetI32(field.Data.data() + 1) : 0;
  const String fileName =
      field.DataLen > 5 ? GetUtf16(field.Data.data() + 5, static_cast<size_t>(field.DataLen - 5)) : String();
  if (flags & 1) {
    // A linked file stays where it is; only its size is recorded.
    platform::FileFacts facts;
    const bool found = platform::Env::Default()->GetFacts(PathOf(fileName), &facts) && !facts.is_dir;
    SetInt(u"FilePos", 0);
    SetInt(u"FileSizeInDB", 0);
    SetInt(u"Flags", flags);
    SetInt(u"FileSize", found ? static_cast<int32_t>(facts.size) : 0);
    return true;
  }
  auto fail = [&](int32_t l_Code) {
    if (l_Code != 0) SetLastDbeErrorCode(l_Code);
    SetInt(u"FilePos", 0);
    SetInt(u"FileSize", 0);
    SetInt(u"FileSizeInDB", 0);
    SetInt(u"Flags", flags);
    return false;
  };
  platform::OpenOptions readOnly;
  readOnly.write = false;
  readOnly.create = platform::FileCreate::kMustExist;
  readOnly.share = platform::FileShare::kAll;
  std::unique_ptr<platform::File> source = platform::Env::Default()->OpenFile(PathOf(fileName), readOnly);
  if (!source) return fail(kErrFileCopyFailed);
  dbe->CheckDBOpen();
  std::shared_ptr<platform::File> target = dbe->FileHandle();
  const int64_t start = FileSize(target.get());
  if (start < 0) return fail(0);
  int64_t at = start;
  int64_t total = 0;
  uint8_t mark[4] = {};
  if (!WriteChecked(target.get(), at, mark, 4)) return fail(0);
  at += 4;
  std::vector<uint8_t> piece(L::kFilePieceSize + 5);
  for (;;) {
    size_t got = 0;
    if (!source->ReadAt(static_cast<uint64_t>(total), piece.data() + 4, L::kFilePieceSize, &got)) {
      return fail(kErrFileCopyFailed);
    }
    if (got == 0) break;
    PutI32(piece.data(), static_cast<int32_t>(got));
    if (!WriteChecked(target.get(), at, piece.data(), static_cast<int64_t>(got) + 4)) return fail(0);
    at += static_cast<int64_t>(got) + 4;
    total += static_cast<int64_t>(got);
  }
  if (!WriteChecked(target.get(), at, mark, 4)) return fail(0);
  at += 4;
  SetInt(u"FilePos", static_cast<int32_t>(start));
  SetInt(u"FileSize", static_cast<int32_t>(total));
  SetInt(u"FileSizeInDB", static_cast<int32_t>(at - start));
  return true;
}

void TDatabaseEngine::BeginGathering(bool l_Transaction) {
  std::shared_ptr<TrackedFile> tracked;
  GatheredFile* gather = nullptr;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    // A file we may only read refuses each write as it comes, as without gathering.
    if (dbGather == nullptr || dbReadOnly) return;
    tracked = dbTracked;
    gather = dbGather;
  }
  // The size the write lock found (no system call); the handle keeps gather alive.
  const int64_t known = tracked->KnownSize();
  gather->BeginTurn(known >= 0 ? known : tracked->Refresh(),
                    l_Transaction ? GatheredFile::THolder::kTransaction : GatheredFile::THolder::kDuty);
}

bool TDatabaseEngine::EndGathering() {
  std::shared_ptr<TrackedFile> tracked;
  GatheredFile::TTurnEnd end = GatheredFile::TTurnEnd::kWritten;
  bool ownTransaction = false;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    if (dbGather == nullptr) return true;
    tracked = dbTracked;
    // The writes of a transaction that keeps its own are not the duty's to lose.
    ownTransaction = dbGather->TransactionHolds();
    end = dbGather->EndTurn();
  }
  if (end == GatheredFile::TTurnEnd::kWritten) return true;
  // What we remember of the file (its size, the bytes around the slot items, records read, free
  // slots) may hold writes that are not in it.
  ForgetUnwritten(*tracked);
  // A transaction whose writes were only partly given back would commit without them; a turn
  // that is not wholly out of the file leaves its state unknown: both count as a failed sync.
  if (end == GatheredFile::TTurnEnd::kUnknown || (dbTransaction > 0 && !ownTransaction))
    tracked->SyncFailedElsewhere();
  SetLastDbeError(kErrWriteFailed, u"write");
  return false;
}

bool TDatabaseEngine::EndTransGathering(bool l_Discard) {
  std::shared_ptr<TrackedFile> tracked;
  GatheredFile::TTurnEnd end = GatheredFile::TTurnEnd::kWritten;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    if (dbGather == nullptr) return true;
    tracked = dbTracked;
    end = dbGather->EndTurn(GatheredFile::THolder::kTransaction, l_Discard);
  }
  // The undo that follows a failure or a discard gives the file back as the transaction found it.
  if (end == GatheredFile::TTurnEnd::kWritten && !l_Discard) return true;
  ForgetUnwritten(*tracked);
  return end == GatheredFile::TTurnEnd::kWritten;
}

void TDatabaseEngine::ForgetUnwritten(TrackedFile& l_Tracked) {
  l_Tracked.Refresh();
  ClearReadCache();
  ClearSlotHints();
}

String TdbeObject::Update() {
  if (Mode != 1 && Mode != 2) {
    SetLastDbeErrorCode(kErrNotInEditMode);
    return String();
  }
  const TdbeTableDef* def = GetTableDef();
  // An id longer than its slot field could not be found again under the id returned.
  if (def == nullptr || dbe == nullptr ||
      dbePageItem.ObjectID.size() > static_cast<size_t>(L::kObjectIdChars) ||
      dbe->dbProtection.size() != static_cast<size_t>(L::kRecordKeyChars)) {
    SetLastDbeErrorCode(kErrWriteFailed);
    return String();
  }
  if (!dbe->LockServerDatabaseOpen()) return String();
  struct Release {
    TdbeObject* self;
    ~Release() {
      self->dbe->LockServerDatabaseClose();
      self->ReleaseObjectLock();
    }
  } release{this};
  auto failed = [&] {
    Data.clear();
    SetLastDbeErrorCode(kErrWriteFailed);
    return String();
  };

  try {
    dbe->CheckDBOpen();
    std::shared_ptr<platform::File> file = dbe->FileHandle();
    if (Mode == 1 && dbePageItem.FilePos <= 0) return failed();
    // A new object needs a free slot; without one nothing is written (no record, no file copy).
    // The slot is found now and taken once the record is written.
    TDatabaseEngine::TFreeSlot slot;
    if (Mode == 2 && !dbe->FindFreeSlot(file.get(), TableIndex, slot)) {
      // A full table is a limit the client reached, not a failed write.
      if (slot.Full) {
        Data.clear();
        dbe->TellTableFull(*def);
        return String();
      }
      DebugMessage(u"Fehler in Update!");
      return failed();
    }
    Data.clear();
    if (def->sysParentIndex >= 0) SetLinesField(def->sysParentIndex, Parent);
    if (def->sysChildIndex >= 0) SetLinesField(def->sysChildIndex, Child);
    for (int32_t i = 0; i < static_cast<int32_t>(Fields.size()); ++i) {
      const TdbeObjectField& field = Fields[static_cast<size_t>(i)];
      if (field.DataLen > 0 && field.Data[0] == L::kTagFile && !CopyFileValue(i)) {
        Data.clear();
        SetLastDbeErrorCode(kErrWriteFailed);
        return String();
      }
    }

    int64_t plain = L::kRecordFixedSize + 8 * static_cast<int64_t>(Fields.size());
    for (const TdbeObjectField& field : Fields) plain += field.DataLen;
    bool inPlace = false;
    int64_t stored = plain;
    if (dbe->dbTransaction == 0) {
      if (Mode == 1 && plain <= dbePageItem.Laenge && dbePageItem.StartPos > 0) {
        inPlace = true;
      } else {
        stored = L::WithSlack(plain);
      }
    }
    if (stored > L::kMaxFileSize) return failed();

    BuildRecordImage(stored);
    const int64_t keyStart = RandomKeyStart(dbe->dbProtection.size());
    PutI64(Data.data() + L::kRecordKeyStartOffset, keyStart);
    ScrambleRecord(Data.data(), stored, dbe->dbProtection, keyStart);

    const int64_t pos = inPlace ? dbePageItem.StartPos : FileSize(file.get());
    if (pos <= 0) return failed();
    const String id = Mode == 2 && dbePageItem.ObjectID.empty() ? NewObjectID() : dbePageItem.ObjectID;
    // The trailer, which is never read, follows the record. When nothing else is appended in
    // between (no slot page to allocate), record and trailer go out in one write.
    const std::vector<uint8_t> trailer = Trailer(dbePageItem.RecordType + u"/" + id, pos, stored);
    const int64_t trailerBytes = static_cast<int64_t>(trailer.size());
    const bool together =
        !inPlace && (Mode == 1 || slot.Entry.StartPos != 0) && FitsFormat(pos, stored + trailerBytes);
    if (together) {
      Data.resize(static_cast<size_t>(stored + trailerBytes));
      std::memcpy(Data.data() + stored, trailer.data(), trailer.size());
      if (!WriteChecked(file.get(), pos, Data.data(), stored + trailerBytes)) return failed();
    } else if (!WriteChecked(file.get(), pos, Data.data(), stored)) {
      return failed();
    }
    Data.clear();
    if (inPlace) dbe->ClearReadCache();

    dbePageItem.StartPos = pos;
    dbePageItem.Laenge = stored;
    if (Mode == 1) {
      ++dbePageItem.RecVersion;
      if (!WritePageItem(file.get(), dbePageItem)) return failed();
    } else {
      dbePageItem.ObjectID = id;
      dbePageItem.RecVersion = 0;
      dbePageItem.Deleted = 0;
      dbePageItem.TableIndex = TableIndex;
      if (!dbe->TakeFreeSlot(file.get(), slot, dbePageItem)) {
        DebugMessage(u"Fehler in Update!");
        return failed();
      }
    }

    // A failure to append the trailer loses nothing.
    if (!together) {
      const int64_t end = FileSize(file.get());
      if (end < 0 || !WriteChecked(file.get(), end, trailer.data(), trailerBytes)) {
        DebugError(u"Update", u"trailer not written", 3);
      }
    }
    if (!dbe->WrittenDurably(true)) return failed();
    return dbePageItem.ObjectID;
  } catch (const std::exception& e) {
    DebugException(u"Update", dbePageItem.ObjectID, &e, false);
    return failed();
  }
}

String TdbeObject::UpdateTemp() {
  if (Mode != 1 && Mode != 2) {
    SetLastDbeErrorCode(kErrNotInEditMode);
    return String();
  }
  try {
    const TdbeTableDef* def = GetTableDef();
    if (def != nullptr) {
      if (def->sysParentIndex >= 0) SetLinesField(def->sysParentIndex, Parent);
      if (def->sysChildIndex >= 0) SetLinesField(def->sysChildIndex, Child);
    }
    std::vector<int32_t> lengths;
    for (const TdbeObjectField& field : Fields) lengths.push_back(field.DataLen);
    BuildRecordImage(0);
    int32_t at = static_cast<int32_t>(L::kRecordLengthsOffset + 8 * static_cast<int64_t>(Fields.size()));
    for (size_t i = 0; i < Fields.size(); ++i) {
      Fields[i].StartPos = at;
      Fields[i].Len = lengths[i];
      at += lengths[i];
    }
    dbePageItem.StartPos = 0;
    ReleaseObjectLock();
    return NewObjectID();
  } catch (const std::exception& e) {
    DebugException(u"UpdateTemp", dbePageItem.ObjectID, &e, false);
    SetLastDbeErrorCode(kErrWriteFailed);
    ReleaseObjectLock();
    return String();
  }
}

bool TdbeObject::Delete() {
  Data.clear();
  bool written = false;
  // Like every other write, the deleted flag goes in under the write lock, so that it never
  // lands in the middle of another process's write.
  if (dbe != nullptr && dbe->LockServerDatabaseOpen()) {
    try {
      dbe->CheckDBOpen();
      std::shared_ptr<platform::File> file = dbe->FileHandle();
      dbePageItem.Deleted = 1;
      written = dbe->WrittenDurably(WritePageItem(file.get(), dbePageItem));
    } catch (const std::exception& e) {
      DebugException(u"Delete", dbePageItem.ObjectID, &e, false);
      written = false;
    }
    dbe->LockServerDatabaseClose();
  }
  if (!written) SetLastDbeErrorCode(kErrDeleteFailed);
  return written;
}

}  // namespace nebix::native
