/*
 * Parses one APRS latitude, 49 degrees 3.50 minutes, and exits zero when the result is near
 * 49.0583.
 */
#include <corvid/aprs/packet.hpp>

#include <cstdio>

int main() {
  const double lat = corvid::aprs::parse_latlon("4903.50N", true).value_or(0.0);
  std::printf("%.4f\n", lat);
  return lat > 49.05 && lat < 49.06 ? 0 : 1;
}
