// Row lookups shared by the native engine's object, schema and file operations: where clauses
// built as tokens from a field name and a value (so that no name or value coming from a caller
// can change what the clause selects), prescanned lists over such clauses, and the application
// of a field buffer to an object. Not for use outside engines/native/. Depends on lib_nebixdb.h
// and model/lib_where.h. Defined in lib_nebixdb_ops.cpp.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engines/native/lib_nebixdb.h"
#include "model/lib_where.h"

namespace nebix::native::rows {

// The clause ([f1] = "v1") AND ([f2] = "v2") ... as tokens: each value is one text token,
// compared by the shared evaluator as text (case ignored, trimmed at NUL).
std::unique_ptr<TdbeSqlWhere> TextEquals(const std::vector<std::pair<String, String>>& l_Pairs);

// A prescanned list of the objects of the table l_Table that l_Where matches (all objects for a
// null clause); at most l_Max objects when l_Max is above 0. Never null.
std::unique_ptr<TdbeObjectList> ScanRows(TDatabaseEngine* l_dbe, const String& l_Table,
                                         std::unique_ptr<TdbeSqlWhere> l_Where, int32_t l_Max);

// The first object of ScanRows with a maximum of 1, loaded; null when none matches.
std::unique_ptr<TdbeObject> FirstRow(TDatabaseEngine* l_dbe, const String& l_Table,
                                     std::unique_ptr<TdbeSqlWhere> l_Where);

// Stores each value of the buffer into the object's field of that name (Replace_); a null buffer
// stores nothing.
void ApplyFieldBuffer(TdbeObject& l_Object, const TdbeFieldBuffer* l_Buffer);

// Moves a list to its next entry: by the prescanned entries (setting Item only) when it was
// prescanned, else by walking the file (which loads ItemObject as well).
bool NextItem(TdbeObjectList& l_List);

}  // namespace nebix::native::rows
