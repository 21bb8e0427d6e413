// SPDX-License-Identifier: Apache-2.0
// Reading files the way every kernel text file, process file and credential
// is read here: only regular files, never blocking, never without a bound.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace base {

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

// The lines of a kernel text file: split at line feeds as splitLines does.
// Fails only when the file cannot be opened; a read error after opening ends
// the lines gathered so far. A file longer than MaxKernelFileSize bytes ends
// like a read error at the limit, except that the line the limit cuts is
// dropped: the lines are those that end within the first MaxKernelFileSize
// bytes.
Result<std::vector<std::string>> readLines(const std::string& path);

// Whether `path` lies on a procfs mount: the kernel's own tables, not a
// file that merely looks like one (a fixture, a copy, a bind of a file).
bool isProcfs(const std::string& path);

}  // namespace base
