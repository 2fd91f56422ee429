// AudioChain::push on 512-sample KiwiSDR frames of 12 kHz audio. The counter "cpu_s_per_h" is the
// CPU time one hour of audio costs, in seconds; the goal is that the classifier and every
// continuous decoder together stay under 360 (10 % of one core).
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/aprs.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace corvid::receiver;
namespace ct = corvid::testing;

constexpr double kRate = 12000.0;
constexpr std::size_t kFrame = 512;

// A signal each decoder works on (not only idles over), in light noise.
std::vector<float> signal_for(const std::string& decoder) {
  std::vector<float> audio;
  if (decoder == "cw") {
    audio = ct::cw_signal("CQ CQ DE K1ABC K1ABC PSE K", kRate);
  } else if (decoder == "rtty") {
    audio = ct::rtty_signal("RYRYRY CQ CQ DE K1ABC K1ABC K", kRate);
  } else if (decoder == "psk31") {
    audio = ct::psk31_signal("CQ CQ DE K1ABC K1ABC PSE K", kRate);
  } else if (decoder == "sstv") {
    audio = ct::sstv_transmit("Robot 36", ct::sstv_test_card(320, 240), kRate);
  } else if (decoder == "fax") {
    audio = ct::fax_transmit(ct::fax_test_chart(60), kRate);
  } else if (decoder == "aprs") {
    const std::vector<std::string> lines = {"N0CALL-9>APRS,WIDE1-1:!4903.50N/07201.75W-Test 001234"};
    ct::AfskParams afsk;
    afsk.rate = kRate;
    audio = ct::aprs_audio(lines, afsk, 1.0, INFINITY, 1);
  } else if (decoder == "msk144") {
    const auto bytes = corvid::rxbench::read_file(CORVID_FIXTURES_DIR "/msk144/msk144sim_k1abc_w9xyz_en37.wav");
    audio = corvid::rxbench::read_wav(bytes.value()).value().samples;
  } else {
    audio.assign(std::size_t(10 * kRate), 0.0f);
  }
  ct::add_noise(audio, kRate, 30.0, ct::mean_power(audio) > 0.0 ? ct::mean_power(audio) : 1e-4, 1);
  return audio;
}

// The classifier analyses once a second of clock time: the clock has to move with the audio.
struct AudioClock {
  std::shared_ptr<corvid::util::ManualClock> clock = std::make_shared<corvid::util::ManualClock>(1'700'000'000.0);
  void frame() { clock->advance(std::chrono::nanoseconds(int64_t(double(kFrame) / kRate * 1e9))); }
};

void set_cost(benchmark::State& state) {
  const double audio_hours = double(state.iterations()) * double(kFrame) / kRate / 3600.0;
  state.counters["cpu_s_per_h"] =
      benchmark::Counter(audio_hours, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The decoder stage alone (audio delivery off): the classifier, and the decoder named.
void BM_AudioChainDecoders(benchmark::State& state, const std::string& decoder) {
  const auto audio = signal_for(decoder);
  StartParams params;
  params.freq_khz = 14074.0;
  params.audio = false;
  params.decoder = decoder;
  AudioClock time;
  AudioChain chain(make_event_callback([](std::string_view, const Json& body) { benchmark::DoNotOptimize(body); }),
                   std::make_shared<SharedStatus>(), params, make_decode_callback([](RxDecode) {}), nullptr,
                   time.clock);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + kFrame > audio.size()) at = 0;
    chain.push(std::span(audio).subspan(at, kFrame), true, -73.0f);
    at += kFrame;
    time.frame();
  }
  set_cost(state);
}
BENCHMARK_CAPTURE(BM_AudioChainDecoders, classifier, std::string());
BENCHMARK_CAPTURE(BM_AudioChainDecoders, cw, std::string("cw"));
BENCHMARK_CAPTURE(BM_AudioChainDecoders, rtty, std::string("rtty"));
BENCHMARK_CAPTURE(BM_AudioChainDecoders, psk31, std::string("psk31"));
BENCHMARK_CAPTURE(BM_AudioChainDecoders, sstv, std::string("sstv"));
BENCHMARK_CAPTURE(BM_AudioChainDecoders, fax, std::string("fax"));
BENCHMARK_CAPTURE(BM_AudioChainDecoders, aprs, std::string("aprs"));
BENCHMARK_CAPTURE(BM_AudioChainDecoders, msk144, std::string("msk144"));

// The whole push with the classifier, audio delivered as "rx:audio" events, and a tick after it.
void BM_AudioChainPush(benchmark::State& state) {
  auto on_event = make_event_callback([](std::string_view, const Json& body) { benchmark::DoNotOptimize(body); });
  AudioClock time;
  AudioChain chain(on_event, std::make_shared<SharedStatus>(), StartParams{}, nullptr, nullptr, time.clock);
  std::vector<float> frame(kFrame);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.5f * std::sin(0.3f * float(i));
  for (auto _ : state) {
    chain.push(frame, true, -73.0f);
    chain.tick();
    time.frame();
  }
  set_cost(state);
}
BENCHMARK(BM_AudioChainPush);

}  // namespace
