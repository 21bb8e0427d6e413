// SPDX-License-Identifier: Apache-2.0
// Small text steps that the readings and the agent share: numbers in decimal
// and hex digits, trimming, lines and fields. Pure functions.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace base {

// The white space of kernel text: space, tab, line feed, carriage return,
// vertical tab, form feed.
inline constexpr std::string_view WhiteSpace = " \t\n\r\v\f";

// The whole of `text` as a decimal number of type Int: digits only (a leading
// '-' for a signed type), no sign, space or other byte around them, within
// Int's range. False otherwise, leaving `value` unspecified.
template <class Int>
bool parseDecimal(std::string_view text, Int& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

namespace detail {
constexpr std::array<int8_t, 256> makeHexDigitValues() {
  std::array<int8_t, 256> values{};
  for (size_t b = 0; b < 256; ++b) {
    values[b] = b >= '0' && b <= '9' ? static_cast<int8_t>(b - '0')
                : b >= 'A' && b <= 'F' ? static_cast<int8_t>(b - 'A' + 10)
                : b >= 'a' && b <= 'f' ? static_cast<int8_t>(b - 'a' + 10)
                                       : int8_t{-1};
  }
  return values;
}
// A table: the socket tables are decoded digit by digit, tens of thousands
// of rows a reading, and one load beats a chain of comparisons.
inline constexpr std::array<int8_t, 256> HexDigitValues = makeHexDigitValues();
}  // namespace detail

// The value of one hex digit (either case), or -1 for any other byte.
inline int hexDigitValue(char c) { return detail::HexDigitValues[static_cast<unsigned char>(c)]; }

// `text` without the leading and trailing bytes that appear in `chars`.
std::string_view trim(std::string_view text, std::string_view chars = WhiteSpace);

// The lines of a text: split at line feeds, each line without its line
// feed, a last piece without a line feed counted when not empty.
std::vector<std::string> splitLines(std::string_view text);

// Fields separated by runs of white space (space, tab, line feed, carriage
// return, vertical tab, form feed); no empty fields.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace base
