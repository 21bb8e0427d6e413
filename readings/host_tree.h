// SPDX-License-Identifier: Apache-2.0
// The host tree: where every reading finds the host's kernel trees.
//
// Readings never look at the environment. The agent builds one HostTree at
// start-up (agent/environment) and hands it to every reading, so that what
// a reading reads stands in its signature, and a test points a reading at a
// fixture by building a tree of its own, in any thread, beside others.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace readings {

struct HostTree {
  // The roots of the host's /proc, /sys and /dev as given (a container sees
  // the host's through bind mounts such as /host/proc); default-made, the
  // agent's own.
  std::string Proc = "/proc";
  std::string Sys = "/sys";
  std::string Dev = "/dev";
  // The host's root file system, below which the mount points of the host's
  // mount table are looked up; empty: they are looked up as they stand.
  std::string Root;
  // The one mount table to read (a path whose directory holds mountinfo, or
  // the older mounts); empty: Proc/1, else Proc/self.
  std::string MountTable;

  // `parts` joined below a root with single slashes, then cleaned:
  // proc({"net", "tcp6"}) is "/proc/net/tcp6".
  std::string proc(std::initializer_list<std::string_view> parts) const;
  std::string sys(std::initializer_list<std::string_view> parts) const;
  std::string dev(std::initializer_list<std::string_view> parts) const;

  bool operator==(const HostTree&) const = default;
};

}  // namespace readings
