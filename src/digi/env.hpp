#pragma once
// Internal: diagnostics switched on by environment variables, looked up at every use so that a
// running program can be inspected by setting the variable for the next decoder run.
#include <cstdlib>

namespace corvid::digi::detail {

inline bool env_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace corvid::digi::detail
