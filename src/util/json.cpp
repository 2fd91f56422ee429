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

namespace {

// Whether the arrays and objects of `text` nest deeper than `limit`. Brackets inside strings do
// not count; for text that is no JSON the answer only needs to bound what the parser would build
// before it gives up, which it does, as the parser reads strings the same way.
bool nests_deeper(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::expected<Json, JsonFault> parse_json(std::string_view text, std::size_t max_depth) {
  if (nests_deeper(text, max_depth)) return std::unexpected(JsonFault::TooDeep);
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(JsonFault::Malformed);
  return value;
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
