// SPDX-License-Identifier: Apache-2.0
// The agent under faults, end to end. In process, with short periods and
// limits: every way a collector can fail costs exactly one log line per
// cycle (none for an answer of any status), and the next cycle tries again;
// a disk or socket reading that never returns times out every cycle with a
// bounded number of threads. With the real binary: storms of stop signals, a signal
// during delivery, and the 10 s delivery limit.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "readings/host_identity.h"
#include "tests/agent_child.h"
#include "tests/agent_harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::CycleRecord;
using testutil::TestCollector;
using Mode = TestCollector::Mode;

const testutil::FaultCertificates& certificates() {
  static const auto* certs = new testutil::FaultCertificates;  // outlives every test
  return *certs;
}

std::string httpsUrl(const TestCollector& c) {
  return "https://127.0.0.1:" + std::to_string(c.port()) + "/api/report";
}

// `text` as a regular expression that matches it literally.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string describe(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& m : messages) text += "\n  " + m;
  return text;
}

// ---- In process ------------------------------------------------------------

struct CollectorCase {
  const char* Name;
  TestCollector::Options Collector;
  std::function<std::string(const TestCollector&)> Url;
  // What follows "Error sending report: Post \"<url>\": "; empty when the
  // report is delivered and nothing may be logged.
  std::string Failure;
  // Attempts the collector sees per cycle: requests for an HTTP collector,
  // connections for the others; 0 when it cannot tell.
  size_t PerCycle;
};

TEST(Faults, EachFailingCycleLogsOneErrorAndTheNextTriesAgain) {
  const auto& certs = certificates();
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  testutil::FixtureHost host;
  auto at = [](const char* path) { return [path](const TestCollector& c) { return c.url(path); }; };
  auto answering = [](int status) {
    TestCollector::Options o;
    o.Status = status;
    return o;
  };
  TestCollector::Options toGet;
  toGet.RedirectStatus = 301;
  toGet.RedirectCount = 1;
  TestCollector::Options loop;
  loop.RedirectCount = 1;
  loop.RedirectTarget = "/api/report";
  const std::string timedOut = "Operation timed out after \\d+ milliseconds with 0 bytes received";
  const CollectorCase cases[] = {
      {"answers 200 over https", testutil::tlsCollector(certs.Trusted), at("/api/report"), "", 1},
      {"answers 401", answering(401), at("/api/report"), "401 Unauthorized", 1},
      {"answers 404", answering(404), at("/api/report"), "404 Not Found", 1},
      {"answers 500", answering(500), at("/api/report"), "500 Internal Server Error", 1},
      {"redirects the report to a GET", toGet, at("/api/report"),
       "the collector redirected the report to a GET at \"http://127\\.0\\.0\\.1:\\d+/hop/1\"", 2},
      {"accepts and hangs up at once", testutil::rawCollector(Mode::Hangup), at("/api/report"),
       "(Empty reply from server|Recv failure: Connection reset by peer|Send failure: (Broken pipe|Connection "
       "reset by peer))",
       1},
      {"accepts and never answers", testutil::rawCollector(Mode::Silent), at("/api/report"), timedOut, 1},
      {"reads the request and never answers", {}, at(TestCollector::HangPath), timedOut, 1},
      {"redirect loop", loop, at("/api/report"), "stopped after 10 redirects", 10},
      {"resets in the middle of the request", testutil::rawCollector(Mode::Reset), at("/api/report"),
       "(Recv|Send) failure: Connection reset by peer", 1},
      {"plain text where TLS was expected", testutil::rawCollector(Mode::Garbage), httpsUrl,
       "OpenSSL/[0-9.]+: error:[0-9A-F]+:SSL routines::(wrong version number|record layer failure|packet length too "
       "long)",
       1},
      {"untrusted certificate", testutil::tlsCollector(certs.Untrusted), at("/api/report"),
       "SSL certificate problem: unable to get local issuer certificate", 0},
  };
  constexpr int Cycles = 3;
  for (const CollectorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TestCollector collector(c.Collector);
    testutil::HarnessOptions run;
    run.Sources = agent::CycleSources::host(host.tree());
    const std::string url = c.Url(collector);
    run.Url = [&](int) { return url; };
    run.CAFile = certs.Trusted.CAFile;
    const std::vector<CycleRecord> records = testutil::runAgent(run, Cycles);
    ASSERT_EQ(static_cast<size_t>(Cycles), records.size());
    const std::regex failure("Error sending report: " + literal("Post \"" + url + "\": ") + c.Failure);
    for (const CycleRecord& r : records) {
      SCOPED_TRACE("cycle " + std::to_string(r.Cycle));
      EXPECT_EQ(0u, r.Body.find("{\"hostname\":\"faults-host\",\"ip\":")) << r.Body;
      if (c.Failure.empty()) {
        EXPECT_TRUE(r.Messages.empty()) << describe(r.Messages);
      } else {
        ASSERT_EQ(1u, r.Messages.size()) << describe(r.Messages);
        EXPECT_TRUE(std::regex_match(r.Messages[0], failure)) << r.Messages[0];
      }
    }
    if (c.PerCycle > 0) {
      size_t attempts = c.Collector.Behaviour == Mode::Http ? collector.requests().size() : collector.connections();
      EXPECT_EQ(Cycles * c.PerCycle, attempts);
    }
  }
}

TEST(Faults, NotListeningFailsEveryCycle) {
  testutil::FixtureHost host;
  testutil::ClosedPort closed;
  testutil::HarnessOptions run;
  run.Sources = agent::CycleSources::host(host.tree());
  run.Url = [&](int) { return closed.url(); };
  const std::vector<CycleRecord> records = testutil::runAgent(run, 3);
  ASSERT_EQ(3u, records.size());
  const std::regex refused("Error sending report: Post \"http://127\\.0\\.0\\.1:\\d+/api/report\": Failed to "
                           "connect to 127\\.0\\.0\\.1 port \\d+ after \\d+ ms: (Couldn't connect to "
                           "server|Connection refused)");
  for (const CycleRecord& r : records) {
    ASSERT_EQ(1u, r.Messages.size()) << describe(r.Messages);
    EXPECT_TRUE(std::regex_match(r.Messages[0], refused)) << r.Messages[0];
    EXPECT_NE(std::string::npos, r.Messages[0].find(closed.url()));
  }
}

// A disk reading that never returns until the test lets it.
struct Gate {
  std::mutex Mutex;
  std::condition_variable Opened;
  bool Open = false;
  std::atomic<int> Entered{0};

  void wait() {
    ++Entered;
    std::unique_lock lock(Mutex);
    Opened.wait(lock, [this] { return Open; });
  }
  void open() {
    {
      std::lock_guard lock(Mutex);
      Open = true;
    }
    Opened.notify_all();
  }
};

TEST(Faults, HungReadingsTimeOutEveryCycleWithBoundedThreads) {
  ASSERT_TRUE(certificates().ok()) << "openssl could not make the test certificates";
  testutil::FixtureHost host;
  // The collector serves from a child process, so that its threads do not
  // count here.
  testutil::FaultMix mix(certificates());
  std::string url;
  for (const auto& target : mix.targets()) {
    if (target.Name == "ok over http") url = target.Url;
  }
  ASSERT_FALSE(url.empty());
  // A runtime may start a helper thread of its own along with the first
  // thread of the program (ThreadSanitizer does); let that happen before a
  // thread count is taken as the level to return to.
  std::thread([] {}).join();
  testutil::startKeptWorkers();

  struct Case {
    const char* Name;
    bool Disk, Network;  // which reading never returns
    std::vector<std::string> Messages;
    std::string Piece;  // in every report
  };
  const Case cases[] = {
      {"disk", true, false, {"Disk collection timed out"}, ",\"disk_usage\":[],\"connections\":[{"},
      {"network", false, true, {"Network collection timed out"}, ",\"connections\":[],\"processes\":null}"},
      {"both",
       true,
       true,
       {"Disk collection timed out", "Network collection timed out"},
       ",\"disk_usage\":[],\"connections\":[],\"processes\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(testutil::settle(1 << 20, 5s)) << "workers left by an earlier case";
    const long baseline = testutil::readProcessFigures().Threads;
    ASSERT_GT(baseline, 0);

    auto gate = std::make_shared<Gate>();
    testutil::HarnessOptions run;
    run.Sources = agent::CycleSources::host(host.tree());
    run.Url = [&](int) { return url; };
    if (c.Disk) {
      run.Sources.DiskBody = [gate]() -> std::optional<std::vector<agent::DiskUsage>> {
        gate->wait();
        return std::vector<agent::DiskUsage>{{"/late", "/dev/late", 1, 1, 100}};
      };
      run.Sources.DiskLimit = 20ms;
    }
    if (c.Network) {
      run.Sources.NetworkBody = [gate](auto) {
        gate->wait();
        return agent::NetworkResult{std::vector<agent::Connection>{{"1.2.3.4", 1, "5.6.7.8", 2, "LISTEN", 9}},
                                    {{9, "late"}}};
      };
      run.Sources.NetworkLimit = 20ms;
    }
    long most = 0;
    run.AfterCycle = [&](const CycleRecord&) {
      most = std::max(most, testutil::readProcessFigures().Threads);
      return true;
    };
    constexpr int Cycles = 20;
    const std::vector<CycleRecord> records = testutil::runAgent(run, Cycles);

    ASSERT_EQ(static_cast<size_t>(Cycles), records.size());
    for (const CycleRecord& r : records) {
      SCOPED_TRACE("cycle " + std::to_string(r.Cycle));
      // The timeouts, and no delivery error: the report went out.
      EXPECT_EQ(c.Messages, r.Messages) << describe(r.Messages);
      EXPECT_NE(std::string::npos, r.Body.find(c.Piece)) << r.Body;
    }
    // Only WorkerCap readings of each hung kind ever started; the later
    // cycles started none.
    const int hungKinds = (c.Disk ? 1 : 0) + (c.Network ? 1 : 0);
    EXPECT_EQ(agent::WorkerCap * hungKinds, gate->Entered.load());
    // A worker of the other kind hands its reading over just before it
    // counts itself out, so it may still be counted for a moment.
    auto runningSettlesAt = [](int (*running)(), int want) {
      for (int i = 0; i < 500 && running() != want; ++i) std::this_thread::sleep_for(10ms);
      return running();
    };
    EXPECT_EQ(c.Disk ? agent::WorkerCap : 0, runningSettlesAt(agent::runningDiskWorkers, c.Disk ? agent::WorkerCap : 0));
    EXPECT_EQ(c.Network ? agent::WorkerCap : 0,
              runningSettlesAt(agent::runningNetworkWorkers, c.Network ? agent::WorkerCap : 0));
    // Beside the blocked workers: a worker of the other kind on its way out,
    // and one spare for scheduling.
    EXPECT_LE(most, baseline + agent::WorkerCap * hungKinds + 2);

    gate->open();
    EXPECT_TRUE(testutil::settle(baseline, 5s)) << testutil::readProcessFigures().Threads << " threads";
  }
}

// ---- The real binary -------------------------------------------------------

// The agent binary reads the trees the environment names: the tests set a
// FixtureHost, so that a busy host cannot make a reading miss its deadline.
using testutil::AgentChild;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string startLine(const std::string& url) {
  return "Starting Quill Agent on " + readings::readHostName() + ", Target: " + url;
}

// The start-up line, the notes that follow it, and the shutdown line.
std::vector<std::string> startAndStop(const std::string& url) {
  std::vector<std::string> lines{startLine(url)};
  for (std::string& note : testutil::privilegeNotes()) lines.push_back(std::move(note));
  lines.push_back("Shutting down agent...");
  return lines;
}

void expectCleanExit(int status) {
  ASSERT_NE(-1, status) << "the agent did not stop";
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(FaultsAgent, SignalStormEndsInOneShutdown) {
  testutil::FixtureHost host;
  TestCollector collector;
  AgentChild agent({.Args = {collector.url()}, .Env = host.environment()});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitReady(10s));
  for (int i = 0; i < 100; ++i) {
    ::kill(agent.pid(), SIGTERM);
    ::kill(agent.pid(), SIGINT);
  }
  expectCleanExit(agent.waitForExit(10s));
  EXPECT_EQ(startAndStop(collector.url()), agent.messages());
}

TEST(FaultsAgent, SignalsDuringDeliveryLetTheCycleFinish) {
  struct Case {
    const char* Name;
    int Signals;  // SIGTERM and SIGINT alternately
  };
  static const Case cases[] = {{"one signal", 1}, {"a storm", 200}};
  testutil::FixtureHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestCollector::Options slow;
    slow.Delay = 1500ms;
    TestCollector collector(slow);
    AgentChild agent({.Args = {collector.url()}, .Env = host.environment()});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.waitReady(10s));
    ASSERT_TRUE(collector.waitForRequests(1, 15s));
    auto signalled = Clock::now();
    for (int i = 0; i < c.Signals; ++i) ::kill(agent.pid(), i % 2 == 0 ? SIGTERM : SIGINT);
    int status = agent.waitForExit(15s);
    // The agent waited for the collector's answer: no error, no cut-short
    // exchange, and the exit came after the answer's delay.
    EXPECT_GE(Clock::now() - signalled, 1000ms);
    expectCleanExit(status);
    EXPECT_EQ(1u, collector.requests().size());
    EXPECT_EQ(startAndStop(collector.url()), agent.messages());
  }
}

TEST(FaultsAgent, TenSecondLimitThenTheNextCycleTriesAgain) {
  testutil::FixtureHost host;
  auto collector = std::make_unique<TestCollector>(testutil::rawCollector(Mode::Silent));
  const std::string url = collector->url();
  AgentChild agent({.Args = {url}, .Env = host.environment()});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitReady(10s));

  ASSERT_TRUE(waitFor([&] { return collector->connections() >= 1; }, 15s));
  auto firstAttempt = Clock::now();
  const size_t notes = testutil::privilegeNotes().size();
  ASSERT_TRUE(agent.waitForMessages(2 + notes, 20s));
  auto gaveUp = Clock::now() - firstAttempt;
  EXPECT_GE(gaveUp, 9500ms);
  EXPECT_LT(gaveUp, 14s);
  std::vector<std::string> messages = agent.messages();
  const std::regex timedOut("Error sending report: Post \"" + literal(url) +
                            "\": Operation timed out after 100\\d\\d milliseconds with 0 bytes received");
  EXPECT_TRUE(std::regex_match(messages.at(1 + notes), timedOut)) << messages.at(1 + notes);

  // The cycle overran the period: the next one starts at once and tries
  // again with its own report.
  EXPECT_TRUE(waitFor([&] { return collector->connections() >= 2; }, 3s));
  EXPECT_LT(Clock::now() - firstAttempt, 14s);

  // A stop now waits for that delivery; the collector going away ends it.
  ::kill(agent.pid(), SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(-1, agent.waitForExit(0ms)) << "the stop did not wait for the delivery";
  collector.reset();
  expectCleanExit(agent.waitForExit(15s));
  messages = agent.messages();
  ASSERT_EQ(4u + notes, messages.size()) << describe(messages);
  EXPECT_EQ(0u, messages[2 + notes].find("Error sending report: Post \"" + url + "\": ")) << messages[2 + notes];
  EXPECT_EQ("Shutting down agent...", messages[3 + notes]);
}

}  // namespace
