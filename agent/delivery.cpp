// SPDX-License-Identifier: Apache-2.0
#include "agent/delivery.h"

#include <curl/curl.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>

#include "agent/log.h"
#include "agent/version.h"
#include "base/text.h"

namespace agent {

namespace {

// Redirect responses followed in a row before giving up; the next one fails
// the exchange.
constexpr long MaxRedirects = 9;

// The answer's body is read and dropped while it stays small and arrives
// promptly, so that the connection (and its TLS session) serves the next
// cycle too; a body beyond either bound ends the exchange at once, which
// costs only a new connection next time.
constexpr size_t MaxDiscardedBody = 64 * 1024;
constexpr std::chrono::milliseconds BodyGrace{200};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The text before "://", or "" when the URL names no scheme. libcurl would
// guess "http" for a URL without one; the agent refuses to guess.
std::string_view schemeOf(std::string_view url) {
  size_t end = url.find("://");
  return end == std::string_view::npos ? std::string_view{} : url.substr(0, end);
}

// A URL inside a one-line description, as the log shows it.
std::string quoteURL(std::string_view url) {
  std::string quoted(1, '"');
  quoted += displayURL(url);
  quoted += '"';
  return quoted;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The redirects that are followed. libcurl would follow any 3xx answer
// with a Location (300, 304, 305 too, posting the report again each time);
// the others are final answers here.
bool isFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The redirects after which the request goes on as a GET without the report.
bool dropsTheBody(int code) { return code == 301 || code == 302 || code == 303; }

// The longest reason phrase a description repeats; the collector chooses it.
constexpr size_t MaxReasonLength = 128;

}  // namespace

StatusLine parseStatusLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!startsWithNoCase(line, "http/")) return {};
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) return {};
  if (rest.size() > 3 && isDigit(rest[3])) return {};
  StatusLine status;
  status.Code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  rest.remove_prefix(3);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  status.Reason = std::string(rest);
  return status;
}

std::string describeStatus(const StatusLine& status) {
  std::string out = std::to_string(status.Code);
  if (status.Reason.empty()) return out;
  return out + " " + encodeControlBytes(std::string_view(status.Reason).substr(0, MaxReasonLength));
}

struct HttpClient::Impl {
  DeliveryOptions options;
  // The one handle of the run. It is reset and set up afresh before every
  // exchange: a reset keeps the live connections and TLS sessions, and also
  // clears libcurl's count of retries on reused connections that the
  // collector closed (a keep-alive time-out racing the next report), which
  // libcurl otherwise never clears after a success, so a long-lived handle
  // would fail every sixth such race.
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // What the header callback learned about the exchange under way.
  StatusLine status;            // of the latest response
  bool atHeadStart = true;      // the next line may begin a response
  bool sawLocation = false;
  bool bodyDropped = false;     // a redirect turned the request into a GET
  bool finalHeadIn = false;  // the head of a response that is not followed further
  std::chrono::steady_clock::time_point finalHeadAt;
  size_t bodyBytes = 0;

  bool pastBodyGrace() const {
    return finalHeadIn && std::chrono::steady_clock::now() - finalHeadAt > BodyGrace;
  }

  void startExchange() {
    errorBuffer[0] = '\0';
    status = {};
    atHeadStart = true;
    sawLocation = false;
    bodyDropped = false;
    finalHeadIn = false;
    bodyBytes = 0;
  }

  void finalHeadArrived() {
    finalHeadIn = true;
    finalHeadAt = std::chrono::steady_clock::now();
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view line(data, size * count);
    if (impl->atHeadStart && startsWithNoCase(line, "http/")) {
      // A new response begins (the first, or one after a redirect or an
      // interim 1xx answer): "HTTP/1.1 200 OK". Only the first line of a
      // head is taken for a status line, not a header field that looks like
      // one.
      impl->status = parseStatusLine(line);
      impl->atHeadStart = false;
      impl->sawLocation = false;
      impl->finalHeadIn = false;
    } else if (startsWithNoCase(line, "location:")) {
      impl->sawLocation = true;
      int code = impl->status.Code;
      if (code >= 300 && code <= 399 && !isFollowedRedirect(code)) {
        // libcurl has taken this Location to follow; refusing the line ends
        // the exchange here, with this answer as the final one.
        impl->finalHeadArrived();
        return 0;
      }
    } else if (line == "\r\n" || line == "\n") {
      impl->atHeadStart = true;
      int code = impl->status.Code;
      bool interim = code < 200;
      bool followed = impl->sawLocation && isFollowedRedirect(code);
      if (followed && dropsTheBody(code)) impl->bodyDropped = true;
      if (!interim && !followed) impl->finalHeadArrived();
    }
    return size * count;
  }

  // The answer's body is not wanted, only drained: refusing a byte ends the
  // exchange at once, so a collector that sends a huge body or trickles one
  // forever cannot hold the cycle. The refusal surfaces as CURLE_WRITE_ERROR
  // after the head.
  static size_t onBody(char*, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    size_t n = size * count;
    if (impl->bodyBytes + n > MaxDiscardedBody || impl->pastBodyGrace()) return 0;
    impl->bodyBytes += n;
    return n;
  }

  // Sets every option of an exchange on the (freshly reset) handle.
  void configure();

  // Called by libcurl while the exchange runs, at least once a second: ends
  // an exchange whose body stalls after the final head.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(self)->pastBodyGrace() ? 1 : 0;
  }
};

HttpClient::HttpClient(DeliveryOptions options) : impl_(std::make_unique<Impl>()) {
  // The client is created on the main thread before any other thread runs,
  // which is what curl_global_init requires.
  static const CURLcode globalInit = [] {
    // libcurl opens the file that SSLKEYLOGFILE names as it starts and
    // writes there the secrets of every TLS session, which decrypt the
    // reports and the collector password. An agent that inherited the
    // variable from a shell or a service environment must not leave them
    // on disk.
    ::unsetenv("SSLKEYLOGFILE");
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  impl_->options = std::move(options);
  if (globalInit != CURLE_OK) return;
  // Without "Expect:" libcurl would wait for a 100 Continue before sending a
  // large body.
  impl_->headers = curl_slist_append(impl_->headers, "Content-Type: application/json");
  impl_->headers = curl_slist_append(impl_->headers, "Expect:");
  impl_->curl = curl_easy_init();
}

void HttpClient::Impl::configure() {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // other threads run; no SIGALRM, no SIGPIPE
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, UserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MaxRedirects);
  // 301/302/303 continue as GET without body, 307/308 repeat the POST; the
  // header callback keeps every other 3xx answer from being followed.
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L);
  // Straight to the collector, whatever proxy the environment names.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // TLS 1.0 and 1.1 are refused whatever the OpenSSL configuration allows.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.CAFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.TimeLimit.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

HttpClient::~HttpClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
  curl_slist_free_all(impl_->headers);
}

base::Status HttpClient::send(const std::string& url, std::string_view body) {
  // "Post "<url>": <what failed>", the password masked throughout: the URL
  // as the log shows it, and libcurl's text wherever it quotes the URL's
  // user information.
  auto failure = [&url](std::string_view what) {
    return base::Error{0, "Post " + quoteURL(url) + ": " + redactUserInfo(what, url)};
  };
  Impl& impl = *impl_;
  if (impl.curl == nullptr) return failure("HTTP client could not be created");
  std::string_view scheme = schemeOf(url);
  if (url.empty()) return failure("empty URL");
  bool web = (scheme.size() == 4 || scheme.size() == 5) && startsWithNoCase("https", scheme);
  if (!web) return failure("unsupported protocol scheme " + quoteURL(scheme));

  impl.startExchange();
  curl_easy_reset(impl.curl);
  impl.configure();
  curl_easy_setopt(impl.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(impl.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(impl.curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  CURLcode code = curl_easy_perform(impl.curl);

  // Once a final answer's head is in, whatever happens to its body (refused,
  // cut short or stalled), that answer decides.
  if (code == CURLE_OK || impl.finalHeadIn) {
    if (impl.bodyDropped) {
      // The wire stays as the redirect asked, but the report never reached
      // the collector: say where it sent the GET, so that the URL can be
      // mended.
      char* effective = nullptr;
      curl_easy_getinfo(impl.curl, CURLINFO_EFFECTIVE_URL, &effective);
      return failure("the collector redirected the report to a GET at " +
                     quoteURL(effective != nullptr ? effective : ""));
    }
    if (impl.status.Code >= 400) return failure(describeStatus(impl.status));
    return {};
  }

  std::string what;
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    what = "stopped after " + std::to_string(MaxRedirects + 1) + " redirects";
  } else if (code == CURLE_OPERATION_TIMEDOUT && std::strstr(impl.errorBuffer, "timed out") == nullptr) {
    // Most of libcurl's time-outs already read "... timed out after N
    // milliseconds ...", but one met inside the TLS handshake reads only
    // "SSL connection timeout". Say it the same way, so that one search
    // finds every report lost to the time limit.
    curl_off_t elapsed = 0;
    curl_easy_getinfo(impl.curl, CURLINFO_TOTAL_TIME_T, &elapsed);
    what = "Operation timed out after " + std::to_string(elapsed / 1000) + " milliseconds";
    if (impl.errorBuffer[0] != '\0') what += std::string(" (") + impl.errorBuffer + ")";
  } else if (impl.errorBuffer[0] != '\0') {
    what = impl.errorBuffer;
  } else {
    what = curl_easy_strerror(code);
  }
  return failure(what);
}

void deliverReport(HttpClient& client, const std::string& url, std::string_view body) {
  base::Status sent = client.send(url, body);
  if (!sent.ok()) logLine("Error sending report: " + sent.error().Message);
}

}  // namespace agent
