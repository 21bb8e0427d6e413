#include "agent/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "tests/test_util.h"

namespace {

// Sets TZ for the scope and makes the C library read it again, both on entry
// and after restoring the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<testutil::ScopedEnv> env_;
};

// Mon Dec 15 05:20:00 UTC 2025.
constexpr std::time_t When = 1765776000;

struct LogCase {
  const char* Name;
  const char* Zone;
  std::time_t When;
  const char* Message;
  const char* Line;
};

const LogCase LogCases[] = {
    {"UTC", "UTC", When, "Shutting down agent...", "2025/12/15 05:20:00 Shutting down agent...\n"},
    {"zone ahead by a half hour", "<+0530>-5:30", When, "Disk collection timed out",
     "2025/12/15 10:50:00 Disk collection timed out\n"},
    {"zone behind, previous day", "<-10>10", When, "Network collection timed out",
     "2025/12/14 19:20:00 Network collection timed out\n"},
    {"zone rule in summer time", "CET-1CEST,M3.5.0,M10.5.0/3", 1751340600, "x",
     "2025/07/01 05:30:00 x\n"},
    {"single digits padded", "UTC", 946774861, "x", "2000/01/02 01:01:01 x\n"},
    {"percent sign kept as is", "UTC", When, "100%s %d", "2025/12/15 05:20:00 100%s %d\n"},
    {"empty message", "UTC", When, "", "2025/12/15 05:20:00 \n"},
};

TEST(FormatLogLine, LocalTimeThenMessage) {
  for (const LogCase& c : LogCases) {
    SCOPED_TRACE(c.Name);
    ScopedTimeZone zone(c.Zone);
    EXPECT_EQ(c.Line, agent::formatLogLine(c.When, c.Message));
  }
}

TEST(FormatLogLine, ZoneRestoredAfterScope) {
  std::string before = agent::formatLogLine(When, "m");
  {
    ScopedTimeZone zone("<-10>10");
    EXPECT_EQ("2025/12/14 19:20:00 m\n", agent::formatLogLine(When, "m"));
  }
  EXPECT_EQ(before, agent::formatLogLine(When, "m"));
}

struct RedactCase {
  const char* Name;
  const char* URL;
  const char* Redacted;
};

const RedactCase RedactCases[] = {
    {"no user information", "https://collector.example/api/report",
     "https://collector.example/api/report"},
    {"user only", "https://agent@collector.example/api/report",
     "https://agent@collector.example/api/report"},
    {"user only with port", "https://agent@collector.example:8443/api/report",
     "https://agent@collector.example:8443/api/report"},
    {"user and password", "https://agent:s3cret@collector.example/api/report",
     "https://agent:xxxxx@collector.example/api/report"},
    {"user and password with port", "https://agent:s3cret@collector.example:8443/api/report",
     "https://agent:xxxxx@collector.example:8443/api/report"},
    {"password holding a colon", "https://agent:s3:cr:et@collector.example/api/report",
     "https://agent:xxxxx@collector.example/api/report"},
    {"password holding an at sign", "https://agent:p@ss@collector.example/api/report",
     "https://agent:xxxxx@collector.example/api/report"},
    {"empty password", "https://agent:@collector.example/", "https://agent:xxxxx@collector.example/"},
    {"nothing after the host", "https://agent:s3cret@collector.example",
     "https://agent:xxxxx@collector.example"},
    {"IPv6 host", "https://[::1]:8443/api/report", "https://[::1]:8443/api/report"},
    {"IPv6 host with password", "https://agent:s3cret@[::1]:8443/api/report",
     "https://agent:xxxxx@[::1]:8443/api/report"},
    {"at sign in the path", "https://collector.example/a:b@c/report",
     "https://collector.example/a:b@c/report"},
    {"at sign in the query", "https://collector.example/api?to=a:b@c",
     "https://collector.example/api?to=a:b@c"},
    {"at sign in a query right after the host", "https://collector.example?to=a:b@c",
     "https://collector.example?to=a:b@c"},
    {"at sign in the fragment", "https://collector.example#a:b@c",
     "https://collector.example#a:b@c"},
    {"no scheme", "collector.example:8443/api/report", "collector.example:8443/api/report"},
    // Such a URL is refused for delivery, but its password must not reach
    // the log lines that name it.
    {"no scheme with password", "agent:s3cret@collector.example/api/report",
     "agent:xxxxx@collector.example/api/report"},
    {"empty", "", ""},
};

TEST(RedactURL, HidesOnlyThePassword) {
  for (const RedactCase& c : RedactCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Redacted, agent::redactURL(c.URL));
  }
}

}  // namespace
