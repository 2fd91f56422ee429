/*
 * Turns blocks of audio samples into text events through one decoder held in a variant. The
 * factory picks the decoder by name, and the feed keeps that name so that a rate change can build
 * the same kind again. Each push goes to whichever decoder is held, and finished text is emitted
 * with its frequency, band and dial setting.
 */
#include "text_feed.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvid::receiver {

std::pair<float, float> cw_search_range(int32_t lo_cut, int32_t hi_cut) {
  // In 64 bits: the magnitude of INT32_MIN does not fit in 32.
  const auto a = static_cast<float>(std::llabs(lo_cut));
  const auto b = static_cast<float>(std::llabs(hi_cut));
  return {std::min(a, b), std::max(a, b)};
}

std::optional<TextDecoder> make_text_decoders(std::string_view name, uint32_t rate, int32_t lo_cut,
                                              int32_t hi_cut) {
  if (name == "cw") {
    const auto [low, high] = cw_search_range(lo_cut, hi_cut);
    return TextDecoder(std::in_place_type<digi::Cw>, rate, low, high);
  }
  if (name == "rtty") return TextDecoder(std::in_place_type<digi::Rtty>, rate);
  if (name == "psk31") return TextDecoder(std::in_place_type<digi::Psk31>, rate);
  return std::nullopt;
}

namespace {

std::string_view mode_name(const TextDecoder& decoder) {
  static constexpr std::string_view kNames[] = {"CW", "RTTY", "PSK31"};
  // Indexed by the variant's alternative, so the names must stay in the order of TextDecoder's
  // types.
  return kNames[decoder.index()];
}

}  // namespace

TextFeed::TextFeed(std::string_view name, TextDecoder decoder, uint32_t rate, Outlets outlets)
    : name_(name), outlets_(std::move(outlets)), decoder_(std::move(decoder)), rate_(rate) {}

void TextFeed::follow_rate(const ChainView& chain) {
  if (rate_ == chain.rate) return;
  if (auto rebuilt = make_text_decoders(name_, chain.rate, chain.lo_cut, chain.hi_cut)) {
    // Replacing the decoder discards whatever it had gathered from samples at the old rate.
    decoder_ = std::move(*rebuilt);
  }
  // Stored even when nothing was rebuilt, so an unknown name is not tried again on each call.
  rate_ = chain.rate;
}

void TextFeed::push(std::span<const float> samples, const ChainView& chain) {
  const digi::TextOut out = std::visit([&](auto& d) { return d.push(samples); }, decoder_);
  if (!out) return;
  const auto& [text, freq] = *out;
  emit(outlets_.on_event, event::kText,
       Json{{"mode", mode_name(decoder_)},
            {"text", text},
            {"freq", util::json_f32(freq)},
            {"band", band_of(chain.freq_khz)},
            {"dial_khz", chain.freq_khz}});
}

}  // namespace corvid::receiver
