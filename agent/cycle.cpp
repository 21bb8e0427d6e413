// Placeholder until the cycle lands.
