#include "readings/disk_usage.h"

namespace readings {

// Placeholder until the reading lands.
std::optional<std::vector<agent::DiskUsage>> readAllDiskUsage() { return std::nullopt; }

}  // namespace readings
