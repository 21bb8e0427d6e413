// SPDX-License-Identifier: Apache-2.0
// The password of a collector URL never shows. The input is a password, a
// line feed, then a text that the HTTP library might say of the exchange.
#include <string>

#include "agent/collector_url.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const size_t feed = input.find('\n');
  if (feed == std::string_view::npos) return 0;
  const std::string password(input.substr(0, feed));
  const std::string_view said = input.substr(feed + 1);
  // Without the characters that end a URL's authority (which a password
  // must percent-encode), the password is the URL's, parsed or not. '%'
  // and 'x' are left out so that the password is its own bytes and cannot
  // be spelled by the mask.
  if (password.empty() || password.find_first_of("/?#@%x") != std::string::npos) return 0;
  const std::string url = "https://quill:" + password + "@collector.example/api";
  const agent::CollectorURL parsed(url);

  FUZZ_CHECK(parsed.display() == "https://quill:xxxxx@collector.example/api");
  FUZZ_CHECK(parsed.origin().empty() || parsed.origin() == "https://collector.example");
  const std::string redacted = parsed.redact(std::string(said));
  FUZZ_CHECK(redacted.find("quill:" + password) == std::string::npos);
  FUZZ_CHECK(parsed.redact(url) == parsed.display());
  return 0;
}
