#include "agent/notify.h"

namespace agent {

// Placeholder until the notify protocol lands.
void notifyReady() {}
void notifyWatchdog() {}
void notifyStopping() {}

}  // namespace agent
