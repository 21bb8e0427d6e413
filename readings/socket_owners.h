// SPDX-License-Identifier: Apache-2.0
// Which process holds each socket, from the descriptor links under
// Proc/<pid>/fd of the host tree: a link "socket:[N]" says that the process holds the
// socket whose inode is N.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "readings/hash_index.h"
#include "readings/host_tree.h"
#include "readings/socket_line.h"

namespace readings {

// Open handles of Proc/<pid> for the processes that an owner walk made
// owners, so that their names are read from the very process that held the
// sockets: once it ends, the handle reads nothing, even when its number has
// been given to a new process (see processGone).
class ProcessDirs {
 public:
  // The handle of process `pid`'s directory, -1 when none was kept.
  int find(int32_t pid) const;
  size_t size() const { return dirs_.size(); }

  // Keeps `dir` as the directory of `pid`; call sortByPid() when done.
  void keep(int32_t pid, base::UniqueFd dir) { dirs_.emplace_back(pid, std::move(dir)); }
  void sortByPid();

  // How many directories one reading keeps: an eighth of the open-file
  // limit, so that even the workers of several cycles, late ones included,
  // leave the agent most of its descriptors.
  static size_t limit();

 private:
  std::vector<std::pair<int32_t, base::UniqueFd>> dirs_;  // by pid once sorted
};

// The sockets whose owners are wanted, by inode, with the owner found for
// each. A wanted socket has no owner until a walk gives it one.
class SocketOwners {
 public:
  // 16 bytes: every descriptor link that names a socket is looked up here,
  // so a small slot means fewer cache misses on a host with tens of
  // thousands of sockets. Inode 0 marks an empty slot. Named here so that
  // the index's storage can be kept from one reading to the next.
  struct Slot {
    uint64_t Inode = 0;
    int32_t Pid = 0;
    uint32_t Order = 0;  // the owner's place in the walk's process order; 0: no owner
    bool empty() const { return Inode == 0; }
  };

  // Room for `expected` sockets before the index grows; the index's storage
  // taken from and handed back to `kept` when that is given.
  explicit SocketOwners(size_t expected = 0, base::KeptStorage<Slot>* kept = nullptr) : index_(expected, kept) {}

  // Wants the owner of the socket `inode` (not 0); false when it was wanted
  // already.
  bool want(uint64_t inode) {
    Slot& slot = index_.find(mixBits(inode), SameInode{inode});
    if (!slot.empty()) return false;
    slot.Inode = inode;
    ++missing_;
    index_.filled([](const Slot& s) { return mixBits(s.Inode); });
    return true;
  }
  // Wanted sockets that have no owner yet.
  size_t missing() const { return missing_; }
  // The first process given as the owner of `inode`, 0 when none was (or
  // the socket is not wanted).
  int32_t ownerOf(uint64_t inode) const {
    return inode == 0 ? 0 : index_.find(mixBits(inode), SameInode{inode}).Pid;
  }
  // Offers `pid`, the `order`th process of the walk (from 1), as the owner
  // of `inode`: it becomes the owner of a wanted socket that has none, or
  // whose owner came later in the walk's process order; anything else (a
  // socket not wanted, an owner as early or earlier) is left as it is. True
  // when it became the owner. Every socket link of every process comes
  // through here: inline.
  bool claim(uint64_t inode, int32_t pid, uint32_t order) {
    Slot& slot = index_.find(mixBits(inode), SameInode{inode});
    if (slot.empty() || (slot.Order != 0 && slot.Order <= order)) return false;
    if (slot.Order == 0) {
      --missing_;
    } else {
      --ownedBy(slot.Order);
    }
    ++ownedBy(order);
    slot.Pid = pid;
    slot.Order = order;
    return true;
  }
  // The claim of a walk that visits processes strictly in order.
  void claim(uint64_t inode, int32_t pid) { claim(inode, pid, 1); }
  // Sockets whose owner is the `order`th process of the walk.
  size_t ownedByOrder(uint32_t order) const { return order < ownedBy_.size() ? ownedBy_[order] : 0; }
  // Brings the slot of `inode` into the cache ahead of a want, claim or
  // ownerOf a few sockets later: over tens of thousands of sockets each of
  // them is otherwise a cache miss in turn.
  void prefetch(uint64_t inode) const { index_.prefetch(mixBits(inode)); }
  // The directories of the processes the walk made owners (up to a share of
  // the open-file limit; the others are looked up by number).
  ProcessDirs& dirs() { return dirs_; }

 private:
  struct SameInode {
    uint64_t Inode;
    bool operator()(const Slot& s) const { return s.Inode == Inode; }
  };

  uint32_t& ownedBy(uint32_t order) {
    if (order >= ownedBy_.size()) ownedBy_.resize(std::max<size_t>(order + 1, 2 * ownedBy_.size()));
    return ownedBy_[order];
  }

  HashIndex<Slot> index_;
  size_t missing_ = 0;
  std::vector<uint32_t> ownedBy_;  // sockets owned, by the owner's order
  ProcessDirs dirs_;
};

// How long one owner walk may run. It leaves room under the network
// worker's deadline for the table before it and the names after it, so that
// a host with very many descriptors still gets its table, owned as far as
// the walk came.
constexpr std::chrono::nanoseconds OwnerWalkBudget{2'000'000'000};

// How many descriptors of each process the walk reads before it goes on to
// the next process; the rest of a longer descriptor table is read once every
// process has had its first ones read. One process with a huge descriptor
// table then costs the others nothing but its first descriptors, however
// many such processes come before them.
constexpr size_t OwnerWalkHeadDescriptors = 1024;

// How far an owner walk came.
struct OwnerWalkOutcome {
  // False when the budget stopped the walk before every process that could
  // still hold an earlier claim was read.
  bool Complete = true;
  // Processes whose descriptors the walk did not read through (never
  // reached, or stopped within their table), when it was stopped.
  size_t Unvisited = 0;

  bool operator==(const OwnerWalkOutcome&) const = default;
};

// Gives each wanted socket the first (process, descriptor) pair that holds
// it in the walk's order: processes in the tree's Proc directory order, and each
// process's descriptors in its fd directory's order. The walk reads every
// process's first OwnerWalkHeadDescriptors descriptors in process order,
// then the rest of the longer tables in process order; a socket found by a
// later process's first descriptors goes to an earlier process whose rest
// holds it, so a complete walk gives exactly the first pair. A process whose
// descriptors may not be read (EACCES or EPERM, from the open or the
// listing), or that exits meanwhile, is passed over. The walk stops once no
// wanted socket is missing its owner and no process that could still be an
// earlier holder is left to read. It also stops, without a failure, once
// `end` has passed (looked at before each process and every few thousand
// descriptors): the owners found so far are kept, the other sockets stay
// without one, and `outcome` (when given) says how many processes were not
// read through. The directory of each process that became an owner stays
// open in owners.dirs(). Fails when Proc cannot be opened or listed, or
// a descriptor directory fails other than by permission or disappearance (in
// the part of the walk that was done).
base::Status findSocketOwners(const HostTree& tree, SocketOwners& owners, std::chrono::steady_clock::time_point end,
                              OwnerWalkOutcome* outcome = nullptr);
// The same, stopping `budget` from now.
base::Status findSocketOwners(const HostTree& tree, SocketOwners& owners,
                              std::chrono::nanoseconds budget = OwnerWalkBudget);

// Parsing step, exposed for tests.

// The socket inode that a descriptor link's target names: the target is
// exactly "socket:[" N "]" with N as the kernel prints an inode (decimal, no
// leading zero, not 0). Nothing for any other target (a pipe, a file, a
// bracket missing or trailing text).
//   socket:[20553]
inline std::optional<uint64_t> parseSocketLink(std::string_view target) {
  static constexpr std::string_view Prefix = "socket:[";
  if (target.size() < Prefix.size() + 2 || target.substr(0, Prefix.size()) != Prefix || target.back() != ']') {
    return std::nullopt;
  }
  uint64_t inode = parseInode(target.substr(Prefix.size(), target.size() - Prefix.size() - 1));
  if (inode == 0) return std::nullopt;
  return inode;
}

}  // namespace readings
