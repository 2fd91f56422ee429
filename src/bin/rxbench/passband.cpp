/*
 * Maps a mode word to its filter edges by exact, case-sensitive comparison, so "AM" gets the
 * default.
 */
#include "passband.hpp"

namespace corvid::rxbench {

Passband passband(std::string_view mode) {
  if (mode == "am") return {-4000, 4000};
  if (mode == "cw") return {300, 700};
  if (mode == "lsb") return {-3000, -200};
  if (mode == "nbfm") return {-6000, 6000};
  return {200, 3000};
}

}  // namespace corvid::rxbench
