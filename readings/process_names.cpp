#include "readings/process_names.h"

namespace readings {

// Placeholders until the reading lands.
Result<bool> processExists(int32_t) { return Error{0, "not implemented"}; }
Result<std::string> lookupProcessName(int32_t) { return Error{0, "not implemented"}; }

}  // namespace readings
