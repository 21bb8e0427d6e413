// SPDX-License-Identifier: Apache-2.0
#include "tests/test_util.h"
#include "tests/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testutil {

// Gives tests a controlled surrounding: environment variables, temporary file trees, captured
// standard error and loopback sockets, plus printers for failed expectations. The scoped objects
// change something on construction and undo it on destruction. The environment and standard error
// belong to the whole process, so objects that change the same one must end in reverse order of
// creation. The printers sit in the namespaces of the types they print, because GoogleTest finds
// them by argument-dependent lookup.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// A variable that was not set before is removed, not set to an empty text, since getenv tells the
// two apart.
ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempTree::TempTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quill-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  // The overload with an error code does not throw for a failed removal, which a destructor must
  // not do. Symbolic links are removed themselves, not what they point to.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempTree::write(const std::string& relative, const std::string& content) const {
  // `relative` must not start with a slash: joining an absolute path would discard the root and
  // write outside the tree.
  std::filesystem::path path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

std::filesystem::path TempTree::symlink(const std::string& relative, const std::string& target) const {
  std::filesystem::path path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  // The target is stored as given and need not exist. An entry already at `path` makes this throw.
  std::filesystem::create_symlink(target, path);
  return path;
}

std::filesystem::path TempTree::mkdir(const std::string& relative) const {
  std::filesystem::path path = root_ / relative;
  std::filesystem::create_directories(path);
  return path;
}

std::string fixture(const std::string& name) { return std::string(FIXTURES_DIR) + "/" + name; }

readings::HostTree procTree(const std::filesystem::path& proc) {
  readings::HostTree tree;
  tree.Proc = proc.string();
  return tree;
}

std::filesystem::path endlessProcTree(const TempTree& tree, const std::string& relative) {
  // /dev/zero has neither an end nor a newline, so only a reader's own size limit stops it.
  for (const char* name : {"stat", "meminfo"}) tree.symlink(relative + "/" + name, "/dev/zero");
  return tree.root() / relative;
}

StderrCapture::StderrCapture() {
  // Nothing reads the pipe before restore(), so a blocking write would hang the test once the pipe
  // is full; here the excess is dropped instead. Reading does not block either, even if a child
  // process still holds the write end.
  EXPECT_EQ(0, ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK));
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(pipe_[1], STDERR_FILENO);
}

StderrCapture::~StderrCapture() { restore(); }

void StderrCapture::restore() {
  // text(), messages() and the destructor all come through here, and only the first call does the
  // work. Capturing ends with it, so later output goes to the real standard error.
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(pipe_[1]);
  saved_ = -1;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  ::close(pipe_[0]);
}

std::string StderrCapture::text() {
  restore();
  return text_;
}

std::vector<std::string> StderrCapture::messages() {
  restore();
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    // A last line without a newline counts too: for "a\nb" the second round finds none, takes "b"
    // up to the size 3, and moves start to 4, which ends the loop.
    if (end == std::string::npos) end = text_.size();
    std::string line = text_.substr(start, end - start);
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    messages.push_back(line.size() > 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return messages;
}

// Returns the length that belongs to the family, as bind and connect expect it. Every family but
// AF_INET is treated as IPv6, and `port` is in host byte order.
socklen_t loopbackAddress(int family, uint16_t port, sockaddr_storage& addr) {
  addr = {};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = in6addr_loopback;
  return sizeof *a;
}

uint16_t boundPort(int fd) {
  // Has room for either family; the one the kernel fills in decides how the port is read.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// The socket is bound but not listening, so connecting to the port is refused, while the open
// descriptor keeps the port taken. On failure `port` is 0.
base::UniqueFd boundLoopbackSocket(int& port) {
  port = 0;
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return fd;
}

std::string ClosedPort::url(const std::string& userInfo) const {
  // `userInfo` goes in unchanged, so it must bring its own "@", as in "me:pw@".
  return "http://" + userInfo + "127.0.0.1:" + std::to_string(port_) + "/api/report";
}

}  // namespace testutil

namespace agent {

void PrintTo(const DiskUsage& d, std::ostream* os) {
  *os << "{" << testing::PrintToString(d.Mount) << ", " << testing::PrintToString(d.Device) << ", " << d.Total << ", "
      << d.Used << ", " << d.Percent << "}";
}

void PrintTo(const Connection& c, std::ostream* os) {
  *os << "[" << c.LocalIP << " " << c.LocalPort << " " << c.RemoteIP << " " << c.RemotePort << " \"" << c.Status
      << "\" " << c.Pid << "]";
}

void PrintTo(const Process& p, std::ostream* os) { *os << "{" << p.Pid << " " << testing::PrintToString(p.Name) << "}"; }

void PrintTo(const Report& r, std::ostream* os) { *os << testutil::encodeReport(r); }

void PrintTo(const NetworkResult& r, std::ostream* os) {
  // An absent list prints differently from an empty one, which shows as "0 conns:", so a failed
  // comparison tells them apart.
  if (!r.Conns) {
    *os << "Conns absent";
  } else {
    *os << r.Conns->size() << " conns:";
    for (const Connection& c : *r.Conns) {
      *os << " ";
      PrintTo(c, os);
    }
  }
  *os << "; procs:";
  for (const Process& p : r.Procs) {
    *os << " ";
    PrintTo(p, os);
  }
}

}  // namespace agent

namespace base {

void PrintTo(const Error& e, std::ostream* os) { *os << "{" << e.Errno << ", " << testing::PrintToString(e.Message) << "}"; }

}  // namespace base
