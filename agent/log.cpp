#include "agent/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace agent {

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

std::string redactURL(std::string_view url) {
  // scheme://user:password@host... : the user information ends at the last
  // '@' before the path, query or fragment; its password part is what
  // follows its first ':'. Without a scheme the authority starts the text:
  // "user:password@host/..." still carries a password that must not be
  // logged.
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", authority);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  size_t at = url.rfind('@', authorityEnd);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace agent
