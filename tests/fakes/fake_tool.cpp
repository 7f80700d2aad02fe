// Placeholder until the fake tool lands.
int main() { return 0; }
