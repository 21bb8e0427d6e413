// SPDX-License-Identifier: Apache-2.0
#include "readings/kernel_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "readings/unique_fd.h"

namespace readings {

// Builds the paths of kernel files under roots that the environment can move, opens them and turns
// their text into lines and fields. The path helpers join a root with its parts and clean the
// result as text alone. Both readers then go through openRegularFile and readAll, and part ways on
// a failed or over-long read: readWholeFile returns an error, while readLines hands on the lines
// it has.
std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

namespace {

std::string rootFrom(const char* variable, const char* fallback) {
  std::string value = envOrEmpty(variable);
  return value.empty() ? std::string(fallback) : value;
}

// A fixed set of characters, so unlike std::isspace the answer does not depend on the locale, and
// a negative char needs no cast.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads fd into out until end of file, or until out holds more than
// MaxKernelFileSize bytes (one byte past the limit shows that the file goes
// on). Returns 0, or the errno of the failed read.
int readAll(int fd, std::string& out) {
  char buffer[16384];
  while (out.size() <= MaxKernelFileSize) {
    // At least 1 here, since the loop ends once the limit is passed; a read of zero bytes would
    // return 0 and pass for end of file.
    const size_t room = MaxKernelFileSize + 1 - out.size();
    ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      // EINTR falls through to another read. The bytes appended before a failure stay in out,
      // which readLines relies on.
      return errno;
    }
  }
  return 0;
}

}  // namespace

// The only place that spells the default roots.
std::string procRoot() { return rootFrom("HOST_PROC", "/proc"); }
std::string sysRoot() { return rootFrom("HOST_SYS", "/sys"); }
std::string devRoot() { return rootFrom("HOST_DEV", "/dev"); }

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
      // A ".." removes the part before it, unless that is itself a kept "..": "a/../../b" becomes
      // "../b". With nothing left to remove, an absolute path drops it, so "/../b" becomes "/b".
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
    // An empty root gets no slash, so that the result stays relative: "" with "a" gives "a", not
    // "/a".
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return cleanPath(joined);
}

Result<UniqueFd> openRegularFile(const std::string& path, int dir) {
  UniqueFd fd(::openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return systemError(errno, "open " + path);
  struct stat st;
  // Asks the open descriptor, not the path, so the type checked is that of the very file that will
  // be read.
  if (::fstat(fd.get(), &st) != 0) return systemError(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Error{0, "open " + path + ": not a regular file"};
  return fd;
}

std::string procPath(std::initializer_list<std::string_view> parts) { return joinPath(procRoot(), parts); }
std::string sysPath(std::initializer_list<std::string_view> parts) { return joinPath(sysRoot(), parts); }
std::string devPath(std::initializer_list<std::string_view> parts) { return joinPath(devRoot(), parts); }

Result<std::string> readWholeFile(const std::string& path) {
  Result<UniqueFd> fd = openRegularFile(path);
  if (!fd) return fd.error();
  std::string text;
  if (int err = readAll(fd->get(), text); err != 0) return systemError(err, "read " + path);
  // readAll also returns 0 when it stops past the limit, so only the size tells a cut text from a
  // whole one.
  if (text.size() > MaxKernelFileSize) return systemError(EFBIG, "read " + path);
  return text;
}

Result<std::vector<std::string>> readLines(const std::string& path) {
  Result<UniqueFd> fd = openRegularFile(path);
  if (!fd) return fd.error();
  std::string text;
  // A read error after opening keeps what was read so far.
  (void)readAll(fd->get(), text);
  if (text.size() > MaxKernelFileSize) {
    // Cut at the limit: the line that the limit splits is dropped with the
    // rest, so that no cut line is taken for a whole one.
    text.resize(MaxKernelFileSize);
    const size_t lastFeed = text.rfind('\n');
    text.resize(lastFeed == std::string::npos ? 0 : lastFeed + 1);
  }
  return splitLines(text);
}

// Copies each line. Empty lines between others are kept, but a final line feed adds none:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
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

// The fields are views into the text behind `line`, which must outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // After trailing white space both scans stop at the end with i equal to start; the test keeps
    // that empty field out.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace readings
