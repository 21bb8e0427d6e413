// SPDX-License-Identifier: Apache-2.0
#include "readings/process_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace readings {

namespace {

// The kernel keeps at most 15 bytes of a command name (TASK_COMM_LEN less the
// terminating NUL); a name of that length may have been cut short.
constexpr size_t CommLimit = 15;

// How much of each file a lookup reads. comm only counts when shorter than
// CommLimit, so anything past a few dozen bytes is never used; the kernel
// writes Name as the first line of status, about 1.5 KiB in all; the first
// argument of a command line is a path, at most PATH_MAX (4 KiB) with its NUL.
constexpr size_t CommCap = 64;
constexpr size_t StatusCap = 16 * 1024;
constexpr size_t CmdlineCap = 4 * 1024;

// Whether a process tree is a file system of its own: its device differs from its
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

// What readCapped read: the text, and whether it stopped at the cap with more
// to come.
struct CappedText {
  std::string Text;
  bool Cut = false;
};

// The file `name` in the directory `dir`, at most `cap` bytes; with
// `toFirstNul`, only up to and including its first NUL byte. Only a regular
// file is read (every file of a process directory is one), and it is opened
// without blocking, so that a FIFO or a device put in a process tree's place
// neither stalls the worker nor fills its memory.
base::Result<CappedText> readCapped(int dir, const char* name, size_t cap, bool toFirstNul) {
  base::Result<base::UniqueFd> opened = base::openRegularFile(name, dir);
  if (!opened) return opened.error();
  const base::UniqueFd fd = std::move(*opened);

  // Read a page at a time into a buffer that is not cleared first: most of
  // these files are a fraction of the cap.
  CappedText out;
  char chunk[4096];
  while (out.Text.size() < cap) {
    ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, cap - out.Text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::systemError(errno, std::string("read ") + name);
    }
    if (n == 0) return out;
    size_t take = static_cast<size_t>(n);
    if (toFirstNul) {
      if (const void* nul = std::memchr(chunk, '\0', take)) {
        out.Text.append(chunk, static_cast<size_t>(static_cast<const char*>(nul) - chunk) + 1);
        return out;
      }
    }
    out.Text.append(chunk, take);
  }
  // A file of exactly `cap` bytes is whole: one more byte tells.
  ssize_t n;
  while ((n = ::read(fd.get(), chunk, 1)) < 0 && errno == EINTR) {
  }
  out.Cut = n > 0;
  return out;
}

}  // namespace

bool procTreeIsMounted(const HostTree& tree) { return procIsMountPoint(tree.Proc); }

base::Result<bool> processExists(const HostTree& tree, int32_t pid) {
  return processExists(tree, pid, procTreeIsMounted(tree));
}

base::Result<bool> processExists(const HostTree& tree, int32_t pid, bool mounted) {
  if (pid <= 0) return false;
  if (mounted) {
    std::string path = tree.proc({std::to_string(pid)});
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return base::systemError(errno, "stat " + path);
  }
  if (::kill(pid, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return base::systemError(errno, "kill " + std::to_string(pid));
}

base::Result<std::string> lookupProcessName(const HostTree& tree, int32_t pid) {
  std::string path = tree.proc({std::to_string(pid)});
  base::UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::systemError(errno, "open " + path);
  return lookupProcessNameAt(dir.get());
}

base::Result<std::string> lookupProcessNameAt(int dir) {
  // "sshd\n"
  base::Result<CappedText> comm = readCapped(dir, "comm", CommCap, false);
  if (comm.ok()) {
    std::string& name = comm->Text;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty() && name.size() < CommLimit) return std::move(name);
  }

  base::Result<CappedText> status = readCapped(dir, "status", StatusCap, false);
  if (!status.ok()) return status.error();
  std::string name = parseStatusName(status->Text);
  if (name.size() < CommLimit) return name;

  // The first argument is all that is used: the rest of the command line,
  // however long, is never read.
  base::Result<CappedText> cmdline = readCapped(dir, "cmdline", CmdlineCap, true);
  if (!cmdline.ok()) return cmdline.error();
  // A first argument longer than any path cannot name the program.
  if (cmdline->Cut) return name;
  return extendFromCmdline(name, cmdline->Text);
}

bool processGone(int dir) {
  base::UniqueFd self(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.valid()) return errno == ESRCH || errno == ENOENT;
  struct stat st;
  return ::fstat(self.get(), &st) == 0 && st.st_nlink == 0;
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
    if (key == "Name") return std::string(base::trim(line.substr(tab + 1), " \t"));
  }
  return std::string();
}

// /usr/lib/systemd/systemd-journald\0
std::string extendFromCmdline(std::string_view name, std::string_view cmdline) {
  size_t end = cmdline.find_last_not_of('\0');
  // A kernel thread has an empty command line.
  if (end == std::string_view::npos) return std::string(name);
  cmdline = cmdline.substr(0, end + 1);
  std::string_view element = base::lastPathElement(cmdline.substr(0, cmdline.find('\0')));
  return std::string(element.substr(0, name.size()) == name ? element : name);
}

}  // namespace readings
