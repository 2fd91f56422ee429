#include "corvid/rxbench/dispatch.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  // Results are read as they come, by people and by scripts behind a pipe (`| tee log`): each
  // line leaves when it is complete, whatever standard output is.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return corvid::rxbench::run(corvid::rxbench::Args(argc, argv));
}
