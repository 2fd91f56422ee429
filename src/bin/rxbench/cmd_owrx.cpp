// rxbench owrx URL [kHz] [mode] [seconds] [out.wav] [then=kHz:mode:delay] [waterfall=out.png]:
// listens to an OpenWebRX receiver, traces what arrives, optionally retunes once, records the audio
// (streamed to the file as it arrives; a full or failing file ends the listening early) and writes
// the receiver's waterfall lines to a picture at the end.
#include "audio_capture.hpp"
#include "commands.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"
#include "listen_wait.hpp"
#include "waterfall_lines.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

namespace corvid::rxbench {
namespace {

struct Passband {
  int32_t lo_cut;
  int32_t hi_cut;
};

// The cuts that go with a mode word, for the start and for the retune.
Passband passband(std::string_view mode) {
  if (mode == "am") return {-4000, 4000};
  if (mode == "cw") return {300, 700};
  if (mode == "lsb") return {-3000, -200};
  if (mode == "nbfm") return {-6000, 6000};
  return {200, 3000};
}

struct Retune {
  double freq_khz = 7100.0;
  std::string mode = "usb";
  uint64_t delay_s = 10;
};

// "then=KHZ:MODE:DELAY"; each part that is missing or does not parse takes its default.
std::optional<Retune> retune_schedule(std::optional<std::string_view> text) {
  constexpr std::string_view kPrefix = "then=";
  if (!text || !text->starts_with(kPrefix)) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = text->substr(kPrefix.size());
  for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
    parts.push_back(rest.substr(0, colon));
  }
  parts.push_back(rest);
  Retune r;
  r.freq_khz = parse_f64(parts[0]).value_or(r.freq_khz);
  if (parts.size() > 1 && !parts[1].empty()) r.mode = parts[1];
  if (parts.size() > 2) r.delay_s = parse_u64(parts[2]).value_or(r.delay_s);
  return r;
}

std::atomic<uint64_t> status_events{0};

void print_event(std::string_view name, const util::Json& body, const Stopwatch& since_start,
                 AudioCapture& capture, WaterfallLines* waterfall) {
  const std::string at = elapsed_prefix(since_start.seconds());
  if (name == receiver::event::kWaterfall) {
    if (waterfall != nullptr) waterfall->add(body);
    if (const auto seq = json_unsigned(body, "seq"); seq && *seq % 20 == 1) {
      fmt::print(stderr, "{} wf #{} cf={} span={}\n", at, *seq, member_text(body, "cf_khz"),
                 member_text(body, "span_khz"));
    }
  } else if (name == receiver::event::kAudio) {
    const auto rate = json_unsigned(body, "rate");
    const auto bytes = receiver::b64_decode(json_string(body, "pcm"));
    // Whole samples only: a trailing odd byte is dropped.
    capture.add(std::span(bytes).first(bytes.size() & ~std::size_t{1}), rate ? static_cast<uint32_t>(*rate) : 12000);
  } else if (name == receiver::event::kStatus) {
    if (status_events.fetch_add(1) % 6 == 0) {
      fmt::print(stderr, "{} status: {} rate={} smeter={} ranges={}\n", at, member_text(body, "message"),
                 member_text(body, "sample_rate"), member_text(body, "smeter_db"),
                 member_text(body, "ranges_khz"));
    }
  } else if (name != receiver::event::kDetect) {
    fmt::print(stderr, "{} {}: {}\n", at, name, first_chars(util::to_text(body), 200));
  }
}

}  // namespace

int cmd_owrx(const Args& all) {
  const auto [args, waterfall_png] = take_waterfall_word(all, 3);
  const auto url = args.require(2, "OpenWebRX URL");
  if (!url) {
    return kExitFailure;
  }
  receiver::StartParams params;
  params.url = *url;
  params.port = 0;
  params.freq_khz = args.f64(3, 145500.0);
  params.mode = args.str(4, "nbfm");
  const Passband cuts = passband(params.mode);
  params.lo_cut = cuts.lo_cut;
  params.hi_cut = cuts.hi_cut;
  params.audio = true;
  params.waterfall = true;
  params.wf_zoom = 9;
  const uint64_t seconds = args.u64(5, 15);
  // An empty name, like a missing one, records nothing, so that a schedule can follow it.
  const std::string out = args.str(6, "");
  const auto schedule = retune_schedule(args.at(7));

  std::shared_ptr<WaterfallLines> waterfall;
  if (waterfall_png) {
    if (auto writable = check_output_path(*waterfall_png); !writable) return fail("write png", writable.error());
    waterfall = std::make_shared<WaterfallLines>(*waterfall_png);
  }
  auto capture = std::make_shared<AudioCapture>();
  if (!out.empty()) {
    // Before connecting, and written as the audio arrives (see AudioCapture).
    if (auto opened = capture->record_to(out); !opened) return fail("write wav", opened.error());
  }
  const Stopwatch since_start;
  ListenWait wait;  // before the receiver's threads start, so that they inherit the blocked signals
  receiver::Receiver rx;
  rx.start_kiwi([capture, waterfall, since_start](std::string_view name, const util::Json& body) {
                  print_event(name, body, since_start, *capture, waterfall.get());
                },
                params, [](receiver::RxDecode d) { fmt::print("{}\n", decode_line(d)); });
  WaitOutcome outcome;
  if (schedule) {
    outcome = wait.wait(schedule->delay_s, capture->over());
    if (!outcome.interrupted()) {
      fmt::print(stderr, "{} >>> retune to {} kHz {}\n", elapsed_prefix(since_start.seconds()),
                 num(schedule->freq_khz), schedule->mode);
      const Passband then = passband(schedule->mode);
      if (auto sent = rx.command(receiver::cmd::Tune{schedule->mode, schedule->freq_khz, then.lo_cut, then.hi_cut});
          !sent) {
        return fail("tune", sent.error());
      }
      if (seconds > schedule->delay_s) outcome = wait.wait(seconds - schedule->delay_s, capture->over());
    }
  } else {
    outcome = wait.wait(seconds, capture->over());
  }
  rx.stop();
  if (outcome.interrupted()) {
    fmt::print(stderr, "{} stopped by {}\n", elapsed_prefix(since_start.seconds()), signal_name(outcome.signal));
  }

  const auto count = capture->samples();
  if (outcome.interrupted() || capture->over()) {
    // The rate over the time actually listened, not over the seconds asked for.
    const double listened = since_start.seconds();
    fmt::print(stderr, "audio: {} samples in {:.1} s → {:.0} Hz (reported {})\n", count, num(listened),
               num(static_cast<double>(count) / listened), capture->rate());
  } else {
    fmt::print(stderr, "audio: {} samples in {} s → {:.0} Hz (reported {})\n", count, seconds,
               num(static_cast<double>(count) / static_cast<double>(seconds)), capture->rate());
  }
  const int done = outcome.interrupted() ? signal_exit_status(outcome.signal) : kExitOk;
  if (waterfall) {
    if (auto written = waterfall->finish(); !written) return fail("write png", written.error());
  }
  if (out.empty()) return done;
  if (auto written = capture->finish(); !written) return fail("write wav", written.error());
  fmt::print(stderr, "wrote {}\n", out);
  return done;
}

}  // namespace corvid::rxbench
