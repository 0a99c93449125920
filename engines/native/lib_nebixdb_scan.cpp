// Object lists of the native engine: the walk over the slot pages of the named tables that every
// query of a native database is. A list collects, in one prescan, the slot items of the live
// objects that pass its filter (through the shared where evaluator) and its id restriction,
// sorts them by the sort keys of its order text, and is then moved through like a cursor, one
// loaded object at a time; a list that was not prescanned walks the file itself on MoveNext.
// Depends on lib_nebixdb.h (file layout routines, objects), foundation (texts, wait cursor) and
// model (where tokenizer, type lists from ids, result codes).
#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>

#include "engines/native/lib_nebixdb.h"
#include "engines/native/lib_nebixdb_internal.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"
#include "model/lib_where.h"
#include "model/query_limit.h"

namespace nebix::native {

using namespace detail;
namespace L = layout;

namespace {

// Keeps the wait cursor raised for one scan.
class WaitCursor {
 public:
  WaitCursor() { BeginWaitCursor(); }
  ~WaitCursor() { EndWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// True when the table's type name, upper-cased and framed by "/", occurs in the type list
// ("//" lists every table).
bool TypeListed(const String& l_Types, const TdbeTableDef* l_Def) {
  if (l_Def == nullptr) return false;
  if (l_Types == u"//") return true;
  return l_Types.find(u"/" + UpperCase(l_Def->TypeName) + u"/") != String::npos;
}

String DecimalText(int64_t l_Value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, l_Value);
  return String(buf, res.ptr);
}

// Bytes of plain records a sorted list keeps from its prescan for its walk; records beyond it
// are read again when the walk reaches them.
constexpr size_t kImageBudget = size_t{8} << 20;

// One entry of a sorted list: its upper-cased sort key and its index in Objects. The key is held
// as big-endian byte pairs, so that a byte comparison orders it like its UTF-16 text.
struct SortEntry {
  std::string Key;
  int32_t Index;
};

void AppendKey(std::string& l_Key, const String& l_Text) {
  const size_t at = l_Key.size();
  l_Key.resize(at + 2 * l_Text.size());
  for (size_t i = 0; i < l_Text.size(); ++i) {
    l_Key[at + 2 * i] = static_cast<char>(l_Text[i] >> 8);
    l_Key[at + 2 * i + 1] = static_cast<char>(l_Text[i] & 0xFF);
  }
}

// The order of the sort lines "key TAB decimal index", compared as texts (equal keys follow the
// text order of their indexes: 10 before 9). Keys in which no character is TAB or below compare
// so on their own; SortEntries builds the whole line into the key for any other.
bool SortLess(const SortEntry& a, const SortEntry& b) {
  const int c = a.Key.compare(b.Key);
  if (c != 0) return c < 0;
  char da[16], db[16];
  const auto ea = std::to_chars(da, da + sizeof da, a.Index).ptr;
  const auto eb = std::to_chars(db, db + sizeof db, b.Index).ptr;
  return std::lexicographical_compare(da, ea, db, eb);
}

// A filter "has tokens" when the tokenizer produced some, or when it failed: a clause that did
// not parse must match nothing rather than everything.
bool HasFilter(const TdbeSqlWhere* l_Where) {
  return l_Where != nullptr && (l_Where->Count() > 0 || !l_Where->Valid());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creating

TdbeObjectList::TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where,
                               const String& l_Order, const String& l_ObjectIDs)
    : dbe(l_dbe) {
  sqlWhere = ParseWhere(l_Where);
  Types = u"/" + UpperCase(Trim(l_Types)) + u"/";

  if (!l_ObjectIDs.empty()) {
    // Each "|" ends a line, as a line break does (CR LF, CR or LF: a chained server sends one id a
    // line); empty lines count (a list of empty ids restricts the scan to nothing), only a final
    // separator makes no further line.
    size_t start = 0;
    while (start < l_ObjectIDs.size()) {
      const size_t end = l_ObjectIDs.find_first_of(u"|\r\n", start);
      ObjectIDs.push_back(l_ObjectIDs.substr(start, end == String::npos ? String::npos : end - start));
      if (end == String::npos) break;
      start = end + 1;
      if (l_ObjectIDs[end] == u'\r' && start < l_ObjectIDs.size() && l_ObjectIDs[start] == u'\n') ++start;
    }
    // Sorted without regard to case, duplicates ignored.
    std::stable_sort(ObjectIDs.begin(), ObjectIDs.end(),
                     [](const String& a, const String& b) { return UpperCase(a) < UpperCase(b); });
    ObjectIDs.erase(
        std::unique(ObjectIDs.begin(), ObjectIDs.end(),
                    [](const String& a, const String& b) { return UpperCase(a) == UpperCase(b); }),
        ObjectIDs.end());
  }

  // A field of none of the tables the scan reads would read as empty everywhere: refused.
  if (l_dbe != nullptr)
    CheckWhereFields(*sqlWhere, l_dbe->TableDefs, TObjectIdFilter(ObjectIDs).ScanTypes(Types));

  const size_t blank = l_Order.find(u' ');
  Order = blank == String::npos ? l_Order : l_Order.substr(0, blank);
  const String rest = blank == String::npos ? String() : l_Order.substr(blank + 1);
  const String framed = u" " + UpperCase(rest) + u" ";
  OrderType = framed.find(u" DESC ") != String::npos || framed.find(u" DESCENDING ") != String::npos ? -1 : 1;

  Objects.reserve(100);
}

TdbeObjectList::~TdbeObjectList() = default;

int32_t TdbeObjectList::WhereError() const {
  if (sqlWhere != nullptr && !sqlWhere->Valid()) return sqlWhere->ErrorCode;
  return whereError;
}

// ---------------------------------------------------------------------------------------------
// The prescan

bool TdbeObjectList::ScanAll(int32_t l_MaxObjects) {
  if (dbe == nullptr) return false;
  WaitCursor cursor;
  dbe->CheckDBOpen();
  // Another process may have written since our last look at the file.
  dbe->RevalidateFileState();
  dbe->PlayBackForReaders();
  PrevScan = true;
  ActiveItem = 0;
  cutShort = false;
  whereError = 0;
  TScanDeadline deadline(dbe->QueryTimeLimit());
  Memory.Reset();
  try {
    // "id@type" lines name their tables; an id list that names no object lists nothing.
    const TObjectIdFilter ids(ObjectIDs);
    const bool restricted = !ObjectIDs.empty();
    Types = UpperCase(Trim(ids.ScanTypes(Types)));

    const bool filtered = HasFilter(sqlWhere.get());
    const bool ordered = !Order.empty();
    std::shared_ptr<platform::File> file = dbe->FileHandle();
    const TdbeTableDefs& defs = dbe->TableDefs;
    // One evaluation of the filter for the whole scan: its scratch space is reused, and a clause
    // that does not reduce is reported once.
    std::optional<TdbeWhereScan> where;
    if (filtered) where.emplace(*sqlWhere, kWhereNative);
    // One object, loaded again for every record the filter or the order needs.
    TdbeObject object;
    std::vector<SortEntry> sorted;
    bool plainKeys = true;  // no sort key holds TAB or a character below it
    // The records a filter or an order made us read are kept for the walk, which then reads
    // none of them again.
    const bool keepImages = filtered || ordered;
    if (keepImages) ImagesGeneration = dbe->ReadCacheGeneration();
    TdbePageItem item;
    std::vector<uint8_t> raw;
    bool full = false;
    for (int32_t t = 0; t < defs.Count() && !full; ++t) {
      const TdbeTableDef* def = defs.GetTableDef(t);
      if (!TypeListed(Types, def) || def->PagesPos <= 0 || def->PagesPos > L::kMaxFileSize) continue;
      TdbeTablePages pages;
      if (!ReadTablePages(file.get(), static_cast<int32_t>(def->PagesPos), pages)) continue;
      // Room for every slot of the table at once, so that the list is not copied again and again
      // while it grows; a large reservation takes memory only where it is filled.
      int64_t slots = 0;
      for (const TdbeTablePage& entry : pages) {
        if (entry.StartPos != 0 && entry.ItemCount > 0 && entry.ItemCount <= L::kOtherPageSlots)
          slots += entry.ItemCount;
      }
      if (l_MaxObjects > 0 && !ordered) slots = std::min<int64_t>(slots, l_MaxObjects - ObjectsCount);
      Objects.reserve(Objects.size() + static_cast<size_t>(std::max<int64_t>(slots, 0)));
      for (int32_t page = 1; page <= L::kRootPageEntries && !full; ++page) {
        const TdbeTablePage& entry = pages[static_cast<size_t>(page - 1)];
        if (entry.StartPos == 0) continue;
        if (!ReadRawPage(file.get(), entry.StartPos, entry.ItemCount, raw)) continue;
        for (int64_t slot = 0; slot < entry.ItemCount; ++slot) {
          if (deadline.Passed(filtered || ordered)) {
            cutShort = full = true;
            break;
          }
          if (SlotDeleted(raw.data(), slot) >= 1 || SlotStartPos(raw.data(), slot) == 0) continue;
          FillItem(raw.data(), slot, defs, t, page, entry.StartPos, item);
          if (restricted && !ids.Names(item.ObjectID, def->TypeName)) continue;
          bool loaded = false;
          if (filtered || ordered) {
            // An object that cannot be read whole is not listed (it is another writer's, not yet
            // or no longer there).
            loaded = dbe->LoadListedObject(object, item);
            if (!loaded) continue;
            if (filtered) {
              NativeWhereReader reader(object);
              const TdbeWhereResult match = where->Evaluate(reader);
              if (match == TdbeWhereResult::Error) {
                // Whether this object matches is unknown: the scan has no true answer.
                whereError = where->ErrorCode();
                full = true;
                break;
              }
              if (match != TdbeWhereResult::Match) continue;
            }
          }
          const size_t images_before = Images.size();
          // Moved, not copied: the next slot fills the item afresh.
          Objects.push_back(std::move(item));
          if (ordered) {
            // The case key, so that the list is in the order a clause's "<" and ">" compare.
            const String key = FoldCase(object.GetSortValue(Order, String()));
            for (const char16_t c : key) plainKeys = plainKeys && c > u'\t';
            sorted.push_back({std::string(), ObjectsCount});
            AppendKey(sorted.back().Key, key);
          }
          if (keepImages) {
            // The plain record without the slack behind it, so that more records fit the budget.
            size_t length = static_cast<size_t>(Objects.back().Laenge);
            if (loaded) {
              size_t plain = static_cast<size_t>(L::kRecordLengthsOffset) + 8 * object.Fields.size();
              for (const TdbeObjectField& field : object.Fields)
                plain = std::max(plain, static_cast<size_t>(field.StartPos) + static_cast<size_t>(field.Len));
              length = std::min(length, plain + 8);
            }
            if (loaded && object.Data.size() >= length && Images.size() + 4 + length <= kImageBudget) {
              // Each image is its length (4 bytes) and its bytes.
              ImageAt.push_back(static_cast<int64_t>(Images.size()));
              uint8_t prefix[4];
              PutI32(prefix, static_cast<int32_t>(length));
              Images.insert(Images.end(), prefix, prefix + 4);
              Images.insert(Images.end(), object.Data.begin(),
                            object.Data.begin() + static_cast<ptrdiff_t>(length));
            } else {
              ImageAt.push_back(-1);
            }
          }
          int64_t bytes = sizeof(TdbePageItem) + sizeof(int64_t) +
                          static_cast<int64_t>(
                              (Objects.back().ObjectID.capacity() + Objects.back().RecordType.capacity()) *
                                  sizeof(char16_t) +
                              Images.size() - images_before);
          if (ordered) bytes += static_cast<int64_t>(sizeof(SortEntry) + sorted.back().Key.capacity());
          if (!Memory.Add(bytes)) {
            // The server holds too much for reads already: the list fails rather than take more.
            cutShort = full = true;
            break;
          }
          ++ObjectsCount;
          // An ordered list is cut after it is sorted, below.
          if (l_MaxObjects > 0 && !ordered && ObjectsCount >= l_MaxObjects) {
            full = true;
            break;
          }
        }
      }
    }
    if (cutShort || whereError != 0) {
      // Past its time bound, refused more memory, or a clause that did not reduce on an object:
      // no shortened list.
      Memory.Reset();
      Objects.clear();
      Images.clear();
      ImageAt.clear();
      ObjectsCount = 0;
      return false;
    }
    if (ordered) {
      if (!plainKeys) {
        for (SortEntry& entry : sorted) AppendKey(entry.Key, u"\t" + DecimalText(entry.Index));
      }
      // Sorted are small pairs, not the entries: eight key bytes, read behind the bytes that all
      // keys share (the blanks before a right-aligned number), and the entry's position. Only
      // pairs whose eight bytes are equal compare their whole keys.
      size_t shared = sorted.empty() ? 0 : sorted.front().Key.size();
      for (const SortEntry& entry : sorted) {
        const std::string& first = sorted.front().Key;
        size_t n = 0;
        while (n < shared && n < entry.Key.size() && entry.Key[n] == first[n]) ++n;
        shared = n;
      }
      struct Pair {
        uint64_t Head;
        int32_t Entry;
      };
      std::vector<Pair> order(sorted.size());
      for (size_t i = 0; i < order.size(); ++i) {
        const std::string& key = sorted[i].Key;
        uint64_t head = 0;
        for (size_t k = 0; k < 8; ++k)
          head = (head << 8) | (shared + k < key.size() ? static_cast<uint8_t>(key[shared + k]) : 0);
        order[i] = {head, static_cast<int32_t>(i)};
      }
      const bool descending = OrderType < 0;
      auto less = [&](const Pair& a, const Pair& b) {
        if (a.Head != b.Head) return a.Head < b.Head;
        return SortLess(sorted[static_cast<size_t>(a.Entry)], sorted[static_cast<size_t>(b.Entry)]);
      };
      std::sort(order.begin(), order.end(),
                [&](const Pair& a, const Pair& b) { return descending ? less(b, a) : less(a, b); });
      SortedIndex.reserve(order.size());
      for (const Pair& pair : order) SortedIndex.push_back(sorted[static_cast<size_t>(pair.Entry)].Index);
      if (l_MaxObjects > 0 && ObjectsCount > l_MaxObjects) {
        // The first objects in the order: the list keeps those alone, in their sorted order.
        std::vector<TdbePageItem> kept;
        std::vector<int64_t> keptAt;
        kept.reserve(static_cast<size_t>(l_MaxObjects));
        for (int32_t i = 0; i < l_MaxObjects; ++i) {
          const size_t index = static_cast<size_t>(SortedIndex[static_cast<size_t>(i)]);
          kept.push_back(std::move(Objects[index]));
          if (index < ImageAt.size()) keptAt.push_back(ImageAt[index]);
          SortedIndex[static_cast<size_t>(i)] = i;
        }
        Objects = std::move(kept);
        ImageAt = std::move(keptAt);
        SortedIndex.resize(static_cast<size_t>(l_MaxObjects));
        ObjectsCount = l_MaxObjects;
      }
    }
  } catch (const std::exception& e) {
    DebugException(u"ScanAll", Types, &e, false);
    SetLastDbeErrorCode(kErrUnexpected);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Moving

// The index in Objects of cursor position l_Position (1-based), through the sort lines when the
// list has an order; -1 when there is none.
static int32_t EntryAt(const TdbeObjectList& l_List, int32_t l_Position) {
  if (l_Position < 1 || l_Position > l_List.ObjectsCount) return -1;
  int32_t index = l_Position - 1;
  if (!l_List.Order.empty()) {
    if (static_cast<size_t>(index) >= l_List.SortedIndex.size()) return -1;
    index = l_List.SortedIndex[static_cast<size_t>(index)];
  }
  if (index < 0 || static_cast<size_t>(index) >= l_List.Objects.size()) return -1;
  return index;
}

static bool MoveTo(TdbeObjectList& l_List, int32_t l_Position) {
  const int32_t index = EntryAt(l_List, l_Position);
  if (index < 0) return false;
  l_List.ActiveItem = l_Position;
  l_List.ActiveIndex = index;
  l_List.Item = l_List.Objects[static_cast<size_t>(index)];
  return true;
}

bool TdbeObjectList::InfoMoveFirst() { return ObjectsCount != 0 && MoveTo(*this, 1); }

bool TdbeObjectList::InfoMoveNext() { return ActiveItem < ObjectsCount && MoveTo(*this, ActiveItem + 1); }

bool TdbeObjectList::InfoMovePrevious() { return ActiveItem > 1 && MoveTo(*this, ActiveItem - 1); }

bool TdbeObjectList::InfoMoveLast() { return ObjectsCount != 0 && MoveTo(*this, ObjectsCount); }

// Loads the object of Item into l_Object: from the bytes the prescan kept while nothing has been
// rewritten since, else from the file. False when it cannot be read whole (LoadListedObject): the
// list then passes over it.
static bool LoadItem(TdbeObjectList& l_List, TdbeObject& l_Object) {
  const int32_t index = l_List.ActiveIndex;
  if (l_List.dbe != nullptr && index >= 0 && static_cast<size_t>(index) < l_List.ImageAt.size() &&
      l_List.ImageAt[static_cast<size_t>(index)] >= 0 &&
      l_List.dbe->ReadCacheGeneration() == l_List.ImagesGeneration) {
    const size_t at = static_cast<size_t>(l_List.ImageAt[static_cast<size_t>(index)]);
    const size_t size = l_List.Images.size();
    const size_t length = at + 4 <= size ? static_cast<size_t>(GetI32(l_List.Images.data() + at)) : 0;
    if (at + 4 <= size && length <= size - at - 4) {
      return l_Object.GetObject(l_List.dbe, l_List.Item, l_List.Images.data() + at + 4,
                                static_cast<int64_t>(length));
    }
  }
  if (l_List.dbe == nullptr) return false;
  const bool loaded = l_List.dbe->LoadListedObject(l_Object, l_List.Item);
  // The slot as read again, for whoever moves back to it.
  if (loaded && l_List.ActiveIndex >= 0 && static_cast<size_t>(l_List.ActiveIndex) < l_List.Objects.size())
    l_List.Objects[static_cast<size_t>(l_List.ActiveIndex)] = l_List.Item;
  return loaded;
}

// Loads the object of Item into ItemObject. A previous object that is merely loaded (not in edit,
// holding no lock) is loaded again in place rather than freed and allocated anew.
static bool LoadItemObject(TdbeObjectList& l_List) {
  if (!l_List.ItemObject || l_List.ItemObject->Mode != 3 || l_List.ItemObject->LockedOnDAS)
    l_List.ItemObject = std::make_unique<TdbeObject>();
  return LoadItem(l_List, *l_List.ItemObject);
}

// Moves from a position the move l_Move found on with l_Move, until an object loads whole.
template <typename Move>
static bool MoveToLoaded(TdbeObjectList& l_List, bool l_Found, Move l_Move) {
  for (; l_Found; l_Found = l_Move()) {
    if (LoadItemObject(l_List)) return true;
  }
  return false;
}

bool TdbeObjectList::MoveFirst() {
  return MoveToLoaded(*this, InfoMoveFirst(), [this] { return InfoMoveNext(); });
}

bool TdbeObjectList::MovePrevious() {
  return MoveToLoaded(*this, InfoMovePrevious(), [this] { return InfoMovePrevious(); });
}

bool TdbeObjectList::MoveLast() {
  return MoveToLoaded(*this, InfoMoveLast(), [this] { return InfoMovePrevious(); });
}

bool TdbeObjectList::MoveNext() {
  if (PrevScan) return MoveToLoaded(*this, InfoMoveNext(), [this] { return InfoMoveNext(); });
  // Without a prescan: walk the file from the slot after the one returned last. ActiveTablePage
  // 0 means that the root page of table ActiveRootTable has not been read yet. A walk that met
  // an object its clause does not reduce on stays ended.
  if (dbe == nullptr || whereError != 0) return false;
  try {
    dbe->CheckDBOpen();
    // The walk starts: another process may have written since our last look at the file.
    if (ActiveRootTable == 0 && ActiveTablePage == 0 && ActiveItem == 0) {
      dbe->RevalidateFileState();
      dbe->PlayBackForReaders();
    }
    std::shared_ptr<platform::File> file = dbe->FileHandle();
    const TdbeTableDefs& defs = dbe->TableDefs;
    const bool filtered = HasFilter(sqlWhere.get());
    while (ActiveRootTable < defs.Count()) {
      const TdbeTableDef* def = defs.GetTableDef(ActiveRootTable);
      if (ActiveTablePage == 0) {
        if (!TypeListed(Types, def) || def->PagesPos <= 0 || def->PagesPos > L::kMaxFileSize ||
            !ReadTablePages(file.get(), static_cast<int32_t>(def->PagesPos), ActiveTablePages)) {
          ++ActiveRootTable;
          continue;
        }
        ActiveTablePage = 1;
        ActivePageItems.clear();
        ActivePageItem = -1;  // the page's items are still to be read
      }
      if (ActivePageItem < 0) {
        const TdbeTablePage& entry = ActiveTablePages[static_cast<size_t>(ActiveTablePage - 1)];
        ActivePageItems.clear();
        if (entry.StartPos != 0) {
          ReadPageItems(file.get(), defs, ActiveRootTable, ActiveTablePage, entry.StartPos, entry.ItemCount,
                        ActivePageItems);
        }
        ActivePageItem = 0;
      }
      while (ActivePageItem < static_cast<int32_t>(ActivePageItems.size())) {
        TdbePageItem& item = ActivePageItems[static_cast<size_t>(ActivePageItem)];
        ++ActivePageItem;
        if (item.Deleted >= 1 || item.StartPos == 0) continue;
        auto object = std::make_unique<TdbeObject>();
        if (!dbe->LoadListedObject(*object, item)) continue;
        if (filtered) {
          NativeWhereReader reader(*object);
          const TdbeWhereResult match = EvaluateWhere(*sqlWhere, reader, kWhereNative);
          if (match == TdbeWhereResult::Error) {
            // The walk ends where the clause does not reduce: no shortened walk passes for whole.
            whereError = kErrWhereNotReducible;
            return false;
          }
          if (match != TdbeWhereResult::Match) continue;
        }
        Item = item;
        ItemObject = std::move(object);
        ++ActiveItem;
        return true;
      }
      // Next page, or the next table after the last page.
      ActivePageItem = -1;
      if (++ActiveTablePage > L::kRootPageEntries) {
        ActiveTablePage = 0;
        ++ActiveRootTable;
      }
    }
  } catch (const std::exception& e) {
    DebugException(u"MoveNext", Types, &e, false);
    SetLastDbeErrorCode(kErrUnexpected);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Items, counts and additions

TdbeObject* TdbeObjectList::ItemObjectCopy() {
  if (!PrevScan) return ItemObject.get();
  auto copy = std::make_unique<TdbeObject>();
  if (!LoadItem(*this, *copy)) return nullptr;
  return copy.release();
}

int32_t TdbeObjectList::Count() const { return PrevScan ? ObjectsCount : -1; }

int64_t TdbeObjectList::DataSize() const {
  int64_t total = 0;
  for (int32_t i = 0; i < ObjectsCount && static_cast<size_t>(i) < Objects.size(); ++i)
    total += Objects[static_cast<size_t>(i)].Laenge;
  return total;
}

bool TdbeObjectList::AddObject(const String& l_ObjectID) {
  if (dbe == nullptr) return false;
  TdbePageItem item;
  if (dbe->FindLiveItem(l_ObjectID, item)) {
    Objects.push_back(item);
    ++ObjectsCount;
  }
  return false;
}

}  // namespace nebix::native
