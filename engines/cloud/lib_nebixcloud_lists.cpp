// Scans of the cloud engine: one "getobjects" command whose BIN object stream is fetched by GET and
// read into records, the moves over them, and the filter translation into the SQL form the
// server's scan takes. Depends on lib_nebixcloud.h, foundation/ (XML model, texts) and model/ (the
// date rewriting of filters).
#include <algorithm>
#include <cstdint>

#include "engines/cloud/lib_nebixcloud.h"
#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "model/followed_structure.h"

namespace nebix::cloud {

namespace {

bool ReadTag(const std::string& l_Bytes, size_t& l_Position, int32_t& l_Value) {
  if (l_Position > l_Bytes.size() || l_Bytes.size() - l_Position < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(l_Bytes.data() + l_Position);
  l_Value = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
  l_Position += 4;
  return true;
}

// Passes over an object's pairs up to and past its closing 0; false when the bytes end first.
bool SkipPairs(const std::string& l_Bytes, size_t& l_Position) {
  for (;;) {
    int32_t length = 0;
    if (!ReadTag(l_Bytes, l_Position, length)) return false;
    if (length == 0) return true;
    if (length < 0 || (l_Bytes.size() - l_Position) / 2 < static_cast<size_t>(length)) return false;
    l_Position += static_cast<size_t>(length) * 2;
    if (!ReadTag(l_Bytes, l_Position, length)) return false;
    if (length < 0 || (l_Bytes.size() - l_Position) / 2 < static_cast<size_t>(length)) return false;
    l_Position += static_cast<size_t>(length) * 2;
  }
}

String ReplaceNoCase(const String& l_Text, const String& l_Old, const String& l_New) {
  return StrReplaceAll(l_Text, l_Old, l_New, false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The filter translation

String TDatabaseEngine::_sqlWhere(const String& l_Where) const {
  const String dated = WhereDatesToSql(l_Where, u'"');
  // A bracketed field compared with the empty text also matches a missing value.
  String widened;
  {
    bool quoted = false;
    size_t i = 0;
    while (i < dated.size()) {
      const char16_t c = dated[i];
      if (c == u'"') {
        quoted = !quoted;
        widened.push_back(c);
        ++i;
        continue;
      }
      if (!quoted && c == u'[') {
        const size_t close = dated.find(u']', i);
        if (close != String::npos) {
          const String field = dated.substr(i, close - i + 1);
          size_t j = close + 1;
          String op;
          if (dated.compare(j, 2, u"<>") == 0) {
            op = u"<>";
          } else if (j < dated.size() && dated[j] == u'=') {
            op = u"=";
          }
          if (!op.empty() && dated.compare(j + op.size(), 2, u"\"\"") == 0) {
            widened += field + op + u"\"\"";
            widened += op == u"=" ? u" OR " + field + u" IS NULL" : u" AND " + field + u" IS NOT NULL";
            i = j + op.size() + 2;
            continue;
          }
        }
      }
      widened.push_back(c);
      ++i;
    }
  }
  // Quotes: double quotes become single ones, a doubled quote inside a text one double quote;
  // brackets outside texts become backquotes.
  String result;
  bool quoted = false;
  for (size_t i = 0; i < widened.size(); ++i) {
    const char16_t c = widened[i];
    if (c == u'"') {
      if (quoted && i + 1 < widened.size() && widened[i + 1] == u'"') {
        result.push_back(u'"');
        ++i;
        continue;
      }
      quoted = !quoted;
      result.push_back(u'\'');
      continue;
    }
    if (!quoted && (c == u'[' || c == u']')) {
      result.push_back(u'`');
      continue;
    }
    if (c == 0) continue;
    result.push_back(c);
  }
  // Field names reach the server upper-cased.
  bool inside = false;
  for (char16_t& c : result) {
    if (c == u'`') {
      inside = !inside;
    } else if (inside) {
      c = UpperCase(String(1, c))[0];
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The list

TdbeObjectList::TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where,
                               const String& l_Order, const String& l_ObjectIDs, const String& l_Fields,
                               const TdbeGeo*)
    : dbe(l_dbe) {
  String types = ReplaceNoCase(l_Types, u"[TAB_PAR]", u"$TAB_PAR");
  types = ReplaceNoCase(types, u"[FILELIST]", u"$FILELIST");
  Types = u"/" + types + u"/";
  // The filter goes as the caller gave it: the server's scan reads this form (bracketed names,
  // double-quoted texts) and translates it for its own engine, as it does for a direct client; the
  // SQL form of _sqlWhere would match nothing there.
  sqlWhere = l_Where;
  Fields = l_Fields;
  if (!Trim(l_ObjectIDs).empty()) {
    // One id a line, as servers of this kind send them; every kind reads lines.
    String ids;
    for (const char16_t c : l_ObjectIDs) {
      if (c == u'/' || c == u'|' || c == u',') {
        ids += u"\r\n";
      } else {
        ids.push_back(c);
      }
    }
    ObjectIDs = ids;
  }
  Order = l_Order;
  if (Order.find(u" DESC ") != String::npos || Order.find(u" DESCENDING ") != String::npos) OrderType = -1;
}

TdbeObjectList::~TdbeObjectList() = default;

std::unique_ptr<TXML> TdbeObjectList::ScanCommand(int32_t l_MaxObjects) const {
  std::unique_ptr<TXML> doc = dbe->NewCommand(u"getobjects");
  doc->ActiveNode->SetText(u"resulttype", ResultType);
  doc->ActiveNode->SetText(u"type", Types);
  doc->ActiveNode->SetText(u"where", sqlWhere);
  doc->ActiveNode->SetText(u"order", Order);
  doc->ActiveNode->SetText(u"ids", ObjectIDs);
  doc->ActiveNode->SetText(u"fields", Fields);
  doc->ActiveNode->SetValue(u"maxcount", int64_t{l_MaxObjects});
  dbe->StampSession(*doc);
  return doc;
}

bool TdbeObjectList::ReadStream(const std::string& l_Bytes) {
  bool end = false;
  ReadRecords(l_Bytes, true, end);
  Objects.shrink_to_fit();
  return end;
}

size_t TdbeObjectList::ReadRecords(const std::string& l_Bytes, bool l_Last, bool& l_End) {
  size_t position = 0;
  String last_type;
  int32_t last_index = -1;
  for (;;) {
    const size_t start = position;
    int32_t tag = 0;
    if (!ReadTag(l_Bytes, position, tag)) return start;
    if (tag == 2) {
      l_End = true;
      return position;
    }
    if (tag != 1) continue;
    if (!l_Last) {
      // Whole records only: the rest comes with the next piece.
      size_t end = position;
      int32_t units = 0;
      if (!ReadTag(l_Bytes, end, units) || units < 0 ||
          (l_Bytes.size() - end) / 2 < static_cast<size_t>(units))
        return start;
      end += static_cast<size_t>(units) * 2;
      if (!SkipPairs(l_Bytes, end)) return start;
    }
    int32_t units = 0;
    if (!ReadTag(l_Bytes, position, units) || units < 0 ||
        (l_Bytes.size() - position) / 2 < static_cast<size_t>(units))
      return position;
    String type(static_cast<size_t>(units), u'\0');
    const auto* p = reinterpret_cast<const unsigned char*>(l_Bytes.data() + position);
    for (int32_t i = 0; i < units; ++i)
      type[static_cast<size_t>(i)] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    position += static_cast<size_t>(units) * 2;
    // The type's table, looked up once per run of objects of one type.
    if (type != last_type) {
      last_type = type;
      last_index = dbe->TableIndexOf(type);
    }
    auto object = std::make_unique<TdbeObject>();
    object->dbe = dbe;
    object->TableIndex = last_index;
    if (object->GetTableDef() == nullptr) {
      // A type this engine does not know (made on the server after opening): passed over, and the
      // command reads the structure again before it answers.
      NoteUnknownStructure();
      if (!SkipPairs(l_Bytes, position)) return position;
      continue;
    }
    if (Objects.size() == Objects.capacity()) Objects.reserve(Objects.size() + 100);
    const bool whole = object->SetDataBytes(l_Bytes, position);
    object->Mode = 3;
    Objects.push_back(std::move(object));
    if (!whole) return position;
  }
}

bool TdbeObjectList::FetchStream(int32_t l_MaxObjects, bool& l_Whole) {
  // Read as it arrives: only a record not yet complete is held, never the whole stream. The objects
  // read count with what they take in memory, so a stream that never ends is not read for ever.
  const int64_t bound = GetHttpClientOptions().MaxReplyBytes;
  const size_t wanted = l_MaxObjects > 0 ? static_cast<size_t>(l_MaxObjects) : SIZE_MAX;
  std::string pending;
  int64_t held = 0;
  bool end = false;
  bool counted = false;
  l_Whole = false;
  const bool fetched = dbe->FetchCommand(ScanCommand(l_MaxObjects), [&](const char* l_Data, size_t l_Size) {
    if (end) return true;
    pending.append(l_Data, l_Size);
    const size_t before = Objects.size();
    const size_t taken = ReadRecords(pending, false, end);
    pending.erase(0, taken);
    held += static_cast<int64_t>(taken);
    for (size_t i = before; i < Objects.size(); ++i)
      held += static_cast<int64_t>(sizeof(TdbeObject) + Objects[i]->Fields.size() * sizeof(TData));
    if (Objects.size() > wanted) Objects.resize(wanted);
    if (end) return true;
    if (Objects.size() == wanted) {
      // As many as the scan asked for: the rest is not read.
      counted = true;
      return false;
    }
    return held + static_cast<int64_t>(pending.size()) <= bound;
  });
  if ((fetched && end) || counted) {
    Objects.shrink_to_fit();
    return true;
  }
  // A stream cut short, refused or damaged: no object of it is kept.
  l_Whole = !Objects.empty();
  Objects.clear();
  Objects.shrink_to_fit();
  return false;
}

bool TdbeObjectList::ScanAll(int32_t l_MaxObjects) {
  Objects.clear();
  ActiveItem = 0;
  ItemObject.reset();
  if (dbe == nullptr) return false;
  if (ResultType == u"BIN") {
    bool whole = false;
    if (FetchStream(l_MaxObjects, whole)) return true;
    if (whole || RequestClientGone()) return false;
    // No object at all: the host stopped answering, or the server forgot the session and answered
    // with a refusal. The transmission logs in again or moves to another host; then the scan goes
    // once more, so a chained scan does not fail after a failover or a server restart.
    if (!dbe->Revive()) return false;
    return FetchStream(l_MaxObjects, whole);
  }
  std::unique_ptr<TXML> doc = ScanCommand(l_MaxObjects);
  if (dbe->Transmit(doc, false, String()) != kTransmitReply || !doc) return false;
  auto result = doc->GetNodeDirect(u"RESULT");
  if (result && StrToIntSafe(result->GetText(u"value", u"0")) != 0) return false;
  auto objects = doc->GetNodeDirect(u"OBJECTS");
  if (!objects) return true;
  for (int i = 0; i < objects->Count(); ++i) {
    std::unique_ptr<TXmlNode> child = objects->GetNode(i);
    if (child->Node.type() != pugi::node_element) continue;
    std::unique_ptr<TdbeObject> object = dbe->CreateObject(child->GetText(u"objecttype", String()));
    if (!object->SetDataXml(*child)) continue;
    Objects.push_back(std::move(object));
  }
  return true;
}

std::unique_ptr<TdbeObject> TdbeObjectList::GetObject(int32_t l_Index) const {
  if (l_Index < 0 || static_cast<size_t>(l_Index) >= Objects.size()) return nullptr;
  const TdbeObject& source = *Objects[static_cast<size_t>(l_Index)];
  auto copy = std::make_unique<TdbeObject>();
  copy->dbe = source.dbe;
  copy->TableIndex = source.TableIndex;
  copy->Fields = source.Fields;
  copy->Fields_.assign(source.Fields.size(), TData());
  copy->ObjectID = source.ObjectID;
  copy->Mode = 3;
  return copy;
}

std::unique_ptr<TdbeObject> TdbeObjectList::ItemObjectCopy() const {
  if (ActiveItem < 1) return nullptr;
  return GetObject(ActiveItem - 1);
}

bool TdbeObjectList::MoveTo(int32_t l_Item) {
  if (l_Item < 1 || l_Item > Count()) return false;
  ActiveItem = l_Item;
  ItemObject = GetObject(l_Item - 1);
  return true;
}

bool TdbeObjectList::MoveFirst() { return MoveTo(1); }
bool TdbeObjectList::MoveLast() { return MoveTo(Count()); }
bool TdbeObjectList::MoveNext() { return MoveTo(ActiveItem + 1); }
bool TdbeObjectList::MovePrevious() { return ActiveItem > 1 && MoveTo(ActiveItem - 1); }

}  // namespace nebix::cloud
