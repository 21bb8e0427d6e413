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
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/delivery.h"
#include "agent/log.h"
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
    const base::Status sent = client.send(agent::CollectorURL(server.url()), "{}");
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
  const size_t first = 1 + testutil::privilegeNotes().size();
  ASSERT_TRUE(agent.waitForMessages(first + 1, 15s)) << agent.stderrText();
  EXPECT_EQ(0u, agent.messages()[first].find("Error sending report: ")) << agent.messages()[first];
  agent.signal(SIGTERM);
  EXPECT_NE(-1, agent.waitForExit(20s));
  EXPECT_FALSE(std::filesystem::exists(keyLog));
}

testutil::TestCollector::Options tlsCollector(const testutil::TestCertificates& certs) {
  testutil::TestCollector::Options o;
  o.Tls = true;
  o.CertFile = certs.CertFile;
  o.KeyFile = certs.KeyFile;
  return o;
}

// The option forms a client may choose: the protocol names of libcurl 7.85
// and later, and the bitmasks of older libcurl (Debian 11 ships 7.74), which
// the libcurl here still takes.
struct OptionForm {
  const char* Name;
  unsigned Version;
};
constexpr OptionForm OptionForms[] = {{"protocol names", 0}, {"protocol bitmasks of libcurl 7.74", 0x074a00}};

// From an https collector only https is followed: a redirect to http would
// post the report, and the password, in clear. The refusal is a failed
// delivery that names the target's scheme and host, never its credentials.
TEST(DeliveryTls, NoRedirectLeavesTls) {
  testutil::TempTree tree;
  const testutil::TestCertificates certs = testutil::makeTestCertificates(tree.root());
  ASSERT_FALSE(certs.CAFile.empty()) << "openssl could not make the test certificates";
  for (const OptionForm& form : OptionForms) {
    SCOPED_TRACE(form.Name);
    agent::DeliveryOptions options;
    options.CAFile = certs.CAFile;
    options.TimeLimit = 5000ms;
    options.LibcurlVersion = form.Version;
    testutil::TestCollector plain;
    testutil::TestCollector secure(tlsCollector(certs));
    struct Case {
      const char* Name;
      std::string Target;  // where the https collector redirects with 307
      std::string Want;    // the description after the URL, "" when delivered
      size_t PlainRequests, SecureRequests;
    };
    const std::string plainOrigin = "http://127.0.0.1:" + std::to_string(plain.port());
    const Case cases[] = {
        {"to http", plainOrigin + "/api/report",
         "refused a redirect to \"" + plainOrigin + "\": only https is followed from https", 0, 0},
        {"to http with credentials", "http://quill:s3cret-pw@127.0.0.1:" + std::to_string(plain.port()) + "/x",
         "refused a redirect to \"" + plainOrigin + "\": only https is followed from https", 0, 0},
        {"to ftp", "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/r",
         "refused a redirect to \"ftp://127.0.0.1:" + std::to_string(plain.port()) +
             "\": only https is followed from https",
         0, 0},
        {"to another https collector", secure.url("/elsewhere"), "", 0, 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      testutil::TestCollector::Options o = tlsCollector(certs);
      o.RedirectStatus = 307;
      o.RedirectCount = 1;
      o.RedirectTarget = c.Target;
      testutil::TestCollector start(o);
      // After the collectors: its connections close before they stop.
      agent::HttpClient client(options);
      ASSERT_EQ("", client.problem());
      const size_t plainBefore = plain.requests().size(), secureBefore = secure.requests().size();
      testutil::StderrCapture err;
      agent::deliverReport(client, agent::CollectorURL(start.url()), "{\"a\":1}");
      const std::string logged = err.text();
      if (c.Want.empty()) {
        EXPECT_EQ("", logged);
      } else {
        const std::regex stamp("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Error sending report: ");
        EXPECT_TRUE(std::regex_search(logged, stamp)) << logged;
        EXPECT_EQ("Error sending report: Post \"" + start.url() + "\": " + c.Want + "\n", logged.substr(20));
        EXPECT_EQ(std::string::npos, logged.find("s3cret")) << logged;
      }
      EXPECT_EQ(1u, start.requests().size());
      EXPECT_EQ(c.PlainRequests, plain.requests().size() - plainBefore);
      EXPECT_EQ(c.SecureRequests, secure.requests().size() - secureBefore);
    }
  }
}

// From http, redirects to https are followed and foreign schemes refused:
// libcurl before 7.85 ignores the protocol names, and without the bitmasks
// followed a 307 to ftp.
TEST(DeliveryTls, FromHttpOnlyHttpAndHttpsAreFollowed) {
  testutil::TempTree tree;
  const testutil::TestCertificates certs = testutil::makeTestCertificates(tree.root());
  ASSERT_FALSE(certs.CAFile.empty()) << "openssl could not make the test certificates";
  testutil::TestCollector secure(tlsCollector(certs));
  testutil::TestCollector ftpLike;  // would see a request if ftp were followed to it
  for (const OptionForm& form : OptionForms) {
    SCOPED_TRACE(form.Name);
    agent::DeliveryOptions options;
    options.CAFile = certs.CAFile;
    options.LibcurlVersion = form.Version;
    for (bool toFtp : {false, true}) {
      SCOPED_TRACE(toFtp ? "to ftp" : "to https");
      testutil::TestCollector::Options o;
      o.RedirectStatus = 307;
      o.RedirectCount = 1;
      o.RedirectTarget = toFtp ? "ftp://127.0.0.1:" + std::to_string(ftpLike.port()) + "/r" : secure.url();
      testutil::TestCollector start(o);
      agent::HttpClient client(options);  // closes its connections before the collector stops
      const size_t before = secure.requests().size();
      const agent::CollectorURL url(start.url());  // one parse for both reports, as in the agent
      const base::Status sent = client.send(url, "{}");
      if (toFtp) {
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ("Post \"" + start.url() + "\": refused a redirect to \"ftp://127.0.0.1:" +
                      std::to_string(ftpLike.port()) + "\": only http and https are followed",
                  sent.error().Message);
        EXPECT_EQ(0u, ftpLike.connections());
      } else {
        EXPECT_TRUE(sent.ok()) << sent.error().Message;
        EXPECT_EQ(before + 1, secure.requests().size());
        // The next report starts at the collector URL again, not where the
        // redirect led.
        EXPECT_TRUE(client.send(url, "{}").ok());
        EXPECT_EQ(2u, start.requests().size());
      }
    }
  }
}

// A libcurl that can restrict neither form keeps the agent from starting.
TEST(DeliveryTls, ALibcurlWithoutProtocolLimitsIsRefused) {
  agent::DeliveryOptions options;
  options.LibcurlVersion = 0x071300;
  agent::HttpClient client(options);
  EXPECT_EQ("libcurl 7.19.0 cannot limit the protocols that redirects follow", client.problem());
  EXPECT_EQ("", agent::HttpClient().problem());
}

// A certificate that a trusted authority signed, with a subject name made to
// forge a log line and clear the screen, and no alternative name: libcurl's
// description quotes the name as it stands, and the log line stays one line.
TEST(DeliveryTls, AHostileCertificateNameCannotForgeALogLine) {
  testutil::TempTree tree;
  const std::filesystem::path dir = tree.root();
  auto path = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  {
    std::ofstream ext(dir / "server.ext");
    ext << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  // openssl takes "\/" for a slash inside a name; the line feed and the ESC
  // go in as they are.
  const std::string subject = "/CN=evil\n2026\\/01\\/01 00:00:00 Shutting down agent...\x1b[2J";
  const std::string commands[] = {
      "openssl req -x509 " + key + "-keyout " + path("ca.key") + " -out " + path("ca.pem") +
          " -days 2 -subj '/CN=Quill Test CA'",
      "openssl req " + key + "-keyout " + path("server.key") + " -out " + path("server.csr") + " -subj '" + subject +
          "'",
      "openssl x509 -req -in " + path("server.csr") + " -CA " + path("ca.pem") + " -CAkey " + path("ca.key") +
          " -set_serial 2 -days 2 -extfile " + path("server.ext") + " -out " + path("server.pem"),
  };
  for (const std::string& command : commands) {
    ASSERT_EQ(0, std::system((command + " >/dev/null 2>&1").c_str())) << command;
  }
  testutil::TestCollector::Options o;
  o.Tls = true;
  o.CertFile = (dir / "server.pem").string();
  o.KeyFile = (dir / "server.key").string();
  testutil::TestCollector collector(o);
  agent::DeliveryOptions options;
  options.CAFile = (dir / "ca.pem").string();
  agent::HttpClient client(options);
  const agent::CollectorURL url(collector.url());

  const base::Status sent = client.send(url, "{}");
  ASSERT_FALSE(sent.ok());
  const std::string forged = "evil\n2026/01/01 00:00:00 Shutting down agent...\x1b[2J";
  ASSERT_NE(std::string::npos, sent.error().Message.find(forged)) << sent.error().Message;

  testutil::StderrCapture err;
  agent::deliverReport(client, url, "{}");
  const std::string logged = err.text();
  EXPECT_EQ(logged.size() - 1, logged.find('\n')) << logged;
  EXPECT_EQ(std::string::npos, logged.find('\x1b')) << logged;
  EXPECT_NE(std::string::npos, logged.find("evil%0A2026/01/01 00:00:00 Shutting down agent...%1B[2J")) << logged;
  EXPECT_TRUE(collector.requests().empty());
}

}  // namespace
