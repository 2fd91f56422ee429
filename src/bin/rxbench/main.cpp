#include "corvid/rxbench/dispatch.hpp"

int main(int argc, char** argv) { return corvid::rxbench::run(corvid::rxbench::Args(argc, argv)); }
