// Dirty-threshold benchmark (placeholder until the model layer lands).
#include <cstdio>

int main() {
  std::puts("dirty_threshold_test: the benchmark is not built yet");
  return 0;
}
