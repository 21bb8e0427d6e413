// SPDX-License-Identifier: Apache-2.0
// The client speaks HTTP/1.1 only. Over TLS the protocol is chosen in the
// handshake (ALPN): libcurl built with HTTP/2 offers "h2" there unless told
// otherwise, and a collector that accepts it would then be spoken to in
// HTTP/2. A loopback TLS server made with OpenSSL records the protocols each
// client hello offers, picks "http/1.1", and answers one HTTP/1.1 request.
#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/delivery.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"
#include "tests/tls_server.h"

namespace {

using namespace std::chrono_literals;
using Protocols = std::vector<std::string>;

// Records every handshake's offer: the protocol names of the client hello's
// ALPN extension in order, or nothing when it had none.
class AlpnRecorder {
 public:
  explicit AlpnRecorder(const testutil::TestCertificates& certs)
      : server_(certs, {[this](SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, &AlpnRecorder::select, this); },
                        [this](SSL* ssl, bool handshook) { session(ssl, handshook); }}) {}

  // 0 when the server could not be set up.
  int port() const { return server_.port(); }

  std::vector<std::optional<Protocols>> offers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offers_;
  }

 private:
  // Called during the handshake when the client hello carries ALPN.
  static int select(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                    unsigned int inLength, void* self) {
    auto* recorder = static_cast<AlpnRecorder*>(self);
    Protocols offered;
    bool http11 = false;
    // The wire form: each name preceded by its length in one byte.
    for (unsigned int i = 0; i < inLength;) {
      const unsigned int n = in[i];
      if (n == 0 || i + 1 + n > inLength) return SSL_TLSEXT_ERR_ALERT_FATAL;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      if (offered.back() == "http/1.1") {
        *out = in + i + 1;
        *outLength = static_cast<unsigned char>(n);
        http11 = true;
      }
      i += 1 + n;
    }
    recorder->current_ = std::move(offered);
    return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
  }

  void session(SSL* ssl, bool handshook) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      offers_.push_back(current_);
    }
    current_.reset();  // for the next handshake
    if (handshook && testutil::readTlsRequest(ssl)) testutil::answerTlsOk(ssl);
  }

  std::optional<Protocols> current_;  // the handshake under way; server thread only
  mutable std::mutex mutex_;
  std::vector<std::optional<Protocols>> offers_;
  testutil::LoopbackTlsServer server_;  // last: stops before the rest goes
};

std::string describe(const std::vector<std::optional<Protocols>>& offers) {
  std::string text;
  for (const auto& offer : offers) {
    text += "\n  ";
    if (!offer) {
      text += "no ALPN";
      continue;
    }
    for (const std::string& name : *offer) text += "\"" + name + "\" ";
  }
  return text;
}

TEST(DeliveryAlpn, TheClientHelloOffersExactlyHttp11) {
  testutil::TempTree tree;
  const testutil::TestCertificates certs = testutil::makeTestCertificates(tree.root());
  ASSERT_FALSE(certs.CAFile.empty()) << "openssl could not make the test certificates";
  AlpnRecorder server(certs);
  ASSERT_NE(0, server.port()) << "the TLS server could not be set up";

  agent::DeliveryOptions options;
  options.CAFile = certs.CAFile;
  options.TimeLimit = 5000ms;
  agent::HttpClient client(options);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/report";
  const base::Status sent = client.send(agent::CollectorURL(url), "{\"hostname\":\"alpn\"}");
  EXPECT_TRUE(sent.ok()) << sent.error().Message;

  const std::vector<std::optional<Protocols>> offers = server.offers();
  ASSERT_EQ(1u, offers.size()) << describe(offers);
  EXPECT_EQ(std::optional<Protocols>(Protocols{"http/1.1"}), offers[0]) << describe(offers);
}

}  // namespace
