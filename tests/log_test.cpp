// SPDX-License-Identifier: Apache-2.0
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
    // A password may hold '/', '?' and '#', so an '@' anywhere after the
    // scheme ends the user information: more is masked, never less.
    {"password holding a slash", "https://agent:s3/cr3t@collector.example/api/report",
     "https://agent:xxxxx@collector.example/api/report"},
    {"password holding a question mark", "https://agent:s3?cr3t@collector.example/api/report",
     "https://agent:xxxxx@collector.example/api/report"},
    {"password holding a hash", "https://agent:s3#cr3t@collector.example/api/report",
     "https://agent:xxxxx@collector.example/api/report"},
    {"password holding all of them and at signs", "https://agent:a/b?c#d@e@collector.example:8443/x",
     "https://agent:xxxxx@collector.example:8443/x"},
    {"at sign and colon in the path", "https://collector.example/a:b@c/report",
     "https://collector.example/a:xxxxx@c/report"},
    {"at sign and colon in the query", "https://collector.example/api?to=a:b@c",
     "https://collector.example/api?to=a:xxxxx@c"},
    {"at sign and colon in a query right after the host", "https://collector.example?to=a:b@c",
     "https://collector.example?to=a:xxxxx@c"},
    {"at sign and colon in the fragment", "https://collector.example#a:b@c",
     "https://collector.example#a:xxxxx@c"},
    {"port before an at sign in the path", "https://agent@collector.example:8443/a@b",
     "https://agent@collector.example:xxxxx@b"},
    {"at sign without a colon before it", "https://collector.example/a@b", "https://collector.example/a@b"},
    {"at sign only before the scheme", "a:b@c://collector.example/", "a:b@c://collector.example/"},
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

TEST(ParseUserInfo, SpansUserAndPassword) {
  struct Case {
    const char* Name;
    const char* URL;
    std::optional<agent::UserInfo> Want;
  };
  const Case cases[] = {
      {"user and password", "https://u:pw@host/", agent::UserInfo{8, 9, 12}},
      {"empty password", "https://u:@host/", agent::UserInfo{8, 9, 10}},
      {"empty user", "https://:pw@host/", agent::UserInfo{8, 8, 11}},
      {"no scheme", "u:pw@host/", agent::UserInfo{0, 1, 4}},
      {"password with slash and at sign", "http://u:p/@q@h", agent::UserInfo{7, 8, 13}},
      {"user only", "https://u@host:1/", std::nullopt},
      {"no at sign", "https://host:1/", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, agent::parseUserInfo(c.URL));
  }
}

// What the HTTP library says of an exchange, with only the URL's user
// information masked, literal or percent-encoded.
TEST(RedactUserInfo, MasksOnlyTheUserInformation) {
  struct Case {
    const char* Name;
    const char* URL;
    const char* Text;
    const char* Want;
  };
  static const Case Cases[] = {
      {"one-character password elsewhere in the text", "http://quill:1@127.0.0.1:1/",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms", "Failed to connect to 127.0.0.1 port 1 after 0 ms"},
      {"letter password inside words", "http://quill:p@h/", "port http pp", "port http pp"},
      {"numeric password equal to the port", "http://quill:8080@h:8080/", "h port 8080: refused",
       "h port 8080: refused"},
      {"the URL quoted whole", "http://quill:p@h/", "redirect to http://quill:p@h/x",
       "redirect to http://quill:xxxxx@h/x"},
      {"user information alone, twice", "http://quill:80@h/", "quill:80 and quill:80", "quill:xxxxx and quill:xxxxx"},
      {"percent-encoded in the text", "http://quill:p@ss@h/", "to http://quill:p%40ss@h/", "to http://quill:xxxxx@h/"},
      {"lower-case escapes in the text", "http://quill:a/b@h/", "to quill:a%2fb@h", "to quill:xxxxx@h"},
      {"encoded in the URL, plain in the text", "http://quill:p%40ss@h/", "as quill:p@ss here", "as quill:xxxxx here"},
      {"encoded colon kept as written", "http://quill:pw@h/", "quill%3Apw", "quill%3Axxxxx"},
      {"the password without its user", "http://quill:s3cret@h/", "s3cret", "s3cret"},
      {"another user with the same password", "http://quill:s3cret@h/", "other:s3cret", "other:s3cret"},
      {"empty password", "http://quill:@h/", "quill: here", "quill: here"},
      {"no password", "http://quill@h/", "quill@h", "quill@h"},
      {"password with slash, question mark and hash", "http://u:a/b?c#d@h/", "u:a/b?c#d", "u:xxxxx"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, agent::redactUserInfo(c.Text, c.URL));
  }
}

TEST(DisplayURL, RedactsAndEncodesControlBytes) {
  EXPECT_EQ("http://u:xxxxx@h/a%0Ab%0D%09%7F%00", agent::displayURL(std::string("http://u:p@h/a\nb\r\t\x7f\0", 20)));
  EXPECT_EQ("https://h/caf\xc3\xa9%20", agent::displayURL("https://h/caf\xc3\xa9%20"));
}

TEST(StartupMessage, NamesHostAndTargetAsTheLogShowsIt) {
  struct Case {
    const char* Name;
    std::string Host, URL, Want;
  };
  const Case cases[] = {
      {"plain", "web-1", "https://collector.example/api/report",
       "Starting Quill Agent on web-1, Target: https://collector.example/api/report"},
      {"password", "web-1", "https://ops:s3cret@collector.example/api/report",
       "Starting Quill Agent on web-1, Target: https://ops:xxxxx@collector.example/api/report"},
      {"password with slash", "web-1", "https://ops:s3/cr3t@collector.example/api/report",
       "Starting Quill Agent on web-1, Target: https://ops:xxxxx@collector.example/api/report"},
      {"password with question mark", "web-1", "https://ops:s3?cr3t@collector.example/api/report",
       "Starting Quill Agent on web-1, Target: https://ops:xxxxx@collector.example/api/report"},
      {"password with hash", "web-1", "https://ops:s3#cr3t@collector.example/api/report",
       "Starting Quill Agent on web-1, Target: https://ops:xxxxx@collector.example/api/report"},
      {"control bytes", "web-1", "https://collector.example/a\nStarting\x1b[0m",
       "Starting Quill Agent on web-1, Target: https://collector.example/a%0AStarting%1B[0m"},
      {"empty", "", "", "Starting Quill Agent on , Target: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, agent::startupMessage(c.Host, c.URL));
  }
}

}  // namespace
