// SPDX-License-Identifier: Apache-2.0
#include "agent/delivery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/log.h"
#include "readings/socket_table.h"
#include "tests/support.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::ReceivedRequest;
using testutil::TestCollector;
using Mode = TestCollector::Mode;

constexpr char Password[] = "s3cret-pw";

// Certificates made once for the suite: one authority whose server
// certificate names 127.0.0.1, another whose certificate names another host.
struct Certificates {
  testutil::TempTree tree;
  testutil::TestCertificates local, otherName;
  Certificates() {
    std::filesystem::create_directories(tree.root() / "local");
    std::filesystem::create_directories(tree.root() / "other");
    local = testutil::makeTestCertificates(tree.root() / "local");
    otherName = testutil::makeTestCertificates(tree.root() / "other", "collector.example");
  }
};

const Certificates& certificates() {
  static const Certificates* certs = new Certificates;  // outlives every test
  return *certs;
}

TestCollector::Options tlsOptions(const testutil::TestCertificates& certs) {
  TestCollector::Options o;
  o.Tls = true;
  o.CertFile = certs.CertFile;
  o.KeyFile = certs.KeyFile;
  return o;
}

agent::DeliveryOptions trusting(const testutil::TestCertificates& certs,
                                std::chrono::milliseconds limit = 5000ms) {
  agent::DeliveryOptions o;
  o.TimeLimit = limit;
  o.CAFile = certs.CAFile;
  return o;
}

using testutil::ClosedPort;

// The client's calls with a URL given as text, parsed as the agent parses
// its collector URL.
base::Status send(agent::HttpClient& client, const std::string& url, std::string_view body) {
  return client.send(agent::CollectorURL(url), body);
}
void deliver(agent::HttpClient& client, const std::string& url, std::string_view body) {
  agent::deliverReport(client, agent::CollectorURL(url), body);
}

// What a send reports: "" when it delivered, else the description.
std::string failure(const base::Status& sent) { return sent.ok() ? "" : sent.error().Message; }

ReceivedRequest post(const std::string& path, const std::string& body,
                     const std::string& authorization = "") {
  return {"POST", path, "application/json", body, authorization, ""};
}

TEST(Delivery, PostsTheBodyExactlyOverHttpAndHttps) {
  std::string large(3 << 20, 'x');  // large enough that a 100-continue wait would show
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* Name;
    bool Tls;
    std::string Body;
  };
  const Case cases[] = {
      {"http compact report", false, R"({"hostname":"h\u003c1","cpu_usage":"1.5%","disk_usage":null})"},
      {"https compact report", true, R"({"hostname":"h","connections":[]})"},
      {"http empty body", false, ""},
      {"https large body", true, large},
      {"http bytes that are not text", false, std::string("\0\xff\x01{", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestCollector collector(c.Tls ? tlsOptions(certificates().local) : TestCollector::Options{});
    agent::HttpClient client(trusting(certificates().local));
    testutil::StderrCapture err;
    deliver(client, collector.url(), c.Body);
    EXPECT_EQ("", err.text());
    ASSERT_TRUE(collector.waitForRequests(1, 5s));
    EXPECT_EQ(std::vector<ReceivedRequest>{post("/api/report", c.Body)}, collector.requests());
  }
}

// A log line as deliverReport writes it, the stamp matched by pattern.
std::string errorLinePattern(const std::string& description) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" +
         std::regex_replace("Error sending report: " + description, special, R"(\$&)") + "\n";
}

TEST(Delivery, AnAnswerBelow400DeliversAndAnErrorStatusFailsOnce) {
  struct Case {
    const char* Name;
    int Status;
    bool Trickle;
    std::string Want;  // after "Post \"<url>\": ", "" when delivered
  };
  static const Case cases[] = {
      {"200", 200, false, ""},
      {"300 without a location", 300, false, ""},
      {"399", 399, false, ""},
      {"400", 400, false, "400 Bad Request"},
      {"401", 401, false, "401 Unauthorized"},
      {"404", 404, false, "404 Not Found"},
      {"500", 500, false, "500 Internal Server Error"},
      {"head then a body that never ends", 200, true, ""},
      {"500 head then a body that never ends", 500, true, "500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestCollector::Options o = tlsOptions(certificates().local);
    o.Status = c.Status;
    o.TrickleBody = c.Trickle;
    TestCollector collector(o);
    agent::HttpClient client(trusting(certificates().local, 3000ms));
    testutil::StderrCapture err;
    deliver(client, collector.url(), "{}");
    deliver(client, collector.url(), "{}");  // the same client again
    // One line for each failed delivery, none for a delivered one.
    const std::string line = c.Want.empty() ? "" : errorLinePattern("Post \"" + collector.url() + "\": " + c.Want);
    const std::string logged = err.text();
    EXPECT_TRUE(std::regex_match(logged, std::regex(line + line))) << logged;
    EXPECT_EQ(2u, collector.requests().size());
  }
}

// The local ports of this process's open connections to `port`, as the
// socket table shows them.
std::set<uint32_t> openConnectionsTo(int port) {
  std::set<uint32_t> ports;
  auto table = testutil::listInetSockets(readings::HostTree{});
  if (!table.ok()) return ports;
  for (const testutil::SocketEntry& e : *table) {
    if (e.Type == readings::SocketType::Stream && e.RemotePort == static_cast<uint32_t>(port) &&
        e.Status == "ESTABLISHED" && e.Pid == ::getpid()) {
      ports.insert(e.LocalPort);
    }
  }
  return ports;
}

TEST(Delivery, ASmallAnswerKeepsTheConnectionForTheNextReport) {
  struct Case {
    const char* Name;
    std::string AnswerBody;
    bool Trickle;
    bool WantKept;
  };
  static const Case cases[] = {
      {"short body: drained, the connection kept", "ok", false, true},
      {"64 KiB body: drained, the connection kept", std::string(64 * 1024, 'x'), false, true},
      {"body past 64 KiB: refused, the connection closed", std::string(64 * 1024 + 1, 'x'), false, false},
      {"body that never ends: cut off, the connection closed", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestCollector::Options o = tlsOptions(certificates().local);
    o.AnswerBody = c.AnswerBody;
    o.TrickleBody = c.Trickle;
    // The socket table is read between the two reports: on a host with tens
    // of thousands of sockets that takes longer than the usual second.
    o.KeepAlive = std::chrono::seconds(30);
    TestCollector collector(o);
    agent::HttpClient client(trusting(certificates().local, 3000ms));  // closes before the collector stops
    testutil::StderrCapture err;
    auto start = std::chrono::steady_clock::now();
    deliver(client, collector.url(), "{}");
    const auto firstTook = std::chrono::steady_clock::now() - start;
    std::set<uint32_t> afterFirst = openConnectionsTo(collector.port());
    start = std::chrono::steady_clock::now();
    deliver(client, collector.url(), "{}");
    const auto secondTook = std::chrono::steady_clock::now() - start;
    std::set<uint32_t> afterSecond = openConnectionsTo(collector.port());
    // Both within one 3 s limit: a trickling body is cut off a moment after
    // its head instead of holding each exchange to the limit.
    EXPECT_LT(firstTook + secondTook, 3000ms);
    EXPECT_EQ("", err.text());
    EXPECT_EQ(2u, collector.requests().size());
    if (c.WantKept) {
      EXPECT_EQ(1u, afterFirst.size());
      EXPECT_EQ(afterFirst, afterSecond);  // the second report went over the same connection
    } else {
      EXPECT_EQ(std::set<uint32_t>{}, afterFirst);
      EXPECT_EQ(std::set<uint32_t>{}, afterSecond);
    }
  }
}

// A collector that answers the first request of every connection and keeps
// it open, then reads the next request on it and hangs up without a word:
// every exchange after the first finds its reused connection dead and must
// be retried on a fresh one.
// Reads one whole request (head and a Content-Length body); false at EOF.
bool readRequest(int fd) {
  std::string in;
  char buf[4096];
  size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    size_t end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      size_t at = in.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
      need = end + 4 + length;
    }
  }
  return true;
}

class ClosesAfterOneAnswer {
 public:
  ClosesAfterOneAnswer() : listener_(testutil::boundLoopbackSocket(port_)) {
    ::listen(listener_.get(), 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosesAfterOneAnswer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/report"; }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (readRequest(fd)) {
        static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(fd, answer, sizeof answer - 1);
        readRequest(fd);
      }
      ::close(fd);
    }
  }

  int port_ = 0;  // before listener_: set while it is made
  base::UniqueFd listener_;
  std::thread thread_;
};

TEST(Delivery, EveryReportSurvivesACollectorThatDropsIdleConnections) {
  ClosesAfterOneAnswer collector;
  agent::HttpClient client(trusting(certificates().local));
  // libcurl gives up after five retries on reused connections; the count must
  // start afresh with every report, or the sixth such report is lost.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("", failure(send(client, collector.url(), R"({"n":1})")));
  }
}

struct FailureCase {
  const char* Name;
  TestCollector::Options Collector;
  std::string CAFile;  // trusted roots of the client, "" for the system's
  std::function<std::string(const TestCollector&)> Url;
  std::string Want;  // a piece of the description after the URL
};

TEST(Delivery, FailuresAreDescribedWithTheURL) {
  const auto& certs = certificates();
  auto at = [](const std::string& path) {
    return [path](const TestCollector& c) { return c.url(path); };
  };
  auto redirects = [](int count, const std::string& target = "") {
    TestCollector::Options o;
    o.RedirectCount = count;
    o.RedirectTarget = target;
    return o;
  };
  auto raw = [](Mode mode) {
    TestCollector::Options o;
    o.Behaviour = mode;
    return o;
  };
  auto rawTls = [](const TestCollector& c) {
    return "https://127.0.0.1:" + std::to_string(c.port()) + "/api/report";
  };
  const std::string ca = certs.local.CAFile;
  const FailureCase cases[] = {
      {"untrusted certificate", tlsOptions(certs.local), "", at("/api/report"), "certificate"},
      {"certificate for another name", tlsOptions(certs.otherName), certs.otherName.CAFile, at("/api/report"),
       "subject name"},
      {"no answer within the time limit", {}, ca, at(TestCollector::HangPath), "timed out"},
      {"handshake never answered", raw(Mode::Silent), ca, rawTls, "timed out"},
      {"plain text where TLS was expected", raw(Mode::Garbage), ca, rawTls, "SSL"},
      {"connection reset mid-request", raw(Mode::Reset), ca, at("/api/report"), "reset"},
      {"ten redirects in a row", redirects(10), ca, at("/api/report"), "stopped after 10 redirects"},
      {"redirect to a file", redirects(1, "file:///etc/hostname"), ca, at("/api/report"), "file"},
      {"ftp scheme", {}, ca,
       [](const TestCollector& c) { return "ftp://127.0.0.1:" + std::to_string(c.port()) + "/r"; },
       "unsupported protocol scheme \"ftp\""},
      {"file scheme", {}, ca, [](const TestCollector&) { return std::string("file:///etc/hostname"); },
       "unsupported protocol scheme \"file\""},
      {"no scheme", {}, ca,
       [](const TestCollector& c) { return "127.0.0.1:" + std::to_string(c.port()) + "/api/report"; },
       "unsupported protocol scheme \"\""},
      {"empty URL", {}, ca, [](const TestCollector&) { return std::string(); }, "empty URL"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TestCollector collector(c.Collector);
    agent::DeliveryOptions options;
    // Only the cases that wait for the limit get a short one. The others end
    // by themselves, and a short limit would turn a handshake slowed by a
    // loaded machine (or an instrumented build) into a time-out.
    options.TimeLimit = c.Want == "timed out" ? 500ms : 10000ms;
    options.CAFile = c.CAFile;
    agent::HttpClient client(options);
    std::string url = c.Url(collector);
    std::string description = failure(send(client, url, "{}"));
    std::string prefix = "Post \"" + url + "\": ";
    EXPECT_EQ(prefix, description.substr(0, prefix.size())) << description;
    EXPECT_NE(std::string::npos, description.find(c.Want, prefix.size())) << description;
  }
}

TEST(Delivery, RefusedConnectionFails) {
  ClosedPort dead;
  agent::HttpClient client;
  std::string description = failure(send(client, dead.url(), "{}"));
  std::string prefix = "Post \"" + dead.url() + "\": ";
  EXPECT_EQ(prefix, description.substr(0, prefix.size()));
  EXPECT_NE(std::string::npos, description.find("onnect", prefix.size())) << description;
}

TEST(Delivery, NextSendWorksAfterATimeout) {
  TestCollector collector(tlsOptions(certificates().local));
  // The limit holds the whole second exchange, a new handshake included, so
  // it is long enough for a loaded machine or an instrumented build.
  agent::HttpClient client(trusting(certificates().local, 3000ms));
  EXPECT_NE(std::string::npos, failure(send(client, collector.url(TestCollector::HangPath), "1")).find("timed out"));
  EXPECT_EQ("", failure(send(client, collector.url(), "2")));
  ASSERT_TRUE(collector.waitForRequests(2, 5s));
  EXPECT_EQ(post("/api/report", "2"), collector.requests()[1]);
}

// On the wire a 301, 302 or 303 turns the report into a GET without it, 307
// and 308 post it again. A delivery whose last request lost the report
// failed, and says where the GET went.
TEST(Delivery, RedirectsKeepOrDropTheBodyByKind) {
  struct Case {
    int Status;
    const char* FollowMethod;  // the method at the redirect's target
    bool KeepsBody;
  };
  static const Case cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Status);
    TestCollector::Options o;
    o.RedirectStatus = c.Status;
    o.RedirectCount = 1;
    TestCollector collector(o);
    agent::HttpClient client;
    testutil::StderrCapture err;
    deliver(client, collector.url(), "{\"a\":1}");
    const std::string logged = err.text();
    if (c.KeepsBody) {
      EXPECT_EQ("", logged);
    } else {
      EXPECT_TRUE(std::regex_match(
          logged, std::regex(errorLinePattern("Post \"" + collector.url() +
                                              "\": the collector redirected the report to a GET at \"" +
                                              collector.url("/hop/1") + "\""))))
          << logged;
    }
    ReceivedRequest follow{c.FollowMethod, "/hop/1", "application/json", c.KeepsBody ? "{\"a\":1}" : "",
                           "", ""};
    EXPECT_EQ((std::vector<ReceivedRequest>{post("/api/report", "{\"a\":1}"), follow}),
              collector.requests());
  }
}

// A 308 after a 303 still carries no report: the request stays a GET, and
// the description names where the last GET went.
TEST(Delivery, ARedirectAfterTheBodyWasDroppedStillFails) {
  TestCollector::Options p;
  p.RedirectStatus = 308;
  p.RedirectCount = 1;
  TestCollector permanent(p);
  TestCollector::Options q;
  q.RedirectStatus = 303;
  q.RedirectCount = 1;
  q.RedirectTarget = permanent.url();
  TestCollector seeOther(q);
  agent::HttpClient client;
  EXPECT_EQ("Post \"" + seeOther.url() + "\": the collector redirected the report to a GET at \"" +
                permanent.url("/hop/1") + "\"",
            failure(send(client, seeOther.url(), "{}")));
  EXPECT_EQ((std::vector<ReceivedRequest>{{"GET", "/api/report", "application/json", "", "", ""},
                                          {"GET", "/hop/1", "application/json", "", "", ""}}),
            permanent.requests());
}

// Only 301, 302, 303, 307 and 308 are followed: any other 3xx with a
// Location is the final answer, below 400 and so a delivery, even when it
// points back at itself.
TEST(Delivery, OtherRedirectStatusesAreNotFollowed) {
  for (int status : {300, 304, 305, 306, 399}) {
    SCOPED_TRACE(status);
    TestCollector::Options o;
    o.RedirectStatus = status;
    o.RedirectCount = 1;
    o.RedirectTarget = "/api/report";  // a loop
    TestCollector collector(o);
    agent::HttpClient client;
    EXPECT_EQ("", failure(send(client, collector.url(), "{\"a\":1}")));
    EXPECT_EQ(std::vector<ReceivedRequest>{post("/api/report", "{\"a\":1}")}, collector.requests());
  }
}

TEST(Delivery, NineRedirectsThenAnAnswerDeliver) {
  TestCollector::Options o = tlsOptions(certificates().local);
  o.RedirectStatus = 307;
  o.RedirectCount = 9;
  TestCollector collector(o);
  agent::HttpClient client(trusting(certificates().local));
  EXPECT_EQ("", failure(send(client, collector.url(), "{}")));
  std::vector<ReceivedRequest> want{post("/api/report", "{}")};
  for (int hop = 1; hop <= 9; ++hop) want.push_back(post("/hop/" + std::to_string(hop), "{}"));
  EXPECT_EQ(want, collector.requests());
}

TEST(Delivery, ProxyVariablesChangeNothing) {
  ClosedPort proxy;
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<testutil::ScopedEnv>(name, "http://127.0.0.1:" + std::to_string(proxy.port())));
  }
  env.push_back(std::make_unique<testutil::ScopedEnv>("NO_PROXY", std::nullopt));
  env.push_back(std::make_unique<testutil::ScopedEnv>("no_proxy", std::nullopt));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestCollector collector(tls ? tlsOptions(certificates().local) : TestCollector::Options{});
    agent::HttpClient client(trusting(certificates().local));
    EXPECT_EQ("", failure(send(client, collector.url(), "{}")));
    EXPECT_EQ(std::vector<ReceivedRequest>{post("/api/report", "{}")}, collector.requests());
  }
}

TEST(Delivery, PasswordIsSentButNeverDescribed) {
  const std::string userInfo = std::string("quill:") + Password + "@";
  TestCollector collector;
  agent::HttpClient client;
  std::string good = "http://" + userInfo + "127.0.0.1:" + std::to_string(collector.port()) + "/api/report";
  EXPECT_EQ("", failure(send(client, good, "{}")));
  EXPECT_EQ(std::vector<ReceivedRequest>{post("/api/report", "{}", "Basic cXVpbGw6czNjcmV0LXB3")},
            collector.requests());

  ClosedPort dead;
  TestCollector::Options o;
  o.RedirectCount = 10;
  TestCollector redirecting(o);
  TestCollector::Options u;
  u.Status = 401;
  TestCollector unauthorized(u);
  TestCollector::Options g;
  g.RedirectStatus = 301;
  g.RedirectCount = 1;
  TestCollector toGet(g);
  auto withUserInfo = [&userInfo](const TestCollector& c) {
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(c.port()) + "/api/report";
  };
  const std::string failing[] = {
      dead.url(userInfo),
      withUserInfo(redirecting),
      withUserInfo(unauthorized),
      withUserInfo(toGet),
      "ftp://" + userInfo + "127.0.0.1/report",
      "http://" + userInfo + "127.0.0.1:99999/api/report",  // a port that cannot be
  };
  for (const std::string& url : failing) {
    SCOPED_TRACE(url);
    testutil::StderrCapture err;
    std::string description = failure(send(client, url, "{}"));
    deliver(client, url, "{}");
    std::string logged = err.text();
    EXPECT_NE(std::string::npos, description.find("quill:xxxxx@")) << description;
    EXPECT_EQ(std::string::npos, description.find(Password)) << description;
    EXPECT_NE(std::string::npos, logged.find("quill:xxxxx@")) << logged;
    EXPECT_EQ(std::string::npos, logged.find(Password)) << logged;
  }
}

// Passwords that generated secrets hold: the characters that end a URL's
// authority. The whole password stays out of every description and log line.
TEST(Delivery, PasswordWithAuthorityEndingCharactersIsNeverDescribed) {
  ClosedPort dead;
  agent::HttpClient client;
  for (const std::string password : {"s3/cr3t", "s3?cr3t", "s3#cr3t", "s3/c?r#3t@x"}) {
    SCOPED_TRACE(password);
    const std::string url = dead.url("quill:" + password + "@");
    testutil::StderrCapture err;
    std::string description = failure(send(client, url, "{}"));
    deliver(client, url, "{}");
    std::string logged = err.text();
    const std::string prefix = "Post \"" + dead.url("quill:xxxxx@") + "\": ";
    EXPECT_EQ(prefix, description.substr(0, prefix.size())) << description;
    EXPECT_EQ(std::string::npos, description.find(password)) << description;
    EXPECT_EQ(std::string::npos, description.find("cr3t")) << description;
    EXPECT_NE(std::string::npos, logged.find("Error sending report: " + prefix)) << logged;
    EXPECT_EQ(std::string::npos, logged.find("cr3t")) << logged;
  }
}

// libcurl's own text is left whole: a password that also appears elsewhere
// in it (one character, digits, the port itself) masks only the URL's user
// information, so the description reads as it does without a password.
TEST(Delivery, OnlyTheUserInformationIsMasked) {
  ClosedPort dead;
  agent::HttpClient client;
  // libcurl names the milliseconds the attempt took.
  auto steady = [](const std::string& text) {
    static const std::regex elapsed("after [0-9]+ ms");
    return std::regex_replace(text, elapsed, "after N ms");
  };
  const std::string plain = steady(failure(send(client, dead.url(), "{}")));
  const std::string plainPrefix = "Post \"" + dead.url() + "\": ";
  ASSERT_EQ(plainPrefix, plain.substr(0, plainPrefix.size())) << plain;
  ASSERT_NE(std::string::npos, plain.find(std::to_string(dead.port()), plainPrefix.size())) << plain;
  for (const std::string& password : std::vector<std::string>{"1", "p", "0", ".", std::to_string(dead.port())}) {
    SCOPED_TRACE(password);
    std::string description = steady(failure(send(client, dead.url("quill:" + password + "@"), "{}")));
    EXPECT_EQ("Post \"" + dead.url("quill:xxxxx@") + "\": " + plain.substr(plainPrefix.size()), description);
  }
}

TEST(Delivery, FailureIsLoggedAsOneLine) {
  ClosedPort dead;
  agent::HttpClient client;
  testutil::StderrCapture err;
  deliver(client, dead.url(), "{}");
  deliver(client, "http://127.0.0.1:1/a\nb", "{}");
  std::string logged = err.text();
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  std::regex want("^" + stamp + R"(Error sending report: Post "http://127\.0\.0\.1:)" +
                  std::to_string(dead.port()) + R"(/api/report": [^\n]+\n)" + stamp +
                  R"(Error sending report: Post "http://127\.0\.0\.1:1/a%0Ab": [^\n]+\n$)");
  EXPECT_TRUE(std::regex_match(logged, want)) << logged;
}

// Answers every connection's first request with the same bytes, then closes.
class FixedAnswer {
 public:
  explicit FixedAnswer(std::string answer)
      : answer_(std::move(answer)), listener_(testutil::boundLoopbackSocket(port_)) {
    ::listen(listener_.get(), 16);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (readRequest(fd)) (void)!::write(fd, answer_.data(), answer_.size());
        ::close(fd);
      }
    });
  }
  ~FixedAnswer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/report"; }

 private:
  std::string answer_;
  int port_ = 0;  // before listener_: set while it is made
  base::UniqueFd listener_;
  std::thread thread_;
};

}  // namespace

namespace {

// The reason phrase serves the description only; the code comes from libcurl.
TEST(Delivery, ReasonPhraseIsWhatFollowsTheCode) {
  struct Case {
    const char* Line;
    const char* Want;
  };
  static const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", "OK"},
      {"HTTP/1.1 404 Not Found\r\n", "Not Found"},
      {"HTTP/1.0 500 Internal Server Error\n", "Internal Server Error"},
      {"http/1.1 401 Unauthorized\r\n", "Unauthorized"},
      {"HTTP/1.1  500 X\r\n", "X"},
      {"HTTP/1.1 500  Two  Spaces\r\n", "Two  Spaces"},
      {"HTTP/2 503 \r\n", ""},
      {"HTTP/1.1 204\r\n", ""},
      {"HTTP/1.1 418 I'm a\x1bteapot\r\n", "I'm a\x1bteapot"},
      {"HTTP/1.1\r\n", ""},
      {"HTTP/1.1 \r\n", ""},
      {"Location: /x\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(c.Want, agent::reasonPhrase(c.Line));
  }
}

TEST(Delivery, StatusIsDescribedWithItsReasonOnOneLine) {
  struct Case {
    long Code;
    std::string Reason;
    std::string Want;     // the description
    std::string Logged;   // as the log line shows it
  };
  const Case cases[] = {
      {404, "Not Found", "404 Not Found", "404 Not Found"},
      {500, "", "500", "500"},
      {401, "Bad\r\nX: y", "401 Bad\r\nX: y", "401 Bad%0D%0AX: y"},
      {403, "a\x7f\tb", "403 a\x7f\tb", "403 a%7F%09b"},
      {400, std::string(1000, 'r'), "400 " + std::string(128, 'r'), "400 " + std::string(128, 'r')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(c.Want, agent::describeStatus(c.Code, c.Reason));
    // After the line's 20-byte stamp.
    EXPECT_EQ(c.Logged + "\n", agent::formatLogLine(0, c.Want).substr(20));
  }
}

// Answers with odd status lines end in a clear result, never a crash.
TEST(Delivery, OddStatusLinesFromTheCollector) {
  struct Case {
    const char* Name;
    std::string Answer;
    std::string Want;  // after "Post \"<url>\": ", "" when delivered
  };
  const std::string end = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"a status of twenty digits", "HTTP/1.1 9999999999999999999\r\n" + end,
       "Unsupported response code in HTTP response"},
      {"a second status line inside the head", "HTTP/1.1 200 OK\r\nHTTP/1.1 9999999999999999999\r\n" + end,
       "Header without colon"},
      {"an interim answer, then an error status", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 No\r\n" + end,
       "401 No"},
      {"a reason with an escape byte", "HTTP/1.1 502 Bad\x1b[2JGateway\r\n" + end, "502 Bad\x1b[2JGateway"},
      {"no reason", "HTTP/1.1 503\r\n" + end, "503"},
      // libcurl reads the code past the second blank; so must the agent.
      {"two blanks before the code", "HTTP/1.1  500 X\r\n" + end, "500 X"},
      {"two blanks before a success", "HTTP/1.1  204 Fine\r\n" + end, ""},
      {"a tab before the reason", "HTTP/1.1 404\tGone\r\n" + end, "404 Gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FixedAnswer collector(c.Answer);
    agent::HttpClient client;
    const std::string description = failure(send(client, collector.url(), "{}"));
    EXPECT_EQ(c.Want.empty() ? "" : "Post \"" + collector.url() + "\": " + c.Want, description);
  }
}

}  // namespace
