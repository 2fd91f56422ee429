#include "kiwi_listen.hpp"

#include "audio_capture.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"
#include "listen_wait.hpp"
#include "live_output.hpp"
#include "waterfall_lines.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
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
  LiveOutput live;
  std::optional<WaterfallLines> waterfall;
};

void record_audio(const util::Json& body, Session& session) {
  if (!session.capture.recording()) return;
  const auto rate = json_unsigned(body, "rate");
  std::vector<uint8_t> pcm;
  if (body.is_object() && body.contains("pcm") && body["pcm"].is_string()) {
    pcm = receiver::b64_decode(body["pcm"].get_ref<const std::string&>());
  }
  session.capture.add(pcm, rate ? static_cast<uint32_t>(*rate) : dsp::kReceiverAudioRate);
}

std::atomic<uint64_t> waterfall_events{0};
std::atomic<uint64_t> audio_events{0};

void print_event(std::string_view name, const util::Json& body, Session& session) {
  const double seconds = program_seconds();
  const std::string at = elapsed_prefix(seconds);
  session.live.note(name, body);
  if (session.live.print_decoded(name, body, seconds, at)) return;
  if (name == receiver::event::kWaterfall) {
    const uint64_t old = waterfall_events.fetch_add(1);
    if (old % 40 == 0) fmt::print(stderr, "{} W/F frame #{}\n", at, old + 1);
    if (session.waterfall) session.waterfall->add(body);
  } else if (name == receiver::event::kAudio) {
    const uint64_t old = audio_events.fetch_add(1);
    if (old % 100 == 0) {
      fmt::print(stderr, "{} audio chunk #{} rate={}\n", at, old + 1, member_text(body, "rate"));
    }
    record_audio(body, session);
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

// Closes the recording and reports its last part: "wrote ...", or why it is shorter than the time
// listened.
int finish_recording(AudioCapture& capture) {
  const auto written = capture.finish();
  if (!written) return fail("write wav", written.error());
  fmt::print(stderr, "wrote {}: {} samples at {} Hz\n", capture.path(), *written, capture.part_rate());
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
  const WaitOutcome outcome = wait.wait(seconds, [&] {
    return session->capture.over().load() || session->live.connection_over();
  });
  // Before stop(), whose own last "rx:status" would look like the end of the connection.
  const ListeningEnd end = listening_end(outcome, session->live);
  rx.stop();
  rx.wait_closed(kCloseLinger);
  end.report(program_seconds());
  const auto pictures = session->live.finish_pictures();
  const auto waterfall = session->waterfall ? session->waterfall->finish() : std::expected<void, std::string>{};
  if (recording) {
    if (end.lost && session->capture.discard_if_empty()) {
      fmt::print(stderr, "{} not written: no audio arrived\n", recording->path);
    } else if (const int status = finish_recording(session->capture); status != kExitOk) {
      return status;
    }
  }
  if (pictures) return fail(pictures->context, pictures->reason);
  if (!waterfall) return fail("write png", waterfall.error());
  return end.status();
}

}  // namespace corvid::rxbench
