// SPDX-License-Identifier: Apache-2.0
#include "readings/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

namespace readings {

namespace {

using Clock = std::chrono::steady_clock;

// A message that does not fit the buffer is seen (MSG_TRUNC) and the buffer
// grows for the dump asked again, up to this.
constexpr size_t MaxBuffer = 1024 * 1024;

// Every TCP state the text table prints: 1 (ESTABLISHED) to 11 (CLOSING)
// and 12, the request sockets (the text table's SYN_RECV lines; the kernel
// also adds them whenever SYN_RECV is asked for). Not 13: a socket that is
// bound and no more is in no table the text files walk. UDP sockets are
// ESTABLISHED (connected) or CLOSE, both within the mask.
constexpr uint32_t TextTableStates = ((1u << 13) - 1) & ~1u;

struct DumpRequest {
  nlmsghdr Header;
  inet_diag_req_v2 Body;
};

uint8_t protocolOf(const KernelTable& table) {
  return table.Type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
}

// An inet_diag record as the text line for the same socket decodes.
SocketLine lineOf(const inet_diag_msg& msg, const KernelTable& table) {
  SocketLine line;
  SocketKey& key = line.Key;
  if (table.IPv6) {
    std::memcpy(key.Local.data(), msg.id.idiag_src, 16);
    std::memcpy(key.Remote.data(), msg.id.idiag_dst, 16);
  } else {
    key.Local[10] = key.Local[11] = 0xFF;
    key.Remote[10] = key.Remote[11] = 0xFF;
    std::memcpy(key.Local.data() + 12, msg.id.idiag_src, 4);
    std::memcpy(key.Remote.data() + 12, msg.id.idiag_dst, 4);
  }
  key.LocalPort = ntohs(msg.id.idiag_sport);
  key.RemotePort = ntohs(msg.id.idiag_dport);
  key.Type = table.Type;
  key.State = table.Type == SocketType::Stream && msg.idiag_state >= 1 && msg.idiag_state <= 11 ? msg.idiag_state : 0;
  line.Inode = msg.idiag_inode;
  return line;
}

}  // namespace

bool socketDiagUnavailable(int err) {
  // EPROTONOSUPPORT/EAFNOSUPPORT: no netlink or no sock_diag; ENOENT: no
  // handler for the family or protocol (inet_diag or udp_diag missing);
  // EPERM/EACCES/ENOSYS: refused by a security module or a seccomp filter.
  return err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == ENOENT || err == EPERM || err == EACCES ||
         err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

SocketDiag::SocketDiag(base::UniqueFd fd, std::vector<DiagByte> buffer) : fd_(std::move(fd)), buffer_(std::move(buffer)) {
  // Kept storage comes back empty: its capacity is the buffer.
  buffer_.resize(std::max(buffer_.capacity(), InitialBuffer));
}

base::Result<SocketDiag> SocketDiag::open(std::vector<DiagByte> buffer) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return base::systemError(errno, "socket NETLINK_SOCK_DIAG");
  return SocketDiag(std::move(fd), std::move(buffer));
}

base::Status SocketDiag::request(const KernelTable& table, uint32_t states) {
  if (abandoned_) {
    // The kernel runs one dump per socket at a time and the one left
    // unfinished is still running: a fresh socket for the next.
    base::UniqueFd fresh(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fresh.valid()) return base::systemError(errno, "socket NETLINK_SOCK_DIAG");
    fd_ = std::move(fresh);
    abandoned_ = false;
  }
  DumpRequest req{};
  req.Header.nlmsg_len = sizeof req;
  req.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.Header.nlmsg_seq = ++sequence_;
  req.Body.sdiag_family = table.IPv6 ? AF_INET6 : AF_INET;
  req.Body.sdiag_protocol = protocolOf(table);
  req.Body.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd_.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof req)) return {};
    if (n < 0 && errno == EINTR) continue;
    return base::systemError(n < 0 ? errno : EIO, std::string("sock_diag request ") + table.Name);
  }
}

base::Status SocketDiag::receive(const KernelTable& table, Clock::time_point deadline,
                           const std::function<void(const SocketLine&)>* row) {
  const std::string what = std::string("sock_diag dump ") + table.Name;
  // Until the dump's end is read, the socket still has a dump running.
  abandoned_ = true;
  for (;;) {
    if (Clock::now() >= deadline) return base::systemError(ETIMEDOUT, what);
    sockaddr_nl from{};
    iovec iov{buffer_.data(), buffer_.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::systemError(errno, what);
    }
    // Only the kernel (port 0) answers a dump; anything else is not one.
    if (msg.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > buffer_.size()) {
      // Part of the dump is lost; the caller asks again with room for it.
      if (buffer_.size() < MaxBuffer) {
        const size_t grown = std::min(MaxBuffer, std::max(2 * buffer_.size(), static_cast<size_t>(n)));
        std::vector<DiagByte>(grown).swap(buffer_);
      }
      return base::systemError(EMSGSIZE, what);
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != sequence_) continue;  // the rest of an earlier, abandoned dump
      if (h->nlmsg_type == NLMSG_DONE) {
        // The dump's own status follows: negative when it ended in error.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          int status = 0;
          std::memcpy(&status, NLMSG_DATA(h), sizeof status);
          if (status < 0) return base::systemError(-status, what);
        }
        abandoned_ = false;
        return {};
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = EPROTO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          nlmsgerr e{};
          std::memcpy(&e, NLMSG_DATA(h), sizeof e);
          err = e.error < 0 ? -e.error : EPROTO;
        }
        abandoned_ = false;
        return base::systemError(err, what);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return base::systemError(EPROTO, what);
      }
      inet_diag_msg diag;
      std::memcpy(&diag, NLMSG_DATA(h), sizeof diag);
      if (diag.idiag_family != (table.IPv6 ? AF_INET6 : AF_INET)) return base::systemError(EPROTO, what);
      if (row != nullptr) (*row)(lineOf(diag, table));
    }
  }
}

base::Status SocketDiag::dump(const KernelTable& table, Clock::time_point deadline,
                        const std::function<void(const SocketLine&)>& row) {
  if (base::Status sent = request(table, TextTableStates); !sent.ok()) return sent;
  return receive(table, deadline, &row);
}

base::Status SocketDiag::probe() {
  for (const KernelTable& table : KernelTables) {
    if (base::Status sent = request(table, 0); !sent.ok()) return sent;
    if (base::Status answered = receive(table, Clock::now() + std::chrono::seconds(2), nullptr); !answered.ok()) {
      return answered;
    }
  }
  return {};
}

}  // namespace readings
