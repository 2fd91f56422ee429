// What the classifier calls clear signals of every kind it names: a confusion table over
// recordings from independent generators (sox, ft8sim, ft4sim_mult, wsprsim, minimodem, ebook2cw;
// the committed fixtures where they exist) and our own SSTV encoder and look-alikes where there is
// none. Run with --benchmark_filter=ClassifierConfusion; it prints the table and counts, as
// "wrong_kinds", the kinds whose own mode is not the majority of their detections.
#include "corvid/classify/classifier.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/fixture_audio.hpp"
#include "corvid/testing/mode_signals.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/reference.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/wspr.hpp"
#include "corvid/util/clock.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ct = corvid::testing;
using corvid::classify::Classifier;
using corvid::classify::Detection;

constexpr double kStart = 1765800000.0;  // a whole number of WSPR cycles and FT8/FT4 slots

struct Recording {
  std::vector<float> samples;
  uint32_t rate = 12000;
};

std::optional<Recording> wav_file(const std::filesystem::path& path) {
  const auto bytes = corvid::rxbench::read_file(path.string());
  if (!bytes) return std::nullopt;
  auto wav = corvid::rxbench::read_wav(*bytes);
  if (!wav) return std::nullopt;
  return Recording{std::move(wav->samples), wav->rate};
}

std::optional<Recording> fixture(const std::string& relative) {
  return wav_file(std::filesystem::path(CORVID_FIXTURES_DIR) / relative);
}

// A kind's test signal and the stretch of it whose detections count: the signal's own time
// (`period` > 0: only phases from..to of every period, as for slotted modes whose gaps are noise).
struct Case {
  std::string kind;    // the mode the classifier should name
  std::string source;  // the generator
  std::optional<Recording> audio;
  std::string rx_mode = "usb";
  int32_t lo = 300, hi = 2700;
  int repeat = 1;
  double period = 0.0, from = 2.0, to = 1e9;
};

std::map<std::string, int> classify_case(const Case& c) {
  std::map<std::string, int> seen;
  auto clock = std::make_shared<corvid::util::ManualClock>(kStart);
  auto classifier = Classifier::create(c.audio->rate, clock);
  if (!classifier) return seen;
  const std::size_t block = c.audio->rate / 10;
  const auto& x = c.audio->samples;
  for (int r = 0; r < c.repeat; ++r) {
    for (std::size_t i = 0; i < x.size(); i += block) {
      const auto part = std::span(x).subspan(i, std::min(block, x.size() - i));
      clock->advance_seconds(double(part.size()) / c.audio->rate);
      classifier->push(part);
      const auto d = classifier->maybe_run(c.rx_mode, c.lo, c.hi);
      if (!d) continue;
      const double t = clock->unix_seconds() - kStart;
      // A listener's first slot has no gap in the history yet.
      if (c.period > 0.0 && t < c.period) continue;
      const double phase = c.period > 0.0 ? std::fmod(t, c.period) : t;
      if (phase >= c.from && phase <= c.to) ++seen[d->mode];
    }
  }
  return seen;
}

std::vector<float> with_noise(std::vector<float> audio, double rate, double snr_db, uint32_t seed) {
  ct::add_noise(audio, rate, snr_db, seed);
  return audio;
}

// ft4sim_mult writes 6.048 s; a slot is 7.5 s. The rest is noise like that before the signal.
std::optional<Recording> ft4_slot(std::optional<Recording> audio) {
  if (!audio || audio->samples.size() < 4800) return audio;
  const double power = ct::mean_power(std::span(audio->samples).first(4800));
  std::vector<float> tail(std::size_t(7.5 * audio->rate) - std::min<std::size_t>(audio->samples.size(), 90000));
  ct::add_noise(tail, audio->rate, 0.0, power * 2500.0 / (audio->rate / 2.0), 9);
  audio->samples.insert(audio->samples.end(), tail.begin(), tail.end());
  return audio;
}

std::vector<Case> cases(const std::filesystem::path& dir) {
  std::vector<Case> out;
  auto sox = [&](const std::string& name, std::vector<std::string> args) {
    const auto path = dir / (name + ".wav");
    std::vector<std::string> all = {"-n", "-r", "12000", "-b", "16", "-c", "1", path.string()};
    all.insert(all.end(), args.begin(), args.end());
    ct::run_tool(dir, "sox", all);
    return wav_file(path);
  };
  if (ct::have_tool("sox")) {
    for (const char* colour : {"whitenoise", "pinknoise", "brownnoise"}) {
      out.push_back({"noise", std::string("sox ") + colour,
                     sox(colour, {"synth", "8", colour, "vol", "0.3"})});
    }
    auto tone = sox("tone", {"synth", "8", "sine", "1000", "vol", "0.3"});
    if (tone) tone->samples = with_noise(tone->samples, 12000, 20, 3);
    out.push_back({"carrier", "sox sine", tone});
  }
  // Look-alikes of ours for the wide kinds: no packaged generator makes speech or music.
  auto own = [](std::vector<float> x) { return std::optional<Recording>(Recording{std::move(x)}); };
  const auto speech =
      own(with_noise(ct::band_noise(12000, 300, 1800, 8, true, 0.5, 1), 12000, 25, 1));
  out.push_back({"voice", "syllabic band noise (ours)", speech});
  out.push_back({"fm", "syllabic band noise in nbfm (ours)", speech, "nbfm", -5000, 5000});
  // Steady music-like audio (sox's sines stand apart as carriers: music moves, they do not).
  const auto program = own(with_noise(ct::tone_comb(12000, 300, 1800, 23, 8, 0.5, 2), 12000, 25, 2));
  out.push_back({"broadcast", "tone comb (ours)", program});
  out.push_back({"am", "tone comb in am (ours)", program, "am", -5000, 5000});

  // Keyboard modes. The keyboard decoders' recordings are at 8 kHz; sox brings them to the
  // receiver's 12 kHz.
  auto at_12k = [&](const std::string& relative) -> std::optional<Recording> {
    const auto path = dir / std::filesystem::path(relative).filename();
    ct::run_tool(dir, "sox", {(std::filesystem::path(CORVID_FIXTURES_DIR) / relative).string(),
                              "-b", "16", path.string(), "rate", "12000"});
    return wav_file(path);
  };
  out.push_back({"cw", "ebook2cw (fixture)", at_12k("digi/cw_ebook2cw_8k.wav")});
  out.push_back({"rtty", "minimodem (fixture)", fixture("classify/rtty_170.wav")});
  out.push_back({"rtty", "minimodem 8 kHz (fixture)", at_12k("digi/rtty_minimodem_8k.wav")});
  out.push_back({"psk", "sox phase reversals (fixture)", at_12k("digi/psk31_sox_8k.wav")});
  ct::Psk31Signal psk;
  psk.carrier_hz = 1200;
  psk.lead_s = 1.0;
  psk.noise = ct::Noise{15.0, 4};
  out.push_back({"psk", "Varicode text (ours)",
                 own(ct::psk31_signal("CQ CQ CQ DE K1ABC K1ABC PSE K QRZ? 73 TNX FER QSO", 12000,
                                      psk))});

  // Slotted weak-signal modes, several slots so that the history holds a gap; only detections
  // whose window lies in the transmissions count.
  if (ct::have_tool("ft8sim")) {
    const auto sub = dir / "ft8";
    std::filesystem::create_directories(sub);
    ct::run_tool(sub, "ft8sim", {"CQ K1ABC FN42", "1500", "0", "0", "0", "1", "0"});
    out.push_back({"ft8", "ft8sim one signal at 0 dB", wav_file(sub / "000000_000001.wav"), "usb",
                   300, 2700, 3, 15.0, 2.6, 13.1});
  }
  out.push_back({"ft8", "ft8sim three signals (fixture)", fixture("classify/ft8_three.wav"), "usb",
                 300, 2700, 3, 15.0, 2.6, 13.1});
  out.push_back({"ft8", "ft8sim fifteen signals (fixture)", fixture("ft8/ft8sim_crowded.wav"), "usb",
                 300, 2700, 3, 15.0, 2.6, 13.1});
  out.push_back({"ft4", "ft4sim_mult eight signals (fixture)",
                 ft4_slot(own(ct::fixture_u8("classify/ft4_crowded_u8.wav"))), "usb", 300, 2700, 4, 7.5,
                 2.6, 5.5});
  if (ct::have_tool("ft4sim_mult")) {
    // Its input: a file header, then per signal 4 + 30 columns of anything, snr, dt, frequency
    // (which it scales by 5/3) and the message.
    const auto sub = dir / "ft4";
    std::filesystem::create_directories(sub);
    std::ofstream(sub / "messages.txt")
        << "File 1\n"
        << "abcd" << std::string(30, ' ') << "  0  0.0  600 CQ K1ABC FN42\n"
        << "abcd" << std::string(30, ' ') << "  0  0.0  900 W9XYZ K1ABC -11\n"
        << "abcd" << std::string(30, ' ') << "  0  0.0 1200 K1ABC W9XYZ R-09\n";
    ct::run_tool(sub, "ft4sim_mult", {"3", "1"});
    out.push_back({"ft4", "ft4sim_mult three signals at 0 dB",
                   ft4_slot(wav_file(sub / "000000_000001.wav")), "usb", 300, 2700, 4, 7.5, 2.6,
                   5.5});
  }
  if (ct::have_tool("wsprsim")) {
    const auto c2 = dir / "wspr.c2";
    // Without -s it writes the signal alone; its noise would fill only its 375 Hz baseband.
    ct::run_tool(dir, "wsprsim", {"-o", c2.string(), "K1ABC FN42 37"});
    if (auto file = ct::read_c2(c2.string())) {
      auto audio = ct::c2_to_audio(file->samples, 1500.0);
      audio.resize(std::min<std::size_t>(audio.size(), 60 * 12000));
      out.push_back({"wspr", "wsprsim at 0 dB", own(with_noise(std::move(audio), 12000, 0, 8)),
                     "usb", 300, 2700, 1, 0.0, 3.0, 59.0});
    }
  }

  // Pictures: no independent SSTV generator is packaged, so our encoder, every mode; the first
  // seconds (leader, VIS code) do not count.
  for (const auto& m : ct::sstv_mode_timings()) {
    const auto picture = ct::ramp_picture(m.width, m.height);
    auto audio = ct::sstv_transmit(m.name, picture, 12000.0);
    audio.resize(std::min<std::size_t>(audio.size(), 30 * 12000));
    out.push_back({"sstv", std::string(m.name), own(with_noise(std::move(audio), 12000, 30, 5)),
                   "usb", 300, 2700, 1, 0.0, 3.5, 1e9});
  }

  out.push_back({"digital", "8-FSK without slots (ours)",
                 own(with_noise(ct::mfsk_random(12000, 1200, 6.25, 8, 0.16, 60, 0.3, 6), 12000, 15,
                                6))});
  return out;
}

void BM_ClassifierConfusion(benchmark::State& state) {
  const auto dir = ct::fresh_dir("CORVID_BENCH_DIR", "/tmp/corvid-bench", "classify");
  const std::vector<std::string> modes = {"sstv", "am",  "fm",  "voice",   "broadcast",
                                          "noise", "rtty", "cw", "psk",    "ft8",
                                          "ft4",  "digital", "wspr", "carrier"};
  std::map<std::string, std::map<std::string, int>> table;  // kind -> detected mode -> count
  std::string per_case;
  for (auto _ : state) {
    for (const auto& c : cases(dir)) {
      if (!c.audio || c.audio->samples.empty()) {
        per_case += fmt::format("  {:<9} {:<40} missing\n", c.kind, c.source);
        continue;
      }
      const auto seen = classify_case(c);
      int total = 0, right = 0;
      std::string spread;
      for (const auto& [mode, n] : seen) {
        table[c.kind][mode] += n;
        total += n;
        if (mode == c.kind) right = n;
        spread += fmt::format(" {} {}", mode, n);
      }
      per_case += fmt::format("  {:<9} {:<40} {:>3}/{:<3}{}\n", c.kind, c.source, right, total,
                              spread);
    }
  }
  std::string out = "\nPer recording (right/all detections, then all modes named):\n" + per_case;
  out += "\nConfusion (rows: kind sent, columns: mode named; share of detections, %)\n| kind |";
  for (const auto& m : modes) out += fmt::format(" {} |", m);
  out += "\n|---|";
  for (std::size_t i = 0; i < modes.size(); ++i) out += "---|";
  out += "\n";
  int wrong = 0;
  for (const auto& kind : modes) {
    const auto it = table.find(kind);
    if (it == table.end()) continue;
    int total = 0;
    for (const auto& [m, n] : it->second) total += n;
    out += fmt::format("| {} |", kind);
    int best = 0;
    std::string best_mode;
    for (const auto& m : modes) {
      const auto found = it->second.find(m);
      const int n = found == it->second.end() ? 0 : found->second;
      if (n > best) best = n, best_mode = m;
      out += n == 0 ? " |" : fmt::format(" {:.0f} |", 100.0 * n / std::max(total, 1));
    }
    out += "\n";
    if (best_mode != kind || 2 * best <= total) ++wrong;
  }
  std::fputs(out.c_str(), stdout);
  state.counters["wrong_kinds"] = wrong;
}
BENCHMARK(BM_ClassifierConfusion)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
