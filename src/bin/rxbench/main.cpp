#include <fmt/core.h>

int main() {
  fmt::print(stderr, "rxbench: no commands yet\n");
  return 2;
}
