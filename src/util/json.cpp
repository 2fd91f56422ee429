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

std::optional<uint64_t> json_unsigned(const Json& body, std::string_view key) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  const auto it = body.find(key);
  if (it == body.end()) {
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    return it->get<uint64_t>();
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

std::string_view json_string(const Json& body, std::string_view key) {
  if (!body.is_object()) {
    return {};
  }
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    return {};
  }
  return it->get_ref<const std::string&>();
}

}  // namespace corvid::util
