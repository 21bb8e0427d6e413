// The host's TCP and UDP sockets over IPv4 and IPv6, from HOST_PROC/net/{tcp,
// tcp6,udp,udp6}, with the process that holds each one, from the descriptor
// links under HOST_PROC/<pid>/fd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readings/result.h"

namespace readings {

enum class SocketType { Stream, Datagram };

struct SocketEntry {
  SocketType Type = SocketType::Stream;
  std::string LocalAddress;
  uint32_t LocalPort = 0;
  std::string RemoteAddress;
  uint32_t RemotePort = 0;
  std::string Status;
  int32_t Pid = 0;  // 0 when no owner was found

  bool operator==(const SocketEntry&) const = default;
};

// Every socket row in table order (tcp, tcp6, udp, udp6), rows with identical
// type, endpoints and status kept once. Fails when HOST_PROC cannot be listed,
// a descriptor directory fails other than by permission or disappearance, or
// tcp or udp cannot be read.
Result<std::vector<SocketEntry>> listInetSockets();

}  // namespace readings
