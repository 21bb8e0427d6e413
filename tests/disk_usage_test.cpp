// SPDX-License-Identifier: Apache-2.0
// The disk usage reading over small trees and this host, and the disk worker
// (agent policy: loop and snap filters, the report's records) built on it.
#include "readings/disk_usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>

#include "agent/workers.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "tests/support.h"
#include "tests/test_util.h"

namespace readings {

// GoogleTest finds these printers by argument-dependent lookup, so they have to stay in namespace
// readings beside their types; in the unnamed namespace below they would not be found. Device and
// mount point go through PrintToString, which quotes and escapes them, so a tab or a stray byte in
// a mount point shows up in a failure message.
void PrintTo(const PartitionEntry& e, std::ostream* os) {
  *os << "{" << testing::PrintToString(e.Device) << ", " << testing::PrintToString(e.MountPoint) << ", " << e.FsType << "}";
}
void PrintTo(const MountLine& m, std::ostream* os) {
  *os << "{" << m.DeviceNumber << ", " << m.MountPoint << ", " << m.FsType << ", " << m.Source << ", " << m.MountId
      << ", " << m.Root << "}";
}
void PrintTo(const DiskFigures& f, std::ostream* os) { *os << "{" << f.Total << ", " << f.Used << ", " << f.Percent << "}"; }

namespace {

using testutil::TempTree;

// A host tree whose proc, sys and dev lie under `root`, with the mount table
// `mountinfo` where one is chosen.
HostTree treeAt(const std::string& root, std::optional<std::string> mountinfo = std::nullopt) {
  // Root keeps its default, so the mount points in a table are opened as they stand. That is why
  // the tests that read figures write the temporary tree's full path into their mount lines.
  // Without a chosen table, MountTable is empty and the listing goes through its candidates under
  // Proc.
  HostTree tree;
  tree.Proc = root + "/proc";
  tree.Sys = root + "/sys";
  tree.Dev = root + "/dev";
  tree.MountTable = mountinfo.value_or("");
  return tree;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again. `from` needs at least one character: an empty one matches at every
  // position and the loop would not end.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The figures come from the same figuresFromCounts as the reading's, so a comparison with them
// shows whether the right file system was reached; the arithmetic has its own test in
// FiguresFromCounts.
DiskFigures statfsFigures(const std::string& path) {
  struct statfs s {};
  // ASSERT_EQ cannot stand here, since it returns without a value and this function has one to
  // return. After a failed call the zeroed counts go on and give figures of zero.
  EXPECT_EQ(0, ::statfs(path.c_str(), &s)) << path;
  return figuresFromCounts(static_cast<uint64_t>(s.f_bsize), s.f_blocks, s.f_bfree, s.f_bavail);
}

// Other processes write to the host's file systems while the tests run: the
// reading is repeated until the file system at `mount` shows the same
// figures just before and just after it, and those figures come with it.
template <class Read>
auto readWhileStill(const std::string& mount, Read read) {
  // Gives up after 50 rounds and hands back the last pair even if the figures moved, so a file
  // system that is busy all the time ends in a failed comparison and not in an endless loop.
  for (int attempt = 1;; ++attempt) {
    // The order matters: one reading of the counts before the call under test and one after it. If
    // both agree, the result in between can be compared exactly, without a tolerance.
    DiskFigures before = statfsFigures(mount);
    auto got = read();
    if (before == statfsFigures(mount) || attempt == 50) return std::make_pair(before, std::move(got));
  }
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  // With an error code given, std::filesystem::canonical does not throw but returns an empty path,
  // so an empty string means that the path could not be resolved.
  return std::filesystem::canonical(path, ec).string();
}

// In the layout of /proc/filesystems: a first column that is "nodev" or empty, a tab, then the
// name. Out of this list ext4, xfs and zfs count as physical; sysfs and tmpfs do not.
const char* const FileSystems = "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\nnodev\tzfs\n";

TEST(UnescapeMountPoint, Cases) {
  struct Case {
    const char* Name;
    std::string In;
    // nullopt means that the text cannot be decoded as a whole; no half-decoded string comes back.
    // The listing then keeps the raw field, as the double quote entry in HostFixture shows.
    std::optional<std::string> Want;
  };
  const Case cases[] = {
      {"plain", "/mnt/data", "/mnt/data"},
      {"octal space", "/mnt/my\\040disk", "/mnt/my disk"},
      {"octal tab, newline, backslash", "\\011\\012\\134", "\t\n\\"},
      {"octal 377 is one byte", "\\377", "\xff"},
      {"octal above 255", "\\400", std::nullopt},
      {"octal with two digits", "a\\04", std::nullopt},
      {"octal with a non-octal digit", "\\048", std::nullopt},
      {"one-letter escapes", "\\a\\b\\f\\n\\r\\t\\v\\\\\\'\\\"", "\a\b\f\n\r\t\v\\'\""},
      {"unknown one-letter escape", "\\q", std::nullopt},
      {"hex byte", "\\x41\\xfF", "A\xff"},
      {"hex with one digit", "\\x4", std::nullopt},
      {"hex with a non-hex digit", "\\x4g", std::nullopt},
      {"four-digit code point", "caf\\u00e9", "caf\xc3\xa9"},
      {"eight-digit code point", "\\U0001F600", "\xf0\x9f\x98\x80"},
      {"short code point", "\\u12", std::nullopt},
      {"surrogate", "\\ud800", std::nullopt},
      {"beyond U+10FFFF", "\\U00110000", std::nullopt},
      {"lone trailing backslash", "/mnt/a\\", std::nullopt},
      {"bare double quote", "/mnt/say\"hi\"", std::nullopt},
      {"raw non-UTF-8 byte kept", "/mnt/caf\xe9", "/mnt/caf\xe9"},
      {"raw byte beside an escape", "/mnt/caf\xe9\\040x", "/mnt/caf\xe9 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, unescapeMountPoint(c.In));
  }
}

TEST(ParseMountinfoLine, Cases) {
  // A line has three possible outcomes: a parsed mount, a skip (an ok result holding nullopt) or
  // an error. A line without exactly one free-standing hyphen is an error, which fails the whole
  // listing; a line with the hyphen but too few fields on either side is merely skipped.
  struct Case {
    const char* Name;
    const char* Line;
    std::optional<MountLine> Want;  // nullopt: skipped
    bool Invalid = false;
  };
  // MountLine's values come in the order device number, mount point, type, source, mount id, root.
  // In the first row the optional field "master:1" lies between the options and the hyphen, so
  // type and source have to be counted from the hyphen and not from the start of the line.
  const Case cases[] = {
      {"optional fields", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
       MountLine{"98:0", "/mnt2", "ext3", "/dev/root", "36", "/mnt1"}},
      {"no optional fields", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw", MountLine{"254:0", "/", "ext4", "/dev/vda", "27", "/"}},
      {"tabs between fields", "27\t1\t254:0\t/\t/data\trw - ext4\t/dev/vdb\trw", MountLine{"254:0", "/data", "ext4", "/dev/vdb", "27", "/"}},
      {"btrfs subvolume", "40 1 0:44 /@home /home rw - btrfs /dev/vdc rw,subvol=/@home", MountLine{"0:44", "/home", "btrfs", "/dev/vdc", "40", "/@home"}},
      {"no separator", "27 1 254:0 / / rw,relatime ext4 /dev/vda rw", std::nullopt, true},
      {"hyphen without spaces", "27 1 254:0 / / rw,relatime -ext4 /dev/vda rw", std::nullopt, true},
      {"two separators", "27 1 254:0 / / rw - ext4 /dev/vda - rw", std::nullopt, true},
      {"five fields before the separator", "27 1 254:0 / / - ext4 /dev/vda rw", std::nullopt},
      {"one field after the separator", "27 1 254:0 / / rw - ext4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = parseMountinfoLine(c.Line, "/p/1/mountinfo");
    if (c.Invalid) {
      ASSERT_FALSE(got.ok());
      // The error number is 0 because no system call failed. The path passed to the parser serves
      // the message, which ends with the line and one more space.
      const base::Error want{0, std::string("found invalid mountinfo line in file /p/1/mountinfo: ") + c.Line + " "};
      EXPECT_EQ(want, got.error());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message;
      EXPECT_EQ(c.Want, *got);
    }
  }
}

TEST(ParseMountsLine, Cases) {
  struct Case {
    const char* Name;
    const char* Line;
    std::optional<MountLine> Want;
  };
  // Four fields are enough, so the two trailing numbers may be absent. This format carries no
  // device number, mount id or root, and those three stay empty.
  const Case cases[] = {
      {"six fields", "/dev/sda1 /boot ext4 rw,relatime 0 0", MountLine{"", "/boot", "ext4", "/dev/sda1", "", ""}},
      {"four fields", "/dev/sda1 /boot ext4 rw", MountLine{"", "/boot", "ext4", "/dev/sda1", "", ""}},
      {"three fields", "/dev/sda1 /boot ext4", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, parseMountsLine(c.Line));
  }
}

TEST(ParseFilesystems, Cases) {
  struct Case {
    const char* Name;
    std::vector<std::string> Lines;
    std::vector<std::string> Want;
  };
  // zfs is the one nodev type let through, and by an exact match of the line "nodev<tab>zfs": a
  // space for the tab, a trailing space or a third part is enough to lose it. Names of the other
  // types are trimmed, so "\txfs \r" still gives "xfs".
  const Case cases[] = {
      {"nodev types left out, others trimmed", {"nodev\tsysfs", "\text4", "\txfs \r", "nodev\ttmpfs"}, {"ext4", "xfs"}},
      {"zfs kept though nodev", {"nodev\tzfs"}, {"zfs"}},
      {"zfs after a space", {"nodev zfs"}, {}},
      {"zfs with a trailing space", {"nodev\tzfs "}, {}},
      {"zfs with a third part", {"nodev\tzfs\tx"}, {}},
      {"blank lines", {"", " \t"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, parseFilesystems(c.Lines));
  }
}

TEST(FiguresFromCounts, Cases) {
  struct Case {
    const char* Name;
    uint64_t BlockSize, Blocks, Free, Available;
    DiskFigures Want;
  };
  // The share is used / (used + available), not used / total. With 1000 blocks, 200 free and 100
  // available, 800 are used, and 800 / 900 gives about 88.9 percent where the plain share would be
  // 80. A zero sum gives 0 instead of a division by zero, more free blocks than blocks count as
  // none used, and UINT64_MAX + 1024 must not wrap round to 1023.
  const Case cases[] = {
      {"no reserve", 4096, 1000, 250, 250, {4096000, 3072000, 75}},
      {"reserved blocks raise the share", 1024, 1000, 200, 100, {1024000, 819200, 800.0 / 900.0 * 100}},
      {"empty with nothing available", 4096, 1000, 1000, 0, {4096000, 0, 0}},
      {"no blocks at all", 4096, 0, 0, 0, {0, 0, 0}},
      {"more free blocks than blocks", 4096, 100, 150, 150, {409600, 0, 0}},
      {"full", 512, 8, 0, 0, {4096, 4096, 100}},
      {"used plus available beyond 64 bits", 1, UINT64_MAX, 0, 1024, {UINT64_MAX, UINT64_MAX, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, figuresFromCounts(c.BlockSize, c.Blocks, c.Free, c.Available));
  }
}

TEST(ReadDiskUsage, Cases) {
  struct Case {
    const char* Name;
    std::string MountPoint;
    bool Ok;
  };
  // The last path is built with an explicit length, since a plain literal would end at the NUL.
  // Passed on as a C string it would read "/" and succeed with the figures of the wrong file
  // system, so such a name has to be refused.
  const Case cases[] = {
      {"root file system", "/", true},
      {"proc, no blocks", "/proc", true},
      {"missing path", "/nonexistent/quill-disk-usage", false},
      {"NUL byte hides a longer name", std::string("/\0etc", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Ok) {
      EXPECT_FALSE(readDiskUsage(HostTree{}, c.MountPoint).ok());
      continue;
    }
    auto [want, got] = readWhileStill(c.MountPoint, [&] { return readDiskUsage(HostTree{}, c.MountPoint); });
    ASSERT_TRUE(got.ok()) << got.error().Message;
    EXPECT_EQ(want, *got);
  }
}

// A host with a device-mapper root volume, a kernel-named /dev/root, loop and
// snap mounts, zfs and escaped mount points.
TEST(ListPartitions, HostFixture) {
  const std::string root = testutil::fixture("disk_host");
  const HostTree host = treeAt(root);
  // The vectors are compared element by element, so the entries stand in the order of the mount
  // table. /dev/sda1 appears twice, as the listing does not merge mounts of one device.
  const std::vector<PartitionEntry> want = {
      {"/dev/sda1", "/", "ext4"},                           // /dev/root named through sys/dev/block/8:1
      {"/dev/dm-0", "/etc", "xfs"},                         // mapper link resolved under the tree's dev, named as the host does
      {"/dev/mapper/vg-gone", "/var/lib/gone", "xfs"},      // mapper link missing: unchanged
      {"/dev/loop3", "/snap/core20/1822", "squashfs"},      // loop and snap are the worker's to drop
      {"/dev/loop4", "/usr", "ext4"},
      {"/dev/sda2", "/tmp/snapshots", "ext4"},
      {"tank", "/tank", "zfs"},                             // nodev, yet zfs
      {"/dev/sda3", "/mnt/my disk", "ext4"},                // \040
      {"/dev/sda4", "/mnt/tab\tstop", "vfat"},              // \011
      {"/dev/sda5", "/mnt/say\"hi\"\\040there", "ext4"},    // double quote: kept raw
      {"/dev/root", "/media/old", "ext4"},                  // no link for 8:9: unchanged
      {"/dev/sda1", "/home", "ext4"},                       // one device at a second place
      {"/dev/sda6", "/missing/quill-mount", "ext4"},
  };  // proc, devtmpfs, tmpfs and the "none" source are left out
  auto got = testutil::listPartitions(host);
  ASSERT_TRUE(got.ok()) << got.error().Message;
  EXPECT_EQ(want, *got);
}

// The older mounts format names devices as they are: no link is followed.
TEST(ListPartitions, MountsFormatKeepsDevices) {
  TempTree tree;
  tree.write("proc/filesystems", FileSystems);
  // No other candidate table exists in this tree, so the listing comes down to this file, the last
  // one it tries. Besides the expected three, the tmpfs line goes for its type, the "none" line
  // for its source and the /short line for having three fields.
  tree.write("proc/self/mounts",
             "/dev/root / ext4 rw,relatime 0 0\n"
             "/dev/mapper/vg-root /etc xfs rw 0 0\n"
             "tmpfs /run tmpfs rw 0 0\n"
             "none /srv ext4 rw 0 0\n"
             "/dev/sdb1 /short ext4\n"
             "/dev/sdc1 /mnt/a\\040b ext4 rw 0 0\n");
  // These links would turn /dev/root into /dev/sda1 and the mapper name into /dev/dm-0 if the
  // table were a mountinfo. They exist here so that unchanged names prove that the links are
  // ignored, not that they could not be found.
  tree.symlink("sys/dev/block/8:1", "../../devices/block/sda/sda1");
  tree.write("dev/dm-0", "");
  tree.symlink("dev/mapper/vg-root", "../dm-0");
  const HostTree host = treeAt(tree.root().string());
  const std::vector<PartitionEntry> want = {
      {"/dev/root", "/", "ext4"},
      {"/dev/mapper/vg-root", "/etc", "xfs"},
      {"/dev/sdc1", "/mnt/a b", "ext4"},
  };
  auto got = testutil::listPartitions(host);
  ASSERT_TRUE(got.ok()) << got.error().Message;
  EXPECT_EQ(want, *got);
}

// Which mount table is read, and when the listing fails. Each candidate file
// names a different source; "@" stands for the tree's root.
TEST(ListPartitions, TableChoiceAndFailures) {
  auto mountinfo = [](const char* source) { return std::string("1 0 8:1 / / rw - ext4 ") + source + " rw\n"; };
  auto mounts = [](const char* source) { return std::string(source) + " / ext4 rw 0 0\n"; };
  // Since each file names its own source, the one device in the result tells which file was read.
  const std::map<std::string, std::string> all = {
      {"proc/1/mountinfo", mountinfo("one-mountinfo")},
      {"proc/1/mounts", mounts("one-mounts")},
      {"proc/self/mountinfo", mountinfo("self-mountinfo")},
      {"proc/self/mounts", mounts("self-mounts")},
  };
  auto without = [&](std::initializer_list<const char*> gone) {
    auto files = all;
    for (const char* g : gone) files.erase(g);
    return files;
  };
  struct Case {
    const char* Name;
    std::map<std::string, std::string> Files;
    // Only the directory of this path counts: mountinfo is tried in it first, then mounts,
    // whatever file name was given.
    std::optional<std::string> Mountinfo;  // the chosen mount table
    std::string Want;                      // the single device, or the error message
    bool Fails = false;
  };
  // Without a chosen table the order is proc/1/mountinfo, proc/1/mounts, proc/self/mountinfo,
  // proc/self/mounts, and the error names the last one tried. A chosen directory ends the search,
  // so an empty one fails even though the tables under proc exist. In the last row the good first
  // line does not help: one invalid line fails the listing.
  const Case cases[] = {
      {"init's mountinfo first", all, std::nullopt, "one-mountinfo"},
      {"then init's mounts", without({"proc/1/mountinfo"}), std::nullopt, "one-mounts"},
      {"then our own mountinfo", without({"proc/1/mountinfo", "proc/1/mounts"}), std::nullopt, "self-mountinfo"},
      {"then our own mounts", {{"proc/self/mounts", mounts("self-mounts")}}, std::nullopt, "self-mounts"},
      {"no table at all", {}, std::nullopt, "open @/proc/self/mounts: No such file or directory", true},
      {"chosen directory's mountinfo", {{"other/mountinfo", mountinfo("other")}, {"proc/1/mountinfo", mountinfo("one")}},
       "@/other/mountinfo", "other"},
      {"chosen file name unused", {{"other/mountinfo", mountinfo("other")}}, "@/other/ignored", "other"},
      {"chosen directory's mounts", {{"other/mounts", mounts("other-mounts")}}, "@/other/mountinfo", "other-mounts"},
      {"chosen directory empty: no fallback", all, "@/other/mountinfo",
       "open @/other/mounts: No such file or directory", true},
      {"line without separator",
       {{"proc/1/mountinfo", mountinfo("sda1") + "2 1 8:2 / /x rw ext4 /dev/sda2 rw\n"}},
       std::nullopt, "found invalid mountinfo line in file @/proc/1/mountinfo: 2 1 8:2 / /x rw ext4 /dev/sda2 rw ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempTree tree;
    const std::string at = tree.root().string();
    tree.write("proc/filesystems", FileSystems);
    tree.mkdir("proc/1");
    tree.mkdir("other");
    for (const auto& [path, content] : c.Files) tree.write(path, content);
    std::optional<std::string> chosen;
    if (c.Mountinfo) chosen = replaceAll(*c.Mountinfo, "@", at);
    const HostTree host = treeAt(at, chosen);
    auto got = testutil::listPartitions(host);
    if (c.Fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(replaceAll(c.Want, "@", at), got.error().Message);
      // The worker turns a failed listing into an absent value, the same answer it gives when no
      // mount is left to report.
      EXPECT_EQ(std::nullopt, agent::diskWorker(host));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message;
      // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
      // the commas inside them would split the macro's arguments.
      EXPECT_EQ((std::vector<PartitionEntry>{{c.Want, "/", "ext4"}}), *got);
    }
  }
}

// A table beyond MaxMountTableSize is read up to the bound, its last cut
// line left out, and the worker says so once, not every cycle.
TEST(ListPartitions, TableBeyondTheBoundIsCutAndSaidOnce) {
  TempTree tree;
  const std::string at = tree.root().string();
  tree.mkdir("data");
  tree.write("proc/filesystems", FileSystems);
  const std::string first = "1 0 8:2 / " + at + "/data rw - ext4 /dev/sda2 rw\n";
  // No line feed at the end, so that the zeros added next belong to this line. It then reaches
  // past the bound without an end, and must be dropped instead of being listed with a source made
  // of /dev/sda3 and zeros.
  const std::filesystem::path table = tree.write("proc/1/mountinfo", first + "2 0 8:3 / /cut rw - ext4 /dev/sda3");
  // Sparse: the bytes beyond are zeros, a line that the bound cuts.
  std::filesystem::resize_file(table, MaxMountTableSize + 4096);
  const HostTree host = treeAt(at);
  auto got = listCheckedPartitions(host);
  ASSERT_TRUE(got.ok()) << got.error().Message;
  // The listing itself just hands back the path of the cut table; the message comes from the
  // worker.
  EXPECT_EQ(table.string(), got->CutTable);
  // The second line runs on into the zeros, and is cut.
  ASSERT_EQ(1u, got->Entries.size());
  EXPECT_EQ((PartitionEntry{"/dev/sda2", at + "/data", "ext4"}), got->Entries[0].Entry);

  // Two worker runs share one capture, so a message repeated for the second run would make the
  // list one longer than expected.
  testutil::StderrCapture captured;
  (void)agent::diskWorker(host);
  (void)agent::diskWorker(host);
  EXPECT_EQ(std::vector<std::string>{"Mount table " + table.string() +
                                     " is longer than 64 MiB: the mounts beyond are left out"},
            captured.messages());

  // Within the bound again: nothing cut, nothing said.
  tree.write("proc/1/mountinfo", first);
  got = listCheckedPartitions(host);
  ASSERT_TRUE(got.ok()) << got.error().Message;
  EXPECT_EQ("", got->CutTable);
}

TEST(ListPartitions, FileSystemListMissing) {
  TempTree tree;
  // The table is in order, so the failure can only come from the list of file systems. Without
  // that list physical types cannot be told from the others, and the listing fails instead of
  // guessing.
  tree.write("proc/1/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  const HostTree host = treeAt(tree.root().string());
  auto got = testutil::listPartitions(host);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ("open " + tree.root().string() + "/proc/filesystems: No such file or directory", got.error().Message);
}

// The disk worker over one mount each: "@" is a directory of the tree that
// exists (with "my disk", "snapshots", "caf\xe9"), "@/missing" does not.
TEST(DiskWorker, OneMountEach) {
  struct Case {
    const char* Name;
    std::string Line;
    std::optional<std::string> WantMount;  // nullopt: nothing reported, absent list
    std::string WantDevice;
  };
  // The escaped byte \351 is 3*64 + 5*8 + 1 = 233, hex e9, so it leads to the same directory as
  // the raw byte in the row above it. \000 decodes to a NUL that no path can hold, so the mount is
  // dropped and not read as "@/data".
  const Case cases[] = {
      {"reported", "1 0 8:2 / @/data rw - ext4 /dev/sda2 rw", "@/data", "/dev/sda2"},
      {"loop device", "1 0 7:3 / @/data rw - ext4 /dev/loop3 rw", std::nullopt, ""},
      {"snap mount point", "1 0 8:2 / @/snapshots rw - ext4 /dev/sda2 rw", std::nullopt, ""},
      {"statfs fails", "1 0 8:2 / @/missing rw - ext4 /dev/sda2 rw", std::nullopt, ""},
      {"nodev type", "1 0 0:25 / @/data rw - tmpfs tmpfs rw", std::nullopt, ""},
      {"escaped space", "1 0 8:2 / @/my\\040disk rw - ext4 /dev/sda2 rw", "@/my disk", "/dev/sda2"},
      {"raw non-UTF-8 byte", "1 0 8:2 / @/caf\xe9 rw - ext4 /dev/sda2 rw", "@/caf\xe9", "/dev/sda2"},
      {"escaped non-UTF-8 byte", "1 0 8:2 / @/caf\\351 rw - ext4 /dev/sda2 rw", "@/caf\xe9", "/dev/sda2"},
      {"decoded NUL byte", "1 0 8:2 / @/data\\000 rw - ext4 /dev/sda2 rw", std::nullopt, ""},
  };
  // One tree serves the whole run, and its table is rewritten for each case. The snap filter looks
  // at the full mount point, which includes the tree's own path, so that path must not contain
  // "snap" or the reported cases would vanish.
  TempTree tree;
  const std::string at = tree.root().string();
  for (const char* dir : {"data", "my disk", "snapshots", "caf\xe9"}) tree.mkdir(dir);
  tree.write("proc/filesystems", FileSystems);
  const HostTree host = treeAt(at);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    tree.write("proc/1/mountinfo", replaceAll(c.Line, "@", at) + "\n");
    if (!c.WantMount) {
      EXPECT_EQ(std::nullopt, agent::diskWorker(host));
      continue;
    }
    const std::string mount = replaceAll(*c.WantMount, "@", at);
    // The figures are taken from the directory itself, as the device in the table is made up: the
    // worker reads whatever file system the mount point lies on.
    auto [f, got] = readWhileStill(mount, [&] { return agent::diskWorker(host); });
    EXPECT_EQ((std::vector<agent::DiskUsage>{{mount, c.WantDevice, f.Total, f.Used, f.Percent}}), got);
  }
}

// The kernel writes only these escapes into a mount point.
std::string decodeOctal(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three characters behind the backslash and takes them for octal digits unchecked: \040
    // gives 0*64 + 4*8 + 0 = 32, a space. Kept apart from unescapeMountPoint so that the
    // comparison with this host does not rest on the code it checks.
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char ch : text) {
    // A run of blanks makes no empty words, so "\text4" gives the single word "ext4". Field
    // numbers taken from the result therefore count real fields.
    if (ch == ' ' || ch == '\t') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// What this host reports, worked out plainly from our own mount table.
TEST(DiskWorker, AgreesWithThisHost) {
  const HostTree host;
  auto own = base::readWholeFile("/proc/self/mountinfo");
  ASSERT_TRUE(own.ok());
  auto init = base::readWholeFile("/proc/1/mountinfo");
  // The worker prefers init's table, so the expectation built from our own holds only if the two
  // are the same. If init's table cannot be read, the worker falls back to ours and the test can
  // go on.
  if (init.ok() && *init != *own) GTEST_SKIP() << "init has another mount namespace";

  auto filesystems = base::readWholeFile("/proc/filesystems");
  ASSERT_TRUE(filesystems.ok());
  std::vector<std::string> physical;
  for (const std::string& line : base::splitLines(*filesystems)) {
    if (line == "nodev\tzfs") physical.push_back("zfs");
    // rfind with position 0 is a test for a prefix. The remaining lines begin with a tab, which
    // words() drops; at(0) would throw on a blank line.
    if (line.rfind("nodev", 0) != 0) physical.push_back(words(line).at(0));
  }

  std::vector<agent::DiskUsage> want;
  for (const std::string& line : base::splitLines(*own)) {
    size_t dash = line.find(" - ");
    // Before the separator come mount id, parent id, device number, root and mount point, so
    // head.at(2) is the device number and head.at(4) the mount point. Behind it, tail.at(0) is the
    // type and tail.at(1) the source.
    std::vector<std::string> head = words(line.substr(0, dash)), tail = words(line.substr(dash + 3));
    std::string mount = decodeOctal(head.at(4)), device = tail.at(1);
    if (device == "none" || std::find(physical.begin(), physical.end(), tail.at(0)) == physical.end()) continue;
    if (device.rfind("/dev/mapper/", 0) == 0) {
      if (std::string real = canonical(device); !real.empty()) device = real;
    } else if (device == "/dev/root") {
      std::error_code ec;
      // The link for a number such as 8:1 ends in the kernel's name for the device, say sda1,
      // which gives /dev/sda1. If there is no link, the name stays /dev/root.
      auto target = std::filesystem::read_symlink("/sys/dev/block/" + head.at(2), ec);
      if (!ec) device = "/dev/" + target.filename().string();
    }
    // This has to come after the renaming: a /dev/root whose link ends in loop0 is a loop device
    // too. Both words are looked for anywhere in the string, so /tmp/snapshots is dropped as well.
    if (device.find("loop") != std::string::npos || mount.find("snap") != std::string::npos) continue;
    struct statfs s {};
    // A mount that cannot be read is left out without failing the rest, as the worker does.
    if (::statfs(mount.c_str(), &s) != 0) continue;
    DiskFigures f = figuresFromCounts(static_cast<uint64_t>(s.f_bsize), s.f_blocks, s.f_bfree, s.f_bavail);
    want.push_back({mount, device, f.Total, f.Used, f.Percent});
  }

  auto got = agent::diskWorker(host);
  if (want.empty()) {
    EXPECT_EQ(std::nullopt, got);
    return;
  }
  ASSERT_TRUE(got.has_value());
  // An assertion, since the loop below indexes both lists by the same position. It also makes the
  // order part of what is checked.
  ASSERT_EQ(want.size(), got->size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Mount);
    const agent::DiskUsage& g = (*got)[i];
    EXPECT_EQ(want[i].Mount, g.Mount);
    EXPECT_EQ(want[i].Device, g.Device);
    EXPECT_EQ(want[i].Total, g.Total);
    // Other processes write meanwhile: use may move a little, never much.
    EXPECT_NEAR(static_cast<double>(want[i].Used), static_cast<double>(g.Used), 256.0 * 1024 * 1024);
    EXPECT_NEAR(want[i].Percent, g.Percent, 1.0);
  }
}


// Mapper links are followed inside the tree's dev only, and the node is named as
// the host names it, whichever tree stands for the host's /dev.
TEST(ListPartitions, MapperDevicesStayInTheDeviceTree) {
  struct Case {
    const char* Name;
    std::string Source;
    std::string Want;
  };
  // A node keeps its whole path below the device tree: block/dm-1 becomes /dev/block/dm-1, not
  // /dev/dm-1. What leads outside keeps the name from the table, whether a link or dot-dot takes
  // it there.
  const Case cases[] = {
      {"link to a node", "/dev/mapper/vg-root", "/dev/dm-0"},
      {"link through a subdirectory", "/dev/mapper/vg-deep", "/dev/block/dm-1"},
      {"link out of the tree", "/dev/mapper/vg-out", "/dev/mapper/vg-out"},
      {"dot-dot out of the tree", "/dev/mapper/../../outside/node", "/dev/mapper/../../outside/node"},
      {"dot-dot staying inside", "/dev/mapper/../dm-0", "/dev/dm-0"},
  };
  TempTree tree;
  const std::string at = tree.root().string();
  tree.write("proc/filesystems", FileSystems);
  tree.write("host/dev/dm-0", "");
  tree.write("host/dev/block/dm-1", "");
  // This target really exists beside host/dev, so the two cases that lead to it are turned down
  // for leaving the tree and not because nothing is there.
  tree.write("host/outside/node", "");
  tree.symlink("host/dev/mapper/vg-root", "../dm-0");
  tree.symlink("host/dev/mapper/vg-deep", "../block/dm-1");
  tree.symlink("host/dev/mapper/vg-out", "../../outside/node");
  HostTree host = treeAt(at);
  // Moves the device tree away from the tree's root while proc stays. The expected names still
  // begin with /dev, so at + "/host/dev" must not leak into a result.
  host.Dev = at + "/host/dev";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    tree.write("proc/1/mountinfo", "1 0 253:0 / /data rw - ext4 " + c.Source + " rw\n");
    auto got = testutil::listPartitions(host);
    ASSERT_TRUE(got.ok()) << got.error().Message;
    EXPECT_EQ((std::vector<PartitionEntry>{{c.Want, "/data", "ext4"}}), *got);
  }
}

// Our own table line for the mount at `mountPoint`: its id, device number,
// root, source and type.
struct OwnMount {
  uint64_t Id = 0;
  uint32_t Major = 0, Minor = 0;
  std::string Root, Source, FsType;
};
std::optional<OwnMount> ownMount(const std::string& mountPoint) {
  auto own = base::readLines("/proc/self/mountinfo");
  if (!own) return std::nullopt;
  std::optional<OwnMount> found;  // the last line wins: it is the one on top
  for (const std::string& line : *own) {
    std::vector<std::string> f = words(line);
    // Compared with the raw field, without decoding, so this suits mount points that need no
    // escapes, such as / and /proc.
    if (f.size() < 5 || f[4] != mountPoint) continue;
    auto dash = std::find(f.begin(), f.end(), "-");
    // The distance counts the hyphen itself, so 3 means that type and source both follow, which
    // dash[1] and dash[2] below depend on.
    if (dash == f.end() || f.end() - dash < 3) continue;
    OwnMount m;
    m.Id = std::stoull(f[0]);
    // Splits at the colon: "254:0" gives Major 254 and Minor 0, as numbers to compare with a
    // MountCheck.
    m.Major = static_cast<uint32_t>(std::stoul(f[2].substr(0, f[2].find(':'))));
    m.Minor = static_cast<uint32_t>(std::stoul(f[2].substr(f[2].find(':') + 1)));
    m.Root = f[3];
    m.FsType = dash[1];
    m.Source = dash[2];
    found = m;
  }
  return found;
}

MountViews ownViews() {
  std::optional<MountTable> own = readOwnMountTable("/proc");
  EXPECT_TRUE(own.has_value());
  // The first table, the host's, is left empty, so each lookup is answered from our own. If that
  // could not be read, the failed expectation above is recorded and the views are empty.
  return MountViews(MountsById(), own ? MountsById(std::move(*own)) : MountsById());
}

// The mount point is opened without following links, below HOST_ROOT when
// set, and must lead to the mount its table line names: by its mount id in
// our own table, else by what the descriptor itself shows.
TEST(ReadDiskUsage, OpensWithoutLinksAndChecksTheMount) {
  std::optional<OwnMount> root = ownMount("/"), proc = ownMount("/proc");
  if (!root || !proc) GTEST_SKIP() << "no / or /proc in our own mount table";
  using By = MountCheck::By;
  TempTree tree;
  const std::string at = tree.root().string();
  tree.mkdir("plain");
  tree.symlink("to-root", "/");
  // The link leads back to the tree's root, so "linked/parent/plain" would reach "plain" if links
  // were followed. The case for it therefore fails because of the link and not for lack of a
  // target.
  tree.symlink("linked/parent", "..");
  const MountCheck rootDevice{By::Device, root->Major, root->Minor, root->Root, "", ""};
  const MountCheck procDevice{By::Device, proc->Major, proc->Minor, proc->Root, "", ""};
  // The same device with a different root, as with a bind mount or a btrfs subvolume: the device
  // number alone would accept it.
  MountCheck otherRoot = rootDevice;
  otherRoot.Root = "/elsewhere";
  const MountCheck procSource{By::Source, 0, 0, "", proc->Source, proc->FsType};
  const MountCheck procOtherType{By::Source, 0, 0, "", proc->Source, "ext4"};
  struct Case {
    const char* Name;
    std::optional<std::string> HostRoot;  // "@" is the tree
    std::string MountPoint;
    MountCheck Check;
    // With the table, the descriptor's mount id leads to a line that is compared with the check.
    // Without it, a device check falls back on the descriptor's device number, and a source check
    // can just ask whether the descriptor is the root of a mount, which /proc is and "@/plain" is
    // not.
    bool ById;                          // with our own table to look the mount up in
    std::optional<std::string> SameAs;  // nullopt: fails
  };
  // A check is about the mount, not the mount point: "@/plain" passes with the root's check, which
  // takes the tree to lie on the root mount. Below a host root, dot-dot stops at that root, so
  // "/../../plain" is "@/plain", while an absolute link is refused and not reinterpreted.
  const Case cases[] = {
      {"root, its device and root", std::nullopt, "/", rootDevice, true, "/"},
      {"root, another mount's device", std::nullopt, "/", procDevice, true, std::nullopt},
      {"root, another root of its device", std::nullopt, "/", otherRoot, true, std::nullopt},
      {"proc, its source and type", std::nullopt, "/proc", procSource, true, "/proc"},
      {"proc, another type", std::nullopt, "/proc", procOtherType, true, std::nullopt},
      {"a directory below the root mount", std::nullopt, "@/plain", rootDevice, true, "@/plain"},
      {"no table: root by its device number", std::nullopt, "/", rootDevice, false, "/"},
      {"no table: another device number", std::nullopt, "/", procDevice, false, std::nullopt},
      {"no table: proc is a mount root", std::nullopt, "/proc", procSource, false, "/proc"},
      {"no table: a plain directory is not", std::nullopt, "@/plain", procSource, false, std::nullopt},
      {"plain directory, unchecked", std::nullopt, "@/plain", {}, false, "@/plain"},
      {"link as the last element", std::nullopt, "@/to-root", {}, false, std::nullopt},
      {"link in a parent", std::nullopt, "@/linked/parent/plain", {}, false, std::nullopt},
      {"below a host root", "@", "/plain", {}, false, "@/plain"},
      {"the host root itself", "@", "/", {}, false, "@"},
      {"dot-dot stays in the host root", "@", "/../../plain", {}, false, "@/plain"},
      {"absolute link below a host root", "@", "/to-root", {}, false, std::nullopt},
      {"missing host root", "@/missing", "/", {}, false, std::nullopt},
      {"below a host root of /, by id", "/", "/proc", procSource, true, "/proc"},
  };
  const MountViews byId = ownViews();
  const MountViews none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HostTree host;
    if (c.HostRoot) host.Root = replaceAll(*c.HostRoot, "@", at);
    const std::string mountPoint = replaceAll(c.MountPoint, "@", at);
    const MountViews& views = c.ById ? byId : none;
    if (!c.SameAs) {
      EXPECT_FALSE(readDiskUsage(host, mountPoint, c.Check, views).ok());
      continue;
    }
    const std::string same = replaceAll(*c.SameAs, "@", at);
    // The comparison path is the place the reading should reach, seen from outside the host root,
    // so a mount point resolved against the wrong root shows up where the two lie on different
    // file systems.
    auto [want, got] = readWhileStill(same, [&] { return readDiskUsage(host, mountPoint, c.Check, views); });
    ASSERT_TRUE(got.ok()) << got.error().Message;
    EXPECT_EQ(want, *got);
  }
}

// Every source of a mount id names the mount our own table gives for the
// path: statx, the file handle call and fdinfo agree.
TEST(MountIdOf, EverySourceAgreesWithOurOwnTable) {
  for (const char* path : {"/", "/proc", "/sys", "/dev"}) {
    SCOPED_TRACE(path);
    std::optional<OwnMount> own = ownMount(path);
    // A path that is no mount of its own here has no line to compare with, and is passed over.
    if (!own) continue;
    // O_PATH gives a descriptor that just names the place, without opening it for reading, which
    // is enough to ask for its mount id.
    base::UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(own->Id, mountIdFrom(fd.get(), MountIdSource::Statx));
    EXPECT_EQ(own->Id, mountIdFrom(fd.get(), MountIdSource::FdInfo));
    // File systems that hand out no handles (proc, sys) give no id this way.
    std::optional<uint64_t> byHandle = mountIdFrom(fd.get(), MountIdSource::FileHandle);
    if (byHandle) {
      EXPECT_EQ(own->Id, *byHandle);
    }
    EXPECT_EQ(own->Id, mountIdOf(fd.get(), "/proc"));
  }
  // ext4, tmpfs and the like hand out handles.
  std::optional<OwnMount> root = ownMount("/");
  ASSERT_TRUE(root.has_value());
  base::UniqueFd fd(::open("/", O_PATH | O_CLOEXEC));
  // For proc and overlay as the root, a handle is not counted on, so the check is left out there.
  // Elsewhere it makes sure that the handle source gives an id at least once, since the loop
  // accepts its absence.
  if (root->FsType != "proc" && root->FsType != "overlay") {
    EXPECT_EQ(root->Id, mountIdFrom(fd.get(), MountIdSource::FileHandle));
  }
}

TEST(StatxMountId, Cases) {
  // An id counts only if the returned mask has its bit and the number is not 0; either sign alone
  // is not enough.
  EXPECT_EQ(std::optional<uint64_t>(29), statxMountId(STATX_BASIC_STATS | STATX_MNT_ID, 29));
  EXPECT_EQ(std::nullopt, statxMountId(STATX_BASIC_STATS, 29)) << "before 5.8: no STATX_MNT_ID";
  EXPECT_EQ(std::nullopt, statxMountId(STATX_BASIC_STATS | STATX_MNT_ID, 0)) << "qemu-user: the bit with 0";
}

TEST(ParseFdInfoMountId, Cases) {
  struct Case {
    const char* Name;
    const char* Text;
    std::optional<uint64_t> Want;
  };
  // The id is found by its "mnt_id:" label, wherever the line stands and with or without a final
  // line feed. As with statx, 0 means that there is no id.
  const Case cases[] = {
      {"O_PATH descriptor", "pos:\t0\nflags:\t012000000\nmnt_id:\t29\nino:\t2\n", 29},
      {"last line without feed", "pos:\t0\nmnt_id:\t1234", 1234},
      {"an id of 0 is none", "pos:\t0\nmnt_id:\t0\n", std::nullopt},
      {"no id (before 3.15)", "pos:\t0\nflags:\t02\n", std::nullopt},
      {"not a number", "mnt_id:\tx29\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, parseFdInfoMountId(c.Text));
  }
}

// Lines of a mountinfo table by mount id; lines that do not parse are not
// indexed, and the mounts format has no ids.
TEST(MountsById, FindsLinesById) {
  MountTable table;
  table.Path = "/t/mountinfo";
  // The first, second and last lines have usable ids; the last ends without a line feed and must
  // still be found. The line with id "x" must not end up under 0, which find(0) checks. Ids 40 and
  // 41 share device 0:44, and their roots tell them apart.
  table.Text =
      "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "40 27 0:44 /@home /home rw - btrfs /dev/vdc rw\n"
      "x 27 8:1 / /bad rw - ext4 /dev/sda1 rw\n"
      "41 27 0:44 / /mnt rw - btrfs /dev/vdc rw";
  MountsById byId(table);
  EXPECT_EQ((MountLine{"0:44", "/home", "btrfs", "/dev/vdc", "40", "/@home"}), byId.find(40));
  EXPECT_EQ((MountLine{"0:44", "/mnt", "btrfs", "/dev/vdc", "41", "/"}), byId.find(41));
  EXPECT_EQ(std::nullopt, byId.find(0));
  EXPECT_EQ(std::nullopt, byId.find(39));
  // The same text, now marked as the mounts format, gives an empty index: the format decides, not
  // what the lines look like.
  table.Format = TableFormat::Mounts;
  EXPECT_TRUE(MountsById(table).empty());
}

// A mount id is looked up in the host's table first; the agent's own table
// is read only for an id the host's table lacks.
TEST(MountViews, TheOwnTableIsReadOnlyWhenNeeded) {
  std::optional<OwnMount> root = ownMount("/");
  if (!root) GTEST_SKIP() << "no / in our own mount table";
  std::optional<MountTable> own = readOwnMountTable("/proc");
  ASSERT_TRUE(own.has_value());
  // Our own table stands in for the host's here, so the root's id is found without a second read,
  // and readOwn() stays false. Looking up 0, which is no mount's id, misses and sets off the read
  // of the table below "/proc".
  const MountViews views(std::move(*own), "/proc");
  ASSERT_TRUE(views.find(root->Id).has_value());
  EXPECT_EQ(root->Root, views.find(root->Id)->Root);
  EXPECT_FALSE(views.readOwn());
  EXPECT_EQ(std::nullopt, views.find(0));
  EXPECT_TRUE(views.readOwn());

  MountTable host;
  host.Path = "/t/mountinfo";
  host.Text = "27 1 254:0 / / rw - ext4 /dev/vda rw\n";
  MountTable mine = host;
  mine.Text = "40 27 0:44 /@home /home rw - btrfs /dev/vdc rw\n";
  // The ids of the two tables do not overlap, so 27 can only come from the host's, 40 only from
  // the second, and 41 from neither.
  const MountViews both{MountsById(host), MountsById(mine)};
  EXPECT_EQ("/", both.find(27)->Root);
  EXPECT_EQ("/@home", both.find(40)->Root);
  EXPECT_EQ(std::nullopt, both.find(41));
  EXPECT_EQ(std::nullopt, MountViews().find(27));
}

// The element-by-element walk used where openat2 is missing or refused.
TEST(OpenWithoutLinks, Cases) {
  TempTree tree;
  const std::string at = tree.root().string();
  tree.mkdir("plain/inner");
  tree.write("file", "");
  tree.symlink("to-root", "/");
  tree.symlink("linked/parent", "..");
  // The target exists, so ELOOP in its case is due to the link itself, even as the last element of
  // the path.
  tree.symlink("plain/last", "inner");
  base::UniqueFd dir(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  struct Case {
    const char* Name;
    bool FromTree;  // from the tree's descriptor, else from the working directory
    std::string Path;
    std::optional<std::string> Want;  // the file reached; nullopt: fails
    // Part of the contract: ELOOP for a link, ENOTDIR for going on through a file, ENOENT for an
    // absent name, and EXDEV for a relative dot-dot from the working directory. From the tree's
    // descriptor, dot-dot stops at that directory instead of failing.
    int Errno = 0;
  };
  const Case cases[] = {
      {"relative", true, "plain/inner", "@/plain/inner"},
      {"absolute starts at the descriptor", true, "/plain", "@/plain"},
      {"dot-dot cannot climb out", true, "/../../plain", "@/plain"},
      {"the descriptor itself", true, "/", "@"},
      {"a file at the end", true, "file", "@/file"},
      {"through a file", true, "file/x", std::nullopt, ENOTDIR},
      {"link at the end", true, "plain/last", std::nullopt, ELOOP},
      {"absolute link", true, "to-root", std::nullopt, ELOOP},
      {"link in a parent", true, "linked/parent/plain", std::nullopt, ELOOP},
      {"missing", true, "plain/missing", std::nullopt, ENOENT},
      {"from the working directory", false, "@/plain/inner", "@/plain/inner"},
      {"relative dot-dot from the working directory", false, "..", std::nullopt, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Replacing "@" makes the path absolute, and from the working directory it is then walked from
    // "/". The directories above the tree are part of that walk, so none of them may be a link.
    auto got = openWithoutLinks(c.FromTree ? dir.get() : AT_FDCWD, replaceAll(c.Path, "@", at));
    if (!c.Want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.Errno, got.error().Errno) << got.error().Message;
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message;
    struct stat want {}, opened {};
    ASSERT_EQ(0, ::stat(replaceAll(*c.Want, "@", at).c_str(), &want));
    ASSERT_EQ(0, ::fstat(got->get(), &opened));
    // Device and inode together identify a file, whatever path led to it; an inode number alone is
    // unique only within its file system.
    EXPECT_EQ(want.st_dev, opened.st_dev);
    EXPECT_EQ(want.st_ino, opened.st_ino);
  }
}

// Which check each partition gets: none for a table that is not the
// kernel's, the device number and root of its line for the kernel's, in our
// own namespace and below HOST_ROOT alike.
TEST(ListCheckedPartitions, ChecksFollowTheTable) {
  std::optional<OwnMount> root = ownMount("/");
  if (!root) GTEST_SKIP() << "no / in our own mount table";
  using By = MountCheck::By;
  const std::string fixtureRoot = testutil::fixture("disk_host");
  struct Case {
    const char* Name;
    std::string Proc;
    std::optional<std::string> Mountinfo, HostRoot;
    By Want;
  };
  const Case cases[] = {
      {"test tree", fixtureRoot + "/proc", std::nullopt, std::nullopt, By::Nothing},
      {"our own table", "/proc", "/proc/self/mountinfo", std::nullopt, By::Device},
      {"our own table below a host root", "/proc", "/proc/self/mountinfo", "/", By::Device},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HostTree host;
    host.Proc = c.Proc;
    host.MountTable = c.Mountinfo.value_or("");
    host.Root = c.HostRoot.value_or("");
    auto got = listCheckedPartitions(host);
    ASSERT_TRUE(got.ok()) << got.error().Message;
    ASSERT_FALSE(got->Entries.empty());
    for (const CheckedPartition& p : got->Entries) EXPECT_EQ(c.Want, p.Check.Kind) << p.Entry.MountPoint;
    // The fixture's mounts are not this host's, so comparing its "/" with our own root line would
    // mean nothing.
    if (c.Want == By::Nothing) continue;
    auto slash = std::find_if(got->Entries.begin(), got->Entries.end(),
                              [](const CheckedPartition& p) { return p.Entry.MountPoint == "/"; });
    if (slash == got->Entries.end()) continue;  // "/" on a file system that is not physical
    // Source and type stay empty in a device check; they are filled in for checks by source.
    EXPECT_EQ((MountCheck{By::Device, root->Major, root->Minor, root->Root, "", ""}), slash->Check);
  }
}

// With the host's root handed over as "/", the worker reports what it
// reports without: the same partitions, devices and figures.
TEST(DiskWorker, HostRootOfSlashChangesNothing) {
  HostTree slash;
  slash.Root = "/";
  std::optional<std::vector<agent::DiskUsage>> without, with;
  // The reading without a root is taken before and after the one with it, and the round counts
  // when the three agree. That tells writes by other processes from a real difference, which
  // persists through the 50 rounds and fails the comparison below.
  for (int attempt = 0; attempt < 50; ++attempt) {
    without = agent::diskWorker(HostTree{});
    with = agent::diskWorker(slash);
    if (with == without && without == agent::diskWorker(HostTree{})) break;
  }
  EXPECT_EQ(without, with);
}

}  // namespace
}  // namespace readings
