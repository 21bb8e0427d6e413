// SPDX-License-Identifier: Apache-2.0
#include "readings/host_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cstring>

#include "base/unique_fd.h"

namespace readings {
namespace {

constexpr const char* Loopback = "127.0.0.1";

// Any stable internet address serves as the routing target: only the route the
// kernel would take towards it matters, and a connected UDP socket sends
// nothing. A public resolver's address is as stable as they come.
constexpr const char* RouteTarget = "8.8.8.8";
constexpr uint16_t RouteTargetPort = 80;

}  // namespace

std::string readHostName() {
  struct utsname names {};
  if (::uname(&names) != 0) return "";
  // nodename is NUL-terminated by the kernel; the bound guards a truncated copy.
  return std::string(names.nodename, ::strnlen(names.nodename, sizeof names.nodename));
}

std::string getLocalIP() {
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return Loopback;

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(RouteTargetPort);
  if (::inet_pton(AF_INET, RouteTarget, &target.sin_addr) != 1) return Loopback;
  // Without a route to the target, connect fails with ENETUNREACH.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return Loopback;

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return Loopback;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return Loopback;
  return text;
}

}  // namespace readings
