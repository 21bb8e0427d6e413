// SPDX-License-Identifier: Apache-2.0
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "tests/test_util.h"

namespace base {
namespace {

TEST(CleanPath, Cases) {
  struct Case {
    const char* In;
    const char* Want;
  };
  static const Case Cases[] = {
      {"", "."},
      {"/", "/"},
      {"//proc//1/", "/proc/1"},
      {"/proc/./self/../1/mountinfo", "/proc/1/mountinfo"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"a/../..", ".."},
      {"./a/", "a"},
      {"a/./b/.", "a/b"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, cleanPath(c.In));
  }
}

TEST(SplitLines, Cases) {
  struct Case {
    const char* Name;
    std::string In;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"closing line feed", "a\nb\n", {"a", "b"}},
      {"last piece without line feed", "a\nb", {"a", "b"}},
      {"blank lines kept inside", "a\n\nb\n", {"a", "", "b"}},
      {"carriage return kept", "a\r\n", {"a\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, splitLines(c.In));
  }
}

TEST(SplitFields, RunsOfWhiteSpace) {
  EXPECT_EQ((std::vector<std::string_view>{"cpu", "1", "2"}), splitFields("  cpu \t1  2\n"));
  EXPECT_TRUE(splitFields(" \t ").empty());
}

TEST(ReadFiles, WholeFileAndLinesAndFailures) {
  testutil::TempTree tree;
  std::string big(100000, 'x');
  tree.write("big", big + "\nend");
  auto whole = readWholeFile((tree.root() / "big").string());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(big + "\nend", *whole);
  auto lines = readLines((tree.root() / "big").string());
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ((std::vector<std::string>{big, "end"}), *lines);

  auto missing = readLines((tree.root() / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ENOENT, missing.error().Errno);
  EXPECT_NE(std::string::npos, missing.error().Message.find("missing"));

  // A directory is not a regular file: both readers fail as for a file that
  // cannot be opened.
  tree.mkdir("dir");
  EXPECT_FALSE(readWholeFile((tree.root() / "dir").string()).ok());
  EXPECT_FALSE(readLines((tree.root() / "dir").string()).ok());
}

// Should a reader ever block on a FIFO again, this opens the FIFO's other end
// after a while and closes it, which ends the blocked open or read, and
// records that it had to: the test then fails instead of hanging.
class FifoUnblocker {
 public:
  explicit FifoUnblocker(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~FifoUnblocker() { finish(); }

  // Stops the watch; true when the reader had to be set free.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return unblocked_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) {
      unblocked_ = true;
      // A blocked reader is in open(2) (no writer yet) or in read(2): opening
      // the other end ends the first, closing it lets the second see end of
      // file. Non-blocking, so that no reader there is no wait here.
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }

  std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool unblocked_ = false;
  std::thread thread_;
};

// Files that are not kernel text files: each is refused or cut, at once and
// without growing without bound.
TEST(ReadFiles, OnlyRegularFilesUpToTheLimit) {
  testutil::TempTree tree;
  const std::string fifo = (tree.root() / "fifo").string();
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

  // Exactly at the limit: read whole. One byte more: readWholeFile fails and
  // readLines keeps the lines that end within the limit. The files are
  // sparse (NUL bytes but for the start and end).
  auto sized = [&](const char* name, size_t size, const std::string& head, const std::string& tail) {
    const std::string path = tree.write(name, head).string();
    EXPECT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(size - tail.size())));
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_EQ(static_cast<ssize_t>(tail.size()), ::write(fd, tail.data(), tail.size()));
    ::close(fd);
    return path;
  };
  const std::string atLimit = sized("at_limit", MaxKernelFileSize, "a\nb\n", "\nend");
  // The one line feed past "b\n" is the file's last byte, beyond the limit.
  const std::string overLimit = sized("over_limit", MaxKernelFileSize + 1, "a\nb\n", "end\n");

  struct Case {
    const char* Name;
    std::string Path;
    std::optional<size_t> WholeSize;  // nullopt: readWholeFile fails
    int WholeErrno = 0;               // when readWholeFile fails
    std::optional<std::vector<std::string>> Lines;  // as shown by shape(); nullopt: readLines fails
  };
  const std::string middle = std::to_string(MaxKernelFileSize - 8) + " bytes";  // between "b\n" and "\nend"
  const Case cases[] = {
      {"FIFO with no writer", fifo, std::nullopt, 0, std::nullopt},
      {"character device through a symbolic link", (testutil::endlessProcTree(tree) / "stat").string(), std::nullopt,
       0, std::nullopt},
      {"exactly the limit", atLimit, MaxKernelFileSize, 0, std::vector<std::string>{"a", "b", middle, "end"}},
      {"one byte past the limit", overLimit, std::nullopt, EFBIG, std::vector<std::string>{"a", "b"}},
  };
  // Long lines as their length, so that a failure prints a short list.
  auto shape = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(line.size() < 16 ? line : std::to_string(line.size()) + " bytes");
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FifoUnblocker guard(fifo);
    auto whole = readWholeFile(c.Path);
    auto lines = readLines(c.Path);
    EXPECT_FALSE(guard.finish()) << "a reader blocked on the FIFO";
    if (c.WholeSize) {
      ASSERT_TRUE(whole.ok()) << whole.error().Message;
      EXPECT_EQ(*c.WholeSize, whole->size());
    } else {
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(c.WholeErrno, whole.error().Errno);
      EXPECT_NE(std::string::npos, whole.error().Message.find(c.Path)) << whole.error().Message;
    }
    if (c.Lines) {
      ASSERT_TRUE(lines.ok()) << lines.error().Message;
      EXPECT_EQ(*c.Lines, shape(*lines));
    } else {
      ASSERT_FALSE(lines.ok());
      EXPECT_EQ("open " + c.Path + ": not a regular file", lines.error().Message);
    }
  }
}

}  // namespace
}  // namespace base
