// SPDX-License-Identifier: Apache-2.0
#include "agent/collector_url.h"

#include <curl/curl.h>

#include <utility>
#include <vector>

#include "base/text.h"

namespace agent {

namespace {

// One part of a parsed URL, "" when the URL lacks it.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool hasPart(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  const bool present = curl_url_get(url, which, &value, 0) == CURLUE_OK;
  curl_free(value);
  return present;
}

// Why libcurl's parser refused a URL, in words that point at the part to
// mend. The parser's own texts (curl_url_strerror) are newer than the
// oldest libcurl the agent runs on.
std::string refusal(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER:
      return "the port is not a number from 0 to 65535";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_NO_HOST:
      return "it names no valid host";
    case CURLUE_BAD_IPV6:
      return "the IPv6 address is not valid";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
      return "the user information is not valid";
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
    case CURLUE_BAD_SLASHES:
      return "the scheme is not valid or not followed by \"://\"";
    case CURLUE_BAD_PATH:
      return "the path is not valid";
    case CURLUE_BAD_QUERY:
      return "the query is not valid";
    case CURLUE_BAD_FRAGMENT:
      return "the fragment is not valid";
    case CURLUE_MALFORMED_INPUT:
      return "it is not a well-formed URL";
    case CURLUE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "the URL parser refused it (code " + std::to_string(static_cast<int>(code)) + ")";
  }
}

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

// `text` with the password of its cautiously read user information masked.
std::string cautiouslyMasked(std::string_view text) {
  std::optional<UserInfo> info = parseUserInfo(text);
  if (!info) return std::string(text);
  std::string out(text.substr(0, info->Colon + 1));
  out += PasswordMask;
  out += text.substr(info->End);
  return out;
}

}  // namespace

CollectorURL::CollectorURL(std::string text) : text_(std::move(text)) {
  // libcurl takes a C string: a URL with a NUL byte (the credential file
  // may hold one) would be parsed only up to it.
  const bool cut = text_.find('\0') != std::string::npos;
  CURLU* url = cut ? nullptr : curl_url();
  // Any scheme parses, so that a foreign one is refused by name; none is
  // guessed for a URL without one.
  const CURLUcode code = url == nullptr ? CURLUE_OUT_OF_MEMORY
                                        : curl_url_set(url, CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK) {
    handle_ = url;
    scheme_ = part(url, CURLUPART_SCHEME);
    // Decoded, as libcurl sends it; as written when an escape in it is not
    // one ("%zz"), which libcurl then sends as it stands.
    std::string password = part(url, CURLUPART_PASSWORD, CURLU_URLDECODE);
    if (password.empty()) password = part(url, CURLUPART_PASSWORD);
    if (hasPart(url, CURLUPART_PASSWORD)) {
      CURLU* masked = curl_url_dup(url);
      const std::string mask(PasswordMask);
      if (masked != nullptr && curl_url_set(masked, CURLUPART_PASSWORD, mask.c_str(), 0) == CURLUE_OK) {
        display_ = part(masked, CURLUPART_URL);
      }
      curl_url_cleanup(masked);
      if (display_.empty()) display_ = cautiouslyMasked(text_);  // never the password
    } else {
      display_ = part(url, CURLUPART_URL);
      if (display_.empty()) display_ = text_;  // libcurl out of memory; no password in it
    }
    if (!password.empty()) {
      std::string user = part(url, CURLUPART_USER, CURLU_URLDECODE);
      if (user.empty()) user = part(url, CURLUPART_USER);
      userInfo_ = user + ":" + password;
      passwordAt_ = user.size() + 1;
    }
    return;
  }
  curl_url_cleanup(url);

  const size_t schemeEnd = text_.find("://");
  if (schemeEnd != std::string::npos) {
    // In lower case, as the parser gives a scheme.
    for (char c : std::string_view(text_).substr(0, schemeEnd)) {
      scheme_ += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  if (text_.empty()) {
    problem_ = "it is empty";
  } else if (cut) {
    problem_ = "it holds a NUL byte";
  } else if (schemeEnd == std::string::npos) {
    problem_ = "it names no scheme";
  } else {
    problem_ = refusal(code);
  }
  if (text_.find('@') != std::string::npos) {
    problem_ +=
        " (a password with reserved characters must be percent-encoded: %40 for @, %2F for /, %3F for ?, %23 for #)";
  }
  display_ = cautiouslyMasked(text_);
  if (std::optional<UserInfo> info = parseUserInfo(text_); info && info->End > info->Colon + 1) {
    const std::string_view written(text_);
    userInfo_ = percentDecoded(written.substr(info->Begin, info->End - info->Begin));
    passwordAt_ = percentDecoded(written.substr(info->Begin, info->Colon - info->Begin)).size() + 1;
  }
}

CollectorURL::~CollectorURL() { curl_url_cleanup(handle_); }

CollectorURL::CollectorURL(CollectorURL&& other) noexcept
    : text_(std::move(other.text_)),
      handle_(std::exchange(other.handle_, nullptr)),
      problem_(std::move(other.problem_)),
      scheme_(std::move(other.scheme_)),
      display_(std::move(other.display_)),
      userInfo_(std::move(other.userInfo_)),
      passwordAt_(other.passwordAt_) {}

CollectorURL& CollectorURL::operator=(CollectorURL&& other) noexcept {
  if (this != &other) {
    curl_url_cleanup(handle_);
    text_ = std::move(other.text_);
    handle_ = std::exchange(other.handle_, nullptr);
    problem_ = std::move(other.problem_);
    scheme_ = std::move(other.scheme_);
    display_ = std::move(other.display_);
    userInfo_ = std::move(other.userInfo_);
    passwordAt_ = other.passwordAt_;
  }
  return *this;
}

std::string CollectorURL::origin() const {
  if (handle_ == nullptr) return {};
  std::string out = scheme_ + "://" + part(handle_, CURLUPART_HOST);
  if (std::string port = part(handle_, CURLUPART_PORT); !port.empty()) out += ":" + port;
  return out;
}

std::string CollectorURL::redact(std::string_view text) const {
  if (userInfo_.empty()) return std::string(text);  // no password to hide
  std::vector<size_t> marks(userInfo_.size());
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t length = spelledLength(text.substr(i), userInfo_, marks);
    if (length == 0) {
      out += text[i++];
      continue;
    }
    // Keep the user and the ':' as written; mask what follows.
    size_t passwordAt = passwordAt_ < userInfo_.size() ? marks[passwordAt_] : length;
    out += text.substr(i, passwordAt);
    out += PasswordMask;
    i += length;
  }
  return out;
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

}  // namespace agent
