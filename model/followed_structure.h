// The structure of a database that lives on the other side (another server of this kind, or the
// database server behind a web script): the engine keeps a copy read at opening, and tables and
// fields made there afterwards are learned by reading it again. An engine that meets a table or
// field its copy lacks notes it for the command running on its thread; the server then reads the
// structure again, with the database held exclusively, and runs the command once more.
// Depends on model/lib_nebixpublic.h (table definitions).
#pragma once

#include "model/lib_nebixpublic.h"

namespace nebix {

// Notes that the calling thread's command met a table or field the copy does not have.
void NoteUnknownStructure();
// Whether one was noted since the last call; clears the note.
bool TakeUnknownStructure();

// Takes the other side's current structure into the copy: a table both have gets the fields as
// the other side has them, in its order, followed by those only the copy has (made here in a
// transaction that is not sent yet); a table only the other side has is added; a table only the
// copy has stays. Positions of tables never change, so records that name theirs by position stay
// valid. The caller holds the database exclusively.
void FollowTableDefs(TdbeTableDefs& l_Copy, const TdbeTableDefs& l_There);

}  // namespace nebix
