// SPDX-License-Identifier: Apache-2.0
// A name cut short by the kernel, lengthened from a command line. The input
// is the name, a line feed, then the NUL-separated command line.
#include <string>

#include "fuzz/fuzz_check.h"
#include "readings/process_names.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzz::asText(data, size);
  size_t feed = input.find('\n');
  if (feed == std::string_view::npos) return 0;
  std::string name(input.substr(0, feed));
  std::string cmdline(input.substr(feed + 1));
  std::string got = readings::extendFromCmdline(name, cmdline);

  // Never shorter, never other than a lengthening of the name.
  FUZZ_CHECK(got.compare(0, name.size(), name) == 0);
  if (got == name) return 0;
  // A lengthening is the last path element of the first argument: no NUL,
  // no slash, and the argument (trailing slashes aside) ends with it.
  FUZZ_CHECK(!got.empty());
  FUZZ_CHECK(got.find('\0') == std::string::npos);
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  while (!first.empty() && first.back() == '/') first.pop_back();
  if (got != "." && got != "/") {
    FUZZ_CHECK(got.find('/') == std::string::npos);
    FUZZ_CHECK(first.size() >= got.size() && first.compare(first.size() - got.size(), got.size(), got) == 0);
    FUZZ_CHECK(first.size() == got.size() || first[first.size() - got.size() - 1] == '/');
  }
  return 0;
}
