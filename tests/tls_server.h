// SPDX-License-Identifier: Apache-2.0
// A loopback TLS server made with OpenSSL itself, for tests that need what
// an HTTP server library does not let them set: the protocol versions, the
// ALPN answer. It serves one connection at a time on an ephemeral port of
// 127.0.0.1 until destroyed: runs the handshake, hands the session to the
// test, then closes the connection.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tests/test_collector.h"

namespace testutil {

class LoopbackTlsServer {
 public:
  struct Handlers {
    // Adjusts the context (certificate and key already loaded) before the
    // first connection.
    std::function<void(SSL_CTX*)> Configure;
    // Runs on the server's thread for every connection, after the handshake
    // (`handshook` false when it failed).
    std::function<void(SSL*, bool handshook)> Session;
  };

  LoopbackTlsServer(const TestCertificates& certs, Handlers handlers);
  ~LoopbackTlsServer();
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  // 0 when the server could not be set up.
  int port() const { return port_; }
  // https://127.0.0.1:PORT/path
  std::string url(const std::string& path = "/api/report") const;

 private:
  void serve();

  Handlers handlers_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// Reads one request: its head, then as many body bytes as it announces.
// False when the connection ends first.
bool readTlsRequest(SSL* ssl);

// Answers "200 OK" with a two-byte body and closes the TLS session.
void answerTlsOk(SSL* ssl);

}  // namespace testutil
