// SPDX-License-Identifier: Apache-2.0
#include "agent/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/huge_pages.h"
#include "base/text.h"

namespace agent {
namespace {

// Room for any integer or shortest double text with its exponent.
constexpr size_t NumberBufferSize = 40;

// Bytes of the encoded records apart from their texts and numbers (keys,
// quotes, punctuation, a separating comma), and the widest numbers.
constexpr size_t ReportFixedSize = 120;
constexpr size_t DiskFixedSize = 53;
constexpr size_t ConnectionFixedSize = 79;
constexpr size_t ProcessFixedSize = 19;
constexpr size_t MaxUint32Digits = 10;
constexpr size_t MaxInt32Digits = 11;
constexpr size_t MaxUint64Digits = 20;
constexpr size_t MaxDoubleDigits = 24;

void appendRaw(std::string& out, std::string_view text) { out.append(text.data(), text.size()); }

template <typename Int>
void appendJsonInt(std::string& out, Int value) {
  char buf[NumberBufferSize];
  // Cannot fail: the buffer holds any 64-bit integer.
  const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

// How a byte of a text is written: passed through, escaped by a short form
// or \u00xx, or the start of a multi-byte sequence to be checked.
enum ByteClass : unsigned char { Plain, Escape, Multi };

constexpr std::array<ByteClass, 256> makeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (size_t b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      classes[b] = Escape;
    } else if (b >= 0x80) {
      classes[b] = Multi;
    } else {
      classes[b] = Plain;  // includes DEL (0x7f), which JSON allows as is
    }
  }
  return classes;
}

constexpr std::array<ByteClass, 256> ByteClasses = makeByteClasses();

void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': appendRaw(out, "\\\""); return;
    case '\\': appendRaw(out, "\\\\"); return;
    case '\b': appendRaw(out, "\\b"); return;
    case '\f': appendRaw(out, "\\f"); return;
    case '\n': appendRaw(out, "\\n"); return;
    case '\r': appendRaw(out, "\\r"); return;
    case '\t': appendRaw(out, "\\t"); return;
    default: break;
  }
  // Other control bytes and < > &: the latter keep the document safe to
  // embed in HTML on the collector's side.
  static constexpr char Hex[] = "0123456789abcdef";
  char buf[6] = {'\\', 'u', '0', '0', Hex[b >> 4], Hex[b & 0xf]};
  out.append(buf, sizeof buf);
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 when
// none does. The second byte's range depends on the lead byte so that
// overlong forms (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and
// code points above U+10FFFF (F4 90..BF, F5..FF) are all rejected.
size_t validSequenceLength(std::string_view text, size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!isContinuation(static_cast<unsigned char>(text[i + k]))) return 0;
  }
  return len;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  size_t runStart = 0;  // start of bytes not yet written, all passed as is
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    ByteClass cls = ByteClasses[b];
    if (cls == Plain) {
      ++i;
      continue;
    }
    if (cls == Multi) {
      size_t len = validSequenceLength(text, i);
      if (len == 3 && b == 0xE2 && text[i + 1] == '\x80' &&
          (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        // U+2028 and U+2029 are valid JSON but end lines in JavaScript.
        out.append(text.data() + runStart, i - runStart);
        appendRaw(out, text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      } else if (len > 0) {
        i += len;
        continue;
      } else {
        // Per byte: where no well-formed sequence starts, this one byte
        // becomes U+FFFD and decoding resumes at the next byte, so a
        // truncated three-byte sequence E2 82 gives two replacements.
        out.append(text.data() + runStart, i - runStart);
        appendRaw(out, "\\ufffd");
        len = 1;
      }
      i += len;
      runStart = i;
      continue;
    }
    out.append(text.data() + runStart, i - runStart);
    appendEscape(out, b);
    ++i;
    runStart = i;
  }
  out.append(text.data() + runStart, text.size() - runStart);
  out.push_back('"');
}

void appendJsonDouble(std::string& out, double value) {
  // The agent only produces finite values; should one ever slip through,
  // "0" keeps the document valid JSON where NaN or Infinity would not.
  if (!std::isfinite(value)) {
    out.push_back('0');
    return;
  }
  if (value == 0) {
    appendRaw(out, std::signbit(value) ? "-0" : "0");
    return;
  }
  // The shortest round-trip digits in scientific form, "d.ddde+XX", give the
  // significant digits and the decimal exponent; the layout is ours.
  char sci[NumberBufferSize];
  // Cannot fail: any double takes at most 24 bytes in this form.
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  char digits[20];
  size_t nDigits = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nDigits++] = *q;
  }
  int exponent = 0;
  const char* expText = e + 1;
  if (*expText == '+') ++expText;
  // Cannot fail: to_chars wrote the exponent.
  base::parseDecimal(std::string_view(expText, static_cast<size_t>(end - expText)), exponent);

  const auto n = static_cast<int>(nDigits);
  if (exponent >= -6 && exponent < 21) {
    if (exponent >= n - 1) {
      // Whole: the digits, then zeros up to the units place.
      out.append(digits, nDigits);
      out.append(static_cast<size_t>(exponent - (n - 1)), '0');
    } else if (exponent >= 0) {
      out.append(digits, static_cast<size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits + exponent + 1, nDigits - static_cast<size_t>(exponent + 1));
    } else {
      appendRaw(out, "0.");
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, nDigits);
    }
    return;
  }
  // Exponent notation: the mantissa as to_chars wrote it, then the exponent
  // with its sign and at least two digits, except e-0d which becomes e-d.
  out.append(p, static_cast<size_t>(e - p));
  out.push_back('e');
  if (e[1] == '-' && e[2] == '0' && end - e == 4) {
    out.push_back('-');
    out.push_back(e[3]);
  } else {
    out.append(e + 1, static_cast<size_t>(end - e - 1));
  }
}

namespace {

void appendDisk(std::string& out, const DiskUsage& d) {
  appendRaw(out, "{\"mount\":");
  appendJsonString(out, d.Mount);
  appendRaw(out, ",\"device\":");
  appendJsonString(out, d.Device);
  appendRaw(out, ",\"total\":");
  appendJsonInt(out, d.Total);
  appendRaw(out, ",\"used\":");
  appendJsonInt(out, d.Used);
  appendRaw(out, ",\"percent\":");
  appendJsonDouble(out, d.Percent);
  out.push_back('}');
}

void appendConnection(std::string& out, const Connection& c) {
  appendRaw(out, "{\"local_ip\":");
  appendJsonString(out, c.LocalIP);
  appendRaw(out, ",\"local_port\":");
  appendJsonInt(out, c.LocalPort);
  appendRaw(out, ",\"remote_ip\":");
  appendJsonString(out, c.RemoteIP);
  appendRaw(out, ",\"remote_port\":");
  appendJsonInt(out, c.RemotePort);
  appendRaw(out, ",\"status\":");
  appendJsonString(out, c.Status);
  appendRaw(out, ",\"pid\":");
  appendJsonInt(out, c.Pid);
  out.push_back('}');
}

void appendProcess(std::string& out, const Process& p) {
  appendRaw(out, "{\"pid\":");
  appendJsonInt(out, p.Pid);
  appendRaw(out, ",\"name\":");
  appendJsonString(out, p.Name);
  out.push_back('}');
}

// An absent sequence is null, a present one an array, [] when empty.
template <typename T, typename AppendEntry>
void appendSequence(std::string& out, const std::optional<std::vector<T>>& seq,
                    AppendEntry appendEntry) {
  if (!seq) {
    appendRaw(out, "null");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < seq->size(); ++i) {
    if (i > 0) out.push_back(',');
    appendEntry(out, (*seq)[i]);
  }
  out.push_back(']');
}

// Bounds of the encoded size when no text needs escaping (escapes only add
// to it). `Most`, every number at its widest, lets one reservation cover the
// whole document in the usual case; `Least`, every number one digit long, is
// filled for certain.
struct SizeBounds {
  size_t Least = 0;
  size_t Most = 0;
};

SizeBounds encodedSizeBounds(const Report& r) {
  // The fixed sizes count a separating comma for every record, where the
  // first of each sequence has none, and an empty sequence may be written
  // shorter than it is counted.
  constexpr size_t Separators = 16;
  SizeBounds b;
  auto add = [&b](size_t fixedAndTexts, size_t widestNumbers, size_t numbers) {
    b.Most += fixedAndTexts + widestNumbers;
    b.Least += fixedAndTexts + numbers;
  };
  add(ReportFixedSize + r.Hostname.size() + r.IP.size() + r.CPU.size() + r.Mem.size(), MaxDoubleDigits, 1);
  if (r.Disk) {
    for (const DiskUsage& d : *r.Disk) {
      add(DiskFixedSize + d.Mount.size() + d.Device.size(), 2 * MaxUint64Digits + MaxDoubleDigits, 3);
    }
  }
  if (r.Connections) {
    for (const Connection& c : *r.Connections) {
      add(ConnectionFixedSize + c.LocalIP.size() + c.RemoteIP.size() + c.Status.size(),
          2 * MaxUint32Digits + MaxInt32Digits, 3);
    }
  }
  if (r.Processes) {
    for (const Process& p : *r.Processes) add(ProcessFixedSize + p.Name.size(), MaxInt32Digits, 1);
  }
  b.Least -= std::min(b.Least, Separators);
  return b;
}

}  // namespace

// The size hint from which new storage for a body is advised huge pages.
constexpr size_t HugeBodyHint = size_t{4} << 20;

void encodeReportInto(const Report& report, std::string& out) {
  const SizeBounds size = encodedSizeBounds(report);
  const size_t hint = size.Most;
  if (out.capacity() > 2 * hint) std::string().swap(out);
  out.clear();
  if (out.capacity() < hint) {
    // Only a body of some MiB, which the agent's loop does not keep, gets
    // huge pages, and only as far as it is certain to reach: a huge page
    // the body ends inside would be resident whole.
    if (hint < HugeBodyHint) {
      out.reserve(hint);
    } else {
      out.reserve(base::hugeBlockBytes(hint + 1) - 1);  // and its terminating zero
      base::adviseHugePages(out.data(), size.Least);
    }
  }
  appendRaw(out, "{\"hostname\":");
  appendJsonString(out, report.Hostname);
  appendRaw(out, ",\"ip\":");
  appendJsonString(out, report.IP);
  appendRaw(out, ",\"timestamp\":");
  appendJsonDouble(out, report.Timestamp);
  appendRaw(out, ",\"cpu_usage\":");
  appendJsonString(out, report.CPU);
  appendRaw(out, ",\"mem_usage\":");
  appendJsonString(out, report.Mem);
  appendRaw(out, ",\"disk_usage\":");
  appendSequence(out, report.Disk, appendDisk);
  appendRaw(out, ",\"connections\":");
  appendSequence(out, report.Connections, appendConnection);
  appendRaw(out, ",\"processes\":");
  appendSequence(out, report.Processes, appendProcess);
  out.push_back('}');
}

}  // namespace agent
