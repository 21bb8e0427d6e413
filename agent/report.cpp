#include "agent/report.h"

namespace agent {

// Placeholder until the encoder lands.
std::string encodeReport(const Report&) { return "{}"; }
void appendJsonString(std::string&, std::string_view) {}
void appendJsonDouble(std::string&, double) {}

}  // namespace agent
