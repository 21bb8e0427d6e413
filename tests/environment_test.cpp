// SPDX-License-Identifier: Apache-2.0
#include "agent/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace agent {
namespace {

// environmentFrom over `entries`, as the kernel lays them out for main.
Environment fromEntries(const std::vector<std::string>& entries) {
  std::vector<const char*> envp;
  for (const std::string& e : entries) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  return environmentFrom(envp.data());
}

TEST(EnvironmentFrom, DefaultsWhereUnsetOrEmpty) {
  const Environment none = fromEntries({});
  EXPECT_EQ(readings::HostTree{}, none.Tree);
  EXPECT_EQ("/proc/net/tcp6", none.Tree.proc({"net", "tcp6"}));
  EXPECT_EQ("/sys/dev/block/8:1", none.Tree.sys({"dev/block", "8:1"}));
  EXPECT_EQ("/dev/mapper/root", none.Tree.dev({"mapper", "root"}));
  EXPECT_EQ("", none.CredentialsDirectory);
  EXPECT_EQ(std::nullopt, none.NotifySocket);
  EXPECT_TRUE(none.SyscallFilter);

  const Environment empty = fromEntries({"HOST_PROC=", "HOST_SYS=", "HOST_DEV=", "HOST_ROOT=", "HOST_PROC_MOUNTINFO=",
                                         "CREDENTIALS_DIRECTORY="});
  EXPECT_EQ(readings::HostTree{}, empty.Tree);
  EXPECT_EQ("", empty.HostProc);
  EXPECT_EQ("", empty.CredentialsDirectory);
}

TEST(EnvironmentFrom, EveryVariable) {
  const Environment env = fromEntries({
      "PATH=/usr/bin",
      "HOST_PROC=/host/proc/",
      "HOST_SYS=/host/sys",
      "HOST_DEV=rel/dev",
      "HOST_ROOT=/host/root",
      "HOST_PROC_MOUNTINFO=/host/proc/1/mountinfo",
      "CREDENTIALS_DIRECTORY=/run/credentials/quill-agent.service",
      "NOTIFY_SOCKET=",
      "QUILL_SYSCALL_FILTER=off",
      "not an entry",
      "HOST_PROCX=/elsewhere",
      "HOST_SYS=/second/sys",  // a second entry of one name: the first counts
  });
  // The roots as given; paths below them cleaned.
  EXPECT_EQ("/host/proc/", env.Tree.Proc);
  EXPECT_EQ("/host/proc/1/mountinfo", env.Tree.proc({"1", "mountinfo"}));
  EXPECT_EQ("/host/sys", env.Tree.Sys);
  EXPECT_EQ("rel/dev/mapper/root", env.Tree.dev({"/mapper/root"}));
  EXPECT_EQ("/host/root", env.Tree.Root);
  EXPECT_EQ("/host/proc/1/mountinfo", env.Tree.MountTable);
  EXPECT_EQ("/host/proc/", env.HostProc);
  EXPECT_EQ("/host/sys", env.HostSys);
  EXPECT_EQ("rel/dev", env.HostDev);
  EXPECT_EQ("/run/credentials/quill-agent.service", env.CredentialsDirectory);
  // Set but empty is still set: the readiness code decides what it names.
  EXPECT_EQ(std::optional<std::string>(""), env.NotifySocket);
  EXPECT_FALSE(env.SyscallFilter);
  // Only "off" turns the filter off.
  for (const char* entry : {"QUILL_SYSCALL_FILTER=", "QUILL_SYSCALL_FILTER=on", "QUILL_SYSCALL_FILTER=OFF",
                            "QUILL_SYSCALL_FILTER=0"}) {
    EXPECT_TRUE(fromEntries({entry}).SyscallFilter) << entry;
  }
}

// The process's own environment, read through the same rules.
TEST(ReadEnvironment, TheProcessEnvironment) {
  testutil::ScopedEnv proc("HOST_PROC", "/from/the/environment");
  testutil::ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
  const Environment env = readEnvironment();
  EXPECT_EQ("/from/the/environment", env.Tree.Proc);
  EXPECT_EQ(std::nullopt, env.NotifySocket);
}

// Each root variable as the environment gives it, checked at start-up.
TEST(UnusableRootNotes, Cases) {
  testutil::TempTree tree;
  const std::string root = tree.root().string();
  tree.write("proc/stat", "cpu 1 2 3 4 5 6 7\n");
  tree.write("file", "");
  tree.mkdir("no_stat");
  tree.mkdir("stat_dir/stat");
  tree.mkdir("sys/dev/block");
  tree.mkdir("sys_without_block/dev");
  tree.mkdir("dev");
  struct Case {
    const char* Name;
    const char* Variable;
    std::optional<std::string> Value;  // nullopt: unset
    std::optional<std::string> Want;
  };
  const Case cases[] = {
      {"unset", "HOST_PROC", std::nullopt, std::nullopt},
      {"empty means the default", "HOST_PROC", "", std::nullopt},
      {"a process tree", "HOST_PROC", root + "/proc", std::nullopt},
      {"a process tree, trailing slash", "HOST_PROC", root + "/proc/", std::nullopt},
      {"missing", "HOST_PROC", root + "/nowhere",
       "HOST_PROC \"" + root + "/nowhere\" is not a /proc tree: stat " + root + "/nowhere: No such file or directory"},
      {"a file", "HOST_PROC", root + "/file",
       "HOST_PROC \"" + root + "/file\" is not a /proc tree: " + root + "/file: not a directory"},
      {"no stat file", "HOST_PROC", root + "/no_stat",
       "HOST_PROC \"" + root + "/no_stat\" is not a /proc tree: stat " + root +
           "/no_stat/stat: No such file or directory"},
      {"stat is a directory", "HOST_PROC", root + "/stat_dir",
       "HOST_PROC \"" + root + "/stat_dir\" is not a /proc tree: " + root + "/stat_dir/stat: not a regular file"},
      {"a line feed in the value", "HOST_PROC", root + "/x\ny",
       "HOST_PROC \"" + root + "/x%0Ay\" is not a /proc tree: stat " + root + "/x%0Ay: No such file or directory"},
      {"a sys tree", "HOST_SYS", root + "/sys", std::nullopt},
      {"sys without dev/block", "HOST_SYS", root + "/sys_without_block",
       "HOST_SYS \"" + root + "/sys_without_block\" is not a /sys tree: stat " + root +
           "/sys_without_block/dev/block: No such file or directory"},
      {"sys missing", "HOST_SYS", root + "/nowhere",
       "HOST_SYS \"" + root + "/nowhere\" is not a /sys tree: stat " + root + "/nowhere: No such file or directory"},
      {"a dev tree", "HOST_DEV", root + "/dev", std::nullopt},
      {"dev a file", "HOST_DEV", root + "/file",
       "HOST_DEV \"" + root + "/file\" is not a /dev tree: " + root + "/file: not a directory"},
      {"a host root", "HOST_ROOT", root, std::nullopt},
      {"host root missing", "HOST_ROOT", root + "/nowhere",
       "HOST_ROOT \"" + root + "/nowhere\" is not a / tree: stat " + root + "/nowhere: No such file or directory"},
      {"host root a file", "HOST_ROOT", root + "/file",
       "HOST_ROOT \"" + root + "/file\" is not a / tree: " + root + "/file: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> entries;
    if (c.Value) entries.push_back(std::string(c.Variable) + "=" + *c.Value);
    const std::vector<std::string> want = c.Want ? std::vector<std::string>{*c.Want} : std::vector<std::string>{};
    EXPECT_EQ(want, unusableRootNotes(fromEntries(entries)));
    if (c.Value) {
      EXPECT_EQ(c.Want, unusableRootMessage(c.Variable, *c.Value));
    }
  }
}

}  // namespace
}  // namespace agent
