// The saved connection list of the cloud server ("connections.txt" in the cloud folder). Not built
// yet: saving and loading do nothing. Depends on server/lib_nebixserver.h.
#include "server/lib_nebixserver.h"

namespace nebix {

void TNebixServer::SaveConnections() {}

void TNebixServer::LoadConnections() {}

}  // namespace nebix
