#include "kiwi_listen.hpp"

#include "aprs_line.hpp"
#include "audio_capture.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"
#include "listen_wait.hpp"
#include "live_pictures.hpp"
#include "waterfall_lines.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvid::rxbench {
namespace {

// What the event printer keeps between events; shared with the receiver's threads.
struct Session {
  AudioCapture capture;
  LivePictures pictures{std::string(), LivePictures::png_from_environment()};
  std::optional<WaterfallLines> waterfall;
};

void record_audio(const util::Json& body, Session& session) {
  if (!session.capture.recording()) return;
  const auto rate = json_unsigned(body, "rate");
  std::vector<uint8_t> pcm;
  if (body.is_object() && body.contains("pcm") && body["pcm"].is_string()) {
    pcm = receiver::b64_decode(body["pcm"].get_ref<const std::string&>());
  }
  session.capture.add(pcm, rate ? static_cast<uint32_t>(*rate) : 12000);
}

std::atomic<uint64_t> waterfall_events{0};
std::atomic<uint64_t> audio_events{0};

void print_event(std::string_view name, const util::Json& body, Session& session) {
  const std::string at = elapsed_prefix(program_seconds());
  if (name == receiver::event::kWaterfall) {
    const uint64_t old = waterfall_events.fetch_add(1);
    if (old % 40 == 0) fmt::print(stderr, "{} W/F frame #{}\n", at, old + 1);
    if (session.waterfall) session.waterfall->add(body);
  } else if (name == receiver::event::kText) {
    fmt::print("{}", json_string(body, "text"));
    std::fflush(stdout);
  } else if (name == receiver::event::kAudio) {
    const uint64_t old = audio_events.fetch_add(1);
    if (old % 100 == 0) {
      fmt::print(stderr, "{} audio chunk #{} rate={}\n", at, old + 1, member_text(body, "rate"));
    }
    record_audio(body, session);
  } else if (name == receiver::event::kAprs) {
    if (const auto packet = aprs::packet_from_json(body)) {
      fmt::print("{}", packet_line(program_seconds(), *packet));
      std::fflush(stdout);
    }
  } else if (name == receiver::event::kSstv) {
    session.pictures.on_event(body, at);
  } else if (name == receiver::event::kError) {
    fmt::print(stderr, "{} {}: {}\n", at, name, util::to_text(body));
  } else if (name == receiver::event::kStatus) {
    const uint64_t phase = audio_events.load() % 100;
    if (body.is_object() && body.contains("message") && phase <= 2) {
      fmt::print(stderr, "{} status: {} smeter={}\n", at, member_text(body, "message"),
                 member_text(body, "smeter_db"));
    }
  }
}

// Closes the recording and reports it: "wrote ...", or why it is shorter than the time listened.
int finish_recording(AudioCapture& capture, const std::string& path) {
  const auto written = capture.finish();
  if (!written) return fail("write wav", written.error());
  fmt::print(stderr, "wrote {}: {} samples at {} Hz\n", path, *written, capture.rate());
  return kExitOk;
}

}  // namespace

int listen_kiwi(const receiver::StartParams& params, uint64_t seconds,
                const std::optional<Recording>& recording, const std::optional<std::string>& waterfall_png) {
  auto session = std::make_shared<Session>();
  if (waterfall_png) {
    if (auto writable = check_output_path(*waterfall_png); !writable) return fail("write png", writable.error());
    session->waterfall.emplace(*waterfall_png);
  }
  if (recording) {
    // Before connecting: a path that cannot be written would otherwise lose the whole recording.
    if (auto opened = session->capture.record_to(recording->path, recording->max_data_bytes); !opened) {
      return fail("write wav", opened.error());
    }
  }
  ListenWait wait;  // before the receiver's threads start, so that they inherit the blocked signals
  receiver::Receiver rx;
  // The printer shares the session: a call that passed the gate before stop() may still be running.
  rx.start_kiwi([session](std::string_view name,
                          const util::Json& body) { print_event(name, body, *session); },
                params,
                [](receiver::RxDecode d) { fmt::print("{}\n", decode_line(d)); });
  const WaitOutcome outcome = wait.wait(seconds, session->capture.over());
  rx.stop();
  if (outcome.interrupted()) {
    fmt::print(stderr, "{} stopped by {}\n", elapsed_prefix(program_seconds()), signal_name(outcome.signal));
  }
  const auto pictures = session->pictures.finish();
  const auto waterfall = session->waterfall ? session->waterfall->finish() : std::expected<void, std::string>{};
  if (recording) {
    if (const int status = finish_recording(session->capture, recording->path); status != kExitOk) {
      return status;
    }
  }
  if (pictures) return fail(pictures->context, pictures->reason);
  if (!waterfall) return fail("write png", waterfall.error());
  return outcome.interrupted() ? signal_exit_status(outcome.signal) : kExitOk;
}

}  // namespace corvid::rxbench
