// SPDX-License-Identifier: Apache-2.0
#include "readings/result.h"

#include <cstring>

namespace readings {

// Builds an Error from an errno taken by value, so allocating the message cannot change it.
Error systemError(int err, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return Error{err, std::move(message)};
}

}  // namespace readings
