// Entry point of varek-core (placeholder until the driver lands).
#include <cstdio>

int main() {
  std::puts("varek-core 1.2.0");
  return 0;
}
