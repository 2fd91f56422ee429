#pragma once
// Reading the committed recordings that other programs made.
#include <string>
#include <vector>

namespace corvid::testing {

// The samples of an 8-bit unsigned PCM WAV file under the fixtures folder ("area/name.wav"),
// full scale 1.0; empty when the file is missing or has no data chunk. The small fixtures are
// kept at 8 bits to stay small, which the bench's 16-bit reader does not take.
std::vector<float> fixture_u8(const std::string& relative_path);

}  // namespace corvid::testing
