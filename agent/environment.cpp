// SPDX-License-Identifier: Apache-2.0
#include "agent/environment.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "agent/log.h"
#include "agent/syscall_filter.h"
#include "base/path.h"
#include "base/result.h"

extern char** environ;

namespace agent {

namespace {

// The value of `name` in `envp`, "" when unset; `set` tells the two apart.
std::string lookup(const char* const* envp, std::string_view name, bool* set = nullptr) {
  if (set != nullptr) *set = false;
  for (const char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=') {
      if (set != nullptr) *set = true;
      return std::string(text.substr(name.size() + 1));
    }
  }
  return {};
}

// Why `path` is not a file of the wanted type, or nothing when it is.
std::optional<std::string> notA(const std::string& path, bool directory) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::systemError(errno, "stat " + path).Message;
  if (directory && !S_ISDIR(st.st_mode)) return path + ": not a directory";
  if (!directory && !S_ISREG(st.st_mode)) return path + ": not a regular file";
  return std::nullopt;
}

}  // namespace

Environment environmentFrom(const char* const* envp) {
  Environment env;
  env.HostProc = lookup(envp, "HOST_PROC");
  env.HostSys = lookup(envp, "HOST_SYS");
  env.HostDev = lookup(envp, "HOST_DEV");
  // The only place that spells the default roots is HostTree itself.
  if (!env.HostProc.empty()) env.Tree.Proc = env.HostProc;
  if (!env.HostSys.empty()) env.Tree.Sys = env.HostSys;
  if (!env.HostDev.empty()) env.Tree.Dev = env.HostDev;
  env.Tree.Root = lookup(envp, "HOST_ROOT");
  env.Tree.MountTable = lookup(envp, "HOST_PROC_MOUNTINFO");
  env.CredentialsDirectory = lookup(envp, "CREDENTIALS_DIRECTORY");
  bool notifySet = false;
  std::string notify = lookup(envp, "NOTIFY_SOCKET", &notifySet);
  if (notifySet) env.NotifySocket = std::move(notify);
  env.SyscallFilter = syscallFilterWanted(lookup(envp, "QUILL_SYSCALL_FILTER"));
  return env;
}

Environment readEnvironment() { return environmentFrom(environ); }

std::optional<std::string> unusableRootMessage(const char* variable, const std::string& value) {
  if (value.empty()) return std::nullopt;
  const std::string_view name(variable);
  std::optional<std::string> problem = notA(value, true);
  std::string_view tree = "/dev";
  if (name == "HOST_ROOT") {
    // The host's root: each partition is looked up below it.
    tree = "/";
  } else if (name == "HOST_PROC") {
    tree = "/proc";
    if (!problem) problem = notA(base::joinPath(value, {"stat"}), false);
  } else if (name == "HOST_SYS") {
    tree = "/sys";
    if (!problem) problem = notA(base::joinPath(value, {"dev", "block"}), true);
  }
  if (!problem) return std::nullopt;
  return encodeControlBytes(std::string(name) + " \"" + value + "\" is not a " + std::string(tree) + " tree: " + *problem);
}

std::vector<std::string> unusableRootNotes(const Environment& env) {
  std::vector<std::string> lines;
  const std::pair<const char*, const std::string*> roots[] = {
      {"HOST_PROC", &env.HostProc}, {"HOST_SYS", &env.HostSys}, {"HOST_DEV", &env.HostDev},
      {"HOST_ROOT", &env.Tree.Root}};
  for (const auto& [variable, value] : roots) {
    if (std::optional<std::string> line = unusableRootMessage(variable, *value)) lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace agent
