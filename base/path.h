// SPDX-License-Identifier: Apache-2.0
// Paths as text: cleaned, joined and taken apart without touching the file
// system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// Textual path cleaning: single slashes, no trailing slash, "." and ".."
// resolved without touching the file system ("/.." is "/"; "" is ".").
std::string cleanPath(std::string_view path);

// `root` and `parts` joined with single slashes, then cleaned.
std::string joinPath(std::string_view root, std::initializer_list<std::string_view> parts);

// The last element of a path, trailing slashes dropped first:
// "/usr/bin/sshd" and "/usr/bin/sshd/" give "sshd"; "" gives "." and a path
// of slashes only gives "/".
std::string_view lastPathElement(std::string_view path);

}  // namespace base
