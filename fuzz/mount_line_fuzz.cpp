// SPDX-License-Identifier: Apache-2.0
// One line of a mount table, read both as a mountinfo line and as a mounts
// line, and the mount point it gives decoded.
#include <string>

#include "fuzz/fuzz_check.h"
#include "readings/mount_table.h"

namespace {

// Fields separated by runs of white space, counted independently of the
// parser's own splitting.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    if (fuzz::isSpace(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && !fuzz::isSpace(text[i])) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool sameView(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

void checkMountPoint(std::string_view field) {
  std::optional<std::string> decoded = readings::unescapeMountPoint(field);
  if (decoded) FUZZ_CHECK(decoded->size() <= field.size());
}

void checkMountinfo(std::string_view line) {
  static constexpr std::string_view Path = "/proc/1/mountinfo";
  auto parsed = readings::parseMountinfoLine(line, Path);
  size_t separator = line.find(" - ");
  // Overlapping " - - " is one separator followed by "- ".
  bool single = separator != std::string_view::npos && line.find(" - ", separator + 3) == std::string_view::npos;
  FUZZ_CHECK(parsed.ok() == single);
  if (!parsed.ok()) {
    std::string want = "found invalid mountinfo line in file /proc/1/mountinfo: ";
    want += line;
    want += ' ';
    FUZZ_CHECK(parsed.error().Message == want);
    return;
  }
  std::vector<std::string_view> head = tokens(line.substr(0, separator));
  std::vector<std::string_view> tail = tokens(line.substr(separator + 3));
  FUZZ_CHECK(parsed->has_value() == (head.size() >= 6 && tail.size() >= 2));
  if (!parsed->has_value()) return;
  const readings::MountLine& m = **parsed;
  FUZZ_CHECK(sameView(m.DeviceNumber, head[2]));
  FUZZ_CHECK(sameView(m.MountPoint, head[4]));
  FUZZ_CHECK(sameView(m.FsType, tail[0]));
  FUZZ_CHECK(sameView(m.Source, tail[1]));
  FUZZ_CHECK(sameView(m.MountId, head[0]));
  FUZZ_CHECK(sameView(m.Root, head[3]));
  for (std::string_view field : {m.DeviceNumber, m.MountPoint, m.FsType, m.Source, m.MountId, m.Root}) {
    FUZZ_CHECK(!field.empty() && fuzz::within(field, line) && !fuzz::hasSpace(field));
  }
  checkMountPoint(m.MountPoint);
}

void checkMounts(std::string_view line) {
  std::optional<readings::MountLine> parsed = readings::parseMountsLine(line);
  std::vector<std::string_view> fields = tokens(line);
  FUZZ_CHECK(parsed.has_value() == (fields.size() >= 4));
  if (!parsed) return;
  FUZZ_CHECK(parsed->DeviceNumber.empty());
  FUZZ_CHECK(parsed->MountId.empty());
  FUZZ_CHECK(parsed->Root.empty());
  FUZZ_CHECK(sameView(parsed->Source, fields[0]));
  FUZZ_CHECK(sameView(parsed->MountPoint, fields[1]));
  FUZZ_CHECK(sameView(parsed->FsType, fields[2]));
  checkMountPoint(parsed->MountPoint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // A copy of exactly the input's size, so that a read past the line's end is
  // caught by the address checks.
  std::string line(fuzz::asText(data, size));
  checkMountinfo(line);
  checkMounts(line);
  return 0;
}
