// Object lists of the web engine: the rows of one select request (one SELECT per table, the
// filter as WHERE and the order as ORDER BY, both run by the server), kept as raw row texts with
// the field list of their chapter; an object is made of a row only when one is asked for.
// Depends on lib_nebixweb.h, foundation/ (texts, numbers) and model/ ("//" type lists, geo filter).
#include "engines/web/lib_nebixweb.h"
#include "foundation/lib_string.h"
#include "model/followed_structure.h"

namespace nebix::web {

String GeoCondition(const TdbeGeo& l_geo) {
  String text =
      u" ([geolat]>0.1) AND ([geolon]>0.1) AND (ROUND(6378.16 * ACOS(((SIN([searchlat]/57.2958) * "
      u"SIN([geolat]/57.2958)) + ((COS([searchLat]/57.2958) * COS([geolat]/57.2958)) * "
      u"COS(([geolon]/57.2958) - ([searchLon]/57.2958))))),3)[compare][distance])";
  text = StrReplaceAll(text, u"[searchlat]", FloatToStrDot(l_geo.lat), false);
  text = StrReplaceAll(text, u"[searchlon]", FloatToStrDot(l_geo.lon), false);
  text = StrReplaceAll(text, u"[distance]", FloatToStrDot(l_geo.distance), false);
  text = StrReplaceAll(text, u"[geolat]", u"[" + l_geo.latfname + u"]", false);
  text = StrReplaceAll(text, u"[geolon]", u"[" + l_geo.lonfname + u"]", false);
  return StrReplaceAll(text, u"[compare]", l_geo.compare < 1 ? u"<=" : u">", false);
}

TdbeObjectList::TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where,
                               const String& l_Order, const String& l_ObjectIDs, const TdbeGeo* l_geo)
    : dbe(l_dbe), Types(u"/" + l_Types + u"/"), Order(l_Order) {
  String where = l_Where;
  if (l_geo != nullptr && l_geo->lat > 0.1 && l_geo->lon > 0.1 && l_geo->distance > -0.00001) {
    where = AppendWithSeparator(where, u" AND ", GeoCondition(*l_geo));
  }
  sqlWhere = where;
  if (!l_ObjectIDs.empty()) {
    TStringList ids;
    // "|" between ids, as every kind reads them; one a line as well.
    for (const String& line : SplitLines(StrReplaceAll(l_ObjectIDs, u"|", u"\r\n", true))) {
      if (!line.empty()) ids.push_back(line);
    }
    Types = TypesFromObjectIDs(Types, ids);
    String list;
    for (const String& id : ids) {
      if (id.empty()) continue;
      if (!list.empty()) list += u",";
      list += WhereText(id);
    }
    ObjectIDs = u"(" + list + u")";
  }
}

bool TdbeObjectList::ScanAll(int32_t l_MaxObjects) {
  String reply;
  int32_t count = 0;
  if (dbe == nullptr || !dbe->SQLSelect(Types, sqlWhere, Order, ObjectIDs, l_MaxObjects, reply, count)) {
    return false;
  }
  enum { kOutside, kBlock, kFields, kData } state = kOutside;
  int32_t chapter = 0;
  String table;
  for (const String& line : SplitLines(reply)) {
    if (line == u"[CHAPTER]") {
      Fields.emplace_back();
      chapter = static_cast<int32_t>(Fields.size()) - 1;
    }
    if (line == u"[BEGIN]") {
      state = kBlock;
    } else if (line == u"[FIELDS]") {
      state = kFields;
    } else if (line == u"[DATA]") {
      state = kData;
    } else if (line == u"[END]" || line == u"[ENDFIELDS]" || line == u"[ENDDATA]") {
      state = kOutside;
    } else if (line == u"[CHAPTER]" ||
               (!line.empty() && line[0] == u'[' && state != kFields && state != kData)) {
      // other tags change nothing; inside names and rows only the exact tags count, since a
      // value ("[Entwurf] Brief") or a name may begin with "[" as well
    } else if (state == kBlock) {
      if (UpperTrim(TextBefore(u"=", line)) == u"TABLE") table = TextAfter(u"=", line);
    } else if (state == kFields) {
      // Names before any chapter (no script of ours sends them) open the first one.
      if (Fields.empty()) Fields.emplace_back();
      Fields[static_cast<size_t>(chapter)].push_back(line);
    } else if (state == kData && !line.empty()) {
      Objects.push_back(TData{table, chapter, line, false});
    }
  }
  NoteUnknownColumns();
  return true;
}

void TdbeObjectList::NoteUnknownColumns() const {
  // Rows of a table, or columns, made on the database server since opening: the command reads the
  // structure again before it answers.
  int32_t checked = -1;
  for (const TData& row : Objects) {
    if (row.FieldList == checked) continue;
    checked = row.FieldList;
    const TdbeTableDef* def = dbe->TableDefs.GetTableDef(dbe->TableDefs.GetIndex(row.ObjectType));
    bool known = def != nullptr;
    if (known && row.FieldList >= 0 && static_cast<size_t>(row.FieldList) < Fields.size()) {
      for (const String& name : Fields[static_cast<size_t>(row.FieldList)])
        known = known && def->GetIndex(name) >= 0;
    }
    if (!known) {
      NoteUnknownStructure();
      return;
    }
  }
}

int32_t TdbeObjectList::CountAll() {
  String reply;
  int32_t count = 0;
  if (dbe == nullptr || !dbe->SQLSelect(Types, sqlWhere, String(), ObjectIDs, 0, reply, count)) return 0;
  return count;
}

std::unique_ptr<TdbeObject> TdbeObjectList::GetObject(int32_t l_Index) const {
  if (l_Index < 0 || l_Index >= Count()) return nullptr;
  const TData& row = Objects[static_cast<size_t>(l_Index)];
  // A row of a table this engine does not know (changed on the server since opening) gives none.
  if (dbe->TableDefs.GetIndex(row.ObjectType) < 0) return nullptr;
  std::unique_ptr<TdbeObject> object = dbe->CreateObject(row.ObjectType);
  String names;
  if (row.FieldList >= 0 && static_cast<size_t>(row.FieldList) < Fields.size()) {
    for (const String& name : Fields[static_cast<size_t>(row.FieldList)]) names += name + u"\r\n";
  }
  object->SetData(names, row.Data);
  return object;
}

std::unique_ptr<TdbeObject> TdbeObjectList::ItemObjectCopy() const {
  return ActiveItem > 0 ? GetObject(ActiveItem - 1) : nullptr;
}

bool TdbeObjectList::MoveTo(int32_t l_Position) {
  ItemObject = GetObject(l_Position - 1);
  ActiveItem = l_Position;
  return true;
}

bool TdbeObjectList::MoveFirst() { return Count() > 0 && MoveTo(1); }
bool TdbeObjectList::MoveNext() { return ActiveItem < Count() && MoveTo(ActiveItem + 1); }
bool TdbeObjectList::MovePrevious() { return ActiveItem > 1 && MoveTo(ActiveItem - 1); }
bool TdbeObjectList::MoveLast() { return Count() > 0 && MoveTo(Count()); }

int64_t TdbeObjectList::DataSize() const {
  int64_t size = 0;
  for (const TData& row : Objects) size += static_cast<int64_t>(row.Data.size());
  return size;
}

}  // namespace nebix::web
