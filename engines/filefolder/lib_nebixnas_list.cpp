// Object lists of the file-folder engine: the entries of a scan, taken from the caller's id list
// or from the object files of the wanted tables, filtered by reading each object, sorted by the
// order text's key, and walked like a cursor that reads the object of each position again.
// Depends on lib_nebixnas.h, foundation/ (texts, file sizes) and model/ (the where evaluator,
// "//" type lists).
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "engines/filefolder/lib_nebixnas.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "model/lib_where.h"
#include "model/query_limit.h"
#include "platform/env.h"

namespace nebix::filefolder {

namespace {

// Lines of a text, each "|" also counting as a line break.
TStringList SplitEntries(const String& l_Text, bool l_AtBar) {
  TStringList lines;
  String line;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    const char16_t c = l_Text[i];
    if (c == u'\r' || c == u'\n' || (l_AtBar && c == u'|')) {
      lines.push_back(std::move(line));
      line.clear();
      if (c == u'\r' && i + 1 < l_Text.size() && l_Text[i + 1] == u'\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// The sorted names of the plain files of a folder ending in ".obj", less that ending.
std::vector<String> ObjectIdsOf(const String& l_Folder) {
  std::vector<String> ids;
  std::vector<platform::DirEntry> entries;
  if (!platform::Env::Default()->ListFolder(StringToUtf8(l_Folder), &entries)) return ids;
  for (const platform::DirEntry& entry : entries) {
    if (entry.facts.is_link || entry.facts.is_dir) continue;
    const String name = Utf8ToString(entry.name);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, kObjectExtension) == 0) {
      ids.push_back(name.substr(0, name.size() - 4));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

TdbeObjectList::TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where,
                               const String& l_Order, const String& l_ObjectIDs)
    : dbe(l_dbe), Types(u"/" + l_Types + u"/"), ObjectIDs(l_ObjectIDs) {
  sqlWhere = ParseWhere(l_Where);
  // A field of none of the tables the scan reads would read as empty everywhere: refused.
  CheckWhereFields(*sqlWhere, dbe->TableDefs,
                   TObjectIdFilter(SplitEntries(ObjectIDs, true)).ScanTypes(Types));
  const size_t blank = l_Order.find(u' ');
  Order = l_Order.substr(0, blank);
  const String rest = u" " + UpperCase(blank == String::npos ? String() : l_Order.substr(blank + 1)) + u" ";
  OrderType = rest.find(u" DESC ") != String::npos || rest.find(u" DESCENDING ") != String::npos ? -1 : 1;
}

TdbeObjectList::~TdbeObjectList() = default;

int32_t TdbeObjectList::WhereError() const {
  if (sqlWhere != nullptr && !sqlWhere->Valid()) return sqlWhere->ErrorCode;
  return whereError_;
}

bool TdbeObjectList::AddEntry(const String& l_Entry, std::unique_ptr<TdbeObject> l_Known,
                              TdbeWhereScan* l_Where) {
  const bool ordered = !Order.empty();
  if ((l_Where != nullptr || ordered) && !l_Known) l_Known = dbe->GetObject(l_Entry);
  if (l_Where != nullptr) {
    // An entry whose object cannot be read is dropped from a filtered scan.
    if (l_Known->GetTableDef() == nullptr) return true;
    TObjectWhereReader<TdbeObject> reader(*l_Known);
    const TdbeWhereResult match = l_Where->Evaluate(reader);
    if (match == TdbeWhereResult::Error) {
      // Whether this object matches is unknown: the scan has no true answer.
      whereError_ = l_Where->ErrorCode();
      return false;
    }
    if (match != TdbeWhereResult::Match) return true;
  }
  int64_t bytes = 0;
  if (ordered) {
    // Made to its size: appending to the key would leave it room for as much again. The case key,
    // so that the list is in the order a clause's "<" and ">" compare.
    const String key = FoldCase(l_Known->GetSortValue(Order, String()));
    const String position = IntToStrSafe(static_cast<int64_t>(Objects.size()));
    String& line = ObjectsSort.emplace_back();
    line.reserve(key.size() + 1 + position.size());
    line.append(key).append(1, u'\t').append(position);
    bytes += static_cast<int64_t>(sizeof(String) + ObjectsSort.back().capacity() * sizeof(char16_t));
  }
  Objects.push_back(l_Entry);
  bytes += static_cast<int64_t>(sizeof(String) + Objects.back().capacity() * sizeof(char16_t));
  return Memory.Add(bytes);
}

bool TdbeObjectList::ScanAll(int32_t l_MaxObjects) {
  dbe->SettleHeld();
  // A scan replaces the entries of an earlier one, so counting a scanned list counts each
  // object once.
  Objects.clear();
  ObjectsSort.clear();
  ActiveItem = 0;
  ItemObject.reset();
  cutShort_ = false;
  whereError_ = 0;
  Memory.Reset();
  if (WhereError() != 0) return true;
  TScanDeadline deadline(dbe->dbTimeLimitMs);
  // An id list restricts the scan to the objects it names ("id@type" in its own table); one
  // that names no object lists nothing.
  const TObjectIdFilter ids(SplitEntries(ObjectIDs, true));
  const bool restricted = !Trim(ObjectIDs).empty();
  String types = ids.ScanTypes(Types);
  if (types == u"//") {
    types = u"/";
    for (const auto& def : dbe->TableDefs.TableDefs) {
      if (!def->TypeName.empty()) types += def->TypeName + u"/";
    }
  }
  const bool filtered = sqlWhere->Count() > 0;
  const bool ordered = !Order.empty();
  // One evaluation of the filter for the whole scan, which reports a clause that does not reduce
  // once.
  std::optional<TdbeWhereScan> where;
  if (filtered) where.emplace(*sqlWhere, kWhereNative);
  std::unordered_set<String> seen;
  // The limit holds for the whole list; an ordered list is cut after it is sorted.
  const bool limited = l_MaxObjects > 0 && !ordered;
  size_t from = 0;
  while (from < types.size() && !(limited && static_cast<int32_t>(Objects.size()) >= l_MaxObjects)) {
    size_t slash = types.find(u'/', from);
    if (slash == String::npos) slash = types.size();
    // A table named in other letters is read from the folder it was made with.
    const String type = dbe->StoredTypeName(types.substr(from, slash - from));
    from = slash + 1;
    // A type named twice is listed once.
    if (Trim(type).empty() || !IsSafePathName(type) || !seen.insert(UpperCase(type)).second) continue;
    const int32_t tableIndex = dbe->TableDefs.GetIndex(type);
    const String folder = dbe->GetTypeFolder(type);
    if (!PlainFolderExists(folder)) continue;
    for (const String& id : ObjectIdsOf(folder)) {
      // Past its time bound, beyond the memory the request may hold, or on an object the clause
      // does not reduce on: no shortened list.
      bool cut = deadline.Passed(filtered || ordered);
      if (!cut && restricted && !ids.Names(id, type)) continue;
      if (!cut) {
        std::unique_ptr<TdbeObject> object;
        if ((filtered || ordered) && tableIndex >= 0) {
          object = std::make_unique<TdbeObject>();
          object->ReadObject(dbe, tableIndex, id);
        }
        cut = !AddEntry(id + u"@" + type, std::move(object), where ? &*where : nullptr);
      }
      if (cut) {
        cutShort_ = whereError_ == 0;
        Objects.clear();
        ObjectsSort.clear();
        Memory.Reset();
        return true;
      }
      if (limited && static_cast<int32_t>(Objects.size()) >= l_MaxObjects) break;
    }
  }
  if (!Order.empty()) {
    // The lines are sorted by their keys where they lie, with no copy of a key. A line's entry
    // position is its index, so the stable sort keeps the scan order for equal keys.
    std::vector<std::u16string_view> keys;
    keys.reserve(ObjectsSort.size());
    for (const String& line : ObjectsSort)
      keys.push_back(std::u16string_view(line).substr(0, line.rfind(u'\t')));
    std::vector<size_t> order(ObjectsSort.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const bool descending = OrderType == -1;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const int c = keys[a].compare(keys[b]);
      return descending ? c > 0 : c < 0;
    });
    TStringList sorted;
    sorted.reserve(ObjectsSort.size());
    for (size_t i : order) sorted.push_back(std::move(ObjectsSort[i]));
    ObjectsSort = std::move(sorted);
    if (l_MaxObjects > 0 && static_cast<int32_t>(ObjectsSort.size()) > l_MaxObjects) {
      // The first entries in the order, each line pointing to its place among the entries kept.
      ObjectsSort.resize(static_cast<size_t>(l_MaxObjects));
      TStringList kept;
      kept.reserve(ObjectsSort.size());
      for (String& line : ObjectsSort) {
        const size_t tab = line.rfind(u'\t');
        kept.push_back(std::move(Objects[static_cast<size_t>(StrToIntSafe(line.substr(tab + 1)))]));
        line = line.substr(0, tab + 1) + IntToStrSafe(static_cast<int64_t>(kept.size() - 1));
      }
      Objects = std::move(kept);
    }
  }
  return true;
}

int32_t TdbeObjectList::CountAll() {
  ScanAll(0);
  return Count();
}

int32_t TdbeObjectList::EntryOf(int32_t l_Position) const {
  if (l_Position < 1 || l_Position > Count()) return -1;
  if (Order.empty()) return l_Position - 1;
  const String& line = ObjectsSort[static_cast<size_t>(l_Position - 1)];
  const int32_t index = StrToIntSafe(line.substr(line.rfind(u'\t') + 1));
  return index >= 0 && index < Count() ? index : -1;
}

std::unique_ptr<TdbeObject> TdbeObjectList::GetObject(int32_t l_Index) const {
  if (l_Index < 0 || l_Index >= Count()) return nullptr;
  return dbe->GetObject(Objects[static_cast<size_t>(l_Index)]);
}

bool TdbeObjectList::MoveTo(int32_t l_Position) {
  const int32_t index = EntryOf(l_Position);
  if (index < 0) return false;
  ItemObject = GetObject(index);
  ActiveItem = l_Position;
  return true;
}

bool TdbeObjectList::MoveFirst() { return Count() > 0 && MoveTo(1); }
bool TdbeObjectList::MoveNext() { return ActiveItem != Count() && MoveTo(ActiveItem + 1); }
bool TdbeObjectList::MovePrevious() { return ActiveItem > 1 && MoveTo(ActiveItem - 1); }
bool TdbeObjectList::MoveLast() { return Count() > 0 && MoveTo(Count()); }

std::unique_ptr<TdbeObject> TdbeObjectList::ItemObjectCopy() const {
  const int32_t index = EntryOf(ActiveItem);
  return index < 0 ? nullptr : GetObject(index);
}

int64_t TdbeObjectList::DataSize() const {
  int64_t total = 0;
  for (const String& entry : Objects) {
    const size_t at = entry.find(u'@');
    if (at == String::npos) continue;
    const String file = dbe->ObjectFileName(entry.substr(at + 1), entry.substr(0, at));
    if (file.empty() || !PlainFileExists(file)) continue;
    const int64_t size = FileSizeByName(file);
    if (size > 0) total += size;
  }
  return total;
}

}  // namespace nebix::filefolder
