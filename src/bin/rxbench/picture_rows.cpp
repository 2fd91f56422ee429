#include "picture_rows.hpp"

#include <fmt/format.h>

namespace corvid::rxbench {

std::vector<uint8_t> grey_row(std::span<const uint8_t> rgb) {
  std::vector<uint8_t> grey;
  grey.reserve(rgb.size() / 3);
  for (std::size_t k = 0; k < rgb.size(); k += 3) grey.push_back(rgb[k]);
  return grey;
}

std::string numbered_picture(std::string_view stem, int32_t number, std::string_view extension) {
  return fmt::format("{}.{}.{}", stem, number, extension);
}

}  // namespace corvid::rxbench
