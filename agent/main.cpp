// Placeholder until the cycle lands.
int main() { return 0; }
