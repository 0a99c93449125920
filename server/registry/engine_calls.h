// The few engine-front calls that the cloud server's controllers and database-level commands make:
// create, open, close and defragment a database by file name. Keeping them
// in one place keeps the controllers free of the front's headers. Depends on the engine front
// (front/) and foundation/lib_base.h.
//
// Every routine here may be called from any request thread; none may be called with the registry
// mutex of the controllers held (they reach into an engine).
#pragma once

#include <cstdint>

#include "foundation/lib_base.h"

namespace nebix::front {
class TDatabaseEngine;
}  // namespace nebix::front

namespace nebix::serverfront {

// Creates the database file with the engine its extension names, prepares its folder-store tables
// and closes it again: 0, or the front's result code (-1032 not opened afterwards, 1001 no engine,
// 2 cloud kind, or the engine's own code).
int32_t CreateDatabaseFile(const String& l_FileName);
// Opens the database file with the engine its extension names; nullptr when it does not open.
// The caller owns the result and ends it with CloseDatabaseEngine.
front::TDatabaseEngine* OpenDatabaseFile(const String& l_FileName);
// Closes the database and frees the front engine (nullptr is ignored).
void CloseDatabaseEngine(front::TDatabaseEngine* l_Engine);
// The file name the engine reports for its database.
String DatabaseFileName(front::TDatabaseEngine* l_Engine);
// Defragments the database file; l_Kind above 0 forces the engine kind. The front's code.
int32_t DefragDatabaseFile(const String& l_FileName, int32_t l_Kind);
}  // namespace nebix::serverfront
