// Delivery of each encoded report to the collector: one HTTP(S) POST per
// cycle through one client kept for the whole run, which keeps its
// connection to the collector open between cycles when the answer allows.
// Fire and forget: any answer counts as delivered, nothing is retried.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "readings/result.h"

namespace agent {

constexpr std::chrono::nanoseconds DeliveryTimeLimit{10'000'000'000};

struct DeliveryOptions {
  std::chrono::milliseconds TimeLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(DeliveryTimeLimit);
  // Test seam: a PEM file of trusted roots used instead of the system's. The
  // agent binary never sets it.
  std::string CAFile;
};

class HttpClient {
 public:
  explicit HttpClient(DeliveryOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Posts `body` as application/json to `url`. Succeeds when any response
  // arrived (whatever its status); else the error's Message describes what
  // failed ("Post \"<url>\": ..."), with the URL's password masked. Called
  // from one thread at a time.
  readings::Status send(const std::string& url, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends and logs "Error sending report: %v" on failure.
void deliverReport(HttpClient& client, const std::string& url, std::string_view body);

}  // namespace agent
