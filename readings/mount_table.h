// SPDX-License-Identifier: Apache-2.0
// The kernel's mount tables: which one describes the host (the directory of
// the host tree's chosen table, else Proc/1, else Proc/self; in each
// mountinfo, else the older mounts format), the agent's own table
// (/proc/self/mountinfo, the mounts of the reading process's namespace), the
// fields of their lines, and a lookup of a table's lines by mount id.
//
// A table is read whole, up to MaxMountTableSize bytes; the lines beyond are
// left out and the table says so (Cut), for the caller to log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "readings/host_tree.h"

namespace readings {

// The most read of one mount table: 64 MiB. A namespace holds at most
// fs.mount-max mounts (100,000 by default), about 18 MiB of mountinfo at the
// usual line length; the bound keeps a table of very long mount points from
// costing the agent more than that.
inline constexpr size_t MaxMountTableSize = size_t{64} << 20;

enum class TableFormat { Mountinfo, Mounts };

// One mount table as read: its text, where it came from, its format. Lines
// are handed out as views into Text.
struct MountTable {
  std::string Text;
  std::string Path;
  TableFormat Format = TableFormat::Mountinfo;
  // The file held more than MaxMountTableSize bytes: Text ends with the last
  // whole line within the bound.
  bool Cut = false;

  // The lines of Text (split at line feeds, empty ones left out).
  std::vector<std::string_view> lines() const;
};

// The table that describes the host's mounts: the tree's chosen table names
// the only directory to look in; without one, init's view of the mounts is
// preferred over our own (a container shares the host's /proc but may have
// its own mount namespace). Fails when no table can be opened.
base::Result<MountTable> readMountTable(const HostTree& tree);

// The agent's own table, /proc/self/mountinfo (else `procRoot`/self, for a
// process whose /proc is the host's tree), only where it is a procfs file:
// the kernel's view of the reading process's own mount namespace, which
// every mount the agent opens belongs to (apart from a lookup through a
// process's root link, which the table's own lines cover). Empty when none
// can be read.
std::optional<MountTable> readOwnMountTable(const std::string& procRoot);

// Whether the table is the kernel's own (a procfs file); a copy on another
// file system (a test tree) describes no mounts that could be checked.
bool isKernelTable(const std::string& path);

// The fields of one mount-table line that a partition needs, as the kernel
// wrote them (the mount point still escaped). Views into the line.
struct MountLine {
  std::string_view DeviceNumber;  // "major:minor"; empty in the mounts format
  std::string_view MountPoint;
  std::string_view FsType;
  std::string_view Source;
  std::string_view MountId;  // empty in the mounts format
  std::string_view Root;     // the directory of the file system mounted there; empty in the mounts format

  bool operator==(const MountLine&) const = default;
};

// The lines of a mountinfo table by mount id. Mount ids are unique across
// every namespace of the system while the mount exists, so a line found by
// the id of an opened path describes the very mount the path lies on.
class MountsById {
 public:
  MountsById() = default;
  // Indexes the mountinfo lines of `table` (nothing for the mounts format).
  explicit MountsById(MountTable table);

  // The line of mount `id`, or empty. The views live as long as this index.
  std::optional<MountLine> find(uint64_t id) const;
  bool empty() const { return ids_.empty(); }

 private:
  MountTable table_;
  struct Entry {
    uint64_t Id = 0;
    size_t Offset = 0;  // of the line in the table's text (which moves with the index)
    size_t Length = 0;
  };
  std::vector<Entry> ids_;  // sorted by id
};

// Parsing steps, exposed for tests.

// The lines of a file of `text` that was cut at the bound: the lines that
// end within it (the last piece, cut in its middle, is left out).
std::string_view wholeLines(std::string_view text);

// One line of a mountinfo file. Fails, naming `path` and the line, when the
// line does not split at " - " into exactly two parts; empty when it has
// fewer fields than a mountinfo line always has.
base::Result<std::optional<MountLine>> parseMountinfoLine(std::string_view line, std::string_view path);

// One line of a mounts file; empty when it has fewer than four fields.
std::optional<MountLine> parseMountsLine(std::string_view line);

// "8:1" into its two numbers; false for anything else.
bool parseDeviceNumber(std::string_view text, uint32_t& major, uint32_t& minor);

// The mount-point field decoded as the body of a double-quoted literal:
// \NNN (three octal digits, at most 255), \xHH, \uHHHH, \UHHHHHHHH (as
// UTF-8), and \a \b \f \n \r \t \v \\ \' \". Every other byte, valid UTF-8
// or not, is kept as it is. Empty when decoding fails: an unknown or short
// escape, a lone trailing backslash, a surrogate or a code point above
// U+10FFFF, or a bare double quote.
std::optional<std::string> unescapeMountPoint(std::string_view field);

}  // namespace readings
