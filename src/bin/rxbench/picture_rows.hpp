#pragma once
// What the picture commands share: grey rows of fax pictures and the names of numbered pictures.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::rxbench {

// The red byte of every pixel (a fax row carries its grey level in all three).
std::vector<uint8_t> grey_row(std::span<const uint8_t> rgb);

// "<stem>.<number>.<extension>", the name of the number-th picture of a session or file.
std::string numbered_picture(std::string_view stem, int32_t number, std::string_view extension);

}  // namespace corvid::rxbench
