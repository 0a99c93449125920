// Defragmentation by copy of a native database: the live content of a closed database is copied
// into a new file, which then takes the old file's place. The engine front calls it for
// databases of kind 2. Depends on lib_nebixdb.h.
#pragma once

#include <functional>

#include "engines/native/lib_nebixdb.h"

namespace nebix::native {

// Receives the percentage done, from 0 to 100, on the calling thread.
using TDefragProgress = std::function<void(double)>;

// Copies the user tables (definitions and live objects, each keeping its id, stored files and
// relations) and the parameter rows of l_FileName into l_FileName + "..temp", makes the copy
// durable, swaps the two files in one step (the name leads to the old file or to the copy at
// every moment, even across a crash) and deletes the old file. l_Progress may be empty. 0 on
// success; -1010 when the old file was not replaced: the database is open here or elsewhere
// (-1042 reported), the copy could not be made or was incomplete, or the swap failed. The
// database is never left missing and keeps its old content on every failure.
int32_t DefragDatabase(const String& l_FileName, const TDefragProgress& l_Progress);

// Gives l_FileName back its database when it is missing and an earlier defragmentation, cut short
// between its two moves, left the old file under a backup name (l_FileName + "." + a unique id):
// the newest backup with a valid header takes the name. True when it did. Does nothing while
// the name exists.
bool RecoverDefragLeftovers(const String& l_FileName);

}  // namespace nebix::native
