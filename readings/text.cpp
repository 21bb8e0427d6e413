// SPDX-License-Identifier: Apache-2.0
#include "readings/text.h"

namespace readings {

std::string_view trim(std::string_view text, std::string_view chars) {
  size_t begin = text.find_first_not_of(chars);
  // With no other byte left, the result is an empty view at the end of `text`, still inside the
  // caller's buffer.
  if (begin == std::string_view::npos) return text.substr(text.size());
  size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

std::string_view lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.substr(0, 1);
  // Cut first, so rfind meets the slash before the last element: "a/b//" becomes "a/b", then "b".
  path = path.substr(0, end + 1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace readings
