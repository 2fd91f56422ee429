/*
 * Renders pictures as the audio of SSTV and radiofax transmissions, and draws test pictures to
 * send. sstv_transmit looks up its mode in a constant table, checks the picture size and plays the
 * header and scan lines into an Oscillator; fax_transmit does the same with its control tones,
 * phasing lines and picture rows. The Oscillator appends samples to one buffer and carries phase
 * and end time from call to call, so the order of the calls is the signal. Taking the buffer out
 * is the last step.
 */
#include "corvid/testing/pictures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace corvid::testing {
namespace {

// Selects the branch of sstv_transmit that builds a line. A Pd line carries two picture rows, the
// others one.
enum class Layout { Martin, Scottie, Robot36, Pd };

// Pairs the timing that callers see with the layout used here. The numbers after the height are
// line period, sync and scan. sstv_transmit does not read the period, but its segments add up to
// it: for Martin 1, 4.862 + 4 * 0.572 + 3 * 146.432 = 446.446 ms.
struct ModeRow {
  SstvModeTiming timing;
  Layout layout;
};

// Published line timings (sync, porches, scans), ms.
constexpr std::array<ModeRow, 9> kModes{{
    {{"Martin 1", 44, 320, 256, 446.446, 4.862, 146.432}, Layout::Martin},
    {{"Martin 2", 40, 320, 256, 226.798, 4.862, 73.216}, Layout::Martin},
    {{"Scottie 1", 60, 320, 256, 428.22, 9.0, 138.24}, Layout::Scottie},
    {{"Scottie 2", 56, 320, 256, 277.692, 9.0, 88.064}, Layout::Scottie},
    {{"Scottie DX", 76, 320, 256, 1050.3, 9.0, 345.6}, Layout::Scottie},
    {{"Robot 36", 8, 320, 240, 150.0, 9.0, 88.0}, Layout::Robot36},
    {{"PD 90", 99, 320, 256, 703.04, 20.0, 170.24}, Layout::Pd},
    {{"PD 120", 95, 640, 496, 508.48, 20.0, 121.6}, Layout::Pd},
    {{"PD 180", 96, 640, 496, 754.24, 20.0, 183.04}, Layout::Pd},
}};

// The timings without their layouts, contiguous so that they can be handed out as a span. A mode
// added to kModes must be added here as well, or the lookups by callers won't find it.
constexpr std::array<SstvModeTiming, 9> kTimings{{
    kModes[0].timing, kModes[1].timing, kModes[2].timing, kModes[3].timing, kModes[4].timing,
    kModes[5].timing, kModes[6].timing, kModes[7].timing, kModes[8].timing,
}};

// A phase-continuous FM oscillator on an exact time line: every segment starts where the previous
// one ended (in transmitter time, stretched by the clock error), so rounding never accumulates.
class Oscillator {
 public:
  // The clock error stretches durations and leaves tone frequencies alone: at 100 ppm, 60 s become
  // 60.006 s.
  Oscillator(double rate, double amplitude, double clock_ppm)
      : rate_(rate), amplitude_(amplitude), stretch_(1.0 + clock_ppm * 1e-6) {}

  void tone(double hz, double ms) {
    segment(ms, [hz](double) { return hz; });
  }
  void silence(double seconds) {
    end_ += seconds * stretch_;
    while (static_cast<double>(out_.size()) / rate_ < end_) out_.push_back(0.0f);
  }
  // values[k] (0 = black at 1500 Hz ... 255 = white at 2300 Hz) for ms / values.size() each.
  void scan(std::span<const uint8_t> values, double ms) {
    const double n = static_cast<double>(values.size());
    segment(ms, [&](double u) {
      // u can reach 1.0 through rounding, which would index one past the end; the min holds it at
      // the last value. `values` must not be empty.
      const auto k = std::min(static_cast<std::size_t>(u * n), values.size() - 1);
      return grey_hz(values[k]);
    });
  }
  // Square-wave alternation between white and black (white first), `hz` full cycles per second.
  void alternate(double hz, double seconds) {
    // Cycles are counted in unstretched time, so the alternation slows down with the clock error
    // like the rest of the signal.
    segment(seconds * 1000.0, [hz, seconds](double u) {
      const double cycles = u * seconds * hz;
      return cycles - std::floor(cycles) < 0.5 ? 2300.0 : 1500.0;
    });
  }
  // Call it last: segment() reads the current time from the size of out_, which is empty
  // afterwards, while end_ stays where it was.
  std::vector<float> take() { return std::move(out_); }

  static double grey_hz(uint8_t v) { return 1500.0 + 800.0 * v / 255.0; }

 private:
  // f(u) gives the frequency at the fraction u (0..1) of the segment.
  template <class F>
  void segment(double ms, F&& f) {
    // A segment gets the samples whose time lies before its exact end, and the next one takes over
    // from there. At 12000 samples per second 4.862 ms is 58.344 samples, so two such tones in a
    // row get 59 and 58.
    const double start = end_;
    const double length = ms / 1000.0 * stretch_;
    end_ += length;
    for (;;) {
      const double t = static_cast<double>(out_.size()) / rate_;
      if (t >= end_) break;
      const double u = length > 0.0 ? std::clamp((t - start) / length, 0.0, 1.0) : 0.0;
      // Adding up phase steps keeps the wave continuous when the frequency changes. One
      // subtraction is enough to wrap it as long as the frequency stays below the sample rate.
      phase_ += 2.0 * std::numbers::pi * f(u) / rate_;
      if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
      out_.push_back(static_cast<float>(amplitude_ * std::sin(phase_)));
    }
  }

  double rate_;
  double amplitude_;
  double stretch_;
  // Exact end of the last segment on the stretched time line, not rounded to a sample.
  double end_ = 0.0;  // seconds
  double phase_ = 0.0;
  std::vector<float> out_;
};

// Rounds before clamping, so 255.5 becomes 256 and then 255 instead of wrapping to 0.
uint8_t clamp_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// The weights add up to 1, so a grey pixel keeps its value.
double luma(const uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

std::vector<uint8_t> channel_row(const RgbImage& img, uint32_t y, int c) {
  std::vector<uint8_t> row(img.width);
  for (uint32_t x = 0; x < img.width; ++x) row[x] = img.pixel(x, y)[c];
  return row;
}

std::vector<uint8_t> luma_row(const RgbImage& img, uint32_t y) {
  std::vector<uint8_t> row(img.width);
  for (uint32_t x = 0; x < img.width; ++x) row[x] = clamp_byte(luma(img.pixel(x, y)));
  return row;
}

// Colour difference (R-Y or B-Y, scaled to 0..255 around 128) averaged over rows y0 and y1 and
// over groups of `group` pixels.
std::vector<uint8_t> chroma_row(const RgbImage& img, uint32_t y0, uint32_t y1, bool red, uint32_t group) {
  // Pixels left over when the width is not a multiple of `group` are dropped.
  std::vector<uint8_t> row(img.width / group);
  for (uint32_t k = 0; k < row.size(); ++k) {
    double sum = 0.0;
    for (uint32_t y : {y0, y1}) {
      for (uint32_t x = k * group; x < (k + 1) * group; ++x) {
        const uint8_t* p = img.pixel(x, y);
        const double l = luma(p);
        // The divisors fit the difference to the byte range: pure red has luma 76.245, and 128 +
        // 178.755 / 1.402 = 255.5, which clamp_byte holds to 255. Grey gives 128.
        sum += red ? 128.0 + (p[0] - l) / 1.402 : 128.0 + (p[2] - l) / 1.772;
      }
    }
    row[k] = clamp_byte(sum / (2.0 * group));
  }
  return row;
}

}  // namespace

std::span<const SstvModeTiming> sstv_mode_timings() { return kTimings; }

// The name must match exactly. The result points into a constant table and stays valid; an unknown
// name gives null, where sstv_transmit throws.
const SstvModeTiming* sstv_mode_timing(std::string_view name) {
  for (const auto& t : kTimings) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<float> sstv_transmit(std::string_view mode, const RgbImage& picture, double rate,
                                 const SstvTxOptions& options) {
  const auto it = std::find_if(kModes.begin(), kModes.end(), [&](const ModeRow& m) { return m.timing.name == mode; });
  if (it == kModes.end()) throw std::invalid_argument("unknown SSTV mode");
  const SstvModeTiming& m = it->timing;
  // Nothing is scaled: rows are read straight from the picture, so its size has to be the mode's
  // own.
  if (picture.width != m.width || picture.height != m.height) throw std::invalid_argument("picture size");

  Oscillator osc(rate, options.amplitude, options.clock_ppm);
  osc.silence(options.lead_silence_s);
  // Leader, break, leader, then the VIS code: start bit, 7 bits LSB first (1 = 1100 Hz,
  // 0 = 1300 Hz), even parity, stop bit; 30 ms each.
  osc.tone(1900.0, 300.0);
  osc.tone(1200.0, 10.0);
  osc.tone(1900.0, 300.0);
  osc.tone(1200.0, 30.0);
  // A negative override means the mode's own code. Others are cut to 7 bits, so 300 is sent as 44.
  const unsigned code = options.vis_override >= 0 ? static_cast<unsigned>(options.vis_override) & 0x7F : m.vis;
  unsigned ones = 0;
  for (int k = 0; k < 7; ++k) {
    const bool one = (code >> k) & 1u;
    ones += one;
    osc.tone(one ? 1100.0 : 1300.0, 30.0);
  }
  // Makes the number of ones even over all eight bits. Code 44 is 0101100 with three ones, so its
  // parity bit is 1.
  bool parity = ones % 2 == 1;
  if (options.bad_parity) parity = !parity;
  osc.tone(parity ? 1100.0 : 1300.0, 30.0);
  osc.tone(1200.0, 30.0);

  const uint32_t total = it->layout == Layout::Pd ? m.height / 2 : m.height;
  // Zero means the whole picture, and larger values are cut to it. For the Pd layout this counts
  // row pairs, so 10 lines send 20 rows.
  const uint32_t lines = options.lines ? std::min(options.lines, total) : total;
  // Scottie lines have their sync in the middle, before red, so without this pulse the first line
  // starts with no sync.
  if (it->layout == Layout::Scottie && options.scottie_start_sync) osc.tone(1200.0, 9.0);
  for (uint32_t line = 0; line < lines; ++line) {
    switch (it->layout) {
      case Layout::Martin:
        osc.tone(1200.0, m.sync_ms);
        osc.tone(1500.0, 0.572);
        // Green, blue, then red, each between 0.572 ms porches at black level.
        osc.scan(channel_row(picture, line, 1), m.scan_ms);
        osc.tone(1500.0, 0.572);
        osc.scan(channel_row(picture, line, 2), m.scan_ms);
        osc.tone(1500.0, 0.572);
        osc.scan(channel_row(picture, line, 0), m.scan_ms);
        osc.tone(1500.0, 0.572);
        break;
      case Layout::Scottie:
        osc.tone(1500.0, 1.5);
        osc.scan(channel_row(picture, line, 1), m.scan_ms);
        osc.tone(1500.0, 1.5);
        osc.scan(channel_row(picture, line, 2), m.scan_ms);
        osc.tone(1200.0, m.sync_ms);
        osc.tone(1500.0, 1.5);
        osc.scan(channel_row(picture, line, 0), m.scan_ms);
        break;
      case Layout::Robot36: {
        // Even lines carry R-Y, odd lines B-Y, each averaged over the line pair and at half width.
        const bool even = line % 2 == 0;
        const uint32_t pair = line - line % 2;
        osc.tone(1200.0, m.sync_ms);
        osc.tone(1500.0, 3.0);
        osc.scan(luma_row(picture, line), 88.0);
        // The separator's frequency tells which colour difference follows: 1500 Hz for R-Y, 2300
        // Hz for B-Y.
        osc.tone(even ? 1500.0 : 2300.0, 4.5);
        osc.tone(1900.0, 1.5);
        osc.scan(chroma_row(picture, pair, std::min(pair + 1, m.height - 1), even, 2), 44.0);
        break;
      }
      case Layout::Pd: {
        // Two luma rows share one pair of colour rows. As `total` is half the height, y0 + 1 stays
        // inside the picture.
        const uint32_t y0 = 2 * line;
        osc.tone(1200.0, m.sync_ms);
        osc.tone(1500.0, 2.08);
        osc.scan(luma_row(picture, y0), m.scan_ms);
        osc.scan(chroma_row(picture, y0, y0 + 1, true, 1), m.scan_ms);
        osc.scan(chroma_row(picture, y0, y0 + 1, false, 1), m.scan_ms);
        osc.scan(luma_row(picture, y0 + 1), m.scan_ms);
        break;
      }
    }
  }
  osc.silence(options.tail_silence_s);
  return osc.take();
}

RgbImage sstv_test_card(uint32_t width, uint32_t height) {
  // Widened before multiplying, so the size is not computed in 32 bits.
  RgbImage img{width, height, std::vector<uint8_t>(std::size_t(width) * height * 3)};
  static constexpr std::array<std::array<uint8_t, 3>, 8> bars{{
      {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
      {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0},
  }};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = img.rgb.data() + 3 * (std::size_t(y) * width + x);
      if (y < height / 2) {
        // Eight equal bars: at width 320 each is 40 pixels, and x = 319 gives 2552 / 320 = 7, the
        // last one.
        const auto& c = bars[x * 8 / width];
        std::copy(c.begin(), c.end(), p);
      } else if (y < 3 * height / 4) {
        // Horizontal grey ramp with a vertical colour ramp.
        p[0] = static_cast<uint8_t>(255 * x / (width - 1));
        // Stops just short of full: at height 256 the last ramp row gives 255 * 63 / 64 = 251.
        p[1] = static_cast<uint8_t>(255 * (y - height / 2) / (height / 4));
        p[2] = static_cast<uint8_t>(255 - 255 * x / (width - 1));
      } else {
        // Tiles are a sixteenth of the width and height, so both must be at least 16 to avoid a
        // zero divisor.
        const bool on = ((x / (width / 16)) + (y / (height / 16))) % 2 == 0;
        p[0] = on ? 230 : 30;
        p[1] = on ? 200 : 60;
        p[2] = on ? 40 : 180;
      }
    }
  }
  return img;
}

std::vector<float> fax_transmit(const GreyImage& picture, double rate, const FaxTxOptions& options) {
  if (picture.width != kFaxWidth) throw std::invalid_argument("fax picture width");
  Oscillator osc(rate, options.amplitude, options.clock_ppm);
  // One line's duration: 120 lines per minute give 500 ms.
  const double line_ms = 60000.0 / options.lpm;
  osc.silence(options.lead_silence_s);
  osc.alternate(300.0, options.start_tone_s);
  // Rounded to whole lines, so the first picture row starts in step with the phasing pulses.
  const auto phasing_lines = static_cast<uint32_t>(std::lround(options.phasing_s * 1000.0 / line_ms));
  // The pulse takes the first 5 % of a line, 25 ms of 500, and marks where picture rows begin.
  const double pulse_ms = 0.05 * line_ms;
  const double pulse_hz = options.white_phasing_pulse ? 2300.0 : 1500.0;
  const double ground_hz = options.white_phasing_pulse ? 1500.0 : 2300.0;
  for (uint32_t k = 0; k < phasing_lines; ++k) {
    osc.tone(pulse_hz, pulse_ms);
    osc.tone(ground_hz, line_ms - pulse_ms);
  }
  for (uint32_t y = 0; y < picture.height; ++y) {
    osc.scan(std::span<const uint8_t>(picture.grey.data() + std::size_t(y) * picture.width, picture.width), line_ms);
  }
  osc.alternate(450.0, options.stop_tone_s);
  osc.tone(1500.0, options.black_after_s * 1000.0);
  osc.silence(options.tail_silence_s);
  return osc.take();
}

GreyImage fax_test_chart(uint32_t height) {
  GreyImage img{kFaxWidth, height, std::vector<uint8_t>(std::size_t(kFaxWidth) * height, 255)};
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = img.grey.data() + std::size_t(y) * kFaxWidth;
    // Margins: black at the end of the line, so the line start is a black-to-white edge.
    for (uint32_t x = kFaxWidth - 60; x < kFaxWidth; ++x) row[x] = 0;
    // Gently wavy contour lines, 3 pixels thick.
    for (int c = 0; c < 6; ++c) {
      // Six lines centred 250 pixels apart, from 200 to 1450, each swinging 25 pixels either way
      // over 900 rows.
      const double base = 200.0 + 250.0 * c;
      const double xc = base + 25.0 * std::sin(2.0 * std::numbers::pi * (y + 40.0 * c) / 900.0);
      for (int dx = -1; dx <= 1; ++dx) {
        const auto x = static_cast<long>(std::lround(xc)) + dx;
        // Keeps the contours inside the row and out of the black margin.
        if (x > 0 && x < static_cast<long>(kFaxWidth) - 60) row[x] = 0;
      }
    }
    // Text-like blocks: rows of short dark dashes.
    if ((y / 12) % 5 == 1) {
      // Of every 60 rows, rows 12 to 20 carry dashes: 18 dark pixels, then a gap of 9, with every
      // fourth 90-pixel stretch left blank like a word space. The grey bar is drawn afterwards and
      // covers them.
      for (uint32_t x = 120; x < kFaxWidth - 200; ++x) {
        if ((x / 9) % 3 != 0 && (x / 90) % 4 != 3 && (y % 12) < 9) row[x] = 40;
      }
    }
    // A grey bar to check levels.
    for (uint32_t x = 1500; x < 1600; ++x) row[x] = static_cast<uint8_t>((y * 7) % 256);
  }
  return img;
}

}  // namespace corvid::testing
