// Names of the processes that own sockets, from HOST_PROC/<pid>/{comm,status,
// cmdline}.
#pragma once

#include <cstdint>
#include <string>

#include "readings/result.h"

namespace readings {

// Whether process `pid` still exists: true, false, or an error when that
// cannot be told.
Result<bool> processExists(int32_t pid);

// The process's name: comm when shorter than 15 bytes, else status's Name,
// lengthened from the command line when the kernel cut it short. Fails when
// status, or cmdline when needed, cannot be read.
Result<std::string> lookupProcessName(int32_t pid);

}  // namespace readings
