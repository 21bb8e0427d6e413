// SPDX-License-Identifier: Apache-2.0
#include "agent/collector_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// What the log shows of a URL that libcurl's parser took: the URL rebuilt
// from the parse, the password masked. An '@' after the authority is the
// path's or the query's, and masks nothing.
TEST(CollectorURL, ShowsWhatItParsedWithThePasswordMasked) {
  struct Case {
    const char* Name;
    const char* URL;
    const char* Display;
    const char* Scheme;
    const char* Origin;
  };
  static const Case cases[] = {
      {"no user information", "https://collector.example/api/report", "https://collector.example/api/report",
       "https", "https://collector.example"},
      {"user only", "https://agent@collector.example/api/report", "https://agent@collector.example/api/report",
       "https", "https://collector.example"},
      {"user only with port", "https://agent@collector.example:8443/api/report",
       "https://agent@collector.example:8443/api/report", "https", "https://collector.example:8443"},
      {"user and password", "https://agent:s3cret@collector.example/api/report",
       "https://agent:xxxxx@collector.example/api/report", "https", "https://collector.example"},
      {"user and password with port", "https://agent:s3cret@collector.example:8443/api/report",
       "https://agent:xxxxx@collector.example:8443/api/report", "https", "https://collector.example:8443"},
      {"password holding colons", "https://agent:s3:cr:et@collector.example/api/report",
       "https://agent:xxxxx@collector.example/api/report", "https", "https://collector.example"},
      {"percent-encoded reserved characters in the password",
       "https://agent:a%40b%2Fc%3Fd%23e@collector.example/api/report",
       "https://agent:xxxxx@collector.example/api/report", "https", "https://collector.example"},
      {"empty password", "https://agent:@collector.example/", "https://agent:xxxxx@collector.example/", "https",
       "https://collector.example"},
      {"nothing after the host: the path libcurl asks for", "https://agent:s3cret@collector.example",
       "https://agent:xxxxx@collector.example/", "https", "https://collector.example"},
      {"IPv6 host", "https://[::1]:8443/api/report", "https://[::1]:8443/api/report", "https",
       "https://[::1]:8443"},
      {"IPv6 host with password", "https://agent:s3cret@[::1]:8443/api/report",
       "https://agent:xxxxx@[::1]:8443/api/report", "https", "https://[::1]:8443"},
      {"scheme in capitals", "HTTP://collector.example/api", "http://collector.example/api", "http",
       "http://collector.example"},
      {"at sign and colon in the path", "https://collector.example/a:b@c/report",
       "https://collector.example/a:b@c/report", "https", "https://collector.example"},
      {"at sign and colon in the query", "https://collector.example/api?to=a:b@c",
       "https://collector.example/api?to=a:b@c", "https", "https://collector.example"},
      {"at sign in the path after a port", "https://agent@collector.example:8443/a@b",
       "https://agent@collector.example:8443/a@b", "https", "https://collector.example:8443"},
      // The host that is posted to is the one shown: here the one before the
      // path, not the one after its '@'.
      {"a second host in the path", "http://127.0.0.1:19460/TAILSECRET@127.0.0.1:19461/",
       "http://127.0.0.1:19460/TAILSECRET@127.0.0.1:19461/", "http", "http://127.0.0.1:19460"},
      {"dot segments resolved as libcurl posts", "https://collector.example/a/../api/report",
       "https://collector.example/api/report", "https", "https://collector.example"},
      // libcurl takes a third slash for none: what it posts to is shown.
      {"three slashes", "https:///api/report", "https://api/report", "https", "https://api"},
      {"a foreign scheme parses, to be refused by name", "ftp://u:p@collector.example/r",
       "ftp://u:xxxxx@collector.example/r", "ftp", "ftp://collector.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const agent::CollectorURL url(c.URL);
    ASSERT_TRUE(url.parsed()) << url.problem();
    EXPECT_EQ("", url.problem());
    EXPECT_EQ(c.URL, url.text());
    EXPECT_EQ(c.Display, url.display());
    EXPECT_EQ(c.Scheme, url.scheme());
    EXPECT_EQ(c.Origin, url.origin());
  }
}

// A URL that does not parse says why once, and is shown masked by the
// cautious rule: from the first ':' after "://" to the last '@'.
TEST(CollectorURL, AURLThatDoesNotParseSaysWhyAndHidesThePassword) {
  const std::string hint =
      " (a password with reserved characters must be percent-encoded: %40 for @, %2F for /, %3F for ?, %23 for #)";
  struct Case {
    const char* Name;
    std::string URL;
    std::string Problem;
    std::string Display;
    const char* Scheme;
  };
  const Case cases[] = {
      {"raw slash in the password", "https://agent:s3/cr3t@collector.example/api/report",
       "the port is not a number from 0 to 65535" + hint, "https://agent:xxxxx@collector.example/api/report",
       "https"},
      {"raw question mark in the password", "https://agent:s3?cr3t@collector.example/api/report",
       "the port is not a number from 0 to 65535" + hint, "https://agent:xxxxx@collector.example/api/report",
       "https"},
      {"raw hash in the password", "https://agent:s3#cr3t@collector.example/api/report",
       "the port is not a number from 0 to 65535" + hint, "https://agent:xxxxx@collector.example/api/report",
       "https"},
      {"raw at sign in the password", "https://agent:p@ss@collector.example/api/report",
       "it names no valid host" + hint, "https://agent:xxxxx@collector.example/api/report", "https"},
      {"all of them", "https://agent:a/b?c#d@e@collector.example:8443/x",
       "the port is not a number from 0 to 65535" + hint,
       "https://agent:xxxxx@collector.example:8443/x", "https"},
      {"port out of range", "https://collector.example:99999/api", "the port is not a number from 0 to 65535",
       "https://collector.example:99999/api", "https"},
      {"line feed", "https://collector.example/a\nb", "the path is not valid",
       "https://collector.example/a\nb", "https"},
      {"space in the host", "https://collector example/", "it names no valid host",
       "https://collector example/", "https"},
      {"no scheme", "collector.example:8443/api/report", "it names no scheme", "collector.example:8443/api/report",
       ""},
      {"no scheme with password", "agent:s3cret@collector.example/api/report", "it names no scheme" + hint,
       "agent:xxxxx@collector.example/api/report", ""},
      {"a NUL byte, which would end the URL early", std::string("https://agent:pw\0x@collector.example/", 37),
       "it holds a NUL byte" + hint, "https://agent:xxxxx@collector.example/", "https"},
      {"empty", "", "it is empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const agent::CollectorURL url(c.URL);
    EXPECT_FALSE(url.parsed());
    EXPECT_EQ(nullptr, url.handle());
    EXPECT_EQ(c.Problem, url.problem());
    EXPECT_EQ(c.Display, url.display());
    EXPECT_EQ(c.Scheme, url.scheme());
    EXPECT_EQ("", url.origin());
  }
}

TEST(CollectorURL, MovedKeepsItsParse) {
  agent::CollectorURL from("https://agent:pw@collector.example/api");
  agent::CollectorURL to(std::move(from));
  EXPECT_TRUE(to.parsed());
  EXPECT_EQ("https://agent:xxxxx@collector.example/api", to.display());
  EXPECT_EQ("agent:xxxxx", to.redact("agent:pw"));
  agent::CollectorURL other("");
  other = std::move(to);
  EXPECT_TRUE(other.parsed());
  EXPECT_EQ("https://collector.example", other.origin());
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
      {"at sign only before the scheme", "a:b@c://collector.example/", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, agent::parseUserInfo(c.URL));
  }
}

// What the HTTP library says of an exchange, with only the URL's user
// information masked, literal or percent-encoded.
TEST(CollectorURL, RedactMasksOnlyTheUserInformation) {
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
      {"a raw at sign: masked cautiously", "http://quill:p@ss@h/", "to http://quill:p%40ss@h/",
       "to http://quill:xxxxx@h/"},
      {"lower-case escapes in the text", "http://quill:a%2Fb@h/", "to quill:a%2fb@h", "to quill:xxxxx@h"},
      {"encoded in the URL, plain in the text", "http://quill:p%40ss@h/", "as quill:p@ss here", "as quill:xxxxx here"},
      {"encoded colon kept as written", "http://quill:pw@h/", "quill%3Apw", "quill%3Axxxxx"},
      {"encoded colon inside the user", "http://qu%3Aill:pw@h/", "qu:ill:pw", "qu:ill:xxxxx"},
      {"the password without its user", "http://quill:s3cret@h/", "s3cret", "s3cret"},
      {"another user with the same password", "http://quill:s3cret@h/", "other:s3cret", "other:s3cret"},
      {"empty password", "http://quill:@h/", "quill: here", "quill: here"},
      {"an escape that is none, sent as written", "http://quill:p%zz@h/", "to quill:p%zz@h", "to quill:xxxxx@h"},
      {"no password", "http://quill@h/", "quill@h", "quill@h"},
      {"raw slash, question mark and hash: masked cautiously", "http://u:a/b?c#d@h/", "u:a/b?c#d", "u:xxxxx"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, agent::CollectorURL(c.URL).redact(c.Text));
  }
}

}  // namespace
