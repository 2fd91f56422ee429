#include "commands.hpp"
#include "corvid/digi/cw.hpp"
#include "corvid/digi/psk31.hpp"
#include "corvid/digi/rtty.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::rxbench {
namespace {

// "CHUNK" sets how many samples the CW decoder gets per call, to try it the way a live receiver
// would feed it; anything that is not an unsigned number means the usual 1024.
std::size_t cw_chunk_size() {
  const char* value = std::getenv("CHUNK");
  if (value == nullptr) {
    return kChunk;
  }
  return parse_u64(value).value_or(kChunk);
}

// The text decoded, or nothing when the input failed part way (the failure printed).
template <class Decoder>
std::optional<std::string> run(Decoder& decoder, WavInput& input, std::size_t chunk) {
  std::string text;
  const bool read = input.feed(chunk, [&](std::span<const float> part, double) {
    if (auto result = decoder.push(part)) {
      text += result->first;
    }
  });
  if (!read) {
    return std::nullopt;
  }
  return text;
}

// The decoder words of "decode"; "psk" is PSK31 too.
enum class TextMode { Rtty, Cw, Psk31 };

TextMode text_mode(const Args& args, std::string_view word) {
  if (word == "rtty") return TextMode::Rtty;
  if (word == "cw") return TextMode::Cw;
  if (word == "psk31" || word == "psk") return TextMode::Psk31;
  // Another word would run some decoder the user did not ask for and print nothing.
  args.refuse(fmt::format("decoder: {} is not one of rtty, cw, psk31 (psk); ft8, ft4, wspr and msk144 "
                          "are commands of their own",
                          quoted(word)));
}

// Below this a recording carries hum and the receiver's filter edge rather than a Morse tone.
constexpr float kCwBandLowHz = 100.0f;

}  // namespace

int cmd_decode(const Args& args) {
  const auto word = args.require(2, "decoder word (rtty, cw or psk31)");
  const TextMode mode = text_mode(args, *word);
  // The search range of CW, taken as typed: a reversed or too narrow range simply finds nothing.
  // An edge not typed is that of the whole audio band, since a recording may have the tone
  // anywhere.
  const float typed_low = args.audio_hz(4, kCwBandLowHz, "low Hz");
  const float typed_high = args.audio_hz(5, 0.0f, "high Hz");
  auto input = open_wav_arg(args, 3);
  if (!input) {
    return kExitFailure;
  }
  const float low_hz = typed_low;
  const float high_hz = args.given(5) ? typed_high : float(input->rate()) / 2.0f;
  print_preamble(*input);

  // A decoder refuses a file whose sample rate it was not built for, rather than print nothing.
  std::optional<std::string> text;
  if (mode == TextMode::Rtty) {
    auto rtty = digi::Rtty::create(input->rate());
    if (!rtty) {
      return fail("rtty", rtty.error());
    }
    text = run(*rtty, *input, kChunk);
    if (!text) {
      return kExitFailure;
    }
    fmt::print(stderr, "tones {}\n", pair_text(rtty->mark(), rtty->space()));
  } else if (mode == TextMode::Cw) {
    const std::size_t chunk = cw_chunk_size();
    if (chunk == 0) {
      return fail("CHUNK", "the chunk size must be non-zero");
    }
    auto cw = digi::Cw::create(input->rate(), low_hz, high_hz);
    if (!cw) {
      return fail("cw", cw.error());
    }
    text = run(*cw, *input, chunk);
    if (!text) {
      return kExitFailure;
    }
    fmt::print(stderr, "tone {:.0} Hz\n", num(cw->tone()));
  } else {
    auto psk = digi::Psk31::create(input->rate());
    if (!psk) {
      return fail("psk31", psk.error());
    }
    text = run(*psk, *input, kChunk);
    if (!text) {
      return kExitFailure;
    }
    fmt::print(stderr, "carrier {:.0} Hz\n", num(psk->carrier()));
  }
  fmt::print("{}\n", *text);
  return kExitOk;
}

}  // namespace corvid::rxbench
