#include "agent/delivery.h"

#include "agent/log.h"

namespace agent {

// Placeholder until delivery lands.
struct HttpClient::Impl {};
HttpClient::HttpClient(DeliveryOptions) : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
std::string HttpClient::send(const std::string&, std::string_view) { return "not implemented"; }

void deliverReport(HttpClient& client, const std::string& url, std::string_view body) {
  std::string error = client.send(url, body);
  if (!error.empty()) logLine("Error sending report: " + error);
}

}  // namespace agent
