// SPDX-License-Identifier: Apache-2.0
// Socket owners through the kernel's BPF task_file iterator: a second
// producer of the owner map beside the walk of HOST_PROC/<pid>/fd
// (socket_owners). The program (bpf/socket_owners.bpf.c) is loaded and
// attached once at start-up; each reading then creates one iterator from the
// attached link (the only bpf() command a cycle makes, BPF_ITER_CREATE) and
// reads it to the end. The kernel writes one record per socket held by a
// thread-group leader, in ascending process number and then descriptor
// number: the links the walk reads, in the walk's order, without a readlink
// per descriptor. The first record of an inode is therefore the walk's first
// owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "readings/host_tree.h"
#include "readings/socket_owners.h"

namespace readings {

// One socket held by one process: what the link HOST_PROC/<Pid>/fd/<Fd> ->
// "socket:[Inode]" says.
struct OwnerRecord {
  uint32_t Pid = 0;
  uint32_t Fd = 0;
  uint64_t Inode = 0;

  bool operator==(const OwnerRecord&) const = default;
};

class OwnerIterator {
 public:
  // Loads the program (the kernel verifies it, libbpf fits its field
  // accesses to the running kernel's BTF), attaches it as a task_file
  // iterator and reads it once, to prove that reading works and comes in
  // the walk's order. Fails with the reason otherwise: built without the
  // iterator, the kernel refusing the program or the iterator (privilege,
  // no BTF, too old a kernel), or records out of order.
  static base::Result<std::unique_ptr<OwnerIterator>> load();

  ~OwnerIterator();
  OwnerIterator(const OwnerIterator&) = delete;
  OwnerIterator& operator=(const OwnerIterator&) = delete;

  // Gives each wanted socket of `owners` the process of its first record.
  // Stops reading once no wanted socket is missing its owner, or once `end`
  // has passed (looked at between two reads of the iterator): the owners
  // found so far stay. Fails when the iterator cannot be created or read, or
  // its records come out of order; the owners found before stay then too.
  // Safe to call from several threads at once: each call reads an iterator
  // of its own. `reached` (when given) gets the process number of the last
  // record read, 0 when none was; `madeOwners` (when given) every process
  // that became an owner, in ascending order, each once.
  base::Status findOwners(SocketOwners& owners, std::chrono::steady_clock::time_point end,
                          uint32_t* reached = nullptr, std::vector<int32_t>* madeOwners = nullptr) const;

  // Hands every record to `visit`, in the kernel's order, until it returns
  // false.
  base::Status visitRecords(const std::function<bool(const OwnerRecord&)>& visit) const;

 private:
  struct Loaded;
  explicit OwnerIterator(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> loaded_;
};

// Whether this build has the iterator at all.
bool ownerIteratorBuilt();

// Makes every later reading take its owners from `iterator` (owned by the
// caller, who keeps it alive while readings may run), or, with nullptr, from
// the walk. Set once at start-up before the first worker starts; tests
// switch it between readings.
void useOwnerIterator(const OwnerIterator* iterator);
const OwnerIterator* ownerIteratorInUse();

// The owners of the wanted sockets from the iterator in use, until `end`,
// or from the walk of `tree` (findSocketOwners, which fills `outcome`) when
// none is. Should the
// iterator fail mid-way, the walk looks for the owners still missing in the
// rest of the budget: every owner the iterator gave came from a prefix of
// its ordered records, the walk's first-found rule keeps them.
// With the iterator, the directory HOST_PROC/<pid> of each process that
// became an owner is opened right after the read and kept in owners.dirs()
// (up to the walk's share of the open-file limit), so that names are read
// from those very processes, as after the walk. `outcome` says whether it
// read to its end (or found
// every owner) before `end`, and when it was stopped there, how many
// processes of the tree come after the last one it read.
base::Status findOwnersOfSockets(const HostTree& tree, SocketOwners& owners, std::chrono::steady_clock::time_point end,
                                 OwnerWalkOutcome* outcome = nullptr);

}  // namespace readings
