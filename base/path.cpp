// SPDX-License-Identifier: Apache-2.0
#include "base/path.h"

#include <vector>

namespace base {

// Splits the path at slashes and keeps the parts as a stack, so that each ".." can take back the
// name before it; joinPath only strings its pieces together and relies on this pass to tidy them.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with no name to cancel stays in a relative path and is dropped from an absolute
      // one: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return absolute ? "/" : ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (absolute || i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string joinPath(std::string_view root, std::initializer_list<std::string_view> parts) {
  std::string joined(root);
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // An empty root adds no slash, so the result stays relative: "" with "a" gives "a", not "/a".
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return cleanPath(joined);
}

std::string_view lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.substr(0, 1);
  path = path.substr(0, end + 1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace base
