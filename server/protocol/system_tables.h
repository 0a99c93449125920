// Which tables client commands may change. The tables whose type names start with "[" or "$" are
// the engine's own (the native schema rows "[TAB_DEFS]" and "[TAB_FLDS]", the parameters in
// "[TAB_PAR]", "$TAB_PAR" or "$options", the folder store's "$FILELIST", "$FILEDATA", "$DIRLIST"
// and "$CHECKOUT", the window rows of "[TAB_FORM]" and the rest): a client that rewrote or
// deleted their rows, or renamed, dropped or reshaped them, would break the database for everyone,
// and after reopening its tables could be gone. So they are read-only to the object, table and
// index commands of every engine kind, and no client table takes such a name; clients reach the
// parameters through "getvalue", "setvalue" and "deletevalue". Depends on foundation/ (texts) and
// the engine front.
#pragma once

#include <vector>

#include "foundation/lib_base.h"

namespace nebix::front {
class TDatabaseEngine;
}  // namespace nebix::front

namespace nebix {

// The type name (blanks around it ignored) names one of the engine's own tables: client commands
// may not change its rows or its definition.
bool IsSystemTableName(const String& l_TypeName);
// Some entry of the type list (entries separated by "|" or "/") names one of the engine's own
// tables. An empty list names no table here; the caller decides what it means.
bool TypeListHasProtectedTable(const String& l_Types);
// The type list holds separators ("|", "/") and blanks only: it names no table, though it is not
// empty.
bool TypeListNamesNoTable(const String& l_Types);
// The type names of the database's tables whose rows clients may change, in definition order.
std::vector<String> ClientWritableTables(front::TDatabaseEngine& l_Engine);

}  // namespace nebix
