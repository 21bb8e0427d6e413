// SPDX-License-Identifier: Apache-2.0
#include "readings/host_tree.h"

#include "base/path.h"

namespace readings {

// The three builders differ only in the root they read, afresh at each call, so a root changed
// later shows in the next path built.
std::string HostTree::proc(std::initializer_list<std::string_view> parts) const { return base::joinPath(Proc, parts); }
std::string HostTree::sys(std::initializer_list<std::string_view> parts) const { return base::joinPath(Sys, parts); }
std::string HostTree::dev(std::initializer_list<std::string_view> parts) const { return base::joinPath(Dev, parts); }

}  // namespace readings
