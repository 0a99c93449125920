// Which tables client commands may change (see server/protocol/system_tables.h).
#include "server/protocol/system_tables.h"

#include "foundation/lib_string.h"
#include "front/lib_nebix.h"
#include "model/lib_nebixpublic.h"

namespace nebix {

bool IsSystemTableName(const String& l_TypeName) { return IsSystemTypeName(Trim(l_TypeName)); }

bool TypeListHasProtectedTable(const String& l_Types) {
  size_t start = 0;
  // Uses "<=" so the entry after the last separator is also tested: "A|$X" checks "A", then "$X",
  // and start then passes the end, which stops the loop.
  while (start <= l_Types.size()) {
    size_t end = l_Types.find_first_of(u"|/", start);
    if (end == String::npos) end = l_Types.size();
    if (IsSystemTableName(l_Types.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool TypeListNamesNoTable(const String& l_Types) {
  // A blank list answers false, leaving its meaning to the caller. For example, "| /" gives true.
  if (Trim(l_Types).empty()) return false;
  for (char16_t c : l_Types) {
    if (c != u'|' && c != u'/' && c > u' ') return false;
  }
  return true;
}

std::vector<String> ClientWritableTables(front::TDatabaseEngine& l_Engine) {
  std::vector<String> names;
  TdbeTableDefs* defs = l_Engine.TableDefs();
  if (defs == nullptr) return names;
  for (const auto& def : defs->TableDefs) {
    // Null definitions and blank type names are skipped, so they never appear in the list.
    if (def && !Trim(def->TypeName).empty() && !IsSystemTableName(def->TypeName))
      names.push_back(def->TypeName);
  }
  return names;
}

}  // namespace nebix
