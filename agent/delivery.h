// SPDX-License-Identifier: Apache-2.0
// Delivery of each encoded report to the collector: one HTTP(S) POST per
// cycle through one client kept for the whole run, which keeps its
// connection to the collector open between cycles when the answer allows.
// Fire and forget: nothing is retried. A final answer below 400 that the
// report reached counts as delivered; an answer of 400 or above, or one that
// a redirect turned into a GET without the report, is a failed delivery. The
// status code is the one libcurl read from the answer; the reason phrase only
// serves the description.
//
// The exchange never leaves TLS once it has started on it: a collector URL
// with the https scheme allows https alone, for the first request and for
// every redirect; an http one allows http and https. A redirect elsewhere is
// refused and is a failed delivery.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/collector_url.h"
#include "base/result.h"

namespace agent {

constexpr std::chrono::nanoseconds DeliveryTimeLimit{10'000'000'000};

struct DeliveryOptions {
  std::chrono::milliseconds TimeLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(DeliveryTimeLimit);
  // A PEM file of trusted roots used instead of libcurl's configured ones:
  // the tests' private roots, or the host's bundle for the portable binary
  // (trusted_roots.h). Empty: libcurl's own.
  std::string CAFile;
  // Test seam: the libcurl version (as curl_version_info's version_num) the
  // client chooses its option forms for; 0, as in the agent binary, for the
  // libcurl it runs with.
  unsigned LibcurlVersion = 0;
};

class HttpClient {
 public:
  explicit HttpClient(DeliveryOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // What keeps the client from delivering safely, "" when nothing does: the
  // libcurl it runs with refused one of the options that the rules above
  // rest on (the allowed protocols, the TLS floor and checks, the time
  // limit...). The agent does not start then.
  const std::string& problem() const;

  // Posts `body` as application/json to `url` over HTTP/1.1, TLS 1.2 or
  // later for https. Succeeds when a final answer below 400 arrived for a
  // request that carried the report; else the error's Message describes what
  // failed ("Post \"<url>\": ...", for instance "... 404 Not Found"), with
  // the URL shown as url.display() does and the password masked in libcurl's
  // text too. Called from one thread at a time.
  base::Status send(const CollectorURL& url, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends and logs "Error sending report: %v" on failure.
void deliverReport(HttpClient& client, const CollectorURL& url, std::string_view body);

// Parsing steps, exposed for tests.

// The reason phrase of the first line of an HTTP response head, as sent,
// without the line end: what follows "HTTP/<version>", the blanks, the
// status code and the blanks after it ("Not Found" of "HTTP/1.1 404 Not
// Found\r\n"). "" when the line has none or is no status line.
std::string reasonPhrase(std::string_view line);

// How a description shows a final answer's status: "404 Not Found", or
// "404" without a reason. A long reason is cut; the log encodes what it
// holds.
std::string describeStatus(long code, std::string_view reason);

}  // namespace agent
