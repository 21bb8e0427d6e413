// SPDX-License-Identifier: Apache-2.0
#include "readings/owner_iterator.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/descriptor_passing.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "readings/hash_index.h"

#if QUILL_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdarg>

#include "socket_owners.skel.h"
#endif

namespace readings {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<const OwnerIterator*> iteratorInUse{nullptr};

// Opens HOST_PROC/<pid> of each owner, up to the walk's share of the
// open-file limit, into `dirs`.
void keepOwnerDirs(const HostTree& tree, const std::vector<int32_t>& pids, ProcessDirs& dirs) {
  if (pids.empty()) return;
  const size_t keep = ProcessDirs::limit();
  base::UniqueFd proc(::open(tree.proc({}).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return;
  for (int32_t pid : pids) {
    if (dirs.size() >= keep) break;
    const std::string name = std::to_string(pid);
    base::UniqueFd dir(::openat(proc.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) dirs.keep(pid, std::move(dir));
  }
  dirs.sortByPid();
}

// How many processes the tree lists with a number above `pid`.
size_t processesAfter(const HostTree& tree, uint32_t pid) {
  DIR* dir = ::opendir(tree.proc({}).c_str());
  if (dir == nullptr) return 0;
  size_t after = 0;
  while (const dirent* entry = ::readdir(dir)) {
    int32_t number = 0;
    if (base::parseDecimal(std::string_view(entry->d_name), number) && number > 0 &&
        static_cast<uint32_t>(number) > pid) {
      ++after;
    }
  }
  ::closedir(dir);
  return after;
}

}  // namespace

bool ownerIteratorBuilt() { return QUILL_HAVE_BPF != 0; }

void useOwnerIterator(const OwnerIterator* iterator) { iteratorInUse.store(iterator, std::memory_order_release); }

const OwnerIterator* ownerIteratorInUse() { return iteratorInUse.load(std::memory_order_acquire); }

base::Status findOwnersOfSockets(const HostTree& tree, SocketOwners& owners, Clock::time_point end,
                                 OwnerWalkOutcome* outcome) {
  const OwnerIterator* iterator = ownerIteratorInUse();
  if (iterator == nullptr) return findSocketOwners(tree, owners, end, outcome);
  uint32_t reached = 0;
  std::vector<int32_t> madeOwners;
  const bool read = iterator->findOwners(owners, end, &reached, &madeOwners).ok();
  keepOwnerDirs(tree, madeOwners, owners.dirs());
  if (owners.missing() == 0 || (read && Clock::now() < end)) {
    if (outcome != nullptr) *outcome = OwnerWalkOutcome{};
    return {};
  }
  if (read || Clock::now() >= end) {
    // Stopped by `end` with owners missing: the processes after the last
    // one read were not reached.
    if (outcome != nullptr) *outcome = OwnerWalkOutcome{false, processesAfter(tree, reached)};
    return {};
  }
  return findSocketOwners(tree, owners, end, outcome);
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

// A fresh iterator of the attached program. The call itself rather than
// libbpf's wrapper: libbpf runs in the loading process only, and none of its
// pages need be mapped into the agent for the one call of each cycle.
int createIterator(int linkFd) {
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.iter_create.link_fd = static_cast<uint32_t>(linkFd);
  return static_cast<int>(::syscall(SYS_bpf, BPF_ITER_CREATE, &attr, sizeof attr));
}

// Reads a fresh iterator of `linkFd` to its end, handing each read's whole
// records to `batch(records, count)` until it returns false. Stops, without
// a failure, once `end` has passed. Fails when the records come out of the
// walk's order (ascending process, then descriptor).
template <class Batch>
base::Status readIterator(int linkFd, Clock::time_point end, Batch&& batch) {
  base::UniqueFd iter(createIterator(linkFd));
  if (!iter.valid()) return base::systemError(errno, "create the BPF owner iterator");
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
      return base::systemError(errno, "read the BPF owner iterator");
    }
    if (n == 0) return {};
    have += static_cast<size_t>(n);
    const size_t count = have / RecordSize;
    for (size_t i = 0; i < count; ++i) {
      const OwnerRecord& r = records[i];
      if (!first && (r.Pid < lastPid || (r.Pid == lastPid && r.Fd <= lastFd))) {
        return base::Error{0, "the BPF owner iterator's records are out of order"};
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

// What the loading process sends back: errno and the step that failed, or
// 0 with the link's descriptor attached.
struct LoadAnswer {
  int Errno = 0;
  char Step[64] = {};
};

// In the loading process: opens, loads and attaches the program and sends
// the attached link to `channel`. Never returns.
[[noreturn]] void loadAndSend(int channel) {
  libbpf_set_print(quiet);
  LoadAnswer answer;
  int linkFd = -1;
  const auto failed = [&](int err, const char* step) {
    answer.Errno = err != 0 ? err : EINVAL;
    std::strncpy(answer.Step, step, sizeof answer.Step - 1);
  };
  socket_owners_bpf* skeleton = socket_owners_bpf__open();
  if (skeleton == nullptr) {
    failed(errno, "open the BPF program");
  } else if (int err = socket_owners_bpf__load(skeleton); err != 0) {
    failed(-err, "load the BPF program");
  } else if (bpf_link* link = bpf_program__attach_iter(skeleton->progs.socket_owners, nullptr); link == nullptr) {
    failed(errno, "attach the BPF owner iterator");
  } else {
    linkFd = bpf_link__fd(link);
  }
  (void)base::sendWithDescriptor(channel, &answer, sizeof answer, linkFd);
  ::_exit(0);
}

// Loads the program in a child process, which hands the attached link over
// and exits. libbpf reads the kernel's BTF (megabytes) and runs a good deal
// of its code to load one program; in a child, none of that memory and none
// of those pages stay with the agent for its months of running. The link
// lives as long as a descriptor to it does: the agent's.
base::Result<base::UniqueFd> loadLink() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::systemError(errno, "socketpair for the BPF loader");
  }
  base::UniqueFd mine(pair[0]);
  base::UniqueFd theirs(pair[1]);
  const pid_t child = ::fork();
  if (child < 0) return base::systemError(errno, "fork the BPF loader");
  if (child == 0) {
    mine.release();
    loadAndSend(theirs.get());
  }
  theirs.reset();
  LoadAnswer answer;
  // The verifier takes milliseconds for this program; a loader silent for
  // 20 s is stuck, and the agent does without it.
  pollfd ready{mine.get(), POLLIN, 0};
  int polled;
  do polled = ::poll(&ready, 1, 20'000);
  while (polled < 0 && errno == EINTR);
  ssize_t got = -1;
  int received = 0;
  base::UniqueFd link;
  if (polled > 0) {
    got = base::receiveWithDescriptor(mine.get(), &answer, sizeof answer, link);
    received = errno;
  }
  if (polled <= 0) ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (polled == 0) return base::Error{ETIMEDOUT, "load the BPF program: the loader did not answer"};
  if (polled < 0 || got < 0) return base::systemError(polled < 0 ? errno : received, "hear from the BPF loader");
  if (got != static_cast<ssize_t>(sizeof answer)) return base::Error{0, "load the BPF program: the loader failed"};
  if (answer.Errno != 0) {
    answer.Step[sizeof answer.Step - 1] = '\0';
    return base::systemError(answer.Errno, answer.Step);
  }
  if (!link.valid()) return base::Error{0, "load the BPF program: the loader sent no link"};
  return link;
}

}  // namespace

struct OwnerIterator::Loaded {
  base::UniqueFd Link;
};

base::Result<std::unique_ptr<OwnerIterator>> OwnerIterator::load() {
  base::Result<base::UniqueFd> link = loadLink();
  if (!link) return link.error();
  auto loaded = std::make_unique<Loaded>();
  loaded->Link = std::move(*link);
  std::unique_ptr<OwnerIterator> iterator(new OwnerIterator(std::move(loaded)));
  if (base::Status read = iterator->visitRecords([](const OwnerRecord&) { return true; }); !read.ok()) {
    return read.error();
  }
  return iterator;
}

OwnerIterator::OwnerIterator(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}

OwnerIterator::~OwnerIterator() = default;

base::Status OwnerIterator::findOwners(SocketOwners& owners, Clock::time_point end, uint32_t* reached,
                                      std::vector<int32_t>* madeOwners) const {
  if (reached != nullptr) *reached = 0;
  if (owners.missing() == 0) return {};
  return readIterator(loaded_->Link.get(), end, [&](const OwnerRecord* records, size_t count) {
    if (reached != nullptr && count > 0) *reached = records[count - 1].Pid;
    visitPrefetched(
        count, [&](size_t i) { owners.prefetch(records[i].Inode); },
        [&](size_t i) {
          const auto pid = static_cast<int32_t>(records[i].Pid);
          if (owners.claim(records[i].Inode, pid, 1) && madeOwners != nullptr &&
              (madeOwners->empty() || madeOwners->back() != pid)) {
            madeOwners->push_back(pid);
          }
        });
    return owners.missing() != 0;
  });
}

base::Status OwnerIterator::visitRecords(const std::function<bool(const OwnerRecord&)>& visit) const {
  return readIterator(loaded_->Link.get(), Clock::time_point::max(),
                      [&](const OwnerRecord* records, size_t count) {
                        for (size_t i = 0; i < count; ++i) {
                          if (!visit(records[i])) return false;
                        }
                        return true;
                      });
}

#else  // built without the iterator

struct OwnerIterator::Loaded {};

base::Result<std::unique_ptr<OwnerIterator>> OwnerIterator::load() {
  return base::Error{0, "this build has no BPF owner iterator"};
}

OwnerIterator::OwnerIterator(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}

OwnerIterator::~OwnerIterator() = default;

base::Status OwnerIterator::findOwners(SocketOwners&, Clock::time_point, uint32_t* reached,
                                      std::vector<int32_t>*) const {
  if (reached != nullptr) *reached = 0;
  return base::Error{0, "this build has no BPF owner iterator"};
}

base::Status OwnerIterator::visitRecords(const std::function<bool(const OwnerRecord&)>&) const {
  return base::Error{0, "this build has no BPF owner iterator"};
}

#endif

}  // namespace readings
