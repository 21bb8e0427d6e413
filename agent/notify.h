// The service manager's readiness protocol: when NOTIFY_SOCKET is set, one
// datagram per state change to that socket; otherwise nothing. Never writes
// to standard error or standard output.
#pragma once

namespace agent {

void notifyReady();      // READY=1, once start-up is done
void notifyWatchdog();   // WATCHDOG=1, after each completed cycle
void notifyStopping();   // STOPPING=1, on an orderly stop

}  // namespace agent
