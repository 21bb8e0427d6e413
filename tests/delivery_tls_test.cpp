// SPDX-License-Identifier: Apache-2.0
// The client's TLS floor and its environment. A loopback TLS server made
// with OpenSSL speaks only the protocol version it is given. With an RSA
// certificate and RSA key exchange, TLS 1.0 and 1.1 need no SHA-1 signature,
// so OpenSSL's default security level lets them through: a bare libcurl
// handle shows that they do, and the client must refuse them itself.
#include <signal.h>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/delivery.h"
#include "tests/agent_child.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"
#include "tests/tls_server.h"

namespace {

using namespace std::chrono_literals;

// A self-signed RSA certificate for 127.0.0.1 (its own authority) made with
// the openssl command in `dir`; empty paths when openssl fails.
testutil::TestCertificates makeRsaCertificate(const std::filesystem::path& dir) {
  const std::string key = (dir / "rsa.key").string(), cert = (dir / "rsa.pem").string();
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                              "' -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return {cert, cert, key};
}

// Serves TLS of one protocol version only and answers each request
// "200 OK"; records the version of every completed handshake.
class VersionedTlsServer {
 public:
  VersionedTlsServer(const testutil::TestCertificates& certs, int version)
      : server_(certs, {[version](SSL_CTX* ctx) {
                          // RSA key exchange up to TLS 1.2: nothing is signed with SHA-1.
                          SSL_CTX_set_security_level(ctx, 0);
                          SSL_CTX_set_cipher_list(ctx, "AES128-SHA");
                          SSL_CTX_set_min_proto_version(ctx, version);
                          SSL_CTX_set_max_proto_version(ctx, version);
                        },
                        [this](SSL* ssl, bool handshook) { session(ssl, handshook); }}) {}

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

  std::vector<std::string> handshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
  }

 private:
  void session(SSL* ssl, bool handshook) {
    if (!handshook) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handshakes_.push_back(SSL_get_version(ssl));
    }
    if (testutil::readTlsRequest(ssl)) testutil::answerTlsOk(ssl);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> handshakes_;
  testutil::LoopbackTlsServer server_;  // last: stops before the rest goes
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// A POST through a bare libcurl handle with its defaults and the test roots:
// true when it got an answer.
bool bareLibcurlPost(const std::string& url, const std::string& caFile) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const bool answered = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  return answered;
}

TEST(DeliveryTls, OnlyTls12AndLaterAreAccepted) {
  testutil::TempTree tree;
  const testutil::TestCertificates certs = makeRsaCertificate(tree.root());
  ASSERT_FALSE(certs.CAFile.empty()) << "openssl could not make the test certificates";
  agent::DeliveryOptions options;
  options.CAFile = certs.CAFile;
  options.TimeLimit = 5000ms;

  struct Case {
    const char* Name;
    int Version;
    bool Delivered;
  };
  static const Case cases[] = {
      {"TLS 1.0 only", TLS1_VERSION, false},
      {"TLS 1.1 only", TLS1_1_VERSION, false},
      {"TLS 1.2 only", TLS1_2_VERSION, true},
      {"TLS 1.3 only", TLS1_3_VERSION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    VersionedTlsServer server(certs, c.Version);
    ASSERT_NE(0, server.port()) << "the TLS server could not be set up";
    agent::HttpClient client(options);
    const base::Status sent = client.send(server.url(), "{}");
    if (c.Delivered) {
      EXPECT_TRUE(sent.ok()) << sent.error().Message;
      EXPECT_EQ(1u, server.handshakes().size());
    } else {
      ASSERT_FALSE(sent.ok());
      const std::string prefix = "Post \"" + server.url() + "\": ";
      EXPECT_EQ(prefix, sent.error().Message.substr(0, prefix.size())) << sent.error().Message;
      EXPECT_EQ(std::vector<std::string>{}, server.handshakes());
      // The same server takes a client without the floor.
      EXPECT_TRUE(bareLibcurlPost(server.url(), certs.CAFile));
      EXPECT_EQ(1u, server.handshakes().size());
    }
  }
}

// libcurl writes the secrets of every TLS session to the file SSLKEYLOGFILE
// names, opening it as it starts. The agent clears the variable first.
TEST(DeliveryTls, TheAgentWritesNoKeyLogFile) {
  testutil::TempTree tree;
  const testutil::TestCertificates certs = testutil::makeTestCertificates(tree.root());
  ASSERT_FALSE(certs.CAFile.empty()) << "openssl could not make the test certificates";
  const std::filesystem::path keyLog = tree.root() / "keys.log";
  testutil::ScopedEnv env("SSLKEYLOGFILE", keyLog.string());

  // An https collector that the agent does not trust: the handshake runs as
  // far as the certificate check, and secrets are made before it.
  testutil::TestCollector::Options o;
  o.Tls = true;
  o.CertFile = certs.CertFile;
  o.KeyFile = certs.KeyFile;
  testutil::TestCollector collector(o);
  testutil::AgentChild agent({{collector.url()}});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitReady(10s));
  // The start-up line, then the first cycle's error.
  ASSERT_TRUE(agent.waitForMessages(2, 15s)) << agent.stderrText();
  EXPECT_EQ(0u, agent.messages()[1].find("Error sending report: ")) << agent.messages()[1];
  agent.signal(SIGTERM);
  EXPECT_NE(-1, agent.waitForExit(20s));
  EXPECT_FALSE(std::filesystem::exists(keyLog));
}

}  // namespace
