#pragma once
// The face every decoder family of the audio chain shows it: follow the chain's rate, take a block,
// forget the past on a retune, and hand its results out as events or decode records. The chain
// runs its decoders as a list of these, so adding a family touches no switch.
#include "corvid/receiver/records.hpp"
#include "corvid/util/clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvid::receiver {

// What a decoder sees of the chain at each call.
struct ChainView {
  std::string_view mode;
  double freq_khz = 0.0;
  int32_t lo_cut = 0;
  int32_t hi_cut = 0;
  uint32_t rate = dsp::kReceiverAudioRate;
};

// Where results go, and the clock that stamps them.
struct Outlets {
  EventCallback on_event;
  DecodeCallback on_decode;
  std::shared_ptr<const util::Clock> clock;
};

class LiveDecoder {
 public:
  virtual ~LiveDecoder() = default;
  // Rebuilds the decoder, dropping its state, once the chain's rate has left what it tolerates.
  virtual void follow_rate(const ChainView& chain) = 0;
  // One block at chain.rate.
  virtual void push(std::span<const float> samples, const ChainView& chain) = 0;
  // What was heard before a retune is of no use after it, for decoders that judge a whole window.
  virtual void retune() {}
  // The rate the decoder object was built for; 0 while there is none.
  virtual uint32_t built_rate() const = 0;
};

// A rate that stays within 0.5 % (rate / 200, in whole hertz) keeps a decoder that follows the
// signal's timing itself; rebuilding it would lose a picture or packet in progress.
bool rate_moved_beyond_tolerance(uint32_t built, uint32_t rate);

// A decoder object built as Decoder(rate, args...) for the rate it was built for, remade when the
// rate leaves the tolerance above (or when there is none yet).
template <class Decoder>
class TolerantDecoder {
 public:
  template <class... Args>
  void follow(uint32_t rate, const Args&... args) {
    if (!decoder_ || rate_moved_beyond_tolerance(rate_, rate)) {
      decoder_.emplace(rate, args...);
      rate_ = rate;
    }
  }
  Decoder* get() { return decoder_ ? &*decoder_ : nullptr; }
  uint32_t rate() const { return decoder_ ? rate_ : 0; }

 private:
  std::optional<Decoder> decoder_;
  uint32_t rate_ = 0;
};

// The band name of a dial frequency in kHz, "" outside every band.
std::string band_of(double freq_khz);

}  // namespace corvid::receiver
