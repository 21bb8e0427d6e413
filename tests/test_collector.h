// SPDX-License-Identifier: Apache-2.0
// An in-process collector on the loopback interface for tests: records every
// request it receives and answers as told (status, delay, redirect chains,
// a body that never ends), or misbehaves below HTTP (resets, never answers,
// answers TLS with plain text). Also makes throw-away certificates for HTTPS.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace testutil {

struct ReceivedRequest {
  std::string Method, Path, ContentType, Body;
  std::string Authorization;  // the Authorization header, "" when none
  std::string Expect;         // the Expect header, "" when none

  bool operator==(const ReceivedRequest&) const = default;
};
void PrintTo(const ReceivedRequest& r, std::ostream* os);

class TestCollector {
 public:
  // How the collector behaves below HTTP. Every mode but Http records nothing.
  enum class Mode {
    Http,     // a real HTTP(S) server
    Silent,   // accepts connections and never reads or answers
    Reset,    // reads the first bytes of a request, then resets the connection
    Garbage,  // answers whatever arrives with plain-text bytes and closes
    Hangup,   // closes every connection as soon as it is accepted
  };

  struct Options {
    Mode Behaviour = Mode::Http;
    bool Tls = false;
    std::string CertFile, KeyFile;  // PEM files for Tls
    int Status = 200;               // status of every final answer
    std::string AnswerBody = "ok";  // body of every final answer
    std::chrono::milliseconds Delay{0};  // wait before every answer
    // A chain of RedirectCount redirect answers of RedirectStatus before the
    // final answer: hop k is served at "/hop/k". The last hop points at
    // RedirectTarget when it is not empty (for a foreign scheme, say).
    int RedirectStatus = 302;
    int RedirectCount = 0;
    std::string RedirectTarget;
    // The final answer has a head and then a chunked body that trickles
    // until the collector stops.
    bool TrickleBody = false;
    // Silent: close a held connection once the client has closed its end, so
    // that a long run does not pile up descriptors.
    bool DropClosed = false;
    // How long an idle connection is kept open for the next request. Short,
    // so that a client that keeps its connection open cannot hold the stop
    // for long; a test that looks at the connection between two requests
    // (reading the live socket table, slow on a busy host) needs longer, and
    // closes its client before the collector stops.
    std::chrono::seconds KeepAlive{1};
  };
  // Requests to this path are never answered (until the collector stops).
  static constexpr const char* HangPath = "/hang";

  // Listens on 127.0.0.1 on an ephemeral port and starts serving.
  TestCollector();
  explicit TestCollector(Options options);
  ~TestCollector();                               // stops and joins
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

  int port() const;
  // http(s)://127.0.0.1:PORT/path
  std::string url(const std::string& path = "/api/report") const;
  std::vector<ReceivedRequest> requests() const;
  // Connections accepted so far (counted in every mode).
  size_t connections() const;
  // True once at least `count` requests have been recorded.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A test certificate authority and a server certificate signed by it, made
// with the openssl command in `dir`. The server certificate names
// `serverName` (an IP address or a DNS name). Empty paths when openssl fails.
struct TestCertificates {
  std::string CAFile, CertFile, KeyFile;
};
TestCertificates makeTestCertificates(const std::filesystem::path& dir,
                                      const std::string& serverName = "127.0.0.1");

}  // namespace testutil
