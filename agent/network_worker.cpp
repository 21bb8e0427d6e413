#include "agent/network_worker.h"

namespace agent {

// Placeholder until the socket table lands: an unreadable table.
Result networkWorker() { return Result{}; }

}  // namespace agent
