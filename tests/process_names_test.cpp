// SPDX-License-Identifier: Apache-2.0
#include "readings/process_names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/unique_fd.h"
#include "tests/test_util.h"

namespace readings {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// A file's content, or "/" for a directory in its place, "|" for a FIFO, "@"
// for a link to /dev/zero; nullopt leaves it out.
using File = std::optional<std::string>;
// These markers are compared with the whole content, so a command line such as
// "/usr/bin/collector-worker" is still written as text although it starts with "/".
const File Dir = std::string("/");
const File Fifo = std::string("|");
const File Zero = std::string("@");

void place(const TempTree& tree, const std::string& relative, const File& content) {
  if (!content) return;
  if (*content == "/") {
    tree.mkdir(relative);
  } else if (*content == "|") {
    // mkfifo makes no missing parents, and a FIFO in place of comm is the first entry of its tree.
    tree.mkdir(fs::path(relative).parent_path().string());
    ASSERT_EQ(0, ::mkfifo((tree.root() / relative).c_str(), 0600));
  } else if (*content == "@") {
    tree.symlink(relative, "/dev/zero");
  } else {
    tree.write(relative, *content);
  }
}

// Each case lays out proc/4321 in a tree of its own and looks the process up there. A comm below
// 15 bytes is expected to answer alone, as the first cases have no other file. At 15 bytes, the
// most the kernel keeps of a name, it may have been cut, so cmdline must be readable too:
// "systemd-journal" grows to "systemd-journald", whereas "chromium-browse" stays because "chrome"
// does not begin with it.
TEST(LookupProcessNameTest, FollowsCommStatusAndCmdline) {
  using namespace std::string_literals;
  struct Case {
    const char* Name;
    File Comm, Status, Cmdline;
    bool Ok;
    std::string Want;
  };
  // The s suffix keeps NULs inside a text, but does not count the literal's own terminator, so the
  // NUL after an argument is written out. The 4095-byte case is "/", 4077 times 'd' and the 17
  // bytes of "/collector-worker": with its NUL it fills 4096 bytes exactly, while the case with
  // 5000 times 'd' has 5018 bytes before the NUL.
  static const Case Cases[] = {
      {"short comm", "sshd\n", std::nullopt, std::nullopt, true, "sshd"},
      {"short comm without line feed", "nginx", std::nullopt, std::nullopt, true, "nginx"},
      {"only one line feed removed", "odd\n\n", std::nullopt, std::nullopt, true, "odd\n"},
      {"15-byte comm extended from cmdline", "systemd-journal\n", "Name:\tsystemd-journal\nUmask:\t0022\n",
       "/usr/lib/systemd/systemd-journald\0"s, true, "systemd-journald"},
      {"relative command extends too", "systemd-journal\n", "Name:\tsystemd-journal\n", "systemd-journald\0-x\0"s,
       true, "systemd-journald"},
      {"trailing slashes of the command dropped", "systemd-journal\n", "Name:\tsystemd-journal\n",
       "/opt/systemd-journald-tool//\0"s, true, "systemd-journald-tool"},
      {"cmdline that does not extend keeps the name", "chromium-browse\n", "Name:\tchromium-browse\n",
       "/usr/lib/chromium/chrome\0--type=utility\0"s, true, "chromium-browse"},
      {"kernel thread: empty cmdline", "kworker/u16:0-e\n", "Name:\tkworker/u16:0-e\n", "", true, "kworker/u16:0-e"},
      {"cmdline of NULs only", "kworker/u16:0-e\n", "Name:\tkworker/u16:0-e\n", "\0\0"s, true, "kworker/u16:0-e"},
      {"unreadable cmdline fails", "collector-worke\n", "Name:\tcollector-worke\n", Dir, false, ""},
      {"missing cmdline fails", "collector-worke\n", "Name:\tcollector-worke\n", std::nullopt, false, ""},
      {"missing comm: status name", std::nullopt, "Name:\tcron\n", std::nullopt, true, "cron"},
      {"empty comm: status name", "\n", "Umask:\t0022\nName:\t \tcron \t\n", std::nullopt, true, "cron"},
      {"key colons trimmed, value after first tab", "\n", "Name::\tat\tjob\n", std::nullopt, true, "at\tjob"},
      {"line without a tab is not a key", "\n", "Name: cron\nName:\tatd\n", std::nullopt, true, "atd"},
      {"status without a name", "\n", "Umask:\t0022\n", std::nullopt, true, ""},
      {"status unreadable fails", "\n", Dir, std::nullopt, false, ""},
      {"status missing fails", std::nullopt, std::nullopt, "x\0"s, false, ""},
      // Each file is read only as far as it can matter, and only when it is
      // a regular file: a FIFO or a device fails at once instead of blocking
      // or filling memory.
      {"first argument of 4095 bytes and its NUL extends", "collector-worke\n", "Name:\tcollector-worke\n",
       "/" + std::string(4095 - 18, 'd') + "/collector-worker\0"s, true, "collector-worker"},
      {"first argument beyond 4 KiB keeps the status name", "collector-worke\n", "Name:\tcollector-worke\n",
       "/" + std::string(5000, 'd') + "/collector-worker\0"s, true, "collector-worke"},
      {"first argument without a NUL, within 4 KiB", "collector-worke\n", "Name:\tcollector-worke\n",
       "/usr/bin/collector-worker"s, true, "collector-worker"},
      {"long arguments after the first are not read", "collector-worke\n", "Name:\tcollector-worke\n",
       "/usr/bin/collector-worker\0"s + std::string(1 << 20, 'a'), true, "collector-worker"},
      {"oversized comm: status name", std::string(100000, 'c'), "Name:\tcron\n", std::nullopt, true, "cron"},
      {"name line past 16 KiB of status is not read", "\n", std::string(16384, '\n') + "Name:\tcron\n",
       std::nullopt, true, ""},
      {"comm a FIFO: status name", Fifo, "Name:\tcron\n", std::nullopt, true, "cron"},
      {"status a FIFO fails", "\n", Fifo, std::nullopt, false, ""},
      {"cmdline a FIFO fails", "collector-worke\n", "Name:\tcollector-worke\n", Fifo, false, ""},
      {"comm a device: status name", Zero, "Name:\tcron\n", std::nullopt, true, "cron"},
      {"status a device fails", "\n", Zero, std::nullopt, false, ""},
      {"cmdline a device fails", "collector-worke\n", "Name:\tcollector-worke\n", Zero, false, ""},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    TempTree tree;
    place(tree, "proc/4321/comm", c.Comm);
    place(tree, "proc/4321/status", c.Status);
    place(tree, "proc/4321/cmdline", c.Cmdline);
    base::Result<std::string> got = lookupProcessName(testutil::procTree(tree.root() / "proc"), 4321);
    // An assertion, because *got may be read only on success; a mismatch ends the whole test,
    // later cases included.
    ASSERT_EQ(c.Ok, got.ok());
    if (c.Ok) {
      EXPECT_EQ(c.Want, *got);
    }
  }
}

// Checks the name rule without files. For "/x/abcdef\0-f\0" the argument ends at the first NUL,
// its last element is "abcdef", and that replaces "abc" because it begins with it. In the second
// case the first argument gives "zzz", so "abc" stays although a later argument would fit.
TEST(ExtendFromCmdlineTest, TakesTheLastPathElementOfTheFirstArgument) {
  using namespace std::string_literals;
  struct Case {
    const char* Name;
    std::string_view Base;
    std::string Cmdline;
    std::string Want;
  };
  static const Case Cases[] = {
      {"path element extends", "abc", "/x/abcdef\0-f\0"s, "abcdef"},
      {"only the first argument counts", "abc", "/x/zzz\0/x/abcdef\0"s, "abc"},
      {"empty first argument is '.'", "", "\0x\0"s, "."},
      {"slashes only are '/'", "", "///\0"s, "/"},
      {"element equal to the name", "abc", "abc\0"s, "abc"},
      {"name longer than the element", "abcdef", "/bin/abc\0"s, "abcdef"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, extendFromCmdline(c.Base, c.Cmdline));
  }
}

// A handle of a process's directory reads that process while it lives and
// nothing once it has ended, whatever its number names by then.
TEST(ProcessGoneTest, AHandleOutlivesNoProcess) {
  // No exec follows, so the child keeps this program's name and command line, which the lookup
  // below relies on.
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // pause() returns after a handled signal, hence the loop: a child that left this block would
    // run the rest of the tests a second time.
    for (;;) ::pause();
  }
  // A failed fork gives -1, and kill(-1, SIGKILL) below would reach every process this one may
  // signal.
  ASSERT_GT(child, 0);
  // Reached as the owner walk reaches it: the parent of the descriptor
  // directory it read.
  base::UniqueFd fdDir(::open(("/proc/" + std::to_string(child) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fdDir.valid());
  base::UniqueFd dir(::openat(fdDir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  EXPECT_FALSE(processGone(dir.get()));
  base::Result<std::string> alive = lookupProcessNameAt(dir.get());
  ASSERT_TRUE(alive.ok()) << alive.error().Message;
  // The name has 18 bytes and the kernel's comm holds only "process_names_t", so the match needs
  // the extension from the command line. It also ties the test to its program's file name.
  EXPECT_EQ("process_names_test", *alive);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Holds only after the waitpid: a killed child not yet waited for is a zombie and keeps its
  // entry in /proc.
  EXPECT_TRUE(processGone(dir.get()));
  base::Result<std::string> ended = lookupProcessNameAt(dir.get());
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ESRCH, ended.error().Errno);
}

// The same rule outside procfs: the open descriptor keeps referring to the removed directory. The
// path is then filled again, so code that went back to it would answer "impostor" and find the
// process present.
TEST(ProcessGoneTest, APlainDirectoryIsGoneOnceRemoved) {
  TempTree tree;
  tree.write("proc/4321/comm", "sshd\n");
  base::UniqueFd dir(::open((tree.root() / "proc/4321").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  EXPECT_FALSE(processGone(dir.get()));
  EXPECT_EQ("sshd", lookupProcessNameAt(dir.get()).valueOr("?"));
  fs::remove_all(tree.root() / "proc/4321");
  tree.write("proc/4321/comm", "impostor\n");
  EXPECT_TRUE(processGone(dir.get()));
  EXPECT_FALSE(lookupProcessNameAt(dir.get()).ok());
}

// One above the largest pid the kernel hands out: a process that cannot exist.
int32_t goneProcess() {
  // Remains when the file cannot be read or parsed, as from_chars changes its target only on
  // success.
  int32_t max = 4194304;  // the kernel's ceiling for pid_max
  base::Result<std::string> text = base::readWholeFile("/proc/sys/kernel/pid_max");
  if (text.ok()) std::from_chars(text->data(), text->data() + text->size(), max);
  return max + 1;
}

// Where the root is a mount point, the answer is whether it has an entry for the pid; elsewhere a
// null signal decides. The plain directory holds no pid entries, so finding the test itself there
// can only come from the signal.
TEST(ProcessExistsTest, ChecksTheTreeOrSignalsTheProcess) {
  TempTree tree;
  tree.mkdir("proc");
  tree.symlink("root-link", "/");
  const std::string plainDir = (tree.root() / "proc").string();
  const std::string linkToRoot = (tree.root() / "root-link").string();
  struct Case {
    const char* Name;
    std::string Root;
    int32_t Pid;
    bool Want;
  };
  // Zero and negative pids must be turned away before the signal: to kill(), 0 means the caller's
  // process group and -1 all processes it may signal, so a null signal could succeed for both. The
  // link leads to "/", a mount point without an entry for the test; expecting true shows that the
  // link itself is judged, not its target.
  const Case cases[] = {
      {"mounted proc: self present", "/proc", ::getpid(), true},
      {"mounted proc: gone pid absent", "/proc", goneProcess(), false},
      {"root directory is a mount point: no pid entry there", "/", ::getpid(), false},
      {"plain directory: null signal finds self", plainDir, ::getpid(), true},
      {"plain directory: null signal misses gone pid", plainDir, goneProcess(), false},
      {"symbolic link is never a mount point", linkToRoot, ::getpid(), true},
      {"pid 0 names no process", "/proc", 0, false},
      {"negative pid names no process", plainDir, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Result<bool> got = processExists(testutil::procTree(c.Root), c.Pid);
    // A missing process is a successful answer of false, not an error.
    ASSERT_TRUE(got.ok()) << got.error().Message;
    EXPECT_EQ(c.Want, *got);
  }
}

}  // namespace
}  // namespace readings
