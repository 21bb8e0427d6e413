// SPDX-License-Identifier: Apache-2.0
// Delivery of each encoded report to the collector: one HTTP(S) POST per
// cycle through one client kept for the whole run, which keeps its
// connection to the collector open between cycles when the answer allows.
// Fire and forget: nothing is retried. A final answer below 400 that the
// report reached counts as delivered; an answer of 400 or above, or one that
// a redirect turned into a GET without the report, is a failed delivery.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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
};

class HttpClient {
 public:
  explicit HttpClient(DeliveryOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Posts `body` as application/json to `url` over HTTP/1.1, TLS 1.2 or
  // later for https. Succeeds when a final answer below 400 arrived for a
  // request that carried the report; else the error's Message describes what
  // failed ("Post \"<url>\": ...", for instance "... 404 Not Found"), with
  // the URL's password masked. Called from one thread at a time.
  base::Status send(const std::string& url, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends and logs "Error sending report: %v" on failure.
void deliverReport(HttpClient& client, const std::string& url, std::string_view body);

// Parsing steps, exposed for tests.

// The first line of an HTTP response head.
struct StatusLine {
  int Code = 0;         // 0 when the line holds no three-digit code
  std::string Reason;   // the reason phrase as sent, without the line end
  bool operator==(const StatusLine&) const = default;
};

// "HTTP/1.1 404 Not Found\r\n": "HTTP/", the version, one space, exactly
// three digits that no fourth digit follows, then the reason phrase after
// one space. A line of another shape gives Code 0.
StatusLine parseStatusLine(std::string_view line);

// How a description shows a final answer's status: "404 Not Found", or
// "404" without a reason. Control bytes of the reason are percent-encoded,
// so that it cannot split a log line, and a long reason is cut.
std::string describeStatus(const StatusLine& status);

}  // namespace agent
