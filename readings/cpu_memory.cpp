#include "readings/cpu_memory.h"

namespace readings {

// Placeholders until the readings land.
std::vector<double> sampleCpuPercent() { return {}; }
Result<double> readMemoryUsedPercent() { return Error{0, "not implemented"}; }

}  // namespace readings
