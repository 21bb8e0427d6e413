// SPDX-License-Identifier: Apache-2.0
#include "base/result.h"

#include <cstring>

namespace base {

// Builds an Error from a copied errno value, so allocating the message cannot alter it.
Error systemError(int err, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return Error{err, std::move(message)};
}

}  // namespace base
