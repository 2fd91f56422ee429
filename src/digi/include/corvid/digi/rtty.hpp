#pragma once
// Radioteletype decoder: five-bit ITA2 with letters and figures shifts at 45.45, 50 or 75 baud and a
// shift of 170, 425, 450 or 850 Hz. Finds the tone pair anywhere between 400 and 2800 Hz, its shift
// and its speed by itself.
#include "corvid/digi/detail/periods.hpp"
#include "corvid/dsp/rate_range.hpp"
#include "corvid/digi/text_out.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::digi {

inline constexpr uint8_t kIta2Figures = 27;
inline constexpr uint8_t kIta2Letters = 31;
inline constexpr uint8_t kIta2Space = 4;

// What an ITA2 code prints in the given shift, as UTF-8; empty for NUL, CR and the two shifts.
std::string_view ita2_char(uint8_t code, bool figures);

struct Ita2Code {
  uint8_t code;
  bool figures;  // needs the figures shift
  bool either;   // prints the same in both shifts (space, LF, CR, NUL)
};
// The code that prints `c` (letters in either case, '\r' and '\0' included); nothing when ITA2
// has no such character.
std::optional<Ita2Code> ita2_code(char c);

// What a space received in figures does to the shift. RTTY programs send and expect
// unshift-on-space: the space returns to letters, and a transmitter relying on it sends the letters
// after "599 " without a letters shift.
enum class RttySpace { kUnshift, kKeepShift };

class Rtty {
 public:
  // Sample rates the decoder works at: the tone search reaches 2800 Hz.
  static constexpr dsp::RateRange kSampleRates{6000, 384000};

  // At a rate outside kSampleRates the decoder decodes nothing.
  explicit Rtty(uint32_t rate, RttySpace space_rule = RttySpace::kUnshift);
  // The same, but a rate outside the working range is refused with a message saying so.
  static std::expected<Rtty, std::string> create(uint32_t rate, RttySpace space_rule = RttySpace::kUnshift);

  // Feeds samples at the construction rate, any length; returns the text completed by this call
  // with the mark tone. The tones are searched every second of audio; a second is decoded once its
  // search is done, together with the audio of the searches that led to a new lock, so the text
  // does not depend on how the audio is split into calls and starts with the first word heard.
  TextOut push(std::span<const float> samples);

  float mark() const { return mark_; }    // Hz, 0 before the first successful search
  float space() const { return space_; }  // Hz, mark − shift once set
  float shift() const { return shift_; }  // Hz, 170 until a search finds another
  float baud() const { return baud_; }    // 45.45 until a search finds another
  std::size_t slot_len() const { return slot_; }
  std::size_t decisions() const { return decisions_.size(); }
  bool figures() const { return figures_; }

 private:
  struct Lean {
    float lean;   // how much more of the window is mark than space, -1 to +1, whatever the level
    float power;  // of both tones together, per sample squared: a quarter of the amplitude²
    float excess;  // mark power less space power, on the same scale
  };

  void period(std::span<const float> samples, std::string& out);
  void retune(std::span<const float> history);
  void set_baud(float baud);
  std::optional<float> estimate_baud(std::span<const float> history) const;
  float measure_level(std::span<const float> history) const;
  void start_decoding();
  void demodulate(std::span<const float> samples, std::string& out);
  Lean lean(std::span<const float> window) const;
  void decide(std::span<const float> bit, std::string& out);
  void frame(std::string& out);
  // Frames as rtty_frame gives them: the slot of the start bit and the decisions to drop;
  // `before` is how many bit-long windows precede the oldest decision.
  bool carried(std::size_t start, std::size_t before, bool following) const;
  void emit(uint8_t code, std::size_t start, std::size_t used, std::string& out);
  void drop(std::size_t n);  // the oldest n decisions of every kind
  bool present() const { return mark_ != 0.0f && presence_hold_ > 0; }

  detail::PeriodCutter periods_;
  detail::Backlog backlog_;
  std::vector<float> buffer_;
  // One decision per eighth of a bit, oldest first, at most 64, from the half-bit window starting
  // at that slot: Lean::lean, +1 = surely mark.
  std::vector<float> decisions_;
  // Lean::excess and Lean::power of the bit-long windows starting at the same slots, and of a few
  // before the oldest decision.
  std::vector<float> bit_decisions_;
  std::vector<float> bit_powers_;
  std::vector<float> grid_freqs_;
  std::vector<float> grid_powers_;
  std::vector<float> half_grid_freqs_;  // 5 Hz above each grid frequency
  std::vector<float> half_grid_powers_;
  std::vector<float> sorted_;
  std::size_t slot_;
  float rate_;
  float baud_ = 45.45f;
  float shift_ = 170.0f;
  float last_shift_ = 170.0f;
  RttySpace space_rule_;
  float mark_ = 0.0f;
  float space_ = 0.0f;
  float last_search_ = 0.0f;
  uint32_t search_repeats_ = 0;
  uint32_t presence_hold_ = 0;
  bool figures_ = false;
  // Where the end of a one-bit stop after the last frame falls among the decisions, while the
  // next frame has not been looked for there.
  std::optional<std::size_t> next_;
  uint64_t slots_ = 0;                   // decisions made so far
  std::optional<uint64_t> last_start_;   // slot of the last frame's start bit, counted as slots_
  std::optional<std::size_t> stop_extra_;  // slots of stop beyond one bit: 0, 4 or 8
  bool usable_;
  float level_ = 0.0f;  // Lean::power of a bit of the signal, from its latest good search
};

}  // namespace corvid::digi
