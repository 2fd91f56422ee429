#pragma once
// Reading the committed recordings that other programs made.
#include <cstdint>
#include <string>
#include <vector>

namespace corvid::testing {

// The bytes of the first "data" chunk of a WAV file under the fixtures folder ("area/name.wav"),
// whatever their sample format; empty when the file is missing or has no data chunk. The bench's
// reader takes 16-bit PCM only, and some fixtures are stored otherwise.
std::vector<uint8_t> fixture_data(const std::string& relative_path);

// The samples of an 8-bit unsigned PCM WAV file under the fixtures folder, full scale 1.0; empty
// when the file is missing or has no data chunk. The small fixtures are kept at 8 bits to stay
// small.
std::vector<float> fixture_u8(const std::string& relative_path);

}  // namespace corvid::testing
