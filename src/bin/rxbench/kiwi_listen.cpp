#include "kiwi_listen.hpp"

#include "aprs_line.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"
#include "live_pictures.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvid::rxbench {
namespace {

struct Capture {
  std::mutex mutex;
  uint32_t rate = 12000;
  std::vector<uint8_t> bytes;  // 16-bit little-endian samples
};

// What the event printer keeps between events; shared with the receiver's threads.
struct Session {
  Capture capture;
  bool recording = false;
  LivePictures pictures;
};

std::atomic<uint64_t> waterfall_events{0};
std::atomic<uint64_t> audio_events{0};

void print_event(std::string_view name, const util::Json& body, Session& session) {
  const std::string at = elapsed_prefix(program_seconds());
  if (name == receiver::event::kWaterfall) {
    const uint64_t old = waterfall_events.fetch_add(1);
    if (old % 40 == 0) fmt::print(stderr, "{} W/F frame #{}\n", at, old + 1);
  } else if (name == receiver::event::kText) {
    fmt::print("{}", json_string(body, "text"));
    std::fflush(stdout);
  } else if (name == receiver::event::kAudio) {
    const uint64_t old = audio_events.fetch_add(1);
    if (old % 100 == 0) {
      fmt::print(stderr, "{} audio chunk #{} rate={}\n", at, old + 1, member_text(body, "rate"));
    }
    if (session.recording) {
      Capture& capture = session.capture;
      std::lock_guard lock(capture.mutex);
      const auto rate = json_unsigned(body, "rate");
      capture.rate = rate ? static_cast<uint32_t>(*rate) : 12000;
      if (body.is_object() && body.contains("pcm") && body["pcm"].is_string()) {
        const auto pcm = receiver::b64_decode(body["pcm"].get_ref<const std::string&>());
        capture.bytes.insert(capture.bytes.end(), pcm.begin(), pcm.end());
      }
    }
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

}  // namespace

int listen_kiwi(const receiver::StartParams& params, uint64_t seconds,
                const std::optional<std::string>& record_path) {
  auto session = std::make_shared<Session>();
  session->recording = record_path.has_value();
  receiver::Receiver rx;
  // The printer shares the session: a call that passed the gate before stop() may still be running.
  rx.start_kiwi([session](std::string_view name,
                          const util::Json& body) { print_event(name, body, *session); },
                params,
                [](receiver::RxDecode d) { fmt::print("{}\n", decode_line(d)); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  rx.stop();
  const auto pictures = session->pictures.finish();
  if (record_path) {
    Capture& capture = session->capture;
    std::lock_guard lock(capture.mutex);
    if (auto written = write_wav(*record_path, capture.rate, capture.bytes); !written) {
      return fail("write wav", written.error());
    }
    fmt::print(stderr, "wrote {}: {} samples at {} Hz\n", *record_path, capture.bytes.size() / 2,
               capture.rate);
  }
  if (pictures) return fail(pictures->context, pictures->reason);
  return kExitOk;
}

}  // namespace corvid::rxbench
