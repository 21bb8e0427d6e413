// SPDX-License-Identifier: Apache-2.0
#include "readings/host_identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace readings {
namespace {

// What a forked child reports after unshare(flags) and body(). Refused, with
// the reason in Text, when the kernel does not let the child unshare.
struct ChildReport {
  // Also true when the pipe or the fork fails, or when the child ends without writing anything, so
  // the tests skip in those cases too.
  bool Refused = false;
  std::string Text;
};

// The unshare happens in a forked child, so the test process keeps its own namespaces and whatever
// body() changes there ends with the child.
ChildReport runUnshared(int flags, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {true, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The "ok " prefix tells a body that ran from a refused unshare, even when the body's own text
    // is empty.
    std::string out = ::unshare(flags) == 0 ? "ok " + body() : "refused errno " + std::to_string(errno);
    ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reads to end of file, which comes only because the parent closed its own write end above;
  // after a failed fork it comes at once.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // With pid -1 waitpid would wait for any child of the process, hence the check.
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (got.rfind("ok ", 0) == 0) return {false, got.substr(3)};
  return {true, got.empty() ? "child reported nothing" : got};
}

// The iterator's own descriptor on the directory is in every count, so it cancels out when two
// counts are subtracted.
size_t openDescriptors() {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// The address and the descriptor balance of 100 calls, as "<address> <delta>".
std::string hundredCalls() {
  // Counted before the first call: one descriptor leaked per call would give a delta of 100.
  size_t before = openDescriptors();
  std::string address;
  for (int i = 0; i < 100; ++i) address = getLocalIP();
  long delta = static_cast<long>(openDescriptors()) - static_cast<long>(before);
  return address + " " + std::to_string(delta);
}

// The kernel's own source choice for the route, from `ip -4 route get`;
// "" when the command reports no route, nullopt without the ip tool.
std::optional<std::string> kernelSourceAddress() {
  std::FILE* pipe = ::popen("ip -4 route get 8.8.8.8 2>/dev/null", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  // The shell exits with 127 when it cannot find the command; other failures count as no route.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  if (WEXITSTATUS(status) != 0) return "";
  std::vector<std::string_view> fields = base::splitFields(out);
  // The bound leaves room for the word after "src". The fields are views into `out`, so the result
  // is copied.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == "src") return std::string(fields[i + 1]);
  }
  return "";
}

TEST(ReadHostName, MatchesTheKernel) {
  char name[256] = {};
  ASSERT_EQ(0, ::gethostname(name, sizeof name - 1));
  std::string got = readHostName();
  EXPECT_EQ(name, got);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(std::string::npos, got.find('\n'));
}

TEST(ReadHostName, FollowsTheNodeNameUpToItsLongestForm) {
  // 64 bytes is the longest node name Linux accepts.
  static const std::string Names[] = {"quill-test-host", std::string(64, 'n')};
  for (const std::string& name : Names) {
    SCOPED_TRACE(name);
    ChildReport got = runUnshared(CLONE_NEWUTS, [&] {
      return ::sethostname(name.data(), name.size()) == 0 ? readHostName() : "sethostname failed";
    });
    // Skips the whole test, not just this name.
    if (got.Refused) GTEST_SKIP() << "cannot make a UTS namespace here: " << got.Text;
    EXPECT_EQ(name, got.Text);
  }
}

TEST(GetLocalIP, AgreesWithTheKernelsRouteChoiceWithoutLeaking) {
  std::optional<std::string> kernel = kernelSourceAddress();
  if (!kernel) GTEST_SKIP() << "the ip tool is not available";
  std::string want = kernel->empty() ? "127.0.0.1" : *kernel;
  // The trailing 0 is the descriptor balance.
  EXPECT_EQ(want + " 0", hundredCalls());
}

TEST(GetLocalIP, LoopbackWithoutARouteWithoutLeaking) {
  // A new network namespace starts without routes to outside addresses.
  ChildReport got = runUnshared(CLONE_NEWNET, hundredCalls);
  if (got.Refused) GTEST_SKIP() << "cannot make a network namespace here: " << got.Text;
  EXPECT_EQ("127.0.0.1 0", got.Text);
}

}  // namespace
}  // namespace readings
