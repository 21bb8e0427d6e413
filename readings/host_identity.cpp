#include "readings/host_identity.h"

namespace readings {

// Placeholders until the reading lands.
std::string readHostName() { return ""; }
std::string getLocalIP() { return "127.0.0.1"; }

}  // namespace readings
