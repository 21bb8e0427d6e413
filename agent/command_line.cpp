// SPDX-License-Identifier: Apache-2.0
#include "agent/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/collector_url.h"
#include "agent/cycle.h"
#include "agent/log.h"
#include "agent/version.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace agent {

// Turns the start-up inputs into decisions and text: which mode the first argument selects, what
// the help and version modes print, and which collector URL a credential file holds. The functions
// share no state; a credential failure travels back as an Error value for the caller to handle.
// Masking destroys the password inside the argument itself, so a caller that still needs the full
// URL must copy it first.
Invocation classifyArguments(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return Invocation::Run;
  const std::string_view first = argv[1];
  if (!first.starts_with('-')) return Invocation::Run;
  if (first == "--help") return Invocation::Help;
  if (first == "--version") return Invocation::Version;
  // Matching is exact, so "-h" and "--help=x" both end here.
  return Invocation::Usage;
}

std::string usageText() {
  return "Usage: quill-agent [URL]\n"
         "       quill-agent --help | --version\n"
         "\n"
         "Every five seconds, posts a JSON report of the host's processor and memory\n"
         "load, disk usage and TCP/UDP sockets to the collector at URL.\n"
         "\n"
         "Without URL, the collector URL is read from the file collector-url in\n"
         "$CREDENTIALS_DIRECTORY when that variable is set (systemd's LoadCredential=);\n"
         "else the built-in URL, which reaches no collector:\n"
         "  " +
         std::string(ServerURL) +
         "\n"
         "\n"
         "Environment:\n"
         "  HOST_PROC, HOST_SYS, HOST_DEV  the kernel trees to read (default /proc, /sys, /dev)\n"
         "  HOST_PROC_MOUNTINFO            where to read the mount table\n"
         "  HOST_ROOT                      the host's root file system, below which each\n"
         "                                 partition is measured (unset: the agent's own)\n"
         "  CREDENTIALS_DIRECTORY          where the collector-url credential lies\n"
         "  QUILL_SYSCALL_FILTER=off       no system call filter (for debugging)\n"
         "\n"
         "SIGINT and SIGTERM stop the agent after the running cycle (status 0).\n"
         "Log lines go to standard error. Manual page: man quill-agent\n";
}

std::string versionText() {
  return "quill-agent " + std::string(ProjectVersion) + "\n";
}

base::Result<std::string> readCollectorCredential(std::string_view directory) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  path += CollectorCredential;

  // Non-blocking, so that a FIFO put there cannot hold the start-up. A
  // mounted secret is often a symbolic link to the file: links are followed.
  auto opened = base::openRegularFile(path);
  if (!opened) return opened.error();
  const base::UniqueFd fd = std::move(*opened);

  std::string url;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::systemError(errno, "read " + path);
    if (n == 0) break;
    url.append(buf, static_cast<size_t>(n));
    if (url.size() > MaxCredentialSize) {
      return base::Error{0, path + " is larger than " + std::to_string(MaxCredentialSize) + " bytes"};
    }
  }
  // Editors and `echo` end the file with a line feed; it is no part of the URL.
  while (!url.empty() && url.back() == '\n') url.pop_back();
  if (url.empty()) return base::Error{0, path + " is empty"};
  return url;
}

void hidePassword(char* arg) {
  if (arg == nullptr) return;
  const std::string_view url(arg);
  const auto info = parseUserInfo(url);
  if (!info) return;
  std::memset(arg + info->Colon + 1, 'x', info->End - info->Colon - 1);
}

}  // namespace agent
