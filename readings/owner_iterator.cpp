// SPDX-License-Identifier: Apache-2.0
#include "readings/owner_iterator.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "readings/hash_index.h"
#include "readings/unique_fd.h"

#if QUILL_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cstdarg>

#include "socket_owners.skel.h"
#endif

namespace readings {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<const OwnerIterator*> iteratorInUse{nullptr};

}  // namespace

bool ownerIteratorBuilt() { return QUILL_HAVE_BPF != 0; }

void useOwnerIterator(const OwnerIterator* iterator) { iteratorInUse.store(iterator, std::memory_order_release); }

const OwnerIterator* ownerIteratorInUse() { return iteratorInUse.load(std::memory_order_acquire); }

Status findOwnersOfSockets(SocketOwners& owners, std::chrono::nanoseconds budget) {
  const Clock::time_point end = Clock::now() + budget;
  const OwnerIterator* iterator = ownerIteratorInUse();
  if (iterator == nullptr) return findSocketOwners(owners, budget);
  if (iterator->findOwners(owners, end).ok() || owners.missing() == 0) return {};
  const Clock::duration left = end - Clock::now();
  if (left <= Clock::duration::zero()) return {};
  return findSocketOwners(owners, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

#if QUILL_HAVE_BPF

namespace {

// The kernel fills an iterator's read from a buffer of eight pages and never
// splits a record; asking for as much takes each fill in one read.
constexpr size_t ReadSize = 8 * 4096;
constexpr size_t RecordSize = 16;
static_assert(sizeof(OwnerRecord) == RecordSize, "the record as the program writes it");

// libbpf's own messages (warnings, a refused program's verifier log) would
// break the one-line log; the reason of a failure reaches the start-up line
// as an error value instead.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

// Reads a fresh iterator of `linkFd` to its end, handing each read's whole
// records to `batch(records, count)` until it returns false. Stops, without
// a failure, once `end` has passed. Fails when the records come out of the
// walk's order (ascending process, then descriptor).
template <class Batch>
Status readIterator(int linkFd, Clock::time_point end, Batch&& batch) {
  UniqueFd iter(bpf_iter_create(linkFd));
  if (!iter.valid()) return systemError(errno, "create the BPF owner iterator");
  std::unique_ptr<OwnerRecord[]> records(new OwnerRecord[ReadSize / RecordSize]);
  char* const buffer = reinterpret_cast<char*>(records.get());
  size_t have = 0;  // bytes in the buffer, a partial record at most after a batch
  uint32_t lastPid = 0;
  uint32_t lastFd = 0;
  bool first = true;
  for (;;) {
    ssize_t n = ::read(iter.get(), buffer + have, ReadSize - have);
    if (n < 0) {
      // EAGAIN: the kernel passed over a million files without a record in
      // one read and let the reader come back; the walk goes on from there.
      if (errno == EINTR || errno == EAGAIN) {
        if (Clock::now() >= end) return {};
        continue;
      }
      return systemError(errno, "read the BPF owner iterator");
    }
    if (n == 0) return {};
    have += static_cast<size_t>(n);
    const size_t count = have / RecordSize;
    for (size_t i = 0; i < count; ++i) {
      const OwnerRecord& r = records[i];
      if (!first && (r.Pid < lastPid || (r.Pid == lastPid && r.Fd <= lastFd))) {
        return Error{0, "the BPF owner iterator's records are out of order"};
      }
      first = false;
      lastPid = r.Pid;
      lastFd = r.Fd;
    }
    if (!batch(static_cast<const OwnerRecord*>(records.get()), count)) return {};
    const size_t rest = have - count * RecordSize;
    if (rest > 0) std::memmove(buffer, buffer + count * RecordSize, rest);
    have = rest;
    if (Clock::now() >= end) return {};
  }
}

}  // namespace

struct OwnerIterator::Loaded {
  socket_owners_bpf* Skeleton = nullptr;
  bpf_link* Link = nullptr;

  ~Loaded() {
    if (Link != nullptr) bpf_link__destroy(Link);
    if (Skeleton != nullptr) socket_owners_bpf__destroy(Skeleton);
  }
};

Result<std::unique_ptr<OwnerIterator>> OwnerIterator::load() {
  libbpf_set_print(quiet);
  auto loaded = std::make_unique<Loaded>();
  loaded->Skeleton = socket_owners_bpf__open();
  if (loaded->Skeleton == nullptr) return systemError(errno, "open the BPF program");
  if (int err = socket_owners_bpf__load(loaded->Skeleton); err != 0) {
    return systemError(-err, "load the BPF program");
  }
  loaded->Link = bpf_program__attach_iter(loaded->Skeleton->progs.socket_owners, nullptr);
  if (loaded->Link == nullptr) return systemError(errno, "attach the BPF owner iterator");
  std::unique_ptr<OwnerIterator> iterator(new OwnerIterator(std::move(loaded)));
  if (Status read = iterator->visitRecords([](const OwnerRecord&) { return true; }); !read.ok()) {
    return read.error();
  }
  return iterator;
}

OwnerIterator::OwnerIterator(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}

OwnerIterator::~OwnerIterator() = default;

Status OwnerIterator::findOwners(SocketOwners& owners, Clock::time_point end) const {
  if (owners.missing() == 0) return {};
  return readIterator(bpf_link__fd(loaded_->Link), end, [&](const OwnerRecord* records, size_t count) {
    visitPrefetched(
        count, [&](size_t i) { owners.prefetch(records[i].Inode); },
        [&](size_t i) { owners.claim(records[i].Inode, static_cast<int32_t>(records[i].Pid)); });
    return owners.missing() != 0;
  });
}

Status OwnerIterator::visitRecords(const std::function<bool(const OwnerRecord&)>& visit) const {
  return readIterator(bpf_link__fd(loaded_->Link), Clock::time_point::max(),
                      [&](const OwnerRecord* records, size_t count) {
                        for (size_t i = 0; i < count; ++i) {
                          if (!visit(records[i])) return false;
                        }
                        return true;
                      });
}

#else  // built without the iterator

struct OwnerIterator::Loaded {};

Result<std::unique_ptr<OwnerIterator>> OwnerIterator::load() {
  return Error{0, "this build has no BPF owner iterator"};
}

OwnerIterator::OwnerIterator(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}

OwnerIterator::~OwnerIterator() = default;

Status OwnerIterator::findOwners(SocketOwners&, Clock::time_point) const {
  return Error{0, "this build has no BPF owner iterator"};
}

Status OwnerIterator::visitRecords(const std::function<bool(const OwnerRecord&)>&) const {
  return Error{0, "this build has no BPF owner iterator"};
}

#endif

}  // namespace readings
