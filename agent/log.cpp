// SPDX-License-Identifier: Apache-2.0
#include "agent/log.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace agent {

namespace {

constexpr std::string_view Mask = "xxxxx";

// The bytes that `text` stands for once its %XX escapes are decoded; a '%'
// not followed by two hex digits stands for itself.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    if (text[i] == '%' && i + 2 < text.size()) {
      hi = base::hexDigitValue(text[i + 1]);
      lo = base::hexDigitValue(text[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The length of `text`'s prefix that spells `bytes`, each byte literally or
// as %XX (either case); `marks` receives, for each byte, where its spelling
// begins. 0 when `text` does not begin with such a spelling.
size_t spelledLength(std::string_view text, std::string_view bytes, std::vector<size_t>& marks) {
  size_t at = 0;
  for (size_t k = 0; k < bytes.size(); ++k) {
    marks[k] = at;
    if (at < text.size() && text[at] == bytes[k]) {
      ++at;
      continue;
    }
    if (at + 2 < text.size() && text[at] == '%') {
      int hi = base::hexDigitValue(text[at + 1]);
      int lo = base::hexDigitValue(text[at + 2]);
      if (hi >= 0 && lo >= 0 && static_cast<char>(hi << 4 | lo) == bytes[k]) {
        at += 3;
        continue;
      }
    }
    return 0;
  }
  return at;
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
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

std::string startupMessage(const std::string& hostName, std::string_view url) {
  return "Starting Quill Agent on " + hostName + ", Target: " + displayURL(url);
}

std::optional<UserInfo> parseUserInfo(std::string_view url) {
  // A password may hold any of "/?#", so the authority's usual end tells
  // nothing: the last '@' is taken as the end of the user information.
  size_t scheme = url.find("://");
  size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  size_t colon = url.find(':', begin);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return UserInfo{begin, colon, at};
}

std::string redactURL(std::string_view url) {
  std::optional<UserInfo> info = parseUserInfo(url);
  if (!info) return std::string(url);
  std::string out(url.substr(0, info->Colon + 1));
  out += Mask;
  out += url.substr(info->End);
  return out;
}

std::string displayURL(std::string_view url) { return encodeControlBytes(redactURL(url)); }

std::string encodeControlBytes(std::string_view text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += '%';
      out += Hex[c >> 4];
      out += Hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string redactUserInfo(std::string_view text, std::string_view url) {
  std::optional<UserInfo> info = parseUserInfo(url);
  if (!info || info->End == info->Colon + 1) return std::string(text);  // no password to hide
  // The user information as bytes, and where its separating ':' falls among
  // them (a user may hold an encoded ':' of its own).
  const std::string bytes = percentDecoded(url.substr(info->Begin, info->End - info->Begin));
  const size_t colon = percentDecoded(url.substr(info->Begin, info->Colon - info->Begin)).size();
  std::vector<size_t> marks(bytes.size());
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t length = spelledLength(text.substr(i), bytes, marks);
    if (length == 0) {
      out += text[i++];
      continue;
    }
    // Keep the user and the ':' as written; mask what follows.
    size_t passwordAt = colon + 1 < bytes.size() ? marks[colon + 1] : length;
    out += text.substr(i, passwordAt);
    out += Mask;
    i += length;
  }
  return out;
}

}  // namespace agent
