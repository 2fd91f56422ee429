#pragma once
// Test transmitters for the picture decoders: SSTV in nine modes from an RGB picture and HF weather
// fax from a grey picture, written from the published mode timings (independently of the
// receivers). Both keep the oscillator's phase continuous across every tone change and can run
// on a transmitter clock that is a few ppm off.
#include "corvid/sstv/event.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testing {

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // red, green, blue per pixel, row by row
  const uint8_t* pixel(uint32_t x, uint32_t y) const { return rgb.data() + 3 * (std::size_t(y) * width + x); }
};

struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> grey;  // row by row
  uint8_t at(uint32_t x, uint32_t y) const { return grey[std::size_t(y) * width + x]; }
};

// Published timings of one SSTV mode, in ms.
struct SstvModeTiming {
  std::string_view name;
  uint8_t vis;
  uint32_t width;
  uint32_t height;
  double line_ms;  // one transmitted line (two picture rows for PD)
  double sync_ms;
  double scan_ms;  // one colour component (luminance for Robot 36)
};

// The nine modes: "Martin 1", "Martin 2", "Scottie 1", "Scottie 2", "Scottie DX", "Robot 36",
// "PD 90", "PD 120", "PD 180".
std::span<const SstvModeTiming> sstv_mode_timings();
const SstvModeTiming* sstv_mode_timing(std::string_view name);

struct SstvTxOptions {
  double amplitude = 0.5;
  double clock_ppm = 0.0;          // transmitter clock error: every duration is stretched by it
  double lead_silence_s = 0.1;     // before the leader
  double tail_silence_s = 0.3;     // after the last line
  bool scottie_start_sync = true;  // the extra 9 ms sync Scottie sends before its first line
  int vis_override = -1;           // send this 7-bit code instead of the mode's (0..127)
  bool bad_parity = false;         // send the wrong parity bit
  uint32_t lines = 0;              // stop after this many transmitted lines (0 = all)
};

// Leader, VIS code and the picture lines of `mode`; the picture must have the mode's size.
std::vector<float> sstv_transmit(std::string_view mode, const RgbImage& picture, double rate,
                                 const SstvTxOptions& options = {});

// A colourful picture with smooth areas and sharp edges (bars, a gradient, a checkerboard).
RgbImage sstv_test_card(uint32_t width, uint32_t height);

struct FaxTxOptions {
  double lpm = 120.0;              // lines per minute: 60, 90, 120 or 180
  double amplitude = 0.5;
  double clock_ppm = 0.0;
  double lead_silence_s = 0.5;
  double start_tone_s = 5.0;       // 300 Hz black-white alternation
  double phasing_s = 30.0;         // lines of black with a white pulse at the start of each line
  bool white_phasing_pulse = true;  // false: white lines with a black pulse
  double stop_tone_s = 5.0;        // 450 Hz black-white alternation
  double black_after_s = 10.0;
  double tail_silence_s = 0.5;
};

// Feeds `audio` to a picture decoder (anything with push(span) -> vector<SstvEvent>) in blocks of
// `block` samples and collects the events.
template <class Decoder>
std::vector<sstv::SstvEvent> push_in_blocks(Decoder& decoder, std::span<const float> audio, std::size_t block) {
  std::vector<sstv::SstvEvent> all;
  for (std::size_t at = 0; at < audio.size(); at += block) {
    auto events = decoder.push(audio.subspan(at, std::min(block, audio.size() - at)));
    all.insert(all.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
  return all;
}

// Fax pixels per line (576 index of cooperation).
inline constexpr uint32_t kFaxWidth = 1810;

// The whole transmission of a grey picture kFaxWidth pixels wide.
std::vector<float> fax_transmit(const GreyImage& picture, double rate, const FaxTxOptions& options = {});

// A weather-chart-like grey picture: white ground, a white margin band at the line start and a
// black one at the line end (their boundary marks column 0), contour lines, text-like blocks.
GreyImage fax_test_chart(uint32_t height);

}  // namespace corvid::testing
