#include "readings/process_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "readings/kernel_tree.h"
#include "readings/text.h"

namespace readings {

namespace {

// The kernel keeps at most 15 bytes of a command name (TASK_COMM_LEN less the
// terminating NUL); a name of that length may have been cut short.
constexpr size_t CommLimit = 15;

// Whether HOST_PROC is a file system of its own: its device differs from its
// parent's, or it is the root directory (same inode as its parent). A root
// that cannot be examined, or is a symbolic link, is not. ".." is resolved by
// the kernel, not textually, so a parent reached through a link is the real
// parent.
bool procIsMountPoint(const std::string& root) {
  struct stat self, parent;
  if (::lstat(root.c_str(), &self) != 0 || S_ISLNK(self.st_mode)) return false;
  if (::lstat((root + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace

Result<bool> processExists(int32_t pid) {
  if (pid <= 0) return false;
  std::string root = procRoot();
  if (procIsMountPoint(root)) {
    std::string path = joinPath(root, {std::to_string(pid)});
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return systemError(errno, "stat " + path);
  }
  if (::kill(pid, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return systemError(errno, "kill " + std::to_string(pid));
}

Result<std::string> lookupProcessName(int32_t pid) {
  std::string number = std::to_string(pid);
  // "sshd\n"
  Result<std::string> comm = readWholeFile(procPath({number, "comm"}));
  if (comm.ok()) {
    std::string& name = *comm;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty() && name.size() < CommLimit) return std::move(name);
  }

  Result<std::string> status = readWholeFile(procPath({number, "status"}));
  if (!status.ok()) return status.error();
  std::string name = parseStatusName(*status);
  if (name.size() < CommLimit) return name;

  Result<std::string> cmdline = readWholeFile(procPath({number, "cmdline"}));
  if (!cmdline.ok()) return cmdline.error();
  return extendFromCmdline(name, *cmdline);
}

// Name:\tsystemd-journal
// Umask:\t0022
std::string parseStatusName(std::string_view status) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab);
    while (!key.empty() && key.back() == ':') key.remove_suffix(1);
    if (key == "Name") return std::string(trim(line.substr(tab + 1), " \t"));
  }
  return std::string();
}

// /usr/lib/systemd/systemd-journald\0
std::string extendFromCmdline(std::string_view name, std::string_view cmdline) {
  size_t end = cmdline.find_last_not_of('\0');
  // A kernel thread has an empty command line.
  if (end == std::string_view::npos) return std::string(name);
  cmdline = cmdline.substr(0, end + 1);
  std::string_view element = lastPathElement(cmdline.substr(0, cmdline.find('\0')));
  return std::string(element.substr(0, name.size()) == name ? element : name);
}

}  // namespace readings
