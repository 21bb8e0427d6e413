// SPDX-License-Identifier: Apache-2.0
// The service manager's readiness protocol: when NOTIFY_SOCKET names a
// socket, one datagram per state change to that socket; otherwise nothing.
// Never writes to standard error or standard output. Only the main thread
// notifies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace agent {

// The notifications of one run, to the socket that NOTIFY_SOCKET named at
// start-up (see Environment::NotifySocket; absent: none are sent).
//
// The constructor connects to that socket, and the notifications go through
// the connection. The kernel checks the right to write to a socket file at
// connect: made before the agent gives up its user, a Notifier still reaches
// a socket that only root may write to. Without a connection (or once it is
// refused) each notification is sent by address.
class Notifier {
 public:
  explicit Notifier(const std::optional<std::string>& notifySocket);

  void ready() const;     // READY=1, once start-up is done
  void watchdog() const;  // WATCHDOG=1, after each completed cycle
  void stopping() const;  // STOPPING=1, on an orderly stop

 private:
  void notify(std::string_view state) const;
  std::optional<std::string> address_;
  mutable base::UniqueFd connected_;
};

// Steps of Notifier, exposed for tests.

// The socket address a NOTIFY_SOCKET value names, as the bytes of sun_path:
// "/run/systemd/notify" names that file-system socket; "@name" names the
// abstract socket "\0name". Nothing for an unset or empty value, any other
// kind of address, or a name too long for sun_path.
std::optional<std::string> notifySocketAddress(const char* value);

// Sends `state` as one datagram to `address`; false when it was not sent.
// Never blocks: with the receiver's queue full, the datagram is dropped.
bool sendNotify(const std::string& address, std::string_view state);

}  // namespace agent
