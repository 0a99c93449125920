// The saved connection list of the cloud server ("connections.txt" in the cloud folder). Not built
// yet: saving and loading do nothing. Depends on server/protocol/cloud_server.h.
#include "server/protocol/cloud_server.h"

namespace nebix {

void TNebixServer::SaveConnections() {}

void TNebixServer::LoadConnections() {}

}  // namespace nebix
