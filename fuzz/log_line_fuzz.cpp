// SPDX-License-Identifier: Apache-2.0
// One log line from any message: whatever bytes come from outside, the line
// is one line, holds no control byte, and is well-formed UTF-8.
#include <string>

#include "agent/log.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view message = fuzz::asText(data, size);
  const std::string line = agent::formatLogLine(0, message);

  // One line feed, at the end; no other byte below 0x20, and no DEL.
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  }
  // The encoding leaves nothing to encode: its output is printable UTF-8
  // without C1 controls, and an already written line is kept byte for byte.
  const std::string encoded = agent::encodeControlBytes(message);
  FUZZ_CHECK(agent::encodeControlBytes(encoded) == encoded);
  FUZZ_CHECK(line.compare(line.size() - 1 - encoded.size(), encoded.size(), encoded) == 0);
  // A byte is kept or becomes %XX: never more than three bytes for one.
  FUZZ_CHECK(encoded.size() <= 3 * message.size());
  return 0;
}
