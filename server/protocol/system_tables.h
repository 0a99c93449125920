// Which tables client commands may change. The tables whose type names start with "[" are the
// engine's own (the schema rows "[TAB_DEFS]" and "[TAB_FLDS]", the parameters, stored files and
// the rest): a client that rewrote or deleted their rows, or renamed, dropped or reshaped them,
// would break the database for everyone, and after reopening its tables could be gone. So they are
// read-only to the object and table commands of every engine kind; clients reach the parameters
// through "getvalue", "setvalue" and "deletevalue". The one exception is "[TAB_FORM]": the front
// keeps window placements there and, on a database reached through this server, writes them with
// "updateobject". Depends on foundation/ (texts) and the engine front.
#pragma once

#include <vector>

#include "foundation/lib_base.h"

namespace nebix::front {
class TDatabaseEngine;
}  // namespace nebix::front

namespace nebix {

// The type name (blanks around it ignored) names one of the engine's own tables.
bool IsSystemTableName(const String& l_TypeName);
// Client commands may change the rows of the table: a user table or "[TAB_FORM]".
bool ClientMayWriteRows(const String& l_TypeName);
// Some entry of the type list (entries separated by "|" or "/") is a table whose rows clients may
// not change. An empty list names no table here; the caller decides what it means.
bool TypeListHasProtectedTable(const String& l_Types);
// The type list holds separators ("|", "/") and blanks only: it names no table, though it is not
// empty.
bool TypeListNamesNoTable(const String& l_Types);
// The type names of the database's tables whose rows clients may change, in definition order.
std::vector<String> ClientWritableTables(front::TDatabaseEngine& l_Engine);

}  // namespace nebix
