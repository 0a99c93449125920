// Object lists of the SQLite engine: a scan request (types, filter, order, ID list, field list and
// an optional distance filter) becomes one SELECT per table; every row becomes an object, and the
// list hands out copies of them one at a time. The filter and the order are SQL by design and run
// under the read-only rights of the authorizer; types are checked against the table definitions,
// IDs are quoted literals. Depends on lib_nebixdbx.h, foundation/ (texts, numbers, debug log) and
// model/ (table definitions, geo filter).
#include "engines/sqlite/lib_nebixdbx.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_string.h"

namespace nebix::sqlite {

namespace {

struct TStatement {
  String Table;  // as the type list names it
  String Sql;    // empty: the table is unknown, the statement fails
};

}  // namespace

TdbeObjectList::TdbeObjectList(TDatabaseEngine* l_dbe, const String& l_Types, const String& l_Where,
                               const String& l_Order, const String& l_ObjectIDs, const String& l_Fields,
                               const TdbeGeo* l_geo)
    : dbe(l_dbe) {
  String where = l_Where;
  if (l_geo != nullptr && l_geo->lat > 0.1 && l_geo->lon > 0.1 && l_geo->distance > -0.00001) {
    String condition =
        u" ([geolat]>0.1) AND ([geolon]>0.1) AND (ROUND(6378.16 * ACOS(((SIN([searchlat]/57.2958) * "
        u"SIN([geolat]/57.2958)) + ((COS([searchLat]/57.2958) * COS([geolat]/57.2958)) * "
        u"COS(([geolon]/57.2958) - ([searchLon]/57.2958))))),3)[compare][distance])";
    condition = StrReplaceAll(condition, u"[searchlat]", FloatToStrDot(l_geo->lat), false);
    condition = StrReplaceAll(condition, u"[searchlon]", FloatToStrDot(l_geo->lon), false);
    condition = StrReplaceAll(condition, u"[distance]", FloatToStrDot(l_geo->distance), false);
    condition = StrReplaceAll(condition, u"[geolat]", u"[" + l_geo->latfname + u"]", false);
    condition = StrReplaceAll(condition, u"[geolon]", u"[" + l_geo->lonfname + u"]", false);
    condition = StrReplaceAll(condition, u"[compare]", l_geo->compare < 1 ? u"<=" : u">", false);
    where = where.empty() ? condition : where + u" AND " + condition;
  }
  String types = StrReplaceAll(l_Types, u"[TAB_PAR]", u"$TAB_PAR", false);
  types = StrReplaceAll(types, u"[FILELIST]", u"$FILELIST", false);
  Types = u"/" + types + u"/";
  Fields = l_Fields;
  sqlWhereRead = dbe->_sqlWhere(where, sqlWhere);
  if (!Trim(l_ObjectIDs).empty()) {
    for (char16_t c : l_ObjectIDs) {
      if (c == u'/' || c == u'|' || c == u',') {
        ObjectIDs += u"\r\n";
      } else {
        ObjectIDs += c;
      }
    }
  }
  Order = l_Order;
  OrderType =
      l_Order.find(u" DESC ") != String::npos || l_Order.find(u" DESCENDING ") != String::npos ? -1 : 1;
}

TdbeObjectList::~TdbeObjectList() = default;

namespace {

TStringList Lines(const String& l_Text) {
  TStringList lines;
  size_t start = 0;
  while (start < l_Text.size()) {
    size_t end = l_Text.find_first_of(u"\r\n", start);
    if (end == String::npos) end = l_Text.size();
    lines.push_back(l_Text.substr(start, end - start));
    start = end + 1;
    if (end < l_Text.size() && l_Text[end] == u'\r' && start < l_Text.size() && l_Text[start] == u'\n')
      ++start;
  }
  return lines;
}

// The ORDER BY of a list on a table. A text field sorts by the case key (the FOLDCASE collation),
// the order in which a clause's "<" and ">" compare, and equal keys by their row, so that a list
// read page by page, each page bounded by the last value of the one before, keeps one order.
// Anything else is the order as given.
String OrderSql(const TDatabaseEngine& l_dbe, const TdbeTableDef& l_Def, const String& l_Order) {
  const String order = Trim(l_Order);
  const size_t blank = order.find(u' ');
  const String field = order.substr(0, blank);
  const int32_t index = l_Def.GetIndex(field);
  bool text = SameTextTrim(field, u"OBJECTID");
  if (index >= 0) {
    const int32_t type = l_Def.Fields[static_cast<size_t>(index)].VarType;
    const int32_t family = VarTypeFamily(type);
    text = type != kVarTypeInt64 && (family == kVarFamText || family == kVarFamBinary);
  }
  if (!text) return l_Order;
  return l_dbe._sqlhigh(field) + u" COLLATE " + kFoldCollation +
         (blank == String::npos ? String() : order.substr(blank)) + u", rowid";
}

// l_Limit (0: none): at most so many rows of each table; a sorted list then keeps only that many
// of the rows it sorts.
std::vector<TStatement> BuildStatements(const TdbeObjectList& l_List, int32_t l_Limit = 0) {
  TDatabaseEngine* dbe = l_List.dbe;
  const TStringList ids = Lines(l_List.ObjectIDs);
  // An id list restricts the listing: a bare id in every listed table, "id@type" in its own
  // table (which it adds to the list). A table the list names no id of lists nothing.
  const bool restricted = !l_List.ObjectIDs.empty();
  const String framed = TObjectIdFilter(ids).ScanTypes(l_List.Types);
  const String types = framed.size() >= 2 ? framed.substr(1, framed.size() - 2) : String();
  String columns = u"*";
  if (!l_List.Fields.empty()) {
    columns.clear();
    String rest = l_List.Fields;
    while (!rest.empty()) columns = AppendWithSeparator(columns, u",", dbe->_sqlhigh(CutToken(u"|", rest)));
  }
  auto id_condition = [&](const String& l_Table) {
    String list;
    for (const String& raw : ids) {
      const String line = Trim(raw);
      if (line.empty()) continue;
      const size_t at = line.find(u'@');
      if (at != String::npos && !SameTextTrim(line.substr(at + 1), l_Table)) continue;
      const String id = at == String::npos ? line : Trim(line.substr(0, at));
      list = AppendWithSeparator(list, u",", dbe->_valuehigh(id));
    }
    return list.empty() ? String() : u"(" + dbe->_sqlhigh(u"OBJECTID") + u" IN (" + list + u"))";
  };
  std::vector<TStatement> result;
  auto add = [&](const String& l_Table) {
    const TdbeTableDef* def = dbe->GetTableDef(l_Table);
    if (def == nullptr || Trim(l_Table).empty()) {
      result.push_back(TStatement{l_Table, String()});
      return;
    }
    const String ids_sql = id_condition(def->TypeName);
    if (restricted && ids_sql.empty()) return;
    String condition;
    if (!l_List.sqlWhere.empty() && !ids_sql.empty()) {
      condition = u"(" + l_List.sqlWhere + u") AND " + ids_sql;
    } else {
      condition = !l_List.sqlWhere.empty() ? l_List.sqlWhere : ids_sql;
    }
    String sql = u"SELECT " + columns + u" FROM " + dbe->_sqltablename(def->TypeName);
    if (!condition.empty()) sql += u" WHERE " + condition;
    if (!l_List.Order.empty()) {
      sql += u" ORDER BY " + OrderSql(*dbe, *def, l_List.Order);
      if (l_Limit > 0) sql += u" LIMIT " + IntToStrSafe(l_Limit);
    }
    result.push_back(TStatement{l_Table, sql});
  };
  if (!types.empty() && types != u"/") {
    String rest = types;
    while (!rest.empty()) {
      const String part = CutToken(u"/", rest);
      if (Trim(part).empty()) continue;
      add(part);
    }
  } else {
    for (const auto& def : dbe->TableDefs.TableDefs) {
      if (def->TypeName.empty() || !def->Exists(u"objectid")) continue;
      add(def->TypeName);
    }
  }
  return result;
}

}  // namespace

TStringList TdbeObjectList::Statements() const {
  TStringList lines;
  for (const TStatement& s : BuildStatements(*this)) lines.push_back(s.Table + u"=" + s.Sql);
  return lines;
}

bool TdbeObjectList::ScanAll(int32_t l_MaxObjects) {
  bool result = true;
  Scanned.clear();
  Rows.clear();
  Cells.clear();
  Memory.Reset();
  ActiveItem = 0;
  ItemObject.reset();
  if (!sqlWhereRead) return false;
  for (const TStatement& statement : BuildStatements(*this, l_MaxObjects)) {
    if (statement.Sql.empty()) {
      result = false;
      continue;
    }
    const int64_t start = ProgramTickCount();
    auto query = std::make_unique<TSqlQuery>(dbe, false, TSqlRights::Read);
    if (!query->Prepare(statement.Sql) || !query->Execute()) {
      result = false;
      // Cut short: the scan's time is up, for the tables after it as well.
      if (query->CutShort()) break;
      continue;
    }
    std::unique_ptr<TdbeObject> prototype = dbe->CreateObject(statement.Table);
    const TdbeTableDef* def = prototype->GetTableDef();
    if (def == nullptr) {
      result = false;
      continue;
    }
    TScanStatement scanned;
    scanned.TableIndex = prototype->TableIndex;
    scanned.FieldCount = prototype->Fields.size();
    scanned.Map = prototype->ColumnMap(*query);
    for (size_t c = 0; c < scanned.Map.size(); ++c) {
      if (scanned.Map[c] >= 0 && def->Fields[static_cast<size_t>(scanned.Map[c])].NameU == u"OBJECTID")
        scanned.IdColumn = static_cast<int>(c);
    }
    const int32_t number = static_cast<int32_t>(Scanned.size());
    Scanned.push_back(scanned);
    const std::vector<int32_t>& map = Scanned.back().Map;
    bool full = false;
    for (bool row = query->Row(); row; row = query->Next()) {
      Rows.push_back(TScanRow{number, Cells.size()});
      Cells.resize(Cells.size() + map.size());
      const size_t first = Rows.back().First;
      int64_t bytes = sizeof(TScanRow) + static_cast<int64_t>(map.size() * sizeof(TData));
      for (size_t c = 0; c < map.size(); ++c) {
        if (map[c] < 0) continue;
        TdbeObject::LoadCell(*query, static_cast<int>(c), def->Fields[static_cast<size_t>(map[c])],
                             Cells[first + c]);
        bytes += static_cast<int64_t>(Cells[first + c].DataStr.capacity() * sizeof(char16_t));
      }
      if (!Memory.Add(bytes)) {
        // The server holds too much for reads already: the list fails rather than take more.
        Rows.clear();
        Cells.clear();
        Memory.Reset();
        return false;
      }
      if (l_MaxObjects > 0 && static_cast<int32_t>(Rows.size()) >= l_MaxObjects) {
        full = true;
        break;
      }
    }
    if (query->Failed()) result = false;
    if (DebugLogActive())
      DebugLog(u"ScanAll", IntToStrSafe(ProgramTickCount() - start) + u": " + statement.Sql, 4);
    if (full || query->CutShort()) break;
  }
  return result;
}

void TdbeObjectList::Fill(int32_t l_Index, TdbeObject& l_Object) const {
  const TScanRow& row = Rows[static_cast<size_t>(l_Index)];
  const TScanStatement& statement = Scanned[static_cast<size_t>(row.Statement)];
  const size_t first = row.First;
  l_Object.dbe = dbe;
  l_Object.TableIndex = statement.TableIndex;
  l_Object.Fields.assign(statement.FieldCount, TData());
  for (size_t c = 0; c < statement.Map.size(); ++c) {
    const int32_t index = statement.Map[c];
    if (index >= 0 && static_cast<size_t>(index) < statement.FieldCount)
      l_Object.Fields[static_cast<size_t>(index)] = Cells[first + c];
  }
  l_Object.Fields_.assign(statement.FieldCount, TData());
  if (statement.IdColumn >= 0) {
    l_Object.ObjectID = Cells[first + static_cast<size_t>(statement.IdColumn)].DataStr;
  } else {
    l_Object.ObjectID.clear();
  }
  l_Object.Mode = 3;
  l_Object.LockedOnDAS = false;
  l_Object.Parent.clear();
  l_Object.Child.clear();
}

std::unique_ptr<TdbeObject> TdbeObjectList::GetObject(int32_t l_Index) const {
  if (l_Index < 0 || l_Index >= Count()) return nullptr;
  auto copy = std::make_unique<TdbeObject>();
  Fill(l_Index, *copy);
  return copy;
}

std::unique_ptr<TdbeObject> TdbeObjectList::ItemObjectCopy() const { return GetObject(ActiveItem - 1); }

bool TdbeObjectList::MoveTo(int32_t l_Item) {
  ActiveItem = l_Item;
  // The current object is refilled in place when the list still holds it.
  if (!ItemObject) ItemObject = std::make_unique<TdbeObject>();
  Fill(ActiveItem - 1, *ItemObject);
  return true;
}

bool TdbeObjectList::MoveFirst() { return Count() == 0 ? false : MoveTo(1); }
bool TdbeObjectList::MoveNext() { return ActiveItem >= Count() ? false : MoveTo(ActiveItem + 1); }
bool TdbeObjectList::MovePrevious() { return ActiveItem <= 1 ? false : MoveTo(ActiveItem - 1); }
bool TdbeObjectList::MoveLast() { return Count() == 0 ? false : MoveTo(Count()); }

}  // namespace nebix::sqlite
