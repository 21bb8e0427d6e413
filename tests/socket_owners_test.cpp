// SPDX-License-Identifier: Apache-2.0
#include "readings/socket_owners.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace readings {
namespace {

namespace fs = std::filesystem;

TEST(ParseSocketLink, OnlyTheExactFormNamesASocket) {
  struct Case {
    const char* Name;
    const char* Target;
    std::optional<uint64_t> Want;
  };
  static const Case Cases[] = {
      {"socket", "socket:[1001]", 1001},
      {"one digit", "socket:[7]", 7},
      {"largest inode", "socket:[18446744073709551615]", 18446744073709551615ULL},
      {"closing bracket missing", "socket:[10011", std::nullopt},
      {"text after the bracket", "socket:[1001]x", std::nullopt},
      {"two closing brackets", "socket:[1001]]", std::nullopt},
      {"no digits", "socket:[]", std::nullopt},
      {"inode 0", "socket:[0]", std::nullopt},
      {"leading zero", "socket:[01001]", std::nullopt},
      {"hex digits", "socket:[12ab]", std::nullopt},
      {"sign", "socket:[+1001]", std::nullopt},
      {"negative", "socket:[-1]", std::nullopt},
      {"space inside", "socket:[ 1001]", std::nullopt},
      {"beyond 64 bits", "socket:[18446744073709551616]", std::nullopt},
      {"other case", "Socket:[1001]", std::nullopt},
      {"prefix only", "socket:[", std::nullopt},
      {"pipe", "pipe:[1001]", std::nullopt},
      {"anonymous inode", "anon_inode:[eventfd]", std::nullopt},
      {"file", "/dev/null", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, parseSocketLink(c.Target));
  }
}

TEST(SocketOwners, FirstClaimWinsAndMissingCounts) {
  // No room reserved: the index grows many times over.
  SocketOwners owners;
  constexpr uint64_t Count = 5000;
  for (uint64_t inode = 1; inode <= Count; ++inode) EXPECT_TRUE(owners.want(inode * 7919));
  EXPECT_FALSE(owners.want(7919));
  EXPECT_EQ(Count, owners.missing());

  for (uint64_t inode = 2; inode <= Count; inode += 2) owners.claim(inode * 7919, static_cast<int32_t>(inode));
  owners.claim(2 * 7919, 99);  // a later holder never wins
  owners.claim(3, 99);         // a socket nobody wants
  EXPECT_EQ(Count / 2, owners.missing());
  for (uint64_t inode = 1; inode <= Count; ++inode) {
    SCOPED_TRACE(inode);
    EXPECT_EQ(inode % 2 == 0 ? static_cast<int32_t>(inode) : 0, owners.ownerOf(inode * 7919));
  }
  EXPECT_EQ(0, owners.ownerOf(3));
  EXPECT_EQ(0, owners.ownerOf(0));
}

// A process tree of two processes: 10 holds a link that lacks its closing
// bracket, 20 holds the socket itself under another inode.
TEST(FindSocketOwners, OnlyExactLinksNameSockets) {
  testutil::TempTree tree;
  tree.symlink("proc/10/fd/3", "socket:[10011");
  tree.symlink("proc/10/fd/4", "socket:[2002]x");
  tree.symlink("proc/20/fd/5", "socket:[2002]");
  tree.symlink("proc/20/fd/6", "pipe:[1001]");
  tree.mkdir("proc/30");  // no descriptor directory: passed over
  const HostTree host = testutil::procTree((tree.root() / "proc"));

  SocketOwners owners;
  ASSERT_TRUE(owners.want(1001));
  ASSERT_TRUE(owners.want(2002));
  base::Status found = findSocketOwners(host, owners);
  ASSERT_TRUE(found.ok()) << found.error().Message;
  EXPECT_EQ(0, owners.ownerOf(1001));
  EXPECT_EQ(20, owners.ownerOf(2002));
  EXPECT_EQ(1u, owners.missing());
}

// Process 10 holds more socket links than the walk claims at a time, the
// last of them after the last full batch; 20 holds one socket. Every link is
// claimed for its holder, the last of 10's too.
TEST(FindSocketOwners, ClaimsEveryLinkOfAProcessWithManySockets) {
  testutil::TempTree tree;
  constexpr uint64_t Held = 600;
  for (uint64_t i = 1; i <= Held; ++i) {
    tree.symlink("proc/10/fd/" + std::to_string(i), "socket:[" + std::to_string(1000 + i) + "]");
  }
  tree.symlink("proc/20/fd/5", "socket:[5000]");
  const HostTree host = testutil::procTree((tree.root() / "proc"));

  SocketOwners owners(Held + 1);
  for (uint64_t i = 1; i <= Held; ++i) ASSERT_TRUE(owners.want(1000 + i));
  ASSERT_TRUE(owners.want(5000));
  base::Status found = findSocketOwners(host, owners);
  ASSERT_TRUE(found.ok()) << found.error().Message;
  for (uint64_t i = 1; i <= Held; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(10, owners.ownerOf(1000 + i));
  }
  EXPECT_EQ(20, owners.ownerOf(5000));
  EXPECT_EQ(0u, owners.missing());
}

// A spent budget ends the walk before its first process, without a failure:
// an owner given before the walk is kept, the other sockets stay unowned.
TEST(FindSocketOwners, StopsWhereItIsOnceItsBudgetIsSpent) {
  testutil::TempTree tree;
  tree.symlink("proc/10/fd/3", "socket:[1001]");
  tree.symlink("proc/20/fd/5", "socket:[2002]");
  const HostTree host = testutil::procTree((tree.root() / "proc"));

  SocketOwners owners;
  ASSERT_TRUE(owners.want(1001));
  ASSERT_TRUE(owners.want(2002));
  owners.claim(2002, 7);
  base::Status found = findSocketOwners(host, owners, std::chrono::nanoseconds(0));
  ASSERT_TRUE(found.ok()) << found.error().Message;
  EXPECT_EQ(0, owners.ownerOf(1001));
  EXPECT_EQ(7, owners.ownerOf(2002));
  EXPECT_EQ(1u, owners.missing());

  // The same tree with the default budget: every socket gets its holder.
  SocketOwners walked;
  ASSERT_TRUE(walked.want(1001));
  ASSERT_TRUE(walked.want(2002));
  ASSERT_TRUE(findSocketOwners(host, walked).ok());
  EXPECT_EQ(10, walked.ownerOf(1001));
  EXPECT_EQ(20, walked.ownerOf(2002));
}

TEST(FindSocketOwners, FailsWithoutAProcessTree) {
  testutil::TempTree tree;
  const HostTree host = testutil::procTree((tree.root() / "missing"));
  SocketOwners owners;
  ASSERT_TRUE(owners.want(1));
  base::Status found = findSocketOwners(host, owners);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ("open " + (tree.root() / "missing").string() + ": No such file or directory", found.error().Message);
}

}  // namespace
}  // namespace readings
