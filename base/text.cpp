// SPDX-License-Identifier: Apache-2.0
#include "base/text.h"

namespace base {

// Cuts text into pieces by scanning for positions: trim and splitFields return views into the
// caller's text, which must outlive them, while splitLines copies each line into a string of its
// own.
std::string_view trim(std::string_view text, std::string_view chars) {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return text.substr(text.size());
  size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", as pos then equals the size and the loop
  // ends.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));  // last piece, not empty here
      break;
    }
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Trailing white space leaves i equal to start, so no empty field is added.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}


}  // namespace base
