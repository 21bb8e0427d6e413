// SPDX-License-Identifier: Apache-2.0
// The service manager's readiness protocol: when NOTIFY_SOCKET is set, one
// datagram per state change to that socket; otherwise nothing. Never writes
// to standard error or standard output. Only the main thread calls these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

// Connects to the NOTIFY_SOCKET named socket, when there is one, so that the
// functions below send through that connection. The kernel checks the right
// to write to a socket file at connect: call before the agent gives up its
// user, and the notifications still reach a socket only root may write to.
// Without a connection (or once it is refused) each notification is sent by
// address, as before.
void connectNotifySocket();

void notifyReady();      // READY=1, once start-up is done
void notifyWatchdog();   // WATCHDOG=1, after each completed cycle
void notifyStopping();   // STOPPING=1, on an orderly stop

// Steps of the functions above, exposed for tests. The functions above read
// NOTIFY_SOCKET once, at their first call, and use that address for the run.

// The socket address a NOTIFY_SOCKET value names, as the bytes of sun_path:
// "/run/systemd/notify" names that file-system socket; "@name" names the
// abstract socket "\0name". Nothing for an unset or empty value, any other
// kind of address, or a name too long for sun_path.
std::optional<std::string> notifySocketAddress(const char* value);

// Sends `state` as one datagram to `address`; false when it was not sent.
// Never blocks: with the receiver's queue full, the datagram is dropped.
bool sendNotify(const std::string& address, std::string_view state);

}  // namespace agent
