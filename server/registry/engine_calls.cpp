// The engine-front calls of the cloud server (see server/registry/engine_calls.h). The controllers pass
// kind 0 (the extension decides), empty user, password, host and extra texts and zero options.
// Depends on front/lib_nebix.h.
#include "server/registry/engine_calls.h"

#include <memory>

#include "foundation/lib_os.h"
#include "front/lib_nebix.h"

namespace nebix::serverfront {

int32_t CreateDatabaseFile(const String& l_FileName) {
  const int32_t result =
      front::CreateDatabase(l_FileName, front::kKindAuto, String(), String(), String(), 0, 0);
  // The side files that the opening and closing after the making left or removed are settled on
  // disk too: a power loss must not bring back what the answer no longer knows of.
  if (result == 0 && !SyncFolderOf(l_FileName)) return -1032;
  return result;
}

front::TDatabaseEngine* OpenDatabaseFile(const String& l_FileName) {
  std::unique_ptr<front::TDatabaseEngine> engine;
  if (!front::OpenDatabase(l_FileName, engine, front::kKindAuto, String(), String(), String(), String(), 0, 0,
                           0)) {
    return nullptr;
  }
  return engine.release();
}

void CloseDatabaseEngine(front::TDatabaseEngine* l_Engine) {
  if (l_Engine == nullptr) return;
  l_Engine->CloseAndFree();
  delete l_Engine;
}

String DatabaseFileName(front::TDatabaseEngine* l_Engine) {
  return l_Engine == nullptr ? String() : l_Engine->GetFileName();
}

int32_t DefragDatabaseFile(const String& l_FileName, int32_t l_Kind) {
  return front::DefragDatabase(l_FileName, l_Kind, front::TProgressProc());
}

}  // namespace nebix::serverfront
