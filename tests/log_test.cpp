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

// Every message is encoded on its way into a line: text from outside can
// neither end the line, nor forge the next one, nor drive a terminal.
TEST(EncodeControlBytes, EncodesWhatCouldSplitOrHideALine) {
  struct Case {
    const char* Name;
    std::string Text, Want;
  };
  const Case cases[] = {
      {"plain text", "Post \"https://h/api\": 404 Not Found", "Post \"https://h/api\": 404 Not Found"},
      {"percent sign and escapes kept as written", "100% %0A %zz", "100% %0A %zz"},
      {"line feed and carriage return", "a\nb\rc", "a%0Ab%0Dc"},
      {"a forged line after a line feed", "evil\n2026/01/01 00:00:00 Shutting down agent...",
       "evil%0A2026/01/01 00:00:00 Shutting down agent..."},
      {"escape sequence", "x\x1b[2J", "x%1B[2J"},
      {"tab, NUL and DEL", std::string("\t\0\x7f", 3), "%09%00%7F"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"C1 control characters", "a\xc2\x85" "b\xc2\x9b" "2J", "a%C2%85b%C2%9B2J"},
      {"a lone continuation byte", "a\x80z", "a%80z"},
      {"a cut sequence", "a\xe2\x82", "a%E2%82"},
      {"a sequence cut by a line feed", "\xe2\n\x82", "%E2%0A%82"},
      {"an overlong form", "\xc0\xaf", "%C0%AF"},
      {"a surrogate", "\xed\xa0\x80", "%ED%A0%80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "%F4%90%80%80"},
      {"bytes that never begin a sequence", "\xfe\xff", "%FE%FF"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, agent::encodeControlBytes(c.Text));
    ScopedTimeZone zone("UTC");
    EXPECT_EQ("2025/12/15 05:20:00 " + c.Want + "\n", agent::formatLogLine(When, c.Text));
  }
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
      {"encoded password", "web-1", "https://ops:s3%2Fcr%40t@collector.example/api/report",
       "Starting Quill Agent on web-1, Target: https://ops:xxxxx@collector.example/api/report"},
      {"raw slash in the password: no URL, masked cautiously", "web-1",
       "https://ops:s3/cr3t@collector.example/api/report",
       "Starting Quill Agent on web-1, Target: https://ops:xxxxx@collector.example/api/report"},
      {"raw hash in the password: no URL, masked cautiously", "web-1",
       "https://ops:s3#cr3t@collector.example/api/report",
       "Starting Quill Agent on web-1, Target: https://ops:xxxxx@collector.example/api/report"},
      {"empty", "", "", "Starting Quill Agent on , Target: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, agent::startupMessage(c.Host, agent::CollectorURL(c.URL)));
  }
}

// The host name and the URL come from outside: the line that names them
// stays one line.
TEST(StartupMessage, HostileHostNameAndURLStayOnOneLine) {
  ScopedTimeZone zone("UTC");
  const std::string line = agent::formatLogLine(
      When, agent::startupMessage("evil\n2026/01/01 00:00:00 Shutting down agent...\x1b[2J",
                                  agent::CollectorURL("https://collector.example/a\nStarting\x1b[0m")));
  EXPECT_EQ(
      "2025/12/15 05:20:00 Starting Quill Agent on evil%0A2026/01/01 00:00:00 Shutting down agent...%1B[2J, "
      "Target: https://collector.example/a%0AStarting%1B[0m\n",
      line);
}

}  // namespace
