// SPDX-License-Identifier: Apache-2.0
// The kernel trees the readings look at, and the two ways they read them.
//
// Every reading reads only under three roots: HOST_PROC (default /proc),
// HOST_SYS (default /sys) and HOST_DEV (default /dev). Each root is the value
// of its environment variable when set and not empty, looked up at each use,
// so tests and containers point the agent at another tree.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "readings/result.h"
#include "readings/unique_fd.h"

namespace readings {

std::string procRoot();
std::string sysRoot();
std::string devRoot();

// The value of environment variable `name` when set and not empty, else "".
std::string envOrEmpty(const char* name);

// Textual path cleaning: single slashes, no trailing slash, "." and ".."
// resolved without touching the file system ("/.." is "/"; "" is ".").
std::string cleanPath(std::string_view path);

// `root` and `parts` joined with single slashes, then cleaned.
std::string joinPath(std::string_view root, std::initializer_list<std::string_view> parts);

std::string procPath(std::initializer_list<std::string_view> parts);
std::string sysPath(std::initializer_list<std::string_view> parts);
std::string devPath(std::initializer_list<std::string_view> parts);

// The most either reader takes from one file: 16 MiB, far beyond any kernel
// text file the readings open, and a bound on what a file that never ends
// can cost.
inline constexpr size_t MaxKernelFileSize = size_t{16} << 20;

// A file opened for reading (`path` relative to the directory `dir` when
// that is given): non-blocking, so that a FIFO put where a kernel file or a
// credential belongs cannot hold the caller in open(2) or read(2), and only
// when it is a regular file (procfs and sysfs files are regular), so that a
// device such as /dev/zero is never read. Anything else fails at once with
// "open <path>: not a regular file" (Errno 0). Both readers below, the socket
// tables, the process name files and the collector credential open this way.
Result<UniqueFd> openRegularFile(const std::string& path, int dir = AT_FDCWD);

// The whole file, read with open/read until end of file (kernel files report
// a size of 0 or 4096, so the size is never trusted). Fails when the file
// cannot be opened or a read fails, and when it holds more than
// MaxKernelFileSize bytes (EFBIG): a cut text is not handed on as the file.
Result<std::string> readWholeFile(const std::string& path);

// The lines of a kernel text file: split at line feeds, each line trimmed of
// line feeds, a last piece without a line feed counted when not empty. Fails
// only when the file cannot be opened; a read error after opening ends the
// lines gathered so far. A file longer than MaxKernelFileSize bytes ends
// like a read error at the limit, except that the line the limit cuts is
// dropped: the lines are those that end within the first MaxKernelFileSize
// bytes.
Result<std::vector<std::string>> readLines(const std::string& path);

// The splitting rule of readLines over text already in memory.
std::vector<std::string> splitLines(std::string_view text);

// Fields separated by runs of white space (space, tab, line feed, carriage
// return, vertical tab, form feed); no empty fields.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace readings
