// Engine operations of the native database on objects rather than on the file or the schema:
// scans and lookups, update, delete, clone and undelete of single objects and of whole scan
// results, parent/child relations, the named parameters kept as "[TAB_PAR]" rows, the saved
// window placements kept as "[TAB_FORM]" rows, and the row lookups that the schema, file and
// defragmentation units share (lib_nebixdb_rows.h). Bulk writes run in one transaction, so a
// failure part-way gives back what the operation had written. Depends on lib_nebixdb.h (layout
// routines, objects, lists, transactions), foundation (texts, computer and user names) and model
// (where tokens, result codes).
#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_internal.h"
#include "engines/native/lib_nebixdb_rows.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "model/lib_where.h"

namespace nebix::native {

using namespace detail;
namespace L = layout;

// ---------------------------------------------------------------------------------------------
// Row lookups (lib_nebixdb_rows.h)

namespace rows {

std::unique_ptr<TdbeSqlWhere> TextEquals(const std::vector<std::pair<String, String>>& l_Pairs) {
  auto where = std::make_unique<TdbeSqlWhere>();
  const bool grouped = l_Pairs.size() > 1;
  for (size_t i = 0; i < l_Pairs.size(); ++i) {
    if (i > 0) where->Items.push_back({kWhereOperator, u"AND"});
    if (grouped) where->Items.push_back({kWhereOperator, u"("});
    where->Items.push_back({kWhereField, l_Pairs[i].first});
    where->Items.push_back({kWhereOperator, u"="});
    where->Items.push_back({kWhereText, l_Pairs[i].second});
    if (grouped) where->Items.push_back({kWhereOperator, u")"});
  }
  return where;
}

std::unique_ptr<TdbeObjectList> ScanRows(TDatabaseEngine* l_dbe, const String& l_Table,
                                         std::unique_ptr<TdbeSqlWhere> l_Where, int32_t l_Max) {
  auto list = std::make_unique<TdbeObjectList>(l_dbe, l_Table, String(), String(), String());
  if (l_Where) list->sqlWhere = std::move(l_Where);
  list->ScanAll(l_Max);
  return list;
}

std::unique_ptr<TdbeObject> FirstRow(TDatabaseEngine* l_dbe, const String& l_Table,
                                     std::unique_ptr<TdbeSqlWhere> l_Where) {
  std::unique_ptr<TdbeObjectList> list = ScanRows(l_dbe, l_Table, std::move(l_Where), 1);
  if (list->Count() <= 0 || !list->InfoMoveFirst()) return nullptr;
  return std::unique_ptr<TdbeObject>(list->ItemObjectCopy());
}

void ApplyFieldBuffer(TdbeObject& l_Object, const TdbeFieldBuffer* l_Buffer) {
  if (l_Buffer == nullptr) return;
  for (const TdbeFieldBufferField& field : l_Buffer->Fields) l_Object.Replace_(field.Name, field.Data);
}

bool NextItem(TdbeObjectList& l_List) { return l_List.PrevScan ? l_List.InfoMoveNext() : l_List.MoveNext(); }

}  // namespace rows

namespace {

// Owns a list or object handed out as a raw pointer by the engine's own operations.
template <typename T>
std::unique_ptr<T> Own(T* l_Raw) {
  return std::unique_ptr<T>(l_Raw);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scans and lookups

TdbeObjectList* TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where, bool l_PrevScan) {
  return ObjectScan(l_Types, l_Where, l_PrevScan, 0);
}

TdbeObjectList* TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where, bool l_PrevScan,
                                            int32_t l_MaxCount) {
  auto* list = new TdbeObjectList(this, l_Types, l_Where, String(), String());
  if (l_PrevScan) list->ScanAll(l_MaxCount);
  return list;
}

TdbeObjectList* TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                            const String& l_Order) {
  return ObjectScan(l_Types, l_Where, l_Order, 0);
}

TdbeObjectList* TDatabaseEngine::ObjectScan(const String& l_Types, const String& l_Where,
                                            const String& l_Order, int32_t l_MaxCount) {
  auto* list = new TdbeObjectList(this, l_Types, l_Where, l_Order, String());
  list->ScanAll(l_MaxCount);
  return list;
}

TdbeObjectList* TDatabaseEngine::GetObjects(const String& l_ObjectIDs, const String& l_Order) {
  auto* list = new TdbeObjectList(this, String(), String(), l_Order, l_ObjectIDs);
  list->ScanAll(0);
  return list;
}

int32_t TDatabaseEngine::ObjectCount(const String& l_Types, const String& l_Where) {
  std::unique_ptr<TdbeObjectList> list = Own(ObjectScan(l_Types, l_Where, true));
  if (list->CutShort()) return kErrUnexpected;
  return list->WhereError() != 0 ? list->WhereError() : list->Count();
}

TdbeObject* TDatabaseEngine::GetObject(const TdbePageItem& l_Item) {
  auto* object = new TdbeObject();
  object->GetObject(this, l_Item);
  return object;
}

bool TDatabaseEngine::GetObject(const String& l_ID, TdbeObject*& l_Object) {
  l_Object = nullptr;
  TdbePageItem item;
  if (!FindLiveItem(l_ID, item)) return false;
  auto object = std::make_unique<TdbeObject>();
  if (!LoadListedObject(*object, item)) return false;
  l_Object = object.release();
  return true;
}

bool TDatabaseEngine::LoadListedObject(TdbeObject& l_Object, TdbePageItem& l_Item) {
  if (l_Object.GetObject(this, l_Item)) return true;
  try {
    ClearReadCache();
    RevalidateFileState();
    PlayBackForReaders();
    std::shared_ptr<platform::File> file = FileHandle();
    TdbePageItems slot;
    if (!file || l_Item.FilePos <= 0 ||
        !ReadPageItems(file.get(), TableDefs, static_cast<int32_t>(l_Item.TableIndex),
                       static_cast<int32_t>(l_Item.PageIndex), l_Item.FilePos, 1, slot)) {
      return false;
    }
    const TdbePageItem& now = slot.front();
    if (now.StartPos == 0 || now.Deleted != 0 || now.ObjectID != l_Item.ObjectID) return false;
    l_Item = now;
    return l_Object.GetObject(this, l_Item);
  } catch (const std::exception& e) {
    DebugException(u"LoadListedObject", l_Item.ObjectID, &e, false);
    return false;
  }
}

bool TDatabaseEngine::GetObject(const String& l_Types, const String& l_Filter, TdbeObject*& l_Object) {
  std::unique_ptr<TdbeObjectList> list = Own(ObjectScan(l_Types, l_Filter, true, 1));
  if (list->Count() <= 0 || !list->InfoMoveFirst()) return false;
  l_Object = list->ItemObjectCopy();
  return l_Object != nullptr;
}

String TDatabaseEngine::GetObjectType(const String& l_ID) {
  TdbePageItem item;
  return FindLiveItem(l_ID, item) ? item.RecordType : String();
}

bool TDatabaseEngine::ObjectExists(const String& l_ID) { return !GetObjectType(l_ID).empty(); }

TdbeObject* TDatabaseEngine::CreateObject(const String& l_TypeName) {
  auto* object = new TdbeObject();
  object->CreateObject(this, l_TypeName);
  return object;
}

// ---------------------------------------------------------------------------------------------
// Lookup by id
//
// Finding an object by id would walk the slot pages of its table (or of every table). The engine
// therefore keeps, per open file and table, the slot positions of every id (deleted slots
// included) and reads only the slot items the index names; the slot itself says whether it is
// live. A table's part is read from the file at its first lookup and then kept current: the slot
// of an id never changes once taken, so our own writes add only the slots they take (given-back
// slots stay named, and their read shows them free or under another id).
//
// Someone else (another process or engine object) writes only while holding the write lock. A new
// slot comes with a new record, and every write of a record is appended and followed by a trailer
// naming it, so a file whose content ends where and as it did holds the same slots, apart from
// deleted flags, which are read from the slot itself. A writer may append into zero bytes it wrote
// ahead (lib_nebixdb_room.h) without changing the file's size: the content's end is where its
// last non-zero byte is, and an append there makes the zeros after it non-zero. So the index is
// checked against the file's size, the bytes before the content's end and the zeros after it
// (RevalidateFileState, which also drops the records and free slots we keep when they differ):
// before a lookup made without the write lock, and when this engine takes the write lock. While
// it holds the lock, only our writes change the file; when it gives the lock back, the file as we
// leave it becomes the state the next check compares with.

namespace detail {

namespace {

constexpr int64_t kTailBytes = 64;
// Zeros after the content's end that a check reads: an append by another writer starts within them.
constexpr int64_t kZerosChecked = 4096;
// Zeros at the file's end beyond the room a writer makes ahead are not looked through.
constexpr int64_t kZerosScanned = int64_t{2} << 20;

// Where one slot of an id lies; slot order is page, then position.
struct SlotRef {
  int64_t Pos;
  int32_t Page;
  bool operator<(const SlotRef& l_Other) const {
    return Page != l_Other.Page ? Page < l_Other.Page : Pos < l_Other.Pos;
  }
};

// The slots of one id in slot order; nearly every id has one.
struct SlotRefs {
  SlotRef First;
  std::vector<SlotRef> More;

  void Add(SlotRef l_Ref) {
    if (l_Ref.Pos == First.Pos) return;
    for (const SlotRef& ref : More) {
      if (ref.Pos == l_Ref.Pos) return;
    }
    if (l_Ref < First) std::swap(First, l_Ref);
    More.insert(std::upper_bound(More.begin(), More.end(), l_Ref), l_Ref);
  }
};

// What a check of the file compares: its size as our handle sees it (-1 = unknown), where its
// last non-zero byte ends, and the bytes before that.
struct FileMark {
  int64_t Size = -1;
  int64_t End = 0;
  std::array<uint8_t, kTailBytes> Tail{};
};

}  // namespace

struct IdIndex {
  explicit IdIndex(std::weak_ptr<platform::File> l_File) : File(std::move(l_File)) {}

  const std::weak_ptr<platform::File> File;                                  // the open file it describes
  std::mutex Mutex;                                                          // guards everything below
  FileMark Seen;                                                             // the file as last checked
  std::unordered_map<int64_t, std::unordered_map<String, SlotRefs>> Tables;  // by root page position
};

}  // namespace detail

namespace {

// The id a slot item holds once written: cut to its width, without the blanks around it.
String StoredId(const String& l_ID) {
  String id = l_ID.substr(0, static_cast<size_t>(L::kObjectIdChars));
  const size_t nul = id.find(u'\0');
  if (nul != String::npos) id.resize(nul);
  size_t begin = 0, end = id.size();
  while (begin < end && id[begin] <= u' ') ++begin;
  while (end > begin && id[end - 1] <= u' ') --end;
  return id.substr(begin, end - begin);
}

// The mark of the file at size l_Size; Size stays -1 when it cannot be read.
FileMark MarkOf(platform::File* l_File, int64_t l_Size) {
  FileMark mark;
  if (l_File == nullptr || l_Size < 0) return mark;
  thread_local std::vector<uint8_t> buffer;
  int64_t end = l_Size;
  for (int64_t chunk = kZerosChecked; end > 0 && l_Size - end < kZerosScanned; chunk = 16 * kZerosChecked) {
    const int64_t from = std::max<int64_t>(0, end - chunk);
    buffer.resize(static_cast<size_t>(end - from));
    if (!ReadExact(l_File, from, buffer.data(), end - from)) return mark;
    const auto last = std::find_if(buffer.rbegin(), buffer.rend(), [](uint8_t b) { return b != 0; });
    if (last != buffer.rend()) {
      end = from + (buffer.rend() - last);
      break;
    }
    end = from;
  }
  const int64_t bytes = std::min(kTailBytes, end);
  if (!ReadExact(l_File, end - bytes, mark.Tail.data(), bytes)) return mark;
  mark.End = end;
  mark.Size = l_Size;
  return mark;
}

// True when the file at size l_Size still shows l_Mark: the same size, the same bytes before the
// content's end and nothing but zeros after it.
bool ShowsMark(platform::File* l_File, int64_t l_Size, const FileMark& l_Mark) {
  if (l_File == nullptr || l_Size < 0 || l_Size != l_Mark.Size) return false;
  thread_local std::vector<uint8_t> buffer;
  const int64_t from = l_Mark.End - std::min(kTailBytes, l_Mark.End);
  const int64_t to = std::min(l_Size, l_Mark.End + kZerosChecked);
  buffer.resize(static_cast<size_t>(to - from));
  if (!ReadExact(l_File, from, buffer.data(), to - from)) return false;
  const auto tail = static_cast<std::ptrdiff_t>(l_Mark.End - from);
  return std::equal(buffer.begin(), buffer.begin() + tail, l_Mark.Tail.begin()) &&
         std::all_of(buffer.begin() + tail, buffer.end(), [](uint8_t b) { return b == 0; });
}

// Reads the slot positions of one table. Unreadable pages are passed over, as every walk does.
void BuildTable(platform::File* l_File, const TdbeTableDef& l_Def,
                std::unordered_map<String, SlotRefs>& l_Slots) {
  l_Slots.clear();
  TdbeTablePages pages;
  if (l_Def.PagesPos <= 0 || l_Def.PagesPos > L::kMaxFileSize ||
      !ReadTablePages(l_File, static_cast<int32_t>(l_Def.PagesPos), pages)) {
    return;
  }
  int64_t slots = 0;
  for (const TdbeTablePage& entry : pages) {
    if (entry.StartPos != 0 && entry.ItemCount > 0 && entry.ItemCount <= L::kOtherPageSlots)
      slots += entry.ItemCount;
  }
  l_Slots.reserve(static_cast<size_t>(slots));
  std::vector<uint8_t> raw;
  String id;
  for (int32_t page = 1; page <= L::kRootPageEntries; ++page) {
    const TdbeTablePage& entry = pages[static_cast<size_t>(page - 1)];
    if (entry.StartPos == 0) continue;
    if (!ReadRawPage(l_File, entry.StartPos, entry.ItemCount, raw)) continue;
    for (int64_t slot = 0; slot < entry.ItemCount; ++slot) {
      if (SlotStartPos(raw.data(), slot) == 0) continue;
      const uint8_t* p = raw.data() + slot * L::kSlotItemSize + L::kSlotObjectIdOffset;
      id.assign(GetUtf16(p, 2 * static_cast<size_t>(L::kObjectIdChars)));
      const SlotRef ref{entry.StartPos + L::kSlotItemSize * slot, page};
      auto [it, fresh] = l_Slots.try_emplace(StoredId(id), SlotRefs{ref, {}});
      if (!fresh) it->second.Add(ref);
    }
  }
}

}  // namespace

std::shared_ptr<IdIndex> TDatabaseEngine::IdIndexOf(bool l_Make) {
  std::shared_ptr<platform::File> opened;
  {
    std::lock_guard<std::mutex> guard(dbFileMutex);
    opened = dbTracked;
  }
  if (!opened) return nullptr;
  std::lock_guard<std::mutex> guard(dbIndexMutex);
  if (dbIdIndex && dbIdIndex->File.lock() == opened) return dbIdIndex;
  // Another file, or the same one opened again: what was known of the old handle is of no use.
  dbIdIndex = l_Make ? std::make_shared<IdIndex>(opened) : nullptr;
  return dbIdIndex;
}

void TDatabaseEngine::IdIndexLockTaken() {
  // RevalidateFileState has just compared the file with what we saw last.
  std::lock_guard<std::mutex> guard(dbIndexMutex);
  dbIndexHeld = true;
}

void TDatabaseEngine::IdIndexLockGiven() {
  std::shared_ptr<IdIndex> index = IdIndexOf(true);
  if (index) {
    std::shared_ptr<platform::File> file = FileHandle();
    const int64_t size = RevalidateFileState();
    const FileMark mark = MarkOf(file.get(), size);
    std::lock_guard<std::mutex> guard(index->Mutex);
    if (mark.Size < 0) index->Tables.clear();
    index->Seen = mark;
  }
  std::lock_guard<std::mutex> guard(dbIndexMutex);
  dbIndexHeld = false;
}

bool TDatabaseEngine::OthersWroteSince(int64_t l_Size) {
  {
    std::lock_guard<std::mutex> guard(dbIndexMutex);
    if (dbIndexHeld) return false;
  }
  std::shared_ptr<IdIndex> index = IdIndexOf(true);
  std::shared_ptr<platform::File> file = FileHandle();
  if (!index || !file) return true;
  std::lock_guard<std::mutex> guard(index->Mutex);
  if (ShowsMark(file.get(), l_Size, index->Seen)) return false;
  index->Seen = MarkOf(file.get(), l_Size);
  return true;
}

void TDatabaseEngine::IdIndexNoteSlot(int64_t l_PagesPos, const TdbePageItem& l_Item) {
  std::shared_ptr<IdIndex> index = IdIndexOf(false);
  if (!index) return;
  std::lock_guard<std::mutex> guard(index->Mutex);
  // A table not read yet will be read with this slot.
  const auto table = index->Tables.find(l_PagesPos);
  if (table == index->Tables.end()) return;
  const SlotRef ref{l_Item.FilePos, static_cast<int32_t>(l_Item.PageIndex)};
  auto [it, fresh] = table->second.try_emplace(StoredId(l_Item.ObjectID), SlotRefs{ref, {}});
  if (!fresh) it->second.Add(ref);
}

void TDatabaseEngine::IdIndexDrop() {
  std::shared_ptr<IdIndex> index;
  {
    std::lock_guard<std::mutex> guard(dbIndexMutex);
    index = dbIdIndex;
  }
  if (!index) return;
  std::lock_guard<std::mutex> guard(index->Mutex);
  index->Tables.clear();
}

bool TDatabaseEngine::FindLiveItem(const String& l_ID, TdbePageItem& l_Item) {
  String id = l_ID;
  String type;
  const size_t at = l_ID.find(u'@');
  if (at != String::npos) {
    id = l_ID.substr(0, at);
    type = UpperCase(l_ID.substr(at + 1));
  }
  // An empty id would match a free slot, which has no record.
  if (id.empty()) return false;
  CheckDBOpen();
  std::shared_ptr<platform::File> file = FileHandle();
  if (!file) return false;
  try {
    // The index belongs to the open file, whether or not a transaction wraps it for the moment.
    std::shared_ptr<IdIndex> index = IdIndexOf(true);
    if (!index) return FindPageItem(file.get(), TableDefs, l_ID, l_Item);
    bool held = false;
    {
      std::lock_guard<std::mutex> guard(dbIndexMutex);
      held = dbIndexHeld;
    }
    // Another process may have written since our last look: a change empties the index. A dead
    // writer's transaction is undone before anything of it is read.
    if (!held && RevalidateFileState() < 0) return FindPageItem(file.get(), TableDefs, l_ID, l_Item);
    if (!held) PlayBackForReaders();
    std::lock_guard<std::mutex> guard(index->Mutex);
    TdbePageItems slot;
    for (int32_t t = 0; t < TableDefs.Count(); ++t) {
      const TdbeTableDef* def = TableDefs.GetTableDef(t);
      if (def == nullptr || (!type.empty() && UpperCase(def->TypeName) != type)) continue;
      auto [table, fresh] = index->Tables.try_emplace(def->PagesPos);
      if (fresh) BuildTable(file.get(), *def, table->second);
      const auto found = table->second.find(id);
      if (found == table->second.end()) continue;
      const SlotRefs& refs = found->second;
      for (size_t n = 0; n <= refs.More.size(); ++n) {
        const SlotRef& ref = n == 0 ? refs.First : refs.More[n - 1];
        if (!ReadPageItems(file.get(), TableDefs, t, ref.Page, ref.Pos, 1, slot)) continue;
        const TdbePageItem& item = slot.front();
        if (item.StartPos != 0 && item.Deleted == 0 && item.ObjectID == id) {
          l_Item = item;
          return true;
        }
      }
    }
    return false;
  } catch (const std::exception& e) {
    DebugException(u"FindLiveItem", l_ID, &e, false);
    // A table may have been read part-way.
    IdIndexDrop();
    return FindPageItem(file.get(), TableDefs, l_ID, l_Item);
  }
}

// ---------------------------------------------------------------------------------------------
// Update, clone and delete

bool TDatabaseEngine::ObjectUpdate(const String& l_ID, const TdbeFieldBuffer* l_Fieldbuffer) {
  TdbeObject* raw = nullptr;
  if (!GetObject(l_ID, raw)) return false;
  std::unique_ptr<TdbeObject> object(raw);
  if (!object->Edit()) {
    SetLastDbeErrorCode(kErrEditRefused);
    return false;
  }
  rows::ApplyFieldBuffer(*object, l_Fieldbuffer);
  if (object->Update().empty()) {
    SetLastDbeErrorCode(kErrWriteFailed);
    return false;
  }
  return true;
}

bool TDatabaseEngine::ObjectClone(const String& l_ID, const TdbeFieldBuffer* l_Fieldbuffer) {
  TdbeObject* raw = nullptr;
  if (!GetObject(l_ID, raw)) return false;
  std::unique_ptr<TdbeObject> object(raw);
  object->Clone();
  rows::ApplyFieldBuffer(*object, l_Fieldbuffer);
  if (object->Update().empty()) {
    SetLastDbeErrorCode(kErrWriteFailed);
    return false;
  }
  return true;
}

// Whether a list holds every object its clause selects, so that a write may act on it: its clause
// ran on every object it read and its scan was not cut short.
static bool WholeList(const TdbeObjectList* l_List) {
  return l_List != nullptr && l_List->WhereError() == 0 && !l_List->CutShort();
}

// Edits (or, with l_Clone, copies) every object of the list with the buffer's values in one
// transaction; the first failure gives back what was written and ends with false.
static bool WriteEach(TDatabaseEngine& l_dbe, TdbeObjectList* l_List, const TdbeFieldBuffer* l_Fieldbuffer,
                      bool l_Clone) {
  if (!WholeList(l_List)) return false;
  l_dbe.TransBegin();
  while (l_List->MoveNext()) {
    TdbeObject* object = l_List->ItemObject.get();
    if (object == nullptr) break;
    if (l_Clone) {
      object->Clone();
    } else if (!object->Edit()) {
      SetLastDbeErrorCode(kErrEditRefused);
      l_dbe.TransEnd(false);
      return false;
    }
    rows::ApplyFieldBuffer(*object, l_Fieldbuffer);
    if (object->Update().empty()) {
      SetLastDbeErrorCode(kErrWriteFailed);
      l_dbe.TransEnd(false);
      return false;
    }
  }
  return l_dbe.TransEnd(true);
}

bool TDatabaseEngine::ObjectsUpdate(const String& l_Types, const String& l_Where,
                                    const TdbeFieldBuffer* l_Fieldbuffer) {
  return ObjectsUpdate(Own(ObjectScan(l_Types, l_Where, true)).get(), l_Fieldbuffer);
}

bool TDatabaseEngine::ObjectsUpdate(TdbeObjectList* l_ObjectList, const TdbeFieldBuffer* l_Fieldbuffer) {
  return WriteEach(*this, l_ObjectList, l_Fieldbuffer, false);
}

bool TDatabaseEngine::ObjectsClone(const String& l_Types, const String& l_Where,
                                   const TdbeFieldBuffer* l_Fieldbuffer) {
  return ObjectsClone(Own(ObjectScan(l_Types, l_Where, true)).get(), l_Fieldbuffer);
}

bool TDatabaseEngine::ObjectsClone(TdbeObjectList* l_ObjectList, const TdbeFieldBuffer* l_Fieldbuffer) {
  return WriteEach(*this, l_ObjectList, l_Fieldbuffer, true);
}

bool TDatabaseEngine::ObjectDelete(const String& l_ID) {
  LockServerDatabaseOpen();
  TdbePageItem item;
  bool written = false;
  if (FindLiveItem(l_ID, item)) {
    item.Deleted = 1;
    written = WrittenDurably(WritePageItem(FileHandle().get(), item));
  }
  LockServerDatabaseClose();
  return written;
}

bool TDatabaseEngine::ObjectsDelete(const String& l_Types, const String& l_Where) {
  return ObjectsDelete(Own(ObjectScan(l_Types, l_Where, true)).get());
}

// The list stays the caller's.
bool TDatabaseEngine::ObjectsDelete(TdbeObjectList* l_ObjectList) {
  if (!WholeList(l_ObjectList)) return false;
  TransBegin();
  std::shared_ptr<platform::File> file = FileHandle();
  while (rows::NextItem(*l_ObjectList)) {
    TdbePageItem item = l_ObjectList->Item;
    item.Deleted = 1;
    if (!WritePageItem(file.get(), item)) {
      SetLastDbeErrorCode(kErrDeleteFailed);
      TransEnd(false);
      return false;
    }
  }
  return TransEnd(true);
}

int32_t TDatabaseEngine::ObjectsUndelete(const String& l_TypeName) {
  const String wanted = u"/" + UpperCase(l_TypeName) + u"/";
  const bool every = l_TypeName.empty();
  int32_t count = 0;
  LockServerDatabaseOpen();
  try {
    CheckDBOpen();
    std::shared_ptr<platform::File> file = FileHandle();
    TdbePageItems items;
    for (int32_t t = 0; t < TableDefs.Count(); ++t) {
      const TdbeTableDef* def = TableDefs.GetTableDef(t);
      if (def == nullptr || def->TypeName.empty()) continue;
      // Reviving every deleted row of the engine's own tables would bring back dropped fields,
      // tables and old parameter rows: an empty list means every user table.
      if (every ? def->TypeName[0] == u'['
                : wanted.find(u"/" + UpperCase(def->TypeName) + u"/") == String::npos) {
        continue;
      }
      TdbeTablePages pages;
      if (def->PagesPos <= 0 || def->PagesPos > L::kMaxFileSize ||
          !ReadTablePages(file.get(), static_cast<int32_t>(def->PagesPos), pages)) {
        continue;
      }
      for (int32_t page = 1; page <= L::kRootPageEntries; ++page) {
        const TdbeTablePage& entry = pages[static_cast<size_t>(page - 1)];
        if (entry.StartPos == 0) continue;
        if (!ReadPageItems(file.get(), TableDefs, t, page, entry.StartPos, entry.ItemCount, items)) continue;
        for (TdbePageItem& item : items) {
          if (item.Deleted != 1 || item.StartPos == 0) continue;
          item.Deleted = 0;
          if (!WritePageItem(file.get(), item)) {
            SetLastDbeErrorCode(kErrUnexpected);
            if (count > 0 && !WrittenDurably(true)) count = 0;
            LockServerDatabaseClose();
            return count;
          }
          ++count;
        }
      }
    }
  } catch (const std::exception& e) {
    DebugException(u"ObjectsUndelete", l_TypeName, &e, false);
    SetLastDbeErrorCode(kErrUnexpected);
  }
  if (count > 0 && !WrittenDurably(true)) count = 0;
  LockServerDatabaseClose();
  return count;
}

// ---------------------------------------------------------------------------------------------
// Relations

// Adds (l_Add) or removes a relation between two objects; the parent's child list and the
// child's parent list change together or, on a failure, the write of the second is not tried.
static void ChangeRelation(TDatabaseEngine& l_dbe, const String& l_ParentID, const String& l_ChildID,
                           bool l_Add) {
  const int32_t editCode = l_Add ? kErrRelationAddEdit : kErrRelationDelEdit;
  TdbeObject* raw = nullptr;
  if (!l_dbe.GetObject(l_ParentID, raw)) return;
  std::unique_ptr<TdbeObject> parent(raw);
  raw = nullptr;
  if (!l_dbe.GetObject(l_ChildID, raw)) return;
  std::unique_ptr<TdbeObject> child(raw);

  if (!parent->Edit()) {
    SetLastDbeErrorCode(editCode);
    return;
  }
  if (l_Add) {
    parent->Child.push_back(l_ChildID);
  } else {
    parent->Child.DeleteAllStrings(l_ChildID);
  }
  if (parent->Update().empty()) {
    SetLastDbeErrorCode(kErrWriteFailed);
    return;
  }
  if (!child->Edit()) {
    SetLastDbeErrorCode(editCode);
    return;
  }
  if (l_Add) {
    child->Parent.push_back(l_ParentID);
  } else {
    child->Parent.DeleteAllStrings(l_ParentID);
  }
  if (child->Update().empty()) SetLastDbeErrorCode(kErrWriteFailed);
}

bool TDatabaseEngine::RelationAdd(const String& l_ParentID, const String& l_ChildID) {
  LockServerDatabaseOpen();
  ChangeRelation(*this, l_ParentID, l_ChildID, true);
  LockServerDatabaseClose();
  return false;
}

bool TDatabaseEngine::RelationDel(const String& l_ParentID, const String& l_ChildID) {
  LockServerDatabaseOpen();
  ChangeRelation(*this, l_ParentID, l_ChildID, false);
  LockServerDatabaseClose();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Parameters

namespace {

const String kParTable = u"[TAB_PAR]";

std::unique_ptr<TdbeObject> ParRow(TDatabaseEngine* l_dbe, const String& l_FeldName) {
  return rows::FirstRow(l_dbe, kParTable, rows::TextEquals({{u"VarName", l_FeldName}}));
}

}  // namespace

bool TDatabaseEngine::Set_(const String& l_FeldName, TdbeObject*& l_Object) {
  try {
    std::unique_ptr<TdbeObject> row = ParRow(this, l_FeldName);
    if (row) {
      l_Object = row.release();
      return l_Object->Edit();
    }
    l_Object = CreateObject(kParTable);
    return true;
  } catch (const std::exception& e) {
    DebugException(u"Set_", l_FeldName, &e, false);
    SetLastDbeErrorCode(kErrParameterWrite);
    return false;
  }
}

// Finds or makes the parameter's row, lets l_Store put the value in, and writes it. Callers hold
// the write lock around it, so that two writers of one name never make two rows.
template <typename Store>
static bool StoreParameter(TDatabaseEngine& l_dbe, const String& l_FeldName, Store l_Store) {
  TdbeObject* raw = nullptr;
  bool written = false;
  if (l_dbe.Set_(l_FeldName, raw)) {
    std::unique_ptr<TdbeObject> row(raw);
    row->SetText(u"VarName", l_FeldName);
    l_Store(*row);
    written = !row->Update().empty();
  } else {
    delete raw;
  }
  return written;
}

bool TDatabaseEngine::SetText(const String& l_FeldName, const String& l_Value) {
  LockServerDatabaseOpen();
  const bool written =
      StoreParameter(*this, l_FeldName, [&](TdbeObject& o) { o.SetText(u"Value", l_Value); });
  LockServerDatabaseClose();
  return written;
}

bool TDatabaseEngine::SetFloat(const String& l_FeldName, double l_Value) {
  LockServerDatabaseOpen();
  const bool written =
      StoreParameter(*this, l_FeldName, [&](TdbeObject& o) { o.SetFloat(u"Value", l_Value); });
  LockServerDatabaseClose();
  return written;
}

bool TDatabaseEngine::SetInt(const String& l_FeldName, int32_t l_Value) {
  LockServerDatabaseOpen();
  const bool written = StoreParameter(*this, l_FeldName, [&](TdbeObject& o) { o.SetInt(u"Value", l_Value); });
  LockServerDatabaseClose();
  return written;
}

bool TDatabaseEngine::SetBool(const String& l_FeldName, bool l_Value) {
  LockServerDatabaseOpen();
  const bool written =
      StoreParameter(*this, l_FeldName, [&](TdbeObject& o) { o.SetBool(u"Value", l_Value); });
  LockServerDatabaseClose();
  return written;
}

bool TDatabaseEngine::SetTime(const String& l_FeldName, TDateTime l_Value) {
  LockServerDatabaseOpen();
  const bool written =
      StoreParameter(*this, l_FeldName, [&](TdbeObject& o) { o.SetTime(u"Value", l_Value); });
  LockServerDatabaseClose();
  return written;
}

bool TDatabaseEngine::SetDate(const String& l_FeldName, TDateTime l_Value) {
  LockServerDatabaseOpen();
  const bool written =
      StoreParameter(*this, l_FeldName, [&](TdbeObject& o) { o.SetDate(u"Value", l_Value); });
  LockServerDatabaseClose();
  return written;
}

bool TDatabaseEngine::SetDateTime(const String& l_FeldName, TDateTime l_Value) {
  LockServerDatabaseOpen();
  const bool written =
      StoreParameter(*this, l_FeldName, [&](TdbeObject& o) { o.SetDateTime(u"Value", l_Value); });
  LockServerDatabaseClose();
  return written;
}

bool TDatabaseEngine::Get_(const String& l_FeldName, TdbeObject*& l_Object) {
  try {
    std::unique_ptr<TdbeObject> row = ParRow(this, l_FeldName);
    if (!row) return false;
    l_Object = row.release();
    return true;
  } catch (const std::exception& e) {
    DebugException(u"Get_", l_FeldName, &e, false);
    SetLastDbeErrorCode(kErrRelationAddEdit);
    return false;
  }
}

// Reads the parameter's "Value" with l_Read; l_Default when there is no row.
template <typename T, typename Read>
static T ReadParameter(TDatabaseEngine& l_dbe, const String& l_FeldName, T l_Default, Read l_Read) {
  TdbeObject* raw = nullptr;
  if (!l_dbe.Get_(l_FeldName, raw)) return l_Default;
  std::unique_ptr<TdbeObject> row(raw);
  return l_Read(*row);
}

String TDatabaseEngine::GetText(const String& l_FeldName, const String& l_Default) {
  return ReadParameter(*this, l_FeldName, l_Default,
                       [&](TdbeObject& o) { return o.GetText(u"Value", l_Default); });
}

double TDatabaseEngine::GetFloat(const String& l_FeldName, double l_Default) {
  return ReadParameter(*this, l_FeldName, l_Default,
                       [&](TdbeObject& o) { return o.GetFloat(u"Value", l_Default); });
}

double TDatabaseEngine::GetAnsiFloat(const String& l_FeldName, double l_Default) {
  return ReadParameter(*this, l_FeldName, l_Default,
                       [&](TdbeObject& o) { return o.GetAnsiFloat(u"Value", l_Default); });
}

int32_t TDatabaseEngine::GetInt(const String& l_FeldName, int32_t l_Default) {
  return ReadParameter(*this, l_FeldName, l_Default,
                       [&](TdbeObject& o) { return o.GetInt(u"Value", l_Default); });
}

bool TDatabaseEngine::GetBool(const String& l_FeldName, bool l_Default) {
  return ReadParameter(*this, l_FeldName, l_Default,
                       [&](TdbeObject& o) { return o.GetBool(u"Value", l_Default); });
}

TDateTime TDatabaseEngine::GetTime(const String& l_FeldName, TDateTime l_Default) {
  return ReadParameter(*this, l_FeldName, l_Default,
                       [&](TdbeObject& o) { return o.GetTime(u"Value", l_Default); });
}

TDateTime TDatabaseEngine::GetDate(const String& l_FeldName, TDateTime l_Default) {
  return ReadParameter(*this, l_FeldName, l_Default,
                       [&](TdbeObject& o) { return o.GetDate(u"Value", l_Default); });
}

TDateTime TDatabaseEngine::GetDateTime(const String& l_FeldName, TDateTime l_Default) {
  return ReadParameter(*this, l_FeldName, l_Default,
                       [&](TdbeObject& o) { return o.GetDateTime(u"Value", l_Default); });
}

bool TDatabaseEngine::ParDelete(const String& l_FeldName) {
  return ObjectsDelete(
      rows::ScanRows(this, kParTable, rows::TextEquals({{u"VarName", l_FeldName}}), 0).get());
}

int32_t TDatabaseEngine::GetParType(const String& l_FeldName) {
  return ReadParameter(*this, l_FeldName, int32_t{0}, [](TdbeObject& o) { return o.GetType(u"Value"); });
}

// ---------------------------------------------------------------------------------------------
// Relation fields and next ids

String TDatabaseEngine::GetRelationField(const String& l_TableName, const String& l_FieldName,
                                         const String& l_Filter, const String& l_Default) {
  try {
    std::unique_ptr<TdbeObjectList> list = Own(ObjectScan(l_TableName, l_Filter, true, 1));
    if (!list->MoveFirst() || !list->ItemObject) return l_Default;
    return list->ItemObject->GetText(l_FieldName, l_Default);
  } catch (const std::exception& e) {
    DebugException(u"GetRelationField", l_TableName, &e, false);
    SetLastDbeErrorCode(kErrRelationRead);
    return l_Default;
  }
}

TStringList TDatabaseEngine::GetRelationFields(const String& l_TableName, const String& l_FieldName,
                                               const String& l_Filter) {
  TStringList result;
  try {
    std::unique_ptr<TdbeObjectList> list = Own(ObjectScan(l_TableName, l_Filter, true));
    // A sorted list without duplicates, case ignored; the first spelling met stays.
    std::vector<std::pair<String, String>> keyed;
    while (list->MoveNext()) {
      if (!list->ItemObject) continue;
      const String text = list->ItemObject->GetText(l_FieldName, String());
      keyed.emplace_back(FoldCase(text), text);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) {
      if (i > 0 && keyed[i].first == keyed[i - 1].first) continue;
      result.push_back(keyed[i].second);
    }
  } catch (const std::exception& e) {
    DebugException(u"GetRelationFields", l_TableName, &e, false);
    SetLastDbeErrorCode(kErrRelationRead);
  }
  return result;
}

int32_t TDatabaseEngine::GetNextID(const String& l_TableName, const String& l_FieldName,
                                   const String& l_Filter) {
  try {
    std::unique_ptr<TdbeObjectList> list = Own(ObjectScan(l_TableName, l_Filter, true));
    int32_t highest = 1;
    while (list->MoveNext()) {
      if (list->ItemObject) highest = std::max(highest, list->ItemObject->GetInt(l_FieldName, 0));
    }
    // The highest 32-bit value has no successor; it stays the answer rather than wrapping.
    return highest < INT32_MAX ? highest + 1 : highest;
  } catch (const std::exception& e) {
    DebugException(u"GetNextID", l_TableName, &e, false);
    SetLastDbeErrorCode(kErrRelationRead);
    return 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Window rows

namespace {

std::unique_ptr<TdbeObject> FormRow(TDatabaseEngine* l_dbe, const String& l_FormName) {
  return rows::FirstRow(l_dbe, kFormTable,
                        rows::TextEquals({{u"ComputerName", GetLocalComputerName()},
                                          {u"UserName", GetWindowsUserName()},
                                          {u"FormName", l_FormName},
                                          {u"ProgName", GetProgramName()}}));
}

}  // namespace

bool TDatabaseEngine::RestoreWindow(TForm& l_Form, int32_t l_Default) {
  try {
    std::unique_ptr<TdbeObject> row = FormRow(this, l_Form.Name);
    if (row) {
      if (UpperTrim(row->GetText(u"Mode", String())) == u"MAXIMIZED") {
        l_Form.Maximized = true;
        return false;
      }
      ReadWindowRect(*row, l_Form);
      return false;
    }
    if (l_Default == 100) {
      l_Form.Maximized = true;
    } else if (l_Default > 0) {
      if (l_Form.Sizeable) {
        l_Form.Width = static_cast<int32_t>(int64_t{l_Form.WorkRight - l_Form.WorkLeft} * l_Default / 100);
        l_Form.Height = static_cast<int32_t>(int64_t{l_Form.WorkBottom - l_Form.WorkTop} * l_Default / 100);
      }
      l_Form.Left = (l_Form.WorkLeft + l_Form.WorkRight) / 2 - l_Form.Width / 2;
      l_Form.Top = (l_Form.WorkTop + l_Form.WorkBottom) / 2 - l_Form.Height / 2;
    }
  } catch (const std::exception& e) {
    DebugException(u"RestoreWindow", l_Form.Name, &e, false);
    SetLastDbeErrorCode(kErrRelationAddEdit);
  }
  return false;
}

bool TDatabaseEngine::SaveWindow(const TForm& l_Form) {
  LockServerDatabaseOpen();
  try {
    std::unique_ptr<TdbeObject> row = FormRow(this, l_Form.Name);
    bool ready = true;
    if (row) {
      ready = row->Edit();
    } else {
      row = Own(CreateObject(kFormTable));
    }
    if (ready) {
      WriteWindowRow(*row, l_Form);
      row->Update();
    }
  } catch (const std::exception& e) {
    DebugException(u"SaveWindow", l_Form.Name, &e, false);
    SetLastDbeErrorCode(kErrRelationAddEdit);
  }
  LockServerDatabaseClose();
  return false;
}

}  // namespace nebix::native
