// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the tests: scoped environment variables, temporary
// directory trees, host trees over fixtures, captured standard error, a
// loopback port that refuses connections, and the one failure printer of
// each record that several suites compare whole.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/report.h"
#include "agent/workers.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "readings/host_tree.h"

namespace testutil {

// Sets (or, with nullopt, unsets) an environment variable for the scope and
// restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Writes `content` to root/relative, creating parent directories.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  // Creates the symbolic link root/relative -> target, creating parents.
  std::filesystem::path symlink(const std::string& relative, const std::string& target) const;
  std::filesystem::path mkdir(const std::string& relative) const;

 private:
  std::filesystem::path root_;
};

// The fixture tree `name` under tests/fixtures in the source tree.
std::string fixture(const std::string& name);

// The host's real trees but for the process tree, which is `proc`.
readings::HostTree procTree(const std::filesystem::path& proc);

// Makes root/relative a process tree whose stat and meminfo are symbolic
// links to /dev/zero, and returns its path. Made at test time: committed,
// such links make every tool that reads the fixtures read for ever.
std::filesystem::path endlessProcTree(const TempTree& tree, const std::string& relative = "odd_proc");

// Everything written to standard error (descriptor 2) while it lives. A pipe
// holds the text, so a test writes at most a pipe's capacity (64 KiB) before
// it reads it back.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error (on the first call) and returns all that was
  // written.
  std::string text();
  // text() as lines, each without the "YYYY/MM/DD HH:MM:SS " of a log line.
  std::vector<std::string> messages();

 private:
  void restore();
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// The loopback address of `family` (AF_INET: 127.0.0.1, else ::1) at
// `port`, written into `addr`; returns its length.
socklen_t loopbackAddress(int family, uint16_t port, sockaddr_storage& addr);
// The port a socket is bound to, 0 when it cannot be read.
uint16_t boundPort(int fd);

// A TCP socket bound to an ephemeral port of 127.0.0.1 (not listening);
// `port` receives the port, 0 when the socket could not be made.
base::UniqueFd boundLoopbackSocket(int& port);

// A loopback port that is bound but not listening: connecting is refused,
// and nothing else can take the port while the object lives.
class ClosedPort {
 public:
  ClosedPort() : fd_(boundLoopbackSocket(port_)) {}
  int port() const { return port_; }
  // http://<userInfo>127.0.0.1:PORT/api/report
  std::string url(const std::string& userInfo = "") const;

 private:
  int port_ = 0;  // before fd_: set while fd_ is made
  base::UniqueFd fd_;
};

}  // namespace testutil

// How failures print the records that several suites compare whole.
namespace agent {
void PrintTo(const DiskUsage& d, std::ostream* os);
void PrintTo(const Connection& c, std::ostream* os);
void PrintTo(const Process& p, std::ostream* os);
// As its JSON.
void PrintTo(const Report& r, std::ostream* os);
// Conns (or "Conns absent"), then the named processes.
void PrintTo(const NetworkResult& r, std::ostream* os);
}  // namespace agent

namespace base {
void PrintTo(const Error& e, std::ostream* os);
}  // namespace base
