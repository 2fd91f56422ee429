#pragma once
// Radioteletype decoder: 45.45 baud, 170 Hz shift, five-bit ITA2 with letters and figures shifts.
// Finds the tone pair anywhere between 400 and 2800 Hz by itself.
#include "corvid/digi/text_out.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvid::digi {

inline constexpr uint8_t kIta2Figures = 27;
inline constexpr uint8_t kIta2Letters = 31;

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

class Rtty {
 public:
  explicit Rtty(uint32_t rate);

  // Feeds samples at the construction rate, any length; returns the text completed by this call
  // with the mark tone.
  TextOut push(std::span<const float> samples);

  float mark() const { return mark_; }    // Hz, 0 before the first successful search
  float space() const { return space_; }  // Hz, mark − 170 once set
  std::size_t slot_len() const { return slot_; }
  std::size_t decisions() const { return decisions_.size(); }
  bool figures() const { return figures_; }

 private:
  void retune();
  // How much more of the window is mark than space, from -1 to +1, whatever the signal's level.
  float lean(std::span<const float> window) const;
  void decide(std::span<const float> bit, std::string& out);
  void frame(std::string& out);
  void drop(std::size_t n);  // the oldest n decisions of both kinds

  std::vector<float> buffer_;
  std::vector<float> history_;
  // One pair per eighth of a bit, oldest first, at most 64, both from the window starting at that
  // slot: over half a bit and over a whole bit. Soft, +1 = surely mark.
  std::vector<float> decisions_;
  std::vector<float> bit_decisions_;
  std::vector<float> grid_freqs_;
  std::vector<float> grid_powers_;
  std::vector<float> sorted_;
  std::size_t slot_;
  float rate_;
  float shift_ = 170.0f;
  float mark_ = 0.0f;
  float space_ = 0.0f;
  float last_search_ = 0.0f;
  uint32_t search_repeats_ = 0;
  uint32_t presence_hold_ = 0;
  bool figures_ = false;
};

}  // namespace corvid::digi
