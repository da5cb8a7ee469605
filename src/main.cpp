#include <cstdio>

int main() {
  std::puts("tarvonic " TARVONIC_VERSION);
  return 0;
}
