// SPDX-License-Identifier: Apache-2.0
// Which host a report comes from: its name and outward-facing IPv4 address.
#pragma once

#include <string>

namespace readings {

// The kernel's node name; "" when it cannot be read.
std::string readHostName();

// The source address the kernel picks for the route to a public IPv4
// address (a connected UDP socket sends nothing), or "127.0.0.1" when there
// is no such route.
std::string getLocalIP();

}  // namespace readings
