// SPDX-License-Identifier: Apache-2.0
#include "readings/mount_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace readings {

namespace {

// The directory part of a path: "/a/b/mountinfo" -> "/a/b", "mountinfo" -> ".".
std::string directoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return base::cleanPath(path.substr(0, slash));
}

// The whole file, up to MaxMountTableSize bytes. A read error after opening
// keeps what was read so far, as a cut line would not be: the text then ends
// with its last whole line.
base::Result<MountTable> readTableFile(std::string path, TableFormat format) {
  base::Result<base::UniqueFd> fd = base::openRegularFile(path);
  if (!fd) return fd.error();
  MountTable table;
  table.Path = std::move(path);
  table.Format = format;
  std::string& text = table.Text;
  // Each read asks for as much as was read so far (a page at first): a
  // table of a few pages, every cycle's case, then lives in a block of its
  // own size, which the allocator hands back warm, while a table of
  // thousands of mounts still takes few calls.
  constexpr size_t FirstRead = 4096;
  bool failed = false;
  while (text.size() <= MaxMountTableSize) {
    const size_t at = text.size();
    const size_t want = std::min(std::max(FirstRead, at), MaxMountTableSize + 1 - at);
    text.resize(at + want);
    ssize_t n = ::read(fd->get(), text.data() + at, want);
    if (n < 0 && errno == EINTR) {
      text.resize(at);
      continue;
    }
    text.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) {
      failed = n < 0;
      break;
    }
  }
  if (text.size() > MaxMountTableSize) {
    table.Cut = true;
    text.resize(MaxMountTableSize);
    text.resize(wholeLines(text).size());
  } else if (failed) {
    text.resize(wholeLines(text).size());
  }
  return table;
}

// root/mountinfo, else the older root/mounts.
base::Result<MountTable> readTableUnder(const std::string& root) {
  if (auto table = readTableFile(base::joinPath(root, {"mountinfo"}), TableFormat::Mountinfo)) return table;
  return readTableFile(base::joinPath(root, {"mounts"}), TableFormat::Mounts);
}

}  // namespace

std::vector<std::string_view> MountTable::lines() const {
  std::vector<std::string_view> out;
  std::string_view text = Text;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string_view wholeLines(std::string_view text) {
  const size_t lastFeed = text.rfind('\n');
  return lastFeed == std::string_view::npos ? std::string_view() : text.substr(0, lastFeed + 1);
}

base::Result<MountTable> readMountTable(const HostTree& tree) {
  if (!tree.MountTable.empty()) return readTableUnder(directoryOf(tree.MountTable));
  auto table = readTableUnder(tree.proc({"1"}));
  if (table) return table;
  return readTableUnder(tree.proc({"self"}));
}

std::optional<MountTable> readOwnMountTable(const std::string& procRoot) {
  // /proc/self is the reading process in whichever procfs it is looked up,
  // and its mountinfo always shows that process's own namespace.
  for (const std::string& path : {std::string("/proc/self/mountinfo"), base::joinPath(procRoot, {"self", "mountinfo"})}) {
    if (!isKernelTable(path)) continue;
    if (auto table = readTableFile(path, TableFormat::Mountinfo)) return std::move(*table);
  }
  return std::nullopt;
}

bool isKernelTable(const std::string& path) { return base::isProcfs(path); }

MountsById::MountsById(MountTable table) : table_(std::move(table)) {
  if (table_.Format != TableFormat::Mountinfo) return;
  // Only the id (the first field) is read here; find() parses the one line
  // asked for.
  const std::string_view text = table_.Text;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    const size_t idEnd = line.find_first_of(base::WhiteSpace);
    uint64_t id = 0;
    if (idEnd != std::string_view::npos && base::parseDecimal(line.substr(0, idEnd), id)) {
      ids_.push_back(Entry{id, pos, line.size()});
    }
    pos = end + 1;
  }
  // The kernel writes mounts in the order they were made, mostly by rising id.
  if (!std::is_sorted(ids_.begin(), ids_.end(), [](const Entry& a, const Entry& b) { return a.Id < b.Id; })) {
    std::stable_sort(ids_.begin(), ids_.end(), [](const Entry& a, const Entry& b) { return a.Id < b.Id; });
  }
}

std::optional<MountLine> MountsById::find(uint64_t id) const {
  auto at = std::lower_bound(ids_.begin(), ids_.end(), id, [](const Entry& entry, uint64_t v) { return entry.Id < v; });
  if (at == ids_.end() || at->Id != id) return std::nullopt;
  auto parsed = parseMountinfoLine(std::string_view(table_.Text).substr(at->Offset, at->Length), table_.Path);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;  // empty for a line too short to be a mount's
}

bool parseDeviceNumber(std::string_view text, uint32_t& major, uint32_t& minor) {
  size_t colon = text.find(':');
  return colon != std::string_view::npos && base::parseDecimal(text.substr(0, colon), major) &&
         base::parseDecimal(text.substr(colon + 1), minor);
}

namespace {

// The value of exactly `count` hex digits at the front of `text`, or -1.
long hexDigits(std::string_view text, size_t count) {
  if (text.size() < count) return -1;
  long value = 0;
  for (size_t i = 0; i < count; ++i) {
    int digit = base::hexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char simpleEscape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    default: return 0;
  }
}

}  // namespace

std::optional<std::string> unescapeMountPoint(std::string_view field) {
  // The kernel writes only space, tab, newline and backslash as octal
  // escapes; every other byte of the path comes through raw.
  if (field.find_first_of("\\\"") == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size());
  size_t i = 0;
  while (i < field.size()) {
    char c = field[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == field.size()) return std::nullopt;
    char kind = field[i + 1];
    std::string_view rest = field.substr(i + 2);
    if (char plain = simpleEscape(kind)) {
      out += plain;
      i += 2;
    } else if (kind >= '0' && kind <= '7') {
      if (rest.size() < 2 || rest[0] < '0' || rest[0] > '7' || rest[1] < '0' || rest[1] > '7') return std::nullopt;
      int value = (kind - '0') * 64 + (rest[0] - '0') * 8 + (rest[1] - '0');
      if (value > 255) return std::nullopt;
      out += static_cast<char>(value);
      i += 4;
    } else if (kind == 'x') {
      long value = hexDigits(rest, 2);
      if (value < 0) return std::nullopt;
      out += static_cast<char>(value);
      i += 4;
    } else if (kind == 'u' || kind == 'U') {
      size_t count = kind == 'u' ? 4 : 8;
      long value = hexDigits(rest, count);
      if (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, static_cast<uint32_t>(value));
      i += 2 + count;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
enum MountinfoField : size_t {
  MountIdField = 0,
  DeviceNumberField = 2,
  RootField = 3,
  MountPointField = 4,
  MinBeforeSeparator = 6
};
enum MountinfoTailField : size_t { FsTypeField = 0, SourceField = 1, MinAfterSeparator = 2 };

base::Result<std::optional<MountLine>> parseMountinfoLine(std::string_view line, std::string_view path) {
  static constexpr std::string_view Separator = " - ";
  size_t separator = line.find(Separator);
  if (separator == std::string_view::npos || line.find(Separator, separator + Separator.size()) != std::string_view::npos) {
    std::string message = "found invalid mountinfo line in file ";
    message += path;
    message += ": ";
    message += line;
    message += ' ';
    return base::Error{0, std::move(message)};
  }
  std::vector<std::string_view> head = base::splitFields(line.substr(0, separator));
  std::vector<std::string_view> tail = base::splitFields(line.substr(separator + Separator.size()));
  // The kernel always writes all of these fields; a shorter line is skipped
  // rather than read past its end.
  if (head.size() < MinBeforeSeparator || tail.size() < MinAfterSeparator) return std::optional<MountLine>();
  return std::optional<MountLine>(MountLine{head[DeviceNumberField], head[MountPointField], tail[FsTypeField],
                                            tail[SourceField], head[MountIdField], head[RootField]});
}

// /dev/sda1 / ext4 rw,relatime 0 0
enum MountsField : size_t { MountsSource = 0, MountsMountPoint = 1, MountsFsType = 2, MinMountsFields = 4 };

std::optional<MountLine> parseMountsLine(std::string_view line) {
  std::vector<std::string_view> fields = base::splitFields(line);
  // As above: the kernel writes six fields; a shorter line is skipped.
  if (fields.size() < MinMountsFields) return std::nullopt;
  return MountLine{{}, fields[MountsMountPoint], fields[MountsFsType], fields[MountsSource], {}, {}};
}

}  // namespace readings
