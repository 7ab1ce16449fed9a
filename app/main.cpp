#include <cstdio>

int main() {
  std::puts("halcyra: the application window is not built yet.");
  return 0;
}
