// SPDX-License-Identifier: Apache-2.0
#include "agent/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "readings/unique_fd.h"

namespace agent {

std::optional<std::string> notifySocketAddress(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string address(value);
  // A second character is required: "@" alone would name the empty abstract
  // address, which nothing can listen on.
  if (address.size() < 2) return std::nullopt;
  if (address[0] == '@') {
    address[0] = '\0';
  } else if (address[0] != '/') {
    return std::nullopt;  // relative paths and other socket kinds are not ours to guess at
  }
  if (address.size() > sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return address;
}

bool sendNotify(const std::string& address, std::string_view state) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (address.empty() || address.size() > sizeof(to.sun_path)) return false;
  std::memcpy(to.sun_path, address.data(), address.size());
  // An abstract name is exactly its bytes; a path needs no terminating NUL
  // when the length says where it ends.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());

  const readings::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // MSG_DONTWAIT: a service manager that stopped reading must not stall the
  // loop; a lost WATCHDOG is followed by the next cycle's. MSG_NOSIGNAL: no
  // SIGPIPE whatever the peer does.
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), length);
  return sent == static_cast<ssize_t>(state.size());
}

namespace {

// NOTIFY_SOCKET does not change during the run.
const std::optional<std::string>& notifyAddress() {
  static const std::optional<std::string> address = notifySocketAddress(std::getenv("NOTIFY_SOCKET"));
  return address;
}

readings::UniqueFd& connectedSocket() {
  static readings::UniqueFd fd;
  return fd;
}

void notify(std::string_view state) {
  const std::optional<std::string>& address = notifyAddress();
  if (!address) return;
  readings::UniqueFd& connected = connectedSocket();
  if (connected.valid()) {
    const ssize_t sent = ::send(connected.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(state.size())) return;
    // The manager's socket went away (ECONNREFUSED): by address from now on.
    if (sent < 0 && errno == ECONNREFUSED) connected.reset();
  }
  // Failures are ignored: the service runs the same with or without a manager.
  (void)sendNotify(*address, state);
}

}  // namespace

void connectNotifySocket() {
  const std::optional<std::string>& address = notifyAddress();
  readings::UniqueFd& connected = connectedSocket();
  if (!address || connected.valid()) return;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address->data(), address->size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address->size());
  readings::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) == 0) {
    connected = std::move(fd);
  }
}

void notifyReady() { notify("READY=1"); }
void notifyWatchdog() { notify("WATCHDOG=1"); }
void notifyStopping() { notify("STOPPING=1"); }

}  // namespace agent
