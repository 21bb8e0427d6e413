// SPDX-License-Identifier: Apache-2.0
// The one assertion of the fuzz targets: a broken property is a crash that
// libFuzzer records with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

inline std::string_view asText(const unsigned char* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Whether `part` is a view into `whole` (not a copy that merely compares equal).
inline bool within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline bool hasSpace(std::string_view text) {
  for (char c : text) {
    if (isSpace(c)) return true;
  }
  return false;
}

// The fields of a socket table line as the kernel lays them out: runs of
// bytes between space, tab, carriage return, vertical tab and form feed.
inline std::vector<std::string_view> socketTableFields(std::string_view line) {
  auto isFieldSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    if (isFieldSpace(line[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace fuzz
