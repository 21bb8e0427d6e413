#include "readings/socket_table.h"

namespace readings {

// Placeholder until the reading lands.
Result<std::vector<SocketEntry>> listInetSockets() { return Error{0, "not implemented"}; }

}  // namespace readings
