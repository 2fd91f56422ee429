#include "corvid/util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace corvid::util {

Json json_f32(float value) {
  if (!std::isfinite(value)) {
    return Json(nullptr);  // JSON has no spelling for NaN or infinity
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) {
    return Json(static_cast<double>(value));
  }
  *end = '\0';
  // The double nearest to the float's shortest decimal prints back as that same decimal.
  return Json(std::strtod(buf, nullptr));
}

std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvid::util
