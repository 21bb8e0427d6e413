// SPDX-License-Identifier: Apache-2.0
// The decoding of a mount-point field, checked against its own inverse.
#include <string>

#include "fuzz/fuzz_check.h"
#include "readings/mount_table.h"

namespace {

// `text` written back in escapes the decoder must accept: every byte that
// needs it (backslash, double quote, white space, control and non-ASCII
// bytes) in one of the octal, hex or single-letter forms, chosen by `style`.
std::string escape(std::string_view text, unsigned style) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    bool plain = c > ' ' && c < 0x7f && c != '\\' && c != '"';
    if (plain) {
      out += static_cast<char>(c);
      continue;
    }
    switch (style++ % 3) {
      case 0:
        out += '\\';
        out += static_cast<char>('0' + (c >> 6));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
        break;
      case 1:
        out += "\\x";
        out += Hex[c >> 4];
        out += Hex[c & 0xf];
        break;
      default:
        if (c == '\\' || c == '"') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else {
          out += "\\x";
          out += Hex[c >> 4];
          out += Hex[c & 0xf];
        }
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string field(fuzz::asText(data, size));
  std::optional<std::string> decoded = readings::unescapeMountPoint(field);

  // Without a backslash or double quote nothing is decoded.
  if (field.find_first_of("\\\"") == std::string::npos) {
    FUZZ_CHECK(decoded.has_value() && *decoded == field);
  }
  // A bare double quote is never accepted.
  if (field.find('"') != std::string::npos && field.find('\\') == std::string::npos) FUZZ_CHECK(!decoded);
  // A lone trailing backslash is never accepted.
  size_t trailing = 0;
  while (trailing < field.size() && field[field.size() - 1 - trailing] == '\\') ++trailing;
  if (trailing % 2 == 1) FUZZ_CHECK(!decoded);
  if (!decoded) return 0;

  // Every escape is at least as long as what it stands for.
  FUZZ_CHECK(decoded->size() <= field.size());
  // Escaping the result again, in any of the forms, decodes to the same text.
  for (unsigned style = 0; style < 3; ++style) {
    std::optional<std::string> again = readings::unescapeMountPoint(escape(*decoded, style));
    FUZZ_CHECK(again.has_value() && *again == *decoded);
  }
  return 0;
}
