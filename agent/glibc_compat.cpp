// SPDX-License-Identifier: Apache-2.0
// The portable binary links the build machine's libstdc++ and libgcc in
// statically, and those were built against a newer glibc than the oldest the
// binary runs on (RHEL 8's 2.28). Their references, and the inline parts of
// libstdc++'s headers, name entry points that older glibc lacks; this file
// defines them in the binary, with the same meaning, from calls that glibc
// 2.28 has. Linked into the portable build only: everywhere else glibc's own
// definitions are used.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern "C" {

// glibc 2.32: non-zero while the process has never had a second thread, so
// that libstdc++ may skip atomic operations. Always 0 here: libstdc++ then
// always uses them, which is right whatever the process does.
char __libc_single_threaded = 0;

// glibc 2.36: a random 32-bit number from the kernel's generator (libstdc++'s
// std::random_device). Like glibc's, it never fails: without getrandom (a
// kernel before 3.17) it reads /dev/urandom, and aborts when neither works.
uint32_t arc4random(void) {
  uint32_t value = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSYS) break;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    const ssize_t r = ::read(fd, &value, sizeof value);
    ::close(fd);
    if (r == static_cast<ssize_t>(sizeof value)) return value;
    break;
  }
  ::abort();
}

// glibc 2.35: the loaded object that holds an address, with its unwind
// table (the PT_GNU_EH_FRAME segment). libgcc's unwinder asks this for every
// frame of a thrown exception and gives up when it fails, so it must find
// what dl_iterate_phdr finds. The layout is glibc's struct dl_find_object on
// x86_64 and arm64 (no dlfo_eh_dbase, no dlfo_eh_count there).
struct quill_dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};

int _dl_find_object(void* pc, quill_dl_find_object* result) {
  struct Search {
    uintptr_t Address;
    quill_dl_find_object* Result;
    bool Found;
  } search{reinterpret_cast<uintptr_t>(pc), result, false};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        uintptr_t low = UINTPTR_MAX, high = 0, frames = 0;
        bool inside = false;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD) {
            const uintptr_t end = start + segment.p_memsz;
            if (start < low) low = start;
            if (end > high) high = end;
            if (s->Address >= start && s->Address < end) inside = true;
          } else if (segment.p_type == PT_GNU_EH_FRAME) {
            frames = start;
          }
        }
        if (!inside) return 0;
        *s->Result = quill_dl_find_object{};
        s->Result->dlfo_map_start = reinterpret_cast<void*>(low);
        s->Result->dlfo_map_end = reinterpret_cast<void*>(high);
        s->Result->dlfo_eh_frame = reinterpret_cast<void*>(frames);
        s->Found = true;
        return 1;
      },
      &search);
  return search.Found ? 0 : -1;
}

// glibc 2.30: reads directory entries. The system call itself, as glibc's
// wrapper does.
ssize_t getdents64(int fd, void* buffer, size_t length) {
  return ::syscall(SYS_getdents64, fd, buffer, length);
}

// glibc 2.30: waits on a condition variable until a time on the given clock
// (libstdc++'s waits against steady_clock use it). glibc's own where the host
// has it. Before 2.30 there is no wait against the monotonic clock on a
// condition variable made with default attributes, and one against the
// wall clock would oversleep when the clock is set back; so the fallback
// lets go of the mutex, sleeps 5 ms at most on the monotonic clock, takes
// the mutex again and reports a wakeup: the caller checks its condition and
// the time and waits again, as after any spurious wakeup. A notification is
// then seen within 5 ms; the wait never outlasts its deadline by more.
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline) {
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  static const Wait own = reinterpret_cast<Wait>(::dlvsym(RTLD_NEXT, "pthread_cond_clockwait", "GLIBC_2.30"));
  if (own != nullptr) return own(cond, mutex, clock, deadline);
  if (clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME) return EINVAL;
  struct timespec now {};
  if (::clock_gettime(clock, &now) != 0) return EINVAL;
  const long long left = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1'000'000'000LL +
                         (deadline->tv_nsec - now.tv_nsec);
  if (left <= 0) return ETIMEDOUT;
  constexpr long long Slice = 5'000'000;
  const struct timespec pause {0, static_cast<long>(left < Slice ? left : Slice)};
  ::pthread_mutex_unlock(mutex);
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
  ::pthread_mutex_lock(mutex);
  return 0;
}

}  // extern "C"
