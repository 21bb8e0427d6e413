// SPDX-License-Identifier: Apache-2.0
// Which producer finds the socket owners, and the one start-up line that
// says so.
#include "agent/owner_source.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "readings/owner_iterator.h"
#include "tests/test_util.h"

namespace agent {
namespace {

// Table tests pin two decisions, the reason for falling back to the descriptor walk and whether a
// /proc tree belongs to the agent's own PID namespace, by feeding them made-up facts and temporary
// trees. The last test runs the real settling on this machine, so it accepts either producer and
// checks that the logged line, the returned line and the iterator in use agree. That test changes
// state shared with the readings and has to put it back.
constexpr CapabilitySet Bpf = capabilityBit(39);
constexpr CapabilitySet Perfmon = capabilityBit(38);
constexpr CapabilitySet SysAdmin = capabilityBit(21);
constexpr CapabilitySet Walk = capabilityBit(19) | capabilityBit(2);  // CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH

TEST(OwnerWalkReason, NamesTheFirstThingMissing) {
  struct Case {
    const char* Name;
    // Judging by the rows, the four values are: iterator built in, capabilities held, kernel BTF
    // present, /proc of the agent's own PID namespace.
    OwnerSourceFacts Facts;
    std::optional<std::string> Want;
  };
  // The rows without Walk show that its two capabilities play no part in the reason. The last row
  // lacks three things at once and still expects the capability text, which fixes that check ahead
  // of the BTF and namespace ones.
  static const Case Cases[] = {
      {"everything there", {true, Walk | Bpf | Perfmon, true, true}, std::nullopt},
      {"CAP_SYS_ADMIN instead of the two", {true, Walk | SysAdmin, true, true}, std::nullopt},
      {"not built", {false, Walk | Bpf | Perfmon, true, true}, "this build has no BPF iterator"},
      {"the walk's two only", {true, Walk, true, true}, "no CAP_BPF and CAP_PERFMON"},
      {"CAP_BPF without CAP_PERFMON", {true, Walk | Bpf, true, true}, "no CAP_BPF and CAP_PERFMON"},
      {"CAP_PERFMON without CAP_BPF", {true, Walk | Perfmon, true, true}, "no CAP_BPF and CAP_PERFMON"},
      {"no BTF", {true, Bpf | Perfmon, false, true}, "no kernel BTF at /sys/kernel/btf/vmlinux"},
      {"another PID namespace's /proc",
       {true, Bpf | Perfmon, true, false},
       "HOST_PROC is not the /proc of the agent's PID namespace"},
      {"privilege before BTF", {true, 0, false, false}, "no CAP_BPF and CAP_PERFMON"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, ownerWalkReason(c.Facts));
  }
}

TEST(ProcTreeOfOwnPidNamespace, ReadsTheNumbersOfSelfInTheTree) {
  struct Case {
    const char* Name;
    const char* Status;  // nullptr: no self/status at all
    bool Want;
  };
  // One number after NSpid means own namespace; "4242\t7" has two, one per nested namespace, so
  // the tree belongs to an outer one. A missing line or file counts as no.
  static const Case Cases[] = {
      {"one namespace", "Name:\tquill\nNSpid:\t4242\nNSpgid:\t4242\n", true},
      {"last line", "Name:\tquill\nNSpid:\t4242", true},
      {"the host's tree seen from a container", "Name:\tquill\nNSpid:\t4242\t7\n", false},
      {"no NSpid line", "Name:\tquill\nPid:\t4242\n", false},
      {"no self", nullptr, false},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempTree tree;
    tree.write("stat", "cpu 1 2 3 4\n");
    if (c.Status != nullptr) tree.write("self/status", c.Status);
    EXPECT_EQ(c.Want, procTreeOfOwnPidNamespace(testutil::procTree(tree.root())));
  }
}

TEST(ProcTreeOfOwnPidNamespace, TheAgentsOwnProcIs) {
  EXPECT_TRUE(procTreeOfOwnPidNamespace(readings::HostTree{}));
}

// Whatever this machine allows, start-up logs exactly one line, and the
// readings use the iterator exactly when that line says so.
TEST(SettleOwnerSource, LogsOneLineThatMatchesWhatIsUsed) {
  // Capturing has to start before the call below, or its line would be missed.
  testutil::StderrCapture captured;
  const std::string line = settleOwnerSource(readings::HostTree{});
  const std::vector<std::string> messages = captured.messages();
  // Stops the test here unless there is exactly one message, since messages[0] is read next.
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(line, messages[0]);
  const readings::OwnerIterator* used = readings::ownerIteratorInUse();
  if (used != nullptr) {
    EXPECT_EQ("Socket owners through the BPF iterator", line);
  } else {
    EXPECT_EQ(0u, line.rfind("Socket owners through the descriptor walk: ", 0)) << line;
    const std::optional<std::string> reason = ownerWalkReason(currentOwnerSourceFacts(readings::HostTree{}));
    // With no reason given, the walk can still be in use, so only the prefix checked above is
    // required then.
    if (reason) {
      EXPECT_EQ("Socket owners through the descriptor walk: " + *reason, line);
    }
  }
  // Unset the shared pointer before deleting its object, so that it never points to freed memory;
  // deleting null is harmless when the walk was chosen.
  readings::useOwnerIterator(nullptr);
  delete used;  // the agent keeps it for its whole run; a test does not
}

}  // namespace
}  // namespace agent
