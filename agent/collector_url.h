// SPDX-License-Identifier: Apache-2.0
// The collector URL: parsed once, at start-up, by libcurl's own URL parser,
// and from then on the one source of every answer about it. Delivery hands
// libcurl the parsed handle, and the log shows the URL rebuilt from the same
// parse with its password masked, so that what is logged is what is posted
// to. The password (the user information's part after its first ':') is
// never shown: neither in the URL nor in libcurl's descriptions of an
// exchange.
//
// A password with one of the characters that end a URL's authority ('/',
// '?', '#') or an '@' of its own must be percent-encoded ("%2F", "%3F",
// "%23", "%40"): libcurl's parser ends the authority at the first of them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// libcurl's parsed URL handle.
struct Curl_URL;

namespace agent {

// What stands for a password wherever the URL or a description shows one.
inline constexpr std::string_view PasswordMask = "xxxxx";

class CollectorURL {
 public:
  // Parses `text` with libcurl's URL parser, any scheme accepted, none
  // guessed. Never fails: a URL that does not parse keeps its text, says why
  // (`problem`) and is masked by the cautious rule of parseUserInfo.
  explicit CollectorURL(std::string text);
  ~CollectorURL();
  CollectorURL(CollectorURL&&) noexcept;
  CollectorURL& operator=(CollectorURL&&) noexcept;
  CollectorURL(const CollectorURL&) = delete;
  CollectorURL& operator=(const CollectorURL&) = delete;

  // The URL as given.
  const std::string& text() const { return text_; }

  // True when libcurl's parser took the URL.
  bool parsed() const { return handle_ != nullptr; }

  // What is wrong with a URL that did not parse, as a clause ("the port is
  // not a number from 0 to 65535"), with a hint on percent-encoding when the
  // URL holds an '@'; "" when it parsed.
  const std::string& problem() const { return problem_; }

  // The scheme in lower case as parsed; for a URL that did not parse, the
  // text before "://" as written ("" when there is none).
  const std::string& scheme() const { return scheme_; }

  // The scheme is https (the whole exchange, redirects included, stays on
  // TLS) or http.
  bool https() const { return scheme_ == "https"; }
  bool web() const { return scheme_ == "http" || https(); }

  // The parsed handle for CURLOPT_CURLU; nullptr when the URL did not parse.
  // libcurl only reads it.
  Curl_URL* handle() const { return handle_; }

  // The URL as a log line shows it: rebuilt from the parse with the
  // password replaced by PasswordMask ("https://user:xxxxx@host/api/report");
  // for a URL that did not parse, its text with the password that
  // parseUserInfo finds replaced so.
  const std::string& display() const { return display_; }

  // "scheme://host" or "scheme://host:port" as parsed, nothing of the user
  // information, path or query; "" when the URL did not parse.
  std::string origin() const;

  // `text` (what the HTTP library said of an exchange with this URL) with
  // the password replaced by PasswordMask wherever the URL's whole user
  // information appears in it, written literally or with any of its bytes
  // percent-encoded (either case). Other text, even text equal to the
  // password, is left as it is.
  std::string redact(std::string_view text) const;

 private:
  std::string text_;
  Curl_URL* handle_ = nullptr;
  std::string problem_;
  std::string scheme_;
  std::string display_;
  // The user information as bytes ("user:password", escapes decoded) when
  // the URL has a password that is not empty; where the password begins.
  std::string userInfo_;
  size_t passwordAt_ = 0;
};

// Where a URL's user information with a password lies in its text: the user
// is [Begin, Colon), the password (Colon, End), and url[End] is an '@'.
struct UserInfo {
  size_t Begin = 0;
  size_t Colon = 0;
  size_t End = 0;

  bool operator==(const UserInfo&) const = default;
};

// The cautious reading of a URL's user information, for text that no parser
// has vouched for (a URL that libcurl refused, the command line before it is
// parsed): when any '@' follows the scheme's "://" (the start of the text
// when there is none), the user information runs from there to the last
// '@', and its password from the first ':' to that '@'. An '@' that is in
// fact in the path or query masks more than the password, never less.
// Nothing when there is no '@' after "://", or no ':' before the last '@'.
std::optional<UserInfo> parseUserInfo(std::string_view url);

}  // namespace agent
