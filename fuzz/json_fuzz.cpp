// SPDX-License-Identifier: Apache-2.0
// The JSON encoder: every text comes back from a JSON decoder as the input
// with each byte that starts no valid UTF-8 sequence replaced by U+FFFD;
// every finite double reads back to itself; a whole report is valid JSON.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/report.h"
#include "fuzz/fuzz_check.h"
#include "tests/support.h"

namespace {

// The text a decoder must return: the input, with each byte at which no
// well-formed UTF-8 sequence starts replaced by U+FFFD and decoding resumed
// at the next byte. Written as decode-then-validate, unlike the encoder's
// table of second-byte ranges.
std::string expectedText(std::string_view in) {
  static const std::string Replacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto lead = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
      len = 1, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4, cp = lead & 0x07u;
    }
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(in[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = cp << 6 | (b & 0x3Fu);
    }
    static constexpr uint32_t Minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= Minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += Replacement;
      ++i;
    }
  }
  return out;
}

// The encoded form itself: quoted, no raw control bytes, no < > &, no raw
// line or paragraph separator.
void checkEncoded(const std::string& encoded) {
  FUZZ_CHECK(encoded.size() >= 2 && encoded.front() == '"' && encoded.back() == '"');
  for (char c : encoded) {
    auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(encoded.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(encoded.find("\xE2\x80\xA9") == std::string::npos);
}

void checkString(std::string_view text) {
  std::string encoded;
  agent::appendJsonString(encoded, text);
  checkEncoded(encoded);
  nlohmann::json decoded = nlohmann::json::parse(encoded, nullptr, false);
  FUZZ_CHECK(!decoded.is_discarded() && decoded.is_string());
  FUZZ_CHECK(decoded.get<std::string>() == expectedText(text));

  // Appending keeps what was there.
  std::string appended = "x";
  agent::appendJsonString(appended, text);
  FUZZ_CHECK(appended == "x" + encoded);
}

void checkDouble(double value) {
  std::string text;
  agent::appendJsonDouble(text, value);
  if (!std::isfinite(value)) {
    FUZZ_CHECK(text == "0");
    return;
  }
  char* end = nullptr;
  double back = std::strtod(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size());
  FUZZ_CHECK(std::memcmp(&back, &value, sizeof value) == 0);  // -0 stays -0
  nlohmann::json decoded = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!decoded.is_discarded() && decoded.is_number());
  FUZZ_CHECK(decoded.get<double>() == value);
  double magnitude = std::fabs(value);
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  FUZZ_CHECK((text.find('e') != std::string::npos) == exponent);
  // Shortest: never longer than the shortest round-trip form plus the zeros
  // of plain notation.
  char shortest[64];
  auto res = std::to_chars(shortest, shortest + sizeof shortest, value);
  FUZZ_CHECK(res.ec == std::errc());
  FUZZ_CHECK(text.size() <= static_cast<size_t>(res.ptr - shortest) + 28);
}

// A report whose texts are the input's NUL-separated pieces and whose
// numbers and presence flags come from its first bytes.
void checkReport(std::string_view input) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      pieces.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.resize(std::max<size_t>(pieces.size(), 10));
  uint64_t bits = 0;
  std::memcpy(&bits, input.data(), std::min<size_t>(input.size(), sizeof bits));
  double timestamp = 0;
  std::memcpy(&timestamp, &bits, sizeof timestamp);
  if (!std::isfinite(timestamp)) timestamp = 0;

  agent::Report r;
  r.Hostname = pieces[0];
  r.IP = pieces[1];
  r.Timestamp = timestamp;
  r.CPU = pieces[2];
  r.Mem = pieces[3];
  if (bits & 1) r.Disk = std::vector<agent::DiskUsage>{{pieces[4], pieces[5], bits, bits >> 3, timestamp}};
  if (bits & 2) r.Connections = std::vector<agent::Connection>{{pieces[6], static_cast<uint32_t>(bits), pieces[7], static_cast<uint32_t>(bits >> 32), pieces[8], static_cast<int32_t>(bits)}};
  if (bits & 4) r.Processes = std::vector<agent::Process>{{static_cast<int32_t>(bits >> 16), pieces[9]}, {0, ""}};

  std::string encoded = testutil::encodeReport(r);
  nlohmann::json doc = nlohmann::json::parse(encoded, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object() && doc.size() == 8);
  FUZZ_CHECK(doc["hostname"] == expectedText(r.Hostname));
  FUZZ_CHECK(doc["ip"] == expectedText(r.IP));
  FUZZ_CHECK(doc["timestamp"].get<double>() == r.Timestamp);
  FUZZ_CHECK(doc["cpu_usage"] == expectedText(r.CPU));
  FUZZ_CHECK(doc["mem_usage"] == expectedText(r.Mem));
  FUZZ_CHECK(doc["disk_usage"].is_null() == !r.Disk);
  if (r.Disk) {
    const nlohmann::json& d = doc["disk_usage"].at(0);
    FUZZ_CHECK(d["mount"] == expectedText(pieces[4]) && d["device"] == expectedText(pieces[5]));
    FUZZ_CHECK(d["total"].get<uint64_t>() == bits && d["used"].get<uint64_t>() == bits >> 3);
  }
  FUZZ_CHECK(doc["connections"].is_null() == !r.Connections);
  if (r.Connections) {
    const nlohmann::json& c = doc["connections"].at(0);
    FUZZ_CHECK(c["local_ip"] == expectedText(pieces[6]) && c["remote_ip"] == expectedText(pieces[7]));
    FUZZ_CHECK(c["status"] == expectedText(pieces[8]));
    FUZZ_CHECK(c["local_port"].get<uint32_t>() == static_cast<uint32_t>(bits));
    FUZZ_CHECK(c["pid"].get<int32_t>() == static_cast<int32_t>(bits));
  }
  FUZZ_CHECK(doc["processes"].is_null() == !r.Processes);
  if (r.Processes) {
    FUZZ_CHECK(doc["processes"].size() == 2);
    FUZZ_CHECK(doc["processes"][0]["name"] == expectedText(pieces[9]));
    FUZZ_CHECK(doc["processes"][0]["pid"].get<int32_t>() == static_cast<int32_t>(bits >> 16));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzz::asText(data, size);
  checkString(input);
  if (size >= sizeof(double)) {
    double value;
    std::memcpy(&value, data, sizeof value);
    checkDouble(value);
    // The same bits as a magnitude near the agent's own figures.
    checkDouble(std::fmod(std::fabs(value), 1e4));
  }
  // The input's text as a number, when it reads as one.
  std::string text(input.substr(0, 64));
  char* end = nullptr;
  double parsed = std::strtod(text.c_str(), &end);
  if (end != text.c_str()) checkDouble(parsed);
  checkReport(input);
  return 0;
}
