// SPDX-License-Identifier: Apache-2.0
#include "agent/delivery.h"

// The bitmask forms of the protocol options are what libcurl before 7.85
// offers; newer headers mark them deprecated.
#define CURL_DISABLE_DEPRECATION 1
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

// A URL inside a one-line description, as the log shows it.
std::string quoteURL(const CollectorURL& url) { return "\"" + url.display() + "\""; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The redirects that are followed. libcurl would follow any 3xx answer
// with a Location (300, 304, 305 too, posting the report again each time);
// the others are final answers here.
bool isFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The redirects after which the request goes on as a GET without the report.
bool dropsTheBody(long code) { return code == 301 || code == 302 || code == 303; }

// The longest reason phrase a description repeats; the collector chooses it.
constexpr size_t MaxReasonLength = 128;

}  // namespace

std::string reasonPhrase(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!startsWithNoCase(line, "http/")) return {};
  auto skip = [&line](auto&& keep) {
    while (!line.empty() && keep(line.front())) line.remove_prefix(1);
  };
  skip([](char c) { return c != ' ' && c != '\t'; });  // the version
  skip([](char c) { return c == ' ' || c == '\t'; });
  skip(isDigit);
  skip([](char c) { return c == ' ' || c == '\t'; });
  return std::string(line);
}

std::string describeStatus(long code, std::string_view reason) {
  std::string out = std::to_string(code);
  if (reason.empty()) return out;
  return out + " " + std::string(reason.substr(0, MaxReasonLength));
}

// Protocol restrictions as names, from libcurl 7.85; as bitmasks before.
constexpr unsigned ProtocolNamesSince = 0x075500;
constexpr unsigned ProtocolMasksSince = 0x071304;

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
  // The copy of the collector URL's parse that the exchange under way
  // uses. libcurl promises to only read the handle it is given; a copy per
  // exchange makes sure, on any libcurl, that a redirect's target never
  // becomes where the next report goes.
  CURLU* exchangeURL = nullptr;

  // Why the client cannot deliver safely; "" when it can.
  std::string problem;

  // The version whose option forms the protocol limits take: the test
  // seam's, else ProtocolNamesSince or ProtocolMasksSince as the handle
  // takes the names or the masks, else the libcurl's own. Asked of the
  // handle rather than of curl_version_info, which asks every library
  // libcurl links (IDN, SSH, HTTP/2...) for its version and so maps pages
  // of each into the agent for good.
  unsigned formVersion = 0;
  unsigned protocolFormVersion() {
    if (options.LibcurlVersion != 0) return options.LibcurlVersion;
    if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK) return ProtocolNamesSince;
    if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK) {
      return ProtocolMasksSince;
    }
    return curl_version_info(CURLVERSION_NOW)->version_num;
  }

  // What the header callback learned about the exchange under way.
  std::string reason;           // of the latest response
  bool atHeadStart = true;      // the next line may begin a response
  int redirectsFollowed = 0;
  std::string location;         // the latest Location, as sent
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
    reason.clear();
    atHeadStart = true;
    redirectsFollowed = 0;
    location.clear();
    sawLocation = false;
    bodyDropped = false;
    finalHeadIn = false;
    bodyBytes = 0;
  }

  void finalHeadArrived() {
    finalHeadIn = true;
    finalHeadAt = std::chrono::steady_clock::now();
  }

  // The status code of the response whose head is being read, as libcurl
  // read it from the status line.
  long responseCode() const {
    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return code;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view line(data, size * count);
    if (impl->atHeadStart && startsWithNoCase(line, "http/")) {
      // A new response begins (the first, or one after a redirect or an
      // interim 1xx answer): "HTTP/1.1 200 OK". Only the first line of a
      // head is taken for a status line, not a header field that looks like
      // one.
      impl->reason = reasonPhrase(line);
      impl->atHeadStart = false;
      impl->sawLocation = false;
      impl->finalHeadIn = false;
    } else if (startsWithNoCase(line, "location:")) {
      impl->sawLocation = true;
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      impl->location = std::string(value);
      long code = impl->responseCode();
      if (code >= 300 && code <= 399 && !isFollowedRedirect(code)) {
        // libcurl has taken this Location to follow; refusing the line ends
        // the exchange here, with this answer as the final one.
        impl->finalHeadArrived();
        return 0;
      }
    } else if (line == "\r\n" || line == "\n") {
      impl->atHeadStart = true;
      long code = impl->responseCode();
      bool interim = code < 200;
      bool followed = impl->sawLocation && isFollowedRedirect(code);
      if (followed) ++impl->redirectsFollowed;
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

  // Sets every option of an exchange to a URL of the given kind on the
  // (freshly reset) handle: "" when all were taken, else which one libcurl
  // refused.
  std::string configure(bool https);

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
  if (impl_->curl == nullptr) return;
  impl_->formVersion = impl_->protocolFormVersion();
  curl_easy_reset(impl_->curl);
  // Once before the first report: a libcurl that cannot take every option
  // would otherwise deliver without a rule the agent promises.
  for (bool https : {true, false}) {
    if (impl_->problem.empty()) impl_->problem = impl_->configure(https);
    curl_easy_reset(impl_->curl);
  }
}

const std::string& HttpClient::problem() const { return impl_->problem; }

std::string HttpClient::Impl::configure(bool https) {
  std::string refused;
  // Every option is checked: each one carries a rule of the exchange.
  auto set = [this, &refused](CURLoption option, const char* name, auto value) {
    if (!refused.empty()) return;
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK) refused = std::string("libcurl refused ") + name + ": " + curl_easy_strerror(code);
  };
#define QUILL_SET(option, value) set(option, #option, value)
  QUILL_SET(CURLOPT_NOSIGNAL, 1L);  // other threads run; no SIGALRM, no SIGPIPE
  QUILL_SET(CURLOPT_ERRORBUFFER, errorBuffer);
  QUILL_SET(CURLOPT_HTTPHEADER, headers);
  QUILL_SET(CURLOPT_USERAGENT, UserAgent);
  QUILL_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // From https only https, for the first request and every redirect: a
  // redirect to http would post the report, and any password, in clear.
  const unsigned version = formVersion;
  if (version >= ProtocolNamesSince) {
    const char* allowed = https ? "https" : "http,https";
    QUILL_SET(CURLOPT_PROTOCOLS_STR, allowed);
    QUILL_SET(CURLOPT_REDIR_PROTOCOLS_STR, allowed);
  } else if (version >= ProtocolMasksSince) {
    const long allowed = https ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS;
    QUILL_SET(CURLOPT_PROTOCOLS, allowed);
    QUILL_SET(CURLOPT_REDIR_PROTOCOLS, allowed);
  } else if (refused.empty()) {
    refused = "libcurl " + std::to_string(version >> 16) + "." + std::to_string(version >> 8 & 0xff) + "." +
              std::to_string(version & 0xff) + " cannot limit the protocols that redirects follow";
  }
  QUILL_SET(CURLOPT_FOLLOWLOCATION, 1L);
  QUILL_SET(CURLOPT_MAXREDIRS, MaxRedirects);
  // 301/302/303 continue as GET without body, 307/308 repeat the POST; the
  // header callback keeps every other 3xx answer from being followed.
  QUILL_SET(CURLOPT_POSTREDIR, 0L);
  // Straight to the collector, whatever proxy the environment names.
  QUILL_SET(CURLOPT_PROXY, "");
  QUILL_SET(CURLOPT_NOPROXY, "*");
  // TLS 1.0 and 1.1 are refused whatever the OpenSSL configuration allows.
  QUILL_SET(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  QUILL_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  QUILL_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CAFile.empty()) QUILL_SET(CURLOPT_CAINFO, options.CAFile.c_str());
  QUILL_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(options.TimeLimit.count()));
  QUILL_SET(CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  QUILL_SET(CURLOPT_HEADERDATA, this);
  QUILL_SET(CURLOPT_WRITEFUNCTION, &Impl::onBody);
  QUILL_SET(CURLOPT_WRITEDATA, this);
  QUILL_SET(CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
  QUILL_SET(CURLOPT_XFERINFODATA, this);
  QUILL_SET(CURLOPT_NOPROGRESS, 0L);
#undef QUILL_SET
  return refused;
}

HttpClient::~HttpClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
  curl_url_cleanup(impl_->exchangeURL);
  curl_slist_free_all(impl_->headers);
}

base::Status HttpClient::send(const CollectorURL& url, std::string_view body) {
  // "Post "<url>": <what failed>", the password masked throughout: the URL
  // as the log shows it, and libcurl's text wherever it quotes the URL's
  // user information.
  auto failure = [&url](std::string_view what) {
    return base::Error{0, "Post " + quoteURL(url) + ": " + url.redact(what)};
  };
  Impl& impl = *impl_;
  if (impl.curl == nullptr) return failure("HTTP client could not be created");
  if (url.text().empty()) return failure("empty URL");
  // libcurl would guess "http" for a URL without a scheme; the agent
  // refuses to guess.
  if (!url.web()) return failure("unsupported protocol scheme \"" + url.scheme() + "\"");
  if (!url.parsed()) return failure(curl_easy_strerror(CURLE_URL_MALFORMAT));

  impl.startExchange();
  curl_easy_reset(impl.curl);
  curl_url_cleanup(impl.exchangeURL);
  impl.exchangeURL = curl_url_dup(url.handle());
  if (impl.exchangeURL == nullptr) return failure("out of memory");
  std::string refused = impl.configure(url.https());
  if (refused.empty() && curl_easy_setopt(impl.curl, CURLOPT_CURLU, impl.exchangeURL) != CURLE_OK) {
    refused = "libcurl refused CURLOPT_CURLU";
  }
  if (!refused.empty()) return failure(refused);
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
                     quoteURL(CollectorURL(effective != nullptr ? effective : "")));
    }
    const long status = impl.responseCode();
    if (status >= 400) return failure(describeStatus(status, impl.reason));
    return {};
  }

  std::string what;
  if (code == CURLE_UNSUPPORTED_PROTOCOL && impl.redirectsFollowed > 0) {
    // A redirect that changes the scheme is an absolute URL: the latest
    // Location names the target as it stands, whatever libcurl made of it
    // (recent versions also take it for the exchange's URL). Only its scheme
    // and host are named, never what else it carries.
    CollectorURL target(impl.location);
    if (!target.parsed()) {
      char* effective = nullptr;
      curl_easy_getinfo(impl.curl, CURLINFO_EFFECTIVE_URL, &effective);
      target = CollectorURL(effective != nullptr ? effective : "");
    }
    what = "refused a redirect to \"" + (target.parsed() ? target.origin() : target.scheme() + "://") +
           (url.https() ? "\": only https is followed from https" : "\": only http and https are followed");
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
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

void deliverReport(HttpClient& client, const CollectorURL& url, std::string_view body) {
  base::Status sent = client.send(url, body);
  if (!sent.ok()) logLine("Error sending report: " + sent.error().Message);
}

}  // namespace agent
