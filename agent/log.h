// SPDX-License-Identifier: Apache-2.0
// The agent's log: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time, no levels, no prefix; the
// start-up line; and how a collector URL is shown in a line without giving
// away its password.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// Writes one log line with one write(2) so lines from threads never interleave.
void logLine(std::string_view message);

// The line logLine writes for `message` at `when`, local time (TZ honoured).
std::string formatLogLine(std::time_t when, std::string_view message);

// "Starting Quill Agent on <host>, Target: <url as displayURL shows it>".
std::string startupMessage(const std::string& hostName, std::string_view url);

// Where a URL's user information with a password lies: the user is
// [Begin, Colon), the password (Colon, End), and url[End] is the '@' before
// the host.
struct UserInfo {
  size_t Begin = 0;
  size_t Colon = 0;
  size_t End = 0;

  bool operator==(const UserInfo&) const = default;
};

// The user information of `url` when it holds a password, read
// conservatively so that no password is ever taken for a host: when any '@'
// follows the scheme's "://" (the start of the text when there is none), the
// user information runs from there to the last '@', and its password from
// the first ':' to that '@'. A password may so hold '/', '?', '#', ':' and
// '@'; an '@' that is in fact in the path or query masks more than the
// password, never less. Nothing when there is no '@' after "://", or no ':'
// before the last '@'.
std::optional<UserInfo> parseUserInfo(std::string_view url);

// `url` with the password of its user information replaced by "xxxxx"
// ("https://user:xxxxx@host/..."); delivery keeps using the real URL.
std::string redactURL(std::string_view url);

// `url` as a log line shows it: redacted, and every control byte
// percent-encoded, so that a URL holding a line feed cannot split the line.
std::string displayURL(std::string_view url);

// `text` with every control byte (below 0x20, and 0x7f) written as %XX, so
// that text from outside cannot split or rewrite a log line.
std::string encodeControlBytes(std::string_view text);

// `text` (a description that the HTTP library gave of an exchange with
// `url`) with the password replaced by "xxxxx" wherever the URL's whole user
// information appears in it, written literally or with any of its bytes
// percent-encoded (either case). Other text, even text equal to the
// password, is left as it is.
std::string redactUserInfo(std::string_view text, std::string_view url);

}  // namespace agent
