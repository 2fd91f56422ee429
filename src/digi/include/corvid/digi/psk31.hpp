#pragma once
// BPSK31 decoder: finds the carrier by squaring, demodulates differentially with symbol timing
// taken from the amplitude dips at phase reversals, and splits Varicode at each "00".
#include "corvid/digi/detail/periods.hpp"
#include "corvid/dsp/rate_range.hpp"
#include "corvid/digi/text_out.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::digi {

// The character of a Varicode bit pattern (oldest bit first, without the "00" separator); nothing
// for patterns outside the table. NUL, LF, CR and the printable ASCII characters are known.
std::optional<char> varicode_char(const std::vector<bool>& bits);
// The pattern of a character as "1"/"0" text; empty when the table has no such character.
std::string_view varicode_code(char c);

class Psk31 {
 public:
  // Sample rates the decoder works at; below 11200 Hz the carrier search stops short of 2800 Hz.
  static constexpr dsp::RateRange kSampleRates{2000, 384000};

  // At a rate outside kSampleRates the decoder decodes nothing.
  explicit Psk31(uint32_t rate);
  // The same, but a rate outside the working range is refused with a message saying so.
  static std::expected<Psk31, std::string> create(uint32_t rate);

  // Feeds samples at the construction rate, any length; returns the text completed by this call
  // with the carrier frequency. The carrier is searched every second of audio; a second is
  // decoded once its search is done, together with the audio of the searches that led to a new
  // lock, so the text does not depend on how the audio is split into calls and starts with the
  // first word heard.
  TextOut push(std::span<const float> samples);

  float carrier() const { return carrier_; }  // Hz, 0 before the first successful search
  bool present() const { return presence_hold_ > 0; }

 private:
  void period(std::span<const float> samples, std::string& out);
  void search(std::span<const float> history);
  void demodulate(float x, std::string& out);
  void frame(std::string& out);
  void clear_bits();

  detail::PeriodCutter periods_;
  detail::Backlog backlog_;
  std::vector<float> squared_;
  std::vector<float> scan_freqs_;
  std::vector<float> scan_powers_;
  std::vector<bool> bits_;
  float rate_;
  float carrier_ = 0.0f;
  float phase_ = 0.0f;
  float sps_;
  float i_sum_ = 0.0f, q_sum_ = 0.0f;
  float symbol_samples_ = 0.0f;
  float clock_ = 0.0f;
  float prev_i_ = 0.0f, prev_q_ = 0.0f;
  float avg_mag_ = 0.0f;
  float i_filt_ = 0.0f, q_filt_ = 0.0f;
  float last_search_ = 0.0f;
  uint32_t search_repeats_ = 0;
  uint32_t presence_hold_ = 0;
  uint32_t settling_ = 0;  // symbol decisions still to pass without making a bit
  bool usable_;
  float level_ = 0.0f;     // baseband magnitude of the signal, from its latest good search
  float bits_level_ = std::numeric_limits<float>::infinity();  // weakest symbol of the bits held
};

}  // namespace corvid::digi
