// SPDX-License-Identifier: Apache-2.0
#include "agent/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"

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

  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // MSG_DONTWAIT: a service manager that stopped reading must not stall the
  // loop; a lost WATCHDOG is followed by the next cycle's. MSG_NOSIGNAL: no
  // SIGPIPE whatever the peer does.
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), length);
  return sent == static_cast<ssize_t>(state.size());
}

Notifier::Notifier(const std::optional<std::string>& notifySocket)
    : address_(notifySocketAddress(notifySocket ? notifySocket->c_str() : nullptr)) {
  if (!address_) return;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_->data(), address_->size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_->size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) == 0) {
    connected_ = std::move(fd);
  }
}

void Notifier::notify(std::string_view state) const {
  if (!address_) return;
  if (connected_.valid()) {
    const ssize_t sent = ::send(connected_.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(state.size())) return;
    // The manager's socket went away (ECONNREFUSED): by address from now on.
    if (sent < 0 && errno == ECONNREFUSED) connected_.reset();
  }
  // Failures are ignored: the service runs the same with or without a manager.
  (void)sendNotify(*address_, state);
}

void Notifier::ready() const { notify("READY=1"); }
void Notifier::watchdog() const { notify("WATCHDOG=1"); }
void Notifier::stopping() const { notify("STOPPING=1"); }

}  // namespace agent
