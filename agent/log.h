// SPDX-License-Identifier: Apache-2.0
// The agent's log: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time, no levels, no prefix, and the
// start-up line. Much of what the lines carry comes from outside (libcurl's
// descriptions, the collector's reason phrases, certificate names, the host
// name, mount points, paths): every message is encoded on its way into a
// line, in this one place, so that no outside text can split a line, forge
// one or send a terminal escape.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "agent/collector_url.h"

namespace agent {

// Writes one log line with one write(2) so lines from threads never interleave.
void logLine(std::string_view message);

// The line logLine writes for `message` at `when`, local time (TZ honoured),
// the message as encodeControlBytes writes it.
std::string formatLogLine(std::time_t when, std::string_view message);

// "Starting Quill Agent on <host>, Target: <url as CollectorURL::display
// shows it>".
std::string startupMessage(const std::string& hostName, const CollectorURL& url);

// `text` with every byte that could split, rewrite or hide a log line
// written as %XX (upper-case hex): the C0 control bytes (below 0x20, line
// feed, carriage return and ESC among them), DEL (0x7f), the C1 control
// characters U+0080 to U+009F in their UTF-8 form (each of their two bytes),
// and every byte that is not part of a well-formed UTF-8 sequence (so that
// the journal keeps the line as text). Every other byte, '%' included, stays
// as it is. formatLogLine applies it to every message.
std::string encodeControlBytes(std::string_view text);

}  // namespace agent
