#include "readings/kernel_tree.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace readings {
namespace {

TEST(CleanPath, Cases) {
  struct Case {
    const char* In;
    const char* Want;
  };
  static const Case Cases[] = {
      {"", "."},
      {"/", "/"},
      {"//proc//1/", "/proc/1"},
      {"/proc/./self/../1/mountinfo", "/proc/1/mountinfo"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"a/../..", ".."},
      {"./a/", "a"},
      {"a/./b/.", "a/b"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, cleanPath(c.In));
  }
}

TEST(Roots, EnvironmentOverridesAtEachUse) {
  {
    testutil::ScopedEnv proc("HOST_PROC", std::nullopt);
    testutil::ScopedEnv sys("HOST_SYS", "");
    EXPECT_EQ("/proc/net/tcp6", procPath({"net", "tcp6"}));
    EXPECT_EQ("/sys/dev/block/8:1", sysPath({"dev/block", "8:1"}));
  }
  testutil::ScopedEnv proc("HOST_PROC", "/host/proc/");
  testutil::ScopedEnv dev("HOST_DEV", "rel/dev");
  EXPECT_EQ("/host/proc/1/mountinfo", procPath({"1", "mountinfo"}));
  EXPECT_EQ("rel/dev/mapper/root", devPath({"/mapper/root"}));
}

TEST(SplitLines, Cases) {
  struct Case {
    const char* Name;
    std::string In;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"closing line feed", "a\nb\n", {"a", "b"}},
      {"last piece without line feed", "a\nb", {"a", "b"}},
      {"blank lines kept inside", "a\n\nb\n", {"a", "", "b"}},
      {"carriage return kept", "a\r\n", {"a\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, splitLines(c.In));
  }
}

TEST(SplitFields, RunsOfWhiteSpace) {
  EXPECT_EQ((std::vector<std::string_view>{"cpu", "1", "2"}), splitFields("  cpu \t1  2\n"));
  EXPECT_TRUE(splitFields(" \t ").empty());
}

TEST(ReadFiles, WholeFileAndLinesAndFailures) {
  testutil::TempTree tree;
  std::string big(100000, 'x');
  tree.write("big", big + "\nend");
  auto whole = readWholeFile((tree.root() / "big").string());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(big + "\nend", *whole);
  auto lines = readLines((tree.root() / "big").string());
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ((std::vector<std::string>{big, "end"}), *lines);

  auto missing = readLines((tree.root() / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ENOENT, missing.error().Errno);
  EXPECT_NE(std::string::npos, missing.error().Message.find("missing"));

  // A directory opens but cannot be read: readWholeFile fails, readLines
  // keeps the (empty) lines read so far.
  tree.mkdir("dir");
  EXPECT_FALSE(readWholeFile((tree.root() / "dir").string()).ok());
  auto dirLines = readLines((tree.root() / "dir").string());
  ASSERT_TRUE(dirLines.ok());
  EXPECT_TRUE(dirLines->empty());
}

}  // namespace
}  // namespace readings
