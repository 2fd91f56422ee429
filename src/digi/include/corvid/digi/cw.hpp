#pragma once
// Morse decoder: finds the keyed tone inside a passband by itself, follows the keying with an
// adaptive threshold and the sending speed with an adaptive dot length.
#include "corvid/digi/detail/periods.hpp"
#include "corvid/digi/text_out.hpp"
#include "corvid/dsp/rate_range.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::digi {

// The character of a dot/dash symbol such as ".-" as UTF-8; U+FFFD for unknown symbols.
std::string_view morse_char(std::string_view symbol);
// The dot/dash symbol of a character (letters in either case); empty when Morse has none.
std::string_view morse_symbol(char c);

class Cw {
 public:
  // Sample rates the decoder works at; 4 ms keying blocks need a few samples each.
  static constexpr dsp::RateRange kSampleRates{1000, 384000};

  // Search range in Hz; the tone search looks at search_low + 40 ... search_high − 40. The values
  // are kept as given: a range with no search bin (narrower than 80 Hz, or reversed) never locks.
  // At a rate outside kSampleRates the decoder decodes nothing.
  Cw(uint32_t rate, float search_low, float search_high);
  // The same, but a rate outside the working range is refused with a message saying so.
  static std::expected<Cw, std::string> create(uint32_t rate, float search_low, float search_high);

  // Feeds samples at the construction rate, any length; returns the text completed by this call.
  // The tone is searched every half second of audio; a half second is decoded once its search is
  // done, together with the audio of the searches that led to a new lock, so the text does not
  // depend on how the audio is split into calls and starts with the first word heard.
  TextOut push(std::span<const float> samples);

  float tone() const { return tone_; }          // locked tone in Hz, 0 before the first lock
  float dot_ms() const { return dot_ms_; }      // current dot length estimate
  bool present() const { return present_; }     // a tone is being decoded right now
  const std::string& transcript() const { return transcript_; }  // recent output, bounded

 private:
  bool decoding() const { return present_ && tone_ != 0.0f; }
  void period(std::span<const float> samples, std::string& out);
  void search(std::span<const float> history);
  void measure_level(std::span<const float> history);
  // The dot length in ms that the keying of `audio` shows, when it shows one.
  std::optional<float> measure_dot(std::span<const float> audio) const;
  void start_decoding();
  void keying(std::span<const float> samples, std::string& out);
  void block(std::span<const float> samples, std::string& out);
  void mark_ended(float ms);
  void gap_timing(std::string& out);

  detail::PeriodCutter periods_;
  detail::Backlog backlog_;
  std::vector<float> buffer_;
  std::string symbol_;
  std::string transcript_;
  std::vector<float> bin_freqs_;
  std::vector<float> bin_powers_;
  std::vector<float> sorted_;
  std::size_t block_len_;
  float rate_;
  float tone_ = 0.0f;
  float peak_hold_ = 0.0f;
  float floor_ = 0.0f;
  float prev_mag_ = 0.0f;
  uint32_t debounce_ = 0;
  uint32_t duration_ = 0;
  float dot_ms_ = 60.0f;
  float strongest_ = 0.0f;
  uint32_t presence_hold_ = 0;
  float last_peak_ = 0.0f;
  uint32_t peak_repeats_ = 0;
  float low_;
  float high_;
  bool key_down_ = false;
  bool space_emitted_ = false;
  bool present_ = false;
  uint8_t pending_ = kNone;
  bool usable_;
  // Marks are taken into symbols only after the first gap between characters: decoding that
  // starts inside a character would read its tail as a character of its own.
  bool synced_ = false;
  bool open_start_ = false;     // decoding began at the first sample, in a gap
  uint32_t periods_seen_ = 0;   // searches so far, counted up to the backlog's length
  float level_ = 0.0f;     // typical key-down magnitude of the signal, from its latest good search
  float mark_sum_ = 0.0f;  // smoothed magnitudes over the current key-down state
  uint32_t mark_blocks_ = 0;
  bool emitted_ = false;   // any text has come out since construction

  static constexpr uint8_t kNone = 2;
};

}  // namespace corvid::digi
