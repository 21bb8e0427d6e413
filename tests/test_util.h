// Helpers shared by the tests: scoped environment variables and temporary
// directory trees.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace testutil
