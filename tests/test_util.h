// Helpers shared by the tests: scoped environment variables, temporary
// directory trees, captured standard error, and the failure printing of the
// report records.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/network_worker.h"
#include "agent/report.h"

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

}  // namespace testutil

// How failures print the records that several suites compare whole.
namespace agent {
void PrintTo(const DiskUsage& d, std::ostream* os);
void PrintTo(const Connection& c, std::ostream* os);
void PrintTo(const Process& p, std::ostream* os);
// Conns (or "Conns absent"), then the process names sorted by pid.
void PrintTo(const Result& r, std::ostream* os);
}  // namespace agent
