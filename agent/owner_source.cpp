// SPDX-License-Identifier: Apache-2.0
#include "agent/owner_source.h"

#include <linux/capability.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "agent/log.h"
#include "base/files.h"
#include "readings/owner_iterator.h"

namespace agent {

namespace {

constexpr const char* KernelBtfPath = "/sys/kernel/btf/vmlinux";

}  // namespace

bool mayLoadOwnerIterator(CapabilitySet effective) {
  // Compared with the whole mask because the two capabilities count only as a pair: with CAP_BPF
  // alone, `effective & both` is non-zero but not equal to `both`.
  const CapabilitySet both = capabilityBit(CAP_BPF) | capabilityBit(CAP_PERFMON);
  return (effective & both) == both || (effective & capabilityBit(CAP_SYS_ADMIN)) != 0;
}

std::optional<std::string> ownerWalkReason(const OwnerSourceFacts& facts) {
  // The first fact that fails gives the reason, so the order decides what the log names: without
  // the capabilities and without BTF, only the capabilities are reported.
  if (!facts.Built) return "this build has no BPF iterator";
  if (!mayLoadOwnerIterator(facts.Effective)) return "no CAP_BPF and CAP_PERFMON";
  if (!facts.KernelBtf) return std::string("no kernel BTF at ") + KernelBtfPath;
  if (!facts.SamePidNamespace) return "HOST_PROC is not the /proc of the agent's PID namespace";
  return std::nullopt;
}

bool procTreeOfOwnPidNamespace(const readings::HostTree& tree) {
  base::Result<std::string> status = base::readWholeFile(tree.proc({"self", "status"}));
  // A status that cannot be read counts as another namespace, which selects the walk.
  if (!status) return false;
  std::string_view text = *status;
  // The leading newline ties the key to the start of a line, so the same text within another field
  // does not match.
  constexpr std::string_view Key = "\nNSpid:";
  const size_t at = text.find(Key);
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + Key.size());
  rest = rest.substr(0, rest.find('\n'));
  // Counts runs of non-blank characters: "\t4021\t7" gives 2 and so false, "\t4021" gives 1 and
  // true.
  int numbers = 0;
  bool inNumber = false;
  for (char c : rest) {
    const bool space = c == ' ' || c == '\t';
    if (!space && !inNumber) ++numbers;
    inNumber = !space;
  }
  return numbers == 1;
}

OwnerSourceFacts currentOwnerSourceFacts(const readings::HostTree& tree) {
  OwnerSourceFacts facts;
  facts.Built = readings::ownerIteratorBuilt();
  // If the capabilities cannot be read, Effective stays 0 and ownerWalkReason picks the walk.
  if (auto caps = readCapabilities()) facts.Effective = caps->Effective;
  facts.KernelBtf = ::access(KernelBtfPath, R_OK) == 0;
  facts.SamePidNamespace = procTreeOfOwnPidNamespace(tree);
  return facts;
}

std::string settleOwnerSource(const readings::HostTree& tree) {
  std::string line;
  // The load is tried only when no fact speaks against it; if it fails, useOwnerIterator is not
  // called and its error becomes the logged reason.
  if (std::optional<std::string> reason = ownerWalkReason(currentOwnerSourceFacts(tree))) {
    line = "Socket owners through the descriptor walk: " + *reason;
  } else if (auto loaded = readings::OwnerIterator::load()) {
    // Kept for the whole run, never destroyed: a late worker may still be
    // reading it while the agent exits.
    readings::useOwnerIterator(loaded->release());
    line = "Socket owners through the BPF iterator";
  } else {
    line = "Socket owners through the descriptor walk: " + loaded.error().Message;
  }
  logLine(line);
  return line;
}

}  // namespace agent
