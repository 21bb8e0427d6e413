// SPDX-License-Identifier: Apache-2.0
// The whole socket reading: the four tables read through the real chunked
// reader, their lines split, parsed, the repeated rows dropped and the owners
// found through descriptor links. The input is split at lines "~~~~" into
// tcp, tcp6, udp and udp6; a missing IPv4 table is written empty, a missing
// IPv6 table left out. A fixed set of processes holds a few sockets, some
// through links that only look like a socket's. The result is compared with
// an independent reading of the same text built on the pure decoders. What
// the line parser's own target (socket_line) cannot reach is checked here:
// the header and the last line without a line feed, duplicates across the
// tables, and owners.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "readings/socket_table.h"
#include "tests/support.h"

namespace {

constexpr std::string_view Separator = "\n~~~~\n";

struct Table {
  const char* Name;
  bool Stream;
  bool IPv6;
};
constexpr Table Tables[] = {{"tcp", true, false}, {"tcp6", true, true}, {"udp", false, false}, {"udp6", false, true}};

// Descriptor links of the tree's processes; process 400 has no fd directory.
struct Holder {
  const char* Pid;
  const char* Fd;
  const char* Link;
};
constexpr Holder Holders[] = {
    {"100", "3", "socket:[1001]"}, {"100", "4", "socket:[1002]"}, {"200", "0", "socket:[18446744073709551615]"},
    {"200", "7", "pipe:[1003]"},   {"300", "1", "socket:[1003]"}, {"300", "2", "socket:[0]"},
    {"300", "3", "socket:[10011"}, {"300", "4", "socket:[1004]x"},
};
constexpr const char* Pids[] = {"100", "200", "300", "400"};

// The owner of a row's inode field: the holder of exactly that socket. The
// links hold inodes as the kernel prints them, so a field names one only when
// it is printed the same way; the inode 0 has no owner.
int32_t ownerOf(std::string_view inode) {
  if (inode.empty() || inode[0] == '0') return 0;
  std::string link = "socket:[" + std::string(inode) + "]";
  for (const Holder& h : Holders) {
    if (link == h.Link) return std::atoi(h.Pid);
  }
  return 0;
}

std::string& treeRoot() {
  static std::string root;
  return root;
}

void writeFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    FUZZ_CHECK(n > 0);
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// The rows of one table as the kernel lays it out: a header line, then one
// socket a line; a last line without a line feed still counts.
void referenceRows(std::string_view text, const Table& table, std::vector<testutil::SocketEntry>& out) {
  bool header = true;
  while (!text.empty()) {
    size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> fields = fuzz::socketTableFields(line);
    if (fields.size() < 10) continue;
    auto local = readings::decodeAddress(fields[1], table.IPv6);
    auto remote = readings::decodeAddress(fields[2], table.IPv6);
    if (!local.ok() || !remote.ok()) continue;
    testutil::SocketEntry entry;
    entry.Type = table.Stream ? readings::SocketType::Stream : readings::SocketType::Datagram;
    entry.LocalAddress = local->Address;
    entry.LocalPort = local->Port;
    entry.RemoteAddress = remote->Address;
    entry.RemotePort = remote->Port;
    entry.Status = table.Stream ? std::string(readings::tcpStateName(fields[3])) : "NONE";
    entry.Pid = ownerOf(fields[9]);
    auto same = [&](const testutil::SocketEntry& e) {
      return std::tie(e.Type, e.LocalAddress, e.LocalPort, e.RemoteAddress, e.RemotePort, e.Status) ==
             std::tie(entry.Type, entry.LocalAddress, entry.LocalPort, entry.RemoteAddress, entry.RemotePort, entry.Status);
    };
    bool seen = false;
    for (const testutil::SocketEntry& e : out) seen = seen || same(e);
    if (!seen) out.push_back(std::move(entry));
  }
}

void removeTree() {
  const std::string& root = treeRoot();
  for (const Table& table : Tables) ::unlink((root + "/net/" + table.Name).c_str());
  ::rmdir((root + "/net").c_str());
  for (const Holder& h : Holders) ::unlink((root + "/" + h.Pid + "/fd/" + h.Fd).c_str());
  for (const char* pid : Pids) {
    ::rmdir((root + "/" + pid + "/fd").c_str());
    ::rmdir((root + "/" + pid).c_str());
  }
  ::rmdir(root.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quill-fuzz-sockets-XXXXXX";
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  treeRoot() = pattern;
  FUZZ_CHECK(::mkdir((pattern + "/net").c_str(), 0755) == 0);
  for (const char* pid : Pids) {
    FUZZ_CHECK(::mkdir((pattern + "/" + pid).c_str(), 0755) == 0);
    if (std::string_view(pid) != "400") FUZZ_CHECK(::mkdir((pattern + "/" + pid + "/fd").c_str(), 0755) == 0);
  }
  for (const Holder& h : Holders) {
    FUZZ_CHECK(::symlink(h.Link, (pattern + "/" + h.Pid + "/fd/" + h.Fd).c_str()) == 0);
  }
  // A run that ends normally removes the tree; one that stops at a finding
  // leaves it behind.
  std::atexit(removeTree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzz::asText(data, size);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = input.find(Separator);
    if (at == std::string_view::npos || parts.size() == 3) {
      parts.push_back(input);
      break;
    }
    parts.push_back(input.substr(0, at + 1));
    input = input.substr(at + Separator.size());
  }

  std::vector<testutil::SocketEntry> want;
  for (size_t t = 0; t < 4; ++t) {
    std::string path = treeRoot() + "/net/" + Tables[t].Name;
    if (t < parts.size()) {
      writeFile(path, parts[t]);
      referenceRows(parts[t], Tables[t], want);
    } else if (Tables[t].IPv6) {
      ::unlink(path.c_str());
    } else {
      writeFile(path, "");
    }
  }

  readings::HostTree tree;
  tree.Proc = treeRoot();
  auto got = testutil::listInetSockets(tree);
  FUZZ_CHECK(got.ok());
  FUZZ_CHECK(got->size() == want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const testutil::SocketEntry& e = (*got)[i];
    FUZZ_CHECK(e == want[i]);
    FUZZ_CHECK(e.LocalPort <= 0xFFFF && e.RemotePort <= 0xFFFF);
  }
  return 0;
}
