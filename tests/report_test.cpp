// SPDX-License-Identifier: Apache-2.0
#include "agent/report.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support.h"
#include "tests/test_util.h"

namespace {

using namespace std::string_view_literals;
using agent::Connection;
using agent::DiskUsage;
using agent::Process;
using agent::Report;
using nlohmann::json;

std::string encodeDouble(double value) {
  std::string out;
  agent::appendJsonDouble(out, value);
  return out;
}

std::string encodeString(std::string_view text) {
  std::string out;
  agent::appendJsonString(out, text);
  return out;
}

struct DoubleCase {
  const char* Name;
  double Value;
  const char* Text;
};

// Magnitudes from 1e-6 up to but not including 1e21 are expected in plain notation, other nonzero
// ones with an exponent that carries a sign and no leading zeros. Digits are the fewest that read
// back to the same double, padded with zeros where the plain form needs more places: the double
// below 1e21 is exactly 999999999999999868928, but sixteen nines identify it, so the text is those
// and five zeros.
const DoubleCase DoubleCases[] = {
    {"zero", 0.0, "0"},
    {"negative zero", -0.0, "-0"},
    {"whole percentage", 100.0, "100"},
    {"one decimal", 12.3, "12.3"},
    {"three decimals", 12.345, "12.345"},
    {"long fraction of a sum", 0.1 + 0.2, "0.30000000000000004"},
    {"long fraction of a share", 100.0 / 3.0, "33.333333333333336"},
    {"small plain", 0.000123, "0.000123"},
    {"lower plain bound", 1e-6, "0.000001"},
    {"just above lower bound", 1.5e-6, "0.0000015"},
    {"just below lower bound", 9.99e-7, "9.99e-7"},
    {"one digit small exponent", 1e-7, "1e-7"},
    {"mantissa small exponent", 1.5e-7, "1.5e-7"},
    {"two digit small exponent", 1.234e-10, "1.234e-10"},
    {"smallest subnormal", 5e-324, "5e-324"},
    {"timestamp", 1765776000.0, "1765776000"},
    {"whole beyond 2^53", 9007199254740994.0, "9007199254740994"},
    {"largest power in plain range", 1e20, "100000000000000000000"},
    {"long digits in plain range", 1.2345678901234568e20, "123456789012345680000"},
    {"largest double below 1e21", std::nextafter(1e21, 0.0), "999999999999999900000"},
    {"upper bound", 1e21, "1e+21"},
    {"mantissa large exponent", 1.5e21, "1.5e+21"},
    {"three digit exponent", 1.234e300, "1.234e+300"},
    {"largest double", DBL_MAX, "1.7976931348623157e+308"},
    {"negative fraction", -12.5, "-12.5"},
    {"negative small", -1e-7, "-1e-7"},
    {"negative large", -1e21, "-1e+21"},
};

TEST(AppendJsonDouble, WritesShortestRoundTripText) {
  for (const DoubleCase& c : DoubleCases) {
    SCOPED_TRACE(c.Name);
    std::string text = encodeDouble(c.Value);
    EXPECT_EQ(c.Text, text);

    // The text reads back to the very same double, sign of zero included.
    double back = 1;
    // The target starts at 1, a value no case has, so a parse that failed and left it alone would
    // also show up in the comparison below.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(std::errc(), ec);
    EXPECT_EQ(text.data() + text.size(), end);
    EXPECT_EQ(c.Value, back);
    // -0.0 == 0.0 holds, so only the sign bit tells the two apart.
    EXPECT_EQ(std::signbit(c.Value), std::signbit(back));

    // A JSON parser must accept the text as well. The sign of zero is not compared here, as "-0"
    // may be read as an integer, which has no negative zero.
    json decoded = json::parse(text);
    EXPECT_EQ(c.Value, decoded.get<double>());
  }
}

// JSON has no notation for NaN or the infinities; printing them as such would make the whole
// report unreadable to a parser.
TEST(AppendJsonDouble, NonFiniteWritesZero) {
  static const double Cases[] = {std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
  for (double value : Cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ("0", encodeDouble(value));
  }
}

// The encoder adds to the buffer and must not clear it, unlike encodeReportInto below, which
// replaces what the buffer held.
TEST(AppendJsonDouble, AppendsToExistingText) {
  std::string out = "[";
  agent::appendJsonDouble(out, 2.5);
  EXPECT_EQ("[2.5", out);
}

struct StringCase {
  const char* Name;
  std::string_view Input;
  std::string_view Json;     // what the encoder writes, quotes included
  std::string_view Decoded;  // what a JSON reader gets back
};

// U+FFFD in UTF-8, what each invalid byte reads back as.
#define REPL "\xEF\xBF\xBD"

// Each byte of an invalid sequence gets a replacement of its own: E2 82 before "A" gives two, and
// "A" survives. C0 AF would decode to "/", which has a one-byte form; ED A0 80 would be the
// surrogate U+D800, and F4 90 80 80 the value 0x110000, past the last code point. In the literals,
// "\xA8" and "b" are split because the hex escape would swallow the letter, and the sv suffix on
// one piece applies to the whole joined literal, REPL included.
const StringCase StringCases[] = {
    {"empty", ""sv, R"("")"sv, ""sv},
    {"plain ASCII", "sda1 /boot"sv, R"("sda1 /boot")"sv, "sda1 /boot"sv},
    {"quotation mark", "a\"b"sv, R"("a\"b")"sv, "a\"b"sv},
    {"backslash", "a\\b"sv, R"("a\\b")"sv, "a\\b"sv},
    {"backspace", "\b"sv, R"("\b")"sv, "\b"sv},
    {"form feed", "\f"sv, R"("\f")"sv, "\f"sv},
    {"line feed", "\n"sv, R"("\n")"sv, "\n"sv},
    {"carriage return", "\r"sv, R"("\r")"sv, "\r"sv},
    {"tab in a mount point", "/mnt/a\tb"sv, R"("/mnt/a\tb")"sv, "/mnt/a\tb"sv},
    {"NUL byte", "a\0b"sv, R"("a\u0000b")"sv, "a\0b"sv},
    {"byte 0x01", "\x01"sv, R"("\u0001")"sv, "\x01"sv},
    {"vertical tab", "\v"sv, R"("\u000b")"sv, "\v"sv},
    {"byte 0x1f", "\x1f"sv, R"("\u001f")"sv, "\x1f"sv},
    {"DEL passes", "\x7f"sv, "\"\x7f\""sv, "\x7f"sv},
    {"space and tilde pass", " ~"sv, R"(" ~")"sv, " ~"sv},
    {"less, greater, ampersand", "<a>&"sv, R"("\u003ca\u003e\u0026")"sv, "<a>&"sv},
    {"line separator", "a\xE2\x80\xA8" "b"sv, R"("a\u2028b")"sv, "a\xE2\x80\xA8" "b"sv},
    {"paragraph separator", "\xE2\x80\xA9"sv, R"("\u2029")"sv, "\xE2\x80\xA9"sv},
    {"neighbours of the separators pass", "\xE2\x80\xA7\xE2\x80\xAA"sv,
     "\"\xE2\x80\xA7\xE2\x80\xAA\""sv, "\xE2\x80\xA7\xE2\x80\xAA"sv},
    {"two-byte", "caf\xC3\xA9"sv, "\"caf\xC3\xA9\""sv, "caf\xC3\xA9"sv},
    {"three-byte", "\xE2\x82\xAC"sv, "\"\xE2\x82\xAC\""sv, "\xE2\x82\xAC"sv},
    {"four-byte", "\xF0\x9F\x98\x80"sv, "\"\xF0\x9F\x98\x80\""sv, "\xF0\x9F\x98\x80"sv},
    {"lowest and highest of each length",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv,
     "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\""sv,
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv},
    {"overlong two-byte C0", "\xC0\xAF"sv, R"("\ufffd\ufffd")"sv, REPL REPL ""sv},
    {"overlong two-byte C1", "\xC1\xBF"sv, R"("\ufffd\ufffd")"sv, REPL REPL ""sv},
    {"overlong three-byte", "\xE0\x9F\xBF"sv, R"("\ufffd\ufffd\ufffd")"sv, REPL REPL REPL ""sv},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF"sv, R"("\ufffd\ufffd\ufffd\ufffd")"sv,
     REPL REPL REPL REPL ""sv},
    {"high surrogate", "\xED\xA0\x80"sv, R"("\ufffd\ufffd\ufffd")"sv, REPL REPL REPL ""sv},
    {"low surrogate", "\xED\xBF\xBF"sv, R"("\ufffd\ufffd\ufffd")"sv, REPL REPL REPL ""sv},
    {"above U+10FFFF", "\xF4\x90\x80\x80"sv, R"("\ufffd\ufffd\ufffd\ufffd")"sv,
     REPL REPL REPL REPL ""sv},
    {"lead F5", "\xF5\x80\x80\x80"sv, R"("\ufffd\ufffd\ufffd\ufffd")"sv, REPL REPL REPL REPL ""sv},
    {"bytes FE and FF", "\xFE\xFF"sv, R"("\ufffd\ufffd")"sv, REPL REPL ""sv},
    {"truncated inside the text", "\xE2\x82" "A"sv, R"("\ufffd\ufffdA")"sv, REPL REPL "A"sv},
    {"truncated at the end", "a\xF0\x9F\x98"sv, R"("a\ufffd\ufffd\ufffd")"sv,
     "a" REPL REPL REPL ""sv},
    {"lead before a non-continuation", "\xC3("sv, R"("\ufffd(")"sv, REPL "("sv},
    {"stray continuation between valid", "\xC3\xA9\x80\xC3\xA9"sv, "\"\xC3\xA9\\ufffd\xC3\xA9\""sv,
     "\xC3\xA9" REPL "\xC3\xA9"sv},
    {"invalid byte before an escape", "\xFF<\n"sv, R"("\ufffd\u003c\n")"sv, REPL "<\n"sv},
};

#undef REPL

TEST(AppendJsonString, EscapesAndReplaces) {
  for (const StringCase& c : StringCases) {
    SCOPED_TRACE(c.Name);
    std::string text = encodeString(c.Input);
    EXPECT_EQ(c.Json, text);
    // The parser throws on invalid UTF-8, so a bad byte passed through unchanged would fail here
    // too.
    json decoded = json::parse(text);
    EXPECT_EQ(c.Decoded, decoded.get<std::string>());
  }
}

// A reader's view of an encoded report, to check that every field survives.
Report decodeReport(const json& j) {
  // Turns a JSON null into an absent sequence and an array into a present one. The element type is
  // taken from what entry returns.
  auto sequence = [](const json& v, auto entry) {
    using T = decltype(entry(v));
    std::optional<std::vector<T>> out;
    // Looping over a null visits nothing, so without this return an absent sequence would come
    // back as an empty one and the two could not be told apart.
    if (v.is_null()) return out;
    out.emplace();
    for (const json& e : v) out->push_back(entry(e));
    return out;
  };
  Report r;
  // at() throws when a key is missing, so a dropped field fails the test instead of leaving a
  // default behind.
  r.Hostname = j.at("hostname").get<std::string>();
  r.IP = j.at("ip").get<std::string>();
  r.Timestamp = j.at("timestamp").get<double>();
  r.CPU = j.at("cpu_usage").get<std::string>();
  r.Mem = j.at("mem_usage").get<std::string>();
  // Entries are built by position, so the order here must follow the struct's members; two
  // neighbours of one type, such as total and used, would swap without a compile error.
  r.Disk = sequence(j.at("disk_usage"), [](const json& e) {
    return DiskUsage{e.at("mount").get<std::string>(), e.at("device").get<std::string>(),
                     e.at("total").get<uint64_t>(), e.at("used").get<uint64_t>(),
                     e.at("percent").get<double>()};
  });
  r.Connections = sequence(j.at("connections"), [](const json& e) {
    return Connection{e.at("local_ip").get<std::string>(), e.at("local_port").get<uint32_t>(),
                      e.at("remote_ip").get<std::string>(), e.at("remote_port").get<uint32_t>(),
                      e.at("status").get<std::string>(), e.at("pid").get<int32_t>()};
  });
  r.Processes = sequence(j.at("processes"), [](const json& e) {
    return Process{e.at("pid").get<int32_t>(), e.at("name").get<std::string>()};
  });
  return r;
}

// The expected texts in ReportCases repeat these values letter by letter, so a change here needs
// the same change there.
Report baseReport() {
  Report r;
  r.Hostname = "web-01";
  r.IP = "10.0.0.5";
  r.Timestamp = 1765776000;
  r.CPU = "12.5%";
  r.Mem = "100.0%";
  return r;
}

struct ReportCase {
  const char* Name;
  Report Input;
  std::string_view Json;
  Report Decoded;  // Input with invalid bytes read back as U+FFFD
};

Report withSequences(std::optional<std::vector<DiskUsage>> disk,
                     std::optional<std::vector<Connection>> conns,
                     std::optional<std::vector<Process>> procs) {
  Report r = baseReport();
  r.Disk = std::move(disk);
  r.Connections = std::move(conns);
  r.Processes = std::move(procs);
  return r;
}

// Present but empty sequences.
const std::vector<DiskUsage> NoDisks;
// Namespace-scope objects in one file are initialized from top to bottom, so these and FullReport
// must stay above ReportCases, which copies them.
const std::vector<Connection> NoConnections;
const std::vector<Process> NoProcesses;

// Puts values at the ends of their types, a tab, an invalid byte and characters that need escaping
// into one document. The first percentage is not 125026965504 / 500107862016, which is 25 percent:
// the encoder must write the field as given and not work it out. Remote ports are 32 bits wide
// here, and UINT32_MAX must pass unchanged.
const Report FullReport = withSequences(
    std::vector<DiskUsage>{
        {"/", "sda1", 500107862016, 125026965504, 26.31578947368421},
        {"/mnt/a\tb\xFF", "mapper/vg-data", UINT64_MAX, 0, 0},
    },
    std::vector<Connection>{
        {"10.0.0.5", 22, "192.168.1.20", 51514, "ESTABLISHED", 812},
        {"::", 53, "::", 0, "NONE", 0},
        {"::ffff:127.0.0.1", 65535, "fe80::1", UINT32_MAX, "", INT32_MIN},
    },
    std::vector<Process>{
        {812, "sshd"},
        {INT32_MAX, "a<b>&c"},
        {7, ""},
    });

// The texts are compared as they stand, so key order and the lack of spaces count.
const ReportCase ReportCases[] = {
    {"all sequences absent", withSequences(std::nullopt, std::nullopt, std::nullopt),
     R"({"hostname":"web-01","ip":"10.0.0.5","timestamp":1765776000,"cpu_usage":"12.5%",)"
     R"("mem_usage":"100.0%","disk_usage":null,"connections":null,"processes":null})"sv,
     withSequences(std::nullopt, std::nullopt, std::nullopt)},
    {"all sequences present and empty", withSequences(NoDisks, NoConnections, NoProcesses),
     R"({"hostname":"web-01","ip":"10.0.0.5","timestamp":1765776000,"cpu_usage":"12.5%",)"
     R"("mem_usage":"100.0%","disk_usage":[],"connections":[],"processes":[]})"sv,
     withSequences(NoDisks, NoConnections, NoProcesses)},
    {"empty disk beside absent connections", withSequences(NoDisks, std::nullopt, NoProcesses),
     R"({"hostname":"web-01","ip":"10.0.0.5","timestamp":1765776000,"cpu_usage":"12.5%",)"
     R"("mem_usage":"100.0%","disk_usage":[],"connections":null,"processes":[]})"sv,
     withSequences(NoDisks, std::nullopt, NoProcesses)},
    {"entries in every sequence", FullReport,
     R"({"hostname":"web-01","ip":"10.0.0.5","timestamp":1765776000,"cpu_usage":"12.5%",)"
     R"("mem_usage":"100.0%","disk_usage":[)"
     R"({"mount":"/","device":"sda1","total":500107862016,"used":125026965504,)"
     R"("percent":26.31578947368421},)"
     R"({"mount":"/mnt/a\tb\ufffd","device":"mapper/vg-data","total":18446744073709551615,)"
     R"("used":0,"percent":0}],)"
     R"("connections":[)"
     R"({"local_ip":"10.0.0.5","local_port":22,"remote_ip":"192.168.1.20",)"
     R"("remote_port":51514,"status":"ESTABLISHED","pid":812},)"
     R"({"local_ip":"::","local_port":53,"remote_ip":"::","remote_port":0,)"
     R"("status":"NONE","pid":0},)"
     R"({"local_ip":"::ffff:127.0.0.1","local_port":65535,"remote_ip":"fe80::1",)"
     R"("remote_port":4294967295,"status":"","pid":-2147483648}],)"
     R"("processes":[{"pid":812,"name":"sshd"},{"pid":2147483647,"name":"a\u003cb\u003e\u0026c"},)"
     R"({"pid":7,"name":""}]})"sv,
     [] {
       // Only the mount with byte FF differs after the round trip: it comes back as EF BF BD, the
       // UTF-8 form of U+FFFD. The tab is restored by the parser.
       Report r = FullReport;
       (*r.Disk)[1].Mount = "/mnt/a\tb\xEF\xBF\xBD";
       return r;
     }()},
};

TEST(EncodeReport, WritesExactDocument) {
  for (const ReportCase& c : ReportCases) {
    SCOPED_TRACE(c.Name);
    std::string text = testutil::encodeReport(c.Input);
    EXPECT_EQ(c.Json, text);
    // Decoded, not Input, is the reference, because the replacement of a byte cannot be undone.
    EXPECT_EQ(c.Decoded, decodeReport(json::parse(text)));
  }
}

// A kept buffer gets exactly the document encodeReport writes, whatever it
// held before, in each case in turn and then in the reverse order.
TEST(EncodeReportInto, ReplacesWhatTheBufferHeld) {
  std::string kept = "stale text from an earlier cycle";
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(ReportCases); ++i) {
      const ReportCase& c = ReportCases[pass == 0 ? i : std::size(ReportCases) - 1 - i];
      SCOPED_TRACE(c.Name);
      agent::encodeReportInto(c.Input, kept);
      EXPECT_EQ(c.Json, kept);
    }
  }
}

Report reportWithConnections(size_t count) {
  Report r;
  // Makes the sequence present before push_back reaches into it; with a count of 0 it would be
  // written as [] and not null.
  r.Connections.emplace();
  for (size_t i = 0; i < count; ++i) {
    r.Connections->push_back(Connection{"10.0.0.1", 443, "192.168.1.20", static_cast<uint32_t>(i), "ESTABLISHED", 7});
  }
  return r;
}

// The storage is written again in place for a report of the same size, and
// let go once it is over twice what a report can need.
TEST(EncodeReportInto, ReusesStorageAndLetsGoOfAPassedLoad) {
  // 5000 entries of 114 to 117 bytes each, so the document is longer than 570,000 bytes.
  const Report big = reportWithConnections(5000);
  std::string kept;
  agent::encodeReportInto(big, kept);
  // Taken after the first encoding, which may still grow the buffer; only the second one must
  // leave the storage where it is. The pointer is compared, not read through.
  const char* storage = kept.data();
  const size_t bigCapacity = kept.capacity();
  agent::encodeReportInto(big, kept);
  EXPECT_EQ(storage, kept.data());
  EXPECT_EQ(testutil::encodeReport(big), kept);

  const Report small = reportWithConnections(3);
  agent::encodeReportInto(small, kept);
  EXPECT_EQ(testutil::encodeReport(small), kept);
  // Three entries take about 350 bytes, while a hundredth of the big capacity is more than 5,700,
  // so the bound leaves room for some spare capacity but not for the old storage.
  EXPECT_LT(kept.capacity(), bigCapacity / 100);
}

}  // namespace
