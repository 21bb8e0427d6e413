// SPDX-License-Identifier: Apache-2.0
#include "tests/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace testutil {

// Serves TLS on a loopback port from one thread, handing each accepted connection to the test's
// Session callback. The constructor loads the certificate and key, lets Configure adjust the
// context, binds a free port and starts the thread last; a failure on the way leaves port() at 0
// and no thread. The two free functions are building blocks for a callback: one reads a whole
// request, the other sends a fixed answer.
LoopbackTlsServer::LoopbackTlsServer(const TestCertificates& certs, Handlers handlers)
    : handlers_(std::move(handlers)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certs.CertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, certs.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  // Runs before the thread exists, so no connection can meet a half-configured context.
  if (handlers_.Configure) handlers_.Configure(ctx_);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  server_ = std::thread([this] { serve(); });
}

LoopbackTlsServer::~LoopbackTlsServer() {
  // The idle loop notices within 50 ms, the poll timeout. A connection being served is finished
  // first, so the join can take as long as its Session callback does.
  stop_ = true;
  if (server_.joinable()) server_.join();
  // Follows the join because serve() uses both the listener and the context. SSL_CTX_free accepts
  // null, which covers a failed setup.
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(ctx_);
}

std::string LoopbackTlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackTlsServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Five seconds for each receive or send, so that a silent client cannot hold the only thread,
    // and with it the destructor, for good.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    const bool handshook = SSL_accept(ssl) == 1;
    // Called after a failed handshake too, while the session and the error queue still hold the
    // reason.
    if (handlers_.Session) handlers_.Session(ssl, handshook);
    // Freeing the session does not close the descriptor given to SSL_set_fd, hence the separate
    // close after it.
    SSL_free(ssl);
    ::close(fd);
    // OpenSSL's error queue belongs to the thread, so leftovers would show up in the next
    // connection.
    ERR_clear_error();
  }
}

bool readTlsRequest(SSL* ssl) {
  std::string text;
  char buffer[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  for (;;) {
    // The search repeats after each read until the blank line is there, then the head is parsed
    // just once.
    if (headEnd == std::string::npos && (headEnd = text.find("\r\n\r\n")) != std::string::npos) {
      headEnd += 4;
      std::string head = text.substr(0, headEnd);
      // Field names ignore case, so the search runs on a lowercase copy of the head.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t field = head.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:"; strtoul skips the space after it. Without the
      // field want stays 0 and the request ends with its head.
      if (field != std::string::npos) want = std::strtoul(head.c_str() + field + 17, nullptr, 10);
    }
    // A 60-byte head that announces 5 bytes is complete at 65.
    if (headEnd != std::string::npos && text.size() >= headEnd + want) return true;
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    // Covers an orderly close, an error and the receive timeout alike.
    if (n <= 0) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
}

void answerTlsOk(SSL* ssl) {
  static const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
  // Sends the close_notify alert without waiting for the client's own.
  SSL_shutdown(ssl);
}

}  // namespace testutil
