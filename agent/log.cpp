// SPDX-License-Identifier: Apache-2.0
#include "agent/log.h"

#include <unistd.h>

#include <cerrno>

namespace agent {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` that
// encodes a character of U+00A0 or above; 0 when there is none there.
size_t printableMultiByteLength(std::string_view text) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  auto tail = [&](size_t i, unsigned low = 0x80, unsigned high = 0xbf) { return byte(i) >= low && byte(i) <= high; };
  const unsigned lead = byte(0);
  if (lead == 0xc2) return tail(1, 0xa0) ? 2 : 0;  // C2 80..9F are the C1 controls
  if (lead >= 0xc3 && lead <= 0xdf) return tail(1) ? 2 : 0;
  if (lead == 0xe0) return tail(1, 0xa0) && tail(2) ? 3 : 0;
  if (lead == 0xed) return tail(1, 0x80, 0x9f) && tail(2) ? 3 : 0;  // no UTF-16 surrogates
  if (lead >= 0xe1 && lead <= 0xef) return tail(1) && tail(2) ? 3 : 0;
  if (lead == 0xf0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (lead >= 0xf1 && lead <= 0xf3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (lead == 0xf4) return tail(1, 0x80, 0x8f) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += encodeControlBytes(message);
  line += '\n';
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to; the agent goes on regardless
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string startupMessage(const std::string& hostName, const CollectorURL& url) {
  return "Starting Quill Agent on " + hostName + ", Target: " + url.display();
}

std::string encodeControlBytes(std::string_view text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (size_t length = c >= 0x80 ? printableMultiByteLength(text.substr(i)) : 0; length > 0) {
      out += text.substr(i, length);
      i += length;
      continue;
    }
    // A control byte, or one byte of a C1 control or of a broken sequence:
    // the bytes after it are looked at afresh.
    out += '%';
    out += Hex[c >> 4];
    out += Hex[c & 0xf];
    ++i;
  }
  return out;
}

}  // namespace agent
