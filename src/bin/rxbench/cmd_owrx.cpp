// rxbench owrx URL [kHz] [mode] [seconds] [out.wav] [decoder] [then=kHz:mode:delay]
// [waterfall=out.png]: listens to an OpenWebRX receiver, traces what arrives, runs the decoder if
// one is named (its results printed as the KiwiSDR forms print them), optionally retunes once,
// records the audio (streamed to the file as it arrives; a full or failing file ends the listening
// early, as does the end of the connection) and writes the receiver's waterfall lines to a picture
// at the end.
#include "audio_capture.hpp"
#include "commands.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"
#include "listen_wait.hpp"
#include "live_output.hpp"
#include "passband.hpp"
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

struct Retune {
  double freq_khz = 7100.0;
  std::string mode = "usb";
  uint64_t delay_s = 10;
};

// The value of a "then=KHZ:MODE:DELAY" word; an empty part takes its default, one that does not
// parse is refused.
Retune retune_schedule(const Args& args, std::string_view text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
    parts.push_back(rest.substr(0, colon));
  }
  parts.push_back(rest);
  Retune r;
  if (!parts[0].empty()) {
    const auto khz = parse_f64(parts[0]);
    if (!khz || *khz < 0.0 || *khz > kMaxKhz) {
      args.refuse(fmt::format("then=: {} is not a frequency from 0 to {:.0f} kHz", quoted(parts[0]), kMaxKhz));
    }
    r.freq_khz = *khz;
  }
  if (parts.size() > 1 && !parts[1].empty()) r.mode = parts[1];
  if (parts.size() > 2 && !parts[2].empty()) {
    const auto delay = parse_u64(parts[2]);
    if (!delay) args.refuse(fmt::format("then=: {} is not a whole number of seconds from 0", quoted(parts[2])));
    r.delay_s = *delay;
  }
  return r;
}

std::atomic<uint64_t> status_events{0};

// What the event printer keeps between events; shared with the receiver's threads.
struct Session {
  AudioCapture capture;
  LiveOutput live;
  std::optional<WaterfallLines> waterfall;  // "waterfall=OUT.png"
};

void print_event(std::string_view name, const util::Json& body, const Stopwatch& since_start,
                 Session& session) {
  const double seconds = since_start.seconds();
  const std::string at = elapsed_prefix(seconds);
  AudioCapture& capture = session.capture;
  session.live.note(name, body);
  if (session.live.print_decoded(name, body, seconds, at)) return;
  if (name == receiver::event::kWaterfall) {
    if (session.waterfall) session.waterfall->add(body);
    if (const auto seq = json_unsigned(body, "seq"); seq && *seq % 20 == 1) {
      fmt::print(stderr, "{} wf #{} cf={} span={}\n", at, *seq, member_text(body, "cf_khz"),
                 member_text(body, "span_khz"));
    }
  } else if (name == receiver::event::kAudio) {
    const auto rate = json_unsigned(body, "rate");
    const auto bytes = receiver::b64_decode(json_string(body, "pcm"));
    // Whole samples only: a trailing odd byte is dropped.
    capture.add(std::span(bytes).first(bytes.size() & ~std::size_t{1}), rate ? static_cast<uint32_t>(*rate) : dsp::kReceiverAudioRate);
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

int cmd_owrx(const Args& typed) {
  // The retune word may stand anywhere, so that a decoder can follow the output file and the
  // command lines written before there was one keep working.
  Args args = typed;
  const auto then = args.take("then");
  const auto waterfall_png = args.take("waterfall");
  const auto url = args.require(2, "OpenWebRX URL");
  receiver::StartParams params;
  params.url = *url;
  params.port = 0;
  params.freq_khz = args.khz(3, 145500.0);
  params.mode = args.word_or(4, "nbfm");
  const Passband cuts = passband(params.mode);
  params.lo_cut = cuts.lo_cut;
  params.hi_cut = cuts.hi_cut;
  params.audio = true;
  params.waterfall = true;
  params.wf_zoom = 9;
  const uint64_t seconds = args.seconds(5, 15);
  // An empty name, like a missing one, records nothing, so that a decoder can follow it.
  const std::string out = args.str(6, "");
  params.decoder = args.str(7, "");
  const auto schedule = then ? std::optional(retune_schedule(args, *then)) : std::nullopt;

  auto session = std::make_shared<Session>();
  if (waterfall_png) {
    if (auto writable = check_output_path(*waterfall_png); !writable) return fail("write png", writable.error());
    session->waterfall.emplace(*waterfall_png);
  }
  if (!out.empty()) {
    // Before connecting, and written as the audio arrives (see AudioCapture).
    if (auto opened = session->capture.record_to(out); !opened) return fail("write wav", opened.error());
  }
  const Stopwatch since_start;
  ListenWait wait;  // before the receiver's threads start, so that they inherit the blocked signals
  receiver::Receiver rx;
  rx.start_kiwi([session, since_start](std::string_view name,
                                       const util::Json& body) { print_event(name, body, since_start, *session); },
                params, [](receiver::RxDecode d) { fmt::print("{}\n", decode_line(d)); });
  const auto over = [&] { return session->capture.over().load() || session->live.connection_over(); };
  WaitOutcome outcome;
  if (schedule) {
    outcome = wait.wait(schedule->delay_s, over);
    if (!outcome.interrupted() && !outcome.ended) {
      fmt::print(stderr, "{} >>> retune to {} kHz {}\n", elapsed_prefix(since_start.seconds()),
                 num(schedule->freq_khz), schedule->mode);
      const Passband then_cuts = passband(schedule->mode);
      if (auto sent = rx.command(receiver::cmd::Tune{schedule->mode, schedule->freq_khz, then_cuts.lo_cut, then_cuts.hi_cut});
          !sent) {
        return fail("tune", sent.error());
      }
      if (seconds > schedule->delay_s) outcome = wait.wait(seconds - schedule->delay_s, over);
    }
  } else {
    outcome = wait.wait(seconds, over);
  }
  // Before stop(), whose own last "rx:status" would look like the end of the connection.
  const ListeningEnd end = listening_end(outcome, session->live);
  rx.stop();
  rx.wait_closed(kCloseLinger);
  end.report(since_start.seconds());

  AudioCapture& capture = session->capture;
  const auto count = capture.samples();
  if (outcome.interrupted() || outcome.ended) {
    // The rate over the time actually listened, not over the seconds asked for.
    const double listened = since_start.seconds();
    fmt::print(stderr, "audio: {} samples in {:.1} s → {:.0} Hz (reported {})\n", count, num(listened),
               num(static_cast<double>(count) / listened), capture.rate());
  } else {
    fmt::print(stderr, "audio: {} samples in {} s → {:.0} Hz (reported {})\n", count, seconds,
               num(static_cast<double>(count) / static_cast<double>(seconds)), capture.rate());
  }
  const auto pictures = session->live.finish_pictures();
  if (!out.empty()) {
    if (end.lost && capture.discard_if_empty()) {
      fmt::print(stderr, "{} not written: no audio arrived\n", out);
    } else if (auto written = capture.finish(); !written) {
      return fail("write wav", written.error());
    } else {
      fmt::print(stderr, "wrote {}\n", out);
    }
  }
  if (session->waterfall) {
    if (auto written = session->waterfall->finish(); !written) return fail("write png", written.error());
  }
  if (pictures) return fail(pictures->context, pictures->reason);
  return end.status();
}

}  // namespace corvid::rxbench
