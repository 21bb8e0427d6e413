// The agent's log: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time, no levels, no prefix.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace agent {

// Writes one log line with one write(2) so lines from threads never interleave.
void logLine(std::string_view message);

// The line logLine writes for `message` at `when`, local time (TZ honoured).
std::string formatLogLine(std::time_t when, std::string_view message);

// `url` with any password replaced by "xxxxx" ("https://user:xxxxx@host/..."),
// for log lines; delivery keeps using the real URL.
std::string redactURL(std::string_view url);

}  // namespace agent
