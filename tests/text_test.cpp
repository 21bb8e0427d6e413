// SPDX-License-Identifier: Apache-2.0
// The shared toolbox: text steps, the descriptor owner and the status of an
// operation that gives no value.
#include "base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tests/test_util.h"

namespace base {
namespace {

// Pins down the edge cases of the small shared helpers: decimal and hex parsing, trimming, last
// path elements, descriptor ownership and Status. The text tests mostly run a table of inputs,
// with SCOPED_TRACE naming the row that failed, while the descriptor test asks the kernel whether
// a number is still open.
TEST(ParseDecimal, WholeTextOnly) {
  struct Case {
    const char* Name;
    const char* Text;
    bool Ok;
    int64_t Want;
  };
  // The two long rows sit on either side of the int64_t limit: 9223372036854775807 is the largest
  // value and one more must be refused, not wrapped.
  static const Case Cases[] = {
      {"zero", "0", true, 0},
      {"digits", "4194304", true, 4194304},
      {"leading zeros", "007", true, 7},
      {"negative", "-5", true, -5},
      {"largest", "9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"too large", "9223372036854775808", false, 0},
      {"empty", "", false, 0},
      {"plus sign", "+5", false, 0},
      {"space before", " 5", false, 0},
      {"space after", "5 ", false, 0},
      {"trailing text", "5kB", false, 0},
      {"hex", "0x10", false, 0},
      {"minus alone", "-", false, 0},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    int64_t got = 0;
    EXPECT_EQ(c.Ok, parseDecimal(c.Text, got));
    // The output is compared only after success; its content after a failure is left open.
    if (c.Ok) {
      EXPECT_EQ(c.Want, got);
    }
  }
  // The accepted range follows the output type. For uint32_t, 4294967295 (2^32 - 1) is the last
  // that fits, and "-1" must fail, not wrap round to that same value.
  uint32_t small = 0;
  EXPECT_TRUE(parseDecimal("4294967295", small));
  EXPECT_EQ(4294967295u, small);
  EXPECT_FALSE(parseDecimal("4294967296", small));
  EXPECT_FALSE(parseDecimal("-1", small));
}

TEST(HexDigitValue, EveryByte) {
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, 128 to 255 turn negative here, which checks that such bytes give -1
    // and are not used as an index.
    const char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    // For 'b' this is 98 - 97 + 10 = 11.
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(want, hexDigitValue(c)) << b;
  }
}

TEST(Trim, DropsTheGivenBytesAtBothEnds) {
  struct Case {
    const char* Name;
    std::string_view Text;
    std::string_view Chars;
    std::string_view Want;
  };
  // In the "spaces and tabs only" row the newline is not in the set, so trimming at the end stops
  // there and the space before it survives: "sshd \n".
  static const Case Cases[] = {
      {"white space", " \t\r\n\v\fa b\f\v\n\r\t ", WhiteSpace, "a b"},
      {"nothing to trim", "a", WhiteSpace, "a"},
      {"only white space", " \t\n", WhiteSpace, ""},
      {"empty", "", WhiteSpace, ""},
      {"spaces and tabs only", "\t sshd \n", " \t", "sshd \n"},
      {"inner bytes kept", " a \t b ", " \t", "a \t b"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, trim(c.Text, c.Chars));
  }
}

TEST(LastPathElement, Cases) {
  struct Case {
    const char* Path;
    const char* Want;
  };
  // Trailing slashes are ignored, so "a//" gives "a". Two inputs have no element to return: the
  // empty path gives "." and one made only of slashes gives "/".
  static const Case Cases[] = {
      {"/usr/bin/sshd", "sshd"}, {"/usr/bin/sshd/", "sshd"}, {"sshd", "sshd"},
      {"../../devices/sda/sda1", "sda1"}, {"", "."}, {"/", "/"}, {"///", "/"}, {"a//", "a"}, {"/a", "a"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(c.Want, lastPathElement(c.Path));
  }
}

// F_GETFD changes nothing, and EBADF is the error for a number that is not open; any other failure
// still counts as open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesOnceWhateverWayItGoes) {
  // The raw number is kept aside to ask about it after its owner is gone.
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    EXPECT_TRUE(a.valid());
    // Ownership passes from a to b to c, once by construction and once by assignment. The
    // descriptor must survive both moves and close only when c leaves the scope.
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT: the moved-from state is part of the contract
    EXPECT_EQ(raw, b.get());
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(raw, c.get());
    EXPECT_TRUE(isOpen(raw));
  }
  // Meaningful only while nothing opens a descriptor in between, since the kernel hands out the
  // lowest free number again.
  EXPECT_FALSE(isOpen(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd d(kept);
    // release() gives the descriptor up without closing it, so `kept` must outlive d.
    EXPECT_EQ(kept, d.release());
    EXPECT_EQ(-1, d.get());
  }
  EXPECT_TRUE(isOpen(kept));
  // Takes `kept` back into ownership, so that reset() closes it before the end of the scope.
  UniqueFd e(kept);
  e.reset();
  EXPECT_FALSE(isOpen(kept));
  EXPECT_FALSE(UniqueFd(-1).valid());
}

TEST(Status, SuccessOrTheError) {
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = systemError(ENOENT, "open /proc/x");
  ASSERT_FALSE(failed.ok());
  // The message is the given context, then ": " and the system's text for the error number, here
  // ENOENT.
  EXPECT_EQ((Error{ENOENT, "open /proc/x: No such file or directory"}), failed.error());
  // Two successes compare equal, and a success never equals a failure.
  EXPECT_EQ(Status(), fine);
  EXPECT_FALSE(failed == fine);
}

}  // namespace
}  // namespace base
