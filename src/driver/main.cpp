// Placeholder until the level loop lands.
int main() { return 1; }
