// The client speaks HTTP/1.1 only. Over TLS the protocol is chosen in the
// handshake (ALPN): libcurl built with HTTP/2 offers "h2" there unless told
// otherwise, and a collector that accepts it would then be spoken to in
// HTTP/2. A loopback TLS server made with OpenSSL records the protocols each
// client hello offers, picks "http/1.1", and answers one HTTP/1.1 request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/delivery.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using Protocols = std::vector<std::string>;

// Serves TLS on an ephemeral loopback port, one connection at a time, until
// destroyed. Every handshake's offer is recorded: the protocol names of the
// client hello's ALPN extension in order, or nothing when it had none.
class AlpnRecorder {
 public:
  explicit AlpnRecorder(const testutil::TestCertificates& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certs.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    SSL_CTX_set_alpn_select_cb(ctx_, &AlpnRecorder::select, this);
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

  ~AlpnRecorder() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  AlpnRecorder(const AlpnRecorder&) = delete;
  AlpnRecorder& operator=(const AlpnRecorder&) = delete;

  // 0 when the server could not be set up.
  int port() const { return port_; }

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

  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      current_.reset();
      const bool shook = SSL_accept(ssl) == 1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        offers_.push_back(current_);
      }
      if (shook && readRequest(ssl)) {
        static const std::string_view answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
      ERR_clear_error();
    }
  }

  // Reads one request: its head, then as many body bytes as it announces.
  static bool readRequest(SSL* ssl) {
    std::string text;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (headEnd == std::string::npos && (headEnd = text.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        std::string head = text.substr(0, headEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t field = head.find("\r\ncontent-length:");
        if (field != std::string::npos) want = std::strtoul(head.c_str() + field + 17, nullptr, 10);
      }
      if (headEnd != std::string::npos && text.size() >= headEnd + want) return true;
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      text.append(buffer, static_cast<size_t>(n));
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::optional<Protocols> current_;  // the handshake under way; server thread only
  mutable std::mutex mutex_;
  std::vector<std::optional<Protocols>> offers_;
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
  const readings::Status sent = client.send(url, "{\"hostname\":\"alpn\"}");
  EXPECT_TRUE(sent.ok()) << sent.error().Message;

  const std::vector<std::optional<Protocols>> offers = server.offers();
  ASSERT_EQ(1u, offers.size()) << describe(offers);
  EXPECT_EQ(std::optional<Protocols>(Protocols{"http/1.1"}), offers[0]) << describe(offers);
}

}  // namespace
